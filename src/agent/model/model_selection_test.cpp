/*
 * Checks model selection in layers, from reading a rate badge up to the event sent back for a
 * resolve request. The selection cases turn JSON entries into a validated snapshot, pick a model
 * from it and compare the id, effort or refusal code. The random draw is passed in as a function,
 * so cases with a determined answer can fail on any draw. The built-in document is tested as data:
 * its validation, its digest, its request schema and the provider built from it. The last cases go
 * through dispatchModelSelection with the fixture's provider state, first without a catalogue
 * runtime and then with one.
 */
#include "agent/model/model_selection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/model/model_policy.h"
#include "agent/testing/model_catalog_runtime_test_fixture.h"
#include "base/crypto.h"
#include "modelcatalog/catalog_provider.h"
#include "modelcatalog/json_tree.h"
#include "modelcatalog/schema.h"
#include "modelcatalog/validate.h"
#include "testutil/fake_model_gateway.h"

namespace quelt::agent {
namespace {

using testing::RatedModel;

// The entries pass through the real validation, so tests select from models in the form Validate
// produces. EXPECT is used because ASSERT cannot return from a non-void function; on a validation
// failure the caller still gets a non-null snapshot, with an empty catalogue.
std::shared_ptr<const modelcatalog::Snapshot> SnapshotOf(const std::vector<std::string>& entries) {
  Result<modelcatalog::Catalog> catalog =
      modelcatalog::Validate(testutil::CatalogDocumentJSON(entries));
  EXPECT_TRUE(catalog.ok()) << catalog.err().Message();
  auto s = std::make_shared<modelcatalog::Snapshot>();
  if (catalog.ok()) s->Catalog = std::move(*catalog);
  return s;
}

// An error of another type yields a sentence instead of a code, so the comparison in the test
// fails and prints the real message.
std::string RefusalCode(const Error& err) {
  const auto* refusal = As<modelPolicyError>(err);
  return refusal ? refusal->code : "not a model policy error: " + err.Message();
}

// Passed wherever the choice must be settled without chance. It records a failure but still
// returns 0, a valid index for any n of at least 1, so selection can finish.
size_t NoRandom(size_t) {
  ADD_FAILURE() << "no random draw expected";
  return 0;
}

TEST(CatalogRate, ReadsOnlyPlainDecimalMultipliers) {
  struct Case {
    std::optional<std::string> badge;
    std::optional<CatalogRateValue> rate;
  };
  // Traced for " 1.50x ": the spaces and the lowercase x go, 1.50 loses its trailing zero, and the
  // digits 15 with scale 1 mean 15/10. Digits are needed on at least one side of the point, so
  // ".5x" and "3.x" parse while ".x" does not.
  const std::vector<Case> cases = {
      {"0.5x", CatalogRateValue{"5", 1}},
      {"2x", CatalogRateValue{"2", 0}},
      {" 1.50x ", CatalogRateValue{"15", 1}},
      {".5x", CatalogRateValue{"5", 1}},
      {"3.x", CatalogRateValue{"3", 0}},
      {"0x", CatalogRateValue{"0", 0}},
      {"x", std::nullopt},
      {".x", std::nullopt},
      {"1.2.3x", std::nullopt},
      {"1,5x", std::nullopt},
      {"2X", std::nullopt},
      {"2", std::nullopt},
      {"2xx", std::nullopt},
      {"-1x", std::nullopt},
      {"\xd9\xa3x", std::nullopt},  // an Arabic-Indic digit
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    modelcatalog::Model m;
    m.RateBadge = c.badge;
    // Equality compares digits and scale, not the value, so a result of 150 with scale 2 would
    // fail here although it also means 1.5. This pins the reduced form.
    EXPECT_EQ(catalogRate(m), c.rate) << c.badge.value_or("<null>");
  }
}

TEST(CatalogRate, ComparesExactly) {
  // Dereferences the optional without a check, so pass only badges that parse.
  auto rate = [](const std::string& badge) {
    modelcatalog::Model m;
    m.RateBadge = badge;
    return *catalogRate(m);
  };
  EXPECT_TRUE(catalogRateLess(rate("0.1x"), rate("0.25x")));
  // 9.99 is 999/100 and has more digits than 10 yet is smaller: digits cannot be compared before
  // the scales are brought into line.
  EXPECT_TRUE(catalogRateLess(rate("9.99x"), rate("10x")));
  EXPECT_FALSE(catalogRateLess(rate("10x"), rate("9.99x")));
  // Equal rates must be "not less" in both directions. Selection relies on this for ties, where
  // the earlier model has to stay chosen.
  EXPECT_FALSE(catalogRateLess(rate("0.50x"), rate("0.5x")));
  EXPECT_FALSE(catalogRateLess(rate("0.5x"), rate("0.50x")));
  EXPECT_TRUE(catalogRateLess(rate("0x"), rate("0.0001x")));
  // Beyond what a double tells apart.
  EXPECT_TRUE(catalogRateLess(rate("0.10000000000000000001x"), rate("0.10000000000000000002x")));
}

TEST(SelectCatalogModel, AutoAndUnknownIdsTakeTheFirstCheapestModel) {
  // b and c tie at 0.5, so b wins by its place in the catalogue, and NoRandom proves the tie is
  // not broken by a draw.
  auto catalog =
      SnapshotOf({RatedModel("a", "2x"), RatedModel("b", "0.5x"), RatedModel("c", "0.5x")});
  for (std::string requested : {"auto", "not-in-catalog"}) {
    Result<CatalogChoice> choice = selectCatalogModel(catalog, requested, "high", NoRandom);
    ASSERT_TRUE(choice.ok()) << choice.err().Message();
    EXPECT_EQ(choice->model->ID, "b") << requested;
    // The model's default reasoning, whatever was asked.
    EXPECT_EQ(choice->effort, "low") << requested;
  }
}

TEST(SelectCatalogModel, ACallableAutoModelWins) {
  // The auto entry is the dearest at 3x and stands third, so neither price nor position can
  // explain its being chosen.
  auto catalog = SnapshotOf({RatedModel("a", "2x"), RatedModel("b", "0.5x"),
                             RatedModel("auto", "3x"), RatedModel("c", "0.5x")});
  for (std::string requested : {"auto", "not-in-catalog"}) {
    Result<CatalogChoice> choice = selectCatalogModel(catalog, requested, "", NoRandom);
    ASSERT_TRUE(choice.ok()) << choice.err().Message();
    EXPECT_EQ(choice->model->ID, "auto") << requested;
  }
}

TEST(SelectCatalogModel, WithoutRatesTheChoiceIsDrawnAmongCallableModels) {
  // The badge "2X" does not parse because of its capital letter, so b counts as unrated too. With
  // no rate left to compare, all three models go into the draw.
  auto catalog = SnapshotOf({RatedModel("a", ""), RatedModel("b", "2X"), RatedModel("c", "")});
  size_t drawn_from = 0;
  Result<CatalogChoice> choice = selectCatalogModel(catalog, "auto", "", [&drawn_from](size_t n) {
    drawn_from = n;
    // The highest index allowed: with n = 3 it is 2, which must map to the third callable model,
    // c.
    return n - 1;
  });
  ASSERT_TRUE(choice.ok()) << choice.err().Message();
  EXPECT_EQ(drawn_from, 3u);
  EXPECT_EQ(choice->model->ID, "c");
}

TEST(SelectCatalogModel, ModelsWithoutARateAreNotCandidatesWhenOthersHaveOne) {
  // One readable rate is enough to drop the unrated models, even when that rate is a high one such
  // as 4x.
  auto catalog = SnapshotOf({RatedModel("a", ""), RatedModel("b", "4x"), RatedModel("c", "")});
  Result<CatalogChoice> choice = selectCatalogModel(catalog, "auto", "", NoRandom);
  ASSERT_TRUE(choice.ok()) << choice.err().Message();
  EXPECT_EQ(choice->model->ID, "b");
}

TEST(SelectCatalogModel, RequestedModelKeepsAListedEffortOnly) {
  auto catalog = SnapshotOf({RatedModel("a", "1x"), RatedModel("b", "0.5x")});
  Result<CatalogChoice> listed = selectCatalogModel(catalog, "a", "high", NoRandom);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->model->ID, "a");
  EXPECT_EQ(listed->effort, "high");
  // "max" is not among the model's levels, so the effort falls back to the default "low". An
  // unknown effort is replaced, not refused.
  Result<CatalogChoice> unlisted = selectCatalogModel(catalog, "a", "max", NoRandom);
  ASSERT_TRUE(unlisted.ok());
  EXPECT_EQ(unlisted->effort, "low");
}

TEST(SelectCatalogModel, Refusals) {
  auto catalog = SnapshotOf({RatedModel("a", "1x"), RatedModel("b", "0.5x")});
  // A requested model the agent cannot call is refused even though others are callable.
  auto changed = std::make_shared<modelcatalog::Snapshot>(*catalog);
  // The change is made on a copy, because the shared snapshot is const and is used again below. It
  // comes after validation, so only the selection code judges the protocol.
  changed->Catalog.Data[0].Protocol.Type = "openai_responses";
  EXPECT_EQ(RefusalCode(selectCatalogModel(changed, "a", "", NoRandom).err()), "model_unsupported");
  EXPECT_EQ(selectCatalogModel(changed, "a", "", NoRandom).err().Message(),
            "selected model protocol or capabilities unsupported");

  auto none_callable = std::make_shared<modelcatalog::Snapshot>(*catalog);
  // The protocols stay supported here; losing function tools alone makes a model uncallable. An
  // existing catalogue with nothing callable gets a different code from a missing one.
  for (auto& m : none_callable->Catalog.Data) m.Capabilities.FunctionTools = false;
  Error err = selectCatalogModel(none_callable, "auto", "", NoRandom).err();
  EXPECT_EQ(RefusalCode(err), "no_callable_models");
  EXPECT_EQ(err.Message(), "HalvikAI has no callable catalog models");

  err = selectCatalogModel(nullptr, "auto", "", NoRandom).err();
  EXPECT_EQ(RefusalCode(err), "catalog_unavailable");
  EXPECT_EQ(err.Message(), "HalvikAI model catalog is unavailable");
}

TEST(SelectExecutionModel, FollowsTheExecutionState) {
  providerRuntimeSnapshot s;
  // The catalogue already holds a callable "a" while the state is blocked, so the refusal shows
  // that the execution state is consulted first. Its Reason becomes the refusal code.
  s.catalogSnapshot = SnapshotOf({RatedModel("a", "1x")});
  s.catalogExecution = std::make_shared<const protocol::CatalogExecution>(
      protocol::CatalogExecution{.Mode = "blocked", .Reason = "loading"});
  Error err = selectExecutionModel(s, "a", "low").err();
  EXPECT_EQ(RefusalCode(err), "loading");
  EXPECT_EQ(err.Message(), "模型状态尚不可用，请稍后重试");

  s.catalogExecution = std::make_shared<const protocol::CatalogExecution>(
      protocol::CatalogExecution{.Mode = "catalog"});
  Result<CatalogChoice> choice = selectExecutionModel(s, "a", "high");
  ASSERT_TRUE(choice.ok());
  EXPECT_EQ(choice->model->ID, "a");
  EXPECT_EQ(choice->effort, "high");
}

TEST(BuiltinCatalog, ValidatesAndDescribesTheAutoModel) {
  // The expectations below repeat values of the built-in document, so an intended change to that
  // document has to be made here as well.
  Result<modelcatalog::Catalog> catalog = modelcatalog::Validate(builtinCatalogDocument());
  ASSERT_TRUE(catalog.ok()) << catalog.err().Message();
  EXPECT_EQ(catalog->Object, "list");
  EXPECT_EQ(catalog->SchemaVersion.value, 2);
  EXPECT_EQ(catalog->ConfigVersion, "builtin-auto-2026-09-24");
  ASSERT_EQ(catalog->Data.size(), 1u);
  const modelcatalog::Model& m = catalog->Data[0];
  EXPECT_EQ(m.ID, "auto");
  EXPECT_EQ(m.DisplayName, "auto");
  EXPECT_FALSE(m.RateBadge.has_value());
  EXPECT_EQ(m.ContextWindow.value, 1000000);
  EXPECT_EQ(m.Protocol.Type, "openai_chat_completions");
  EXPECT_EQ(m.Reasoning.Default, "high");
  std::vector<std::string> levels;
  for (const auto& level : m.Reasoning.Levels) levels.push_back(level.ID);
  EXPECT_EQ(levels, (std::vector<std::string>{"off", "low", "high", "max"}));
  EXPECT_TRUE(catalogModelCallable(m));
  // The entry's version is the digest of the entry written with an empty version.
  std::string entry = m.Raw;
  const std::string version = "\"config_version\":\"" + m.ConfigVersion + "\"";
  // Must stop the test when the text is missing: replace with npos as its position would throw.
  ASSERT_NE(entry.find(version), std::string::npos);
  entry.replace(entry.find(version), version.size(), "\"config_version\":\"\"");
  // The digest cannot cover itself, so the version is blanked before hashing. It is taken over the
  // raw text, so even a change of spacing or key order in the entry calls for a new version.
  EXPECT_EQ(m.ConfigVersion, Sha256Hex(entry));

  // The gateway's catalogue provider accepts it.
  Result<std::shared_ptr<provider::Provider>> provider =
      modelcatalog::NewCatalogProvider(builtinCatalogOrigin(), "", m.Reasoning.Default, m);
  ASSERT_TRUE(provider.ok()) << provider.err().Message();
  EXPECT_EQ(modelcatalog::PinnedCatalogModel(**provider), "auto");
}

TEST(BuiltinCatalog, RequestSchemaKeepsItsThreeRules) {
  Result<modelcatalog::Catalog> catalog = modelcatalog::Validate(builtinCatalogDocument());
  ASSERT_TRUE(catalog.ok());
  // The schema is kept as raw bytes and has to be decoded into a tree before it can be compiled;
  // 128 bounds the nesting depth.
  auto tree = modelcatalog::decodeJSONDepth(catalog->Data[0].RequestSchema.bytes, 128);
  ASSERT_TRUE(tree.ok()) << tree.err().Message();
  auto schema = modelcatalog::compileSchema(*tree);
  ASSERT_TRUE(schema.ok()) << schema.err().Message();
  struct Case {
    std::string body;
    bool valid;
  };
  const std::string msgs = R"("model":"auto","messages":[{"role":"user","content":"hi"}])";
  // The rules are tried from both sides: stream_options needs stream, top_logprobs needs logprobs,
  // and a forced tool choice passes with thinking disabled but not enabled. A low reasoning_effort
  // beside a named function is refused even with thinking disabled. The last three cases cover an
  // unknown key, another model id and an empty message list.
  const std::vector<Case> cases = {
      {"{" + msgs + "}", true},
      {"{" + msgs + R"(,"stream":true,"stream_options":{"include_usage":true}})", true},
      {"{" + msgs + R"(,"stream_options":{"include_usage":true}})", false},
      {"{" + msgs + R"(,"logprobs":true,"top_logprobs":3})", true},
      {"{" + msgs + R"(,"top_logprobs":3})", false},
      {"{" + msgs + R"(,"tool_choice":"required","thinking":{"type":"disabled"}})", true},
      {"{" + msgs + R"(,"tool_choice":"required","thinking":{"type":"enabled"}})", false},
      {"{" + msgs +
           R"(,"tool_choice":{"type":"function","function":{"name":"f"}},"reasoning_effort":"low","thinking":{"type":"disabled"}})",
       false},
      {"{" + msgs + R"(,"tool_choice":"auto","reasoning_effort":"high"})", true},
      {"{" + msgs + R"(,"extra":1})", false},
      {R"({"model":"other","messages":[{"role":"user","content":"hi"}]})", false},
      {R"({"model":"auto","messages":[]})", false},
  };
  for (const Case& c : cases) {
    auto instance = modelcatalog::decodeJSONDepth(c.body, 128);
    // Each body has to be well-formed JSON, so that an expected false can only come from the
    // schema.
    ASSERT_TRUE(instance.ok()) << c.body;
    EXPECT_EQ((*schema)->IsValid(*instance), c.valid) << c.body;
  }
}

TEST(PublicCatalogModel, CarriesThePublicFields) {
  auto catalog = SnapshotOf({RatedModel("a", "0.5x", "anthropic_messages")});
  protocol::CatalogModel m = publicCatalogModel(catalog->Catalog.Data[0]);
  EXPECT_TRUE(m.Callable);
  EXPECT_EQ(m.ID, "a");
  EXPECT_EQ(m.RateBadge, "0.5x");
  EXPECT_EQ(m.Protocol, "anthropic_messages");
  EXPECT_EQ(m.ReasoningDefault, "low");
  ASSERT_TRUE(m.ReasoningLevels.has_value());
  ASSERT_EQ(m.ReasoningLevels->size(), 2u);
  EXPECT_EQ((*m.ReasoningLevels)[1].ID, "high");
  EXPECT_EQ((*m.ReasoningLevels)[1].Label.EN, "High");
  EXPECT_TRUE(m.Streaming);
  EXPECT_TRUE(m.FunctionTools);

  // A model with nothing set still encodes both keys: the missing badge as null, the missing
  // levels as an empty array that a reader can loop over.
  modelcatalog::Model bare;
  Result<std::string> encoded = json::Marshal(publicCatalogModel(bare));
  ASSERT_TRUE(encoded.ok());
  EXPECT_NE(encoded->find(R"("rate_badge":null)"), std::string::npos);
  EXPECT_NE(encoded->find(R"("reasoning_levels":[])"), std::string::npos);
}

class ModelSelectionResolveTest : public testing::CatalogRuntimeTest {};

TEST_F(ModelSelectionResolveTest, RequestLengthsAreBounded) {
  state_->ConfigureProvider(testing::AccountAt(gateway_->Origin()));
  protocol::OpResolveModelSelection op;
  op.ID = "r";
  // One character over the limit of 512. The refusal comes back as an error event carrying the
  // request's ID, so the caller can match it.
  op.Model = std::string(513, 'm');
  auto event = dispatchModelSelection(Background(), *state_, nullptr, op);
  auto* error = dynamic_cast<protocol::EventError*>(event.get());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->ID, "r");
  EXPECT_EQ(error->Code, "invalid_model_selection");
  EXPECT_EQ(error->Message, "model selection is too long");

