/*
 * Checks provider settings from their JSON text through normalising, lookup, sign-out, copying and
 * validation. Settings are mostly written as JSON, decoded into a record without normalising it,
 * and passed to the operation under test; the result is compared field by field or as encoded
 * text. Encoded text hides the custom-base flag and the difference between an absent and an empty
 * extra body, so tests that depend on those compare the records or fields as well. Random settings
 * from a fixed seed back up the hand-written tables for the fixed-point rule.
 */
#include "config/provider_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "base/format.h"

namespace quelt::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Decodes without normalising, so a test sees the settings as given. The custom-base flag is kept
// out of JSON and therefore has to be set after decoding. A decoding error is recorded with
// EXPECT, so the test goes on with whatever the record then holds.
ProviderConfig Parse(std::string_view data, bool allow_custom_base = false) {
  ProviderConfig cfg;
  Error err = json::Unmarshal(data, &cfg);
  EXPECT_FALSE(err) << data << ": " << err.Message();
  cfg.AllowCustomHalvikAIBase = allow_custom_base;
  return cfg;
}

// Returns "" after recording a failed write, which keeps the result from being dereferenced
// without a value. Equal texts do not prove equal records: the custom-base flag and a present but
// empty extra body leave no trace in the output.
std::string Encode(const ProviderConfig& cfg) {
  Result<std::string> out = json::Marshal(cfg);
  EXPECT_TRUE(out.ok()) << out.err().Message();
  return out.ok() ? *out : "";
}

// Turns "no error" into "", so a table row can state success as an empty expected text.
std::string ErrText(const Error& err) { return err ? err.Message() : ""; }

// Written out instead of reusing kHalvikAIAPIBase, so a change to that constant makes the
// expectations here fail rather than move along with it.
constexpr std::string_view kGateway = "https://api.halvikai.com/v1";

// Taken while this file is initialised, before the package's own files are: the table must not
// wait for a dynamic initialiser.
const size_t kStartupOfficialBases = officialProviderAPIBaseTypes.size();

// The size was copied during dynamic initialisation, so a table filled by a later initialiser
// would have shown up as 0 instead of 9. The count and the first entry are pinned: adding an
// endpoint means changing the 9, and putting one at the front means changing the address too.
TEST(ProviderConfigTables, ReadyDuringStaticInitialisation) {
  EXPECT_EQ(kStartupOfficialBases, 9u);
  EXPECT_EQ(officialProviderAPIBaseTypes.front().APIBase, "https://api.deepseek.com");
}

// The input names its members in the reverse of the declared order, at the top level and inside
// the session and the list entry. Output that merely echoed the input order would therefore not
// match.
TEST(ProviderConfigJSON, WritesMembersInOrderWithTheirOmitRules) {
  ProviderConfig cfg = Parse(
      R"({"third_party_providers":[{"custom_models":[{"id":"c"}],"extra_body":{"t":1},)"
      R"("model":"m","api_type":"openai","api_base":"b","api_key":"k","connection_mode":"custom",)"
      R"("name":"N","id":"p"}],"active_provider_id":"p",)"
      R"("provider_profiles":{"api_key":{"api_key":"k"}},"custom_models":[{"id":"x"}],)"
      R"("extra_body":{"z":true,"a":{"b":[1,2]}},"model":"m","api_type":"openai","api_base":"b",)"
      R"("halvikai":{"login_at":17,"username":"u","token":"t"},"api_key":"k",)"
      R"("active_profile":"api_key","auth_type":"api_key","public_network_only":true})");
  // The stored profile came in with just a key but is written with empty api_base, api_type and
  // model, because those three have no omit rule. The extra body is a sorted map, so "z","a" comes
  // out as "a","z".
  EXPECT_EQ(
      Encode(cfg),
      R"({"public_network_only":true,"auth_type":"api_key","active_profile":"api_key",)"
      R"("api_key":"k","halvikai":{"token":"t","username":"u","login_at":17},)"
      R"("api_base":"b","api_type":"openai","model":"m",)"
      R"("extra_body":{"a":{"b":[1,2]},"z":true},"custom_models":[{"id":"x"}],)"
      R"("provider_profiles":{"api_key":{"api_key":"k","api_base":"","api_type":"",)"
      R"("model":""}},"active_provider_id":"p","third_party_providers":[{"id":"p",)"
      R"("name":"N","connection_mode":"custom","api_key":"k","api_base":"b",)"
      R"("api_type":"openai","model":"m","extra_body":{"t":1},"custom_models":[{"id":"c"}]}]})");

  struct Case {
    const char* name;
    std::function<void(ProviderConfig&)> set;
    std::string_view want;
  };
  // The session and the extra body differ when present but empty. A session is written as {}
  // because the optional is set, even though its three members are left out, while an empty body
  // disappears like an absent one.
  const Case cases[] = {
      {"empty record", [](ProviderConfig&) {}, R"({"api_base":"","api_type":"","model":""})"},
      {"custom base flag is never written",
       [](ProviderConfig& c) { c.AllowCustomHalvikAIBase = true; },
       R"({"api_base":"","api_type":"","model":""})"},
      {"present but empty extra body is left out",
       [](ProviderConfig& c) { c.ExtraBody = std::map<std::string, json::RawMessage>{}; },
       R"({"api_base":"","api_type":"","model":""})"},
      {"present empty session is written",
       [](ProviderConfig& c) { c.HalvikAI = HalvikAIAuthConfig{}; },
       R"({"halvikai":{},"api_base":"","api_type":"","model":""})"},
  };
  for (const Case& c : cases) {
    ProviderConfig cfg;
    c.set(cfg);
    EXPECT_EQ(Encode(cfg), c.want) << c.name;
  }
}

