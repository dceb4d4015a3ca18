/*
 * Exercises atomic file replacement through real files, injected step failures and real process
 * kills. The fixture tests run in a fresh temporary directory and judge each outcome by the
 * target's content and the full list of names, so a leftover temporary file shows up. The crash
 * tests start this same binary as a child that writes to the target, wait for its progress bytes
 * on a pipe, kill it and then inspect what is on disk. The two child helpers get their target from
 * an environment variable and skip themselves without it.
 */
#include "fileops/atomic_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/path.h"
#include "base/process.h"
#include "testutil/self_process.h"

namespace quelt::fileops {
namespace {

using std::chrono::seconds;

// Turn the helper tests below into the writing child of a crash test.
constexpr char kChildTargetEnv[] = "QUELT_FILEOPS_TEST_CHILD_TARGET";

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> dir = MkdirTemp("", "atomic-file-test-*");
    ASSERT_TRUE(dir.ok()) << dir.err().Message();
    dir_ = *dir;
    target_ = filepath::Join(dir_, "state.json");
  }
  void TearDown() override { RemoveAll(dir_).IgnoreError(); }

  // Includes dot files, which is how stray temporary files are noticed. An unreadable directory
  // gives an empty list, so it fails the comparisons below instead of passing. The tests compare
  // in order and therefore need ReadDir to return names sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const DirEntry& e : ReadDir(dir_).value_or({})) names.push_back(e.name);
    return names;
  }

  std::string dir_;
  std::string target_;
};

TEST_F(AtomicFileTest, WritesAndReplaces) {
  ASSERT_TRUE(WriteFileAtomic(target_, "first", 0640).ok());
  EXPECT_EQ(*ReadFile(target_), "first");
  EXPECT_EQ(Stat(target_)->Perm(), 0640u);
  // No mode is passed here, and the check below expects 0600: the replaced file's 0640 is not
  // inherited.
  ASSERT_TRUE(WriteFileAtomic(target_, "second").ok());
  EXPECT_EQ(*ReadFile(target_), "second");
  EXPECT_EQ(Stat(target_)->Perm(), 0600u);
  EXPECT_EQ(Names(), std::vector<std::string>{"state.json"});
}

TEST_F(AtomicFileTest, UncommittedOrFailedWriteLeavesTargetAlone) {
  ASSERT_TRUE(WriteFileAtomic(target_, "old").ok());
  {
    // Leaving this block destroys the AtomicFile without a Commit, which must remove the temporary
    // file and leave "old" in place.
    Result<std::unique_ptr<AtomicFile>> f = NewAtomicFile(target_);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE((*f)->Write("abandoned").ok());
    // The temporary file has to sit in the target's directory, because a rename cannot cross
    // filesystems.
    EXPECT_EQ(filepath::Dir((*f)->TempPath()), dir_);
  }
  EXPECT_EQ(*ReadFile(target_), "old");
  EXPECT_EQ(Names(), std::vector<std::string>{"state.json"});

  // A directory in the way is not replaced, and the temporary file goes.
  std::string blocked = filepath::Join(dir_, "blocked");
  ASSERT_TRUE(Mkdir(blocked).ok());
  quelt::Error err = WriteFileAtomic(blocked, "x");
  EXPECT_TRUE(Is(err, ErrExist)) << err.Message();
  EXPECT_EQ(Names(), (std::vector<std::string>{"blocked", "state.json"}));

  // Committing without any write is valid and turns "old" into an empty file. After that the
  // object is spent: a second Commit and a late Write both report errors.
  Result<std::unique_ptr<AtomicFile>> f = NewAtomicFile(target_);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE((*f)->Commit().ok());
  EXPECT_FALSE((*f)->Commit().ok());
  EXPECT_FALSE((*f)->Write("late").ok());
  EXPECT_EQ(*ReadFile(target_), "");

  EXPECT_FALSE(NewAtomicFile(filepath::Join(dir_, "missing/x")).ok());
}

// The child side of the crash tests: this binary run again with one helper selected. It reports
// progress on descriptor 3.
void Report(std::string_view line) {
  ASSERT_EQ(::write(3, line.data(), line.size()), ssize_t(line.size()));
}

