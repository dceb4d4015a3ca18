#include "protocol/run_records.h"

namespace quelt::protocol {

bool RunState::IsTerminal() const {
  return State == "completed" || State == "cancelled" || State == "failed";
}

bool RunState::IsFinished() const { return IsTerminal() && !ExecutionActive && !CleanupPending; }

// The JSON codecs of the records in "protocol/run_records.h", compiled once here.
QUELT_JSON_INSTANTIATE(RunExecutor);
QUELT_JSON_INSTANTIATE(RunModelCapabilities);
QUELT_JSON_INSTANTIATE(RunState);
QUELT_JSON_INSTANTIATE(RunInteractionResult);
QUELT_JSON_INSTANTIATE(RunBatchApproval);

}  // namespace quelt::protocol
