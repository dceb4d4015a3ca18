// Files: thin POSIX wrappers that return errors with the texts the system prints
// ("open /x: no such file or directory"). Every descriptor is opened with O_CLOEXEC, because
// children are spawned while other threads hold files open. Atomic replacement and locks are
// built on these elsewhere.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace quelt {

// The cause of an operation on a closed File or Pipe ("read x: file already closed"); matches
// ErrClosed through Is.
inline const Error ErrFileClosed = WrapWithText("file already closed", {ErrClosed});

// What Stat and Lstat report about a file.
struct FileInfo {
  std::string name;        // the last element of the path asked about
  int64_t size = 0;        // bytes
  uint32_t mode = 0;       // st_mode: type bits (S_IFMT) and permission bits
  int64_t mtime_sec = 0;   // modification time since the Unix epoch
  int32_t mtime_nsec = 0;  //   and its nanoseconds
  uint64_t dev = 0;        // device and inode: two infos name the same file when both match
  uint64_t ino = 0;

  bool IsDir() const;
  bool IsRegular() const;
  bool IsSymlink() const;
  // The permission bits (0777).
  uint32_t Perm() const { return mode & 0777; }
};

// One entry of a directory listing. `type` holds only the type bits (S_IFDIR, S_IFREG, ...).
struct DirEntry {
  std::string name;
  uint32_t type = 0;

  bool IsDir() const;
  bool IsRegular() const;
  bool IsSymlink() const;
};

// A failed operation on two paths: "rename /a /b: no such file or directory".
class LinkError final : public ErrorBase {
 public:
  LinkError(std::string op, std::string old_path, std::string new_path, Error err)
      : op_(std::move(op)),
        old_(std::move(old_path)),
        new_(std::move(new_path)),
        err_(std::move(err)) {}
  const std::string& op() const { return op_; }
  const std::string& old_path() const { return old_; }
  const std::string& new_path() const { return new_; }
  std::string Message() const override {
    return op_ + " " + old_ + " " + new_ + ": " + err_.Message();
  }
  std::vector<Error> Unwrap() const override { return {err_}; }

 private:
  std::string op_, old_, new_;
  Error err_;
};

// Owns one open descriptor and closes it when destroyed or reset: the one owner of raw
// descriptors, on which File, Pipe and every other type holding a descriptor build. Move-only;
// empty (-1) after a move or release.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the descriptor held, if any (ignoring close's error), and holds fd instead.
  void reset(int fd = -1);
  // Gives up the descriptor without closing it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// An open file; closes itself when destroyed. Move-only. Reads and writes are for regular files
// and other descriptors that do not block for long; pipes to children are `Pipe` (process.h).
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Opens path with open(2) flags (O_CLOEXEC is always added) and, when creating, mode.
  static Result<File> Open(std::string_view path, int flags = O_RDONLY, mode_t mode = 0);
  // Creates or truncates path for reading and writing (mode 0666 before the umask).
  static Result<File> Create(std::string_view path);
  // Takes ownership of an open descriptor; name is used in error texts.
  static File FromFd(int fd, std::string name);

  bool is_open() const { return fd_.valid(); }
  int Fd() const { return fd_.get(); }
  const std::string& Name() const { return name_; }

  // Reads up to buf.size() bytes at the current offset; ErrEOF at the end of the file (never 0
  // bytes for a non-empty buf).
  Result<size_t> Read(std::span<char> buf);
  // Reads at offset without moving the current offset; ErrEOF when offset is at or past the end.
  Result<size_t> Pread(std::span<char> buf, int64_t offset);
  // The rest of the file from the current offset.
  Result<std::string> ReadAll();
  // Writes all of data (short writes are continued).
  Error Write(std::string_view data);
  Error Pwrite(std::string_view data, int64_t offset);
  // lseek(2): whence is SEEK_SET, SEEK_CUR or SEEK_END; returns the new offset.
  Result<int64_t> Seek(int64_t offset, int whence);
  Error Truncate(int64_t size);
  Error Sync();
  Result<FileInfo> Stat() const;
  // Closes the descriptor; a second Close (or any call after it) fails with ErrClosed.
  Error Close();
  // Gives up ownership of the descriptor without closing it.
  int Release();

 private:
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Error ClosedError(const char* op) const;

  UniqueFd fd_;
  std::string name_;
};

Result<std::string> ReadFile(std::string_view path);
// Creates or truncates path and writes data; mode applies when the file is created.
Error WriteFile(std::string_view path, std::string_view data, mode_t mode = 0666);

// stat(2) follows symlinks; Lstat(2) describes the link itself.
Result<FileInfo> Stat(std::string_view path);
Result<FileInfo> Lstat(std::string_view path);

Error Mkdir(std::string_view path, mode_t mode = 0777);
// Creates path and any missing parents; success when path is already a directory.
Error MkdirAll(std::string_view path, mode_t mode = 0777);
// Removes a file or an empty directory.
Error Remove(std::string_view path);
// Removes path and everything beneath it. Never follows a symlink: a link inside the tree is
// removed, not what it points to. Success when path does not exist.
Error RemoveAll(std::string_view path);
Error Rename(std::string_view old_path, std::string_view new_path);
// Creates link_path as a symbolic link to target.
Error Symlink(std::string_view target, std::string_view link_path);
Result<std::string> Readlink(std::string_view path);
Error Chmod(std::string_view path, mode_t mode);
// The entries of a directory ("." and ".." left out), sorted by the bytes of their names.
Result<std::vector<DirEntry>> ReadDir(std::string_view path);

// $TMPDIR, or "/tmp" when it is unset or empty.
std::string TempDir();
// Creates a new file in dir (TempDir() when empty) named by pattern with its last "*" replaced by
// a random number (appended when there is no "*"), opened for reading and writing, mode 0600.
Result<File> CreateTemp(std::string_view dir, std::string_view pattern);
// Creates a new directory the same way (mode 0700) and returns its path.
Result<std::string> MkdirTemp(std::string_view dir, std::string_view pattern);

Result<std::string> Getwd();
// $HOME; fails with "$HOME is not defined" when it is unset or empty.
Result<std::string> UserHomeDir();

std::optional<std::string> LookupEnv(std::string_view key);
// Looks up one environment variable, nullopt when it is unset: LookupEnv, or in tests a map, so
// that code reading settings from the environment can be tested without changing it.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
// The value of key, or "" when it is unset.
std::string Getenv(std::string_view key);
// The process environment as "KEY=value" entries.
std::vector<std::string> Environ();

}  // namespace quelt
