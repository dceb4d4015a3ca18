/*
 * Exercises detection and decoding on tables of bytes, then on streams. Each block goes through
 * both DetectText and DecodeText, which must agree. PieceReader feeds DetectReader in small or
 * large pieces and counts what was taken, so the tests can check the verdict and also where
 * reading stopped. A real file in a temporary folder covers FileReader and a cancelled context.
 */
#include "textutil/encoding.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/path.h"

namespace quelt::textutil {
namespace {

using namespace std::string_literals;

// BOM is true here because Encoding's equality compares all fields, and UTF-16 is detected only by
// its mark.
const Encoding kLE{"UTF-16LE", 1200, true};
const Encoding kBE{"UTF-16BE", 1201, true};
const Encoding kUTF8BOM{"UTF-8", 65001, true};
const std::string kFFFD = "\xEF\xBF\xBD";
const std::string kEuro = "\xE2\x82\xAC";  // a three-byte character

TEST(EncodingTest, Properties) {
  EXPECT_TRUE(UTF8.IsUTF8());
  EXPECT_FALSE(kLE.IsUTF8());
  EXPECT_EQ(UTF8.BOMLen(), 0);
  EXPECT_EQ(kUTF8BOM.BOMLen(), 3);
  EXPECT_EQ(kLE.BOMLen(), 2);
  EXPECT_EQ(kBE.BOMLen(), 2);
  EXPECT_EQ(Encoding{}.BOMLen(), 0);
  EXPECT_EQ(UTF8.Newline(), "\n");
  // The s suffix keeps the NUL in the expected string; a plain literal would end at it. The tables
  // below use it for the same reason.
  EXPECT_EQ(kLE.Newline(), "\n\0"s);
  EXPECT_EQ(kBE.Newline(), "\0\n"s);
}

TEST(EncodingTest, DetectAndDecodeBlocks) {
  struct Case {
    const char* name;
    std::string data;
    bool partial;
    std::optional<Encoding> encoding;  // nullopt: not text
    std::string text;                  // what DecodeText gives when it is text
  };
  // Several cut endings come in both forms. "ab" E2 82 is refused as a whole file but gives "ab"
  // when partial; FF FE 41 00 42 gives "A" and U+FFFD when whole, and "A" alone when partial.
  const std::vector<Case> cases = {
      {"empty", "", false, UTF8, ""},
      {"ascii", "hello\n", false, UTF8, "hello\n"},
      {"utf16le", "\xFF\xFE\x41\x00\x42\x00"s, false, kLE, "AB"},
      {"utf16be", "\xFE\xFF\x00\x41"s, false, kBE, "A"},
      {"utf16le NUL unit", "\xFF\xFE\x41\x00\x00\x00"s, false, std::nullopt, ""},
      {"utf32le is not utf16le", "\xFF\xFE\x00\x00\x41\x00\x00\x00"s, false, std::nullopt, ""},
      {"utf8 with BOM", "\xEF\xBB\xBFh\xC3\xA9", false, kUTF8BOM, "h\xC3\xA9"},
      {"NUL inside utf8", "ab\0cd"s, false, std::nullopt, ""},
      {"NUL at the end", "abc\0"s, true, std::nullopt, ""},
      {"latin-1", "\xE9", false, std::nullopt, ""},
      {"latin-1 when partial", "caf\xE9 ", true, std::nullopt, ""},
      {"cut three-byte char, partial", "ab\xE2\x82", true, UTF8, "ab"},
      {"cut three-byte char, whole", "ab\xE2\x82", false, std::nullopt, ""},
      {"cut lead byte, partial", "ab\xF0", true, UTF8, "ab"},
      {"cut four-byte char, partial", "ab\xF0\x9F\x98", true, UTF8, "ab"},
      {"complete four-byte char", "ab\xF0\x9F\x98\x80", true, UTF8, "ab\xF0\x9F\x98\x80"},
      // An impossible second byte is kept, so the block is refused rather than trimmed.
      {"bad second byte, partial", "ab\xE0\x80", true, std::nullopt, ""},
      {"surrogate encoded in utf8", "\xED\xA0\x80", false, std::nullopt, ""},
      {"utf16 odd length", "\xFF\xFE\x41\x00\x42"s, false, kLE, "A" + kFFFD},
      {"utf16 odd length, partial", "\xFF\xFE\x41\x00\x42"s, true, kLE, "A"},
      {"utf16 dangling high surrogate, partial", "\xFF\xFE\x41\x00\x3D\xD8"s, true, kLE, "A"},
      {"utf16 dangling high surrogate, whole", "\xFF\xFE\x41\x00\x3D\xD8"s, false, kLE,
       "A" + kFFFD},
      {"utf16 pair", "\xFF\xFE\x3D\xD8\x00\xDE"s, false, kLE, "\xF0\x9F\x98\x80"},
      {"utf16 lone low surrogate", "\xFE\xFF\xDC\x00\x00\x41"s, false, kBE, kFFFD + "A"},
      {"utf16 high then non-low", "\xFF\xFE\x3D\xD8\x41\x00"s, false, kLE, kFFFD + "A"},
      {"utf16 BMP char", "\xFE\xFF\x20\xAC"s, false, kBE, kEuro},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DetectText(c.data, c.partial), c.encoding);
    DecodedText d = DecodeText(c.data, c.partial);
    EXPECT_EQ(d.ok, c.encoding.has_value());
    if (c.encoding) {
      EXPECT_EQ(d.encoding, *c.encoding);
      EXPECT_EQ(d.text, c.text);
    } else {
      // A refused block must carry the empty encoding, not the one its first bytes hinted at.
      EXPECT_EQ(d.encoding, Encoding{});
      EXPECT_EQ(d.text, c.data);  // handed back unchanged
    }
  }
}

TEST(EncodingTest, DecodeAs) {
  struct Case {
    const char* name;
    std::string data;
    Encoding encoding;
    bool partial;
    std::string want;
  };
  // The number of replacements is the point of several cases: three bad bytes in a row give one
  // U+FFFD, while a genuine U+FFFD followed by a bad byte gives two, because the genuine one is
  // not part of a bad run. UTF-16 data here has no mark, as in a later block of a file.
  const std::vector<Case> cases = {
      {"valid utf8", "h\xC3\xA9", UTF8, false, "h\xC3\xA9"},
      {"one run of bad bytes, one replacement", "a\xFF\xFE\x80z", UTF8, false, "a" + kFFFD + "z"},
      {"separated bad bytes",
       "\xFF"
       "a\xFF",
       UTF8, false, kFFFD + "a" + kFFFD},
      {"encoded U+FFFD is kept", kFFFD + "\xFF", UTF8, false, kFFFD + kFFFD},
      {"unfinished char, partial", "ab\xE2\x82", UTF8, true, "ab"},
      {"unfinished char, whole", "ab\xE2\x82", UTF8, false, "ab" + kFFFD},
      {"utf16le, no BOM in later block", "\x41\x00\xAC\x20"s, kLE, false, "A" + kEuro},
      {"utf16be odd, partial", "\x00\x41\x00"s, kBE, true, "A"},
      {"utf16be odd, whole", "\x00\x41\x00"s, kBE, false, "A" + kFFFD},
      {"utf16le high surrogate at end, partial", "\x41\x00\x3D\xD8"s, kLE, true, "A"},
      {"unknown code page", "x\xC0\xC1y", Encoding{"x", 1252, false}, true, "x" + kFFFD + "y"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeAs(c.data, c.encoding, c.partial), c.want) << c.name;
  }
}

// A stream served in pieces of at most `step` bytes, recording how much was asked for.
class PieceReader final : public Reader {
 public:
  // By default the stream ends with ErrEOF; a set fail_at_end is returned in its place once the
  // data has run out.
  PieceReader(std::string data, size_t step, Error fail_at_end = Error())
      : data_(std::move(data)), step_(step), fail_at_end_(std::move(fail_at_end)) {}

