#include "i18n/i18n.h"

#include <map>

#include "base/util.h"

namespace kestrom::i18n {

namespace {

using Table = std::map<std::string, std::string, std::less<>>;
using Catalogue = std::map<std::string, Table, std::less<>>;

// The dashes in the tooltips are em dashes (U+2014); the Chinese rows use
// full-width parentheses and commas, the Japanese rows full-width
// parentheses and the ideographic comma.
const Catalogue& Texts() {
  static const Catalogue kCatalogue = {
    {"en",
     {
         {"menu.open", "Open Brakmor"},
         {"menu.open.tip", "Open the Brakmor window"},
         {"menu.update", "Update available"},
         {"menu.update.tip", "Install the available agent update"},
         {"menu.status", "Status"},
         {"menu.status.tip", "Show protection status"},
         {"menu.pause", "Pause protection (15 min)"},
         {"menu.pause.tip", "Temporarily pause"},
         {"menu.resume", "Resume protection"},
         {"menu.resume.tip", "Resume protection"},
         {"menu.protect", "Protect my IP"},
         {"menu.protect.tip", "Add my current IP to the whitelist"},
         {"menu.cabinet", "Open cabinet"},
         {"menu.cabinet.tip", "Open the web cabinet"},
         {"menu.language", "Language"},
         {"menu.language.tip", "Change tray language"},
         {"menu.exit", "Exit tray"},
         {"menu.exit.tip", "Close the tray (protection keeps running)"},
         {"tip.unreachable", "Brakmor — service unreachable"},
         {"tip.status", "Brakmor — %s (%s), RDP %v, blocked today %d"},
         {"state.protected", "protected"},
         {"state.drift", "drift"},
         {"state.offline", "offline"},
         {"state.paused", "paused"},
         {"state.not_enforced", "not enforced"},
         {"state.not_detecting", "not detecting"},
         {"menu.health.tip", "Why the server is not fully protected"},
         {"note.denied", "Only an administrator can do this."},
     }},
    {"ru",
     {
         {"menu.open", "Открыть Brakmor"},
         {"menu.open.tip", "Открыть окно Brakmor"},
         {"menu.update", "Доступно обновление"},
         {"menu.update.tip", "Установить доступное обновление"},
         {"menu.status", "Статус"},
         {"menu.status.tip", "Показать статус защиты"},
         {"menu.pause", "Приостановить защиту (15 мин)"},
         {"menu.pause.tip", "Временно приостановить"},
         {"menu.resume", "Возобновить защиту"},
         {"menu.resume.tip", "Возобновить защиту"},
         {"menu.protect", "Защитить мой IP"},
         {"menu.protect.tip", "Добавить мой текущий IP в белый список"},
         {"menu.cabinet", "Открыть кабинет"},
         {"menu.cabinet.tip", "Открыть веб-кабинет"},
         {"menu.language", "Язык"},
         {"menu.language.tip", "Сменить язык интерфейса"},
         {"menu.exit", "Закрыть трей"},
         {"menu.exit.tip", "Закрыть значок (защита продолжит работу)"},
         {"tip.unreachable", "Brakmor — служба недоступна"},
         {"tip.status", "Brakmor — %s (%s), RDP %v, заблокировано сегодня %d"},
         {"state.protected", "защищено"},
         {"state.drift", "рассинхронизация"},
         {"state.offline", "офлайн"},
         {"state.paused", "приостановлено"},
         {"state.not_enforced", "не применяется"},
         {"state.not_detecting", "обнаружение остановлено"},
         {"menu.health.tip", "Почему сервер защищён не полностью"},
         {"note.denied", "Это может сделать только администратор."},
     }},
    {"de",
     {
         {"menu.open", "Brakmor öffnen"},
         {"menu.open.tip", "Das Brakmor-Fenster öffnen"},
         {"menu.update", "Update verfügbar"},
         {"menu.update.tip", "Verfügbares Agent-Update installieren"},
         {"menu.status", "Status"},
         {"menu.status.tip", "Schutzstatus anzeigen"},
         {"menu.pause", "Schutz pausieren (15 Min.)"},
         {"menu.pause.tip", "Vorübergehend pausieren"},
         {"menu.resume", "Schutz fortsetzen"},
         {"menu.resume.tip", "Schutz fortsetzen"},
         {"menu.protect", "Meine IP schützen"},
         {"menu.protect.tip", "Meine aktuelle IP zur Whitelist hinzufügen"},
         {"menu.cabinet", "Portal öffnen"},
         {"menu.cabinet.tip", "Das Web-Portal öffnen"},
         {"menu.language", "Sprache"},
         {"menu.language.tip", "Sprache ändern"},
         {"menu.exit", "Tray beenden"},
         {"menu.exit.tip", "Tray schließen (Schutz läuft weiter)"},
         {"tip.unreachable", "Brakmor — Dienst nicht erreichbar"},
         {"tip.status", "Brakmor — %s (%s), RDP %v, heute blockiert %d"},
         {"state.protected", "geschützt"},
         {"state.drift", "Abweichung"},
         {"state.offline", "offline"},
         {"state.paused", "pausiert"},
         {"state.not_enforced", "nicht durchgesetzt"},
         {"state.not_detecting", "Erkennung gestoppt"},
         {"menu.health.tip", "Warum der Server nicht vollständig geschützt ist"},
         {"note.denied", "Das kann nur ein Administrator."},
     }},
    {"zh",
     {
         {"menu.open", "打开 Brakmor"},
         {"menu.open.tip", "打开 Brakmor 窗口"},
         {"menu.update", "有可用更新"},
         {"menu.update.tip", "安装可用的代理更新"},
         {"menu.status", "状态"},
         {"menu.status.tip", "显示防护状态"},
         {"menu.pause", "暂停防护（15 分钟）"},
         {"menu.pause.tip", "临时暂停"},
         {"menu.resume", "恢复防护"},
         {"menu.resume.tip", "恢复防护"},
         {"menu.protect", "保护我的 IP"},
         {"menu.protect.tip", "将我当前的 IP 加入白名单"},
         {"menu.cabinet", "打开控制台"},
         {"menu.cabinet.tip", "打开网页控制台"},
         {"menu.language", "语言"},
         {"menu.language.tip", "更改界面语言"},
         {"menu.exit", "退出托盘"},
         {"menu.exit.tip", "关闭托盘（防护继续运行）"},
         {"tip.unreachable", "Brakmor — 服务不可达"},
         {"tip.status", "Brakmor — %s（%s），RDP %v，今日拦截 %d"},
         {"state.protected", "已保护"},
         {"state.drift", "配置漂移"},
         {"state.offline", "离线"},
         {"state.paused", "已暂停"},
         {"state.not_enforced", "未生效"},
         {"state.not_detecting", "检测已停止"},
         {"menu.health.tip", "服务器为何未得到完全保护"},
         {"note.denied", "只有管理员可以执行此操作。"},
     }},
    {"fr",
     {
         {"menu.open", "Ouvrir Brakmor"},
         {"menu.open.tip", "Ouvrir la fenêtre Brakmor"},
         {"menu.update", "Mise à jour disponible"},
         {"menu.update.tip", "Installer la mise à jour disponible"},
         {"menu.status", "État"},
         {"menu.status.tip", "Afficher l'état de la protection"},
         {"menu.pause", "Suspendre la protection (15 min)"},
         {"menu.pause.tip", "Suspendre temporairement"},
         {"menu.resume", "Reprendre la protection"},
         {"menu.resume.tip", "Reprendre la protection"},
         {"menu.protect", "Protéger mon IP"},
         {"menu.protect.tip", "Ajouter mon IP actuelle à la liste blanche"},
         {"menu.cabinet", "Ouvrir le portail"},
         {"menu.cabinet.tip", "Ouvrir le portail web"},
         {"menu.language", "Langue"},
         {"menu.language.tip", "Changer de langue"},
         {"menu.exit", "Quitter la zone de notification"},
         {"menu.exit.tip", "Fermer l'icône (la protection continue)"},
         {"tip.unreachable", "Brakmor — service injoignable"},
         {"tip.status", "Brakmor — %s (%s), RDP %v, bloqués aujourd'hui %d"},
         {"state.protected", "protégé"},
         {"state.drift", "dérive"},
         {"state.offline", "hors ligne"},
         {"state.paused", "en pause"},
         {"state.not_enforced", "non appliqué"},
         {"state.not_detecting", "détection arrêtée"},
         {"menu.health.tip", "Pourquoi le serveur n'est pas entièrement protégé"},
         {"note.denied", "Seul un administrateur peut faire cela."},
     }},
    {"es",
     {
         {"menu.open", "Abrir Brakmor"},
         {"menu.open.tip", "Abrir la ventana de Brakmor"},
         {"menu.update", "Actualización disponible"},
         {"menu.update.tip", "Instalar la actualización disponible"},
         {"menu.status", "Estado"},
         {"menu.status.tip", "Mostrar el estado de protección"},
         {"menu.pause", "Pausar protección (15 min)"},
         {"menu.pause.tip", "Pausar temporalmente"},
         {"menu.resume", "Reanudar protección"},
         {"menu.resume.tip", "Reanudar protección"},
         {"menu.protect", "Proteger mi IP"},
         {"menu.protect.tip", "Añadir mi IP actual a la lista blanca"},
         {"menu.cabinet", "Abrir el panel"},
         {"menu.cabinet.tip", "Abrir el panel web"},
         {"menu.language", "Idioma"},
         {"menu.language.tip", "Cambiar idioma"},
         {"menu.exit", "Salir de la bandeja"},
         {"menu.exit.tip", "Cerrar el icono (la protección sigue activa)"},
         {"tip.unreachable", "Brakmor — servicio inaccesible"},
         {"tip.status", "Brakmor — %s (%s), RDP %v, bloqueados hoy %d"},
         {"state.protected", "protegido"},
         {"state.drift", "desviación"},
         {"state.offline", "sin conexión"},
         {"state.paused", "en pausa"},
         {"state.not_enforced", "no aplicado"},
         {"state.not_detecting", "detección detenida"},
         {"menu.health.tip", "Por qué el servidor no está totalmente protegido"},
         {"note.denied", "Solo un administrador puede hacer esto."},
     }},
    {"ja",
     {
         {"menu.open", "Brakmor を開く"},
         {"menu.open.tip", "Brakmor のウィンドウを開く"},
         {"menu.update", "更新があります"},
         {"menu.update.tip", "利用可能な更新をインストール"},
         {"menu.status", "ステータス"},
         {"menu.status.tip", "保護ステータスを表示"},
         {"menu.pause", "保護を一時停止（15 分）"},
         {"menu.pause.tip", "一時的に停止"},
         {"menu.resume", "保護を再開"},
         {"menu.resume.tip", "保護を再開"},
         {"menu.protect", "自分の IP を保護"},
         {"menu.protect.tip", "現在の IP をホワイトリストに追加"},
         {"menu.cabinet", "コンソールを開く"},
         {"menu.cabinet.tip", "Web コンソールを開く"},
         {"menu.language", "言語"},
         {"menu.language.tip", "言語を変更"},
         {"menu.exit", "トレイを終了"},
         {"menu.exit.tip", "トレイを閉じる（保護は継続します）"},
         {"tip.unreachable", "Brakmor — サービスに接続できません"},
         {"tip.status", "Brakmor — %s（%s）、RDP %v、本日ブロック %d"},
         {"state.protected", "保護中"},
         {"state.drift", "ドリフト"},
         {"state.offline", "オフライン"},
         {"state.paused", "一時停止中"},
         {"state.not_enforced", "未適用"},
         {"state.not_detecting", "検出停止"},
         {"menu.health.tip", "サーバーが完全に保護されていない理由"},
         {"note.denied", "この操作は管理者のみ実行できます。"},
     }},
  };
  return kCatalogue;
}

}  // namespace

std::string Normalize(std::string_view language) {
  std::string lang = base::ToLowerASCII(base::TrimSpace(language));
  size_t cut = lang.find_first_of("-_");
  if (cut != std::string::npos) lang.resize(cut);
  return Texts().count(lang) ? lang : "en";
}

std::string T(std::string_view language, std::string_view key) {
  const Catalogue& texts = Texts();
  for (const std::string& lang : {Normalize(language), std::string("en")}) {
    const Table& table = texts.find(lang)->second;
    auto it = table.find(key);
    if (it != table.end()) return it->second;
  }
  return std::string(key);
}

std::vector<std::string> Languages() { return {"en", "ru", "de", "zh", "fr", "es", "ja"}; }

bool Has(std::string_view language, std::string_view key) {
  auto lang = Texts().find(language);
  return lang != Texts().end() && lang->second.count(key) > 0;
}

size_t KeyCount(std::string_view language) {
  auto lang = Texts().find(language);
  return lang == Texts().end() ? 0 : lang->second.size();
}

}  // namespace kestrom::i18n
