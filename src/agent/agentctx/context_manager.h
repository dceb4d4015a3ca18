// Context managers: the context-window policy of one run of the turn loop.
//
// The loop calls its manager at three points: once when a run starts (OnTurnStart), before every
// model request (BeforeRequest, with the loop's own preflight reducer) and when an iteration ends
// (OnIterationEnd). Each time the manager may hand back a shorter conversation. Managers are built
// by name with NewContextManagerRuntime, one per loop run, and are called only from that run's
// task, one hook at a time, so they keep their state without locks.
//
// The loop's history can be large (thousands of messages, tens of megabytes), so nothing here
// copies it on the way through: a View refers to the loop's list, and a hook that changes nothing
// hands back no messages at all. Messages of a ManagerResult or a Reduction are meaningful only
// when Changed is set; otherwise the caller keeps the list it has.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agentctx/context_strategy.h"
#include "agent/agentctx/token_estimate.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "provider/message.h"
#include "provider/provider.h"

namespace quelt::agentctx {

// Manager names of the configuration.
inline constexpr std::string_view kQueltManagerName = "quelt";
inline constexpr std::string_view kCodexManagerName = "codex";
inline constexpr std::string_view kClaudeCodeManagerName = "claude-code";
inline constexpr std::string_view kClearToolOutputManagerName = "clear-tool-output";
inline constexpr std::string_view kIterativeSummarizeManagerName = "iterative-summarize";
inline constexpr std::string_view kSummarizeKeepRecentManagerName = "summarize-keep-recent";
inline constexpr std::string_view kLegacyManagerName = "legacy";

// The compaction threshold where no setting and no window give one.
inline constexpr int64_t kDefaultCompactionThreshold = 80000;

// The token figures the loop hands a hook.
struct Budget {
  // Before a request, the loop's estimate of it; at run start and iteration end only
  // ContextWindow is filled.
  RequestBudget Request;
  int64_t Threshold = 0;  // the loop's compaction trigger; 0 or less means none
  int64_t Used = 0;       // prompt tokens (else total tokens) the provider reported last
};

// What a hook sees. Messages refers to the loop's own list, which outlives the call.
struct View {
  const std::vector<provider::Message>& Messages;
  struct Budget Budget;
  std::string Model;
  int64_t Iteration = 0;   // zero-based; 0 at run start
  bool IsSub = false;      // a sub-agent's run
  bool Force = false;      // reduce regardless of the estimates (after a too-long rejection)
  bool NoSummary = false;  // the loop's compaction is thrashing: do not summarise
};

// A declared report of one condensation; no manager fills it yet.
struct CondensationEvent {
  std::string Kind;
  int64_t DroppedMsgs = 0;
  int64_t SavedTokens = 0;
  std::string SummaryText;
};

// The answer of every hook. Messages is the conversation to continue with when Changed is set.
struct ManagerResult {
  bool Changed = false;
  std::vector<provider::Message> Messages;
  std::optional<CondensationEvent> Event;
};

// A list of messages and whether it differs from the one it was made from; Messages is empty
// when Changed is false.
struct Reduction {
  std::vector<provider::Message> Messages;
  bool Changed = false;
};

// (context, messages, iteration): the messages a manager's own hook makes before the loop falls
// back to its compaction and cuts.
using PreflightHook = std::function<Result<std::vector<provider::Message>>(
    const Context&, const std::vector<provider::Message>&, int64_t)>;

// The loop's budget reducer: (context, messages, iteration, budget, force, beforeFallback
// (may be empty), requestBudgetValid). When requestBudgetValid is false the reducer estimates the
// request from the messages instead of trusting budget.Request. When the request reaches the
// threshold, or force is set, it runs beforeFallback first, then its own compaction and cuts.
using PreflightReducer =
    std::function<Reduction(const Context&, const std::vector<provider::Message>&, int64_t,
                            const Budget&, bool, const PreflightHook&, bool)>;

class ContextManager {
 public:
  virtual ~ContextManager() = default;
  // Before every model request. ctx may carry a summary-request builder (WithSummaryRequest)
  // that lets a summary repeat the request the loop is about to make. reduce may be empty.
  virtual Result<ManagerResult> BeforeRequest(const Context& ctx, const View& view,
                                              const PreflightReducer& reduce) = 0;
  // The configuration name.
  virtual std::string Name() const = 0;
  virtual Result<ManagerResult> OnIterationEnd(const Context& ctx, const View& view) = 0;
  virtual Result<ManagerResult> OnTurnStart(const Context& ctx, const View& view) = 0;
};

// The inputs of the factory.
struct ManagerDeps {
  // The strategy of a legacy manager when the manager name is empty or "legacy".
  std::string StrategyName;
  std::shared_ptr<provider::Provider> Provider;  // for summaries; may be absent
  std::string Model;
  // The folder under which compaction writes its history logs: the session's folder.
  std::string Workspace;
  int64_t ContextWindow = 0;  // tokens; 0 or less = unknown
  int64_t AutoCompact = 0;    // the configured auto-compaction limit; 0 or less = not set
  bool IsSubAgent = false;
  // Passed unchanged to a legacy manager's strategy.
  struct StrategyDeps StrategyDeps;
};

struct ManagerRuntime {
  std::unique_ptr<ContextManager> Manager;
  // A legacy manager over a strategy other than vanilla: the caller compacts the stored history
  // once before the run itself.
  bool runsLegacyInitialCompaction = false;
};

// The manager of that name (matched exactly). Unknown names are not an error: they select the
// legacy manager over the strategy of that name.
ManagerRuntime NewContextManagerRuntime(std::string_view name, const ManagerDeps& deps);

// The threshold of the own-logic managers: AutoCompact when set, else 70 % of the window when
// known, else 80000 (also whenever the result would be 0 or less).
int64_t managerThreshold(const ManagerDeps& deps);

// The shared tail of every own-logic manager's BeforeRequest: the loop's reducer always runs last,
// on the manager's output (own). When the manager failed (err set) and a reducer is given, the
// manager's result and error are dropped and the reducer runs forced on the view's own messages.
// The budget in the view is trusted only when the manager left the messages as they were.
Result<ManagerResult> finishBeforeRequest(const Context& ctx, const View& view,
                                          const PreflightReducer& reduce, Reduction own,
                                          const Error& err);

// after begins with a summary that before does not begin with: the first message of after passes
// isContextSummaryContent and before is empty or its first content differs.
bool AddedSummary(const std::vector<provider::Message>& before,
                  const std::vector<provider::Message>& after);

// text cut to maxTokens at four bytes per token: head and tail around a marker, or a plain prefix
// when the budget is too small for the marker; unchanged when it fits or maxTokens is 0 or less.
std::string truncateContentForApproxTokens(std::string_view text, int64_t maxTokens);

// Adapts a context strategy to the manager hooks. The strategy acts before a request only as the
// reducer's first step, once the reducer finds the request over budget.
class LegacyContextManager : public ContextManager {
 public:
  explicit LegacyContextManager(std::unique_ptr<ContextStrategy> strategy)
      : strategy_(std::move(strategy)) {}

  Result<ManagerResult> BeforeRequest(const Context& ctx, const View& view,
                                      const PreflightReducer& reduce) override;
  std::string Name() const override;
  Result<ManagerResult> OnIterationEnd(const Context& ctx, const View& view) override;
  Result<ManagerResult> OnTurnStart(const Context& ctx, const View& view) override;

  const ContextStrategy* strategy() const { return strategy_.get(); }

 private:
  bool vanilla() const;

  std::unique_ptr<ContextStrategy> strategy_;  // may be absent
};

}  // namespace quelt::agentctx
