// Folding the steers a running turn received into its conversation.
#pragma once

#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "provider/message.h"
#include "session/session.h"

namespace quelt::agent {

// Folds steer messages into the turn: each is marked "unknown", appended to the history and the
// session, then marked "applied" and announced with "steer_applied". A failed append stops: the
// message counts as applied only when the session's archive shows it stored (same client message
// id, run id and content); every later message becomes "unapplied", and the error is returned.
Error appendSteerMessages(const Context& ctx, session::Session* session,
                          std::vector<provider::Message>& history,
                          const std::vector<provider::Message>& steers);

}  // namespace quelt::agent
