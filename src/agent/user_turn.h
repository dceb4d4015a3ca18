// One user turn from admission to its end: the turn's input (InboundMessage), the message hash
// that ties a run id to one message, the turn loop the body hands the conversation to, the code a
// run-control refusal is answered with, and how a run ends when its turn returns.
//
// The Agent's members that run a turn (handleUserTurn, handleMessage, cancelInFlight,
// cancelAllInFlight) are defined in user_turn.cpp; this header holds what they share with the
// rest of the agent and with tests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/loop/loop_config.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "protocol/conversation_ops.h"
#include "protocol/protocol.h"
#include "provider/message.h"
#include "session/session.h"

namespace quelt::agent {

class inFlightTurn;

// The input of one admitted user turn's body, filled by admission from the operation.
struct InboundMessage {
  std::string CollaborationMode;
  bool ModelIfEmpty = false;
  bool SSHModelPolicy = false;
  bool RequireExistingWorkspace = false;
  std::string Channel;
  std::string ChatID;
  std::string UserID;
  std::string PeerKind;
  std::string Text;
  std::string Language;
  std::vector<protocol::Attachment> Attachments;
  std::vector<protocol::CapabilitySelection> CapabilitySelections;
  std::optional<int64_t> EditUserMessageIndex;
  std::optional<int64_t> EditUserMessageFromEnd;
  std::map<std::string, json::RawMessage> Params;
  std::vector<std::string> PhotoURLs;
  // Called once the user's input is durably stored.
  std::function<void()> onWorkspaceReady;
  // Called when a message edit moved the turn into the new session target: moves the run there
  // and gives the turn context bound to it.
  std::function<std::pair<Context, Error>(const Context& ctx, const std::string& target)>
      onSessionForked;
};

// The turn loop: model calls and tool rounds until the answer is final. It emits its own events
// through emit on the context it is given.
class TurnLoop {
 public:
  virtual ~TurnLoop() = default;
  virtual std::pair<std::optional<LoopResult>, Error> runLoop(const Context& ctx,
                                                              const LoopConfig& cfg) = 0;
};

// The turn body's answer when no loop is installed.
inline const Error& ErrNoTurnLoop = *new Error(NewError("agent: no turn loop installed"));

// Lower-case hex SHA-256 of the compact JSON {"session_id", "text", "attachments",
// "edit_index", "edit_from_end"} of the operation (its session id already canonical); the last
// three are left out when empty or absent. "" when the record cannot be encoded. Stored with the
// run, so the encoding must stay stable across restarts.
std::string userTurnMessageHash(const protocol::OpUserTurn& op);

// Lower-case hex SHA-256 of the protocol JSON of the whole operation (id and canonical session id
// filled in; the in-process fields are never encoded). Binds a run id to one request in the
// hosted profile.
Result<std::string> userTurnInputHash(const protocol::OpUserTurn& op);

}  // namespace quelt::agent
