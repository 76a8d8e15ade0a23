// The roles of the executable and the dispatch between them. The first
// command-line argument picks the role; it is compared exactly.
//
// Thread-safety: called once from main.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "ipc/records.h"
#include "platform/firewall/firewall_profiles.h"
#include "platform/service/service.h"
#include "platform/system/audit_policy.h"
#include "ports/ports.h"

namespace kestrom::app {

// Runs the role named by args[1] (args[0] is the program) and returns the
// process exit code. No argument, or one not in the table, is service mode.
int Dispatch(const std::vector<std::string>& args);

// Prints "kestrom <version> (<os>/<arch>)" and returns 0.
int PrintVersion();

// The directory that holds the running executable, "." when unknown. Every
// file of the agent lives there.
std::string dataDir();

// The data directory of console commands that read or write the agent's
// files (status, autorestart): the installed service's folder (from its
// configured program path) when a service is installed there and the
// folder exists, else dataDir(). When it differs from dataDir() a line
// "note: using the installed service's data folder <dir>" is printed.
std::string consoleDataDir();
// The choice behind it: `configured` gives the service's configured
// command line (an error when there is no service).
std::string installedDataDir(const std::string& own_dir,
                             const std::function<base::Result<std::string>()>& configured);

// Replays synthetic failed RDP logons through the real pipeline and prints
// the banned ranges. `args` are those after "simulate". Exit codes: 0 a
// range was banned, 1 none, 2 bad flags.
int cmdSimulate(const std::vector<std::string>& args);

// Prints the version, the RDP ports, the policy version and ban count of
// "state.json" and the service's state. 0, or 1 when the state file cannot
// be read.
int cmdStatus();
// The text of "status" for a data directory, detected ports and a service
// query (appended to `out`), and its exit code.
int statusReport(const std::string& data_dir, const ports::Map& detected,
                 const std::function<platform::ServiceQuery()>& query, std::string& out);
// The protection lines of "status" (appended to `out`): the running
// service's health as its pipe answers it; when it does not answer, what
// this command can read itself (the firewall and the audit policy; only
// the service knows its sources).
int protectionReport(const std::function<base::Result<ipc::Status>()>& ask_service,
                     const std::function<platform::FirewallProfiles()>& read_firewall,
                     const std::function<base::Result<platform::LogonAuditPolicy>()>& read_audit,
                     std::string& out);
// The word "status" shows for a service state.
std::string serviceStateWord(uint32_t state);

// Service mode: the service body under the service manager (in the
// foreground on POSIX), or the one-step installer when a user started the
// program.
int runServiceMode();

}  // namespace kestrom::app
