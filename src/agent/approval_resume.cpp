/*
 * Finishes a turn that stopped for a user's approval or answer: it finds the waiting tool calls in
 * the stored history, obtains their results, stores them and lets the model continue. The batch
 * path and the single path both claim the run with beginContinuation, do their work in a body
 * function and close with finishContinuation. The batch path also compares the current message
 * view with the archive, so that a batch which either view shows as continued is repaired and not
 * run again. Results are stored before they are announced, and the model continues after that.
 */
#include "agent/approval_resume.h"

#include <set>
#include <utility>

#include "agent/agent.h"
#include "agent/logs/chat_log.h"
#include "agent/loop/approval_batch_results.h"
#include "agent/loop/loop_config.h"
#include "agent/loop/loop_events.h"
#include "agent/loop/tool_call_repair.h"
#include "agent/loop/tool_call_run.h"
#include "agent/run/run_session_id.h"
#include "agent/run/run_work.h"
#include "agent/tool_call_continuation.h"
#include "agent/turn/file_change_set.h"
#include "agent/turn/language.h"
#include "agent/turn/user_context.h"
#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "base/time.h"
#include "protocol/turn_events.h"
#include "tools/ask_user.h"
#include "tools/context_values.h"
#include "tools/halvikai_auth.h"
#include "tools/registry.h"
#include "tools/task_execution_constraint.h"
#include "tools/tasks.h"

namespace quelt::agent {

namespace {

bool isAssistant(const provider::Message& m) { return m.Role == "assistant"; }

// Whether an assistant message follows position index.
bool assistantAfter(const std::vector<provider::Message>& messages, int index) {
  // A later assistant message is the sign used throughout the batch path that the turn has gone
  // on, so the tools of the batch must not run again.
  for (size_t i = static_cast<size_t>(index) + 1; i < messages.size(); ++i) {
    if (isAssistant(messages[i])) return true;
  }
  return false;
}

// Results already stored for these calls, by call id. The messages are copied, so the map does not
// depend on the source list afterwards. An index below 0 means that the batch is not in the list
// and gives an empty map.
std::map<std::string, provider::Message> storedResults(
    const std::vector<provider::Message>& messages, int index,
    const std::vector<provider::ToolCall>& calls) {
  std::map<std::string, provider::Message> out;
  if (index < 0) return out;
  for (const auto& [id, message] :
       existingApprovalBatchResults(messages, static_cast<size_t>(index), calls)) {
    out.emplace(id, *message);
  }
  return out;
}

// The failure flag goes into ToolResultError and Metadata stays empty, which is how the record
// step of the batch sees that is_error still has to be added.
provider::Message toolResultMessage(const provider::ToolCall& call, std::string content,
                                    std::vector<provider::ContentPart> parts, bool failed) {
  provider::Message m;
  m.Role = "tool";
  m.ToolCallID = call.ID;
  m.Name = call.Function.Name;
  m.Content = std::move(content);
  m.ToolResultParts = std::move(parts);
  m.ToolResultError = failed;
  m.Timestamp = Time::Now().UnixMilli();
  return m;
}

void setIsErrorMetadata(provider::Message& m, bool is_error) {
  m.Metadata["is_error"] = json::RawMessage(is_error ? "true" : "false");
}

// The chat log of a session's tool results; none on the hosted engine.
std::string chatLogDir(const RuntimeProfile& profile, const session::Session& session) {
  return profile == kRuntimeProfileWeb ? std::string() : session.Dir();
}

struct recoveredExecution {
  std::string content;
  std::vector<provider::ContentPart> parts;
  bool isError = false;
  Error err;
};

}  // namespace

// ---- texts ----

std::string approvalStartedBeforeRestartText(const std::string& tool) {
  // The wording says unknown and not failed, because a call that had started may have taken effect
  // before the process stopped.
  return Sprintf(
      "[tool_error]\n工具 %q "
      "在进程重启前已经开始执行，但没有记录结果；执行结果未知。为避免重复副作用，未自动重新执行。",
      tool);
}
std::string approvalDeniedText(const std::string& tool) {
  return Sprintf("[tool_error]\n用户拒绝了工具 %q 的执行。", tool);
}
std::string approvalSameBatchText(const std::string& tool) {
  return Sprintf(
      "[tool_error]\n工具 %q "
      "属于同一批次，但没有可恢复的审批状态或已记录结果；执行结果未知，未自动重新执行。",
      tool);
}
std::string approvalAlreadyAnsweredText(const std::string& tool) {
  return Sprintf(
      "[tool_error]\n工具 %q 已有后续回复，但两份会话记录都缺少执行结果；结果未知，未重新执行。",
      tool);
}

// ---- locating a batch ----

bool approvalBatchManifestMatches(const std::vector<provider::ToolCall>& calls,
                                  const std::vector<tools::ApprovalBatchToolCall>& manifest,
                                  const std::map<std::string, PendingApprovalBatchCall>& pending) {
  // Entries are compared position by position, so the same calls in another order do not match.
  // White space around the arguments is ignored.
  if (manifest.size() != calls.size()) return false;
  size_t required = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    const tools::ApprovalBatchToolCall& entry = manifest[i];
    const provider::ToolCall& call = calls[i];
    if (entry.ToolCallID != call.ID || entry.ToolName != call.Function.Name) return false;
    if (TrimSpace(entry.Arguments) != TrimSpace(call.Function.Arguments)) return false;
    if (entry.ApprovalRequired != pending.contains(entry.ToolCallID)) return false;
    required += entry.ApprovalRequired;
  }
  // Catches pending calls that the manifest lacks: with A pending and required, B not required and
  // C pending but not listed, the loop passes, but required is 1 against 2 pending calls.
  return required == pending.size();
}

