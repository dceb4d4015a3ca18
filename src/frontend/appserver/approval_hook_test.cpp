// The approval hook over a real server: batch calls entering at once, announced once each,
// decided through the registry hand-over; single approvals in memory only.
#include "frontend/appserver/approval_hook.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/events/events.h"
#include "frontend/appserver/interactions_test_support.h"
#include "frontend/appserver/server.h"
#include "protocol/turn_events.h"
#include "tools/approval_batch.h"
#include "tools/context_values.h"

namespace quelt::appserver {
namespace {

using testing::SessionsRoot;

// Each test runs the hook on its own thread, because the hook blocks until a decision arrives,
// while the test thread reads the announced requests from events_ and answers them by call id and
// token.
class ApprovalHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.Mode = "desktop";
    server_ = NewServer(nullptr, "", root_.root(), {o}).value();
  }
  // A null batch leaves the batch context out altogether. The ids set here are the ones the
  // assertions later look up: session s1, run op1.
  Context CallContext(std::string tool_call_id, const tools::ApprovalBatchContext* batch) {
    Context ctx = agent::ContextWithChatEvents(Background(), events_);
    ctx = agent::ContextWithOpID(ctx, "op1");
    ctx = tools::WithSessionID(ctx, "s1");
    ctx = tools::WithToolCallID(ctx, std::move(tool_call_id));
    if (batch) ctx = tools::WithApprovalBatchContext(ctx, *batch);
    return ctx;
  }
  // Blocks without a deadline until n approval requests have come in; other event kinds are
  // consumed and dropped. It comes back short only when Recv yields nothing, so callers assert the
  // size before indexing.
  std::vector<std::shared_ptr<protocol::EventToolApprovalRequest>> Requests(size_t n) {
    std::vector<std::shared_ptr<protocol::EventToolApprovalRequest>> out;
    while (out.size() < n) {
      std::optional<agent::MutableEventPtr> ev = events_.Recv(Background());
      if (!ev) break;
      if (auto req = std::dynamic_pointer_cast<protocol::EventToolApprovalRequest>(*ev)) {
        out.push_back(req);
      }
    }
    return out;
  }

  SessionsRoot root_;
  std::shared_ptr<Server> server_;
  Chan<agent::MutableEventPtr> events_{64};
};

