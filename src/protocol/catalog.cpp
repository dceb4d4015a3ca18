#include "protocol/catalog.h"

#include "protocol/protocol.h"

namespace quelt::protocol::internal {

// The operation and event records join this table with their own headers; none is defined yet.
void registerCatalog() {}

}  // namespace quelt::protocol::internal
