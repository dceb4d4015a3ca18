/*
 * Measures, cuts, wraps and cleans text for a terminal that counts in cells rather than bytes.
 * NextUnit splits a string into escape sequences, line feeds, blanks and grapheme clusters, and
 * the measuring, cutting and wrapping functions walk the text through it, so they agree on widths
 * and do not split a cluster. Sanitize and CaretForm instead go byte by byte and character by
 * character, because their input may hold controls and broken UTF-8: one removes or replaces them,
 * the other makes them visible.
 */
#include "termui/text.h"

#include <utf8proc.h>

#include <algorithm>

#include "base/utf8.h"
#include "termui/text_internal.h"

namespace quelt::termui {

namespace text_internal {

namespace {

bool IsEmojiPresentationSelector(char32_t r) { return r == 0xFE0F; }

}  // namespace

// Classifies by the first byte and, for ordinary text, extends the unit until the next cluster
// begins. Callers loop by setting pos to end, so a unit must cover at least one byte.
Unit NextUnit(std::string_view s, size_t pos) {
  Unit u;
  u.begin = pos;
  unsigned char b = static_cast<unsigned char>(s[pos]);
  if (b == 0x1B) {
    size_t n = EscapeLength(s, pos);
    if (n == 0) n = s.size() - pos;  // an unfinished sequence runs to the end and takes no cells
    u.end = pos + n;
    u.escape = true;
    return u;
  }
  if (b == '\n') {
    u.end = pos + 1;
    u.newline = true;
    return u;
  }
  // A tab counts as one cell here; text that went through Sanitize has none left, since it turns
  // them into blanks.
  if (b == ' ' || b == '\t') {
    u.end = pos + 1;
    u.width = 1;
    u.space = true;
    return u;
  }
  utf8::Decoded d = utf8::DecodeRune(s, pos);
  size_t end = pos + d.size;
  int width = RuneWidth(d.rune);
  // The size tells a bad byte from a genuine U+FFFD in the text, which decodes to the same rune
  // but takes three bytes.
  bool invalid = d.rune == utf8::kRuneError && d.size == 1;
  if (invalid) {
    u.end = end;
    u.width = 1;
    return u;
  }
  // Carried from one call to the next: a run of regional indicators can only be split into pairs,
  // one flag each, by remembering what came before.
  utf8proc_int32_t state = 0;
  char32_t prev = d.rune;
  bool emoji_selector = false;
  while (end < s.size()) {
    unsigned char nb = static_cast<unsigned char>(s[end]);
    // A control byte ends the cluster, so the next call sees an escape or line feed at its start.
    if (nb < 0x20 || nb == 0x7F) break;
    utf8::Decoded next = utf8::DecodeRune(s, end);
    if (next.rune == utf8::kRuneError && next.size == 1) break;
    if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                         static_cast<utf8proc_int32_t>(next.rune), &state)) {
      break;
    }
    if (IsEmojiPresentationSelector(next.rune)) emoji_selector = true;
    // A cluster is as wide as its widest character, not their sum: "e" with a combining accent is
    // max(1, 0) = 1, and a thumbs-up with a skin tone stays 2.
    width = std::max(width, RuneWidth(next.rune));
    prev = next.rune;
    end += next.size;
  }
  // U+FE0F asks for the emoji form, so a one-cell character such as U+2764 followed by it takes 2.
  if (emoji_selector && width == 1) width = 2;
  u.end = end;
  u.width = std::min(width, 2);
  return u;
}

}  // namespace text_internal

using text_internal::NextUnit;
using text_internal::Unit;

int RuneWidth(char32_t r) {
  // Control characters (C0, DEL and C1) take no cells.
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return 0;
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(r));
  if (w < 0) return 0;
  return std::min(w, 2);
}

