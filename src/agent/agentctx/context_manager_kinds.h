// The context managers with a policy of their own, each selected by name through
// NewContextManagerRuntime. All of them act only before a model request: OnTurnStart and
// OnIterationEnd leave the conversation as it is. BeforeRequest computes the manager's own
// reduction and then always hands it to finishBeforeRequest, so the loop's budget reducer runs on
// the result.
//
// Every manager keeps a leading system message first and never summarises it away.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// The newest user messages with real text (summaries left out) that fit maxTokens at four bytes
// per token, oldest first; the oldest one taken is shortened to the budget left when it does not
// fit whole.
std::vector<provider::Message> selectRecentUserMessages(
    const std::vector<provider::Message>& messages, int64_t maxTokens);

// The codex handoff message for a summary ("(no summary available)" when it is blank).
provider::Message codexSummaryMessage(std::string_view summary);

}  // namespace quelt::agentctx
