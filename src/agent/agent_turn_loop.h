// The turn loop an Agent runs its admitted user turns with when its options install none: the
// real loop (runLoop), with what the turn body left unset taken from the agent (its provider for
// the turn's context and its tool registry).
#pragma once

#include <memory>

#include "agent/user_turn.h"

namespace quelt::agent {

class Agent;

// The loop reads the agent on every turn, so the agent must outlive it; the agent owns it.
std::shared_ptr<TurnLoop> newAgentTurnLoop(const Agent& agent);

}  // namespace quelt::agent
