/*
 * Builds the store of a home and provides the locking and file replacement its documents rest on.
 * NewStore derives the folders and fetches mutexes from two process-wide tables, so that stores on
 * one home or one schedules path share them. A writing operation calls lockForWrite, which takes
 * the home's mutex and then the lock file and returns a WriteLock holding both. The two atomic
 * writes each create a temporary file and hand it to replaceWith, which fills it and renames it
 * over the target.
 */
#include "desktop/store.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <random>

#include "base/context.h"
#include "base/crypto.h"
#include "base/path.h"
#include "filelock/filelock.h"
#include "fileops/fileops.h"

namespace quelt::desktop {
namespace {

// Process-wide tables of shared locks, created on first use and kept until the process ends.
struct LockTable {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<std::mutex>> locks;

  // The table's own mutex is held just for the lookup; the caller locks the returned one later, so
  // a long hold on one home does not stop lookups for another.
  std::shared_ptr<std::mutex> Get(const std::string& key) {
    std::lock_guard guard(mu);
    std::shared_ptr<std::mutex>& slot = locks[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
  }
};

LockTable& scheduleStoreLocks() {
  static LockTable* table = new LockTable;
  return *table;
}

LockTable& homeLocks() {
  static LockTable* table = new LockTable;
  return *table;
}

// The home as one text for every spelling of it: links resolved where the folder exists, else
// made absolute and cleaned.
std::string canonicalHome(const std::string& home) {
  char buf[PATH_MAX];
  if (::realpath(home.c_str(), buf) != nullptr) return std::string(buf);
  Result<std::string> abs = filepath::Abs(home);
  return abs.ok() ? *abs : filepath::Clean(home);
}

uint64_t randomNumber() {
  std::string bytes = RandomBytes(8);
  uint64_t n = 0;
  // Shifts the eight bytes into one 64-bit number; the remainder then keeps it to at most ten
  // digits.
  for (char c : bytes) n = (n << 8) | static_cast<unsigned char>(c);
  return n % 10000000000ULL;
}

// Creates prefix + digits + ".tmp" exclusively, trying another number when the name exists.
Result<File> createTemp(const std::string& prefix) {
  for (int attempt = 0;; ++attempt) {
    Result<File> f = File::Open(prefix + std::to_string(randomNumber()) + ".tmp",
                                O_RDWR | O_CREAT | O_EXCL, 0600);
    // Another number helps only when the name is taken, so other errors return at once. Attempts 0
    // to 100 make at most 101 tries.
    if (f.ok() || attempt >= 100 || !Is(f.err(), ErrExist)) return f;
  }
}

// Steps shared by both atomic writes once the temporary file exists.
Error replaceWith(File temp, const std::string& path, std::string_view data, mode_t perm) {
  const std::string temp_path = temp.Name();
  Error err;
  // The file was created with 0600; fchmod sets perm exactly, unaffected by the umask.
  if (::fchmod(temp.Fd(), perm) != 0) err = PathErr("chmod", temp_path, errno);
  if (!err) err = temp.Write(data);
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete content.
  if (!err) err = temp.Sync();
  // Close runs even after a failure, but its error counts only when nothing failed earlier.
  if (Error close_err = temp.Close(); !err) err = close_err;
  if (!err) err = Rename(temp_path, path);
  if (err) {
    Remove(temp_path).IgnoreError();
    return err;
  }
  return fileops::SyncDirectory(filepath::Dir(path));
}

}  // namespace

Error writeFileAtomic(std::string_view path, std::string_view data, mode_t perm) {
  const std::string target(path);
  QUELT_ASSIGN_OR_RETURN(File temp, createTemp(filepath::Join(filepath::Dir(target),
                                                              "." + filepath::Base(target) + "-")));
  return replaceWith(std::move(temp), target, data, perm);
}

Error WriteAtomicFile(std::string_view path, std::string_view data, mode_t perm) {
  const std::string target(path);
  const std::string dir = filepath::Dir(target);
  QUELT_RETURN_IF_ERROR(MkdirAll(dir, 0755));
  QUELT_ASSIGN_OR_RETURN(File temp, createTemp(filepath::Join(dir, ".install-state-")));
  return replaceWith(std::move(temp), target, data, perm);
}

Store::WriteLock::~WriteLock() {
  // This body runs before the members are destroyed, so the lock file is released while mu_ is
  // still held.
  if (file_.is_open()) {
    filelock::Unlock(&file_).IgnoreError();
    file_.Close().IgnoreError();
  }
}

Result<File> lockStoreFile(const std::string& dir) {
  QUELT_RETURN_IF_ERROR(MkdirAll(dir, 0755));
  QUELT_ASSIGN_OR_RETURN(File file,
                         File::Open(filepath::Join(dir, kStoreLockName), O_RDWR | O_CREAT, 0600));
  QUELT_RETURN_IF_ERROR(filelock::LockWithin(Background(), &file, kStoreLockTimeout));
  return file;
}

Result<Store::WriteLock> Store::lockForWrite() const {
  std::unique_lock guard(*mu_);
  // On failure guard goes out of scope and frees the mutex, so a failed call holds nothing.
  QUELT_ASSIGN_OR_RETURN(File file, lockStoreFile(dir_));
  return WriteLock(std::move(guard), std::move(file));
}

std::string Store::docPath(std::string_view name) const { return filepath::Join(dir_, name); }

Store NewStore(std::string home) {
  Store s;
  s.home_ = std::move(home);
  s.dir_ = filepath::Join(s.home_, "desktop");
  s.projectsDir_ = filepath::Join(s.home_, "projects");
  MkdirAll(s.dir_, 0755).IgnoreError();
  MkdirAll(s.projectsDir_, 0755).IgnoreError();
  std::string schedules = filepath::Join(s.dir_, "schedules.json");
  // An absolute path keeps the lock key and the file independent of later changes of the working
  // folder. If Abs fails, the joined path stands.
  if (Result<std::string> abs = filepath::Abs(schedules); abs.ok()) schedules = *abs;
  s.schedules_.mu = scheduleStoreLocks().Get(schedules);
  s.schedules_.path = schedules;
  s.schedules_.state = fileScheduleState(schedules);
  // The folder is captured by value, so the callback does not depend on the lifetime of s.
  s.schedules_.lockFile = [dir = s.dir_]() { return lockStoreFile(dir); };
  // Looked up after the folders were made: realpath needs an existing path, and a home reached
  // through a link could otherwise get another key on first use.
  s.mu_ = homeLocks().Get(canonicalHome(s.home_));
  return s;
}

}  // namespace quelt::desktop
