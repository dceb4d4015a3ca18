// Stands in for the user-turn pipeline until it is linked in: a user turn is answered like any
// kind without a handler. The pipeline's own definition of handleUserTurn replaces this file.
#include "agent/agent.h"

namespace quelt::agent {

void Agent::handleUserTurn(const Context&, const protocol::OpUserTurn& op) {
  answerUnhandled(protocol::OpID(&op), protocol::OpType(&op));
}

}  // namespace quelt::agent
