/*
 * Drives providers built from catalogue models against local fake endpoints, checking both the
 * request that goes out and the judgement passed on the answer. A lambda edits a model's JSON,
 * Validate turns it into a Model, and NewCatalogProvider pins a provider to it. The fixtures start
 * a fake endpoint, tests queue scripted answers on it with Enqueue, then read the recorded
 * requests back. An answer has to be queued before the call that consumes it. Recorded requests
 * pile up within a test, whichever provider sent them, so indexes and counts depend on the order
 * of calls.
 */
#include "modelcatalog/catalog_provider.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "base/task.h"
#include "modelcatalog/catalog_request.h"
#include "modelcatalog/validate.h"
#include "provider/anthropic.h"
#include "provider/api_error.h"
#include "provider/error_envelope.h"
#include "provider/openai.h"
#include "provider/quota_gate.h"
#include "provider/stream_test_util.h"
#include "testutil/fake_anthropic.h"
#include "testutil/fake_model_gateway.h"
#include "testutil/fake_openai.h"

namespace quelt::modelcatalog {
namespace {

using J = nlohmann::json;
using provider::Message;
using provider::StreamChunk;
using provider::StreamReader;
using provider::Tool;
using provider::testing::Drain;
using provider::testing::Drained;
using provider::testing::ReadTool;
using provider::testing::UserSays;
using testutil::AnthropicEvents;
using testutil::OpenAIChunk;
using testutil::OpenAIStream;

// MustProvider and the refusal rows pass this key on; tests compare it with the authentication
// headers and also check that it is absent from an error text.
constexpr std::string_view kKey = "sk-gateway-secret-0123456789";

// Builds a one-model catalogue document and returns the model as Validate hands it back. The edit
// runs on the JSON before validation, so it must leave the document valid: a refused one is
// recorded as a test failure and an empty Model comes back, which lets the calling test carry on.
Model ModelFrom(
    std::string_view id, std::string_view protocol,
    const std::function<void(J&)>& edit = [](J&) {}) {
  J m = J::parse(testutil::CatalogModelJSON(id, protocol));
  edit(m);
  Result<Catalog> c = Validate(testutil::CatalogDocumentJSON({quelt::json::Marshal(m).value()}));
  EXPECT_TRUE(c.ok()) << c.err().Message();
  return c.ok() ? c->Data[0] : Model{};
}

// An Anthropic model whose rules supply the token limit its request schema requires.
Model AnthropicModel(const std::function<void(J&)>& edit = [](J&) {}) {
  // The caller's edit runs after this rule is in place, so it can see or replace the rule. With
  // the rule untouched, a call that passes 0 as its token limit is sent with max_tokens 2048.
  return ModelFrom("claude-gw", "anthropic_messages", [&](J& m) {
    m["defaults"] = J::parse(R"([{"path":"/max_tokens","mode":"default","value":2048}])");
    edit(m);
  });
}

// The origin of a fake endpoint whose base ends in "/v1".
std::string OriginOf(const std::string& base) { return base.substr(0, base.size() - 3); }

// A failed build is recorded with EXPECT_TRUE, which does not stop the test, and yields a null
// pointer. That is why callers check for null with ASSERT_NE before they use the result.
std::shared_ptr<provider::Provider> MustProvider(std::string_view origin, std::string_view effort,
                                                 const Model& m) {
  Result<std::shared_ptr<provider::Provider>> p = NewCatalogProvider(origin, kKey, effort, m);
  EXPECT_TRUE(p.ok()) << p.err().Message();
  return p.ok() ? *p : nullptr;
}

TEST(CatalogProviderTest, BuildsTheProviderOfTheDeclaredProtocol) {
  Model chat = ModelFrom("gpt-gw", "openai_chat_completions");
  // The slash at the end of this origin is accepted and dropped, so the quota endpoint checked
  // below has none.
  auto p = MustProvider("https://gw.example/", "", chat);
  ASSERT_NE(p, nullptr);
  EXPECT_NE(dynamic_cast<provider::OpenAIProvider*>(p.get()), nullptr);
  EXPECT_EQ(PinnedCatalogModel(*p), "gpt-gw");
  // The gateway origin names the quota gate of the provider.
  EXPECT_EQ(dynamic_cast<provider::QuotaGatedProvider*>(p.get())->QuotaEndpoint().first,
            "https://gw.example");

  auto a = MustProvider("https://gw.example", "", AnthropicModel());
  ASSERT_NE(a, nullptr);
  EXPECT_NE(dynamic_cast<provider::AnthropicProvider*>(a.get()), nullptr);
  EXPECT_EQ(PinnedCatalogModel(*a), "claude-gw");

  // A provider made without a catalogue model is pinned to nothing and reports an empty id.
  EXPECT_EQ(PinnedCatalogModel(*provider::NewOpenAI("k", "https://api.example/v1", nullptr)), "");

  struct Row {
    const char* name;
    std::string origin;
    std::function<void(Model&)> edit;
    std::string want;
  };
  // Each row breaks one condition and expects the exact text of the refusal. The first two rows
  // change a Model that has already been validated, so they reach checks made by the provider's
  // own construction rather than by Validate.
  const Row rows[] = {
      {"responses protocol", "https://gw.example",
       [](Model& m) { m.Protocol.Type = "openai_responses"; },
       "catalog protocol or agent capabilities unsupported"},
      {"no streaming", "https://gw.example", [](Model& m) { m.Capabilities.Streaming = false; },
       "catalog protocol or agent capabilities unsupported"},
      {"origin with a path", "https://gw.example/v1", [](Model&) {}, "invalid catalog origin"},
      {"plain http off loopback", "http://gw.example", [](Model&) {}, "invalid catalog origin"},
      {"origin with user", "https://u@gw.example", [](Model&) {}, "invalid catalog origin"},
  };
  for (const Row& row : rows) {
    // Every row starts from a fresh copy; without it the protocol changed by the first row would
    // still be there in the rows that test the origin.
    Model m = chat;
    row.edit(m);
    Result<std::shared_ptr<provider::Provider>> r = NewCatalogProvider(row.origin, kKey, "", m);
    ASSERT_FALSE(r.ok()) << row.name;
    EXPECT_EQ(r.err().Message(), row.want) << row.name;
  }
}

// GoogleTest makes a new fixture object for each test, so each one begins with its own fake
// endpoint and an empty request log.
class CatalogOpenAITest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = testutil::NewFakeOpenAI();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // fake_.
    ASSERT_TRUE(fake.ok()) << fake.err().Message();
    fake_ = std::move(*fake);
  }

