// The start-up tables of record kinds (internal to the protocol package).
#pragma once

namespace quelt::protocol::internal {

// Registers every operation and event kind of the catalogue, one registerOp / registerEvent line
// each, grouped by theme. Runs once, before the registry is first read.
void registerCatalog();

}  // namespace quelt::protocol::internal
