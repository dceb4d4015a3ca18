/*
 * Checks the shared file operations against a real temporary directory, along with the text,
 * matching and JSON form of their error type. The tests set up sources and destinations through
 * small fixture helpers, call one operation, then look at both the returned error and what remains
 * on disk. Refused operations are checked for leaving their source intact, since callers may rely
 * on that to try again. The last test only adds up the retry schedules and does not sleep.
 */
#include "fileops/fileops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"

namespace quelt::fileops {
namespace {

class FileOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> dir = MkdirTemp("", "fileops-test-*");
    ASSERT_TRUE(dir.ok()) << dir.err().Message();
    dir_ = *dir;
  }
  void TearDown() override { RemoveAll(dir_).IgnoreError(); }

  std::string P(std::string_view rel) const { return filepath::Join(dir_, rel); }
  // A failed assertion ends this helper, not the test that called it; the test continues with the
  // failure recorded.
  void Write(std::string_view rel, std::string_view data) {
    ASSERT_TRUE(WriteFile(P(rel), data).ok());
  }
  void MakeDir(std::string_view rel) { ASSERT_TRUE(MkdirAll(P(rel)).ok()); }
  // The placeholder keeps an unreadable file distinct from an empty one.
  std::string Read(std::string_view rel) const { return ReadFile(P(rel)).value_or("<missing>"); }
  // Lstat looks at the name itself, so a dangling symbolic link would count as existing.
  bool Exists(std::string_view rel) const { return Lstat(P(rel)).ok(); }

  std::string dir_;
};

TEST(FileOpsErrorTest, TextUnwrapAndJSON) {
  quelt::Error err = MakeError<Error>("name_conflict", "/data/x", 0, ErrnoErr(EEXIST));
  EXPECT_EQ(err.Message(), "name_conflict: /data/x: file exists");
  EXPECT_TRUE(Is(err, ErrExist));
  // The typed error must still be found beneath an added layer of context. Its zero limit is then
  // left out of the JSON.
  const Error* typed = As<Error>(Wrap(err, "publish"));
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(*json::Marshal(*typed), R"({"code":"name_conflict","path":"/data/x"})");

  // Path and cause are optional in the text; the cause never reaches the JSON.
  Error bare("too_large", "", 1024, quelt::Error());
  EXPECT_EQ(bare.Message(), "too_large");
  EXPECT_TRUE(bare.Unwrap().empty());
  EXPECT_EQ(*json::Marshal(bare), R"({"code":"too_large","limit":1024})");
  EXPECT_EQ(Error("c", "", 0, ErrFileNotFound).Message(), "c: no such file or directory");
}

