/*
 * Escapes UTF-8 text for XML one character at a time: markup characters, quotes, tabs and line
 * breaks become references, and what XML cannot hold becomes U+FFFD.
 */
#include "textutil/xml.h"

#include "base/utf8.h"

namespace quelt::textutil {

// Leaves out surrogates, U+FFFE, U+FFFF and the control characters below 0x20 other than tab, line
// feed and carriage return.
bool IsXMLChar(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

std::string EscapeXMLText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    const utf8::Decoded d = utf8::DecodeRune(s, pos);
    // A genuine U+FFFD has size 3 and is copied as it is.
    const bool invalid_byte = d.rune == utf8::kRuneError && d.size == 1;
    switch (d.rune) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      // As references these survive parsing; a parser turns literal ones into spaces in attribute
      // values and a bare carriage return into a line feed.
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        if (invalid_byte || !IsXMLChar(d.rune)) {
          utf8::AppendRune(out, utf8::kRuneError);
        } else {
          out.append(s.substr(pos, d.size));
        }
    }
    pos += d.size;
  }
  return out;
}

}  // namespace quelt::textutil
