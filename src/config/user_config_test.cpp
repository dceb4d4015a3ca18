/*
 * Exercises loading and updating the settings document against a real file in a temporary home. A
 * case typically plants raw bytes or starts without a file, runs an update whose callback edits
 * the parsed settings, and compares the bytes on disk or the returned result. One case runs this
 * binary again as child processes that share its home, named to them through environment
 * variables. The flush hook is process-wide, so the fixture restores it after each test.
 */
#include "config/user_config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/path.h"
#include "base/process.h"
#include "testutil/self_process.h"

namespace quelt::config {
namespace {

using std::chrono::seconds;

constexpr char kChildHomeEnv[] = "QUELT_USER_CONFIG_TEST_CHILD_HOME";
constexpr char kChildTagEnv[] = "QUELT_USER_CONFIG_TEST_CHILD_TAG";
constexpr int kUpdatesPerWriter = 40;

class UserConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> dir = MkdirTemp("", "userconfig-test-*");
    ASSERT_TRUE(dir.ok()) << dir.err().Message();
    dir_ = *dir;
    // Neither home nor q exists yet, so the first update has to create the directories itself.
    home_ = filepath::Join(dir_, "home", "q");
  }
  void TearDown() override {
    internal::SetUserConfigDirSyncForTest(nullptr);
    RemoveAll(dir_).IgnoreError();
  }
  std::string Read() {
    Result<std::string> data = ReadFile(UserConfigPath(home_));
    EXPECT_TRUE(data.ok()) << data.err().Message();
    return data.ok() ? *data : "";
  }
  // Plants the bytes as given, without the lock or any normalising, so a test can start from a
  // document that a save would not produce.
  void Write(std::string_view data) {
    ASSERT_TRUE(MkdirAll(home_, 0700).ok());
    ASSERT_TRUE(WriteFile(UserConfigPath(home_), data, 0600).ok());
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }

  std::string dir_;
  std::string home_;
};

// The agent section as a save writes it when nothing is set. It carries its two-space indent but
// no trailing comma or newline; each test adds what follows.
constexpr char kNormalisedAgent[] = R"(  "agent": {
    "profile": "general",
    "context_manager": "quelt",
    "context_manager_note": "available values below are documentation only; context_manager is the active value",
    "context_manager_options": [
      "quelt",
      "codex",
      "claude-code",
      "vanilla",
      "summarize-keep-recent",
      "clear-tool-output",
      "iterative-summarize",
      "claude-code-legacy",
      "midturn",
      "hermes",
      "memagent",
      "memagent_ccMicrocompact"
    ]
  })";

TEST_F(UserConfigTest, MissingDocumentLoadsEmptyAndFirstUpdateCreatesFilesOwnerOnly) {
  Result<UserConfig> cfg = LoadUserConfig(home_);
  ASSERT_TRUE(cfg.ok()) << cfg.err().Message();
  EXPECT_EQ(cfg->Version, 1);
  EXPECT_FALSE(cfg->Agent || cfg->Desktop || cfg->Memory || cfg->Provider);
  EXPECT_FALSE(Stat(home_).ok()) << "a load creates nothing";

  // Even an update that changes nothing saves, and normalising on the way fills in the agent
  // section.
  UpdateResult res = UpdateUserConfig(home_, [](UserConfig&) { return Error(); });
  ASSERT_TRUE(res.Err.ok()) << res.Err.Message();
  ASSERT_TRUE(res.Config.Agent);
  EXPECT_EQ(res.Config.Agent->Profile, "general");
  EXPECT_EQ(Mode(home_), 0700u);
  EXPECT_EQ(Mode(filepath::Join(home_, ".config.lock")), 0600u);
  EXPECT_EQ(Mode(UserConfigPath(home_)), 0600u);
  EXPECT_EQ(Read(), std::string("{\n  \"version\": 1,\n") + kNormalisedAgent + "\n}\n");
}

