/*
 * Tests the provider save at two levels. The fixture tests send whole "save_provider_config"
 * requests through an agent and compare three things: the answer event, the settings in
 * config.json and the provider the agent runs. One fixture has no catalogue runtime, the other
 * serves a catalogue from a fake gateway and must wait for its refresh before saving. The plain
 * tests at the end call the key, model and capability functions directly with tables of cases,
 * where the expected value of a row shows which rule decided.
 */
#include "agent/local_provider_config.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/model/model_capabilities.h"
#include "agent/model/model_catalog_runtime.h"
#include "agent/model/model_policy.h"
#include "agent/model/model_selection.h"
#include "agent/testing/agent_test_home.h"
#include "agent/testing/model_catalog_runtime_test_fixture.h"
#include "base/clock.h"
#include "base/file.h"
#include "config/provider_store.h"
#include "config/user_config.h"
#include "modelcatalog/service.h"
#include "modelinfo/modelinfo.h"
#include "protocol/settings_events.h"
#include "protocol/turn_events.h"
#include "session/sqlite_store.h"
#include "testutil/fake_model_gateway.h"

namespace quelt::agent {
namespace {

using testing::EventJSON;

// Two third-party entries; "a" is selected.
constexpr std::string_view kAPIKeySettings = R"({
  "auth_type": "api_key", "active_provider_id": "a", "api_key": "sk-a",
  "api_base": "https://llm.example.com/v1", "api_type": "openai", "model": "m-a",
  "third_party_providers": [
    {"id": "a", "name": "A", "connection_mode": "custom", "api_key": "sk-a",
     "api_base": "https://llm.example.com/v1", "api_type": "openai", "model": "m-a"},
    {"id": "b", "name": "B", "connection_mode": "custom", "api_key": "sk-b",
     "api_base": "https://other.example.com/v1", "api_type": "anthropic", "model": "m-b"}]})";

// Reports a parse failure with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The caller then goes on with whatever was read.
config::ProviderConfig settingsFrom(std::string_view text) {
  config::ProviderConfig cfg;
  Error err = json::Unmarshal(text, &cfg);
  EXPECT_FALSE(err) << err.Message();
  return cfg;
}

// The agent of a test home (built by the test) and its provider settings as config.json holds
// them.
class ProviderSaveTest : public testing::AgentHomeTest {
 protected:
  void TearDown() override {
    // Dropped before the database under the test home is closed, so the fixture no longer holds an
    // agent on it.
    agent.reset();
    session::CloseDatabase(home->Join("sessions")).IgnoreError();
  }

  // The agent runs these settings, which config.json holds as well.
  void Run(const config::ProviderConfig& provider) {
    // The file and the agent are set separately because a save uses both: a normalise request
    // starts from the stored settings, while the catalogue is that of the running provider.
    // Setting one alone would let the two disagree.
    config::UpdateResult saved =
        config::UpdateUserConfig(home->Path(), [&](config::UserConfig& doc) {
          // Replaces just the provider section; the rest of the document stays as it was loaded.
          doc.Provider = provider;
          return Error();
        });
    ASSERT_FALSE(saved.Err) << saved.Err.Message();
    agent->providerState().ConfigureProvider(provider);
  }

  // Submits "save_provider_config" as a front end writes it and waits for its answer.
  EventPtr Save(std::string_view op_json) {
    // Building the request from JSON means that flags a test leaves out keep their defaults, as
    // they would for a front end that omits them.
    auto op = std::make_unique<protocol::OpSaveProviderConfig>();
    Error err = json::Unmarshal(op_json, op.get());
    EXPECT_FALSE(err) << err.Message();
    auto answer = agent->Request(Background(), std::move(op));
    EXPECT_TRUE(answer.ok()) << answer.err().Message();
    // A null event makes the caller's dynamic_cast null too, so its own assertion fails instead of
    // a crash.
    return answer.ok() ? *answer : nullptr;
  }

  // The provider settings of config.json as the program reads them back.
  config::ProviderConfig Saved() {
    Result<config::UserConfig> doc = config::LoadUserConfig(home->Path());
    EXPECT_TRUE(doc.ok()) << doc.err().Message();
    // A file without a provider section reads as default settings, so a test comparing the model
    // sees an empty string.
    if (!doc.ok() || !doc->Provider) return {};
    return *doc->Provider;
  }

  // Created by the derived fixtures, since they differ in whether the agent gets a catalogue
  // runtime.
  std::shared_ptr<Agent> agent;
};

