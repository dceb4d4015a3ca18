#include "protocol/run_records.h"

namespace quelt::protocol {

bool RunState::IsTerminal() const {
  return State == "completed" || State == "cancelled" || State == "failed";
}

bool RunState::IsFinished() const { return IsTerminal() && !ExecutionActive && !CleanupPending; }

}  // namespace quelt::protocol
