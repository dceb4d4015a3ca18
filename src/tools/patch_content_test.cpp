/*
 * Checks the line model, the search and the whole update path from patch text to new file text.
 * UpdateOf sends a chunk body through the real parser, so the update and failure tables exercise
 * parser and applier together, and a change in either can break them. Failure messages are
 * compared in full because they are what the caller gets to see. The remaining tests call
 * seekSequence and normaliseUnicode directly.
 */
#include "tools/patch_content.h"

#include <gtest/gtest.h>

namespace quelt::tools {
namespace {

// body must end in a newline, since the end marker is appended straight after it. If parsing
// fails, the expectation is recorded and an operation without chunks is returned.
patchOp UpdateOf(std::string_view body) {
  auto ops =
      parsePatch("*** Begin Patch\n*** Update File: f.txt\n" + std::string(body) + "*** End Patch");
  EXPECT_TRUE(ops.ok()) << ops.err().Message();
  return ops.ok() && !ops->empty() ? ops->front() : patchOp{};
}

// lines and joined are separate columns because the round trip isn't exact for "a": it has no
// final newline and gains one.
TEST(PatchContentTest, LineModel) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
    std::string joined;
  };
  const Case cases[] = {
      {"", {}, ""},
      {"\n", {""}, "\n"},
      {"a", {"a"}, "a\n"},
      {"a\n", {"a"}, "a\n"},
      {"a\r\nb\n", {"a\r", "b"}, "a\r\nb\n"},
      // A final empty line survives the round trip.
      {"a\n\n", {"a", ""}, "a\n\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(splitLines(c.text), c.lines) << c.text;
    EXPECT_EQ(joinLines(c.lines), c.joined) << c.text;
  }
}

// In "trailing empty context line may be missing" the old lines are a, b and an empty line. Three
// don't fit a file of two, so the retry without the last one matches at 0. In "chunks in order"
// the first x moves the search to 1, and the second chunk finds the x at 2.
TEST(PatchContentTest, Updates) {
  struct Case {
    const char* name;
    std::string text;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"plain replacement", "a\nb\nc\n", " a\n-b\n+B\n c\n", "a\nB\nc\n"},
      {"trailing blanks in context keep file bytes", "a  \nb\n", " a\n-b\n+B\n", "a  \nB\n"},
      {"indentation differs", "    a\nb\n", " a\n-b\n+B\n", "    a\nB\n"},
      {"no-break space", "x\u00a0=\u00a01\ny\n", " x = 1\n-y\n+Y\n", "x\u00a0=\u00a01\nY\n"},
      {"curly quotes", "say \u201chi\u201d\nz\n", " say \"hi\"\n-z\n+Z\n",
       "say \u201chi\u201d\nZ\n"},
      {"first occurrence", "x\nx\n", "-x\n+y\n", "y\nx\n"},
      {"anchor narrows", "f\nx\ng\nx\n", "@@ g\n-x\n+y\n", "f\nx\ng\ny\n"},
      {"chunks in order", "x\nm\nx\n", "-x\n+1\n@@\n-x\n+2\n", "1\nm\n2\n"},
      {"end of file chunk takes last lines", "x\nm\nx\n", "-x\n+y\n*** End of File\n", "x\nm\ny\n"},
      {"added lines go to the end", "a\nb\n", "@@ a\n+c\n", "a\nb\nc\n"},
      {"added lines before a trailing empty line", "a\n\n", "+c\n", "a\nc\n\n"},
      {"trailing empty context line may be missing", "a\nb\n", " a\n-b\n+c\n\n", "a\nc\n"},
      {"no final newline gains one", "a\nb", "-b\n+c\n", "a\nc\n"},
      {"update leaving no lines", "a\n", "-a\n", ""},
      // A file that ends in an empty line keeps it.
      {"two final newlines kept", "a\nb\n\n", "-a\n+A\n", "A\nb\n\n"},
      {"empty last line added by the update is kept", "a\nb\n", " b\n+\n", "a\nb\n\n"},
      {"empty last line appended is kept", "a\n", "+b\n+\n", "a\nb\n\n"},
  };
  for (const Case& c : cases) {
    auto got = updatedPatchContent(c.text, UpdateOf(c.body));
    // ASSERT rather than EXPECT, because reading *got from a failed result would be invalid.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.err().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(PatchContentTest, Failures) {
  struct Case {
    const char* name;
    std::string text;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"context only chunk after a valid one", "a\nb\n", "-a\n+A\n@@\n b\n",
       "update f.txt has a hunk with no explicit '-' or '+' lines; @@ lines are anchors and are "
       "not edited"},
      {"anchor only before search start", "g\nx\ng\n", "-x\n+y\n@@ x\n-g\n+h\n",
       "failed to find @@ context \"x\" in f.txt (searched from line 3). Make sure the context "
       "line matches the file exactly — read the file first if unsure"},
      {"old lines missing", "a\n", "-b\n+c\n",
       "failed to find the old lines in f.txt (searched from line 1). The context/removed lines "
       "in your patch don't match the actual file content. Read the file first, then make sure "
       "your ' ' and '-' lines match exactly.\nExpected to find:\nb"},
      {"end of file chunk ignores earlier lines", "x\nm\n", "-x\n+y\n*** End of File\n",
       "failed to find the old lines in f.txt (searched from line 1). The context/removed lines "
       "in your patch don't match the actual file content. Read the file first, then make sure "
       "your ' ' and '-' lines match exactly.\nExpected to find:\nx"},
  };
  for (const Case& c : cases) {
    auto got = updatedPatchContent(c.text, UpdateOf(c.body));
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.err().Message(), c.message) << c.name;
  }
}

