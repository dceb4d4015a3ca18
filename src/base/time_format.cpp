// The reference-layout language: reading a layout into its elements, and writing a time in it.
#include <ostream>
#include <string>

#include "base/time.h"
#include "base/time_internal.h"

namespace quelt {
namespace time_detail {
namespace {

// Turns a layout string and a time into text. A scanner reads the layout left to right, finds the
// next element and hands back the literal text before it and the unread rest; the formatting loop
// copies the literal text, writes the field the element asks for and goes on with the rest. The
// integer, fraction and offset writers append to one output string passed by reference. Text
// marshalling formats first and then inspects the result, so its range checks depend on the widths
// those writers produce. Parsing uses the same scanner, so changing what counts as an element
// changes both directions.
bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

}  // namespace

// The chunk holds views into layout, so the caller's text must outlive it. The earliest position
// that matches wins, and at one position longer spellings are tried before their own beginnings:
// "2006" before "2", "15" before "1", "-07:00:00" before "-07:00" before "-07".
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
  for (size_t i = 0; i < layout.size(); ++i) {
    switch (layout[i]) {
      case 'J':
        if (at(i, "Jan")) {
          if (at(i, "January")) return make(i, 7, Std::kLongMonth);
          // A lowercase letter after the short name marks an ordinary word, so "Janet" stays
          // literal; the same test on "Mon" keeps "Month" literal.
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
          static constexpr Std kStd0x[] = {Std::kZeroMonth,  Std::kZeroDay,    Std::kZeroHour12,
                                           Std::kZeroMinute, Std::kZeroSecond, Std::kYear};
          // The second digit minus '1' is the index, so the table order must follow the digits:
          // "01" takes entry 0, the month, and "06" takes entry 5, the two-digit year.
          return make(i, 2, kStd0x[layout[i + 1] - '1']);
        }
        if (at(i, "002")) return make(i, 3, Std::kZeroYearDay);
        break;
      case '1':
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
        // "__2" fails the "_2" test above because its second byte is another underscore, so it is
        // still matched whole here.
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
          // A different digit after the run makes the separator literal: in "2006.01.02" the run
          // after the first dot is "0", the '1' follows, and "01" is then found as the month.
          if (!IsDigitAt(layout, j)) {
            Chunk c = make(i, j - i, ch == '0' ? Std::kFracSecond0 : Std::kFracSecond9);
            // The separator is part of elem but not of the count: ".000" has four bytes and digits
            // is 3.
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
  Chunk c;
  c.prefix = layout;
  return c;
}

namespace {

// width is a minimum number of digits, not counting the sign, and longer numbers are never cut: at
// width 4, -5 gives "-0005" and 12345 gives "12345".
void AppendInt(std::string& b, int64_t x, int width) {
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    b.push_back('-');
    // Negating in unsigned arithmetic also works for the lowest int64, whose magnitude does not
    // fit in an int64.
    u = ~u + 1;
  }
  char buf[24];
  int n = 0;
  // Digits come out lowest first and are copied back in reverse; testing after the body makes zero
  // yield one digit.
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  for (int i = n; i < width; ++i) b.push_back('0');
  while (n > 0) b.push_back(buf[--n]);
}

void AppendNano(std::string& b, int nanosec, const Chunk& c) {
  const bool trim = c.std == Std::kFracSecond9;
  if (trim && (c.digits == 0 || nanosec == 0)) return;
  size_t start = b.size();
  b.push_back(c.sep);
  AppendInt(b, nanosec, 9);
  // All nine digits are written, then the surplus is cut, which truncates instead of rounding:
  // 123456789 with three digits becomes ".123".
  if (c.digits < 9) b.resize(b.size() - 9 + c.digits);
  if (trim) {
    while (b.size() > start && b.back() == '0') b.pop_back();
    // Trimming can eat every digit kept: 5000000 ns under ".99" is cut to ".00", shrinks to ".",
    // and the bare separator goes too.
    if (b.size() == start + 1) b.pop_back();
  }
}

bool IsISO(Std s) {
  return s == Std::kISO8601TZ || s == Std::kISO8601ColonTZ || s == Std::kISO8601SecondsTZ ||
         s == Std::kISO8601ShortTZ || s == Std::kISO8601ColonSecondsTZ;
}

void AppendOffset(std::string& b, int offset, Std std) {
  // Only the Z forms shorten a zero offset; the numeric forms write it out, as in "+00:00".
  if (offset == 0 && IsISO(std)) {
    b.push_back('Z');
    return;
  }
  // For -19800 seconds this is -330 minutes, written as '-', then 330 / 60 = 05 and 330 % 60 = 30.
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
}  // namespace time_detail

using time_detail::AppendInt;
using time_detail::AppendNano;
using time_detail::AppendOffset;
using time_detail::Chunk;
using time_detail::Fields;
using time_detail::FieldsOf;
using time_detail::kLongDayNames;
using time_detail::kLongMonthNames;
using time_detail::kShortDayNames;
using time_detail::kShortMonthNames;
using time_detail::NextChunk;
using time_detail::Std;

std::string Time::Format(std::string_view layout) const {
  const Fields f = FieldsOf(*this);
  std::string b;
  b.reserve(layout.size() + 10);
  while (!layout.empty()) {
    Chunk c = NextChunk(layout);
    b.append(c.prefix);
    // The prefix is appended before this test, so literal text after the last element is kept.
    if (c.std == Std::kNone) break;
    layout = c.suffix;
    switch (c.std) {
      case Std::kYear:
        // The sign is dropped before the remainder is taken, so 2024 gives "24" and -5 gives "05".
        AppendInt(b, (f.year < 0 ? -f.year : f.year) % 100, 2);
        break;
      case Std::kLongYear:
        AppendInt(b, f.year, 4);
        break;
      case Std::kMonth:
        // Months count from 1 but the name tables from 0; weekdays index their tables directly,
        // with 0 for Sunday.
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
        // Pads with spaces to three columns: day 7 gets two, day 42 gets one.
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
        // Fields carries no nanoseconds, so they come from the time itself.
        AppendNano(b, nsec_, c);
        break;
      default:
        // Only the numeric and Z offset elements reach this branch; a new Std value without its
        // own case would be written as an offset.
        AppendOffset(b, f.offset, c.std);
        break;
    }
  }
  return b;
}

std::string Time::String() const { return Format("2006-01-02 15:04:05.999999999 -0700 MST"); }

std::ostream& operator<<(std::ostream& os, const Time& t) { return os << t.String(); }

Result<std::string> Time::MarshalText() const {
  std::string b = Format(kRFC3339Nano);
  // RFC 3339 has four-digit years and zone offsets below 24 hours.
  if (b.size() < 5 || b[4] != '-') {
    return NewError("Time.MarshalText: year outside of range [0,9999]");
  }
  if (b.back() != 'Z') {
    // Text not ending in 'Z' ends in "+hh:mm", so the sign is sixth from the end. An offset of 100
    // hours, "+100:00", puts a digit there, which the test below catches along with two-digit
    // hours from 24 up.
    char c = b[b.size() - 6];
    int hours = (b[b.size() - 5] - '0') * 10 + (b[b.size() - 4] - '0');
    if ((c >= '0' && c <= '9') || hours >= 24) {
      return NewError("Time.MarshalText: timezone hour outside of range [0,23]");
    }
  }
  return b;
}

}  // namespace quelt
