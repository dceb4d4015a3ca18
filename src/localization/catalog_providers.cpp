// Texts of the model providers: failure messages shown to users.
#include "localization/catalog.h"

namespace quelt::localization {
namespace {

// Collects the messages that explain to a user why a model request failed, together with short
// fragments that add a reason or a request ID. Separate entries cover failures with and without a
// known code, so the caller has to pick the one that matches the data it has. The last two entries
// are address refusals, which are fixed texts without placeholders. The accessor returns all of
// them as one constant view, and filling in values is left to the code that uses it.
constexpr CatalogEntry kEntries[] = {
    {
        .source = "模型服务暂时不可用，请稍后重试。",
        .zh_cn = "模型服务暂时不可用，请稍后重试。",
        .en_us = "The model service is temporarily unavailable. Please try again later. ",
        .ja_jp = "モデルサービスは一時的に利用できません。しばらくしてから再試行してください。",
        .ko_kr = "모델 서비스를 일시적으로 사용할 수 없습니다. 잠시 후 다시 시도하세요. ",
        .fr_fr = "Le service de modèle est temporairement indisponible. Réessayez plus tard. ",
        .de_de = "Der Modelldienst ist vorübergehend nicht verfügbar. Bitte versuchen Sie es "
                 "später erneut. ",
        .pt_br = "O serviço de modelo está temporariamente indisponível. Tente novamente mais "
                 "tarde. ",
    },
    {
        .source = "模型服务暂时不可用（HTTP %d），请稍后重试。",
        .zh_cn = "模型服务暂时不可用（HTTP %d），请稍后重试。",
        .en_us = "The model service is temporarily unavailable (HTTP %d). Please try again later. ",
        .ja_jp = "モデルサービスは一時的に利用できません（HTTP %d）。しばらくしてから再試行して"
                 "ください。",
        .ko_kr = "모델 서비스를 일시적으로 사용할 수 없습니다(HTTP %d). 잠시 후 다시 시도하세요. ",
        .fr_fr = "Le service de modèle est temporairement indisponible (HTTP %d). Réessayez plus "
                 "tard. ",
        .de_de = "Der Modelldienst ist vorübergehend nicht verfügbar (HTTP %d). Bitte versuchen "
                 "Sie es später erneut. ",
        .pt_br = "O serviço de modelo está temporariamente indisponível (HTTP %d). Tente "
                 "novamente mais tarde. ",
    },
    {
        .source =
            "模型出于内容安全策略拒绝了这次请求。请换一种说法描述需求后重试，或切换其他模型。",
        .zh_cn = "模型出于内容安全策略拒绝了这次请求。请换一种说法描述需求后重试，或切换其他模型。",
        .en_us = "The model declined this request under its content safety policy. Rephrase your "
                 "request and try again, or switch to another model.",
        .ja_jp = "モデルはコンテンツ安全ポリシーによりこのリクエストを拒否しました。表現を変えて"
                 "再試行するか、別のモデルに切り替えてください。",
        .ko_kr = "모델이 콘텐츠 안전 정책에 따라 이 요청을 거부했습니다. 요청을 다르게 표현해 다시 "
                 "시도하거나 다른 모델로 전환하세요.",
        .fr_fr =
            "Le modèle a refusé cette demande en vertu de sa politique de sécurité du contenu. "
            "Reformulez votre demande et réessayez, ou choisissez un autre modèle.",
        .de_de = "Das Modell hat diese Anfrage aufgrund seiner Inhaltsrichtlinie abgelehnt. "
                 "Formulieren Sie Ihre Anfrage um und versuchen Sie es erneut, oder wechseln Sie "
                 "zu einem anderen Modell.",
        .pt_br = "O modelo recusou esta solicitação segundo sua política de segurança de conteúdo. "
                 "Reformule o pedido e tente novamente, ou troque para outro modelo.",
    },
    {
        .source = "当前网络或来源被模型服务限制访问。请更换网络环境后重试；仍无法使用请联系客服。",
        .zh_cn = "当前网络或来源被模型服务限制访问。请更换网络环境后重试；仍无法使用请联系客服。",
        .en_us = "The model service restricts access from your current network or source. Switch "
                 "to another network and try again; if it still fails, contact support.",
        .ja_jp =
            "現在のネットワークまたはアクセス元はモデルサービスによって制限されています。別の"
            "ネットワークで再試行し、それでも利用できない場合はサポートにお問い合わせください。",
        .ko_kr =
            "모델 서비스가 현재 네트워크 또는 출처의 접근을 제한하고 있습니다. 다른 네트워크에서 "
            "다시 시도하고, 계속 실패하면 고객 지원에 문의하세요.",
        .fr_fr = "Le service de modèle restreint l'accès depuis votre réseau ou votre source "
                 "actuels. Changez de réseau et réessayez ; si le problème persiste, contactez le "
                 "support.",
        .de_de = "Der Modelldienst beschränkt den Zugriff aus Ihrem aktuellen Netzwerk oder Ihrer "
                 "Quelle. Wechseln Sie das Netzwerk und versuchen Sie es erneut; schlägt es "
                 "weiterhin fehl, wenden Sie sich an den Support.",
        .pt_br = "O serviço de modelo restringe o acesso a partir da sua rede ou origem atual. "
                 "Troque de rede e tente novamente; se ainda falhar, contate o suporte.",
    },
    {
        .source = "账号已被限制使用模型服务，请联系客服处理。",
        .zh_cn = "账号已被限制使用模型服务，请联系客服处理。",
        .en_us = "Your account is restricted from using the model service. Contact support.",
        .ja_jp = "アカウントはモデルサービスの利用を制限されています。サポートにお問い合わせくださ"
                 "い。",
        .ko_kr = "계정의 모델 서비스 사용이 제한되었습니다. 고객 지원에 문의하세요.",
        .fr_fr = "Votre compte n'est pas autorisé à utiliser le service de modèle. Contactez le "
                 "support.",
        .de_de = "Ihr Konto ist für die Nutzung des Modelldienstes gesperrt. Wenden Sie sich an "
                 "den Support.",
        .pt_br = "Sua conta está impedida de usar o serviço de modelo. Contate o suporte.",
    },
    {
        .source = "当前客户端版本不受支持，请升级 Quelt 到最新版本后重试。",
        .zh_cn = "当前客户端版本不受支持，请升级 Quelt 到最新版本后重试。",
        .en_us = "This client version is not supported. Update Quelt to the latest version and "
                 "try again.",
        .ja_jp = "このクライアントのバージョンはサポートされていません。Quelt を最新版に更新して"
                 "から再試行してください。",
        .ko_kr = "이 클라이언트 버전은 지원되지 않습니다. Quelt를 최신 버전으로 업데이트한 후 다시 "
                 "시도하세요.",
        .fr_fr = "Cette version du client n'est pas prise en charge. Mettez Quelt à jour vers la "
                 "dernière version et réessayez.",
        .de_de = "Diese Client-Version wird nicht unterstützt. Aktualisieren Sie Quelt auf die "
                 "neueste Version und versuchen Sie es erneut.",
        .pt_br = "Esta versão do cliente não é suportada. Atualize o Quelt para a versão mais "
                 "recente e tente novamente.",
    },
    {
        .source = "模型服务认证失败（错误码 %d），请检查登录状态或 API 密钥。",
        .zh_cn = "模型服务认证失败（错误码 %d），请检查登录状态或 API 密钥。",
        .en_us = "Model service authentication failed (code %d). Check your login or API key.",
        .ja_jp = "モデルサービスの認証に失敗しました（エラーコード %d）。ログイン状態または API "
                 "キーを確認してください。",
        .ko_kr =
            "모델 서비스 인증에 실패했습니다(오류 코드 %d). 로그인 상태나 API 키를 확인하세요.",
        .fr_fr = "Échec de l'authentification auprès du service de modèle (code %d). Vérifiez "
                 "votre connexion ou votre clé d'API.",
        .de_de = "Die Authentifizierung beim Modelldienst ist fehlgeschlagen (Code %d). Prüfen "
                 "Sie Ihre Anmeldung oder Ihren API-Schlüssel.",
        .pt_br = "Falha na autenticação do serviço de modelo (código %d). Verifique seu login ou "
                 "sua chave de API.",
    },
    {
        .source = "模型服务拒绝了这次请求（错误码 %d），请检查账号状态或访问权限。",
        .zh_cn = "模型服务拒绝了这次请求（错误码 %d），请检查账号状态或访问权限。",
        .en_us = "The model service rejected this request (code %d). Check your account status or "
                 "access permissions.",
        .ja_jp = "モデルサービスがこのリクエストを拒否しました（エラーコード %d）。アカウントの状態"
                 "またはアクセス権限を確認してください。",
        .ko_kr = "모델 서비스가 이 요청을 거부했습니다(오류 코드 %d). 계정 상태나 접근 권한을 "
                 "확인하세요.",
        .fr_fr = "Le service de modèle a rejeté cette demande (code %d). Vérifiez l'état de votre "
                 "compte ou vos droits d'accès.",
        .de_de = "Der Modelldienst hat diese Anfrage abgelehnt (Code %d). Prüfen Sie Ihren "
                 "Kontostatus oder Ihre Zugriffsrechte.",
        .pt_br = "O serviço de modelo rejeitou esta solicitação (código %d). Verifique o status "
                 "da sua conta ou as permissões de acesso.",
    },
    {
        .source = "模型服务返回错误，但没有提供明确的错误码。",
        .zh_cn = "模型服务返回错误，但没有提供明确的错误码。",
        .en_us = "The model service returned an error without a specific error code.",
        .ja_jp = "モデルサービスがエラーを返しましたが、具体的なエラーコードはありませんでした。",
        .ko_kr = "모델 서비스가 오류를 반환했지만 구체적인 오류 코드는 제공하지 않았습니다.",
        .fr_fr = "Le service de modèle a renvoyé une erreur sans code d'erreur précis.",
        .de_de = "Der Modelldienst hat einen Fehler ohne genauen Fehlercode gemeldet.",
        .pt_br = "O serviço de modelo retornou um erro sem um código de erro específico.",
    },
    {
        .source = "模型服务拒绝了这次请求（错误码 %d），请检查请求或账号配置。",
        .zh_cn = "模型服务拒绝了这次请求（错误码 %d），请检查请求或账号配置。",
        .en_us = "The model service rejected this request (code %d). Check the request or account "
                 "configuration.",
        .ja_jp = "モデルサービスがこのリクエストを拒否しました（エラーコード %d）。リクエストまたは"
                 "アカウントの設定を確認してください。",
        .ko_kr = "모델 서비스가 이 요청을 거부했습니다(오류 코드 %d). 요청이나 계정 설정을 "
                 "확인하세요.",
        .fr_fr = "Le service de modèle a rejeté cette demande (code %d). Vérifiez la demande ou la "
                 "configuration du compte.",
        .de_de = "Der Modelldienst hat diese Anfrage abgelehnt (Code %d). Prüfen Sie die Anfrage "
                 "oder die Kontoeinstellungen.",
        .pt_br = "O serviço de modelo rejeitou esta solicitação (código %d). Verifique a "
                 "solicitação ou a configuração da conta.",
    },
    {
        .source = "原因：%s。",
        .zh_cn = "原因：%s。",
        .en_us = "Reason: %s. ",
        .ja_jp = "理由：%s。",
        .ko_kr = "원인: %s. ",
        .fr_fr = "Raison : %s. ",
        .de_de = "Grund: %s. ",
        .pt_br = "Motivo: %s. ",
    },
    {
        .source = "请求编号：%s。",
        .zh_cn = "请求编号：%s。",
        .en_us = "Request ID: %s. ",
        .ja_jp = "リクエスト ID：%s。",
        .ko_kr = "요청 ID: %s. ",
        .fr_fr = "ID de requête : %s. ",
        .de_de = "Anfrage-ID: %s. ",
        .pt_br = "ID da solicitação: %s. ",
    },
    // The public-network guard's refusals travel as error texts; front ends translate them.
    {
        .source = "云端模型服务必须使用不含用户信息的 HTTPS 地址",
        .zh_cn = "云端模型服务必须使用不含用户信息的 HTTPS 地址",
        .en_us = "The cloud model service must use an HTTPS address without user information",
        .ja_jp = "クラウドモデルサービスにはユーザー情報を含まない HTTPS アドレスを使用する必要が"
                 "あります",
        .ko_kr = "클라우드 모델 서비스는 사용자 정보가 없는 HTTPS 주소를 사용해야 합니다",
        .fr_fr = "Le service de modèle cloud doit utiliser une adresse HTTPS sans informations "
                 "d'utilisateur",
        .de_de = "Der Cloud-Modelldienst muss eine HTTPS-Adresse ohne Benutzerinformationen "
                 "verwenden",
        .pt_br = "O serviço de modelo na nuvem deve usar um endereço HTTPS sem informações de "
                 "usuário",
    },
    {
        .source = "云端模型服务不能访问本机或私有网络",
        .zh_cn = "云端模型服务不能访问本机或私有网络",
        .en_us = "The cloud model service may not reach this machine or a private network",
        .ja_jp = "クラウドモデルサービスはこのマシンやプライベートネットワークにアクセスできません",
        .ko_kr = "클라우드 모델 서비스는 이 컴퓨터나 사설 네트워크에 접근할 수 없습니다",
        .fr_fr = "Le service de modèle cloud ne peut pas accéder à cette machine ni à un réseau "
                 "privé",
        .de_de = "Der Cloud-Modelldienst darf weder diesen Rechner noch ein privates Netzwerk "
                 "erreichen",
        .pt_br = "O serviço de modelo na nuvem não pode acessar esta máquina nem uma rede privada",
    },
};

}  // namespace

// Hands out the provider texts without copying them. The strings still contain their placeholders
// at this point, so a caller must substitute values before showing an entry that has one. Since
// the table is immutable and has static storage, several threads can read it at once and the span
// never outlives its data during the run.
std::span<const CatalogEntry> ProvidersCatalog() { return kEntries; }

}  // namespace quelt::localization
