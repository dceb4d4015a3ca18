// Texts of `quelt serve`, the HTTP gateway.
#include "localization/catalog.h"

namespace quelt::localization {
namespace {

// Provides the translated line for a gateway server failure, with the error detail left as a %v
// placeholder.
constexpr CatalogEntry kEntries[] = {
    {
        .source = "server error: %v\n",
        .zh_cn = "服务器错误：%v\n",
        .en_us = "server error: %v\n",
        .ja_jp = "サーバーエラー: %v\n",
        .ko_kr = "서버 오류: %v\n",
        .fr_fr = "erreur du serveur : %v\n",
        .de_de = "Serverfehler: %v\n",
        .pt_br = "erro do servidor: %v\n",
    },
};

}  // namespace

// The view covers a single entry today and grows with the array.
std::span<const CatalogEntry> GatewayCatalog() { return kEntries; }

}  // namespace quelt::localization
