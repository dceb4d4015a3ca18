/*
 * Runs the desktop settings functions against a temporary home and checks both the value they
 * return and what lands on disk. Each test seeds config.json, the legacy file or neither, then
 * reads or saves through a store opened on that home. Several tests then parse config.json
 * directly, because a returned value alone would not prove that anything was written. Steps within
 * a test build on the state left by earlier ones, so their order matters.
 */
#include "desktop/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/file.h"
#include "base/path.h"

namespace quelt::desktop {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  // A fatal assertion here makes GoogleTest skip the test body, so no test runs without its
  // directory.
  void SetUp() override {
    Result<std::string> dir = MkdirTemp("", "desktop-settings-test-*");
    ASSERT_TRUE(dir.ok());
    home_ = *dir;
  }
  void TearDown() override { RemoveAll(home_).IgnoreError(); }

  // Parsing with exceptions off yields a discarded value for malformed text. An unreadable file
  // records a failure and parses as null, so the caller's own checks still run.
  json::Value configJSON() {
    Result<std::string> text = ReadFile(home_ + "/config.json");
    EXPECT_TRUE(text.ok());
    return json::Value::parse(text.ok() ? *text : "null", nullptr, false);
  }
  // ASSERT_FALSE returns from this helper alone; the calling test carries on after a failed write.
  void writeConfig(const std::string& text) {
    ASSERT_FALSE(WriteFile(home_ + "/config.json", text, 0600));
  }

  std::string home_;
};

TEST_F(SettingsTest, FirstReadWritesTheDefaults) {
  Store s = NewStore(home_);
  Result<Settings> got = GetSettings(s);
  ASSERT_TRUE(got.ok()) << got.err().Message();
  EXPECT_EQ(got->Language, "auto");
  EXPECT_EQ(got->PermissionMode, "confirm");
  EXPECT_EQ(got->UpdateChannel, "internal");
  EXPECT_EQ(got->Permissions.size(), 9u);
  EXPECT_TRUE(got->Permissions.at("files"));
  EXPECT_FALSE(got->Permissions.at("shell"));
  EXPECT_EQ(got->BrowserConnector.RelayPort, 8765);
  EXPECT_TRUE(got->ComputerUse.VisualCursor);
  // The file is inspected as well as the result, since a plain read has to persist the defaults it
  // hands out.
  json::Value cfg = configJSON();
  ASSERT_TRUE(cfg.contains("desktop")) << cfg.dump();
  EXPECT_EQ(cfg["desktop"]["language"], "auto");
  EXPECT_EQ(cfg["desktop"]["permissions"].size(), 9u);
}

// Covers how missing values are filled by source. A desktop section without a language reads as
// "zh-CN", as does a legacy file with an empty one, while a legacy file lacking the key reads as
// "auto". A section holding just "runtime" still counts as present, so the legacy "en-US" is not
// picked up.
TEST_F(SettingsTest, ReadTable) {
  struct Case {
    const char* name;
    std::string config;  // "" for none
    std::string legacy;  // "" for none
    std::string language;
    bool shell_present_default = true;
    // These defaults are the expected values when a row sets nothing; a row that overrides a later
    // member must spell out the earlier ones, as the last row does.
    int64_t relay_port = 8765;
    bool visual_cursor = true;
  } cases[] = {
      {"section without language", R"({"desktop":{"permission_mode":"full"}})", "", "zh-CN"},
      {"legacy with empty language", "", R"({"language":""})", "zh-CN"},
      {"legacy without language", "", R"({"permission_mode":"full"})", "auto"},
      {"runtime-only section ignores legacy", R"({"desktop":{"runtime":{}}})",
       R"({"language":"en-US"})", "zh-CN"},
      {"relay port alone",
       R"({"desktop":{"language":"en-US","browser_connector":{"relay_port":9000}}})", "", "en-US"},
      {"visual cursor alone",
       R"({"desktop":{"language":"en-US","computer_use":{"visual_cursor":false}}})", "", "en-US",
       true, 8765, false},
  };
  // The rows share one home, so both sources are removed first; a config.json left by the previous
  // row would otherwise hide the next legacy file.
  for (const Case& c : cases) {
    RemoveAll(home_ + "/config.json").IgnoreError();
    RemoveAll(home_ + "/desktop").IgnoreError();
    Store s = NewStore(home_);
    if (!c.config.empty()) writeConfig(c.config);
    if (!c.legacy.empty()) {
      ASSERT_FALSE(WriteFile(home_ + "/desktop/settings.json", c.legacy, 0600));
    }
    Result<Settings> got = GetSettings(s);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.err().Message();
    EXPECT_EQ(got->Language, c.language) << c.name;
    // No row supplies permissions, yet the full set of nine is expected each time.
    EXPECT_EQ(got->Permissions.size(), 9u) << c.name;
    EXPECT_EQ(got->BrowserConnector.RelayPort, c.relay_port) << c.name;
    EXPECT_EQ(got->ComputerUse.VisualCursor, c.visual_cursor) << c.name;
    EXPECT_EQ(got->ComputerUse.MCPServerName, "computer-use") << c.name;
    // Migration is expected just for rows with a legacy file and no config.json. The old file must
    // be gone and its mode carried over: "full" where the legacy text has it, otherwise the
    // default "confirm".
    if (!c.legacy.empty() && c.config.empty()) {
      EXPECT_FALSE(Stat(home_ + "/desktop/settings.json").ok()) << c.name << ": migrated";
      EXPECT_EQ(configJSON()["desktop"]["permission_mode"],
                c.legacy.find("full") != std::string::npos ? "full" : "confirm");
    }
  }
}

