// Reading the streamed answer of an OpenAI-compatible chat completions endpoint: the line rules
// of its server-sent events, the chunk records, the accumulation of tool calls that arrive in
// fragments (with the repair of gateways that reuse one index for several calls or pack several
// argument objects into one call), the provider-specific members of the assistant message, and
// the raw assistant message rebuilt for later replay. Used by the complete and the streamed call
// of OpenAIProvider; everything here works on bytes and keeps no state beyond one answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "provider/api_error.h"
#include "provider/catalog_policy.h"
#include "provider/message.h"
#include "provider/stream_call.h"

namespace quelt::provider {

// Longest line of an answer; the buffer starts at kSSEInitialBuffer and grows only as needed.
inline constexpr size_t kSSEMaxLine = 1 << 20;
inline constexpr size_t kSSEInitialBuffer = 64 * 1024;

// Splits a body into lines as it arrives. A line ends at a line feed; a carriage return before it
// is dropped.
class sseLineReader {
 public:
  sseLineReader();
  // Appends the next bytes of the body.
  void Feed(std::string_view data);
  // The next complete line, valid until the next Feed; nullopt when none is complete, or once a
  // line is longer than kSSEMaxLine (then too_long() is true and no more lines come).
  std::optional<std::string_view> NextLine();
  bool too_long() const { return too_long_; }
  // The bytes after the last line feed, as the last line of a body that ended without one;
  // nullopt when there are none.
  std::optional<std::string_view> Rest();

 private:
  std::string buf_;
  size_t start_ = 0;    // first byte not yet returned
  size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  bool too_long_ = false;
};

// The failure of a body with a line longer than kSSEMaxLine.
inline const Error ErrSSELineTooLong = NewError("bufio.Scanner: token too long");

// One tool-call fragment of a delta.
struct sseFunctionDelta {
  std::string Name;
  std::string Arguments;
};
QUELT_JSON_RECORD(sseFunctionDelta, (Name, "name"), (Arguments, "arguments"));
QUELT_JSON_EXTERN(sseFunctionDelta);

struct sseToolCallDelta {
  int64_t Index = 0;
  std::string ID;
  std::string Type;
  sseFunctionDelta Function;
};
QUELT_JSON_RECORD(sseToolCallDelta, (Index, "index"), (ID, "id"), (Type, "type"),
                  (Function, "function"));
QUELT_JSON_EXTERN(sseToolCallDelta);

// The "delta" of a choice. Members other than "role", "content", "tool_calls" and "refusal" are
// kept under their own names in Extras ("reasoning_content", vendor members); "refusal" is
// dropped.
struct sseDelta {
  std::string Role;
  std::string Content;
  std::vector<sseToolCallDelta> ToolCalls;
  std::map<std::string, json::RawMessage> Extras;
};
// The delta's own decoder (found by argument-dependent lookup).
void DecodeJSON(json::Reader& r, sseDelta& v);
// Decodes a delta object alone.
Error UnmarshalJSON(std::string_view data, sseDelta* v);

struct sseChoice {
  sseDelta Delta;
  std::string FinishReason;  // empty (or null) while the answer continues
};
QUELT_JSON_RECORD(sseChoice, (Delta, "delta"), (FinishReason, "finish_reason"));

// The JSON of one data line.
struct sseResponse {
  std::string Type;  // "error" marks an error envelope
  json::RawMessage Error;
  std::vector<sseChoice> Choices;
  std::optional<struct Usage> Usage;
};
QUELT_JSON_RECORD(sseResponse, (Type, "type"), (Error, "error"), (Choices, "choices"),
                  (Usage, "usage"));

// Tool calls put together from their fragments: per index, the calls in arrival order (more than
// one when a gateway reuses an index for different calls).
class toolCallAccumulator {
 public:
  void add(const sseToolCallDelta& delta);
  // The calls of indexes 0, 1, ... n-1 (n = the number of distinct indexes seen), split where
  // one call carries several argument objects; all_present is false when one of those indexes
  // never arrived (calls of higher indexes are then left out).
  std::vector<ToolCall> calls(bool* all_present = nullptr) const;
  bool empty() const { return by_index_.empty(); }
  // The indexes seen, ascending.
  std::vector<int64_t> indexes() const;

