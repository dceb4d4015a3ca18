// Calendar arithmetic and the instant-and-fields side of Time: construction, conversions,
// arithmetic, comparison and the wall-clock fields.
#include <algorithm>
#include <chrono>
#include <string>

#include "base/time.h"
#include "base/time_internal.h"

namespace quelt {
namespace time_detail {

// month must lie in 1 to 12, since it indexes the table unchecked.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Counts days from 1970-01-01 in years that begin in March, so a leap day falls at the end of its
// year and never shifts the months before it. 1970-01-01 becomes year 1969, day 306: era 4 and doe
// 135080 make 719468, and the result is 0.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // gives era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Months count from March as 0. The expression yields the days before each: 0, 31, 61, 92 and so
  // on. d enters linearly.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, through the same March-based years and 400-year eras of 146097
// days.
CivilDate CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days passed so far before dividing by 365. The last term matters on the
  // final day of an era: for doe 146096 the sum is 145999, giving year 399; without it, 146000
  // would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year before, so they get one year added back.
  return {yoe + era * 400 + (m <= 2), m, d};
}

// Computes all fields from a single zone lookup: the offset is added to the instant, and the sum
// is then split as if it were UTC.
Fields FieldsOf(const Time& t) {
  Fields f;
  ZoneInfo z = LookupAt(t.Location(), UnixSec(t));
  f.zone_name = std::move(z.name);
  f.offset = z.offset;
  int64_t abs = SatAdd(Access::Sec(t), z.offset);  // local seconds since 0001-01-01
  // Floor division keeps secs in [0, 86400) for local times before year 1 as well, so the hour,
  // minute and second can't be negative.
  int64_t days = FloorDiv(abs, kSecondsPerDay);
  int64_t secs = FloorMod(abs, kSecondsPerDay);
  int64_t days1970 = days - kUnixToInternal / kSecondsPerDay;
  CivilDate cd = CivilFromDays(days1970);
  f.year = cd.year;
  f.month = cd.month;
  f.day = cd.day;
  f.yday = static_cast<int>(days1970 - DaysFromCivil(cd.year, 1, 1)) + 1;
  f.hour = static_cast<int>(secs / kSecondsPerHour);
  f.min = static_cast<int>(secs % kSecondsPerHour / kSecondsPerMinute);
  f.sec = static_cast<int>(secs % kSecondsPerMinute);
  f.weekday = static_cast<int>(FloorMod(days1970 + 4, 7));  // 1970-01-01 was a Thursday
  return f;
}

namespace {

// Moves the overflow of lo (beyond [0, base)) into hi.
void Norm(int64_t& hi, int64_t& lo, int64_t base) {
  // Borrows just enough units: with base 60, -1 and -60 both borrow one, leaving 59 and 0, while
  // -61 borrows two and leaves 59.
  if (lo < 0) {
    int64_t n = (-lo - 1) / base + 1;
    hi -= n;
    lo += n * base;
  }
  if (lo >= base) {
    int64_t n = lo / base;
    hi += n;
    lo -= n * base;
  }
}

}  // namespace

// total counts nanoseconds since the zero time, in 128 bits because 64 bits would span only some
// 292 years either way. Results outside kAlpha to kOmega seconds are clamped instead of wrapping.
Time FromNanos(__int128 total, Location loc) {
  constexpr __int128 kFirst = static_cast<__int128>(kAlpha) * kNanosPerSecond;
  constexpr __int128 kLast = static_cast<__int128>(kOmega) * kNanosPerSecond + kNanosPerSecond - 1;
  total = std::clamp(total, kFirst, kLast);
  __int128 sec = total / kNanosPerSecond;
  __int128 nsec = total % kNanosPerSecond;
  // Restores the rule that nsec lies in [0, 999999999]: a total of -1 becomes second -1 with nsec
  // 999999999. Compare relies on it.
  if (nsec < 0) {
    nsec += kNanosPerSecond;
    --sec;
  }
  return Access::Make(static_cast<int64_t>(sec), static_cast<int32_t>(nsec), std::move(loc));
}

Time MakeDate(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t min, int64_t sec,
              int64_t nsec, const Location& loc) {
  int64_t m = month - 1;
  // Each carry must land before the next larger unit is normalised, hence the order from
  // nanoseconds up to days. Months carry into years first because the day count starts from the
  // resulting month.
  Norm(year, m, 12);
  Norm(sec, nsec, kNanosPerSecond);
  Norm(min, sec, 60);
  Norm(hour, min, 60);
  Norm(day, hour, 24);
  // day needs no normalising: it is added to the first of the month, so October 32 becomes October
  // 1 plus 31 days, November 1.
  int64_t days = DaysFromCivil(year, static_cast<int>(m + 1), 1) + day - 1;
  // The wall time read as UTC, in Unix seconds; far years take it past int64.
  const __int128 wall = static_cast<__int128>(days) * kSecondsPerDay + hour * kSecondsPerHour +
                        min * kSecondsPerMinute + sec;
  // The offset in effect at the wall time: look up the wall time as if it were UTC, then again
  // at the corrected instant when that lands outside the span found.
  const int64_t unix = SatCast(wall);
  ZoneInfo z = LookupAt(loc, unix);
  int offset = z.offset;
  if (offset != 0) {
    int64_t utc = SatAdd(unix, -offset);
    // Say the offset is -5h until 07:00 UTC and -4h after. Wall time 03:30, read as UTC, finds
    // -5h; the corrected 08:30 lies past that span, so the second lookup gives -4h and the instant
    // is 07:30 UTC.
    if (utc < z.start || utc >= z.end) offset = LookupAt(loc, utc).offset;
  }
  // Starts from the wide wall value, not the saturated unix, so that FromNanos does the clamping.
  return FromNanos((wall - offset + kUnixToInternal) * kNanosPerSecond + nsec, loc);
}

}  // namespace time_detail

