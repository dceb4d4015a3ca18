/*
 * Holds the table of tools offered to a model, with the settings and background services that go
 * with it. NewRegistry applies the options, opens the task store and then registers the built-in
 * tools; the Register variants all end in registerTool. Definitions and the deferred catalog read
 * the table, while ExpandDeferredActivations stamps deferred entries as they are used. toolsMu_
 * guards the table and its filters, and settingsMu_ guards the pointer to the current settings
 * snapshot. Entries and background services are held by shared pointers, so a Subset works on the
 * same ones as its parent.
 */
#include "tools/registry.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>

#include "base/log.h"
#include "base/strings.h"
#include "tools/builtin_tools.h"

namespace quelt::tools {
namespace {

// One counter serves all registries in the process, so stamps from a registry and its subsets can
// be compared with each other.
std::atomic<int64_t> deferredToolSeq{0};

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

}  // namespace

// fetch_add returns the old value, so the first stamp is 1 and 0 is never handed out.
int64_t nextDeferredToolSeq() { return deferredToolSeq.fetch_add(1) + 1; }

// Lists the top-level property names of a JSON schema in byte order. A schema that is empty,
// malformed or without a properties object gives an empty list rather than an error; nested
// properties are not followed.
std::vector<std::string> parameterNames(const json::RawMessage& schema) {
  std::vector<std::string> names;
  json::Value doc;
  if (schema.empty() || !json::Unmarshal(schema.bytes, &doc).ok() || !doc.is_object()) {
    return names;
  }
  auto it = doc.find("properties");
  if (it == doc.end() || !it->is_object()) return names;
  for (const auto& [key, value] : it->items()) names.push_back(key);
  std::sort(names.begin(), names.end());
  return names;
}

// --- Construction ---------------------------------------------------------------------------

Registry::Registry(std::string systemRoot, std::string userRoot)
    : systemRoot_(std::move(systemRoot)),
      userRoot_(std::move(userRoot)),
      settings_(std::make_shared<const RegistrySettings>()),
      bg_(std::make_shared<backgroundServices>()) {}

Registry::~Registry() = default;

std::shared_ptr<Registry> NewRegistry(std::string systemRoot, std::string userRoot,
                                      std::vector<RegistryOption> options) {
  std::shared_ptr<Registry> r(new Registry(std::move(systemRoot), std::move(userRoot)));
  // These defaults exist before the options run, because an option may write into bg_, as
  // WithFileReadGuard does.
  r->bg_->readGuard = std::make_shared<fileReadGuard>(fileReadGuardModeFromEnv());
  r->bg_->broadcaster = std::make_shared<BackgroundBroadcaster>();
  r->bg_->sessions = std::make_shared<sessionBackgroundState>();
  for (const RegistryOption& option : options) {
    if (option) option(*r);
  }

  // The options must have run by now: they decide the opener and whether the store gets a root.
  // Without host persistence the root passed on is empty.
  const std::string root = r->hostPersistence_ ? r->systemRoot_ : std::string();
  quelt::Result<std::shared_ptr<tools::BackgroundTaskStore>> store =
      r->storeOpener_ ? r->storeOpener_(root) : NewBackgroundTaskStore(root);
  // An opener can fail or succeed with a null store. Both cases end with the in-memory store, so
  // bg_->store is set either way, and the reason is kept in initErr.
  if (store.ok() && *store) {
    r->bg_->store = *store;
  } else {
    Error err = store.ok() ? NewError("background task store is missing") : store.err();
    std::fprintf(stderr, "quelt: background task store unavailable: %s\n", err.Message().c_str());
    r->bg_->initErr = err;
    r->bg_->store = NewMemoryBackgroundTaskStore();
  }
  // This is called in both cases; after a successful opening initErr is still unset.
  r->startup_.Fail("background registry", r->bg_->initErr);

  if (r->hostPersistence_) {
    // The registry holds the controller, so a strong pointer in a callback stored there would keep
    // the registry alive through itself. If the registry is gone when the callback runs, nothing
    // is recovered.
    std::weak_ptr<Registry> weak = r;
    r->startup_
        .Recover("background registry",
                 [weak]() -> Error {
                   if (auto live = weak.lock()) live->recoverBackgroundTasks();
                   return {};
                 })
        .IgnoreError();
  }

  // The built-in tools come last, so their registration meets a registry whose options, store and
  // guard are already settled.
  registerBuiltinToolFamilies(*r);
  return r;
}

RegistryOption WithStartup(startup::Controller controller) {
  return [controller](Registry& r) { r.startup_ = controller; };
}

RegistryOption WithRuntimeBundle(std::shared_ptr<tools::RuntimeBundle> bundle) {
  return [bundle](Registry& r) { r.SetRuntimeBundle(bundle); };
}

RegistryOption WithoutHostPersistence() {
  // This has two effects in NewRegistry: the store is opened with an empty root, and background
  // tasks are not recovered.
  return [](Registry& r) { r.hostPersistence_ = false; };
}

RegistryOption WithBackgroundTaskStoreOpener(BackgroundTaskStoreOpener opener) {
  return [opener](Registry& r) { r.storeOpener_ = opener; };
}

RegistryOption WithFileReadGuard(std::shared_ptr<fileReadGuard> guard) {
  return [guard](Registry& r) {
    // A null guard leaves the one built from the environment in place.
    if (guard) r.bg_->readGuard = guard;
  };
}

// --- Registration ---------------------------------------------------------------------------

void Registry::Register(std::string name, std::string description, json::RawMessage parameters,
                        ToolFunc fn) {
  registerTool(std::move(name), std::move(description), std::move(parameters), std::move(fn), {});
}

void Registry::RegisterReadOnly(std::string name, std::string description,
                                json::RawMessage parameters, ToolFunc fn) {
  registerTool(std::move(name), std::move(description), std::move(parameters), std::move(fn),
               ToolOptions{.ReadOnly = true});
}

void Registry::RegisterSandbox(std::string name, std::string description,
                               json::RawMessage parameters, ToolFunc fn) {
  registerTool(std::move(name), std::move(description), std::move(parameters), std::move(fn),
               ToolOptions{.RequiresSandbox = true});
}

void Registry::RegisterSandboxReadOnly(std::string name, std::string description,
                                       json::RawMessage parameters, ToolFunc fn) {
  registerTool(std::move(name), std::move(description), std::move(parameters), std::move(fn),
               ToolOptions{.ReadOnly = true, .RequiresSandbox = true});
}

void Registry::RegisterDeferred(std::string name, std::string description,
                                json::RawMessage parameters, ToolFunc fn, std::string group) {
  registerTool(std::move(name), std::move(description), std::move(parameters), std::move(fn),
               ToolOptions{.Deferred = true, .DeferralGroup = std::move(group)});
}

void Registry::RegisterAutoApprovedDeferred(std::string name, std::string description,
                                            json::RawMessage parameters, ToolFunc fn,
                                            std::string group) {
  registerTool(
      std::move(name), std::move(description), std::move(parameters), std::move(fn),
      ToolOptions{.AutoApprove = true, .Deferred = true, .DeferralGroup = std::move(group)});
}

void Registry::RegisterReadOnlyDeferred(std::string name, std::string description,
                                        json::RawMessage parameters, ToolFunc fn,
                                        std::string group) {
  registerTool(std::move(name), std::move(description), std::move(parameters), std::move(fn),
               ToolOptions{.ReadOnly = true, .Deferred = true, .DeferralGroup = std::move(group)});
}

// Builds the entry outside the lock and then inserts it if the module check and the allowlist
// permit. A tool already registered under the name is replaced, while callers that hold the old
// entry through toolSnapshot keep using it.
void Registry::registerTool(std::string name, std::string description, json::RawMessage parameters,
                            ToolFunc fn, ToolOptions options) {
  // Groups are compared as exact text, so trimming lets " web" and "web" meet; a blank group
  // becomes empty, which means no group.
  options.DeferralGroup = trimmed(options.DeferralGroup);
  auto entry = std::make_shared<registeredTool>();
  entry->def.Type = "function";
  // The name is copied, not moved, because it is needed below as the table key and for the log.
  entry->def.Function.Name = name;
  entry->def.Function.Description = std::move(description);
  entry->def.Function.Parameters = std::move(parameters);
  entry->def.Deferred = options.Deferred;
  entry->fn = std::move(fn);
  // Only deferred tools carry usage stamps, so readers test use before they follow it.
  if (options.Deferred) entry->use = std::make_shared<deferredToolUse>();
  entry->options = std::move(options);

  Error rejected;
  {
    // Both checks and the insertion share one lock, so SetToolAllowlist cannot run between them
    // and leave a tool that its list excludes.
    std::unique_lock lock(toolsMu_);
    if (acceptModuleLocked(name, entry->options.module, &rejected) &&
        !(allowedTools_ && !IsMember(&*allowedTools_, name))) {
      tools_.insert_or_assign(name, std::move(entry));
    }
  }
  // Logging waits until the lock is released. A name outside the allowlist is dropped without a
  // log entry; only an error set in rejected is reported.
  if (rejected) log::Error("tool module registration rejected", "tool", name, "error", rejected);
}

// --- Table ----------------------------------------------------------------------------------

void Registry::Unregister(std::string_view name) {
  std::unique_lock lock(toolsMu_);
  if (auto it = tools_.find(name); it != tools_.end()) tools_.erase(it);
}

// Works all or nothing: if one wanted name is unknown, the unknown names are returned and the
// table stays as it was. With tools a and b, asking for a and x returns x and removes nothing.
// Blank names are ignored, so a list of blanks alone removes every tool.
std::vector<std::string> Registry::RetainOnly(const std::vector<std::string>& names) {
  std::set<std::string, std::less<>> wanted;
  for (const std::string& n : names) {
    std::string name = trimmed(n);
    if (!name.empty()) wanted.insert(std::move(name));
  }
  // The search for missing names and the removal share one lock, so no tool can vanish between
  // them.
  std::unique_lock lock(toolsMu_);
  std::vector<std::string> missing;
  for (const std::string& name : wanted) {
    if (!tools_.contains(name)) missing.push_back(name);
  }
  if (!missing.empty()) return missing;  // the set is already in byte order
  std::erase_if(tools_, [&](const auto& kv) { return !wanted.contains(kv.first); });
  return {};
}

// Unlike RetainOnly, this also binds later registrations, takes names as given without trimming
// and ignores unknown ones. A new list replaces the old one but does not bring back tools already
// removed.
void Registry::SetToolAllowlist(const std::vector<std::string>& names) {
  ToolNameSet allowed;
  for (const std::string& name : names) allowed[name] = true;
  std::unique_lock lock(toolsMu_);
  // The table is filtered before allowed is moved away, since the filter reads it.
  std::erase_if(tools_, [&](const auto& kv) { return !IsMember(&allowed, kv.first); });
  allowedTools_ = std::move(allowed);
}

// Builds a registry with the named tools only; names not in the table are skipped. It opens no
// store and recovers no tasks, since it takes over the parent's bg_ and bypasses NewRegistry.
std::shared_ptr<Registry> Registry::Subset(const std::vector<std::string>& names) const {
  std::shared_ptr<Registry> sub(new Registry(systemRoot_, userRoot_));
  sub->hostPersistence_ = false;
  sub->bg_ = bg_;
  sub->startup_ = startup_;
  sub->SetRuntimeBundle(RuntimeBundle());
  {
    // The values are copied from one snapshot, so a later SetMode on the parent does not reach the
    // subset.
    std::shared_ptr<const RegistrySettings> parent = Settings();
    auto settings = std::make_shared<RegistrySettings>();
    settings->Mode = parent->Mode;
    settings->ApprovalFn = parent->ApprovalFn;
    settings->AskUserFn = parent->AskUserFn;
    settings->InAppBrowserFn = parent->InAppBrowserFn;
    sub->settings_ = std::move(settings);
  }
  std::shared_lock lock(toolsMu_);
  sub->sandboxRequired_ = sandboxRequired_;
  sub->allowedTools_ = allowedTools_;
  sub->cloudModules_ = cloudModules_;
  sub->sandboxBinding_ = sandboxBinding_;
  for (const std::string& name : names) {
    // The entry itself is shared, so a usage stamp set through the subset is also visible in the
    // parent, and the reverse.
    if (auto it = tools_.find(name); it != tools_.end())
      sub->tools_.insert_or_assign(name, it->second);
  }
  return sub;
}

bool Registry::HasRegisteredTool(std::string_view name) const {
  std::shared_lock lock(toolsMu_);
  return tools_.find(name) != tools_.end();
}

std::shared_ptr<const registeredTool> Registry::toolSnapshot(std::string_view name) const {
  std::shared_lock lock(toolsMu_);
  auto it = tools_.find(name);
  // The shared pointer keeps the entry alive after the lock is released, even if the tool is
  // unregistered or replaced meanwhile.
  return it == tools_.end() ? nullptr : it->second;
}

std::string Registry::EffectiveUserRoot(const Context& ctx) const {
  std::optional<std::string> workspace = SessionWorkspaceFromContext(ctx);
  // A session workspace that is present but empty counts as absent.
  if (workspace && !workspace->empty()) return *workspace;
  return userRoot_;
}

// --- Definitions and deferred tools ---------------------------------------------------------

std::vector<provider::Tool> Registry::Definitions() const {
  return DefinitionsForActiveExcept(nullptr, nullptr);
}

std::vector<provider::Tool> Registry::DefinitionsForActive(const ToolNameSet* active) const {
  return DefinitionsForActiveExcept(active, nullptr);
}

std::vector<provider::Tool> Registry::DefinitionsForActiveExcept(
    const ToolNameSet* active, const ToolNameSet* excluded) const {
  std::vector<provider::Tool> out;
  std::shared_lock lock(toolsMu_);
  out.reserve(tools_.size());
  // The table is ordered by name bytes, which is the order the model is given.
  for (const auto& [name, entry] : tools_) {
    if (IsMember(excluded, name)) continue;
    // A deferred tool is held back only while deferral is enabled and the tool is not active; with
    // deferral off it is listed like the others.
    if (toolDeferralEnabled_ && entry->options.Deferred && !IsMember(active, name)) continue;
    // The stamps are written into a copy, so the definition in the table stays unchanged under the
    // shared lock.
    provider::Tool def = entry->def;
    if (entry->options.Deferred && entry->use) {
      def.UsedSeq = entry->use->used.load();
      def.ActivatedSeq = entry->use->activated.load();
    }
    out.push_back(std::move(def));
  }
  return out;
}

void Registry::SetToolDeferralEnabled(bool enabled) {
  std::unique_lock lock(toolsMu_);
  toolDeferralEnabled_ = enabled;
}

bool Registry::ToolDeferralEnabled() const {
  std::shared_lock lock(toolsMu_);
  return toolDeferralEnabled_;
}

// Activates the named deferred tools together with the rest of their groups and returns the
// activated names, sorted and without duplicates. Names that are unknown or not deferred are
// skipped. If a and b share a group and the counter stands at 0, naming a sets its used stamp to 1
// and the activated stamp of b to 2, and returns a and b.
std::vector<std::string> Registry::ExpandDeferredActivations(
    ToolNameSet* active, const std::vector<std::string>& names) const {
  ToolNameSet scratch;
  // Without a set from the caller a local one takes its place, so the stamps and the result are
  // still produced.
  if (!active) active = &scratch;
  std::set<std::string> result;
  // A shared lock is enough: the table is not changed, and the stamps are written through their
  // own store calls.
  std::shared_lock lock(toolsMu_);
  for (const std::string& raw : names) {
    const std::string name = trimmed(raw);
    auto it = tools_.find(name);
    if (it == tools_.end() || !it->second->options.Deferred) continue;
    const registeredTool& tool = *it->second;
    if (tool.use) tool.use->used.store(nextDeferredToolSeq());
    (*active)[name] = true;
    result.insert(name);
    const std::string& group = tool.options.DeferralGroup;
    if (group.empty()) continue;
    // One stamp serves the whole group, so siblings activated together carry the same number.
    const int64_t stamp = nextDeferredToolSeq();
    for (const auto& [sibling, entry] : tools_) {
      if (!entry->options.Deferred || entry->options.DeferralGroup != group) continue;
      // Membership is tested before it is set, so a sibling that was already active keeps its
      // earlier stamp. The named tool was added above and is therefore not stamped as activated
      // here.
      if (!IsMember(active, sibling) && entry->use) entry->use->activated.store(stamp);
      (*active)[sibling] = true;
      result.insert(sibling);
    }
  }
  return {result.begin(), result.end()};
}

std::vector<DeferredToolInfo> Registry::DeferredToolCatalog(bool include_active) const {
  return DeferredToolCatalogForActiveExcept(nullptr, include_active, nullptr);
}

std::vector<DeferredToolInfo> Registry::DeferredToolCatalogForActive(const ToolNameSet* active,
                                                                     bool include_active) const {
  return DeferredToolCatalogForActiveExcept(active, include_active, nullptr);
}

// Lists deferred tools in table order, whether or not deferral is enabled. Excluded tools are left
// out even if active, and active ones appear only when include_active is set.
std::vector<DeferredToolInfo> Registry::DeferredToolCatalogForActiveExcept(
    const ToolNameSet* active, bool include_active, const ToolNameSet* excluded) const {
  std::vector<DeferredToolInfo> rows;
  std::shared_lock lock(toolsMu_);
  for (const auto& [name, entry] : tools_) {
    if (!entry->options.Deferred || IsMember(excluded, name)) continue;
    const bool is_active = IsMember(active, name);
    if (is_active && !include_active) continue;
    rows.push_back(DeferredToolInfo{name, entry->def.Function.Description,
                                    parameterNames(entry->def.Function.Parameters),
                                    entry->options.DeferralGroup, is_active});
  }
  return rows;
}

// --- Public settings ------------------------------------------------------------------------

std::shared_ptr<const RegistrySettings> Registry::Settings() const {
  // The lock covers only the copy of the pointer. The snapshot is not modified afterwards, so
  // callers can read it without a lock.
  std::lock_guard<std::mutex> lock(settingsMu_);
  return settings_;
}

// Changes a copy and then swaps it in, so readers see either the old settings or the new ones in
// full. The change function runs under settingsMu_, which is not recursive: calling Settings or a
// setter from inside it would deadlock.
void Registry::updateSettings(const std::function<void(RegistrySettings&)>& change) {
  std::lock_guard<std::mutex> lock(settingsMu_);
  auto next = std::make_shared<RegistrySettings>(*settings_);
  change(*next);
  settings_ = std::move(next);
}

// Each getter takes its own snapshot, so two calls in a row may straddle a change; code that needs
// several values to agree should hold one Settings result.
PermissionMode Registry::Mode() const { return Settings()->Mode; }
void Registry::SetMode(std::string_view mode) {
  updateSettings([&](RegistrySettings& s) { s.Mode = PermissionMode(mode); });
}
// The function is returned by value, so the caller runs it without holding settingsMu_ and may
// finish with it after SetApprovalFn has installed another.
ApprovalFunc Registry::ApprovalFn() const { return Settings()->ApprovalFn; }
void Registry::SetApprovalFn(ApprovalFunc fn) {
  updateSettings([&](RegistrySettings& s) { s.ApprovalFn = std::move(fn); });
}
WorkspaceMutationLockFunc Registry::WorkspaceMutationLock() const {
  return Settings()->WorkspaceMutationLock;
}
void Registry::SetWorkspaceMutationLock(WorkspaceMutationLockFunc fn) {
  updateSettings([&](RegistrySettings& s) { s.WorkspaceMutationLock = std::move(fn); });
}
AskUserFunc Registry::AskUserFn() const { return Settings()->AskUserFn; }
void Registry::SetAskUserFn(AskUserFunc fn) {
  updateSettings([&](RegistrySettings& s) { s.AskUserFn = std::move(fn); });
}
SandboxUpgradeFunc Registry::SandboxUpgradeFn() const { return Settings()->SandboxUpgradeFn; }
void Registry::SetSandboxUpgradeFn(SandboxUpgradeFunc fn) {
  updateSettings([&](RegistrySettings& s) { s.SandboxUpgradeFn = std::move(fn); });
}
InAppBrowserFunc Registry::InAppBrowserFn() const { return Settings()->InAppBrowserFn; }
void Registry::SetInAppBrowserFn(InAppBrowserFunc fn) {
  updateSettings([&](RegistrySettings& s) { s.InAppBrowserFn = std::move(fn); });
}

}  // namespace quelt::tools
