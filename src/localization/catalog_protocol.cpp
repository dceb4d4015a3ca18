// Texts of the protocol records: operation and event errors shown to users.
#include "localization/catalog.h"

namespace quelt::localization {

// No text of this area is shown to users yet; entries join as a table here.
std::span<const CatalogEntry> ProtocolCatalog() { return {}; }

}  // namespace quelt::localization
