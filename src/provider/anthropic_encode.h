// The Anthropic Messages form of a conversation: the "system" value and the "messages" list of a
// request body, built from the provider-neutral `Message` list. Encoding checks the history
// against the rules the Messages API enforces (a tool result right after the assistant turn that
// asked for it, signed thinking only in assistant turns, tool input as a JSON object), so a
// malformed history fails here with a precise text instead of a remote 400, and it replays what
// earlier Anthropic answers left in a message (raw content with thinking signatures, or a legacy
// signed thinking block). Everything here is pure.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "provider/message.h"

namespace quelt::provider {

// A malformed Anthropic history, request or answer: final, never worth a retry. Every failure of
// the Anthropic provider that is not an HTTP or transport failure is one of these.
class ProtocolError final : public ErrorBase {
 public:
  explicit ProtocolError(std::string detail) : Detail(std::move(detail)) {}
  // "anthropic protocol: <Detail>".
  std::string Message() const override;

  const std::string Detail;
};
Error NewProtocolError(std::string detail);

// One content block as read back from JSON, and as built by the encoder: a table from key to raw
// JSON value, written with its keys in byte order.
using anthropicBlock = std::map<std::string, json::RawMessage>;

// One wire message; Content always holds a JSON array of content blocks.
struct anthropicMessage {
  std::string Role;
  json::RawMessage Content;

  friend bool operator==(const anthropicMessage&, const anthropicMessage&) = default;
};
QUELT_JSON_RECORD(anthropicMessage, (Role, "role"), (Content, "content"));
QUELT_JSON_EXTERN(anthropicMessage);

// The two encoded pieces of a request body.
struct anthropicEncoded {
  // Empty when the history has no system text; else a JSON string or a list of text blocks.
  json::RawMessage System;
  std::vector<anthropicMessage> Messages;
};

// Encodes messages (which are not changed); every failure is a ProtocolError and no partial
// result.
Result<anthropicEncoded> encodeAnthropicMessages(const std::vector<Message>& messages);

// The blocks of a message's parts. Blank text parts are dropped when another part has content,
// and their cache markers move to a neighbouring kept block.
Result<std::vector<anthropicBlock>> encodeAnthropicParts(const std::vector<ContentPart>& parts);

// The media type and the (undecoded) base64 data of a "data:<type>;base64,<data>" URL whose type
// is one of the four image types the API takes and whose data is canonical, non-empty base64.
struct DataImage {
  std::string MediaType;
  std::string Data;
};
std::optional<DataImage> splitDataImageURL(std::string_view value);

// The legacy signed thinking block an older assistant message keeps in RawAssistant (with no
// RawProtocol), or nullopt.
std::optional<anthropicBlock> thinkingBlockFor(const Message& message);

// ---- JSON helpers shared by the Anthropic files ----

// The raw JSON text of a string, a boolean or an integer.
json::RawMessage anthropicRawString(std::string_view s);
json::RawMessage anthropicRawBool(bool b);
json::RawMessage anthropicRawInt(int64_t v);
// raw is one valid JSON value that is a string; *out gets its text.
bool anthropicStringValue(const json::RawMessage& raw, std::string* out);
// The text of the string member key, or "" when it is missing or not a string.
std::string anthropicStringMember(const anthropicBlock& block, std::string_view key);
// raw is one valid JSON object (null does not count).
bool anthropicIsObject(std::string_view raw);
// The JSON of a block table (keys in byte order).
std::string anthropicBlockJSON(const anthropicBlock& block);
// The JSON of a list of block tables.
std::string anthropicBlocksJSON(const std::vector<anthropicBlock>& blocks);
// raw decoded as a list of block tables; nullopt when it is not one.
std::optional<std::vector<anthropicBlock>> anthropicParseBlocks(std::string_view raw);

}  // namespace quelt::provider
