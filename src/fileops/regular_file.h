// Opening a file the caller was only given a name for (a path the model chose, an attachment),
// when only a regular file will do: a named pipe without a writer, a socket or a device such as
// /dev/zero must be refused by kind, never read, since reading them blocks or never ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"
#include "base/result.h"

namespace quelt::fileops {

// What a file-type mode names: "regular file", "directory", "named pipe", "socket",
// "character device", "block device", "symbolic link", else "special file".
std::string_view FileKindName(uint32_t mode);

// The path names something other than a regular file. Its text: "<path> is a <kind>, not a
// regular file".
class NotRegularFileError final : public ErrorBase {
 public:
  NotRegularFileError(std::string path, uint32_t mode) : path_(std::move(path)), mode_(mode) {}
  std::string Message() const override;

  const std::string& path() const { return path_; }
  // FileKindName of the file found.
  std::string_view kind() const { return FileKindName(mode_); }
  bool IsDir() const;

 private:
  std::string path_;
  uint32_t mode_;
};

// Opens path for reading when it names a regular file (following symbolic links). The kind is
// checked before the open, so no pipe, socket or device is opened at all, and again on the open
// descriptor, which is opened non-blocking, so one swapped in between cannot hold the open
// either. Anything else, a directory included, fails with NotRegularFileError; a path that
// cannot be opened fails as the open does ("open <path>: ...").
Result<File> OpenRegularFile(std::string_view path);

}  // namespace quelt::fileops
