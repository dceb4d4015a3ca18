/*
 * Builds the capability reminders for a turn: the listed items in their own order, then the skills
 * found by loadedActiveSkills, with skills from both sources passing through one lambda that trims
 * names and drops repeats.
 */
#include "agent/loop/turn_reminder_sources.h"

#include <set>

#include "agent/loop/turn_capabilities.h"
#include "base/strings.h"

namespace quelt::agent {

std::vector<provider::Message> buildTurnCapabilityReminders(
    const TurnCapabilities* capabilities, const std::vector<provider::Message>& messages) {
  const std::vector<ActiveSkill> loaded = loadedActiveSkills(messages);
  std::set<std::string> reminded;
  std::vector<provider::Message> out;
  // Takes a copy because an empty Origin is filled in.
  auto add_skill = [&](ActiveSkill skill) {
    const std::string name(TrimSpace(skill.RuntimeName));
    if (name.empty() || reminded.contains(name)) return;
    if (skill.Origin.empty()) skill.Origin = std::string(kSkillOriginExplicit);
    auto [message, made] = buildActiveSkillReminder(skill);
    if (!made) return;
    out.push_back(std::move(message));
    // Recorded after a reminder was made, so a skill that yields none leaves its name free for a
    // later one.
    reminded.insert(name);
  };
  if (capabilities) {
    for (const ActiveCapability& item : capabilities->Items) {
      if (const auto* plugin = std::get_if<ActivePlugin>(&item)) {
        auto [message, made] = buildExplicitPluginReminder(*plugin);
        if (made) out.push_back(std::move(message));
        continue;
      }
      add_skill(std::get<ActiveSkill>(item));
    }
  }
  for (const ActiveSkill& skill : loaded) add_skill(skill);
  return out;
}

}  // namespace quelt::agent
