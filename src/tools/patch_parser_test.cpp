/*
 * Pins down what the patch parser accepts, what it returns and the exact text of its errors. Most
 * tests build an envelope, parse it and compare the fields of the resulting operations; the
 * failure table compares whole messages, line numbers included. No file is touched, so paths here
 * are plain strings. MustParse records a failure but returns an empty list, which is why tests
 * assert the size before they index into the result.
 */
#include "tools/patch_parser.h"

#include <gtest/gtest.h>

namespace quelt::tools {
namespace {

// The end marker follows body directly, so body must be empty or end in a newline, or the marker
// would be glued to its last line.
std::string Envelope(std::string_view body) {
  return "*** Begin Patch\n" + std::string(body) + "*** End Patch";
}

std::vector<patchOp> MustParse(std::string_view text) {
  auto ops = parsePatch(text);
  EXPECT_TRUE(ops.ok()) << ops.err().Message();
  return ops.ok() ? *ops : std::vector<patchOp>{};
}

TEST(ParsePatchTest, Failures) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"too short", "*** Begin Patch", "patch too short"},
      {"blank only", "  \n\t\n", "patch too short"},
      {"no begin", "*** Begn Patch\n*** End Patch", R"(first line must be "*** Begin Patch")"},
      {"begin checked first", "x\ny", R"(first line must be "*** Begin Patch")"},
      {"no end", "*** Begin Patch\n*** Add File: a\n+x", R"(last line must be "*** End Patch")"},
      {"second line starts nothing", Envelope("hello\n"), R"(unexpected line 2: "hello")"},
      {"header with leading blank", Envelope(" *** Add File: a\n"),
       R"(unexpected line 2: " *** Add File: a")"},
      {"empty line after add", Envelope("*** Add File: a\n+x\n\n*** Delete File: b\n"),
       R"(unexpected line 4: "")"},
      {"empty line before header in update",
       Envelope("*** Update File: a\n-x\n+y\n\n*** Delete File: b\n"), R"(unexpected line 5: "")"},
      {"empty line before end of file marker",
       Envelope("*** Update File: a\n-x\n+y\n\n*** End of File\n"), R"(unexpected line 5: "")"},
      {"at-signs glued to text", Envelope("*** Update File: a\n@@x\n"),
       R"(update file hunk for "a" is empty)"},
      {"update without chunk", Envelope("*** Update File: a\n*** Delete File: b\n"),
       R"(update file hunk for "a" is empty)"},
      {"move line out of place", Envelope("*** Delete File: a\n*** Move to: b\n"),
       R"(unexpected line 3: "*** Move to: b")"},
      {"unknown line after chunk", Envelope("*** Update File: a\n-x\n+y\nz\n"),
       R"(unexpected line 5: "z")"},
  };
  for (const Case& c : cases) {
    auto ops = parsePatch(c.text);
    // Stops the test here, since the next line reads the error of a result that must have failed.
    ASSERT_FALSE(ops.ok()) << c.name;
    EXPECT_EQ(ops.err().Message(), c.message) << c.name;
  }
}

TEST(ParsePatchTest, EnvelopeWhitespaceAndEmptyBody) {
  // Blanks around the envelope and around its markers are ignored, and an envelope without
  // operations is valid.
  EXPECT_TRUE(MustParse("\n\n  *** Begin Patch  \n*** End Patch\n\n").empty());
  auto ops = MustParse(" \n *** Begin Patch\n*** Delete File:  gone.txt \n *** End Patch \n");
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].kind, patchOpKind::kDelete);
  // The header constant already includes one blank; the second one and the trailing blank are
  // removed by trimming the path.
  EXPECT_EQ(ops[0].path, "gone.txt");
}

