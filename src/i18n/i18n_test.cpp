#include "i18n/i18n.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace kestrom::i18n {
namespace {

const std::vector<std::string> kKeys = {
    "menu.open",     "menu.open.tip",     "menu.update",     "menu.update.tip",
    "menu.status",   "menu.status.tip",   "menu.pause",      "menu.pause.tip",
    "menu.resume",   "menu.resume.tip",   "menu.protect",    "menu.protect.tip",
    "menu.cabinet",  "menu.cabinet.tip",  "menu.language",   "menu.language.tip",
    "menu.exit",     "menu.exit.tip",     "tip.unreachable", "tip.status",
    "state.protected", "state.drift",     "state.offline",   "state.paused",
    "note.denied",   "state.not_enforced", "state.not_detecting", "menu.health.tip",
};

TEST(I18nTest, EveryLanguageHasEveryKey) {
  EXPECT_EQ(Languages(), (std::vector<std::string>{"en", "ru", "de", "zh", "fr", "es", "ja"}));
  for (const std::string& lang : Languages()) {
    EXPECT_EQ(KeyCount(lang), kKeys.size()) << lang;
    for (const std::string& key : kKeys) EXPECT_TRUE(Has(lang, key)) << lang << " " << key;
    EXPECT_EQ(T(lang, "menu.resume"), T(lang, "menu.resume.tip")) << lang;
  }
}

// Every text, written with escapes so the punctuation is unmistakable: the
// em dash U+2014, the full-width parentheses U+FF08/U+FF09, the full-width
// comma U+FF0C and the ideographic comma U+3001.
TEST(I18nTest, ExactTexts) {
  struct Row {
    const char* lang;
    const char* key;
    const char* text;
  } rows[] = {
      {"en", "menu.open", "Open Brakmor"},
      {"en", "menu.open.tip", "Open the Brakmor window"},
      {"en", "menu.update", "Update available"},
      {"en", "menu.update.tip", "Install the available agent update"},
      {"en", "menu.status", "Status"},
      {"en", "menu.status.tip", "Show protection status"},
      {"en", "menu.pause", "Pause protection (15 min)"},
      {"en", "menu.pause.tip", "Temporarily pause"},
      {"en", "menu.resume", "Resume protection"},
      {"en", "menu.resume.tip", "Resume protection"},
      {"en", "menu.protect", "Protect my IP"},
      {"en", "menu.protect.tip", "Add my current IP to the whitelist"},
      {"en", "menu.cabinet", "Open cabinet"},
      {"en", "menu.cabinet.tip", "Open the web cabinet"},
      {"en", "menu.language", "Language"},
      {"en", "menu.language.tip", "Change tray language"},
      {"en", "menu.exit", "Exit tray"},
      {"en", "menu.exit.tip", "Close the tray (protection keeps running)"},
      {"en", "tip.unreachable", "Brakmor \u2014 service unreachable"},
      {"en", "tip.status", "Brakmor \u2014 %s (%s), RDP %v, blocked today %d"},
      {"en", "state.protected", "protected"},
      {"en", "state.drift", "drift"},
      {"en", "state.offline", "offline"},
      {"en", "state.paused", "paused"},
      {"ru", "menu.open", "\u041E\u0442\u043A\u0440\u044B\u0442\u044C Brakmor"},
      {"ru", "menu.open.tip", "\u041E\u0442\u043A\u0440\u044B\u0442\u044C \u043E\u043A\u043D\u043E Brakmor"},
      {"ru", "menu.update", "\u0414\u043E\u0441\u0442\u0443\u043F\u043D\u043E \u043E\u0431\u043D\u043E\u0432\u043B\u0435\u043D\u0438\u0435"},
      {"ru", "menu.update.tip", "\u0423\u0441\u0442\u0430\u043D\u043E\u0432\u0438\u0442\u044C \u0434\u043E\u0441\u0442\u0443\u043F\u043D\u043E\u0435 \u043E\u0431\u043D\u043E\u0432\u043B\u0435\u043D\u0438\u0435"},
      {"ru", "menu.status", "\u0421\u0442\u0430\u0442\u0443\u0441"},
      {"ru", "menu.status.tip", "\u041F\u043E\u043A\u0430\u0437\u0430\u0442\u044C \u0441\u0442\u0430\u0442\u0443\u0441 \u0437\u0430\u0449\u0438\u0442\u044B"},
      {"ru", "menu.pause", "\u041F\u0440\u0438\u043E\u0441\u0442\u0430\u043D\u043E\u0432\u0438\u0442\u044C \u0437\u0430\u0449\u0438\u0442\u0443 (15 \u043C\u0438\u043D)"},
      {"ru", "menu.pause.tip", "\u0412\u0440\u0435\u043C\u0435\u043D\u043D\u043E \u043F\u0440\u0438\u043E\u0441\u0442\u0430\u043D\u043E\u0432\u0438\u0442\u044C"},
      {"ru", "menu.resume", "\u0412\u043E\u0437\u043E\u0431\u043D\u043E\u0432\u0438\u0442\u044C \u0437\u0430\u0449\u0438\u0442\u0443"},
      {"ru", "menu.resume.tip", "\u0412\u043E\u0437\u043E\u0431\u043D\u043E\u0432\u0438\u0442\u044C \u0437\u0430\u0449\u0438\u0442\u0443"},
      {"ru", "menu.protect", "\u0417\u0430\u0449\u0438\u0442\u0438\u0442\u044C \u043C\u043E\u0439 IP"},
      {"ru", "menu.protect.tip", "\u0414\u043E\u0431\u0430\u0432\u0438\u0442\u044C \u043C\u043E\u0439 \u0442\u0435\u043A\u0443\u0449\u0438\u0439 IP \u0432 \u0431\u0435\u043B\u044B\u0439 \u0441\u043F\u0438\u0441\u043E\u043A"},
      {"ru", "menu.cabinet", "\u041E\u0442\u043A\u0440\u044B\u0442\u044C \u043A\u0430\u0431\u0438\u043D\u0435\u0442"},
      {"ru", "menu.cabinet.tip", "\u041E\u0442\u043A\u0440\u044B\u0442\u044C \u0432\u0435\u0431-\u043A\u0430\u0431\u0438\u043D\u0435\u0442"},
      {"ru", "menu.language", "\u042F\u0437\u044B\u043A"},
      {"ru", "menu.language.tip", "\u0421\u043C\u0435\u043D\u0438\u0442\u044C \u044F\u0437\u044B\u043A \u0438\u043D\u0442\u0435\u0440\u0444\u0435\u0439\u0441\u0430"},
      {"ru", "menu.exit", "\u0417\u0430\u043A\u0440\u044B\u0442\u044C \u0442\u0440\u0435\u0439"},
      {"ru", "menu.exit.tip", "\u0417\u0430\u043A\u0440\u044B\u0442\u044C \u0437\u043D\u0430\u0447\u043E\u043A (\u0437\u0430\u0449\u0438\u0442\u0430 \u043F\u0440\u043E\u0434\u043E\u043B\u0436\u0438\u0442 \u0440\u0430\u0431\u043E\u0442\u0443)"},
      {"ru", "tip.unreachable", "Brakmor \u2014 \u0441\u043B\u0443\u0436\u0431\u0430 \u043D\u0435\u0434\u043E\u0441\u0442\u0443\u043F\u043D\u0430"},
      {"ru", "tip.status", "Brakmor \u2014 %s (%s), RDP %v, \u0437\u0430\u0431\u043B\u043E\u043A\u0438\u0440\u043E\u0432\u0430\u043D\u043E \u0441\u0435\u0433\u043E\u0434\u043D\u044F %d"},
      {"ru", "state.protected", "\u0437\u0430\u0449\u0438\u0449\u0435\u043D\u043E"},
      {"ru", "state.drift", "\u0440\u0430\u0441\u0441\u0438\u043D\u0445\u0440\u043E\u043D\u0438\u0437\u0430\u0446\u0438\u044F"},
      {"ru", "state.offline", "\u043E\u0444\u043B\u0430\u0439\u043D"},
      {"ru", "state.paused", "\u043F\u0440\u0438\u043E\u0441\u0442\u0430\u043D\u043E\u0432\u043B\u0435\u043D\u043E"},
      {"de", "menu.open", "Brakmor \u00F6ffnen"},
      {"de", "menu.open.tip", "Das Brakmor-Fenster \u00F6ffnen"},
      {"de", "menu.update", "Update verf\u00FCgbar"},
      {"de", "menu.update.tip", "Verf\u00FCgbares Agent-Update installieren"},
      {"de", "menu.status", "Status"},
      {"de", "menu.status.tip", "Schutzstatus anzeigen"},
      {"de", "menu.pause", "Schutz pausieren (15 Min.)"},
      {"de", "menu.pause.tip", "Vor\u00FCbergehend pausieren"},
      {"de", "menu.resume", "Schutz fortsetzen"},
      {"de", "menu.resume.tip", "Schutz fortsetzen"},
      {"de", "menu.protect", "Meine IP sch\u00FCtzen"},
      {"de", "menu.protect.tip", "Meine aktuelle IP zur Whitelist hinzuf\u00FCgen"},
      {"de", "menu.cabinet", "Portal \u00F6ffnen"},
      {"de", "menu.cabinet.tip", "Das Web-Portal \u00F6ffnen"},
      {"de", "menu.language", "Sprache"},
      {"de", "menu.language.tip", "Sprache \u00E4ndern"},
      {"de", "menu.exit", "Tray beenden"},
      {"de", "menu.exit.tip", "Tray schlie\u00DFen (Schutz l\u00E4uft weiter)"},
      {"de", "tip.unreachable", "Brakmor \u2014 Dienst nicht erreichbar"},
      {"de", "tip.status", "Brakmor \u2014 %s (%s), RDP %v, heute blockiert %d"},
      {"de", "state.protected", "gesch\u00FCtzt"},
      {"de", "state.drift", "Abweichung"},
      {"de", "state.offline", "offline"},
      {"de", "state.paused", "pausiert"},
      {"zh", "menu.open", "\u6253\u5F00 Brakmor"},
      {"zh", "menu.open.tip", "\u6253\u5F00 Brakmor \u7A97\u53E3"},
      {"zh", "menu.update", "\u6709\u53EF\u7528\u66F4\u65B0"},
      {"zh", "menu.update.tip", "\u5B89\u88C5\u53EF\u7528\u7684\u4EE3\u7406\u66F4\u65B0"},
      {"zh", "menu.status", "\u72B6\u6001"},
      {"zh", "menu.status.tip", "\u663E\u793A\u9632\u62A4\u72B6\u6001"},
      {"zh", "menu.pause", "\u6682\u505C\u9632\u62A4\uFF0815 \u5206\u949F\uFF09"},
      {"zh", "menu.pause.tip", "\u4E34\u65F6\u6682\u505C"},
      {"zh", "menu.resume", "\u6062\u590D\u9632\u62A4"},
      {"zh", "menu.resume.tip", "\u6062\u590D\u9632\u62A4"},
      {"zh", "menu.protect", "\u4FDD\u62A4\u6211\u7684 IP"},
      {"zh", "menu.protect.tip", "\u5C06\u6211\u5F53\u524D\u7684 IP \u52A0\u5165\u767D\u540D\u5355"},
      {"zh", "menu.cabinet", "\u6253\u5F00\u63A7\u5236\u53F0"},
      {"zh", "menu.cabinet.tip", "\u6253\u5F00\u7F51\u9875\u63A7\u5236\u53F0"},
      {"zh", "menu.language", "\u8BED\u8A00"},
      {"zh", "menu.language.tip", "\u66F4\u6539\u754C\u9762\u8BED\u8A00"},
      {"zh", "menu.exit", "\u9000\u51FA\u6258\u76D8"},
      {"zh", "menu.exit.tip", "\u5173\u95ED\u6258\u76D8\uFF08\u9632\u62A4\u7EE7\u7EED\u8FD0\u884C\uFF09"},
      {"zh", "tip.unreachable", "Brakmor \u2014 \u670D\u52A1\u4E0D\u53EF\u8FBE"},
      {"zh", "tip.status", "Brakmor \u2014 %s\uFF08%s\uFF09\uFF0CRDP %v\uFF0C\u4ECA\u65E5\u62E6\u622A %d"},
      {"zh", "state.protected", "\u5DF2\u4FDD\u62A4"},
      {"zh", "state.drift", "\u914D\u7F6E\u6F02\u79FB"},
      {"zh", "state.offline", "\u79BB\u7EBF"},
      {"zh", "state.paused", "\u5DF2\u6682\u505C"},
      {"fr", "menu.open", "Ouvrir Brakmor"},
      {"fr", "menu.open.tip", "Ouvrir la fen\u00EAtre Brakmor"},
      {"fr", "menu.update", "Mise \u00E0 jour disponible"},
      {"fr", "menu.update.tip", "Installer la mise \u00E0 jour disponible"},
      {"fr", "menu.status", "\u00C9tat"},
      {"fr", "menu.status.tip", "Afficher l'\u00E9tat de la protection"},
      {"fr", "menu.pause", "Suspendre la protection (15 min)"},
      {"fr", "menu.pause.tip", "Suspendre temporairement"},
      {"fr", "menu.resume", "Reprendre la protection"},
      {"fr", "menu.resume.tip", "Reprendre la protection"},
      {"fr", "menu.protect", "Prot\u00E9ger mon IP"},
      {"fr", "menu.protect.tip", "Ajouter mon IP actuelle \u00E0 la liste blanche"},
      {"fr", "menu.cabinet", "Ouvrir le portail"},
      {"fr", "menu.cabinet.tip", "Ouvrir le portail web"},
      {"fr", "menu.language", "Langue"},
      {"fr", "menu.language.tip", "Changer de langue"},
      {"fr", "menu.exit", "Quitter la zone de notification"},
      {"fr", "menu.exit.tip", "Fermer l'ic\u00F4ne (la protection continue)"},
      {"fr", "tip.unreachable", "Brakmor \u2014 service injoignable"},
      {"fr", "tip.status", "Brakmor \u2014 %s (%s), RDP %v, bloqu\u00E9s aujourd'hui %d"},
      {"fr", "state.protected", "prot\u00E9g\u00E9"},
      {"fr", "state.drift", "d\u00E9rive"},
      {"fr", "state.offline", "hors ligne"},
      {"fr", "state.paused", "en pause"},
      {"es", "menu.open", "Abrir Brakmor"},
      {"es", "menu.open.tip", "Abrir la ventana de Brakmor"},
      {"es", "menu.update", "Actualizaci\u00F3n disponible"},
      {"es", "menu.update.tip", "Instalar la actualizaci\u00F3n disponible"},
      {"es", "menu.status", "Estado"},
      {"es", "menu.status.tip", "Mostrar el estado de protecci\u00F3n"},
      {"es", "menu.pause", "Pausar protecci\u00F3n (15 min)"},
      {"es", "menu.pause.tip", "Pausar temporalmente"},
      {"es", "menu.resume", "Reanudar protecci\u00F3n"},
      {"es", "menu.resume.tip", "Reanudar protecci\u00F3n"},
      {"es", "menu.protect", "Proteger mi IP"},
      {"es", "menu.protect.tip", "A\u00F1adir mi IP actual a la lista blanca"},
      {"es", "menu.cabinet", "Abrir el panel"},
      {"es", "menu.cabinet.tip", "Abrir el panel web"},
      {"es", "menu.language", "Idioma"},
      {"es", "menu.language.tip", "Cambiar idioma"},
      {"es", "menu.exit", "Salir de la bandeja"},
      {"es", "menu.exit.tip", "Cerrar el icono (la protecci\u00F3n sigue activa)"},
      {"es", "tip.unreachable", "Brakmor \u2014 servicio inaccesible"},
      {"es", "tip.status", "Brakmor \u2014 %s (%s), RDP %v, bloqueados hoy %d"},
      {"es", "state.protected", "protegido"},
      {"es", "state.drift", "desviaci\u00F3n"},
      {"es", "state.offline", "sin conexi\u00F3n"},
      {"es", "state.paused", "en pausa"},
      {"ja", "menu.open", "Brakmor \u3092\u958B\u304F"},
      {"ja", "menu.open.tip", "Brakmor \u306E\u30A6\u30A3\u30F3\u30C9\u30A6\u3092\u958B\u304F"},
      {"ja", "menu.update", "\u66F4\u65B0\u304C\u3042\u308A\u307E\u3059"},
      {"ja", "menu.update.tip", "\u5229\u7528\u53EF\u80FD\u306A\u66F4\u65B0\u3092\u30A4\u30F3\u30B9\u30C8\u30FC\u30EB"},
      {"ja", "menu.status", "\u30B9\u30C6\u30FC\u30BF\u30B9"},
      {"ja", "menu.status.tip", "\u4FDD\u8B77\u30B9\u30C6\u30FC\u30BF\u30B9\u3092\u8868\u793A"},
      {"ja", "menu.pause", "\u4FDD\u8B77\u3092\u4E00\u6642\u505C\u6B62\uFF0815 \u5206\uFF09"},
      {"ja", "menu.pause.tip", "\u4E00\u6642\u7684\u306B\u505C\u6B62"},
      {"ja", "menu.resume", "\u4FDD\u8B77\u3092\u518D\u958B"},
      {"ja", "menu.resume.tip", "\u4FDD\u8B77\u3092\u518D\u958B"},
      {"ja", "menu.protect", "\u81EA\u5206\u306E IP \u3092\u4FDD\u8B77"},
      {"ja", "menu.protect.tip", "\u73FE\u5728\u306E IP \u3092\u30DB\u30EF\u30A4\u30C8\u30EA\u30B9\u30C8\u306B\u8FFD\u52A0"},
      {"ja", "menu.cabinet", "\u30B3\u30F3\u30BD\u30FC\u30EB\u3092\u958B\u304F"},
      {"ja", "menu.cabinet.tip", "Web \u30B3\u30F3\u30BD\u30FC\u30EB\u3092\u958B\u304F"},
      {"ja", "menu.language", "\u8A00\u8A9E"},
      {"ja", "menu.language.tip", "\u8A00\u8A9E\u3092\u5909\u66F4"},
      {"ja", "menu.exit", "\u30C8\u30EC\u30A4\u3092\u7D42\u4E86"},
      {"ja", "menu.exit.tip", "\u30C8\u30EC\u30A4\u3092\u9589\u3058\u308B\uFF08\u4FDD\u8B77\u306F\u7D99\u7D9A\u3057\u307E\u3059\uFF09"},
      {"ja", "tip.unreachable", "Brakmor \u2014 \u30B5\u30FC\u30D3\u30B9\u306B\u63A5\u7D9A\u3067\u304D\u307E\u305B\u3093"},
      {"ja", "tip.status", "Brakmor \u2014 %s\uFF08%s\uFF09\u3001RDP %v\u3001\u672C\u65E5\u30D6\u30ED\u30C3\u30AF %d"},
      {"ja", "state.protected", "\u4FDD\u8B77\u4E2D"},
      {"ja", "state.drift", "\u30C9\u30EA\u30D5\u30C8"},
      {"ja", "state.offline", "\u30AA\u30D5\u30E9\u30A4\u30F3"},
      {"ja", "state.paused", "\u4E00\u6642\u505C\u6B62\u4E2D"},
      {"en", "note.denied", "Only an administrator can do this."},
      {"ru", "note.denied", "\u042D\u0442\u043E \u043C\u043E\u0436\u0435\u0442 \u0441\u0434\u0435\u043B\u0430\u0442\u044C \u0442\u043E\u043B\u044C\u043A\u043E \u0430\u0434\u043C\u0438\u043D\u0438\u0441\u0442\u0440\u0430\u0442\u043E\u0440."},
      {"de", "note.denied", "Das kann nur ein Administrator."},
      {"zh", "note.denied", "\u53EA\u6709\u7BA1\u7406\u5458\u53EF\u4EE5\u6267\u884C\u6B64\u64CD\u4F5C\u3002"},
      {"fr", "note.denied", "Seul un administrateur peut faire cela."},
      {"es", "note.denied", "Solo un administrador puede hacer esto."},
      {"ja", "note.denied", "\u3053\u306E\u64CD\u4F5C\u306F\u7BA1\u7406\u8005\u306E\u307F\u5B9F\u884C\u3067\u304D\u307E\u3059\u3002"},
      {"en", "state.not_enforced", "not enforced"},
      {"en", "state.not_detecting", "not detecting"},
      {"en", "menu.health.tip", "Why the server is not fully protected"},
      {"ru", "state.not_enforced", "\u043D\u0435 \u043F\u0440\u0438\u043C\u0435\u043D\u044F\u0435\u0442\u0441\u044F"},
      {"ru", "state.not_detecting", "\u043E\u0431\u043D\u0430\u0440\u0443\u0436\u0435\u043D\u0438\u0435 \u043E\u0441\u0442\u0430\u043D\u043E\u0432\u043B\u0435\u043D\u043E"},
      {"ru", "menu.health.tip", "\u041F\u043E\u0447\u0435\u043C\u0443 \u0441\u0435\u0440\u0432\u0435\u0440 \u0437\u0430\u0449\u0438\u0449\u0451\u043D \u043D\u0435 \u043F\u043E\u043B\u043D\u043E\u0441\u0442\u044C\u044E"},
      {"de", "state.not_enforced", "nicht durchgesetzt"},
      {"de", "state.not_detecting", "Erkennung gestoppt"},
      {"de", "menu.health.tip", "Warum der Server nicht vollst\u00E4ndig gesch\u00FCtzt ist"},
      {"zh", "state.not_enforced", "\u672A\u751F\u6548"},
      {"zh", "state.not_detecting", "\u68C0\u6D4B\u5DF2\u505C\u6B62"},
      {"zh", "menu.health.tip", "\u670D\u52A1\u5668\u4E3A\u4F55\u672A\u5F97\u5230\u5B8C\u5168\u4FDD\u62A4"},
      {"fr", "state.not_enforced", "non appliqu\u00E9"},
      {"fr", "state.not_detecting", "d\u00E9tection arr\u00EAt\u00E9e"},
      {"fr", "menu.health.tip", "Pourquoi le serveur n'est pas enti\u00E8rement prot\u00E9g\u00E9"},
      {"es", "state.not_enforced", "no aplicado"},
      {"es", "state.not_detecting", "detecci\u00F3n detenida"},
      {"es", "menu.health.tip", "Por qu\u00E9 el servidor no est\u00E1 totalmente protegido"},
      {"ja", "state.not_enforced", "\u672A\u9069\u7528"},
      {"ja", "state.not_detecting", "\u691C\u51FA\u505C\u6B62"},
      {"ja", "menu.health.tip", "\u30B5\u30FC\u30D0\u30FC\u304C\u5B8C\u5168\u306B\u4FDD\u8B77\u3055\u308C\u3066\u3044\u306A\u3044\u7406\u7531"},
  };
  EXPECT_EQ(std::size(rows), 7 * kKeys.size());
  for (const Row& r : rows) EXPECT_EQ(T(r.lang, r.key), r.text) << r.lang << " " << r.key;
}

TEST(I18nTest, StatusTooltipFormats) {
  std::vector<int64_t> ports = {3389, 3390};
  EXPECT_EQ(base::Sprintf(T("en", "tip.status"), T("en", "state.protected"), "free", ports, 7),
            "Brakmor \u2014 protected (free), RDP [3389 3390], blocked today 7");
  EXPECT_EQ(base::Sprintf(T("ja", "tip.status"), T("ja", "state.paused"), "pro", ports, 0),
            "Brakmor \u2014 \u4E00\u6642\u505C\u6B62\u4E2D\uFF08pro\uFF09\u3001RDP [3389 3390]"
            "\u3001\u672C\u65E5\u30D6\u30ED\u30C3\u30AF 0");
}

TEST(I18nTest, Normalize) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"RU", "ru"},       {" de ", "de"},   {"zh-Hans-CN", "zh"}, {"FR_ca", "fr"},
      {"pt-BR", "en"},    {"", "en"},       {"english", "en"},    {"ja", "ja"},
      {"\tES-419\n", "es"}, {"-ru", "en"},  {"en_GB", "en"},
  };
  for (const Case& c : cases) EXPECT_EQ(Normalize(c.in), c.want) << '"' << c.in << '"';
}

TEST(I18nTest, Fallbacks) {
  EXPECT_EQ(T("xx", "menu.open"), "Open Brakmor");
  EXPECT_EQ(T("de-AT", "menu.open"), "Brakmor \u00F6ffnen");
  for (const std::string& lang : {std::string("en"), std::string("ru"), std::string("xx")}) {
    EXPECT_EQ(T(lang, "state.starting"), "state.starting") << lang;
  }
  EXPECT_FALSE(Has("xx", "menu.open"));
  EXPECT_FALSE(Has("RU", "menu.open")) << "Has takes a code, not a setting";
}

}  // namespace
}  // namespace kestrom::i18n
