/*
 * Checks the change set against real files in a temporary home: what gets tracked, who a change is
 * attributed to, what the state and claims files hold, and what a turn reports at its end. Tests
 * that need files build a ChangeSetFixture, open a set over its workspace, then change files
 * either inside Call (attributed by comparing snapshots) or followed by RecordEditedFile (recorded
 * explicitly), and finally compare the turn's list. Order matters throughout: a file written
 * before the set is opened belongs to the starting picture, while one written later counts as new.
 * Sets opened from one fixture share the session folder, so opening an id again reads its stored
 * state, and different ids meet in the same claims file.
 */
#include "tools/file_change_set.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/crypto.h"
#include "base/file.h"
#include "base/path.h"
#include "testutil/temp_home.h"
#include "tools/registry.h"
#include "tools/test_tools.h"

namespace quelt::tools {
namespace {

using Files = std::vector<EditedFile>;

// A temporary home with a workspace "ws" and a session folder "session".
struct ChangeSetFixture {
  // Must stay the first member: ws and session are computed from it in declaration order.
  std::unique_ptr<testutil::TempHome> home = *testutil::NewTempHome();
  std::string ws = home->Join("ws");
  std::string session = home->Join("session");
  // Seconds given to the next written file as its modification time; Write moves it on by one.
  int64_t clock = 1'700'000'000;

  // Creates the workspace alone. The session folder is left out on purpose, so opening a set has
  // to create the folders its state file needs.
  ChangeSetFixture() { EXPECT_FALSE(MkdirAll(ws)); }

