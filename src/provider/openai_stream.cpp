/*
 * Turns the bytes of one streamed chat completions answer into pieces of text and one complete
 * result. openAIBodyParser feeds the bytes to sseLineReader, which cuts lines, and passes each
 * line to openAIStreamState::HandleLine. That decodes the chunk, through fastChunkReader or else
 * the record decoder, and adds it to the accumulated content, tool calls, extras, usage and finish
 * reason. In pieces mode text goes out as it arrives and a final chunk closes the stream;
 * otherwise TakeResponse is called after the end. A catalogue policy turns tolerated
 * irregularities, such as an undecodable chunk, into errors.
 */
#include "provider/openai_stream.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "provider/error_envelope.h"

namespace quelt::provider {

namespace {

// Without a trailing space, because the space is optional: the payload is trimmed afterwards, so
// "data:{}" and "data: {}" read alike.
constexpr std::string_view kDataPrefix = "data:";

// Exactly the four whitespace bytes of JSON. std::isspace would also accept vertical tab and form
// feed.
bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimJSONSpace(std::string_view s) {
  while (!s.empty() && IsJSONSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsJSONSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Looks at the first byte alone and does not check that the string is closed, so callers still
// have to unmarshal it and handle failure.
bool IsJSONString(const json::RawMessage& raw) {
  std::string_view s = TrimJSONSpace(raw.bytes);
  return !s.empty() && s.front() == '"';
}

}  // namespace

// ---- Lines ----

sseLineReader::sseLineReader() { buf_.reserve(kSSEInitialBuffer); }

// Invalidates the views returned earlier by NextLine and Rest, so lines have to be used up before
// more data is fed.
void sseLineReader::Feed(std::string_view data) {
  // Drop the lines handed out before appending, so the buffer holds at most one partial line and
  // the new bytes.
  if (start_ > 0) {
    // scanned_ counts from start_, not from the front of the buffer, so it stays right when the
    // front is erased.
    buf_.erase(0, start_);
    start_ = 0;
  }
  buf_.append(data);
}

std::optional<std::string_view> sseLineReader::NextLine() {
  if (too_long_) return std::nullopt;
  const char* base = buf_.data() + start_;
  size_t avail = buf_.size() - start_;
  // Resumes where the last search stopped. After "data: {" without a newline scanned_ is 7, and
  // the next search begins at the eighth byte, so a long line arriving in small reads is not
  // rescanned each time.
  const void* nl = std::memchr(base + scanned_, '\n', avail - scanned_);
  if (nl == nullptr) {
    scanned_ = avail;
    // The limit applies to an unfinished line too; otherwise a stream without newlines would grow
    // the buffer without bound. Once set, the flag ends reading for good.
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
  // The extra 1 steps over the newline; a removed carriage return is already counted in len.
  start_ += len + 1;
  scanned_ = 0;
  return line;
}

// Meant for the end of the stream, after NextLine has run dry: it hands out a last line that has
// no newline and marks the buffer as used up.
std::optional<std::string_view> sseLineReader::Rest() {
  if (too_long_ || start_ >= buf_.size()) return std::nullopt;
  std::string_view line = std::string_view(buf_).substr(start_);
  start_ = buf_.size();
  scanned_ = 0;
  // The line has at least one byte here, since start_ was below the buffer size, so back() is
  // valid. A lone carriage return yields an empty line, not nullopt.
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
  // Reports a failed decode to the reader, because RawValue has already stepped past the member.
  auto read_known = [&r](std::string_view raw, auto* field) {
    if (Error err = json::Unmarshal(raw, field)) r.SaveError(err);
  };
  // "refusal" is a known member: it must be a text, and it is then dropped.
  std::string refusal;
  // The exact spellings are tried first and read straight into their fields; just the other names
  // pay for a copy and the case-insensitive tests.
  r.ForEachMember([&](std::string_view key) {
    if (key == "role") return r.Read(v.Role);
    if (key == "content") return r.Read(v.Content);
    if (key == "tool_calls") return r.Read(v.ToolCalls);
    if (key == "refusal") return r.Read(refusal);
    std::string name(key);
    std::string_view raw = r.RawValue();
    // The known members match without regard to case, as record members do; such a spelling is
    // still kept as an extra under its own name.
    if (AsciiEqualFold(name, "role")) read_known(raw, &v.Role);
    if (AsciiEqualFold(name, "content")) read_known(raw, &v.Content);
    if (AsciiEqualFold(name, "tool_calls")) read_known(raw, &v.ToolCalls);
    // Returns, so an odd spelling of refusal is dropped like the exact one, whereas the three
    // above also stay among the extras.
    if (AsciiEqualFold(name, "refusal")) return read_known(raw, &refusal);
    v.Extras[std::move(name)] = json::RawMessage(std::string(raw));
  });
}

Error UnmarshalJSON(std::string_view data, sseDelta* v) { return json::Unmarshal(data, v); }

// ---- Tool calls ----

bool startsAnotherCall(const ToolCall& current, const sseToolCallDelta& delta) {
  // An index may be reused for a further call, which takes two different, non-empty ids to detect.
  // A function name then settles it. Without a name, the held arguments decide: if they are
  // {"a":1} the call is complete and a new one starts; if they are {"a": the delta continues it.
  if (delta.ID.empty() || current.ID.empty() || delta.ID == current.ID) return false;
  if (!delta.Function.Name.empty()) return true;
  return json::Valid(current.Function.Arguments);
}

void toolCallAccumulator::add(const sseToolCallDelta& delta) {
  // Each index keeps a list, since more than one call can arrive under the same index; deltas go
  // to the last one.
  std::vector<ToolCall>& list = by_index_[delta.Index];
  if (!list.empty() && !startsAnotherCall(list.back(), delta)) {
    ToolCall& call = list.back();
    // The id and type are replaced, while name and arguments are appended: the pieces {"a" and :1}
    // become {"a":1}.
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
  // The indexes run from 0 without a gap exactly when each i below their number is found. With 0
  // and 2 held, n is 2 and 1 is missing, so *all_present becomes false.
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

std::vector<int64_t> toolCallAccumulator::indexes() const {
  std::vector<int64_t> out;
  out.reserve(by_index_.size());
  for (const auto& entry : by_index_) out.push_back(entry.first);
  return out;
}

std::optional<std::vector<std::string>> concatenatedJSONObjects(std::string_view arguments) {
  // Text that is valid as a whole, including a single object, needs no splitting. What is left to
  // recognise is objects written back to back: {"a":1}{"b":2} gives two, while {"a":1}[2] gives
  // nullopt.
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
    // Finding where the value ends does not prove its contents well formed, so each object is
    // checked by itself.
    if (!json::Valid(object)) return std::nullopt;
    objects.emplace_back(object);
    rest.remove_prefix(end);
  }
  // Empty or blank arguments get here with no objects and are left alone.
  if (objects.size() < 2) return std::nullopt;
  return objects;
}

std::vector<ToolCall> splitConcatenatedToolCalls(std::vector<ToolCall> calls) {
  // Decides for all calls before moving any, so that the list can be returned untouched when
  // nothing needs splitting.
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
      // The first object keeps the id and the later ones get a suffix: "c" with three objects
      // becomes "c", "c_1" and "c_2". An empty id stays empty.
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
    // A null does not erase what earlier chunks delivered.
    if (TrimJSONSpace(value.bytes) == "null") continue;
    auto it = accumulated.find(name);
    if (it == accumulated.end()) {
      accumulated.emplace(name, value);
      continue;
    }
    if (IsJSONString(it->second) && IsJSONString(value)) {
      std::string held, more;
      // Both texts are decoded, joined and encoded again, since the raw bytes carry quotes: "ab"
      // and "cd" give "abcd". If either fails to decode, the new value replaces the old one below.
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
  // The message's own members and the extras are merged in byte order of their names and written
  // once, straight into the result: the answer text may be megabytes long.
  std::string tool_calls;
  if (!calls.empty()) {
    Result<std::string> encoded = json::Marshal(calls);
    if (encoded.ok()) tool_calls = std::move(encoded).value();
  }
  std::string out;
  out.reserve(content.size() + tool_calls.size() + 64);
  json::Writer w(&out, {});
  bool first = true;
  // Opens the object on the first member and separates the later ones. Content is written in any
  // case, by own or by an extra of that name, so the opening brace is there.
  auto key = [&](std::string_view name) {
    out.push_back(first ? '{' : ',');
    first = false;
    w.String(name);
    out.push_back(':');
  };
  // The last branch stands for tool_calls, so a further name in kOwn needs a branch of its own
  // here.
  auto own = [&](std::string_view name) {
    if (name == "content") {
      key(name);
      w.String(content);
    } else if (name == "role") {
      key(name);
      out.append("\"assistant\"");
    } else if (!tool_calls.empty()) {
      key(name);
      out.append(tool_calls);
    }
  };
  // Sorted, as the extras are.
  constexpr std::string_view kOwn[] = {"content", "role", "tool_calls"};
  size_t next_own = 0;
  // Merges two sorted lists, relying on the map's order. With the extras audio and
  // reasoning_content the result is audio, content, reasoning_content, role, then tool_calls if
  // there are calls.
  for (const auto& [name, value] : extras) {
    while (next_own < std::size(kOwn) && kOwn[next_own] < name) own(kOwn[next_own++]);
    // An extra named like one of the message's members replaces it.
    if (next_own < std::size(kOwn) && kOwn[next_own] == name) ++next_own;
    key(name);
    w.RawJSON(value.bytes);
  }
  while (next_own < std::size(kOwn)) own(kOwn[next_own++]);
  out.push_back('}');
  // An empty raw message is not replayed: toAPIMessages then builds the message from its members.
  if (w.err()) return {};
  return json::RawMessage(std::move(out));
}

std::string reasoningText(const json::RawMessage& raw) {
  // Reasoning that is not a text gives no thinking piece, but its raw value is still merged into
  // the extras.
  if (!IsJSONString(raw)) return "";
  std::string text;
  if (json::Unmarshal(raw.bytes, &text)) return "";
  return text;
}

// ---- One answer ----

// ---- The common shape of a chunk, in one pass ----

namespace {

// Reads the chunks most answers consist of in one pass that checks the JSON as it goes: an
// object whose known members are spelled exactly, at most one choice, a delta with text members
// and extras, no tool calls, no usage, no error member. Anything else, and anything it is unsure
// of (escaped or non-ASCII keys, a repeated known member, deep nesting), it declines; the record
// decoder then reads the payload from the start, so declining never changes a result.
class fastChunkReader {
 public:
  // Keeps pointers into data, which has to outlive the reader. Read moves them forward, so a
  // reader serves one payload.
  explicit fastChunkReader(std::string_view data)
      : p_(data.data()), end_(data.data() + data.size()) {}

  // Fills chunk (whose previous contents it replaces) when the payload has the common shape.
  bool Read(sseResponse& chunk) {
    // The chunk is reused from payload to payload, so leftovers of the previous one have to go.
    chunk.Type.clear();
    chunk.Error = json::RawMessage();
    chunk.Usage.reset();
    chunk.Choices.clear();
    bool seen_choices = false, seen_type = false;
    bool ok = Object([&](std::string_view key) {
      // exchange returns the old flag, so the first occurrence is read and a repeated one makes
      // the reader decline.
      if (key == "choices") return !std::exchange(seen_choices, true) && Choices(chunk.Choices);
      if (key == "type") return !std::exchange(seen_type, true) && Text(&chunk.Type);
      if (key == "usage") return Null();
      // Declines an error member and odd spellings such as "Choices". They must not reach Skip
      // below, which would drop them silently.
      if (IsKnown(key, {"choices", "type", "usage", "error"})) return false;
      return Skip(0);
    });
    // Anything but whitespace after the object makes the payload invalid, so it is declined as
    // well.
    Space();
    return ok && p_ == end_;
  }

 private:
  // Bounds the recursion of Skip, and so the stack that a deeply nested payload can use.
  static constexpr int kMaxDepth = 32;

  // key matches one of the names without regard to ASCII case, as the record decoder matches.
  static bool IsKnown(std::string_view key, std::initializer_list<std::string_view> names) {
    // Just the key is folded, so the names passed in have to be in lower case.
    for (std::string_view name : names) {
      if (key.size() != name.size()) continue;
      bool same = true;
      for (size_t i = 0; same && i < key.size(); ++i) {
        same = std::tolower(static_cast<unsigned char>(key[i])) == name[i];
      }
      if (same) return true;
    }
    return false;
  }

  // The first byte of [p, end) that is a quote, a backslash or a control byte, found eight bytes
  // at a time; *high is set when a byte on the way is not ASCII.
  static const char* PlainRunEnd(const char* p, const char* end, bool* high) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHighs = 0x8080808080808080ULL;
    // The classic tests for a byte below n and for a zero byte, exact as tests for "any".
    auto below = [](uint64_t v, uint64_t n) { return (v - kOnes * n) & ~v & kHighs; };
    uint64_t highs = 0;
    while (end - p >= 8) {
      uint64_t x;
      // memcpy because the text need not be aligned for a 64-bit read.
      std::memcpy(&x, p, 8);
      // Multiplying by kOnes repeats a byte in all eight places. The XOR turns a matching byte
      // into zero, which "below 1" then finds. This says that a stop byte is in the word, not
      // where, so the loop below locates it.
      if ((below(x, 0x20) | below(x ^ (kOnes * '"'), 1) | below(x ^ (kOnes * '\\'), 1)) != 0) {
        break;
      }
      // Collected after the test, so a word with a stop byte is left to the byte loop and
      // non-ASCII bytes beyond the stop do not set *high.
      highs |= x;
      p += 8;
    }
    if ((highs & kHighs) != 0) *high = true;
    while (p < end) {
      const auto c = static_cast<unsigned char>(*p);
      if (c < 0x20 || c == '"' || c == '\\') break;
      if (c >= 0x80) *high = true;
      ++p;
    }
    return p;
  }

  void Space() {
    while (p_ < end_ && IsJSONSpace(*p_)) ++p_;
  }
  bool Consume(char c) {
    Space();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool Null() {
    Space();
    // The length is checked before the view is made, so a payload that ends early is not read past
    // its end.
    if (end_ - p_ < 4 || std::string_view(p_, 4) != "null") return false;
    p_ += 4;
    return true;
  }

  // Calls member(key) for each member of the object that is next, the reader on its value.
  template <class F>
  bool Object(F&& member) {
    if (!Consume('{')) return false;
    Space();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    while (true) {
      std::string_view key;
      // The callback has to consume exactly the value. After a comma another key is required, so a
      // trailing comma is declined.
      if (!Key(&key) || !Consume(':') || !member(key)) return false;
      if (Consume(',')) continue;
      return Consume('}');
    }
  }

  // A key without escapes, all ASCII, as it is.
  bool Key(std::string_view* key) {
    std::string_view raw;
    bool escaped = false, ascii = true;
    if (!String(&raw, &escaped, &ascii) || escaped || !ascii) return false;
    *key = raw.substr(1, raw.size() - 2);
    return true;
  }

  // The string that is next, quotes included; checks its escapes and control bytes.
  bool String(std::string_view* raw, bool* escaped, bool* ascii) {
    Space();
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = p_++;
    while (p_ < end_) {
      bool high = false;
      p_ = PlainRunEnd(p_, end_, &high);
      if (high) *ascii = false;
      if (p_ == end_) break;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        *raw = std::string_view(start, static_cast<size_t>(p_ - start));
        return true;
      }
      // Control bytes are not allowed unescaped inside a JSON string.
      if (c < 0x20) return false;
      if (c == '\\') {
        *escaped = true;
        if (++p_ == end_) return false;
        if (*p_ == 'u') {
          // p_ is on the u, so five bytes must remain: the u and four hex digits.
          if (end_ - p_ < 5) return false;
          for (int i = 1; i <= 4; ++i) {
            if (!std::isxdigit(static_cast<unsigned char>(p_[i]))) return false;
          }
          // Ends on the last hex digit; the shared increment below then steps past it.
          p_ += 4;
        } else if (std::string_view("\"\\/bfnrt").find(*p_) == std::string_view::npos) {
          return false;
        }
      }
      ++p_;
    }
    return false;
  }

  // A text or null into *out (null leaves it as it is).
  bool Text(std::string* out) {
    Space();
    if (p_ < end_ && *p_ == 'n') return Null();
    std::string_view raw;
    bool escaped = false, ascii = true;
    if (!String(&raw, &escaped, &ascii)) return false;
    std::string_view inner = raw.substr(1, raw.size() - 2);
    // Without escapes the bytes between the quotes are the text itself, provided that they are
    // valid UTF-8.
    if (!escaped && (ascii || utf8::Valid(inner))) {
      out->assign(inner);
      return true;
    }
    // Escapes and invalid UTF-8 are the decoder's to read.
    return !json::Unmarshal(raw, out);
  }

  bool Choices(std::vector<sseChoice>& choices) {
    Space();
    if (p_ < end_ && *p_ == 'n') return Null();
    if (!Consume('[')) return false;
    Space();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    // Filled in place before the rest is checked. If the reader declines later, DecodeChunk throws
    // the half-filled chunk away.
    sseChoice& choice = choices.emplace_back();
    bool seen_delta = false, seen_finish = false;
    bool ok = Object([&](std::string_view key) {
      if (key == "delta") return !std::exchange(seen_delta, true) && Delta(choice.Delta);
      if (key == "finish_reason") {
        return !std::exchange(seen_finish, true) && Text(&choice.FinishReason);
      }
      if (IsKnown(key, {"delta", "finish_reason"})) return false;
      return Skip(0);
    });
    // A second choice is the decoder's: only the first one is used, but every one must decode.
    return ok && Consume(']');
  }

  bool Delta(sseDelta& delta) {
    Space();
    if (p_ < end_ && *p_ == 'n') return Null();
    bool seen_role = false, seen_content = false, seen_refusal = false;
    std::string ignored;
    return Object([&](std::string_view key) {
      if (key == "content") return !std::exchange(seen_content, true) && Text(&delta.Content);
      if (key == "role") return !std::exchange(seen_role, true) && Text(&delta.Role);
      if (key == "refusal") return !std::exchange(seen_refusal, true) && Text(&ignored);
      // With tool_calls on the list, a delta that carries calls goes to the record decoder.
      if (IsKnown(key, {"content", "role", "refusal", "tool_calls"})) return false;
      // Skips whitespace first, so that the extra's raw bytes begin at its value.
      Space();
      const char* start = p_;
      if (!Skip(0)) return false;
      // Assignment makes the last of several equal names win, as in the record decoder for
      // sseDelta.
      delta.Extras[std::string(key)] =
          json::RawMessage(std::string(start, static_cast<size_t>(p_ - start)));
      return true;
    });
  }

  // Steps over any value, checking it.
  bool Skip(int depth) {
    Space();
    if (p_ == end_ || depth > kMaxDepth) return false;
    switch (*p_) {
      case '"': {
        std::string_view raw;
        bool escaped = false, ascii = true;
        return String(&raw, &escaped, &ascii);
      }
      case '{':
        return Object([&](std::string_view) { return Skip(depth + 1); });
      case '[': {
        ++p_;
        Space();
        if (p_ < end_ && *p_ == ']') {
          ++p_;
          return true;
        }
        while (true) {
          if (!Skip(depth + 1)) return false;
          if (Consume(',')) continue;
          return Consume(']');
        }
      }
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Null();
      default:
        // Also the end for bytes that start no value: Number finds no digit and declines.
        return Number();
    }
  }

  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool Number() {
    auto digit = [&] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
    auto digits = [&] {
      if (!digit()) return false;
      while (digit()) ++p_;
      return true;
    };
    if (p_ < end_ && *p_ == '-') ++p_;
    // After a leading zero no further digit is taken. For 01 the 1 stays unread, and the caller
    // then fails to find a comma or a closing bracket.
    if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

Error openAIStreamState::DecodeChunk(std::string_view payload) {
  if (fastChunkReader(payload).Read(chunk_)) return {};
  // A reader that declined may have filled part of the chunk, and the decoder must not add to
  // that.
  chunk_ = sseResponse();
  return json::Unmarshal(payload, &chunk_);
}

openAIStreamState::openAIStreamState(EnvelopeFunc envelope, std::shared_ptr<CatalogPolicy> catalog)
    : envelope_(std::move(envelope)), catalog_(std::move(catalog)) {}

Error openAIStreamState::CatalogDoneCheck() const {
  bool all_present = true;
  std::vector<ToolCall> calls = tools_.calls(&all_present);
  // The finish reason and the calls must agree: "stop" and "content_filter" go with no calls,
  // "tool_calls" with at least one, and "length" with either.
  const bool fits = (finish_reason_ == "stop" && calls.empty()) || finish_reason_ == "length" ||
                    (finish_reason_ == "tool_calls" && !calls.empty()) ||
                    (finish_reason_ == "content_filter" && calls.empty());
  if (!fits || !all_present) return catalog_->FinishError(finish_reason_, tools_.indexes());
  // Holds views of the ids in calls, which therefore must not change while the set is in use.
  std::set<std::string_view> ids;
  for (size_t i = 0; i < calls.size(); ++i) {
    const ToolCall& call = calls[i];
    std::string reason;
    if (call.Type != "function") {
      reason = "invalid type";
    } else if (call.ID.empty()) {
      reason = "missing id";
    } else if (!ids.insert(call.ID).second) {
      reason = "duplicate id";
    } else if (call.Function.Name.empty()) {
      reason = "missing function name";
    } else {
      continue;
    }
    // The position is that in the list after splitting, which can differ from the index in the
    // stream. Checking stops at the first bad call.
    return catalog_->ToolCallError(static_cast<int64_t>(i), std::move(reason), call);
  }
  return {};
}

openAIStreamState::LineResult openAIStreamState::HandleLine(std::string_view line) {
  LineResult result;
  // Blank lines, comments and other event fields need no work. Each data line is taken as a
  // complete payload; lines are not joined.
  if (line.substr(0, kDataPrefix.size()) != kDataPrefix) return result;
  std::string_view payload = TrimSpace(line.substr(kDataPrefix.size()));
  if (payload == "[DONE]") {
    done_ = true;
    result.kind = LineResult::Kind::kDone;
    if (catalog_) {
      if (Error err = CatalogDoneCheck()) {
        result.kind = LineResult::Kind::kError;
        result.err = std::move(err);
      }
    }
    return result;
  }
  if (Error err = DecodeChunk(payload)) {
    if (catalog_) {
      result.kind = LineResult::Kind::kError;
      result.err = invalidStreamJSON(err);
      return result;
    }
    // Without a catalogue one unreadable chunk is logged and dropped, and the answer goes on.
    log::Warn("parse SSE chunk", "error", err);
    return result;
  }
  sseResponse& chunk = chunk_;
  if (!chunk.Error.empty() || chunk.Type == "error") {
    // The envelope function has the last word: if it finds no error, the chunk is handled like any
    // other.
    if (Error err = envelope_(payload)) {
      result.kind = LineResult::Kind::kError;
      result.err = std::move(err);
      return result;
    }
  }
  result.kind = LineResult::Kind::kChunk;
  result.alive = !chunk.Choices.empty() || chunk.Usage.has_value();
  // Has to come before the return for empty choices, because the usage report may arrive in a
  // chunk without any. A later report replaces an earlier one.
  if (chunk.Usage) usage_ = std::move(chunk.Usage);
  if (chunk.Choices.empty()) return result;

  sseChoice& choice = chunk.Choices.front();
  // A later chunk with an empty reason does not clear the one already held.
  if (!choice.FinishReason.empty()) finish_reason_ = std::move(choice.FinishReason);
  for (const sseToolCallDelta& delta : choice.Delta.ToolCalls) tools_.add(delta);
  if (!choice.Delta.Extras.empty()) {
    auto reasoning = choice.Delta.Extras.find("reasoning_content");
    if (reasoning != choice.Delta.Extras.end()) result.thinking = reasoningText(reasoning->second);
    if (catalog_) {
      if (Error err = MergeCatalogExtras(choice.Delta.Extras)) {
        // The reasoning piece of this chunk still goes out before the failure.
        result.kind = LineResult::Kind::kError;
        result.err = std::move(err);
        return result;
      }
    } else {
      MergeExtras(choice.Delta.Extras);
    }
  }
  if (!choice.Delta.Content.empty()) {
    content_ += choice.Delta.Content;
    result.content = std::move(choice.Delta.Content);
  }
  return result;
}

// The first value of a name is held raw in extras_. When a second text follows, both are decoded
// into joined_, where later pieces are simply appended: "ab", "cd", "ef" becomes "abcd", then
// "abcdef". Long reasoning is thus not decoded and encoded again for each chunk, as mergeExtras
// would do.
void openAIStreamState::MergeExtras(const std::map<std::string, json::RawMessage>& incoming) {
  for (const auto& [name, value] : incoming) {
    if (TrimJSONSpace(value.bytes) == "null") continue;
    std::string more;
    const bool text = IsJSONString(value) && !json::Unmarshal(value.bytes, &more);
    if (auto it = joined_.find(name); it != joined_.end()) {
      if (text) {
        it->second += more;
        continue;
      }
      // A value that is not a text ends the joining and replaces the text; it is stored raw below.
      joined_.erase(it);
    } else if (auto held = extras_.find(name); held != extras_.end() && text) {
      std::string first;
      if (IsJSONString(held->second) && !json::Unmarshal(held->second.bytes, &first)) {
        joined_.emplace(name, std::move(first) + more);
        continue;
      }
    }
    extras_[name] = value;
  }
}

Error openAIStreamState::MergeCatalogExtras(
    const std::map<std::string, json::RawMessage>& incoming) {
  // The catalogue's rules are applied to what they judge: the encrypted history member, which
  // must come whole and once, and is kept as it came. Everything else merges by the ordinary
  // rules, through the state's own accumulation.
  constexpr std::string_view kEncrypted = "encrypted_content";
  auto encrypted = incoming.find(std::string(kEncrypted));
  if (encrypted == incoming.end()) {
    MergeExtras(incoming);
    return {};
  }
  std::map<std::string, json::RawMessage> held;
  // Hands the policy just the encrypted member held so far, so its rules see nothing of the other
  // extras.
  if (auto it = extras_.find(std::string(kEncrypted)); it != extras_.end()) held.insert(*it);
  // Runs before the ordinary merge, so a refused chunk leaves the accumulated extras unchanged.
  if (Error err = catalog_->MergeExtras(&held, {*encrypted})) return err;
  std::map<std::string, json::RawMessage> rest = incoming;
  rest.erase(std::string(kEncrypted));
  MergeExtras(rest);
  // Stored directly and kept out of MergeExtras, which would join a second text to the first.
  extras_[std::string(kEncrypted)] = held[std::string(kEncrypted)];
  return {};
}

std::map<std::string, json::RawMessage> openAIStreamState::Extras() const {
  std::map<std::string, json::RawMessage> out = extras_;
  // extras_ still holds the first piece of a joined text, so the joined version has to overwrite
  // it.
  for (const auto& [name, text] : joined_) {
    Result<std::string> encoded = json::Marshal(text);
    if (encoded.ok()) out[name] = json::RawMessage(std::move(encoded).value());
  }
  return out;
}

namespace {
// The members a complete answer and the final chunk of a stream share.
template <class Out>
void FillAnswer(Out& out, const std::string& content, const toolCallAccumulator& tools,
                const std::string& finish_reason, const std::optional<Usage>& usage,
                const std::map<std::string, json::RawMessage>& extras) {
  // Set first, because the raw message below is built from these split calls and not from the
  // accumulator.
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
  FillAnswer(r, content_, tools_, finish_reason_, usage_, Extras());
  return r;
}

Response openAIStreamState::TakeResponse() {
  Response r;
  FillAnswer(r, content_, tools_, finish_reason_, usage_, Extras());
  // Moved after FillAnswer has read it for the raw message. The state's content is gone
  // afterwards, so the response can be taken once.
  r.Content = std::move(content_);
  return r;
}

// Leaves Content unset, since the text has already gone out in pieces; the raw message still
// carries all of it.
StreamChunk openAIStreamState::BuildFinalChunk() const {
  StreamChunk c;
  c.Done = true;
  FillAnswer(c, content_, tools_, finish_reason_, usage_, Extras());
  return c;
}

// ---- The body of one answer ----

openAIBodyParser::openAIBodyParser(openAIStreamState::EnvelopeFunc envelope, bool pieces,
                                   std::shared_ptr<CatalogPolicy> catalog)
    : state_(std::move(envelope), std::move(catalog)), pieces_(pieces) {}

// Returns false when the body is finished, by [DONE] or by an error, and step says which.
bool openAIBodyParser::Handle(std::string_view line, std::vector<StreamChunk>& out, Step& step) {
  openAIStreamState::LineResult r = state_.HandleLine(line);
  using Kind = openAIStreamState::LineResult::Kind;
  switch (r.kind) {
    case Kind::kSkip:
      return true;
    case Kind::kError:
      if (pieces_ && !r.thinking.empty()) out.emplace_back().Thinking = std::move(r.thinking);
      step.err = std::move(r.err);
      return false;
    case Kind::kDone:
      if (pieces_) out.push_back(state_.BuildFinalChunk());
      step.done = true;
      return false;
    case Kind::kChunk:
      break;
  }
  // Combines the lines of one Feed: a single live chunk is enough to mark the step as alive.
  step.alive = step.alive || r.alive;
  if (!pieces_) return true;
  // Built in place: a chunk is a large record, and each move of it costs.
  if (!r.thinking.empty()) out.emplace_back().Thinking = std::move(r.thinking);
  if (!r.content.empty()) out.emplace_back().Content = std::move(r.content);
  return true;
}

streamBodyParser::Step openAIBodyParser::Feed(std::string_view data,
                                              std::vector<StreamChunk>& out) {
  Step step;
  lines_.Feed(data);
  while (std::optional<std::string_view> line = lines_.NextLine()) {
    // Lines after [DONE] or an error are left unread.
    if (!Handle(*line, out, step)) return step;
  }
  // Checked after the loop, so the complete lines before the overlong one have been handled.
  if (lines_.too_long()) step.err = Errorf("read stream: %w", ErrSSELineTooLong);
  return step;
}

Error openAIBodyParser::End(std::vector<StreamChunk>& out) {
  Step step;
  // The last line may lack its newline. If it is [DONE], Handle returns false with no error set,
  // and the answer counts as complete.
  if (std::optional<std::string_view> rest = lines_.Rest(); rest && !Handle(*rest, out, step)) {
    return step.err;
  }
  // Reaching this point means that no [DONE] came. A pinned provider treats that as an error,
  // while others accept it once a finish reason has been seen.
  if (state_.pinned()) return ErrIncompleteStream;
  if (state_.finish_reason().empty()) return ErrTruncatedStream;
  if (pieces_) out.push_back(state_.BuildFinalChunk());
  return {};
}

Response openAIBodyParser::TakeResponse() { return state_.TakeResponse(); }

// The JSON codecs of the records in "provider/openai_stream.h", compiled once here.
QUELT_JSON_INSTANTIATE(sseFunctionDelta);
QUELT_JSON_INSTANTIATE(sseToolCallDelta);

}  // namespace quelt::provider