size_t EscapeLength(std::string_view s, size_t pos) {
  if (pos + 1 >= s.size()) return 0;
  unsigned char kind = static_cast<unsigned char>(s[pos + 1]);
  if (kind == '[') {
    // A CSI sequence runs to its first byte from 0x40 to 0x7E: "\x1b[31m" ends at index 4, giving
    // 5. In "\x1b[3\n" the line feed is stray, so the length is 3 and the line break survives.
    for (size_t i = pos + 2; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0x40 && c <= 0x7E) return i + 1 - pos;
      if (c < 0x20 || c > 0x7E) return i - pos;  // broken: ends before the stray byte
    }
    return 0;
  }
  // String sequences end with ESC and a backslash; only the ']' kind may also end with BEL, so
  // "\x1b]0;t\a" has length 6.
  if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
    for (size_t i = pos + 2; i < s.size(); ++i) {
      if (kind == ']' && s[i] == '\a') return i + 1 - pos;
      if (s[i] == 0x1B && i + 1 < s.size() && s[i + 1] == '\\') return i + 2 - pos;
    }
    return 0;
  }
  if (kind >= 0x20 && kind <= 0x2F) {  // ESC with intermediates, then a final byte
    // "\x1b(B", for example, has length 3.
    for (size_t i = pos + 2; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0x30 && c <= 0x7E) return i + 1 - pos;
    }
    return 0;
  }
  return 2;
}

int StringWidth(std::string_view s) {
  int w = 0;
  for (size_t pos = 0; pos < s.size();) {
    Unit u = NextUnit(s, pos);
    w += u.width;
    pos = u.end;
  }
  return w;
}

std::string Cut(std::string_view s, int n) {
  std::string out;
  int w = 0;
  for (size_t pos = 0; pos < s.size();) {
    Unit u = NextUnit(s, pos);
    pos = u.end;
    // Escapes are copied even when the cells are used up: "\x1b[31mabc\x1b[0m" cut to 2 gives
    // "\x1b[31mab\x1b[0m", so the colour is still closed.
    if (u.escape) {
      out.append(s.substr(u.begin, u.end - u.begin));
      continue;
    }
    if (w + u.width > n) continue;  // keep scanning for escapes (a closing reset)
    w += u.width;
    out.append(s.substr(u.begin, u.end - u.begin));
  }
  return out;
}

std::string Truncate(std::string_view s, int n) {
  if (n <= 0) return "";
  if (StringWidth(s) <= n) return std::string(s);
  // One cell is kept for the ellipsis: "abcdef" at 4 gives "abc…".
  return Cut(s, n - 1) + "…";
}

std::string PadRight(std::string_view s, int n) {
  std::string out(s);
  int w = StringWidth(s);
  // Counts cells, not bytes: "日本" is 6 bytes but 4 cells, so padding to 6 adds two blanks.
  if (w < n) out.append(static_cast<size_t>(n - w), ' ');
  return out;
}

std::string StripEscapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) {
    Unit u = NextUnit(s, pos);
    if (!u.escape) out.append(s.substr(u.begin, u.end - u.begin));
    pos = u.end;
  }
  return out;
}

// Returns at least one element: "" gives one empty line, and "a\n" gives "a" and "".
std::vector<std::string> Lines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

namespace {

// Wraps one line without breaks.
void WrapLine(std::string_view line, int width, std::string& out) {
  // Blanks and the current word are held back from the row, because whether the blanks are written
  // depends on whether the word after them still fits.
  std::string row;
  int row_w = 0;
  std::string word;
  int word_w = 0;
  std::string spaces;
  int spaces_w = 0;
  auto new_row = [&]() {
    out += row;
    out += '\n';
    row.clear();
    row_w = 0;
  };
  auto flush_word = [&]() {
    if (word.empty() && spaces.empty()) return;
    // At width 5, "ab cde" needs 2 + 1 + 3 = 6 cells, so "cde" starts a new row and the blank is
    // dropped. Blanks at the start of a line are kept as indentation, since row_w is still 0.
    if (row_w > 0 && row_w + spaces_w + word_w > width) {
      new_row();
      spaces.clear();
      spaces_w = 0;
    }
    row += spaces;
    row_w += spaces_w;
    spaces.clear();
    spaces_w = 0;
    // A word longer than the line is broken at the line's end.
    for (size_t pos = 0; pos < word.size();) {
      Unit u = NextUnit(word, pos);
      pos = u.end;
      std::string_view piece = std::string_view(word).substr(u.begin, u.end - u.begin);
      // "abcdefgh" at width 3 becomes "abc", "def", "gh". The test of row_w lets a character wider
      // than the line stand alone instead of breaking before it without end result but an empty
      // row.
      if (!u.escape && row_w > 0 && row_w + u.width > width) new_row();
      row.append(piece);
      row_w += u.width;
    }
    word.clear();
    word_w = 0;
  };
  for (size_t pos = 0; pos < line.size();) {
    Unit u = NextUnit(line, pos);
    pos = u.end;
    std::string_view piece = line.substr(u.begin, u.end - u.begin);
    if (u.escape) {
      // An escape travels with the word it touches and adds no width, so a colour that opens
      // before a word moves to the next row with it.
      word.append(piece);
      continue;
    }
    if (u.space) {
      if (!word.empty()) flush_word();
      spaces += ' ';
      spaces_w += 1;
      continue;
    }
    word.append(piece);
    word_w += u.width;
  }
  // Trailing blanks that would overflow the line are dropped with the break.
  if (row_w + spaces_w > width && word.empty()) {
    spaces.clear();
    spaces_w = 0;
  }
  flush_word();
  // The last row gets no line feed; Wrap adds one only where the input had one.
  out += row;
}

}  // namespace

