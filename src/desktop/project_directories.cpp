/*
 * Turns folder text into paths that can be stored and compared, and keeps the registry of
 * authorised folders. A local path is expanded and cleaned, then examined in two forms: as
 * written, and with its symbolic links resolved. The written form is what gets stored for a
 * project, while the resolved one serves to recognise the same folder under another name. Remote
 * paths are compared as text only, because they belong to another machine's file system. The
 * functions that take a store do not lock it themselves, except AuthorizeProjectFolder, which
 * locks and then calls its Locked counterpart.
 */
#include "desktop/project_directories.h"

#include <limits.h>
#include <stdlib.h>

#include <set>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"

namespace quelt::desktop {
namespace {

// All symbolic links of an existing path resolved.
Result<std::string> resolveLinks(const std::string& path) {
  char buf[PATH_MAX];
  // realpath fails unless the whole path exists, so callers that accept missing folders need a
  // fallback or must pass an existing parent.
  if (::realpath(path.c_str(), buf) == nullptr) return PathErr("realpath", path, errno);
  return filepath::Clean(buf);
}

bool isWindowsDrivePath(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' &&
         ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

// One folder in the forms needed to compare it: label is the expanded text shown in errors,
// written the cleaned path, resolved the path without links.
struct comparableFolder {
  std::string label;
  std::string written;
  std::string resolved;
};

}  // namespace

std::string normalizeProjectFolderMode(std::string_view value) {
  return AsciiLower(TrimSpace(value)) == "existing" ? "existing" : "create";
}

Result<std::string> expandUserPath(std::string_view value) {
  if (value.empty()) return std::string();
  if (value == "~" || value.starts_with("~/")) {
    QUELT_ASSIGN_OR_RETURN(std::string home, UserHomeDir());
    if (value == "~") return home;
    return filepath::Join(home, value.substr(2));
  }
  // A form such as "~ann/x" matches neither "~" nor "~/", so it falls through to the error below
  // like a relative path.
  if (value.starts_with("/")) return filepath::Clean(value);
  return NewError("project folder must be an absolute path: " + std::string(value));
}

// Keeps ASCII letters and digits and turns each run of other characters into one "-", with none at
// either end: " My App (v2) " becomes "my-app-v2". A title without ASCII letters or digits gives
// an empty string, which the caller must replace.
std::string safeProjectFolderName(std::string_view value) {
  const std::string lower = AsciiLower(TrimSpace(value));
  std::string out;
  for (size_t i = 0; i < lower.size();) {
    const unsigned char c = static_cast<unsigned char>(lower[i]);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // One character (a whole UTF-8 sequence) becomes at most one "-".
    size_t len = 1;
    if (c >= 0xC0) {
      while (i + len < lower.size() && (static_cast<unsigned char>(lower[i + len]) & 0xC0) == 0x80)
        ++len;
    }
    if (!out.empty() && out.back() != '-') out.push_back('-');
    i += len;
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  size_t start = out.find_first_not_of('-');
  return start == std::string::npos ? std::string() : out.substr(start);
}

// Takes the part after the last "_" and of that at most the last 8 bytes: "p_0123456789" gives
// "23456789". If the "_" is the final character, nothing follows it and the whole value is used
// instead.
std::string shortID(std::string_view value) {
  std::string_view v = value;
  if (size_t at = v.rfind('_'); at != std::string_view::npos && at + 1 < v.size()) {
    v = v.substr(at + 1);
  }
  if (v.size() > 8) v = v.substr(v.size() - 8);
  return std::string(v);
}

bool pathWithin(std::string_view root, std::string_view target) {
  Result<std::string> rel = filepath::Rel(filepath::Clean(root), filepath::Clean(target));
  if (!rel.ok()) return false;
  if (*rel == ".") return true;
  // The slash in "../" matters: "/a/..x" relative to "/a" is "..x", which lies inside, while "/ab"
  // relative to "/a" is "../ab", which does not.
  return !(*rel == ".." || rel->starts_with("../"));
}

// Two paths that contain each other are equal. An empty path equals nothing, not even another
// empty one.
bool samePath(std::string_view a, std::string_view b) {
  return !a.empty() && !b.empty() && pathWithin(a, b) && pathWithin(b, a);
}

// Strict containment: unlike pathWithin, equal paths do not count as nested. The arguments are not
// cleaned here, so callers pass cleaned ones.
bool nestedLocalPath(std::string_view parent, std::string_view child) {
  if (parent.empty() || child.empty()) return false;
  Result<std::string> rel = filepath::Rel(parent, child);
  if (!rel.ok()) return false;
  return !(*rel == "." || *rel == ".." || rel->starts_with("/") || rel->starts_with("../"));
}

std::string localComparablePath(std::string_view path) {
  const std::string clean = filepath::Clean(path);
  Result<std::string> real = resolveLinks(clean);
  // A path that cannot be resolved, for instance because it is missing, is compared by its cleaned
  // text.
  return real.ok() ? *real : clean;
}

// Builds a comparison key without touching the file system. "C:\Work\" becomes "c:/work":
// backslashes turn into slashes, the trailing one goes, and a drive path is lowercased. "/" and
// "C:/" keep their slash, since it marks the root, and paths without a drive letter keep their
// case.
std::string remoteComparablePath(std::string_view path) {
  std::string p(TrimSpace(path));
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  while (p.size() > 1 && p.back() == '/' && !p.ends_with(":/")) p.pop_back();
  if (isWindowsDrivePath(p)) return AsciiLower(p);
  return p;
}

Result<std::string> checkProjectDirectoryText(std::string_view raw) {
  std::string t(TrimSpace(raw));
  if (t.empty()) return NewError("project folder must not be empty");
  // The limit applies to bytes after trimming, and exactly kMaxProjectDirectoryBytes still passes.
  if (t.size() > kMaxProjectDirectoryBytes) return NewError("project folder path is too long");
  return t;
}

// Climbs from the path to its nearest existing directory and collects the missing names on the
// way. If only "/a" exists, "/a/b/c" first gives the remainder "c", then "b/c", and ends with
// existing "/a".
Result<ExistingPrefix> existingPathPrefix(std::string_view path) {
  std::string current = filepath::Clean(path);
  std::string remainder;
  for (;;) {
    Result<FileInfo> info = Stat(current);
    if (info.ok()) {
      if (!info->IsDir()) return NewError("project folder parent is not a directory: " + current);
      return ExistingPrefix{current, remainder};
    }
    // Only a missing path justifies climbing; another failure, such as denied permission, says
    // nothing about whether the folder exists.
    if (!Is(info.err(), ErrNotExist)) return info.err();
    const std::string parent = filepath::Dir(current);
    // The root is its own parent, so this is what ends the loop when nothing on the way exists.
    if (parent == current) {
      return NewError("project folder parent does not exist: " + std::string(path));
    }
    const std::string base = filepath::Base(current);
    remainder = remainder.empty() ? base : filepath::Join(base, remainder);
    current = parent;
  }
}

Result<CanonicalFolder> canonicalProjectFolderPath(std::string_view rawPath) {
  QUELT_ASSIGN_OR_RETURN(std::string expanded, expandUserPath(rawPath));
  std::string p(TrimSpace(expanded));
  if (p.empty()) return NewError("project folder is required");
  if (!p.starts_with("/")) return NewError("project folder must be an absolute path");
  CanonicalFolder out;
  out.absPath = filepath::Clean(p);
  Result<FileInfo> info = Stat(out.absPath);
  if (info.ok()) {
    if (!info->IsDir()) return NewError("project folder is not a directory: " + out.absPath);
    QUELT_ASSIGN_OR_RETURN(out.realPath, resolveLinks(out.absPath));
    out.exists = true;
    return out;
  }
  if (!Is(info.err(), ErrNotExist)) return info.err();
  // A missing folder cannot be resolved as a whole, so its existing part is resolved and the rest
  // appended. If "/link" points to "/data", the missing "/link/new" gets the real path
  // "/data/new", and exists stays false.
  QUELT_ASSIGN_OR_RETURN(ExistingPrefix prefix, existingPathPrefix(out.absPath));
  QUELT_ASSIGN_OR_RETURN(std::string real, resolveLinks(prefix.existing));
  out.realPath = prefix.remainder.empty() ? real : filepath::Join(real, prefix.remainder);
  return out;
}

Result<std::string> resolveProjectFolder(const Store& s, std::string_view projectID,
                                         std::string_view title, std::string_view mode,
                                         std::string_view rawPath) {
  const bool existing = mode == "existing";
  std::string raw(TrimSpace(rawPath));
  if (!raw.empty()) {
    QUELT_ASSIGN_OR_RETURN(CanonicalFolder folder, canonicalProjectFolderPath(raw));
    if (existing) {
      if (!folder.exists) return NewError("project folder does not exist: " + folder.absPath);
    } else {
      // An already existing folder is fine in this mode too; it is simply used.
      QUELT_RETURN_IF_ERROR(MkdirAll(folder.absPath, 0755));
    }
    // The path keeps its symbolic links; the resolved form is not what the project stores.
    return folder.absPath;
  }
  if (existing) return NewError("project folder is required");
  std::string name = safeProjectFolderName(title);
  if (name.empty()) name = "project";
  // The id part separates projects with equal titles: title "!!!" with id "p_12ab" gives
  // "project-12ab".
  const std::string dir = filepath::Join(s.projectsDir(), name + "-" + shortID(projectID));
  QUELT_RETURN_IF_ERROR(MkdirAll(dir, 0755));
  return dir;
}

// The caller must already hold the write lock, because the registry is read, changed and written
// back here.
Result<AuthorizedProjectFolder> authorizeProjectFolderLocked(const Store& s,
                                                             std::string_view path) {
  QUELT_ASSIGN_OR_RETURN(CanonicalFolder folder, canonicalProjectFolderPath(path));
  if (!folder.exists) return NewError("project folder does not exist: " + folder.absPath);
  std::vector<AuthorizedProjectFolder> list;
  QUELT_RETURN_IF_ERROR(s.readJSON(kAuthorizedFoldersFile, &list));
  const int64_t now = Time::Now().UnixMilli();
  AuthorizedProjectFolder stored;
  bool found = false;
  for (AuthorizedProjectFolder& e : list) {
    // Either form is enough for a match, and both are then refreshed, so an entry follows a link
    // that now points elsewhere instead of gaining a twin.
    if (samePath(e.RealPath, folder.realPath) || samePath(e.Path, folder.absPath)) {
      e.Path = folder.absPath;
      e.RealPath = folder.realPath;
      // Zero stands for an entry without a recorded time; another value is kept.
      if (e.CreatedAt == 0) e.CreatedAt = now;
      stored = e;
      found = true;
      break;
    }
  }
  if (!found) {
    stored = AuthorizedProjectFolder{folder.absPath, folder.realPath, now};
    list.push_back(stored);
  }
  QUELT_RETURN_IF_ERROR(s.writeJSON(kAuthorizedFoldersFile, list));
  return stored;
}

Result<AuthorizedProjectFolder> AuthorizeProjectFolder(const Store& s, std::string_view path) {
  QUELT_ASSIGN_OR_RETURN(Store::WriteLock lock, s.lockForWrite());
  return authorizeProjectFolderLocked(s, path);
}

Result<std::optional<std::vector<std::string>>> normalizeProjectDirectories(
    std::string_view primary, const std::optional<std::vector<std::string>>& directories,
    bool remote, const std::vector<std::string>& known) {
  using Out = std::optional<std::vector<std::string>>;
  // No list and an empty list differ: the first stays none, the second comes back as an empty
  // list.
  if (!directories) return Out();
  // Counts the raw input, before duplicates are dropped: 31 directories pass, 32 are refused even
  // if some are the same.
  if (directories->size() >= static_cast<size_t>(kMaxProjectFolders)) {
    return NewError(Sprintf("project folder count exceeds %d", kMaxProjectFolders));
  }
  const std::string prim(TrimSpace(primary));
  std::vector<std::string> out;
  if (remote) {
    std::set<std::string> seen;
    // Seeding the set with the primary folder drops an additional directory that repeats it.
    if (!prim.empty()) seen.insert(remoteComparablePath(prim));
    for (const std::string& raw : *directories) {
      QUELT_ASSIGN_OR_RETURN(std::string text, checkProjectDirectoryText(raw));
      if (!seen.insert(remoteComparablePath(text)).second) continue;
      // The comparison form is only a key; the stored text is the trimmed input with its own case
      // and slashes.
      out.push_back(text);
    }
    return Out(std::move(out));
  }

  std::set<std::string> knownSet;
  // Cleaned in the same way as entry.written, which is looked up in this set below.
  for (const std::string& k : known) knownSet.insert(filepath::Clean(k));
  std::vector<comparableFolder> roots;
  std::vector<std::pair<uint64_t, uint64_t>> identities;
  if (!prim.empty()) {
    // A primary folder that cannot be expanded is left out of the comparison and raises no error
    // here.
    if (Result<std::string> p = expandUserPath(prim); p.ok() && !p->empty()) {
      roots.push_back({*p, filepath::Clean(*p), localComparablePath(*p)});
      // Device and inode numbers identify a directory even where path text cannot, as with a bind
      // mount, which resolving links does not reveal.
      if (Result<FileInfo> info = Stat(*p); info.ok()) identities.push_back({info->dev, info->ino});
    }
  }
  for (const std::string& raw : *directories) {
    QUELT_ASSIGN_OR_RETURN(std::string text, checkProjectDirectoryText(raw));
    Result<std::string> expanded = expandUserPath(text);
    if (!expanded.ok())
      return WrapWithText("project folder: " + expanded.err().Message(), {expanded.err()});
    comparableFolder entry{*expanded, filepath::Clean(*expanded), localComparablePath(*expanded)};
    bool duplicate = false;
    for (const comparableFolder& r : roots) {
      if (r.written == entry.written || r.resolved == entry.resolved) duplicate = true;
    }
    Result<FileInfo> info = Stat(*expanded);
    if (info.ok()) {
      if (!info->IsDir()) return NewError("project folder is not a directory: " + *expanded);
      const std::pair<uint64_t, uint64_t> id{info->dev, info->ino};
      bool seen = false;
      for (const auto& i : identities) seen = seen || i == id;
      if (seen) {
        duplicate = true;
      } else if (!duplicate) {
        identities.push_back(id);
      }
    } else if (!knownSet.contains(entry.written)) {
      // Only a directory the project did not have before must be reachable; a known one may be on
      // a disk that is not mounted now.
      return WrapWithText("project folder unavailable: " + *expanded + ": " + info.err().Message(),
                          {info.err()});
    }
    // Duplicates must go before the nesting check. With "/a" accepted, a link "/a/l" to "/a" is a
    // duplicate, yet its written path would count as nested and fail the whole call.
    if (duplicate) continue;
    for (const comparableFolder& r : roots) {
      // Both directions and both forms are checked, since a link can hide nesting: "/b/l" looks
      // separate from "/a" until it resolves to "/a/sub".
      if (nestedLocalPath(r.written, entry.written) || nestedLocalPath(entry.written, r.written) ||
          nestedLocalPath(r.resolved, entry.resolved) ||
          nestedLocalPath(entry.resolved, r.resolved)) {
        return NewError("project folders must not be nested: " + r.label + " and " + *expanded);
      }
    }
    roots.push_back(entry);
    // The primary folder is in roots for comparison only and never enters out.
    out.push_back(*expanded);
  }
  return Out(std::move(out));
}

}  // namespace quelt::desktop
