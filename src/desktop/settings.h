// The desktop settings: one record, kept in the desktop and memory sections of the user
// configuration <home>/config.json (migrated once from the legacy <home>/desktop/settings.json).
//
// Every operation holds the store's write lock (the home's mutex, then the store's lock file) from
// its read to its write; inside, the configuration takes its own locks (.config.lock, then the
// in-process configuration mutex) and may wait up to 15 s for .config.lock, during which other
// processes wait on every desktop document.
//
// Two patch rules are intended: callers send the whole state of the records they change. A patch
// whose remote-control record carries any field replaces Enabled (false when the patch leaves it
// out), and one whose computer-use record counts replaces VisualCursor.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "config/user_config.h"
#include "desktop/store.h"

namespace quelt::desktop {

using RemoteControlSettings = config::RemoteControlConfig;
using BrowserConnectorSettings = config::BrowserConnectorConfig;

struct ComputerUseSettings {
  bool Enabled = false;
  std::string MCPServerName;
  std::string RuntimePath;
  bool VisualCursor = false;
  std::string LastError;
  int64_t UpdatedAt = 0;
};
QUELT_JSON_RECORD(ComputerUseSettings, (Enabled, "enabled", kOmitEmpty),
                  (MCPServerName, "mcp_server_name", kOmitEmpty),
                  (RuntimePath, "runtime_path", kOmitEmpty), (VisualCursor, "visual_cursor"),
                  (LastError, "last_error", kOmitEmpty), (UpdatedAt, "updated_at", kOmitEmpty));

struct Settings {
  std::string Language;
  std::string UpdateChannel;
  std::string PermissionMode;
  bool MemoryEnabled = false;
  std::string DefaultModel;
  std::string DefaultReasoningEffort;
  std::map<std::string, bool> Permissions;
  // Unset and empty differ in a patch: an engaged empty map clears the notes.
  std::optional<std::map<std::string, std::string>> ConnectorNotes;
  std::string HalvikSkillsAPIBase;
  std::string HalvikSkillsWebURL;
  RemoteControlSettings RemoteControl;
  ComputerUseSettings ComputerUse;
  BrowserConnectorSettings BrowserConnector;
  std::string TaskFolder;
};
QUELT_JSON_RECORD(Settings, (Language, "language"), (UpdateChannel, "update_channel"),
                  (PermissionMode, "permission_mode"), (MemoryEnabled, "memory_enabled"),
                  (DefaultModel, "default_model", kOmitEmpty),
                  (DefaultReasoningEffort, "default_reasoning_effort", kOmitEmpty),
                  (Permissions, "permissions"), (ConnectorNotes, "connector_notes", kOmitEmpty),
                  (HalvikSkillsAPIBase, "halvikskills_api_base", kOmitEmpty),
                  (HalvikSkillsWebURL, "halvikskills_web_url", kOmitEmpty),
                  (RemoteControl, "remote_control"), (ComputerUse, "computer_use"),
                  (BrowserConnector, "browser_connector"), (TaskFolder, "task_folder", kOmitEmpty));

// The legacy settings file inside <home>/desktop/.
inline constexpr std::string_view kLegacySettingsFile = "settings.json";

// The default endpoints: the trimmed environment variable without trailing "/" when set
// (QUELT_REMOTE_RELAY_URL, HALVIKSKILLS_API_BASE, HALVIKSKILLS_WEB_URL), else the maker's.
std::string DefaultRemoteControlRelayURL();
std::string DefaultHalvikSkillsAPIBase();
std::string DefaultHalvikSkillsWebURL();

// Every default filled in. The first read of a home without a desktop section migrates the legacy
// file (or the defaults) into config.json.
Result<Settings> GetSettings(const Store& s);
// Merges patch into the stored settings; its MemoryEnabled and DefaultReasoningEffort are ignored
// in favour of the two optional arguments. A non-empty Language must be "auto" or a supported tag.
Result<Settings> SaveSettingsPatch(const Store& s, const Settings& patch,
                                   std::optional<std::string> reasoning_effort,
                                   std::optional<bool> memory_enabled);
Result<Settings> SaveSettings(const Store& s, const Settings& settings,
                              std::optional<std::string> reasoning_effort);
// Empties the default model only.
Result<Settings> ClearDefaultModel(const Store& s);

// Replace one device record as a whole (a field left empty is emptied unless normalisation gives
// it a default); the computer-use and browser records get UpdatedAt now when it is 0.
Result<Settings> SaveComputerUse(const Store& s, ComputerUseSettings record);
Result<Settings> SaveBrowserConnector(const Store& s, BrowserConnectorSettings record);
Result<Settings> SaveRemoteControl(const Store& s, RemoteControlSettings record);
// Checks (absolute, cleaned, created, writable) and stores the task folder; blank clears it
// without touching the disk.
Result<Settings> SaveTaskFolder(const Store& s, std::string_view path);

// The read and the write; the caller holds the store's write lock.
Result<Settings> readSettingsLocked(const Store& s);
Error saveUserSettingsLocked(const Store& s, const Settings& settings);
// Deletes the legacy settings file; its absence is no error.
Error removeLegacySettingsLocked(const Store& s);

}  // namespace quelt::desktop
