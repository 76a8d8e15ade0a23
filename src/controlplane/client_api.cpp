// The loop's API over the signed request transport, and the loop's
// construction from credentials.
#include <optional>
#include <utility>

#include "base/util.h"
#include "controlplane/loop.h"
#include "transport/transport.h"

namespace kestrom::controlplane {

using namespace std::chrono_literals;

namespace {

// Overall limit per request of the HTTP client a loop makes for itself:
// longer than the heartbeat's own deadline, so a held long-poll ends by
// that deadline, not by the client's limit.
constexpr Duration kLoopRequestTimeout = 45s;

class clientAPI : public API {
 public:
  explicit clientAPI(transport::Client client) : client_(std::move(client)) {}

  bool Verifies() const override { return static_cast<bool>(client_.Verify); }

  base::Error PostJSON(const base::Context& ctx, const std::string& path, const base::Json& in,
                       base::Json* out) override {
    return client_.postJSON(ctx, path, in, into(out));
  }
  base::Error PostGzipJSON(const base::Context& ctx, const std::string& path,
                           const base::Json& in, base::Json* out) override {
    return client_.postGzipJSON(ctx, path, in, into(out));
  }
  base::Result<engine::Policy> FetchPolicy(const base::Context& ctx) override {
    return client_.FetchPolicy(ctx);
  }
  base::Result<std::vector<std::string>> FetchReputationFeed(const base::Context& ctx) override {
    return client_.FetchReputationFeed(ctx);
  }
  base::Result<std::vector<std::string>> FetchGlobalBlocklist(
      const base::Context& ctx) override {
    return client_.FetchGlobalBlocklist(ctx);
  }
  base::Result<UpdateManifest> FetchUpdateManifest(const base::Context& ctx) override {
    transport::FetchedManifest m = client_.FetchUpdateManifest(ctx);
    if (!m.error.ok()) return m.error;
    return UpdateManifest{std::move(m.Version), std::move(m.URL), std::move(m.SHA256)};
  }
  base::Result<std::string> DownloadBinary(const base::Context& ctx,
                                           const std::string& url) override {
    return client_.DownloadBinary(ctx, url);
  }

 private:
  static transport::Decoder into(base::Json* out) {
    if (out == nullptr) return nullptr;
    return [out](const base::Json& answer) {
      *out = answer;
      return base::Error();
    };
  }

  transport::Client client_;
};

}  // namespace

bool IsAuthRejected(const base::Error& err) { return transport::IsAuthRejected(err); }

std::optional<std::string> decodePub(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::optional<std::string> key = base::HexDecode(text);
  if (!key || key->size() != 32) return std::nullopt;
  return key;
}

std::shared_ptr<Loop> Loop::New(Config cfg) {
  platform::HttpClient hc = cfg.HTTPClient.value_or(
      platform::HttpClient(platform::HttpOptions{.timeout = kLoopRequestTimeout}));
  transport::Client client(hc, cfg.Creds.BaseURL, cfg.Creds.AgentID, cfg.Creds.AgentKey);
  if (std::optional<std::string> key = decodePub(cfg.Creds.ServerPubHex)) {
    client.Verify = transport::Ed25519Verifier(*key);
  }
  auto api = std::make_shared<clientAPI>(std::move(client));
  return NewWithAPI(std::move(cfg), std::move(api));
}

}  // namespace kestrom::controlplane
