/*
 * Collects activity facts from messages and run starts and projects them onto the session's
 * metadata. RecordActivity brings in one new fact, while recovery gathers the stored ones and
 * replays them in order. Both end in projectActivityLocked, where the receipt and the fact's time
 * decide whether anything is written. The methods ending in Locked expect mu to be held, and
 * activityRecovered remembers that a replay got through.
 */
#include "session/activity.h"

#include <algorithm>
#include <limits>
#include <map>

#include "base/crypto.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "fileops/fileops.h"
#include "session/session.h"
#include "session/sqlite_store.h"

namespace quelt::session {
namespace {

inline constexpr std::string_view kMessagePrefix = "message:";

// The part of a run control record the collector reads.
struct runStartView {
  std::string SessionID;
  std::string RunID;
  int64_t StartedAt = 0;
};
QUELT_JSON_RECORD(runStartView, (SessionID, "session_id"), (RunID, "run_id"),
                  (StartedAt, "started_at"));
struct runControlView {
  // Keyed by run ID; activityFacts skips an entry whose own run ID differs from its key.
  std::map<std::string, runStartView> Runs;
};
QUELT_JSON_RECORD(runControlView, (Runs, "runs"));

// Applies the same conditions as projectActivityLocked without writing, so the two must change
// together. Revision 0 means that nothing has been projected yet, and then a fact of any positive
// time counts.
bool FactMatters(const activityFact& fact, const std::map<std::string, uint64_t>& mutations,
                 const SessionMetadata& md) {
  if (fact.at <= 0 || fact.id.empty()) return false;
  if (mutations.contains(activityReceipt(fact.id))) return false;
  return md.ActivityRevision == 0 || fact.at >= md.ActivityAt;
}

}  // namespace

ActivityVisitor visitActivityMessages(const std::vector<provider::Message>& messages) {
  return [&messages](const ActivityCallback& fn) {
    for (const provider::Message& m : messages) {
      fn(activityMessage{m.Role, m.Timestamp, m.ActivityID, m.ActivityRunID});
    }
  };
}

std::string newActivityID() { return std::string(kMessagePrefix) + RandomHex(16); }

std::string activityReceipt(std::string_view id) { return "activity:" + Sha256Hex(id); }

Result<std::vector<activityFact>> activityFacts(const Context& ctx, const ActivityVisitor& archive,
                                                const ActivityVisitor& current,
                                                std::string_view dir, bool legacy) {
  std::vector<activityFact> facts;
  int64_t legacy_at = 0;
  if (archive) {
    archive([&](const activityMessage& m) {
      if (m.Role != "user" || m.Timestamp <= 0) return;
      if (!m.ActivityID.empty()) {
        facts.push_back({m.ActivityID, m.Timestamp, m.ActivityRunID});
      } else if (legacy) {
        legacy_at = std::max(legacy_at, m.Timestamp);
      }
    });
  }
  // However many messages lack an ID, they yield one fact at their newest time: 5, 7 and 6 give a
  // fact at 7. Its fixed ID means a fixed receipt, so it is projected at most once.
  if (legacy_at > 0) facts.push_back({std::string(kLegacyActivityID), legacy_at, ""});
  // A message found in both lists is added twice, which is harmless because its second replay
  // meets the receipt of the first. Messages without an ID are not considered here, even when
  // legacy is set.
  if (current) {
    current([&](const activityMessage& m) {
      if (m.Role == "user" && m.Timestamp > 0 && !m.ActivityID.empty()) {
        facts.push_back({m.ActivityID, m.Timestamp, m.ActivityRunID});
      }
    });
  }
  if (!dir.empty()) {
    Result<std::string> data = ReadRecord(ctx, filepath::Join(dir, kRunControlRecord));
    // A missing record means no runs; any other read failure ends the collection, so that recovery
    // is not marked complete on partial facts.
    if (!data.ok() && !fileops::FileMissing(data.err())) return data.err();
    if (data.ok()) {
      runControlView record;
      QUELT_RETURN_IF_ERROR(json::Unmarshal(*data, &record));
      const std::string session_id = filepath::Base(dir);
      for (const auto& [key, run] : record.Runs) {
        // The folder's name must equal the session ID, so a record copied from another
        // conversation adds no facts.
        if (run.SessionID != session_id || run.RunID != key || run.StartedAt <= 0) continue;
        facts.push_back({"run:" + key, run.StartedAt, key});
      }
    }
  }
  // The ID breaks ties, so facts of equal time are replayed in the same order at every recovery
  // and the same one ends up last.
  std::stable_sort(facts.begin(), facts.end(), [](const activityFact& a, const activityFact& b) {
    if (a.at != b.at) return a.at < b.at;
    return a.id < b.id;
  });
  return facts;
}

bool activityRecoveryPending(const std::vector<activityFact>& facts, const metadataRecord& record) {
  return std::any_of(facts.begin(), facts.end(), [&](const activityFact& f) {
    return FactMatters(f, record.Mutations, record.Metadata);
  });
}

// ---- Session ----

Error Session::RecordActivity(const Context& ctx, std::string_view id, int64_t at,
                              std::string_view run_id) {
  MutexLock lock(mu);
  return projectActivityLocked(ctx, id, at, run_id, true);
}

Error Session::RecoverActivity(const Context& ctx) {
  MutexLock lock(mu);
  return recoverActivityLocked(ctx);
}

Error Session::projectActivityLocked(const Context& ctx, std::string_view id, int64_t at,
                                     std::string_view run_id, bool acknowledge) {
  // A fact without a time or an ID is ignored and counts as success.
  if (at <= 0 || id.empty()) return {};
  const std::string receipt = activityReceipt(id);
  // The fact is already projected. Only a caller that asked for acknowledgement goes on to confirm
  // durability; a replay has nothing left to do.
  if (metadataMutations.contains(receipt)) {
    if (metadataLoadErr) return metadataLoadErr;
    return acknowledge ? confirmMetadataDurabilityLocked(ctx) : Error();
  }
  // Only strictly older facts stop here, and they leave no receipt. One with the same time but
  // another ID still moves the projection.
  if (metadata.ActivityRevision != 0 && at < metadata.ActivityAt) return {};
  MetadataResult r = commitMetadataLocked(
      ctx, receipt,
      [&](SessionMetadata* md) -> Error {
        // Checked before any field changes: a wrapped counter would become 0, which stands for no
        // projection at all.
        if (md->ActivityRevision == std::numeric_limits<uint64_t>::max()) {
          return NewError("activity revision exhausted");
        }
        md->ActivityAt = at;
        ++md->ActivityRevision;
        // A run start or the legacy fact clears the message ID, whereas a fact without a run keeps
        // the previous run ID.
        md->ActivityMessageID =
            id.starts_with(kMessagePrefix) ? std::string(id.substr(kMessagePrefix.size())) : "";
        if (!run_id.empty()) md->ActivityRunID = std::string(run_id);
        return {};
      },
      false);
  // Lets the next recovery replay the facts instead of returning early.
  if (r.Err) activityRecovered = false;
  return r.Err;
}

Error Session::recoverActivityLocked(const Context& ctx) {
  if (activityRecovered) return {};
  if (metadataLoadErr) {
    metadataLoadErr = reloadMetadataLocked(ctx);
    if (metadataLoadErr) return metadataLoadErr;
  }
  // The facts are drawn from archived and Messages, so the history has to be ensured first.
  QUELT_RETURN_IF_ERROR(ensureHistoryLocked(ctx));
  // Messages without IDs count only while nothing has been projected.
  QUELT_ASSIGN_OR_RETURN(
      std::vector<activityFact> facts,
      activityFacts(ctx, visitActivityMessages(archived), visitActivityMessages(Messages),
                    sessionDir, metadata.ActivityRevision == 0));
  for (const activityFact& fact : facts) {
    QUELT_RETURN_IF_ERROR(projectActivityLocked(ctx, fact.id, fact.at, fact.run, false));
  }
  // Reached only when each fact went through; an earlier error leaves the flag unset, so a later
  // call tries again.
  activityRecovered = true;
  return {};
}

}  // namespace quelt::session
