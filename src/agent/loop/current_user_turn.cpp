/*
 * Finds where the current user turn begins by walking the history from its newest message
 * backwards and passing over user-role messages that were added to a turn already open.
 */
#include "agent/loop/current_user_turn.h"

#include <string>

#include "agent/loop/system_reminder.h"
#include "base/json.h"
#include "base/strings.h"

namespace quelt::agent {

bool isSteerMessage(const provider::Message& m) {
  if (auto it = m.Metadata.find("client_message_id"); it != m.Metadata.end()) {
    std::string id;
    // An error counts as true here, so an id that does not decode as a string, like a blank one,
    // falls through to the steer_hidden flag.
    if (!json::Unmarshal(it->second.bytes, &id) && !TrimSpace(id).empty()) return true;
  }
  return metadataFlag(m, "steer_hidden");
}

size_t currentUserTurnStart(const std::vector<provider::Message>& messages) {
  for (size_t i = messages.size(); i > 0; --i) {
    const provider::Message& m = messages[i - 1];
    if (m.Role != "user") continue;
    if (isSyntheticSkillReminder(m.TextContent()) || isSteerMessage(m) ||
        isLoopSyntheticReminder(m)) {
      continue;
    }
    return i - 1;
  }
  return 0;
}

}  // namespace quelt::agent
