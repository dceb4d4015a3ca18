// GET /api/chat/runs, /api/chat/events and /api/chat/snapshot: the run listing, the exact replay
// of one run's journal, the live stream of the runs no chat response follows, and the folded
// snapshot; and the run kept alive when its client goes.
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "base/log.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "frontend/appserver/chat_runs.h"
#include "frontend/appserver/event_delivery.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/request_errors.h"
#include "frontend/appserver/server.h"
#include "frontend/appserver/web_runs.h"
#include "protocol/protocol.h"
#include "session/ids.h"

namespace quelt::appserver {
namespace {

void StreamHeaders(net::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  w.WriteHeader(200);
  net::Flush(w).IgnoreError();
}

// A list as JSON, [] when empty (the encoder writes an empty list as null).
template <class T>
Result<std::string> JSONList(const std::vector<T>& list) {
  // Without this, clients would get null where they expect an array to iterate.
  if (list.empty()) return std::string("[]");
  return json::Marshal(list);
}

// {"<k1>": l1, "<k2>": l2} with the keys in the order given, or the first encoding failure.
template <class A, class B = A>
Result<std::string> ListsBody(std::string_view k1, const std::vector<A>& l1,
                              std::string_view k2 = "", const std::vector<B>& l2 = {}) {
  Result<std::string> a = JSONList(l1);
  if (!a.ok()) return a.err();
  std::string out = "{\"" + std::string(k1) + "\":" + *a;
  // An empty k2 leaves the second list out: one empty list under "runs" gives {"runs":[]}, and
  // with "run_states" added {"runs":[],"run_states":[]}. Keys are written unescaped, so they must
  // be plain literals.
  if (!k2.empty()) {
    Result<std::string> b = JSONList(l2);
    if (!b.ok()) return b.err();
    out += ",\"" + std::string(k2) + "\":" + *b;
  }
  return out + "}\n";
}

bool QueryHas(const net::Request& r, std::string_view key) { return r.Query().Has(key); }

std::string QueryValue(const net::Request& r, std::string_view key) {
  return std::string(TrimSpace(r.Query().Get(std::string(key))));
}

// Origins whose runs no chat response follows, so the live stream carries them.
bool LiveOrigin(std::string_view origin) {
  return origin == kOriginDetached || origin == kOriginRemote || origin == kOriginSchedule ||
         origin == kOriginBackground || origin == kOriginApproval || origin == kOriginAskUser ||
         origin == kOriginWechat;
}

}  // namespace

// Maps a handler's name to a member function; an unknown name gives a null handler, which the
// caller must expect.
net::Handler Server::chatRunHandler(std::string_view handler) {
  using Method = void (Server::*)(net::ResponseWriter&, net::Request&);
  Method m = nullptr;
  if (handler == "handleChat") m = &Server::handleChat;
  if (handler == "handleChatRuns") m = &Server::handleChatRuns;
  if (handler == "handleChatEvents") m = &Server::handleChatEvents;
  if (handler == "handleChatSnapshot") m = &Server::handleChatSnapshot;
  if (handler == "handleNewSession") m = &Server::handleNewSession;
  if (handler == "handleChatSteer") m = &Server::handleChatSteer;
  if (handler == "handleHealth") m = &Server::handleHealth;
  if (handler == "handleDesktopStatus") m = &Server::handleDesktopStatus;
  if (handler == "handleUploadImageReference") m = &Server::handleUploadImageReference;
  if (!m) return nullptr;
  // The handler holds the server weakly, so a stored route does not keep it alive. The lock holds
  // it for the length of one call, and a request that comes after the server is gone does nothing.
  std::weak_ptr<Server> weak = weak_from_this();
  return [weak, m](net::ResponseWriter& w, net::Request& r) {
    if (auto self = weak.lock()) ((*self).*m)(w, r);
  };
}

// Called by handleChat when the client goes before the run ends; the run must still be registered,
// and if it has already left the registry there is nothing to keep. Its origin is changed so that
// its events can reach the user by the live stream instead of the lost response.
void Server::preserveChatRunAfterDisconnect(std::string_view op_id, const net::Request& r) {
  std::optional<activeChatRun> run = chatRuns_->activeChatRunFor(op_id);
  if (!run) return;
  const std::string remote_request(TrimSpace(r.Header().Get("X-Quelt-Remote-Request-ID")));
  // A run waiting for an approval is marked by that wait, whatever its origin was before.
  if (runInteractions_->hasPendingApprovalForOp(op_id)) {
    if (agent_) {
      agent_->LogSessionEvent(run->agentSessionID(), "SSE_DISCONNECT",
                              "origin=" + run->Origin + " action=preserve_approval_wait op_id=" +
                                  run->OpID + " remote_request_id=" + remote_request);
    }
    // The journal keeps the origin its followers already know.
    chatRuns_->updateActiveChatRunOrigin(op_id, kOriginApproval);
  } else {
    // Only a local run changes its origin, to background. A remote run stays remote, which the
    // recorder checks when the run completes on a desktop.
    std::string next = run->Origin == kOriginLocal ? std::string(kOriginBackground) : run->Origin;
    log::Info("chat SSE disconnected; preserving in-flight run", "session", run->SessionID, "op",
              run->OpID, "origin", run->Origin, "next_origin", next, "remote_request_id",
              remote_request);
    if (agent_) {
      agent_->LogSessionEvent(run->agentSessionID(), "SSE_DISCONNECT",
                              "origin=" + run->Origin +
                                  " action=preserve_background_run next_origin=" + next +
                                  " op_id=" + run->OpID + " remote_request_id=" + remote_request);
    }
    chatRuns_->updateActiveChatRunOrigin(op_id, next);
    // Read again because the run may have finished since the first lookup; if it is still there,
    // the journal's copy gets the new origin too.
    if (auto updated = chatRuns_->activeChatRunFor(op_id)) {
      chatRuns_->journals().updateRun(*updated);
    }
  }
  // handleChat withdraws its own finish after this returns, so the run's end has to be arranged
  // here.
  finishActiveChatRunWhenComplete(op_id);
}

// Gives one of three listings: with session_id, that session's runs together with their states; in
// web mode without it, the runs of the signed-in user; otherwise every registered run, after
// stopped ones are reconciled. A run_id is accepted only along with a session_id.
void Server::handleChatRuns(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  // Presence is what counts: "?session_id=" with nothing after it is refused as invalid instead of
  // falling through to the full listing.
  const bool with_session = QueryHas(r, "session_id");
  const bool with_run = QueryHas(r, "run_id");
  // Changes one answer only: a run that is not found gives 404 with receipt=1, and otherwise the
  // same 503 as an unknown state.
  const bool receipt = r.Query().Get("receipt") == "1";
  std::string web_user;
  if (WebMode()) {
    std::optional<webLogin> login = requireCloudWebSession(w, r);
    if (!login) return;
    web_user = login->UserID;
  }
  if (with_session) {
    Result<std::string> session = session::ValidateSessionID(QueryValue(r, "session_id"));
    if (!session.ok() || session->empty()) {
      return writeJSON(w, 400, json::Value{{"code", "invalid_session_id"}});
    }
    // In web mode the lookup goes by the agent's session id, which comes with the proof of
    // ownership.
    std::string agent_session = *session;
    if (WebMode()) {
      auto owned = requireCloudOwnedSession(w, r, *session);
      if (!owned) return;
      agent_session = owned->first;
    }
    Result<scopedChatRuns> scoped =
        scopedChatRunSnapshot(r.Context(), agent_session, QueryValue(r, "run_id"));
    if (!scoped.ok()) {
      if (receipt && Is(scoped.err(), errRunNotFound)) {
        return writeJSON(w, 404, json::Value{{"code", "run_not_found"}});
      }
      return writeJSON(
          w, 503,
          json::Value{{"code", "run_state_unknown"}, {"error", "run state needs reconciliation"}});
    }
    if (WebMode()) {
      // The user sees public session ids only, and no run of anyone else.
      auto visible = cloudVisibleScopedChatRuns(web_user, scoped->Runs, scoped->RunStates);
      // If ownership cannot be settled the answer is 503 and not an empty list, which the client
      // would read as "nothing is running".
      if (!visible) {
        return writeJSON(w, 503,
                         json::Value{{"code", "run_state_unknown"},
                                     {"error", "run ownership needs reconciliation"}});
      }
      // Both lists are replaced before encoding, so the unfiltered rows do not reach the reply.
      scoped->Runs = std::move(visible->first);
      scoped->RunStates = std::move(visible->second);
      for (protocol::RunState& state : scoped->RunStates) withCloudHistoryBarrier(state);
    }
    writeEncodedJSON(w, 200, ListsBody("runs", scoped->Runs, "run_states", scoped->RunStates));
    return;
  }
  if (WebMode()) {
    if (with_run) return writeJSON(w, 400, json::Value{{"code", "invalid_session_id"}});
    writeEncodedJSON(w, 200, ListsBody("runs", activeChatRunSnapshotForCloudUser(web_user)));
    return;
  }
  // Runs that stopped without being recorded are settled before listing; if that fails, 503 is
  // sent rather than a list that may name dead runs.
  if (runInteractions_->reconcileStoppedDesktopRuns(r.Context(), {})) {
    return writeJSON(
        w, 503,
        json::Value{{"code", "run_state_unknown"}, {"error", "run state needs reconciliation"}});
  }
  if (with_run) return writeJSON(w, 400, json::Value{{"code", "invalid_session_id"}});
  // Nobody is signed in and no conversation is mirrored here, so every run is visible.
  std::vector<activeChatRun> runs = activeChatRunSnapshotWithPrefix("");
  writeEncodedJSON(w, 200, ListsBody("runs", runs));
}

// Serves three streams from one route: the account catalogue for catalog_only=1, one run's journal
// for an op_id, and otherwise the live events of the runs that LiveOrigin admits.
void Server::handleChatEvents(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  std::string web_user;
  if (WebMode()) {
    std::optional<webLogin> login = requireCloudWebSession(w, r);
    if (!login) return;
    web_user = login->UserID;
  }
  if (r.Query().Get("catalog_only") == "1") {
    if (!web_user.empty()) return serveAccountCatalogEvents(w, r, web_user);
    // Only a signed-in web account has a catalogue stream.
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(404);
    w.Write("404 page not found\n").IgnoreError();
    return;
  }
  std::string op_id = QueryValue(r, "op_id");
  std::string after_text = QueryValue(r, "after_sequence");
  if (!op_id.empty()) {
    if (!validChatOpID(op_id)) return writeJSON(w, 400, json::Value{{"error", "invalid op_id"}});
    // Without after_sequence the journal is replayed from its start.
    uint64_t after = 0;
    if (!after_text.empty()) {
      Result<uint64_t> parsed = ParseUint(after_text, 10, 64);
      if (!parsed.ok()) return writeJSON(w, 400, json::Value{{"error", "invalid after_sequence"}});
      after = *parsed;
    }
    if (WebMode() && !requireCloudRunRead(w, r, op_id)) return;
    // A journal that can be replayed belongs to a conversation that must still lie in this
    // server's scope: a deleted conversation's run answers as the conversation does (404), a
    // mirror outside the verified server space 403. No mirror read scope is ever verified in
    // this build, so there is none to hold the stream to.
    if (!WebMode()) {
      auto [snap, refusal] = chatRuns_->journals().snapshot(op_id);
      // A refusal is not answered at this point; the scope check is skipped, and the subscription
      // below reports its own refusal as an event.
      if (refusal.empty() && !snap.SessionID.empty()) {
        if (Error err = requireLocalSessionScope(r.Context(), snap.SessionID)) {
          return writeRemoteProxyError(w, err);
        }
      }
    }
    // Has to be settled before StreamHeaders, which commits the status to 200.
    if (!net::FindFlusher(w))
      return writeJSON(w, 500, json::Value{{"error", "streaming not supported"}});
    journalSubscription sub = chatRuns_->journals().subscribe(op_id, after);
    StreamHeaders(w);
    // The headers are out, so a journal that cannot be continued is reported as an event, and the
    // client has to reload the conversation.
    if (!sub.refusal.empty()) {
      writeSSE(w, json::Value{{"event", "resync_required"},
                              {"op_id", op_id},
                              {"data",
                               {{"reason", sub.refusal},
                                {"message", "无法完整续传当前运行，请重新加载会话记录。"}}}});
      return;
    }
    const bool closed = streamChatRunJournal(r.Context(), w, sub, chatRuns_->clock());
    sub.cancel();
    // A live feed closed before the run's last line: the follower fell behind (or the journal
    // broke or expired). Over HTTP the stream just ends without "done"; a queue-fed reader is told
    // to resynchronise rather than given an end that looks whole.
    if (closed && sub.live &&
        (!chatRuns_->journals().isTerminal(op_id) ||
         after + sub.written != chatRuns_->journals().lastSequence(op_id))) {
      if (queuedStreamWriter* queued = findQueuedStreamWriter(w)) queued->fellBehind();
    }
    return;
  }
  // A sequence number belongs to one run's journal and means nothing in the mixed live stream, so
  // it is refused rather than ignored.
  if (!TrimSpace(after_text).empty()) {
    return writeJSON(w, 400, json::Value{{"error", "op_id is required with after_sequence"}});
  }
  // The live stream.
  if (!net::FindFlusher(w))
    return writeJSON(w, 500, json::Value{{"error", "streaming not supported"}});
  StreamHeaders(w);
  std::optional<std::pair<Chan<bool>, std::function<void()>>> catalog;
  // The desktop has one fixed catalogue key, a web user has the user id, and any other mode has an
  // empty key and gets no catalogue events.
  const std::string catalog_key = DesktopMode() ? std::string(kDesktopSessionCatalog) : web_user;
  // Subscribing comes before the first catalogue event is written below, so a change in between is
  // signalled and not lost.
  if (!catalog_key.empty()) catalog = chatRuns_->accountCatalog().subscribe(catalog_key);
  // Releases a subscription on every way out of the loop. The event guard is declared later and
  // therefore runs before the catalogue guard.
  struct Unsubscribe {
    std::function<void()> fn;
    ~Unsubscribe() {
      if (fn) fn();
    }
  } unsubscribe_catalog{catalog ? catalog->second : nullptr};
  if (!agent_) return;
  std::shared_ptr<agent::LossAwareSubscription> sub = agent_->subscribeLossAware(256);
  Unsubscribe unsubscribe_events{[sub] { sub->Unsubscribe(); }};
  // A new stream opens with the model event and, where there is a key, the catalogue's current
  // version, so a client that reconnects need not wait for the next change to refresh.
  w.Write("data: {\"event\":\"model_catalog_changed\",\"data\":{}}\n\n").IgnoreError();
  net::Flush(w).IgnoreError();
  if (!catalog_key.empty()) {
    writeAccountCatalogEvent(w, chatRuns_->accountCatalog(), catalog_key, DesktopMode());
  }
  // No default plugin installs are in progress without the skill market.
  std::unique_ptr<Ticker> ticker = chatRuns_->clock().NewTicker(std::chrono::seconds(15));
  // Without a catalogue this is a fresh channel that nobody sends on, so its case in the Select
  // stays silent.
  Chan<bool> changes = catalog ? catalog->first : Chan<bool>(1);
  for (;;) {
    std::optional<agent::EventPtr> event;
    bool closed = false, tick = false, changed = false;
    int fired = Select(r.Context(),
                       OnRecv(sub->Events(),
                              [&](std::optional<agent::EventPtr> e) {
                                if (e) {
                                  event = std::move(e);
                                } else {
                                  closed = true;
                                }
                              }),
                       OnRecv(ticker->C, [&](std::optional<Time>) { tick = true; }),
                       OnRecv(changes, [&](std::optional<bool>) { changed = true; }));
    // A closed feed ends the response too; the client has to open a new stream to go on.
    if (fired < 0 || closed) return;
    if (tick) writeSSEComment(w, "");
    if (changed)
      writeAccountCatalogEvent(w, chatRuns_->accountCatalog(), catalog_key, DesktopMode());
    // Ticks and catalogue changes leave `event` empty and end their round here, as does a null
    // event pointer.
    if (!event || !*event) continue;
    const protocol::Event& e = **event;
    std::string_view tag = protocol::EventType(&e);
    // These events belong to no single run, so they are forwarded before the lookup by op id that
    // would drop them.
    if (tag == "skill_market_ready" || tag == "skill_market_catalog_changed" ||
        tag == "model_catalog_changed" || tag == "skill_market_install_progress" ||
        tag == "agent_profile_changed") {
      if (auto ui = translateEvent(&e)) {
        if (auto line = encodeUIEvent(*ui); line.ok()) writeEncodedSSE(w, *line);
      }
      continue;
    }
    std::string op = protocol::EventID(&e);
    if (op.empty()) continue;
    // The journals are asked second, so that an event of a run that has already left the registry
    // can still be placed.
    std::optional<activeChatRun> run = chatRuns_->activeChatRunFor(op);
    if (!run) run = chatRuns_->journals().detachedRun(op);
    // Events of a local run are skipped, or a client with its chat response open would get them
    // twice.
    if (!run || !LiveOrigin(run->Origin)) continue;
    if (WebMode()) {
      // The run is replaced by the visible copy, and the fields below are taken from that copy; a
      // run the user may not see is skipped.
      run = cloudVisibleActiveChatRun(web_user, *run);
      if (!run) continue;
    }
    std::optional<UIEvent> ui = chatRuns_->translateChatRunEventForRun(e, *run);
    if (!ui) continue;
    auto str = [](const std::string& s) { return json::RawMessage(*json::Marshal(s)); };
    // The stream mixes runs, so each frame has to name the one it belongs to. The values are
    // encoded here because the fields are raw JSON.
    UIEventFields fields{{"session_id", str(run->SessionID)},
                         {"op_id", str(run->OpID)},
                         {"origin", str(run->Origin)},
                         {"title", str(run->Title)},
                         {"message", str(run->Message)}};
    // Written only when true, so a client must read its absence as false.
    if (run->Replayable) fields["replayable"] = json::RawMessage("true");
    if (auto line = encodeUIEvent(*ui, fields); line.ok()) writeEncodedSSE(w, *line);
  }
}

// Returns the folded journal of one run in a single reply, for a client that does not want the
// line-by-line replay.
void Server::handleChatSnapshot(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  std::string op_id = QueryValue(r, "op_id");
  // An empty op_id fails this check as well, so the parameter is required.
  if (!validChatOpID(op_id)) {
    return writeJSON(w, 400, json::Value{{"code", "invalid_request"}, {"error", "invalid op_id"}});
  }
  if (WebMode() && !requireCloudRunRead(w, r, op_id)) return;
  auto [reply, refusal] = chatRuns_->journals().snapshot(op_id);
  // A journal that cannot be folded gives 409 with the reason, the plain-JSON counterpart of the
  // resync event in handleChatEvents.
  if (!refusal.empty()) {
    return writeJSON(w, 409, json::Value{{"code", "resync_required"}, {"reason", refusal}});
  }
  writeJSON(w, 200, reply);
}

}  // namespace quelt::appserver
