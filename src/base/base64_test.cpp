/*
 * Pins the base64 and hex codecs to exact output, round trips and error texts. The base64 tests
 * check known pairs in both directions, run every byte value through the four encodings and
 * compare the offsets reported for malformed input. The hex test covers both digit cases, odd
 * lengths and bad bytes. ASSERT guards a result before its value or error is used, so a failure
 * ends the test there.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace quelt {
namespace {

TEST(Base64Test, RFC4648Vectors) {
  struct Case {
    std::string plain, std, raw_std;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"sure.", "c3VyZS4=", "c3VyZS4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64::StdEncoding.EncodeToString(c.plain), c.std);
    EXPECT_EQ(base64::RawStdEncoding.EncodeToString(c.plain), c.raw_std);
    // The predicted length must equal the real one: the 4 bytes of "foob" take 8 characters with
    // padding and 6 without.
    EXPECT_EQ(base64::StdEncoding.EncodedLen(c.plain.size()), c.std.size());
    EXPECT_EQ(base64::RawStdEncoding.EncodedLen(c.plain.size()), c.raw_std.size());
    Result<std::string> std_back = base64::StdEncoding.DecodeString(c.std);
    ASSERT_TRUE(std_back.ok()) << c.std << ": " << std_back.err().Message();
    EXPECT_EQ(*std_back, c.plain);
    Result<std::string> raw_back = base64::RawStdEncoding.DecodeString(c.raw_std);
    ASSERT_TRUE(raw_back.ok()) << c.raw_std << ": " << raw_back.err().Message();
    EXPECT_EQ(*raw_back, c.plain);
  }
}

TEST(Base64Test, URLAlphabetAndEveryByte) {
  // These 24 bits split into the six-bit values 62, 63, 62, 63, the only two on which the
  // alphabets differ.
  std::string bytes = "\xfb\xff\xbf";
  EXPECT_EQ(base64::StdEncoding.EncodeToString(bytes), "+/+/");
  EXPECT_EQ(base64::URLEncoding.EncodeToString(bytes), "-_-_");
  EXPECT_EQ(base64::URLEncoding.EncodeToString("\xfb\xff"), "-_8=");
  EXPECT_EQ(base64::RawURLEncoding.EncodeToString("\xfb\xff"), "-_8");
  // One alphabet's characters are corrupt input for the other.
  EXPECT_FALSE(base64::StdEncoding.DecodeString("-_8=").ok());
  EXPECT_FALSE(base64::RawURLEncoding.DecodeString("+/8").ok());

  std::string all;
  // The counter is an int because an unsigned char could never reach 256 and the loop would not
  // end.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (const base64::Encoding* enc : {&base64::StdEncoding, &base64::URLEncoding,
                                      &base64::RawStdEncoding, &base64::RawURLEncoding}) {
    // Lengths 0 and 255 leave no partial group of three, 1 and 256 leave one byte over and 2
    // leaves two, so each padding shape is tried.
    for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{255}, size_t{256}}) {
      std::string in = all.substr(0, n);
      Result<std::string> back = enc->DecodeString(enc->EncodeToString(in));
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(*back, in);
    }
  }
}

TEST(Base64Test, CorruptInputOffsets) {
  // Offsets as the reference decoder reports them; -1 means the input is valid.
  struct Case {
    std::string input;
    // Missing padding is reported at the end of the input ("AA=" gives 3), an incomplete group
    // without padding at its first character ("AAAAAA" gives 4), and trailing data at its first
    // byte ("AA==A" gives 4).
    int offset;
  } cases[] = {
      {"", -1},       {"\n", -1},         {"AAA=\n", -1}, {"AAAA\n", -1}, {"!!!!", 0},
      {"====", 0},    {"x===", 1},        {"=AAA", 0},    {"A=AA", 1},    {"AA=A", 2},
      {"AA==A", 4},   {"AAA=AAAA", 4},    {"AAAAA", 4},   {"AAAAAA", 4},  {"A=", 1},
      {"A==", 1},     {"AA=", 3},         {"AA==", -1},   {"AAA=", -1},   {"AAAA", -1},
      {"AAAAAA=", 7}, {"YWJjZA=====", 8}, {"A!\n", 1},    {"A=\n", 1},    {"Zm9v\r\nYmFy", -1},
  };
  for (const Case& c : cases) {
    Result<std::string> r = base64::StdEncoding.DecodeString(c.input);
    if (c.offset < 0) {
      EXPECT_TRUE(r.ok()) << c.input << ": " << r.err().Message();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.err().Message(), "illegal base64 data at input byte " + std::to_string(c.offset))
        << c.input;
    const auto* typed = As<base64::CorruptInputError>(r.err());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->offset(), c.offset);
  }
  // Without padding: '=' is itself corrupt, and a lone trailing character cannot decode.
  Result<std::string> padded = base64::RawStdEncoding.DecodeString("Zg==");
  ASSERT_FALSE(padded.ok());
  EXPECT_EQ(padded.err().Message(), "illegal base64 data at input byte 2");
  // The fifth character carries six bits, too few for a byte, so the error names offset 4, where
  // its group starts.
  Result<std::string> lone = base64::RawURLEncoding.DecodeString("Zm9vY");
  ASSERT_FALSE(lone.ok());
  EXPECT_EQ(lone.err().Message(), "illegal base64 data at input byte 4");
}

TEST(HexTest, EncodeDecodeAndErrors) {
  // The explicit length keeps the leading zero byte, at which a plain C string would end.
  EXPECT_EQ(hex::EncodeToString(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(*hex::DecodeString("0001ABff"), std::string("\x00\x01\xab\xff", 4));
  EXPECT_EQ(*hex::DecodeString(""), "");

  // The message shows the byte as a code point: e9 becomes U+00E9 with its two-byte UTF-8 form in
  // quotes, while a line feed gets no quoted character.
  struct Case {
    std::string input, want;
  } cases[] = {
      {"0", "encoding/hex: odd length hex string"},
      {"abc", "encoding/hex: odd length hex string"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"g0", "encoding/hex: invalid byte: U+0067 'g'"},
      {"00g", "encoding/hex: invalid byte: U+0067 'g'"},  // a bad digit beats the odd length
      {"0\n", "encoding/hex: invalid byte: U+000A"},
      {"0\xe9", "encoding/hex: invalid byte: U+00E9 '\xc3\xa9'"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = hex::DecodeString(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.err().Message(), c.want);
  }
  // Matches the shared error value itself, which the text comparison above does not prove.
  EXPECT_TRUE(Is(hex::DecodeString("abc").err(), hex::ErrLength));
}

}  // namespace
}  // namespace quelt
