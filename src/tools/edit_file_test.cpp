/*
 * Tests the edit tool from its parsing and matching helpers up to whole calls on disk and in an
 * in-memory sandbox. The helper tests feed tables of inputs to single functions and check offsets,
 * texts and messages. The whole-call tests go through EditFixture, which ties a temporary
 * directory, a read guard and a registry to one session context, and they check the answer as well
 * as the file, the guard and the list of edited files. Calls within one test share that state, so
 * their order matters.
 */
#include "tools/edit_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "testutil/temp_home.h"
#include "tools/file_change_set.h"
#include "tools/file_paths.h"
#include "tools/file_read_guard.h"
#include "tools/registry.h"
#include "tools/sandbox_file_guard.h"
#include "tools/test_tools.h"

namespace quelt::tools {
namespace {

// Marshals each string, so quotes, line breaks and NUL bytes in test data arrive as valid JSON
// escapes and the real argument decoder is exercised.
std::string Args(std::string_view path, const std::vector<editFileEdit>& edits) {
  std::string out = R"({"path":)" + *json::Marshal(std::string(path)) + R"(,"edits":[)";
  for (size_t i = 0; i < edits.size(); ++i) {
    if (i > 0) out += ",";
    out += *json::Marshal(std::map<std::string, std::string>{{"old_text", edits[i].OldText},
                                                             {"new_text", edits[i].NewText}});
  }
  return out + "]}";
}

// The guard is held here as well as by the registry, so a test can record a read or look up a
// snapshot directly. In the default "stale" mode a file never read may be edited, but one changed
// since it was recorded may not; "strict" also refuses unread files.
struct EditFixture {
  std::unique_ptr<testutil::TempHome> home = *testutil::NewTempHome();
  std::shared_ptr<fileReadGuard> guard;
  std::shared_ptr<Registry> registry;
  Context ctx;

