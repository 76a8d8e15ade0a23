// The service side of the service manager: the dispatcher that runs the
// service body and carries its status reports and the manager's control
// requests, the check that tells a user's start from the service manager's,
// event-log reporting for the service's log lines, and a status query of an
// installed service (for the "status" command).
//
// Windows: StartServiceCtrlDispatcherW / RegisterServiceCtrlHandlerExW /
// SetServiceStatus for an own-process service; the process token's group
// order; RegisterEventSourceW / ReportEventW in the Application log.
//
// POSIX stand-in: there is no service manager. The dispatcher runs the body
// in the foreground and turns SIGTERM and SIGINT into stop requests; the
// process never counts as interactive; log lines go to standard error; the
// status query finds no service manager.
//
// Thread-safety: RunServiceDispatcher is called once per process. The
// body's Control is called on another thread than Execute and must return
// at once (it may only queue the request). ServiceLog::Info may be called
// from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace kestrom::platform {

// Service states as the service manager numbers them.
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;
inline constexpr uint32_t kServicePaused = 7;
// Controls a running service accepts.
inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptShutdown = 4;
// Pre-shutdown: at system shutdown the manager asks first and then waits
// for the service's stop (up to the service's pre-shutdown time-out)
// before it ends processes.
inline constexpr uint32_t kAcceptPreshutdown = 0x100;

struct ServiceStatus {
  uint32_t state = kServiceStopped;
  uint32_t accepts = 0;
  // While start or stop is pending: a number that grows with every report
  // of progress, and how long (ms) until the next report or the end.
  uint32_t checkpoint = 0;
  uint32_t wait_hint_ms = 0;
  // With the stopped state: a service-specific failure code (0: success).
  uint32_t exit_code = 0;
  bool operator==(const ServiceStatus&) const = default;
};

enum class ServiceControl { kStop, kShutdown, kPreshutdown, kInterrogate, kPause, kContinue, kOther };

struct ServiceRequest {
  ServiceControl command = ServiceControl::kOther;
  // The status last reported (what an interrogation is answered with).
  ServiceStatus current;
};

// Sends one status report to the service manager.
using ServiceReporter = std::function<void(const ServiceStatus&)>;

class ServiceBody {
 public:
  virtual ~ServiceBody() = default;
  // Runs the service from start pending to stopped, sending every status
  // through `report`. Returning ends the service. The stopped report is
  // held back by the dispatcher until Execute has returned: the manager
  // may end the process as soon as it sees it, so nothing of the body may
  // still run then. Execute's last report must be the stopped one.
  virtual void Execute(const ServiceReporter& report) = 0;
  // One control request. Called on the dispatcher's thread while Execute
  // runs; must not block.
  virtual void Control(const ServiceRequest& request) = 0;
};

// Runs `body` as the service `name` and returns once it has stopped.
// Windows: fails (error 1063) when the process was not started by the
// service manager. POSIX: runs the body at once; SIGTERM and SIGINT are
// delivered to Control as stop requests while it runs. Both: when the body
// stopped with a failure code, the error "service stopped with exit code
// N" is returned.
base::Error RunServiceDispatcher(const std::string& name, ServiceBody& body);

// True when the process runs in an interactive session: walking the
// process token's groups in order, the Interactive group (S-1-5-4) comes
// before the Service group (S-1-5-6), and the process was not started by
// the service manager (its parent is not services.exe: a token may carry
// the Interactive group in a service, as under Wine). Meeting Service
// first, or neither, is false. An error when the token cannot be read.
// POSIX: always false.
base::Result<bool> IsInteractiveSession();

// Registers `source` in the Application log with the message file
// "%SystemRoot%\System32\EventCreate.exe" (an expandable string) and types
// 7. An error when it exists already or cannot be written. POSIX: nothing.
base::Error InstallEventSource(const std::string& source);

// The service's log: every line becomes an information event (type 4,
// event ID 1) of the source. POSIX: a line on standard error.
class ServiceLog {
 public:
  // Null when the source cannot be opened.
  static std::unique_ptr<ServiceLog> Open(const std::string& source);
  virtual ~ServiceLog() = default;
  virtual void Info(const std::string& message) = 0;
};

// What the service manager says about an installed service (through the
// service-manager client on Windows; POSIX: never a manager, as "status"
// has no service line there).
struct ServiceQuery {
  bool manager = false;    // the service manager could be reached
  bool installed = false;  // the service exists
  uint32_t state = 0;      // its current state (when installed)
  base::Error error;       // why the query failed, when it did
};
ServiceQuery QueryServiceState(const std::string& name);

// Where the POSIX stand-ins of the service's Windows facilities are for
// this process, so that a foreground agent can run beside another one:
// the event-log channel folder ("KESTROM_EVENTLOG_DIR") and the control
// socket ("KESTROM_PIPE"), each empty when unset (the defaults apply).
// Windows: always empty; the real facilities have fixed names.
// The folder of the firewall-state and audit-policy stand-ins
// ("KESTROM_STANDIN_DIR") too.
struct StandInPaths {
  std::string event_log_dir;
  std::string pipe;
  std::string health_dir;
};
StandInPaths ServiceStandInPaths();

}  // namespace kestrom::platform
