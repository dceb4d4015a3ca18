// The user's saved settings: one JSON document, "config.json" in the program home, shared by every
// quelt process on that home. Every change is a read-modify-write under a cross-process lock file
// and a process-wide mutex, and every write replaces the document atomically, so a reader sees
// the old document or the new one, never a mixture. The document holds credentials: it is
// written owner-only and never logged.
//
// Members this version does not know (written by a newer one) are kept, at the top level and
// inside the sections rewritten here, so an older process never erases a newer one's settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "config/config.h"
#include "config/literature.h"
#include "config/provider_commit_state.h"
#include "config/provider_config.h"

namespace quelt::config {

// This device's record of the account-wide agent-profile switch.
struct AccountProfileBinding {
  std::string AccountID;
  uint64_t Revision = 0;
  std::string PendingID;
  std::string Before;
  std::string Target;
};
QUELT_JSON_RECORD(AccountProfileBinding, (AccountID, "account_id"), (Revision, "revision"),
                  (PendingID, "pending_id", kOmitEmpty), (Before, "before", kOmitEmpty),
                  (Target, "target", kOmitEmpty));
QUELT_JSON_EXTERN(AccountProfileBinding);

struct AgentUserSettings {
  std::optional<AccountProfileBinding> AccountProfile;
  std::string Profile;
  std::string ContextManager;
  std::string ContextStrategy;
  std::string ContextNote;
  std::vector<std::string> ContextOptions;
  std::optional<bool> ToolDeferral;
  std::optional<bool> GoalAutoContinue;

  AgentConfig ApplyTo(AgentConfig cfg) const;
};
QUELT_JSON_RECORD(AgentUserSettings, (AccountProfile, "account_profile", kOmitEmpty),
                  (Profile, "profile", kOmitEmpty), (ContextManager, "context_manager", kOmitEmpty),
                  (ContextStrategy, "context_strategy", kOmitEmpty),
                  (ContextNote, "context_manager_note", kOmitEmpty),
                  (ContextOptions, "context_manager_options", kOmitEmpty),
                  (ToolDeferral, "tool_deferral", kOmitEmpty),
                  (GoalAutoContinue, "goal_auto_continue", kOmitEmpty));
QUELT_JSON_EXTERN(AgentUserSettings);

// Saved overrides of the runtime bundle settings.
struct RuntimeUserSettings {
  std::optional<bool> Enabled;
  std::optional<bool> UseInExec;
  std::optional<bool> AutoInstall;
  std::string Root;
  std::string Python;
  std::string Node;
  std::string NativeBin;
  std::string ManifestURL;
  std::string ArchiveURL;
  std::string ArchiveSHA256;
  std::string PipIndexURL;
  std::string NPMRegistry;

