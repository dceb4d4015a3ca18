/*
 * Converts instants to and from calendar fields and text, and reads durations from text. An
 * instant is held as seconds since 0001-01-01 UTC plus nanoseconds within the second. Zone
 * questions end in Zone::Lookup, which asks the date library and, past a zone's last listed
 * transition, the POSIX rule from its tzdata file. FieldsOf goes from an instant to wall-clock
 * fields and MakeDate goes back. Format and ParseImpl both cut layouts with NextChunk, so writing
 * and reading share one layout language. Calls share the local zone, fixed at first use, and a
 * mutex-guarded cache of loaded zones.
 */
#include "base/time.h"

#include <date/tz.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <vector>

namespace quelt {
namespace time_detail {
namespace {

constexpr int64_t kSecondsPerMinute = 60;
constexpr int64_t kSecondsPerHour = 3600;
constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1'000'000'000;
// Seconds from 0001-01-01 to 1970-01-01, both UTC.
constexpr int64_t kUnixToInternal = 719162 * kSecondsPerDay;
// The two ends of the int64 range double as "no earlier change" and "no later change" in a
// ZoneInfo, and as the values that saturating arithmetic stops at.
constexpr int64_t kAlpha = std::numeric_limits<int64_t>::min();
constexpr int64_t kOmega = std::numeric_limits<int64_t>::max();
constexpr const char* kZoneInfoDir = "/usr/share/zoneinfo/";

// Adds and stops at the end of the range instead of overflowing. A sum can only overflow when both
// operands have the same sign, so the sign of b alone tells which end was passed.
int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? kOmega : kAlpha;
}

int64_t SatCast(__int128 v) {
  if (v > kOmega) return kOmega;
  if (v < kAlpha) return kAlpha;
  return static_cast<int64_t>(v);
}

// Division rounded down rather than toward zero, so that times before an epoch fall into the right
// day: -1 second divided by 86400 gives day -1, where plain division gives 0. b must not be 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Has the sign of b, so for a positive b the result lies in [0, b): -1 modulo 86400 is 86399, the
// last second of the day before.
int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

bool IsLeap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// month must be 1 to 12, since it indexes the table unchecked; callers normalize or check it
// first.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Names of months and weekdays, as layouts write and read them.
constexpr const char* kLongMonthNames[] = {"January",   "February", "March",    "April",
                                           "May",       "June",     "July",     "August",
                                           "September", "October",  "November", "December"};
constexpr const char* kShortMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kLongDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                         "Thursday", "Friday", "Saturday"};
constexpr const char* kShortDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Days before the first of each month in a common year (index 12 is the year's length).
constexpr int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counts years from March, so January and February belong to the year before and a leap day is
  // the last day of its year. The month lengths from March on then follow one formula whether or
  // not the year is leap.
  y -= m <= 2;
  // An era is 400 years, or 146097 days, after which the calendar repeats. The -399 makes the
  // division round down for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 1970-01-01 itself the year
  // becomes 1969, era 4, year 369 of the era and day 306 of the year, so 584388 + 135080 - 719468
  // = 0.
  return era * 146097 + doe - 719468;
}

struct CivilDate {
  int64_t year;
  int month;  // 1-12
  int day;    // 1-31
};

// The inverse of DaysFromCivil: shifts the day count to start at 0000-03-01, then peels off the
// era, the year, the month and the day in turn.
CivilDate CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters only for the final day
  // of an era: 146096 - 100 + 4 - 1 = 145999, which gives year 399 and not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months counted from March, so 0 is March and 11 is February; the lines below turn this back
  // into 1-12, and the year goes up by one for January and February.
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

// ---- Zone rules written in the POSIX TZ form (the footer of a tzdata file), which give the
// offsets after the file's last listed transition.

struct PosixRule {
  // The kind decides how day is read: 1-365 with February 29 never counted (kJulian), 0-365 with
  // it counted (kDayOfYear), or a weekday 0-6 from Sunday, used together with week and mon
  // (kMonthWeekDay).
  enum Kind { kJulian, kDayOfYear, kMonthWeekDay } kind = kJulian;
  int day = 0;
  int week = 0;
  int mon = 0;
  int time = 0;  // seconds after local midnight
};

// The parsed form of a text such as "EST5EDT,M3.2.0,M11.1.0". Without has_dst the daylight name,
// offset and both rules mean nothing.
struct PosixTz {
  std::string std_name, dst_name;
  int std_offset = 0, dst_offset = 0;  // east of UTC
  bool has_dst = false;
  PosixRule start, end;
};

// Takes a zone name off the front of s. A name in angle brackets may hold digits and signs:
// "<-03>3" gives "-03" and leaves "3". A bare name runs up to the first digit, comma or sign and
// needs three characters. On failure s is left as it was.
bool PosixName(std::string_view& s, std::string& name) {
  if (s.empty()) return false;
  if (s[0] == '<') {
    size_t close = s.find('>');
    if (close == std::string_view::npos) return false;
    name = std::string(s.substr(1, close - 1));
    s.remove_prefix(close + 1);
    return true;
  }
  size_t i = 0;
  while (i < s.size() && std::string_view("0123456789,-+").find(s[i]) == std::string_view::npos) {
    ++i;
  }
  if (i < 3) return false;
  name = std::string(s.substr(0, i));
  s.remove_prefix(i);
  return true;
}

bool PosixNum(std::string_view& s, int min, int max, int& out) {
  size_t i = 0;
  int num = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    num = num * 10 + (s[i] - '0');
    // Checking after each digit also keeps num from overflowing on a long run of digits, since it
    // never grows past ten times max plus nine.
    if (num > max) return false;
    ++i;
  }
  if (i == 0 || num < min) return false;
  s.remove_prefix(i);
  out = num;
  return true;
}

// "[+-]hh[:mm[:ss]]", in seconds west of UTC as written.
bool PosixOffset(std::string_view& s, int& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int hours = 0, mins = 0, secs = 0;
  // Hours go up to 168 and not 24, because this function also reads the times of rules, which may
  // lie days away from the rule's date or, with a minus sign, before it.
  if (!PosixNum(s, 0, 24 * 7, hours)) return false;
  if (!s.empty() && s[0] == ':') {
    s.remove_prefix(1);
    if (!PosixNum(s, 0, 59, mins)) return false;
    if (!s.empty() && s[0] == ':') {
      s.remove_prefix(1);
      if (!PosixNum(s, 0, 59, secs)) return false;
    }
  }
  int off = static_cast<int>(hours * kSecondsPerHour + mins * kSecondsPerMinute + secs);
  out = neg ? -off : off;
  return true;
}

// Reads one rule, such as "M3.2.0/2" for the second Sunday of March at 02:00, and advances s past
// it. When it fails, s and r may be partly changed, so the caller has to give up on the whole
// text.
bool PosixRuleOf(std::string_view& s, PosixRule& r) {
  if (s.empty()) return false;
  if (s[0] == 'J') {
    s.remove_prefix(1);
    r.kind = PosixRule::kJulian;
    if (!PosixNum(s, 1, 365, r.day)) return false;
  } else if (s[0] == 'M') {
    s.remove_prefix(1);
    r.kind = PosixRule::kMonthWeekDay;
    if (!PosixNum(s, 1, 12, r.mon) || s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!PosixNum(s, 1, 5, r.week) || s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!PosixNum(s, 0, 6, r.day)) return false;
  } else {
    r.kind = PosixRule::kDayOfYear;
    if (!PosixNum(s, 0, 365, r.day)) return false;
  }
  // A rule without "/time" takes effect at 02:00 local time.
  r.time = 2 * kSecondsPerHour;
  if (s.empty() || s[0] != '/') return true;
  s.remove_prefix(1);
  return PosixOffset(s, r.time);
}

// Reads the text from left to right, each helper taking its part off the front of s. Any part that
// does not fit, or text left over after the second rule, gives nullopt.
std::optional<PosixTz> ParsePosixTz(std::string_view s) {
  PosixTz tz;
  if (!PosixName(s, tz.std_name) || !PosixOffset(s, tz.std_offset)) return std::nullopt;
  // The text counts offsets west of UTC while this program counts them east, so "EST5" is read as
  // 18000 and stored as -18000.
  tz.std_offset = -tz.std_offset;
  if (s.empty() || s[0] == ',') return tz;
  if (!PosixName(s, tz.dst_name)) return std::nullopt;
  if (s.empty() || s[0] == ',') {
    // A daylight name without its own offset is one hour ahead of standard time: EST at -18000
    // puts EDT at -14400.
    tz.dst_offset = tz.std_offset + static_cast<int>(kSecondsPerHour);
  } else {
    if (!PosixOffset(s, tz.dst_offset)) return std::nullopt;
    tz.dst_offset = -tz.dst_offset;
  }
  if (s.empty()) s = ",M3.2.0,M11.1.0";  // the default rules of tzcode
  if (s[0] != ',' && s[0] != ';') return std::nullopt;
  s.remove_prefix(1);
  if (!PosixRuleOf(s, tz.start) || s.empty() || s[0] != ',') return std::nullopt;
  s.remove_prefix(1);
  if (!PosixRuleOf(s, tz.end) || !s.empty()) return std::nullopt;
  tz.has_dst = true;
  return tz;
}

