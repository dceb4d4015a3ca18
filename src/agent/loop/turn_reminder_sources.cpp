#include "agent/loop/turn_reminder_sources.h"

namespace quelt::agent {

std::vector<provider::Message> buildTurnCapabilityReminders(
    const TurnCapabilities* /*capabilities*/, const std::vector<provider::Message>& /*messages*/) {
  return {};
}

std::string goalReminder(const std::optional<session::GoalMetadata>& /*goal*/) { return ""; }

std::string goalBudgetLimitReminder(const std::optional<session::GoalMetadata>& /*goal*/) {
  return "";
}

}  // namespace quelt::agent
