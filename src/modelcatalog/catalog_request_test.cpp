/*
 * Checks how a catalogue policy is built and how it shapes requests, using a model from the fake
 * gateway fixture. Tests edit that model as JSON and pass it through Validate, then build a policy
 * and compare the finished HTTP request with expected values. No request is sent: the body is
 * parsed back from the request object. Two tests make the request schema stricter so that the
 * policy must adapt within a single call, and the last two call the free helper functions
 * directly.
 */
#include "modelcatalog/catalog_request.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "modelcatalog/validate.h"
#include "provider/api_error.h"
#include "testutil/fake_model_gateway.h"

namespace quelt::modelcatalog {
namespace {

using J = nlohmann::json;
using provider::Message;

// The edit runs on the JSON before Validate, so an edited model must still be a valid catalogue
// entry. On failure the test is marked failed and an empty Model is returned instead of reading a
// missing result.
Model ModelFrom(const std::function<void(J&)>& edit,
                std::string_view protocol = "openai_chat_completions") {
  J m = J::parse(testutil::CatalogModelJSON("m1", protocol));
  edit(m);
  Result<Catalog> c = Validate(testutil::CatalogDocumentJSON({quelt::json::Marshal(m).value()}));
  EXPECT_TRUE(c.ok()) << c.err().Message();
  return c.ok() ? c->Data[0] : Model{};
}

// The origin ends in a slash, yet the URLs expected below have a single slash before "v1", so
// joining origin and path must not double it. An empty effort selects the model's default level.
std::shared_ptr<catalogRequest> Policy(const Model& m, std::string_view effort = "") {
  auto p = newCatalogRequest("https://gw.example/", "sk-test", effort, m);
  EXPECT_TRUE(p.ok()) << p.err().Message();
  return p.ok() ? *p : nullptr;
}

Message User(std::string text) {
  Message m;
  m.Role = "user";
  m.Content = std::move(text);
  return m;
}

J Body(const net::HTTPRequest& req) { return J::parse(req.body); }

TEST(CatalogRequestTest, ConstructionChecks) {
  Model ok = ModelFrom([](J&) {});
  struct Row {
    const char* name;
    std::string origin;
    std::function<void(Model&)> edit;
    std::string want;
  };
  // These edits change the Model struct after validation, so they reach newCatalogRequest's own
  // checks whatever Validate would say about them.
  const Row rows[] = {
      {"responses protocol", "https://gw.example",
       [](Model& m) { m.Protocol.Type = "openai_responses"; },
       "catalog protocol or agent capabilities unsupported"},
      {"no function tools", "https://gw.example",
       [](Model& m) { m.Capabilities.FunctionTools = false; },
       "catalog protocol or agent capabilities unsupported"},
      {"origin with path", "https://gw.example/v1", [](Model&) {}, "invalid catalog origin"},
      {"plain http", "http://gw.example", [](Model&) {}, "invalid catalog origin"},
  };
  for (const Row& row : rows) {
    Model m = ok;
    row.edit(m);
    auto p = newCatalogRequest(row.origin, "k", "", m);
    ASSERT_FALSE(p.ok()) << row.name;
    EXPECT_EQ(p.err().Message(), row.want) << row.name;
  }
  // Plain http is refused for a named host in the rows above but accepted for the loopback
  // address, which lets a policy talk to a local server.
  EXPECT_TRUE(newCatalogRequest("http://127.0.0.1:9", "k", "", ok).ok());
  auto p = Policy(ok);
  EXPECT_EQ(p->toolLimit(), 64);
  EXPECT_TRUE(p->usageOptions());
  EXPECT_FALSE(p->promptCacheKey());
}

TEST(CatalogRequestTest, RulesLevelsAndRequestShape) {
  Model m = ModelFrom([](J&) {});
  // An effort that matches no level is not an error: the policy falls back to the model's default,
  // seen below as "low".
  auto low = Policy(m, "nonexistent");
  Result<net::HTTPRequest> req = low->openAI(Background(), {User("hi")}, {}, true);
  ASSERT_TRUE(req.ok()) << req.err().Message();
  J body = Body(*req);
  EXPECT_EQ(body["model"], "m1");
  EXPECT_EQ(body["reasoning_effort"], "low");
  EXPECT_EQ(body["temperature"], 0.7);
  EXPECT_EQ(body["stream_options"], J::parse(R"({"include_usage":true})"));
  EXPECT_EQ(req->url, "https://gw.example/v1/chat/completions");
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->header.Get("Authorization"), "Bearer sk-test");