class SaveProviderConfigTest : public ProviderSaveTest {
 protected:
  void SetUp() override {
    ProviderSaveTest::SetUp();
    // No provider and no catalogue are given, so whatever provider the agent reports later comes
    // from Install or from a save.
    agent = NewAgentWithOptions(cfg, nullptr, {}, {}, Options{});
    // Counts leases taken and given back, and can be told to refuse, which lets the tests check
    // the handler's lease on each way out.
    gate = std::make_shared<testing::CountingMaintenanceGate>();
    agent->SetMaintenanceGate(gate);
  }

  void Install(std::string_view settings) { Run(settingsFrom(settings)); }

  // Fixes the request id to "s1", so a request checked with this helper must carry that id. A
  // failed ASSERT returns from the helper only; the calling test continues.
  static void ExpectError(const EventPtr& event, std::string_view code, std::string_view message) {
    const auto* err = dynamic_cast<const protocol::EventError*>(event.get());
    ASSERT_NE(err, nullptr) << EventJSON(event);
    EXPECT_EQ(err->ID, "s1");
    EXPECT_EQ(err->Code, code);
    EXPECT_EQ(err->Message, message);
  }

  // Raw bytes show even a rewrite that would parse to equal settings. An unreadable file gives an
  // empty string.
  std::string ConfigBytes() {
    Result<std::string> data = ReadFile(config::UserConfigPath(home->Path()));
    return data.ok() ? *data : "";
  }

  std::shared_ptr<testing::CountingMaintenanceGate> gate;
};

TEST_F(SaveProviderConfigTest, SavesWritesThenPublishesALocalRevision) {
  // Planted so that its removal can be checked after the save.
  ASSERT_FALSE(WriteFile(config::DesktopProviderConfigPath(home->Path()), "{}", 0600));
  EventPtr answer =
      Save(std::string(R"({"id":"s1","config":)") + std::string(kAPIKeySettings) + "}");
  const auto* state = dynamic_cast<const protocol::EventProviderState*>(answer.get());
  ASSERT_NE(state, nullptr) << EventJSON(answer);
  EXPECT_EQ(state->ID, "s1");
  // An empty mutation id and revision 0 mark a local commit, in contrast to the account
  // transaction's numbered revisions.
  EXPECT_TRUE(state->MutationID.empty());
  EXPECT_EQ(state->CommittedRevision, 0u);
  EXPECT_FALSE(state->Replayed || state->SeedSkipped || state->CommitUnknown);
  EXPECT_TRUE(state->Summary.Configured);
  EXPECT_FALSE(state->Summary.Canonical);
  EXPECT_EQ(state->Summary.Revision, 0u);
  EXPECT_EQ(state->Summary.AuthType, "api_key");
  EXPECT_EQ(state->Summary.DefaultModel, "m-a");
  // The sample keys share the prefix "sk-", so one search of the serialised event covers the
  // top-level key and both entries.
  EXPECT_EQ(EventJSON(answer).find("sk-"), std::string::npos) << "no key in the answer";

  config::ProviderConfig saved = Saved();
  EXPECT_EQ(saved.AuthType, "api_key");
  EXPECT_EQ(saved.Model, "m-a");
  ASSERT_EQ(saved.ThirdPartyProviders.size(), 2u);
  // The entry that is not selected must keep its place and its key as well.
  EXPECT_EQ(saved.ThirdPartyProviders[1].APIKey, "sk-b");
  EXPECT_FALSE(Stat(config::DesktopProviderConfigPath(home->Path())).ok())
      << "the legacy desktop file goes once config.json holds the settings";

  // The agent started without a provider, so this can only become true through the save.
  EXPECT_TRUE(agent->ProviderConfigured());
  EXPECT_EQ(agent->Model(), "m-a");
  providerRuntimeSnapshot now = agent->providerState().snapshotProviderRuntime();
  EXPECT_FALSE(now.canonical);
  EXPECT_EQ(now.revision, 0u);
  EXPECT_EQ(now.config.ActiveProviderID, "a");
  // Exactly one lease for one request, and it is back by the time the answer has arrived.
  EXPECT_EQ(gate->taken.load(), 1);
  EXPECT_EQ(gate->released.load(), 1);
}

