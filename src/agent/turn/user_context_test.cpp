/*
 * Checks how the system prompt, the instruction messages and a model's context window are put
 * together for a turn. Small fakes take the place of the prompt builder, the user's memory and the
 * sandbox adapter, while real files in a temporary home supply AGENTS.md and the sessions. The
 * PromptTest fixture wires these into one PromptSources, which a test may alter before it calls
 * the builders again. Many expectations compare whole strings or exact endings, so a change of
 * wording or order in the prompts shows up here. The context window test needs no fixture and
 * works on provider snapshots alone.
 */
#include "agent/turn/user_context.h"

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "agent/model/model_capabilities.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "localization/localization.h"
#include "modelinfo/modelinfo.h"
#include "session/manager.h"
#include "session/session.h"
#include "testutil/temp_home.h"
#include "tools/project_directories.h"

namespace quelt::agent {
namespace {

// The general prompt builder as far as these tests need it: a fixed base prompt naming the
// workspace, and the workspace's AGENTS.md read afresh on every call.
class WorkspacePromptBuilder final : public agentprofile::ContextBuilder {
 public:
  // Only the first workspace counts. A file that can't be read gives an empty list, which is how a
  // workspace without AGENTS.md ends up with no instruction message.
  std::vector<std::string> BuildAgentInstructions(
      std::span<const std::string> workspaces) override {
    // One arm of the conditional is a fresh string, so the result is a temporary copy, and binding
    // it to a const reference keeps it alive until the function returns.
    const std::string& ws = workspaces.empty() ? std::string() : workspaces.front();
    Result<std::string> text = ReadFile(filepath::Join(ws, "AGENTS.md"));
    if (!text.ok()) return {};
    return {Sprintf("# AGENTS.md instructions for %s\n\n<INSTRUCTIONS>\n%s\n</INSTRUCTIONS>", ws,
                    *text)};
  }
  std::string BuildSystemPrompt(std::span<const std::string> workspaces) override {
    return "BASE " + (workspaces.empty() ? std::string() : workspaces.front());
  }
  void SetRuntimeBundle(std::shared_ptr<const runtime::Bundle>) override {}
  void SetThinking(std::string_view) override {}
};

// Ignores the memory reader and skill loader it is given, so the base prompt depends on the
// workspace alone. The bioinformatics variants pass the general context through unchanged.
class FakePromptServices final : public agentprofile::PromptContextServices {
 public:
  std::shared_ptr<agentprofile::ContextBuilder> NewContextBuilder(
      std::string_view, std::string_view, std::shared_ptr<agentctx::MemoryReader>,
      std::shared_ptr<skills::Loader>) override {
    return std::make_shared<WorkspacePromptBuilder>();
  }
  std::shared_ptr<agentprofile::PromptContext> NewBioinformaticsContext(
      std::shared_ptr<agentprofile::PromptContext> general) override {
    return general;
  }
  std::shared_ptr<agentprofile::PromptContext> NewBioinformaticsBetaContext(
      std::shared_ptr<agentprofile::PromptContext> general) override {
    return general;
  }
};

// LoadMemory returns the same text whether or not enabled_ is set. When a disabled memory leaves
// no section in the prompt, the flag must be the cause and not empty content.
class FakeMemory final : public MemoryHandle {
 public:
  explicit FakeMemory(bool enabled) : enabled_(enabled) {}
  bool Enabled() const override { return enabled_; }
  std::string LoadMemory() override { return "- prefers tea"; }
  void SetEnabled(bool enabled) override { enabled_ = enabled; }
  std::pair<uint64_t, bool> writeEpoch() override { return {0, enabled_}; }
  int64_t StoredSizeBytes() override { return 0; }
  Error DeleteStoredFiles() override { return Error(); }
  void autoPersistMemoryAtEpoch(const Context&, std::shared_ptr<provider::Provider>,
                                const std::string&, uint64_t, const std::vector<provider::Message>&,
                                const std::vector<std::string>&) override {}

