/*
 * Checks how provider settings turn into a runtime snapshot, a public summary and events. The two
 * snapshot tests fill providerRuntimeSnapshot values by hand and call forModel and
 * providerStateSummary directly. The others drive a ProviderState built on the fixture's home:
 * settings go in through a prepared publish, a direct configure call or a dispatched mutation, and
 * the results are read from snapshots, the recording runner, and the counters and event list that
 * the hooks fill. Events are read as soon as the call returns, so these tests depend on dispatch
 * finishing its work before it returns.
 */
#include "agent/model/provider_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json.h"
#include "config/provider_test_home.h"
#include "config/user_config.h"
#include "protocol/settings_events.h"
#include "protocol/turn_events.h"
#include "provider/anthropic.h"
#include "provider/construct.h"

namespace quelt::agent {
namespace {

using config::ProviderConfig;

// An empty key gives settings that choose key authentication but hold no credential, which several
// tests use as the unconfigured state.
ProviderConfig APIKeySettings(std::string key, std::string model = "m1") {
  ProviderConfig cfg;
  cfg.AuthType = "api_key";
  cfg.APIKey = std::move(key);
  cfg.APIBase = "https://llm.example.test/v1";
  cfg.APIType = "openai";
  cfg.Model = std::move(model);
  return cfg;
}

// The token sits in HalvikAI and APIKey stays empty, so the account is the sole credential. Model
// is left unset, which is why publishing these settings yields the model "auto".
ProviderConfig AccountSettings(std::string token) {
  ProviderConfig cfg;
  cfg.AuthType = "halvikai";
  cfg.HalvikAI = config::HalvikAIAuthConfig{.Token = std::move(token), .Username = "alice"};
  cfg.APIBase = "https://gateway.example.test/v1";
  cfg.APIType = "openai";
  cfg.AllowCustomHalvikAIBase = true;
  return cfg;
}

// Records what the sub-agent runner is told.
struct RecordingRunner : SubAgentProviderTarget {
  void ConfigureProvider(std::shared_ptr<provider::Provider> p, std::string model) override {
    // One entry is added per call, so comparing the whole vector checks the models, their order
    // and the number of calls at once.
    configured.push_back(model);
    last = std::move(p);
  }
  void ClearProvider() override { ++cleared; }
  std::vector<std::string> configured;
  std::shared_ptr<provider::Provider> last;
  int cleared = 0;
};

class ProviderStateTest : public config::testing::ProviderHomeTest {
 protected:
  void SetUp() override {
    // home_ is inherited, so the base set-up runs before the state is built on it.
    ProviderHomeTest::SetUp();
    state_ = std::make_unique<ProviderState>(home_, nullptr, "");
    state_->SetSubAgentRunner(runner_);
    state_->SetCatalog([this] { ++signals_; });
  }

  ProviderStateHooks Hooks() {
    return ProviderStateHooks{
        .acquireMaintenanceWork = [this]() -> Result<std::function<void()>> {
          // A set maintenance_ refuses the work with that error. The default empty one grants it
          // and hands back a release function, so released_ counts releases, not grants.
          if (maintenance_) return maintenance_;
          return std::function<void()>([this] { ++released_; });
        },
        .emitMaintenanceError =
            [this](const Context&, const std::string& id, const Error& err) {
              maintenanceErrors_.push_back(id + ":" + err.Message());
            },
        .emit = [this](std::shared_ptr<protocol::Event> e) { events_.push_back(std::move(e)); },
    };
  }

  // Sends a "replace" mutation through the same entry point that answers reads, which pass a null
  // patch. With the default empty owner a token is stored without a verifier; a named owner makes
  // verification necessary. The patch goes by address and the tests pass temporaries, so it lives
  // no longer than the calling statement.
  void Mutate(const std::string& op_id, const std::string& mutation_id,
              const protocol::HalvikAIProviderPatch& patch, const std::string& owner = "",
              protocol::VerifyPersonalTokenFunc verify = nullptr) {
    state_->dispatchProviderStateWithAccess(Background(), op_id, mutation_id, "replace", &patch,
                                            owner, verify, Hooks());
  }

