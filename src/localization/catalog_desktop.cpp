// Texts of `quelt desktop`, the local desktop daemon.
#include "localization/catalog.h"

namespace quelt::localization {
namespace {

// Supplies the translated option descriptions and startup errors of the local desktop daemon. The
// first entries describe options for the address, the directories and the conversation store, and
// the later ones report fatal conditions. A single accessor exposes them as one read-only view in
// the order written here. The strings are constants, so reading them needs no preparation and no
// locking.
constexpr CatalogEntry kEntries[] = {
    {
        .source = "host for the local desktop daemon",
        .zh_cn = "本地桌面守护进程的主机",
        .en_us = "host for the local desktop daemon",
        .ja_jp = "ローカルデスクトップデーモンのホスト",
        .ko_kr = "로컬 데스크톱 데몬의 호스트",
        .fr_fr = "hôte du démon de bureau local",
        .de_de = "Host für den lokalen Desktop-Dienst",
        .pt_br = "host do daemon local da área de trabalho",
    },
    {
        .source = "port for the local desktop daemon (0 = random available port)",
        .zh_cn = "本地桌面守护进程的端口（0 = 随机可用端口）",
        .en_us = "port for the local desktop daemon (0 = random available port)",
        .ja_jp = "ローカルデスクトップデーモンのポート（0 = 空いているポートを自動選択）",
        .ko_kr = "로컬 데스크톱 데몬의 포트 (0 = 사용 가능한 임의 포트)",
        .fr_fr = "port du démon de bureau local (0 = port libre au hasard)",
        .de_de = "Port für den lokalen Desktop-Dienst (0 = beliebiger freier Port)",
        .pt_br = "porta do daemon local da área de trabalho (0 = porta livre aleatória)",
    },
    {
        .source = "write daemon connection info as JSON when ready",
        .zh_cn = "就绪时以 JSON 写出守护进程的连接信息",
        .en_us = "write daemon connection info as JSON when ready",
        .ja_jp = "準備ができたらデーモンの接続情報を JSON で書き出す",
        .ko_kr = "준비되면 데몬 연결 정보를 JSON으로 기록",
        .fr_fr = "écrire les informations de connexion du démon en JSON une fois prêt",
        .de_de = "Verbindungsdaten des Dienstes als JSON schreiben, sobald er bereit ist",
        .pt_br = "gravar as informações de conexão do daemon em JSON quando estiver pronto",
    },
    {
        .source = "Quelt home directory",
        .zh_cn = "Quelt 主目录",
        .en_us = "Quelt home directory",
        .ja_jp = "Quelt のホームディレクトリ",
        .ko_kr = "Quelt 홈 디렉터리",
        .fr_fr = "dossier personnel de Quelt",
        .de_de = "Quelt-Stammverzeichnis",
        .pt_br = "diretório base do Quelt",
    },
    {
        .source = "Quelt workspace directory",
        .zh_cn = "Quelt 工作区目录",
        .en_us = "Quelt workspace directory",
        .ja_jp = "Quelt のワークスペースディレクトリ",
        .ko_kr = "Quelt 작업 공간 디렉터리",
        .fr_fr = "dossier d'espace de travail de Quelt",
        .de_de = "Quelt-Arbeitsverzeichnis",
        .pt_br = "diretório do espaço de trabalho do Quelt",
    },
    {
        .source = "move the stopped desktop conversation store to a local folder",
        .zh_cn = "将已停止的桌面会话存储移动到本地文件夹",
        .en_us = "move the stopped desktop conversation store to a local folder",
        .ja_jp = "停止中のデスクトップの会話ストアをローカルフォルダーへ移動する",
        .ko_kr = "중지된 데스크톱 대화 저장소를 로컬 폴더로 이동",
        .fr_fr = "déplacer le stockage des conversations du bureau arrêté vers un dossier local",
        .de_de =
            "den Gesprächsspeicher des gestoppten Desktops in einen lokalen Ordner verschieben",
        .pt_br =
            "mover o armazenamento de conversas da área de trabalho parada para uma pasta local",
    },
    {
        .source = "point the stopped desktop at an existing conversation store",
        .zh_cn = "让已停止的桌面使用现有的会话存储",
        .en_us = "point the stopped desktop at an existing conversation store",
        .ja_jp = "停止中のデスクトップに既存の会話ストアを使わせる",
        .ko_kr = "중지된 데스크톱이 기존 대화 저장소를 사용하도록 지정",
        .fr_fr = "faire utiliser au bureau arrêté un stockage de conversations existant",
        .de_de = "den gestoppten Desktop auf einen vorhandenen Gesprächsspeicher verweisen",
        .pt_br = "apontar a área de trabalho parada para um armazenamento de conversas existente",
    },
    {
        .source = "point the stopped desktop back at the conversation store in its home",
        .zh_cn = "让已停止的桌面改回使用其主目录中的会话存储",
        .en_us = "point the stopped desktop back at the conversation store in its home",
        .ja_jp = "停止中のデスクトップをホーム内の会話ストアに戻す",
        .ko_kr = "중지된 데스크톱을 홈의 대화 저장소로 되돌림",
        .fr_fr = "ramener le bureau arrêté au stockage de conversations de son dossier personnel",
        .de_de =
            "den gestoppten Desktop wieder auf den Gesprächsspeicher in seinem Stammverzeichnis "
            "verweisen",
        .pt_br = "voltar a área de trabalho parada ao armazenamento de conversas do seu diretório "
                 "base",
    },
    {
        .source = "the application's install folder, which must not hold conversations",
        .zh_cn = "应用程序的安装文件夹，其中不得存放会话",
        .en_us = "the application's install folder, which must not hold conversations",
        .ja_jp = "アプリケーションのインストールフォルダー（会話を置いてはならない）",
        .ko_kr = "대화를 담아서는 안 되는 애플리케이션 설치 폴더",
        .fr_fr = "le dossier d'installation de l'application, qui ne doit pas contenir de "
                 "conversations",
        .de_de = "der Installationsordner der Anwendung, der keine Gespräche enthalten darf",
        .pt_br = "a pasta de instalação do aplicativo, que não deve conter conversas",
    },
    {
        .source = "internal account-owned SSH runtime",
        .zh_cn = "内部使用：账号所属的 SSH 运行时",
        .en_us = "internal account-owned SSH runtime",
        .ja_jp = "内部用: アカウント所有の SSH ランタイム",
        .ko_kr = "내부용: 계정 소유 SSH 런타임",
        .fr_fr = "usage interne : environnement SSH appartenant au compte",
        .de_de = "intern: kontoeigene SSH-Laufzeit",
        .pt_br = "uso interno: runtime SSH pertencente à conta",
    },
    {
        .source = "fatal: public runtime unavailable: %v\n",
        .zh_cn = "致命错误：公共运行时不可用：%v\n",
        .en_us = "fatal: public runtime unavailable: %v\n",
        .ja_jp = "致命的エラー: 公開ランタイムを利用できません: %v\n",
        .ko_kr = "치명적 오류: 공용 런타임을 사용할 수 없습니다: %v\n",
        .fr_fr = "erreur fatale : environnement public indisponible : %v\n",
        .de_de = "Schwerwiegender Fehler: öffentliche Laufzeit nicht verfügbar: %v\n",
        .pt_br = "erro fatal: runtime público indisponível: %v\n",
    },
    {
        .source = "fatal: managed personal home requires --ssh-personal\n",
        .zh_cn = "致命错误：受管理的个人主目录需要 --ssh-personal\n",
        .en_us = "fatal: managed personal home requires --ssh-personal\n",
        .ja_jp = "致命的エラー: 管理対象の個人ホームには --ssh-personal が必要です\n",
        .ko_kr = "치명적 오류: 관리되는 개인 홈에는 --ssh-personal이 필요합니다\n",
        .fr_fr = "erreur fatale : un dossier personnel géré exige --ssh-personal\n",
        .de_de = "Schwerwiegender Fehler: ein verwaltetes persönliches Stammverzeichnis erfordert "
                 "--ssh-personal\n",
        .pt_br = "erro fatal: um diretório pessoal gerenciado exige --ssh-personal\n",
    },
    {
        .source = "fatal: invalid personal owner/home\n",
        .zh_cn = "致命错误：个人空间的所有者或主目录无效\n",
        .en_us = "fatal: invalid personal owner/home\n",
        .ja_jp = "致命的エラー: 個人スペースの所有者またはホームが無効です\n",
        .ko_kr = "치명적 오류: 개인 공간의 소유자 또는 홈이 잘못되었습니다\n",
        .fr_fr = "erreur fatale : propriétaire ou dossier personnel invalide\n",
        .de_de = "Schwerwiegender Fehler: ungültiger persönlicher Besitzer oder ungültiges "
                 "Stammverzeichnis\n",
        .pt_br = "erro fatal: proprietário ou diretório pessoal inválido\n",
    },
    {
        .source = "fatal: %v\n",
        .zh_cn = "致命错误：%v\n",
        .en_us = "fatal: %v\n",
        .ja_jp = "致命的エラー: %v\n",
        .ko_kr = "치명적 오류: %v\n",
        .fr_fr = "erreur fatale : %v\n",
        .de_de = "Schwerwiegender Fehler: %v\n",
        .pt_br = "erro fatal: %v\n",
    },
};

}  // namespace

// Returns a view over this file's own table. The array has the same name as the tables of the
// other catalogs, but the unnamed namespace gives it internal linkage, so the definitions do not
// collide at link time and the name here can only mean the desktop entries. The view stays valid
// until the program ends.
std::span<const CatalogEntry> DesktopCatalog() { return kEntries; }

}  // namespace quelt::localization
