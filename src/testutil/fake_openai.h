// FakeOpenAI: a scriptable OpenAI-compatible chat completions endpoint on 127.0.0.1, for tests
// and benchmarks of model clients.
//
// Each POST to "<BaseURL>/chat/completions" takes the next queued answer: a streamed answer
// written as server-sent events (OpenAIStream: content, reasoning and tool-call deltas, usage,
// comment keep-alives, silences, error envelopes, "[DONE]", a body cut in the middle of a line, a
// stream that runs until the client goes away), a JSON answer, or an error status with its body
// and Retry-After and request-id headers. The server records every request it read.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "testutil/http_test_server.h"

namespace quelt::testutil {

// A streamed answer, built step by step. Every data line is its own write, so a client sees each
// piece as soon as it is written.
class OpenAIStream {
 public:
  using Duration = std::chrono::nanoseconds;

  OpenAIStream();

  // A chunk whose delta carries answer text.
  OpenAIStream& Content(std::string_view text, Duration delay = Duration(0));
  // A chunk whose delta carries "reasoning_content".
  OpenAIStream& Reasoning(std::string_view text, Duration delay = Duration(0));
  // A tool-call fragment under index; id and name are left out when empty, arguments is sent
  // as given (a fragment of JSON text).
  OpenAIStream& ToolCall(int index, std::string_view id, std::string_view name,
                         std::string_view arguments);
  // A chunk with this finish reason and an empty delta.
  OpenAIStream& Finish(std::string_view reason);
  // A chunk with a usage and no choices.
  OpenAIStream& Usage(int64_t prompt_tokens, int64_t completion_tokens);
  // A data line with this payload as it is (any JSON, or not JSON at all).
  OpenAIStream& Data(std::string_view payload, Duration delay = Duration(0));
  // A comment line (": text") followed by a blank line: bytes that say nothing.
  OpenAIStream& Comment(std::string_view text = "keep-alive", Duration delay = Duration(0));
  // Bytes as they are.
  OpenAIStream& Raw(std::string bytes, Duration delay = Duration(0));
  // Nothing is written for d. As the first step it holds back the response head too (the head
  // goes out with the first body bytes), for clients that wait for headers.
  OpenAIStream& Silence(Duration d);
  // A data line {"error": error_object}.
  OpenAIStream& ErrorEnvelope(std::string_view error_object);
  // "data: [DONE]".
  OpenAIStream& Done();
  // Writes partial (which should not end a line) and closes the connection: the body is cut.
  OpenAIStream& CutMidLine(std::string_view partial);
  // Comment keep-alives every interval, up to count of them: a stream that lasts until the
  // client goes away (the writes then fail and the server drops the connection).
  OpenAIStream& KeepAliveUntilGone(Duration interval, int count = 10000);
  // Waits until the test opens gate / opens gate once everything before has been written.
  OpenAIStream& WaitFor(Gate gate);
  OpenAIStream& Signal(Gate gate);
  // Stays silent until the server stops.
  OpenAIStream& Hang();
  OpenAIStream& SetHeader(std::string_view key, std::string value);

  // The answer as the test server's script.
  ResponseScript Script() const;
  // Body bytes written so far by the data steps.
  size_t size() const { return bytes_; }

 private:
  OpenAIStream& Line(std::string line, Duration delay);

  ResponseScript script_;
  size_t bytes_ = 0;
};

// The data payload of a chunk with one choice whose delta is delta_json.
std::string OpenAIChunk(std::string_view delta_json, std::string_view finish_reason = "");

// An error answer: status, body (sent as application/json), and the Retry-After and X-Request-ID
// headers when not empty.
ResponseScript OpenAIErrorAnswer(int status, std::string body, std::string retry_after = "",
                                 std::string request_id = "");
// A 200 answer with a JSON body where a stream was asked for.
ResponseScript OpenAIJSONAnswer(std::string body);

class FakeOpenAI {
 public:
  // "http://127.0.0.1:<port>/v1".
  std::string BaseURL() const;

  // The answer of the next chat request (answers are taken in the order queued). A request with
  // nothing queued gets 500 "no scripted answer".
  void Enqueue(ResponseScript script);
  void Enqueue(const OpenAIStream& stream) { Enqueue(stream.Script()); }

  // Every request read so far, in arrival order.
  std::vector<RecordedRequest> Requests() const { return server_->Requests(); }
  Error WaitForRequests(const Context& ctx, size_t n) const {
    return server_->WaitForRequests(ctx, n);
  }
  // Connections accepted so far: a client that went away opens a new one for its next request.
  int Connections() const { return server_->Connections(); }
  HTTPTestServer& server() { return *server_; }
  void Stop() { server_->Stop(); }

  // Use NewFakeOpenAI.
  explicit FakeOpenAI(std::unique_ptr<HTTPTestServer> server);

 private:
  std::unique_ptr<HTTPTestServer> server_;
  struct Queue {
    std::mutex mu;
    std::deque<ResponseScript> answers;
  };
  std::shared_ptr<Queue> queue_;
};

Result<std::unique_ptr<FakeOpenAI>> NewFakeOpenAI();

}  // namespace quelt::testutil