 private:
  bool enabled_;
};

// Plays a sandboxed runtime that can also supply storage instructions. The text field is public
// and starts empty, so a test can install the adapter first and fill in the instructions later.
class StorageAdapter final : public RuntimeAdapter, public StorageInstructionsSource {
 public:
  Context BindTurnContext(const Context& ctx, std::string_view, std::string_view) const override {
    return ctx;
  }
  Result<AttachmentList> PrepareAttachments(const Context&, AttachmentList a) const override {
    return a;
  }
  std::string PromptWorkspace(std::string_view) const override { return "/workspace"; }
  bool RequiresSandbox() const override { return true; }
  std::string StorageInstructions() const override { return text; }
  std::string text;
};

// Spells out the expected section in full so that tests can match it exactly. It opens with its
// own blank line, so it is appended without a separator, and %q puts the workspace in quotes while
// the computer is inserted bare.
std::string EnvironmentSection(std::string_view computer, std::string_view workspace) {
  return Sprintf(
      "\n\n# Current execution environment\nThis task is bound to the %s. Its accessible working "
      "directory is %q. Only the tools in this request's tool definitions are available. "
      "Conversation history may describe another computer: paths, files, installed plugins, "
      "processes, permissions and browser login state do not transfer with the conversation. "
      "Verify resources in this environment before using old references; ask for an explicit "
      "file transfer when required. An environment selection only affects subsequent tasks.\n",
      computer, workspace);
}

class PromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<testutil::TempHome>> home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok());
    home_ = std::move(*home);
    workspace_ = home_->Join("ws");
    // The directory has to exist before a test writes AGENTS.md into it. MkdirAll returns an Error
    // that is true on failure, hence ASSERT_FALSE.
    ASSERT_FALSE(MkdirAll(workspace_, 0700));
    agentprofile::Deps deps{.Home = home_->Path(), .Workspace = workspace_};
    deps.PromptContexts = std::make_shared<FakePromptServices>();
    profile_ = agentprofile::New("general", deps);
    // The lambda captures the fixture and reads profile_ when it is called, so it follows later
    // changes to that field.
    sources_.currentProfile = [this] { return profile_; };
    sources_.runtimeProfile = "client";
    sources_.runtimeAdapter = std::make_shared<localRuntimeAdapter>();
    sources_.language.homePath = home_->Path();
  }

  // Members are destroyed in reverse order, so the temporary home outlives the profile and the
  // sources that were given its path.
  std::unique_ptr<testutil::TempHome> home_;
  std::string workspace_;
  std::shared_ptr<const agentprofile::Profile> profile_;
  PromptSources sources_;
};

TEST_F(PromptTest, LocalSystemPromptOrder) {
  // With a null profile the builder takes the one from currentProfile, as the BASE line proves.
  // Comparing the whole string fixes the order as base prompt, response language, environment,
  // with nothing added in between or after.
  std::string got = buildSystemPromptForProfile(&sources_, nullptr, workspace_, "en-US");
  EXPECT_EQ(got, "BASE " + workspace_ + "\n\n" + localization::ResponseInstruction("en-US") +
                     EnvironmentSection("local computer", workspace_));
  EXPECT_NE(got.find("in English. "), std::string::npos);
  EXPECT_EQ(got.find("# Persistent files"), std::string::npos);

  // An unknown locale falls back to the Simplified Chinese instruction instead of leaving the
  // language open.
  std::string unknown = buildSystemPromptForProfile(&sources_, nullptr, workspace_, "xx-YY");
  EXPECT_NE(unknown.find("in Simplified Chinese. "), std::string::npos);
  EXPECT_EQ(buildSystemPromptForProfile(nullptr, nullptr, workspace_, "en-US"), "");
}

TEST_F(PromptTest, ProfileWithoutPromptContextHasOnlyTheEnvironment) {
  // Leaving PromptContexts out of the Deps gives a profile without a prompt context. Both the base
  // prompt and the language instruction then drop out, even though a language is passed, and the
  // explicit profile wins over currentProfile.
  std::shared_ptr<const agentprofile::Profile> bare =
      agentprofile::New("general", agentprofile::Deps{.Home = home_->Path()});
  ASSERT_FALSE(bare->PromptContext());
  std::string got = buildSystemPromptForProfile(&sources_, bare, "/w", "en-US");
  EXPECT_EQ(got, EnvironmentSection("local computer", "/w"));
  EXPECT_TRUE(got.starts_with("\n\n# Current execution environment"));
}

TEST_F(PromptTest, PersistentFilesOnlyWhenTheAdapterHasInstructions) {
  // The test keeps its own pointer to the adapter that sources_ shares, so setting text further
  // down changes what the next prompt build sees. The first build runs with empty text and must
  // not leave a bare heading behind.
  auto adapter = std::make_shared<StorageAdapter>();
  sources_.runtimeAdapter = adapter;
  sources_.runtimeProfile = "web";
  EXPECT_EQ(buildSystemPromptForProfile(&sources_, nullptr, "/workspace", "en-US")
                .find("# Persistent files"),
            std::string::npos);
  adapter->text = "Save outputs under /workspace/out.";
  std::string got = buildSystemPromptForProfile(&sources_, nullptr, "/workspace", "en-US");
  // Storage instructions come last, after the environment section, which now names the cloud
  // computer.
  EXPECT_TRUE(got.ends_with(EnvironmentSection("cloud computer", "/workspace") +
                            "\n\n# Persistent files\nSave outputs under /workspace/out."))
      << got;
}

