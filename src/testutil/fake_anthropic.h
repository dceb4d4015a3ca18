// FakeAnthropic: a scriptable Anthropic Messages endpoint on 127.0.0.1 for provider tests.
//
// Each POST to "/v1/messages" takes the next queued answer: a scripted event stream
// (AnthropicEvents: message_start, text, thinking with signatures, tool use with input fragments,
// message_delta, ping, "error" events, a body cut in the middle of a line, silence), a JSON
// message, or an error status with its body and headers. A request that finds the queue empty is
// answered 500 with an "api_error" body. Every request is recorded, so a test can check what the
// provider sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "testutil/http_test_server.h"

namespace quelt::testutil {

// The events of one streamed answer, built in order. Each event is written as its own chunk.
class AnthropicEvents {
 public:
  // "message_start" with an empty content list and usage {"input_tokens": input_tokens}.
  AnthropicEvents& MessageStart(std::string_view id = "msg_fake",
                                std::string_view model = "claude-fake", int64_t input_tokens = 10);
  // A text block at index: start with empty text, one "text_delta" per fragment, stop.
  AnthropicEvents& Text(int index, const std::vector<std::string>& fragments);
  // A thinking block: "thinking_delta" per fragment, then one "signature_delta", stop.
  AnthropicEvents& Thinking(int index, const std::vector<std::string>& fragments,
                            std::string_view signature);
  // A tool-use block: start with empty input, one "input_json_delta" per fragment, stop.
  AnthropicEvents& ToolUse(int index, std::string_view id, std::string_view name,
                           const std::vector<std::string>& input_fragments);
  // "message_delta" with the stop reason and usage {"output_tokens": output_tokens}.
  AnthropicEvents& MessageDelta(std::string_view stop_reason, int64_t output_tokens);
  AnthropicEvents& MessageStop();
  AnthropicEvents& Ping();
  // An "error" event {"type":"error","error":{"type":type,"message":message}}.
  AnthropicEvents& Error(std::string_view type, std::string_view message);
  // Any event: "event: <name>" (left out when empty) and one "data:" line.
  AnthropicEvents& Event(std::string_view name, std::string_view data);
  // Bytes written as they are (comments, malformed framing).
  AnthropicEvents& Raw(std::string bytes);
  // Waits before the next step.
  AnthropicEvents& Delay(std::chrono::nanoseconds d);
  // Waits until the test opens gate before the next step.
  AnthropicEvents& WaitFor(Gate gate);
  // Opens gate for the test once everything before has been written.
  AnthropicEvents& Signal(Gate gate);
  // Writes bytes (the start of a line) and then closes the connection: a body cut mid-line.
  AnthropicEvents& CutMidLine(std::string bytes);
  // Stays silent, connection open, until the server stops.
  AnthropicEvents& Silence();

  // The event stream bytes written so far (for feeding a reader without a server).
  const std::string& Bytes() const { return bytes_; }
  // The answer: status 200, "text/event-stream", chunked.
  ResponseScript Script() const;

 private:
  struct Step {
    enum class Kind { kBytes, kDelay, kWait, kSignal, kCut, kSilence };
    Kind kind;
    std::string bytes;
    std::chrono::nanoseconds delay{0};
    std::optional<Gate> gate;
  };
  AnthropicEvents& Add(Step step);

  std::string bytes_;
  std::vector<Step> steps_;
};

// A 200 answer with a JSON body.
ResponseScript AnthropicJSON(std::string body, int status = 200);
// An error answer: {"type":"error","error":{"type":type,"message":message}} with the
// "request-id" and "Retry-After" headers when they are not empty.
ResponseScript AnthropicErrorAnswer(int status, std::string_view type, std::string_view message,
                                    std::string request_id = "", std::string retry_after = "");

class FakeAnthropic {
 public:
  // Starts the endpoint on a port the system picks.
  static Result<std::unique_ptr<FakeAnthropic>> Start();

  // "http://127.0.0.1:<port>/v1": the API base to give the provider.
  std::string BaseURL() const;
  // Queues the answer of the next request.
  void Enqueue(ResponseScript script);
  void Enqueue(const AnthropicEvents& events) { Enqueue(events.Script()); }
  // Every request received so far.
  std::vector<RecordedRequest> Requests() const { return server_->Requests(); }
  HTTPTestServer& server() { return *server_; }

  explicit FakeAnthropic(std::unique_ptr<HTTPTestServer> server);

 private:
  std::unique_ptr<HTTPTestServer> server_;
  struct Queue {
    std::mutex mu;
    std::vector<ResponseScript> answers;
    size_t next = 0;
  };
  std::shared_ptr<Queue> queue_;
};

}  // namespace quelt::testutil
