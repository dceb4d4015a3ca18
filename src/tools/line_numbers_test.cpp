/*
 * Pins down the line-number recognisers with tables of short texts, then runs the file variant on
 * real files in a temporary folder. The cases sit at the limits: nine digits against ten, four
 * numbered lines of five against three.
 */
#include "tools/line_numbers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "base/path.h"

namespace quelt::tools {
namespace {

TEST(LineNumbersTest, Prefix) {
  // An empty pair of braces means no number. Leading zeros are fine, but zero itself, a leading
  // space or a missing tab is not.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"7\tx", 7},           {"007\tx", 7}, {"123456789\tx", 123456789},
      {"1234567890\tx", {}}, {"\tx", {}},   {"0\tx", {}},
      {"+7\tx", {}},         {"-7\tx", {}}, {"7 x", {}},
      {"7a\tx", {}},         {" 7\tx", {}}, {"12\t", 12},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(lineNumberPrefix(line), want) << line;
}

TEST(LineNumbersTest, LooksNumbered) {
  struct Case {
    std::string text;
    int least;
    bool want;
  };
  const std::vector<Case> cases = {
      {"7\ta\n8\tb\n9\tc\n", 3, true},
      {"1\ta\n3\tb\n4\tc", 3, false},
      {"+1\ta\n+2\tb\n+3\tc", 3, false},
      {"1\ta\n2\tb", 3, false},
      {"1\ta\n2\tb", 0, true},
      {"", 0, false},
      {"\n", 0, false},
      {"x\n2\tb\n3\tc\n4\td\n5\te", 3, true},     // 4 of 5 counted
      {"x\ny\n3\tc\n4\td\n5\te", 3, false},       // 3 of 5
      {"1\ta\n2\tb\n9\tc\n4\td\n5\te", 3, true},  // a wrong number does not move the base
      {"plain text\nwithout\nnumbers", 3, false},
  };
  // A least of 0 acts as 1, yet empty text still gives false, since its single line is empty.
  for (const Case& c : cases) EXPECT_EQ(looksLineNumbered(c.text, c.least), c.want) << c.text;
}

TEST(LineNumbersTest, Strip) {
  // Only the first tab goes with the number, so the second line keeps its own indentation.
  EXPECT_EQ(stripLineNumbers("1\tint a;\n2\t\tb\tc\nplain\n+3\tx"), "int a;\n\tb\tc\nplain\n+3\tx");
}

TEST(LineNumbersTest, FileLooksNumbered) {
  std::string dir = *MkdirTemp("", "line-numbers-test-*");
  auto file = [&](std::string name, std::string content) {
    std::string p = filepath::Join(dir, name);
    EXPECT_FALSE(WriteFile(p, content));
    return p;
  };
  EXPECT_TRUE(fileLooksLineNumbered(file("a", "1\ta\n2\tb\n3\tc\n")));
  EXPECT_FALSE(fileLooksLineNumbered(file("b", "a\nb\nc\n")));
  // Only complete lines count: the unfinished fourth breaks no numbering.
  EXPECT_TRUE(fileLooksLineNumbered(file("c", "1\ta\n2\tb\n3\tc\nunfinished")));
  // The numbered lines take 12 bytes and the long one runs past the 65536 bytes read, so cutting
  // at the last line feed leaves just the three numbered lines.
  std::string big = "1\ta\n2\tb\n3\tc\n" + std::string(70000, 'x');
  EXPECT_TRUE(fileLooksLineNumbered(file("d", big)));
  EXPECT_FALSE(fileLooksLineNumbered(filepath::Join(dir, "missing")));
  RemoveAll(dir).IgnoreError();
}

}  // namespace
}  // namespace quelt::tools
