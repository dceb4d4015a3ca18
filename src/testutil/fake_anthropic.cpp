/*
 * Builds scripted answers in the Anthropic streaming format and serves them from a local HTTP
 * server. The event builders format JSON and pass it through Event to Add, which records a step
 * and, for steps that carry bytes, also extends the plain byte string returned by Bytes().
 * Script() later replays the steps in order into a ResponseScript. FakeAnthropic keeps such
 * scripts in a mutex-guarded queue that it shares with the server's handler, and each POST takes
 * the next one. Queue an answer before sending the request that should receive it, or that request
 * gets a 500.
 */
#include "testutil/fake_anthropic.h"

#include <utility>

#include "base/json.h"

namespace quelt::testutil {

namespace {

// Returns s as a JSON string literal with its quotes, so callers splice it in without adding their
// own. If marshalling fails the result is an empty JSON string, which keeps the surrounding object
// well formed.
std::string Quote(std::string_view s) {
  Result<std::string> out = json::Marshal(std::string(s));
  return out.ok() ? std::move(out).value() : "\"\"";
}

// The blank line at the end is what completes a server-sent event. data must hold no line break,
// because it is written as a single "data:" line. For example, name "ping" and data {} give
// "event: ping\ndata: {}\n\n".
std::string EventBytes(std::string_view name, std::string_view data) {
  std::string out;
  if (!name.empty()) out += "event: " + std::string(name) + "\n";
  out += "data: " + std::string(data) + "\n\n";
  return out;
}

std::string Index(int index) { return std::to_string(index); }

}  // namespace

AnthropicEvents& AnthropicEvents::Add(Step step) {
  // Copies the bytes before the step is moved from on the next line. Cut bytes count too, so
  // Bytes() ends with the partial line, while delays, gates and silence leave it unchanged.
  if (step.kind == Step::Kind::kBytes || step.kind == Step::Kind::kCut) bytes_ += step.bytes;
  steps_.push_back(std::move(step));
  return *this;
}

AnthropicEvents& AnthropicEvents::Event(std::string_view name, std::string_view data) {
  return Add(Step{Step::Kind::kBytes, EventBytes(name, data)});
}

AnthropicEvents& AnthropicEvents::Raw(std::string bytes) {
  return Add(Step{Step::Kind::kBytes, std::move(bytes)});
}

AnthropicEvents& AnthropicEvents::MessageStart(std::string_view id, std::string_view model,
                                               int64_t input_tokens) {
  return Event("message_start", R"({"type":"message_start","message":{"id":)" + Quote(id) +
                                    R"(,"type":"message","role":"assistant","model":)" +
                                    Quote(model) +
                                    R"(,"content":[],"stop_reason":null,"stop_sequence":null,)"
                                    R"("usage":{"input_tokens":)" +
                                    std::to_string(input_tokens) + R"(,"output_tokens":1}}})");
}

// The caller chooses index, and nothing here checks that it is unique or rising. An empty
// fragments list gives a start event followed directly by the stop event.
AnthropicEvents& AnthropicEvents::Text(int index, const std::vector<std::string>& fragments) {
  Event("content_block_start", R"({"type":"content_block_start","index":)" + Index(index) +
                                   R"(,"content_block":{"type":"text","text":""}})");
  for (const std::string& f : fragments) {
    Event("content_block_delta", R"({"type":"content_block_delta","index":)" + Index(index) +
                                     R"(,"delta":{"type":"text_delta","text":)" + Quote(f) + "}}");
  }
  return Event("content_block_stop",
               R"({"type":"content_block_stop","index":)" + Index(index) + "}");
}

AnthropicEvents& AnthropicEvents::Thinking(int index, const std::vector<std::string>& fragments,
                                           std::string_view signature) {
  Event("content_block_start",
        R"({"type":"content_block_start","index":)" + Index(index) +
            R"(,"content_block":{"type":"thinking","thinking":"","signature":""}})");
  for (const std::string& f : fragments) {
    Event("content_block_delta", R"({"type":"content_block_delta","index":)" + Index(index) +
                                     R"(,"delta":{"type":"thinking_delta","thinking":)" + Quote(f) +
                                     "}}");
  }
  // Sent once after the last thinking fragment and before the stop event, even when signature is
  // empty.
  Event("content_block_delta", R"({"type":"content_block_delta","index":)" + Index(index) +
                                   R"(,"delta":{"type":"signature_delta","signature":)" +
                                   Quote(signature) + "}}");
  return Event("content_block_stop",
               R"({"type":"content_block_stop","index":)" + Index(index) + "}");
}

// The fragments are pieces of JSON text, each sent as a quoted string, so one may end anywhere.
// For example, {"a": and 1} travel as two deltas, and the reader has to join them before parsing.
AnthropicEvents& AnthropicEvents::ToolUse(int index, std::string_view id, std::string_view name,
                                          const std::vector<std::string>& input_fragments) {
  Event("content_block_start", R"({"type":"content_block_start","index":)" + Index(index) +
                                   R"(,"content_block":{"type":"tool_use","id":)" + Quote(id) +
                                   R"(,"name":)" + Quote(name) + R"(,"input":{}}})");
  for (const std::string& f : input_fragments) {
    Event("content_block_delta", R"({"type":"content_block_delta","index":)" + Index(index) +
                                     R"(,"delta":{"type":"input_json_delta","partial_json":)" +
                                     Quote(f) + "}}");
  }
  return Event("content_block_stop",
               R"({"type":"content_block_stop","index":)" + Index(index) + "}");
}

// The stop reason is always written as a string, so an empty one becomes "" and not null.
AnthropicEvents& AnthropicEvents::MessageDelta(std::string_view stop_reason,
                                               int64_t output_tokens) {
  return Event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":)" +
                                    Quote(stop_reason) +
                                    R"(,"stop_sequence":null},"usage":{"output_tokens":)" +
                                    std::to_string(output_tokens) + "}}");
}

