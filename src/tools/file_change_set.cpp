/*
 * Tracks which files a turn has produced below a main root and, if given, additional project
 * folders. Opening a set stores a baseline with the size and time of each tracked file. Edits
 * enter as explicit records, either directly through RecordEditedFile or from recordOwnedChanges,
 * which compares a captured baseline with a new snapshot. At the end ChangesContext checks these
 * records against the disk and lists them. Sets whose states lie in one folder share a claims
 * file, which keeps a captured change from being credited to two sets. The claims lock is taken
 * while a set's mu_ is held, so that order must stay.
 */
#include "tools/file_change_set.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>

#include "base/crypto.h"
#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "tools/context_values.h"

namespace quelt::tools {

// Allocated once and never destroyed, so it stays usable during static destruction. The walk wraps
// it with %w, which lets a caller tell this failure from others.
const Error& ErrFileChangeSetTooLarge =
    *new Error(NewError("file change set workspace exceeds the tracking limit"));

namespace {

// Generated, vendored and cache folders: never the product of a turn, and often huge.
constexpr std::array<std::string_view, 13> editedFileIgnoredDirs = {
    ".cache",   ".git", ".next",        ".nuxt",  ".venv",  "__pycache__", "build",
    "coverage", "dist", "node_modules", "target", "vendor", "venv"};
// Lock files change with every install and are not what the user asked for.
constexpr std::array<std::string_view, 7> editedFileIgnoredNames = {
    "package-lock.json", "pnpm-lock.yaml", "yarn.lock", "bun.lockb", "go.sum",
    "poetry.lock",       "uv.lock"};
// Only documents and sources count as the product of a turn.
constexpr std::array<std::string_view, 41> editedFileProductExts = {
    ".bib",   ".c",    ".cc",  ".cpp",  ".cs",  ".css",  ".csv",   ".doc", ".docx", ".go",  ".html",
    ".ipynb", ".java", ".js",  ".json", ".jsx", ".md",   ".mjs",   ".pdf", ".png",  ".ppt", ".pptx",
    ".py",    ".r",    ".rb",  ".rs",   ".sql", ".svg",  ".swift", ".tex", ".toml", ".ts",  ".tsx",
    ".txt",   ".vue",  ".xls", ".xlsx", ".xml", ".yaml", ".yml",   ".zip"};

// Lies in the folder of the state file, so sets whose state files share a folder also share their
// claims.
constexpr std::string_view kClaimsFileName = "claims.json";
// Upper bound in bytes for reading info/index.json. JSON cut off here does not decode, and the
// folder then does not count as an environment through this mark.
constexpr int64_t kEnvironmentIndexLimit = 65536;

// Compares exactly, case included: a folder named "Build" is not ignored, while extensions are
// lowered before they get here.
template <size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

bool isBlank(std::string_view s) { return TrimSpace(s).empty(); }

// Serialises every read, change and write of every claims file in this process.
Mutex& fileChangeClaimsMu() {
  // Deliberately never destroyed, so a set still in use during static destruction finds a live
  // mutex.
  static Mutex& mu = *new Mutex();
  return mu;
}

struct fileChangeSetContextKey {
  char tag = 0;
};
// The address of this object is the key of the context value; its content plays no part.
const fileChangeSetContextKey kFileChangeSetContextKey;
struct fileChangeSetIDContextKey {
  char tag = 0;
};
const fileChangeSetIDContextKey kFileChangeSetIDContextKey;
const ctxKey kEditedFilesKey{"edited_files"};

// The in-memory list of explicitly recorded files of a turn without a change set.
class editedFilesCollector {
 public:
  // Keeps the order of the first records. A path recorded again stays in its place and only has
  // its status merged.
  void add(std::string_view path, std::string_view status) QUELT_EXCLUDES(mu_) {
    if (isBlank(path)) return;
    quelt::Result<std::string> abs = filepath::Abs(path);
    // If no absolute path can be made, the cleaned path is the key, so equal spellings still meet
    // in one entry.
    std::string key = abs.ok() ? *std::move(abs) : filepath::Clean(path);
    std::string_view st = status.empty() ? kEditedFileModified : status;
    MutexLock lock(mu_);
    // The map takes its own copy of key, so the key can be moved into files_ below. files_.size()
    // is the index that the new entry is about to get.
    auto [it, inserted] = seen_.emplace(key, files_.size());
    if (inserted) {
      files_.push_back({std::move(key), std::string(st)});
    } else {
      files_[it->second].Status = mergeEditedFileStatus(files_[it->second].Status, st);
    }
  }
  std::vector<EditedFile> files() const QUELT_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return files_;
  }

