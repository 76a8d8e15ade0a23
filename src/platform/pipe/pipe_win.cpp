#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "base/format.h"
#include "identity/identity.h"
#include "platform/pipe/pipe.h"
#include "platform/win_util.h"

namespace kestrom::platform {

const char* const kDefaultPipeName = identity::kPipeNameWindows;
const char* const kServiceIdentity = "S-1-5-18";

namespace {

constexpr char kAdministratorsSid[] = "S-1-5-32-544";

base::Result<std::string> SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return win::LastError("sid text");
  std::string out = win::Narrow(text);
  LocalFree(text);
  return out;
}

// The user SID of the token of process `process`.
base::Result<std::string> TokenUserOf(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return win::LastError("open process token");
  win::UniqueHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return win::LastError("token user");
  std::vector<char> buf(size);
  if (!GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) {
    return win::LastError("token user");
  }
  return SidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
}

// Network logons are denied outright; LocalSystem and Administrators get
// full access; interactive users get FILE_GENERIC_READ | FILE_GENERIC_WRITE
// without FILE_CREATE_PIPE_INSTANCE (0x4), so they can talk to the service
// but never stand up a server of their own under its name.
constexpr wchar_t kPipeSddl[] = L"D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;IU)";
constexpr DWORD kBufferSize = 32768;

// What a client asks for: read, write data and set the read mode. Asking
// for GENERIC_WRITE would include FILE_CREATE_PIPE_INSTANCE, which the
// descriptor withholds from ordinary users, and the open would fail.
constexpr DWORD kClientAccess = GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES;

std::wstring PipeName(const std::string& name) {
  return win::Widen(name.empty() ? std::string(kDefaultPipeName) : name);
}

struct IoOutcome {
  DWORD error = 0;  // 0 on success (ERROR_MORE_DATA counts as success for reads)
  DWORD bytes = 0;
};

// Waits for an overlapped operation just started on `h` (`ok`/`err` are
// what the starting call returned). Each of `ctxs` that ends cancels it.
IoOutcome FinishIo(HANDLE h, OVERLAPPED* ov, BOOL ok, DWORD err,
                   std::initializer_list<const base::Context*> ctxs) {
  IoOutcome out;
  if (!ok && err != ERROR_IO_PENDING && err != ERROR_MORE_DATA) {
    out.error = err;  // nothing was queued
    return out;
  }
  std::vector<base::Context::Registration> regs;
  for (const base::Context* c : ctxs) {
    regs.push_back(c->OnDone([h, ov] { CancelIoEx(h, ov); }));
  }
  if (!GetOverlappedResult(h, ov, &out.bytes, TRUE)) {
    out.error = GetLastError();
    if (out.error == ERROR_MORE_DATA) out.error = 0;
  }
  // The registrations go before `ov` does; a callback running right now is
  // waited for, so CancelIoEx never sees a stale OVERLAPPED.
  regs.clear();
  return out;
}

win::UniqueHandle NewEvent() { return win::UniqueHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

class WinConn : public PipeConn {
 public:
  WinConn(win::UniqueHandle h, bool server)
      : h_(std::move(h)), read_event_(NewEvent()), write_event_(NewEvent()), server_(server) {}

  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) override {
    DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    for (;;) {
      if (ctx.Done()) return ctx.Err();
      OVERLAPPED ov{};
      ov.hEvent = read_event_.get();
      BOOL ok = ReadFile(h_.get(), buf, want, nullptr, &ov);
      IoOutcome r = FinishIo(h_.get(), &ov, ok, ok ? 0 : GetLastError(), {&ctx});
      switch (r.error) {
        case 0:
          // A message of zero bytes is not the end of the stream.
          if (r.bytes == 0) continue;
          return static_cast<size_t>(r.bytes);
        case ERROR_BROKEN_PIPE:
        case ERROR_PIPE_NOT_CONNECTED:
        case ERROR_NO_DATA:
          return size_t{0};
        case ERROR_OPERATION_ABORTED:
          if (ctx.Done()) return ctx.Err();
          [[fallthrough]];
        default:
          return win::SysError("pipe read", r.error);
      }
    }
  }

  base::Error Write(const base::Context& ctx, std::string_view data) override {
    if (ctx.Done()) return ctx.Err();
    if (data.size() > 0x40000000) return base::Error::New("pipe write: message too long");
    OVERLAPPED ov{};
    ov.hEvent = write_event_.get();
    BOOL ok = WriteFile(h_.get(), data.data(), static_cast<DWORD>(data.size()), nullptr, &ov);
    IoOutcome r = FinishIo(h_.get(), &ov, ok, ok ? 0 : GetLastError(), {&ctx});
    if (r.error == ERROR_OPERATION_ABORTED && ctx.Done()) return ctx.Err();
    if (r.error != 0) return win::SysError("pipe write", r.error);
    if (r.bytes != data.size()) return base::Error::New("pipe write: short write");
    return {};
  }

  base::Error CheckServer(const std::string& expected) override {
    if (server_) return base::Error::New("pipe server identity: not a pipe client connection");
    ULONG pid = 0;
    if (!GetNamedPipeServerProcessId(h_.get(), &pid)) return win::LastError("pipe server process");
    base::Result<std::string> user = [pid]() -> base::Result<std::string> {
      win::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
      if (!process.valid()) return win::LastError("open pipe server process");
      return TokenUserOf(process.get());
    }();
    if (user.ok()) {
      if (*user != expected) {
        return base::Errorf("pipe server runs as %s, not as %s", *user, expected);
      }
      return {};
    }
    // An ordinary user may not open a LocalSystem process or its token. The
    // pipe's owner then speaks for its creator: nobody but LocalSystem and
    // administrators can give an object SYSTEM or Administrators as owner.
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD err = GetSecurityInfo(h_.get(), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                nullptr, nullptr, nullptr, &sd);
    if (err != ERROR_SUCCESS) return win::SysError("pipe owner", err);
    base::Result<std::string> owner_text = SidText(owner);
    LocalFree(sd);
    if (!owner_text.ok()) return owner_text.error();
    bool trusted = *owner_text == expected ||
                   (expected == kServiceIdentity &&
                    (*owner_text == kServiceIdentity || *owner_text == kAdministratorsSid));
    if (!trusted) {
      return base::Errorf("pipe server runs as %s, not as %s", *owner_text, expected);
    }
    return {};
  }

  base::Result<CallerTier> PeerTier() override {
    if (!server_) return base::Error::New("peer tier: not a server connection");
    if (!ImpersonateNamedPipeClient(h_.get())) return win::LastError("impersonate pipe client");
    HANDLE raw = nullptr;
    // OpenAsSelf: the token is opened with the service's own rights, which
    // works for the identification-level tokens clients hand us.
    BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw);
    DWORD open_err = opened ? 0 : GetLastError();
    if (!RevertToSelf()) {
      // Going on under the client's identity would hand it our rights.
      std::abort();
    }
    if (!opened) return win::SysError("open client token", open_err);
    win::UniqueHandle token(raw);
    return TierOfToken(token.get());
  }

