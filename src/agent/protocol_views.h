// The protocol forms of what the agent's collaborators keep in their own records: stored sessions
// and goals, MCP servers and skills. The conversions that need the agent are its methods
// (agent.h); this header holds the ones that do not.
#pragma once

#include <optional>

#include "protocol/conversation_records.h"
#include "session/metadata.h"

namespace quelt::agent {

// The goal as front ends see it: the stored token parts, the replaced-objective flag, the run
// settings and the continuation flag stay inside. No stored goal gives none.
std::optional<protocol::SessionGoal> sessionGoalToProtocol(
    const std::optional<session::GoalMetadata>& stored);

}  // namespace quelt::agent
