// The context managers with a policy of their own, each selected by name through
// NewContextManagerRuntime. All of them act only before a model request: OnTurnStart and
// OnIterationEnd leave the conversation as it is. BeforeRequest computes the manager's own
// reduction and then always hands it to finishBeforeRequest, so the loop's budget reducer runs on
// the result.
//
// Every manager keeps a leading system message first and never summarises it away.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/agentctx/claude_code_strategy.h"
#include "agent/agentctx/context_manager.h"

namespace quelt::agentctx {

// Text of the codex manager's handoff message: a lead-in for the model, then the marker line.
extern const std::string_view kCodexHandoffLeadIn;

// The shared shape of the own-logic managers: no work at run start or iteration end.
class OwnLogicManager : public ContextManager {
 public:
  Result<ManagerResult> BeforeRequest(const Context& ctx, const View& view,
                                      const PreflightReducer& reduce) override;
  Result<ManagerResult> OnIterationEnd(const Context&, const View&) override {
    return ManagerResult{};
  }
  Result<ManagerResult> OnTurnStart(const Context&, const View&) override {
    return ManagerResult{};
  }

 protected:
  // The manager's own reduction of view.Messages: changed messages, or an error.
  virtual Result<Reduction> reduce(const Context& ctx, const View& view) = 0;
};

// A handoff summary after the system message and the recent user messages.
class CodexManager : public OwnLogicManager {
 public:
  explicit CodexManager(ManagerDeps deps);
  std::string Name() const override { return std::string(kCodexManagerName); }

  int64_t threshold() const { return threshold_; }

 protected:
  Result<Reduction> reduce(const Context& ctx, const View& view) override;

 private:
  ManagerDeps deps_;
  int64_t threshold_;
  int64_t maxUserTokens_ = 20000;
};

// History compaction with a recent tail, triggered by the loop's request budget (the default).
class QueltManager : public OwnLogicManager {
 public:
  explicit QueltManager(ManagerDeps deps);
  std::string Name() const override { return std::string(kQueltManagerName); }

  int64_t threshold() const { return threshold_; }

 protected:
  Result<Reduction> reduce(const Context& ctx, const View& view) override;

 private:
  ManagerDeps deps_;
  int64_t threshold_;
};

// History compaction once the history's own estimate reaches the threshold.
class SummarizeKeepRecentManager : public OwnLogicManager {
 public:
  explicit SummarizeKeepRecentManager(ManagerDeps deps);
  std::string Name() const override { return std::string(kSummarizeKeepRecentManagerName); }

 protected:
  Result<Reduction> reduce(const Context& ctx, const View& view) override;

 private:
  ManagerDeps deps_;
  int64_t threshold_;
};

// A rolling summary of all but the last 20 messages, each time updated from the previous one.
class IterativeSummarizeManager : public OwnLogicManager {
 public:
  explicit IterativeSummarizeManager(ManagerDeps deps);
  std::string Name() const override { return std::string(kIterativeSummarizeManagerName); }

 protected:
  Result<Reduction> reduce(const Context& ctx, const View& view) override;

 private:
  ManagerDeps deps_;
  int64_t threshold_;
  int64_t tailSize_ = 20;
  std::string prevSummary_;
};

// Clears old tool outputs on every request, with no threshold and no model call.
class ClearToolOutputManager : public OwnLogicManager {
 public:
  std::string Name() const override { return std::string(kClearToolOutputManagerName); }

 protected:
  Result<Reduction> reduce(const Context& ctx, const View& view) override;
};

// Clears old tool outputs, then asks for the claude-code summary while the history is still over
// the threshold. Three summaries in a row that failed or saved less than a tenth stop summarising
// for the rest of the run.
class ClaudeCodeManager : public OwnLogicManager {
 public:
  ClaudeCodeManager(std::unique_ptr<ClaudeCodeStrategy> strategy, int64_t threshold)
      : strategy_(std::move(strategy)), threshold_(threshold) {}
  std::string Name() const override { return std::string(kClaudeCodeManagerName); }

  int64_t threshold() const { return threshold_; }
  int64_t consecutiveFailures() const { return consecutiveFailures_; }

 protected:
  Result<Reduction> reduce(const Context& ctx, const View& view) override;

 private:
  std::unique_ptr<ClaudeCodeStrategy> strategy_;  // may be absent
  int64_t threshold_;
  int64_t consecutiveFailures_ = 0;
};

std::unique_ptr<ClaudeCodeManager> NewClaudeCodeManager(const ManagerDeps& deps);
// The strategy inputs with each empty field filled from deps.
StrategyDeps managerStrategyDeps(const ManagerDeps& deps);
// AutoCompact when set; else the window (200000 when unknown) less 33000, or 70 % of it when that
// leaves less than half; 80000 whenever the result would be 0 or less.
int64_t claudeCodeManagerThreshold(const ManagerDeps& deps);

// The newest user messages with real text (summaries left out) that fit maxTokens at four bytes
// per token, oldest first; the oldest one taken is shortened to the budget left when it does not
// fit whole.
std::vector<provider::Message> selectRecentUserMessages(
    const std::vector<provider::Message>& messages, int64_t maxTokens);

// The codex handoff message for a summary ("(no summary available)" when it is blank).
provider::Message codexSummaryMessage(std::string_view summary);

}  // namespace quelt::agentctx
