// Inflating a gzip request body with a cap: the output is produced in
// steps and the inflation stops as soon as it passes `max_out`, so a
// small body that would inflate to gigabytes ("gzip bomb") costs at most
// the cap.
//
// Thread-safety: pure function.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrom::cabinet {

// Errors: "gzip body inflates past %d bytes", "bad gzip body".
base::Result<std::string> Gunzip(std::string_view in, size_t max_out);

}  // namespace kestrom::cabinet