// Seconds after the start of year at which rule r takes effect, in UTC given offset off.
int64_t PosixRuleTime(int64_t year, const PosixRule& r, int off) {
  int64_t s = 0;
  switch (r.kind) {
    case PosixRule::kJulian:
      s = (r.day - 1) * kSecondsPerDay;
      // Day 60 is March 1 in every year for this kind, so from there on a leap year adds the day
      // that the rule does not count.
      if (IsLeap(year) && r.day >= 60) s += kSecondsPerDay;
      break;
    case PosixRule::kDayOfYear:
      s = r.day * kSecondsPerDay;
      break;
    case PosixRule::kMonthWeekDay: {
      // Weekday of the first of the month, then the week-th such weekday (5 = the last).
      int64_t first = DaysFromCivil(year, r.mon, 1);
      // Day 0, 1970-01-01, was a Thursday, which is weekday 4 when Sunday is 0.
      int dow = static_cast<int>(FloorMod(first + 4, 7));
      int d = r.day - dow;
      if (d < 0) d += 7;
      for (int i = 1; i < r.week; ++i) {
        // d counts from 0 within the month, so d + 7 must stay below the month's length. Week 5
        // stops here at the last such weekday when the month has only four. For M3.2.0 in 2024,
        // March 1 is a Friday, so d goes from -5 to 2 and then to 9, which is March 10.
        if (d + 7 >= DaysIn(r.mon, year)) break;
        d += 7;
      }
      d += kDaysBefore[r.mon - 1];
      if (IsLeap(year) && r.mon > 2) ++d;
      s = d * kSecondsPerDay;
      break;
    }
  }
  // Turns the local time of the rule into UTC. off must be the offset in force just before the
  // change: with 02:00 and -18000 the change comes at 07:00 UTC.
  return s + r.time - off;
}

}  // namespace

// What a zone says about one instant: the abbreviation and offset in effect, and the span
// [start, end) of Unix seconds over which they hold.
struct ZoneInfo {
  // May be empty, as for a fixed zone made without a name; Format then shows the offset in its
  // place.
  std::string name;
  int offset = 0;
  int64_t start = kAlpha;
  int64_t end = kOmega;
};

namespace {

// Applies the yearly rule to the instant sec. All comparisons are made in seconds since the start
// of sec's UTC year. last_tx only serves as the start of the span when the zone has no daylight
// time and stays in one state from then on.
ZoneInfo PosixLookup(const PosixTz& tz, int64_t last_tx, int64_t sec) {
  if (!tz.has_dst) return {tz.std_name, tz.std_offset, last_tx, kOmega};
  CivilDate cd = CivilFromDays(FloorDiv(sec, kSecondsPerDay));
  int64_t year_start = DaysFromCivil(cd.year, 1, 1) * kSecondsPerDay;
  int64_t ysec = sec - year_start;
  // Each change is placed with the offset it ends: daylight time starts on the standard clock and
  // ends on the daylight clock.
  int64_t start = PosixRuleTime(cd.year, tz.start, tz.std_offset);
  int64_t end = PosixRuleTime(cd.year, tz.end, tz.dst_offset);
  std::string std_name = tz.std_name, dst_name = tz.dst_name;
  int std_offset = tz.std_offset, dst_offset = tz.dst_offset;
  // Southern hemisphere: daylight time spans the turn of the year.
  if (end < start) {
    // After the swap, the std_ variables hold the state at both ends of the year and the dst_
    // variables the one in the middle. For rules starting in October and ending in April, the std_
    // variables therefore hold daylight time, and the three returns below need no second version.
    std::swap(start, end);
    std::swap(std_name, dst_name);
    std::swap(std_offset, dst_offset);
  }
  if (ysec < start) return {std_name, std_offset, year_start, year_start + start};
  if (ysec >= end)
    return {std_name, std_offset, year_start + end, year_start + 365 * kSecondsPerDay};
  return {dst_name, dst_offset, year_start + start, year_start + end};
}

// The POSIX rule at the end of a version 2+ tzdata file, if it has one.
std::optional<PosixTz> ReadFooter(const std::string& path) {
  // A file that cannot be opened only means that there is no rule; the zone still works from the
  // library's transitions.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is tried again; any other error ends the loop like the end of
    // the file, and the checks below judge what was read.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Stops after about one mebibyte, so a path that leads to something other than a zone file
    // cannot fill the memory.
    if (data.size() > (1 << 20)) break;
  }
  ::close(fd);
  // Only files of version 2 and up carry a footer. The version is the character after the
  // four-byte magic.
  if (data.size() < 6 || data.compare(0, 4, "TZif") != 0 || data[4] < '2') return std::nullopt;
  if (data.back() != '\n') return std::nullopt;
  // The footer is the text between the last two line feeds. The search starts one byte before the
  // final line feed, so that it finds the one before it.
  size_t open = data.rfind('\n', data.size() - 2);
  if (open == std::string::npos) return std::nullopt;
  std::string_view footer(data.data() + open + 1, data.size() - open - 2);
  // The rest of the file is binary, so a line feed byte may turn up in its data. A footer with
  // bytes outside printable ASCII is therefore not taken for a rule.
  for (char c : footer) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      return std::nullopt;
    }
  }
  if (footer.empty()) return std::nullopt;
  return ParsePosixTz(footer);
}

}  // namespace

// One time zone: a fixed offset, or the transitions of a tzdata zone (through the date library)
// followed by the zone's POSIX rule for times after its last listed transition.
class Zone {
 public:
  // Leaves tz_ null, which is how Lookup tells a fixed zone from a tzdata zone. A zone is handed
  // out as const and does not change afterwards, so locations can share it without a lock.
  static std::shared_ptr<const Zone> Fixed(std::string name, std::string abbrev, int offset) {
    auto z = std::make_shared<Zone>();
    z->name_ = std::move(name);
    z->abbrev_ = std::move(abbrev);
    z->offset_ = offset;
    return z;
  }
  // Keeps tz as a plain pointer without owning it, so the library's zone entry must stay alive as
  // long as this zone.
  static std::shared_ptr<const Zone> Tz(std::string name, const date::time_zone* tz,
                                        std::optional<PosixTz> extend) {
    auto z = std::make_shared<Zone>();
    z->name_ = std::move(name);
    z->tz_ = tz;
    z->extend_ = std::move(extend);
    return z;
  }

  const std::string& name() const { return name_; }

  // Finds the state in effect at unix together with the span over which it holds, so that callers
  // can step to a neighbouring state or check whether another instant shares it.
  ZoneInfo Lookup(int64_t unix) const {
    if (!tz_) return {abbrev_, offset_, kAlpha, kOmega};
    // Beyond this span every zone is in its first or last state; keeps the library's
    // arithmetic far from overflow.
    constexpr int64_t kSpan = int64_t{1} << 39;
    const int64_t clamped = std::clamp(unix, -kSpan, kSpan);
    ZoneInfo out;
    try {
      date::sys_info info = tz_->get_info(date::sys_seconds(std::chrono::seconds(clamped)));
      out.name = info.abbrev;
      out.offset = static_cast<int>(info.offset.count());
      out.start = info.begin.time_since_epoch().count();
      out.end = info.end.time_since_epoch().count();
    } catch (...) {
      // Lookup has no way to report failure, so a library error yields plain UTC, valid for all
      // time.
      return {"UTC", 0, kAlpha, kOmega};
    }
    const bool first = out.start <= -kSpan;
    const bool last = out.end >= kSpan;
    // The rule gets the unclamped instant, so it also serves times beyond the library's span. A
    // zone with a single state for all time skips the rule, since nothing precedes or follows that
    // state.
    if (last && !first && extend_) return PosixLookup(*extend_, out.start, unix);
    // Marks an open end with kAlpha or kOmega, which the loops in LookupName test to know when to
    // stop.
    if (first) out.start = kAlpha;
    if (last) out.end = kOmega;
    return out;
  }

  // The offset of the zone abbreviation name near unix: first a state of that name in effect
  // at the wall time read with its offset, else any nearby state of that name.
  std::optional<int> LookupName(std::string_view name, int64_t unix) const {
    // Collects the state at unix, then up to three earlier and three later ones, so both names of
    // a zone with daylight time are normally among them.
    std::vector<ZoneInfo> near;
    near.push_back(Lookup(unix));
    for (int i = 0; i < 3 && near.back().start != kAlpha; ++i) {
      // Spans include their start and exclude their end, so start - 1 lies in the state before;
      // the loop below uses end itself for the state after.
      near.push_back(Lookup(near.back().start - 1));
    }
    ZoneInfo later = near.front();
    for (int i = 0; i < 3 && later.end != kOmega; ++i) {
      later = Lookup(later.end);
      near.push_back(later);
    }
    for (const ZoneInfo& z : near) {
      if (z.name != name) continue;
      // unix is a wall time read as if it were UTC, so subtracting a candidate's offset gives the
      // real instant. The name must be in effect there for the candidate to count.
      ZoneInfo at = Lookup(unix - z.offset);
      // Takes the offset found at the instant and not the candidate's, because one abbreviation
      // can stand for different offsets at different times.
      if (at.name == name) return at.offset;
    }
    // Reached when the name is not in effect at that wall time, as with "EST" on a July date in
    // New York: EDT holds there, so this loop returns the -18000 of the nearest EST state.
    for (const ZoneInfo& z : near) {
      if (z.name == name) return z.offset;
    }
    return std::nullopt;
  }

