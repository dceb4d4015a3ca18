// Time: a wall-clock instant with nanoseconds and a location, and the text forms the system's
// formats use.
//
// A Time is a value: seconds since 0001-01-01T00:00:00 UTC, nanoseconds and a Location that
// decides how the instant is shown (date fields, Format). The default Time is the zero time,
// 0001-01-01T00:00:00Z, which is what an unset time field holds. Format and Parse speak the
// reference-layout language ("2006-01-02T15:04:05.999999999Z07:00"): each element of the
// reference time Mon Jan 2 15:04:05 MST 2006 in a layout stands for that field of the value.
// Durations are std::chrono::nanoseconds; their text form is FormatDuration (base/format.h).
//
// Time carries no monotonic reading: code that measures elapsed time or waits takes a Clock
// (base/clock.h), whose real timers run on the steady clock.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace quelt {

namespace time_detail {
class Zone;
struct Access;
}  // namespace time_detail

// A time zone: UTC, the machine's local zone, a zone of the system tzdata, or a fixed offset.
// A cheap, immutable handle; two handles are equal when they denote the same zone object.
class Location {
 public:
  // UTC.
  Location() = default;
  static Location UTC();
  // The machine's zone: $TZ when set (empty means UTC), else /etc/localtime; UTC when neither
  // can be loaded. Decided once per process.
  static Location Local();

  // "UTC", "Local", the tzdata name given to LoadLocation, or the name given to FixedZone.
  std::string String() const;

  friend bool operator==(const Location& a, const Location& b) { return a.zone_ == b.zone_; }

 private:
  friend struct time_detail::Access;
  friend Result<Location> LoadLocation(std::string_view name);
  friend Location FixedZone(std::string_view name, int offset_seconds);
  explicit Location(std::shared_ptr<const time_detail::Zone> zone) : zone_(std::move(zone)) {}

  std::shared_ptr<const time_detail::Zone> zone_;  // null = UTC
};

// A zone of the system tzdata ("Asia/Shanghai", "America/New_York"); "" and "UTC" give UTC,
// "Local" gives Location::Local(). Fails with `unknown time zone NAME` for a name the tzdata
// lacks. Loading the same name twice gives the same Location.
Result<Location> LoadLocation(std::string_view name);
// A zone that is always offset_seconds east of UTC and shows as name ("" shows as the numeric
// offset where a layout asks for the zone name).
Location FixedZone(std::string_view name, int offset_seconds);

enum class Month {
  kJanuary = 1,
  kFebruary,
  kMarch,
  kApril,
  kMay,
  kJune,
  kJuly,
  kAugust,
  kSeptember,
  kOctober,
  kNovember,
  kDecember
};
enum class Weekday { kSunday = 0, kMonday, kTuesday, kWednesday, kThursday, kFriday, kSaturday };
// "January", "Sunday"; "%!Month(13)" and "%!Weekday(7)" for values out of range.
std::string MonthName(Month m);
std::string WeekdayName(Weekday d);

// Layouts of the reference-layout language.
inline constexpr std::string_view kLayout = "01/02 03:04:05PM '06 -0700";
inline constexpr std::string_view kANSIC = "Mon Jan _2 15:04:05 2006";
inline constexpr std::string_view kUnixDate = "Mon Jan _2 15:04:05 MST 2006";
inline constexpr std::string_view kRubyDate = "Mon Jan 02 15:04:05 -0700 2006";
inline constexpr std::string_view kRFC822 = "02 Jan 06 15:04 MST";
inline constexpr std::string_view kRFC822Z = "02 Jan 06 15:04 -0700";
inline constexpr std::string_view kRFC850 = "Monday, 02-Jan-06 15:04:05 MST";
inline constexpr std::string_view kRFC1123 = "Mon, 02 Jan 2006 15:04:05 MST";
inline constexpr std::string_view kRFC1123Z = "Mon, 02 Jan 2006 15:04:05 -0700";
inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
inline constexpr std::string_view kKitchen = "3:04PM";
inline constexpr std::string_view kStamp = "Jan _2 15:04:05";
inline constexpr std::string_view kStampMilli = "Jan _2 15:04:05.000";
inline constexpr std::string_view kStampMicro = "Jan _2 15:04:05.000000";
inline constexpr std::string_view kStampNano = "Jan _2 15:04:05.000000000";
inline constexpr std::string_view kDateTime = "2006-01-02 15:04:05";
inline constexpr std::string_view kDateOnly = "2006-01-02";
inline constexpr std::string_view kTimeOnly = "15:04:05";

class Time {
 public:
  // The type's name in decode error texts.
  static constexpr std::string_view kJSONTypeName = "time.Time";

  // The zero time, 0001-01-01T00:00:00Z.
  Time() = default;

  // The current time of the system clock, in Local. Logic that must run on fake time uses
  // Clock::Now() instead.
  static Time Now();
  // The instant sec seconds and nsec nanoseconds after 1970-01-01T00:00:00Z, in Local; nsec may
  // lie outside [0, 999999999].
  static Time Unix(int64_t sec, int64_t nsec);
  static Time UnixMilli(int64_t msec);
  static Time UnixMicro(int64_t usec);
  // Conversions to and from the standard clock, in Local. ToSystem saturates at the limits of
  // system_clock (the zero time lies before them).
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  std::chrono::system_clock::time_point ToSystem() const;

