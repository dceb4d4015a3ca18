// The agent's registries of steer boxes and the decisions about exact steers.
//
// Two maps: `steer` gives the box of the turn now running in each session (plain steers go
// there), and `steerRuns` gives every box whose run may still be steered or whose receipts are
// still kept, by session and run id (exact steers and their queries go there; at most
// kMaxSteerRuns boxes). An exact steer is decided entirely under the agent's run lock: whether
// this runtime is addressed, whether the run is current and steerable, whether the client message
// id is already known (the same content gets the same receipt back, other content is a
// conflict), and the receipt limits.
//
// Owned by the Agent beside its RunControl, whose in-flight lock it borrows. Lock order: the
// in-flight lock, then steerMu_, or the in-flight lock, then a box's mutex; steerMu_ and a box's
// mutex are never held together.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/run/run_control.h"
#include "agent/services/runtime_adapter.h"
#include "agent/steer/steer_box.h"
#include "base/context.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "protocol/conversation_ops.h"
#include "protocol/turn_events.h"

namespace quelt::agent {

inline constexpr size_t kMaxSteerRuns = 1024;
inline constexpr size_t kMaxSteerReceiptsPerRun = 256;
inline constexpr size_t kMaxSteerReceipts = 4096;
inline constexpr size_t kMaxClientMessageIDBytes = 256;
// How long the attachments of one steer may take to prepare.
inline constexpr std::chrono::seconds kSteerAttachmentTimeout{15};

// What an exact steer needs to know of the runtime it reached.
struct SteerRuntime {
  // The hosted ("web") runtime profile.
  bool web = false;
  // This runtime's instance id; absent without maintenance control.
  std::optional<std::string> instanceID;
};

// An exact steer: one with a run id or an instance id (blanks count) or a query.
bool isExactSteer(const protocol::OpSteer& op);

// The attachments of a steer made usable in the run's workspace, within kSteerAttachmentTimeout.
// A runtime that needs a sandbox uses the box's bound turn context ("steer has no active
// workspace" without a box, "steer workspace is not ready" before it was bound); others a fresh
// context. No attachments, or no adapter: the attachments unchanged.
Result<AttachmentList> prepareSteerAttachments(const RuntimeAdapter* adapter,
                                               const std::shared_ptr<steerBox>& box,
                                               AttachmentList attachments);

// Stores in the box the turn context that prepares later steers' attachments: the adapter's
// binding for the user and session, or the given context without an adapter; none when the
// runtime needs a sandbox and the turn has no user. The context must not carry the box itself
// (bind before contextWithSteerBox), or neither would ever be freed.
void bindSteerAttachmentContext(const Context& ctx, const std::shared_ptr<steerBox>& box,
                                const RuntimeAdapter* adapter, std::string_view user_id,
                                std::string_view session_id);

class SteerRegistry {
 public:
  explicit SteerRegistry(RunControl& control);
  SteerRegistry(const SteerRegistry&) = delete;
  SteerRegistry& operator=(const SteerRegistry&) = delete;

  // Opens the run's box (made on first use and kept by the owner) and registers it in both maps;
  // none when the owner is no longer the session's current owner.
  std::shared_ptr<steerBox> bindRunSteerBoxLocked(const std::string& sid,
                                                  const std::shared_ptr<inFlightTurn>& owner)
      QUELT_REQUIRES(inFlightMu_);
  // The box of the turn now running in the session, if any.
  std::shared_ptr<steerBox> steerBoxFor(std::string_view sid) const QUELT_EXCLUDES(steerMu_);
  // Removes the session's entry when it is this box; true when it was.
  bool forgetSessionBox(std::string_view sid, const std::shared_ptr<steerBox>& box)
      QUELT_EXCLUDES(steerMu_);
  // forgetSessionBox, then seals the box and gives what was queued.
  std::vector<steerInput> dropSteerBox(std::string_view sid, const std::shared_ptr<steerBox>& box)
      QUELT_EXCLUDES(steerMu_);

  // Settles the box of a run that has left the live states and runs nothing any more: closed,
  // queue dropped, queued receipts "unapplied", kept for kSteerReceiptRetention.
  void settleRunSteerLocked(inFlightTurn& owner) QUELT_REQUIRES(inFlightMu_);
  // Settles the boxes of current runs that ended and forgets boxes whose retention passed.
  void pruneSteerReceiptsLocked(const Time& now) QUELT_REQUIRES(inFlightMu_);

  // The acknowledgement of an exact steer whose attachments are already prepared; takes the
  // in-flight lock.
  protocol::EventSteerAck exactSteerReceiptPrepared(const protocol::OpSteer& op,
                                                    const std::string& op_id,
                                                    const AttachmentList& prepared,
                                                    const SteerRuntime& runtime)
      QUELT_EXCLUDES(inFlightMu_);

  // The acknowledgement of every exact steer. A runtime that needs a sandbox first asks whether
  // the run would take the steer, then prepares its attachments in the run's workspace, then
  // decides again with them; others decide with the attachments as sent.
  protocol::EventSteerAck exactSteerReceipt(const protocol::OpSteer& op, const std::string& op_id,
                                            const RuntimeAdapter* adapter,
                                            const SteerRuntime& runtime)
      QUELT_EXCLUDES(inFlightMu_, steerMu_);

  // A run that had not started moved to another session: its box follows it in both maps.
  void moveRunSteerBoxLocked(const std::string& from, const std::string& to,
                             const inFlightTurn& owner) QUELT_REQUIRES(inFlightMu_)
      QUELT_EXCLUDES(steerMu_);

  size_t registeredRunsLocked() const QUELT_REQUIRES(inFlightMu_) { return steerRuns_.size(); }
  Mutex& inFlightMu() const QUELT_RETURN_CAPABILITY(inFlightMu_) { return inFlightMu_; }
  // Tells the analysis that the caller holds the in-flight lock under another name.
  void assertInFlightHeld() const QUELT_ASSERT_CAPABILITY(inFlightMu_) {}

 private:
  using RunKey = std::pair<std::string, std::string>;  // session id, run id

  RunControl& control_;
  Mutex& inFlightMu_;
  mutable Mutex steerMu_;
  std::map<std::string, std::shared_ptr<steerBox>, std::less<>> steer_ QUELT_GUARDED_BY(steerMu_);
  std::map<RunKey, std::shared_ptr<steerBox>> steerRuns_ QUELT_GUARDED_BY(inFlightMu_);
};

}  // namespace quelt::agent
