// The tray's loop against the scripted facility, a fake clock and a pipe
// served by a scripted service (tray_test_doubles.h).
#include "tray/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "base/util.h"
#include "i18n/i18n.h"
#include "platform/pipe/pipe.h"
#include "platform/system/env_vars.h"
#include "testing/pipe/silent_service.h"
#include "tray/tray_test_doubles.h"

namespace kestrom::tray {
namespace {

using platform::ScriptedTray;

using test_doubles::FakeClock;
using test_doubles::ScriptedService;
using test_doubles::TestPipeName;

const char kProtected[] =
    R"({"state":"protected","plan":"Pro","rdp_port":[3389,3390],"banned_today":7,"recent":[]})";

class TrayTest : public ::testing::Test {
 protected:
  TrayTest() : service_(pipe_) {}

  void SetUp() override {
    service_.Status(kProtected);
    service_.Start();
  }

  void TearDown() override {
    if (app_) {
      if (tray_.Running()) {
        ClickAndWait(Title("menu.exit"));
      }
      runner_.join();
      app_.reset();
    }
  }

  void StartTray() {
    Deps deps;
    deps.facility = &tray_;
    deps.pipe_name = pipe_;
    deps.pipe_server_identity = platform::ProcessIdentity().value_or("");
    deps.clock = &clock_;
    deps.site_url = "https://cabinet.invalid/";
    deps.start_window = [this] { windows_++; };
    deps.open_url = [this](const std::string& url) {
      std::lock_guard<std::mutex> lock(mu_);
      urls_.push_back(url);
    };
    deps.public_ip = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      return public_ip_;
    };
    deps.signal_gui_close = [this] { gui_closes_++; };
    deps.own_tier = [this] { return tier_; };
    deps.after_event = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      handled_++;
      cv_.notify_all();
    };
    app_ = std::make_unique<TrayApp>(std::move(deps));
    runner_ = std::thread([this] { run_result_ = app_->Run(); });
    tray_.WaitReady();
  }

  int Handled() {
    std::lock_guard<std::mutex> lock(mu_);
    return handled_;
  }
  void WaitHandled(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return handled_ >= n; });
  }
  void TickAndWait() {
    int n = Handled() + 1;
    clock_.Tick();
    WaitHandled(n);
  }
  void ClickAndWait(const std::string& title) {
    int n = Handled() + 1;
    platform::TrayItem item = tray_.Find(title);
    ASSERT_NE(item, 0) << "no entry " << title;
    ASSERT_TRUE(tray_.Click(item)) << title;
    WaitHandled(n);
  }
  bool Enabled(const std::string& title) { return EntryTitled(title).enabled; }
  std::string Title(const std::string& key) { return i18n::T(app_ ? app_->language() : "en", key); }

  ScriptedTray::Entry EntryTitled(const std::string& title) {
    for (const auto& e : tray_.Entries()) {
      if (!e.separator && e.title == title) return e;
    }
    ADD_FAILURE() << "no entry " << title;
    return {};
  }
  // The update entry: the second of the top level.
  ScriptedTray::Entry UpdateEntry() {
    int n = 0;
    for (const auto& e : tray_.Entries()) {
      if (!e.separator && e.parent == 0 && ++n == 2) return e;
    }
    ADD_FAILURE() << "no update entry";
    return {};
  }
  std::vector<std::string> Checked() {
    std::vector<std::string> out;
    for (const auto& e : tray_.Entries()) {
      if (e.checkable && e.checked) out.push_back(e.title);
    }
    return out;
  }

  std::string pipe_ = TestPipeName();
  ScriptedService service_;
  ScriptedTray tray_;
  FakeClock clock_;
  std::unique_ptr<TrayApp> app_;
  std::thread runner_;
  base::Error run_result_;
  std::atomic<int> windows_{0};
  std::atomic<int> gui_closes_{0};
  platform::CallerTier tier_ = platform::CallerTier::kAdministrator;
  std::mutex mu_;
  std::condition_variable cv_;
  int handled_ = 0;               // Guarded by mu_.
  std::vector<std::string> urls_;  // Guarded by mu_.
  std::string public_ip_;          // Guarded by mu_.
};

