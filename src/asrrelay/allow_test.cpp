/*
 * Runs both functions over tables of inputs and expected results. On a mismatch the inputs are
 * printed, since the line number is the same for each row of a table.
 */
#include "asrrelay/allow.h"

#include <gtest/gtest.h>

#include <string>

namespace quelt::asrrelay {
namespace {

// The Greek row needs the upper-case comparison, as its last letter is a final sigma. A star
// counts only as a whole entry, so "a*" does not match "abc", and even "*" does not admit a blank
// account.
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

namespace quelt::asrrelay {
namespace {

// An accepted broker keeps its own spelling of the host, so "API.example.com" stays in capitals in
// the result. Port 8443 is refused against a base without it and accepted when the base names it
// too. The base with "/v1" fails because an empty broker stands for the base, and the path rule
// then applies to it.
TEST(BrokerSessionURLTest, OnlyTheAccountOriginIsABroker) {
  const std::string base = "https://api.example.com";
  const std::string session = "https://api.example.com/api/voice/asr/session";
  struct Case {
    std::string base, broker;
    std::optional<std::string> url;
  } cases[] = {
      {base, "", session},
      {base + "/v1", "", std::nullopt},  // the base itself must be a bare origin to be the broker
      {base, "https://api.example.com/", session},
      {base, "  https://API.example.com//  ", "https://API.example.com/api/voice/asr/session"},
      {base, "https://api.example.com/asr", std::nullopt},
      {base, "https://api.example.com/?", std::nullopt},
      {base, "https://api.example.com/?a=1", std::nullopt},
      {base, "https://api.example.com/#f", std::nullopt},
      {base, "https://user:pw@api.example.com", std::nullopt},
      {base, "http://api.example.com", std::nullopt},
      {base, "https://other.example.com", std::nullopt},
      {base, "https://api.example.com:8443", std::nullopt},
      {"https://api.example.com:8443", "https://api.example.com:8443/",
       "https://api.example.com:8443/api/voice/asr/session"},
      {"http://api.example.com", "", std::nullopt},
      {base, "https://", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BrokerSessionURL(c.base, c.broker), c.url) << c.base << " / " << c.broker;
  }
}

}  // namespace
}  // namespace quelt::asrrelay
