// The chat run journal: per run (keyed by op id) the run's record and its UI stream events as
// encoded, consecutively numbered JSON lines, fanned out to live followers, replayed exactly after
// a sequence, folded into a snapshot for late readers, and forgotten 300 s after the run ended.
// Everything lives in memory within fixed byte budgets.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "frontend/appserver/active_run.h"
#include "frontend/appserver/ui_event.h"
#include "net/response_writer.h"

namespace quelt::appserver {

// Refusal reasons that followers and snapshot readers receive.
inline constexpr std::string_view kRunNotResumable = "run_not_resumable";
inline constexpr std::string_view kCursorAhead = "cursor_ahead";
inline constexpr std::string_view kReplayWindowExceeded = "replay_window_exceeded";
inline constexpr std::string_view kRunFinishedWithoutTerminal = "run_finished_without_terminal";
inline constexpr std::string_view kSourceEventGap = "source_event_gap";
inline constexpr std::string_view kEventEncodingFailed = "event_encoding_failed";

// "chat run op_id already reserved".
inline const Error errChatRunAlreadyReserved = NewError("chat run op_id already reserved");

// What a follower gets: the lines after its sequence and, for a running run, the channel of the
// lines to come (closed when the run ends, breaks, expires, the manager closes, or the follower
// fell 256 lines behind). A refusal has a reason and nothing else.
struct journalSubscription {
  std::vector<std::string> replay;
  std::optional<Chan<std::string>> live;
  bool terminal = false;
  std::string refusal;
  std::function<void()> cancel;
  // Lines written to the follower so far (streamChatRunJournal counts them).
  uint64_t written = 0;
};

// The folded reply of GET /api/chat/snapshot.
struct chatRunSnapshotResponse {
  std::string OpID;
  std::string SessionID;
  uint64_t Sequence = 0;
  bool Terminal = false;
  std::vector<json::RawMessage> Events;
};
QUELT_JSON_RECORD(chatRunSnapshotResponse, (OpID, "op_id"), (SessionID, "session_id"),
                  (Sequence, "sequence"), (Terminal, "terminal"), (Events, "events"));

struct journalBudgets {
  int64_t maxRunBytes = 2097152;
  int64_t maxTotalBytes = 33554432;
  int64_t maxRunSnapshotBytes = 8388608;
  int64_t maxTotalSnapshotBytes = 33554432;
  std::chrono::nanoseconds terminalTTL = std::chrono::seconds(300);
  size_t followerQueue = 256;
};

class chatRunJournalManager {
 public:
  explicit chatRunJournalManager(const Clock& clock = RealClock(), journalBudgets budgets = {});

  Error reserve(const activeChatRun& run);
  Error reserveBroken(std::string_view reason, const activeChatRun& run);
  // Appends one line; false when the journal is missing, terminal or broken, or the manager is
  // closed.
  bool append(std::string_view op_id, const UIEvent& payload, bool terminal);
  bool beginFinalization(std::string_view op_id);
  void updateRun(const activeChatRun& run);
  bool isTerminal(std::string_view op_id);
  bool historyPending(std::string_view op_id);
  void confirmRunHistory(std::string_view user_id, std::string_view session_id,
                         std::string_view op_id);
  void confirmSessionHistory(std::string_view user_id, std::string_view session_id);
  void markFinishedWithoutTerminal(std::string_view op_id);
  void markAllBroken(std::string_view reason);
  bool needsDetachedReconciliation(std::string_view op_id);
  std::optional<activeChatRun> retainedRun(std::string_view op_id);
  std::optional<activeChatRun> detachedRun(std::string_view op_id);
  journalSubscription subscribe(std::string_view op_id, uint64_t after);
  // The folded snapshot, or the refusal reason.
  std::pair<chatRunSnapshotResponse, std::string> snapshot(std::string_view op_id);
  void close();
  // The last sequence given out; 0 without a journal.
  uint64_t lastSequence(std::string_view op_id);

  // Totals, for tests and benchmarks.
  int64_t totalBytes();
  int64_t totalSnapshotBytes();

 private:
  struct line {
    uint64_t sequence;
    std::string encoded;  // ends in a line feed
  };
  struct snapshotItem {
    std::string encoded;  // a plain item: the stored line
    // A delta item: the line as a document, the merged text, its kind and id.
    json::Value envelope;
    std::string text;
    std::string deltaKind;
    std::string deltaID;
  };
  struct journal {
    uint64_t key = 0;  // the eviction index's tie-breaker
    std::vector<snapshotItem> snapshotEvents;
    int64_t snapshotBytes = 0;
    bool snapshotUnavailable = false;
    activeChatRun run;
    std::deque<line> events;
    int64_t bytes = 0;
    uint64_t next = 1;
    uint64_t droppedThrough = 0;
    bool terminal = false;
    bool finalizing = false;
    bool historyPending = false;
    std::string broken;
    Time expiresAt;
    std::vector<Chan<std::string>> subscribers;
  };
  // Journals that retain a line, terminal ones first, then the largest.
  using evictionKey = std::tuple<bool, int64_t, uint64_t>;

  void pruneExpiredLocked() QUELT_REQUIRES(mu_);
  void setExpiryLocked(journal& j, Time at) QUELT_REQUIRES(mu_);
  void removeLocked(std::map<std::string, journal, std::less<>>::iterator it) QUELT_REQUIRES(mu_);
  Error checkReserveLocked(const activeChatRun& run) QUELT_REQUIRES(mu_);
  void appendLocked(journal& j, const UIEvent& payload, bool terminal) QUELT_REQUIRES(mu_);
  void appendSnapshotLocked(journal& j, const UIEvent& payload, uint64_t sequence,
                            const std::string& encoded) QUELT_REQUIRES(mu_);
  void dropSnapshotLocked(journal& j) QUELT_REQUIRES(mu_);
  void evictOldestLocked(journal& j) QUELT_REQUIRES(mu_);
  void unindexLocked(journal& j) QUELT_REQUIRES(mu_);
  void indexLocked(journal& j) QUELT_REQUIRES(mu_);
  static void closeSubscribers(journal& j);
  static bool snapshotting(const activeChatRun& run);

  const Clock& clock_;
  const journalBudgets budgets_;
  Mutex mu_;
  std::map<std::string, journal, std::less<>> runs_ QUELT_GUARDED_BY(mu_);
  std::map<uint64_t, journal*> byKey_ QUELT_GUARDED_BY(mu_);
  std::set<evictionKey> evictable_ QUELT_GUARDED_BY(mu_);
  uint64_t nextKey_ QUELT_GUARDED_BY(mu_) = 1;
  int64_t totalBytes_ QUELT_GUARDED_BY(mu_) = 0;
  // No journal expires before this (zero: none has an expiry).
  Time earliestExpiry_ QUELT_GUARDED_BY(mu_);
  int64_t totalSnapshotBytes_ QUELT_GUARDED_BY(mu_) = 0;
  bool closed_ QUELT_GUARDED_BY(mu_) = false;
};

// One SSE data frame of an already encoded line (white space around it removed), flushed; an
// empty line writes nothing.
void writeEncodedSSE(net::ResponseWriter& w, std::string_view line);

}  // namespace quelt::appserver