TEST_F(TrayTest, StartsWithTheMenuInEnglishAndTheServiceState) {
  StartTray();
  std::vector<std::string> top;
  for (const auto& e : tray_.Entries()) {
    if (e.separator) top.push_back("-");
    else if (e.parent == 0) top.push_back(e.title + (e.visible ? "" : " (hidden)"));
  }
  // The update and health entries are hidden until the status has one.
  EXPECT_EQ(top, (std::vector<std::string>{"Open Brakmor", " (hidden)", " (hidden)", "Status", "-", "Pause protection (15 min)", "Resume protection",
                                           "Protect my IP", "Open cabinet", "Language", "-", "Exit tray"}));
  EXPECT_EQ(UpdateEntry().tooltip, i18n::T("en", "menu.update.tip"));
  EXPECT_EQ(EntryTitled("Pause protection (15 min)").tooltip, i18n::T("en", "menu.pause.tip"));
  std::vector<std::string> languages;
  platform::TrayItem menu = tray_.Find("Language");
  for (const auto& e : tray_.Entries()) {
    if (e.parent == menu && menu != 0) {
      languages.push_back(e.title);
      EXPECT_EQ(e.tooltip, e.title);
      EXPECT_TRUE(e.checkable);
    }
  }
  EXPECT_EQ(languages, (std::vector<std::string>{"English", "Русский", "Deutsch", "中文", "Français",
                                                 "Español", "日本語"}));
  EXPECT_EQ(Checked(), std::vector<std::string>{"English"});
  EXPECT_EQ(tray_.Tooltip(), "Brakmor — protected (Pro), RDP [3389 3390], blocked today 7");
  EXPECT_EQ(tray_.Icon(), iconProtected());
  EXPECT_EQ(service_.Calls(), (std::vector<std::string>{"get_settings null", "status null"}));
  EXPECT_EQ(windows_, 0);
}

// What the icon and tooltip show for each answer to "status".
TEST_F(TrayTest, StatusAnswers) {
  std::string long_state(10000, 'x');
  struct Case {
    const char* name;
    std::string answer;  // the whole line
    std::string_view icon;
    std::string tooltip;
  };
  const std::string unreachable = "Brakmor — service unreachable";
  std::vector<Case> cases = {
      {"protected", R"({"ok":true,"data":)" + std::string(kProtected) + "}", iconProtected(),
       "Brakmor — protected (Pro), RDP [3389 3390], blocked today 7"},
      {"paused", R"({"ok":true,"data":{"state":"paused","plan":"","rdp_port":[],"banned_today":0}})",
       iconPaused(), "Brakmor — paused (), RDP [], blocked today 0"},
      {"drift", R"({"ok":true,"data":{"state":"drift","plan":"Pro","rdp_port":[3389],"banned_today":2}})",
       iconAlert(), "Brakmor — drift (Pro), RDP [3389], blocked today 2"},
      {"offline", R"({"ok":true,"data":{"state":"offline","plan":"Free","rdp_port":null,"banned_today":1}})",
       iconAlert(), "Brakmor — offline (Free), RDP [], blocked today 1"},
      {"unknown state word", R"({"ok":true,"data":{"state":"starting","plan":"Pro"}})", iconAlert(),
       "Brakmor — state.starting (Pro), RDP [], blocked today 0"},
      {"state that looks like a format", R"({"ok":true,"data":{"state":"%s%d%v","plan":"%q"}})", iconAlert(),
       "Brakmor — state.%s%d%v (%q), RDP [], blocked today 0"},
      {"case matters", R"({"ok":true,"data":{"state":"Paused"}})", iconAlert(),
       "Brakmor — state.Paused (), RDP [], blocked today 0"},
      {"no fields at all", R"({"ok":true,"data":{}})", iconAlert(),
       "Brakmor — state. (), RDP [], blocked today 0"},
      {"refused", R"({"ok":false,"error":"access denied"})", iconAlert(), unreachable},
      {"not JSON", "<html>", iconAlert(), unreachable},
      {"cut off", R"({"ok":true,"data":{"state":"prot)", iconAlert(), unreachable},
      {"data not an object", R"({"ok":true,"data":[1,2,3]})", iconAlert(), unreachable},
  };
  StartTray();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.Answer("status", c.answer);
    TickAndWait();
    EXPECT_EQ(tray_.Tooltip(), c.tooltip);
    EXPECT_TRUE(tray_.Icon() == c.icon) << "wrong icon";
  }
  {
    SCOPED_TRACE("a 10,000-character state");
    service_.Status(R"({"state":")" + long_state + R"("})");
    TickAndWait();
    EXPECT_EQ(tray_.Tooltip(), "Brakmor — state." + long_state + " (), RDP [], blocked today 0");
    EXPECT_TRUE(tray_.Icon() == iconAlert());
  }
}