TEST_F(PromptTest, WorkspaceAgentsFileIsReadAtEveryCall) {
  // No AGENTS.md exists yet, so this covers the missing file before the test creates one.
  EXPECT_TRUE(buildAgentInstructions(&sources_, workspace_).empty());
  ASSERT_FALSE(WriteFile(filepath::Join(workspace_, "AGENTS.md"), "Use tabs.", 0600));
  std::vector<provider::Message> got = buildAgentInstructions(&sources_, workspace_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Role, "user");
  EXPECT_EQ(got[0].Content, "# AGENTS.md instructions for " + workspace_ +
                                "\n\n<INSTRUCTIONS>\nUse tabs.\n</INSTRUCTIONS>");

  // Overwriting the file between two calls would expose a cached copy, since the second result
  // must hold the new text.
  ASSERT_FALSE(WriteFile(filepath::Join(workspace_, "AGENTS.md"), "Use spaces.", 0600));
  got = buildAgentInstructions(&sources_, workspace_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].Content.find("Use spaces."), std::string::npos);

  // Only the profile name changes here; the file is still on disk and the adapter is still the
  // local one. The empty result therefore shows that the "web" profile alone turns workspace
  // instructions off.
  sources_.runtimeProfile = "web";
  EXPECT_TRUE(buildAgentInstructions(&sources_, workspace_).empty());
  EXPECT_TRUE(buildAgentInstructions(nullptr, workspace_).empty());
}

