/*
 * Drives the tool mostly through applyPatchHandler, on real files in a temporary workspace, and
 * checks the disk, the answer text and the two records kept afterwards: the read guard's and the
 * turn's edited files. PatchFixture sets this up, wraps a bare list of operations in an envelope
 * and returns the result or its error message. Where planning alone is at issue, planPatchOps or
 * planPatchOpsInSandbox is called directly, with a guard that notes its questions or with a
 * sandbox held in memory.
 */
#include "tools/apply_patch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "testutil/temp_home.h"
#include "tools/file_change_set.h"
#include "tools/file_paths.h"
#include "tools/registry.h"
#include "tools/test_tools.h"

namespace quelt::tools {
namespace {

// body holds the operations and must end in a newline unless it is empty, since the closing marker
// is put straight after it. An empty body gives an envelope without operations.
std::string Envelope(std::string_view body) {
  return "*** Begin Patch\n" + std::string(body) + "*** End Patch";
}

// The patch goes through JSON, so its newlines and quotes are escaped as the handler's Decode
// expects.
std::string PatchArgs(std::string_view body) {
  return *json::Marshal(std::map<std::string, std::string>{{"patch", Envelope(body)}});
}

// A workspace folder with a registry whose calls work in it.
struct PatchFixture {
  // Members are initialised in this order, and root is made from home, so home has to stay first.
  std::unique_ptr<testutil::TempHome> home = *testutil::NewTempHome();
  std::string root = home->Join("ws");
  // The same guard the registry uses, kept here so that tests can add records to it and look them
  // up.
  std::shared_ptr<fileReadGuard> guard;
  std::shared_ptr<Registry> registry;
  Context ctx;

  // The tests use the modes "stale", "strict" and "off". The check in the body is an EXPECT
  // because the return statement inside ASSERT is not allowed in a constructor.
  explicit PatchFixture(std::string mode = "stale") {
    EXPECT_TRUE(MkdirAll(root, 0755).ok());
    guard = std::make_shared<fileReadGuard>(std::move(mode));
    registry = testing::NewTestRegistry({WithFileReadGuard(guard)});
    RegisterApplyPatch(*registry);
    // The workspace value gives the handler its root, the session id is what the guard's records
    // belong to, and the edited-files value holds the list that EditedFiles reads.
    ctx = WithEditedFiles(WithSessionWorkspace(WithSessionID(Background(), "s1"), root));
  }

