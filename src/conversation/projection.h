// Moving conversations between provider messages and synced messages. Projection replaces
// attachments and images by references and refuses, as a whole, anything that may not leave the
// device; restoring turns references back into text telling the model the content stayed on the
// source computer, or puts back the local original where it is still at hand.
#pragma once

#include <span>
#include <vector>

#include "base/result.h"
#include "conversation/reference.h"
#include "conversation/replica.h"
#include "provider/message.h"

namespace quelt::conversation {

// The synced form of messages under policy. Fails with ErrLocalOnly when the policy is not
// enabled, ErrRestrictedContent for a message that must stay local (marked so, a tool exchange
// the policy keeps back, content references cannot name), "too many attachment references", or
// "unsupported conversation role %q". A failure returns no messages.
Result<std::vector<Message>> Project(std::span<const provider::Message> messages,
                                     const Policy& policy);

// Provider messages for synced messages; a message with references says in its text that their
// content stays on the source computer and records them in its metadata.
std::vector<provider::Message> Restore(std::span<const Message> messages);

// Restore, except that a synced message with references that one of the candidates projects to
// exactly is replaced by that candidate, real attachments included. Later candidates win.
std::vector<provider::Message> RestoreWithOriginals(
    std::span<const Message> messages, std::span<const std::vector<provider::Message>> candidates);

}  // namespace quelt::conversation
