/*
 * Takes the desktop's single-instance lock and tells a refused caller who holds it.
 * AcquireDesktopInstance checks the path, opens the file and tries the lock; on success it writes
 * the owner file, otherwise it reads that file into an InstanceHeldError. The lock alone decides
 * ownership, while the owner file is only a hint, checked against the running processes before it
 * is reported.
 */
#include "desktop/instance.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.h"
#include "desktop/store.h"
#include "filelock/filelock.h"

namespace quelt::desktop {
namespace {

std::string instanceOwnerPath(std::string_view lock_path) {
  return filepath::Join(filepath::Dir(lock_path), "instance.owner.json");
}

// The working folder when the process started, against which a relative executable is read.
const std::string& startFolder() {
  static const std::string* dir = [] {
    Result<std::string> wd = Getwd();
    return new std::string(wd.ok() ? *wd : "");
  }();
  return *dir;
}
// Forces the folder to be read during static initialization, before main can change the working
// directory. Without it the first call would read whatever folder is current by then.
[[maybe_unused]] const bool kStartFolderTaken = !startFolder().empty();

std::string thisExecutable() {
  Result<std::string> exe = Readlink("/proc/self/exe");
  std::string path = exe.ok() ? *exe : "";
  if (path.empty()) {
    Result<std::string> cmdline = ReadFile("/proc/self/cmdline");
    // Arguments in cmdline are separated by NUL bytes, so this takes the first one. Started in
    // /opt/q as bin/app, the result below becomes /opt/q/bin/app.
    if (cmdline.ok()) path = cmdline->substr(0, cmdline->find('\0'));
  }
  if (!path.empty() && !filepath::IsAbs(path) && !startFolder().empty()) {
    path = filepath::Join(startFolder(), path);
  }
  return path;
}

// Call only while holding the lock, so that the file names the process that won it.
void writeInstanceOwner(std::string_view lock_path) {
  InstanceOwner owner{.PID = ::getpid(), .Executable = thisExecutable(), .StartedAt = Time::Now()};
  Result<std::string> data = json::Marshal(owner);
  if (!data.ok()) return;
  writeFileAtomic(instanceOwnerPath(lock_path), *data, 0600).IgnoreError();
}

bool instanceProcessAlive(int64_t pid) {
  // Signal 0 delivers nothing and only checks that the process exists. EPERM means it exists but
  // may not be signalled by this user.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

std::optional<InstanceOwner> readInstanceOwner(std::string_view lock_path) {
  Result<std::string> data = ReadFile(instanceOwnerPath(lock_path));
  if (!data.ok()) return std::nullopt;
  InstanceOwner owner;
  // A PID of 0 or below must stop here, because kill would take it as a process group.
  if (json::Unmarshal(*data, &owner) || owner.PID <= 0) return std::nullopt;
  if (owner.PID == ::getpid() || owner.Executable.empty()) return std::nullopt;
  if (!instanceProcessAlive(owner.PID)) return std::nullopt;
  const std::string running = instanceProcessExecutable(owner.PID);
  // Guards against a PID reused by another program. When the running executable can't be read,
  // being alive is enough.
  if (!running.empty() && !sameExecutable(running, owner.Executable)) return std::nullopt;
  return owner;
}

}  // namespace

std::string InstanceHeldError::Message() const {
  const std::string base = ErrAlreadyRunning.Message();
  if (!owner_) return base;
  return base + ": " + owner_->Executable + " (PID " + std::to_string(owner_->PID) + ")";
}

std::string InstanceHeldError::Marker() const {
  std::string json = "null";
  if (owner_) {
    Result<std::string> data = json::Marshal(*owner_);
    if (data.ok()) json = *data;
  }
  return "quelt-instance-held: " + json;
}

Result<std::string> DesktopInstancePath() {
  QUELT_ASSIGN_OR_RETURN(std::string home, UserHomeDir());
  return filepath::Join(home, ".quelt-desktop", "instance.lock");
}

std::string instanceProcessExecutable(int64_t pid) {
  Result<std::string> exe = Readlink("/proc/" + std::to_string(pid) + "/exe");
  if (!exe.ok()) return "";
  std::string path = *exe;
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux adds this suffix once the running file has been unlinked; dropping it lets the path
  // still match the recorded one.
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

bool sameExecutable(std::string_view a, std::string_view b) {
  const std::string ca = filepath::Clean(a), cb = filepath::Clean(b);
  if (ca == cb) return true;
  Result<FileInfo> ia = Stat(ca);
  Result<FileInfo> ib = Stat(cb);
  // Device and inode together identify a file, so links to one executable match although their
  // paths differ.
  return ia.ok() && ib.ok() && ia->dev == ib->dev && ia->ino == ib->ino;
}

Result<File> AcquireDesktopInstance(std::string_view lock_path) {
  const std::string path(lock_path);
  QUELT_RETURN_IF_ERROR(MkdirAll(filepath::Dir(path), 0700));
  // Lstat looks at a link itself, not its target. A missing path fails here and passes on to be
  // created by the open.
  Result<FileInfo> info = Lstat(path);
  if (info.ok() && !info->IsRegular()) {
    return NewError("desktop instance lock is not a regular file: " + path);
  }
  // O_NOFOLLOW makes the open fail if the path has become a link since the check.
  QUELT_ASSIGN_OR_RETURN(File file, File::Open(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
  Result<bool> got = filelock::TryLock(&file);
  if (!got.ok()) {
    file.Close().IgnoreError();
    return got.err();
  }
  if (*got) {
    writeInstanceOwner(path);
    return file;
  }
  file.Close().IgnoreError();
  return MakeError<InstanceHeldError>(readInstanceOwner(path));
}

}  // namespace quelt::desktop