  std::string Path(std::string_view rel) const { return filepath::Join(root, rel); }
  // Makes parent folders as needed. A failed ASSERT leaves just this helper, and the calling test
  // goes on.
  void Write(std::string_view rel, std::string_view data) const {
    ASSERT_TRUE(MkdirAll(filepath::Dir(Path(rel)), 0755).ok());
    ASSERT_TRUE(WriteFile(Path(rel), data).ok());
  }
  // Any read that fails gives "<missing>", so an absent file and an empty one compare differently.
  std::string Read(std::string_view rel) const {
    auto data = ReadFile(Path(rel));
    return data.ok() ? *data : "<missing>";
  }
  // Records a read of the file, as read_file would.
  void MarkRead(std::string_view rel) const {
    auto snap = snapshotFile(Path(rel));
    ASSERT_TRUE(snap.ok());
    // The key has to be the canonical path, the one planPatchOps hands to the guard, or the record
    // would not be found.
    guard->record(ctx, *canonicalFileTargetPath(Path(rel)), *snap);
  }
  TextResult Apply(std::string_view body) const {
    return applyPatchHandler(*registry, ctx, ToolArguments(PatchArgs(body)));
  }
  // A patch that succeeds against expectation fails the test here; the empty string is returned
  // because there is no message to give.
  std::string ApplyErr(std::string_view body) const {
    TextResult r = Apply(body);
    EXPECT_TRUE(r.err) << r.text;
    return r.err ? r.err.Message() : "";
  }
};

TEST(ApplyPatchTest, RegistersAsWorkspaceSandboxTool) {
  PatchFixture f;
  auto entry = f.registry->toolSnapshot("apply_patch");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->options.module.name, "workspace");
  EXPECT_TRUE(entry->options.RequiresSandbox);
  EXPECT_FALSE(entry->options.ReadOnly);
  EXPECT_FALSE(entry->options.Deferred);
  // The length is enough to catch an accidental edit of the long text; the short schema is
  // compared whole.
  EXPECT_EQ(entry->def.Function.Description.size(), 1694u);
  EXPECT_EQ(
      entry->def.Function.Parameters.bytes,
      R"({"properties":{"patch":{"description":"The patch text in the format described above","type":"string"}},"required":["patch"],"type":"object"})");
}

TEST(ApplyPatchTest, ToolDescriptionExamples) {
  PatchFixture f;
  f.Write("src/utils.py", "def calculate\n    total = a + b\n    return total\n    # end\n");
  f.Write("config.yaml", "name: x\nmax-num-seqs: 128\n");
  // Both examples from the tool's description in one patch. A context line is a space followed by
  // the line itself, so of the five spaces before "total" the first is the prefix and four are
  // indentation.
  TextResult r = f.Apply(
      "*** Update File: src/utils.py\n@@ def calculate\n     total = a + b\n-    return total\n"
      "+    return total * 2\n     # end\n*** Update File: config.yaml\n@@\n-max-num-seqs: 128\n"
      "+max-num-seqs: 512\n");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(f.Read("src/utils.py"),
            "def calculate\n    total = a + b\n    return total * 2\n    # end\n");
  EXPECT_EQ(f.Read("config.yaml"), "name: x\nmax-num-seqs: 512\n");
  // Each diff ends in a newline and formatSummary adds another, hence the empty line after each.
  // One line of four is replaced, which leaves four, so the first header reads -1,4 +1,4.
  EXPECT_EQ(r.text,
            "Patch applied successfully. Updated files:\n  M src/utils.py\n  M config.yaml\n\n"
            "--- a/src/utils.py\n+++ b/src/utils.py\n@@ -1,4 +1,4 @@\n def calculate\n"
            "     total = a + b\n-    return total\n+    return total * 2\n     # end\n\n"
            "--- a/config.yaml\n+++ b/config.yaml\n@@ -1,2 +1,2 @@\n name: x\n"
            "-max-num-seqs: 128\n+max-num-seqs: 512\n\n");
  // The record holds absolute paths, while the answer shows them as written in the patch.
  EXPECT_EQ(EditedFiles(f.ctx),
            (std::vector<EditedFile>{{f.Path("src/utils.py"), "M"}, {f.Path("config.yaml"), "M"}}));
}

TEST(ApplyPatchTest, ArgumentAndPathFailures) {
  PatchFixture f;
  struct Case {
    std::string args;
    std::string message;
  };
  // The first two fail in Decode and the third leaves the patch empty. The others parse, and are
  // refused for a path or for holding no operation.
  const Case cases[] = {
      {"[1]", "parse args: "},
      {R"({"patch":5})", "parse args: "},
      {"{}", "patch is required"},
      {PatchArgs("*** Add File: /etc/x\n+y\n"), "absolute paths not allowed in patch: /etc/x"},
      {PatchArgs("*** Update File: a\n*** Move to: /tmp/b\n"),
       "absolute paths not allowed in patch: /tmp/b"},
      {PatchArgs("*** Add File: a/../b\n+y\n"), "path traversal not allowed: a/../b"},
      {PatchArgs("*** Update File: a\n*** Move to: ../b\n"), "path traversal not allowed: ../b"},
      // Operation by operation: the first operation's traversal wins over a later absolute path.
      {PatchArgs("*** Add File: ../a\n+y\n*** Add File: /b\n+y\n"),
       "path traversal not allowed: ../a"},
      {PatchArgs(""), "empty patch (no file operations)"},
  };
  for (const Case& c : cases) {
    TextResult r = applyPatchHandler(*f.registry, f.ctx, ToolArguments(c.args));
    ASSERT_TRUE(r.err) << c.args;
    EXPECT_TRUE(r.err.Message().starts_with(c.message)) << c.args << ": " << r.err.Message();
  }
  // a/../b would clean to b in the workspace, so its absence shows that the refusal came before
  // the write.
  EXPECT_FALSE(Stat(f.Path("b")).ok());
}

TEST(ApplyPatchTest, ParseFailureAnswersWithTheReminder) {
  PatchFixture f;
  // The argument is valid JSON but its text is no envelope, so it gets as far as parsePatch. This
  // is the failure that fills both the error and the text.
  TextResult r = applyPatchHandler(*f.registry, f.ctx, ToolArguments(R"({"patch":"hello"})"));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "patch too short");
  EXPECT_EQ(r.text,
            "apply_patch failed to parse your patch: patch too short\n\nReminder: each line inside "
            "an Update hunk must start with ' ' (context), '-' (remove), or '+' (add). Use @@ with "
            "a unique context line to anchor position. Do NOT use '@@ @@' \xE2\x80\x94 use bare "
            "'@@' or '@@ function_name'.");
}

