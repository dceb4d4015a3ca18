/*
 * Chooses the context manager for a run and holds the logic that managers share around a model
 * request. Managers with their own logic reduce first and then pass through finishBeforeRequest,
 * which lets the loop's reducer have the last word. The legacy adapter works the other way round:
 * it hands its strategy to the reducer as a hook. Results carry messages only when something
 * changed, which keeps large histories from being copied.
 */
#include "agent/agentctx/context_manager.h"

#include <utility>

#include "agent/agentctx/context_manager_kinds.h"
#include "agent/agentctx/summary_content.h"
#include "textutil/truncate.h"

namespace quelt::agentctx {

using provider::Message;

namespace {

constexpr std::string_view kApproxTruncationMarker =
    "\n[truncated to fit compacted user-message budget]\n";
constexpr int64_t kApproxBytesPerToken = 4;

// The strategy's answer as a hook result: changed when it differs from what the hook was given.
// The strategy cannot touch the loop's list (it gets it read-only), so comparing with that list
// itself is enough.
Result<ManagerResult> strategyResult(Result<std::vector<Message>> out,
                                     const std::vector<Message>& before) {
  if (!out.ok()) return out.err();
  ManagerResult r;
  // An equal list is dropped here, so the caller sees no change and keeps its own.
  if (*out != before) {
    r.Changed = true;
    r.Messages = std::move(out).value();
  }
  return r;
}

}  // namespace

// A window of 100000 gives 70000. A window of 1 rounds down to 0 and so falls through to the
// default.
int64_t managerThreshold(const ManagerDeps& deps) {
  int64_t t = deps.AutoCompact;
  if (t <= 0 && deps.ContextWindow > 0) t = deps.ContextWindow * 70 / 100;
  return t > 0 ? t : kDefaultCompactionThreshold;
}

Result<ManagerResult> finishBeforeRequest(const Context& ctx, const View& view,
                                          const PreflightReducer& reduce, Reduction own,
                                          const Error& err) {
  if (!reduce) {
    if (err) return err;
    // Without a reducer the manager's own outcome is final, and this is the one path on which its
    // error reaches the caller.
    return ManagerResult{own.Changed, std::move(own.Messages), std::nullopt};
  }
  if (err) {
    // The budget is valid here because the reducer gets the very list the loop measured. No hook
    // is passed, so the failed manager is not asked again.
    Reduction r = reduce(ctx, view.Messages, view.Iteration, view.Budget, /*force=*/true,
                         PreflightHook(), /*requestBudgetValid=*/true);
    if (r.Changed) return ManagerResult{true, std::move(r.Messages), std::nullopt};
    // The manager's own change was discarded with its failure; the loop keeps its list.
    return ManagerResult{};
  }
  // input may refer to own.Messages, so own must not be moved from until reduce has returned.
  const std::vector<Message>& input = own.Changed ? own.Messages : view.Messages;
  Reduction r = reduce(ctx, input, view.Iteration, view.Budget, view.Force, PreflightHook(),
                       /*requestBudgetValid=*/!own.Changed);
  if (r.Changed) return ManagerResult{true, std::move(r.Messages), std::nullopt};
  // The reducer had nothing to add, but a change made by the manager must still be reported.
  return ManagerResult{own.Changed, std::move(own.Messages), std::nullopt};
}

bool AddedSummary(const std::vector<Message>& before, const std::vector<Message>& after) {
  if (after.empty() || !isContextSummaryContent(after.front().Content)) return false;
  return before.empty() || before.front().Content != after.front().Content;
}

// The marker is 50 bytes and counts towards the budget. With 100 tokens the limit is 400 bytes, so
// 175 are kept at each end. With 13 tokens the limit is 52, which leaves no more than one byte per
// side, so a plain prefix is taken.
std::string truncateContentForApproxTokens(std::string_view text, int64_t maxTokens) {
  const int64_t max_bytes = maxTokens * kApproxBytesPerToken;
  if (max_bytes <= 0 || static_cast<int64_t>(text.size()) <= max_bytes) return std::string(text);
  const auto marker_len = static_cast<int64_t>(kApproxTruncationMarker.size());
  if (max_bytes <= marker_len + 2) return textutil::PrefixBytes(text, max_bytes);
  const int64_t head = (max_bytes - marker_len) / 2;
  const int64_t tail = max_bytes - head - marker_len;
  std::string out = textutil::PrefixBytes(text, head);
  out += kApproxTruncationMarker;
  out += textutil::SuffixBytes(text, tail);
  return out;
}

bool LegacyContextManager::vanilla() const {
  return !strategy_ || strategy_->Name() == kVanillaStrategyName;
}

std::string LegacyContextManager::Name() const {
  return strategy_ ? strategy_->Name() : std::string(kVanillaStrategyName);
}

Result<ManagerResult> LegacyContextManager::OnTurnStart(const Context& ctx, const View& view) {
  // The vanilla strategy hands back what it was given; asking it would only copy the history.
  if (vanilla()) return ManagerResult{};
  return strategyResult(strategy_->OnTurnStart(ctx, view.Messages), view.Messages);
}

Result<ManagerResult> LegacyContextManager::OnIterationEnd(const Context& ctx, const View& view) {
  if (vanilla()) return ManagerResult{};
  return strategyResult(strategy_->OnIterationEnd(ctx, view.Messages, view.Iteration),
                        view.Messages);
}

Result<ManagerResult> LegacyContextManager::BeforeRequest(const Context& ctx, const View& view,
                                                          const PreflightReducer& reduce) {
  // A missing strategy is treated differently from vanilla here: vanilla skips the reducer
  // altogether, while a missing one still runs it, with an empty hook.
  if ((strategy_ && strategy_->Name() == kVanillaStrategyName) || !reduce) return ManagerResult{};
  PreflightHook hook;
  if (strategy_) {
    // The hook borrows the strategy, which this manager owns, so it must not be called after the
    // manager is gone.
    ContextStrategy* s = strategy_.get();
    hook = [s](const Context& c, const std::vector<Message>& messages, int64_t iteration) {
      return s->OnIterationEnd(c, messages, iteration);
    };
  }
  Reduction r = reduce(ctx, view.Messages, view.Iteration, view.Budget, view.Force, hook,
                       /*requestBudgetValid=*/true);
  return ManagerResult{r.Changed, std::move(r.Messages), std::nullopt};
}

// Names are compared in turn and the first match wins. The own-logic managers and vanilla return
// early with runsLegacyInitialCompaction left false.
ManagerRuntime NewContextManagerRuntime(std::string_view name, const ManagerDeps& deps) {
  ManagerRuntime rt;
  if (name == kQueltManagerName) {
    rt.Manager = std::make_unique<QueltManager>(deps);
    return rt;
  }
  if (name == kCodexManagerName) {
    rt.Manager = std::make_unique<CodexManager>(deps);
    return rt;
  }
  if (name == kClaudeCodeManagerName) {
    rt.Manager = NewClaudeCodeManager(deps);
    return rt;
  }
  if (name == kClearToolOutputManagerName) {
    rt.Manager = std::make_unique<ClearToolOutputManager>();
    return rt;
  }
  if (name == kIterativeSummarizeManagerName) {
    rt.Manager = std::make_unique<IterativeSummarizeManager>(deps);
    return rt;
  }
  if (name == kSummarizeKeepRecentManagerName) {
    rt.Manager = std::make_unique<SummarizeKeepRecentManager>(deps);
    return rt;
  }
  std::unique_ptr<ContextStrategy> strategy;
  if (name == kVanillaStrategyName) {
    rt.Manager = std::make_unique<LegacyContextManager>(std::make_unique<VanillaStrategy>());
    return rt;
  }
  if (name.empty() || name == kLegacyManagerName) {
    strategy = NewContextStrategy(deps.StrategyName, deps.StrategyDeps);
  } else {
    // Here the manager name itself is the strategy name, and deps.StrategyName is ignored.
    strategy = NewContextStrategy(name, deps.StrategyDeps);
  }
  // Must be worked out before the next line, which moves the strategy away and leaves the pointer
  // empty.
  rt.runsLegacyInitialCompaction = strategy && strategy->Name() != kVanillaStrategyName;
  rt.Manager = std::make_unique<LegacyContextManager>(std::move(strategy));
  return rt;
}

}  // namespace quelt::agentctx