  explicit EditFixture(std::string mode = "stale") {
    guard = std::make_shared<fileReadGuard>(std::move(mode));
    registry = testing::NewTestRegistry({WithFileReadGuard(guard)});
    RegisterEditFile(*registry);
    // The session workspace is the temporary directory, which is what makes the relative paths in
    // the tests resolve there. The outermost wrapper collects the files that EditedFiles returns.
    ctx = WithEditedFiles(WithSessionWorkspace(WithSessionID(Background(), "s1"), home->Path()));
  }
  void Write(std::string_view rel, std::string_view data) const {
    // A failed ASSERT leaves only this helper; the test that called it goes on.
    ASSERT_TRUE(WriteFile(home->Join(rel), data).ok());
  }
  // A file that cannot be read gives an empty string, so a comparison with expected content fails
  // instead of crashing.
  std::string Read(std::string_view rel) const { return ReadFile(home->Join(rel)).value_or(""); }
  TextResult Edit(std::string_view rel, const std::vector<editFileEdit>& edits) const {
    // Calls the handler directly, without going through the registered entry.
    return editFileHandler(*registry, ctx, ToolArguments(Args(rel, edits)));
  }
  // Expects the edit to fail and returns its message. If the edit succeeds, the expectation fails
  // and the empty string makes the caller's comparison fail too.
  std::string EditErr(std::string_view rel, const std::vector<editFileEdit>& edits) const {
    TextResult r = Edit(rel, edits);
    EXPECT_TRUE(r.err) << r.text;
    return r.err ? r.err.Message() : "";
  }
};

TEST(EditFileTest, RegistersAsWorkspaceSandboxTool) {
  EditFixture f;
  auto entry = f.registry->toolSnapshot("edit_file");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->options.module.name, "workspace");
  EXPECT_TRUE(entry->options.RequiresSandbox);
  EXPECT_FALSE(entry->options.ReadOnly);
  EXPECT_FALSE(entry->options.AutoApprove);
  EXPECT_FALSE(entry->options.Deferred);
  // Pins the spelling of the example: \n has to reach the reader as two characters, as in JSON,
  // not as a line break.
  EXPECT_TRUE(entry->def.Function.Description.ends_with(
      "Example for a YAML value:\n"
      R"({"path":"config.yaml","edits":[{"old_text":"max-num-seqs: 128\n","new_text":"max-num-seqs: 512\n"}]})"));
}

TEST(EditFileTest, ParseInput) {
  struct Case {
    std::string args;
    std::string message;  // prefix; empty for success
  };
  // The first row has two faults and shows that the path is checked before the edits. A missing
  // edits key and null share one message, while an empty array has another. The last two rows send
  // the same edit as a string and as an array and must parse alike.
  const Case cases[] = {
      {R"({"path":" ","edits":[]})", "path is required"},
      {R"({"path":"a"})", "edits is required and must contain at least one edit"},
      {R"({"path":"a","edits":null})", "edits is required and must contain at least one edit"},
      {R"({"path":"a","edits":[]})", "edits must contain at least one edit"},
      {R"({"path":"a","edits":{"old_text":"x","new_text":"y"}})",
       "parse edits: expected an array or a JSON-encoded array: "},
      {R"({"path":"a","edits":[{"old_text":"x"}]})",
       "parse edits: expected an array or a JSON-encoded array: new_text is required"},
      {R"({"path":"a","edits":[{"new_text":"x","old_text":null}]})",
       "parse edits: expected an array or a JSON-encoded array: old_text is required"},
      {R"({"path":"a","edits":"[{\"old_text\":\"x\",\"new_text\":\"\"}]"})", ""},
      {R"({"path":"a","edits":[{"old_text":"x","new_text":""}]})", ""},
  };
  for (const Case& c : cases) {
    auto input = parseEditFileInput(ToolArguments(c.args));
    if (c.message.empty()) {
      ASSERT_TRUE(input.ok()) << c.args << ": " << input.err().Message();
      EXPECT_EQ(input->path, "a");
      ASSERT_EQ(input->edits.size(), 1u);
      EXPECT_EQ(input->edits[0].OldText, "x");
      EXPECT_EQ(input->edits[0].NewText, "");
    } else {
      ASSERT_FALSE(input.ok()) << c.args;
      // Compares only the beginning, because the JSON decoder's own wording may follow the prefix.
      EXPECT_TRUE(input.err().Message().starts_with(c.message))
          << c.args << ": " << input.err().Message();
    }
  }
}

// Runs findEditMatch alone. The expected start and end are byte offsets into the original text,
// with end exclusive, even where the match was made on a normalised copy.
TEST(EditFileTest, Locating) {
  struct Case {
    const char* name;
    std::string text, old_text;
    size_t start = 0, end = 0;
    std::string message;  // empty for a match
  };
  // In the curly quotes row the opening quote takes bytes 4 to 6, "hi" 7 and 8 and the closing
  // quote 9 to 11, so four needle characters cover [4, 12). In the row with trailing blanks the
  // range [0, 5) takes in both blanks before the line feed. In "x a  " the exact level already
  // finds "a", so the blanks after it are left alone.
  const Case cases[] = {
      {"exact", "abc", "b", 1, 2, ""},
      {"overlapping exact hits", "aaa", "aa", 0, 0,
       "edits[0].old_text is not unique in f.txt (found 2 exact matches)"},
      {"CRLF file, LF needle", "x\r\ny\r\n", "x\ny", 0, 4, ""},
      {"LF file, CRLF needle", "x\ny\n", "x\r\ny", 0, 3, ""},
      {"curly quotes", "say \u2018hi\u2019\n", "'hi'", 4, 12, ""},
      {"trailing blanks belong to the line break", "a  \nb\n", "a\nb", 0, 5, ""},
      {"blanks at the end stay outside", "x a  ", "a", 2, 3, ""},
      {"blank-only needle", "a\tb", "  \t", 0, 0,
       "edits[0].old_text normalizes to empty under fuzzy matching rules in f.txt"},
      {"ambiguous fuzzy", "\u201cq\u201d \u201cq\u201d", "\"q\"", 0, 0,
       "edits[0].old_text is not unique in f.txt (found 2 fuzzy matches)"},
      {"missing", "abc", "zz", 0, 0, "edits[0].old_text was not found in f.txt"},
  };
  for (const Case& c : cases) {
    auto got = findEditMatch(c.text, c.old_text, "f.txt", 0);
    if (c.message.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.err().Message();
      EXPECT_EQ(got->start, c.start) << c.name;
      EXPECT_EQ(got->end, c.end) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.err().Message(), c.message) << c.name;
    }
  }
}

// Plans and applies without a file. Rows marked ok compare the resulting text, the others the
// complete error message.
TEST(EditFileTest, Planning) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<editFileEdit> edits;
    std::string want;  // new text, or the error message
    bool ok;
  };
  // "ab" ends at 2 where "cd" starts, so they only touch, while "abc" and "bcd" share bytes 1 and
  // 2. In the row with "Q" the second edit names text that only the first would insert, and it has
  // to fail because matching uses the text as read.
  const Case cases[] = {
      {"touching edits", "abcd", {{"ab", "X"}, {"cd", "Y"}}, "XY", true},
      {"order of request does not matter", "abcd", {{"cd", "Y"}, {"ab", ""}}, "Y", true},
      {"overlap",
       "abcd",
       {{"abc", "X"}, {"bcd", "Y"}},
       "edits[0] and edits[1] overlap in f",
       false},
      {"edits see only the file as read",
       "abc",
       {{"a", "Q"}, {"Q", "R"}},
       "edits[1].old_text was not found in f",
       false},
      {"empty old text", "abc", {{"", "x"}}, "edits[0].old_text must not be empty in f", false},
      {"no-op edit", "abc", {{"a", "a"}}, "edits[0] makes no changes in f", false},
  };
  for (const Case& c : cases) {
    auto plan = planFileEdits(c.text, "f", c.edits, "\n");
    if (c.ok) {
      ASSERT_TRUE(plan.ok()) << c.name << ": " << plan.err().Message();
      EXPECT_EQ(applyFileEdits(c.text, *plan), c.want) << c.name;
    } else {
      ASSERT_FALSE(plan.ok()) << c.name;
      EXPECT_EQ(plan.err().Message(), c.want) << c.name;
    }
  }
  // The pair already present must not gain a second CR, and in the next line a CR without a line
  // feed must survive.
  EXPECT_EQ(restoreEditLineEndings("a\nb\r\nc", "\r\n"), "a\r\nb\r\nc");
  EXPECT_EQ(restoreEditLineEndings("a\r\nb\rc", "\n"), "a\nb\rc");
  // A text without a line feed falls back to LF.
  EXPECT_EQ(*detectEditLineEnding("no line feed"), "\n");
  EXPECT_EQ(*detectEditLineEnding("a\r\nb\r\n"), "\r\n");
  EXPECT_FALSE(detectEditLineEnding("a\r\nb\n").ok());
}