  // Also used for this process's own token (ProcessTier).
  static base::Result<CallerTier> TierOfToken(HANDLE token) {
    base::Result<std::vector<char>> user = win::TokenInformation(token, TokenUser);
    if (!user.ok()) return user.error();
    if (IsWellKnownSid(reinterpret_cast<TOKEN_USER*>(user->data())->User.Sid, WinLocalSystemSid)) {
      return CallerTier::kElevated;
    }
    base::Result<std::optional<DWORD>> admins = win::AdministratorsGroupAttributes(token);
    if (!admins.ok()) return admins.error();
    if (admins->has_value()) {
      // An elevated (or UAC-less) administrator has the group enabled; a
      // filtered token keeps it for deny only, which still proves
      // membership.
      const DWORD a = **admins;
      if ((a & SE_GROUP_ENABLED) && !(a & SE_GROUP_USE_FOR_DENY_ONLY)) return CallerTier::kElevated;
      return CallerTier::kAdministrator;
    }
    return CallerTier::kUser;
  }

 private:
  win::UniqueHandle h_;
  win::UniqueHandle read_event_;  // one each, so a read and a write may overlap
  win::UniqueHandle write_event_;
  const bool server_;
};

}  // namespace

base::Result<CallerTier> ProcessTier() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return win::LastError("process token");
  win::UniqueHandle token(raw);
  return WinConn::TierOfToken(token.get());
}

namespace {

class WinListener : public PipeListener {
 public:
  WinListener(std::wstring name, PSECURITY_DESCRIPTOR sd)
      : name_(std::move(name)), sd_(sd), event_(NewEvent()) {
    std::tie(close_ctx_, close_) = base::WithCancel(base::Context());
  }

  ~WinListener() override {
    Close();
    std::lock_guard<std::mutex> lock(mu_);
    next_.reset();
    LocalFree(sd_);
  }

