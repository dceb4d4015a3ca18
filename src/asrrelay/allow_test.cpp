#include "asrrelay/allow.h"

#include <gtest/gtest.h>

#include <string>

namespace quelt::asrrelay {
namespace {

TEST(AccountAllowedTest, Table) {
  struct Case {
    std::string list, account;
    bool allowed;
  } cases[] = {
      {"alice,bob", "bob", true},   {" alice , bob ", "  bob ", true},
      {"ALICE", "alice", true},     {"Ärger", "äRGER", true},
      {"ΣΊΣΥΦΟΣ", "σίσυφος", true}, {"*", "anyone", true},
      {"bob, * ", "carol", true},   {"*", "", false},
      {"*", "   ", false},          {"", "bob", false},
      {",,", "bob", false},         {"alice,bobby", "bob", false},
      {"bo", "bob", false},         {"a*", "abc", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AccountAllowed(c.list, c.account), c.allowed) << c.list << " / " << c.account;
  }
}

}  // namespace
}  // namespace quelt::asrrelay