  Result<size_t> Read(const Context&, std::span<char> buf) override {
    if (pos_ == data_.size()) return fail_at_end_ ? fail_at_end_ : ErrEOF;
    // The smallest of the room in buf, the step and what is left. While data remains this is at
    // least 1 for a non-empty buf and a step above zero, as Reader requires.
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  size_t step_;
  Error fail_at_end_;
  size_t pos_ = 0;
};

// Appends whole units until the size is reached, so no character is cut but the result may run
// over: a three-byte unit and 204800 bytes give 204801.
std::string Repeat(std::string_view unit, size_t bytes) {
  std::string s;
  while (s.size() < bytes) s += unit;
  return s;
}

TEST(DetectReaderTest, ClassifiesStreams) {
  // A unit is 3 + 2 + 2 = 7 bytes. With no byte below 0x40, ChunkEnd has to fall back on
  // CompleteUTF8Prefix. As 65536 = 7 * 9362 + 2, the first 64 KiB end two bytes into a euro sign,
  // and those two bytes must be carried over.
  const std::string letters = Repeat(kEuro +
                                         "\xC3\xA9"
                                         "ab",
                                     200 << 10);  // no byte below 0x40
  struct Case {
    const char* name;
    std::string data;
    std::optional<Encoding> want;
  };
  // The cases with a fault in a later chunk put it behind more than 200 KiB of letters, past the
  // third chunk, so a verdict from the first chunk alone would fail them.
  const std::vector<Case> cases = {
      {"empty", "", UTF8},
      {"short", "hi\n", UTF8},
      // 64 KiB boundaries fall inside characters; the chunks must be cut before them.
      {"200 KiB of letters", letters, UTF8},
      {"three-byte characters only", Repeat(kEuro, 200 << 10), UTF8},
      {"text with spaces and lines", Repeat("h\xC3\xA9llo w\xC3\xB6rld " + kEuro + "\n", 300 << 10),
       UTF8},
      {"BOM is remembered from the first chunk", "\xEF\xBB\xBF" + letters, kUTF8BOM},
      {"utf16 stream", "\xFF\xFE" + Repeat("A\0"s, 100 << 10), kLE},
      {"NUL in a later chunk", letters + "\0"s + letters, std::nullopt},
      {"invalid byte in a later chunk", letters + "\xFF" + letters, std::nullopt},
      {"unfinished character at the end", letters + "\xE2\x82", std::nullopt},
      {"BOM later on is just text", "a" + std::string("\xFF\xFE"), std::nullopt},
  };
  for (const Case& c : cases) {
    // With a step of 1000, Fill needs 66 reads for the first 64 KiB; with 1 MiB, one read fills
    // the buffer. The verdict must not depend on this.
    for (size_t step : {size_t(1000), size_t(1) << 20}) {
      PieceReader r(c.data, step);
      EXPECT_EQ(DetectReader(Background(), r), c.want) << c.name << ", step " << step;
    }
  }
}

TEST(DetectReaderTest, StopsEarlyAndFailsOnReadError) {
  // UTF-16 is decided by the first chunk; a bad chunk ends the scan.
  PieceReader utf16("\xFE\xFF" + Repeat("\0A"s, 1 << 20), 1 << 20);
  EXPECT_EQ(DetectReader(Background(), utf16), kBE);
  // Exactly one buffer was taken, although more than 1 MiB was on offer.
  EXPECT_EQ(utf16.consumed(), size_t(64 << 10));

  PieceReader binary("\0"s + Repeat("a", 1 << 20), 1 << 20);
  EXPECT_EQ(DetectReader(Background(), binary), std::nullopt);
  // The NUL is the very first byte, yet a whole buffer is consumed, because Fill completes it
  // before the scan looks at it.
  EXPECT_EQ(binary.consumed(), size_t(64 << 10));

  // What was read before the failure is valid text, but a read error still means nullopt, not a
  // verdict on that part.
  PieceReader failing("good text", 4, NewError("disk on fire"));
  EXPECT_EQ(DetectReader(Background(), failing), std::nullopt);

  // Cancelled before use, so the second scan below must stop at its first read.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Result<std::string> dir = MkdirTemp("", "textutil-test-*");
  ASSERT_TRUE(dir.ok());
  std::string path = filepath::Join(*dir, "f.txt");
  ASSERT_TRUE(WriteFile(path, "plain text\n").ok());
  Result<File> f = File::Open(path);
  ASSERT_TRUE(f.ok());
  FileReader live(*f);
  EXPECT_EQ(DetectReader(Background(), live), UTF8);
  // The first scan read to the end, and FileReader starts at the current offset. Rewinding leaves
  // the context as the only difference between the two scans.
  ASSERT_TRUE(f->Seek(0, SEEK_SET).ok());
  FileReader cancelled(*f);
  EXPECT_EQ(DetectReader(ctx, cancelled), std::nullopt);
  ASSERT_TRUE(RemoveAll(*dir).ok());
}

}  // namespace
}  // namespace quelt::textutil