  // Can be called several times in one test. Each call gives a separate provider with its own
  // remembered state, but all of them talk to the same fake and share its queue and request log.
  std::shared_ptr<provider::Provider> Pinned(
      std::string_view effort = "", const std::function<void(J&)>& edit = [](J&) {}) {
    return MustProvider(OriginOf(fake_->BaseURL()), effort,
                        ModelFrom("gpt-gw", "openai_chat_completions", edit));
  }

  std::unique_ptr<testutil::FakeOpenAI> fake_;
};

// Covers two providers in turn: the "high" level through Chat, then the default level through
// ChatStream with a schema that declares a cache key. The contrast between the two bodies shows
// which members come from the level, the rules and the schema.
TEST_F(CatalogOpenAITest, SendsTheCatalogueBody) {
  auto p = Pinned("high");
  ASSERT_NE(p, nullptr);
  fake_->Enqueue(OpenAIStream().Content("hel").Content("lo").Finish("stop").Usage(3, 2).Done());
  // Temperature and token limit are the catalogue's business, not the caller's.
  Result<provider::Response> r = p->Chat(provider::WithPromptCacheKey(Background(), "conv-1"),
                                         UserSays("hi"), {ReadTool()}, "gpt-gw", 77, 1.5);
  ASSERT_TRUE(r.ok()) << r.err().Message();
  // Chat is answered with a stream as well and joins its pieces, "hel" and "lo", into one content
  // string; the request it sent has "stream" set to true.
  EXPECT_EQ(r->Content, "hello");
  EXPECT_EQ(r->FinishReason, "stop");
  ASSERT_TRUE(r->Usage.has_value());
  EXPECT_EQ(r->Usage->PromptTokens, 3);

  std::vector<testutil::RecordedRequest> reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header.Get("Authorization"), "Bearer " + std::string(kKey));
  EXPECT_EQ(reqs[0].header.Get("Content-Type"), "application/json");
  J body = J::parse(reqs[0].body);
  EXPECT_EQ(body["model"], "gpt-gw");
  EXPECT_EQ(body["stream"], true);
  // Neither the caller nor the test model's rules ask for this member. The request builder adds it
  // because the model's schema accepts it and no rule touches that path.
  EXPECT_EQ(body["stream_options"], J::parse(R"({"include_usage":true})"));
  EXPECT_EQ(body["reasoning_effort"], "high");
  // The "high" level omits the temperature its rule would have set; no token limit is sent.
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_FALSE(body.contains("max_tokens"));
  // The schema declares no prompt cache key.
  EXPECT_FALSE(body.contains("prompt_cache_key"));
  ASSERT_EQ(body["tools"].size(), 1u);
  EXPECT_EQ(body["tools"][0]["function"]["name"], "read");
  EXPECT_EQ(body["messages"], J::parse(R"([{"role":"user","content":"hi"}])"));

  // The default level keeps the rule's temperature; a declared cache key is sent.
  auto low = Pinned("nonexistent", [](J& m) {
    // Both calls carry the same cache key in their context. Declaring the property in the schema
    // is the difference that makes the key appear in the second body.
    m["request_schema"]["properties"]["prompt_cache_key"] = J::parse(R"({"type":"string"})");
  });
  fake_->Enqueue(OpenAIStream().Content("x").Finish("stop").Done());
  Result<std::shared_ptr<StreamReader>> s = low->ChatStream(
      provider::WithPromptCacheKey(Background(), "conv-1"), UserSays("hi"), {}, "gpt-gw", 0, 0);
  ASSERT_TRUE(s.ok()) << s.err().Message();
  Drained d = Drain(**s);
  ASSERT_FALSE(d.err) << d.err.Message();
  ASSERT_FALSE(d.chunks.empty());
  EXPECT_TRUE(d.chunks.back().Done);
  // Index 1 is the second request of this test; the one sent by the first provider is still at
  // index 0.
  body = J::parse(fake_->Requests().at(1).body);
  EXPECT_EQ(body["temperature"], 0.7);
  // "nonexistent" matches no level id, so the model's default level applies, and that level sets
  // "low". An unknown effort is therefore not an error.
  EXPECT_EQ(body["reasoning_effort"], "low");
  EXPECT_EQ(body["prompt_cache_key"], "conv-1");
  // An empty tool list leaves the member out altogether instead of sending an empty array.
  EXPECT_FALSE(body.contains("tools"));
}

