// POST /api/chat/steer: adds a message to a session's running turn, or asks for the receipt of
// an earlier steer.
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "base/strings.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/request_errors.h"
#include "frontend/appserver/server.h"
#include "protocol/conversation_ops.h"
#include "protocol/turn_events.h"
#include "session/ids.h"

namespace quelt::appserver {
namespace {

// The decoded request body. Fields missing from the JSON keep these defaults, so a plain steer
// needs only a session id and a message or an attachment.
struct chatSteerRequest {
  std::string Message;
  std::string SessionID;
  std::string RunID;
  std::string InstanceID;
  bool QueryOnly = false;
  std::vector<protocol::Attachment> Attachments;
  std::vector<protocol::CapabilitySelection> CapabilitySelections;
  std::string RenderedMarkdown;
  bool Visible = false;
  std::string ClientMessageID;
};
QUELT_JSON_RECORD(chatSteerRequest, (Message, "message"), (SessionID, "session_id"),
                  (RunID, "run_id", kOmitEmpty), (InstanceID, "instance_id", kOmitEmpty),
                  (QueryOnly, "query_only", kOmitEmpty), (Attachments, "attachments", kOmitEmpty),
                  (CapabilitySelections, "capability_selections", kOmitEmpty),
                  (RenderedMarkdown, "rendered_markdown", kOmitEmpty),
                  (Visible, "visible", kOmitEmpty),
                  (ClientMessageID, "client_message_id", kOmitEmpty));

// True when the run, the instance and the client message are all named; blanks alone do not count
// as a name.
bool hasExactIdentity(const chatSteerRequest& r) {
  return !TrimSpace(r.RunID).empty() && !TrimSpace(r.InstanceID).empty() &&
         !TrimSpace(r.ClientMessageID).empty();
}

}  // namespace

// Checks run from the cheapest to the agent call: body, identity, content, session, scope,
// instance. Each failure returns its own reply, so the agent sees only requests that passed them
// all.
void Server::handleChatSteer(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  Result<std::string> body = r.ReadAll(r.Context());
  chatSteerRequest req;
  // Exactly one JSON value.
  if (!body.ok() || !json::Valid(*body) || json::Unmarshal(*body, &req)) {
    return writeJSON(w, 400, json::Value{{"error", "invalid request body"}});
  }
  // Trimmed before the tests below, so an id of only blanks counts as absent and the comparison
  // with this server's instance id ignores surrounding blanks.
  req.RunID = std::string(TrimSpace(req.RunID));
  req.InstanceID = std::string(TrimSpace(req.InstanceID));
  req.ClientMessageID = std::string(TrimSpace(req.ClientMessageID));
  // An exact request is tied to one run of one instance. Naming a run or an instance, asking for a
  // receipt, or reaching a server that has an instance id of its own each makes it exact.
  const bool exact = !sshRuntimeInstanceID_.empty() || !req.RunID.empty() ||
                     !req.InstanceID.empty() || req.QueryOnly;
  // The web form of an exact request names a run but no instance, on a server without an instance
  // id. With run_id "r1" alone it needs only a client_message_id; add an instance_id and it falls
  // under the full three-id rule below.
  const bool cloud_exact =
      WebMode() && !req.RunID.empty() && req.InstanceID.empty() && sshRuntimeInstanceID_.empty();
  if (cloud_exact && req.ClientMessageID.empty()) {
    return writeJSON(w, 400,
                     json::Value{{"error", "client_message_id is required"},
                                 {"status", "not_received"},
                                 {"code", "INVALID_STEER"}});
  }
  // A query_only request without a run_id ends here too: it is exact, but without a run it cannot
  // be the web form.
  if (exact && !cloud_exact && !hasExactIdentity(req)) {
    return writeJSON(
        w, 400,
        json::Value{{"error", "run_id, instance_id and client_message_id are required"},
                    {"status", "not_received"},
                    {"code", "INVALID_STEER"}});
  }
  // A receipt query adds nothing to the turn, so it may come without text or attachments.
  if (!req.QueryOnly && req.Message.empty() && req.Attachments.empty()) {
    return writeJSON(w, 400, json::Value{{"error", "message is required"}});
  }
  Result<std::string> session = session::ValidateSessionID(TrimSpace(req.SessionID));
  // An empty id is tested separately, so a blank session_id is refused even if validation lets it
  // through.
  if (!session.ok() || session->empty()) {
    return writeJSON(w, 400, json::Value{{"error", "invalid session_id"}});
  }
  if (!WebMode()) {
    if (Error err = requireLocalSessionScope(r.Context(), *session)) {
      return writeRemoteProxyError(w, err);
    }
  }
  // The request is meant for another instance, so the agent is not asked. The reply is 200 with
  // status "unknown" and carries this server's own instance id, not the one sent. Since the
  // identity check above requires an instance_id, a server with no id of its own answers every
  // request that gets this far in the full form this way.
  if (exact && !cloud_exact && req.InstanceID != sshRuntimeInstanceID_) {
    return writeJSON(w, 200,
                     json::Value{{"ok", true},
                                 {"folded", false},
                                 {"visible", req.Visible},
                                 {"run_id", req.RunID},
                                 {"instance_id", sshRuntimeInstanceID_},
                                 {"client_message_id", req.ClientMessageID},
                                 {"status", "unknown"},
                                 {"code", "RUNTIME_MISMATCH"}});
  }
  if (!agent_) return writeJSON(w, 500, json::Value{{"error", "unexpected steer response"}});
  auto op = std::make_unique<protocol::OpSteer>();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  // Nanoseconds since the epoch plus the session id keep the ids of separate steers apart, for
  // example "steer_1700000000000000000_s1" for session s1.
  op->ID = "steer_" + std::to_string(ns) + "_" + *session;
  op->SessionID = *session;
  op->RunID = req.RunID;
  op->InstanceID = req.InstanceID;
  op->QueryOnly = req.QueryOnly;
  op->Text = req.Message;
  op->Attachments = req.Attachments;
  op->CapabilitySelections = req.CapabilitySelections;
  op->RenderedMarkdown = req.RenderedMarkdown;
  op->Visible = req.Visible;
  op->ClientMessageID = req.ClientMessageID;
  Result<agent::EventPtr> answer = agent_->Request(r.Context(), std::move(op));
  if (!answer.ok()) return writeRequestError(w, 500, answer.err());
  auto* ack = dynamic_cast<const protocol::EventSteerAck*>(answer->get());
  // An answer of another event type carries no receipt to report, so it is an error and not a
  // success with empty fields.
  if (!ack) return writeJSON(w, 500, json::Value{{"error", "unexpected steer response"}});
  json::Value reply = {{"ok", true},
                       {"folded", ack->Folded},
                       {"visible", ack->Visible},
                       {"client_message_id", TrimSpace(ack->ClientMessageID)}};
  // Only exact requests get the run, instance and status back; a plain steer keeps the short
  // reply. The values come from the agent's receipt, not from the request.
  if (exact) {
    reply["run_id"] = ack->RunID;
    reply["instance_id"] = ack->InstanceID;
    reply["status"] = ack->Status;
    if (!ack->Code.empty()) reply["code"] = ack->Code;
  }
  writeJSON(w, 200, reply);
}

}  // namespace quelt::appserver