// Searches from the newest message back for one assistant message that holds all the pending
// calls, so the latest match wins. The result has found unset when the pending list is empty or
// contradictory, or when no message fits.
LocatedApprovalBatch locateApprovalBatch(const std::vector<provider::Message>& messages,
                                         const std::string& batch_id,
                                         const std::vector<PendingApprovalBatchCall>& calls) {
  LocatedApprovalBatch out;
  if (calls.empty()) return out;
  for (const PendingApprovalBatchCall& call : calls) {
    PendingApprovalBatchCall indexed = call;
    // Ids are trimmed before they become keys. A blank or repeated id makes the whole request
    // unusable, since each pending call has to stand for exactly one call in the message.
    indexed.ToolCallID = std::string(TrimSpace(call.ToolCallID));
    if (indexed.ToolCallID.empty()) return LocatedApprovalBatch{};
    if (!out.pending.emplace(indexed.ToolCallID, indexed).second) return LocatedApprovalBatch{};
  }
  for (int i = static_cast<int>(messages.size()) - 1; i >= 0; --i) {
    const provider::Message& m = messages[static_cast<size_t>(i)];
    if (!isAssistant(m) || m.ToolCalls.empty()) continue;
    // With a batch id, the message must also carry that id and a matching manifest in its
    // metadata. Without one, the ids, names and arguments of the calls decide alone.
    if (!batch_id.empty()) {
      auto [context, ok] = tools::ApprovalBatchContextFromMetadata(m.Metadata);
      if (!ok || context.BatchID != batch_id ||
          !approvalBatchManifestMatches(m.ToolCalls, context.ToolCalls, out.pending)) {
        continue;
      }
    }
    std::set<std::string> seen;
    size_t matched = 0;
    bool usable = true;
    // Calls outside the pending set are passed over, as a batch may mix calls with and without
    // approval. A blank or repeated id rules the message out, because results are tied to calls by
    // id.
    for (const provider::ToolCall& call : m.ToolCalls) {
      if (call.ID.empty() || !seen.insert(call.ID).second) {
        usable = false;
        break;
      }
      auto p = out.pending.find(call.ID);
      if (p == out.pending.end()) continue;
      if (call.Function.Name != TrimSpace(p->second.ToolName) ||
          TrimSpace(call.Function.Arguments) != TrimSpace(p->second.Args)) {
        usable = false;
        break;
      }
      ++matched;
    }
    // With A and B pending and only A in this message, matched is 1 against 2, and the search goes
    // on to older messages.
    if (!usable || matched != out.pending.size()) continue;
    out.index = i;
    out.found = true;
    out.message = m;
    return out;
  }
  return out;
}

// ---- results ----

approvalBatchResult newApprovalBatchSyntheticResult(const provider::ToolCall& call,
                                                    const std::string& content) {
  // The result counts as failed in the message and in the slot, so a call without a real outcome
  // is not taken for a success.
  return approvalBatchResult{toolResultMessage(call, content, {}, true), true};
}

// Gives one slot per call in call order. A result from first wins over one from second, because
// emplace leaves an existing key alone, so callers pass the view that holds the continuation
// first. A call found in neither gets a synthetic error.
std::vector<approvalBatchResult> completedApprovalBatchResults(
    const std::vector<provider::ToolCall>& calls, const std::vector<provider::Message>& first,
    int first_index, const std::vector<provider::Message>& second, int second_index) {
  std::map<std::string, provider::Message> gathered = storedResults(first, first_index, calls);
  for (auto& [id, message] : storedResults(second, second_index, calls)) {
    gathered.emplace(id, std::move(message));
  }
  std::vector<approvalBatchResult> slots;
  slots.reserve(calls.size());
  for (const provider::ToolCall& call : calls) {
    auto it = gathered.find(call.ID);
    if (it != gathered.end()) {
      slots.push_back({it->second, toolMessageFailed(it->second)});
    } else {
      slots.push_back(
          newApprovalBatchSyntheticResult(call, approvalAlreadyAnsweredText(call.Function.Name)));
    }
  }
  return slots;
}

// Indexes the results that came with the resume request for calls without an approval entry. The
// first entry that does not fit fails the whole list, so no part of it is used.
Result<std::map<std::string, PendingApprovalBatchResult>> validateRecoveredApprovalBatchResults(
    const std::vector<provider::ToolCall>& calls,
    const std::map<std::string, PendingApprovalBatchCall>& pending,
    const std::vector<PendingApprovalBatchResult>& recovered) {
  std::map<std::string, PendingApprovalBatchResult> out;
  if (recovered.empty()) return out;
  std::map<std::string, std::string> names;
  for (const provider::ToolCall& call : calls) names.emplace(call.ID, call.Function.Name);
  for (const PendingApprovalBatchResult& result : recovered) {
    PendingApprovalBatchResult r = result;
    r.ToolCallID = std::string(TrimSpace(r.ToolCallID));
    r.ToolName = std::string(TrimSpace(r.ToolName));
    auto name = names.find(r.ToolCallID);
    if (r.ToolCallID.empty() || name == names.end()) {
      return Errorf("recovered result does not belong to approval batch tool call %q",
                    r.ToolCallID);
    }
    // The approval state alone decides a pending call; otherwise a recovered result could make a
    // denied call look executed.
    if (pending.contains(r.ToolCallID)) {
      return Errorf("recovered result cannot override approval state for tool call %q",
                    r.ToolCallID);
    }
    if (r.ToolName != name->second) {
      return Errorf("recovered result tool name %q does not match %q", r.ToolName, name->second);
    }
    if (out.contains(r.ToolCallID)) {
      return Errorf("duplicate recovered result for tool call %q", r.ToolCallID);
    }
    out.emplace(r.ToolCallID, std::move(r));
  }
  return out;
}

