/*
 * Checks detection on files in a temporary folder and on plain byte strings, then the exact
 * wording of the refusal. The two UTF-16 samples serve both kinds of detection, and the
 * little-endian one also feeds the message.
 */
#include "tools/file_encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "base/path.h"

namespace quelt::tools {
namespace {

// The explicit lengths keep the embedded zero bytes: built from the bare literal, the second
// string would stop after "h" instead of holding three two-byte units.
const std::string kUTF16LE = std::string("\xFF\xFE", 2) + std::string("h\0i\0\n\0", 6);
const std::string kUTF16BE = std::string("\xFE\xFF", 2) + std::string("\0h\0i", 4);

TEST(FileEncodingTest, OfFiles) {
  std::string dir = *MkdirTemp("", "file-encoding-test-*");
  struct Case {
    std::string name;
    std::string content;
    // Empty when fileEncoding must recognise nothing, as for a zero byte or a lone Latin-1 byte;
    // an empty file counts as UTF-8.
    std::optional<std::string> want;  // the encoding's name
    bool bom = false;
  };
  const std::vector<Case> cases = {
      {"utf16le", kUTF16LE, "UTF-16LE", true},
      {"utf16be", kUTF16BE, "UTF-16BE", true},
      {"utf8", "plain\n", "UTF-8"},
      {"utf8bom", "\xEF\xBB\xBFmarked\n", "UTF-8", true},
      {"empty", "", "UTF-8"},
      {"binary", std::string("a\0b", 3), std::nullopt},
      {"latin1", "caf\xE9", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string p = filepath::Join(dir, c.name);
    ASSERT_FALSE(WriteFile(p, c.content));
    std::optional<textutil::Encoding> got = fileEncoding(p);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    // The assertion above has matched both sides, so nothing was wanted here and there is no name
    // to compare.
    if (!got) continue;
    EXPECT_EQ(got->Name, *c.want) << c.name;
    EXPECT_EQ(got->BOM, c.bom) << c.name;
  }
  EXPECT_FALSE(fileEncoding(filepath::Join(dir, "missing")));
  EXPECT_FALSE(fileEncoding(dir));
  RemoveAll(dir).IgnoreError();
}

TEST(FileEncodingTest, NonUTF8OnlyForRecognisedOtherEncodings) {
  // 1200 and 1201 are the Windows code pages for little-endian and big-endian UTF-16.
  EXPECT_EQ(nonUTF8Encoding(kUTF16LE)->CodePage, 1200u);
  EXPECT_EQ(nonUTF8Encoding(kUTF16BE)->CodePage, 1201u);
  EXPECT_FALSE(nonUTF8Encoding("plain"));
  // A byte order mark alone does not make text foreign: marked UTF-8 is still UTF-8.
  EXPECT_FALSE(nonUTF8Encoding("\xEF\xBB\xBFmarked"));
  EXPECT_FALSE(nonUTF8Encoding(std::string("a\0b", 3)));
}

TEST(FileEncodingTest, RefusalText) {
  EXPECT_EQ(
      nonUTF8TextError("write_file", "notes.txt", *nonUTF8Encoding(kUTF16LE)).Message(),
      "write_file cannot change notes.txt: it is UTF-16LE text with a byte order mark (BOM), and "
      "write_file writes only UTF-8 text, which would garble it for programs that expect "
      "UTF-16LE. Change it with exec and keep the encoding and the BOM: in Python, open the file "
      "with encoding=\"utf-16\"; in PowerShell, use [IO.File]::ReadAllText($path, "
      "[Text.Encoding]::GetEncoding(1200)) and [IO.File]::WriteAllText($path, $text, "
      "[Text.Encoding]::GetEncoding(1200)). Convert it to UTF-8 only if the user asks.");
}

}  // namespace
}  // namespace quelt::tools
