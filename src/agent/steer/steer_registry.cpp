/*
 * Decides which box an exact steer may enter and answers it with an acknowledgement. Two indexes
 * point at the boxes: steerRuns_, by session and run, finds receipts even after the turn has
 * ended, while steer_, by session alone, finds the box bound last. bindRunSteerBoxLocked fills
 * both, and pruning removes a box from steerRuns_ once its receipts expire. The run lock is taken
 * before steerMu_, and a box's own mutex is taken inside either. Attachments for a sandbox are
 * prepared without the run lock, so such a steer is checked once before and once after.
 */
#include "agent/steer/steer_registry.h"

#include <utility>

#include "agent/run/run_control_journal.h"
#include "agent/run/run_session_id.h"
#include "base/strings.h"

namespace quelt::agent {

namespace {

// The journal record of the owner's run `run_id`, if the journal holds one.
const protocol::RunState* journalRun(const inFlightTurn& owner, const std::string& run_id) {
  if (!owner.ledger.Runs) return nullptr;
  auto it = owner.ledger.Runs->find(run_id);
  return it == owner.ledger.Runs->end() ? nullptr : &it->second;
}

bool runIsLive(const inFlightTurn& owner, const std::string& run_id) {
  const protocol::RunState* run = journalRun(owner, run_id);
  return run != nullptr && isLiveRunState(run->State);
}

// Whether a new steer can still reach the owner's turn.
bool steerable(const inFlightTurn& owner, const steerBox& box) {
  const protocol::RunState* run = journalRun(owner, owner.runID);
  // The journal's view and the owner's flags must agree that the turn is running. The box is asked
  // as well because the turn's last look can close it while the other conditions still hold.
  return run != nullptr && run->State == kStateActive && owner.executing && !owner.rootFinished &&
         !owner.blockedErr && !run->CleanupPending && run->StartedAt != 0 && box.isOpen();
}

}  // namespace

// Tests the fields untrimmed: a run id of one space makes the steer exact, and the trimmed copy in
// exactSteerReceiptPrepared is then empty and refused as INVALID_STEER.
bool isExactSteer(const protocol::OpSteer& op) {
  return !op.RunID.empty() || !op.InstanceID.empty() || op.QueryOnly;
}

Result<AttachmentList> prepareSteerAttachments(const RuntimeAdapter* adapter,
                                               const std::shared_ptr<steerBox>& box,
                                               AttachmentList attachments) {
  if (attachments.empty()) return attachments;
  Context base = Background();
  // A sandbox needs the context of the running turn, which the box drops when it closes; other
  // adapters work from the background context. Either way the timeout bounds the preparation.
  if (adapter != nullptr && adapter->RequiresSandbox()) {
    if (!box) return NewError("steer has no active workspace");
    std::optional<Context> bound = box->attachmentContext();
    if (!bound) return NewError("steer workspace is not ready");
    base = *bound;
  }
  auto [ctx, cancel] = WithTimeout(base, kSteerAttachmentTimeout);
  Result<AttachmentList> prepared = prepareRuntimeAttachments(adapter, ctx, std::move(attachments));
  cancel();
  return prepared;
}

void bindSteerAttachmentContext(const Context& ctx, const std::shared_ptr<steerBox>& box,
                                const RuntimeAdapter* adapter, std::string_view user_id,
                                std::string_view session_id) {
  if (!box) return;
  std::optional<Context> bound;
  // Without a user id no sandbox context is bound, and later attachments fail with "steer
  // workspace is not ready".
  if (TrimSpace(user_id).empty() && adapter != nullptr && adapter->RequiresSandbox()) {
    bound = std::nullopt;
  } else if (adapter != nullptr) {
    bound = adapter->BindTurnContext(ctx, user_id, session_id);
  } else {
    bound = ctx;
  }
  box->setAttachmentContext(std::move(bound));
}

SteerRegistry::SteerRegistry(RunControl& control)
    : control_(control), inFlightMu_(control.inFlightMu()) {}

std::shared_ptr<steerBox> SteerRegistry::bindRunSteerBoxLocked(
    const std::string& sid, const std::shared_ptr<inFlightTurn>& owner) {
  control_.assertInFlightHeld();
  // An owner that has been replaced in the session must not take over the session's box.
  if (!owner || control_.ownerLocked(sid) != owner) return nullptr;
  pruneSteerReceiptsLocked(control_.clock().Now());
  if (!owner->steer) owner->steer = std::make_shared<steerBox>(owner->runID);
  std::shared_ptr<steerBox> box = owner->steer;
  box->reopen();
  const RunKey key{sid, box->runID()};
  auto it = steerRuns_.find(key);
  // A box already listed is kept even when the table is full. One left out for lack of room is
  // still found by steerBoxFor, but exact steers to its run are answered with STEER_CAPACITY.
  if ((it != steerRuns_.end() && it->second == box) || steerRuns_.size() < kMaxSteerRuns) {
    steerRuns_[key] = box;
  }
  MutexLock lock(steerMu_);
  steer_[sid] = box;
  return box;
}

std::shared_ptr<steerBox> SteerRegistry::steerBoxFor(std::string_view sid) const {
  MutexLock lock(steerMu_);
  auto it = steer_.find(sid);
  return it == steer_.end() ? nullptr : it->second;
}

bool SteerRegistry::forgetSessionBox(std::string_view sid, const std::shared_ptr<steerBox>& box) {
  MutexLock lock(steerMu_);
  auto it = steer_.find(sid);
  // The comparison keeps an ending turn from removing the box a newer turn has bound.
  if (it == steer_.end() || it->second != box) return false;
  steer_.erase(it);
  return true;
}

std::vector<steerInput> SteerRegistry::dropSteerBox(std::string_view sid,
                                                    const std::shared_ptr<steerBox>& box) {
  forgetSessionBox(sid, box);
  return box ? box->seal() : std::vector<steerInput>{};
}

void SteerRegistry::settleRunSteerLocked(inFlightTurn& owner) {
  if (!owner.steer || owner.executing) return;
  const protocol::RunState* run = journalRun(owner, owner.steer->runID());
  // A run that is live or awaiting cleanup keeps its queue and receipts as they are; a run missing
  // from the journal counts as ended.
  if (run != nullptr && (isLiveRunState(run->State) || run->CleanupPending)) return;
  owner.steer->settle(control_.clock().Now());
}

void SteerRegistry::pruneSteerReceiptsLocked(const Time& now) {
  control_.assertInFlightHeld();
  for (auto it = steerRuns_.begin(); it != steerRuns_.end();) {
    const auto& [sid, run_id] = it->first;
    if (std::shared_ptr<inFlightTurn> owner = control_.ownerLocked(sid);
        owner && owner->runID == run_id) {
      // Settling precedes the expiry test, so an ended run's retention starts here at the latest.
      // A box first settled in this pass survives it, since its expiry lies 300 seconds ahead.
      settleRunSteerLocked(*owner);
    }
    if (it->second->expireAt(now)) {
      it = steerRuns_.erase(it);
    } else {
      ++it;
    }
  }
}

protocol::EventSteerAck SteerRegistry::exactSteerReceiptPrepared(const protocol::OpSteer& op,
                                                                 const std::string& op_id,
                                                                 const AttachmentList& prepared,
                                                                 const SteerRuntime& runtime) {
  protocol::EventSteerAck ack;
  ack.ID = op_id;
  ack.RunID = std::string(TrimSpace(op.RunID));
  ack.InstanceID = std::string(TrimSpace(op.InstanceID));
  ack.ClientMessageID = std::string(TrimSpace(op.ClientMessageID));
  ack.Visible = op.Visible;
  ack.Status = std::string(kSteerNotReceived);
  // "not_received" says the steer was not queued; "unknown" is for cases where no receipt can be
  // consulted, so an earlier delivery cannot be ruled out.
  auto refuse = [&](std::string_view code, std::string_view status = kSteerNotReceived) {
    ack.Code = std::string(code);
    ack.Status = std::string(status);
    return ack;
  };

  const bool has_content = !TrimSpace(op.Text).empty() || !op.Attachments.empty();
  Result<std::string> sid = canonicalRunSessionID(op.SessionID);
  if (ack.RunID.empty() || (ack.InstanceID.empty() && !runtime.web) ||
      ack.ClientMessageID.empty() || ack.ClientMessageID.size() > kMaxClientMessageIDBytes ||
      (!op.QueryOnly && !has_content) || !sid.ok()) {
    return refuse("INVALID_STEER");
  }
  const bool web_without_instance = runtime.web && ack.InstanceID.empty();

  MutexLock lock(inFlightMu_);
  control_.assertInFlightHeld();
  if (!web_without_instance && (!runtime.instanceID || *runtime.instanceID != ack.InstanceID)) {
    return refuse("RUNTIME_MISMATCH", kSteerUnknown);
  }
  pruneSteerReceiptsLocked(control_.clock().Now());

  auto found = steerRuns_.find(RunKey{*sid, ack.RunID});
  std::shared_ptr<steerBox> box = found == steerRuns_.end() ? nullptr : found->second;
  std::shared_ptr<inFlightTurn> owner = control_.ownerLocked(*sid);

  if (!box) {
    if (web_without_instance && owner && !owner->runID.empty() && owner->runID != ack.RunID) {
      return refuse("RUN_MISMATCH", kSteerUnknown);
    }
    if (owner && owner->runID == ack.RunID && owner->executing && owner->steer) {
      return refuse("STEER_CAPACITY");
    }
    return refuse("STEER_RECEIPT_UNAVAILABLE", kSteerUnknown);
  }

  const std::string digest = steerDigest(op);
  // Receipts are looked up before the run's state, so a resend is never queued twice and still
  // learns its outcome after the run has ended. The same id with other content is a conflict; a
  // query without content asks by id alone.
  if (std::optional<steerReceipt> receipt = box->receipt(ack.ClientMessageID)) {
    const bool bare_query = op.QueryOnly && !has_content;
    if (!bare_query && receipt->digest != digest) return refuse("STEER_CONFLICT");
    ack.Folded = true;
    ack.Status = receipt->status;
    ack.Visible = receipt->visible;
    return ack;
  }
  // Comes before the settled test, so a web client without an instance id hears RUN_MISMATCH, not
  // RUN_ENDED, when another run is live in the session.
  if (web_without_instance && owner && owner->runID != ack.RunID &&
      runIsLive(*owner, owner->runID)) {
    return refuse("RUN_MISMATCH");
  }
  if (box->settled()) return refuse("RUN_ENDED");
  if (!owner || owner->runID != ack.RunID) return refuse("RUN_MISMATCH");
  if (!steerable(*owner, *box)) return refuse("RUN_NOT_STEERABLE");
  // No code and not folded means that the steer could be accepted now; exactSteerReceipt relies on
  // this answer.
  if (op.QueryOnly) return ack;

  size_t total = 0;
  for (const auto& [key, other] : steerRuns_) total += other->receiptCount();
  if (box->receiptCount() >= kMaxSteerReceiptsPerRun || total >= kMaxSteerReceipts) {
    return refuse("STEER_CAPACITY");
  }
  steerInput input{.exact = true,
                   .runID = ack.RunID,
                   .renderedMarkdown = op.RenderedMarkdown,
                   .text = op.Text,
                   .attachments = prepared,
                   .sourceAttachments = op.Attachments,
                   .capabilitySelections = op.CapabilitySelections,
                   .visible = op.Visible,
                   .clientMessageID = ack.ClientMessageID};
  // The turn can close the box with only the box's mutex held, so it may have closed since the
  // steerable check.
  if (!box->acceptExact(ack.ClientMessageID,
                        steerReceipt{digest, std::string(kSteerAccepted), op.Visible},
                        std::move(input))) {
    return refuse("RUN_NOT_STEERABLE");
  }
  ack.Folded = true;
  ack.Status = std::string(kSteerAccepted);
  return ack;
}

protocol::EventSteerAck SteerRegistry::exactSteerReceipt(const protocol::OpSteer& op,
                                                         const std::string& op_id,
                                                         const RuntimeAdapter* adapter,
                                                         const SteerRuntime& runtime) {
  const bool in_sandbox = adapter != nullptr && adapter->RequiresSandbox();
  if (op.QueryOnly || op.Attachments.empty() || !in_sandbox) {
    return exactSteerReceiptPrepared(op, op_id, op.Attachments, runtime);
  }
  protocol::OpSteer query = op;
  query.QueryOnly = true;
  // The query keeps text and attachments, so the digest is still compared, and a duplicate or a
  // refusal is answered without preparing anything.
  protocol::EventSteerAck probe = exactSteerReceiptPrepared(query, op_id, {}, runtime);
  if (probe.Folded || !probe.Code.empty()) return probe;
  std::shared_ptr<steerBox> box = steerBoxFor(op.SessionID);
  if (!box || box->runID() != op.RunID) {
    probe.Code = "RUN_NOT_STEERABLE";
    return probe;
  }
  Result<AttachmentList> prepared = prepareSteerAttachments(adapter, box, op.Attachments);
  if (!prepared.ok()) {
    probe.Code = "INVALID_ATTACHMENT";
    probe.Status = std::string(kSteerNotReceived);
    return probe;
  }
  // Repeats every check, because during preparation the run may have ended or the same id may have
  // been accepted.
  return exactSteerReceiptPrepared(op, op_id, *prepared, runtime);
}

void SteerRegistry::moveRunSteerBoxLocked(const std::string& from, const std::string& to,
                                          const inFlightTurn& owner) {
  if (!owner.steer) return;
  // The reference points into the box, which the owner keeps alive, so it outlasts the erased
  // entry.
  const std::string& run_id = owner.steer->runID();
  if (auto it = steerRuns_.find(RunKey{from, run_id});
      it != steerRuns_.end() && it->second == owner.steer) {
    steerRuns_.erase(it);
    steerRuns_[RunKey{to, run_id}] = owner.steer;
  }
  MutexLock lock(steerMu_);
  // Moved only if the session still points at this box; another turn's box stays where it is.
  if (auto it = steer_.find(from); it != steer_.end() && it->second == owner.steer) {
    steer_.erase(it);
    steer_[to] = owner.steer;
  }
}

}  // namespace quelt::agent