 private:
  std::string name_;
  // Used together with offset_ by fixed zones only; a tzdata zone gets its abbreviation and offset
  // from each lookup.
  std::string abbrev_;
  int offset_ = 0;
  const date::time_zone* tz_ = nullptr;
  std::optional<PosixTz> extend_;
};

// Private access to Time and Location for the free functions of this file.
struct Access {
  // sec counts from 0001-01-01 UTC, not from 1970, and nsec must already lie in [0, 1e9); nothing
  // is normalized here.
  static Time Make(int64_t sec, int32_t nsec, Location loc) {
    return Time(sec, nsec, std::move(loc));
  }
  static int64_t Sec(const Time& t) { return t.sec_; }
  // The zone behind a location; null for UTC.
  static const Zone* ZoneOf(const Location& loc) { return loc.zone_.get(); }
};

namespace {

// A location without a zone is UTC, so it is answered here without any lookup.
ZoneInfo LookupAt(const Location& loc, int64_t unix) {
  if (const Zone* z = Access::ZoneOf(loc)) return z->Lookup(unix);
  return {"UTC", 0, kAlpha, kOmega};
}

// UTC knows no abbreviations, so against it each name counts as unknown and PlaceInZone makes up a
// fixed zone.
std::optional<int> LookupNameAt(const Location& loc, std::string_view name, int64_t unix) {
  if (const Zone* z = Access::ZoneOf(loc)) return z->LookupName(name, unix);
  return std::nullopt;
}

// Returns null when the library cannot find tz, which it reports by throwing. A missing or
// unreadable footer is no failure; the zone then simply has no extension rule.
std::shared_ptr<const Zone> LoadTzZone(const std::string& display_name, const std::string& tz,
                                       const std::string& file) {
  try {
    const date::time_zone* z = date::locate_zone(tz);
    return Zone::Tz(display_name, z, ReadFooter(file));
  } catch (...) {
    return nullptr;
  }
}

// Picks the local zone from the TZ variable, or from the system's setting when TZ is unset. It
// does not fail: what cannot be loaded ends as UTC.
std::shared_ptr<const Zone> LoadLocalZone() {
  const char* env = std::getenv("TZ");
  std::shared_ptr<const Zone> z;
  if (!env) {
    try {
      z = Zone::Tz("Local", date::current_zone(), ReadFooter("/etc/localtime"));
    } catch (...) {
    }
  } else {
    std::string tz = env;
    // POSIX lets a colon precede the name, so ":Europe/Paris" means the same as "Europe/Paris".
    if (!tz.empty() && tz[0] == ':') tz.erase(0, 1);
    const std::string dir = kZoneInfoDir;
    if (tz == "/etc/localtime") {
      try {
        z = Zone::Tz("Local", date::current_zone(), ReadFooter(tz));
      } catch (...) {
      }
    } else if (tz.compare(0, dir.size(), dir) == 0) {
      // A full path below the zone directory is cut to the name the library knows, while the zone
      // still shows the path as its name.
      z = LoadTzZone(tz, tz.substr(dir.size()), tz);
    } else if (!tz.empty() && tz[0] != '/' && tz != "UTC") {
      // A relative name serves both as the library's name and as the path below the zone
      // directory. An empty TZ, "UTC" and other absolute paths match no branch and leave z null.
      z = LoadTzZone(tz, tz, dir + tz);
    }
  }
  if (!z) z = Zone::Fixed("UTC", "UTC", 0);
  return z;
}

const std::shared_ptr<const Zone>& LocalZonePtr() {
  // Initialized once, on the first use from whichever thread gets there first, so later changes to
  // TZ have no effect on the running process.
  static const std::shared_ptr<const Zone> local = LoadLocalZone();
  return local;
}

}  // namespace
}  // namespace time_detail

using time_detail::Access;
using time_detail::CivilDate;
using time_detail::CivilFromDays;
using time_detail::DaysFromCivil;
using time_detail::FloorDiv;
using time_detail::FloorMod;
using time_detail::kAlpha;
using time_detail::kLongDayNames;
using time_detail::kLongMonthNames;
using time_detail::kNanosPerSecond;
using time_detail::kOmega;
using time_detail::kSecondsPerDay;
using time_detail::kSecondsPerHour;
using time_detail::kSecondsPerMinute;
using time_detail::kShortDayNames;
using time_detail::kShortMonthNames;
using time_detail::kUnixToInternal;
using time_detail::SatAdd;
using time_detail::SatCast;
using time_detail::ZoneInfo;

// ---- Location

Location Location::UTC() { return Location(); }

Location Location::Local() { return Location(time_detail::LocalZonePtr()); }

// UTC is the location without a zone, so its name has to be supplied here.
std::string Location::String() const { return zone_ ? zone_->name() : "UTC"; }

// Gives UTC for an empty name. Other names apart from "UTC" and "Local" are looked up in the cache
// first and loaded from the zone database on a miss.
Result<Location> LoadLocation(std::string_view name) {
  if (name.empty() || name == "UTC") return Location::UTC();
  if (name == "Local") return Location::Local();
  const std::string text(name);
  // The name becomes part of a file path below, so absolute names and those that climb out of the
  // directory with ".." are refused before any file is touched.
  if (name[0] == '/' || name[0] == '\\' || name.find("..") != std::string_view::npos) {
    return NewError("time: invalid location name");
  }
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const time_detail::Zone>, std::less<>> cache;
  // Held during the load as well, so two threads asking for the same new zone do not both load it.
  // The price is that a slow load holds up lookups of other zones.
  std::lock_guard<std::mutex> lock(mu);
  // The transparent comparison of the map lets the view be searched without building a string.
  if (auto it = cache.find(name); it != cache.end()) return Location(it->second);
  auto zone = time_detail::LoadTzZone(text, text, time_detail::kZoneInfoDir + text);
  // A failure is not put in the cache, so the next call for this name tries to load it again.
  if (!zone) return NewError("unknown time zone " + text);
  cache.emplace(text, zone);
  return Location(std::move(zone));
}

// The name serves both as the location's name and as the abbreviation that Format writes. It may
// be empty.
Location FixedZone(std::string_view name, int offset_seconds) {
  return Location(time_detail::Zone::Fixed(std::string(name), std::string(name), offset_seconds));
}

std::string MonthName(Month m) {
  int i = static_cast<int>(m);
  if (i >= 1 && i <= 12) return kLongMonthNames[i - 1];
  // An enum can hold a number outside its names, so month 13 is shown as "%!Month(13)" instead of
  // reading past the table.
  return "%!Month(" + std::to_string(i) + ")";
}

std::string WeekdayName(Weekday d) {
  int i = static_cast<int>(d);
  if (i >= 0 && i <= 6) return kLongDayNames[i];
  return "%!Weekday(" + std::to_string(i) + ")";
}

// ---- Time

namespace {

// The wall-clock fields of a time in its location.
struct Fields {
  std::string zone_name;
  int offset = 0;
  int64_t year = 0;
  int month = 1, day = 1, yday = 1;  // yday 1-366
  int hour = 0, min = 0, sec = 0;
  int weekday = 0;
};

// Moves from the internal epoch, year 1, to 1970; an instant too early for the shift stops at the
// lowest value.
int64_t UnixSec(const Time& t) { return SatAdd(Access::Sec(t), -kUnixToInternal); }

// Finds the offset in effect at t, adds it, and splits the result into days and seconds of the day
// as if it were UTC.
Fields FieldsOf(const Time& t) {
  Fields f;
  ZoneInfo z = time_detail::LookupAt(t.Location(), UnixSec(t));
  f.zone_name = std::move(z.name);
  f.offset = z.offset;
  int64_t abs = SatAdd(Access::Sec(t), z.offset);  // local seconds since 0001-01-01
  // Rounds down, so the seconds of the day stay in [0, 86400) before year 1 too.
  int64_t days = FloorDiv(abs, kSecondsPerDay);
  int64_t secs = abs - days * kSecondsPerDay;
  // The two epochs are a whole number of days apart, 719162, so the shift can be made on the day
  // count without touching the time of day.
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

// Moves the overflow of lo (beyond [0, base)) into hi.
void Norm(int64_t& hi, int64_t& lo, int64_t base) {
  if (lo < 0) {
    // The smallest number of whole bases that makes lo non-negative. With base 60, lo = -1 borrows
    // one and becomes 59, and lo = -60 borrows one and becomes 0.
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

Time MakeDate(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t min, int64_t sec,
              int64_t nsec, const Location& loc) {
  // Months are counted from 0 here, so that month 13 becomes 12, carries one into the year and
  // ends as January.
  int64_t m = month - 1;
  Norm(year, m, 12);
  // Runs from the smallest unit to the largest, because each step may push its overflow into the
  // next: 23:59:60 first becomes 23:60:00 and then hour 24, which moves to the next day.
  Norm(sec, nsec, kNanosPerSecond);
  Norm(min, sec, 60);
  Norm(hour, min, 60);
  Norm(day, hour, 24);
  // The day needs no normalizing, since it is added to the day count of the first of the month:
  // January 32 comes out as February 1, and day 0 as the last day of the month before.
  int64_t days = DaysFromCivil(year, static_cast<int>(m + 1), 1) + day - 1;
  int64_t unix = days * kSecondsPerDay + hour * kSecondsPerHour + min * kSecondsPerMinute + sec;
  // The offset in effect at the wall time: look up the wall time as if it were UTC, then again
  // at the corrected instant when that lands outside the span found.
  ZoneInfo z = time_detail::LookupAt(loc, unix);
  int offset = z.offset;
  if (offset != 0) {
    int64_t utc = unix - offset;
    // Example for New York on 2024-03-10 at 03:30: read as UTC, this lies before the change at
    // 07:00 UTC and finds -18000. Corrected, it is 08:30 UTC, outside that span, so the second
    // lookup gives -14400 and the result is 07:30 UTC.
    if (utc < z.start || utc >= z.end) offset = time_detail::LookupAt(loc, utc).offset;
    unix -= offset;
  }
  return Access::Make(SatAdd(unix, kUnixToInternal), static_cast<int32_t>(nsec), loc);
}

}  // namespace

Time Date(int year, Month month, int day, int hour, int min, int sec, int nsec,
          const Location& loc) {
  return MakeDate(year, static_cast<int>(month), day, hour, min, sec, nsec, loc);
}

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()); }

Time Time::Unix(int64_t sec, int64_t nsec) {
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    // Carries whole seconds out of nsec, rounding down so that what stays is not negative: Unix(5,
    // -1) becomes second 4 with 999999999 nanoseconds.
    int64_t n = FloorDiv(nsec, kNanosPerSecond);
    sec = SatAdd(sec, n);
    nsec -= n * kNanosPerSecond;
  }
  return Time(SatAdd(sec, kUnixToInternal), static_cast<int32_t>(nsec), Location::Local());
}