TEST(ApplyPatchTest, PlanningFailuresWriteNothing) {
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  };
  // Two cases begin with an add that is fine by itself; new.txt must still be absent afterwards,
  // which shows that planning failed before the first write. Delete then update fails although
  // a.txt is on disk, because the table has it as missing. The move from a.txt to A.TXT fails
  // because both names give one state key.
  const Case cases[] = {
      {"update of a missing file",
       "*** Add File: new.txt\n+n\n*** Update File: missing.txt\n-a\n+b\n",
       "read missing.txt for update: file does not exist"},
      {"delete then update", "*** Delete File: a.txt\n*** Update File: a.txt\n-a\n+b\n",
       "read a.txt for update: file does not exist"},
      {"delete of a missing file", "*** Delete File: nope.txt\n",
       "delete nope.txt: file does not exist"},
      {"delete of a folder", "*** Delete File: dir\n", "delete dir: is a directory"},
      {"update of a folder", "*** Update File: dir\n-a\n+b\n",
       "read dir for update: is a directory"},
      {"no changes", "*** Update File: a.txt\n-a\n+a\n",
       "update a.txt produced no changes; use explicit '-' and '+' lines, and remember that @@ "
       "lines are anchors only"},
      {"move onto itself in other case", "*** Update File: a.txt\n*** Move to: A.TXT\n",
       "move a.txt to A.TXT resolves to the same file"},
      {"chunk not found", "*** Add File: new.txt\n+n\n*** Update File: a.txt\n-zzz\n+b\n",
       "failed to find the old lines in a.txt (searched from line 1). The context/removed lines in "
       "your patch don't match the actual file content. Read the file first, then make sure your "
       "' ' and '-' lines match exactly.\nExpected to find:\nzzz"},
  };
  // A new workspace for each case, so no file or guard record passes from one to the next.
  for (const Case& c : cases) {
    PatchFixture f;
    f.Write("a.txt", "a\n");
    ASSERT_TRUE(MkdirAll(f.Path("dir"), 0755).ok());
    EXPECT_EQ(f.ApplyErr(c.body), c.message) << c.name;
    EXPECT_EQ(f.Read("a.txt"), "a\n") << c.name;
    EXPECT_EQ(f.Read("new.txt"), "<missing>") << c.name;
    EXPECT_TRUE(EditedFiles(f.ctx).empty()) << c.name;
  }
}

// Makes a Unix socket file at path; the file stays after the socket is closed.
void BindUnixSocket(const std::string& path) {
  // Binding is what creates the file; nothing listens on the socket.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // Zeroed, so that the path, copied in below without a terminator, is followed by a NUL.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, to leave one byte of sun_path for that NUL.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  // An EXPECT and not an ASSERT, so that the descriptor is closed even when bind fails.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ::close(fd);
}

// A pipe nobody writes or a device that never ends is refused by kind before any read, with and
// without the read-before-write guard (which reads a file an add would replace).
TEST(ApplyPatchTest, WhatIsNotARegularFileIsRefusedByKind) {
  struct Case {
    std::string name;  // in the workspace; "zero" is /dev/zero itself
    std::string kind;
  };
  const Case cases[] = {{"pipe", "named pipe"}, {"sock", "socket"}, {"zero", "character device"}};
  // With the guard off, the refusal of an update or a delete has to come from loading the file,
  // not from a question to the guard.
  for (const std::string mode : {"stale", "off"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(mode + " " + c.name);
      PatchFixture f(mode);
      if (c.name == "zero") {
        // The device's own folder as the workspace: a link out of the workspace is refused
        // before anything is read.
        f.ctx = WithEditedFiles(WithSessionWorkspace(WithSessionID(Background(), "s1"), "/dev"));
      } else if (c.name == "pipe") {
        // Opening a pipe for reading normally waits for a writer, so a planner that simply opened
        // it would hang the test.
        ASSERT_EQ(::mkfifo(f.Path("pipe").c_str(), 0600), 0);
      } else {
        BindUnixSocket(f.Path("sock"));
      }
      const std::string refused = ": is a " + c.kind + ", not a regular file";
      EXPECT_EQ(f.ApplyErr("*** Update File: " + c.name + "\n-a\n+b\n"),
                "read " + c.name + " for update" + refused);
      EXPECT_EQ(f.ApplyErr("*** Delete File: " + c.name + "\n"), "delete " + c.name + refused);
      if (mode == "stale") {
        EXPECT_EQ(f.ApplyErr("*** Add File: " + c.name + "\n+n\n"), "add " + c.name + refused);
      }
      // Nothing was replaced or removed.
      quelt::Result<FileInfo> info = Stat(c.name == "zero" ? "/dev/zero" : f.Path(c.name));
      ASSERT_TRUE(info.ok());
      // Still a pipe, socket or device: a write that renames a temporary file over the name would
      // have left a regular file here.
      EXPECT_FALSE(info->IsRegular());
      EXPECT_TRUE(EditedFiles(f.ctx).empty());
    }
  }
}

