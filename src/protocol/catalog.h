// The start-up tables of record kinds (internal to the protocol package).
#pragma once

namespace quelt::protocol::internal {

// Registers every operation and event kind of the catalogue. Runs once, before the registry is
// first read.
void registerCatalog();

// One table per theme, one registerOp / registerEvent line per record kind. Each is defined in
// the file that holds its records.
void registerConversationOps();
void registerSettingsOps();
void registerTurnEvents();
void registerSettingsEvents();

}  // namespace quelt::protocol::internal
