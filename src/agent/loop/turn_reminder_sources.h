// The reminder texts that other subsystems own: the capability reminders of a turn (selected
// plugins and skills, skills loaded earlier) and the session goal's reminders. The persistent
// reminders ask for them before every model call.
// The goal reminders are the goal room's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/goal/goal_accounting.h"
#include "agent/goal/goal_continuation.h"
#include "provider/message.h"
#include "session/metadata.h"

namespace quelt::agent {

struct TurnCapabilities;

// One reminder message per selected plugin, selected skill and skill loaded earlier in the
// current turn of messages; a skill both selected and loaded gets the first reminder only.
std::vector<provider::Message> buildTurnCapabilityReminders(
    const TurnCapabilities* capabilities, const std::vector<provider::Message>& messages);

}  // namespace quelt::agent
