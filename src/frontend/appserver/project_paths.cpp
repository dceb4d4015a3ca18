/*
 * Turns a path sent by a client into an open descriptor inside a registered project folder.
 * projectPathRoot picks the folder and the remainder, safeProjectPath checks that pair against the
 * file system, and openProjectTarget opens from the checked struct, so the calls belong in this
 * order. No state is kept between calls. Folders can change between check and open, which is why
 * the open goes by the resolved paths and follows no link beneath the root. The URL helpers build
 * the API addresses that carry such relative paths back.
 */
#include "frontend/appserver/project_paths.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"
#include "fileops/confined_open.h"

namespace quelt::appserver {
namespace {

constexpr std::string_view kExtraFolderPrefix = ".quelt-folders/";

// realpath fails with ENOENT as soon as one component is missing. The errno is kept in the error
// because resolveProjectTargetPath must tell a missing path from one that is denied or runs
// through a file.
Result<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return PathErr("realpath", path, errno);
  return filepath::Clean(buf);
}

// Compares whole segments, so "a..b" and "..data" pass while "a/.." is caught. The loop runs while
// start equals the size too, which covers an empty last segment; the next step then moves start
// past the end.
bool hasDotDotSegment(std::string_view rel) {
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    if (rel.substr(start, slash - start) == "..") return true;
    start = slash + 1;
  }
  return false;
}

// The id is one path segment, so a slash in it becomes %2F; the relative path is a query value,
// where a space becomes a plus sign.
std::string projectRouteURL(std::string_view project_id, std::string_view route,
                            std::string_view rel) {
  return "/api/projects/" + url::PathEscape(project_id) + "/" + std::string(route) +
         "?path=" + url::QueryEscape(rel);
}

}  // namespace

std::string additionalProjectPath(std::string_view folder) {
  // The name depends on the exact spelling of the folder: "/w/extra" and "/w/extra/" give
  // different names. It cannot be turned back into a path, so projectPathRoot hashes the
  // registered folders again to find a match.
  const std::string hex = Sha256Hex(folder);
  return std::string(kExtraFolderPrefix) + hex.substr(0, 24);
}

Result<ProjectPathRoot> projectPathRoot(std::string_view client_path,
                                        const desktop::Project& project) {
  const std::vector<std::string> extras =
      project.AdditionalDirectories.value_or(std::vector<std::string>{});
  const Error unregistered = NewError("project folder is not registered");
  if (client_path.starts_with("/")) {
    std::vector<std::string> roots{project.FolderPath};
    roots.insert(roots.end(), extras.begin(), extras.end());
    std::optional<ProjectPathRoot> best;
    for (const std::string& root : roots) {
      if (root.empty()) continue;
      Result<std::string> rel = filepath::Rel(root, client_path);
      // A remainder of ".." or one starting "../" lies outside this root. The slash in the test
      // keeps a folder called "..data" inside.
      if (!rel.ok() || *rel == ".." || rel->starts_with("../") || filepath::IsAbs(*rel)) continue;
      // The longest root wins: "/w/main/nested/x" belongs to "/w/main/nested" and not to
      // "/w/main". On equal length the earlier one stays, so the main folder, listed first, beats
      // an extra with the same path.
      if (best && best->Root.size() >= root.size()) continue;
      best = ProjectPathRoot{root, *rel,
                             root == project.FolderPath ? "" : additionalProjectPath(root)};
    }
    if (!best) return unregistered;
    return *best;
  }
  // A relative path is handed on as it came; cleaning it and refusing ".." is left to
  // safeProjectPath.
  if (!client_path.starts_with(kExtraFolderPrefix)) {
    return ProjectPathRoot{project.FolderPath, std::string(client_path), ""};
  }
  for (const std::string& folder : extras) {
    const std::string name = additionalProjectPath(folder);
    if (client_path == name) return ProjectPathRoot{folder, "", name};
    // The slash is part of the match, so a client name with further characters directly behind it
    // is not taken for this folder.
    if (client_path.starts_with(name + "/")) {
      return ProjectPathRoot{folder, std::string(client_path.substr(name.size() + 1)), name};
    }
  }
  return unregistered;
}

