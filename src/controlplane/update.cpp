// The update check and installation of the control-plane loop.
#include "controlplane/update.h"

#include "base/format.h"
#include "controlplane/loop.h"

namespace kestrom::controlplane {

namespace {

const char kUnverifiedUpdates[] =
    "updates disabled: response signature verification is not configured";

}  // namespace

void Loop::updateLoop(const base::Context& ctx) {
  if (!client_->Verifies()) {
    // Without the server key an attacker on the path could announce any
    // build; nothing learnt from an unverified manifest is acted on.
    logf_(kUnverifiedUpdates);
    return;
  }
  if (ctx.WaitFor(cfg_.Timing.UpdateFirstDelay)) return;
  do {
    checkForUpdate(ctx);
  } while (!ctx.WaitFor(cfg_.UpdateInterval));
}

void Loop::checkForUpdate(const base::Context& ctx) {
  if (!client_->Verifies()) return;
  auto manifest = client_->FetchUpdateManifest(ctx);
  if (!manifest.ok()) {
    if (ctx.Done() || silencedRejection(manifest.error())) return;
    logf_("update manifest pull failed: %v", manifest.error());
    return;
  }
  const UpdateManifest& m = manifest.value();
  if (m.Version.empty() || compareVersions(m.Version, cfg_.Version) <= 0) return;
  bool is_new = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    is_new = pending_ver_ != m.Version;
    pending_ver_ = m.Version;
    pending_url_ = m.URL;
    pending_sha_ = m.SHA256;
  }
  if (!is_new) return;
  logf_("update %s available (awaiting user approval)", m.Version);
  if (cfg_.OnUpdateAvailable) cfg_.OnUpdateAvailable(m.Version);
}

std::string Loop::PendingUpdate() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_ver_;
}

base::Error Loop::ApplyPendingUpdate(const base::Context& ctx) {
  std::string version, url, sha;
  {
    std::lock_guard<std::mutex> lock(mu_);
    version = pending_ver_;
    url = pending_url_;
    sha = pending_sha_;
  }
  if (version.empty()) return base::Error::New("no update available");
  return applyUpdate(ctx, version, url, sha, false);
}

base::Error Loop::updateAgent(const base::Context& ctx, const std::string& version,
                              const std::string& url, const std::string& sha256, bool force) {
  return applyUpdate(ctx, version, url, sha256, force);
}

base::Error Loop::applyUpdate(const base::Context& ctx, const std::string& version,
                              const std::string& url, const std::string& sha256, bool force) {
  if (version.empty()) return base::Error();
  if (!force && compareVersions(version, cfg_.Version) <= 0) return base::Error();
  if (compareVersions(version, cfg_.Version) < 0) {
    // A forced update may reinstall the running version, never go back to
    // an older one: an old signed build (with its old faults) could
    // otherwise be replayed onto the agent.
    return base::Errorf("refusing forced update to %s: older than the running %s", version,
                        cfg_.Version);
  }
  if (!client_->Verifies()) return base::Error::New(kUnverifiedUpdates);
  if (!cfg_.ApplyUpdate) {
    logf_("update %s available at %s (no platform updater on this build; skipping)", version, url);
    return base::Error();
  }
  if (url.empty() || sha256.empty()) {
    return base::Error::New("update manifest missing url or sha256");
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (updating_to_ == version) return base::Error();
    updating_to_ = version;
  }
  // A failed attempt frees the version for another try; an installation of
  // another version started meanwhile keeps its mark.
  auto clear = [this, &version] {
    std::lock_guard<std::mutex> lock(mu_);
    if (updating_to_ == version) updating_to_.clear();
  };
  logf_("update: %s -> %s, downloading from %s", cfg_.Version, version, url);
  auto [dctx, cancel] = base::WithTimeout(ctx, cfg_.Timing.DownloadTimeout);
  auto bytes = client_->DownloadBinary(dctx, url);
  cancel();
  if (!bytes.ok()) {
    clear();
    return base::Errorf("download: %w", bytes.error());
  }
  if (base::Error err = VerifyBinary(sha256, bytes.value()); !err.ok()) {
    clear();
    return err;
  }
  logf_("update: verified %s (%d bytes); applying and restarting service", version,
        bytes->size());
  if (base::Error err = cfg_.ApplyUpdate(ctx, bytes.value()); !err.ok()) {
    clear();
    return err;
  }
  return base::Error();
}

}  // namespace kestrom::controlplane
