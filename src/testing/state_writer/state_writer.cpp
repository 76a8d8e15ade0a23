// Test helper: saves SampleSnapshot(first), SampleSnapshot(first + 1), ...
// to the given state file, for ever (until it is killed) or `count` times.
// The state module's tests kill it at random moments, or run two at once on
// one file, and check what is left on disk.
//
// Usage: state_writer <path> <first version> [<count>]
#include <cstdio>
#include <cstdlib>

#include "state/state.h"
#include "testing/state_writer/sample_snapshot.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: state_writer <path> <first version> [<count>]\n");
    return 2;
  }
  kestrom::state::Store store(argv[1]);
  const int64_t first = std::atoll(argv[2]);
  const int64_t count = argc == 4 ? std::atoll(argv[3]) : -1;
  for (int64_t n = first; count < 0 || n < first + count; ++n) {
    kestrom::base::Error err = store.Save(kestrom::testing::SampleSnapshot(n));
    if (!err.ok()) {
      std::fprintf(stderr, "%s\n", err.message().c_str());
      return 1;
    }
  }
  return 0;
}
