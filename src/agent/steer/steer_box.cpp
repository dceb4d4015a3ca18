/*
 * Queues the steers of one run, keeps receipts for its exact steers, and turns what is taken out
 * into user messages. Steers enter through tryAppend or acceptExact, which refuse while the box is
 * closed; a new box starts closed, so reopen has to come first. The draining calls differ in
 * whether they close the box and in what they leave queued. The turn reaches its box through the
 * context, and messages are built from the drained steers after the box's lock is released.
 */
#include "agent/steer/steer_box.h"

#include <utility>

#include "agent/turn/user_message.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"

namespace quelt::agent {

namespace {

// The content of an exact steer that its receipt identifies. Field names are the digest's keys.
struct steerDigestRecord {
  std::string Rendered;
  std::string Text;
  std::optional<std::vector<protocol::Attachment>> Attachments;
  std::optional<std::vector<protocol::CapabilitySelection>> Capabilities;
  bool Visible = false;
};
QUELT_JSON_RECORD(steerDigestRecord, (Rendered, "Rendered"), (Text, "Text"),
                  (Attachments, "Attachments"), (Capabilities, "Capabilities"),
                  (Visible, "Visible"));

// Only the address matters, as the context key; the value is not read.
const int steerBoxKey = 0;

// A failed encoding becomes a JSON null, so the metadata entry still holds valid JSON.
json::RawMessage rawJSON(const auto& value) {
  Result<std::string> encoded = json::Marshal(value);
  return json::RawMessage(encoded.ok() ? std::move(*encoded) : std::string("null"));
}

}  // namespace

// Text and markdown go in untrimmed, so a resend under the same client message id that differs by
// one trailing space gets another digest and is refused as a conflict.
std::string steerDigest(const protocol::OpSteer& op) {
  steerDigestRecord record{.Rendered = op.RenderedMarkdown, .Text = op.Text, .Visible = op.Visible};
  if (!op.Attachments.empty()) record.Attachments = op.Attachments;
  if (!op.CapabilitySelections.empty()) record.Capabilities = op.CapabilitySelections;
  Result<std::string> encoded = json::Marshal(record);
  return Sha256(encoded.ok() ? *encoded : std::string());
}

bool steerBox::tryAppend(steerInput input) {
  MutexLock lock(mu_);
  if (!active_) return false;
  items_.push_back(std::move(input));
  return true;
}

std::vector<steerInput> steerBox::drain() {
  MutexLock lock(mu_);
  return std::exchange(items_, {});
}

std::vector<steerInput> steerBox::drainOrSeal() {
  MutexLock lock(mu_);
  // The empty test and the closing share one lock, so no steer slips in between. With two steers
  // queued, the first call returns both and leaves the box open; a second call with nothing new
  // returns none and closes it.
  if (items_.empty()) closeLocked();
  return std::exchange(items_, {});
}

std::vector<steerInput> steerBox::seal() {
  MutexLock lock(mu_);
  closeLocked();
  return std::exchange(items_, {});
}

std::vector<steerInput> steerBox::pauseExact() {
  MutexLock lock(mu_);
  closeLocked();
  std::vector<steerInput> plain;
  std::vector<steerInput> exact;
  // Order is kept within both groups: a queue of exact A, plain B, exact C returns B and leaves A,
  // C for the first drain after reopen.
  for (steerInput& input : items_) (input.exact ? exact : plain).push_back(std::move(input));
  items_ = std::move(exact);
  return plain;
}

void steerBox::closeLocked() {
  active_ = false;
  attachmentContext_.reset();
}

void steerBox::reopen() {
  MutexLock lock(mu_);
  active_ = true;
  // A zero time means not settled; a leftover expiry would let expireAt clear the receipts of a
  // run that is going again.
  expiresAt_ = Time();
}

bool steerBox::isOpen() const {
  MutexLock lock(mu_);
  return active_;
}

void steerBox::setApplication(std::string_view status, const provider::Message& user) {
  const std::string id = std::string(TrimSpace(user.MetadataString("client_message_id")));
  if (id.empty()) return;
  MutexLock lock(mu_);
  auto it = receipts_.find(id);
  // Applied is final, so a late status cannot take it back.
  if (it == receipts_.end() || it->second.status == kSteerApplied) return;
  it->second.status = std::string(status);
}

void steerBox::setAttachmentContext(std::optional<Context> ctx) {
  MutexLock lock(mu_);
  attachmentContext_ = std::move(ctx);
}

std::optional<Context> steerBox::attachmentContext() const {
  MutexLock lock(mu_);
  return attachmentContext_;
}

std::optional<steerReceipt> steerBox::receipt(const std::string& client_message_id) const {
  MutexLock lock(mu_);
  auto it = receipts_.find(client_message_id);
  if (it == receipts_.end()) return std::nullopt;
  return it->second;
}

size_t steerBox::receiptCount() const {
  MutexLock lock(mu_);
  return receipts_.size();
}

bool steerBox::settled() const {
  MutexLock lock(mu_);
  return !expiresAt_.IsZero();
}

bool steerBox::acceptExact(const std::string& client_message_id, steerReceipt receipt,
                           steerInput input) {
  MutexLock lock(mu_);
  if (!active_) return false;
  // Replaces an earlier receipt of the same id, so the caller looks for one first.
  receipts_[client_message_id] = std::move(receipt);
  items_.push_back(std::move(input));
  return true;
}

void steerBox::settle(const Time& now) {
  MutexLock lock(mu_);
  closeLocked();
  items_.clear();
  for (auto& [id, receipt] : receipts_) {
    if (receipt.status == kSteerAccepted) receipt.status = std::string(kSteerUnapplied);
  }
  // Pruning can settle the same box repeatedly, and only the first call sets the expiry: settled
  // at second 0, it expires at 300 even if settled again at 200.
  if (expiresAt_.IsZero()) expiresAt_ = now.Add(kSteerReceiptRetention);
}

bool steerBox::expireAt(const Time& now) {
  MutexLock lock(mu_);
  if (expiresAt_.IsZero() || now.Before(expiresAt_)) return false;
  receipts_.clear();
  return true;
}

std::vector<provider::Message> steerToMessages(const std::vector<steerInput>& inputs) {
  std::vector<provider::Message> out;
  out.reserve(inputs.size());
  for (const steerInput& input : inputs) {
    provider::Message m = buildUserMessageForWorkspace(input.text, input.attachments, "");
    // Replaces the whole map, so it has to precede the single keys below or they would be lost.
    if (!input.sourceAttachments.empty()) {
      m.Metadata = userDisplayMetadata(input.text, input.sourceAttachments)
                       .value_or(std::map<std::string, json::RawMessage>{});
    }
    m.ActivityRunID = input.runID;
    if (!input.capabilitySelections.empty()) {
      m.Metadata["capability_selections"] = rawJSON(input.capabilitySelections);
    }
    if (!input.renderedMarkdown.empty()) {
      m.Metadata["rendered_markdown"] = rawJSON(input.renderedMarkdown);
    }
    if (!input.visible) m.Metadata["steer_hidden"] = json::RawMessage(std::string("true"));
    if (std::string id(TrimSpace(input.clientMessageID)); !id.empty()) {
      m.Metadata["client_message_id"] = rawJSON(id);
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::string plainDisplayMarkdown(std::string_view text) {
  static constexpr std::string_view kEscaped = "\\*_`[]#><+-.!|~";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      // Two spaces before a line feed make the markdown hard break.
      out += "  \n";
      continue;
    }
    if (kEscaped.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

Context contextWithSteerBox(const Context& ctx, std::shared_ptr<steerBox> box) {
  return WithValue(ctx, &steerBoxKey, std::move(box));
}

std::shared_ptr<steerBox> steerBoxFromContext(const Context& ctx) {
  const auto* box = ctx.ValueAs<std::shared_ptr<steerBox>>(&steerBoxKey);
  return box ? *box : nullptr;
}

std::vector<provider::Message> drainSteerFromContext(const Context& ctx, bool final) {
  std::shared_ptr<steerBox> box = steerBoxFromContext(ctx);
  if (!box) return {};
  return steerToMessages(final ? box->drainOrSeal() : box->drain());
}

}  // namespace quelt::agent
