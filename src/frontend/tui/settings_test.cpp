/*
 * Checks the settings file and the notification rules through the same functions the program uses.
 * The first test walks one temporary file through its states in order: missing, holding unknown
 * values, saved over, cut short and saved again, so each step relies on the one before. The second
 * catches the notification bytes in a vector and moves one model from unknown focus to focused to
 * blurred, then tries the /notify and /mouse arguments.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "frontend/tui/model.h"
#include "testutil/temp_home.h"

namespace quelt::tui {
namespace {

TEST(Settings, LoadingAndSaving) {
  auto dir = testutil::NewTempHome();
  ASSERT_TRUE(dir.ok());
  std::string path = (*dir)->Join("tui_settings.json");
  auto [missing, err0] = loadTUISettings(path, "");
  EXPECT_FALSE(err0);
  EXPECT_TRUE(missing.Notifications.Enabled);
  // Mouse is an optional, so this checks that no choice is stored, which differs from the stored
  // false checked below.
  EXPECT_FALSE(missing.Mouse);
  ASSERT_FALSE(WriteFile(
      path, R"({"notifications": {"method": "growl", "when": "x"}, "mouse": false, "x": 1})"));
  auto [s, err1] = loadTUISettings(path, "");
  EXPECT_FALSE(err1);
  EXPECT_EQ(s.Notifications.Method, "auto");
  EXPECT_EQ(s.Notifications.When, "unfocused");
  EXPECT_EQ(s.Mouse, std::optional<bool>(false));
  // Saving keeps the other keys, writes sorted and indented JSON with mode 0644.
  ASSERT_FALSE(saveSetting(path, "mouse", json::Value(true)));
  Result<std::string> text = ReadFile(path);
  ASSERT_TRUE(text.ok());
  json::Value doc = json::Value::parse(*text);
  // The key "x" means nothing to the loader, yet a save has to carry it over.
  EXPECT_EQ(doc["x"], 1);
  EXPECT_EQ(doc["mouse"], true);
  EXPECT_EQ(text->back(), '\n');
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A cut file loads as the defaults with a note, and the next save replaces it.
  ASSERT_FALSE(WriteFile(path, R"({"mouse": fal)"));
  auto [bad, err2] = loadTUISettings(path, (*dir)->Path());
  EXPECT_TRUE(err2);
  EXPECT_NE(err2.Message().find("is not valid JSON"), std::string::npos);
  EXPECT_NE(err2.Message().find("using the default settings"), std::string::npos);
  ASSERT_FALSE(saveSetting(path, "mouse", json::Value(false)));
  // Comparing the whole document shows that nothing from the cut file was carried over.
  EXPECT_EQ(json::Value::parse(*ReadFile(path)), json::Value::parse(R"({"mouse": false})"));
}

TEST(Notifications, BytesAndWhenToSend) {
  EXPECT_EQ(notifySequence("bel", "x"), "\a");
  EXPECT_EQ(notifySequence("osc777", "a;b\nc"), "\x1b]777;notify;Quelt;a,b c\a");
  EXPECT_EQ(notifySequence("osc9", "done\t!"), "\x1b]9;done !\a");
  FakeClock clock;
  model m(nullptr, "s", "m", "confirm");
  m.clock = &clock;
  std::vector<std::string> sent;
  m.notify = [&](std::string_view b) { sent.emplace_back(b); };
  // 9.9 s is just under the limit, and the next call sits exactly on it.
  m.attention("Quelt: turn finished", std::chrono::milliseconds(9900));
  EXPECT_TRUE(sent.empty());  // no focus reports yet: only waits of 10 s or more
  m.attention("Quelt: turn finished", std::chrono::seconds(10));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "\x1b]9;Quelt: turn finished\a");
  m.Update(termui::FocusMsg{});
  m.attention("t", std::chrono::seconds(60));
  EXPECT_EQ(sent.size(), 1u);  // focused: no notification
  m.termProgram = "Apple_Terminal";
  m.Update(termui::BlurMsg{});
  // A wait of zero is enough here because the blur report made the focus known. The method is
  // still "auto", which means a plain bell for this terminal name.
  m.attention("t", std::chrono::seconds(0));
  EXPECT_EQ(sent.back(), "\a");
  m.handleNotify({"OSC777"});
  EXPECT_EQ(m.notifyCfg.Method, "osc777");
  m.handleNotify({"bell"});
  EXPECT_EQ(m.notifyCfg.Method, "bel");
  m.handleNotify({"maybe"});
  EXPECT_EQ(m.history.back().content,
            "usage: /notify [on|off|auto|osc9|osc777|bel|unfocused|always|test]");
  m.handleMouse({"maybe"});
  EXPECT_EQ(m.history.back().content, "usage: /mouse [on|off]");
  // The rejected argument must not have changed the flag.
  EXPECT_TRUE(m.mouse);
}

}  // namespace
}  // namespace quelt::tui
