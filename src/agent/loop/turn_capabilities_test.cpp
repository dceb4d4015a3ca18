/*
 * Checks how the capabilities picked for a turn become reminder text. Selections read from message
 * metadata are normalized, then resolved against a name catalogue, the available MCP servers and
 * the skill registry. load_skill results in the history are a second source of skills, which
 * retainLoadedTurnSkills merges into the config and prepareTurnSkills refreshes through hooks
 * carried by the context. The tests build their input by hand and share no state.
 */
#include "agent/loop/turn_capabilities.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/loop/loop_config.h"
#include "agent/loop/turn_reminder_sources.h"
#include "tools/load_skill.h"
#include "tools/registry.h"

namespace quelt::agent {
namespace {

using protocol::CapabilitySelection;
using provider::Message;

std::string Err(const Error& e) { return e ? e.Message() : ""; }

TEST(CapabilitySelections, NormalizeAndResolve) {
  const std::vector<RegistrySkill> registry = {
      {"notes", "Notes", "Take notes", "notes body", "/s/notes", false},
      {"create-workflow", "", "Workflows", "wf body", "", true},
      {"plugin-skill", "", "From a plugin", "p body", "", false}};
  CapabilityNames names;
  names.StandaloneSkills = {"notes", "create-workflow"};
  // Of these names only plugin-skill is in the registry and only up is in the set of live servers,
  // so p must resolve to two entries; the plugin called empty has none.
  names.PluginSkills = {{"p", {"missing", "plugin-skill"}}};
  names.PluginMCPServers = {{"p", {"down", "up"}}, {"empty", {}}};
  const std::set<std::string> up = {"up"};
  struct Case {
    std::vector<CapabilitySelection> in;
    std::string err;
    size_t items = 0;
  };
  // The first case shows that the kind is part of the lookup: a skill called notes does not
  // satisfy a plugin selection of that name. Repeats collapse to one item, and an ID with a
  // leading space is refused, not trimmed. plugin-skill is in the registry but not in
  // StandaloneSkills, so it cannot be picked alone. The last case yields three items because a
  // plugin without entries still counts.
  const std::vector<Case> cases = {
      {{{"skill", "notes"}, {"skill", "notes"}, {"plugin", "notes"}},
       "Plugin \"notes\" 未安装或未在当前 Profile 启用"},
      {{{"skill", "notes"}, {"skill", "notes"}}, "", 1},
      {{{"tool", "x"}}, "未知 Capability kind: \"tool\""},
      {{{"skill", " notes"}}, "Capability selection ID 无效: \" notes\""},
      {{{"skill", ""}}, "Capability selection ID 无效: \"\""},
      {{{"skill", "plugin-skill"}}, "Skill \"plugin-skill\" 当前不可独立调用"},
      {{{"plugin", "x"}}, "Plugin \"x\" 未安装或未在当前 Profile 启用"},
      {{{"plugin", "empty"}, {"plugin", "p"}, {"skill", "create-workflow"}}, "", 3},
  };
  for (const Case& c : cases) {
    auto normalized = normalizeCapabilitySelections(c.in);
    std::string err = normalized.ok() ? "" : normalized.err().Message();
    std::vector<ActiveCapability> items;
    if (normalized.ok()) {
      auto resolved = resolveCapabilities(*normalized, names, up, registry);
      err = resolved.ok() ? "" : resolved.err().Message();
      if (resolved.ok()) items = *resolved;
    }
    EXPECT_EQ(err, c.err) << c.in.size();
    EXPECT_EQ(items.size(), c.items);
  }
  // Results keep the order of the selections, so the plugin is at index 0 and the skill at index
  // 1; inside the plugin, skills come before MCP servers.
  auto resolved = resolveCapabilities({{"plugin", "p"}, {"skill", "notes"}}, names, up, registry);
  ASSERT_TRUE(resolved.ok());
  const auto& plugin = std::get<ActivePlugin>((*resolved)[0]);
  ASSERT_EQ(plugin.Entries.size(), 2u);
  EXPECT_EQ(plugin.Entries[0].RuntimeName, "plugin-skill");
  EXPECT_EQ(plugin.Entries[0].Description, "From a plugin");
  EXPECT_EQ(plugin.Entries[1].Kind, "mcp");
  EXPECT_EQ(plugin.Entries[1].RuntimeName, "up");
  const auto& skill = std::get<ActiveSkill>((*resolved)[1]);
  EXPECT_EQ(skill.DeclaredName, "Notes");
  EXPECT_EQ(skill.BaseDir, "/s/notes");
  EXPECT_EQ(skill.Origin, "explicit");

  // A built-in listed again by the catalogue, and a registry with two skills of one name.
  names.StandaloneSkills.push_back("notes");
  // The ambiguity is reported with no selections at all, so a clash in the catalogue fails the
  // call even for a turn that picked nothing.
  EXPECT_EQ(Err(resolveCapabilities({}, names, up, registry).err()),
            "Skill \"notes\" 的 RuntimeName 存在歧义");
  names.StandaloneSkills.pop_back();
  std::vector<RegistrySkill> twice = registry;
  twice.push_back(registry[0]);
  EXPECT_EQ(Err(resolveCapabilities({}, names, up, twice).err()),
            "Skill \"notes\" 在 Runtime Registry 中存在歧义");
}

TEST(CapabilitySelections, CurrentTurnSkipsSteersAndReminders) {
  auto user = [](std::string text, std::string meta_key = "", std::string meta = "") {
    Message m{.Role = "user", .Content = std::move(text)};
    if (!meta_key.empty()) m.Metadata[meta_key] = json::RawMessage(meta);
    return m;
  };
  // The user messages after "turn" are a steer and two reminders, which do not start a new turn;
  // "first" belongs to an earlier one, so its selection old must not appear.
  std::vector<Message> history = {
      user("first", "capability_selections", R"([{"kind":"skill","id":"old"}])"),
      user("turn", "capability_selections", R"([{"kind":"skill","id":"notes"}])"),
      Message{.Role = "assistant", .Content = "a"},
      user("steer", "client_message_id", R"("c1")"),
      user("<system-reminder>\n[ACTIVE SKILL: x]\n</system-reminder>"),
      user("<system-reminder>\nloop\n</system-reminder>"),
  };
  auto got = currentTurnCapabilitySelections(history);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, "notes");
  // A newer message whose value is an object instead of an array gives an empty list; the search
  // does not fall back to notes on the older message.
  history.push_back(user("bad", "capability_selections", R"({"kind":1})"));
  EXPECT_TRUE(currentTurnCapabilitySelections(history).empty());
}

// Imitates the text a load_skill call returns, which loadedActiveSkills parses back into a skill;
// for notes the base_dir attribute is /d/notes.
Message LoadSkillResult(std::string name, std::string body, bool failed = false) {
  Message m{.Role = "tool",
            .Content = "<skill name=\"" + name + "\" base_dir=\"/d/" + name +
                       "\">\n<skill-paths>\n" + "</skill-paths>\n\n" + body + "\n</skill>",
            .Name = "load_skill"};
  m.ToolResultError = failed;
  return m;
}

TEST(LoadedSkills, CurrentTurnFirstLoadWins) {
  // Three results must be passed over: old precedes the last user message, second repeats a name
  // already taken, and the error text has no skill wrapper although it comes from load_skill.
  std::vector<Message> history = {
      Message{.Role = "user", .Content = "earlier"},
      LoadSkillResult("old", "old body"),
      Message{.Role = "user", .Content = "now"},
      LoadSkillResult("notes", "first"),
      LoadSkillResult("notes", "second"),
      Message{.Role = "tool", .Content = "error text", .Name = "load_skill"}};
  std::vector<ActiveSkill> loaded = loadedActiveSkills(history);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].RuntimeName, "notes");
  EXPECT_EQ(loaded[0].BaseDir, "/d/notes");
  // The content runs from the line after the opening tag to the line before the closing one, so
  // the paths block stays part of it.
  EXPECT_EQ(loaded[0].Content, "<skill-paths>\n</skill-paths>\n\nfirst");
  EXPECT_EQ(loaded[0].Origin, "load_skill");

  LoopConfig cfg;
  auto shared = std::make_shared<TurnCapabilities>();
  shared->Items.push_back(ActivePlugin{"p", {}});
  cfg.TurnCapabilities = shared;
  retainLoadedTurnSkills(cfg, history);
  retainLoadedTurnSkills(cfg, history);
  EXPECT_EQ(shared->Items.size(), 1u) << "the value handed out stays as it was";
  ASSERT_EQ(cfg.TurnCapabilities->Items.size(), 2u);
  EXPECT_EQ(std::get<ActiveSkill>(cfg.TurnCapabilities->Items[1]).RuntimeName, "notes");
}

