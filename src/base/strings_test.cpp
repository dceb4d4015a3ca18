#include "base/strings.h"

#include <gtest/gtest.h>

namespace quelt {
namespace {

TEST(StringsTest, TrimSpaceAndToLower) {
  struct Case {
    std::string in, trimmed, lower;
  };
  const Case cases[] = {
      {"  Hello\t\n", "Hello", "  hello\t\n"},
      {"\u3000ÄBC\u00a0", "ÄBC", "\u3000äbc\u00a0"},
      {"\u2003 x \u2009", "x", "\u2003 x \u2009"},
      {"A\xffZ", "A\xffZ", "a\xef\xbf\xbdz"},  // invalid bytes are not space; lowered to U+FFFD
      {"\xff ", "\xff", "\xef\xbf\xbd "},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.trimmed) << c.in;
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
  }
}

}  // namespace
}  // namespace quelt