Result<std::string> resolveProjectTargetPath(std::string_view target) {
  const std::string cleaned = filepath::Clean(target);
  Result<std::string> resolved = realPath(cleaned);
  if (resolved.ok()) return resolved;
  if (!Is(resolved.err(), ErrNotExist)) return resolved.err();
  std::string current = cleaned;
  std::string remainder;
  // Moves up one folder at a time and collects the missing names. For /w/main/new/a.txt, where
  // /w/main links to /data/main and "new" is missing, remainder grows to "a.txt" and then
  // "new/a.txt", and the result is /data/main/new/a.txt.
  while (true) {
    Result<FileInfo> info = Stat(current);
    if (info.ok()) {
      if (!info->IsDir()) return NewError("invalid path");
      QUELT_ASSIGN_OR_RETURN(std::string real, realPath(current));
      QUELT_ASSIGN_OR_RETURN(std::string abs, filepath::Abs(real));
      return remainder.empty() ? abs : filepath::Join(abs, remainder);
    }
    if (!Is(info.err(), ErrNotExist)) return info.err();
    const std::string parent = filepath::Dir(current);
    // The top folder is its own parent; stopping there with the first error keeps the loop finite.
    if (parent == current) return resolved.err();
    const std::string base = filepath::Base(current);
    remainder = remainder.empty() ? base : filepath::Join(base, remainder);
    current = parent;
  }
}

Result<SafeProjectPath> safeProjectPath(std::string_view root, std::string_view rel) {
  if (TrimSpace(root).empty()) return NewError("project folder is empty");
  QUELT_ASSIGN_OR_RETURN(std::string abs_root, filepath::Abs(filepath::Clean(root)));
  Result<std::string> resolved_root = realPath(abs_root);
  if (!resolved_root.ok()) return Errorf("resolve project folder: %w", resolved_root.err());
  QUELT_ASSIGN_OR_RETURN(std::string real_root, filepath::Abs(*resolved_root));
  std::string cleaned;
  if (!TrimSpace(rel).empty()) {
    // Cleaning comes before the ".." test: "sub/../a" becomes "a" and is accepted, while
    // "sub/../../outside" becomes "../outside" and is refused.
    cleaned = filepath::Clean(rel);
    if (cleaned == ".") cleaned.clear();
    if (cleaned.starts_with("/") || hasDotDotSegment(cleaned)) return NewError("invalid path");
  }
  QUELT_ASSIGN_OR_RETURN(
      std::string target,
      filepath::Abs(cleaned.empty() ? abs_root : filepath::Join(abs_root, cleaned)));
  QUELT_ASSIGN_OR_RETURN(std::string real_target, resolveProjectTargetPath(target));
  // The closing slash stops /w/main2 from counting as inside /w/main. A root of "/" already ends
  // in one and must not get a second.
  const std::string inside = real_root.ends_with("/") ? real_root : real_root + "/";
  if (real_target != real_root && !real_target.starts_with(inside)) return NewError("invalid path");
  return SafeProjectPath{std::move(target), std::move(cleaned), std::move(real_root),
                         std::move(real_target)};
}

Result<UniqueFd> openProjectTarget(const SafeProjectPath& path, int extra) {
  UniqueFd root(open(path.RealRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return PathErr("open", path.RealRoot, errno);
  Result<std::string> rel = path.RealTarget == path.RealRoot
                                ? Result<std::string>(std::string())
                                : filepath::Rel(path.RealRoot, path.RealTarget);
  if (!rel.ok()) return rel.err();
  // With O_NONBLOCK a FIFO without a writer opens at once, so a caller has to look at the file
  // type before it reads.
  return fileops::OpenBeneathNoLinks(root.get(), *rel, O_RDONLY | O_NONBLOCK | O_NOCTTY | extra);
}

bool projectIsRemote(const desktop::Project& project) {
  return project.Remote && !TrimSpace(project.Remote->DeviceID).empty() &&
         !TrimSpace(project.Remote->ProjectID).empty();
}

std::string projectFileURL(std::string_view project_id, std::string_view rel) {
  return projectRouteURL(project_id, "file", rel);
}
std::string projectPreviewURL(std::string_view project_id, std::string_view rel) {
  return projectRouteURL(project_id, "preview", rel);
}
std::string projectDownloadURL(std::string_view project_id, std::string_view rel) {
  return projectRouteURL(project_id, "download", rel);
}

}  // namespace quelt::appserver
