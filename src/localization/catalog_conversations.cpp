// Texts of conversation management: history, edits and forks, workflow drafts and the data set
// export.
#include "localization/catalog.h"

namespace quelt::localization {
namespace {

// Holds the user-facing wording for the dataset export command and for failures in editing,
// branching and workflow drafts, in seven languages. Each entry pairs a source text with its
// translations, and one accessor hands the whole table out as a read-only view. Nothing is
// formatted or chosen here: placeholders such as %s stay in the strings for whoever prints them.
// The table is a compile-time constant with no shared mutable state, so there is no setup step and
// no order of calls to respect.
constexpr CatalogEntry kEntries[] = {
    {
        .source =
            "Usage:\n  quelt dataset export-llamafactory [flags]\n\nFlags:\n  --sessions DIR       "
            "   Quelt sessions directory (default: ~/.quelt/sessions)\n  --session-id ID         "
            "Export only the specified session (default: all sessions)\n  --output FILE           "
            "Output JSONL file (default: quelt-llamafactory.jsonl)\n  --dataset-info FILE     "
            "LLaMA-Factory dataset_info.json (default: dataset_info.json)\n  --name NAME           "
            "  Dataset registration name (default: quelt_agent)\n  --include-thinking BOOL Include "
            "saved thinking as <think> blocks (default: true)\n",
        .zh_cn = "用法:\n  quelt dataset export-llamafactory [参数]\n\n参数:\n  --sessions DIR     "
                 "     Quelt 会话目录 (默认: ~/.quelt/sessions)\n  --session-id ID         "
                 "仅导出指定会话 (默认: 全部会话)\n  --output FILE           输出 JSONL 文件 "
                 "(默认: quelt-llamafactory.jsonl)\n  --dataset-info FILE     LLaMA-Factory "
                 "dataset_info.json (默认: dataset_info.json)\n  --name NAME             "
                 "数据集注册名称 (默认: quelt_agent)\n  --include-thinking BOOL "
                 "将保存的思考内容作为 <think> 块包含 (默认: true)\n",
        .en_us =
            "Usage:\n  quelt dataset export-llamafactory [flags]\n\nFlags:\n  --sessions DIR       "
            "   Quelt sessions directory (default: ~/.quelt/sessions)\n  --session-id ID         "
            "Export only the specified session (default: all sessions)\n  --output FILE           "
            "Output JSONL file (default: quelt-llamafactory.jsonl)\n  --dataset-info FILE     "
            "LLaMA-Factory dataset_info.json (default: dataset_info.json)\n  --name NAME           "
            "  Dataset registration name (default: quelt_agent)\n  --include-thinking BOOL Include "
            "saved thinking as <think> blocks (default: true)\n",
        .ja_jp =
            "使い方:\n  quelt dataset export-llamafactory [フラグ]\n\nフラグ:\n  --sessions DIR    "
            "      Quelt のセッションディレクトリ (既定: ~/.quelt/sessions)\n  --session-id ID     "
            "    指定したセッションのみをエクスポート (既定: すべてのセッション)\n  --output FILE  "
            "         出力 JSONL ファイル (既定: quelt-llamafactory.jsonl)\n  --dataset-info FILE  "
            "   LLaMA-Factory の dataset_info.json (既定: dataset_info.json)\n  --name NAME        "
            "     データセットの登録名 (既定: quelt_agent)\n  --include-thinking BOOL "
            "保存された思考を <think> ブロックとして含める (既定: true)\n",
        .ko_kr = "사용법:\n  quelt dataset export-llamafactory [플래그]\n\n플래그:\n  --sessions "
                 "DIR          Quelt 세션 디렉터리 (기본값: ~/.quelt/sessions)\n  --session-id ID  "
                 "       지정한 세션만 내보내기 (기본값: 모든 세션)\n  --output FILE           "
                 "출력 JSONL 파일 (기본값: quelt-llamafactory.jsonl)\n  --dataset-info FILE     "
                 "LLaMA-Factory dataset_info.json (기본값: dataset_info.json)\n  --name NAME       "
                 "      데이터셋 등록 이름 (기본값: quelt_agent)\n  --include-thinking BOOL 저장된 "
                 "사고 과정을 <think> 블록으로 포함 (기본값: true)\n",
        .fr_fr = "Utilisation:\n  quelt dataset export-llamafactory [options]\n\nOptions:\n  "
                 "--sessions DIR          Dossier des sessions Quelt (défaut: ~/.quelt/sessions)\n "
                 " --session-id ID         Exporter uniquement la session indiquée (défaut: toutes "
                 "les sessions)\n  --output FILE           Fichier JSONL de sortie (défaut: "
                 "quelt-llamafactory.jsonl)\n  --dataset-info FILE     dataset_info.json de "
                 "LLaMA-Factory (défaut: dataset_info.json)\n  --name NAME             Nom "
                 "d’enregistrement du jeu de données (défaut: quelt_agent)\n  --include-thinking "
                 "BOOL Inclure la réflexion enregistrée en blocs <think> (défaut: true)\n",
        .de_de =
            "Verwendung:\n  quelt dataset export-llamafactory [optionen]\n\nOptionen:\n  "
            "--sessions DIR          Quelt-Sitzungsordner (Standard: ~/.quelt/sessions)\n  "
            "--session-id ID         Nur die angegebene Sitzung exportieren (Standard: alle "
            "Sitzungen)\n  --output FILE           JSONL-Ausgabedatei (Standard: "
            "quelt-llamafactory.jsonl)\n  --dataset-info FILE     LLaMA-Factory-dataset_info.json "
            "(Standard: dataset_info.json)\n  --name NAME             Registrierungsname des "
            "Datensatzes (Standard: quelt_agent)\n  --include-thinking BOOL Gespeichertes Denken "
            "als <think>-Blöcke einfügen (Standard: true)\n",
        .pt_br = "Uso:\n  quelt dataset export-llamafactory [opções]\n\nopções:\n  --sessions DIR  "
                 "        Pasta de sessões do Quelt (padrão: ~/.quelt/sessions)\n  --session-id ID "
                 "        Exportar apenas a sessão indicada (padrão: todas as sessões)\n  --output "
                 "FILE           Arquivo JSONL de saída (padrão: quelt-llamafactory.jsonl)\n  "
                 "--dataset-info FILE     dataset_info.json do LLaMA-Factory (padrão: "
                 "dataset_info.json)\n  --name NAME             Nome de registro do conjunto de "
                 "dados (padrão: quelt_agent)\n  --include-thinking BOOL Incluir o raciocínio "
                 "salvo como blocos <think> (padrão: true)\n",
    },
    {
        .source = "unknown dataset subcommand: %s\n\n",
        .zh_cn = "未知的 dataset 子命令：%s\n\n",
        .en_us = "unknown dataset subcommand: %s\n\n",
        .ja_jp = "不明な dataset サブコマンド: %s\n\n",
        .ko_kr = "알 수 없는 dataset 하위 명령: %s\n\n",
        .fr_fr = "sous-commande dataset inconnue : %s\n\n",
        .de_de = "unbekannter dataset-Unterbefehl: %s\n\n",
        .pt_br = "subcomando dataset desconhecido: %s\n\n",
    },
    {
        .source = "Quelt sessions directory",
        .zh_cn = "Quelt 会话目录",
        .en_us = "Quelt sessions directory",
        .ja_jp = "Quelt のセッションディレクトリ",
        .ko_kr = "Quelt 세션 디렉터리",
        .fr_fr = "dossier des sessions Quelt",
        .de_de = "Quelt-Sitzungsordner",
        .pt_br = "pasta de sessões do Quelt",
    },
    {
        .source = "export only this session ID",
        .zh_cn = "仅导出此会话 ID",
        .en_us = "export only this session ID",
        .ja_jp = "このセッション ID のみをエクスポート",
        .ko_kr = "이 세션 ID만 내보내기",
        .fr_fr = "exporter uniquement cet identifiant de session",
        .de_de = "nur diese Sitzungs-ID exportieren",
        .pt_br = "exportar apenas este ID de sessão",
    },
    {
        .source = "output JSONL file",
        .zh_cn = "输出 JSONL 文件",
        .en_us = "output JSONL file",
        .ja_jp = "出力 JSONL ファイル",
        .ko_kr = "출력 JSONL 파일",
        .fr_fr = "fichier JSONL de sortie",
        .de_de = "JSONL-Ausgabedatei",
        .pt_br = "arquivo JSONL de saída",
    },
    {
        .source = "LLaMA-Factory dataset_info.json path",
        .zh_cn = "LLaMA-Factory dataset_info.json 路径",
        .en_us = "LLaMA-Factory dataset_info.json path",
        .ja_jp = "LLaMA-Factory の dataset_info.json のパス",
        .ko_kr = "LLaMA-Factory dataset_info.json 경로",
        .fr_fr = "chemin du dataset_info.json de LLaMA-Factory",
        .de_de = "Pfad der LLaMA-Factory-dataset_info.json",
        .pt_br = "caminho do dataset_info.json do LLaMA-Factory",
    },
    {
        .source = "dataset name registered in dataset_info.json",
        .zh_cn = "在 dataset_info.json 中注册的数据集名称",
        .en_us = "dataset name registered in dataset_info.json",
        .ja_jp = "dataset_info.json に登録するデータセット名",
        .ko_kr = "dataset_info.json에 등록할 데이터셋 이름",
        .fr_fr = "nom du jeu de données enregistré dans dataset_info.json",
        .de_de = "in dataset_info.json registrierter Datensatzname",
        .pt_br = "nome do conjunto de dados registrado no dataset_info.json",
    },
    {
        .source = "prepend saved thinking as <think> blocks",
        .zh_cn = "将保存的思考内容作为 <think> 块置于前面",
        .en_us = "prepend saved thinking as <think> blocks",
        .ja_jp = "保存された思考を <think> ブロックとして先頭に付ける",
        .ko_kr = "저장된 사고 과정을 <think> 블록으로 앞에 붙이기",
        .fr_fr = "placer la réflexion enregistrée en tête dans des blocs <think>",
        .de_de = "gespeichertes Denken als <think>-Blöcke voranstellen",
        .pt_br = "antepor o raciocínio salvo como blocos <think>",
    },
    {
        .source = "export LLaMA-Factory dataset: %v\n",
        .zh_cn = "导出 LLaMA-Factory 数据集：%v\n",
        .en_us = "export LLaMA-Factory dataset: %v\n",
        .ja_jp = "LLaMA-Factory データセットのエクスポート: %v\n",
        .ko_kr = "LLaMA-Factory 데이터셋 내보내기: %v\n",
        .fr_fr = "export du jeu de données LLaMA-Factory : %v\n",
        .de_de = "Export des LLaMA-Factory-Datensatzes: %v\n",
        .pt_br = "exportação do conjunto de dados LLaMA-Factory: %v\n",
    },
    {
        .source = "write dataset_info.json: %v\n",
        .zh_cn = "写入 dataset_info.json：%v\n",
        .en_us = "write dataset_info.json: %v\n",
        .ja_jp = "dataset_info.json の書き込み: %v\n",
        .ko_kr = "dataset_info.json 쓰기: %v\n",
        .fr_fr = "écriture de dataset_info.json : %v\n",
        .de_de = "Schreiben von dataset_info.json: %v\n",
        .pt_br = "gravação do dataset_info.json: %v\n",
    },
    {
        .source = "exported %d samples from %d sessions to %s (captured_context=%d legacy=%d "
                  "skipped=%d inferred_tools=%d)\n",
        .zh_cn = "已从 %d 个会话中导出 %d 个样本到 %s（captured_context=%d legacy=%d skipped=%d "
                 "inferred_tools=%d）\n",
        .en_us = "exported %d samples from %d sessions to %s (captured_context=%d legacy=%d "
                 "skipped=%d inferred_tools=%d)\n",
        .ja_jp = "%d 件のサンプルを %d 件のセッションから %s "
                 "にエクスポートしました（captured_context=%d legacy=%d skipped=%d "
                 "inferred_tools=%d）\n",
        .ko_kr = "%d개 샘플을 %d개 세션에서 %s(으)로 내보냈습니다 (captured_context=%d legacy=%d "
                 "skipped=%d inferred_tools=%d)\n",
        .fr_fr = "%d échantillons exportés depuis %d sessions vers %s (captured_context=%d "
                 "legacy=%d skipped=%d inferred_tools=%d)\n",
        .de_de = "%d Beispiele aus %d Sitzungen nach %s exportiert (captured_context=%d legacy=%d "
                 "skipped=%d inferred_tools=%d)\n",
        .pt_br = "%d amostras exportadas de %d sessões para %s (captured_context=%d legacy=%d "
                 "skipped=%d inferred_tools=%d)\n",
    },
    {
        .source = "工作流草稿已更新，请重新读取后合并修改",
        .zh_cn = "工作流草稿已更新，请重新读取后合并修改",
        .en_us = "The workflow draft has changed; reload it and merge your edits",
        .ja_jp = "ワークフローの下書きが更新されました。読み込み直してから変更をマージしてください",
        .ko_kr = "워크플로 초안이 업데이트되었습니다. 다시 불러온 뒤 변경 사항을 병합하세요",
        .fr_fr = "Le brouillon du flux de travail a changé ; rechargez-le puis fusionnez vos "
                 "modifications",
        .de_de = "Der Workflow-Entwurf wurde geändert; laden Sie ihn neu und führen Sie Ihre "
                 "Änderungen zusammen",
        .pt_br = "O rascunho do fluxo de trabalho mudou; recarregue-o e mescle suas alterações",
    },
    {
        .source = "session has no complete assistant trajectory",
        .zh_cn = "会话没有完整的助手轨迹",
        .en_us = "session has no complete assistant trajectory",
        .ja_jp = "セッションに完全なアシスタントの軌跡がありません",
        .ko_kr = "세션에 완전한 어시스턴트 궤적이 없습니다",
        .fr_fr = "la session n’a aucune trajectoire d’assistant complète",
        .de_de = "die Sitzung hat keinen vollständigen Assistentenverlauf",
        .pt_br = "a sessão não tem trajetória completa do assistente",
    },
    {
        .source = "the requested message is not available for branching",
        .zh_cn = "所请求的消息无法用于创建分支",
        .en_us = "the requested message is not available for branching",
        .ja_jp = "要求されたメッセージは分岐に使用できません",
        .ko_kr = "요청한 메시지는 분기에 사용할 수 없습니다",
        .fr_fr = "le message demandé ne peut pas servir de point de branche",
        .de_de = "die angeforderte Nachricht steht für eine Verzweigung nicht zur Verfügung",
        .pt_br = "a mensagem solicitada não está disponível para ramificação",
    },
    {
        .source = "the edited user message is not available in this session",
        .zh_cn = "所编辑的用户消息在此会话中不可用",
        .en_us = "the edited user message is not available in this session",
        .ja_jp = "編集したユーザーメッセージはこのセッションにありません",
        .ko_kr = "편집한 사용자 메시지를 이 세션에서 사용할 수 없습니다",
        .fr_fr = "le message modifié n’est pas disponible dans cette session",
        .de_de = "die bearbeitete Nachricht ist in dieser Sitzung nicht verfügbar",
        .pt_br = "a mensagem editada não está disponível nesta sessão",
    },
};

}  // namespace

// The span is built from the array itself, so its length follows the table and a new entry needs
// no count to be updated. It copies nothing and owns nothing: it points at storage that lasts for
// the whole run, so callers may keep it without a lifetime concern. Because the array is
// constant-initialized, the call also works while other static objects are still being
// constructed, before main begins. The elements are const, so a caller cannot alter a translation
// through the view.
std::span<const CatalogEntry> ConversationsCatalog() { return kEntries; }

}  // namespace quelt::localization
