/*
 * Decides whether a stored message is shown and builds its JSON entry by role, with text from the
 * display helpers and optional fields from metadata. Visibility checks and search text go through
 * the same helpers, so changing how display text is found also changes what is counted and
 * searched. Metadata that is missing or does not decode reads as absent, so one bad field does not
 * cost the whole entry. The functions keep no state and leave the message as it is.
 */
#include "agent/history/history_projection.h"

#include <nlohmann/json.hpp>

#include "agent/loop/tool_call_repair.h"
#include "agent/turn/attachment_display_tag.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/utf8.h"

namespace quelt::agent {
namespace {

constexpr std::string_view kImageToolResult =
    "[图片工具结果：图像保留供模型使用，此处仅显示文字摘要]";
constexpr std::string_view kOtherToolResult = "[非文本工具结果]";

// An outcome not listed here gives empty text, which the caller takes as no notice.
std::string_view outcomeNotice(std::string_view outcome) {
  if (outcome == "error") return "本次请求失败，已保留部分输出。";
  if (outcome == "truncated") {
    return "回答未完成：已达到输出或上下文限制。已保留部分内容，请按需继续提问。";
  }
  if (outcome == "refused") return "模型拒绝了本次请求。";
  if (outcome == "unsupported") return "响应包含当前不支持的内容或停止原因，本次任务未完成。";
  return "";
}

// The metadata string under key; none when absent or not a string.
std::optional<std::string> metadataString(const provider::Message& m, std::string_view key) {
  auto it = m.Metadata.find(std::string(key));
  if (it == m.Metadata.end()) return std::nullopt;
  std::string_view raw = TrimSpace(it->second.bytes);
  // Rejects null, numbers and objects before decoding, so they read as absent. The difference
  // matters to callers: an empty display text that is present hides a message, while an absent one
  // falls back to other sources.
  if (!raw.starts_with("\"")) return std::nullopt;
  std::string out;
  if (json::Unmarshal(raw, &out)) return std::nullopt;
  return out;
}

// A list stored in metadata, in whatever JSON form it was kept; empty when it does not decode.
template <class T>
std::vector<T> metadataList(const provider::Message& m, std::string_view key) {
  auto it = m.Metadata.find(std::string(key));
  if (it == m.Metadata.end()) return {};
  std::vector<T> out;
  // Unmarshal's result tests true on failure, and whatever was decoded up to then is dropped with
  // the list.
  if (json::Unmarshal(it->second.bytes, &out)) return {};
  return out;
}

// Goes through encoded text so that the type's own JSON form decides the field names. A failure
// gives a default value in place of an error, and the entry is still sent.
template <class T>
json::Value toValue(const T& v) {
  Result<std::string> encoded = json::Marshal(v);
  json::Value out;
  if (!encoded.ok() || json::Unmarshal(*encoded, &out)) return json::Value();
  return out;
}

std::string joinLines(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += parts[i];
  }
  return out;
}

// Uses the local zone of the process: the offset in the text depends on the host, the instant does
// not.
std::string historyTimestamp(int64_t ms) { return Time::UnixMilli(ms).Local().Format(kRFC3339); }

// The executor is written only beside a target; an executor id without one is left out.
void addExecution(const provider::Message& m, json::Value& entry) {
  if (m.ExecutionTarget.empty()) return;
  entry["execution_target"] = m.ExecutionTarget;
  entry["executor_id"] = m.ExecutorID;
}

// The cut comes before decoding, so arguments over the limit usually lose their closing brackets,
// gain the notice and land under "raw" as text. Short valid ones such as {"a":1} come back as that
// object, and blank ones as an empty "raw".
json::Value toolUseInput(std::string_view arguments) {
  std::string cut = truncateHistoricalText(arguments, kHistoryToolArgumentsLimit);
  json::Value decoded;
  if (!TrimSpace(cut).empty() && !json::Unmarshal(cut, &decoded)) return decoded;
  return json::Value{{"raw", cut}};
}

}  // namespace

bool metadataBool(const provider::Message& m, std::string_view key) {
  auto it = m.Metadata.find(std::string(key));
  // Compares the raw JSON, so the bare word true counts, with or without blanks around it, while
  // the quoted string "true" or the number 1 reads as false.
  return it != m.Metadata.end() && TrimSpace(it->second.bytes) == "true";
}