using time_detail::Access;
using time_detail::Fields;
using time_detail::FieldsOf;
using time_detail::FloorDiv;
using time_detail::FloorMod;
using time_detail::FromNanos;
using time_detail::kLongDayNames;
using time_detail::kLongMonthNames;
using time_detail::kNanosPerSecond;
using time_detail::kUnixToInternal;
using time_detail::MakeDate;
using time_detail::SatAdd;
using time_detail::SatCast;
using time_detail::UnixSec;
using time_detail::ZoneInfo;

std::string MonthName(Month m) {
  int i = static_cast<int>(m);
  if (i >= 1 && i <= 12) return kLongMonthNames[i - 1];
  return "%!Month(" + std::to_string(i) + ")";
}

std::string WeekdayName(Weekday d) {
  int i = static_cast<int>(d);
  if (i >= 0 && i <= 6) return kLongDayNames[i];
  return "%!Weekday(" + std::to_string(i) + ")";
}

Time Date(int year, Month month, int day, int hour, int min, int sec, int nsec,
          const Location& loc) {
  return MakeDate(year, static_cast<int>(month), day, hour, min, sec, nsec, loc);
}

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()); }

Time Time::Unix(int64_t sec, int64_t nsec) {
  return FromNanos((static_cast<__int128>(sec) + kUnixToInternal) * kNanosPerSecond + nsec,
                   Location::Local());
}

Time Time::UnixMilli(int64_t msec) {
  // Floor division keeps the nanosecond part non-negative: -1 ms becomes second -1 plus 999000000
  // ns.
  return Unix(FloorDiv(msec, 1000), FloorMod(msec, 1000) * 1'000'000);
}

Time Time::UnixMicro(int64_t usec) {
  return Unix(FloorDiv(usec, 1'000'000), FloorMod(usec, 1'000'000) * 1000);
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return Unix(FloorDiv(ns, kNanosPerSecond), FloorMod(ns, kNanosPerSecond));
}

std::chrono::system_clock::time_point Time::ToSystem() const {
  using D = std::chrono::system_clock::duration;
  __int128 ns = static_cast<__int128>(Unix()) * kNanosPerSecond + nsec_;
  // Converts to the clock's own tick, dropping any finer remainder toward zero. The 128-bit
  // product holds the full range before SatCast limits it.
  __int128 ticks = ns * D::period::den / (D::period::num * kNanosPerSecond);
  return std::chrono::system_clock::time_point(D(SatCast(ticks)));
}

int64_t Time::Unix() const { return UnixSec(*this); }