 private:
  mutable Mutex mu_;
  std::vector<EditedFile> files_ QUELT_GUARDED_BY(mu_);
  // Path to index in files_. The indexes hold because entries are only appended, never removed or
  // reordered.
  std::map<std::string, size_t> seen_ QUELT_GUARDED_BY(mu_);
};

// Null when the context carries no collector.
std::shared_ptr<editedFilesCollector> collectorFromContext(const Context& ctx) {
  const auto* v = ctx.ValueAs<std::shared_ptr<editedFilesCollector>>(&kEditedFilesKey);
  return v ? *v : nullptr;
}

// The tracking rules that depend on the relative path alone (steps 3 to 5 of the filter).
// The rules for the file's own name: not a lock file, a product extension (compared in lower
// case), not named like an ignored folder.
bool trackedFileName(std::string_view name) {
  if (contains(editedFileIgnoredNames, name) || contains(editedFileIgnoredDirs, name)) {
    return false;
  }
  std::string ext = filepath::Ext(name);
  // A name without an extension, such as Makefile, is not tracked.
  if (ext.empty()) return false;
  const bool ascii = std::all_of(ext.begin(), ext.end(), [](char c) { return c > 0; });
  return contains(editedFileProductExts, ascii ? AsciiLower(ext) : ToLower(ext));
}

// The tracking rules that depend on the relative path alone (steps 3 to 5 of the filter).
bool trackedRelativeName(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is taken as the
  // name.
  if (!trackedFileName(rel.substr(slash + 1))) return false;
  if (slash == std::string_view::npos) return true;
  size_t start = 0;
  // Tests each folder name up to the last slash. For "src/build/a.c" the last slash is at 9: "src"
  // passes, start becomes 4, and "build" ends the search with false.
  while (start <= slash) {
    size_t end = rel.find('/', start);
    if (contains(editedFileIgnoredDirs, rel.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

fileSignature signatureOf(const FileInfo& info) {
  // File contents are not read: a file counts as changed when its size or its time in nanoseconds
  // differs. 2 s and 5 ns give 2,000,000,005.
  return {info.size, info.mtime_sec * 1'000'000'000 + info.mtime_nsec};
}

// Walks one folder of a snapshot. dir ends with a slash; rel is the folder's path relative to the
// root with a trailing slash ("" for the root).
Error walkTrackedFiles(const Context& ctx, const std::string& dir, const std::string& rel,
                       fileSignatures& out) {
  if (ctx.Done()) return ctx.Err();
  // The folder is named without its slash, so errors read as for any other path ("/" aside).
  QUELT_ASSIGN_OR_RETURN(std::vector<DirEntry> entries,
                         ReadDir(dir.size() > 1 ? std::string_view(dir).substr(0, dir.size() - 1)
                                                : std::string_view(dir)));
  for (const DirEntry& entry : entries) {
    // Tested for each entry as well, so that a cancelled turn need not wait for the end of a large
    // folder.
    if (ctx.Done()) return ctx.Err();
    // Must come before the folder test: links are not followed, so the walk can neither leave the
    // root through one nor run in a circle.
    if (entry.IsSymlink()) continue;
    if (entry.IsDir()) {
      std::string child = dir + entry.name;
      // The name table comes first because the environment test has to ask the file system.
      if (contains(editedFileIgnoredDirs, entry.name) || isInstalledEnvironmentDirectory(child)) {
        continue;
      }
      // A failure anywhere below ends the whole walk. A snapshot with a folder silently left out
      // would make that folder's files look added in a later comparison.
      if (Error err = walkTrackedFiles(ctx, child + "/", rel + entry.name + "/", out)) return err;
      continue;
    }
    // The folders above were checked on the way down, so the name decides; it is tested before
    // anything is asked of the file system.
    if (!trackedFileName(entry.name)) continue;
    QUELT_ASSIGN_OR_RETURN(FileInfo info, Lstat(dir + entry.name));
    // Neither a link nor a folder can still mean a socket, pipe or device; those are not tracked.
    if (!info.IsRegular()) continue;
    // Tested before adding, so exactly kFileChangeSetFileLimit files still fit and the next one
    // fails the snapshot.
    if (out.size() >= static_cast<size_t>(kFileChangeSetFileLimit)) {
      return Errorf("%w (%d files)", ErrFileChangeSetTooLarge, kFileChangeSetFileLimit);
    }
    out.emplace(rel + entry.name, signatureOf(info));
  }
  return Error();
}

// The root made absolute and cleaned and checked to be a folder. `abs` is set whenever the path
// could be made absolute, so a caller can still name the folder when the checks fail.
struct normalizedRoot {
  std::string abs;
  Error err;
};

normalizedRoot normalizeRoot(std::string_view root) {
  if (isBlank(root)) return {"", NewError("file change set root is required")};
  quelt::Result<std::string> abs = filepath::Abs(TrimSpace(root));
  if (!abs.ok()) return {"", Errorf("resolve file change set root: %w", abs.err())};
  // Stat follows links, so a root given as a link to a folder is accepted, although links below
  // the root are skipped.
  quelt::Result<FileInfo> info = Stat(*abs);
  // The path goes back along with the error: OpenFileChangeSetContext uses it to open a set for
  // explicit records only.
  if (!info.ok()) return {*abs, Errorf("stat file change set root: %w", info.err())};
  if (!info->IsDir()) {
    return {*abs, Errorf("file change set root is not a directory: %s", *abs)};
  }
  return {*abs, Error()};
}

// Writes data through a temporary file in the same folder (named after pattern), flushed and
// renamed over path, so readers see the old file or the new one. The messages name `what`.
Error writePrivateFile(const std::string& path, std::string_view data, std::string_view pattern,
                       std::string_view what) {
  // A rename replaces the target in one step only within one file system, hence the target's own
  // folder.
  const std::string dir = filepath::Dir(path);
  quelt::Result<File> created = CreateTemp(dir, pattern);
  if (!created.ok()) return Errorf("create %s temp file: %w", what, created.err());
  File temp = *std::move(created);
  const std::string temp_path = temp.Name();
  // The error is already built when this runs, so closing and removing cannot overwrite the errno
  // it came from.
  auto fail = [&](const std::string& step, const Error& err) {
    temp.Close().IgnoreError();
    Remove(temp_path).IgnoreError();
    return Errorf("%s: %w", step, err);
  };
  // Set before the first byte is written, so the data is not exposed under a wider mode in
  // between.
  if (::fchmod(temp.Fd(), 0600) != 0) {
    return fail(Sprintf("set %s permissions", what), ErrnoErr(errno));
  }
  if (Error err = temp.Write(data)) return fail(Sprintf("write %s", what), err);
  // Must precede the rename: otherwise a crash could leave the final name pointing to a file whose
  // data never reached the disk.
  if (Error err = temp.Sync()) return fail(Sprintf("sync %s", what), err);
  // Does not go through fail, which would close the file a second time.
  if (Error err = temp.Close()) {
    Remove(temp_path).IgnoreError();
    return Errorf("close %s: %w", what, err);
  }
  if (Error err = Rename(temp_path, path)) {
    Remove(temp_path).IgnoreError();
    return Errorf("commit %s: %w", what, err);
  }
  return Error();
}

// The fields of a conda package index that mark an installed environment.
struct condaIndex {
  std::string name;
  std::string version;
  std::string build;
};
QUELT_JSON_RECORD(condaIndex, (name, "name"), (version, "version"), (build, "build"));

// The paths of result: first those of order (each once), then those of `then` not yet listed, then
// (when rest_sorted) all others in ascending byte order.
std::vector<std::string> orderPaths(const std::map<std::string, std::string>& result,
                                    const std::vector<std::string>& order,
                                    const std::vector<std::string>& then, bool rest_sorted) {
  std::vector<std::string> out;
  // The views point into the strings of the arguments, which outlive this set. Views into out
  // would break when the vector grows.
  std::set<std::string_view> listed;
  // Drops paths that are not in result. With result {a, b, c}, order [c, x] and then [b, c], the
  // output is c, b, and with rest_sorted also a.
  auto add = [&](const std::string& p) {
    if (result.count(p) && listed.insert(p).second) out.push_back(p);
  };
  for (const std::string& p : order) add(p);
  for (const std::string& p : then) add(p);
  if (rest_sorted) {
    for (const auto& [p, status] : result) add(p);
  }
  return out;
}

}  // namespace

// A file that is new in this turn stays "added" however often it is modified afterwards; only a
// deletion replaces that. In all other cases the later status wins, so deleted followed by added
// gives added.
EditedFileStatus mergeEditedFileStatus(std::string_view recorded, std::string_view next) {
  if (recorded == kEditedFileAdded && next != kEditedFileDeleted) return std::string(recorded);
  return std::string(next);
}

// Only tells whether path lies below root and where; the tracking rules for names are applied by
// shouldTrackEditedFile. The root itself and paths outside it give nullopt.
std::optional<std::string> trackedRelativePath(std::string_view path, std::string_view root) {
  if (isBlank(root)) return std::nullopt;
  quelt::Result<std::string> abs_root = filepath::Abs(root);
  quelt::Result<std::string> abs_path = filepath::Abs(path);
  if (!abs_root.ok() || !abs_path.ok()) return std::nullopt;
  quelt::Result<std::string> rel = filepath::Rel(*abs_root, *abs_path);
  // The slash in "../" matters: a file in the root named "..notes.md" lies inside and must pass.
  if (!rel.ok() || *rel == "." || *rel == ".." || rel->starts_with("../")) return std::nullopt;
  return *std::move(rel);
}

// One of three marks is enough: a conda-meta folder, a pyvenv.cfg file, or a package index with
// name, version and build. The index comes last because it has to be read and decoded. A mark that
// is missing or cannot be read counts as absent.
bool isInstalledEnvironmentDirectory(const std::string& folder) {
  if (quelt::Result<FileInfo> meta = Stat(folder + "/conda-meta"); meta.ok() && meta->IsDir()) {
    return true;
  }
  if (quelt::Result<FileInfo> cfg = Stat(folder + "/pyvenv.cfg"); cfg.ok() && cfg->IsRegular()) {
    return true;
  }
  quelt::Result<File> index = File::Open(folder + "/info/index.json");
  if (!index.ok()) return false;
  std::string data(kEnvironmentIndexLimit, '\0');
  size_t filled = 0;
  // A read may deliver less than asked for, so the buffer is filled piece by piece. The loop ends
  // only on a full buffer or a failed read, and so relies on Read reporting the end of the file as
  // an error.
  while (filled < data.size()) {
    quelt::Result<size_t> n =
        index->Read(std::span<char>(data.data() + filled, data.size() - filled));
    if (!n.ok()) break;
    filled += *n;
  }
  // Cuts off the unused zero bytes, which would otherwise follow the JSON text and make decoding
  // fail.
  data.resize(filled);
  condaIndex decoded;
  if (json::Unmarshal(data, &decoded)) return false;
  return !decoded.name.empty() && !decoded.version.empty() && !decoded.build.empty();
}

// Applies the rules of the snapshot to a single path. Names are judged first; test_environments
// adds file system lookups for the folders between root and file.
bool shouldTrackEditedFile(std::string_view path, std::string_view root, bool test_environments) {
  if (isBlank(path)) return false;
  quelt::Result<std::string> abs = filepath::Abs(path);
  if (!abs.ok()) return false;
  std::optional<std::string> rel = trackedRelativePath(*abs, root);
  if (!rel || !trackedRelativeName(*rel)) return false;
  if (!test_environments) return true;
  // Abs cannot newly fail here in the ordinary case: trackedRelativePath has just resolved the
  // same root and would have given nullopt.
  std::string folder = *filepath::Abs(root);
  size_t start = 0;
  // For "env/lib/a.py" this tests root/env and then root/env/lib. As in the walk, the root itself
  // is not tested, so a project that is itself an environment stays tracked.
  for (size_t slash = rel->find('/'); slash != std::string::npos; slash = rel->find('/', start)) {
    folder += "/" + rel->substr(start, slash - start);
    if (isInstalledEnvironmentDirectory(folder)) return false;
    start = slash + 1;
  }
  return true;
}

quelt::Result<fileSignatures> snapshotTrackedFiles(const Context& ctx, const std::string& root) {
  fileSignatures out;
  // The walk needs a folder name ending in a slash. The root "/" already has one and must not
  // become "//".
  if (Error err = walkTrackedFiles(ctx, root.ends_with('/') ? root : root + "/", "", out)) {
    return err;
  }
  return out;
}

// --- FileChangeSet -------------------------------------------------------------------------

FileChangeSet::FileChangeSet(std::string state_path, fileChangeSetState state, bool explicit_only)
    : statePath_(std::move(state_path)),
      state_(std::move(state)),
      snapshotFiles_(snapshotTrackedFiles),
      explicitOnly_(explicit_only) {}

std::string FileChangeSet::ID() const {
  MutexLock lock(mu_);
  return state_.ID;
}

std::string FileChangeSet::Root() const {
  MutexLock lock(mu_);
  return state_.Root;
}

std::string FileChangeSet::StatePath() const {
  MutexLock lock(mu_);
  return statePath_;
}

fileChangeSetState FileChangeSet::stateForTest() const {
  MutexLock lock(mu_);
  return state_;
}

void FileChangeSet::setSnapshotFiles(fileSnapshotFunc fn) {
  // The additional sets are served before this set's own lock is taken, so two set locks are never
  // held at once here.
  for (const auto& set : additional_) set->setSnapshotFiles(fn);
  MutexLock lock(mu_);
  snapshotFiles_ = std::move(fn);
}

// ExplicitOrder receives a path only when ExplicitEdits does, so both hold the same paths, and the
// order is that of the first records.
void FileChangeSet::mergeLocked(const std::string& rel, std::string_view status) {
  auto [it, inserted] = state_.ExplicitEdits.emplace(rel, std::string(status));
  if (inserted) {
    state_.ExplicitOrder.push_back(rel);
  } else {
    it->second = mergeEditedFileStatus(it->second, status);
  }
}

Error FileChangeSet::persistLocked() {
  // A set without a state path lives in memory only.
  if (statePath_.empty()) return Error();
  if (Error err = MkdirAll(filepath::Dir(statePath_), 0700)) {
    return Errorf("create file change set state directory: %w", err);
  }
  quelt::Result<std::string> data = json::Marshal(state_);
  if (!data.ok()) return Errorf("encode file change set: %w", data.err());
  return writePrivateFile(statePath_, *data, ".file-change-set-*.tmp", "file change set");
}

void FileChangeSet::record(std::string_view path, std::string_view status) {
  if (isBlank(path)) return;
  // Every set is offered the path and drops it if it lies outside its own root. With nested roots
  // two sets may record the same file; ChangesContext lists it once.
  for (const auto& set : additional_) set->recordSingle(path, status);
  recordSingle(path, status);
}

void FileChangeSet::recordSingle(std::string_view path, std::string_view status) {
  MutexLock lock(mu_);
  std::optional<std::string> rel = trackedRelativePath(path, state_.Root);
  // The rules are the same as in the walk; a path that breaks them would be missing from the final
  // snapshot and could not be reported.
  if (!rel || !shouldTrackEditedFile(path, state_.Root, true)) return;
  mergeLocked(*rel, status.empty() ? kEditedFileModified : status);
  // A failed save does not undo the record: it stays in memory, and the next successful save
  // writes it too.
  if (Error err = persistLocked()) {
    log::Warn("persist explicit file change failed", "change_set", state_.ID, "path", *rel, "error",
              err);
  }
}

// --- Opening ---------------------------------------------------------------------------------

namespace {

// Entries are found by the address of the set, so a baseline is of use only to the same objects it
// was captured from, while they live.
struct ownedFileBaseline final : FileChangeBaseline {
  // Per change set of the turn: its snapshot, or none for a set that only takes explicit records.
  std::map<const FileChangeSet*, std::optional<fileSignatures>> entries;
};

// Reads a stored state and checks that it belongs to this id and root.
quelt::Result<fileChangeSetState> readFileChangeSetState(const std::string& state_path,
                                                         std::string_view id,
                                                         const std::string& root) {
  QUELT_ASSIGN_OR_RETURN(std::string data, ReadFile(state_path));
  fileChangeSetState state;
  if (Error err = json::Unmarshal(data, &state)) return Errorf("decode file change set: %w", err);
  if (state.Schema != kFileChangeSetSchema) {
    return Errorf("unsupported file change set schema %q", state.Schema);
  }
  if (state.ID != id) return Errorf("file change set id mismatch: got %q, want %q", state.ID, id);
  // Roots are compared as text, so the stored one is cleaned first, as the wanted one already has
  // been.
  if (filepath::Clean(state.Root) != root) {
    return Errorf("file change set root mismatch: got %q, want %q", state.Root, root);
  }
  // singleRootChangesContext dereferences Baseline without a test, so a state stored without one
  // gets an empty map here.
  if (!state.Baseline) state.Baseline.emplace();
  return state;
}

}  // namespace

quelt::Result<std::shared_ptr<FileChangeSet>> FileChangeSet::openSingleFileChangeSetContext(
    const Context& ctx, std::string_view id_in, std::string_view root_in,
    std::string_view state_path) {
  if (ctx.Done()) return ctx.Err();
  const std::string id(TrimSpace(id_in));
  if (id.empty()) return NewError("file change set id is required");
  normalizedRoot root = normalizeRoot(root_in);
  if (root.err) return root.err;
  if (isBlank(state_path)) return NewError("file change set state path is required");
  const std::string path(state_path);

  quelt::Result<std::string> existing = ReadFile(path);
  // Only a missing file leads to a new baseline. Any other read error is returned, since a
  // baseline taken now would hide edits already made in the turn.
  if (!existing.ok() && Is(existing.err(), ErrNotExist)) {
    quelt::Result<fileSignatures> baseline = snapshotTrackedFiles(ctx, root.abs);
    if (!baseline.ok()) return Errorf("capture file change set baseline: %w", baseline.err());
    // The walk may have finished just before the cancellation; no state file is to be left behind
    // then.
    if (ctx.Done()) return ctx.Err();
    fileChangeSetState state{.Schema = std::string(kFileChangeSetSchema),
                             .ID = id,
                             .Root = root.abs,
                             .Baseline = *std::move(baseline)};
    auto set = std::make_shared<FileChangeSet>(path, std::move(state), false);
    // Saved before the set is handed out, so reopening the same id finds the first baseline and
    // does not take a new one in mid-turn.
    if (Error err = set->persistForOpen()) return err;
    return set;
  }
  if (!existing.ok()) return Errorf("read file change set: %w", existing.err());
  quelt::Result<fileChangeSetState> state = readFileChangeSetState(path, id, root.abs);
  if (!state.ok()) return state.err();
  return std::make_shared<FileChangeSet>(path, *std::move(state), false);
}

// A set for a folder that cannot be snapshotted: only explicit records count there. It takes over
// a matching stored state and never fails.
std::shared_ptr<FileChangeSet> FileChangeSet::explicitOnlyFileChangeSet(
    const std::string& id, const std::string& root, const std::string& state_path) {
  // BaselineUnknown matters once this state has been saved and a later open reads it as a full
  // set: without it, recorded files would all be reported as added against the empty baseline.
  fileChangeSetState state{.Schema = std::string(kFileChangeSetSchema),
                           .ID = id,
                           .Root = root,
                           .Baseline = fileSignatures{},
                           .BaselineUnknown = true};
  if (quelt::Result<fileChangeSetState> stored = readFileChangeSetState(state_path, id, root);
      stored.ok()) {
    state = *std::move(stored);
  }
  return std::make_shared<FileChangeSet>(state_path, std::move(state), true);
}

Error FileChangeSet::persistForOpen() {
  MutexLock lock(mu_);
  return persistLocked();
}

// The hash turns any id into a valid file name. The id is trimmed as in opening, so " a " and "a"
// lead to the same state. All sets of a session land in one folder and so share one claims file.
std::string FileChangeSetStatePath(std::string_view session_folder, std::string_view id) {
  return filepath::Join(session_folder, "file-change-sets", Sha256Hex(TrimSpace(id)) + ".json");
}

quelt::Result<std::shared_ptr<FileChangeSet>> OpenFileChangeSetContext(
    const Context& ctx, std::string_view id_in, std::string_view root, std::string_view state_path,
    const std::vector<std::string>& additional_roots) {
  QUELT_ASSIGN_OR_RETURN(
      std::shared_ptr<FileChangeSet> main,
      FileChangeSet::openSingleFileChangeSetContext(ctx, id_in, root, state_path));
  const std::string id(TrimSpace(id_in));
  // Starts with the main root, so naming it again among the additional ones has no effect.
  std::set<std::string> covered = {main->Root()};
  for (const std::string& extra : additional_roots) {
    normalizedRoot normalized = normalizeRoot(extra);
    // Without an absolute path there is nothing to relate edits to, not even explicit ones.
    if (normalized.abs.empty()) {
      log::Warn("file change set skips an unusable project folder", "id", id, "root", extra,
                "error", normalized.err);
      continue;
    }
    if (!covered.insert(normalized.abs).second) continue;
    // The name depends on the main state path and on 24 hex digits of the root's hash, so
    // reopening finds the same file: "x.json" becomes "x.json.", the digits and ".json". It lies
    // beside the main state and so uses the same claims file.
    const std::string extra_state =
        std::string(state_path) + "." + Sha256Hex(normalized.abs).substr(0, 24) + ".json";
    Error err = normalized.err;
    std::shared_ptr<FileChangeSet> set;
    if (!err) {
      quelt::Result<std::shared_ptr<FileChangeSet>> opened =
          FileChangeSet::openSingleFileChangeSetContext(ctx, id, normalized.abs, extra_state);
      if (opened.ok()) {
        set = *std::move(opened);
      } else {
        err = opened.err();
      }
    }
    // Must come before the fallback, or a cancelled open would pass for a folder that cannot be
    // snapshotted.
    if (ctx.Done()) return ctx.Err();
    if (!set) {
      log::Warn("file change set tracks only explicit edits in a project folder", "id", id, "root",
                normalized.abs, "error", err);
      set = FileChangeSet::explicitOnlyFileChangeSet(id, normalized.abs, extra_state);
    }
    // Done before main is handed out. Other methods read additional_ without mu_, so the list must
    // not change later.
    main->additional_.push_back(std::move(set));
  }
  return main;
}

// --- Owned changes -------------------------------------------------------------------------

quelt::Result<std::optional<fileSignatures>> FileChangeSet::captureSingle(const Context& ctx) {
  // Root and snapshot function are copied under the lock, and the walk runs without it, so records
  // from other threads need not wait.
  std::string root;
  fileSnapshotFunc snapshot;
  {
    MutexLock lock(mu_);
    // No value rather than an empty map: against an empty baseline every file would look added.
    if (explicitOnly_) return std::optional<fileSignatures>();
    root = state_.Root;
    snapshot = snapshotFiles_;
  }
  QUELT_ASSIGN_OR_RETURN(fileSignatures files, snapshot(ctx, root));
  return std::optional<fileSignatures>(std::move(files));
}

quelt::Result<std::shared_ptr<const FileChangeBaseline>> FileChangeSet::captureOwnedBaseline(
    const Context& ctx) {
  auto baseline = std::make_shared<ownedFileBaseline>();
  // A failure in the main root fails the capture, while an additional folder that fails is only
  // left out below.
  QUELT_ASSIGN_OR_RETURN(baseline->entries[this], captureSingle(ctx));
  for (const auto& set : additional_) {
    quelt::Result<std::optional<fileSignatures>> files = set->captureSingle(ctx);
    if (files.ok()) {
      baseline->entries[set.get()] = *std::move(files);
      continue;
    }
    // A cancellation ends the capture; it must not be logged as a fault of this folder.
    if (ctx.Done()) return files.err();
    log::Warn("owned exec baseline skips a project folder", "root", set->Root(), "error",
              files.err());
  }
  return std::shared_ptr<const FileChangeBaseline>(std::move(baseline));
}

Error FileChangeSet::recordOwnedChanges(const Context& ctx, const FileChangeBaseline& baseline) {
  // A baseline of another type holds nothing to compare with and is ignored without an error.
  const auto* owned = dynamic_cast<const ownedFileBaseline*>(&baseline);
  if (!owned) return Error();
  std::vector<Error> errs;
  auto record_one = [&](FileChangeSet* set) {
    auto it = owned->entries.find(set);
    // Folders without a captured snapshot are passed over; only their explicit records count.
    if (it == owned->entries.end() || !it->second) return;
    if (Error err = set->recordSingleOwnedChanges(ctx, *it->second)) errs.push_back(err);
  };
  record_one(this);
  for (const auto& set : additional_) record_one(set.get());
  return Join(errs);
}

Error FileChangeSet::recordSingleOwnedChanges(const Context& ctx, const fileSignatures& baseline) {
  MutexLock lock(mu_);
  quelt::Result<fileSignatures> final_files = snapshotFiles_(ctx, state_.Root);
  if (!final_files.ok()) return Errorf("capture owned exec final state: %w", final_files.err());
  std::map<std::string, std::string> changes;
  // Only files present now are looked at, so deletions leave no trace here. With a and b before,
  // and a changed and c present now, a is modified, c is added and b is not mentioned.
  for (const auto& [rel, signature] : *final_files) {
    auto before = baseline.find(rel);
    if (before == baseline.end()) {
      changes.emplace(rel, kEditedFileAdded);
    } else if (before->second != signature) {
      changes.emplace(rel, kEditedFileModified);
    }
  }
  if (changes.empty()) return Error();
  if (ctx.Done()) return ctx.Err();
  // Without the override, a file that another set claims in its present state is dropped: that set
  // made the change while this one was being measured.
  changes = reconcileClaimsLocked(ctx, *final_files, std::move(changes), false);
  // On cancellation reconcileClaimsLocked returns an empty map, which must not pass for a turn
  // without changes.
  if (ctx.Done()) return ctx.Err();
  for (const auto& [rel, status] : changes) mergeLocked(rel, status);
  return persistLocked();
}

// --- Claims --------------------------------------------------------------------------------

std::map<std::string, std::string> FileChangeSet::reconcileClaimsLocked(
    const Context& ctx, const fileSignatures& final_files,
    std::map<std::string, std::string> statuses, bool explicit_override) {
  if (statePath_.empty()) return statuses;
  // Held from reading to writing, so two sets cannot overwrite each other's claims. mu_ is already
  // held at this point.
  MutexLock claims_lock(fileChangeClaimsMu());
  if (ctx.Done()) return {};
  const std::string claims_path = filepath::Join(filepath::Dir(statePath_), kClaimsFileName);

  // Claims are an aid: read, decode and write failures are logged, and the work goes on as if
  // there were no earlier claims.
  fileChangeClaimsState claims;
  quelt::Result<std::string> data = ReadFile(claims_path);
  if (!data.ok() && !Is(data.err(), ErrNotExist)) {
    log::Warn("read file change claims failed", "path", claims_path, "error", data.err());
  } else if (data.ok()) {
    Error err = json::Unmarshal(*data, &claims);
    if (!err && claims.Schema != kFileChangeClaimsSchema) {
      err = Errorf("unsupported file change claims schema %q", claims.Schema);
    }
    if (err) {
      log::Warn("discard invalid file change claims", "path", claims_path, "schema", claims.Schema,
                "error", err);
      // Decoding may have filled some fields before it failed, so everything is reset.
      claims = {};
    }
  }
  claims.Schema = std::string(kFileChangeClaimsSchema);

  std::map<std::string, fileChangeClaim>& root_claims = claims.Roots[state_.Root];
  // A claim holds only for the exact state it was made for. If set A claimed a file at 10 bytes
  // and set B then writes 12, the claim goes and B can take the file.
  std::erase_if(root_claims, [&](const auto& entry) {
    auto now = final_files.find(entry.first);
    return now == final_files.end() || now->second != entry.second.Signature;
  });
  // What is left are valid claims. A path owned by another set is removed from statuses, unless
  // the caller lets this set's explicit records win.
  std::erase_if(statuses, [&](const auto& entry) QUELT_REQUIRES(mu_) {
    auto claim = root_claims.find(entry.first);
    if (claim == root_claims.end() || claim->second.Owner == state_.ID) return false;
    return !(explicit_override && state_.ExplicitEdits.count(entry.first));
  });
  // Comes after both removals, so that stale claims are replaced and those of other owners stay
  // untouched for the paths dropped above.
  for (const auto& [rel, status] : statuses) {
    auto now = final_files.find(rel);
    if (now != final_files.end()) root_claims[rel] = {state_.ID, now->second};
  }
  if (ctx.Done()) return {};

  if (Error err = [&]() -> Error {
        quelt::Result<std::string> encoded = json::Marshal(claims);
        if (!encoded.ok()) return Errorf("encode file change claims: %w", encoded.err());
        if (Error err = MkdirAll(filepath::Dir(claims_path), 0700)) {
          return Errorf("create file change claims directory: %w", err);
        }
        return writePrivateFile(claims_path, *encoded, ".file-change-claims-*.tmp",
                                "file change claims");
      }()) {
    log::Warn("persist file change claims failed", "path", claims_path, "error", err);
  }
  return statuses;
}

// --- Turn end ------------------------------------------------------------------------------

std::vector<EditedFile> FileChangeSet::orderedLocked(
    const std::map<std::string, std::string>& result, const std::vector<std::string>& changed,
    bool rest_sorted) const {
  std::vector<EditedFile> out;
  for (const std::string& rel : orderPaths(result, state_.ExplicitOrder, changed, rest_sorted)) {
    // at cannot fail, since orderPaths returns only keys of result.
    out.push_back({filepath::Join(state_.Root, rel), result.at(rel)});
  }
  return out;
}

std::pair<std::vector<EditedFile>, Error> FileChangeSet::singleRootChangesContext(
    const Context& ctx) {
  MutexLock lock(mu_);
  // Stands in for a snapshot by asking only about recorded paths. Files that were deleted, or
  // replaced by a link or folder, fall out.
  auto recorded_regular_files = [&]() QUELT_REQUIRES(mu_) {
    fileSignatures files;
    for (const auto& [rel, status] : state_.ExplicitEdits) {
      quelt::Result<FileInfo> info = Lstat(filepath::Join(state_.Root, rel));
      if (info.ok() && info->IsRegular()) files.emplace(rel, signatureOf(*info));
    }
    return files;
  };
  // Needs files to hold recorded paths only, as recorded_regular_files delivers them; at would
  // fail on any other.
  auto with_statuses = [&](const fileSignatures& files) QUELT_REQUIRES(mu_) {
    std::map<std::string, std::string> result;
    for (const auto& [rel, signature] : files) result.emplace(rel, state_.ExplicitEdits.at(rel));
    return result;
  };
  // The answer on cancellation: all records as they stand, unchecked against the disk, together
  // with the context's error.
  auto everything_recorded = [&]() QUELT_REQUIRES(mu_) {
    return std::pair(orderedLocked(state_.ExplicitEdits, {}, true), ctx.Err());
  };

  if (explicitOnly_) {
    return {orderedLocked(with_statuses(recorded_regular_files()), {}, true), ctx.Err()};
  }
  quelt::Result<fileSignatures> final_files = snapshotFiles_(ctx, state_.Root);
  // Must come before the test of final_files, since a cancelled walk fails too and would otherwise
  // be handled as a capture error.
  if (ctx.Done()) return everything_recorded();
  if (!final_files.ok()) {
    // The folder may, for instance, have grown past the file limit. The recorded files are then
    // checked one by one, and the caller gets both the list and the error.
    fileSignatures existing = recorded_regular_files();
    std::map<std::string, std::string> result =
        reconcileClaimsLocked(ctx, existing, with_statuses(existing), true);
    if (ctx.Done()) return everything_recorded();
    return {orderedLocked(result, {}, true),
            Errorf("capture file change set final state: %w", final_files.err())};
  }

  const fileSignatures& baseline = *state_.Baseline;
  std::map<std::string, std::string> result;
  for (const auto& [rel, status] : state_.ExplicitEdits) {
    // Recorded but no longer there: a file that was deleted again is not a product of the turn.
    if (!final_files->count(rel)) continue;
    // The baseline outranks the record: a file recorded as modified but absent at opening is
    // reported as added. With an unknown baseline the recorded status stands.
    const bool added = !baseline.count(rel) && !state_.BaselineUnknown;
    result.emplace(rel, added ? std::string(kEditedFileAdded) : status);
  }
  // Only affects the order. A file that differs from the baseline but was never recorded is not in
  // result, and orderPaths drops it.
  std::vector<std::string> changed;
  for (const auto& [rel, signature] : *final_files) {
    auto before = baseline.find(rel);
    if (before == baseline.end() || before->second != signature) changed.push_back(rel);
  }
  // All paths in result are explicit records, so with the override none is lost to another set;
  // the call serves to enter this set as their owner.
  result = reconcileClaimsLocked(ctx, *final_files, std::move(result), true);
  if (ctx.Done()) return everything_recorded();
  return {orderedLocked(result, changed, false), Error()};
}

std::pair<std::vector<EditedFile>, Error> FileChangeSet::ChangesContext(const Context& ctx) {
  std::vector<EditedFile> files;
  std::vector<Error> errs;
  std::set<std::string> listed;
  auto add = [&](std::pair<std::vector<EditedFile>, Error> single) {
    for (EditedFile& file : single.first) {
      // With nested roots the same file can come from two sets; the first report counts, and the
      // main root goes first.
      if (listed.insert(file.Path).second) files.push_back(std::move(file));
    }
    if (single.second) errs.push_back(single.second);
  };
  add(singleRootChangesContext(ctx));
  for (const auto& set : additional_) add(set->singleRootChangesContext(ctx));
  return {std::move(files), Join(errs)};
}

std::pair<std::vector<EditedFile>, Error> FileChangeSet::Changes() {
  return ChangesContext(Background());
}

Error FileChangeSet::closeSingle() {
  MutexLock lock(mu_);
  if (statePath_.empty()) return Error();
  Error err = Remove(statePath_);
  // A state file that is already gone is no error, so closing twice does no harm.
  if (err && !Is(err, ErrNotExist)) return Errorf("remove file change set state: %w", err);
  // Only an empty folder goes; the claims file keeps it otherwise.
  Remove(filepath::Dir(statePath_)).IgnoreError();
  return Error();
}

Error FileChangeSet::Close() {
  std::vector<Error> errs;
  if (Error err = closeSingle()) errs.push_back(err);
  for (const auto& set : additional_) {
    // One failure does not keep the remaining sets from removing their state files.
    if (Error err = set->closeSingle()) errs.push_back(err);
  }
  return Join(errs);
}

// --- Context -------------------------------------------------------------------------------

Context WithFileChangeSet(const Context& ctx, std::shared_ptr<FileChangeSet> set) {
  // A null set leaves the context as it is, so a set or collector further out stays visible.
  if (!set) return ctx;
  return WithValue(ctx, &kFileChangeSetContextKey, std::move(set));
}

std::shared_ptr<FileChangeSet> FileChangeSetFromContext(const Context& ctx) {
  const auto* v = ctx.ValueAs<std::shared_ptr<FileChangeSet>>(&kFileChangeSetContextKey);
  return v ? *v : nullptr;
}

Context WithFileChangeSetID(const Context& ctx, std::string_view id) {
  std::string trimmed(TrimSpace(id));
  // A blank id is ignored and does not hide one set further out.
  if (trimmed.empty()) return ctx;
  return WithValue(ctx, &kFileChangeSetIDContextKey, std::move(trimmed));
}

std::string FileChangeSetIDFromContext(const Context& ctx) {
  // A set in the context takes precedence over an id stored on its own.
  if (std::shared_ptr<FileChangeSet> set = FileChangeSetFromContext(ctx)) return set->ID();
  const auto* id = ctx.ValueAs<std::string>(&kFileChangeSetIDContextKey);
  return id ? *id : "";
}

void RecordEditedFile(const Context& ctx, std::string_view path, std::string_view status) {
  // With a set present the collector gets nothing. With neither, the record is dropped.
  if (std::shared_ptr<FileChangeSet> set = FileChangeSetFromContext(ctx)) {
    set->record(path, status);
  } else if (std::shared_ptr<editedFilesCollector> collector = collectorFromContext(ctx)) {
    collector->add(path, status);
  }
}

Context WithEditedFiles(const Context& ctx) {
  // Returning the same context lets nested callers add to one list; a new collector would hide the
  // records of the outer one.
  if (FileChangeSetFromContext(ctx) || collectorFromContext(ctx)) return ctx;
  return WithValue(ctx, &kEditedFilesKey, std::make_shared<editedFilesCollector>());
}

std::vector<EditedFile> EditedFiles(const Context& ctx) {
  if (std::shared_ptr<FileChangeSet> set = FileChangeSetFromContext(ctx)) {
    // Uses the background context so that the list is still checked properly after ctx was
    // cancelled. Errors are dropped here; callers who need them use ChangesContext.
    return set->ChangesContext(Background()).first;
  }
  if (std::shared_ptr<editedFilesCollector> collector = collectorFromContext(ctx)) {
    return collector->files();
  }
  return {};
}

}  // namespace quelt::tools
