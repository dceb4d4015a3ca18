/*
 * Decides what happens after an iteration of the loop yields no usable reply. A failed call may
 * first pass through the compaction or image retry, which hand back a call outcome; failedCall
 * then turns a remaining error into a code, an event and a saved message. Unusable replies instead
 * save what history needs, then either return a default step, which continues the loop, or end the
 * run through endRun. History is changed through the shared run state, and each append can itself
 * end the run, so its result has to be checked before the next step.
 */
#include "agent/loop/reply_failures.h"

#include <memory>
#include <tuple>

#include "agent/events/events.h"
#include "agent/logs/chat_log.h"
#include "agent/loop/compaction_trigger.h"
#include "agent/loop/context_preflight.h"
#include "agent/loop/edited_files.h"
#include "agent/loop/loop_events.h"
#include "agent/loop/provider_failure.h"
#include "agent/loop/request_assembly.h"
#include "agent/loop/system_reminder.h"
#include "agent/loop/tool_call_repair.h"
#include "agent/loop/tool_text_filter.h"
#include "agent/turn/image_request_budget.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "localization/localization.h"
#include "protocol/turn_events.h"
#include "provider/api_error.h"
#include "provider/error_envelope.h"
#include "provider/tool_history.h"

namespace quelt::agent {
namespace {

using localization::Translate;

// Compared with cfg.ProviderAuth to choose the login and balance wording for this kind of account.
constexpr std::string_view kHalvikaiAuth = "halvikai";
// The notices are streamed as deltas and never added to the history, so the model is prompted by a
// separate reminder instead.
constexpr std::string_view kTruncationNotice = "\n[输出超长被截断，正在让模型分小块重试...]\n";
constexpr std::string_view kThinkingNotice =
    "\n[模型陷入了长时间思考，正在自动提醒它直接继续回答...]\n";
constexpr std::string_view kThinkingStop =
    "模型连续陷入长时间思考，没有给出可见回答。请用更直接、更小范围的提示重试。";
constexpr std::string_view kEmptyReplyNotice = "\n[模型没有返回可见内容，正在重试...]\n";
constexpr std::string_view kEmptyReplyStop = "模型没有返回可见回复，请重试或切换模型。";
// Stored as the tool result of a refused call, so the model reads it in later requests.
constexpr std::string_view kNotAuthorizedRefusal =
    "Tool was not executed because the response did not authorize client tool execution.";

int64_t nowMilli(const Context& ctx) { return loopClock(ctx).Now().UnixMilli(); }

// Metadata values are raw JSON, so plain text has to be quoted and escaped first. If marshalling
// fails, the result is an empty JSON string, which still parses.
json::RawMessage jsonString(std::string_view s) {
  Result<std::string> data = json::Marshal(std::string(s));
  return json::RawMessage(data.ok() ? *data : "\"\"");
}

// The reply as an assistant message: content, calls, thinking and raw payload.
provider::Message replyMessage(const provider::Response& reply) {
  // The timestamp is left unset for the caller. Raw payload and protocol travel together, so a
  // caller that rewrites the calls must also deal with the raw copy, as malformedToolCallReply
  // does.
  provider::Message m;
  m.Role = "assistant";
  m.Content = reply.Content;
  m.ToolCalls = reply.ToolCalls;
  m.Thinking = reply.Thinking;
  m.RawAssistant = reply.RawAssistant;
  m.RawProtocol = reply.RawProtocol;
  return m;
}

// Answers a call that was not run. The call's ID ties the result to its request, and chat
// providers commonly reject a history in which a tool call has no matching result.
provider::Message refusalResult(const provider::ToolCall& call, std::string text) {
  provider::Message m;
  m.Role = "tool";
  m.ToolCallID = call.ID;
  m.Name = call.Function.Name;
  m.Content = std::move(text);
  m.ToolResultError = true;
  return m;
}

bool anotherIterationRemains(const LoopConfig& cfg, const ReplyRunState& run) {
  // The index starts at 0, so the next one must still be below the limit. With MaxIterations 10,
  // iteration 8 gives 9 < 10 and may retry, while iteration 9 gives 10 < 10 and may not.
  return run.iteration + 1 < cfg.MaxIterations;
}

// The end of a run after a reply: content, history, tool-call count and usage report.
ReplyStep endRun(const ReplyRunState& run, std::string content, Error err) {
  // Outcome and ProviderStopReason keep their defaults here; callers that need them set them on
  // the returned step.
  ReplyStep out;
  out.end = true;
  out.result.Content = std::move(content);
  out.result.Messages = run.history;
  out.result.ToolCalls = run.totalToolCalls;
  // Calling an unset std::function throws, hence the test.
  if (run.usage) out.result.Usage = run.usage();
  out.err = std::move(err);
  return out;
}

// Appends msg; a failed save ends the run as a persistence failure.
std::optional<ReplyStep> appendOrFail(const Context& ctx, const LoopConfig& cfg, ReplyRunState& run,
                                      provider::Message msg) {
  // An empty optional means the message was saved and the caller may go on. A step must be
  // returned at once, since continuing would build on a message the session did not keep.
  if (Error err = loopAppend(ctx, cfg.Session.get(), run.history, std::move(msg))) {
    return persistenceFailure(ctx, cfg, run, err);
  }
  return std::nullopt;
}

void emitError(const Context& ctx, std::string code, std::string message) {
  emit(ctx, newErrorEvent("", std::move(code), std::move(message)));
}

}  // namespace

ReplyStep persistenceFailure(const Context& ctx, const LoopConfig& cfg, const ReplyRunState& run,
                             const Error& save_err) {
  std::string text = Sprintf("无法保存会话状态：%v", save_err);
  log::Error("persist loop session metadata failed", "agent", cfg.AgentName, "error", save_err);
  emitError(ctx, "session_metadata_persist_failed", text);
  // Filled by hand instead of through endRun, so this result carries no usage report. The content
  // is the same text the error event shows.
  ReplyStep out;
  out.end = true;
  out.result.Content = std::move(text);
  out.result.Messages = run.history;
  out.result.ToolCalls = run.totalToolCalls;
  out.err = save_err;
  return out;
}

ReplyStep interruptedCall(const Context& ctx, const LoopConfig& cfg, ReplyRunState& run,
                          const std::optional<provider::Response>& reply) {
  // Clears the counts of earlier requests, so that without a reply the state stays empty instead
  // of describing an older call.
  run.tokenState = tokenUsageState{};
  std::string partial;
  if (reply) {
    run.tokenState.Record(reply->Usage);
    auto [text, rejected] = filterToolText(reply->Content);
    partial = std::move(text);
    // The notice is added even when filtering removed all the text. A reply made only of markup
    // therefore still gives a non-empty partial, which is saved below.
    if (rejected) partial += "\n\n" + std::string(kToolTextNotice);
  }
  // With nothing streamed, no blank assistant message enters the history.
  if (!partial.empty()) {
    provider::Message m;
    m.Role = "assistant";
    m.Content = partial;
    m.Timestamp = nowMilli(ctx);
    if (auto failed = appendOrFail(ctx, cfg, run, std::move(m))) return *failed;
  }
  // The context's own error is returned, so the caller sees a cancellation and not the provider
  // failure it caused.
  return endRun(run, std::move(partial), ctx.Err());
}

ReplyStep noProvider(const ReplyRunState& run) {
  // Nothing is saved and no event is emitted; the history goes back as it was.
  ReplyStep out;
  out.end = true;
  out.result.Content = "Agent has no provider configured.";
  out.result.Messages = run.history;
  out.err = NewError("no provider");
  return out;
}

// The first matching test wins, so the order matters: an error that fits several kinds gets the
// code of the earliest one. The broad tests for temporary failures and plain API errors come last
// for that reason.
FailureClass classifyFailedCall(const LoopConfig& cfg, const Error& err, bool partial) {
  const std::string tag = localization::Normalize(cfg.ResponseLanguage);
  const std::string& lang = cfg.ResponseLanguage;
  const bool halvikai = cfg.ProviderAuth == kHalvikaiAuth;
  // Only this auth kind gets the login prompt. An auth error from another provider falls through
  // to the later tests.
  if (provider::IsAuthError(err) && halvikai) {
    return {"auth_required", Translate(tag, "登录已失效，请重新登录后继续使用。")};
  }
  if (provider::IsQuotaError(err)) {
    if (halvikai) {
      return {"insufficient_quota",
              Translate(tag, "余额不足，已停止自动请求。充值后请重新发送消息继续。")};
    }
    return {"quota_exceeded",
            Translate(tag, "模型服务额度不足，已停止自动请求。请检查服务商账户后重新发送消息。")};
  }
  if (provider::IsModelRefusal(err)) {
    return {"model_refusal", provider::TemporaryFailureMessageForLanguage(err, lang)};
  }
  if (As<providerRetryBudgetError>(err) != nullptr) {
    return {"provider_retry_timeout", providerServiceFailureMessage(err, lang)};
  }
  if (provider::IsUnreachable(err)) {
    return {"provider_unreachable", unreachableProviderMessage(err, lang)};
  }
  if (provider::IsStreamIdleTimeout(err)) {
    // The partial flag lets the wording differ when the user has already seen part of an answer.
    return {"stream_idle_timeout", streamIdleMessage(err, partial, lang)};
  }
  if (streamTransportFailure(err)) {
    return {"stream_connection_lost", streamTransportMessage(partial, lang)};
  }
  if (Is(err, provider::ErrInvalidStreamJSON)) {
    return {"stream_invalid_json",
            Translate(tag,
                      "模型服务返回的响应格式异常，自动重试后仍未恢复。已保留对话和已有文件，"
                      "可发送「继续」重试。")};
  }
  if (Is(err, provider::ErrIncompleteStream)) {
    return {"stream_incomplete", incompleteStreamMessage(partial, lang)};
  }
  if (provider::IsModelNotFound(err)) {
    // Names the configured model, because a session can still carry a model chosen under a
    // previous provider.
    return {"model_not_found",
            Sprintf(Translate(tag,
                              "当前模型服务没有「%s」这个模型，可能是换了服务商后会话还在用之前的"
                              "模型。请在模型选择里换成当前服务商提供的模型后重试。"),
                    cfg.Model)};
  }
  if (const auto* budget = As<fixedPromptBudgetError>(err)) {
    return {"prompt_budget_exhausted", budget->localizedMessage(lang)};
  }
  if (provider::IsRequestTooLarge(err)) {
    return {"request_too_large",
            Translate(tag,
                      "请求内容超过了模型服务（或中转站）允许的大小上限，减少图片后重试仍未成功。"
                      "对话已保留；可以新开会话、减少一次发送的图片或附件，或请服务商调高请求体"
                      "上限。")};
  }
  if (const auto* overflow = As<promptOverflowError>(err)) {
    return {"prompt_too_large",
            Sprintf(Translate(tag,
                              "当前模型的上下文窗口约 %d token，但系统提示（含长期记忆和技能列表）"
                              "和工具说明本身就要约 %d token，压缩对话历史也放不下。请换用上下文更"
                              "大的模型，或关闭不需要的技能和 MCP 工具后重试。这一轮没有发送，对话"
                              "历史没有截断。"),
                    overflow->window, overflow->fixedTokens)};
  }
  // Looked up before the temporary-failure test because both branches below read the status code.
  // It is null when the error holds no API error.
  const auto* api = As<provider::APIError>(err);
  if (temporaryProviderFailure(err)) {
    // A set preflightErr means the failure arose while preparing the context, so a server error is
    // reported as a failed summary. A temporary error with status 503 takes this path; one with
    // status 429 gets the general service message.
    if (cfg.preflightErr && api != nullptr && api->StatusCode >= 500) {
      return {"provider_transient_error",
              Sprintf(Translate(tag, "生成上下文摘要失败：%s"),
                      provider::TemporaryFailureMessageForLanguage(err, lang))};
    }
    return {"provider_transient_error", providerServiceFailureMessage(err, lang)};
  }
  if (api != nullptr) {
    // The permission test comes first, then any known status. A 400 that no earlier test claimed
    // becomes "provider_request_error", and status 0 becomes "provider_unknown_error".
    std::string code = provider::IsPermissionError(err) ? "provider_permission_denied"
                       : api->StatusCode != 0           ? "provider_request_error"
                                                        : "provider_unknown_error";
    return {std::move(code), provider::TemporaryFailureMessageForLanguage(err, lang)};
  }
  // The empty code marks an unclassified failure. failedCall still emits the event, with the raw
  // error text as its message.
  return {"", err.Message()};
}

ReplyStep failedCall(const Context& ctx, const LoopConfig& cfg, ReplyRunState& run,
                     const ModelCallResult& call) {
  const auto& [reply, err] = call;
  // Only a cancellation counts as an interruption. Another context error, such as an expired
  // deadline, goes on to be reported as a failure.
  if (Is(ctx.Err(), Canceled)) return interruptedCall(ctx, cfg, run, reply);
  run.tokenState = tokenUsageState{};
  std::string partial;
  if (reply) {
    // Tool-call markup is filtered out before the text can be saved or returned.
    partial = safeToolText(reply->Content);
    run.tokenState.Record(reply->Usage);
  }
  log::Error("LLM chat failed", "agent", cfg.AgentName, "error", err);
  chatLog(cfg.logWorkspace(), "ERROR", err.Message());
  FailureClass cls = classifyFailedCall(cfg, err, !partial.empty());
  emitError(ctx, cls.code, cls.message);
  // The error is saved when the context is still live or some text was shown. An expired context
  // with no partial text therefore emits its event but leaves the history unchanged.
  if (!ctx.Err() || !partial.empty()) {
    std::string visible = Sprintf(
        Translate(localization::Normalize(cfg.ResponseLanguage), "**错误:** %s"), cls.message);
    // The partial answer goes first, so the saved message reads in the order the user saw it.
    if (!partial.empty()) visible = partial + "\n\n" + visible;
    chatLog(cfg.logWorkspace(), "ASSISTANT (error)", visible);
    provider::Message m;
    m.Role = "assistant";
    m.Content = std::move(visible);
    m.Timestamp = nowMilli(ctx);
    if (auto failed = appendOrFail(ctx, cfg, run, std::move(m))) return *failed;
  }
  // The result's content holds just the partial text, without the error line. The failure itself
  // travels in the step's error.
  return endRun(run, std::move(partial), err);
}

CompactionRetryOutcome compactionRetry(const Context& ctx, LoopConfig& cfg, ReplyRunState& run,
                                       ModelCallResult call, const agentctx::RequestBudget& budget,
                                       LoopRequest& request, int& requests,
                                       const std::function<LoopRequest()>& rebuild) {
  CompactionRetryOutcome out{std::nullopt, std::move(call)};
  // These names refer into out.call, so they follow it when a retry or preflight error replaces
  // its parts.
  const auto& [reply, err] = out.call;
  // Shown text rules out a retry, because a second answer would be streamed after the first. A
  // preflight error already set also rules it out, as does a used-up request budget.
  if (!err || cfg.preflightErr || !isContextLengthError(err) || requests >= kLoopRequestBudget ||
      (reply && !reply->Content.empty())) {
    return out;
  }
  chatLog(cfg.logWorkspace(), "CONTEXT_PREFLIGHT",
          Sprintf("LLM reported context length error: %v. Compacting and retrying once.", err));
  const int64_t window = effectiveContextWindow(cfg);
  // The rejection shows that the request did not fit, so the count is raised to at least the
  // window. With a window of 200000, a count of 150000 becomes 200000 and one of 210000 stays. An
  // unknown window, 0 or less, changes nothing.
  if (window > 0 && run.tokenState.totalTokens < window) run.tokenState.totalTokens = window;
  // Runs before the manager and the view are built from the same config, so they start from the
  // calibrated state.
  calibrateFromOverflow(cfg, budget);
  std::shared_ptr<agentctx::ContextManager> manager = loopContextManager(cfg);
  Result<agentctx::ManagerResult> reduced = manager->BeforeRequest(
      ctx, contextView(cfg, run.history, run.iteration, run.tokenState, budget, true),
      loopPreflightReducer(cfg, request.tools, run.tokenState));
  // Problems during the reduction are also reported through cfg, so these fields are read before
  // the returned result. A failed save comes first because it ends the run.
  if (cfg.persistenceErr) {
    out.end = persistenceFailure(ctx, cfg, run, cfg.persistenceErr);
    return out;
  }
  if (cfg.preflightErr) {
    // The field was unset on entry, so this error is new. It replaces the context-length error,
    // and failedCall will classify it instead.
    out.call.second = cfg.preflightErr;
    return out;
  }
  // A manager failure is only logged; the caller still gets the original context-length error.
  if (!reduced.ok()) {
    log::Warn("context manager forced BeforeRequest error", "manager", manager->Name(), "error",
              reduced.err());
    return out;
  }
  // An unchanged history would produce the same oversized request, so it is not sent again.
  if (!reduced->Changed) return out;
  // Compares the old history with the reduced one, so it has to run before the move below empties
  // the latter.
  if (agentctx::AddedSummary(run.history, reduced->Messages)) noteCompaction(cfg, run.iteration);
  noteReportedCompaction(cfg);
  run.history = std::move(reduced->Messages);
  // The counts, including the raised total above, described the old history and no longer apply.
  run.tokenState = tokenUsageState{};
  if (cfg.Session) {
    // The reduced history is stored before anything is sent. If that fails, no retry is made, and
    // the ending step carries the history already reduced in memory.
    if (Error save = cfg.Session->ReplaceMessages(ctx, run.history)) {
      out.end = persistenceFailure(ctx, cfg, run, save);
      return out;
    }
  }
  // Must follow the history change, since the callback assembles the request from it. It replaces
  // the messages, reminders and tools together.
  request = rebuild();
  out.call = loopChatWithBudget(ctx, cfg, request.messages, request.tools, requests);
  return out;
}

ModelCallResult fewerImagesRetry(const Context& ctx, LoopConfig& cfg, ModelCallResult call,
                                 const std::vector<provider::Message>& history,
                                 LoopRequest& request, int& requests) {
  const auto& [reply, err] = call;
  // The flag limits this to one retry for as long as it stays set in cfg: a later rejection for
  // size is handed straight back.
  if (!err || !provider::IsRequestTooLarge(err) || cfg.requestTooLarge) return call;
  if (reply && !reply->Content.empty()) return call;
  // Set before the messages are built, because the builder receives cfg and applies the tighter
  // image budget through it. It stays set even if the size check below gives up.
  cfg.requestTooLarge = true;
  std::vector<provider::Message> rebuilt =
      buildMessagesWithPending(cfg, history, request.reminders);
  // Only a real saving is worth sending. Going from 8 MB of images to 3 MB is retried, while an
  // equal size, such as a request with no images, keeps the original error.
  if (requestImageBytes(rebuilt) >= requestImageBytes(request.messages)) return call;
  chatLog(cfg.logWorkspace(), "REQUEST_TOO_LARGE",
          Sprintf("LLM request body rejected: %v. Retrying once with fewer images.", err));
  request.messages = std::move(rebuilt);
  return loopChatWithBudget(ctx, cfg, request.messages, request.tools, requests);
}

ReplyStep toolCallMarkupReply(const Context& ctx, const LoopConfig& cfg, ReplyRunState& run,
                              ReplyRetryCounters& counters, const provider::Response& reply,
                              bool tools_offered) {
  emitLoopDelta(ctx, cfg, "\n\n" + std::string(kToolTextNotice) + "\n");
  const std::string safe(TrimSpace(safeToolText(reply.Content)));
  provider::Message m;
  m.Role = "assistant";
  m.Content = safe;
  m.Timestamp = nowMilli(ctx);
  // Both values must be valid JSON: the text goes through jsonString for its quotes, while the
  // boolean can be written literally.
  m.Metadata["outcome"] = jsonString("incomplete");
  m.Metadata["tool_text_rejected"] = json::RawMessage("true");
  if (auto failed = appendOrFail(ctx, cfg, run, std::move(m))) return *failed;
  // Allows two retries, with the counter at 0 and 1; a third such reply ends the run. Without
  // offered tools, a retry also needs a finalize reason, otherwise the run ends at the first one.
  if ((tools_offered || !cfg.finalizeReason.empty()) && counters.toolTextRetries < 2 &&
      anotherIterationRemains(cfg, run)) {
    // The wording depends on whether tools exist in this request. Asking for native calls when
    // they are disabled would invite another unusable reply.
    std::string_view text =
        tools_offered
            ? "The previous response printed tool-call markup instead of using native tool "
              "calls. None of those textual calls executed. Continue the original task using "
              "the provided native tools and their actual schemas. Do not print internal call "
              "syntax or claim those actions succeeded. If execution is unavailable, report the "
              "unfinished work truthfully."
            : "The previous response printed tool-call markup, but tools are disabled for this "
              "final answer and none of those calls executed. Do not request or print any tool "
              "call. Write the final answer in plain prose: what was actually completed, what is "
              "still running or unfinished, and how the user can check or continue it.";
    if (auto failed = appendOrFail(ctx, cfg, run, loopSyntheticReminder(text))) return *failed;
    ++counters.toolTextRetries;
    // A default step has end set to false, which sends the loop to its next iteration.
    return {};
  }
  // The filtered text is already in the history, so only the result and its outcome remain to be
  // filled.
  ReplyStep out = endRun(run, safe, NewError("model returned tool-call markup as ordinary text"));
  out.result.Outcome = "incomplete";
  return out;
}

std::optional<int64_t> anthropicTruncationRetryCalls(const LoopConfig& cfg,
                                                     const ReplyRunState& run,
                                                     const ReplyRetryCounters& counters,
                                                     const provider::Response& reply) {
  // All three conditions identify a plain cut at the token limit. Unsupported content is excluded
  // because anthropicReplyStopped treats it as a stop whatever the finish reason.
  if (reply.RawProtocol != provider::kProtocolAnthropicMessages ||
      reply.FinishReason != "max_tokens" || reply.Extras.contains("unsupported_content")) {
    return std::nullopt;
  }
  int64_t dropped = 0;
  if (auto it = reply.Extras.find("dropped_tool_use"); it != reply.Extras.end()) {
    // An unreadable count is taken as 0, so only the calls present in the reply are counted.
    if (json::Unmarshal(it->second.bytes, &dropped)) dropped = 0;
  }
  // Adds calls already dropped from the reply to those it still holds: 1 dropped and 2 present
  // give 3.
  const int64_t calls = dropped + static_cast<int64_t>(reply.ToolCalls.size());
  // A total of 0 means only text was cut, so there is no call to retry. The retry counter is read
  // but not raised here or in truncatedToolCalls, which leaves that to their caller.
  if (counters.anthropicTruncatedToolRetries >= 2 || !anotherIterationRemains(cfg, run) ||
      calls <= 0) {
    return std::nullopt;
  }
  return calls;
}

ReplyStep truncatedToolCalls(const Context& ctx, const LoopConfig& cfg, ReplyRunState& run,
                             const provider::Response& reply, int64_t calls) {
  // The value -1 shows in the logs that the reply carried no usage.
  const int64_t completion = reply.Usage ? reply.Usage->CompletionTokens : -1;
  log::Warn("LLM response truncated", "agent", cfg.AgentName, "tool_calls", calls,
            "requested_max_tokens", cfg.MaxTokens, "completion_tokens", completion);
  chatLog(cfg.logWorkspace(), "TRUNCATED",
          Sprintf("Response truncated by the output limit (requested max_tokens=%d, "
                  "completion_tokens=%d). Dropped %d incomplete tool call(s).",
                  cfg.MaxTokens, completion, calls));
  // Built from the text alone, not with replyMessage, so neither the cut calls nor the raw payload
  // enter the history and no call is left waiting for a result.
  provider::Message m;
  m.Role = "assistant";
  m.Content = reply.Content;
  if (reply.RawProtocol == provider::kProtocolAnthropicMessages && TrimSpace(m.Content).empty()) {
    // Anthropic's API refuses blank text content, so a reply that was only a tool call needs a
    // placeholder. For other protocols the content is kept as it came.
    m.Content = "[Output limit reached before the tool call was complete.]";
  }
  if (auto failed = appendOrFail(ctx, cfg, run, std::move(m))) return *failed;
  if (auto failed = appendOrFail(
          ctx, cfg, run,
          loopSyntheticReminder(
              "Your previous response was truncated because it exceeded the output token limit. "
              "Your tool call arguments were incomplete and could not be parsed. Please retry "
              "with a shorter approach: write smaller files, split large files into multiple "
              "write_file calls, or reduce the amount of content per tool call."))) {
    return *failed;
  }
  emitLoopDelta(ctx, cfg, kTruncationNotice);
  return {};
}

bool anthropicReplyStopped(const provider::Response& reply) {
  if (reply.RawProtocol != provider::kProtocolAnthropicMessages) return false;
  // Takes precedence over the finish reason, so even an "end_turn" reply counts as stopped.
  if (reply.Extras.contains("unsupported_content")) return true;
  // Anything outside these three values is a stop: "max_tokens" and an empty reason both give
  // true.
  return reply.FinishReason != "tool_use" && reply.FinishReason != "end_turn" &&
         reply.FinishReason != "stop_sequence";
}

ReplyStep stoppedAnthropicReply(const Context& ctx, const LoopConfig& cfg, ReplyRunState& run,
                                const provider::Response& reply) {
  const std::string outcome(anthropicTerminalOutcome(reply));
  provider::Message m = replyMessage(reply);
  m.Metadata = mergeTerminalMetadata({}, outcome, reply.FinishReason);
  if (auto failed = appendOrFail(ctx, cfg, run, std::move(m))) return *failed;
  // The calls were saved with the message above, so each one gets a refusal directly after it to
  // keep calls and results paired.
  for (const provider::ToolCall& call : reply.ToolCalls) {
    if (auto failed =
            appendOrFail(ctx, cfg, run, refusalResult(call, std::string(kNotAuthorizedRefusal)))) {
      return *failed;
    }
  }
  // A stopped reply ends the run with an error that names the reason. Otherwise, as with tool
  // calls under "end_turn", the run ends below without an error and reports its edited files.
  if (anthropicReplyStopped(reply)) {
    ReplyStep out =
        endRun(run, reply.Content, Errorf("Anthropic response stopped: %s", reply.FinishReason));
    out.result.Outcome = outcome;
    out.result.ProviderStopReason = reply.FinishReason;
    return out;
  }
  emitEditedFiles(ctx, EditedFilesRun{.IsSubAgent = cfg.IsSubAgent,
                                      .IsBackgroundWake = cfg.IsBackgroundWake,
                                      .Registry = cfg.Registry.get()});
  return endRun(run, reply.Content, Error());
}

std::optional<ReplyStep> malformedToolCallReply(const Context& ctx, const LoopConfig& cfg,
                                                ReplyRunState& run, ReplyRetryCounters& counters,
                                                const provider::Response& reply) {
  // Gives the full call list with repaired arguments, the parse error and the first bad call in
  // its original form. No parse error means the reply can be used normally.
  auto [sanitized, parse_err, first] = sanitizeMalformedToolCalls(reply.ToolCalls);
  if (!parse_err) return std::nullopt;
  log::Warn("invalid tool call arguments", "agent", cfg.AgentName, "tool", first.Function.Name,
            "call_id", first.ID, "error", parse_err);
  chatLog(cfg.logWorkspace(), "MALFORMED_TOOL_CALL",
          Sprintf("tool=%s call_id=%s args=%q error=%v — recording sanitized tool-call transcript "
                  "and asking model to retry",
                  first.Function.Name, first.ID, first.Function.Arguments, parse_err));
  provider::Message m = replyMessage(reply);
  m.ToolCalls = sanitized;
  m.Timestamp = nowMilli(ctx);
  // The raw payload still holds the broken arguments and would contradict the sanitized calls, so
  // it is dropped along with its protocol.
  m.RawAssistant = json::RawMessage();
  m.RawProtocol.clear();
  if (reply.RawProtocol == provider::kProtocolOpenAIChatCompletions) {
    json::RawMessage raw = provider::RawAssistantWithToolCalls(reply.RawAssistant, sanitized);
    // For this protocol the payload can be rebuilt around the sanitized calls. If that yields
    // nothing, both raw fields stay empty, since one without the other would be inconsistent.
    if (!raw.empty()) {
      m.RawAssistant = std::move(raw);
      m.RawProtocol = reply.RawProtocol;
    }
  }
  if (auto failed = appendOrFail(ctx, cfg, run, std::move(m))) return *failed;
  // One bad call refuses the whole reply: well-formed calls beside it are not run either, and each
  // gets its own error result.
  for (const provider::ToolCall& call : sanitized) {
    std::string text =
        call.ID == first.ID
            ? Sprintf(
                  "[tool_error]\nTool %q was not executed because its arguments were "
                  "malformed JSON: %s\nRetry with one complete JSON object using "
                  "double-quoted property names, and escape every double quote inside a "
                  "string value as \\\".",
                  call.Function.Name,
                  describeMalformedArguments(first.Function.Arguments, parse_err))
            : Sprintf(
                  "[tool_error]\nTool %q was not executed because the model produced "
                  "malformed JSON in this assistant response. The sanitized "
                  "tool_call.arguments object preserves the original malformed arguments "
                  "and parse error. Retry with complete, valid JSON arguments.",
                  call.Function.Name);
    emitLoopToolCallBegin(ctx, cfg, call.ID, call.Function.Name, call.Function.Arguments);
    if (auto failed = appendOrFail(ctx, cfg, run, refusalResult(call, text))) return *failed;
    emitLoopToolCallEnd(ctx, cfg, call.ID, call.Function.Name, text, true);
  }
  // Raised before the test, so replies 1 and 2 in a row get a reminder and reply 3 ends the run
  // with a count of 3.
  ++counters.malformedToolCallReplies;
  if (counters.malformedToolCallReplies < 3) {
    if (auto failed = appendOrFail(
            ctx, cfg, run,
            loopSyntheticReminder(Sprintf(
                "Your previous tool call to %q had invalid JSON arguments and was not executed. "
                "Tool call arguments must be a complete JSON object with double-quoted property "
                "names, and every double quote inside a string value must be escaped as \\\". "
                "Please retry the tool call with valid JSON, or explain the issue without using "
                "a tool.",
                first.Function.Name)))) {
      return *failed;
    }
    return ReplyStep{};
  }
  const int count = counters.malformedToolCallReplies;
  std::string text = malformedToolCallMessage(cfg.ResponseLanguage, count);
  chatLog(cfg.Workspace, "ERROR", text);
  emitError(ctx, "tool_call_invalid", text);
  provider::Message shown;
  shown.Role = "assistant";
  // The saved message carries the error prefix; the run's result below holds the bare text.
  shown.Content = "**错误:** " + text;
  shown.Timestamp = nowMilli(ctx);
  if (auto failed = appendOrFail(ctx, cfg, run, std::move(shown))) return *failed;
  return endRun(run, std::move(text),
                Errorf("model sent malformed tool call arguments in %d replies in a row", count));
}

ReplyStep outputLimitReply(const Context& ctx, const LoopConfig& cfg, ReplyRunState& run,
                           ReplyRetryCounters& counters, const provider::Response& reply) {
  // Counted from 1 for the logs, while run.iteration starts at 0.
  const int64_t iteration = run.iteration + 1;
  if (!counters.outputLimitRetries) {
    log::Warn("LLM output budget exhausted before visible output", "agent", cfg.AgentName,
              "iteration", iteration, "finish_reason", reply.FinishReason);
    chatLog(cfg.logWorkspace(), "OUTPUT_LIMIT_RETRY",
            Sprintf("Response used the output budget before producing visible content/tool "
                    "calls (finish_reason=%q, max_tokens=%d).",
                    reply.FinishReason, cfg.MaxTokens));
    provider::Message m = replyMessage(reply);
    // The calls will not be executed, so they are removed from the saved message and need no
    // results. Its thinking is kept.
    m.ToolCalls.clear();
    m.Timestamp = nowMilli(ctx);
    if (auto failed = appendOrFail(ctx, cfg, run, std::move(m))) return *failed;
    if (auto failed = appendOrFail(
            ctx, cfg, run,
            loopSyntheticReminder(
                "Your previous response used the output token budget before producing a "
                "visible answer or tool call. Continue now without repeating hidden reasoning. "
                "If work remains, call the next appropriate tool. If you already know the "
                "answer, provide a concise visible final answer in message content."))) {
      return *failed;
    }
    // Sent once both messages are saved, so the user is not told of a retry that a failed save has
    // prevented.
    emitLoopDelta(ctx, cfg, kThinkingNotice);
    // These steps never clear the flag, so the next reply of this kind that reaches this function
    // ends the run.
    counters.outputLimitRetries = true;
    return {};
  }
  log::Warn("LLM output budget exhausted repeatedly", "agent", cfg.AgentName, "iteration",
            iteration, "finish_reason", reply.FinishReason);
  chatLog(cfg.logWorkspace(), "OUTPUT_LIMIT_ERROR", kThinkingStop);
  // The stop text is streamed in brackets and returned plain as the result's content. It is not
  // added to the history.
  emitLoopDelta(ctx, cfg, "\n[" + std::string(kThinkingStop) + "]\n");
  return endRun(run, std::string(kThinkingStop),
                NewError("model output truncated before visible response"));
}

ReplyStep emptyReply(const Context& ctx, const LoopConfig& cfg, ReplyRunState& run,
                     ReplyRetryCounters& counters, const provider::Response& reply) {
  const int64_t iteration = run.iteration + 1;
  // On the last iteration the retry is skipped even if it was never used, because no further
  // request could answer the reminder.
  if (!counters.emptyResponseRetries && anotherIterationRemains(cfg, run)) {
    log::Warn("model returned no visible content or tool calls; retrying", "agent", cfg.AgentName,
              "iteration", iteration, "finish_reason", reply.FinishReason);
    chatLog(cfg.logWorkspace(), "EMPTY_RESPONSE_RETRY",
            Sprintf("Model returned no visible content or tool calls (finish_reason=%q); "
                    "retrying once.",
                    reply.FinishReason));
    // Only the reminder is saved. The reply had nothing visible, so no blank assistant message is
    // placed before it.
    if (auto failed = appendOrFail(
            ctx, cfg, run,
            systemReminderMessage(
                "Your previous response contained no visible answer or tool call. Continue now: "
                "call an appropriate tool if work remains, or provide a concise final answer in "
                "message content. Do not respond with reasoning only."))) {
      return *failed;
    }
    emitLoopDelta(ctx, cfg, kEmptyReplyNotice);
    counters.emptyResponseRetries = true;
    return {};
  }
  log::Warn("model returned empty response", "agent", cfg.AgentName, "iteration", iteration,
            "finish_reason", reply.FinishReason);
  chatLog(cfg.logWorkspace(), "EMPTY_RESPONSE_ERROR", kEmptyReplyStop);
  emitError(ctx, "empty_model_response", std::string(kEmptyReplyStop));
  emitLoopDelta(ctx, cfg, kEmptyReplyStop);
  // Saved as an assistant message too, so the stored conversation shows why the turn ended.
  provider::Message m;
  m.Role = "assistant";
  m.Content = std::string(kEmptyReplyStop);
  m.Timestamp = nowMilli(ctx);
  if (auto failed = appendOrFail(ctx, cfg, run, std::move(m))) return *failed;
  return endRun(run, std::string(kEmptyReplyStop),
                NewError("model returned no visible content or tool calls"));
}

}  // namespace quelt::agent
