/*
 * Recovers token counts by scanning usage.log from top to bottom, with intFieldAfter parsing the
 * number behind each marker. A later complete line overwrites an earlier one, so the last wins
 * without reading backwards.
 */
#include "agent/history/usage_log.h"

#include <limits>

#include "base/file.h"
#include "base/path.h"

namespace quelt::agent {

std::optional<int64_t> intFieldAfter(std::string_view line, std::string_view marker) {
  size_t pos = line.find(marker);
  if (pos == std::string_view::npos) return std::nullopt;
  pos += marker.size();
  int64_t value = 0;
  size_t digits = 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') {
    const int d = line[pos] - '0';
    // Tested before multiplying, because signed overflow is undefined. At value 922337203685477580
    // a digit 7 still fits (exactly kMax), while 8 is refused.
    if (value > (kMax - d) / 10) return std::nullopt;
    value = value * 10 + d;
    ++pos;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return value;
}

std::optional<tokenUsageState> usageStateFromLog(std::string_view dir) {
  Result<std::string> data = ReadFile(filepath::Join(dir, "usage.log"));
  if (!data.ok()) return std::nullopt;
  tokenUsageState state;
  bool found = false;
  std::string_view rest = *data;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a newline is still read; rest then becomes empty, which ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.find(" iter=") == std::string_view::npos) continue;
    auto prompt = intFieldAfter(line, "prompt=");
    auto completion = intFieldAfter(line, "completion=");
    auto total = intFieldAfter(line, "total=");
    if (!prompt || !completion || !total) continue;
    state.promptTokens = *prompt;
    state.completionTokens = *completion;
    state.totalTokens = *total;
    // The cache count is optional, so its absence does not reject the line.
    if (auto cache = intFieldAfter(line, "cache=")) state.cacheTokens = *cache;
    found = true;
  }
  if (!found) return std::nullopt;
  return state;
}

}  // namespace quelt::agent
