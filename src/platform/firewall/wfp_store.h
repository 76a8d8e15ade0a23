// A filter engine that keeps its objects in memory (and, when given a
// path, its persistent objects in a file): the filter engine of the POSIX
// build, and the state of the stand-in fwpuclnt.dll the Windows tests
// install into their Wine prefix. It answers with the codes the Windows
// filter engine returns and keeps its rules:
//   - a session is dynamic or not; when a dynamic session closes, every
//     object it added goes away; persistent objects stay and, in a store
//     with a file, survive the process (a "reboot" reloads the file);
//   - a persistent filter needs a persistent provider and a persistent
//     sublayer (FWP_E_LIFETIME_MISMATCH otherwise), and every object
//     needs the provider and sublayer it names (..._NOT_FOUND);
//   - keys are unique (FWP_E_ALREADY_EXISTS); deleting a missing filter
//     fails (FWP_E_FILTER_NOT_FOUND);
//   - a transaction's changes are visible to its own session only, and to
//     everyone at once when it commits; an abort drops them all; a failed
//     call inside a transaction does not abort it. One write transaction
//     at a time: a second one waits until the first ends. A call outside a
//     transaction is its own transaction.
// Faults: a hook (SetFault) is asked before every call and can make it
// fail with any code; a store with a file also reads "<file>.fail" (see
// ParseFaults) and "<file>.delay-ms" (milliseconds every transaction
// and lone call waits first, at most 10 s) when a transaction begins, so
// a test can make a service's calls fail or slow without reaching into
// it.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/firewall/wfp.h"

namespace kestrom::platform::wfp {

// The codes of the filter engine this store returns (winerror.h).
inline constexpr uint32_t kErrAccessDenied = 5;                // ERROR_ACCESS_DENIED
inline constexpr uint32_t kErrInvalidHandle = 6;               // ERROR_INVALID_HANDLE
inline constexpr uint32_t kErrFilterNotFound = 0x80320003;     // FWP_E_FILTER_NOT_FOUND
inline constexpr uint32_t kErrProviderNotFound = 0x80320005;   // FWP_E_PROVIDER_NOT_FOUND
inline constexpr uint32_t kErrSublayerNotFound = 0x80320007;   // FWP_E_SUBLAYER_NOT_FOUND
inline constexpr uint32_t kErrNotFound = 0x80320008;           // FWP_E_NOT_FOUND
inline constexpr uint32_t kErrAlreadyExists = 0x80320009;      // FWP_E_ALREADY_EXISTS
inline constexpr uint32_t kErrInUse = 0x8032000A;              // FWP_E_IN_USE
inline constexpr uint32_t kErrNoTxnInProgress = 0x8032000D;    // FWP_E_NO_TXN_IN_PROGRESS
inline constexpr uint32_t kErrTxnInProgress = 0x8032000E;      // FWP_E_TXN_IN_PROGRESS
inline constexpr uint32_t kErrLifetimeMismatch = 0x80320016;   // FWP_E_LIFETIME_MISMATCH
inline constexpr uint32_t kErrInvalidParameter = 0x80320035;   // FWP_E_INVALID_PARAMETER

// The error of a failed call: "<call> <what>: 0x<code>" (without " <what>"
// when it is empty), carrying the code for ErrorCode.
base::Error CallError(std::string_view call, std::string_view what, uint32_t code);

// A filter as the store keeps it.
struct StoredFilter {
  Filter filter;
  Guid provider;
  Guid sublayer;
  bool persistent = false;
  // The run-time id the engine gives a filter when it is added (not kept
  // across a reboot); 0 before.
  uint64_t id = 0;
  bool operator==(const StoredFilter&) const = default;
};

// A drop the engine recorded: when, from where, to which port, and the
// run-time id of the filter that dropped it.
struct NetEvent {
  int64_t time = 0;
  base::IPAddr remote;
  uint16_t local_port = 0;
  uint64_t filter_id = 0;
  bool operator==(const NetEvent&) const = default;
};

// Asked before every call with the call's name ("FwpmFilterAdd0", ...)
// and what it concerns (a filter's name, or ""); a code other than 0 makes
// the call fail with it.
using FaultHook = std::function<uint32_t(std::string_view call, std::string_view what)>;

// Faults from text, one per line:
//   <call> <code>             every call of that name fails (code in hex
//                             with 0x, or decimal)
//   random <percent> <seed>   each mutating call (adds, deletes, commits)
//                             fails with FWP_E_TIMEOUT at that rate,
//                             from a generator seeded with <seed>
// An empty or unreadable text gives no hook.
FaultHook ParseFaults(std::string_view text);

// Told after every call that can change the store (adds, deletes,
// commits, aborts, closes), with the call's name, its code and what
// traffic sees at that moment. Runs under the store's lock: it must not
// call the store.
using StoreObserver = std::function<void(std::string_view call, uint32_t code,
                                         const std::vector<StoredFilter>& committed)>;

class FilterStore {
 public:
  // `path` empty: memory only. Otherwise the persistent objects are read
  // from the file now (a missing file is an empty engine) and written to
  // it at every commit that changed one.
  explicit FilterStore(std::string path = "");
  ~FilterStore();
  FilterStore(const FilterStore&) = delete;
  FilterStore& operator=(const FilterStore&) = delete;

  void SetFault(FaultHook hook);
  void SetObserver(StoreObserver observer);