  // Gives null both for an index past the end and for an event of another type, so one null check
  // covers a missing and a wrong event.
  template <class T>
  const T* EventAt(size_t i) const {
    return i < events_.size() ? dynamic_cast<const T*>(events_[i].get()) : nullptr;
  }

  std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
  std::unique_ptr<ProviderState> state_;
  int signals_ = 0;
  int released_ = 0;
  Error maintenance_;
  std::vector<std::string> maintenanceErrors_;
  std::vector<std::shared_ptr<protocol::Event>> events_;
};

// A switch needs three things together: account authentication, one of the exact model names, and
// no catalogue model bound to the snapshot.
TEST(ProviderSnapshotTest, ForModelSwitchesOnlyTheGatewayAnthropicModels) {
  providerRuntimeSnapshot base;
  base.config = AccountSettings("tok");
  base.authType = "halvikai";
  base.provider = provider::NewFromConfig(base.config);
  ASSERT_TRUE(base.provider);

  struct Case {
    std::string name;
    std::string model;
    std::string auth;
    bool bound;
    bool switched;
  };
  // The first two rows meet all the conditions and the other four break one each: a suffix,
  // capital letters, the auth type, a bound model. Names must match whole and with case.
  const Case cases[] = {
      {"opus", "claude-opus-5", "halvikai", false, true},
      {"sonnet", "claude-sonnet-5", "halvikai", false, true},
      {"longer name", "claude-opus-5-preview", "halvikai", false, false},
      {"other case", "Claude-Opus-5", "halvikai", false, false},
      {"api key", "claude-opus-5", "api_key", false, false},
      {"bound catalogue model", "claude-opus-5", "halvikai", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    providerRuntimeSnapshot s = base;
    // Just the snapshot's authType changes and config keeps the account settings, so the "api key"
    // row shows that forModel goes by authType, not by config.AuthType.
    s.authType = c.auth;
    // Never dereferenced: only its presence counts.
    if (c.bound) {
      // The aliasing constructor with an empty owner gives a non-null pointer that owns nothing,
      // so the address of s is not deleted when the snapshot goes away.
      s.catalogModel = std::shared_ptr<const modelcatalog::Model>(
          std::shared_ptr<int>(), reinterpret_cast<const modelcatalog::Model*>(&s));
    }
    providerRuntimeSnapshot got = s.forModel(c.model);
    if (!c.switched) {
      // Compares pointers: without a switch the same provider object is handed on, not an equal
      // copy.
      EXPECT_EQ(got.provider, s.provider);
      continue;
    }
    auto* anthropic = dynamic_cast<provider::AnthropicProvider*>(got.provider.get());
    ASSERT_NE(anthropic, nullptr);
    EXPECT_EQ(anthropic->apiBase(), "https://gateway.example.test/v1");
    EXPECT_EQ(anthropic->apiKey(), "tok");
    Result<net::HTTPRequest> req =
        anthropic->buildRequest(Background(), {provider::Message{.Role = "user", .Content = "hi"}},
                                {}, c.model, 16, 0, false);
    ASSERT_TRUE(req.ok()) << req.err().Message();
    // The account token travels as a bearer credential, unlike a plain Anthropic API key, which
    // goes in the x-api-key header.
    EXPECT_EQ(req->header.Get("Authorization"), "Bearer tok");
    // forModel replaces the provider alone. The requested name is not written to got.model, so the
    // caller still has to pass the model to the request, as buildRequest does above.
    EXPECT_EQ(got.model, s.model);
    EXPECT_EQ(got.revision, s.revision);
  }
}

TEST(ProviderSnapshotTest, SummaryRules) {
  struct Case {
    std::string name;
    ProviderConfig cfg;
    bool with_provider;
    bool catalog;
    std::string model;
    bool configured;
    std::string mode;
    std::string default_model;
  };
  // The credential decides Configured, so the first row is unconfigured although it has a provider
  // object. The mode follows the auth type first: a key gives "custom" even with the catalogue on,
  // while an account gives "catalog" or "fixed" depending on catalogEnabled. An empty model is
  // reported as "auto".
  const Case cases[] = {
      {"no credential, provider object", APIKeySettings(""), true, false, "m", false, "custom",
       "m"},
      {"empty model", AccountSettings("tok"), true, false, "", true, "fixed", "auto"},
      {"account with catalogue", AccountSettings("tok"), true, true, "x", true, "catalog", "x"},
      {"api key wins over catalogue", APIKeySettings("sk"), true, true, "m", true, "custom", "m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    providerRuntimeSnapshot s;
    s.config = c.cfg;
    s.authType = c.cfg.AuthType;
    s.catalogEnabled = c.catalog;
    s.model = c.model;
    // Built from a fixed key whatever the row's own settings are, so a provider can exist beside a
    // config without a credential.
    if (c.with_provider) s.provider = provider::NewFromConfig(APIKeySettings("sk"));
    protocol::ProviderStateSummary got = providerStateSummary(s);
    EXPECT_EQ(got.Configured, c.configured);
    EXPECT_EQ(got.ModelSelectionMode, c.mode);
    EXPECT_EQ(got.DefaultModel, c.default_model);
    EXPECT_FALSE(got.QuotaBlocked);
  }

  providerRuntimeSnapshot account;
  account.config = AccountSettings("tok");
  protocol::ProviderStateSummary got = providerStateSummary(account);
  // The summary names the standard base although the settings carry a custom gateway base with
  // AllowCustomHalvikAIBase set.
  EXPECT_EQ(got.APIBase, config::kHalvikAIAPIBase);
  EXPECT_EQ(got.Username, "alice");
  Result<std::string> text = json::Marshal(got);
  ASSERT_TRUE(text.ok());
  // The search covers the whole JSON text, so a field name containing "tok" would fail this check
  // as well as a leaked value.
  EXPECT_EQ(text->find("tok"), std::string::npos) << *text;
}

TEST_F(ProviderStateTest, OverrideSnapshotHasRevisionZeroAndIsNotCanonical) {
  std::optional<ProviderStatePublish> publish;
  {
    // Publishes revision 7 as canonical first, so that the zero revision and false flag seen below
    // must come from the override and not from an empty state.
    Result<ProviderStatePublish> p = state_->prepareProviderState(7, true, APIKeySettings("sk"));
    ASSERT_TRUE(p.ok()) << p.err().Message();
    (*p)();
  }
  EXPECT_EQ(state_->snapshotProviderRuntime().revision, 7u);
  EXPECT_TRUE(state_->snapshotProviderRuntime().canonical);

  Context ctx = WithProviderConfig(Background(), AccountSettings("tenant-token"));
  providerRuntimeSnapshot s = state_->providerRuntimeForContext(ctx);
  EXPECT_EQ(s.revision, 0u);
  EXPECT_FALSE(s.canonical);
  EXPECT_EQ(s.authType, "halvikai");
  EXPECT_TRUE(s.catalogEnabled);
  EXPECT_EQ(s.halvikAIAuth.Token, "tenant-token");
  ASSERT_TRUE(s.provider);
  // The override gets a provider object of its own, so the tenant's token does not end up in the
  // shared one.
  EXPECT_NE(s.provider, state_->providerRuntime().first);

  // The provider a turn really calls travels beside the override; none leaves the context as is.
  EXPECT_FALSE(activeProviderFromContext(contextWithActiveProvider(ctx, nullptr)));
  EXPECT_EQ(activeProviderFromContext(contextWithActiveProvider(ctx, s.provider)), s.provider);
  EXPECT_FALSE(state_->QuotaBlocked(WithProviderConfig(Background(), ProviderConfig{})));
}

TEST_F(ProviderStateTest, PrepareChangesNothingUntilPublished) {
  // An unsupported API type fails while preparing, before there is anything to publish.
  Result<ProviderStatePublish> bad = state_->prepareProviderState(1, std::nullopt, [] {
    ProviderConfig c = APIKeySettings("sk");
    c.APIType = "grpc";
    return c;
  }());
  EXPECT_FALSE(bad.ok());

  Result<ProviderStatePublish> p =
      state_->prepareProviderState(3, std::nullopt, AccountSettings("tok"));
  ASSERT_TRUE(p.ok()) << p.err().Message();
  // Preparing succeeded, yet the live state has no provider until the returned function is called.
  EXPECT_FALSE(state_->providerRuntime().first);
  (*p)();
  auto [prov, model] = state_->providerRuntime();
  EXPECT_TRUE(prov);
  EXPECT_EQ(model, "auto");
  EXPECT_EQ(runner_->configured, std::vector<std::string>{"auto"});

  // Settings without a credential still prepare without error. Publishing them removes the
  // provider set above and tells the runner to clear its own.
  Result<ProviderStatePublish> none =
      state_->prepareProviderState(4, false, APIKeySettings("", "m2"));
  ASSERT_TRUE(none.ok());
  (*none)();
  EXPECT_FALSE(state_->providerRuntime().first);
  EXPECT_EQ(runner_->cleared, 1);
  EXPECT_FALSE(state_->snapshotProviderRuntime().canonical);
}

TEST_F(ProviderStateTest, GetProviderStateWithoutCredential) {
  state_->ConfigureProvider(APIKeySettings(""));
  // An empty mutation id and a null patch make this a plain read. The answer carries the operation
  // id and leaves MutationID empty.
  state_->dispatchProviderStateWithAccess(Background(), "op1", "", "", nullptr, "", nullptr,
                                          Hooks());
  const auto* ev = EventAt<protocol::EventProviderState>(0);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->ID, "op1");
  EXPECT_TRUE(ev->MutationID.empty());
  EXPECT_FALSE(ev->Summary.Configured);
  EXPECT_FALSE(ev->Summary.QuotaBlocked);
}

TEST_F(ProviderStateTest, CommittedMutationPublishesItsRevision) {
  Mutate("op1", "m1", {.Token = "tok", .Username = "alice"});
  ASSERT_EQ(events_.size(), 1u);
  const auto* ev = EventAt<protocol::EventProviderState>(0);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->ID, "op1");
  EXPECT_EQ(ev->MutationID, "m1");
  // The first commit in a fresh home gets revision 1, and the event and its summary agree on it.
  EXPECT_EQ(ev->CommittedRevision, 1u);
  EXPECT_TRUE(ev->Summary.Configured);
  EXPECT_TRUE(ev->Summary.Canonical);
  EXPECT_EQ(ev->Summary.Revision, 1u);
  EXPECT_EQ(state_->halvikAIAuthSnapshot().Token, "tok");
  // The maintenance work taken for the commit is released exactly once.
  EXPECT_EQ(released_, 1);
  EXPECT_EQ(signals_, 1);
}

TEST_F(ProviderStateTest, MaintenanceRefusalCommitsNothingAndStillSignals) {
  maintenance_ = NewError("REMOTE_MAINTENANCE");
  Mutate("op1", "m1", {.Token = "tok"});
  // The refusal goes through its own hook and not through the event list, which stays empty.
  EXPECT_EQ(maintenanceErrors_, std::vector<std::string>{"op1:REMOTE_MAINTENANCE"});
  EXPECT_TRUE(events_.empty());
  EXPECT_FALSE(Config());
  // The catalogue callback fires even though nothing was committed, so a signal does not prove
  // that the settings changed.
  EXPECT_EQ(signals_, 1);
}

TEST_F(ProviderStateTest, PersonalTokenWithoutVerifierIsRefusedUnlessReplayed) {
  int verified = 0;
  // Accepts the token "tok" alone and counts its calls; an empty Error means success.
  auto verify = [&verified](const Context&, std::string_view token) {
    ++verified;
    return token == "tok" ? Error() : NewError("token_not_owned");
  };
  Mutate("op1", "p1", {.Token = "tok"}, "alice", verify);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(verified, 1);

  // The same mutation again without a verifier answers from its receipt.
  Mutate("op2", "p1", {.Token = "tok"}, "alice");
  ASSERT_EQ(events_.size(), 2u);
  const auto* replay = EventAt<protocol::EventProviderState>(1);
  ASSERT_NE(replay, nullptr);
  EXPECT_TRUE(replay->Replayed);
  // A replay reports the revision of the first commit and does not create a second one.
  EXPECT_EQ(replay->CommittedRevision, 1u);

  struct Case {
    std::string name;
    protocol::VerifyPersonalTokenFunc verify;
    std::string code;
  };
  const Case cases[] = {
      {"no verifier", nullptr, "personal_verification_unavailable"},
      {"verifier refuses", verify, "provider_update_failed"},
  };
  // The pre-increment gives the ids "p3" and "p4". They must differ from "p1", or its receipt
  // could answer them before verification is reached.
  int n = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mutate("op", "p" + std::to_string(++n), {.Token = "other"}, "alice", c.verify);
    // With no events the index wraps to a huge value, and EventAt then returns null instead of
    // reading out of range.
    const auto* err = EventAt<protocol::EventError>(events_.size() - 1);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->ID, "op");
    EXPECT_EQ(err->Code, c.code);
  }
  EXPECT_EQ(state_->halvikAIAuthSnapshot().Token, "tok");
}

