#include "base/strconv.h"

#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <cstring>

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

// Digits of |f|: shortest round-trip when prec < 0, else `sig` significant digits.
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

Digits SignificantDigits(double f, int sig) {
  std::string buf(static_cast<size_t>(sig) + 32, '\0');
  auto r =
      std::to_chars(buf.data(), buf.data() + buf.size(), f, std::chars_format::scientific, sig - 1);
  Digits g = FromScientific(std::string_view(buf.data(), r.ptr - buf.data()));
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

void FmtE(std::string& out, const Digits& g, int prec, char fmt) {
  out += g.d.empty() ? '0' : g.d[0];
  if (prec > 0) {
    out += '.';
    int i = 1;
    int m = std::min(static_cast<int>(g.d.size()), prec + 1);
    if (i < m) {
      out.append(g.d, i, m - i);
      i = m;
    }
    for (; i <= prec; ++i) out += '0';
  }
  int exp = g.d.empty() ? 0 : g.dp - 1;
  AppendExp(out, fmt, exp);
}

void FmtF(std::string& out, const Digits& g, int prec) {
  int nd = static_cast<int>(g.d.size());
  if (g.dp > 0) {
    int m = std::min(nd, g.dp);
    out.append(g.d, 0, m);
    for (; m < g.dp; ++m) out += '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      int j = g.dp + i - 1;
      out += (j >= 0 && j < nd) ? g.d[j] : '0';
    }
  }
}

}  // namespace

std::string FormatFloat(double f, char fmt, int prec, int bitsize) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  std::string out;
  if (std::signbit(f)) out += '-';
  double a = std::fabs(f);
  bool shortest = prec < 0;
  char lower = static_cast<char>(fmt | 0x20);

  if (lower == 'f' && !shortest) {
    std::string buf(static_cast<size_t>(prec) + 400, '\0');
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), a, std::chars_format::fixed, prec);
    out.append(buf.data(), r.ptr - buf.data());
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
    int exp = g.dp - 1;
    if (nd == 0) exp = 0;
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

// Strips a base prefix and underscores for base 0; returns the effective base, or 0 on bad input.
int PrepareDigits(std::string_view in, int base, std::string& digits) {
  std::string_view s = in;
  bool underscores = false;
  if (base == 0) {
    base = 10;
    if (s.size() >= 1 && s[0] == '0') {
      if (s.size() >= 3 && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] == 'o' || s[1] == 'O')) {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] == 'b' || s[1] == 'B')) {
        base = 2;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
        if (s.empty()) s = "0";
      }
    }
    underscores = true;
  }
  for (char c : s) {
    if (c == '_' && underscores) continue;
    digits += c;
  }
  return base;
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view s, int base, int bits) {
  if (s.empty()) return NumError("ParseUint", s, ErrSyntax);
  std::string digits;
  int b = PrepareDigits(s, base, digits);
  if (b < 2 || b > 36 || digits.empty()) return NumError("ParseUint", s, ErrSyntax);
  uint64_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, b);
  if (r.ptr != digits.data() + digits.size()) return NumError("ParseUint", s, ErrSyntax);
  if (r.ec == std::errc::result_out_of_range) return NumError("ParseUint", s, ErrRange);
  if (bits < 64 && v > ((uint64_t{1} << bits) - 1)) return NumError("ParseUint", s, ErrRange);
  return v;
}

Result<int64_t> ParseInt(std::string_view s, int base, int bits) {
  if (s.empty()) return NumError("ParseInt", s, ErrSyntax);
  bool neg = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  auto u = ParseUint(body, base, 64);
  if (!u.ok()) {
    return NumError("ParseInt", s, Is(u.err(), ErrRange) ? ErrRange : ErrSyntax);
  }
  uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (!neg && *u >= cutoff) return NumError("ParseInt", s, ErrRange);
  if (neg && *u > cutoff) return NumError("ParseInt", s, ErrRange);
  if (neg) return static_cast<int64_t>(0 - *u);
  return static_cast<int64_t>(*u);
}

Result<double> ParseFloat(std::string_view s, int bits) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  auto lower = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if ((a[i] | 0x20) != b[i]) return false;
    }
    return true;
  };
  if (lower(body, "inf") || lower(body, "infinity")) return neg ? -HUGE_VAL : HUGE_VAL;
  if (lower(body, "nan") && s.size() == body.size()) return std::nan("");
  std::string digits;
  for (char c : body) {
    if (c != '_') digits += c;
  }
  if (digits.empty() || digits.size() != body.size()) return NumError("ParseFloat", s, ErrSyntax);
  double v = 0;
  const char* begin = digits.data();
  const char* end = digits.data() + digits.size();
  std::chars_format format = std::chars_format::general;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    format = std::chars_format::hex;
    begin += 2;
  }
  auto r = std::from_chars(begin, end, v, format);
  if (r.ptr != end) return NumError("ParseFloat", s, ErrSyntax);
  if (r.ec == std::errc::result_out_of_range) {
    return NumError("ParseFloat", s, ErrRange);
  }
  if (bits == 32) {
    float f = static_cast<float>(v);
    if (std::isinf(f)) return NumError("ParseFloat", s, ErrRange);
    v = f;
  }
  return neg ? -v : v;
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return NumError("ParseBool", s, ErrSyntax);
}

}  // namespace quelt
