// Operation dispatch: every submitted operation runs through dispatchOp, in a task of its own.
// Kinds without a handler here are answered "unimplemented", so that a front end waiting on the
// answer is always released while the agent is open.
#include "agent/agent.h"
#include "base/format.h"
#include "base/log.h"
#include "protocol/conversation_ops.h"
#include "protocol/turn_events.h"

namespace quelt::agent {

void Agent::dispatchOp(const Context& ctx, std::shared_ptr<protocol::Op> op) {
  if (const auto* turn = dynamic_cast<const protocol::OpUserTurn*>(op.get())) {
    handleUserTurn(ctx, *turn);
    return;
  }
  const std::string id = protocol::OpID(op.get());
  const std::string tag(protocol::OpType(op.get()));
  log::Default().Debug("agent dispatcher: unhandled op", "type", tag);
  auto answer = std::make_shared<protocol::EventError>();
  answer->ID = id;
  answer->Code = "unimplemented";
  answer->Message = Sprintf("op %q is not handled by the agent dispatcher yet", tag);
  emitToGlobal(std::move(answer));
}

}  // namespace quelt::agent
