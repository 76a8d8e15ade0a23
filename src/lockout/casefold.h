// Case-insensitive comparison of account names by Unicode simple case
// folding (the folding of Go's strings.EqualFold), covering Latin (with the
// Latin-1, Extended-A/B and Extended Additional blocks), Greek and Cyrillic.
// Characters outside those blocks compare exactly; invalid UTF-8 bytes
// compare only with the same bytes.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace kestrom::lockout {

// Each character replaced by its fold representative (lower case where
// there is one), as UTF-8.
std::string FoldCase(std::string_view s);

bool EqualFold(std::string_view a, std::string_view b);

}  // namespace kestrom::lockout
