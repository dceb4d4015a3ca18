// Project folders: the two folder modes, the default folder of a new local project, "~"
// expansion, the canonical (absolute, cleaned, link-resolved) forms of a folder, the checks of
// additional directories against each other and the primary folder, and the registry of folders
// the user authorised (authorized-project-folders.json).
//
// Every error raised here names "project folder" or "absolute path"; file-system errors pass
// through unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "desktop/store.h"

namespace quelt::desktop {

inline constexpr std::string_view kAuthorizedFoldersFile = "authorized-project-folders.json";
// Additional directories per project (the primary folder not counted) must stay below this.
inline constexpr int kMaxProjectFolders = 32;
inline constexpr size_t kMaxProjectDirectoryBytes = 4096;

struct AuthorizedProjectFolder {
  std::string Path;
  std::string RealPath;
  int64_t CreatedAt = 0;  // Unix milliseconds
};
QUELT_JSON_RECORD(AuthorizedProjectFolder, (Path, "path"), (RealPath, "real_path"),
                  (CreatedAt, "created_at"));

// "existing" for that text (trimmed, any case), "create" for anything else.
std::string normalizeProjectFolderMode(std::string_view value);
// "" stays "", "~" and "~/..." expand to the user's home, absolute paths are cleaned; anything else
// is refused as not absolute.
Result<std::string> expandUserPath(std::string_view value);
std::string safeProjectFolderName(std::string_view value);
std::string shortID(std::string_view value);
bool pathWithin(std::string_view root, std::string_view target);
bool samePath(std::string_view a, std::string_view b);
bool nestedLocalPath(std::string_view parent, std::string_view child);
std::string localComparablePath(std::string_view path);
std::string remoteComparablePath(std::string_view path);
Result<std::string> checkProjectDirectoryText(std::string_view raw);

struct ExistingPrefix {
  std::string existing;
  std::string remainder;
};
Result<ExistingPrefix> existingPathPrefix(std::string_view path);

struct CanonicalFolder {
  std::string absPath;
  std::string realPath;
  bool exists = false;
};
Result<CanonicalFolder> canonicalProjectFolderPath(std::string_view rawPath);

// The folder to store for a project: the given one checked (mode "existing") or created, or the
// default <home>/projects/<name>-<short id> in mode "create". The caller holds the store lock.
Result<std::string> resolveProjectFolder(const Store& s, std::string_view projectID,
                                         std::string_view title, std::string_view mode,
                                         std::string_view rawPath);

// Records an existing folder as authorised (one entry per folder, by path or real path; the first
// created_at stays) and returns the entry.
Result<AuthorizedProjectFolder> AuthorizeProjectFolder(const Store& s, std::string_view path);
Result<AuthorizedProjectFolder> authorizeProjectFolderLocked(const Store& s, std::string_view path);

// The additional directories checked and cleaned (duplicates dropped silently); none when
// directories is none. known: the project's directories before, which may be unavailable now.
Result<std::optional<std::vector<std::string>>> normalizeProjectDirectories(
    std::string_view primary, const std::optional<std::vector<std::string>>& directories,
    bool remote, const std::vector<std::string>& known);

}  // namespace quelt::desktop
