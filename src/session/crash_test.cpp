// Nothing acknowledged is lost: a child process appends messages and acknowledges each on a pipe
// once the append returned; the parent kills it with SIGKILL at random points, then checks that
// the database is intact and holds every acknowledged message.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <set>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "session/manager.h"
#include "session/sqlite_store.h"
#include "session/test_helpers.h"
#include "testutil/self_process.h"

namespace quelt::session {
namespace {

constexpr const char* kRootEnv = "QUELT_SESSION_CRASH_ROOT";
constexpr const char* kRoundEnv = "QUELT_SESSION_CRASH_ROUND";
constexpr int kAckFd = 3;

// Appends until killed; writes "<content>\n" to descriptor 3 after each acknowledged append.
Error AppendUntilKilled(const std::string& root, const std::string& round) {
  std::unique_ptr<Manager> manager = NewManager(root);
  std::shared_ptr<Session> session = manager->Get(Background(), "web", "session_crash");
  QUELT_RETURN_IF_ERROR(Internals::fenced(*session));
  for (int i = 0;; ++i) {
    provider::Message msg =
        testing::Msg(i % 2 == 0 ? "user" : "assistant",
                     Sprintf("r%s-%d %s", round, i, std::string(i % 300, 'p')), 1000 + i);
    QUELT_RETURN_IF_ERROR(session->Append(Background(), msg));
    const std::string ack = msg.Content + "\n";
    if (::write(kAckFd, ack.data(), ack.size()) != static_cast<ssize_t>(ack.size())) {
      return NewError("ack pipe closed");
    }
  }
}

TEST(SessionCrashTest, DISABLED_AppendChild) {
  const std::string root = Getenv(kRootEnv);
  ASSERT_FALSE(root.empty());
  Error err = AppendUntilKilled(root, Getenv(kRoundEnv));
  FAIL() << err.Message();
}

// Runs one child until it has acknowledged `kill_after` messages, kills it, and returns every
// acknowledgement it managed to send.
std::set<std::string> RunAndKill(const std::string& root, int round, int kill_after) {
  std::set<std::string> acked;
  Result<std::pair<Pipe, Pipe>> pipe = NewPipe();
  EXPECT_TRUE(pipe.ok());
  Result<std::unique_ptr<Command>> cmd =
      testutil::NewSelfTestCommand("SessionCrashTest.DISABLED_AppendChild");
  EXPECT_TRUE(cmd.ok());
  (*cmd)->Setenv(kRootEnv, root).Setenv(kRoundEnv, std::to_string(round));
  (*cmd)->SetStdout(Stdio::Null()).SetStderr(Stdio::Null()).AddExtraFd(pipe->second.Fd());
  EXPECT_FALSE((*cmd)->Start());
  pipe->second.Close().IgnoreError();

  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(3));
  std::string pending;
  bool killed = false;
  char buf[4096];
  while (true) {
    Result<size_t> n = pipe->first.Read(ctx, std::span<char>(buf, sizeof buf));
    if (!n.ok()) {
      EXPECT_TRUE(Is(n.err(), ErrEOF)) << n.err().Message();
      break;
    }
    pending.append(buf, *n);
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      acked.insert(pending.substr(0, nl));
    }
    if (!killed && static_cast<int>(acked.size()) >= kill_after) {
      EXPECT_FALSE((*cmd)->Kill());
      killed = true;
    }
  }
  Error waited = (*cmd)->Wait(ctx);
  EXPECT_TRUE(killed) << "the child ended on its own: " << waited.Message();
  cancel();
  return acked;
}

TEST(SessionCrashTest, KilledWriterLosesNothingAcknowledged) {
  testing::DataDir data;
  std::random_device device;
  const unsigned seed = device();
  SCOPED_TRACE(Sprintf("seed %d", seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> kill_after(1, 60);

  std::set<std::string> acknowledged;
  for (int round = 0; round < 6; ++round) {
    std::set<std::string> acked = RunAndKill(data.root(), round, kill_after(random));
    acknowledged.insert(acked.begin(), acked.end());

    // Reopen the way a new process would: a plain connection, then the store itself.
    Result<std::unique_ptr<sqlite::DB>> db = sqlite::Open(data.Path("sessions.db"));
    ASSERT_TRUE(db.ok()) << db.err().Message();
    Result<sqlite::Row> check = (*db)->QueryRow(Background(), "PRAGMA quick_check");
    ASSERT_TRUE(check.ok()) << check.err().Message();
    EXPECT_EQ((*check)[0].Text(), "ok");
    Result<sqlite::Rows> rows = (*db)->Query(
        Background(), "SELECT json_extract(payload_json,'$.content') FROM messages ORDER BY seq");
    ASSERT_TRUE(rows.ok());
    std::set<std::string> stored;
    for (const sqlite::Row& r : rows->rows) stored.insert(r[0].Text());
    for (const std::string& content : acknowledged) {
      EXPECT_TRUE(stored.contains(content)) << "lost acknowledged message " << content;
    }
    // Both views agree: the context view holds the same messages as the archive.
    Result<sqlite::Row> counts = (*db)->QueryRow(
        Background(),
        "SELECT (SELECT count(*) FROM messages), (SELECT count(*) FROM context_messages)");
    ASSERT_TRUE(counts.ok());
    EXPECT_EQ((*counts)[0].Int64(), (*counts)[1].Int64());
    ASSERT_FALSE((*db)->Close());
  }
  // The conversation continues where the last child stopped.
  std::unique_ptr<Manager> session_manager = NewManager(data.root());
  std::shared_ptr<Session> session = session_manager->Get(Background(), "web", "session_crash");
  ASSERT_FALSE(Internals::fenced(*session)) << Internals::fenced(*session).Message();
  std::vector<provider::Message> messages = session->GetMessages(Background());
  EXPECT_GE(messages.size(), acknowledged.size());
  EXPECT_FALSE(session->Append(Background(), testing::Msg("user", "after the crashes")));
}

}  // namespace
}  // namespace quelt::session