// A parse failure must not be mistaken for an empty source. First a broken legacy file must stay
// as it is without config.json being created, then a broken config.json must survive both a read
// and a patch unchanged.
TEST_F(SettingsTest, BrokenInputsFailAndWriteNothing) {
  Store s = NewStore(home_);
  ASSERT_FALSE(WriteFile(home_ + "/desktop/settings.json", "{broken", 0600));
  EXPECT_FALSE(GetSettings(s).ok());
  EXPECT_FALSE(Stat(home_ + "/config.json").ok());
  EXPECT_EQ(*ReadFile(home_ + "/desktop/settings.json"), "{broken");
  writeConfig("{not json");
  EXPECT_FALSE(GetSettings(s).ok());
  EXPECT_FALSE(
      SaveSettingsPatch(s, Settings{.PermissionMode = "full"}, std::nullopt, std::nullopt).ok());
  EXPECT_EQ(*ReadFile(home_ + "/config.json"), "{not json");
}

TEST_F(SettingsTest, PatchTable) {
  Store s = NewStore(home_);
  writeConfig(
      R"({"desktop":{"language":"en-US","default_model":"m1","default_reasoning_effort":"high",)"
      R"("connector_notes":{"a":"x"},"runtime":{"auto_install":true}},"other":{"k":1}})");

  // Tags are matched by case: "zh-cn" is refused although "zh-CN" is a language the settings use.
  Result<Settings> bad =
      SaveSettingsPatch(s, Settings{.Language = "zh-cn"}, std::nullopt, std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err().Message(), "unsupported language preference: \"zh-cn\"");
  EXPECT_TRUE(SaveSettingsPatch(s, Settings{.Language = "pt-BR"}, std::nullopt, std::nullopt).ok());
  EXPECT_TRUE(SaveSettingsPatch(s, Settings{.Language = "auto"}, std::nullopt, std::nullopt).ok());

  // One patch exercises several merge rules. Permissions merge by key, so setting "shell" leaves
  // "files" true and the total at nine. The URL loses its outer spaces and both trailing slashes.
  Settings p;
  p.Permissions = {{"shell", true}};
  p.HalvikSkillsAPIBase = "  https://market.example//  ";
  p.RemoteControl.DeviceName = "laptop";
  p.ComputerUse.Enabled = true;
  p.MemoryEnabled = true;  // ignored: only the argument counts
  Result<Settings> got = SaveSettingsPatch(s, p, std::nullopt, std::nullopt);
  ASSERT_TRUE(got.ok()) << got.err().Message();
  EXPECT_TRUE(got->Permissions.at("shell"));
  EXPECT_TRUE(got->Permissions.at("files"));
  EXPECT_EQ(got->Permissions.size(), 9u);
  EXPECT_EQ(got->HalvikSkillsAPIBase, "https://market.example");
  // The device name makes the remote-control record count, so its unset Enabled is stored as
  // false. In the same way, enabling computer use brings along the patch's false VisualCursor,
  // replacing the default true.
  EXPECT_FALSE(got->RemoteControl.Enabled);
  EXPECT_EQ(got->RemoteControl.DeviceName, "laptop");
  EXPECT_FALSE(got->ComputerUse.VisualCursor);
  EXPECT_FALSE(got->MemoryEnabled);
  EXPECT_EQ(got->DefaultModel, "m1");

  // A blank model in a patch keeps "m1", which is why ClearDefaultModel exists. The effort
  // argument differs: an engaged empty string clears "high", whereas nullopt in the earlier patch
  // left it alone.
  got = SaveSettingsPatch(s, Settings{.DefaultModel = "  "}, "", true);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->DefaultModel, "m1");
  EXPECT_EQ(got->DefaultReasoningEffort, "");
  EXPECT_TRUE(got->MemoryEnabled);
  Settings clear_notes;
  // Engaging the optional without adding entries asks for the seeded note to be cleared; leaving
  // it unset would keep it.
  clear_notes.ConnectorNotes.emplace();
  ASSERT_TRUE(SaveSettingsPatch(s, clear_notes, "low", std::nullopt).ok());
  got = ClearDefaultModel(s);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->DefaultModel, "");
  EXPECT_EQ(got->DefaultReasoningEffort, "low");

  // Saves must preserve what they do not own: "runtime" inside the desktop section and the
  // unrelated "other" key. The memory flag is stored in its own top-level section.
  json::Value cfg = configJSON();
  EXPECT_EQ(cfg["desktop"]["runtime"], json::Value::parse(R"({"auto_install":true})"))
      << cfg.dump();
  EXPECT_EQ(cfg["memory"], json::Value::parse(R"({"enabled":true})"));
  EXPECT_EQ(cfg["other"], json::Value::parse(R"({"k":1})"));
  EXPECT_FALSE(cfg["desktop"].contains("connector_notes"));
  Result<Settings> reread = GetSettings(s);
  ASSERT_TRUE(reread.ok());
  // Cleared notes may read back as unset or as an empty map; both pass.
  EXPECT_FALSE(reread->ConnectorNotes.has_value() && !reread->ConnectorNotes->empty());
}

