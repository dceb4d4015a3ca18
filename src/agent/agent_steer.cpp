// The agent's side of steering: the "steer" operation, the binding of a run's box to its turn and
// what happens to steers still queued when a turn ends (steer_box.h, steer_registry.h).
#include <utility>

#include "agent/agent.h"
#include "agent/logs/chat_log.h"
#include "agent/steer/steer_box.h"
#include "agent/steer/steer_registry.h"
#include "base/log.h"
#include "base/strings.h"

namespace quelt::agent {

namespace {

// Puts a blank line between parts and nothing at either end: {"a", "b"} gives "a\n\nb" and an
// empty list gives "". An empty part is not skipped, so its separators stay in the result.
std::string joinParagraphs(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += parts[i];
  }
  return out;
}

}  // namespace

// Takes inFlightMu_ itself, because the registry's Locked call and its assertion both expect that
// lock to be held while the box is bound to the owner.
std::shared_ptr<steerBox> Agent::bindRunSteerBox(const std::string& sid,
                                                 const std::shared_ptr<inFlightTurn>& owner) {
  MutexLock lock(inFlightMu_);
  steerRegistry_->assertInFlightHeld();
  return steerRegistry_->bindRunSteerBoxLocked(sid, owner);
}

std::shared_ptr<steerBox> Agent::steerBoxFor(std::string_view sid) const {
  return steerRegistry_->steerBoxFor(sid);
}

// The instance ID comes from a Locked accessor, so it is read and copied into the result under
// inFlightMu_; the caller gets a snapshot.
SteerRuntime Agent::steerRuntimeInfo() const {
  MutexLock lock(inFlightMu_);
  return SteerRuntime{.web = runtimeProfile_ == kRuntimeProfileWeb,
                      .instanceID = maintenance_->runtimeInstanceIDLocked()};
}

// Answers each steer exactly once, whichever path it takes. An exact steer gets its receipt from
// the registry. For the others Folded tells the caller whether a running turn took the text; if it
// stays false, starting a new turn is left to the caller.
void Agent::dispatchSteer(const protocol::OpSteer& op, const std::string& id) {
  if (isExactSteer(op)) {
    auto ack = std::make_shared<protocol::EventSteerAck>(exactSteerReceipt(op, id));
    answer(std::move(ack));
    return;
  }
  auto ack = std::make_shared<protocol::EventSteerAck>();
  ack->ID = id;
  ack->Visible = op.Visible;
  // The trimmed ID goes into both the ack and the queued steer, so " cm-1 " is "cm-1" in both
  // places.
  ack->ClientMessageID = std::string(TrimSpace(op.ClientMessageID));
  // Blank text alone is no reason to stop: a steer with attachments and no text goes on to the
  // box.
  if (TrimSpace(op.Text).empty() && op.Attachments.empty()) {
    answer(std::move(ack));
    return;
  }
  std::shared_ptr<steerBox> box = steerRegistry_->steerBoxFor(op.SessionID);
  if (box) {
    // Attachments are prepared before anything is queued, so a failure here leaves the box without
    // a half-usable steer.
    Result<AttachmentList> prepared = prepareSteerAttachments(nullptr, box, op.Attachments);
    if (!prepared.ok()) {
      ack->Code = "INVALID_ATTACHMENT";
      ack->Status = std::string(kSteerNotReceived);
      answer(std::move(ack));
      return;
    }
    // Finding a box does not settle the matter; the result of tryAppend does. Both attachment
    // lists are kept: the prepared one for the running turn, and the source one for
    // resubmitStrandedSteers, which builds a fresh operation from it.
    ack->Folded = box->tryAppend(steerInput{.renderedMarkdown = op.RenderedMarkdown,
                                            .text = op.Text,
                                            .attachments = std::move(*prepared),
                                            .sourceAttachments = op.Attachments,
                                            .capabilitySelections = op.CapabilitySelections,
                                            .visible = op.Visible,
                                            .clientMessageID = ack->ClientMessageID});
  }
  if (ack->Folded) {
    if (runtimeProfile_ != kRuntimeProfileWeb) {
      chatLog(SessionWorkspace(op.SessionID), "STEER",
              Sprintf("folded into in-flight turn: %s", op.Text));
    }
  } else {
    log::Info("steer had no steerable turn; caller will start a new one", "session", op.SessionID);
  }
  answer(std::move(ack));
}