TEST(ApplyPatchTest, LaterOperationsSeeEarlierOnes) {
  PatchFixture f;
  f.Write("gone.txt", "bye\n");
  // sub/new.txt is not on disk when its update is planned; the hunk finds "two" in the text the
  // add left in the table. The folder sub is made during the commit.
  TextResult r = f.Apply(
      "*** Add File: sub/new.txt\n+one\n+two\n*** Update File: sub/new.txt\n-two\n+2\n"
      "*** Delete File: gone.txt\n*** Add File: empty.txt\n");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(f.Read("sub/new.txt"), "one\n2\n");
  EXPECT_EQ(f.Read("gone.txt"), "<missing>");
  EXPECT_EQ(f.Read("empty.txt"), "");
  // The empty file's diff entry is empty: one separator newline and the entry's own newline.
  EXPECT_TRUE(
      r.text.starts_with("Patch applied successfully. Updated files:\n  A sub/new.txt\n"
                         "  A empty.txt\n  M sub/new.txt\n  D gone.txt\n\n"))
      << r.text;
  // Diffs follow the envelope, so the one for the delete comes third and ends in "-bye" and a
  // newline. One more newline closes it, and the last belongs to the empty diff of empty.txt.
  EXPECT_TRUE(r.text.ends_with("-bye\n\n\n")) << r.text;
  struct stat st {};
  ASSERT_EQ(::stat(f.Path("empty.txt").c_str(), &st), 0);
  // umask can be read only by setting it, so it is set to 0 and put back at once. With a mask of
  // 022 the expected mode is 0644, with 077 it is 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
  // An added file that is then changed stays added; the guard knows what was written.
  EXPECT_EQ(EditedFiles(f.ctx), (std::vector<EditedFile>{{f.Path("sub/new.txt"), "A"},
                                                         {f.Path("empty.txt"), "A"},
                                                         {f.Path("gone.txt"), "D"}}));
  // The handler has recorded the written file and forgotten the deleted one, each under its
  // canonical path.
  EXPECT_TRUE(f.guard->lookup(f.ctx, *canonicalFileTargetPath(f.Path("sub/new.txt"))));
  EXPECT_FALSE(f.guard->lookup(f.ctx, *canonicalFileTargetPath(f.Path("gone.txt"))));
}

TEST(ApplyPatchTest, RenameKeepsTextAndByteOrderMark) {
  PatchFixture f;
  // The rename has no hunks, yet its text goes through updatedPatchContent, which leaves a newline
  // at its end: the file is written as mark, "no newline" and a newline.
  f.Write("old.txt", "\xEF\xBB\xBFno newline");
  f.Write("bom.txt", "\xEF\xBB\xBFx\ny\n");
  TextResult r = f.Apply(
      "*** Update File: old.txt\n*** Move to: moved/new.txt\n*** Update File: bom.txt\n x\n-y\n"
      "+z\n");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(f.Read("old.txt"), "<missing>");
  EXPECT_EQ(f.Read("moved/new.txt"), "\xEF\xBB\xBFno newline\n");
  // The context line x matched the first line although three bytes of mark stood before it, and
  // the mark is back after the write.
  EXPECT_EQ(f.Read("bom.txt"), "\xEF\xBB\xBFx\nz\n");
  // Three newlines follow bom.txt: the end of its list line, the separator, and the one after the
  // empty diff of the rename. The final newline that the rename gained does not show as a change.
  EXPECT_EQ(r.text,
            "Patch applied successfully. Updated files:\n  M moved/new.txt\n  M bom.txt\n\n\n"
            "--- a/bom.txt\n+++ b/bom.txt\n@@ -1,2 +1,2 @@\n x\n-y\n+z\n\n");
}

