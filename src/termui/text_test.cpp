/*
 * Tables of literal input and expected output pin how text is measured, cut, wrapped, sanitized
 * and styled, down to the exact escape bytes. Width is counted in terminal cells, so escapes count
 * zero and a wide character two. The colour profile is shared state: the style test switches it
 * between renders and ends on kANSI. RowsOf feeds the input's own wrap rule, which is separate
 * from Wrap and yields an extra row where the cursor needs room.
 */
#include "termui/text.h"

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "termui/style.h"
#include "termui/textarea.h"

namespace quelt::termui {
namespace {

TEST(TextWidth, ClustersEscapesAndWideCharacters) {
  struct Case {
    const char* text;
    int width;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"日本語", 6},
      {"e\xCC\x81", 1},                                 // e + combining acute
      {"👍🏽", 2},                                  // emoji with skin tone
      {"👨‍👩‍👧", 2},                        // ZWJ family
      {"\xE2\x9D\xA4\xEF\xB8\x8F", 2},                  // heart + VS16
      {"\x1b[1;31mred\x1b[0m", 3},                      // SGR not counted
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", 4},  // OSC hyperlink not counted
      {"\xCE\xB1", 1},                                  // East Asian ambiguous alpha: 1
      {"\xff", 1},                                      // invalid byte
  };
  for (const auto& c : cases) EXPECT_EQ(StringWidth(c.text), c.width) << c.text;
}

TEST(TextCut, TruncateKeepsEscapesAndDropsWideOverflow) {
  // The ellipsis takes one of the four cells, which leaves three for text; at exactly six cells
  // nothing is replaced.
  EXPECT_EQ(Truncate("abcdef", 4), "abc…");
  EXPECT_EQ(Truncate("abcdef", 6), "abcdef");
  EXPECT_EQ(Truncate("abcdef", 0), "");
  EXPECT_EQ(Truncate("日本語", 4), "日…");  // 3 cells of room: one wide character, no half
  EXPECT_EQ(Cut("日本語", 3), "日");
  // Escapes after the cut point are kept, so the bold opened before it is still closed.
  EXPECT_EQ(Cut("\x1b[1mbold\x1b[0m", 2), "\x1b[1mbo\x1b[0m");
  for (int w = 1; w <= 3; ++w) {
    EXPECT_LE(StringWidth(Truncate("日本語テキスト", w)), w) << w;
  }
  EXPECT_EQ(PadRight("日", 4), "日  ");
  EXPECT_EQ(StripEscapes("\x1b[31mx\x1b[0m\x1b]0;t\a"), "x");
}

TEST(TextWrap, WordsLongWordsAndWideCharacters) {
  struct Case {
    const char* text;
    int width;
    const char* want;
  } cases[] = {
      {"hello world", 5, "hello\nworld"},  {"hello world", 11, "hello world"},
      {"abcdefghij", 4, "abcd\nefgh\nij"}, {"a\nb c", 1, "a\nb\nc"},
      {"日本語", 1, "日\n本\n語"},  // wider than the line: a line each, no loop
      {"日本語", 3, "日\n本\n語"},         {"\x1b[1mab cd\x1b[0m", 2, "\x1b[1mab\ncd\x1b[0m"},
  };
  for (const auto& c : cases) EXPECT_EQ(Wrap(c.text, c.width), c.want) << c.text << " " << c.width;
  for (int w = 1; w <= 3; ++w) {
    for (const auto& line : Lines(Wrap("日本 語テ キスト abc 𝔸𝔹", w))) {
      // A wide character cannot be split, so at width 1 a line may still take two cells.
      EXPECT_LE(StringWidth(line), std::max(w, 2));
    }
  }
}

// Whole sequences vanish, stray controls and invalid bytes become U+FFFD, and an unfinished OSC
// takes the rest of the text with it. The ESC 7 literal is in two pieces because a hex escape
// absorbs every hex digit that follows it.
TEST(Sanitize, OutsideTextTable) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {"\x1b]52;c;aGVsbG8=\a after", " after"},  // OSC 52 to BEL
      {"\x1b]2;title\x1b\\x", "x"},              // OSC 2 to ST
      {"a\x1b[2Jb\x1b[10;5Hc", "abc"},           // CSI
      {"\x1bPdcs\x1b\\d", "d"},                  // DCS
      {"\x1b_apc\x1b\\e", "e"},                  // APC
      {"\x1b"
       "7x",
       "x"},  // two-byte ESC form
      {"one\r\ntwo", "one\ntwo"},
      {"progress 10%\rprogress 99%", "progress 99%"},  // lone CR overwrites
      {"a\tb", "a    b"},
      {"bell\a", "bell\xEF\xBF\xBD"},
      {"del\x7f", "del\xEF\xBF\xBD"},
      {"c1\xC2\x9B", "c1\xEF\xBF\xBD"},
      {"bad\xff", "bad\xEF\xBF\xBD"},
      {"unfinished\x1b]52;c;abc", "unfinished"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sanitize(c.in), c.want) << c.in;
}

