// POST /api/chat: validates a chat request, admits and registers the run with its journal,
// submits the user turn and answers with a JSON acknowledgement or the run's journal as an SSE
// stream. A client that goes away never cancels the run: it is kept under a new origin.
#include <nlohmann/json.hpp>
#include <set>
#include <typeinfo>

#include "agent/agent.h"
#include "base/log.h"
#include "base/strings.h"
#include "conversation/reference.h"
#include "frontend/appserver/chat_runs.h"
#include "frontend/appserver/event_delivery.h"
#include "frontend/appserver/middleware.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/request_errors.h"
#include "frontend/appserver/server.h"
#include "protocol/conversation_ops.h"
#include "session/ids.h"

namespace quelt::appserver {
namespace {

constexpr std::string_view kBusyMessage =
    "这个会话还有未完成的运行或待批准的工具调用。请先等待完成，或批准/"
    "拒绝当前工具调用后再发送新消息。";
constexpr std::string_view kSubmitFailedMessage = "运行未能启动，请重试。";

json::Value ErrorBody(std::string_view error) { return json::Value{{"error", error}}; }

// The value is trimmed and compared without case, so " TRUE " counts, while "1" or a missing
// header does not.
bool RemoteControl(const net::Request& r) {
  return AsciiEqualFold(TrimSpace(r.Header().Get("X-Quelt-Remote-Control")), "true");
}

// The failure reply of an admitted request: JSON with its status, or the two SSE frames.
void FailChat(net::ResponseWriter& w, bool json_ack, int status, std::string_view code,
              std::string_view message) {
  // The SSE reply has already sent its 200 status, so there `status` is dropped and the client
  // tells the failure by `code`; the done frame closes the stream as it would after a run.
  if (json_ack) {
    writeJSON(w, status, json::Value{{"code", code}, {"error", message}});
    return;
  }
  writeSSE(w, json::Value{{"event", "error"}, {"data", {{"code", code}, {"message", message}}}});
  writeSSE(w, json::Value{{"event", "done"}, {"data", nullptr}});
}

// Builds a journal line by hand. Null data leaves ev.Data unset, which is how the closing "done"
// line is made.
UIEvent Line(std::string name, json::Value data) {
  UIEvent ev;
  ev.Event = std::move(name);
  if (!data.is_null()) ev.Data = json::RawMessage(*json::Marshal(data));
  return ev;
}

}  // namespace

// Decides from two sources whether a new turn must wait. A recorded state blocks when it is not
// terminal, or when it is terminal but still executing or cleaning up. A registered run is then
// excused only if its state was recorded as finished: with states {A completed} and runs {A, B}, B
// has no finished state and the session is busy.
bool chatSessionBusy(const Server::scopedChatRuns& scoped) {
  std::set<std::string, std::less<>> finished;
  for (const protocol::RunState& state : scoped.RunStates) {
    const bool terminal =
        state.State == "completed" || state.State == "cancelled" || state.State == "failed";
    if (!terminal || state.ExecutionActive || state.CleanupPending) return true;
    finished.insert(state.RunID);
  }
  for (const activeChatRun& run : scoped.Runs) {
    if (!finished.count(run.OpID)) return true;
    // Even a finished run holds the session while a tool approval or a question to the user is
    // unanswered.
    if (!run.PendingApprovals.empty() || !run.PendingAskUsers.empty()) return true;
  }
  return false;
}

// Accepts 1 to 160 bytes of ASCII letters, digits and "-.:_". Ids generated by handleChat pass
// through the same check: "sse_", a 19-digit clock value and "_" take 24 bytes, which leaves 136
// for the session id.
bool validChatOpID(std::string_view op_id) {
  if (op_id.empty() || op_id.size() > 160) return false;
  for (char c : op_id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Writes the replay, then the live lines, and returns true when the journal's feed came to its end
// or there was none. False means that the reader is gone: the context ended or the queue refused a
// frame. sub.written counts the lines handed over, which handleChatEvents uses to tell whether the
// reader got them all. Cancelling the subscription stays with the caller.
bool streamChatRunJournal(const Context& ctx, net::ResponseWriter& w, journalSubscription& sub,
                          const Clock& clock) {
  // The replay is held already, so a queue-fed writer takes it at its reader's pace; only live
  // lines can overflow that queue.
  if (queuedStreamWriter* queued = findQueuedStreamWriter(w)) {
    for (const std::string& line : sub.replay) {
      if (line.empty()) continue;
      std::string_view trimmed = TrimSpace(line);
      std::string frame;
      // The 8 extra bytes are "data: " (6) and the blank line that ends a frame (2).
      frame.reserve(trimmed.size() + 8);
      frame.append("data: ").append(trimmed).append("\n\n");
      // A true result means that the frame was not taken, so the stream is given up as for a
      // departed client.
      if (queued->writeWaiting(frame)) return false;
      ++sub.written;
    }
  } else {
    for (const std::string& line : sub.replay) writeEncodedSSE(w, line);
    sub.written += sub.replay.size();
  }
  // Without a live feed the replay was the whole stream.
  if (!sub.live) return true;
  // An empty comment every 15 seconds keeps bytes moving on a stream whose run is silent for long.
  std::unique_ptr<Ticker> ticker = clock.NewTicker(std::chrono::seconds(15));
  for (;;) {
    bool closed = false;
    std::optional<std::string> got;
    // Each round handles one source: a negative index means that ctx ended, an empty value from
    // the live channel means that it was closed, and neither a line nor a close means that the
    // ticker fired.
    int fired = Select(ctx,
                       OnRecv(*sub.live,
                              [&](std::optional<std::string> v) {
                                if (v) {
                                  got = std::move(v);
                                } else {
                                  closed = true;
                                }
                              }),
                       OnRecv(ticker->C, [](std::optional<Time>) {}));
    if (fired < 0) return false;
    if (closed) return true;
    if (got) {
      writeEncodedSSE(w, *got);
      ++sub.written;
    } else {
      writeSSEComment(w, "");
    }
  }
}

// Works in two stages. Until the reply form is known, each refusal is plain JSON with its own
// status; after that, failures go through FailChat. The run is registered before it is submitted,
// because the recorder drops events whose op id it does not find in the registry.
void Server::handleChat(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  // 1. Decode the first JSON value of the body.
  Result<std::string> body = r.ReadAll(r.Context());
  protocol::ChatRequest req;
  {
    bool bad = !body.ok();
    if (!bad) {
      // Leading whitespace is skipped and whatever follows the first value is ignored: of
      // {"message":"hi"} xyz only the first 16 bytes are parsed. A blank body gives npos, and the
      // short circuit below then keeps substr from being reached.
      std::string_view text = *body;
      size_t start = text.find_first_not_of(" \t\r\n");
      size_t end =
          start == std::string_view::npos ? std::string_view::npos : json::ValueEnd(text, start);
      bad = end == std::string_view::npos || json::Unmarshal(text.substr(start, end - start), &req);
    }
    if (bad) return writeJSON(w, 400, ErrorBody("invalid request body"));
  }
  // 2.
  if (!req.CollaborationMode.empty() && req.CollaborationMode != "default" &&
      req.CollaborationMode != "plan") {
    return writeJSON(w, 400,
                     json::Value{{"error", "invalid collaboration mode"},
                                 {"code", "invalid_collaboration_mode"}});
  }
  // 3.
  for (const auto& a : req.Attachments) {
    // An attachment with a Source must come from the cloud; one without passes. Step 4 relies on
    // this when it sorts by the mere presence of a Source.
    if (a.Source && a.Source->ExecutionTarget != "cloud") {
      return writeJSON(w, 400, ErrorBody("invalid attachment source"));
    }
  }
  // 4. Cloud attachments of a local turn travel as references.
  if (!WebMode() && req.ExecutionTarget != "cloud") {
    std::vector<protocol::Attachment> cloud, other;
    for (auto& a : req.Attachments) (a.Source ? cloud : other).push_back(a);
    if (!cloud.empty()) {
      auto refs =
          conversation::AttachmentReferences("cloud", json::RawMessage(*json::Marshal(cloud)));
      if (!refs.ok()) return writeJSON(w, 400, ErrorBody("invalid attachment source"));
      for (auto& ref : *refs) req.AttachmentReferences.push_back(ref);
      // The attachments are replaced only once the conversion has succeeded, so each cloud
      // attachment travels in one form and not in both.
      req.Attachments = std::move(other);
    }
  }
  // 5.
  if (req.Message.empty() && req.Attachments.empty() && req.AttachmentReferences.empty()) {
    return writeJSON(w, 400, ErrorBody("message is required"));
  }
  // 6.
  if (conversation::ValidateReferences(req.AttachmentReferences)) {
    return writeJSON(w, 400, ErrorBody("invalid attachment references"));
  }
  // 7.
  if (req.LiteratureContext && TrimSpace(req.LiteratureContext->PaperID).empty()) {
    return writeJSON(w, 400, ErrorBody("literature_context.paper_id is required"));
  }
  // 8.
  if (req.SessionID.empty()) req.SessionID = "web-ui";
  Result<std::string> session = session::ValidateSessionID(req.SessionID);
  if (!session.ok()) return writeJSON(w, 400, ErrorBody("invalid session_id"));
  req.SessionID = *session;
  // 9.
  if (!req.ExecutionTarget.empty() && req.ExecutionTarget != "local" &&
      req.ExecutionTarget != "cloud") {
    return writeJSON(
        w, 400, json::Value{{"code", "invalid_execution_target"}, {"error", "无效的执行电脑"}});
  }
  // 11. A web user's own computer is reached through the desktop application only.
  if (WebMode() && req.ExecutionTarget == "local") {
    return writeJSON(
        w, 409,
        json::Value{{"code", "desktop_required"}, {"error", "请打开本地版 Quelt 使用本地电脑"}});
  }
  // 10-12. Nobody is signed in on this desktop and no conversation has a fixed location, so
  // every conversation is local and no account binding applies. 13. No literature store: the
  // context passes as it is.
  // 14. The cloud computer needs a signed-in account.
  if (!WebMode() && req.ExecutionTarget == "cloud") {
    return writeJSON(w, 401,
                     json::Value{{"code", "auth_required"}, {"error", "请先登录后再继续使用。"}});
  }
  // 17. Other modes: the agent session id is the public one; only remote controllers choose
  // the permission mode.
  std::string agent_session = req.SessionID;
  std::string permission_mode = remoteTurnPermissionMode(r, req.PermissionMode);
  std::string web_user;
  if (WebMode()) {
    // Web mode: the tenant's login, conversation record, permission mode and scoped session.
    std::optional<webChatTenant> tenant = prepareWebChatTenant(w, r, req);
    // The tenant check was given the writer, so nothing more is written here when it yields no
    // tenant.
    if (!tenant) return;
    agent_session = tenant->AgentSessionID;
    permission_mode = tenant->PermissionMode;
    web_user = tenant->Login.UserID;
  }
  // 18. Without a session metadata route there is no remote binding to check.
  // 19-20.
  req.Model = std::string(TrimSpace(req.Model));
  req.ReasoningEffort = std::string(TrimSpace(req.ReasoningEffort));
  req.OpID = std::string(TrimSpace(req.OpID));
  // Trimming comes first, so an op id of blanks counts as absent and gets a generated one.
  if (req.OpID.empty()) {
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    req.OpID = "sse_" + std::to_string(ns) + "_" + req.SessionID;
  }
  if (!validChatOpID(req.OpID)) return writeJSON(w, 400, ErrorBody("invalid op_id"));

  // Stage 2. 1. The reply form.
  const bool json_ack = chatUsesJSONAck(r);
  if (!json_ack) {
    if (!net::FindFlusher(w)) return writeJSON(w, 500, ErrorBody("streaming not supported"));
    w.Header().Set("Content-Type", "text/event-stream");
    w.Header().Set("Cache-Control", "no-cache");
    w.Header().Set("Connection", "keep-alive");
    w.WriteHeader(200);
    net::Flush(w).IgnoreError();
  }
  // 2.
  if (!agent_ || !agent_->ProviderConfigured()) {
    return FailChat(w, json_ack, 401, "auth_required", "请先登录后再继续使用。");
  }
  // 3. The folder of the local project the conversation belongs to becomes its workspace.
  std::string workspace_override;
  if (!WebMode()) {
    // A failed lookup refuses the turn, so that it does not run in a folder other than the
    // project's. A session without a project leaves the override empty and goes on.
    ProjectWorkspace project = projectWorkspaceForSession(req.SessionID);
    if (project.Err) {
      log::Warn("project workspace lookup failed", "session", req.SessionID, "error", project.Err);
      auto [code, message] = projectWorkspaceFailure(project.Err);
      return FailChat(w, json_ack, 400, code, message);
    }
    if (project.Project && !project.Folder.empty()) {
      log::Info("using project workspace for chat", "session", req.SessionID, "project",
                project.Project->ID, "workspace", project.Folder);
      workspace_override = project.Folder;
    }
  }
  // 4. The authority's picture of the session.
  Result<scopedChatRuns> scoped = scopedChatRunSnapshot(r.Context(), agent_session, "");
  if (!scoped.ok()) {
    const ErrorBase& cause = *scoped.err().get();
    log::Warn("chat admission state unavailable", "request_id",
              w.Header().Get(std::string(kRequestIDHeader)), "session", req.SessionID,
              "deadline_exceeded", Is(scoped.err(), DeadlineExceeded), "cancelled",
              Is(scoped.err(), Canceled), "cause_type", typeid(cause).name());
    return FailChat(w, json_ack, 503, "run_state_unknown",
                    "暂时无法确认当前任务状态，请稍后重试。");
  }
  // 6.
  if (chatSessionBusy(*scoped)) return FailChat(w, json_ack, 409, "session_busy", kBusyMessage);
  // 8.
  if (!req.ContextHead.empty()) {
    return FailChat(w, json_ack, 409, "context_unavailable", "此执行端尚不支持对话上下文交接");
  }
  // 9-10.
  const bool remote = RemoteControl(r);
  agent_->WarmSession(agent_session);
  activeChatRun run;
  run.OpID = req.OpID;
  run.SessionID = req.SessionID;
  // Only a tenant's run is known to the agent by another id; a local run follows its session
  // through a fork.
  if (agent_session != req.SessionID) run.AgentSessionID = agent_session;
  run.UserID = web_user;
  // The remote header wins over the reply form: a remote request with a JSON acknowledgement is
  // kOriginRemote. Only a streamed, non-remote request becomes kOriginLocal, an origin the live
  // event stream leaves out because this response carries its events.
  run.Origin = std::string(remote ? kOriginRemote : json_ack ? kOriginDetached : kOriginLocal);
  run.Message = req.Message;
  run.Attachments = req.Attachments;
  run.StartedAt = chatRuns_->clock().Now().UnixMilli();
  // This reserves the op id. Of two requests with the same id the second gets 409, and nothing
  // needs undoing here because no subscription exists yet.
  if (chatRuns_->startActiveChatRun(run)) {
    return FailChat(w, json_ack, 409, "op_id_conflict", "该运行标识已被使用，请刷新会话后重试。");
  }
  // 11-12.
  journalSubscription sub;
  // Subscribing from 0 before Submit lets the stream start with the run's first line.
  if (!json_ack) sub = chatRuns_->journals().subscribe(run.OpID, 0);
  // A streamed request ends its own run when it returns. A JSON one returns while the run is still
  // going and so must leave it registered.
  bool finish = !json_ack;
  // Runs on every return below. It captures by reference and reads `finish` only on the way out,
  // so the disconnect path can still withdraw the finish; sub, run and finish must be declared
  // before it to outlive it.
  struct Deferred {
    std::function<void()> fn;
    ~Deferred() {
      if (fn) fn();
    }
  } deferred{[&] {
    if (sub.cancel) sub.cancel();
    if (finish) chatRuns_->finishActiveChatRun(run.OpID);
  }};
  // 13.
  auto op = std::make_unique<protocol::OpUserTurn>();
  op->ID = req.OpID;
  op->SessionID = agent_session;
  op->Text = req.Message;
  op->Language = req.Language;
  op->ModelIfEmpty = req.ModelIfEmpty;
  op->CapabilitySelections = req.CapabilitySelections;
  op->RenderedMarkdown = req.RenderedMarkdown;
  op->EditUserMessageIndex = req.EditUserMessageIndex;
  op->EditUserMessageFromEnd = req.EditUserMessageFromEnd;
  op->GoalMode = req.GoalMode;
  op->CollaborationMode = req.CollaborationMode;
  op->RetryQuota = req.RetryQuota;
  op->ContextHead = req.ContextHead;
  op->Model = req.Model;
  op->ReasoningEffort = req.ReasoningEffort;
  op->Attachments = req.Attachments;
  op->PermissionMode = permission_mode;
  op->WorkspaceOverride = workspace_override;
  // Set only when a project folder was chosen above; otherwise the agent gets no override and no
  // such demand.
  op->RequireExistingWorkspace = !workspace_override.empty();
  op->SSHModelPolicy = !SSHRuntimeInstanceID().empty();
  // Params holds encoded JSON, and an absent value is left out rather than sent empty; a title of
  // blanks counts as absent.
  if (!req.AttachmentReferences.empty()) {
    op->Params["attachment_references"] =
        json::RawMessage(*json::Marshal(req.AttachmentReferences));
  }
  if (std::string_view title = TrimSpace(req.SessionTitle); !title.empty()) {
    op->Params["session_title"] = json::RawMessage(*json::Marshal(std::string(title)));
  }
  if (req.LiteratureContext) {
    json::Value lit = {{"paper_id", TrimSpace(req.LiteratureContext->PaperID)},
                       {"title", TrimSpace(req.LiteratureContext->Title)}};
    op->Params["literature_context"] = json::RawMessage(*json::Marshal(lit));
  }
  // The turn outlives the request: it keeps the request's values but not its cancellation.
  if (Error err = agent_->Submit(WithoutCancel(r.Context()), std::move(op))) {
    // 14.
    log::Warn("chat submit failed", "op_id", req.OpID, "error", err);
    // The failure is written to the journal as an error line and a terminal done line, so that
    // followers of the run see it end. A streamed reply then delivers these same lines instead of
    // composing its own.
    chatRuns_->journals().append(
        run.OpID,
        Line("error", json::Value{{"code", "submit_failed"}, {"message", kSubmitFailedMessage}}),
        false);
    chatRuns_->journals().append(run.OpID, Line("done", nullptr), true);
    if (json_ack) {
      // The deferred block does not finish a JSON-acknowledged run, so its registry entry has to
      // be removed here.
      chatRuns_->finishActiveChatRun(run.OpID);
      return FailChat(w, json_ack, 500, "submit_failed", kSubmitFailedMessage);
    }
    streamChatRunJournal(Background(), w, sub, chatRuns_->clock());
    return;
  }
  // 15.
  if (json_ack) {
    writeJSON(w, 200,
              json::Value{{"ok", true}, {"op_id", req.OpID}, {"session_id", req.SessionID}});
    return;
  }
  // 16.
  const bool was_terminal = sub.terminal;
  bool reached_end = streamChatRunJournal(r.Context(), w, sub, chatRuns_->clock());
  // The run is kept if the client left, or if the feed closed before a terminal line, as it does
  // for a follower that fell behind. Clearing `finish` is what stops the deferred block from
  // ending the run that was just preserved.
  if (!was_terminal && (!reached_end || !chatRuns_->journals().isTerminal(run.OpID))) {
    preserveChatRunAfterDisconnect(run.OpID, r);
    finish = false;
  }
}

}  // namespace quelt::appserver
