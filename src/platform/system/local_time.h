// The machine's local calendar: where the current local day began.
//
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <cstdint>

namespace kestrom::platform {

// Unix seconds of local midnight at the start of the day holding `unix`
// (the machine's time zone, daylight saving included). `unix` itself when
// the conversion fails.
int64_t LocalMidnight(int64_t unix);

}  // namespace kestrom::platform
