/*
 * Drives one agent turn from its starting messages to an answer, an error or a limit. runLoop
 * builds a loopRun, whose setUp prepares the context, history and helpers once; iteration then
 * repairs the transcript, builds the request, calls the model, and either handles its tool calls
 * or takes its text as the answer. A step that returns an empty optional lets the run go on, and
 * one that returns a loopExit ends it. The steps share history_, which new messages enter through
 * append and which replaceSession copies to the session after a rewrite. run calls finish after
 * body, so the usage total is written for error exits too, once set-up has armed it.
 */
#include "agent/loop.h"

#include <algorithm>
#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/agentctx/token_estimate.h"
#include "agent/chat_log.h"
#include "agent/chat_request_log.h"
#include "agent/edited_files.h"
#include "agent/events.h"
#include "agent/figure_review.h"
#include "agent/loop_approval_batch.h"
#include "agent/loop_events.h"
#include "agent/provider_failure.h"
#include "agent/system_reminder.h"
#include "agent/tool_batch.h"
#include "agent/tool_call_repair.h"
#include "agent/tool_call_run.h"
#include "agent/tool_text_filter.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "localization/localization.h"
#include "protocol/turn_events.h"
#include "provider/history_hygiene.h"
#include "tools/approval_batch.h"
#include "tools/background_actions.h"
#include "tools/context_values.h"
#include "tools/planning.h"
#include "tools/registry.h"
#include "tools/subagent_outcome.h"
#include "tools/task_execution_constraint.h"
#include "tools/tasks.h"

namespace quelt::agent {
namespace {

// Takes the place of a configured limit of zero or less.
constexpr int64_t kDefaultMaxIterations = 150;

// The refusal texts become the results of calls that were not run, so that the stored reply does
// not keep calls without answers.
constexpr std::string_view kGuardRefusal =
    "Tool was not executed: repeated-call guard stopped this batch.";
constexpr std::string_view kWrapUpRefusal =
    "Tool was not executed: tools are disabled during final wrap-up.";
// The %d takes the length of the repeat streak. The run goes on after this nudge, whereas
// kWrapUpNudge comes before a last request made without tools.
constexpr std::string_view kLenientNudge =
    "Loop detected: you called the same tool with the same arguments %d times. This approach is "
    "repeating; try a different approach and continue the task. Do not stop or summarize yet.";
constexpr std::string_view kWrapUpNudge =
    "Loop detected: you called the same tool with the same arguments %d times. Stop repeating "
    "and provide your final summary of what was accomplished.";
// The closing text when the wrap-up call fails before any text has arrived.
constexpr std::string_view kLoopTerminated = "Agent terminated due to loop detection.";
constexpr std::string_view kIterationLimitText =
    "I've reached the maximum number of tool iterations. Here's what I have so far.";
constexpr std::string_view kPlanModeReason =
    "Plan mode: exploration and planning only; implementation requires the user to switch to "
    "execution.";
constexpr std::string_view kMarkupRetryReminder =
    "The previous response printed tool-call markup, but tools are disabled for this final "
    "answer and none of those calls executed. Do not request or print any tool call. Write the "
    "final answer in plain prose: what was actually completed, what is still running or "
    "unfinished, and how the user can check or continue it.";
// The first %s takes the task ids joined with ", ", the second the refusal texts joined with "; ".
// Both follow the sorted order of limitedPolls_, so the nth text belongs to the nth id.
constexpr std::string_view kPollLimitedReminder =
    "Background task status query was blocked by its polling policy for task ID(s): %s. Details: "
    "%s. Do not call status or tail for those task IDs again in this turn, even after any listed "
    "retry time. Do not wait in this run loop. Continue any independent work that does not need "
    "their result; if none remains, provide a final response and wait for the completion event "
    "to resume the dependent work.";

// The addresses of these two objects are the context keys, so they must stay separate objects.
// Their shared value 0 plays no part in a lookup.
const int kUsageLogDirKey = 0;
const int kLenientLoopGuardKey = 0;

std::string localNow() { return Time::Now().Local().Format("2006-01-02 15:04:05"); }
int64_t nowMilli() { return Time::Now().UnixMilli(); }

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

// ---- Stand-ins for steps whose owners have not landed them yet. Each keeps the name of the step
// it stands for, so replacing it is a one-line change at the call. ----

// Stand-in for request assembly: system prompt, agent instructions, then the history.
std::vector<provider::Message> seamBuildMessagesForCall(const LoopConfig& cfg,
                                                        const std::vector<provider::Message>& h) {
  std::vector<provider::Message> out;
  if (cfg.BuildSystemPrompt) {
    std::string prompt = cfg.BuildSystemPrompt();
    if (!prompt.empty()) {
      provider::Message sys;
      sys.Role = "system";
      sys.Content = std::move(prompt);
      out.push_back(std::move(sys));
    }
  }
  if (cfg.BuildAgentInstructions) {
    for (provider::Message& m : cfg.BuildAgentInstructions()) out.push_back(std::move(m));
  }
  for (const provider::Message& m : h) {
    // Once the request opens with a system message, those in the history are left out, so a
    // freshly built prompt is not followed by an older one. If nothing was put in front, the
    // history's own leading system message is kept and later ones are skipped.
    if (m.Role == "system" && !out.empty() && out.front().Role == "system") continue;
    out.push_back(m);
  }
  return out;
}

// Stand-in for the tool definitions of a request.
std::vector<provider::Tool> seamLoopToolDefinitions(const LoopConfig& cfg,
                                                    const tools::ToolNameSet& active) {
  // A finalize reason empties the tool list whatever the other settings are. After that the
  // ToolDefinitions callback takes precedence over the registry, and with neither the request goes
  // out without tools.
  if (!cfg.finalizeReason.empty()) return {};
  if (cfg.ToolDefinitions) {
    // A name can be in the map with its flag off, so the callback gets just the names that are
    // switched on.
    std::set<std::string> names;
    for (const auto& [name, on] : active) {
      if (on) names.insert(name);
    }
    return cfg.ToolDefinitions(names);
  }
  if (cfg.Registry) return cfg.Registry->DefinitionsForActive(&active);
  return {};
}

// Stand-in for the streamed model call: one streamed request, its text and reasoning emitted as
// they arrive.
std::pair<std::optional<provider::Response>, Error> seamLoopChat(
    const Context& ctx, const LoopConfig& cfg, const std::vector<provider::Message>& messages,
    const std::vector<provider::Tool>& tools) {
  Result<std::shared_ptr<provider::StreamReader>> stream =
      cfg.Provider->ChatStream(ctx, messages, tools, cfg.Model, cfg.MaxTokens, cfg.Temperature);
  if (!stream.ok()) return {std::nullopt, stream.err()};
  provider::Response reply;
  // Text and reasoning are added up: "Hel" and "lo" give "Hello". Tool calls, finish reason and
  // usage are replaced by the latest chunk that has them, so a chunk with tool calls must carry
  // the complete list and not a piece of it.
  while (std::optional<provider::StreamChunk> chunk = (*stream)->Next()) {
    if (!chunk->Content.empty()) {
      reply.Content += chunk->Content;
      emitLoopDelta(ctx, cfg, chunk->Content);
    }
    if (!chunk->Thinking.empty()) {
      reply.Thinking += chunk->Thinking;
      emitLoopReasoningDelta(ctx, cfg, chunk->Thinking);
    }
    if (!chunk->ToolCalls.empty()) reply.ToolCalls = chunk->ToolCalls;
    if (!chunk->FinishReason.empty()) reply.FinishReason = chunk->FinishReason;
    if (chunk->Usage) reply.Usage = chunk->Usage;
    if (!chunk->RawAssistant.empty()) {
      // The raw reply and its protocol are taken from the same chunk, so that the protocol
      // describes the raw data stored beside it.
      reply.RawAssistant = chunk->RawAssistant;
      reply.RawProtocol = chunk->RawProtocol;
    }
    for (auto& [k, v] : chunk->Extras) reply.Extras[k] = v;
  }
  // Next returns nothing both at a normal end and after a broken stream; Err tells the two apart.
  // The partial reply is returned with the error so that callers can keep the text already
  // streamed.
  if (Error err = (*stream)->Err()) return {std::move(reply), err};
  return {std::move(reply), Error()};
}

// Stand-in for the run's usage report.
std::optional<protocol::Usage> seamLoopUsage(const LoopConfig& cfg,
                                             const std::vector<provider::Message>& messages,
                                             const tokenUsageState& state) {
  protocol::Usage u;
  u.Model = cfg.Model;
  u.InputTokens = state.promptTokens;
  u.OutputTokens = state.completionTokens;
  u.TotalTokens = state.totalTokens;
  u.CacheTokens = state.cacheTokens;
  // A prompt count of 1200 is reported as it is, with Estimated false. When the count is 0, as
  // after a reset of the token state, the size is estimated from the messages and Estimated is
  // set.
  u.ContextTokens =
      state.promptTokens > 0 ? state.promptTokens : agentctx::EstimateTokens(messages);
  u.Estimated = state.promptTokens <= 0;
  u.ModelContextWindow = effectiveContextWindow(cfg);
  return u;
}

// ---- The run ----

// One way out of the run: the result (absent only at the very start) and the error.
using loopExit = std::pair<std::optional<LoopResult>, Error>;

// Holds the state of a single run. The counters, the repeat guard and the history carry over from
// one iteration to the next and are not reset for a second run, so each run needs a new object.
// cfg_ is the run's own copy and is changed along the way, by set-up and by the callback that
// tools report progress to.
class loopRun {
 public:
  loopRun(const Context& ctx, LoopConfig cfg) : ctx_(ctx), cfg_(std::move(cfg)) {}

