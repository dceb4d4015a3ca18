// The turn's file change set as the registry sees it: before a call that may change files the
// registry captures a baseline of the files the set owns, and after it records what changed, so
// that the front ends can show and review the edits of a turn. The change set is shared by the
// concurrent calls of one turn and guards itself.
//
// A change set covers the turn's workspace (its root) and one complete change set per additional
// project folder, all with the same id. Its state (the baseline of the turn's start and the
// recorded edits) lives in a file of the session folder's "file-change-sets" folder, so a turn
// resumed after an approval or a restart goes on with the same starting picture. The file tools
// record their edits explicitly (RecordEditedFile); any other mutating call is attributed by
// comparing snapshots taken right before and after it. Where several change sets of one session
// see the same change, the claims file beside the state files decides which one it belongs to.
//
// Where no change set could be opened, an edited-files collector in the context takes the
// explicit records instead.
//
// Lock order: a change set's mutex, then the process-wide claims mutex. No two change-set mutexes
// are ever held at once (a record reaches the additional sets before the main set's mutex).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/thread_annotations.h"

namespace quelt::tools {

// How a turn changed a file: "A" added, "M" modified, "D" deleted, "W" written whole.
using EditedFileStatus = std::string;
inline constexpr std::string_view kEditedFileAdded = "A";
inline constexpr std::string_view kEditedFileModified = "M";
inline constexpr std::string_view kEditedFileDeleted = "D";
inline constexpr std::string_view kEditedFileWritten = "W";

// A file changed in a turn: its absolute, cleaned path and how it changed.
struct EditedFile {
  std::string Path;
  EditedFileStatus Status;

  friend bool operator==(const EditedFile&, const EditedFile&) = default;
};

// The status a file has after `next` is recorded over `recorded`: the new one, except that an
// added file stays added unless it is deleted.
EditedFileStatus mergeEditedFileStatus(std::string_view recorded, std::string_view next);

// Size and modification time of a file: all that attribution compares (contents are never read).
struct fileSignature {
  int64_t Size = 0;
  int64_t ModifiedNanos = 0;

  friend bool operator==(const fileSignature&, const fileSignature&) = default;
};
QUELT_JSON_RECORD(fileSignature, (Size, "size"), (ModifiedNanos, "modified_nanos"));

// Tracked files of a root by their relative path ("/" between the parts).
using fileSignatures = std::map<std::string, fileSignature>;

// The state file of one root of a change set.
struct fileChangeSetState {
  std::string Schema;
  std::string ID;
  std::string Root;
  std::optional<fileSignatures> Baseline;
  std::map<std::string, std::string> ExplicitEdits;
  std::vector<std::string> ExplicitOrder;
  bool BaselineUnknown = false;
};
QUELT_JSON_RECORD(fileChangeSetState, (Schema, "schema"), (ID, "id"), (Root, "root"),
                  (Baseline, "baseline"), (ExplicitEdits, "explicit_edits", kOmitEmpty),
                  (ExplicitOrder, "explicit_order", kOmitEmpty),
                  (BaselineUnknown, "baseline_unknown", kOmitEmpty));

inline constexpr std::string_view kFileChangeSetSchema = "quelt.file-change-set.v1";
inline constexpr std::string_view kFileChangeClaimsSchema = "quelt.file-change-claims.v1";
// Snapshots stop at this many tracked files.
inline constexpr int kFileChangeSetFileLimit = 50000;

// "file change set workspace exceeds the tracking limit"; a too large tree wraps it.
extern const Error& ErrFileChangeSetTooLarge;

// One claim: the change set that the file's current change belongs to.
struct fileChangeClaim {
  std::string Owner;
  fileSignature Signature;
};
QUELT_JSON_RECORD(fileChangeClaim, (Owner, "owner"), (Signature, "signature"));

// The claims file: root folder, then relative path, to claim.
struct fileChangeClaimsState {
  std::string Schema;
  std::map<std::string, std::map<std::string, fileChangeClaim>> Roots;
};
QUELT_JSON_RECORD(fileChangeClaimsState, (Schema, "schema"), (Roots, "roots"));

// The snapshot operation of a change set: the tracked files under a root.
using fileSnapshotFunc =
    std::function<quelt::Result<fileSignatures>(const Context& ctx, const std::string& root)>;

// Walks root and records the signature of every tracked regular file, skipping ignored folders
// and installed environments without descending, never following links; fails past 50,000 files.
quelt::Result<fileSignatures> snapshotTrackedFiles(const Context& ctx, const std::string& root);

// Whether path (inside root) is a file a change set tracks; with test_environments, a file below
// an installed Python or conda environment inside the root is not.
bool shouldTrackEditedFile(std::string_view path, std::string_view root, bool test_environments);
// The relative path of path inside root, or none (outside, the root itself, a blank root).
std::optional<std::string> trackedRelativePath(std::string_view path, std::string_view root);
// A folder holding a Python virtual environment or a conda environment.
bool isInstalledEnvironmentDirectory(const std::string& folder);

class FileChangeSet;

// Opens or reopens the change set of a turn over root and the additional project folders. Only
// the main root's failures are errors; an unusable project folder is skipped or tracks explicit
// records only.
quelt::Result<std::shared_ptr<FileChangeSet>> OpenFileChangeSetContext(
    const Context& ctx, std::string_view id, std::string_view root, std::string_view state_path,
    const std::vector<std::string>& additional_roots = {});

// The signatures of the owned files at one moment; made and read by the change set only.
class FileChangeBaseline {
 public:
  virtual ~FileChangeBaseline() = default;
};

// The change set of one turn. Made by OpenFileChangeSetContext; shared by the calls and
// background tasks of the turn. Construction without arguments (for stand-ins in tests) gives an
// empty set that records nothing.
class FileChangeSet {
 public:
  virtual ~FileChangeSet() = default;
  FileChangeSet(const FileChangeSet&) = delete;
  FileChangeSet& operator=(const FileChangeSet&) = delete;

