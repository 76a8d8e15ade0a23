#include "wire/service_ports.h"

#include <utility>

namespace kestrom::wire {

base::Json ServicePortsToJson(const ServicePortMap& ports) {
  base::Json j = base::Json::object();
  for (const auto& [service, list] : ports) j[service] = list;
  return j;
}

void ReadServicePorts(base::JsonReader& reader, ServicePortMap& out) {
  const base::Json* ports = reader.Raw("service_ports");
  if (ports == nullptr || ports->is_null()) return;
  if (!ports->is_object()) {
    reader.Fail("service_ports", "object");
    return;
  }
  for (auto it = ports->begin(); it != ports->end(); ++it) {
    std::vector<int64_t> list;
    if (it.value().is_array()) {
      for (const auto& p : it.value()) {
        if (p.is_number_integer()) list.push_back(p.get<int64_t>());
      }
    }
    out[it.key()] = std::move(list);
  }
}

}  // namespace kestrom::wire
