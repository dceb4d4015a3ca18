// Texts of the session store: conversation listing, history and recovery.
#include "localization/catalog.h"

namespace quelt::localization {
namespace {

// Holds the one text of this area as a constant table and hands it out as a read-only view. The
// source here is English and matches en_us, so zh_cn carries a real translation.
constexpr CatalogEntry kEntries[] = {
    {
        .source = "session_id is too long to name a folder",
        .zh_cn = "session_id 过长，无法用作文件夹名称",
        .en_us = "session_id is too long to name a folder",
        .ja_jp = "session_id が長すぎるため、フォルダー名に使用できません",
        .ko_kr = "session_id가 너무 길어 폴더 이름으로 사용할 수 없습니다",
        .fr_fr = "session_id est trop long pour nommer un dossier",
        .de_de = "session_id ist zu lang für einen Ordnernamen",
        .pt_br = "session_id é longo demais para nomear uma pasta",
    },
};

}  // namespace

// The view points at static storage, so it stays valid for the whole run.
std::span<const CatalogEntry> SessionsCatalog() { return kEntries; }

}  // namespace quelt::localization
