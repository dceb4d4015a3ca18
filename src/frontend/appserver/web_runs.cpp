// The web user's view of chat runs, and the read and ownership checks of the run routes.
#include "frontend/appserver/web_runs.h"

#include <chrono>
#include <memory>

#include "base/chan.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/server.h"
#include "frontend/appserver/web_stores.h"
#include "net/response_writer.h"
#include "session/ids.h"

namespace quelt::appserver {

std::string cloudAgentSessionPrefix(std::string_view user_id) {
  return "u_" + Sha256Hex(TrimSpace(user_id)).substr(0, 16) + "__";
}

// Undoes cloudAgentSessionID for one user. An agent id that is only the prefix has an empty rest
// and yields none, as does an id carrying another user's prefix.
std::optional<std::string> cloudPublicSessionIDForAgent(std::string_view user_id,
                                                        std::string_view agent_session_id) {
  const std::string prefix = cloudAgentSessionPrefix(user_id);
  if (!agent_session_id.starts_with(prefix)) return std::nullopt;
  std::string_view rest = agent_session_id.substr(prefix.size());
  Result<std::string> valid = session::ValidateSessionID(rest);
  // The validated id must equal the rest character for character. If validation ever returned an
  // altered form, two agent ids could otherwise map to one public id.
  if (!valid.ok() || valid->empty() || *valid != rest) return std::nullopt;
  return *valid;
}

std::optional<activeChatRun> cloudVisibleActiveChatRun(std::string_view user_id,
                                                       const activeChatRun& run) {
  // A run without a recorded UserID is not refused here; the session prefix below then decides
  // alone. A recorded one must match exactly, with no trimming.
  if (!run.UserID.empty() && run.UserID != user_id) return std::nullopt;
  const std::string agent_session = run.agentSessionID();
  std::optional<std::string> public_id = cloudPublicSessionIDForAgent(user_id, agent_session);
  if (!public_id) return std::nullopt;
  // Rewriting a copy leaves the caller's run with its tenant-scoped ids. The agent id was read
  // before SessionID takes the public value, so the copy carries both.
  activeChatRun copy = run;
  copy.AgentSessionID = agent_session;
  copy.SessionID = *public_id;
  copy.UserID = std::string(user_id);
  return copy;
}

std::optional<std::pair<std::vector<activeChatRun>, std::vector<protocol::RunState>>>
cloudVisibleScopedChatRuns(std::string_view user_id, const std::vector<activeChatRun>& runs,
                           const std::vector<protocol::RunState>& states) {
  std::pair<std::vector<activeChatRun>, std::vector<protocol::RunState>> out;
  for (const activeChatRun& run : runs) {
    std::optional<activeChatRun> visible = cloudVisibleActiveChatRun(user_id, run);
    // One run that is not visible discards the whole result, so a caller never gets a partial
    // list. Empty inputs give a pair of empty vectors, not none.
    if (!visible) return std::nullopt;
    out.first.push_back(std::move(*visible));
  }
  for (const protocol::RunState& state : states) {
    // Ownership of a run state is judged by its SessionID prefix alone.
    std::optional<std::string> public_id = cloudPublicSessionIDForAgent(user_id, state.SessionID);
    if (!public_id) return std::nullopt;
    protocol::RunState copy = state;
    copy.SessionID = *public_id;
    out.second.push_back(std::move(copy));
  }
  return out;
}

// Yields the agent session id with the login. Once the login has passed, an empty result means the
// 503 or 404 is already written, so the caller must only return.
std::optional<std::pair<std::string, webLogin>> Server::requireCloudOwnedSession(
    net::ResponseWriter& w, const net::Request& r, std::string_view public_session_id) {
  std::optional<webLogin> login = requireCloudWebSession(w, r);
  if (!login) return std::nullopt;
  Result<std::optional<cloudSessionRecord>> found =
      webStore_->GetSession(r.Context(), login->UserID, public_session_id);
  // The outer Result reports a store failure, the inner optional a missing record; keeping them
  // apart stops an outage from looking like a 404.
  if (!found.ok()) {
    writeCloudFailure(w, 503, "storage_unavailable", "暂时无法读取数据，请稍后重试", found.err());
    return std::nullopt;
  }
  if (!*found) {
    // Another user's conversation is answered exactly like one that does not exist.
    writeCloudFailure(w, 404, "resource_not_found", "资源不存在或无权访问",
                      NewError("cloud session not found"));
    return std::nullopt;
  }
  return std::make_pair(cloudAgentSessionID(login->UserID, public_session_id), *login);
}

// Finds the run among the retained ones, maps it to the user's public id, then has the store
// confirm that the session is still on record.
bool Server::requireCloudRunRead(net::ResponseWriter& w, const net::Request& r,
                                 std::string_view op_id) {
  std::optional<webLogin> login = requireCloudWebSession(w, r);
  if (!login) return false;
  if (std::optional<activeChatRun> run = chatRuns_->journals().retainedRun(op_id)) {
    if (std::optional<activeChatRun> visible = cloudVisibleActiveChatRun(login->UserID, *run)) {
      // Returned directly, because the session check has written its own reply on failure; falling
      // through would write a second one.
      return requireCloudOwnedSession(w, r, visible->SessionID).has_value();
    }
  }
  // A run of another user is answered exactly like an unknown one.
  net::WriteError(w, "404 page not found", 404);
  return false;
}

void Server::withCloudHistoryBarrier(protocol::RunState& state) {
  // Only a finished run is touched: while its history is still pending, the state is changed in
  // place to say so, replacing any earlier Reason.
  if (state.IsTerminal() && chatRuns_->journals().historyPending(state.RunID)) {
    state.CleanupPending = true;
    state.Reason = "session_history_save_pending";
  }
}

std::vector<activeChatRun> Server::activeChatRunSnapshotForCloudUser(std::string_view user_id) {
  std::vector<activeChatRun> out;
  for (const activeChatRun& run :
       activeChatRunSnapshotWithPrefix(cloudAgentSessionPrefix(user_id))) {
    // The prefix has already narrowed the snapshot; this drops runs recorded under another UserID
    // and sets the public ids. Unlike the scoped variant, it skips a hidden run and keeps the
    // rest.
    if (std::optional<activeChatRun> visible = cloudVisibleActiveChatRun(user_id, run)) {
      out.push_back(std::move(*visible));
    }
  }
  return out;
}

void Server::serveAccountCatalogEvents(net::ResponseWriter& w, net::Request& r,
                                       const std::string& key) {
  // Checked before any header goes out, while a plain 500 reply is still possible.
  if (!net::FindFlusher(w)) {
    writeJSON(w, 500, json::Value{{"error", "stream unavailable"}});
    return;
  }
  accountCatalogEvents& catalog = chatRuns_->accountCatalog();
  // Subscribing comes before the first event, so that a change made while that event is being
  // written is not missed.
  auto [changes, unsubscribe] = catalog.subscribe(key);
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  writeAccountCatalogEvent(w, catalog, key, false);
  std::unique_ptr<Ticker> ticker = chatRuns_->clock().NewTicker(std::chrono::seconds(15));
  for (;;) {
    bool tick = false, changed = false;
    int fired = Select(r.Context(), OnRecv(changes, [&](std::optional<bool>) { changed = true; }),
                       OnRecv(ticker->C, [&](std::optional<Time>) { tick = true; }));
    // A negative result means no channel fired and the request's context ended; leaving by break
    // still reaches the unsubscribe below.
    if (fired < 0) break;
    // An empty comment every 15 seconds keeps traffic on a stream that has no changes.
    if (tick) writeSSEComment(w, "");
    if (changed) writeAccountCatalogEvent(w, catalog, key, false);
  }
  unsubscribe();
}

}  // namespace quelt::appserver
