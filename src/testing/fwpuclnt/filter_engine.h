// The tests' handle on the filter engine the platform facility talks to:
// in the POSIX build a fresh in-process FilterStore installed as the
// process's engine; in the Windows build the stand-in fwpuclnt.dll placed
// in the prefix's system directory (where the agent loads it from), with
// its state in a fresh file. Either way the test sees what traffic sees
// (the committed filters), can inject faults, and the state is a scratch
// file under the system temp folder.
//
// Thread-safety: one object per test, used from the test's thread; it
// changes process-wide settings (the engine, an environment variable), so
// tests using it must not run in parallel within one process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/firewall/wfp_store.h"
#include "testing/scratch_dir.h"

namespace kestrom::testing {

class FilterEngineStandIn {
 public:
  FilterEngineStandIn();
  ~FilterEngineStandIn();
  FilterEngineStandIn(const FilterEngineStandIn&) = delete;
  FilterEngineStandIn& operator=(const FilterEngineStandIn&) = delete;

  // What traffic sees now.
  std::vector<platform::wfp::StoredFilter> Committed() const;
  bool HasProvider() const;
  bool HasSublayer() const;
  // Faults in the text form of platform::wfp::ParseFaults ("" for none).
  void Fail(const std::string& faults);
  // An inbound TCP connection attempt reaching the engine (see
  // FilterStore::Knock); under Wine it is taken when the agent next reads
  // the net events.
  void Knock(const std::string& remote, uint16_t local_port, int64_t time);
  // The in-process store (POSIX build only; null in the Windows build).
  std::shared_ptr<platform::wfp::FilterStore> store() const { return store_; }
  const std::string& state_path() const { return path_; }

 private:
  std::unique_ptr<ScratchDir> scratch_;
  std::string path_;
  std::shared_ptr<platform::wfp::FilterStore> store_;
};

}  // namespace kestrom::testing
