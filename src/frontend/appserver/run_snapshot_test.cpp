// The busy rule, the merge of registered runs with the waits they hold, the scoped snapshot over a
// real agent's run authority, the completion watcher on a fake clock, and the image-reference
// route over the desktop's saved account.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/file.h"
#include "config/provider_store.h"
#include "frontend/appserver/server.h"
#include "net/response_writer.h"
#include "session/sqlite_store.h"
#include "testutil/temp_home.h"

namespace quelt::appserver {
namespace {

protocol::RunState State(std::string run, std::string state, bool active = false,
                         bool cleanup = false) {
  protocol::RunState s;
  s.SessionID = "session_1";
  s.RunID = std::move(run);
  s.State = std::move(state);
  s.ExecutionActive = active;
  s.CleanupPending = cleanup;
  return s;
}

activeChatRun Registered(std::string op, std::string session = "session_1") {
  activeChatRun r;
  r.OpID = std::move(op);
  r.SessionID = std::move(session);
  r.Origin = "local";
  return r;
}

TEST(ChatBusyRuleTest, Table) {
  activeChatRun waiting = Registered("r1");
  waiting.PendingApprovals.push_back({.CallID = "approval_1", .ToolName = "write_file"});
  struct Case {
    const char* name;
    Server::scopedChatRuns scoped;
    bool busy;
  };
  std::vector<Case> cases = {
      {"nothing", {}, false},
      {"completed run", {{}, {State("r1", "completed")}}, false},
      {"cancelled and failed", {{}, {State("r1", "cancelled"), State("r2", "failed")}}, false},
      {"running state", {{}, {State("r1", "running")}}, true},
      {"completed but executing", {{}, {State("r1", "completed", true)}}, true},
      {"completed with cleanup pending", {{}, {State("r1", "completed", false, true)}}, true},
      {"registered run without a state", {{Registered("r1")}, {}}, true},
      {"registered run whose state ended", {{Registered("r1")}, {State("r1", "completed")}}, false},
      {"registered run of another ended state",
       {{Registered("r2")}, {State("r1", "completed")}},
       true},
      {"ended run that waits for an approval", {{waiting}, {State("r1", "completed")}}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(chatSessionBusy(c.scoped), c.busy) << c.name;
}

// Waits that the test sets; everything else as with nothing installed.
class FakeInteractions : public RunInteractions {
 public:
  std::atomic<bool> approvalWaits{false};
  std::map<std::string, std::vector<pendingAskUserSnapshot>> asks;  // op id -> questions
  std::vector<durableApprovalRow> approvals;
  std::vector<durableAskUserRow> questions;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int checks_ = 0;

 public:
  std::vector<pendingApprovalSnapshot> pendingApprovalsForRun(std::string_view,
                                                              std::string_view op) override {
    const bool waits = approvalWaits;
    {
      std::lock_guard lock(mu_);
      ++checks_;
    }
    cv_.notify_all();
    if (!waits) return {};
    return {{.CallID = "approval_mem_" + std::string(op), .ToolName = "write_file"}};
  }
  int checks() {
    std::lock_guard lock(mu_);
    return checks_;
  }
  // Until the registry has been asked more than n times in all.
  void waitChecksAbove(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return checks_ > n; });
  }
  std::vector<pendingAskUserSnapshot> pendingAskUsersForRun(std::string_view,
                                                            std::string_view op) override {
    auto it = asks.find(std::string(op));
    return it == asks.end() ? std::vector<pendingAskUserSnapshot>{} : it->second;
  }
  Result<std::vector<durableApprovalRow>> loadDurableApprovals(std::string_view) override {
    return approvals;
  }
  Result<std::vector<durableAskUserRow>> loadDurableAskUsers(std::string_view) override {
    return questions;
  }
};

durableApprovalRow Approval(std::string call, std::string op, std::string batch = "",
                            int64_t created = 0) {
  durableApprovalRow a;
  a.CallID = std::move(call);
  a.SessionID = "session_1";
  a.OpID = std::move(op);
  a.BatchID = batch;
  a.BatchClaimKey = batch.empty() ? "" : "session_1/" + batch;
  a.ToolName = "write_file";
  a.Args = "{}";
  a.CreatedAt = created;
  return a;
}

durableAskUserRow Question(std::string call, std::string op, int64_t created = 0) {
  durableAskUserRow q;
  q.CallID = std::move(call);
  q.SessionID = "session_1";
  q.OpID = std::move(op);
  q.CreatedAt = created;
  return q;
}

TEST(RunInteractionMergeTest, RowsOfRegisteredRunsAndDurableRecords) {
  FakeClock clock;
  ChatRuns runs({.Mode = "desktop", .RunClock = &clock});
  ASSERT_FALSE(runs.startActiveChatRun(Registered("live")));
  ASSERT_FALSE(runs.startActiveChatRun(Registered("other", "session_2")));
  activeChatRun cloud = Registered("cloud");
  cloud.ExecutionTarget = "cloud";
  cloud.PendingApprovals.push_back({.CallID = "approval_bridge", .ToolName = "exec"});
  ASSERT_FALSE(runs.startActiveChatRun(cloud));

  FakeInteractions fake;
  fake.approvalWaits = true;
  fake.asks["live"] = {{.CallID = "askuser_mem"}};
  std::vector<durableApprovalRow> approvals = {
      Approval("approval_mem_live", "live"),          // already listed from memory
      Approval("approval_disk_live", "live"),         // joins its registered run
      Approval("approval_b1", "gone", "batch", 100),  // two members of one batch: one row
      Approval("approval_b2", "gone", "batch", 200), Approval("approval_single", "gone2", "", 300),
  };
  approvals.push_back(Approval("approval_decided", "gone3"));
  approvals.back().Decided = true;
  approvals.push_back(Approval("approval_claimed", "gone3"));
  approvals.back().Claimed = true;
  approvals.push_back(Approval("approval_bad_session", "gone3"));
  approvals.back().SessionID = "../x";
  std::vector<durableAskUserRow> questions = {Question("askuser_mem", "live"),
                                              Question("askuser_1", "asked", 400),
                                              Question("askuser_2", "asked", 500)};

  std::vector<activeChatRun> rows = runs.activeChatRunSnapshotWithInteractions(
      "session_1", approvals, questions, fake, "/tmp/sessions");
  ASSERT_EQ(rows.size(), 6u);
  // Registered runs first, in map order; the cloud run keeps what its bridge stored.
  EXPECT_EQ(rows[0].OpID, "cloud");
  ASSERT_EQ(rows[0].PendingApprovals.size(), 1u);
  EXPECT_EQ(rows[0].PendingApprovals[0].CallID, "approval_bridge");
  EXPECT_EQ(rows[1].OpID, "live");
  ASSERT_EQ(rows[1].PendingApprovals.size(), 2u);
  EXPECT_EQ(rows[1].PendingApprovals[0].CallID, "approval_mem_live");
  EXPECT_EQ(rows[1].PendingApprovals[1].CallID, "approval_disk_live");
  ASSERT_EQ(rows[1].PendingAskUsers.size(), 1u);
  // One row per batch, with the first record's creation time.
  EXPECT_EQ(rows[2].Origin, "approval");
  EXPECT_EQ(rows[2].OpID, "gone");
  EXPECT_EQ(rows[2].StartedAt, 100);
  ASSERT_EQ(rows[2].PendingApprovals.size(), 2u);
  EXPECT_TRUE(rows[2].reservedAt.IsZero());
  EXPECT_EQ(rows[3].OpID, "gone2");
  // Questions are never merged: one row each.
  EXPECT_EQ(rows[4].Origin, "ask_user");
  EXPECT_EQ(rows[4].StartedAt, 400);
  EXPECT_EQ(rows[5].PendingAskUsers[0].CallID, "askuser_2");

  // An empty session id lists every registered run.
  EXPECT_EQ(runs.activeChatRunSnapshotWithInteractions("", {}, {}, fake, "/tmp/sessions").size(),
            3u);
}

class RunSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = testutil::NewTempHome();
    ASSERT_TRUE(made.ok());
    home_ = std::move(*made);
    cfg_.Home = home_->Path();
    cfg_.Workspace = home_->Join("ws");
    agent_ = agent::NewAgent(cfg_, nullptr, {}, {}, {});
    ServerOptions o;
    o.Mode = "desktop";
    o.Env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    o.WatchdogClock = &clock_;
    o.Services.Interactions = fake_;
    Result<std::shared_ptr<Server>> s =
        NewServer(agent_, cfg_.Workspace, home_->Join("sessions"), {o});
    ASSERT_TRUE(s.ok()) << s.err().Message();
    server_ = *s;
  }
  void TearDown() override {
    server_.reset();
    if (agent_) agent_->Shutdown();
    agent_.reset();
    session::CloseDatabase(home_->Join("sessions")).IgnoreError();
  }
  Error Register(const std::string& op) {
    activeChatRun run = Registered(op);
    return server_->chatRuns().startActiveChatRun(run);
  }