  // Sessions. Open fails only through the fault hook ("FwpmEngineOpen0").
  uint32_t OpenSession(bool dynamic, uint64_t* id);
  // Aborts its transaction and removes the dynamic session's objects.
  void CloseSession(uint64_t id);

  uint32_t Begin(uint64_t id);
  uint32_t Commit(uint64_t id);
  uint32_t Abort(uint64_t id);

  uint32_t AddProvider(uint64_t id, const Guid& key, const std::string& name, bool persistent);
  uint32_t AddSublayer(uint64_t id, const Guid& key, const Guid& provider,
                       const std::string& name, uint16_t weight, bool persistent);
  // 0 when the session sees the object, the _NOT_FOUND code otherwise.
  uint32_t GetProvider(uint64_t id, const Guid& key);
  uint32_t GetSublayer(uint64_t id, const Guid& key);
  uint32_t AddFilter(uint64_t id, const StoredFilter& filter);
  uint32_t DeleteFilter(uint64_t id, const Guid& key);
  // FWP_E_IN_USE while a filter is in the sublayer, or a sublayer or
  // filter names the provider.
  uint32_t DeleteSublayer(uint64_t id, const Guid& key);
  uint32_t DeleteProvider(uint64_t id, const Guid& key);
  // The filters the session sees (with its own uncommitted changes),
  // under `provider` when given, in key order.
  uint32_t Filters(uint64_t id, const std::optional<Guid>& provider,
                   std::vector<StoredFilter>* out);

  // An inbound TCP connection attempt from `remote` to `local_port` at
  // `time`: classified against the committed filters as the kernel does
  // (any filter whose range holds the address and whose ports hold the
  // port blocks it); a block is recorded as a net event. True when
  // blocked. A store with a file also takes the attempts listed in
  // "<file>.knocks" (one "<unix time> <address> <port>" a line), read when
  // net events are enumerated, so a test can knock on a service's engine.
  bool Knock(const base::IPAddr& remote, uint16_t local_port, int64_t time);
  // The recorded drops at or after `since`, oldest first.
  uint32_t NetEvents(uint64_t id, int64_t since, std::vector<NetEvent>* out);

  // What traffic sees now: the committed filters, in key order.
  std::vector<StoredFilter> Committed() const;
  bool HasCommittedProvider(const Guid& key) const;
  bool HasCommittedSublayer(const Guid& key) const;
  // A reboot: every session and every non-persistent object goes; a store
  // with a file reads it again.
  void Reboot();
  // Every write transaction committed so far.
  uint64_t Commits() const;

 private:
  struct provider {
    std::string name;
    bool persistent = false;
    uint64_t session = 0;
  };
  struct sublayer {
    Guid provider;
    std::string name;
    uint16_t weight = 0;
    bool persistent = false;
    uint64_t session = 0;
  };
  struct filter {
    StoredFilter f;
    uint64_t session = 0;
  };
  // Changes of an open transaction: nullopt marks a deletion.
  struct txn {
    std::map<Guid, std::optional<provider>> providers;
    std::map<Guid, std::optional<sublayer>> sublayers;
    std::map<Guid, std::optional<filter>> filters;
  };
  struct session {
    bool dynamic = false;
    std::optional<txn> open;
  };

  uint32_t fault(std::string_view call, std::string_view what);
  // Tells the observer, if any. Holds mu_.
  uint32_t observed(std::string_view call, uint32_t code);
  // Waits until no other session's transaction is open. Holds `lock`.
  void waitForWriter(std::unique_lock<std::mutex>& lock, uint64_t id);
  void delayIfAsked();
  void readFaultFile();
  // Runs `op` inside the session's transaction, or in one of its own.
  uint32_t inTxn(uint64_t id, std::string_view call, const std::function<uint32_t(txn&)>& op);
  const provider* findProvider(const txn* t, const Guid& key) const;
  const sublayer* findSublayer(const txn* t, const Guid& key) const;
  const filter* findFilter(const txn* t, const Guid& key) const;
  void commitLocked(txn& t);
  bool knockLocked(const base::IPAddr& remote, uint16_t local_port, int64_t time);
  void readKnocks();
  void load();
  void save() const;

  const std::string path_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  FaultHook hook_;       // Guarded by mu_.
  StoreObserver observer_;  // Guarded by mu_.
  FaultHook file_hook_;  // Guarded by mu_.
  std::string file_faults_;  // Guarded by mu_.
  std::map<Guid, provider> providers_;  // Guarded by mu_.
  std::map<Guid, sublayer> sublayers_;  // Guarded by mu_.
  std::map<Guid, filter> filters_;      // Guarded by mu_.
  std::map<uint64_t, session> sessions_;  // Guarded by mu_.
  uint64_t next_session_ = 1;  // Guarded by mu_.
  uint64_t writer_ = 0;        // Guarded by mu_. The session whose transaction is open.
  uint64_t commits_ = 0;       // Guarded by mu_.
  uint64_t next_filter_id_ = 1;  // Guarded by mu_.
  std::vector<NetEvent> events_;  // Guarded by mu_.
  size_t knocks_read_ = 0;        // Guarded by mu_. Lines of the knock file taken.
};

// The filter engine of this process in the POSIX build (and of the
// stand-in DLL): made on first use, memory only unless the environment
// variable KESTROM_WFP_STATE names a file. Tests replace it.
std::shared_ptr<FilterStore> SystemStore();
void SetSystemStore(std::shared_ptr<FilterStore> store);

}  // namespace kestrom::platform::wfp