TEST(PatchContentTest, PreviewIsCutOnACharacterBoundary) {
  // 199 ASCII bytes then a three-byte character straddling the 200-byte cut.
  std::string line = std::string(199, 'a') + "\u20ac" + "tail";
  // The file holds only x, so the match fails and the old line ends up in the message. It is 206
  // bytes long, which is over the limit.
  auto got = updatedPatchContent("x\n", UpdateOf("-" + line + "\n+y\n"));
  ASSERT_FALSE(got.ok());
  const std::string& msg = got.err().Message();
  EXPECT_TRUE(msg.ends_with("Expected to find:\n" + std::string(199, 'a') + "..."))
      << msg.substr(msg.size() - 20);
}

TEST(PatchContentTest, SeekSequencePrefersEarlierPasses) {
  const std::vector<std::string> lines = {"a ", "b", "a", "b"};
  // The exact match at 2 wins over the trailing-blank match at 0.
  EXPECT_EQ(seekSequence(lines, {"a", "b"}, 0, false).index, 2u);
  // The trailing blank in the pattern makes index 0 a byte-equal match, so the first pass already
  // stops there.
  EXPECT_EQ(seekSequence(lines, {"a ", "b"}, 0, false).index, 0u);
  EXPECT_TRUE(seekSequence(lines, {}, 3, false).found);
  // An empty pattern matches where the search begins, without looking at the lines.
  EXPECT_EQ(seekSequence(lines, {}, 3, false).index, 3u);
  // Five pattern lines against four file lines: the size check has to answer before the unsigned
  // subtraction.
  EXPECT_FALSE(seekSequence(lines, {"a", "b", "a", "b", "c"}, 0, false).found);
  // The last window for two lines starts at 2, so a start of 3 leaves no candidate although the
  // pattern occurs in the file.
  EXPECT_FALSE(seekSequence(lines, {"a", "b"}, 3, false).found);
  // There is a b at 1 as well, but with eof only the window at the end is tried.
  EXPECT_EQ(seekSequence(lines, {"b"}, 0, true).index, 3u);
}

TEST(PatchContentTest, NormaliseUnicode) {
  // The characters are mostly the ends of the ranges, so an off-by-one in a bound shows up here.
  EXPECT_EQ(normaliseUnicode("\u2010\u2015\u2212 \u2018\u201b \u201c\u201f\u300a\u3011"),
            "--- '' \"\"\"\"");
  EXPECT_EQ(normaliseUnicode("\u00a0\u2002\u200a\u202f\u205f\u3000"), "      ");
  // U+2000, U+2001 and U+200B are kept; an invalid byte reads as U+FFFD.
  EXPECT_EQ(normaliseUnicode("\u2000\u2001\u200b"), "\u2000\u2001\u200b");
  // The byte 0xFF can't occur in UTF-8. One byte in becomes the three bytes of U+FFFD, and
  // decoding resumes at the z.
  EXPECT_EQ(normaliseUnicode("a\xffz"), "a\ufffdz");
}

}  // namespace
}  // namespace quelt::tools
