/*
 * Pins the exact JSON bytes the provider and catalogue records encode to, and checks that filled
 * records survive decoding. Each test starts from a default-constructed record, which shows the
 * members written even when empty, then fills one in to fix member order and value formats. JSON
 * comes from the shared helpers and fails the test on an encoding error; ExpectRoundTrip feeds the
 * bytes to the decoder. FullModel is the sample the catalogue tests reuse, also nested in larger
 * records.
 */
#include "protocol/provider_records.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/record_test_util.h"

namespace quelt::protocol {
namespace {

using namespace quelt::protocol::testing;  // NOLINT(build/namespaces)

// Encodes, decodes the bytes back and checks that nothing was lost on the way.
template <class T>
void ExpectRoundTrip(const T& v) {
  // A member the encoder omits keeps its default in `back`, so equality also shows that nothing
  // but defaults was dropped. Unmarshal's result is true on failure; the ASSERT then leaves only
  // this helper, not the calling test.
  T back;
  ASSERT_FALSE(json::Unmarshal(JSON(v), &back));
  EXPECT_EQ(back, v) << JSON(back);
}

// Gives all twelve members a value other than their default, so that one lost by the encoder or
// decoder shows as a difference. A member added to CatalogModel needs a value here to be covered.
CatalogModel FullModel() {
  CatalogModel m;
  m.Callable = true;
  m.ID = "glm-5";
  m.DisplayName = "GLM 5";
  m.RateBadge = "1x";
  m.ContextWindow = 200000;
  m.InputModalities = {"text", "image"};
  m.OutputModalities = {"text"};
  m.Protocol = "anthropic_messages";
  m.ReasoningDefault = "high";
  m.ReasoningLevels =
      std::vector<CatalogReasoningLevel>{{.ID = "high", .Label = {.ZH = "高", .EN = "High"}}};
  m.Streaming = true;
  m.FunctionTools = true;
  return m;
}

TEST(ProviderRecordsTest, CatalogModelWritesEveryMember) {
  // An empty plain vector (`input_modalities`) and an unset optional (`rate_badge`,
  // `reasoning_levels`) both come out as null, while an empty string stays "".
  EXPECT_EQ(JSON(CatalogModel{}),
            R"({"callable":false,"id":"","display_name":"","rate_badge":null,"context_window":0,)"
            R"("input_modalities":null,"output_modalities":null,"protocol":"",)"
            R"("reasoning_default":"","reasoning_levels":null,"streaming":false,)"
            R"("function_tools":false})");
  EXPECT_EQ(JSON(FullModel()),
            R"({"callable":true,"id":"glm-5","display_name":"GLM 5","rate_badge":"1x",)"
            R"("context_window":200000,"input_modalities":["text","image"],)"
            R"("output_modalities":["text"],"protocol":"anthropic_messages",)"
            R"("reasoning_default":"high","reasoning_levels":[{"id":"high",)"
            R"("label":{"zh":"高","en":"High"}}],"streaming":true,"function_tools":true})");
  // An engaged optional holding an empty string differs from an unset one: the badge is "" here,
  // but null in the default record above.
  CatalogModel empty_badge;
  empty_badge.RateBadge = "";
  EXPECT_NE(JSON(empty_badge).find(R"("rate_badge":"",)"), std::string::npos);
  ExpectRoundTrip(FullModel());
}

TEST(ProviderRecordsTest, CatalogViewOmitsOnlyItsOptionalMembers) {
  // Five members are left out: execution, state_revision, fetch_error, cache_error and
  // persistence_reason. The default Time prints as year 1, which sets it apart from a Unix
  // timestamp of 0.
  EXPECT_EQ(JSON(CatalogView{}),
            R"({"epoch":"","active":false,"has_snapshot":false,"schema_version":0,)"
            R"("config_version":"","revision":0,"fetched_at":"0001-01-01T00:00:00Z",)"
            R"("source":"","models":null,"persisted":false})");

  CatalogView view;
  // Engages the optional with an empty list, which turns null into []. The push_back further down
  // relies on this, since it reaches through the optional without engaging it.
  view.Models.emplace();
  EXPECT_NE(JSON(view).find(R"("models":[],)"), std::string::npos) << JSON(view);

  view.Execution = CatalogExecution{
      .Mode = "fallback", .Reason = "quota", .WaitRemainingMS = 1500, .FallbackModel = FullModel()};
  view.StateRevision = 7;
  view.Epoch = "e1";
  view.Active = true;
  view.HasSnapshot = true;
  view.SchemaVersion = 2;
  view.ConfigVersion = "c3";
  // The largest uint64_t, 2^64 - 1, must be written digit for digit and read back unchanged; a
  // detour through a double would round it to 2^64.
  view.Revision = 18446744073709551615u;
  // 1700000000 seconds is 22:13:20 UTC on 14 November 2023, and the remaining 123 ms become the
  // fraction .123.
  view.FetchedAt = Time::UnixMilli(1700000000123).UTC();
  view.Source = "cache";
  view.Models->push_back(FullModel());
  view.FetchError = "offline";
  view.CacheError = "read <only>";
  view.Persisted = true;
  view.PersistenceReason = "disk full";
  EXPECT_EQ(JSON(view),
            R"({"execution":{"mode":"fallback","reason":"quota","wait_remaining_ms":1500,)"
            R"("fallback_model":)" +
                JSON(FullModel()) +
                R"(},"state_revision":7,"epoch":"e1","active":true,"has_snapshot":true,)"
                R"("schema_version":2,"config_version":"c3","revision":18446744073709551615,)"
                R"("fetched_at":"2023-11-14T22:13:20.123Z","source":"cache","models":[)" +
                JSON(FullModel()) +
                R"(],"fetch_error":"offline","cache_error":"read \u003conly\u003e",)"
                R"("persisted":true,"persistence_reason":"disk full"})");
  ExpectRoundTrip(view);

  EXPECT_EQ(JSON(CatalogExecution{}), R"({"mode":""})");
}

TEST(ProviderRecordsTest, PatchWritesOnlyPresentMembers) {
  EXPECT_EQ(JSON(HalvikAIProviderPatch{}), "{}");
  EXPECT_EQ(JSON(HalvikAIProviderPatch{.Token = "tok"}), R"({"token":"tok"})");
  // Present but empty still replaces, so it is written.
  HalvikAIProviderPatch clear{.Username = "", .CustomModels = std::vector<ProviderCustomModel>{}};
  // For an optional, kOmitEmpty asks whether it is engaged, not whether its value is empty. The
  // decoder must engage both members again, as an unset optional would not compare equal in the
  // round trip.
  EXPECT_EQ(JSON(clear), R"({"username":"","custom_models":[]})");
  ExpectRoundTrip(clear);

  HalvikAIProviderPatch full{.Token = "t",
                             .Username = "u",
                             .APIBase = "https://b",
                             .DefaultModel = "m",
                             .CustomModels = std::vector<ProviderCustomModel>{{.ID = "x"}}};
  EXPECT_EQ(JSON(full), R"({"token":"t","username":"u","api_base":"https://b","default_model":"m",)"
                        R"("custom_models":[{"id":"x"}]})");
  ExpectRoundTrip(full);
}

TEST(ProviderRecordsTest, ProviderConfigMemberOrder) {
  EXPECT_EQ(JSON(ProviderConfig{}), "{}");
  EXPECT_EQ(JSON(ProviderHalvikAIAuth{}), "{}");

  ProviderConfig profile;
  profile.AuthType = "api_key";
  profile.APIKey = "sk-1";
  profile.APIType = "openai";
  ProviderConfig cfg;
  cfg.AuthType = "halvikai";
  cfg.ActiveProfile = "halvikai";
  cfg.HalvikAI = ProviderHalvikAIAuth{.Token = "tk", .Username = "ann", .LoginAt = 1700000000000};
  // The space after the colon in this raw JSON is missing from the expected bytes: raw values are
  // compacted when written. The second model comes out as {"id":"m2"}.
  cfg.CustomModels = {{.ID = "m1",
                       .Input = "text,image",
                       .Output = "text",
                       .ContextWindow = 128000,
                       .Reasoning = json::RawMessage{R"({"effort": "high"})"}},
                      {.ID = "m2"}};
  // A profile is itself a ProviderConfig, so the codec recurses, and the inner record keeps only
  // its three set members.
  cfg.ProviderProfiles = {{"api_key", profile}};
  cfg.ActiveProviderID = "p1";
  cfg.ThirdPartyProviders = json::RawMessage{R"([{"id":"p1","name":"Mine"}])"};
  cfg.APIKey = "k";
  cfg.APIBase = "https://api.halvikai.com/v1";
  cfg.APIType = "anthropic";
  cfg.Model = "glm-5";
  // `z` is listed first but `a` is written first, since std::map iterates in key order. The raw 1
  // stays a bare number.
  cfg.ExtraBody = {{"z", json::RawMessage{"1"}}, {"a", json::RawMessage{R"({"b": [true, null]})"}}};
  EXPECT_EQ(JSON(cfg),
            R"({"auth_type":"halvikai","active_profile":"halvikai","halvikai":{"token":"tk",)"
            R"("username":"ann","login_at":1700000000000},"custom_models":[{"id":"m1",)"
            R"("input":"text,image","output":"text","context_window":128000,)"
            R"("reasoning":{"effort":"high"}},{"id":"m2"}],"provider_profiles":{"api_key":)"
            R"({"auth_type":"api_key","api_key":"sk-1","api_type":"openai"}},)"
            R"("active_provider_id":"p1","third_party_providers":[{"id":"p1","name":"Mine"}],)"
            R"("api_key":"k","api_base":"https://api.halvikai.com/v1","api_type":"anthropic",)"
            R"("model":"glm-5","extra_body":{"a":{"b":[true,null]},"z":1}})");

  ProviderConfig back;
  ASSERT_FALSE(json::Unmarshal(JSON(cfg), &back));
  // Raw JSON is kept as written; compare the rest through the encoder.
  EXPECT_EQ(JSON(back), JSON(cfg));
  // `profile` holds no raw JSON, so it can be compared member by member.
  EXPECT_EQ(back.ProviderProfiles.at("api_key"), profile);
}

TEST(ProviderRecordsTest, SummariesAndResolution) {
  EXPECT_EQ(JSON(ProviderSummary{}), R"({"configured":false})");
  EXPECT_EQ(JSON(ProviderSummary{
                .Configured = true, .APIType = "openai", .APIBase = "https://a", .Model = "m"}),
            R"({"configured":true,"api_type":"openai","api_base":"https://a","model":"m"})");

  EXPECT_EQ(JSON(ProviderStateSummary{}),
            R"({"model_selection_mode":"","configured":false,"canonical":false,"revision":0,)"
            R"("default_model":""})");
  ProviderStateSummary state{.QuotaBlocked = true,
                             .ModelSelectionMode = "catalog",
                             .Configured = true,
                             .Canonical = true,
                             .Revision = 42,
                             .AuthType = "halvikai",
                             .APIType = "openai",
                             .APIBase = "https://b",
                             .DefaultModel = "m",
                             .Username = "ann",
                             .CustomModels = {{.ID = "c"}}};
  EXPECT_EQ(JSON(state),
            R"({"quota_blocked":true,"model_selection_mode":"catalog","configured":true,)"
            R"("canonical":true,"revision":42,"auth_type":"halvikai","api_type":"openai",)"
            R"("api_base":"https://b","default_model":"m","username":"ann",)"
            R"("custom_models":[{"id":"c"}]})");
  ExpectRoundTrip(state);

  // The two revisions differ at 0: state_revision is left out, catalog_revision is written.
  EXPECT_EQ(JSON(ModelSelectionResolution{}),
            R"({"available":false,"model":"","reasoning_effort":"","catalog_epoch":"",)"
            R"("catalog_revision":0,"reason":""})");
  ModelSelectionResolution res{.ExecutionMode = "catalog",
                               .StateRevision = 3,
                               .Available = true,
                               .Model = "glm-5",
                               .ReasoningEffort = "high",
                               .CatalogEpoch = "e",
                               .CatalogRevision = 9,
                               .Reason = "fallback"};
  EXPECT_EQ(JSON(res),
            R"({"execution_mode":"catalog","state_revision":3,"available":true,"model":"glm-5",)"
            R"("reasoning_effort":"high","catalog_epoch":"e","catalog_revision":9,)"
            R"("reason":"fallback"})");
  ExpectRoundTrip(res);
}

}  // namespace
}  // namespace quelt::protocol
