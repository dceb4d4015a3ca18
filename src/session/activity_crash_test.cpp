// The newest activity survives a crash: a child process appends user messages until it is killed
// with SIGKILL at a random point (possibly between a message's commit and its activity's), and
// every reopening finds the activity projection at the newest stored user message.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "base/file.h"
#include "base/format.h"
#include "base/process.h"
#include "base/strconv.h"
#include "session/manager.h"
#include "session/test_helpers.h"
#include "testutil/self_process.h"

namespace quelt::session {
namespace {

constexpr const char* kRootEnv = "QUELT_ACTIVITY_CRASH_ROOT";
constexpr const char* kRoundEnv = "QUELT_ACTIVITY_CRASH_ROUND";
// The child writes its acknowledgements here, to the pipe end that RunAndKill hands over with
// AddExtraFd.
constexpr int kAckFd = 3;

// The disabled prefix keeps this out of ordinary runs, since its loop has no end. RunAndKill
// starts it by name in a child process.
TEST(SessionActivityCrashTest, DISABLED_AppendChild) {
  const std::string root = Getenv(kRootEnv);
  ASSERT_FALSE(root.empty());
  Result<int64_t> parsed = ParseInt(Getenv(kRoundEnv));
  ASSERT_TRUE(parsed.ok());
  const int64_t round = *parsed;
  std::unique_ptr<Manager> manager = NewManager(root);
  std::shared_ptr<Session> session = manager->Get(Background(), "web", "session_activity");
  ASSERT_FALSE(Internals::fenced(*session));
  for (int64_t i = 1;; ++i) {
    // Times rise within and across rounds: the third message of round 2 gets 200003. This holds
    // while a round stays below 100000 messages.
    ASSERT_FALSE(session->Append(Background(), testing::Msg("user", "u", round * 100000 + i)));
    // One byte follows each successful append, so the parent's byte count never exceeds the number
    // of appends that returned.
    ASSERT_EQ(::write(kAckFd, "\n", 1), 1);
  }
}

// Starts a child, kills it after kill_after acknowledgements.
void RunAndKill(const std::string& root, int round, int kill_after) {
  Result<std::pair<Pipe, Pipe>> pipe = NewPipe();
  ASSERT_TRUE(pipe.ok());
  Result<std::unique_ptr<Command>> cmd =
      testutil::NewSelfTestCommand("SessionActivityCrashTest.DISABLED_AppendChild");
  ASSERT_TRUE(cmd.ok());
  (*cmd)->Setenv(kRootEnv, root).Setenv(kRoundEnv, std::to_string(round));
  (*cmd)->SetStdout(Stdio::Null()).SetStderr(Stdio::Null()).AddExtraFd(pipe->second.Fd());
  ASSERT_FALSE((*cmd)->Start());
  // The parent's copy of the write end must be closed, or the read loop would not see the end of
  // the pipe once the child is dead.
  pipe->second.Close().IgnoreError();
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(3));
  int acked = 0;
  bool killed = false;
  char buf[256];
  while (true) {
    Result<size_t> n = pipe->first.Read(ctx, std::span<char>(buf, sizeof buf));
    if (!n.ok()) break;
    // A single read may return several acknowledgements, so the count can jump past kill_after;
    // hence the comparison with >= below.
    acked += static_cast<int>(*n);
    if (!killed && acked >= kill_after) {
      EXPECT_FALSE((*cmd)->Kill());
      // Reading goes on after the kill until the pipe ends, and the flag prevents a second kill.
      killed = true;
    }
  }
  (*cmd)->Wait(ctx).IgnoreError();
  cancel();
  // If the child stops early, for instance on a failed assertion, the pipe ends before the
  // threshold is reached.
  EXPECT_TRUE(killed) << "the child ended on its own";
}

TEST(SessionActivityCrashTest, NewestUserMessageIsTheActivityAfterEachCrash) {
  testing::DataDir data;
  std::random_device device;
  const unsigned seed = device();
  // The seed reproduces the kill thresholds, though not the exact instant at which a kill lands.
  SCOPED_TRACE(Sprintf("seed %d", seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> kill_after(1, 40);
  // The rounds share one data folder, so each child continues from what the previous crash left
  // behind.
  for (int round = 1; round <= 4; ++round) {
    RunAndKill(data.root(), round, kill_after(random));
    std::unique_ptr<Manager> manager = NewManager(data.root());
    std::shared_ptr<Session> session = manager->Get(Background(), "web", "session_activity");
    ASSERT_FALSE(Internals::fenced(*session)) << Internals::fenced(*session).Message();
    std::vector<provider::Message> stored = session->ArchivedMessages(Background());
    ASSERT_FALSE(stored.empty());
    const provider::Message& newest = stored.back();
    // Integer division recovers the round: 300017 / 100000 is 3. This proves that the newest
    // message came from the child just killed.
    EXPECT_EQ(newest.Timestamp / 100000, round);
    SessionMetadata md = session->Metadata();
    EXPECT_EQ(md.ActivityAt, newest.Timestamp);
    EXPECT_EQ("message:" + md.ActivityMessageID, newest.ActivityID);
    // The listing has to agree with the session's own metadata.
    Result<std::vector<WebSession>> rows = manager->LoadWebSessions(Background());
    ASSERT_TRUE(rows.ok()) << rows.err().Message();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].ActivityAt, newest.Timestamp);
    // The next child opens the same folder, so the manager and the database are let go here.
    manager.reset();
    ASSERT_FALSE(CloseDatabase(data.root()));
  }
}

}  // namespace
}  // namespace quelt::session
