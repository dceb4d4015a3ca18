// The records of durable runs: every turn runs as a run with a journal per session. The run
// control component records a run's state in `RunState`, sends it to front ends in "run_state",
// and answers committed approvals and answers with `RunInteractionResult`.
//
// Members are written in declaration order; a member without kOmitEmpty is always written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"

namespace quelt::protocol {

// Who executes a run: `Target` is "local" or "cloud" (ExecutionTarget).
struct RunExecutor {
  std::string Target;
  std::string ID;

  friend bool operator==(const RunExecutor&, const RunExecutor&) = default;
};
QUELT_JSON_RECORD(RunExecutor, (Target, "target"), (ID, "id"));
QUELT_JSON_EXTERN(RunExecutor);

// What the model of a run can do on an SSH host.
struct RunModelCapabilities {
  bool SupportsImageInput = false;
  int64_t ContextWindow = 0;

  friend bool operator==(const RunModelCapabilities&, const RunModelCapabilities&) = default;
};
QUELT_JSON_RECORD(RunModelCapabilities, (SupportsImageInput, "supports_image_input"),
                  (ContextWindow, "context_window"));
QUELT_JSON_EXTERN(RunModelCapabilities);

// The durable state of a run. `Revision` increases with every recorded change. The values of
// `State` besides the terminal "completed", "cancelled" and "failed", and those of `Reason`, are
// the run control component's.
struct RunState {
  std::string PermissionMode;
  std::string ContextHead;  // conversation head the run started from
  std::optional<RunExecutor> Executor;
  std::string InputHash;
  std::string MessageHash;
  int64_t StartedAt = 0;
  std::string SessionID;
  std::string RunID;
  std::string State;
  uint64_t Revision = 0;
  std::string Model;
  std::string ReasoningEffort;
  std::string RequestedModel;
  std::string RequestedReasoningEffort;
  std::string ModelFallbackReason;
  std::optional<RunModelCapabilities> SSHExecutionCapabilities;
  int64_t ModelFallbackCount = 0;
  std::string Reason;
  int64_t UpdatedAt = 0;
  bool ExecutionActive = false;  // work of the run is still executing
  bool CleanupPending = false;   // clean-up after the run has not finished

  // The run has its outcome: `State` is exactly "completed", "cancelled" or "failed". For
  // consumers that only need the outcome.
  bool IsTerminal() const;
  // The run has ended for good: terminal, nothing executing and no clean-up pending. For
  // consumers that wait for a run to end.
  bool IsFinished() const;

  friend bool operator==(const RunState&, const RunState&) = default;
};
QUELT_JSON_RECORD(RunState, (PermissionMode, "permission_mode", kOmitEmpty),
                  (ContextHead, "context_head", kOmitEmpty), (Executor, "executor", kOmitEmpty),
                  (InputHash, "input_hash", kOmitEmpty), (MessageHash, "message_hash", kOmitEmpty),
                  (StartedAt, "started_at", kOmitEmpty), (SessionID, "session_id"),
                  (RunID, "run_id"), (State, "state"), (Revision, "revision"),
                  (Model, "model", kOmitEmpty), (ReasoningEffort, "reasoning_effort", kOmitEmpty),
                  (RequestedModel, "requested_model", kOmitEmpty),
                  (RequestedReasoningEffort, "requested_reasoning_effort", kOmitEmpty),
                  (ModelFallbackReason, "model_fallback_reason", kOmitEmpty),
                  (SSHExecutionCapabilities, "ssh_execution_capabilities", kOmitEmpty),
                  (ModelFallbackCount, "model_fallback_count", kOmitEmpty),
                  (Reason, "reason", kOmitEmpty), (UpdatedAt, "updated_at"),
                  (ExecutionActive, "execution_active"),
                  (CleanupPending, "cleanup_pending", kOmitEmpty));
QUELT_JSON_EXTERN(RunState);

// The answer to a committed approval or answer. `StatusCode` is an HTTP-style status; `Code` names
// a refusal. `ReplayOnly` (key "terminal") says the run was already terminal.
struct RunInteractionResult {
  int64_t StatusCode = 0;
  std::string Code;
  bool Idempotent = false;  // the same commit had already been made
  bool BatchReady = false;  // all decisions of the batch are in; the run can continue
  std::string CallID;
  std::string BatchID;
  bool ReplayOnly = false;

  friend bool operator==(const RunInteractionResult&, const RunInteractionResult&) = default;
};
QUELT_JSON_RECORD(RunInteractionResult, (StatusCode, "status_code"), (Code, "code", kOmitEmpty),
                  (Idempotent, "idempotent"), (BatchReady, "batch_ready", kOmitEmpty),
                  (CallID, "call_id", kOmitEmpty), (BatchID, "batch_id", kOmitEmpty),
                  (ReplayOnly, "terminal", kOmitEmpty));
QUELT_JSON_EXTERN(RunInteractionResult);

// One decision of a batch of approvals.
struct RunBatchApproval {
  std::string CallID;
  std::string ResponseToken;

  friend bool operator==(const RunBatchApproval&, const RunBatchApproval&) = default;
};
QUELT_JSON_RECORD(RunBatchApproval, (CallID, "call_id"), (ResponseToken, "response_token"));
QUELT_JSON_EXTERN(RunBatchApproval);

}  // namespace quelt::protocol
