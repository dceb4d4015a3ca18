#include "base/strconv.h"

#include <utf8proc.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/format.h"
#include "base/utf8.h"

namespace quelt {
namespace {

// Decimal digits of a float: value = 0.d1d2d3... * 10^dp. Zero has no digits.
struct Digits {
  std::string d;
  int dp = 0;
};

// Parses the output of to_chars in scientific form ("1.2345e+08") into digits and point.
Digits FromScientific(std::string_view sci) {
  Digits out;
  size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  for (char c : mant) {
    if (c >= '0' && c <= '9') out.d += c;
  }
  out.dp = exp + 1;
  return out;
}

void TrimZeros(Digits& g) {
  while (!g.d.empty() && g.d.back() == '0') g.d.pop_back();
  if (g.d.empty()) g.dp = 0;
}

// Digits of |f|: the fewest that read back to the same value at the bit size.
Digits ShortestDigits(double f, int bitsize) {
  char buf[64];
  std::to_chars_result r;
  if (bitsize == 32) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(f), std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  }
  Digits g = FromScientific(std::string_view(buf, r.ptr - buf));
  TrimZeros(g);
  return g;
}

// The exact decimal expansion of a double has at most 767 significant digits and 1074 after the
// point, so rounding to more than these limits changes nothing: past them only zeros follow.
constexpr int kMaxSignificant = 800;
constexpr int kMaxFraction = 1100;

// |f| rounded (half to even) to sig significant digits, trailing zeros dropped.
Digits SignificantDigits(double f, int sig) {
  sig = std::min(sig, kMaxSignificant);
  char buf[kMaxSignificant + 32];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific, sig - 1);
  Digits g = FromScientific(std::string_view(buf, r.ptr - buf));
  TrimZeros(g);
  return g;
}

void AppendExp(std::string& out, char fmt, int exp) {
  out += fmt;
  if (exp < 0) {
    out += '-';
    exp = -exp;
  } else {
    out += '+';
  }
  if (exp < 10) {
    out += '0';
    out += char('0' + exp);
  } else {
    out += std::to_string(exp);
  }
}

// d.ddde±dd with prec digits after the point.
void FmtE(std::string& out, const Digits& g, int prec, char fmt) {
  out += g.d.empty() ? '0' : g.d[0];
  if (prec > 0) {
    out += '.';
    const int have = std::min(static_cast<int>(g.d.size()) - 1, prec);
    if (have > 0) out.append(g.d, 1, static_cast<size_t>(have));
    out.append(static_cast<size_t>(prec - std::max(have, 0)), '0');
  }
  int exp = g.d.empty() ? 0 : g.dp - 1;
  AppendExp(out, fmt, exp);
}

// ddd.ddd with prec digits after the point.
void FmtF(std::string& out, const Digits& g, int prec) {
  const int nd = static_cast<int>(g.d.size());
  if (g.dp > 0) {
    const int m = std::min(nd, g.dp);
    out.append(g.d, 0, static_cast<size_t>(m));
    out.append(static_cast<size_t>(g.dp - m), '0');
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    // Fraction digit i (from 1) is digit g.dp + i - 1 of g.d: zeros before the digits start
    // (dp < 0), then the digits, then zeros.
    const int lead = std::min(std::max(-g.dp, 0), prec);
    out.append(static_cast<size_t>(lead), '0');
    const int from = std::max(g.dp, 0);
    const int take = std::min(std::max(nd - from, 0), prec - lead);
    if (take > 0) out.append(g.d, static_cast<size_t>(from), static_cast<size_t>(take));
    out.append(static_cast<size_t>(prec - lead - std::max(take, 0)), '0');
  }
}

}  // namespace

