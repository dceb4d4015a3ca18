/*
 * Runs one agent turn: it calls the model, executes the tools the model asks for, adds the results
 * to the history and repeats until an answer, a failure, a guard or the iteration limit ends it.
 * Control goes from body() through setUp() into iteration(), which sends a request and hands the
 * reply to classify(); that picks the final answer, the tool batch or a recovery path. Each step
 * returns an optional exit, where empty means to go on and a value ends the run. The steps share
 * history_, cfg_ and the counters, and a non-empty finalizeReason tells them that the run has to
 * wrap up.
 */
#include "agent/loop/loop.h"

#include <algorithm>
#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/agentctx/summary_request.h"
#include "agent/agentctx/token_estimate.h"
#include "agent/events/events.h"
#include "agent/goal/goal_loop.h"
#include "agent/logs/chat_log.h"
#include "agent/logs/chat_request_log.h"
#include "agent/loop/compaction_trigger.h"
#include "agent/loop/context_preflight.h"
#include "agent/loop/context_usage.h"
#include "agent/loop/edited_files.h"
#include "agent/loop/figure_review.h"
#include "agent/loop/loop_approval_batch.h"
#include "agent/loop/loop_events.h"
#include "agent/loop/loop_progress.h"
#include "agent/loop/loop_tool_definitions.h"
#include "agent/loop/model_call.h"
#include "agent/loop/notebook_loop.h"
#include "agent/loop/persistent_reminders.h"
#include "agent/loop/provider_failure.h"
#include "agent/loop/reply_failures.h"
#include "agent/loop/request_assembly.h"
#include "agent/loop/steer_messages.h"
#include "agent/loop/subagent_partial.h"
#include "agent/loop/system_reminder.h"
#include "agent/loop/task_scope.h"
#include "agent/loop/tool_batch.h"
#include "agent/loop/tool_call_repair.h"
#include "agent/loop/tool_call_run.h"
#include "agent/loop/tool_text_filter.h"
#include "agent/loop/turn_capabilities.h"
#include "agent/model/provider_state.h"
#include "agent/steer/steer_box.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "localization/localization.h"
#include "protocol/turn_events.h"
#include "provider/api_error.h"
#include "provider/history_hygiene.h"
#include "tools/approval_batch.h"
#include "tools/background_actions.h"
#include "tools/context_remaining.h"
#include "tools/context_values.h"
#include "tools/planning.h"
#include "tools/registry.h"
#include "tools/subagent_outcome.h"
#include "tools/task_execution_constraint.h"
#include "tools/tasks.h"
#include "tools/web_fetch_guard.h"