TEST(ApplyPatchTest, FinalEmptyLinesSurvive) {
  PatchFixture f;
  f.Write("two.txt", "a\nb\n\n");
  f.Write("add.txt", "a\nb\n");
  // two.txt ends in an empty line that its hunk does not mention and that must stay. In add.txt
  // the lone "+" adds an empty line after b, so "a\nb\n" becomes "a\nb\n\n".
  ASSERT_FALSE(f.Apply("*** Update File: two.txt\n-a\n+A\n*** Update File: add.txt\n b\n+\n").err);
  EXPECT_EQ(f.Read("two.txt"), "A\nb\n\n");
  EXPECT_EQ(f.Read("add.txt"), "a\nb\n\n");
}

TEST(ApplyPatchTest, NonUTF8FilesAreRefused) {
  PatchFixture f;
  // The lengths are given because the second literal holds NUL bytes, at which a plain literal
  // would end. The file is FF FE, then 61 00 0A 00 for "a" and a newline.
  const std::string utf16 = std::string("\xFF\xFE", 2) + std::string("a\0\n\0", 4);
  f.Write("wide.txt", utf16);
  const std::string update = f.ApplyErr("*** Update File: wide.txt\n-a\n+b\n");
  EXPECT_TRUE(update.starts_with("apply_patch cannot change wide.txt: it is UTF-16LE")) << update;
  // An add would replace the file whole and is refused all the same, by refuseNonUTF8File; the
  // update was stopped by the encoding noted when the file was loaded.
  const std::string add = f.ApplyErr("*** Add File: wide.txt\n+b\n");
  EXPECT_TRUE(add.starts_with("apply_patch cannot change wide.txt: it is UTF-16LE")) << add;
  EXPECT_EQ(f.Read("wide.txt"), utf16);
}

TEST(ApplyPatchTest, ReadBeforeWriteGuard) {
  const std::string kNotRead =
      "apply_patch refused: a.txt already exists and has not been read in this session. Read it "
      "with read_file first, even if you intend to replace it completely";
  {
    PatchFixture f;
    f.Write("a.txt", "old\n");
    f.Write("empty.txt", "");
    // The add over empty.txt would pass by itself, as there are no bytes to lose; a.txt has some
    // and was never read. One refusal drops the whole patch, so empty.txt stays empty.
    EXPECT_EQ(f.ApplyErr("*** Add File: empty.txt\n+x\n*** Add File: a.txt\n+new\n"), kNotRead);
    EXPECT_EQ(f.Read("empty.txt"), "");
    // An update of an unread file passes outside strict mode; so does an add over an empty file.
    ASSERT_FALSE(f.Apply("*** Update File: a.txt\n-old\n+new\n*** Add File: empty.txt\n+x\n").err);
    EXPECT_EQ(f.Read("a.txt"), "new\n");
    // The write was recorded: a file changed behind the session's back is refused.
    f.Write("a.txt", "changed elsewhere\n");
    // The record from the last patch says "new" and the disk says something else, so the update is
    // refused although its hunk would match the file.
    EXPECT_TRUE(f.ApplyErr("*** Update File: a.txt\n-changed elsewhere\n+x\n")
                    .starts_with("apply_patch refused: a.txt changed since you last read it"));
  }
  {
    // In strict mode an update needs a read too, even though its hunk quotes the old line. Once
    // MarkRead has recorded one, the same patch goes through.
    PatchFixture f("strict");
    f.Write("a.txt", "old\n");
    EXPECT_TRUE(
        f.ApplyErr("*** Update File: a.txt\n-old\n+new\n")
            .starts_with("apply_patch refused: a.txt already exists and has not been read"));
    f.MarkRead("a.txt");
    ASSERT_FALSE(f.Apply("*** Update File: a.txt\n-old\n+new\n").err);
  }
}

