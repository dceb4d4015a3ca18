#include "protocol/catalog.h"

namespace quelt::protocol::internal {

void registerTurnEvents() {}

}  // namespace quelt::protocol::internal
