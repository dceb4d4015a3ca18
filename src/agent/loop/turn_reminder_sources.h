// The reminder texts that other subsystems own: the capability reminders of a turn (selected
// plugins and skills, skills loaded earlier) and the session goal's reminders. The persistent
// reminders ask for them before every model call.
//
// The definitions here are the forms these take while the skills and goals subsystems are not
// installed: no capability is selected or loaded, and no goal gives a reminder. Those subsystems
// replace the definitions when they land.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "provider/message.h"
#include "session/metadata.h"

namespace quelt::agent {

struct TurnCapabilities;

// One reminder message per selected plugin, selected skill and skill loaded earlier in messages.
std::vector<provider::Message> buildTurnCapabilityReminders(
    const TurnCapabilities* capabilities, const std::vector<provider::Message>& messages);

// The "[ACTIVE GOAL]" reminder text of the session's goal; empty when it gives none.
std::string goalReminder(const std::optional<session::GoalMetadata>& goal);

// The "[GOAL BUDGET LIMIT]" reminder text; empty when it gives none.
std::string goalBudgetLimitReminder(const std::optional<session::GoalMetadata>& goal);

}  // namespace quelt::agent
