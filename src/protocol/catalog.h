// The start-up tables of record kinds (internal to the protocol package).
#pragma once

namespace quelt::protocol::internal {

// Registers every operation and event kind of the catalogue. Runs once, before the registry is
// first read.
void registerCatalog();

// One table per theme, one registerOp / registerEvent line per record kind. Each is defined in
// the file that holds its records, and is constexpr: the registry fills itself from these tables
// on first use, which can come from another file's static initialisation, before any dynamic
// initialiser of this package has run, so a table must never need one.
void registerConversationOps();
void registerSettingsOps();
void registerTurnEvents();
void registerSettingsEvents();

}  // namespace quelt::protocol::internal
