/*
 * Builds scripted answers in the OpenAI chat completions format and serves them from a local HTTP
 * server. OpenAIStream writes straight into a ResponseScript as its methods are called, so call
 * order is the order on the wire. Body text goes through Line, which also keeps the byte total
 * that CutMidLine needs. FakeOpenAI queues finished scripts under a mutex and uses each for one
 * POST.
 */
#include "testutil/fake_openai.h"

#include <utility>

#include "base/json.h"

namespace quelt::testutil {

namespace {

// BaseURL() followed by "/chat/completions" has to give this path, or requests miss the handler.
constexpr std::string_view kChatPath = "/v1/chat/completions";

std::string Quoted(std::string_view text) {
  Result<std::string> q = json::Marshal(std::string(text));
  return q.ok() ? *q : std::string("\"\"");
}

}  // namespace

// delta_json is inserted as it is and must be valid JSON. An empty finish_reason becomes a bare
// null, as in the chunks before the last, while "stop" becomes a quoted string.
std::string OpenAIChunk(std::string_view delta_json, std::string_view finish_reason) {
  std::string out = R"({"id":"chatcmpl-fake","object":"chat.completion.chunk","choices":[)";
  out += R"({"index":0,"delta":)";
  out += delta_json;
  out += R"(,"finish_reason":)";
  out += finish_reason.empty() ? std::string("null") : Quoted(finish_reason);
  out += "}]}";
  return out;
}

OpenAIStream::OpenAIStream() : script_(200) {
  script_.SetHeader("Content-Type", "text/event-stream").Chunked();
}

OpenAIStream& OpenAIStream::Line(std::string line, Duration delay) {
  // The size is read before line is moved away. Body text added without passing through here would
  // make the position used by CutMidLine too small.
  bytes_ += line.size();
  script_.Body(std::move(line), delay);
  return *this;
}

OpenAIStream& OpenAIStream::Data(std::string_view payload, Duration delay) {
  return Line("data: " + std::string(payload) + "\n\n", delay);
}

OpenAIStream& OpenAIStream::Content(std::string_view text, Duration delay) {
  return Data(OpenAIChunk(R"({"content":)" + Quoted(text) + "}"), delay);
}

OpenAIStream& OpenAIStream::Reasoning(std::string_view text, Duration delay) {
  return Data(OpenAIChunk(R"({"reasoning_content":)" + Quoted(text) + "}"), delay);
}

// An empty id also leaves out "type", and an empty name leaves out "name". A continuation with
// both empty is therefore {"index":0,"function":{"arguments":"..."}}. arguments is quoted as a
// string, so it may be an incomplete piece of JSON.
OpenAIStream& OpenAIStream::ToolCall(int index, std::string_view id, std::string_view name,
                                     std::string_view arguments) {
  std::string call = R"({"index":)" + std::to_string(index);
  if (!id.empty()) call += R"(,"id":)" + Quoted(id) + R"(,"type":"function")";
  call += R"(,"function":{)";
  if (!name.empty()) call += R"("name":)" + Quoted(name) + ",";
  call += R"("arguments":)" + Quoted(arguments) + "}}";
  return Data(OpenAIChunk(R"({"tool_calls":[)" + call + "]}"));
}

OpenAIStream& OpenAIStream::Finish(std::string_view reason) {
  return Data(OpenAIChunk("{}", reason));
}

// Sent with an empty choices list, so a reader must not expect a first choice. Counts of 10 and 5
// give a total of 15.
OpenAIStream& OpenAIStream::Usage(int64_t prompt_tokens, int64_t completion_tokens) {
  return Data(R"({"id":"chatcmpl-fake","choices":[],"usage":{"prompt_tokens":)" +
              std::to_string(prompt_tokens) + R"(,"completion_tokens":)" +
              std::to_string(completion_tokens) + R"(,"total_tokens":)" +
              std::to_string(prompt_tokens + completion_tokens) + "}}");
}

// A line that starts with a colon is a comment in an event stream and carries no data for the
// reader.
OpenAIStream& OpenAIStream::Comment(std::string_view text, Duration delay) {
  return Line(": " + std::string(text) + "\n\n", delay);
}

OpenAIStream& OpenAIStream::Raw(std::string bytes, Duration delay) {
  return Line(std::move(bytes), delay);
}

// Pauses for d only, and steps added afterwards still follow.
OpenAIStream& OpenAIStream::Silence(Duration d) {
  script_.Delay(d);
  return *this;
}

// error_object is inserted unescaped and must be JSON. It arrives as an ordinary data event in a
// stream with status 200.
OpenAIStream& OpenAIStream::ErrorEnvelope(std::string_view error_object) {
  return Data(R"({"error":)" + std::string(error_object) + "}");
}

OpenAIStream& OpenAIStream::Done() { return Data("[DONE]"); }

OpenAIStream& OpenAIStream::CutMidLine(std::string_view partial) {
  Line(std::string(partial), Duration(0));
  // bytes_ already includes partial, so the partial line is sent before the drop. After 40 earlier
  // bytes and a partial of 6, the limit is 46.
  script_.DropAfter(bytes_);
  return *this;
}

// Adds a fixed number of comments, each with interval as its delay, so the script stays finite. A
// count of 30 at one second covers about 30 seconds.
OpenAIStream& OpenAIStream::KeepAliveUntilGone(Duration interval, int count) {
  for (int i = 0; i < count; ++i) Comment("keep-alive", interval);
  return *this;
}

OpenAIStream& OpenAIStream::WaitFor(Gate gate) {
  script_.WaitFor(std::move(gate));
  return *this;
}

OpenAIStream& OpenAIStream::Signal(Gate gate) {
  script_.Signal(std::move(gate));
  return *this;
}

OpenAIStream& OpenAIStream::Hang() {
  script_.Hang();
  return *this;
}

OpenAIStream& OpenAIStream::SetHeader(std::string_view key, std::string value) {
  script_.SetHeader(key, std::move(value));
  return *this;
}

// Returns a copy, so the builder can be extended later without changing a script already queued.
ResponseScript OpenAIStream::Script() const { return script_; }

ResponseScript OpenAIErrorAnswer(int status, std::string body, std::string retry_after,
                                 std::string request_id) {
  ResponseScript s(status);
  s.SetHeader("Content-Type", "application/json");
  if (!retry_after.empty()) s.SetHeader("Retry-After", std::move(retry_after));
  if (!request_id.empty()) s.SetHeader("X-Request-ID", std::move(request_id));
  s.Body(std::move(body));
  return s;
}

ResponseScript OpenAIJSONAnswer(std::string body) {
  ResponseScript s(200);
  s.SetHeader("Content-Type", "application/json; charset=utf-8");
  s.Body(std::move(body));
  return s;
}

FakeOpenAI::FakeOpenAI(std::unique_ptr<HTTPTestServer> server)
    : server_(std::move(server)), queue_(std::make_shared<Queue>()) {
  // The handler shares ownership of the queue and does not touch the FakeOpenAI object, so the
  // queue lasts as long as the handler does.
  server_->HandleFunc("POST", std::string(kChatPath),
                      [queue = queue_](const RecordedRequest&) -> ResponseScript {
                        std::lock_guard<std::mutex> lock(queue->mu);
                        if (queue->answers.empty()) {
                          return OpenAIErrorAnswer(500, R"({"error":"no scripted answer"})");
                        }
                        // Moved out before pop_front destroys the element. Each answer is used
                        // once, so a further request gets the 500 and not a repeat.
                        ResponseScript next = std::move(queue->answers.front());
                        queue->answers.pop_front();
                        return next;
                      });
}

std::string FakeOpenAI::BaseURL() const { return server_->URL() + "/v1"; }

void FakeOpenAI::Enqueue(ResponseScript script) {
  std::lock_guard<std::mutex> lock(queue_->mu);
  queue_->answers.push_back(std::move(script));
}

Result<std::unique_ptr<FakeOpenAI>> NewFakeOpenAI() {
  Result<std::unique_ptr<HTTPTestServer>> server = NewHTTPTestServer();
  if (!server.ok()) return server.err();
  return std::make_unique<FakeOpenAI>(std::move(*server));
}

}  // namespace quelt::testutil
