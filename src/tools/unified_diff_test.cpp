/*
 * Compares the complete diff text for small inputs, so a change in header, line counts or context
 * size makes a case fail.
 */
#include "tools/unified_diff.h"

#include <gtest/gtest.h>

namespace quelt::tools {
namespace {

// Both ends are included: Numbered(1, 3) gives "l1\nl2\nl3\n".
std::string Numbered(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "l" + std::to_string(i) + "\n";
  return out;
}

TEST(UnifiedDiffTest, Cases) {
  struct Case {
    const char* name;
    std::string old_text, new_text, want;
  };
  const Case cases[] = {
      {"no change", "a\nb\n", "a\nb\n", ""},
      {"only the final newline", "a\nb", "a\nb\n", ""},
      {"new file", "", "x\ny\n", "--- a/f\n+++ b/f\n@@ -1,0 +1,2 @@\n+x\n+y\n"},
      {"deleted file", "x\n", "", "--- a/f\n+++ b/f\n@@ -1,1 +1,0 @@\n-x\n"},
      {"one line at line 10 of 20", Numbered(1, 20), Numbered(1, 9) + "new\n" + Numbered(11, 20),
       "--- a/f\n+++ b/f\n@@ -7,7 +7,7 @@\n l7\n l8\n l9\n-l10\n+new\n l11\n l12\n l13\n"},
      {"insertion near the start", "a\nb\n", "a\nx\nb\n",
       "--- a/f\n+++ b/f\n@@ -1,2 +1,3 @@\n a\n+x\n b\n"},
      {"repeated lines: suffix stops at the shorter side", "a\na\n", "a\na\na\n",
       "--- a/f\n+++ b/f\n@@ -1,2 +1,3 @@\n a\n a\n+a\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(generateUnifiedDiff("f", c.old_text, c.new_text), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quelt::tools
