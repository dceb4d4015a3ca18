/*
 * Repairs the tool-call parts of a conversation: arguments that are not a JSON object, results
 * that are missing, repeated or out of place, and call ids that are already taken. Malformed
 * arguments are detected by one shared check, toolArgumentsError, and replaced by a valid object
 * that carries the original text and the parse error. Transcript repair first builds a plan over
 * the input and copies messages only when the plan differs from it. Reply ids are renamed in the
 * parsed calls and the raw assistant data together, or not at all.
 */
#include "agent/loop/tool_call_repair.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "localization/localization.h"
#include "provider/tool_history.h"

namespace quelt::agent {
namespace {

// In UTF-8 the bytes after a character's first have the form 10xxxxxx; cuts move past them so that
// no character is split.
bool isContinuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

// The first line of the trimmed content names a cancelled or timed-out call.
bool isInterruptedToolLine(std::string_view content) {
  std::string_view line = content.substr(0, content.find('\n'));
  if (!line.starts_with("[tool ") || !line.ends_with("]")) return false;
  return line.ends_with(" canceled]") || line.find(" timed out after ") != std::string_view::npos;
}

// Sets the failure flag, so toolMessageFailed reports this result as failed without looking at its
// text.
provider::Message interruptedResult(const provider::ToolCall& call) {
  provider::Message m;
  m.Role = "tool";
  m.ToolCallID = call.ID;
  m.Name = call.Function.Name;
  m.Content = std::string(kInterruptedToolResultText);
  m.ToolResultError = true;
  return m;
}

// Holds the broken arguments as a plain string member, so the replacement passes
// toolArgumentsError whatever the original contained.
struct sanitizedArguments {
  bool _malformed_tool_call = true;
  std::string original_arguments;
  std::string parse_error;
};
QUELT_JSON_RECORD(sanitizedArguments, (_malformed_tool_call, "_malformed_tool_call"),
                  (original_arguments, "original_arguments"), (parse_error, "parse_error"));

}  // namespace

// The strongest sign decides: the flag, then the "is_error" metadata, then the text. Metadata of
// "false" wins over the text, so an output that merely starts with "[tool_error]" is not a failure
// then; any other metadata value falls through to the text.
bool toolMessageFailed(const provider::Message& m) {
  if (m.ToolResultError) return true;
  if (auto it = m.Metadata.find("is_error"); it != m.Metadata.end()) {
    std::string_view flag = TrimSpace(it->second.bytes);
    if (flag == "true") return true;
    if (flag == "false") return false;
  }
  std::string_view content = TrimSpace(m.Content);
  if (content.starts_with("[tool_error]")) return true;
  return isInterruptedToolLine(content);
}

Error toolArgumentsError(std::string_view arguments) {
  std::string_view trimmed = TrimSpace(arguments);
  if (trimmed.empty()) return Errorf("empty arguments");
  // The optional tells JSON null, which decodes without an error but leaves it empty, from "{}",
  // which is a valid empty object. An array or a number already fails to decode into the map.
  std::optional<std::map<std::string, json::RawMessage>> object;
  if (Error err = json::Unmarshal(trimmed, &object)) return err;
  if (!object) return Errorf("arguments are null, not a JSON object");
  return {};
}

bool hasMalformedToolCall(const std::vector<provider::ToolCall>& calls) {
  return std::any_of(calls.begin(), calls.end(), [](const provider::ToolCall& call) {
    return static_cast<bool>(toolArgumentsError(call.Function.Arguments));
  });
}

std::vector<provider::ToolCall> sanitizedToolCallsWithError(std::vector<provider::ToolCall> calls,
                                                            std::string_view id,
                                                            std::string_view raw,
                                                            const Error& parse_error) {
  sanitizedArguments sanitized;
  sanitized.original_arguments = std::string(TrimSpace(raw));
  sanitized.parse_error = parse_error.Message();
  Result<std::string> encoded = json::Marshal(sanitized);
  std::string arguments =
      encoded.ok() ? *encoded : std::string(kMalformedToolCallFallbackArguments);
  for (provider::ToolCall& call : calls) {
    // Matches by id, so each call with this id gets the replacement.
    if (call.ID == id) call.Function.Arguments = arguments;
  }
  return calls;
}

std::tuple<std::vector<provider::ToolCall>, Error, provider::ToolCall> sanitizeMalformedToolCalls(
    const std::vector<provider::ToolCall>& calls) {
  std::vector<provider::ToolCall> out = calls;
  Error first_err;
  provider::ToolCall first_call;
  // Walks the untouched input while `out` changes, so each error and the returned first call refer
  // to the original arguments.
  for (const provider::ToolCall& call : calls) {
    Error err = toolArgumentsError(call.Function.Arguments);
    if (!err) continue;
    out = sanitizedToolCallsWithError(std::move(out), call.ID, call.Function.Arguments, err);
    if (!first_err) {
      first_err = err;
      first_call = call;
    }
  }
  return {std::move(out), first_err, std::move(first_call)};
}

std::string describeMalformedArguments(std::string_view arguments, const Error& parse_error) {
  const json::SyntaxError* syntax = As<json::SyntaxError>(parse_error);
  if (syntax == nullptr) return parse_error.Message();
  // toolArgumentsError parses the trimmed text, so the error's offset fits only after the same
  // trimming.
  std::string_view text = TrimSpace(arguments);
  const int64_t size = static_cast<int64_t>(text.size());
  // The offset counts from one. For {"a":x} an offset of 6 gives position 5, and the marker lands
  // just before the x. Input that ends too early is placed at the end of the text instead.
  int64_t pos = syntax->Message() == "unexpected end of JSON input"
                    ? size
                    : std::clamp<int64_t>(syntax->offset() - 1, 0, size);
  while (pos > 0 && pos < size && isContinuationByte(text[pos])) --pos;
  // Shows up to 80 bytes before the error and 40 after: at position 100 of 200 that is 20 to 140.
  // Both edges move outward to a character boundary.
  int64_t start = std::max<int64_t>(pos - 80, 0);
  while (start > 0 && isContinuationByte(text[start])) --start;
  int64_t end = std::min<int64_t>(pos + 40, size);
  while (end < size && isContinuationByte(text[end])) ++end;
  if (pos == size) {
    return "the arguments end before the JSON object is complete. They end with:\n" +
           std::string(text.substr(start));
  }
  return Sprintf(
      "invalid JSON at byte %d. The text around it, with <<HERE>> at the error:\n%s<<HERE>>%s", pos,
      text.substr(start, pos - start), text.substr(pos, end - pos));
}

std::string malformedToolCallMessage(std::string_view language, int count) {
  // The translated text is itself the format string, so a translation has to keep the %d.
  return Sprintf(localization::Translate(
                     language,
                     "模型连续 %d 次生成了格式错误的工具参数（不是合法的 JSON），这些工具都没有执"
                     "行。请发送「继续」重试，或换一个模型。"),
                 count);
}

// Each assistant message is followed directly by one result per call id, in call order. A missing
// result is synthesized; repeated results and those whose id no assistant message has are dropped.
// Tool messages without an id stay where they are. The maps hold views into `messages`, which must
// stay unchanged while they are in use.
std::pair<std::vector<provider::Message>, bool> normalizeToolCallTranscript(
    std::vector<provider::Message> messages) {
  // Assistant positions per call id, ascending, each message once per id.
  std::unordered_map<std::string_view, std::vector<size_t>> positions;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].Role != "assistant") continue;
    for (const provider::ToolCall& call : messages[i].ToolCalls) {
      if (call.ID.empty()) continue;
      std::vector<size_t>& list = positions[call.ID];
      // Indexes only grow, so comparing with the last entry is enough to keep the list ascending
      // and free of repeats.
      if (list.empty() || list.back() != i) list.push_back(i);
    }
  }
  auto is_result = [](const provider::Message& m) {
    return m.Role == "tool" && !m.ToolCallID.empty();
  };

  // The output as a plan: an input index, or a call (message index, call index) whose result is
  // synthesized. Planning first lets a valid transcript, the usual case before every request,
  // come back without a single message copied.
  struct step {
    size_t message;
    size_t synthesized_call = SIZE_MAX;
  };
  std::vector<step> plan;
  plan.reserve(messages.size());
  // No call has an id, so every result that names one is an orphan.
  if (positions.empty()) {
    for (size_t i = 0; i < messages.size(); ++i) {
      if (!is_result(messages[i])) plan.push_back({i});
    }
  } else {
    // The first result of each (id, assistant position) pair.
    std::map<std::pair<std::string_view, size_t>, size_t> kept;
    for (size_t i = 0; i < messages.size(); ++i) {
      if (!is_result(messages[i])) continue;
      auto it = positions.find(messages[i].ToolCallID);
      if (it == positions.end()) continue;
      const std::vector<size_t>& list = it->second;
      auto after = std::lower_bound(list.begin(), list.end(), i);
      // The owner is the nearest assistant message before the result. With calls at 2 and 6, a
      // result at 4 belongs to 2 and one at 7 to 6; one at 1 precedes both and goes to the first,
      // 2.
      size_t owner = after == list.begin() ? list.front() : *(after - 1);
      kept.try_emplace({it->first, owner}, i);
    }
    for (size_t i = 0; i < messages.size(); ++i) {
      const provider::Message& m = messages[i];
      if (is_result(m)) continue;
      plan.push_back({i});
      if (m.Role != "assistant" || m.ToolCalls.empty()) continue;
      std::set<std::string_view> seen;
      for (size_t c = 0; c < m.ToolCalls.size(); ++c) {
        const std::string& id = m.ToolCalls[c].ID;
        // An id repeated within one message gets a single result, and a call without an id gets
        // none.
        if (id.empty() || !seen.insert(id).second) continue;
        auto found = kept.find({std::string_view(id), i});
        plan.push_back(found != kept.end() ? step{found->second} : step{i, c});
      }
    }
  }

  bool identity = plan.size() == messages.size();
  for (size_t k = 0; identity && k < plan.size(); ++k) {
    // Equal length is not enough: a dropped result and a synthesized one can cancel out, so each
    // step must also point at its own index.
    identity = plan[k].message == k && plan[k].synthesized_call == SIZE_MAX;
  }
  if (identity) return {std::move(messages), false};

  std::vector<provider::Message> out;
  out.reserve(plan.size());
  for (const step& s : plan) {
    out.push_back(s.synthesized_call == SIZE_MAX
                      ? messages[s.message]
                      : interruptedResult(messages[s.message].ToolCalls[s.synthesized_call]));
  }
  bool changed = out != messages;
  return {std::move(out), changed};
}

