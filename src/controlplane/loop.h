// The control-plane loop: an enrolled agent's link to its control plane.
//
// Run() drives four tasks until its Context ends:
//   - the heartbeat (the calling thread): a long-poll POST of the agent's
//     identity, version, ports, applied configuration hash, policy version,
//     pause state and command acknowledgements; the answer switches
//     protection on or off (unless it was switched locally meanwhile),
//     triggers a policy pull on a new configuration hash and carries
//     commands for the protector. Failures back off 1, 2, 4 ... 30 s;
//     credential refusals (401/403) wait 2 s each until RejectAfter in a
//     row make the agent "rejected", after which heartbeats go out every
//     RejectedBackoff. Local protection never stops.
//   - the feed task: reputation feed and global blocklist at start and
//     every FeedInterval;
//   - the flush task: uploads the reporter's queue every FlushInterval and
//     once more after the Context ended;
//   - the update task (only with an ApplyUpdate function): asks for the
//     release manifest every UpdateInterval and records a newer version as
//     pending until the user approves it.
//
// Replayed commands: whoever sits on the path can send a captured signed
// answer again. The loop remembers the ids of the commands it executed
// (bounded, saved with the state through SaveExecutedCommands) and answers
// a repeated id with a new acknowledgement only, logging the repetition
// once; so a lost acknowledgement still does no harm, and a replay does
// nothing. A forced update to a build older than the running one is
// refused.
//
// Answers are verified with the control plane's Ed25519 key from the
// credentials. Without a valid key answers are taken unverified, but no
// server command is carried out and no update is ever downloaded: a
// forged answer could otherwise make the agent run foreign code.
//
// Thread-safety: Nudge, Rejected, PendingUpdate and ApplyPendingUpdate may
// be called from any thread while Run runs (and before or after it). The
// loop's lock guards only its own fields and is never held across a
// request, a callback, a log line or a protector call.
#pragma once

#include <chrono>
#include <deque>
#include <set>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "controlplane/api.h"
#include "controlplane/reporter.h"
#include "platform/http/http.h"
#include "runtime/protector.h"
#include "secret/secret.h"
#include "wire/heartbeat.h"

