#include "fileops/atomic_file.h"

#include <sys/stat.h>

#include <cerrno>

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

quelt::Error AtomicFile::Commit() {
  if (done_) return PathErr("commit", temp_path_, EBADF);
  done_ = true;
  quelt::Error err = temp_.Sync();
  if (quelt::Error close_err = temp_.Close(); !err) err = close_err;
  if (!err) err = Rename(temp_path_, path_);
  if (err) {
    Remove(temp_path_).IgnoreError();
    return err;
  }
  return SyncDirectory(filepath::Dir(path_));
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

}  // namespace quelt::fileops
