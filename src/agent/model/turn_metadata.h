// The session's model choice that every user turn writes before it runs: the model and reasoning
// effort the session uses from now on, its collaboration mode, a title for a session without one,
// and the reset of the usage counters when the model changes.
//
// updateSessionTurnMetadata applies the rules to a record in memory (a message edit runs it inside
// the store's own metadata replacement); resolveSessionTurnMetadata commits them to a session in
// one metadata update, under the session's metadata lock, so two devices racing to set the model
// see each other's choice.
#pragma once

#include <string_view>
#include <vector>

#include "agent/model/provider_state.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "session/metadata.h"
#include "session/session.h"

namespace quelt::agent {

// The rules under which a turn may set the session's model.
struct sessionModelPolicy {
  std::string collaborationMode;
  // Set the model only when the session has none yet (and then only to "auto").
  bool ifEmpty = false;
  // The remote-runtime policy applies (account provider without a catalogue).
  bool sshHalvikAI = false;
  providerRuntimeSnapshot runtime;
};

// Changes metadata in place; on error the record may be partly changed and is to be discarded.
// policies holds at most one policy; none stands for the zero policy.
Error updateSessionTurnMetadata(session::SessionMetadata& metadata, std::string_view default_model,
                                std::string_view requested_model, std::string_view requested_effort,
                                std::string_view title,
                                const std::vector<sessionModelPolicy>& policies);

// updateSessionTurnMetadata committed to the session (no mutation id); the committed metadata, or
// the rules' or the store's error (nothing committed then).
Result<session::SessionMetadata> resolveSessionTurnMetadata(
    const Context& ctx, session::Session& session, std::string_view default_model,
    std::string_view requested_model, std::string_view requested_effort, std::string_view title,
    const std::vector<sessionModelPolicy>& policies);

}  // namespace quelt::agent