// No answer is queued here, because all four calls must fail on this side of the connection. The
// empty request log at the end covers the four of them together.
TEST_F(CatalogOpenAITest, RefusesBeforeSending) {
  auto p = Pinned();
  ASSERT_NE(p, nullptr);
  Result<provider::Response> other = p->Chat(Background(), UserSays("hi"), {}, "gpt-other", 0, 0);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.err().Message(), "model differs from pinned catalog configuration");
  // The model id is compared whole, so an id with a prefix before a slash is refused even though
  // its last part matches the pinned one.
  Result<std::shared_ptr<StreamReader>> prefixed =
      p->ChatStream(Background(), UserSays("hi"), {}, "halvikai/gpt-gw", 0, 0);
  ASSERT_FALSE(prefixed.ok());
  EXPECT_EQ(prefixed.err().Message(), "model differs from pinned catalog configuration");

  // A rule that turns the stream off conflicts with the call.
  auto conflicting = Pinned("", [](J& m) {
    // A "fixed" rule overwrites what the body already holds: "stream" goes from true to false. The
    // builder compares the value after the rules with the one before them and refuses the request
    // when they differ.
    m["defaults"] = J::parse(R"([{"path":"/stream","mode":"fixed","value":false}])");
  });
  ASSERT_NE(conflicting, nullptr);
  Result<provider::Response> r =
      conflicting->Chat(Background(), UserSays("hi"), {}, "gpt-gw", 0, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Message(), "catalog rules conflict with execution requirements");

  // A body the request schema refuses is never sent.
  auto strict =
      Pinned("", [](J& m) { m["request_schema"]["properties"]["messages"]["maxItems"] = 1; });
  ASSERT_NE(strict, nullptr);
  // Two messages against a maxItems of 1 give a body that is well formed and follows the rules, so
  // the schema check is the one thing left to refuse it.
  std::vector<Message> two = UserSays("a");
  two.push_back(two[0]);
  r = strict->Chat(Background(), two, {}, "gpt-gw", 0, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.err(), errCatalogRequestSchema)) << r.err().Message();
  EXPECT_TRUE(fake_->Requests().empty());
}

