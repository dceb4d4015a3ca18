// The JSON encoder and decoder against nlohmann's own dump() and parse() of the same document:
// a small record (about 1 KiB) and a message-like record (about 64 KiB of text with escapes and
// non-ASCII characters, a few nested records and lists).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace quelt::json {
namespace {

struct Limits {
  int64_t MaxTokens = 0;
  int64_t ContextWindow = 0;
  double Temperature = 0;
  bool Streaming = false;
};
// Each pair ties a member to its JSON key. The macro sees only the members listed here, so a field
// added to the struct must be added to this list as well to take part in the benchmark.
QUELT_JSON_RECORD(Limits, (MaxTokens, "max_tokens"), (ContextWindow, "context_window"),
                  (Temperature, "temperature"), (Streaming, "streaming"));

struct Settings {
  std::string ID;
  std::string Name;
  std::string Provider;
  std::string BaseURL;
  std::string Model;
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Headers;
  // Member and type share a name, so the type is written as `struct Limits`. Once the member is
  // declared, plain `Limits` in this scope means the member.
  struct Limits Limits;
  std::optional<int64_t> Priority;
  std::string Description;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  bool Enabled = false;
  std::string Notes;
};
QUELT_JSON_RECORD(Settings, (ID, "id"), (Name, "name"), (Provider, "provider"),
                  (BaseURL, "base_url"), (Model, "model"), (Tags, "tags"), (Headers, "headers"),
                  (Limits, "limits"), (Priority, "priority", kOmitEmpty),
                  (Description, "description"), (CreatedAt, "created_at"),
                  (UpdatedAt, "updated_at"), (Enabled, "enabled"), (Notes, "notes", kOmitEmpty));

struct ToolCall {
  std::string ID;
  std::string Name;
  std::string Arguments;
};
QUELT_JSON_RECORD(ToolCall, (ID, "id"), (Name, "name"), (Arguments, "arguments"));

struct ContentPart {
  std::string Type;
  std::string Text;
  // Stays nullopt for the text parts; only the image part built in MakeMessage sets it.
  std::optional<std::string> ImageURL;
};
QUELT_JSON_RECORD(ContentPart, (Type, "type"), (Text, "text", kOmitEmpty),
                  (ImageURL, "image_url", kOmitEmpty));

struct Usage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CachedTokens = 0;
};
QUELT_JSON_RECORD(Usage, (InputTokens, "input_tokens"), (OutputTokens, "output_tokens"),
                  (CachedTokens, "cached_tokens"));

// The larger document. Unlike Settings it holds lists of records (Parts and ToolCalls), so
// encoding and decoding go through nested objects inside arrays.
struct Message {
  std::string ID;
  std::string Role;
  std::string Content;
  std::vector<ContentPart> Parts;
  std::vector<ToolCall> ToolCalls;
  std::map<std::string, std::string> Meta;
  struct Usage Usage;
  double Cost = 0;
  bool Final = false;
  int64_t CreatedAt = 0;
};
QUELT_JSON_RECORD(Message, (ID, "id"), (Role, "role"), (Content, "content"), (Parts, "parts"),
                  (ToolCalls, "tool_calls", kOmitEmpty), (Meta, "meta", kOmitEmpty),
                  (Usage, "usage"), (Cost, "cost"), (Final, "final"), (CreatedAt, "created_at"));

