// The session and history operations the dispatcher answers in place. Every session id that
// arrives from a front end is checked by the session store's rules before anything looks it up,
// so a malformed id is a clear "invalid_session_id" answer and never reaches the store.
#include "agent/agent.h"
#include "base/log.h"
#include "session/errors.h"
#include "session/ids.h"

namespace quelt::agent {

namespace {

constexpr std::string_view kCatalogUnavailable = "session catalog is unavailable";

}  // namespace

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

// The handlers below check their ids here; what follows the check (deletion with its notebook
// stop, the fork cut, history windows and routes, goals) is carried out by the conversation
// management of the agent and answers as a kind without handler until it is in place.

void Agent::handleDeleteSession(const protocol::OpDeleteSession& op, const std::string& id) {
  if (!admitSessionID(id, op.SessionID)) return;
  answerUnhandled(id, protocol::OpType(&op));
}

void Agent::handleForkSession(const protocol::OpForkSession& op, const std::string& id) {
  // The new id is the store's to refuse ("invalid new session id"); the source is looked up
  // first, so it is checked here.
  if (!admitSessionID(id, op.SourceSessionID)) return;
  answerUnhandled(id, protocol::OpType(&op));
}

void Agent::handleGetMessages(const protocol::OpGetMessages& op, const std::string& id) {
  const std::string_view raw = op.SessionID.empty() ? std::string_view("web-ui") : op.SessionID;
  if (!admitSessionID(id, raw)) return;
  answerUnhandled(id, protocol::OpType(&op));
}

void Agent::handleGetSessionGoal(const protocol::OpGetSessionGoal& op, const std::string& id) {
  if (!admitSessionID(id, op.SessionID)) return;
  answerUnhandled(id, protocol::OpType(&op));
}

void Agent::handleUpdateSessionGoal(const protocol::OpUpdateSessionGoal& op,
                                    const std::string& id) {
  if (!admitSessionID(id, op.SessionID)) return;
  answerUnhandled(id, protocol::OpType(&op));
}

}  // namespace quelt::agent