// Covers what has to survive an edit besides the text: the byte order mark stays in the file but
// is absent from the diff, and the permission bits are kept.
TEST(EditFileTest, EditsAFileInPlace) {
  EditFixture f;
  f.Write("f.txt", "\xEF\xBB\xBFone\ntwo\nthree\n");
  // Saving replaces the file by a rename, so these bits survive only if they are passed on to the
  // new file.
  ASSERT_EQ(::chmod(f.home->Join("f.txt").c_str(), 0600), 0);
  TextResult r = f.Edit("f.txt", {{"two\n", "2\n"}});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.text,
            "File edited: f.txt\n\n--- a/f.txt\n+++ b/f.txt\n@@ -1,3 +1,3 @@\n one\n-two\n+2\n"
            " three\n");
  EXPECT_EQ(f.Read("f.txt"), "\xEF\xBB\xBFone\n2\nthree\n");
  EXPECT_EQ(Stat(f.home->Join("f.txt"))->Perm(), 0600u);
  EXPECT_EQ(EditedFiles(f.ctx), (std::vector<EditedFile>{{f.home->Join("f.txt"), "M"}}));
  // The write was recorded: a change by someone else afterwards is refused.
  f.Write("f.txt", "one\n2\nthree\nfour\n");
  // "four" occurs exactly once, so the edit itself would succeed and the refusal can come only
  // from the guard. The length differs as well, so the change does not show in the modification
  // time alone.
  EXPECT_TRUE(f.EditErr("f.txt", {{"four", "4"}})
                  .starts_with("edit_file refused: f.txt changed since you last read it"));
}

