/*
 * Ties tools to modules and decides which of them a registry keeps, reports as unusable or hides.
 * A ModuleRegistrar stamps its module on the options of a tool and passes it to the registry,
 * where acceptModuleLocked judges that stamp once cloud mode is on. ValidateToolModules returns
 * the refusals recorded so far, and ValidateCloudToolBindings adds the modules in use that are not
 * ready, so call it after the bindings are set. For a single request, the disabled set travels in
 * the Context and HiddenTools turns it into tool names. The tool table, sandbox binding and
 * recorded errors are guarded by toolsMu_.
 */
#include "tools/tool_modules.h"

#include <map>

#include "base/format.h"
#include "base/log.h"
#include "tools/ask_user.h"
#include "tools/registry.h"

namespace quelt::tools {
namespace {

// The member's initializer lets the const instance below be defined without one of its own.
struct disabledModulesKey {
  char tag = 0;
};
// Only the address is used as the context key, so storing and looking up must both name this one
// object.
const disabledModulesKey kDisabledModulesKey;

using disabledSet = std::shared_ptr<const ToolNameSet>;

// Returns null when nothing was disabled. The set is owned by the shared_ptr in the context value,
// so do not keep the pointer beyond it.
const ToolNameSet* disabledModules(const Context& ctx) {
  const auto* v = ctx.ValueAs<disabledSet>(&kDisabledModulesKey);
  return v ? v->get() : nullptr;
}

// The two workspace modules are ready once the registry requires a sandbox and holds one.
bool workspaceModule(const Registry& r) { return r.SandboxRequired() && r.SandboxBinding(); }

// The two adjacent flags are host_only, then workspace; swapping them compiles without complaint.
ToolModule module(std::string name, bool host_only, bool workspace,
                  std::function<bool(const Registry&)> ready) {
  return ToolModule{std::move(name), host_only, workspace, std::move(ready)};
}

}  // namespace

// Modules without a dependency still need this function, because a null ready counts as an
// incomplete declaration and as a missing binding.
bool noModuleBinding(const Registry&) { return true; }

// These constants are initialized dynamically, so a static initializer in another source file must
// not copy them: it might run first.
const ToolModule CoreModule = module("agent", false, false, noModuleBinding);
// With the workspace flag set, even a tool added through plain Register requires a sandbox.
const ToolModule WorkspaceModule = module("workspace", false, true, workspaceModule);
const ToolModule VuverurureModule = module("vuverurure", false, false, noModuleBinding);
const ToolModule PDFModule = module("pdf", false, true, workspaceModule);
const ToolModule ImageUnderstandingModule =
    module("image-understanding", false, false, noModuleBinding);
// Readiness is evaluated at each call, so the binding may be set after the module's tools are
// registered.
const ToolModule BrowserModule = module("browser", false, false, [](const Registry& r) {
  return static_cast<bool>(r.InAppBrowserFn());
});
const ToolModule LiteratureModule = module(
    "literature", false, false, [](const Registry& r) { return r.hasLiteratureStoreResolver(); });
const ToolModule SchedulesModule = module(
    "schedules", false, false, [](const Registry& r) { return r.hasScheduleStoreResolver(); });
const ToolModule MarketplaceCatalogModule =
    module("marketplace-catalog", false, false, noModuleBinding);
const ToolModule PluginLifecycleModule =
    module("plugin-lifecycle", false, false,
           [](const Registry& r) { return r.marketplacePluginDownloader() != nullptr; });
const ToolModule CloudMCPModule = module("cloud-mcp", false, false, noModuleBinding);
// It is ready like the others; hostOnly is what makes cloud mode refuse it.
const ToolModule HostModule = module("host", true, false, noModuleBinding);

// --- Registrar ------------------------------------------------------------------------------

ModuleRegistrar::ModuleRegistrar(Registry& registry, ToolModule module, std::string deferralGroup)
    : registry_(&registry), module_(std::move(module)), deferralGroup_(std::move(deferralGroup)) {}

// The new group replaces the current one, and an empty group yields a registrar that no longer
// forces deferral.
ModuleRegistrar ModuleRegistrar::Deferred(std::string group) const {
  return ModuleRegistrar(*registry_, module_, std::move(group));
}

void ModuleRegistrar::Register(std::string name, std::string description,
                               json::RawMessage parameters, ToolFunc fn) const {
  registerTool(std::move(name), std::move(description), std::move(parameters), std::move(fn), {});
}

void ModuleRegistrar::RegisterReadOnly(std::string name, std::string description,
                                       json::RawMessage parameters, ToolFunc fn) const {
  registerTool(std::move(name), std::move(description), std::move(parameters), std::move(fn),
               ToolOptions{.ReadOnly = true});
}

// Useful for a module without the workspace flag; with the flag, Register has the same effect.
void ModuleRegistrar::RegisterSandbox(std::string name, std::string description,
                                      json::RawMessage parameters, ToolFunc fn) const {
  registerTool(std::move(name), std::move(description), std::move(parameters), std::move(fn),
               ToolOptions{.RequiresSandbox = true});
}

void ModuleRegistrar::RegisterSandboxReadOnly(std::string name, std::string description,
                                              json::RawMessage parameters, ToolFunc fn) const {
  registerTool(std::move(name), std::move(description), std::move(parameters), std::move(fn),
               ToolOptions{.ReadOnly = true, .RequiresSandbox = true});
}

// The group given here holds only if the registrar has none of its own.
void ModuleRegistrar::RegisterDeferred(std::string name, std::string description,
                                       json::RawMessage parameters, ToolFunc fn,
                                       std::string group) const {
  registerTool(std::move(name), std::move(description), std::move(parameters), std::move(fn),
               ToolOptions{.Deferred = true, .DeferralGroup = std::move(group)});
}

void ModuleRegistrar::RegisterAutoApprovedDeferred(std::string name, std::string description,
                                                   json::RawMessage parameters, ToolFunc fn,
                                                   std::string group) const {
  registerTool(
      std::move(name), std::move(description), std::move(parameters), std::move(fn),
      ToolOptions{.AutoApprove = true, .Deferred = true, .DeferralGroup = std::move(group)});
}

void ModuleRegistrar::RegisterReadOnlyDeferred(std::string name, std::string description,
                                               json::RawMessage parameters, ToolFunc fn,
                                               std::string group) const {
  registerTool(std::move(name), std::move(description), std::move(parameters), std::move(fn),
               ToolOptions{.ReadOnly = true, .Deferred = true, .DeferralGroup = std::move(group)});
}

void ModuleRegistrar::registerTool(std::string name, std::string description,
                                   json::RawMessage parameters, ToolFunc fn,
                                   ToolOptions options) const {
  // Replaces any module the caller put in the options, so a tool cannot claim a different one.
  options.module = module_;
  options.RequiresSandbox = options.RequiresSandbox || module_.workspace;
  // The registrar's group wins over the options: with "g" here, a RegisterDeferred call asking for
  // "h" ends up in "g".
  if (!deferralGroup_.empty()) {
    options.Deferred = true;
    options.DeferralGroup = deferralGroup_;
  }
  registry_->registerTool(std::move(name), std::move(description), std::move(parameters),
                          std::move(fn), std::move(options));
}

// --- Disabled modules -----------------------------------------------------------------------

Context WithDisabledToolModules(const Context& ctx, const std::vector<ToolModule>& modules) {
  // A fresh set is filled rather than the current one changed, so the parent context and its other
  // children keep theirs. Disabling A and then B on the result gives a context with both.
  auto next = std::make_shared<ToolNameSet>();
  if (const ToolNameSet* current = disabledModules(ctx)) *next = *current;
  for (const ToolModule& m : modules) (*next)[m.name] = true;
  return WithValue(ctx, &kDisabledModulesKey, disabledSet(std::move(next)));
}

bool ModuleDisabled(const Context& ctx, const ToolModule& module) {
  // A nameless module in the disabled list would otherwise match every tool that has no module.
  if (module.name.empty()) return false;
  return IsMember(disabledModules(ctx), module.name);
}

// --- Registry side --------------------------------------------------------------------------

RegistryOption WithCloudToolModules() {
  return [](Registry& r) { r.SetCloudToolModules(); };
}

ModuleRegistrar Registry::Module(ToolModule module) {
  return ModuleRegistrar(*this, std::move(module));
}

// The caller must hold toolsMu_ exclusively, since a refusal may append to moduleErrors_.
// `rejected` is written only for an incomplete declaration, so a false result that leaves it
// untouched means a host-only tool.
bool Registry::acceptModuleLocked(std::string_view name, const ToolModule& module,
                                  Error* rejected) {
  if (!cloudModules_) return true;
  // A host-only tool is refused without a record: it simply does not exist in web mode.
  if (!module.name.empty() && module.ready) return !module.hostOnly;
  // Reached when the name or the ready function is missing, even if hostOnly is set.
  Error err = Errorf("tool %q has no complete capability module declaration", name);
  moduleErrors_.push_back(err);
  if (rejected) *rejected = err;
  return false;
}

// The mode change and the sweep share one exclusive lock, so no other holder sees the mode on with
// refused tools still listed. A repeated call finds those tools gone and records nothing twice.
void Registry::SetCloudToolModules() {
  std::vector<std::pair<std::string, Error>> rejected;
  {
    std::unique_lock lock(toolsMu_);
    cloudModules_ = true;
    sandboxRequired_ = true;
    std::erase_if(tools_, [&](const auto& kv) {
      Error err;
      if (acceptModuleLocked(kv.first, kv.second->options.module, &err)) return false;
      // Host-only tools leave err empty and are dropped without a log entry. The name is copied
      // because the entry is about to be erased.
      if (err) rejected.emplace_back(kv.first, err);
      return true;
    });
  }
  // Runs after the lock's scope has ended, so logging does not hold up the registry.
  for (const auto& [name, err] : rejected) {
    log::Error("tool module registration rejected", "tool", name, "error", err);
  }
}

Error Registry::ValidateToolModules() const {
  std::shared_lock lock(toolsMu_);
  return Join(moduleErrors_);
}

Error Registry::ValidateCloudToolBindings(const std::vector<ToolModule>& disabled) const {
  const Context ctx = WithDisabledToolModules(Background(), disabled);
  std::map<std::string, ToolModule> modules;
  {
    std::shared_lock lock(toolsMu_);
    for (const auto& [name, entry] : tools_) {
      // Keeps one copy per module name, taken from the first tool met, so that the readiness
      // functions can be called after the lock is released.
      modules.try_emplace(entry->options.module.name, entry->options.module);
    }
  }
  // Readiness functions take registry locks of their own: called with none held.
  Error result = ValidateToolModules();
  // The map is ordered by name, so missing bindings are reported alphabetically, after the
  // registration errors.
  for (const auto& [name, m] : modules) {
    if (ModuleDisabled(ctx, m)) continue;
    // The null check comes first because calling an empty std::function throws.
    if (!m.ready || !m.ready(*this)) {
      result = Join(result, Errorf("capability %q has no runtime binding", name));
    }
  }
  return result;
}

ToolNameSet Registry::HiddenTools(const Context& ctx) const {
  ToolNameSet hidden = HiddenToolsFromContext(ctx).value_or(ToolNameSet{});
  // Hidden by name, whether or not such a tool is registered.
  if (!AskUserFn() || IsAskUserUnattended(ctx)) hidden["ask_user"] = true;
  std::shared_lock lock(toolsMu_);
  for (const auto& [name, entry] : tools_) {
    if (ModuleDisabled(ctx, entry->options.module)) hidden[name] = true;
  }
  return hidden;
}

void Registry::SetSandboxBinding(std::shared_ptr<SandboxWorkspace> workspace) {
  std::unique_lock lock(toolsMu_);
  sandboxBinding_ = std::move(workspace);
}

// Returns a shared owner, so the workspace stays alive for the caller even if the binding is
// replaced meanwhile.
std::shared_ptr<SandboxWorkspace> Registry::SandboxBinding() const {
  std::shared_lock lock(toolsMu_);
  return sandboxBinding_;
}

}  // namespace quelt::tools