// Puts the batch's results directly after its assistant message, in slot order; t must be the
// valid index of that message. A list of call A+B, user, result B with both slots filled becomes
// call A+B, result A, result B, user.
std::vector<provider::Message> canonicalizeApprovalBatchTranscript(
    const std::vector<provider::Message>& messages, int t,
    const std::vector<provider::ToolCall>& calls, const std::vector<approvalBatchResult>& slots) {
  std::set<std::string> ids;
  for (const provider::ToolCall& call : calls) ids.insert(call.ID);
  const size_t at = static_cast<size_t>(t);
  size_t end = messages.size();
  // The batch's own stretch ends at the next assistant message. From there on messages are copied
  // unchanged, even a tool result with one of these ids.
  for (size_t i = at + 1; i < messages.size(); ++i) {
    if (isAssistant(messages[i])) {
      end = i;
      break;
    }
  }
  std::vector<provider::Message> out(messages.begin(),
                                     messages.begin() + static_cast<long>(at) + 1);
  for (const approvalBatchResult& slot : slots) {
    // An empty call id marks a slot that is not filled yet. Leaving it out lets a partly finished
    // batch be written.
    if (!slot.message.ToolCallID.empty()) out.push_back(slot.message);
  }
  for (size_t i = at + 1; i < end; ++i) {
    const provider::Message& m = messages[i];
    if (m.Role == "tool" && ids.contains(m.ToolCallID)) continue;
    out.push_back(m);
  }
  out.insert(out.end(), messages.begin() + static_cast<long>(end), messages.end());
  return out;
}

// Finds the call for a request that came without an id. The newest assistant message with an
// unanswered call of the same name and arguments wins, and within it the first such call; the
// result is empty when nothing fits.
std::string inferPendingToolCallID(const std::vector<provider::Message>& messages,
                                   const std::string& tool_name, const std::string& args) {
  std::set<std::string> answered;
  for (const provider::Message& m : messages) {
    if (m.Role == "tool" && !m.ToolCallID.empty()) answered.insert(m.ToolCallID);
  }
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!isAssistant(*it)) continue;
    for (const provider::ToolCall& call : it->ToolCalls) {
      if (answered.contains(call.ID) || call.Function.Name != tool_name) continue;
      if (TrimSpace(call.Function.Arguments) == TrimSpace(args)) return call.ID;
    }
  }
  return "";
}

namespace {

// The same search as inferPendingToolCallID, but by the tool name ask_user alone, without
// comparing arguments.
std::string inferPendingAskUserID(const std::vector<provider::Message>& messages) {
  std::set<std::string> answered;
  for (const provider::Message& m : messages) {
    if (m.Role == "tool" && !m.ToolCallID.empty()) answered.insert(m.ToolCallID);
  }
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!isAssistant(*it)) continue;
    for (const provider::ToolCall& call : it->ToolCalls) {
      if (!answered.contains(call.ID) && call.Function.Name == "ask_user") return call.ID;
    }
  }
  return "";
}

// Closes a started signal exactly once.
struct startedSignal {
  std::optional<Chan<bool>> ch;
  bool closed = false;
  void close() {
    // The signal is closed once the run is owned and again by the scope exit, so the second call
    // has to do nothing.
    if (closed) return;
    closed = true;
    if (ch) ch->Close();
  }
};

}  // namespace

// ---- the Agent's side ----

RecoveredToolOutcome Agent::executeRecoveredApprovedToolTyped(const Context& ctx,
                                                              const provider::ToolCall& call) {
  Context call_ctx = ctx;
  if (!call.ID.empty()) call_ctx = tools::WithToolCallID(call_ctx, call.ID);
  const std::string& name = call.Function.Name;
  std::chrono::milliseconds limit = defaults_.toolTimeout;
  // These two tools run without a deadline. A limit of 0 or less means none, whether it is set
  // here or comes from the defaults.
  if (name == "spawn_agent" || name == "request_cloud_computer_upgrade") {
    limit = std::chrono::milliseconds(0);
  }
  CancelFunc release_deadline = [] {};
  if (limit.count() > 0) {
    auto [deadline_ctx, cancel] = WithTimeout(call_ctx, limit);
    call_ctx = deadline_ctx;
    release_deadline = cancel;
  }
  ScopeExit release_on_exit{[&] { release_deadline(); }};

  auto [release_work, refused] = acquireRunWork(call_ctx);
  // A refusal ends the call before the tool starts. Otherwise the task takes over release_work and
  // calls it when the tool returns, even if nobody waits for the outcome any more.
  if (refused) return {Sprintf("[tool %s canceled]", name), {}, true, refused};

  // Room for one value lets the task hand over its outcome and end when the receiver has already
  // left.
  Chan<RecoveredToolOutcome> outcome(1);
  // The task shares ownership of the registry, so the registry outlives a call that is no longer
  // waited for. It must not be null here; the execute step of the batch checks that before
  // calling.
  std::shared_ptr<tools::Registry> registry = registry_;
  std::string args = call.Function.Arguments;
  // The task is not waited for: a call that outlives its limit ends on its own, and its outcome
  // is dropped.
  goToolCallTask([registry, call_ctx, name, args, outcome, release_work = release_work] {
    tools::TypedResult r = registry->ExecuteApprovedTyped(call_ctx, name, args);
    outcome.TrySend(
        RecoveredToolOutcome{r.result.Text, r.result.ContentParts, r.result.IsError, r.err});
    release_work();
  });
  if (std::optional<RecoveredToolOutcome> got = outcome.Recv(call_ctx)) return *got;
  // A timeout is reported only when this call's own limit ran out. If ctx has ended as well, the
  // call is reported as cancelled below.
  if (Is(call_ctx.Err(), DeadlineExceeded) && limit.count() > 0 && !ctx.Err()) {
    const std::string shown = FormatDuration(limit);
    log::Warn("recovered approval tool execution timed out", "tool", name, "tool_call_id", call.ID,
              "timeout", shown);
    return {
        Sprintf("[tool_error]\n工具 %q 的恢复执行在 %s 后超时；已停止等待该执行。", name, shown),
        {},
        true,
        Errorf("tool execution timed out after %s", shown)};
  }
  return {Sprintf("[tool_error]\n工具 %q 的恢复执行已取消。", name), {}, true, call_ctx.Err()};
}

