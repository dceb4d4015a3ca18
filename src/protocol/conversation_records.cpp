#include "protocol/conversation_records.h"

namespace quelt::protocol {

bool ValidExecutionTarget(std::string_view target) {
  return target == "local" || target == "cloud";
}

bool ValidCollaborationMode(std::string_view mode) { return mode == "default" || mode == "plan"; }

}  // namespace quelt::protocol