  std::string StatePath(std::string_view id = "cs-1") const {
    return FileChangeSetStatePath(session, id);
  }
  // Writes the file and gives it a modification time of its own, so every write changes the
  // signature even within one clock tick.
  std::string Write(std::string_view rel, std::string_view data = "x") {
    std::string path = filepath::Join(ws, rel);
    EXPECT_FALSE(MkdirAll(filepath::Dir(path)));
    EXPECT_FALSE(WriteFile(path, data));
    // Access and modification time are both set to whole seconds. The first file of a fixture gets
    // 1700000000 s, which is the 1700000000000000000 ns that StateFileFormatAndModes expects, and
    // the second gets one second more.
    const timespec times[2] = {{clock, 0}, {clock, 0}};
    ++clock;
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }
  // Opens the set, or reopens it if the id was opened before in this fixture, because the state
  // path depends on the session folder and the id alone. A failure is reported here and gives
  // null, so callers assert the pointer before using it.
  std::shared_ptr<FileChangeSet> Open(std::string_view id = "cs-1",
                                      std::vector<std::string> additional = {}) {
    quelt::Result<std::shared_ptr<FileChangeSet>> set =
        OpenFileChangeSetContext(Background(), id, ws, StatePath(id), additional);
    EXPECT_TRUE(set.ok()) << set.err().Message();
    return set.ok() ? *set : nullptr;
  }
  // Runs fn as one mutating call of set: baseline before, owned changes after.
  void Call(FileChangeSet& set, const std::function<void()>& fn) {
    auto baseline = set.captureOwnedBaseline(Background());
    // ASSERT leaves this helper, not the calling test: without a baseline fn is not run, and the
    // test goes on with its failure noted.
    ASSERT_TRUE(baseline.ok()) << baseline.err().Message();
    fn();
    EXPECT_FALSE(set.recordOwnedChanges(Background(), **baseline));
  }
  // For turn ends that must succeed. Tests that expect an error call the set's own Changes or
  // ChangesContext, since this one fails on any error.
  Files Changes(FileChangeSet& set) {
    auto [files, err] = set.Changes();
    EXPECT_FALSE(err) << err.Message();
    return files;
  }
  EditedFile File(std::string_view rel, std::string_view status) const {
    return {filepath::Join(ws, rel), std::string(status)};
  }
};

// The outcome is the newer status except for an added file, which stays "A" through "M" and "W"
// until a "D". After a deletion the next status counts again, so "D" then "A" gives "A".
TEST(FileChangeSetTest, StatusMerge) {
  struct Case {
    std::string recorded, next, want;
  };
  const Case cases[] = {
      {"A", "M", "A"}, {"A", "W", "A"}, {"A", "D", "D"}, {"M", "W", "W"},
      {"W", "M", "M"}, {"D", "A", "A"}, {"M", "D", "D"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mergeEditedFileStatus(c.recorded, c.next), c.want) << c.recorded << c.next;
  }
}

TEST(FileChangeSetTest, TrackingFilter) {
  ChangeSetFixture f;
  f.Write("venv1/pyvenv.cfg", "home = /usr");
  EXPECT_FALSE(MkdirAll(f.ws + "/conda/conda-meta"));
  // Two package folders that differ in the build value alone: "b0" makes the index complete and
  // the folder an environment, while the empty build leaves half an ordinary folder whose files
  // are tracked.
  f.Write("pkg/info/index.json", R"({"name":"n","version":"1","build":"b0"})");
  f.Write("half/info/index.json", R"({"name":"n","version":"1","build":""})");
  struct Case {
    std::string path;
    bool tracked;
  };
  const Case cases[] = {
      {"a.py", true},
      {"docs/Report.DOCX", true},
      {"R/x.r", true},
      {"package-lock.json", false},
      {"sub/yarn.lock", false},
      {"run.log", false},
      {"Makefile", false},
      {"node_modules/x/index.js", false},
      {"src/build/out.js", false},
      {".git/notes.md", false},
      {"venv1/lib/site.py", false},  // below a folder holding pyvenv.cfg
      {"conda/lib/site.py", false},  // below a conda environment
      {"pkg/lib/site.py", false},    // below a conda package with a complete index
      {"half/lib/site.py", true},    // the index lacks a build
      {"venv1.py", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shouldTrackEditedFile(filepath::Join(f.ws, c.path), f.ws, true), c.tracked) << c.path;
  }
  // The same kind of path that the table rejects is accepted once the environment test is switched
  // off, which shows that pyvenv.cfg and not the folder's name excluded it.
  EXPECT_TRUE(shouldTrackEditedFile(f.ws + "/venv1/lib/site.py", f.ws, false));
  EXPECT_FALSE(shouldTrackEditedFile(f.home->Join("elsewhere.py"), f.ws, true));
  EXPECT_FALSE(shouldTrackEditedFile(f.ws, f.ws, true));
  EXPECT_FALSE(shouldTrackEditedFile(" ", f.ws, true));
  EXPECT_FALSE(trackedRelativePath("/a/b.py", "  ").has_value());
  // Both sides are cleaned before they are compared: the path becomes /a/b.py and the root /a,
  // which leaves b.py.
  EXPECT_EQ(trackedRelativePath("/a/./c/../b.py", "/a/"), "b.py");
}

// Each row breaks one argument and pins the full message. Blank means whitespace too: a space or a
// tab counts as no value.
TEST(FileChangeSetTest, OpeningFailures) {
  ChangeSetFixture f;
  const std::string file = f.Write("plain.txt");
  const std::string missing = f.home->Join("missing");
  struct Case {
    std::string id, root, state_path, want;
  };
  const Case cases[] = {
      {" ", f.ws, f.StatePath(), "file change set id is required"},
      {"cs", "\t", f.StatePath(), "file change set root is required"},
      {"cs", f.ws, " ", "file change set state path is required"},
      {"cs", file, f.StatePath(), "file change set root is not a directory: " + file},
      {"cs", missing, f.StatePath(),
       "stat file change set root: stat " + missing + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    auto set = OpenFileChangeSetContext(Background(), c.id, c.root, c.state_path);
    ASSERT_FALSE(set.ok()) << c.want;
    EXPECT_EQ(set.err().Message(), c.want);
  }

  // All arguments are valid here, so the error can come from the cancelled context alone, and it
  // must still be recognisable as Canceled.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_TRUE(Is(OpenFileChangeSetContext(ctx, "cs", f.ws, f.StatePath()).err(), Canceled));
}

TEST(FileChangeSetTest, ReopeningChecksTheStoredState) {
  ChangeSetFixture f;
  ASSERT_TRUE(f.Open("cs-1"));
  const std::string path = f.StatePath("cs-1");
  // Kept so that the valid state can be put back after the file has been overwritten below.
  std::string stored = *ReadFile(path);
  auto reopen = [&](std::string_view id, std::string_view root) {
    return OpenFileChangeSetContext(Background(), id, root, path).err().Message();
  };
  EXPECT_EQ(reopen("cs-2", f.ws), "file change set id mismatch: got \"cs-1\", want \"cs-2\"");
  EXPECT_FALSE(MkdirAll(f.home->Join("other")));
  EXPECT_EQ(reopen("cs-1", f.home->Join("other")),
            Sprintf("file change set root mismatch: got %q, want %q", f.ws, f.home->Join("other")));
  // From here the stored file itself is at fault. The schema is reported although id and root are
  // absent as well, so it is checked before them.
  EXPECT_FALSE(WriteFile(path, R"({"schema":"quelt.file-change-set.v0"})"));
  EXPECT_EQ(reopen("cs-1", f.ws),
            "unsupported file change set schema \"quelt.file-change-set.v0\"");
  EXPECT_FALSE(WriteFile(path, "{"));
  EXPECT_TRUE(reopen("cs-1", f.ws).starts_with("decode file change set: "));
  EXPECT_FALSE(WriteFile(path, stored));
  // With the good state restored, a padded id and a root with a trailing slash still match the
  // stored values, because both are normalised before the comparison.
  EXPECT_TRUE(OpenFileChangeSetContext(Background(), " cs-1 ", f.ws + "/", path).ok());
}

// Compares the state file byte for byte, so a change in key order, escaping or omitted empty
// fields shows up here. A turn may be resumed from such a file after a restart.
TEST(FileChangeSetTest, StateFileFormatAndModes) {
  ChangeSetFixture f;
  f.Write("kept.md");
  f.Write("node_modules/skip.js");
  // The padding must change neither the id nor the file name, which is the hash of the trimmed
  // "cs-1".
  auto set = f.Open(" cs-1 ");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->ID(), "cs-1");
  EXPECT_EQ(set->StatePath(), f.session + "/file-change-sets/" + Sha256Hex("cs-1") + ".json");
  EXPECT_EQ(*ReadFile(set->StatePath()),
            Sprintf(R"({"schema":"quelt.file-change-set.v1","id":"cs-1","root":%q,)"
                    R"("baseline":{"kept.md":{"size":1,"modified_nanos":1700000000000000000}}})",
                    f.ws));
  // Neither file exists on disk: recording stores the path and status without needing the file.
  // The empty status of the second record is stored as "M".
  RecordEditedFile(WithFileChangeSet(Background(), set), f.ws + "/z.py", "W");
  RecordEditedFile(WithFileChangeSet(Background(), set), f.ws + "/a<b>.md", "");
  EXPECT_EQ(*ReadFile(set->StatePath()),
            Sprintf(R"({"schema":"quelt.file-change-set.v1","id":"cs-1","root":%q,)"
                    R"("baseline":{"kept.md":{"size":1,"modified_nanos":1700000000000000000}},)"
                    R"("explicit_edits":{"a\u003cb\u003e.md":"M","z.py":"W"},)"
                    R"("explicit_order":["z.py","a\u003cb\u003e.md"]})",
                    f.ws));
  EXPECT_EQ(Stat(f.session + "/file-change-sets")->Perm(), 0700u);
  EXPECT_EQ(Stat(set->StatePath())->Perm(), 0600u);
  // Only the state file: no temporary file is left behind.
  EXPECT_EQ(ReadDir(f.session + "/file-change-sets")->size(), 1u);
}

// Contrasts what is recorded with what is reported. The records keep the status the tools gave,
// while the turn's list compares the start of the turn with its end.
TEST(FileChangeSetTest, TurnEndStatuses) {
  ChangeSetFixture f;
  f.Write("existing.go");
  f.Write("patched.go");
  auto set = f.Open();
  ASSERT_TRUE(set);
  Context ctx = WithFileChangeSet(Background(), set);
  // write_file creates a new file; edit_file changes an existing one.
  RecordEditedFile(ctx, f.Write("new.md"), "W");
  RecordEditedFile(ctx, f.Write("existing.go", "changed"), "M");
  // apply_patch adds a file and then edits it; adds another and deletes it.
  RecordEditedFile(ctx, f.Write("added.py"), "A");
  RecordEditedFile(ctx, f.Write("added.py", "more"), "M");
  RecordEditedFile(ctx, f.Write("gone.py"), "A");
  EXPECT_FALSE(Remove(f.ws + "/gone.py"));
  RecordEditedFile(ctx, f.ws + "/gone.py", "D");
  // Not tracked at all.
  RecordEditedFile(ctx, f.Write("package-lock.json"), "W");
  RecordEditedFile(ctx, f.home->Join("outside.md"), "W");

  // new.md is stored as "W" but listed below as "A", because the baseline lacks it. gone.py is
  // stored as "D" but not listed, because it existed neither at the start nor at the end. The list
  // follows the order of the first records.
  EXPECT_EQ(set->stateForTest().ExplicitEdits,
            (std::map<std::string, std::string>{
                {"new.md", "W"}, {"existing.go", "M"}, {"added.py", "A"}, {"gone.py", "D"}}));
  EXPECT_EQ(f.Changes(*set),
            (Files{f.File("new.md", "A"), f.File("existing.go", "M"), f.File("added.py", "A")}));
  EXPECT_EQ(EditedFiles(ctx), f.Changes(*set));
}

TEST(FileChangeSetTest, OwnedChangesCountOnlyWhatTheCallChanged) {
  ChangeSetFixture f;
  f.Write("user.md");
  f.Write("both.md");
  f.Write("deleted.md");
  auto set = f.Open();
  ASSERT_TRUE(set);
  // The user changes files between calls.
  f.Write("user.md", "by the user");
  f.Write("both.md", "by the user");
  // The call's baseline already holds the user's versions. both.md differs from it again and is
  // attributed, user.md does not. dist/bundle.js lies in an ignored folder, and the removal of
  // deleted.md appears in neither result below.
  f.Call(*set, [&] {
    f.Write("both.md", "by exec");
    f.Write("made.csv");
    f.Write("dist/bundle.js");
    EXPECT_FALSE(Remove(f.ws + "/deleted.md"));
  });
  EXPECT_EQ(set->stateForTest().ExplicitEdits,
            (std::map<std::string, std::string>{{"both.md", "M"}, {"made.csv", "A"}}));
  Files files = f.Changes(*set);
  // Sorted so that the comparison does not depend on the order in which the set lists attributed
  // files.
  std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.Path < b.Path; });
  EXPECT_EQ(files, (Files{f.File("both.md", "M"), f.File("made.csv", "A")}));