TEST(ApplyPatchTest, GuardIsAskedOncePerFileWithThePlannedPolicy) {
  PatchFixture f;
  f.Write("a.txt", "a\n");
  f.Write("dest.txt", "full\n");
  f.Write("empty.txt", "");
  std::vector<std::pair<std::string, unreadPolicy>> asked;
  // Notes each question and agrees to it, so the test is about when the planner asks and not about
  // how the real guard decides.
  patchGuardFunc guard = [&](std::string_view display, std::string_view, unreadPolicy policy,
                             const fileSnapshot& snap) {
    asked.emplace_back(std::string(display), policy);
    EXPECT_TRUE(snap.hashed);
    return Error();
  };
  // Four operations lead to two questions. a.txt is asked about at its first update and not at the
  // second, when the table already has it. dest.txt has bytes that the move would replace;
  // empty.txt has none, and fresh.txt does not exist.
  auto ops = parsePatch(Envelope(
      "*** Update File: a.txt\n-a\n+b\n*** Update File: a.txt\n*** Move to: dest.txt\n-b\n+c\n"
      "*** Add File: empty.txt\n+e\n*** Add File: fresh.txt\n+f\n"));
  ASSERT_TRUE(ops.ok());
  auto plan = planPatchOps(*ops, f.root, guard);
  ASSERT_TRUE(plan.ok()) << plan.err().Message();
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, unreadPolicy>>{
                       {"a.txt", unreadRefusedInStrict}, {"dest.txt", unreadRefused}}));
  EXPECT_EQ(f.Read("a.txt"), "a\n");  // planning writes nothing
}

TEST(ApplyPatchTest, CommitStopsAtTheFirstFailedWrite) {
  PatchFixture f("off");
  ASSERT_TRUE(MkdirAll(f.Path("dir"), 0755).ok());
  // Planning lets the add over the folder dir pass, so the failure comes from the write. The two
  // files before it stay and the fourth is not tried. The list of edited files is still empty,
  // because it is filled after a complete commit.
  const std::string err = f.ApplyErr(
      "*** Add File: one.txt\n+1\n*** Add File: two.txt\n+2\n*** Add File: dir\n+3\n"
      "*** Add File: four.txt\n+4\n");
  EXPECT_TRUE(err.starts_with("write dir: ")) << err;
  EXPECT_EQ(f.Read("one.txt"), "1\n");
  EXPECT_EQ(f.Read("two.txt"), "2\n");
  EXPECT_EQ(f.Read("four.txt"), "<missing>");
  EXPECT_TRUE(EditedFiles(f.ctx).empty());
}

TEST(ApplyPatchTest, SymbolicLinks) {
  PatchFixture f("off");
  // A folder beside the workspace, so a link to it leads out of the root.
  const std::string outside = f.home->Join("outside");
  ASSERT_TRUE(MkdirAll(outside, 0755).ok());
  ASSERT_TRUE(WriteFile(outside + "/secret.txt", "s\n").ok());
  ASSERT_TRUE(Symlink(outside, f.Path("out_dir")).ok());
  ASSERT_TRUE(Symlink(outside + "/secret.txt", f.Path("out_file")).ok());
  // Nothing exists at new.txt, which makes this link a dangling one.
  ASSERT_TRUE(Symlink(outside + "/new.txt", f.Path("dangling")).ok());
  f.Write("real.txt", "r\n");
  // Differs from the common 0644, to show further down that a write through the link keeps the
  // mode of its target.
  ASSERT_TRUE(::chmod(f.Path("real.txt").c_str(), 0600) == 0);
  // A relative target is taken from the link's own folder, so this one stays inside the workspace.
  ASSERT_TRUE(Symlink("real.txt", f.Path("in_file")).ok());

  // One way out for each kind of change: an add below a linked folder, an update of a link to a
  // file, a delete below a linked folder, and a move whose destination lies below one.
  const char* escapes[] = {
      "*** Add File: out_dir/x.txt\n+x\n",
      "*** Update File: out_file\n-s\n+t\n",
      "*** Delete File: out_dir/secret.txt\n",
      "*** Update File: real.txt\n*** Move to: out_dir/moved.txt\n",
  };
  for (const char* body : escapes) {
    const std::string err = f.ApplyErr(body);
    EXPECT_NE(err.find("symbolic link leads outside the workspace"), std::string::npos)
        << body << ": " << err;
  }
  // A dangling link has no key to guard the file by, so it is refused as well.
  EXPECT_NE(f.ApplyErr("*** Add File: dangling\n+x\n"), "");
  // The outside file is as it was, nothing new has appeared beside it, and the source of the
  // refused move is still in place.
  EXPECT_EQ(*ReadFile(outside + "/secret.txt"), "s\n");
  EXPECT_FALSE(Stat(outside + "/x.txt").ok());
  EXPECT_FALSE(Stat(outside + "/new.txt").ok());
  EXPECT_EQ(f.Read("real.txt"), "r\n");

  // A link inside the workspace is written through: the link stays, the target keeps its mode.
  ASSERT_FALSE(f.Apply("*** Update File: in_file\n-r\n+R\n").err);
  EXPECT_EQ(f.Read("real.txt"), "R\n");
  // Lstat looks at the link itself, where Stat would report on real.txt.
  auto link = Lstat(f.Path("in_file"));
  ASSERT_TRUE(link.ok());
  EXPECT_TRUE(link->IsSymlink());
  EXPECT_EQ(Stat(f.Path("real.txt"))->Perm(), 0600u);
  // Deleting a link removes the link itself, even one that points outside.
  ASSERT_FALSE(f.Apply("*** Delete File: out_file\n").err);
  // For a delete just the folder of the link is resolved, so out_file counts as inside the
  // workspace and the file it points to is not touched.
  EXPECT_EQ(*ReadFile(outside + "/secret.txt"), "s\n");
}