std::string truncateHistoricalText(std::string_view text, int limit) {
  // The limit counts characters but size() counts bytes. As a text has no more characters than
  // bytes, this test spares counting for short texts. A limit of zero or below means no cut.
  if (limit <= 0 || text.size() <= static_cast<size_t>(limit)) return std::string(text);
  const size_t runes = utf8::RuneCount(text);
  if (runes <= static_cast<size_t>(limit)) return std::string(text);
  std::string out;
  size_t pos = 0;
  // Copies whole characters, so the cut cannot split a multibyte one. The notice is added on top,
  // which makes the result longer than the limit.
  for (int i = 0; i < limit && pos < text.size(); ++i) {
    utf8::Decoded d = utf8::DecodeRune(text, pos);
    utf8::AppendRune(out, d.rune);
    pos += d.size;
  }
  out += Sprintf("\n\n[历史记录已截断：原始输出约 %d 字符，仅保留前 %d 字符用于展示。]",
                 static_cast<int64_t>(runes), static_cast<int64_t>(limit));
  return out;
}

std::string toolHistoryText(const provider::Message& m) {
  // Once there are parts, Content is ignored, and every part gives one line, if only a
  // placeholder.
  if (m.ToolResultParts.empty()) return m.Content;
  std::vector<std::string> lines;
  for (const provider::ContentPart& part : m.ToolResultParts) {
    if (part.Type == "text") {
      lines.push_back(part.Text);
    } else if (part.Type == "image_url") {
      lines.emplace_back(kImageToolResult);
    } else {
      lines.emplace_back(kOtherToolResult);
    }
  }
  return joinLines(lines);
}

