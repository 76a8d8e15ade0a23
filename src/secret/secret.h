// The agent's credentials, sealed to this machine in "creds.dat", and the
// "enrolled.marker" that records that this installation was ever enrolled.
//
// "creds.dat" holds exactly the sealed (platform/crypto/seal.h: DPAPI machine
// scope on Windows) compact JSON of Creds, keys in field order, every key
// always written. It is replaced whole (platform/files/files.h) and created
// readable only by LocalSystem and Administrators on Windows, mode 0600
// elsewhere. A copy taken to another machine does not unseal.
//
// "enrolled.marker" is empty; only its existence counts. It is created the
// first time EnrollmentState sees valid credentials and never removed here.
//
// Thread-safety: a Store serialises its own operations with its lock;
// different Stores for the same file are not serialised against each
// other, but a reader always sees a whole file. The free functions may be
// called from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "identity/identity.h"

namespace kestrom::secret {

// File names in the data directory.
inline constexpr const auto& kCredsFileName = identity::kCredsFileName;
inline constexpr const auto& kMarkerFileName = identity::kMarkerFileName;

// The refusal of Store::Save for credentials without an agent id.
inline constexpr char kRefuseEmpty[] = "refusing to persist empty credentials";

struct Creds {
  std::string AgentID;       // "agent_id", sent as X-Agent-Id
  std::string AgentKey;      // "agent_key", sent as X-Agent-Key (secret)
  std::string BaseURL;       // "base_url", without a trailing "/"
  std::string ServerPubHex;  // "server_pub_hex", Ed25519 key in hex, may be empty
  std::string MachineFP;     // "machine_fp", the fingerprint enrolled with

  // True when AgentID and BaseURL are both set (the agent key is not
  // part of the test).
  bool Enrolled() const { return !AgentID.empty() && !BaseURL.empty(); }
  bool operator==(const Creds&) const = default;
};

// Compact JSON with every key, in field order.
std::string EncodeCreds(const Creds& c);
// Reads Creds; absent keys stay empty, unknown keys are ignored, a
// non-string value or malformed JSON is an error. Never throws.
base::Result<Creds> DecodeCreds(std::string_view text);

// Seals bytes to this machine and back (platform::Seal / platform::Unseal):
// errors are the system's, unchanged.
base::Result<std::string> Seal(std::string_view data);
base::Result<std::string> Unseal(std::string_view sealed);

class Store {
 public:
  // `path`: the file's full path (normally kCredsFileName in the data
  // directory).
  explicit Store(std::string path);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& path() const { return path_; }

  // The saved credentials. A missing file gives empty Creds and no error;
  // a file that cannot be read, unsealed or decoded gives that error
  // unchanged (callers add their own prefix).
  base::Result<Creds> Load();
  // Seals and writes `c`. Refuses (kRefuseEmpty) credentials without an
  // agent id, writing nothing. On failure the previous file is intact.
  base::Error Save(const Creds& c);
  // Deletes the file; a missing file is no error.
  base::Error Clear();
  // True when the file exists (whether or not it can be read).
  bool Present();

 private:
  std::mutex mu_;
  const std::string path_;
};

// The marker's path in `data_dir`.
std::string EverEnrolledPath(const std::string& data_dir);
// True when the marker exists.
bool EverEnrolledMarked(const std::string& data_dir);
// Creates the marker when it is missing; a failure is ignored.
void MarkEverEnrolled(const std::string& data_dir);

struct EnrollmentStatus {
  bool enrolled = false;  // valid credentials with an agent id and a base URL
  bool known = false;     // false: "creds.dat" exists but cannot be used
  bool operator==(const EnrollmentStatus&) const = default;
};

// Reads "creds.dat" in `data_dir`: a missing file is (false, true); one that
// exists but cannot be read, unsealed or decoded is (false, false);
// otherwise (Enrolled(), true), and valid enrolled credentials create the
// marker.
EnrollmentStatus EnrollmentState(const std::string& data_dir);

}  // namespace kestrom::secret
