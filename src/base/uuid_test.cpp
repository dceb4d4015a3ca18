/*
 * Pins the text form, the generators and the parser to fixed strings and messages. Name-based ids
 * are compared with literal answers, while random ones can only be checked for shape and repeats.
 * The parser is given several spellings of one value, then malformed input with the exact error
 * text expected.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace quelt {
namespace {

TEST(UUIDTest, NameBasedKnownAnswers) {
  EXPECT_EQ(kNameSpaceDNS.String(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(kNameSpaceOID.String(), "6ba7b812-9dad-11d1-80b4-00c04fd430c8");
  // Hashing the name before the name space, or stamping other bits, would change this literal.
  UUID id = NewUUIDv5(kNameSpaceDNS, "www.example.com");
  EXPECT_EQ(id.String(), "2ed6657d-e927-568b-95e1-2665a8aea6a2");
  EXPECT_EQ(id.Version(), 5);
  EXPECT_EQ(NewUUIDv5(kNameSpaceURL, "https://example.com/").String(),
            "dd2c1780-811a-5296-81c5-178a0ef488bc");
  // Names may hold NUL bytes (ids derived from several fields joined by zeros).
  EXPECT_EQ(NewUUIDv5(kNameSpaceOID, std::string("profile\0identity\0\0"
                                                 "0",
                                                 19))
                .String(),
            "010a8277-a527-5ddc-a791-e6d8d1100fef");
  EXPECT_EQ(NewUUIDv5(kNameSpaceDNS, "www.example.com"), id);
  EXPECT_NE(NewUUIDv5(kNameSpaceURL, "www.example.com"), id);
}

TEST(UUIDTest, RandomHasVersionAndVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    UUID id = NewUUIDv4();
    std::string s = id.String();
    ASSERT_EQ(s.size(), 36u);
    // Index 14 is the first digit after the second dash, the high nibble of byte 6.
    EXPECT_EQ(s[14], '4');
    // Index 19 is the high nibble of byte 8. Its top two bits are fixed to 10, leaving 1000 to
    // 1011, which print as 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
    EXPECT_EQ(id.Version(), 4);
    seen.insert(s);
  }
  // The set drops duplicates, so 64 entries mean that no id came up twice.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(UUIDTest, ParseForms) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  // The lengths 36, 45, 38 and 32 reach each accepting branch of the parser's switch.
  for (std::string form : {canonical, std::string("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"),
                           "urn:uuid:" + canonical, "URN:UUID:" + canonical, "{" + canonical + "}",
                           std::string("6ba7b8109dad11d180b400c04fd430c8")}) {
    Result<UUID> id = ParseUUID(form);
    ASSERT_TRUE(id.ok()) << form << ": " << id.err().Message();
    EXPECT_EQ(*id, kNameSpaceDNS) << form;
    EXPECT_EQ(id->String(), canonical);
  }
  // The nil UUID has no valid version or variant; it parses because only length, punctuation and
  // hex digits are checked.
  Result<UUID> nil = ParseUUID("00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(nil.ok());
  EXPECT_TRUE(nil->IsNil());
  EXPECT_FALSE(kNameSpaceDNS.IsNil());
}

TEST(UUIDTest, ParseErrors) {
  struct Case {
    std::string input, want;
  } cases[] = {
      {"", "invalid UUID length: 0"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", "invalid UUID length: 35"},
      {"6ba7b810+9dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", "invalid UUID format"},
      {"6ba7b8109dad11d180b400c04fd430cx", "invalid UUID format"},
      {"urn:uuix:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "invalid urn prefix: \"urn:uuix:\""},
      {"(6ba7b810-9dad-11d1-80b4-00c04fd430c8)", "invalid UUID format"},
  };
  for (const Case& c : cases) {
    Result<UUID> r = ParseUUID(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.err().Message(), c.want);
  }
}

}  // namespace
}  // namespace quelt
