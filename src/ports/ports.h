// Service port detection: the local TCP ports of Remote Desktop, SQL Server
// and the IIS FTP server, read afresh from the machine's configuration on
// every call (the registry, and IIS's applicationHost.config), with the
// well-known port flagged as a guess when the configuration says nothing.
//
// Detection never fails: missing keys, values of the wrong type, out-of-range
// or malformed ports and unreadable files lead to skipping the entry or to
// the fallback (RDP 3389, FTP 21, SQL Server 1433) with Unknown set.
//
// Thread-safety: no state and no cache; every function may be called from
// any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events_core/event.h"

namespace kestrom::ports {

// The result for one service.
struct Detected {
  events::Service Service;     // "rdp", "ftp" or "mssql"
  std::vector<int64_t> Ports;  // unique, each 1..65535, ascending
  bool Unknown = false;        // true when Ports is the fallback default

  bool operator==(const Detected&) const = default;
};

// Service name -> result.
using Map = std::map<std::string, Detected>;

inline constexpr int64_t kRDPDefaultPort = 3389;
inline constexpr int64_t kFTPDefaultPort = 21;
inline constexpr int64_t kMSSQLDefaultPort = 1433;

// Always holds "rdp" and "ftp"; "mssql" only when SQL Server's instance list
// exists and names at least one instance.
Map Detect();

// What the control plane is told: every detected service with its ports
// (without the Unknown flag); {"rdp": [3389]} should nothing be found.
std::map<std::string, std::vector<int64_t>> servicePortsMap();

// The ports in decimal joined with "," (no blanks); "" for none.
std::string PortNumberString(const std::vector<int64_t>& ports);

// Module-internal steps, exposed for tests.

// WinStations subkeys' "PortNumber" values.
Detected detectRDP();
// SQL Server's "TcpPort" and "TcpDynamicPorts" of every instance, 64-bit
// and 32-bit (WOW6432Node): IPAll's, or with "ListenOnAllIPs" 0 those of
// every IPn key not disabled ("Enabled" 0); second: whether an instance
// list exists and names an instance.
std::pair<Detected, bool> detectMSSQL();
// IIS's FTP bindings in <WINDIR>\System32\inetsrv\config\applicationHost.config
// (WINDIR from the environment, "C:\Windows" when unset or empty).
Detected detectFTP();
// The path detectFTP reads.
std::string ftpConfigPath();

// The ports of the binding tags with protocol="ftp" in an IIS configuration
// (bindingInformation "address:port:host"), cleaned with dedupeInts.
std::vector<int64_t> parseFTPPorts(std::string_view content);
// Comma-separated ports; pieces trimmed; empty or invalid pieces and values
// outside 1..65535 skipped; order and duplicates kept.
std::vector<int64_t> parsePortList(std::string_view text);
// The values in 1..65535, first occurrence kept, sorted ascending.
std::vector<int64_t> dedupeInts(const std::vector<int64_t>& values);

}  // namespace kestrom::ports