std::string FormatFloat(double f, char fmt, int prec, int bitsize) {
  // At bit size 32 the value is a float: rounded once, then written exactly.
  if (bitsize == 32) f = static_cast<float>(f);
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  std::string out;
  if (std::signbit(f)) out += '-';
  double a = std::fabs(f);
  bool shortest = prec < 0;
  char lower = static_cast<char>(fmt | 0x20);

  if (lower == 'f' && !shortest) {
    char buf[kMaxFraction + 400];
    const int computed = std::min(prec, kMaxFraction);
    auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::fixed, computed);
    out.append(buf, r.ptr - buf);
    out.append(static_cast<size_t>(prec - computed), '0');
    return out;
  }

  Digits g;
  if (shortest) {
    g = a == 0 ? Digits{} : ShortestDigits(a, bitsize);
  } else if (lower == 'e') {
    g = a == 0 ? Digits{} : SignificantDigits(a, prec + 1);
  } else {  // 'g'
    if (prec == 0) prec = 1;
    g = a == 0 ? Digits{} : SignificantDigits(a, prec);
  }
  int nd = static_cast<int>(g.d.size());

  if (shortest) {
    switch (lower) {
      case 'e':
        prec = std::max(nd - 1, 0);
        break;
      case 'f':
        prec = std::max(nd - g.dp, 0);
        break;
      default:
        prec = nd;
        break;
    }
  }

  if (lower == 'e') {
    FmtE(out, g, prec, fmt);
  } else if (lower == 'f') {
    FmtF(out, g, prec);
  } else {
    int eprec = prec;
    if (eprec > nd && nd >= g.dp) eprec = nd;
    if (shortest) eprec = 6;
    // Zero has no digits and its point at 0, so its exponent is -1 and it is written as "0".
    int exp = g.dp - 1;
    if (exp < -4 || exp >= eprec) {
      if (prec > nd) prec = nd;
      FmtE(out, g, prec - 1, fmt == 'G' ? 'E' : 'e');
    } else {
      if (prec > g.dp) prec = nd;
      FmtF(out, g, std::max(prec - g.dp, 0));
    }
  }
  return out;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > utf8::kMaxRune) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

namespace {

const char kHex[] = "0123456789abcdef";

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    utf8::AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out += kHex[(r >> 4) & 0xF];
    out += kHex[r & 0xF];
  } else if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out += kHex[(r >> s) & 0xF];
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out += kHex[(r >> s) & 0xF];
  }
}

}  // namespace

std::string QuoteWith(std::string_view s, char quote, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  for (size_t i = 0; i < s.size();) {
    utf8::Decoded d = utf8::DecodeRune(s, i);
    if (d.rune == utf8::kRuneError && d.size == 1) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      AppendEscapedRune(out, d.rune, quote, ascii_only);
    }
    i += d.size;
  }
  out += quote;
  return out;
}

std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }

namespace {

Error NumError(const char* fn, std::string_view s, const Error& cause) {
  return Errorf("strconv.%s: parsing %s: %w", fn, Quote(s), cause);
}

char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores may stand only between digits, or between a base prefix and a digit.
bool UnderscoreOK(std::string_view s) {
  // What came last: '^' the start, '0' a digit or base prefix, '_' an underscore, '!' other.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The cause of a failed ParseUint, which ParseInt reports under its own name.
Error ParseUintCause(std::string_view s, int base, int bits, uint64_t& out) {
  if (s.empty()) return ErrSyntax;
  const std::string_view s0 = s;
  const bool base0 = base == 0;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return NewError("invalid base " + std::to_string(base));
  }
  if (bits == 0) bits = 64;
  if (bits < 0 || bits > 64) return NewError("invalid bit size " + std::to_string(bits));

  const uint64_t max_val = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  // The smallest n with n * base past 2^64 - 1.
  const uint64_t cutoff = ~uint64_t{0} / static_cast<uint64_t>(base) + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return ErrSyntax;
    }
    if (d >= static_cast<unsigned>(base)) return ErrSyntax;
    // An overflow is reported at once, even when a later byte would not parse.
    if (n >= cutoff) return ErrRange;
    n *= static_cast<uint64_t>(base);
    const uint64_t n1 = n + d;
    if (n1 < n || n1 > max_val) return ErrRange;
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return ErrSyntax;
  out = n;
  return Error();
}

// A float's text as read: sign, digits and the place of the point or the binary exponent.
struct FloatText {
  bool ok = false;
  size_t n = 0;  // bytes read
  bool neg = false;
  bool hex = false;
  // Decimal: the significant digits (the first not zero) and the point, value 0.digits * 10^dp.
  std::string digits;
  int64_t dp = 0;
  // Hexadecimal: the first 16 digits, whether a digit not zero followed, and the power of two.
  uint64_t mantissa = 0;
  bool trunc = false;
  int64_t exp = 0;
};

