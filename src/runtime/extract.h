// Unpacking a runtime archive (tar inside gzip) into a folder, so that no entry, hard link or
// symbolic link reaches outside it, and the tree and file copies the installation falls back on.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace quelt::runtime {

struct extractOptions {
  // A symbolic link that cannot be created is replaced, at the end, by a copy of its target.
  bool fallbackToCopy = false;
  // Creates a symbolic link at path holding value; empty: the system's operation.
  std::function<Error(const std::string& value, const std::string& path)> makeSymlink;
};

// Extracts the tar.gz file at archive into dest (an existing folder). What was written stays
// when it fails.
Error extractTarGzipWithOptions(const std::string& archive, const std::string& dest,
                                const extractOptions& options);

// Copies the tree at src to dst: folders, files with their permission bits, symbolic links with
// their values.
Error copyDir(const std::string& src, const std::string& dst);
// Copies what src names, following links: a file with its bits, or a folder's tree.
Error copyResolvedLinkTarget(const std::string& src, const std::string& dst);
// Copies a file's bytes to dst, whose permission bits become exactly mode.
Error copyFile(const std::string& src, const std::string& dst, mode_t mode);

// The path of an entry name under base; refused when it leaves base, lexically or through a
// symbolic link already there.
Result<std::string> safeJoin(const std::string& base, std::string_view name);

struct normalizedSymlink {
  std::string value;     // relative, the link's content
  std::string resolved;  // the path inside base it points at
};
// A link value made relative and checked to point inside base from the link at link_path.
Result<normalizedSymlink> normalizeSymlinkTarget(const std::string& base,
                                                 const std::string& link_path,
                                                 std::string_view raw);

}  // namespace quelt::runtime
