// The conversation records every provider takes and gives: messages and tools passed in,
// complete replies and stream pieces handed back, and token usage.
//
// `Message` is also what the session store keeps for each conversation entry, so its JSON keys
// and omission rules are a storage format: change them only together with the stored data.
// Members marked in-process are never written.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace quelt::provider {

// Wire protocol names, the values of `RawProtocol`.
inline constexpr std::string_view kProtocolOpenAIChatCompletions = "openai_chat_completions";
inline constexpr std::string_view kProtocolAnthropicMessages = "anthropic_messages";

// A prompt-cache breakpoint (Anthropic).
struct CacheControl {
  std::string Type;
  std::string TTL;

  friend bool operator==(const CacheControl&, const CacheControl&) = default;
};
QUELT_JSON_RECORD(CacheControl, (Type, "type"), (TTL, "ttl", kOmitEmpty));
QUELT_JSON_EXTERN(CacheControl);

// An image given by an http(s) address or a data URL.
struct ImageURL {
  std::string URL;
  std::string Detail;

  friend bool operator==(const ImageURL&, const ImageURL&) = default;
};
QUELT_JSON_RECORD(ImageURL, (URL, "url"), (Detail, "detail", kOmitEmpty));
QUELT_JSON_EXTERN(ImageURL);

// One part of multi-part content: Type "text" with Text, or "image_url" with ImageURL.
struct ContentPart {
  std::string Type;
  std::string Text;
  std::optional<struct ImageURL> ImageURL;
  std::optional<struct CacheControl> CacheControl;

  friend bool operator==(const ContentPart&, const ContentPart&) = default;
};
QUELT_JSON_RECORD(ContentPart, (Type, "type"), (Text, "text", kOmitEmpty),
                  (ImageURL, "image_url", kOmitEmpty), (CacheControl, "cache_control", kOmitEmpty));
QUELT_JSON_EXTERN(ContentPart);

// The function a tool call names; Arguments is JSON text exactly as the model produced it.
struct FunctionCall {
  std::string Name;
  std::string Arguments;

  friend bool operator==(const FunctionCall&, const FunctionCall&) = default;
};
QUELT_JSON_RECORD(FunctionCall, (Name, "name"), (Arguments, "arguments"));
QUELT_JSON_EXTERN(FunctionCall);

// A call an assistant message requests. Type is "function".
struct ToolCall {
  std::string ID;
  std::string Type;
  FunctionCall Function;

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};
QUELT_JSON_RECORD(ToolCall, (ID, "id"), (Type, "type"), (Function, "function"));
QUELT_JSON_EXTERN(ToolCall);

// One conversation entry.
struct Message {
  // Where and under what the message was produced: carried for the session store and
  // conversation sync, never sent to a model.
  std::string ExecutorID;
  std::string ExecutionTarget;  // "local" or "cloud"
  std::string ActivityID;
  std::string ActivityRunID;
  // "system", "user", "assistant" or "tool" (the notebook runtime also stores "bio_action" and
  // "bio_observation").
  std::string Role;
  std::string Content;
  // When present, replaces Content on the wire.
  std::vector<ContentPart> ContentParts;
  std::vector<ToolCall> ToolCalls;
  std::string ToolCallID;  // on a "tool" message: the call it answers
  std::string Name;        // on a "tool" message: the tool's name
  std::string Thinking;
  int64_t Timestamp = 0;  // Unix milliseconds
  // Front-end and session annotations ("display_text", "client_message_id", ...); never sent.
  std::map<std::string, json::RawMessage> Metadata;
  std::string TrainingContextID;
  // The provider's own form of an assistant message and its protocol, replayed unchanged by the
  // next request to the same protocol. Whatever changes what the message says clears both.
  json::RawMessage RawAssistant;
  std::string RawProtocol;
  bool ToolResultError = false;  // on a "tool" message: the tool failed
  std::vector<ContentPart> ToolResultParts;
  std::optional<struct CacheControl> CacheControl;

  // Content when it is not empty, else the non-empty text parts joined with line feeds.
  std::string TextContent() const;
  // The string under key in Metadata; "" when absent or not a JSON string.
  std::string MetadataString(std::string_view key) const;

  friend bool operator==(const Message&, const Message&) = default;
};
QUELT_JSON_RECORD(Message, (ExecutorID, "executor_id", kOmitEmpty),
                  (ExecutionTarget, "execution_target", kOmitEmpty),
                  (ActivityID, "activity_id", kOmitEmpty),
                  (ActivityRunID, "activity_run_id", kOmitEmpty), (Role, "role"),
                  (Content, "content", kOmitEmpty), (ContentParts, "content_parts", kOmitEmpty),
                  (ToolCalls, "tool_calls", kOmitEmpty), (ToolCallID, "tool_call_id", kOmitEmpty),
                  (Name, "name", kOmitEmpty), (Thinking, "thinking", kOmitEmpty),
                  (Timestamp, "timestamp", kOmitEmpty), (Metadata, "metadata", kOmitEmpty),
                  (TrainingContextID, "training_context_id", kOmitEmpty),
                  (RawAssistant, "_raw", kOmitEmpty), (RawProtocol, "_raw_protocol", kOmitEmpty),
                  (ToolResultError, "tool_result_error", kOmitEmpty),
                  (ToolResultParts, "tool_result_parts", kOmitEmpty),
                  (CacheControl, "cache_control", kOmitEmpty));