  FakeClock clock_;
  std::shared_ptr<FakeInteractions> fake_ = std::make_shared<FakeInteractions>();
  std::unique_ptr<testutil::TempHome> home_;
  config::AgentConfig cfg_;
  std::shared_ptr<agent::Agent> agent_;
  std::shared_ptr<Server> server_;
};

TEST_F(RunSnapshotTest, AdmissionHoldAndAuthorityErrors) {
  // No run anywhere: two empty lists.
  Result<Server::scopedChatRuns> empty =
      server_->scopedChatRunSnapshot(Background(), "session_1", "");
  ASSERT_TRUE(empty.ok()) << empty.err().Message();
  EXPECT_TRUE(empty->Runs.empty());
  EXPECT_TRUE(empty->RunStates.empty());

  // An unknown run asked by id wraps the sentinel.
  Result<std::optional<protocol::RunState>> unknown =
      server_->queryRunState(Background(), "session_1", "nope");
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(Is(unknown.err(), errRunNotFound));
  EXPECT_TRUE(unknown.err().Message().starts_with("RUN_NOT_FOUND: ")) << unknown.err().Message();

  // A run registered a moment ago that the authority does not know yet is listed without a
  // state, also as the expected run.
  ASSERT_FALSE(Register("fresh"));
  Result<Server::scopedChatRuns> held =
      server_->scopedChatRunSnapshot(Background(), "session_1", "fresh");
  ASSERT_TRUE(held.ok()) << held.err().Message();
  ASSERT_EQ(held->Runs.size(), 1u);
  EXPECT_EQ(held->Runs[0].OpID, "fresh");
  EXPECT_TRUE(held->RunStates.empty());
  EXPECT_TRUE(chatSessionBusy(*held));

  // Past the 120 s hold with a journal that ended without its terminal line: removed.
  server_->chatRuns().journals().markFinishedWithoutTerminal("fresh");
  clock_.Advance(std::chrono::seconds(121));
  Result<Server::scopedChatRuns> gone =
      server_->scopedChatRunSnapshot(Background(), "session_1", "");
  ASSERT_TRUE(gone.ok()) << gone.err().Message();
  EXPECT_TRUE(gone->Runs.empty());
  EXPECT_FALSE(server_->chatRuns().activeChatRunFor("fresh"));

  // An open durable approval of a run nobody knows: the snapshot fails with the sentinel, and
  // the run listing answers it as an unknown state (a receipt as not found).
  fake_->approvals = {Approval("approval_x", "ghost")};
  Result<Server::scopedChatRuns> failed =
      server_->scopedChatRunSnapshot(Background(), "session_1", "");
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(Is(failed.err(), errRunNotFound));
  // A record of another session in the file.
  fake_->approvals[0].SessionID = "session_2";
  EXPECT_EQ(server_->scopedChatRunSnapshot(Background(), "session_1", "").err().Message(),
            "approval session ownership mismatch");
  fake_->approvals.clear();
  fake_->questions = {Question("askuser_x", "ghost")};
  fake_->questions[0].SessionID = "session_2";
  EXPECT_EQ(server_->scopedChatRunSnapshot(Background(), "session_1", "").err().Message(),
            "question session ownership mismatch");
  fake_->questions.clear();

  // A caller that has gone.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_TRUE(Is(server_->scopedChatRunSnapshot(ctx, "session_1", "").err(), Canceled));
}