TEST(CaretForm, ShowsEveryControl) {
  // The caret letter is the control code with bit 0x40 flipped: 0x1b gives [ and 0x7f gives ?. The
  // line break stays as it is.
  EXPECT_EQ(CaretForm("rm \x1b[2J\r\t\x7f\n"), "rm ^[[2J^M^I^?\n");
  EXPECT_EQ(CaretForm("x\xC2\x9By"), "x<U+009B>y");
  EXPECT_EQ(CaretForm("\xff"), "\xEF\xBF\xBD");
}

TEST(Style, BordersPaddingAndProfile) {
  SetColorProfile(ColorProfile::kANSI);
  Style box;
  // Width 6 includes the padding but not the border: 1 blank, 2 letters, 2 of fill and 1 blank.
  box.WithBorder(Border::kRounded, 8).Padding(0, 1, 0, 1).Width(6);
  // The profile counts at Render, not when the style is built: box got its border colour under
  // kANSI and still renders without codes.
  SetColorProfile(ColorProfile::kAscii);
  EXPECT_EQ(box.Render("ab"), "╭──────╮\n│ ab   │\n╰──────╯");
  Style bold;
  bold.Bold().Fg(1);
  EXPECT_EQ(bold.Render("x"), "\x1b[1mx\x1b[0m");  // no colour code without colour
  SetColorProfile(ColorProfile::kANSI);
  EXPECT_EQ(bold.Render("x"), "\x1b[1;31mx\x1b[0m");
  // Colours from 8 up use the bright range: 90 + (12 - 8) = 94.
  EXPECT_EQ(Style().Fg(12).Render("y"), "\x1b[94my\x1b[0m");
  Style left;
  left.WithBorder(Border::kThickLeft).Padding(1, 2, 0, 1);
  SetColorProfile(ColorProfile::kAscii);
  EXPECT_EQ(left.Render("q"), "┃    \n┃ q  ");
  SetColorProfile(ColorProfile::kANSI);
}

// Splits at line breaks first, because WrapRunes takes one line at a time, then adds up the
// wrapped rows.
int RowsOf(const std::string& text, int width) {
  int rows = 0;
  for (const auto& piece : Lines(text)) {
    std::u32string r;
    for (size_t p = 0; p < piece.size();) {
      utf8::Decoded d = utf8::DecodeRune(piece, p);
      r.push_back(d.rune);
      p += d.size;
    }
    rows += static_cast<int>(WrapRunes(r, width).size());
  }
  return rows;
}

TEST(WrapRunes, InputRowCounts) {
  EXPECT_EQ(RowsOf("", 20), 1);
  EXPECT_EQ(RowsOf(std::string(19, 'a'), 20), 1);
  EXPECT_EQ(RowsOf(std::string(20, 'a'), 20), 2);  // the last row keeps room for the cursor
  // The first word and its blank fill 13 cells; 13 + 12 is past 20, so the second word moves down
  // whole.
  EXPECT_EQ(RowsOf(std::string(12, 'a') + " " + std::string(12, 'b'), 20), 2);
  EXPECT_EQ(RowsOf("a\nb", 20), 2);
}

}  // namespace
}  // namespace quelt::termui