// An id is taken if the history or an earlier call of this reply uses it. With "c1" in the
// history, a reply of "c1", "c1" becomes "c1_2", "c1_3"; without it, the first keeps "c1" and the
// second becomes "c1_2".
std::pair<provider::Response, std::vector<std::string>> uniqueReplyToolCallIDs(
    const std::vector<provider::Message>& history, const provider::Response& reply) {
  if (reply.ToolCalls.empty()) return {reply, {}};
  std::set<std::string, std::less<>> taken;
  for (const provider::Message& m : history) {
    if (m.Role != "assistant") continue;
    for (const provider::ToolCall& call : m.ToolCalls) {
      if (!call.ID.empty()) taken.insert(call.ID);
    }
  }
  std::set<std::string, std::less<>> in_reply;
  for (const provider::ToolCall& call : reply.ToolCalls) in_reply.insert(call.ID);

  std::vector<provider::ToolCall> calls = reply.ToolCalls;
  std::vector<std::string> changes;
  for (provider::ToolCall& call : calls) {
    if (call.ID.empty()) continue;
    if (taken.contains(call.ID)) {
      std::string candidate;
      for (int n = 2;; ++n) {
        candidate = Sprintf("%s_%d", call.ID, n);
        // Also avoids ids that appear later in the reply: with "c1" in the history, a reply of
        // "c1", "c1_2" renames the first to "c1_3" and leaves the second alone.
        if (!taken.contains(candidate) && !in_reply.contains(candidate)) break;
      }
      changes.push_back(call.ID + " -> " + candidate);
      call.ID = std::move(candidate);
    }
    taken.insert(call.ID);
  }
  if (changes.empty()) return {reply, {}};
  auto [raw, ok] =
      provider::RawAssistantWithToolCallIDs(reply.RawAssistant, reply.RawProtocol, calls);
  // If the raw data cannot take the new ids, the reply goes back unchanged, because renaming only
  // the parsed calls would make the two disagree.
  if (!ok) return {reply, {}};
  provider::Response renamed = reply;
  renamed.ToolCalls = std::move(calls);
  renamed.RawAssistant = std::move(raw);
  return {std::move(renamed), std::move(changes)};
}

}  // namespace quelt::agent
