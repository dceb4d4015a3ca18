#include "fileops/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/crypto.h"
#include "base/path.h"
#include "fileops/fileops.h"

namespace quelt::fileops {

AtomicFile::AtomicFile(std::string path, File temp)
    : path_(std::move(path)), temp_path_(temp.Name()), temp_(std::move(temp)) {}

AtomicFile::~AtomicFile() {
  if (done_) return;
  temp_.Close().IgnoreError();
  Remove(temp_path_).IgnoreError();
}

quelt::Error AtomicFile::Write(std::string_view data) {
  if (done_) return PathErr("write", temp_path_, EBADF);
  return temp_.Write(data);
}

namespace {

// The end of every replacement: flushes and closes temp, renames it over path and flushes the
// folder. The temporary file is gone afterwards unless the rename took it.
quelt::Error commitReplacement(File& temp, const std::string& temp_path, std::string_view path,
                               const ReplaceSteps& steps, ReplaceStage* failed_at) {
  auto fail = [&](ReplaceStage stage, quelt::Error err) {
    *failed_at = stage;
    temp.Close().IgnoreError();
    Remove(temp_path).IgnoreError();
    return err;
  };
  // The content and its mode reach the disk before the name points at them.
  if (quelt::Error err = steps.flush ? steps.flush(temp) : temp.Sync()) {
    return fail(ReplaceStage::kFlush, err);
  }
  if (quelt::Error err = temp.Close()) return fail(ReplaceStage::kClose, err);
  if (quelt::Error err = steps.rename ? steps.rename(temp_path, path) : Rename(temp_path, path)) {
    return fail(ReplaceStage::kMove, err);
  }
  const std::string dir = filepath::Dir(path);
  if (quelt::Error err = steps.flush_folder ? steps.flush_folder(dir) : SyncDirectory(dir)) {
    *failed_at = ReplaceStage::kFlushFolder;
    return err;
  }
  return {};
}

}  // namespace

quelt::Error AtomicFile::Commit() {
  if (done_) return PathErr("commit", temp_path_, EBADF);
  done_ = true;
  ReplaceStage stage = ReplaceStage::kNone;
  return commitReplacement(temp_, temp_path_, path_, {}, &stage);
}

quelt::Error ReplaceFile(std::string_view path, const std::function<quelt::Error(File&)>& writer,
                         const ReplaceOptions& options, ReplaceStage* failed_at) {
  ReplaceStage ignored = ReplaceStage::kNone;
  if (failed_at == nullptr) failed_at = &ignored;
  *failed_at = ReplaceStage::kNone;
  const std::string dir = filepath::Dir(path);
  if (options.folder_mode) {
    if (quelt::Error err = MkdirAll(dir, *options.folder_mode)) {
      *failed_at = ReplaceStage::kPrepare;
      return err;
    }
  }
  const std::string pattern =
      options.temp_pattern.empty() ? "." + filepath::Base(path) + ".tmp*" : options.temp_pattern;
  Result<File> created = CreateTemp(dir, pattern);
  if (!created.ok()) {
    *failed_at = ReplaceStage::kPrepare;
    return created.err();
  }
  File temp = *std::move(created);
  const std::string temp_path = temp.Name();
  quelt::Error err = writer(temp);
  if (!err && options.mode) err = Chmod(temp_path, *options.mode);
  if (err) {
    *failed_at = ReplaceStage::kWrite;
    temp.Close().IgnoreError();
    Remove(temp_path).IgnoreError();
    return err;
  }
  return commitReplacement(temp, temp_path, path, options.steps, failed_at);
}

Result<std::unique_ptr<AtomicFile>> NewAtomicFile(std::string_view path, mode_t mode) {
  const std::string clean = filepath::Clean(path);
  QUELT_ASSIGN_OR_RETURN(File temp,
                         CreateTemp(filepath::Dir(clean), "." + filepath::Base(clean) + ".tmp*"));
  if (::fchmod(temp.Fd(), mode) != 0) {
    quelt::Error err = PathErr("chmod", temp.Name(), errno);
    std::string name = temp.Name();
    temp.Close().IgnoreError();
    Remove(name).IgnoreError();
    return err;
  }
  return std::make_unique<AtomicFile>(clean, std::move(temp));
}

quelt::Error WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode) {
  QUELT_ASSIGN_OR_RETURN(std::unique_ptr<AtomicFile> file, NewAtomicFile(path, mode));
  QUELT_RETURN_IF_ERROR(file->Write(data));
  return file->Commit();
}