  // A call that changes nothing writes nothing.
  const std::string before = *ReadFile(set->StatePath());
  f.Call(*set, [] {});
  EXPECT_EQ(*ReadFile(set->StatePath()), before);
}

TEST(FileChangeSetTest, ReopenedSetKeepsItsFirstBaselineAndRecords) {
  ChangeSetFixture f;
  auto first = f.Open();
  ASSERT_TRUE(first);
  RecordEditedFile(WithFileChangeSet(Background(), first), f.Write("a.md"), "W");
  f.Write("b.md");  // made while the turn waited for an approval
  auto again = f.Open();
  ASSERT_TRUE(again);
  // The baseline is present but empty, as it was at the first opening. A fresh snapshot would have
  // held a.md and b.md, and a.md would no longer count as added. b.md is not listed, since no call
  // recorded it.
  EXPECT_TRUE(again->stateForTest().Baseline->empty());
  EXPECT_EQ(f.Changes(*again), (Files{f.File("a.md", "A")}));
}

TEST(FileChangeSetTest, ClaimsDecideBetweenChangeSetsOfOneSession) {
  ChangeSetFixture f;
  f.Write("shared.md");
  f.Write("mine.md");
  auto earlier = f.Open("turn-1");  // a background task of an earlier turn
  auto current = f.Open("turn-2");  // a foreground exec of the current turn
  ASSERT_TRUE(earlier && current);
  // Both baselines are taken before the write, so both sets see the same change to shared.md. The
  // first to record it claims it; the second finds a claim by turn-1 for the current signature and
  // leaves the file out.
  auto bg = earlier->captureOwnedBaseline(Background());
  auto fg = current->captureOwnedBaseline(Background());
  ASSERT_TRUE(bg.ok() && fg.ok());
  f.Write("shared.md", "changed by the task");
  EXPECT_FALSE(earlier->recordOwnedChanges(Background(), **bg));
  EXPECT_FALSE(current->recordOwnedChanges(Background(), **fg));
  EXPECT_EQ(earlier->stateForTest().ExplicitEdits.count("shared.md"), 1u);
  EXPECT_EQ(current->stateForTest().ExplicitEdits.count("shared.md"), 0u);

  // An explicit record wins at turn end whatever the claims say.
  RecordEditedFile(WithFileChangeSet(Background(), current), f.Write("mine.md", "edit"), "M");
  auto current_files = f.Changes(*current);
  EXPECT_EQ(current_files, (Files{f.File("mine.md", "M")}));
  EXPECT_EQ(f.Changes(*earlier), (Files{f.File("shared.md", "M")}));

  const std::string claims = *ReadFile(f.session + "/file-change-sets/claims.json");
  EXPECT_NE(claims.find(R"("schema":"quelt.file-change-claims.v1")"), std::string::npos);
  EXPECT_NE(claims.find(R"("shared.md":{"owner":"turn-1")"), std::string::npos);
  EXPECT_EQ(Stat(f.session + "/file-change-sets/claims.json")->Perm(), 0600u);

  // An invalid claims file is replaced.
  EXPECT_FALSE(WriteFile(f.session + "/file-change-sets/claims.json", "[1]"));
  f.Call(*current, [&] { f.Write("shared.md", "again"); });
  EXPECT_EQ(current->stateForTest().ExplicitEdits.count("shared.md"), 1u);
}

