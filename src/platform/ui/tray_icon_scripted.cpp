#include "platform/ui/tray_icon.h"

#include <cstdint>
#include <cstring>

namespace kestrom::platform {

namespace {

// The same test the Windows facility's loader applies first: an icon
// file's header names at least one image and the directory fits.
bool looksLikeIco(std::string_view ico) {
  if (ico.size() < 6) return false;
  auto u16 = [&](size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(ico[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(ico[at + 1])) << 8;
  };
  if (u16(0) != 0 || u16(2) != 1 || u16(4) == 0) return false;
  return ico.size() >= 6 + 16 * static_cast<size_t>(u16(4));
}

}  // namespace

base::Error ScriptedTray::Run(const TrayCallbacks& callbacks) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    on_click_ = callbacks.on_click;
    on_activate_ = callbacks.on_activate;
  }
  if (callbacks.on_ready) callbacks.on_ready();
  std::unique_lock<std::mutex> lock(mu_);
  ready_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return quit_; });
  lock.unlock();
  if (callbacks.on_exit) callbacks.on_exit();
  lock.lock();
  finished_ = true;
  on_click_ = nullptr;
  on_activate_ = nullptr;
  cv_.notify_all();
  return base::Error();
}

base::Error ScriptedTray::SetIcon(std::string_view ico) {
  if (!looksLikeIco(ico)) return base::Error::New("tray: not an icon file");
  std::lock_guard<std::mutex> lock(mu_);
  icon_ = std::string(ico);
  return base::Error();
}

void ScriptedTray::SetTooltip(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  tooltip_ = std::string(text);
}

TrayItem ScriptedTray::AddItem(std::string_view title, std::string_view tooltip, TrayItem parent,
                               bool checkable) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry e;
  e.id = next_++;
  e.parent = parent;
  e.checkable = checkable;
  e.title = std::string(title);
  e.tooltip = std::string(tooltip);
  entries_.push_back(e);
  return e.id;
}

void ScriptedTray::AddSeparator() {
  std::lock_guard<std::mutex> lock(mu_);
  Entry e;
  e.separator = true;
  entries_.push_back(e);
}

#define KESTROM_TRAY_SET(field, value)                            \
  std::lock_guard<std::mutex> lock(mu_);                          \
  for (auto& e : entries_) {                                      \
    if (!e.separator && e.id == item) e.field = value;            \
  }

void ScriptedTray::SetTitle(TrayItem item, std::string_view title) {
  KESTROM_TRAY_SET(title, std::string(title))
}
void ScriptedTray::SetItemTooltip(TrayItem item, std::string_view tooltip) {
  KESTROM_TRAY_SET(tooltip, std::string(tooltip))
}
void ScriptedTray::SetChecked(TrayItem item, bool checked) { KESTROM_TRAY_SET(checked, checked) }
void ScriptedTray::SetVisible(TrayItem item, bool visible) { KESTROM_TRAY_SET(visible, visible) }
void ScriptedTray::SetEnabled(TrayItem item, bool enabled) { KESTROM_TRAY_SET(enabled, enabled) }
#undef KESTROM_TRAY_SET

void ScriptedTray::ShowNotification(std::string_view title, std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  notifications_.push_back(Notification{std::string(title), std::string(text)});
}

std::vector<ScriptedTray::Notification> ScriptedTray::Notifications() const {
  std::lock_guard<std::mutex> lock(mu_);
  return notifications_;
}

bool ScriptedTray::Activate() {
  std::function<void()> on_activate;
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return ready_ || finished_; });
    if (finished_ || quit_) return false;
    on_activate = on_activate_;
  }
  if (!on_activate) return false;
  on_activate();
  return true;
}

void ScriptedTray::Quit() {
  std::lock_guard<std::mutex> lock(mu_);
  quit_calls_++;
  quit_ = true;
  cv_.notify_all();
}

std::vector<ScriptedTray::Entry> ScriptedTray::Entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_;
}
std::string ScriptedTray::Tooltip() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tooltip_;
}
std::string ScriptedTray::Icon() const {
  std::lock_guard<std::mutex> lock(mu_);
  return icon_;
}
bool ScriptedTray::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ready_ && !finished_;
}
int ScriptedTray::QuitCalls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return quit_calls_;
}

TrayItem ScriptedTray::Find(std::string_view title) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& e : entries_) {
    if (!e.separator && e.title == title) return e.id;
  }
  return 0;
}

bool ScriptedTray::Click(TrayItem item) {
  std::function<void(TrayItem)> on_click;
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return ready_ || finished_; });
    if (finished_ || quit_) return false;
    bool found = false;
    for (const auto& e : entries_) {
      if (e.separator || e.id != item) continue;
      if (!e.visible || !e.enabled) return false;
      // An entry with children opens its submenu instead.
      for (const auto& c : entries_) {
        if (!c.separator && c.parent == item) return false;
      }
      // An entry inside a hidden submenu cannot be reached either.
      for (const auto& p : entries_) {
        if (!p.separator && e.parent != 0 && p.id == e.parent && !p.visible) return false;
      }
      found = true;
    }
    if (!found) return false;
    on_click = on_click_;
  }
  if (on_click) on_click(item);
  return true;
}

void ScriptedTray::WaitReady() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return ready_; });
}

void ScriptedTray::WaitFinished() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return finished_; });
}

}  // namespace kestrom::platform
