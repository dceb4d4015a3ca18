#include "localization/catalog.h"

#include <array>
#include <unordered_map>

namespace quelt::localization {
namespace {

using Index = std::unordered_map<std::string_view, const CatalogEntry*>;

Index BuildIndex() {
  Index index;
  for (std::span<const CatalogEntry> area : CatalogEntries()) {
    for (const CatalogEntry& entry : area) {
      if (entry.source != nullptr) index.try_emplace(entry.source, &entry);
    }
  }
  return index;
}

// Built on first use and read-only afterwards; the function-local static makes the one build
// safe when several tasks race to it. Never destroyed, so a text translated by a static
// destructor or an exit handler still finds it.
const Index& CatalogIndex() {
  static const Index& index = *new Index(BuildIndex());
  return index;
}

}  // namespace

const char* CatalogEntry::TranslationAt(size_t lang) const {
  switch (lang) {
    case 0:
      return zh_cn;
    case 1:
      return en_us;
    case 2:
      return ja_jp;
    case 3:
      return ko_kr;
    case 4:
      return fr_fr;
    case 5:
      return de_de;
    case 6:
      return pt_br;
    default:
      return nullptr;
  }
}

std::span<const std::span<const CatalogEntry>> CatalogEntries() {
  // One area a line, so that areas added side by side merge cleanly.
  // clang-format off
  static const auto areas = std::to_array<std::span<const CatalogEntry>>({
      GeneralCatalog(),
      CommandLineCatalog(),
      ProtocolCatalog(),
      SettingsCatalog(),
      ProvidersCatalog(),
      SessionsCatalog(),
      TurnLoopCatalog(),
      AccountCatalog(),
      ExecCatalog(),
      GatewayCatalog(),
      ChatCatalog(),
      ChatComposerCatalog(),
      ChatResumeCatalog(),
      ChatCapabilitiesCatalog(),
      SubAgentsCatalog(),
      DesktopCatalog(),
      ConversationsCatalog(),
      SchedulesCatalog(),
  });
  // clang-format on
  return areas;
}

const CatalogEntry* FindCatalogEntry(std::string_view source) {
  const Index& index = CatalogIndex();
  auto it = index.find(source);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace quelt::localization
