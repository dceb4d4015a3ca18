// Texts of the session store: conversation listing, history and recovery.
#include "localization/catalog.h"

namespace quelt::localization {

// No text of this area is shown to users yet; entries join as a table here.
std::span<const CatalogEntry> SessionsCatalog() { return {}; }

}  // namespace quelt::localization
