#include "protocol/catalog.h"

namespace quelt::protocol::internal {

void registerSettingsOps() {}

}  // namespace quelt::protocol::internal
