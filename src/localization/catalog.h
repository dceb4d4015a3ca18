// The translation catalogue compiled into the program.
//
// Each area of the program keeps its texts in one table file (catalog_<area>.cpp): one
// `CatalogEntry` per source text with its translation into each of the seven languages, in the
// order of `kLanguageTags`. An entry for a Chinese source text repeats the source as its zh-CN
// translation, and one for an English source text repeats it as its en-US translation, so that
// every entry is visibly complete. A format text keeps its verbs (%s, %d, %v, ...) in the same
// order in every translation. To add an area, add its table file and list it in
// `CatalogEntries` (catalog.cpp).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace quelt::localization {

struct CatalogEntry {
  const char* source = nullptr;
  const char* zh_cn = nullptr;
  const char* en_us = nullptr;
  const char* ja_jp = nullptr;
  const char* ko_kr = nullptr;
  const char* fr_fr = nullptr;
  const char* de_de = nullptr;
  const char* pt_br = nullptr;

  // The translation for the language at index `lang` of kLanguageTags; nullptr when missing.
  const char* TranslationAt(size_t lang) const;
};

// The area tables.
std::span<const CatalogEntry> CommandLineCatalog();
std::span<const CatalogEntry> GeneralCatalog();
std::span<const CatalogEntry> ProtocolCatalog();
std::span<const CatalogEntry> SettingsCatalog();
std::span<const CatalogEntry> ProvidersCatalog();
std::span<const CatalogEntry> SessionsCatalog();
std::span<const CatalogEntry> TurnLoopCatalog();
std::span<const CatalogEntry> AccountCatalog();
std::span<const CatalogEntry> ExecCatalog();
std::span<const CatalogEntry> GatewayCatalog();
std::span<const CatalogEntry> ChatCatalog();
std::span<const CatalogEntry> ChatComposerCatalog();
std::span<const CatalogEntry> ChatResumeCatalog();
std::span<const CatalogEntry> ChatCapabilitiesCatalog();
std::span<const CatalogEntry> SubAgentsCatalog();
std::span<const CatalogEntry> DesktopCatalog();
std::span<const CatalogEntry> ConversationsCatalog();
std::span<const CatalogEntry> SchedulesCatalog();

// Every area table, in a fixed order.
std::span<const std::span<const CatalogEntry>> CatalogEntries();

// The entry for a source text, or nullptr. The first entry wins when a text is listed twice
// (the tests refuse that).
const CatalogEntry* FindCatalogEntry(std::string_view source);

}  // namespace quelt::localization
