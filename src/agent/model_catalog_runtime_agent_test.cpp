// The agent with its model catalogue runtime: get_model_catalog and resolve_model_selection as
// front ends send them.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "agent/agent.h"
#include "agent/model/model_catalog_runtime.h"
#include "agent/testing/agent_test_home.h"
#include "agent/testing/model_catalog_runtime_test_fixture.h"
#include "base/json.h"
#include "protocol/conversation_ops.h"
#include "protocol/turn_events.h"
#include "testutil/fake_model_gateway.h"

namespace quelt::agent {
namespace {

class AgentCatalogTest : public testing::AgentHomeTest {
 protected:
  // Sends an op and returns the answer as event type E, or null when the request failed or the
  // event has another type. The pointer refers into answer, so the caller owns that variable and
  // must keep it alive and unchanged while using the event.
  template <class E>
  const E* Ask(Agent& agent, std::unique_ptr<protocol::Op> op, Result<EventPtr>& answer) {
    answer = agent.Request(Background(), std::move(op));
    EXPECT_TRUE(answer.ok()) << answer.err().Message();
    return answer.ok() ? dynamic_cast<const E*>(answer->get()) : nullptr;
  }
};

TEST_F(AgentCatalogTest, WithoutCatalogueTheModelListIsEmptyNotNull) {
  auto agent = NewAgentWithOptions(cfg, nullptr, {}, {}, Options{});
  EXPECT_EQ(agent->modelCatalogRuntime(), nullptr);
  auto op = std::make_unique<protocol::OpGetModelCatalog>();
  op->ID = "c1";
  // Only a starting value; Ask overwrites it.
  Result<EventPtr> answer = NewError("no answer");
  const auto* catalog = Ask<protocol::EventModelCatalog>(*agent, std::move(op), answer);
  ASSERT_NE(catalog, nullptr);
  EXPECT_EQ(catalog->ID, "c1");
  Result<std::string> encoded = json::Marshal(catalog->Catalog);
  ASSERT_TRUE(encoded.ok());
  // Checks the encoded text because the difference between an empty list and null matters to
  // whoever reads the JSON.
  EXPECT_NE(encoded->find(R"("models":[])"), std::string::npos) << *encoded;
  agent->Close().IgnoreError();
}

TEST_F(AgentCatalogTest, AnswersFromTheGatewayCatalogue) {
  auto gateway = testutil::StartFakeModelGateway();
  ASSERT_TRUE(gateway.ok());
  (*gateway)->ServeCatalog(testutil::CatalogDocumentJSON({testing::RatedModel("a", "2x"),
                                                          testing::RatedModel("b", "0.5x"),
                                                          testing::RatedModel("c", "1x")}));
  auto runtime = NewCatalogRuntime(CatalogRuntimeOptions{
      home->Path(), testing::GatewayCatalogService((*gateway)->Origin(), home->Path())});
  Options options;
  // The test keeps its own shared reference, to compare the pointer now and to query the runtime
  // after the agent is closed.
  options.Catalog = runtime;
  auto agent = NewAgentWithOptions(cfg, nullptr, {}, {}, std::move(options));
  ASSERT_EQ(agent->modelCatalogRuntime(), runtime.get());

  agent->providerState().ConfigureProvider(testing::AccountAt((*gateway)->Origin()));
  // The catalogue is fetched in the background once the account is configured, so asking before
  // the first refresh could find no models. The macro is needed because a fatal failure inside a
  // helper only leaves that helper, not the test.
  ASSERT_NO_FATAL_FAILURE(testing::AwaitFirstRefresh(*runtime));

  auto get = std::make_unique<protocol::OpGetModelCatalog>();
  get->ID = "c2";
  Result<EventPtr> answer = NewError("no answer");
  const auto* catalog = Ask<protocol::EventModelCatalog>(*agent, std::move(get), answer);
  ASSERT_NE(catalog, nullptr);
  // Models is optional, and the size check below dereferences it.
  ASSERT_TRUE(catalog->Catalog.Models.has_value());
  EXPECT_EQ(catalog->Catalog.Models->size(), 3u);
  EXPECT_EQ(catalog->Catalog.Execution->Mode, "catalog");

  auto resolve = std::make_unique<protocol::OpResolveModelSelection>();
  resolve->ID = "r1";
  resolve->Model = "auto";
  Result<EventPtr> resolve_answer = NewError("no answer");
  const auto* resolved =
      Ask<protocol::EventModelSelectionResolved>(*agent, std::move(resolve), resolve_answer);
  ASSERT_NE(resolved, nullptr);
  EXPECT_EQ(resolved->ID, "r1");
  EXPECT_TRUE(resolved->Selection.Available);
  // Of the rates 2x, 0.5x and 1x the lowest belongs to "b". It stands second in the list, so
  // taking simply the first or last model would fail here.
  EXPECT_EQ(resolved->Selection.Model, "b");
  EXPECT_EQ(resolved->Selection.ExecutionMode, "catalog");
  // Equal epochs show that the selection was made against the same catalogue that was just listed.
  EXPECT_EQ(resolved->Selection.CatalogEpoch, catalog->Catalog.Epoch);

  // The account provider's snapshot is bound to the catalogue.
  providerRuntimeSnapshot s = agent->executionCatalogSnapshot(Background());
  EXPECT_TRUE(s.catalogEnabled);
  EXPECT_NE(s.catalogSnapshot, nullptr);

  // Closing the agent closes the runtime.
  agent->Close().IgnoreError();
  // Safe to ask after Close because the local shared pointer still holds the runtime.
  EXPECT_FALSE(runtime->catalogView().Active);
}

}  // namespace
}  // namespace quelt::agent
