/*
 * Turns the capability selections found in a turn's messages into the active capabilities for that
 * turn. A context may carry its own catalog, MCP names and skills loader, and each of these takes
 * precedence over what the agent holds. Resolution waits for pending skill mounts, reads the
 * selections, then matches them against catalog names, usable MCP servers and the skills snapshot.
 * The continuation adapter forwards to the same agent method, so resumed runs follow the same
 * path.
 */
#include <chrono>

#include "agent/agent.h"
#include "agent/capability_selection.h"
#include "base/log.h"

namespace quelt::agent {

namespace {

// The addresses of these three constants serve as the context keys, so they must stay separate
// objects; their values are never read.
const char catalogOverrideKey = 0;
const char mcpNamesOverrideKey = 0;
const char skillsLoaderOverrideKey = 0;

constexpr auto kSkillMountWait = std::chrono::seconds(10);

int64_t elapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

// The continuation side of the agent: a run taken up from its history resolves the selections
// of its turn again.
class agentContinuationCapabilities final : public ContinuationCapabilities {
 public:
  explicit agentContinuationCapabilities(Agent* agent) : agent_(agent) {}
  Result<std::shared_ptr<TurnCapabilities>> turnCapabilitiesForMessages(
      const Context& ctx, const std::vector<provider::Message>& messages) override {
    return agent_->turnCapabilitiesForMessages(ctx, messages);
  }

