// Texts of the settings: configuration, provider settings and literature credentials.
#include "localization/catalog.h"

namespace quelt::localization {

// No text of this area is shown to users yet; entries join as a table here.
std::span<const CatalogEntry> SettingsCatalog() { return {}; }

}  // namespace quelt::localization