 private:
  std::map<int64_t, std::vector<ToolCall>> by_index_;
};

// Whether a fragment that carries an id opens a new call under an index whose last call is
// current, rather than continuing it.
bool startsAnotherCall(const ToolCall& current, const sseToolCallDelta& delta);
// Several JSON objects written back to back (and nothing else) as separate objects; nullopt when
// the text is one valid JSON value or anything but two or more objects.
std::optional<std::vector<std::string>> concatenatedJSONObjects(std::string_view arguments);
// Each call whose arguments hold k >= 2 objects becomes k calls; the j-th extra one gets the id
// followed by "_j" (empty when the id is empty).
std::vector<ToolCall> splitConcatenatedToolCalls(std::vector<ToolCall> calls);

// Merges the extras of one delta: string members add up (held value first), null members are
// skipped, everything else keeps its last value.
void mergeExtras(std::map<std::string, json::RawMessage>& accumulated,
                 const std::map<std::string, json::RawMessage>& incoming);
// The assistant message as this protocol would replay it: "role", "content" (also when empty),
// "tool_calls" when there are any, then the extras, members in byte order of their names. Empty
// bytes when it cannot be encoded.
json::RawMessage buildRawAssistant(std::string_view content, const std::vector<ToolCall>& calls,
                                   const std::map<std::string, json::RawMessage>& extras);

// The text of a "reasoning_content" extra when it is a non-empty JSON string; "" otherwise.
std::string reasoningText(const json::RawMessage& raw);

// The state of one answer as its lines are read, shared by the complete and the streamed call.
class openAIStreamState {
 public:
  // What one line meant.
  struct LineResult {
    enum class Kind {
      kSkip,   // not a data line, or an undecodable one (logged)
      kDone,   // "[DONE]"
      kChunk,  // a decoded chunk, applied to the state
      kError,  // an error envelope; err holds its APIError
    };
    Kind kind = Kind::kSkip;
    // The chunk had at least one choice or a usage: it keeps the stream alive.
    bool alive = false;
    std::string thinking;  // reasoning piece of this chunk
    std::string content;   // answer piece of this chunk
    Error err;
  };

  // Interprets a chunk that carries an error envelope (the whole payload); none when it holds no
  // error, in which case the chunk is read as an ordinary one.
  using EnvelopeFunc = std::function<Error(std::string_view payload)>;

  // catalog: the policy of a provider pinned to a catalogue model, which judges the answer more
  // strictly (an undecodable line fails it, extras merge under the catalogue's rules, "[DONE]"
  // checks the finish reason and the tool calls); null for an ordinary provider.
  explicit openAIStreamState(EnvelopeFunc envelope,
                             std::shared_ptr<CatalogPolicy> catalog = nullptr);

  LineResult HandleLine(std::string_view line);

  bool done() const { return done_; }
  bool pinned() const { return catalog_ != nullptr; }
  const std::string& finish_reason() const { return finish_reason_; }
  // The whole answer so far.
  Response BuildResponse() const;
  // The same, taking the answer text instead of copying it; the state is spent afterwards.
  Response TakeResponse();
  // The final chunk of a stream: calls, finish reason, usage, raw message and extras, no text.
  StreamChunk BuildFinalChunk() const;

 private:
  // Decodes payload into chunk_: the common shape in one pass, anything else with the record
  // decoder. The decoder's failure when it does not decode.
  Error DecodeChunk(std::string_view payload);
  // A pinned provider's checks at "[DONE]": the finish reason fits the tool calls, no tool-call
  // index is missing, and every call is well formed.
  Error CatalogDoneCheck() const;

  EnvelopeFunc envelope_;
  std::shared_ptr<CatalogPolicy> catalog_;
  // The record of the line being handled, reused from line to line.
  sseResponse chunk_;
  toolCallAccumulator tools_;
  // Applies mergeExtras's rules to one delta's extras. A string member that grows by joining is
  // kept as its text in joined_ (its entry in extras_ is then stale) and encoded once, when the
  // answer is built, so each fragment costs its own length rather than the whole text's.
  void MergeExtras(const std::map<std::string, json::RawMessage>& incoming);
  // The same under a pinned provider's catalogue rules.
  Error MergeCatalogExtras(const std::map<std::string, json::RawMessage>& incoming);
  // The merged extras as mergeExtras would hold them.
  std::map<std::string, json::RawMessage> Extras() const;

  std::map<std::string, json::RawMessage> extras_;
  std::map<std::string, std::string> joined_;
  std::string content_;
  std::string finish_reason_;
  std::optional<Usage> usage_;
  bool done_ = false;
};

// The body of one answer, line by line through an openAIStreamState. With pieces (the streamed
// call) it hands out the reasoning and answer pieces and, at the end, the final chunk; without
// (the complete call) it hands out nothing and the caller takes the whole response.
class openAIBodyParser final : public streamBodyParser {
 public:
  openAIBodyParser(openAIStreamState::EnvelopeFunc envelope, bool pieces,
                   std::shared_ptr<CatalogPolicy> catalog = nullptr);

  Step Feed(std::string_view data, std::vector<StreamChunk>& out) override;
  // A body that ends before "[DONE]": the last line without its line feed still counts; then an
  // answer without a finish reason fails with ErrTruncatedStream, one with a finish reason is
  // whole. For a pinned provider every such answer fails with ErrIncompleteStream.
  Error End(std::vector<StreamChunk>& out) override;
  // The whole answer, after the body was read without a failure.
  Response TakeResponse();

 private:
  // Applies one line to the state; false when the answer ended with it (step.err says whether
  // it failed).
  bool Handle(std::string_view line, std::vector<StreamChunk>& out, Step& step);

  sseLineReader lines_;
  openAIStreamState state_;
  const bool pieces_;
};

// The failure of an answer whose body ended before "[DONE]" and before any finish reason: the
// endpoint or a proxy cut it off, so what arrived is not the whole answer. It matches
// ErrIncompleteStream, which the turn loop retries.
inline const Error ErrTruncatedStream =
    WrapWithText("model stream ended before DONE without a finish_reason", {ErrIncompleteStream});

}  // namespace quelt::provider
