// Skill and plugin entries of the popup and the send path, and the capability browser, driven
// headless.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/file.h"
#include "base/path.h"
#include "frontend/tui/model.h"
#include "termui/text.h"
#include "testutil/temp_home.h"

namespace quelt::tui {
namespace {

using termui::KeyMsg;

// A one-character name also fills runes, as typing does. Names such as "enter" leave runes empty,
// so they cannot end up in the search text.
KeyMsg Key(std::string name) {
  KeyMsg k;
  k.name = name;
  if (name.size() == 1) k.runes = name;
  return k;
}

// Keeps the order of the commands, so comparisons check the ranking as well as the contents.
std::vector<std::string> Names(const std::vector<slashCmd>& cmds) {
  std::vector<std::string> out;
  for (const auto& c : cmds) out.push_back(c.name);
  return out;
}

// The system language variables as a test sets them; restored afterwards.
class Language {
 public:
  // Clears all the listed variables before setting LANG, so the result does not depend on the
  // machine running the test. A null lang leaves all of them unset.
  explicit Language(const char* lang) {
    for (const char* v : kVars) {
      const char* old = ::getenv(v);
      // The optional tells an unset variable from an empty one, and the destructor needs that to
      // unset the former and restore the latter.
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(v);
    }
    if (lang) ::setenv("LANG", lang, 1);
  }
  ~Language() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