Time Time::UnixMilli(int64_t msec) {
  // Rounds down, so -1 ms is second -1 plus 999 ms and not a negative fraction of second 0.
  // UnixMicro splits its argument the same way.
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
  // Seconds times a billion exceeds 64 bits for distant years, so the product is formed in 128
  // bits, and SatCast pins the result to the clock's range.
  __int128 ns = static_cast<__int128>(Unix()) * kNanosPerSecond + nsec_;
  __int128 ticks = ns * D::period::den / (D::period::num * kNanosPerSecond);
  return std::chrono::system_clock::time_point(D(SatCast(ticks)));
}

int64_t Time::Unix() const { return UnixSec(*this); }

int64_t Time::UnixMilli() const {
  // nsec_ is never negative, so cutting off its lower digits rounds down: one millisecond before
  // 1970 is second -1 with 999000000 ns, giving -1000 + 999 = -1.
  return SatCast(static_cast<__int128>(Unix()) * 1000 + nsec_ / 1'000'000);
}

int64_t Time::UnixMicro() const {
  return SatCast(static_cast<__int128>(Unix()) * 1'000'000 + nsec_ / 1000);
}

int64_t Time::UnixNano() const {
  // 64 bits of nanoseconds reach only about 292 years to either side of 1970; instants beyond that
  // give the lowest or highest value.
  return SatCast(static_cast<__int128>(Unix()) * kNanosPerSecond + nsec_);
}

// The instant stays the same; only the zone used to show it and to read its fields changes.
Time Time::In(const quelt::Location& loc) const { return Time(sec_, nsec_, loc); }

std::pair<std::string, int> Time::Zone() const {
  ZoneInfo z = time_detail::LookupAt(loc_, Unix());
  return {std::move(z.name), z.offset};
}

Time Time::Add(std::chrono::nanoseconds d) const {
  // Division and remainder both round toward zero, so the remainder carries the sign of d. It is
  // smaller than one second, which is why a single carry or borrow below is enough. Adding -1.5 s
  // to a time with 0.2 s gives -1 and -0.3 s, which becomes -2 and 0.7 s.
  int64_t dsec = d.count() / kNanosPerSecond;
  int64_t nsec = nsec_ + d.count() % kNanosPerSecond;
  if (nsec >= kNanosPerSecond) {
    ++dsec;
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    --dsec;
    nsec += kNanosPerSecond;
  }
  return Time(SatAdd(sec_, dsec), static_cast<int32_t>(nsec), loc_);
}

std::chrono::nanoseconds Time::Sub(const Time& u) const {
  // Computed in 128 bits, since both the difference of the seconds and the product can exceed 64;
  // a distance too long for nanoseconds stops at the end of the range.
  __int128 d = (static_cast<__int128>(sec_) - u.sec_) * kNanosPerSecond + (nsec_ - u.nsec_);
  return std::chrono::nanoseconds(SatCast(d));
}

Time Time::AddDate(int years, int months, int days) const {
  Fields f = FieldsOf(*this);
  // Works on the wall clock and lets MakeDate carry the overflow. January 31 plus one month is
  // February 31, which becomes March 3 in a common year. A day added across a change of offset
  // keeps the hour and so is not 24 hours long.
  return MakeDate(f.year + years, int64_t{f.month} + months, int64_t{f.day} + days, f.hour, f.min,
                  f.sec, nsec_, loc_);
}

int Time::Compare(const Time& u) const {
  // Compares instants only, so the same moment in two different locations is equal.
  if (sec_ != u.sec_) return sec_ < u.sec_ ? -1 : 1;
  if (nsec_ != u.nsec_) return nsec_ < u.nsec_ ? -1 : 1;
  return 0;
}

namespace {

// The remainder of t since the zero time modulo d, in [0, d).
int64_t Remainder(int64_t sec, int32_t nsec, int64_t d) {
  __int128 total = static_cast<__int128>(sec) * kNanosPerSecond + nsec;
  __int128 r = total % d;
  // The remainder of a negative total, before year 1, is negative; this shifts it up so that
  // Truncate still goes back in time.
  if (r < 0) r += d;
  return static_cast<int64_t>(r);
}

}  // namespace

Time Time::Truncate(std::chrono::nanoseconds d) const {
  if (d.count() <= 0) return *this;
  // Multiples of d are counted from the zero time in UTC, not from local midnight, so truncating
  // to 24 hours gives a UTC midnight whatever the location.
  return Add(-std::chrono::nanoseconds(Remainder(sec_, nsec_, d.count())));
}

Time Time::Round(std::chrono::nanoseconds d) const {
  if (d.count() <= 0) return *this;
  int64_t r = Remainder(sec_, nsec_, d.count());
  // Doubles the remainder as unsigned numbers, since it may be above half the signed range. An
  // exact half fails the test and goes up: r = 5 with d = 10 adds 5.
  if (static_cast<uint64_t>(r) + static_cast<uint64_t>(r) < static_cast<uint64_t>(d.count())) {
    return Add(-std::chrono::nanoseconds(r));
  }
  return Add(std::chrono::nanoseconds(d.count() - r));
}

// Each of these getters works out all the fields again, including the zone lookup. Code that needs
// several of them should take FieldsOf once, as Format does.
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

// ---- The reference-layout language

