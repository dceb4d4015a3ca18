// A model catalogue runtime on the fake model gateway: the agent's provider state, a runtime
// whose service fetches from the gateway on loopback with a fake clock, and catalogue documents
// with rate badges. Shared by the runtime's and the selection's tests, and by the agent tests that
// run a catalogue.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/model/model_catalog_runtime.h"
#include "agent/model/model_selection.h"
#include "agent/model/provider_state.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/path.h"
#include "config/provider_config.h"
#include "provider/construct.h"
#include "testutil/fake_model_gateway.h"
#include "testutil/temp_home.h"

namespace quelt::agent::testing {

// A catalogue entry of the fake gateway with its rate badge ("" for none).
inline std::string RatedModel(const std::string& id, const std::string& badge,
                              const std::string& protocol = "openai_chat_completions") {
  std::string entry = testutil::CatalogModelJSON(id, protocol);
  const std::string none = R"("rate_badge":null)";
  if (!badge.empty())
    entry.replace(entry.find(none), none.size(), R"("rate_badge":")" + badge + "\"");
  return entry;
}

// The account settings of a gateway at origin.
inline config::ProviderConfig AccountAt(const std::string& origin, std::string token = "tok-1") {
  config::ProviderConfig cfg;
  cfg.AuthType = "halvikai";
  cfg.HalvikAI = config::HalvikAIAuthConfig{.Token = std::move(token), .Username = "alice"};
  cfg.APIBase = origin + "/v1";
  cfg.APIType = "openai";
  cfg.AllowCustomHalvikAIBase = true;
  return cfg;
}

// The settings of an OpenAI-compatible API-key provider at the gateway at origin.
inline config::ProviderConfig KeyProviderAt(const std::string& origin) {
  config::ProviderConfig cfg;
  cfg.AuthType = "api_key";
  cfg.APIKey = "sk";
  cfg.APIBase = origin + "/v1";
  cfg.APIType = "openai";
  return cfg;
}

// What the selection asked the catalogue provider builder for.
struct BuiltProvider {
  std::string origin;
  std::string key;
  std::string effort;
  std::string model;
};

// Makes the providers of catalogue models plain OpenAI-compatible providers of the gateway, and
// tells record (when set) what each was built for. Undone by setCatalogProviderBuilder(nullptr).
inline void UseGatewayProviders(std::function<void(BuiltProvider)> record = nullptr) {
  setCatalogProviderBuilder(
      [record = std::move(record)](
          const std::string& origin, const std::string& key, const std::string& effort,
          const modelcatalog::Model& model) -> Result<std::shared_ptr<provider::Provider>> {
        if (record) record(BuiltProvider{origin, key, effort, model.ID});
        return provider::NewProvider(key, origin + "/v1", "openai");
      });
}

// The catalogue service of the gateway at origin (allowed over plain HTTP), caching under the
// home at home_path. With a clock the service runs on it, and answers a test holds back are
// released by the test, not by a time-out.
inline modelcatalog::Options GatewayCatalogService(const std::string& origin,
                                                   const std::string& home_path,
                                                   const Clock* clock = nullptr) {
  modelcatalog::Options o;
  o.Origin = origin;
  o.CacheDir = filepath::Join(home_path, "cache/modelcatalog");
  o.AllowHTTPForTesting = true;
  if (clock) {
    o.Clock = clock;
    o.Timeout = std::chrono::minutes(10);
  }
  return o;
}

// Waits (at most 30 seconds) until the first refresh of the runtime's current generation ended.
inline void AwaitFirstRefresh(catalogRuntime& runtime) {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(30));
  runtime.firstRefresh().Recv(ctx);
  ASSERT_FALSE(ctx.Err()) << "the first refresh did not end";
  cancel();
}

class CatalogRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto gateway = testutil::StartFakeModelGateway();
    ASSERT_TRUE(gateway.ok()) << gateway.err().Message();
    gateway_ = std::move(*gateway);
    auto home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok()) << home.err().Message();
    home_ = std::move(*home);
    state_ = std::make_unique<ProviderState>(home_->Path(), nullptr, "");
    UseGatewayProviders([this](BuiltProvider built) {
      std::lock_guard lock(builtMu_);
      built_.push_back(std::move(built));
    });
  }

  void TearDown() override {
    if (runtime_) runtime_->Close();
    setCatalogProviderBuilder(nullptr);
  }

  // The service options of the runtime: the gateway on loopback, the fake clock, no limiter.
  modelcatalog::Options ServiceOptions() {
    return GatewayCatalogService(gateway_->Origin(), home_->Path(), &clock_);
  }

  void StartRuntime(std::string profile = "client") {
    runtime_ = NewCatalogRuntime(CatalogRuntimeOptions{home_->Path(), ServiceOptions()});
    runtime_->bind(CatalogRuntimeBinding{.runtimeProfile = std::move(profile),
                                         .notifyChanged = [this] { ++changed_; }});
    state_->SetCatalog(
        [this] { runtime_->signal(state_->snapshotProviderRuntime(), startupOpen_.load()); });
    runtime_->Start();
  }

  // Waits until the first refresh of the current generation has ended.
  void WaitFirstRefresh() { AwaitFirstRefresh(*runtime_); }

  protocol::ModelSelectionResolution Resolve(const std::string& model, const std::string& effort) {
    protocol::OpResolveModelSelection op;
    op.ID = "r1";
    op.Model = model;
    op.ReasoningEffort = effort;
    auto event = dispatchModelSelection(Background(), *state_, runtime_.get(), op);
    auto* resolved = dynamic_cast<protocol::EventModelSelectionResolved*>(event.get());
    EXPECT_NE(resolved, nullptr);
    return resolved ? resolved->Selection : protocol::ModelSelectionResolution{};
  }

  std::vector<BuiltProvider> Built() {
    std::lock_guard lock(builtMu_);
    return built_;
  }

  FakeClock clock_;
  std::unique_ptr<testutil::FakeModelGateway> gateway_;
  std::unique_ptr<testutil::TempHome> home_;
  std::unique_ptr<ProviderState> state_;
  std::shared_ptr<catalogRuntime> runtime_;
  std::atomic<int> changed_{0};
  std::atomic<bool> startupOpen_{true};
  std::mutex builtMu_;
  std::vector<BuiltProvider> built_;
};

}  // namespace quelt::agent::testing