AnthropicEvents& AnthropicEvents::MessageStop() {
  return Event("message_stop", R"({"type":"message_stop"})");
}

AnthropicEvents& AnthropicEvents::Ping() { return Event("ping", R"({"type":"ping"})"); }

// Reports a failure inside a stream whose status is already 200. For a failure that shows in the
// HTTP status, use AnthropicErrorAnswer.
AnthropicEvents& AnthropicEvents::Error(std::string_view type, std::string_view message) {
  return Event("error", R"({"type":"error","error":{"type":)" + Quote(type) + R"(,"message":)" +
                            Quote(message) + "}}");
}

AnthropicEvents& AnthropicEvents::Delay(std::chrono::nanoseconds d) {
  return Add(Step{.kind = Step::Kind::kDelay, .delay = d});
}

// WaitFor and Signal are the two places that create gate steps, and both fill in gate. Script()
// relies on this when it dereferences the optional without a check.
AnthropicEvents& AnthropicEvents::WaitFor(Gate gate) {
  return Add(Step{.kind = Step::Kind::kWait, .gate = std::move(gate)});
}

AnthropicEvents& AnthropicEvents::Signal(Gate gate) {
  return Add(Step{.kind = Step::Kind::kSignal, .gate = std::move(gate)});
}

AnthropicEvents& AnthropicEvents::CutMidLine(std::string bytes) {
  return Add(Step{Step::Kind::kCut, std::move(bytes)});
}

AnthropicEvents& AnthropicEvents::Silence() { return Add(Step{.kind = Step::Kind::kSilence}); }