namespace {

// The elements a layout can contain, each written as its part of the reference time. kNone means
// that only literal text is left. The ISO forms write a zero offset as "Z", the Num forms as
// digits.
enum class Std {
  kNone,
  kLongMonth,              // "January"
  kMonth,                  // "Jan"
  kNumMonth,               // "1"
  kZeroMonth,              // "01"
  kLongWeekDay,            // "Monday"
  kWeekDay,                // "Mon"
  kDay,                    // "2"
  kUnderDay,               // "_2"
  kZeroDay,                // "02"
  kUnderYearDay,           // "__2"
  kZeroYearDay,            // "002"
  kHour,                   // "15"
  kHour12,                 // "3"
  kZeroHour12,             // "03"
  kMinute,                 // "4"
  kZeroMinute,             // "04"
  kSecond,                 // "5"
  kZeroSecond,             // "05"
  kLongYear,               // "2006"
  kYear,                   // "06"
  kPM,                     // "PM"
  kpm,                     // "pm"
  kTZ,                     // "MST"
  kISO8601TZ,              // "Z0700"
  kISO8601SecondsTZ,       // "Z070000"
  kISO8601ShortTZ,         // "Z07"
  kISO8601ColonTZ,         // "Z07:00"
  kISO8601ColonSecondsTZ,  // "Z07:00:00"
  kNumTZ,                  // "-0700"
  kNumSecondsTz,           // "-070000"
  kNumShortTZ,             // "-07"
  kNumColonTZ,             // "-07:00"
  kNumColonSecondsTZ,      // "-07:00:00"
  kFracSecond0,            // ".0", ".00", ... (exactly that many digits)
  kFracSecond9,            // ".9", ".99", ... (trailing zeros dropped)
};

// One step through a layout. The views point into the layout's text, so it must outlive the chunk.
struct Chunk {
  std::string_view prefix;  // literal text before the element
  Std std = Std::kNone;
  int digits = 0;           // fractional second digits
  char sep = '.';           // fractional second separator
  std::string_view elem;    // the element's text in the layout
  std::string_view suffix;  // the rest of the layout
};

bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }
bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// The first element of the layout, the literal text before it and the rest after it.
Chunk NextChunk(std::string_view layout) {
  auto at = [&](size_t i, std::string_view lit) { return layout.substr(i, lit.size()) == lit; };
  auto make = [&](size_t i, size_t len, Std std) {
    Chunk c;
    c.prefix = layout.substr(0, i);
    c.std = std;
    c.elem = layout.substr(i, len);
    c.suffix = layout.substr(i + len);
    return c;
  };
  // Scans for the first position where an element starts; the text passed over becomes the prefix.
  // A character that starts no element is left as literal text.
  for (size_t i = 0; i < layout.size(); ++i) {
    switch (layout[i]) {
      case 'J':
        if (at(i, "Jan")) {
          if (at(i, "January")) return make(i, 7, Std::kLongMonth);
          // A lower-case letter after "Jan" means an ordinary word, such as "Janet", which stays
          // literal. "Mon" is treated the same way, so "Month" is not a weekday.
          if (!StartsWithLower(layout.substr(i + 3))) return make(i, 3, Std::kMonth);
        }
        break;
      case 'M':
        if (at(i, "Mon")) {
          if (at(i, "Monday")) return make(i, 6, Std::kLongWeekDay);
          if (!StartsWithLower(layout.substr(i + 3))) return make(i, 3, Std::kWeekDay);
        }
        if (at(i, "MST")) return make(i, 3, Std::kTZ);
        break;
      case '0':
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          // Indexed by the second digit less one, "01" to "06". This order follows the reference
          // time: month, day, hour, minute, second, year.
          static constexpr Std kStd0x[] = {Std::kZeroMonth,  Std::kZeroDay,    Std::kZeroHour12,
                                           Std::kZeroMinute, Std::kZeroSecond, Std::kYear};
          return make(i, 2, kStd0x[layout[i + 1] - '1']);
        }
        if (at(i, "002")) return make(i, 3, Std::kZeroYearDay);
        break;
      case '1':
        // The longer form has to be tried first, or "15" would be read as the month "1" and a
        // literal 5. The same goes for "2006" before "2".
        if (at(i, "15")) return make(i, 2, Std::kHour);
        return make(i, 1, Std::kNumMonth);
      case '2':
        if (at(i, "2006")) return make(i, 4, Std::kLongYear);
        return make(i, 1, Std::kDay);
      case '_':
        if (at(i, "_2")) {
          // "_2006" is a literal underscore followed by the year.
          if (at(i + 1, "2006")) return make(i + 1, 4, Std::kLongYear);
          return make(i, 2, Std::kUnderDay);
        }
        if (at(i, "__2")) return make(i, 3, Std::kUnderYearDay);
        break;
      case '3':
        return make(i, 1, Std::kHour12);
      case '4':
        return make(i, 1, Std::kMinute);
      case '5':
        return make(i, 1, Std::kSecond);
      case 'P':
        if (at(i, "PM")) return make(i, 2, Std::kPM);
        break;
      case 'p':
        if (at(i, "pm")) return make(i, 2, Std::kpm);
        break;
      case '-':
        // Longer forms come before those they begin with: "-07" would otherwise match the start of
        // each of the others and leave "00" or ":00" behind as literal text. The Z forms keep the
        // same order.
        if (at(i, "-070000")) return make(i, 7, Std::kNumSecondsTz);
        if (at(i, "-07:00:00")) return make(i, 9, Std::kNumColonSecondsTZ);
        if (at(i, "-0700")) return make(i, 5, Std::kNumTZ);
        if (at(i, "-07:00")) return make(i, 6, Std::kNumColonTZ);
        if (at(i, "-07")) return make(i, 3, Std::kNumShortTZ);
        break;
      case 'Z':
        if (at(i, "Z070000")) return make(i, 7, Std::kISO8601SecondsTZ);
        if (at(i, "Z07:00:00")) return make(i, 9, Std::kISO8601ColonSecondsTZ);
        if (at(i, "Z0700")) return make(i, 5, Std::kISO8601TZ);
        if (at(i, "Z07:00")) return make(i, 6, Std::kISO8601ColonTZ);
        if (at(i, "Z07")) return make(i, 3, Std::kISO8601ShortTZ);
        break;
      case '.':
      case ',':
        // ".000" or ".999" (or with a comma): fractional seconds, when no digit follows.
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          char ch = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) ++j;
          if (!IsDigitAt(layout, j)) {
            Chunk c = make(i, j - i, ch == '0' ? Std::kFracSecond0 : Std::kFracSecond9);
            c.digits = static_cast<int>(j - (i + 1));
            c.sep = layout[i];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  // No element is left: the whole layout is literal and suffix stays empty, which ends the loops
  // in Format and ParseImpl.
  Chunk c;
  c.prefix = layout;
  return c;
}

// Pads with zeros to width digits, not counting the minus sign, so year -5 at width 4 is "-0005".
// A width of 0 means no padding.
void AppendInt(std::string& b, int64_t x, int width) {
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    b.push_back('-');
    // Negates in unsigned arithmetic, which also works for the lowest int64, whose positive
    // counterpart does not fit in 64 signed bits.
    u = ~u + 1;
  }
  char buf[24];
  int n = 0;
  // Collects the digits from the last to the first and writes them out in reverse below. The loop
  // runs at least once, so 0 gives "0".
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  for (int i = n; i < width; ++i) b.push_back('0');
  while (n > 0) b.push_back(buf[--n]);
}

// Writes the separator and nine digits, then cuts to the length the layout asks for, which drops
// digits without rounding. With ".999", 120000000 becomes ".120" and then ".12".
void AppendNano(std::string& b, int nanosec, const Chunk& c) {
  const bool trim = c.std == Std::kFracSecond9;
  if (trim && (c.digits == 0 || nanosec == 0)) return;
  size_t start = b.size();
  b.push_back(c.sep);
  AppendInt(b, nanosec, 9);
  if (c.digits < 9) b.resize(b.size() - 9 + c.digits);
  if (trim) {
    while (b.size() > start && b.back() == '0') b.pop_back();
    // When only zeros were left, as for 500 ns with ".999", the separator goes too, so no lone dot
    // is written.
    if (b.size() == start + 1) b.pop_back();
  }
}

bool IsISO(Std s) {
  return s == Std::kISO8601TZ || s == Std::kISO8601ColonTZ || s == Std::kISO8601SecondsTZ ||
         s == Std::kISO8601ShortTZ || s == Std::kISO8601ColonSecondsTZ;
}

void AppendOffset(std::string& b, int offset, Std std) {
  if (offset == 0 && IsISO(std)) {
    b.push_back('Z');
    return;
  }
  // Example: -19800 is -330 minutes, so a minus is written, then 330 / 60 = 05 and 330 % 60 = 30,
  // giving "-0530" or, with a colon, "-05:30".
  int zone = offset / 60;  // minutes
  int absoffset = offset;
  if (zone < 0) {
    b.push_back('-');
    zone = -zone;
    absoffset = -absoffset;
  } else {
    b.push_back('+');
  }
  AppendInt(b, zone / 60, 2);
  const bool colon = std == Std::kISO8601ColonTZ || std == Std::kNumColonTZ ||
                     std == Std::kISO8601ColonSecondsTZ || std == Std::kNumColonSecondsTZ;
  if (colon) b.push_back(':');
  if (std != Std::kNumShortTZ && std != Std::kISO8601ShortTZ) AppendInt(b, zone % 60, 2);
  const bool seconds = std == Std::kISO8601SecondsTZ || std == Std::kNumSecondsTz ||
                       std == Std::kNumColonSecondsTZ || std == Std::kISO8601ColonSecondsTZ;
  if (seconds) {
    if (colon) b.push_back(':');
    AppendInt(b, absoffset % 60, 2);
  }
}

}  // namespace

