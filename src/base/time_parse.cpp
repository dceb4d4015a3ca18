// Reading times: Parse in the reference-layout language, and RFC 3339 text.
#include <optional>
#include <string>

#include "base/time.h"
#include "base/time_internal.h"

namespace quelt {
namespace time_detail {

std::string QuoteForError(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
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

bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (x > (uint64_t{1} << 63) / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > (uint64_t{1} << 63)) return false;
  }
  s.remove_prefix(i);
  return true;
}

}  // namespace time_detail

using time_detail::Chunk;
using time_detail::IsDigitAt;
using time_detail::kLongDayNames;
using time_detail::kLongMonthNames;
using time_detail::kSecondsPerHour;
using time_detail::kShortDayNames;
using time_detail::kShortMonthNames;
using time_detail::LeadingInt;
using time_detail::MakeDate;
using time_detail::NextChunk;
using time_detail::QuoteForError;
using time_detail::Std;
using time_detail::ZoneInfo;

namespace {

// A signed decimal number that must fill all of s.
bool Atoi(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t q;
  if (!LeadingInt(s, q) || !s.empty()) return false;
  // 2^63 wraps to the lowest int64, as the reference conversion does; never a signed overflow.
  out = static_cast<int64_t>(neg ? 0 - q : q);
  return true;
}

// One or two digits (exactly two when fixed).
bool GetNum(std::string_view& s, bool fixed, int& out) {
  if (!IsDigitAt(s, 0)) return false;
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

bool MatchFold(std::string_view a, std::string_view b) {
  for (size_t i = 0; i < a.size(); ++i) {
    char c1 = a[i], c2 = b[i];
    if (c1 == c2) continue;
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
      if (!value.empty() && value[0] != ' ') return false;
      while (!prefix.empty() && prefix[0] == ' ') prefix.remove_prefix(1);
      while (!value.empty() && value[0] == ' ') value.remove_prefix(1);
      continue;
    }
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
  if (nbytes > 10) nbytes = 10;
  int64_t n;
  if (!Atoi(value.substr(1, nbytes - 1), n)) return false;
  if (n < 0) {
    range_err = "fractional second";
    return true;
  }
  for (size_t i = nbytes; i < 10; ++i) n *= 10;
  ns = static_cast<int>(n);
  return true;
}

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
  if (value.substr(0, 4) == "ChST" || value.substr(0, 4) == "MeST") return 4;
  if (value.substr(0, 3) == "GMT") return 3 + ParseSignedOffset(value.substr(3));
  if (value[0] == '+' || value[0] == '-') return ParseSignedOffset(value);
  size_t upper = 0;
  while (upper < 6 && upper < value.size() && value[upper] >= 'A' && value[upper] <= 'Z') {
    ++upper;
  }
  switch (upper) {
    case 3:
      return 3;
    case 4:
      return (value[3] == 'T' || value.substr(0, 4) == "WITA") ? 4 : 0;
    case 5:
      return value[4] == 'T' ? 5 : 0;
    default:
      return 0;
  }
}

Error MakeParseError(std::string_view layout, std::string_view value, std::string_view lelem,
                     std::string_view velem, std::string message) {
  return MakeError<ParseError>(std::string(layout), std::string(value), std::string(lelem),
                               std::string(velem), std::move(message));
}

// A numeric zone offset in the form of the element ("-0700", "-07:00", "-07", "-070000",
// "-07:00:00" and the Z forms), in seconds east of UTC.
bool ParseNumericZone(Std std, std::string_view& value, int& offset) {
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
  offset = (h * 60 + mi) * 60 + se;
  if (sign == '-') offset = -offset;
  return true;
}

// The month and day of a day of the year (1-365, or 366 in leap years), which must agree with a
// month and day also given (-1 when not). The error text, or "" on success.
std::string ResolveYearDay(int64_t year, int yday, int& month, int& day) {
  int d = 0, m = 0;
  if (time_detail::IsLeap(year)) {
    if (yday == 31 + 29) {
      m = 2;
      d = 29;
    } else if (yday > 31 + 29) {
      --yday;
    }
  }
  if (yday < 1 || yday > 365) return ": day-of-year out of range";
  if (m == 0) {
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
    Time t = wall_utc.Add(std::chrono::seconds(-*offset));
    ZoneInfo here = time_detail::LookupAt(local, t.Unix());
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
  int64_t year = 0;
  int month = -1, day = -1, yday = -1;
  int hour = 0, min = 0, sec = 0, nsec = 0;
  bool am = false, pm = false;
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
      p.year = y >= 69 ? y + 1900 : y + 2000;
      return true;
    }
    case Std::kLongYear:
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

Result<Time> ParseImpl(std::string_view layout, std::string_view value, const Location& default_loc,
                       const Location& local) {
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
    const std::string_view hold = value;
    std::string range_err;
    const bool ok = ReadElement(c, layout, value, p, range_err);
    if (!range_err.empty()) {
      return MakeParseError(alayout, avalue, c.elem, value, ": " + range_err + " out of range");
    }
    if (!ok) return MakeParseError(alayout, avalue, c.elem, hold, "");
  }
  if (p.pm && p.hour < 12) {
    p.hour += 12;
  } else if (p.am && p.hour == 12) {
    p.hour = 0;
  }

  if (p.yday >= 0) {
    std::string err = ResolveYearDay(p.year, p.yday, p.month, p.day);
    if (!err.empty()) return MakeParseError(alayout, avalue, "", value, std::move(err));
  } else {
    if (p.month < 0) p.month = 1;
    if (p.day < 0) p.day = 1;
  }
  if (p.day < 1 || p.day > time_detail::DaysIn(p.month, p.year)) {
    return MakeParseError(alayout, avalue, "", value, ": day out of range");
  }

  auto date_in = [&](const Location& loc) {
    return MakeDate(p.year, p.month, p.day, p.hour, p.min, p.sec, p.nsec, loc);
  };
  if (p.zone) return date_in(*p.zone);
  if (p.offset || !p.zone_name.empty()) {
    return PlaceInZone(date_in(Location::UTC()), p.offset, p.zone_name, local);
  }
  return date_in(default_loc);
}

}  // namespace

