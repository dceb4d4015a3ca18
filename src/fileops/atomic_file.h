// AtomicFile: replaces a file so that readers and crashes only ever see the old content or the
// new, never a mix. The content goes to a temporary file in the target's directory (so the
// rename stays within one file system); Commit flushes it, renames it over the target and
// flushes the directory. Dropping an uncommitted AtomicFile removes the temporary file; a crash
// before Commit finishes may leave one behind (named ".<target>.tmp<random>"), never a torn
// target.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"
#include "base/result.h"

namespace quelt::fileops {

class AtomicFile {
 public:
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // Appends data to the new content.
  quelt::Error Write(std::string_view data);
  // Makes the new content the target's, durably. After Commit (whatever its result) the object
  // holds nothing; a failure before the rename leaves the target untouched.
  quelt::Error Commit();

  const std::string& TempPath() const { return temp_path_; }

  // Use NewAtomicFile.
  AtomicFile(std::string path, File temp);

 private:
  std::string path_;
  std::string temp_path_;
  File temp_;
  bool done_ = false;
};

// Starts replacing path; the new file gets permission bits mode (not reduced by the umask).
Result<std::unique_ptr<AtomicFile>> NewAtomicFile(std::string_view path, mode_t mode = 0600);

// The steps of a replacement after the new content is written. Tests replace them to watch their
// order or to make one fail; an empty step is the real one.
struct ReplaceSteps {
  std::function<quelt::Error(File&)> flush;  // empty: File::Sync
  std::function<quelt::Error(std::string_view from, std::string_view to)> rename;  // empty: Rename
  std::function<quelt::Error(std::string_view dir)> flush_folder;  // empty: SyncDirectory
};

// How ReplaceFile names, places and flushes the new file.
struct ReplaceOptions {
  // The CreateTemp pattern of the temporary file in the target's folder; empty:
  // ".<target>.tmp*".
  std::string temp_pattern;
  // Permission bits given to the new file after writer ran (not reduced by the umask); none: the
  // temporary file's own (0600).
  std::optional<mode_t> mode;
  // When set, a missing folder of the target is created with these bits first.
  std::optional<mode_t> folder_mode;
  ReplaceSteps steps;
};

// The step at which a replacement failed. Callers that tell their own error classes apart use it:
// before kMove the target is untouched; a failed kMove may still have moved the file (a rename can
// fail after taking effect); at kFlushFolder the new file is in place but its durability unknown.
enum class ReplaceStage { kNone, kPrepare, kWrite, kFlush, kClose, kMove, kFlushFolder };

// Replaces path with what writer puts in a temporary file of the same folder: the file is given
// its mode, flushed, closed, renamed over path and the folder flushed, so readers see the old file
// or the whole new one. The temporary file is removed on every failure before the move. When
// failed_at is given it receives the step that failed (kNone on success).
quelt::Error ReplaceFile(std::string_view path, const std::function<quelt::Error(File&)>& writer,
                         const ReplaceOptions& options = {}, ReplaceStage* failed_at = nullptr);

// Replaces path with data through an AtomicFile.
quelt::Error WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode = 0600);

// Saves data as the content of the file at path the way an editor saves a user's file, so a
// failure at any point leaves the old content whole: the data goes to a temporary file beside the
// file, is flushed, and is renamed over it (see AtomicFile).
//   - A symbolic link at path (or a chain of them) is followed first and the file it leads to is
//     replaced; the link itself stays a link. A dangling link gets its target created.
//   - An existing file keeps its permission bits, and its owner and group where the process may
//     set them. A file the process may not write is refused, as an in-place write would be.
//   - A new file gets permission bits new_file_mode (0644 unless the caller kept the bits of a
//     file that has since gone) less the umask. Its folder must exist.
//   - As with any atomic save, the file becomes a new inode: other hard links to the old file keep
//     the old content.
// Something other than a regular file (a device, a pipe) is written in place, since renaming over
// it would replace the node itself; a directory is refused.
quelt::Error SaveFileAtomic(std::string_view path, std::string_view data,
                            mode_t new_file_mode = 0644);

}  // namespace quelt::fileops