// Member names match regardless of letter case and unknown members are skipped, except inside
// custom models, where an unknown member fails the whole read. The strictness holds at depth too:
// here the model sits in a stored profile.
TEST(ProviderConfigJSON, ReadsLenientlyButCustomModelsStrictly) {
  ProviderConfig cfg = Parse(R"({"API_KEY":"k","unknown":1,"extra_body":{}})");
  EXPECT_EQ(cfg.APIKey, "k");
  ASSERT_TRUE(cfg.ExtraBody.has_value()) << "an empty object stays present";
  EXPECT_TRUE(cfg.ExtraBody->empty());

  ProviderConfig strict;
  // Calls Unmarshal directly because Parse would record the expected error as a test failure.
  Error err = json::Unmarshal(
      R"({"provider_profiles":{"api_key":{"custom_models":[{"id":"m","bogus":1}]}}})", &strict);
  EXPECT_THAT(ErrText(err), HasSubstr("bogus"));
}

// ---- The normal form ----

TEST(Normalized, EmptyRecordStaysEmpty) {
  // Without a credential nothing is filled in: no API type, no stored profile and no legacy entry.
  // A default added here would make blank settings look configured.
  EXPECT_EQ(Encode(ProviderConfig{}.Normalized()), R"({"api_base":"","api_type":"","model":""})");
}

// A lone key ends up in three places: the top level, the stored "api_key" profile and a list entry
// with the id "legacy", which is also selected. The blanks around "  sk-1 " are gone from all
// three, and the API type defaults to "openai".
TEST(Normalized, APIKeyAloneBecomesStoredProfileAndLegacyProviderInOnePass) {
  ProviderConfig normal = Parse(R"({"api_key":"  sk-1 "})").Normalized();
  // The legacy entry is normalised like any other, so its connection mode is set at once rather
  // than on a second normalisation.
  const std::string want =
      R"({"auth_type":"api_key","active_profile":"api_key","api_key":"sk-1","api_base":"",)"
      R"("api_type":"openai","model":"","provider_profiles":{"api_key":{"auth_type":"api_key",)"
      R"("api_key":"sk-1","api_base":"","api_type":"openai","model":""}},)"
      R"("active_provider_id":"legacy","third_party_providers":[{"id":"legacy",)"
      R"("name":"第三方供应商","connection_mode":"custom","api_key":"sk-1","api_base":"",)"
      R"("api_type":"openai","model":""}]})";
  EXPECT_EQ(Encode(normal), want);
  EXPECT_EQ(Encode(normal.Normalized()), want);
}