  loopExit run() {
    loopExit out = body();
    finish(out);
    return out;
  }

 private:
  // What an iteration step decided.
  enum class step { kNext, kExit };

  loopExit body();
  std::optional<loopExit> setUp();
  std::optional<loopExit> iteration();
  std::optional<loopExit> toolCallPath(const Context& iter_ctx, provider::Response reply,
                                       bool tools_offered);
  std::optional<loopExit> finalAnswer(const provider::Response& reply);
  std::optional<loopExit> guardAndFinalize(const Context& iter_ctx, const provider::Response& reply,
                                           const provider::Message& reply_msg, bool tools_offered);
  loopExit wrapUp(const std::string& nudge_text);
  std::optional<loopExit> backgroundPolls();
  loopExit iterationLimit();
  Error recordResult(size_t index, const toolCallResult& r,
                     const std::vector<provider::ToolCall>& calls,
                     std::vector<std::optional<provider::Message>>& slots);
  void finish(loopExit& out);

  // Callers rely on the message being the last one in history_ after a return without error, as
  // they read its timestamp from there. An error here is treated as a failed save and ends the
  // run. The session pointer is null for a run that has no session.
  Error append(provider::Message m) {
    return loopAppend(ctx_, cfg_.Session.get(), history_, std::move(m));
  }
  // Needed after history_ has been rewritten, since append can only add to the end. Having no
  // session counts as success.
  Error replaceSession() {
    if (!cfg_.Session) return Error();
    return cfg_.Session->ReplaceMessages(ctx_, history_);
  }
  std::string logDir() const { return cfg_.logWorkspace(); }

  // Copies the history, call count and usage as they are at this moment, so it has to be called
  // after the last append; a message added later would be missing from the result.
  LoopResult result(std::string content, std::string outcome = "", std::string stop = "") {
    LoopResult r;
    r.Content = std::move(content);
    r.Outcome = std::move(outcome);
    r.ProviderStopReason = std::move(stop);
    r.Messages = history_;
    r.ToolCalls = totalToolCalls_;
    r.Usage = seamLoopUsage(cfg_, history_, tokenState_);
    return r;
  }
  loopExit exit(LoopResult r, Error err = Error()) { return {std::move(r), std::move(err)}; }

  // A failed save ends the run: the notice for the user, the error event, the save's error.
  loopExit persistenceFailure(const Error& err) {
    // The translated text is itself the format string, so each translation has to keep exactly one
    // %v.
    const std::string text =
        Sprintf(localization::Translate(cfg_.ResponseLanguage, "无法保存会话状态：%v"), err);
    auto ev = std::make_shared<protocol::EventError>();
    ev->Code = "session_metadata_persist_failed";
    ev->Message = text;
    emit(ctx_, std::move(ev));
    return exit(result(text), err);
  }

  // Stand-in for the failure branches of a model call: interruption keeps the partial text;
  // any other failure reports the error.
  loopExit failedCall(const std::optional<provider::Response>& reply, const Error& err) {
    // The interruption is tested first, because the broken call it causes would otherwise be shown
    // to the user as an error event. Nothing is appended to the history here; the partial text
    // leaves the run in the result alone.
    const std::string partial = reply ? reply->Content : "";
    if (ctx_.Err()) return exit(result(partial), ctx_.Err());
    auto ev = std::make_shared<protocol::EventError>();
    ev->Message = err.Message();
    emit(ctx_, std::move(ev));
    return exit(result(partial), err);
  }