Error Agent::ResumeApprovalBatchWithStarted(const Context& ctx, PendingApprovalBatch pending,
                                            std::optional<Chan<bool>> started) {
  // The signal is closed on every way out, refusals included, so a waiting caller is not left
  // hanging, but its closing alone does not mean success.
  startedSignal signal{std::move(started)};
  ScopeExit close_started{[&] { signal.close(); }};
  const std::string sid(TrimSpace(pending.SessionID));
  if (sid.empty()) return NewError("approval batch resume requires a session id");
  if (!sessions_) return NewError("approval batch resume requires a session manager");
  std::vector<std::string> ids{pending.BatchID};
  for (const PendingApprovalBatchCall& call : pending.Calls) ids.push_back(call.ToolCallID);
  const std::string run_id = continuationRunID(pending.OpID, ids);
  Result<std::string> canonical = canonicalRunSessionID(sid);
  if (!canonical.ok()) return canonical.err();

  // The run must outlive the request that started it, so the caller's cancellation is cut off
  // first. The new cancel goes to beginContinuation and is called here at the end.
  auto [base_ctx, cancel] = WithCancel(WithoutCancel(ctx));
  ContinuationStart start =
      beginContinuation(base_ctx, *canonical, pending.UserID, run_id, pending.Model, cancel);
  // Starts as a no-op and is replaced by the body, so it can be called below even if no session
  // was acquired.
  std::function<void()> release_session = [] {};
  Error err;
  Context run_ctx = start.ctx;
  // The body runs only with an owner and no error. Without an owner and without an error nothing
  // runs, and the caller gets an empty error.
  if (start.err || !start.owner) {
    err = start.err;
    if (Is(err, ErrSessionBusy)) err = ErrApprovalBatchSessionBusy;
  } else {
    // Signalled before the body, so the caller learns that the run has begun without waiting for
    // the tools or the model.
    signal.close();
    err = resumeApprovalBatchBody(run_ctx, pending, *canonical, sid, start, release_session);
  }
  // The session is given back before the continuation is finished, and cancel comes last because
  // finishContinuation still uses run_ctx. The body received run_ctx by reference, so it may carry
  // values added there.
  release_session();
  finishContinuation(run_ctx, *canonical, start.owner, err);
  cancel();
  return err;
}

