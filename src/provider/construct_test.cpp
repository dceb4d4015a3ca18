/*
 * Checks which provider the settings lead to and what its requests carry. The fixture runs a fake
 * OpenAI endpoint, so some tests make a real call and read back the recorded request, while the
 * header tests only build a request and inspect it. The tests start from APIKeySettings and change
 * a field or two, which ties each result to that change.
 */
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
    // A fatal failure in SetUp keeps the test body from running, so the tests can use fake_
    // without a null check.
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
    // Looked for in the recorded request body later, as proof that extra members reach the wire.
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
  // APIKey still holds "sk-settings" here, but with this type it must not stand in for the missing
  // login.
  no_login.AuthType = "halvikai";
  EXPECT_EQ(NewFromConfig(no_login), nullptr);
}

TEST_F(ConstructTest, APIKeySettingsGiveAWorkingOpenAIProvider) {
  const config::ProviderConfig settings = APIKeySettings();
  // Kept for the comparison after the call, which would show a NewFromConfig that normalises or
  // moves from the caller's object.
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
  // Fatal, because the lines below index reqs[0].
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header.Get("Authorization"), "Bearer sk-settings");
  EXPECT_NE(reqs[0].body.find("\"top_p\":0.5"), std::string::npos) << reqs[0].body;
}

TEST_F(ConstructTest, APITypeIsComparedExactly) {
  // "Anthropic" with a capital is among these on purpose: the comparison is case-sensitive, and
  // whatever does not match becomes an OpenAI-compatible provider.
  for (const char* type : {"", "openai", "Anthropic", "other"}) {
    std::shared_ptr<Provider> p = NewProvider("sk", fake_->BaseURL(), type);
    EXPECT_NE(dynamic_cast<OpenAIProvider*>(p.get()), nullptr) << type;
  }
  EXPECT_NE(dynamic_cast<AnthropicProvider*>(NewProvider("sk", "", "anthropic").get()), nullptr);
}

// The header that carries the credential of a provider's requests.
std::string CredentialHeader(const Provider& p, std::string* value) {
  // Starts as an error, so a provider of neither type ends in the !ok() return with an empty name.
  Result<net::HTTPRequest> req = NewError("not a provider with requests");
  if (auto* a = dynamic_cast<const AnthropicProvider*>(&p)) {
    req = a->buildRequest(Background(), Hello(), {}, "m", 100, 0, true);
  } else if (auto* o = dynamic_cast<const OpenAIProvider*>(&p)) {
    req = o->buildRequest(Background(), Hello(), {}, "m", 100, 0, true);
  }
  if (!req.ok()) return "";
  // The first header present wins, and value is written only then; on an empty return it keeps its
  // earlier content.
  for (const char* name : {"Authorization", "X-Api-Key"}) {
    if (req->header.Has(name)) {
      *value = req->header.Get(name);
      return name;
    }
  }
  return "";
}

TEST_F(ConstructTest, AuthenticationStyleFollowsTheAuthType) {
  std::string value;
  config::ProviderConfig anthropic = APIKeySettings();
  anthropic.APIType = "anthropic";
  std::shared_ptr<Provider> a = NewFromConfig(anthropic);
  ASSERT_NE(dynamic_cast<AnthropicProvider*>(a.get()), nullptr);
  EXPECT_EQ(CredentialHeader(*a, &value), "X-Api-Key");
  EXPECT_EQ(value, "sk-settings");

  // Same protocol as the case above, so the move from X-Api-Key to Authorization comes from
  // BearerAuth alone.
  std::shared_ptr<Provider> bearer = NewProviderWithAnthropicConfig(
      "tok", fake_->BaseURL(), "anthropic", AnthropicConfig{.BearerAuth = true, .Beta = {}});
  EXPECT_EQ(CredentialHeader(*bearer, &value), "Authorization");
  EXPECT_EQ(value, "Bearer tok");

  // The account's session token is the credential of the account profile.
  config::ProviderConfig account;
  // Only the account fields are set. With no API type given, the result is expected to be an
  // OpenAI-compatible provider using the session token.
  account.AuthType = "halvikai";
  account.HalvikAI = config::HalvikAIAuthConfig{"session-token", "me", 1};
  std::shared_ptr<Provider> gateway = NewFromConfig(account);
  ASSERT_NE(dynamic_cast<OpenAIProvider*>(gateway.get()), nullptr);
  EXPECT_EQ(CredentialHeader(*gateway, &value), "Authorization");
  EXPECT_EQ(value, "Bearer session-token");
}

TEST_F(ConstructTest, PublicNetworkOnlyRefusesLoopbackAndPrivateBases) {
  struct Case {
    std::string base;
    std::string_view want;
  };
  // The fake's own base fails on its scheme, before its address matters. The other two use https
  // and are refused for their hosts, one loopback and one private.
  for (const Case& c :
       std::vector<Case>{{fake_->BaseURL(), kPublicAPIBaseNotHTTPS},
                         {"https://127.0.0.1:" + std::to_string(fake_->server().Port()) + "/v1",
                          kPublicAPIBaseNotPublic},
                         {"https://10.1.2.3/v1", kPublicAPIBaseNotPublic}}) {
    for (const char* type : {"openai", "anthropic"}) {
      config::ProviderConfig settings = APIKeySettings();
      settings.APIBase = c.base;
      settings.APIType = type;
      settings.PublicNetworkOnly = true;
      std::shared_ptr<Provider> p = NewFromConfig(settings);
      // Building succeeds even for a refused base; the refusal is expected from Chat.
      ASSERT_NE(p, nullptr);
      Result<Response> r = p->Chat(Background(), Hello(), {}, "m", 100, 0);
      ASSERT_FALSE(r.ok()) << c.base;
      EXPECT_NE(r.err().Message().find(c.want), std::string::npos)
          << type << ": " << r.err().Message();
    }
  }
  // An error alone could also come from a call that went out and failed; the empty record shows
  // that no request arrived at the fake.
  EXPECT_TRUE(fake_->Requests().empty());
  // Without the flag the same loopback endpoint is reached.
  fake_->Enqueue(testutil::OpenAIStream().Content("hi").Finish("stop").Done());
  EXPECT_TRUE(NewFromConfig(APIKeySettings())->Chat(Background(), Hello(), {}, "m", 0, 0).ok());
}

}  // namespace
}  // namespace quelt::provider