  // The caller picks the calls to store: finalAnswer passes none, and toolCallPath passes its
  // working list, which may hold prepared arguments in place of the model's own.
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
  // A tool result marked as an error. It is tied to its call by the call's id, so the transcript
  // pairs up although nothing ran.
  provider::Message refusal(const provider::ToolCall& call, std::string_view text) const {
    provider::Message m;
    m.Role = "tool";
    m.ToolCallID = call.ID;
    m.Name = call.Function.Name;
    m.Content = std::string(text);
    m.ToolResultError = true;
    m.Timestamp = nowMilli();
    return m;
  }
  // Answers every call with a refusal and reports each end as failed.
  Error refuseAll(const std::vector<provider::ToolCall>& calls, std::string_view text) {
    // The reply that holds these calls must already be in the history, or the answers would come
    // before their calls. toolCallPath has sent the begin events by then, so just the end events
    // are due. The first failed save stops the loop.
    for (const provider::ToolCall& call : calls) {
      if (Error err = append(refusal(call, text))) return err;
      emitLoopToolCallEnd(ctx_, cfg_, call.ID, call.Function.Name, text, true);
    }
    return Error();
  }
  // Calling this also emits the event about edited files, which is why some callers ignore the
  // returned list.
  std::vector<protocol::EditedFile> editedFiles() {
    return emitEditedFiles(
        ctx_, editedFilesRun{cfg_.IsSubAgent, cfg_.IsBackgroundWake, cfg_.Registry.get()});
  }

