// A user turn on "auto" through the whole road: the catalogue runtime fetches three models at
// different rates from the fake gateway, selection picks the cheapest, the run records its choice
// and freezes the model's contract, and the journal in sessions.db names the frozen file by its
// digest.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/model/model_catalog_runtime.h"
#include "agent/model/model_selection.h"
#include "agent/run/run_config_freeze.h"
#include "agent/run/run_control_journal.h"
#include "agent/testing/agent_test_home.h"
#include "agent/testing/model_catalog_runtime_test_fixture.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/path.h"
#include "protocol/turn_events.h"
#include "provider/construct.h"
#include "session/sqlite_store.h"
#include "testutil/fake_model_gateway.h"

namespace quelt::agent {
namespace {

// Answers at once and remembers the model and window it was given.
class AnsweringLoop : public TurnLoop {
 public:
  std::pair<std::optional<LoopResult>, Error> runLoop(const Context& ctx,
                                                      const LoopConfig& cfg) override {
    std::lock_guard lock(mu);
    model = cfg.Model;
    window = cfg.ContextWindow;
    LoopResult result;
    result.Content = "done";
    result.Outcome = "completed";
    return {result, Error()};
  }
  std::mutex mu;
  std::string model;
  int64_t window = 0;
};

class FrozenAutoSelectionTest : public testing::AgentHomeTest {
 protected:
  void SetUp() override {
    AgentHomeTest::SetUp();
    auto gateway = testutil::StartFakeModelGateway();
    ASSERT_TRUE(gateway.ok()) << gateway.err().Message();
    gateway_ = std::move(*gateway);
    gateway_->ServeCatalog(testutil::CatalogDocumentJSON({
        testing::RatedModel("pricey", "2x"),
        testing::RatedModel("cheap", "0.5x"),
        testing::RatedModel("middle", "1x"),
    }));
    testing::UseGatewayProviders([this](testing::BuiltProvider built) {
      std::lock_guard lock(builtMu_);
      built_.push_back(built.origin + "|" + built.effort + "|" + built.model);
    });

    Options options;
    options.Loop = loop_;
    options.Catalog = NewCatalogRuntime(CatalogRuntimeOptions{
        home->Path(), testing::GatewayCatalogService(gateway_->Origin(), home->Path())});
    agent_ = NewAgentWithOptions(cfg, nullptr, {}, {}, std::move(options));
    std::tie(events_, unsubscribe_) = agent_->Subscribe();
    agent_->providerState().ConfigureProvider(testing::AccountAt(gateway_->Origin()));
  }
  void TearDown() override {
    if (agent_) {
      unsubscribe_();
      agent_.reset();
    }
    setCatalogProviderBuilder(nullptr);
    session::CloseDatabase(home->Join("sessions")).IgnoreError();
  }

  // The run's final state event.
  void RunTurn(const std::string& id, const std::string& model) {
    auto op = std::make_unique<protocol::OpUserTurn>();
    op->ID = id;
    op->Text = "hello";
    op->Model = model;
    ASSERT_FALSE(agent_->Submit(Background(), std::move(op)));
    while (auto event = events_.Recv(Background())) {
      if (protocol::EventID(event->get()) != id) continue;
      const auto* run = dynamic_cast<const protocol::EventRunState*>(event->get());
      if (run != nullptr && run->Disposition.empty() && run->Run.IsTerminal()) {
        ASSERT_EQ(run->Run.State, "completed");
        return;
      }
    }
  }

  // The journal as sessions.db holds it.
  runControlRecord Journal(std::string* session_dir) {
    return testing::ReadRunJournal(*agent_, session_dir);
  }

  std::unique_ptr<testutil::FakeModelGateway> gateway_;
  std::shared_ptr<AnsweringLoop> loop_ = std::make_shared<AnsweringLoop>();
  std::shared_ptr<Agent> agent_;
  Chan<EventPtr> events_;
  std::function<void()> unsubscribe_;
  std::mutex builtMu_;
  std::vector<std::string> built_;
};

TEST_F(FrozenAutoSelectionTest, AutoPicksTheCheapestModelAndFreezesItsContract) {
  RunTurn("r1", "auto");
  {
    std::lock_guard lock(loop_->mu);
    EXPECT_EQ(loop_->model, "cheap");
    EXPECT_EQ(loop_->window, 128000);
  }

  std::string session_dir;
  const runControlRecord journal = Journal(&session_dir);
  const protocol::RunState& run = journal.Runs->at("r1");
  // The recorded choice: what was asked, what ran, at the model's default effort; a catalogue
  // model other than the one asked for is reported as such.
  EXPECT_EQ(run.RequestedModel, "auto");
  EXPECT_EQ(run.Model, "cheap");
  EXPECT_EQ(run.ReasoningEffort, "low");
  EXPECT_EQ(run.ModelFallbackReason, "model_not_registered");
  ASSERT_TRUE(run.SSHExecutionCapabilities.has_value());
  EXPECT_EQ(run.SSHExecutionCapabilities->ContextWindow, 128000);
  EXPECT_TRUE(run.SSHExecutionCapabilities->SupportsImageInput);

  // The frozen configuration the journal names, by the digest of its bytes.
  ASSERT_TRUE(journal.Configurations.contains("r1"));
  const std::string digest = journal.Configurations.at("r1");
  Result<std::string> bytes =
      ReadFile(filepath::Join(session_dir, "run-configs", digest + ".json"));
  ASSERT_TRUE(bytes.ok()) << bytes.err().Message();
  EXPECT_EQ(Sha256Hex(*bytes), digest);
  EXPECT_EQ(bytes->find("tok-1"), std::string::npos);
  Result<runConfiguration> frozen =
      loadRunConfiguration(session_dir, digest, kDefaultRunConfigurationLimit);
  ASSERT_TRUE(frozen.ok()) << frozen.err().Message();
  EXPECT_EQ(frozen->Version, 1);
  EXPECT_EQ(frozen->Mode, "halvikai");
  EXPECT_EQ(frozen->Origin, gateway_->Origin());
  EXPECT_EQ(frozen->Model, "cheap");
  EXPECT_EQ(frozen->Effort, "low");
  EXPECT_EQ(frozen->CatalogVersion, "c1");
  EXPECT_EQ(frozen->Execution.Window, 128000);
  EXPECT_EQ(frozen->Execution.Protocol.Type, "openai_chat_completions");

  // The frozen file restores the run even once the catalogue and the settings have moved on.
  providerRuntimeSnapshot now;
  now.authType = "halvikai";
  now.config = testing::AccountAt(gateway_->Origin(), "tok-2");
  Result<providerRuntimeSnapshot> restored = agent_->runConfigurations()->restoreRunConfiguration(
      filepath::Join(session_dir, kRunControlFile), digest, now, run);
  ASSERT_TRUE(restored.ok()) << restored.err().Message();
  EXPECT_EQ(restored->model, "cheap");
  std::lock_guard lock(builtMu_);
  ASSERT_FALSE(built_.empty());
  EXPECT_EQ(built_.back(), gateway_->Origin() + "|low|cheap");
}

}  // namespace
}  // namespace quelt::agent
