#include "tray/tray.h"

#include <utility>

#include "base/format.h"
#include "build_settings.h"
#include "enroll/enroll.h"
#include "i18n/i18n.h"
#include "ipc/client.h"
#include "platform/files/paths.h"
#include "platform/process/launch.h"
#include "platform/process/named_objects.h"
#include "platform/ui/desktop.h"

namespace kestrom::tray {

namespace {

class SteadyClock : public Clock {
 public:
  bool Sleep(const base::Context& ctx, base::Duration d) override { return base::SleepFor(ctx, d); }
};

// The menu of the tray, top to bottom: the key of each entry's title and
// tooltip ("menu.x" and "menu.x.tip"), and a separator before it.
struct MenuRow {
  const char* key;
  bool separator_before;
};
constexpr std::array<MenuRow, 10> kMenu = {{
    {"menu.open", false},
    {"menu.update", false},
    // The protection health's warning, shown only while there is one; a
    // click opens the window.
    {"menu.health", false},
    {"menu.status", false},
    {"menu.pause", true},
    {"menu.resume", false},
    {"menu.protect", false},
    {"menu.cabinet", false},
    {"menu.language", false},
    {"menu.exit", true},
}};

}  // namespace

Clock& RealClock() {
  static SteadyClock clock;
  return clock;
}

TrayApp::TrayApp(Deps deps) : deps_(std::move(deps)), tray_(*deps_.facility) {
  if (!deps_.clock) deps_.clock = &RealClock();
  if (deps_.site_url.empty()) deps_.site_url = build::kSiteURL;
  if (!deps_.start_window) deps_.start_window = startAppWindow;
  if (!deps_.open_url) deps_.open_url = openURL;
  if (!deps_.public_ip) deps_.public_ip = [] { return enroll::currentPublicIP(); };
  if (!deps_.signal_gui_close) deps_.signal_gui_close = signalGuiClose;
  if (!deps_.own_tier) {
    deps_.own_tier = [] { return platform::ProcessTier().value_or(platform::CallerTier::kAdministrator); };
  }
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context());
}

TrayApp::~TrayApp() {
  cancel_();
  cv_.notify_all();
  if (timer_.joinable()) timer_.join();
  if (loop_.joinable()) loop_.join();
}

base::Error TrayApp::Run() {
  platform::TrayCallbacks callbacks;
  callbacks.on_ready = [this] { trayOnReady(); };
  callbacks.on_click = [this](platform::TrayItem item) { onClick(item); };
  callbacks.on_exit = [] {};
  // A click on the icon itself opens the window, as "Open Brakmor" does.
  callbacks.on_activate = [this] { push(Event{Event::kClick, Entry::kOpen, ""}); };
  return tray_.Run(callbacks);
}

std::string TrayApp::language() const {
  std::lock_guard<std::mutex> lock(mu_);
  return language_;
}

void TrayApp::trayOnReady() {
  tray_.SetTooltip("Brakmor");
  (void)tray_.SetIcon(iconProtected());

  std::string lang = "en";
  auto settings = client().GetSettings();
  if (settings.ok() && !settings.value().language.empty()) {
    lang = i18n::Normalize(settings.value().language);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    language_ = lang;
  }

  for (size_t i = 0; i < kMenu.size(); i++) {
    if (kMenu[i].separator_before) tray_.AddSeparator();
    items_[i] = tray_.AddItem("", "");
  }
  tray_.SetVisible(items_[static_cast<size_t>(Entry::kUpdate)], false);
  tray_.SetVisible(items_[static_cast<size_t>(Entry::kHealth)], false);
  may_change_ = deps_.own_tier() >= platform::CallerTier::kAdministrator;
  if (!may_change_) {
    for (Entry e : {Entry::kPause, Entry::kResume, Entry::kProtect}) {
      tray_.SetEnabled(items_[static_cast<size_t>(e)], false);
    }
  }
  platform::TrayItem language_menu = items_[static_cast<size_t>(Entry::kLanguage)];
  for (size_t i = 0; i < trayLanguages.size(); i++) {
    lang_items_[i] = tray_.AddItem(trayLanguages[i].entry, trayLanguages[i].entry, language_menu,
                                   /*checkable=*/true);
    tray_.SetChecked(lang_items_[i], lang == trayLanguages[i].code);
  }

  applyTrayTexts(lang);
  refreshTray();

  timer_ = std::jthread([this] {
    while (deps_.clock->Sleep(ctx_, kTick)) push(Event{Event::kTick});
  });
  loop_ = std::jthread([this] { trayLoop(ctx_); });
}