TEST(ParsePatchTest, AddContents) {
  auto ops =
      MustParse(Envelope("*** Add File: a.txt\n+one\n+\n+three\n*** Add File: empty.txt\n"
                         "*** Add File: a.txt\n+again\n"));
  ASSERT_EQ(ops.size(), 3u);
  // The lone "+" gives the empty middle line, and each line gets its own newline, so the contents
  // end in one.
  EXPECT_EQ(ops[0].contents, "one\n\nthree\n");
  EXPECT_EQ(ops[1].path, "empty.txt");
  // An add header followed at once by another header is a valid, empty file.
  EXPECT_EQ(ops[1].contents, "");
  // Duplicate operations are kept as written.
  EXPECT_EQ(ops[2].path, "a.txt");
  EXPECT_EQ(ops[2].contents, "again\n");
}

// A range header with text after the closing "@@" isn't dropped: the line no longer ends in "@@",
// so the text after the first "@@ " becomes the anchor. The last two cases show that the final
// anchor line decides, even when it is bare.
TEST(ParsePatchTest, AnchorLines) {
  struct Case {
    const char* anchor_lines;
    std::optional<std::string> anchor;
  };
  const Case cases[] = {
      {"@@\n", std::nullopt},
      {"@@ @@\n", std::nullopt},
      {"@@ -1,3 +1,4 @@\n", std::nullopt},
      {"@@ -1,3 +1,4 @@ def f():\n", "-1,3 +1,4 @@ def f():"},
      {"@@ def f():  \n", "def f():  "},
      {"@@ first\n@@ second\n", "second"},
      {"@@ first\n@@\n", std::nullopt},
  };
  for (const Case& c : cases) {
    // The "-x" line is needed: a bare "@@" with nothing after it makes no chunk, and the update
    // would be refused as empty.
    auto ops = MustParse(Envelope(std::string("*** Update File: a\n") + c.anchor_lines + "-x\n"));
    ASSERT_EQ(ops.size(), 1u) << c.anchor_lines;
    ASSERT_EQ(ops[0].chunks.size(), 1u) << c.anchor_lines;
    EXPECT_EQ(ops[0].chunks[0].changeContext, c.anchor) << c.anchor_lines;
  }
}

TEST(ParsePatchTest, ChunkLinesAndEmptyContextLines) {
  // A lone blank and an empty line are both empty context lines, also right before the end marker.
  auto ops = MustParse(Envelope("*** Update File: a\n@@\n keep\n \n-old\n+new\n\n"));
  ASSERT_EQ(ops.size(), 1u);
  const updateChunk& c = ops[0].chunks.at(0);
  // The last empty string comes from the empty line before the end marker. It is kept here;
  // dropping it when the file lacks it is left to the code that applies the chunk.
  EXPECT_EQ(c.oldLines, (std::vector<std::string>{"keep", "", "old", ""}));
  EXPECT_EQ(c.newLines, (std::vector<std::string>{"keep", "", "new", ""}));
  // "old" and "new" each take index 2 on their own side, so the final context line is at 3 in
  // both.
  EXPECT_EQ(c.contextRefs, (std::vector<contextLineRef>{{0, 0}, {1, 1}, {3, 3}}));
  EXPECT_TRUE(c.hasChange);
  EXPECT_FALSE(c.isEOF);
  EXPECT_FALSE(c.changeContext.has_value());
}

