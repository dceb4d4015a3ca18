/*
 * Opens a path only if it is a regular file, checking the kind before the open and again on the
 * opened descriptor, and otherwise returns an error that names the kind found.
 */
#include "fileops/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/format.h"

namespace quelt::fileops {

std::string_view FileKindName(uint32_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return "regular file";
    case S_IFDIR:
      return "directory";
    case S_IFIFO:
      return "named pipe";
    case S_IFSOCK:
      return "socket";
    case S_IFCHR:
      return "character device";
    case S_IFBLK:
      return "block device";
    case S_IFLNK:
      return "symbolic link";
    default:
      return "special file";
  }
}

std::string NotRegularFileError::Message() const {
  return Sprintf("%s is a %s, not a regular file", path_, kind());
}

bool NotRegularFileError::IsDir() const { return (mode_ & S_IFMT) == S_IFDIR; }

Result<File> OpenRegularFile(std::string_view path) {
  // A path that cannot be examined is left to the open, whose error names what went wrong.
  if (Result<FileInfo> info = Stat(path); info.ok() && !info->IsRegular()) {
    return MakeError<NotRegularFileError>(std::string(path), info->mode);
  }
  // O_NONBLOCK keeps the open from hanging if a named pipe has taken the path since the check, and
  // O_NOCTTY stops a terminal from becoming the controlling one.
  QUELT_ASSIGN_OR_RETURN(File file, File::Open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  // Examines the object actually opened, which the path may no longer name.
  QUELT_ASSIGN_OR_RETURN(FileInfo opened, file.Stat());
  if (!opened.IsRegular()) return MakeError<NotRegularFileError>(std::string(path), opened.mode);
  return file;
}

}  // namespace quelt::fileops
