/*
 * Checks the trigger arithmetic, the calibration updates and the compaction counters on plain
 * LoopConfig values, without a model server. Requests of a known estimated size are paired with
 * made-up reported counts, so each expected ratio can be worked out by hand. Remembered
 * calibrations live in process-wide memory, which is why tests use separate workspaces and why a
 * second config with the same workspace stands for a later run.
 */
#include "agent/loop/compaction_trigger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/loop/calibration_memory.h"

namespace quelt::agent {
namespace {

using provider::Message;

// A request estimated at exactly tokens (three bytes a token; an empty tool list is sent as
// null, which costs two).
std::vector<Message> RequestOf(int64_t tokens) {
  // For 5000 tokens this is 4998 * 3 = 14994 bytes of text plus the two for the tool list. Tokens
  // must be at least 2, or the cast wraps to a huge length.
  return {
      Message{.Role = "user", .Content = std::string(static_cast<size_t>(tokens - 2) * 3, 'a')}};
}

provider::Usage Reported(int64_t prompt) {
  return provider::Usage{.PromptTokens = prompt, .TotalTokens = prompt + 10};
}

// A configuration whose preflight threshold is 158000 (window 200000, 32000 output tokens) and
// whose calibration key no other test uses.
LoopConfig Config(const std::string& workspace) {
  // 85% of the window is 170000, but taking off the output tokens and a twentieth of the window
  // leaves 200000 - 32000 - 10000 = 158000, which is smaller and wins.
  LoopConfig cfg;
  cfg.Workspace = workspace;
  cfg.AgentName = "agent";
  cfg.Model = "m";
  cfg.ContextWindow = 200000;
  cfg.MaxTokens = 32000;
  return cfg;
}

TEST(CompactionTriggerTest, TriggerFollowsCalibrationAndCorrection) {
  LoopConfig cfg = Config("/trigger");
  EXPECT_EQ(compactionTrigger(cfg), 158000);
  cfg.tokenCalibration = 1.25;
  EXPECT_EQ(compactionTrigger(cfg), 126400);
  // The trigger now divides by 2, the larger ratio, not by 1.25 * 2; the clamped trigger ignores
  // the correction.
  cfg.reportedOverRatio = 2;
  EXPECT_EQ(compactionTrigger(cfg), 79000);
  EXPECT_EQ(clampedCompactionTrigger(cfg), 126400);
}

TEST(CompactionTriggerTest, CalibrateFromReportedPrompts) {
  struct Case {
    int64_t estimate, reported;
    double want_calibration;
  };
  // In turn: an estimate under 4096 leaves the calibration unset, 2.4 is clamped to 1.5, 0.4 is
  // raised to 0.6, and 1.1 is kept as it is. The reported prompts are all far below 158000, so no
  // correction appears.
  for (const Case& c : {Case{3000, 9000, 0}, Case{5000, 12000, 1.5}, Case{5000, 2000, 0.6},
                        Case{10000, 11000, 1.1}}) {
    LoopConfig cfg = Config("/calibrate");
    calibrateTokenEstimate(cfg, RequestOf(c.estimate), {}, Reported(c.reported));
    EXPECT_DOUBLE_EQ(cfg.tokenCalibration, c.want_calibration) << c.estimate << "/" << c.reported;
    EXPECT_EQ(cfg.reportedOverRatio, 0);
  }
}

TEST(CompactionTriggerTest, OneRequestCorrectionWhenReportedPromptOvershoots) {
  LoopConfig cfg = Config("/correction");
  cfg.ContextWindow = 128000;
  cfg.MaxTokens = 0;
  // Below the 108800 that the window alone would give, so this becomes the threshold.
  cfg.AutoCompact = 100000;
  // The raw ratio is about 2.17, over the clamp, and 130000 is over the threshold, so a correction
  // is set. The window bound then brings it to 128000 / 60000, about 2.13.
  calibrateTokenEstimate(cfg, RequestOf(60000), {}, Reported(130000));
  EXPECT_DOUBLE_EQ(cfg.tokenCalibration, 1.5);
  EXPECT_NEAR(cfg.reportedOverRatio, 128000.0 / 60000.0, 1e-9);
  EXPECT_EQ(compactionTrigger(cfg), static_cast<int64_t>(100000 / (128000.0 / 60000.0)));

  // The next answer clears it even though nothing was compacted in between.
  calibrateTokenEstimate(cfg, RequestOf(20000), {}, Reported(22000));
  EXPECT_EQ(cfg.reportedOverRatio, 0);
  EXPECT_FALSE(cfg.reportedOverOff);
}

TEST(CompactionTriggerTest, CorrectionSwitchedOffWhenCompactingUnderItDoesNotHelp) {
  LoopConfig cfg = Config("/switch-off");
  cfg.AutoCompact = 100000;
  // A ratio of 2.4 stays under both caps, the fixed 4 and 200000 / 50000, so the correction is the
  // ratio itself.
  calibrateTokenEstimate(cfg, RequestOf(50000), {}, Reported(120000));
  ASSERT_GT(cfg.reportedOverRatio, 1.5);
  // Uses up the correction and leaves the mark that the next answer is judged by.
  noteReportedCompaction(cfg);
  EXPECT_EQ(cfg.reportedOverRatio, 0);
  EXPECT_TRUE(cfg.reportedCompacted);
  // Still over the threshold after the compaction: off for good, and remembered so.
  calibrateTokenEstimate(cfg, RequestOf(50000), {}, Reported(120000));
  EXPECT_TRUE(cfg.reportedOverOff);
  EXPECT_FALSE(cfg.reportedCompacted);
  EXPECT_EQ(cfg.reportedOverRatio, 0);
  // A fresh config with the same key: both values below can come only from the process-wide
  // memory.
  LoopConfig next = Config("/switch-off");
  restoreCalibration(next);
  EXPECT_TRUE(next.reportedOverOff);
  EXPECT_DOUBLE_EQ(next.tokenCalibration, 1.5);
}

TEST(CompactionTriggerTest, CalibrateFromOverflow) {
  LoopConfig cfg = Config("/overflow");
  // Message and schema tokens count together: 200000 / 160000 = 1.25.
  calibrateFromOverflow(
      cfg, agentctx::RequestBudget{.MessageTokens = 150000, .ToolSchemaTokens = 10000});
  EXPECT_DOUBLE_EQ(cfg.tokenCalibration, 1.25);
  // Below the current ratio, or too small to judge: no change.
  calibrateFromOverflow(cfg, agentctx::RequestBudget{.MessageTokens = 190000});
  EXPECT_DOUBLE_EQ(cfg.tokenCalibration, 1.25);
  LoopConfig small = Config("/overflow-small");
  // 4000 is under the 4096 minimum, so the ratio of 50 is not even considered.
  calibrateFromOverflow(small, agentctx::RequestBudget{.MessageTokens = 4000});
  EXPECT_EQ(small.tokenCalibration, 0);
}

TEST(CompactionTriggerTest, RememberAndRestore) {
  LoopConfig cfg = Config("/remember");
  calibrateTokenEstimate(cfg, RequestOf(5000), {}, Reported(6000));
  LoopConfig next = Config("/remember");
  restoreCalibration(next);
  EXPECT_DOUBLE_EQ(next.tokenCalibration, 1.2);

  // A run that already has a calibration keeps its own.
  LoopConfig calibrated = Config("/remember");
  calibrated.tokenCalibration = 0.9;
  restoreCalibration(calibrated);
  EXPECT_DOUBLE_EQ(calibrated.tokenCalibration, 0.9);

  // Blank workspaces and empty models are never remembered.
  for (auto [workspace, model] : {std::pair<std::string, std::string>{"  ", "m"}, {"/x", ""}}) {
    LoopConfig c = Config(workspace);
    c.Model = model;
    const size_t before = rememberedCalibrations().size();
    // The ratio is still set on c itself; what must not grow is the shared memory.
    calibrateTokenEstimate(c, RequestOf(5000), {}, Reported(6000));
    EXPECT_EQ(rememberedCalibrations().size(), before) << workspace << "/" << model;
    LoopConfig r = Config(workspace);
    r.Model = model;
    restoreCalibration(r);
    EXPECT_EQ(r.tokenCalibration, 0);
  }
}

TEST(CompactionTriggerTest, ThrashingAfterRapidCompactions) {
  LoopConfig cfg = Config("");
  // Compaction numbers 1, 3 and 5 lie two apart, so the rapid count goes 0, 1, 2 and stays below
  // the limit.
  for (int64_t i : {0, 2, 4}) {
    noteCompaction(cfg, i);
    EXPECT_FALSE(cfg.compactionThrashing) << i;
  }
  noteCompaction(cfg, 6);
  EXPECT_TRUE(cfg.compactionThrashing);
  EXPECT_EQ(cfg.rapidCompactions, 3);

  LoopConfig spaced = Config("");
  noteCompaction(spaced, 0);
  noteCompaction(spaced, 2);
  EXPECT_EQ(spaced.rapidCompactions, 1);
  noteCompaction(spaced, 6);  // iterations 3 and 7: more than three apart
  EXPECT_EQ(spaced.rapidCompactions, 0);
  EXPECT_EQ(spaced.compactedAt, 7);
}

TEST(CompactionTriggerTest, SharedPrefixSummaryRequest) {
  LoopConfig cfg = Config("");
  cfg.ContextWindow = 100000;
  const std::vector<Message> history = {Message{.Role = "user", .Content = "hi"}};
  const std::vector<Message> request = {Message{.Role = "system", .Content = "s"}, history[0]};
  const std::vector<provider::Tool> tools;
  // 600 of 1000 prompt tokens were cached, which passes the test for at least half.
  const tokenUsageState cached{.promptTokens = 1000, .cacheTokens = 600};
  auto budget = [](int64_t input) { return agentctx::RequestBudget{.MessageTokens = input}; };

  // Needs 5000 + 85000 + 8704 = 98704 of the 100000 window.
  auto builder = sharedPrefixSummaryRequest(&cfg, history, request, tools, budget(85000), cached);
  ASSERT_TRUE(builder);
  agentctx::SummaryRequest same = builder(history);
  EXPECT_TRUE(same.ok);
  EXPECT_EQ(same.messages, request);
  // Equal content in another buffer: the builder compares the data pointer, so it must refuse.
  const std::vector<Message> copy = history;
  EXPECT_FALSE(builder(copy).ok);

  // The same sum comes to 103704, more than the window.
  EXPECT_FALSE(sharedPrefixSummaryRequest(&cfg, history, request, tools, budget(90000), cached));
  // One token short of half: 499 * 2 = 998 is less than 1000.
  const tokenUsageState uncached{.promptTokens = 1000, .cacheTokens = 499};
  EXPECT_FALSE(sharedPrefixSummaryRequest(&cfg, history, request, tools, budget(100), uncached));
  EXPECT_FALSE(sharedPrefixSummaryRequest(nullptr, history, request, tools, budget(100), cached));
  EXPECT_FALSE(sharedPrefixSummaryRequest(&cfg, {}, request, tools, budget(100), cached));
  cfg.ContextWindow = 0;
  EXPECT_FALSE(sharedPrefixSummaryRequest(&cfg, history, request, tools, budget(100), cached));
}

}  // namespace
}  // namespace quelt::agent
