// The run control journal of one session: the document `run_control.json` that holds every run
// the session admitted, the run that owns the session now, the revision counter, cloud
// deliveries and frozen-configuration references. This file holds the document, its encoding
// and validation, and the durable writers; the run owner that keeps it in memory is in
// run_control.h.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "protocol/run_records.h"

namespace quelt::agent {

inline constexpr std::string_view kRunControlFile = "run_control.json";

// The delivery of a run to a cloud executor. The chat request is kept as it was sent; only its
// `op_id` and `session_id` are read here.
struct CloudTurn {
  std::string AccountID;
  json::RawMessage Request;
  std::string Phase;
  int64_t LastSequence = 0;
  int64_t ObservedAt = 0;  // Unix milliseconds
  bool RemoteActive = false;
  int64_t RemoteRevision = 0;

  friend bool operator==(const CloudTurn&, const CloudTurn&) = default;
};
QUELT_JSON_RECORD(CloudTurn, (AccountID, "account_id"), (Request, "request"), (Phase, "phase"),
                  (LastSequence, "last_sequence"), (ObservedAt, "observed_at"),
                  (RemoteActive, "remote_active"), (RemoteRevision, "remote_revision"));

CloudTurn cloneCloudTurn(const CloudTurn& turn);

using RunRecords = std::map<std::string, protocol::RunState>;

// The stored text of each run, as the document writes it (indented at the depth of the members
// of "runs"), kept with the run it was made of. A journal never drops a run and a commit changes
// one, so a commit encodes that one and reuses the text of all the others. An entry serves only a
// run equal to the one it was made of, so the cache may be shared by a ledger and its copies.
class RunEncodingCache {
 public:
  // Appends the document's "runs" object at its depth, each run's text taken from the cache
  // when the run is unchanged and encoded (and kept) otherwise.
  Error AppendRuns(std::string* out, const RunRecords& runs) QUELT_EXCLUDES(mu_);

 private:
  struct entry {
    protocol::RunState run;
    std::string text;
  };
  Mutex mu_;
  std::map<std::string, entry, std::less<>> entries_ QUELT_GUARDED_BY(mu_);
  size_t bytes_ QUELT_GUARDED_BY(mu_) = 0;  // the texts' total size
};

// The cache travels with the ledger and its copies. It is no part of the document, so it never
// takes part in a comparison.
struct RunEncodingCacheRef {
  std::shared_ptr<RunEncodingCache> cache = std::make_shared<RunEncodingCache>();
  friend bool operator==(const RunEncodingCacheRef&, const RunEncodingCacheRef&) { return true; }
};

// The document. Unset `Runs` is only seen after decoding a document whose "runs" is null, which
// validation refuses; every journal in memory has it set.
struct runControlRecord {
  std::map<std::string, CloudTurn> CloudTurns;
  std::map<std::string, std::string> Configurations;  // run id to configuration digest
  int64_t Schema = 1;
  bool RecoveryChecked = false;
  uint64_t Revision = 0;
  std::string CurrentRunID;
  std::optional<RunRecords> Runs = RunRecords{};
  RunEncodingCacheRef Encoded;

  friend bool operator==(const runControlRecord&, const runControlRecord&) = default;
};
QUELT_JSON_RECORD(runControlRecord, (CloudTurns, "cloud_turns", kOmitEmpty),
                  (Configurations, "configurations", kOmitEmpty), (Schema, "schema"),
                  (RecoveryChecked, "recovery_checked", kOmitEmpty), (Revision, "revision"),
                  (CurrentRunID, "current_run_id", kOmitEmpty),
                  (Runs, "runs", kOmitEmpty, kPointer));

inline constexpr std::string_view kStateActive = "active";
inline constexpr std::string_view kStatePaused = "paused";
inline constexpr std::string_view kStateStopping = "stopping";
inline constexpr std::string_view kStateAwaitingApproval = "awaiting_approval";
inline constexpr std::string_view kStateAwaitingAskUser = "awaiting_ask_user";
inline constexpr std::string_view kStateCompleted = "completed";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateCancelled = "cancelled";

// The run still owns its session.
bool isLiveRunState(std::string_view state);
bool isValidRunState(std::string_view state);

// A deep copy that shares nothing with its source but the encoding cache.
runControlRecord cloneRunControlRecord(const runControlRecord& record);

// The stored form: two-space indentation, map keys in byte order, one final line feed. The runs
// come from the record's encoding cache; the bytes are those of the whole encoding.
Result<std::string> encodeRunControlRecord(const runControlRecord& record);
// The whole encoding, every run encoded anew (what the cached form is checked against).
Result<std::string> encodeRunControlRecordWhole(const runControlRecord& record);
// Decodes data over *record (so absent members keep the values already there) and validates it
// as the journal of session sid; the first failure found.
Error decodeRunControlRecord(std::string_view data, std::string_view sid, runControlRecord* record);

// After this error it is unknown whether the new document is durable.
class runCommitUnknownError final : public ErrorBase {
 public:
  explicit runCommitUnknownError(Error err) : err_(std::move(err)) {}
  std::string Message() const override {
    return "run control commit requires reconciliation: " + err_.Message();
  }
  std::vector<Error> Unwrap() const override { return {err_}; }

 private:
  Error err_;
};
Error newRunCommitUnknownError(Error err);
bool isRunCommitUnknown(const Error& err);

// A journal that failed while all journals were discovered.
class runDiscoveryError final : public ErrorBase {
 public:
  runDiscoveryError(std::string sid, std::string run_id, Error err)
      : sid(std::move(sid)), runID(std::move(run_id)), err(std::move(err)) {}
  std::string Message() const override;
  std::vector<Error> Unwrap() const override { return {err}; }

  const std::string sid;
  const std::string runID;
  const Error err;
};

// The default writer: a journal goes to the session's record through the session store's record
// writer; any other path (frozen run configurations) is replaced through a flushed temporary file.
// Once the temporary file has been renamed over the target, a failure (the folder's flush among
// them) is a run-commit-unknown error.
Error writeRunControlAtomic(std::string_view path, std::string_view data);

// Replaces the folder flush of writeRunControlAtomic (tests make it fail); an empty function
// restores the real one. Returns the previous one.
using DirectorySync = std::function<Error(std::string_view dir)>;
DirectorySync setRunControlDirectorySyncForTesting(DirectorySync sync);

}  // namespace quelt::agent
