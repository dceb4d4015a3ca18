/*
 * Records the events of each chat run as numbered JSON lines and serves them to followers and late
 * readers. A run is reserved first, which writes its run_started line; append then folds each
 * event into the snapshot of origins that keep one, stores the line, trims to the budgets and
 * sends it to live followers. A terminal line or a break closes the followers and sets an expiry,
 * after which a later pruning call forgets the run. The public methods share one mutex, and
 * helpers ending in Locked expect it to be held.
 */
#include "frontend/appserver/journal.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace quelt::appserver {
namespace {

// Flat charge per snapshot item on top of its text, so that many tiny events still count against
// the budget.
constexpr int64_t kSnapshotItemOverhead = 512;

json::RawMessage EncodedString(const std::string& s) { return json::RawMessage(*json::Marshal(s)); }

}  // namespace

chatRunJournalManager::chatRunJournalManager(const Clock& clock, journalBudgets budgets)
    : clock_(clock), budgets_(budgets) {}

// For other origins appendSnapshotLocked does nothing and snapshot() refuses. A background run
// needs Replayable as well.
bool chatRunJournalManager::snapshotting(const activeChatRun& run) {
  return run.Origin == kOriginDetached || run.Origin == kOriginSchedule ||
         run.Origin == kOriginWechat || (run.Origin == kOriginBackground && run.Replayable);
}

void chatRunJournalManager::closeSubscribers(journal& j) {
  for (auto& ch : j.subscribers) ch.Close();
  j.subscribers.clear();
}

// The entry to erase is rebuilt from the journal's present state, so this must run before the
// terminal flag, the byte count or the lines change; otherwise the erase misses and a stale entry
// stays. indexLocked follows the change.
void chatRunJournalManager::unindexLocked(journal& j) {
  if (!j.events.empty()) evictable_.erase({!j.terminal, -j.bytes, j.key});
}

// The set sorts ascending: !terminal is false for an ended run, and the negated size puts larger
// journals first. An ended journal of 500 bytes thus comes before an ended one of 200 and before a
// running one of 9000. A journal without lines stays out, as it has nothing to evict.
void chatRunJournalManager::indexLocked(journal& j) {
  if (!j.events.empty()) evictable_.insert({!j.terminal, -j.bytes, j.key});
}

// The final erase destroys the journal, so its index entry, totals and byKey_ pointer are cleared
// while j is still valid.
void chatRunJournalManager::removeLocked(std::map<std::string, journal, std::less<>>::iterator it) {
  journal& j = it->second;
  unindexLocked(j);
  totalBytes_ -= j.bytes;
  totalSnapshotBytes_ -= j.snapshotBytes;
  closeSubscribers(j);
  byKey_.erase(j.key);
  runs_.erase(it);
}

// An expiry moved later leaves earliestExpiry_ too early, which costs a needless walk in
// pruneExpiredLocked but forgets nothing too soon.
void chatRunJournalManager::setExpiryLocked(journal& j, Time at) {
  j.expiresAt = at;
  if (earliestExpiry_.IsZero() || at.Before(earliestExpiry_)) earliestExpiry_ = at;
}

// Every append and reservation prunes, so the walk over every journal runs only once the
// earliest expiry has come; until then nothing can have expired.
void chatRunJournalManager::pruneExpiredLocked() {
  Time now = clock_.Now();
  if (earliestExpiry_.IsZero() || now.Before(earliestExpiry_)) return;
  Time earliest;
  for (auto it = runs_.begin(); it != runs_.end();) {
    auto cur = it++;
    journal& j = cur->second;
    if (j.expiresAt.IsZero()) continue;
    // A finalizing run whose history is unconfirmed outlives its expiry. Its past expiry still
    // counts for the earliest one, so later calls keep walking and remove it once the history is
    // confirmed.
    if (!now.Before(j.expiresAt) && !(j.finalizing && j.historyPending)) {
      removeLocked(cur);
      continue;
    }
    if (earliest.IsZero() || j.expiresAt.Before(earliest)) earliest = j.expiresAt;
  }
  earliestExpiry_ = earliest;
}

