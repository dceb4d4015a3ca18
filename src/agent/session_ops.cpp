// The session and history operations the dispatcher answers in place. Every session id that
// arrives from a front end is checked by the session store's rules before anything looks it up,
// so a malformed id is a clear "invalid_session_id" answer and never reaches the store.
#include "agent/agent.h"
#include "agent/protocol_views.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "session/errors.h"
#include "session/ids.h"

namespace quelt::agent {

namespace {

// Stands in for the store's own error text when personal content is on; in a failed listing the
// detail then goes only to the log.
constexpr std::string_view kCatalogUnavailable = "session catalog is unavailable";

}  // namespace

// Answers the refusal itself, so a caller that gets nullopt must return without answering again.
std::optional<std::string> Agent::admitSessionID(const std::string& id, std::string_view raw) {
  auto valid = session::ValidateSessionID(raw);
  if (valid.ok()) return std::move(*valid);
  answerError(id, "invalid_session_id", valid.err().Message());
  return std::nullopt;
}

void Agent::handleListSessions(const std::string& id) {
  // The list always holds every session: the operation's project is not consulted.
  auto list = sessionListAsProtocol();
  if (list.ok()) {
    auto event = std::make_shared<protocol::EventSessionListUpdate>();
    event->ID = id;
    event->Sessions = std::move(*list);
    answer(std::move(event));
    return;
  }
  // A missing database keeps its own code in both modes. Personal content changes the code of the
  // remaining failures, and the message of all of them.
  const Error& err = list.err();
  log::Default().Warn("session list failed", "error", err);
  std::string code = "list_sessions";
  if (Is(err, session::ErrSessionDatabaseMissing)) {
    code = "session_database_missing";
  } else if (personalContent_) {
    code = "session_catalog_unavailable";
  }
  answerError(id, std::move(code),
              personalContent_ ? std::string(kCatalogUnavailable) : err.Message());
}

void Agent::handleDeleteSession(const protocol::OpDeleteSession& op, const std::string& id) {
  if (!admitSessionID(id, op.SessionID)) return;
  // Runs after the deletion has succeeded. Without personal content a failed listing is still
  // answered as a list update, with no sessions filled in, so the deletion isn't reported as
  // failed.
  auto answerList = [&](bool personal) {
    auto list = sessionListAsProtocol();
    if (!list.ok() && personal) {
      answerError(id, "session_catalog_unavailable", std::string(kCatalogUnavailable));
      return;
    }
    auto event = std::make_shared<protocol::EventSessionListUpdate>();
    event->ID = id;
    if (list.ok()) event->Sessions = std::move(*list);
    answer(std::move(event));
  };
  if (personalContent_) {
    if (Error err = deletePersonalSession(Background(), op.SessionID)) {
      emitRunControlError(id, err);
      return;
    }
    answerList(true);
    return;
  }
  // No notebook kernels per conversation run in this build, so none are stopped first.
  if (Error err = deleteSessionWithRemoval(Background(), op.SessionID, nullptr, nullptr)) {
    // An empty code means the refusal has no code of its own, and the general one is used.
    std::string code = deleteRefusalCode(err);
    answerError(id, code.empty() ? "delete_session" : code, err.Message());
    return;
  }
  answerList(false);
}

void Agent::handleForkSession(const protocol::OpForkSession& op, const std::string& id) {
  // The new id is the store's to refuse ("invalid new session id"); the source is looked up
  // first, so it is checked here.
  if (!admitSessionID(id, op.SourceSessionID)) return;
  Result<ContentSession> source = acquireContentSession(op.SourceSessionID);
  if (!source.ok()) {
    emitRunControlError(id, source.err());
    return;
  }
  // The source stays acquired until the handler returns, which covers both finding the cut and the
  // fork that relies on it.
  ScopeExit release{[&source] { source->release(); }};
  // Turns the requested message into a position in the source. With user messages at 0 and 2,
  // asking for user message 1 keeps the two messages before the second one; asking for user
  // message 9 gives no cut.
  std::optional<ForkCut> cut = resolveForkCutIndex(source->session.get(), op);
  if (!cut) {
    answerError(id, "fork_session", "the requested message is not available for branching");
    return;
  }
  session::ForkWebSessionOptions options;
  options.CutIndex = cut->index;
  options.ForkedFromMessageIndex = cut->ordinal;
  options.Title = op.Title;
  options.PauseGoal = true;
  // Personal content requires the source to exist already, in line with the metadata edits.
  options.ExistingSource = personalContent_;
  Result<session::ForkWebSessionResult> forked = sessions_->ForkWebSessionBeforeMessage(
      Background(), op.SourceSessionID, op.NewSessionID, options);
  if (!forked.ok()) {
    answerError(id, "fork_session", forked.err().Message());
    return;
  }
  auto event = std::make_shared<protocol::EventSessionForked>();
  event->ID = id;
  event->SourceSessionID = op.SourceSessionID;
  event->Session = webSessionToProtocol(forked->Session);
  // Read back under the new conversation's id, so the answer shows what the fork stored and not a
  // slice of the source.
  event->Messages = webChatMessagesAsAny(forked->Session.ID);
  answer(std::move(event));
}

void Agent::handleGetMessages(const Context& ctx, const protocol::OpGetMessages& op,
                              const std::string& id) {
  // A request without an id means the "web-ui" conversation; the default passes through the same
  // check as a sent id.
  const std::string_view raw = op.SessionID.empty() ? std::string_view("web-ui") : op.SessionID;
  auto sid = admitSessionID(id, raw);
  if (!sid) return;
  // The requested window plays no part when only routes are wanted.
  Result<protocol::EventMessagesSnapshot> snapshot =
      op.RoutesOnly ? readWebMessageRoutes(ctx, *sid) : readWebHistory(ctx, *sid, op.Window);
  if (!snapshot.ok()) {
    const Error& err = snapshot.err();
    // Missing and deleted conversations get the same answer here, so a front end can't tell them
    // apart.
    if (personalContent_ && (Is(err, ErrNotExist) || Is(err, session::ErrSessionDeleted))) {
      answerError(id, "session_not_found", "session not found");
    } else {
      answerError(id, "get_messages", "读取会话记录失败：" + err.Message());
    }
    return;
  }
  auto event = std::make_shared<protocol::EventMessagesSnapshot>(std::move(*snapshot));
  event->ID = id;
  answer(std::move(event));
}

void Agent::handleGetSessionGoal(const protocol::OpGetSessionGoal& op, const std::string& id) {
  if (!admitSessionID(id, op.SessionID)) return;
  auto [md, err] = webSessionMetadata(op.SessionID);
  if (err) {
    answerError(id, "session_goal", err.Message());
    return;
  }
  auto event = std::make_shared<protocol::EventSessionGoalUpdate>();
  event->ID = id;
  event->SessionID = op.SessionID;
  event->Goal = sessionGoalToProtocol(md.Goal);
  answer(std::move(event));
}

// Can send two events with the same id: first the goal, then a mode change if resuming the goal
// ended plan mode. The goal is answered before any continuation is set up.
void Agent::handleUpdateSessionGoal(const protocol::OpUpdateSessionGoal& op,
                                    const std::string& id) {
  if (!admitSessionID(id, op.SessionID)) return;
  auto [md, err] = updateSessionGoalFromOp(op);
  if (err) {
    answerError(id, "session_goal", err.Message());
    return;
  }
  auto event = std::make_shared<protocol::EventSessionGoalUpdate>();
  event->ID = id;
  event->SessionID = op.SessionID;
  event->Goal = sessionGoalToProtocol(md.Goal);
  answer(std::move(event));
  // Continuation needs an active goal after the update and goal runs that continue on their own;
  // otherwise the goal event is the whole answer.
  if (!md.Goal || md.Goal->Status != "active" || !goalRuns_ || !goalRuns_->AutoContinue()) return;
  // Only an explicit request for the active status leaves plan mode. Changing just the objective
  // or budget of an active goal does not.
  if (!op.Status.empty()) {
    Result<std::string> status = normalizeSessionGoalStatus(op.Status);
    if (status.ok() && *status == "active" && leavePlanModeForGoal(op.SessionID)) {
      auto mode = std::make_shared<protocol::EventCollaborationMode>();
      mode->ID = id;
      mode->SessionID = op.SessionID;
      mode->Mode = "default";
      answer(std::move(mode));
    }
  }
  // Armed before the signal is sent, so whoever receives the signal finds the continuation ready.
  goalRuns_->armGoalContinuation(op.SessionID);
  turnDoneCh_.TrySend(turnDoneSignal{op.SessionID, false, true});
}

}  // namespace quelt::agent
