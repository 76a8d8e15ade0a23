// The Windows agent with the real cabinet, end to end under Wine: the built
// kestrom.exe runs as a service under the prefix's service manager, enrolls
// over the pipe with a token against a native `cabinet serve` over TLS
// through WinHTTP, long-polls its heartbeat, and follows an operator's
// pause and resume queued through the cabinet's operator API; the cabinet
// lists it online, and a ban it makes arrives there in its event upload.
// Before the machine trusts the cabinet's certificate, enrollment is
// refused.
//
// The cabinet is a Linux program, so this program does not start it: the
// driver scripts/lib/cabinet-wine-e2e.sh starts `cabinet serve` on loopback
// with a scratch data folder and a certificate for "localhost", makes an
// enrollment token and an operator's API token, hands them over in the
// environment (below) and stops the cabinet afterwards. Without them this
// program fails: it is never meant to pass without the cabinet.
//
// The agent trusts the cabinet's certificate the way an administrator
// would make Windows trust it: the test puts it in the machine's trusted
// root store (and takes it out again); the agent is unchanged.
#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "ipc/client.h"
#include "kestrom/service_agent_fixture.h"
#include "platform/files/paths.h"
#include "platform/http/http.h"
#include "platform/pipe/pipe.h"
#include "platform/system/env_vars.h"
#include "testing/scratch_dir.h"

namespace kestrom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Eventually;
using e2e::ServiceAgent;

// What the driver hands over.
constexpr char kURLVar[] = "KESTROM_E2E_CABINET_URL";          // https://localhost:PORT
constexpr char kTokenVar[] = "KESTROM_E2E_ENROLL_TOKEN";       // bkt_...
constexpr char kAPITokenVar[] = "KESTROM_E2E_API_TOKEN";       // kpt_... (an administrator's)
constexpr char kCertVar[] = "KESTROM_E2E_CABINET_CERT_PEM";    // the certificate to trust

std::string FailedRdpLogon(const std::string& ip) {
  return "<Event><System><EventID>4625</EventID></System><EventData>"
         "<Data Name='TargetUserName'>administrator</Data>"
         "<Data Name='LogonType'>10</Data><Data Name='IpAddress'>" +
         ip + "</Data></EventData></Event>\n";
}

// A certificate in the local machine's trusted root store while this lives.
// Every change is written to the registry, where every other process (the
// service) reads the store, before this goes on: Wine's registry store
// writes an addition when closed, a deletion only on a forced commit.
class TrustedRoot {
 public:
  explicit TrustedRoot(const std::string& pem) {
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                              nullptr, &size, nullptr, nullptr)) {
      error_ = "the certificate is not PEM: " + std::to_string(GetLastError());
      return;
    }
    der_.resize(size);
    if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                              der_.data(), &size, nullptr, nullptr)) {
      error_ = "the certificate is not PEM: " + std::to_string(GetLastError());
      return;
    }
    der_.resize(size);
    HCERTSTORE store = OpenRoot();
    if (store == nullptr) {
      error_ = "cannot open the machine's root store: " + std::to_string(GetLastError());
      return;
    }
    if (CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der_.data(), size,
                                         CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      added_ = true;
    } else {
      error_ = "cannot add the certificate: " + std::to_string(GetLastError());
    }
    CertCloseStore(store, 0);
  }
  ~TrustedRoot() {
    if (!added_) return;
    HCERTSTORE store = OpenRoot();
    if (store == nullptr) {
      ADD_FAILURE() << "cannot open the machine's root store: " << GetLastError();
      return;
    }
    PCCERT_CONTEXT found = Find(store);
    // Deleting frees the context it is given. Wine's registry store writes
    // a deletion only when a commit is forced.
    EXPECT_TRUE(found != nullptr && CertDeleteCertificateFromStore(found))
        << "cannot delete the certificate: " << GetLastError();
    EXPECT_TRUE(CertControlStore(store, CERT_STORE_CTRL_COMMIT_FORCE_FLAG, CERT_STORE_CTRL_COMMIT,
                                 nullptr))
        << GetLastError();
    CertCloseStore(store, 0);
    // Read back from the registry: gone for every process.
    store = OpenRoot();
    if (store == nullptr) {
      ADD_FAILURE() << "cannot open the machine's root store again: " << GetLastError();
      return;
    }
    found = Find(store);
    EXPECT_EQ(found, nullptr) << "the certificate stays in the root store";
    if (found != nullptr) CertFreeCertificateContext(found);
    CertCloseStore(store, 0);
  }
  TrustedRoot(const TrustedRoot&) = delete;
  TrustedRoot& operator=(const TrustedRoot&) = delete;

  const std::string& error() const { return error_; }

 private:
  // The machine's own root store, as kept in the registry.
  static HCERTSTORE OpenRoot() {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE,
                         L"ROOT");
  }
  // This certificate in `store`, or null.
  PCCERT_CONTEXT Find(HCERTSTORE store) const {
    PCCERT_CONTEXT mine = CertCreateCertificateContext(X509_ASN_ENCODING, der_.data(),
                                                       static_cast<DWORD>(der_.size()));
    if (mine == nullptr) return nullptr;
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, mine, nullptr);
    CertFreeCertificateContext(mine);
    return found;
  }

  std::vector<BYTE> der_;
  bool added_ = false;
  std::string error_;
};

class CabinetWineEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* var : {kURLVar, kTokenVar, kAPITokenVar, kCertVar}) {
      std::string value = platform::GetEnv(var).value_or("");
      ASSERT_FALSE(value.empty()) << var << " is not set: this test runs through "
                                  << "scripts/lib/cabinet-wine-e2e.sh, which starts the cabinet";
    }
    url_ = *platform::GetEnv(kURLVar);
    token_ = *platform::GetEnv(kTokenVar);
    api_token_ = *platform::GetEnv(kAPITokenVar);
    cert_pem_ = *platform::GetEnv(kCertVar);

    dir_ = fs::path(::kestrom::testing::TestScratchDir()) / "cabinet-wine-e2e";
    fs::create_directories(dir_ / "events");
    const std::string exe_name = std::string("kestrom") + platform::kExeSuffix;
    fs::copy_file(e2e::U8Path(platform::JoinPath(platform::ExecutableDir(), exe_name)),
                  dir_ / exe_name);
    std::ofstream(dir_ / "events" / "Security.xml", std::ios::binary);  // the channel exists
    agent_ = std::make_unique<ServiceAgent>((dir_ / exe_name).string(), (dir_ / "events").string());
  }

  // The machine trusts the cabinet's certificate from now on.
  void TrustCabinet() {
    root_ = std::make_unique<TrustedRoot>(cert_pem_);
    ASSERT_EQ(root_->error(), "");
  }

  void TearDown() override {
    agent_.reset();  // the service stopped and deleted
    root_.reset();   // the certificate out of the store
  }

  // One call of the cabinet's operator API as the driver's administrator;
  // the answer's JSON, or null (and a failure) when it did not answer 200.
  base::Json Api(const std::string& method, const std::string& path,
                 const std::optional<std::string>& body = std::nullopt) {
    platform::HttpRequest req;
    req.method = method;
    req.url = url_ + path;
    req.headers = {{"Authorization", "Bearer " + api_token_}};
    if (body) req.headers.push_back({"Content-Type", "application/json"});
    req.body = body;
    auto res = platform::HttpClient(platform::HttpOptions{.timeout = 30s}).Do(base::Context(), req);
    if (!res.ok()) {
      ADD_FAILURE() << method << " " << path << ": " << res.error().message();
      return nullptr;
    }
    if (res->status != 200) {
      ADD_FAILURE() << method << " " << path << ": " << res->status << " " << res->body;
      return nullptr;
    }
    auto json = base::ParseJson(res->body);
    if (!json.ok()) {
      ADD_FAILURE() << method << " " << path << ": " << json.error().message();
      return nullptr;
    }
    return json.value();
  }

  // The fleet's row of `agent`, or null.
  base::Json FleetRow(const std::string& agent) {
    base::Json fleet = Api("GET", "/api/fleet");
    if (!fleet.is_object() || !fleet["agents"].is_array()) return nullptr;
    for (const auto& row : fleet["agents"]) {
      if (row.value("id", "") == agent) return row;
    }
    return nullptr;
  }

  std::string url_, token_, api_token_, cert_pem_;
  std::unique_ptr<TrustedRoot> root_;
  fs::path dir_;
  std::unique_ptr<ServiceAgent> agent_;
};

