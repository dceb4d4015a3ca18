/*
 * Keeps the token estimate honest and turns it into the size at which history gets compacted. Each
 * answer's reported prompt count updates a clamped ratio in LoopConfig, and the preflight
 * threshold is divided by that ratio. A prompt far beyond the clamp adds a correction that the
 * next answer or compaction uses up. The state is saved under a workspace, agent and model key
 * after changes, so restoreCalibration must run before a new run has a ratio of its own. Separate
 * counters stop summaries that follow each other too fast.
 */
#include "agent/loop/compaction_trigger.h"

#include <algorithm>

#include "agent/logs/chat_log.h"
#include "agent/loop/calibration_memory.h"
#include "agent/loop/context_preflight.h"
#include "base/format.h"
#include "base/log.h"

namespace quelt::agent {

using provider::Message;

namespace {

// Small requests never calibrate: their estimate is dominated by fixed overheads.
constexpr int64_t kMinCalibrationEstimate = 4096;
// Bounds the one-request correction, so it can lower the trigger to a quarter of the threshold at
// the least.
constexpr double kMaxReportedOverRatio = 4;
// Compactions closer together than this many iterations count as rapid.
constexpr int64_t kRapidCompactionSpan = 3;
constexpr int64_t kThrashingCompactions = 3;
// Room kept for a shared-prefix summary beyond the request itself: the summary's output and
// its checkpoint instruction.
constexpr int64_t kSharedPrefixSummaryRoom = 8704;

std::string keyOf(const LoopConfig& cfg) {
  return calibrationKey(cfg.Workspace, cfg.AgentName, cfg.Model);
}

}  // namespace

double tokenEstimateRatio(const LoopConfig& cfg) {
  return cfg.tokenCalibration > 0 ? cfg.tokenCalibration : 1;
}

// A ratio above 1 means the estimate runs low, so the trigger drops to match: 158000 at 1.25 gives
// 126400. Ratio must be positive.
int64_t triggerAtRatio(const LoopConfig& cfg, double ratio) {
  const int64_t threshold = contextPreflightThreshold(cfg);
  if (ratio == 1) return threshold;
  return static_cast<int64_t>(static_cast<double>(threshold) / ratio);
}

// The larger ratio wins; the two are not multiplied. With no correction in force reportedOverRatio
// is 0 and the calibration decides.
int64_t compactionTrigger(const LoopConfig& cfg) {
  return triggerAtRatio(cfg, std::max(tokenEstimateRatio(cfg), cfg.reportedOverRatio));
}

int64_t clampedCompactionTrigger(const LoopConfig& cfg) {
  return triggerAtRatio(cfg, tokenEstimateRatio(cfg));
}

void calibrateTokenEstimate(LoopConfig& cfg, const std::vector<Message>& sent,
                            const std::vector<provider::Tool>& tools,
                            const std::optional<provider::Usage>& usage) {
  // Runs before the early returns, so a correction ends with the next answer even when that answer
  // reports no usage.
  if (cfg.reportedOverRatio > 0) {
    cfg.reportedOverRatio = 0;
    rememberCalibration(cfg);
  }
  if (!usage || usage->PromptTokens <= 0) return;
  const int64_t prompt = usage->PromptTokens;
  const int64_t estimated = agentctx::EstimateRequestBudget(sent, tools, 0, 0).InputTokens();
  if (estimated < kMinCalibrationEstimate) return;
  const double ratio = static_cast<double>(prompt) / static_cast<double>(estimated);
  // The raw ratio stays in use below; this clamped value is what later requests are measured with.
  cfg.tokenCalibration = clampCalibration(ratio);

  const int64_t threshold = contextPreflightThreshold(cfg);
  const bool over = prompt >= threshold;
  // Compacting under the correction did not bring the prompt down: the correction only makes
  // the run compact again and again, so it is switched off for good.
  if (over && cfg.reportedCompacted) cfg.reportedOverOff = true;
  cfg.reportedCompacted = false;
  // The ratio exceeds the stored value only when the clamp cut it, as with 2.4 held to 1.5. A
  // ratio of 1.3 is already carried in full by the calibration and needs no correction.
  if (over && !cfg.reportedOverOff && ratio > cfg.tokenCalibration) {
    double correction = std::min(ratio, kMaxReportedOverRatio);
    if (const int64_t window = effectiveContextWindow(cfg); window > 0) {
      // Keeps the corrected estimate within the window: 130000 reported for 60000 estimated gives
      // 2.17, but a 128000 window caps it at 2.13.
      correction = std::min(correction, static_cast<double>(window) / estimated);
    }
    cfg.reportedOverRatio = correction;
  }
  rememberCalibration(cfg);
}

void noteReportedCompaction(LoopConfig& cfg) {
  if (cfg.reportedOverRatio == 0) return;
  cfg.reportedOverRatio = 0;
  // Left for calibrateTokenEstimate, which checks on the next answer it can judge whether this
  // compaction brought the prompt under the threshold.
  cfg.reportedCompacted = true;
  rememberCalibration(cfg);
}

void calibrateFromOverflow(LoopConfig& cfg, const agentctx::RequestBudget& rejected) {
  const int64_t window = effectiveContextWindow(cfg);
  const int64_t input = rejected.InputTokens();
  if (window <= 0 || input < kMinCalibrationEstimate) return;
  // A refusal brings no prompt count, so the window stands in for it: 200000 over an estimate of
  // 160000 gives 1.25. It may raise the ratio but not lower it.
  const double ratio = static_cast<double>(window) / static_cast<double>(input);
  if (ratio > tokenEstimateRatio(cfg)) {
    cfg.tokenCalibration = clampCalibration(ratio);
    rememberCalibration(cfg);
  }
}

void rememberCalibration(const LoopConfig& cfg) {
  const std::string key = keyOf(cfg);
  if (key.empty() || cfg.tokenCalibration <= 0) return;
  rememberedCalibrations().remember(key, {.ratio = cfg.tokenCalibration,
                                          .reportedOverRatio = cfg.reportedOverRatio,
                                          .reportedOverOff = cfg.reportedOverOff});
}

void restoreCalibration(LoopConfig& cfg) {
  const std::string key = keyOf(cfg);
  if (key.empty() || cfg.tokenCalibration > 0) return;
  const std::optional<rememberedCalibration> stored = rememberedCalibrations().restore(key);
  if (!stored) return;
  cfg.tokenCalibration = stored->ratio;
  cfg.reportedOverRatio = stored->reportedOverRatio;
  cfg.reportedOverOff = stored->reportedOverOff;
}

void noteCompaction(LoopConfig& cfg, int64_t iteration) {
  // One-based, so that 0 in compactedAt can mean no compaction yet.
  const int64_t number = iteration + 1;
  if (cfg.compactedAt <= 0 || number - cfg.compactedAt > kRapidCompactionSpan) {
    cfg.rapidCompactions = 0;
  } else {
    ++cfg.rapidCompactions;
  }
  cfg.compactedAt = number;
  // The first compaction of a streak counts as 0, so compactions at iterations 0, 2, 4 and 6 reach
  // three at the last one. The flag also keeps the warning from repeating.
  if (cfg.rapidCompactions < kThrashingCompactions || cfg.compactionThrashing) return;
  cfg.compactionThrashing = true;
  log::Warn("context compaction thrashing; no further summaries this run", "agent", cfg.AgentName,
            "iteration", number, "rapid_compactions", cfg.rapidCompactions);
  chatLog(cfg.logWorkspace(), "CONTEXT_THRASHING",
          Sprintf("Context refilled within %d requests after %d consecutive compactions; "
                  "stopping summaries for this run.",
                  kRapidCompactionSpan, cfg.rapidCompactions));
}

agentctx::SummaryRequestBuilder sharedPrefixSummaryRequest(const LoopConfig* cfg,
                                                           const std::vector<Message>& history,
                                                           const std::vector<Message>& request,
                                                           const std::vector<provider::Tool>& tools,
                                                           const agentctx::RequestBudget& budget,
                                                           const tokenUsageState& usage) {
  if (cfg == nullptr || history.empty() || usage.promptTokens <= 0 ||
      usage.cacheTokens * 2 < usage.promptTokens) {
    return nullptr;
  }
  const int64_t window = effectiveContextWindow(*cfg);
  if (window <= 0) return nullptr;
  // A twentieth of the window as margin, the calibrated request and the summary room: with a
  // 100000 window, an 85000 request needs 98704 and fits, while 90000 needs 103704 and does not.
  const int64_t need =
      window / 20 +
      static_cast<int64_t>(tokenEstimateRatio(*cfg) * static_cast<double>(budget.InputTokens())) +
      kSharedPrefixSummaryRoom;
  if (window < need) return nullptr;
  // Kept purely to compare identity; the builder does not read history through it.
  const Message* first = history.data();
  const size_t size = history.size();
  return [first, size, &request, &tools](const std::vector<Message>& h) {
    // The very list the request was built from, not an equal copy: only then does the prepared
    // request describe what is being summarised.
    if (h.size() != size || h.data() != first) return agentctx::SummaryRequest{};
    return agentctx::SummaryRequest{.messages = request, .tools = tools, .ok = true};
  };
}

}  // namespace quelt::agent
