#include "config/user_config.h"

#include <fcntl.h>

#include <cctype>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/custom_models.h"
#include "config/literature.h"
#include "config/provider_store.h"
#include "filelock/filelock.h"
#include "fileops/fileops.h"

namespace quelt::config {
namespace {

std::mutex& DirSyncMu() {
  static std::mutex mu;
  return mu;
}
std::function<Error(std::string_view)>& DirSyncOverride() {
  static std::function<Error(std::string_view)> sync;
  return sync;
}

Error SyncDir(std::string_view dir) {
  std::function<Error(std::string_view)> sync;
  {
    std::lock_guard<std::mutex> lock(DirSyncMu());
    sync = DirSyncOverride();
  }
  if (sync) return sync(dir);
  return fileops::SyncDirectory(dir);
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The member names a record defines, in the order it writes them, and the nested records whose
// own unknown members are kept too.
struct Schema {
  std::vector<std::string_view> names;
  std::map<std::string_view, const Schema*> children;
  // Members that are maps of records, merged entry by entry under the same key.
  std::map<std::string_view, const Schema*> entries;
  // Members that are lists of records, each merged with the old element of the same "id".
  std::map<std::string_view, const Schema*> items;
};

template <class T>
std::vector<std::string_view> NamesOf() {
  constexpr size_t kCount = json::internal::FlatNameCount<T>();
  std::vector<std::string_view> names(kCount);
  size_t n = 0;
  json::internal::CollectNames<T>(names.data(), n);
  return names;
}

const Schema& DocumentSchema() {
  static const Schema* schema = [] {
    auto* binding = new Schema{NamesOf<AccountProfileBinding>(), {}};
    auto* agent = new Schema{NamesOf<AgentUserSettings>(), {{"account_profile", binding}}};
    auto* runtime = new Schema{NamesOf<RuntimeUserSettings>(), {}};
    auto* remote = new Schema{NamesOf<RemoteControlConfig>(), {}};
    auto* computer = new Schema{NamesOf<ComputerUseConfig>(), {}};
    auto* browser = new Schema{NamesOf<BrowserConnectorConfig>(), {}};
    auto* desktop = new Schema{NamesOf<DesktopUserSettings>(),
                               {{"runtime", runtime},
                                {"remote_control", remote},
                                {"computer_use", computer},
                                {"browser_connector", browser}}};
    auto* memory = new Schema{NamesOf<MemoryUserSettings>(), {}};
    auto* session = new Schema{NamesOf<HalvikAIAuthConfig>(), {}};
    auto* third_party = new Schema{NamesOf<ThirdPartyProvider>(), {}};
    // A stored profile is a provider record itself.
    auto* provider = new Schema{NamesOf<ProviderConfig>(), {{"halvikai", session}}};
    provider->entries = {{"provider_profiles", provider}};
    provider->items = {{"third_party_providers", third_party}};
    auto* receipt = new Schema{NamesOf<ProviderReceipt>(), {}};
    auto* provider_state = new Schema{NamesOf<ProviderCommitState>(), {}};
    provider_state->entries = {{"receipts", receipt}};
    auto* zotero = new Schema{NamesOf<ZoteroCredential>(), {}};
    auto* textin = new Schema{NamesOf<TextInCredential>(), {}};
    auto* literature =
        new Schema{NamesOf<LiteratureSettings>(), {{"zotero", zotero}, {"textin", textin}}};
    return new Schema{NamesOf<UserConfig>(),
                      {{"provider", provider},
                       {"provider_state", provider_state},
                       {"agent", agent},
                       {"desktop", desktop},
                       {"literature", literature},
                       {"memory", memory}}};
  }();
  return *schema;
}

using Members = std::map<std::string, json::RawMessage>;

// The members of an object, or nothing when the bytes are not one.
std::optional<Members> ObjectMembers(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[i]))) ++i;
  if (i == bytes.size() || bytes[i] != '{') return std::nullopt;
  Members m;
  if (json::Unmarshal(bytes, &m)) return std::nullopt;
  return m;
}

// The member of m that a decode would have read for name: the exact name, else the first that
// matches it without regard to case.
const json::RawMessage* Lookup(const Members& m, std::string_view name) {
  if (auto it = m.find(std::string(name)); it != m.end()) return &it->second;
  for (const auto& [key, value] : m) {
    if (EqualFoldASCII(key, name)) return &value;
  }
  return nullptr;
}

bool Defines(const Schema& schema, std::string_view key) {
  for (std::string_view name : schema.names) {
    if (EqualFoldASCII(name, key)) return true;
  }
  return false;
}

Result<std::string> Merge(std::string_view known, std::string_view old, const Schema& schema);