Error chatRunJournalManager::checkReserveLocked(const activeChatRun& run) {
  pruneExpiredLocked();
  if (runs_.find(run.OpID) != runs_.end()) return errChatRunAlreadyReserved;
  return {};
}

Error chatRunJournalManager::reserve(const activeChatRun& run) {
  if (run.OpID.empty()) return NewError("chat run op_id is required");
  MutexLock lock(mu_);
  if (Error err = checkReserveLocked(run)) return err;
  journal& j = runs_[run.OpID];
  j.key = nextKey_++;
  // A std::map does not move its nodes, so this pointer stays valid until the entry is erased.
  byKey_[j.key] = &j;
  // The record must be in place before appendLocked, which reads the op id, session, origin, title
  // and message from it.
  j.run = run;
  j.historyPending = !run.UserID.empty();
  UIEvent started;
  started.Event = "run_started";
  started.Data = json::RawMessage("{\"started_at\":" + std::to_string(run.StartedAt) + "}");
  appendLocked(j, started, false);
  return {};
}

// Registers a run that cannot be followed: it has no lines, refuses subscribers with the reason,
// and expires one TTL from now without needing an ending event.
Error chatRunJournalManager::reserveBroken(std::string_view reason, const activeChatRun& run) {
  if (run.OpID.empty()) return NewError("chat run op_id is required");
  MutexLock lock(mu_);
  if (Error err = checkReserveLocked(run)) return err;
  journal& j = runs_[run.OpID];
  j.key = nextKey_++;
  byKey_[j.key] = &j;
  j.run = run;
  j.broken = reason.empty() ? std::string(kRunNotResumable) : std::string(reason);
  setExpiryLocked(j, clock_.Now().Add(budgets_.terminalTTL));
  return {};
}

// True means the journal took the event, even if encoding it then fails and breaks the journal.
bool chatRunJournalManager::append(std::string_view op_id, const UIEvent& payload, bool terminal) {
  MutexLock lock(mu_);
  if (closed_) return false;
  pruneExpiredLocked();
  auto it = runs_.find(op_id);
  if (it == runs_.end() || it->second.terminal || !it->second.broken.empty()) return false;
  appendLocked(it->second, payload, terminal);
  return true;
}

void chatRunJournalManager::evictOldestLocked(journal& j) {
  unindexLocked(j);
  line& oldest = j.events.front();
  // Kept apart from the lines, so subscribe can still tell what is gone when the last one has been
  // evicted.
  j.droppedThrough = oldest.sequence;
  j.bytes -= static_cast<int64_t>(oldest.encoded.size());
  totalBytes_ -= static_cast<int64_t>(oldest.encoded.size());
  j.events.pop_front();
  indexLocked(j);
}

void chatRunJournalManager::appendLocked(journal& j, const UIEvent& payload, bool terminal) {
  uint64_t sequence = j.next++;
  UIEventFields fields;
  fields["op_id"] = EncodedString(j.run.OpID);
  fields["sequence"] = json::RawMessage(std::to_string(sequence));
  fields["session_id"] = EncodedString(j.run.SessionID);
  fields["origin"] = EncodedString(j.run.Origin);
  if (payload.Event == "run_started") {
    if (!j.run.Title.empty()) fields["title"] = EncodedString(j.run.Title);
    if (!j.run.Message.empty()) fields["message"] = EncodedString(j.run.Message);
  }
  Result<std::string> encoded = encodeUIEvent(payload, fields);
  if (!encoded.ok()) {
    // A broken journal is given back like every other ended one.
    j.broken = std::string(kEventEncodingFailed);
    setExpiryLocked(j, clock_.Now().Add(budgets_.terminalTTL));
    closeSubscribers(j);
    return;
  }
  std::string text = std::move(*encoded);
  text.push_back('\n');
  appendSnapshotLocked(j, payload, sequence, text);

  unindexLocked(j);
  j.bytes += static_cast<int64_t>(text.size());
  totalBytes_ += static_cast<int64_t>(text.size());
  j.events.push_back(line{sequence, text});
  indexLocked(j);
  while (j.bytes > budgets_.maxRunBytes && !j.events.empty()) evictOldestLocked(j);
  // Reads the first index entry anew each time, since every eviction changes a size and with it
  // the order. The line just added may go too; its text still reaches the followers below.
  while (totalBytes_ > budgets_.maxTotalBytes && !evictable_.empty()) {
    evictOldestLocked(*byKey_.at(std::get<2>(*evictable_.begin())));
  }

  for (auto it = j.subscribers.begin(); it != j.subscribers.end();) {
    if (it->TrySend(text)) {
      ++it;
    } else {
      // The follower fell behind; it reconnects from its last sequence.
      it->Close();
      it = j.subscribers.erase(it);
    }
  }
  // Comes after the sending, so followers get the ending line before their channel closes. The
  // flag is part of the index key, hence the new entry around it.
  if (terminal) {
    unindexLocked(j);
    j.terminal = true;
    indexLocked(j);
    setExpiryLocked(j, clock_.Now().Add(budgets_.terminalTTL));
    closeSubscribers(j);
  }
}