TEST(FileChangeSetTest, AdditionalProjectFolders) {
  ChangeSetFixture f;
  const std::string inner = f.ws + "/inner";
  const std::string outer = f.home->Join("outer");
  const std::string missing = f.home->Join("missing");
  EXPECT_FALSE(MkdirAll(inner));
  EXPECT_FALSE(MkdirAll(outer));
  // Of the six folders three remain: inner, outer and missing. The blank one is dropped, f.ws
  // repeats the main root, and inner with a trailing slash equals the first entry once cleaned.
  auto set = f.Open("cs-1", {inner, " ", outer, f.ws, inner + "/", missing});
  ASSERT_TRUE(set);
  const auto& additional = set->additionalForTest();
  ASSERT_EQ(additional.size(), 3u);  // the blank and the repeated folders are skipped
  EXPECT_EQ(additional[0]->Root(), inner);
  EXPECT_EQ(additional[2]->Root(), missing);
  // An additional set's file stands beside the main one: the main state path, a dot, the first 24
  // hex digits of the folder's hash, and .json. All sets share one id, so the folder's hash keeps
  // their files apart.
  EXPECT_EQ(additional[1]->StatePath(),
            f.StatePath() + "." + Sha256Hex(outer).substr(0, 24) + ".json");
  // A folder that cannot be read at opening has no starting picture. It does not fail the opening
  // but is limited to explicit records.
  EXPECT_TRUE(additional[2]->stateForTest().BaselineUnknown);

  Context ctx = WithFileChangeSet(Background(), set);
  // Inside the main root and the inner folder: listed once, with the main root's status.
  RecordEditedFile(ctx, f.Write("inner/both.md"), "W");
  const std::string outside = outer + "/o.md";
  // Written before the call, so the call's baseline contains it and only made.md is attributed.
  // The later explicit "M" is still reported as "A", because outer was empty when the set was
  // opened.
  EXPECT_FALSE(WriteFile(outside, "o"));
  f.Call(*set, [&] { EXPECT_FALSE(WriteFile(outer + "/made.md", "m")); });
  RecordEditedFile(ctx, outside, "M");
  // The main root's files come first, then those of the project folders; within outer, made.md
  // precedes o.md because it was recorded earlier.
  EXPECT_EQ(f.Changes(*set),
            (Files{f.File("inner/both.md", "A"), {outer + "/made.md", "A"}, {outside, "A"}}));
  EXPECT_EQ(additional[0]->stateForTest().ExplicitEdits.at("both.md"), "W");

  // The state files go; the claims stay.
  EXPECT_FALSE(set->Close());
  std::vector<std::string> left;
  quelt::Result<std::vector<DirEntry>> entries = ReadDir(f.session + "/file-change-sets");
  for (const DirEntry& e : *entries) left.push_back(e.name);
  EXPECT_EQ(left, std::vector<std::string>{"claims.json"});
}