int64_t Time::UnixMilli() const {
  // Because nsec_ counts forward from the second, this rounds toward the past: half a millisecond
  // before 1970 is -1000 + 999 = -1.
  return SatCast(static_cast<__int128>(Unix()) * 1000 + nsec_ / 1'000'000);
}

int64_t Time::UnixMicro() const {
  return SatCast(static_cast<__int128>(Unix()) * 1'000'000 + nsec_ / 1000);
}

int64_t Time::UnixNano() const {
  return SatCast(static_cast<__int128>(Unix()) * kNanosPerSecond + nsec_);
}

Time Time::In(const quelt::Location& loc) const { return Time(sec_, nsec_, loc); }

std::pair<std::string, int> Time::Zone() const {
  ZoneInfo z = time_detail::LookupAt(loc_, Unix());
  return {std::move(z.name), z.offset};
}

Time Time::Add(std::chrono::nanoseconds d) const {
  return FromNanos(static_cast<__int128>(sec_) * kNanosPerSecond + nsec_ + d.count(), loc_);
}

std::chrono::nanoseconds Time::Sub(const Time& u) const {
  // Widened before subtracting, as the difference of two far-apart second counts may not fit in 64
  // bits.
  __int128 d = (static_cast<__int128>(sec_) - u.sec_) * kNanosPerSecond + (nsec_ - u.nsec_);
  return std::chrono::nanoseconds(SatCast(d));
}

// Works on the local wall-clock fields, so the time of day is kept across a zone change where a
// day lasts 23 or 25 hours. Adding 24 hours with Add would shift it.
Time Time::AddDate(int years, int months, int days) const {
  Fields f = FieldsOf(*this);
  return MakeDate(f.year + years, int64_t{f.month} + months, int64_t{f.day} + days, f.hour, f.min,
                  f.sec, nsec_, loc_);
}

int Time::Compare(const Time& u) const {
  if (sec_ != u.sec_) return sec_ < u.sec_ ? -1 : 1;
  if (nsec_ != u.nsec_) return nsec_ < u.nsec_ ? -1 : 1;
  return 0;
}

namespace {

// The remainder of t since the zero time modulo d, in [0, d).
int64_t Remainder(int64_t sec, int32_t nsec, int64_t d) {
  __int128 total = static_cast<__int128>(sec) * kNanosPerSecond + nsec;
  __int128 r = total % d;
  if (r < 0) r += d;
  return static_cast<int64_t>(r);
}

}  // namespace

// Multiples count from the zero time in UTC, not from local midnight: truncating to 24 hours at
// offset +08:00 gives a time shown as 08:00.
Time Time::Truncate(std::chrono::nanoseconds d) const {
  if (d.count() <= 0) return *this;
  return Add(-std::chrono::nanoseconds(Remainder(sec_, nsec_, d.count())));
}

Time Time::Round(std::chrono::nanoseconds d) const {
  if (d.count() <= 0) return *this;
  int64_t r = Remainder(sec_, nsec_, d.count());
  // Doubling r in unsigned arithmetic can't overflow, since r is below d. With d = 10, r = 4 goes
  // down by 4, and r = 5 goes up by 5.
  if (static_cast<uint64_t>(r) + static_cast<uint64_t>(r) < static_cast<uint64_t>(d.count())) {
    return Add(-std::chrono::nanoseconds(r));
  }
  return Add(std::chrono::nanoseconds(d.count() - r));
}

// Each of these accessors runs FieldsOf afresh, zone lookup included; code here that needs several
// fields can call it once, as AddDate does.
int Time::Year() const { return static_cast<int>(FieldsOf(*this).year); }
quelt::Month Time::Month() const { return static_cast<quelt::Month>(FieldsOf(*this).month); }
int Time::Day() const { return FieldsOf(*this).day; }
int Time::Hour() const { return FieldsOf(*this).hour; }
int Time::Minute() const { return FieldsOf(*this).min; }
int Time::Second() const { return FieldsOf(*this).sec; }
quelt::Weekday Time::Weekday() const {
  return static_cast<quelt::Weekday>(FieldsOf(*this).weekday);
}
int Time::YearDay() const { return FieldsOf(*this).yday; }

}  // namespace quelt