  // The same model at level "high" sends no temperature, where the default level sent 0.7, so a
  // level can take a member out of the body as well as set one.
  auto high = Policy(m, "high");
  J hb = Body(*high->openAI(Background(), {User("hi")}, {}, false));
  EXPECT_EQ(hb["reasoning_effort"], "high");
  EXPECT_FALSE(hb.contains("temperature"));
  EXPECT_EQ(hb["stream"], false);

  // A fixed rule that turns streaming off conflicts with a streamed call.
  Model fixed = ModelFrom([](J& j) {
    // This replaces the fixture's whole rule list. The fixed rule would force stream to false
    // while the caller asks for true, and the call fails rather than return a body that
    // contradicts the caller.
    j["defaults"] = J::parse(R"([{"path":"/stream","mode":"fixed","value":false}])");
  });
  EXPECT_EQ(Policy(fixed)->openAI(Background(), {User("hi")}, {}, true).err().Message(),
            "catalog rules conflict with execution requirements");
}

TEST(CatalogRequestTest, ImagesDegradeAndTheLevelIsRemembered) {
  Model m = ModelFrom([](J& j) {
    // Message content may now only be a string, so an image sent as a content part cannot pass the
    // schema. The policy has to degrade it inside the one openAI call.
    j["request_schema"]["properties"]["messages"]["items"] =
        J::parse(R"({"type":"object","properties":{"content":{"type":"string"}}})");
  });
  auto p = Policy(m);
  Message img = User("");
  img.ContentParts.push_back(provider::ContentPart{
      "image_url", "", provider::ImageURL{"data:image/png;base64,AA", "high"}, std::nullopt});
  Result<net::HTTPRequest> req = p->openAI(Background(), {img}, {}, true);
  ASSERT_TRUE(req.ok()) << req.err().Message();
  EXPECT_EQ(p->imageLevel(), 2);
  // The conversion to std::string throws if content is still an array, so this line also proves
  // that the image became plain text.
  std::string content = Body(*req)["messages"][0]["content"];
  EXPECT_NE(content.find("[Image omitted"), std::string::npos);
  // A request without images passes the schema undegraded and puts the level back to 0, so the
  // remembered level lasts only until such a request.
  ASSERT_TRUE(p->openAI(Background(), {User("plain")}, {}, true).ok());
  EXPECT_EQ(p->imageLevel(), 0);
}

TEST(CatalogRequestTest, AnthropicDropsRefusedCacheMarkersForGood) {
  Model m = ModelFrom(
      [](J& j) {
        // The schema "false" accepts no value, so any content part that carries cache_control is
        // refused while a part without it passes.
        j["request_schema"]["properties"]["messages"]["items"] = J::parse(
            R"({"type":"object","properties":{"content":{"type":"array","items":{"type":"object","properties":{"cache_control":false}}}}})");
        // A "default" rule fills only an absent member, so the 1024 checked at the end shows that
        // the body had no max_tokens of its own.
        j["defaults"] = J::parse(R"([{"path":"/max_tokens","mode":"default","value":1024}])");
      },
      "anthropic_messages");
  auto p = Policy(m);
  Message marked = User("hello");
  marked.CacheControl = provider::CacheControl{"ephemeral", ""};
  Result<net::HTTPRequest> req = p->anthropic(Background(), {marked}, {}, true);
  ASSERT_TRUE(req.ok()) << req.err().Message();
  // The single call succeeds although its first form breaks the schema: the markers are dropped,
  // the body is checked again, and the refusal is kept in the policy.
  EXPECT_TRUE(p->cacheMarkersRejected());
  EXPECT_EQ(req->header.Get("x-api-key"), "sk-test");
  EXPECT_EQ(req->header.Get("anthropic-version"), "2023-06-01");
  EXPECT_EQ(req->url, "https://gw.example/v1/messages");
  EXPECT_EQ(req->body.find("cache_control"), std::string::npos);
  EXPECT_EQ(Body(*req)["max_tokens"], 1024);
}

TEST(CatalogRequestTest, MismatchDetailIsBounded) {
  std::string schema = R"({"type":"object","properties":{)";
  std::string instance = "{";
  // Every property wants a string and gets the number 1, which gives 25 failures, five more than
  // the detail may list.
  for (int i = 0; i < 25; ++i) {
    if (i > 0) schema += ",", instance += ",";
    schema += "\"p" + std::to_string(i) + R"(":{"type":"string"})";
    instance += "\"p" + std::to_string(i) + "\":1";
  }
  schema += "}}";
  instance += "}";
  auto compiled = compileSchema(*decodeJSONDepth(schema, 128));
  ASSERT_TRUE(compiled.ok());
  std::string reason = catalogSchemaReason((*compiled)->Validate(*decodeJSONDepth(instance, 128)));
  // There is one more piece than there are separators, so the count starts at 1. Twenty failures
  // and the closing "..." make 21 pieces, joined by 20 separators.
  size_t lines = 1;
  for (size_t at = reason.find("; "); at != std::string::npos; at = reason.find("; ", at + 2)) {
    ++lines;
  }
  EXPECT_EQ(lines, 21u);
  EXPECT_TRUE(reason.ends_with("; ...")) << reason;
  // Each piece gives the place in the instance first, then the place of the failing keyword in the
  // schema.
  EXPECT_TRUE(reason.starts_with(R"(at "/p0" (/properties/p0/type): )")) << reason;
  EXPECT_EQ(catalogSchemaReason(NewError("x")), "unavailable");
}

