#include "platform/eventlog/event_log.h"

namespace kestrom::platform {

// No Event Log here: the file channels stand in for it.
std::shared_ptr<EventLog> SystemEventLog() { return FileEventLog(kDefaultEventLogDir); }

}  // namespace kestrom::platform