TEST(FileChangeSetTest, MainRootStatusWinsOverAProjectFolderInsideIt) {
  ChangeSetFixture f;
  // A project folder that appears only during the turn tracks explicit records; the main root,
  // whose baseline lacks the file, reports it as added.
  auto set = f.Open("cs-1", {f.ws + "/late"});
  ASSERT_TRUE(set);
  RecordEditedFile(WithFileChangeSet(Background(), set), f.Write("late/a.md"), "W");
  // Without a baseline the folder's own set cannot tell a new file from a changed one, so it
  // passes on the recorded "W". The combined list must contain the path once, with the main root's
  // better-founded "A".
  EXPECT_EQ(set->additionalForTest()[0]->Changes().first, (Files{f.File("late/a.md", "W")}));
  EXPECT_EQ(f.Changes(*set), (Files{f.File("late/a.md", "A")}));
}

TEST(FileChangeSetTest, ExplicitOnlyFolderReportsRecordedFilesThatExist) {
  ChangeSetFixture f;
  const std::string later = f.home->Join("later");
  auto set = f.Open("cs-1", {later});
  ASSERT_TRUE(set);
  Context ctx = WithFileChangeSet(Background(), set);
  // Created after the opening, so the set for this folder stays explicit-only even though the
  // folder now exists.
  EXPECT_FALSE(MkdirAll(later));
  EXPECT_FALSE(WriteFile(later + "/kept.md", "k"));
  RecordEditedFile(ctx, later + "/kept.md", "W");
  // The file was never made. At turn end it is dropped, because an explicit-only folder lists just
  // the recorded files that exist.
  RecordEditedFile(ctx, later + "/gone.md", "A");
  // The explicit-only folder takes no part in owned changes.
  f.Call(*set, [&] { EXPECT_FALSE(WriteFile(later + "/made.md", "m")); });
  EXPECT_EQ(f.Changes(*set), (Files{{later + "/kept.md", "W"}}));
}