// Fills every field, including the two marked kOmitEmpty, so the small document exercises the
// whole record: strings, a list, a map, a nested record, an optional, integers, a double and a
// bool.
Settings MakeSettings() {
  Settings s;
  s.ID = "9b2f6c1e-5a4d-4c3b-8e7f-0123456789ab";
  s.Name = "Primary gateway";
  s.Provider = "openai-compatible";
  s.BaseURL = "https://gateway.example.com/v1";
  s.Model = "large-model-2025-06";
  s.Tags = {"default", "fast", "tools", "vision", "long-context"};
  s.Headers = {{"X-Client", "quelt/1.0"}, {"X-Region", "eu-west"}, {"Accept", "application/json"}};
  // Positional, in the order the struct declares its members: MaxTokens, ContextWindow,
  // Temperature, Streaming. Reordering Limits changes what these values mean, and the two integers
  // would swap without a compile error.
  s.Limits = {128000, 1000000, 0.7, true};
  s.Priority = 3;
  s.Description =
      "The gateway every agent uses unless a profile says otherwise. Requests carry the "
      "client header and are routed to the nearest region; tool calls and images are on.";
  s.CreatedAt = 1767225600123;
  s.UpdatedAt = 1767312000456;
  s.Enabled = true;
  // The quotes must be escaped in JSON, and the text mixes ASCII with multi-byte UTF-8, so even
  // the small document leaves the plain-ASCII path.
  s.Notes =
      "Rotated the key on 2026-01-02 & checked <limits>; the \"fast\" tag means latency under "
      "2 s at p50. Überprüft: 上下文窗口 ok ✓";
  return s;
}

// Appends whole paragraphs until the size is reached, so the result is at least `bytes` long and
// overshoots by less than one paragraph. Cutting at the exact size could split a multi-byte UTF-8
// character and make the text invalid. Zero gives an empty string.
std::string MessageText(size_t bytes) {
  const std::string para =
      "The build finished with 3 warnings.\n\tSee \"src/base/json.cpp\" line 42: <unused> & "
      "friends. 构建完成，有三个警告。Les résultats sont prêts 🚀 — voilà.\n";
  std::string out;
  while (out.size() < bytes) out += para;
  return out;
}

// The text adds up to at least 56 KiB of content plus four parts of 1 KiB, 60 KiB before escaping.
// Escapes, keys and the smaller fields bring the encoded document up towards 64 KiB.
Message MakeMessage() {
  Message m;
  m.ID = "msg_01HZX3K9Q7WJ5V2T8N4R6Y1B0C";
  m.Role = "assistant";
  m.Content = MessageText(56 * 1024);
  for (int i = 0; i < 4; ++i) {
    m.Parts.push_back({"text", MessageText(1024), std::nullopt});
  }
  m.Parts.push_back({"image", "", "https://example.com/image.png"});
  for (int i = 0; i < 3; ++i) {
    // Arguments is a string that itself holds JSON, so each of its quotes has to be escaped again
    // when the message is encoded.
    m.ToolCalls.push_back({"call_" + std::to_string(i), "read_file",
                           R"({"path":"src/base/json.cpp","offset":120,"limit":400})"});
  }
  m.Meta = {{"model", "large-model-2025-06"}, {"finish_reason", "stop"}, {"trace", "a1b2c3"}};
  // Positional as well: input, output, then cached tokens. All three are int64_t, so a change of
  // order in Usage would go unnoticed by the compiler.
  m.Usage = {52341, 1834, 40960};
  m.Cost = 0.0421375;
  m.Final = true;
  m.CreatedAt = 1767312000456;
  return m;
}