// How a pinned provider judges the end of an answer, through both calls.
TEST_F(CatalogOpenAITest, StreamEndPolicy) {
  // The same script is played twice for each row, once for ChatStream and once for Chat, and both
  // outcomes are held to the same expectations.
  struct Row {
    const char* name;
    OpenAIStream stream;
    // The failure's text; empty for an answer that is accepted.
    std::string want;
    // Runs on the error of both calls. A row that has a check but an empty text still expects a
    // rejection; its wording is then left uncompared. Acceptance needs both an empty text and no
    // check.
    std::function<void(const Error&)> check = nullptr;
  };
  std::vector<Row> rows;
  rows.push_back({"no DONE", OpenAIStream().Content("partial").Finish("stop"),
                  "catalog stream ended before DONE",
                  [](const Error& e) { EXPECT_TRUE(Is(e, provider::ErrIncompleteStream)); }});
  // A missing finish reason matches two errors: its own, and the broader one for an incomplete
  // stream. Code that tests for the broader error therefore sees this case too.
  rows.push_back({"no finish reason", OpenAIStream().Content("x").Done(),
                  "catalog stream reached DONE without a finish_reason", [](const Error& e) {
                    EXPECT_TRUE(Is(e, provider::ErrMissingFinishReason));
                    EXPECT_TRUE(Is(e, provider::ErrIncompleteStream));
                  }});
  // This row and the next ones pair finish reasons with tool calls that do not fit them: "stop"
  // and "content_filter" must come without a call, "tool_calls" needs at least one, and an unknown
  // reason is rejected even when there is plain text.
  rows.push_back({"stop with a tool call",
                  OpenAIStream().ToolCall(0, "call_1", "read", "{}").Finish("stop").Done(),
                  R"(incomplete catalog response (finish_reason "stop", tool call indexes [0]))"});
  rows.push_back(
      {"tool_calls without one", OpenAIStream().Content("x").Finish("tool_calls").Done(),
       R"(incomplete catalog response (finish_reason "tool_calls", tool call indexes []))"});
  rows.push_back(
      {"content_filter with a tool call",
       OpenAIStream().ToolCall(0, "call_1", "read", "{}").Finish("content_filter").Done(),
       R"(incomplete catalog response (finish_reason "content_filter", tool call indexes [0]))"});
  rows.push_back({"unknown finish reason", OpenAIStream().Content("x").Finish("paused").Done(),
                  R"(incomplete catalog response (finish_reason "paused", tool call indexes []))"});
  // Both calls are complete in themselves, but their indexes are 1 and 2. Indexes have to start at
  // 0, so the answer counts as having lost its first call.
  rows.push_back(
      {"missing index",
       OpenAIStream()
           .ToolCall(1, "call_1", "read", "{}")
           .ToolCall(2, "call_2", "read", "{}")
           .Finish("tool_calls")
           .Done(),
       R"(incomplete catalog response (finish_reason "tool_calls", tool call indexes [1 2]))"});
  // The second call is written as a raw chunk so that its "id" member can be absent. The first
  // call is sound, which shows that one bad call rejects the whole answer, and that the error
  // names index 1 rather than the first call.
  rows.push_back(
      {"missing id",
       OpenAIStream()
           .ToolCall(0, "call_1", "read", "{}")
           .Data(OpenAIChunk(
               R"({"tool_calls":[{"index":1,"type":"function","function":{"name":"read","arguments":"{}"}}]})"))
           .Finish("tool_calls")
           .Done(),
       "incomplete catalog tool call (index 1: missing id)", [](const Error& e) {
         const auto* bad = As<CatalogToolCallError>(e);
         ASSERT_NE(bad, nullptr);
         EXPECT_EQ(bad->Index, 1);
         EXPECT_EQ(bad->Reason, "missing id");
         EXPECT_EQ(bad->Call.Function.Name, "read");
         EXPECT_TRUE(Is(e, provider::ErrIncompleteCatalogToolCall));
       }});
  // Calls 0 and 1 share an id, and the error points at the later one, where the repetition shows.
  rows.push_back({"duplicate id",
                  OpenAIStream()
                      .ToolCall(0, "call_1", "read", "{}")
                      .ToolCall(1, "call_1", "read", "{}")
                      .Finish("tool_calls")
                      .Done(),
                  "incomplete catalog tool call (index 1: duplicate id)"});
  rows.push_back({"missing name",
                  OpenAIStream().ToolCall(0, "call_1", "", "{}").Finish("tool_calls").Done(),
                  "incomplete catalog tool call (index 0: missing function name)"});
  rows.push_back(
      {"invalid type",
       OpenAIStream()
           .Data(OpenAIChunk(
               R"({"tool_calls":[{"index":0,"id":"call_1","type":"custom","function":{"name":"read","arguments":"{}"}}]})"))
           .Finish("tool_calls")
           .Done(),
       "incomplete catalog tool call (index 0: invalid type)"});
  // The exact text is left open here; the error only has to match the invalid JSON error and carry
  // its typed detail. The valid finish and end marker after the broken line do not rescue the
  // answer.
  rows.push_back({"undecodable line",
                  OpenAIStream().Content("x").Data("{not json").Finish("stop").Done(), "",
                  [](const Error& e) {
                    EXPECT_TRUE(Is(e, provider::ErrInvalidStreamJSON)) << e.Message();
                    EXPECT_NE(As<provider::StreamJSONError>(e), nullptr);
                  }});
  // Either fragment would be accepted alone. It is the arrival of the second that fails, since the
  // pieces of an encrypted history are not joined.
  rows.push_back({"encrypted history in two fragments",
                  OpenAIStream()
                      .Data(OpenAIChunk(R"({"encrypted_content":"part-1"})"))
                      .Data(OpenAIChunk(R"({"encrypted_content":"part-2"})"))
                      .Finish("stop")
                      .Done(),
                  "unsupported fragmented encrypted history"});
  rows.push_back(
      {"empty encrypted history",
       OpenAIStream().Data(OpenAIChunk(R"({"encrypted_content":""})")).Finish("stop").Done(),
       "unsupported empty encrypted history fragment"});
  // The arguments stop in the middle of their JSON, at {"p":, and the answer is still accepted:
  // under "length" a tool call may be present and unfinished.
  rows.push_back({"length with a tool call",
                  OpenAIStream().ToolCall(0, "call_1", "read", R"({"p":)").Finish("length").Done(),
                  ""});
  // The complete good case, with reasoning, one encrypted fragment and two calls at indexes 0 and
  // 1 that have distinct ids.
  rows.push_back({"tool calls",
                  OpenAIStream()
                      .Reasoning("think")
                      .Data(OpenAIChunk(R"({"encrypted_content":"sealed"})"))
                      .ToolCall(0, "call_1", "read", R"({"p":1})")
                      .ToolCall(1, "call_2", "read", "{}")
                      .Finish("tool_calls")
                      .Done(),
                  ""});

  auto p = Pinned();
  ASSERT_NE(p, nullptr);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The streamed call.
    fake_->Enqueue(row.stream);
    // Opening the stream succeeds in every row, even the bad ones. The verdict comes later, while
    // Drain reads, so a caller cannot take a successful open as an accepted answer.
    Result<std::shared_ptr<StreamReader>> s =
        p->ChatStream(Background(), UserSays("hi"), {ReadTool()}, "gpt-gw", 0, 0);
    ASSERT_TRUE(s.ok()) << s.err().Message();
    Drained d = Drain(**s);
    // The complete call judges the same way.
    fake_->Enqueue(row.stream);
    Result<provider::Response> r =
        p->Chat(Background(), UserSays("hi"), {ReadTool()}, "gpt-gw", 0, 0);
    const bool accepted = row.want.empty() && !row.check;
    if (accepted) {
      ASSERT_FALSE(d.err) << d.err.Message();
      ASSERT_FALSE(d.chunks.empty());
      EXPECT_TRUE(d.chunks.back().Done);
      ASSERT_TRUE(r.ok()) << r.err().Message();
      // Ties the two paths together: the calls returned by Chat must be as many as those in the
      // final chunk of the stream.
      EXPECT_EQ(r->ToolCalls.size(), d.chunks.back().ToolCalls.size());
      continue;
    }
    ASSERT_TRUE(d.err);
    ASSERT_FALSE(r.ok());
    // No final chunk goes out for a rejected answer.
    for (const StreamChunk& c : d.chunks) EXPECT_FALSE(c.Done);
    if (!row.want.empty()) {
      EXPECT_EQ(d.err.Message(), row.want);
      EXPECT_EQ(r.err().Message(), row.want);
    }
    if (row.check) {
      row.check(d.err);
      row.check(r.err());
    }
  }
}

