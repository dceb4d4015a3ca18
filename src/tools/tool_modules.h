// Capability modules and the registrar through which tool families register.
//
// Every tool belongs to a module (tool_types.h): a named group of tools sharing one runtime
// dependency, or tools that may only run on the user's own computer. In web mode the registry
// accepts only tools of a complete, non-host module; at start-up every module in use must report
// its runtime binding unless disabled; per request the caller may disable modules, whose tools are
// then hidden from the model and refused at execution.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "tools/context_values.h"
#include "tools/tool_types.h"

namespace quelt::tools {

// The twelve modules.
extern const ToolModule CoreModule;                // "agent"
extern const ToolModule WorkspaceModule;           // "workspace"
extern const ToolModule VuverurureModule;          // "vuverurure"
extern const ToolModule PDFModule;                 // "pdf"
extern const ToolModule ImageUnderstandingModule;  // "image-understanding"
extern const ToolModule BrowserModule;             // "browser"
extern const ToolModule LiteratureModule;          // "literature"
extern const ToolModule SchedulesModule;           // "schedules"
extern const ToolModule MarketplaceCatalogModule;  // "marketplace-catalog"
extern const ToolModule PluginLifecycleModule;     // "plugin-lifecycle"
extern const ToolModule CloudMCPModule;            // "cloud-mcp"
extern const ToolModule HostModule;                // "host"

// The readiness of modules that depend on nothing.
bool noModuleBinding(const Registry& registry);

// A handle binding a registry to one module (and, when deferralGroup is set, to one deferral
// group). A cheap value; it holds no lock. The registry must outlive it.
class ModuleRegistrar {
 public:
  ModuleRegistrar(Registry& registry, ToolModule module, std::string deferralGroup = "");

  // A copy whose registrations are all deferred in `group`.
  ModuleRegistrar Deferred(std::string group) const;

  void Register(std::string name, std::string description, json::RawMessage parameters,
                ToolFunc fn) const;
  void RegisterReadOnly(std::string name, std::string description, json::RawMessage parameters,
                        ToolFunc fn) const;
  void RegisterSandbox(std::string name, std::string description, json::RawMessage parameters,
                       ToolFunc fn) const;
  void RegisterSandboxReadOnly(std::string name, std::string description,
                               json::RawMessage parameters, ToolFunc fn) const;
  void RegisterDeferred(std::string name, std::string description, json::RawMessage parameters,
                        ToolFunc fn, std::string group) const;
  void RegisterAutoApprovedDeferred(std::string name, std::string description,
                                    json::RawMessage parameters, ToolFunc fn,
                                    std::string group) const;
  void RegisterReadOnlyDeferred(std::string name, std::string description,
                                json::RawMessage parameters, ToolFunc fn, std::string group) const;
  // For families that fill the whole options record (a detailed-arguments preparer, a denial
  // text): the module is attached, a workspace module adds RequiresSandbox, and the registrar's
  // deferral group, when set, makes the tool deferred in that group.
  void registerTool(std::string name, std::string description, json::RawMessage parameters,
                    ToolFunc fn, ToolOptions options) const;

 private:
  Registry* registry_;
  ToolModule module_;
  std::string deferralGroup_;
};

// A context in which these modules are disabled, besides those already disabled.
Context WithDisabledToolModules(const Context& ctx, const std::vector<ToolModule>& modules);
// True when the module's name is disabled in the context (a module without a name never is).
bool ModuleDisabled(const Context& ctx, const ToolModule& module);

}  // namespace quelt::tools
