// The tray role: the notification-area icon of a user session that shows
// whether the service protects ("protected", blue), is paused (amber) or is
// in trouble (red), and a menu for the everyday actions. Everything it shows
// or does goes through the service's pipe; closing it never stops
// protection.
//
// Thread-safety: TrayApp's methods are called by the facility's thread
// (trayOnReady and onClick) and by the loop it starts; after start-up only
// the loop refreshes, changes the language or the menu texts. The
// destructor stops and joins the loop and the timer.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "ipc/client.h"
#include "platform/pipe/pipe.h"
#include "platform/ui/tray_icon.h"

namespace kestrom::tray {

// The application identity shared by the tray and the app window.
inline constexpr char kAppUserModelID[] = "Brakmor.Kestrom";
// The named event by which the tray tells the session's app window to close.
inline constexpr char kGuiCloseEvent[] = "Local\\BrakmorGuiClose";
// The refresh period.
inline constexpr base::Duration kTick = std::chrono::seconds(4);

struct TrayLanguage {
  const char* code;
  const char* entry;  // the submenu entry's title and tooltip, never translated
};
inline constexpr std::array<TrayLanguage, 7> trayLanguages = {{
    {"en", "English"},
    {"ru", "Русский"},
    {"de", "Deutsch"},
    {"zh", "中文"},
    {"fr", "Français"},
    {"es", "Español"},
    {"ja", "日本語"},
}};

// The icon files built into the executable (drawn at build time).
std::string_view iconProtected();
std::string_view iconPaused();
std::string_view iconAlert();

// What the loop waits on between ticks. Sleep returns true once `d` has
// passed, false when `ctx` ended first.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual bool Sleep(const base::Context& ctx, base::Duration d) = 0;
};
// The steady clock of the machine.
Clock& RealClock();

// Everything the tray reaches outside itself; the defaults are the
// product's (tests replace them).
struct Deps {
  platform::Tray* facility = nullptr;  // required
  std::string pipe_name;               // empty: the service's pipe
  // Who must run the pipe's server (tests that serve it themselves pass
  // platform::ProcessIdentity()).
  std::string pipe_server_identity = platform::kServiceIdentity;
  Clock* clock = nullptr;              // null: RealClock()
  std::string site_url;                // empty: the build's site address
  // Start the app window; default: this executable with "--gui".
  std::function<void()> start_window;
  // Open a web address; default: openURL.
  std::function<void(const std::string&)> open_url;
  // The machine's public address, "" when unknown; default: the
  // enrollment module's lookup.
  std::function<std::string()> public_ip;
  // Tell the session's app window to close; default: signalGuiClose.
  std::function<void()> signal_gui_close;
  // Runs on the loop after every event it handled (tests wait on it).
  std::function<void()> after_event;
  // What the service will let this user do; default: platform::ProcessTier
  // (an administrator when it cannot be read: the service still decides).
  std::function<platform::CallerTier()> own_tier;
};

class TrayApp {
 public:
  explicit TrayApp(Deps deps);
  ~TrayApp();
  TrayApp(const TrayApp&) = delete;
  TrayApp& operator=(const TrayApp&) = delete;

  // Runs the facility with this app (trayOnReady as its ready action) until
  // Exit is chosen.
  base::Error Run();

  // Builds icon and menu, learns the language, refreshes once and starts
  // the timer and the loop.
  void trayOnReady();
  // Sets every title and tooltip of the menu in `language`.
  void applyTrayTexts(const std::string& language);
  // Asks the service for its status and updates icon, tooltip and the
  // update entry.
  void refreshTray();
  // Carries out clicks, language choices and ticks until Exit or `ctx` ends.
  void trayLoop(const base::Context& ctx);
  // The facility's click notification: queues the click for the loop.
  void onClick(platform::TrayItem item);

  std::string language() const;

 private:
  enum class Entry { kOpen, kUpdate, kHealth, kStatus, kPause, kResume, kProtect, kCabinet, kLanguage, kExit };
  struct Event {
    enum Kind { kTick, kClick, kLanguage } kind;
    Entry entry = Entry::kOpen;
    std::string code;
  };
  void push(Event e);
  bool handle(const Event& e);  // false: the loop ends
  ipc::Client client() const;
  void changeLanguage(const std::string& code);
  // Shows the refusal of a changing action as a notification.
  void reportRefusal(const base::Error& err);
  void exitTray();

  Deps deps_;
  platform::Tray& tray_;
  std::array<platform::TrayItem, 10> items_{};
  std::array<platform::TrayItem, trayLanguages.size()> lang_items_{};

  // Touched by the facility's thread before the loop starts, then by the
  // loop only.
  std::string language_ = "en";
  bool updateAnnounced = false;
  // The entries that change protection (Pause, Resume, Protect my IP) need
  // an administrator; for a standard user they stay disabled.
  bool may_change_ = true;
  std::atomic<bool> quit_requested_{false};  // Exit runs at most once

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;  // Guarded by mu_.

  base::Context ctx_;
  base::CancelFunc cancel_;
  std::jthread timer_;
  std::jthread loop_;
};

// The tray role: single instance per session and version, application
// identity, the facility's run. Always 0.
int cmdTray();

// Starts rundll32 (from the system directory) with
// "url.dll,FileProtocolHandler" and `url`, without waiting; errors are
// ignored. Only http and https addresses are opened (the same helper as
// the app window's).
void openURL(const std::string& url);
// Sets the process's application identity to kAppUserModelID.
void setAppUserModelID();
// Opens or creates the close event and sets it; the handle stays open
// until the process ends.
void signalGuiClose();
// Opens or creates the close event, waits for it without time limit, runs
// `action` and closes the event. Returns without running the action when
// the event cannot be had or the wait fails.
void waitGuiClose(const std::function<void()>& action);
// Starts this executable with "--gui" without waiting; errors are ignored.
void startAppWindow();

}  // namespace kestrom::tray