TEST(CapabilityReminders, Texts) {
  // An empty Origin gets the explicit heading. The name is escaped in both the heading and the
  // attribute, and a paths block is generated from the base directory.
  ActiveSkill selected{"a<b&c", "", "body", "/dir", ""};
  auto [m, ok] = buildActiveSkillReminder(selected);
  ASSERT_TRUE(ok);
  EXPECT_EQ(m.Content,
            "<system-reminder>\n[EXPLICITLY SELECTED SKILL: a&lt;b&amp;c]\nThe user explicitly "
            "selected this Skill for the current turn. Its full instructions are already loaded "
            "below; do not call load_skill for this same Skill again.\n\nUser instructions take "
            "precedence over skill defaults and output contracts. Apply this Skill within the "
            "user's requested scope; loading or selecting it does not authorize extra "
            "deliverables or a broader workflow.\n\n<skill name=\"a&lt;b&amp;c\" "
            "base_dir=\"/dir\">\n<skill-paths>\nSKILL_DIR: /dir\n</skill-paths>\n\nbody\n</skill>"
            "\n</system-reminder>");
  EXPECT_FALSE(buildActiveSkillReminder(ActiveSkill{" ", "", "b", "", ""}).second);

  // The loaded body's budget: whole at 16,384 bytes, cut at a character boundary past it.
  std::string exact(16384, 'x');
  // Origin load_skill switches to the other heading and leaves out the generated paths block,
  // since a loaded body already brings its own.
  ActiveSkill loaded{"n", "", exact, "/dir", "load_skill"};
  std::string text = buildActiveSkillReminder(loaded).first.Content;
  EXPECT_EQ(text.find("truncated"), std::string::npos);
  EXPECT_EQ(text.find("<skill-paths>"), std::string::npos);
  EXPECT_NE(text.find("[ACTIVE SKILL: n] You loaded this Skill earlier."), std::string::npos);
  // In UTF-8 é takes two bytes, so this body is 16,385 bytes long. A cut at 16,384 would split the
  // character, so the kept text ends after the 16,383 x characters.
  loaded.Content = std::string(16383, 'x') + "é";
  text = buildActiveSkillReminder(loaded).first.Content;
  EXPECT_NE(text.find(std::string(16383, 'x') + "\n\n... (skill body truncated to fit reminder "
                                                "budget)\n</skill>"),
            std::string::npos);

  // A heading is written whenever the kind changes, so s1, m1, s2 gives two skill lists around one
  // server list. A blank description drops the colon, and entries of an unknown kind or with a
  // blank name are left out.
  ActivePlugin plugin{"p",
                      {{"skill", "s1", "d1"},
                       {"mcp", "m1", ""},
                       {"skill", "s2", " "},
                       {"other", "z", ""},
                       {"mcp", " ", ""}}};
  EXPECT_EQ(buildExplicitPluginReminder(plugin).first.Content,
            "<system-reminder>\n[EXPLICITLY SELECTED PLUGIN: p]\nThe user explicitly selected "
            "this Plugin for the current turn.\n\nAvailable Skills:\n- s1: d1\n\nAvailable MCP "
            "servers:\n- m1\n\nAvailable Skills:\n- s2\n\nPrefer these Plugin-associated Skills "
            "and MCP servers for the current request. Call load_skill before following a listed "
            "Skill workflow.\n</system-reminder>");
  EXPECT_NE(
      buildExplicitPluginReminder(ActivePlugin{"e", {}})
          .first.Content.find("\nNo Plugin entries are currently available in the runtime.\n"),
      std::string::npos);

  // One reminder per skill name; a plugin twice gives two.
  TurnCapabilities caps;
  // Six candidates give four reminders: the second notes and the loaded notes repeat a name, which
  // leaves notes, p, p and other in that order.
  caps.Items = {ActiveSkill{"notes", "", "b", "", ""}, ActivePlugin{"p", {}},
                ActiveSkill{"notes", "", "b", "", "explicit"}, ActivePlugin{"p", {}}};
  std::vector<Message> history = {Message{.Role = "user", .Content = "go"},
                                  LoadSkillResult("notes", "loaded"),
                                  LoadSkillResult("other", "loaded")};
  std::vector<Message> reminders = buildTurnCapabilityReminders(&caps, history);
  ASSERT_EQ(reminders.size(), 4u);
  EXPECT_NE(reminders[0].Content.find("[EXPLICITLY SELECTED SKILL: notes]"), std::string::npos);
  EXPECT_NE(reminders[3].Content.find("[ACTIVE SKILL: other]"), std::string::npos);
  EXPECT_TRUE(buildTurnCapabilityReminders(nullptr, {}).empty());
}

