// The "service_ports" object that enrollment and the heartbeat both carry:
// service name to its list of ports. Internal to the wire module.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"

namespace kestrom::wire {

using ServicePortMap = std::map<std::string, std::vector<int64_t>>;

// The object written with the services in their map order.
base::Json ServicePortsToJson(const ServicePortMap& ports);

// Reads "service_ports" through `reader`: absent or null leaves `out`
// empty; a value that is not an object is the reader's error; non-integer
// ports and non-array lists are skipped (a service with no valid port keeps
// an empty list).
void ReadServicePorts(base::JsonReader& reader, ServicePortMap& out);

}  // namespace kestrom::wire
