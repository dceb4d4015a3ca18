#include "runtime/pip_index.h"

#include <set>

#include "base/strings.h"

namespace quelt::runtime {

const std::vector<std::string>& FallbackPipIndexURLs() {
  static const std::vector<std::string> kIndexes = {"https://mirrors.aliyun.com/pypi/simple/",
                                                    "https://pypi.org/simple/"};
  return kIndexes;
}

std::vector<std::string> PipIndexURLs(std::string_view primary) {
  std::vector<std::string_view> candidates = {primary};
  for (const std::string& index : FallbackPipIndexURLs()) candidates.push_back(index);
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (std::string_view candidate : candidates) {
    std::string_view trimmed = TrimSpace(candidate);
    if (trimmed.empty()) continue;
    if (!seen.insert(ToLower(TrimTrailingSlashes(trimmed))).second) continue;
    out.emplace_back(trimmed);
  }
  return out;
}

std::vector<std::string> fallbackPipIndexURLs(std::string_view primary) {
  std::vector<std::string> all = PipIndexURLs(primary);
  if (!TrimSpace(primary).empty() && !all.empty()) all.erase(all.begin());
  return all;
}

}  // namespace quelt::runtime