std::string Wrap(std::string_view s, int width) {
  // A width below 1 is treated as 1, so a tiny or negative width still gives output.
  if (width < 1) width = 1;
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? s.npos : nl - start);
    WrapLine(line, width, out);
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Bytes of the escape sequence at s[pos] for removal; an unfinished one runs to the end.
size_t SanitizeEscapeLength(std::string_view s, size_t pos) {
  size_t n = EscapeLength(s, pos);
  if (n == 0) return s.size() - pos;
  return n;
}

}  // namespace

std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t line_start = 0;  // in out
  for (size_t pos = 0; pos < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[pos]);
    if (b == 0x1B) {
      // An unfinished sequence takes the rest of the text with it, later lines included:
      // "ok\x1b[31" becomes "ok".
      pos += SanitizeEscapeLength(s, pos);
      continue;
    }
    if (b == '\r') {
      // Only the carriage return is skipped; the line feed is handled on the next turn, which also
      // moves line_start.
      if (pos + 1 < s.size() && s[pos + 1] == '\n') {
        ++pos;
        continue;
      }
      // "10%\r20%" keeps only "20%". Earlier lines stay, since line_start is the offset in out
      // just after the last line feed.
      out.resize(line_start);  // what a terminal would overwrite
      ++pos;
      continue;
    }
    if (b == '\n') {
      out += '\n';
      line_start = out.size();
      ++pos;
      continue;
    }
    if (b == '\t') {
      out += "    ";
      ++pos;
      continue;
    }
    if (b < 0x20 || b == 0x7F) {
      out += kReplacement;
      ++pos;
      continue;
    }
    utf8::Decoded d = utf8::DecodeRune(s, pos);
    // C1 controls arrive as valid two-byte UTF-8, so the byte checks above miss them, yet some
    // terminals obey them: U+009B acts like ESC and "[".
    if (d.rune >= 0x80 && d.rune <= 0x9F) {
      out += kReplacement;
    } else if (d.rune == utf8::kRuneError && d.size == 1) {
      out += kReplacement;
    } else {
      out.append(s.substr(pos, d.size));
    }
    pos += d.size;
  }
  return out;
}

// Hides nothing, unlike Sanitize: "a\rb" comes out as "a^Mb", and an escape sequence shows as its
// characters.
std::string CaretForm(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[pos]);
    if (b == '\n') {
      out += '\n';
      ++pos;
      continue;
    }
    if (b < 0x20) {
      out += '^';
      // Adding 0x40 gives the caret letter: ESC, 0x1B, becomes 0x5B, which is "[", and a tab,
      // 0x09, becomes "I".
      out += static_cast<char>(b + 0x40);
      ++pos;
      continue;
    }
    if (b == 0x7F) {
      // DEL is written out by hand, because 0x7F + 0x40 is no longer ASCII.
      out += "^?";
      ++pos;
      continue;
    }
    utf8::Decoded d = utf8::DecodeRune(s, pos);
    if (d.rune >= 0x80 && d.rune <= 0x9F) {
      char buf[16];
      snprintf(buf, sizeof buf, "<U+%04X>", static_cast<unsigned>(d.rune));
      out += buf;
    } else if (d.rune == utf8::kRuneError && d.size == 1) {
      out += kReplacement;
    } else {
      out.append(s.substr(pos, d.size));
    }
    pos += d.size;
  }
  return out;
}

}  // namespace quelt::termui
