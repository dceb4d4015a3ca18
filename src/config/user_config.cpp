#include "config/user_config.h"

#include <fcntl.h>

#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/custom_models.h"
#include "filelock/filelock.h"
#include "fileops/atomic_file.h"
#include "fileops/fileops.h"

namespace quelt::config {
namespace {

// Never destroyed: a config write may still run while the process exits.
std::mutex& DirSyncMu() {
  static std::mutex& mu = *new std::mutex;
  return mu;
}
std::function<Error(std::string_view)>& DirSyncOverride() {
  static auto& sync = *new std::function<Error(std::string_view)>;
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

// How the rewrite of a record treats its members: it writes what this version knows and adds
// back the members of the old bytes that the record does not define, inside the members that
// nest records too. The nesting comes from the field tables; a member nests
//   a record        (itself, or an optional one): merged member by member;
//   a map of them   (or an optional one): each entry merged with the old entry under its key;
//   a list of them  (or an optional one): each element merged with the old element of the same
//                   "id", when the element's record has such a member.
struct Schema {
  enum class Nesting { kNone, kRecord, kEntries, kItems };
  struct Member {
    Nesting nesting = Nesting::kNone;
    const Schema& (*schema)() = nullptr;  // the nested record's
  };
  std::span<const std::string_view> names;  // json::FieldNames of the record
  std::vector<Member> members;              // by index into names
  // The index of the member named "id", for lists of this record.
  std::optional<size_t> id;
};

template <class T>
const Schema& SchemaOf();

template <class M>
struct NestingOf {
  static constexpr Schema::Member Get() { return {}; }
};
template <json::Record R>
struct NestingOf<R> {
  static constexpr Schema::Member Get() { return {Schema::Nesting::kRecord, &SchemaOf<R>}; }
};
template <class M>
struct NestingOf<std::optional<M>> : NestingOf<M> {};
template <class K, json::Record R, class C, class A>
struct NestingOf<std::map<K, R, C, A>> {
  static constexpr Schema::Member Get() { return {Schema::Nesting::kEntries, &SchemaOf<R>}; }
};
template <json::Record R, class A>
struct NestingOf<std::vector<R, A>> {
  static constexpr Schema::Member Get() { return {Schema::Nesting::kItems, &SchemaOf<R>}; }
};

// Built on first use; nested schemas are reached through functions, so records that nest
// themselves (stored provider profiles) need no special case.
template <class T>
const Schema& SchemaOf() {
  static const Schema schema = [] {
    Schema s;
    s.names = json::FieldNames<T>();
    json::VisitFields<T>([&](auto field) {
      using F = decltype(field);
      if (F::kName == "id") s.id = s.members.size();
      s.members.push_back(NestingOf<typename F::Member>::Get());
    });
    return s;
  }();
  return schema;
}

// An object's members in the order they appear, repeated keys included, as a decode meets them.
struct OrderedMembers {
  std::vector<std::pair<std::string, json::RawMessage>> items;
};

void DecodeJSON(json::Reader& r, OrderedMembers& m) {
  if (r.Peek() != json::Kind::kObject) {
    r.Mismatch<OrderedMembers>();
    return;
  }
  r.ForEachMember([&](std::string_view key) {
    std::string name(key);
    m.items.emplace_back(std::move(name), json::RawMessage(std::string(r.RawValue())));
  });
}

// The members of an object, or nothing when the bytes are not one.
std::optional<OrderedMembers> ObjectMembers(std::string_view bytes) {
  OrderedMembers m;
  if (json::Unmarshal(bytes, &m)) return std::nullopt;
  return m;
}

// An old record's bytes sorted by the decoder's key matching: for each member of the schema the
// value a decode reads for it (the last key that selects it), and the members it does not define
// (by key, the last of a repeated key).
struct OldRecord {
  std::vector<const json::RawMessage*> values;
  std::map<std::string, const json::RawMessage*> unknown;
};

OldRecord SortOld(const OrderedMembers& old, const Schema& schema) {
  OldRecord out;
  out.values.assign(schema.names.size(), nullptr);
  for (const auto& [key, value] : old.items) {
    if (std::optional<size_t> i = json::MatchKey(schema.names, key)) {
      out.values[*i] = &value;
    } else {
      out.unknown.insert_or_assign(key, &value);
    }
  }
  return out;
}

// The "id" a decode reads from a record's bytes, or nothing.
std::optional<std::string> RecordID(std::string_view bytes, const Schema& schema) {
  if (!schema.id) return std::nullopt;
  std::optional<OrderedMembers> members = ObjectMembers(bytes);
  if (!members) return std::nullopt;
  const json::RawMessage* id = SortOld(*members, schema).values[*schema.id];
  if (!id) return std::nullopt;
  return id->bytes;
}

Result<std::string> Merge(std::string_view known, std::string_view old, const Schema& schema);

// A map of records: each entry of known merged with old's entry under the same key. Entries
// known no longer has stay removed.
Result<std::string> MergeEntries(std::string_view known, std::string_view old,
                                 const Schema& schema) {
  std::map<std::string, json::RawMessage> old_entries;
  std::optional<OrderedMembers> known_entries = ObjectMembers(known);
  if (json::Unmarshal(old, &old_entries) || !known_entries) return std::string(known);
  std::string out = "{";
  for (const auto& [key, value] : known_entries->items) {
    std::string merged = value.bytes;
    if (auto it = old_entries.find(key); it != old_entries.end() && it->second.bytes != merged) {
      QUELT_ASSIGN_OR_RETURN(merged, Merge(merged, it->second.bytes, schema));
    }
    QUELT_ASSIGN_OR_RETURN(std::string quoted, json::Marshal(key));
    if (out.size() > 1) out.push_back(',');
    out += quoted + ":" + merged;
  }
  out.push_back('}');
  return out;
}

// A list of records: each element of known merged with the element of old that has its "id".
Result<std::string> MergeItems(std::string_view known, std::string_view old, const Schema& schema) {
  std::vector<json::RawMessage> old_items;
  std::vector<json::RawMessage> known_items;
  if (!schema.id || json::Unmarshal(old, &old_items) || json::Unmarshal(known, &known_items)) {
    return std::string(known);
  }
  std::string out = "[";
  for (const json::RawMessage& item : known_items) {
    std::string merged = item.bytes;
    if (std::optional<std::string> id = RecordID(item.bytes, schema)) {
      for (const json::RawMessage& prior : old_items) {
        if (RecordID(prior.bytes, schema) != id) continue;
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

// A member's value as this version writes it merged with its old value, by what the member nests.
Result<std::string> MergeMember(const Schema::Member& member, std::string_view known,
                                std::string_view old) {
  switch (member.nesting) {
    case Schema::Nesting::kRecord:
      return Merge(known, old, member.schema());
    case Schema::Nesting::kEntries:
      return MergeEntries(known, old, member.schema());
    case Schema::Nesting::kItems:
      return MergeItems(known, old, member.schema());
    case Schema::Nesting::kNone:
      break;
  }
  return std::string(known);
}

// known (as this version writes it) with the members of old that schema does not define added
// after its own; nested records are merged the same way.
Result<std::string> Merge(std::string_view known, std::string_view old, const Schema& schema) {
  std::optional<OrderedMembers> old_members = ObjectMembers(old);
  std::optional<OrderedMembers> known_members = ObjectMembers(known);
  if (!old_members || !known_members) return std::string(known);
  const OldRecord prior = SortOld(*old_members, schema);
  std::string out = "{";
  auto append = [&](std::string_view key, std::string_view value) -> Error {
    QUELT_ASSIGN_OR_RETURN(std::string quoted, json::Marshal(std::string(key)));
    if (out.size() > 1) out.push_back(',');
    out += quoted;
    out.push_back(':');
    out += value;
    return {};
  };
  // This version writes its members once each, under their own names.
  for (const auto& [key, known_value] : known_members->items) {
    std::string value = known_value.bytes;
    std::optional<size_t> i = json::MatchKey(schema.names, key);
    const json::RawMessage* old_value = i ? prior.values[*i] : nullptr;
    // A section carried through unchanged already holds its unknown members, in their own order.
    if (old_value && old_value->bytes != value) {
      QUELT_ASSIGN_OR_RETURN(value, MergeMember(schema.members[*i], value, old_value->bytes));
    }
    QUELT_RETURN_IF_ERROR(append(key, value));
  }
  for (const auto& [key, value] : prior.unknown) QUELT_RETURN_IF_ERROR(append(key, value->bytes));
  out.push_back('}');
  return out;
}

Result<std::string> EncodeDocument(const UserConfig& cfg) {
  QUELT_ASSIGN_OR_RETURN(std::string known, json::Marshal(cfg));
  QUELT_ASSIGN_OR_RETURN(std::string merged, Merge(known, cfg.loaded, SchemaOf<UserConfig>()));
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
  fileops::ReplaceOptions options;
  options.temp_pattern = ".config-*.tmp";
  options.steps.flush_folder = SyncDir;
  fileops::ReplaceStage failed_at = fileops::ReplaceStage::kNone;
  Error err = fileops::ReplaceFile(
      path, [data](File& f) { return f.Write(data); }, options, &failed_at);
  switch (failed_at) {
    case fileops::ReplaceStage::kWrite:
      return Errorf("write config: %w", err);
    case fileops::ReplaceStage::kFlush:
      return Errorf("sync config: %w", err);
    case fileops::ReplaceStage::kClose:
      return Errorf("close config: %w", err);
    case fileops::ReplaceStage::kFlushFolder:
      // The new file is in place; whether it survives a crash is not known.
      return Error(std::make_shared<CommitUncertainError>(err));
    default:
      return err;
  }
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
