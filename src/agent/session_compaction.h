// Manual compaction of a session's history: the user asks for the history to be summarised now
// instead of waiting for the automatic compaction ("compact_session"). The agent runs it as a short
// run of its own on the session (Agent::dispatchCompactSession), so it cannot overlap a turn;
// compactSessionNow is the work itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "provider/provider.h"
#include "session/session.h"

namespace quelt::agent {

inline const Error errCompactUnavailable = NewError("no model is configured to summarize with");

inline constexpr std::string_view kCompactUnsupportedMessage =
    "manual compaction is not available for cloud sessions";
inline constexpr std::string_view kCompactSessionBusyMessage =
    "the session is running or waiting for approval; compact it once it is idle";

struct SessionCompaction {
  int64_t tokensBefore = 0;
  int64_t tokensAfter = 0;
  bool compacted = false;
};

// Summarises the session's history and stores the result, unless it did not get any smaller.
// Histories of 20 messages or fewer are left alone without a model call. A failed summary leaves
// the session untouched and fails.
Result<SessionCompaction> compactSessionNow(const Context& ctx, session::Session& session,
                                            std::shared_ptr<provider::Provider> provider,
                                            std::string_view model);

}  // namespace quelt::agent