// Settles the batch in one of three ways: it repairs the stored views if the turn has already gone
// on, fails if the batch cannot be located, or obtains the outstanding results and continues.
Error Agent::resumeApprovalBatchBody(Context& run_ctx, const PendingApprovalBatch& pending,
                                     const std::string& canonical, const std::string& sid,
                                     const ContinuationStart& start,
                                     std::function<void()>& release_session) {
  std::pair<std::shared_ptr<session::Session>, std::function<void()>> acquired =
      sessions_->Acquire(run_ctx, "web", canonical);
  std::shared_ptr<session::Session> session = acquired.first;
  // Handed to the caller before the session is checked, so the release also happens on the error
  // returns that follow.
  if (acquired.second) release_session = acquired.second;
  if (!session) return NewError("approval batch resume: session unavailable");
  QUELT_RETURN_IF_ERROR(session->EnsureHistory(run_ctx));

  std::vector<provider::Message> current = session->GetMessages(run_ctx);
  const ResponseLanguageSources languages = languageSources();
  run_ctx = contextWithResponseLanguage(run_ctx, continuationResponseLanguage(&languages, current));
  std::vector<provider::Message> archive = session->ArchivedMessages(run_ctx);

  LocatedApprovalBatch cur = locateApprovalBatch(current, pending.BatchID, pending.Calls);
  LocatedApprovalBatch arc = locateApprovalBatch(archive, pending.BatchID, pending.Calls);
  const bool archive_continued = arc.found && assistantAfter(archive, arc.index);

  // The current view holds the continuation, so its results take precedence and the archive is
  // brought into line with it.
  if (cur.found && assistantAfter(current, cur.index)) {
    // Already continued: no tool runs; the views are made canonical.
    archive = session->ArchivedMessages(run_ctx);
    arc = locateApprovalBatch(archive, pending.BatchID, pending.Calls);
    const std::vector<provider::ToolCall>& calls = cur.message.ToolCalls;
    std::vector<approvalBatchResult> slots = completedApprovalBatchResults(
        calls, current, cur.index, archive, arc.found ? arc.index : -1);
    std::vector<provider::Message> current2 =
        canonicalizeApprovalBatchTranscript(current, cur.index, calls, slots);
    std::vector<provider::Message> archive2;
    if (arc.found) {
      archive2 = canonicalizeApprovalBatchTranscript(archive, arc.index, calls, slots);
      // The archive has the batch but not its continuation, so the messages from the first later
      // assistant message on are appended. cur.index is still right in current2, because
      // everything up to the batch keeps its place: with the batch at 1, its result at 2 and the
      // reply at 3, the messages from 3 on are added.
      if (!assistantAfter(archive, arc.index)) {
        for (size_t i = static_cast<size_t>(cur.index) + 1; i < current2.size(); ++i) {
          if (!isAssistant(current2[i])) continue;
          archive2.insert(archive2.end(), current2.begin() + static_cast<long>(i), current2.end());
          break;
        }
      }
    } else {
      // The archive lacks the batch, so its assistant message and all that follows are appended.
      archive2 = archive;
      archive2.insert(archive2.end(), current2.begin() + cur.index, current2.end());
    }
    return Wrap(session->ReplaceMessageViews(run_ctx, current2, archive2),
                "persist existing approval batch continuation");
  }
  // The current view stops at the batch while the archive goes further, so the repaired archive
  // replaces both views and its results win.
  if (cur.found && archive_continued) {
    std::vector<approvalBatchResult> slots = completedApprovalBatchResults(
        arc.message.ToolCalls, archive, arc.index, current, cur.index);
    std::vector<provider::Message> repaired =
        canonicalizeApprovalBatchTranscript(archive, arc.index, arc.message.ToolCalls, slots);
    return Wrap(session->ReplaceMessageViews(run_ctx, repaired, repaired),
                "repair compact approval continuation from archive");
  }
  if (!cur.found) {
    // The batch is gone from the current view, and the archive alone shows how the turn went on.
    // The index of -1 says that there is no second source of results.
    if (archive_continued) {
      std::vector<approvalBatchResult> slots =
          completedApprovalBatchResults(arc.message.ToolCalls, archive, arc.index, {}, -1);
      std::vector<provider::Message> restored =
          canonicalizeApprovalBatchTranscript(archive, arc.index, arc.message.ToolCalls, slots);
      return Wrap(session->ReplaceMessageViews(run_ctx, restored, restored),
                  "restore compact approval continuation from archive");
    }
    log::Warn("cannot resume approval batch: tool calls do not belong to one assistant message",
              "session", sid, "batch", pending.BatchID, "in_archive", arc.found);
    // The error tells the two cases apart: the batch is in the archive without a continuation, or
    // it is in neither view. No tool has run in either case.
    if (arc.found) return Errorf("locate approval batch %q in session %q", pending.BatchID, sid);
    return errRecoveryConfiguration;
  }

  // Running the batch.
  const std::vector<provider::ToolCall> calls = cur.message.ToolCalls;
  // The recovered results and the provider are checked before any tool runs, so a batch that could
  // not be continued causes no side effects.
  QUELT_ASSIGN_OR_RETURN(auto recovered, validateRecoveredApprovalBatchResults(
                                             calls, cur.pending, pending.RecoveredResults));
  std::shared_ptr<provider::Provider> p = start.snapshot.provider;
  if (!p) return ErrApprovalBatchProviderUnavailable;

  const std::string session_dir = session->Dir();
  const std::string default_workspace = filepath::Join(session_dir, "workspace");
  MkdirAll(default_workspace, 0755).IgnoreError();
  std::string workspace(TrimSpace(pending.WorkspaceOverride));
  if (!workspace.empty()) {
    MkdirAll(workspace, 0755).IgnoreError();
  } else {
    workspace = default_workspace;
  }
  // The workspace has to be settled by now, since it is handed to the change set and to the tools
  // through the context that execute and record use.
  run_ctx = withProjectDirectoryContext(run_ctx, session.get());
  run_ctx = attachFileChangeSet(run_ctx, session_dir, pending.ChangeSetID, workspace);
  run_ctx = tools::WithSessionWorkspace(run_ctx, workspace);
  run_ctx = WithHalvikAIAuth(run_ctx, start.snapshot.halvikAIAuth);
  run_ctx = tools::WithSessionID(run_ctx, sid);
  run_ctx = withGoalRuntime(run_ctx, canonical);

  // The current view wins over the archive where both hold a result for the same call.
  std::map<std::string, provider::Message> existing = storedResults(current, cur.index, calls);
  if (arc.found) {
    for (auto& [id, message] : storedResults(archive, arc.index, calls)) {
      existing.emplace(id, std::move(message));
    }
  }
  // Slots are filled as results arrive, and a default slot counts as not filled. go_on turns false
  // when a later assistant message appears while the batch runs.
  std::vector<approvalBatchResult> slots(calls.size());
  bool go_on = true;
  const Context emit_ctx = run_ctx;
  run_ctx = tools::WithTaskEmit(run_ctx, [emit_ctx](const std::vector<protocol::TaskItem>& tasks) {
    auto ev = std::make_shared<protocol::EventTaskSnapshot>();
    ev->Tasks = tasks;
    emit(emit_ctx, std::move(ev));
  });
  run_ctx = tools::WithTaskExecutionConstraint(run_ctx, tools::TaskExecutionConstraint{});
  const std::string log_dir = chatLogDir(runtimeProfile_, *session);

  // The order of these checks decides what a call gets: a stored result, then a recovered one,
  // then the approval state, and the tool itself last. An approved call that already has a stored
  // result is therefore not run twice.
  auto execute = [&](const Context& call_ctx, size_t, const provider::ToolCall& call) {
    if (auto it = existing.find(call.ID); it != existing.end()) {
      return approvalBatchResult{it->second, toolMessageFailed(it->second)};
    }
    if (auto it = recovered.find(call.ID); it != recovered.end()) {
      const PendingApprovalBatchResult& r = it->second;
      return approvalBatchResult{toolResultMessage(call, r.Content, r.ContentParts, r.IsError),
                                 r.IsError};
    }
    auto decided = cur.pending.find(call.ID);
    const std::string& name = call.Function.Name;
    if (decided == cur.pending.end()) {
      return newApprovalBatchSyntheticResult(call, approvalSameBatchText(name));
    }
    // Checked before Approved, so that even an approved call is not repeated once it had started.
    if (decided->second.ExecutionStarted) {
      return newApprovalBatchSyntheticResult(call, approvalStartedBeforeRestartText(name));
    }
    if (!decided->second.Approved) {
      return newApprovalBatchSyntheticResult(call, approvalDeniedText(name));
    }
    // The hook runs while the tool has had no effect yet, so the start can be recorded first. If
    // that fails the tool is not run, because after a restart nothing would show that it had
    // begun.
    if (pending.Hooks.BeforeExecute) {
      if (Error hook_err = pending.Hooks.BeforeExecute(decided->second)) {
        return newApprovalBatchSyntheticResult(
            call, Sprintf("[tool_error]\n工具 %q 无法恢复执行：持久化执行开始状态失败：%v", name,
                          hook_err));
      }
    }
    if (call_ctx.Err()) {
      return newApprovalBatchSyntheticResult(
          call, Sprintf("[tool_error]\n工具 %q 在恢复执行前被取消，未执行。", name));
    }
    if (!registry_) {
      return newApprovalBatchSyntheticResult(
          call, Sprintf("[tool_error]\n工具 %q 无法恢复执行：工具注册表不可用。", name));
    }
    RecoveredToolOutcome out = executeRecoveredApprovedToolTyped(call_ctx, call);
    if (out.err) {
      log::Warn("resumed approval batch tool execution error", "session", sid, "batch",
                pending.BatchID, "tool", name, "tool_call_id", call.ID, "error", out.err);
      chatLogTool(log_dir, "TOOL_ERROR", name, out.content);
    } else {
      chatLogTool(log_dir, "TOOL_RESULT", name, out.content);
    }
    // A call fails by an error from the run or by a result that reports one, and both are marked
    // alike.
    const bool failed = out.err || out.isError;
    provider::Message m = toolResultMessage(call, out.content, out.parts, failed);
    setIsErrorMetadata(m, failed);
    return approvalBatchResult{std::move(m), failed};
  };

  // Stores one result: it is merged with what the session holds by now, both views are written,
  // and then the hook and the event follow. An error skips the steps after it.
  auto record = [&](size_t i, const approvalBatchResult& arrived) -> Error {
    approvalBatchResult slot = arrived;
    if (slot.message.Metadata.empty()) setIsErrorMetadata(slot.message, slot.isError);
    slots[i] = slot;
    // The history is read again for each result, because it may have changed while the tool ran
    // and an earlier index might no longer fit.
    std::vector<provider::Message> now = session->GetMessages(run_ctx);
    LocatedApprovalBatch located = locateApprovalBatch(now, pending.BatchID, pending.Calls);
    if (!located.found) {
      return Errorf("approval batch %q disappeared before result commit", pending.BatchID);
    }
    const std::vector<provider::ToolCall>& located_calls = located.message.ToolCalls;
    std::map<std::string, provider::Message> present =
        storedResults(now, located.index, located_calls);
    // A result that the session already holds replaces the one that has just arrived, so a stored
    // result is not overwritten by a later one.
    for (size_t j = 0; j < located_calls.size() && j < slots.size(); ++j) {
      if (auto it = present.find(located_calls[j].ID); it != present.end()) {
        slots[j] = {it->second, toolMessageFailed(it->second)};
      }
    }
    // If the turn has gone on meanwhile, the result is still stored below, but the model is not
    // called again.
    go_on = !assistantAfter(now, located.index);
    std::vector<provider::Message> current2 =
        canonicalizeApprovalBatchTranscript(now, located.index, located_calls, slots);
    std::vector<provider::Message> archived = session->ArchivedMessages(run_ctx);
    LocatedApprovalBatch in_archive = locateApprovalBatch(archived, pending.BatchID, pending.Calls);
    std::vector<provider::Message> archive2;
    if (in_archive.found) {
      // The archive keeps its own results where it has them. The merge works on a copy, so the
      // slots for the current view are not affected.
      std::vector<approvalBatchResult> archive_slots = slots;
      std::map<std::string, provider::Message> archived_present =
          storedResults(archived, in_archive.index, in_archive.message.ToolCalls);
      for (size_t j = 0; j < in_archive.message.ToolCalls.size() && j < archive_slots.size(); ++j) {
        if (auto it = archived_present.find(in_archive.message.ToolCalls[j].ID);
            it != archived_present.end()) {
          archive_slots[j] = {it->second, toolMessageFailed(it->second)};
        }
      }
      archive2 = canonicalizeApprovalBatchTranscript(archived, in_archive.index,
                                                     in_archive.message.ToolCalls, archive_slots);
    } else {
      // The batch is not in the archive yet, so its assistant message is appended with the results
      // so far, and the next result can find it there.
      archive2 = archived;
      archive2.push_back(located.message);
      for (const approvalBatchResult& s : slots) {
        if (!s.message.ToolCallID.empty()) archive2.push_back(s.message);
      }
    }
    // With two calls, the write after the first result holds that one alone and the write after
    // the second holds both, so a stop in between keeps the finished part.
    if (Error write_err = session->ReplaceMessageViews(run_ctx, current2, archive2)) {
      return Wrap(write_err, "commit recovered approval batch transcript");
    }
    // The slot is used from here on and not arrived, since the merge may have put a stored result
    // in its place.
    const approvalBatchResult& stored = slots[i];
    const provider::ToolCall& call = cur.message.ToolCalls[i];
    if (pending.Hooks.ResultRecorded) {
      if (Error hook_err =
              pending.Hooks.ResultRecorded(call.ID, stored.message.Content, stored.isError)) {
        return Errorf("record recovered result for tool call %q: %w", call.ID, hook_err);
      }
    }
    emitLoopToolCallEnd(run_ctx, LoopEventSource{}, call.ID, call.Function.Name,
                        stored.message.Content, stored.isError);
    return Error();
  };

  LoopConfig cfg;
  cfg.Registry = registry_;
  auto [results, batch_err] = executeToolBatch<approvalBatchResult>(
      run_ctx, &cfg, calls, ToolBatchExecuteFunc<approvalBatchResult>(execute),
      ToolBatchRecordFunc<approvalBatchResult>(record));
  if (batch_err) return batch_err;
  // When the turn has gone on elsewhere this returns an empty error, unless the run was cancelled.
  if (!go_on || run_ctx.Err()) return run_ctx.Err();

  // Gives the latest history while the batch is still waiting for a reply, and nothing once it is
  // gone or has been continued.
  auto still_open = [&]() -> std::optional<std::vector<provider::Message>> {
    std::vector<provider::Message> now = session->GetMessages(run_ctx);
    LocatedApprovalBatch located = locateApprovalBatch(now, pending.BatchID, pending.Calls);
    if (!located.found || assistantAfter(now, located.index)) return std::nullopt;
    return now;
  };
  // Asked before and after the hook: the first check spares the hook for a turn that is closed,
  // the second covers changes made during the hook and supplies the history for the model.
  if (!still_open()) return Error();
  if (pending.Hooks.BeforeContinue) {
    if (Error hook_err = pending.Hooks.BeforeContinue()) {
      return Wrap(hook_err, "persist approval batch before continuation");
    }
  }
  if (run_ctx.Err()) return run_ctx.Err();
  std::optional<std::vector<provider::Message>> history = still_open();
  if (!history) return Error();
  std::shared_ptr<session::Session> held = session;
  const Context commit_ctx = run_ctx;
  return continueResolvedTools(
      run_ctx, session, canonical, workspace,
      [held, commit_ctx](const LoopResult& result) {
        return Wrap(held->ReplaceMessages(commit_ctx, result.Messages),
                    "persist approval batch continuation");
      },
      p, start.model, std::move(*history));
}