TEST(ApplyPatchTest, HelperRules) {
  // Only a whole element equal to ".." counts; "..b" and "..." are ordinary names.
  EXPECT_TRUE(containsDotDot(".."));
  EXPECT_TRUE(containsDotDot("a/../b"));
  EXPECT_TRUE(containsDotDot("a/.."));
  EXPECT_FALSE(containsDotDot("a/..b/c"));
  EXPECT_FALSE(containsDotDot("..."));
  EXPECT_EQ(resolvePatchPath("/x/y", "/r"), "/x/y");
  EXPECT_EQ(resolvePatchPath("a//b/./c", "/r"), "/r/a/b/c");
  // Cleaning drops the double slash, the "." and the final slash, and leaves the capital B.
  EXPECT_EQ(sandboxPatchStatePath("a//B/./c/"), "a/B/c");
}

}  // namespace
}  // namespace quelt::tools

namespace quelt::tools {
namespace {

// Files of a sandbox held in memory, written unconditionally.
class MemoryWorkspace final : public SandboxWorkspace {
 public:
  // A path is looked up exactly as given, without cleaning.
  std::map<std::string, std::string> files;
  // Counts failed reads as well, and so shows when the planner answers from its table.
  int reads = 0;

  // Commands and listings give empty answers and leave files alone.
  quelt::Result<SandboxCommandResult> Exec(const Context&, std::string_view) override {
    return SandboxCommandResult{};
  }
  quelt::Result<std::string> ListDir(const Context&, std::string_view) override {
    return std::string();
  }
  quelt::Result<std::string> ReadFile(const Context&, std::string_view path) override {
    ++reads;
    auto it = files.find(std::string(path));
    // %w keeps ErrNotExist inside the error, so a caller can tell a missing file from another
    // failure.
    if (it == files.end()) return Errorf("sandbox %s: %w", path, ErrNotExist);
    return it->second;
  }
  // Succeeds for a path that is not there, as erasing an unknown key does nothing.
  Error Remove(const Context&, std::string_view path) override {
    files.erase(std::string(path));
    return {};
  }
  Error WriteFile(const Context&, std::string_view path, std::string_view data) override {
    files[std::string(path)] = std::string(data);
    return {};
  }
};

TEST(ApplyPatchSandboxPlanTest, PlansAgainstTheSandboxFiles) {
  MemoryWorkspace ws;
  ws.files = {{"a.txt", "a\n"}, {"b.txt", "b\n"}};
  // The second operation changes the file that the first one adds. The move differs from its
  // source in case alone, which makes it another file in a sandbox.
  auto ops = parsePatch(
      "*** Begin Patch\n*** Add File: new.txt\n+n\n*** Update File: new.txt\n-n\n+m\n"
      "*** Update File: a.txt\n*** Move to: A.txt\n-a\n+x\n*** Delete File: b.txt\n"
      "*** End Patch");
  ASSERT_TRUE(ops.ok());
  auto plan = planPatchOpsInSandbox(Background(), ws, *ops);
  ASSERT_TRUE(plan.ok()) << plan.err().Message();
  // One read each for a.txt and b.txt.
  EXPECT_EQ(ws.reads, 2);  // the added file is never read
  ASSERT_EQ(plan->ops.size(), 4u);
  EXPECT_EQ(plan->ops[1].newContent, "m\n");
  EXPECT_EQ(plan->ops[2].moveTo, "A.txt");
  EXPECT_EQ(plan->ops[2].newContent, "x\n");
  EXPECT_EQ(plan->affected.added, (std::vector<std::string>{"new.txt"}));
  // The update lists the added file a second time, and the move is listed by its new name alone.
  EXPECT_EQ(plan->affected.modified, (std::vector<std::string>{"new.txt", "A.txt"}));
  EXPECT_EQ(plan->affected.deleted, (std::vector<std::string>{"b.txt"}));
  EXPECT_EQ(plan->affected.diffs.size(), 4u);
}

TEST(ApplyPatchSandboxPlanTest, Failures) {
  struct Case {
    std::string body;
    std::string message;
  };
  // The first two messages carry the read error of the sandbox. The third does not: the first
  // delete left the entry marked missing, so there is no second read. "./a.txt" cleans to the same
  // key as its source.
  const Case cases[] = {
      {"*** Delete File: gone.txt\n", "delete gone.txt: sandbox gone.txt: file does not exist"},
      {"*** Update File: gone.txt\n-a\n+b\n",
       "read gone.txt for update: sandbox gone.txt: file does not exist"},
      {"*** Delete File: a.txt\n*** Delete File: a.txt\n", "delete a.txt: file does not exist"},
      {"*** Update File: a.txt\n*** Move to: ./a.txt\n",
       "move a.txt to ./a.txt resolves to the same file"},
      {"*** Update File: a.txt\n-a\n+a\n",
       "update a.txt produced no changes; use explicit '-' and '+' lines, and remember that @@ "
       "lines are anchors only"},
  };
  for (const Case& c : cases) {
    MemoryWorkspace ws;
    ws.files = {{"a.txt", "a\n"}};
    auto ops = parsePatch("*** Begin Patch\n" + c.body + "*** End Patch");
    ASSERT_TRUE(ops.ok()) << c.body;
    auto plan = planPatchOpsInSandbox(Background(), ws, *ops);
    ASSERT_FALSE(plan.ok()) << c.body;
    EXPECT_EQ(plan.err().Message(), c.message) << c.body;
  }
}

TEST(ApplyPatchSandboxTest, ChangesTheSandboxFiles) {
  PatchFixture f;
  auto ws = std::make_shared<MemoryWorkspace>();
  ws->files = {{"a.txt", "a\n"}, {"b.txt", "b\n"}};
  // A workspace in the context is what sends the handler into its sandbox branch. f.ctx still
  // brings the local root and the list of edited files.
  const Context ctx =
      WithSandboxWorkspace(WithSandboxIdentity(f.ctx, SandboxIdentity{false, "u", "p", "s1"}), ws);
  auto apply = [&](std::string_view body) {
    return applyPatchHandler(*f.registry, ctx, ToolArguments(PatchArgs(body)));
  };
  TextResult r = apply(
      "*** Add File: n.txt\n+n\n*** Update File: a.txt\n-a\n+x\n"
      "*** Delete File: b.txt\n");
  ASSERT_FALSE(r.err) << r.err.Message();
  // The whole map is compared, so a b.txt left behind or a stray extra file would show.
  EXPECT_EQ(ws->files, (std::map<std::string, std::string>{{"a.txt", "x\n"}, {"n.txt", "n\n"}}));
  EXPECT_TRUE(r.text.starts_with(
      "Patch applied successfully. Updated files:\n  A n.txt\n  M a.txt\n  D b.txt\n\n"))
      << r.text;
  std::vector<std::string> statuses;
  for (const EditedFile& e : EditedFiles(ctx))
    statuses.push_back(e.Status + " " + filepath::Base(e.Path));
  EXPECT_EQ(statuses, (std::vector<std::string>{"A n.txt", "M a.txt", "D b.txt"}));
  EXPECT_FALSE(Stat(f.Path("n.txt")).ok());  // nothing reaches the local disk

  // Without operations the sandbox answers with the first summary line alone.
  r = apply("");
  ASSERT_FALSE(r.err) << r.err.Message();
  // The local branch refuses the same envelope in applyCheckedPatchOps.
  EXPECT_EQ(r.text, "Patch applied successfully. Updated files:\n");
}

}  // namespace
}  // namespace quelt::tools
