/*
 * Keeps the desktop's project list in one JSON document and applies each change as a locked read,
 * modify and write of the whole list. Mutating calls take the store's write lock, load the list,
 * edit it in memory and write it back, so an error returned before the write leaves the stored
 * list as it was. Local projects have their folders resolved on disk, while remote ones get an id
 * derived from their device and project and keep folders as plain text. Deleting a remote project
 * records it in a second file that ListProjects uses as a filter.
 */
#include "desktop/projects.h"

#include <fcntl.h>

#include <algorithm>
#include <limits>
#include <set>

#include "base/crypto.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/url.h"
#include "base/uuid.h"
#include "desktop/project_directories.h"
#include "fileops/fileops.h"

namespace quelt::desktop {
namespace {

int64_t nowMillis() { return Time::Now().UnixMilli(); }
std::string trimmed(std::string_view v) { return std::string(TrimSpace(v)); }

Error projectNotFound(std::string_view id) {
  return NewError("project not found: " + std::string(id));
}

// A missing or empty document reads as an empty list, but malformed JSON is an error. Callers must
// return that error before writing, or they would replace a damaged file with a nearly empty one.
Result<std::vector<Project>> readProjects(const Store& s) {
  std::vector<Project> list;
  QUELT_RETURN_IF_ERROR(s.readJSON(kProjectsFile, &list));
  return list;
}

// The result points into list, so it is valid only until the list is resized or reordered.
Project* findProject(std::vector<Project>& list, std::string_view id) {
  for (Project& p : list) {
    if (p.ID == id) return &p;
  }
  return nullptr;
}

// Removes every occurrence of sessionID; true when the list got shorter.
bool dropSession(Project& p, std::string_view sessionID) {
  // An unset list is left unset, so looking for a session does not turn it into an empty one.
  if (!p.SessionIDs) return false;
  const size_t before = p.SessionIDs->size();
  std::erase(*p.SessionIDs, std::string(sessionID));
  return p.SessionIDs->size() != before;
}

}  // namespace

// Derives a stable id, so that creating the same remote project again finds the stored entry. With
// a data home the id is a hash over home, device and project; without one it is the readable
// escaped form, where " dev 1 " and "p/1" give "remote:dev+1:p%2F1".
std::string remoteProjectLocalID(std::string_view deviceID, std::string_view projectID,
                                 const std::vector<std::string>& extra) {
  const std::string home = extra.empty() ? "" : trimmed(extra[0]);
  if (!home.empty()) {
    // The NUL separators keep neighbouring fields apart: without them "ab" and "c" would hash like
    // "a" and "bc".
    std::string identity = trimmed(deviceID) + '\0' + home + '\0' + trimmed(projectID);
    if (extra.size() >= 3 && extra[1] == "personal") {
      // Personal projects mix the owner into the hash, so two owners on the same device and home
      // get different ids. For owner "ann" the input is personal, ann, device, home, project,
      // joined by NULs. The one-character std::string is needed because adding '\0' to a literal
      // would be pointer arithmetic.
      identity = "personal" + std::string(1, '\0') + extra[2] + '\0' + identity;
    }
    // 32 hex digits are kept, half of the SHA-256 digest, which makes the id 47 characters long.
    return "remote-project-" + Sha256Hex(identity).substr(0, 32);
  }
  return "remote:" + url::QueryEscape(trimmed(deviceID)) + ":" +
         url::QueryEscape(trimmed(projectID));
}

// Trimming happens before ids are checked or derived, so a field of blanks counts as empty.
RemoteProjectRef normalizeRemoteProjectRef(RemoteProjectRef ref) {
  for (std::string* f : {&ref.SpaceMode, &ref.DeviceID, &ref.DeviceName, &ref.DeviceStatus,
                         &ref.ProjectID, &ref.DataHomeID}) {
    *f = trimmed(*f);
  }
  return ref;
}

Result<std::vector<std::string>> hiddenRemoteProjectIDsLocked(const Store& s) {
  std::vector<Project> hidden;
  QUELT_RETURN_IF_ERROR(s.readJSON(kHiddenRemoteProjectsFile, &hidden));
  std::vector<std::string> ids;
  for (const Project& p : hidden) {
    // Entries without a remote reference or an id are skipped, so they cannot hide anything from
    // the list.
    if (p.Remote && !p.ID.empty()) ids.push_back(p.ID);
  }
  return ids;
}

// Flushes the document's contents first and then its directory, since on POSIX systems the
// directory entry needs its own sync to survive a crash.
Error syncProjectsLocked(const Store& s) {
  QUELT_ASSIGN_OR_RETURN(File f, File::Open(filepath::Join(s.dir(), kProjectsFile), O_RDONLY));
  QUELT_RETURN_IF_ERROR(f.Sync());
  // Nothing was written through this handle, so a failed close loses no data.
  f.Close().IgnoreError();
  return fileops::SyncDirectory(s.dir());
}

Result<std::vector<Project>> ListProjects(const Store& s) {
  // One read lock covers both files, so the project list and the hidden ids belong to the same
  // state.
  auto guard = s.lockForRead();
  QUELT_ASSIGN_OR_RETURN(std::vector<Project> list, readProjects(s));
  QUELT_ASSIGN_OR_RETURN(std::vector<std::string> hiddenIDs, hiddenRemoteProjectIDsLocked(s));
  const std::set<std::string> hidden(hiddenIDs.begin(), hiddenIDs.end());
  std::vector<Project> out;
  for (Project& p : list) {
    // A project is left out for either of two reasons: its own Hidden flag, or its id in the
    // hidden remote file.
    if (!p.Hidden && !hidden.contains(p.ID)) out.push_back(std::move(p));
  }
  return out;
}

Result<std::vector<Project>> ListProjectsIncludingHidden(const Store& s) {
  auto guard = s.lockForRead();
  return readProjects(s);
}

Result<Project> SetProjectHidden(const Store& s, std::string_view id, bool hidden) {
  QUELT_ASSIGN_OR_RETURN(Store::WriteLock lock, s.lockForWrite());
  QUELT_ASSIGN_OR_RETURN(std::vector<Project> list, readProjects(s));
  Project* p = findProject(list, id);
  if (p == nullptr) {
    // The error wraps ErrNotExist, so callers can test for it with Is instead of comparing text.
    return WrapWithText("project not found: " + std::string(id) + ": " + ErrNotExist.Message(),
                        {ErrNotExist});
  }
  // Asking for the state already stored returns early, without a write and without moving
  // UpdatedAt.
  if (p->Hidden == hidden) return *p;
  p->Hidden = hidden;
  p->UpdatedAt = nowMillis();
  QUELT_RETURN_IF_ERROR(s.writeJSON(kProjectsFile, list));
  return *p;
}

Result<Project> CreateProject(const Store& s, std::string_view title, std::string_view description,
                              std::string_view folderMode, std::string_view folderPath) {
  return CreateProjectWithDirectories(s, title, description, folderMode, folderPath, std::nullopt,
                                      std::nullopt, std::nullopt);
}

Result<Project> CreateProjectWithRemote(const Store& s, std::string_view title,
                                        std::string_view description, std::string_view folderMode,
                                        std::string_view folderPath,
                                        const std::optional<RemoteProjectRef>& remote,
                                        std::optional<bool> hidden) {
  // The directories are passed as unset, so meeting an existing remote project leaves its stored
  // additional directories alone.
  return CreateProjectWithDirectories(s, title, description, folderMode, folderPath, std::nullopt,
                                      remote, hidden);
}

// Creates a project, or for a remote one whose derived id is already stored, merges the new data
// into that entry. The write lock is held from the lookup to the write, so two callers cannot both
// miss the same id and insert it twice.
Result<Project> CreateProjectWithDirectories(
    const Store& s, std::string_view title, std::string_view description,
    std::string_view folderMode, std::string_view folderPath,
    const std::optional<std::vector<std::string>>& directories,
    const std::optional<RemoteProjectRef>& remote, std::optional<bool> hidden) {
  QUELT_ASSIGN_OR_RETURN(Store::WriteLock lock, s.lockForWrite());
  QUELT_ASSIGN_OR_RETURN(std::vector<Project> list, readProjects(s));
  const int64_t now = nowMillis();
  std::string id = "project_" + NewUUIDv4().String();
  const std::string mode = normalizeProjectFolderMode(folderMode);
  // Directories are checked before any folder is resolved, so a bad list fails before a project
  // folder is created. Remote paths belong to another machine and are compared as text only.
  QUELT_ASSIGN_OR_RETURN(
      std::optional<std::vector<std::string>> dirs,
      normalizeProjectDirectories(folderPath, directories, remote.has_value(), {}));
  std::optional<RemoteProjectRef> ref;
  std::string folder;
  if (remote) {
    ref = normalizeRemoteProjectRef(*remote);
    if (ref->DeviceID.empty() || ref->ProjectID.empty()) {
      return NewError("remote project requires device_id and project_id");
    }
    const bool personal = ref->SpaceMode == "personal";
    // Home and owner both feed the hashed id of a personal project, so neither may be blank.
    if (personal && (ref->DataHomeID.empty() || TrimSpace(ref->OwnerUsername).empty())) {
      return NewError("personal remote project requires verified home and owner");
    }
    // Replaces the random id. An empty DataHomeID makes the id take the escaped form.
    id = remoteProjectLocalID(ref->DeviceID, ref->ProjectID,
                              {ref->DataHomeID, ref->SpaceMode, ref->OwnerUsername});
    if (Project* existing = findProject(list, id)) {
      // Works on a copy, so the result can be compared with the stored entry. A blank title or
      // folder keeps the old value, while the mode and remote reference are replaced each time.
      // The description is tested before trimming, so "  " clears it but "" keeps it.
      Project merged = *existing;
      if (std::string t = trimmed(title); !t.empty()) merged.Title = t;
      if (!description.empty()) merged.Description = trimmed(description);
      merged.FolderMode = mode;
      if (std::string f = trimmed(folderPath); !f.empty()) merged.FolderPath = f;
      merged.Remote = ref;
      // Tests the caller's argument, so an empty list clears the stored directories and an unset
      // one keeps them.
      if (directories) merged.AdditionalDirectories = dirs;
      if (personal && hidden) merged.Hidden = *hidden;
      // The comparison must come before UpdatedAt is set; otherwise a repeated identical call
      // would differ by its time and rewrite the file.
      if (merged == *existing) return *existing;
      merged.UpdatedAt = now;
      *existing = merged;
      QUELT_RETURN_IF_ERROR(s.writeJSON(kProjectsFile, list));
      return merged;
    }
    folder = trimmed(folderPath);
  } else {
    // The id and title go in because the default folder name is built from them when no path is
    // given.
    QUELT_ASSIGN_OR_RETURN(folder, resolveProjectFolder(s, id, title, mode, folderPath));
  }
  Project p;
  p.ID = id;
  p.Title = trimmed(title);
  if (p.Title.empty()) p.Title = "Untitled project";
  p.Description = trimmed(description);
  p.FolderPath = folder;
  p.AdditionalDirectories = dirs;
  p.FolderMode = mode;
  p.CreatedAt = p.UpdatedAt = now;
  p.Remote = ref;
  // The hidden argument is honoured only for personal remote projects and ignored for others.
  if (ref && ref->SpaceMode == "personal" && hidden) p.Hidden = *hidden;
  // Inserting at the front keeps the list newest first, the order in which ListProjects returns
  // it.
  list.insert(list.begin(), p);
  QUELT_RETURN_IF_ERROR(s.writeJSON(kProjectsFile, list));
  return p;
}

// Applies a patch in which most empty fields mean "keep". The edits touch only the loaded list, so
// any early error return leaves the stored document unchanged.
Result<Project> UpdateProject(const Store& s, std::string_view id, const Project& patch,
                              std::optional<std::string> defaultReasoningEffort) {
  QUELT_ASSIGN_OR_RETURN(Store::WriteLock lock, s.lockForWrite());
  QUELT_ASSIGN_OR_RETURN(std::vector<Project> list, readProjects(s));
  Project* p = findProject(list, id);
  if (p == nullptr) return projectNotFound(id);
  // The old folder and directories are saved before the edits, because the revision check below
  // compares against them.
  const std::string oldFolder = p->FolderPath;
  const std::vector<std::string> oldDirs =
      p->AdditionalDirectories.value_or(std::vector<std::string>{});

  if (std::string t = trimmed(patch.Title); !t.empty()) p->Title = t;
  if (!patch.Description.empty()) p->Description = trimmed(patch.Description);
  if (std::string m = trimmed(patch.DefaultModel); !m.empty()) p->DefaultModel = m;
  // Unset keeps the stored effort, while an engaged empty string clears it.
  if (defaultReasoningEffort) p->DefaultReasoningEffort = trimmed(*defaultReasoningEffort);
  if (!patch.FolderPath.empty()) {
    // The patch's mode wins and the stored one is the fallback, so changing only the path follows
    // the mode the project already has.
    const std::string mode =
        patch.FolderMode.empty() ? p->FolderMode : normalizeProjectFolderMode(patch.FolderMode);
    if (p->Remote) {
      p->FolderPath = trimmed(patch.FolderPath);
    } else {
      QUELT_ASSIGN_OR_RETURN(p->FolderPath,
                             resolveProjectFolder(s, p->ID, p->Title, mode, patch.FolderPath));
    }
  }
  if (!patch.FolderMode.empty()) p->FolderMode = normalizeProjectFolderMode(patch.FolderMode);
  // A new primary folder triggers a recheck even when the patch has no directories, since the old
  // ones may now be equal to it or nested with it.
  if (patch.AdditionalDirectories || p->FolderPath != oldFolder) {
    const std::vector<std::string> input =
        patch.AdditionalDirectories ? *patch.AdditionalDirectories : oldDirs;
    QUELT_ASSIGN_OR_RETURN(
        std::optional<std::vector<std::string>> dirs,
        normalizeProjectDirectories(p->FolderPath, input, p->Remote.has_value(), oldDirs));
    p->AdditionalDirectories = dirs;
  }
  // An unset and an empty list count as equal here, so going from one to the other does not raise
  // the revision. A changed order does raise it.
  if (p->FolderPath != oldFolder ||
      p->AdditionalDirectories.value_or(std::vector<std::string>{}) != oldDirs) {
    // Stops at the largest value, because unsigned overflow would wrap the revision to 0 and
    // repeat old numbers.
    if (p->FolderRevision == std::numeric_limits<uint64_t>::max()) {
      return NewError("project folder revision exhausted");
    }
    ++p->FolderRevision;
  }
  if (!patch.Color.empty()) p->Color = patch.Color;
  // An engaged list replaces the stored sessions as a whole, and an empty one removes them all.
  if (patch.SessionIDs) p->SessionIDs = patch.SessionIDs;
  p->Pinned = patch.Pinned;
  p->UpdatedAt = nowMillis();
  QUELT_RETURN_IF_ERROR(s.writeJSON(kProjectsFile, list));
  return *p;
}

Error DeleteProject(const Store& s, std::string_view id) {
  QUELT_ASSIGN_OR_RETURN(Store::WriteLock lock, s.lockForWrite());
  QUELT_ASSIGN_OR_RETURN(std::vector<Project> list, readProjects(s));
  // A remote project stays in the main document. A copy goes to the front of the hidden file,
  // after any earlier copy with the same id is dropped, and ListProjects then filters it out.
  if (Project* p = findProject(list, id); p != nullptr && p->Remote) {
    std::vector<Project> hidden;
    QUELT_RETURN_IF_ERROR(s.readJSON(kHiddenRemoteProjectsFile, &hidden));
    std::erase_if(hidden, [&](const Project& h) { return h.ID == id; });
    hidden.insert(hidden.begin(), *p);
    return s.writeJSON(kHiddenRemoteProjectsFile, hidden);
  }
  // An unknown id erases nothing and still succeeds, so deleting twice is harmless.
  std::erase_if(list, [&](const Project& p) { return p.ID == id; });
  return s.writeJSON(kProjectsFile, list);
}

namespace {

// Adds a session to one project; with exclusive set it first takes the session out of the others.
// Both steps end in a single write, so the session is not stored as missing from every project in
// between.
Result<Project> addProjectSession(const Store& s, std::string_view projectID,
                                  std::string_view sessionID, bool exclusive) {
  QUELT_ASSIGN_OR_RETURN(Store::WriteLock lock, s.lockForWrite());
  QUELT_ASSIGN_OR_RETURN(std::vector<Project> list, readProjects(s));
  const int64_t now = nowMillis();
  if (exclusive) {
    // The target is checked before other projects lose the session.
    if (findProject(list, projectID) == nullptr) return projectNotFound(projectID);
    for (Project& p : list) {
      if (p.ID != projectID && dropSession(p, sessionID)) p.UpdatedAt = now;
    }
  }
  Project* p = findProject(list, projectID);
  if (p == nullptr) return projectNotFound(projectID);
  // The argument copies the old ids before emplace replaces the list, so existing sessions survive
  // and an unset list becomes an empty one that can be inserted into.
  std::vector<std::string>& ids =
      p->SessionIDs.emplace(p->SessionIDs.value_or(std::vector<std::string>{}));
  if (std::find(ids.begin(), ids.end(), sessionID) != ids.end()) {
    // The target already has the session, but the loop above may have removed it from other
    // projects, and that must still be saved.
    if (exclusive) QUELT_RETURN_IF_ERROR(s.writeJSON(kProjectsFile, list));
    // For a project with a LegacySourceID, success is reported only after the document and its
    // directory are flushed, even if this call wrote nothing.
    if (!p->LegacySourceID.empty()) QUELT_RETURN_IF_ERROR(syncProjectsLocked(s));
    return *p;
  }
  ids.insert(ids.begin(), std::string(sessionID));
  p->UpdatedAt = now;
  QUELT_RETURN_IF_ERROR(s.writeJSON(kProjectsFile, list));
  return *p;
}

}  // namespace

Result<Project> AddProjectSession(const Store& s, std::string_view projectID,
                                  std::string_view sessionID) {
  return addProjectSession(s, projectID, sessionID, false);
}

Result<Project> BindProjectSession(const Store& s, std::string_view projectID,
                                   std::string_view sessionID) {
  return addProjectSession(s, projectID, sessionID, true);
}

Error RemoveSessionFromProjects(const Store& s, std::string_view sessionID) {
  const std::string id = trimmed(sessionID);
  // A blank id returns before the lock is taken, so nothing is read or written.
  if (id.empty()) return {};
  QUELT_ASSIGN_OR_RETURN(Store::WriteLock lock, s.lockForWrite());
  QUELT_ASSIGN_OR_RETURN(std::vector<Project> list, readProjects(s));
  const int64_t now = nowMillis();
  bool changed = false;
  for (Project& p : list) {
    if (dropSession(p, id)) {
      p.UpdatedAt = now;
      changed = true;
    }
  }
  // Without a match the file is not rewritten.
  if (!changed) return {};
  return s.writeJSON(kProjectsFile, list);
}

}  // namespace quelt::desktop
