// What the files of the time package share: calendar arithmetic, zone lookups, the wall-clock
// fields of a time and the elements of the reference-layout language. Only time_*.cpp, duration.cpp
// and their tests include this; callers use base/time.h.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/time.h"

namespace quelt::time_detail {

inline constexpr int64_t kSecondsPerMinute = 60;
inline constexpr int64_t kSecondsPerHour = 3600;
inline constexpr int64_t kSecondsPerDay = 86400;
inline constexpr int64_t kNanosPerSecond = 1'000'000'000;
// Seconds from 0001-01-01 to 1970-01-01, both UTC.
inline constexpr int64_t kUnixToInternal = 719162 * kSecondsPerDay;
inline constexpr int64_t kAlpha = std::numeric_limits<int64_t>::min();
inline constexpr int64_t kOmega = std::numeric_limits<int64_t>::max();

inline int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? kOmega : kAlpha;
}

inline int64_t SatCast(__int128 v) {
  if (v > kOmega) return kOmega;
  if (v < kAlpha) return kAlpha;
  return static_cast<int64_t>(v);
}

// Division rounding toward negative infinity, and its remainder in [0, b); b > 0. Neither
// multiplies back, so the ends of the int64 range do not overflow.
inline int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if (a % b < 0) --q;
  return q;
}
inline int64_t FloorMod(int64_t a, int64_t b) {
  int64_t r = a % b;
  return r < 0 ? r + b : r;
}

inline bool IsLeap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// Days in the month (1-12) of the year.
int DaysIn(int month, int64_t year);

// Names of months and weekdays, as layouts write and read them.
inline constexpr const char* kLongMonthNames[] = {"January",   "February", "March",    "April",
                                                  "May",       "June",     "July",     "August",
                                                  "September", "October",  "November", "December"};
inline constexpr const char* kShortMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
inline constexpr const char* kLongDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                "Thursday", "Friday", "Saturday"};
inline constexpr const char* kShortDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Days before the first of each month in a common year (index 12 is the year's length).
inline constexpr int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
int64_t DaysFromCivil(int64_t y, int m, int d);

struct CivilDate {
  int64_t year;
  int month;  // 1-12
  int day;    // 1-31
};
CivilDate CivilFromDays(int64_t z);

// What a zone says about one instant: the abbreviation and offset in effect, and the span
// [start, end) of Unix seconds over which they hold.
struct ZoneInfo {
  std::string name;
  int offset = 0;
  int64_t start = kAlpha;
  int64_t end = kOmega;
};

// One time zone (time_zone.cpp).
class Zone;

// Private access to Time and Location for the free functions of the time package.
struct Access {
  static Time Make(int64_t sec, int32_t nsec, Location loc) {
    return Time(sec, nsec, std::move(loc));
  }
  static int64_t Sec(const Time& t) { return t.sec_; }
  // The zone behind a location; null for UTC.
  static const Zone* ZoneOf(const Location& loc) { return loc.zone_.get(); }
  static Location MakeLocation(std::shared_ptr<const Zone> zone) {
    return Location(std::move(zone));
  }
};

ZoneInfo LookupAt(const Location& loc, int64_t unix);
// The offset of the zone abbreviation name near unix in loc, if loc knows the name.
std::optional<int> LookupNameAt(const Location& loc, std::string_view name, int64_t unix);

// The zone a value of $TZ names, as Location::Local reads it once per process: null (unset) for
// the system's /etc/localtime, "" or "UTC" for UTC, a tzdata name with an optional leading colon,
// or a file under the zoneinfo folder; UTC when the zone cannot be loaded. Tests pass the value
// in rather than changing the environment of a process that runs threads.
Location LocalFromTZ(const char* tz);

// The wall-clock fields of a time in its location.
struct Fields {
  std::string zone_name;
  int offset = 0;
  int64_t year = 0;
  int month = 1, day = 1, yday = 1;  // yday 1-366
  int hour = 0, min = 0, sec = 0;
  int weekday = 0;
};

inline int64_t UnixSec(const Time& t) { return SatAdd(Access::Sec(t), -kUnixToInternal); }
Fields FieldsOf(const Time& t);

// The time total nanoseconds after the zero time, clamped to the first and the last instant a
// Time holds.
Time FromNanos(__int128 total, Location loc);

// The time of the wall clock fields in loc; fields outside their ranges are normalised.
Time MakeDate(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t min, int64_t sec,
              int64_t nsec, const Location& loc);

// ---- The reference-layout language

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

struct Chunk {
  std::string_view prefix;  // literal text before the element
  Std std = Std::kNone;
  int digits = 0;           // fractional second digits
  char sep = '.';           // fractional second separator
  std::string_view elem;    // the element's text in the layout
  std::string_view suffix;  // the rest of the layout
};

inline bool IsDigitAt(std::string_view s, size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// The first element of the layout, the literal text before it and the rest after it.
Chunk NextChunk(std::string_view layout);

// ---- Text helpers shared by Parse and ParseDuration

// Quotes text for an error: ASCII as is (with \" and \\), every other byte as \xNN.
std::string QuoteForError(std::string_view s);
// Leading decimal digits of s as an unsigned number; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x);

}  // namespace quelt::time_detail
