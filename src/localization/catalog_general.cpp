// Texts shared by several parts of the program: durations, storage and other status texts.
#include "localization/catalog.h"

namespace quelt::localization {
namespace {

constexpr CatalogEntry kEntries[] = {
    {
        .source = "超过 %d 分钟",
        .zh_cn = "超过 %d 分钟",
        .en_us = "More than %d minutes",
        .ja_jp = "%d 分超",
        .ko_kr = "%d분 초과",
        .fr_fr = "Plus de %d minutes",
        .de_de = "Mehr als %d Minuten",
        .pt_br = "Mais de %d minutos",
    },
    {
        .source = "Storage space is full",
        .zh_cn = "存储空间已满",
        .en_us = "Storage space is full",
        .ja_jp = "ストレージの空き容量がありません",
        .ko_kr = "저장 공간이 가득 찼습니다",
        .fr_fr = "L'espace de stockage est plein",
        .de_de = "Der Speicherplatz ist voll",
        .pt_br = "O espaço de armazenamento está cheio",
    },
};

}  // namespace

std::span<const CatalogEntry> GeneralCatalog() { return kEntries; }

}  // namespace quelt::localization