// Two fallbacks for a turn end without a final snapshot. Both still return a list beside the
// error, in the order of the records and with the statuses as recorded, so b.md is "W" and not
// "A".
TEST(FileChangeSetTest, TurnEndWithAFailedSnapshotOrAnEndedContext) {
  ChangeSetFixture f;
  auto set = f.Open();
  ASSERT_TRUE(set);
  Context ctx = WithFileChangeSet(Background(), set);
  RecordEditedFile(ctx, f.Write("b.md"), "W");
  RecordEditedFile(ctx, f.Write("a.md"), "M");
  RecordEditedFile(ctx, f.Write("gone.md"), "A");
  EXPECT_FALSE(Remove(f.ws + "/gone.md"));

  set->setSnapshotFiles([](const Context&, const std::string&) -> quelt::Result<fileSignatures> {
    return NewError("walk broke");
  });
  auto [degraded, err] = set->Changes();
  EXPECT_EQ(err.Message(), "capture file change set final state: walk broke");
  // The failed walk leaves single files checkable, so gone.md is dropped because it is no longer
  // on disk.
  EXPECT_EQ(degraded, (Files{f.File("b.md", "W"), f.File("a.md", "M")}));

  auto [ended, cancel] = WithCancel(Background());
  cancel();
  auto [all, ended_err] = set->ChangesContext(ended);
  EXPECT_TRUE(Is(ended_err, Canceled));
  // With an ended context the files are not checked either, and gone.md stays in the list.
  EXPECT_EQ(all, (Files{f.File("b.md", "W"), f.File("a.md", "M"), f.File("gone.md", "A")}));

  // The real snapshot is put back so that the failure below stems from the ended context and not
  // from the stub.
  set->setSnapshotFiles(snapshotTrackedFiles);
  EXPECT_FALSE(set->captureOwnedBaseline(ended).ok());
}

TEST(FileChangeSetTest, SnapshotLimit) {
  ChangeSetFixture f;
  for (int i = 0; i < kFileChangeSetFileLimit; ++i) {
    // Spreads the files over 50 folders of 1000 each: file 0 goes to d0 and file 49999 to d49.
    // Each folder is made when its first file is due.
    std::string dir = f.ws + "/d" + std::to_string(i / 1000);
    if (i % 1000 == 0) {
      EXPECT_FALSE(Mkdir(dir));
    }
    ASSERT_FALSE(WriteFile(dir + "/f" + std::to_string(i) + ".txt", ""));
  }
  // Brings the files on disk to 50001 while the tracked ones stay at exactly 50000, which is still
  // allowed: ignored folders must not use up the limit.
  f.Write("node_modules/ignored.js");
  quelt::Result<fileSignatures> full = snapshotTrackedFiles(Background(), f.ws);
  ASSERT_TRUE(full.ok()) << full.err().Message();
  EXPECT_EQ(full->size(), 50000u);
  // The 50001st tracked file goes past the limit. The result is an error and not a shortened
  // snapshot, and opening a set over such a workspace fails with the same cause wrapped.
  f.Write("one-more.txt");
  quelt::Result<fileSignatures> over = snapshotTrackedFiles(Background(), f.ws);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(Is(over.err(), ErrFileChangeSetTooLarge));
  EXPECT_EQ(over.err().Message(),
            "file change set workspace exceeds the tracking limit (50000 files)");
  EXPECT_EQ(OpenFileChangeSetContext(Background(), "cs", f.ws, f.StatePath()).err().Message(),
            "capture file change set baseline: file change set workspace exceeds the tracking "
            "limit (50000 files)");
}

