// Test helper: saves SampleSnapshot(first), SampleSnapshot(first + 1), ...
// to the given state file for ever, until it is killed. The state module's
// crash test kills it at random moments and checks what is left on disk.
//
// Usage: state_writer <path> <first version>
#include <cstdio>
#include <cstdlib>

#include "state/state.h"
#include "testing/state_writer/sample_snapshot.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: state_writer <path> <first version>\n");
    return 2;
  }
  kestrom::state::Store store(argv[1]);
  for (int64_t n = std::atoll(argv[2]);; ++n) {
    kestrom::base::Error err = store.Save(kestrom::testing::SampleSnapshot(n));
    if (!err.ok()) {
      std::fprintf(stderr, "%s\n", err.message().c_str());
      return 1;
    }
  }
}