  virtual std::string ID() const;
  std::string Root() const;
  std::string StatePath() const;

  // The baseline of the files owned by the set (and its additional sets).
  virtual quelt::Result<std::shared_ptr<const FileChangeBaseline>> captureOwnedBaseline(
      const Context& ctx);
  // Compares the files with the baseline and records the changed ones in the owning sets.
  virtual Error recordOwnedChanges(const Context& ctx, const FileChangeBaseline& baseline);

  // Records an explicit change of path (an empty status is "M") in every root that tracks it.
  void record(std::string_view path, std::string_view status);

  // The turn's edited files over all roots and the joined errors of the single roots; the list is
  // given even with an error.
  std::pair<std::vector<EditedFile>, Error> ChangesContext(const Context& ctx);
  std::pair<std::vector<EditedFile>, Error> Changes();
  // Deletes the state files of all roots (an already missing one is fine).
  Error Close();

  // Replaces the snapshot operation of this set and its additional sets.
  void setSnapshotFiles(fileSnapshotFunc fn);

  // A snapshot of the state of the main root, for inspection.
  fileChangeSetState stateForTest() const;
  // The additional change sets, in the order of the project folders.
  const std::vector<std::shared_ptr<FileChangeSet>>& additionalForTest() const {
    return additional_;
  }

 protected:
  FileChangeSet() = default;

 private:
  friend quelt::Result<std::shared_ptr<FileChangeSet>> OpenFileChangeSetContext(
      const Context& ctx, std::string_view id, std::string_view root, std::string_view state_path,
      const std::vector<std::string>& additional_roots);

 public:
  // Use OpenFileChangeSetContext.
  FileChangeSet(std::string state_path, fileChangeSetState state, bool explicit_only);

 private:
  void recordSingle(std::string_view path, std::string_view status) QUELT_EXCLUDES(mu_);
  quelt::Result<std::optional<fileSignatures>> captureSingle(const Context& ctx)
      QUELT_EXCLUDES(mu_);
  Error recordSingleOwnedChanges(const Context& ctx, const fileSignatures& baseline)
      QUELT_EXCLUDES(mu_);
  std::pair<std::vector<EditedFile>, Error> singleRootChangesContext(const Context& ctx)
      QUELT_EXCLUDES(mu_);
  Error closeSingle() QUELT_EXCLUDES(mu_);
  void mergeLocked(const std::string& rel, std::string_view status) QUELT_REQUIRES(mu_);
  Error persistLocked() QUELT_REQUIRES(mu_);
  // Applies the claims of other sets to statuses (relative path to status).
  std::map<std::string, std::string> reconcileClaimsLocked(
      const Context& ctx, const fileSignatures& final_snapshot,
      std::map<std::string, std::string> statuses, bool explicit_override) QUELT_REQUIRES(mu_);
  // result as EditedFiles: the paths of explicit_order first, then those of changed, then (when
  // rest_sorted) all others in ascending byte order.
  std::vector<EditedFile> orderedLocked(const std::map<std::string, std::string>& result,
                                        const std::vector<std::string>& changed,
                                        bool rest_sorted) const QUELT_REQUIRES(mu_);
  Error persistForOpen() QUELT_EXCLUDES(mu_);
  static quelt::Result<std::shared_ptr<FileChangeSet>> openSingleFileChangeSetContext(
      const Context& ctx, std::string_view id, std::string_view root, std::string_view state_path);
  static std::shared_ptr<FileChangeSet> explicitOnlyFileChangeSet(const std::string& id,
                                                                  const std::string& root,
                                                                  const std::string& state_path);

  std::vector<std::shared_ptr<FileChangeSet>> additional_;
  mutable Mutex mu_;
  std::string statePath_ QUELT_GUARDED_BY(mu_);
  fileChangeSetState state_ QUELT_GUARDED_BY(mu_);
  fileSnapshotFunc snapshotFiles_ QUELT_GUARDED_BY(mu_) = snapshotTrackedFiles;
  // An empty set (no root) has nothing to snapshot either.
  bool explicitOnly_ QUELT_GUARDED_BY(mu_) = true;
};

// The state file of a change set: <session folder>/file-change-sets/<sha256 of the id>.json.
std::string FileChangeSetStatePath(std::string_view session_folder, std::string_view id);

// Carries the change set; without one the context is returned unchanged.
Context WithFileChangeSet(const Context& ctx, std::shared_ptr<FileChangeSet> set);
// The turn's change set, or null.
std::shared_ptr<FileChangeSet> FileChangeSetFromContext(const Context& ctx);
// Carries the trimmed id alone; with an empty id the context is returned unchanged.
Context WithFileChangeSetID(const Context& ctx, std::string_view id);
// The id of the context's change set, else the id stored by WithFileChangeSetID, else "".
std::string FileChangeSetIDFromContext(const Context& ctx);

// Records an explicit change of a file with the context's change set, else with its collector,
// else not at all. The file tools call it after every successful change of a file.
void RecordEditedFile(const Context& ctx, std::string_view path, std::string_view status);
// A context with a new, empty collector under "edited_files", unless ctx already carries a change
// set or a collector.
Context WithEditedFiles(const Context& ctx);
// The change set's edited files (its error dropped), else the collector's, else none.
std::vector<EditedFile> EditedFiles(const Context& ctx);

}  // namespace quelt::tools