TEST(FileChangeSetTest, SnapshotSkipsLinksAndEnvironments) {
  ChangeSetFixture f;
  f.Write("real.md");
  f.Write("env/pyvenv.cfg");
  f.Write("env/lib/x.py");
  // One link to a tracked file and one to a folder. Neither may add an entry, so real.md is
  // counted once and the environment is not entered by way of its link.
  EXPECT_FALSE(Symlink(f.ws + "/real.md", f.ws + "/link.md"));
  EXPECT_FALSE(Symlink(f.ws + "/env", f.ws + "/envlink"));
  quelt::Result<fileSignatures> files = snapshotTrackedFiles(Background(), f.ws);
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(files->size(), 1u);
  EXPECT_EQ(files->count("real.md"), 1u);

  // A root that is itself a link to a folder is entered.
  EXPECT_FALSE(Symlink(f.ws, f.home->Join("linked")));
  // Links are refused below the root but not for the root itself; otherwise a workspace reached
  // through a link would look empty.
  EXPECT_EQ(snapshotTrackedFiles(Background(), f.home->Join("linked"))->size(), 1u);
  const std::string missing = f.home->Join("missing");
  EXPECT_EQ(snapshotTrackedFiles(Background(), missing).err().Message(),
            "open " + missing + ": no such file or directory");
}

TEST(FileChangeSetTest, CloseRemovesTheStateFiles) {
  ChangeSetFixture f;
  auto set = f.Open();
  ASSERT_TRUE(set);
  EXPECT_FALSE(set->Close());
  EXPECT_FALSE(Stat(set->StatePath()).ok());
  EXPECT_FALSE(set->Close());  // already gone
}

TEST(FileChangeSetTest, ConcurrentCallsAndRecords) {
  ChangeSetFixture f;
  auto set = f.Open();
  ASSERT_TRUE(set);
  Context ctx = WithFileChangeSet(Background(), set);
  std::vector<std::thread> threads;
  // Four threads with five rounds of two files each make 40 files. The threads call WriteFile
  // directly because f.Write changes the fixture's clock, which has no lock.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
        auto baseline = set->captureOwnedBaseline(Background());
        EXPECT_FALSE(WriteFile(f.ws + "/" + name + ".py", "x"));
        // Calls overlap, so one may also see files that another thread has just written. Records
        // are kept by path within the one set, so a file seen twice remains one entry and the
        // total stays 40.
        EXPECT_FALSE(set->recordOwnedChanges(Background(), **baseline));
        EXPECT_FALSE(WriteFile(f.ws + "/" + name + ".md", "x"));
        RecordEditedFile(ctx, f.ws + "/" + name + ".md", "W");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(f.Changes(*set).size(), 40u);
  // Opening the same id again reads the state file, so this counts what was persisted and not what
  // the first set holds in memory.
  EXPECT_EQ(f.Open()->stateForTest().ExplicitEdits.size(), 40u);  // all of it was written
}

TEST(FileChangeSetTest, AnEmptySetRecordsNothing) {
  // The constructor without arguments is protected, so an empty set can be made through a derived
  // type only.
  struct emptySet : FileChangeSet {};
  auto set = std::make_shared<emptySet>();
  Context ctx = WithFileChangeSet(Background(), set);
  RecordEditedFile(ctx, "/x/a.md", "W");
  // Capturing succeeds and gives a baseline object even without a root, so a caller can run the
  // usual sequence of capture, call and record without a special case.
  auto baseline = set->captureOwnedBaseline(ctx);
  ASSERT_TRUE(baseline.ok());
  EXPECT_FALSE(set->recordOwnedChanges(ctx, **baseline));
  EXPECT_TRUE(EditedFiles(ctx).empty());
  EXPECT_FALSE(set->Close());
  EXPECT_EQ(FileChangeSetIDFromContext(ctx), "");
}

