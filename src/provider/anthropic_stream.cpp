/*
 * Turns an Anthropic reply, whole or streamed, into a Response. For a stream, readAnthropicSSE
 * passes bytes to anthropicStreamParser, which splits them into events and hands each to
 * anthropicAccumulator; this builds the message block by block and returns chunks to show along
 * the way. The events must come in order: message_start, content blocks opened and closed by
 * index, a message_delta with a stop reason, then message_stop. Both routes end in
 * projectAnthropicResponse, so a streamed message and a whole body meet the same rules. An error
 * ends the reading, and input that stops before message_stop counts as a failure.
 */
#include "provider/anthropic_stream.h"

#include <limits>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "net/sse.h"
#include "provider/api_error.h"
#include "provider/error_envelope.h"

namespace quelt::provider {

namespace {

// The longest line of an event stream; one event's memory is bounded by it.
constexpr size_t kMaxSSELine = 16 * 1024 * 1024;
// Text of the block that is put in when no other block is left, so the assistant message kept in
// RawAssistant has content.
constexpr std::string_view kOutputLimitPlaceholder =
    "[Output limit reached before the tool call was complete.]";

bool StartsWithQuote(const json::RawMessage& raw) {
  std::string_view t = TrimSpace(raw.bytes);
  return !t.empty() && t.front() == '"';
}

// A non-negative integer that fits 64 bits.
std::optional<int64_t> UsageCount(const json::RawMessage& raw) {
  // A minus sign passes the first test so that the number is parsed; a negative result is then
  // refused by its sign.
  std::string_view t = TrimSpace(raw.bytes);
  if (t.empty() || !(t.front() == '-' || (t.front() >= '0' && t.front() <= '9'))) {
    return std::nullopt;
  }
  Result<int64_t> v = json::Number(std::string(t)).Int64();
  if (!v.ok() || *v < 0) return std::nullopt;
  return *v;
}

// a + b for counts that are each at most INT64_MAX: a sum beyond it stays at INT64_MAX rather
// than overflowing.
int64_t SaturatingSum(int64_t a, int64_t b) {
  // Going to the maximum on overflow is right only because both counts are non-negative; two
  // negative numbers would overflow the other way.
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<int64_t>::max();
  return sum;
}

// The usage members that must be counts. Others are not checked and are still kept in the raw
// usage.
constexpr std::string_view kUsageCounts[] = {
    "input_tokens", "output_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"};

// The error an "error" event ends the stream with: a quota error as it is, else an
// AnthropicStreamError around the endpoint's APIError.
Error streamEventError(std::string_view data, const std::string& type,
                       const std::vector<std::string>& secrets) {
  Error err = streamEnvelopeError(data, secrets);
  if (IsQuotaError(err)) return err;
  Error cause;
  if (As<APIError>(err)) {
    // When the envelope gave no APIError, one is built from an empty object. If that yields
    // nothing either, cause stays empty and Message names the event's error type.
    cause = err;
  } else if (std::optional<APIError> fallback = streamProviderError("{}", secrets)) {
    cause = MakeError<APIError>(std::move(*fallback));
  }
  return MakeError<AnthropicStreamError>(type, std::move(cause));
}

}  // namespace

// ---- AnthropicStreamError ----

std::string AnthropicStreamError::Message() const {
  if (cause) return cause.Message();
  return "anthropic stream error: " + Type;
}

// Lets lookups through the error chain reach the cause. Without one the list is empty rather than
// holding an empty Error.
std::vector<Error> AnthropicStreamError::Unwrap() const {
  if (!cause) return {};
  return {cause};
}

// ---- Usage and projection ----

Error validateAnthropicUsage(const std::optional<std::map<std::string, json::RawMessage>>& usage) {
  // Absent usage and absent members are both valid; only a member that is present and not a count
  // fails.
  if (!usage) return {};
  for (std::string_view key : kUsageCounts) {
    auto it = usage->find(std::string(key));
    if (it != usage->end() && !UsageCount(it->second)) {
      return NewProtocolError("invalid usage count");
    }
  }
  return {};
}

// Leaves message unchanged, which lets readAnthropicSSE project the accumulated message again
// after messageStop has done so.
Result<Response> projectAnthropicResponse(const anthropicWireResponse& message) {
  QUELT_RETURN_IF_ERROR(validateAnthropicUsage(message.Usage));
  // An absent content list is refused, but an empty one is let through and gets the placeholder
  // below.
  if (message.Type != "message" || message.Role != "assistant" || message.StopReason.empty() ||
      !message.Content) {
    return NewProtocolError("incomplete assistant message");
  }
  Response resp;
  resp.RawProtocol = std::string(kProtocolAnthropicMessages);
  resp.FinishReason = message.StopReason;
  resp.Extras["id"] = anthropicRawString(message.ID);
  resp.Extras["model"] = anthropicRawString(message.Model);
  if (!message.StopSequence.empty()) resp.Extras["stop_sequence"] = message.StopSequence;
  if (!message.StopDetails.empty()) resp.Extras["stop_details"] = message.StopDetails;

  // This stop reason alone excuses a tool call that was cut off.
  const bool max_tokens = message.StopReason == "max_tokens";
  std::vector<anthropicBlock> kept;
  std::set<std::string> ids;
  int64_t dropped = 0;
  for (const anthropicBlock& block : *message.Content) {
    const std::string type = anthropicStringMember(block, "type");
    auto member = [&](std::string_view key) -> const json::RawMessage* {
      auto it = block.find(std::string(key));
      return it == block.end() ? nullptr : &it->second;
    };
    std::string text;
    if (type == "text") {
      const json::RawMessage* raw = member("text");
      if (!raw || !anthropicStringValue(*raw, &text)) return NewProtocolError("invalid text block");
      // Several text blocks are joined with nothing between them.
      resp.Content += text;
    } else if (type == "thinking") {
      const json::RawMessage* raw = member("thinking");
      if (!raw || !anthropicStringValue(*raw, &text) ||
          anthropicStringMember(block, "signature").empty()) {
        return NewProtocolError("incomplete thinking block");
      }
      resp.Thinking += text;
    } else if (type == "tool_use") {
      const json::RawMessage* input = member("input");
      const bool input_ok = input && anthropicIsObject(input->bytes);
      // With max_tokens, a tool_use without an object as input is counted and skipped before its
      // id and name are looked at. With another stop reason the same block falls through to the
      // check below and fails the whole message.
      if (max_tokens && !input_ok) {
        ++dropped;
        continue;
      }
      const std::string id = anthropicStringMember(block, "id");
      const std::string name = anthropicStringMember(block, "name");
      // Ids must be unique within the message, so that each call can be told apart by its id.
      if (id.empty() || name.empty() || ids.contains(id) || !input_ok) {
        return NewProtocolError("invalid completed tool use");
      }
      ids.insert(id);
      resp.ToolCalls.push_back(ToolCall{id, "function", FunctionCall{name, input->bytes}});
    } else if (type == "redacted_thinking") {
      if (anthropicStringMember(block, "data").empty()) {
        return NewProtocolError("invalid redacted thinking block");
      }
    } else {
      // An unknown block type is flagged rather than refused, and the block still goes into kept.
      resp.Extras["unsupported_content"] = anthropicRawBool(true);
    }
    // The block is kept whole, so members that Response has no place for, such as the thinking
    // signature, survive in RawAssistant.
    kept.push_back(block);
  }
  if (message.StopReason == "tool_use" && resp.ToolCalls.empty()) {
    return NewProtocolError("tool_use stop without client tools");
  }
  if (dropped > 0) resp.Extras["dropped_tool_use"] = anthropicRawInt(dropped);
  // Happens when the content list was empty or when each of its blocks was a dropped tool call.
  if (kept.empty()) {
    anthropicBlock placeholder;
    placeholder["type"] = anthropicRawString("text");
    placeholder["text"] = anthropicRawString(kOutputLimitPlaceholder);
    kept.push_back(std::move(placeholder));
  }
  Result<std::string> raw =
      json::Marshal(anthropicMessage{"assistant", json::RawMessage(anthropicBlocksJSON(kept))});
  if (!raw.ok()) return NewProtocolError("incomplete assistant message");
  resp.RawAssistant = json::RawMessage(std::move(raw).value());

  if (message.Usage) {
    // A missing member counts as 0. A malformed one does not get this far, because usage was
    // validated at the top.
    auto count = [&](std::string_view key) -> int64_t {
      auto it = message.Usage->find(std::string(key));
      if (it == message.Usage->end()) return 0;
      return UsageCount(it->second).value_or(0);
    };
    Usage usage;
    const int64_t input = count("input_tokens");
    const int64_t creation = count("cache_creation_input_tokens");
    const int64_t read = count("cache_read_input_tokens");
    const int64_t output = count("output_tokens");
    // Input 10, cache creation 20 and cache read 70 give PromptTokens 100; with output 5,
    // TotalTokens is 105. CacheTokens takes the read part alone, 70.
    usage.PromptTokens = SaturatingSum(SaturatingSum(input, creation), read);
    usage.CompletionTokens = output;
    usage.TotalTokens = SaturatingSum(usage.PromptTokens, output);
    usage.CacheTokens = read;
    usage.Anthropic = *message.Usage;
    resp.Usage = std::move(usage);
  }
  return resp;
}

Result<Response> decodeAnthropicResponse(std::string_view body,
                                         const std::vector<std::string>& secrets) {
  std::string_view trimmed = TrimSpace(body);
  // The error envelope is examined before the message itself, so an error sent by the endpoint is
  // reported as such and not as a malformed message. A null that yields no error here fails the
  // object test below.
  if ((!trimmed.empty() && trimmed.front() == '{') || trimmed == "null") {
    if (Error err = streamEnvelopeError(body, secrets)) return err;
  }
  anthropicWireResponse message;
  if (trimmed.empty() || trimmed.front() != '{' || json::Unmarshal(body, &message)) {
    return NewProtocolError("invalid JSON message");
  }
  return projectAnthropicResponse(message);
}

// ---- Accumulator ----

Result<std::optional<StreamChunk>> anthropicAccumulator::event(std::string_view name,
                                                               std::string_view data) {
  // An empty optional means the event was accepted and has nothing to show. After an error the
  // accumulator is not meant to be fed again: the parser stops at the first one.
  anthropicEvent ev;
  std::string_view trimmed = TrimSpace(data);
  if (trimmed.empty() || trimmed.front() != '{' || json::Unmarshal(data, &ev)) {
    return NewProtocolError("invalid SSE event JSON");
  }
  // An event without an SSE name is accepted on its JSON type alone; when both are given they must
  // agree.
  if (ev.Type.empty() || (!name.empty() && name != ev.Type)) {
    return NewProtocolError("SSE event/type mismatch");
  }
  // Stands before the branches for error and ping, so even those are refused once the message is
  // complete.
  if (done_) return NewProtocolError("event after message_stop");
  const std::string& type = ev.Type;

  // Handled ahead of the started_ check, as an error may arrive before any message_start.
  if (type == "error") {
    return streamEventError(data, ev.Err ? ev.Err->Type : "", secrets_);
  }
  if (type == "ping") return std::optional<StreamChunk>();
  if (type == "message_start") {
    anthropicWireResponse start;
    std::string_view raw = TrimSpace(ev.Message.bytes);
    // The opening message must carry no blocks of its own, because content is taken from the block
    // events that follow.
    const bool ok = !started_ && !raw.empty() && raw.front() == '{' &&
                    !json::Unmarshal(raw, &start) && start.Type == "message" &&
                    start.Role == "assistant" && (!start.Content || start.Content->empty());
    if (!ok) return NewProtocolError("invalid or duplicate message_start");
    message_ = std::move(start);
    // messageStop appends through this optional, so it must hold a list even when the event left
    // content out.
    message_.Content = std::vector<anthropicBlock>();
    started_ = true;
    return std::optional<StreamChunk>();
  }
  const bool lifecycle = type == "message_delta" || type == "message_stop" ||
                         type == "content_block_start" || type == "content_block_delta" ||
                         type == "content_block_stop";
  // Other event types are skipped, even before message_start, so a new kind does not end the
  // stream.
  if (!lifecycle) return std::optional<StreamChunk>();
  if (!started_) return NewProtocolError("event before message_start");

  if (type == "message_delta") {
    for (const anthropicBlockState& state : blocks_) {
      if (!state.closed) return NewProtocolError("message_delta before block_stop");
    }
    if (ev.Delta) {
      std::string stop_reason = anthropicStringMember(*ev.Delta, "stop_reason");
      if (!stop_reason.empty()) {
        message_.StopReason = std::move(stop_reason);
        // Set only by a non-empty stop reason. From then on content events are refused and
        // message_stop is allowed; a delta that brings usage alone changes neither.
        finalDelta_ = true;
      }
      if (auto it = ev.Delta->find("stop_sequence"); it != ev.Delta->end()) {
        // An empty raw value becomes null, since the projection takes empty bytes to mean that the
        // member was absent.
        message_.StopSequence = it->second.empty() ? json::RawMessage("null") : it->second;
      }
      if (auto it = ev.Delta->find("stop_details"); it != ev.Delta->end()) {
        message_.StopDetails = it->second.empty() ? json::RawMessage("null") : it->second;
      }
    }
    if (ev.Usage) {
      if (!message_.Usage) message_.Usage.emplace();
      // Values are replaced by key, not added up. If message_start gave input_tokens 10 and
      // output_tokens 1, a delta with output_tokens 50 leaves 10 and 50. The merged map is
      // validated afterwards, so a bad count from message_start is caught here too.
      for (auto& [key, value] : *ev.Usage) (*message_.Usage)[key] = value;
      QUELT_RETURN_IF_ERROR(validateAnthropicUsage(message_.Usage));
    }
    return std::optional<StreamChunk>();
  }
  if (type == "message_stop") {
    StreamChunk chunk;
    QUELT_RETURN_IF_ERROR(messageStop(&chunk));
    return std::optional<StreamChunk>(std::move(chunk));
  }
  if (finalDelta_ || !ev.Index || *ev.Index < 0) {
    return NewProtocolError("invalid content index or lifecycle");
  }
  return contentEvent(type, *ev.Index, ev);
}

// Appends the blocks to message_.Content, so it must succeed only once; done_ makes event() refuse
// whatever comes after that.
Error anthropicAccumulator::messageStop(StreamChunk* chunk) {
  if (!finalDelta_) return NewProtocolError("message_stop without final stop reason");
  for (anthropicBlockState& state : blocks_) {
    if (!state.closed) return NewProtocolError("message_stop with unclosed content");
    // Decided here and not at content_block_stop, because the stop reason arrives after the blocks
    // have closed.
    if (state.incompleteInput && message_.StopReason != "max_tokens") {
      return NewProtocolError("tool input is not a completed object");
    }
    // Deltas were gathered as decoded text and are encoded back once. A block without deltas keeps
    // the value it started with.
    if (state.text) state.block["text"] = anthropicRawString(*state.text);
    if (state.thinking) state.block["thinking"] = anthropicRawString(*state.thinking);
    message_.Content->push_back(state.block);
  }
  QUELT_ASSIGN_OR_RETURN(Response resp, projectAnthropicResponse(message_));
  done_ = true;
  // The final chunk leaves Content and Thinking unset: their fragments went out with earlier
  // chunks and would otherwise be shown twice.
  chunk->Done = true;
  chunk->ToolCalls = std::move(resp.ToolCalls);
  chunk->FinishReason = std::move(resp.FinishReason);
  chunk->RawAssistant = std::move(resp.RawAssistant);
  chunk->RawProtocol = std::move(resp.RawProtocol);
  chunk->Usage = std::move(resp.Usage);
  chunk->Extras = std::move(resp.Extras);
  return {};
}

Result<std::optional<StreamChunk>> anthropicAccumulator::contentEvent(const std::string& type,
                                                                      int64_t index,
                                                                      const anthropicEvent& ev) {
  if (type == "content_block_start") {
    // The index must equal the number of blocks opened so far: after 0 and 1 only 2 is accepted,
    // so neither gaps nor repeats get in. Earlier blocks need not be closed yet.
    if (index != static_cast<int64_t>(blocks_.size()) || !ev.ContentBlock ||
        anthropicStringMember(*ev.ContentBlock, "type").empty()) {
      return NewProtocolError("content index reused or out of order");
    }
    anthropicBlockState state;
    state.block = *ev.ContentBlock;
    StreamChunk chunk;
    // Text that comes with the start event is passed on at once. The first delta later copies the
    // same text into the state, so what was shown and what is stored agree.
    chunk.Content = anthropicStringMember(state.block, "text");
    chunk.Thinking = anthropicStringMember(state.block, "thinking");
    blocks_.push_back(std::move(state));
    return std::optional<StreamChunk>(std::move(chunk));
  }
  // The bounds test has to come first, as it guards the access to blocks_[index].
  if (index >= static_cast<int64_t>(blocks_.size()) || blocks_[index].closed) {
    return NewProtocolError("delta/stop for unopened content");
  }
  anthropicBlockState& state = blocks_[index];
  const std::string block_type = anthropicStringMember(state.block, "type");

  if (type == "content_block_stop") {
    state.closed = true;
    if (block_type == "tool_use") {
      // The joined fragments replace the input from the start event and do not extend it: a start
      // of {} with the fragments {"a": and 1} gives {"a":1}. Without input deltas the starting
      // value stands.
      if (state.hasInputDelta) state.block["input"] = json::RawMessage(state.input);
      auto it = state.block.find("input");
      if (it == state.block.end() || !anthropicIsObject(it->second.bytes)) {
        // Broken input is removed, because it would make the message impossible to encode, and the
        // flag leaves the verdict to messageStop.
        state.block.erase("input");
        state.incompleteInput = true;
      }
    }
    return std::optional<StreamChunk>();
  }

  // content_block_delta
  const anthropicBlock delta = ev.Delta.value_or(anthropicBlock());
  const std::string delta_type = anthropicStringMember(delta, "type");
  std::string field;
  if (delta_type == "text_delta") field = "text";
  if (delta_type == "thinking_delta") field = "thinking";
  if (delta_type == "signature_delta") field = "signature";
  if (delta_type == "input_json_delta") field = "partial_json";
  // Unlike an unknown event type, an unknown delta type ends the stream, since skipping it would
  // leave the block incomplete without notice.
  if (field.empty()) return NewProtocolError("unsupported content delta");
  auto value = delta.find(field);
  std::string fragment;
  if (value == delta.end() || !StartsWithQuote(value->second) ||
      !anthropicStringValue(value->second, &fragment)) {
    return NewProtocolError("invalid required delta field");
  }
  StreamChunk chunk;
  if (delta_type == "text_delta") {
    if (block_type != "text") return NewProtocolError("text delta on non-text block");
    // Seeded from the start event on the first delta: a start text of "He" and a fragment "llo"
    // give "Hello", while the chunk carries just "llo".
    if (!state.text) state.text = anthropicStringMember(state.block, "text");
    *state.text += fragment;
    chunk.Content = std::move(fragment);
  } else if (delta_type == "thinking_delta") {
    if (block_type != "thinking") return NewProtocolError("thinking delta on non-thinking block");
    if (!state.thinking) state.thinking = anthropicStringMember(state.block, "thinking");
    *state.thinking += fragment;
    chunk.Thinking = std::move(fragment);
  } else if (delta_type == "signature_delta") {
    if (block_type != "thinking") return NewProtocolError("signature delta on non-thinking block");
    // A later signature replaces the earlier one. It is stored as the raw JSON string, quotes
    // included, so it needs no encoding again.
    state.block["signature"] = json::RawMessage(std::string(TrimSpace(value->second.bytes)));
  } else {
    if (block_type != "tool_use") return NewProtocolError("input delta on non-tool block");
    state.hasInputDelta = true;
    // A fragment is a piece of JSON that need not parse alone, so the object is checked only when
    // the block closes.
    state.input += fragment;
  }
  // For signature and input deltas this chunk is empty; tool calls reach the caller with the final
  // chunk.
  return std::optional<StreamChunk>(std::move(chunk));
}

// ---- Framing ----

anthropicStreamParser::anthropicStreamParser(std::vector<std::string> secrets)
    : acc_(std::move(secrets)),
      sse_(std::make_unique<net::SSEParser>(
          net::SSEParser::Options{.max_line_bytes = kMaxSSELine})) {}

// Defined here because destroying the unique_ptr needs the complete net::SSEParser type, which
// this file includes.
anthropicStreamParser::~anthropicStreamParser() = default;

streamBodyParser::Step anthropicStreamParser::Feed(std::string_view data,
                                                   std::vector<StreamChunk>& out) {
  Step step;
  // Any bytes count as a sign of life, even when they complete no event.
  step.alive = !data.empty();
  // The vector is reused between calls, so leftovers would be handled a second time without this.
  events_.clear();
  if (Error err = sse_->Feed(data, &events_)) {
    step.err = Errorf("read stream: %w", err);
    return step;
  }
  for (net::SSEEvent& ev : events_) {
    Result<std::optional<StreamChunk>> chunk = acc_.event(ev.event, ev.data);
    if (!chunk.ok()) {
      // Chunks from earlier events of the same read are already in out, so a caller has to deliver
      // them before acting on step.err.
      step.err = chunk.err();
      return step;
    }
    if (*chunk) out.push_back(std::move(**chunk));
    // What follows the final event is not read.
    if (acc_.done()) {
      step.done = true;
      return step;
    }
  }
  return step;
}

// Feed reports done at message_stop and the caller stops there, so reaching the end of input means
// the stream was cut short.
Error anthropicStreamParser::End(std::vector<StreamChunk>& /*out*/) {
  return NewProtocolError("unexpected EOF before message_stop");
}

Result<Response> readAnthropicSSE(const anthropicBodyRead& body, const anthropicEmit& emit,
                                  const anthropicProgress& progress,
                                  const std::vector<std::string>& secrets) {
  auto tick = [&] {
    if (progress) progress();
  };
  anthropicStreamParser parser(secrets);
  std::vector<StreamChunk> chunks;
  std::vector<char> buf(64 * 1024);
  while (true) {
    Result<size_t> n = body(std::span<char>(buf.data(), buf.size()));
    if (!n.ok()) {
      if (Is(n.err(), ErrEOF)) return parser.End(chunks);
      return Errorf("read stream: %w", n.err());
    }
    // A read of no bytes is neither an end nor an error; it is tried again without reporting
    // progress.
    if (*n == 0) continue;
    tick();
    // Feed appends, so chunks of the previous read would be emitted again without this.
    chunks.clear();
    streamBodyParser::Step step = parser.Feed(std::string_view(buf.data(), *n), chunks);
    // Runs before step.err is looked at, so text received ahead of a failing event still reaches
    // the reader. An error from emit takes precedence and ends the loop at once.
    for (StreamChunk& chunk : chunks) {
      if (emit) QUELT_RETURN_IF_ERROR(emit(std::move(chunk)));
      tick();
    }
    if (step.err) return step.err;
    // Projects the accumulated message again because messageStop moved its own result into the
    // final chunk.
    if (step.done) return projectAnthropicResponse(parser.accumulator().message());
  }
}

// The JSON codecs of the records in "provider/anthropic_stream.h", compiled once here.
QUELT_JSON_INSTANTIATE(anthropicWireResponse);
QUELT_JSON_INSTANTIATE(anthropicEvent);

}  // namespace quelt::provider