TEST_F(RunSnapshotTest, CompletionWatcherFinishesOnceNothingWaits) {
  ASSERT_FALSE(Register("op"));
  journalSubscription sub = server_->chatRuns().journals().subscribe("op", 0);
  ASSERT_TRUE(sub.live);
  fake_->approvalWaits = true;
  EXPECT_TRUE(server_->chatRunHasPendingWork(*server_->chatRuns().activeChatRunFor("op")));
  int asked = fake_->checks();
  server_->finishActiveChatRunWhenComplete("op");
  server_->finishActiveChatRunWhenComplete("op");  // one watcher per op id
  fake_->waitChecksAbove(asked);
  EXPECT_EQ(clock_.Waiters(), 1u);  // the one watcher's ticker
  // Ticks while the approval waits change nothing.
  for (int i = 0; i < 3; ++i) {
    asked = fake_->checks();
    clock_.Advance(std::chrono::seconds(1));
    fake_->waitChecksAbove(asked);
  }
  EXPECT_TRUE(server_->chatRuns().activeChatRunFor("op"));

  // The wait ends; the watcher waits 5 s, and work that appears meanwhile keeps the run.
  fake_->approvalWaits = false;
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_FALSE(clock_.BlockUntilWaiters(2, Background()));
  fake_->approvalWaits = true;
  asked = fake_->checks();
  clock_.Advance(std::chrono::seconds(5));
  fake_->waitChecksAbove(asked);
  EXPECT_TRUE(server_->chatRuns().activeChatRunFor("op"));

  fake_->approvalWaits = false;
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_FALSE(clock_.BlockUntilWaiters(2, Background()));
  clock_.Advance(std::chrono::seconds(5));
  // The finish closes the journal's live channel.
  while (sub.live->Recv(Background())) {
  }
  EXPECT_FALSE(server_->chatRuns().activeChatRunFor("op"));
  sub.cancel();
}

