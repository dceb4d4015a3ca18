/*
 * Names a run's outcome from its error, testing for success first.
 */
#include "tools/subagent_outcome.h"

namespace quelt::tools {

protocol::SubagentOutcome SubagentOutcome(const Error& err) {
  if (!err) return "completed";
  if (Is(err, ErrSubagentPartial)) return "partial";
  return "failed";
}

}  // namespace quelt::tools