// A map of records: each entry of known merged with old's entry under the same key. Entries
// known no longer has stay removed.
Result<std::string> MergeEntries(std::string_view known, std::string_view old,
                                 const Schema& schema) {
  std::optional<Members> old_members = ObjectMembers(old);
  std::optional<Members> known_members = ObjectMembers(known);
  if (!old_members || !known_members) return std::string(known);
  std::string out = "{";
  for (const auto& [key, value] : *known_members) {
    std::string merged = value.bytes;
    if (auto it = old_members->find(key); it != old_members->end() && it->second.bytes != merged) {
      QUELT_ASSIGN_OR_RETURN(merged, Merge(merged, it->second.bytes, schema));
    }
    QUELT_ASSIGN_OR_RETURN(std::string quoted, json::Marshal(key));
    if (out.size() > 1) out.push_back(',');
    out += quoted + ":" + merged;
  }
  out.push_back('}');
  return out;
}

// The raw "id" member of a record, or nothing.
std::optional<std::string> RecordID(std::string_view bytes) {
  std::optional<Members> members = ObjectMembers(bytes);
  if (!members) return std::nullopt;
  const json::RawMessage* id = Lookup(*members, "id");
  if (!id) return std::nullopt;
  return id->bytes;
}

// A list of records: each element of known merged with the element of old that has its "id".
Result<std::string> MergeItems(std::string_view known, std::string_view old, const Schema& schema) {
  std::vector<json::RawMessage> old_items;
  std::vector<json::RawMessage> known_items;
  if (json::Unmarshal(old, &old_items) || json::Unmarshal(known, &known_items)) {
    return std::string(known);
  }
  std::string out = "[";
  for (const json::RawMessage& item : known_items) {
    std::string merged = item.bytes;
    if (std::optional<std::string> id = RecordID(item.bytes)) {
      for (const json::RawMessage& prior : old_items) {
        if (RecordID(prior.bytes) != id) continue;
        if (prior.bytes != merged) {
          QUELT_ASSIGN_OR_RETURN(merged, Merge(merged, prior.bytes, schema));
        }
        break;
      }
    }
    if (out.size() > 1) out.push_back(',');
    out += merged;
  }
  out.push_back(']');
  return out;
}

// known (as this version writes it) with the members of old that schema does not define added
// after its own; nested records named by the schema are merged the same way.
Result<std::string> Merge(std::string_view known, std::string_view old, const Schema& schema) {
  std::optional<Members> old_members = ObjectMembers(old);
  std::optional<Members> known_members = ObjectMembers(known);
  if (!old_members || !known_members) return std::string(known);
  std::string out = "{";
  auto append = [&](std::string_view key, std::string_view value) -> Error {
    QUELT_ASSIGN_OR_RETURN(std::string quoted, json::Marshal(std::string(key)));
    if (out.size() > 1) out.push_back(',');
    out += quoted;
    out.push_back(':');
    out += value;
    return {};
  };
  for (std::string_view name : schema.names) {
    auto it = known_members->find(std::string(name));
    if (it == known_members->end()) continue;
    std::string value = it->second.bytes;
    // A section carried through unchanged as raw JSON already holds its unknown members, in
    // their own order.
    const json::RawMessage* prior = Lookup(*old_members, name);
    if (prior && prior->bytes != value) {
      if (auto child = schema.children.find(name); child != schema.children.end()) {
        QUELT_ASSIGN_OR_RETURN(value, Merge(value, prior->bytes, *child->second));
      } else if (auto map = schema.entries.find(name); map != schema.entries.end()) {
        QUELT_ASSIGN_OR_RETURN(value, MergeEntries(value, prior->bytes, *map->second));
      } else if (auto list = schema.items.find(name); list != schema.items.end()) {
        QUELT_ASSIGN_OR_RETURN(value, MergeItems(value, prior->bytes, *list->second));
      }
    }
    QUELT_RETURN_IF_ERROR(append(name, value));
  }
  for (const auto& [key, value] : *old_members) {
    if (!Defines(schema, key)) QUELT_RETURN_IF_ERROR(append(key, value.bytes));
  }
  out.push_back('}');
  return out;
}

Result<std::string> EncodeDocument(const UserConfig& cfg) {
  QUELT_ASSIGN_OR_RETURN(std::string known, json::Marshal(cfg));
  QUELT_ASSIGN_OR_RETURN(std::string merged, Merge(known, cfg.loaded, DocumentSchema()));
  QUELT_ASSIGN_OR_RETURN(std::string out,
                         json::MarshalIndent(json::RawMessage(std::move(merged)), "", "  "));
  out.push_back('\n');
  return out;
}

