/*
 * Serves scripted answers for the model catalogue and builds the JSON documents to put in them.
 * The Serve helpers each assemble a ResponseScript and hand it to Serve, which queues it; the GET
 * handler calls Next to take one out. Both work under mu_, and last_served_ tells them whether the
 * remaining answer has already been used. The document builders are independent of the server:
 * they fill placeholders in a template entry and wrap the entries in a list.
 */
#include "testutil/fake_model_gateway.h"

#include "base/strings.h"

namespace quelt::testutil {

FakeModelGateway::FakeModelGateway(std::unique_ptr<HTTPTestServer> server)
    : server_(std::move(server)) {
  // The handler captures this, so the object must stay at its address and outlive request
  // handling. Copying is deleted and the destructor stops the server.
  server_->HandleFunc("GET", std::string(kCatalogPath),
                      [this](const RecordedRequest&) { return Next(); });
}

// mu_ and queue_ are declared after server_ and are destroyed before it. Without this Stop, a late
// request could call Next on members that no longer exist.
FakeModelGateway::~FakeModelGateway() { server_->Stop(); }

std::string FakeModelGateway::Origin() const { return server_->URL(); }

ResponseScript FakeModelGateway::Next() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return ResponseScript(404);
  // A copy, because the last answer stays in the queue to be served again.
  ResponseScript s = queue_.front();
  // With A and B queued, the first request gets A and removes it. The second gets B, which stays
  // and sets last_served_, and later requests get B again.
  if (queue_.size() > 1) {
    queue_.pop_front();
  } else {
    last_served_ = true;
  }
  return s;
}

void FakeModelGateway::Serve(ResponseScript script) {
  std::lock_guard lock(mu_);
  // An answer that has been served and only stayed to repeat gives way to the new one.
  if (last_served_) queue_.clear();
  last_served_ = false;
  queue_.push_back(std::move(script));
}

void FakeModelGateway::ServeCatalog(std::string body) {
  Serve(std::move(
      ResponseScript(200).SetHeader("Content-Type", "application/json").Body(std::move(body))));
}

void FakeModelGateway::ServeGzip(std::string body) {
  Serve(std::move(ResponseScript(200)
                      .SetHeader("Content-Type", "application/json")
                      .Gzip()
                      .Body(std::move(body))));
}

void FakeModelGateway::ServeEncoding(std::string encoding, std::string body) {
  Serve(std::move(ResponseScript(200)
                      .SetHeader("Content-Type", "application/json")
                      .SetHeader("Content-Encoding", std::move(encoding))
                      .Body(std::move(body))));
}

void FakeModelGateway::ServeRedirect(std::string location, int status) {
  Serve(std::move(ResponseScript(status).SetHeader("Location", std::move(location))));
}

void FakeModelGateway::ServeStatus(int status, std::string retry_after) {
  ResponseScript s(status);
  if (!retry_after.empty()) s.SetHeader("Retry-After", std::move(retry_after));
  s.Body(R"({"error":{"message":"unavailable"}})");
  Serve(std::move(s));
}

void FakeModelGateway::ServeSlow(std::string body, std::chrono::nanoseconds delay) {
  Serve(std::move(ResponseScript(200)
                      .SetHeader("Content-Type", "application/json")
                      .Delay(delay)
                      .Body(std::move(body))));
}

// Filters on the path alone and not on the method or on which answer was given.
std::vector<RecordedRequest> FakeModelGateway::CatalogRequests() const {
  std::vector<RecordedRequest> out;
  for (RecordedRequest& r : server_->Requests()) {
    if (r.path == kCatalogPath) out.push_back(std::move(r));
  }
  return out;
}

Result<std::unique_ptr<FakeModelGateway>> StartFakeModelGateway() {
  Result<std::unique_ptr<HTTPTestServer>> server = NewHTTPTestServer();
  if (!server.ok()) return server.err();
  return std::make_unique<FakeModelGateway>(std::move(*server));
}

