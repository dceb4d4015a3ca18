/*
 * Validates, digests and measures conversation checkpoints, and tells stored deltas from
 * snapshots. Validate works from the cheap checks to the costly one: version, identities, the
 * messages of both lists, then the digest recomputed and compared with Head. FitsTransfer adds up
 * encoded sizes message by message, so it can stop early.
 */
#include "conversation/replica.h"

#include <algorithm>
#include <array>

#include "base/format.h"
#include "conversation/transfer_size.h"

namespace quelt::conversation {
namespace {

constexpr size_t kMaxIdentityBytes = 256;
constexpr std::array<std::string_view, 6> kRoles = {"system", "user",       "assistant",
                                                    "tool",   "bio_action", "bio_observation"};
// Matched byte for byte without parsing, so a space after the brace or another key in front makes
// a payload count as a snapshot.
constexpr std::string_view kDeltaPrefix = R"({"delta_format":)";

bool ValidIdentity(const std::string& id) { return !id.empty() && id.size() <= kMaxIdentityBytes; }

Error ValidateMessage(const Message& m, int64_t schema_version) {
  // Schema version 1 has no references, so even well-formed ones are refused.
  if (schema_version == 1 && !m.References.empty()) return ErrProtocol;
  if (Error err = ValidateReferences(m.References)) return err;
  if (!IsConversationRole(m.Role)) {
    return Errorf("unsupported conversation role %q", m.Role);
  }
  return {};
}

Error ValidateMessages(const std::optional<std::vector<Message>>& list, int64_t schema_version) {
  // An absent list is valid, as is an empty one.
  if (!list) return {};
  for (const Message& m : *list) {
    if (Error err = ValidateMessage(m, schema_version)) return err;
  }
  return {};
}

}  // namespace

bool IsConversationRole(std::string_view role) {
  return std::find(kRoles.begin(), kRoles.end(), role) != kRoles.end();
}

Result<std::string> Snapshot::Digest() const {
  // Head cannot cover itself, so it is cleared on a copy. The "head" key is still encoded, as an
  // empty string.
  Snapshot headless = *this;
  headless.Head.clear();
  return json::CanonicalDigest(headless);
}

Error Snapshot::Validate() const {
  if (SchemaVersion != 1 && SchemaVersion != 2) return ErrProtocol;
  if (!ValidIdentity(OperationID) || !ValidIdentity(ConversationID) || !ValidIdentity(SourceID)) {
    return NewError("invalid conversation checkpoint identity");
  }
  if (Error err = ValidateMessages(Current, SchemaVersion)) return err;
  if (Error err = ValidateMessages(Archive, SchemaVersion)) return err;
  // Comes last because it encodes the whole checkpoint.
  QUELT_ASSIGN_OR_RETURN(std::string digest, Digest());
  if (digest != Head) return NewError("conversation checkpoint digest mismatch");
  return {};
}

Result<bool> Snapshot::FitsTransfer() const {
  QUELT_ASSIGN_OR_RETURN(TransferSize size, TransferSize::ForHeader(*this));
  ListSize& current = size.current();
  ListSize& archive = size.archive();
  // Presence is marked apart from the messages, since an empty list encodes as [] and an absent
  // one as null.
  if (Current) current.MarkPresent();
  if (Archive) archive.MarkPresent();
  for (const auto& [list, acc] : {std::pair{&Current, &current}, std::pair{&Archive, &archive}}) {
    if (!*list) continue;
    for (const Message& m : **list) {
      QUELT_ASSIGN_OR_RETURN(int64_t n, MessageBytes(m));
      acc->Add(n, 1);
      // Tested after each message, so at most one message is encoded past the limit.
      if (size.Exceeds()) return false;
    }
  }
  // Still needed when neither list has messages, as the loop then never tests the size.
  return !size.Exceeds();
}

bool IsDelta(std::string_view payload) { return payload.starts_with(kDeltaPrefix); }

// The JSON codecs of the records in "conversation/replica.h", compiled once here.
QUELT_JSON_INSTANTIATE(Message);
QUELT_JSON_INSTANTIATE(Snapshot);
QUELT_JSON_INSTANTIATE(Segment);
QUELT_JSON_INSTANTIATE(Delta);
QUELT_JSON_INSTANTIATE(Receipt);
QUELT_JSON_INSTANTIATE(Policy);
QUELT_JSON_INSTANTIATE(RunPresence);
QUELT_JSON_INSTANTIATE(Heartbeat);

}  // namespace quelt::conversation
