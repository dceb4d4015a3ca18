// The path rules of a local project's files: which registered folder a client path names, how a
// relative path is resolved inside a folder without leaving it, and the open of what was checked.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"
#include "base/result.h"
#include "desktop/projects.h"

namespace quelt::appserver {

// The client name of an extra project folder: ".quelt-folders/" and 24 hexadecimal characters.
std::string additionalProjectPath(std::string_view folder);

struct ProjectPathRoot {
  std::string Root;    // the registered folder
  std::string Rel;     // the path inside it
  std::string Prefix;  // "" for the main folder, else the extra folder's client name
};
// The registered folder a client path lies in; "project folder is not registered" otherwise.
Result<ProjectPathRoot> projectPathRoot(std::string_view client_path,
                                        const desktop::Project& project);

struct SafeProjectPath {
  std::string Target;      // the absolute target on the root as given, its links unresolved
  std::string Rel;         // the cleaned relative path ("" for the root itself)
  std::string RealRoot;    // the root with its links resolved
  std::string RealTarget;  // the target with its links resolved, inside RealRoot
};
// Resolves a relative path inside root: relative, no ".." segment, and the resolved target
// inside the resolved root; "invalid path" otherwise.
Result<SafeProjectPath> safeProjectPath(std::string_view root, std::string_view rel);
// The target with its links resolved; a missing tail is kept as it is below the deepest folder
// that exists.
Result<std::string> resolveProjectTargetPath(std::string_view target);

// Opens what safeProjectPath checked (the resolved target beneath the resolved root) without
// following any link, non-blocking and never as a controlling terminal. extra adds flags
// (O_DIRECTORY). A link swapped in since the check is refused with ELOOP or EXDEV.
Result<UniqueFd> openProjectTarget(const SafeProjectPath& path, int extra = 0);

// A client path's checked target in a local project, and the project.
struct ProjectFileTarget {
  SafeProjectPath Path;
  desktop::Project Project;
};

// Whether the project lives on another device.
bool projectIsRemote(const desktop::Project& project);

std::string projectFileURL(std::string_view project_id, std::string_view rel);
std::string projectPreviewURL(std::string_view project_id, std::string_view rel);
std::string projectDownloadURL(std::string_view project_id, std::string_view rel);

}  // namespace quelt::appserver