TEST_F(ProviderStateTest, UncertainCommitReportsCommitUnknownThenError) {
  config::internal::SetUserConfigDirSyncForTest(
      [](std::string_view) { return NewError("flush failed"); });
  Mutate("op1", "m1", {.Token = "tok"});
  // The hook is global, so it is put back before the assertions: a failing ASSERT leaves the test
  // at once and would let the failure leak into later tests.
  config::internal::SetUserConfigDirSyncForTest(nullptr);
  ASSERT_EQ(events_.size(), 2u);
  const auto* state = EventAt<protocol::EventProviderState>(0);
  ASSERT_NE(state, nullptr);
  EXPECT_TRUE(state->CommitUnknown);
  // The state event has no operation id and is matched by its mutation id; the error that follows
  // answers the operation itself.
  EXPECT_TRUE(state->ID.empty());
  EXPECT_EQ(state->MutationID, "m1");
  const auto* err = EventAt<protocol::EventError>(1);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->ID, "op1");
  EXPECT_EQ(err->Code, "commit_unknown");
  // The text of the sync failure, "flush failed", is not passed on to the client.
  EXPECT_EQ(err->Message, "commit unknown");
}

TEST_F(ProviderStateTest, ConfigureWithoutCredentialAndClearKeepModel) {
  state_->ConfigureProvider(APIKeySettings("", "m-no-key"));
  json::Value s = state_->ProviderSummary();
  EXPECT_EQ(s["configured"], false);
  EXPECT_EQ(s["auth_type"], "api_key");
  EXPECT_EQ(s["api_base"], "https://llm.example.test/v1");
  EXPECT_EQ(s["model"], "m-no-key");
  // Pins the number of summary fields, so adding or removing one means changing this test too.
  EXPECT_EQ(s.size(), 13u);

  state_->ConfigureProvider(APIKeySettings("sk", "m2"));
  EXPECT_EQ(state_->ProviderSummary()["configured"], true);
  state_->ClearProvider();
  s = state_->ProviderSummary();
  EXPECT_EQ(s["configured"], false);
  EXPECT_EQ(s["model"], "m2");
  EXPECT_EQ(runner_->cleared, 1);
  // The runner hears of the model even when the settings have no key, unlike the prepared publish,
  // which clears it.
  EXPECT_EQ(runner_->configured, (std::vector<std::string>{"m-no-key", "m2"}));
  // Two configure calls and one clear, with one signal each.
  EXPECT_EQ(signals_, 3);
}

