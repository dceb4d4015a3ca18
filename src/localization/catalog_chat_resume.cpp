// Texts of the chat's session commands: resuming a stored session (the session list, the
// picker and the rebuilt transcript), /init and /compact.
#include "localization/catalog.h"

namespace quelt::localization {
namespace {

// Pairs each English source text with its wording in seven locales; en_us repeats the source
// exactly, so change both together. Placeholders such as %d, %s, %q and %v keep the same kind and
// order in every translation, because none carries a position: in "about %d → %d tokens" a swapped
// pair would exchange the two counts unnoticed. In "%dd ago" only %d is the placeholder and the
// second d is literal text, so 3 gives "3d ago" or "vor 3 T.". Leading and trailing spaces belong
// to the text, and where a literal is split over lines, the joining space must sit inside one
// piece.
constexpr CatalogEntry kEntries[] = {
    {
        .source = "just now",
        .zh_cn = "刚刚",
        .en_us = "just now",
        .ja_jp = "たった今",
        .ko_kr = "방금",
        .fr_fr = "à l'instant",
        .de_de = "gerade eben",
        .pt_br = "agora mesmo",
    },
    {
        .source = "%dm ago",
        .zh_cn = "%d 分钟前",
        .en_us = "%dm ago",
        .ja_jp = "%d 分前",
        .ko_kr = "%d분 전",
        .fr_fr = "il y a %d min",
        .de_de = "vor %d Min.",
        .pt_br = "há %d min",
    },
    {
        .source = "%dh ago",
        .zh_cn = "%d 小时前",
        .en_us = "%dh ago",
        .ja_jp = "%d 時間前",
        .ko_kr = "%d시간 전",
        .fr_fr = "il y a %d h",
        .de_de = "vor %d Std.",
        .pt_br = "há %d h",
    },
    {
        .source = "%dd ago",
        .zh_cn = "%d 天前",
        .en_us = "%dd ago",
        .ja_jp = "%d 日前",
        .ko_kr = "%d일 전",
        .fr_fr = "il y a %d j",
        .de_de = "vor %d T.",
        .pt_br = "há %d d",
    },
    {
        .source = "%d turns",
        .zh_cn = "%d 轮",
        .en_us = "%d turns",
        .ja_jp = "%d ターン",
        .ko_kr = "%d턴",
        .fr_fr = "%d tours",
        .de_de = "%d Runden",
        .pt_br = "%d turnos",
    },
    {
        .source = "no earlier session to continue; starting a new one",
        .zh_cn = "没有可继续的早先会话；将开始新会话",
        .en_us = "no earlier session to continue; starting a new one",
        .ja_jp = "続ける以前のセッションがありません。新しいセッションを始めます",
        .ko_kr = "이어 갈 이전 세션이 없습니다. 새 세션을 시작합니다",
        .fr_fr = "aucune session antérieure à poursuivre ; une nouvelle commence",
        .de_de = "keine frühere Sitzung zum Fortsetzen; eine neue beginnt",
        .pt_br = "nenhuma sessão anterior para continuar; iniciando uma nova",
    },
    {
        .source = "no other sessions to resume",
        .zh_cn = "没有其他可恢复的会话",
        .en_us = "no other sessions to resume",
        .ja_jp = "再開できる他のセッションはありません",
        .ko_kr = "재개할 다른 세션이 없습니다",
        .fr_fr = "aucune autre session à reprendre",
        .de_de = "keine anderen Sitzungen zum Fortsetzen",
        .pt_br = "nenhuma outra sessão para retomar",
    },
    {
        .source = "Resume a session",
        .zh_cn = "恢复会话",
        .en_us = "Resume a session",
        .ja_jp = "セッションを再開",
        .ko_kr = "세션 재개",
        .fr_fr = "Reprendre une session",
        .de_de = "Sitzung fortsetzen",
        .pt_br = "Retomar uma sessão",
    },
    {
        .source = "%d sessions, newest first. Type to search titles.",
        .zh_cn = "%d 个会话，最新的在前。输入以搜索标题。",
        .en_us = "%d sessions, newest first. Type to search titles.",
        .ja_jp = "%d 件のセッション、新しい順。入力してタイトルを検索。",
        .ko_kr = "세션 %d개, 최신순. 입력하여 제목을 검색합니다.",
        .fr_fr = "%d sessions, les plus récentes d'abord. Tapez pour chercher un titre.",
        .de_de = "%d Sitzungen, neueste zuerst. Tippen, um Titel zu suchen.",
        .pt_br = "%d sessões, mais recentes primeiro. Digite para buscar títulos.",
    },
    {
        .source = "ctrl+a archive · ctrl+x delete",
        .zh_cn = "ctrl+a 归档 · ctrl+x 删除",
        .en_us = "ctrl+a archive · ctrl+x delete",
        .ja_jp = "ctrl+a アーカイブ · ctrl+x 削除",
        .ko_kr = "ctrl+a 보관 · ctrl+x 삭제",
        .fr_fr = "ctrl+a archiver · ctrl+x supprimer",
        .de_de = "ctrl+a archivieren · ctrl+x löschen",
        .pt_br = "ctrl+a arquivar · ctrl+x excluir",
    },
    {
        .source = "already in this session",
        .zh_cn = "已在此会话中",
        .en_us = "already in this session",
        .ja_jp = "すでにこのセッションにいます",
        .ko_kr = "이미 이 세션에 있습니다",
        .fr_fr = "déjà dans cette session",
        .de_de = "bereits in dieser Sitzung",
        .pt_br = "já está nesta sessão",
    },
    {
        .source = "no unique session matches %q (try /resume to pick from a list)",
        .zh_cn = "没有唯一匹配 %q 的会话（试试用 /resume 从列表中选择）",
        .en_us = "no unique session matches %q (try /resume to pick from a list)",
        .ja_jp = "%q に一意に一致するセッションがありません（/resume で一覧から選べます）",
        .ko_kr = "%q와(과) 하나로 일치하는 세션이 없습니다 (/resume으로 목록에서 고르세요)",
        .fr_fr = "aucune session unique ne correspond à %q (essayez /resume pour choisir dans une "
                 "liste)",
        .de_de = "keine eindeutige Sitzung passt zu %q (mit /resume aus einer Liste wählen)",
        .pt_br = "nenhuma sessão única corresponde a %q (tente /resume para escolher de uma lista)",
    },
    {
        .source = "cannot resume %s: %v",
        .zh_cn = "无法恢复 %s：%v",
        .en_us = "cannot resume %s: %v",
        .ja_jp = "%s を再開できません: %v",
        .ko_kr = "%s을(를) 재개할 수 없습니다: %v",
        .fr_fr = "impossible de reprendre %s : %v",
        .de_de = "%s kann nicht fortgesetzt werden: %v",
        .pt_br = "não é possível retomar %s: %v",
    },
    {
        .source = "(%d earlier messages not shown)",
        .zh_cn = "（未显示更早的 %d 条消息）",
        .en_us = "(%d earlier messages not shown)",
        .ja_jp = "（以前のメッセージ %d 件は表示されていません）",
        .ko_kr = "(이전 메시지 %d개는 표시되지 않음)",
        .fr_fr = "(%d messages antérieurs non affichés)",
        .de_de = "(%d frühere Nachrichten nicht angezeigt)",
        .pt_br = "(%d mensagens anteriores não exibidas)",
    },
    {
        .source = "resumed session %s · %s",
        .zh_cn = "已恢复会话 %s · %s",
        .en_us = "resumed session %s · %s",
        .ja_jp = "セッション %s を再開しました · %s",
        .ko_kr = "세션 %s 재개됨 · %s",
        .fr_fr = "session %s reprise · %s",
        .de_de = "Sitzung %s fortgesetzt · %s",
        .pt_br = "sessão %s retomada · %s",
    },
    {
        .source = "decode history: ",
        .zh_cn = "解码历史失败：",
        .en_us = "decode history: ",
        .ja_jp = "履歴のデコード: ",
        .ko_kr = "기록 디코딩: ",
        .fr_fr = "décodage de l'historique : ",
        .de_de = "Verlauf dekodieren: ",
        .pt_br = "decodificar histórico: ",
    },
    {
        .source = "wait for compaction to finish before sending",
        .zh_cn = "请等待压缩完成后再发送",
        .en_us = "wait for compaction to finish before sending",
        .ja_jp = "圧縮が終わるまで送信を待ってください",
        .ko_kr = "압축이 끝날 때까지 보내기를 기다리세요",
        .fr_fr = "attendez la fin de la compaction avant d'envoyer",
        .de_de = "warte vor dem Senden, bis die Verdichtung fertig ist",
        .pt_br = "aguarde o fim da compactação antes de enviar",
    },
    {
        .source = "Compacting context",
        .zh_cn = "正在压缩上下文",
        .en_us = "Compacting context",
        .ja_jp = "コンテキストを圧縮中",
        .ko_kr = "컨텍스트 압축 중",
        .fr_fr = "Compaction du contexte",
        .de_de = "Kontext wird verdichtet",
        .pt_br = "Compactando o contexto",
    },
    {
        .source = "%s already exists; /init does not overwrite it",
        .zh_cn = "%s 已存在；/init 不会覆盖它",
        .en_us = "%s already exists; /init does not overwrite it",
        .ja_jp = "%s はすでに存在します。/init は上書きしません",
        .ko_kr = "%s이(가) 이미 있습니다. /init은 덮어쓰지 않습니다",
        .fr_fr = "%s existe déjà ; /init ne l'écrase pas",
        .de_de = "%s existiert bereits; /init überschreibt sie nicht",
        .pt_br = "%s já existe; /init não o sobrescreve",
    },
    {
        .source =
            "readonly mode cannot write files; switch with Shift+Tab or /permissions confirm first",
        .zh_cn = "只读模式无法写入文件；请先用 Shift+Tab 或 /permissions confirm 切换",
        .en_us =
            "readonly mode cannot write files; switch with Shift+Tab or /permissions confirm first",
        .ja_jp = "読み取り専用モードではファイルを書けません。先に Shift+Tab か /permissions "
                 "confirm で切り替えてください",
        .ko_kr = "읽기 전용 모드에서는 파일을 쓸 수 없습니다. 먼저 Shift+Tab 또는 /permissions "
                 "confirm으로 전환하세요",
        .fr_fr = "le mode lecture seule ne peut pas écrire de fichiers ; changez d'abord avec "
                 "Maj+Tab ou /permissions confirm",
        .de_de = "im Nur-Lese-Modus lassen sich keine Dateien schreiben; zuerst mit Umschalt+Tab "
                 "oder /permissions confirm wechseln",
        .pt_br = "o modo somente leitura não grava arquivos; troque antes com Shift+Tab ou "
                 "/permissions confirm",
    },
    {
        .source = "no working folder to initialize",
        .zh_cn = "没有可初始化的工作文件夹",
        .en_us = "no working folder to initialize",
        .ja_jp = "初期化する作業フォルダーがありません",
        .ko_kr = "초기화할 작업 폴더가 없습니다",
        .fr_fr = "aucun dossier de travail à initialiser",
        .de_de = "kein Arbeitsordner zum Initialisieren",
        .pt_br = "nenhuma pasta de trabalho para inicializar",
    },
    {
        .source = "nothing to compact yet: the conversation is still short",
        .zh_cn = "暂无可压缩内容：对话还很短",
        .en_us = "nothing to compact yet: the conversation is still short",
        .ja_jp = "まだ圧縮するものはありません: 会話がまだ短いです",
        .ko_kr = "아직 압축할 것이 없습니다: 대화가 아직 짧습니다",
        .fr_fr = "rien à compacter pour l'instant : la conversation est encore courte",
        .de_de = "noch nichts zu verdichten: das Gespräch ist noch kurz",
        .pt_br = "nada para compactar ainda: a conversa ainda é curta",
    },
    {
        .source = "  ⟳ compacted the context: about %d → %d tokens (older messages are summarized; "
                  "the full history is kept)",
        .zh_cn = "  ⟳ 已压缩上下文：约 %d → %d 个 token（较早的消息已被总结；完整历史仍保留）",
        .en_us = "  ⟳ compacted the context: about %d → %d tokens (older messages are summarized; "
                 "the full history is kept)",
        .ja_jp = "  ⟳ コンテキストを圧縮しました: 約 %d → %d "
                 "トークン（古いメッセージは要約され、全履歴は保持されます）",
        .ko_kr = "  ⟳ 컨텍스트를 압축했습니다: 약 %d → %d 토큰 (오래된 메시지는 요약되고 전체 "
                 "기록은 유지됩니다)",
        .fr_fr = "  ⟳ contexte compacté : environ %d → %d jetons (les anciens messages sont "
                 "résumés ; l'historique complet est conservé)",
        .de_de = "  ⟳ Kontext verdichtet: etwa %d → %d Tokens (ältere Nachrichten sind "
                 "zusammengefasst; der ganze Verlauf bleibt erhalten)",
        .pt_br = "  ⟳ contexto compactado: cerca de %d → %d tokens (mensagens antigas são "
                 "resumidas; o histórico completo é mantido)",
    },
};

}  // namespace

// Hands out a view of the table without copying it. The array has static storage duration, so the
// span stays valid for the whole run and callers have nothing to free, while the const element
// type keeps them from altering entries. The span takes its length from the array type, so a new
// entry is included without a count to update here. Since kEntries sits in an unnamed namespace,
// other source files cannot name it and reach the texts through this function. Entries come in the
// order written above; nothing here sorts them, looks for duplicate sources or fills in
// placeholders.
std::span<const CatalogEntry> ChatResumeCatalog() { return kEntries; }

}  // namespace quelt::localization