std::vector<protocol::Attachment> metadataDisplayAttachments(const provider::Message& m) {
  std::vector<protocol::Attachment> out;
  for (auto& a : metadataList<protocol::Attachment>(m, "display_attachments")) {
    // An attachment with none of these four would have nothing to show, yet its presence would
    // make the message count as visible.
    if (a.Kind.empty() && a.Name.empty() && a.Path.empty() && a.URL.empty()) continue;
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<protocol::EditedFile> metadataEditedFiles(const provider::Message& m) {
  return metadataList<protocol::EditedFile>(m, "edited_files");
}

// The first source that applies wins: stored display text, even when empty; then stored
// attachments, with the text left empty; then the content parts; and Content only when there are
// no parts. An empty display text without attachments therefore hides a message whose Content is
// not empty.
std::pair<std::string, std::vector<protocol::Attachment>> userMessageDisplay(
    const provider::Message& m) {
  std::vector<protocol::Attachment> attachments = metadataDisplayAttachments(m);
  if (std::optional<std::string> text = metadataString(m, "display_text")) {
    return {std::move(*text), std::move(attachments)};
  }
  if (!attachments.empty()) return {"", std::move(attachments)};
  if (m.ContentParts.empty()) return {m.Content, {}};
  std::vector<std::string> texts;
  for (const provider::ContentPart& part : m.ContentParts) {
    if (part.Type != "text") continue;
    // A text part that parses as an attachment tag becomes an attachment, and one that does not
    // stays as text. Parts of other types are skipped, so an image shows here through its tag
    // alone.
    AttachmentDisplayTag tag = parseAttachmentDisplayTag(part.Text);
    if (tag.ok) {
      attachments.push_back({.Kind = tag.kind, .Path = tag.path, .Name = tag.name});
    } else {
      texts.push_back(part.Text);
    }
  }
  return {joinLines(texts), std::move(attachments)};
}

// The client message id is what tells a steer from other user messages. Display text is not looked
// at, unlike in isVisibleUserMessage.
bool isVisibleSteer(const provider::Message& m) {
  if (m.Role != "user" || metadataBool(m, "steer_hidden")) return false;
  std::optional<std::string> id = metadataString(m, "client_message_id");
  return id && !TrimSpace(*id).empty();
}

// An index past the end is allowed, so a caller may ask about the message after the last one.
bool nextMessageIsVisibleSteer(const std::vector<provider::Message>& messages, size_t index) {
  return index < messages.size() && isVisibleSteer(messages[index]);
}

// The notice is added even to empty content, which gives a failed reply without output a text, and
// so an entry.
std::string assistantReplyText(const provider::Message& m) {
  std::string text = m.Content;
  if (std::optional<std::string> outcome = metadataString(m, "outcome")) {
    std::string_view notice = outcomeNotice(*outcome);
    if (!notice.empty()) {
      text += "\n\n";
      text += notice;
    }
  }
  return text;
}

bool isVisibleUserMessage(const provider::Message& m) {
  if (m.Role != "user" || metadataBool(m, "steer_hidden")) return false;
  auto [text, attachments] = userMessageDisplay(m);
  return !text.empty() || !attachments.empty();
}

std::optional<json::Value> webChatEntry(bool interrupted, const provider::Message& m) {
  json::Value entry = json::Value::object();
  // Tool output goes out under the user role as a tool_result block, tied to its call by
  // tool_use_id. This branch hides nothing: empty output has an entry too, and takes a number when
  // entries are counted.
  if (m.Role == "tool") {
    entry["role"] = "user";
    entry["content"] = json::Value::array({json::Value{
        {"type", "tool_result"},
        {"tool_use_id", m.ToolCallID},
        {"content", truncateHistoricalText(toolHistoryText(m), kHistoryToolResultLimit)},
        {"is_error", toolMessageFailed(m)}}});
  } else if (m.Role == "user") {
    if (metadataBool(m, "steer_hidden")) return std::nullopt;
    auto [text, attachments] = userMessageDisplay(m);
    if (text.empty() && attachments.empty()) return std::nullopt;
    entry["role"] = "user";
    entry["content"] = text;
    if (std::optional<std::string> md = metadataString(m, "rendered_markdown");
        md && !md->empty()) {
      entry["rendered_markdown"] = *md;
    }
    addExecution(m, entry);
    if (metadataBool(m, "goal_mode")) entry["goal_mode"] = true;
    // A stored mode other than these two is left out of the entry.
    if (std::optional<std::string> mode = metadataString(m, "collaboration_mode");
        mode && (*mode == "default" || *mode == "plan")) {
      entry["collaboration_mode"] = *mode;
    }
    if (!attachments.empty()) entry["attachments"] = toValue(attachments);
    auto selections = metadataList<protocol::CapabilitySelection>(m, "capability_selections");
    if (!selections.empty()) entry["capability_selections"] = toValue(selections);
    // A blank id counts as missing. The fallback is built from the run, so run "r1" gives
    // "run-user:r1"; with neither, the field is absent.
    std::optional<std::string> client_id = metadataString(m, "client_message_id");
    if (client_id && !TrimSpace(*client_id).empty()) {
      entry["client_message_id"] = std::string(TrimSpace(*client_id));
    } else if (!m.ActivityRunID.empty()) {
      entry["client_message_id"] = "run-user:" + m.ActivityRunID;
    }
  } else if (m.Role == "assistant") {
    std::string text = assistantReplyText(m);
    std::vector<protocol::EditedFile> edited = metadataEditedFiles(m);
    if (text.empty() && m.ToolCalls.empty() && edited.empty()) return std::nullopt;
    entry["role"] = "assistant";
    addExecution(m, entry);
    if (interrupted) entry["interrupted_by_steer"] = true;
    // Content takes two shapes that readers must both handle: a plain string, or a list of blocks
    // once there are calls or edited files. In the list the text comes first, then the calls in
    // stored order, then the files.
    if (m.ToolCalls.empty() && edited.empty()) {
      entry["content"] = text;
    } else {
      json::Value blocks = json::Value::array();
      if (!text.empty()) blocks.push_back({{"type", "text"}, {"text", text}});
      for (const provider::ToolCall& call : m.ToolCalls) {
        blocks.push_back({{"type", "tool_use"},
                          {"id", call.ID},
                          {"name", call.Function.Name},
                          {"input", toolUseInput(call.Function.Arguments)}});
      }
      if (!edited.empty()) blocks.push_back({{"type", "edited_files"}, {"files", toValue(edited)}});
      entry["content"] = std::move(blocks);
    }
  } else {
    return std::nullopt;
  }
  // Zero or below is taken as no time, and the field is left out.
  if (m.Timestamp > 0) entry["timestamp"] = historyTimestamp(m.Timestamp);
  return entry;
}

// Tool output is passed over. A user message with attachments alone still returns, with empty
// text, whereas an assistant message with calls but no text gives none although it has an entry.
std::optional<std::pair<std::string, std::string>> searchableChatText(const provider::Message& m) {
  if (m.Role == "user") {
    if (!isVisibleUserMessage(m)) return std::nullopt;
    return std::pair<std::string, std::string>{"user", userMessageDisplay(m).first};
  }
  if (m.Role == "assistant") {
    std::string text = assistantReplyText(m);
    if (text.empty()) return std::nullopt;
    return std::pair<std::string, std::string>{"assistant", std::move(text)};
  }
  return std::nullopt;
}

}  // namespace quelt::agent