// Times the typed path, from struct straight to text. The result is created and destroyed inside
// the loop, so allocating and freeing the string is part of the figure.
template <class T>
void EncodeOurs(benchmark::State& state, const T& v) {
  size_t bytes = 0;
  for (auto _ : state) {
    Result<std::string> out = Marshal(v);
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  // The input never changes, so the size of the last output stands for every iteration: 1,000
  // iterations of a 1,000-byte document report 1,000,000 bytes, from which the library derives the
  // throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

template <class T>
void EncodeNlohmann(benchmark::State& state, const T& v) {
  // The same document as nlohmann's tree, built once outside the timed loop.
  const nlohmann::json doc = nlohmann::json::parse(*Marshal(v));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = doc.dump();
    // Counts what dump() wrote, not the Marshal text the tree was parsed from, so the throughput
    // refers to this encoder's own output.
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// Encodes from a Value filled once before the loop. This is the closer match to EncodeNlohmann,
// which also starts from a ready tree, while EncodeOurs starts from the struct.
template <class T>
void EncodeOursFromValue(benchmark::State& state, const T& v) {
  Value doc;
  (void)Unmarshal(*Marshal(v), &doc).ok();
  size_t bytes = 0;
  for (auto _ : state) {
    Result<std::string> out = Marshal(doc);
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// Decodes into the struct. The text is made once outside the loop, and throughput is counted on
// this input, so the three decoders given the same document are measured over the same bytes.
template <class T>
void DecodeOurs(benchmark::State& state, const T& v) {
  const std::string text = *Marshal(v);
  for (auto _ : state) {
    // A fresh object each time, so no string or vector capacity carries over from the previous
    // iteration; construction and destruction are timed too.
    T out;
    Error err = Unmarshal(text, &out);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The same decode into a Value, to set beside nlohmann's parse, which builds a tree as well.
template <class T>
void DecodeOursToValue(benchmark::State& state, const T& v) {
  const std::string text = *Marshal(v);
  for (auto _ : state) {
    Value out;
    Error err = Unmarshal(text, &out);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

template <class T>
void DecodeNlohmann(benchmark::State& state, const T& v) {
  const std::string text = *Marshal(v);
  for (auto _ : state) {
    // No callback is passed, and with exceptions off malformed input would give a discarded value
    // instead of a throw.
    nlohmann::json out = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Both documents are built during static initialization, before main runs the benchmarks, so their
// construction is never timed and all benchmarks share the same constant inputs.
const Settings kSettings = MakeSettings();
const Message kMessage = MakeMessage();

// BENCHMARK registers a function that takes only the state, so each wrapper binds one template to
// one document.
void BM_EncodeSmall_Ours(benchmark::State& s) { EncodeOurs(s, kSettings); }
void BM_EncodeSmall_OursFromValue(benchmark::State& s) { EncodeOursFromValue(s, kSettings); }
void BM_EncodeSmall_NlohmannDump(benchmark::State& s) { EncodeNlohmann(s, kSettings); }
void BM_EncodeLarge_Ours(benchmark::State& s) { EncodeOurs(s, kMessage); }
void BM_EncodeLarge_OursFromValue(benchmark::State& s) { EncodeOursFromValue(s, kMessage); }
void BM_EncodeLarge_NlohmannDump(benchmark::State& s) { EncodeNlohmann(s, kMessage); }
void BM_DecodeSmall_Ours(benchmark::State& s) { DecodeOurs(s, kSettings); }
void BM_DecodeSmall_OursToValue(benchmark::State& s) { DecodeOursToValue(s, kSettings); }
void BM_DecodeSmall_NlohmannParse(benchmark::State& s) { DecodeNlohmann(s, kSettings); }
void BM_DecodeLarge_Ours(benchmark::State& s) { DecodeOurs(s, kMessage); }
void BM_DecodeLarge_OursToValue(benchmark::State& s) { DecodeOursToValue(s, kMessage); }
void BM_DecodeLarge_NlohmannParse(benchmark::State& s) { DecodeNlohmann(s, kMessage); }

// Benchmarks run in registration order, which keeps the three variants of each operation and size
// next to each other in the report.
BENCHMARK(BM_EncodeSmall_Ours);
BENCHMARK(BM_EncodeSmall_OursFromValue);
BENCHMARK(BM_EncodeSmall_NlohmannDump);
BENCHMARK(BM_EncodeLarge_Ours);
BENCHMARK(BM_EncodeLarge_OursFromValue);
BENCHMARK(BM_EncodeLarge_NlohmannDump);
BENCHMARK(BM_DecodeSmall_Ours);
BENCHMARK(BM_DecodeSmall_OursToValue);
BENCHMARK(BM_DecodeSmall_NlohmannParse);
BENCHMARK(BM_DecodeLarge_Ours);
BENCHMARK(BM_DecodeLarge_OursToValue);
BENCHMARK(BM_DecodeLarge_NlohmannParse);

}  // namespace
}  // namespace quelt::json

BENCHMARK_MAIN();