void NormalizeInPlace(UserConfig& cfg) {
  if (cfg.Version == 0) cfg.Version = 1;
  if (!cfg.Agent) cfg.Agent.emplace();
  AgentUserSettings& agent = *cfg.Agent;
  agent.Profile = std::string(TrimSpace(agent.Profile));
  if (agent.Profile.empty()) agent.Profile = "general";
  if (agent.ContextManager.empty() && agent.ContextStrategy.empty()) agent.ContextManager = "quelt";
  if (agent.ContextNote.empty()) {
    agent.ContextNote =
        "available values below are documentation only; context_manager is the active value";
  }
  if (agent.ContextOptions.empty()) agent.ContextOptions = defaultContextManagerOptions();
}

}  // namespace

bool IsCommitUncertain(const Error& err) { return As<CommitUncertainError>(err) != nullptr; }

std::mutex& userConfigMu() {
  static std::mutex mu;
  return mu;
}

const std::vector<std::string>& defaultContextManagerOptions() {
  static const std::vector<std::string> names = {"quelt",
                                                 "codex",
                                                 "claude-code",
                                                 "vanilla",
                                                 "summarize-keep-recent",
                                                 "clear-tool-output",
                                                 "iterative-summarize",
                                                 "claude-code-legacy",
                                                 "midturn",
                                                 "hermes",
                                                 "memagent",
                                                 "memagent_ccMicrocompact"};
  return names;
}

std::string UserConfigPath(std::string_view home) { return filepath::Join(home, "config.json"); }

Result<UserConfig> loadUserConfigLocked(std::string_view home) {
  const std::string path = UserConfigPath(home);
  Result<std::string> data = ReadFile(path);
  if (!data.ok()) {
    if (Is(data.err(), ErrNotExist)) return UserConfig{.Version = 1};
    return data.err();
  }
  if (data->empty()) return NewError("user config is empty");
  QUELT_ASSIGN_OR_RETURN(UserConfig cfg, decodeStoredJSON<UserConfig>(*data, path));
  if (cfg.Version == 0) cfg.Version = 1;
  // The bytes the decode accepted, so unknown members are kept from the repaired form too.
  if (ObjectMembers(*data)) {
    cfg.loaded = std::move(*data);
  } else {
    StoredRepair repair = repairStoredCustomModels(*data);
    if (repair.repaired) cfg.loaded = std::move(repair.bytes);
  }
  return cfg;
}

Result<UserConfig> LoadUserConfig(std::string_view home) {
  std::lock_guard<std::mutex> lock(userConfigMu());
  return loadUserConfigLocked(home);
}

UserConfig normalizeUserConfigForSave(UserConfig cfg) {
  NormalizeInPlace(cfg);
  return cfg;
}

Error saveUserConfigLocked(std::string_view home, UserConfig& cfg) {
  if (Error err = MkdirAll(home, 0755)) return err;
  NormalizeInPlace(cfg);
  QUELT_ASSIGN_OR_RETURN(std::string bytes, EncodeDocument(cfg));
  return writeUserConfigAtomic(UserConfigPath(home), bytes);
}

Error writeUserConfigAtomic(std::string_view path, std::string_view data) {
  QUELT_ASSIGN_OR_RETURN(File tmp, CreateTemp(filepath::Dir(path), ".config-*.tmp"));
  const std::string tmp_path = tmp.Name();
  Error err;
  if (Error e = tmp.Write(data)) {
    err = Errorf("write config: %w", e);
  } else if (Error e = tmp.Sync()) {
    err = Errorf("sync config: %w", e);
  } else if (Error e = tmp.Close()) {
    err = Errorf("close config: %w", e);
  } else {
    err = replaceUserConfigFile(tmp_path, path);
  }
  if (tmp.is_open()) tmp.Close().IgnoreError();
  // After a rename the name is gone and this finds nothing.
  Remove(tmp_path).IgnoreError();
  return err;
}

Error replaceUserConfigFile(std::string_view source, std::string_view destination) {
  if (Error err = Rename(source, destination)) return err;
  if (Error err = SyncDir(filepath::Dir(destination))) {
    return Error(std::make_shared<CommitUncertainError>(err));
  }
  return {};
}

Result<std::function<void()>> lockUserConfig(std::string_view home) {
  if (Error err = MkdirAll(home, 0700)) return err;
  QUELT_ASSIGN_OR_RETURN(File f,
                         File::Open(filepath::Join(home, ".config.lock"), O_RDWR | O_CREAT, 0600));
  Clock& clock = RealClock();
  const auto start = std::chrono::steady_clock::now();
  Error err = filelock::LockWithin(Background(), &f, userConfigLockTimeout, clock);
  const auto waited = std::chrono::steady_clock::now() - start;
  if (waited > std::chrono::seconds(1)) {
    log::Warn("waited for config lock", "waited_ms",
              std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), "error",
              err ? err.Message() : std::string("none"));
  }
  if (err) {
    f.Close().IgnoreError();
    return Errorf("config.json is in use by another Quelt process: %w", err);
  }
  auto held = std::make_shared<File>(std::move(f));
  return std::function<void()>([held] {
    filelock::Unlock(held.get()).IgnoreError();
    held->Close().IgnoreError();
  });
}