TEST_F(SaveProviderConfigTest, PreservedKeysFollowIdAPITypeAndBase) {
  Install(kAPIKeySettings);
  // "a" comes back without its key and with trailing slashes on its base; the front end sent
  // another top-level key, which the selected entry's key replaces.
  EventPtr answer = Save(R"({"id":"s1","preserve_api_keys":true,"config":{
      "auth_type":"api_key","active_provider_id":"a","api_key":"sk-typed",
      "api_base":"https://llm.example.com/v1","api_type":"openai","model":"m-a2",
      "third_party_providers":[
        {"id":"a","name":"A","connection_mode":"custom",
         "api_base":"https://llm.example.com/v1//","api_type":"openai","model":"m-a2"},
        {"id":"b","name":"B","connection_mode":"custom","api_key":"sk-b-new",
         "api_base":"https://other.example.com/v1","api_type":"anthropic","model":"m-b"}]}})");
  ASSERT_NE(dynamic_cast<const protocol::EventProviderState*>(answer.get()), nullptr)
      << EventJSON(answer);
  config::ProviderConfig saved = Saved();
  ASSERT_EQ(saved.ThirdPartyProviders.size(), 2u);
  // Trimming turns ".../v1//" into ".../v1", which equals the stored base, so entry "a" gets
  // "sk-a" back.
  EXPECT_EQ(saved.ThirdPartyProviders[0].APIKey, "sk-a");
  EXPECT_EQ(saved.ThirdPartyProviders[1].APIKey, "sk-b-new") << "a sent key is kept";
  EXPECT_EQ(saved.APIKey, "sk-a");
  // The form says "m-a2" where the installed settings say "m-a", so a save that did nothing would
  // be noticed.
  EXPECT_EQ(saved.Model, "m-a2");
  EXPECT_EQ(agent->Model(), "m-a2");
}

TEST_F(SaveProviderConfigTest, AKeyNeverMovesToAnotherAPITypeOrWithoutThePreserveFlag) {
  Install(kAPIKeySettings);
  const std::string before = ConfigBytes();
  // Entry "b" keeps its id and base but changes from "anthropic" to "openai" and sends no key. The
  // stored "sk-b" is therefore not given back, and validation refuses the entry by name.
  const std::string form = R"({
      "auth_type":"api_key","active_provider_id":"a","api_key":"sk-a",
      "api_base":"https://llm.example.com/v1","api_type":"openai","model":"m-a",
      "third_party_providers":[
        {"id":"a","name":"A","connection_mode":"custom","api_key":"sk-a",
         "api_base":"https://llm.example.com/v1","api_type":"openai","model":"m-a"},
        {"id":"b","name":"B","connection_mode":"custom",
         "api_base":"https://other.example.com/v1","api_type":"openai","model":"m-b"}]})";
  ExpectError(Save(R"({"id":"s1","preserve_api_keys":true,"config":)" + form + "}"),
              "invalid_provider_config", "供应商 B 缺少 API Key 或主模型");
  // Here the endpoint matches the stored one exactly, so the missing preserve flag is the one
  // reason that "a" stays without a key.
  const std::string same_type = R"({
      "auth_type":"api_key","active_provider_id":"a","api_key":"sk-a",
      "api_base":"https://llm.example.com/v1","api_type":"openai","model":"m-a",
      "third_party_providers":[
        {"id":"a","name":"A","connection_mode":"custom",
         "api_base":"https://llm.example.com/v1","api_type":"openai","model":"m-a"}]})";
  ExpectError(Save(R"({"id":"s1","config":)" + same_type + "}"), "invalid_provider_config",
              "供应商 A 缺少 API Key 或主模型");
  EXPECT_EQ(ConfigBytes(), before) << "a refused save writes nothing";
  EXPECT_EQ(agent->Model(), "m-a");
}

