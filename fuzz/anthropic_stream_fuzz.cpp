// The streamed answer of the Anthropic Messages API: reading gives the same chunks, message and
// error however the body arrives, never shows the API key in an error, and a non-streamed answer
// body decodes without a fault.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "fuzz_check.h"
#include "provider/anthropic_stream.h"

namespace quelt::fuzz {
namespace {

const std::vector<std::string> kSecrets = {"sk-ant-fuzz-secret"};

struct Read {
  std::string chunks;  // the texts of every chunk, in order
  std::string result;  // the message or the error
};

std::string Describe(const Result<provider::Response>& r) {
  if (!r.ok()) {
    const std::string text = r.err().Message();
    QUELT_FUZZ_CHECK(text.find(kSecrets[0]) == std::string::npos, text);
    return "error: " + text;
  }
  const provider::Response& resp = *r;
  QUELT_FUZZ_CHECK(resp.RawAssistant.empty() || json::Valid(resp.RawAssistant.bytes),
                   resp.RawAssistant.bytes);
  return "content=" + resp.Content + " thinking=" + resp.Thinking + " finish=" + resp.FinishReason +
         " calls=" + std::to_string(resp.ToolCalls.size()) + " raw=" + resp.RawAssistant.bytes;
}

Read ReadStream(const std::vector<std::string_view>& reads) {
  size_t next = 0;
  std::string_view current;
  provider::anthropicBodyRead body = [&](std::span<char> buf) -> Result<size_t> {
    while (current.empty()) {
      if (next == reads.size()) return ErrEOF;
      current = reads[next++];
    }
    size_t n = std::min(buf.size(), current.size());
    std::copy_n(current.data(), n, buf.data());
    current.remove_prefix(n);
    return n;
  };
  Read out;
  provider::anthropicEmit emit = [&](provider::StreamChunk chunk) {
    out.chunks += "[" + chunk.Content + "|" + chunk.Thinking + (chunk.Done ? "|done" : "") + "]";
    return Error();
  };
  out.result = Describe(provider::readAnthropicSSE(
      body, emit, [] {}, kSecrets));
  return out;
}

}  // namespace
}  // namespace quelt::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace quelt;
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(bytes + 1), size - 1);
  fuzz::Read whole = fuzz::ReadStream({body});
  fuzz::Read cut = fuzz::ReadStream(fuzz::Chunks(body, bytes[0]));
  QUELT_FUZZ_CHECK(whole.chunks == cut.chunks && whole.result == cut.result,
                   whole.chunks + "\n" + whole.result + "\n--\n" + cut.chunks + "\n" + cut.result);
  fuzz::Describe(provider::decodeAnthropicResponse(body, fuzz::kSecrets));
  return 0;
}
