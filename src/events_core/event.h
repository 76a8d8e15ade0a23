// Failed-logon events, the services the agent knows, and the contract of
// every event producer.
//
// An Event is a plain value, copied freely. A Source starts producing on
// Events(ctx) and hands its events over a zero-capacity base::Channel: the
// producer waits until the consumer has taken each one. The producer closes
// the channel when it has nothing more or when ctx ends.
//
// Thread-safety: KnownServices and the constants are immutable. A Source's
// Events() and Name() may be called from any thread; each call of Events()
// starts an independent producer that alone writes to the channel it
// returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"

namespace kestrom::events {

// A protected service's name ("rdp", "ftp", "mssql", "smb", "winrm").
using Service = std::string;

inline constexpr const char kServiceRDP[] = "rdp";
inline constexpr const char kServiceFTP[] = "ftp";
inline constexpr const char kServiceMSSQL[] = "mssql";
inline constexpr const char kServiceSMB[] = "smb";
inline constexpr const char kServiceWinRM[] = "winrm";

// Every known service in the fixed order used whenever the rules of all
// services are walked: rdp, ftp, mssql, smb, winrm. A fresh copy each call.
std::vector<Service> KnownServices();

// One failed logon.
struct Event {
  std::string IP;            // source address, normalised with NormalizeIP
  events::Service Service;   // which service the logon was for
  int64_t LogonType = 0;     // RDP: 10 (remote interactive) or 3 (network); 0 otherwise
  int64_t TSUnix = 0;        // Unix seconds at which the agent read the event

  bool operator==(const Event&) const = default;
};

using EventChannel = base::Channel<Event>;

class Source {
 public:
  virtual ~Source() = default;

  // Starts producing and returns at once with a zero-capacity channel. The
  // producer closes it when it has delivered everything or when ctx ends;
  // read until closed. An error means the source could not start: no
  // channel is returned and nothing runs.
  virtual base::Result<std::shared_ptr<EventChannel>> Events(const base::Context& ctx) = 0;

  // A short label for log lines ("rdp", "mssql", or a synthetic name).
  virtual std::string Name() const = 0;

  // True for a source that runs out by design (a replayed list); the
  // consumer treats the end of any other source before its context ends as
  // a fault worth a log line.
  virtual bool Finite() const { return false; }

  // Why the channel of the last Events() call closed before its context
  // ended (for example the error that ended a reader), or "" when it did
  // not or the source cannot tell.
  virtual std::string EndReason() const { return ""; }
};

// Replays a fixed list of events (the command-line simulation).
//
// Each Events() call starts a task that hands over the whole list again, in
// order, each event once, then closes the channel. When ctx ends while the
// task waits to hand an event over, it stops there and closes the channel.
// The destructor waits for every task it started; cancel their contexts (or
// drain their channels) before destroying the source.
class SyntheticSource : public Source {
 public:
  SyntheticSource(std::string name, std::vector<Event> events);
  ~SyntheticSource() override;
  SyntheticSource(const SyntheticSource&) = delete;
  SyntheticSource& operator=(const SyntheticSource&) = delete;

  base::Result<std::shared_ptr<EventChannel>> Events(const base::Context& ctx) override;
  std::string Name() const override { return name_; }
  bool Finite() const override { return true; }

 private:
  const std::string name_;
  const std::vector<Event> events_;
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mu_;
  std::vector<Task> tasks_;  // Guarded by mu_.
};

}  // namespace kestrom::events
