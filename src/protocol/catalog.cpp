/*
 * Fills the registry by running the four themed tables' registration functions in turn.
 */
#include "protocol/catalog.h"

#include "protocol/protocol.h"

namespace quelt::protocol::internal {

void registerCatalog() {
  registerConversationOps();
  registerSettingsOps();
  registerTurnEvents();
  registerSettingsEvents();
}

}  // namespace quelt::protocol::internal
