#include "singleinstance/singleinstance.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "base/util.h"
#include "base/version.h"
#include "platform/files/paths.h"
#include "platform/process/named_objects.h"
#include "platform/sessions/sessions.h"

namespace kestrom::singleinstance {

namespace {

constexpr size_t kVersionField = kSlotSize - 4;

// What a claimed slot keeps open until release; shared with the yield
// watcher, which may outlive release by up to one poll round.
struct Claim {
  std::optional<platform::NamedMutex> lock;
  std::optional<platform::SharedMemory> slot;
  std::atomic<bool> released{false};
};

void yieldWatcher(std::shared_ptr<Claim> claim, platform::NamedEvent event, std::string name,
                  std::string version, base::Logf logf, uint32_t poll_ms) {
  while (true) {
    platform::WaitResult r = event.Wait(poll_ms);
    if (claim->released.load()) return;
    if (r != platform::WaitResult::kSignaled) continue;
    logf("single-instance(%s): a newer instance is taking over; v%s exiting", name, version);
    std::fflush(stdout);
    // At once and without clean-up: the newer copy is waiting for us.
    std::_Exit(0);
  }
}

}  // namespace

SlotHolder readSlot(const unsigned char* slot) {
  SlotHolder h;
  h.pid = static_cast<uint32_t>(slot[0]) | static_cast<uint32_t>(slot[1]) << 8 |
          static_cast<uint32_t>(slot[2]) << 16 | static_cast<uint32_t>(slot[3]) << 24;
  const unsigned char* text = slot + 4;
  size_t n = 0;
  while (n < kVersionField && text[n] != 0) ++n;
  h.version.assign(reinterpret_cast<const char*>(text), n);
  return h;
}

void writeSlot(unsigned char* slot, uint32_t pid, std::string_view version) {
  for (size_t i = 0; i < kSlotSize; ++i) slot[i] = 0;
  slot[0] = static_cast<unsigned char>(pid);
  slot[1] = static_cast<unsigned char>(pid >> 8);
  slot[2] = static_cast<unsigned char>(pid >> 16);
  slot[3] = static_cast<unsigned char>(pid >> 24);
  size_t n = version.size() < kMaxVersionBytes ? version.size() : kMaxVersionBytes;
  for (size_t i = 0; i < n; ++i) slot[4 + i] = static_cast<unsigned char>(version[i]);
}

void pulseYield(const std::string& event_name, bool set) {
  auto event = platform::NamedEvent::Open(event_name);
  if (!event.ok()) return;
  base::Error ignored = set ? event->Set() : event->Reset();
  (void)ignored;
}

bool processAlive(uint32_t pid) { return platform::ProcessAlive(pid); }

bool waitProcessExit(uint32_t pid, uint32_t limit_ms) {
  return platform::WaitProcessExit(pid, limit_ms);
}

void terminate(uint32_t pid) { platform::TerminateProcessById(pid); }

std::string processImagePath(uint32_t pid) { return platform::ProcessImagePath(pid); }

std::string_view pathDir(std::string_view path) {
  size_t sep = path.find_last_of("\\/");
  if (sep == std::string_view::npos) return {};
  return path.substr(0, sep);
}

std::string_view pathBase(std::string_view path) {
  size_t sep = path.find_last_of("\\/");
  if (sep == std::string_view::npos) return path;
  return path.substr(sep + 1);
}

bool sameKestromImage(std::string_view own, std::string_view other) {
  if (other.empty()) return false;
  if (base::ToLowerASCII(own) == base::ToLowerASCII(other)) return true;
  if (base::ToLowerASCII(pathDir(own)) != base::ToLowerASCII(pathDir(other))) return false;
  std::string own_name = base::ToLowerASCII(pathBase(own));
  std::string other_name = base::ToLowerASCII(pathBase(other));
  if (own_name.empty()) return false;
  return other_name == own_name || base::HasPrefix(other_name, own_name + ".");
}

bool isTrayRole(const std::vector<std::string>& args) {
  return !args.empty() && (args[0] == "tray" || args[0] == "-tray" || args[0] == "--tray");
}

bool isOurImage(std::string_view own, std::string_view other) {
  if (other.empty()) return false;
  std::string own_name = base::ToLowerASCII(pathBase(own));
  std::string other_name = base::ToLowerASCII(pathBase(other));
  if (own_name.empty()) return false;
  return other_name == own_name || base::HasPrefix(other_name, own_name + ".");
}

void sweepStaleSessionCopies(uint32_t own_pid, const base::Logf& logf) {
  std::string own_path = platform::ExecutablePath();
  if (own_path.empty()) return;
  std::optional<uint32_t> own_session = platform::ProcessSessionId(own_pid);
  if (!own_session || *own_session == 0) return;
  auto pids = platform::ProcessIds();
  if (!pids.ok()) return;
  for (uint32_t pid : *pids) {
    if (pid == 0 || pid == own_pid) continue;
    // Checked and ended through one handle; the installer and an app
    // window started a moment ago run the same image and must survive.
    platform::TerminateProcessIf(pid, /*with_args=*/true, [&](const platform::ProcessFacts& f) {
      if (f.session != own_session || !sameKestromImage(own_path, f.image)) return false;
      if (!f.args || !isTrayRole(*f.args)) return false;
      logf("single-instance: stopping stale copy pid %d", pid);
      return true;
    });
  }
}

EnsureResult Ensure(const std::string& name, const std::string& version, const base::Logf& logf,
                    const Options& options) {
  EnsureResult result;
  result.run = true;
  result.release = [] {};
  const std::string base_name = "Local\\BrakmorKestrom-" + name;
  const std::string yield_name = base_name + "-yield";

  auto lock = platform::NamedMutex::Open(base_name + "-mtx");
  if (!lock.ok()) return result;
  // A lock that cannot be had in time is treated as held: a hung copy must
  // not keep every later one from starting.
  if (lock->Wait(options.LockWaitMs) == platform::WaitResult::kFailed) return result;

  auto slot = platform::SharedMemory::Open(base_name + "-info", kSlotSize);
  if (!slot.ok() || slot->data() == nullptr || slot->size() < kSlotSize) {
    lock->Release();
    return result;
  }

  const uint32_t own_pid = platform::CurrentProcessId();
  const std::string own_path = platform::ExecutablePath();
  const std::optional<uint32_t> own_session = platform::ProcessSessionId(own_pid);
  SlotHolder holder = readSlot(slot->data());
  // The slot is writable by every process of the session, so its pid is
  // only a claim: it names a holder when that process runs an image of ours
  // in this session. A pid equal to ours was left by an earlier process
  // that had our id.
  auto ours = [&](const platform::ProcessFacts& f) {
    return f.session == own_session && isOurImage(own_path, f.image);
  };
  bool alive = false;
  if (holder.pid != 0 && holder.pid != own_pid) {
    std::optional<platform::ProcessFacts> facts = platform::InspectProcess(holder.pid);
    alive = facts && ours(*facts);
  }
  if (alive && base::compareVersions(version, holder.version) <= 0) {
    logf("single-instance(%s): v%s already running (pid %d); this copy (v%s) exits", name,
         holder.version, holder.pid, version);
    lock->Release();
    result.run = false;
    result.holder_pid = holder.pid;
    return result;
  }
  if (alive) {
    logf("single-instance(%s): replacing older v%s (pid %d) with v%s", name, holder.version,
         holder.pid, version);
    pulseYield(yield_name, true);
    if (!waitProcessExit(holder.pid, options.ExitWaitMs)) {
      // Checked again on the handle that ends it: the pid may have been
      // reused since the holder was looked at.
      platform::TerminateProcessIf(holder.pid, false, ours);
    }
    pulseYield(yield_name, false);
  }

  writeSlot(slot->data(), own_pid, version);
  lock->Release();

  if (name == "tray") sweepStaleSessionCopies(own_pid, logf);

  auto claim = std::make_shared<Claim>();
  claim->lock.emplace(std::move(*lock));
  claim->slot.emplace(std::move(*slot));

  auto event = platform::NamedEvent::Open(yield_name);
  if (event.ok() && event->Reset().ok()) {
    try {
      std::thread(yieldWatcher, claim, std::move(*event), name, version, logf,
                  options.YieldPollMs)
          .detach();
    } catch (...) {
      // No watcher: this copy keeps running until a newer one ends it.
    }
  }

  result.release = [claim] {
    claim->released.store(true);
    claim->slot.reset();
    claim->lock.reset();
  };
  return result;
}

}  // namespace kestrom::singleinstance
