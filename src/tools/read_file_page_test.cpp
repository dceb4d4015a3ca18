/*
 * Tests paging through real temporary files and the newline search on raw bytes. The fixture
 * writes each content to a new file, pages it and compares the formatted text or the error
 * message. Further tests check the line and byte limits, binary detection, and the counting limit
 * on a 100 MiB file.
 */
#include "tools/read_file_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/file.h"
#include "base/path.h"

namespace quelt::tools {
namespace {

std::string Lines(int n, const std::string& body = "line") {
  std::string out;
  for (int i = 1; i <= n; ++i) out += body + std::to_string(i) + "\n";
  return out;
}

std::string UTF16LE(std::u16string_view text) {
  // The explicit lengths here and in later literals matter where a string holds NUL bytes, which
  // would otherwise end it; the two bytes here are the little-endian byte order mark.
  std::string out("\xFF\xFE", 2);
  for (char16_t c : text) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

class ReadFilePageTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *MkdirTemp("", "read-page-test-*"); }
  void TearDown() override { RemoveAll(dir_).IgnoreError(); }

  std::string Write(std::string_view content) {
    // The counter gives every call its own file, so one test can write many contents without
    // overwriting an earlier one.
    std::string p = filepath::Join(dir_, "f" + std::to_string(++files_));
    // WriteFile returns an Error, which is true when set, so false means success.
    EXPECT_FALSE(WriteFile(p, content));
    return p;
  }
  // read_file's text for content, or the error's text.
  std::string Read(std::string_view content, int64_t offset = 1, int64_t limit = 2000) {
    quelt::Result<readFilePage> page = readFileLines(Background(), Write(content), offset, limit);
    if (!page.ok()) return "error: " + page.err().Message();
    return formatReadFilePage("f.txt", *page);
  }

