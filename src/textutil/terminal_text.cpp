/*
 * Walks the text one character at a time, copying the bytes of those it keeps and writing U+FFFD
 * for the others.
 */
#include "textutil/terminal_text.h"

#include "base/utf8.h"

namespace quelt::textutil {

std::string ReplaceControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    utf8::Decoded d = utf8::DecodeRune(s, i);
    char32_t r = d.rune;
    if (r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F)) r = utf8::kRuneError;
    // Bad bytes and a genuine U+FFFD both take the else branch, with the same output.
    if (r == d.rune && r != utf8::kRuneError) {
      out.append(s.substr(i, d.size));
    } else {
      utf8::AppendRune(out, utf8::kRuneError);
    }
    i += d.size;
  }
  return out;
}

}  // namespace quelt::textutil