// Checks what the final chunk holds after an accepted answer: the tool calls, the extra members
// and the raw assistant message, each assembled from several chunks.
TEST_F(CatalogOpenAITest, AcceptedAnswersKeepEncryptedHistoryWhole) {
  auto p = Pinned();
  ASSERT_NE(p, nullptr);
  fake_->Enqueue(OpenAIStream()
                     .Reasoning("think")
                     .Reasoning("ing")
                     .Data(OpenAIChunk(R"({"encrypted_content":"sealed"})"))
                     .ToolCall(0, "call_1", "read", R"({"p":1})")
                     .Finish("tool_calls")
                     .Done());
  Result<std::shared_ptr<StreamReader>> s =
      p->ChatStream(Background(), UserSays("hi"), {ReadTool()}, "gpt-gw", 0, 0);
  ASSERT_TRUE(s.ok()) << s.err().Message();
  Drained d = Drain(**s);
  ASSERT_FALSE(d.err) << d.err.Message();
  std::string thinking;
  for (const StreamChunk& c : d.chunks) thinking += c.Thinking;
  // The reasoning came as "think" and "ing" in separate chunks; the reader passes the pieces on
  // and they add up to "thinking".
  EXPECT_EQ(thinking, "thinking");
  const StreamChunk& last = d.chunks.back();
  ASSERT_TRUE(last.Done);
  ASSERT_EQ(last.ToolCalls.size(), 1u);
  EXPECT_EQ(last.ToolCalls[0].ID, "call_1");
  // Extras hold raw JSON, so the quotation marks are part of the expected bytes. The joined
  // reasoning on the next line is one JSON string, not two strings side by side.
  EXPECT_EQ(last.Extras.at("encrypted_content").bytes, R"("sealed")");
  EXPECT_EQ(last.Extras.at("reasoning_content").bytes, R"("thinking")");
  J raw = J::parse(last.RawAssistant.bytes);
  EXPECT_EQ(raw["encrypted_content"], "sealed");
}

TEST_F(CatalogOpenAITest, StreamEdges) {
  auto p = Pinned();
  ASSERT_NE(p, nullptr);
  // The end marker on a last line without its line feed still ends the answer.
  fake_->Enqueue(OpenAIStream().Content("x").Finish("stop").Raw("data: [DONE]"));
  Result<provider::Response> r = p->Chat(Background(), UserSays("hi"), {}, "gpt-gw", 0, 0);
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_EQ(r->Content, "x");

  // A reasoning piece in the chunk that breaks the encrypted history still reaches the reader,
  // and the answer text after it does not.
  fake_->Enqueue(OpenAIStream()
                     .Data(OpenAIChunk(R"({"encrypted_content":"a"})"))
                     .Data(OpenAIChunk(
                         R"({"reasoning_content":"why","encrypted_content":"b","content":"no"})"))
                     .Finish("stop")
                     .Done());
  Result<std::shared_ptr<StreamReader>> s =
      p->ChatStream(Background(), UserSays("hi"), {}, "gpt-gw", 0, 0);
  ASSERT_TRUE(s.ok()) << s.err().Message();
  Drained d = Drain(**s);
  EXPECT_EQ(d.err.Message(), "unsupported fragmented encrypted history");
  // The first chunk holds only encrypted content and gives the reader nothing. The second yields
  // its reasoning before the error, so exactly one chunk arrives.
  ASSERT_EQ(d.chunks.size(), 1u);
  EXPECT_EQ(d.chunks[0].Thinking, "why");
  EXPECT_EQ(d.chunks[0].Content, "");
}

