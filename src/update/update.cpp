#include "update/update.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "platform/files/paths.h"
#include "platform/process/launch.h"
#include "platform/sessions/sessions.h"
#include "singleinstance/singleinstance.h"
#include "singleinstance/uisessions.h"

namespace kestrom::update {

namespace fs = std::filesystem;

namespace {

base::Error fsError(std::string_view op, const std::string& a, const std::string& b,
                    const std::error_code& ec) {
  if (b.empty()) return base::Errorf("%s %s: %s", std::string(op), a, ec.message());
  return base::Errorf("%s %s %s: %s", std::string(op), a, b, ec.message());
}

base::Error renameFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(fs::u8path(from), fs::u8path(to), ec);
  if (ec) return fsError("rename", from, to, ec);
  return base::Error();
}

// Deletes a file; a missing file is no error.
base::Error removeFile(const std::string& path) {
  std::error_code ec;
  fs::remove(fs::u8path(path), ec);
  if (ec) return fsError("remove", path, "", ec);
  return base::Error();
}

base::Error writeStaged(const std::string& path, const std::string& bytes) {
  {
    std::ofstream out(fs::u8path(path), std::ios::binary | std::ios::trunc);
    if (!out) return base::Errorf("open %s: cannot create the file", path);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) return base::Errorf("write %s: write failed", path);
  }
  std::error_code ec;
  fs::permissions(fs::u8path(path),
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace, ec);
  if (ec) return fsError("chmod", path, "", ec);
  return base::Error();
}

}  // namespace

base::Error stageAndLaunch(const std::string& exe, const std::string& bytes,
                           const Launcher& launch) {
  const std::string staged = exe + ".new";
  base::Error err = writeStaged(staged, bytes);
  if (!err.ok()) return base::Error::Wrap("stage new binary", err);
  err = launch(exe, {kHelperRole, exe, staged});
  if (!err.ok()) {
    base::Error ignored = removeFile(staged);
    (void)ignored;
    return base::Error::Wrap("launch update helper", err);
  }
  return base::Error();
}

base::Error applyUpdate(const base::Context&, const std::string& bytes) {
  std::string exe = platform::ExecutablePath();
  if (exe.empty()) {
    return base::Error::Wrap("resolve executable",
                             base::Error::New("the running executable's path is unknown"));
  }
  return stageAndLaunch(exe, bytes, [](const std::string& program,
                                       const std::vector<std::string>& args) {
    // The helper is a console tool: nothing of it is shown.
    return platform::LaunchDetachedHidden(program, args);
  });
}

base::Error checkHelperPaths(const std::string& folder, const std::string& target,
                             const std::string& staged) {
  const std::string dir = platform::FullPath(folder);
  if (dir.empty()) return base::Error::New("the executable's folder is unknown");
  for (const std::string* p : {&target, &staged}) {
    const std::string full = platform::FullPath(*p);
    const std::string_view name = singleinstance::pathBase(full);
    if (full.empty() || name.empty() || name == "." || name == ".." ||
        !platform::PathsEqual(singleinstance::pathDir(full), dir)) {
      return base::Errorf("%q is not a file in the executable's folder %q", *p, dir);
    }
  }
  if (platform::PathsEqual(platform::FullPath(target), platform::FullPath(staged))) {
    return base::Errorf("the target and the new build are the same file %q", target);
  }
  return base::Error();
}

base::Error waitState(platform::ServiceManager& scm, const std::string& service,
                      platform::ServiceState wanted, base::Duration limit, base::Duration poll) {
  const auto deadline = base::Clock::now() + limit;
  while (true) {
    auto state = scm.QueryState(service);
    if (!state.ok()) return state.error();
    if (*state == wanted) return base::Error();
    if (base::Clock::now() >= deadline) {
      return base::Errorf("timeout waiting for service state %d (now %d)",
                          static_cast<uint32_t>(wanted), static_cast<uint32_t>(*state));
    }
    base::SleepFor(base::Context::Background(), poll);
  }
}

base::Error stopServiceWait(platform::ServiceManager& scm, const std::string& service,
                            base::Duration limit, base::Duration poll) {
  auto state = scm.QueryState(service);
  if (!state.ok()) return state.error();
  if (*state != platform::ServiceState::kStopped) {
    base::Error ignored = scm.Stop(service);
    (void)ignored;
  }
  return waitState(scm, service, platform::ServiceState::kStopped, limit, poll);
}

