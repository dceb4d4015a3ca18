/*
 * Checks how folders of legacy session files become rows of the session database, through
 * ensureSession for one folder and importSessionDirectories for a whole root. Most tests write or
 * copy files under a data root, run the import, then compare SQL columns and the text ReadRecord
 * returns with what the files held. Failed, deleted and restoring sessions are covered as well,
 * since each must keep its files from being imported. The last two tests work as a pair: one runs
 * the test binary twice, and the other is the child that imports the shared root.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "fileops/fileops.h"
#include "session/errors.h"
#include "session/recovery.h"
#include "session/sqlite_store.h"
#include "session/test_helpers.h"
#include "testutil/gtest/source_paths.h"
#include "testutil/self_process.h"

namespace quelt::session {
namespace {

using testing::DataDir;
using testing::Line;
using testing::Msg;
using testing::QueryInt;
using testing::QueryText;

// Names the fixture folder in the test data. Tests that copy it under this same name also use it
// as the session ID in their queries.
constexpr std::string_view kFixtureID = "session_1700000000000_0a1b2c3d";

// Copies the legacy fixture folder into root under id.
std::string CopyFixture(const std::string& root, std::string_view id) {
  const std::string from = filepath::Join(testutil::TestdataDir(), "session/legacy", kFixtureID);
  const std::string to = filepath::Join(root, id);
  // An Error converts to true when it holds a failure, so EXPECT_FALSE around a call means that it
  // must succeed. The tests below use this form throughout.
  EXPECT_FALSE(MkdirAll(to, 0755));
  Result<std::vector<DirEntry>> entries = ReadDir(from);
  EXPECT_TRUE(entries.ok());
  for (const DirEntry& e : *entries) {
    // Each entry is read as one file, so the fixture folder has to stay flat.
    EXPECT_FALSE(
        WriteFile(filepath::Join(to, e.name), ReadFile(filepath::Join(from, e.name)).value()));
  }
  return to;
}

// GoogleTest builds a new fixture object for each test, so the context and the data directory are
// not carried from one test to the next.
class SessionImportTest : public ::testing::Test {
 protected:
  // Returns the full folder path, which is what ensureSession takes, while the queries use the
  // bare id. An empty map gives an empty folder.
  std::string Folder(std::string_view id, std::map<std::string, std::string> files) {
    const std::string dir = data_.Path(id);
    EXPECT_FALSE(MkdirAll(dir, 0755));
    for (const auto& [name, body] : files) {
      EXPECT_FALSE(WriteFile(filepath::Join(dir, name), body));
    }
    return dir;
  }
  StoreRef Store() { return *openSQLite(ctx_, data_.root()); }
  // Turns a read error into its message in angle brackets, so a failed comparison prints the
  // reason and the test can go on.
  std::string Read(std::string_view dir, std::string_view name) {
    Result<std::string> r = ReadRecord(ctx_, filepath::Join(dir, name));
    return r.ok() ? *r : "<" + r.err().Message() + ">";
  }

  Context ctx_ = Background();
  DataDir data_;
};

TEST_F(SessionImportTest, ImportsTheWholeLegacyFolder) {
  const std::string dir = CopyFixture(data_.root(), kFixtureID);
  ASSERT_FALSE(Store()->ensureSession(ctx_, dir));
  // The import leaves this marker in the folder. Lstat looks at the entry itself and would not
  // follow a link.
  EXPECT_TRUE(Lstat(filepath::Join(dir, ".in-sessions-db")).ok());
  EXPECT_EQ(QueryInt(*Store(), "SELECT imported FROM sessions WHERE id=?", kFixtureID), 1);
  // Joining the columns checks both in one query; in SQL a NULL in either one would make the whole
  // text NULL and fail the comparison.
  EXPECT_EQ(
      QueryText(*Store(), "SELECT title||'/'||project_id FROM sessions WHERE id=?", kFixtureID),
      "Legacy chat/proj-1");
  // The bad and blank lines of the archive are skipped; the compact file is the context view.
  EXPECT_EQ(QueryInt(*Store(), "SELECT count(*) FROM messages WHERE session_id=?", kFixtureID), 3);
  EXPECT_EQ(QueryText(*Store(), "SELECT preview FROM sessions WHERE id=?", kFixtureID),
            "Summarise the report");
  // The context view has two messages where the archive above counts three: the records are
  // separate lists, and neither can be derived from the other's length.
  EXPECT_EQ(Read(dir, "messages.compact.jsonl"), Line(Msg("system", "Summary of earlier turns.")) +
                                                     Line(Msg("user", "Thanks", 1700000003000)));
  EXPECT_EQ(QueryText(*Store(), "SELECT model FROM runs WHERE session_id=?", kFixtureID),
            "gpt-legacy");
  // The comparison is on the exact text, so the order of the fields and the absence of extra ones
  // are checked too.
  EXPECT_EQ(Read(dir, "pending_approvals.json"),
            R"([{"call_id":"call-1","op_id":"op-1","batch_id":"b-1"}])");
  // The legacy files stay as they were.
  EXPECT_TRUE(Stat(filepath::Join(dir, "messages.jsonl")).ok());
}

TEST_F(SessionImportTest, ViewsFromWhicheverMessageFilesExist) {
  const std::string a = Line(Msg("user", "a")), b = Line(Msg("assistant", "b"));
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string archive, context;
  };
  // A missing file takes its content from the other one. The two empty cases differ: an empty
  // archive is filled from the compact file, but an empty compact file stays an empty context,
  // because its presence alone counts.
  const std::vector<Case> cases = {
      {"archive only", {{"messages.jsonl", a + b}}, a + b, a + b},
      {"compact only", {{"messages.compact.jsonl", b}}, b, b},
      {"empty archive", {{"messages.jsonl", ""}, {"messages.compact.jsonl", a}}, a, a},
      {"empty compact", {{"messages.jsonl", a}, {"messages.compact.jsonl", ""}}, a, ""},
  };
  // The cases share one root, so each gets its own folder, s0 to s3, and meets no rows of an
  // earlier case.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = Folder("s" + std::to_string(n++), c.files);
    ASSERT_FALSE(Store()->ensureSession(ctx_, dir));
    EXPECT_EQ(Read(dir, "messages.jsonl"), c.archive);
    EXPECT_EQ(Read(dir, "messages.compact.jsonl"), c.context);
    // The generation is 1 even in the last case, whose context has no messages, so it tells that a
    // context was stored and not that it has content.
    EXPECT_EQ(QueryInt(*Store(), "SELECT context_generation FROM sessions WHERE id=?",
                       filepath::Base(dir)),
              1);
  }
}

TEST_F(SessionImportTest, NewFolderGetsBareRowAndMarkerWithoutTouchingItsTime) {
  const std::string dir = Folder("fresh", {});
  // Creating the marker changes the folder's modification time, so the old value of 1000 seconds
  // survives only if the import puts it back.
  const struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), old, 0), 0);
  ASSERT_FALSE(Store()->ensureSession(ctx_, dir));
  // With imported at 1, a sum of 1 leaves 0 for both the archive flag and the context generation.
  EXPECT_EQ(QueryInt(*Store(),
                     "SELECT imported+archive_exists+context_generation FROM sessions "
                     "WHERE id=?",
                     "fresh"),
            1);
  EXPECT_EQ(Lstat(filepath::Join(dir, ".in-sessions-db"))->Perm(), 0600u);
  EXPECT_EQ(Stat(dir)->mtime_sec, 1000);
}

TEST_F(SessionImportTest, ContentFailuresAreRememberedUntilTheFilesChange) {
  // This is valid JSON with a number where the title must be a string, which makes it a content
  // error. Text that is no JSON at all is handled differently, as UnreadableJSONIsKeptAsRawText
  // shows.
  const std::string dir = Folder("bad", {{"metadata.json", R"({"title":5})"}});
  Error first = Store()->ensureSession(ctx_, dir);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first.Message().starts_with("import bad/metadata.json: ")) << first.Message();
  EXPECT_NE(As<recordContentError>(first), nullptr);
  EXPECT_EQ(Store()->ensureSession(ctx_, dir), first);  // not parsed again
  // A failed import leaves no row behind, so the session cannot appear half imported.
  EXPECT_EQ(QueryInt(*Store(), "SELECT count(*) FROM sessions WHERE id=?", "bad"), 0);

  // The new text is 18 bytes long against 11 before, so the files differ in size even if both
  // writes get the same time stamp.
  ASSERT_FALSE(WriteFile(filepath::Join(dir, "metadata.json"), R"({"title":"fixed!"})"));
  ASSERT_FALSE(Store()->ensureSession(ctx_, dir));
  EXPECT_FALSE(Store()->failedImport("bad").has_value());
  EXPECT_EQ(QueryText(*Store(), "SELECT title FROM sessions WHERE id=?", "bad"), "fixed!");
}

TEST_F(SessionImportTest, UnreadableJSONIsKeptAsRawText) {
  const std::string dir =
      Folder("raw", {{"metadata.json", "not json"}, {"run_control.json", "{broken"}});
  ASSERT_FALSE(Store()->ensureSession(ctx_, dir));
  EXPECT_EQ(Read(dir, "metadata.json"), "not json");
  // Broken run control does not stop the import, but reading the record afterwards fails, unlike
  // the metadata, which comes back unchanged.
  EXPECT_FALSE(ReadRecord(ctx_, filepath::Join(dir, "run_control.json")).ok());

  // Well-formed JSON without runs is refused, although the unparsable text above was accepted.
  const std::string no_runs = Folder("noruns", {{"run_control.json", R"({"v":1})"}});
  Error err = Store()->ensureSession(ctx_, no_runs);
  EXPECT_NE(As<recordContentError>(err), nullptr);
  EXPECT_TRUE(err.Message().starts_with("import noruns/run_control.json: ")) << err.Message();
}

TEST_F(SessionImportTest, ConcurrentCallersImportOnce) {
  const std::string dir = CopyFixture(data_.root(), kFixtureID);
  // All threads share this one store, and the lock count at the end is read from the same object.
  StoreRef store = Store();
  // Sized before the threads start, so each writes only its own element and no lock is needed.
  std::vector<Error> errs(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < errs.size(); ++i) {
    // The index is captured by value because the loop goes on changing it; the other captures stay
    // valid until the joins below.
    threads.emplace_back([&, i] { errs[i] = store->ensureSession(ctx_, dir); });
  }
  for (std::thread& t : threads) t.join();
  for (const Error& err : errs) EXPECT_FALSE(err) << err.Message();
  // One import raises the history revision twice (archive and context view).
  EXPECT_EQ(QueryInt(*store, "SELECT history_revision FROM sessions WHERE id=?", kFixtureID), 2);
  // No import lock is left once all callers have returned, so the locks do not pile up as sessions
  // are imported.
  EXPECT_EQ(Internals::importLockCount(*store), 0u);
}

TEST_F(SessionImportTest, DeletedAndRestoringSessionsAreNotImported) {
  const std::string dir = Folder("gone", {{"messages.jsonl", Line(Msg("user", "x"))}});
  ASSERT_FALSE(Store()->ensureSession(ctx_, dir));
  ASSERT_FALSE(Store()->deleteSession(ctx_, "gone"));
  // The folder is still on disk, yet its files cannot bring the session back until reviveSession
  // lifts the deletion.
  EXPECT_TRUE(Is(Store()->ensureSession(ctx_, dir), ErrSessionDeleted));
  Store()->reviveSession("gone");
  ASSERT_FALSE(Store()->ensureSession(ctx_, dir));  // imported anew from its files
  EXPECT_EQ(QueryInt(*Store(), "SELECT count(*) FROM messages WHERE session_id=?", "gone"), 1);

  // A folder waiting for its history to be restored in place.
  const std::string restoring = Folder("restoring", {{".in-sessions-db", ""}});
  const std::string recovery = filepath::Join(data_.base(), "session-recovery");
  ASSERT_FALSE(MkdirAll(filepath::Join(recovery, "damaged-1"), 0700));
  ASSERT_FALSE(WriteFile(filepath::Join(recovery, "damaged-1", "sessions.db"), ""));
  DesktopRecoveryStatus status;
  status.State = "recovering";
  status.ActiveRoot = data_.root();
  status.Sources = {filepath::Join(recovery, "damaged-1")};
  ASSERT_FALSE(WriteFile(filepath::Join(recovery, "state.json"), json::Marshal(status).value()));
  EXPECT_TRUE(restorePending(restoring));
  EXPECT_EQ(Store()->ensureSession(ctx_, restoring), errRestorePending);
  // Only the source changes, to a directory that was not created, and that alone ends the pending
  // state.
  status.Sources = {filepath::Join(recovery, "other")};
  ASSERT_FALSE(WriteFile(filepath::Join(recovery, "state.json"), json::Marshal(status).value()));
  EXPECT_FALSE(restorePending(restoring));
}

TEST_F(SessionImportTest, ImportsOnlySessionFolders) {
  // A leading dot, two dots in a row, a control character and a plain file each rule an entry out.
  // Such entries are passed over and do not count as failures.
  Folder(".deleted", {{"messages.jsonl", ""}});
  Folder("a..b", {{"messages.jsonl", ""}});
  Folder("tab\tid", {{"messages.jsonl", ""}});
  ASSERT_FALSE(WriteFile(data_.Path("plain"), ""));
  Folder("valid", {{"messages.jsonl", Line(Msg("user", "x"))}});
  // A bad folder is reported under its ID in the result, while the call succeeds and the other
  // folders are still imported.
  Folder("broken", {{"pending_approvals.json", "[{}]"}});
  Result<std::map<std::string, Error>> failures = importSessionDirectories(ctx_, data_.root());
  ASSERT_TRUE(failures.ok()) << failures.err().Message();
  ASSERT_EQ(failures->size(), 1u);
  EXPECT_EQ(failures->begin()->first, "broken");
  EXPECT_EQ(QueryText(*Store(), "SELECT group_concat(id) FROM sessions WHERE ?=''", ""), "valid");
}

// ---- two processes importing the same folders at once ----

constexpr const char* kImportRootEnv = "QUELT_SESSION_IMPORT_ROOT";

// The DISABLED_ prefix keeps GoogleTest from running this in an ordinary run; the test below
// starts it by name and passes the root in the environment.
TEST(SessionImportProcessTest, DISABLED_ImportChild) {
  Result<std::map<std::string, Error>> failures =
      importSessionDirectories(Background(), Getenv(kImportRootEnv));
  ASSERT_TRUE(failures.ok()) << failures.err().Message();
  EXPECT_TRUE(failures->empty());
}

TEST(SessionImportProcessTest, TwoProcessesImportEachFolderOnce) {
  DataDir data;
  constexpr int kFolders = 40;
  for (int i = 0; i < kFolders; ++i) CopyFixture(data.root(), Sprintf("session_%d_0000abcd", i));
  // Both processes open the database and then race through the same folders.
  ASSERT_TRUE(openSQLite(Background(), data.root()).ok());
  // Closed before the children start, so this process takes no part in the race and the checks at
  // the end open the database afresh.
  ASSERT_FALSE(CloseDatabase(data.root()));

  std::vector<std::unique_ptr<Command>> children;
  for (int i = 0; i < 2; ++i) {
    Result<std::unique_ptr<Command>> cmd =
        testutil::NewSelfTestCommand("SessionImportProcessTest.DISABLED_ImportChild");
    ASSERT_TRUE(cmd.ok());
    (*cmd)->Setenv(kImportRootEnv, data.root()).SetStdout(Stdio::Capture());
    children.push_back(std::move(*cmd));
  }
  // Both children are started before either is waited for; otherwise they would run one after the
  // other.
  for (auto& child : children) ASSERT_FALSE(child->Start());
  // One deadline of three minutes covers both waits together.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(3));
  for (auto& child : children) {
    Error err = child->Wait(ctx);
    EXPECT_FALSE(err) << err.Message() << "\n" << child->CapturedStdout();
  }
  cancel();

  StoreRef store = *openSQLite(Background(), data.root());
  EXPECT_EQ(QueryInt(*store, "SELECT count(*) FROM sessions WHERE imported=1 AND ?=''", ""),
            kFolders);
  // A second import would have replaced the views again and raised the revision past 2.
  EXPECT_EQ(
      QueryInt(*store, "SELECT max(history_revision) FROM sessions WHERE imported=1 AND ?=''", ""),
      2);
  // Each copy yields 3 messages, so 40 folders must give exactly 120.
  EXPECT_EQ(QueryInt(*store, "SELECT count(*) FROM messages WHERE ?=''", ""), 3 * kFolders);
}

}  // namespace
}  // namespace quelt::session