std::string Time::Format(std::string_view layout) const {
  // Taken once for the whole layout, so the zone is looked up a single time however many elements
  // follow.
  const Fields f = FieldsOf(*this);
  std::string b;
  b.reserve(layout.size() + 10);
  while (!layout.empty()) {
    Chunk c = NextChunk(layout);
    b.append(c.prefix);
    // The literal text after the last element has already been appended above, so nothing is lost
    // by stopping.
    if (c.std == Std::kNone) break;
    layout = c.suffix;
    switch (c.std) {
      case Std::kYear:
        AppendInt(b, (f.year < 0 ? -f.year : f.year) % 100, 2);
        break;
      case Std::kLongYear:
        AppendInt(b, f.year, 4);
        break;
      case Std::kMonth:
        b.append(kShortMonthNames[f.month - 1]);
        break;
      case Std::kLongMonth:
        b.append(kLongMonthNames[f.month - 1]);
        break;
      case Std::kNumMonth:
        AppendInt(b, f.month, 0);
        break;
      case Std::kZeroMonth:
        AppendInt(b, f.month, 2);
        break;
      case Std::kWeekDay:
        b.append(kShortDayNames[f.weekday]);
        break;
      case Std::kLongWeekDay:
        b.append(kLongDayNames[f.weekday]);
        break;
      case Std::kDay:
        AppendInt(b, f.day, 0);
        break;
      case Std::kUnderDay:
        if (f.day < 10) b.push_back(' ');
        AppendInt(b, f.day, 0);
        break;
      case Std::kZeroDay:
        AppendInt(b, f.day, 2);
        break;
      case Std::kUnderYearDay:
        // Pads with spaces to three characters: day 7 gets two and day 45 gets one.
        if (f.yday < 100) b.append(f.yday < 10 ? "  " : " ");
        AppendInt(b, f.yday, 0);
        break;
      case Std::kZeroYearDay:
        AppendInt(b, f.yday, 3);
        break;
      case Std::kHour:
        AppendInt(b, f.hour, 2);
        break;
      case Std::kHour12:
      case Std::kZeroHour12: {
        // Noon is 12PM, midnight is 12AM.
        int hr = f.hour % 12;
        // Hours 0 and 12 both leave remainder 0 and are both shown as 12; only the AM or PM
        // element tells them apart.
        if (hr == 0) hr = 12;
        AppendInt(b, hr, c.std == Std::kZeroHour12 ? 2 : 0);
        break;
      }
      case Std::kMinute:
        AppendInt(b, f.min, 0);
        break;
      case Std::kZeroMinute:
        AppendInt(b, f.min, 2);
        break;
      case Std::kSecond:
        AppendInt(b, f.sec, 0);
        break;
      case Std::kZeroSecond:
        AppendInt(b, f.sec, 2);
        break;
      case Std::kPM:
        b.append(f.hour >= 12 ? "PM" : "AM");
        break;
      case Std::kpm:
        b.append(f.hour >= 12 ? "pm" : "am");
        break;
      case Std::kTZ:
        if (!f.zone_name.empty()) {
          b.append(f.zone_name);
        } else {
          // An unnamed zone shows as its numeric offset.
          int zone = f.offset / 60;
          b.push_back(zone < 0 ? '-' : '+');
          if (zone < 0) zone = -zone;
          AppendInt(b, zone / 60, 2);
          AppendInt(b, zone % 60, 2);
        }
        break;
      case Std::kFracSecond0:
      case Std::kFracSecond9:
        AppendNano(b, nsec_, c);
        break;
      default:
        // What remains are the numeric zone forms, which AppendOffset tells apart itself. A new
        // element without its own case would also end up here.
        AppendOffset(b, f.offset, c.std);
        break;
    }
  }
  return b;
}

std::string Time::String() const { return Format("2006-01-02 15:04:05.999999999 -0700 MST"); }

std::ostream& operator<<(std::ostream& os, const Time& t) { return os << t.String(); }

Result<std::string> Time::MarshalText() const {
  // Formats first and checks the text afterwards: a year below 0 or above 9999 moves the first
  // dash away from index 4.
  std::string b = Format(kRFC3339Nano);
  // RFC 3339 has four-digit years and zone offsets below 24 hours.
  if (b.size() < 5 || b[4] != '-') {
    return NewError("Time.MarshalText: year outside of range [0,9999]");
  }
  if (b.back() != 'Z') {
    // Without "Z" the text ends in a sign, two hour digits, a colon and two minute digits, so the
    // sign is sixth from the end. A digit in that place means that the hours took three digits.
    char c = b[b.size() - 6];
    int hours = (b[b.size() - 5] - '0') * 10 + (b[b.size() - 4] - '0');
    if ((c >= '0' && c <= '9') || hours >= 24) {
      return NewError("Time.MarshalText: timezone hour outside of range [0,23]");
    }
  }
  return b;
}

Error Time::UnmarshalText(std::string_view text) {
  // The layout shows no fraction, but ReadElement accepts one after the seconds anyway, so texts
  // written by MarshalText can be read back. On failure the object keeps its old value.
  Result<Time> t = Parse(kRFC3339, text);
  if (!t.ok()) return t.err();
  *this = std::move(t).value();
  return Error();
}

// ---- Parse

namespace {

// Quotes text for a parse error: ASCII as is (with \" and \\), every other byte as \xNN.
std::string QuoteForError(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    // Control characters and bytes outside ASCII are written as hex digits, so a broken value
    // cannot garble the message it is quoted in.
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
  return out;
}

// Leading decimal digits of s as an unsigned number; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Tested before multiplying, so x cannot wrap around. 2^63 itself is let through, because
    // ParseDuration needs it for the lowest duration. No digits at all gives 0 and true, and a
    // caller that needs digits compares the length of s before and after.
    if (x > (uint64_t{1} << 63) / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > (uint64_t{1} << 63)) return false;
  }
  s.remove_prefix(i);
  return true;
}

// A signed decimal number that must fill all of s.
bool Atoi(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t q;
  if (!LeadingInt(s, q) || !s.empty()) return false;
  out = static_cast<int64_t>(q);
  if (neg) out = -out;
  return true;
}