  Context ctx_;
  LoopConfig cfg_;
  bool armed_ = false;  // the usage total is written on the way out
  std::string usageDir_;
  std::vector<provider::Message> history_;
  int64_t iter_ = 0;
  // Counts iterations whose model call succeeded, so it can be one less than the number started.
  // iter_ starts at zero, and the logs print iter_ + 1.
  int64_t completedIters_ = 0;
  int64_t totalToolCalls_ = 0;
  tokenUsageState tokenState_;
  // Sums over the iterations that reported usage, for the usage log. tokenState_ describes only
  // the latest reply.
  int64_t cumPrompt_ = 0, cumCompletion_ = 0, cumTotal_ = 0, cumCache_ = 0;
  // Guards the contents of activeDeferredTools_, which iteration reads for a request and the
  // activator given to the tools extends.
  Mutex activeDeferredToolsMu_;
  std::shared_ptr<tools::ToolNameSet> activeDeferredTools_ = std::make_shared<tools::ToolNameSet>();
  // The name and argument digest of the last call the repeat guard counted, with consecutiveCount_
  // as the length of its streak.
  std::string lastSigName_, lastSigDigest_;
  int64_t consecutiveCount_ = 0;
  // Never reset during the run, so the lenient nudge is given once and the next loop found leads
  // to the wrap-up.
  bool loopNudged_ = false;
  // Task ids whose status query has been refused at some time in this run. limitedPolls_ covers
  // the current batch only; an id found in both means the model asked again in spite of the
  // reminder.
  std::set<std::string> pollReminded_;
  std::map<std::string, std::string> limitedPolls_;
  int64_t recordedResults_ = 0;
  bool recordedOutOfOrder_ = false;
  int64_t questionsLeftOpen_ = 0;
  std::unique_ptr<chatRequestLog> requestLog_;
  // The guard answered the reply and the iteration passes to the next one.
  bool stopped_ = false;
  figureReview figureReview_;
  std::shared_ptr<agentctx::ContextManager> manager_;
};

// Returns an exit only when the run cannot start. Those exits come before armed_ is set, so finish
// writes nothing for them.
std::optional<loopExit> loopRun::setUp() {
  // 1. A registry whose tool modules are invalid runs nothing.
  if (cfg_.Registry) {
    if (Error err = cfg_.Registry->ValidateToolModules()) {
      // Built by hand because history_ is still empty at this point, and result() would therefore
      // return no messages.
      LoopResult r;
      r.Messages = cfg_.Messages;
      return exit(std::move(r), err);
    }
  }
  // 2. Plan mode.
  if (cfg_.PlanMode || tools::IsPlanning(ctx_)) cfg_.PlanMode = true;
  // After this line the configuration and the context agree on plan mode, whichever of the two
  // asked for it, so code that sees just one of them gets the same answer.
  if (cfg_.PlanMode) ctx_ = tools::WithPlanning(ctx_);
  // 7. The usage-log folder, also for sub-agent runs started from this one.
  usageDir_ = std::string(TrimSpace(cfg_.UsageLogDir));
  if (usageDir_.empty()) usageDir_ = cfg_.Workspace;
  // Stored as a std::string because usageLogDirFromContext casts to exactly that type; any other
  // type would read back as empty.
  ctx_ = WithValue(ctx_, &kUsageLogDirKey, usageDir_);
  // 9. An interrupted caller gets nothing.
  if (ctx_.Err()) return loopExit{std::nullopt, ctx_.Err()};
  // 10.
  if (cfg_.MaxIterations <= 0) cfg_.MaxIterations = kDefaultMaxIterations;
  history_ = cfg_.Messages;
  // 11-12. The long history (the whole archived transcript when there is one) primes the figure
  // review.
  {
    std::vector<provider::Message> archived;
    if (cfg_.Session) archived = cfg_.Session->ArchivedMessages(ctx_);
    figureReview_ = newFigureReview(archived.empty() ? history_ : archived);
  }
  requestLog_ = newChatRequestLog();
  // 14.
  cfg_.figureReviewReminder = figureReview_.reminder();
  cfg_.remindersInHistory = true;
  // 16. History the Anthropic protocol cannot replay is set aside, here and in the session.
  if (auto [quarantined, changed] = provider::QuarantineUnsupportedAnthropicHistory(history_);
      changed) {
    // The session is changed before history_. If the session fails, the run ends with history_ as
    // it was, rather than with a change the session did not take.
    if (cfg_.Session) {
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
  {
    agentctx::RequestBudget window;
    // There is no request yet, so the budget carries the window size and no token estimates.
    window.ContextWindow = effectiveContextWindow(cfg_);
    Result<agentctx::ManagerResult> started =
        manager_->OnTurnStart(ctx_, contextView(cfg_, history_, 0, tokenState_, window, false));
    if (!started.ok()) {
      log::Warn("context manager OnTurnStart error", "manager", manager_->Name(), "error",
                started.err());
    } else if (started->Changed) {
      history_ = std::move(started->Messages);
    }
  }
  // 19-20. The usage log; from here on every way out writes the run's total.
  appendUsageLog(usageDir_, Sprintf("[%s] === agent=%s model=%s workspace=%s ===", localNow(),
                                    cfg_.AgentName, cfg_.Model, cfg_.Workspace));
  armed_ = true;
  return std::nullopt;
}

loopExit loopRun::body() {
  if (std::optional<loopExit> out = setUp()) return std::move(*out);
  // The loop has no condition of its own; the bound is the first check in iteration. iter_
  // advances only after a step that did not end the run.
  for (;; ++iter_) {
    if (std::optional<loopExit> out = iteration()) return std::move(*out);
  }
}

// The limit is checked before any work. With MaxIterations at 3, the entries with iter_ 0, 1 and 2
// may call the model, and the one with iter_ 3 ends in iterationLimit. The steps after it depend
// on their order: the request is built from the repaired history, and the reply's call ids are
// made unique before the reply is stored.
std::optional<loopExit> loopRun::iteration() {
  // 1.
  if (iter_ >= cfg_.MaxIterations) return iterationLimit();
  // 2.
  if (cfg_.IsSubAgent && ctx_.Err()) return exit(result(""), ctx_.Err());
  // 3.
  log::Info("loop iteration", "agent", cfg_.AgentName, "iteration", iter_ + 1);
  // 6. The iteration's context carries the plan-mode constraint.
  tools::TaskExecutionConstraint constraint;
  // Outside plan mode an empty constraint is attached. The registry checks calls against iter_ctx,
  // so tool work has to use that context and not ctx_.
  if (cfg_.PlanMode) {
    constraint.ReadOnly = true;
    constraint.Instruction = std::string(kPlanModeReason);
  }
  const Context iter_ctx = tools::WithTaskExecutionConstraint(ctx_, constraint);
  // 8.
  if (!cfg_.Provider) {
    return exit(result("Agent has no provider configured."), NewError("no provider"));
  }
  // 9. Repair the transcript before the model sees it.
  if (auto [repaired, changed] = normalizeToolCallTranscript(history_); changed) {
    // history_ is replaced before the save because replaceSession writes whatever it holds.
    history_ = std::move(repaired);
    log::Warn("normalized tool-call transcript before LLM call", "agent", cfg_.AgentName);
    chatLog(logDir(), "TRANSCRIPT_NORMALIZED",
            "Repaired tool call/tool result pairs before the next LLM call.");
    if (Error err = replaceSession()) return persistenceFailure(err);
  }
  // 12-13. The request and its tools.
  std::vector<provider::Message> messages = seamBuildMessagesForCall(cfg_, history_);
  std::vector<provider::Tool> tool_defs;
  {
    // The set can grow through the activator that tools are given. The inner block releases the
    // lock before the slow model call.
    MutexLock lock(activeDeferredToolsMu_);
    tool_defs = seamLoopToolDefinitions(cfg_, *activeDeferredTools_);
  }
  // 15.
  agentctx::RequestBudget budget = agentctx::EstimateRequestBudget(
      messages, tool_defs, cfg_.MaxTokens, effectiveContextWindow(cfg_));
  // 18. The context manager may shorten the history before the request.
  if (!cfg_.preflightErr) {
    Result<agentctx::ManagerResult> before = manager_->BeforeRequest(
        ctx_, contextView(cfg_, history_, iter_, tokenState_, budget, false),
        agentctx::PreflightReducer());
    // A save error held in cfg_ outranks the manager's own result and ends the run. An error of
    // the manager itself is only logged, and the request goes out as it was built.
    if (cfg_.persistenceErr) return persistenceFailure(cfg_.persistenceErr);
    if (!before.ok()) {
      log::Warn("context manager BeforeRequest error", "manager", manager_->Name(), "error",
                before.err());
    } else if (before->Changed && !cfg_.preflightErr) {
      history_ = std::move(before->Messages);
      // The counts belong to the history before the change. Resetting them makes usage reports
      // fall back to an estimate until a reply brings new numbers.
      tokenState_ = tokenUsageState{};
      if (Error err = replaceSession()) return persistenceFailure(err);
      // The messages, tools and budget were made from the old history and must all be built again;
      // otherwise the model would still get the request as it was before the manager's change.
      messages = seamBuildMessagesForCall(cfg_, history_);
      {
        MutexLock lock(activeDeferredToolsMu_);
        tool_defs = seamLoopToolDefinitions(cfg_, *activeDeferredTools_);
      }
      budget = agentctx::EstimateRequestBudget(messages, tool_defs, cfg_.MaxTokens,
                                               effectiveContextWindow(cfg_));
    }
  }
  // 19. The call.
  std::optional<provider::Response> reply;
  // A preflight error is handled like a failed call, but the provider is not contacted and no
  // request is logged. reply then stays empty.
  Error call_err = cfg_.preflightErr;
  if (!call_err) {
    // Logged before the call, so a request that hangs or fails can still be found in the chat log.
    logRequest(requestLog_.get(), logDir(), cfg_.Model, cfg_.Temperature, cfg_.MaxTokens, messages,
               tool_defs, appendChatLog);
    dumpLLMRequest(cfg_.AgentName, cfg_.Model, messages, tool_defs);
    chatLog(logDir(), "STATUS",
            Sprintf(">>> iteration=%d, calling LLM (model=%s, messages=%d, estimated_tokens=%d, "
                    "tool_tokens=%d)... waiting for response",
                    iter_ + 1, cfg_.Model, messages.size(), budget.MessageTokens,
                    budget.ToolSchemaTokens));
    std::tie(reply, call_err) = seamLoopChat(iter_ctx, cfg_, messages, tool_defs);
  }
  // 20.
  if (call_err) return failedCall(reply, call_err);
  // 22.
  chatLogLLMResponse(logDir(), &*reply);
  // 23. Reused tool-call ids get new ones.
  if (auto [renamed, changes] = uniqueReplyToolCallIDs(history_, *reply); !changes.empty()) {
    log::Warn("renamed reused tool call ids", "agent", cfg_.AgentName, "renamed",
              joinText(changes, ", "));
    chatLog(logDir(), "TOOL_CALL_ID_RENAMED",
            "The model reused tool call ids of earlier calls: " + joinText(changes, ", "));
    // Replaced before the calls are stored or run, so the saved reply, the events and the results
    // all use the new ids.
    reply = std::move(renamed);
  }
  // 24-25. Usage.
  tokenState_ = tokenUsageState{};
  // Without reported usage tokenState_ stays empty and later reports are estimates; the totals and
  // the usage log get nothing for this iteration.
  if (reply->Usage) {
    const provider::Usage& u = *reply->Usage;
    tokenState_.Record(reply->Usage);
    auto ev = std::make_shared<protocol::EventContextUsageUpdated>();
    ev->Usage = seamLoopUsage(cfg_, history_, tokenState_);
    emit(ctx_, std::move(ev));
    const int64_t cache = provider::CachedTokens(u);
    log::Info("LLM usage", "agent", cfg_.AgentName, "iteration", iter_ + 1, "prompt_tokens",
              u.PromptTokens, "completion_tokens", u.CompletionTokens, "total_tokens",
              u.TotalTokens, "cache_tokens", cache);
    chatLog(logDir(), "USAGE",
            Sprintf("prompt_tokens=%d, completion_tokens=%d, total_tokens=%d, cache_tokens=%d",
                    u.PromptTokens, u.CompletionTokens, u.TotalTokens, cache));
    // Each request counts its whole prompt again. Prompts of 1000 and then 1500 tokens add up to
    // 2500 here, while the context size reported for the second is 1500.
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
  // 26.
  completedIters_ = iter_ + 1;
  // 28. Classify the reply.
  if (!reply->ToolCalls.empty())
    return toolCallPath(iter_ctx, std::move(*reply), !tool_defs.empty());
  // Tool calls were tested first, so text that comes with calls is not taken as the final answer.
  // Whitespace alone does not count as an answer and falls through to the error.
  if (!TrimSpace(reply->Content).empty()) return finalAnswer(*reply);
  // Stand-in for the empty-reply branch of the failure handling.
  return exit(result(""), NewError("model returned no visible content or tool calls"));
}

// Ends the run with the reply's text unless steer messages are waiting. In that case the reply and
// then the steer messages are appended, in the order the model should read them, and the empty
// return gives it another iteration.
std::optional<loopExit> loopRun::finalAnswer(const provider::Response& reply) {
  provider::Message msg = replyMessage(reply, {});
  if (cfg_.PlanMode) {
    chatLog(logDir(), "ASSISTANT (plan)", reply.Content);
    msg.Metadata["collaboration_mode"] = jsonString("plan");
    if (Error err = append(std::move(msg))) return persistenceFailure(err);
    if (cfg_.FinalizeSteer) {
      std::vector<provider::Message> steer = cfg_.FinalizeSteer();
      if (!steer.empty()) {
        for (provider::Message& m : steer) {
          if (Error err = append(std::move(m))) return persistenceFailure(err);
        }
        return std::nullopt;
      }
    }
    LoopResult r = result(reply.Content, "completed", reply.FinishReason);
    // append has just put the reply at the end of history_, so this is the time stored with it.
    r.PersistedReplyTime = history_.back().Timestamp;
    return exit(std::move(r));
  }
  if (cfg_.FinalizeSteer) {
    std::vector<provider::Message> steer = cfg_.FinalizeSteer();
    if (!steer.empty()) {
      if (Error err = append(std::move(msg))) return persistenceFailure(err);
      const size_t n = steer.size();
      for (provider::Message& m : steer) {
        if (Error err = append(std::move(m))) return persistenceFailure(err);
      }
      chatLog(logDir(), "STEER",
              Sprintf("folded %d steer message(s) at final answer; continuing turn", n));
      return std::nullopt;
    }
  }
  // Collected only after the steer check, because the call emits an event and a turn that
  // continues has not finished its edits.
  std::vector<protocol::EditedFile> edited = editedFiles();
  if (!edited.empty()) {
    Result<std::string> encoded = json::Marshal(edited);
    // If encoding fails, the answer is still saved, without the file list.
    if (encoded.ok()) msg.Metadata["edited_files"] = json::RawMessage(*encoded);
  }
  chatLog(logDir(), "ASSISTANT (final)", reply.Content);
  if (Error err = append(std::move(msg))) return persistenceFailure(err);
  LoopResult r = result(reply.Content, "completed", reply.FinishReason);
  r.PersistedReplyTime = history_.back().Timestamp;
  return exit(std::move(r));
}

// Takes a reply with calls through its checks, the guards and the execution. A batch is refused as
// a whole or handed on as a whole. On each refusal path the reply is appended first and then one
// answer per call, since the next request replays both. An empty return leads to the next
// iteration, where the model sees those answers.
std::optional<loopExit> loopRun::toolCallPath(const Context& iter_ctx, provider::Response reply,
                                              bool tools_offered) {
  // 1.
  if (!reply.Content.empty()) chatLog(logDir(), "ASSISTANT", reply.Content);
  // 2. Malformed arguments are sanitized so the transcript stays valid JSON.
  auto [sanitized, malformed_err, malformed_call] = sanitizeMalformedToolCalls(reply.ToolCalls);
  if (malformed_err) {
    // Stand-in for the malformed-arguments branch of the failure handling.
    return exit(result(reply.Content), malformed_err);
  }
  std::vector<provider::ToolCall> calls = reply.ToolCalls;
  // 3. Task scope: the first call the constraint refuses answers the whole batch.
  if (cfg_.Registry) {
    Error refused;
    for (const provider::ToolCall& call : calls) {
      refused = cfg_.Registry->CheckTaskExecutionConstraint(iter_ctx, call.Function.Name,
                                                            call.Function.Arguments);
      if (refused) break;
    }
    if (refused) {
      if (Error err = append(replyMessage(reply, calls))) return persistenceFailure(err);
      // The same text answers every call, including those that would have passed alone: a
      // permitted read batched with a refused write does not run either.
      const std::string text = refused.Message();
      for (const provider::ToolCall& call : calls) {
        // This path returns before the begin events of step 5, so it sends both events for each
        // call itself.
        emitLoopToolCallBegin(ctx_, cfg_, call.ID, call.Function.Name, call.Function.Arguments);
        chatLogTool(logDir(), "TASK_SCOPE", call.Function.Name, text);
        if (Error err = append(refusal(call, text))) return persistenceFailure(err);
        emitLoopToolCallEnd(ctx_, cfg_, call.ID, call.Function.Name, text, true);
      }
      return std::nullopt;
    }
  }
  // 4. Detailed arguments for approval.
  if (cfg_.Registry) {
    // The registry prepares the batch as one. If that fails, no call runs and all of them are
    // answered with the same error text.
    auto [prepared, prep_err] = cfg_.Registry->PrepareDetailedArguments(iter_ctx, calls);
    if (prep_err) {
      log::Warn("failed to prepare detailed tool arguments", "agent", cfg_.AgentName, "error",
                prep_err);
      chatLog(logDir(), "TOOL_ARGUMENT_PREPARATION_ERROR", prep_err.Message());
      if (Error err = append(replyMessage(reply, calls))) return persistenceFailure(err);
      const std::string text =
          Sprintf(localization::Translate(
                      cfg_.ResponseLanguage,
                      "[tool_error]\n由于无法准备完整的审批详情，本批次中的工具均未执行：%"
                      "s。请勿声称这些工具已"
                      "经运行；只有修正请求或确认参数准备服务恢复后才能重试。"),
                  prep_err.Message());
      for (const provider::ToolCall& call : calls) {
        emitLoopToolCallBegin(ctx_, cfg_, call.ID, call.Function.Name, call.Function.Arguments);
        if (Error err = append(refusal(call, text))) return persistenceFailure(err);
        emitLoopToolCallEnd(ctx_, cfg_, call.ID, call.Function.Name, text, true);
      }
      return std::nullopt;
    }
    // From here on the log, the events, the guard's signature and the saved reply use the prepared
    // arguments.
    calls = std::move(prepared);
  }
  // 5.
  for (const provider::ToolCall& call : calls) {
    chatLogTool(logDir(), "TOOL_CALL", call.Function.Name, call.Function.Arguments);
    emitLoopToolCallBegin(ctx_, cfg_, call.ID, call.Function.Name, call.Function.Arguments);
  }
  reply.ToolCalls = calls;
  // 6.
  provider::Message reply_msg = replyMessage(reply, calls);
  // 7. Guards.
  if (std::optional<loopExit> out = guardAndFinalize(iter_ctx, reply, reply_msg, tools_offered)) {
    return out;
  }
  // The guard has already stored the reply, the refusals and a reminder, so running the calls now
  // would answer them twice. The flag is cleared so that it does not skip the next batch.
  if (stopped_) {
    stopped_ = false;
    return std::nullopt;
  }
  // 8. The approval batch ties the calls together for approval and resume.
  tools::ApprovalBatchContext batch = newApprovalBatchContext(iter_ctx, cfg_, calls);
  // Must be set before the append below, which takes a copy: metadata added to reply_msg later
  // would reach neither the history nor the session.
  reply_msg.Metadata["approval_batch_id"] = jsonString(batch.BatchID);
  reply_msg.Metadata["approval_batch_op_id"] = jsonString(batch.OpID);
  if (Result<std::string> manifest = json::Marshal(batch.ToolCalls); manifest.ok()) {
    reply_msg.Metadata["approval_batch_manifest"] = json::RawMessage(*manifest);
  }
  if (Error err = append(reply_msg)) return persistenceFailure(err);
  // 9. The tools' context.
  Context tool_ctx = ContextWithParentMessages(iter_ctx, history_);
  // batch is moved away here, so its ids and manifest have to be read before this line.
  tool_ctx = tools::WithApprovalBatchContext(tool_ctx, std::move(batch));
  tool_ctx = ContextWithActiveModel(tool_ctx, cfg_.Model);
  tool_ctx = tools::WithTaskEmit(tool_ctx, [this](const std::vector<protocol::TaskItem>& tasks) {
    cfg_.taskProgress = tasks;
    cfg_.taskProgressCurrent = true;
    auto ev = std::make_shared<protocol::EventTaskSnapshot>();
    ev->Tasks = tasks;
    emit(ctx_, std::move(ev));
  });
  // The set is shared and not copied, so a tool activated during this batch is in the definitions
  // of the next request.
  tool_ctx = tools::WithActiveDeferredTools(tool_ctx, activeDeferredTools_);
  tool_ctx = tools::WithDeferredToolActivator(
      tool_ctx, [this](const std::vector<std::string>& names) -> std::vector<std::string> {
        if (!cfg_.Registry) return {};
        MutexLock lock(activeDeferredToolsMu_);
        return cfg_.Registry->ExpandDeferredActivations(activeDeferredTools_.get(), names);
      });
  // 10. The batch.
  const size_t before = history_.size();
  // One slot per call, filled by the call's index. A slot stays empty for a question that is left
  // open.
  std::vector<std::optional<provider::Message>> slots(calls.size());
  // These describe a single batch. A leftover result count would make the next batch look out of
  // order, and leftover polls would bring back an old reminder.
  recordedResults_ = 0;
  recordedOutOfOrder_ = false;
  questionsLeftOpen_ = 0;
  limitedPolls_.clear();
  // The first callback runs a call, the second records its result. Results are saved one by one as
  // they are reported, so those already recorded remain in the session if a later one fails.
  // batch_err is handled as a failed save.
  auto [results, batch_err] = executeToolBatch<toolCallResult>(
      tool_ctx, &cfg_, calls,
      [this](const Context& call_ctx, size_t, const provider::ToolCall& call) {
        return executeToolCall(call_ctx, cfg_, call);
      },
      [&](size_t index, const toolCallResult& r) { return recordResult(index, r, calls, slots); });
  if (batch_err) return persistenceFailure(batch_err);
  // 11-12. The history holds the results in call order; the session got them as they finished.
  history_.resize(before);
  // recordResult appended the results in finishing order. Cutting history_ back to its size before
  // the batch and adding the slots again restores call order: if call 1 finished before call 0,
  // the history still ends with 0, then 1. The reply itself was appended before that size was
  // taken, so it stays.
  std::vector<provider::Message> recorded;
  for (std::optional<provider::Message>& m : slots) {
    if (m) recorded.push_back(std::move(*m));
  }
  history_.insert(history_.end(), recorded.begin(), recorded.end());
  // An open question has no result message yet, so the run ends here instead of sending a request
  // with an unanswered call.
  if (questionsLeftOpen_ > 0) return exit(result(""), ctx_.Err());
  // 13. The figure review follows the results.
  figureReview_.observe(recorded);
  cfg_.figureReviewReminder = figureReview_.reminder();
  // 14.
  if (recordedOutOfOrder_ && cfg_.Session) {
    // The results themselves are already saved and just their order is at stake, so a failure is
    // logged and the run goes on.
    if (Error err = replaceSession()) {
      log::Warn("reorder compact tool results failed; continuing", "agent", cfg_.AgentName, "error",
                err);
    }
  }
  // 15. Refused polls add a reminder and skip the end-of-iteration hook.
  if (std::optional<loopExit> out = backgroundPolls()) return out;
  if (!limitedPolls_.empty()) return std::nullopt;
  // 16. The context manager's end-of-iteration hook.
  agentctx::RequestBudget window;
  window.ContextWindow = effectiveContextWindow(cfg_);
  Result<agentctx::ManagerResult> ended = manager_->OnIterationEnd(
      ctx_, contextView(cfg_, history_, iter_, tokenState_, window, false));
  if (!ended.ok()) {
    log::Warn("context manager OnIterationEnd error", "manager", manager_->Name(), "error",
              ended.err());
  } else if (ended->Changed) {
    // A context manager may drop a call and keep its result, or the reverse, so its output is
    // repaired before it becomes the history.
    auto [repaired, changed] = normalizeToolCallTranscript(std::move(ended->Messages));
    history_ = std::move(repaired);
    if (changed) {
      log::Warn("normalized tool-call transcript after context manager", "agent", cfg_.AgentName,
                "manager", manager_->Name());
      chatLog(logDir(), "TRANSCRIPT_NORMALIZED",
              "Repaired tool call/tool result pairs after context strategy.");
    }
    tokenState_ = tokenUsageState{};
    if (Error err = replaceSession()) return persistenceFailure(err);
  }
  return std::nullopt;
}

// Turns one finished call into a stored tool message. index is the call's place in the batch and
// selects its id and slot, while this method is called in the order in which results come in.
Error loopRun::recordResult(size_t index, const toolCallResult& r,
                            const std::vector<provider::ToolCall>& calls,
                            std::vector<std::optional<provider::Message>>& slots) {
  // The counter is the index expected if results arrive in call order. When call 2 reports first,
  // 2 differs from 0 and the flag stays set for the rest of the batch.
  if (static_cast<int64_t>(index) != recordedResults_) recordedOutOfOrder_ = true;
  ++recordedResults_;
  ++totalToolCalls_;
  // A question asked while the process exits stays open for after the restart.
  if (questionOutlivesProcess(ctx_, cfg_, r)) {
    chatLogTool(cfg_.Workspace, "TOOL_INTERRUPTED", r.toolName,
                "process exiting; the question stays open for after the restart");
    // Nothing is appended and the slot stays empty, because a stored result would close the
    // question.
    ++questionsLeftOpen_;
    return Error();
  }
  if (auto [task_id, limited] = tools::BackgroundPollLimitedTaskID(r.err); limited) {
    // Keyed by task id, so two refused queries for one task in the same batch leave one entry with
    // the later text.
    limitedPolls_[task_id] = r.err.Message();
  }
  const bool failed = r.err || r.isError;
  if (r.err) {
    log::Warn("tool execution error", "agent", cfg_.AgentName, "name", r.toolName, "error", r.err);
    chatLogTool(logDir(), "TOOL_ERROR", r.toolName, r.result);
  } else {
    chatLogTool(logDir(), "TOOL_RESULT", r.toolName, r.result);
  }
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
    // SubagentOutcome takes an error, so a failure marked only by isError is turned into one, and
    // a success passes an empty error.
    const Error observed =
        r.err ? r.err : (r.isError ? NewError("tool reported failure") : Error());
    m.Metadata["subagent_outcome"] = jsonString(tools::SubagentOutcome(observed));
  }
  // The save comes before the end event, so no result is announced that could not be stored.
  // append gets a copy, which leaves m free to be moved into its slot afterwards.
  if (Error err = append(m)) return err;
  emitLoopToolCallEnd(ctx_, cfg_, calls[index].ID, r.toolName, r.result, failed);
  slots[index] = std::move(m);
  return Error();
}

// Decides whether the batch may run. If it may, nothing is appended and the caller stores the
// reply. On the nudge and wrap-up paths the reply and a refusal for each call are already in the
// history when this returns without a save error.
std::optional<loopExit> loopRun::guardAndFinalize(const Context& iter_ctx,
                                                  const provider::Response& reply,
                                                  const provider::Message& reply_msg,
                                                  bool tools_offered) {
  (void)iter_ctx;
  const std::vector<provider::ToolCall>& calls = reply_msg.ToolCalls;
  // 1. A run that must finish stops, unless it only updates its goal with tools on offer.
  bool stop = false;
  if (!cfg_.finalizeReason.empty()) {
    // A reply that mixes update_goal with another call is stopped as well, and so is a lone
    // update_goal if the request offered no tools.
    const bool only_goal =
        tools_offered && std::all_of(calls.begin(), calls.end(), [](const provider::ToolCall& c) {
          return c.Function.Name == "update_goal";
        });
    stop = !only_goal;
  }
  // 2. The repeated-call guard; its signature carries over from reply to reply.
  bool loop_found = false;
  // The streak runs within a reply and across replies. With a limit of 3, two equal calls in one
  // reply and a third at the start of the next trip the guard. The sequence A, A, B, A does not,
  // because B starts a new streak and the last A counts as 1.
  for (const provider::ToolCall& call : calls) {
    // Polls made through exec get one extra try. Other background polls are skipped, so they
    // neither extend nor break a streak: A, poll, A counts as 2.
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
      // The zero byte in front marks where the arguments end and the preview key begins.
      digested += figureReview_.lastPreviewKey();
    }
    // The exact bytes are compared, so the same JSON with other spacing is a different call. The
    // digest keeps the stored signature short however long the arguments are.
    const std::string digest = Sha256Hex(digested);
    if (call.Function.Name == lastSigName_ && digest == lastSigDigest_) {
      ++consecutiveCount_;
    } else {
      lastSigName_ = call.Function.Name;
      lastSigDigest_ = digest;
      consecutiveCount_ = 1;
    }
    // The remaining calls need no counting, because the whole batch is refused once stop is set.
    if (consecutiveCount_ >= limit) {
      log::Warn("tool loop detected", "agent", cfg_.AgentName, "tool", call.Function.Name);
      loop_found = true;
      stop = true;
      break;
    }
  }
  // 3. One lenient nudge for write-order runs.
  if (loop_found && cfg_.finalizeReason.empty() && !loopNudged_ && lenientLoopGuard(ctx_)) {
    // The order matters for the next request: the reply with its calls, then their refusals, then
    // the reminder.
    if (Error err = append(reply_msg)) return persistenceFailure(err);
    if (Error err = refuseAll(calls, kGuardRefusal)) return persistenceFailure(err);
    const std::string nudge = Sprintf(kLenientNudge, consecutiveCount_);
    chatLog(logDir(), "LOOP_DETECTED", nudge);
    if (Error err = append(loopSyntheticReminder(nudge))) return persistenceFailure(err);
    // Starts the count afresh. Otherwise the next identical call would extend the old streak and
    // trip the guard at once, leaving the model no chance to act on the nudge.
    lastSigName_.clear();
    lastSigDigest_.clear();
    consecutiveCount_ = 0;
    loopNudged_ = true;
    stopped_ = true;
    return std::nullopt;
  }
  if (!stop) return std::nullopt;
  // The wrap-up: the calls are answered with refusals and the model is asked for a summary.
  if (Error err = append(reply_msg)) return persistenceFailure(err);
  if (Error err = refuseAll(calls, kGuardRefusal)) return persistenceFailure(err);
  // A finalize reason wins over the loop text. Without one, stop can only come from the loop
  // check, so consecutiveCount_ is the length of the streak just found.
  const std::string nudge =
      !cfg_.finalizeReason.empty() ? cfg_.finalizeReason : Sprintf(kWrapUpNudge, consecutiveCount_);
  return wrapUp(nudge);
}

// Asks for a closing text without tools, with one more try if the reply contains tool markup, and
// ends the run whatever comes back. The pending calls must have been answered before, because the
// request is built from history_.
loopExit loopRun::wrapUp(const std::string& nudge) {
  chatLog(logDir(), "LOOP_DETECTED", nudge);
  if (Error err = append(loopSyntheticReminder(nudge))) return persistenceFailure(err);
  // The messages are built anew on each call, so the second request includes the rejected reply
  // and the reminder appended in between.
  auto call = [this]() {
    std::vector<provider::Message> messages = seamBuildMessagesForCall(cfg_, history_);
    logRequest(requestLog_.get(), logDir(), cfg_.Model, cfg_.Temperature, cfg_.MaxTokens, messages,
               {}, appendChatLog);
    chatLog(logDir(), "STATUS",
            Sprintf(">>> loop-detection wrap-up, calling LLM (model=%s, messages=%d, "
                    "estimated_tokens=%d, tools=disabled)... waiting for response",
                    cfg_.Model, messages.size(), agentctx::EstimateTokens(messages)));
    return seamLoopChat(ctx_, cfg_, messages, {});
  };
  const std::string markup_notice = localization::Translate(
      cfg_.ResponseLanguage, "【工具调用异常】模型返回了无效的工具调用文本，相关操作未执行。");
  auto [reply, err] = call();
  // 5. Leaked markup gets one more try.
  if (!err && reply && toolTextLeaked(reply->Content)) {
    chatLogLLMResponse(logDir(), &*reply);
    emitLoopDelta(ctx_, cfg_, "\n\n" + markup_notice + "\n");
    provider::Message bad;
    bad.Role = "assistant";
    // The rejected reply stays in the transcript in filtered form, marked as incomplete, so that
    // the reminder's "previous response" has something to refer to.
    bad.Content = std::string(TrimSpace(safeToolText(reply->Content)));
    bad.Timestamp = nowMilli();
    bad.Metadata["outcome"] = jsonString("incomplete");
    bad.Metadata["tool_text_rejected"] = jsonBool(true);
    if (Error e = append(std::move(bad))) return persistenceFailure(e);
    if (Error e = append(loopSyntheticReminder(kMarkupRetryReminder))) {
      return persistenceFailure(e);
    }
    // There is no third try. Markup that is still found in this reply is turned into an error
    // outcome further down.
    std::tie(reply, err) = call();
  }
  // 6.
  tokenState_ = tokenUsageState{};
  if (reply) tokenState_.Record(reply->Usage);
  // 7. A failed wrap-up keeps what was streamed.
  if (err) {
    // An interruption goes to failedCall, which adds no message. The other failures below store a
    // closing assistant message, so the history does not end with the reminder.
    if (ctx_.Err()) return failedCall(reply, err);
    log::Error("loop-detection wrap-up LLM call failed", "agent", cfg_.AgentName, "error", err);
    chatLog(logDir(), "ERROR",
            Sprintf("loop-detection wrap-up failed: %v — terminating agent", err));
    // reply is absent if the stream could not be opened and empty if it broke before the first
    // text; both give the fixed text. Otherwise the part already received is kept, after
    // filtering.
    const std::string partial = reply && !reply->Content.empty() ? safeToolText(reply->Content)
                                                                 : std::string(kLoopTerminated);
    provider::Message m;
    m.Role = "assistant";
    m.Content = partial;
    m.Timestamp = nowMilli();
    m.Metadata["outcome"] = jsonString("error");
    if (Error e = append(std::move(m))) return persistenceFailure(e);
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
  std::string outcome(anthropicTerminalOutcome(*reply));
  Error out_err;
  if (auto [_, found] = filterToolText(reply->Content); found) {
    // The notice replaces the whole reply. The calls and the raw form are cleared as well, since
    // saving them would carry the rejected output into the stored message.
    reply->ToolCalls.clear();
    reply->RawAssistant = json::RawMessage();
    reply->RawProtocol.clear();
    emitLoopDelta(ctx_, cfg_, "\n\n" + markup_notice);
    content = markup_notice;
    outcome = "incomplete";
    out_err = NewError("tool-call markup returned while tools were disabled");
  } else if (reply->RawProtocol == provider::kProtocolAnthropicMessages &&
             !reply->ToolCalls.empty()) {
    // The reply asked for tools although none were offered. Its calls stay in the saved message
    // and are answered with refusals below.
    outcome = "unsupported";
  }
  // An outcome other than completed is also returned as an error. The markup error set above is
  // more exact and is kept.
  if (outcome != "completed" && !out_err) {
    out_err = Errorf("wrap-up response stopped: %s", reply->FinishReason);
  }
  std::string shown = content;
  // Puts a notice in place of a blank summary, so that neither the stored message nor the result
  // is empty. The outcome and the error are left as they are.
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
  if (!edited.empty()) {
    Result<std::string> encoded = json::Marshal(edited);
    if (encoded.ok()) m.Metadata["edited_files"] = json::RawMessage(*encoded);
  }
  m.Metadata = mergeTerminalMetadata(m.Metadata, outcome, reply->FinishReason);
  if (Error e = append(std::move(m))) return persistenceFailure(e);
  // Read before the refusals are appended; after them the last message would be a refusal and not
  // the reply.
  const int64_t persisted = history_.back().Timestamp;
  // Each call kept in the stored reply needs a result after it, even though it will not run.
  for (const provider::ToolCall& c : reply->ToolCalls) {
    if (Error e = append(refusal(c, kWrapUpRefusal))) return persistenceFailure(e);
  }
  LoopResult r = result(shown, outcome, reply->FinishReason);
  r.PersistedReplyTime = persisted;
  return exit(std::move(r), out_err);
}

std::optional<loopExit> loopRun::backgroundPolls() {
  bool repeated = false;
  // An id is remembered at its first refusal and counts as repeated when a later batch is refused
  // for it. If t1 is refused in iteration 3, a reminder follows; if it is refused again in
  // iteration 5, the run ends. Two refusals in one batch share one map entry and count once.
  for (const auto& [id, text] : limitedPolls_) {
    if (pollReminded_.contains(id)) repeated = true;
    pollReminded_.insert(id);
  }
  // One repeated id is enough to end the run, even next to ids refused for the first time. The
  // text is appended as an assistant message, so it is in the history that the result copies.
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
    if (Error err = append(std::move(m))) return persistenceFailure(err);
    editedFiles();
    return exit(result(text));
  }
  if (limitedPolls_.empty()) return std::nullopt;
  std::vector<std::string> ids, texts;
  for (const auto& [id, text] : limitedPolls_) {
    ids.push_back(id);
    texts.push_back(text);
  }
  const std::string reminder =
      Sprintf(kPollLimitedReminder, joinText(ids, ", "), joinText(texts, "; "));
  if (Error err = append(loopSyntheticReminder(reminder))) return persistenceFailure(err);
  chatLog(logDir(), "BACKGROUND_POLL_LIMITED",
          "Blocked one background status query; continuing only independent work.");
  return std::nullopt;
}

// A sub-agent gets an error and no text, with an interruption taking precedence over the limit
// error. A main run ends without an error, with a fixed text and its own outcome. That text is
// returned only in the result and is not added to the history.
loopExit loopRun::iterationLimit() {
  log::Warn("max tool iterations reached", "agent", cfg_.AgentName);
  if (cfg_.IsSubAgent) {
    return exit(result(""), ctx_.Err() ? ctx_.Err() : errSubAgentMaxIterations);
  }
  editedFiles();
  return exit(result(std::string(kIterationLimitText), "iteration_limit"));
}

void loopRun::finish(loopExit& out) {
  (void)out;
  // Still false if setUp ended the run early. The usage log then has no header line for this run,
  // and a total would stand there alone.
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

// The run object lives only until this returns. The callbacks handed to the tools hold a pointer
// to it, so they must not be called later.
std::pair<std::optional<LoopResult>, Error> runLoop(const Context& ctx, LoopConfig cfg) {
  loopRun run(ctx, std::move(cfg));
  return run.run();
}

// Stored as a plain bool, the type lenientLoopGuard casts to.
Context withLenientLoopGuard(const Context& ctx, bool lenient) {
  return WithValue(ctx, &kLenientLoopGuardKey, lenient);
}

bool lenientLoopGuard(const Context& ctx) {
  // A missing key and a value of another type both read as false, so the strict guard applies
  // unless a caller has asked for the lenient one.
  const std::any* v = ctx.Value(&kLenientLoopGuardKey);
  if (!v) return false;
  const bool* b = std::any_cast<bool>(v);
  return b && *b;
}

// Lets work started under a run's context find the folder that setUp chose. The result is a copy,
// and it is empty if no run has set the value.
std::string usageLogDirFromContext(const Context& ctx) {
  const std::any* v = ctx.Value(&kUsageLogDirKey);
  if (!v) return "";
  const std::string* s = std::any_cast<std::string>(v);
  return s ? *s : "";
}

}  // namespace quelt::agent
