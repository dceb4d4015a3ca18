// Small helpers the summarising strategies share for their transcripts and summary calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agentctx/context_strategy.h"
#include "base/context.h"
#include "base/result.h"
#include "provider/message.h"
#include "provider/provider.h"

namespace quelt::agentctx {

inline constexpr std::string_view kStrategyLogSection = "CONTEXT_STRATEGY";
inline constexpr std::string_view kCodingSummarizerSystem =
    "You are a conversation summarizer for an AI coding agent. Be concise but preserve actionable "
    "details.";

// text when it is at most max bytes; else its longest prefix of at most max bytes on a character
// boundary, followed by "...".
std::string cutWithEllipsis(std::string_view text, int64_t max);

// "%.1f%%" of a fraction: 0.123 gives "12.3%".
std::string reductionPercent(double fraction);

// A short summary (2048 output tokens) through the strategy's provider and model; fails when the
// strategy has no provider.
Result<provider::Response> strategySummary(const Context& ctx, const StrategyDeps& deps,
                                           std::vector<provider::Message> request);

// The conversation after the claude-code microcompaction of an iteration's end; *tokens receives
// its estimate. When tokens were freed, the saving is logged under log_name and noted in the chat
// log.
std::vector<provider::Message> strategyMicrocompact(const std::vector<provider::Message>& messages,
                                                    const StrategyDeps& deps,
                                                    std::string_view log_name, int64_t iteration,
                                                    int64_t* tokens);

}  // namespace quelt::agentctx