// The protection health: a service that says "not enforced" gets the
// warning icon and one menu line with its most severe warning (a click
// opens the window), and both go away when the health comes back.
TEST_F(TrayTest, HealthWarningIconAndMenuLine) {
  const std::string not_enforced =
      R"({"state":"not_enforced","plan":"Pro","rdp_port":[3389],"banned_today":1,"protection":)"
      R"({"protected":false,"state":"not_enforced","warnings":["not enforced: the Public )"
      R"(profile's firewall is off","failed logons not audited: Logon failure auditing is off"]}})";
  const std::string healthy =
      R"({"state":"protected","plan":"Pro","rdp_port":[3389],"banned_today":1,"protection":)"
      R"({"protected":true,"state":"protected","warnings":[]}})";
  auto health_line = [this]() -> ScriptedTray::Entry {
    int n = 0;
    for (const auto& e : tray_.Entries()) {
      if (!e.separator && e.parent == 0 && ++n == 3) return e;
    }
    ADD_FAILURE() << "no health entry";
    return {};
  };
  service_.Status(healthy);
  StartTray();
  EXPECT_TRUE(tray_.Icon() == iconProtected());
  EXPECT_FALSE(health_line().visible);

  service_.Status(not_enforced);
  TickAndWait();
  EXPECT_TRUE(tray_.Icon() == iconAlert());
  EXPECT_EQ(tray_.Tooltip(), "Brakmor — not enforced (Pro), RDP [3389], blocked today 1");
  ScriptedTray::Entry line = health_line();
  EXPECT_TRUE(line.visible);
  EXPECT_EQ(line.title, "\u26A0 not enforced: the Public profile's firewall is off");
  EXPECT_EQ(line.tooltip,
            "Why the server is not fully protected:\nnot enforced: the Public profile's firewall "
            "is off\nfailed logons not audited: Logon failure auditing is off");
  const int windows_before = windows_;
  ClickAndWait(line.title);
  EXPECT_EQ(windows_, windows_before + 1) << "the health line opens the window";

  // A service whose state word says protected while its health does not
  // still gets the warning icon.
  service_.Status(R"({"state":"protected","protection":{"protected":false,"warnings":["x"]}})");
  TickAndWait();
  EXPECT_TRUE(tray_.Icon() == iconAlert());

  service_.Status(healthy);
  TickAndWait();
  EXPECT_TRUE(tray_.Icon() == iconProtected());
  EXPECT_FALSE(health_line().visible);
}

TEST_F(TrayTest, ServiceGoingAwayAndComingBack) {
  service_.Status(R"({"state":"protected","update_available":"1.3.0"})");
  StartTray();
  EXPECT_TRUE(UpdateEntry().visible);
  service_.Stop();
  TickAndWait();
  EXPECT_EQ(tray_.Tooltip(), "Brakmor — service unreachable");
  EXPECT_TRUE(tray_.Icon() == iconAlert());
  EXPECT_TRUE(UpdateEntry().visible) << "the update entry is left as it was";
  EXPECT_EQ(UpdateEntry().title, "Update available (v1.3.0)");

  // Every action fails silently and the menu stays usable.
  ClickAndWait("Pause protection (15 min)");
  ClickAndWait("Resume protection");
  EXPECT_EQ(tray_.Tooltip(), "Brakmor — service unreachable");

  service_.Status(kProtected);
  service_.Start();
  TickAndWait();
  EXPECT_EQ(tray_.Tooltip(), "Brakmor — protected (Pro), RDP [3389 3390], blocked today 7");
  EXPECT_TRUE(tray_.Icon() == iconProtected());
  EXPECT_FALSE(UpdateEntry().visible);
  EXPECT_EQ(windows_, 1) << "the offer was made once";
}

