// Projects: conversations grouped around a primary folder (and further folders), or mirroring a
// project of a remote device, kept newest first in projects.json. Deleted remote projects move to
// hidden-remote-projects.json.
//
// Every operation holds the store's write lock from its first read to its last write. Intended
// patch rule: an update always replaces Pinned with the patch's value, so callers send the whole
// pin state.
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

inline constexpr std::string_view kProjectsFile = "projects.json";
inline constexpr std::string_view kHiddenRemoteProjectsFile = "hidden-remote-projects.json";

struct RemoteProjectRef {
  std::string SpaceMode;
  std::string OwnerUsername;
  std::string DeviceID;
  std::string DeviceName;
  std::string DeviceStatus;
  std::string ProjectID;
  std::string DataHomeID;
  friend bool operator==(const RemoteProjectRef&, const RemoteProjectRef&) = default;
};
QUELT_JSON_RECORD(RemoteProjectRef, (SpaceMode, "space_mode", kOmitEmpty),
                  (OwnerUsername, "owner_username", kOmitEmpty), (DeviceID, "device_id"),
                  (DeviceName, "device_name", kOmitEmpty),
                  (DeviceStatus, "device_status", kOmitEmpty), (ProjectID, "project_id"),
                  (DataHomeID, "data_home_id", kOmitEmpty));

struct Project {
  std::string LegacySourceID;
  bool Hidden = false;
  std::string ID;
  std::string Title;
  std::string Description;
  std::string DefaultModel;
  std::string DefaultReasoningEffort;
  std::string FolderPath;
  // Unset and empty differ in a patch: an engaged empty list clears.
  std::optional<std::vector<std::string>> AdditionalDirectories;
  uint64_t FolderRevision = 0;
  std::string FolderMode;
  std::string Color;
  std::optional<std::vector<std::string>> SessionIDs;
  bool Pinned = false;
  int64_t CreatedAt = 0;  // Unix milliseconds
  int64_t UpdatedAt = 0;
  std::optional<RemoteProjectRef> Remote;
  friend bool operator==(const Project&, const Project&) = default;
};
QUELT_JSON_RECORD(Project, (LegacySourceID, "legacy_source_id", kOmitEmpty),
                  (Hidden, "hidden", kOmitEmpty), (ID, "id"), (Title, "title"),
                  (Description, "description", kOmitEmpty),
                  (DefaultModel, "default_model", kOmitEmpty),
                  (DefaultReasoningEffort, "default_reasoning_effort", kOmitEmpty),
                  (FolderPath, "folder_path", kOmitEmpty),
                  (AdditionalDirectories, "additional_directories", kOmitEmpty),
                  (FolderRevision, "folder_revision", kOmitEmpty),
                  (FolderMode, "folder_mode", kOmitEmpty), (Color, "color", kOmitEmpty),
                  (SessionIDs, "session_ids", kOmitEmpty), (Pinned, "pinned", kOmitEmpty),
                  (CreatedAt, "created_at"), (UpdatedAt, "updated_at"),
                  (Remote, "remote", kOmitEmpty));

// The local id of a remote project; extra is [data home id, space mode, owner user name].
std::string remoteProjectLocalID(std::string_view deviceID, std::string_view projectID,
                                 const std::vector<std::string>& extra);
RemoteProjectRef normalizeRemoteProjectRef(RemoteProjectRef ref);

Result<std::vector<Project>> ListProjects(const Store& s);
Result<std::vector<Project>> ListProjectsIncludingHidden(const Store& s);
Result<Project> SetProjectHidden(const Store& s, std::string_view id, bool hidden);
Result<Project> CreateProject(const Store& s, std::string_view title, std::string_view description,
                              std::string_view folderMode, std::string_view folderPath);
Result<Project> CreateProjectWithRemote(const Store& s, std::string_view title,
                                        std::string_view description, std::string_view folderMode,
                                        std::string_view folderPath,
                                        const std::optional<RemoteProjectRef>& remote,
                                        std::optional<bool> hidden);
Result<Project> CreateProjectWithDirectories(
    const Store& s, std::string_view title, std::string_view description,
    std::string_view folderMode, std::string_view folderPath,
    const std::optional<std::vector<std::string>>& directories,
    const std::optional<RemoteProjectRef>& remote, std::optional<bool> hidden);
Result<Project> UpdateProject(const Store& s, std::string_view id, const Project& patch,
                              std::optional<std::string> defaultReasoningEffort);
Error DeleteProject(const Store& s, std::string_view id);
Result<Project> AddProjectSession(const Store& s, std::string_view projectID,
                                  std::string_view sessionID);
// Puts the session in this project and removes it from every other.
Result<Project> BindProjectSession(const Store& s, std::string_view projectID,
                                   std::string_view sessionID);
Error RemoveSessionFromProjects(const Store& s, std::string_view sessionID);

// Inner forms; the caller holds the write lock.
Result<std::vector<std::string>> hiddenRemoteProjectIDsLocked(const Store& s);
Error syncProjectsLocked(const Store& s);

}  // namespace quelt::desktop