// Each case feeds folders, memory and instructions through the context and then checks the three
// outputs separately, so a section that appears without its input fails as surely as one that is
// missing.
TEST_F(PromptTest, UserContextSections) {
  struct Case {
    std::string name;
    std::vector<std::string> folders;
    std::shared_ptr<MemoryHandle> memory;
    std::string instructions;
    bool directories;
    bool memorySection;
    bool personal;
  };
  // Instructions made only of whitespace count as none, but otherwise the text is kept as written:
  // "  Be brief." keeps its two leading spaces in the expected message.
  const Case cases[] = {
      {"nothing", {}, nullptr, "", false, false, false},
      {"folders", {"/p/a", "/p/b"}, nullptr, "", true, false, false},
      {"memory disabled, blank instructions",
       {},
       std::make_shared<FakeMemory>(false),
       " \n",
       false,
       false,
       false},
      {"memory and instructions",
       {},
       std::make_shared<FakeMemory>(true),
       "  Be brief.",
       false,
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx = tools::WithProjectDirectories(Background(), c.folders);
    ctx = WithUserContext(ctx, UserContext{.Instructions = c.instructions, .Memory = c.memory});
    std::string prompt = userPrompt(ctx);
    EXPECT_EQ(prompt.find("\n\n# Additional project directories\n") != std::string::npos,
              c.directories);
    // The folders are listed as one compact JSON array in the order given, followed directly by
    // the preview hint.
    if (c.directories) {
      EXPECT_NE(prompt.find("\n[\"/p/a\",\"/p/b\"]\nFor user-facing file previews"),
                std::string::npos);
    }
    EXPECT_EQ(prompt.find("\n\n# Cloud computer memory\nMemory is managed by Quelt for this "
                          "user; it is not a file in the task directory.\n- prefers tea") !=
                  std::string::npos,
              c.memorySection);
    std::vector<provider::Message> personal = userAgentInstructions(ctx);
    ASSERT_EQ(personal.size(), c.personal ? 1u : 0u);
    if (c.personal) {
      EXPECT_EQ(personal[0].Content, "# User instructions for this cloud computer\n  Be brief.");
    }
  }
}

TEST_F(PromptTest, TurnPromptOrderAndInstructions) {
  ASSERT_FALSE(WriteFile(filepath::Join(workspace_, "AGENTS.md"), "Project rule.", 0600));
  Context ctx = tools::WithProjectDirectories(Background(), {"/extra"});
  ctx = WithUserContext(
      ctx, UserContext{.Instructions = "Mine.", .Memory = std::make_shared<FakeMemory>(true)});
  std::string got = turnSystemPrompt(&sources_, ctx, nullptr, workspace_, "en-US", true);
  // A section that is missing gives npos, the largest size_t, and so fails the comparison in which
  // it stands on the left. The image hint never stands there, so the ends_with check covers the
  // end of the prompt.
  size_t env = got.find("# Current execution environment");
  size_t dirs = got.find("# Additional project directories");
  size_t memory = got.find("# Cloud computer memory");
  size_t image = got.find("For image attachments, use the understand_image tool");
  EXPECT_LT(got.find("# Response Language"), env);
  EXPECT_LT(env, dirs);
  EXPECT_LT(dirs, memory);
  EXPECT_LT(memory, image);
  EXPECT_TRUE(got.ends_with("Do not guess image contents."));
  // The last argument alone decides whether the image hint is added; all other inputs are the same
  // as above.
  EXPECT_EQ(turnSystemPrompt(&sources_, ctx, nullptr, workspace_, "en-US", false)
                .find("understand_image"),
            std::string::npos);

  // Project rules come before the user's own instructions, each as a separate message.
  std::vector<provider::Message> messages =
      buildAgentInstructionsForContext(&sources_, ctx, workspace_);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_NE(messages[0].Content.find("Project rule."), std::string::npos);
  EXPECT_EQ(messages[1].Content, "# User instructions for this cloud computer\nMine.");
}

TEST_F(PromptTest, ProjectDirectoriesOnlyForABoundProject) {
  std::unique_ptr<session::Manager> mgr = session::NewManager(home_->Join("sessions"));
  struct Case {
    std::string id;
    std::optional<session::SessionProjectMetadata> project;
    std::vector<std::string> want;
  };
  // Extra directories count only when the project is bound. session_b lists "/x" without setting
  // Bound and expects nothing, session_c is bound but lists nothing, and session_d has both and
  // gets its two directories in order.
  const Case cases[] = {
      {"session_a", std::nullopt, {}},
      {"session_b", session::SessionProjectMetadata{.AdditionalDirectories = {"/x"}}, {}},
      {"session_c", session::SessionProjectMetadata{.Bound = true}, {}},
      {"session_d",
       session::SessionProjectMetadata{.AdditionalDirectories = {"/x", "/y"}, .Bound = true},
       {"/x", "/y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto [sess, release] = mgr->Acquire(Background(), "web", c.id);
    ASSERT_TRUE(sess);
    // The project is written through the session's metadata update, so the lookup below reads it
    // from the session and not from a context prepared by the test.
    session::MetadataResult updated =
        sess->UpdateMetadata(Background(), "", [&](session::SessionMetadata* meta) {
          meta->Project = c.project;
          return Error();
        });
    ASSERT_FALSE(updated.Err) << updated.Err.Message();
    Context ctx = withProjectDirectoryContext(Background(), sess.get());
    EXPECT_EQ(tools::ProjectDirectoriesFromContext(ctx), c.want);
    // With no memory in this context, directories are the only possible content, so the prompt is
    // empty exactly when no directories are expected.
    EXPECT_EQ(userPrompt(ctx).empty(), c.want.empty());
    release();
  }
}

TEST(ContextWindowTest, CustomModelWindowWinsForAPIKeyProviders) {
  providerRuntimeSnapshot api;
  api.authType = "api_key";
  api.config.AuthType = "api_key";
  // The padded " hy3 " must still match the model "hy3", so IDs are compared without surrounding
  // spaces. The second entry sets no window, and the third has an input kind that is not accepted,
  // which discards its 7000 along with the entry.
  api.config.CustomModels = {
      config::CustomModel{.ID = " hy3 ", .Input = "text", .ContextWindow = 5000},
      config::CustomModel{.ID = "my-local", .Input = "image"},
      config::CustomModel{.ID = "broken", .Input = "audio", .ContextWindow = 7000},
  };
  // Only the outer authType differs from api; the copied config still says "api_key" and still
  // holds the custom models. The account case thus shows that the snapshot's own field decides
  // whether they apply.
  providerRuntimeSnapshot account = api;
  account.authType = "halvikai";

  // The expected value comes from the model table instead of being written out, so an update to
  // the table doesn't break the test.
  const int64_t builtin = modelinfo::ContextWindow("hy3");
  ASSERT_GT(builtin, 0);
  struct Case {
    std::string name;
    const providerRuntimeSnapshot* snapshot;
    std::string model;
    int64_t want;
  };
  const Case cases[] = {
      {"custom window beats built-in facts", &api, "hy3", 5000},
      {"same custom model on the account", &account, "hy3", builtin},
      {"custom without window, unknown model", &api, "my-local", 32000},
      {"invalid input kinds", &api, "broken", 32000},
      {"unknown model, no custom entry", &api, "mystery-model", 32000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 32000 is the caller's fallback, returned when neither a usable custom window nor a built-in
    // one is found.
    EXPECT_EQ(contextWindowForModelIn(*c.snapshot, c.model, 32000), c.want);
  }
  // A custom entry without a window still supplies capabilities: "image" as its input kind turns
  // image input on.
  std::optional<protocol::RunModelCapabilities> caps =
      apiKeyCustomModelCapabilities("my-local", 32000, api);
  ASSERT_TRUE(caps);
  EXPECT_TRUE(caps->SupportsImageInput);
}

}  // namespace
}  // namespace quelt::agent