  std::string dir_;
  int files_ = 0;
};

// Each row compares the whole answer, header included. The empty file is asked for offset 5 to
// show that a file without lines gives no offset error. In the UTF-16LE row, U+0A41 followed by
// U+0100 contains the newline bytes at an odd offset and must stay one line; its seven units and
// the mark make 16 bytes. The two long-line rows reach the cut differently: 3000 ASCII bytes are
// kept whole and cut by characters, while 20000 bytes already exceed what is kept.
TEST_F(ReadFilePageTest, Pages) {
  struct Case {
    std::string name;
    std::string content;
    int64_t offset, limit;
    std::string want;
  };
  const std::string header = "File: f.txt (lines ";
  const std::vector<Case> cases = {
      {"empty", "", 5, 2000, "File: f.txt (empty, 0 bytes)"},
      {"only a byte order mark", "\xEF\xBB\xBF", 1, 2000, "File: f.txt (empty, 3 bytes)"},
      {"no final newline", "a\nb", 1, 2000, header + "1-2 of 2; 3 bytes)\n1\ta\n2\tb"},
      {"final newline", "a\nb\n", 1, 2000, header + "1-2 of 2; 4 bytes)\n1\ta\n2\tb"},
      {"one newline", "\n", 1, 2000, header + "1-1 of 1; 1 bytes)\n1\t"},
      {"carriage returns stay", "a\r\nb", 1, 2000, header + "1-2 of 2; 4 bytes)\n1\ta\r\n2\tb"},
      {"window", "a\nb\nc\nd\n", 2, 2,
       header + "2-3 of 4; 8 bytes)\n2\tb\n3\tc\n"
                "[Truncated. Continue with offset: 4]"},
      {"byte order mark skipped", "\xEF\xBB\xBFx\n", 1, 2000, header + "1-1 of 1; 5 bytes)\n1\tx"},
      {"offset past the end", "a\nb\nc\n", 5, 2000,
       "error: offset 5 is past the end of the file (3 lines)"},
      {"long ASCII line", std::string(3000, 'a'), 1, 2000,
       header + "1-1 of 1; 3000 bytes)\n1\t" + std::string(2000, 'a') +
           "\u2026 [line truncated: 3000 bytes]"},
      {"long two-byte line",
       [] {
         std::string s;
         for (int i = 0; i < 10000; ++i) s += "\u00e9";
         return s;
       }(),
       1, 2000,
       [&] {
         std::string s;
         for (int i = 0; i < 2000; ++i) s += "\u00e9";
         return header + "1-1 of 1; 20000 bytes)\n1\t" + s + "\u2026 [line truncated: 20000 bytes]";
       }()},
      {"UTF-16LE", UTF16LE(u"h\u00e9\n\u0a41\u0100\nz"), 1, 2000,
       header + "1-3 of 3; 16 bytes; UTF-16LE text)\n1\th\u00e9\n2\t\u0a41\u0100\n3\tz"},
      {"invalid UTF-8", "caf\xE9\nok\n", 1, 2000,
       header +
           "1-2 of 2; 8 bytes; not valid UTF-8, undecodable bytes shown as U+FFFD)\n1\tcaf\uFFFD\n"
           "2\tok"},
      {"NUL makes it binary", std::string("a\0b\n", 4), 1, 2000,
       "error: binary file (application/octet-stream, 4 bytes)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.content, c.offset, c.limit), c.want) << c.name;
}

TEST_F(ReadFilePageTest, LineAndByteLimits) {
  // Exactly 2000 lines fill the page without a continuation note; one line more adds the note but
  // does not change what is shown.
  const std::string two_thousand = Read(Lines(2000));
  EXPECT_TRUE(two_thousand.starts_with("File: f.txt (lines 1-2000 of 2000; ")) << two_thousand;
  EXPECT_EQ(two_thousand.find("[Truncated"), std::string::npos);
  const std::string more = Read(Lines(2001));
  EXPECT_TRUE(more.starts_with("File: f.txt (lines 1-2000 of 2001; "));
  EXPECT_TRUE(more.ends_with("\n2000\tline2000\n[Truncated. Continue with offset: 2001]"));

  // Lines of 100 bytes: the page stops before the budget of 50000 bytes is passed.
  std::string content;
  for (int i = 0; i < 1000; ++i) content += std::string(100, 'x') + "\n";
  quelt::Result<readFilePage> page = readFileLines(Background(), Write(content), 1, 2000);
  ASSERT_TRUE(page.ok());
  size_t budget = 0;
  for (const std::string& line : page->lines) budget += line.size() + 1;
  // The cost of the first line left out: its digits, the tab, 100 bytes of text and the newline.
  // Adding it must pass the budget, which proves that the page did not stop too early.
  const size_t next_len = std::to_string(page->next).size() + 1 + 100 + 1;
  EXPECT_LE(budget, 50000u);
  EXPECT_GT(budget + next_len, 50000u);
  EXPECT_EQ(page->next, static_cast<int64_t>(page->lines.size()) + 1);
  EXPECT_EQ(page->total, 1000);
  // The page is full long before the end, yet the total is exact and the hash covers the whole
  // content, because hashing carries the read to the end.
  EXPECT_TRUE(page->totalExact);
  EXPECT_TRUE(page->snapshot.hashed);
  EXPECT_EQ(page->snapshot.sum, Sha256(content));
  EXPECT_EQ(page->snapshot.size, static_cast<int64_t>(content.size()));
}

TEST_F(ReadFilePageTest, BinaryDetectionLooksAtTheFirstChunkOnly) {
  // The NUL lies at offset 70000, beyond the first chunk of 65536 bytes, so the file is already
  // accepted as text when it is read.
  std::string late_nul(70000, 'a');
  late_nul += std::string("\0\n", 2);
  EXPECT_TRUE(Read(late_nul).starts_with("File: f.txt (lines 1-1 of 1; 70002 bytes)"));

  auto binary = [&](std::string content) -> std::string {
    quelt::Result<readFilePage> page = readFileLines(Background(), Write(content), 1, 2000);
    // The error is looked up by type, so text content or another kind of failure yields "not
    // binary" and fails the comparison.
    const auto* err = As<readFileBinaryError>(page.err());
    return err ? readFileBinaryMessage("x.bin", *err) : "not binary";
  };
  EXPECT_EQ(binary(std::string("%PDF-1.4\n\0\0", 11)),
            "x.bin is a binary file (application/pdf, 11 bytes); read_file shows only text. Use "
            "read_pdf_text to extract its text.");
  EXPECT_EQ(binary(std::string("PK\x03\x04\0\0", 6)),
            "x.bin is a binary file (application/zip, 6 bytes); read_file shows only text. "
            "Inspect it with a script through exec if you need its contents.");
  EXPECT_TRUE(Is(readFileLines(Background(), dir_, 1, 2000).err(), errReadFileDirectory));
}

TEST_F(ReadFilePageTest, HugeFileCountsOnlyTheFirst64MiB) {
  const std::string block = std::string(99, 'x') + "\n";
  std::string mib;
  while (mib.size() < (1 << 20)) mib += block;
  // The loop overshoots to 1048600 bytes and the cut leaves 1048576, so each block holds 10485
  // newlines and ends with 76 bytes of an unfinished line.
  mib.resize(1 << 20);
  const std::string path = filepath::Join(dir_, "huge.txt");
  {
    quelt::Result<File> f = File::Create(path);
    ASSERT_TRUE(f.ok());
    for (int i = 0; i < 100; ++i) ASSERT_FALSE(f->Write(mib));
  }
  quelt::Result<readFilePage> page = readFileLines(Background(), path, 1, 2000);
  ASSERT_TRUE(page.ok());
  EXPECT_FALSE(page->totalExact);
  // 64 MiB of mebibytes cut at their last 100-byte boundary: count the newlines read.
  int64_t per_mib = 0;
  for (char c : mib) per_mib += c == '\n';
  // Reading stops after 64 blocks, giving 64 * 10485 = 671040 lines. The line open at that point
  // is not counted, since Finish runs only at the end of input.
  EXPECT_EQ(page->total, per_mib * 64);
  EXPECT_FALSE(page->snapshot.hashed);
  // Without a hash the snapshot keeps the size from the file information, 100 MiB, rather than the
  // 64 MiB read.
  EXPECT_EQ(page->snapshot.size, 100 << 20);
  const size_t shown = page->lines.size();
  EXPECT_EQ(page->next, static_cast<int64_t>(shown) + 1);
  const std::string text = formatReadFilePage("huge.txt", *page);
  EXPECT_TRUE(text.starts_with("File: huge.txt (lines 1-" + std::to_string(shown) +
                               " of at least " + std::to_string(per_mib * 64) +
                               "; 104857600 bytes)\n"))
      << text.substr(0, 100);
}

TEST(IndexNewlineTest, TwoByteSequencesOnlyAtEvenOffsets) {
  const std::string nl("\n\0", 2);
  EXPECT_EQ(indexNewline(std::string("a\n\0b", 4), nl), -1);
  // The pair matches at offsets 1 and 3, both odd, so the search must go past each and still find
  // nothing.
  EXPECT_EQ(indexNewline(std::string("a\n\0\n\0", 5), nl), -1);
  EXPECT_EQ(indexNewline(std::string("a\0\n\0", 4), nl), 2);
  EXPECT_EQ(indexNewline("abc\n", "\n"), 3);
  // The newlines sit at offsets 2 and 6, which leaves the two bytes after offset 8.
  EXPECT_EQ(countNewlines(std::string("a\0\n\0b\0\n\0cc", 10), nl),
            (std::pair<int64_t, int64_t>{2, 2}));
  EXPECT_EQ(countNewlines("abc", "\n"), (std::pair<int64_t, int64_t>{0, 3}));
}

}  // namespace
}  // namespace quelt::tools