namespace kestrom::controlplane {

using base::Duration;

// The fixed waits and deadlines of the loop. The service uses the
// defaults; tests shrink them so a run takes milliseconds.
struct Timing {
  Duration HeartbeatTimeout = std::chrono::seconds(40);  // deadline of one heartbeat request
  // Least time between heartbeat starts after a quick answer without commands.
  Duration QuickAnswerPace = std::chrono::seconds(3);
  Duration BackoffMin = std::chrono::seconds(1);         // first wait after a failed heartbeat
  Duration BackoffMax = std::chrono::seconds(30);        // longest wait after failed heartbeats
  Duration RefusalWait = std::chrono::seconds(2);        // wait after a refusal while not yet rejected
  Duration PolicyTimeout = std::chrono::seconds(20);     // deadline of one policy pull
  Duration FeedTimeout = std::chrono::seconds(30);       // deadline of both feed requests together
  Duration FlushTimeout = std::chrono::seconds(30);      // deadline of one event upload
  Duration UpdateFirstDelay = std::chrono::seconds(30);  // wait before the first update check
  Duration DownloadTimeout = std::chrono::seconds(300);  // deadline of one build download
};

struct Config {
  secret::Creds Creds;
  // The service's protector (required); its engine is read and changed
  // directly.
  std::shared_ptr<runtime::Protector> Protector;
  // Source of events to upload; may be null (then nothing is uploaded).
  std::shared_ptr<controlplane::Reporter> Reporter;
  std::string Version;
  std::map<std::string, std::vector<int64_t>> ServicePorts;
  std::function<void(bool)> OnOnline;
  std::function<void(const std::string&)> OnPlan;
  std::function<void(bool)> OnRejected;
  std::function<void(const std::string&)> OnUpdateAvailable;
  base::Logf Logf;
  // Installs a verified new build; absent: no update task.
  std::function<base::Error(const base::Context&, const std::string& bytes)> ApplyUpdate;
  int64_t RejectAfter = 0;            // below 1: 5
  Duration RejectedBackoff{0};        // below 1 ms: 900 s
  Duration FeedInterval{0};           // below 1 ms: 300 s
  Duration FlushInterval{0};          // below 1 ms: 10 s
  Duration UpdateInterval{0};         // below 1 ms: 1800 s
  // Absent: a client with an overall limit of 45 s per request.
  std::optional<platform::HttpClient> HTTPClient;
  controlplane::Timing Timing;
  // The heartbeat task's waits (pacing, back-off, refusal waits); true when
  // the full time passed, false when ctx ended first. Absent: a wait on
  // ctx. Tests record the waits asked for through it.
  std::function<bool(const base::Context&, Duration)> Sleep;
  // Ids of commands executed earlier (oldest first, as last saved with the
  // state): a command carrying one of them is acknowledged again without
  // being executed.
  std::vector<std::string> ExecutedCommands;
  // Called on the heartbeat task after a heartbeat's commands were executed
  // and before their acknowledgements are queued, with every remembered id
  // (oldest first, at most kExecutedCommandMemory). Absent: the memory
  // lasts only as long as the loop.
  std::function<void(const std::vector<std::string>&)> SaveExecutedCommands;
  // Called on the heartbeat task once a heartbeat request has become the
  // one a Nudge cancels, before its body is built and sent. Absent in the
  // service; tests act at that very moment through it.
  std::function<void()> BeforeHeartbeat;
  // The protection health sent with every heartbeat, read just before the
  // request is built. Absent: the heartbeat carries none.
  std::function<wire::Protection()> ProtectionHealth;
};

// How many executed command ids the loop remembers (the oldest are
// forgotten first). A command is resent only until its acknowledgement
// arrives, so this covers far more than any honest resend.
inline constexpr size_t kExecutedCommandMemory = 1000;

// The heartbeat's records are the wire module's.
using wire::Command;
using wire::HeartbeatResponse;

// The server key of credentials: 32 bytes from 64 hexadecimal digits
// (either case); none for empty text, bad hexadecimal or another length.
std::optional<std::string> decodePub(std::string_view text);

using wire::DecodeHeartbeatResponse;

class Loop : public std::enable_shared_from_this<Loop> {
 public:
  // Builds a loop talking to the control plane of cfg.Creds.
  static std::shared_ptr<Loop> New(Config cfg);
  // Builds a loop over another API implementation; the API tells whether
  // its answers are signature-checked.
  static std::shared_ptr<Loop> NewWithAPI(Config cfg, std::shared_ptr<API> api);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs until ctx ends, then waits for its tasks (including the last
  // event upload) and returns ctx's error. Call once.
  base::Error Run(const base::Context& ctx);

  // Asks for a heartbeat now: a request in flight is cancelled and sent
  // again at once, without counting as a failure.
  void Nudge();
  bool Rejected() const;

  // The version of an update awaiting approval, or empty.
  std::string PendingUpdate() const;
  // Downloads, verifies and installs the pending update ("no update
  // available" when none). Blocks for the download.
  base::Error ApplyPendingUpdate(const base::Context& ctx);

  // The internal steps, public for the controller and tests.
  base::Error syncPolicy(const base::Context& ctx);
  void pullFeeds(const base::Context& ctx);
  void flush(const base::Context& ctx);
  void checkForUpdate(const base::Context& ctx);
  base::Error updateAgent(const base::Context& ctx, const std::string& version,
                          const std::string& url, const std::string& sha256, bool force);
  base::Error applyUpdate(const base::Context& ctx, const std::string& version,
                          const std::string& url, const std::string& sha256, bool force);
  base::Error rotateKey(const base::Context& ctx);
  // True when `err` is a refusal and the agent is already rejected: the
  // other tasks then skip their failure line.
  bool silencedRejection(const base::Error& err) const;

 private:
  Loop(Config cfg, std::shared_ptr<API> api);

  void heartbeatLoop(const base::Context& ctx);
  base::Result<HeartbeatResponse> beat(const base::Context& ctx, bool long_poll);
  void applyHeartbeat(const base::Context& ctx, uint64_t gen, const HeartbeatResponse& answer);
  bool noteAuthResult(const base::Error& err);
  bool tookNudge();
  void setOnline(bool online);
  bool sleep(const base::Context& ctx, Duration d) const;
  void feedLoop(const base::Context& ctx);
  void flushLoop(const base::Context& ctx);
  void updateLoop(const base::Context& ctx);
  int64_t rejectAfter() const;

  const Config cfg_;
  const std::shared_ptr<API> client_;
  const base::Logf logf_;

  mutable std::mutex mu_;
  std::string applied_hash_;              // Guarded by mu_.
  std::vector<std::string> pending_acks_; // Guarded by mu_.
  base::CancelFunc hb_cancel_;            // Guarded by mu_.
  bool nudged_ = false;                   // Guarded by mu_.
  std::string updating_to_;               // Guarded by mu_.
  std::string pending_ver_;               // Guarded by mu_.
  std::string pending_url_;               // Guarded by mu_.
  std::string pending_sha_;               // Guarded by mu_.
  int64_t auth_fails_ = 0;                // Guarded by mu_.
  bool rejected_ = false;                 // Guarded by mu_.
  // Executed command ids, oldest first, and the same as a set; the ids
  // whose repetition was already logged.
  std::deque<std::string> executed_;        // Guarded by mu_.
  std::set<std::string> executed_set_;      // Guarded by mu_.
  std::set<std::string> replay_logged_;     // Guarded by mu_.

  // Remembers `id` as executed (forgetting the oldest beyond the bound).
  void rememberExecutedLocked(const std::string& id);

  // The ranges of `list` (from `source`: an upload answer, a feed) no wider
  // than the control plane may hand out (engine::ServerRangeAllowed); the
  // others are left out, each logged once.
  std::vector<std::string> keepServerRanges(std::vector<std::string> list, const char* source);
  std::set<std::string> wide_logged_;       // Guarded by mu_.

  // Uploads refused for the agent's event budget (429) wait until then;
  // the queue keeps the events meanwhile. The wait doubles with each
  // refusal in a row.
  base::Clock::time_point upload_after_{};  // Guarded by mu_.
  Duration upload_backoff_{0};              // Guarded by mu_.
};

}  // namespace kestrom::controlplane
