/*
 * Turns token counts into the figures of a usage record and publishes them. activeContextTokens is
 * the common source: it picks the provider's report or an estimate, and both loopUsage and the
 * tool-facing contextWindowUsage start from it. The window and the limit are derived from the
 * configuration on each call, so nothing is cached here. emitContextUsage ties the steps together:
 * build the record, store it with the session, then send the event.
 */
#include "agent/loop/context_usage.h"

#include <algorithm>
#include <memory>

#include "agent/events/events.h"
#include "agent/loop/context_preflight.h"
#include "base/log.h"
#include "localization/localization.h"
#include "protocol/turn_events.h"
#include "session/session.h"

namespace quelt::agent {

using provider::Message;

std::pair<int64_t, bool> activeContextTokens(const LoopConfig& cfg,
                                             const std::vector<Message>& messages,
                                             const tokenUsageState& usage) {
  // The total is second choice because it also counts the answer: with 4200 prompt and 5000 total
  // tokens the result is 4200.
  const int64_t reported = usage.promptTokens > 0 ? usage.promptTokens : usage.totalTokens;
  if (reported > 0) return {reported, false};
  // The empty tool list leaves tool schemas out of the estimate. The flag returned with it ends up
  // as Estimated in the record.
  const int64_t estimate = estimateLoopRequestBudget(cfg, messages, {}).MessageTokens;
  if (estimate <= 0) return {0, false};
  return {estimate, true};
}

tools::ContextWindowUsage contextWindowUsage(const LoopConfig& cfg,
                                             const std::vector<Message>& messages,
                                             const tokenUsageState& usage) {
  const int64_t active = activeContextTokens(cfg, messages, usage).first;
  return tools::ComputeContextWindowUsage(active, contextPreflightThreshold(cfg),
                                          effectiveContextWindow(cfg));
}

// Integer ceiling, so a small positive count shows as 1 and not 0: 80001 tokens of 80000 give
// (8000100 + 79999) / 80000 = 101.
int64_t contextPercent(int64_t tokens, int64_t full_window, int64_t compaction_limit) {
  int64_t base = 0;
  if (full_window > 0 && compaction_limit > 0) {
    base = std::min(full_window, compaction_limit);
  } else if (full_window > 0) {
    base = full_window;
  } else if (compaction_limit > 0) {
    base = compaction_limit;
  }
  if (base <= 0) return 0;
  return (tokens * 100 + base - 1) / base;
}

std::optional<protocol::Usage> loopUsage(const LoopConfig& cfg,
                                         const std::vector<Message>& messages,
                                         const tokenUsageState& usage) {
  const auto [active, estimated] = activeContextTokens(cfg, messages, usage);
  if (active <= 0) return std::nullopt;
  const int64_t window = effectiveContextWindow(cfg);
  const int64_t limit = contextPreflightThreshold(cfg);
  protocol::Usage u;
  u.Model = cfg.Model;
  u.InputTokens = usage.promptTokens;
  u.OutputTokens = usage.completionTokens;
  u.TotalTokens = usage.totalTokens;
  u.CacheTokens = usage.cacheTokens;
  u.ContextTokens = active;
  // A missing window is stored as 0, never negative. contextPercent may get the raw value, since
  // it ignores anything not above 0.
  u.ModelContextWindow = std::max<int64_t>(window, 0);
  u.AutoCompactTokens = limit;
  u.ContextPercent = contextPercent(active, window, limit);
  u.Estimated = estimated;
  return u;
}

std::optional<protocol::Usage> normalizeUsageForBudget(
    const LoopConfig& cfg, const std::optional<protocol::Usage>& usage) {
  if (!usage) return std::nullopt;
  protocol::Usage u = *usage;
  // A configuration without a window keeps the stored one. Both replacements must come before the
  // percentage, which is computed from the fields of u.
  if (const int64_t window = effectiveContextWindow(cfg); window > 0) u.ModelContextWindow = window;
  if (const int64_t limit = contextPreflightThreshold(cfg); limit > 0) u.AutoCompactTokens = limit;
  if (u.ContextTokens > 0) {
    u.ContextPercent = contextPercent(u.ContextTokens, u.ModelContextWindow, u.AutoCompactTokens);
  }
  return u;
}

// Storing comes before sending, so front ends never see figures the session failed to keep.
// Without a session the event is still sent.
Error emitContextUsage(const Context& ctx, const LoopConfig& cfg,
                       const std::vector<Message>& messages, const tokenUsageState& usage) {
  if (cfg.IsSubAgent) return Error();
  std::optional<protocol::Usage> record = loopUsage(cfg, messages, usage);
  if (!record) return Error();
  if (cfg.Session) {
    if (Error err = cfg.Session->SetUsageForModel(ctx, cfg.Model, *record); err) {
      // The figures belong to a model the session has left. That is no failure of the run, so the
      // caller gets success, and no event goes out.
      if (Is(err, session::ErrUsageModelChanged)) {
        log::Debug("skip context usage from previous model", "model", cfg.Model, "error", err);
        return Error();
      }
      return err;
    }
  }
  auto event = std::make_shared<protocol::EventContextUsageUpdated>();
  event->Usage = std::move(record);
  emit(ctx, std::move(event));
  return Error();
}

// Takes no configuration and so cannot tell a sub-agent run: the caller decides whether the notice
// is wanted. The Chinese text serves as the key for the translation.
void emitContextCompaction(const Context& ctx, std::string_view language) {
  auto event = std::make_shared<protocol::EventContextCompaction>();
  event->Message = localization::Translate(language, "正在自动压缩上下文");
  emit(ctx, std::move(event));
}

}  // namespace quelt::agent