namespace quelt::agent {
namespace {

// Applies when the configured limit is zero or negative.
constexpr int64_t kDefaultMaxIterations = 150;

constexpr std::string_view kGuardRefusal =
    "Tool was not executed: repeated-call guard stopped this batch.";
constexpr std::string_view kWrapUpRefusal =
    "Tool was not executed: tools are disabled during final wrap-up.";
constexpr std::string_view kLenientNudge =
    "Loop detected: you called the same tool with the same arguments %d times. This approach is "
    "repeating; try a different approach and continue the task. Do not stop or summarize yet.";
// Used only when no finalizeReason is set; otherwise guardAndFinalize() sends that reason as the
// nudge.
constexpr std::string_view kWrapUpNudge =
    "Loop detected: you called the same tool with the same arguments %d times. Stop repeating "
    "and provide your final summary of what was accomplished.";
constexpr std::string_view kLoopTerminated = "Agent terminated due to loop detection.";
constexpr std::string_view kIterationLimitText =
    "I've reached the maximum number of tool iterations. Here's what I have so far.";
constexpr std::string_view kMarkupRetryReminder =
    "The previous response printed tool-call markup, but tools are disabled for this final "
    "answer and none of those calls executed. Do not request or print any tool call. Write the "
    "final answer in plain prose: what was actually completed, what is still running or "
    "unfinished, and how the user can check or continue it.";
constexpr std::string_view kPollLimitedReminder =
    "Background task status query was blocked by its polling policy for task ID(s): %s. Details: "
    "%s. Do not call status or tail for those task IDs again in this turn, even after any listed "
    "retry time. Do not wait in this run loop. Continue any independent work that does not need "
    "their result; if none remains, provide a final response and wait for the completion event "
    "to resume the dependent work.";

// Only the addresses of these two serve as context keys, and the value 0 carries no meaning. They
// must stay two distinct objects, or one lookup would find the other's value.
const int kUsageLogDirKey = 0;
const int kLenientLoopGuardKey = 0;

std::string localNow() { return Time::Now().Local().Format("2006-01-02 15:04:05"); }
int64_t nowMilli() { return Time::Now().UnixMilli(); }

// The metadata holds raw JSON, so the quotes have to be part of the value: plan is stored as
// "plan" with its quotes.
json::RawMessage jsonString(std::string_view s) { return json::RawMessage(Sprintf("%q", s)); }
json::RawMessage jsonBool(bool b) { return json::RawMessage(b ? "true" : "false"); }

std::string joinText(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// One way out of the run: the result (absent only at the very start) and the error.
using LoopExit = std::pair<std::optional<LoopResult>, Error>;

// Translates a helper's step into the loop's terms: a step without the end flag lets the loop go
// on, otherwise its result and error become the exit.
std::optional<LoopExit> fromStep(ReplyStep step) {
  if (!step.end) return std::nullopt;
  return LoopExit{std::move(step.result), std::move(step.err)};
}

class LoopRun;

// The way back from the tools of one batch to their loop. A tool may go on after its call gave
// up on it (its time-out) and so outlive the batch and the loop; the loop revokes this when the
// batch ends, under the lock a hook holds while it uses the loop.
class LoopToolHooks {
 public:
  explicit LoopToolHooks(LoopRun* run) : run_(run) {}
  // fn(run) while the batch runs; nothing afterwards.
  template <class Fn>
  void with(Fn&& fn) {
    // The lock stays held while fn runs, so revoke() waits for a hook that is already using the
    // run. Once revoke() has returned, a tool that is still going can call its hooks but no longer
    // reaches the run.
    MutexLock lock(mu_);
    if (run_ != nullptr) fn(*run_);
  }
  void revoke() {
    MutexLock lock(mu_);
    run_ = nullptr;
  }

 private:
  Mutex mu_;
  LoopRun* run_ QUELT_GUARDED_BY(mu_);
};

// One run of the loop: the configuration copy, the history and every counter of the run, all
// owned by the task that calls run(). Tools reach it only through the hooks put into their
// context (the task-list hook and the deferred-tool activator, the latter under
// activeDeferredToolsMu_), and only while their batch runs.
class LoopRun {
 public:
  LoopRun(const Context& ctx, LoopConfig cfg) : ctx_(ctx), cfg_(std::move(cfg)) {}

  // Every exit of body(), a failed set-up included, passes through these closing steps, so the
  // paths inside need not end the goal turn or write the usage total themselves.
  LoopExit run() {
    LoopExit out = body();
    goalTurn_.finish(ctx_);
    keepSubAgentPartial(out);
    finish();
    return out;
  }

 private:
  LoopExit body();
  std::optional<LoopExit> setUp();
  std::optional<LoopExit> iteration();
  std::optional<LoopExit> classify(const Context& iter_ctx, provider::Response reply,
                                   bool tools_offered);
  std::optional<LoopExit> toolCallPath(const Context& iter_ctx, provider::Response reply,
                                       bool tools_offered);
  std::optional<LoopExit> finalAnswer(const provider::Response& reply);
  // Has three outcomes. A value ends the run. An empty return with passed set means the calls were
  // already answered with refusals, so the caller must go on without executing them. An empty
  // return with passed left false lets the batch run.
  std::optional<LoopExit> guardAndFinalize(const provider::Message& reply_msg, bool tools_offered,
                                           bool* passed);
  LoopExit wrapUp(const std::string& nudge_text);
  std::optional<LoopExit> backgroundPolls();
  LoopExit iterationLimit();
  Error recordResult(size_t index, const toolCallResult& r,
                     const std::vector<provider::ToolCall>& calls,
                     std::vector<std::optional<provider::Message>>& slots);
  std::optional<LoopExit> takeSteer(std::vector<provider::Message> steer);
  void finish();
  // A sub-agent's findings go with every exit that has a result, and replace a failure's text.
  void keepSubAgentPartial(LoopExit& out) const {
    // There is nothing to attach the findings to when the exit has no result, for example when the
    // caller was already cancelled during set-up.
    if (!cfg_.subAgentPartial || !out.first) return;
    const std::string lang = cfg_.ResponseLanguage.empty() ? "zh-CN" : cfg_.ResponseLanguage;
    out.first->PartialContent = cfg_.subAgentPartial->content(lang);
    if (out.second) out.first->Content = out.first->PartialContent;
  }

  // The request of this iteration: the messages to send, the reminders to record after a
  // successful call and the tool definitions.
  LoopRequest assemble(const Context& ctx) {
    LoopRequest r;
    // A skill loaded since the last call joins the turn's capabilities, and so its reminders.
    retainLoadedTurnSkills(cfg_, history_);
    std::tie(r.messages, r.reminders) = prepareMessagesForCall(cfg_, history_);
    // The set is shared with tools through their context, and a tool can outlive its batch, so it
    // is locked for both steps. The tools of active skills are added first, so that their
    // definitions are part of this same request.
    MutexLock lock(activeDeferredToolsMu_);
    activateActiveSkillTools(&cfg_, activeDeferredTools_.get());
    r.tools = loopToolDefinitions(ctx, cfg_, *activeDeferredTools_);
    return r;
  }
  agentctx::RequestBudget estimate(const LoopRequest& r) const {
    return agentctx::EstimateRequestBudget(r.messages, r.tools, cfg_.MaxTokens,
                                           effectiveContextWindow(cfg_));
  }
  // A budget that holds only the effective window, for the hooks outside a request.
  agentctx::RequestBudget windowBudget() const {
    agentctx::RequestBudget b;
    b.ContextWindow = effectiveContextWindow(cfg_);
    return b;
  }

  // Packs the run's state for the reply helpers. Usage is passed as a callback, so it is computed
  // when a helper asks for it and not when this object is built. The callback points back to this
  // run and must not outlive it.
  ReplyRunState state() {
    return ReplyRunState{history_, tokenState_, totalToolCalls_, iter_,
                         [this] { return loopUsage(cfg_, history_, tokenState_); }};
  }
  // The dereference relies on persistenceFailure() returning a step that ends the run; an empty
  // one would have no value to take.
  LoopExit persistence(const Error& err) {
    return *fromStep(persistenceFailure(ctx_, cfg_, state(), err));
  }
  // Several callers read history_.back() right after a successful append to learn the stored
  // timestamp, so the message has to end up last in the history.
  Error append(provider::Message m) {
    return loopAppend(ctx_, cfg_.Session.get(), history_, std::move(m));
  }
  // Rewrites the stored conversation as a whole, for changes to earlier messages that an append
  // cannot express. A run without a session has nothing to rewrite and reports success.
  Error replaceSession() {
    if (!cfg_.Session) return Error();
    return cfg_.Session->ReplaceMessages(ctx_, history_);
  }
  std::string logDir() const { return cfg_.logWorkspace(); }

  // Takes the history as it is now, so it must be called after the last append the caller of the
  // loop should see.
  LoopResult result(std::string content, std::string outcome = "", std::string stop = "") {
    LoopResult r;
    r.Content = std::move(content);
    r.Outcome = std::move(outcome);
    r.ProviderStopReason = std::move(stop);
    r.Messages = history_;
    r.ToolCalls = totalToolCalls_;
    r.Usage = loopUsage(cfg_, history_, tokenState_);
    return r;
  }
  static LoopExit exit(LoopResult r, Error err = Error()) { return {std::move(r), std::move(err)}; }

  // The calls come separately from the reply because toolCallPath() may have replaced them with
  // prepared ones, while finalAnswer() passes none.
  provider::Message replyMessage(const provider::Response& reply,
                                 const std::vector<provider::ToolCall>& calls) const {
    provider::Message m;
    m.Role = "assistant";
    m.Content = reply.Content;
    m.ToolCalls = calls;
    m.Thinking = reply.Thinking;
    m.RawAssistant = reply.RawAssistant;
    m.RawProtocol = reply.RawProtocol;
    m.Timestamp = nowMilli();
    return m;
  }
  // A call that is not executed still needs a result, and the call id is what pairs the two in the
  // transcript.
  static provider::Message refusal(const provider::ToolCall& call, std::string_view text) {
    provider::Message m;
    m.Role = "tool";
    m.ToolCallID = call.ID;
    m.Name = call.Function.Name;
    m.Content = std::string(text);
    m.ToolResultError = true;
    m.Timestamp = nowMilli();
    return m;
  }
  // Answers every call with a refusal and reports each end as failed; the refusals are also
  // collected for the progress guard.
  Error refuseAll(const std::vector<provider::ToolCall>& calls, std::string_view text,
                  std::vector<provider::Message>* refusals = nullptr) {
    // Stops at the first refusal that cannot be stored and returns that error. The remaining calls
    // then get neither a refusal nor an end event.
    for (const provider::ToolCall& call : calls) {
      provider::Message m = refusal(call, text);
      if (refusals) refusals->push_back(m);
      if (Error err = append(std::move(m))) return err;
      emitLoopToolCallEnd(ctx_, cfg_, call.ID, call.Function.Name, text, true);
    }
    return Error();
  }
  // Called for the event it sends as well as for its list: the iteration limit and the
  // background-poll exit drop the returned value.
  std::vector<protocol::EditedFile> editedFiles() {
    return emitEditedFiles(
        ctx_, EditedFilesRun{cfg_.IsSubAgent, cfg_.IsBackgroundWake, cfg_.Registry.get()});
  }
  void setEditedFilesMetadata(provider::Message& m, const std::vector<protocol::EditedFile>& e) {
    if (e.empty()) return;
    // The list is an extra. If it cannot be encoded, the message simply goes out without it.
    if (Result<std::string> encoded = json::Marshal(e); encoded.ok()) {
      m.Metadata["edited_files"] = json::RawMessage(*encoded);
    }
  }
  // The manager changed the history before a request: note the compaction, keep the new history
  // and store it. The caller assembles the request again.
  Error takeManagerHistory(std::vector<provider::Message> changed, bool over_trigger) {
    // The comparison needs both histories, so it has to come before history_ is overwritten. The
    // token usage recorded for the old history no longer fits the new one and is reset.
    if (over_trigger && agentctx::AddedSummary(history_, changed)) noteCompaction(cfg_, iter_);
    noteReportedCompaction(cfg_);
    history_ = std::move(changed);
    tokenState_ = tokenUsageState{};
    return replaceSession();
  }

  Context ctx_;
  LoopConfig cfg_;
  bool armed_ = false;  // the usage total is written on the way out
  std::string usageDir_;
  std::vector<provider::Message> history_;
  int64_t iter_ = 0;
  // Counts up to the last iteration whose model call succeeded, while iter_ starts at 0 and moves
  // on regardless. After successful calls at iter_ 0 to 3 and a failed one at 4, the usage total
  // still reports 4.
  int64_t completedIters_ = 0;
  int64_t totalToolCalls_ = 0;
  tokenUsageState tokenState_;
  GoalLoopTurn goalTurn_;
  int64_t cumPrompt_ = 0, cumCompletion_ = 0, cumTotal_ = 0, cumCache_ = 0;
  Mutex activeDeferredToolsMu_;
  // Shared with the tools of a batch through their context; changed only under the lock.
  std::shared_ptr<tools::ToolNameSet> activeDeferredTools_ = std::make_shared<tools::ToolNameSet>();
  std::string lastSigName_, lastSigDigest_;
  int64_t consecutiveCount_ = 0;
  // Set once and not cleared again, so a run gets a single lenient nudge and the next detected
  // loop leads to the wrap-up.
  bool loopNudged_ = false;
  // Ids of the tasks whose status query was already refused in this run. A second refusal for one
  // of them makes backgroundPolls() end the run.
  std::set<std::string> pollReminded_;
  ReplyRetryCounters counters_;
  // State of the current batch.
  std::map<std::string, std::string> limitedPolls_;
  int64_t recordedResults_ = 0;
  bool recordedOutOfOrder_ = false;
  int64_t questionsLeftOpen_ = 0;
  std::unique_ptr<chatRequestLog> requestLog_;
  figureReview figureReview_;
  // Absent for sub-agents, in plan mode, with a workflow scope and for notebook turns.
  std::unique_ptr<loopProgress> progress_;
  std::shared_ptr<agentctx::ContextManager> manager_;
};

std::optional<LoopExit> LoopRun::setUp() {
  // 1. A registry whose tool modules are invalid runs nothing.
  if (cfg_.Registry) {
    if (Error err = cfg_.Registry->ValidateToolModules()) {
      LoopResult r;
      // The history has not been moved out of the configuration yet, so it is taken from there;
      // result() would hand back an empty one.
      r.Messages = cfg_.Messages;
      return exit(std::move(r), err);
    }
  }
  // 2. Plan mode.
  if (cfg_.PlanMode || tools::IsPlanning(ctx_) ||
      sessionCollaborationMode(cfg_.Session.get()) == "plan") {
    // The configuration, a context that is already planning and the session's stored mode are each
    // enough. Afterwards the flag and the context agree, so the loop and its tools see the same
    // mode.
    cfg_.PlanMode = true;
    ctx_ = tools::WithPlanning(ctx_);
  }
  goalTurn_.start(ctx_, cfg_.PlanMode, cfg_.IsSubAgent);
  // A sub-agent collects its findings even when the caller supplied no collector, because
  // keepSubAgentPartial() and iterationLimit() draw on it.
  if (cfg_.IsSubAgent && !cfg_.subAgentPartial) {
    cfg_.subAgentPartial = std::make_shared<subAgentPartial>();
  }
  // 3.
  restoreCalibration(cfg_);
  // 6. The run's web fetch guard, or one of this loop's own.
  ctx_ = tools::WithWebFetchGuard(ctx_, nullptr);
  // 7. The usage-log folder, also for sub-agent runs started from this one.
  usageDir_ = std::string(TrimSpace(cfg_.UsageLogDir));
  if (usageDir_.empty()) usageDir_ = cfg_.Workspace;
  ctx_ = WithValue(ctx_, &kUsageLogDirKey, usageDir_);
  // 9. An interrupted caller gets nothing.
  if (ctx_.Err()) return LoopExit{std::nullopt, ctx_.Err()};
  // 10.
  if (cfg_.MaxIterations <= 0) cfg_.MaxIterations = kDefaultMaxIterations;
  // The run's own copy of the configuration hands its history over; nothing reads it again.
  history_ = std::move(cfg_.Messages);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly.
  cfg_.Messages.clear();
  // 11-12. The long history (the whole archived transcript when there is one).
  std::vector<provider::Message> archived;
  if (cfg_.Session) archived = cfg_.Session->ArchivedMessages(ctx_);
  // Without an archive this is a reference to history_ itself. The steps that use it have to stay
  // ahead of the quarantine and the context manager, which may replace history_.
  const std::vector<provider::Message>& long_history = archived.empty() ? history_ : archived;
  figureReview_ = newFigureReview(long_history);
  requestLog_ = newChatRequestLog();
  // 13. The progress guard.
  if (!cfg_.IsSubAgent && !cfg_.PlanMode && !cfg_.workflowTools && !bioLoopEnabled(ctx_, &cfg_)) {
    // Both steps get the long history, so they can also find a task whose beginning is only in the
    // archive.
    bindActiveTask(cfg_, long_history);
    progress_ = newLoopProgress(long_history);
    cfg_.finalizeReason = progressReason(progress_.get());
  }
  // 14. The task list, the figure-review reminder, reminders in the history.
  if (auto [tasks, found] = latestTaskProgress(history_); found) cfg_.taskProgress = tasks;
  // A task list found in the archive replaces the one just taken from the working history.
  if (cfg_.Session && !archived.empty()) {
    if (auto [tasks, found] = latestTaskProgress(archived); found) cfg_.taskProgress = tasks;
  }
  cfg_.figureReviewReminder = figureReview_.reminder();
  cfg_.remindersInHistory = true;
  // 16. History the Anthropic protocol cannot replay is set aside, here and in the session.
  if (auto [quarantined, changed] = provider::QuarantineUnsupportedAnthropicHistory(history_);
      changed) {
    if (cfg_.Session) {
      // The session is dealt with before history_ is replaced, so when the storage fails the run
      // ends with its own history still untouched.
      if (auto [_, err] = cfg_.Session->QuarantineUnsupportedAnthropicHistory(ctx_); err) {
        return exit(result(""), err);
      }
    }
    history_ = std::move(quarantined);
    auto ev = std::make_shared<protocol::EventAgentStatus>();
    ev->Kind = "history_recovery";
    ev->Message = localization::Translate(
        cfg_.ResponseLanguage, "上一轮不支持的响应已隔离，原件仍在历史归档中，可以继续对话。");
    emit(ctx_, std::move(ev));
  }
  // 17. The context manager sees the history once at the start.
  manager_ = loopContextManager(cfg_);
  Result<agentctx::ManagerResult> started = manager_->OnTurnStart(
      ctx_, contextView(cfg_, history_, 0, tokenState_, windowBudget(), false));
  // A failing context manager does not stop the run, neither here nor at its later hooks. The
  // error is logged and the loop goes on with the history it has.
  if (!started.ok()) {
    log::Warn("context manager OnTurnStart error", "manager", manager_->Name(), "error",
              started.err());
  } else if (started->Changed) {
    history_ = std::move(started->Messages);
  }
  // 18. Deferred tools activated earlier in the conversation.
  restoreConversationToolActivations(&cfg_, history_, activeDeferredTools_.get());
  // The turn's skills are prepared once, before the first model call sees them.
  if (Error err = prepareTurnSkills(ctx_, cfg_, history_)) return exit(result(""), err);
  // 19-20. The usage log; from here on every way out writes the run's total.
  appendUsageLog(usageDir_, Sprintf("[%s] === agent=%s model=%s workspace=%s ===", localNow(),
                                    cfg_.AgentName, cfg_.Model, cfg_.Workspace));
  armed_ = true;
  return std::nullopt;
}

LoopExit LoopRun::body() {
  if (std::optional<LoopExit> out = setUp()) return std::move(*out);
  // There is no bound here because iteration() checks it first thing. With a limit of 3, the
  // passes with iter_ 0, 1 and 2 may call the model and the fourth pass ends the run. Passes that
  // only recover from a bad reply use up the limit as well.
  for (;; ++iter_) {
    if (std::optional<LoopExit> out = iteration()) return std::move(*out);
  }
}

std::optional<LoopExit> LoopRun::takeSteer(std::vector<provider::Message> steer) {
  // The messages are appended first, since rebinding the task works on a history that already
  // contains them. The progress guard is handed over and replaced by whatever comes back. The
  // figure reminder is read again because a new request may have reset the review.
  if (Error err = appendSteerMessages(ctx_, cfg_.Session.get(), history_, steer)) {
    return persistence(err);
  }
  progress_ = rebindTaskAfterSteer(ctx_, cfg_, history_, steer, std::move(progress_));
  figureReview_.resetForSteer(steer);
  cfg_.figureReviewReminder = figureReview_.reminder();
  return std::nullopt;
}

std::optional<LoopExit> LoopRun::iteration() {
  // 1.
  if (iter_ >= cfg_.MaxIterations) return iterationLimit();
  // 2.
  if (cfg_.IsSubAgent && ctx_.Err()) return exit(result(""), ctx_.Err());
  // 3.
  log::Info("loop iteration", "agent", cfg_.AgentName, "iteration", iter_ + 1);
  // 4. Project instructions are read again every iteration.
  if (Error err = refreshRuntimeAgentInstructions(ctx_, cfg_)) {
    return exit(result(""), Errorf("读取项目 AGENTS.md: %w", err));
  }
  // 5. Steering.
  if (cfg_.DrainSteer) {
    // Drained before the request is assembled, so the model sees the new messages in this very
    // iteration.
    std::vector<provider::Message> steer = cfg_.DrainSteer();
    if (!steer.empty()) {
      // The vector is moved into takeSteer(), so its size is taken beforehand for the log.
      const size_t n = steer.size();
      if (std::optional<LoopExit> out = takeSteer(std::move(steer))) return out;
      chatLog(logDir(), "STEER", Sprintf("injected %d steer message(s) into the running turn", n));
    }
  }
  // 6. The iteration's context carries the plan-mode constraint.
  const Context iter_ctx =
      tools::WithTaskExecutionConstraint(ctx_, planModeTaskConstraint(cfg_.PlanMode));
  // 7. A sandbox that needs a larger machine is upgraded before the request.
  if (!cfg_.IsSubAgent && !cfg_.PlanMode && cfg_.Registry && !iter_ctx.Err()) {
    if (tools::SandboxUpgradeFunc upgrade = cfg_.Registry->SandboxUpgradeFn()) {
      const std::string text = upgrade(iter_ctx, false, true);
      // The upgrade may take time, so the context is checked again before its text is shown. The
      // text is sent as a delta only and is not appended to history_ here.
      if (!text.empty() && !iter_ctx.Err()) emitLoopDelta(ctx_, cfg_, "\n\n" + text + "\n\n");
    }
  }
  // 8.
  if (!cfg_.Provider) {
    ReplyRunState run = state();
    return fromStep(noProvider(run));
  }
  // 9. Repair the transcript before the model sees it.
  // The history is moved through the repair: a valid transcript comes back without a copy.
  auto [repaired, changed] = normalizeToolCallTranscript(std::move(history_));
  history_ = std::move(repaired);
  if (changed) {
    log::Warn("normalized tool-call transcript before LLM call", "agent", cfg_.AgentName);
    chatLog(logDir(), "TRANSCRIPT_NORMALIZED",
            "Repaired tool call/tool result pairs before the next LLM call.");
    // The repaired form is stored too, so that the session does not keep the broken pairs the
    // history just lost.
    if (Error err = replaceSession()) return persistence(err);
  }
  // The session goal may ask the loop to wrap up before this call.
  if (std::string label = goalTurn_.beforeCall(cfg_.finalizeReason); !label.empty()) {
    chatLog(logDir(), label, cfg_.finalizeReason);
  }
  // 12-15. The request, its tools and its budget.
  LoopRequest req = assemble(iter_ctx);
  agentctx::RequestBudget budget = estimate(req);
  // 16. Preflight against the calibrated compaction trigger.
  if (cfg_.reportedOverRatio > 0 &&
      validateFixedPromptBudget(cfg_, req.tools, compactionTrigger(cfg_))) {
    // The fixed part of the prompt alone does not fit under the trigger, and shortening the
    // history could not change that. The reported ratio is therefore dropped before the trigger is
    // read again below.
    cfg_.reportedOverRatio = 0;
  }
  const int64_t trigger = compactionTrigger(cfg_);
  // A trigger below 1 switches the check off. The limit itself counts as over: with a trigger of
  // 1000, an estimate of exactly 1000 input tokens is enough.
  const bool over_trigger = trigger >= 1 && budget.InputTokens() >= trigger;
  if (over_trigger && manager_->Name() != "vanilla") {
    // The error is not returned from here. It is carried down to the call, takes the place of a
    // model response there and goes through the same handling as a failed call.
    cfg_.preflightErr = validateFixedPromptBudget(cfg_, req.tools, clampedCompactionTrigger(cfg_));
  }
  // 17-18. The context manager may shorten the history; the loop's reducer runs last.
  if (!cfg_.preflightErr) {
    // The context carries a summary request built from the messages and tools that are about to be
    // sent, so a manager that summarizes can work with the same prompt prefix.
    const Context summary_ctx = agentctx::WithSummaryRequest(
        iter_ctx,
        sharedPrefixSummaryRequest(&cfg_, history_, req.messages, req.tools, budget, tokenState_));
    Result<agentctx::ManagerResult> before = manager_->BeforeRequest(
        summary_ctx, contextView(cfg_, history_, iter_, tokenState_, budget, false),
        loopPreflightReducer(cfg_, req.tools, tokenState_));
    // Errors can be left in cfg_ during BeforeRequest() instead of coming back in its result, so
    // both fields are looked at again. A storage failure ends the run even when the manager itself
    // reports success.
    if (cfg_.persistenceErr) return persistence(cfg_.persistenceErr);
    if (!before.ok()) {
      log::Warn("context manager BeforeRequest error", "manager", manager_->Name(), "error",
                before.err());
    } else if (before->Changed && !cfg_.preflightErr) {
      if (Error err = takeManagerHistory(std::move(before->Messages), over_trigger)) {
        return persistence(err);
      }
      // The earlier request was built from the history that has just been replaced. Its reminders
      // must be renewed as well, because the ones in req are recorded after the call as having
      // been sent.
      req = assemble(iter_ctx);
      budget = estimate(req);
    }
  }
  // 19. The call.
  int requests = 0;
  // Starts out as a call that failed with the preflight error, which may be empty. When it is set,
  // the first call is skipped and the retry and failure steps below take over.
  ModelCallResult call{std::nullopt, cfg_.preflightErr};
  if (!cfg_.preflightErr) {
    logRequest(requestLog_.get(), logDir(), cfg_.Model, cfg_.Temperature, cfg_.MaxTokens,
               req.messages, req.tools, appendChatLog);
    dumpLLMRequest(cfg_.AgentName, cfg_.Model, req.messages, req.tools);
    chatLog(logDir(), "STATUS",
            Sprintf(">>> iteration=%d, calling LLM (model=%s, messages=%d, estimated_tokens=%d, "
                    "tool_tokens=%d)... waiting for response",
                    iter_ + 1, cfg_.Model, req.messages.size(), budget.MessageTokens,
                    budget.ToolSchemaTokens));
    call = loopChatWithBudget(iter_ctx, cfg_, req.messages, req.tools, requests);
  }
  // 20. A context-length rejection is retried once after a forced compaction, and a body too
  // large once with fewer images.
  {
    ReplyRunState run = state();
    // The retry gets assemble() as a callback, because a request sent after a compaction has to be
    // built from the shortened history.
    CompactionRetryOutcome retried =
        compactionRetry(iter_ctx, cfg_, run, std::move(call), budget, req, requests,
                        [&] { return assemble(iter_ctx); });
    if (retried.end) return fromStep(std::move(*retried.end));
    call = std::move(retried.call);
  }
  call = fewerImagesRetry(iter_ctx, cfg_, std::move(call), history_, req, requests);
  // What is left here is the error that survived both retries. The dereference after this block
  // relies on a call without an error holding a response.
  if (call.second) {
    ReplyRunState run = state();
    return fromStep(failedCall(ctx_, cfg_, run, call));
  }
  provider::Response reply = std::move(*call.first);
  // 21. The reminders this request carried are now part of the history.
  if (Error err = recordReminders(ctx_, cfg_, history_, req.reminders)) return persistence(err);
  // 22.
  chatLogLLMResponse(logDir(), &reply);
  // 23. Reused tool-call ids get new ones.
  if (auto [renamed, changes] = uniqueReplyToolCallIDs(history_, reply); !changes.empty()) {
    log::Warn("renamed reused tool call ids", "agent", cfg_.AgentName, "renamed",
              joinText(changes, ", "));
    chatLog(logDir(), "TOOL_CALL_ID_RENAMED",
            "The model reused tool call ids of earlier calls: " + joinText(changes, ", "));
    // The reply is swapped before classify() sees it, so the stored message, the events and the
    // tool results all carry the new ids. Results are paired with calls by id, and a reused one
    // would be ambiguous.
    reply = std::move(renamed);
  }
  // 24-25. Calibration and usage.
  tokenState_ = tokenUsageState{};
  // Needs the exact messages and tools that were sent, because the usage in the reply measures
  // just those.
  calibrateTokenEstimate(cfg_, req.messages, req.tools, reply.Usage);
  // A reply without usage leaves tokenState_ freshly reset and adds nothing to the totals.
  if (reply.Usage) {
    const provider::Usage& u = *reply.Usage;
    tokenState_.Record(reply.Usage);
    if (Error err = emitContextUsage(ctx_, cfg_, history_, tokenState_)) return persistence(err);
    const int64_t cache = provider::CachedTokens(u);
    log::Info("LLM usage", "agent", cfg_.AgentName, "iteration", iter_ + 1, "prompt_tokens",
              u.PromptTokens, "completion_tokens", u.CompletionTokens, "total_tokens",
              u.TotalTokens, "cache_tokens", cache);
    chatLog(logDir(), "USAGE",
            Sprintf("prompt_tokens=%d, completion_tokens=%d, total_tokens=%d, cache_tokens=%d",
                    u.PromptTokens, u.CompletionTokens, u.TotalTokens, cache));
    cumPrompt_ += u.PromptTokens;
    cumCompletion_ += u.CompletionTokens;
    cumTotal_ += u.TotalTokens;
    cumCache_ += cache;
    appendUsageLog(usageDir_,
                   Sprintf("[%s] iter=%d  prompt=%d completion=%d total=%d cache=%d  |  "
                           "cum_prompt=%d cum_completion=%d cum_total=%d cum_cache=%d",
                           localNow(), iter_ + 1, u.PromptTokens, u.CompletionTokens, u.TotalTokens,
                           cache, cumPrompt_, cumCompletion_, cumTotal_, cumCache_));
  }
  goalTurn_.afterResponse(ctx_, reply, !cfg_.finalizeReason.empty());
  if (cfg_.subAgentPartial) cfg_.subAgentPartial->add(subAgentResponseContent(reply.Content));
  // 26.
  completedIters_ = iter_ + 1;
  return classify(iter_ctx, std::move(reply), !req.tools.empty());
}

// 28. The first case that applies decides what the reply leads to.
std::optional<LoopExit> LoopRun::classify(const Context& iter_ctx, provider::Response reply,
                                          bool tools_offered) {
  ReplyRunState run = state();
  // Comes before the other cases, so that text with printed tool-call markup is neither taken for
  // a final answer nor processed together with real calls.
  if (filterToolText(reply.Content).second) {
    return fromStep(toolCallMarkupReply(ctx_, cfg_, run, counters_, reply, tools_offered));
  }
  // This retry has to come ahead of the general truncation case below, which would otherwise take
  // the same replies. The counter rises only when the step lets the run go on, and toolCallPath()
  // sets it back to 0 when it reaches its end.
  if (std::optional<int64_t> calls = anthropicTruncationRetryCalls(cfg_, run, counters_, reply)) {
    ReplyStep step = truncatedToolCalls(ctx_, cfg_, run, reply, *calls);
    if (!step.end) ++counters_.anthropicTruncatedToolRetries;
    return fromStep(std::move(step));
  }
  // On this protocol, calls are executed only when the finish reason is tool_use. A reply that
  // carries calls but stopped for another reason, such as max_tokens, goes to the stopped-reply
  // handling instead.
  const bool anthropic = reply.RawProtocol == provider::kProtocolAnthropicMessages;
  if (anthropicReplyStopped(reply) ||
      (anthropic && !reply.ToolCalls.empty() && reply.FinishReason != "tool_use")) {
    return fromStep(stoppedAnthropicReply(ctx_, cfg_, run, reply));
  }
  if (reply.Truncated() && !reply.ToolCalls.empty()) {
    return fromStep(
        truncatedToolCalls(ctx_, cfg_, run, reply, static_cast<int64_t>(reply.ToolCalls.size())));
  }
  // Calls win over text: a reply that has both goes to the tools, and its text is only logged and
  // stored with them. Text alone is a final answer once the output-limit retry has been ruled out,
  // and whitespace alone counts as empty.
  if (!reply.ToolCalls.empty()) return toolCallPath(iter_ctx, std::move(reply), tools_offered);
  if (shouldRetryOutputLimit(&reply, cfg_.MaxTokens)) {
    return fromStep(outputLimitReply(ctx_, cfg_, run, counters_, reply));
  }
  if (!TrimSpace(reply.Content).empty()) return finalAnswer(reply);
  return fromStep(emptyReply(ctx_, cfg_, run, counters_, reply));
}

std::optional<LoopExit> LoopRun::finalAnswer(const provider::Response& reply) {
  provider::Message msg = replyMessage(reply, {});
  if (cfg_.PlanMode) {
    chatLog(logDir(), "ASSISTANT (plan)", reply.Content);
    msg.Metadata["collaboration_mode"] = jsonString("plan");
    if (Error err = append(std::move(msg))) return persistence(err);
    const int64_t persisted = history_.back().Timestamp;
    // The plan is already stored at this point, so steer messages that arrived late follow it in
    // the history. If there are some, the run goes on with another iteration instead of returning
    // the plan.
    if (cfg_.FinalizeSteer) {
      if (std::vector<provider::Message> steer = cfg_.FinalizeSteer(); !steer.empty()) {
        if (Error err = appendSteerMessages(ctx_, cfg_.Session.get(), history_, steer)) {
          return persistence(err);
        }
        return std::nullopt;
      }
    }
    LoopResult r = result(reply.Content, "completed", reply.FinishReason);
    r.PersistedReplyTime = persisted;
    return exit(std::move(r));
  }
  if (cfg_.FinalizeSteer) {
    // A last look for queued messages before the turn closes. If there are some, this reply is not
    // the final one: it is stored without the edited-files metadata, the messages go behind it and
    // the turn continues.
    if (std::vector<provider::Message> steer = cfg_.FinalizeSteer(); !steer.empty()) {
      if (Error err = append(std::move(msg))) return persistence(err);
      const size_t n = steer.size();
      if (std::optional<LoopExit> out = takeSteer(std::move(steer))) return out;
      chatLog(logDir(), "STEER",
              Sprintf("folded %d steer message(s) at final answer; continuing turn", n));
      return std::nullopt;
    }
  }
  // Reached only when no steer message keeps the turn open, so the edited-files event and metadata
  // belong to the answer that really ends the run.
  setEditedFilesMetadata(msg, editedFiles());
  chatLog(logDir(), "ASSISTANT (final)", reply.Content);
  if (Error err = append(std::move(msg))) return persistence(err);
  LoopResult r = result(reply.Content, "completed", reply.FinishReason);
  r.PersistedReplyTime = history_.back().Timestamp;
  return exit(std::move(r));
}

std::optional<LoopExit> LoopRun::toolCallPath(const Context& iter_ctx, provider::Response reply,
                                              bool tools_offered) {
  // 1.
  counters_.emptyResponseRetries = false;
  if (!reply.Content.empty()) chatLog(logDir(), "ASSISTANT", reply.Content);
  // 2. Malformed arguments.
  {
    ReplyRunState run = state();
    // Having a step at all means the reply was dealt with and its calls must not run, even if the
    // step does not end the run. The counter below is reset only when there was none.
    if (std::optional<ReplyStep> step = malformedToolCallReply(ctx_, cfg_, run, counters_, reply)) {
      return fromStep(std::move(*step));
    }
  }
  counters_.malformedToolCallReplies = 0;
  // A copy, because the argument preparation may replace the calls while the reply keeps what the
  // model sent.
  std::vector<provider::ToolCall> calls = reply.ToolCalls;
  // 3. Task scope: the first call the constraint refuses answers the whole batch.
  if (cfg_.Registry) {
    Error refused;
    for (const provider::ToolCall& call : calls) {
      refused = cfg_.Registry->CheckTaskExecutionConstraint(iter_ctx, call.Function.Name,
                                                            call.Function.Arguments);
      if (refused) break;
    }
    // The batch runs as a whole or not at all. With calls A, B and C where B is refused, C is not
    // checked any more and all three are answered with the text for B.
    if (refused) {
      if (Error err = append(replyMessage(reply, calls))) return persistence(err);
      const std::string text = refused.Message();
      std::vector<provider::Message> refusals;
      for (const provider::ToolCall& call : calls) {
        emitLoopToolCallBegin(ctx_, cfg_, call.ID, call.Function.Name, call.Function.Arguments);
        chatLogTool(logDir(), "TASK_SCOPE", call.Function.Name, text);
        provider::Message m = refusal(call, text);
        refusals.push_back(m);
        if (Error err = append(std::move(m))) return persistence(err);
        emitLoopToolCallEnd(ctx_, cfg_, call.ID, call.Function.Name, text, true);
      }
      // The refusals are shown to the progress guard like real results, so a model that keeps
      // asking for refused tools can still be brought to a finish. The reason takes effect from
      // the next iteration on.
      if (progress_) progress_->observe(calls, refusals);
      cfg_.finalizeReason = progressReason(progress_.get());
      return std::nullopt;
    }
  }
  // 4. Detailed arguments for approval.
  if (cfg_.Registry) {
    auto [prepared, prep_err] = cfg_.Registry->PrepareDetailedArguments(iter_ctx, calls);
    // No call is executed when the approval details cannot be prepared. The error goes back as the
    // result of each call, so the run stays alive and the model can correct the request in the
    // next iteration.
    if (prep_err) {
      log::Warn("failed to prepare detailed tool arguments", "agent", cfg_.AgentName, "error",
                prep_err);
      chatLog(logDir(), "TOOL_ARGUMENT_PREPARATION_ERROR", prep_err.Message());
      if (Error err = append(replyMessage(reply, calls))) return persistence(err);
      const std::string text =
          Sprintf(localization::Translate(
                      cfg_.ResponseLanguage,
                      "[tool_error]\n由于无法准备完整的审批详情，本批次中的工具均未执行：%"
                      "s。请勿声称这些工具已"
                      "经运行；只有修正请求或确认参数准备服务恢复后才能重试。"),
                  prep_err.Message());
      for (const provider::ToolCall& call : calls) {
        emitLoopToolCallBegin(ctx_, cfg_, call.ID, call.Function.Name, call.Function.Arguments);
        if (Error err = append(refusal(call, text))) return persistence(err);
        emitLoopToolCallEnd(ctx_, cfg_, call.ID, call.Function.Name, text, true);
      }
      return std::nullopt;
    }
    calls = std::move(prepared);
  }
  // 5.
  for (const provider::ToolCall& call : calls) {
    // The begin events go out before the guard decides. A batch that the guard refuses therefore
    // still owes an end event for each call, which refuseAll() sends.
    chatLogTool(logDir(), "TOOL_CALL", call.Function.Name, call.Function.Arguments);
    emitLoopToolCallBegin(ctx_, cfg_, call.ID, call.Function.Name, call.Function.Arguments);
  }
  // 6.
  provider::Message reply_msg = replyMessage(reply, calls);
  // 7. The repeated-call guard and the finalize check.
  bool passed = false;
  if (std::optional<LoopExit> out = guardAndFinalize(reply_msg, tools_offered, &passed)) {
    return out;
  }
  if (passed) return std::nullopt;
  // 8. The approval batch ties the calls together for approval and resume.
  tools::ApprovalBatchContext batch = newApprovalBatchContext(iter_ctx, cfg_, calls);
  // The ids and the manifest have to be in the metadata before the append, since that is the form
  // that is stored. The batch itself is moved into the tools' context soon after.
  reply_msg.Metadata["approval_batch_id"] = jsonString(batch.BatchID);
  reply_msg.Metadata["approval_batch_op_id"] = jsonString(batch.OpID);
  if (Result<std::string> manifest = json::Marshal(batch.ToolCalls); manifest.ok()) {
    reply_msg.Metadata["approval_batch_manifest"] = json::RawMessage(*manifest);
  }
  if (Error err = append(reply_msg)) return persistence(err);
  // 9. The tools' context.
  Context tool_ctx = ContextWithParentMessages(iter_ctx, history_);
  tool_ctx = tools::WithApprovalBatchContext(tool_ctx, std::move(batch));
  tool_ctx = ContextWithActiveModel(tool_ctx, cfg_.Model);
  tool_ctx = contextWithActiveProvider(tool_ctx, cfg_.Provider);
  // Taken as a snapshot and captured by value. A tool may still ask for it after the batch, when
  // the run's history has changed or the run is gone, so the callback must not read from the run.
  const tools::ContextWindowUsage window_usage = contextWindowUsage(cfg_, history_, tokenState_);
  tool_ctx = tools::WithContextWindowUsage(tool_ctx, [window_usage] { return window_usage; });
  auto hooks = std::make_shared<LoopToolHooks>(this);
  // Cuts the tools off on each way out of this function, early returns included. A tool that is
  // still going shares ownership of the hooks object and so finds it alive, but without a run in
  // it.
  ScopeExit revoke_hooks{[hooks] { hooks->revoke(); }};
  tool_ctx = tools::WithTaskEmit(tool_ctx, [hooks](const std::vector<protocol::TaskItem>& tasks) {
    hooks->with([&](LoopRun& run) {
      run.cfg_.taskProgress = tasks;
      run.cfg_.taskProgressCurrent = true;
      auto ev = std::make_shared<protocol::EventTaskSnapshot>();
      ev->Tasks = tasks;
      emit(run.ctx_, std::move(ev));
    });
  });
  // Passes shared ownership, so a tool that outlives the run still holds a valid set.
  tool_ctx = tools::WithActiveDeferredTools(tool_ctx, activeDeferredTools_);
  tool_ctx = tools::WithDeferredToolActivator(
      tool_ctx, [hooks](const std::vector<std::string>& names) -> std::vector<std::string> {
        // Stays empty when the run is already revoked or has no registry, so a late tool is told
        // that nothing was activated.
        std::vector<std::string> activated;
        hooks->with([&](LoopRun& run) {
          if (!run.cfg_.Registry) return;
          // The hook lock is already held here and this lock comes second. Code that holds
          // activeDeferredToolsMu_ must therefore not call the hooks, or two threads could wait
          // for each other.
          MutexLock lock(run.activeDeferredToolsMu_);
          activated =
              run.cfg_.Registry->ExpandDeferredActivations(run.activeDeferredTools_.get(), names);
        });
        return activated;
      });
  // 10. The batch; results are recorded on this task as the calls finish.
  const size_t before = history_.size();
  // One slot for each call, filled by index as the results come in. A slot stays empty when its
  // question is left open.
  std::vector<std::optional<provider::Message>> slots(calls.size());
  recordedResults_ = 0;
  recordedOutOfOrder_ = false;
  questionsLeftOpen_ = 0;
  limitedPolls_.clear();
  auto [results, batch_err] = executeToolBatch<toolCallResult>(
      tool_ctx, &cfg_, calls,
      [this](const Context& call_ctx, size_t, const provider::ToolCall& call) {
        return executeToolCall(call_ctx, cfg_, call);
      },
      [&](size_t index, const toolCallResult& r) { return recordResult(index, r, calls, slots); });
  if (batch_err) return persistence(batch_err);
  // 11-12. The history holds the results in call order; the session got them as they finished.
  history_.resize(before);
  // Results were appended in finishing order, and the history has just been cut back to its size
  // before the batch. If A, B and C finish as B, A, C, the slots put them back as A, B, C.
  std::vector<provider::Message> recorded;
  for (std::optional<provider::Message>& m : slots) {
    if (m) recorded.push_back(std::move(*m));
  }
  history_.insert(history_.end(), recorded.begin(), recorded.end());
  // A question left open is a call without a result, so the run ends before the guards and the
  // context manager see an incomplete batch.
  if (questionsLeftOpen_ > 0) return exit(result(""), ctx_.Err());
  // 13. The progress guard and the figure review follow the results.
  if (progress_) {
    progress_->observe(calls, recorded);
    // An empty reason leaves an earlier finalizeReason standing, so a wrap-up that was already
    // asked for is not called off here.
    if (std::string reason = progress_->reason(); !reason.empty()) {
      cfg_.finalizeReason = reason;
      chatLog(logDir(), "NO_PROGRESS", reason);
    }
  }
  figureReview_.observe(recorded);
  cfg_.figureReviewReminder = figureReview_.reminder();
  // 14. The stored order becomes the call order.
  if (recordedOutOfOrder_ && cfg_.Session) {
    // A failure to reorder is only logged, because the results were already stored one by one as
    // they finished.
    if (Error err = replaceSession()) {
      log::Warn("reorder compact tool results failed; continuing", "agent", cfg_.AgentName, "error",
                err);
    }
  }
  // 15. Refused background polls end the run or add a reminder and skip the end hook.
  if (std::optional<LoopExit> out = backgroundPolls()) return out;
  if (!limitedPolls_.empty()) return std::nullopt;
  // 16. The context manager's end-of-iteration hook.
  Result<agentctx::ManagerResult> ended = manager_->OnIterationEnd(
      ctx_, contextView(cfg_, history_, iter_, tokenState_, windowBudget(), false));
  if (!ended.ok()) {
    log::Warn("context manager OnIterationEnd error", "manager", manager_->Name(), "error",
              ended.err());
  } else if (ended->Changed) {
    // A manager that shortens the history may part a call from its result, so the pairs are
    // checked again before anything is stored or sent.
    auto [repaired, changed] = normalizeToolCallTranscript(std::move(ended->Messages));
    history_ = std::move(repaired);
    if (changed) {
      log::Warn("normalized tool-call transcript after context manager", "agent", cfg_.AgentName,
                "manager", manager_->Name());
      chatLog(logDir(), "TRANSCRIPT_NORMALIZED",
              "Repaired tool call/tool result pairs after context strategy.");
    }
    tokenState_ = tokenUsageState{};
    if (Error err = replaceSession()) return persistence(err);
  }
  // 17.
  counters_.anthropicTruncatedToolRetries = 0;
  return std::nullopt;
}

// Turns one finished call into a stored tool message and its end event. The returned error stands
// for a storage failure only; a tool that failed is recorded as a failed result and the batch goes
// on.
Error LoopRun::recordResult(size_t index, const toolCallResult& r,
                            const std::vector<provider::ToolCall>& calls,
                            std::vector<std::optional<provider::Message>>& slots) {
  // The index is the call's place in the batch, and the counter is the place a result would have
  // if the calls finished in order. If call 1 finishes before call 0, index 1 meets a counter of 0
  // and the batch is marked.
  if (static_cast<int64_t>(index) != recordedResults_) recordedOutOfOrder_ = true;
  ++recordedResults_;
  ++totalToolCalls_;
  // A question asked while the process exits stays open for after the restart.
  if (questionOutlivesProcess(ctx_, cfg_, r)) {
    chatLogTool(cfg_.Workspace, "TOOL_INTERRUPTED", r.toolName,
                "process exiting; the question stays open for after the restart");
    // Leaves without a message, a slot or an end event, so the call stays unanswered in the stored
    // history. toolCallPath() ends the run once it sees a count above zero.
    ++questionsLeftOpen_;
    return Error();
  }
  if (auto [task_id, limited] = tools::BackgroundPollLimitedTaskID(r.err); limited) {
    // Keyed by task, so two refused queries for one task in the same batch leave one entry with
    // the later text.
    limitedPolls_[task_id] = r.err.Message();
  }
  if (r.err) {
    log::Warn("tool execution error", "agent", cfg_.AgentName, "name", r.toolName, "error", r.err);
    chatLogTool(logDir(), "TOOL_ERROR", r.toolName, r.result);
  } else {
    chatLogTool(logDir(), "TOOL_RESULT", r.toolName, r.result);
  }
  // A tool can fail by an execution error or by flagging its own result. Both are folded into one
  // error, so that the goal, the partial findings, the message and the end event agree on the
  // outcome.
  const Error observed = r.err ? r.err : (r.isError ? NewError("tool reported failure") : Error());
  const bool failed = static_cast<bool>(observed);
  goalTurn_.toolOutcome(ctx_, r.toolName, observed);
  if (cfg_.subAgentPartial) cfg_.subAgentPartial->addTool(r.toolName, r.result, observed);
  provider::Message m;
  m.Role = "tool";
  m.Content = r.result;
  m.ToolCallID = calls[index].ID;
  m.Name = r.toolName;
  m.Timestamp = nowMilli();
  m.ToolResultParts = r.parts;
  m.ToolResultError = failed;
  m.Metadata["is_error"] = jsonBool(failed);
  if (r.toolName == "spawn_agent") {
    m.Metadata["subagent_outcome"] = jsonString(tools::SubagentOutcome(observed));
  }
  if (Error err = append(m)) return err;
  emitLoopToolCallEnd(ctx_, cfg_, calls[index].ID, r.toolName, r.result, failed);
  // Filled last, after the message was stored and its end reported; toolCallPath() rebuilds the
  // history from these slots.
  slots[index] = std::move(m);
  return Error();
}

std::optional<LoopExit> LoopRun::guardAndFinalize(const provider::Message& reply_msg,
                                                  bool tools_offered, bool* passed) {
  const std::vector<provider::ToolCall>& calls = reply_msg.ToolCalls;
  // 1. A run that must finish stops, unless it only updates its goal with tools on offer.
  bool stop = false;
  if (!cfg_.finalizeReason.empty()) {
    // Every call of the batch has to be a goal update. An update_goal next to any other tool does
    // not qualify, and the whole batch is refused.
    const bool only_goal =
        tools_offered && std::all_of(calls.begin(), calls.end(), [](const provider::ToolCall& c) {
          return c.Function.Name == "update_goal";
        });
    stop = !only_goal;
  }
  // 2. The repeated-call guard; its signature carries over from reply to reply.
  bool loop_found = false;
  for (const provider::ToolCall& call : calls) {
    // The third identical call in a row trips the guard, for a background poll through exec the
    // fourth. Other background polls are skipped and neither add to the streak nor break it:
    // read_file, such a poll, then read_file twice with the same arguments still makes three.
    int64_t limit = 3;
    if (isExecBackgroundPollCall(call)) {
      limit = 4;
    } else if (isBackgroundPollCall(call)) {
      continue;
    }
    std::string digested = call.Function.Arguments;
    if (isFigureInspectionCall(call)) {
      // A changed figure is a new inspection, not a repeat.
      digested.push_back('\0');
      // The zero byte keeps the arguments and the key apart. The key is that of the last
      // inspection already observed, since this call has not run yet.
      digested += figureReview_.lastPreviewKey();
    }
    const std::string digest = Sha256Hex(digested);
    // Only the direct predecessor counts, so calls alternating between A and B do not add up.
    // Calls within one reply are compared as well, which means three identical ones in a single
    // batch are enough.
    if (call.Function.Name == lastSigName_ && digest == lastSigDigest_) {
      ++consecutiveCount_;
    } else {
      lastSigName_ = call.Function.Name;
      lastSigDigest_ = digest;
      consecutiveCount_ = 1;
    }
    if (consecutiveCount_ >= limit) {
      log::Warn("tool loop detected", "agent", cfg_.AgentName, "tool", call.Function.Name);
      loop_found = true;
      stop = true;
      break;
    }
  }
  // 3. One lenient nudge for write-order runs.
  if (loop_found && cfg_.finalizeReason.empty() && !loopNudged_ && lenientLoopGuard(ctx_)) {
    if (Error err = append(reply_msg)) return persistence(err);
    if (Error err = refuseAll(calls, kGuardRefusal)) return persistence(err);
    const std::string nudge = Sprintf(kLenientNudge, consecutiveCount_);
    chatLog(logDir(), "LOOP_DETECTED", nudge);
    if (Error err = append(loopSyntheticReminder(nudge))) return persistence(err);
    // Without this reset, the next identical call would trip the guard at once and, with the nudge
    // used up, end the run. Now it starts again at 1.
    lastSigName_.clear();
    lastSigDigest_.clear();
    consecutiveCount_ = 0;
    loopNudged_ = true;
    *passed = true;
    return std::nullopt;
  }
  if (!stop) return std::nullopt;
  // 4. The wrap-up: the calls are answered with refusals and the model is asked for a summary.
  if (Error err = append(reply_msg)) return persistence(err);
  // The summary request replays this history, so each call needs its result before that request
  // goes out. A call without one would leave a broken pair in the transcript.
  if (Error err = refuseAll(calls, kGuardRefusal)) return persistence(err);
  const std::string nudge =
      !cfg_.finalizeReason.empty() ? cfg_.finalizeReason : Sprintf(kWrapUpNudge, consecutiveCount_);
  return wrapUp(nudge);
}

// Asks for a closing summary with no tools offered and ends the run whatever comes back: an
// answer, repeated markup, a failure or a cancelled context each has its own exit. It is called in
// the middle of an iteration and does not go through the compaction and image retries there.
LoopExit LoopRun::wrapUp(const std::string& nudge) {
  chatLog(logDir(), "LOOP_DETECTED", nudge);
  if (Error err = append(loopSyntheticReminder(nudge))) return persistence(err);
  // A function because it may run twice. The messages are built anew each time, so a second try
  // also carries the rejected reply and the additional reminder.
  auto call = [this]() {
    std::vector<provider::Message> messages = buildMessagesForCall(cfg_, history_);
    logRequest(requestLog_.get(), logDir(), cfg_.Model, cfg_.Temperature, cfg_.MaxTokens, messages,
               {}, appendChatLog);
    chatLog(logDir(), "STATUS",
            Sprintf(">>> loop-detection wrap-up, calling LLM (model=%s, messages=%d, "
                    "estimated_tokens=%d, tools=disabled)... waiting for response",
                    cfg_.Model, messages.size(), agentctx::EstimateTokens(messages)));
    return loopChat(ctx_, cfg_, messages, {});
  };
  const std::string markup_notice = localization::Translate(
      cfg_.ResponseLanguage, "【工具调用异常】模型返回了无效的工具调用文本，相关操作未执行。");
  ModelCallResult outcome = call();
  // 5. Leaked markup gets one more try.
  if (!outcome.second && outcome.first && toolTextLeaked(outcome.first->Content)) {
    chatLogLLMResponse(logDir(), &*outcome.first);
    emitLoopDelta(ctx_, cfg_, "\n\n" + markup_notice + "\n");
    // The rejected text is stored after safeToolText() and marked incomplete, so the second try
    // has a record of what happened without being handed the raw reply again.
    provider::Message bad;
    bad.Role = "assistant";
    bad.Content = std::string(TrimSpace(safeToolText(outcome.first->Content)));
    bad.Timestamp = nowMilli();
    bad.Metadata["outcome"] = jsonString("incomplete");
    bad.Metadata["tool_text_rejected"] = jsonBool(true);
    if (Error e = append(std::move(bad))) return persistence(e);
    if (Error e = append(loopSyntheticReminder(kMarkupRetryReminder))) return persistence(e);
    // There is no third try. If the new reply contains markup too, it is replaced by the notice
    // further down and the run ends as incomplete.
    outcome = call();
  }
  auto& [reply, err] = outcome;
  // 6.
  tokenState_ = tokenUsageState{};
  if (reply) tokenState_.Record(reply->Usage);
  // 7. A failed wrap-up keeps what was streamed.
  if (err) {
    // A cancelled context is an interruption rather than a failed summary, so it takes the path of
    // interrupted calls and sends no wrapup_failed event.
    if (ctx_.Err()) {
      ReplyRunState run = state();
      return *fromStep(interruptedCall(ctx_, cfg_, run, reply));
    }
    log::Error("loop-detection wrap-up LLM call failed", "agent", cfg_.AgentName, "error", err);
    chatLog(logDir(), "ERROR",
            Sprintf("loop-detection wrap-up failed: %v — terminating agent", err));
    // Text that arrived before the failure is kept after passing through safeToolText(). With no
    // text at all, the fixed termination message is used.
    const std::string partial = reply && !reply->Content.empty() ? safeToolText(reply->Content)
                                                                 : std::string(kLoopTerminated);
    provider::Message m;
    m.Role = "assistant";
    m.Content = partial;
    m.Timestamp = nowMilli();
    m.Metadata["outcome"] = jsonString("error");
    if (Error e = append(std::move(m))) return persistence(e);
    auto ev = std::make_shared<protocol::EventError>();
    ev->Code = "wrapup_failed";
    ev->Message =
        localization::Translate(cfg_.ResponseLanguage, "模型总结请求失败，已保留部分输出。");
    emit(ctx_, std::move(ev));
    return exit(result(partial, "error"), err);
  }
  // 8. The answer.
  chatLogLLMResponse(logDir(), &*reply);
  std::vector<protocol::EditedFile> edited = editedFiles();
  std::string content = reply->Content;
  std::string terminal(anthropicTerminalOutcome(*reply));
  Error out_err;
  if (filterToolText(reply->Content).second) {
    // The calls and the raw protocol data are dropped along with the text, because they could
    // bring the markup back when the message is replayed.
    reply->ToolCalls.clear();
    reply->RawAssistant = json::RawMessage();
    reply->RawProtocol.clear();
    emitLoopDelta(ctx_, cfg_, "\n\n" + markup_notice);
    content = markup_notice;
    terminal = "incomplete";
    out_err = NewError("tool-call markup returned while tools were disabled");
  } else if (reply->RawProtocol == provider::kProtocolAnthropicMessages &&
             !reply->ToolCalls.empty()) {
    // No tools were offered, so calls in such a reply make the outcome unsupported. They stay in
    // the stored message and are answered with refusals at the end, which keeps the pairs
    // complete.
    terminal = "unsupported";
  }
  // An outcome other than completed becomes an error with the finish reason, unless the markup
  // case has already set its own.
  if (terminal != "completed" && !out_err) {
    out_err = Errorf("wrap-up response stopped: %s", reply->FinishReason);
  }
  std::string shown = content;
  // A blank summary would leave the user without any explanation, so a fixed notice is stored and
  // returned instead. The outcome worked out above is not changed by this.
  if (TrimSpace(shown).empty()) {
    shown = localization::Translate(cfg_.ResponseLanguage,
                                    "（本回合因反复调用同一工具被自动终止,"
                                    "模型未给出总结。最后一次操作很可能没有成功完成,请检查上面的"
                                    "工具调用并重试。）");
  }
  chatLog(logDir(), "ASSISTANT (final, after loop-detection)", shown);
  provider::Message m;
  m.Role = "assistant";
  m.Content = shown;
  m.Timestamp = nowMilli();
  m.ToolCalls = reply->ToolCalls;
  m.RawAssistant = reply->RawAssistant;
  m.RawProtocol = reply->RawProtocol;
  setEditedFilesMetadata(m, edited);
  m.Metadata = mergeTerminalMetadata(std::move(m.Metadata), terminal, reply->FinishReason);
  if (Error e = append(std::move(m))) return persistence(e);
  // Read before the refusals are appended; afterwards the last message would be a refusal and not
  // the answer.
  const int64_t persisted = history_.back().Timestamp;
  for (const provider::ToolCall& c : reply->ToolCalls) {
    if (Error e = append(refusal(c, kWrapUpRefusal))) return persistence(e);
  }
  LoopResult r = result(shown, terminal, reply->FinishReason);
  r.PersistedReplyTime = persisted;
  return exit(std::move(r), out_err);
}

// The first refusal for a task only adds a reminder, and a second one in a later batch ends the
// run with a notice and no error. If one batch refuses t1 and a later one refuses t1 and t2, the
// repeat of t1 alone is enough to stop, although t2 is new.
std::optional<LoopExit> LoopRun::backgroundPolls() {
  bool repeated = false;
  for (const auto& [id, text] : limitedPolls_) {
    if (pollReminded_.contains(id)) repeated = true;
    pollReminded_.insert(id);
  }
  if (repeated) {
    const std::string text =
        localization::Translate(cfg_.ResponseLanguage,
                                "后台任务仍在运行，已停止自动查询。请在后台任务面板查看实时日志；任"
                                "务完成后系统会自动继续后续工作。");
    chatLog(logDir(), "BACKGROUND_POLL_YIELD", text);
    emitLoopDelta(ctx_, cfg_, text);
    provider::Message m;
    m.Role = "assistant";
    m.Content = text;
    m.Timestamp = nowMilli();
    if (Error err = append(std::move(m))) return persistence(err);
    editedFiles();
    return exit(result(text));
  }
  if (limitedPolls_.empty()) return std::nullopt;
  // The map keeps its task ids sorted, and the texts follow them.
  std::vector<std::string> ids, texts;
  for (const auto& [id, text] : limitedPolls_) {
    ids.push_back(id);
    texts.push_back(text);
  }
  const std::string reminder =
      Sprintf(kPollLimitedReminder, joinText(ids, ", "), joinText(texts, "; "));
  if (Error err = append(loopSyntheticReminder(reminder))) return persistence(err);
  chatLog(logDir(), "BACKGROUND_POLL_LIMITED",
          "Blocked one background status query; continuing only independent work.");
  return std::nullopt;
}

// Ends the two kinds of run differently. A sub-agent first tries to have its findings summarized
// and then returns an error, so its caller knows the task was cut short. Other runs end without an
// error, with a fixed text and the outcome iteration_limit.
LoopExit LoopRun::iterationLimit() {
  log::Warn("max tool iterations reached", "agent", cfg_.AgentName);
  if (cfg_.IsSubAgent) {
    std::optional<provider::Response> summary = summarizeSubAgentPartial(
        ctx_, cfg_.Provider.get(), cfg_.Model, cfg_.MaxTokens, cfg_.Temperature,
        cfg_.ResponseLanguage, cfg_.subAgentPartial.get());
    if (summary && summary->Usage) {
      cumPrompt_ += summary->Usage->PromptTokens;
      cumCompletion_ += summary->Usage->CompletionTokens;
      cumTotal_ += summary->Usage->TotalTokens;
      goalTurn_.afterResponse(ctx_, *summary, true);
    }
    // The content can stay empty because the exit carries an error, and run() then puts the
    // collected findings in its place. A cancelled context is reported ahead of the limit.
    return exit(result(""), ctx_.Err() ? ctx_.Err() : errSubAgentMaxIterations);
  }
  editedFiles();
  return exit(result(std::string(kIterationLimitText), "iteration_limit"));
}

void LoopRun::finish() {
  // Set-up ended before the log's opening entry was completed, so there is no section to close
  // with a total.
  if (!armed_) return;
  appendUsageLog(
      usageDir_,
      Sprintf("[%s] === SESSION TOTAL: iterations=%d prompt=%d completion=%d total=%d "
              "cache=%d ===",
              localNow(), completedIters_, cumPrompt_, cumCompletion_, cumTotal_, cumCache_));
  log::Info("session token total", "agent", cfg_.AgentName, "iterations", completedIters_,
            "prompt_tokens", cumPrompt_, "completion_tokens", cumCompletion_, "total_tokens",
            cumTotal_, "cache_tokens", cumCache_);
}

}  // namespace

// The run lives on this call's stack. That is why tools get revocable hooks and a shared tool set:
// one that is still going after the return must not hold a pointer into it.
std::pair<std::optional<LoopResult>, Error> runLoop(const Context& ctx, LoopConfig cfg) {
  LoopRun run(ctx, std::move(cfg));
  return run.run();
}

Context withLenientLoopGuard(const Context& ctx, bool lenient) {
  return WithValue(ctx, &kLenientLoopGuardKey, lenient);
}

// No value in the context, or one of another type, counts as not lenient, so a detected loop then
// leads straight to the wrap-up.
bool lenientLoopGuard(const Context& ctx) {
  const std::any* v = ctx.Value(&kLenientLoopGuardKey);
  if (!v) return false;
  const bool* b = std::any_cast<bool>(v);
  return b && *b;
}

// Gives an empty string when no enclosing run has put a folder into the context. Within a run it
// is the trimmed UsageLogDir or, if that is blank, the workspace.
std::string usageLogDirFromContext(const Context& ctx) {
  const std::any* v = ctx.Value(&kUsageLogDirKey);
  if (!v) return "";
  const std::string* s = std::any_cast<std::string>(v);
  return s ? *s : "";
}

}  // namespace quelt::agent