std::string ParseError::Message() const {
  if (message_.empty()) {
    return "parsing time " + QuoteForError(value_) + " as " + QuoteForError(layout_) +
           ": cannot parse " + QuoteForError(value_elem_) + " as " + QuoteForError(layout_elem_);
  }
  return "parsing time " + QuoteForError(value_) + message_;
}

Result<Time> Parse(std::string_view layout, std::string_view value) {
  return ParseImpl(layout, value, Location::UTC(), Location::Local());
}

Result<Time> ParseInLocation(std::string_view layout, std::string_view value, const Location& loc) {
  return ParseImpl(layout, value, loc, loc);
}

Error Time::UnmarshalText(std::string_view text) {
  Result<Time> t = Parse(kRFC3339, text);
  if (!t.ok()) return t.err();
  // RFC 3339 read strictly: an offset of 24 hours or more, or of 60 minutes or more, is refused,
  // so every time read here can be written again by MarshalText. Parse has left the text ending
  // in "Z" or in "+hh:mm".
  if (text.back() != 'Z') {
    const std::string_view zone = text.substr(text.size() - 6);
    auto num2 = [](std::string_view d) { return (d[0] - '0') * 10 + (d[1] - '0'); };
    const char* range_err = num2(zone.substr(1, 2)) >= 24   ? ": timezone hour out of range"
                            : num2(zone.substr(4, 2)) >= 60 ? ": timezone minute out of range"
                                                            : nullptr;
    if (range_err) return MakeParseError(kRFC3339, text, "Z07:00", zone, range_err);
  }
  *this = std::move(t).value();
  return Error();
}

}  // namespace quelt