TEST(CatalogRequestTest, StreamEndHelpers) {
  // An empty finish reason yields the shared sentinel itself, so callers can test for it by
  // identity.
  EXPECT_EQ(catalogFinishError("", {}), provider::ErrMissingFinishReason);
  EXPECT_EQ(catalogFinishError("length", {0, 2}).Message(),
            "incomplete catalog response (finish_reason \"length\", tool call indexes [0 2])");

  // The map is shared by the three merges below. The first stores "abc"; the second is refused
  // because a value is already there, not joined to it. The third gets the message for empty input
  // even though the map is filled, so emptiness is tested before presence.
  std::map<std::string, json::RawMessage> acc;
  EXPECT_FALSE(mergeCatalogExtras(&acc, {{"encrypted_content", json::RawMessage(R"("abc")")}}));
  EXPECT_EQ(
      mergeCatalogExtras(&acc, {{"encrypted_content", json::RawMessage(R"("def")")}}).Message(),
      "unsupported fragmented encrypted history");
  EXPECT_EQ(mergeCatalogExtras(&acc, {{"encrypted_content", json::RawMessage(R"("")")}}).Message(),
            "unsupported empty encrypted history fragment");

  Error bad(std::make_shared<CatalogToolCallError>(1, "missing id", provider::ToolCall{}));
  EXPECT_EQ(bad.Message(), "incomplete catalog tool call (index 1: missing id)");
  // Is finds the sentinel through Unwrap, although the message carries the index and reason of the
  // one bad call.
  EXPECT_TRUE(Is(bad, provider::ErrIncompleteCatalogToolCall));
}

}  // namespace
}  // namespace quelt::modelcatalog