TEST_F(TrayTest, AnOfferedUpdateOpensTheWindowOncePerOffer) {
  StartTray();
  EXPECT_FALSE(UpdateEntry().visible);
  struct Step {
    const char* update;  // nullptr: no offer
    bool visible;
    int windows;
  };
  const Step steps[] = {
      {"1.3.0", true, 1}, {"1.3.0", true, 1}, {nullptr, false, 1},
      {"1.3.0", true, 2}, {"1.3.1", true, 2},  // a newer offer while one is shown opens nothing
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.update ? s.update : "none");
    service_.Status(s.update ? std::string(R"({"state":"protected","update_available":")") + s.update + "\"}"
                             : std::string(kProtected));
    TickAndWait();
    EXPECT_EQ(UpdateEntry().visible, s.visible);
    if (s.update) {
      EXPECT_EQ(UpdateEntry().title, std::string("Update available (v") + s.update + ")");
    }
    EXPECT_EQ(windows_, s.windows);
  }
  // Clicking the entry opens the window (the update is applied there).
  ClickAndWait("Update available (v1.3.1)");
  EXPECT_EQ(windows_, 3);

  std::string huge(10000, '9');
  service_.Status(R"({"state":"protected","update_available":")" + huge + "\"}");
  TickAndWait();
  EXPECT_EQ(UpdateEntry().title, "Update available (v" + huge + ")");
  EXPECT_TRUE(UpdateEntry().visible);
}

TEST_F(TrayTest, LanguageSettingAtStart) {
  struct Case {
    std::string answer;
    std::string language;
    std::string checked;
  };
  const Case cases[] = {
      {R"({"ok":true,"data":{"language":"RU-ru"}})", "ru", "Русский"},
      {R"({"ok":true,"data":{"language":" zh_Hans "}})", "zh", "中文"},
      {R"({"ok":true,"data":{"language":"xx"}})", "en", "English"},
      {R"({"ok":true,"data":{"language":""}})", "en", "English"},
      {R"({"ok":true,"data":{"language":null}})", "en", "English"},
      {R"({"ok":true,"data":{"language":")" + std::string(10000, 'd') + R"("}})", "en", "English"},
      {R"({"ok":false,"error":"no settings"})", "en", "English"},
      {"garbage", "en", "English"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 60));
    ScriptedTray tray;
    service_.Answer("get_settings", c.answer);
    Deps deps;
    deps.facility = &tray;
    deps.pipe_name = pipe_;
    deps.pipe_server_identity = platform::ProcessIdentity().value_or("");
    deps.clock = &clock_;
    deps.start_window = [] {};
    deps.signal_gui_close = [] {};
    TrayApp app(std::move(deps));
    app.trayOnReady();
    EXPECT_EQ(app.language(), c.language);
    std::vector<std::string> checked;
    for (const auto& e : tray.Entries()) {
      if (e.checkable && e.checked) checked.push_back(e.title);
    }
    EXPECT_EQ(checked, std::vector<std::string>{c.checked});
    EXPECT_NE(tray.Find(i18n::T(c.language, "menu.open")), 0);
    EXPECT_EQ(tray.Tooltip(),
              base::Sprintf(i18n::T(c.language, "tip.status"), i18n::T(c.language, "state.protected"), "Pro",
                            std::vector<int>{3389, 3390}, 7));
  }
}

TEST_F(TrayTest, ChoosingDeutschWithTheService) {
  StartTray();
  ClickAndWait("Deutsch");
  EXPECT_EQ(service_.CallsOf("set_setting"),
            std::vector<std::string>{R"(set_setting {"key":"language","value":"de"})"});
  EXPECT_EQ(app_->language(), "de");
  EXPECT_EQ(Checked(), std::vector<std::string>{"Deutsch"});
  for (const char* key : {"menu.open", "menu.status", "menu.pause", "menu.resume", "menu.protect",
                          "menu.cabinet", "menu.language", "menu.exit"}) {
    SCOPED_TRACE(key);
    auto e = EntryTitled(i18n::T("de", key));
    EXPECT_EQ(e.tooltip, i18n::T("de", std::string(key) + ".tip"));
  }
  EXPECT_EQ(UpdateEntry().tooltip, i18n::T("de", "menu.update.tip"));
  EXPECT_EQ(tray_.Tooltip(), base::Sprintf(i18n::T("de", "tip.status"), i18n::T("de", "state.protected"),
                                           "Pro", std::vector<int>{3389, 3390}, 7));
  EXPECT_NE(tray_.Tooltip(), "Brakmor — protected (Pro), RDP [3389 3390], blocked today 7");
}