TEST_F(SettingsTest, ConnectorRecordsAndTaskFolder) {
  Store s = NewStore(home_);
  // A non-zero UpdatedAt is kept, here 5, while the computer-use record below leaves it 0 and
  // receives the current time.
  Result<Settings> got = SaveBrowserConnector(s, BrowserConnectorSettings{.UpdatedAt = 5});
  ASSERT_TRUE(got.ok()) << got.err().Message();
  EXPECT_EQ(got->BrowserConnector.RelayPort, 8765);
  EXPECT_EQ(got->BrowserConnector.MCPServerName, "remote_browser");
  EXPECT_EQ(got->BrowserConnector.UpdatedAt, 5);
  // A whole-record save still normalises: the blank server name becomes the default, but the
  // explicit false for the cursor stays.
  got = SaveComputerUse(s, ComputerUseSettings{.MCPServerName = "  ", .VisualCursor = false});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->ComputerUse.MCPServerName, "computer-use");
  EXPECT_FALSE(got->ComputerUse.VisualCursor);
  EXPECT_GT(got->ComputerUse.UpdatedAt, 0);
  got = SaveRemoteControl(s, RemoteControlSettings{.Secret = "  s3  "});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->RemoteControl.Secret, "s3");
  EXPECT_EQ(got->RemoteControl.APIBasePath, "/v1/quelt/remote");
  // The relay URL can come from the environment, so the test checks just that it is not empty.
  EXPECT_FALSE(got->RemoteControl.RelayURL.empty());
  EXPECT_EQ(got->RemoteControl.LastConnectedAt, 0);
  // Read back from config.json.
  Result<Settings> back = GetSettings(s);
  // The cursor value was saved before the remote-control record, so reading false here also shows
  // that saving one record leaves the others intact.
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->RemoteControl.Secret, "s3");
  EXPECT_FALSE(back->ComputerUse.VisualCursor);

  Result<Settings> rel = SaveTaskFolder(s, "tasks");
  ASSERT_FALSE(rel.ok());
  EXPECT_EQ(rel.err().Message(), "任务文件夹必须是绝对路径");
  // "a" is never created, so the ".." has to be resolved on the path text: "/a/../tasks//x/"
  // becomes "/tasks/x", which is then created.
  got = SaveTaskFolder(s, home_ + "/a/../tasks//x/");
  ASSERT_TRUE(got.ok()) << got.err().Message();
  EXPECT_EQ(got->TaskFolder, home_ + "/tasks/x");
  EXPECT_TRUE(Stat(home_ + "/tasks/x")->IsDir());
  // Root ignores the permission bits, so a 0555 directory would be writable and the check would
  // fail for it. For other users the refused save must leave the earlier folder stored.
  if (::geteuid() != 0) {
    ASSERT_FALSE(MkdirAll(home_ + "/ro", 0555));
    Result<Settings> ro = SaveTaskFolder(s, home_ + "/ro");
    ASSERT_FALSE(ro.ok());
    EXPECT_TRUE(ro.err().Message().starts_with("任务文件夹不可写：")) << ro.err().Message();
    EXPECT_EQ(GetSettings(s)->TaskFolder, home_ + "/tasks/x");
  }
  got = SaveTaskFolder(s, "   ");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->TaskFolder, "");
}

}  // namespace
}  // namespace quelt::desktop
