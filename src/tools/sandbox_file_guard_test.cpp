/*
 * Tests guarded sandbox writes and patches against an in-memory workspace that compares versions
 * as it mutates. The fixture's helpers turn each result or error into one string, so a case is a
 * single comparison. A one-shot hook changes a file between a tool's check and its mutation, and
 * the mutation log shows which version each attempt expected. A second workspace without the
 * optional abilities covers the unconditional path.
 */
#include "tools/sandbox_file_guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tools/apply_patch.h"
#include "tools/file_read_guard.h"
#include "tools/patch_parser.h"
#include "tools/registry.h"
#include "tools/test_tools.h"

namespace quelt::tools {
namespace {

// A sandbox over a map of files that offers the guard path, the guard read and the conditional
// mutation as the session sandbox manager does; `beforeMutate` lets a test change a file between
// a tool's check and its mutation.
class FakeSandbox final : public testing::MapWorkspace,
                          public SandboxFileGuardPathProvider,
                          public SandboxGuardFileReader,
                          public SandboxConditionalMutator {
 public:
  std::function<void()> beforeMutate;
  std::vector<std::string> mutations;  // "write <name> if <version prefix>" / "remove ..."

  quelt::Result<std::string> SandboxFileGuardPath(const Context&, std::string_view name) override {
    // The prefix makes it visible in a key whether this provider or the bare name was used.
    return "/workspace/" + std::string(name);
  }
  quelt::Result<std::string> ReadFileForGuard(const Context& ctx, std::string_view name) override {
    return ReadFile(ctx, name);
  }
  Error MutateFileIfUnchanged(const Context& ctx, std::string_view name, std::string_view expected,
                              std::string_view data, bool remove) override {
    // The hook is cleared before it runs, so it fires for one mutation only. It runs ahead of the
    // comparison below, so its change counts as one made by somebody else.
    if (beforeMutate) std::exchange(beforeMutate, nullptr)();
    // Logged before the comparison, so a refused attempt appears too. Seven characters hold the
    // whole word "missing", while a hash is cut to its first seven digits.
    mutations.push_back((remove ? "remove " : "write ") + std::string(name) + " if " +
                        std::string(expected.substr(0, 7)));
    auto it = files.find(std::string(name));
    const std::string current =
        it == files.end() ? std::string(kSandboxVersionMissing) : sandboxVersion(it->second);
    if (current != expected) return ErrWorkspaceConflict;
    if (remove) {
      files.erase(it);
    } else {
      files[std::string(name)] = std::string(data);
    }
    return {};
  }
};

// A workspace with only the required methods.
using PlainSandbox = testing::MapWorkspace;

// User and project are the same for every conversation made here, so the keys of two conversations
// differ only in the session part.
Context Conversation(std::string session) {
  Context ctx = WithSessionID(Background(), session);
  return WithSandboxIdentity(
      ctx, SandboxIdentity{.UserID = "u1", .ProjectID = "p1", .SessionID = session});
}

class SandboxFileGuardTest : public ::testing::Test {
 protected:
  // A null ctx means the fixture's own conversation, "s1".
  std::string Write(std::string_view name, std::string content, const Context* ctx = nullptr) {
    quelt::Result<std::string> text =
        writeGuardedSandboxFile(ctx ? *ctx : ctx_, *registry_, sandbox_, name, std::move(content));
    return text.ok() ? *text : "error: " + text.err().Message();
  }
  // Records a read of name as read_file does.
  void Read(std::string_view name, const Context* ctx = nullptr) {
    const Context& c = ctx ? *ctx : ctx_;
    quelt::Result<std::string> key = sandboxFileGuardKey(c, sandbox_, name);
    ASSERT_TRUE(key.ok());
    // Uses the same key function as the tools, otherwise the record would not be found by a later
    // write. The file should exist already, because operator[] would add an empty one.
    registry_->ReadGuard().record(c, *key,
                                  snapshotBytes(sandbox_.files[std::string(name)], Time()));
  }
  // Lists the outcome by kind, not in envelope order: added, then modified, then deleted. Parse
  // failures get their own prefix so they are not mistaken for refusals by the guard.
  std::string Patch(std::string_view envelope) {
    quelt::Result<std::vector<patchOp>> ops = parsePatch(envelope);
    if (!ops.ok()) return "parse: " + ops.err().Message();
    quelt::Result<affectedFiles> done = applyGuardedSandboxPatch(ctx_, *registry_, sandbox_, *ops);
    if (!done.ok()) return "error: " + done.err().Message();
    std::string out;
    for (const auto& p : done->added) out += "A " + p + ";";
    for (const auto& p : done->modified) out += "M " + p + ";";
    for (const auto& p : done->deleted) out += "D " + p + ";";
    return out;
  }

