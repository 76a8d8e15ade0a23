// One copy per user session and role (the tray, the app window), the
// newest version winning.
//
// Copies meet through three named objects per role, "Local\BrakmorKestrom-"
// + role + "-mtx" (a lock around check-and-claim), "-info" (a 128-byte slot
// naming the holder) and "-yield" (a manual-reset event that tells the
// holder to exit). The slot's layout is fixed so that copies of different
// versions read each other's: bytes 0-3 the holder's process id (unsigned,
// little-endian, 0 = nobody), bytes 4-127 its version text in UTF-8 ended
// by a zero byte (at most 123 bytes are written).
//
// A copy that is as old as or older than a live holder steps aside; a newer
// copy tells the holder to yield, waits for it to exit and ends it by force
// after a while. Every failing system call lets the new copy run (the rule
// fails open).
//
// Thread-safety: Ensure is called once per role at start-up; the returned
// release action may be called from any thread, once. The other functions
// are thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"

namespace kestrom::singleinstance {

constexpr size_t kSlotSize = 128;
constexpr size_t kMaxVersionBytes = 123;

// The waits of Ensure. The defaults are the product's; tests shorten them.
struct Options {
  uint32_t LockWaitMs = 5000;   // wait for the lock (then go on as if held)
  uint32_t ExitWaitMs = 5000;   // wait for an older holder to exit before ending it
  uint32_t YieldPollMs = 1000;  // the yield watcher's wait per round
};

struct EnsureResult {
  // False: this copy must end now (the caller exits with code 0).
  bool run = true;
  // Always callable; does nothing when the slot was not claimed. Stops the
  // yield watcher and closes the named objects (the slot is not cleared).
  std::function<void()> release;
  // When run is false: the live copy that keeps the slot (the caller may
  // bring its window forward); 0 otherwise.
  uint32_t holder_pid = 0;
};

// Applies the rule for role `name` and this copy's `version`. When a newer
// copy later takes over, the yield watcher ends this process at once with
// exit code 0; the caller's own shutdown code does not run. `logf` may be
// empty. When `name` is "tray", the stale trays of this executable in the
// session are ended after the claim (sweepStaleSessionCopies).
//
// The slot's pid is taken as a holder only when that process runs in this
// session an image of ours (isOurImage); anything else (a pid planted by
// another program of the session, a pid reused by another program) counts
// as nobody and is never waited for or ended. An older holder is ended
// through the same handle its image was checked on.
EnsureResult Ensure(const std::string& name, const std::string& version, const base::Logf& logf,
                    const Options& options = Options());

// The holder named by a slot's bytes: the pid, and the version text up to
// the first zero byte (all 124 bytes when there is none).
struct SlotHolder {
  uint32_t pid = 0;
  std::string version;
};
SlotHolder readSlot(const unsigned char* slot);
// Clears the 128 bytes, then writes `pid` and at most 123 bytes of
// `version`.
void writeSlot(unsigned char* slot, uint32_t pid, std::string_view version);

// Opens or creates the manual-reset event `event_name`, sets or resets it,
// and closes it; does nothing when the event cannot be had.
void pulseYield(const std::string& event_name, bool set);
bool processAlive(uint32_t pid);
// True when the process ended within `limit_ms` or is already gone.
bool waitProcessExit(uint32_t pid, uint32_t limit_ms);
// Ends the process at once (exit code 0); errors are ignored.
void terminate(uint32_t pid);
// The full path of the process's image; "" on failure.
std::string processImagePath(uint32_t pid);

// Ends every other tray in this copy's session that runs this executable's
// image (or an archived or staged build of it, see sameKestromImage),
// logging "single-instance: stopping stale copy pid %d". A tray is a copy
// whose first argument is "tray", "-tray" or "--tray"; app windows,
// installers, console commands and copies whose command line cannot be
// read are left alone. Each process is checked and ended through one
// handle.
void sweepStaleSessionCopies(uint32_t own_pid, const base::Logf& logf);

// True when `args` (the arguments after the program) start the tray role.
bool isTrayRole(const std::vector<std::string>& args);

// True when `other` may be a copy of this program: its file name equals
// own's or begins with own's file name and "." (case ignored), in any
// folder (a copy started from elsewhere still takes part in the rule).
bool isOurImage(std::string_view own, std::string_view other);

// True when `other` is the image `own` or a build of it beside it: equal
// paths (case ignored), or the same folder (case ignored) and a file name
// equal to own's or beginning with own's file name and "." (so
// kestrom.exe.old matches kestrom.exe). False when `other` is empty.
bool sameKestromImage(std::string_view own, std::string_view other);

// The folder part and the file-name part of a path (either separator).
std::string_view pathDir(std::string_view path);
std::string_view pathBase(std::string_view path);

}  // namespace kestrom::singleinstance