TEST_F(TrayTest, ChoosingDeutschWithoutTheService) {
  StartTray();
  service_.Stop();
  ClickAndWait("Deutsch");
  EXPECT_EQ(app_->language(), "de");
  EXPECT_EQ(Checked(), std::vector<std::string>{"Deutsch"});
  EXPECT_NE(tray_.Find(i18n::T("de", "menu.exit")), 0);
  EXPECT_EQ(tray_.Tooltip(), i18n::T("de", "tip.unreachable"));
  EXPECT_TRUE(service_.CallsOf("set_setting").empty());
  // Back to English through the same submenu.
  ClickAndWait("English");
  EXPECT_EQ(Checked(), std::vector<std::string>{"English"});
  EXPECT_EQ(tray_.Tooltip(), "Brakmor — service unreachable");
}

TEST_F(TrayTest, PauseSendsFifteenMinutesAndTheIconFollows) {
  StartTray();
  service_.Status(R"({"state":"paused","plan":"Pro","rdp_port":[3389],"banned_today":7})");
  ClickAndWait("Pause protection (15 min)");
  EXPECT_EQ(service_.CallsOf("pause"), std::vector<std::string>{R"(pause {"minutes":15})"});
  EXPECT_TRUE(tray_.Icon() == iconPaused());
  EXPECT_EQ(tray_.Tooltip(), "Brakmor — paused (Pro), RDP [3389], blocked today 7");

  service_.Status(kProtected);
  ClickAndWait("Resume protection");
  EXPECT_EQ(service_.CallsOf("resume"), std::vector<std::string>{"resume null"});
  EXPECT_TRUE(tray_.Icon() == iconProtected());
  // Both stay in the menu whatever the state.
  EXPECT_TRUE(EntryTitled("Pause protection (15 min)").visible);
  EXPECT_TRUE(EntryTitled("Resume protection").visible);
}

TEST_F(TrayTest, ActionsThatNeedNoRefresh) {
  StartTray();
  size_t statuses = service_.CallsOf("status").size();
  ClickAndWait("Open Brakmor");
  EXPECT_EQ(windows_, 1);
  ClickAndWait("Open cabinet");
  {
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_EQ(urls_, std::vector<std::string>{"https://cabinet.invalid/"});
  }
  EXPECT_EQ(service_.CallsOf("status").size(), statuses);
  ClickAndWait("Status");
  EXPECT_EQ(service_.CallsOf("status").size(), statuses + 1);
}

TEST_F(TrayTest, ProtectMyIP) {
  StartTray();
  ClickAndWait("Protect my IP");  // the address cannot be learned
  EXPECT_TRUE(service_.CallsOf("protect_my_ip").empty());
  {
    std::lock_guard<std::mutex> lock(mu_);
    public_ip_ = "203.0.113.9";
  }
  ClickAndWait("Protect my IP");
  EXPECT_EQ(service_.CallsOf("protect_my_ip"),
            std::vector<std::string>{R"(protect_my_ip {"ip":"203.0.113.9"})"});
}

TEST_F(TrayTest, ExitClosesTheWindowAndQuits) {
  StartTray();
  ClickAndWait("Exit tray");
  runner_.join();
  EXPECT_TRUE(run_result_.ok()) << run_result_.message();
  EXPECT_EQ(gui_closes_, 1);
  EXPECT_EQ(tray_.QuitCalls(), 1);
  EXPECT_FALSE(tray_.Running());
  // Nothing the service was asked changes its state.
  for (const auto& c : service_.Calls()) {
    EXPECT_TRUE(c.rfind("status ", 0) == 0 || c.rfind("get_settings ", 0) == 0) << c;
  }
  app_.reset();
}