TEST_F(SaveProviderConfigTest, FormsThatCannotBeReadOrValidatedAreRefused) {
  Install(kAPIKeySettings);
  const std::string before = ConfigBytes();
  struct Case {
    std::string name;
    // Edits the request object directly, because a list that is not valid JSON could not be
    // embedded in the request text that Save parses.
    std::function<void(protocol::OpSaveProviderConfig&)> edit;
    // Empty means the wording belongs to the JSON reader; the loop then just looks for the
    // offending key "bogus" in it.
    std::string message;
  };
  const std::vector<Case> cases = {
      {"list that is not JSON",
       [](protocol::OpSaveProviderConfig& op) {
         // Fails when the form is written as JSON, before any settings are read, and so gives the
         // fixed text.
         op.Config.ThirdPartyProviders = json::RawMessage("[{not json");
       },
       "invalid provider config"},
      {"unknown key in a custom model's reasoning",
       [](protocol::OpSaveProviderConfig& op) {
         // Valid JSON, so this one gets past marshalling and is refused by the strict reading of
         // custom models.
         op.Config.CustomModels = {
             {.ID = "mine", .Reasoning = json::RawMessage(R"({"bogus":true})")}};
       },
       ""},
      {"unknown API type",
       [](protocol::OpSaveProviderConfig& op) {
         // Decodes without trouble, since the type is just a string there; validation is what
         // rejects "grpc".
         op.Config = {.AuthType = "api_key",
                      .APIKey = "sk",
                      .APIBase = "https://x.example/v1",
                      .APIType = "grpc",
                      .Model = "m"};
       },
       "invalid_provider_api_type"},
      {"endpoint with user information",
       [](protocol::OpSaveProviderConfig& op) {
         op.Config = {.AuthType = "api_key",
                      .APIKey = "sk",
                      .APIBase = "https://user:pw@x.example/v1",
                      .APIType = "openai",
                      .Model = "m"};
       },
       "invalid_provider_endpoint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto op = std::make_unique<protocol::OpSaveProviderConfig>();
    op->ID = "s1";
    c.edit(*op);
    Result<EventPtr> answer = agent->Request(Background(), std::move(op));
    ASSERT_TRUE(answer.ok()) << answer.err().Message();
    const auto* err = dynamic_cast<const protocol::EventError*>(answer->get());
    ASSERT_NE(err, nullptr) << EventJSON(*answer);
    // The cases fail at different stages but share one code, so the message is what tells them
    // apart.
    EXPECT_EQ(err->Code, "invalid_provider_config");
    if (!c.message.empty()) {
      EXPECT_EQ(err->Message, c.message);
    } else {
      EXPECT_NE(err->Message.find("bogus"), std::string::npos) << err->Message;
    }
  }
  EXPECT_EQ(ConfigBytes(), before);
  // Equality is enough here: the requests all finished, so a lease still held would leave the
  // released count behind.
  EXPECT_EQ(gate->taken.load(), gate->released.load()) << "every refusal ends its work";
}

TEST_F(SaveProviderConfigTest, CommitFailuresKeepTheProviderAndTheFile) {
  Install(kAPIKeySettings);
  const std::string account_owned =
      R"({"version":1,"provider_state":{"schema":1,"revision":4},"provider":)" +
      std::string(kAPIKeySettings) + "}";
  // Written straight to disk after Install, so the agent keeps running "m-a" while the file now
  // carries an account-owned provider state at revision 4.
  ASSERT_FALSE(WriteFile(config::UserConfigPath(home->Path()), account_owned, 0600));
  struct Case {
    std::string name, op;
  };
  // The first form passes the form checks, so its refusal comes from the commit. The second sends
  // an empty config, which is not decoded at all because the normalise flag is set.
  const std::vector<Case> cases = {
      {"the account transaction owns the provider state",
       R"({"id":"s1","config":{"auth_type":"api_key","api_key":"sk-new",
           "api_base":"https://llm.example.com/v1","api_type":"openai","model":"m-new"}})"},
      {"API-key provider asked for catalogue normalisation",
       R"({"id":"s1","normalize_model_selection":true,"config":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Different reasons give one code and one text; the specific reason goes to the log.
    ExpectError(Save(c.op), "provider_update_failed", kProviderUpdateFailedMessage);
    EXPECT_EQ(ConfigBytes(), account_owned);
    // Checked along with the file, because a failed commit must not put the new provider in force
    // either.
    EXPECT_EQ(agent->Model(), "m-a");
  }
}

TEST_F(SaveProviderConfigTest, NormalisationWithoutACatalogueFails) {
  Install(kAPIKeySettings);
  // An API-key provider has no catalogue to choose from, so asking to normalise it is an error,
  // not a no-op.
  ExpectError(Save(R"({"id":"s1","normalize_model_selection":true,"config":{}})"),
              "provider_update_failed", kProviderUpdateFailedMessage);
  // The account provider could be normalised, but this fixture's agent was given no catalogue
  // runtime, so there is no snapshot to choose from.
  Install(R"({"auth_type":"halvikai","halvikai":{"token":"tok","username":"u"},
              "api_base":"https://api.halvikai.com/v1","model":"whatever"})");
  const std::string before = ConfigBytes();
  ExpectError(Save(R"({"id":"s1","normalize_model_selection":true,"config":{}})"),
              "provider_update_failed", kProviderUpdateFailedMessage);
  EXPECT_EQ(ConfigBytes(), before);
}

TEST_F(SaveProviderConfigTest, AccountModelIsKeptAsTypedWithoutACatalogueSnapshot) {
  // Same lack of a catalogue as in the normalise test, but without the flag. The correction step
  // then returns early without an error, and the save goes through with the typed model.
  EventPtr answer = Save(R"({"id":"s1","config":{"auth_type":"halvikai",
      "halvikai":{"token":"tok","username":"u"},"api_base":"https://api.halvikai.com/v1",
      "api_type":"openai","model":"typed-model"}})");
  const auto* state = dynamic_cast<const protocol::EventProviderState*>(answer.get());
  ASSERT_NE(state, nullptr) << EventJSON(answer);
  EXPECT_EQ(state->Summary.AuthType, "halvikai");
  EXPECT_EQ(state->Summary.Username, "u");
  EXPECT_EQ(Saved().Model, "typed-model");
  EXPECT_EQ(agent->Model(), "typed-model");
}