TEST(EditFileTest, LineEndingsFollowTheFile) {
  EditFixture f;
  f.Write("crlf.txt", "a\r\nb\r\n");
  // The LF needle matches "a\r\nb" as [0, 4), and the LF in the new text is written as CRLF.
  ASSERT_FALSE(f.Edit("crlf.txt", {{"a\nb", "x\ny"}}).err);
  EXPECT_EQ(f.Read("crlf.txt"), "x\r\ny\r\n");
  f.Write("mixed.txt", "a\r\nb\n");
  // "a" would match exactly once, but the line endings are checked before any edit is located.
  EXPECT_EQ(f.EditErr("mixed.txt", {{"a", "x"}}),
            "edit_file target mixed.txt: mixed line endings are not supported");
}

// Uses strict mode and checks that each refusal comes from the intended step and leaves no trace
// in the files or in the list of edits.
TEST(EditFileTest, Refusals) {
  EditFixture f("strict");
  ASSERT_TRUE(MkdirAll(f.home->Join("dir"), 0755).ok());
  // The lengths are given explicitly because the text holds NUL bytes, at which a plain literal
  // would be cut off.
  const std::string utf16 = std::string("\xFF\xFE", 2) + std::string("a\0\n\0", 4);
  f.Write("wide.txt", utf16);
  f.Write("nul.txt", std::string("a\0b", 3));
  f.Write("quotes.txt", "say \u2018hi\u2019\n");
  f.Write("numbered.txt", "alpha\nbeta\n");
  f.Write("unread.txt", "u\n");
  // Stands in for an earlier read, so the guard lets these files through to the later checks.
  // wide.txt is left out because its encoding is refused before the guard is asked, and unread.txt
  // because the guard's refusal is what it tests.
  for (const char* name : {"quotes.txt", "numbered.txt", "nul.txt"}) {
    f.guard->record(f.ctx, *canonicalFileTargetPath(f.home->Join(name)),
                    *snapshotFile(f.home->Join(name)));
  }
  struct Case {
    std::string path;
    std::vector<editFileEdit> edits;
    std::string message;  // prefix
  };
  // The quotes.txt row with 'hi' has differing old and new strings, but the fuzzy match replaces
  // the curly quotes with the same curly quotes, so only the comparison of whole texts can catch
  // it. In the numbered.txt row, removing the number and tab from each line gives "alpha\nbeta",
  // which is in the file and so brings up the hint.
  const Case cases[] = {
      {"missing.txt", {{"a", "b"}}, "edit_file target does not exist: missing.txt"},
      {"dir", {{"a", "b"}}, "edit_file target is not a regular file: dir"},
      {"wide.txt", {{"a", "b"}}, "edit_file cannot change wide.txt: it is UTF-16LE"},
      {"nul.txt", {{"a", "b"}}, "edit_file target must be UTF-8 text without NUL bytes: nul.txt"},
      {"quotes.txt",
       {{"x", std::string("\0", 1)}},
       "edits[0] must contain UTF-8 text without NUL bytes"},
      {"quotes.txt", {{"'hi'", "\u2018hi\u2019"}}, "edit_file produced no changes in quotes.txt"},
      {"numbered.txt",
       {{"1\talpha\n2\tbeta", "x"}},
       "edits[0].old_text was not found in numbered.txt; edits[0].old_text starts its lines with "
       "line numbers and tabs copied from read_file output. Remove them from old_text and "
       "new_text and retry"},
      {"unread.txt",
       {{"u", "v"}},
       "edit_file refused: unread.txt already exists and has not been read in this session"},
  };
  for (const Case& c : cases) {
    const std::string err = f.EditErr(c.path, c.edits);
    EXPECT_TRUE(err.starts_with(c.message)) << c.path << ": " << err;
  }
  // Contents are compared after all the calls, so a write by any of them would show.
  EXPECT_EQ(f.Read("wide.txt"), utf16);
  EXPECT_EQ(f.Read("quotes.txt"), "say \u2018hi\u2019\n");
  EXPECT_EQ(f.Read("unread.txt"), "u\n");
  EXPECT_TRUE(EditedFiles(f.ctx).empty());
}

}  // namespace
}  // namespace quelt::tools

namespace quelt::tools {
namespace {

// A sandbox in memory with versioned writes; `changeAfterRead` lands between the tool's read and
// its write, as a command in the sandbox would.
class VersionedWorkspace final : public SandboxWorkspace, public SandboxConditionalMutator {
 public:
  std::map<std::string, std::string> files;
  // Stays set once assigned, so it is applied after every later read of an existing file.
  std::optional<std::string> changeAfterRead;

