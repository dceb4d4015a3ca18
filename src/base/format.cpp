#include "base/format.h"

#include <algorithm>
#include <cstring>

#include "base/strconv.h"
#include "base/utf8.h"

namespace quelt {
namespace {

using Kind = FmtArg::Kind;

struct Directive {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  // %+v and %#v: the flags taken off a v verb, which they change in their own way.
  bool plus_v = false, sharp_v = false;
  bool wid_present = false, prec_present = false;
  int wid = 0;
  int prec = 0;
};

constexpr char kLowerDigits[] = "0123456789abcdefx";
constexpr char kUpperDigits[] = "0123456789ABCDEFX";

// Widths and precisions are bounded as in the reference formatting: a `*` argument past this
// writes %!(BADWIDTH) or %!(BADPREC), and a literal number that grows past it ends the
// directive as %!(NOVERB).
constexpr int kMaxWidth = 1'000'000;
bool TooLarge(int64_t x) { return x > kMaxWidth || x < -kMaxWidth; }

void WritePadding(std::string& out, int64_t n, bool zero) {
  if (n > 0) out.append(static_cast<size_t>(n), zero ? '0' : ' ');
}

// Appends s padded to the width (counted in characters): on the left, or on the right with the
// - flag; with zeros when zero is set (the 0 flag, where the verb keeps it).
void Pad(std::string& out, std::string_view s, const Directive& sp, bool zero) {
  if (!sp.wid_present || sp.wid == 0) {
    out += s;
    return;
  }
  const int64_t width = sp.wid - static_cast<int64_t>(utf8::RuneCount(s));
  if (!sp.minus) {
    WritePadding(out, width, zero);
    out += s;
  } else {
    out += s;
    WritePadding(out, width, zero);
  }
}
void Pad(std::string& out, std::string_view s, const Directive& sp) { Pad(out, s, sp, sp.zero); }

void FmtInteger(std::string& out, uint64_t u, int base, bool is_signed, char32_t verb,
                const char* digits, const Directive& sp) {
  const bool negative = is_signed && static_cast<int64_t>(u) < 0;
  if (negative) u = 0 - u;
  // Leading zeros come from a precision, or from the 0 flag with a width; with both the flag
  // is ignored and the padding is spaces.
  int64_t prec = 0;
  if (sp.prec_present) {
    prec = sp.prec;
    if (prec == 0 && u == 0) {  // nothing but the padding
      WritePadding(out, sp.wid, false);
      return;
    }
  } else if (sp.zero && sp.wid_present) {
    prec = sp.wid;
    if (negative || sp.plus || sp.space) --prec;  // room for the sign
  }
  char buf[64];
  size_t i = sizeof buf;
  do {
    buf[--i] = digits[u % static_cast<uint64_t>(base)];
    u /= static_cast<uint64_t>(base);
  } while (u > 0);
  const std::string_view number(buf + i, sizeof buf - i);
  const int64_t zeros = std::max<int64_t>(prec - static_cast<int64_t>(number.size()), 0);

  std::string num;
  num.reserve(static_cast<size_t>(zeros) + number.size() + 5);
  if (negative) {
    num += '-';
  } else if (sp.plus) {
    num += '+';
  } else if (sp.space) {
    num += ' ';
  }
  if (verb == 'O') num += "0o";
  if (sp.sharp) {
    if (base == 2) {
      num += "0b";
    } else if (base == 8) {
      if (zeros == 0 && number[0] != '0') num += '0';
    } else if (base == 16) {
      num += '0';
      num += digits[16];
    }
  }
  num.append(static_cast<size_t>(zeros), '0');
  num += number;
  // Zero padding has become precision above, or the precision overrules it.
  Pad(out, num, sp, false);
}

// "U+0078", or with the # flag "U+0078 'x'".
void FmtUnicode(std::string& out, uint64_t u, const Directive& sp) {
  int64_t prec = 4;
  if (sp.prec_present && sp.prec > 4) prec = sp.prec;
  char buf[16];
  size_t i = sizeof buf;
  uint64_t v = u;
  do {
    buf[--i] = kUpperDigits[v & 0xF];
    v >>= 4;
  } while (v > 0);
  const std::string_view hex(buf + i, sizeof buf - i);
  std::string s = "U+";
  s.append(static_cast<size_t>(std::max<int64_t>(prec - static_cast<int64_t>(hex.size()), 0)), '0');
  s += hex;
  if (sp.sharp && u <= utf8::kMaxRune && IsPrint(static_cast<char32_t>(u))) {
    s += " '";
    utf8::AppendRune(s, static_cast<char32_t>(u));
    s += '\'';
  }
  Pad(out, s, sp, false);
}

char32_t RuneOf(uint64_t c) {
  return c > utf8::kMaxRune ? utf8::kRuneError : static_cast<char32_t>(c);
}

void FmtC(std::string& out, uint64_t c, const Directive& sp) {
  std::string s;
  utf8::AppendRune(s, RuneOf(c));
  Pad(out, s, sp);
}

void FmtQc(std::string& out, uint64_t c, const Directive& sp) {
  std::string s;
  utf8::AppendRune(s, RuneOf(c));
  Pad(out, QuoteWith(s, '\'', sp.plus), sp);
}

// Formats a float under e, E, f, g or G; prec is the verb's default, which a precision in the
// directive overrules.
void FmtFloat(std::string& out, double v, int size, char verb, int prec, const Directive& sp) {
  if (sp.prec_present) prec = sp.prec;
  // The number with a sign in front, + where it has none.
  std::string num = FormatFloat(v, verb, prec, size);
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  if (sp.space && num[0] == '+' && !sp.plus) num[0] = ' ';
  // Infinities and NaN are not numbers to pad with zeros; NaN shows a sign only when asked.
  if (num[1] == 'I' || num[1] == 'N') {
    std::string_view shown = num;
    if (num[1] == 'N' && !sp.space && !sp.plus) shown.remove_prefix(1);
    Pad(out, shown, sp, false);
    return;
  }
  // The # flag keeps the point, and for %g the trailing zeros up to the precision.
  if (sp.sharp) {
    int64_t digits = 0;
    if (verb == 'g' || verb == 'G') digits = prec == -1 ? 6 : prec;
    std::string tail;  // the exponent
    bool has_point = false, saw_nonzero = false;
    for (size_t i = 1; i < num.size(); ++i) {
      const char c = num[i];
      if (c == '.') {
        has_point = true;
      } else if (c == 'e' || c == 'E') {
        tail = num.substr(i);
        num.resize(i);
        break;
      } else {
        if (c != '0') saw_nonzero = true;
        if (saw_nonzero) --digits;  // significant digits from the first nonzero one
      }
    }
    if (!has_point) {
      if (num.size() == 2 && num[1] == '0') --digits;  // a lone 0 counts once
      num += '.';
    }
    if (digits > 0) num.append(static_cast<size_t>(digits), '0');
    num += tail;
  }
  if (sp.plus || num[0] != '+') {
    // Zero padding goes between the sign and the digits.
    if (sp.zero && sp.wid_present && sp.wid > static_cast<int64_t>(num.size())) {
      out += num[0];
      WritePadding(out, sp.wid - static_cast<int64_t>(num.size()), true);
      out.append(num, 1);
      return;
    }
    Pad(out, num, sp);
    return;
  }
  Pad(out, std::string_view(num).substr(1), sp);
}

// s cut to the precision, counted in characters.
std::string_view Truncate(std::string_view s, const Directive& sp) {
  if (!sp.prec_present) return s;
  size_t i = 0;
  for (int n = 0; n < sp.prec && i < s.size(); ++n) i += utf8::DecodeRune(s, i).size;
  return s.substr(0, i);
}

void FmtS(std::string& out, std::string_view s, const Directive& sp) {
  Pad(out, Truncate(s, sp), sp);
}

// The bytes of s in hexadecimal, cut to the precision: with # a 0x in front, with a space
// between bytes (and with both, 0x before each byte).
void FmtSbx(std::string& out, std::string_view s, const char* digits, const Directive& sp) {
  size_t length = s.size();
  if (sp.prec_present && static_cast<size_t>(sp.prec) < length) length = sp.prec;
  int64_t width = 2 * static_cast<int64_t>(length);
  if (width == 0) {
    if (sp.wid_present) WritePadding(out, sp.wid, sp.zero);
    return;
  }
  if (sp.space) {
    if (sp.sharp) width *= 2;
    width += static_cast<int64_t>(length) - 1;
  } else if (sp.sharp) {
    width += 2;
  }
  if (sp.wid_present && sp.wid > width && !sp.minus) WritePadding(out, sp.wid - width, sp.zero);
  if (sp.sharp) {
    out += '0';
    out += digits[16];
  }
  for (size_t i = 0; i < length; ++i) {
    if (sp.space && i > 0) {
      out += ' ';
      if (sp.sharp) {
        out += '0';
        out += digits[16];
      }
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  if (sp.wid_present && sp.wid > width && sp.minus) WritePadding(out, sp.wid - width, sp.zero);
}

// True when s can be written between backquotes as it is.
bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const utf8::Decoded d = utf8::DecodeRune(s, i);
    i += d.size;
    if (d.size > 1) {
      if (d.rune == 0xFEFF) return false;  // invisible
      continue;
    }
    const char32_t r = d.rune;
    if (r == utf8::kRuneError || (r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

void FmtQ(std::string& out, std::string_view s, const Directive& sp) {
  s = Truncate(s, sp);
  if (sp.sharp && CanBackquote(s)) {
    std::string quoted = "`";
    quoted += s;
    quoted += '`';
    Pad(out, quoted, sp);
    return;
  }
  Pad(out, QuoteWith(s, '"', sp.plus), sp);
}

bool FmtString(std::string& out, std::string_view s, char32_t verb, const Directive& sp) {
  switch (verb) {
    case 'v':
      if (sp.sharp_v) {
        FmtQ(out, s, sp);
      } else {
        FmtS(out, s, sp);
      }
      return true;
    case 's':
      FmtS(out, s, sp);
      return true;
    case 'x':
      FmtSbx(out, s, kLowerDigits, sp);
      return true;
    case 'X':
      FmtSbx(out, s, kUpperDigits, sp);
      return true;
    case 'q':
      FmtQ(out, s, sp);
      return true;
    default:
      return false;
  }
}

bool FmtIntegerVerb(std::string& out, uint64_t v, bool is_signed, char32_t verb,
                    const Directive& sp) {
  switch (verb) {
    case 'v':
      if (sp.sharp_v && !is_signed) {  // %#v of an unsigned number is 0x hexadecimal
        Directive hex = sp;
        hex.sharp = true;
        FmtInteger(out, v, 16, false, verb, kLowerDigits, hex);
      } else {
        FmtInteger(out, v, 10, is_signed, verb, kLowerDigits, sp);
      }
      return true;
    case 'd':
      FmtInteger(out, v, 10, is_signed, verb, kLowerDigits, sp);
      return true;
    case 'b':
      FmtInteger(out, v, 2, is_signed, verb, kLowerDigits, sp);
      return true;
    case 'o':
    case 'O':
      FmtInteger(out, v, 8, is_signed, verb, kLowerDigits, sp);
      return true;
    case 'x':
      FmtInteger(out, v, 16, is_signed, verb, kLowerDigits, sp);
      return true;
    case 'X':
      FmtInteger(out, v, 16, is_signed, verb, kUpperDigits, sp);
      return true;
    case 'c':
      FmtC(out, v, sp);
      return true;
    case 'q':
      FmtQc(out, v, sp);
      return true;
    case 'U':
      FmtUnicode(out, v, sp);
      return true;
    default:
      return false;
  }
}

bool FmtFloatVerb(std::string& out, double v, int size, char32_t verb, const Directive& sp) {
  switch (verb) {
    case 'v':
      FmtFloat(out, v, size, 'g', -1, sp);
      return true;
    case 'g':
    case 'G':
      FmtFloat(out, v, size, static_cast<char>(verb), -1, sp);
      return true;
    case 'f':
    case 'e':
    case 'E':
      FmtFloat(out, v, size, static_cast<char>(verb), 6, sp);
      return true;
    case 'F':
      FmtFloat(out, v, size, 'f', 6, sp);
      return true;
    default:
      return false;
  }
}

void PrintArg(std::string& out, const FmtArg& a, char32_t verb, const Directive& sp);

void BadVerb(std::string& out, const FmtArg& a, char32_t verb, const Directive& sp) {
  out += "%!";
  utf8::AppendRune(out, verb);
  out += '(';
  if (a.kind == Kind::kNil) {
    out += "<nil>";
  } else {
    out += a.type_name;
    out += '=';
    if (a.kind == Kind::kDuration) {
      // The value itself, not its text.
      FmtInteger(out, static_cast<uint64_t>(a.i), 10, true, 'v', kLowerDigits, sp);
    } else {
      PrintArg(out, a, 'v', sp);
    }
  }
  out += ')';
}

// Formats one argument under one verb; false when the verb does not fit the argument.
bool FmtOne(std::string& out, const FmtArg& a, char32_t verb, const Directive& sp) {
  switch (a.kind) {
    case Kind::kNil:
      if (verb != 'v') return false;
      Pad(out, "<nil>", sp);
      return true;
    case Kind::kBool:
      if (verb != 'v' && verb != 't') return false;
      Pad(out, a.b ? "true" : "false", sp);
      return true;
    case Kind::kInt:
      return FmtIntegerVerb(out, static_cast<uint64_t>(a.i), true, verb, sp);
    case Kind::kUint:
      return FmtIntegerVerb(out, a.u, false, verb, sp);
    case Kind::kFloat:
      return FmtFloatVerb(out, a.f, a.is_float32 ? 32 : 64, verb, sp);
    case Kind::kString:
      return FmtString(out, a.is_stringer ? std::string_view(a.owned) : a.s, verb, sp);
    case Kind::kError:
      // %w (in Errorf) shows the error as %v does.
      return FmtString(out, a.owned, verb == 'w' ? U'v' : verb, sp);
    case Kind::kDuration:
      // The text for the string verbs, the number of nanoseconds for the others.
      if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        return FmtString(out, FormatDuration(std::chrono::nanoseconds(a.i)), verb, sp);
      }
      return FmtIntegerVerb(out, static_cast<uint64_t>(a.i), true, verb, sp);
    case Kind::kBytes:
      switch (verb) {
        case 's':
          FmtS(out, a.s, sp);
          return true;
        case 'x':
          FmtSbx(out, a.s, kLowerDigits, sp);
          return true;
        case 'X':
          FmtSbx(out, a.s, kUpperDigits, sp);
          return true;
        case 'q':
          FmtQ(out, a.s, sp);
          return true;
        default: {
          // A list of numbers, each formatted under the verb.
          out += '[';
          FmtArg byte;
          byte.kind = Kind::kUint;
          byte.type_name = "uint8";
          for (size_t i = 0; i < a.s.size(); ++i) {
            if (i) out += ' ';
            byte.u = static_cast<unsigned char>(a.s[i]);
            if (!FmtIntegerVerb(out, byte.u, false, verb, sp)) BadVerb(out, byte, verb, sp);
          }
          out += ']';
          return true;
        }
      }
    case Kind::kList:
      out += '[';
      for (size_t i = 0; i < a.list.size(); ++i) {
        if (i) out += ' ';
        PrintArg(out, a.list[i], verb, sp);
      }
      out += ']';
      return true;
  }
  return false;
}

void PrintArg(std::string& out, const FmtArg& a, char32_t verb, const Directive& sp) {
  if (!FmtOne(out, a, verb, sp)) BadVerb(out, a, verb, sp);
}

// Reads the argument of a `*`: an integer within the bounds, else false (and 0).
bool IntFromArg(std::span<const FmtArg> args, size_t& argi, int& num) {
  num = 0;
  if (argi >= args.size()) return false;
  const FmtArg& a = args[argi++];
  int64_t n = 0;
  switch (a.kind) {
    case Kind::kInt:
    case Kind::kDuration:
      n = a.i;
      break;
    case Kind::kUint:
      if (a.u > static_cast<uint64_t>(kMaxWidth)) return false;
      n = static_cast<int64_t>(a.u);
      break;
    default:
      return false;
  }
  if (TooLarge(n)) return false;
  num = static_cast<int>(n);
  return true;
}

// Reads a decimal number at format[i]; false (and i at the end) when it grows too large.
bool ParseNum(std::string_view format, size_t& i, int& num, bool& present) {
  num = 0;
  present = false;
  for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
    if (TooLarge(num)) {
      num = 0;
      present = false;
      i = format.size();
      return false;
    }
    num = num * 10 + (format[i] - '0');
    present = true;
  }
  return true;
}

}  // namespace

std::string FormatArgs(std::string_view format, std::span<const FmtArg> args,
                       std::vector<size_t>* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t argi = 0;
  size_t i = 0;
  const size_t end = format.size();
  while (i < end) {
    const size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;

    Directive sp;
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        sp.sharp = true;
      } else if (c == '0') {
        sp.zero = !sp.minus;  // zeros pad on the left only
      } else if (c == '+') {
        sp.plus = true;
      } else if (c == '-') {
        sp.minus = true;
        sp.zero = false;
      } else if (c == ' ') {
        sp.space = true;
      } else {
        break;
      }
    }

    if (i < end && format[i] == '*') {
      ++i;
      sp.wid_present = IntFromArg(args, argi, sp.wid);
      if (!sp.wid_present) out += "%!(BADWIDTH)";
      if (sp.wid < 0) {  // a negative width pads on the right
        sp.wid = -sp.wid;
        sp.minus = true;
        sp.zero = false;
      }
    } else {
      ParseNum(format, i, sp.wid, sp.wid_present);
    }

    // A point with nothing after it is taken as the verb.
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (format[i] == '*') {
        ++i;
        sp.prec_present = IntFromArg(args, argi, sp.prec);
        if (sp.prec < 0) {
          sp.prec = 0;
          sp.prec_present = false;
        }
        if (!sp.prec_present) out += "%!(BADPREC)";
      } else {
        ParseNum(format, i, sp.prec, sp.prec_present);
        if (!sp.prec_present) {  // "%.d" is precision 0
          sp.prec = 0;
          sp.prec_present = true;
        }
      }
    }

    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    const utf8::Decoded d = utf8::DecodeRune(format, i);
    const char32_t verb = d.rune;
    i += d.size;

    if (verb == '%') {  // takes no argument; width and precision do not apply
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      utf8::AppendRune(out, verb);
      out += "(MISSING)";
      continue;
    }
    if (verb == 'v') {
      sp.sharp_v = sp.sharp;
      sp.sharp = false;
      sp.plus_v = sp.plus;
      sp.plus = false;
    }
    const FmtArg& a = args[argi];
    if (verb == 'w') {
      if (a.kind == Kind::kError) {
        if (wrapped) wrapped->push_back(argi);
      } else {
        BadVerb(out, a, verb, sp);
        ++argi;
        continue;
      }
    }
    PrintArg(out, a, verb, sp);
    ++argi;
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    const Directive plain;
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      if (args[k].kind == Kind::kNil) {
        out += "<nil>";
        continue;
      }
      out += args[k].type_name;
      out += '=';
      PrintArg(out, args[k], 'v', plain);
    }
    out += ')';
  }
  return out;
}

}  // namespace quelt
