/*
 * Checks the three cuts against tables of expected strings, with multi-byte characters placed so
 * that budgets land inside them. Two rules are asserted besides the exact results: prefixes and
 * suffixes stay valid UTF-8, and a middle cut stays within its budget.
 */
#include "textutil/truncate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"

namespace quelt::textutil {
namespace {

const std::string kEuro = "\xE2\x82\xAC";       // three bytes
const std::string kSmile = "\xF0\x9F\x98\x80";  // four bytes

TEST(TruncateTest, PrefixAndSuffix) {
  struct Case {
    std::string s;
    int64_t n;
    std::string prefix, suffix;
  };
  // Characters start at bytes 0, 1, 2, 5 and 6. With n = 4 the prefix cut falls back from 4 to 2,
  // while the suffix starts exactly at 6. With n = 3 the suffix would start at 7, inside the last
  // character, and ends up empty.
  const std::string mixed = "ab" + kEuro + "c" + kSmile;  // 10 bytes
  const std::vector<Case> cases = {
      {"abc", 0, "", ""},
      {"abc", -3, "", ""},
      {"abc", 3, "abc", "abc"},
      {"abc", 100, "abc", "abc"},
      {"abc", 2, "ab", "bc"},
      {"", 5, "", ""},
      {"ab" + kEuro, 4, "ab", "b" + kEuro},
      {"ab" + kEuro, 3, "ab", kEuro},
      {"ab" + kEuro, 2, "ab", ""},
      {mixed, 6, "ab" + kEuro + "c", "c" + kSmile},
      {mixed, 5, "ab" + kEuro, "c" + kSmile},
      {mixed, 4, "ab", kSmile},
      {mixed, 3, "ab", ""},
      {kSmile, 3, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " s=" << c.s);
    std::string prefix = PrefixBytes(c.s, c.n), suffix = SuffixBytes(c.s, c.n);
    EXPECT_EQ(prefix, c.prefix);
    EXPECT_EQ(suffix, c.suffix);
    EXPECT_TRUE(utf8::Valid(prefix) && utf8::Valid(suffix));
  }
}

TEST(TruncateTest, Middle) {
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += char('a' + i % 26);
  const std::string marker6 = "[...] ";
  const std::string marker30(30, '.');
  struct Case {
    const char* name;
    std::string s;
    int64_t n;
    std::string marker;
    std::string want;
  };
  // A budget of 20 less a marker of 6 leaves 14, so 7 bytes at each end; 21 leaves 15, split 7 and
  // 8. In the last case 9 - 1 leaves 4 and 4, and each shrinks to one three-byte character, 7
  // bytes in all.
  const std::vector<Case> cases = {
      {"head and tail of 7", hundred, 20, marker6,
       hundred.substr(0, 7) + marker6 + hundred.substr(93)},
      {"odd remainder goes to the tail", hundred, 21, marker6,
       hundred.substr(0, 7) + marker6 + hundred.substr(92)},
      {"marker longer than budget", hundred, 20, marker30, marker30.substr(0, 20)},
      {"marker exactly the budget", hundred, 6, marker6, marker6},
      {"multi-byte marker cut on a boundary", hundred, 3, "<" + kEuro + ">", "<"},
      {"fits", "short", 5, marker6, "short"},
      {"zero budget", hundred, 0, marker6, ""},
      {"characters at the cuts", kEuro + kEuro + kEuro + kEuro, 9, "|", kEuro + "|" + kEuro},
  };
  for (const Case& c : cases) {
    std::string got = MiddleBytes(c.s, c.n, c.marker);
    EXPECT_EQ(got, c.want) << c.name;
    // The floor of 0 keeps the bound right for a budget below zero, where the result is empty.
    EXPECT_LE(int64_t(got.size()), std::max<int64_t>(c.n, 0)) << c.name;
  }
}

}  // namespace
}  // namespace quelt::textutil