namespace {

// Template for one model entry. @ID@ stands in two places and @SCHEMA@ in one. CatalogModelJSON
// also replaces exact pieces of this text for the other protocol, so a change to the protocol or
// stream_done parts must be repeated there. The default and the reasoning levels point at
// /temperature and /reasoning_effort, which each schema used here has to declare.
constexpr std::string_view kOpenAIEntry =
    R"({"id":"@ID@","display_name":"Model @ID@",)"
    R"("sort_order":1,"updated_at":1700000000,"config_version":"c1","rate_badge":null,)"
    R"("pricing":{"currency":"CNY","unit":"per_million_tokens","input":1.5,"output":null},)"
    R"("context_window":128000,"input_modalities":["text","image"],"output_modalities":["text"],)"
    R"("protocol":{"type":"openai_chat_completions","method":"POST",)"
    R"("path":"/v1/chat/completions","authentication":"bearer","headers":{}},)"
    R"("request_schema":@SCHEMA@,)"
    R"("default_policy":"omit",)"
    R"("defaults":[{"path":"/temperature","mode":"default","value":0.7}],)"
    R"("reasoning":{"default":"low","levels":[)"
    R"({"id":"low","label":{"zh":"低","en":"Low"},"set":{"/reasoning_effort":"low"},"omit":[]},)"
    R"({"id":"high","label":{"zh":"高","en":"High"},"set":{"/reasoning_effort":"high"},)"
    R"("omit":["/temperature"]}]},)"
    R"("capabilities":{"streaming":true,"stream_format":"sse","stream_done":"[DONE]",)"
    R"("function_tools":true,"tool_argument_streaming":true,)"
    R"("history_fields":["reasoning_content","tool_calls"]},)"
    R"("summary":{"zh":"摘要","en":"Summary"},)"
    R"("parameter_notes":{"temperature":{"zh":"温度","en":"Temperature"}}})";

// LimitSchema removes the last two braces to add more properties, so "properties" must remain the
// last member of this object.
constexpr std::string_view kOpenAISchema =
    R"({"type":"object","required":["model","messages"],)"
    R"("properties":{"model":{"type":"string"},"messages":{"type":"array"},)"
    R"("stream":{"type":"boolean"},"tools":{"type":"array","maxItems":64},)"
    R"("temperature":{"type":"number","minimum":0,"maximum":2},)"
    R"("reasoning_effort":{"type":"string","enum":["low","high"]},)"
    R"("stream_options":{"type":"object","properties":{"include_usage":{"type":"boolean"}}}}})";

// Requires max_tokens and limits temperature to 1 instead of 2. The template's default of 0.7 fits
// both ranges.
constexpr std::string_view kAnthropicSchema =
    R"({"type":"object",)"
    R"("required":["model","messages","max_tokens"],)"
    R"("properties":{"model":{"type":"string"},"messages":{"type":"array"},)"
    R"("system":{},"stream":{"type":"boolean"},"tools":{"type":"array"},)"
    R"("max_tokens":{"type":"integer","minimum":1},)"
    R"("temperature":{"type":"number","minimum":0,"maximum":1},)"
    R"("reasoning_effort":{"type":"string"}}})";

// A request schema nested as deep as the document's nesting limit of 128 allows (schema depth
// 62, since each level takes two JSON levels) with ~9900 nodes, close to the 10000-node bound.
std::string LimitSchema() {
  std::string s(kOpenAISchema);
  s.pop_back();  // the outer "}"
  s.pop_back();  // the "}" of properties
  std::string nested;
  // Each round opens two objects, the schema and its "properties", and the loop below closes both.
  // In a catalogue document the outer schema's properties sit at JSON level 5, so 61 rounds reach
  // level 127 and the innermost string schema is level 128.
  for (int i = 0; i < 61; ++i) nested += R"({"type":"object","properties":{"n":)";
  nested += R"({"type":"string","pattern":"^[a-z]+$"})";
  for (int i = 0; i < 61; ++i) nested += "}}";
  s += R"(,"deep":)" + nested;
  // Fills up the node count. These 9800 properties, the 62 nested schemas and the 9 of the base
  // schema make 9871. Raising either loop count can push the document over a limit.
  for (int i = 0; i < 9800; ++i) {
    s += ",\"p" + std::to_string(i) + R"(":{"type":"integer","minimum":0,"maximum":1000000})";
  }
  // Puts back the two braces removed at the top.
  s += "}}";
  return s;
}

}  // namespace

// Any protocol other than "anthropic_messages" gives the OpenAI form. id is inserted without JSON
// escaping, so it must not contain quotes, backslashes or control characters.
std::string CatalogModelJSON(std::string_view id, std::string_view protocol) {
  std::string entry = std::string(kOpenAIEntry);
  if (protocol == "anthropic_messages") {
    entry =
        ReplaceAll(entry, R"("type":"openai_chat_completions")", R"("type":"anthropic_messages")");
    entry = ReplaceAll(entry, R"("/v1/chat/completions","authentication":"bearer","headers":{})",
                       R"("/v1/messages","authentication":"x-api-key",)"
                       R"("headers":{"anthropic-version":"2023-06-01"})");
    entry = ReplaceAll(entry, R"("stream_done":"[DONE]")", R"("stream_done":"message_stop")");
    entry = ReplaceAll(entry, "@SCHEMA@", kAnthropicSchema);
  } else {
    entry = ReplaceAll(entry, "@SCHEMA@", kOpenAISchema);
  }
  return ReplaceAll(entry, "@ID@", id);
}

// Entries are joined as they are, so each must already be a JSON object. An empty list gives
// "data":[].
std::string CatalogDocumentJSON(const std::vector<std::string>& models) {
  std::string out = R"({"object":"list","schema_version":2,"config_version":"c1","data":[)";
  for (size_t i = 0; i < models.size(); ++i) {
    if (i > 0) out += ',';
    out += models[i];
  }
  out += "]}";
  return out;
}

std::string LimitCatalogDocument(size_t min_bytes) {
  const std::string schema = LimitSchema();
  std::vector<std::string> models;
  size_t size = 0;
  // Adds whole entries until their total reaches min_bytes. Each is a little over 550,000 bytes,
  // so a min_bytes of 1,000,000 gives two models. Zero gives a document with no models.
  for (int i = 0; size < min_bytes; ++i) {
    std::string entry = ReplaceAll(std::string(kOpenAIEntry), "@SCHEMA@", schema);
    entry = ReplaceAll(entry, "@ID@", "limit-" + std::to_string(i));
    // The extra 1 is for the comma. The last entry has none, but the text around the list more
    // than makes up for that byte.
    size += entry.size() + 1;
    models.push_back(std::move(entry));
  }
  return CatalogDocumentJSON(models);
}

}  // namespace quelt::testutil
