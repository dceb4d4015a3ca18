// Texts of the schedule runner: the user message of a scheduled run and its title prefix. The
// Chinese text is the source, so a language without an entry gets it.
#include "localization/catalog.h"

namespace quelt::localization {
namespace {

constexpr CatalogEntry kEntries[] = {
    {
        .source = "请执行这个计划任务。\n\n任务：%s\n频率：%s\n\n%s",
        .zh_cn = "请执行这个计划任务。\n\n任务：%s\n频率：%s\n\n%s",
        .en_us = "Run this scheduled task.\n\nTask: %s\nFrequency: %s\n\n%s",
        .ja_jp = "この予定タスクを実行してください。\n\nタスク：%s\n頻度：%s\n\n%s",
        .ko_kr = "이 예약 작업을 실행하세요.\n\n작업: %s\n빈도: %s\n\n%s",
        .fr_fr = "Exécutez cette tâche planifiée.\n\nTâche : %s\nFréquence : %s\n\n%s",
        .de_de = "Führe diese geplante Aufgabe aus.\n\nAufgabe: %s\nHäufigkeit: %s\n\n%s",
        .pt_br = "Execute esta tarefa agendada.\n\nTarefa: %s\nFrequência: %s\n\n%s",
    },
    {
        .source = "自动化 · ",
        .zh_cn = "自动化 · ",
        .en_us = "Automation · ",
        .ja_jp = "自動化 · ",
        .ko_kr = "자동화 · ",
        .fr_fr = "Automatisation · ",
        .de_de = "Automatisierung · ",
        .pt_br = "Automação · ",
    },
};

}  // namespace

std::span<const CatalogEntry> SchedulesCatalog() { return kEntries; }

}  // namespace quelt::localization