  // The model returns to its longest accepted length, so the effort of 129 is the only cause of
  // this refusal.
  op.Model = std::string(512, 'm');
  op.ReasoningEffort = std::string(129, 'e');
  event = dispatchModelSelection(Background(), *state_, nullptr, op);
  EXPECT_NE(dynamic_cast<protocol::EventError*>(event.get()), nullptr);

  op.ReasoningEffort = std::string(128, 'e');
  event = dispatchModelSelection(Background(), *state_, nullptr, op);
  auto* resolved = dynamic_cast<protocol::EventModelSelectionResolved*>(event.get());
  ASSERT_NE(resolved, nullptr);
  EXPECT_EQ(resolved->ID, "r");
  // The accepted id, though unknown, is reported back whole and not cut.
  EXPECT_EQ(resolved->Selection.Model, std::string(512, 'm'));
}

TEST_F(ModelSelectionResolveTest, APIKeyProviderHasNoCatalogue) {
  state_->ConfigureProvider(testing::KeyProviderAt(gateway_->Origin()));

  // Without a runtime: no execution mode at all.
  protocol::OpResolveModelSelection op;
  op.ID = "r";
  // The surrounding spaces are deliberate: the answer must carry the trimmed id.
  op.Model = " auto ";
  auto event = dispatchModelSelection(Background(), *state_, nullptr, op);
  auto* resolved = dynamic_cast<protocol::EventModelSelectionResolved*>(event.get());
  ASSERT_NE(resolved, nullptr);
  EXPECT_FALSE(resolved->Selection.Available);
  EXPECT_EQ(resolved->Selection.Reason, "catalog_unavailable");
  EXPECT_EQ(resolved->Selection.ExecutionMode, "");
  EXPECT_EQ(resolved->Selection.Model, "auto");

  // With one: blocked.
  StartRuntime();
  // With a runtime the reason stays the same, but the execution mode changes from empty to
  // "blocked".
  state_->signalCatalog();
  protocol::ModelSelectionResolution r = Resolve("auto", "");
  EXPECT_FALSE(r.Available);
  EXPECT_EQ(r.Reason, "catalog_unavailable");
  EXPECT_EQ(r.ExecutionMode, "blocked");
}

}  // namespace
}  // namespace quelt::agent
