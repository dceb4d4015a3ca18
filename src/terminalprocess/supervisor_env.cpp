/*
 * Filters the environment in one pass, remembering the last TERM entry, then appends the
 * replacements.
 */
#include "terminalprocess/supervisor_env.h"

#include <string_view>

#include "base/base64.h"

namespace quelt::terminalprocess {

namespace {
constexpr std::string_view kSnapshot = "QUELT_TERMINAL_SUPERVISOR_TERM_SNAPSHOT=";
}

std::vector<std::string> PrepareSupervisorEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size() + 2);
  const std::string* last_term = nullptr;
  for (const std::string& entry : env) {
    // The "=" is part of the match, so TERMINAL=x is kept.
    if (entry.starts_with("TERM=")) {
      // Points into env, which outlives the use below; a later TERM entry replaces an earlier one.
      last_term = &entry;
      continue;
    }
    if (entry.starts_with(kSnapshot)) continue;
    out.push_back(entry);
  }
  out.emplace_back("TERM=dumb");
  std::string snapshot(kSnapshot);
  if (last_term) snapshot += base64::RawStdEncoding.EncodeToString(*last_term);
  out.push_back(std::move(snapshot));
  return out;
}

}  // namespace quelt::terminalprocess
