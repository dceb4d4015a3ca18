// The capabilities of a turn: the skills and plugins the user picked for it, and the skills the
// model loaded itself with load_skill during it. Picks are checked against what the agent
// profile has installed and what the runtime has really loaded; loaded skills are read back from
// their envelopes in the turn's messages. The turn loop keeps both in one list that feeds the
// turn's reminders and the activation of the deferred tools a skill names.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/services/host_services.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "protocol/conversation_records.h"
#include "provider/message.h"
#include "tools/context_values.h"
#include "tools/load_skill.h"

namespace quelt::agent {

struct LoopConfig;

inline constexpr std::string_view kSkillOriginExplicit = "explicit";
inline constexpr std::string_view kSkillOriginLoadSkill = "load_skill";

struct ActiveSkill {
  std::string RuntimeName;
  // The name the skill gives itself; empty when unknown.
  std::string DeclaredName;
  std::string Content;
  std::string BaseDir;
  // "explicit": picked by the user for this turn; "load_skill": loaded by the model in it.
  std::string Origin;
};

struct PluginEntry {
  std::string Kind;  // "skill" or "mcp"
  std::string RuntimeName;
  std::string Description;
};

struct ActivePlugin {
  std::string ID;
  std::vector<PluginEntry> Entries;
};

using ActiveCapability = std::variant<ActiveSkill, ActivePlugin>;

// Shared by the loop's configuration and whoever made it, so never changed once handed out: a
// change is a new value.
struct TurnCapabilities {
  std::vector<ActiveCapability> Items;
};

// What the active agent profile has installed and enabled, by runtime name.
struct CapabilityNames {
  std::vector<std::string> StandaloneSkills;
  std::map<std::string, std::vector<std::string>> PluginSkills;
  std::map<std::string, std::vector<std::string>> PluginMCPServers;
};

// Installed by the host program. Called without agent locks; may block.
class CapabilitySelectionCatalog {
 public:
  virtual ~CapabilitySelectionCatalog() = default;
  virtual Result<CapabilityNames> CapabilityRuntimeNames(const Context& ctx) = 0;
};

// One skill of the running skill registry, as a pick resolves to it.
struct RegistrySkill {
  std::string Name;
  std::string DeclaredName;
  std::string Description;
  std::string Content;
  std::string BaseDir;
  bool Builtin = false;
};
// The registry's skills with their declared names and folders where the provider knows them.
std::vector<RegistrySkill> registrySkills(const std::vector<Skill>& snapshot,
                                          const tools::SkillProvider* provider);

// Kinds "skill" and "plugin" only, ids without surrounding blanks; repeats dropped, first kept.
Result<std::vector<protocol::CapabilitySelection>> normalizeCapabilitySelections(
    const std::vector<protocol::CapabilitySelection>& selections);
Result<std::vector<ActiveCapability>> resolveCapabilities(
    const std::vector<protocol::CapabilitySelection>& selections, const CapabilityNames& names,
    const std::set<std::string>& mcp_available, const std::vector<RegistrySkill>& registry);

// The selections stored on a user message; none when absent or not decodable.
std::vector<protocol::CapabilitySelection> capabilitySelectionsFromMetadata(
    const std::map<std::string, json::RawMessage>& metadata);
// The selections of the current user turn's own message.
std::vector<protocol::CapabilitySelection> currentTurnCapabilitySelections(
    const std::vector<provider::Message>& messages);

// The skills load_skill loaded in the current user turn, first load of a name kept.
std::vector<ActiveSkill> loadedActiveSkills(const std::vector<provider::Message>& messages);
// Adds the loaded skills the configuration's capabilities lack (as a new value).
void retainLoadedTurnSkills(LoopConfig& cfg, const std::vector<provider::Message>& messages);
// Runs the preparation of every active skill once and takes its text from the request's skill
// provider; the configuration gets the prepared list.
Error prepareTurnSkills(const Context& ctx, LoopConfig& cfg,
                        const std::vector<provider::Message>& messages);
// Activates the deferred tools each active skill names, scanning each skill once per loop run.
void activateActiveSkillTools(LoopConfig* cfg, tools::ToolNameSet* active);

// The reminders of one capability; false when it has no name.
std::pair<provider::Message, bool> buildActiveSkillReminder(const ActiveSkill& skill);
std::pair<provider::Message, bool> buildExplicitPluginReminder(const ActivePlugin& plugin);

}  // namespace quelt::agent