  // Seconds, milliseconds, microseconds and nanoseconds since 1970-01-01T00:00:00Z. The finer
  // ones saturate when the count does not fit in 64 bits.
  int64_t Unix() const;
  int64_t UnixMilli() const;
  int64_t UnixMicro() const;
  int64_t UnixNano() const;

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }

  // The same instant shown in another location.
  Time UTC() const { return In(quelt::Location::UTC()); }
  Time Local() const { return In(quelt::Location::Local()); }
  Time In(const quelt::Location& loc) const;
  const quelt::Location& Location() const { return loc_; }
  // The zone abbreviation in effect at this instant ("CST", "UTC", "" for an unnamed fixed zone)
  // and its offset east of UTC in seconds.
  std::pair<std::string, int> Zone() const;

  Time Add(std::chrono::nanoseconds d) const;
  // t - u, saturating at the limits of nanoseconds.
  std::chrono::nanoseconds Sub(const Time& u) const;
  // The date moved by whole years, months and days, normalised as Date does (Oct 31 + 1 month is
  // Dec 1).
  Time AddDate(int years, int months, int days) const;

  bool Before(const Time& u) const { return Compare(u) < 0; }
  bool After(const Time& u) const { return Compare(u) > 0; }
  bool Equal(const Time& u) const { return Compare(u) == 0; }
  // -1, 0 or +1 as this instant lies before, at or after u.
  int Compare(const Time& u) const;
  // The operators compare instants, as Equal and Before do; the locations do not take part.
  friend bool operator==(const Time& a, const Time& b) { return a.Equal(b); }
  friend std::weak_ordering operator<=>(const Time& a, const Time& b) { return a.Compare(b) <=> 0; }

  // Rounds down (Truncate) or to the nearest (Round, halves up) multiple of d since the zero
  // time; d <= 0 leaves the time as it is.
  Time Truncate(std::chrono::nanoseconds d) const;
  Time Round(std::chrono::nanoseconds d) const;

  // Fields in the time's location.
  int Year() const;
  quelt::Month Month() const;
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  int Nanosecond() const { return nsec_; }
  quelt::Weekday Weekday() const;
  // Day of the year, 1 to 366.
  int YearDay() const;

  // The text of the time in the given reference layout.
  std::string Format(std::string_view layout) const;
  // "2006-01-02 15:04:05.999999999 -0700 MST".
  std::string String() const;

  // RFC 3339 with nanoseconds, trailing zeros trimmed ("2026-12-17T19:17:55.0000001Z",
  // "2026-12-17T19:17:55+08:00"). Fails for a year outside [0,9999] or a zone offset of 24 hours
  // or more, which RFC 3339 cannot express.
  Result<std::string> MarshalText() const;
  // Parses RFC 3339 text (fractional seconds optional) into this time; on failure the time is
  // left unchanged. Zone offsets of 24 hours or more, or with 60 minutes or more, are refused
  // (`parsing time "...": timezone hour out of range`), so what is read can be written again.
  Error UnmarshalText(std::string_view text);

 private:
  friend Time Date(int, quelt::Month, int, int, int, int, int, const quelt::Location&);
  friend struct time_detail::Access;
  Time(int64_t sec, int32_t nsec, quelt::Location loc)
      : sec_(sec), nsec_(nsec), loc_(std::move(loc)) {}

  int64_t sec_ = 0;   // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;  // [0, 999999999]
  quelt::Location loc_;
};

// Writes String(), so logs and test failures show times readably.
std::ostream& operator<<(std::ostream& os, const Time& t);

// The time of the given wall clock fields in loc. Fields outside their ranges are normalised
// (October 32 is November 1). At a zone change, a wall time that happens twice or never is
// taken in the zone in effect just before the change.
Time Date(int year, Month month, int day, int hour, int min, int sec, int nsec,
          const Location& loc);

// The failure of Parse, with the texts of the system's formats:
// `parsing time "x" as "2006-01-02": cannot parse "x" as "2006"`, or
// `parsing time "2006-02-30": day out of range` when message is set.
class ParseError final : public ErrorBase {
 public:
  ParseError(std::string layout, std::string value, std::string layout_elem, std::string value_elem,
             std::string message)
      : layout_(std::move(layout)),
        value_(std::move(value)),
        layout_elem_(std::move(layout_elem)),
        value_elem_(std::move(value_elem)),
        message_(std::move(message)) {}
  std::string Message() const override;
  const std::string& layout() const { return layout_; }
  const std::string& value() const { return value_; }
  const std::string& layout_elem() const { return layout_elem_; }
  const std::string& value_elem() const { return value_elem_; }

 private:
  std::string layout_, value_, layout_elem_, value_elem_, message_;
};

// Parses value in the reference layout. Without zone information in the text the time is UTC;
// with a numeric offset it is Local when Local has that offset then, else a fixed zone of that
// offset; with a zone abbreviation it is Local when Local knows the abbreviation, else a fixed
// zone of that name and offset zero.
Result<Time> Parse(std::string_view layout, std::string_view value);
// Like Parse, but text without zone information is taken in loc, and loc (not Local) is the zone
// whose offsets and abbreviations are recognised.
Result<Time> ParseInLocation(std::string_view layout, std::string_view value, const Location& loc);

// "1h2m3.5s", "300ms", "-1.5h", "1µs", "1us": a signed sequence of decimal numbers, each with an
// optional fraction and a unit (ns, us, µs, μs, ms, s, m, h). Errors read
// `time: invalid duration "x"`, `time: missing unit in duration "1"` or
// `time: unknown unit "d" in duration "1d"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace quelt