// A session implies the account kind, which brings the gateway base and the "openai" type with it.
// Unlike a lone API key, it creates no legacy entry in the third-party list, and no "api_key"
// profile is stored.
TEST(Normalized, SessionAloneBecomesAccountProfile) {
  EXPECT_EQ(Encode(Parse(R"({"halvikai":{"token":" tok "}})").Normalized()),
            R"({"auth_type":"halvikai","active_profile":"halvikai","halvikai":{"token":"tok"},)"
            R"("api_base":"https://api.halvikai.com/v1","api_type":"openai","model":"",)"
            R"("provider_profiles":{"halvikai":{"auth_type":"halvikai","halvikai":{"token":"tok"},)"
            R"("api_base":"https://api.halvikai.com/v1","api_type":"openai","model":""}}})");
}

// The auth type alone selects the account rules; no token is set. The API type starts as
// "anthropic" to show that the account form replaces it with "openai" whether or not a custom base
// is allowed.
TEST(Normalized, AccountBase) {
  struct Case {
    std::string_view base;
    bool allow_custom;
    std::string_view want;
  };
  const Case cases[] = {
      {"", false, kGateway},
      {"https://api.halvikai.com", false, kGateway},
      {" https://api.halvikai.com/v1// ", false, kGateway},
      {"https://example.com/v1", false, kGateway},
      {"https://example.com/v1", true, "https://example.com/v1"},
      {"https://example.com", true, "https://example.com/v1"},
      {"", true, kGateway},
  };
  for (const Case& c : cases) {
    ProviderConfig cfg;
    cfg.AuthType = "halvikai";
    cfg.APIType = "anthropic";
    cfg.APIBase = std::string(c.base);
    cfg.AllowCustomHalvikAIBase = c.allow_custom;
    ProviderConfig normal = cfg.Normalized();
    EXPECT_EQ(normal.APIBase, c.want) << c.base << " allow=" << c.allow_custom;
    EXPECT_EQ(normal.APIType, "openai");
  }
}

// The API type takes part in the result: "/v1" is added for "openai" and "anthropic", while
// "gemini" and an empty type get trimming alone.
TEST(Normalized, APIBaseNormalForm) {
  struct Case {
    std::string_view api_type, base, want;
  };
  const Case cases[] = {
      {"openai", " https://api.openai.com/ ", "https://api.openai.com/v1"},
      {"anthropic", "https://api.anthropic.com", "https://api.anthropic.com/v1"},
      {"openai", "https://api.deepseek.com/", "https://api.deepseek.com"},
      {"openai", "http://api.deepseek.com", "http://api.deepseek.com/v1"},
      {"openai", "https://api.deepseek.com:8443", "https://api.deepseek.com:8443/v1"},
      {"openai", "https://host.example/api///", "https://host.example/api"},
      {"openai", "https://host.example/?key=1", "https://host.example/v1?key=1"},
      {"openai", "https://host.example#frag", "https://host.example/v1#frag"},
      {"gemini", "https://host.example/", "https://host.example"},
      {"", "https://host.example", "https://host.example"},
      {"openai", "host.example", "host.example"},
      {"openai", "localhost:8080", "localhost:8080"},
      {"openai", "https://[::1", "https://[::1"},
      {"openai", " / ", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalizeProviderAPIBase(c.api_type, c.base), c.want) << c.api_type << " " << c.base;
    EXPECT_EQ(normalizeProviderAPIBase(c.api_type, c.want), c.want) << "not stable: " << c.want;
  }
}

// Selecting a stored profile swaps it with the top level. In the first row the session moves up,
// the top-level key becomes empty, and the former key "k" is kept under "api_key", so switching
// kinds loses no credential.
TEST(Normalized, ActiveProfileAndStoredProfiles) {
  struct Case {
    const char* name;
    std::string_view input;
    std::string_view auth_type, api_key, active_profile;
    std::vector<std::string> stored;  // keys of the stored profiles
    std::string_view stored_api_key;  // the API key stored under "api_key"
  };
  // A profile holding just public_network_only has no data: it is neither activated nor stored. In
  // the raw-key row a session is filed under "api_key" and selected. It stays under that key, but
  // once on the top level its own kind is "halvikai", so it is stored there as well; this gives
  // two stored keys and an empty stored API key.
  const Case cases[] = {
      {"active stored account profile replaces the top level",
       R"({"api_key":"k","api_base":"https://h/v1","active_profile":"halvikai",)"
       R"("provider_profiles":{"halvikai":{"halvikai":{"token":"t"}}}})",
       "halvikai",
       "",
       "halvikai",
       {"api_key", "halvikai"},
       "k"},
      {"active profile without data keeps the top level",
       R"({"api_key":"k","active_profile":"halvikai",)"
       R"("provider_profiles":{"halvikai":{"public_network_only":true}}})",
       "api_key",
       "k",
       "api_key",
       {"api_key"},
       "k"},
      {"active profile other than the two keys is ignored",
       R"({"api_key":"k","active_profile":"API_KEY",)"
       R"("provider_profiles":{"halvikai":{"halvikai":{"token":"t"}}}})",
       "api_key",
       "k",
       "api_key",
       {"api_key", "halvikai"},
       "k"},
      {"top level replaces a stored profile of its kind",
       R"({"api_key":"new","provider_profiles":{"api_key":{"api_key":"old"}}})",
       "api_key",
       "new",
       "api_key",
       {"api_key"},
       "new"},
      {"raw key decides over the profile's own kind",
       R"({"provider_profiles":{"api_key":{"halvikai":{"token":"t"}}},"active_profile":"api_key"})",
       "halvikai",
       "",
       "halvikai",
       {"api_key", "halvikai"},
       ""},
      {"profile under an unknown key is stored under its own kind; without an active key the "
       "top level stays empty",
       R"({"provider_profiles":{"work":{"api_key":"w"}}})",
       "",
       "",
       "",
       {"api_key"},
       "w"},
      {"profile without a kind is dropped",
       R"({"provider_profiles":{"work":{"model":"m"}}})",
       "",
       "",
       "",
       {},
       ""},
  };
  for (const Case& c : cases) {
    ProviderConfig normal = Parse(c.input).Normalized();
    EXPECT_EQ(normal.AuthType, c.auth_type) << c.name;
    EXPECT_EQ(normal.APIKey, c.api_key) << c.name;
    EXPECT_EQ(normal.ActiveProfile, c.active_profile) << c.name;
    // Filled in map order, so the expected lists in the table have to be in byte order: "api_key"
    // before "halvikai".
    std::vector<std::string> keys;
    for (const auto& [key, profile] : normal.ProviderProfiles) {
      keys.push_back(key);
      // A stored profile that kept its own profile table or provider list would nest settings
      // inside settings. These four fields have to be empty at this level.
      EXPECT_TRUE(profile.ProviderProfiles.empty() && profile.ActiveProfile.empty() &&
                  profile.ThirdPartyProviders.empty() && profile.ActiveProviderID.empty())
          << c.name << ": stored profile " << key << " is not in profile form";
    }
    EXPECT_EQ(keys, c.stored) << c.name;
    // Some rows store no such profile, so the lookup must tolerate its absence. An absent profile
    // and one without a key both read as "" here; the key list compared above tells them apart.
    auto api_key = normal.ProviderProfiles.find("api_key");
    EXPECT_EQ(api_key == normal.ProviderProfiles.end() ? "" : api_key->second.APIKey,
              c.stored_api_key)
        << c.name;
  }
}

// The selected entry feeds the top level only under API-key auth. In the other rows the selection
// is still tidied, but key, base, type and model keep their own values.
TEST(Normalized, ThirdPartySelection) {
  // Entry "a" has a padded id, no API type and a base ending in "/". Entry "b" has neither key nor
  // base, so its "anthropic" type decides which default base it receives.
  const std::string list =
      R"("third_party_providers":[{"id":" a ","name":"A","api_key":"ka","model":"ma",)"
      R"("api_base":"https://api.deepseek.com/v1/"},{"id":"b","name":"B","api_type":"anthropic",)"
      R"("model":" mb ","extra_body":{"x":1},"custom_models":[{"id":"cb"}]}])";
  struct Case {
    const char* name;
    std::string input;
    std::string_view selected, api_key, api_base, api_type, model;
    bool has_credential;
  };
  // An unknown selection "zz" is moved to the first entry instead of being cleared. The entry's
  // connection replaces the top level as a whole, empty fields included: choosing "b", which has
  // no key, turns "top" into "" and leaves the settings without a credential. Falling back to
  // "top" would send one provider's key to another provider's endpoint.
  const Case cases[] = {
      {"empty selection takes the first entry", R"({"auth_type":"api_key",)" + list + "}", "a",
       "ka", "https://api.deepseek.com/v1", "openai", "ma", true},
      {"unknown selection is rewritten to the first entry",
       R"({"auth_type":"api_key","active_provider_id":"zz",)" + list + "}", "a", "ka",
       "https://api.deepseek.com/v1", "openai", "ma", true},
      {"selected entry without a key replaces the top-level key",
       R"({"api_key":"top","active_provider_id":" b ",)" + list + "}", "b", "",
       "https://api.anthropic.com/v1", "anthropic", "mb", false},
      {"account settings take nothing from the list",
       R"({"halvikai":{"token":"t"},"active_provider_id":"b",)" + list + "}", "b", "", kGateway,
       "openai", "", true},
      {"auth type of neither kind takes nothing from the list",
       R"({"auth_type":"foo","api_key":"k","api_type":"x",)" + list + "}", "a", "k", "", "x", "",
       true},
  };
  for (const Case& c : cases) {
    ProviderConfig cfg = Parse(c.input);
    ProviderConfig normal = cfg.Normalized();
    EXPECT_EQ(normal.ActiveProviderID, c.selected) << c.name;
    EXPECT_EQ(normal.APIKey, c.api_key) << c.name;
    EXPECT_EQ(normal.APIBase, c.api_base) << c.name;
    EXPECT_EQ(normal.APIType, c.api_type) << c.name;
    EXPECT_EQ(normal.Model, c.model) << c.name;
    // Asked of the raw record on purpose: HasCredential has to answer for the normal form, where
    // choosing "b" has already removed the key "top".
    EXPECT_EQ(cfg.HasCredential(), c.has_credential) << c.name;
  }

  // Neither entry states a connection mode. The DeepSeek address makes "a" official, while "b"
  // becomes custom even though its empty base is filled in with Anthropic's default.
  ProviderConfig normal = Parse(R"({"active_provider_id":"b",)" + list + "}").Normalized();
  ASSERT_EQ(normal.ThirdPartyProviders.size(), 2u);
  EXPECT_EQ(normal.ThirdPartyProviders[0].ID, "a");
  EXPECT_EQ(normal.ThirdPartyProviders[0].ConnectionMode, "official");
  EXPECT_EQ(normal.ThirdPartyProviders[1].ConnectionMode, "custom");
  EXPECT_EQ(normal.ThirdPartyProviders[1].Model, "mb");

  // With API-key auth the whole connection of the selected entry is taken, and stored.
  normal = Parse(R"({"api_key":"top","active_provider_id":"b",)" + list + "}").Normalized();
  EXPECT_EQ(*json::Marshal(normal.ExtraBody), R"({"x":1})");
  EXPECT_THAT(normal.CustomModels, ElementsAre(CustomModel{.ID = "cb"}));
  // The stored profile has to be the top level as it stands after the entry was copied in. If it
  // were stored earlier, it would still hold the key "top", and selecting that profile on the next
  // pass would give a different result.
  EXPECT_EQ(Encode(normal.ProviderProfiles.at("api_key")), Encode(withoutProviderProfiles(normal)));
}

// With no list there is nothing to match against, so the id is kept, unlike the unknown "zz"
// above, which was moved to an existing entry.
TEST(Normalized, SelectedIDWithoutListIsOnlyTrimmed) {
  EXPECT_EQ(Parse(R"({"active_provider_id":" gone "})").Normalized().ActiveProviderID, "gone");
}

// ---- The normal form is a fixed point and independent of input order ----

// Settings built from a few values per field, so that the combinations reach every branch of the
// normal form: both kinds, kinds that collide, unknown kinds, empty sessions, lists and selections.
ProviderConfig RandomSettings(std::mt19937& rng) {
  // Picks one option with equal chance. The list must not be empty, because size() - 1 would then
  // wrap around to a huge upper bound.
  auto pick = [&](const std::vector<std::string>& options) {
    return options[std::uniform_int_distribution<size_t>(0, options.size() - 1)(rng)];
  };
  // Several profiles contradict themselves, such as an "halvikai" auth type with an API key, or a
  // session with a username and no token. These are the inputs where deriving the kind on a second
  // pass could differ from the first.
  const std::vector<std::string> profiles = {
      R"({"api_key":" k2 "})",
      R"({"halvikai":{"token":"t2"}})",
      R"({"halvikai":{"username":"u"},"model":"m2"})",
      R"({"auth_type":"api_key","api_type":"anthropic"})",
      R"({"auth_type":"halvikai","api_key":"k3"})",
      R"({"auth_type":"foo","api_key":"k4","api_base":"https://h/"})",
      R"({"model":"only-model"})",
      R"({"extra_body":{}})",
  };
  // Two exact keys, two that match after trimming, and two that match neither kind, so that
  // several raw entries can compete for one stored profile.
  const std::vector<std::string> raw_keys = {"api_key",   "halvikai", " api_key",
                                             "halvikai ", "work",     "API_KEY"};
  std::string table;
  // Up to three entries are drawn with repetition, so one raw key may occur twice in the same
  // document, and Parse has to accept that as well.
  const int n = std::uniform_int_distribution<int>(0, 3)(rng);
  for (int i = 0; i < n; ++i) {
    if (!table.empty()) table += ",";
    table += Sprintf("%q:%s", pick(raw_keys), pick(profiles));
  }
  const std::vector<std::string> lists = {
      "",
      R"([{"id":" a ","api_key":"ka","api_base":"https://api.deepseek.com/"}])",
      R"([{"id":"a","api_type":"anthropic"},{"id":"b","api_base":"https://x.example/","extra_body":{}}])",
      R"([{"id":"","name":" n "}])",
  };
  // The object is left open here. The optional members that follow each bring their own leading
  // comma, and the closing brace is added last.
  std::string doc =
      Sprintf(R"({"auth_type":%q,"api_key":%q,"api_base":%q,"api_type":%q,"active_profile":%q,)"
              R"("active_provider_id":%q,"model":%q)",
              pick({"", "api_key", " halvikai ", "foo"}), pick({"", " k1 "}),
              pick({"", "https://api.openai.com/", "https://api.halvikai.com", "http://h/api/",
                    "not a url"}),
              pick({"", "anthropic", "gemini"}), pick({"", "halvikai", " api_key", "x"}),
              pick({"", "b", "zz"}), pick({"", "m"}));
  // An empty pick leaves the member out altogether, whereas "{}" makes it present without content.
  // The two decode differently, so both are needed.
  const std::string session = pick({"", R"({"token":" t "})", R"({"username":"u"})", "{}"});
  if (!session.empty()) doc += R"(,"halvikai":)" + session;
  const std::string body = pick({"", "{}", R"({"x":1})"});
  if (!body.empty()) doc += R"(,"extra_body":)" + body;
  if (!table.empty()) doc += R"(,"provider_profiles":{)" + table + "}";
  const std::string list = pick(lists);
  if (!list.empty()) doc += R"(,"third_party_providers":)" + list;
  doc += "}";
  // The flag has no JSON member, so it is drawn separately and handed to Parse.
  return Parse(doc, std::uniform_int_distribution<int>(0, 1)(rng) == 1);
}

// The seed is fixed, so a failure comes back on a rerun with the same build. Another compiler or
// library may produce different settings from it, since the order of argument evaluation and the
// distribution's algorithm are left open by the standard. The printed input omits the custom-base
// flag and empty bodies.
TEST(Normalized, SecondNormalisationChangesNothing) {
  std::mt19937 rng(20240611);
  for (int i = 0; i < 4000; ++i) {
    ProviderConfig cfg = RandomSettings(rng);
    ProviderConfig once = cfg.Normalized();
    ProviderConfig twice = once.Normalized();
    // The text comparison comes first because its difference is readable. The record comparison
    // after it also covers what the text drops: the custom-base flag, and absent against empty
    // extra bodies.
    ASSERT_EQ(Encode(twice), Encode(once)) << "input: " << Encode(cfg);
    ASSERT_TRUE(twice == once) << "input: " << Encode(cfg);
    // A copy through JSON is a normal form too (the custom-base flag is carried over).
    Result<ProviderConfig> clone = CloneProviderConfig(cfg);
    ASSERT_TRUE(clone.ok());
    // Compared as text and not with ==, because an empty extra body of a third-party entry comes
    // back from the copy as absent, which would make equal settings compare unequal.
    ASSERT_EQ(Encode(*clone), Encode(once)) << "input: " << Encode(cfg);
  }
}

TEST(Normalized, CollidingStoredProfilesDoNotDependOnOrder) {
  // Four raw entries that all resolve to "api_key"; the one filed exactly under it wins, then
  // the trimmed one, then the first of those filed under another key.
  struct Entry {
    std::string key, profile;
  };
  struct Case {
    std::vector<Entry> entries;
    std::string_view want_key;
  };
  // In the second row both keys trim to "api_key", so byte order decides: a blank sorts before
  // "a", and " api_key" beats "api_key ". The last two rows list a losing entry first, so taking
  // the first one written would fail at once.
  const Case cases[] = {
      {{{"api_key", R"({"api_key":"exact"})"},
        {" api_key", R"({"api_key":"trimmed"})"},
        {"b-work", R"({"api_key":"derived-b"})"},
        {"a-work", R"({"api_key":"derived-a"})"}},
       "exact"},
      {{{"api_key ", R"({"api_key":"trimmed-2"})"},
        {" api_key", R"({"api_key":"trimmed-1"})"},
        {"a-work", R"({"api_key":"derived-a"})"}},
       "trimmed-1"},
      {{{"b-work", R"({"api_key":"derived-b"})"}, {"a-work", R"({"api_key":"derived-a"})"}},
       "derived-a"},
  };
  for (const Case& c : cases) {
    std::vector<size_t> order(c.entries.size());
    // next_permutation stops after the last ordering, so it has to start from ascending indices to
    // reach them all: 24 orders for four entries, 6 for three and 2 for two.
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::string first;
    do {
      std::string table;
      for (size_t i : order) {
        if (!table.empty()) table += ",";
        table += Sprintf("%q:%s", c.entries[i].key, c.entries[i].profile);
      }
      ProviderConfig normal = Parse(R"({"provider_profiles":{)" + table + "}}").Normalized();
      EXPECT_EQ(normal.ProviderProfiles.at("api_key").APIKey, c.want_key) << table;
      const std::string bytes = Encode(normal);
      // The first ordering sets the reference text. Comparing whole documents also catches
      // differences outside the winning key.
      if (first.empty()) first = bytes;
      EXPECT_EQ(bytes, first) << table;
      EXPECT_EQ(Encode(normal.Normalized()), bytes) << table;
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// ---- Accessors ----

TEST(ProviderConfigAccessors, ProfileLookup) {
  // The settings are left raw: the API key exists just at the top level, with blanks around it.
  // Finding it under "api_key" as "k" shows that the lookup works on the normal form.
  ProviderConfig cfg =
      Parse(R"({"api_key":" k ","provider_profiles":{"halvikai":{"halvikai":{"token":"t"}}}})");
  struct Case {
    std::string_view auth_type;
    bool found;
    std::string_view credential;
  };
  const Case cases[] = {
      {" api_key ", true, "k"}, {"api_key", true, "k"}, {"API_KEY", false, ""},
      {"halvikai", true, "t"},  {"other", false, ""},   {"", false, ""},
  };
  for (const Case& c : cases) {
    std::optional<ProviderConfig> profile = cfg.Profile(c.auth_type);
    ASSERT_EQ(profile.has_value(), c.found) << c.auth_type;
    if (profile) {
      EXPECT_EQ(profile->EffectiveAPIKey(), c.credential) << c.auth_type;
    }
  }
  EXPECT_EQ(cfg.APIKeyProfile()->APIKey, "k");
  // The stored account profile was given without a base, so the gateway address seen here was
  // added by normalising.
  EXPECT_EQ(cfg.HalvikAIProfile()->APIBase, kGateway);
  EXPECT_FALSE(ProviderConfig{}.APIKeyProfile().has_value());
}

TEST(ProviderConfigAccessors, CredentialByAuthType) {
  struct Case {
    std::string_view input, effective;
    bool has;
  };
  // With both credentials and no auth type the session wins, giving "t". Once the auth type says
  // "halvikai", an API key is no substitute for a token and the result is "". An unrecognised type
  // such as "foo" falls back to the API key.
  const Case cases[] = {
      {R"({})", "", false},
      {R"({"api_key":" k "})", "k", true},
      {R"({"halvikai":{"token":" t "},"api_key":"k"})", "t", true},
      {R"({"auth_type":"halvikai","api_key":"k"})", "", false},
      {R"({"auth_type":"halvikai","halvikai":{"username":"u"}})", "", false},
      {R"({"auth_type":"foo","api_key":"k"})", "k", true},
      {R"({"auth_type":"foo"})", "", false},
  };
  for (const Case& c : cases) {
    ProviderConfig cfg = Parse(c.input);
    EXPECT_EQ(cfg.EffectiveAPIKey(), c.effective) << c.input;
    EXPECT_EQ(cfg.HasCredential(), c.has) << c.input;
  }
}

// The stored id " a " is trimmed to "a", but the id asked for is taken literally, so " a" finds
// nothing. Profile differs here: it trims its argument.
TEST(ProviderConfigAccessors, ThirdPartyLookupIsExact) {
  ProviderConfig cfg = Parse(R"({"third_party_providers":[{"id":" a "},{"id":"b"}]})");
  EXPECT_EQ(cfg.ThirdPartyProvider("a")->ID, "a");
  EXPECT_EQ(cfg.ThirdPartyProvider("b")->APIType, "openai");
  EXPECT_FALSE(cfg.ThirdPartyProvider(" a").has_value());
  EXPECT_FALSE(cfg.ThirdPartyProvider("c").has_value());
}

// The blanks in the input are what makes this test work: trimming the record in place would change
// its encoded text.
TEST(ProviderConfigAccessors, AccessorsLeaveTheRecordAlone) {
  const std::string input = R"({"api_key":" k ","third_party_providers":[{"id":" a "}]})";
  ProviderConfig cfg = Parse(input);
  const std::string before = Encode(cfg);
  (void)cfg.Normalized();
  (void)cfg.HasCredential();
  (void)cfg.WithoutHalvikAISession();
  EXPECT_EQ(Encode(cfg), before);
}

// Signing out must leave no session behind and still return a normal form, whether it falls back
// to a stored profile, to the top-level key or to blank settings.
TEST(WithoutHalvikAISession, SignOut) {
  struct Case {
    const char* name;
    std::string_view input;
    std::string_view auth_type, api_key, api_base, active_profile, selected;
    std::vector<std::string> stored;
    size_t providers;
  };
  const Case cases[] = {
      {"stored API-key profile becomes active with the legacy entry",
       R"({"halvikai":{"token":"t"},"provider_profiles":{"api_key":{"api_key":"k",)"
       R"("api_base":"https://h.example/v1"}}})",
       "api_key",
       "k",
       "https://h.example/v1",
       "api_key",
       "legacy",
       {"api_key"},
       1},
      {"the user's third-party list survives sign-out",
       R"({"halvikai":{"token":"t"},"provider_profiles":{"api_key":{"api_key":"k"}},)"
       R"("active_provider_id":"b","third_party_providers":[{"id":"a","api_key":"ka"},)"
       R"({"id":"b","api_key":"kb","api_base":"https://b.example/v1"}]})",
       "api_key",
       "kb",
       "https://b.example/v1",
       "api_key",
       "b",
       {"api_key"},
       2},
      {"key without base, anthropic type or list is dropped",
       R"({"halvikai":{"token":"t"},"api_key":"k"})",
       "",
       "",
       "",
       "",
       "",
       {},
       0},
      {"key with a third-party list becomes API-key settings on the selected entry",
       R"({"halvikai":{"token":"t"},"api_key":"k","third_party_providers":[{"id":"a",)"
       R"("api_key":"ka","api_base":"https://a.example"}]})",
       "api_key",
       "ka",
       "https://a.example/v1",
       "api_key",
       "a",
       {"api_key"},
       1},
      {"the account's gateway base does not count as a base of its own",
       R"({"halvikai":{"token":"t"},"api_key":"k","api_base":"https://own.example/v1"})",
       "",
       "",
       "",
       "",
       "",
       {},
       0},
      {"API-key settings only lose the stored account profile",
       R"({"api_key":"k","provider_profiles":{"halvikai":{"halvikai":{"token":"t"}}}})",
       "api_key",
       "k",
       "",
       "api_key",
       "legacy",
       {"api_key"},
       1},
  };
  for (const Case& c : cases) {
    ProviderConfig out = Parse(c.input).WithoutHalvikAISession();
    EXPECT_EQ(out.AuthType, c.auth_type) << c.name;
    EXPECT_EQ(out.APIKey, c.api_key) << c.name;
    EXPECT_EQ(out.APIBase, c.api_base) << c.name;
    EXPECT_EQ(out.ActiveProfile, c.active_profile) << c.name;
    EXPECT_EQ(out.ActiveProviderID, c.selected) << c.name;
    EXPECT_FALSE(out.HalvikAI.has_value()) << c.name;
    std::vector<std::string> keys;
    for (const auto& [key, profile] : out.ProviderProfiles) keys.push_back(key);
    EXPECT_EQ(keys, c.stored) << c.name;
    EXPECT_EQ(out.ThirdPartyProviders.size(), c.providers) << c.name;
    // The result can be stored or compared without normalising it again.
    EXPECT_EQ(Encode(out.Normalized()), Encode(out)) << c.name;
  }
}

// ---- Summaries and copies ----

TEST(ThirdPartyProviderSummaries, ShowWhetherAKeyExistsNeverTheKey) {
  // The list is summarised without normalising, so the API type and connection mode stay "". An
  // entry without custom models shows null for them, not an empty array, because the summary has
  // no omit rules.
  ProviderConfig cfg = Parse(
      R"({"third_party_providers":[{"id":"a","name":"A","api_key":"secret-key","model":"m",)"
      R"("api_base":"https://x.example/v1","custom_models":[{"id":"c"}]},{"id":"b","name":"B"}]})");
  const std::string out = *json::Marshal(ThirdPartyProviderSummaries(cfg.ThirdPartyProviders));
  EXPECT_EQ(out,
            R"([{"api_base":"https://x.example/v1","api_type":"","connection_mode":"",)"
            R"("custom_models":[{"id":"c"}],"has_api_key":true,"id":"a","model":"m","name":"A"},)"
            R"({"api_base":"","api_type":"","connection_mode":"","custom_models":null,)"
            R"("has_api_key":false,"id":"b","model":"","name":"B"}])");
  // The exact text above already excludes the key. This check still holds the rule if that
  // expected text is edited later.
  EXPECT_THAT(out, ::testing::Not(HasSubstr("secret-key")));
}

TEST(CloneProviderConfig, KeepsEmptyBodiesAndTheCustomBaseFlag) {
  // Each {} here would be lost on the way through JSON, since empty bodies are not written. They
  // have to be put back from the source for the top level and the stored profiles. The flag needs
  // the same care: without it, normalising would replace the custom base with the gateway.
  ProviderConfig cfg =
      Parse(R"({"halvikai":{"token":"t"},"api_base":"https://own.example/v1","extra_body":{},)"
            R"("provider_profiles":{"api_key":{"api_key":"k","extra_body":{}}},)"
            R"("third_party_providers":[{"id":"a","extra_body":{}}]})",
            /*allow_custom_base=*/true);
  Result<ProviderConfig> clone = CloneProviderConfig(cfg);
  ASSERT_TRUE(clone.ok()) << clone.err().Message();
  EXPECT_TRUE(clone->AllowCustomHalvikAIBase);
  EXPECT_EQ(clone->APIBase, "https://own.example/v1");
  ASSERT_TRUE(clone->ExtraBody.has_value());
  EXPECT_TRUE(clone->ExtraBody->empty());
  EXPECT_TRUE(clone->ProviderProfiles.at("api_key").ExtraBody.has_value());
  // Third-party entries are not treated: their empty body reads back as absent.
  EXPECT_FALSE(clone->ThirdPartyProviders.at(0).ExtraBody.has_value());
  // Text equality cannot show the empty bodies or the flag, which is why they are checked one by
  // one above.
  EXPECT_EQ(Encode(*clone), Encode(cfg.Normalized()));
}

TEST(CloneProviderConfig, FailsWithAnEmptyRecordWhenTheSettingsCannotBeWritten) {
  ProviderConfig cfg = Parse(R"({"api_key":"k"})");
  // Set directly on the record, because a document containing this text could not be decoded in
  // the first place. The failure therefore comes from writing the settings, not from reading them.
  cfg.ExtraBody = std::map<std::string, json::RawMessage>{{"x", json::RawMessage("{not json")}};
  Result<ProviderConfig> clone = CloneProviderConfig(cfg);
  EXPECT_FALSE(clone.ok());
}

// ---- Validation ----

ThirdPartyProvider ValidEntry(std::string id) {
  // An entry that satisfies the list rules, so a case can break one of them at a time. The
  // connection mode is left empty, which validation accepts. The name differs from the id to show
  // which of the two a message quotes.
  return ThirdPartyProvider{.ID = id,
                            .Name = "Name " + id,
                            .APIKey = "k",
                            .APIBase = "https://api.openai.com/v1",
                            .APIType = "openai",
                            .Model = "m"};
}

TEST(ValidateThirdPartyProviders, Rules) {
  struct Case {
    const char* name;
    std::function<void(std::vector<ThirdPartyProvider>&, std::string&)> edit;
    std::string_view want;
  };
  // The edits change entry "b", which is also the selected one. Changing its id leaves the
  // selection pointing nowhere, yet the id error is expected, so entries are judged before the
  // selection; the 128-byte id has to move the selection along to pass. Messages quote the id
  // while the name itself is at fault, and the name afterwards.
  const Case cases[] = {
      {"valid list", [](auto&, auto&) {}, ""},
      {"128 entries pass",
       [](auto& l, auto&) {
         // Two entries are there already, so i from 2 to 127 adds 126 and reaches the limit of 128
         // exactly.
         for (int i = 2; i < 128; ++i) l.push_back(ValidEntry(Sprintf("p%d", i)));
       },
       ""},
      {"129 entries fail",
       [](auto& l, auto&) {
         // One more round than above: 127 added to 2 makes 129, the first count to be refused.
         for (int i = 2; i < 129; ++i) l.push_back(ValidEntry(Sprintf("p%d", i)));
       },
       "第三方供应商数量不能超过 128"},
      {"reserved id", [](auto& l, auto&) { l[1].ID = "halvikai"; }, "第三方供应商 ID 无效或重复"},
      {"id starting with a dot", [](auto& l, auto&) { l[1].ID = ".a"; },
       "第三方供应商 ID 无效或重复"},
      {"repeated id", [](auto& l, auto&) { l[1].ID = "a"; }, "第三方供应商 ID 无效或重复"},
      {"128-byte id passes", [](auto& l, auto& s) { s = l[1].ID = std::string(128, 'x'); }, ""},
      {"129-byte id fails", [](auto& l, auto&) { l[1].ID = std::string(129, 'x'); },
       "第三方供应商 ID 无效或重复"},
      {"101-byte name", [](auto& l, auto&) { l[1].Name = std::string(101, 'n'); },
       "供应商 b 的名称无效"},
      {"name with a line feed", [](auto& l, auto&) { l[1].Name = "a\nb"; }, "供应商 b 的名称无效"},
      {"unknown API type", [](auto& l, auto&) { l[1].APIType = "gemini"; },
       "供应商 Name b 的 API 类型无效"},
      {"unknown connection mode", [](auto& l, auto&) { l[1].ConnectionMode = "proxy"; },
       "供应商 Name b 的连接方式无效"},
      {"official vendor base with its type",
       [](auto& l, auto&) {
         // The trailing "/" is ignored when the address is looked up among the official ones.
         l[1].ConnectionMode = "official";
         l[1].APIBase = "https://api.deepseek.com/";
       },
       ""},
      {"official DeepSeek base as anthropic",
       [](auto& l, auto&) {
         // The address is a known one and just the type differs from the passing case, so the two
         // are judged as a pair.
         l[1].ConnectionMode = "official";
         l[1].APIBase = "https://api.deepseek.com";
         l[1].APIType = "anthropic";
       },
       "供应商 Name b 的官方地址与 API 类型不匹配"},
      {"official unknown base",
       [](auto& l, auto&) {
         l[1].ConnectionMode = "official";
         l[1].APIBase = "https://x.example/v1";
       },
       "供应商 Name b 的官方地址与 API 类型不匹配"},
      {"missing key", [](auto& l, auto&) { l[1].APIKey.clear(); },
       "供应商 Name b 缺少 API Key 或主模型"},
      {"missing model", [](auto& l, auto&) { l[1].Model.clear(); },
       "供应商 Name b 缺少 API Key 或主模型"},
      {"ftp base", [](auto& l, auto&) { l[1].APIBase = "ftp://x.example/v1"; },
       "供应商 Name b: invalid_provider_endpoint"},
      {"base with user information",
       [](auto& l, auto&) { l[1].APIBase = "https://user:pw@x.example/v1"; },
       "供应商 Name b: invalid_provider_endpoint"},
      {"empty base checks only custom models",
       [](auto& l, auto&) {
         // An empty base is not an endpoint error in the list, though the runtime check below
         // refuses it once a credential is present. The repeated model id shows that custom models
         // are still examined.
         l[1].APIBase.clear();
         l[1].CustomModels = {CustomModel{.ID = "c"}, CustomModel{.ID = "c"}};
       },
       "供应商 Name b: 模型 c 重复"},
      {"selection that no entry has", [](auto&, auto& s) { s = "zz"; }, "当前第三方供应商不存在"},
      {"empty selection", [](auto&, auto& s) { s.clear(); }, ""},
  };
  for (const Case& c : cases) {
    std::vector<ThirdPartyProvider> list = {ValidEntry("a"), ValidEntry("b")};
    std::string selected = "b";
    c.edit(list, selected);
    EXPECT_EQ(ErrText(ValidateThirdPartyProviders(list, selected)), c.want) << c.name;
  }

  std::vector<ThirdPartyProvider> list = {ValidEntry("a")};
  list[0].APIBase = "ftp://x.example";
  Error err = ValidateThirdPartyProviders(list, "");
  // The message carries the provider's name in front of the code, so its text no longer equals the
  // code. Callers that need the code have to search the error chain for the typed error, as done
  // here.
  const ProviderMutationError* coded = As<ProviderMutationError>(err);
  ASSERT_NE(coded, nullptr) << "the endpoint code stays reachable through the wrap";
  EXPECT_EQ(coded->Code, "invalid_provider_endpoint");
}

TEST(ValidateProviderRuntimeConfig, Rules) {
  struct Case {
    const char* name;
    std::string_view input;
    std::string_view want;
  };
  const Case cases[] = {
      {"no credential accepts any API type", R"({"api_type":"gemini","api_base":"ftp://x"})", ""},
      {"credential with an unknown API type", R"({"api_key":"k","api_type":"gemini"})",
       "invalid_provider_api_type"},
      {"credential with an empty base", R"({"api_key":"k","api_type":"openai"})",
       "invalid_provider_endpoint"},
      {"credential with an http base",
       R"({"api_key":"k","api_type":"anthropic","api_base":"http://127.0.0.1:8080/v1"})", ""},
      {"credential with a base without host",
       R"({"api_key":"k","api_type":"openai","api_base":"https:///v1"})",
       "invalid_provider_endpoint"},
      {"account session with the gateway",
       R"({"halvikai":{"token":"t"},"api_type":"openai","api_base":"https://api.halvikai.com/v1"})",
       ""},
      {"invalid custom models", R"({"custom_models":[{"id":" gpt"}]})", "模型 ID 无效"},
      {"invalid third-party list", R"({"third_party_providers":[{"id":"halvikai"}]})",
       "第三方供应商 ID 无效或重复"},
  };
  for (const Case& c : cases) {
    Error err = ValidateProviderRuntimeConfig(Parse(c.input));
    EXPECT_EQ(ErrText(err), c.want) << c.name;
    // Rows expecting a code must also yield it as a typed error; the others are compared by
    // message alone.
    if (c.want.starts_with("invalid_provider")) {
      const ProviderMutationError* coded = As<ProviderMutationError>(err);
      ASSERT_NE(coded, nullptr) << c.name;
      EXPECT_EQ(coded->Code, c.want);
    }
  }
}

}  // namespace
}  // namespace quelt::config