// A cabinet whose certificate the machine does not trust is refused before
// anything is sent: the agent stays unenrolled and the token unspent.
TEST_F(CabinetWineEndToEndTest, ACabinetTheMachineDoesNotTrustIsRefused) {
  ASSERT_NO_FATAL_FAILURE(agent_->Start());
  auto identity = platform::ProcessIdentity();
  ASSERT_TRUE(identity.ok()) << identity.error().message();
  ipc::Client client(agent_->PipeName(), *identity);
  ASSERT_TRUE(Eventually([&] { return client.GetStatus().ok(); })) << "the agent never answered";

  auto enrolled = client.Enroll(token_, url_);
  ASSERT_FALSE(enrolled.ok()) << "enrolled with an untrusted cabinet as " << enrolled->agent_id;
  std::cout << "refused: " << enrolled.error().message() << "\n";
  auto st = client.GetStatus();
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(st->enrolled);

  ASSERT_NO_FATAL_FAILURE(TrustCabinet());  // for this process's look at the fleet
  base::Json fleet = Api("GET", "/api/fleet");
  ASSERT_TRUE(fleet.is_object() && fleet["agents"].is_array()) << base::Dump(fleet);
  EXPECT_TRUE(fleet["agents"].empty()) << base::Dump(fleet);
  ASSERT_NO_FATAL_FAILURE(agent_->Stop());
}

TEST_F(CabinetWineEndToEndTest, TheServiceEnrollsOverWinHTTPAndFollowsTheOperator) {
  ASSERT_NO_FATAL_FAILURE(TrustCabinet());
  // The certificate is trusted: this process reaches the cabinet.
  {
    platform::HttpRequest req;
    req.url = url_ + "/healthz";
    auto res = platform::HttpClient(platform::HttpOptions{.timeout = 30s}).Do(base::Context(), req);
    ASSERT_TRUE(res.ok()) << res.error().message();
    ASSERT_EQ(res->status, 200) << res->body;
  }
  ASSERT_NO_FATAL_FAILURE(agent_->Start());
  auto identity = platform::ProcessIdentity();
  ASSERT_TRUE(identity.ok()) << identity.error().message();
  ipc::Client client(agent_->PipeName(), *identity);
  ASSERT_TRUE(Eventually([&] { return client.GetStatus().ok(); })) << "the agent never answered";

  // Enrollment over TLS, from inside the running service.
  auto enrolled = client.Enroll(token_, url_);
  ASSERT_TRUE(enrolled.ok()) << enrolled.error().message();
  const std::string agent = enrolled->agent_id;
  ASSERT_TRUE(agent.starts_with("ag-")) << agent;

  // Its first heartbeat makes it online; the next ones are held by the
  // cabinet until there is something to say.
  ASSERT_TRUE(Eventually([&] {
    base::Json row = FleetRow(agent);
    return row.is_object() && row.value("online", false);
  })) << "the cabinet never listed the agent online";

  // A pause queued by the operator reaches the held heartbeat at once.
  const auto queued = std::chrono::steady_clock::now();
  base::Json paused = Api("POST", "/api/agents/" + agent + "/actions",
                          R"({"action": "pause", "minutes": 5})");
  ASSERT_TRUE(paused.is_object() && paused.value("ok", false)) << base::Dump(paused);
  ASSERT_TRUE(Eventually([&] {
    auto st = client.GetStatus();
    return st.ok() && st->paused && st->state == "paused";
  })) << "the pause never reached the agent";
  const auto took = std::chrono::steady_clock::now() - queued;
  std::cout << "pause reached the agent in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  // The cabinet holds a heartbeat 25 s: a command that waited for the next
  // beat after a full hold would take longer. Generous for a busy machine.
  EXPECT_LT(took, 20s);

  Api("POST", "/api/agents/" + agent + "/actions", R"({"action": "resume"})");
  ASSERT_TRUE(Eventually([&] {
    auto st = client.GetStatus();
    return st.ok() && !st->paused && st->state == "protected";
  })) << "the resume never reached the agent";

  // Six failed logons: banned on the machine, and the ban uploaded to the
  // cabinet, which keeps it with the agent.
  {
    std::string six;
    for (int i = 0; i < 6; ++i) six += FailedRdpLogon("203.0.113.10");
    std::ofstream(dir_ / "events" / "Security.xml", std::ios::binary | std::ios::app) << six;
  }
  ASSERT_TRUE(Eventually([&] {
    auto st = client.GetStatus();
    return st.ok() && st->banned_total == 1;
  })) << "no ban was counted";
  ASSERT_TRUE(Eventually(
      [&] {
        base::Json detail = Api("GET", "/api/agents/" + agent);
        if (!detail.is_object() || !detail["events"].is_array()) return false;
        for (const auto& ev : detail["events"]) {
          if (ev.value("cidr", "") == "203.0.113.0/24") return true;
        }
        return false;
      },
      180s))
      << "the ban never arrived at the cabinet";

  ASSERT_NO_FATAL_FAILURE(agent_->Stop());
}

}  // namespace
}  // namespace kestrom
