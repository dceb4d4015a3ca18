// Installed skills and plugins as entries of the command popup, and a line that begins with one
// of their names sent with that capability selected.
#include <algorithm>

#include "agent/agent.h"
#include "base/strings.h"
#include "frontend/tui/model.h"
#include "protocol/settings_events.h"
#include "protocol/settings_ops.h"

namespace quelt::tui {

namespace {

// Limit for the agent's answer to the skill list request.
constexpr auto skillsTimeout = std::chrono::seconds(20);

// Takes its argument by value and sorts that copy, so the caller's list keeps its order. The
// stable sort leaves plugins with equal IDs in the order they came.
std::vector<PluginEntry> pluginsByID(std::vector<PluginEntry> plugins) {
  std::stable_sort(plugins.begin(), plugins.end(),
                   [](const PluginEntry& a, const PluginEntry& b) { return a.ID < b.ID; });
  return plugins;
}

}  // namespace

// The ID becomes the command to type, while the display name and version go into the description.
// Both flags are true: a plugin counts as a skill for matching, and the second flag tells it apart
// when it is sent. A version of blanks only is left out.
std::vector<slashCmd> pluginCommands(const std::vector<PluginEntry>& plugins) {
  std::vector<slashCmd> out;
  for (const PluginEntry& p : pluginsByID(plugins)) {
    std::string desc = displayName(p.Name, p.NameCN, p.ID);
    std::string version(TrimSpace(p.Version));
    if (!version.empty()) desc += " · v" + version;
    out.push_back(slashCmd{"/" + p.ID, desc, true, true, ""});
  }
  return out;
}

// Returns a command that does the loading when it is run and reports through a skillsMenuMsg. It
// captures its own copies of the agent pointer and callbacks and never touches the model, which
// takes in the result in onSkillsMenu.
Cmd loadSkillsCmd(std::shared_ptr<agent::Agent> ag,
                  std::function<Result<std::vector<std::string>>()> names,
                  std::function<Result<std::vector<PluginEntry>>()> plugins) {
  return [ag, names, plugins](const Context& ctx) -> Msg {
    skillsMenuMsg out;
    Result<std::vector<std::string>> offered = names();
    if (!offered.ok()) {
      out.err = offered.err();
      return out;
    }
    auto op = std::make_shared<protocol::OpListSkills>();
    op->ID = newOpID("req");
    Msg answer = requestCmdTimeout(ag, "skills_menu", op, {}, skillsTimeout)(ctx);
    // The cast throws if the answer holds another type, so requestCmdTimeout has to reply with a
    // requestResultMsg even when it fails or times out.
    const auto& r = std::any_cast<const requestResultMsg&>(answer);
    if (r.err) {
      out.err = r.err;
      return out;
    }
    // A missing event or one of another type gives no skills but is not an error; the plugins are
    // still added below.
    if (const auto* u = dynamic_cast<const protocol::EventSkillsListUpdate*>(r.ev.get())) {
      std::set<std::string> allowed(offered->begin(), offered->end());
      for (const auto& s : u->Skills) {
        // The agent may list more skills than are offered here; only names returned by the
        // callback become entries.
        if (allowed.contains(s.Name)) {
          out.skills.push_back(slashCmd{"/" + s.Name, oneLine(s.Description), true, false, ""});
        }
      }
    }
    // Sorted before the plugins are appended, so the list holds skills by name and then plugins by
    // ID.
    std::sort(out.skills.begin(), out.skills.end(),
              [](const slashCmd& a, const slashCmd& b) { return a.name < b.name; });
    if (plugins) {
      Result<std::vector<PluginEntry>> list = plugins();
      if (!list.ok()) {
        // The skills collected so far stay in the message beside the error, and onSkillsMenu still
        // uses them.
        out.err = list.err();
        return out;
      }
      for (auto& c : pluginCommands(*list)) out.skills.push_back(std::move(c));
    }
    return out;
  };
}

Cmd model::ensureSkillsLoaded() {
  if (!skillNames || !ag || skillsLoaded || skillsLoading) return nullptr;
  // Set before the command runs, so further calls while the answer is pending return null and do
  // not start a second load. onSkillsMenu clears it.
  skillsLoading = true;
  return loadSkillsCmd(ag, skillNames, plugins);
}

Cmd model::ensureSkillsCmd() {
  if (!std::string_view(TrimSpace(textarea.Value())).starts_with("/")) return nullptr;
  return ensureSkillsLoaded();
}

// Marks the menu loaded even after an error, so a failing load is not repeated on each keystroke;
// /skills clears the flag to allow another try.
void model::onSkillsMenu(const skillsMenuMsg& m) {
  skillsLoaded = true;
  skillsLoading = false;
  // An error that brought no entries keeps the earlier menu, while a partial result replaces it.
  if (!m.err || !m.skills.empty()) skillMenu = m.skills;
  updatePopup();
}

// Built-in commands match by prefix, skills and plugins by a substring in any case. With a skill
// named "/code-review", the input "/rev" finds "/review" first and then that skill. A bare "/"
// gives the built-in commands alone, and after a space no skills are added.
std::vector<slashCmd> model::matchCommands(std::string_view input) const {
  std::vector<slashCmd> out = matchSlash(input);
  std::string_view t = TrimSpace(input);
  if (t.empty() || t[0] != '/' || t.find(' ') != std::string_view::npos) return out;
  std::string q = ToLower(t.substr(1));
  if (q.empty()) return out;
  // Two passes over the menu put plugins ahead of skills without sorting it again.
  for (bool pluginPass : {true, false}) {
    for (const auto& c : skillMenu) {
      if (c.plugin != pluginPass || isBuiltinCommand(c.name)) continue;
      if (ToLower(c.name).find(q) != std::string::npos) out.push_back(c);
    }
  }
  return out;
}

// Splits a line into an exact menu name and the request after it: "/pdf merge these" gives "pdf",
// "merge these" and true if "/pdf" is in the menu. Built-in names are refused first, so a skill
// with the same name cannot take over a command.
std::tuple<std::string, std::string, bool> model::leadingSkill(std::string_view text) const {
  if (text.empty() || text[0] != '/') return {"", "", false};
  size_t sp = text.find(' ');
  std::string name(text.substr(0, sp));
  std::string request = sp == std::string_view::npos ? "" : std::string(TrimSpace(text.substr(sp)));
  if (isBuiltinCommand(name)) return {"", "", false};
  for (const auto& c : skillMenu) {
    if (c.name == name) return {name.substr(1), request, true};
  }
  return {"", "", false};
}

// Completes a single word that can mean only one entry: "/pd" gives "/pdf" if no other entry
// contains "pd". A word that begins any built-in command is left alone. Two or more matches give
// no result, even if one is exact; leadingSkill handles that case.
std::pair<std::string, bool> model::uniqueSkillMatch(std::string_view text) const {
  if (text.empty() || text[0] != '/' || text.find(' ') != std::string_view::npos) {
    return {"", false};
  }
  if (isBuiltinCommand(text) || !matchSlash(text).empty()) return {"", false};
  std::vector<std::string> found;
  for (const auto& c : matchCommands(text)) {
    if (c.skill) found.push_back(c.name);
  }
  if (found.size() != 1) return {"", false};
  return {found[0], true};
}

bool model::isPlugin(std::string_view name) const {
  for (const auto& c : skillMenu) {
    if (c.name == name && c.plugin) return true;
  }
  return false;
}

// Returns true when the line was dealt with, either sent or put back in the input for the user to
// finish, and false when it names no skill.
bool model::sendWithSkill(const std::string& text) {
  auto prefill = [this](const std::string& value) {
    textarea.SetValue(value);
    textarea.CursorEnd();
    growInput();
    updatePopup();
    flashMessage(Text("type your request after the skill name"));
  };
  // Even a fully typed name without a request ends up here and is only prefilled, so a skill is
  // not started with an empty request.
  if (auto [entry, unique] = uniqueSkillMatch(text); unique) {
    prefill(entry + " ");
    return true;
  }
  auto [name, request, found] = leadingSkill(text);
  if (!found) return false;
  if (request.empty()) {
    prefill("/" + name + " ");
    return true;
  }
  bool plugin = isPlugin("/" + name);
  // Stored on the model before the turn starts, since neither steer nor startTurnWith is passed
  // the capability.
  nextCaps = {protocol::CapabilitySelection{plugin ? "plugin" : "skill", name}};
  nextCapLabel = (plugin ? "plugin: " : "skill: ") + name;
  std::vector<protocol::Attachment> atts = std::move(attachments);
  // A moved-from vector has no guaranteed content, so it is cleared to keep these files off the
  // next message.
  attachments.clear();
  // Files named with @ in the request come after those attached earlier.
  for (auto& a : atAttachments(request, workdir, home)) atts.push_back(std::move(a));
  if (inflight) {
    steer(request, atts);
  } else {
    startTurnWith(request, false, atts);
  }
  return true;
}

}  // namespace quelt::tui