void Agent::ResumeApprovalBatch(const Context& ctx, PendingApprovalBatch pending) {
  ResumeApprovalBatchWithStarted(ctx, std::move(pending), std::nullopt).IgnoreError();
}

// ---- single approvals and ask_user ----

Error Agent::resumeSingleContinuation(const Context& ctx, const singleContinuation& single,
                                      std::optional<Chan<bool>> started) {
  startedSignal signal{std::move(started)};
  ScopeExit close_started{[&] { signal.close(); }};
  const bool ask = single.askUser != nullptr;
  const std::string_view what = ask ? "ask_user resume" : "approval resume";
  const std::string sid(TrimSpace(single.sessionID));
  if (sid.empty()) return Errorf("%s requires a session id", what);
  if (!sessions_) return Errorf("%s requires a session manager", what);
  Result<std::string> canonical = canonicalRunSessionID(sid);
  if (!canonical.ok()) return canonical.err();
  // The session is acquired before the run begins, because its messages may be needed to find the
  // call id. The scope exit releases it after finishContinuation, unlike in the batch path.
  Result<ContentSession> content = acquireContentSession(*canonical);
  if (!content.ok()) return content.err();
  ScopeExit release_session{[&] {
    if (content->release) content->release();
  }};
  std::shared_ptr<session::Session> session = content->session;

  std::string call_id(TrimSpace(single.toolCallID));
  // The call id must be known at this point, as the run id is formed from it. An id that cannot be
  // found ends the resume before a run is claimed.
  if (call_id.empty()) {
    Result<std::vector<provider::Message>> messages = session->ReadMessages(ctx);
    if (!messages.ok()) return messages.err();
    call_id = ask ? inferPendingAskUserID(*messages)
                  : inferPendingToolCallID(*messages, single.toolName, single.args);
    if (call_id.empty()) return Errorf("%s requires an unresolved tool call id", what);
  }
  const std::string run_id = continuationRunID(single.opID, {call_id});
  auto [base_ctx, cancel] = WithCancel(WithoutCancel(ctx));
  ContinuationStart start =
      beginContinuation(base_ctx, *canonical, single.userID, run_id, single.model, cancel);
  Context run_ctx = start.ctx;
  Error err;
  if (start.err || !start.owner) {
    err = start.err;
  } else {
    signal.close();
    err = resumeSingleBody(run_ctx, single, *canonical, sid, call_id, start, session);
  }
  finishContinuation(run_ctx, *canonical, start.owner, err);
  cancel();
  return err;
}

