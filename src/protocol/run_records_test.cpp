/*
 * Pins the exact JSON text of the run records and the two predicates of RunState. The predicates
 * are checked against a table of state strings and flags. The codecs are checked by marshalling a
 * default record, which shows the keys that are always written, and then a record with its members
 * set, whose text is decoded again and compared with the original.
 */
#include "protocol/run_records.h"

#include <gtest/gtest.h>

#include <string>

namespace quelt::protocol {
namespace {

// A marshalling error is recorded as a test failure and gives an empty string, so the caller's
// comparison fails too and the test carries on without reading a missing value.
template <class T>
std::string JSON(const T& v) {
  Result<std::string> out = json::Marshal(v);
  EXPECT_TRUE(out.ok()) << out.err().Message();
  return out.ok() ? *out : std::string();
}

TEST(RunRecordsTest, TerminalAndFinished) {
  struct Case {
    std::string state;
    bool active, cleanup;
    bool terminal, finished;
  };
  // The match is exact: "Completed" and "completed " with a trailing space are not terminal. A
  // "failed" run that is still executing is terminal but not finished, and so is a "completed" one
  // with clean-up pending.
  const Case cases[] = {
      {"completed", false, false, true, true},    {"cancelled", false, false, true, true},
      {"failed", false, false, true, true},       {"failed", true, false, true, false},
      {"completed", false, true, true, false},    {"Completed", false, false, false, false},
      {"completed ", false, false, false, false}, {"active", false, false, false, false},
      {"", false, false, false, false},           {"awaiting_approval", true, true, false, false},
  };
  for (const Case& c : cases) {
    RunState s{.State = c.state, .ExecutionActive = c.active, .CleanupPending = c.cleanup};
    // The two flags print as digits, so a failure in the fourth row reads "failed 10".
    EXPECT_EQ(s.IsTerminal(), c.terminal) << c.state << " " << c.active << c.cleanup;
    EXPECT_EQ(s.IsFinished(), c.finished) << c.state << " " << c.active << c.cleanup;
  }
}

TEST(RunRecordsTest, RunStateMembers) {
  // Empty strings, zero counts, unset optionals and a false clean-up flag vanish, leaving the six
  // keys declared without kOmitEmpty.
  EXPECT_EQ(JSON(RunState{}),
            R"({"session_id":"","run_id":"","state":"","revision":0,"updated_at":0,)"
            R"("execution_active":false})");
  // The revision is the largest uint64_t, which a codec going through a signed 64-bit integer or a
  // double would not preserve. The capabilities hold only defaults but are set, so their object
  // must still be written.
  RunState full{.PermissionMode = "confirm",
                .ContextHead = "h",
                .Executor = RunExecutor{.Target = "cloud", .ID = "ex"},
                .InputHash = "ih",
                .MessageHash = "mh",
                .StartedAt = 1,
                .SessionID = "s",
                .RunID = "r",
                .State = "active",
                .Revision = 18446744073709551615u,
                .Model = "m",
                .ReasoningEffort = "high",
                .RequestedModel = "auto",
                .RequestedReasoningEffort = "max",
                .ModelFallbackReason = "quota",
                .SSHExecutionCapabilities = RunModelCapabilities{},
                .ModelFallbackCount = 2,
                .Reason = "started",
                .UpdatedAt = 3,
                .ExecutionActive = true,
                .CleanupPending = true};
  const std::string want =
      R"({"permission_mode":"confirm","context_head":"h","executor":{"target":"cloud",)"
      R"("id":"ex"},"input_hash":"ih","message_hash":"mh","started_at":1,"session_id":"s",)"
      R"("run_id":"r","state":"active","revision":18446744073709551615,"model":"m",)"
      R"("reasoning_effort":"high","requested_model":"auto",)"
      R"("requested_reasoning_effort":"max","model_fallback_reason":"quota",)"
      R"("ssh_execution_capabilities":{"supports_image_input":false,"context_window":0},)"
      R"("model_fallback_count":2,"reason":"started","updated_at":3,"execution_active":true,)"
      R"("cleanup_pending":true})";
  EXPECT_EQ(JSON(full), want);
  RunState back;
  // Stops here on a decoding error, as comparing a partly filled record would only add noise.
  ASSERT_FALSE(json::Unmarshal(want, &back));
  EXPECT_EQ(back, full);
}

TEST(RunRecordsTest, InteractionResultWritesReplayOnlyAsTerminal) {
  EXPECT_EQ(JSON(RunInteractionResult{}), R"({"status_code":0,"idempotent":false})");
  RunInteractionResult full{.StatusCode = 409,
                            .Code = "stale",
                            .Idempotent = true,
                            .BatchReady = true,
                            .CallID = "c",
                            .BatchID = "b",
                            .ReplayOnly = true};
  // ReplayOnly appears under the key "terminal", not under a name derived from the member.
  const std::string want =
      R"({"status_code":409,"code":"stale","idempotent":true,"batch_ready":true,)"
      R"("call_id":"c","batch_id":"b","terminal":true})";
  EXPECT_EQ(JSON(full), want);
  RunInteractionResult back;
  ASSERT_FALSE(json::Unmarshal(want, &back));
  EXPECT_EQ(back, full);

  EXPECT_EQ(JSON(RunBatchApproval{.CallID = "c", .ResponseToken = "t"}),
            R"({"call_id":"c","response_token":"t"})");
  EXPECT_EQ(JSON(RunModelCapabilities{.SupportsImageInput = true, .ContextWindow = 8}),
            R"({"supports_image_input":true,"context_window":8})");
}

}  // namespace
}  // namespace quelt::protocol
