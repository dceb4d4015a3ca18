/*
 * Checks the stream decoder, the prefix scan beneath it and the one-shot limit function with byte
 * sequences cut at chosen places. Stream cases feed their chunks in order to one decoder and
 * compare the text after each chunk, then the final encoding, so a case shows both when text
 * appears and which mode the stream settled in.
 */
#include "tools/exec_output_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt::tools {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";
const std::string kEuro = "\xE2\x82\xAC";

struct Chunk {
  // Bytes go in with the final flag, and want is what that single call must return, not the text
  // gathered so far.
  std::string bytes;
  bool final;
  std::string want;
};

TEST(ExecOutputDecoderTest, Streams) {
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    execOutputEncoding want_encoding;
  };
  // Some literals are split, as in "\xAC" "b", because b is a hex digit and would otherwise be
  // read as part of the escape.
  const Case cases[] = {
      {"euro split after its second byte",
       {{"a\xE2\x82", false, "a"},
        {"\xAC"
         "b",
         false, kEuro + "b"}},
       execOutputEncodingUTF8},
      {"the same split with final on the first chunk",
       {{"a\xE2\x82", true, "a" + kFFFD}},
       execOutputEncodingUnknown},
      {"latin-1 before any UTF-8 turns the stream legacy",
       {{"\xE9x", false, kFFFD + "x"}, {"\xE9", false, kFFFD}},
       execOutputEncodingLegacy},
      {"a lone lead byte at the end waits, then turns legacy",
       {{"ok\xE9", false, "ok"}, {"x", false, kFFFD + "x"}},
       execOutputEncodingLegacy},
      {"legacy passes whole characters but not split ones",
       {{"\xFFz", false, kFFFD + "z"},
        {kEuro, false, kEuro},
        {"\xE2\x82", false, kFFFD},
        {"\xAC", false, kFFFD}},
       execOutputEncodingLegacy},
      {"UTF-8 with an invalid byte and a cut character emits all of it",
       {{kEuro, false, kEuro},
        {"a\xFF"
         "b\xE2\x82",
         false, "a" + kFFFD + "b" + kFFFD}},
       execOutputEncodingUTF8},
      {"UTF-8 keeps a cut character for the next chunk",
       {{kEuro + "\xE2", false, kEuro}, {"\x82\xAC", true, kEuro}},
       execOutputEncodingUTF8},
      {"ASCII never changes the state",
       {{"plain ", false, "plain "}, {"text\n", true, "text\n"}, {"", true, ""}},
       execOutputEncodingUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new decoder for each case keeps the mode and pending bytes of one stream out of the next.
    execOutputStreamDecoder decoder;
    for (const Chunk& chunk : c.chunks) {
      EXPECT_EQ(decoder.Decode(chunk.bytes, chunk.final), chunk.want);
    }
    EXPECT_EQ(decoder.encoding(), c.want_encoding);
  }
}

TEST(ExecOutputDecoderTest, CompleteUTF8Prefix) {
  struct Case {
    std::string bytes;
    size_t n;
    bool invalid;
  };
  // In the last row a real U+FFFD counts as valid text, giving 3 + 3 = 6 bytes.
  const Case cases[] = {
      {"abc", 3, false},
      {"a\xE2", 1, false},
      {"a\xE2\x82", 1, false},
      {"a\xE0\x80", 1, true},       // 0x80 cannot follow 0xE0
      {"a\xF0\x80", 1, true},       // nor after 0xF0
      {"a\xF4\x90", 1, true},       // nor 0x90 after 0xF4
      {"a\xF0\x90\x80", 1, false},  // a four-byte character cut after three
      {"a\xF0\x90"
       "b",
       1, true},           // third byte not a continuation
      {"a\xC0", 1, true},  // cannot lead a character
      {"\xE2\x82"
       "b",
       0, true},
      {kEuro + kFFFD, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const utf8PrefixResult r = completeUTF8Prefix(c.bytes);
    EXPECT_EQ(r.n, c.n);
    EXPECT_EQ(r.invalid, c.invalid);
  }
}

TEST(ExecOutputDecoderTest, DecodePrefix) {
  // The limit of 20000 keeps 19998 letters and two of the euro sign's three bytes, and that
  // partial character is dropped.
  const std::string head(19998, 'x');
  EXPECT_EQ(decodeExecOutputPrefix(head + kEuro, 20000), head);
  // The first four bytes are 0xFF, a, 0xE2 and 0x82. The invalid start makes the stream legacy, so
  // the cut character is replaced instead of dropped.
  EXPECT_EQ(decodeExecOutputPrefix("\xFF"
                                   "a" +
                                       kEuro,
                                   4),
            kFFFD + "a" + kFFFD);
  // Three bytes fit within the limit, so the whole input is decoded with replacement.
  EXPECT_EQ(decodeExecOutputPrefix("ab\xFF", 10), "ab" + kFFFD);
  EXPECT_EQ(decodeExecOutputPrefix("abc", 0), "");
  EXPECT_EQ(decodeExecOutputPrefix("abc", -1), "");
}

}  // namespace
}  // namespace quelt::tools