Error withUserConfigLocked(std::string_view home, const std::function<Error()>& fn) {
  Result<std::function<void()>> release = lockUserConfig(home);
  if (!release.ok()) return release.err();
  Error err;
  {
    std::lock_guard<std::mutex> lock(userConfigMu());
    err = fn();
  }
  (*release)();
  return err;
}

UpdateResult UpdateUserConfig(std::string_view home,
                              const std::function<Error(UserConfig&)>& update) {
  UpdateResult out;
  out.Err = withUserConfigLocked(home, [&]() -> Error {
    QUELT_ASSIGN_OR_RETURN(UserConfig cfg, loadUserConfigLocked(home));
    if (Error err = update(cfg)) return err;
    UserConfig doc = normalizeUserConfigForSave(std::move(cfg));
    Error save_err = saveUserConfigLocked(home, doc);
    if (!save_err || IsCommitUncertain(save_err)) out.Config = std::move(doc);
    return save_err;
  });
  return out;
}

RuntimeConfig RuntimeUserSettings::ApplyTo(RuntimeConfig cfg) const {
  if (Enabled) cfg.Enabled = *Enabled;
  if (UseInExec) cfg.UseInExec = *UseInExec;
  if (AutoInstall) cfg.AutoInstall = *AutoInstall;
  auto set = [](std::string& dst, const std::string& src) {
    if (!src.empty()) dst = src;
  };
  set(cfg.Root, Root);
  set(cfg.Python, Python);
  set(cfg.Node, Node);
  set(cfg.NativeBin, NativeBin);
  set(cfg.ManifestURL, ManifestURL);
  set(cfg.ArchiveURL, ArchiveURL);
  set(cfg.ArchiveSHA256, ArchiveSHA256);
  set(cfg.PipIndexURL, PipIndexURL);
  set(cfg.NPMRegistry, NPMRegistry);
  return cfg;
}

RuntimeUserSettings RuntimeUserSettingsFromConfig(const RuntimeConfig& cfg) {
  return RuntimeUserSettings{.Enabled = cfg.Enabled,
                             .UseInExec = cfg.UseInExec,
                             .AutoInstall = cfg.AutoInstall,
                             .Root = cfg.Root,
                             .Python = cfg.Python,
                             .Node = cfg.Node,
                             .NativeBin = cfg.NativeBin,
                             .ManifestURL = cfg.ManifestURL,
                             .ArchiveURL = cfg.ArchiveURL,
                             .ArchiveSHA256 = cfg.ArchiveSHA256,
                             .PipIndexURL = cfg.PipIndexURL,
                             .NPMRegistry = cfg.NPMRegistry};
}

AgentConfig AgentUserSettings::ApplyTo(AgentConfig cfg) const {
  std::string_view profile = TrimSpace(Profile);
  if (!profile.empty()) cfg.Profile = std::string(profile);
  if (!ContextStrategy.empty()) cfg.ContextManager = ContextStrategy;
  if (!ContextManager.empty()) cfg.ContextManager = ContextManager;
  if (ToolDeferral) cfg.ToolDeferral = *ToolDeferral;
  if (GoalAutoContinue) cfg.GoalAutoContinue = *GoalAutoContinue;
  return cfg;
}

namespace internal {
void SetUserConfigDirSyncForTest(std::function<Error(std::string_view dir)> sync) {
  std::lock_guard<std::mutex> lock(DirSyncMu());
  DirSyncOverride() = std::move(sync);
}
}  // namespace internal

// The JSON codecs of the records in "config/user_config.h", compiled once here.
QUELT_JSON_INSTANTIATE(AccountProfileBinding);
QUELT_JSON_INSTANTIATE(AgentUserSettings);
QUELT_JSON_INSTANTIATE(RuntimeUserSettings);
QUELT_JSON_INSTANTIATE(RemoteControlConfig);
QUELT_JSON_INSTANTIATE(ComputerUseConfig);
QUELT_JSON_INSTANTIATE(BrowserConnectorConfig);
QUELT_JSON_INSTANTIATE(DesktopUserSettings);
QUELT_JSON_INSTANTIATE(MemoryUserSettings);
QUELT_JSON_INSTANTIATE(UserConfig);

}  // namespace quelt::config
