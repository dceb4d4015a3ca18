// The text forms of durations: "1h2m3.5s" both ways.
#include <chrono>
#include <cstdint>
#include <string>

#include "base/format.h"
#include "base/time.h"
#include "base/time_internal.h"

namespace quelt {

using time_detail::LeadingInt;
using time_detail::QuoteForError;

namespace {

// Writes the fraction of v/10^prec, dropping trailing zeros (and the point when nothing is
// left); returns v/10^prec.
uint64_t FmtFrac(std::string& rev, uint64_t v, int prec) {
  // Digits come off the low end, so zeros are skipped until the first non-zero one and kept from
  // then on. For v = 3500000000 and prec = 9, eight zeros are dropped, "5" and "." are appended
  // and 3 is returned.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

// Appends the lowest digit first to suit the reversed buffer. Zero needs its own case because the
// loop would write nothing.
void FmtInt(std::string& rev, uint64_t v) {
  if (v == 0) {
    rev += '0';
    return;
  }
  while (v > 0) {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negates in unsigned arithmetic because the magnitude of the smallest int64_t, 2^63, does not
  // fit in the signed type.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string rev;  // built backwards
  constexpr uint64_t kSecond = 1000000000;
  // Below one second a single unit is used: 1500 ns takes prec 3 and becomes "1.5µs".
  if (u < kSecond) {
    int prec = 0;
    rev += 's';
    if (u < 1000) {
      rev += 'n';
    } else if (u < 1000000) {
      prec = 3;
      rev += "\xB5\xC2";  // "µ", reversed
    } else {
      prec = 6;
      rev += 'm';
    }
    u = FmtFrac(rev, u, prec);
    FmtInt(rev, u);
  } else {
    rev += 's';
    u = FmtFrac(rev, u, 9);
    FmtInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      FmtInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        FmtInt(rev, u);
      }
    }
  }
  if (neg) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

// Reads number-unit pairs and adds them up; units may come in any order and may repeat.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return NewError("time: invalid duration " + QuoteForError(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit. The sign is already gone, so "-0" passes too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  // 2^63 is the magnitude of the most negative count, one more than the largest positive one.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t d = 0;
  while (!s.empty()) {
    // [0-9]*(\.[0-9]*)?unit
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t before = s.size();
    uint64_t v;
    if (!LeadingInt(s, v)) return invalid();
    const bool pre = before != s.size();
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t i = 0;
      bool overflow = false;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        // Surplus digits are still consumed, but neither f nor scale changes, so they cost
        // precision and not validity.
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
    // Digits are needed on at least one side of the point: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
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
    // Divides before multiplying, so the product cannot wrap.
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
  // Negates as unsigned, so a magnitude of exactly 2^63 is allowed here; the positive path rejects
  // it.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(~d + 1));
  if (d > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

}  // namespace quelt