base::Error startServiceWait(platform::ServiceManager& scm, const std::string& service,
                             base::Duration limit, base::Duration poll) {
  base::Error err = scm.Start(service);
  if (!err.ok() && !platform::IsServiceAlreadyRunning(err)) return err;
  return waitState(scm, service, platform::ServiceState::kRunning, limit, poll);
}

int runApplyUpdateHelper(const std::vector<std::string>& args, const HelperEnv& env) {
  const base::Logf& logf = env.Logf;
  if (args.size() < 2) {
    logf("internal-apply-update: expected <targetExe> <newBinPath>");
    return 2;
  }
  const std::string& target = args[0];
  const std::string& staged = args[1];
  const std::string old_path = target + ".old";
  const std::string bad_path = target + ".bad";

  // The helper renames files as the service's account: only the
  // executable's own builds, in its own folder, are ever touched.
  base::Error err = checkHelperPaths(env.Folder, target, staged);
  if (!err.ok()) {
    logf("update helper: refused: %v", err);
    return 1;
  }

  auto connected = env.Connect();
  if (!connected.ok()) {
    logf("update helper: scm connect: %v", connected.error());
    return 1;
  }
  platform::ServiceManager& scm = **connected;
  // Opening the service: it must exist and be visible to us.
  if (auto state = scm.QueryState(env.Service); !state.ok()) {
    logf("update helper: open service: %v", state.error());
    return 1;
  }

  if (env.StopUICopies) env.StopUICopies(logf);
  auto launchTrays = [&] {
    if (env.LaunchTrays) env.LaunchTrays(logf);
  };

  err = stopServiceWait(scm, env.Service, env.StopWait, env.Poll);
  if (!err.ok()) {
    logf("update helper: stop: %v", err);
    return 1;
  }

  // An old build that cannot be deleted is left to the rename to judge.
  base::Error not_removed = removeFile(old_path);
  (void)not_removed;
  err = renameFile(target, old_path);
  if (!err.ok()) {
    logf("update helper: archive current binary: %v", err);
    base::Error ignored = startServiceWait(scm, env.Service, env.StartWait, env.Poll);
    (void)ignored;
    launchTrays();
    return 1;
  }

  err = renameFile(staged, target);
  if (!err.ok()) {
    logf("update helper: install new binary: %v", err);
    base::Error ignored = renameFile(old_path, target);
    ignored = startServiceWait(scm, env.Service, env.StartWait, env.Poll);
    (void)ignored;
    launchTrays();
    return 1;
  }

  err = startServiceWait(scm, env.Service, env.StartWait, env.Poll);
  if (err.ok()) {
    // Usually fails: the helper itself runs from the archived file. The
    // next update removes it.
    base::Error ignored = removeFile(old_path);
    (void)ignored;
    launchTrays();
    logf("update helper: new build running");
    return 0;
  }

  logf("update helper: new build failed to start; rolling back");
  base::Error ignored = stopServiceWait(scm, env.Service, env.StopWait, env.Poll);
  ignored = removeFile(bad_path);
  ignored = renameFile(target, bad_path);
  (void)ignored;
  err = renameFile(old_path, target);
  if (!err.ok()) {
    logf("update helper: rollback rename failed: %v", err);
    return 1;
  }
  err = startServiceWait(scm, env.Service, env.StartWait, env.Poll);
  if (!err.ok()) {
    logf("update helper: rollback start failed: %v", err);
    return 1;
  }
  launchTrays();
  logf("update helper: rolled back to previous build");
  return 1;
}

int cmdApplyUpdateHelper(const std::vector<std::string>& args) {
  HelperEnv env;
  env.Connect = [] { return platform::ConnectServiceManager(true); };
  env.Folder = platform::ExecutableDir();
  // The app windows the update closes are opened again with the trays
  // (the page shows the new build's state).
  auto windows = std::make_shared<std::vector<uint32_t>>();
  env.StopUICopies = [windows](const base::Logf& logf) {
    *windows = singleinstance::killKestromUISessions(logf);
  };
  env.LaunchTrays = [windows](const base::Logf& logf) {
    singleinstance::launchTrayInActiveSessions(logf);
    const std::string exe = platform::ExecutablePath();
    for (uint32_t session : *windows) {
      if (!exe.empty()) singleinstance::launchWindowInSession(session, exe, logf);
    }
  };
  env.Logf = base::Logf([](const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  });
  return runApplyUpdateHelper(args, env);
}

}  // namespace kestrom::update