// Gives up the run's snapshot for good, because one that lacks some events would mislead its
// readers. The stored lines are untouched, so subscribe still works.
void chatRunJournalManager::dropSnapshotLocked(journal& j) {
  totalSnapshotBytes_ -= j.snapshotBytes;
  j.snapshotEvents.clear();
  j.snapshotBytes = 0;
  j.snapshotUnavailable = true;
}

void chatRunJournalManager::appendSnapshotLocked(journal& j, const UIEvent& payload,
                                                 uint64_t sequence, const std::string& encoded) {
  if (!snapshotting(j.run) || j.snapshotUnavailable) return;
  const std::string& kind = payload.Event;
  bool delta = kind == "text_delta" || kind == "subagent_delta";
  std::string text;
  std::string id;
  json::Value line;
  if (delta) {
    if (json::Unmarshal(encoded, &line)) return;
    const json::Value& data = line["data"];
    if (data.is_object()) {
      if (auto t = data.find("text"); t != data.end() && t->is_string())
        text = t->get<std::string>();
      if (auto i = data.find("id"); i != data.end() && i->is_string()) id = i->get<std::string>();
    }
  }
  int64_t size = 0;
  // A delta joins the last item only if kind and id match, so "a" then "b" of one id become "ab".
  // Any other event in between starts a new item, which preserves the order.
  if (delta && !j.snapshotEvents.empty() && j.snapshotEvents.back().deltaKind == kind &&
      j.snapshotEvents.back().deltaID == id) {
    // Merged text is charged at twice its length, without overhead: 200 more bytes add 400.
    size = 2 * static_cast<int64_t>(text.size());
    if (j.snapshotBytes + size > budgets_.maxRunSnapshotBytes) return dropSnapshotLocked(j);
    snapshotItem& last = j.snapshotEvents.back();
    last.text += text;
    last.envelope["sequence"] = sequence;
  } else {
    size = static_cast<int64_t>(encoded.size()) + kSnapshotItemOverhead;
    if (delta) size += 2 * static_cast<int64_t>(text.size());
    if (j.snapshotBytes + size > budgets_.maxRunSnapshotBytes) return dropSnapshotLocked(j);
    snapshotItem item;
    if (delta) {
      item.envelope = std::move(line);
      item.text = std::move(text);
      item.deltaKind = kind;
      item.deltaID = std::move(id);
    } else {
      item.encoded = encoded;
      item.encoded.pop_back();  // the line feed
    }
    j.snapshotEvents.push_back(std::move(item));
  }
  j.snapshotBytes += size;
  totalSnapshotBytes_ += size;
  // The shared budget drops whole snapshots, largest first, and may hit the one just extended.
  while (totalSnapshotBytes_ > budgets_.maxTotalSnapshotBytes) {
    journal* largest = nullptr;
    for (auto& [op, other] : runs_) {
      if (other.snapshotBytes > 0 && (!largest || other.snapshotBytes > largest->snapshotBytes)) {
        largest = &other;
      }
    }
    if (!largest) break;
    dropSnapshotLocked(*largest);
  }
}