FloatText ReadFloat(std::string_view s) {
  FloatText f;
  size_t i = 0;
  bool underscores = false;
  if (s.empty()) return f;
  if (s[0] == '+') {
    ++i;
  } else if (s[0] == '-') {
    f.neg = true;
    ++i;
  }
  int base = 10;
  int max_mant_digits = 19;
  char exp_char = 'e';
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    base = 16;
    max_mant_digits = 16;
    i += 2;
    exp_char = 'p';
    f.hex = true;
  }
  bool sawdot = false, sawdigits = false;
  int64_t nd = 0, nd_mant = 0, dp = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    unsigned digit;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c == '.') {
      if (sawdot) break;
      sawdot = true;
      dp = nd;
      continue;
    } else if (c >= '0' && c <= '9') {
      sawdigits = true;
      if (c == '0' && nd == 0) {  // leading zeros move the point only
        --dp;
        continue;
      }
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && Lower(c) >= 'a' && Lower(c) <= 'f') {
      sawdigits = true;
      digit = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      break;
    }
    ++nd;
    if (base == 10) f.digits += c;
    if (nd_mant < max_mant_digits) {
      f.mantissa = f.mantissa * static_cast<uint64_t>(base) + digit;
      ++nd_mant;
    } else if (c != '0') {
      f.trunc = true;
    }
  }
  if (!sawdigits) return f;
  if (!sawdot) dp = nd;
  if (base == 16) {
    dp *= 4;
    nd_mant *= 4;
  }
  if (i < s.size() && Lower(s[i]) == exp_char) {
    ++i;
    if (i >= s.size()) return f;
    int64_t esign = 1;
    if (s[i] == '+') {
      ++i;
    } else if (s[i] == '-') {
      ++i;
      esign = -1;
    }
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return f;
    // A very long exponent stops growing here: far past every float's range either way.
    int64_t e = 0;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      if (e < 10000) e = e * 10 + (s[i] - '0');
    }
    dp += e * esign;
  } else if (base == 16) {
    return f;  // a hexadecimal float needs its p exponent
  }
  if (f.mantissa != 0) f.exp = dp - nd_mant;
  if (underscores && !UnderscoreOK(s.substr(0, i))) return f;
  f.dp = dp;
  f.n = i;
  f.ok = true;
  return f;
}

size_t CommonPrefixLenIgnoreCase(std::string_view s, std::string_view prefix) {
  const size_t n = std::min(s.size(), prefix.size());
  for (size_t i = 0; i < n; ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != prefix[i]) return i;
  }
  return n;
}

// "inf", "infinity" (with an optional sign) and "nan", in any case, at the start of s; the bytes
// they take, or 0.
size_t Special(std::string_view s, double& v) {
  if (s.empty()) return 0;
  double sign = 1;
  size_t nsign = 0;
  if (s[0] == '+' || s[0] == '-') {
    sign = s[0] == '-' ? -1 : 1;
    nsign = 1;
    s.remove_prefix(1);
  } else if (Lower(s[0]) == 'n') {
    if (CommonPrefixLenIgnoreCase(s, "nan") != 3) return 0;
    v = std::numeric_limits<double>::quiet_NaN();
    return 3;
  } else if (Lower(s[0]) != 'i') {
    return 0;
  }
  size_t n = CommonPrefixLenIgnoreCase(s, "infinity");
  // Anything between "inf" and "infinity" reads as "inf" and leaves the rest.
  if (n > 3 && n < 8) n = 3;
  if (n != 3 && n != 8) return 0;
  v = sign * std::numeric_limits<double>::infinity();
  return nsign + n;
}

struct FloatFormat {
  int mantbits, expbits, bias;
};
constexpr FloatFormat kFloat64Format{52, 11, -1023};
constexpr FloatFormat kFloat32Format{23, 8, -127};