TEST(FileOpsErrorTest, FileMissing) {
  struct Case {
    const char* name;
    quelt::Error err;
    bool missing;
  };
  // Matching goes by error identity, not wording: "other text" reads exactly like ENOENT yet must
  // not count as missing, and neither may a success.
  const std::vector<Case> cases = {
      {"sentinel", ErrFileNotFound, true},
      {"wrapped sentinel", Wrap(ErrFileNotFound, "load record"), true},
      {"open error", PathErr("open", "/x", ENOENT), true},
      {"not-exist class", ErrNotExist, true},
      {"typed wrapping", MakeError<Error>("gone", "/x", 0, ErrnoErr(ENOENT)), true},
      {"exists", ErrnoErr(EEXIST), false},
      {"other text", NewError("no such file or directory"), false},
      {"success", quelt::Error(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(FileMissing(c.err), c.missing) << c.name;
  // The sentinel is found by identity tests too, whichever call reported ENOENT.
  EXPECT_TRUE(Is(PathErr("open", "/x", ENOENT), ErrFileNotFound));
  EXPECT_FALSE(Is(PathErr("open", "/x", EACCES), ErrFileNotFound));
}

// Covers files and directories as sources against a file, an empty directory and a full one. The
// empty directory matters most, because a plain rename(2) of a directory would silently replace
// it.
TEST_F(FileOpsTest, PublishNoReplaceRefusesAnythingAtDestination) {
  struct Case {
    const char* name;
    bool source_is_dir;
    const char* existing;  // "file", "empty", "full"
  };
  const std::vector<Case> cases = {
      {"file onto file", false, "file"},     {"file onto empty dir", false, "empty"},
      {"file onto full dir", false, "full"}, {"dir onto file", true, "file"},
      {"dir onto empty dir", true, "empty"}, {"dir onto full dir", true, "full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left. In the first round neither path exists, so RemoveAll has
    // to succeed on an absent path too.
    ASSERT_TRUE(RemoveAll(P("src")).ok());
    ASSERT_TRUE(RemoveAll(P("dst")).ok());
    if (c.source_is_dir) {
      MakeDir("src");
      Write("src/inner", "from source");
    } else {
      Write("src", "from source");
    }
    // Wrapped in a string_view so that the characters are compared, not the pointers.
    if (std::string_view(c.existing) == "file") {
      Write("dst", "already here");
    } else {
      MakeDir("dst");
      if (std::string_view(c.existing) == "full") Write("dst/kept", "already here");
    }

    quelt::Error err = PublishNoReplace(P("src"), P("dst"));
    const Error* conflict = As<Error>(err);
    ASSERT_NE(conflict, nullptr) << err.Message();
    EXPECT_EQ(conflict->Code, "name_conflict");
    EXPECT_EQ(conflict->Path, P("dst"));
    // The cause's text is taken from the error itself because PublishNoReplace accepts either
    // EEXIST or ENOTEMPTY as a conflict.
    EXPECT_EQ(err.Message(), "name_conflict: " + P("dst") + ": " + conflict->Cause.Message());
    EXPECT_TRUE(Is(err, ErrExist));

    // Nothing moved.
    EXPECT_EQ(Read(c.source_is_dir ? "src/inner" : "src"), "from source");
    if (std::string_view(c.existing) == "file") {
      EXPECT_EQ(Read("dst"), "already here");
    }
    if (std::string_view(c.existing) == "full") {
      EXPECT_EQ(Read("dst/kept"), "already here");
    }
  }
}

TEST_F(FileOpsTest, PublishNoReplaceMovesFilesAndDirectories) {
  Write("a", "file");
  MakeDir("d/sub");
  Write("d/sub/f", "nested");
  MakeDir("into");
  ASSERT_TRUE(PublishNoReplace(P("a"), P("into/b")).ok());
  // A trailing slash names the directory itself, not an entry of its parent's parent.
  ASSERT_TRUE(PublishNoReplace(P("d") + "/", P("into/e")).ok());
  EXPECT_FALSE(Exists("a"));
  EXPECT_FALSE(Exists("d"));
  EXPECT_EQ(Read("into/b"), "file");
  EXPECT_EQ(Read("into/e/sub/f"), "nested");
}

TEST_F(FileOpsTest, PublishNoReplaceMissingSourceIsNotAConflict) {
  // Both parents open here, so the failure comes from the rename call and is passed on bare: the
  // text has no path and no Error wraps it.
  quelt::Error err = PublishNoReplace(P("missing"), P("dst"));
  EXPECT_EQ(err.Message(), "no such file or directory");
  EXPECT_EQ(As<Error>(err), nullptr);
  EXPECT_TRUE(FileMissing(err));

  // A missing parent directory fails when it is opened.
  Write("src", "x");
  // Opening "nowhere" fails before any rename is attempted, which is why the source stays
  // readable.
  err = PublishNoReplace(P("src"), P("nowhere/dst"));
  EXPECT_TRUE(FileMissing(err)) << err.Message();
  EXPECT_EQ(Read("src"), "x");
}

TEST_F(FileOpsTest, RenameReplacesFilesButNotDirectories) {
  Write("a", "new");
  Write("b", "old");
  ASSERT_TRUE(Rename(P("a"), P("b")).ok());
  EXPECT_EQ(Read("b"), "new");
  EXPECT_FALSE(Exists("a"));

  MakeDir("staged");
  Write("staged/f", "v2");
  MakeDir("final");
  // Both functions must refuse in the same way. The second pass works on the same "staged" because
  // the first refusal moved nothing. "final" is empty, the case the kernel would otherwise allow.
  for (auto rename : {&Rename, &RenameDirectory}) {
    quelt::Error err = rename(P("staged"), P("final"));
    EXPECT_EQ(err.Message(), "rename " + P("staged") + " " + P("final") + ": file exists");
    EXPECT_TRUE(Is(err, ErrExist));
    EXPECT_EQ(Read("staged/f"), "v2");
  }

  // The same directory under another spelling goes through.
  EXPECT_TRUE(RenameDirectory(P("final"), P("final/../final")).ok());
  EXPECT_TRUE(Exists("final"));

  ASSERT_TRUE(RenameDirectory(P("staged"), P("promoted")).ok());
  EXPECT_EQ(Read("promoted/f"), "v2");

  // "b" is a file, so the directory check passes and the error is the rename's own, naming both
  // paths.
  quelt::Error err = Rename(P("gone"), P("b"));
  EXPECT_EQ(err.Message(), "rename " + P("gone") + " " + P("b") + ": no such file or directory");
  EXPECT_TRUE(FileMissing(err));
  EXPECT_EQ(Read("b"), "new");
}

TEST_F(FileOpsTest, OpenSharedIsReadOnly) {
  Write("f", "content");
  Result<File> f = OpenShared(P("f"));
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*f->ReadAll(), "content");
  // The descriptor was opened for reading, so the write has to fail.
  EXPECT_FALSE(f->Write("x").ok());
  EXPECT_TRUE(FileMissing(OpenShared(P("missing")).err()));
}

TEST_F(FileOpsTest, SyncDirectory) {
  // Only the returned result can be observed here; durability itself is not tested.
  EXPECT_TRUE(SyncDirectory(dir_).ok());
  quelt::Error err = SyncDirectory(P("missing"));
  EXPECT_EQ(err.Message(), "open " + P("missing") + ": no such file or directory");
}

TEST(FileOpsRetryTest, SchedulesAddUp) {
  std::chrono::milliseconds replace{0}, directory{0};
  for (auto d : ReplaceRetryDelays) replace += d;
  for (auto d : DirectoryRenameRetryDelays) directory += d;
  // 10 through 320 doubles to a sum of 630, and four waits of 500 bring it to 2630 ms.
  EXPECT_EQ(replace, std::chrono::milliseconds(2630));
  EXPECT_EQ(DirectoryRenameRetryDelays[7], std::chrono::milliseconds(1280));
  // The first eight delays double from 10 to 1280 and sum to 2550; the other eleven are 2500 each,
  // 30050 ms in total.
  EXPECT_EQ(directory, std::chrono::milliseconds(2550 + 11 * 2500));
}

}  // namespace
}  // namespace quelt::fileops