TEST_F(SaveProviderConfigTest, MaintenanceRefusalAnswersAndWritesNothing) {
  Install(kAPIKeySettings);
  const std::string before = ConfigBytes();
  // The handler asks for its lease before looking at the form. The form sent here is complete, so
  // the error can be traced to the gate and not to validation.
  gate->refusal = "REMOTE_MAINTENANCE";
  ExpectError(Save(R"({"id":"s1","config":{"auth_type":"api_key","api_key":"sk-new",
      "api_base":"https://llm.example.com/v1","api_type":"openai","model":"m-new"}})"),
              "REMOTE_MAINTENANCE", "REMOTE_MAINTENANCE");
  EXPECT_EQ(ConfigBytes(), before);
  EXPECT_EQ(agent->Model(), "m-a");
}

// ---- With the agent's catalogue runtime on the fake gateway ----

class SaveProviderConfigCatalogTest : public ProviderSaveTest {
 protected:
  void SetUp() override {
    ProviderSaveTest::SetUp();
    auto gateway = testutil::StartFakeModelGateway();
    ASSERT_TRUE(gateway.ok()) << gateway.err().Message();
    gateway_ = std::move(*gateway);
    // Catalogue models are called over plain OpenAI-compatible providers here; the built-in
    // "auto" model is prepared with this builder when this process has not prepared it yet.
    testing::UseGatewayProviders();
  }
  void TearDown() override {
    // The agent goes first, then the builder is reset. It is set through a free function, not on
    // the agent, so it would otherwise stay in place for later tests.
    ProviderSaveTest::TearDown();
    setCatalogProviderBuilder(nullptr);
  }

  // Builds the agent with a catalogue runtime of the gateway serving `document`, runs the account
  // provider of the gateway (stored in config.json with `stored_model`) and waits for the
  // catalogue's first refresh.
  void Start(const std::string& document, const std::string& stored_model) {
    // Served before the runtime exists, so the first refresh already finds this document.
    gateway_->ServeCatalog(document);
    runtime_ = NewCatalogRuntime(CatalogRuntimeOptions{
        home->Path(), testing::GatewayCatalogService(gateway_->Origin(), home->Path(), &clock_)});
    Options options;
    // The fixture keeps its own reference, because it later waits on the same runtime and reads
    // its state.
    options.Catalog = runtime_;
    agent = NewAgentWithOptions(cfg, nullptr, {}, {}, std::move(options));

    config::ProviderConfig account = testing::AccountAt(gateway_->Origin());
    account.Model = stored_model;
    // Run uses ASSERT, which leaves Run alone; this check makes a failure there stop Start as
    // well.
    ASSERT_NO_FATAL_FAILURE(Run(account));
    // A save made before the refresh finished could find no snapshot and keep the typed model,
    // making the result depend on timing.
    testing::AwaitFirstRefresh(*runtime_);
  }

  // How runs of the running provider execute now.
  std::string ExecutionMode() {
    providerRuntimeSnapshot s =
        withCatalogSnapshot(runtime_.get(), agent->providerState().snapshotProviderRuntime());
    // Gives mode and reason joined by "/", so a working catalogue with no reason reads "catalog/"
    // and an empty one "auto_fallback/catalog_empty". No execution state at all gives an empty
    // string.
    return s.catalogExecution ? s.catalogExecution->Mode + "/" + s.catalogExecution->Reason : "";
  }

  std::string SavedModel() { return Saved().Model; }
  // The account form a front end sends, with the gateway's base.
  std::string AccountForm(const std::string& model) {
    // The model is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
    return R"({"id":"s1","config":{"auth_type":"halvikai",
        "halvikai":{"token":"tok-1","username":"alice"},"api_base":")" +
           gateway_->Origin() + R"(/v1","api_type":"openai","model":")" + model + R"("}})";
  }

  // Declared before the runtime, whose service holds its address. Members are destroyed in reverse
  // order, so the clock outlives the fixture's reference to the runtime.
  FakeClock clock_;
  std::unique_ptr<testutil::FakeModelGateway> gateway_;
  std::shared_ptr<catalogRuntime> runtime_;
};

TEST_F(SaveProviderConfigCatalogTest, AModelTheCatalogueDoesNotListIsReplaced) {
  // "zzz" is not in the list, so it has to be replaced. "b" and "c" tie at 0.5x below "a" at 2x,
  // which also tests how a tie is settled.
  Start(testutil::CatalogDocumentJSON({testing::RatedModel("a", "2x"),
                                       testing::RatedModel("b", "0.5x"),
                                       testing::RatedModel("c", "0.5x")}),
        "zzz");
  ASSERT_EQ(ExecutionMode(), "catalog/");

  // Asked to normalise, the stored settings are committed again with the catalogue's model.
  EventPtr answer = Save(R"({"id":"s1","normalize_model_selection":true,"config":{}})");
  ASSERT_NE(dynamic_cast<const protocol::EventProviderState*>(answer.get()), nullptr)
      << EventJSON(answer);
  EXPECT_EQ(SavedModel(), "b") << "the first of the two cheapest callable models";
  // The running agent must follow the corrected model, not the "zzz" it was started with.
  EXPECT_EQ(agent->Model(), "b");
}

