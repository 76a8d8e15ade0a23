// Test helper: one copy of a role as the tests see it.
//
//   singleinstance_probe ensure <role> <version> [exit-wait-ms [lock-wait-ms]]
//       Ensure(role, version). Not to run: prints "not running", exits 0.
//       Running: prints "running pid <pid>", waits for its input to close,
//       releases, prints "released" and exits 3. A newer copy's yield
//       signal ends it with exit code 0 after its log line.
//   singleinstance_probe raw <role> <pid|self> <hex>
//       Writes the role's slot by hand as a copy of another build might:
//       the pid (self: its own) and the bytes <hex> from offset 4, then
//       prints "holding" and waits for its input to close without
//       watching the yield signal.
//   singleinstance_probe lock <role>
//       Takes the role's lock, prints "locked" and keeps it until its
//       input closes (a copy that hangs while deciding).
//   singleinstance_probe --tray
//       Started as a tray would be: sets the event
//       "Local\BrakmorKestrom-probe-launched" and exits 0.
//   singleinstance_probe idle
//       Prints "idle" and waits for its input to close (a stale copy).
//   singleinstance_probe <role> idle     (role: --tray, tray, --gui, install)
//       The same, with the command line of that role (a tray, an app
//       window or an installer as the sweep sees them).
// Log lines of Ensure go to standard output.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/format.h"
#include "base/util.h"
#include "platform/process/named_objects.h"
#include "platform/sessions/sessions.h"
#include "singleinstance/singleinstance.h"

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void waitForInputEnd() {
  char buf[256];
  while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrom;
  if (argc >= 4 && std::strcmp(argv[1], "ensure") == 0) {
    singleinstance::Options options;
    if (argc >= 5) options.ExitWaitMs = static_cast<uint32_t>(std::atol(argv[4]));
    if (argc >= 6) options.LockWaitMs = static_cast<uint32_t>(std::atol(argv[5]));
    base::Logf logf([](const std::string& line) { say(line); });
    auto r = singleinstance::Ensure(argv[2], argv[3], logf, options);
    if (!r.run) {
      say("not running");
      return 0;
    }
    say(base::Sprintf("running pid %d", platform::CurrentProcessId()));
    waitForInputEnd();
    r.release();
    say("released");
    return 3;
  }
  if (argc >= 5 && std::strcmp(argv[1], "raw") == 0) {
    const std::string base_name = std::string("Local\\BrakmorKestrom-") + argv[2];
    auto lock = platform::NamedMutex::Open(base_name + "-mtx");
    if (lock.ok()) (void)lock->Wait(5000);
    auto slot = platform::SharedMemory::Open(base_name + "-info", singleinstance::kSlotSize);
    if (!slot.ok()) {
      say("slot: " + slot.error().message());
      return 1;
    }
    uint32_t pid = std::strcmp(argv[3], "self") == 0
                       ? platform::CurrentProcessId()
                       : static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    auto bytes = base::HexDecode(argv[4]);
    if (!bytes || bytes->size() > singleinstance::kSlotSize - 4) {
      say("bad hex");
      return 2;
    }
    unsigned char* d = slot->data();
    std::memset(d, 0, singleinstance::kSlotSize);
    d[0] = static_cast<unsigned char>(pid);
    d[1] = static_cast<unsigned char>(pid >> 8);
    d[2] = static_cast<unsigned char>(pid >> 16);
    d[3] = static_cast<unsigned char>(pid >> 24);
    std::memcpy(d + 4, bytes->data(), bytes->size());
    if (lock.ok()) lock->Release();
    say("holding");
    waitForInputEnd();
    return 3;
  }
  if (argc >= 3 && std::strcmp(argv[1], "lock") == 0) {
    auto lock = platform::NamedMutex::Open(std::string("Local\\BrakmorKestrom-") + argv[2] + "-mtx");
    if (!lock.ok() || lock->Wait(5000) != platform::WaitResult::kSignaled) {
      say("cannot lock");
      return 1;
    }
    say("locked");
    waitForInputEnd();
    lock->Release();
    return 3;
  }
  if (argc >= 3 && std::strcmp(argv[2], "idle") == 0) {
    say("idle");
    waitForInputEnd();
    return 3;
  }
  if (argc >= 2 && std::strcmp(argv[1], "--tray") == 0) {
    singleinstance::pulseYield("Local\\BrakmorKestrom-probe-launched", true);
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "idle") == 0) {
    say("idle");
    waitForInputEnd();
    return 3;
  }
  say("usage");
  return 2;
}