// Succeeds once per journal; from then on markFinishedWithoutTerminal leaves it alone and pruning
// waits for pending history.
bool chatRunJournalManager::beginFinalization(std::string_view op_id) {
  MutexLock lock(mu_);
  if (closed_) return false;
  auto it = runs_.find(op_id);
  if (it == runs_.end() || it->second.terminal || it->second.finalizing) return false;
  it->second.finalizing = true;
  return true;
}

void chatRunJournalManager::updateRun(const activeChatRun& run) {
  MutexLock lock(mu_);
  if (auto it = runs_.find(run.OpID); it != runs_.end()) it->second.run = run;
}

bool chatRunJournalManager::isTerminal(std::string_view op_id) {
  MutexLock lock(mu_);
  auto it = runs_.find(op_id);
  return it != runs_.end() && it->second.terminal;
}

bool chatRunJournalManager::historyPending(std::string_view op_id) {
  MutexLock lock(mu_);
  auto it = runs_.find(op_id);
  return it != runs_.end() && it->second.historyPending;
}

void chatRunJournalManager::confirmRunHistory(std::string_view user_id, std::string_view session_id,
                                              std::string_view op_id) {
  MutexLock lock(mu_);
  auto it = runs_.find(op_id);
  if (it != runs_.end() && it->second.run.UserID == user_id &&
      it->second.run.SessionID == session_id) {
    it->second.historyPending = false;
  }
}

void chatRunJournalManager::confirmSessionHistory(std::string_view user_id,
                                                  std::string_view session_id) {
  MutexLock lock(mu_);
  for (auto& [op, j] : runs_) {
    if (j.finalizing && j.run.UserID == user_id && j.run.SessionID == session_id) {
      j.historyPending = false;
    }
  }
}

// An ended, finalizing or already broken journal is left alone, so an earlier reason is kept.
void chatRunJournalManager::markFinishedWithoutTerminal(std::string_view op_id) {
  MutexLock lock(mu_);
  auto it = runs_.find(op_id);
  if (it == runs_.end()) return;
  journal& j = it->second;
  if (j.terminal || j.finalizing || !j.broken.empty()) return;
  j.broken = std::string(kRunFinishedWithoutTerminal);
  setExpiryLocked(j, clock_.Now().Add(budgets_.terminalTTL));
  closeSubscribers(j);
}

// Terminal journals are complete and stay replayable; the rest, finalizing ones included, refuse
// followers from now on.
void chatRunJournalManager::markAllBroken(std::string_view reason) {
  MutexLock lock(mu_);
  std::string why = reason.empty() ? std::string(kSourceEventGap) : std::string(reason);
  Time expires = clock_.Now().Add(budgets_.terminalTTL);
  for (auto& [op, j] : runs_) {
    if (j.terminal) continue;
    j.broken = why;
    setExpiryLocked(j, expires);
    closeSubscribers(j);
  }
}

bool chatRunJournalManager::needsDetachedReconciliation(std::string_view op_id) {
  MutexLock lock(mu_);
  auto it = runs_.find(op_id);
  return it == runs_.end() || !it->second.broken.empty();
}

std::optional<activeChatRun> chatRunJournalManager::retainedRun(std::string_view op_id) {
  MutexLock lock(mu_);
  pruneExpiredLocked();
  auto it = runs_.find(op_id);
  if (it == runs_.end()) return std::nullopt;
  return it->second.run;
}

std::optional<activeChatRun> chatRunJournalManager::detachedRun(std::string_view op_id) {
  MutexLock lock(mu_);
  auto it = runs_.find(op_id);
  if (it == runs_.end() || it->second.run.Origin != kOriginDetached) return std::nullopt;
  return it->second.run;
}

