// The chat's view of the desktop store of its home: the same projects the desktop shows.
#include "desktop/projects.h"
#include "desktop/store.h"
#include "frontend/tui/tui.h"

namespace quelt::tui {
namespace {

// Flattens the optional parts so that the chat has none to check: a missing folder or session list
// becomes an empty one, and a project without a remote gets Remote false and two empty ids.
Project chatProject(const desktop::Project& p) {
  return Project{.ID = p.ID,
                 .Title = p.Title,
                 .ExtraFolders = p.AdditionalDirectories.value_or(std::vector<std::string>{}),
                 .FolderPath = p.FolderPath,
                 .SessionIDs = p.SessionIDs.value_or(std::vector<std::string>{}),
                 .Remote = p.Remote.has_value(),
                 .RemoteDeviceID = p.Remote ? p.Remote->DeviceID : "",
                 .RemoteProjectID = p.Remote ? p.Remote->ProjectID : ""};
}

// Passes each call on to the desktop's functions over one store and converts the answers. It keeps
// no project list of its own that could fall behind.
class desktopProjectStore final : public ProjectStore {
 public:
  explicit desktopProjectStore(desktop::Store store) : store_(std::move(store)) {}

  Result<std::vector<Project>> ListProjectsIncludingHidden() override {
    // A failed read returns from here with its error, so the conversion below only sees a list
    // that was read.
    QUELT_ASSIGN_OR_RETURN(std::vector<desktop::Project> list,
                           desktop::ListProjectsIncludingHidden(store_));
    std::vector<Project> out;
    for (const desktop::Project& p : list) out.push_back(chatProject(p));
    return out;
  }
  Result<Project> AddProjectSession(const std::string& project_id,
                                    const std::string& session_id) override {
    QUELT_ASSIGN_OR_RETURN(desktop::Project p,
                           desktop::AddProjectSession(store_, project_id, session_id));
    return chatProject(p);
  }
  Error RemoveSessionFromProjects(const std::string& session_id) override {
    return desktop::RemoveSessionFromProjects(store_, session_id);
  }

 private:
  desktop::Store store_;
};

}  // namespace

// There is no error to return here; trouble with the home can only show in the results of later
// calls.
std::unique_ptr<ProjectStore> OpenProjectStore(const std::string& home) {
  return std::make_unique<desktopProjectStore>(desktop::NewStore(home));
}

}  // namespace quelt::tui