TEST_F(ProviderStateTest, SummaryNeverShowsCredentials) {
  ProviderConfig cfg = AccountSettings("account-secret");
  // Both credentials contain the word "secret", so a single search at the end covers them.
  ProviderConfig key_profile = APIKeySettings("profile-secret");
  cfg.ProviderProfiles["api_key"] = key_profile;
  state_->ConfigureProvider(cfg);
  json::Value s = state_->ProviderSummary();
  // The account is active, so the top-level key is empty; the stored profile still has one.
  EXPECT_EQ(s["has_api_key"], true);
  EXPECT_EQ(s["halvikai_logged_in"], true);
  EXPECT_EQ(s["halvikai_username"], "alice");
  ASSERT_TRUE(s["provider_profiles"].is_object());
  EXPECT_EQ(s["provider_profiles"]["api_key"]["configured"], true);
  // The test stored no "halvikai" profile; this entry reflects the active account settings.
  EXPECT_EQ(s["provider_profiles"]["halvikai"]["configured"], true);
  EXPECT_EQ(s["provider_profiles"]["halvikai"]["has_api_key"], false);
  Result<std::string> text = json::Marshal(s);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find("secret"), std::string::npos) << *text;

  state_->ConfigureProvider(ProviderConfig{});
  // Empty settings give null here, not an empty object.
  EXPECT_TRUE(state_->ProviderSummary()["provider_profiles"].is_null());
}

