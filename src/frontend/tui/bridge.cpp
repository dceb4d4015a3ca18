// The agent bridge: operation ids, the three submissions (turn, steer, interrupt) and the request
// command with its time-out.
#include <atomic>

#include "agent/agent.h"
#include "base/crypto.h"
#include "base/format.h"
#include "frontend/tui/model.h"
#include "protocol/settings_ops.h"

namespace quelt::tui {

namespace {

// Shared by all operation kinds in the process. Being atomic, it gives concurrent callers
// different numbers.
std::atomic<uint64_t> opIDCounter{0};

// Takes digits from the lowest up and puts each in front. For 71, the remainder 35 gives "z", then
// 1 gives "1z". Zero needs its own case because the loop would return nothing.
std::string Base36(uint64_t v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    int d = static_cast<int>(v % 36);
    out.insert(out.begin(), static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10));
    v /= 36;
  }
  return out;
}

const std::string& opIDToken() {
  // Created on first use and kept for the life of the process; the initialisation of a local
  // static is thread-safe in C++.
  static const std::string token = newOpIDToken();
  return token;
}

}  // namespace

// Falls back to the clock in nanoseconds when no random bytes can be read, so a token is always
// returned.
std::string newOpIDToken() {
  Result<std::string> hex = ReadRandomHex(6);
  if (hex.ok()) return *hex;
  return Base36(static_cast<uint64_t>(Time::Now().UnixNano()));
}

// Joins the kind, the process token and the counter. The first turn reads tui_turn_, the token and
// _1. The token separates processes, the counter separates operations within one.
std::string newOpID(std::string_view prefix) {
  uint64_t n = ++opIDCounter;
  return Sprintf("tui_%s_%s_%d", prefix, opIDToken(), n);
}

// The returned function holds only a weak reference, so it does not keep the agent alive, and
// calling it after the agent is gone yields an error. A null agent gives an empty function, which
// the submit functions below report as "no agent".
submitFunc agentSubmit(const std::shared_ptr<agent::Agent>& ag) {
  if (!ag) return nullptr;
  std::weak_ptr<agent::Agent> weak = ag;
  return [weak](std::unique_ptr<protocol::Op> op) -> Error {
    auto a = weak.lock();
    if (!a) return Errorf("agent: closed");
    return a->Submit(Background(), std::move(op));
  };
}

// Returns the id along with the error, so the caller knows which operation was meant even when the
// submission failed.
std::pair<std::string, Error> submitUserTurn(const submitFunc& submit, const std::string& session,
                                             const std::string& text, const turnOptions& o) {
  auto op = std::make_unique<protocol::OpUserTurn>();
  op->ID = newOpID("turn");
  op->SessionID = session;
  op->Text = text;
  op->RetryQuota = true;
  op->PermissionMode = o.permission;
  op->Model = o.model;
  op->ReasoningEffort = o.effort;
  op->CollaborationMode = o.collabMode;
  op->GoalMode = o.goalMode;
  op->Attachments = o.attachments;
  op->EditUserMessageFromEnd = o.editFromEnd;
  op->WorkspaceOverride = o.workspace;
  op->RequireExistingWorkspace = o.requireExisting;
  op->CapabilitySelections = o.capabilities;
  // Copied before the operation is moved into submit, after which op is empty.
  std::string id = op->ID;
  if (!submit) return {id, Errorf("no agent")};
  return {id, submit(std::move(op))};
}

std::pair<std::string, Error> submitSteer(const submitFunc& submit, const std::string& session,
                                          const std::string& text,
                                          const std::vector<protocol::Attachment>& atts,
                                          const std::vector<protocol::CapabilitySelection>& caps) {
  auto op = std::make_unique<protocol::OpSteer>();
  op->ID = newOpID("steer");
  op->SessionID = session;
  op->Text = text;
  op->Attachments = atts;
  op->CapabilitySelections = caps;
  op->Visible = true;
  std::string id = op->ID;
  if (!submit) return {id, Errorf("no agent")};
  return {id, submit(std::move(op))};
}