  base::Error CreateInstance(bool first) {
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd_, FALSE};
    DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
                      (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    DWORD pipe_mode =
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    HANDLE h = CreateNamedPipeW(name_.c_str(), open_mode, pipe_mode, PIPE_UNLIMITED_INSTANCES,
                                kBufferSize, kBufferSize, 0, &sa);
    if (h == INVALID_HANDLE_VALUE) {
      return win::LastError(base::Sprintf("create pipe %s", win::Narrow(name_)));
    }
    next_.reset(h);  // Guarded by mu_ (callers hold it or own the object alone).
    return {};
  }

  base::Result<std::unique_ptr<PipeConn>> Accept(const base::Context& ctx) override {
    HANDLE h = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return base::Error::New("pipe listener closed");
      if (!next_.valid()) {
        base::Error err = CreateInstance(false);
        if (!err.ok()) return err;
      }
      h = next_.get();
      accepting_ = true;
    }
    base::Result<std::unique_ptr<PipeConn>> result = AcceptOn(ctx, h);
    std::lock_guard<std::mutex> lock(mu_);
    accepting_ = false;
    if (closed_) {
      next_.reset();
      if (result.ok()) return base::Error::New("pipe listener closed");
      return result;
    }
    if (result.ok()) {
      // The taken instance now belongs to the connection; the next one
      // starts waiting at once so other clients are not kept busy. If it
      // cannot be created now, the next Accept tries again.
      (void)CreateInstance(false);
    }
    return result;
  }

  void Close() override {
    close_();
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    if (!accepting_) next_.reset();
  }

 private:
  base::Result<std::unique_ptr<PipeConn>> AcceptOn(const base::Context& ctx, HANDLE h) {
    for (;;) {
      if (ctx.Done()) return ctx.Err();
      if (close_ctx_.Done()) return base::Error::New("pipe listener closed");
      OVERLAPPED ov{};
      ov.hEvent = event_.get();
      BOOL ok = ConnectNamedPipe(h, &ov);
      DWORD err = ok ? 0 : GetLastError();
      if (err == ERROR_PIPE_CONNECTED) {
        err = 0;  // the client came between creation and this call
      } else {
        IoOutcome r = FinishIo(h, &ov, ok, err, {&ctx, &close_ctx_});
        err = r.error;
      }
      if (err == 0) {
        std::lock_guard<std::mutex> lock(mu_);
        return std::unique_ptr<PipeConn>(new WinConn(std::move(next_), true));
      }
      if (err == ERROR_NO_DATA) {
        // The client connected and left already; make the instance
        // available again.
        DisconnectNamedPipe(h);
        continue;
      }
      if (ctx.Done()) return ctx.Err();
      if (close_ctx_.Done()) return base::Error::New("pipe listener closed");
      return win::SysError("pipe accept", err);
    }
  }

  const std::wstring name_;
  const PSECURITY_DESCRIPTOR sd_;
  win::UniqueHandle event_;
  base::Context close_ctx_;
  base::CancelFunc close_;
  std::mutex mu_;
  win::UniqueHandle next_;  // Guarded by mu_: the instance waiting for a client.
  bool closed_ = false;     // Guarded by mu_.
  bool accepting_ = false;  // Guarded by mu_.
};

}  // namespace

base::Result<std::string> ProcessIdentity() { return TokenUserOf(GetCurrentProcess()); }

base::Result<std::unique_ptr<PipeListener>> ListenPipe(const PipeOptions& options) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSddl, SDDL_REVISION_1, &sd,
                                                            nullptr)) {
    return win::LastError("pipe security descriptor");
  }
  auto listener = std::make_unique<WinListener>(PipeName(options.name), sd);
  base::Error err = listener->CreateInstance(true);
  if (!err.ok()) return err;
  return std::unique_ptr<PipeListener>(std::move(listener));
}

base::Result<std::unique_ptr<PipeConn>> DialPipe(const base::Context& ctx, const std::string& name) {
  std::wstring wname = PipeName(name);
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    // Identification level: the service may read who we are but can never
    // act as us.
    HANDLE h = CreateFileW(wname.c_str(), kClientAccess, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                           nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      win::UniqueHandle owned(h);
      DWORD mode = PIPE_READMODE_MESSAGE;
      if (!SetNamedPipeHandleState(h, &mode, nullptr, nullptr)) {
        return win::LastError("pipe read mode");
      }
      return std::unique_ptr<PipeConn>(new WinConn(std::move(owned), false));
    }
    DWORD err = GetLastError();
    if (err != ERROR_PIPE_BUSY) {
      return win::SysError(base::Sprintf("open pipe %s", win::Narrow(wname)), err);
    }
    if (ctx.WaitFor(std::chrono::milliseconds(10))) return ctx.Err();
  }
}

}  // namespace kestrom::platform
