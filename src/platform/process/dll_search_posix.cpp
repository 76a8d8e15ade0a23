#include "platform/process/dll_search.h"

namespace kestrom::platform {

base::Error RestrictDllSearch() { return {}; }

}  // namespace kestrom::platform