  // GoogleTest builds a new fixture for each test, so read records do not carry over from one test
  // to another.
  std::shared_ptr<Registry> registry_ = NewRegistry(
      "", "/work",
      {WithoutHostPersistence(), WithFileReadGuard(std::make_shared<fileReadGuard>("stale"))});
  FakeSandbox sandbox_;
  Context ctx_ = Conversation("s1");
};

// The plain workspace shows cleaning alone, where "x/" loses its slash and a context without
// identity gives three empty quoted ids. The fake shows the provider's path in the last part.
TEST_F(SandboxFileGuardTest, KeysAndVersions) {
  PlainSandbox plain;
  EXPECT_EQ(*sandboxFileGuardKey(ctx_, plain, "./src//a/../b.txt"),
            "sandbox:\"u1\":\"p1\":\"s1\":\"src/b.txt\"");
  EXPECT_EQ(*sandboxFileGuardKey(Background(), plain, "x/"), "sandbox:\"\":\"\":\"\":\"x\"");
  EXPECT_EQ(*sandboxFileGuardKey(ctx_, sandbox_, "a.txt"),
            "sandbox:\"u1\":\"p1\":\"s1\":\"/workspace/a.txt\"");
  EXPECT_EQ(sandboxVersion(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A missing file is a successful result with a version and no bytes, not an error.
  EXPECT_EQ(sandboxFileState(ctx_, plain, "none.txt")->version, "missing");
  EXPECT_FALSE(sandboxFileState(ctx_, plain, "none.txt")->bytes);
}

TEST_F(SandboxFileGuardTest, GuardedWrite) {
  // The explicit length 4 keeps the trailing zero byte of the UTF-16 text, which a plain C string
  // would lose.
  sandbox_.files = {{"empty.txt", ""},
                    {"full.txt", "content\n"},
                    {"plain.txt", "a\nb\nc\n"},
                    {"numbered.txt", "1\ta\n2\tb\n3\tc\n"},
                    {"bom.txt", "\xEF\xBB\xBFold"},
                    {"utf16.txt", std::string("\xFF\xFEh\0", 4)}};
  // These files are read so that their cases get past the guard and reach the later checks.
  // full.txt and empty.txt stay unread on purpose: the first must be refused, the second accepted.
  for (const char* name : {"plain.txt", "numbered.txt", "bom.txt", "utf16.txt"}) Read(name);
  const std::string numbered = "1\tx\n2\ty\n3\tz\n";
  struct Case {
    std::string name, content, want;
  };
  const std::vector<Case> cases = {
      {"new.txt", "hello", "File written: new.txt (5 bytes)"},
      {"empty.txt", "filled", "File written: empty.txt (6 bytes)"},
      {"full.txt", "x",
       "error: write_file refused: full.txt already exists and has not been read in this "
       "session. Read it with read_file first, even if you intend to replace it completely"},
      {"plain.txt", numbered,
       "error: write_file refused: remove read_file line numbers before writing plain.txt"},
      {"numbered.txt", numbered, "File written: numbered.txt (12 bytes)"},
      {"fresh.txt", numbered, "File written: fresh.txt (12 bytes)"},
      {"bom.txt", "new", "File written: bom.txt (6 bytes)"},
      {"utf16.txt", "x",
       "error: write_file cannot change utf16.txt: it is UTF-16LE text with a byte order mark "
       "(BOM), and write_file writes only UTF-8 text, which would garble it for programs that "
       "expect UTF-16LE. Change it with exec and keep the encoding and the BOM: in Python, open "
       "the file with encoding=\"utf-16\"; in PowerShell, use [IO.File]::ReadAllText($path, "
       "[Text.Encoding]::GetEncoding(1200)) and [IO.File]::WriteAllText($path, $text, "
       "[Text.Encoding]::GetEncoding(1200)). Convert it to UTF-8 only if the user asks."},
  };
  // The cases share one sandbox, but each names a different file, so none depends on the result of
  // another.
  for (const Case& c : cases) EXPECT_EQ(Write(c.name, c.content), c.want) << c.name;
  // The BOM was put back before "new": 3 + 3 bytes gives the 6 in the answer above.
  EXPECT_EQ(sandbox_.files["bom.txt"], "\xEF\xBB\xBFnew");
  EXPECT_EQ(sandbox_.files["full.txt"], "content\n");
  EXPECT_EQ(sandbox_.mutations[0], "write new.txt if missing");
  // The write was recorded: the file can be written again without a read.
  EXPECT_EQ(Write("new.txt", "again"), "File written: new.txt (5 bytes)");
}

TEST_F(SandboxFileGuardTest, ChangesBetweenReadCheckAndWrite) {
  // Created by a command after the check: the mutation expecting "missing" fails.
  sandbox_.beforeMutate = [&] { sandbox_.files["race.txt"] = "theirs"; };
  EXPECT_EQ(Write("race.txt", "mine"), "error: write sandbox file: workspace changed or is busy");
  EXPECT_EQ(sandbox_.files["race.txt"], "theirs");

  sandbox_.files["a.txt"] = "v1";
  Read("a.txt");
  // This change comes before the tool's check, so the read guard itself refuses and no mutation is
  // tried.
  sandbox_.files["a.txt"] = "v2";
  EXPECT_TRUE(Write("a.txt", "mine")
                  .starts_with("error: write_file refused: a.txt changed since you last read it"));
  Read("a.txt");
  // This change comes after the guard has accepted the write, so only the version comparison at
  // mutation time can catch it: the tool expects the hash of "v2" and the file holds "v3".
  sandbox_.beforeMutate = [&] { sandbox_.files["a.txt"] = "v3"; };
  EXPECT_EQ(Write("a.txt", "mine"), "error: write sandbox file: workspace changed or is busy");
  EXPECT_EQ(sandbox_.files["a.txt"], "v3");

  // Another conversation's read does not count here.
  const Context other = Conversation("s2");
  sandbox_.files["b.txt"] = "b";
  Read("b.txt", &other);
  EXPECT_TRUE(Write("b.txt", "x").starts_with("error: write_file refused: b.txt already exists"));
  // The same write succeeds for the conversation that did the read, which shows that the refusal
  // above came from the key and not from a lost record.
  EXPECT_EQ(Write("b.txt", "x", &other), "File written: b.txt (1 bytes)");
}

TEST_F(SandboxFileGuardTest, WorkspaceWithoutConditionalMutationWritesUnconditionally) {
  PlainSandbox plain;
  quelt::Result<std::string> text = writeGuardedSandboxFile(ctx_, *registry_, plain, "n.txt", "x");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(plain.files["n.txt"], "x");
  // An Error is true when set, so this expects success: the wrong version is ignored and the file
  // is removed.
  EXPECT_FALSE(mutateSandboxFile(ctx_, plain, "n.txt", "stale-version", true, ""));
  EXPECT_FALSE(plain.files.contains("n.txt"));
}

// The steps build on one another: n.txt is added, moved to m.txt, kept through a failed move,
// deleted and added again. Reordering them changes the versions and read records that later steps
// rely on.
TEST_F(SandboxFileGuardTest, GuardedPatch) {
  sandbox_.files["empty.txt"] = "";
  // An add is stricter than write_file, which accepts an unread empty file.
  EXPECT_EQ(Patch("*** Begin Patch\n*** Add File: empty.txt\n+x\n*** End Patch"),
            "error: apply_patch refused: empty.txt already exists and has not been read in this "
            "session. Read it with read_file first, even if you intend to replace it completely");
  // The refusal came from the preflight, so no mutation was even tried.
  EXPECT_TRUE(sandbox_.mutations.empty());

  // An add and an update of one file: the update expects what the add wrote.
  EXPECT_EQ(Patch("*** Begin Patch\n*** Add File: n.txt\n+one\n*** Update File: n.txt\n@@\n-one\n"
                  "+two\n*** End Patch"),
            "A n.txt;M n.txt;");
  EXPECT_EQ(sandbox_.files["n.txt"], "two\n");
  ASSERT_EQ(sandbox_.mutations.size(), 2u);
  EXPECT_EQ(sandbox_.mutations[1], "write n.txt if " + sandboxVersion("one\n").substr(0, 7));

  // A move writes the destination, then removes the source, each conditionally.
  sandbox_.mutations.clear();
  // No read is needed first, because the previous patch recorded what it wrote. A move is reported
  // only under its destination.
  EXPECT_EQ(Patch("*** Begin Patch\n*** Update File: n.txt\n*** Move to: m.txt\n@@\n-two\n+three\n"
                  "*** End Patch"),
            "M m.txt;");
  EXPECT_EQ(sandbox_.mutations,
            (std::vector<std::string>{"write m.txt if missing",
                                      "remove n.txt if " + sandboxVersion("two\n").substr(0, 7)}));
  EXPECT_FALSE(sandbox_.files.contains("n.txt"));

  // A destination created by someone else after the preflight: conflict, and nothing further.
  sandbox_.mutations.clear();
  sandbox_.beforeMutate = [&] { sandbox_.files["dest.txt"] = "theirs"; };
  EXPECT_EQ(Patch("*** Begin Patch\n*** Update File: m.txt\n*** Move to: dest.txt\n@@\n-three\n"
                  "+four\n*** End Patch"),
            "error: workspace changed or is busy");
  // The one entry is the refused write to dest.txt. The removal of m.txt was never reached, so the
  // source survives.
  EXPECT_EQ(sandbox_.mutations.size(), 1u);
  EXPECT_EQ(sandbox_.files["m.txt"], "three\n");
  EXPECT_EQ(sandbox_.files["dest.txt"], "theirs");

  // A delete forgets the file: adding it again later counts as new.
  EXPECT_EQ(Patch("*** Begin Patch\n*** Delete File: m.txt\n*** End Patch"), "D m.txt;");
  EXPECT_EQ(Patch("*** Begin Patch\n*** Add File: m.txt\n+back\n*** End Patch"), "A m.txt;");

  // Encoding refusals come before anything is planned.
  sandbox_.files["u.txt"] = std::string("\xFF\xFEh\0", 4);
  // u.txt was never read, yet the answer is about its encoding: the guard lets an unread delete
  // pass in the mode used here.
  EXPECT_TRUE(Patch("*** Begin Patch\n*** Delete File: u.txt\n*** End Patch")
                  .starts_with("error: apply_patch cannot change u.txt: it is UTF-16LE"));
  // An envelope without operations is valid and changes nothing.
  EXPECT_EQ(Patch("*** Begin Patch\n*** End Patch"), "");
}

}  // namespace
}  // namespace quelt::tools
