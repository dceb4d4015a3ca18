/*
 * Reads and saves the desktop settings, which live in the Desktop section of the user
 * configuration, with the memory switch in a section beside it. A read starts from defaults, lays
 * the stored section over them and normalizes the result; without a section it takes the legacy
 * file and tries to move it into the configuration. A save reads the current settings, changes
 * part of them and writes the section back, all under one hold of the store's write lock.
 * Functions with Locked in their name leave taking that lock to the caller.
 */
#include "desktop/settings.h"

#include <fcntl.h>

#include "base/crypto.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "localization/localization.h"

namespace quelt::desktop {
namespace {

constexpr std::string_view kMakerRelayURL = "https://relay.halvikai.com";
constexpr std::string_view kMakerSkillMarket = "https://skills.halvikai.com";
constexpr std::string_view kDefaultRemoteAPIBasePath = "/v1/quelt/remote";

// Strips outer spaces and then trailing slashes: "/v1/x/ " becomes "/v1/x", and "/" alone becomes
// empty, which the callers treat as not set.
std::string trimSlashes(std::string_view v) {
  std::string out(TrimSpace(v));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string trimmed(std::string_view v) { return std::string(TrimSpace(v)); }

// The environment wins over the built-in address. It is read on each call, so the result is not
// fixed at startup.
std::string endpoint(std::string_view var, std::string_view fallback) {
  std::string v = trimmed(Getenv(var));
  if (v.empty()) return std::string(fallback);
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

// The names listed here are also the minimum for a read, because normalizeSettings adds those that
// the stored map lacks.
std::map<std::string, bool> defaultPermissions() {
  return {{"browser", false}, {"desktop", false},   {"downloads", false},
          {"files", true},    {"filesystem", true}, {"mcp", false},
          {"network", true},  {"shell", false},     {"clipboard", false}};
}

Settings defaultSettings() {
  Settings s;
  // This value survives when the legacy file has no language key. A stored section or file with an
  // empty language ends up as "zh-CN" instead.
  s.Language = "auto";
  s.UpdateChannel = "internal";
  s.PermissionMode = "confirm";
  s.Permissions = defaultPermissions();
  s.HalvikSkillsAPIBase = DefaultHalvikSkillsAPIBase();
  s.HalvikSkillsWebURL = DefaultHalvikSkillsWebURL();
  s.RemoteControl.RelayURL = DefaultRemoteControlRelayURL();
  s.RemoteControl.APIBasePath = std::string(kDefaultRemoteAPIBasePath);
  s.ComputerUse.MCPServerName = "computer-use";
  s.ComputerUse.VisualCursor = true;
  s.BrowserConnector.MCPServerName = "remote_browser";
  s.BrowserConnector.RelayHost = "127.0.0.1";
  s.BrowserConnector.RelayPort = 8765;
  return s;
}

// Defaults are filled in after trimming, so a relay address of spaces or of a single slash counts
// as empty too.
void normalizeRemoteControl(RemoteControlSettings& rc) {
  rc.RelayURL = trimSlashes(rc.RelayURL);
  if (rc.RelayURL.empty()) rc.RelayURL = DefaultRemoteControlRelayURL();
  rc.APIBasePath = trimSlashes(rc.APIBasePath);
  if (rc.APIBasePath.empty()) rc.APIBasePath = std::string(kDefaultRemoteAPIBasePath);
  for (std::string* f : {&rc.DeviceID, &rc.Secret, &rc.DeviceName, &rc.MobileURL, &rc.LastError}) {
    *f = trimmed(*f);
  }
}

void normalizeComputerUse(ComputerUseSettings& cu) {
  cu.MCPServerName = trimmed(cu.MCPServerName);
  if (cu.MCPServerName.empty()) cu.MCPServerName = "computer-use";
  cu.RuntimePath = trimmed(cu.RuntimePath);
  cu.LastError = trimmed(cu.LastError);
}

void normalizeBrowserConnector(BrowserConnectorSettings& bc) {
  bc.MCPServerName = trimmed(bc.MCPServerName);
  if (bc.MCPServerName.empty()) bc.MCPServerName = "remote_browser";
  bc.NodePath = trimmed(bc.NodePath);
  bc.ResourcePath = trimmed(bc.ResourcePath);
  bc.RelayHost = trimmed(bc.RelayHost);
  if (bc.RelayHost.empty()) bc.RelayHost = "127.0.0.1";
  if (bc.RelayPort <= 0) bc.RelayPort = 8765;
  for (std::string* f : {&bc.AgentToken, &bc.DeviceToken, &bc.DefaultDeviceID, &bc.LastError}) {
    *f = trimmed(*f);
  }
}

// Fills empty fields and leaves set ones alone apart from trimming the three records, so running
// it on settings that are already normal changes nothing.
void normalizeSettings(Settings& s) {
  const Settings d = defaultSettings();
  if (s.Language.empty()) s.Language = d.Language;
  if (s.UpdateChannel.empty()) s.UpdateChannel = d.UpdateChannel;
  if (s.PermissionMode.empty()) s.PermissionMode = d.PermissionMode;
  if (s.HalvikSkillsAPIBase.empty()) s.HalvikSkillsAPIBase = d.HalvikSkillsAPIBase;
  if (s.HalvikSkillsWebURL.empty()) s.HalvikSkillsWebURL = d.HalvikSkillsWebURL;
  // try_emplace does not overwrite: a stored "shell" set to true stays true, while a missing one
  // gets the default false.
  for (const auto& [name, on] : d.Permissions) s.Permissions.try_emplace(name, on);

  normalizeRemoteControl(s.RemoteControl);
  normalizeComputerUse(s.ComputerUse);
  normalizeBrowserConnector(s.BrowserConnector);
}

// Lays the stored section over s. For most strings an empty value counts as absent and keeps what
// s holds; language, remote control and task folder are overwritten in any case.
void applyDesktopUserSettings(Settings& s, const config::DesktopUserSettings& d) {
  s.Language = d.Language.empty() ? "zh-CN" : d.Language;
  auto take = [](std::string& dst, const std::string& src) {
    if (!src.empty()) dst = src;
  };
  take(s.UpdateChannel, d.UpdateChannel);
  take(s.DefaultModel, d.DefaultModel);
  take(s.DefaultReasoningEffort, d.DefaultReasoningEffort);
  take(s.PermissionMode, d.PermissionMode);
  take(s.HalvikSkillsAPIBase, d.HalvikSkillsAPIBase);
  take(s.HalvikSkillsWebURL, d.HalvikSkillsWebURL);
  // The configuration's maps cannot tell absent from empty; an empty one counts as absent.
  if (!d.Permissions.empty()) s.Permissions = d.Permissions;
  if (!d.ConnectorNotes.empty()) s.ConnectorNotes = d.ConnectorNotes;
  // Taken over whole, even when blank. The normalization that follows in a read puts the relay
  // address and base path back.
  s.RemoteControl = d.RemoteControl;
  const config::ComputerUseConfig& cu = d.ComputerUse;
  // A record with nothing set counts as never saved, and the defaults stay. VisualCursor is
  // optional in the configuration, so a stored false still differs from no value.
  if (cu.Enabled || !cu.MCPServerName.empty() || !cu.RuntimePath.empty() || !cu.LastError.empty() ||
      cu.VisualCursor.has_value() || cu.UpdatedAt != 0) {
    s.ComputerUse.Enabled = cu.Enabled;
    s.ComputerUse.MCPServerName = cu.MCPServerName;
    s.ComputerUse.RuntimePath = cu.RuntimePath;
    s.ComputerUse.LastError = cu.LastError;
    s.ComputerUse.UpdatedAt = cu.UpdatedAt;
    if (cu.VisualCursor) s.ComputerUse.VisualCursor = *cu.VisualCursor;
  }
  const config::BrowserConnectorConfig& bc = d.BrowserConnector;
  if (bc.Enabled || !bc.MCPServerName.empty() || !bc.NodePath.empty() || !bc.ResourcePath.empty() ||
      !bc.AgentToken.empty() || !bc.DeviceToken.empty() || !bc.DefaultDeviceID.empty() ||
      !bc.LastError.empty() || bc.UpdatedAt != 0) {
    // The record is copied whole, so a blank server name, host or port replaces the default here
    // and is filled again by normalizeBrowserConnector.
    s.BrowserConnector = bc;
  }
  s.TaskFolder = d.TaskFolder;
}

// The section's Runtime is not set here, because it is not taken from Settings;
// saveUserSettingsLocked carries it over from the stored section.
config::DesktopUserSettings toDesktopUserSettings(const Settings& s) {
  config::DesktopUserSettings d;
  d.Language = s.Language;
  d.UpdateChannel = s.UpdateChannel;
  d.DefaultModel = s.DefaultModel;
  d.DefaultReasoningEffort = s.DefaultReasoningEffort;
  d.PermissionMode = s.PermissionMode;
  d.Permissions = s.Permissions;
  // Missing notes are written as an empty map, which the next read treats as absent again.
  d.ConnectorNotes = s.ConnectorNotes.value_or(std::map<std::string, std::string>{});
  d.HalvikSkillsAPIBase = s.HalvikSkillsAPIBase;
  d.HalvikSkillsWebURL = s.HalvikSkillsWebURL;
  d.RemoteControl = s.RemoteControl;
  d.ComputerUse = config::ComputerUseConfig{.Enabled = s.ComputerUse.Enabled,
                                            .MCPServerName = s.ComputerUse.MCPServerName,
                                            .RuntimePath = s.ComputerUse.RuntimePath,
                                            .VisualCursor = s.ComputerUse.VisualCursor,
                                            .LastError = s.ComputerUse.LastError,
                                            .UpdatedAt = s.ComputerUse.UpdatedAt};
  d.BrowserConnector = s.BrowserConnector;
  d.TaskFolder = s.TaskFolder;
  return d;
}

// Needs cfg.Desktop to be set, which the callers check first. Without a Memory section the switch
// keeps the value already in s.
void applyStored(Settings& s, const config::UserConfig& cfg) {
  applyDesktopUserSettings(s, *cfg.Desktop);
  if (cfg.Memory) s.MemoryEnabled = cfg.Memory->Enabled;
}

// Accepts "auto" and names that are already in their normal form. A spelling that Normalize would
// change is refused, not corrected.
bool supportedLanguage(std::string_view lang) {
  return lang == "auto" || localization::Normalize(lang) == lang;
}

}  // namespace

std::string DefaultRemoteControlRelayURL() {
  return endpoint("QUELT_REMOTE_RELAY_URL", kMakerRelayURL);
}
std::string DefaultHalvikSkillsAPIBase() {
  return endpoint("HALVIKSKILLS_API_BASE", kMakerSkillMarket);
}
std::string DefaultHalvikSkillsWebURL() {
  return endpoint("HALVIKSKILLS_WEB_URL", kMakerSkillMarket);
}

// Even this read may write, since it moves legacy settings into the configuration; that is why the
// caller must hold the write lock.
Result<Settings> readSettingsLocked(const Store& s) {
  Settings out = defaultSettings();
  QUELT_ASSIGN_OR_RETURN(config::UserConfig cfg, config::LoadUserConfig(s.home()));
  // Once the configuration has a section, the legacy file is no longer looked at.
  if (cfg.Desktop) {
    applyStored(out, cfg);
    normalizeSettings(out);
    return out;
  }
  // The legacy file decodes over the defaults: absent keys keep them, permissions merge.
  QUELT_RETURN_IF_ERROR(s.readJSON(kLegacySettingsFile, &out));
  // An absent key has kept "auto" from the defaults, so the language is empty here only if the
  // file says so.
  if (out.Language.empty()) out.Language = "zh-CN";
  normalizeSettings(out);
  const config::DesktopUserSettings section = toDesktopUserSettings(out);
  config::UpdateResult updated = config::UpdateUserConfig(s.home(), [&](config::UserConfig& c) {
    // The section is checked again inside the update, because one may have appeared since the load
    // above. An existing section wins over the legacy values.
    if (!c.Desktop) c.Desktop = section;
    return Error();
  });
  if (updated.Err) return out;  // served from the legacy settings; migrated on a later read
  // The file goes only after the update has succeeded, as until then it is the one stored copy. If
  // the removal fails, the new section still takes precedence on the next read.
  Remove(filepath::Join(s.dir(), kLegacySettingsFile)).IgnoreError();
  // Applies what the configuration really holds now, which may be a section that was already there
  // and not the one built above.
  if (updated.Config.Desktop) applyStored(out, updated.Config);
  return out;
}

Error saveUserSettingsLocked(const Store& s, const Settings& settings) {
  config::DesktopUserSettings section = toDesktopUserSettings(settings);
  return config::UpdateUserConfig(
             s.home(),
             [&](config::UserConfig& c) {
               // Copied from the configuration being updated, inside the callback, so that
               // replacing the section does not wipe a value that Settings does not carry.
               if (c.Desktop) section.Runtime = c.Desktop->Runtime;
               c.Desktop = section;
               c.Memory = config::MemoryUserSettings{.Enabled = settings.MemoryEnabled};
               return Error();
             })
      .Err;
}

// A file that is already gone counts as success. The savers call this after the new section is
// written, so a failed write leaves the old file in place.
Error removeLegacySettingsLocked(const Store& s) {
  Error err = Remove(filepath::Join(s.dir(), kLegacySettingsFile));
  if (err && !Is(err, ErrNotExist)) return err;
  return {};
}

// Takes the write lock although it only reads for the caller, because the read may migrate the
// legacy file.
Result<Settings> GetSettings(const Store& s) {
  QUELT_ASSIGN_OR_RETURN(Store::WriteLock lock, s.lockForWrite());
  return readSettingsLocked(s);
}

// Merges a partial change into the current settings. An empty string means "leave as it is", so
// plain fields cannot be cleared this way; the two optionals can tell "not given" from "empty" or
// "off".
Result<Settings> SaveSettingsPatch(const Store& s, const Settings& patch,
                                   std::optional<std::string> reasoning_effort,
                                   std::optional<bool> memory_enabled) {
  // Checked before the lock is taken and before the first change, so a refused language leaves the
  // stored settings untouched.
  if (!patch.Language.empty() && !supportedLanguage(patch.Language)) {
    return NewError(Sprintf("unsupported language preference: %q", patch.Language));
  }
  QUELT_ASSIGN_OR_RETURN(Store::WriteLock lock, s.lockForWrite());
  QUELT_ASSIGN_OR_RETURN(Settings cur, readSettingsLocked(s));
  if (!patch.Language.empty()) cur.Language = patch.Language;
  if (!patch.UpdateChannel.empty()) cur.UpdateChannel = patch.UpdateChannel;
  if (!patch.PermissionMode.empty()) cur.PermissionMode = patch.PermissionMode;
  if (std::string m = trimmed(patch.DefaultModel); !m.empty()) cur.DefaultModel = m;
  // A given but blank value clears the effort, whereas a blank model in the line above is ignored;
  // ClearDefaultModel exists for that case.
  if (reasoning_effort) cur.DefaultReasoningEffort = trimmed(*reasoning_effort);
  if (memory_enabled) cur.MemoryEnabled = *memory_enabled;
  // Permissions merge by name, so names missing from the patch keep their value. The connector
  // notes below are replaced as a whole.
  for (const auto& [name, on] : patch.Permissions) cur.Permissions[name] = on;
  if (patch.ConnectorNotes) cur.ConnectorNotes = *patch.ConnectorNotes;
  if (std::string v = trimSlashes(patch.HalvikSkillsAPIBase); !v.empty()) {
    cur.HalvikSkillsAPIBase = v;
  }
  if (std::string v = trimSlashes(patch.HalvikSkillsWebURL); !v.empty()) {
    cur.HalvikSkillsWebURL = v;
  }

  const RemoteControlSettings& rp = patch.RemoteControl;
  // A patch whose only content is Enabled = false looks the same as no patch and is passed over.
  // Once another field is set, Enabled is taken as given, so leaving it out then switches remote
  // control off.
  if (rp.Enabled || !rp.RelayURL.empty() || !rp.APIBasePath.empty() || !rp.DeviceID.empty() ||
      !rp.Secret.empty() || !rp.DeviceName.empty() || !rp.MobileURL.empty() ||
      rp.LastConnectedAt != 0 || !rp.LastError.empty()) {
    RemoteControlSettings& rc = cur.RemoteControl;
    rc.Enabled = rp.Enabled;
    if (std::string v = trimSlashes(rp.RelayURL); !v.empty()) rc.RelayURL = v;
    if (std::string v = trimSlashes(rp.APIBasePath); !v.empty()) rc.APIBasePath = v;
    auto take = [](std::string& dst, const std::string& src) {
      if (std::string v = trimmed(src); !v.empty()) dst = v;
    };
    take(rc.DeviceID, rp.DeviceID);
    take(rc.Secret, rp.Secret);
    take(rc.DeviceName, rp.DeviceName);
    take(rc.MobileURL, rp.MobileURL);
    if (rp.LastConnectedAt != 0) rc.LastConnectedAt = rp.LastConnectedAt;
    if (!rp.LastError.empty()) rc.LastError = rp.LastError;
  }

  const ComputerUseSettings& cp = patch.ComputerUse;
  // VisualCursor is not part of this test, but it is copied along with Enabled as soon as one of
  // the tested fields is set.
  if (cp.Enabled || !cp.MCPServerName.empty() || !cp.RuntimePath.empty() || !cp.LastError.empty() ||
      cp.UpdatedAt != 0) {
    ComputerUseSettings& cu = cur.ComputerUse;
    cu.Enabled = cp.Enabled;
    cu.VisualCursor = cp.VisualCursor;
    if (std::string v = trimmed(cp.MCPServerName); !v.empty()) cu.MCPServerName = v;
    if (std::string v = trimmed(cp.RuntimePath); !v.empty()) cu.RuntimePath = v;
    if (std::string v = trimmed(cp.LastError); !v.empty()) cu.LastError = v;
    if (cp.UpdatedAt != 0) cu.UpdatedAt = cp.UpdatedAt;
    if (cu.MCPServerName.empty()) cu.MCPServerName = "computer-use";
  }

  // Save first, remove second: if the save fails, the legacy file is still there.
  QUELT_RETURN_IF_ERROR(saveUserSettingsLocked(s, cur));
  QUELT_RETURN_IF_ERROR(removeLegacySettingsLocked(s));
  return cur;
}

// Passes no memory value, so the stored memory switch stays as it is.
Result<Settings> SaveSettings(const Store& s, const Settings& settings,
                              std::optional<std::string> reasoning_effort) {
  return SaveSettingsPatch(s, settings, std::move(reasoning_effort), std::nullopt);
}

Result<Settings> ClearDefaultModel(const Store& s) {
  QUELT_ASSIGN_OR_RETURN(Store::WriteLock lock, s.lockForWrite());
  QUELT_ASSIGN_OR_RETURN(Settings cur, readSettingsLocked(s));
  cur.DefaultModel.clear();
  QUELT_RETURN_IF_ERROR(saveUserSettingsLocked(s, cur));
  QUELT_RETURN_IF_ERROR(removeLegacySettingsLocked(s));
  return cur;
}

// --- Connector and device records, task folder ---------------------------------------------

namespace {

// Replaces one record (through put) under the write lock, then drops the legacy file.
template <class Put>
Result<Settings> saveRecord(const Store& s, Put put) {
  // One lock covers reading, changing and writing, so an edit made by another holder of the lock
  // cannot slip in between and be lost.
  QUELT_ASSIGN_OR_RETURN(Store::WriteLock lock, s.lockForWrite());
  QUELT_ASSIGN_OR_RETURN(Settings cur, readSettingsLocked(s));
  put(cur);
  QUELT_RETURN_IF_ERROR(saveUserSettingsLocked(s, cur));
  QUELT_RETURN_IF_ERROR(removeLegacySettingsLocked(s));
  return cur;
}

}  // namespace

// Replaces the stored record whole, unlike a patch: an empty path or error clears the old one, and
// just the server name falls back to its default. A caller's own UpdatedAt is kept; 0 means now.
Result<Settings> SaveComputerUse(const Store& s, ComputerUseSettings record) {
  normalizeComputerUse(record);
  if (record.UpdatedAt == 0) record.UpdatedAt = Time::Now().UnixMilli();
  return saveRecord(s, [&](Settings& cur) { cur.ComputerUse = record; });
}

// The tokens and device id are replaced as well, so a caller that wants to keep them must pass
// them in again.
Result<Settings> SaveBrowserConnector(const Store& s, BrowserConnectorSettings record) {
  normalizeBrowserConnector(record);
  if (record.UpdatedAt == 0) record.UpdatedAt = Time::Now().UnixMilli();
  return saveRecord(s, [&](Settings& cur) { cur.BrowserConnector = record; });
}

// Can switch remote control off with a plain Enabled = false, which SaveSettingsPatch would pass
// over. No time stamp is set.
Result<Settings> SaveRemoteControl(const Store& s, RemoteControlSettings record) {
  normalizeRemoteControl(record);
  return saveRecord(s, [&](Settings& cur) { cur.RemoteControl = record; });
}

// A blank path skips the checks and clears the folder. Any other path must be absolute and
// writable before it is stored.
Result<Settings> SaveTaskFolder(const Store& s, std::string_view path) {
  std::string folder = trimmed(path);
  if (!folder.empty()) {
    if (folder.front() != '/') return NewError("任务文件夹必须是绝对路径");
    // Resolves dots and doubled slashes, so "/a/../b/" is created and stored as "/b".
    folder = filepath::Clean(folder);
    if (Error err = MkdirAll(folder, 0755)) {
      return WrapWithText("无法创建任务文件夹：" + err.Message(), {err});
    }
    // Creating a real file shows whether the folder can be written to, which mode bits alone do
    // not tell, for example on a read-only mount. With O_EXCL and a random name no existing file
    // is opened or changed.
    const std::string probe = filepath::Join(folder, ".quelt-write-check-" + RandomHex(8));
    Result<File> f = File::Open(probe, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!f.ok()) return WrapWithText("任务文件夹不可写：" + f.err().Message(), {f.err()});
    f->Close().IgnoreError();
    Remove(probe).IgnoreError();
  }
  // The lock is taken after the folder checks, so a slow disk does not hold up other users of the
  // store.
  QUELT_ASSIGN_OR_RETURN(Store::WriteLock lock, s.lockForWrite());
  QUELT_ASSIGN_OR_RETURN(Settings cur, readSettingsLocked(s));
  cur.TaskFolder = folder;
  QUELT_RETURN_IF_ERROR(saveUserSettingsLocked(s, cur));
  return cur;
}

}  // namespace quelt::desktop