// Rounds mantissa * 2^exp (half to even, trunc standing for digits cut off) to the format; false
// when it is too large, giving infinity.
bool AtofHex(const FloatFormat& flt, uint64_t mantissa, int64_t exp, bool neg, bool trunc,
             uint64_t& bits) {
  const int64_t max_exp = (int64_t{1} << flt.expbits) + flt.bias - 2;
  const int64_t min_exp = flt.bias + 1;
  exp += flt.mantbits;  // the mantissa now stands divided by 2^mantbits
  // A leading 1 followed by mantbits bits and two more for rounding, the last of them sticky.
  while (mantissa != 0 && (mantissa >> (flt.mantbits + 2)) == 0) {
    mantissa <<= 1;
    --exp;
  }
  if (trunc) mantissa |= 1;
  while ((mantissa >> (1 + flt.mantbits + 2)) != 0) {
    mantissa = (mantissa >> 1) | (mantissa & 1);
    ++exp;
  }
  // Too small: denormalise in the hope of representing it.
  while (mantissa > 1 && exp < min_exp - 2) {
    mantissa = (mantissa >> 1) | (mantissa & 1);
    ++exp;
  }
  uint64_t round = mantissa & 3;
  mantissa >>= 2;
  round |= mantissa & 1;  // to even
  exp += 2;
  if (round == 3) {
    ++mantissa;
    if (mantissa == uint64_t{1} << (1 + flt.mantbits)) {
      mantissa >>= 1;
      ++exp;
    }
  }
  if ((mantissa >> flt.mantbits) == 0) exp = flt.bias;  // denormal or zero
  bool in_range = true;
  if (exp > max_exp) {
    mantissa = uint64_t{1} << flt.mantbits;
    exp = max_exp + 1;
    in_range = false;
  }
  bits = mantissa & ((uint64_t{1} << flt.mantbits) - 1);
  bits |= static_cast<uint64_t>((exp - flt.bias) & ((int64_t{1} << flt.expbits) - 1))
          << flt.mantbits;
  if (neg) bits |= uint64_t{1} << flt.mantbits << flt.expbits;
  return in_range;
}

// The decimal text rounded once to F; false when it is too large. Too small a value gives zero.
template <class F>
bool DecimalToFloat(const FloatText& f, F& out) {
  if (f.digits.empty()) {
    out = f.neg ? -F(0) : F(0);
    return true;
  }
  const int64_t nd = static_cast<int64_t>(f.digits.size());
  const std::string text = f.digits + 'e' + std::to_string(f.dp - nd);
  F v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // The value lies in [10^(dp-1), 10^dp): at 1 or more it overflowed, below 1 it underflowed.
    if (f.dp > 0) return false;
    v = 0;
  }
  out = f.neg ? -v : v;
  return true;
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view s, int base, int bits) {
  uint64_t v = 0;
  if (Error cause = ParseUintCause(s, base, bits, v)) return NumError("ParseUint", s, cause);
  return v;
}

Result<int64_t> ParseInt(std::string_view s, int base, int bits) {
  if (s.empty()) return NumError("ParseInt", s, ErrSyntax);
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+') {
    body.remove_prefix(1);
  } else if (body[0] == '-') {
    neg = true;
    body.remove_prefix(1);
  }
  uint64_t u = 0;
  Error cause = ParseUintCause(body, base, bits, u);
  if (cause) return NumError("ParseInt", s, cause);
  if (bits == 0) bits = 64;
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (!neg && u >= cutoff) return NumError("ParseInt", s, ErrRange);
  if (neg && u > cutoff) return NumError("ParseInt", s, ErrRange);
  return static_cast<int64_t>(neg ? 0 - u : u);
}

Result<double> ParseFloat(std::string_view s, int bits) {
  auto syntax = [&] { return NumError("ParseFloat", s, ErrSyntax); };
  double special = 0;
  if (size_t n = Special(s, special)) {
    if (n != s.size()) return syntax();
    return special;
  }
  const FloatText f = ReadFloat(s);
  if (!f.ok || f.n != s.size()) return syntax();
  bool in_range = true;
  double v = 0;
  if (f.hex) {
    uint64_t b = 0;
    if (bits == 32) {
      in_range = AtofHex(kFloat32Format, f.mantissa, f.exp, f.neg, f.trunc, b);
      v = std::bit_cast<float>(static_cast<uint32_t>(b));
    } else {
      in_range = AtofHex(kFloat64Format, f.mantissa, f.exp, f.neg, f.trunc, b);
      v = std::bit_cast<double>(b);
    }
  } else if (bits == 32) {
    float f32 = 0;
    in_range = DecimalToFloat(f, f32);
    v = f32;
  } else {
    in_range = DecimalToFloat(f, v);
  }
  if (!in_range) return NumError("ParseFloat", s, ErrRange);
  return v;
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return NumError("ParseBool", s, ErrSyntax);
}

}  // namespace quelt
