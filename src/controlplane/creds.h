// The credentials a control-plane loop is built from.
//
// Thread-safety: a plain value.
#pragma once

#include <string>

namespace kestrom::controlplane {

struct Creds {
  std::string AgentID;
  std::string AgentKey;      // secret: never logged
  std::string BaseURL;       // without a trailing "/"
  std::string ServerPubHex;  // Ed25519 public key, 64 hex digits; may be empty
  std::string MachineFP;
};

}  // namespace kestrom::controlplane
