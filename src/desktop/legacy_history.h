// Project operations that serve other parts of the system: the hidden remote projects, the
// remote catalogues of mirrored personal spaces (remote-mirror-catalogs.json), and the idempotent
// import of an older installation's projects.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "desktop/projects.h"
#include "desktop/store.h"

namespace quelt::desktop {

inline constexpr std::string_view kRemoteCatalogsFile = "remote-mirror-catalogs.json";

struct RemoteCatalogSnapshot {
  std::string SpaceMode;
  std::string OwnerUsername;
  std::string DeviceID;
  std::string DataHomeID;
  std::vector<std::string> SessionIDs;  // null when empty
  std::vector<std::string> ProjectIDs;
  friend bool operator==(const RemoteCatalogSnapshot&, const RemoteCatalogSnapshot&) = default;
};
QUELT_JSON_RECORD(RemoteCatalogSnapshot, (SpaceMode, "space_mode"),
                  (OwnerUsername, "owner_username"), (DeviceID, "device_id"),
                  (DataHomeID, "data_home_id"), (SessionIDs, "session_ids"),
                  (ProjectIDs, "project_ids"));

// The hidden remote projects (their fresher record from projects.json when it has one), then the
// projects hidden by flag; each id once.
Result<std::vector<Project>> ListHiddenRemoteProjects(const Store& s);
Result<Project> RestoreRemoteProject(const Store& s, std::string_view id);

Result<std::vector<RemoteCatalogSnapshot>> ReadRemoteCatalogSnapshots(const Store& s);
// One entry per scope (space mode "personal", owner, device, data home), replaced whole.
Error SaveRemoteCatalogSnapshot(const Store& s, const RemoteCatalogSnapshot& snapshot);

// Appends a project of legacy history once; a repeat only makes the earlier write durable.
Error ImportLegacyProject(const Store& s, Project project);
// The imported project (made durable), the not-exist error when it is not imported yet, or the
// conflict with another source.
Result<Project> LegacyProject(const Store& s, std::string_view id, std::string_view sourceID);

}  // namespace quelt::desktop
