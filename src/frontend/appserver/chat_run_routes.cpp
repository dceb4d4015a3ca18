// GET /api/chat/runs, /api/chat/events and /api/chat/snapshot: the run listing, the exact replay
// of one run's journal, the live stream of the runs no chat response follows, and the folded
// snapshot; and the run kept alive when its client goes.
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "base/log.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "frontend/appserver/chat_runs.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/server.h"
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
  if (!m) return nullptr;
  std::weak_ptr<Server> weak = weak_from_this();
  return [weak, m](net::ResponseWriter& w, net::Request& r) {
    if (auto self = weak.lock()) ((*self).*m)(w, r);
  };
}

void Server::preserveChatRunAfterDisconnect(std::string_view op_id) {
  std::optional<activeChatRun> run = chatRuns_->activeChatRunFor(op_id);
  if (!run) return;
  // No approval can wait without the approval registry, so the run goes on in the background.
  std::string next = run->Origin == kOriginLocal ? std::string(kOriginBackground) : run->Origin;
  log::Info("chat SSE disconnected; preserving in-flight run", "session", run->SessionID, "op",
            run->OpID, "origin", run->Origin, "next_origin", next);
  chatRuns_->updateActiveChatRunOrigin(op_id, next);
  if (auto updated = chatRuns_->activeChatRunFor(op_id)) chatRuns_->journals().updateRun(*updated);
  // The completion watcher: the run leaves the registry once its journal has ended.
  std::shared_ptr<ChatRuns> runs = chatRuns_;
  std::string op(op_id);
  tasks_->Go([runs, op] {
    journalSubscription sub = runs->journals().subscribe(op, runs->journals().lastSequence(op));
    if (sub.live) {
      while (sub.live->Recv(Background())) {
      }
    }
    if (sub.cancel) sub.cancel();
    runs->finishActiveChatRun(op);
  });
}

void Server::handleChatRuns(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  const bool with_session = QueryHas(r, "session_id");
  const bool with_run = QueryHas(r, "run_id");
  if (with_session) {
    Result<std::string> session = session::ValidateSessionID(QueryValue(r, "session_id"));
    if (!session.ok() || session->empty()) {
      return writeJSON(w, 400, json::Value{{"code", "invalid_session_id"}});
    }
    // The session's registered runs; run states come with the scoped snapshot of the run
    // authority.
    std::string runs = "[";
    bool first = true;
    for (const activeChatRun& run : chatRuns_->activeChatRuns()) {
      if (run.SessionID != *session) continue;
      if (!first) runs += ",";
      first = false;
      runs += *json::Marshal(run);
    }
    runs += "]";
    writeEncodedJSON(w, 200, "{\"runs\":" + runs + ",\"run_states\":[]}\n");
    return;
  }
  if (with_run) return writeJSON(w, 400, json::Value{{"code", "invalid_session_id"}});
  // Stopped desktop runs: no schedule run exists, so nothing to reconcile.
  std::vector<activeChatRun> runs = chatRuns_->activeChatRuns();
  std::string body = "{\"runs\":[";
  for (size_t i = 0; i < runs.size(); ++i) {
    if (i) body += ",";
    body += *json::Marshal(runs[i]);
  }
  body += "]}\n";
  writeEncodedJSON(w, 200, body);
}

void Server::handleChatEvents(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  if (r.Query().Get("catalog_only") == "1") {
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
    uint64_t after = 0;
    if (!after_text.empty()) {
      Result<uint64_t> parsed = ParseUint(after_text, 10, 64);
      if (!parsed.ok()) return writeJSON(w, 400, json::Value{{"error", "invalid after_sequence"}});
      after = *parsed;
    }
    if (!net::FindFlusher(w))
      return writeJSON(w, 500, json::Value{{"error", "streaming not supported"}});
    journalSubscription sub = chatRuns_->journals().subscribe(op_id, after);
    StreamHeaders(w);
    if (!sub.refusal.empty()) {
      writeSSE(w, json::Value{{"event", "resync_required"},
                              {"op_id", op_id},
                              {"data",
                               {{"reason", sub.refusal},
                                {"message", "无法完整续传当前运行，请重新加载会话记录。"}}}});
      return;
    }
    streamChatRunJournal(r.Context(), w, sub, chatRuns_->clock());
    sub.cancel();
    return;
  }
  if (!TrimSpace(after_text).empty()) {
    return writeJSON(w, 400, json::Value{{"error", "op_id is required with after_sequence"}});
  }
  // The live stream.
  if (!net::FindFlusher(w))
    return writeJSON(w, 500, json::Value{{"error", "streaming not supported"}});
  StreamHeaders(w);
  std::optional<std::pair<Chan<bool>, std::function<void()>>> catalog;
  if (DesktopMode()) catalog = chatRuns_->accountCatalog().subscribe(kDesktopSessionCatalog);
  struct Unsubscribe {
    std::function<void()> fn;
    ~Unsubscribe() {
      if (fn) fn();
    }
  } unsubscribe_catalog{catalog ? catalog->second : nullptr};
  if (!agent_) return;
  std::shared_ptr<agent::LossAwareSubscription> sub = agent_->subscribeLossAware(256);
  Unsubscribe unsubscribe_events{[sub] { sub->Unsubscribe(); }};
  w.Write("data: {\"event\":\"model_catalog_changed\",\"data\":{}}\n\n").IgnoreError();
  net::Flush(w).IgnoreError();
  if (DesktopMode()) {
    writeAccountCatalogEvent(w, chatRuns_->accountCatalog(), kDesktopSessionCatalog, true);
  }
  // No default plugin installs are in progress without the skill market.
  std::unique_ptr<Ticker> ticker = chatRuns_->clock().NewTicker(std::chrono::seconds(15));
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
    if (fired < 0 || closed) return;
    if (tick) writeSSEComment(w, "");
    if (changed)
      writeAccountCatalogEvent(w, chatRuns_->accountCatalog(), kDesktopSessionCatalog,
                               DesktopMode());
    if (!event || !*event) continue;
    const protocol::Event& e = **event;
    std::string_view tag = protocol::EventType(&e);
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
    std::optional<activeChatRun> run = chatRuns_->activeChatRunFor(op);
    if (!run) run = chatRuns_->journals().detachedRun(op);
    if (!run || !LiveOrigin(run->Origin)) continue;
    std::optional<UIEvent> ui = chatRuns_->translateChatRunEventForRun(e, *run);
    if (!ui) continue;
    auto str = [](const std::string& s) { return json::RawMessage(*json::Marshal(s)); };
    UIEventFields fields{{"session_id", str(run->SessionID)},
                         {"op_id", str(run->OpID)},
                         {"origin", str(run->Origin)},
                         {"title", str(run->Title)},
                         {"message", str(run->Message)}};
    if (run->Replayable) fields["replayable"] = json::RawMessage("true");
    if (auto line = encodeUIEvent(*ui, fields); line.ok()) writeEncodedSSE(w, *line);
  }
}

void Server::handleChatSnapshot(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  std::string op_id = QueryValue(r, "op_id");
  if (!validChatOpID(op_id)) {
    return writeJSON(w, 400, json::Value{{"code", "invalid_request"}, {"error", "invalid op_id"}});
  }
  auto [reply, refusal] = chatRuns_->journals().snapshot(op_id);
  if (!refusal.empty()) {
    return writeJSON(w, 409, json::Value{{"code", "resync_required"}, {"reason", refusal}});
  }
  writeJSON(w, 200, reply);
}

}  // namespace quelt::appserver
