/*
 * Checks how a turn's model is resolved by calling the free functions directly on hand-built
 * requests and snapshots, with no agent or session. The tests follow the order of a turn: building
 * the request, selecting the model, filling the context. The catalogue path is not exercised here;
 * the selections use built-in, custom and remote models.
 */
#include "agent/model/turn_model.h"

#include <gtest/gtest.h>

#include "agent/model/model_policy.h"
#include "provider/provider.h"

namespace quelt::agent {
namespace {

TEST(TurnModelRequest, TakesTheOverrideTheEffortAndThePolicy) {
  // The spaces here and in " m1 " below make the test depend on trimming.
  Context ctx = provider::WithReasoningEffort(Background(), " high ");
  providerRuntimeSnapshot snapshot;
  snapshot.model = "m0";
  snapshot.authType = "halvikai";
  TurnModelRequest r = resolveTurnModelRequest(ctx, snapshot, " m1 ", "plan", true, true);
  EXPECT_EQ(r.defaultModel, "m0");
  EXPECT_EQ(r.authType, "halvikai");
  EXPECT_EQ(r.requestedModel, "m1");
  EXPECT_EQ(r.requestedEffort, "high");
  EXPECT_EQ(r.policy.collaborationMode, "plan");
  EXPECT_TRUE(r.policy.ifEmpty);
  EXPECT_TRUE(r.policy.sshHalvikAI);

  // Only the credential type changes while the SSH argument stays true, so the flag must turn off
  // because of the type.
  snapshot.authType = "api_key";
  EXPECT_FALSE(resolveTurnModelRequest(ctx, snapshot, "", "", false, true).policy.sshHalvikAI)
      << "the remote policy is for the account provider only";
}

TEST(TurnModelSelection, CapabilitiesComeFromTheFactsTheCustomModelOrTheRemoteHost) {
  struct Case {
    std::string name, auth, model;
    bool ssh;
    std::string want_model, want_reason;
    int64_t want_window;
    bool want_images;
    std::optional<protocol::RunModelCapabilities> want_caps;
  };
  // The configured window is 5000 in each case, so a result of 5000 means that no other source
  // supplied one. An empty want_caps means the run is told nothing beyond the built-in facts.
  const std::vector<Case> cases = {
      {"unknown model: configured window, text only", "api_key", "mystery", false, "mystery", "",
       5000, false, std::nullopt},
      {"built-in facts", "api_key", "qwen3.6-27b", false, "qwen3.6-27b", "", 256000, true,
       std::nullopt},
      {"api_key custom model wins", "api_key", "mine", false, "mine", "", 64000, true,
       protocol::RunModelCapabilities{true, 64000}},
      {"custom models of the account provider do not count", "halvikai", "mine", false, "mine", "",
       5000, false, std::nullopt},
      {"remote host runs an unknown model as auto", "halvikai", "mystery", true, "auto",
       "remote_model_unregistered", 1000000, true, protocol::RunModelCapabilities{true, 1000000}},
      {"remote custom model", "halvikai", "textonly", true, "textonly", "", 7000, false,
       protocol::RunModelCapabilities{false, 7000}},
  };
  for (const Case& c : cases) {
    TurnModelRequest r;
    r.authType = c.auth;
    r.snapshot.authType = c.auth;
    // Both custom models are present in each case. "mine" therefore gives 64000 under "api_key"
    // but falls back to 5000 under "halvikai", which shows that the credential type decides.
    r.snapshot.config.CustomModels = {{.ID = "mine", .Input = "image", .ContextWindow = 64000},
                                      {.ID = "textonly", .Input = "text", .ContextWindow = 7000}};
    // Set by hand, as the request does not come from resolveTurnModelRequest here.
    r.policy.sshHalvikAI = c.ssh;
    Result<TurnModelSelection> s = resolveTurnModelSelection(r, c.model, "", 5000);
    // Must stop the test on an error, because the lines below dereference the result.
    ASSERT_TRUE(s.ok()) << c.name;
    EXPECT_EQ(s->model, c.want_model) << c.name;
    EXPECT_EQ(s->fallbackReason, c.want_reason) << c.name;
    EXPECT_EQ(s->contextWindow, c.want_window) << c.name;
    EXPECT_EQ(s->supportsImages, c.want_images) << c.name;
    EXPECT_EQ(s->executionCapabilities, c.want_caps) << c.name;
  }
}

// The refusal has to arrive as a typed modelPolicyError, so that its code can be read and not just
// its message.
TEST(TurnModelSelection, RemoteRefusalIsTheError) {
  TurnModelRequest r;
  r.snapshot.authType = "halvikai";
  r.policy.sshHalvikAI = true;
  Result<TurnModelSelection> s = resolveTurnModelSelection(r, "deepseek-v4-pro", "medium", 0);
  const auto* refusal = As<modelPolicyError>(s.err());
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->code, "model_parameter_unsupported");
}

TEST(TurnModelContext, CarriesTheEffortAndACustomModelsLevels) {
  TurnModelRequest r;
  r.authType = "api_key";
  TurnModelSelection s;
  s.model = "reasoner";
  s.effort = "deep";
  s.snapshot.config.CustomModels = {
      {.ID = "reasoner", .Reasoning = config::CustomModelReasoning{.Default = "deep"}}};
  // Starting from "low" makes both outcomes visible: "deep" replaces it, while "default" leaves it
  // in place.
  Context base = provider::WithReasoningEffort(Background(), "low");
  Context ctx = contextWithTurnModel(base, r, s);
  EXPECT_EQ(provider::ReasoningEffortFromContext(ctx), "deep");
  ASSERT_NE(provider::CustomModelReasoningFromContext(ctx), nullptr);

  s.effort = "default";
  EXPECT_EQ(provider::ReasoningEffortFromContext(contextWithTurnModel(base, r, s)), "low");
  // The snapshot still lists the custom model; only the request's credential type changes, and
  // that alone must keep the reasoning levels out.
  r.authType = "halvikai";
  EXPECT_EQ(provider::CustomModelReasoningFromContext(contextWithTurnModel(base, r, s)), nullptr);
}

}  // namespace
}  // namespace quelt::agent
