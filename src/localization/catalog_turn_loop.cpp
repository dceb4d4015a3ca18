// Texts of the agent's turn loop: why a model call failed and what the user can do next.
#include "localization/catalog.h"

namespace quelt::localization {
namespace {

// Supplies the wording for model-call failures, automatic stops and context-size limits as one
// constant table, which the accessor at the end exposes as a read-only view. Some entries are
// complete messages, while others are fragments worded to be joined or to fill a placeholder in
// another entry. Chinese is the source and zh_cn repeats it, so a change to one has to be made in
// the other too. Nearly all texts speak to the user, but the one starting with [tool_error]
// instructs the model not to claim that the tools ran.
constexpr CatalogEntry kEntries[] = {
    {
        .source = "正在自动压缩上下文",
        .zh_cn = "正在自动压缩上下文",
        .en_us = "Compacting the context automatically",
        .ja_jp = "コンテキストを自動的に圧縮しています",
        .ko_kr = "컨텍스트를 자동으로 압축하는 중",
        .fr_fr = "Compactage automatique du contexte",
        .de_de = "Kontext wird automatisch komprimiert",
        .pt_br = "Compactando o contexto automaticamente",
    },
    {
        .source =
            "系统和工具说明约占 %d token，已超过当前压缩目标 %d token。请减少启用的技能或 MCP "
            "工具后继续；本轮没有发送请求，也没有截断对话历史。",
        .zh_cn = "系统和工具说明约占 %d token，已超过当前压缩目标 %d token。请减少启用的技能或 MCP "
                 "工具后继续；本轮没有发送请求，也没有截断对话历史。",
        .en_us = "System and tool descriptions account for approximately %d tokens, exceeding the "
                 "current compression target of %d tokens. Please continue with fewer enabled "
                 "skills or MCP tools; no requests were sent this round, and the conversation "
                 "history was not truncated.",
        .ja_jp = "システムとツールの説明が約 %d トークンを占め、現在の圧縮目標 %d トークンを超えて"
                 "います。有効なスキルや MCP ツールを減らしてから続けてください。今回はリクエストを"
                 "送信しておらず、会話履歴も切り詰めていません。",
        .ko_kr = "시스템 및 도구 설명이 약 %d 토큰을 차지하여 현재 압축 목표인 %d 토큰을 "
                 "초과했습니다. 활성화된 스킬이나 MCP 도구를 줄인 뒤 계속하세요. 이번에는 요청을 "
                 "보내지 않았으며 대화 기록도 잘라내지 않았습니다.",
        .fr_fr = "Les descriptions du système et des outils représentent environ %d jetons, ce qui "
                 "dépasse l'objectif de compression actuel de %d jetons. Continuez avec moins de "
                 "compétences ou d'outils MCP activés ; aucune requête n'a été envoyée cette fois "
                 "et l'historique de la conversation n'a pas été tronqué.",
        .de_de =
            "System- und Werkzeugbeschreibungen belegen etwa %d Token und überschreiten das "
            "aktuelle Komprimierungsziel von %d Token. Fahren Sie mit weniger aktivierten "
            "Skills oder MCP-Werkzeugen fort; in dieser Runde wurde keine Anfrage gesendet und "
            "der Gesprächsverlauf nicht gekürzt.",
        .pt_br = "As descrições do sistema e das ferramentas ocupam cerca de %d tokens, acima da "
                 "meta de compactação atual de %d tokens. Continue com menos habilidades ou "
                 "ferramentas MCP ativadas; nenhuma solicitação foi enviada nesta rodada e o "
                 "histórico da conversa não foi truncado.",
    },
    {
        .source = "模型服务响应超时。",
        .zh_cn = "模型服务响应超时。",
        .en_us = "The model service timed out. ",
        .ja_jp = "モデルサービスの応答がタイムアウトしました。",
        .ko_kr = "모델 서비스 응답 시간이 초과되었습니다. ",
        .fr_fr = "Le service de modèle n'a pas répondu à temps. ",
        .de_de = "Der Modelldienst hat nicht rechtzeitig geantwortet. ",
        .pt_br = "O serviço de modelo excedeu o tempo de resposta. ",
    },
    {
        .source = "模型服务请求过于频繁，已停止自动重试。",
        .zh_cn = "模型服务请求过于频繁，已停止自动重试。",
        .en_us = "The model service rate limit was reached. Automatic retries have stopped. ",
        .ja_jp = "モデルサービスのレート制限に達したため、自動再試行を停止しました。",
        .ko_kr = "모델 서비스 요청 한도에 도달하여 자동 재시도를 중단했습니다. ",
        .fr_fr = "La limite de requêtes du service de modèle a été atteinte. Les nouvelles "
                 "tentatives automatiques sont arrêtées. ",
        .de_de = "Das Anfragelimit des Modelldienstes wurde erreicht. Automatische "
                 "Wiederholungen wurden beendet. ",
        .pt_br = "O limite de solicitações do serviço de modelo foi atingido. As novas "
                 "tentativas automáticas foram interrompidas. ",
    },
    {
        .source = "本次请求未完成，对话和已有文件已保留，可稍后发送“继续”重试。",
        .zh_cn = "本次请求未完成，对话和已有文件已保留，可稍后发送“继续”重试。",
        .en_us = "This request did not complete. Your conversation and existing files have been "
                 "preserved. Send “continue” later to try again.",
        .ja_jp = "このリクエストは完了しませんでした。会話と既存のファイルは保持されています。"
                 "後で「続行」を送信して再試行できます。",
        .ko_kr = "이 요청은 완료되지 않았습니다. 대화와 기존 파일은 보존되었습니다. 나중에 "
                 "“계속”을 보내 다시 시도하세요.",
        .fr_fr = "Cette demande n'a pas abouti. Votre conversation et vos fichiers existants ont "
                 "été conservés. Envoyez « continuer » plus tard pour réessayer.",
        .de_de = "Diese Anfrage wurde nicht abgeschlossen. Ihre Unterhaltung und vorhandene "
                 "Dateien wurden beibehalten. Senden Sie später „weiter“, um es erneut zu "
                 "versuchen.",
        .pt_br = "Esta solicitação não foi concluída. Sua conversa e os arquivos existentes foram "
                 "preservados. Envie “continuar” mais tarde para tentar novamente.",
    },
    {
        .source = "无法连接模型服务：%s 域名解析失败。请检查网络连接和代理/VPN 设置后再试。",
        .zh_cn = "无法连接模型服务：%s 域名解析失败。请检查网络连接和代理/VPN 设置后再试。",
        .en_us = "Unable to connect to model service: %s Domain name resolution failed. Please "
                 "check your network connection and proxy/VPN settings and try again.",
        .ja_jp = "モデルサービスに接続できません：%s の名前解決に失敗しました。ネットワーク接続と"
                 "プロキシ/VPN の設定を確認してから再試行してください。",
        .ko_kr = "모델 서비스에 연결할 수 없습니다: %s 도메인 이름 확인에 실패했습니다. 네트워크 "
                 "연결과 프록시/VPN 설정을 확인한 후 다시 시도하세요.",
        .fr_fr = "Impossible de se connecter au service de modèle : la résolution du nom de "
                 "domaine %s a échoué. Vérifiez votre connexion réseau et vos paramètres de "
                 "proxy/VPN, puis réessayez.",
        .de_de = "Keine Verbindung zum Modelldienst möglich: Die Namensauflösung für %s ist "
                 "fehlgeschlagen. Bitte prüfen Sie Ihre Netzwerkverbindung und die Proxy-/VPN-"
                 "Einstellungen und versuchen Sie es erneut.",
        .pt_br = "Não foi possível conectar ao serviço de modelo: a resolução do domínio %s "
                 "falhou. Verifique sua conexão de rede e as configurações de proxy/VPN e tente "
                 "novamente.",
    },
    {
        .source = "无法连接模型服务：网络连接失败。请检查网络连接和代理/VPN 设置后再试。",
        .zh_cn = "无法连接模型服务：网络连接失败。请检查网络连接和代理/VPN 设置后再试。",
        .en_us = "Unable to connect to model service: Network connection failed. Please check "
                 "your network connection and proxy/VPN settings and try again.",
        .ja_jp = "モデルサービスに接続できません：ネットワーク接続に失敗しました。ネットワーク接続"
                 "とプロキシ/VPN の設定を確認してから再試行してください。",
        .ko_kr = "모델 서비스에 연결할 수 없습니다: 네트워크 연결에 실패했습니다. 네트워크 연결과 "
                 "프록시/VPN 설정을 확인한 후 다시 시도하세요.",
        .fr_fr = "Impossible de se connecter au service de modèle : la connexion réseau a "
                 "échoué. Vérifiez votre connexion réseau et vos paramètres de proxy/VPN, puis "
                 "réessayez.",
        .de_de = "Keine Verbindung zum Modelldienst möglich: Die Netzwerkverbindung ist "
                 "fehlgeschlagen. Bitte prüfen Sie Ihre Netzwerkverbindung und die Proxy-/VPN-"
                 "Einstellungen und versuchen Sie es erneut.",
        .pt_br = "Não foi possível conectar ao serviço de modelo: a conexão de rede falhou. "
                 "Verifique sua conexão de rede e as configurações de proxy/VPN e tente "
                 "novamente.",
    },
    {
        .source = "长时间",
        .zh_cn = "长时间",
        .en_us = "long time",
        .ja_jp = "長時間",
        .ko_kr = "오랫동안",
        .fr_fr = "longtemps",
        .de_de = "lange Zeit",
        .pt_br = "muito tempo",
    },
    {
        .source = "超过 %d 秒",
        .zh_cn = "超过 %d 秒",
        .en_us = "More than %d seconds",
        .ja_jp = "%d 秒超",
        .ko_kr = "%d초 초과",
        .fr_fr = "Plus de %d secondes",
        .de_de = "Mehr als %d Sekunden",
        .pt_br = "Mais de %d segundos",
    },
    {
        .source = "模型连接中断：%s没有收到数据，可能是电脑休眠或网络断开了。",
        .zh_cn = "模型连接中断：%s没有收到数据，可能是电脑休眠或网络断开了。",
        .en_us = "Model connection interrupted: %s No data was received. It may be that the "
                 "computer is sleeping or the network is disconnected.",
        .ja_jp = "モデル接続が中断されました：%sデータを受信しませんでした。コンピューターがスリー"
                 "プしたか、ネットワークが切断された可能性があります。",
        .ko_kr =
            "모델 연결이 중단되었습니다: %s 데이터를 받지 못했습니다. 컴퓨터가 절전 상태이거나 "
            "네트워크 연결이 끊겼을 수 있습니다.",
        .fr_fr = "Connexion au modèle interrompue : %s sans données reçues. L'ordinateur est "
                 "peut-être en veille ou le réseau déconnecté.",
        .de_de = "Modellverbindung unterbrochen: %s keine Daten empfangen. Möglicherweise ist "
                 "der Computer im Ruhezustand oder das Netzwerk getrennt.",
        .pt_br = "Conexão com o modelo interrompida: %s sem receber dados. O computador pode "
                 "estar em repouso ou a rede desconectada.",
    },
    {
        .source = "上面是中断前已输出的部分，发送「继续」即可接着做。",
        .zh_cn = "上面是中断前已输出的部分，发送「继续」即可接着做。",
        .en_us = " The above is the part that was output before the interruption. Send "
                 "\"Continue\" to continue.",
        .ja_jp = "上は中断前に出力された部分です。「続行」を送信すると続きを行います。",
        .ko_kr = " 위는 중단 전에 출력된 부분입니다. “계속”을 보내면 이어서 진행합니다.",
        .fr_fr = " Ce qui précède a été produit avant l'interruption. Envoyez « Continuer » pour "
                 "reprendre.",
        .de_de = " Oben steht, was vor der Unterbrechung ausgegeben wurde. Senden Sie "
                 "„Weiter“, um fortzufahren.",
        .pt_br = " Acima está a parte gerada antes da interrupção. Envie “Continuar” para "
                 "prosseguir.",
    },
    {
        .source = "请确认网络正常后发送「继续」。",
        .zh_cn = "请确认网络正常后发送「继续」。",
        .en_us = " Please confirm that the network is normal and then send \"Continue\".",
        .ja_jp = "ネットワークが正常であることを確認してから「続行」を送信してください。",
        .ko_kr = " 네트워크가 정상인지 확인한 후 “계속”을 보내세요.",
        .fr_fr = " Vérifiez que le réseau fonctionne, puis envoyez « Continuer ».",
        .de_de = " Bitte prüfen Sie, ob das Netzwerk funktioniert, und senden Sie dann „Weiter“.",
        .pt_br = " Confirme que a rede está funcionando e envie “Continuar”.",
    },
    {
        .source = "模型连接中断：与模型服务的网络连接在回复过程中断开了。上面是中断前已输出的部"
                  "分，请检查网络后发送「继续」重试。",
        .zh_cn = "模型连接中断：与模型服务的网络连接在回复过程中断开了。上面是中断前已输出的部"
                 "分，请检查网络后发送「继续」重试。",
        .en_us = "Model connection interrupted: the network connection to the model service was "
                 "interrupted during the reply. The above is the part output before the "
                 "interruption. Check your network and send \"Continue\" to retry.",
        .ja_jp = "モデル接続が中断されました：応答中にモデルサービスとのネットワーク接続が切断され"
                 "ました。上は中断前に出力された部分です。ネットワークを確認してから「続行」を送信"
                 "して再試行してください。",
        .ko_kr =
            "모델 연결이 중단되었습니다: 응답 중에 모델 서비스와의 네트워크 연결이 끊겼습니다. "
            "위는 중단 전에 출력된 부분입니다. 네트워크를 확인한 후 “계속”을 보내 다시 "
            "시도하세요.",
        .fr_fr = "Connexion au modèle interrompue : la connexion réseau au service de modèle a "
                 "été coupée pendant la réponse. Ce qui précède a été produit avant "
                 "l'interruption. Vérifiez votre réseau et envoyez « Continuer » pour réessayer.",
        .de_de = "Modellverbindung unterbrochen: Die Netzwerkverbindung zum Modelldienst wurde "
                 "während der Antwort getrennt. Oben steht, was vor der Unterbrechung ausgegeben "
                 "wurde. Prüfen Sie Ihr Netzwerk und senden Sie „Weiter“, um es erneut zu "
                 "versuchen.",
        .pt_br = "Conexão com o modelo interrompida: a conexão de rede com o serviço de modelo "
                 "caiu durante a resposta. Acima está a parte gerada antes da interrupção. "
                 "Verifique sua rede e envie “Continuar” para tentar novamente.",
    },
    {
        .source = "模型连接中断：与模型服务的网络连接在回复过程中断开了，回复未能完成。请检查网络"
                  "后发送「继续」重试。",
        .zh_cn = "模型连接中断：与模型服务的网络连接在回复过程中断开了，回复未能完成。请检查网络"
                 "后发送「继续」重试。",
        .en_us = "Model connection interrupted: the network connection to the model service was "
                 "interrupted, and the reply could not be completed. Check your network and send "
                 "\"Continue\" to retry.",
        .ja_jp = "モデル接続が中断されました：応答中にモデルサービスとのネットワーク接続が切断され"
                 "、応答を完了できませんでした。ネットワークを確認してから「続行」を送信して再試行"
                 "してください。",
        .ko_kr = "모델 연결이 중단되었습니다: 모델 서비스와의 네트워크 연결이 끊겨 응답을 완료하지 "
                 "못했습니다. 네트워크를 확인한 후 “계속”을 보내 다시 시도하세요.",
        .fr_fr = "Connexion au modèle interrompue : la connexion réseau au service de modèle a "
                 "été coupée et la réponse n'a pas pu être terminée. Vérifiez votre réseau et "
                 "envoyez « Continuer » pour réessayer.",
        .de_de = "Modellverbindung unterbrochen: Die Netzwerkverbindung zum Modelldienst wurde "
                 "getrennt, und die Antwort konnte nicht abgeschlossen werden. Prüfen Sie Ihr "
                 "Netzwerk und senden Sie „Weiter“, um es erneut zu versuchen.",
        .pt_br = "Conexão com o modelo interrompida: a conexão de rede com o serviço de modelo "
                 "caiu e a resposta não pôde ser concluída. Verifique sua rede e envie "
                 "“Continuar” para tentar novamente.",
    },
    {
        .source = "模型服务的回复中途断开了，没有正常结束。上面是断开前已输出的部分，发送「继续"
                  "」即可接着做。",
        .zh_cn = "模型服务的回复中途断开了，没有正常结束。上面是断开前已输出的部分，发送「继续"
                 "」即可接着做。",
        .en_us = "The model service's reply was disconnected midway and did not end normally. The "
                 "above is the part that was output before disconnection. Send \"Continue\" to "
                 "continue.",
        .ja_jp = "モデルサービスの応答が途中で切断され、正常に終了しませんでした。上は切断前に出力"
                 "された部分です。「続行」を送信すると続きを行います。",
        .ko_kr = "모델 서비스의 응답이 중간에 끊겨 정상적으로 끝나지 않았습니다. 위는 끊기기 전에 "
                 "출력된 부분입니다. “계속”을 보내면 이어서 진행합니다.",
        .fr_fr = "La réponse du service de modèle a été coupée en cours de route et ne s'est pas "
                 "terminée normalement. Ce qui précède a été produit avant la coupure. Envoyez "
                 "« Continuer » pour reprendre.",
        .de_de = "Die Antwort des Modelldienstes brach mittendrin ab und endete nicht normal. "
                 "Oben steht, was vor dem Abbruch ausgegeben wurde. Senden Sie „Weiter“, um "
                 "fortzufahren.",
        .pt_br = "A resposta do serviço de modelo foi interrompida no meio e não terminou "
                 "normalmente. Acima está a parte gerada antes da interrupção. Envie "
                 "“Continuar” para prosseguir.",
    },
    {
        .source = "模型服务的回复中途断开了，没有正常结束，自动重试也没有成功。请稍后发送「继续」"
                  "重试，或换一个模型。",
        .zh_cn = "模型服务的回复中途断开了，没有正常结束，自动重试也没有成功。请稍后发送「继续」"
                 "重试，或换一个模型。",
        .en_us = "The model service's reply was disconnected midway, did not end normally, and "
                 "the automatic retry failed. Please send \"Continue\" later to try again, or "
                 "change a model.",
        .ja_jp = "モデルサービスの応答が途中で切断されて正常に終了せず、自動再試行も成功しません"
                 "でした。後で「続行」を送信して再試行するか、別のモデルに切り替えてください。",
        .ko_kr = "모델 서비스의 응답이 중간에 끊겨 정상적으로 끝나지 않았고 자동 재시도도 "
                 "실패했습니다. 나중에 “계속”을 보내 다시 시도하거나 다른 모델로 바꾸세요.",
        .fr_fr = "La réponse du service de modèle a été coupée en cours de route, ne s'est pas "
                 "terminée normalement et la nouvelle tentative automatique a échoué. Envoyez "
                 "« Continuer » plus tard pour réessayer, ou changez de modèle.",
        .de_de = "Die Antwort des Modelldienstes brach mittendrin ab, endete nicht normal, und "
                 "die automatische Wiederholung schlug fehl. Senden Sie später „Weiter“, um es "
                 "erneut zu versuchen, oder wechseln Sie das Modell.",
        .pt_br = "A resposta do serviço de modelo foi interrompida no meio, não terminou "
                 "normalmente e a nova tentativa automática falhou. Envie “Continuar” mais tarde "
                 "para tentar novamente, ou troque de modelo.",
    },
    {
        .source = "登录已失效，请重新登录后继续使用。",
        .zh_cn = "登录已失效，请重新登录后继续使用。",
        .en_us = "Your sign-in has expired. Please sign in again to continue.",
        .ja_jp = "ログインの有効期限が切れました。続行するには再度ログインしてください。",
        .ko_kr = "로그인이 만료되었습니다. 계속하려면 다시 로그인하세요.",
        .fr_fr = "Votre connexion a expiré. Reconnectez-vous pour continuer.",
        .de_de = "Ihre Anmeldung ist abgelaufen. Melden Sie sich erneut an, um fortzufahren.",
        .pt_br = "Sua sessão expirou. Entre novamente para continuar.",
    },
    {
        .source = "余额不足，已停止自动请求。充值后请重新发送消息继续。",
        .zh_cn = "余额不足，已停止自动请求。充值后请重新发送消息继续。",
        .en_us = "Insufficient balance; automatic requests have stopped. Top up, then send your "
                 "message again to continue.",
        .ja_jp = "残高が不足しているため、自動リクエストを停止しました。チャージ後にもう一度"
                 "メッセージを送信して続行してください。",
        .ko_kr = "잔액이 부족하여 자동 요청을 중단했습니다. 충전한 뒤 메시지를 다시 보내 "
                 "계속하세요.",
        .fr_fr = "Solde insuffisant : les requêtes automatiques sont arrêtées. Rechargez votre "
                 "compte, puis renvoyez votre message pour continuer.",
        .de_de = "Guthaben nicht ausreichend; automatische Anfragen wurden beendet. Laden Sie "
                 "Guthaben auf und senden Sie Ihre Nachricht erneut, um fortzufahren.",
        .pt_br = "Saldo insuficiente; as solicitações automáticas foram interrompidas. Recarregue "
                 "e envie sua mensagem novamente para continuar.",
    },
    {
        .source = "模型服务额度不足，已停止自动请求。请检查服务商账户后重新发送消息。",
        .zh_cn = "模型服务额度不足，已停止自动请求。请检查服务商账户后重新发送消息。",
        .en_us = "The model service quota is exhausted; automatic requests have stopped. Check "
                 "your provider account, then send your message again.",
        .ja_jp = "モデルサービスの利用枠が不足しているため、自動リクエストを停止しました。"
                 "サービス提供元のアカウントを確認してから、もう一度メッセージを送信して"
                 "ください。",
        .ko_kr = "모델 서비스 할당량이 부족하여 자동 요청을 중단했습니다. 서비스 제공업체 "
                 "계정을 확인한 뒤 메시지를 다시 보내세요.",
        .fr_fr = "Le quota du service de modèle est épuisé : les requêtes automatiques sont "
                 "arrêtées. Vérifiez votre compte chez le fournisseur, puis renvoyez votre "
                 "message.",
        .de_de = "Das Kontingent des Modelldienstes ist erschöpft; automatische Anfragen wurden "
                 "beendet. Prüfen Sie Ihr Anbieterkonto und senden Sie Ihre Nachricht erneut.",
        .pt_br = "A cota do serviço de modelo acabou; as solicitações automáticas foram "
                 "interrompidas. Verifique sua conta no provedor e envie sua mensagem "
                 "novamente.",
    },
    {
        .source = "模型服务返回的响应格式异常，自动重试后仍未恢复。已保留对话和已有文件，"
                  "可发送「继续」重试。",
        .zh_cn = "模型服务返回的响应格式异常，自动重试后仍未恢复。已保留对话和已有文件，"
                 "可发送「继续」重试。",
        .en_us = "The model service returned a malformed response, and automatic retries did "
                 "not recover. Your conversation and existing files have been preserved; send "
                 "\"Continue\" to try again.",
        .ja_jp = "モデルサービスの応答形式が異常で、自動再試行でも回復しませんでした。会話と"
                 "既存のファイルは保持されています。「続行」を送信して再試行できます。",
        .ko_kr = "모델 서비스가 비정상적인 형식의 응답을 반환했고 자동 재시도로도 복구되지 "
                 "않았습니다. 대화와 기존 파일은 보존되었습니다. “계속”을 보내 다시 시도하세요.",
        .fr_fr = "Le service de modèle a renvoyé une réponse mal formée, et les nouvelles "
                 "tentatives automatiques n'ont rien résolu. Votre conversation et vos fichiers "
                 "existants sont conservés ; envoyez « Continuer » pour réessayer.",
        .de_de = "Der Modelldienst hat eine fehlerhafte Antwort geliefert, und automatische "
                 "Wiederholungen haben nicht geholfen. Ihre Unterhaltung und vorhandene Dateien "
                 "bleiben erhalten; senden Sie „Weiter“, um es erneut zu versuchen.",
        .pt_br = "O serviço de modelo retornou uma resposta malformada, e as novas tentativas "
                 "automáticas não resolveram. Sua conversa e os arquivos existentes foram "
                 "preservados; envie “Continuar” para tentar novamente.",
    },
    {
        .source = "当前模型服务没有「%s」这个模型，可能是换了服务商后会话还在用之前的"
                  "模型。请在模型选择里换成当前服务商提供的模型后重试。",
        .zh_cn = "当前模型服务没有「%s」这个模型，可能是换了服务商后会话还在用之前的"
                 "模型。请在模型选择里换成当前服务商提供的模型后重试。",
        .en_us = "The current model service has no model \"%s\"; the conversation may still be "
                 "using a model of the previous provider. Choose a model offered by the current "
                 "provider and try again.",
        .ja_jp = "現在のモデルサービスには「%s」というモデルがありません。サービス提供元を"
                 "変更した後も、会話が以前のモデルを使っている可能性があります。モデル選択で"
                 "現在の提供元のモデルに切り替えてから再試行してください。",
        .ko_kr = "현재 모델 서비스에는 “%s” 모델이 없습니다. 서비스 제공업체를 바꾼 뒤에도 "
                 "대화가 이전 모델을 쓰고 있을 수 있습니다. 모델 선택에서 현재 제공업체의 "
                 "모델로 바꾼 뒤 다시 시도하세요.",
        .fr_fr = "Le service de modèle actuel ne propose pas le modèle « %s » ; la conversation "
                 "utilise peut-être encore un modèle de l'ancien fournisseur. Choisissez un "
                 "modèle du fournisseur actuel et réessayez.",
        .de_de = "Der aktuelle Modelldienst kennt das Modell „%s“ nicht; die Unterhaltung "
                 "verwendet vielleicht noch ein Modell des früheren Anbieters. Wählen Sie ein "
                 "Modell des aktuellen Anbieters und versuchen Sie es erneut.",
        .pt_br = "O serviço de modelo atual não tem o modelo “%s”; a conversa pode ainda estar "
                 "usando um modelo do provedor anterior. Escolha um modelo do provedor atual e "
                 "tente novamente.",
    },
    {
        .source =
            "当前模型的上下文窗口约 %d token，但系统提示（含长期记忆和技能列表）和工具说明本身"
            "就要约 %d token，压缩对话历史也放不下。请换用上下文更大的模型，或关闭不需要的"
            "技能和 MCP 工具后重试。这一轮没有发送，对话历史没有截断。",
        .zh_cn = "当前模型的上下文窗口约 %d token，但系统提示（含长期记忆和技能列表）和工具说明本身"
                 "就要约 %d token，压缩对话历史也放不下。请换用上下文更大的模型，或关闭不需要的"
                 "技能和 MCP 工具后重试。这一轮没有发送，对话历史没有截断。",
        .en_us = "The current model's context window is about %d tokens, but the system prompt "
                 "(with long-term memory and the skill list) and the tool descriptions alone need "
                 "about %d tokens, so even a compacted conversation history does not fit. Switch "
                 "to a model with a larger context, or turn off skills and MCP tools you do not "
                 "need, and try again. Nothing was sent this round and the conversation history "
                 "was not truncated.",
        .ja_jp = "現在のモデルのコンテキストウィンドウは約 %d トークンですが、システムプロンプト"
                 "（長期記憶とスキル一覧を含む）とツールの説明だけで約 %d トークン必要なため、"
                 "会話履歴を圧縮しても収まりません。より大きなコンテキストのモデルに切り替えるか、"
                 "不要なスキルや MCP ツールをオフにしてから再試行してください。今回は送信されて"
                 "おらず、会話履歴も切り詰められていません。",
        .ko_kr = "현재 모델의 컨텍스트 창은 약 %d 토큰이지만, 시스템 프롬프트(장기 기억과 스킬 "
                 "목록 포함)와 도구 설명만으로 약 %d 토큰이 필요해 대화 기록을 압축해도 들어가지 "
                 "않습니다. 컨텍스트가 더 큰 모델로 바꾸거나 필요 없는 스킬과 MCP 도구를 끈 뒤 "
                 "다시 시도하세요. 이번에는 아무것도 보내지 않았고 대화 기록도 잘리지 않았습니다.",
        .fr_fr = "La fenêtre de contexte du modèle actuel est d'environ %d jetons, mais l'invite "
                 "système (mémoire à long terme et liste des compétences comprises) et les "
                 "descriptions des outils demandent à elles seules environ %d jetons : même un "
                 "historique compacté ne tient pas. Passez à un modèle au contexte plus grand, ou "
                 "désactivez les compétences et outils MCP inutiles, puis réessayez. Rien n'a été "
                 "envoyé et l'historique de la conversation n'a pas été tronqué.",
        .de_de = "Das Kontextfenster des aktuellen Modells umfasst etwa %d Token, aber der "
                 "Systemprompt (mit Langzeitgedächtnis und Skill-Liste) und die "
                 "Werkzeugbeschreibungen allein brauchen etwa %d Token, sodass auch ein "
                 "komprimierter Verlauf nicht hineinpasst. Wechseln Sie zu einem Modell mit "
                 "größerem Kontext oder schalten Sie nicht benötigte Skills und MCP-Werkzeuge ab "
                 "und versuchen Sie es erneut. In dieser Runde wurde nichts gesendet und der "
                 "Verlauf wurde nicht gekürzt.",
        .pt_br = "A janela de contexto do modelo atual é de cerca de %d tokens, mas o prompt do "
                 "sistema (com a memória de longo prazo e a lista de habilidades) e as descrições "
                 "das ferramentas exigem sozinhos cerca de %d tokens, então nem o histórico "
                 "compactado cabe. Troque para um modelo com contexto maior ou desative as "
                 "habilidades e ferramentas MCP desnecessárias e tente de novo. Nada foi enviado "
                 "nesta rodada e o histórico da conversa não foi truncado.",
    },
    {
        .source = "请求内容超过了模型服务（或中转站）允许的大小上限，减少图片后重试仍未成功。"
                  "对话已保留；可以新开会话、减少一次发送的图片或附件，或请服务商调高请求体"
                  "上限。",
        .zh_cn = "请求内容超过了模型服务（或中转站）允许的大小上限，减少图片后重试仍未成功。"
                 "对话已保留；可以新开会话、减少一次发送的图片或附件，或请服务商调高请求体"
                 "上限。",
        .en_us = "The request exceeds the size limit of the model service (or relay), and a "
                 "retry with fewer images did not succeed. Your conversation has been kept; start "
                 "a new conversation, send fewer images or attachments at once, or ask the "
                 "provider to raise the request size limit.",
        .ja_jp = "リクエストの内容がモデルサービス（または中継サーバー）のサイズ上限を超え、"
                 "画像を減らした再試行も成功しませんでした。会話は保持されています。新しい会話"
                 "を始めるか、一度に送る画像や添付ファイルを減らすか、提供元に上限の引き上げ"
                 "を依頼してください。",
        .ko_kr = "요청 내용이 모델 서비스(또는 중계 서버)의 크기 한도를 넘었고, 이미지를 줄여 "
                 "다시 시도해도 성공하지 못했습니다. 대화는 보존되었습니다. 새 대화를 시작하거나 "
                 "한 번에 보내는 이미지나 첨부 파일을 줄이거나, 제공업체에 한도 상향을 "
                 "요청하세요.",
        .fr_fr = "La requête dépasse la taille maximale acceptée par le service de modèle (ou le "
                 "relais), et une nouvelle tentative avec moins d'images a échoué. Votre "
                 "conversation est conservée ; ouvrez une nouvelle conversation, envoyez moins "
                 "d'images ou de pièces jointes à la fois, ou demandez au fournisseur de relever "
                 "la limite.",
        .de_de = "Die Anfrage überschreitet die Größenbeschränkung des Modelldienstes (oder "
                 "Relays), und ein erneuter Versuch mit weniger Bildern war erfolglos. Ihre "
                 "Unterhaltung bleibt erhalten; beginnen Sie eine neue Unterhaltung, senden Sie "
                 "weniger Bilder oder Anhänge auf einmal oder bitten Sie den Anbieter, die Grenze "
                 "anzuheben.",
        .pt_br = "A solicitação excede o limite de tamanho do serviço de modelo (ou "
                 "intermediário), e uma nova tentativa com menos imagens não funcionou. Sua "
                 "conversa foi mantida; inicie uma nova conversa, envie menos imagens ou anexos "
                 "de uma vez ou peça ao provedor para aumentar o limite.",
    },
    {
        .source = "生成上下文摘要失败：%s",
        .zh_cn = "生成上下文摘要失败：%s",
        .en_us = "Failed to generate the context summary: %s",
        .ja_jp = "コンテキスト要約の生成に失敗しました：%s",
        .ko_kr = "컨텍스트 요약을 생성하지 못했습니다: %s",
        .fr_fr = "Échec de la génération du résumé du contexte : %s",
        .de_de = "Die Kontextzusammenfassung konnte nicht erstellt werden: %s",
        .pt_br = "Falha ao gerar o resumo do contexto: %s",
    },
    {
        .source = "**错误:** %s",
        .zh_cn = "**错误:** %s",
        .en_us = "**Error:** %s",
        .ja_jp = "**エラー:** %s",
        .ko_kr = "**오류:** %s",
        .fr_fr = "**Erreur :** %s",
        .de_de = "**Fehler:** %s",
        .pt_br = "**Erro:** %s",
    },
    {
        .source = "上一轮不支持的响应已隔离，原件仍在历史归档中，可以继续对话。",
        .zh_cn = "上一轮不支持的响应已隔离，原件仍在历史归档中，可以继续对话。",
        .en_us = "An unsupported response from the previous turn was set aside; the original is "
                 "still in the history archive. You can continue the conversation.",
        .ja_jp = "前のターンのサポートされていない応答を隔離しました。元の内容は履歴アーカイブに"
                 "残っています。会話を続けられます。",
        .ko_kr = "이전 턴의 지원되지 않는 응답을 격리했습니다. 원본은 기록 보관소에 남아 "
                 "있으며 대화를 계속할 수 있습니다.",
        .fr_fr = "Une réponse non prise en charge du tour précédent a été mise à l'écart ; "
                 "l'original reste dans l'archive de l'historique. Vous pouvez poursuivre la "
                 "conversation.",
        .de_de = "Eine nicht unterstützte Antwort der vorigen Runde wurde beiseitegelegt; das "
                 "Original liegt weiter im Verlaufsarchiv. Sie können das Gespräch fortsetzen.",
        .pt_br = "Uma resposta não suportada da rodada anterior foi isolada; o original continua "
                 "no arquivo do histórico. Você pode continuar a conversa.",
    },
    {
        .source =
            "[tool_error]\n由于无法准备完整的审批详情，本批次中的工具均未执行：%s。请勿声称这些"
            "工具已经运行；只有修正请求或确认参数准备服务恢复后才能重试。",
        .zh_cn =
            "[tool_error]\n由于无法准备完整的审批详情，本批次中的工具均未执行：%s。请勿声称这些"
            "工具已经运行；只有修正请求或确认参数准备服务恢复后才能重试。",
        .en_us = "[tool_error]\nNone of the tools in this batch ran because the full approval "
                 "details could not be prepared: %s. Do not claim these tools ran; retry only "
                 "after fixing the request or confirming the argument preparation service has "
                 "recovered.",
        .ja_jp = "[tool_error]\n承認の詳細を準備できなかったため、このバッチのツールはどれも実行"
                 "されていません：%s。これらのツールが実行されたと主張しないでください。要求を"
                 "修正するか、引数準備サービスの復旧を確認してから再試行してください。",
        .ko_kr = "[tool_error]\n승인 세부 정보를 준비할 수 없어 이 배치의 도구는 하나도 실행되지 "
                 "않았습니다: %s. 이 도구들이 실행되었다고 말하지 마세요. 요청을 고치거나 인수 "
                 "준비 서비스가 복구된 것을 확인한 뒤에만 다시 시도하세요.",
        .fr_fr = "[tool_error]\nAucun outil de ce lot n'a été exécuté, car les détails complets "
                 "d'approbation n'ont pas pu être préparés : %s. N'affirmez pas que ces outils "
                 "ont été exécutés ; ne réessayez qu'après avoir corrigé la demande ou vérifié "
                 "que le service de préparation des arguments fonctionne à nouveau.",
        .de_de = "[tool_error]\nKeines der Werkzeuge dieses Stapels wurde ausgeführt, weil die "
                 "vollständigen Freigabedetails nicht vorbereitet werden konnten: %s. Behaupten "
                 "Sie nicht, diese Werkzeuge seien gelaufen; versuchen Sie es erst erneut, wenn "
                 "die Anfrage korrigiert oder der Dienst zur Argumentvorbereitung wieder "
                 "verfügbar ist.",
        .pt_br = "[tool_error]\nNenhuma ferramenta deste lote foi executada porque não foi "
                 "possível preparar os detalhes completos de aprovação: %s. Não afirme que essas "
                 "ferramentas foram executadas; tente novamente só depois de corrigir a "
                 "solicitação ou confirmar que o serviço de preparação de argumentos voltou.",
    },
    {
        .source = "模型总结请求失败，已保留部分输出。",
        .zh_cn = "模型总结请求失败，已保留部分输出。",
        .en_us = "The model's summary request failed; the partial output was kept.",
        .ja_jp = "モデルの要約リクエストに失敗しました。途中までの出力は保持されています。",
        .ko_kr = "모델 요약 요청이 실패했습니다. 일부 출력은 보존되었습니다.",
        .fr_fr = "La demande de résumé au modèle a échoué ; la sortie partielle a été conservée.",
        .de_de = "Die Zusammenfassungsanfrage an das Modell ist fehlgeschlagen; die "
                 "Teilausgabe wurde behalten.",
        .pt_br = "A solicitação de resumo ao modelo falhou; a saída parcial foi mantida.",
    },
    {
        .source = "（本回合因反复调用同一工具被自动终止,模型未给出总结。最后一次操作很可能没有成功"
                  "完成,请检查上面的工具调用并重试。）",
        .zh_cn = "（本回合因反复调用同一工具被自动终止,模型未给出总结。最后一次操作很可能没有成功"
                 "完成,请检查上面的工具调用并重试。）",
        .en_us = "(This turn was stopped automatically because the same tool was called "
                 "repeatedly, and the model gave no summary. The last operation most likely did "
                 "not complete; check the tool calls above and try again.)",
        .ja_jp = "（同じツールが繰り返し呼び出されたため、このターンは自動的に終了しました。"
                 "モデルは要約を返しませんでした。最後の操作は完了していない可能性が高いため、"
                 "上のツール呼び出しを確認して再試行してください。）",
        .ko_kr = "(같은 도구를 반복해서 호출하여 이 턴이 자동으로 종료되었고 모델이 요약을 "
                 "제공하지 않았습니다. 마지막 작업은 완료되지 않았을 가능성이 높으니 위의 도구 "
                 "호출을 확인하고 다시 시도하세요.)",
        .fr_fr = "(Ce tour a été arrêté automatiquement parce que le même outil était appelé "
                 "sans cesse, et le modèle n'a donné aucun résumé. La dernière opération n'a "
                 "probablement pas abouti ; vérifiez les appels d'outils ci-dessus et "
                 "réessayez.)",
        .de_de = "(Diese Runde wurde automatisch beendet, weil dasselbe Werkzeug immer wieder "
                 "aufgerufen wurde, und das Modell hat keine Zusammenfassung gegeben. Der letzte "
                 "Vorgang ist wahrscheinlich nicht abgeschlossen; prüfen Sie die "
                 "Werkzeugaufrufe oben und versuchen Sie es erneut.)",
        .pt_br = "(Esta rodada foi encerrada automaticamente porque a mesma ferramenta foi "
                 "chamada repetidamente, e o modelo não deu um resumo. A última operação "
                 "provavelmente não foi concluída; verifique as chamadas de ferramentas acima e "
                 "tente novamente.)",
    },
    {
        .source = "后台任务仍在运行，已停止自动查询。请在后台任务面板查看实时日志；任务完成后系统会"
                  "自动继续后续工作。",
        .zh_cn = "后台任务仍在运行，已停止自动查询。请在后台任务面板查看实时日志；任务完成后系统会"
                 "自动继续后续工作。",
        .en_us = "The background task is still running, so automatic status checks have "
                 "stopped. See the live log in the background tasks panel; the work continues "
                 "automatically once the task finishes.",
        .ja_jp = "バックグラウンドタスクはまだ実行中のため、自動確認を停止しました。バックグラ"
                 "ウンドタスクパネルでリアルタイムのログを確認してください。タスクが完了すると"
                 "後続の作業は自動的に続行されます。",
        .ko_kr = "백그라운드 작업이 아직 실행 중이어서 자동 조회를 중단했습니다. 백그라운드 작업 "
                 "패널에서 실시간 로그를 확인하세요. 작업이 끝나면 이후 작업이 자동으로 "
                 "이어집니다.",
        .fr_fr = "La tâche en arrière-plan est toujours en cours ; les vérifications "
                 "automatiques sont arrêtées. Consultez le journal en direct dans le panneau des "
                 "tâches en arrière-plan ; le travail reprendra automatiquement une fois la tâche "
                 "terminée.",
        .de_de = "Die Hintergrundaufgabe läuft noch, daher wurden die automatischen Abfragen "
                 "beendet. Das Live-Protokoll finden Sie im Bereich für Hintergrundaufgaben; "
                 "sobald die Aufgabe fertig ist, geht die Arbeit automatisch weiter.",
        .pt_br = "A tarefa em segundo plano ainda está em execução, então as consultas "
                 "automáticas foram interrompidas. Veja o log ao vivo no painel de tarefas em "
                 "segundo plano; o trabalho continuará automaticamente quando a tarefa terminar.",
    },
    {
        .source =
            "【任务未完成】已达到工具调用轮数上限（%d 轮），图片尚未完成最终交付，现有图片可能"
            "仍是草稿。",
        .zh_cn = "【任务未完成】已达到工具调用轮数上限（%d 轮），图片尚未完成最终交付，现有图片可能"
                 "仍是草稿。",
        .en_us = "[Task incomplete] The limit of tool-call rounds (%d) was reached before the "
                 "figures were finally delivered; the existing figures may still be drafts.",
        .ja_jp = "【タスク未完了】ツール呼び出しの上限回数（%d 回）に達しました。図はまだ最終的"
                 "に納品されておらず、既存の図は下書きのままの可能性があります。",
        .ko_kr = "【작업 미완료】도구 호출 횟수 한도(%d회)에 도달했습니다. 그림은 아직 최종 "
                 "전달되지 않았으며 기존 그림은 초안일 수 있습니다.",
        .fr_fr = "[Tâche inachevée] La limite de tours d'appels d'outils (%d) a été atteinte "
                 "avant la livraison finale des figures ; les figures existantes sont peut-être "
                 "encore des brouillons.",
        .de_de = "[Aufgabe unvollständig] Die Grenze der Werkzeugaufrufrunden (%d) wurde "
                 "erreicht, bevor die Abbildungen endgültig geliefert wurden; die vorhandenen "
                 "Abbildungen sind möglicherweise noch Entwürfe.",
        .pt_br = "[Tarefa incompleta] O limite de rodadas de chamadas de ferramentas (%d) foi "
                 "atingido antes da entrega final das figuras; as figuras existentes podem ainda "
                 "ser rascunhos.",
    },
    {
        .source = "无法保存会话状态：%v",
        .zh_cn = "无法保存会话状态：%v",
        .en_us = "Could not save the conversation state: %v",
        .ja_jp = "会話の状態を保存できませんでした：%v",
        .ko_kr = "대화 상태를 저장할 수 없습니다: %v",
        .fr_fr = "Impossible d'enregistrer l'état de la conversation : %v",
        .de_de = "Der Gesprächszustand konnte nicht gespeichert werden: %v",
        .pt_br = "Não foi possível salvar o estado da conversa: %v",
    },
    {
        .source = "【工具调用异常】模型返回了无效的工具调用文本，相关操作未执行。",
        .zh_cn = "【工具调用异常】模型返回了无效的工具调用文本，相关操作未执行。",
        .en_us = "[Tool call error] The model returned invalid tool-call text; the related "
                 "operations were not run.",
        .ja_jp = "【ツール呼び出し異常】モデルが無効なツール呼び出しテキストを返したため、関連する"
                 "操作は実行されていません。",
        .ko_kr = "【도구 호출 오류】모델이 잘못된 도구 호출 텍스트를 반환하여 관련 작업이 실행되지 "
                 "않았습니다.",
        .fr_fr = "[Erreur d'appel d'outil] Le modèle a renvoyé un texte d'appel d'outil non "
                 "valide ; les opérations concernées n'ont pas été exécutées.",
        .de_de = "[Fehler beim Werkzeugaufruf] Das Modell hat ungültigen Werkzeugaufruf-Text "
                 "zurückgegeben; die betreffenden Vorgänge wurden nicht ausgeführt.",
        .pt_br = "[Erro de chamada de ferramenta] O modelo retornou um texto de chamada de "
                 "ferramenta inválido; as operações relacionadas não foram executadas.",
    },
};

}  // namespace

// Gives access to the table, whose name is local to this file and can therefore be reused by the
// other catalogs. The span refers to static constant data, so callers may keep it without owning
// or freeing anything. Its length is deduced from the array, so adding or removing an entry needs
// no change here.
std::span<const CatalogEntry> TurnLoopCatalog() { return kEntries; }

}  // namespace quelt::localization