// steerRuntimeInfo() takes and releases inFlightMu_ while the arguments are evaluated, so this
// method does not hold that lock when it enters the registry.
protocol::EventSteerAck Agent::exactSteerReceipt(const protocol::OpSteer& op,
                                                 const std::string& id) {
  // The agent runs no sandbox adapter yet: attachments are used where they are.
  return steerRegistry_->exactSteerReceipt(op, id, nullptr, steerRuntimeInfo());
}

// Taking comes first and returns before the resubmit starts, so the inFlightMu_ lock held while
// taking is gone by the time Submit is called.
void Agent::finishSteerTurn(const protocol::OpUserTurn& op, const std::shared_ptr<steerBox>& box,
                            bool interrupted, const std::shared_ptr<inFlightTurn>& owner) {
  resubmitStrandedSteers(op, takeStrandedSteers(op.SessionID, box, owner), interrupted);
}

// Empties the box of an ended turn. A box without a run ID is simply dropped from the registry;
// one with a run ID is detached and paused under inFlightMu_. No box means nothing to take.
std::vector<steerInput> Agent::takeStrandedSteers(const std::string& sid,
                                                  const std::shared_ptr<steerBox>& box,
                                                  const std::shared_ptr<inFlightTurn>& owner) {
  if (!box) return {};
  if (box->runID().empty()) return steerRegistry_->dropSteerBox(sid, box);
  MutexLock lock(inFlightMu_);
  runControl_->assertInFlightHeld();
  // If the session already belongs to another turn, the registry entry is left alone and nothing
  // is taken. A null owner skips this check.
  if (owner && runControl_->ownerLocked(sid) != owner) return {};
  steerRegistry_->forgetSessionBox(sid, box);
  return box->pauseExact();
}

// Merges all the stranded steers into one follow-up turn that keeps the ended turn's session,
// model, permissions and channel. Steers of an interrupted turn are logged and dropped instead, so
// an interruption does not start new work.
void Agent::resubmitStrandedSteers(const protocol::OpUserTurn& op, std::vector<steerInput> taken,
                                   bool interrupted) {
  if (taken.empty()) return;
  if (interrupted) {
    log::Info("dropping steer folded into an interrupted turn", "session", op.SessionID, "count",
              taken.size());
    return;
  }
  log::Warn("re-dispatching steer stranded by turn end as a new turn", "session", op.SessionID,
            "count", taken.size());
  auto next = std::make_unique<protocol::OpUserTurn>();
  // Derived from the ended turn's ID, so "u1" is followed by "steer_followup_u1" and listeners can
  // tell the two apart.
  next->ID = "steer_followup_" + op.ID;
  next->SessionID = op.SessionID;
  next->Model = op.Model;
  next->ReasoningEffort = op.ReasoningEffort;
  next->PermissionMode = op.PermissionMode;
  next->WorkspaceOverride = op.WorkspaceOverride;
  next->RequireExistingWorkspace = op.RequireExistingWorkspace;
  next->Channel = op.Channel;
  next->ChatID = op.ChatID;
  next->UserID = op.UserID;
  next->PeerKind = op.PeerKind;
  // One steer with rendered markdown is enough to need a rendered text for the whole turn. The
  // others then contribute their plain text converted for display, so no paragraph is missing; if
  // none has any, RenderedMarkdown stays unset.
  bool any_rendered = false;
  std::vector<std::string> texts, rendered;
  for (steerInput& in : taken) {
    texts.push_back(in.text);
    if (!in.renderedMarkdown.empty()) any_rendered = true;
    rendered.push_back(in.renderedMarkdown.empty() ? plainDisplayMarkdown(in.text)
                                                   : in.renderedMarkdown);
    for (auto& a : in.sourceAttachments) next->Attachments.push_back(std::move(a));
    for (auto& c : in.capabilitySelections) next->CapabilitySelections.push_back(std::move(c));
  }
  next->Text = joinParagraphs(texts);
  if (any_rendered) next->RenderedMarkdown = joinParagraphs(rendered);
  // The parameters are copied before the flag is added, so the ended turn's operation stays as it
  // was. The flag replaces an entry of the same name.
  next->Params = op.Params;
  next->Params["file_change_set_continuation"] = json::RawMessage(std::string("true"));
  // A failed submit ends in this warning; the method returns nothing for the caller to act on.
  if (Error err = Submit(Background(), std::move(next))) {
    log::Warn("steer follow-up submit failed", "session", op.SessionID, "error", err.Message());
  }
}

}  // namespace quelt::agent
