// The notification-area icon ("tray icon") of a user session: an icon, a
// tooltip and a popup menu of entries with titles, tooltips, separators,
// one level of submenus, check marks and hidden entries.
//
// Windows: a hidden top-level window owns the icon (Shell_NotifyIconW);
// the icon is added again when Explorer restarts ("TaskbarCreated"); a
// right click opens the menu (TrackPopupMenu), built from the current
// entries each time it opens; a left click (or a double click, counted
// once) activates the icon (on_activate; the menu when there is none); a
// notification shows as the shell's balloon.
//
// ScriptedTray is a stand-in that keeps the same state in memory and lets a
// test click entries; it is the facility of the POSIX build and is usable in
// the tests of both builds.
//
// Thread-safety: Run is called once, on the thread that will own the icon.
// Every other operation may be called from any thread, before, during or
// after Run. Callbacks run on Run's thread and must not block on work of
// that thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrom::platform {

// An entry of the menu; 0 is no entry (the top level as a parent).
using TrayItem = int;

struct TrayCallbacks {
  // Runs once the icon can be shown; the facility's loop waits for it.
  std::function<void()> on_ready;
  // A click on `item` (entries with a submenu are never reported).
  std::function<void(TrayItem item)> on_click;
  // Runs once after the loop ended, before Run returns.
  std::function<void()> on_exit;
  // A left click or double click on the icon itself; without it a left
  // click opens the menu.
  std::function<void()> on_activate;
};

class Tray {
 public:
  virtual ~Tray() = default;

  // Runs the facility until Quit. Fails at once when the icon's window
  // cannot be created (on_ready and on_exit then do not run).
  virtual base::Error Run(const TrayCallbacks& callbacks) = 0;

  // Shows the best image for the notification area of `ico`, the bytes of
  // an icon file. Invalid bytes are an error and leave the icon unchanged.
  virtual base::Error SetIcon(std::string_view ico) = 0;
  // The icon's tooltip (Windows shows at most 127 UTF-16 units).
  virtual void SetTooltip(std::string_view text) = 0;

  // Appends an entry to the top level (parent 0) or to the submenu of
  // `parent`; an entry that gets children shows them as its submenu.
  virtual TrayItem AddItem(std::string_view title, std::string_view tooltip, TrayItem parent = 0,
                           bool checkable = false) = 0;
  // Appends a separator line to the top level.
  virtual void AddSeparator() = 0;

  // Unknown entries are ignored.
  virtual void SetTitle(TrayItem item, std::string_view title) = 0;
  virtual void SetItemTooltip(TrayItem item, std::string_view tooltip) = 0;
  virtual void SetChecked(TrayItem item, bool checked) = 0;
  virtual void SetVisible(TrayItem item, bool visible) = 0;
  // A disabled entry is shown greyed and cannot be clicked.
  virtual void SetEnabled(TrayItem item, bool enabled) = 0;

  // Shows a short notification from the icon (a balloon on Windows).
  virtual void ShowNotification(std::string_view title, std::string_view text) = 0;

  // Removes the icon and makes Run return. Later calls do nothing.
  virtual void Quit() = 0;
};

// The facility of this system (ScriptedTray on POSIX).
std::unique_ptr<Tray> NewTray();

// Sets the process's explicit application identity (taskbar grouping) to
// `id`; errors are ignored. Does nothing on POSIX.
void SetAppUserModelID(const std::string& id);

// The stand-in facility: state in memory, clicks driven by the caller.
class ScriptedTray : public Tray {
 public:
  struct Entry {
    TrayItem id = 0;  // 0 for a separator
    TrayItem parent = 0;
    bool separator = false;
    bool checkable = false;
    bool checked = false;
    bool visible = true;
    bool enabled = true;
    std::string title;
    std::string tooltip;
  };
  struct Notification {
    std::string title;
    std::string text;
  };

  base::Error Run(const TrayCallbacks& callbacks) override;
  base::Error SetIcon(std::string_view ico) override;
  void SetTooltip(std::string_view text) override;
  TrayItem AddItem(std::string_view title, std::string_view tooltip, TrayItem parent,
                   bool checkable) override;
  void AddSeparator() override;
  void SetTitle(TrayItem item, std::string_view title) override;
  void SetItemTooltip(TrayItem item, std::string_view tooltip) override;
  void SetChecked(TrayItem item, bool checked) override;
  void SetVisible(TrayItem item, bool visible) override;
  void SetEnabled(TrayItem item, bool enabled) override;
  void ShowNotification(std::string_view title, std::string_view text) override;
  void Quit() override;

  // What a person would see now.
  std::vector<Entry> Entries() const;
  std::string Tooltip() const;
  std::string Icon() const;
  bool Running() const;
  int QuitCalls() const;
  // The entry of the top level or of a submenu whose title is `title`; 0
  // when there is none.
  TrayItem Find(std::string_view title) const;

  std::vector<Notification> Notifications() const;

  // Clicks `item` as a person would, on the calling thread: a hidden or
  // disabled entry, a separator or an unknown entry cannot be clicked
  // (false). Waits until Run has called on_ready.
  bool Click(TrayItem item);
  // A left click on the icon itself (on_activate); false when Run is not
  // running or there is no on_activate.
  bool Activate();
  // Waits until on_ready has returned.
  void WaitReady();
  // Waits until Run has returned.
  void WaitFinished();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;  // Guarded by mu_.
  std::string tooltip_;         // Guarded by mu_.
  std::string icon_;            // Guarded by mu_.
  bool ready_ = false;          // Guarded by mu_.
  bool quit_ = false;           // Guarded by mu_.
  bool finished_ = false;       // Guarded by mu_.
  int quit_calls_ = 0;          // Guarded by mu_.
  TrayItem next_ = 1;           // Guarded by mu_.
  std::function<void(TrayItem)> on_click_;  // Guarded by mu_.
  std::function<void()> on_activate_;       // Guarded by mu_.
  std::vector<Notification> notifications_;  // Guarded by mu_.
};

}  // namespace kestrom::platform