QUELT_JSON_EXTERN(Message);

// A tool's function: Parameters is a JSON Schema object.
struct ToolFunction {
  std::string Name;
  std::string Description;
  json::RawMessage Parameters;

  friend bool operator==(const ToolFunction&, const ToolFunction&) = default;
};
QUELT_JSON_RECORD(ToolFunction, (Name, "name"), (Description, "description"),
                  (Parameters, "parameters"));
QUELT_JSON_EXTERN(ToolFunction);

// Per-tool options of the Anthropic request (only the Anthropic request builder reads them).
struct AnthropicToolOptions {
  std::string Type;
  std::optional<struct CacheControl> CacheControl;
  std::optional<bool> Strict;
  std::optional<bool> EagerInputStreaming;

  friend bool operator==(const AnthropicToolOptions&, const AnthropicToolOptions&) = default;
};
QUELT_JSON_RECORD(AnthropicToolOptions, (Type, "type", kOmitEmpty),
                  (CacheControl, "cache_control", kOmitEmpty), (Strict, "strict", kOmitEmpty),
                  (EagerInputStreaming, "eager_input_streaming", kOmitEmpty));
QUELT_JSON_EXTERN(AnthropicToolOptions);

// A tool offered to the model. Type is "function".
struct Tool {
  std::string Type;
  ToolFunction Function;
  std::optional<AnthropicToolOptions> Anthropic;
  // Offered only after the model asks for it.
  bool Deferred = false;
  // Sequence numbers of the last use and last activation, which rank tools where a gateway
  // limits their number.
  int64_t UsedSeq = 0;
  int64_t ActivatedSeq = 0;

  friend bool operator==(const Tool&, const Tool&) = default;
};
QUELT_JSON_RECORD(Tool, (Type, "type"), (Function, "function"), (Anthropic, kInProcessOnly),
                  (Deferred, kInProcessOnly), (UsedSeq, kInProcessOnly),
                  (ActivatedSeq, kInProcessOnly));
QUELT_JSON_EXTERN(Tool);

struct PromptTokenDetails {
  int64_t CachedTokens = 0;

  friend bool operator==(const PromptTokenDetails&, const PromptTokenDetails&) = default;
};
QUELT_JSON_RECORD(PromptTokenDetails, (CachedTokens, "cached_tokens", kOmitEmpty));
QUELT_JSON_EXTERN(PromptTokenDetails);

// Token counts of one reply; also the "usage" object of an OpenAI chat completions stream.
struct Usage {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  int64_t CacheTokens = 0;
  std::optional<PromptTokenDetails> PromptTokensDetails;
  // The Anthropic usage fields as received.
  std::map<std::string, json::RawMessage> Anthropic;

  friend bool operator==(const Usage&, const Usage&) = default;
};
QUELT_JSON_RECORD(Usage, (PromptTokens, "prompt_tokens"), (CompletionTokens, "completion_tokens"),
                  (TotalTokens, "total_tokens"), (CacheTokens, "cache_tokens", kOmitEmpty),
                  (PromptTokensDetails, "prompt_tokens_details", kOmitEmpty),
                  (Anthropic, "anthropic", kOmitEmpty));
QUELT_JSON_EXTERN(Usage);

// Cached prompt tokens of a usage: CacheTokens when positive, else the details' count; 0 for
// an absent usage.
int64_t CachedTokens(const Usage& usage);
int64_t CachedTokens(const std::optional<Usage>& usage);

// One complete reply (in memory only).
struct Response {
  std::string Content;
  std::vector<ToolCall> ToolCalls;
  std::string Thinking;
  std::string FinishReason;  // as the provider sent it
  json::RawMessage RawAssistant;
  std::string RawProtocol;
  std::optional<struct Usage> Usage;
  // Provider-specific members of the assistant message the provider kept
  // ("reasoning_content", "unsupported_content", ...).
  std::map<std::string, json::RawMessage> Extras;

  // The reply stopped at a length limit.
  bool Truncated() const;
  // The reply asks for tool calls to be run. An Anthropic reply does so only when it stopped
  // for "tool_use" and holds nothing the provider could not represent.
  bool HasToolCalls() const;
};

// One piece of a streamed reply (in memory only).
struct StreamChunk {
  std::string Content;              // a delta
  std::vector<ToolCall> ToolCalls;  // the complete list, on the final chunk
  bool Done = false;                // the final chunk
  std::string FinishReason;
  std::string Thinking;  // a delta of reasoning text
  std::string ThinkingSignature;
  std::optional<struct Usage> Usage;
  json::RawMessage RawAssistant;
  std::string RawProtocol;
  std::map<std::string, json::RawMessage> Extras;
};

}  // namespace quelt::provider
