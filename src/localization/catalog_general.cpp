// Texts shared by several parts of the program: durations, storage and other status texts.
#include "localization/catalog.h"

namespace quelt::localization {
namespace {

// Keeps three texts in seven languages that belong to no single feature: a duration limit, a
// full-storage notice and a notice about repeated malformed tool arguments. They are exposed
// together as a read-only view, and the numbers are left as %d for the caller to fill in.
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
    {
        .source = "模型连续 %d 次生成了格式错误的工具参数（不是合法的 JSON），这些工具都没有执行。"
                  "请发送「继续」重试，或换一个模型。",
        .zh_cn = "模型连续 %d 次生成了格式错误的工具参数（不是合法的 JSON），这些工具都没有执行。"
                 "请发送「继续」重试，或换一个模型。",
        .en_us = "The model produced malformed tool arguments (not valid JSON) %d times in a row, "
                 "and none of those tools ran. Send \"continue\" to retry, or switch to another "
                 "model.",
        .ja_jp = "モデルが %d 回続けて不正な形式のツール引数（有効な JSON ではありません）を生成"
                 "したため、どのツールも実行されませんでした。「続行」と送信して再試行するか、別の"
                 "モデルに切り替えてください。",
        .ko_kr = "모델이 %d번 연속으로 잘못된 형식의 도구 인수(유효한 JSON이 아님)를 생성하여 "
                 "해당 도구가 하나도 실행되지 않았습니다. \"계속\"을 보내 다시 시도하거나 다른 "
                 "모델로 바꾸세요.",
        .fr_fr = "Le modèle a produit %d fois de suite des arguments d'outil mal formés (JSON "
                 "invalide) et aucun de ces outils n'a été exécuté. Envoyez « continuer » pour "
                 "réessayer ou changez de modèle.",
        .de_de = "Das Modell hat %d-mal hintereinander fehlerhafte Tool-Argumente (kein gültiges "
                 "JSON) erzeugt; keines dieser Tools wurde ausgeführt. Senden Sie „weiter“, um es "
                 "erneut zu versuchen, oder wechseln Sie das Modell.",
        .pt_br = "O modelo gerou argumentos de ferramenta malformados (JSON inválido) %d vezes "
                 "seguidas, e nenhuma dessas ferramentas foi executada. Envie \"continuar\" para "
                 "tentar de novo ou troque de modelo.",
    },
};

}  // namespace

// The array converts to a span of its exact length, so entries can be added or removed without
// touching this function.
std::span<const CatalogEntry> GeneralCatalog() { return kEntries; }

}  // namespace quelt::localization
