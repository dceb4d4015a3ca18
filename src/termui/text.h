// Display text for the terminal: widths in cells per grapheme cluster, escape-aware cutting,
// word wrap and padding, and the sanitiser that makes outside text safe to draw.
//
// Widths follow utf8proc: wide and emoji clusters take 2 cells, combining and zero-width
// characters 0, East Asian ambiguous characters 1. Escape sequences (CSI, OSC, DCS and the
// two-byte forms) take no cells and are kept by cutting, wrapping and padding.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quelt::termui {

// Cells of one character outside a cluster (0, 1 or 2).
int RuneWidth(char32_t r);
// Cells of s; escape sequences count 0, invalid bytes 1 each.
int StringWidth(std::string_view s);
// Bytes of the escape sequence at s[pos] (which is ESC), or 0 when it is incomplete.
size_t EscapeLength(std::string_view s, size_t pos);

// s cut to at most n cells, escape sequences kept; a wide cluster that does not fit is dropped.
std::string Cut(std::string_view s, int n);
// s unchanged when it fits in n cells; "" for n <= 0; otherwise cut to n - 1 cells plus "…".
std::string Truncate(std::string_view s, int n);
// s padded with blanks to n cells (unchanged when it is wider).
std::string PadRight(std::string_view s, int n);
// s without escape sequences.
std::string StripEscapes(std::string_view s);
// Word wrap to width cells per line, escape sequences kept. Existing line breaks stay; a word
// longer than the line is broken; a character wider than the line takes a line of its own.
std::string Wrap(std::string_view s, int width);
// Splits at "\n".
std::vector<std::string> Lines(std::string_view s);

// Outside text made safe to measure and draw: invalid UTF-8 becomes U+FFFD; whole escape
// sequences are removed; "\r\n" becomes "\n" and a lone carriage return drops what came before
// it on its line; a tab becomes four blanks; other C0 controls, DEL and C1 controls become
// U+FFFD.
std::string Sanitize(std::string_view s);
// Outside text shown byte for byte for a user deciding on it: every control but the line feed in
// caret form ("^[", "^M", "^I", "^?"), C1 controls as "<U+009B>", invalid UTF-8 as U+FFFD.
std::string CaretForm(std::string_view s);

}  // namespace quelt::termui