TEST_F(UserConfigTest, LayoutOrderEscapesAndSortedMaps) {
  UpdateResult res = UpdateUserConfig(home_, [](UserConfig& c) {
    // Memory is set first yet expected last: members come out in the order of their record,
    // whatever the order of assignment.
    c.Memory = MemoryUserSettings{};
    c.Desktop.emplace();
    c.Desktop->Permissions = {{"z", true}, {"a", false}};
    c.Desktop->Language = "<en&>";
    // The URLs are cleared below because an empty text is left out, which leaves just the three
    // switches in the expected section.
    c.Desktop->Runtime = RuntimeUserSettingsFromConfig(RuntimeConfig{.Enabled = false});
    c.Desktop->Runtime.ManifestURL.clear();
    c.Desktop->Runtime.PipIndexURL.clear();
    c.Desktop->Runtime.NPMRegistry.clear();
    return Error();
  });
  ASSERT_TRUE(res.Err.ok()) << res.Err.Message();
  EXPECT_EQ(Read(), std::string("{\n  \"version\": 1,\n") + kNormalisedAgent + R"(,
  "desktop": {
    "language": "\u003cen\u0026\u003e",
    "permissions": {
      "a": false,
      "z": true
    },
    "runtime": {
      "enabled": false,
      "use_in_exec": true,
      "auto_install": true
    },
    "remote_control": {},
    "computer_use": {},
    "browser_connector": {}
  },
  "memory": {
    "enabled": false
  }
}
)");
}

// A document from a newer version: its unknown members survive an update at the top level and
// inside the sections rewritten here, and a newer version number is kept.
TEST_F(UserConfigTest, UnknownMembersSurviveUpdate) {
  // The input strays from the saved form: the key is spelled Agent, the profile has spaces around
  // it, and aaa stands last. The save writes agent and dev, and puts unknown top-level members
  // after the known ones in sorted order, aaa before future.
  Write(R"({"version":2,"future":{"x":[1,2]},"Agent":{"profile":" dev ","agent_new":"<k>"},
  "desktop":{"runtime":{"root":"/r","runtime_new":true},"desk_new":1},
  "literature":{"zotero_key":"k","anything":[null]},"provider_state":{"seq":7},"aaa":0})");
  UpdateResult res = UpdateUserConfig(home_, [](UserConfig& c) {
    c.Desktop->Language = "fr";
    return Error();
  });
  ASSERT_TRUE(res.Err.ok()) << res.Err.Message();
  EXPECT_EQ(res.Config.Version, 2);
  const std::string agent = std::string(kNormalisedAgent);
  std::string want_agent = agent;
  // The 9 is the length of general with its quotes. The 4 covers the newline, two spaces and brace
  // that close the section, so agent_new lands after the last known member.
  want_agent.replace(want_agent.find("\"general\""), 9, "\"dev\"");
  want_agent.replace(want_agent.rfind("\n  }"), 4,
                     ",\n    \"agent_new\": \"\\u003ck\\u003e\"\n  }");
  EXPECT_EQ(Read(),
            std::string("{\n  \"version\": 2,\n  \"provider_state\": {\n    \"seq\": 7\n  },\n") +
                want_agent + R"(,
  "desktop": {
    "language": "fr",
    "runtime": {
      "root": "/r",
      "runtime_new": true
    },
    "remote_control": {},
    "computer_use": {},
    "browser_connector": {},
    "desk_new": 1
  },
  "literature": {
    "zotero_key": "k",
    "anything": [
      null
    ]
  },
  "aaa": 0,
  "future": {
    "x": [
      1,
      2
    ]
  }
}
)");

  // A member this version defines and the update clears is not brought back from the old bytes.
  res = UpdateUserConfig(home_, [](UserConfig& c) {
    c.Desktop.reset();
    return Error();
  });
  ASSERT_TRUE(res.Err.ok()) << res.Err.Message();
  std::string now = Read();
  EXPECT_EQ(now.find("desktop"), std::string::npos) << now;
  EXPECT_NE(now.find("\"future\""), std::string::npos) << now;
}

