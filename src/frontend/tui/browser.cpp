// The capability browser: the plugins, skills and MCP servers of the agent profile in tabs, with a
// search field, a details view and numbered actions.
#include <algorithm>

#include "agent/agent.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "frontend/tui/model.h"
#include "protocol/settings_events.h"
#include "protocol/settings_ops.h"
#include "termui/text.h"

namespace quelt::tui {

namespace {

using termui::StringWidth;

// Bounds both requests made here: the server list in listMCP and the skill list in
// handleSkillsBrowser.
constexpr auto browserTimeout = std::chrono::seconds(20);
// Serves as the height of the list window and as the step of pgup and pgdown, so one page key
// moves by one window.
constexpr int browserRows = 8;

std::string joinWith(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Without a line break find_first_of returns npos and substr keeps the whole string, so a one-line
// text is just trimmed. "refused\nstack" gives "refused", and a text that starts with a break
// gives an empty string.
std::string firstLine(std::string_view s) {
  size_t nl = s.find_first_of("\r\n");
  return std::string(TrimSpace(s.substr(0, nl)));
}

// Empty parts are skipped before a separator is added, so a plugin with no skills and no servers
// shows its description without a leading dot.
std::string joinTrimmed(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += " · ";
    out += p;
  }
  // Blanks and separators at both ends go.
  std::string_view v = out;
  while (!v.empty() && (v.front() == ' ')) v.remove_prefix(1);
  // The dot takes more than one byte in UTF-8, so it is removed by the size of the literal. Blanks
  // are dropped again after each dot, which brings "· · x" down to "x".
  while (v.starts_with("·")) {
    v.remove_prefix(std::string_view("·").size());
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  }
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  while (v.ends_with("·")) {
    v.remove_suffix(std::string_view("·").size());
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  }
  return std::string(v);
}

// Builds the mask that visible() tests: tabs({0, 2}) is 1 | 4 = 5, shown under the first and third
// tab. Indexes must lie between 0 and 63, the bits of the mask. An empty list gives 0, which
// visible() takes as shown under all tabs.
uint64_t tabs(std::initializer_list<int> list) {
  uint64_t mask = 0;
  for (int t : list) mask |= uint64_t{1} << t;
  return mask;
}

// Entries with equal keys keep their input order. String keys compare bytewise, so upper-case
// ASCII letters sort before lower-case ones.
template <class T, class Key>
void stableSortBy(std::vector<T>& v, Key key) {
  std::stable_sort(v.begin(), v.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
}

// The query and cursor start over when the list changes under them.
void resetList(browserState& b) { b.cursor = 0; }

}  // namespace

// The Chinese name wins in a Chinese interface; elsewhere it is used when the plain name is blank.
// Names come back trimmed, but the fallback is returned as given: " id " stays " id ", while a
// blank one yields an empty string.
std::string displayName(std::string_view name, std::string_view nameCN, std::string_view fallback) {
  std::string_view n = TrimSpace(name), cn = TrimSpace(nameCN);
  if (chineseUI() && !cn.empty()) return std::string(cn);
  if (!n.empty()) return std::string(n);
  if (!cn.empty()) return std::string(cn);
  if (!TrimSpace(fallback).empty()) return std::string(fallback);
  return "";
}

// Both sides pass through Normalize so that they are compared in one form. The system language is
// asked for on each call and not kept here.
bool chineseUI() {
  return localization::Normalize(localization::SystemLanguage()) ==
         localization::Normalize("zh-CN");
}

// Returns indexes into items, not entries. The cursor is a position in this result, so it must be
// mapped through it before items is accessed.
std::vector<int> browserState::visible() const {
  std::string q = ToLower(TrimSpace(query));
  std::vector<int> candidates;
  for (size_t i = 0; i < items.size(); ++i) {
    uint64_t mask = items[i].tab;
    // A zero mask means the entry belongs to all tabs. The test for 64 comes before the shift
    // because shifting a 64-bit value by 64 or more is undefined.
    if (mask == 0 || (tab < 64 && (mask >> tab) & 1)) candidates.push_back(static_cast<int>(i));
  }
  if (q.empty()) return candidates;
  // Name matches come before matches in the inserted text or detail, and each group keeps the
  // order of items. If item 7 is named "gamma" and item 2 just mentions it, "gam" gives {7, 2}.
  std::vector<int> byName, byText;
  for (int i : candidates) {
    const browseItem& it = items[static_cast<size_t>(i)];
    // The text is tried only when the name does not match, so an entry cannot appear twice.
    if (ToLower(it.name).find(q) != std::string::npos) {
      byName.push_back(i);
    } else if (ToLower(it.insert + " " + it.detail).find(q) != std::string::npos) {
      byText.push_back(i);
    }
  }
  byName.insert(byName.end(), byText.begin(), byText.end());
  return byName;
}

// Runs the request in place and waits for its answer, so it belongs inside a command, as in
// handlePlugins. No agent, an error or another kind of event all give an empty list; the plugin
// browser then still opens, with no server counted as ready.
std::vector<protocol::MCPServer> listMCP(const std::shared_ptr<agent::Agent>& ag) {
  if (!ag) return {};
  auto op = std::make_shared<protocol::OpListMCPServers>();
  op->ID = newOpID("req");
  Msg answer = requestCmdTimeout(ag, "mcp", op, {}, browserTimeout)(Background());
  // The reference form of any_cast throws if the message holds another type, so the request
  // command must answer with requestResultMsg. The reference points into answer, which has to
  // outlive it.
  const auto& r = std::any_cast<const requestResultMsg&>(answer);
  if (r.err) return {};
  // Casting a null event gives null too, so an absent event and one of another type leave by the
  // same return.
  const auto* u = dynamic_cast<const protocol::EventMCPServersUpdate*>(r.ev.get());
  if (!u) return {};
  return u->Servers;
}

// Sorts twice: by ID, then stably by enabled state, so enabled plugins come first and each group
// stays ordered by ID. An enabled "zeta" therefore precedes a disabled "alpha".
browserState pluginBrowser(const std::vector<PluginEntry>& plugins,
                           const std::vector<protocol::MCPServer>& servers,
                           const std::string& profile) {
  std::vector<PluginEntry> sorted = plugins;
  stableSortBy(sorted, [](const PluginEntry& p) { return p.ID; });
  browserState b;
  b.kind = 0;
  int enabled = 0;
  for (const PluginEntry& p : sorted) {
    browseItem it;
    if (p.Enabled) {
      ++enabled;
      it.marker = "[*]";
      it.status = Text("Enabled");
      it.tab = tabs({0, 1});
    } else {
      it.marker = "[-]";
      it.status = Text("Installed");
      it.tab = tabs({1});
    }
    std::string skillsText =
        p.Skills.empty() ? "" : Sprintf(Text("%d skills"), static_cast<int>(p.Skills.size()));
    std::string mcpText;
    if (!p.MCPs.empty()) {
      // Counts the plugin's server names that have an enabled, healthy server. A name without a
      // server still counts in the total: {"zs", "gone"} with only zs healthy reads 1/2. The break
      // keeps one name from counting twice if servers repeat it.
      int ready = 0;
      for (const auto& name : p.MCPs) {
        for (const auto& s : servers) {
          if (s.Name == name && s.Enabled && s.Health == "healthy") {
            ++ready;
            break;
          }
        }
      }
      mcpText = Sprintf(Text("%d/%d MCP ready"), ready, static_cast<int>(p.MCPs.size()));
    }
    it.name = displayName(p.Name, p.NameCN, p.ID);
    // A description that merely repeats the shown name is dropped, both from the row and from the
    // details view.
    it.about = p.Description == it.name ? "" : p.Description;
    it.detail = joinTrimmed({skillsText, mcpText, it.about});
    // A non-empty insert is what makes the details view offer the entry for a message, so disabled
    // plugins keep it empty. The trailing blank separates the name from the request typed after
    // it.
    if (p.Enabled) it.insert = "/" + p.ID + " ";
    std::string version(TrimSpace(p.Version));
    it.info = {
        {Text("Plugin"), "/" + p.ID},
        {Text("Version"), version.empty() ? "—" : version},
        {Text("Skills"),
         p.Skills.empty() ? Text("none in this mode") : std::to_string(p.Skills.size())},
        {Text("MCP"),
         mcpText.empty() ? Text("no MCP servers") : mcpText + Text(" (/mcp for each server)")},
        {Text("Manage"), Text("enable or disable in the Quelt desktop app")},
    };
    b.items.push_back(std::move(it));
  }
  // The marker doubles as the sort key here, so it must keep following p.Enabled exactly.
  std::stable_sort(b.items.begin(), b.items.end(), [](const browseItem& x, const browseItem& y) {
    return x.marker == "[*]" && y.marker != "[*]";
  });
  int all = static_cast<int>(sorted.size());
  b.title = Text("Plugins");
  // The positions in tabs and summary are the bit numbers set in it.tab above, so adding or moving
  // a tab means changing all three together.
  b.tabs = {Sprintf(Text("Enabled (%d)"), enabled), Sprintf(Text("Installed (%d)"), all)};
  b.summary = {
      Sprintf(Text("Plugins enabled in %s mode.\nPick one to use it for a message; enable more in "
                   "the Quelt desktop app."),
              profile),
      Sprintf(Text("Installed plugins.\n%d of %d are enabled in %s mode."), enabled, all, profile)};
  return b;
}

browserState skillBrowser(const std::vector<protocol::SkillInfo>& skills,
                          const std::vector<SkillLabel>& labels,
                          const std::set<std::string>& selectable,
                          const std::map<std::string, std::string>& pluginNames) {
  std::map<std::string, SkillLabel> byRuntime;
  // If two labels share a runtime name, the later one replaces the earlier.
  for (const auto& l : labels) byRuntime[l.RuntimeName] = l;
  browserState b;
  b.kind = 1;
  int fromPlugins = 0, local = 0, pickable = 0;
  for (const auto& s : skills) {
    browseItem it;
    auto found = byRuntime.find(s.Name);
    // The pointer refers into byRuntime, which stays unchanged during the loop. A skill without a
    // label goes by its runtime name and counts as local.
    const SkillLabel* label = found == byRuntime.end() ? nullptr : &found->second;
    it.name = label ? displayName(label->Name, label->NameCN, s.Name) : displayName("", "", s.Name);
    it.status = "[" + Text("Skill") + "]";
    std::string source;
    if (label && !label->PluginID.empty()) {
      auto pn = pluginNames.find(label->PluginID);
      // A plugin missing from pluginNames is shown by its ID.
      source = pn != pluginNames.end() ? pn->second : label->PluginID;
      it.tab = tabs({0, 1});
      ++fromPlugins;
    } else {
      source = Text("Local");
      it.tab = tabs({0, 2});
      ++local;
    }
    if (s.Always) source += Text(" · always on");
    // Whether a skill can be picked depends on the set passed in, not on the skill. Outside the
    // set insert stays empty, so Enter in the details view returns to the list instead of filling
    // the input.
    bool canPick = selectable.contains(s.Name);
    if (canPick) {
      it.insert = "/" + s.Name + " ";
      ++pickable;
    }
    it.detail = it.about = firstLine(s.Description);
    it.info = {{Text("Skill"), "/" + s.Name}, {Text("From"), source}};
    if (!canPick) {
      it.info.push_back({Text("Use"), Text("the agent loads it when the task needs it; it cannot "
                                           "be picked for a message")});
    }
    b.items.push_back(std::move(it));
  }
  // Sorts by the shown name, not the runtime name, and bytewise: "Zed" comes before "auto".
  stableSortBy(b.items, [](const browseItem& it) { return it.name; });
  b.title = Text("Skills");
  b.tabs = {Sprintf(Text("All (%d)"), static_cast<int>(skills.size())),
            Sprintf(Text("From plugins (%d)"), fromPlugins), Sprintf(Text("Local (%d)"), local)};
  b.summary = {
      Sprintf(Text("Skills loaded in this mode. %d can be picked for a message."), pickable),
      Text("Skills that come with the enabled plugins."),
      Text("Skills installed on their own or found in this folder.")};
  return b;
}

browserState mcpBrowser(const std::vector<protocol::MCPServer>& servers) {
  browserState b;
  b.kind = 2;
  int ready = 0;
  for (const auto& s : servers) {
    browseItem it;
    it.name = s.Name;
    std::string health(TrimSpace(s.Health));
    // The enabled flag is decided first: a server that is off reads "disabled" even if its health
    // still says "healthy". A blank health on an enabled server reads "enabled".
    it.status = !s.Enabled ? Text("disabled") : (health.empty() ? Text("enabled") : s.Health);
    if (s.Enabled && s.Health == "healthy") {
      it.marker = "[*]";
      it.tab = tabs({0, 1});
      ++ready;
    } else {
      // The marker tells whether the server is enabled, the tab whether it is ready. An enabled
      // server in error thus shows "[*]" under the last tab.
      it.marker = s.Enabled ? "[*]" : "[-]";
      it.tab = tabs({0, 2});
    }
    std::string err = firstLine(s.Error);
    it.detail = Sprintf(Text("%s · %d tools"), s.Type, static_cast<int>(s.Tools.size()));
    if (!err.empty()) it.detail += " · " + err;
    it.info = {{Text("Server"), s.Name},
               {Text("Type"), s.Type},
               {Text("Tools"), std::to_string(s.Tools.size())}};
    // The empty label is padded like the others when drawn, which puts the tool names under the
    // tool count.
    if (!s.Tools.empty()) it.info.push_back({"", joinWith(s.Tools, ", ")});
    if (!err.empty()) it.info.push_back({Text("Error"), err});
    // Offers the opposite of the present state, so a server that is off shows the command that
    // turns it on.
    it.info.push_back({Text("Toggle"), Sprintf("/mcp %s %s", s.Enabled ? "off" : "on", s.Name)});
    b.items.push_back(std::move(it));
  }
  stableSortBy(b.items, [](const browseItem& it) { return it.name; });
  int all = static_cast<int>(servers.size());
  b.title = Text("MCP servers");
  // Each server not counted as ready got the last tab above, so all - ready matches the number of
  // its entries.
  b.tabs = {Sprintf(Text("All (%d)"), all), Sprintf(Text("Ready (%d)"), ready),
            Sprintf(Text("Off or unavailable (%d)"), all - ready)};
  b.summary = {Sprintf(Text("%d of %d servers are connected. /mcp on|off <server> to toggle one."),
                       ready, all),
               Text("Connected servers whose tools the agent can call."),
               Text("Servers that are turned off or could not be reached.")};
  return b;
}

// Fetches in a command and leaves the model alone there; the results travel back in pluginsMsg,
// and onPlugins opens the browser from them.
Cmd model::handlePlugins() {
  if (!installedPlugins) {
    appendTurn("system", Text("plugins are not available in this runtime"));
    return nullptr;
  }
  // The source and the agent are copied so that the command holds no pointer to the model.
  auto source = installedPlugins;
  std::shared_ptr<agent::Agent> a = ag;
  return [source, a](const Context&) -> Msg {
    pluginsMsg out;
    Result<std::vector<PluginEntry>> list = source();
    if (!list.ok()) {
      out.err = list.err();
      return out;
    }
    out.plugins = *list;
    out.servers = listMCP(a);
    return out;
  };
}

void model::onPlugins(const pluginsMsg& m) {
  if (m.err) {
    appendTurn("error", Sprintf(Text("/plugins: %v"), m.err.Message()));
    return;
  }
  // Without an agent there is no profile to ask, so the title text uses "general".
  openBrowser(pluginBrowser(m.plugins, m.servers, ag ? ag->ProfileName() : "general"));
}

// Reads the names back from the popup entries: "/acme-pdf" described as "Acme PDF · v2.1" maps
// acme-pdf to "Acme PDF". A description without the separator is taken whole. Names must not be
// empty, since substr(1) would throw.
std::map<std::string, std::string> model::pluginNames() const {
  std::map<std::string, std::string> out;
  for (const auto& c : skillMenu) {
    if (!c.plugin) continue;
    size_t sep = c.desc.find(" · ");
    out[c.name.substr(1)] = c.desc.substr(0, sep);
  }
  return out;
}

// The selectable set is rebuilt from the popup menu before the command is returned, and
// onSkillsBrowse reads it when the answer arrives. Plugin entries are left out because the set is
// matched against skill names.
Cmd model::handleSkillsBrowser() {
  browseSelectable.clear();
  for (const auto& c : skillMenu) {
    if (c.skill && !c.plugin) browseSelectable.insert(c.name.substr(1));
  }
  std::shared_ptr<agent::Agent> a = ag;
  auto labels = skillLabels;
  return [a, labels](const Context& ctx) -> Msg {
    skillsBrowseMsg out;
    auto op = std::make_shared<protocol::OpListSkills>();
    op->ID = newOpID("req");
    Msg answer = requestCmdTimeout(a, "skills", op, {}, browserTimeout)(ctx);
    const auto& r = std::any_cast<const requestResultMsg&>(answer);
    if (r.err) {
      out.err = r.err;
      return out;
    }
    if (const auto* u = dynamic_cast<const protocol::EventSkillsListUpdate*>(r.ev.get())) {
      out.skills = u->Skills;
    }
    // Labels are optional: with no source, or when it fails, the skills are still listed, under
    // their runtime names and as local.
    if (labels) {
      Result<std::vector<SkillLabel>> l = labels();
      if (l.ok()) out.labels = *l;
    }
    return out;
  };
}

void model::onSkillsBrowse(const skillsBrowseMsg& m) {
  // The error is tested first because a failed message also carries an empty list, which would
  // otherwise read as no skills installed.
  if (m.err) {
    appendTurn("error", Sprintf(Text("/skills: %v"), m.err.Message()));
    return;
  }
  if (m.skills.empty()) {
    appendTurn("system", Text("no skills installed"));
    return;
  }
  openBrowser(skillBrowser(m.skills, m.labels, browseSelectable, pluginNames()));
}

void model::openBrowser(browserState b) {
  browser = std::move(b);
  relayout();
}

// Destroys the browserState, so references to it or its items dangle afterwards. Copy whatever is
// still needed before the call.
void model::closeBrowser() {
  browser.reset();
  relayout();
}

// Replaces the whole input, not just the word at the cursor. The text must not refer into the
// browser, because the first step destroys it.
void model::insertCapability(const std::string& text) {
  closeBrowser();
  textarea.SetValue(text);
  growInput();
  updatePopup();
  flashMessage(Text("type your request after it"));
}

// Requires an open browser. The details branch returns on all its paths, so list and search keys
// have no effect while details are shown.
Cmd model::handleBrowserKey(const termui::KeyMsg& k) {
  browserState& b = *browser;
  const std::string& key = k.name;
  if (b.details) {
    const browseItem& it = b.items[static_cast<size_t>(*b.details)];
    int n = static_cast<int>(it.actions.size());
    if (key == "esc" || key == "backspace" || key == "left") {
      b.details.reset();
      relayout();
      return nullptr;
    }
    if (n > 0) {
      if (key == "enter") {
        // The function is copied before it runs because it may close or replace the browser, which
        // would destroy the stored one in mid-call.
        auto run = it.actions[static_cast<size_t>(b.action)].run;
        return run ? run(*this) : nullptr;
      }
      if (key == "down" || key == "ctrl+n") {
        b.action = (b.action + 1) % n;
      } else if (key == "up" || key == "ctrl+p") {
        // Adding n before the modulo keeps the value from going negative: with three actions, up
        // from 0 gives (0 + 3 - 1) % 3 = 2.
        b.action = (b.action + n - 1) % n;
      } else if (k.runes.size() == 1 && k.runes[0] >= '1' && k.runes[0] <= '9' && !k.paste) {
        // The key '1' selects index 0. A digit beyond the last action does nothing but redraw.
        int idx = k.runes[0] - '1';
        if (idx < n) {
          auto run = it.actions[static_cast<size_t>(idx)].run;
          return run ? run(*this) : nullptr;
        }
      }
      relayout();
      return nullptr;
    }
    if (key == "enter") {
      if (!it.insert.empty()) {
        // Copied because insertCapability closes the browser that owns the entry.
        std::string text = it.insert;
        insertCapability(text);
        return nullptr;
      }
      b.details.reset();
    }
    relayout();
    return nullptr;
  }
  // Worked out anew for each key, since the cursor is a position in the filtered list and the
  // query or tab may have changed.
  std::vector<int> shown = b.visible();
  int n = static_cast<int>(shown.size());
  if (key == "enter") {
    if (b.cursor >= 0 && b.cursor < n) {
      int idx = shown[static_cast<size_t>(b.cursor)];
      const browseItem& it = b.items[static_cast<size_t>(idx)];
      if (it.run) {
        auto run = it.run;
        return run(*this);
      }
      // Stores the index into items rather than the row, so the details view needs no filter. The
      // action starts at 0 so that no choice carries over from another entry.
      b.details = idx;
      b.action = 0;
    }
  } else if (key == "down" || key == "ctrl+n") {
    if (n > 0) b.cursor = (b.cursor + 1) % n;
  } else if (key == "up" || key == "ctrl+p") {
    if (n > 0) b.cursor = (b.cursor + n - 1) % n;
  } else if (key == "pgdown") {
    // With 11 entries pgdown goes from 0 to 8, then to min(16, 10) = 10. The outer max keeps the
    // cursor at 0 in an empty list, where n - 1 is -1.
    b.cursor = std::max(std::min(b.cursor + browserRows, n - 1), 0);
  } else if (key == "pgup") {
    b.cursor = std::max(b.cursor - browserRows, 0);
  } else if (key == "left" || key == "right") {
    int t = static_cast<int>(b.tabs.size());
    if (t >= 2) {
      // Left adds t - 1 instead of subtracting 1, which wraps from the first tab to the last
      // without a negative operand.
      b.tab = (b.tab + (key == "left" ? t - 1 : 1)) % t;
      resetList(b);
    }
  } else if (key == "esc") {
    // The first esc clears the search, the next one closes. After closing, the function must
    // return at once because b no longer refers to a live object.
    if (!b.query.empty()) {
      b.query.clear();
      resetList(b);
    } else {
      closeBrowser();
      return nullptr;
    }
  } else if (key == "backspace") {
    if (!b.query.empty()) {
      // Cuts the size of the last encoded character, so a character of several bytes goes as a
      // whole and the query stays valid UTF-8.
      utf8::Decoded last = utf8::DecodeLastRune(b.query, b.query.size());
      b.query.resize(b.query.size() - static_cast<size_t>(last.size));
      resetList(b);
    }
  } else if (key == "space" || (!k.runes.empty() && k.runes.find('\n') == std::string::npos &&
                                static_cast<unsigned char>(k.runes[0]) >= 0x20)) {
    // Pasted text is accepted whole if it has no line feed. The unsigned cast in the condition
    // lets bytes above 0x7F through, which a signed char would compare as negative.
    b.query += key == "space" ? " " : k.runes;
    resetList(b);
  }
  relayout();
  return nullptr;
}

std::string model::renderBrowser(int w) const {
  if (!browser) return "";
  if (browser->details) return renderBrowseDetails(w);
  const browserState& b = *browser;
  std::vector<std::string> lines;
  lines.push_back(st.activityLabel.Render(b.title));
  // A browser may have fewer summaries than tabs, or none, so the index is checked first.
  if (b.tab >= 0 && b.tab < static_cast<int>(b.summary.size())) {
    for (std::string_view l : SplitLines(b.summary[static_cast<size_t>(b.tab)])) {
      lines.push_back(st.sep.Render(truncate(l, w)));
    }
  }
  if (!b.note.empty()) lines.push_back(st.sep.Render(truncate(b.note, w)));
  if (b.tabs.size() >= 2) {
    lines.push_back("");
    std::string strip;
    for (size_t i = 0; i < b.tabs.size(); ++i) {
      if (i) strip += "  ";
      std::string t = " " + b.tabs[i] + " ";
      strip += static_cast<int>(i) == b.tab ? st.browseTab.Render(t) : st.sep.Render(t);
    }
    lines.push_back(truncate(strip, w));
  }
  lines.push_back("");
  lines.push_back(b.query.empty() ? "  " + st.sep.Render(Text("Type to search"))
                                  : "  " + b.query + "▏");
  lines.push_back("");
  std::vector<int> shown = b.visible();
  int n = static_cast<int>(shown.size());
  if (n == 0) lines.push_back("  " + st.sep.Render(Text("nothing matches")));
  int start = 0, end = n;
  if (n > browserRows) {
    // Centres the cursor where possible and clamps at both ends. For 11 entries with the cursor at
    // 10, min(max(10 - 4, 0), 3) = 3, so rows 3 to 10 are drawn.
    start = std::min(std::max(b.cursor - browserRows / 2, 0), n - browserRows);
    end = start + browserRows;
  }
  // Widths are measured over the drawn rows alone, so the columns can shift while scrolling.
  int nameCol = 0, statusCol = 0;
  for (int i = start; i < end; ++i) {
    const browseItem& it = b.items[static_cast<size_t>(shown[static_cast<size_t>(i)])];
    nameCol = std::max(nameCol, StringWidth(it.marker) + StringWidth(it.name) + 1);
    statusCol = std::max(statusCol, StringWidth(it.status));
  }
  // Long names get at most a third of the width, but never less than a cap of 16 cells: 80 gives
  // 26, 30 gives 16.
  nameCol = std::min(nameCol, std::max(w / 3, 16));
  // The 8 cells are the cursor mark (2), the gap before the status (3) and the separator before
  // the detail (3).
  int room = w - nameCol - statusCol - 8;
  std::string hint = Text("Press Enter to view details");
  for (int i = start; i < end; ++i) {
    const browseItem& it = b.items[static_cast<size_t>(shown[static_cast<size_t>(i)])];
    std::string name = it.marker.empty() ? it.name : it.marker + " " + it.name;
    name = padRight(truncate(name, nameCol), nameCol);
    std::string status = padRight(it.status, statusCol);
    std::string detail =
        !it.detail.empty() && room > 6 ? " · " + truncate(it.detail, room) : std::string();
    // The selected row trades its detail for the hint if that fits. It is padded to the full width
    // before styling so that the highlight spans the line.
    if (i == b.cursor) {
      if (StringWidth(hint) + 2 < room) detail = "   " + hint;
      lines.push_back(st.browseSel.Render(padRight("› " + name + "   " + status + detail, w)));
    } else {
      lines.push_back("  " + name + "   " + st.sep.Render(status + detail));
    }
  }
  bool above = start > 0, below = end < n;
  // A blank stands in when nothing is hidden, so this line is present whatever the scroll
  // position.
  lines.push_back(st.sep.Render(above && below ? "↕" : above ? "↑" : below ? "↓" : " "));
  std::string keysLine = Text("enter details · esc close");
  if (b.tabs.size() >= 2) keysLine = Text("←/→ tabs · ") + keysLine;
  lines.push_back(st.sep.Render("  " + keysLine));
  return joinWith(lines, "\n");
}

// Needs both the browser and its details index set; renderBrowser checks them before calling.
std::string model::renderBrowseDetails(int w) const {
  const browserState& b = *browser;
  const browseItem& it = b.items[static_cast<size_t>(*b.details)];
  std::vector<std::string> lines;
  lines.push_back(st.activityLabel.Render(b.title));
  std::string head = it.name;
  if (!it.status.empty()) head += " · " + it.status;
  lines.push_back(truncate(head, w));
  if (!it.about.empty()) {
    std::string about = w >= 10 ? termui::Wrap(it.about, w) : it.about;
    for (std::string_view l : SplitLines(about)) lines.push_back(st.sep.Render(std::string(l)));
  }
  lines.push_back("");
  // Facts and actions share one label width, so their second columns follow the same measure.
  int labelW = 0;
  for (const auto& [label, value] : it.info) labelW = std::max(labelW, StringWidth(label));
  for (const auto& a : it.actions) labelW = std::max(labelW, StringWidth(a.label));
  for (size_t i = 0; i < it.actions.size(); ++i) {
    const browseAction& a = it.actions[i];
    if (static_cast<int>(i) == b.action) {
      std::string row =
          "› " + Sprintf("%d. %s  %s", static_cast<int>(i + 1), padRight(a.label, labelW), a.hint);
      lines.push_back(st.browseSel.Render(padRight(truncate(row, w), w)));
    } else {
      lines.push_back(
          truncate("  " + Sprintf("%d. %s  ", static_cast<int>(i + 1), padRight(a.label, labelW)),
                   w) +
          st.sep.Render(a.hint));
    }
  }
  if (!it.actions.empty()) lines.push_back("");
  if (!it.insert.empty()) {
    std::string use =
        Sprintf("› 1. %s", padRight(Text("Use in a message"), labelW)) + "  " + it.insert + "…";
    lines.push_back(st.browseSel.Render(padRight(use, w)));
    lines.push_back(Sprintf("  2. %s  ", padRight(Text("Back"), labelW)) +
                    st.sep.Render(Text("return to the list")));
  }
  // Five cells of indent, two between the columns and one spare make up the 8. The floor of 10
  // keeps some of the value visible on narrow screens.
  int valueW = std::max(w - labelW - 8, 10);
  for (const auto& [label, value] : it.info) {
    lines.push_back("     " + padRight(label, labelW) + "  " +
                    st.sep.Render(truncate(value, valueW)));
  }
  for (const auto& p : it.preview) lines.push_back(truncate(p, w));
  lines.push_back("");
  // Follows the precedence of handleBrowserKey: actions first, then insert, then just going back.
  std::string keysLine = !it.actions.empty()  ? Text("↑/↓ choose · enter confirm · esc back")
                         : !it.insert.empty() ? Text("enter use · esc back")
                                              : Text("esc back");
  lines.push_back(st.sep.Render("  " + keysLine));
  return joinWith(lines, "\n");
}

}  // namespace quelt::tui
