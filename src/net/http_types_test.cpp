/*
 * Pins down the spelling rules for header names, the multi-value behaviour of Header and the empty
 * result for an unknown status code.
 */
#include "net/http_types.h"

#include <gtest/gtest.h>

namespace quelt::net {
namespace {

// Doubled and leading hyphens each start a new word, and one byte outside the token set, including
// any UTF-8 byte, turns the rewriting off.
TEST(CanonicalHeaderKeyTest, Forms) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-request-id", "X-Request-Id"},
      {"www-authenticate", "Www-Authenticate"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"", ""},
      {"has space", "has space"},  // not a field name: unchanged
      {"bad:colon", "bad:colon"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(ValidHeaderFieldNameTest, Tokens) {
  EXPECT_TRUE(ValidHeaderFieldName("X-Request-Id"));
  EXPECT_TRUE(ValidHeaderFieldName("POST"));
  // The CR LF case matters because those bytes end a header line on the wire.
  for (const char* bad : {"", "a b", "a:b", "a\r\nb", "\xc3\xa9"}) {
    EXPECT_FALSE(ValidHeaderFieldName(bad)) << bad;
  }
}

TEST(HeaderTest, MultiValuesAndCaseInsensitiveLookup) {
  // Both spellings become "Accept", so the list yields one key with two values.
  Header h{{"accept", "a/b"}, {"ACCEPT", "c/d"}};
  EXPECT_EQ(h.Get("Accept"), "a/b");
  EXPECT_EQ(h.Values("aCCept"), (std::vector<std::string>{"a/b", "c/d"}));
  EXPECT_EQ(h.size(), 1u);

  h.Set("accept", "e/f");
  EXPECT_EQ(h.Values("Accept"), std::vector<std::string>{"e/f"});

  // A field with an empty value is still present: Get returns "" for it as for a missing key, and
  // only Has tells them apart.
  h.Add("X-Empty", "");
  EXPECT_TRUE(h.Has("x-empty"));
  EXPECT_EQ(h.Get("x-empty"), "");
  EXPECT_FALSE(h.Has("missing"));
  EXPECT_TRUE(h.Values("missing").empty());

  h.Del("ACCEPT");
  EXPECT_FALSE(h.Has("Accept"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : h) keys.push_back(k);
  EXPECT_EQ(keys, std::vector<std::string>{"X-Empty"});
}

TEST(StatusTextTest, KnownAndUnknown) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(599), "");
}

}  // namespace
}  // namespace quelt::net
