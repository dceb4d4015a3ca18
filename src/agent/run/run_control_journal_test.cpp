#include "agent/run/run_control_journal.h"

#include <gtest/gtest.h>

#include <string>

#include "base/format.h"

namespace quelt::agent {
namespace {

// A run with every member set, its texts made of characters the encoder escapes.
protocol::RunState FullRun(const std::string& id, int n) {
  protocol::RunState run;
  run.PermissionMode = "confirm";
  run.ContextHead = "head <" + std::to_string(n) + "> & \"quoted\"";
  run.Executor = protocol::RunExecutor{"cloud", "exec\u2028" + std::to_string(n)};
  run.InputHash = std::string(64, 'a');
  run.MessageHash = std::string(64, 'b');
  run.StartedAt = 1767225600000 + n;
  run.SessionID = "s1";
  run.RunID = id;
  run.State = std::string(kStateActive);
  run.Revision = static_cast<uint64_t>(n);
  run.Model = "m\u00e9";
  run.ReasoningEffort = "high";
  run.RequestedModel = "m\tx";
  run.RequestedReasoningEffort = "low";
  run.ModelFallbackReason = "fallback\n";
  run.SSHExecutionCapabilities = protocol::RunModelCapabilities{true, 128000};
  run.ModelFallbackCount = 2;
  run.Reason = "why";
  run.UpdatedAt = 1767225600000 + 2 * n;
  run.CleanupPending = true;
  return run;
}

// The cached encoding is checked against the whole one after every step of a journal's life:
// the bytes must never differ, whatever the cache holds from earlier steps or from copies.
TEST(RunControlJournalTest, TheCachedEncodingIsTheWholeEncoding) {
  runControlRecord ledger;
  auto check = [](const runControlRecord& r, const char* step) {
    Result<std::string> cached = encodeRunControlRecord(r);
    Result<std::string> whole = encodeRunControlRecordWhole(r);
    ASSERT_TRUE(cached.ok()) << step << ": " << cached.err().Message();
    ASSERT_TRUE(whole.ok()) << step;
    EXPECT_EQ(*cached, *whole) << step;
  };
  check(ledger, "a journal never committed");
  (*ledger.Runs)["r1"] = FullRun("r1", 1);
  check(ledger, "one run");
  // A minimal run, and keys that need escaping.
  protocol::RunState bare;
  bare.SessionID = "s1";
  bare.RunID = "r<&>\"2\u2028";
  bare.State = std::string(kStateCompleted);
  (*ledger.Runs)[bare.RunID] = bare;
  ledger.CloudTurns["r1"] = CloudTurn{
      "acct", json::RawMessage(R"({"op_id":"r1", "session_id":"s1"})"), "sent", 4, 5, true, 6};
  ledger.Configurations["r1"] = std::string(64, 'c');
  ledger.RecoveryChecked = true;
  ledger.Revision = 7;
  ledger.CurrentRunID = "r1";
  check(ledger, "every member");
  for (int i = 0; i < 40; ++i) (*ledger.Runs)[Sprintf("run_%03d", i)] = FullRun("x", i);
  check(ledger, "many runs");

  // A commit changes one run of a copy; the copy shares the cache with the ledger.
  runControlRecord next = cloneRunControlRecord(ledger);
  (*next.Runs)["run_007"].State = std::string(kStateFailed);
  (*next.Runs)["run_007"].Reason = "";
  check(next, "one run changed in the copy");
  check(ledger, "the ledger the copy was made of");
  // A run changed back to what it was, an added run, an emptied member.
  (*next.Runs)["run_007"] = FullRun("x", 7);
  (*next.Runs)["a_first"] = bare;
  (*next.Runs)["zz_last"] = FullRun("zz_last", 99);
  next.CloudTurns.clear();
  next.CurrentRunID.clear();
  check(next, "runs added before and after the others");
  check(ledger, "the ledger again");
  for (auto& [id, run] : *next.Runs) run.Revision += 1;
  check(next, "every run changed");

  // Without runs (refused on load) and with an empty map.
  runControlRecord none;
  none.Runs.reset();
  check(none, "runs unset");
  runControlRecord empty;
  empty.Revision = 1;
  check(empty, "no runs");
  EXPECT_EQ(*encodeRunControlRecord(empty),
            "{\n  \"schema\": 1,\n  \"revision\": 1,\n  \"runs\": {}\n}\n");
}

TEST(RunControlJournalTest, EncodingFailsAsTheWholeEncodingFails) {
  runControlRecord ledger;
  (*ledger.Runs)["r1"] = FullRun("r1", 1);
  ledger.CloudTurns["r1"] = CloudTurn{"acct", json::RawMessage("{not json"), "", 0, 0, false, 0};
  EXPECT_FALSE(encodeRunControlRecordWhole(ledger).ok());
  EXPECT_FALSE(encodeRunControlRecord(ledger).ok());
  ledger.CloudTurns.clear();
  EXPECT_EQ(*encodeRunControlRecord(ledger), *encodeRunControlRecordWhole(ledger));
}

}  // namespace
}  // namespace quelt::agent
