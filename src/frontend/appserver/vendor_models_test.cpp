/*
 * Runs the two model-list fetches against a local HTTP server and checks the headers sent, the
 * filtering and shaping of entries, the caps and the mapping of failures. The fixture registers a
 * scripted answer for GET /models, points a copy of a provider's row at it and calls the fetch.
 * The result is then reduced to its ids or compared field by field. A registered answer serves
 * repeated fetches until the next one replaces it, so a test must register its answer before it
 * fetches.
 */
#include "frontend/appserver/vendor_models.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testutil/http_test_server.h"

namespace quelt::appserver {
namespace {

// Cards(2) gives {"data":[{"id":"m0"},{"id":"m1"}]}. The list's key is a parameter because xai's
// answer is read from "models".
json::Value Cards(int n, const std::string& list = "data") {
  json::Value cards = json::Value::array();
  for (int i = 0; i < n; ++i) cards.push_back(json::Value{{"id", "m" + std::to_string(i)}});
  return json::Value{{list, cards}};
}

class VendorModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testutil::NewHTTPTestServer();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // server_.
    ASSERT_TRUE(s.ok());
    server_ = std::move(*s);
  }
  vendorModelsResult Official(const std::string& provider, const std::string& key = "k") {
    // Works on a copy, so only the URL is redirected. The row keeps the provider's own
    // apiKeyHeader, which the header test depends on.
    officialModelProvider row = officialModelProviders().at(provider);
    row.url = server_->URL() + "/models";
    return fetchOfficialModels(Background(), *client_, provider, row, key);
  }
  std::vector<std::string> IDs(const vendorModelsResult& r) {
    std::vector<std::string> out;
    for (const json::Value& m : r.models) out.push_back(m["id"].get<std::string>());
    return out;
  }
  void Answer(const json::Value& body, int status = 200) {
    server_->Handle("GET", "/models",
                    testutil::ResponseScript(status)
                        .SetHeader("Content-Type", "application/json")
                        .Body(body.dump()));
  }

  std::unique_ptr<testutil::HTTPTestServer> server_;
  std::shared_ptr<net::HTTPClient> client_ = net::NewHTTPClient();
};

TEST_F(VendorModelsTest, KeyHeadersOfEveryProvider) {
  // Pins the table's size, so a provider added or dropped shows up here before its headers are
  // checked below.
  ASSERT_EQ(officialModelProviders().size(), 8u);
  for (const auto& [provider, row] : officialModelProviders()) {
    EXPECT_TRUE(row.url.starts_with("https://")) << row.url;
    Answer(Cards(1, provider == "xai" ? "models" : "data"));
    // The request log grows through the loop, so each turn compares against its own starting
    // count: one fetch makes exactly one request.
    size_t before = server_->Requests().size();
    vendorModelsResult got = Official(provider, "key-1");
    ASSERT_FALSE(got.err) << provider << ": " << got.err.Message();
    EXPECT_EQ(IDs(got), std::vector<std::string>{"m0"}) << provider;
    ASSERT_EQ(server_->Requests().size(), before + 1);
    const testutil::RecordedRequest req = server_->Requests().back();
    EXPECT_EQ(req.header.Get("Accept"), "application/json");
    if (provider == "anthropic") {
      EXPECT_EQ(req.header.Get("x-api-key"), "key-1");
      EXPECT_EQ(req.header.Get("anthropic-version"), "2023-06-01");
      // With the key in x-api-key, no bearer header may go out beside it.
      EXPECT_EQ(req.header.Get("Authorization"), "");
    } else {
      EXPECT_EQ(req.header.Get("Authorization"), "Bearer key-1") << provider;
    }
  }
  // Official() overwrites the URL, so the fetches above never use the table's own paths. They are
  // checked here directly.
  EXPECT_TRUE(officialModelProviders().at("siliconflow").url.ends_with("/v1/models?sub_type=chat"));
  EXPECT_TRUE(officialModelProviders().at("xai").url.ends_with("/v1/language-models"));
}

