// What front ends read of a stored conversation: its history entries whole or by windows, its
// outline of routes, its metadata, how full its context is, and the content search over it.
#include <chrono>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/agentctx/token_estimate.h"
#include "agent/history/history_projection.h"
#include "agent/history/usage_log.h"
#include "agent/loop/context_usage.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "session/errors.h"
#include "session/ids.h"
#include "session/message_routes.h"
#include "session/message_search.h"

namespace quelt::agent {
namespace {

// The result views either the argument or a literal, so it must not outlive the string passed in.
std::string_view orWebUI(std::string_view id) { return id.empty() ? "web-ui" : id; }

// The steady clock keeps the figure from jumping when the system time is changed. Fractions are
// cut off: 1.9 ms gives 1.
int64_t msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// An entry that cannot be encoded is left out, and the rest of the list is still delivered.
void appendRaw(std::vector<json::RawMessage>& out, const json::Value& entry) {
  Result<std::string> encoded = json::Marshal(entry);
  if (encoded.ok()) out.emplace_back(std::move(*encoded));
}

// As a filter it sees one message without its successor, so it asks for the entry as if the reply
// had not been interrupted.
bool shownWithoutSteer(const provider::Message& m) { return webChatEntry(false, m).has_value(); }

}  // namespace

// Builds the entries from the archive, not from the current messages, which a compaction may have
// shortened. The session is released by hand on both paths after it was acquired, so a new return
// in between has to do the same.
Result<std::vector<json::RawMessage>> Agent::webChatMessages(std::string_view raw_id) {
  const std::string_view sid = orWebUI(raw_id);
  const auto start = std::chrono::steady_clock::now();
  Result<ContentSession> s = acquireContentSession(sid);
  if (!s.ok()) return s.err();
  Result<std::vector<provider::Message>> history = s->session->ReadArchivedMessages(Background());
  if (!history.ok()) {
    log::Default().Warn("web chat messages unreadable", "session", sid, "error", history.err());
    s->release();
    return history.err();
  }
  // Timing started before the session was acquired, so this figure includes that wait as well as
  // the read.
  const int64_t read_ms = msSince(start);
  const auto transform = std::chrono::steady_clock::now();
  std::vector<json::RawMessage> entries;
  for (size_t i = 0; i < history->size(); ++i) {
    const provider::Message& m = (*history)[i];
    // A reply counts as interrupted when a visible steer message follows it. For the last message,
    // i + 1 equals the size of the history, so the helper is called with an index past the end.
    const bool interrupted = m.Role == "assistant" && nextMessageIsVisibleSteer(*history, i + 1);
    if (auto entry = webChatEntry(interrupted, m)) appendRaw(entries, *entry);
  }
  log::Default().Info("web chat messages snapshot", "session", sid, "source", "archive",
                      "source_messages", static_cast<int64_t>(history->size()), "visible_messages",
                      static_cast<int64_t>(entries.size()), "archive_read_ms", read_ms,
                      "transform_ms", msSince(transform), "total_ms", msSince(start));
  s->release();
  return entries;
}

// An unreadable history and an empty one look the same to the caller; webChatMessages has already
// logged a failed archive read.
std::vector<json::RawMessage> Agent::webChatMessagesAsAny(std::string_view session_id) {
  Result<std::vector<json::RawMessage>> entries = webChatMessages(session_id);
  if (!entries.ok()) return {};
  return std::move(*entries);
}

std::pair<session::SessionMetadata, Error> Agent::webSessionMetadata(std::string_view raw_id) {
  Result<std::string> id = session::ValidateSessionID(raw_id);
  if (!id.ok()) return {{}, id.err()};
  // The web profile reads metadata from the acquired session; other profiles take a snapshot from
  // the store without acquiring one.
  if (runtimeProfile_ == kRuntimeProfileWeb) {
    auto [s, release] = sessions_->Acquire(Background(), "web", *id);
    session::SessionMetadata md = s->Metadata();
    release();
    return {std::move(md), Error()};
  }
  Result<session::SessionMetadata> md = sessions_->ReadMetadataSnapshot(Background(), *id);
  if (md.ok()) return {std::move(*md), Error()};
  // A conversation that does not exist yet yields empty metadata without an error. That holds only
  // outside personal-content mode and with working storage, since a storage fault could otherwise
  // pass for a new conversation.
  if (!personalContent_ && Is(md.err(), ErrNotExist) && !sessions_->StorageErr()) {
    return {{}, Error()};
  }
  return {{}, md.err()};
}

Result<Agent::HistoryWindow> Agent::webChatMessageWindow(
    const Context& ctx, std::string_view session_id,
    const protocol::MessageWindowRequest& request) {
  // The store applies the filter while it picks the window, so messages without an entry are not
  // returned to fill it.
  Result<session::DisplayMessageWindow> window =
      sessions_->ReadDisplayWindow(ctx, session_id, request, shownWithoutSteer);
  if (!window.ok()) return window.err();
  HistoryWindow out;
  out.info = window->Info;
  for (const session::DisplayMessage& dm : window->Messages) {
    // The following message comes along as Next, so an interruption can be judged without loading
    // the rest of the history.
    const bool interrupted = dm.Message.Role == "assistant" && dm.Next && isVisibleSteer(*dm.Next);
    if (auto entry = webChatEntry(interrupted, dm.Message)) appendRaw(out.entries, *entry);
  }
  return out;
}

Result<protocol::EventMessagesSnapshot> Agent::readWebHistory(
    const Context& ctx, std::string_view raw_id,
    const std::optional<protocol::MessageWindowRequest>& window) {
  const std::string sid(orWebUI(raw_id));
  // In personal-content mode the metadata is read first, so that a missing conversation fails here
  // and is not shown as an empty history.
  if (personalContent_) {
    auto [md, err] = webSessionMetadata(sid);
    if (err) return err;
  }
  Result<HistoryWindow> read =
      webChatMessageWindow(ctx, sid, window.value_or(protocol::MessageWindowRequest{}));
  if (!read.ok()) return read.err();
  protocol::EventMessagesSnapshot snapshot;
  snapshot.SessionID = sid;
  snapshot.Messages = std::move(read->entries);
  snapshot.Usage = webHistoryUsage(ctx, sid);
  // Window details are sent only to callers that asked for a window; the others get the result of
  // a default request without them.
  if (window) snapshot.Window = read->info;
  return snapshot;
}

// Builds only the outline, and visits the messages one at a time without collecting their entries
// in a list.
Result<protocol::EventMessagesSnapshot> Agent::readWebMessageRoutes(const Context& ctx,
                                                                    std::string_view raw_id) {
  const std::string sid(orWebUI(raw_id));
  protocol::EventMessagesSnapshot snapshot;
  snapshot.SessionID = sid;
  Result<session::SessionMetadata> md = sessions_->ReadMetadataSnapshot(ctx, sid);
  if (!md.ok()) {
    // A storage fault is reported ahead of the lookup error, so it cannot be mistaken for a
    // conversation without messages.
    if (Error storage = sessions_->StorageErr()) return storage;
    if (!personalContent_ && Is(md.err(), ErrNotExist)) return snapshot;
    return md.err();
  }
  session::RouteCollector routes;
  int64_t index = 0;
  Error err = sessions_->VisitHistory(ctx, sid, [&](const provider::Message& m) {
    // The index moves on only for messages that have an entry. If the second of four messages is
    // hidden, the others get 0, 1 and 2, matching their places in the displayed list.
    if (auto entry = webChatEntry(false, m)) routes.Add(index++, *entry);
    return true;
  });
  if (err) return err;
  routes.finish();
  snapshot.Routes = routes.Routes();
  return snapshot;
}

// Tries three sources in turn: usage saved in the metadata, the usage log, and an estimate over
// the stored messages. Nothing is written back, unlike in WebContextUsage.
std::optional<protocol::Usage> Agent::webHistoryUsage(const Context& ctx,
                                                      std::string_view session_id) {
  Result<session::SessionMetadata> md = sessions_->ReadMetadataSnapshot(ctx, session_id);
  if (!md.ok()) return std::nullopt;
  const providerRuntimeSnapshot provider = providerState().providerRuntimeForContext(ctx);
  LoopConfig cfg;
  cfg.Model = std::string(TrimSpace(md->Model));
  if (cfg.Model.empty()) cfg.Model = Model();
  // The model that produced the saved usage wins over the session's model, which wins over the
  // agent's default; the figures belong to the model that was measured.
  if (md->Usage && !md->Usage->Model.empty()) cfg.Model = md->Usage->Model;
  cfg.ContextWindow = contextWindowForModelIn(provider, cfg.Model, defaults_.contextWindow);
  // A window size saved with the usage replaces the looked-up one. With 200000 saved and 128000
  // looked up, 200000 is used; a saved 0 keeps the lookup.
  if (md->Usage && !md->Usage->Model.empty() && md->Usage->ModelContextWindow > 0) {
    cfg.ContextWindow = md->Usage->ModelContextWindow;
  }
  cfg.AutoCompact = defaults_.autoCompactTokens;
  if (md->Usage) return normalizeUsageForBudget(cfg, md->Usage);
  // The log is consulted only when the session names no model of its own; a name of blanks counts
  // as none.
  if (TrimSpace(md->Model).empty()) {
    if (Result<std::string> dir = sessions_->SessionDirectory(session_id); dir.ok()) {
      if (auto state = usageStateFromLog(*dir)) return loopUsage(cfg, {}, *state);
    }
  }
  Result<int64_t> estimate = sessions_->EstimateContextTokens(
      ctx, session_id, "history_usage",
      [](const provider::Message& m) { return agentctx::estimateOneMessageTokens(m); });
  if (!estimate.ok() || *estimate <= 0) return std::nullopt;
  tokenUsageState state;
  state.promptTokens = *estimate;
  std::optional<protocol::Usage> usage = loopUsage(cfg, {}, state);
  if (usage) {
    // The figure was counted here and not reported by a provider, so the input count is cleared
    // and the result is marked as estimated.
    usage->InputTokens = 0;
    usage->Estimated = true;
  }
  return usage;
}

// Resolves model and window by the same precedence as webHistoryUsage, but works on the acquired
// session and saves figures recovered from the log, so that the next call finds them in the
// metadata.
std::optional<protocol::Usage> Agent::WebContextUsage(std::string_view raw_id) {
  const std::string sid(orWebUI(raw_id));
  Result<ContentSession> s = acquireContentSession(sid);
  if (!s.ok()) return std::nullopt;
  ScopeExit release{[&s] { s->release(); }};
  const session::SessionMetadata md = s->session->Metadata();
  const providerRuntimeSnapshot provider = providerState().snapshotProviderRuntime();
  LoopConfig cfg;
  cfg.Model = std::string(TrimSpace(md.Model));
  if (cfg.Model.empty()) cfg.Model = Model();
  if (md.Usage && !md.Usage->Model.empty()) cfg.Model = md.Usage->Model;
  cfg.ContextWindow = contextWindowForModelIn(provider, cfg.Model, defaults_.contextWindow);
  if (md.Usage && !md.Usage->Model.empty() && md.Usage->ModelContextWindow > 0) {
    cfg.ContextWindow = md.Usage->ModelContextWindow;
  }
  cfg.AutoCompact = defaults_.autoCompactTokens;
  if (md.Usage) return normalizeUsageForBudget(cfg, md.Usage);
  Result<std::vector<provider::Message>> current = s->session->ReadMessages(Background());
  if (!current.ok()) return std::nullopt;
  std::optional<tokenUsageState> logged;
  if (TrimSpace(md.Model).empty()) logged = usageStateFromLog(s->session->Dir());
  // Without a log the usage is worked out from the current messages and is not saved.
  if (!logged) return loopUsage(cfg, *current, tokenUsageState{});
  std::optional<protocol::Usage> computed = loopUsage(cfg, *current, *logged);
  // Kept apart from computed because the update below may replace it with figures stored in the
  // meantime.
  std::optional<protocol::Usage> answer = computed;
  session::MetadataResult saved =
      s->session->UpdateMetadata(Background(), "", [&](session::SessionMetadata* stored) -> Error {
        // The metadata read above may be out of date by now, so the conditions are checked again
        // on the stored copy. A model set since then makes the log's figures unfit to save, and
        // the call ends without usage.
        if (!TrimSpace(stored->Model).empty()) return session::ErrUsageModelChanged;
        if (stored->Usage) {
          // A turn saved its own figures meanwhile: those win.
          answer = normalizeUsageForBudget(cfg, stored->Usage);
          return Error();
        }
        if (computed) stored->Usage = *computed;
        return Error();
      });
  if (saved.Err) {
    log::Default().Warn("recover session usage failed", "session", sid, "error", saved.Err);
    return std::nullopt;
  }
  return answer;
}

Result<Agent::ContentSearchResult> Agent::SearchSessionContent(const Context& ctx,
                                                               std::string_view session_id,
                                                               std::string_view query) {
  if (!sessions_) return ContentSearchResult{};
  // The stamp is taken before the messages are read. A message added during the visit then sits
  // under the older stamp, and the next search misses the cache and reads again; the other order
  // could keep old text under a new stamp.
  Result<session::TranscriptStampValue> stamp = sessions_->TranscriptStamp(ctx, session_id);
  if (!stamp.ok()) return stamp.err();
  std::optional<searchTextCache::Messages> cached = searchCache_->get(session_id, *stamp);
  if (!cached) {
    auto messages = std::make_shared<std::vector<json::Value>>();
    int64_t weight = 0;
    Error err = sessions_->VisitHistory(ctx, session_id, [&](const provider::Message& m) {
      if (auto text = searchableChatText(m)) {
        // The weight is the text size plus a flat 128 per message, so many short messages still
        // count: 300 bytes of text weigh 428.
        weight += static_cast<int64_t>(text->second.size()) + 128;
        messages->push_back({{"role", text->first}, {"content", text->second}});
      }
      return true;
    });
    if (err) return err;
    searchCache_->put(session_id, *stamp, weight, messages);
    // Moved only after the cache has been given the list, so the search below works on the same
    // messages that were cached.
    cached = std::move(messages);
  }
  auto [page, err] = session::SearchMessages(ctx, **cached, query, 0, 1);
  if (err) return err;
  return ContentSearchResult{std::move(page.Matches), page.Total, page.Offset};
}

}  // namespace quelt::agent
