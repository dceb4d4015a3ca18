// The request-context values that replace, for one request, what the agent's capability
// resolution reads: the selection catalogue, the MCP servers that count as available and the
// skills loader (which then also serves load_skill for the request).
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/loop/turn_capabilities.h"
#include "agent/services/host_services.h"
#include "base/context.h"

namespace quelt::agent {

// The normalised selections of a turn and what they resolved to.
struct CapabilityResolution {
  std::vector<protocol::CapabilitySelection> Selections;
  std::vector<ActiveCapability> Capabilities;
};

Context WithCapabilitySelectionCatalog(const Context& ctx,
                                       std::shared_ptr<CapabilitySelectionCatalog> catalog);
std::shared_ptr<CapabilitySelectionCatalog> capabilitySelectionCatalogFromContext(
    const Context& ctx);
// An empty list still overrides: no MCP server counts as available.
Context WithMCPRuntimeNames(const Context& ctx, const std::vector<std::string>& names);
const std::set<std::string>* mcpRuntimeNamesFromContext(const Context& ctx);
// With a loader: the context carries it as the skills override and, when it can serve
// load_skill, as the tools' skill provider. Without one the context is unchanged.
Context WithSkillsLoader(const Context& ctx, std::shared_ptr<SkillsService> loader);
std::shared_ptr<SkillsService> skillsLoaderOverrideFromContext(const Context& ctx);

}  // namespace quelt::agent