void TrayApp::applyTrayTexts(const std::string& language) {
  for (size_t i = 0; i < kMenu.size(); i++) {
    std::string key = kMenu[i].key;
    // The update and health entries get their titles from the status.
    const Entry e = static_cast<Entry>(i);
    if (e != Entry::kUpdate && e != Entry::kHealth) tray_.SetTitle(items_[i], i18n::T(language, key));
    tray_.SetItemTooltip(items_[i], i18n::T(language, key + ".tip"));
  }
}

void TrayApp::refreshTray() {
  std::string lang = language();
  auto status = client().GetStatus();
  if (!status.ok()) {
    if (may_change_) {
      // The state is unknown: neither entry is held back.
      tray_.SetEnabled(items_[static_cast<size_t>(Entry::kPause)], true);
      tray_.SetEnabled(items_[static_cast<size_t>(Entry::kResume)], true);
    }
    (void)tray_.SetIcon(iconAlert());
    tray_.SetTooltip(i18n::T(lang, "tip.unreachable"));
    return;
  }
  const ipc::Status& s = status.value();
  // "protected" needs the health's word too where the service sends one.
  const bool healthy = !s.protection || s.protection->is_protected;
  if (s.state == "paused") {
    (void)tray_.SetIcon(iconPaused());
  } else if (s.state == "protected" && healthy) {
    (void)tray_.SetIcon(iconProtected());
  } else {
    (void)tray_.SetIcon(iconAlert());
  }
  if (may_change_) {
    // What the state allows: no pause while paused, no resume while
    // protected.
    tray_.SetEnabled(items_[static_cast<size_t>(Entry::kPause)], s.state != "paused");
    tray_.SetEnabled(items_[static_cast<size_t>(Entry::kResume)], s.state != "protected");
  }
  std::vector<int64_t> ports = s.rdp_port.value_or(std::vector<int64_t>{});
  tray_.SetTooltip(base::Sprintf(i18n::T(lang, "tip.status"), i18n::T(lang, "state." + s.state),
                                 s.plan, ports, s.banned_today));

  // One line for the most severe warning; the entry's tooltip lists all.
  platform::TrayItem health = items_[static_cast<size_t>(Entry::kHealth)];
  if (s.protection && !s.protection->warnings.empty()) {
    tray_.SetTitle(health, "\u26A0 " + s.protection->warnings.front());
    std::string all = i18n::T(lang, "menu.health.tip") + ":";
    for (const std::string& w : s.protection->warnings) all += "\n" + w;
    tray_.SetItemTooltip(health, all);
    tray_.SetVisible(health, true);
  } else {
    tray_.SetVisible(health, false);
  }

  platform::TrayItem update = items_[static_cast<size_t>(Entry::kUpdate)];
  if (!s.update_available.empty()) {
    tray_.SetTitle(update, i18n::T(lang, "menu.update") + " (v" + s.update_available + ")");
    tray_.SetVisible(update, true);
    if (!updateAnnounced) {
      updateAnnounced = true;
      deps_.start_window();
    }
  } else {
    tray_.SetVisible(update, false);
    updateAnnounced = false;
  }
}

ipc::Client TrayApp::client() const {
  // Every call ends when the tray exits, and on its own deadline.
  return ipc::Client(deps_.pipe_name, deps_.pipe_server_identity, ctx_);
}

void TrayApp::onClick(platform::TrayItem item) {
  if (item != 0 && item == items_[static_cast<size_t>(Entry::kExit)]) {
    // Exit never waits behind the loop: a pipe call in progress (a hung
    // service) is cancelled and the facility told to quit from here.
    exitTray();
    if (deps_.after_event) deps_.after_event();
    return;
  }
  for (size_t i = 0; i < items_.size(); i++) {
    if (items_[i] == item) return push(Event{Event::kClick, static_cast<Entry>(i), ""});
  }
  for (size_t i = 0; i < lang_items_.size(); i++) {
    if (lang_items_[i] == item) return push(Event{Event::kLanguage, Entry::kOpen, trayLanguages[i].code});
  }
}