// One or two digits (exactly two when fixed).
bool GetNum(std::string_view& s, bool fixed, int& out) {
  if (!IsDigitAt(s, 0)) return false;
  // A single digit followed by something else: without fixed, "7:05" gives 7 and leaves ":05";
  // with fixed it fails and s stays as it was.
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// One to three digits (exactly three when fixed).
bool GetNum3(std::string_view& s, bool fixed, int& out) {
  int n = 0;
  size_t i = 0;
  for (; i < 3 && IsDigitAt(s, i); ++i) n = n * 10 + (s[i] - '0');
  if (i == 0 || (fixed && i != 3)) return false;
  out = n;
  s.remove_prefix(i);
  return true;
}

// b must be at least as long as a, as in Lookup, which passes equal lengths.
bool MatchFold(std::string_view a, std::string_view b) {
  for (size_t i = 0; i < a.size(); ++i) {
    char c1 = a[i], c2 = b[i];
    if (c1 == c2) continue;
    // Setting bit 0x20 lowers ASCII letters but also maps other characters onto each other, such
    // as '[' and '{'. The range test afterwards lets only letters match that way.
    c1 |= 0x20;
    c2 |= 0x20;
    if (c1 != c2 || c1 < 'a' || c1 > 'z') return false;
  }
  return true;
}

// The index of the name in tab that s starts with (ignoring ASCII case).
bool Lookup(const char* const* tab, int n, std::string_view& s, int& out) {
  for (int i = 0; i < n; ++i) {
    std::string_view v = tab[i];
    if (s.size() >= v.size() && MatchFold(s.substr(0, v.size()), v)) {
      out = i;
      s.remove_prefix(v.size());
      return true;
    }
  }
  return false;
}

// Matches the literal prefix of the layout; a space matches any run of spaces.
bool Skip(std::string_view& value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      // A space in the layout needs one in the value, unless the value has ended, so trailing
      // spaces in a layout may be missing from the text.
      if (!value.empty() && value[0] != ' ') return false;
      while (!prefix.empty() && prefix[0] == ' ') prefix.remove_prefix(1);
      while (!value.empty() && value[0] == ' ') value.remove_prefix(1);
      continue;
    }
    // On a mismatch value has already been advanced to the failing place, and the parse error
    // shows the text from there.
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

bool CommaOrPeriod(char c) { return c == '.' || c == ','; }

// The nanoseconds of a fraction ".123" of nbytes bytes (separator included).
bool ParseNanoseconds(std::string_view value, size_t nbytes, int& ns, std::string& range_err) {
  if (!CommaOrPeriod(value[0])) return false;
  // Nanoseconds hold nine digits, so the separator and nine digits are read and further ones are
  // ignored.
  if (nbytes > 10) nbytes = 10;
  int64_t n;
  if (!Atoi(value.substr(1, nbytes - 1), n)) return false;
  // Atoi accepts a sign, so ".-5" read with the layout ".00" arrives here as -5 and is reported as
  // out of range.
  if (n < 0) {
    range_err = "fractional second";
    return true;
  }
  // Scales the digits as if there were nine: ".12" has three bytes, so 12 is multiplied by ten
  // seven times and gives 120000000.
  for (size_t i = nbytes; i < 10; ++i) n *= 10;
  ns = static_cast<int>(n);
  return true;
}

// Returns the length of a sign and an hour count of at most 12, or 0 when that does not match:
// "+3" gives 2 and "+13" gives 0. rest being only one shorter than value means that no digit
// followed the sign.
size_t ParseSignedOffset(std::string_view value) {
  if (value.empty() || (value[0] != '-' && value[0] != '+')) return 0;
  std::string_view rest = value.substr(1);
  uint64_t x;
  if (!LeadingInt(rest, x) || rest.size() == value.size() - 1 || x > 12) return 0;
  return value.size() - rest.size();
}

// The length of a zone abbreviation at the start of value, or 0.
size_t ParseTimeZone(std::string_view value) {
  if (value.size() < 3) return 0;
  // These two abbreviations contain lower-case letters, so the count of capitals below would miss
  // them.
  if (value.substr(0, 4) == "ChST" || value.substr(0, 4) == "MeST") return 4;
  if (value.substr(0, 3) == "GMT") return 3 + ParseSignedOffset(value.substr(3));
  if (value[0] == '+' || value[0] == '-') return ParseSignedOffset(value);
  size_t upper = 0;
  // Counts up to six capitals. Six is already too long, so that a capitalized word is turned down
  // instead of having its first five letters taken for a zone.
  while (upper < 6 && upper < value.size() && value[upper] >= 'A' && value[upper] <= 'Z') {
    ++upper;
  }
  switch (upper) {
    case 3:
      return 3;
    case 4:
      // Four- and five-letter names must end in T, as in "CEST"; WITA is the one exception made.
      return (value[3] == 'T' || value.substr(0, 4) == "WITA") ? 4 : 0;
    case 5:
      return value[4] == 'T' ? 5 : 0;
    default:
      return 0;
  }
}

Error MakeParseError(std::string_view layout, std::string_view value, std::string_view lelem,
                     std::string_view velem, std::string message) {
  // Copies each piece into a string, so the error stays valid after the caller's texts are gone.
  return MakeError<ParseError>(std::string(layout), std::string(value), std::string(lelem),
                               std::string(velem), std::move(message));
}

// A numeric zone offset in the form of the element ("-0700", "-07:00", "-07", "-070000",
// "-07:00:00" and the Z forms), in seconds east of UTC.
bool ParseNumericZone(Std std, std::string_view& value, int& offset) {
  // The starting values fit "-0700"; the switch changes them for the other forms.
  size_t len = 5, mm = 3, ss = 0;  // positions of minutes and seconds; 0 = absent
  switch (std) {
    case Std::kISO8601ColonTZ:
    case Std::kNumColonTZ:
      len = 6, mm = 4;
      break;
    case Std::kISO8601ShortTZ:
    case Std::kNumShortTZ:
      len = 3, mm = 0;
      break;
    case Std::kISO8601ColonSecondsTZ:
    case Std::kNumColonSecondsTZ:
      len = 9, mm = 4, ss = 7;
      break;
    case Std::kISO8601SecondsTZ:
    case Std::kNumSecondsTz:
      len = 7, mm = 3, ss = 5;
      break;
    default:
      break;
  }
  // Checked before any cutting, so the positions used below are known to lie within value.
  if (value.size() < len || (mm == 4 && value[3] != ':') || (ss == 7 && value[6] != ':')) {
    return false;
  }
  const char sign = value[0];
  std::string_view hh = value.substr(1, 2);
  std::string_view m = mm ? value.substr(mm, 2) : "00";
  std::string_view s = ss ? value.substr(ss, 2) : "00";
  value.remove_prefix(len);
  int h = 0, mi = 0, se = 0;
  if (!GetNum(hh, true, h) || !GetNum(m, true, mi) || !GetNum(s, true, se)) return false;
  if (sign != '+' && sign != '-') return false;
  // For "-05:30" with the colon form, h is 5 and mi is 30, so 19800 seconds are computed and then
  // negated by the sign.
  offset = (h * 60 + mi) * 60 + se;
  if (sign == '-') offset = -offset;
  return true;
}

// The month and day of a day of the year (1-365, or 366 in leap years), which must agree with a
// month and day also given (-1 when not). The error text, or "" on success.
std::string ResolveYearDay(int64_t year, int yday, int& month, int& day) {
  int d = 0, m = 0;
  if (time_detail::IsLeap(year)) {
    // Day 60 of a leap year is February 29, which the common-year table cannot express, so it is
    // set directly. Later days move back by one, and after that the table fits them.
    if (yday == 31 + 29) {
      m = 2;
      d = 29;
    } else if (yday > 31 + 29) {
      --yday;
    }
  }
  if (yday < 1 || yday > 365) return ": day-of-year out of range";
  if (m == 0) {
    // Dividing by 31 gives the right month or the one before it, and the table then corrects the
    // guess. Day 60 of a common year gives (59 / 31) + 1 = 2; 59 days precede March, which is less
    // than 60, so the month is 3 and the day 60 - 59 = 1.
    m = (yday - 1) / 31 + 1;
    if (time_detail::kDaysBefore[m] < yday) ++m;
    d = yday - time_detail::kDaysBefore[m - 1];
  }
  if (month >= 0 && month != m) return ": day-of-year does not match month";
  if (day >= 0 && day != d) return ": day-of-year does not match day";
  month = m;
  day = d;
  return "";
}

// The wall time read as UTC, placed by the zone information of the text: a numeric offset
// selects local when local had that offset (and name) then, else a fixed zone; a known
// abbreviation selects local at that abbreviation's offset; an unknown one keeps the wall time
// as UTC and only shows the name (with the hours of "GMT+3" and the like).
Time PlaceInZone(const Time& wall_utc, std::optional<int> offset, const std::string& zone_name,
                 const Location& local) {
  if (offset) {
    // The offset is east of UTC, so going from wall time to the instant subtracts it: 12:00 at
    // +7200 is 10:00 UTC.
    Time t = wall_utc.Add(std::chrono::seconds(-*offset));
    ZoneInfo here = time_detail::LookupAt(local, t.Unix());
    // Both offset and name must agree before local is used, so the result shows the same clock
    // time and zone that the text gave.
    if (here.offset == *offset && (zone_name.empty() || here.name == zone_name)) {
      return t.In(local);
    }
    return t.In(FixedZone(zone_name, *offset));
  }
  if (auto known = time_detail::LookupNameAt(local, zone_name, wall_utc.Unix())) {
    return wall_utc.Add(std::chrono::seconds(-*known)).In(local);
  }
  int shown = 0;
  if (zone_name.size() > 3 && zone_name.compare(0, 3, "GMT") == 0) {
    int64_t hours = 0;
    if (Atoi(std::string_view(zone_name).substr(3), hours)) {
      shown = static_cast<int>(hours * kSecondsPerHour);
    }
  }
  return wall_utc.In(FixedZone(zone_name, shown));
}

// What the elements of a text have given so far (-1: not given).
struct Parsed {
  // A text without a year gets year 0, which is a leap year by IsLeap, so "Feb 29" alone is
  // accepted.
  int64_t year = 0;
  int month = -1, day = -1, yday = -1;
  int hour = 0, min = 0, sec = 0, nsec = 0;
  bool am = false, pm = false;
  // Takes precedence over offset and zone_name when ParseImpl places the time.
  std::optional<Location> zone;  // "Z" or "UTC"
  std::optional<int> offset;     // a numeric offset
  std::string zone_name;         // an abbreviation
};

// Reads the element c from the front of value into p. False when value does not hold the
// element; range_err names a field whose value is out of its range. rest is the layout after c.
bool ReadElement(const Chunk& c, std::string_view rest, std::string_view& value, Parsed& p,
                 std::string& range_err) {
  switch (c.std) {
    case Std::kYear: {
      int64_t y;
      if (value.size() < 2 || !Atoi(value.substr(0, 2), y)) return false;
      value.remove_prefix(2);
      // Two digits cover 1969 to 2068: "69" gives 1969 and "68" gives 2068.
      p.year = y >= 69 ? y + 1900 : y + 2000;
      return true;
    }
    case Std::kLongYear:
      // Atoi would take a sign, so the first character is checked for a digit to keep "+200" from
      // passing as a year.
      if (value.size() < 4 || !IsDigitAt(value, 0) || !Atoi(value.substr(0, 4), p.year)) {
        return false;
      }
      value.remove_prefix(4);
      return true;
    case Std::kMonth:
    case Std::kLongMonth: {
      int m;
      if (!Lookup(c.std == Std::kMonth ? kShortMonthNames : kLongMonthNames, 12, value, m)) {
        return false;
      }
      p.month = m + 1;
      return true;
    }
    case Std::kNumMonth:
    case Std::kZeroMonth:
      if (!GetNum(value, c.std == Std::kZeroMonth, p.month)) return false;
      // A value of the right form but out of range sets range_err, which ParseImpl checks before
      // the result, so the message names the field.
      if (p.month <= 0 || p.month > 12) range_err = "month";
      return true;
    case Std::kWeekDay:
    case Std::kLongWeekDay: {
      // Read to check it, then ignored: the date decides the weekday.
      int ignored;
      return Lookup(c.std == Std::kWeekDay ? kShortDayNames : kLongDayNames, 7, value, ignored);
    }
    case Std::kDay:
    case Std::kUnderDay:
    case Std::kZeroDay:
      if (c.std == Std::kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
      // Any one- or two-digit day; checked against the month once everything is read.
      return GetNum(value, c.std == Std::kZeroDay, p.day);
    case Std::kUnderYearDay:
    case Std::kZeroYearDay:
      for (int i = 0; i < 2; ++i) {
        // Skips the padding that Format writes for days below 100, at most two spaces.
        if (c.std == Std::kUnderYearDay && !value.empty() && value[0] == ' ') {
          value.remove_prefix(1);
        }
      }
      return GetNum3(value, c.std == Std::kZeroYearDay, p.yday);
    case Std::kHour: {
      const bool ok = GetNum(value, false, p.hour);
      if (p.hour >= 24) range_err = "hour";
      return ok;
    }
    case Std::kHour12:
    case Std::kZeroHour12: {
      const bool ok = GetNum(value, c.std == Std::kZeroHour12, p.hour);
      if (p.hour > 12) range_err = "hour";
      return ok;
    }
    case Std::kMinute:
    case Std::kZeroMinute: {
      const bool ok = GetNum(value, c.std == Std::kZeroMinute, p.min);
      if (p.min >= 60) range_err = "minute";
      return ok;
    }
    case Std::kSecond:
    case Std::kZeroSecond: {
      if (!GetNum(value, c.std == Std::kZeroSecond, p.sec)) return false;
      if (p.sec >= 60) {
        range_err = "second";
        return true;
      }
      // A fraction in the text that the layout does not ask for is read here.
      if (value.size() >= 2 && CommaOrPeriod(value[0]) && IsDigitAt(value, 1)) {
        // When the next element of the layout is a fraction, the digits stay in value for it to
        // read; otherwise they are taken here. "05" therefore reads "07.25" as 7 seconds and
        // 250000000 ns.
        Std next = NextChunk(rest).std;
        if (next == Std::kFracSecond0 || next == Std::kFracSecond9) return true;
        size_t n = 2;
        while (IsDigitAt(value, n)) ++n;
        const bool ok = ParseNanoseconds(value, n, p.nsec, range_err);
        value.remove_prefix(n);
        return ok;
      }
      return true;
    }
    case Std::kPM:
    case Std::kpm: {
      if (value.size() < 2) return false;
      // The case must match the layout: "PM" does not accept "pm". Only the flag is kept here,
      // because the hour may not have been read yet.
      std::string_view ampm = value.substr(0, 2);
      value.remove_prefix(2);
      const bool upper = c.std == Std::kPM;
      if (ampm == (upper ? "PM" : "pm")) {
        p.pm = true;
      } else if (ampm == (upper ? "AM" : "am")) {
        p.am = true;
      } else {
        return false;
      }
      return true;
    }
    case Std::kTZ: {
      // Tried before the general abbreviations, so UTC becomes the real UTC location and not a
      // fixed zone of that name.
      if (value.substr(0, 3) == "UTC") {
        p.zone = Location::UTC();
        value.remove_prefix(3);
        return true;
      }
      size_t n = ParseTimeZone(value);
      if (n == 0) return false;
      p.zone_name = std::string(value.substr(0, n));
      value.remove_prefix(n);
      return true;
    }
    case Std::kFracSecond0: {
      // Exactly as many digits as the layout has.
      const size_t ndigit = 1 + static_cast<size_t>(c.digits);
      if (value.size() < ndigit) return false;
      const bool ok = ParseNanoseconds(value, ndigit, p.nsec, range_err);
      value.remove_prefix(ndigit);
      return ok;
    }
    case Std::kFracSecond9: {
      // This form leaves the fraction out when it is zero, so a text without one is fine and
      // consumes nothing.
      if (value.size() < 2 || !CommaOrPeriod(value[0]) || !IsDigitAt(value, 1)) return true;
      // Any number of digits, even more than the layout shows.
      size_t i = 0;
      while (IsDigitAt(value, i + 1)) ++i;
      const bool ok = ParseNanoseconds(value, 1 + i, p.nsec, range_err);
      value.remove_prefix(1 + i);
      return ok;
    }
    case Std::kNone:
      return true;
    default: {
      // Numeric zone offsets; the ISO forms also take "Z" for UTC.
      const bool iso_z = c.std == Std::kISO8601TZ || c.std == Std::kISO8601ShortTZ ||
                         c.std == Std::kISO8601ColonTZ;
      // "Z" sets the zone directly, so no offset is compared with the local zone later.
      if (iso_z && !value.empty() && value[0] == 'Z') {
        value.remove_prefix(1);
        p.zone = Location::UTC();
        return true;
      }
      int offset = 0;
      const bool ok = ParseNumericZone(c.std, value, offset);
      p.offset = offset;
      return ok;
    }
  }
}

// Walks layout and value side by side: literal text, then one element, until the layout ends.
// default_loc applies when the text names no zone, while local is the zone whose offsets and
// abbreviations are recognized.
Result<Time> ParseImpl(std::string_view layout, std::string_view value, const Location& default_loc,
                       const Location& local) {
  // layout and value shrink as they are read, so the full texts are kept for error messages.
  const std::string_view alayout = layout, avalue = value;
  Parsed p;
  for (;;) {
    Chunk c = NextChunk(layout);
    if (!Skip(value, c.prefix)) return MakeParseError(alayout, avalue, c.prefix, value, "");
    if (c.std == Std::kNone) {
      if (value.empty()) break;
      return MakeParseError(alayout, avalue, "", value, ": extra text: " + QuoteForError(value));
    }
    layout = c.suffix;
    // ReadElement may consume part of value before it fails; the error must quote the text from
    // where the element began.
    const std::string_view hold = value;
    std::string range_err;
    const bool ok = ReadElement(c, layout, value, p, range_err);
    if (!range_err.empty()) {
      return MakeParseError(alayout, avalue, c.elem, value, ": " + range_err + " out of range");
    }
    if (!ok) return MakeParseError(alayout, avalue, c.elem, hold, "");
  }
  // Done after the loop, since the marker may come before or after the hour in a layout. 12 PM
  // stays 12 and 12 AM becomes 0.
  if (p.pm && p.hour < 12) {
    p.hour += 12;
  } else if (p.am && p.hour == 12) {
    p.hour = 0;
  }

  if (p.yday >= 0) {
    // Replaces the -1 of a missing month and day, so both are valid from here on in either branch.
    std::string err = ResolveYearDay(p.year, p.yday, p.month, p.day);
    if (!err.empty()) return MakeParseError(alayout, avalue, "", value, std::move(err));
  } else {
    if (p.month < 0) p.month = 1;
    if (p.day < 0) p.day = 1;
  }
  // The day can only be checked now, because its limit depends on the month and year, which may
  // stand later in the text. MakeDate would silently carry February 30 into March.
  if (p.day < 1 || p.day > time_detail::DaysIn(p.month, p.year)) {
    return MakeParseError(alayout, avalue, "", value, ": day out of range");
  }

  auto date_in = [&](const Location& loc) {
    return MakeDate(p.year, p.month, p.day, p.hour, p.min, p.sec, p.nsec, loc);
  };
  if (p.zone) return date_in(*p.zone);
  if (p.offset || !p.zone_name.empty()) {
    // Builds the wall time as if it were UTC, which is the form PlaceInZone expects, and lets it
    // apply the offset.
    return PlaceInZone(date_in(Location::UTC()), p.offset, p.zone_name, local);
  }
  return date_in(default_loc);
}

}  // namespace

std::string ParseError::Message() const {
  // Without a message of its own, the error names the element that did not fit. A message already
  // starts with a colon and is only added to the quoted value.
  if (message_.empty()) {
    return "parsing time " + QuoteForError(value_) + " as " + QuoteForError(layout_) +
           ": cannot parse " + QuoteForError(value_elem_) + " as " + QuoteForError(layout_elem_);
  }
  return "parsing time " + QuoteForError(value_) + message_;
}

Result<Time> Parse(std::string_view layout, std::string_view value) {
  // A text without a zone is read as UTC, but an offset or abbreviation that fits the local zone
  // yields a time in that zone.
  return ParseImpl(layout, value, Location::UTC(), Location::Local());
}

Result<Time> ParseInLocation(std::string_view layout, std::string_view value, const Location& loc) {
  // Uses loc for both purposes, so neither UTC nor the machine's own zone affects the result.
  return ParseImpl(layout, value, loc, loc);
}

// ---- Durations

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return NewError("time: invalid duration " + QuoteForError(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  // The sum is built as an unsigned magnitude of up to 2^63, one more than the largest positive
  // duration, because the lowest negative one needs it.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t d = 0;
  while (!s.empty()) {
    // [0-9]*(\.[0-9]*)?unit
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t before = s.size();
    uint64_t v;
    if (!LeadingInt(s, v)) return invalid();
    // Digits may be missing on one side of the point but not on both: ".5s" and "5.s" are read,
    // while ".s" is invalid.
    const bool pre = before != s.size();
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t i = 0;
      bool overflow = false;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        // Digits beyond what f can hold are still stepped over but no longer counted; they are too
        // small to matter.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) return invalid();
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    // The unit runs up to the next digit or point, so "1h30m" splits into two parts. A number at
    // the end of the text has no unit left.
    if (i == 0) return NewError("time: missing unit in duration " + QuoteForError(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit;
    if (u == "ns") {
      unit = 1;
    } else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") {  // micro sign, Greek mu
      unit = 1000;
    } else if (u == "ms") {
      unit = 1'000'000;
    } else if (u == "s") {
      unit = 1'000'000'000;
    } else if (u == "m") {
      unit = 60'000'000'000;
    } else if (u == "h") {
      unit = 3'600'000'000'000;
    } else {
      return NewError("time: unknown unit " + QuoteForError(u) + " in duration " +
                      QuoteForError(orig));
    }
    // Compared by division, so the product on the next line cannot wrap around.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double is precise enough here: the fraction of the largest unit is below 3.6e12 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  // Negates in unsigned arithmetic, so a magnitude of 2^63 becomes the lowest int64 without signed
  // overflow.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(~d + 1));
  // Without a minus sign, 2^63 does not fit and is refused.
  if (d > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

}  // namespace quelt