TEST_F(ProviderStateTest, SetProviderMetadataReadsTheCommitState) {
  state_->SetProviderMetadata(APIKeySettings("sk"));
  // Without a stored commit state the revision is 0 and the settings are not canonical.
  EXPECT_EQ(state_->snapshotProviderRuntime().revision, 0u);
  EXPECT_FALSE(state_->snapshotProviderRuntime().canonical);
  EXPECT_FALSE(state_->providerRuntime().first);  // the provider is not built

  WriteConfig(R"({"version":1,"provider_state":{"schema":1,"revision":4}})");
  state_->SetProviderMetadata(APIKeySettings("sk"));
  EXPECT_EQ(state_->snapshotProviderRuntime().revision, 4u);
  EXPECT_TRUE(state_->snapshotProviderRuntime().canonical);

  WriteConfig(R"({"version":1,"provider_state":{"schema":2,"revision":9}})");
  state_->SetProviderMetadata(APIKeySettings("sk", "m3"));
  // A commit state with schema 2 is not adopted: the revision stays 4, not 9, and the canonical
  // flag stays set, while the new settings with model "m3" are still taken over.
  EXPECT_EQ(state_->snapshotProviderRuntime().revision, 4u);
  EXPECT_TRUE(state_->snapshotProviderRuntime().canonical);
  EXPECT_EQ(state_->snapshotProviderRuntime().config.Model, "m3");
}

// Token and user name come from the "halvikai" profile, not from the top-level account, but the
// base address stays the top-level one, so the profile's gateway address is not used.
TEST_F(ProviderStateTest, AccountSnapshotPrefersTheProfileTokenWithTopLevelBase) {
  ProviderConfig cfg = APIKeySettings("sk");
  cfg.HalvikAI = config::HalvikAIAuthConfig{.Token = "top", .Username = "top-user"};
  ProviderConfig account = AccountSettings("profile-token");
  cfg.ProviderProfiles["halvikai"] = account;
  state_->ConfigureProvider(cfg);
  tools::HalvikAIAuth auth = state_->halvikAIAuthSnapshot();
  EXPECT_EQ(auth.Token, "profile-token");
  EXPECT_EQ(auth.Username, "alice");
  EXPECT_EQ(auth.APIBase, "https://llm.example.test/v1");
}

}  // namespace
}  // namespace quelt::agent