// Knows the single skill notes, with a body and directory that differ from the stored ones so that
// a refresh can be seen. The nullopt for other names leads to the "no longer available" error
// below.
class StubSkills final : public tools::SkillProvider {
 public:
  std::optional<std::string> GetSkill(std::string_view name) const override {
    if (name == "notes") return std::string("fresh body uses deferred_tool.");
    return std::nullopt;
  }
  std::optional<std::string> GetSkillBaseDir(std::string_view) const override {
    return std::string("/fresh");
  }
  std::vector<std::string> OnDemandSkillNames() const override { return {"notes"}; }
};

TEST(PrepareTurnSkills, PreparesOnceAndActivatesNamedTools) {
  auto registry = tools::NewRegistry("", "/workspace", {tools::WithoutHostPersistence()});
  auto noop = [](const Context&, const tools::ToolArguments&) { return tools::TextResult{}; };
  registry->RegisterDeferred("deferred_tool", "d", json::RawMessage(R"({"type":"object"})"), noop,
                             "");
  // The skill body does not name this tool, so it must stay inactive, while the full stop right
  // after deferred_tool must not hide that one.
  registry->RegisterDeferred("deferred_tool_x", "d", json::RawMessage(R"({"type":"object"})"), noop,
                             "");
  registry->SetToolDeferralEnabled(true);
  LoopConfig cfg;
  cfg.Registry = registry;
  auto caps = std::make_shared<TurnCapabilities>();
  // Selected with spaces around it and loaded in the history as well, notes must still be prepared
  // once, under its trimmed name.
  caps->Items = {ActiveSkill{" notes ", "", "old", "", "explicit"}, ActivePlugin{"p", {}}};
  cfg.TurnCapabilities = caps;
  std::vector<Message> history = {Message{.Role = "user", .Content = "go"},
                                  LoadSkillResult("notes", "loaded")};
  std::vector<std::string> prepared;
  Context ctx = tools::WithSkillPrepare(Background(), [&](const Context&, std::string_view name) {
    prepared.emplace_back(name);
    return Error();
  });
  ctx = tools::WithSkillProvider(ctx, std::make_shared<StubSkills>());
  ASSERT_FALSE(prepareTurnSkills(ctx, cfg, history));
  EXPECT_EQ(prepared, std::vector<std::string>{"notes"});
  ASSERT_EQ(cfg.TurnCapabilities->Items.size(), 2u);
  const auto& skill = std::get<ActiveSkill>(cfg.TurnCapabilities->Items[0]);
  EXPECT_EQ(skill.RuntimeName, "notes");
  EXPECT_EQ(skill.Content, "fresh body uses deferred_tool.");
  EXPECT_EQ(skill.BaseDir, "/fresh");

  tools::ToolNameSet active;
  activateActiveSkillTools(&cfg, &active);
  EXPECT_TRUE(tools::IsMember(&active, "deferred_tool"));
  EXPECT_FALSE(tools::IsMember(&active, "deferred_tool_x"));
  EXPECT_TRUE(cfg.skillToolsScanned.contains("notes"));

  // A skill the provider no longer knows, and a failing preparation.
  cfg.TurnCapabilities = std::make_shared<TurnCapabilities>();
  cfg.TurnCapabilities->Items = {ActiveSkill{"gone", "", "", "", "explicit"}};
  // The recording hook accepts gone, so this error comes from the provider returning no body.
  EXPECT_EQ(Err(prepareTurnSkills(ctx, cfg, {})), "prepared skill \"gone\" is no longer available");
  // This context carries no provider; the hook's error is what comes back, prefixed with the
  // skill's name.
  Context failing = tools::WithSkillPrepare(
      Background(), [](const Context&, std::string_view) { return NewError("not mounted"); });
  EXPECT_EQ(Err(prepareTurnSkills(failing, cfg, {})), "prepare skill \"gone\": not mounted");
  registry->Close();
}

}  // namespace
}  // namespace quelt::agent
