// How a sub-agent ended, as one word the whole system shares: the spawn_agent result, the
// sub-agent runner's end-of-sub-agent event and the stored sub-agent state all use it.
#pragma once

#include "base/error.h"
#include "protocol/conversation_records.h"

namespace quelt::tools {

// A sub-agent stopped early but left partial findings in its text. A runner's error matching it
// (directly, wrapped or among joined errors) keeps the text as partial findings.
inline const Error& ErrSubagentPartial = *new Error(NewError("sub-agent left partial findings"));

// "completed" without an error, "partial" for an error matching ErrSubagentPartial, "failed" for
// any other error.
protocol::SubagentOutcome SubagentOutcome(const Error& err);

}  // namespace quelt::tools
