/*
 * Pins the labels of the default keys and the exact notes that loading gives for good and bad
 * files. The file cases write real files in a temporary home and compare the whole list of notes,
 * so an extra note fails as much as an absent one. An empty home is passed, and the expected notes
 * carry the full path.
 */
#include "frontend/tui/keys.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "testutil/temp_home.h"

namespace quelt::tui {
namespace {

TEST(Keys, LabelsOfTheDefaults) {
  keyMap d = defaultKeys();
  EXPECT_EQ(keyLabel(d.Send), "Enter");
  EXPECT_EQ(keyLabel(d.Quit), "Ctrl+C / Ctrl+D");
  EXPECT_EQ(keyLabel(d.ScrollUp), "PgUp");
  EXPECT_EQ(keyLabel(d.ScrollDn), "PgDn");
  EXPECT_EQ(keyLabel(d.ScrollTop), "Ctrl+Home");
  EXPECT_EQ(keyLabel(d.CycleMode), "Shift+Tab");
  EXPECT_EQ(keyLabel(d.EffortDown), "Alt+,");
  EXPECT_EQ(keyLabel(d.Unqueue), "Alt+Up");
  // The key here is the plus sign itself, which must survive the split at "+".
  EXPECT_EQ(keyLabel(keyBinding{{"alt++"}}), "Alt++");
  EXPECT_EQ(effortStep(d, "≥"), 1);
  EXPECT_EQ(effortStep(d, "alt+,"), -1);
  EXPECT_EQ(effortStep(d, "x"), 0);
  // The defaults must not clash with each other, or each load would start with a note.
  EXPECT_TRUE(keyConflicts(d).empty());
}

TEST(Keys, FileCases) {
  auto dir = testutil::NewTempHome();
  ASSERT_TRUE(dir.ok());
  std::string path = (*dir)->Join("tui_keys.json");
  // No file has been written yet, so this is the case of an absent file.
  loadedKeys none = loadKeys(path, "");
  EXPECT_TRUE(none.notes.empty());
  EXPECT_FALSE(none.vim);
  struct Case {
    const char* file;
    std::vector<std::string> notes;
  } cases[] = {
      {R"({"keys": {"send": "tab"}})", {"P: send: tab is reserved (complete and queue)"}},
      {R"({"keys": {"find": "f"}})",
       {"P: find: \"f\" alone would stop it from being typed; add ctrl+ or alt+"}},
      {R"({"keys": {"Find": "alt+f"}})", {"P: unknown action \"Find\""}},
      {R"({"keys": {"find": 3}})", {"P: find: expected a key or a list of keys"}},
      {R"({"keys": {"find": [" "]}})", {"P: find: no keys given"}},
      {R"({"keys": {"find": "ctrl+l"}})",
       {"tui_keys.json: ctrl+l is bound to both clear and find"}},
      {R"({"vim": true, "keys": {"editor": [" CTRL+G ", "ctrl+e"]}})", {}},
      {R"({"keys": )", {"P is not valid JSON (invalid JSON); using the default keys"}},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(WriteFile(path, c.file));
    loadedKeys k = loadKeys(path, "");
    std::vector<std::string> want;
    for (auto n : c.notes) {
      size_t p = n.find('P');
      // A leading P in an expected note stands for the path, known only at run time. The conflict
      // note begins with a fixed file name and is left alone.
      if (n.rfind("P", 0) == 0) n.replace(p, 1, path);
      want.push_back(n);
    }
    EXPECT_EQ(k.notes, want) << c.file;
  }
  loadedKeys k = loadKeys(path, "");
  ASSERT_FALSE(WriteFile(path, R"({"vim": true, "keys": {"editor": [" CTRL+G ", "ctrl+e"]}})"));
  k = loadKeys(path, "");
  EXPECT_TRUE(k.vim);
  // The given list replaces the default instead of adding to it, and its first key comes out
  // trimmed and lowercased. Send, which the file does not name, keeps its default.
  EXPECT_EQ(k.keys.Editor.keys, (std::vector<std::string>{"ctrl+g", "ctrl+e"}));
  EXPECT_EQ(k.keys.Send.keys, (std::vector<std::string>{"enter"}));
}

}  // namespace
}  // namespace quelt::tui