// Builds a new script on each call and leaves the steps alone, so one AnthropicEvents can be
// queued several times or extended afterwards.
ResponseScript AnthropicEvents::Script() const {
  ResponseScript script(200);
  script.SetHeader("Content-Type", "text/event-stream; charset=utf-8");
  script.SetHeader("Cache-Control", "no-cache");
  script.Chunked();
  // Comes after the headers and before the steps, so a delay or gate at the start of the stream
  // falls after the head in the script.
  script.SendHead();
  // Running total of body bytes, needed because DropAfter is given a position in the whole body
  // and not the length of the last piece.
  size_t written = 0;
  for (const Step& step : steps_) {
    switch (step.kind) {
      case Step::Kind::kBytes:
        script.Body(step.bytes);
        written += step.bytes.size();
        break;
      case Step::Kind::kDelay:
        script.Delay(step.delay);
        break;
      case Step::Kind::kWait:
        script.WaitFor(*step.gate);
        break;
      case Step::Kind::kSignal:
        script.Signal(*step.gate);
        break;
      case Step::Kind::kCut:
        script.Body(step.bytes);
        written += step.bytes.size();
        // The limit includes the partial line, so that line is still delivered. With 200 bytes of
        // events before a cut of "event: mes" (10 bytes), the limit is 210.
        script.DropAfter(written);
        // A cut or a silence ends the script. Steps added after it are not replayed, although
        // their bytes still appear in Bytes().
        return script;
      case Step::Kind::kSilence:
        script.Hang();
        return script;
    }
  }
  return script;
}

// The body is sent as given, without a check that it is JSON. The status is free, which lets
// AnthropicErrorAnswer build on this function.
ResponseScript AnthropicJSON(std::string body, int status) {
  ResponseScript script(status);
  script.SetHeader("Content-Type", "application/json");
  script.Body(std::move(body));
  return script;
}

ResponseScript AnthropicErrorAnswer(int status, std::string_view type, std::string_view message,
                                    std::string request_id, std::string retry_after) {
  ResponseScript script = AnthropicJSON(R"({"type":"error","error":{"type":)" + Quote(type) +
                                            R"(,"message":)" + Quote(message) + "}}",
                                        status);
  if (!request_id.empty()) script.SetHeader("request-id", std::move(request_id));
  if (!retry_after.empty()) script.SetHeader("Retry-After", std::move(retry_after));
  return script;
}

FakeAnthropic::FakeAnthropic(std::unique_ptr<HTTPTestServer> server)
    : server_(std::move(server)), queue_(std::make_shared<Queue>()) {
  // The handler holds its own reference to the queue instead of capturing this. queue_ is declared
  // after server_ and so is destroyed first, and the shared ownership keeps the queue alive for a
  // handler that runs while the server is being torn down.
  std::shared_ptr<Queue> queue = queue_;
  server_->HandleFunc("POST", "/v1/messages", [queue](const RecordedRequest&) {
    std::lock_guard lock(queue->mu);
    // Served answers stay in the vector and next moves past them. After three answers a fourth
    // request finds next equal to the size, 3, and gets the 500. An answer queued later is still
    // served, since the failed request did not advance next.
    if (queue->next >= queue->answers.size()) {
      return AnthropicErrorAnswer(500, "api_error", "no scripted answer left");
    }
    return queue->answers[queue->next++];
  });
}

Result<std::unique_ptr<FakeAnthropic>> FakeAnthropic::Start() {
  Result<std::unique_ptr<HTTPTestServer>> server = NewHTTPTestServer();
  if (!server.ok()) return server.err();
  return std::make_unique<FakeAnthropic>(std::move(server).value());
}

// The server matches the full path "/v1/messages", so a client has to append "/messages" to this
// base.
std::string FakeAnthropic::BaseURL() const { return server_->URL() + "/v1"; }

// Takes the same lock as the handler, so a test may queue answers while requests are being served.
void FakeAnthropic::Enqueue(ResponseScript script) {
  std::lock_guard lock(queue_->mu);
  queue_->answers.push_back(std::move(script));
}

}  // namespace quelt::testutil
