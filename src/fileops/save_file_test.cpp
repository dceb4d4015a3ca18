/*
 * Tests SaveFileAtomic against real folders: which file a save replaces, which permission bits and
 * owner the new file gets, and what remains when a save is refused or breaks off. Each fixture
 * test works in its own temporary folder, where P turns a relative name into a path and Names
 * lists what is left. The failed write needs a process-wide file size limit, so the parent test
 * starts this binary again with the target path in an environment variable, and the child test
 * does the save and checks the error.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/path.h"
#include "base/process.h"
#include "fileops/atomic_file.h"
#include "fileops/fileops.h"
#include "testutil/self_process.h"

namespace quelt::fileops {
namespace {

constexpr char kChildTargetEnv[] = "QUELT_SAVE_FILE_TEST_CHILD_TARGET";

// The umask of this process, read without changing it.
mode_t CurrentUmask() {
  // umask(2) returns the old mask only by setting a new one, so the "Umask:" line of /proc is read
  // instead. Its six characters are skipped and the rest is read as octal: "Umask: 0027" gives
  // 027. Without that line the common 022 is assumed.
  const std::string status = ReadFile("/proc/self/status").value_or("");
  const size_t at = status.find("Umask:");
  if (at == std::string::npos) return 022;
  return static_cast<mode_t>(std::stoul(status.substr(at + 6), nullptr, 8));
}

class SaveFileAtomicTest : public ::testing::Test {
 public:
  // Public because the setup lambdas reach it through a SaveFileAtomicTest reference; a TEST_F
  // body is a derived class, which may not use a protected member that way.
  std::string P(std::string_view rel) const { return filepath::Join(dir_, rel); }

 protected:
  void SetUp() override {
    Result<std::string> dir = MkdirTemp("", "save-file-test-*");
    ASSERT_TRUE(dir.ok()) << dir.err().Message();
    dir_ = *dir;
    ASSERT_TRUE(Mkdir(P("sub")).ok());
  }
  void TearDown() override { RemoveAll(dir_).IgnoreError(); }

  // Every name in the folder and in sub/, so a left-over temporary file shows.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const DirEntry& e : ReadDir(dir_).value_or({})) names.push_back(e.name);
    for (const DirEntry& e : ReadDir(P("sub")).value_or({})) names.push_back("sub/" + e.name);
    return names;
  }

  std::string dir_;
};

struct SaveCase {
  std::string name;
  std::function<void(const SaveFileAtomicTest&)> setup;
  std::string path;                // what the save is given
  std::string written;             // the file that must hold the new content
  mode_t mode;                     // its permission bits afterwards (0: 0644 less the umask)
  std::vector<std::string> links;  // paths that must still be symbolic links
};

TEST_F(SaveFileAtomicTest, ReplacesContentKeepingModeAndLinks) {
  // A failed ASSERT in a lambda leaves only the lambda, so the case still goes on to the save and
  // its checks.
  auto write = [](const SaveFileAtomicTest& t, std::string_view rel, mode_t mode) {
    ASSERT_TRUE(WriteFile(t.P(rel), "old content").ok());
    ASSERT_TRUE(Chmod(t.P(rel), mode).ok());
  };
  const std::vector<SaveCase> cases = {
      {"new file", [](const SaveFileAtomicTest&) {}, "new.txt", "new.txt", 0, {}},
      {"existing file keeps 0640",
       [&](const SaveFileAtomicTest& t) { write(t, "a.txt", 0640); },
       "a.txt",
       "a.txt",
       0640,
       {}},
      {"executable keeps 0755",
       [&](const SaveFileAtomicTest& t) { write(t, "run.sh", 0755); },
       "run.sh",
       "run.sh",
       0755,
       {}},
      {"link chain replaces the final file",
       [&](const SaveFileAtomicTest& t) {
         // outer holds "sub/inner" and inner holds "real.txt", which counts from the folder of the
         // link, so the chain ends at sub/real.txt, not at a real.txt beside outer.
         write(t, "sub/real.txt", 0600);
         ASSERT_TRUE(Symlink("real.txt", t.P("sub/inner")).ok());
         ASSERT_TRUE(Symlink("sub/inner", t.P("outer")).ok());
       },
       "outer",
       "sub/real.txt",
       0600,
       {"outer", "sub/inner"}},
      {"link through a linked folder reads its target there",
       [&](const SaveFileAtomicTest& t) {
         write(t, "sub/real.txt", 0640);
         ASSERT_TRUE(Symlink("sub", t.P("dirlink")).ok());
         ASSERT_TRUE(Symlink("real.txt", t.P("sub/rel")).ok());
       },
       "dirlink/rel",
       "sub/real.txt",
       0640,
       {"sub/rel"}},
      {"dangling link gets its target created",
       [](const SaveFileAtomicTest& t) {
         ASSERT_TRUE(Symlink(t.P("sub/later.txt"), t.P("dangling")).ok());
       },
       "dangling",
       "sub/later.txt",
       0,
       {"dangling"}},
  };
  for (const SaveCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts in a fresh folder; gtest's own TearDown removes the one of the last case.
    TearDown();
    SetUp();
    c.setup(*this);
    quelt::Error err = SaveFileAtomic(P(c.path), "new content");
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(ReadFile(P(c.written)).value_or(""), "new content");
    // Lstat does not follow links, so a link left where the file should be fails IsRegular.
    Result<FileInfo> info = Lstat(P(c.written));
    ASSERT_TRUE(info.ok());
    EXPECT_TRUE(info->IsRegular());
    // Mode 0 marks a file the save creates: with umask 027 it must get 0644 & ~027 = 0640.
    EXPECT_EQ(info->Perm(), c.mode ? c.mode : (0644 & ~CurrentUmask()));
    for (const std::string& link : c.links) EXPECT_TRUE(Lstat(P(link))->IsSymlink()) << link;
    for (const std::string& name : Names()) EXPECT_EQ(name.find(".tmp"), std::string::npos);
  }
}

// A caller that kept the bits of a file removed since it was read has them applied to the new one;
// an existing file keeps its own bits whatever the caller passes.
TEST_F(SaveFileAtomicTest, NewFileTakesTheCallersKeptBits) {
  ASSERT_FALSE(SaveFileAtomic(P("gone.txt"), "x", 0600));
  EXPECT_EQ(Lstat(P("gone.txt"))->Perm(), 0600 & ~CurrentUmask());
  ASSERT_TRUE(WriteFile(P("kept.txt"), "old").ok());
  ASSERT_TRUE(Chmod(P("kept.txt"), 0640).ok());
  ASSERT_FALSE(SaveFileAtomic(P("kept.txt"), "new", 0600));
  EXPECT_EQ(Lstat(P("kept.txt"))->Perm(), 0640);
}

TEST_F(SaveFileAtomicTest, KeepsOwnerWhereAllowedAndSplitsHardLinks) {
  ASSERT_TRUE(WriteFile(P("a.txt"), "old").ok());
  ASSERT_TRUE(Chmod(P("a.txt"), 0600).ok());
  ASSERT_EQ(::link(P("a.txt").c_str(), P("hard.txt").c_str()), 0);
  // Only root may give a file to another user, so the numeric ids are tried just there; an
  // ordinary user can only check that the file is still its own.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(P("a.txt").c_str(), 4321, 4322), 0);
  }

  ASSERT_FALSE(SaveFileAtomic(P("a.txt"), "new"));
  struct stat st;
  ASSERT_EQ(::stat(P("a.txt").c_str(), &st), 0);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  } else {
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(*ReadFile(P("a.txt")), "new");
  // As with any atomic save the name gets a new file; the other link keeps the old one.
  EXPECT_EQ(*ReadFile(P("hard.txt")), "old");
}

TEST_F(SaveFileAtomicTest, RefusesDirectoryAndMissingFolder) {
  EXPECT_NE(SaveFileAtomic(P("sub"), "x").Message().find("is a directory"), std::string::npos);
  EXPECT_TRUE(FileMissing(SaveFileAtomic(P("missing/x.txt"), "x")));
  // The missing folder was not created and no temporary file stays behind.
  EXPECT_EQ(Names(), std::vector<std::string>{"sub"});
}

TEST_F(SaveFileAtomicTest, RefusesFileItMayNotWrite) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write any file";
  ASSERT_TRUE(WriteFile(P("ro.txt"), "old").ok());
  ASSERT_TRUE(Chmod(P("ro.txt"), 0444).ok());
  // A rename needs write permission on the folder only, so replacing a 0444 file that way would
  // succeed; the refusal has to come from a check of the file itself.
  EXPECT_TRUE(Is(SaveFileAtomic(P("ro.txt"), "new"), ErrPermission));
  EXPECT_EQ(*ReadFile(P("ro.txt")), "old");
}

// The child side of the failure test: this binary run again with a file size limit, so that the
// save's write fails part way.
TEST(SaveFileAtomicChild, DISABLED_SaveOverLimit) {
  std::string target = Getenv(kChildTargetEnv);
  if (target.empty()) GTEST_SKIP() << "runs only as the child of the failure test";
  ::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write past the limit returns EFBIG instead of killing the process. The
  // save is given 1048576 bytes against a limit of 4096, so it cannot finish.
  struct rlimit limit = {4096, 4096};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  quelt::Error err = SaveFileAtomic(target, std::string(1 << 20, 'n'));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("file too large"), std::string::npos) << err.Message();
}

TEST_F(SaveFileAtomicTest, FailedWriteLeavesOldContent) {
  const std::string old(1000, 'o');
  ASSERT_TRUE(WriteFile(P("a.txt"), old).ok());
  Result<std::unique_ptr<Command>> cmd =
      testutil::NewSelfTestCommand("SaveFileAtomicChild.DISABLED_SaveOverLimit");
  ASSERT_TRUE(cmd.ok());
  (*cmd)->Setenv(kChildTargetEnv, P("a.txt"));
  (*cmd)->SetStdout(Stdio::Null());
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(60));
  // A gtest program exits with a non-zero status when an assertion fails, which carries the
  // child's checks to this test.
  quelt::Error err = (*cmd)->Run(ctx);
  cancel();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(*ReadFile(P("a.txt")), old);
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.txt", "sub"}));
}

}  // namespace
}  // namespace quelt::fileops