// The provider section's own records (the account session, each stored profile, each
// third-party entry) keep the members a newer version wrote when an update rewrites the section.
TEST_F(UserConfigTest, UnknownMembersInsideProviderRecordsSurviveUpdate) {
  Write(R"({"version":1,"provider":{"api_key":"k","halvikai":{"token":"t","session_new":1},)"
        R"("provider_profiles":{"api_key":{"api_key":"k","profile_new":2}},)"
        R"("third_party_providers":[{"id":"p1","name":"n","entry_new":3}]}})");
  UpdateResult res = UpdateUserConfig(home_, [](UserConfig& c) {
    c.Provider->Model = "m";
    return Error();
  });
  ASSERT_TRUE(res.Err.ok()) << res.Err.Message();
  const std::string now = Read();
  for (const char* member :
       {R"("session_new": 1)", R"("profile_new": 2)", R"("entry_new": 3)", R"("model": "m")"}) {
    // The expected texts have a space after the colon, which the planted bytes lack, so a match
    // can only come from the rewritten document.
    EXPECT_NE(now.find(member), std::string::npos) << member << "\n" << now;
  }
}

TEST_F(UserConfigTest, UnreadableDocumentIsNeverOverwritten) {
  struct Case {
    const char* name;
    const char* content;
    const char* want;
  };
  // An empty file is an error, unlike a missing one, which loads as version 1. An empty want
  // leaves the message unchecked.
  for (const Case& c :
       {Case{"empty", "", "user config is empty"}, Case{"malformed", "{\"version\": 1,", ""}}) {
    SCOPED_TRACE(c.name);
    Write(c.content);
    Result<UserConfig> loaded = LoadUserConfig(home_);
    ASSERT_FALSE(loaded.ok());
    if (*c.want) {
      EXPECT_EQ(loaded.err().Message(), c.want);
    }
    bool called = false;
    UpdateResult res = UpdateUserConfig(home_, [&](UserConfig&) {
      called = true;
      return Error();
    });
    // The update stops at the failed read: the callback does not run and the planted bytes stay as
    // they were.
    EXPECT_FALSE(called);
    ASSERT_FALSE(res.Err.ok());
    EXPECT_EQ(res.Err.Message(), loaded.err().Message());
    EXPECT_EQ(Read(), c.content);
  }
}

TEST_F(UserConfigTest, FailingUpdateWritesNothing) {
  Write("{\"version\":1}");
  UpdateResult res = UpdateUserConfig(home_, [](UserConfig& c) {
    c.Memory = MemoryUserSettings{.Enabled = true};
    return NewError("no");
  });
  EXPECT_EQ(res.Err.Message(), "no");
  // The callback's change is dropped from the returned settings too, and the file is not even
  // normalised: it still has no agent section.
  EXPECT_FALSE(res.Config.Memory);
  EXPECT_EQ(Read(), "{\"version\":1}");
}

TEST_F(UserConfigTest, FailedDirectoryFlushIsUncertainAndKeepsTheNewDocument) {
  // The hook runs after the rename, so its error comes when the new document is already in place;
  // that is why the result still carries the change.
  internal::SetUserConfigDirSyncForTest(
      [](std::string_view) { return NewError("input/output error"); });
  UpdateResult res = UpdateUserConfig(home_, [](UserConfig& c) {
    c.Memory = MemoryUserSettings{.Enabled = true};
    return Error();
  });
  ASSERT_TRUE(IsCommitUncertain(res.Err)) << res.Err.Message();
  EXPECT_TRUE(IsCommitUncertain(Errorf("saving: %w", res.Err)));
  EXPECT_EQ(res.Err.Message(), "config commit requires reconciliation: input/output error");
  ASSERT_TRUE(res.Config.Memory);
  EXPECT_TRUE(res.Config.Memory->Enabled);
  EXPECT_NE(Read().find("\"enabled\": true"), std::string::npos);
  // No temporary file is left behind.
  Result<std::vector<DirEntry>> entries = ReadDir(home_);
  ASSERT_TRUE(entries.ok());
  // The two are the document and the lock file.
  EXPECT_EQ(entries->size(), 2u);
}

