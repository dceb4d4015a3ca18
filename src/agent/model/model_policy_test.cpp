/*
 * Checks the remote model policy mostly through tables of cases, each run under a SCOPED_TRACE so
 * that a failure names its row. accountSnapshot supplies settings for which the policy applies,
 * and codeOf reduces an error to a string that rows can compare. The expectations lean on the real
 * modelinfo and reasoning-effort tables, so tests that need a certain row or effort assert it
 * before they use it.
 */
#include "agent/model/model_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modelinfo/modelinfo.h"
#include "provider/reasoning_effort.h"

namespace quelt::agent {
namespace {

// Gives the policy code, a marked "<other: ...>" string for an error of another type, or "" for no
// error. Expecting "" therefore also proves that nothing was refused, and a foreign error can't
// pass for a policy code.
std::string codeOf(const Error& err) {
  if (const auto* policy = As<modelPolicyError>(err)) return policy->code;
  return err ? "<other: " + err.Message() + ">" : "";
}

// Sets the auth type both on the snapshot and in its config. resolveSSHExecution reads the
// snapshot's field, which is why the tests for other providers change only that one.
providerRuntimeSnapshot accountSnapshot(std::vector<config::CustomModel> custom = {}) {
  providerRuntimeSnapshot s;
  s.authType = std::string(config::kAuthTypeHalvikAI);
  s.config.AuthType = s.authType;
  s.config.CustomModels = std::move(custom);
  return s;
}

TEST(RequestedSSHEffort, AcceptsTheKnownEffortsInNormalForm) {
  struct Case {
    std::string in, want, want_code;
  };
  // Blanks are trimmed at the ends only: " High " becomes "high", but "x high" keeps its inner
  // blank and so does not equal "xhigh".
  const std::vector<Case> cases = {
      {"", "", ""},
      {"   ", "", ""},
      {" High ", "high", ""},
      {"MINIMAL", "minimal", ""},
      {"low", "low", ""},
      {"Medium", "medium", ""},
      {"xhigh", "xhigh", ""},
      {"\tMax\n", "max", ""},
      {"OFF", "off", ""},
      {"none", "", "model_parameter_unsupported"},
      {"turbo", "", "model_parameter_unsupported"},
      {"x high", "", "model_parameter_unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::string> got = requestedSSHEffort(c.in);
    if (!c.want_code.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(codeOf(got.err()), c.want_code);
      EXPECT_EQ(got.err().Message(), "服务器无法识别所选思考强度，请升级服务器或重新选择");
      // A refused result holds no effort, so the row must end before the dereference below.
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.err().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(RemoteModelCapabilities, BuiltInTableByNormalName) {
  const modelinfo::Capabilities* row = modelinfo::Lookup("deepseek-v4-pro");
  // Stops the test here when the table has no such row, since row is dereferenced below. The
  // expected values are read from that row, so a changed window or modality list needs no edit
  // here.
  ASSERT_NE(row, nullptr);
  // A provider prefix and letter case do not matter.
  auto got = remoteModelCapabilities("  vendor/DeepSeek-V4-Pro ", accountSnapshot());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->input, row->Input);
  EXPECT_EQ(got->output, row->Output);
  EXPECT_EQ(got->contextWindow, row->ContextWindow);
  // The table wins over a custom model with the same name.
  got = remoteModelCapabilities(
      "deepseek-v4-pro",
      accountSnapshot({{.ID = "deepseek-v4-pro", .Input = "image", .ContextWindow = 7}}));
  ASSERT_TRUE(got.has_value());
  // A window of 7 here would mean that the custom entry had been used instead of the table.
  EXPECT_EQ(got->contextWindow, row->ContextWindow);
}

TEST(RemoteModelCapabilities, OnlyUsableCustomModelsCount) {
  struct Case {
    std::string name;
    std::vector<config::CustomModel> custom;
    std::string model;
    bool ok;
    std::vector<std::string> input;
    int64_t window;
  };
  // The rejecting rows mostly spoil one field of an otherwise good entry, so each check is seen on
  // its own. In the row with two matches, the first fails on "text,image" and the second supplies
  // both the image input and the window of 4.
  const std::vector<Case> cases = {
      {"input not stated", {{.ID = "mine"}}, "mine", true, {"text"}, 0},
      {"text", {{.ID = "mine", .Input = "text", .ContextWindow = 5}}, "mine", true, {"text"}, 5},
      {"image",
       {{.ID = "mine", .Input = "image", .Output = "text", .ContextWindow = 9}},
       "MINE",
       true,
       {"text", "image"},
       9},
      {"text,image is not understood remotely",
       {{.ID = "mine", .Input = "text,image"}},
       "mine",
       false,
       {},
       0},
      {"input is compared exactly", {{.ID = "mine", .Input = "Image"}}, "mine", false, {}, 0},
      {"image output", {{.ID = "mine", .Output = "image"}}, "mine", false, {}, 0},
      {"negative window", {{.ID = "mine", .ContextWindow = -1}}, "mine", false, {}, 0},
      {"blank id never matches", {{.ID = "  "}}, "", false, {}, 0},
      {"ids compared in normal form",
       {{.ID = " Vendor/Mine ", .Input = "text", .ContextWindow = 3}},
       "other/mine",
       true,
       {"text"},
       3},
      {"an unusable match is skipped for a later one",
       {{.ID = "mine", .Input = "text,image"},
        {.ID = "MINE", .Input = "image", .ContextWindow = 4}},
       "mine",
       true,
       {"text", "image"},
       4},
      {"no match", {{.ID = "other"}}, "mine", false, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = remoteModelCapabilities(c.model, accountSnapshot(c.custom));
    ASSERT_EQ(got.has_value(), c.ok);
    // Rows expecting no match end here; their input and window columns are fillers.
    if (!got) continue;
    EXPECT_EQ(got->input, c.input);
    EXPECT_EQ(got->output, (std::vector<std::string>{"text"}));
    EXPECT_EQ(got->contextWindow, c.window);
  }
}

TEST(ResolveSSHExecution, UnknownModelsRunAutoAndEffortsAreChecked) {
  ASSERT_NE(modelinfo::Lookup("auto"), nullptr) << "the host's table knows auto";
  // An effort "auto" takes and one it does not, so the refusal's model is checked too.
  ASSERT_TRUE(provider::IsReasoningEffortSupported("auto", "high"));
  // These assertions pin the facts that the rows below depend on. If the effort table changes, the
  // test stops here with the cause in view, not later with a puzzling row.
  ASSERT_FALSE(provider::IsReasoningEffortSupported("deepseek-v4-pro", "medium"));
  ASSERT_TRUE(provider::IsReasoningEffortSupported("deepseek-v4-pro", "max"));

  const providerRuntimeSnapshot account =
      accountSnapshot({{.ID = "both", .Input = "text,image"}, {.ID = "mine", .Input = "text"}});
  struct Case {
    std::string name, model, effort;
    std::string want_model, want_effort, want_reason, want_code;
  };
  // "unknown-x" with "high" passes because the effort is checked after the swap to "auto". The
  // refused rows still expect the requested model and effort, since a refusal does not clear them.
  const std::vector<Case> cases = {
      {"unknown model, no effort", "unknown-x", "", "auto", "", "remote_model_unregistered", ""},
      {"unknown model with an effort auto takes", "unknown-x", "high", "auto", "high",
       "remote_model_unregistered", ""},
      {"text,image custom model is not usable remotely", "both", "", "auto", "",
       "remote_model_unregistered", ""},
      {"usable custom model is kept", "mine", "", "mine", "", "", ""},
      {"prefixed table model is kept as asked", "vendor/DeepSeek-V4-Pro", "max",
       "vendor/DeepSeek-V4-Pro", "max", "", ""},
      {"effort the model does not take", "deepseek-v4-pro", "medium", "deepseek-v4-pro", "medium",
       "", "model_parameter_unsupported"},
      {"custom model takes no effort", "mine", "high", "mine", "high", "",
       "model_parameter_unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SshExecution got = resolveSSHExecution(c.model, c.effort, true, account);
    EXPECT_EQ(got.model, c.want_model);
    EXPECT_EQ(got.effort, c.want_effort);
    EXPECT_EQ(got.reason, c.want_reason);
    EXPECT_EQ(codeOf(got.err), c.want_code);
    // The message is built from want_model, so it also proves that the refusal names the model
    // after any swap.
    if (c.want_code == "model_parameter_unsupported") {
      EXPECT_EQ(got.err.Message(),
                "服务器无法为 " + c.want_model + " 使用所选思考强度，请升级服务器或重新选择");
    }
  }
}

// Each row breaks one condition of the early return in resolveSSHExecution. The request is chosen
// to show any leak: under the policy "unknown-x" would become "auto", so getting it back unchanged
// proves that no step ran.
TEST(ResolveSSHExecution, NothingIsCheckedWithoutThePolicyOrForOtherProviders) {
  providerRuntimeSnapshot api_key = accountSnapshot();
  api_key.authType = std::string(config::kAuthTypeAPIKey);
  providerRuntimeSnapshot unset = accountSnapshot();
  unset.authType = "";
  providerRuntimeSnapshot padded = accountSnapshot();
  // The leading blank shows that the auth type is compared without trimming.
  padded.authType = " halvikai";
  struct Case {
    std::string name;
    const providerRuntimeSnapshot* snapshot;
    bool enabled;
  };
  const providerRuntimeSnapshot account = accountSnapshot();
  const std::vector<Case> cases = {
      {"policy off", &account, false},
      {"api_key provider", &api_key, true},
      {"no auth type", &unset, true},
      {"auth type not exactly halvikai", &padded, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SshExecution got = resolveSSHExecution("unknown-x", "weird", c.enabled, *c.snapshot);
    EXPECT_EQ(got.model, "unknown-x");
    EXPECT_EQ(got.effort, "weird");
    EXPECT_EQ(got.reason, "");
    EXPECT_FALSE(got.err);
  }
}

TEST(ModelPolicyError, TextIsTheMessage) {
  Error err =
      newModelPolicyError("model_capability_unavailable", "服务器缺少 auto 能力信息，请升级服务器");
  EXPECT_EQ(err.Message(), "服务器缺少 auto 能力信息，请升级服务器");
  EXPECT_EQ(codeOf(err), "model_capability_unavailable");
}

}  // namespace
}  // namespace quelt::agent
