/*
 * Trims a session id and validates it, so "" and "  " both become "web-ui".
 */
#include "agent/run/run_session_id.h"

#include "base/strings.h"
#include "session/ids.h"

namespace quelt::agent {

Result<std::string> canonicalRunSessionID(std::string_view raw) {
  std::string_view id = TrimSpace(raw);
  if (id.empty()) id = "web-ui";
  return session::ValidateSessionID(id);
}

}  // namespace quelt::agent
