#include "agent/loop/turn_reminder_sources.h"

namespace quelt::agent {

std::vector<provider::Message> buildTurnCapabilityReminders(
    const TurnCapabilities* /*capabilities*/, const std::vector<provider::Message>& /*messages*/) {
  return {};
}

}  // namespace quelt::agent
