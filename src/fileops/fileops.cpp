#include "fileops/fileops.h"

#include <fcntl.h>
#include <stdio.h>

#include "base/json.h"
#include "base/path.h"

namespace quelt::fileops {
namespace {

// Refuses to let a rename replace a directory, which rename(2) would do when it is empty and the
// source is a directory too. The same object under another spelling may be renamed onto itself.
quelt::Error RenameOnce(std::string_view source, std::string_view destination) {
  Result<FileInfo> to = Lstat(destination);
  if (to.ok() && to->IsDir()) {
    Result<FileInfo> from = Lstat(source);
    bool same = from.ok() && from->dev == to->dev && from->ino == to->ino;
    if (!same) {
      return MakeError<LinkError>("rename", std::string(source), std::string(destination),
                                  ErrnoErr(EEXIST));
    }
  }
  return quelt::Rename(source, destination);
}

Result<File> OpenParent(std::string_view path) {
  return File::Open(filepath::Dir(path), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

}  // namespace

std::string Error::Message() const {
  std::string text = Code;
  if (!Path.empty()) text += ": " + Path;
  if (Cause) text += ": " + Cause.Message();
  return text;
}

std::vector<quelt::Error> Error::Unwrap() const {
  if (!Cause) return {};
  return {Cause};
}

Result<File> OpenShared(std::string_view path) { return File::Open(path, O_RDONLY); }

quelt::Error Rename(std::string_view source, std::string_view destination) {
  return RenameOnce(source, destination);
}

quelt::Error RenameDirectory(std::string_view source, std::string_view destination) {
  return RenameOnce(source, destination);
}

quelt::Error PublishNoReplace(std::string_view source, std::string_view destination) {
  // Cleaning first keeps a trailing slash from turning the last element into the parent.
  const std::string from = filepath::Clean(source);
  const std::string to = filepath::Clean(destination);
  QUELT_ASSIGN_OR_RETURN(File from_dir, OpenParent(from));
  QUELT_ASSIGN_OR_RETURN(File to_dir, OpenParent(to));
  const std::string from_name = filepath::Base(from);
  const std::string to_name = filepath::Base(to);
  quelt::Error result;
  if (::renameat2(from_dir.Fd(), from_name.c_str(), to_dir.Fd(), to_name.c_str(),
                  RENAME_NOREPLACE) != 0) {
    int err = errno;
    if (err == EEXIST || err == ENOTEMPTY) {
      result =
          MakeError<Error>(std::string(kNameConflict), std::string(destination), 0, ErrnoErr(err));
    } else {
      result = ErrnoErr(err);
    }
  }
  to_dir.Close().IgnoreError();
  from_dir.Close().IgnoreError();
  return result;
}

bool FileMissing(const quelt::Error& err) { return Is(err, ErrNotExist); }

quelt::Error SyncDirectory(std::string_view path) {
  QUELT_ASSIGN_OR_RETURN(File dir, File::Open(path, O_RDONLY));
  // On Linux fsync is the full flush: it reaches the device and waits for its cache.
  if (quelt::Error err = dir.Sync()) {
    dir.Close().IgnoreError();
    return err;
  }
  // A failed close can carry a deferred write-back error; callers that flush after a rename must
  // hear of it, since the outcome is then unknown.
  return dir.Close();
}

// The JSON codecs of the records in "fileops/fileops.h", compiled once here.
QUELT_JSON_INSTANTIATE(Error);

}  // namespace quelt::fileops
