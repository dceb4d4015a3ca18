/*
 * Exercises the runtime adapters with in-memory workspaces, then the choice of response language
 * with a temporary home and a made-up environment. The fakes each offer a different set of
 * optional interfaces, so the tests can reach the fallbacks as well as the direct answers. Most
 * adapter tests bind a context first and then ask what the free functions make of it. The language
 * tests rewrite one configuration file and compare the resolved tag.
 */
#include "agent/services/runtime_adapter.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/turn/language.h"
#include "agent/turn/user_context.h"
#include "base/file.h"
#include "localization/localization.h"
#include "testutil/map_env.h"
#include "testutil/temp_home.h"

namespace quelt::agent {
namespace {

// The files and commands of a sandbox, none of which these tests use.
class IdleWorkspace : public tools::SandboxWorkspace {
 public:
  Result<tools::SandboxCommandResult> Exec(const Context&, std::string_view) override {
    return tools::SandboxCommandResult{};
  }
  Result<std::string> ListDir(const Context&, std::string_view) override { return std::string(); }
  Result<std::string> ReadFile(const Context&, std::string_view) override { return std::string(); }
  // An empty Error stands for success.
  Error Remove(const Context&, std::string_view) override { return {}; }
  Error WriteFile(const Context&, std::string_view, std::string_view) override { return {}; }
};

// A sandbox workspace whose optional capabilities answer as configured.
class FakeWorkspace final : public IdleWorkspace,
                            public SandboxWorkspaceRootSource,
                            public SandboxStorageInstructionsSource {
 public:
  std::string SandboxWorkspaceRoot() override { return root; }
  std::string SandboxStorageInstructions() override { return storage; }

  // Left empty, it makes the adapter fall back to its default directory, just like a workspace
  // without this interface.
  std::string root;
  std::string storage;
};

// A workspace that knows the directory of the sandbox bound to a turn and adds its own value.
class BindingWorkspace final : public IdleWorkspace,
                               public SandboxWorkspaceCWDSource,
                               public SandboxWorkspaceContextBinder {
 public:
  Result<std::string> SandboxWorkspaceCWD(const Context&) override {
    // An unset cwdErr tests false, so the directory is returned until a test assigns an error.
    if (cwdErr) return cwdErr;
    return std::string("/sandbox/turn");
  }
  Context BindWorkspaceContext(const Context& ctx) override {
    // The value differs from the directory returned above, so a test can tell the binder's
    // contribution from the workspace's answer.
    return tools::WithSessionWorkspace(ctx, "/bound");
  }
  Error cwdErr;
};

const std::vector<protocol::Attachment> kOneFile = {
    protocol::Attachment{.Kind = "file", .Path = "data.csv"}};

TEST(RuntimeAdapterTest, LocalAdapterChangesNothing) {
  localRuntimeAdapter local;
  Context ctx = local.BindTurnContext(Background(), "u", "session_1");
  EXPECT_FALSE(tools::SandboxWorkspaceFromContext(ctx));
  EXPECT_TRUE(tools::SandboxIdentityFromContext(ctx).SessionID.empty());
  EXPECT_EQ(local.PromptWorkspace("/home/me/ws"), "/home/me/ws");
  EXPECT_FALSE(local.RequiresSandbox());
  // The local adapter does not implement StorageInstructionsSource, so the lookup ends in the
  // empty text.
  EXPECT_EQ(storageInstructions(&local), "");
  Result<AttachmentList> got = local.PrepareAttachments(Background(), kOneFile);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, kOneFile);
}

TEST(RuntimeAdapterTest, SandboxAdapterWorkingDirectory) {
  struct Case {
    std::string name;
    bool workspace;
    std::string root;
    std::string want;
  };
  const Case cases[] = {
      {"no workspace", false, "", "/workspace"},
      {"blank root", true, "  \t", "/workspace"},
      {"root trimmed", true, " /home/user/work ", "/home/user/work"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays null in the first case, which covers the adapter built without a workspace.
    std::shared_ptr<FakeWorkspace> ws;
    if (c.workspace) {
      ws = std::make_shared<FakeWorkspace>();
      ws->root = c.root;
    }
    // The null second argument becomes an empty std::function, meaning no attachment preparation.
    sandboxRuntimeAdapter adapter(ws, nullptr);
    EXPECT_EQ(adapter.PromptWorkspace("/local/ignored"), c.want);
    EXPECT_TRUE(adapter.RequiresSandbox());
    // The same answer for a turn whose context carries that workspace.
    if (ws) {
      Result<std::string> got = promptWorkspaceForContext(
          tools::WithSandboxWorkspace(Background(), ws), "/local/ignored");
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(RuntimeAdapterTest, SandboxAdapterWithoutWorkspaceBindsOnlyTheIdentity) {
  sandboxRuntimeAdapter adapter(nullptr, nullptr);
  Context ctx = adapter.BindTurnContext(Background(), "user-1", "session_1");
  // The identity is stored even when there is no workspace, so later code can know whose turn it
  // is before a sandbox exists.
  EXPECT_FALSE(tools::SandboxWorkspaceFromContext(ctx));
  tools::SandboxIdentity id = tools::SandboxIdentityFromContext(ctx);
  EXPECT_EQ(id.UserID, "user-1");
  EXPECT_EQ(id.SessionID, "session_1");
  EXPECT_TRUE(id.ProjectID.empty());
  EXPECT_FALSE(id.NonConversation);
  EXPECT_EQ(storageInstructions(&adapter), "");

  // An identity alone does not count as a sandbox: the directory is chosen by the workspace in the
  // context, so the local path comes back.
  Result<std::string> local = promptWorkspaceForContext(ctx, "/local/ws");
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(*local, "/local/ws");
}

TEST(RuntimeAdapterTest, SandboxAdapterBindsTheWorkspaceAndItsOwnValues) {
  auto ws = std::make_shared<BindingWorkspace>();
  sandboxRuntimeAdapter adapter(ws, nullptr);
  Context ctx = adapter.BindTurnContext(Background(), "u", "session_2");
  // Compares pointers, so the context must hold this very object and not a copy.
  EXPECT_EQ(tools::SandboxWorkspaceFromContext(ctx), ws);
  EXPECT_EQ(tools::SessionWorkspaceFromContext(ctx), std::optional<std::string>("/bound"));
  Result<std::string> cwd = promptWorkspaceForContext(ctx, "/local");
  ASSERT_TRUE(cwd.ok());
  EXPECT_EQ(*cwd, "/sandbox/turn");
  // The context shares the object with the test, so the error set now is seen through the context
  // bound earlier. It must come back as it is, with no fallback to "/workspace" or the local path.
  ws->cwdErr = NewError("sandbox gone");
  EXPECT_EQ(promptWorkspaceForContext(ctx, "/local").err().Message(), "sandbox gone");
}

TEST(RuntimeAdapterTest, SandboxAttachmentsNeedABoundWorkspace) {
  int prepared = 0;
  // The counter is captured by reference and shows whether the adapter reached the preparer at
  // all.
  SandboxAttachmentPreparer prepare = [&prepared](const Context&, AttachmentList list) {
    ++prepared;
    return Result<AttachmentList>(std::move(list));
  };
  auto ws = std::make_shared<FakeWorkspace>();
  ws->storage = "Files under /workspace persist.";
  sandboxRuntimeAdapter adapter(ws, prepare);
  EXPECT_EQ(storageInstructions(&adapter), "Files under /workspace persist.");

  // The adapter owns a workspace, but Background() was never bound to it, so the call is refused
  // before the preparer runs and the counter stays at 0.
  Result<AttachmentList> refused = prepareRuntimeAttachments(&adapter, Background(), kOneFile);
  EXPECT_EQ(refused.err().Message(), "cloud attachments require a bound sandbox workspace");
  EXPECT_EQ(prepared, 0);

  // An empty list needs no bound workspace yet still reaches the preparer. This call and the bound
  // one below make the count of 2.
  EXPECT_TRUE(prepareRuntimeAttachments(&adapter, Background(), {}).ok());
  Context bound = adapter.BindTurnContext(Background(), "u", "session_3");
  EXPECT_TRUE(prepareRuntimeAttachments(&adapter, bound, kOneFile).ok());
  EXPECT_EQ(prepared, 2);

  // With no adapter the list comes back unchanged, and no sandbox is asked for.
  Result<AttachmentList> none = prepareRuntimeAttachments(nullptr, Background(), kOneFile);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, kOneFile);
}

// On "web" a local adapter or none is replaced, while a sandbox adapter is kept as the same
// object. Other profiles keep whatever was chosen, even a sandbox adapter, and become local only
// when nothing was.
TEST(RuntimeAdapterTest, HostedEngineAlwaysRunsInASandbox) {
  auto local = std::make_shared<localRuntimeAdapter>();
  EXPECT_TRUE(runtimeAdapterForProfile("web", local, nullptr)->RequiresSandbox());
  EXPECT_TRUE(runtimeAdapterForProfile("web", nullptr, nullptr)->RequiresSandbox());
  auto sandbox = std::make_shared<sandboxRuntimeAdapter>(nullptr, nullptr);
  EXPECT_EQ(runtimeAdapterForProfile("web", sandbox, nullptr), sandbox);
  EXPECT_FALSE(runtimeAdapterForProfile("client", nullptr, nullptr)->RequiresSandbox());
  EXPECT_EQ(runtimeAdapterForProfile("client", sandbox, nullptr), sandbox);
}

class ResponseLanguageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<testutil::TempHome>> home = testutil::NewTempHome();
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs with a null
    // home_.
    ASSERT_TRUE(home.ok());
    home_ = std::move(*home);
    sources_.homePath = home_->Path();
    // The system language is fixed to Japanese, so "ja-JP" in a result shows that the lookup went
    // as far as the environment and does not depend on the machine running the test.
    sources_.env = testutil::MapEnv({{"LANG", "ja_JP.UTF-8"}});
  }
  void WriteConfig(std::string_view data) {
    // Each call writes the same path, so a later configuration replaces the earlier one within a
    // test.
    ASSERT_FALSE(WriteFile(home_->Join("config.json"), data, 0600));
  }

  std::unique_ptr<testutil::TempHome> home_;
  ResponseLanguageSources sources_;
};

TEST_F(ResponseLanguageTest, EffectiveLanguage) {
  struct Case {
    std::string name;
    std::string config;  // "" leaves no file
    std::string profile;
    std::string client;
    std::string want;
  };
  // The cases follow the order of precedence. A client tag beats the file and is normalised,
  // "EN_us" to "en-US". Next comes the desktop language, where "auto" or a missing desktop section
  // leads to the system's ja-JP. A desktop section without a language gives zh-CN instead, as do
  // the "web" profile and a file that cannot be read.
  const Case cases[] = {
      {"client tag in other case wins", R"({"version":1,"desktop":{"language":"fr-FR"}})", "client",
       "EN_us", "en-US"},
      {"desktop preference", R"({"version":1,"desktop":{"language":"de-DE"}})", "client", "",
       "de-DE"},
      {"desktop auto follows the system", R"({"version":1,"desktop":{"language":"auto"}})",
       "client", "", "ja-JP"},
      {"empty desktop language", R"({"version":1,"desktop":{}})", "client", "", "zh-CN"},
      {"no desktop settings", R"({"version":1})", "client", "", "ja-JP"},
      {"hosted engine ignores the desktop", R"({"version":1,"desktop":{"language":"de-DE"}})",
       "web", "", "zh-CN"},
      {"unreadable configuration", "", "client", "", "zh-CN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sources object is reused while the file changes, so the expected answers hold only if
    // the configuration is read again for each case.
    WriteConfig(c.config);  // an empty file cannot be read
    sources_.runtimeProfile = c.profile;
    EXPECT_EQ(effectiveResponseLanguage(&sources_, c.client), c.want);
    // Background() carries no user language, so the context-aware function must agree with the
    // plain one.
    EXPECT_EQ(responseLanguageForContext(&sources_, Background(), c.client), c.want);
  }
  // Null sources are accepted and give the final default.
  EXPECT_EQ(effectiveResponseLanguage(nullptr, ""), "zh-CN");
}

TEST_F(ResponseLanguageTest, WebUserLanguageComesBeforeTheAgent) {
  WriteConfig(R"({"version":1,"desktop":{"language":"de-DE"}})");
  // The stored "ko" comes out as "ko-KR" and wins over the file's de-DE. A client tag still ranks
  // above it: "pt_br" gives "pt-BR" with the same context.
  Context ctx = WithUserContext(Background(), UserContext{.Language = "ko"});
  EXPECT_EQ(responseLanguageForContext(&sources_, ctx, ""), "ko-KR");
  EXPECT_EQ(responseLanguageForContext(&sources_, ctx, "pt_br"), "pt-BR");

  EXPECT_EQ(responseLanguageFromContext(Background()), "");
  // The short tag comes back in full form, so callers may store "fr" and read "fr-FR"; a context
  // without a language gives the empty string.
  EXPECT_EQ(responseLanguageFromContext(contextWithResponseLanguage(Background(), "fr")), "fr-FR");
}

TEST_F(ResponseLanguageTest, ContinuationKeepsTheLanguageOfTheStoredPrompt) {
  WriteConfig(R"({"version":1,"desktop":{"language":"de-DE"}})");
  // The English instruction sits in a user message and comes first, so the test would fail if
  // roles were ignored or the first match were taken. Only the system message decides, even though
  // its instruction follows other text.
  std::vector<provider::Message> messages = {
      {.Role = "user", .Content = localization::ResponseInstruction("en-US")},
      {.Role = "system", .Content = "base\n\n" + localization::ResponseInstruction("fr-FR")},
  };
  EXPECT_EQ(continuationResponseLanguage(&sources_, messages), "fr-FR");
  // Removes the system message. The user message alone is not enough, so the language comes from
  // the configuration, de-DE.
  messages.erase(messages.begin() + 1);
  EXPECT_EQ(continuationResponseLanguage(&sources_, messages), "de-DE");
}

}  // namespace
}  // namespace quelt::agent
