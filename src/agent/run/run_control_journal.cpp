/*
 * Turns a session's run control document into its stored bytes and back, checks a decoded document
 * before it is used, and replaces files on disk. Encoding walks the record's members in order and
 * takes the runs from a cache shared by a ledger and its copies, so the text of an unchanged run
 * is reused. Decoding fills a record and then validates it against the session id. The writer
 * separates a plain failure from one where the new content may already be in place, and the run
 * owner relies on that difference to decide which ledger it keeps.
 */
#include "agent/run/run_control_journal.h"

#include <limits>
#include <mutex>

#include "base/context.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "fileops/atomic_file.h"
#include "fileops/fileops.h"
#include "session/sqlite_store.h"

namespace quelt::agent {
namespace {

// Only the members of a chat request that validation compares.
struct cloudTurnRequestIDs {
  std::string OpID;
  std::string SessionID;
};
QUELT_JSON_RECORD(cloudTurnRequestIDs, (OpID, "op_id"), (SessionID, "session_id"));

// The indentation of each member of "runs": the document's second level.
constexpr std::string_view kRunIndent = "    ";

// Guards the replaceable folder flush below, which writers read while a test may be swapping it.
std::mutex directorySyncMu;
DirectorySync& directorySync() {
  // Allocated once and never deleted, so a write late in process exit still finds a live object.
  static DirectorySync* sync = new DirectorySync();
  return *sync;
}

Error syncDirectory(std::string_view dir) {
  DirectorySync sync;
  {
    // The function is copied out under the lock and called after its release, so a slow flush
    // doesn't hold up other writers or a replacement.
    std::lock_guard lock(directorySyncMu);
    sync = directorySync();
  }
  return sync ? sync(dir) : fileops::SyncDirectory(dir);
}

// Checks the links between the document's parts, returning the first failure. An empty current run
// id is allowed, but a set one must name a stored run.
Error validateRunControlRecord(const runControlRecord& r, std::string_view sid) {
  if (r.Schema != 1 || !r.Runs.has_value()) return NewError("unsupported run control journal");
  const RunRecords& runs = *r.Runs;
  if (!r.CurrentRunID.empty()) {
    auto it = runs.find(r.CurrentRunID);
    if (it == runs.end() || it->second.RunID != r.CurrentRunID) {
      return NewError("run control journal has no valid current owner");
    }
  }
  for (const auto& [run_id, turn] : r.CloudTurns) {
    auto it = runs.find(run_id);
    cloudTurnRequestIDs ids;
    // Unmarshal returns an error, so the negation means success. A request that does not decode is
    // refused like one whose ids disagree with the run or session.
    const bool decoded = !json::Unmarshal(turn.Request.bytes, &ids);
    if (it == runs.end() || !it->second.Executor.has_value() ||
        it->second.Executor->Target != "cloud" || turn.AccountID.empty() || !decoded ||
        ids.OpID != run_id || ids.SessionID != sid) {
      return NewError("run control journal contains invalid cloud delivery ownership");
    }
  }
  for (const auto& [run_id, run] : runs) {
    if (run.SSHExecutionCapabilities.has_value() &&
        (run.Model.empty() || run.SSHExecutionCapabilities->ContextWindow < 0)) {
      return NewError("run control journal contains invalid execution capabilities");
    }
    // A run carries the journal revision at which it was written, so it cannot be ahead of the
    // journal: a run at 8 in a journal at 7 is refused.
    if (run_id.empty() || run_id != run.RunID || run.SessionID != sid ||
        run.Revision > r.Revision || !isValidRunState(run.State)) {
      return NewError("run control journal contains invalid ownership/state");
    }
  }
  return {};
}

}  // namespace

CloudTurn cloneCloudTurn(const CloudTurn& turn) { return turn; }

bool isLiveRunState(std::string_view state) {
  return state == kStateActive || state == kStatePaused || state == kStateStopping ||
         state == kStateAwaitingApproval || state == kStateAwaitingAskUser;
}

bool isValidRunState(std::string_view state) {
  return isLiveRunState(state) || state == kStateCompleted || state == kStateFailed ||
         state == kStateCancelled;
}

runControlRecord cloneRunControlRecord(const runControlRecord& record) {
  // Every member is a value (the executor and capability objects are optionals, the cloud
  // request raw bytes), so a copy shares nothing with its source but the encoding cache, whose
  // entries only ever serve a run equal to theirs.
  runControlRecord out;
  for (const auto& [id, turn] : record.CloudTurns) out.CloudTurns[id] = cloneCloudTurn(turn);
  out.Configurations = record.Configurations;
  out.Schema = record.Schema;
  out.RecoveryChecked = record.RecoveryChecked;
  out.Revision = record.Revision;
  out.CurrentRunID = record.CurrentRunID;
  out.Runs = record.Runs;
  out.Encoded = record.Encoded;
  return out;
}

Error RunEncodingCache::AppendRuns(std::string* out, const RunRecords& runs) {
  if (runs.empty()) {
    out->append("{}");
    return {};
  }
  MutexLock lock(mu_);
  // The cached total plus 64 bytes per run for key, indentation and separators is only an
  // estimate; the string still grows if that is too little.
  out->reserve(out->size() + bytes_ + runs.size() * 64);
  out->push_back('{');
  // Both maps are in key order: one walk finds every run's entry.
  auto cached = entries_.begin();
  bool first = true;
  for (const auto& [id, run] : runs) {
    while (cached != entries_.end() && cached->first < id) ++cached;
    // Entries for runs absent from this record are skipped, not removed, since another copy
    // sharing the cache may still hold them. The hint keeps the insertion at the walk's position.
    if (cached == entries_.end() || cached->first != id) {
      cached = entries_.emplace_hint(cached, id, entry{});
    }
    // Empty text marks an entry just inserted. With 40 runs cached and one changed in a copy, only
    // that one is encoded; encoding the old ledger afterwards encodes its version again.
    if (cached->second.text.empty() || !(cached->second.run == run)) {
      Result<std::string> text = json::MarshalIndent(run, kRunIndent, "  ");
      if (!text.ok()) {
        // Dropping the entry also takes its old text out of the total, and no entry without text
        // is left behind.
        bytes_ -= cached->second.text.size();
        entries_.erase(cached);
        return text.err();
      }
      // The difference may wrap when the new text is shorter, yet the unsigned sum stays right:
      // 900 with a text going from 300 to 280 gives 880.
      bytes_ += text->size() - cached->second.text.size();
      cached->second = entry{run, std::move(text).value()};
    }
    out->append(first ? "\n" : ",\n");
    first = false;
    out->append(kRunIndent);
    QUELT_RETURN_IF_ERROR(json::AppendJSON(out, id));
    out->append(": ");
    out->append(cached->second.text);
  }
  out->append("\n  }");
  return {};
}

Result<std::string> encodeRunControlRecord(const runControlRecord& record) {
  // Unset runs leave nothing to cache, and the member is omitted; an empty map is still written,
  // as "{}".
  if (!record.Runs.has_value()) return encodeRunControlRecordWhole(record);
  // The members in the record's order, as the indented encoding writes them at the top level;
  // "runs" from the cache.
  std::string out = "{";
  bool first = true;
  Error err;
  json::VisitFields<runControlRecord>([&](auto field) {
    using F = decltype(field);
    // The visit cannot be stopped early, so after an error the remaining members are passed over
    // here.
    if (err || F::Omitted(record)) return;
    out += first ? "\n  " : ",\n  ";
    first = false;
    if (Error e = json::AppendJSON(&out, std::string(F::kName))) {
      err = e;
      return;
    }
    out += ": ";
    if constexpr (F::kName == "runs") {
      err = record.Encoded.cache->AppendRuns(&out, *record.Runs);
    } else {
      Result<std::string> value = json::MarshalIndent(F::Get(record), "  ", "  ");
      if (!value.ok()) {
        err = value.err();
        return;
      }
      out += *value;
    }
  });
  if (err) return err;
  out += first ? "}\n" : "\n}\n";
  return out;
}

Result<std::string> encodeRunControlRecordWhole(const runControlRecord& record) {
  QUELT_ASSIGN_OR_RETURN(std::string out, json::MarshalIndent(record, "", "  "));
  out.push_back('\n');
  return out;
}

// The record is filled before it is validated, so after an error it may hold refused content and
// must not be used.
Error decodeRunControlRecord(std::string_view data, std::string_view sid,
                             runControlRecord* record) {
  QUELT_RETURN_IF_ERROR(json::Unmarshal(data, record));
  return validateRunControlRecord(*record, sid);
}

Error newRunCommitUnknownError(Error err) {
  return Error(std::make_shared<runCommitUnknownError>(std::move(err)));
}

bool isRunCommitUnknown(const Error& err) { return As<runCommitUnknownError>(err) != nullptr; }

std::string runDiscoveryError::Message() const { return Sprintf("session %s: %v", sid, err); }

DirectorySync setRunControlDirectorySyncForTesting(DirectorySync sync) {
  std::lock_guard lock(directorySyncMu);
  return std::exchange(directorySync(), std::move(sync));
}

Error writeRunControlAtomic(std::string_view path, std::string_view data) {
  // Journals are recognised by file name alone and leave here, so the options and replaceable
  // folder flush below apply only to other files.
  if (filepath::Base(path) == kRunControlFile) {
    return session::WriteRecord(Background(), path, data);
  }
  fileops::ReplaceOptions options;
  options.temp_pattern = ".run-control-*.tmp";
  options.folder_mode = 0755;
  options.steps.flush_folder = syncDirectory;
  fileops::ReplaceStage failed_at = fileops::ReplaceStage::kNone;
  Error err = fileops::ReplaceFile(
      path, [data](File& f) { return f.Write(data); }, options, &failed_at);
  // The folder is flushed after the move, so the new content is already at the path; a plain error
  // would let the caller go on as if the old were there.
  if (failed_at == fileops::ReplaceStage::kFlushFolder) return newRunCommitUnknownError(err);
  if (failed_at == fileops::ReplaceStage::kMove) {
    // The rename may have happened before it failed: then the content is in place and only
    // its durability is unknown.
    Result<std::string> back = ReadFile(path);
    // If the file can't be read back or differs from the data, the original error stands as a
    // plain failure.
    if (back.ok() && *back == data) err = newRunCommitUnknownError(err);
  }
  return err;
}

}  // namespace quelt::agent