Error Agent::resumeSingleBody(Context& run_ctx, const singleContinuation& single,
                              const std::string& canonical, const std::string& sid,
                              const std::string& call_id, const ContinuationStart& start,
                              const std::shared_ptr<session::Session>& session) {
  const bool ask = single.askUser != nullptr;
  if (ask) QUELT_RETURN_IF_ERROR(session->EnsureHistory(run_ctx));
  std::shared_ptr<provider::Provider> p = start.snapshot.provider;
  // Checked before the tool or the answer is handled, so nothing is executed or stored when the
  // model could not continue.
  if (!p) return ErrApprovalBatchProviderUnavailable;

  const std::string session_dir = session->Dir();
  const std::string default_workspace = filepath::Join(session_dir, "workspace");
  MkdirAll(default_workspace, 0755).IgnoreError();
  std::string workspace(TrimSpace(single.workspaceOverride));
  if (!workspace.empty()) {
    MkdirAll(workspace, 0755).IgnoreError();
  } else {
    workspace = default_workspace;
  }
  run_ctx = withProjectDirectoryContext(run_ctx, session.get());
  run_ctx = attachFileChangeSet(run_ctx, session_dir, single.changeSetID, workspace);
  run_ctx = tools::WithSessionWorkspace(run_ctx, workspace);
  run_ctx = WithHalvikAIAuth(run_ctx, start.snapshot.halvikAIAuth);
  run_ctx = tools::WithSessionID(run_ctx, sid);
  run_ctx = withGoalRuntime(run_ctx, canonical);
  run_ctx = tools::WithToolCallID(run_ctx, call_id);
  if (!ask) {
    run_ctx = tools::WithTaskExecutionConstraint(run_ctx, tools::TaskExecutionConstraint{});
  }
  if (run_ctx.Err()) return run_ctx.Err();
  // A result already stored for this call is used again below, so a repeated resume neither runs
  // the tool nor evaluates the answers a second time.
  QUELT_ASSIGN_OR_RETURN(StoredToolResult stored,
                         existingContinuationToolResult(run_ctx, *session, call_id));
  const std::string log_dir = chatLogDir(runtimeProfile_, *session);

  provider::Message result;
  result.Role = "tool";
  result.ToolCallID = call_id;
  if (ask) {
    result.Name = "ask_user";
    if (stored.found) {
      result.Content = stored.message.Content;
      result.ToolResultParts = stored.message.ToolResultParts;
    } else {
      tools::TypedResult answered =
          tools::AskUserAnswerResult(run_ctx, single.askUser->Questions, single.answers);
      // Nothing has been stored or announced at this point, so the question is still without a
      // result.
      if (answered.err) return answered.err;
      result.Content = answered.result.Text;
      result.ToolResultParts = answered.result.ContentParts;
    }
    chatLogTool(log_dir, "TOOL_RESULT", "ask_user", result.Content);
    if (Error persist = persistContinuationToolResult(run_ctx, *session, result)) {
      return Wrap(persist, "persist resumed ask_user result");
    }
    emitLoopToolCallEnd(run_ctx, LoopEventSource{}, call_id, "ask_user", result.Content, false);
  } else {
    result.Name = single.toolName;
    Error tool_err;
    bool failed = false;
    if (stored.found) {
      result.Content = stored.message.Content;
      result.ToolResultParts = stored.message.ToolResultParts;
      failed = stored.message.ToolResultError;
      // A stored failure becomes an error again, so it is logged as TOOL_ERROR.
      if (failed) tool_err = NewError("previous tool execution failed");
    } else if (single.approved) {
      // The tool runs directly under run_ctx, without the separate time limit of
      // executeRecoveredApprovedToolTyped. A null registry turns into a tool error with empty
      // content.
      tools::TypedResult ran =
          registry_ ? registry_->ExecuteApprovedTyped(run_ctx, single.toolName, single.args)
                    : tools::TypedResult{{}, NewError("tool registry is unavailable")};
      result.Content = ran.result.Text;
      result.ToolResultParts = ran.result.ContentParts;
      tool_err = ran.err;
      failed = ran.result.IsError;
    } else {
      // A denial is an outcome like the others: it is stored and announced as a failed result, and
      // the model continues with it.
      result.Content = approvalDeniedText(single.toolName);
      tool_err = Errorf("user denied: %s", single.toolName);
    }
    if (tool_err) {
      log::Warn("resumed approval tool execution error", "tool", single.toolName, "error",
                tool_err);
      chatLogTool(log_dir, "TOOL_ERROR", single.toolName, result.Content);
    } else {
      chatLogTool(log_dir, "TOOL_RESULT", single.toolName, result.Content);
    }
    // A tool that reports its failure in the result is a failure for every client too, as in
    // the batch resume: stored and announced alike.
    const bool is_error = tool_err || failed;
    result.ToolResultError = is_error;
    // Stored before the event, so clients are not told of a result that could not be saved. If
    // this fails the model does not continue either.
    if (Error persist = persistContinuationToolResult(run_ctx, *session, result)) {
      return Wrap(persist, "persist resumed approval tool result");
    }
    emitLoopToolCallEnd(run_ctx, LoopEventSource{}, call_id, single.toolName, result.Content,
                        is_error);
  }

  // Read after the result has been stored, so that the history given to the model includes it. The
  // response language is worked out from the same history.
  std::vector<provider::Message> history = session->GetMessages(run_ctx);
  const ResponseLanguageSources languages = languageSources();
  run_ctx = contextWithResponseLanguage(run_ctx, continuationResponseLanguage(&languages, history));
  return continueResolvedTools(run_ctx, session, canonical, workspace, nullptr, p, start.model,
                               std::move(history));
}

