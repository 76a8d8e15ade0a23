#include "wire/feeds.h"

#include <utility>

namespace kestrom::wire {

base::Json ReputationFeedToJson(const ReputationFeed& f) {
  base::Json rep = base::Json::array();
  for (const auto& e : f.Reputation) {
    base::Json entry = base::Json::object();
    entry["cidr"] = e.CIDR;
    entry["score"] = e.Score;
    rep.push_back(std::move(entry));
  }
  base::Json j = base::Json::object();
  j["cidrs"] = f.CIDRs;
  j["reputation"] = std::move(rep);
  return j;
}

base::Json CIDRListToJson(const std::vector<std::string>& cidrs) {
  base::Json j = base::Json::object();
  j["cidrs"] = cidrs;
  return j;
}

base::Json UpdateManifestToJson(const UpdateManifest& m) {
  base::Json j = base::Json::object();
  j["version"] = m.Version;
  j["url"] = m.URL;
  j["sha256"] = m.SHA256;
  return j;
}

std::string UnbanPayload(const std::string& cidr, const std::string& service) {
  base::Json j = base::Json::object();
  j["cidr"] = cidr;
  j["service"] = service;
  return base::DumpCompact(j);
}

std::string GrantPayload(const std::string& cidr, int64_t expires_at) {
  base::Json j = base::Json::object();
  j["cidr"] = cidr;
  j["expires_at"] = expires_at;
  return base::DumpCompact(j);
}

std::string RevokePayload(const std::string& cidr) {
  base::Json j = base::Json::object();
  j["cidr"] = cidr;
  return base::DumpCompact(j);
}

std::string UpdatePayload(const UpdateManifest& m, bool force) {
  base::Json j = base::Json::object();
  j["version"] = m.Version;
  j["url"] = m.URL;
  j["sha256"] = m.SHA256;
  j["force"] = force;
  return base::DumpCompact(j);
}

}  // namespace kestrom::wire
