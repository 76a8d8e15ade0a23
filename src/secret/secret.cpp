#include "secret/secret.h"

#include "platform/crypto/seal.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"

namespace kestrom::secret {

std::string EncodeCreds(const Creds& c) {
  base::Json j = base::Json::object();
  j["agent_id"] = c.AgentID;
  j["agent_key"] = c.AgentKey;
  j["base_url"] = c.BaseURL;
  j["server_pub_hex"] = c.ServerPubHex;
  j["machine_fp"] = c.MachineFP;
  return base::DumpCompact(j);
}

base::Result<Creds> DecodeCreds(std::string_view text) {
  base::Result<base::Json> doc = base::ParseJson(text);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return base::Error::New("json: credentials are not an object");
  Creds c;
  base::JsonReader r(*doc);
  r.String("agent_id", c.AgentID);
  r.String("agent_key", c.AgentKey);
  r.String("base_url", c.BaseURL);
  r.String("server_pub_hex", c.ServerPubHex);
  r.String("machine_fp", c.MachineFP);
  if (!r.error().ok()) return r.error();
  return c;
}

base::Result<std::string> Seal(std::string_view data) { return platform::Seal(data); }
base::Result<std::string> Unseal(std::string_view sealed) { return platform::Unseal(sealed); }

Store::Store(std::string path) : path_(std::move(path)) {}

base::Result<Creds> Store::Load() {
  std::lock_guard<std::mutex> lock(mu_);
  base::Result<std::string> sealed = platform::ReadFile(path_);
  if (!sealed.ok()) {
    if (platform::IsNotFound(sealed.error())) return Creds{};
    return sealed.error();
  }
  base::Result<std::string> plain = Unseal(*sealed);
  if (!plain.ok()) return plain.error();
  return DecodeCreds(*plain);
}

base::Error Store::Save(const Creds& c) {
  if (c.AgentID.empty()) return base::Error::New(kRefuseEmpty);
  std::lock_guard<std::mutex> lock(mu_);
  base::Result<std::string> sealed = Seal(EncodeCreds(c));
  if (!sealed.ok()) return sealed.error();
  return platform::WriteFileAtomic(path_, *sealed,
                                   platform::WriteOptions{.secret = true, .posix_mode = 0600});
}

base::Error Store::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  base::Error err = platform::RemoveFile(path_);
  if (!err.ok() && platform::IsNotFound(err)) return {};
  return err;
}

bool Store::Present() {
  std::lock_guard<std::mutex> lock(mu_);
  return platform::FileExists(path_);
}

std::string EverEnrolledPath(const std::string& data_dir) {
  return platform::JoinPath(data_dir, kMarkerFileName);
}

bool EverEnrolledMarked(const std::string& data_dir) {
  return platform::FileExists(EverEnrolledPath(data_dir));
}

void MarkEverEnrolled(const std::string& data_dir) {
  if (EverEnrolledMarked(data_dir)) return;
  (void)platform::WriteFileAtomic(EverEnrolledPath(data_dir), "",
                                  platform::WriteOptions{.posix_mode = 0600});
}

EnrollmentStatus EnrollmentState(const std::string& data_dir) {
  Store store(platform::JoinPath(data_dir, kCredsFileName));
  base::Result<Creds> c = store.Load();
  if (!c.ok()) return EnrollmentStatus{false, !store.Present()};
  bool enrolled = c->Enrolled();
  if (enrolled) MarkEverEnrolled(data_dir);
  return EnrollmentStatus{enrolled, true};
}

}  // namespace kestrom::secret
