#include "base/format.h"

#include <cstring>

#include "base/strconv.h"
#include "base/utf8.h"

namespace quelt {
namespace {

using Kind = FmtArg::Kind;

struct Directive {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
  char verb = 'v';
};

const char kLowerHex[] = "0123456789abcdef";
const char kUpperHex[] = "0123456789ABCDEF";

// Pads s to the verb's width (counted in characters), left or right, with spaces or, for
// right-aligned numbers and strings with the 0 flag, zeros after any sign.
void Pad(std::string& out, std::string_view s, const Directive& sp, bool numeric = false) {
  if (sp.width < 0) {
    out += s;
    return;
  }
  size_t n = utf8::RuneCount(s);
  if (n >= static_cast<size_t>(sp.width)) {
    out += s;
    return;
  }
  size_t fill = sp.width - n;
  if (sp.minus) {
    out += s;
    out.append(fill, ' ');
  } else if (sp.zero) {
    if (numeric && !s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) {
      out += s[0];
      s.remove_prefix(1);
    }
    out.append(fill, '0');
    out += s;
  } else {
    out.append(fill, ' ');
    out += s;
  }
}

std::string Hex(std::string_view bytes, const Directive& sp) {
  const char* digits = sp.verb == 'X' ? kUpperHex : kLowerHex;
  std::string out;
  size_t n = bytes.size();
  if (sp.prec >= 0 && static_cast<size_t>(sp.prec) < n) n = sp.prec;
  for (size_t i = 0; i < n; ++i) {
    if (sp.space && i > 0) out += ' ';
    if (sp.sharp && (sp.space || i == 0)) out += sp.verb == 'X' ? "0X" : "0x";
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

void FmtString(std::string& out, std::string_view s, const Directive& sp) {
  switch (sp.verb) {
    case 'v':
    case 's': {
      if (sp.prec >= 0) {
        size_t i = 0;
        for (int k = 0; k < sp.prec && i < s.size(); ++k) i += utf8::DecodeRune(s, i).size;
        s = s.substr(0, i);
      }
      Pad(out, s, sp);
      return;
    }
    case 'q':
      Pad(out, QuoteWith(s, '"', sp.plus), sp);
      return;
    case 'x':
    case 'X':
      Pad(out, Hex(s, sp), sp);
      return;
    default:
      break;
  }
}

bool StringVerb(char v) { return v == 'v' || v == 's' || v == 'q' || v == 'x' || v == 'X'; }

void FmtInteger(std::string& out, uint64_t mag, bool neg, const Directive& sp) {
  std::string digits;
  int base = 10;
  const char* set = kLowerHex;
  switch (sp.verb) {
    case 'x':
      base = 16;
      break;
    case 'X':
      base = 16;
      set = kUpperHex;
      break;
    case 'o':
    case 'O':
      base = 8;
      break;
    case 'b':
      base = 2;
      break;
    default:
      break;
  }
  if (mag == 0) digits = "0";
  while (mag > 0) {
    digits.insert(digits.begin(), set[mag % base]);
    mag /= base;
  }
  if (sp.prec >= 0) {
    if (sp.prec == 0 && digits == "0") digits.clear();
    while (digits.size() < static_cast<size_t>(sp.prec)) digits.insert(digits.begin(), '0');
  }
  std::string prefix;
  if (neg)
    prefix = "-";
  else if (sp.plus)
    prefix = "+";
  else if (sp.space)
    prefix = " ";
  if (sp.sharp) {
    if (base == 16)
      prefix += sp.verb == 'X' ? "0X" : "0x";
    else if (base == 8 && digits[0] != '0')
      prefix += "0";
    else if (base == 2)
      prefix += "0b";
  }
  if (sp.verb == 'O') prefix += "0o";
  Directive padded = sp;
  if (sp.prec >= 0) padded.zero = false;  // precision decides the digits, not the 0 flag
  if (padded.zero && !padded.minus && padded.width > 0) {
    int fill = padded.width - static_cast<int>(prefix.size() + digits.size());
    if (fill > 0) digits.insert(digits.begin(), static_cast<size_t>(fill), '0');
    out += prefix + digits;
    return;
  }
  Pad(out, prefix + digits, padded);
}

void FmtRune(std::string& out, uint64_t r, const Directive& sp) {
  std::string s;
  utf8::AppendRune(s, r > utf8::kMaxRune ? utf8::kRuneError : static_cast<char32_t>(r));
  if (sp.verb == 'c') {
    Pad(out, s, sp);
  } else {  // 'q'
    std::string q = QuoteWith(s, '\'', sp.plus);
    Pad(out, q, sp);
  }
}

void FmtUnicode(std::string& out, uint64_t r, const Directive& sp) {
  std::string s = "U+";
  std::string hex;
  for (uint64_t v = r; v > 0; v /= 16) hex.insert(hex.begin(), kUpperHex[v % 16]);
  while (hex.size() < 4) hex.insert(hex.begin(), '0');
  s += hex;
  Pad(out, s, sp);
}

void FmtFloatValue(std::string& out, double f, bool f32, const Directive& sp) {
  char verb = sp.verb;
  int prec = sp.prec;
  switch (verb) {
    case 'v':
      verb = 'g';
      break;
    case 'F':
      verb = 'f';
      [[fallthrough]];
    case 'f':
    case 'e':
    case 'E':
      if (prec < 0) prec = 6;
      break;
    default:
      break;
  }
  std::string num = FormatFloat(f, verb, prec, f32 ? 32 : 64);
  if (num == "+Inf" || num == "-Inf" || num == "NaN") {
    if (num == "+Inf" && !sp.plus) num = sp.space ? " Inf" : "Inf";
    if (num == "NaN" && (sp.plus || sp.space)) num = (sp.plus ? "+" : " ") + num;
    Directive nozero = sp;
    nozero.zero = false;
    Pad(out, num, nozero);
    return;
  }
  if (num[0] != '-') {
    if (sp.plus)
      num.insert(num.begin(), '+');
    else if (sp.space)
      num.insert(num.begin(), ' ');
  }
  Pad(out, num, sp, true);
}

void BadVerb(std::string& out, const FmtArg& a, char verb);

// Formats one argument under one verb; false when the verb does not fit the argument.
bool FmtOne(std::string& out, const FmtArg& a, const Directive& sp) {
  char v = sp.verb;
  switch (a.kind) {
    case Kind::kNil:
      if (v != 'v') return false;
      Pad(out, "<nil>", sp);
      return true;
    case Kind::kBool:
      if (v != 'v' && v != 't') return false;
      Pad(out, a.b ? "true" : "false", sp);
      return true;
    case Kind::kInt:
    case Kind::kUint: {
      bool neg = a.kind == Kind::kInt && a.i < 0;
      uint64_t mag = a.kind == Kind::kUint ? a.u
                     : neg                 ? uint64_t(0) - static_cast<uint64_t>(a.i)
                                           : static_cast<uint64_t>(a.i);
      switch (v) {
        case 'v':
        case 'd':
        case 'x':
        case 'X':
        case 'o':
        case 'O':
        case 'b': {
          Directive s2 = sp;
          if (v == 'v') s2.verb = 'd';
          FmtInteger(out, mag, neg, s2);
          return true;
        }
        case 'c':
        case 'q':
          FmtRune(out, neg ? utf8::kRuneError : mag, sp);
          return true;
        case 'U':
          FmtUnicode(out, mag, sp);
          return true;
        default:
          return false;
      }
    }
    case Kind::kFloat:
      if (v != 'v' && v != 'e' && v != 'E' && v != 'f' && v != 'F' && v != 'g' && v != 'G') {
        return false;
      }
      FmtFloatValue(out, a.f, a.is_float32, sp);
      return true;
    case Kind::kString:
      if (!StringVerb(v)) return false;
      FmtString(out, a.is_stringer ? std::string_view(a.owned) : a.s, sp);
      return true;
    case Kind::kError:
      if (!StringVerb(v) && v != 'w') return false;
      {
        Directive s2 = sp;
        if (v == 'w') s2.verb = 'v';
        FmtString(out, a.owned, s2);
      }
      return true;
    case Kind::kDuration:
      if (StringVerb(v)) {
        FmtString(out, FormatDuration(std::chrono::nanoseconds(a.i)), sp);
        return true;
      }
      if (v == 'd') {
        FmtInteger(out, a.i < 0 ? uint64_t(0) - static_cast<uint64_t>(a.i) : a.i, a.i < 0, sp);
        return true;
      }
      return false;
    case Kind::kBytes:
      switch (v) {
        case 's':
        case 'q':
        case 'x':
        case 'X':
          FmtString(out, a.s, sp);
          return true;
        case 'v':
        case 'd': {
          std::string inner = "[";
          for (size_t i = 0; i < a.s.size(); ++i) {
            if (i) inner += ' ';
            inner += std::to_string(static_cast<unsigned char>(a.s[i]));
          }
          inner += ']';
          Pad(out, inner, sp);
          return true;
        }
        default:
          return false;
      }
    case Kind::kList: {
      out += '[';
      Directive elem = sp;
      for (size_t i = 0; i < a.list.size(); ++i) {
        if (i) out += ' ';
        if (!FmtOne(out, a.list[i], elem)) BadVerb(out, a.list[i], v);
      }
      out += ']';
      return true;
    }
  }
  return false;
}

void BadVerb(std::string& out, const FmtArg& a, char verb) {
  out += "%!";
  out += verb;
  out += '(';
  if (a.kind == Kind::kNil) {
    out += "<nil>";
  } else {
    out += a.type_name;
    out += '=';
    Directive plain;
    FmtOne(out, a, plain);
  }
  out += ')';
}

}  // namespace

std::string FormatArgs(std::string_view format, std::span<const FmtArg> args,
                       std::vector<size_t>* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t argi = 0;
  size_t i = 0;
  const size_t n = format.size();
  auto take_int_arg = [&](int& dst) {
    if (argi < args.size() && args[argi].kind == Kind::kInt) {
      dst = static_cast<int>(args[argi].i);
    } else if (argi < args.size() && args[argi].kind == Kind::kUint) {
      dst = static_cast<int>(args[argi].u);
    }
    ++argi;
  };
  while (i < n) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    Directive sp;
    for (; i < n; ++i) {
      char c = format[i];
      if (c == '-') {
        sp.minus = true;
        sp.zero = false;
      } else if (c == '+') {
        sp.plus = true;
      } else if (c == '#') {
        sp.sharp = true;
      } else if (c == ' ') {
        sp.space = true;
      } else if (c == '0') {
        sp.zero = !sp.minus;
      } else {
        break;
      }
    }
    if (i < n && format[i] == '*') {
      take_int_arg(sp.width);
      if (sp.width < 0) {
        sp.minus = true;
        sp.width = -sp.width;
      }
      ++i;
    } else {
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (format[i] - '0');
        ++i;
      }
    }
    if (i < n && format[i] == '.') {
      ++i;
      sp.prec = 0;
      if (i < n && format[i] == '*') {
        take_int_arg(sp.prec);
        if (sp.prec < 0) sp.prec = -1;
        ++i;
      } else {
        while (i < n && format[i] >= '0' && format[i] <= '9') {
          sp.prec = sp.prec * 10 + (format[i] - '0');
          ++i;
        }
      }
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = format[i++];
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi];
    if (sp.verb == 'w') {
      if (a.kind == Kind::kError) {
        if (wrapped) wrapped->push_back(argi);
      } else {
        BadVerb(out, a, 'w');
        ++argi;
        continue;
      }
    }
    if (!FmtOne(out, a, sp)) BadVerb(out, a, sp.verb);
    ++argi;
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      if (args[k].kind == Kind::kNil) {
        out += "<nil>";
        continue;
      }
      out += args[k].type_name;
      out += '=';
      Directive plain;
      FmtOne(out, args[k], plain);
    }
    out += ')';
  }
  return out;
}

}  // namespace quelt
