/*
 * Exercises the turn metadata rules in memory, the remote model policy behind them, and the commit
 * to a stored session. The rule table feeds one policy per row to updateSessionTurnMetadata and
 * compares the resulting record or error code. The remote policy test calls resolveSSHExecution
 * and its helpers directly, and the last test goes through a real session and reopens the store to
 * see what was kept.
 */
#include "agent/model/turn_metadata.h"

#include <gtest/gtest.h>

#include "agent/model/model_policy.h"
#include "agent/testing/session_store_test_fixture.h"

namespace quelt::agent {
namespace {

// Reduces an error to one comparable string: the code of a policy error, "conflict" for the
// initialisation conflict, otherwise the message. No error gives an empty string, so a row without
// want_err expects success.
std::string codeOf(const Error& err) {
  if (const auto* policy = As<modelPolicyError>(err)) return policy->code;
  if (Is(err, errModelInitializationConflict)) return "conflict";
  return err ? err.Message() : "";
}

TEST(UpdateSessionTurnMetadata, ModelEffortTitleAndUsageRules) {
  struct Case {
    std::string name;
    std::string stored_model, stored_effort, stored_title;
    std::string default_model, model, effort, title;
    sessionModelPolicy policy;
    std::string want_model, want_effort, want_title, want_err;
    // Each record starts with usage set, so rows state just the exception, where a change of model
    // must clear it.
    bool usage_kept = true;
  };
  sessionModelPolicy if_empty;
  if_empty.ifEmpty = true;
  sessionModelPolicy plan;
  plan.collaborationMode = "plan";
  sessionModelPolicy bad_mode;
  // Differs from the accepted "plan" by its capital letter alone, so the check is case-sensitive.
  bad_mode.collaborationMode = "Plan";
  sessionModelPolicy custom;
  // "plain" declares no reasoning and must end with an empty effort. "reasoner" declares two
  // levels, so "deep" is kept and the undeclared "huge" falls back to the default "medium".
  custom.runtime.config.CustomModels = {
      {.ID = "plain"},
      {.ID = "reasoner",
       .Reasoning = config::CustomModelReasoning{.Default = "medium",
                                                 .Levels = {{"medium", {}}, {"deep", {}}}}}};
  sessionModelPolicy ssh;
  ssh.sshHalvikAI = true;
  ssh.runtime.authType = "halvikai";
  // Fields left out are empty, so a row shows just what matters to it. The same input can end
  // differently by policy: deepseek-v4 with "medium" is stored as "high" under the zero policy but
  // refused under the ssh one.
  const std::vector<Case> cases = {
      {.name = "stored model and effort stay",
       .stored_model = "deepseek-v4",
       .stored_effort = "low",
       .default_model = "m2",
       .want_model = "deepseek-v4",
       .want_effort = "low"},
      {.name = "a new model clears usage",
       .stored_model = "m1",
       .default_model = "m0",
       .model = " m2 ",
       .want_model = "m2",
       .usage_kept = false},
      {.name = "an empty session takes the default model",
       .default_model = " m0 ",
       .want_model = "m0"},
      {.name = "effort normalised for the model",
       .model = "deepseek-v4",
       .effort = "medium",
       .want_model = "deepseek-v4",
       .want_effort = "high",
       .usage_kept = true},
      {.name = "title only when none is stored",
       .stored_title = "kept",
       .model = "m",
       .title = "new",
       .want_model = "m",
       .want_title = "kept"},
      {.name = "blank title ignored", .model = "m", .title = "  ", .want_model = "m"},
      {.name = "new title trimmed",
       .model = "m",
       .title = " t ",
       .want_model = "m",
       .want_title = "t"},
      {.name = "conditional initialisation sets auto",
       .model = "auto",
       .policy = if_empty,
       .want_model = "auto"},
      {.name = "conditional initialisation on a chosen model conflicts",
       .stored_model = "m1",
       .model = "auto",
       .policy = if_empty,
       .want_err = "conflict"},
      {.name = "conditional initialisation is exact",
       .model = "Auto",
       .policy = if_empty,
       .want_err = "invalid_model_initialization"},
      {.name = "conditional initialisation takes no effort",
       .model = "auto",
       .effort = "low",
       .policy = if_empty,
       .want_err = "invalid_model_initialization"},
      {.name = "collaboration mode checked",
       .model = "m",
       .policy = bad_mode,
       .want_err = "invalid collaboration mode"},
      {.name = "custom model without reasoning has no effort",
       .model = "plain",
       .effort = "high",
       .policy = custom,
       .want_model = "plain"},
      {.name = "custom model level kept",
       .model = "reasoner",
       .effort = "deep",
       .policy = custom,
       .want_model = "reasoner",
       .want_effort = "deep"},
      {.name = "custom model default level",
       .model = "reasoner",
       .effort = "huge",
       .policy = custom,
       .want_model = "reasoner",
       .want_effort = "medium"},
      {.name = "remote effort must be known",
       .model = "deepseek-v4",
       .effort = "huge",
       .policy = ssh,
       .want_err = "model_parameter_unsupported"},
      {.name = "remote effort the model lacks",
       .model = "deepseek-v4",
       .effort = "medium",
       .policy = ssh,
       .want_err = "model_parameter_unsupported"},
      {.name = "remote effort normalised",
       .model = "deepseek-v4-pro",
       .effort = " HIGH ",
       .policy = ssh,
       .want_model = "deepseek-v4-pro",
       .want_effort = "high"},
  };
  for (const Case& c : cases) {
    session::SessionMetadata md;
    md.Model = c.stored_model;
    md.ReasoningEffort = c.stored_effort;
    md.Title = c.stored_title;
    // Usage must be present beforehand, or a reset could not be told from a record that never had
    // any.
    md.Usage = protocol::Usage{};
    md.Usage->TotalTokens = 7;
    Error err =
        updateSessionTurnMetadata(md, c.default_model, c.model, c.effort, c.title, {c.policy});
    EXPECT_EQ(codeOf(err), c.want_err) << c.name;
    // After an error the record may be half changed, so its fields are not compared.
    if (err) continue;
    EXPECT_EQ(md.Model, c.want_model) << c.name;
    EXPECT_EQ(md.ReasoningEffort, c.want_effort) << c.name;
    EXPECT_EQ(md.Title, c.want_title) << c.name;
    EXPECT_EQ(md.Usage.has_value(), c.usage_kept) << c.name;
  }
}

TEST(UpdateSessionTurnMetadata, PlanModeIsStored) {
  session::SessionMetadata md;
  sessionModelPolicy plan;
  plan.collaborationMode = "plan";
  ASSERT_FALSE(updateSessionTurnMetadata(md, "m", "", "", "", {plan}));
  EXPECT_EQ(md.CollaborationMode, "plan");
  // An empty policy list stands for the zero policy, whose blank mode must not erase the stored
  // "plan".
  ASSERT_FALSE(updateSessionTurnMetadata(md, "m", "", "", "", {}));
  EXPECT_EQ(md.CollaborationMode, "plan") << "the zero policy leaves the mode";
}

TEST(SSHModelPolicy, UnknownModelsRunAsAutoAndEffortsAreChecked) {
  providerRuntimeSnapshot snapshot;
  snapshot.authType = "halvikai";
  // The custom models test how names are matched and how the declared input types are read.
  snapshot.config.CustomModels = {{.ID = "vendor/Both", .Input = "text,image"},
                                  {.ID = "mine", .Input = "image", .ContextWindow = 9}};
  struct Case {
    std::string model, effort;
    bool enabled;
    std::string want_model, want_reason, want_err;
  };
  // With the policy on, an unregistered name runs as "auto" and gives a reason but no error.
  // "prefix/MINE" matches the declared "mine" despite its prefix and capitals, and keeps the
  // spelling asked for. With the policy off, the unknown name passes unchanged. A bad effort is an
  // error, yet the model is still reported.
  const std::vector<Case> cases = {
      {"unknown-x", "", true, "auto", "remote_model_unregistered", ""},
      {"both", "", true, "auto", "remote_model_unregistered", ""},
      {"prefix/MINE", "", true, "prefix/MINE", "", ""},
      {"unknown-x", "", false, "unknown-x", "", ""},
      {"deepseek-v4-pro", "medium", true, "deepseek-v4-pro", "", "model_parameter_unsupported"},
      {"deepseek-v4-pro", "max", true, "deepseek-v4-pro", "", ""},
  };
  for (const Case& c : cases) {
    SshExecution got = resolveSSHExecution(c.model, c.effort, c.enabled, snapshot);
    EXPECT_EQ(got.model, c.want_model) << c.model;
    EXPECT_EQ(got.reason, c.want_reason) << c.model;
    EXPECT_EQ(codeOf(got.err), c.want_err) << c.model;
  }
  auto mine = remoteModelCapabilities("MINE", snapshot);
  ASSERT_TRUE(mine.has_value());
  // The model declares "image" alone; "text" is added in front of it.
  EXPECT_EQ(mine->input, (std::vector<std::string>{"text", "image"}));
  EXPECT_EQ(mine->contextWindow, 9);

  providerRuntimeSnapshot api_key = snapshot;
  api_key.authType = "api_key";
  // For key authentication the policy does not replace the model even when it is enabled, so the
  // unknown name stays.
  EXPECT_EQ(resolveSSHExecution("unknown-x", "weird", true, api_key).model, "unknown-x");
  // The effort is trimmed and put in lower case before it is checked against the known levels.
  EXPECT_EQ(*requestedSSHEffort(" High "), "high");
  EXPECT_EQ(codeOf(requestedSSHEffort("turbo").err()), "model_parameter_unsupported");
}

class ResolveSessionTurnMetadataTest : public testing::SessionStoreTest {};

TEST_F(ResolveSessionTurnMetadataTest, CommitsTheChoiceAndAbortsOnARefusal) {
  auto s = Open("session_meta");
  // The new session has no model, so the default "m0" is committed together with the title.
  Result<session::SessionMetadata> first =
      resolveSessionTurnMetadata(ctx_, *s, "m0", "", "", "title", {});
  ASSERT_TRUE(first.ok()) << first.err().Message();
  EXPECT_EQ(first->Model, "m0");

  sessionModelPolicy if_empty;
  if_empty.ifEmpty = true;
  // The session now has "m0", so initialising it to "auto" conflicts. The call also brings the
  // title "other", which must not be stored either.
  Result<session::SessionMetadata> refused =
      resolveSessionTurnMetadata(ctx_, *s, "m0", "auto", "", "other", {if_empty});
  EXPECT_TRUE(Is(refused.err(), errModelInitializationConflict));

  // Reads back through a reopened store, so the check does not rest on the session object used
  // above.
  Reopen();
  session::MetadataResult stored = Open("session_meta")->ReadMetadata(ctx_);
  ASSERT_FALSE(stored.Err);
  EXPECT_EQ(stored.Metadata.Model, "m0");
  EXPECT_EQ(stored.Metadata.Title, "title");
}

}  // namespace
}  // namespace quelt::agent
