#include "provider/construct.h"

#include <gtest/gtest.h>

#include "provider/http_client.h"
#include "provider/openai.h"
#include "testutil/fake_openai.h"

namespace quelt::provider {
namespace {

std::vector<Message> Hello() {
  Message m;
  m.Role = "user";
  m.Content = "hello";
  return {m};
}

class ConstructTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok()) << fake.err().Message();
    fake_ = std::move(*fake);
  }

  config::ProviderConfig APIKeySettings() const {
    config::ProviderConfig cfg;
    cfg.AuthType = "api_key";
    cfg.APIKey = "sk-settings";
    cfg.APIBase = fake_->BaseURL();
    cfg.APIType = "openai";
    cfg.Model = "m";
    cfg.ExtraBody = std::map<std::string, json::RawMessage>{{"top_p", json::RawMessage("0.5")}};
    return cfg;
  }

  std::unique_ptr<testutil::FakeOpenAI> fake_;
};

TEST_F(ConstructTest, MissingCredentialGivesNoProvider) {
  config::ProviderConfig no_key = APIKeySettings();
  no_key.APIKey = "";
  EXPECT_EQ(NewFromConfig(no_key), nullptr);

  config::ProviderConfig no_login = APIKeySettings();
  no_login.AuthType = "halvikai";
  EXPECT_EQ(NewFromConfig(no_login), nullptr);
}

TEST_F(ConstructTest, APIKeySettingsGiveAWorkingOpenAIProvider) {
  const config::ProviderConfig settings = APIKeySettings();
  const config::ProviderConfig before = settings;
  std::shared_ptr<Provider> p = NewFromConfig(settings);
  ASSERT_NE(p, nullptr);
  EXPECT_NE(dynamic_cast<OpenAIProvider*>(p.get()), nullptr);
  EXPECT_EQ(settings, before);

  fake_->Enqueue(testutil::OpenAIStream().Content("hi").Finish("stop").Done());
  Result<Response> r = p->Chat(Background(), Hello(), {}, "m", 0, 0);
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_EQ(r->Content, "hi");
  auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header.Get("Authorization"), "Bearer sk-settings");
  EXPECT_NE(reqs[0].body.find("\"top_p\":0.5"), std::string::npos) << reqs[0].body;
}

TEST_F(ConstructTest, APITypeIsComparedExactly) {
  for (const char* type : {"", "openai", "Anthropic", "other"}) {
    std::shared_ptr<Provider> p = NewProvider("sk", fake_->BaseURL(), type);
    EXPECT_NE(dynamic_cast<OpenAIProvider*>(p.get()), nullptr) << type;
  }
}

TEST_F(ConstructTest, PublicNetworkOnlyRefusesLoopbackAndPrivateBases) {
  struct Case {
    std::string base;
    std::string_view want;
  };
  for (const Case& c :
       std::vector<Case>{{fake_->BaseURL(), kPublicAPIBaseNotHTTPS},
                         {"https://127.0.0.1:" + std::to_string(fake_->server().Port()) + "/v1",
                          kPublicAPIBaseNotPublic},
                         {"https://10.1.2.3/v1", kPublicAPIBaseNotPublic}}) {
    config::ProviderConfig settings = APIKeySettings();
    settings.APIBase = c.base;
    settings.PublicNetworkOnly = true;
    std::shared_ptr<Provider> p = NewFromConfig(settings);
    ASSERT_NE(p, nullptr);
    Result<Response> r = p->Chat(Background(), Hello(), {}, "m", 0, 0);
    ASSERT_FALSE(r.ok()) << c.base;
    EXPECT_NE(r.err().Message().find(c.want), std::string::npos) << r.err().Message();
  }
  EXPECT_TRUE(fake_->Requests().empty());
  // Without the flag the same loopback endpoint is reached.
  fake_->Enqueue(testutil::OpenAIStream().Content("hi").Finish("stop").Done());
  EXPECT_TRUE(NewFromConfig(APIKeySettings())->Chat(Background(), Hello(), {}, "m", 0, 0).ok());
}

}  // namespace
}  // namespace quelt::provider
