/*
 * Exercises the runtime against a fake gateway by way of provider changes. A typical test scripts
 * the gateway's answer, starts the runtime, configures a provider, waits for the first refresh and
 * then checks the view, the resolved selection and the recorded provider builds. The answer has to
 * be scripted before the provider is configured, because that change triggers the fetch. Tests
 * about waiting use clock_, which moves when they advance it, while effects on other threads are
 * polled in real time with a bound. The first two tests check the origin and key helpers alone.
 */
#include "agent/model/model_catalog_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "agent/model/model_selection.h"
#include "agent/model/turn_metadata.h"
#include "agent/model/turn_model.h"
#include "agent/testing/model_catalog_runtime_test_fixture.h"
#include "base/json.h"
#include "modelcatalog/catalog_provider.h"
#include "testutil/fake_model_gateway.h"
#include "testutil/http_test_server.h"

namespace quelt::agent {
namespace {

using testing::AccountAt;
using testing::KeyProviderAt;
using testing::RatedModel;

// A port stays part of the origin and a trailing slash is dropped. A base with a longer path such
// as /proxy/v1 is refused as a whole and not cut down to its host.
TEST(CatalogOrigin, OnlyBareGatewayBases) {
  struct Case {
    std::string base;
    std::string origin;
  };
  const std::vector<Case> cases = {
      {"https://api.example.test/v1", "https://api.example.test"},
      {"https://api.example.test/v1/", "https://api.example.test"},
      {"https://api.example.test/", "https://api.example.test"},
      {"https://api.example.test", "https://api.example.test"},
      {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080"},
      {"https://api.example.test/v2", ""},
      {"https://api.example.test/proxy/v1", ""},
      {"https://user@api.example.test/v1", ""},
      {"https://api.example.test/v1?x=1", ""},
      {"https://api.example.test/v1#frag", ""},
      {"/v1", ""},
      {"", ""},
      {"not a url", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(catalogOrigin(c.base), c.origin) << c.base;
}

TEST(CatalogAccountKey, AccountTokenOrAPIKey) {
  EXPECT_EQ(catalogAccountKey(AccountAt("https://g.example.test", "tok")), "tok");
  config::ProviderConfig no_record = AccountAt("https://g.example.test");
  // An account provider without its record gives an empty key; it does not fall back to the API
  // key field.
  no_record.HalvikAI.reset();
  EXPECT_EQ(catalogAccountKey(no_record), "");
  config::ProviderConfig key;
  key.AuthType = "api_key";
  key.APIKey = "sk";
  EXPECT_EQ(catalogAccountKey(key), "sk");
}

class ModelCatalogRuntimeTest : public testing::CatalogRuntimeTest {
 protected:
  std::string ThreeRatedModels() {
    // The cheapest model, b, sits in the middle, so a selection that merely took the first or the
    // last entry would fail the tests on this document.
    return testutil::CatalogDocumentJSON(
        {RatedModel("a", "2x"), RatedModel("b", "0.5x"), RatedModel("c", "1x")});
  }

  // The runtime on the gateway serving ThreeRatedModels, with the gateway's account (of token)
  // running, once its first refresh ended.
  void StartOnThreeModels(const std::string& token = "tok-1") {
    gateway_->ServeCatalog(ThreeRatedModels());
    StartRuntime();
    state_->ConfigureProvider(AccountAt(gateway_->Origin(), token));
    WaitFirstRefresh();
  }

  // Waits (bounded) until the catalogue run of the current provider has started.
  void WaitActive() {
    // At most 3000 rounds of 10 ms, about 30 seconds. Active is set when the run starts and not
    // when the gateway answers, so this also works with a gateway that hangs.
    for (int i = 0; i < 3000; ++i) {
      if (runtime_->catalogView().Active) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the catalogue run did not start";
  }

  // Takes the steps of a turn in order: execution snapshot, request, selection. After an error it
  // records a failure and returns an empty selection, so that the caller's checks never read a
  // missing value.
  TurnModelSelection RunSelection(const std::string& stored_model,
                                  const std::string& stored_effort) {
    providerRuntimeSnapshot s = executionCatalogSnapshot(Background(), *state_, runtime_.get());
    TurnModelRequest request =
        resolveTurnModelRequest(Background(), s, stored_model, "", false, false);
    Result<TurnModelSelection> selection =
        resolveTurnModelSelection(request, stored_model, stored_effort, 0);
    EXPECT_TRUE(selection.ok()) << selection.err().Message();
    return selection.ok() ? *selection : TurnModelSelection{};
  }

  // The catalogue model the program's own provider builder (in place of the test's) pins the
  // provider of a turn's selection to.
  std::string PinnedByTheProgram(const std::string& stored_model,
                                 const std::string& stored_effort) {
    // The test's builder is not put back here, so a test that needs Built() has to read it before
    // calling this helper.
    setCatalogProviderBuilder(nullptr);
    TurnModelSelection real = RunSelection(stored_model, stored_effort);
    EXPECT_NE(real.snapshot.provider, nullptr);
    return real.snapshot.provider ? modelcatalog::PinnedCatalogModel(*real.snapshot.provider)
                                  : "<no provider>";
  }
};

TEST_F(ModelCatalogRuntimeTest, PublishesTheGatewayCatalogue) {
  StartOnThreeModels();

  protocol::CatalogView view = runtime_->catalogView();
  EXPECT_TRUE(view.Active);
  EXPECT_TRUE(view.HasSnapshot);
  EXPECT_EQ(view.Source, "network");
  EXPECT_EQ(view.SchemaVersion, 2);
  EXPECT_EQ(view.ConfigVersion, "c1");
  ASSERT_TRUE(view.Models.has_value());
  ASSERT_EQ(view.Models->size(), 3u);
  // Index 1 is b, the second model of the served document, so this also checks that the view keeps
  // the document's order.
  EXPECT_EQ((*view.Models)[1].RateBadge, "0.5x");
  ASSERT_TRUE(view.Execution.has_value());
  EXPECT_EQ(view.Execution->Mode, "catalog");
  EXPECT_EQ(view.FetchError, "");
  EXPECT_GE(view.StateRevision, 1u);
  EXPECT_EQ(view.Epoch.size(), 26u + 2u);  // epoch ":" generation 1
  // Configuring the account was the first change of the wanted key, which took the generation from
  // 0 to 1.
  EXPECT_EQ(view.Epoch.substr(26), ":1");
  EXPECT_GT(changed_.load(), 0);

  // An unchanged view keeps its revision.
  EXPECT_EQ(runtime_->catalogView().StateRevision, view.StateRevision);

  std::vector<testutil::RecordedRequest> requests = gateway_->CatalogRequests();
  // Reading the view twice caused no further fetch; the one request is the first refresh.
  ASSERT_EQ(requests.size(), 1u);
}

// "auto" among three models at different rates picks the cheapest, and a turn runs it.
TEST_F(ModelCatalogRuntimeTest, AutoSelectsTheCheapestOfThreeModels) {
  StartOnThreeModels("tok-auto");

  // With rates of 2x, 0.5x and 1x the pick is b. The level max gives way to low, b's default.
  protocol::ModelSelectionResolution r = Resolve("auto", "max");
  EXPECT_TRUE(r.Available);
  EXPECT_EQ(r.ExecutionMode, "catalog");
  EXPECT_EQ(r.Model, "b");
  EXPECT_EQ(r.ReasoningEffort, "low");
  EXPECT_EQ(r.Reason, "model_replaced");
  EXPECT_EQ(r.CatalogRevision, runtime_->catalogView().Revision);

  TurnModelSelection selection = RunSelection("auto", "max");
  EXPECT_EQ(selection.model, "b");
  EXPECT_EQ(selection.effort, "low");
  // The same replacement has two names: the resolution above calls it model_replaced, the turn's
  // selection model_not_registered.
  EXPECT_EQ(selection.fallbackReason, "model_not_registered");
  EXPECT_EQ(selection.contextWindow, 128000);
  EXPECT_TRUE(selection.supportsImages);
  ASSERT_NE(selection.snapshot.catalogModel, nullptr);
  EXPECT_EQ(selection.snapshot.catalogModel->ID, "b");
  EXPECT_EQ(selection.snapshot.model, "b");
  EXPECT_TRUE(selection.snapshot.catalogEnabled);
  // The choice the run records: requested auto, executed b at its default effort.
  ASSERT_TRUE(selection.executionCapabilities.has_value());
  EXPECT_EQ(selection.executionCapabilities->ContextWindow, 128000);

  std::vector<testing::BuiltProvider> built = Built();
  ASSERT_FALSE(built.empty());
  EXPECT_EQ(built.back().origin, gateway_->Origin());
  // The account's token has to reach the built provider unchanged, since the model is called with
  // the same credential as the catalogue.
  EXPECT_EQ(built.back().key, "tok-auto");
  EXPECT_EQ(built.back().effort, "low");
  EXPECT_EQ(built.back().model, "b");

  // The program's own builder pins the gateway's catalogue provider to the chosen model.
  EXPECT_EQ(PinnedByTheProgram("auto", "max"), "b");

  // A listed model with a listed effort runs as asked.
  r = Resolve("c", "high");
  EXPECT_EQ(r.Reason, "unchanged");
  // An empty level counts as replaced although the model itself is kept; c then runs at low.
  r = Resolve("c", "");
  EXPECT_EQ(r.Reason, "reasoning_replaced");
  EXPECT_EQ(r.ReasoningEffort, "low");
}

// With the gateway down the built-in "auto" model runs at its default effort.
TEST_F(ModelCatalogRuntimeTest, GatewayDownFallsBackToTheBuiltinAutoModel) {
  const std::string origin = gateway_->Origin();
  // A stopped server makes the refresh fail before there is an HTTP status, so the stage below is
  // network; an error status gives http_status in the cache test.
  gateway_->server().Stop();
  StartRuntime();
  state_->ConfigureProvider(AccountAt(origin));
  WaitFirstRefresh();

  protocol::CatalogView view = runtime_->catalogView();
  EXPECT_FALSE(view.HasSnapshot);
  EXPECT_EQ(view.FetchError, "network");
  ASSERT_TRUE(view.Execution.has_value());
  EXPECT_EQ(view.Execution->Mode, "auto_fallback");
  EXPECT_EQ(view.Execution->Reason, "catalog_fetch_failed");
  ASSERT_TRUE(view.Execution->FallbackModel.has_value());
  EXPECT_EQ(view.Execution->FallbackModel->ID, "auto");
  EXPECT_EQ(view.Execution->FallbackModel->ReasoningDefault, "high");

  // Without a snapshot neither part of the request is honoured: b at low becomes auto at high, the
  // built-in model's own default.
  protocol::ModelSelectionResolution r = Resolve("b", "low");
  EXPECT_TRUE(r.Available);
  EXPECT_EQ(r.ExecutionMode, "auto_fallback");
  EXPECT_EQ(r.Reason, "catalog_fetch_failed");
  EXPECT_EQ(r.Model, "auto");
  EXPECT_EQ(r.ReasoningEffort, "high");

  TurnModelSelection selection = RunSelection("b", "low");
  EXPECT_EQ(selection.model, "auto");
  EXPECT_EQ(selection.effort, "high");
  EXPECT_EQ(selection.fallbackReason, "catalog_fetch_failed");
  ASSERT_NE(selection.snapshot.catalogModel, nullptr);
  EXPECT_EQ(selection.snapshot.catalogModel->ID, "auto");
  // The window comes from the built-in model as well: 1000000, where b has 128000 in the served
  // catalogue.
  EXPECT_EQ(selection.contextWindow, 1000000);
  std::vector<testing::BuiltProvider> built = Built();
  ASSERT_FALSE(built.empty());
  EXPECT_EQ(built.back().origin, origin);
  EXPECT_EQ(built.back().effort, "high");
  EXPECT_EQ(built.back().model, "auto");

  EXPECT_EQ(PinnedByTheProgram("b", "low"), "auto");
}

TEST_F(ModelCatalogRuntimeTest, LoadingCountsDownWithoutNewRevisionsThenTimesOut) {
  // The response never completes, so the first refresh stays open and the passing of time is what
  // ends the loading state. This is also why the test waits for Active and not for the first
  // refresh.
  gateway_->Serve(std::move(testutil::ResponseScript(200).Hang()));
  StartRuntime();
  state_->ConfigureProvider(AccountAt(gateway_->Origin()));
  WaitActive();

  protocol::CatalogView view = runtime_->catalogView();
  ASSERT_TRUE(view.Execution.has_value());
  EXPECT_EQ(view.Execution->Mode, "blocked");
  EXPECT_EQ(view.Execution->Reason, "loading");
  // The clock has not moved since the run started, so the full five seconds of
  // kCatalogFirstRefreshWait remain.
  EXPECT_EQ(view.Execution->WaitRemainingMS, 5000);
  protocol::ModelSelectionResolution r = Resolve("auto", "");
  EXPECT_FALSE(r.Available);
  EXPECT_EQ(r.ExecutionMode, "blocked");
  EXPECT_EQ(r.Reason, "loading");

  // 5000 less 1500 leaves 3500 ms. The countdown is left out when views are compared, so the
  // revision has to stay the same.
  clock_.Advance(std::chrono::milliseconds(1500));
  protocol::CatalogView later = runtime_->catalogView();
  EXPECT_EQ(later.Execution->WaitRemainingMS, 3500);
  EXPECT_EQ(later.StateRevision, view.StateRevision);

  // Read before the clock moves, because the timer's notification may arrive as soon as Advance
  // returns or even earlier.
  const int changed_before = changed_.load();
  // 1500 and 3500 add up to exactly 5000 ms, so this also checks that reaching the limit already
  // counts as a timeout.
  clock_.Advance(std::chrono::milliseconds(3500));
  protocol::CatalogView timed_out = runtime_->catalogView();
  EXPECT_EQ(timed_out.Execution->Mode, "auto_fallback");
  EXPECT_EQ(timed_out.Execution->Reason, "catalog_wait_timeout");
  EXPECT_GT(timed_out.StateRevision, view.StateRevision);
  // The threshold timer tells front ends (its task runs on its own thread).
  for (int i = 0; i < 3000 && changed_.load() == changed_before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(changed_.load(), changed_before);

  // A turn no longer waits: it runs the built-in model.
  TurnModelSelection selection = RunSelection("auto", "low");
  EXPECT_EQ(selection.model, "auto");
  EXPECT_EQ(selection.fallbackReason, "catalog_wait_timeout");
}

TEST_F(ModelCatalogRuntimeTest, ATurnWaitsForTheFirstRefresh) {
  // Holds back the gateway's answer until the test opens it, which leaves time to observe the turn
  // while it waits.
  testutil::Gate release;
  gateway_->Serve(
      std::move(testutil::ResponseScript(200).WaitFor(release).Body(ThreeRatedModels())));
  StartRuntime();
  state_->ConfigureProvider(AccountAt(gateway_->Origin()));
  WaitActive();

  // The clock may have waiters already, such as the run's threshold timer, so the test waits for
  // one more than the present count and not for a fixed number.
  const size_t waiters = clock_.Waiters();
  std::future<providerRuntimeSnapshot> waiting = std::async(std::launch::async, [this] {
    return executionCatalogSnapshot(Background(), *state_, runtime_.get());
  });
  // The turn is waiting on the loading timer (and the first refresh).
  ASSERT_FALSE(clock_.BlockUntilWaiters(waiters + 1, Background()));
  // A wait of zero merely polls: timeout here means that the turn has not returned yet.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.Open();
  // The clock was never advanced, so it is the end of the first refresh and not the loading timer
  // that lets the turn go on.
  providerRuntimeSnapshot s = waiting.get();
  ASSERT_NE(s.catalogSnapshot, nullptr);
  ASSERT_NE(s.catalogExecution, nullptr);
  EXPECT_EQ(s.catalogExecution->Mode, "catalog");
  EXPECT_TRUE(s.catalogEnabled);
}

TEST_F(ModelCatalogRuntimeTest, CachedCatalogueKeepsServingWhileRefreshesFail) {
  StartOnThreeModels();
  // The second half depends on the catalogue having reached the disk, so this is asserted before
  // the first runtime goes away.
  ASSERT_TRUE(runtime_->catalogView().Persisted);
  // Closing joins the loop, which releases its cache writer on the way out, before the second
  // runtime starts.
  runtime_->Close();

  // A later process finds the catalogue in the cache while the gateway fails.
  gateway_->ServeStatus(503);
  state_ = std::make_unique<ProviderState>(home_->Path(), nullptr, "");
  StartRuntime();
  state_->ConfigureProvider(AccountAt(gateway_->Origin()));
  WaitFirstRefresh();
  protocol::CatalogView view = runtime_->catalogView();
  EXPECT_TRUE(view.HasSnapshot);
  EXPECT_EQ(view.Source, "cache");
  // The failed fetch is reported beside the cached models and does not block them: the mode stays
  // catalog and auto still resolves to b.
  EXPECT_EQ(view.FetchError, "http_status");
  EXPECT_EQ(view.Execution->Mode, "catalog");
  EXPECT_EQ(Resolve("auto", "").Model, "b");
}

TEST_F(ModelCatalogRuntimeTest, AProviderWithoutCatalogueKeepsTheLastModelsVisible) {
  StartOnThreeModels();

  // An API key provider wants no catalogue, so its key is empty. That still differs from the
  // account's key and begins a new generation; the loop closes its first-refresh queue without
  // starting a run, which lets the wait below return.
  state_->ConfigureProvider(KeyProviderAt(gateway_->Origin()));
  WaitFirstRefresh();
  protocol::CatalogView view = runtime_->catalogView();
  EXPECT_FALSE(view.Active);
  ASSERT_TRUE(view.Models.has_value());
  // The service outlives its run, so the three models stay listed while execution is blocked.
  EXPECT_EQ(view.Models->size(), 3u);
  EXPECT_EQ(view.Execution->Mode, "blocked");
  EXPECT_EQ(view.Execution->Reason, "catalog_unavailable");
  EXPECT_EQ(view.Epoch.substr(26), ":2");
  // The agent's snapshot for the key provider is not catalogue-bound.
  providerRuntimeSnapshot s = executionCatalogSnapshot(Background(), *state_, runtime_.get());
  EXPECT_FALSE(s.catalogEnabled);
  EXPECT_EQ(s.catalogModel, nullptr);
}

TEST_F(ModelCatalogRuntimeTest, NothingIsFetchedBeforeStartUpOpens) {
  gateway_->ServeCatalog(ThreeRatedModels());
  // With start-up closed the wanted key stays empty, equal to its initial value, and the signal
  // returns before it raises the generation.
  startupOpen_ = false;
  StartRuntime();
  state_->ConfigureProvider(AccountAt(gateway_->Origin()));
  // No catalogue is wanted yet, so nothing changed: still the first generation, not active.
  protocol::CatalogView view = runtime_->catalogView();
  EXPECT_FALSE(view.Active);
  EXPECT_EQ(view.Epoch.substr(26), ":0");
  EXPECT_EQ(view.Execution->Reason, "catalog_unavailable");
  EXPECT_TRUE(gateway_->CatalogRequests().empty());

  startupOpen_ = true;
  // Setting the flag tells the runtime nothing by itself. The provider state has to signal again,
  // and the unchanged provider now yields a key that is not empty.
  state_->signalCatalog();
  WaitFirstRefresh();
  EXPECT_EQ(gateway_->CatalogRequests().size(), 1u);
  EXPECT_EQ(runtime_->catalogView().Execution->Mode, "catalog");
}

TEST_F(ModelCatalogRuntimeTest, WebModeServesThePublicOriginToEveryTenant) {
  gateway_->ServeCatalog(ThreeRatedModels());
  // In web mode the origin comes from the injected service options and not from the provider,
  // whose type then plays no part in what is fetched.
  StartRuntime("web");
  // Even a key provider has the hosted service's catalogue fetched.
  state_->ConfigureProvider(KeyProviderAt(gateway_->Origin()));
  WaitFirstRefresh();
  EXPECT_EQ(gateway_->CatalogRequests().size(), 1u);
  EXPECT_TRUE(runtime_->catalogView().HasSnapshot);
}

TEST_F(ModelCatalogRuntimeTest, QuickProviderChangesStartOneRunForTheLast) {
  gateway_->ServeCatalog(ThreeRatedModels());
  startupOpen_ = true;
  // Wired by hand because Start has to come after both provider changes; until then the signals
  // can only record what is wanted.
  runtime_ = NewCatalogRuntime(CatalogRuntimeOptions{home_->Path(), ServiceOptions()});
  runtime_->bind(CatalogRuntimeBinding{.runtimeProfile = "client", .notifyChanged = [] {}});
  state_->SetCatalog([this] { runtime_->signal(state_->snapshotProviderRuntime(), true); });
  // Both changes land before the loop runs.
  state_->ConfigureProvider(AccountAt(gateway_->Origin(), "first"));
  state_->ConfigureProvider(AccountAt(gateway_->Origin(), "second"));
  runtime_->Start();
  WaitFirstRefresh();
  // The two signals raise the generation to 2 but leave a single wake-up. The loop reads the
  // latest state, so nothing is fetched for the first account.
  EXPECT_EQ(gateway_->CatalogRequests().size(), 1u);
  EXPECT_EQ(runtime_->catalogView().Epoch.substr(26), ":2");
  EXPECT_EQ(Resolve("auto", "").Model, "b");
}

TEST_F(ModelCatalogRuntimeTest, SessionMetadataKeepsSelectorsAndStoresResolvedModels) {
  StartOnThreeModels();
  sessionModelPolicy policy;
  policy.runtime = executionCatalogSnapshot(Background(), *state_, runtime_.get());
  ASSERT_TRUE(policy.runtime.catalogEnabled);

  struct Case {
    std::string model, effort, stored_model, stored_effort;
  };
  const std::vector<Case> cases = {
      {"auto", "max", "auto", "max"},  // a selector stays the session's choice
      {"c", "high", "c", "high"},      // a listed model and level are stored as resolved
      {"c", "max", "c", "low"},        // an unlisted level becomes the model's default
      {"gone", "low", "gone", "low"},  // a model the catalogue lacks stays as chosen
  };
  for (const Case& c : cases) {
    session::SessionMetadata metadata;
    // Starting from model a, which no case asks for, makes every case a change of model.
    metadata.Model = "a";
    // Usage is filled in so that the check below can show that the update cleared it.
    metadata.Usage.emplace();
    ASSERT_FALSE(updateSessionTurnMetadata(metadata, "auto", c.model, c.effort, "", {policy}))
        << c.model;
    EXPECT_EQ(metadata.Model, c.stored_model);
    EXPECT_EQ(metadata.ReasoningEffort, c.stored_effort) << c.model;
    EXPECT_FALSE(metadata.Usage.has_value()) << c.model;
  }

  // A blocked catalogue refuses the turn before anything is stored.
  policy.runtime.catalogExecution = std::make_shared<const protocol::CatalogExecution>(
      protocol::CatalogExecution{.Mode = "blocked", .Reason = "loading"});
  // Fresh metadata and a blocked execution in the otherwise valid policy, so the refusal can only
  // come from the catalogue's state.
  session::SessionMetadata metadata;
  Error err = updateSessionTurnMetadata(metadata, "auto", "auto", "", "", {policy});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "模型状态尚不可用，请稍后重试");
}

TEST_F(ModelCatalogRuntimeTest, ATurnWhoseProviderChangedIsRefused) {
  StartOnThreeModels("before");
  providerRuntimeSnapshot s = executionCatalogSnapshot(Background(), *state_, runtime_.get());
  TurnModelRequest request = resolveTurnModelRequest(Background(), s, "auto", "", false, false);

  // The token alone changes and the origin stays. The callback below supplies the provider as it
  // is now, and the request made for the old account has to be refused.
  state_->ConfigureProvider(AccountAt(gateway_->Origin(), "after"));
  std::string action;
  Result<TurnModelSelection> selection = resolveTurnModelSelection(
      request, "auto", "", 0,
      [this] { return withCatalogSnapshot(runtime_.get(), state_->snapshotProviderRuntime()); },
      &action);
  ASSERT_FALSE(selection.ok());
  EXPECT_EQ(selection.err().Message(), "模型服务已变化，请重新发送");
  EXPECT_EQ(action, "确认执行模型");
}

TEST_F(ModelCatalogRuntimeTest, CloseEndsTheRuntimeForGood) {
  StartOnThreeModels();
  runtime_->Close();
  runtime_->Close();
  protocol::CatalogView view = runtime_->catalogView();
  // Close clears the active flag itself, so the view is blocked even though the service and its
  // snapshot are still held.
  EXPECT_FALSE(view.Active);
  EXPECT_EQ(view.Execution->Reason, "catalog_unavailable");
  // Signals after close change nothing.
  state_->ConfigureProvider(AccountAt(gateway_->Origin(), "other"));
  // A closed runtime returns from the signal before it raises the generation, so the epoch still
  // ends in 1.
  EXPECT_EQ(runtime_->catalogView().Epoch.substr(26), ":1");
}

}  // namespace
}  // namespace quelt::agent