TEST(UserSettingsApply, SavedSettingsOverrideConfiguration) {
  // Both context fields are set to show that ContextManager wins; the last agent check leaves it
  // empty and gets ContextStrategy. An unset optional such as GoalAutoContinue keeps the
  // configured value.
  AgentUserSettings agent{.Profile = "  coder ",
                          .ContextManager = "codex",
                          .ContextStrategy = "vanilla",
                          .ToolDeferral = false};
  AgentConfig a = agent.ApplyTo(AgentConfig{});
  EXPECT_EQ(a.Profile, "coder");
  EXPECT_EQ(a.ContextManager, "codex");
  EXPECT_FALSE(a.ToolDeferral);
  EXPECT_TRUE(a.GoalAutoContinue);
  EXPECT_EQ(AgentUserSettings{.ContextStrategy = "vanilla"}.ApplyTo(AgentConfig{}).ContextManager,
            "vanilla");

  RuntimeUserSettings rt{.UseInExec = false, .Root = "/rt"};
  // IsolatedCache has no saved counterpart, so it must pass through unchanged.
  RuntimeConfig r = rt.ApplyTo(RuntimeConfig{.IsolatedCache = true});
  EXPECT_TRUE(r.IsolatedCache);
  EXPECT_TRUE(r.Enabled);
  EXPECT_FALSE(r.UseInExec);
  EXPECT_EQ(r.Root, "/rt");
  EXPECT_EQ(r.NPMRegistry, RuntimeConfig{}.NPMRegistry);
}

// Two processes (this binary run again as a child) and this one each add their own entries under
// the lock; none is lost.
TEST(UserConfigChild, DISABLED_AddEntries) {
  // The DISABLED_ prefix keeps googletest from running this by default, and without the variable
  // it skips, so an ordinary run touches no home.
  std::string home = Getenv(kChildHomeEnv);
  if (home.empty()) GTEST_SKIP() << "runs only as the child of a cross-process test";
  std::string tag = Getenv(kChildTagEnv);
  for (int i = 0; i < kUpdatesPerWriter; ++i) {
    UpdateResult res = UpdateUserConfig(home, [&](UserConfig& c) {
      if (!c.Desktop) c.Desktop.emplace();
      // The keys run from a-0 to a-39 and from b-0 to b-39, so the writers never collide on a key
      // and a lost update shows as a missing entry.
      c.Desktop->ConnectorNotes[tag + "-" + std::to_string(i)] = "x";
      return Error();
    });
    ASSERT_TRUE(res.Err.ok()) << res.Err.Message();
  }
}

TEST_F(UserConfigTest, ConcurrentProcessesLoseNoUpdate) {
  std::vector<std::unique_ptr<Command>> children;
  for (const char* tag : {"a", "b"}) {
    Result<std::unique_ptr<Command>> made =
        testutil::NewSelfTestCommand("UserConfigChild.DISABLED_AddEntries");
    ASSERT_TRUE(made.ok()) << made.err().Message();
    std::unique_ptr<Command> cmd = std::move(made).value();
    cmd->Setenv(kChildHomeEnv, home_);
    cmd->Setenv(kChildTagEnv, tag);
    cmd->SetStdout(Stdio::Null());
    ASSERT_TRUE(cmd->Start().ok());
    // Both children are started before either is waited for, so that their updates can overlap.
    children.push_back(std::move(cmd));
  }
  auto [ctx, cancel] = WithTimeout(Background(), seconds(120));
  for (auto& child : children) EXPECT_TRUE(child->Wait(ctx).ok());
  cancel();
  Result<UserConfig> cfg = LoadUserConfig(home_);
  ASSERT_TRUE(cfg.ok()) << cfg.err().Message();
  ASSERT_TRUE(cfg->Desktop);
  // 2 times 40 gives 80 entries; a save made from a stale read would drop the other writer's entry
  // and lower the count.
  EXPECT_EQ(cfg->Desktop->ConnectorNotes.size(), 2u * kUpdatesPerWriter);
}

}  // namespace
}  // namespace quelt::config
