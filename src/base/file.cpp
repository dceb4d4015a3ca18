/*
 * Turns POSIX file, directory and environment calls into functions whose failures carry the
 * operation, the path and the errno. Paths are copied into NUL-terminated strings before a call,
 * and errno is saved wherever a later call could overwrite it. File owns its descriptor through
 * UniqueFd, so an early return still closes it. The whole-file helpers are built on File, one
 * listing routine serves both ReadDir and the recursive removal, and the makers of temporary names
 * retry with a fresh random number while the name is taken.
 */
#include "base/file.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/crypto.h"
#include "base/path.h"

// POSIX leaves this declaration to the program. It must stay at global scope, since inside quelt
// it would name a different variable.
extern char** environ;

namespace quelt {
namespace {

// The paths handed to system calls must end in a NUL, which a string_view does not promise.
std::string Z(std::string_view s) { return std::string(s); }

// The name comes from path, as st holds none. For File::Stat it is the name given at opening, even
// if the file has been renamed since.
FileInfo InfoFrom(const struct stat& st, std::string_view path) {
  FileInfo info;
  info.name = filepath::Base(path);
  info.size = st.st_size;
  info.mode = st.st_mode;
  info.mtime_sec = st.st_mtim.tv_sec;
  info.mtime_nsec = static_cast<int32_t>(st.st_mtim.tv_nsec);
  info.dev = st.st_dev;
  info.ino = st.st_ino;
  return info;
}

// The type is a number within the S_IFMT bits, not a set of flags, so it is masked and compared
// whole. On Linux a symlink (0120000) contains the bit of a regular file (0100000), and testing
// that bit alone would confuse them.
bool TypeIs(uint32_t mode, uint32_t type) { return (mode & S_IFMT) == type; }

uint32_t TypeFromDirent(unsigned char d_type) {
  switch (d_type) {
    case DT_DIR:
      return S_IFDIR;
    case DT_REG:
      return S_IFREG;
    case DT_LNK:
      return S_IFLNK;
    case DT_FIFO:
      return S_IFIFO;
    case DT_SOCK:
      return S_IFSOCK;
    case DT_CHR:
      return S_IFCHR;
    case DT_BLK:
      return S_IFBLK;
    // Zero stands for an unknown type and makes ListDirFd ask fstatat.
    default:
      return 0;
  }
}

// Reads the names in an open directory (the descriptor is consumed), "." and ".." left out.
// Entries whose type the file system does not report are looked up with fstatat.
Result<std::vector<DirEntry>> ListDirFd(int fd, std::string_view path) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // On failure fd still belongs to this function and is closed here, after errno is saved; on
    // success closedir closes it along with the stream.
    int e = errno;
    ::close(fd);
    return PathErr("fdopendir", std::string(path), e);
  }
  std::vector<DirEntry> entries;
  for (;;) {
    // A null from readdir means either the end or a failure. Only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    struct dirent* d = ::readdir(dir);
    if (d == nullptr) {
      int e = errno;
      if (e != 0) {
        ::closedir(dir);
        return PathErr("readdirent", std::string(path), e);
      }
      break;
    }
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), TypeFromDirent(d->d_type)};
    if (entry.type == 0) {
      struct stat st;
      // If this lookup fails, perhaps because the entry has just been deleted, type stays 0: the
      // entry is still listed, but IsDir, IsRegular and IsSymlink all answer false.
      if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.type = st.st_mode & S_IFMT;
      }
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