TEST_F(VendorModelsTest, FiltersAndShapes) {
  // Each card stands for one rule. For openai three of the ten survive: " gpt-x " is trimmed,
  // "chat" passes because empty capabilities rule nothing out, and "window" is plain. The
  // embedding match ignores case. An image-only output, completion_chat set to false, and an empty
  // id, one with a line break or one of 257 characters each drop the card.
  json::Value cards = json::Value::array({
      json::Value{{"id", " gpt-x "}, {"display_name", "GPT X"}, {"name", "n"}},
      json::Value{{"id", "text-Embedding-3"}},
      json::Value{{"id", "whisper-1"}},
      json::Value{{"id", "no-chat"}, {"capabilities", {{"completion_chat", false}}}},
      json::Value{{"id", "chat"}, {"capabilities", json::Value::object()}, {"name", "Chat"}},
      json::Value{{"id", "painter"}, {"output_modalities", {"image"}}},
      json::Value{{"id", "window"}, {"context_window", 0}, {"context_length", 131072}},
      json::Value{{"id", ""}},
      json::Value{{"id", "line\nfeed"}},
      json::Value{{"id", std::string(257, 'x')}},
  });
  Answer(json::Value{{"data", cards}});
  vendorModelsResult openai = Official("openai");
  ASSERT_FALSE(openai.err);
  EXPECT_EQ(IDs(openai), (std::vector<std::string>{"gpt-x", "chat", "window"}));
  // display_name wins over name when a card has both; the next card has just a name, which is then
  // used.
  EXPECT_EQ(openai.models[0]["name"], "GPT X");
  EXPECT_EQ(openai.models[1]["name"], "Chat");
  // A context_window of 0 counts as missing, so context_length supplies the 131072. A card with
  // neither gets no such key.
  EXPECT_EQ(openai.models[2]["context_window"], 131072);
  EXPECT_FALSE(openai.models[0].contains("context_window"));
  EXPECT_EQ(openai.models[0]["effort"],
            (json::Value{{"supported_levels", nullptr}, {"default_level", ""}}));
  // Other providers keep the embedding and speech models.
  vendorModelsResult kimi = Official("kimi");
  EXPECT_EQ(IDs(kimi),
            (std::vector<std::string>{"gpt-x", "text-Embedding-3", "whisper-1", "chat", "window"}));

  Answer(json::Value{
      {"data", {{{"id", "k"}, {"supports_image_in", true}, {"input_modalities", {"text"}}}}}});
  // supports_image_in adds "image" to the modalities the card states, which were "text" alone.
  EXPECT_EQ(Official("kimi").models[0]["input_modalities"], (json::Value{"text", "image"}));
  Answer(json::Value{{"data", {{{"id", "v"}, {"capabilities", {{"vision", true}}}}}}});
  // Here no modalities are stated and the vision capability alone yields both; the same card read
  // as openai gets no input_modalities.
  EXPECT_EQ(Official("mistral").models[0]["input_modalities"], (json::Value{"text", "image"}));
  EXPECT_FALSE(Official("openai").models[0].contains("input_modalities"));
}

TEST_F(VendorModelsTest, CapsAndFailures) {
  // 500 cards exceed both caps, so the two fetches show their different limits over one answer.
  Answer(Cards(500));
  EXPECT_EQ(Official("groq").models.size(), 200u);
  vendorModelsResult deepseek =
      fetchDeepSeekModels(Background(), *client_, server_->URL() + "/models", "k");
  EXPECT_EQ(deepseek.models.size(), 100u);
  Answer(json::Value{{"data", json::Value::array()}});
  // An empty list is a success with no models, whereas the null list among the cases below is a
  // format error.
  vendorModelsResult empty = Official("openai");
  EXPECT_FALSE(empty.err);
  EXPECT_TRUE(empty.models.empty());

  // The status is the result's own, not always the provider's: 401, 403 and 429 are kept, while
  // 500, a redirect and an unreadable list become 502. The oversized body is valid JSON with an
  // empty list, so its length is the sole reason it fails.
  struct Case {
    std::string name;
    std::string provider;
    testutil::ResponseScript answer;
    int status;
    std::string text;
  } cases[] = {
      {"401", "openai", testutil::ResponseScript(401).Body("{}"), 401,
       "API Key 无效或无权获取模型"},
      {"403", "kimi", testutil::ResponseScript(403).Body("{}"), 403, "API Key 无效或无权获取模型"},
      {"429", "openai", testutil::ResponseScript(429).Body("{}"), 429,
       "获取模型过于频繁，请稍后重试"},
      {"500", "openai", testutil::ResponseScript(500).Body("{}"), 502, "官方模型列表暂时无法读取"},
      {"redirect not followed", "openai",
       testutil::ResponseScript(302).SetHeader("Location", "/elsewhere").Body(""), 502,
       "官方模型列表暂时无法读取"},
      {"xai without models", "xai", testutil::ResponseScript(200).Body(Cards(2).dump()), 502,
       "官方模型列表格式不匹配"},
      {"not json", "openai", testutil::ResponseScript(200).Body("<html>"), 502,
       "官方模型列表格式不匹配"},
      {"null list", "openai", testutil::ResponseScript(200).Body(R"({"data":null})"), 502,
       "官方模型列表格式不匹配"},
      {"over 2 MiB", "openai",
       testutil::ResponseScript(200).Body(
           json::Value{{"data", json::Value::array()}, {"pad", std::string(2 << 20, 'p')}}.dump()),
       502, "官方模型列表格式不匹配"},
  };
  for (Case& c : cases) {
    server_->Handle("GET", "/models", c.answer);
    vendorModelsResult got = Official(c.provider);
    ASSERT_TRUE(got.err) << c.name;
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.err.Message(), c.text) << c.name;
  }
  server_->Handle("GET", "/models", testutil::ResponseScript(401).Body("{}"));
  vendorModelsResult ds =
      fetchDeepSeekModels(Background(), *client_, server_->URL() + "/models", "k");
  EXPECT_EQ(ds.status, 401);
  // The DeepSeek fetch names the provider in its message, unlike the shared text for 401 above.
  EXPECT_EQ(ds.err.Message(), "DeepSeek API Key 无效或无权获取模型");
}

}  // namespace
}  // namespace quelt::appserver
