// Texts that frame a sub-agent's partial findings for its parent.
#include "localization/catalog.h"

namespace quelt::localization {
namespace {

// Keeps the wording for a sub-agent's unfinished work in a constant table and exposes it through a
// single accessor. None of these texts takes a format argument. The truncation notice ends in a
// newline in each language, so that whatever is appended after it starts on its own line; a
// translation without it would run into the findings.
constexpr CatalogEntry kEntries[] = {
    {
        .source = "没有可交的部分结果。",
        .zh_cn = "没有可交的部分结果。",
        .en_us = "No partial findings to report.",
        .ja_jp = "報告できる部分的な結果はありません。",
        .ko_kr = "보고할 부분 결과가 없습니다.",
        .fr_fr = "Aucun résultat partiel à signaler.",
        .de_de = "Keine Teilergebnisse zu melden.",
        .pt_br = "Nenhum resultado parcial para relatar.",
    },
    {
        .source = "[较早的部分结果已截断]\n",
        .zh_cn = "[较早的部分结果已截断]\n",
        .en_us = "[Earlier findings truncated]\n",
        .ja_jp = "[以前の部分的な結果は省略されました]\n",
        .ko_kr = "[이전 부분 결과는 생략됨]\n",
        .fr_fr = "[Résultats antérieurs tronqués]\n",
        .de_de = "[Ältere Teilergebnisse gekürzt]\n",
        .pt_br = "[Resultados anteriores truncados]\n",
    },
    {
        .source = "子代理任务未完成",
        .zh_cn = "子代理任务未完成",
        .en_us = "Sub-agent task incomplete",
        .ja_jp = "サブエージェントのタスクは未完了",
        .ko_kr = "하위 에이전트 작업 미완료",
        .fr_fr = "Tâche du sous-agent inachevée",
        .de_de = "Subagent-Aufgabe nicht abgeschlossen",
        .pt_br = "Tarefa do subagente incompleta",
    },
    {
        .source = "部分结果（尚未完成或验证）",
        .zh_cn = "部分结果（尚未完成或验证）",
        .en_us = "Partial findings (unfinished or unverified)",
        .ja_jp = "部分的な結果（未完了または未検証）",
        .ko_kr = "부분 결과(미완료 또는 미검증)",
        .fr_fr = "Résultats partiels (inachevés ou non vérifiés)",
        .de_de = "Teilergebnisse (unvollständig oder ungeprüft)",
        .pt_br = "Resultados parciais (incompletos ou não verificados)",
    },
};

}  // namespace

// Returns a view and copies nothing. The array has static storage, so the view cannot dangle, and
// its length follows the table when entries are added.
std::span<const CatalogEntry> SubAgentsCatalog() { return kEntries; }

}  // namespace quelt::localization