// Removes name inside the directory parent_fd and, when it is a directory, everything beneath
// it. Directories are opened with O_NOFOLLOW relative to their parent, so a symlink swapped in
// for a directory is unlinked rather than followed out of the tree.
Error RemoveAllAt(int parent_fd, const std::string& name, const std::string& full) {
  // Unlinking first, without a stat, leaves no gap in which the entry could change kind between
  // check and removal. An entry already gone counts as removed.
  if (::unlinkat(parent_fd, name.c_str(), 0) == 0 || errno == ENOENT) return Error();
  // A directory answers unlink with EISDIR on Linux and EPERM under POSIX. EPERM and EACCES can
  // also be a plain refusal, so the code is kept in first_errno in case the entry proves not to be
  // a directory.
  if (errno != EISDIR && errno != EPERM && errno != EACCES) {
    return PathErr("unlinkat", full, errno);
  }
  int first_errno = errno;
  UniqueFd dir(::openat(parent_fd, name.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!dir.valid()) {
    if (errno == ENOENT) return Error();
    // Not a directory after all (or a symlink): the unlink error is the one that matters.
    if (errno == ENOTDIR || errno == ELOOP) return PathErr("unlinkat", full, first_errno);
    return PathErr("openat", full, errno);
  }
  // Keep a second descriptor for unlinking children: ListDirFd consumes the first.
  UniqueFd child_dir(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
  if (!child_dir.valid()) return PathErr("fcntl", full, errno);
  // After release, dir no longer closes the descriptor; ListDirFd does. The duplicate in child_dir
  // stays open for the removals below.
  Result<std::vector<DirEntry>> entries = ListDirFd(dir.release(), full);
  Error first;
  if (!entries.ok()) {
    first = entries.err();
  } else {
    // One failing child does not stop the others. The first failure is kept for the report.
    for (const DirEntry& e : *entries) {
      Error err = RemoveAllAt(child_dir.get(), e.name, full + "/" + e.name);
      if (err && !first) first = err;
    }
  }
  child_dir.reset();
  // Tried even after a child failed, because the directory may be empty by now, and its removal
  // then counts as success. Otherwise the child's error is preferred, as it names the entry that
  // stood in the way.
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return Error();
  if (first) return first;
  return PathErr("unlinkat", full, errno);
}

// A decimal number from the system's cryptographic source: temporary names in shared folders must
// not be guessable, or another user could plant a file or link where one is about to be made.
std::string RandomSuffix() {
  const std::string bytes = RandomBytes(4);
  uint32_t n = 0;
  // The bytes are joined high byte first: 0, 0, 1, 2 give 258. Reading them as unsigned keeps
  // values above 127 from sign-extending over the bits already gathered.
  for (unsigned char b : bytes) n = (n << 8) | b;
  return std::to_string(n);
}

// Splits a temporary-name pattern at its last "*" (or at its end).
Result<std::pair<std::string, std::string>> SplitPattern(const char* op, std::string_view pattern) {
  // A slash would let a pattern such as "../x" place the new name outside the chosen directory.
  if (pattern.find('/') != std::string_view::npos) {
    return MakeError<PathError>(op, std::string(pattern),
                                NewError("pattern contains path separator"));
  }
  // "a*b*c" splits into "a*b" and "c". "log" has no star and gives "log" with an empty tail, so
  // the number lands at the end.
  size_t star = pattern.rfind('*');
  if (star == std::string_view::npos) return std::pair{std::string(pattern), std::string()};
  return std::pair{std::string(pattern.substr(0, star)), std::string(pattern.substr(star + 1))};
}

}  // namespace

bool FileInfo::IsDir() const { return TypeIs(mode, S_IFDIR); }
bool FileInfo::IsRegular() const { return TypeIs(mode, S_IFREG); }
bool FileInfo::IsSymlink() const { return TypeIs(mode, S_IFLNK); }
// No mask is needed here, as DirEntry::type holds type bits only.
bool DirEntry::IsDir() const { return type == S_IFDIR; }
bool DirEntry::IsRegular() const { return type == S_IFREG; }
bool DirEntry::IsSymlink() const { return type == S_IFLNK; }

void UniqueFd::reset(int fd) {
  const int old = std::exchange(fd_, fd);
  // The descriptor is gone whatever close reports; an owner that must see the error closes
  // explicitly (File::Close).
  if (old >= 0) ::close(old);
}

File::File(File&& other) noexcept = default;
// The defaulted move works through UniqueFd: the descriptor held so far is closed, and other is
// left closed (-1).
File& File::operator=(File&& other) noexcept = default;
File::~File() = default;

Result<File> File::Open(std::string_view path, int flags, mode_t mode) {
  std::string p = Z(path);
  int fd;
  do {
    fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PathErr("open", std::move(p), errno);
  return File(fd, std::move(p));
}

Result<File> File::Create(std::string_view path) {
  return Open(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
}

File File::FromFd(int fd, std::string name) { return File(fd, std::move(name)); }

Error File::ClosedError(const char* op) const {
  // ErrFileClosed wraps ErrClosed, so Is finds either one. Close leaves name_ in place, so the
  // text can still name the file.
  return MakeError<PathError>(op, name_, ErrFileClosed);
}

Result<size_t> File::Read(std::span<char> buf) {
  if (!is_open()) return ClosedError("read");
  // For an empty buffer read returns 0, which the test below would take for the end of the file.
  if (buf.empty()) return size_t{0};
  for (;;) {
    ssize_t n = ::read(Fd(), buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return ErrEOF;
    if (errno != EINTR) return PathErr("read", name_, errno);
  }
}

Result<size_t> File::Pread(std::span<char> buf, int64_t offset) {
  if (!is_open()) return ClosedError("read");
  if (buf.empty()) return size_t{0};
  for (;;) {
    ssize_t n = ::pread(Fd(), buf.data(), buf.size(), offset);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return ErrEOF;
    if (errno != EINTR) return PathErr("read", name_, errno);
  }
}

Result<std::string> File::ReadAll() {
  std::string out;
  struct stat st;
  // The size is only a hint that saves reallocations. The loop runs until ErrEOF, so a file that
  // has grown, or one that reports size 0, is still read to its end. A closed File skips this and
  // gets its error from Read.
  if (is_open() && ::fstat(Fd(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[64 * 1024];
  for (;;) {
    Result<size_t> n = Read(buf);
    if (!n.ok()) {
      if (Is(n.err(), ErrEOF)) return out;
      return n.err();
    }
    out.append(buf, *n);
  }
}

Error File::Write(std::string_view data) {
  if (!is_open()) return ClosedError("write");
  // On failure, earlier rounds may already have written part of data; the error does not say how
  // much.
  while (!data.empty()) {
    ssize_t n = ::write(Fd(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathErr("write", name_, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error File::Pwrite(std::string_view data, int64_t offset) {
  if (!is_open()) return ClosedError("write");
  while (!data.empty()) {
    ssize_t n = ::pwrite(Fd(), data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathErr("write", name_, errno);
    }
    // Data and offset advance together: if 4 of 10 bytes go out at offset 100, the next round
    // writes the other 6 at 104.
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return Error();
}

Result<int64_t> File::Seek(int64_t offset, int whence) {
  if (!is_open()) return ClosedError("seek");
  off_t pos = ::lseek(Fd(), offset, whence);
  if (pos < 0) return PathErr("seek", name_, errno);
  return static_cast<int64_t>(pos);
}

Error File::Truncate(int64_t size) {
  if (!is_open()) return ClosedError("truncate");
  if (::ftruncate(Fd(), size) != 0) return PathErr("truncate", name_, errno);
  return Error();
}

Error File::Sync() {
  if (!is_open()) return ClosedError("sync");
  if (::fsync(Fd()) != 0) return PathErr("sync", name_, errno);
  return Error();
}

Result<FileInfo> File::Stat() const {
  if (!is_open()) return ClosedError("stat");
  struct stat st;
  if (::fstat(Fd(), &st) != 0) return PathErr("stat", name_, errno);
  return InfoFrom(st, name_);
}

Error File::Close() {
  if (!is_open()) return ClosedError("close");
  // Ownership is given up before the close, so the destructor cannot close the same number again
  // after another thread has been handed it.
  const int fd = fd_.release();
  // The descriptor is gone whatever close reports, so EINTR is not retried.
  if (::close(fd) != 0 && errno != EINTR) return PathErr("close", name_, errno);
  return Error();
}

int File::Release() { return fd_.release(); }

Result<std::string> ReadFile(std::string_view path) {
  QUELT_ASSIGN_OR_RETURN(File f, File::Open(path, O_RDONLY));
  return f.ReadAll();
}

Error WriteFile(std::string_view path, std::string_view data, mode_t mode) {
  QUELT_ASSIGN_OR_RETURN(File f, File::Open(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  Error err = f.Write(data);
  // Closed explicitly because the destructor drops close's error, and some file systems report a
  // failed write only there. If both fail, the write error is returned.
  Error close_err = f.Close();
  return err ? err : close_err;
}

Result<FileInfo> Stat(std::string_view path) {
  std::string p = Z(path);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return PathErr("stat", std::move(p), errno);
  return InfoFrom(st, p);
}

Result<FileInfo> Lstat(std::string_view path) {
  std::string p = Z(path);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return PathErr("lstat", std::move(p), errno);
  return InfoFrom(st, p);
}

Error Mkdir(std::string_view path, mode_t mode) {
  std::string p = Z(path);
  if (::mkdir(p.c_str(), mode) != 0) return PathErr("mkdir", std::move(p), errno);
  return Error();
}

Error MkdirAll(std::string_view path, mode_t mode) {
  std::string p = Z(path);
  struct stat st;
  // This check ends the recursion at the nearest ancestor that exists. It follows symlinks, so a
  // link to a directory is accepted.
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return PathErr("mkdir", std::move(p), ENOTDIR);
  }
  // Create the parent first; trailing slashes do not name a parent.
  size_t end = p.size();
  while (end > 1 && p[end - 1] == '/') --end;
  // For "/a/b/", end is 4 and the search finds the slash at 2, so the parent is "/a". A slash at 0
  // means the parent is the root, and no slash means the current directory; neither needs
  // creating.
  size_t slash = p.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    QUELT_RETURN_IF_ERROR(MkdirAll(std::string_view(p).substr(0, slash), mode));
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    int e = errno;
    // Someone else may have created it meanwhile, which is fine.
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return PathErr("mkdir", std::move(p), e);
  }
  return Error();
}

Error Remove(std::string_view path) {
  std::string p = Z(path);
  if (::unlink(p.c_str()) == 0) return Error();
  int unlink_errno = errno;
  if (::rmdir(p.c_str()) == 0) return Error();
  // For a directory with entries, rmdir gives ENOTEMPTY and that is reported. For a file it gives
  // ENOTDIR, which says nothing useful, so unlink's code is used.
  int rmdir_errno = errno;
  // Report the error of the call that fit the kind of file.
  return PathErr("remove", std::move(p), rmdir_errno == ENOTDIR ? unlink_errno : rmdir_errno);
}

Error RemoveAll(std::string_view path) {
  if (path.empty()) return Error();
  // Trailing slashes name the same directory; strip them before splitting off the last element.
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string base = filepath::Base(trimmed);
  // "/" would hand an absolute name to unlinkat, which ignores the parent descriptor.
  if (base == "." || base == ".." || base == "/") {
    return PathErr("RemoveAll", std::string(path), EINVAL);
  }
  std::string parent = filepath::Dir(trimmed);
  // Symlinks in the parent path are followed as usual; only the last element, left to RemoveAllAt,
  // is not.
  UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd.valid()) {
    // Without a parent the path cannot exist, so there is nothing to remove.
    if (errno == ENOENT) return Error();
    return PathErr("open", parent, errno);
  }
  return RemoveAllAt(parent_fd.get(), base, std::string(path));
}

Error Rename(std::string_view old_path, std::string_view new_path) {
  std::string o = Z(old_path), n = Z(new_path);
  if (::rename(o.c_str(), n.c_str()) != 0) {
    // The errno travels as the cause, so Is still matches sentinels such as ErrNotExist through
    // the LinkError.
    return MakeError<LinkError>("rename", std::move(o), std::move(n), ErrnoErr(errno));
  }
  return Error();
}

Error Symlink(std::string_view target, std::string_view link_path) {
  std::string t = Z(target), l = Z(link_path);
  if (::symlink(t.c_str(), l.c_str()) != 0) {
    return MakeError<LinkError>("symlink", std::move(t), std::move(l), ErrnoErr(errno));
  }
  return Error();
}

Result<std::string> Readlink(std::string_view path) {
  std::string p = Z(path);
  for (size_t size = 256;; size *= 2) {
    std::string buf(size, '\0');
    ssize_t n = ::readlink(p.c_str(), buf.data(), size);
    if (n < 0) return PathErr("readlink", std::move(p), errno);
    // The system call cuts a long target short without an error, so only a result smaller than the
    // buffer is known to be whole. A target of exactly 256 bytes fills the first buffer and is
    // read again with 512.
    if (static_cast<size_t>(n) < size) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
  }
}

Error Chmod(std::string_view path, mode_t mode) {
  std::string p = Z(path);
  if (::chmod(p.c_str(), mode) != 0) return PathErr("chmod", std::move(p), errno);
  return Error();
}

Result<std::vector<DirEntry>> ReadDir(std::string_view path) {
  std::string p = Z(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathErr("open", std::move(p), errno);
  // ListDirFd takes over fd and closes it on success and failure alike.
  return ListDirFd(fd, p);
}

std::string TempDir() {
  std::string dir = Getenv("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

Result<File> CreateTemp(std::string_view dir, std::string_view pattern) {
  std::string d = dir.empty() ? TempDir() : std::string(dir);
  QUELT_ASSIGN_OR_RETURN(auto parts, SplitPattern("createtemp", pattern));
  for (int attempt = 0;; ++attempt) {
    std::string name = filepath::Join(d, parts.first + RandomSuffix() + parts.second);
    // O_EXCL makes open fail when the name exists, even as a dangling symlink, so the file
    // returned is newly made.
    Result<File> f = File::Open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    // Only a taken name is worth another try; other errors return at once. Attempts count from 0,
    // so the last is number 10000, the 10001st try.
    if (f.ok() || attempt >= 10000 || !Is(f.err(), ErrExist)) return f;
  }
}

Result<std::string> MkdirTemp(std::string_view dir, std::string_view pattern) {
  std::string d = dir.empty() ? TempDir() : std::string(dir);
  QUELT_ASSIGN_OR_RETURN(auto parts, SplitPattern("mkdirtemp", pattern));
  for (int attempt = 0;; ++attempt) {
    std::string name = filepath::Join(d, parts.first + RandomSuffix() + parts.second);
    // Unlike MkdirAll, Mkdir fails on an existing directory, so success means this call made it.
    Error err = Mkdir(name, 0700);
    if (!err) return name;
    if (attempt >= 10000 || !Is(err, ErrExist)) return err;
  }
}

Result<std::string> Getwd() {
  std::string buf(256, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE means the buffer is too small for the path, so it is doubled, from 256 to 512 and on.
    if (errno != ERANGE) return PathErr("getwd", ".", errno);
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

Result<std::string> UserHomeDir() {
  std::string home = Getenv("HOME");
  if (home.empty()) return NewError("$HOME is not defined");
  return home;
}

std::optional<std::string> LookupEnv(std::string_view key) {
  const char* v = ::getenv(std::string(key).c_str());
  if (v == nullptr) return std::nullopt;
  // Copied at once, because a later change to the environment may invalidate the pointer getenv
  // returned.
  return std::string(v);
}

// Unset and empty look the same here; callers that must tell them apart use LookupEnv.
std::string Getenv(std::string_view key) { return LookupEnv(key).value_or(""); }

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  // The array ends with a null pointer, and environ itself can be null once the environment has
  // been cleared.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace quelt
