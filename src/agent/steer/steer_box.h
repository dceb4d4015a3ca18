// Steering: text the user sends while a turn runs is not a new turn; it is queued in the steer box
// of the running run, and the turn loop folds the queue into the conversation as user messages at
// the start of its next iteration, or after a final answer, which then keeps the turn going.
//
// One box belongs to one run. Exact steers (addressed to a run, under a client message id) also
// leave a receipt in the box that says what became of them: "accepted" while queued, "unknown"
// while being written, then "applied", or "unapplied" when the run ended without them. A box
// whose run has ended is settled: closed, its queue dropped, its receipts kept for
// kSteerReceiptRetention so that a late query still finds them.
//
// The box is shared by the run owner, the agent's registries (steer_registry.h), the turn's
// context and the steer operations of other tasks; its mutex guards every field and is never held
// while anything is built, written or emitted.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "protocol/conversation_ops.h"
#include "protocol/conversation_records.h"
#include "provider/message.h"
#include "session/session.h"

namespace quelt::agent {

// Receipt statuses, and the two answers of an acknowledgement that has no receipt to report.
inline constexpr std::string_view kSteerAccepted = "accepted";
inline constexpr std::string_view kSteerUnknown = "unknown";
inline constexpr std::string_view kSteerApplied = "applied";
inline constexpr std::string_view kSteerUnapplied = "unapplied";
inline constexpr std::string_view kSteerNotReceived = "not_received";

// How long a settled box keeps its receipts.
inline constexpr std::chrono::seconds kSteerReceiptRetention{300};

// One queued steer.
struct steerInput {
  bool exact = false;
  std::string runID;  // the run an exact steer named; "" for a plain steer
  std::string renderedMarkdown;
  std::string text;                                     // as sent, not trimmed
  std::vector<protocol::Attachment> attachments;        // prepared for the runtime
  std::vector<protocol::Attachment> sourceAttachments;  // as the request sent them
  std::vector<protocol::CapabilitySelection> capabilitySelections;
  bool visible = false;
  std::string clientMessageID;  // trimmed
};

// What became of one exact steer. The digest identifies its content (steerDigest).
struct steerReceipt {
  std::string digest;
  std::string status;
  bool visible = false;
};

// The digest of an exact steer's content: rendered markdown, text, the attachments as sent,
// capability selections and visible flag. Only compared within one process.
std::string steerDigest(const protocol::OpSteer& op);

class steerBox {
 public:
  explicit steerBox(std::string run_id) : runID_(std::move(run_id)) {}
  steerBox(const steerBox&) = delete;
  steerBox& operator=(const steerBox&) = delete;

  // The run the box belongs to; "" for a turn without a run id. Never changes.
  const std::string& runID() const { return runID_; }

  // Appends to the queue while the box is open; false when it is closed.
  bool tryAppend(steerInput input) QUELT_EXCLUDES(mu_);
  // Takes the whole queue; the box stays open.
  std::vector<steerInput> drain() QUELT_EXCLUDES(mu_);
  // Takes the whole queue; an empty queue closes the box, so nothing can arrive after the turn's
  // last look.
  std::vector<steerInput> drainOrSeal() QUELT_EXCLUDES(mu_);
  // Closes the box and takes the whole queue.
  std::vector<steerInput> seal() QUELT_EXCLUDES(mu_);
  // Closes the box at the end of a turn of a run that may resume: exact steers stay queued for
  // the resumed turn, the plain ones are taken (in order).
  std::vector<steerInput> pauseExact() QUELT_EXCLUDES(mu_);
  // Opens the box for a turn of its run and clears a settling expiry.
  void reopen() QUELT_EXCLUDES(mu_);
  bool isOpen() const QUELT_EXCLUDES(mu_);

  // Sets the receipt named by the message's "client_message_id" to status; an "applied" receipt
  // stays applied. Nothing without such a receipt.
  void setApplication(std::string_view status, const provider::Message& user) QUELT_EXCLUDES(mu_);

  // The turn context that prepares later steers' attachments for the run's workspace; dropped
  // when the box closes and bound again by the next turn.
  void setAttachmentContext(std::optional<Context> ctx) QUELT_EXCLUDES(mu_);
  std::optional<Context> attachmentContext() const QUELT_EXCLUDES(mu_);

  // --- Receipts (steer_registry.h decides under the agent's run lock) ---------------------------
  // The receipt stored under the client message id, if any.
  std::optional<steerReceipt> receipt(const std::string& client_message_id) const
      QUELT_EXCLUDES(mu_);
  size_t receiptCount() const QUELT_EXCLUDES(mu_);
  // Whether settling gave the box an expiry time.
  bool settled() const QUELT_EXCLUDES(mu_);
  // Stores an "accepted" receipt and queues the exact steer, in one step; false (and nothing
  // stored) when the box is closed.
  bool acceptExact(const std::string& client_message_id, steerReceipt receipt, steerInput input)
      QUELT_EXCLUDES(mu_);
  // Closes the box, drops its queue, turns "accepted" receipts into "unapplied" and starts the
  // retention from now (once).
  void settle(const Time& now) QUELT_EXCLUDES(mu_);
  // True once the retention has passed; the receipts are then forgotten.
  bool expireAt(const Time& now) QUELT_EXCLUDES(mu_);

 private:
  // A closed box takes nothing, so it lets go of the turn context too: that context may reach the
  // run's owner, which holds the box.
  void closeLocked() QUELT_REQUIRES(mu_);

  const std::string runID_;
  mutable Mutex mu_;
  std::optional<Context> attachmentContext_ QUELT_GUARDED_BY(mu_);
  std::map<std::string, steerReceipt, std::less<>> receipts_ QUELT_GUARDED_BY(mu_);
  Time expiresAt_ QUELT_GUARDED_BY(mu_);
  std::vector<steerInput> items_ QUELT_GUARDED_BY(mu_);
  bool active_ QUELT_GUARDED_BY(mu_) = false;
};

// One user message per steer, in queue order: the text and prepared attachments, the display
// metadata when the steer had attachments, the run id as ActivityRunID, and the markers
// "capability_selections", "rendered_markdown", "steer_hidden" and "client_message_id". The
// metadata map is never empty-and-absent: it exists on every message.
std::vector<provider::Message> steerToMessages(const std::vector<steerInput>& inputs);

// The text as markdown that shows it literally: each of \ * _ ` [ ] # > < + - . ! | ~ escaped with
// a backslash and each line feed made a hard line break.
std::string plainDisplayMarkdown(std::string_view text);

// The turn context carries its run's box; the user-turn dispatcher and a run's continuation put
// it there.
Context contextWithSteerBox(const Context& ctx, std::shared_ptr<steerBox> box);
std::shared_ptr<steerBox> steerBoxFromContext(const Context& ctx);

// The queued steers of the context's box as user messages: with final, the box closes when the
// queue is empty (the turn's last look); without a box, none.
std::vector<provider::Message> drainSteerFromContext(const Context& ctx, bool final);

}  // namespace quelt::agent
