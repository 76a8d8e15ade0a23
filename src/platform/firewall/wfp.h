// The Windows Filtering Platform, as the agent uses it: block filters of
// its own for remote address ranges on local TCP ports, kept under one
// persistent provider and one persistent sublayer of the agent's, written
// in transactions.
//
// Windows: the filter engine through fwpuclnt.dll, loaded on first use from
// the system directory only (FwpmEngineOpen0, FwpmTransaction*0,
// FwpmProviderAdd0, FwpmSubLayerAdd0, FwpmFilterAdd0,
// FwpmFilterDeleteByKey0, FwpmFilterEnum0). POSIX: the filter engine is the
// in-process FilterStore of wfp_store.h, with the same rules (see there).
//
// Every filter this facility writes is persistent (it survives a restart
// of the service and a reboot, and is enforced before the service starts),
// sits at the inbound accept layer of its address family
// (FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4 or _V6) in the agent's sublayer,
// blocks, and matches the remote address range, protocol TCP and any of
// its local ports (conditions on one field are ORed by the filter engine).
//
// Thread-safety: an Engine is one session on the filter engine; its calls
// may come from several threads, and are serialised inside (a session
// holds at most one transaction).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip.h"

namespace kestrom::platform::wfp {

// A GUID in its in-memory layout (Data1..Data3 little-endian, as Windows
// keeps them), so it converts to and from the OS structure byte for byte.
struct Guid {
  std::array<uint8_t, 16> bytes{};
  // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", lower case.
  std::string String() const;
  // A name-based GUID: the first 16 bytes of SHA-256 over `name`, with the
  // version (5) and variant bits set. The same name gives the same key on
  // every machine and every run.
  static Guid FromName(std::string_view name);
  auto operator<=>(const Guid&) const = default;
};

// The agent's provider and sublayer. Fixed: filters written by an earlier
// run or another release are found under them.
extern const Guid kProviderKey;
extern const Guid kSublayerKey;
// The sublayer's weight: high, so that the agent's blocks are evaluated
// in a sublayer of their own before most others; a block in any sublayer
// wins over a permit elsewhere unless that permit can override blocks.
inline constexpr uint16_t kSublayerWeight = 0xfff0;
// Display names and descriptions of the provider and the sublayer.
inline constexpr char kProviderName[] = "Brakmor Kestrom";
inline constexpr char kSublayerName[] = "Brakmor Kestrom block lists";
inline constexpr char kObjectDescription[] =
    "Block filters of Brakmor Kestrom (brute-force protection). Managed by Brakmor (do not edit)";

// One block filter.
struct Filter {
  Guid key;
  std::string name;
  std::string description;
  // The remote addresses it blocks (address and prefix length; IPv4
  // filters go to the V4 layer, IPv6 ones to the V6 layer).
  base::IPPrefix remote;
  // The local TCP ports it covers; at least one.
  std::vector<uint16_t> local_ports;
  bool operator==(const Filter&) const = default;
};

// A connection attempt the engine dropped with one of the agent's filters
// (a net event of the classify-drop kind).
struct Drop {
  int64_t time = 0;  // Unix seconds
  base::IPAddr remote;
  uint16_t local_port = 0;
  // The key of the filter that dropped it.
  Guid filter;
  bool operator==(const Drop&) const = default;
};

// A session on the filter engine.
class Engine {
 public:
  virtual ~Engine() = default;

  // Every filter under the agent's provider, as the engine holds it
  // (filters whose conditions this facility does not write are reported
  // with an empty local_ports and a default remote, so they can be
  // deleted).
  virtual base::Result<std::vector<Filter>> ListFilters() = 0;

  // In one transaction: adds the persistent provider and sublayer when
  // they are missing and `add` is not empty, deletes the filters with the
  // keys in `remove`, then adds `add`. Any failed call aborts the transaction, so the engine
  // then holds exactly what it held before (a failed call does not abort
  // by itself); nothing is visible to traffic before the commit. The error
  // names the call and its code ("FwpmFilterAdd0 Brakmor-...: 0x80320009").
  virtual base::Error Apply(const std::vector<Guid>& remove, const std::vector<Filter>& add) = 0;

  // In one transaction: every filter under the agent's provider (in both
  // layers), then its sublayer and the provider itself, so nothing of the
  // agent's stays in the engine (uninstallation). What is missing is
  // skipped; on error nothing is removed.
  virtual base::Error RemoveAll() = 0;

  // The attempts dropped by the agent's filters at or after `since` (Unix
  // seconds), oldest first, as the engine's net events record them
  // (FwpmNetEventEnum0; each names the run-time id of the filter, which
  // is matched to our filters' keys). Drops by other filters are left out.
  // The engine keeps net events for a limited time and count; this reads
  // what it still has.
  virtual base::Result<std::vector<Drop>> Drops(int64_t since) = 0;
};

// Opens a session (not dynamic: what it writes outlives it). Adds nothing:
// a machine whose agent never writes a filter keeps no provider of ours.
// Errors: the filter engine is missing or refuses (access denied, service
// stopped).
base::Result<std::unique_ptr<Engine>> Open();

// The Windows error code inside an error of this facility (0 when none).
uint32_t ErrorCode(const base::Error& error);

}  // namespace kestrom::platform::wfp