void TrayApp::push(Event e) {
  std::lock_guard<std::mutex> lock(mu_);
  events_.push_back(std::move(e));
  cv_.notify_all();
}

void TrayApp::trayLoop(const base::Context& ctx) {
  auto wake = ctx.OnDone([this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  for (;;) {
    Event e;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return !events_.empty() || ctx.Done(); });
      if (ctx.Done()) return;
      e = std::move(events_.front());
      events_.pop_front();
    }
    bool go_on = handle(e);
    if (deps_.after_event) deps_.after_event();
    if (!go_on) return;
  }
}

bool TrayApp::handle(const Event& e) {
  ipc::Client client = this->client();
  if (e.kind == Event::kTick) {
    refreshTray();
    return true;
  }
  if (e.kind == Event::kLanguage) {
    changeLanguage(e.code);
    return true;
  }
  switch (e.entry) {
    case Entry::kHealth:  // the window shows the health in full
    case Entry::kOpen:
    case Entry::kUpdate:
      deps_.start_window();
      return true;
    case Entry::kStatus:
      break;
    case Entry::kPause:
      reportRefusal(client.Pause(15));
      break;
    case Entry::kResume:
      reportRefusal(client.Resume());
      break;
    case Entry::kProtect: {
      std::string ip = deps_.public_ip();
      if (!ip.empty()) reportRefusal(client.ProtectIP(ip));
      break;
    }
    case Entry::kCabinet:
      deps_.open_url(deps_.site_url);
      return true;
    case Entry::kLanguage:  // opens its submenu; never reported
      return true;
    case Entry::kExit:  // handled by onClick at once
      exitTray();
      return false;
  }
  refreshTray();
  return true;
}

void TrayApp::reportRefusal(const base::Error& err) {
  // The service's own refusal text; other failures (the service is down)
  // show in the icon and tooltip at the refresh that follows.
  if (err.ok() || err.message() != "access denied") return;
  tray_.ShowNotification("Brakmor", i18n::T(language(), "note.denied"));
}

void TrayApp::changeLanguage(const std::string& code) {
  (void)client().SetSetting("language", code);
  {
    std::lock_guard<std::mutex> lock(mu_);
    language_ = code;
  }
  applyTrayTexts(code);
  for (size_t i = 0; i < trayLanguages.size(); i++) {
    tray_.SetChecked(lang_items_[i], code == trayLanguages[i].code);
  }
  refreshTray();
}

void TrayApp::exitTray() {
  if (quit_requested_.exchange(true)) return;
  // Stops the timer and any pipe call in progress; the loop returns right
  // after.
  cancel_();
  deps_.signal_gui_close();
  tray_.Quit();
}

void openURL(const std::string& url) { platform::OpenURL(url); }

void setAppUserModelID() { platform::SetAppUserModelID(kAppUserModelID); }

void signalGuiClose() {
  auto event = platform::NamedEvent::Open(kGuiCloseEvent);
  if (!event.ok()) return;
  (void)event.value().Set();
  // The tray ends right after; the handle stays open until then so that the
  // event exists while the window reacts.
  static std::optional<platform::NamedEvent> keep;
  keep.emplace(std::move(event).value());
}

void waitGuiClose(const std::function<void()>& action) {
  auto event = platform::NamedEvent::Open(kGuiCloseEvent);
  if (!event.ok()) return;
  for (;;) {
    platform::WaitResult r = event.value().Wait(60 * 60 * 1000);
    if (r == platform::WaitResult::kSignaled) break;
    if (r == platform::WaitResult::kFailed) return;
  }
  if (action) action();
}

void startAppWindow() {
  std::string self = platform::ExecutablePath();
  if (self.empty()) return;
  (void)platform::LaunchDetached(self, {"--gui"});
}

}  // namespace kestrom::tray