// Pause is greyed while paused, Resume while protected; any other state,
// and an unreachable service (the state is unknown), leaves both open.
TEST_F(TrayTest, MenuShowsWhatTheStateAllows) {
  StartTray();
  const std::string pause = "Pause protection (15 min)", resume = "Resume protection";
  EXPECT_TRUE(Enabled(pause));
  EXPECT_FALSE(Enabled(resume));
  EXPECT_FALSE(tray_.Click(tray_.Find(resume)));
  struct Step {
    const char* status;  // nullptr: the service is gone
    bool pause, resume;
  };
  const Step steps[] = {
      {R"({"state":"paused"})", false, true},
      {R"({"state":"drift"})", true, true},
      {R"({"state":"protected"})", true, false},
      {R"({"state":"paused"})", false, true},
      {nullptr, true, true},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.status ? st.status : "service gone");
    if (st.status) {
      service_.Status(st.status);
    } else {
      service_.Stop();
    }
    TickAndWait();
    EXPECT_EQ(Enabled(pause), st.pause);
    EXPECT_EQ(Enabled(resume), st.resume);
  }
}

// A standard user: the entries that change protection stay greyed; when
// the service refuses an action anyway, a notification says why.
TEST_F(TrayTest, StandardUserAndRefusals) {
  tier_ = platform::CallerTier::kUser;
  StartTray();
  service_.Status(R"({"state":"paused"})");
  TickAndWait();
  for (const char* title : {"Pause protection (15 min)", "Resume protection", "Protect my IP"}) {
    EXPECT_FALSE(Enabled(title)) << title;
    EXPECT_FALSE(tray_.Click(tray_.Find(title))) << title;
  }
  EXPECT_TRUE(Enabled("Open Brakmor"));
  EXPECT_TRUE(tray_.Notifications().empty());
}

TEST_F(TrayTest, RefusedActionShowsANotification) {
  StartTray();
  service_.Answer("pause", R"({"ok":false,"error":"access denied"})");
  ClickAndWait("Pause protection (15 min)");
  auto notes = tray_.Notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].title, "Brakmor");
  EXPECT_EQ(notes[0].text, "Only an administrator can do this.");
  // Another failure (not a refusal) shows in the icon, not as a note.
  service_.Answer("pause", R"({"ok":false,"error":"firewall busy"})");
  ClickAndWait("Pause protection (15 min)");
  EXPECT_EQ(tray_.Notifications().size(), 1u);
}

// A click on the icon itself opens the window.
TEST_F(TrayTest, IconClickOpensTheWindow) {
  StartTray();
  int n = Handled() + 1;
  ASSERT_TRUE(tray_.Activate());
  WaitHandled(n);
  EXPECT_EQ(windows_, 1);
}

// A service that accepts and never answers holds neither the menu nor
// Exit: the loop is stuck in a status call when Exit is clicked, and the
// tray still ends at once (the call is cancelled).
TEST_F(TrayTest, ExitWorksWhileTheServiceHangs) {
  StartTray();
  service_.Stop();
  testing::SilentService hung(pipe_);
  ASSERT_TRUE(hung.Start());
  clock_.Tick();  // the loop now waits for an answer that never comes
  ASSERT_TRUE(hung.WaitRequests(1));
  ClickAndWait("Exit tray");
  runner_.join();
  EXPECT_EQ(gui_closes_, 1);
  EXPECT_FALSE(tray_.Running());
  app_.reset();
}

// The close event joins the tray and an app window of the same session.
TEST(GuiClose, SignalWakesTheWaiter) {
  platform::SetEnv("KESTROM_LOCAL_NAMESPACE", "tray-test-" + base::RandomID());
  std::atomic<bool> closed{false};
  std::thread window([&] { waitGuiClose([&] { closed = true; }); });
  signalGuiClose();
  window.join();
  EXPECT_TRUE(closed);
  // The event stays set: a window opened later in the session closes too.
  std::atomic<bool> again{false};
  waitGuiClose([&] { again = true; });
  EXPECT_TRUE(again);
}

TEST(Languages, EveryCodeIsInTheCatalogue) {
  std::vector<std::string> codes;
  for (const auto& l : trayLanguages) codes.push_back(l.code);
  EXPECT_EQ(codes, i18n::Languages());
}

}  // namespace
}  // namespace kestrom::tray