// Each failing step is reported as such: before the move the target keeps its content and no
// temporary file stays; a failed folder flush leaves the new content in place.
TEST_F(AtomicFileTest, ReplaceFileReportsTheStepThatFailed) {
  struct failCase {
    ReplaceStage stage;
    std::string want_content;
  };
  const std::vector<failCase> cases = {{ReplaceStage::kWrite, "old"},
                                       {ReplaceStage::kFlush, "old"},
                                       {ReplaceStage::kMove, "old"},
                                       {ReplaceStage::kFlushFolder, "new"}};
  for (const failCase& c : cases) {
    // Each round resets the content, since the kFlushFolder case ends with "new". An Error
    // converts to true on failure, hence ASSERT_FALSE for a call that must succeed.
    ASSERT_FALSE(WriteFile(target_, "old", 0600));
    ReplaceOptions options;
    options.temp_pattern = ".state-*.tmp";
    options.mode = 0640;
    std::string temp_name;
    // Fails just the stage under test and lets the others proceed. For kMove, the write and the
    // flush really happen, then the rename hook returns "injected" without calling Rename, so the
    // target still reads "old".
    auto fail_at = [&](ReplaceStage stage) {
      return c.stage == stage ? NewError("injected") : quelt::Error();
    };
    options.steps.flush = [&](File& f) {
      // The name is captured here, while the file still has its temporary name. In the kWrite case
      // the callback fails before any flush, so the pattern check at the end of the loop leaves
      // that case out.
      temp_name = filepath::Base(f.Name());
      if (quelt::Error err = fail_at(ReplaceStage::kFlush)) return err;
      return f.Sync();
    };
    options.steps.rename = [&](std::string_view from, std::string_view to) {
      if (quelt::Error err = fail_at(ReplaceStage::kMove)) return err;
      return Rename(from, to);
    };
    options.steps.flush_folder = [&](std::string_view) {
      return fail_at(ReplaceStage::kFlushFolder);
    };
    ReplaceStage failed_at = ReplaceStage::kNone;
    quelt::Error err = ReplaceFile(
        target_,
        [&](File& f) -> quelt::Error {
          if (quelt::Error err = fail_at(ReplaceStage::kWrite)) return err;
          return f.Write("new");
        },
        options, &failed_at);
    EXPECT_TRUE(err) << static_cast<int>(c.stage);
    EXPECT_EQ(failed_at, c.stage);
    EXPECT_EQ(ReadFile(target_).value_or(""), c.want_content);
    EXPECT_EQ(Names(), std::vector<std::string>{"state.json"});
    if (c.stage != ReplaceStage::kWrite) {
      EXPECT_TRUE(temp_name.starts_with(".state-") && temp_name.ends_with(".tmp")) << temp_name;
    }
  }

  // Starts from a value other than kNone, so the check proves that a successful ReplaceFile resets
  // it.
  ReplaceStage failed_at = ReplaceStage::kPrepare;
  ReplaceOptions options;
  options.mode = 0640;
  ASSERT_FALSE(ReplaceFile(
      target_, [](File& f) { return f.Write("done"); }, options, &failed_at));
  EXPECT_EQ(failed_at, ReplaceStage::kNone);
  EXPECT_EQ(ReadFile(target_).value_or(""), "done");
  Result<FileInfo> info = Stat(target_);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Perm(), 0640u);
}

// The DISABLED_ prefix keeps gtest from running this in an ordinary run; StartChild selects it by
// name. It stops after writing 1 MiB and never commits, which holds the process between write and
// rename.
TEST(AtomicFileChild, DISABLED_WriteThenWait) {
  std::string target = Getenv(kChildTargetEnv);
  if (target.empty()) GTEST_SKIP() << "runs only as the child of a crash test";
  Result<std::unique_ptr<AtomicFile>> f = NewAtomicFile(target);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE((*f)->Write(std::string(1 << 20, 'n')).ok());
  Report("written\n");
  char buf[64];
  // Blocks on the stdin pipe until the parent kills the process. If the parent goes away instead,
  // the read sees end of file and the child ends rather than lingering.
  while (::read(0, buf, sizeof buf) > 0) {
  }
}

