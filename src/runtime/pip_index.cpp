/*
 * Builds the ordered list of Python package indexes and reruns a failed installation along it. The
 * environment setting or the built-in pair supplies the fallbacks, which are merged behind the
 * primary index without repeats. The rerun loop moves to the next index only while the latest
 * failure reads like an index problem, so a broken build is not repeated on every index. The
 * caller supplies the actual pip run as a function.
 */
#include "runtime/pip_index.h"

#include <array>
#include <set>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"

namespace quelt::runtime {

std::vector<std::string> FallbackPipIndexURLs() {
  std::vector<std::string> configured;
  const std::string setting = Getenv(kPipFallbackIndexURLsEnv);
  std::string_view rest = setting;
  for (;;) {
    // Without a further comma the whole rest is the last item; it is taken before the loop ends.
    const size_t comma = rest.find(',');
    std::string_view trimmed = TrimSpace(rest.substr(0, comma));
    if (!trimmed.empty()) configured.emplace_back(trimmed);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!configured.empty()) return configured;
  return {"https://mirrors.aliyun.com/pypi/simple/", "https://pypi.org/simple/"};
}

std::vector<std::string> PipIndexURLs(std::string_view primary) {
  const std::vector<std::string> fallbacks = FallbackPipIndexURLs();
  std::vector<std::string_view> candidates = {primary};
  for (const std::string& index : fallbacks) candidates.push_back(index);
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
  // A non-blank primary is always first in the list, since duplicates are dropped in favour of the
  // earlier entry, so erasing the front removes exactly it.
  if (!TrimSpace(primary).empty() && !all.empty()) all.erase(all.begin());
  return all;
}

bool PipIndexRefused(std::string_view output) {
  static constexpr std::array<std::string_view, 11> kFailures = {"HTTP error 403",
                                                                 "HTTP error 404",
                                                                 "403 Client Error",
                                                                 "404 Client Error",
                                                                 "Max retries exceeded",
                                                                 "NewConnectionError",
                                                                 "ConnectTimeoutError",
                                                                 "Read timed out",
                                                                 "SSLError",
                                                                 "ProxyError",
                                                                 "No matching distribution found"};
  for (std::string_view failure : kFailures) {
    // Plain, case-sensitive substring search over pip's own wording.
    if (output.find(failure) != std::string_view::npos) return true;
  }
  return false;
}

std::pair<std::string, Error> InstallWithPipFallback(std::string_view primary,
                                                     const PipInstallRun& install) {
  // The first run gets no extra arguments, so the caller's own setup must already select the
  // primary; here primary only keeps that index out of the retries.
  std::pair<std::string, Error> last = install({});
  for (const std::string& index : fallbackPipIndexURLs(primary)) {
    if (last.second.ok()) break;
    // Judged afresh on each run's result, with the error's message included because the telling
    // text may be only there.
    if (!PipIndexRefused(last.first + "\n" + last.second.Message())) break;
    log::Info("retrying the Python package installation on a fallback index", "index", index);
    last = install({"--index-url", index});
  }
  return last;
}

std::string PipIndexFromEnv(const std::vector<std::string>& env) {
  static constexpr std::string_view kPrefix = "PIP_INDEX_URL=";
  std::string out;
  for (const std::string& entry : env) {
    if (entry.compare(0, kPrefix.size(), kPrefix) == 0) {
      // A later entry overwrites an earlier one, even with an empty value.
      out = std::string(TrimSpace(std::string_view(entry).substr(kPrefix.size())));
    }
  }
  return out;
}

}  // namespace quelt::runtime