TEST(ParsePatchTest, EndOfFileMarkerAndSeveralChunks) {
  auto ops =
      MustParse(Envelope("*** Update File: a\n@@ one\n-x\n+y\n@@ two\n z\n+w\n*** End of File\n"
                         "*** Update File: b\n@@ only\n*** Delete File: c\n"));
  ASSERT_EQ(ops.size(), 3u);
  ASSERT_EQ(ops[0].chunks.size(), 2u);
  EXPECT_EQ(ops[0].chunks[0].changeContext, "one");
  // The marker belongs to the chunk it directly follows, so the first chunk stays unmarked.
  EXPECT_FALSE(ops[0].chunks[0].isEOF);
  EXPECT_EQ(ops[0].chunks[1].changeContext, "two");
  EXPECT_TRUE(ops[0].chunks[1].isEOF);
  // z is in here as a context line; new lines hold the whole run that replaces the old one, not
  // just the additions.
  EXPECT_EQ(ops[0].chunks[1].newLines, (std::vector<std::string>{"z", "w"}));
  // An anchor line alone makes a kept chunk with no lines.
  ASSERT_EQ(ops[1].chunks.size(), 1u);
  EXPECT_EQ(ops[1].chunks[0].changeContext, "only");
  EXPECT_TRUE(ops[1].chunks[0].oldLines.empty());
  // Parsing accepts this chunk, but updatedPatchContent refuses it because hasChange is false.
  EXPECT_FALSE(ops[1].chunks[0].hasChange);
  EXPECT_EQ(ops[2].kind, patchOpKind::kDelete);
}

TEST(ParsePatchTest, RenameAndWindowsLineEnds) {
  auto ops = MustParse(
      "*** Begin Patch\r\n*** Update File: old.txt\r\n*** Move to: new.txt\r\n"
      "*** Update File: b.txt\r\n ctx\r\n-old\r\n+new\r\n*** End Patch\r\n");
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].path, "old.txt");
  EXPECT_EQ(ops[0].moveTo, "new.txt");
  // A move line makes an update without chunks valid.
  EXPECT_TRUE(ops[0].chunks.empty());
  EXPECT_EQ(ops[1].path, "b.txt");
  // Paths lose the carriage return by trimming, but chunk lines keep it. splitLines keeps it as
  // well, so such lines can match a file with Windows line ends byte for byte.
  EXPECT_EQ(ops[1].chunks.at(0).oldLines, (std::vector<std::string>{"ctx\r", "old\r"}));
  EXPECT_EQ(ops[1].chunks.at(0).newLines, (std::vector<std::string>{"ctx\r", "new\r"}));
}

// Only the first character of a chunk line is its prefix: five blanks before "total" leave the
// four of the file's indentation.
TEST(ParsePatchTest, ToolDescriptionExamples) {
  auto first = MustParse(
      "*** Begin Patch\n*** Update File: src/utils.py\n@@ def calculate\n     total = a + b\n"
      "-    return total\n+    return total * 2\n     # end\n*** End Patch");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].kind, patchOpKind::kUpdate);
  EXPECT_EQ(first[0].path, "src/utils.py");
  ASSERT_EQ(first[0].chunks.size(), 1u);
  const updateChunk& c = first[0].chunks[0];
  EXPECT_EQ(c.changeContext, "def calculate");
  EXPECT_EQ(c.oldLines,
            (std::vector<std::string>{"    total = a + b", "    return total", "    # end"}));
  EXPECT_EQ(c.newLines,
            (std::vector<std::string>{"    total = a + b", "    return total * 2", "    # end"}));
  // Index 1 is missing because that line is changed, not context.
  EXPECT_EQ(c.contextRefs, (std::vector<contextLineRef>{{0, 0}, {2, 2}}));
  EXPECT_TRUE(c.hasChange);

  auto second = MustParse(
      "*** Begin Patch\n*** Update File: config.yaml\n@@\n-max-num-seqs: 128\n"
      "+max-num-seqs: 512\n*** End Patch");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].path, "config.yaml");
  const updateChunk& y = second[0].chunks.at(0);
  // The bare "@@" opens the chunk without an anchor, so its old lines are sought from the current
  // search position.
  EXPECT_FALSE(y.changeContext.has_value());
  EXPECT_EQ(y.oldLines, (std::vector<std::string>{"max-num-seqs: 128"}));
  EXPECT_EQ(y.newLines, (std::vector<std::string>{"max-num-seqs: 512"}));
  EXPECT_TRUE(y.contextRefs.empty());
}

}  // namespace
}  // namespace quelt::tools
