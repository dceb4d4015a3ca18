/*
 * Matches a request's origin against the configured list by exact, case-sensitive comparison,
 * trimming the configured entries but not the origin itself.
 */
#include "frontend/appserver/origin.h"

#include "base/strings.h"

namespace quelt::appserver {

bool configuredFrontendOrigin(const std::vector<std::string>& configured, std::string_view origin) {
  if (origin.empty() || origin == "*") return false;
  for (const std::string& entry : configured) {
    std::string_view e = TrimSpace(entry);
    if (!e.empty() && e != "*" && e == origin) return true;
  }
  return false;
}

}  // namespace quelt::appserver