namespace {

// Linux gives up on a path after 40 links; so does the save.
constexpr int kMaxLinkHops = 40;

// The folder part of path with every symbolic link resolved, joined to its last element, so that a
// relative link target is read against the folder the link really lies in.
Result<std::string> realFolder(const std::string& path) {
  const std::string dir = filepath::Dir(path);
  char buf[PATH_MAX];
  if (::realpath(dir.c_str(), buf) == nullptr) return PathErr("realpath", dir, errno);
  return filepath::Join(std::string(buf), filepath::Base(path));
}

// The file a save of path writes: path itself, or the end of the chain of links starting there.
// `exists` tells whether it exists, and then `st` describes it.
struct saveTarget {
  std::string path;
  bool exists = false;
  struct stat st {};
};

Result<saveTarget> followLinks(std::string_view path) {
  saveTarget target;
  QUELT_ASSIGN_OR_RETURN(target.path, realFolder(filepath::Clean(path)));
  for (int hops = 0;; ++hops) {
    if (::lstat(target.path.c_str(), &target.st) != 0) {
      if (errno == ENOENT) return target;
      return PathErr("lstat", target.path, errno);
    }
    if (!S_ISLNK(target.st.st_mode)) {
      target.exists = true;
      return target;
    }
    if (hops == kMaxLinkHops) return PathErr("open", std::string(path), ELOOP);
    QUELT_ASSIGN_OR_RETURN(std::string link, Readlink(target.path));
    std::string next = filepath::IsAbs(link) ? filepath::Clean(link)
                                             : filepath::Join(filepath::Dir(target.path), link);
    QUELT_ASSIGN_OR_RETURN(target.path, realFolder(next));
  }
}

// A new file beside target, created exclusively with mode (which the umask reduces).
Result<File> createBeside(const std::string& target, mode_t mode) {
  const std::string prefix =
      filepath::Join(filepath::Dir(target), "." + filepath::Base(target) + ".tmp");
  for (int attempt = 0;; ++attempt) {
    Result<File> f = File::Open(prefix + RandomHex(6), O_RDWR | O_CREAT | O_EXCL, mode);
    if (f.ok() || attempt >= 100 || !Is(f.err(), ErrExist)) return f;
  }
}

// Gives the new file the old one's owner, group and permission bits. The owner and group are kept
// only where the process may set them (as root, or a group it belongs to); the bits always.
quelt::Error copyOwnerAndMode(const File& temp, const struct stat& old) {
  struct stat st;
  if (::fstat(temp.Fd(), &st) != 0) return PathErr("stat", temp.Name(), errno);
  if ((st.st_uid != old.st_uid || st.st_gid != old.st_gid) &&
      ::fchown(temp.Fd(), old.st_uid, old.st_gid) != 0) {
    // Not allowed to give the file away: keep at least the group where we belong to it; failing
    // that too, the file stays ours.
    const int group_kept = ::fchown(temp.Fd(), static_cast<uid_t>(-1), old.st_gid);
    static_cast<void>(group_kept);
  }
  // Set after the owner, since a change of owner clears the set-id bits.
  if (::fchmod(temp.Fd(), old.st_mode & 07777) != 0) return PathErr("chmod", temp.Name(), errno);
  return {};
}

}  // namespace

quelt::Error SaveFileAtomic(std::string_view path, std::string_view data, mode_t new_file_mode) {
  QUELT_ASSIGN_OR_RETURN(saveTarget target, followLinks(path));
  if (target.exists && S_ISDIR(target.st.st_mode)) {
    return PathErr("open", std::string(path), EISDIR);
  }
  if (target.exists && !S_ISREG(target.st.st_mode)) {
    QUELT_ASSIGN_OR_RETURN(File f, File::Open(target.path, O_WRONLY | O_TRUNC));
    QUELT_RETURN_IF_ERROR(f.Write(data));
    return f.Close();
  }
  // Replacing the file would succeed wherever its folder is writable; a save must still be
  // refused where writing the file itself is not allowed, as an in-place write would be.
  if (target.exists && ::faccessat(AT_FDCWD, target.path.c_str(), W_OK, AT_EACCESS) != 0) {
    return PathErr("open", std::string(path), errno);
  }
  // A new file is created with new_file_mode so that the kernel applies the umask; an existing
  // file's bits replace these before any data is written.
  QUELT_ASSIGN_OR_RETURN(File temp,
                         createBeside(target.path, target.exists ? 0600 : (new_file_mode & 07777)));
  if (target.exists) {
    if (quelt::Error err = copyOwnerAndMode(temp, target.st)) {
      std::string name = temp.Name();
      temp.Close().IgnoreError();
      Remove(name).IgnoreError();
      return err;
    }
  }
  AtomicFile file(target.path, std::move(temp));
  QUELT_RETURN_IF_ERROR(file.Write(data));
  return file.Commit();
}

}  // namespace quelt::fileops
