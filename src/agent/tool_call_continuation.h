// The continuation of a run that stopped to wait for the user (an approval of tool calls, an
// answer to a question): once the decision is committed, the resume re-admits the run under its
// own id with the provider and model it started with, executes or refuses the decided calls,
// writes their results so that a resumed call is never executed twice, runs the turn loop again
// until the model answers, reports the end of the continued turn and closes the run.
//
// The resume calls, in this order: continuationRunID; Agent::beginContinuation; from then on
// Agent::finishContinuation is certain to run when the resume returns; per decided call
// existingContinuationToolResult and, when nothing is stored, execute or refuse it and
// persistContinuationToolResult; then Agent::continueResolvedTools, or its own loop followed by
// emitContinuationComplete.
//
// The Agent methods (declared in agent.h) take inFlightMu only briefly and never hold it while a
// model is called, an event is sent or the session is written.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/loop/loop_config.h"
#include "agent/model/provider_state.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "provider/message.h"
#include "session/session.h"

namespace quelt::agent {

class inFlightTurn;

// The run id a continuation is admitted under: the trimmed operation id of the pending
// interaction, or for one without, "legacy_resume_" and the first 16 bytes (hex) of the SHA-256
// of the pending call ids, sorted and joined with a zero byte.
std::string continuationRunID(std::string_view op_id, std::vector<std::string> tool_call_ids);

// What beginContinuation gives the resume: its context, the run's owner (none when admission
// refused), the model it continues with, the error, and the provider snapshot the run uses.
struct ContinuationStart {
  Context ctx;
  std::shared_ptr<inFlightTurn> owner;
  std::string model;
  Error err;
  providerRuntimeSnapshot snapshot;
};

// The stored result of a tool call, searched in the current messages and then the archive.
struct StoredToolResult {
  bool found = false;
  provider::Message message;
};
Result<StoredToolResult> existingContinuationToolResult(const Context& ctx,
                                                        session::Session& session,
                                                        std::string_view tool_call_id);

// Appends the tool message to both views of the session unless that view already holds a
// result for its call id; writing the same result twice leaves the session unchanged.
Error persistContinuationToolResult(const Context& ctx, session::Session& session,
                                    provider::Message message);

// The turn-complete event of a continued turn (with the "continuation_failed" error event before
// it on a failure that is not a cancellation); the error it reports.
Error emitContinuationComplete(const Context& ctx, session::Session& session,
                               const std::string& model, const std::optional<LoopResult>& result,
                               Error loop_err);

// The turn capabilities of a continued turn, resolved from the skill and plugin selections its
// history carries. Until capability selection exists nothing is enabled: no capabilities, no
// error.
class ContinuationCapabilities {
 public:
  virtual ~ContinuationCapabilities() = default;
  virtual Result<std::shared_ptr<TurnCapabilities>> turnCapabilitiesForMessages(
      const Context& ctx, const std::vector<provider::Message>& messages) = 0;
};

// The goal side of a continuation's end: a goal turn that the run was continuing is settled once
// the run has finished. Until goal continuation exists nothing is enabled: nothing to settle.
class ContinuationGoals {
 public:
  virtual ~ContinuationGoals() = default;
  virtual void settleRecoveredGoalTurn(const std::string& sid,
                                       const std::shared_ptr<inFlightTurn>& owner) = 0;
};

// The real program's forms while those subsystems are not built: nothing enabled.
std::shared_ptr<ContinuationCapabilities> noContinuationCapabilities();
std::shared_ptr<ContinuationGoals> noContinuationGoals();

}  // namespace quelt::agent