// Several calls run at once through one provider, which remembers the last accepted image level
// for all of them. Whatever level a call starts from, the request it finally sends must carry text
// in place of the image.
TEST_F(CatalogOpenAITest, ConcurrentCallsShareTheDegradation) {
  // The gateway takes text only: images are degraded until the request fits.
  auto p = Pinned("", [](J& m) {
    // Message content must be a string, so a message sent as a list of parts, which is how an
    // image travels, does not match.
    m["request_schema"]["properties"]["messages"]["items"] =
        J::parse(R"({"type":"object","properties":{"content":{"type":"string"}}})");
  });
  ASSERT_NE(p, nullptr);
  Message img;
  img.Role = "user";
  img.ContentParts.push_back(provider::ContentPart{
      "image_url", "", provider::ImageURL{"data:image/png;base64,AA", "high"}, std::nullopt});
  constexpr int kCalls = 4;
  // One answer per call is enough: attempts that the schema refuses are dropped before sending and
  // use up no answer. The same fact makes the later count of exactly four requests hold.
  for (int i = 0; i < kCalls; ++i) {
    fake_->Enqueue(OpenAIStream().Content("seen").Finish("stop").Done());
  }
  // One slot for each call, so that no two tasks write to the same element.
  std::vector<Error> errs(kCalls);
  {
    // The group lives in its own block, which closes before the errors and the request log are
    // read; those checks need all the calls to be finished.
    TaskGroup calls;
    for (int i = 0; i < kCalls; ++i) {
      // The index is captured by value because the loop goes on changing it. The provider, the
      // image message and the error slots are captured by reference and outlive the group.
      calls.Go([&, i] {
        Result<provider::Response> r = p->Chat(Background(), {img}, {}, "gpt-gw", 0, 0);
        if (!r.ok()) errs[i] = r.err();
      });
    }
  }
  for (const Error& e : errs) EXPECT_FALSE(e) << e.Message();
  std::vector<testutil::RecordedRequest> reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), static_cast<size_t>(kCalls));
  for (const testutil::RecordedRequest& req : reqs) {
    // Reading the member into a std::string is a check as well: the JSON library throws if the
    // content is still an array of parts.
    std::string content = J::parse(req.body)["messages"][0]["content"];
    EXPECT_NE(content.find("[Image omitted"), std::string::npos) << content;
  }
}

TEST_F(CatalogOpenAITest, GatewayErrorsAndRedirects) {
  auto p = Pinned();
  ASSERT_NE(p, nullptr);
  // The gateway's own error answers: cleaned message, request id, retry hint, category, and the
  // key never shown.
  fake_->Enqueue(testutil::OpenAIErrorAnswer(
      429, R"({"error":{"type":"rate_limit","message":"slow down )" + std::string(kKey) + R"("}})",
      "7", "req_abc123"));
  Result<std::shared_ptr<StreamReader>> s =
      p->ChatStream(Background(), UserSays("hi"), {}, "gpt-gw", 0, 0);
  ASSERT_FALSE(s.ok());
  const auto* api = As<provider::APIError>(s.err());
  ASSERT_NE(api, nullptr) << s.err().Message();
  EXPECT_EQ(api->StatusCode, 429);
  // The category is the provider's own wording and differs from the "rate_limit" type in the
  // answer's body.
  EXPECT_EQ(api->Category, "rate_limited");
  EXPECT_EQ(api->RetryAfter, "7");
  EXPECT_EQ(api->RequestID, "req_abc123");
  // The key was planted at the end of the gateway's message, so this shows that it was removed and
  // not merely that it was never there.
  EXPECT_EQ(s.err().Message().find(kKey), std::string::npos) << s.err().Message();

  // A redirect is an answer, not a way elsewhere.
  fake_->Enqueue(
      testutil::ResponseScript(302).SetHeader("Location", fake_->BaseURL() + "/chat/completions"));
  // Queued as bait: a client that followed the redirect would take this answer and succeed. The
  // total of two requests, one for the 429 and one for the 302, confirms that it stayed in the
  // queue.
  fake_->Enqueue(OpenAIStream().Content("elsewhere").Finish("stop").Done());
  Result<provider::Response> r = p->Chat(Background(), UserSays("hi"), {}, "gpt-gw", 0, 0);
  ASSERT_FALSE(r.ok());
  api = As<provider::APIError>(r.err());
  ASSERT_NE(api, nullptr) << r.err().Message();
  EXPECT_EQ(api->StatusCode, 302);
  EXPECT_EQ(fake_->Requests().size(), 2u);
}

class CatalogAnthropicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<testutil::FakeAnthropic>> fake = testutil::FakeAnthropic::Start();
    ASSERT_TRUE(fake.ok()) << fake.err().Message();
    fake_ = std::move(fake).value();
  }

  // The parameters are in the opposite order to the OpenAI fixture's: the edit comes first and the
  // effort second.
  std::shared_ptr<provider::Provider> Pinned(
      const std::function<void(J&)>& edit = [](J&) {}, std::string_view effort = "") {
    return MustProvider(OriginOf(fake_->BaseURL()), effort, AnthropicModel(edit));
  }

  std::unique_ptr<testutil::FakeAnthropic> fake_;
};

