// The interactive chat mode: a full-screen terminal program over the process's one agent. Run
// assembles the chat state, installs the tool registry's approval and question callbacks,
// starts the program and blocks until it ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace quelt::agent {
class Agent;
}

namespace quelt::tui {

// An installed plugin of the active agent profile.
struct PluginEntry {
  std::string ID;
  std::string Name;
  std::string NameCN;
  std::string Version;
  std::vector<std::string> Skills;  // runtime names of its skills enabled in this profile
  std::vector<std::string> MCPs;    // its MCP servers in this profile
  bool Enabled = false;
  std::string Description;
};
// The display label of an active skill.
struct SkillLabel {
  std::string RuntimeName;
  std::string Name;
  std::string NameCN;
  std::string PluginID;
};
struct WorkflowEntry {
  std::string ID;
  std::string Name;
};

// What the chat command passes in.
struct Options {
  std::string Permission = "confirm";
  std::string Workdir;
  std::string Resume;
  bool Continue = false;
  std::string Model;
  std::string Prompt;
  std::function<Result<std::vector<std::string>>()> SkillNames;
  std::function<Result<std::vector<PluginEntry>>()> Plugins;
  std::function<Result<std::vector<PluginEntry>>()> InstalledPlugins;
  std::function<Result<std::vector<SkillLabel>>()> SkillLabels;
  std::string Version;
  std::string Account;
  std::function<std::vector<std::string>(const std::string& dir)> AgentsMD;
  std::function<Result<std::vector<WorkflowEntry>>(const Context&)> Workflows;
  std::function<Result<std::string>(const Context&, const WorkflowEntry&)> LoadWorkflow;
  std::string WorkflowAccount;
};

// A desktop project as the chat lists it.
struct Project {
  std::string ID;
  std::string Title;
  std::vector<std::string> ExtraFolders;  // the additional folders as stored
  std::string FolderPath;
  std::vector<std::string> SessionIDs;
  // A project mirrored from another device: its device and its id there.
  bool Remote = false;
  std::string RemoteDeviceID;
  std::string RemoteProjectID;
};

// The desktop state store of a home, as far as the chat uses it.
class ProjectStore {
 public:
  virtual ~ProjectStore() = default;
  virtual Result<std::vector<Project>> ListProjectsIncludingHidden() = 0;
  virtual Result<Project> AddProjectSession(const std::string& project_id,
                                            const std::string& session_id) = 0;
  virtual Error RemoveSessionFromProjects(const std::string& session_id) = 0;
};

// Opens the desktop store of home (project_store.cpp), so the chat sees the desktop's projects.
std::unique_ptr<ProjectStore> OpenProjectStore(const std::string& home);

// Runs the chat until it ends; the program run's error, or none.
Error Run(std::shared_ptr<agent::Agent> ag, const std::string& session_id,
          const std::string& model_name, Options opts);

// "confirm", "full" or "readonly", from a name in any case with blanks around it.
Result<std::string> ParsePermissionMode(std::string_view text);

// "chat_<unix ms>_<8 hex digits>".
std::string newChatSessionID();

}  // namespace quelt::tui