  RuntimeConfig ApplyTo(RuntimeConfig cfg) const;
};
QUELT_JSON_RECORD(RuntimeUserSettings, (Enabled, "enabled", kOmitEmpty),
                  (UseInExec, "use_in_exec", kOmitEmpty), (AutoInstall, "auto_install", kOmitEmpty),
                  (Root, "root", kOmitEmpty), (Python, "python", kOmitEmpty),
                  (Node, "node", kOmitEmpty), (NativeBin, "native_bin", kOmitEmpty),
                  (ManifestURL, "manifest_url", kOmitEmpty),
                  (ArchiveURL, "archive_url", kOmitEmpty),
                  (ArchiveSHA256, "archive_sha256", kOmitEmpty),
                  (PipIndexURL, "pip_index_url", kOmitEmpty),
                  (NPMRegistry, "npm_registry", kOmitEmpty));
QUELT_JSON_EXTERN(RuntimeUserSettings);

// The settings that record cfg: the three switches always present, empty texts left out.
RuntimeUserSettings RuntimeUserSettingsFromConfig(const RuntimeConfig& cfg);

struct RemoteControlConfig {
  bool Enabled = false;
  std::string RelayURL;
  std::string APIBasePath;
  std::string DeviceID;
  std::string Secret;
  std::string DeviceName;
  std::string MobileURL;
  int64_t LastConnectedAt = 0;  // epoch milliseconds
  std::string LastError;
};
QUELT_JSON_RECORD(RemoteControlConfig, (Enabled, "enabled", kOmitEmpty),
                  (RelayURL, "relay_url", kOmitEmpty), (APIBasePath, "api_base_path", kOmitEmpty),
                  (DeviceID, "device_id", kOmitEmpty), (Secret, "secret", kOmitEmpty),
                  (DeviceName, "device_name", kOmitEmpty), (MobileURL, "mobile_url", kOmitEmpty),
                  (LastConnectedAt, "last_connected_at", kOmitEmpty),
                  (LastError, "last_error", kOmitEmpty));
QUELT_JSON_EXTERN(RemoteControlConfig);

struct ComputerUseConfig {
  bool Enabled = false;
  std::string MCPServerName;
  std::string RuntimePath;
  std::optional<bool> VisualCursor;
  std::string LastError;
  int64_t UpdatedAt = 0;
};
QUELT_JSON_RECORD(ComputerUseConfig, (Enabled, "enabled", kOmitEmpty),
                  (MCPServerName, "mcp_server_name", kOmitEmpty),
                  (RuntimePath, "runtime_path", kOmitEmpty),
                  (VisualCursor, "visual_cursor", kOmitEmpty),
                  (LastError, "last_error", kOmitEmpty), (UpdatedAt, "updated_at", kOmitEmpty));
QUELT_JSON_EXTERN(ComputerUseConfig);

struct BrowserConnectorConfig {
  bool Enabled = false;
  std::string MCPServerName;
  std::string NodePath;
  std::string ResourcePath;
  std::string RelayHost;
  int64_t RelayPort = 0;
  std::string AgentToken;
  std::string DeviceToken;
  std::string DefaultDeviceID;
  std::string LastError;
  int64_t UpdatedAt = 0;
};
QUELT_JSON_RECORD(BrowserConnectorConfig, (Enabled, "enabled", kOmitEmpty),
                  (MCPServerName, "mcp_server_name", kOmitEmpty),
                  (NodePath, "node_path", kOmitEmpty), (ResourcePath, "resource_path", kOmitEmpty),
                  (RelayHost, "relay_host", kOmitEmpty), (RelayPort, "relay_port", kOmitEmpty),
                  (AgentToken, "agent_token", kOmitEmpty),
                  (DeviceToken, "device_token", kOmitEmpty),
                  (DefaultDeviceID, "default_device_id", kOmitEmpty),
                  (LastError, "last_error", kOmitEmpty), (UpdatedAt, "updated_at", kOmitEmpty));
QUELT_JSON_EXTERN(BrowserConnectorConfig);

struct DesktopUserSettings {
  std::string Language;
  std::string UpdateChannel;
  std::string DefaultModel;
  std::string DefaultReasoningEffort;
  std::string PermissionMode;
  std::map<std::string, bool> Permissions;
  std::map<std::string, std::string> ConnectorNotes;
  std::string HalvikSkillsAPIBase;
  std::string HalvikSkillsWebURL;
  RuntimeUserSettings Runtime;
  RemoteControlConfig RemoteControl;
  ComputerUseConfig ComputerUse;
  BrowserConnectorConfig BrowserConnector;
  std::string TaskFolder;
};
QUELT_JSON_RECORD(DesktopUserSettings, (Language, "language", kOmitEmpty),
                  (UpdateChannel, "update_channel", kOmitEmpty),
                  (DefaultModel, "default_model", kOmitEmpty),
                  (DefaultReasoningEffort, "default_reasoning_effort", kOmitEmpty),
                  (PermissionMode, "permission_mode", kOmitEmpty),
                  (Permissions, "permissions", kOmitEmpty),
                  (ConnectorNotes, "connector_notes", kOmitEmpty),
                  (HalvikSkillsAPIBase, "halvikskills_api_base", kOmitEmpty),
                  (HalvikSkillsWebURL, "halvikskills_web_url", kOmitEmpty), (Runtime, "runtime"),
                  (RemoteControl, "remote_control"), (ComputerUse, "computer_use"),
                  (BrowserConnector, "browser_connector"), (TaskFolder, "task_folder", kOmitEmpty));
QUELT_JSON_EXTERN(DesktopUserSettings);

struct MemoryUserSettings {
  bool Enabled = false;
};
QUELT_JSON_RECORD(MemoryUserSettings, (Enabled, "enabled"));
QUELT_JSON_EXTERN(MemoryUserSettings);

// The document. The provider transaction bookkeeping and the literature settings have their own
// operations ("config/provider_store.h", "config/literature.h"); here they are sections like the
// others: read with the document, so a malformed one fails the load, and left out when absent.
struct UserConfig {
  int64_t Version = 0;
  std::optional<ProviderConfig> Provider;
  std::optional<ProviderCommitState> ProviderState;
  std::optional<AgentUserSettings> Agent;
  std::optional<DesktopUserSettings> Desktop;
  std::optional<LiteratureSettings> Literature;
  std::optional<MemoryUserSettings> Memory;
  // The document's bytes as read, so that members this version does not define survive a save.
  std::string loaded;
};
QUELT_JSON_RECORD(UserConfig, (Version, "version"), (Provider, "provider", kOmitEmpty),
                  (ProviderState, "provider_state", kOmitEmpty), (Agent, "agent", kOmitEmpty),
                  (Desktop, "desktop", kOmitEmpty), (Literature, "literature", kOmitEmpty),
                  (Memory, "memory", kOmitEmpty), (loaded, kInProcessOnly));
QUELT_JSON_EXTERN(UserConfig);

// A write whose rename happened but whose durability could not be confirmed: the new document is
// in place, yet whether it survives a crash is unknown. Callers report it ("commit_unknown") and
// never retry it by themselves.
class CommitUncertainError final : public ErrorBase {
 public:
  explicit CommitUncertainError(Error err) : Err(std::move(err)) {}
  Error Err;
  std::string Message() const override {
    return "config commit requires reconciliation: " + Err.Message();
  }
  std::vector<Error> Unwrap() const override { return {Err}; }
};
bool IsCommitUncertain(const Error& err);

inline constexpr std::chrono::seconds userConfigLockTimeout{15};

// The mutex every reader and writer of the document in this process holds around the file. Not
// re-entrant: an update function must not call LoadUserConfig or UpdateUserConfig.
std::mutex& userConfigMu();

std::string UserConfigPath(std::string_view home);
Result<UserConfig> LoadUserConfig(std::string_view home);
// Reads, applies update (an error aborts with nothing written), normalises and saves. When the
// outcome is unknown (IsCommitUncertain) the saved document comes back together with the error.
struct UpdateResult {
  UserConfig Config;
  Error Err;
};
UpdateResult UpdateUserConfig(std::string_view home,
                              const std::function<Error(UserConfig&)>& update);

// For callers that already hold userConfigMu.
Result<UserConfig> loadUserConfigLocked(std::string_view home);
Error saveUserConfigLocked(std::string_view home, UserConfig& cfg);

UserConfig normalizeUserConfigForSave(UserConfig cfg);

// The cross-process lock; the release function is called exactly once.
Result<std::function<void()>> lockUserConfig(std::string_view home);

// Runs fn holding the cross-process lock and then userConfigMu, the order every writer takes
// them in, and releases both in reverse. fn reads and writes with loadUserConfigLocked and
// saveUserConfigLocked; it must not take either lock again (neither is re-entrant). A lock
// failure is returned without running fn; otherwise fn's error.
Error withUserConfigLocked(std::string_view home, const std::function<Error()>& fn);

Error writeUserConfigAtomic(std::string_view path, std::string_view data);

// The default context manager names, in order.
const std::vector<std::string>& defaultContextManagerOptions();

namespace internal {
// Replaces the directory flush done after the rename (tests make it fail); null restores it.
void SetUserConfigDirSyncForTest(std::function<Error(std::string_view dir)> sync);
}  // namespace internal

}  // namespace quelt::config