 private:
  static constexpr const char* kVars[] = {"QUELT_SYSTEM_LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  // The name pointers refer to string literals, which outlive the object; the values are copied
  // because setenv and unsetenv may invalidate what getenv returned.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The model has no agent, so requests are not sent anywhere: tests feed result messages through
// Update and read the state or the rendered screen.
class Capabilities : public ::testing::Test {
 protected:
  Capabilities() : m(nullptr, "chat_1_abcdef01", "fake-model", "confirm") {
    m.Update(termui::WindowSizeMsg{100, 40});
    // Records user turns and drops other ops. The turn is copied because op is destroyed on
    // return, and the empty Error reports success.
    m.submit = [this](std::unique_ptr<protocol::Op> op) {
      if (auto* t = dynamic_cast<protocol::OpUserTurn*>(op.get())) sent.push_back(*t);
      return Error();
    };
    PluginEntry acme;
    acme.ID = "acme-pdf";
    acme.Name = "Acme PDF";
    // The blanks around the version check that it is trimmed, as the popup description "Acme PDF ·
    // v2.1" later shows.
    acme.Version = "  2.1 ";
    skillsMenuMsg menu;
    menu.skills = {{"/docx", "Word files", true, false, ""},
                   {"/pdf-tools", "PDF work", true, false, ""},
                   {"/status", "shadows a command", true, false, ""}};
    // The plugin entry goes in last, which the test of skillMenu.back() relies on.
    for (auto& c : pluginCommands({acme})) menu.skills.push_back(c);
    m.Update(menu);
  }
  // Removes the styling escapes, so a search can match text that spans differently styled parts.
  std::string Plain() { return termui::StripEscapes(m.View()); }
  Cmd Send(const std::string& s) {
    m.textarea.SetValue(s);
    m.updatePopup();  // as typing the line would
    return m.Update(Key("enter"));
  }
  // Sends one key per byte, so the string must be ASCII.
  void TypeKeys(const std::string& s) {
    for (char c : s) m.Update(Key(std::string(1, c)));
  }
  model m;
  std::vector<protocol::OpUserTurn> sent;
};

TEST_F(Capabilities, PopupEntriesAndTheirOrder) {
  EXPECT_TRUE(m.skillsLoaded);
  // The plugin comes first although the menu holds it last.
  EXPECT_EQ(Names(m.matchCommands("/pdf")), (std::vector<std::string>{"/acme-pdf", "/pdf-tools"}));
  // A blank after the word leaves the built-in commands alone.
  EXPECT_TRUE(m.matchCommands("/pdf x").empty());
  // The built-in command and the skill of the same name give one entry, not two.
  EXPECT_EQ(Names(m.matchCommands("/stat")), std::vector<std::string>{"/status"});
  EXPECT_EQ(Names(m.matchCommands("/re")), Names(matchSlash("/re")));
  EXPECT_EQ(m.skillMenu.back().desc, "Acme PDF · v2.1");
  PluginEntry bare;
  // A blank name and no version leave just the ID as the description.
  bare.ID = "b";
  bare.Name = "  ";
  EXPECT_EQ(pluginCommands({bare})[0].desc, "b");

  TypeKeys("/pdf");
  std::string v = Plain();
  EXPECT_NE(v.find("/acme-pdf"), std::string::npos) << v;
  EXPECT_NE(v.find("plugin · Acme PDF · v2.1"), std::string::npos) << v;
  EXPECT_NE(v.find("skill · PDF work"), std::string::npos) << v;
  EXPECT_LT(v.find("/acme-pdf"), v.find("/pdf-tools"));
}

TEST_F(Capabilities, LinesThatBeginWithASkillOrPlugin) {
  auto dir = testutil::NewTempHome();
  ASSERT_TRUE(dir.ok());
  // Gives "@a.txt" a real file under the working directory. WriteFile returns an error value that
  // is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(WriteFile(filepath::Join((*dir)->Path(), "a.txt"), "x"));
  m.workdir = (*dir)->Path();

  // Not unique: both entries contain "pdf", so the line goes on to the commands.
  EXPECT_FALSE(m.sendWithSkill("/pdf"));
  // A skill name without a request is not sent; it goes back into the input with a trailing blank,
  // ready for the request.
  Send("/docx");
  EXPECT_EQ(m.textarea.Value(), "/docx ");
  EXPECT_NE(Plain().find("type your request after the skill name"), std::string::npos);
  m.textarea.Reset();
  Send("/acme-pdf");
  EXPECT_EQ(m.textarea.Value(), "/acme-pdf ");
  EXPECT_TRUE(sent.empty());
  m.textarea.Reset();

  // A built-in command is never captured by a skill of the same name.
  Send("/status");
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(m.nextCaps.empty());

  Send("/pdf-tools summarize @a.txt please");
  ASSERT_EQ(sent.size(), 1u);
  // The skill name is taken off the text and travels in CapabilitySelections without its slash,
  // while the file mention stays in the text and also becomes an attachment.
  EXPECT_EQ(sent[0].Text, "summarize @a.txt please");
  EXPECT_EQ(sent[0].CapabilitySelections,
            (std::vector<protocol::CapabilitySelection>{{"skill", "pdf-tools"}}));
  ASSERT_EQ(sent[0].Attachments.size(), 1u);
  EXPECT_EQ(sent[0].Attachments[0].Name, "a.txt");
  const turn& you = m.history.back();
  EXPECT_EQ(you.role, "you");
  EXPECT_EQ(you.attachments, (std::vector<std::string>{"skill: pdf-tools", "a.txt"}));
  // The selection applies to one message: once sent, both its value and its label are empty again.
  EXPECT_TRUE(m.nextCaps.empty());
  EXPECT_TRUE(m.nextCapLabel.empty());

  // During a turn the request steers it, with the plugin selected.
  std::vector<protocol::OpSteer> steers;
  // The turn sent above is still running, so the next line arrives as OpSteer, which the fixture's
  // recorder would have dropped.
  m.submit = [&steers](std::unique_ptr<protocol::Op> op) {
    if (auto* s = dynamic_cast<protocol::OpSteer*>(op.get())) steers.push_back(*s);
    return Error();
  };
  Send("/acme-pdf and the rest");
  ASSERT_EQ(steers.size(), 1u);
  EXPECT_EQ(steers[0].Text, "and the rest");
  EXPECT_EQ(steers[0].CapabilitySelections,
            (std::vector<protocol::CapabilitySelection>{{"plugin", "acme-pdf"}}));
}

TEST_F(Capabilities, MenuLoadsOnceAndAFailureKeepsThePreviousEntries) {
  // No agent: nothing loads, whatever is typed.
  m.skillsLoaded = false;
  // A name source is present, so it is the lack of an agent that stops the loading.
  m.skillNames = [] { return Result<std::vector<std::string>>(std::vector<std::string>{}); };
  EXPECT_FALSE(m.ensureSkillsLoaded());
  skillsMenuMsg failed;
  failed.err = Errorf("boom");
  m.Update(failed);
  EXPECT_TRUE(m.skillsLoaded);
  // The three skills and one plugin of the fixture survive the error, and the menu still counts as
  // loaded.
  EXPECT_EQ(m.skillMenu.size(), 4u);
}

// The name is derived from the ID, so a test can pass "alpha name" as the description to make the
// two equal.
PluginEntry Plugin(std::string id, bool enabled, std::string desc = "") {
  PluginEntry p;
  p.ID = id;
  p.Name = id + " name";
  p.Enabled = enabled;
  p.Description = std::move(desc);
  return p;
}

TEST_F(Capabilities, PluginBrowserTabsDetailsAndUse) {
  Language english("en_US.UTF-8");
  PluginEntry on = Plugin("zeta", true, "Does zeta things");
  on.Skills = {"z1", "z2"};
  // The name "gone" has no server, so it counts in the total but not as ready, giving 1/2.
  on.MCPs = {"zs", "gone"};
  PluginEntry off = Plugin("alpha", false, "alpha name");
  protocol::MCPServer zs;
  zs.Name = "zs";
  zs.Enabled = true;
  zs.Health = "healthy";
  // The disabled plugin is passed first, so finding zeta at index 0 below proves the sorting.
  m.Update(pluginsMsg{{off, on}, {zs}, Error()});
  ASSERT_TRUE(m.browser);
  std::string v = Plain();
  EXPECT_NE(v.find("Plugins enabled in general mode."), std::string::npos) << v;
  EXPECT_NE(v.find(" Enabled (1) "), std::string::npos);
  EXPECT_NE(v.find(" Installed (2) "), std::string::npos);
  EXPECT_EQ(m.browser->items[0].detail, "2 skills · 1/2 MCP ready · Does zeta things");
  EXPECT_NE(v.find("› [*] zeta name   Enabled   Press Enter to view details"), std::string::npos)
      << v;
  // The first tab lists enabled plugins only, so alpha must not be drawn yet.
  EXPECT_EQ(v.find("alpha name"), std::string::npos);
  EXPECT_NE(v.find("←/→ tabs · enter details · esc close"), std::string::npos);

  // The disabled plugin is under Installed only, after the enabled one, and cannot be used.
  m.Update(Key("right"));
  EXPECT_EQ(m.browser->visible(), (std::vector<int>{0, 1}));
  m.Update(Key("down"));
  m.Update(Key("enter"));
  v = Plain();
  EXPECT_NE(v.find("alpha name · Installed"), std::string::npos) << v;
  EXPECT_EQ(v.find("Use in a message"), std::string::npos);
  EXPECT_NE(v.find("none in this mode"), std::string::npos);
  // Its description equals its display name: no about text.
  EXPECT_EQ(v.find("alpha name\n"), std::string::npos);
  EXPECT_NE(v.find("  esc back"), std::string::npos);
  // With nothing to insert, Enter leads back to the list and keeps the browser open.
  m.Update(Key("enter"));
  EXPECT_FALSE(m.browser->details);

  // The list cursor was still on the second row after the details closed, so up reaches zeta.
  m.Update(Key("up"));
  m.Update(Key("enter"));
  v = Plain();
  EXPECT_NE(v.find("› 1. Use in a message  /zeta …"), std::string::npos) << v;
  EXPECT_NE(v.find("1/2 MCP ready (/mcp for each server)"), std::string::npos) << v;
  m.Update(Key("enter"));
  EXPECT_FALSE(m.browser);
  EXPECT_EQ(m.textarea.Value(), "/zeta ");
  EXPECT_NE(Plain().find("type your request after it"), std::string::npos);
}

TEST_F(Capabilities, ChineseNamesFollowTheSystemLanguage) {
  PluginEntry p = Plugin("acme", true);
  p.NameCN = " 阿克米 ";
  {
    // With none of the variables set the interface is taken as Chinese.
    Language none(nullptr);
    EXPECT_TRUE(chineseUI());
    EXPECT_EQ(displayName(p.Name, p.NameCN, p.ID), "阿克米");
  }
  Language english("en_US.UTF-8");
  EXPECT_FALSE(chineseUI());
  EXPECT_EQ(displayName(p.Name, p.NameCN, p.ID), "acme name");
  // Even in English the Chinese name is preferred to the ID when the plain name is blank.
  EXPECT_EQ(displayName(" ", p.NameCN, p.ID), "阿克米");
  EXPECT_EQ(displayName("", "", " id "), " id ");
  EXPECT_EQ(displayName("", "", " "), "");
}

TEST_F(Capabilities, BrowserWindowSearchAndKeys) {
  browserState b;
  b.title = "T";
  b.tabs = {"Only"};
  // Eleven entries are three more than the window holds, so with the cursor on the last one the
  // rows start at item 3.
  for (int i = 0; i < 11; ++i) {
    browseItem it;
    it.name = "item " + std::to_string(i);
    it.detail = i == 2 ? "mentions gamma" : "";
    b.items.push_back(it);
  }
  // The renamed entry has a higher index than item 2, which has "gamma" only in its detail, so {7,
  // 2} below shows that name matches lead.
  b.items[7].name = "gamma";
  m.openBrowser(b);
  m.Update(Key("up"));  // wraps to the last
  EXPECT_EQ(m.browser->cursor, 10);
  std::string v = Plain();
  EXPECT_EQ(v.find("item 2 "), std::string::npos) << v;
  EXPECT_NE(v.find("item 3"), std::string::npos);
  EXPECT_NE(v.find("› item 10"), std::string::npos);
  EXPECT_NE(termui::StripEscapes(m.renderBrowser(96)).find("\n↑\n"), std::string::npos);
  EXPECT_EQ(v.find("←/→ tabs"), std::string::npos);
  // With a single tab the key does nothing, and the cursor stays where it was.
  m.Update(Key("right"));
  EXPECT_EQ(m.browser->tab, 0);
  EXPECT_EQ(m.browser->cursor, 10);

  for (const char* c : {"g", "a", "m"}) m.Update(Key(c));
  EXPECT_EQ(m.browser->visible(), (std::vector<int>{7, 2}));
  EXPECT_EQ(m.browser->cursor, 0);
  m.Update(Key("backspace"));
  EXPECT_EQ(m.browser->query, "ga");
  // The first esc empties the query and leaves the browser open; the one further down, with no
  // query, closes it.
  m.Update(Key("esc"));
  EXPECT_EQ(m.browser->query, "");
  m.Update(Key("pgdown"));
  EXPECT_EQ(m.browser->cursor, 8);
  m.Update(Key("pgdown"));
  EXPECT_EQ(m.browser->cursor, 10);
  m.Update(Key("esc"));
  EXPECT_FALSE(m.browser);

  // The name column: a third of the width, at least 16 cells.
  struct {
    // The list is drawn at width - 4, so the columns are 60 / 3 = 20, 80 / 3 = 26 and, as 30 / 3 =
    // 10 is too small, 16.
    int width, col;
  } cols[] = {{64, 20}, {84, 26}, {34, 16}};
  for (const auto& c : cols) {
    m.Update(termui::WindowSizeMsg{c.width, 40});
    browserState n;
    browseItem it;
    it.name = std::string(40, 'n');
    it.status = "S";
    // The first entry is selected and starts with the cursor mark; the second gives the plain row
    // that the search for "\n  n" finds.
    n.items = {it, it};
    m.openBrowser(n);
    std::string rows = termui::StripEscapes(m.renderBrowser(c.width - 4));
    size_t at = rows.find("\n  n");
    ASSERT_NE(at, std::string::npos) << rows;
    std::string row = rows.substr(at + 1, rows.find('\n', at + 1) - at - 1);
    // Before the status come two cells of indent, the name column and three blanks. The match of "
    // S" starts at the third blank, which leaves 2 + col + 2.
    EXPECT_EQ(termui::StringWidth(row.substr(0, row.find(" S"))), 2 + c.col + 2) << c.width;
    m.closeBrowser();
  }
}

TEST_F(Capabilities, McpAndSkillBrowsers) {
  Language english("en_US.UTF-8");
  protocol::MCPServer ok, broken, off;
  ok.Name = "b-ok";
  ok.Type = "stdio";
  ok.Enabled = true;
  ok.Health = "healthy";
  ok.Tools = {"t1", "t2"};
  broken.Name = "a-broken";
  broken.Type = "http";
  broken.Enabled = true;
  broken.Health = "error";
  broken.Error = "refused\nstack";
  off.Name = "c-off";
  // Left disabled but marked healthy, to show that the enabled flag outranks the health.
  off.Health = "healthy";
  browserState b = mcpBrowser({ok, broken, off});
  EXPECT_EQ(b.tabs, (std::vector<std::string>{"All (3)", "Ready (1)", "Off or unavailable (2)"}));
  EXPECT_EQ(b.summary[0], "1 of 3 servers are connected. /mcp on|off <server> to toggle one.");
  EXPECT_EQ(b.items[0].name, "a-broken");
  EXPECT_EQ(b.items[0].detail, "http · 0 tools · refused");
  EXPECT_EQ(b.items[2].status, "disabled");
  EXPECT_EQ(b.items[2].info.back().second, "/mcp on c-off");
  b.tab = 2;
  // After sorting the order is a-broken, b-ok, c-off, so leaving out the ready server gives 0 and
  // 2.
  EXPECT_EQ(b.visible(), (std::vector<int>{0, 2}));
  m.openBrowser(b);
  m.Update(Key("enter"));
  ASSERT_TRUE(m.browser->details);
  EXPECT_NE(Plain().find("refused"), std::string::npos);
  // MCP entries have neither actions nor insert, so Enter goes back.
  m.Update(Key("enter"));
  EXPECT_FALSE(m.browser->details);
  m.closeBrowser();

  protocol::SkillInfo local, fromPlugin, hidden;
  local.Name = "pdf-tools";
  local.Description = "PDF work\nmore";
  fromPlugin.Name = "z-plug";
  fromPlugin.Always = true;
  hidden.Name = "auto";
  SkillLabel label{"z-plug", "Zed", "", "acme-pdf"};
  // Called just to fill browseSelectable; the returned command is dropped and its answer is
  // supplied by hand below.
  m.handleSkillsBrowser();
  EXPECT_EQ(m.browseSelectable, (std::set<std::string>{"docx", "pdf-tools", "status"}));
  m.Update(skillsBrowseMsg{{local, fromPlugin, hidden}, {label}, Error()});
  ASSERT_TRUE(m.browser);
  const browserState& s = *m.browser;
  EXPECT_EQ(s.tabs, (std::vector<std::string>{"All (3)", "From plugins (1)", "Local (2)"}));
  // Three menu skills are selectable, but of those listed here only pdf-tools is among them.
  EXPECT_EQ(s.summary[0], "Skills loaded in this mode. 1 can be picked for a message.");
  ASSERT_EQ(s.items.size(), 3u);
  // "Zed" sorts before "auto" because the comparison is bytewise.
  EXPECT_EQ(s.items[0].name, "Zed");
  EXPECT_EQ(s.items[0].info[1].second, "Acme PDF · always on");
  EXPECT_EQ(s.items[1].name, "auto");
  EXPECT_EQ(s.items[1].insert, "");
  // The third row is the explanation added to skills that cannot be picked.
  EXPECT_EQ(s.items[1].info.size(), 3u);
  EXPECT_EQ(s.items[2].insert, "/pdf-tools ");
  EXPECT_EQ(s.items[2].detail, "PDF work");

  m.closeBrowser();
  m.Update(skillsBrowseMsg{{}, {}, Error()});
  EXPECT_EQ(m.history.back().content, "no skills installed");
  // The list is empty here as well, so this checks that the error takes precedence over the
  // empty-list text.
  m.Update(skillsBrowseMsg{{}, {}, Errorf("timeout")});
  EXPECT_EQ(m.history.back().content, "/skills: timeout");
  // The fixture sets no plugin source, so the command answers with a system line instead of
  // fetching.
  Send("/plugins");
  EXPECT_EQ(m.history.back().content, "plugins are not available in this runtime");
}

}  // namespace
}  // namespace quelt::tui
