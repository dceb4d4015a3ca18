/*
 * Tests a cached model list against a fake gateway and a fake clock, so no test waits for real
 * time. The fixture starts a new gateway and a new home folder for each test and builds the cache
 * from options that point at them. A test scripts the gateway's answer, calls Load, moves the
 * clock where needed, and checks the returned IDs together with the number of catalog requests the
 * gateway saw. The answer has to be set before the Load that should meet it.
 */
#include "frontend/appserver/model_options.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "testutil/fake_model_gateway.h"
#include "testutil/temp_home.h"

namespace quelt::appserver {
namespace {

// A valid entry whose capabilities lack tool calls: not callable as a chat model.
std::string WithoutTools(const std::string& id) {
  json::Value v = json::Value::parse(testutil::CatalogModelJSON(id));
  v["capabilities"]["function_tools"] = false;
  return v.dump();
}

class ModelOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok());
    home_ = std::move(*home);
    auto gw = testutil::StartFakeModelGateway();
    ASSERT_TRUE(gw.ok());
    gateway_ = std::move(*gw);
    modelcatalog::Options options =
        modelOptionsServiceOptions(gateway_->Origin() + "/v1/", home_->Path());
    EXPECT_TRUE(options.MemoryOnly);
    EXPECT_EQ(options.Origin, gateway_->Origin());
    EXPECT_EQ(options.Source, "halvikai_model_options");
    // The service and the cache share one clock, so advancing it ages both. clock_ is declared
    // before cache_ and is therefore destroyed after it.
    options.Clock = &clock_;
    // The factory captures options by value, because the local is gone once SetUp returns.
    cache_ = std::make_unique<ModelOptionsCache>([options] { return modelcatalog::New(options); },
                                                 &clock_);
  }

  // A failed load gives an empty list, so a comparison with expected IDs fails without touching a
  // missing value.
  std::vector<std::string> IDs(const Result<std::vector<protocol::CatalogModel>>& models) {
    std::vector<std::string> out;
    if (models.ok()) {
      for (const protocol::CatalogModel& m : *models) out.push_back(m.ID);
    }
    return out;
  }

  FakeClock clock_;
  std::unique_ptr<testutil::TempHome> home_;
  std::unique_ptr<testutil::FakeModelGateway> gateway_;
  std::unique_ptr<ModelOptionsCache> cache_;
};

TEST_F(ModelOptionsTest, OneFetchForParallelLoadsAndOnlyCallableChatModels) {
  gateway_->ServeCatalog(
      testutil::CatalogDocumentJSON({testutil::CatalogModelJSON("chat-a"), WithoutTools("no-tools"),
                                     testutil::CatalogModelJSON("chat-b", "anthropic_messages")}));
  // Both start as errors, so a thread that never assigned its result would fail the checks below.
  Result<std::vector<protocol::CatalogModel>> a = NewError("unset"), b = NewError("unset");
  std::thread t1([&] { a = cache_->Load(Background()); });
  std::thread t2([&] { b = cache_->Load(Background()); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a.ok()) << a.err().Message();
  ASSERT_TRUE(b.ok()) << b.err().Message();
  EXPECT_EQ(IDs(a), (std::vector<std::string>{"chat-a", "chat-b"}));
  EXPECT_EQ(IDs(b), IDs(a));
  EXPECT_EQ(gateway_->CatalogRequests().size(), 1u);
  EXPECT_TRUE((*a)[0].Callable);
  EXPECT_EQ((*a)[0].Protocol, "openai_chat_completions");
  EXPECT_EQ((*a)[1].Protocol, "anthropic_messages");
  EXPECT_EQ((*a)[0].ReasoningDefault, "low");
  EXPECT_EQ((*a)[0].ContextWindow, 128000);
}

TEST_F(ModelOptionsTest, StaleListServedWhenTheGatewayFails) {
  gateway_->ServeCatalog(testutil::CatalogDocumentJSON({testutil::CatalogModelJSON("old")}));
  ASSERT_EQ(IDs(cache_->Load(Background())), std::vector<std::string>{"old"});
  // Within five minutes the list comes from memory.
  clock_.Advance(std::chrono::minutes(4));
  // From here on the gateway only fails, so "old" below can come only from the cache.
  gateway_->ServeStatus(500);
  EXPECT_EQ(IDs(cache_->Load(Background())), std::vector<std::string>{"old"});
  EXPECT_EQ(gateway_->CatalogRequests().size(), 1u);
  // An hour later the refresh fails and the old list still answers.
  clock_.Advance(std::chrono::hours(1));
  Result<std::vector<protocol::CatalogModel>> stale = cache_->Load(Background());
  ASSERT_TRUE(stale.ok()) << stale.err().Message();
  EXPECT_EQ(IDs(stale), std::vector<std::string>{"old"});
  // By now the list is 64 minutes old, and a second request shows that a refresh was tried.
  EXPECT_GE(gateway_->CatalogRequests().size(), 2u);
}

TEST_F(ModelOptionsTest, NoListAndNoGatewayIsAnError) {
  gateway_->ServeStatus(500);
  EXPECT_FALSE(cache_->Load(Background()).ok());
  // A load whose request already ended never reaches the gateway.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(cache_->Load(ctx).ok());
}

}  // namespace
}  // namespace quelt::appserver
