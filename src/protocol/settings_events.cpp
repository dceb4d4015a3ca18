#include "protocol/catalog.h"

namespace quelt::protocol::internal {

void registerSettingsEvents() {}

}  // namespace quelt::protocol::internal
