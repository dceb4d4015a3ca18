#include "protocol/catalog.h"

namespace quelt::protocol::internal {

void registerConversationOps() {}

}  // namespace quelt::protocol::internal
