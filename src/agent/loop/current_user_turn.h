// Where the current user turn begins in a history.
//
// A turn opens with the user's own message. Steer messages folded into a running turn, skill
// reminders and the loop's reminders are user-role messages too, but they belong to the turn
// they were added to.
#pragma once

#include <cstddef>
#include <vector>

#include "provider/message.h"

namespace quelt::agent {

// A steer message: metadata "client_message_id" is a text that is not blank, or else
// "steer_hidden" is true.
bool isSteerMessage(const provider::Message& m);

// The position of the latest user message that is neither a skill reminder, nor a steer message,
// nor a loop reminder; 0 when there is none.
size_t currentUserTurnStart(const std::vector<provider::Message>& messages);

}  // namespace quelt::agent
