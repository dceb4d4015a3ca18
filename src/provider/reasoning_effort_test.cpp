/*
 * Checks the effort rules by table and the body edits by comparing raw JSON. The first two tests
 * cover the built-in families: how a requested level is normalised, and what a body looks like
 * after the rewrite. The other two cover the path functions and the custom recipes that are built
 * on them, where the context supplies both the recipe and the effort.
 */
#include "provider/reasoning_effort.h"

#include <gtest/gtest.h>

#include "provider/provider.h"

namespace quelt::provider {
namespace {

json::RawMessage Raw(std::string s) { return json::RawMessage(std::move(s)); }

TEST(ReasoningEffortTest, NormalizeTable) {
  struct Case {
    std::string model, candidate, want;
  };
  // Rows pair a family with a level it has, lacks or spells differently. "medium" is kept for
  // glm-5.2 but becomes "max" for glm-5.3, and even "off" becomes "max" there because that family
  // has no off level. "autopilot" merely begins with "auto", so it belongs to no family and yields
  // an empty string, as does a blank candidate for a known model.
  const Case cases[] = {
      {"glm-5.2-air", "MEDIUM", "medium"},
      {"glm-5.3", "medium", "max"},
      {"GLM5.3-Flash", "off", "max"},
      {"glm-5.3", "minimal", "max"},
      {"glm5.2", "medium2", "max"},
      {"deepseek-v4-pro", "medium", "high"},
      {"deepseek-v4-pro", " MAX ", "max"},
      {"hy3", "none", "off"},
      {"vendor/hy3-preview", "medium", "high"},
      {"doubao-seed", "minimal", "off"},
      {"doubao-seed", "xhigh", "xhigh"},
      {"auto", "low", "low"},
      {"router/auto", "medium", "high"},
      {"autopilot", "high", ""},
      {"gpt-4o", "high", ""},
      {"gpt-4o", "none", ""},
      {"deepseek-v4", "  ", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeReasoningEffort(c.model, c.candidate), c.want)
        << c.model << " / " << c.candidate;
  }
  EXPECT_TRUE(usesDeepSeekV4ThinkingContract("AUTO"));
  EXPECT_FALSE(usesDeepSeekV4ThinkingContract("autopilot"));
  EXPECT_TRUE(usesGLM53ThinkingContract("glm5.3flash"));
  EXPECT_TRUE(IsReasoningEffortSupported("hy3", " High "));
  EXPECT_FALSE(IsReasoningEffortSupported("hy3", "max"));
  // Follows from the family's level list, which starts at "low".
  EXPECT_FALSE(modelSupportsReasoningOff("glm-5.3"));
  EXPECT_EQ(reasoningEffortsForModel("doubao"),
            (std::vector<std::string>{"off", "low", "medium", "high", "xhigh", "max"}));
}

TEST(ReasoningEffortTest, BodyRewrites) {
  struct Case {
    std::string model, effort;
    RequestBody want;
  };
  // Holds an old value for each member the rewrite may touch, so a row shows whether it was kept,
  // replaced or removed; "model" must survive in each case.
  const RequestBody start = {{"model", Raw(R"("m")")},
                             {"reasoning_effort", Raw(R"("old")")},
                             {"thinking", Raw(R"({"type":"x"})")},
                             {"chat_template_kwargs", Raw(R"({"keep":false})")}};
  const json::RawMessage kwargs = Raw(R"({"keep":false})");
  // Whole bodies are compared, so a leftover member fails the row. The hy3 rows lose the "keep"
  // entry because chat_template_kwargs is replaced, while the others retain it. For glm-5.3, "off"
  // is not accepted and both reasoning members go, although NormalizeReasoningEffort would have
  // turned it into "max".
  const Case cases[] = {
      {"gpt-4o", "high", {{"model", Raw(R"("m")")}, {"chat_template_kwargs", kwargs}}},
      {"deepseek-v4",
       "off",
       {{"model", Raw(R"("m")")},
        {"thinking", Raw(R"({"type":"disabled"})")},
        {"chat_template_kwargs", kwargs}}},
      {"deepseek-v4",
       "MAX",
       {{"model", Raw(R"("m")")},
        {"thinking", Raw(R"({"type":"enabled"})")},
        {"reasoning_effort", Raw(R"("max")")},
        {"chat_template_kwargs", kwargs}}},
      {"hy3",
       "off",
       {{"model", Raw(R"("m")")},
        {"chat_template_kwargs", Raw(R"({"reasoning_effort":"no_think"})")}}},
      {"hy3",
       "low",
       {{"model", Raw(R"("m")")}, {"chat_template_kwargs", Raw(R"({"reasoning_effort":"low"})")}}},
      {"doubao-pro",
       "none",
       {{"model", Raw(R"("m")")},
        {"thinking", Raw(R"({"type":"disabled"})")},
        {"chat_template_kwargs", kwargs}}},
      {"doubao-pro",
       "xhigh",
       {{"model", Raw(R"("m")")},
        {"thinking", Raw(R"({"type":"enabled"})")},
        {"reasoning_effort", Raw(R"("xhigh")")},
        {"chat_template_kwargs", kwargs}}},
      {"glm-5.3", "off", {{"model", Raw(R"("m")")}, {"chat_template_kwargs", kwargs}}},
  };
  for (const Case& c : cases) {
    // The rewrite works in place, so each row needs its own copy.
    RequestBody body = start;
    applyModelReasoning(body, c.model, c.effort);
    EXPECT_EQ(body, c.want) << c.model << " / " << c.effort;
  }
}

TEST(ReasoningEffortTest, Paths) {
  // One body runs through the whole test, and later steps build on earlier ones. "flag" is the
  // only member of "extra", so deleting it takes "extra" along.
  RequestBody body = {{"extra", Raw(R"({"flag":true})")}, {"thinking", Raw("{}")}, {"n", Raw("3")}};
  deleteReasoningPath(body, "extra/flag");
  EXPECT_FALSE(body.contains("extra"));
  deleteReasoningPath(body, "/thinking");
  EXPECT_FALSE(body.contains("thinking"));
  deleteReasoningPath(body, "n/inner");  // not an object: nothing changes
  EXPECT_EQ(body.at("n"), Raw("3"));
  setReasoningPath(body, "n/inner", Raw("1"));  // replaced by a new object
  EXPECT_EQ(body.at("n"), Raw(R"({"inner":1})"));
  // The third segment is dropped, so the value lands in "other", next to the "inner" left by the
  // step before.
  setReasoningPath(body, "/n/other/deeper", Raw(R"("x")"));
  EXPECT_EQ(body.at("n"), Raw(R"({"inner":1,"other":"x"})"));
  body["o"] = Raw(R"({"a":1,"b":2})");
  // "b" remains, so this time the parent object stays.
  deleteReasoningPath(body, "o/a");
  EXPECT_EQ(body.at("o"), Raw(R"({"b":2})"));
}

// The level names are deliberately outside the built-in set, since a recipe defines its own.
// "light" both omits and sets, while "deep" only sets and would leave an existing "thinking" in
// place.
config::CustomModelReasoning Recipe() {
  config::CustomModelReasoning r;
  r.Default = "light";
  r.Levels["light"].Omit = {"/thinking"};
  r.Levels["light"].Set = {{"reasoning/effort", Raw(R"("low")")}};
  r.Levels["deep"].Set = {{"reasoning/effort", Raw(R"("high")")}};
  return r;
}

TEST(ReasoningEffortTest, CustomRecipes) {
  // This context carries no effort, so the recipe's default "light" applies: "thinking" is removed
  // and the "reasoning" object is created from nothing.
  Context ctx = WithCustomModelReasoning(Background(), "my-model", Recipe());
  RequestBody body = {{"thinking", Raw(R"({"type":"enabled"})")}};
  EXPECT_TRUE(applyCustomModelReasoning(ctx, "my-model", body));
  EXPECT_EQ(body, (RequestBody{{"reasoning", Raw(R"({"effort":"low"})")}}));

  // The turn's effort picks the level; an unknown one falls back to the default level.
  body.clear();
  EXPECT_TRUE(applyCustomModelReasoning(WithReasoningEffort(ctx, "deep"), "my-model", body));
  EXPECT_EQ(body.at("reasoning"), Raw(R"({"effort":"high"})"));
  // Cleared so that the value checked next can come only from this call and not from the "deep"
  // level before it.
  body.clear();
  EXPECT_TRUE(applyCustomModelReasoning(WithReasoningEffort(ctx, "unknown"), "my-model", body));
  EXPECT_EQ(body.at("reasoning"), Raw(R"({"effort":"low"})"));

  // Other models, and a selection recorded with the gateway prefix, never apply.
  EXPECT_FALSE(applyCustomModelReasoning(ctx, "other", body));
  // The recorded name and the requested one must be equal as a whole; no prefix is stripped from
  // either side.
  Context prefixed = WithCustomModelReasoning(Background(), "halvikai/my-model", Recipe());
  EXPECT_FALSE(applyCustomModelReasoning(prefixed, "my-model", body));
  // With no recipe in the context at all, the answer is false, which leaves the model to the
  // built-in rules.
  EXPECT_FALSE(applyCustomModelReasoning(Background(), "my-model", body));
}

}  // namespace
}  // namespace quelt::provider
