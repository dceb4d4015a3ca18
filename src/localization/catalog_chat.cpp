// Texts of the chat in the terminal: its screen, its panels, its commands and `quelt chat`.
#include "localization/catalog.h"

namespace quelt::localization {
namespace {

// Supplies the chat's rows to the shared translation index, which BuildIndex fills from each row's
// source and FindCatalogEntry searches by exact text. Case, leading spaces, punctuation and line
// breaks are therefore part of the key: "thinking" and "Thinking" are two rows, with different
// Japanese texts, and "  ✗ denied: %s" is not found without its two leading spaces. Rewording a
// source means changing the text that callers look up as well. Designated initializers must follow
// the member order of CatalogEntry, and a language left out stays nullptr, which TranslationAt
// returns as missing. "%%" prints one percent sign, so "ctx %d%%" with 42 gives "ctx 42%".
constexpr CatalogEntry kEntries[] = {
    {
        .source = "usage: !<shell command>  (runs in the launch directory)",
        .zh_cn = "用法：!<shell 命令>（在启动目录中运行）",
        .en_us = "usage: !<shell command>  (runs in the launch directory)",
        .ja_jp = "使い方: !<シェルコマンド>（起動ディレクトリで実行）",
        .ko_kr = "사용법: !<셸 명령>  (시작 디렉터리에서 실행)",
        .fr_fr = "usage : !<commande shell>  (exécutée dans le répertoire de lancement)",
        .de_de = "Verwendung: !<Shell-Befehl>  (läuft im Startverzeichnis)",
        .pt_br = "uso: !<comando de shell>  (executado no diretório de inicialização)",
    },
    {
        .source = "%s is not available in this build yet",
        .zh_cn = "%s 在此版本中尚不可用",
        .en_us = "%s is not available in this build yet",
        .ja_jp = "%s はこのビルドではまだ使えません",
        .ko_kr = "%s은(는) 이 빌드에서 아직 사용할 수 없습니다",
        .fr_fr = "%s n'est pas encore disponible dans cette version",
        .de_de = "%s ist in diesem Build noch nicht verfügbar",
        .pt_br = "%s ainda não está disponível nesta versão",
    },
    {
        .source = "submit failed: ",
        .zh_cn = "提交失败：",
        .en_us = "submit failed: ",
        .ja_jp = "送信に失敗しました: ",
        .ko_kr = "제출 실패: ",
        .fr_fr = "échec de l'envoi : ",
        .de_de = "Senden fehlgeschlagen: ",
        .pt_br = "falha no envio: ",
    },
    {
        .source = "steer failed: ",
        .zh_cn = "引导失败：",
        .en_us = "steer failed: ",
        .ja_jp = "ステアリングに失敗しました: ",
        .ko_kr = "조정 실패: ",
        .fr_fr = "échec du guidage : ",
        .de_de = "Steuern fehlgeschlagen: ",
        .pt_br = "falha ao direcionar: ",
    },
    {
        .source = "the session stayed busy; your message was not sent (press ↑ to recall it)",
        .zh_cn = "会话一直忙碌；你的消息未发送（按 ↑ 找回）",
        .en_us = "the session stayed busy; your message was not sent (press ↑ to recall it)",
        .ja_jp =
            "セッションがビジーのままでした。メッセージは送信されていません（↑ で呼び出せます）",
        .ko_kr = "세션이 계속 사용 중이라 메시지를 보내지 못했습니다(↑ 키로 다시 불러오기)",
        .fr_fr =
            "la session est restée occupée ; votre message n'a pas été envoyé (↑ pour le rappeler)",
        .de_de =
            "die Sitzung blieb belegt; Ihre Nachricht wurde nicht gesendet (↑ holt sie zurück)",
        .pt_br = "a sessão continuou ocupada; sua mensagem não foi enviada (pressione ↑ para "
                 "recuperá-la)",
    },
    {
        .source = "  ⋯ the session is still busy; your message will be sent as soon as it is free",
        .zh_cn = "  ⋯ 会话仍在忙碌；空闲后将立即发送你的消息",
        .en_us = "  ⋯ the session is still busy; your message will be sent as soon as it is free",
        .ja_jp = "  ⋯ セッションはまだビジーです。空き次第メッセージを送信します",
        .ko_kr = "  ⋯ 세션이 아직 사용 중입니다. 비는 즉시 메시지를 보냅니다",
        .fr_fr = "  ⋯ la session est encore occupée ; votre message partira dès qu'elle sera libre",
        .de_de =
            "  ⋯ die Sitzung ist noch belegt; Ihre Nachricht wird gesendet, sobald sie frei ist",
        .pt_br =
            "  ⋯ a sessão ainda está ocupada; sua mensagem será enviada assim que ela ficar livre",
    },
    {
        .source = "    … %d more",
        .zh_cn = "    … 另外 %d 条",
        .en_us = "    … %d more",
        .ja_jp = "    … ほか %d 件",
        .ko_kr = "    … %d개 더",
        .fr_fr = "    … %d de plus",
        .de_de = "    … %d weitere",
        .pt_br = "    … mais %d",
    },
    {
        .source = "    stopping this turn; it then starts as the new goal",
        .zh_cn = "    正在停止本轮；随后它将作为新目标开始",
        .en_us = "    stopping this turn; it then starts as the new goal",
        .ja_jp = "    このターンを停止中です。その後、新しい目標として開始します",
        .ko_kr = "    이 턴을 중지하는 중입니다. 이후 새 목표로 시작합니다",
        .fr_fr = "    arrêt de ce tour ; il démarrera ensuite comme nouvel objectif",
        .de_de = "    dieser Durchgang wird beendet; danach beginnt es als neues Ziel",
        .pt_br = "    parando este turno; depois ele começa como a nova meta",
    },
    {
        .source = "    queued for after this turn · Alt+↑ edit the last one",
        .zh_cn = "    已排队，本轮结束后发送 · Alt+↑ 编辑最后一条",
        .en_us = "    queued for after this turn · Alt+↑ edit the last one",
        .ja_jp = "    このターンの後に送信予定 · Alt+↑ で最後のものを編集",
        .ko_kr = "    이 턴 이후로 대기 중 · Alt+↑ 마지막 항목 편집",
        .fr_fr = "    en file pour après ce tour · Alt+↑ modifier le dernier",
        .de_de = "    für nach diesem Durchgang eingereiht · Alt+↑ letzte bearbeiten",
        .pt_br = "    na fila para depois deste turno · Alt+↑ edita a última",
    },
    {
        .source = "  the prompt from the command line was not sent; it is in the input box",
        .zh_cn = "  命令行中的提示未发送；它在输入框中",
        .en_us = "  the prompt from the command line was not sent; it is in the input box",
        .ja_jp = "  コマンドラインのプロンプトは送信されていません。入力欄にあります",
        .ko_kr = "  명령줄의 프롬프트는 보내지 않았습니다. 입력 상자에 있습니다",
        .fr_fr = "  l'invite de la ligne de commande n'a pas été envoyée ; elle est dans la zone "
                 "de saisie",
        .de_de = "  der Prompt von der Befehlszeile wurde nicht gesendet; er steht im Eingabefeld",
        .pt_br = "  o prompt da linha de comando não foi enviado; ele está na caixa de entrada",
    },
    {
        .source = "Yes, proceed",
        .zh_cn = "是，继续",
        .en_us = "Yes, proceed",
        .ja_jp = "はい、実行します",
        .ko_kr = "예, 진행합니다",
        .fr_fr = "Oui, continuer",
        .de_de = "Ja, fortfahren",
        .pt_br = "Sim, prosseguir",
    },
    {
        .source = "Yes, and don't ask again for this command in this session",
        .zh_cn = "是，本会话中不再询问此命令",
        .en_us = "Yes, and don't ask again for this command in this session",
        .ja_jp = "はい、このセッションではこのコマンドについて再確認しません",
        .ko_kr = "예, 이 세션에서 이 명령은 다시 묻지 않습니다",
        .fr_fr = "Oui, et ne plus demander pour cette commande dans cette session",
        .de_de = "Ja, und für diesen Befehl in dieser Sitzung nicht mehr fragen",
        .pt_br = "Sim, e não perguntar de novo por este comando nesta sessão",
    },
    {
        .source = "Yes, and don't ask again for this tool in this session",
        .zh_cn = "是，本会话中不再询问此工具",
        .en_us = "Yes, and don't ask again for this tool in this session",
        .ja_jp = "はい、このセッションではこのツールについて再確認しません",
        .ko_kr = "예, 이 세션에서 이 도구는 다시 묻지 않습니다",
        .fr_fr = "Oui, et ne plus demander pour cet outil dans cette session",
        .de_de = "Ja, und für dieses Werkzeug in dieser Sitzung nicht mehr fragen",
        .pt_br = "Sim, e não perguntar de novo por esta ferramenta nesta sessão",
    },
    {
        .source = "No, and tell Quelt what to do differently",
        .zh_cn = "否，并告诉 Quelt 换种做法",
        .en_us = "No, and tell Quelt what to do differently",
        .ja_jp = "いいえ、Quelt に別のやり方を伝えます",
        .ko_kr = "아니요, Quelt에게 다르게 할 방법을 알려 줍니다",
        .fr_fr = "Non, et dire à Quelt quoi faire autrement",
        .de_de = "Nein, und Quelt sagen, was es anders machen soll",
        .pt_br = "Não, e dizer ao Quelt o que fazer de outro jeito",
    },
    {
        .source = "Yes, and allow all %d tool calls of this step",
        .zh_cn = "是，并允许此步骤的全部 %d 个工具调用",
        .en_us = "Yes, and allow all %d tool calls of this step",
        .ja_jp = "はい、このステップの %d 件のツール呼び出しをすべて許可します",
        .ko_kr = "예, 이 단계의 도구 호출 %d개를 모두 허용합니다",
        .fr_fr = "Oui, et autoriser les %d appels d'outils de cette étape",
        .de_de = "Ja, und alle %d Werkzeugaufrufe dieses Schritts erlauben",
        .pt_br = "Sim, e permitir todas as %d chamadas de ferramenta desta etapa",
    },
    {
        .source = "Full request of %s (the approval is still waiting below):",
        .zh_cn = "%s 的完整请求（审批仍在下方等待）：",
        .en_us = "Full request of %s (the approval is still waiting below):",
        .ja_jp = "%s の完全なリクエスト（承認は下で待機中）:",
        .ko_kr = "%s의 전체 요청(승인은 아래에서 계속 대기 중):",
        .fr_fr = "Requête complète de %s (l'approbation attend toujours en dessous) :",
        .de_de = "Vollständige Anfrage von %s (die Freigabe wartet weiter unten):",
        .pt_br = "Solicitação completa de %s (a aprovação continua aguardando abaixo):",
    },
    {
        .source = "  ✓ approved for this session: %s",
        .zh_cn = "  ✓ 已在本会话中批准：%s",
        .en_us = "  ✓ approved for this session: %s",
        .ja_jp = "  ✓ このセッションで承認: %s",
        .ko_kr = "  ✓ 이 세션 동안 승인됨: %s",
        .fr_fr = "  ✓ approuvé pour cette session : %s",
        .de_de = "  ✓ für diese Sitzung freigegeben: %s",
        .pt_br = "  ✓ aprovado para esta sessão: %s",
    },
    {
        .source = "  ✗ denied: %s",
        .zh_cn = "  ✗ 已拒绝：%s",
        .en_us = "  ✗ denied: %s",
        .ja_jp = "  ✗ 拒否: %s",
        .ko_kr = "  ✗ 거부됨: %s",
        .fr_fr = "  ✗ refusé : %s",
        .de_de = "  ✗ abgelehnt: %s",
        .pt_br = "  ✗ negado: %s",
    },
    {
        .source = "  ✓ approved: %s",
        .zh_cn = "  ✓ 已批准：%s",
        .en_us = "  ✓ approved: %s",
        .ja_jp = "  ✓ 承認: %s",
        .ko_kr = "  ✓ 승인됨: %s",
        .fr_fr = "  ✓ approuvé : %s",
        .de_de = "  ✓ freigegeben: %s",
        .pt_br = "  ✓ aprovado: %s",
    },
    {
        .source = "  ✓ approved the whole batch of %d tool calls (%d waiting now)",
        .zh_cn = "  ✓ 已批准整批 %d 个工具调用（当前 %d 个在等待）",
        .en_us = "  ✓ approved the whole batch of %d tool calls (%d waiting now)",
        .ja_jp = "  ✓ %d 件のツール呼び出しをまとめて承認（現在 %d 件が待機中）",
        .ko_kr = "  ✓ 도구 호출 %d개 묶음 전체를 승인함(현재 %d개 대기 중)",
        .fr_fr = "  ✓ lot entier de %d appels d'outils approuvé (%d en attente maintenant)",
        .de_de = "  ✓ ganzer Stapel von %d Werkzeugaufrufen freigegeben (%d warten jetzt)",
        .pt_br = "  ✓ lote inteiro de %d chamadas de ferramenta aprovado (%d aguardando agora)",
    },
    {
        .source = "stopped this turn; tell Quelt what to do instead",
        .zh_cn = "已停止本轮；告诉 Quelt 该怎么做",
        .en_us = "stopped this turn; tell Quelt what to do instead",
        .ja_jp = "このターンを停止しました。代わりにどうするか Quelt に伝えてください",
        .ko_kr = "이 턴을 중지했습니다. 대신 무엇을 할지 Quelt에게 알려 주세요",
        .fr_fr = "tour arrêté ; dites à Quelt quoi faire à la place",
        .de_de = "Durchgang gestoppt; sagen Sie Quelt, was es stattdessen tun soll",
        .pt_br = "turno interrompido; diga ao Quelt o que fazer em vez disso",
    },
    {
        .source = "Would you like to run the following command?",
        .zh_cn = "要运行以下命令吗？",
        .en_us = "Would you like to run the following command?",
        .ja_jp = "次のコマンドを実行しますか？",
        .ko_kr = "다음 명령을 실행할까요?",
        .fr_fr = "Voulez-vous exécuter la commande suivante ?",
        .de_de = "Möchten Sie den folgenden Befehl ausführen?",
        .pt_br = "Deseja executar o seguinte comando?",
    },
    {
        .source = "Allow %s?",
        .zh_cn = "允许 %s？",
        .en_us = "Allow %s?",
        .ja_jp = "%s を許可しますか？",
        .ko_kr = "%s을(를) 허용할까요?",
        .fr_fr = "Autoriser %s ?",
        .de_de = "%s erlauben?",
        .pt_br = "Permitir %s?",
    },
    {
        .source = "  (1 of %d pending)",
        .zh_cn = "  （%d 个待处理中的第 1 个）",
        .en_us = "  (1 of %d pending)",
        .ja_jp = "  （%d 件中 1 件目）",
        .ko_kr = "  (대기 %d개 중 1번째)",
        .fr_fr = "  (1 sur %d en attente)",
        .de_de = "  (1 von %d ausstehend)",
        .pt_br = "  (1 de %d pendentes)",
    },
    {
        .source = "… %d more lines · v to see all",
        .zh_cn = "… 另外 %d 行 · 按 v 查看全部",
        .en_us = "… %d more lines · v to see all",
        .ja_jp = "… ほか %d 行 · v ですべて表示",
        .ko_kr = "… %d줄 더 · v로 모두 보기",
        .fr_fr = "… %d lignes de plus · v pour tout voir",
        .de_de = "… %d weitere Zeilen · v zeigt alles",
        .pt_br = "… mais %d linhas · v para ver tudo",
    },
    {
        .source = "↑↓ move · enter confirm · v see all · esc deny",
        .zh_cn = "↑↓ 移动 · enter 确认 · v 查看全部 · esc 拒绝",
        .en_us = "↑↓ move · enter confirm · v see all · esc deny",
        .ja_jp = "↑↓ 移動 · enter 確定 · v すべて表示 · esc 拒否",
        .ko_kr = "↑↓ 이동 · enter 확인 · v 모두 보기 · esc 거부",
        .fr_fr = "↑↓ déplacer · enter confirmer · v tout voir · esc refuser",
        .de_de = "↑↓ bewegen · enter bestätigen · v alles zeigen · esc ablehnen",
        .pt_br = "↑↓ mover · enter confirmar · v ver tudo · esc negar",
    },
    {
        .source = "panic in TUI: %v\n%s\n",
        .zh_cn = "TUI 崩溃：%v\n%s\n",
        .en_us = "panic in TUI: %v\n%s\n",
        .ja_jp = "TUI でパニック: %v\n%s\n",
        .ko_kr = "TUI 패닉: %v\n%s\n",
        .fr_fr = "panique dans la TUI : %v\n%s\n",
        .de_de = "Panik in der TUI: %v\n%s\n",
        .pt_br = "pânico na TUI: %v\n%s\n",
    },
    {
        .source = "permission mode: %s\n  confirm   read-only tools run, everything else asks "
                  "first\n  full      run every tool without asking\n  readonly  read-only tools "
                  "run, everything else is refused",
        .zh_cn = "权限模式：%s\n  confirm   只读工具直接运行，其余操作先询问\n  full      "
                 "所有工具都直接运行\n  readonly  只读工具直接运行，其余操作被拒绝",
        .en_us = "permission mode: %s\n  confirm   read-only tools run, everything else asks "
                 "first\n  full      run every tool without asking\n  readonly  read-only tools "
                 "run, everything else is refused",
        .ja_jp =
            "権限モード: %s\n  confirm   読み取り専用ツールは実行し、それ以外は先に確認します\n  "
            "full      すべてのツールを確認なしで実行します\n  readonly  "
            "読み取り専用ツールは実行し、それ以外は拒否します",
        .ko_kr = "권한 모드: %s\n  confirm   읽기 전용 도구는 실행하고, 나머지는 먼저 묻습니다\n  "
                 "full      모든 도구를 묻지 않고 실행합니다\n  readonly  읽기 전용 도구는 "
                 "실행하고, 나머지는 거부합니다",
        .fr_fr =
            "mode d'autorisation : %s\n  confirm   les outils en lecture seule s'exécutent, le "
            "reste demande d'abord\n  full      tous les outils s'exécutent sans demander\n  "
            "readonly  les outils en lecture seule s'exécutent, le reste est refusé",
        .de_de = "Berechtigungsmodus: %s\n  confirm   Nur-Lese-Werkzeuge laufen, alles andere "
                 "fragt zuerst\n  full      jedes Werkzeug läuft ohne Nachfrage\n  readonly  "
                 "Nur-Lese-Werkzeuge laufen, alles andere wird abgelehnt",
        .pt_br = "modo de permissão: %s\n  confirm   ferramentas somente leitura rodam, o resto "
                 "pergunta antes\n  full      todas as ferramentas rodam sem perguntar\n  readonly "
                 " ferramentas somente leitura rodam, o resto é recusado",
    },
    {
        .source = "permission mode set to %s",
        .zh_cn = "权限模式已设为 %s",
        .en_us = "permission mode set to %s",
        .ja_jp = "権限モードを %s に設定しました",
        .ko_kr = "권한 모드를 %s(으)로 설정했습니다",
        .fr_fr = "mode d'autorisation défini sur %s",
        .de_de = "Berechtigungsmodus auf %s gesetzt",
        .pt_br = "modo de permissão definido como %s",
    },
    {
        .source = " (applies from your next message)",
        .zh_cn = "（从你的下一条消息起生效）",
        .en_us = " (applies from your next message)",
        .ja_jp = "（次のメッセージから適用）",
        .ko_kr = " (다음 메시지부터 적용)",
        .fr_fr = " (s'applique à partir de votre prochain message)",
        .de_de = " (gilt ab Ihrer nächsten Nachricht)",
        .pt_br = " (vale a partir da sua próxima mensagem)",
    },
    {
        .source = "cannot /clear during a turn",
        .zh_cn = "回合进行中不能 /clear",
        .en_us = "cannot /clear during a turn",
        .ja_jp = "ターン中は /clear できません",
        .ko_kr = "턴 진행 중에는 /clear 할 수 없습니다",
        .fr_fr = "impossible d'utiliser /clear pendant un tour",
        .de_de = "/clear ist während eines Durchgangs nicht möglich",
        .pt_br = "não é possível usar /clear durante um turno",
    },
    {
        .source = "Ask Quelt anything · / for commands · Ctrl+J newline",
        .zh_cn = "向 Quelt 提问 · / 查看命令 · Ctrl+J 换行",
        .en_us = "Ask Quelt anything · / for commands · Ctrl+J newline",
        .ja_jp = "Quelt に何でも質問 · / でコマンド · Ctrl+J で改行",
        .ko_kr = "Quelt에게 무엇이든 물어보세요 · / 명령 · Ctrl+J 줄바꿈",
        .fr_fr = "Demandez n'importe quoi à Quelt · / pour les commandes · Ctrl+J nouvelle ligne",
        .de_de = "Fragen Sie Quelt alles · / für Befehle · Ctrl+J neue Zeile",
        .pt_br = "Pergunte qualquer coisa ao Quelt · / para comandos · Ctrl+J nova linha",
    },
    {
        .source = "this message was not run: the session already has a run with its id (press ↑ to "
                  "send it again)",
        .zh_cn = "此消息未运行：会话中已有使用其 ID 的运行（按 ↑ 重新发送）",
        .en_us = "this message was not run: the session already has a run with its id (press ↑ to "
                 "send it again)",
        .ja_jp = "このメッセージは実行されていません: セッションにはその ID "
                 "の実行が既にあります（↑ で再送信）",
        .ko_kr = "이 메시지는 실행되지 않았습니다: 세션에 같은 ID의 실행이 이미 있습니다(↑ 키로 "
                 "다시 보내기)",
        .fr_fr = "ce message n'a pas été exécuté : la session a déjà une exécution avec son "
                 "identifiant (↑ pour le renvoyer)",
        .de_de = "diese Nachricht wurde nicht ausgeführt: die Sitzung hat bereits einen Lauf mit "
                 "ihrer ID (↑ sendet sie erneut)",
        .pt_br = "esta mensagem não foi executada: a sessão já tem uma execução com o id dela "
                 "(pressione ↑ para enviá-la de novo)",
    },
    {
        .source = "(quitting — waiting for in-flight turn to wind down)",
        .zh_cn = "（正在退出——等待进行中的回合结束）",
        .en_us = "(quitting — waiting for in-flight turn to wind down)",
        .ja_jp = "（終了中 — 実行中のターンの終了を待っています）",
        .ko_kr = "(종료 중 — 진행 중인 턴이 끝나기를 기다리는 중)",
        .fr_fr = "(fermeture — attente de la fin du tour en cours)",
        .de_de = "(wird beendet — warte auf das Ende des laufenden Durchgangs)",
        .pt_br = "(saindo — aguardando o turno em andamento terminar)",
    },
    {
        .source = "(cancelled by user)",
        .zh_cn = "（已被用户取消）",
        .en_us = "(cancelled by user)",
        .ja_jp = "（ユーザーが取り消しました）",
        .ko_kr = "(사용자가 취소함)",
        .fr_fr = "(annulé par l'utilisateur)",
        .de_de = "(vom Benutzer abgebrochen)",
        .pt_br = "(cancelado pelo usuário)",
    },
    {
        .source = "  (sent to the running turn)",
        .zh_cn = "  （已发送到进行中的回合）",
        .en_us = "  (sent to the running turn)",
        .ja_jp = "  （実行中のターンに送信済み）",
        .ko_kr = "  (진행 중인 턴으로 보냄)",
        .fr_fr = "  (envoyé au tour en cours)",
        .de_de = "  (an den laufenden Durchgang gesendet)",
        .pt_br = "  (enviado ao turno em andamento)",
    },
    {
        .source = "thinking",
        .zh_cn = "思考中",
        .en_us = "thinking",
        .ja_jp = "思考中",
        .ko_kr = "생각 중",
        .fr_fr = "réflexion",
        .de_de = "denkt nach",
        .pt_br = "pensando",
    },
    {
        .source = "thought",
        .zh_cn = "已思考",
        .en_us = "thought",
        .ja_jp = "思考済み",
        .ko_kr = "생각함",
        .fr_fr = "réflexion terminée",
        .de_de = "nachgedacht",
        .pt_br = "pensou",
    },
    {
        .source = "  (%d more lines · Ctrl+T to expand)",
        .zh_cn = "  （另外 %d 行 · Ctrl+T 展开）",
        .en_us = "  (%d more lines · Ctrl+T to expand)",
        .ja_jp = "  （ほか %d 行 · Ctrl+T で展開）",
        .ko_kr = "  (%d줄 더 · Ctrl+T로 펼치기)",
        .fr_fr = "  (%d lignes de plus · Ctrl+T pour développer)",
        .de_de = "  (%d weitere Zeilen · Ctrl+T zum Aufklappen)",
        .pt_br = "  (mais %d linhas · Ctrl+T para expandir)",
    },
    {
        .source = "error",
        .zh_cn = "错误",
        .en_us = "error",
        .ja_jp = "エラー",
        .ko_kr = "오류",
        .fr_fr = "erreur",
        .de_de = "Fehler",
        .pt_br = "erro",
    },
    {
        .source = "folder:",
        .zh_cn = "目录：",
        .en_us = "folder:",
        .ja_jp = "フォルダー:",
        .ko_kr = "폴더:",
        .fr_fr = "dossier :",
        .de_de = "Ordner:",
        .pt_br = "pasta:",
    },
    {
        .source = "to change",
        .zh_cn = "更改",
        .en_us = "to change",
        .ja_jp = "で変更",
        .ko_kr = "로 변경",
        .fr_fr = "pour changer",
        .de_de = "zum Ändern",
        .pt_br = "para mudar",
    },
    {
        .source = "  To get started, describe a task or try one of these:",
        .zh_cn = "  开始吧：描述一个任务，或试试以下命令：",
        .en_us = "  To get started, describe a task or try one of these:",
        .ja_jp = "  はじめに、タスクを説明するか次のいずれかを試してください:",
        .ko_kr = "  시작하려면 작업을 설명하거나 다음 중 하나를 사용해 보세요:",
        .fr_fr = "  Pour commencer, décrivez une tâche ou essayez l'une de ces commandes :",
        .de_de = "  Zum Start beschreiben Sie eine Aufgabe oder probieren Sie eines davon:",
        .pt_br = "  Para começar, descreva uma tarefa ou experimente um destes:",
    },
    {
        .source = "Waiting for your approval",
        .zh_cn = "等待你的批准",
        .en_us = "Waiting for your approval",
        .ja_jp = "承認を待っています",
        .ko_kr = "승인을 기다리는 중",
        .fr_fr = "En attente de votre approbation",
        .de_de = "Wartet auf Ihre Freigabe",
        .pt_br = "Aguardando sua aprovação",
    },
    {
        .source = "Thinking",
        .zh_cn = "思考中",
        .en_us = "Thinking",
        .ja_jp = "考え中",
        .ko_kr = "생각 중",
        .fr_fr = "Réflexion",
        .de_de = "Denkt nach",
        .pt_br = "Pensando",
    },
    {
        .source = "Working",
        .zh_cn = "工作中",
        .en_us = "Working",
        .ja_jp = "作業中",
        .ko_kr = "작업 중",
        .fr_fr = "Travail en cours",
        .de_de = "Arbeitet",
        .pt_br = "Trabalhando",
    },
    {
        .source = "quitting",
        .zh_cn = "正在退出",
        .en_us = "quitting",
        .ja_jp = "終了中",
        .ko_kr = "종료 중",
        .fr_fr = "fermeture",
        .de_de = "wird beendet",
        .pt_br = "saindo",
    },
    {
        .source = "Esc to interrupt",
        .zh_cn = "Esc 中断",
        .en_us = "Esc to interrupt",
        .ja_jp = "Esc で中断",
        .ko_kr = "Esc로 중단",
        .fr_fr = "Échap pour interrompre",
        .de_de = "Esc zum Unterbrechen",
        .pt_br = "Esc para interromper",
    },
    {
        .source = "Enter steer · Tab queue for next turn · Esc cancel · Ctrl+T thinking",
        .zh_cn = "Enter 引导 · Tab 排到下一轮 · Esc 取消 · Ctrl+T 思考",
        .en_us = "Enter steer · Tab queue for next turn · Esc cancel · Ctrl+T thinking",
        .ja_jp = "Enter 誘導 · Tab 次のターンに予約 · Esc 取り消し · Ctrl+T 思考",
        .ko_kr = "Enter 조정 · Tab 다음 턴으로 대기 · Esc 취소 · Ctrl+T 생각",
        .fr_fr = "Entrée guider · Tab mettre en file pour le tour suivant · Échap annuler · Ctrl+T "
                 "réflexion",
        .de_de =
            "Enter steuern · Tab für nächsten Durchgang einreihen · Esc abbrechen · Ctrl+T Denken",
        .pt_br = "Enter direcionar · Tab enfileirar para o próximo turno · Esc cancelar · Ctrl+T "
                 "raciocínio",
    },
    {
        .source = "Enter send · ↑ history · ← sessions · %s search · @ file · ! shell · %s editor "
                  "· /help",
        .zh_cn = "Enter 发送 · ↑ 历史 · ← 会话 · %s 搜索 · @ 文件 · ! shell · %s 编辑器 · /help",
        .en_us = "Enter send · ↑ history · ← sessions · %s search · @ file · ! shell · %s editor · "
                 "/help",
        .ja_jp = "Enter 送信 · ↑ 履歴 · ← セッション · %s 検索 · @ ファイル · ! シェル · %s "
                 "エディター · /help",
        .ko_kr = "Enter 보내기 · ↑ 기록 · ← 세션 · %s 검색 · @ 파일 · ! 셸 · %s 편집기 · /help",
        .fr_fr = "Entrée envoyer · ↑ historique · ← sessions · %s rechercher · @ fichier · ! shell "
                 "· %s éditeur · /help",
        .de_de = "Enter senden · ↑ Verlauf · ← Sitzungen · %s suchen · @ Datei · ! Shell · %s "
                 "Editor · /help",
        .pt_br = "Enter enviar · ↑ histórico · ← sessões · %s buscar · @ arquivo · ! shell · %s "
                 "editor · /help",
    },
    {
        .source = "turn %d",
        .zh_cn = "第 %d 轮",
        .en_us = "turn %d",
        .ja_jp = "ターン %d",
        .ko_kr = "턴 %d",
        .fr_fr = "tour %d",
        .de_de = "Durchgang %d",
        .pt_br = "turno %d",
    },
    {
        .source = "ctx %d%%",
        .zh_cn = "上下文 %d%%",
        .en_us = "ctx %d%%",
        .ja_jp = "ctx %d%%",
        .ko_kr = "ctx %d%%",
        .fr_fr = "ctx %d%%",
        .de_de = "ctx %d%%",
        .pt_br = "ctx %d%%",
    },
    {
        .source = "ws %d files",
        .zh_cn = "工作区 %d 个文件",
        .en_us = "ws %d files",
        .ja_jp = "ws %d ファイル",
        .ko_kr = "ws 파일 %d개",
        .fr_fr = "ws %d fichiers",
        .de_de = "ws %d Dateien",
        .pt_br = "ws %d arquivos",
    },
    {
        .source = "%s (%d items)",
        .zh_cn = "%s（%d 项）",
        .en_us = "%s (%d items)",
        .ja_jp = "%s（%d 件）",
        .ko_kr = "%s (%d개 항목)",
        .fr_fr = "%s (%d éléments)",
        .de_de = "%s (%d Einträge)",
        .pt_br = "%s (%d itens)",
    },
    {
        .source = "sign in again: quit and run quelt login",
        .zh_cn = "请重新登录：退出后运行 quelt login",
        .en_us = "sign in again: quit and run quelt login",
        .ja_jp = "もう一度サインインしてください: 終了して quelt login を実行",
        .ko_kr = "다시 로그인하세요: 종료한 뒤 quelt login 실행",
        .fr_fr = "reconnectez-vous : quittez et lancez quelt login",
        .de_de = "melden Sie sich neu an: beenden und quelt login ausführen",
        .pt_br = "entre novamente: saia e execute quelt login",
    },
    {
        .source = "this message was not run; press ↑ to send it again",
        .zh_cn = "此消息未运行；按 ↑ 重新发送",
        .en_us = "this message was not run; press ↑ to send it again",
        .ja_jp = "このメッセージは実行されていません。↑ で再送信してください",
        .ko_kr = "이 메시지는 실행되지 않았습니다. ↑ 키로 다시 보내세요",
        .fr_fr = "ce message n'a pas été exécuté ; appuyez sur ↑ pour le renvoyer",
        .de_de = "diese Nachricht wurde nicht ausgeführt; ↑ sendet sie erneut",
        .pt_br = "esta mensagem não foi executada; pressione ↑ para enviá-la de novo",
    },
    {
        .source = "the model provider's quota is used up; check that account, or pick another "
                  "model with /model",
        .zh_cn = "模型服务商的额度已用完；请检查该账户，或用 /model 选择其他模型",
        .en_us = "the model provider's quota is used up; check that account, or pick another model "
                 "with /model",
        .ja_jp = "モデルプロバイダーのクォータを使い切りました。そのアカウントを確認するか、/model "
                 "で別のモデルを選んでください",
        .ko_kr = "모델 제공자의 할당량을 모두 사용했습니다. 해당 계정을 확인하거나 /model로 다른 "
                 "모델을 고르세요",
        .fr_fr = "le quota du fournisseur de modèle est épuisé ; vérifiez ce compte ou choisissez "
                 "un autre modèle avec /model",
        .de_de = "das Kontingent des Modellanbieters ist aufgebraucht; prüfen Sie das Konto oder "
                 "wählen Sie mit /model ein anderes Modell",
        .pt_br = "a cota do provedor do modelo acabou; verifique essa conta ou escolha outro "
                 "modelo com /model",
    },
    {
        .source = "pick an available model with /model",
        .zh_cn = "用 /model 选择一个可用的模型",
        .en_us = "pick an available model with /model",
        .ja_jp = "/model で利用可能なモデルを選んでください",
        .ko_kr = "/model로 사용 가능한 모델을 고르세요",
        .fr_fr = "choisissez un modèle disponible avec /model",
        .de_de = "wählen Sie mit /model ein verfügbares Modell",
        .pt_br = "escolha um modelo disponível com /model",
    },
    {
        .source = "top up your balance (quelt login, or Recharge in the desktop app), then press ↑ "
                  "to resend",
        .zh_cn = "请充值（quelt login，或在桌面应用中充值），然后按 ↑ 重新发送",
        .en_us = "top up your balance (quelt login, or Recharge in the desktop app), then press ↑ "
                 "to resend",
        .ja_jp = "残高をチャージしてください（quelt "
                 "login、またはデスクトップアプリのチャージ）。その後 ↑ で再送信",
        .ko_kr = "잔액을 충전한 뒤(quelt login 또는 데스크톱 앱의 충전) ↑ 키로 다시 보내세요",
        .fr_fr = "rechargez votre solde (quelt login, ou Recharger dans l'application de bureau), "
                 "puis appuyez sur ↑ pour renvoyer",
        .de_de = "laden Sie Ihr Guthaben auf (quelt login oder Aufladen in der Desktop-App) und "
                 "drücken Sie dann ↑ zum erneuten Senden",
        .pt_br = "recarregue seu saldo (quelt login, ou Recarregar no app de desktop) e pressione "
                 "↑ para reenviar",
    },
    {
        .source = "check your network or proxy, then press ↑ to resend",
        .zh_cn = "请检查网络或代理，然后按 ↑ 重新发送",
        .en_us = "check your network or proxy, then press ↑ to resend",
        .ja_jp = "ネットワークまたはプロキシを確認してから ↑ で再送信してください",
        .ko_kr = "네트워크나 프록시를 확인한 뒤 ↑ 키로 다시 보내세요",
        .fr_fr = "vérifiez votre réseau ou votre proxy, puis appuyez sur ↑ pour renvoyer",
        .de_de = "prüfen Sie Netzwerk oder Proxy und drücken Sie dann ↑ zum erneuten Senden",
        .pt_br = "verifique sua rede ou proxy e pressione ↑ para reenviar",
    },
    {
        .source = "▸ sub-agent %q started",
        .zh_cn = "▸ 子智能体 %q 已启动",
        .en_us = "▸ sub-agent %q started",
        .ja_jp = "▸ サブエージェント %q を開始しました",
        .ko_kr = "▸ 하위 에이전트 %q 시작됨",
        .fr_fr = "▸ sous-agent %q démarré",
        .de_de = "▸ Unteragent %q gestartet",
        .pt_br = "▸ subagente %q iniciado",
    },
    {
        .source = "  [%s] ▸ %s",
        .zh_cn = "  [%s] ▸ %s",
        .en_us = "  [%s] ▸ %s",
        .ja_jp = "  [%s] ▸ %s",
        .ko_kr = "  [%s] ▸ %s",
        .fr_fr = "  [%s] ▸ %s",
        .de_de = "  [%s] ▸ %s",
        .pt_br = "  [%s] ▸ %s",
    },
    {
        .source = "  [%s] %s %s",
        .zh_cn = "  [%s] %s %s",
        .en_us = "  [%s] %s %s",
        .ja_jp = "  [%s] %s %s",
        .ko_kr = "  [%s] %s %s",
        .fr_fr = "  [%s] %s %s",
        .de_de = "  [%s] %s %s",
        .pt_br = "  [%s] %s %s",
    },
    {
        .source = "◐ sub-agent %q partially completed",
        .zh_cn = "◐ 子智能体 %q 部分完成",
        .en_us = "◐ sub-agent %q partially completed",
        .ja_jp = "◐ サブエージェント %q は一部完了",
        .ko_kr = "◐ 하위 에이전트 %q 일부 완료",
        .fr_fr = "◐ sous-agent %q partiellement terminé",
        .de_de = "◐ Unteragent %q teilweise abgeschlossen",
        .pt_br = "◐ subagente %q concluído em parte",
    },
    {
        .source = "✗ sub-agent %q failed",
        .zh_cn = "✗ 子智能体 %q 失败",
        .en_us = "✗ sub-agent %q failed",
        .ja_jp = "✗ サブエージェント %q は失敗しました",
        .ko_kr = "✗ 하위 에이전트 %q 실패",
        .fr_fr = "✗ le sous-agent %q a échoué",
        .de_de = "✗ Unteragent %q fehlgeschlagen",
        .pt_br = "✗ subagente %q falhou",
    },
    {
        .source = "✓ sub-agent %q done",
        .zh_cn = "✓ 子智能体 %q 完成",
        .en_us = "✓ sub-agent %q done",
        .ja_jp = "✓ サブエージェント %q 完了",
        .ko_kr = "✓ 하위 에이전트 %q 완료",
        .fr_fr = "✓ sous-agent %q terminé",
        .de_de = "✓ Unteragent %q fertig",
        .pt_br = "✓ subagente %q concluído",
    },
    {
        .source = "tasks %d/%d",
        .zh_cn = "任务 %d/%d",
        .en_us = "tasks %d/%d",
        .ja_jp = "タスク %d/%d",
        .ko_kr = "작업 %d/%d",
        .fr_fr = "tâches %d/%d",
        .de_de = "Aufgaben %d/%d",
        .pt_br = "tarefas %d/%d",
    },
    {
        .source = "  ↳ the turn was finishing; this message will be sent next",
        .zh_cn = "  ↳ 回合即将结束；此消息将在下一轮发送",
        .en_us = "  ↳ the turn was finishing; this message will be sent next",
        .ja_jp = "  ↳ ターンが終わるところでした。このメッセージは次に送信します",
        .ko_kr = "  ↳ 턴이 끝나는 중이었습니다. 이 메시지는 다음에 보냅니다",
        .fr_fr = "  ↳ le tour se terminait ; ce message partira ensuite",
        .de_de = "  ↳ der Durchgang endete gerade; diese Nachricht wird als Nächstes gesendet",
        .pt_br = "  ↳ o turno estava terminando; esta mensagem será enviada em seguida",
    },
    {
        .source = "compacting context",
        .zh_cn = "正在压缩上下文",
        .en_us = "compacting context",
        .ja_jp = "コンテキストを圧縮中",
        .ko_kr = "컨텍스트 압축 중",
        .fr_fr = "compactage du contexte",
        .de_de = "Kontext wird verdichtet",
        .pt_br = "compactando o contexto",
    },
    {
        .source = "(unknown error)",
        .zh_cn = "（未知错误）",
        .en_us = "(unknown error)",
        .ja_jp = "（不明なエラー）",
        .ko_kr = "(알 수 없는 오류)",
        .fr_fr = "(erreur inconnue)",
        .de_de = "(unbekannter Fehler)",
        .pt_br = "(erro desconhecido)",
    },
    {
        .source = "  ◆ Quelt continues on its own (a background task finished)",
        .zh_cn = "  ◆ Quelt 自行继续（一个后台任务已完成）",
        .en_us = "  ◆ Quelt continues on its own (a background task finished)",
        .ja_jp = "  ◆ Quelt が自動で続行します（バックグラウンドタスクが完了しました）",
        .ko_kr = "  ◆ Quelt가 스스로 계속합니다(백그라운드 작업이 끝남)",
        .fr_fr = "  ◆ Quelt continue de lui-même (une tâche de fond est terminée)",
        .de_de = "  ◆ Quelt macht von selbst weiter (eine Hintergrundaufgabe ist fertig)",
        .pt_br = "  ◆ o Quelt continua por conta própria (uma tarefa em segundo plano terminou)",
    },
    {
        .source = "  ↳ edit continues in branch %s (the original %s is kept)",
        .zh_cn = "  ↳ 编辑在分支 %s 中继续（原会话 %s 保留）",
        .en_us = "  ↳ edit continues in branch %s (the original %s is kept)",
        .ja_jp = "  ↳ 編集はブランチ %s で続行します（元の %s は残ります）",
        .ko_kr = "  ↳ 편집은 분기 %s에서 계속됩니다(원래 %s는 유지됨)",
        .fr_fr = "  ↳ la modification continue dans la branche %s (l'original %s est conservé)",
        .de_de = "  ↳ die Bearbeitung geht im Zweig %s weiter (das Original %s bleibt erhalten)",
        .pt_br = "  ↳ a edição continua no ramo %s (o original %s é mantido)",
    },
    {
        .source = "no result recorded (not run, or the turn stopped)",
        .zh_cn = "没有记录结果（未运行，或回合已停止）",
        .en_us = "no result recorded (not run, or the turn stopped)",
        .ja_jp = "結果は記録されていません（未実行、またはターンが停止しました）",
        .ko_kr = "기록된 결과 없음(실행되지 않았거나 턴이 멈춤)",
        .fr_fr = "aucun résultat enregistré (non exécuté, ou le tour s'est arrêté)",
        .de_de = "kein Ergebnis aufgezeichnet (nicht ausgeführt, oder der Durchgang wurde beendet)",
        .pt_br = "nenhum resultado registrado (não executado, ou o turno parou)",
    },
    {
        .source = "the turn ended with an error",
        .zh_cn = "回合因错误结束",
        .en_us = "the turn ended with an error",
        .ja_jp = "ターンはエラーで終了しました",
        .ko_kr = "턴이 오류로 끝났습니다",
        .fr_fr = "le tour s'est terminé par une erreur",
        .de_de = "der Durchgang endete mit einem Fehler",
        .pt_br = "o turno terminou com um erro",
    },
    {
        .source = "  ◼ the turn stopped before finishing",
        .zh_cn = "  ◼ 回合在完成前停止",
        .en_us = "  ◼ the turn stopped before finishing",
        .ja_jp = "  ◼ ターンは完了前に停止しました",
        .ko_kr = "  ◼ 턴이 끝나기 전에 멈췄습니다",
        .fr_fr = "  ◼ le tour s'est arrêté avant la fin",
        .de_de = "  ◼ der Durchgang wurde vor dem Ende gestoppt",
        .pt_br = "  ◼ o turno parou antes de terminar",
    },
    {
        .source = "  ◼ interrupted",
        .zh_cn = "  ◼ 已中断",
        .en_us = "  ◼ interrupted",
        .ja_jp = "  ◼ 中断しました",
        .ko_kr = "  ◼ 중단됨",
        .fr_fr = "  ◼ interrompu",
        .de_de = "  ◼ unterbrochen",
        .pt_br = "  ◼ interrompido",
    },
    {
        .source = "  ◼ the reply reached its length limit",
        .zh_cn = "  ◼ 回复达到长度上限",
        .en_us = "  ◼ the reply reached its length limit",
        .ja_jp = "  ◼ 返信が長さの上限に達しました",
        .ko_kr = "  ◼ 답변이 길이 한도에 도달했습니다",
        .fr_fr = "  ◼ la réponse a atteint sa limite de longueur",
        .de_de = "  ◼ die Antwort hat ihre Längengrenze erreicht",
        .pt_br = "  ◼ a resposta atingiu o limite de tamanho",
    },
    {
        .source = "  ◼ the turn reached its step limit",
        .zh_cn = "  ◼ 回合达到步数上限",
        .en_us = "  ◼ the turn reached its step limit",
        .ja_jp = "  ◼ ターンがステップ数の上限に達しました",
        .ko_kr = "  ◼ 턴이 단계 한도에 도달했습니다",
        .fr_fr = "  ◼ le tour a atteint sa limite d'étapes",
        .de_de = "  ◼ der Durchgang hat seine Schrittgrenze erreicht",
        .pt_br = "  ◼ o turno atingiu o limite de etapas",
    },
    {
        .source = "the turn ended: %s",
        .zh_cn = "回合结束：%s",
        .en_us = "the turn ended: %s",
        .ja_jp = "ターンが終了しました: %s",
        .ko_kr = "턴 종료: %s",
        .fr_fr = "le tour s'est terminé : %s",
        .de_de = "der Durchgang endete: %s",
        .pt_br = "o turno terminou: %s",
    },
    {
        .source = "Worked for %s • %s",
        .zh_cn = "用时 %s • %s",
        .en_us = "Worked for %s • %s",
        .ja_jp = "作業時間 %s • %s",
        .ko_kr = "작업 시간 %s • %s",
        .fr_fr = "Travail de %s • %s",
        .de_de = "Gearbeitet %s • %s",
        .pt_br = "Trabalhou por %s • %s",
    },
    {
        .source = "the turn stopped; queued messages wait until your next message finishes",
        .zh_cn = "回合已停止；排队的消息将在你的下一条消息完成后发送",
        .en_us = "the turn stopped; queued messages wait until your next message finishes",
        .ja_jp = "ターンが停止しました。予約したメッセージは次のメッセージが終わるまで待ちます",
        .ko_kr = "턴이 멈췄습니다. 대기 중인 메시지는 다음 메시지가 끝날 때까지 기다립니다",
        .fr_fr = "le tour s'est arrêté ; les messages en file attendent la fin de votre prochain "
                 "message",
        .de_de = "der Durchgang wurde gestoppt; eingereihte Nachrichten warten, bis Ihre nächste "
                 "Nachricht fertig ist",
        .pt_br = "o turno parou; as mensagens na fila esperam até sua próxima mensagem terminar",
    },
    {
        .source = "tool permission mode: confirm (ask before writes/commands) | full | readonly",
        .zh_cn = "工具权限模式：confirm（写入/命令前询问）| full | readonly",
        .en_us = "tool permission mode: confirm (ask before writes/commands) | full | readonly",
        .ja_jp = "ツールの権限モード: confirm（書き込み・コマンドの前に確認）| full | readonly",
        .ko_kr = "도구 권한 모드: confirm(쓰기/명령 전에 확인) | full | readonly",
        .fr_fr = "mode d'autorisation des outils : confirm (demander avant écritures/commandes) | "
                 "full | readonly",
        .de_de = "Berechtigungsmodus der Werkzeuge: confirm (vor Schreiben/Befehlen fragen) | full "
                 "| readonly",
        .pt_br = "modo de permissão das ferramentas: confirm (perguntar antes de "
                 "gravações/comandos) | full | readonly",
    },
    {
        .source = "run in this folder instead of the current directory",
        .zh_cn = "在此目录而不是当前目录中运行",
        .en_us = "run in this folder instead of the current directory",
        .ja_jp = "現在のディレクトリではなくこのフォルダーで実行します",
        .ko_kr = "현재 디렉터리 대신 이 폴더에서 실행",
        .fr_fr = "exécuter dans ce dossier plutôt que dans le répertoire courant",
        .de_de = "in diesem Ordner statt im aktuellen Verzeichnis ausführen",
        .pt_br = "executar nesta pasta em vez do diretório atual",
    },
    {
        .source = "same as -C",
        .zh_cn = "同 -C",
        .en_us = "same as -C",
        .ja_jp = "-C と同じ",
        .ko_kr = "-C와 같음",
        .fr_fr = "identique à -C",
        .de_de = "wie -C",
        .pt_br = "o mesmo que -C",
    },
    {
        .source = "open this session (id or unique prefix)",
        .zh_cn = "打开此会话（ID 或唯一前缀）",
        .en_us = "open this session (id or unique prefix)",
        .ja_jp = "このセッションを開きます（ID または一意な接頭辞）",
        .ko_kr = "이 세션 열기(ID 또는 고유 접두사)",
        .fr_fr = "ouvrir cette session (identifiant ou préfixe unique)",
        .de_de = "diese Sitzung öffnen (ID oder eindeutiges Präfix)",
        .pt_br = "abrir esta sessão (id ou prefixo único)",
    },
    {
        .source = "continue the most recent session",
        .zh_cn = "继续最近的会话",
        .en_us = "continue the most recent session",
        .ja_jp = "最新のセッションを続行します",
        .ko_kr = "가장 최근 세션 계속하기",
        .fr_fr = "reprendre la session la plus récente",
        .de_de = "die letzte Sitzung fortsetzen",
        .pt_br = "continuar a sessão mais recente",
    },
    {
        .source = "model to use (see /model in the TUI)",
        .zh_cn = "要使用的模型（见 TUI 中的 /model）",
        .en_us = "model to use (see /model in the TUI)",
        .ja_jp = "使用するモデル（TUI の /model を参照）",
        .ko_kr = "사용할 모델(TUI의 /model 참고)",
        .fr_fr = "modèle à utiliser (voir /model dans la TUI)",
        .de_de = "zu verwendendes Modell (siehe /model in der TUI)",
        .pt_br = "modelo a usar (veja /model na TUI)",
    },
    {
        .source = "usage: quelt chat [flags] [prompt]",
        .zh_cn = "用法：quelt chat [选项] [提示]",
        .en_us = "usage: quelt chat [flags] [prompt]",
        .ja_jp = "使い方: quelt chat [フラグ] [プロンプト]",
        .ko_kr = "사용법: quelt chat [플래그] [프롬프트]",
        .fr_fr = "usage : quelt chat [options] [invite]",
        .de_de = "Verwendung: quelt chat [Optionen] [Prompt]",
        .pt_br = "uso: quelt chat [opções] [prompt]",
    },
    {
        .source = "error: use either --resume or --continue",
        .zh_cn = "错误：--resume 和 --continue 只能二选一",
        .en_us = "error: use either --resume or --continue",
        .ja_jp = "エラー: --resume か --continue のどちらか一方を使ってください",
        .ko_kr = "오류: --resume 또는 --continue 중 하나만 사용하세요",
        .fr_fr = "erreur : utilisez soit --resume soit --continue",
        .de_de = "Fehler: verwenden Sie entweder --resume oder --continue",
        .pt_br = "erro: use --resume ou --continue, não ambos",
    },
    {
        .source = "quelt chat requires an interactive terminal (TTY).",
        .zh_cn = "quelt chat 需要交互式终端（TTY）。",
        .en_us = "quelt chat requires an interactive terminal (TTY).",
        .ja_jp = "quelt chat には対話型ターミナル（TTY）が必要です。",
        .ko_kr = "quelt chat에는 대화형 터미널(TTY)이 필요합니다.",
        .fr_fr = "quelt chat nécessite un terminal interactif (TTY).",
        .de_de = "quelt chat benötigt ein interaktives Terminal (TTY).",
        .pt_br = "quelt chat requer um terminal interativo (TTY).",
    },
    {
        .source = "For non-interactive use:  quelt exec --query \"...\"",
        .zh_cn = "非交互式使用：  quelt exec --query \"...\"",
        .en_us = "For non-interactive use:  quelt exec --query \"...\"",
        .ja_jp = "対話なしで使う場合:  quelt exec --query \"...\"",
        .ko_kr = "비대화형 사용:  quelt exec --query \"...\"",
        .fr_fr = "Pour un usage non interactif :  quelt exec --query \"...\"",
        .de_de = "Für nicht interaktive Nutzung:  quelt exec --query \"...\"",
        .pt_br = "Para uso não interativo:  quelt exec --query \"...\"",
    },
    {
        .source = "error: model provider is still not configured (run quelt login, or quelt config "
                  "set --api-key KEY)",
        .zh_cn = "错误：模型服务商仍未配置（运行 quelt login，或 quelt config set --api-key KEY）",
        .en_us = "error: model provider is still not configured (run quelt login, or quelt config "
                 "set --api-key KEY)",
        .ja_jp = "エラー: モデルプロバイダーがまだ設定されていません（quelt login、または quelt "
                 "config set --api-key KEY を実行）",
        .ko_kr = "오류: 모델 제공자가 아직 설정되지 않았습니다(quelt login 또는 quelt config set "
                 "--api-key KEY 실행)",
        .fr_fr = "erreur : le fournisseur de modèle n'est toujours pas configuré (lancez quelt "
                 "login, ou quelt config set --api-key KEY)",
        .de_de = "Fehler: der Modellanbieter ist immer noch nicht eingerichtet (quelt login oder "
                 "quelt config set --api-key KEY ausführen)",
        .pt_br = "erro: o provedor do modelo ainda não está configurado (execute quelt login, ou "
                 "quelt config set --api-key KEY)",
    },
    {
        .source = "tui error: %v\n",
        .zh_cn = "TUI 错误：%v\n",
        .en_us = "tui error: %v\n",
        .ja_jp = "TUI エラー: %v\n",
        .ko_kr = "TUI 오류: %v\n",
        .fr_fr = "erreur de la TUI : %v\n",
        .de_de = "TUI-Fehler: %v\n",
        .pt_br = "erro da TUI: %v\n",
    },
    {
        .source = "model:",
        .zh_cn = "模型：",
        .en_us = "model:",
        .ja_jp = "モデル:",
        .ko_kr = "모델:",
        .fr_fr = "modèle :",
        .de_de = "Modell:",
        .pt_br = "modelo:",
    },
    {
        .source = "mode:",
        .zh_cn = "模式：",
        .en_us = "mode:",
        .ja_jp = "モード:",
        .ko_kr = "모드:",
        .fr_fr = "mode :",
        .de_de = "Modus:",
        .pt_br = "modo:",
    },
    {
        .source = "Common",
        .zh_cn = "常用",
        .en_us = "Common",
        .ja_jp = "よく使う",
        .ko_kr = "자주 사용",
        .fr_fr = "Courant",
        .de_de = "Allgemein",
        .pt_br = "Comum",
    },
    {
        .source = "Session",
        .zh_cn = "会话",
        .en_us = "Session",
        .ja_jp = "セッション",
        .ko_kr = "세션",
        .fr_fr = "Session",
        .de_de = "Sitzung",
        .pt_br = "Sessão",
    },
    {
        .source = "Agent and tools",
        .zh_cn = "智能体与工具",
        .en_us = "Agent and tools",
        .ja_jp = "エージェントとツール",
        .ko_kr = "에이전트와 도구",
        .fr_fr = "Agent et outils",
        .de_de = "Agent und Werkzeuge",
        .pt_br = "Agente e ferramentas",
    },
    {
        .source = "Output",
        .zh_cn = "输出",
        .en_us = "Output",
        .ja_jp = "出力",
        .ko_kr = "출력",
        .fr_fr = "Sortie",
        .de_de = "Ausgabe",
        .pt_br = "Saída",
    },
    {
        .source = "Settings",
        .zh_cn = "设置",
        .en_us = "Settings",
        .ja_jp = "設定",
        .ko_kr = "설정",
        .fr_fr = "Réglages",
        .de_de = "Einstellungen",
        .pt_br = "Configurações",
    },
    {
        .source = "see every command and shortcut",
        .zh_cn = "查看所有命令和快捷键",
        .en_us = "see every command and shortcut",
        .ja_jp = "すべてのコマンドとショートカットを見る",
        .ko_kr = "모든 명령과 단축키 보기",
        .fr_fr = "voir toutes les commandes et tous les raccourcis",
        .de_de = "alle Befehle und Tastenkürzel ansehen",
        .pt_br = "ver todos os comandos e atalhos",
    },
    {
        .source = "see the plugins you can use",
        .zh_cn = "查看可用的插件",
        .en_us = "see the plugins you can use",
        .ja_jp = "使えるプラグインを見る",
        .ko_kr = "사용할 수 있는 플러그인 보기",
        .fr_fr = "voir les plugins disponibles",
        .de_de = "die verfügbaren Plugins ansehen",
        .pt_br = "ver os plugins que você pode usar",
    },
    {
        .source = "browse the installed skills",
        .zh_cn = "浏览已安装的技能",
        .en_us = "browse the installed skills",
        .ja_jp = "インストール済みのスキルを見る",
        .ko_kr = "설치된 스킬 둘러보기",
        .fr_fr = "parcourir les compétences installées",
        .de_de = "die installierten Skills durchsehen",
        .pt_br = "navegar pelas habilidades instaladas",
    },
    {
        .source = "set a goal the agent keeps working toward",
        .zh_cn = "设定一个智能体持续推进的目标",
        .en_us = "set a goal the agent keeps working toward",
        .ja_jp = "エージェントが取り組み続ける目標を設定する",
        .ko_kr = "에이전트가 계속 추구할 목표 설정",
        .fr_fr = "fixer un objectif que l'agent poursuit",
        .de_de = "ein Ziel setzen, an dem der Agent dranbleibt",
        .pt_br = "definir uma meta que o agente continua perseguindo",
    },
    {
        .source = "choose model and reasoning effort (or /model <id> [effort])",
        .zh_cn = "选择模型和推理强度（或 /model <id> [effort]）",
        .en_us = "choose model and reasoning effort (or /model <id> [effort])",
        .ja_jp = "モデルと推論の強さを選ぶ（または /model <id> [effort]）",
        .ko_kr = "모델과 추론 강도 선택(또는 /model <id> [effort])",
        .fr_fr = "choisir le modèle et l'effort de raisonnement (ou /model <id> [effort])",
        .de_de = "Modell und Denkaufwand wählen (oder /model <id> [effort])",
        .pt_br = "escolher modelo e esforço de raciocínio (ou /model <id> [effort])",
    },
    {
        .source = "start a fresh session (chat_<timestamp>_<hex>)",
        .zh_cn = "开始一个新会话（chat_<timestamp>_<hex>）",
        .en_us = "start a fresh session (chat_<timestamp>_<hex>)",
        .ja_jp = "新しいセッションを開始（chat_<timestamp>_<hex>）",
        .ko_kr = "새 세션 시작(chat_<timestamp>_<hex>)",
        .fr_fr = "démarrer une nouvelle session (chat_<timestamp>_<hex>)",
        .de_de = "eine neue Sitzung starten (chat_<timestamp>_<hex>)",
        .pt_br = "iniciar uma nova sessão (chat_<timestamp>_<hex>)",
    },
    {
        .source = "pick an earlier session to continue (or /resume <id>)",
        .zh_cn = "选择一个早先的会话继续（或 /resume <id>）",
        .en_us = "pick an earlier session to continue (or /resume <id>)",
        .ja_jp = "以前のセッションを選んで続行（または /resume <id>）",
        .ko_kr = "이전 세션을 골라 계속하기(또는 /resume <id>)",
        .fr_fr = "choisir une session précédente à reprendre (ou /resume <id>)",
        .de_de = "eine frühere Sitzung zum Fortsetzen wählen (oder /resume <id>)",
        .pt_br = "escolher uma sessão anterior para continuar (ou /resume <id>)",
    },
    {
        .source =
            "open the session center: every session by project and status (← on an empty input)",
        .zh_cn = "打开会话中心：按项目和状态列出所有会话（空输入时按 ←）",
        .en_us =
            "open the session center: every session by project and status (← on an empty input)",
        .ja_jp = "セッションセンターを開く: "
                 "すべてのセッションをプロジェクトと状態別に表示（空の入力で ←）",
        .ko_kr = "세션 센터 열기: 모든 세션을 프로젝트와 상태별로 보기(빈 입력에서 ←)",
        .fr_fr = "ouvrir le centre des sessions : toutes les sessions par projet et par état (← "
                 "sur une saisie vide)",
        .de_de = "das Sitzungszentrum öffnen: alle Sitzungen nach Projekt und Status (← bei leerer "
                 "Eingabe)",
        .pt_br = "abrir a central de sessões: todas as sessões por projeto e status (← com a "
                 "entrada vazia)",
    },
    {
        .source = "have the agent write an AGENTS.md for this folder",
        .zh_cn = "让智能体为此目录编写 AGENTS.md",
        .en_us = "have the agent write an AGENTS.md for this folder",
        .ja_jp = "このフォルダーの AGENTS.md をエージェントに書かせる",
        .ko_kr = "에이전트가 이 폴더의 AGENTS.md를 작성하게 하기",
        .fr_fr = "faire écrire par l'agent un AGENTS.md pour ce dossier",
        .de_de = "den Agenten eine AGENTS.md für diesen Ordner schreiben lassen",
        .pt_br = "fazer o agente escrever um AGENTS.md para esta pasta",
    },
    {
        .source = "show session, model, mode, goal and context usage",
        .zh_cn = "显示会话、模型、模式、目标和上下文用量",
        .en_us = "show session, model, mode, goal and context usage",
        .ja_jp = "セッション、モデル、モード、目標、コンテキスト使用量を表示",
        .ko_kr = "세션, 모델, 모드, 목표, 컨텍스트 사용량 보기",
        .fr_fr = "afficher la session, le modèle, le mode, l'objectif et l'usage du contexte",
        .de_de = "Sitzung, Modell, Modus, Ziel und Kontextnutzung anzeigen",
        .pt_br = "mostrar sessão, modelo, modo, meta e uso do contexto",
    },
    {
        .source = "list this mode's enabled plugins with their skills and MCP servers",
        .zh_cn = "列出此模式已启用的插件及其技能和 MCP 服务器",
        .en_us = "list this mode's enabled plugins with their skills and MCP servers",
        .ja_jp = "このモードで有効なプラグインとそのスキル・MCP サーバーを一覧表示",
        .ko_kr = "이 모드에서 켜진 플러그인과 그 스킬, MCP 서버 목록",
        .fr_fr = "lister les plugins activés de ce mode avec leurs compétences et serveurs MCP",
        .de_de = "die aktivierten Plugins dieses Modus mit ihren Skills und MCP-Servern auflisten",
        .pt_br = "listar os plugins ativados deste modo com suas habilidades e servidores MCP",
    },
    {
        .source = "list installed skills, /skills reload to rescan",
        .zh_cn = "列出已安装的技能，/skills reload 重新扫描",
        .en_us = "list installed skills, /skills reload to rescan",
        .ja_jp = "インストール済みスキルを一覧表示、/skills reload で再スキャン",
        .ko_kr = "설치된 스킬 목록, /skills reload로 다시 검색",
        .fr_fr = "lister les compétences installées, /skills reload pour réanalyser",
        .de_de = "installierte Skills auflisten, /skills reload zum erneuten Einlesen",
        .pt_br = "listar as habilidades instaladas, /skills reload para reescanear",
    },
    {
        .source = "have the agent review the uncommitted changes, read-only (/review <branch> for "
                  "a branch)",
        .zh_cn = "让智能体以只读方式审查未提交的改动（/review <branch> 审查分支）",
        .en_us = "have the agent review the uncommitted changes, read-only (/review <branch> for a "
                 "branch)",
        .ja_jp = "未コミットの変更をエージェントに読み取り専用でレビューさせる（ブランチは /review "
                 "<branch>）",
        .ko_kr = "에이전트가 커밋되지 않은 변경을 읽기 전용으로 검토하게 하기(브랜치는 /review "
                 "<branch>)",
        .fr_fr = "faire relire par l'agent les modifications non validées, en lecture seule "
                 "(/review <branche> pour une branche)",
        .de_de = "den Agenten die nicht eingecheckten Änderungen nur lesend prüfen lassen (/review "
                 "<Zweig> für einen Zweig)",
        .pt_br = "fazer o agente revisar as mudanças não confirmadas, somente leitura (/review "
                 "<ramo> para um ramo)",
    },
    {
        .source = "pick a saved workflow or template, or design one in this conversation; show to "
                  "view it, export to save it as Markdown",
        .zh_cn =
            "选择已保存的工作流或模板，或在此对话中设计一个；show 查看，export 保存为 Markdown",
        .en_us = "pick a saved workflow or template, or design one in this conversation; show to "
                 "view it, export to save it as Markdown",
        .ja_jp = "保存済みのワークフローやテンプレートを選ぶか、この会話で設計する。show "
                 "で表示、export で Markdown に保存",
        .ko_kr = "저장된 워크플로나 템플릿을 고르거나 이 대화에서 설계하기. show로 보기, export로 "
                 "Markdown 저장",
        .fr_fr = "choisir un workflow ou un modèle enregistré, ou en concevoir un dans cette "
                 "conversation ; show pour l'afficher, export pour l'enregistrer en Markdown",
        .de_de = "einen gespeicherten Workflow oder eine Vorlage wählen oder in diesem Gespräch "
                 "einen entwerfen; show zeigt ihn, export speichert ihn als Markdown",
        .pt_br = "escolher um fluxo de trabalho ou modelo salvo, ou criar um nesta conversa; show "
                 "para ver, export para salvar como Markdown",
    },
    {
        .source = "show git diff of the working folder (or the files the agent changed)",
        .zh_cn = "显示工作目录的 git diff（或智能体改过的文件）",
        .en_us = "show git diff of the working folder (or the files the agent changed)",
        .ja_jp = "作業フォルダーの git diff を表示（またはエージェントが変更したファイル）",
        .ko_kr = "작업 폴더의 git diff 보기(또는 에이전트가 바꾼 파일)",
        .fr_fr =
            "afficher le git diff du dossier de travail (ou les fichiers modifiés par l'agent)",
        .de_de = "git diff des Arbeitsordners anzeigen (oder die vom Agenten geänderten Dateien)",
        .pt_br = "mostrar o git diff da pasta de trabalho (ou os arquivos que o agente alterou)",
    },
    {
        .source = "summarize older messages now to free up context",
        .zh_cn = "立即总结较早的消息以释放上下文",
        .en_us = "summarize older messages now to free up context",
        .ja_jp = "古いメッセージを今すぐ要約してコンテキストを空ける",
        .ko_kr = "오래된 메시지를 지금 요약해 컨텍스트 확보",
        .fr_fr = "résumer maintenant les anciens messages pour libérer du contexte",
        .de_de = "ältere Nachrichten jetzt zusammenfassen, um Kontext freizumachen",
        .pt_br = "resumir agora as mensagens antigas para liberar contexto",
    },
    {
        .source = "pick a file from the working folder to attach (same as typing @)",
        .zh_cn = "从工作目录选择要附加的文件（同输入 @）",
        .en_us = "pick a file from the working folder to attach (same as typing @)",
        .ja_jp = "作業フォルダーから添付するファイルを選ぶ（@ 入力と同じ）",
        .ko_kr = "작업 폴더에서 첨부할 파일 고르기(@ 입력과 같음)",
        .fr_fr = "choisir un fichier du dossier de travail à joindre (comme taper @)",
        .de_de = "eine Datei aus dem Arbeitsordner zum Anhängen wählen (wie @ tippen)",
        .pt_br = "escolher um arquivo da pasta de trabalho para anexar (o mesmo que digitar @)",
    },
    {
        .source = "summarize the conversation so far: requests, changes, decisions, open items",
        .zh_cn = "总结到目前为止的对话：请求、改动、决定、未决事项",
        .en_us = "summarize the conversation so far: requests, changes, decisions, open items",
        .ja_jp = "これまでの会話を要約: 依頼、変更、決定、未解決事項",
        .ko_kr = "지금까지의 대화 요약: 요청, 변경, 결정, 남은 일",
        .fr_fr = "résumer la conversation jusqu'ici : demandes, modifications, décisions, points "
                 "ouverts",
        .de_de = "das bisherige Gespräch zusammenfassen: Anfragen, Änderungen, Entscheidungen, "
                 "offene Punkte",
        .pt_br = "resumir a conversa até aqui: pedidos, mudanças, decisões, pendências",
    },
    {
        .source = "rename this session: /rename <title>",
        .zh_cn = "重命名此会话：/rename <标题>",
        .en_us = "rename this session: /rename <title>",
        .ja_jp = "このセッションの名前を変更: /rename <タイトル>",
        .ko_kr = "이 세션 이름 바꾸기: /rename <제목>",
        .fr_fr = "renommer cette session : /rename <titre>",
        .de_de = "diese Sitzung umbenennen: /rename <Titel>",
        .pt_br = "renomear esta sessão: /rename <título>",
    },
    {
        .source = "copy this conversation into a new session and continue there",
        .zh_cn = "将此对话复制到新会话并在那里继续",
        .en_us = "copy this conversation into a new session and continue there",
        .ja_jp = "この会話を新しいセッションにコピーしてそこで続行",
        .ko_kr = "이 대화를 새 세션에 복사해 거기서 계속하기",
        .fr_fr = "copier cette conversation dans une nouvelle session et y continuer",
        .de_de = "dieses Gespräch in eine neue Sitzung kopieren und dort weitermachen",
        .pt_br = "copiar esta conversa para uma nova sessão e continuar lá",
    },
    {
        .source = "side chat on a copy of this conversation; it stays out of the main context "
                  "(/side [question])",
        .zh_cn = "在此对话的副本上进行旁聊；它不进入主上下文（/side [问题]）",
        .en_us = "side chat on a copy of this conversation; it stays out of the main context "
                 "(/side [question])",
        .ja_jp =
            "この会話のコピーでサイドチャット。メインのコンテキストには入りません（/side [質問]）",
        .ko_kr = "이 대화의 사본으로 곁가지 채팅. 주 컨텍스트에는 들어가지 않습니다(/side [질문])",
        .fr_fr = "discussion annexe sur une copie de cette conversation ; elle reste hors du "
                 "contexte principal (/side [question])",
        .de_de = "Nebengespräch auf einer Kopie dieses Gesprächs; es bleibt außerhalb des "
                 "Hauptkontexts (/side [Frage])",
        .pt_br = "conversa paralela numa cópia desta conversa; ela fica fora do contexto principal "
                 "(/side [pergunta])",
    },
    {
        .source = "leave the side chat and return to the main session",
        .zh_cn = "离开旁聊并返回主会话",
        .en_us = "leave the side chat and return to the main session",
        .ja_jp = "サイドチャットを離れてメインのセッションに戻る",
        .ko_kr = "곁가지 채팅을 떠나 주 세션으로 돌아가기",
        .fr_fr = "quitter la discussion annexe et revenir à la session principale",
        .de_de = "das Nebengespräch verlassen und zur Hauptsitzung zurückkehren",
        .pt_br = "sair da conversa paralela e voltar à sessão principal",
    },
    {
        .source = "start a new chat in a desktop project, in its folder (/project [name])",
        .zh_cn = "在桌面项目的目录中开始新聊天（/project [名称]）",
        .en_us = "start a new chat in a desktop project, in its folder (/project [name])",
        .ja_jp = "デスクトッププロジェクトのフォルダーで新しいチャットを開始（/project [名前]）",
        .ko_kr = "데스크톱 프로젝트의 폴더에서 새 채팅 시작(/project [이름])",
        .fr_fr = "démarrer une nouvelle discussion dans un projet du bureau, dans son dossier "
                 "(/project [nom])",
        .de_de =
            "einen neuen Chat in einem Desktop-Projekt in dessen Ordner starten (/project [Name])",
        .pt_br = "iniciar um novo chat num projeto do desktop, na pasta dele (/project [nome])",
    },
    {
        .source =
            "new session in a git worktree on a new branch (/worktree [branch], list, remove)",
        .zh_cn = "在新分支的 git worktree 中新建会话（/worktree [分支]、list、remove）",
        .en_us = "new session in a git worktree on a new branch (/worktree [branch], list, remove)",
        .ja_jp = "新しいブランチの git worktree で新しいセッション（/worktree "
                 "[ブランチ]、list、remove）",
        .ko_kr = "새 브랜치의 git worktree에서 새 세션(/worktree [브랜치], list, remove)",
        .fr_fr = "nouvelle session dans un git worktree sur une nouvelle branche (/worktree "
                 "[branche], list, remove)",
        .de_de = "neue Sitzung in einem git worktree auf einem neuen Zweig (/worktree [Zweig], "
                 "list, remove)",
        .pt_br = "nova sessão num git worktree em um novo ramo (/worktree [ramo], list, remove)",
    },
    {
        .source = "archive this session and start a new one",
        .zh_cn = "归档此会话并开始新会话",
        .en_us = "archive this session and start a new one",
        .ja_jp = "このセッションをアーカイブして新しいセッションを開始",
        .ko_kr = "이 세션을 보관하고 새 세션 시작",
        .fr_fr = "archiver cette session et en démarrer une nouvelle",
        .de_de = "diese Sitzung archivieren und eine neue starten",
        .pt_br = "arquivar esta sessão e iniciar uma nova",
    },
    {
        .source = "delete this session for good (asks first)",
        .zh_cn = "永久删除此会话（会先询问）",
        .en_us = "delete this session for good (asks first)",
        .ja_jp = "このセッションを完全に削除（先に確認します）",
        .ko_kr = "이 세션을 영구 삭제(먼저 확인함)",
        .fr_fr = "supprimer définitivement cette session (demande d'abord)",
        .de_de = "diese Sitzung endgültig löschen (fragt zuerst)",
        .pt_br = "excluir esta sessão para sempre (pergunta antes)",
    },
    {
        .source = "clear transcript (keep session)",
        .zh_cn = "清空对话记录（保留会话）",
        .en_us = "clear transcript (keep session)",
        .ja_jp = "トランスクリプトを消去（セッションは保持）",
        .ko_kr = "대화 기록 지우기(세션은 유지)",
        .fr_fr = "effacer la transcription (garder la session)",
        .de_de = "Verlauf leeren (Sitzung bleibt)",
        .pt_br = "limpar a transcrição (manter a sessão)",
    },
    {
        .source = "show the goal, /goal <objective> to start one, edit|pause|resume|done, budget "
                  "<tokens>, clear",
        .zh_cn = "显示目标，/goal <目标> 开始，edit|pause|resume|done，budget <令牌数>，clear",
        .en_us = "show the goal, /goal <objective> to start one, edit|pause|resume|done, budget "
                 "<tokens>, clear",
        .ja_jp =
            "目標を表示、/goal <目標> で開始、edit|pause|resume|done、budget <トークン>、clear",
        .ko_kr = "목표 보기, /goal <목표>로 시작, edit|pause|resume|done, budget <토큰>, clear",
        .fr_fr = "afficher l'objectif, /goal <objectif> pour en démarrer un, "
                 "edit|pause|resume|done, budget <jetons>, clear",
        .de_de = "das Ziel anzeigen, /goal <Ziel> zum Starten, edit|pause|resume|done, budget "
                 "<Tokens>, clear",
        .pt_br = "mostrar a meta, /goal <objetivo> para começar uma, edit|pause|resume|done, "
                 "budget <tokens>, clear",
    },
    {
        .source = "toggle plan mode: plan first, change nothing until agreed",
        .zh_cn = "切换计划模式：先计划，达成一致前不做改动",
        .en_us = "toggle plan mode: plan first, change nothing until agreed",
        .ja_jp = "プランモードの切り替え: まず計画し、合意するまで何も変更しない",
        .ko_kr = "계획 모드 전환: 먼저 계획하고 합의 전까지 아무것도 바꾸지 않기",
        .fr_fr = "basculer le mode plan : planifier d'abord, ne rien changer avant accord",
        .de_de = "Planmodus umschalten: erst planen, nichts ändern bis zur Einigung",
        .pt_br = "alternar o modo plano: planejar primeiro, não mudar nada até haver acordo",
    },
    {
        .source = "show cumulative tokens / iterations for this session",
        .zh_cn = "显示此会话累计的令牌数/迭代次数",
        .en_us = "show cumulative tokens / iterations for this session",
        .ja_jp = "このセッションの累計トークン数と反復回数を表示",
        .ko_kr = "이 세션의 누적 토큰/반복 횟수 보기",
        .fr_fr = "afficher le cumul de jetons / itérations de cette session",
        .de_de = "kumulierte Tokens / Iterationen dieser Sitzung anzeigen",
        .pt_br = "mostrar o total de tokens / iterações desta sessão",
    },
    {
        .source = "switch agent mode: general | bioinformatics",
        .zh_cn = "切换智能体模式：general | bioinformatics",
        .en_us = "switch agent mode: general | bioinformatics",
        .ja_jp = "エージェントモードの切り替え: general | bioinformatics",
        .ko_kr = "에이전트 모드 전환: general | bioinformatics",
        .fr_fr = "changer de mode d'agent : general | bioinformatics",
        .de_de = "Agentenmodus wechseln: general | bioinformatics",
        .pt_br = "trocar o modo do agente: general | bioinformatics",
    },
    {
        .source = "show or set tool permission mode: confirm | full | readonly",
        .zh_cn = "显示或设置工具权限模式：confirm | full | readonly",
        .en_us = "show or set tool permission mode: confirm | full | readonly",
        .ja_jp = "ツールの権限モードを表示・設定: confirm | full | readonly",
        .ko_kr = "도구 권한 모드 보기 또는 설정: confirm | full | readonly",
        .fr_fr =
            "afficher ou définir le mode d'autorisation des outils : confirm | full | readonly",
        .de_de = "Berechtigungsmodus der Werkzeuge anzeigen oder setzen: confirm | full | readonly",
        .pt_br =
            "mostrar ou definir o modo de permissão das ferramentas: confirm | full | readonly",
    },
    {
        .source = "list MCP servers, /mcp on|off <server> to toggle",
        .zh_cn = "列出 MCP 服务器，/mcp on|off <服务器> 切换",
        .en_us = "list MCP servers, /mcp on|off <server> to toggle",
        .ja_jp = "MCP サーバーを一覧表示、/mcp on|off <サーバー> で切り替え",
        .ko_kr = "MCP 서버 목록, /mcp on|off <서버>로 전환",
        .fr_fr = "lister les serveurs MCP, /mcp on|off <serveur> pour basculer",
        .de_de = "MCP-Server auflisten, /mcp on|off <Server> zum Umschalten",
        .pt_br = "listar os servidores MCP, /mcp on|off <servidor> para alternar",
    },
    {
        .source = "list this session's sub-agents",
        .zh_cn = "列出此会话的子智能体",
        .en_us = "list this session's sub-agents",
        .ja_jp = "このセッションのサブエージェントを一覧表示",
        .ko_kr = "이 세션의 하위 에이전트 목록",
        .fr_fr = "lister les sous-agents de cette session",
        .de_de = "die Unteragenten dieser Sitzung auflisten",
        .pt_br = "listar os subagentes desta sessão",
    },
    {
        .source = "list this session's background tasks",
        .zh_cn = "列出此会话的后台任务",
        .en_us = "list this session's background tasks",
        .ja_jp = "このセッションのバックグラウンドタスクを一覧表示",
        .ko_kr = "이 세션의 백그라운드 작업 목록",
        .fr_fr = "lister les tâches de fond de cette session",
        .de_de = "die Hintergrundaufgaben dieser Sitzung auflisten",
        .pt_br = "listar as tarefas em segundo plano desta sessão",
    },
    {
        .source = "stop a background task: /stop <id> | all",
        .zh_cn = "停止后台任务：/stop <id> | all",
        .en_us = "stop a background task: /stop <id> | all",
        .ja_jp = "バックグラウンドタスクを停止: /stop <id> | all",
        .ko_kr = "백그라운드 작업 중지: /stop <id> | all",
        .fr_fr = "arrêter une tâche de fond : /stop <id> | all",
        .de_de = "eine Hintergrundaufgabe stoppen: /stop <id> | all",
        .pt_br = "parar uma tarefa em segundo plano: /stop <id> | all",
    },
    {
        .source = "copy the latest reply to the clipboard (/copy 2 for the one before)",
        .zh_cn = "将最新回复复制到剪贴板（/copy 2 复制前一条）",
        .en_us = "copy the latest reply to the clipboard (/copy 2 for the one before)",
        .ja_jp = "最新の返信をクリップボードにコピー（/copy 2 でその前）",
        .ko_kr = "최근 답변을 클립보드에 복사(/copy 2는 그 이전)",
        .fr_fr = "copier la dernière réponse dans le presse-papiers (/copy 2 pour la précédente)",
        .de_de = "die letzte Antwort in die Zwischenablage kopieren (/copy 2 für die davor)",
        .pt_br = "copiar a última resposta para a área de transferência (/copy 2 para a anterior)",
    },
    {
        .source = "save the transcript as Markdown (/export [path])",
        .zh_cn = "将对话记录保存为 Markdown（/export [路径]）",
        .en_us = "save the transcript as Markdown (/export [path])",
        .ja_jp = "トランスクリプトを Markdown で保存（/export [パス]）",
        .ko_kr = "대화 기록을 Markdown으로 저장(/export [경로])",
        .fr_fr = "enregistrer la transcription en Markdown (/export [chemin])",
        .de_de = "den Verlauf als Markdown speichern (/export [Pfad])",
        .pt_br = "salvar a transcrição como Markdown (/export [caminho])",
    },
    {
        .source = "print the transcript into the terminal for native scroll and selection",
        .zh_cn = "将对话记录打印到终端，以便原生滚动和选择",
        .en_us = "print the transcript into the terminal for native scroll and selection",
        .ja_jp = "ネイティブのスクロールと選択のためにトランスクリプトをターミナルに出力",
        .ko_kr = "터미널 자체 스크롤과 선택을 위해 대화 기록을 터미널에 출력",
        .fr_fr =
            "imprimer la transcription dans le terminal pour le défilement et la sélection natifs",
        .de_de = "den Verlauf für natives Scrollen und Markieren ins Terminal ausgeben",
        .pt_br = "imprimir a transcrição no terminal para rolagem e seleção nativas",
    },
    {
        .source = "print workspace path and top-level contents",
        .zh_cn = "打印工作区路径和顶层内容",
        .en_us = "print workspace path and top-level contents",
        .ja_jp = "ワークスペースのパスと最上位の内容を表示",
        .ko_kr = "작업 공간 경로와 최상위 내용 출력",
        .fr_fr = "afficher le chemin de l'espace de travail et son contenu de premier niveau",
        .de_de = "Pfad des Arbeitsbereichs und oberste Inhalte ausgeben",
        .pt_br = "mostrar o caminho do espaço de trabalho e o conteúdo do nível superior",
    },
    {
        .source =
            "notifications: on|off, how (auto|osc9|osc777|bel), when (unfocused|always), test",
        .zh_cn = "通知：on|off，方式（auto|osc9|osc777|bel），时机（unfocused|always），test",
        .en_us = "notifications: on|off, how (auto|osc9|osc777|bel), when (unfocused|always), test",
        .ja_jp = "通知: on|off、方法（auto|osc9|osc777|bel）、タイミング（unfocused|always）、test",
        .ko_kr = "알림: on|off, 방식(auto|osc9|osc777|bel), 시점(unfocused|always), test",
        .fr_fr = "notifications : on|off, comment (auto|osc9|osc777|bel), quand "
                 "(unfocused|always), test",
        .de_de =
            "Benachrichtigungen: on|off, wie (auto|osc9|osc777|bel), wann (unfocused|always), test",
        .pt_br =
            "notificações: on|off, como (auto|osc9|osc777|bel), quando (unfocused|always), test",
    },
    {
        .source = "mouse wheel scrolls the conversation; /mouse off gives the mouse back for "
                  "selecting text",
        .zh_cn = "鼠标滚轮滚动对话；/mouse off 把鼠标交还用于选择文本",
        .en_us = "mouse wheel scrolls the conversation; /mouse off gives the mouse back for "
                 "selecting text",
        .ja_jp = "マウスホイールで会話をスクロール。/mouse off でテキスト選択用にマウスを戻す",
        .ko_kr = "마우스 휠로 대화 스크롤. /mouse off는 텍스트 선택을 위해 마우스를 돌려줍니다",
        .fr_fr = "la molette fait défiler la conversation ; /mouse off rend la souris pour "
                 "sélectionner du texte",
        .de_de = "das Mausrad scrollt das Gespräch; /mouse off gibt die Maus zum Markieren von "
                 "Text zurück",
        .pt_br =
            "a roda do mouse rola a conversa; /mouse off devolve o mouse para selecionar texto",
    },
    {
        .source = "show the shortcuts from ~/.quelt/tui_keys.json, /keys reload after editing",
        .zh_cn = "显示 ~/.quelt/tui_keys.json 中的快捷键，编辑后运行 /keys reload",
        .en_us = "show the shortcuts from ~/.quelt/tui_keys.json, /keys reload after editing",
        .ja_jp = "~/.quelt/tui_keys.json のショートカットを表示、編集後は /keys reload",
        .ko_kr = "~/.quelt/tui_keys.json의 단축키 보기, 편집 후 /keys reload",
        .fr_fr =
            "afficher les raccourcis de ~/.quelt/tui_keys.json, /keys reload après modification",
        .de_de = "die Tastenkürzel aus ~/.quelt/tui_keys.json anzeigen, /keys reload nach dem "
                 "Bearbeiten",
        .pt_br = "mostrar os atalhos de ~/.quelt/tui_keys.json, /keys reload depois de editar",
    },
    {
        .source = "toggle Vim keys in the input (Esc normal mode, i insert)",
        .zh_cn = "切换输入框的 Vim 按键（Esc 普通模式，i 插入）",
        .en_us = "toggle Vim keys in the input (Esc normal mode, i insert)",
        .ja_jp = "入力欄の Vim キーを切り替え（Esc でノーマルモード、i で挿入）",
        .ko_kr = "입력창의 Vim 키 전환(Esc 일반 모드, i 입력)",
        .fr_fr = "basculer les touches Vim dans la saisie (Échap mode normal, i insertion)",
        .de_de = "Vim-Tasten in der Eingabe umschalten (Esc Normalmodus, i Einfügen)",
        .pt_br = "alternar as teclas Vim na entrada (Esc modo normal, i inserir)",
    },
    {
        .source = "show all slash commands",
        .zh_cn = "显示所有斜杠命令",
        .en_us = "show all slash commands",
        .ja_jp = "すべてのスラッシュコマンドを表示",
        .ko_kr = "모든 슬래시 명령 보기",
        .fr_fr = "afficher toutes les commandes slash",
        .de_de = "alle Slash-Befehle anzeigen",
        .pt_br = "mostrar todos os comandos de barra",
    },
    {
        .source = "exit the chat TUI (same as Ctrl+C)",
        .zh_cn = "退出聊天 TUI（同 Ctrl+C）",
        .en_us = "exit the chat TUI (same as Ctrl+C)",
        .ja_jp = "チャット TUI を終了（Ctrl+C と同じ）",
        .ko_kr = "채팅 TUI 종료(Ctrl+C와 같음)",
        .fr_fr = "quitter la TUI de discussion (comme Ctrl+C)",
        .de_de = "die Chat-TUI beenden (wie Ctrl+C)",
        .pt_br = "sair da TUI de chat (o mesmo que Ctrl+C)",
    },
    {
        .source =
            "\ninput:\n  @path        attach a file from the launch directory (Tab completes)\n  "
            "!command     run a shell command there; its output goes with your next message\n  "
            "Ctrl+V       paste an image from the clipboard (falls back to text)\n  Ctrl+G       "
            "write the message in $VISUAL / $EDITOR\n  ↑ / ↓        previous / next message you "
            "sent      Ctrl+R  search them\n  Esc Esc      edit your previous message (Esc again "
            "for older ones)\n  Enter        while a turn runs: steer it            Esc     stop "
            "it\n  Ctrl+T       show / hide full thinking              PgUp/PgDn scroll\n  Ctrl+J  "
            "     newline                                Ctrl+C  quit\n",
        .zh_cn =
            "\n输入：\n  @path        附加启动目录中的文件（Tab 补全）\n  !command     在那里运行 "
            "shell 命令；其输出随你的下一条消息发送\n  Ctrl+V       "
            "从剪贴板粘贴图片（无图片时粘贴文本）\n  Ctrl+G       在 $VISUAL / $EDITOR "
            "中编写消息\n  ↑ / ↓        你发送过的上一条 / 下一条消息         Ctrl+R  搜索\n  Esc "
            "Esc      编辑上一条消息（再按 Esc 编辑更早的）\n  Enter        回合进行中：引导它     "
            "                Esc     停止它\n  Ctrl+T       显示 / 隐藏完整思考                    "
            "PgUp/PgDn 滚动\n  Ctrl+J       换行                                   Ctrl+C  退出\n",
        .en_us =
            "\ninput:\n  @path        attach a file from the launch directory (Tab completes)\n  "
            "!command     run a shell command there; its output goes with your next message\n  "
            "Ctrl+V       paste an image from the clipboard (falls back to text)\n  Ctrl+G       "
            "write the message in $VISUAL / $EDITOR\n  ↑ / ↓        previous / next message you "
            "sent      Ctrl+R  search them\n  Esc Esc      edit your previous message (Esc again "
            "for older ones)\n  Enter        while a turn runs: steer it            Esc     stop "
            "it\n  Ctrl+T       show / hide full thinking              PgUp/PgDn scroll\n  Ctrl+J  "
            "     newline                                Ctrl+C  quit\n",
        .ja_jp =
            "\n入力:\n  @path        起動ディレクトリのファイルを添付（Tab で補完）\n  !command    "
            " そこでシェルコマンドを実行。出力は次のメッセージと一緒に送られます\n  Ctrl+V       "
            "クリップボードの画像を貼り付け（なければテキスト）\n  Ctrl+G       $VISUAL / $EDITOR "
            "でメッセージを書く\n  ↑ / ↓        送信した前 / 次のメッセージ            Ctrl+R  "
            "検索\n  Esc Esc      前のメッセージを編集（さらに Esc で古いもの）\n  Enter        "
            "ターン中: 誘導する                      Esc     停止\n  Ctrl+T       思考の全文を表示 "
            "/ 非表示              PgUp/PgDn スクロール\n  Ctrl+J       改行                       "
            "            Ctrl+C  終了\n",
        .ko_kr = "\n입력:\n  @path        시작 디렉터리의 파일 첨부(Tab 자동 완성)\n  !command     "
                 "그곳에서 셸 명령 실행. 출력은 다음 메시지와 함께 전송\n  Ctrl+V       클립보드의 "
                 "이미지 붙여넣기(없으면 텍스트)\n  Ctrl+G       $VISUAL / $EDITOR에서 메시지 "
                 "작성\n  ↑ / ↓        보낸 이전 / 다음 메시지                Ctrl+R  검색\n  Esc "
                 "Esc      이전 메시지 편집(Esc를 더 누르면 더 오래된 것)\n  Enter        턴 진행 "
                 "중: 조정하기                   Esc     중지\n  Ctrl+T       전체 생각 보기 / "
                 "숨기기                PgUp/PgDn 스크롤\n  Ctrl+J       줄바꿈                    "
                 "             Ctrl+C  종료\n",
        .fr_fr = "\nsaisie :\n  @path        joindre un fichier du répertoire de lancement (Tab "
                 "complète)\n  !command     y lancer une commande shell ; sa sortie part avec "
                 "votre prochain message\n  Ctrl+V       coller une image du presse-papiers (sinon "
                 "du texte)\n  Ctrl+G       écrire le message dans $VISUAL / $EDITOR\n  ↑ / ↓      "
                 "  message envoyé précédent / suivant     Ctrl+R  les rechercher\n  Esc Esc      "
                 "modifier votre message précédent (Échap encore pour les plus anciens)\n  Enter   "
                 "     pendant un tour : le guider            Esc     l'arrêter\n  Ctrl+T       "
                 "afficher / masquer toute la réflexion  PgUp/PgDn défiler\n  Ctrl+J       "
                 "nouvelle ligne                         Ctrl+C  quitter\n",
        .de_de = "\nEingabe:\n  @path        eine Datei aus dem Startverzeichnis anhängen (Tab "
                 "ergänzt)\n  !command     dort einen Shell-Befehl ausführen; seine Ausgabe geht "
                 "mit Ihrer nächsten Nachricht\n  Ctrl+V       ein Bild aus der Zwischenablage "
                 "einfügen (sonst Text)\n  Ctrl+G       die Nachricht in $VISUAL / $EDITOR "
                 "schreiben\n  ↑ / ↓        vorige / nächste gesendete Nachricht   Ctrl+R  "
                 "durchsuchen\n  Esc Esc      Ihre vorige Nachricht bearbeiten (erneut Esc für "
                 "ältere)\n  Enter        während eines Durchgangs: steuern      Esc     stoppen\n "
                 " Ctrl+T       volles Denken zeigen / verbergen       PgUp/PgDn scrollen\n  "
                 "Ctrl+J       neue Zeile                             Ctrl+C  beenden\n",
        .pt_br = "\nentrada:\n  @path        anexar um arquivo do diretório de inicialização (Tab "
                 "completa)\n  !command     executar um comando de shell lá; a saída vai com sua "
                 "próxima mensagem\n  Ctrl+V       colar uma imagem da área de transferência "
                 "(senão texto)\n  Ctrl+G       escrever a mensagem no $VISUAL / $EDITOR\n  ↑ / ↓  "
                 "      mensagem enviada anterior / seguinte   Ctrl+R  buscar\n  Esc Esc      "
                 "editar sua mensagem anterior (Esc de novo para as mais antigas)\n  Enter        "
                 "durante um turno: direcioná-lo         Esc     pará-lo\n  Ctrl+T       mostrar / "
                 "ocultar o raciocínio completo PgUp/PgDn rolar\n  Ctrl+J       nova linha         "
                 "                    Ctrl+C  sair\n",
    },
    {
        .source = "  ? question dismissed",
        .zh_cn = "  ? 问题已忽略",
        .en_us = "  ? question dismissed",
        .ja_jp = "  ? 質問は閉じられました",
        .ko_kr = "  ? 질문을 닫았습니다",
        .fr_fr = "  ? question ignorée",
        .de_de = "  ? Frage verworfen",
        .pt_br = "  ? pergunta dispensada",
    },
    {
        .source = "  ? %s → %s",
        .zh_cn = "  ? %s → %s",
        .en_us = "  ? %s → %s",
        .ja_jp = "  ? %s → %s",
        .ko_kr = "  ? %s → %s",
        .fr_fr = "  ? %s → %s",
        .de_de = "  ? %s → %s",
        .pt_br = "  ? %s → %s",
    },
    {
        .source = "Question",
        .zh_cn = "问题",
        .en_us = "Question",
        .ja_jp = "質問",
        .ko_kr = "질문",
        .fr_fr = "Question",
        .de_de = "Frage",
        .pt_br = "Pergunta",
    },
    {
        .source = "  ↑ %d more",
        .zh_cn = "  ↑ 上方还有 %d 项",
        .en_us = "  ↑ %d more",
        .ja_jp = "  ↑ ほか %d 件",
        .ko_kr = "  ↑ %d개 더",
        .fr_fr = "  ↑ %d de plus",
        .de_de = "  ↑ %d weitere",
        .pt_br = "  ↑ mais %d",
    },
    {
        .source = "Other (type your own answer)",
        .zh_cn = "其他（自己输入答案）",
        .en_us = "Other (type your own answer)",
        .ja_jp = "その他（自分で回答を入力）",
        .ko_kr = "기타(직접 답변 입력)",
        .fr_fr = "Autre (saisissez votre propre réponse)",
        .de_de = "Andere (eigene Antwort eingeben)",
        .pt_br = "Outro (digite sua própria resposta)",
    },
    {
        .source = "Other: ",
        .zh_cn = "其他：",
        .en_us = "Other: ",
        .ja_jp = "その他: ",
        .ko_kr = "기타: ",
        .fr_fr = "Autre : ",
        .de_de = "Andere: ",
        .pt_br = "Outro: ",
    },
    {
        .source = "  ↓ %d more",
        .zh_cn = "  ↓ 下方还有 %d 项",
        .en_us = "  ↓ %d more",
        .ja_jp = "  ↓ ほか %d 件",
        .ko_kr = "  ↓ %d개 더",
        .fr_fr = "  ↓ %d de plus",
        .de_de = "  ↓ %d weitere",
        .pt_br = "  ↓ mais %d",
    },
    {
        .source = "type your answer below · Enter confirm · Esc back",
        .zh_cn = "在下方输入答案 · Enter 确认 · Esc 返回",
        .en_us = "type your answer below · Enter confirm · Esc back",
        .ja_jp = "下に回答を入力 · Enter 確定 · Esc 戻る",
        .ko_kr = "아래에 답변 입력 · Enter 확인 · Esc 뒤로",
        .fr_fr = "saisissez votre réponse ci-dessous · Entrée confirmer · Échap retour",
        .de_de = "Antwort unten eingeben · Enter bestätigen · Esc zurück",
        .pt_br = "digite sua resposta abaixo · Enter confirmar · Esc voltar",
    },
    {
        .source = "↑↓ move · Space toggle · Enter confirm · Esc dismiss",
        .zh_cn = "↑↓ 移动 · Space 勾选 · Enter 确认 · Esc 忽略",
        .en_us = "↑↓ move · Space toggle · Enter confirm · Esc dismiss",
        .ja_jp = "↑↓ 移動 · Space 切り替え · Enter 確定 · Esc 閉じる",
        .ko_kr = "↑↓ 이동 · Space 선택 전환 · Enter 확인 · Esc 닫기",
        .fr_fr = "↑↓ déplacer · Espace cocher · Entrée confirmer · Échap ignorer",
        .de_de = "↑↓ bewegen · Leertaste umschalten · Enter bestätigen · Esc verwerfen",
        .pt_br = "↑↓ mover · Espaço marcar · Enter confirmar · Esc dispensar",
    },
    {
        .source = "↑↓ move · Enter select · 1-9 quick pick · Esc dismiss",
        .zh_cn = "↑↓ 移动 · Enter 选择 · 1-9 快速选择 · Esc 忽略",
        .en_us = "↑↓ move · Enter select · 1-9 quick pick · Esc dismiss",
        .ja_jp = "↑↓ 移動 · Enter 選択 · 1-9 で素早く選択 · Esc 閉じる",
        .ko_kr = "↑↓ 이동 · Enter 선택 · 1-9 빠른 선택 · Esc 닫기",
        .fr_fr = "↑↓ déplacer · Entrée choisir · 1-9 choix rapide · Échap ignorer",
        .de_de = "↑↓ bewegen · Enter wählen · 1-9 Schnellwahl · Esc verwerfen",
        .pt_br = "↑↓ mover · Enter escolher · 1-9 escolha rápida · Esc dispensar",
    },
};

}  // namespace

// The span takes its length from the array, so a row added to kEntries is picked up with no count
// to update. It is a view, not a copy: the index keeps pointers to these rows and string views of
// their source texts, which stay valid because the array and its literals have static storage
// duration. CatalogEntries lists this table after ten others and BuildIndex inserts with
// try_emplace, so a source text already present in an earlier table, such as GeneralCatalog, keeps
// that table's row and the one here is never returned by FindCatalogEntry.
std::span<const CatalogEntry> ChatCatalog() { return kEntries; }

}  // namespace quelt::localization