TEST(EditedFilesCollectorTest, RecordsWithoutAChangeSet) {
  ChangeSetFixture f;
  EXPECT_TRUE(EditedFiles(Background()).empty());
  RecordEditedFile(Background(), "/x/a.md", "W");  // nowhere to record: nothing happens

  Context ctx = WithEditedFiles(Background());
  RecordEditedFile(ctx, "/x/a.md", "A");
  // Cleaned to /x/b.log, so the "W" recorded further down updates this entry instead of adding
  // one. A change set would not track a .log file, but the collector applies no such filter.
  RecordEditedFile(ctx, "/x/./b.log", "");
  RecordEditedFile(ctx, "  ", "M");
  RecordEditedFile(ctx, "/x/a.md", "M");
  RecordEditedFile(ctx, "/x/b.log", "W");
  quelt::Result<std::string> cwd = Getwd();
  // A relative path is resolved against the working directory. Unlike a change set, the collector
  // has no baseline to compare with and therefore lists the deletion as recorded.
  RecordEditedFile(ctx, "rel.txt", "D");
  EXPECT_EQ(EditedFiles(ctx),
            (Files{{"/x/a.md", "A"}, {"/x/b.log", "W"}, {*cwd + "/rel.txt", "D"}}));
  // A context with a collector keeps it.
  EXPECT_EQ(EditedFiles(WithEditedFiles(ctx)).size(), 3u);

  // A context with a change set gets no collector.
  auto set = f.Open();
  Context with_set = WithEditedFiles(WithFileChangeSet(Background(), set));
  // The "A" in the list shows that the change set answered: a collector would have returned the
  // recorded "W".
  RecordEditedFile(with_set, f.Write("a.md"), "W");
  EXPECT_EQ(EditedFiles(with_set), (Files{f.File("a.md", "A")}));
}

TEST(FileChangeSetTest, ContextIDs) {
  ChangeSetFixture f;
  EXPECT_EQ(FileChangeSetIDFromContext(Background()), "");
  EXPECT_EQ(FileChangeSetIDFromContext(WithFileChangeSetID(Background(), " id-9 ")), "id-9");
  EXPECT_EQ(FileChangeSetIDFromContext(WithFileChangeSetID(Background(), "  ")), "");
  auto set = f.Open("turn-7");
  // The set's own id takes precedence over the one stored alone, even when both are in the
  // context.
  EXPECT_EQ(FileChangeSetIDFromContext(
                WithFileChangeSet(WithFileChangeSetID(Background(), "other"), set)),
            "turn-7");
  EXPECT_EQ(FileChangeSetFromContext(WithFileChangeSet(Background(), nullptr)), nullptr);
}

// Runs the whole path through the registry: the tools change files without recording them, so
// whatever is listed comes from the registry's snapshots around the call.
TEST(FileChangeSetTest, RegistryAttributesAMutatingCall) {
  ChangeSetFixture f;
  f.Write("old.md");
  auto set = f.Open();
  ASSERT_TRUE(set);
  auto r = testing::NewTestRegistry();
  r->Register("touch", "", testing::Schema(), [&](const Context&, const ToolArguments&) {
    f.Write("old.md", "new content");
    f.Write("made.txt");
    return TextResult{"ok", Error()};
  });
  // Writes a file although it is registered as read-only. Such a call is not attributed, and as it
  // runs first, peeked.txt is already part of the baseline taken for touch.
  r->RegisterReadOnly("peek", "", testing::Schema(), [&](const Context&, const ToolArguments&) {
    f.Write("peeked.txt");
    return TextResult{"ok", Error()};
  });
  Context ctx = WithFileChangeSet(Background(), set);
  EXPECT_EQ(r->Execute(ctx, "peek", "{}").text, "ok");
  EXPECT_EQ(r->Execute(ctx, "touch", "{}").text, "ok");
  // made.txt comes before old.md although it was written second: files found by comparison are
  // listed here by path, not by time of writing.
  EXPECT_EQ(f.Changes(*set), (Files{f.File("made.txt", "A"), f.File("old.md", "M")}));
}

}  // namespace
}  // namespace quelt::tools
