/*
 * Builds the conversation part of a request body by walking the messages once, in order, and
 * turning each into tables of raw JSON values. Parts become blocks first; system blocks are then
 * set aside, tool results are matched against the set of open tool-use ids, and user or assistant
 * turns are serialised, parsed back and validated, which opens new ids. That set links one message
 * to the next: it must be empty before another user or assistant turn and again at the end. The
 * first failure returns at once, so partly built output is dropped with the locals.
 */
#include "provider/anthropic_encode.h"

#include <set>
#include <utility>

#include "base/base64.h"
#include "base/strings.h"
#include "base/url.h"
#include "provider/openai.h"

namespace quelt::provider {

std::string ProtocolError::Message() const { return "anthropic protocol: " + Detail; }

Error NewProtocolError(std::string detail) { return MakeError<ProtocolError>(std::move(detail)); }

// ---- JSON helpers ----

json::RawMessage anthropicRawString(std::string_view s) {
  // A failed marshal degrades to an empty JSON string, so the table that receives the value still
  // holds valid JSON.
  Result<std::string> out = json::Marshal(std::string(s));
  return json::RawMessage(out.ok() ? std::move(out).value() : "\"\"");
}

json::RawMessage anthropicRawBool(bool b) { return json::RawMessage(b ? "true" : "false"); }

json::RawMessage anthropicRawInt(int64_t v) { return json::RawMessage(std::to_string(v)); }

namespace {

// The first non-space byte is enough to tell a JSON string, object or array apart. Blank input
// gives '\0', which matches none of the bytes the callers test for.
char FirstByte(std::string_view raw) {
  std::string_view t = TrimSpace(raw);
  return t.empty() ? '\0' : t.front();
}

}  // namespace

bool anthropicStringValue(const json::RawMessage& raw, std::string* out) {
  // The type is settled before decoding, so null or a number is refused here whatever the codec
  // would make of it.
  if (FirstByte(raw.bytes) != '"') return false;
  std::string s;
  // Decoding goes into a local, so *out keeps its old value on failure.
  if (json::Unmarshal(raw.bytes, &s)) return false;
  *out = std::move(s);
  return true;
}

// A missing member, one of another type and an empty string all look the same to the caller. The
// history checks below rely on this: one empty() test refuses all three.
std::string anthropicStringMember(const anthropicBlock& block, std::string_view key) {
  auto it = block.find(std::string(key));
  std::string out;
  if (it == block.end() || !anthropicStringValue(it->second, &out)) return "";
  return out;
}

// Both tests are needed: "null" is valid JSON but fails the first, and "{" passes the first but is
// not a complete value.
bool anthropicIsObject(std::string_view raw) { return FirstByte(raw) == '{' && json::Valid(raw); }

std::string anthropicBlockJSON(const anthropicBlock& block) {
  // The codec writes an empty map as null; a table is always an object.
  if (block.empty()) return "{}";
  Result<std::string> out = json::Marshal(block);
  return out.ok() ? std::move(out).value() : "";
}

std::string anthropicBlocksJSON(const std::vector<anthropicBlock>& blocks) {
  // Spelled out so that no blocks still give an array, which anthropicParseBlocks can read back.
  if (blocks.empty()) return "[]";
  Result<std::string> out = json::Marshal(blocks);
  return out.ok() ? std::move(out).value() : "";
}

std::optional<std::vector<anthropicBlock>> anthropicParseBlocks(std::string_view raw) {
  if (FirstByte(raw) != '[') return std::nullopt;
  std::vector<anthropicBlock> blocks;
  if (json::Unmarshal(raw, &blocks)) return std::nullopt;
  return blocks;
}

// ---- Parts ----

namespace {

constexpr std::string_view kImageTypes[] = {"image/gif", "image/png", "image/jpeg", "image/webp"};

json::RawMessage CacheControlJSON(const CacheControl& marker) {
  Result<std::string> out = json::Marshal(marker);
  return json::RawMessage(out.ok() ? std::move(out).value() : "null");
}

// Only text can be blank. An image part without a source counts as content, so it reaches
// ImageBlock and fails there instead of being dropped silently.
bool IsBlankPart(const ContentPart& part) {
  return part.Type == "text" && TrimSpace(part.Text).empty();
}

Result<anthropicBlock> ImageBlock(const ContentPart& part) {
  if (!part.ImageURL) return NewProtocolError("image source is missing");
  const std::string& address = part.ImageURL->URL;
  anthropicBlock source;
  // This prefix test is case-sensitive, so "DATA:..." takes the other branch and is refused there
  // because its scheme is not HTTP(S).
  if (address.starts_with("data:")) {
    std::optional<DataImage> image = splitDataImageURL(address);
    if (!image) return NewProtocolError("invalid image data URL or MIME");
    source["type"] = anthropicRawString("base64");
    source["media_type"] = anthropicRawString(image->MediaType);
    source["data"] = anthropicRawString(image->Data);
  } else {
    Result<url::URL> parsed = url::Parse(address);
    // parsed.ok() must come first, since the later tests read the parsed value. An address with
    // user information is refused because the whole address is copied into the request body.
    const bool ok =
        parsed.ok() &&
        (AsciiLower(parsed->Scheme) == "http" || AsciiLower(parsed->Scheme) == "https") &&
        !parsed->Hostname().empty() && !parsed->User.has_value();
    if (!ok) return NewProtocolError("image URL must be HTTP(S)");
    source["type"] = anthropicRawString("url");
    source["url"] = anthropicRawString(address);
  }
  anthropicBlock block;
  block["type"] = anthropicRawString("image");
  block["source"] = json::RawMessage(anthropicBlockJSON(source));
  return block;
}

}  // namespace

std::optional<DataImage> splitDataImageURL(std::string_view value) {
  size_t comma = value.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view head = value.substr(0, comma);
  std::string_view data = value.substr(comma + 1);
  if (!head.starts_with("data:") || !head.ends_with(";base64")) return std::nullopt;
  // 5 and 7 are the lengths of "data:" and ";base64". For "data:image/png;base64" that is 21 - 12
  // = 9 bytes, "image/png". The two cannot overlap, so the head has at least 12 bytes and the
  // subtraction cannot wrap.
  std::string_view media = head.substr(5, head.size() - 5 - 7);
  bool known = false;
  for (std::string_view t : kImageTypes) known = known || media == t;
  if (!known) return std::nullopt;
  Result<std::string> decoded = base64::StdEncoding.DecodeString(data);
  if (!decoded.ok() || decoded->empty()) return std::nullopt;
  // Strict base64: the canonical encoding of the decoded bytes must be the input itself (line
  // breaks aside), which rules out non-zero spare bits.
  std::string stripped;
  for (char c : data) {
    if (c != '\r' && c != '\n') stripped.push_back(c);
  }
  // For "aGl=" the decoded bytes are "hi", whose encoding is "aGk=", so the comparison fails.
  if (base64::StdEncoding.EncodeToString(*decoded) != stripped) return std::nullopt;
  return DataImage{std::string(media), std::string(data)};
}

Result<std::vector<anthropicBlock>> encodeAnthropicParts(const std::vector<ContentPart>& parts) {
  bool has_content = false;
  // When every part is blank, has_content stays false and the loop below keeps them all, so a
  // message of blank text does not turn into one without blocks.
  for (const ContentPart& part : parts) has_content = has_content || !IsBlankPart(part);

  std::vector<anthropicBlock> blocks;
  // Holds the marker of blank parts seen before the first kept block; a later leading blank part
  // with a marker replaces it.
  std::optional<CacheControl> carried;
  for (const ContentPart& part : parts) {
    if (has_content && IsBlankPart(part)) {
      if (part.CacheControl) {
        if (blocks.empty()) {
          carried = part.CacheControl;
        } else {
          // A marker covers the prompt up to its block, so the block before the dropped text is
          // the nearest equivalent place. It overwrites a marker already there.
          blocks.back()["cache_control"] = CacheControlJSON(*part.CacheControl);
        }
      }
      continue;
    }
    // The part's own marker wins over a carried one.
    std::optional<CacheControl> marker = part.CacheControl ? part.CacheControl : carried;
    anthropicBlock block;
    if (part.Type == "text") {
      block["type"] = anthropicRawString("text");
      block["text"] = anthropicRawString(part.Text);
    } else if (part.Type == "image_url") {
      QUELT_ASSIGN_OR_RETURN(block, ImageBlock(part));
    } else {
      return NewProtocolError("unsupported input content type");
    }
    if (marker) block["cache_control"] = CacheControlJSON(*marker);
    // Cleared even when the part's own marker won, so a carried marker can reach the first kept
    // block and no later one.
    carried.reset();
    blocks.push_back(std::move(block));
  }
  return blocks;
}

std::optional<anthropicBlock> thinkingBlockFor(const Message& message) {
  // A non-empty RawProtocol means RawAssistant is in that protocol's form, which TurnContent
  // handles when it is Anthropic's.
  if (message.Role != "assistant" || !message.RawProtocol.empty()) return std::nullopt;
  if (!anthropicIsObject(message.RawAssistant.bytes)) return std::nullopt;
  anthropicBlock block;
  if (json::Unmarshal(message.RawAssistant.bytes, &block)) return std::nullopt;
  if (anthropicStringMember(block, "type") != "thinking") return std::nullopt;
  // An unsigned block is skipped, not refused: the turn is still encoded, without its thinking.
  if (anthropicStringMember(block, "signature").empty()) return std::nullopt;
  return block;
}

// ---- Messages ----

namespace {

// Checks the blocks of one user or assistant message; tool-use ids become pending.
Error ValidateHistoryBlocks(const std::vector<anthropicBlock>& blocks, bool assistant,
                            std::set<std::string>* pending) {
  // Catches a message that had neither text nor parts nor calls, as well as a stored answer with
  // an empty list.
  if (blocks.empty()) return NewProtocolError("message content must contain blocks");
  for (const anthropicBlock& block : blocks) {
    const std::string type = anthropicStringMember(block, "type");
    if (type == "text" || type == "image") continue;
    if (type == "tool_use") {
      const std::string id = anthropicStringMember(block, "id");
      auto input = block.find("input");
      // The end() test has to precede the read of input->second. The pending test refuses an id
      // used twice in one batch, while an id whose result has arrived was erased and may be used
      // again.
      const bool ok = assistant && !id.empty() && !pending->contains(id) &&
                      !anthropicStringMember(block, "name").empty() && input != block.end() &&
                      anthropicIsObject(input->second.bytes);
      if (!ok) return NewProtocolError("invalid tool use in history");
      pending->insert(id);
    } else if (type == "thinking") {
      if (!assistant || anthropicStringMember(block, "signature").empty()) {
        return NewProtocolError("thinking history requires a signature");
      }
    } else if (type == "redacted_thinking") {
      if (!assistant || anthropicStringMember(block, "data").empty()) {
        return NewProtocolError("invalid redacted thinking");
      }
    } else {
      return NewProtocolError("unsupported history content block");
    }
  }
  return {};
}

// The content of a user or assistant message as a JSON list of blocks.
Result<std::string> TurnContent(const Message& message, std::vector<anthropicBlock> blocks) {
  const bool assistant = message.Role == "assistant";
  if (assistant && message.RawProtocol == kProtocolAnthropicMessages &&
      !message.RawAssistant.empty()) {
    anthropicMessage stored;
    if (!anthropicIsObject(message.RawAssistant.bytes) ||
        json::Unmarshal(message.RawAssistant.bytes, &stored) || stored.Role != "assistant") {
      return NewProtocolError("invalid Anthropic assistant history");
    }
    // The stored bytes replace everything derived from Content and ToolCalls, and key order is
    // kept. Tool uses inside them still become pending, because the caller parses and validates
    // the returned text.
    return stored.Content.bytes;
  }
  if (assistant) {
    if (std::optional<anthropicBlock> thinking = thinkingBlockFor(message)) {
      // Thinking goes ahead of the text and the tool uses, where the API expects it.
      blocks.insert(blocks.begin(), std::move(*thinking));
    }
  }
  for (const ToolCall& call : message.ToolCalls) {
    // Calls on a user message fail here too, even with valid arguments. An empty argument string
    // is refused, not read as {}.
    if (!assistant || !anthropicIsObject(call.Function.Arguments)) {
      return NewProtocolError("tool input must be a complete JSON object");
    }
    anthropicBlock block;
    block["type"] = anthropicRawString("tool_use");
    block["id"] = anthropicRawString(call.ID);
    block["name"] = anthropicRawString(call.Function.Name);
    // Arguments are inserted as raw JSON, not as a quoted string, which is sound only because they
    // were checked to be a complete object.
    block["input"] = json::RawMessage(call.Function.Arguments);
    blocks.push_back(std::move(block));
  }
  return anthropicBlocksJSON(blocks);
}

}  // namespace

Result<anthropicEncoded> encodeAnthropicMessages(const std::vector<Message>& messages) {
  std::vector<anthropicBlock> system;
  anthropicEncoded out;
  std::set<std::string> pending;
  for (const Message& original : messages) {
    // Role and raw fields must be read from the projected copy, not from the original, since
    // projection can change what the message counts as.
    const Message message = ProjectBioMessage(original);
    const std::string& role = message.Role;

    std::vector<ContentPart> parts = message.ContentParts;
    // Content is used only when there are no parts; for a tool message, ToolResultParts then
    // override both.
    if (parts.empty() && !message.Content.empty()) {
      parts.push_back(ContentPart{.Type = "text", .Text = message.Content});
    }
    if (role == "tool" && !message.ToolResultParts.empty()) parts = message.ToolResultParts;
    QUELT_ASSIGN_OR_RETURN(std::vector<anthropicBlock> blocks, encodeAnthropicParts(parts));

    // The message's marker lands on its last block and replaces that block's own. Tool messages
    // get theirs on the result block below.
    if (message.CacheControl && (role == "system" || role == "user") && !blocks.empty()) {
      blocks.back()["cache_control"] = CacheControlJSON(*message.CacheControl);
    }

    // Handled before the pending check, so a system message may stand between a tool use and its
    // result without breaking the batch.
    if (role == "system") {
      for (anthropicBlock& block : blocks) {
        if (anthropicStringMember(block, "type") != "text") {
          return NewProtocolError("system only supports text");
        }
        system.push_back(std::move(block));
      }
      continue;
    }
    if (role == "tool") {
      // erase returns 0 both for an id never asked for and for one already answered, so one test
      // covers orphans and duplicates.
      if (!pending.erase(message.ToolCallID)) {
        return NewProtocolError("orphan or duplicate tool result");
      }
      anthropicBlock result;
      result["type"] = anthropicRawString("tool_result");
      result["tool_use_id"] = anthropicRawString(message.ToolCallID);
      // Plain text stays a JSON string, so an empty result is still valid content without any
      // block.
      if (!message.ToolResultParts.empty() || !message.ContentParts.empty()) {
        result["content"] = json::RawMessage(anthropicBlocksJSON(blocks));
      } else {
        result["content"] = anthropicRawString(message.Content);
      }
      if (message.ToolResultError) result["is_error"] = anthropicRawBool(true);
      if (message.CacheControl) result["cache_control"] = CacheControlJSON(*message.CacheControl);
      // All results of a batch belong in one user message. While ids are open no ordinary user
      // turn can be appended, so a user message at the back here can only hold earlier results of
      // the same batch.
      if (!out.Messages.empty() && out.Messages.back().Role == "user") {
        if (auto batch = anthropicParseBlocks(out.Messages.back().Content.bytes)) {
          batch->push_back(std::move(result));
          out.Messages.back().Content = json::RawMessage(anthropicBlocksJSON(*batch));
          continue;
        }
      }
      out.Messages.push_back(
          anthropicMessage{"user", json::RawMessage(anthropicBlocksJSON({result}))});
      continue;
    }
    if (!pending.empty()) {
      return NewProtocolError("tool results must immediately follow the assistant tool batch");
    }
    if (role != "user" && role != "assistant") {
      return NewProtocolError("unsupported message role");
    }
    QUELT_ASSIGN_OR_RETURN(std::string content, TurnContent(message, std::move(blocks)));
    // Parsing the text back gives built and replayed turns the same validation. A stored Content
    // that is a plain string is refused here.
    std::optional<std::vector<anthropicBlock>> parsed = anthropicParseBlocks(content);
    if (!parsed) return NewProtocolError("message content must contain blocks");
    QUELT_RETURN_IF_ERROR(ValidateHistoryBlocks(*parsed, role == "assistant", &pending));
    // The original text is stored, not a re-encoding of parsed, so a replayed answer keeps its
    // bytes.
    out.Messages.push_back(anthropicMessage{role, json::RawMessage(std::move(content))});
  }
  if (!pending.empty()) return NewProtocolError("incomplete tool result batch");

  // A lone unmarked text is sent as a plain string. A marked one needs the block form, since a
  // string has no place for cache_control. at("text") cannot fail because every system block was
  // checked to be text.
  if (system.size() == 1 && !system.front().contains("cache_control")) {
    out.System = system.front().at("text");
  } else if (!system.empty()) {
    out.System = json::RawMessage(anthropicBlocksJSON(system));
  }
  return out;
}

// The JSON codecs of the records in "provider/anthropic_encode.h", compiled once here.
QUELT_JSON_INSTANTIATE(anthropicMessage);

}  // namespace quelt::provider
