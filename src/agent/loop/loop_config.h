// What one run of the turn loop is given and what it hands back: LoopConfig (the caller's settings
// plus the running state the loop and its helpers keep while the run goes on) and LoopResult, with
// the small helpers every loop step shares: loopAppend (the one way a message joins the history),
// tokenUsageState, the effective context window and the tests of a failed or empty reply.
//
// A LoopConfig belongs to the task that runs the loop; the loop takes it by value and keeps its
// running state in that copy, so the caller's configuration is unchanged by a run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/agentctx/context_manager.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "protocol/conversation_records.h"
#include "protocol/run_records.h"
#include "provider/message.h"
#include "provider/provider.h"
#include "session/session.h"

namespace quelt::tools {
class Registry;
}  // namespace quelt::tools

namespace quelt::agent {

class NotebookService;
class subAgentPartial;
struct TurnCapabilities;

// The setting of the current-time reminder. An absent location means the local zone of the
// process.
struct TimeReminderConfig {
  bool Enabled = false;
  std::optional<Location> location;
};

// Everything one run of the loop needs. Upper-case fields are the caller's; lower-case fields are
// running state, empty at the start and kept by the loop step that owns them.
struct LoopConfig {
  // Active skills whose text was already scanned for tool names to activate.
  std::set<std::string> skillToolsScanned;
  // Also set by the loop when the context or the session is in plan mode.
  bool PlanMode = false;
  // Project instructions, read again at the start of every iteration.
  std::vector<provider::Message> runtimeAgentInstructions;
  // Absent: every iteration ends the run with "no provider".
  std::shared_ptr<provider::Provider> Provider;
  // "halvikai" marks a login with the maker's account, which words auth and quota failures
  // differently.
  std::string ProviderAuth;
  std::string Model;
  // When present (an SSH run), its window replaces ContextWindow.
  std::optional<protocol::RunModelCapabilities> SSHExecutionCapabilities;
  // Output-token limit of one request.
  int64_t MaxTokens = 0;
  // Context window of the model in tokens; zero or less means unknown.
  int64_t ContextWindow = 0;
  // Configured auto-compaction threshold; zero or less means derived from the window.
  int64_t AutoCompact = 0;
  double Temperature = 0;
  std::shared_ptr<tools::Registry> Registry;
  // The tool definitions offered to the model, given the active deferred tool names.
  std::function<std::vector<provider::Tool>(const std::set<std::string>& active_deferred)>
      ToolDefinitions;
  // The history at the start of the run; the loop works on its own copy.
  std::vector<provider::Message> Messages;
  // Zero or less becomes 150 at the start of a run.
  int64_t MaxIterations = 0;
  // Time-out of one tool call; zero or less means none.
  std::chrono::nanoseconds ToolTimeout{0};
  // Absent: a legacy manager without a strategy, which changes nothing.
  std::shared_ptr<::quelt::agentctx::ContextManager> ContextManager;
  std::shared_ptr<NotebookService> BioRuntime;
  // Absent: nothing is persisted.
  std::shared_ptr<session::Session> Session;
  // Working folder of the run; also the folder of the chat log.
  std::string Workspace;
  // Folder of the usage log; blank after trimming means Workspace.
  std::string UsageLogDir;
  std::string AgentName;
  // A history change that could not be saved during preflight; ends the run.
  Error persistenceErr;
  // The fixed part of the request cannot fit the window; the model is not called while set.
  Error preflightErr;
  // The task list last written in this run.
  std::vector<protocol::TaskItem> taskProgress;
  bool taskProgressCurrent = false;
  // The user request the current task list serves.
  std::string activeTaskRequest;
  // The pending figure-review reminder text.
  std::string figureReviewReminder;
  // Partial findings of a sub-agent run; made at the start of every sub-agent run.
  std::shared_ptr<::quelt::agent::subAgentPartial> subAgentPartial;
  // When not empty the run is to finish; the reason text for the model.
  std::string finalizeReason;
  // Length of the provider recovery window; zero or less means 60 seconds.
  std::chrono::nanoseconds providerRecoveryWindow{0};
  // Persistent reminders live in the history; set at the start of every run.
  bool remindersInHistory = false;
  // The one retry with fewer images was used; later requests carry fewer images.
  bool requestTooLarge = false;
  // Ratio of reported to estimated prompt tokens.
  double tokenCalibration = 0;
  // Ratio by which reported usage exceeded the compaction trigger.
  double reportedOverRatio = 0;
  bool reportedCompacted = false;
  bool reportedOverOff = false;
  // Iteration of the latest compaction, and compactions in quick succession.
  int64_t compactedAt = 0;
  int64_t rapidCompactions = 0;
  // Compaction repeats too often; summaries are then not requested.
  bool compactionThrashing = false;
  bool IsSubAgent = false;
  // Started by a background wake (turn metadata "bg_wake").
  bool IsBackgroundWake = false;
  // Continues an active goal (turn metadata "goal_continuation").
  bool IsGoalContinuation = false;
  // Sub-agent type and id, carried on loop events.
  std::string AgentType;
  std::string SubAgentID;
  std::function<std::string()> BuildSystemPrompt;
  std::function<std::vector<provider::Message>()> BuildAgentInstructions;
  // Language of user-visible texts.
  std::string ResponseLanguage;
  std::shared_ptr<::quelt::agent::TurnCapabilities> TurnCapabilities;
  // The session's workflow-tool scope, worked out again every iteration; absent when none.
  std::optional<std::set<std::string>> workflowTools;
  TimeReminderConfig TimeReminder;
  // The steer messages queued for the running turn, and those queued at its final answer.
  std::function<std::vector<provider::Message>()> DrainSteer;
  std::function<std::vector<provider::Message>()> FinalizeSteer;

