/*
 * Compares the whole output of ReplaceControls for escape sequences, lone controls and ordinary
 * text.
 */
#include "textutil/terminal_text.h"

#include <gtest/gtest.h>

namespace quelt::textutil {
namespace {

TEST(ReplaceControlsTest, ControlsBecomeReplacementCharacters) {
  // 0x9B comes both encoded as C2 9B and as a raw byte, and gives one U+FFFD either way. C2 A0,
  // just past the C1 range, is kept.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text 中文", "plain text 中文"},
      {"\x1b[2J\x1b]0;title\x07", "\uFFFD[2J\uFFFD]0;title\uFFFD"},
      {"a\nb\tc\rd", "a\uFFFDb\uFFFDc\uFFFDd"},
      {std::string("nul\0end", 7), "nul\uFFFDend"},
      {"del\x7f", "del\uFFFD"},
      {"c1 \xc2\x9b"
       "31m",
       "c1 \uFFFD31m"},
      {"raw \x9b"
       "31m",
       "raw \uFFFD31m"},
      {"\xc2\xa0nbsp kept", "\xc2\xa0nbsp kept"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ReplaceControls(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quelt::textutil