// Sends a three-message history with a tool call and its result, then checks that rules, level and
// history reduction all show in one body. A final call with another model id must add no request.
TEST_F(CatalogAnthropicTest, SendsTheCatalogueBody) {
  auto p = Pinned(
      [](J& m) {
        // Replaces what the level chosen by "high" sets with a single /thinking member, and the
        // next line declares the matching property in the schema.
        m["reasoning"]["levels"][1]["set"] = J::parse(R"({"/thinking":{"type":"enabled"}})");
        m["request_schema"]["properties"]["thinking"] = J::parse(R"({"type":"object"})");
      },
      "high");
  ASSERT_NE(p, nullptr);
  fake_->Enqueue(AnthropicEvents()
                     .MessageStart("msg_1", "claude-gw", 5)
                     .Text(0, {"Hi ", "there."})
                     .MessageDelta("end_turn", 3)
                     .MessageStop());

  // An assistant turn recorded in this protocol whose tool-use block carries members the
  // gateway does not take back.
  std::vector<Message> history = UserSays("read it");
  Message assistant;
  assistant.Role = "assistant";
  // The recorded message is in the protocol of the model being called, so its raw form is what the
  // expected block is derived from. The ToolCalls below describe the same call in neutral form,
  // under the same id.
  assistant.RawProtocol = "anthropic_messages";
  assistant.RawAssistant = quelt::json::RawMessage(
      R"({"role":"assistant","content":[{"type":"tool_use","id":"toolu_1","name":"read","input":{"p":"x"},"caller":{"type":"direct"}}]})");
  assistant.ToolCalls = {provider::ToolCall{"toolu_1", "function", {"read", R"({"p":"x"})"}}};
  history.push_back(assistant);
  Message result;
  result.Role = "tool";
  result.ToolCallID = "toolu_1";
  result.Content = "contents";
  history.push_back(result);

  Result<provider::Response> r = p->Chat(Background(), history, {ReadTool()}, "claude-gw", 0, 0.9);
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_EQ(r->Content, "Hi there.");

  std::vector<testutil::RecordedRequest> reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/messages");
  // This protocol carries the key bare in its own header, without the "Bearer " prefix, and the
  // Authorization header stays empty.
  EXPECT_EQ(reqs[0].header.Get("x-api-key"), kKey);
  EXPECT_EQ(reqs[0].header.Get("Authorization"), "");
  EXPECT_EQ(reqs[0].header.Get("anthropic-version"), "2023-06-01");
  J body = J::parse(reqs[0].body);
  EXPECT_EQ(body["model"], "claude-gw");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["max_tokens"], 2048);
  EXPECT_EQ(body["thinking"], J::parse(R"({"type":"enabled"})"));
  // The sampling value of the call is not sent; no usage options for this protocol.
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_FALSE(body.contains("stream_options"));
  ASSERT_EQ(body["tools"].size(), 1u);
  EXPECT_EQ(body["tools"][0]["name"], "read");
  ASSERT_EQ(body["messages"].size(), 3u);
  // The "caller" member of the recorded block is gone, while type, id, name and input come through
  // unchanged.
  EXPECT_EQ(body["messages"][1]["content"][0],
            J::parse(R"({"type":"tool_use","id":"toolu_1","name":"read","input":{"p":"x"}})"));

  Result<provider::Response> other = p->Chat(Background(), history, {}, "claude-other", 1024, 0);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.err().Message(), "model differs from pinned catalog configuration");
  EXPECT_EQ(fake_->Requests().size(), 1u);
}

TEST_F(CatalogAnthropicTest, RefusedStreamWithToolsFallsBackToOneJSONRequest) {
  // The gateway takes tools only in requests that are not streamed.
  auto p = Pinned([](J& m) {
    // The schema allows streaming until "tools" appears, and from then on "stream" must be false.
    // A streamed request with tools therefore fails the check, and the same request without
    // streaming passes.
    m["request_schema"]["if"] = J::parse(R"({"required":["tools"]})");
    m["request_schema"]["then"] = J::parse(R"({"properties":{"stream":{"const":false}}})");
  });
  ASSERT_NE(p, nullptr);
  fake_->Enqueue(testutil::AnthropicJSON(
      R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-gw",)"
      R"("content":[{"type":"text","text":"Reading."},)"
      R"({"type":"tool_use","id":"toolu_9","name":"read","input":{"p":"/etc/hosts"}}],)"
      R"("stop_reason":"tool_use","usage":{"input_tokens":4,"output_tokens":6}})"));
  Result<std::shared_ptr<StreamReader>> s =
      p->ChatStream(Background(), UserSays("read"), {ReadTool()}, "claude-gw", 0, 0);
  ASSERT_TRUE(s.ok()) << s.err().Message();
  Drained d = Drain(**s);
  ASSERT_FALSE(d.err) << d.err.Message();
  // The single JSON message is presented as a stream of two chunks: first the text, then a final
  // one with the tool call and finish reason. The caller of ChatStream reads it like any other
  // stream.
  ASSERT_EQ(d.chunks.size(), 2u);
  EXPECT_EQ(d.chunks[0].Content, "Reading.");
  ASSERT_TRUE(d.chunks[1].Done);
  ASSERT_EQ(d.chunks[1].ToolCalls.size(), 1u);
  EXPECT_EQ(d.chunks[1].ToolCalls[0].ID, "toolu_9");
  // The finish reason is passed on in the protocol's own word, "tool_use", not in the "tool_calls"
  // form of the other protocol.
  EXPECT_EQ(d.chunks[1].FinishReason, "tool_use");
  // One request, not two: the streamed form was refused by the local schema check, so only the
  // JSON form reached the gateway.
  ASSERT_EQ(fake_->Requests().size(), 1u);
  EXPECT_EQ(J::parse(fake_->Requests()[0].body)["stream"], false);

  // Without tools the same refusal is the call's failure, and nothing is sent.
  auto refusing = Pinned(
      [](J& m) { m["request_schema"]["properties"]["stream"] = J::parse(R"({"const":false})"); });
  ASSERT_NE(refusing, nullptr);
  Result<std::shared_ptr<StreamReader>> none =
      refusing->ChatStream(Background(), UserSays("hi"), {}, "claude-gw", 0, 0);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(Is(none.err(), errCatalogRequestSchema)) << none.err().Message();
  // Still the one request from the first provider, since both share the fake and the refused call
  // added nothing.
  EXPECT_EQ(fake_->Requests().size(), 1u);
}

