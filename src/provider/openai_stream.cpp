#include "provider/openai_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/log.h"
#include "base/strings.h"

namespace quelt::provider {

namespace {

constexpr std::string_view kDataPrefix = "data:";

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimJSONSpace(std::string_view s) {
  while (!s.empty() && IsJSONSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsJSONSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool IsJSONString(const json::RawMessage& raw) {
  std::string_view s = TrimJSONSpace(raw.bytes);
  return !s.empty() && s.front() == '"';
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && AsciiLower(a) == AsciiLower(b);
}

}  // namespace

// ---- Lines ----

sseLineReader::sseLineReader() { buf_.reserve(kSSEInitialBuffer); }

void sseLineReader::Feed(std::string_view data) {
  // Drop the lines handed out before appending, so the buffer holds at most one partial line and
  // the new bytes.
  if (start_ > 0) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  buf_.append(data);
}

std::optional<std::string_view> sseLineReader::NextLine() {
  if (too_long_) return std::nullopt;
  const char* base = buf_.data() + start_;
  size_t avail = buf_.size() - start_;
  const void* nl = std::memchr(base + scanned_, '\n', avail - scanned_);
  if (nl == nullptr) {
    scanned_ = avail;
    too_long_ = avail > kSSEMaxLine;
    return std::nullopt;
  }
  size_t len = static_cast<const char*>(nl) - base;
  if (len > kSSEMaxLine) {
    too_long_ = true;
    return std::nullopt;
  }
  std::string_view line(base, len);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  start_ += len + 1;
  scanned_ = 0;
  return line;
}

std::optional<std::string_view> sseLineReader::Rest() {
  if (too_long_ || start_ >= buf_.size()) return std::nullopt;
  std::string_view line = std::string_view(buf_).substr(start_);
  start_ = buf_.size();
  scanned_ = 0;
  if (line.back() == '\r') line.remove_suffix(1);
  return line;
}

// ---- Records ----

void DecodeJSON(json::Reader& r, sseDelta& v) {
  if (r.ReadNull()) return;
  if (r.Peek() != json::Kind::kObject) {
    r.Mismatch([] { return std::string("sseDelta"); });
    return;
  }
  auto read_known = [&r](std::string_view raw, auto* field) {
    if (Error err = json::Unmarshal(raw, field)) r.SaveError(err);
  };
  r.ForEachMember([&](std::string_view key) {
    if (key == "role") return r.Read(v.Role);
    if (key == "content") return r.Read(v.Content);
    if (key == "tool_calls") return r.Read(v.ToolCalls);
    if (key == "refusal") return r.Skip();
    std::string name(key);
    std::string_view raw = r.RawValue();
    // The known members match without regard to case, as record members do; such a spelling is
    // still kept as an extra under its own name.
    if (EqualFold(name, "role")) read_known(raw, &v.Role);
    if (EqualFold(name, "content")) read_known(raw, &v.Content);
    if (EqualFold(name, "tool_calls")) read_known(raw, &v.ToolCalls);
    if (EqualFold(name, "refusal")) return;
    v.Extras[std::move(name)] = json::RawMessage(std::string(raw));
  });
}

Error UnmarshalJSON(std::string_view data, sseDelta* v) { return json::Unmarshal(data, v); }

// ---- Tool calls ----

bool startsAnotherCall(const ToolCall& current, const sseToolCallDelta& delta) {
  if (delta.ID.empty() || current.ID.empty() || delta.ID == current.ID) return false;
  if (!delta.Function.Name.empty()) return true;
  return json::Valid(current.Function.Arguments);
}

void toolCallAccumulator::add(const sseToolCallDelta& delta) {
  std::vector<ToolCall>& list = by_index_[delta.Index];
  if (!list.empty() && !startsAnotherCall(list.back(), delta)) {
    ToolCall& call = list.back();
    if (!delta.ID.empty()) call.ID = delta.ID;
    if (!delta.Type.empty()) call.Type = delta.Type;
    call.Function.Name += delta.Function.Name;
    call.Function.Arguments += delta.Function.Arguments;
    return;
  }
  list.push_back(ToolCall{delta.ID, delta.Type, {delta.Function.Name, delta.Function.Arguments}});
}

std::vector<ToolCall> toolCallAccumulator::calls(bool* all_present) const {
  std::vector<ToolCall> out;
  bool complete = true;
  const int64_t n = static_cast<int64_t>(by_index_.size());
  for (int64_t i = 0; i < n; ++i) {
    auto it = by_index_.find(i);
    if (it == by_index_.end()) {
      complete = false;
      continue;
    }
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
  if (all_present != nullptr) *all_present = complete;
  return splitConcatenatedToolCalls(std::move(out));
}

std::optional<std::vector<std::string>> concatenatedJSONObjects(std::string_view arguments) {
  if (json::Valid(arguments)) return std::nullopt;
  std::vector<std::string> objects;
  std::string_view rest = arguments;
  while (true) {
    while (!rest.empty() && IsJSONSpace(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) break;
    if (rest.front() != '{') return std::nullopt;
    size_t end = json::ValueEnd(rest);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view object = rest.substr(0, end);
    if (!json::Valid(object)) return std::nullopt;
    objects.emplace_back(object);
    rest.remove_prefix(end);
  }
  if (objects.size() < 2) return std::nullopt;
  return objects;
}

std::vector<ToolCall> splitConcatenatedToolCalls(std::vector<ToolCall> calls) {
  std::vector<std::optional<std::vector<std::string>>> splits;
  splits.reserve(calls.size());
  bool split_any = false;
  for (const ToolCall& call : calls) {
    splits.push_back(concatenatedJSONObjects(call.Function.Arguments));
    split_any = split_any || splits.back().has_value();
  }
  if (!split_any) return calls;
  std::vector<ToolCall> out;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (!splits[i]) {
      out.push_back(std::move(calls[i]));
      continue;
    }
    const ToolCall& call = calls[i];
    for (size_t j = 0; j < splits[i]->size(); ++j) {
      std::string id = call.ID;
      if (j > 0 && !id.empty()) id += "_" + std::to_string(j);
      out.push_back(ToolCall{std::move(id), call.Type, {call.Function.Name, (*splits[i])[j]}});
    }
  }
  return out;
}

// ---- Extras and the raw message ----

void mergeExtras(std::map<std::string, json::RawMessage>& accumulated,
                 const std::map<std::string, json::RawMessage>& incoming) {
  for (const auto& [name, value] : incoming) {
    if (TrimJSONSpace(value.bytes) == "null") continue;
    auto it = accumulated.find(name);
    if (it == accumulated.end()) {
      accumulated.emplace(name, value);
      continue;
    }
    if (IsJSONString(it->second) && IsJSONString(value)) {
      std::string held, more;
      if (!json::Unmarshal(it->second.bytes, &held) && !json::Unmarshal(value.bytes, &more)) {
        Result<std::string> joined = json::Marshal(held + more);
        if (joined.ok()) {
          it->second = json::RawMessage(std::move(*joined));
          continue;
        }
      }
    }
    it->second = value;
  }
}

json::RawMessage buildRawAssistant(std::string_view content, const std::vector<ToolCall>& calls,
                                   const std::map<std::string, json::RawMessage>& extras) {
  std::map<std::string, json::RawMessage> members;
  members["role"] = json::RawMessage("\"assistant\"");
  Result<std::string> text = json::Marshal(std::string(content));
  if (!text.ok()) return {};
  members["content"] = json::RawMessage(std::move(*text));
  if (!calls.empty()) {
    Result<std::string> encoded = json::Marshal(calls);
    if (encoded.ok()) members["tool_calls"] = json::RawMessage(std::move(*encoded));
  }
  for (const auto& [name, value] : extras) members[name] = value;
  Result<std::string> out = json::Marshal(members);
  if (!out.ok()) return {};
  return json::RawMessage(std::move(*out));
}

std::string reasoningText(const json::RawMessage& raw) {
  if (!IsJSONString(raw)) return "";
  std::string text;
  if (json::Unmarshal(raw.bytes, &text)) return "";
  return text;
}

// ---- One answer ----

openAIStreamState::openAIStreamState(EnvelopeFunc envelope) : envelope_(std::move(envelope)) {}

openAIStreamState::LineResult openAIStreamState::HandleLine(std::string_view line) {
  LineResult result;
  if (line.substr(0, kDataPrefix.size()) != kDataPrefix) return result;
  std::string_view payload = TrimSpace(line.substr(kDataPrefix.size()));
  if (payload == "[DONE]") {
    done_ = true;
    result.kind = LineResult::Kind::kDone;
    return result;
  }
  sseResponse chunk;
  if (Error err = json::Unmarshal(payload, &chunk)) {
    log::Warn("parse SSE chunk", "error", err);
    return result;
  }
  if (!chunk.Error.empty() || chunk.Type == "error") {
    if (Error err = envelope_(payload)) {
      result.kind = LineResult::Kind::kError;
      result.err = std::move(err);
      return result;
    }
  }
  result.kind = LineResult::Kind::kChunk;
  result.alive = !chunk.Choices.empty() || chunk.Usage.has_value();
  if (chunk.Usage) usage_ = std::move(chunk.Usage);
  if (chunk.Choices.empty()) return result;

  sseChoice& choice = chunk.Choices.front();
  if (!choice.FinishReason.empty()) finish_reason_ = std::move(choice.FinishReason);
  for (const sseToolCallDelta& delta : choice.Delta.ToolCalls) tools_.add(delta);
  if (!choice.Delta.Extras.empty()) {
    auto reasoning = choice.Delta.Extras.find("reasoning_content");
    if (reasoning != choice.Delta.Extras.end()) result.thinking = reasoningText(reasoning->second);
    mergeExtras(extras_, choice.Delta.Extras);
  }
  if (!choice.Delta.Content.empty()) {
    content_ += choice.Delta.Content;
    result.content = std::move(choice.Delta.Content);
  }
  return result;
}

namespace {
// The members a complete answer and the final chunk of a stream share.
template <class Out>
void FillAnswer(Out& out, const std::string& content, const toolCallAccumulator& tools,
                const std::string& finish_reason, const std::optional<Usage>& usage,
                const std::map<std::string, json::RawMessage>& extras) {
  out.ToolCalls = tools.calls();
  out.FinishReason = finish_reason;
  out.Usage = usage;
  out.RawAssistant = buildRawAssistant(content, out.ToolCalls, extras);
  out.RawProtocol = std::string(kProtocolOpenAIChatCompletions);
  if (!extras.empty()) out.Extras = extras;
}
}  // namespace

Response openAIStreamState::BuildResponse() const {
  Response r;
  r.Content = content_;
  FillAnswer(r, content_, tools_, finish_reason_, usage_, extras_);
  return r;
}

StreamChunk openAIStreamState::BuildFinalChunk() const {
  StreamChunk c;
  c.Done = true;
  FillAnswer(c, content_, tools_, finish_reason_, usage_, extras_);
  return c;
}

// The JSON codecs of the records in "provider/openai_stream.h", compiled once here.
QUELT_JSON_INSTANTIATE(sseFunctionDelta);
QUELT_JSON_INSTANTIATE(sseToolCallDelta);

}  // namespace quelt::provider
