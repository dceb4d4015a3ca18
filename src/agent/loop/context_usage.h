// How full the model's context is: the figures front ends show (active tokens, window, the limit
// of automatic compaction, a percentage), stored with the session and sent as
// "context_usage_updated", the same figures offered to tools, and the "context_compaction"
// notice. The figures come from the last usage a provider reported, or before any report from the
// loop's estimate of the request.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/loop/loop_config.h"
#include "base/context.h"
#include "base/error.h"
#include "protocol/conversation_records.h"
#include "provider/message.h"
#include "tools/context_remaining.h"

namespace quelt::agent {

// The tokens the context holds: the reported prompt (else total) tokens, or the estimate of the
// request without tools (estimated true); 0 when neither is above 0.
std::pair<int64_t, bool> activeContextTokens(const LoopConfig& cfg,
                                             const std::vector<provider::Message>& messages,
                                             const tokenUsageState& usage);

tools::ContextWindowUsage contextWindowUsage(const LoopConfig& cfg,
                                             const std::vector<provider::Message>& messages,
                                             const tokenUsageState& usage);

// tokens as a percentage of the smaller positive of window and limit, rounded up; 0 when neither
// is positive. May exceed 100.
int64_t contextPercent(int64_t tokens, int64_t full_window, int64_t compaction_limit);

// The usage record of the run; none when the active tokens are 0.
std::optional<protocol::Usage> loopUsage(const LoopConfig& cfg,
                                         const std::vector<provider::Message>& messages,
                                         const tokenUsageState& usage);

// A stored record with the window and limit of this configuration (and its percentage
// recomputed when it has context tokens); the input is not changed.
std::optional<protocol::Usage> normalizeUsageForBudget(const LoopConfig& cfg,
                                                       const std::optional<protocol::Usage>& usage);

// Stores the usage with the session and sends "context_usage_updated". Nothing for a sub-agent
// run or without usage; a session whose model changed meanwhile drops the usage silently. Any
// other storage failure is returned and nothing is sent.
Error emitContextUsage(const Context& ctx, const LoopConfig& cfg,
                       const std::vector<provider::Message>& messages,
                       const tokenUsageState& usage);

// Sends "context_compaction" with the notice in language.
void emitContextCompaction(const Context& ctx, std::string_view language);

}  // namespace quelt::agent
