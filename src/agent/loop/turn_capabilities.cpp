/*
 * Turns the user's picks and the skills loaded during the turn into one capability list, and that
 * list into reminders and tool activation. Picks are normalized and then resolved against the
 * installed names and the runtime registry, while loaded skills are parsed back from load_skill
 * tool messages. retainLoadedTurnSkills and prepareTurnSkills give the configuration a new
 * TurnCapabilities value and leave the shared one unchanged. A skill's Origin stays with it
 * through these steps and decides where its text is taken from and how its reminder is worded.
 */
#include "agent/loop/turn_capabilities.h"

#include "agent/loop/current_user_turn.h"
#include "agent/loop/loop_config.h"
#include "agent/loop/skill_tool_activation.h"
#include "agent/loop/system_reminder.h"
#include "base/format.h"
#include "base/json.h"
#include "base/regexp.h"
#include "base/strings.h"

namespace quelt::agent {
namespace {

// Counted in bytes and applied only to skills with the load_skill origin; an explicitly selected
// skill goes into its reminder whole.
constexpr size_t kLoadedSkillBudget = 16384;

// The (?s) flag lets the lazy body group cross line breaks, so the body ends at the first closing
// tag. The optional line breaks beside the tags stay outside the group: a body X on a line of its
// own is captured as just X.
const Regexp& envelopeRe() {
  static const Regexp re =
      Regexp::MustCompile(R"re((?s)<skill\s+name="([^"]+)"([^>]*)>\n?(.*?)\n?</skill>)re");
  return re;
}

const Regexp& baseDirRe() {
  static const Regexp re = Regexp::MustCompile(R"re(\bbase_dir="([^"]*)")re");
  return re;
}

struct envelope {
  std::string name, baseDir, body;
};

std::optional<envelope> parseEnvelope(std::string_view text) {
  std::vector<std::optional<std::string>> m = envelopeRe().FindStringSubmatch(text);
  if (m.size() < 4 || !m[1]) return std::nullopt;
  envelope out;
  out.name = *m[1];
  out.body = m[3].value_or("");
  // The folder is an optional attribute, so it is searched for in the text between the name and
  // the closing bracket; without it baseDir stays empty and the envelope is still valid.
  std::vector<std::optional<std::string>> dir = baseDirRe().FindStringSubmatch(m[2].value_or(""));
  if (dir.size() >= 2) out.baseDir = dir[1].value_or("");
  return out;
}

// The zero byte marks where the kind ends. Since Kind is checked before this is called, it holds
// no such byte, and different selections get different keys.
std::string selectionKey(const protocol::CapabilitySelection& s) {
  return s.Kind + std::string(1, '\0') + s.ID;
}

const ActiveSkill* asSkill(const ActiveCapability& c) { return std::get_if<ActiveSkill>(&c); }

}  // namespace

std::vector<RegistrySkill> registrySkills(const std::vector<Skill>& snapshot,
                                          const tools::SkillProvider* provider) {
  // Declared names come from an additional interface. The cast gives null for a null provider or
  // one that lacks the interface, and DeclaredName then stays empty.
  const auto* declared = dynamic_cast<const tools::skillDeclaredNameProvider*>(provider);
  std::vector<RegistrySkill> out;
  out.reserve(snapshot.size());
  for (const Skill& s : snapshot) {
    RegistrySkill r;
    r.Name = s.Name;
    r.Description = s.Description;
    r.Content = s.Content;
    r.Builtin = s.Builtin;
    if (provider) r.BaseDir = provider->GetSkillBaseDir(s.Name).value_or("");
    if (declared) r.DeclaredName = declared->GetSkillDeclaredName(s.Name).value_or("");
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<protocol::CapabilitySelection>> normalizeCapabilitySelections(
    const std::vector<protocol::CapabilitySelection>& selections) {
  std::vector<protocol::CapabilitySelection> out;
  std::set<std::string> seen;
  for (const protocol::CapabilitySelection& s : selections) {
    if (s.Kind != "skill" && s.Kind != "plugin") return Errorf("未知 Capability kind: %q", s.Kind);
    if (s.ID.empty() || TrimSpace(s.ID) != s.ID) {
      return Errorf("Capability selection ID 无效: %q", s.ID);
    }
    // The kind is part of the key, so a skill and a plugin with the same id are both kept.
    if (seen.insert(selectionKey(s)).second) out.push_back(s);
  }
  return out;
}

Result<std::vector<ActiveCapability>> resolveCapabilities(
    const std::vector<protocol::CapabilitySelection>& selections, const CapabilityNames& names,
    const std::set<std::string>& mcp_available, const std::vector<RegistrySkill>& registry) {
  std::set<std::string> standalone;
  for (const std::string& name : names.StandaloneSkills) {
    // A doubled name here or in the registry fails the whole call, even if no selection mentions
    // it, because the lookups below go by name alone.
    if (!standalone.insert(name).second) return Errorf("Skill %q 的 RuntimeName 存在歧义", name);
  }
  std::map<std::string, const RegistrySkill*> by_name;
  for (const RegistrySkill& s : registry) {
    if (!by_name.emplace(s.Name, &s).second) {
      return Errorf("Skill %q 在 Runtime Registry 中存在歧义", s.Name);
    }
  }
  std::vector<ActiveCapability> out;
  for (const protocol::CapabilitySelection& sel : selections) {
    if (sel.Kind == "skill") {
      // A picked skill must be installed as standalone and also be present in the registry. The
      // first selection that fails ends the call, and no partial list is returned.
      if (!standalone.contains(sel.ID)) return Errorf("Skill %q 当前不可独立调用", sel.ID);
      auto it = by_name.find(sel.ID);
      if (it == by_name.end())
        return Errorf("Capability %q 已启用但未进入 Runtime Registry", sel.ID);
      const RegistrySkill& s = *it->second;
      out.emplace_back(ActiveSkill{s.Name, s.DeclaredName, s.Content, s.BaseDir,
                                   std::string(kSkillOriginExplicit)});
      continue;
    }
    auto skills = names.PluginSkills.find(sel.ID);
    auto servers = names.PluginMCPServers.find(sel.ID);
    // Being in either map makes a plugin known. Its skills missing from the registry and servers
    // missing from mcp_available are left out without an error, so Entries can end up empty,
    // whereas a missing skill picked directly is an error.
    if (skills == names.PluginSkills.end() && servers == names.PluginMCPServers.end()) {
      return Errorf("Plugin %q 未安装或未在当前 Profile 启用", sel.ID);
    }
    ActivePlugin plugin{sel.ID, {}};
    if (skills != names.PluginSkills.end()) {
      for (const std::string& name : skills->second) {
        auto it = by_name.find(name);
        if (it != by_name.end()) plugin.Entries.push_back({"skill", name, it->second->Description});
      }
    }
    if (servers != names.PluginMCPServers.end()) {
      for (const std::string& name : servers->second) {
        if (mcp_available.contains(name)) plugin.Entries.push_back({"mcp", name, ""});
      }
    }
    out.emplace_back(std::move(plugin));
  }
  return out;
}

std::vector<protocol::CapabilitySelection> capabilitySelectionsFromMetadata(
    const std::map<std::string, json::RawMessage>& metadata) {
  auto it = metadata.find("capability_selections");
  if (it == metadata.end()) return {};
  std::vector<protocol::CapabilitySelection> out;
  if (json::Unmarshal(it->second.bytes, &out)) return {};
  return out;
}

std::vector<protocol::CapabilitySelection> currentTurnCapabilitySelections(
    const std::vector<provider::Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const provider::Message& m = *it;
    // The walk goes from the newest message back and skips reminders and steering messages, which
    // also have the user role. It ends at the first real user message even if that has no
    // selections, so picks of an earlier turn do not carry over.
    if (m.Role != "user") continue;
    if (isSyntheticSkillReminder(m.Content) || isSteerMessage(m) || isLoopSyntheticReminder(m)) {
      continue;
    }
    return capabilitySelectionsFromMetadata(m.Metadata);
  }
  return {};
}

std::vector<ActiveSkill> loadedActiveSkills(const std::vector<provider::Message>& messages) {
  std::vector<ActiveSkill> out;
  std::set<std::string> taken;
  for (size_t i = currentUserTurnStart(messages); i < messages.size(); i++) {
    const provider::Message& m = messages[i];
    if (m.Role != "tool" || m.Name != "load_skill") continue;
    std::optional<envelope> e = parseEnvelope(m.Content);
    // The name is taken only once an envelope was parsed, so a load_skill result without one does
    // not block a later successful load.
    if (!e || !taken.insert(e->name).second) continue;
    out.push_back(
        ActiveSkill{e->name, "", e->body, e->baseDir, std::string(kSkillOriginLoadSkill)});
  }
  return out;
}

void retainLoadedTurnSkills(LoopConfig& cfg, const std::vector<provider::Message>& messages) {
  std::set<std::string> names;
  if (cfg.TurnCapabilities) {
    for (const ActiveCapability& c : cfg.TurnCapabilities->Items) {
      if (const ActiveSkill* s = asSkill(c)) names.insert(s->RuntimeName);
    }
  }
  for (ActiveSkill& loaded : loadedActiveSkills(messages)) {
    // The names already in the configuration were collected first, so an explicit pick wins over a
    // load of the same skill. If nothing is lacking, the configuration keeps its present value.
    if (names.contains(loaded.RuntimeName)) continue;
    auto next = std::make_shared<TurnCapabilities>();
    if (cfg.TurnCapabilities) next->Items = cfg.TurnCapabilities->Items;
    names.insert(loaded.RuntimeName);
    next->Items.emplace_back(std::move(loaded));
    cfg.TurnCapabilities = std::move(next);
  }
}

Error prepareTurnSkills(const Context& ctx, LoopConfig& cfg,
                        const std::vector<provider::Message>& messages) {
  std::vector<ActiveCapability> items;
  if (cfg.TurnCapabilities) items = cfg.TurnCapabilities->Items;
  // Loaded skills are appended even when their name is already listed. The prepared set below then
  // drops the later entry, so the earlier one keeps its place and its Origin.
  for (ActiveSkill& loaded : loadedActiveSkills(messages)) items.emplace_back(std::move(loaded));
  if (items.empty()) return Error();
  std::shared_ptr<const tools::SkillProvider> provider = tools::SkillProviderFromContext(ctx);
  std::set<std::string> prepared;
  auto next = std::make_shared<TurnCapabilities>();
  for (ActiveCapability& item : items) {
    ActiveSkill* skill = std::get_if<ActiveSkill>(&item);
    if (!skill) {
      next->Items.push_back(std::move(item));
      continue;
    }
    const std::string name(TrimSpace(skill->RuntimeName));
    if (name.empty() || prepared.contains(name)) continue;
    if (Error err = tools::PrepareSkill(ctx, name))
      return Errorf("prepare skill %q: %w", name, err);
    skill->RuntimeName = name;
    if (provider) {
      // The text is read after the preparation, so it reflects whatever that step left in the
      // provider. A skill that has vanished by then is an error, and its old text is not used.
      std::optional<std::string> content = provider->GetSkill(name);
      if (!content) return Errorf("prepared skill %q is no longer available", name);
      skill->Content = *content;
      skill->BaseDir = provider->GetSkillBaseDir(name).value_or("");
      // A loaded skill takes its body from a newly rendered envelope, the form in which load_skill
      // results are parsed too. An explicit skill keeps the text from GetSkill.
      if (skill->Origin == kSkillOriginLoadSkill) {
        Result<std::string> rendered = tools::RenderSkillEnvelope(provider.get(), name);
        if (!rendered.ok()) return rendered.err();
        std::optional<envelope> e = parseEnvelope(*rendered);
        if (!e) return Errorf("invalid prepared skill envelope for %q", name);
        skill->Content = e->body;
      }
    }
    prepared.insert(name);
    next->Items.push_back(std::move(item));
  }
  // Assigned only after every item succeeded, so an error return leaves the configuration's old
  // list in place, though earlier skills may already have been prepared.
  cfg.TurnCapabilities = std::move(next);
  return Error();
}

void activateActiveSkillTools(LoopConfig* cfg, tools::ToolNameSet* active) {
  if (cfg == nullptr || !cfg->TurnCapabilities) return;
  for (const ActiveCapability& c : cfg->TurnCapabilities->Items) {
    const ActiveSkill* s = asSkill(c);
    // The record is kept in the configuration and keyed by name, so later calls skip the skill
    // even if its Content has changed since.
    if (!s || cfg->skillToolsScanned.contains(s->RuntimeName)) continue;
    activateToolsNamedIn(cfg, active, s->Content);
    cfg->skillToolsScanned.insert(s->RuntimeName);
  }
}

std::pair<provider::Message, bool> buildActiveSkillReminder(const ActiveSkill& skill) {
  const std::string name(TrimSpace(skill.RuntimeName));
  if (name.empty()) return {provider::Message{}, false};
  const bool loaded = skill.Origin == kSkillOriginLoadSkill;
  const std::string escaped = HTMLEscape(name);
  std::string text;
  if (loaded) {
    text = "[ACTIVE SKILL: " + escaped +
           "] You loaded this Skill earlier. Follow its applicable instructions, including "
           "explicit prohibitions and required ordering. If a recommended tool or step fails, "
           "re-read this Skill before substituting an alternative.\n\n";
  } else {
    text = "[EXPLICITLY SELECTED SKILL: " + escaped +
           "]\nThe user explicitly selected this Skill for the current turn. Its full "
           "instructions are already loaded below; do not call load_skill for this same Skill "
           "again.\n\n";
  }
  text +=
      "User instructions take precedence over skill defaults and output contracts. Apply this "
      "Skill within the user's requested scope; loading or selecting it does not authorize extra "
      "deliverables or a broader workflow.\n\n";
  text += "<skill name=\"" + escaped + "\"";
  if (!skill.BaseDir.empty()) text += " base_dir=\"" + HTMLEscape(skill.BaseDir) + "\"";
  text += ">\n";
  // A loaded skill names its folder only in the base_dir attribute; any other origin gets this
  // block as well.
  if (!loaded && !skill.BaseDir.empty()) {
    text += "<skill-paths>\nSKILL_DIR: " + HTMLEscape(skill.BaseDir) + "\n</skill-paths>\n\n";
  }
  std::string_view body = skill.Content;
  bool cut = false;
  if (loaded && body.size() > kLoadedSkillBudget) {
    // The cut moves back over UTF-8 continuation bytes so that no character is split. If a
    // three-byte character starts at 16383, byte 16384 is a continuation byte and the cut falls at
    // 16383. Reading body[at] stays in range because the body is longer than the budget.
    size_t at = kLoadedSkillBudget;
    while (at > 0 && (static_cast<unsigned char>(body[at]) & 0xC0) == 0x80) at--;
    body = body.substr(0, at);
    cut = true;
  }
  text += body;
  if (cut) text += "\n\n... (skill body truncated to fit reminder budget)";
  text += "\n</skill>";
  return {systemReminderMessage(text), true};
}

std::pair<provider::Message, bool> buildExplicitPluginReminder(const ActivePlugin& plugin) {
  const std::string id(TrimSpace(plugin.ID));
  if (id.empty()) return {provider::Message{}, false};
  std::string text = "[EXPLICITLY SELECTED PLUGIN: " + HTMLEscape(id) +
                     "]\nThe user explicitly selected this Plugin for the current turn.\n";
  std::string previous;
  for (const PluginEntry& e : plugin.Entries) {
    const std::string name(TrimSpace(e.RuntimeName));
    if (name.empty() || (e.Kind != "skill" && e.Kind != "mcp")) continue;
    // A heading is written when the kind differs from that of the entry listed before.
    // resolveCapabilities puts skills ahead of servers, so each heading appears at most once; a
    // mixed order would repeat them.
    if (previous != e.Kind) {
      text += e.Kind == "skill" ? "\nAvailable Skills:\n" : "\nAvailable MCP servers:\n";
      previous = e.Kind;
    }
    text += "- " + HTMLEscape(name);
    const std::string description(TrimSpace(e.Description));
    if (e.Kind == "skill" && !description.empty()) text += ": " + HTMLEscape(description);
    text += "\n";
  }
  // Still empty only if no entry was listed, either because there were none or because each was
  // skipped for its name or kind.
  if (previous.empty()) text += "\nNo Plugin entries are currently available in the runtime.\n";
  text +=
      "\nPrefer these Plugin-associated Skills and MCP servers for the current request. Call "
      "load_skill before following a listed Skill workflow.";
  return {systemReminderMessage(text), true};
}

}  // namespace quelt::agent