TEST_F(SaveProviderConfigCatalogTest, SavedAccountModelFollowsTheCatalogue) {
  Start(testutil::CatalogDocumentJSON(
            {testing::RatedModel("a", "2x"), testing::RatedModel("b", "0.5x")}),
        "a");
  ASSERT_EQ(ExecutionMode(), "catalog/");
  struct Case {
    std::string typed, want;
  };
  // The save publishes a provider of the public gateway, whose catalogue this runtime does not
  // serve; each case runs on the provider of the gateway again.
  const std::vector<Case> cases = {{"a", "a"}, {"not-listed", "b"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    agent->providerState().ConfigureProvider(testing::AccountAt(gateway_->Origin()));
    testing::AwaitFirstRefresh(*runtime_);
    // Guards the first case in particular: a fallback would keep "a" as well, and the case would
    // pass without the catalogue having been asked.
    ASSERT_EQ(ExecutionMode(), "catalog/");
    EventPtr answer = Save(AccountForm(c.typed));
    ASSERT_NE(dynamic_cast<const protocol::EventProviderState*>(answer.get()), nullptr)
        << EventJSON(answer);
    EXPECT_EQ(SavedModel(), c.want);
  }
}

TEST_F(SaveProviderConfigCatalogTest, AnEmptyCatalogueFallsBackAndKeepsTheModelAsTyped) {
  // The built-in model must have been prepared without an error, since the fallback checked below
  // depends on it.
  ASSERT_FALSE(fallbackAuto().err) << fallbackAuto().err.Message();
  Start(testutil::CatalogDocumentJSON({}), "zzz");
  ASSERT_EQ(ExecutionMode(), "auto_fallback/catalog_empty");
  // The form does not ask to normalise, so the "auto_fallback" mode ends the correction before a
  // model is chosen.
  EventPtr answer = Save(AccountForm("typed-model"));
  ASSERT_NE(dynamic_cast<const protocol::EventProviderState*>(answer.get()), nullptr)
      << EventJSON(answer);
  EXPECT_EQ(SavedModel(), "typed-model");
}

// ---- Pieces of the save, without an agent ----

TEST(PreserveProviderAPIKeys, RestoresOnlyForTheSameEndpoint) {
  // preserveProviderAPIKeys expects the current settings in normal form, so the test normalises
  // them as the save does.
  const config::ProviderConfig current = settingsFrom(kAPIKeySettings).Normalized();
  struct Case {
    std::string name;
    config::ThirdPartyProvider entry;
    std::string want_key;
  };
  const std::vector<Case> cases = {
      {"same id, type and base",
       {.ID = "a", .APIBase = "https://llm.example.com/v1", .APIType = "openai"},
       "sk-a"},
      {"bases differ by trailing slashes",
       {.ID = "a", .APIBase = "https://llm.example.com/v1///", .APIType = "openai"},
       "sk-a"},
      {"another API type",
       {.ID = "a", .APIBase = "https://llm.example.com/v1", .APIType = "anthropic"},
       ""},
      {"another base",
       {.ID = "a", .APIBase = "https://evil.example.com/v1", .APIType = "openai"},
       ""},
      {"unknown id", {.ID = "c", .APIBase = "https://llm.example.com/v1", .APIType = "openai"}, ""},
      {"a sent key stays",
       {.ID = "a",
        .APIKey = "sk-sent",
        .APIBase = "https://llm.example.com/v1",
        .APIType = "openai"},
       "sk-sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The account auth type makes the function stop after the entries, which isolates the
    // per-entry rule from the copying of the top-level key.
    config::ProviderConfig candidate{.AuthType = "halvikai", .ThirdPartyProviders = {c.entry}};
    preserveProviderAPIKeys(candidate, current);
    EXPECT_EQ(candidate.ThirdPartyProviders[0].APIKey, c.want_key);
    EXPECT_EQ(candidate.APIKey, "") << "only an api_key candidate takes the entry's key";
  }
}

TEST(PreserveProviderAPIKeys, TopLevelKeyFollowsTheSelectedEntry) {
  const config::ProviderConfig current = settingsFrom(kAPIKeySettings).Normalized();
  // The selected entry "b" arrives without a key. It first gets "sk-b" back, and then the
  // top-level "sk-typed" is replaced by it. With the two steps swapped, the top-level key would
  // end up empty.
  config::ProviderConfig candidate{
      .AuthType = "api_key",
      .APIKey = "sk-typed",
      .ActiveProviderID = "b",
      .ThirdPartyProviders = {{.ID = "a", .APIKey = "sk-a2"},
                              {.ID = "b",
                               .APIBase = "https://other.example.com/v1",
                               .APIType = "anthropic"}},
  };
  preserveProviderAPIKeys(candidate, current);
  EXPECT_EQ(candidate.APIKey, "sk-b");

  // No entry has this id, so the search for the selected entry finds nothing to copy.
  candidate.ActiveProviderID = "none";
  candidate.APIKey = "sk-typed";
  preserveProviderAPIKeys(candidate, current);
  EXPECT_EQ(candidate.APIKey, "sk-typed") << "no selected entry leaves the key alone";

  // Entry "a" exists and holds "sk-a2", so the leading space in the auth type is the one thing
  // that prevents the copy.
  candidate.AuthType = " api_key";
  candidate.ActiveProviderID = "a";
  preserveProviderAPIKeys(candidate, current);
  EXPECT_EQ(candidate.APIKey, "sk-typed") << "the auth type must be exactly api_key";
}

TEST(NormalizeLocalProviderModel, TheRunningCatalogueCorrectsTheAccountModel) {
  // An empty snapshot is enough, because the function tests only whether one is present and leaves
  // its contents to the choose callback.
  auto catalog_snapshot = std::make_shared<const modelcatalog::Snapshot>();
  auto execution = [](std::string mode) {
    return std::make_shared<const protocol::CatalogExecution>(
        protocol::CatalogExecution{.Mode = std::move(mode)});
  };
  struct Case {
    std::string name;
    std::string auth_type;
    // Normalising skips the checks that would keep the typed model, so a row with "auto_fallback"
    // gives "cheap" with it and "typed" without it.
    bool normalize;
    bool enabled;
    bool has_snapshot;
    std::string mode;
    bool refuse;
    std::string want_model;
    // Holds the code of a catalogue refusal or the full message of another error; empty means
    // success.
    std::string want_err;
  };
  const std::vector<Case> cases = {
      {"not listed: replaced", "halvikai", false, true, true, "catalog", false, "cheap", ""},
      {"auto_fallback keeps the typed model", "halvikai", false, true, true, "auto_fallback", false,
       "typed", ""},
      {"no snapshot keeps it", "halvikai", false, true, false, "catalog", false, "typed", ""},
      {"catalogue not enabled keeps it", "halvikai", false, false, true, "catalog", false, "typed",
       ""},
      {"catalogue refusal aborts", "halvikai", false, true, true, "catalog", true, "typed",
       "no_callable_models"},
      {"normalising always asks the catalogue", "halvikai", true, true, true, "auto_fallback",
       false, "cheap", ""},
      {"normalising without snapshot fails", "halvikai", true, true, false, "", true, "typed",
       "catalog_unavailable"},
      {"api_key provider left alone", "api_key", false, true, true, "catalog", false, "typed", ""},
      {"api_key provider cannot normalise", "api_key", true, true, true, "catalog", false, "typed",
       "current provider does not use a catalog"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    LocalProviderCatalog catalog{
        .running =
            [&] {
              providerRuntimeSnapshot s;
              s.authType = "halvikai";
              s.catalogEnabled = c.enabled;
              if (c.has_snapshot) s.catalogSnapshot = catalog_snapshot;
              // An empty mode leaves the execution state null, which the function does not count
              // as a fallback.
              if (!c.mode.empty()) s.catalogExecution = execution(c.mode);
              return s;
            },
        .choose = [&](const providerRuntimeSnapshot& s,
                      std::string_view model) -> Result<std::string> {
          asked++;
          // The callback must receive the model from the settings being saved.
          EXPECT_EQ(model, "typed");
          if (c.refuse) {
            // The code depends on the snapshot passed in, so the expected error also proves that
            // choose was given what running returned.
            return newModelPolicyError(
                s.catalogSnapshot ? "no_callable_models" : "catalog_unavailable", "refused");
          }
          return std::string("cheap");
        },
    };
    config::ProviderConfig cfg{.AuthType = c.auth_type, .Model = "typed"};
    Error err = normalizeLocalProviderModel(cfg, c.normalize, catalog);
    std::string got_err;
    // Catalogue refusals are compared by code, because their text is just the stub's "refused";
    // the plain error for a provider without a catalogue has no code.
    if (const auto* policy = As<modelPolicyError>(err)) {
      got_err = policy->code;
    } else if (err) {
      got_err = err.Message();
    }
    EXPECT_EQ(got_err, c.want_err);
    // Checked for the failing rows too: a refusal must leave "typed" in place.
    EXPECT_EQ(cfg.Model, c.want_model);
    if (c.auth_type != "halvikai") {
      // A provider of another kind is settled before the catalogue is consulted, whether the
      // outcome is success or an error.
      EXPECT_EQ(asked, 0);
    }
  }
}

// ---- What a custom model of an API-key provider can do ----

TEST(CustomModelCapabilities, InputKindsAndWindows) {
  // These three checks pin what the rows below assume of the built-in table: the first model has a
  // window, the second has none but takes images. If the table changes, the test stops here
  // instead of failing in a row that looks unrelated.
  ASSERT_GT(modelinfo::ContextWindow("hy3"), 0);
  ASSERT_EQ(modelinfo::ContextWindow("claude-opus-5"), 0);
  ASSERT_TRUE(modelinfo::SupportsImageInput("claude-opus-5"));
  providerRuntimeSnapshot api;
  api.authType = "api_key";
  // The id with spaces around it is looked up without them, and its declared " text " overrides
  // the image support the table reports for that model.
  api.config.CustomModels = {
      {.ID = "both", .Input = "text,image", .ContextWindow = 8000},
      {.ID = "upper", .Input = "Image", .ContextWindow = 8000},
      {.ID = "hy3"},
      {.ID = " claude-opus-5 ", .Input = " text "},
      {.ID = "unknown-local"},
      {.ID = "negative", .ContextWindow = -5},
  };
  // A full copy with just the auth type changed, so a model that is found for one and not for the
  // other shows the effect of that type alone.
  providerRuntimeSnapshot account = api;
  account.authType = "halvikai";
  struct Case {
    std::string name;
    const providerRuntimeSnapshot* snapshot;
    std::string model;
    // When this is false no capabilities come back, and the image and window columns are not
    // looked at.
    bool ok;
    bool image;
    int64_t window;
  };
  const std::vector<Case> cases = {
      {"text,image takes images", &api, "both", true, true, 8000},
      {"input is case-sensitive", &api, "upper", false, false, 0},
      {"window 0 takes the table's", &api, "hy3", true, false, modelinfo::ContextWindow("hy3")},
      {"table without window: the fallback; declared kinds win", &api, "claude-opus-5", true, false,
       32000},
      {"undeclared kinds of an unknown model", &api, "unknown-local", true, false, 32000},
      {"negative window", &api, "negative", false, false, 0},
      {"not declared", &api, "hy3-other", false, false, 0},
      {"empty id", &api, "  ", false, false, 0},
      {"only for api_key providers", &account, "both", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 32000 is the last resort for the window: a declared 8000 wins, then the table's value, and
    // "unknown-local", which has neither, gets 32000.
    auto got = apiKeyCustomModelCapabilities(c.model, 32000, *c.snapshot);
    // Stops before the dereferences below if a result is missing where one was expected.
    ASSERT_EQ(got.has_value(), c.ok);
    if (!got) continue;
    EXPECT_EQ(got->SupportsImageInput, c.image);
    EXPECT_EQ(got->ContextWindow, c.window);
  }
}

TEST(CustomModelInput, TheFiveForms) {
  struct Case {
    std::string in;
    std::vector<std::string> kinds;
    // Two flags are needed because blank input is valid but declares nothing, while a malformed
    // value is neither declared nor valid.
    bool declared, valid;
  };
  // Outer spaces are ignored and "image" implies text. The pair is accepted in one spelling: a
  // swapped order, a space after the comma or a capital letter makes the value invalid.
  const std::vector<Case> cases = {
      {"", {}, false, true},
      {"  ", {}, false, true},
      {"text", {"text"}, true, true},
      {" image ", {"text", "image"}, true, true},
      {"text,image", {"text", "image"}, true, true},
      {"image,text", {}, false, false},
      {"text, image", {}, false, false},
      {"Text", {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    CustomModelInputKinds got = customModelInput(c.in);
    EXPECT_EQ(got.kinds, c.kinds);
    EXPECT_EQ(got.declared, c.declared);
    EXPECT_EQ(got.valid, c.valid);
  }
  // Both ids equal "a" once trimmed, and their Input differs, so the value returned shows which
  // entry was picked.
  const std::vector<config::CustomModel> models = {{.ID = " a "}, {.ID = "a", .Input = "text"}};
  ASSERT_TRUE(findCustomModel(models, "a"));
  EXPECT_EQ(findCustomModel(models, "a")->Input, "") << "the first match";
  EXPECT_FALSE(findCustomModel(models, ""));
  // Ids are compared with case, so "A" does not find "a".
  EXPECT_FALSE(findCustomModel(models, "A"));
}

}  // namespace
}  // namespace quelt::agent