  // The folder of the chat log; empty means that no chat log is written.
  std::string logWorkspace() const;
};

// What a run hands back.
struct LoopResult {
  // Sub-agent runs only: the partial findings in the response language.
  std::string PartialContent;
  // The final answer, the notice shown on a stop, or the partial text of a failed reply.
  std::string Content;
  // The whole history at the end, with every message the run appended.
  std::vector<provider::Message> Messages;
  // Tool calls whose results were recorded in this run.
  int64_t ToolCalls = 0;
  std::optional<protocol::Usage> Usage;
  // "completed", "incomplete", "iteration_limit", "error", "unsupported", "refused",
  // "truncated", or empty.
  std::string Outcome;
  // The provider's finish reason of the last reply, where the outcome comes from it.
  std::string ProviderStopReason;
  // Unix milliseconds of the stored assistant message carrying the answer; 0 when none.
  int64_t PersistedReplyTime = 0;
};

// The token counts of the latest model reply. Cleared before each reply is read and after each
// change of the history by the context manager.
struct tokenUsageState {
  int64_t promptTokens = 0;
  int64_t completionTokens = 0;
  int64_t totalTokens = 0;
  int64_t cacheTokens = 0;

  // An absent usage changes nothing.
  void Record(const std::optional<provider::Usage>& usage);
};

// The configuration's context manager, else a legacy manager without a strategy (which changes
// nothing). Never null.
std::shared_ptr<agentctx::ContextManager> loopContextManager(const LoopConfig& cfg);

// The view handed to the context manager: the messages (referred to, not copied), the request
// budget with the compaction trigger as threshold and the last reported usage, and the run's
// model, iteration, sub-agent flag, force flag and thrashing state.
agentctx::View contextView(const LoopConfig& cfg, const std::vector<provider::Message>& messages,
                           int64_t iteration, const tokenUsageState& state,
                           const agentctx::RequestBudget& budget, bool force);

// Adds msg to the running history and saves it to the session (when there is one). A message
// without an execution target takes the target of the newest message that has one. The message
// joins the history even when the save fails; the save's error is returned.
Error loopAppend(const Context& ctx, session::Session* session,
                 std::vector<provider::Message>& history, provider::Message msg);

// The context window in force: that of the SSH capabilities when present (whatever its value),
// else ContextWindow when positive, else 0.
int64_t effectiveContextWindow(const LoopConfig* cfg);
int64_t effectiveContextWindow(const LoopConfig& cfg);

// The error is, or wraps, a provider failure that recognised a context-length overflow.
bool isContextLengthError(const Error& err);

// The reply spent its output budget before producing anything visible.
bool shouldRetryOutputLimit(const provider::Response* reply, int64_t max_tokens);

// The setting of the current-time reminder for a turn: the local zone, or the cloud zone when the
// context carries a sandbox workspace (UTC when that zone cannot be loaded).
TimeReminderConfig timeReminderForTurn(const Context& ctx);

}  // namespace quelt::agent
