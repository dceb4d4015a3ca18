/*
 * Lists, restores, saves and imports records held in three JSON documents of the desktop store:
 * the projects, the hidden remote projects and the remote catalogues. Each operation reads a whole
 * document into a vector, works on that, and writes the whole vector back if something changed.
 * Pure readers take the read lock. The others take the write lock before their first read and hold
 * it until they return, so the list they write back is the one they read plus their own change.
 */
#include "desktop/legacy_history.h"

#include <map>
#include <set>

#include "base/strings.h"

namespace quelt::desktop {
namespace {

Result<std::vector<Project>> readList(const Store& s, std::string_view name) {
  std::vector<Project> list;
  QUELT_RETURN_IF_ERROR(s.readJSON(name, &list));
  return list;
}

Error legacyConflict(std::string_view id) {
  return NewError("legacy project conflicts with existing project: " + std::string(id));
}

}  // namespace

Result<std::vector<Project>> ListHiddenRemoteProjects(const Store& s) {
  auto guard = s.lockForRead();
  QUELT_ASSIGN_OR_RETURN(std::vector<Project> hidden, readList(s, kHiddenRemoteProjectsFile));
  QUELT_ASSIGN_OR_RETURN(std::vector<Project> projects, readList(s, kProjectsFile));
  std::map<std::string, const Project*> byID;
  // The map points into projects, which must therefore stay unmodified while byID is in use. With
  // a repeated id the first record wins, since try_emplace leaves an existing key alone.
  for (const Project& p : projects) byID.try_emplace(p.ID, &p);
  std::set<std::string> taken;
  std::vector<Project> out;
  for (const Project& h : hidden) {
    if (!h.Remote || h.ID.empty() || taken.contains(h.ID)) continue;
    taken.insert(h.ID);
    auto it = byID.find(h.ID);
    // The projects.json record replaces the hidden-list one only if it is remote too; a local
    // project with the same id does not stand in for it.
    out.push_back(it != byID.end() && it->second->Remote ? *it->second : h);
  }
  // Sharing taken with the loop above keeps a project that is hidden both by list and by flag from
  // appearing twice.
  for (const Project& p : projects) {
    if (p.Hidden && taken.insert(p.ID).second) out.push_back(p);
  }
  return out;
}

Result<Project> RestoreRemoteProject(const Store& s, std::string_view id) {
  QUELT_ASSIGN_OR_RETURN(Store::WriteLock lock, s.lockForWrite());
  QUELT_ASSIGN_OR_RETURN(std::vector<Project> hidden, readList(s, kHiddenRemoteProjectsFile));
  std::optional<Project> restored;
  std::vector<Project> kept;
  for (Project& h : hidden) {
    if (h.ID == id && h.Remote) {
      // Each matching entry leaves the list; if the id occurs more than once, the last one is what
      // restored holds.
      restored = std::move(h);
    } else {
      kept.push_back(std::move(h));
    }
  }
  if (!restored) return NewError("hidden remote project not found: " + std::string(id));
  QUELT_RETURN_IF_ERROR(s.writeJSON(kHiddenRemoteProjectsFile, kept));
  QUELT_ASSIGN_OR_RETURN(std::vector<Project> projects, readList(s, kProjectsFile));
  for (const Project& p : projects) {
    if (p.ID == id && p.Remote) return p;
  }
  // Reached when projects.json has no remote record of this id, so the entry just taken off the
  // hidden list is the answer.
  return *restored;
}

Result<std::vector<RemoteCatalogSnapshot>> ReadRemoteCatalogSnapshots(const Store& s) {
  auto guard = s.lockForRead();
  std::vector<RemoteCatalogSnapshot> list;
  QUELT_RETURN_IF_ERROR(s.readJSON(kRemoteCatalogsFile, &list));
  return list;
}

Error SaveRemoteCatalogSnapshot(const Store& s, const RemoteCatalogSnapshot& snapshot) {
  if (snapshot.SpaceMode != "personal" || TrimSpace(snapshot.OwnerUsername).empty() ||
      snapshot.DeviceID.empty() || snapshot.DataHomeID.empty()) {
    return NewError("remote catalog requires a verified personal scope");
  }
  QUELT_ASSIGN_OR_RETURN(Store::WriteLock lock, s.lockForWrite());
  std::vector<RemoteCatalogSnapshot> list;
  QUELT_RETURN_IF_ERROR(s.readJSON(kRemoteCatalogsFile, &list));
  bool replaced = false;
  for (RemoteCatalogSnapshot& e : list) {
    if (e.SpaceMode == snapshot.SpaceMode && e.OwnerUsername == snapshot.OwnerUsername &&
        e.DeviceID == snapshot.DeviceID && e.DataHomeID == snapshot.DataHomeID) {
      e = snapshot;
      replaced = true;
      break;
    }
  }
  if (!replaced) list.push_back(snapshot);
  return s.writeJSON(kRemoteCatalogsFile, list);
}

Error ImportLegacyProject(const Store& s, Project project) {
  if (project.ID.empty() || project.LegacySourceID.empty() || project.Remote) {
    return NewError("invalid legacy project");
  }
  QUELT_ASSIGN_OR_RETURN(Store::WriteLock lock, s.lockForWrite());
  QUELT_ASSIGN_OR_RETURN(std::vector<Project> list, readList(s, kProjectsFile));
  for (const Project& p : list) {
    if (p.ID != project.ID) continue;
    // The same id from the same source is a repeated import: nothing is appended and the stored
    // record keeps its values, even where the incoming project differs.
    if (p.LegacySourceID == project.LegacySourceID) return syncProjectsLocked(s);
    return legacyConflict(project.ID);
  }
  // The session ids of the incoming project are not stored; the other fields go in as given.
  project.SessionIDs.reset();
  list.push_back(std::move(project));
  return s.writeJSON(kProjectsFile, list);
}

Result<Project> LegacyProject(const Store& s, std::string_view id, std::string_view sourceID) {
  // Nothing is edited here, but syncProjectsLocked runs under the write lock, so a read lock would
  // not do.
  QUELT_ASSIGN_OR_RETURN(Store::WriteLock lock, s.lockForWrite());
  QUELT_ASSIGN_OR_RETURN(std::vector<Project> list, readList(s, kProjectsFile));
  for (const Project& p : list) {
    if (p.ID != id) continue;
    if (p.LegacySourceID != sourceID) return legacyConflict(id);
    QUELT_RETURN_IF_ERROR(syncProjectsLocked(s));
    return p;
  }
  return ErrNotExist;
}

}  // namespace quelt::desktop