struct Answer {
  int status = 0;
  std::string body;
};

Answer UploadReference(Server& s, std::string body) {
  auto r = net::NewRequest("POST", "/api/assets/image/upload-reference", std::move(body));
  EXPECT_TRUE(r.ok());
  net::ResponseRecorder rec;
  s.handleUploadImageReference(rec, **r);
  return {rec.status(), rec.body()};
}

TEST_F(RunSnapshotTest, ImageReferenceNeedsTheAccountAndChecksLocalImages) {
  const std::string login_first = "{\"error\":\"请先登录 HalvikAI 账号\"}\n";
  EXPECT_EQ(UploadReference(*server_, "{\"path\":\"https://x.example/a.png\"}").body, login_first);
  config::ProviderConfig settings;
  settings.AuthType = "api_key";
  settings.APIKey = "k";
  ASSERT_FALSE(config::SaveDesktopProviderConfig(home_->Path(), settings));
  EXPECT_EQ(UploadReference(*server_, "{\"path\":\"https://x.example/a.png\"}").body, login_first);

  settings.AuthType = "halvikai";
  settings.HalvikAI = config::HalvikAIAuthConfig{.Token = " t ", .Username = " u "};
  ASSERT_FALSE(config::SaveDesktopProviderConfig(home_->Path(), settings));
  const std::string big = home_->Join("big.png");
  ASSERT_FALSE(WriteFile(big, std::string(20 * 1024 * 1024 + 1, 'x')));
  struct Case {
    std::string body;
    int status;
    std::string want;  // the whole body, or a part of it for the tools' own texts
  } cases[] = {
      {"", 400, "{\"error\":\"invalid request body\"}\n"},
      {"{\"path\":\"  \"}", 400, "{\"error\":\"path is required\"}\n"},
      // A URL the service can fetch is not uploaded.
      {"{\"path\":\" https://x.example/a.png \"}", 200, "{\"url\":\"https://x.example/a.png\"}\n"},
      {json::Value{{"path", home_->Path()}}.dump(), 502, "\"error\":"},
      {json::Value{{"path", big}}.dump(), 502, "\"error\":"},
  };
  for (const Case& c : cases) {
    Answer got = UploadReference(*server_, c.body);
    EXPECT_EQ(got.status, c.status) << c.body;
    EXPECT_NE(got.body.find(c.want), std::string::npos) << c.body << " -> " << got.body;
  }
}

}  // namespace
}  // namespace quelt::appserver