Error Agent::ResumeApprovalWithStarted(const Context& ctx, PendingApprovalContinuation pending,
                                       bool approved, std::optional<Chan<bool>> started) {
  // The braces fill the fields by position, so the order has to follow the declaration of
  // singleContinuation.
  singleContinuation single{pending.SessionID,  pending.UserID, pending.OpID,
                            pending.ToolCallID, pending.Model,  pending.WorkspaceOverride,
                            pending.ChangeSetID};
  single.toolName = pending.ToolName;
  single.args = pending.Args;
  single.approved = approved;
  return resumeSingleContinuation(ctx, single, std::move(started));
}

void Agent::ResumeApproval(const Context& ctx, PendingApprovalContinuation pending, bool approved) {
  ResumeApprovalWithStarted(ctx, std::move(pending), approved, std::nullopt).IgnoreError();
}

Error Agent::ResumeAskUserWithStarted(const Context& ctx, PendingAskUserContinuation pending,
                                      std::map<std::string, std::string> answers,
                                      std::optional<Chan<bool>> started) {
  singleContinuation single{pending.SessionID,  pending.UserID, pending.OpID,
                            pending.ToolCallID, pending.Model,  pending.WorkspaceOverride,
                            pending.ChangeSetID};
  // Points at the local parameter, which stays valid because resumeSingleContinuation reads it
  // before it returns.
  single.askUser = &pending;
  single.answers = std::move(answers);
  return resumeSingleContinuation(ctx, single, std::move(started));
}

// Drops the error, so a caller that needs the outcome or the started signal has to use
// ResumeAskUserWithStarted.
void Agent::ResumeAskUser(const Context& ctx, PendingAskUserContinuation pending,
                          std::map<std::string, std::string> answers) {
  ResumeAskUserWithStarted(ctx, std::move(pending), std::move(answers), std::nullopt).IgnoreError();
}

}  // namespace quelt::agent