  // Running commands and listing directories play no part in editing; these two only satisfy the
  // interface.
  quelt::Result<SandboxCommandResult> Exec(const Context&, std::string_view) override {
    return SandboxCommandResult{};
  }
  quelt::Result<std::string> ListDir(const Context&, std::string_view) override {
    return std::string();
  }
  quelt::Result<std::string> ReadFile(const Context&, std::string_view name) override {
    auto it = files.find(std::string(name));
    if (it == files.end()) return ErrNotExist;
    // Copied before the stored content is replaced, so the caller receives the old version while
    // the map already holds the new one.
    std::string bytes = it->second;
    if (changeAfterRead) it->second = *changeAfterRead;
    return bytes;
  }
  Error Remove(const Context&, std::string_view name) override {
    files.erase(std::string(name));
    return {};
  }
  Error WriteFile(const Context&, std::string_view name, std::string_view data) override {
    files[std::string(name)] = std::string(data);
    return {};
  }
  // Writes or removes only when the current version equals the expected one. An absent file has a
  // version value of its own, so its absence can be expected and compared like any content.
  Error MutateFileIfUnchanged(const Context&, std::string_view name, std::string_view expected,
                              std::string_view data, bool remove) override {
    auto it = files.find(std::string(name));
    const std::string version =
        it == files.end() ? std::string(kSandboxVersionMissing) : sandboxVersion(it->second);
    if (version != expected) return ErrWorkspaceConflict;
    return remove ? Remove(Background(), name) : WriteFile(Background(), name, data);
  }
};

// Makes three calls on one workspace: a plain edit, an edit overtaken by another change, and an
// edit of a file that does not exist.
TEST(EditFileTest, SandboxWritesOnlyTheVersionRead) {
  EditFixture f;
  auto ws = std::make_shared<VersionedWorkspace>();
  ws->files["src/a.txt"] = "one\ntwo\n";
  // Adding the workspace to the context is what sends the handler to the sandbox; the registry and
  // guard are the same as for local files.
  const Context ctx =
      WithSandboxWorkspace(WithSandboxIdentity(f.ctx, SandboxIdentity{false, "u", "p", "s1"}), ws);
  TextResult r =
      editFileHandler(*f.registry, ctx, ToolArguments(Args("src/a.txt", {{"two", "2"}})));
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(ws->files["src/a.txt"], "one\n2\n");
  EXPECT_TRUE(r.text.starts_with("File edited: src/a.txt\n\n--- a/src/a.txt\n")) << r.text;
  // The path as written; the collector of this test context makes it absolute.
  const std::vector<EditedFile> edited = EditedFiles(ctx);
  ASSERT_EQ(edited.size(), 1u);
  EXPECT_TRUE(edited[0].Path.ends_with("/src/a.txt")) << edited[0].Path;
  EXPECT_EQ(edited[0].Status, "M");
  const std::string key = *sandboxFileGuardKey(ctx, *ws, "src/a.txt");
  // The guard must hold the content after the edit, with the empty time used for sandbox files.
  // The next call relies on this, since its read returns these same bytes.
  EXPECT_TRUE(f.guard->lookup(ctx, key)->matches(snapshotBytes("one\n2\n", Time())));

  // The read still returns "one\n2\n", which the guard knows, so the call gets as far as the
  // write. By then the stored file has a third line, its version no longer fits, and the conflict
  // is reported.
  ws->changeAfterRead = "one\n2\nthree\n";
  EXPECT_EQ(editFileHandler(*f.registry, ctx, ToolArguments(Args("src/a.txt", {{"one", "1"}})))
                .err.Message(),
            "write sandbox edit_file target src/a.txt: workspace changed or is busy");
  // The other party's content must remain whole, with no part of the refused edit in it.
  EXPECT_EQ(ws->files["src/a.txt"], "one\n2\nthree\n");
  // The read fails first, so the call ends without creating the file.
  EXPECT_TRUE(editFileHandler(*f.registry, ctx, ToolArguments(Args("gone.txt", {{"a", "b"}})))
                  .err.Message()
                  .starts_with("read sandbox edit_file target gone.txt: "));
}

}  // namespace
}  // namespace quelt::tools