// Uses the schema that forces the unstreamed request, then feeds it answers that cannot be read as
// a message.
TEST_F(CatalogAnthropicTest, FallbackAnswerFailures) {
  auto p = Pinned([](J& m) {
    m["request_schema"]["if"] = J::parse(R"({"required":["tools"]})");
    m["request_schema"]["then"] = J::parse(R"({"properties":{"stream":{"const":false}}})");
  });
  ASSERT_NE(p, nullptr);
  struct Row {
    const char* name;
    testutil::ResponseScript answer;
    // The expected detail of a protocol error. An empty text marks the row whose answer is an
    // error status, for which an API error is expected instead.
    std::string want;
  };
  std::vector<Row> rows;
  rows.push_back({"stream where JSON was asked for",
                  AnthropicEvents().MessageStart().MessageStop().Script(),
                  "expected application/json response"});
  rows.push_back({"gateway error", testutil::AnthropicErrorAnswer(503, "overloaded", "busy"), ""});
  // "[1]" is valid JSON, so this row is about the shape of the answer and not about its syntax.
  rows.push_back({"not a message", testutil::AnthropicJSON("[1]"), "invalid JSON message"});
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The answer is moved out of the row, which is why the loop takes its rows by non-const
    // reference; a row can be played once.
    fake_->Enqueue(std::move(row.answer));
    Result<provider::Response> r =
        p->Chat(Background(), UserSays("read"), {ReadTool()}, "claude-gw", 0, 0);
    ASSERT_FALSE(r.ok());
    if (!row.want.empty()) {
      const auto* proto = As<provider::ProtocolError>(r.err());
      ASSERT_NE(proto, nullptr) << r.err().Message();
      EXPECT_EQ(proto->Detail, row.want);
    } else {
      const auto* api = As<provider::APIError>(r.err());
      ASSERT_NE(api, nullptr) << r.err().Message();
      EXPECT_EQ(api->StatusCode, 503);
      EXPECT_EQ(api->Category, "upstream_unavailable");
    }
  }
}

// Shows that the unstreamed request reports its outcome to the provider's quota gate, just as any
// other call has to if the gate is to close in time.
TEST_F(CatalogAnthropicTest, FallbackOutcomeReachesTheQuotaGate) {
  auto p = Pinned([](J& m) {
    m["request_schema"]["if"] = J::parse(R"({"required":["tools"]})");
    m["request_schema"]["then"] = J::parse(R"({"properties":{"stream":{"const":false}}})");
  });
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(provider::QuotaBlocked(*p));
  fake_->Enqueue(testutil::AnthropicJSON(R"({"error":{"message":"insufficient balance"}})", 402));
  Result<provider::Response> r =
      p->Chat(Background(), UserSays("read"), {ReadTool()}, "claude-gw", 0, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(provider::IsQuotaError(r.err())) << r.err().Message();
  // The gate closed on the fallback's answer: the next call fails without reaching the gateway.
  EXPECT_TRUE(provider::QuotaBlocked(*p));
  // No second answer is queued. The closed gate must fail this call by itself, with the same kind
  // of error as the first, and the request count stays at one.
  r = p->Chat(Background(), UserSays("read"), {ReadTool()}, "claude-gw", 0, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(provider::IsQuotaError(r.err()));
  EXPECT_EQ(fake_->Requests().size(), 1u);
}

TEST_F(CatalogAnthropicTest, GatewayErrorsUseTheGatewayWording) {
  auto p = Pinned();
  ASSERT_NE(p, nullptr);
  fake_->Enqueue(testutil::AnthropicErrorAnswer(500, "api_error", "upstream exploded", "req_77"));
  Result<std::shared_ptr<StreamReader>> s =
      p->ChatStream(Background(), UserSays("hi"), {}, "claude-gw", 0, 0);
  ASSERT_FALSE(s.ok());
  const auto* api = As<provider::APIError>(s.err());
  ASSERT_NE(api, nullptr) << s.err().Message();
  EXPECT_EQ(api->StatusCode, 500);
  // Status 500 falls into the same category as the 503 in the fallback test.
  EXPECT_EQ(api->Category, "upstream_unavailable");
  // The ordinary provider keeps only the error's type; the gateway's message is kept here.
  EXPECT_NE(api->Body, "api_error");
}

}  // namespace
}  // namespace quelt::modelcatalog