TEST_F(ApprovalHookTest, BatchIsRecordedBeforeItIsAnnouncedAndDecidedPerCall) {
  // Three calls but only two with the approval flag set, which is why the requests below carry a
  // BatchSize of 2 rather than 3.
  tools::ApprovalBatchContext batch{"batch1",
                                    "op1",
                                    {{"tc_exec", "exec", "{\"command\":\"x\"}", true},
                                     {"tc_write", "write_file", "{\"path\":\"a\"}", true},
                                     {"tc_read", "read_file", "{\"path\":\"b\"}", false}}};
  // The -1 tells a call that never returned from a refusal (0). Each thread writes its own int
  // element, so no lock is needed; vector<bool> would pack the elements together and make these
  // writes race.
  std::vector<int> results(2, -1);
  std::vector<std::thread> calls;
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop variable changes under the running threads;
    // batch and results outlive them through the joins below.
    calls.emplace_back([this, i, &batch, &results] {
      results[i] =
          server_->handleToolApproval(CallContext(batch.ToolCalls[i].ToolCallID, &batch),
                                      batch.ToolCalls[i].ToolName, batch.ToolCalls[i].Arguments);
    });
  }
  auto requests = Requests(2);
  ASSERT_EQ(requests.size(), 2u);
  // Both records are durable by the time the first event is seen.
  std::vector<durablePendingApproval> stored =
      server_->interactions().loadDurablePendingApprovals(root_.folder("s1")).value();
  ASSERT_EQ(stored.size(), 2u);
  std::map<std::string, std::shared_ptr<protocol::EventToolApprovalRequest>> by_tool;
  for (auto& r : requests) {
    EXPECT_EQ(r->BatchSize, 2);
    EXPECT_EQ(r->BatchID, "batch1");
    EXPECT_EQ(r->ResponseToken.size(), 64u);
    by_tool[r->ToolCallID] = r;
  }
  ASSERT_EQ(by_tool.size(), 2u);
  // A wrong token must leave the entry undecided: the loop below still gets kDelivered for this
  // same call.
  EXPECT_EQ(deliverToolApproval(by_tool["tc_exec"]->CallID, "wrong", true),
            deliverOutcome::kBadToken);
  // The hook stamps the execution start of an approved batch call, which needs the durable
  // decision first, as the commit writes it.
  for (const auto& [tool, req] : by_tool) {
    const bool approve = tool == "tc_exec";
    ASSERT_EQ(server_->interactions()
                  .submitDurableApprovalDecisionForSession(root_.root(), "s1", req->CallID,
                                                           req->ResponseToken, approve)
                  .status,
              200);
    EXPECT_EQ(deliverToolApproval(req->CallID, req->ResponseToken, approve),
              deliverOutcome::kDelivered);
    // The entry has to outlast its waiter, which may already have returned by now. The same
    // decision again is a repeat, the opposite one a conflict, and neither alters the results
    // checked after the joins.
    EXPECT_EQ(deliverToolApproval(req->CallID, req->ResponseToken, approve),
              deliverOutcome::kRepeat);
    EXPECT_EQ(deliverToolApproval(req->CallID, req->ResponseToken, !approve),
              deliverOutcome::kConflict);
  }
  for (std::thread& t : calls) t.join();
  EXPECT_EQ(results[0], 1);
  EXPECT_EQ(results[1], 0);
  stored = server_->interactions().loadDurablePendingApprovals(root_.folder("s1")).value();
  for (const durablePendingApproval& r : stored) {
    // Compares two booleans, so it checks both directions: tc_exec was approved and must carry a
    // start time, tc_write was denied and must not.
    EXPECT_EQ(r.ExecutionStartedAt != 0, r.ToolCallID == "tc_exec") << r.ToolCallID;
  }
  // A call of the batch whose tool call id has no record is refused.
  EXPECT_FALSE(server_->handleToolApproval(CallContext("tc_read", &batch), "read_file", "{}"));
  // The registry is process-wide and decided batch entries stay in it, so they would otherwise be
  // visible to later tests.
  clearPendingApprovalsForRun("s1", "op1");
}

TEST_F(ApprovalHookTest, SingleApprovalWithoutSessionWaitsInMemory) {
  Context ctx = agent::ContextWithChatEvents(Background(), events_);
  ctx = agent::ContextWithOpID(ctx, "op2");
  int result = -1;
  std::thread call([&] { result = server_->handleToolApproval(ctx, "exec", "{}"); });
  auto requests = Requests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0]->BatchID.empty());
  EXPECT_EQ(requests[0]->BatchSize, 0);
  EXPECT_EQ(requests[0]->CallID.rfind("approval_", 0), 0u);
  EXPECT_TRUE(hasPendingApprovalForOp("op2"));
  // The context carries no session id, so the entry is found under the empty session.
  EXPECT_EQ(pendingApprovalsForRun("", "op2").size(), 1u);
  EXPECT_EQ(deliverToolApproval(requests[0]->CallID, requests[0]->ResponseToken, true),
            deliverOutcome::kDelivered);
  call.join();
  EXPECT_EQ(result, 1);
  // Unlike a batch entry, a single approval is gone from the registry once its hook call has
  // returned.
  EXPECT_FALSE(hasPendingApprovalForOp("op2"));
}

TEST_F(ApprovalHookTest, InterruptedWaitKeepsADeliveredDecision) {
  auto [ctx, cancel] = WithCancel(
      agent::ContextWithOpID(agent::ContextWithChatEvents(Background(), events_), "op3"));
  int result = -1;
  // The context is copied through an init-capture because structured bindings cannot be captured
  // like ordinary variables before C++20.
  std::thread call([&, c = ctx] { result = server_->handleToolApproval(c, "exec", "{}"); });
  auto requests = Requests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(deliverToolApproval(requests[0]->CallID, requests[0]->ResponseToken, true),
            deliverOutcome::kDelivered);
  // The waiter may see the cancellation or the delivered value first; either way the decision
  // already taken has to win, so the result is 1.
  cancel();
  call.join();
  EXPECT_EQ(result, 1);
}

}  // namespace
}  // namespace quelt::appserver