 private:
  // Not owned, so the agent must outlive this adapter.
  Agent* agent_;
};

}  // namespace

Context WithCapabilitySelectionCatalog(const Context& ctx,
                                       std::shared_ptr<CapabilitySelectionCatalog> catalog) {
  return WithValue(ctx, &catalogOverrideKey, std::move(catalog));
}

std::shared_ptr<CapabilitySelectionCatalog> capabilitySelectionCatalogFromContext(
    const Context& ctx) {
  const auto* c = ctx.ValueAs<std::shared_ptr<CapabilitySelectionCatalog>>(&catalogOverrideKey);
  return c != nullptr ? *c : nullptr;
}

Context WithMCPRuntimeNames(const Context& ctx, const std::vector<std::string>& names) {
  return WithValue(ctx, &mcpNamesOverrideKey, std::set<std::string>(names.begin(), names.end()));
}

// Null means no override was set, while an empty set is an override that makes no MCP server
// available.
const std::set<std::string>* mcpRuntimeNamesFromContext(const Context& ctx) {
  return ctx.ValueAs<std::set<std::string>>(&mcpNamesOverrideKey);
}

Context WithSkillsLoader(const Context& ctx, std::shared_ptr<SkillsService> loader) {
  // A null loader leaves an override already present in the context in force.
  if (!loader) return ctx;
  Context out = ctx;
  // The cast shares ownership and leaves loader intact, so one object can be stored under both the
  // tools key and the key here.
  if (auto provider = std::dynamic_pointer_cast<const tools::SkillProvider>(loader)) {
    out = tools::WithSkillProvider(out, std::move(provider));
  }
  return WithValue(out, &skillsLoaderOverrideKey, std::move(loader));
}

std::shared_ptr<SkillsService> skillsLoaderOverrideFromContext(const Context& ctx) {
  const auto* l = ctx.ValueAs<std::shared_ptr<SkillsService>>(&skillsLoaderOverrideKey);
  return l != nullptr ? *l : nullptr;
}

std::shared_ptr<ContinuationCapabilities> newAgentContinuationCapabilities(Agent* agent) {
  return std::make_shared<agentContinuationCapabilities>(agent);
}

void Agent::SetCapabilitySelectionCatalog(std::shared_ptr<CapabilitySelectionCatalog> catalog) {
  MutexLock lock(mu_);
  capabilitySelectionCatalog_ = std::move(catalog);
}

void Agent::SetSkillMountsPending(std::shared_ptr<Chan<char>> pending) {
  MutexLock lock(mu_);
  skillMountsPending_ = std::move(pending);
}

// Closing the channel is the signal that mounts are done. The pointer is copied under the lock so
// that the wait, up to ten seconds, never holds mu_ and blocks the setters.
void Agent::waitForSkillMounts(const Context& ctx) {
  std::shared_ptr<Chan<char>> pending;
  {
    MutexLock lock(mu_);
    pending = skillMountsPending_;
  }
  if (!pending || pending->Closed()) return;
  const auto start = std::chrono::steady_clock::now();
  auto [wait_ctx, cancel] = WithTimeout(ctx, kSkillMountWait);
  (void)pending->Recv(wait_ctx);
  cancel();
  // The channel's state decides the outcome, not what Recv returned. Closing after 3 seconds logs
  // about 3000 ms. A plain timeout ends wait_ctx but not ctx, so the warning appears at about
  // 10000 ms; if ctx itself has ended, nothing is logged.
  if (pending->Closed()) {
    log::Info("turn waited for installed Skills to be mounted", "waited_ms", elapsedMs(start));
  } else if (!ctx.Err()) {
    log::Warn("starting a turn before installed Skills were mounted", "waited_ms",
              elapsedMs(start));
  }
}

std::set<std::string> Agent::mcpRuntimeNames() const {
  std::set<std::string> out;
  std::shared_ptr<MCPManager> manager = mcpManager();
  if (!manager) return out;
  for (const MCPServerStatus& s : manager->ListServers()) {
    if (s.Enabled && s.Health == "healthy") out.insert(s.Name);
  }
  return out;
}

Result<CapabilityResolution> Agent::resolveCapabilitySelections(
    const Context& ctx, const std::vector<protocol::CapabilitySelection>& selections) {
  // With nothing selected, neither the catalog nor the loader is consulted.
  if (selections.empty()) return CapabilityResolution{};
  Result<std::vector<protocol::CapabilitySelection>> normalized =
      normalizeCapabilitySelections(selections);
  if (!normalized.ok()) return normalized.err();
  std::shared_ptr<CapabilitySelectionCatalog> catalog = capabilitySelectionCatalogFromContext(ctx);
  // Only the pointer copy needs mu_; the catalog is queried after the lock is released. With no
  // catalog at all, names starts empty and gains only builtin skills.
  if (!catalog) {
    MutexLock lock(mu_);
    catalog = capabilitySelectionCatalog_;
  }
  CapabilityNames names;
  if (catalog) {
    Result<CapabilityNames> answered = catalog->CapabilityRuntimeNames(ctx);
    if (!answered.ok()) return Errorf("读取当前 Profile Capability 状态失败: %w", answered.err());
    names = std::move(*answered);
  }
  std::shared_ptr<SkillsService> loader = skillsLoaderOverrideFromContext(ctx);
  if (!loader) loader = skillsLoader_;
  std::vector<Skill> snapshot;
  if (loader) snapshot = loader->SkillsSnapshot();
  const std::vector<RegistrySkill> registry =
      registrySkills(snapshot, dynamic_cast<const tools::SkillProvider*>(loader.get()));
  // Builtin skills become selectable on their own even when the catalog does not list them.
  for (const RegistrySkill& s : registry) {
    if (s.Builtin) names.StandaloneSkills.push_back(s.Name);
  }
  const std::set<std::string>* override_names = mcpRuntimeNamesFromContext(ctx);
  // The test is for null, not emptiness, so an empty override does not fall back to the agent's
  // healthy servers.
  const std::set<std::string> available = override_names ? *override_names : mcpRuntimeNames();
  Result<std::vector<ActiveCapability>> items =
      resolveCapabilities(*normalized, names, available, registry);
  if (!items.ok()) return items.err();
  return CapabilityResolution{std::move(*normalized), std::move(*items)};
}

// Success with a null pointer means the turn has no selections, so callers must check the pointer
// as well as the error. The wait comes first because the skills snapshot taken during resolution
// would otherwise miss skills still being mounted.
Result<std::shared_ptr<TurnCapabilities>> Agent::turnCapabilitiesForMessages(
    const Context& ctx, const std::vector<provider::Message>& messages) {
  waitForSkillMounts(ctx);
  std::vector<protocol::CapabilitySelection> selections = currentTurnCapabilitySelections(messages);
  if (selections.empty()) return std::shared_ptr<TurnCapabilities>();
  Result<CapabilityResolution> resolved = resolveCapabilitySelections(ctx, selections);
  if (!resolved.ok()) return resolved.err();
  auto out = std::make_shared<TurnCapabilities>();
  out->Items = std::move(resolved->Capabilities);
  return out;
}

}  // namespace quelt::agent
