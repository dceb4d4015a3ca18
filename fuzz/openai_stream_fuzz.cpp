// The streamed answer of an OpenAI-compatible endpoint: lines come out the same however the body
// is cut, every line is handled without a fault, and the answer put together from the chunks
// holds the text handed out on the way.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "fuzz_check.h"
#include "provider/error_envelope.h"
#include "provider/openai_stream.h"

namespace quelt::fuzz {
namespace {

struct Lines {
  std::vector<std::string> lines;
  std::optional<std::string> rest;
  bool too_long = false;
};

Lines Split(const std::vector<std::string_view>& chunks) {
  provider::sseLineReader reader;
  Lines out;
  for (std::string_view chunk : chunks) {
    reader.Feed(chunk);
    while (std::optional<std::string_view> line = reader.NextLine()) out.lines.emplace_back(*line);
  }
  out.too_long = reader.too_long();
  if (std::optional<std::string_view> rest = reader.Rest()) out.rest = std::string(*rest);
  return out;
}

void CheckRaw(const json::RawMessage& raw, std::string_view what) {
  QUELT_FUZZ_CHECK(raw.empty() || json::Valid(raw.bytes), std::string(what) + ": " + raw.bytes);
}

}  // namespace
}  // namespace quelt::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Undecodable chunks are logged; the text is not what is being tested.
  quelt::log::Default().SetOutput([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace quelt;
  using namespace quelt::provider;
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(bytes + 1), size - 1);
  fuzz::Lines whole = fuzz::Split({body});
  fuzz::Lines cut = fuzz::Split(fuzz::Chunks(body, bytes[0]));
  QUELT_FUZZ_CHECK(
      whole.lines == cut.lines && whole.rest == cut.rest && whole.too_long == cut.too_long,
      std::string(body));

  const std::vector<std::string> secrets = {"sk-fuzz-secret"};
  openAIStreamState state(
      [&](std::string_view payload) { return streamEnvelopeError(payload, secrets); });
  std::string content;
  std::vector<std::string> lines = whole.lines;
  if (whole.rest) lines.push_back(*whole.rest);
  for (const std::string& line : lines) {
    if (state.done()) break;
    openAIStreamState::LineResult r = state.HandleLine(line);
    if (r.kind == openAIStreamState::LineResult::Kind::kError) {
      QUELT_FUZZ_CHECK(r.err, line);
      QUELT_FUZZ_CHECK(r.err.Message().find(secrets[0]) == std::string::npos, r.err.Message());
      break;
    }
    content += r.content;
  }
  Response resp = state.BuildResponse();
  QUELT_FUZZ_CHECK(resp.Content == content, resp.Content + " vs " + content);
  fuzz::CheckRaw(resp.RawAssistant, "raw assistant");
  StreamChunk final_chunk = state.BuildFinalChunk();
  fuzz::CheckRaw(final_chunk.RawAssistant, "final raw assistant");
  return 0;
}
