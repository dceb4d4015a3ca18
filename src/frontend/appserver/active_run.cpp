/*
 * Tells whether a registered run is under 120 seconds old; zero reservedAt never counts.
 */
#include "frontend/appserver/active_run.h"

#include <chrono>

namespace quelt::appserver {

bool activeChatRun::awaitingAdmission(const Time& now) const {
  if (reservedAt.IsZero()) return false;
  return now.Sub(reservedAt) < std::chrono::seconds(120);
}

}  // namespace quelt::appserver
