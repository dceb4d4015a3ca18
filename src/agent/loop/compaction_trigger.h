// The compaction trigger and the calibration of the token estimate.
//
// The byte-based estimate is corrected with the prompt counts providers report: tokenCalibration
// (reported per estimated token, held between 0.6 and 1.5) moves the trigger, and a reported prompt
// far above the estimate at or over the threshold sets a one-request correction that lowers it
// further for the next request only. The calibration is remembered per workspace, agent and model
// in the process-wide memory (calibration_memory.h). Compactions that follow each other within
// three iterations three times in a row stop summaries for the rest of the run (thrashing).
//
// The fields live in the run's LoopConfig and are touched only by the loop's task.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "agent/agentctx/summary_request.h"
#include "agent/agentctx/token_estimate.h"
#include "agent/loop/loop_config.h"
#include "provider/message.h"

namespace quelt::agent {

// tokenCalibration when set, else 1.
double tokenEstimateRatio(const LoopConfig& cfg);
// The preflight threshold divided by ratio (exactly the threshold at 1).
int64_t triggerAtRatio(const LoopConfig& cfg, double ratio);
// The trigger with the larger of the calibration and the one-request correction.
int64_t compactionTrigger(const LoopConfig& cfg);
// The trigger with the calibration alone.
int64_t clampedCompactionTrigger(const LoopConfig& cfg);

// After every answer: the exact messages and tools that were sent and the reported usage.
void calibrateTokenEstimate(LoopConfig& cfg, const std::vector<provider::Message>& sent,
                            const std::vector<provider::Tool>& tools,
                            const std::optional<provider::Usage>& usage);
// After the manager changed the history: a correction in force is used up.
void noteReportedCompaction(LoopConfig& cfg);
// After a context-length rejection of a request of this budget.
void calibrateFromOverflow(LoopConfig& cfg, const agentctx::RequestBudget& rejected);

void rememberCalibration(const LoopConfig& cfg);
// Once when a run starts; a run that already has a calibration keeps it.
void restoreCalibration(LoopConfig& cfg);

// A summary compaction at the zero-based iteration; counts rapid compactions and sets
// compactionThrashing at the third in a row.
void noteCompaction(LoopConfig& cfg, int64_t iteration);

// A builder that lets a summary repeat the loop's prepared request (sharing its cached prefix):
// offered only when most of the last prompt came from the cache and the window has room for the
// summary; it accepts only the very history list it was made for. Empty when not offered. The
// builder refers to request and tools without copying them: they must outlive its use (the loop
// installs it for one preflight only); a summary that accepts copies them.
agentctx::SummaryRequestBuilder sharedPrefixSummaryRequest(
    const LoopConfig* cfg, const std::vector<provider::Message>& history,
    const std::vector<provider::Message>& request, const std::vector<provider::Tool>& tools,
    const agentctx::RequestBudget& budget, const tokenUsageState& usage);

}  // namespace quelt::agent
