// Reading an Anthropic Messages answer: the Server-Sent Events of a streamed answer, checked
// against the API's event lifecycle, with text and thinking fragments passed on as they arrive
// and the whole assistant message rebuilt block by block; and the projection of that message
// (or of the one JSON message of a non-streaming answer) into the provider-neutral Response and
// final StreamChunk, raw assistant message included so later turns can replay it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "provider/anthropic_encode.h"
#include "provider/error_envelope.h"
#include "provider/message.h"
#include "provider/stream_call.h"

namespace quelt::net {
class SSEParser;
struct SSEEvent;
}  // namespace quelt::net

namespace quelt::provider {

// The error of an "error" event inside a stream. The turn loop retries the types
// "overloaded_error", "api_error" and "rate_limit_error". Unwraps to the APIError built from the
// event, so the error tests (authentication, quota, overload) see through it.
class AnthropicStreamError final : public ErrorBase, public ProviderTypedError {
 public:
  AnthropicStreamError(std::string type, Error cause)
      : Type(std::move(type)), cause(std::move(cause)) {}
  // The cause's text, else "anthropic stream error: <Type>".
  std::string Message() const override;
  std::vector<Error> Unwrap() const override;
  std::string ProviderErrorType() const override { return Type; }

  const std::string Type;
  const Error cause;
};

// The assistant message as the API describes it.
struct anthropicWireResponse {
  std::string ID;
  std::string Type;
  std::string Role;
  std::string Model;
  // Unset when the answer had no "content" member.
  std::optional<std::vector<anthropicBlock>> Content;
  std::string StopReason;
  json::RawMessage StopSequence;  // empty when absent; "null" kept
  json::RawMessage StopDetails;
  std::optional<std::map<std::string, json::RawMessage>> Usage;
};
QUELT_JSON_RECORD(anthropicWireResponse, (ID, "id"), (Type, "type"), (Role, "role"),
                  (Model, "model"), (Content, "content"), (StopReason, "stop_reason"),
                  (StopSequence, "stop_sequence"), (StopDetails, "stop_details"), (Usage, "usage"));
QUELT_JSON_EXTERN(anthropicWireResponse);

// The envelope of one event.
struct anthropicEvent {
  std::string Type;
  std::optional<int64_t> Index;
  json::RawMessage Message;
  std::optional<anthropicBlock> ContentBlock;
  std::optional<anthropicBlock> Delta;
  std::optional<std::map<std::string, json::RawMessage>> Usage;
  std::optional<ErrorObject> Err;  // the "error" member
};
QUELT_JSON_RECORD(anthropicEvent, (Type, "type"), (Index, "index"), (Message, "message"),
                  (ContentBlock, "content_block"), (Delta, "delta"), (Usage, "usage"),
                  (Err, "error"));
QUELT_JSON_EXTERN(anthropicEvent);

// The rebuilt message of one stream, event by event. Only the stream's task touches it.
class anthropicAccumulator {
 public:
  // secrets: texts never to show in error texts (the API key).
  explicit anthropicAccumulator(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {}

  // Handles one event; a text or thinking fragment, the empty chunk of a block start or the
  // final chunk come back, nullopt for events that give none.
  Result<std::optional<StreamChunk>> event(std::string_view name, std::string_view data);

  bool done() const { return done_; }
  const anthropicWireResponse& message() const { return message_; }

 private:
  struct anthropicBlockState {
    anthropicBlock block;
    std::string input;  // tool-input fragments
    bool hasInputDelta = false;
    bool incompleteInput = false;
    bool closed = false;
    // Text and thinking grow fragment by fragment; they are written into the block when the
    // message completes, so each delta costs its own length only.
    std::optional<std::string> text;
    std::optional<std::string> thinking;
  };

  Result<std::optional<StreamChunk>> contentEvent(const std::string& type, int64_t index,
                                                  const anthropicEvent& ev);
  Error messageStop(StreamChunk* chunk);

  std::vector<std::string> secrets_;
  anthropicWireResponse message_;
  std::vector<anthropicBlockState> blocks_;
  bool started_ = false;
  bool finalDelta_ = false;
  bool done_ = false;
};

// The body of one streamed answer: its events, checked and accumulated. Every read of at least
// one byte keeps the stream alive.
class anthropicStreamParser final : public streamBodyParser {
 public:
  explicit anthropicStreamParser(std::vector<std::string> secrets);
  ~anthropicStreamParser() override;

  // Events after "message_stop" are not looked at.
  Step Feed(std::string_view data, std::vector<StreamChunk>& out) override;
  // A body that ends before "message_stop" fails with a ProtocolError.
  Error End(std::vector<StreamChunk>& out) override;
  const anthropicAccumulator& accumulator() const { return acc_; }

 private:
  anthropicAccumulator acc_;
  std::unique_ptr<net::SSEParser> sse_;
  std::vector<net::SSEEvent> events_;
};

// Reads bytes of the answer body into buf: how many (at least one), ErrEOF at the end, or the
// failure.
using anthropicBodyRead = std::function<Result<size_t>(std::span<char> buf)>;
// Takes one chunk; an error ends the reading with it.
using anthropicEmit = std::function<Error(StreamChunk chunk)>;
// Called on every read of at least one byte, every line and every handled event.
using anthropicProgress = std::function<void()>;

// Reads a streamed answer to its "message_stop" event through anthropicStreamParser and returns
// the projected message; progress runs for every read and every chunk emitted. Bytes after the
// event's closing blank line are not read. A broken body gives "read stream: ...".
Result<Response> readAnthropicSSE(const anthropicBodyRead& body, const anthropicEmit& emit,
                                  const anthropicProgress& progress,
                                  const std::vector<std::string>& secrets);

// The Response of a complete assistant message.
Result<Response> projectAnthropicResponse(const anthropicWireResponse& message);

// The Response of a non-streaming answer's body, or the error an error envelope reports.
Result<Response> decodeAnthropicResponse(std::string_view body,
                                         const std::vector<std::string>& secrets);

// Each token count present must be a non-negative JSON integer that fits 64 bits.
Error validateAnthropicUsage(const std::optional<std::map<std::string, json::RawMessage>>& usage);

}  // namespace quelt::provider
