// Texts of the model providers: failure messages shown to users.
#include "localization/catalog.h"

namespace quelt::localization {

// No text of this area is shown to users yet; entries join as a table here.
std::span<const CatalogEntry> ProvidersCatalog() { return {}; }

}  // namespace quelt::localization
