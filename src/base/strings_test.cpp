/*
 * Runs each text helper over a table of inputs and expected results, with the stress on the edges:
 * empty text, invalid UTF-8, non-ASCII letters and characters that differ from a letter only by
 * the case bit. The tests share no state, and a failing row prints its input, so one bad row can
 * be told from the rest of its table.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace quelt {
namespace {

TEST(StringsTest, TrimSpaceAndToLower) {
  // Holds owned strings, so the view that TrimSpace returns points into the row and stays valid
  // during the comparison.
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

TEST(StringsTest, AsciiCaseLeavesOtherBytesAlone) {
  struct Case {
    std::string a, b;
    bool fold_equal;
  };
  const Case cases[] = {
      {"Content-Type", "content-type", true},
      {"HOST", "host", true},
      {"100-Continue", "100-continue", true},
      {"ÄBC", "äbc", false},  // only ASCII letters fold
      {"\xc4", "\xe4", false},
      {"K", "\u212a", false},  // the Kelvin sign is not k here
      {"a[", "A{", false},     // '[' and '{' differ by the case bit but are not letters
      {"ab", "abc", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AsciiEqualFold(c.a, c.b), c.fold_equal) << c.a << " / " << c.b;
    // Equality must not depend on the argument order, so each row is checked both ways.
    EXPECT_EQ(AsciiEqualFold(c.b, c.a), c.fold_equal) << c.b << " / " << c.a;
  }
  EXPECT_EQ(AsciiLower("HTTPS://Ex.COM/ÄÖ\xff[Z]"), "https://ex.com/ÄÖ\xff[z]");
}

TEST(StringsTest, ReplaceAllReplacesLeftToRightWithoutOverlaps) {
  struct Case {
    // The row "aaa" with "aa" gives "ba": the first match takes two letters, and the one left over
    // is too short to match.
    std::string_view s, old_text, new_text, want;
  };
  const Case cases[] = {
      {"a-b-c", "-", "+", "a+b+c"},
      {"aaa", "aa", "b", "ba"},
      {"abc", "b", "bb", "abbc"},  // the new text is not searched again
      {"abc", "", "x", "abc"},
      {"", "a", "b", ""},
      {"${D}/x ${D}", "${D}", "/base", "/base/x /base"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReplaceAll(c.s, c.old_text, c.new_text), c.want) << c.s << " " << c.old_text;
  }
}

TEST(StringsTest, HTMLEscapeWritesTheFiveSpecialCharactersAsEntities) {
  // Text that already holds an entity is escaped again: "&amp;" becomes "&amp;amp;", since the
  // helper does not look for existing entities.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain text", "plain text"},
      {"a&b", "a&amp;b"},
      {"<a href=\"x\">it's</a>", "&lt;a href=&#34;x&#34;&gt;it&#39;s&lt;/a&gt;"},
      {"&amp;", "&amp;amp;"},
      {"中文<", "中文&lt;"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(HTMLEscape(in), want) << in;
}

TEST(StringsTest, TrimTrailingSlashes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://h/v1/", "https://h/v1"},
      {"https://h/v1//", "https://h/v1"},
      {"https://h/v1", "https://h/v1"},
      {"/", ""},
      {"//a/", "//a"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimTrailingSlashes(in), want) << in;
}

TEST(StringsTest, SplitLines) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(SplitLines(""), V({""}));
  EXPECT_EQ(SplitLines("a"), V({"a"}));
  EXPECT_EQ(SplitLines("a\n"), V({"a", ""}));
  EXPECT_EQ(SplitLines("a\n\nb"), V({"a", "", "b"}));
  // Only the line feed separates, so the carriage return stays in its piece.
  EXPECT_EQ(SplitLines("\r\n"), V({"\r", ""}));
}

}  // namespace
}  // namespace quelt