// Replay and registration happen under one lock, so no line is lost or repeated between the
// replayed ones and the live channel.
journalSubscription chatRunJournalManager::subscribe(std::string_view op_id, uint64_t after) {
  journalSubscription sub;
  MutexLock lock(mu_);
  pruneExpiredLocked();
  auto it = runs_.find(op_id);
  if (it == runs_.end()) {
    sub.refusal = std::string(kRunNotResumable);
    return sub;
  }
  journal& j = it->second;
  if (!j.broken.empty()) {
    sub.refusal = j.broken;
    return sub;
  }
  if (after > j.next - 1) {
    sub.refusal = std::string(kCursorAhead);
    return sub;
  }
  if (after < j.droppedThrough || (!j.events.empty() && j.events.front().sequence > 1 &&
                                   after < j.events.front().sequence - 1)) {
    sub.refusal = std::string(kReplayWindowExceeded);
    return sub;
  }
  for (const line& l : j.events) {
    if (l.sequence > after) sub.replay.push_back(l.encoded);
  }
  if (j.terminal) {
    sub.terminal = true;
    sub.cancel = [] {};
    return sub;
  }
  Chan<std::string> ch(budgets_.followerQueue);
  j.subscribers.push_back(ch);
  sub.live = ch;
  std::string op(op_id);
  // Looks the run up again, since its journal may be gone by then; a repeated call finds no such
  // channel and does nothing. It captures this, so the manager must outlive it.
  sub.cancel = [this, op, ch] {
    MutexLock lock(mu_);
    auto it = runs_.find(op);
    if (it == runs_.end()) return;
    auto& subs = it->second.subscribers;
    for (auto s = subs.begin(); s != subs.end(); ++s) {
      if (*s == ch) {
        s->Close();
        subs.erase(s);
        return;
      }
    }
  };
  return sub;
}

std::pair<chatRunSnapshotResponse, std::string> chatRunJournalManager::snapshot(
    std::string_view op_id) {
  MutexLock lock(mu_);
  pruneExpiredLocked();
  auto it = runs_.find(op_id);
  if (it == runs_.end() || !snapshotting(it->second.run)) {
    return {{}, std::string(kRunNotResumable)};
  }
  journal& j = it->second;
  if (!j.broken.empty()) return {{}, j.broken};
  if (j.snapshotUnavailable) return {{}, std::string(kReplayWindowExceeded)};
  chatRunSnapshotResponse reply;
  reply.OpID = std::string(op_id);
  reply.SessionID = j.run.SessionID;
  // A reader can subscribe after this sequence to go on without a gap or a repeat.
  reply.Sequence = j.next - 1;
  reply.Terminal = j.terminal;
  for (const snapshotItem& item : j.snapshotEvents) {
    if (item.deltaKind.empty()) {
      reply.Events.emplace_back(item.encoded);
      continue;
    }
    // The merged text is put in only here, on a copy; the stored envelope still holds the first
    // delta's text.
    json::Value v = item.envelope;
    v["data"]["text"] = item.text;
    auto encoded = json::Marshal(v);
    if (!encoded.ok()) return {{}, std::string(kEventEncodingFailed)};
    reply.Events.emplace_back(std::move(*encoded));
  }
  return {std::move(reply), ""};
}

void chatRunJournalManager::close() {
  MutexLock lock(mu_);
  if (closed_) return;
  closed_ = true;
  for (auto& [op, j] : runs_) closeSubscribers(j);
  runs_.clear();
  byKey_.clear();
  evictable_.clear();
  totalBytes_ = 0;
  totalSnapshotBytes_ = 0;
}

uint64_t chatRunJournalManager::lastSequence(std::string_view op_id) {
  MutexLock lock(mu_);
  auto it = runs_.find(op_id);
  return it == runs_.end() ? 0 : it->second.next - 1;
}

int64_t chatRunJournalManager::totalBytes() {
  MutexLock lock(mu_);
  return totalBytes_;
}

int64_t chatRunJournalManager::totalSnapshotBytes() {
  MutexLock lock(mu_);
  return totalSnapshotBytes_;
}

void writeEncodedSSE(net::ResponseWriter& w, std::string_view line) {
  std::string_view trimmed = TrimSpace(line);
  if (line.empty()) return;
  std::string frame;
  // The extra eight bytes are the six of "data: " and the two line feeds that end an SSE frame.
  frame.reserve(trimmed.size() + 8);
  frame.append("data: ").append(trimmed).append("\n\n");
  w.Write(frame).IgnoreError();
  net::Flush(w).IgnoreError();
}

}  // namespace quelt::appserver