TEST(AtomicFileChild, DISABLED_WriteForever) {
  std::string target = Getenv(kChildTargetEnv);
  if (target.empty()) GTEST_SKIP() << "runs only as the child of a crash test";
  for (int i = 0;; ++i) {
    // Each version is 256 KiB of a single letter, 'a' for even i and 'b' for odd, so a mixture of
    // two versions or a short file is recognisable. One byte is reported per completed
    // replacement.
    ASSERT_TRUE(WriteFileAtomic(target, std::string(256 << 10, i % 2 ? 'b' : 'a')).ok());
    Report("w");
  }
}

// Starts the helper test `name` writing to target; returns once it has reported `wait_for`.
Result<std::unique_ptr<Command>> StartChild(const std::string& name, const std::string& target,
                                            size_t wait_bytes) {
  // Progress is counted in bytes and their content is not examined, so wait_bytes must match what
  // the helper reports: 8 for "written\n", or one per finished write.
  QUELT_ASSIGN_OR_RETURN(auto progress, NewPipe());
  QUELT_ASSIGN_OR_RETURN(auto cmd, testutil::NewSelfTestCommand("AtomicFileChild." + name));
  cmd->Setenv(kChildTargetEnv, target);
  cmd->SetStdin(Stdio::Piped()).SetStdout(Stdio::Null());
  cmd->AddExtraFd(progress.second.Fd());
  QUELT_RETURN_IF_ERROR(cmd->Start());
  // The parent drops its copy of the write end so that the pipe reaches end of file once the child
  // is gone.
  QUELT_RETURN_IF_ERROR(progress.second.Close());
  // One deadline covers the whole loop, not each read.
  auto [ctx, cancel] = WithTimeout(Background(), seconds(60));
  size_t seen = 0;
  char buf[256];
  while (seen < wait_bytes) {
    Result<size_t> n = progress.first.Read(ctx, buf);
    if (!n.ok()) {
      cancel();
      return Wrap(n.err(), "child progress");
    }
    seen += *n;
  }
  cancel();
  return cmd;
}

Error KillAndReap(Command& cmd) {
  QUELT_RETURN_IF_ERROR(cmd.Kill());
  auto [ctx, cancel] = WithTimeout(Background(), seconds(60));
  Error err = cmd.Wait(ctx);
  cancel();
  const ExitError* exit = As<ExitError>(err);
  // Only death by SIGKILL counts. A child that ended by itself, for example after a failed
  // assertion, would not have tested a crash.
  if (exit == nullptr || exit->status().signal != SIGKILL) {
    return NewError("child not killed: " + err.Message());
  }
  return Error();
}

TEST_F(AtomicFileTest, KilledBetweenWriteAndRenameKeepsOldFile) {
  ASSERT_TRUE(WriteFileAtomic(target_, "old").ok());
  Result<std::unique_ptr<Command>> child = StartChild("DISABLED_WriteThenWait", target_, 8);
  ASSERT_TRUE(child.ok()) << child.err().Message();
  ASSERT_TRUE(KillAndReap(**child).ok());

  EXPECT_EQ(*ReadFile(target_), "old");
  // The written temporary file stays behind beside the intact target, under another name.
  std::vector<std::string> names = Names();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0].starts_with(".state.json.tmp")) << names[0];
  EXPECT_EQ(names[1], "state.json");

  // The leftover temporary file must not get in the way of a later write.
  ASSERT_TRUE(WriteFileAtomic(target_, "new").ok());
  EXPECT_EQ(*ReadFile(target_), "new");
}

// The rounds wait for 3, 10, 17, 24 and 31 completed writes, so the kill lands at varying points
// of a later one. At least three replacements have finished by then, so the target must exist at
// full size. Temporary files may remain and are not checked.
TEST_F(AtomicFileTest, KilledMidStreamNeverTearsTarget) {
  for (int round = 0; round < 5; ++round) {
    Result<std::unique_ptr<Command>> child =
        StartChild("DISABLED_WriteForever", target_, 3 + round * 7);
    ASSERT_TRUE(child.ok()) << child.err().Message();
    ASSERT_TRUE(KillAndReap(**child).ok());
    Result<std::string> data = ReadFile(target_);
    ASSERT_TRUE(data.ok());
    ASSERT_EQ(data->size(), 256u << 10);
    char first = (*data)[0];
    EXPECT_TRUE(first == 'a' || first == 'b');
    EXPECT_EQ(data->find_first_not_of(first), std::string::npos) << "torn in round " << round;
  }
}

}  // namespace
}  // namespace quelt::fileops
