// What the turn loop does when an iteration gets no usable reply: the model call failed, the run
// was interrupted, or the reply cannot be used as it came (tool-call markup in the text, tool
// calls cut at the output limit, a stopped Anthropic reply, malformed tool arguments, an output
// budget spent on thinking, an empty reply). Each step either passes to the next iteration
// (after saving what it must and, for retries, a reminder for the model) or ends the run with
// its result, error and error event. Also the two ways out every loop step shares: the
// persistence failure and the interruption.
//
// The steps run on the loop's task and change only the run state handed to them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agentctx/token_estimate.h"
#include "agent/loop/loop_config.h"
#include "agent/loop/model_call.h"
#include "base/context.h"
#include "base/error.h"
#include "protocol/run_records.h"
#include "provider/message.h"

namespace quelt::agent {

// The parts of a run's state these steps read and change; the loop owns them.
struct ReplyRunState {
  std::vector<provider::Message>& history;
  tokenUsageState& tokenState;
  // Tool calls whose results were recorded in this run.
  int64_t totalToolCalls = 0;
  // The iteration index (from 0).
  int64_t iteration = 0;
  // The run's usage report; unset gives results without usage.
  std::function<std::optional<protocol::Usage>()> usage;
};

// The retry counters of a run; none is reset by these steps except where each says.
struct ReplyRetryCounters {
  int toolTextRetries = 0;
  // Back to 0 after every tool batch (the loop does that).
  int anthropicTruncatedToolRetries = 0;
  bool outputLimitRetries = false;
  // Back to false with every reply that has tool calls (the loop does that).
  bool emptyResponseRetries = false;
  // Back to 0 with every reply whose arguments are well formed (the loop does that).
  int malformedToolCallReplies = 0;
};

// How a step leaves the iteration: on to the next one, or out of the run.
struct ReplyStep {
  bool end = false;
  LoopResult result;
  Error err;
};

// The error codes of the loop's error events for a failed model call.
struct FailureClass {
  std::string code;  // empty for an unclassified failure
  std::string message;
};

// A save to the session failed: "无法保存会话状态：%v", event "session_metadata_persist_failed".
ReplyStep persistenceFailure(const Context& ctx, const LoopConfig& cfg, const ReplyRunState& run,
                             const Error& save_err);
// The run was cancelled while the model call failed: the text streamed so far is kept.
ReplyStep interruptedCall(const Context& ctx, const LoopConfig& cfg, ReplyRunState& run,
                          const std::optional<provider::Response>& reply);
// The configuration has no provider.
ReplyStep noProvider(const ReplyRunState& run);

// The code and user text of a failed call (the table of error events); partial: the failed
// reply had shown text.
FailureClass classifyFailedCall(const LoopConfig& cfg, const Error& err, bool partial);

// The model call failed after its retries (an interruption when ctx is cancelled): records the
// partial text, emits the error event, saves the visible error and ends the run.
ReplyStep failedCall(const Context& ctx, const LoopConfig& cfg, ReplyRunState& run,
                     const ModelCallResult& call);

// One request as the loop sent it: the messages, the reminders it carries that are recorded once
// the call succeeds, and the tool definitions.
struct LoopRequest {
  std::vector<provider::Message> messages;
  std::vector<provider::Message> reminders;
  std::vector<provider::Tool> tools;
};

// The one retry after a context-length error: the context manager reduces the history, forced,
// and the request is assembled again (rebuild, from the changed history) and sent with the same
// counter. ctx is the iteration's context without the summary-request builder; budget is the
// rejected request's. On a retry, request is replaced by the rebuilt one and the returned outcome
// replaces call. A failed save ends the run (the returned step).
struct CompactionRetryOutcome {
  std::optional<ReplyStep> end;
  ModelCallResult call;
};
CompactionRetryOutcome compactionRetry(const Context& ctx, LoopConfig& cfg, ReplyRunState& run,
                                       ModelCallResult call, const agentctx::RequestBudget& budget,
                                       LoopRequest& request, int& requests,
                                       const std::function<LoopRequest()>& rebuild);

// The one retry with fewer images after a request rejected as too large: the request is built
// again from history under the strict image budget, carrying the same pending reminders (so
// what the loop records as delivered is what the retried request carried), and sent with the
// same counter when it holds fewer image bytes. On a retry, request's messages are replaced.
// Returns the retried call's outcome, or call unchanged when the retry does not apply.
ModelCallResult fewerImagesRetry(const Context& ctx, LoopConfig& cfg, ModelCallResult call,
                                 const std::vector<provider::Message>& history,
                                 LoopRequest& request, int& requests);

// The reply's text carries tool-call markup. tools_offered: this request offered tools.
ReplyStep toolCallMarkupReply(const Context& ctx, const LoopConfig& cfg, ReplyRunState& run,
                              ReplyRetryCounters& counters, const provider::Response& reply,
                              bool tools_offered);

// An Anthropic reply cut at "max_tokens" that may be retried: the number of calls to report, or
// nullopt when the reply is a stopped reply instead.
std::optional<int64_t> anthropicTruncationRetryCalls(const LoopConfig& cfg,
                                                     const ReplyRunState& run,
                                                     const ReplyRetryCounters& counters,
                                                     const provider::Response& reply);
// Tool calls cut by the output limit: the reply is kept without them and the model is asked to
// retry in smaller steps.
ReplyStep truncatedToolCalls(const Context& ctx, const LoopConfig& cfg, ReplyRunState& run,
                             const provider::Response& reply, int64_t calls);
// Whether an Anthropic reply stopped (its extras carry "unsupported_content", or it ended for a
// reason other than a tool use, an end of turn or a stop sequence).
bool anthropicReplyStopped(const provider::Response& reply);
// A stopped Anthropic reply, or one with tool calls without the finish reason "tool_use".
ReplyStep stoppedAnthropicReply(const Context& ctx, const LoopConfig& cfg, ReplyRunState& run,
                                const provider::Response& reply);

// A reply with malformed tool arguments; nullopt when its arguments are well formed.
std::optional<ReplyStep> malformedToolCallReply(const Context& ctx, const LoopConfig& cfg,
                                                ReplyRunState& run, ReplyRetryCounters& counters,
                                                const provider::Response& reply);

// The output budget ran out before anything visible.
ReplyStep outputLimitReply(const Context& ctx, const LoopConfig& cfg, ReplyRunState& run,
                           ReplyRetryCounters& counters, const provider::Response& reply);
// No tool calls and a blank content.
ReplyStep emptyReply(const Context& ctx, const LoopConfig& cfg, ReplyRunState& run,
                     ReplyRetryCounters& counters, const provider::Response& reply);

}  // namespace quelt::agent