// Returns the error alone; unlike a turn or a steer, the id is not handed back.
Error submitInterrupt(const submitFunc& submit, const std::string& session,
                      const std::string& run_id) {
  auto op = std::make_unique<protocol::OpInterrupt>();
  op->ID = newOpID("intr");
  op->SessionID = session;
  op->RunID = run_id;
  op->Source = "tui_user";
  op->Reason = "esc_key";
  if (!submit) return Errorf("no agent");
  return submit(std::move(op));
}

namespace {

// Copies the operation if it is a T. The result says whether out is filled, which lets the chain
// in cloneRequest stop at the first match.
template <class T>
bool CloneAs(const protocol::Op& op, std::unique_ptr<protocol::Op>& out) {
  if (const auto* t = dynamic_cast<const T*>(&op)) out = std::make_unique<T>(*t);
  return out != nullptr;
}

// A copy of a request the chat sends; none for an operation it does not send as a request.
std::unique_ptr<protocol::Op> cloneRequest(const protocol::Op& op) {
  std::unique_ptr<protocol::Op> out;
  // The copy needs the concrete type, so each request kind has to be named here. A kind left out
  // gives null, and requestCmdTimeout then reports "unsupported request".
  CloneAs<protocol::OpGetRunState>(op, out) || CloneAs<protocol::OpGetModelCatalog>(op, out) ||
      CloneAs<protocol::OpForkSession>(op, out) ||
      CloneAs<protocol::OpUpdateSessionMetadata>(op, out) ||
      CloneAs<protocol::OpDeleteSession>(op, out) || CloneAs<protocol::OpListMCPServers>(op, out) ||
      CloneAs<protocol::OpToggleMCPServer>(op, out) || CloneAs<protocol::OpListSkills>(op, out) ||
      CloneAs<protocol::OpReloadSkills>(op, out) || CloneAs<protocol::OpListSessions>(op, out) ||
      CloneAs<protocol::OpGetMessages>(op, out) || CloneAs<protocol::OpCompactSession>(op, out);
  return out;
}

}  // namespace

// Builds a command that sends one request and waits for its answer. Kind and extra are put in the
// result first, so the receiver can match failures as well as successes to their origin.
Cmd requestCmdTimeout(std::shared_ptr<agent::Agent> ag, std::string kind,
                      std::shared_ptr<protocol::Op> op, std::any extra,
                      std::chrono::nanoseconds timeout) {
  // Holding a weak reference keeps a command that has not yet run from prolonging the agent's
  // life. The lock inside then keeps the agent alive for the duration of the request.
  std::weak_ptr<agent::Agent> weak = ag;
  return [weak, kind, op, extra, timeout](const Context&) -> Msg {
    requestResultMsg r;
    r.kind = kind;
    r.ctx = extra;
    auto a = weak.lock();
    if (!a) {
      r.err = Errorf("agent: closed");
      return r;
    }
    // The time-out starts when the command runs, not when it is built. Both ways out below call
    // cancel to release the context.
    auto [ctx, cancel] = WithTimeout(Background(), timeout);
    // The agent owns what it is given: hand it a copy of the shared operation.
    std::unique_ptr<protocol::Op> mine = cloneRequest(*op);
    if (!mine) {
      cancel();
      r.err = Errorf("unsupported request");
      return r;
    }
    Result<EventPtr> res = a->Request(ctx, std::move(mine));
    cancel();
    if (!res.ok()) {
      r.err = res.err();
      return r;
    }
    r.ev = *res;
    // An error event is a successful request at the transport level, so it is turned into an error
    // here. The event stays in r.ev beside it.
    if (const auto* e = dynamic_cast<const protocol::EventError*>(r.ev.get())) {
      r.err = Error(std::make_shared<requestError>(e->Code, e->Message));
    }
    return r;
  };
}

}  // namespace quelt::tui
