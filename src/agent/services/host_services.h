// The services an Agent holds from subsystems built around it: the model catalogue runtime, MCP
// servers, skills, the notebook runtime, the legacy history import, desktop store recovery, the
// runtime bundle and the sub-agent runner. Each is a small interface; an agent without one
// behaves as the program does when that service is not installed or not enabled (no catalogue,
// no MCP manager, no skills watcher, no notebook, nothing to pause).
//
// The factories in HostServices are how the program entry (and tests, with fakes) supply them;
// the agent calls each factory only where its runtime profile allows the service.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "config/config.h"
#include "protocol/conversation_ops.h"
#include "startup/controller.h"
#include "tools/registry_services.h"
#include "tools/spawn_agent.h"

namespace quelt::mcp {
class Manager;
}  // namespace quelt::mcp

namespace quelt::agent {

class MemoryHandle;

// The model catalogue runtime of the agent: started once the agent is built, stopped by every
// Close and by ShutdownContext (stopping twice is harmless).
class ModelCatalog {
 public:
  virtual ~ModelCatalog() = default;
  virtual void Start() = 0;
  virtual void Close() = 0;
};

// One MCP server as the manager knows it.
struct MCPServerStatus {
  std::string Name;
  std::string Type;
  bool Enabled = false;  // not switched off
  // The tool names the connected server lists itself; empty when it is not connected.
  std::vector<std::string> Tools;
  std::string Health;  // "disconnected" when nothing is recorded
  std::string Error;
  std::string ProtocolVersion;
  json::RawMessage Capabilities;
};

// The MCP server manager.
class MCPManager {
 public:
  virtual ~MCPManager() = default;
  virtual void Close() = 0;
  // Every configured server, in the manager's own order (not fixed).
  virtual std::vector<MCPServerStatus> ListServers() = 0;
  // The server manager behind it, whose tools the agent registers and calls; none for a
  // manager that only reports.
  virtual std::shared_ptr<mcp::Manager> Servers() const { return nullptr; }
};

// What the MCP manager factory is asked for: the configured servers and, with a start-up
// controller, a prepared manager whose servers connect once the controller releases (under its
// context) instead of at once.
struct MCPManagerSpec {
  config::MCPServerMap Servers;
  bool Prepared = false;
  Context Ctx;
  // Shapes the environment of stdio servers (the runtime bundle's); may be empty.
  std::function<std::vector<std::string>(std::vector<std::string>)> Env;
};

// One loaded skill, as the agent reads it.
struct Skill {
  bool Builtin = false;
  std::string Slug;
  std::string Name;
  std::string Description;
  std::string Content;
  bool Always = false;
};

// The skills loader with its hot-reload watcher.
class SkillsService {
 public:
  virtual ~SkillsService() = default;
  virtual Error RegisterSkillFromDir(std::string_view dir) = 0;
  virtual Error RegisterSkillFromDirAs(std::string_view dir, std::string_view runtime_name) = 0;
  // The number of skills removed.
  virtual int UnregisterSkillsUnderDir(std::string_view dir) = 0;
  virtual std::vector<Skill> SkillsSnapshot() const = 0;
  // Reloads every skill from disk, runs the reload hook and gives the new snapshot.
  virtual std::vector<Skill> ReloadSkills() = 0;
  virtual void SetReloadHook(std::function<void()> hook) = 0;
  // Stops the watcher and waits for it.
  virtual void StopWatching() = 0;
};

// The scientific notebook runtime.
class NotebookService {
 public:
  virtual ~NotebookService() = default;
  virtual void Close() = 0;
  // Whether turns of the session work in notebook cells; a runtime that does not say never does.
  virtual bool LoopEnabled(std::string_view /*session_id*/) const { return false; }
};

// The import of an older installation's history; paused when the agent closes.
class LegacyHistoryImporter {
 public:
  virtual ~LegacyHistoryImporter() = default;
  virtual void Pause() = 0;
};

// Recovery of a damaged desktop conversation store: the store folder the agent should open.
class DesktopRecovery {
 public:
  virtual ~DesktopRecovery() = default;
  virtual std::string ActiveStoreDir() const = 0;
};

// The session goals that automatic goal continuation reads: the next goal turn of a session (none
// while its goal is not to be continued now) and the block of a goal whose turns keep being
// refused. Without one no goal continues by itself.
class GoalContinuations {
 public:
  virtual ~GoalContinuations() = default;
  virtual std::optional<protocol::OpUserTurn> goalContinuationOp(const std::string& session_id) = 0;
  virtual void blockRefusedGoal(const std::string& session_id) = 0;
};

struct HostServices {
  // Ensures the runtime bundle from the runtime settings (auto-install off when a start-up
  // controller defers work); the bundle returned is used even with an error.
  std::function<std::pair<std::shared_ptr<tools::RuntimeBundle>, Error>(
      const config::RuntimeConfig&)>
      EnsureRuntimeBundle;
  // The skills loader over the home and the working directory; with watch set it loads the local
  // skills and starts its watcher through the controller.
  std::function<std::shared_ptr<SkillsService>(const std::string& home, bool watch,
                                               const startup::Controller& controller)>
      NewSkills;
  std::function<std::shared_ptr<MCPManager>(const MCPManagerSpec&)> NewMCPManager;
  std::function<std::shared_ptr<NotebookService>(const startup::Controller& controller)>
      NewNotebook;
  // The long-term memory of the home; without it the agent keeps no memory.
  std::function<std::shared_ptr<MemoryHandle>(const std::string& home)> NewMemory;
  // The sub-agent runner behind spawn_agent; without one spawn_agent is not offered.
  std::shared_ptr<tools::SubAgentExecutor> SubAgents;
  // The goal turns the background wake watcher continues; none without.
  std::shared_ptr<GoalContinuations> Goals;
};

}  // namespace quelt::agent
