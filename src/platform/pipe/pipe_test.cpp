// Contract of the control pipe, run unchanged in both builds (the Windows
// build under Wine uses a real named pipe with the service's descriptor).
#include "platform/pipe/pipe.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/util.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#endif

namespace kestrom::platform {
namespace {

using std::chrono::milliseconds;

std::string TestPipeName() {
#ifdef _WIN32
  return "\\\\.\\pipe\\kestrom-test-" + base::RandomID();
#else
  return "/tmp/kestrom-test-" + base::RandomID() + ".sock";
#endif
}

// Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE; Windows does.
bool UnderWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// Reads until `want` bytes have arrived or the stream ends.
std::string ReadAll(PipeConn& conn, size_t want) {
  std::string out;
  char buf[4096];
  while (out.size() < want) {
    base::Result<size_t> n = conn.Read(base::Context(), buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

struct Connected {
  std::unique_ptr<PipeListener> listener;
  std::unique_ptr<PipeConn> server;
  std::unique_ptr<PipeConn> client;
};

Connected Connect(const std::string& name) {
  Connected c;
  auto l = ListenPipe({.name = name});
  EXPECT_TRUE(l.ok()) << l.error().message();
  if (!l.ok()) return c;
  c.listener = std::move(l).value();
  std::thread dial([&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), milliseconds(5000));
    auto conn = DialPipe(ctx, name);
    EXPECT_TRUE(conn.ok()) << conn.error().message();
    if (conn.ok()) c.client = std::move(conn).value();
    cancel();
  });
  auto accepted = c.listener->Accept(base::Context());
  dial.join();
  EXPECT_TRUE(accepted.ok()) << accepted.error().message();
  if (accepted.ok()) c.server = std::move(accepted).value();
  return c;
}

TEST(PipeTest, BothDirectionsAndLongMessages) {
  Connected c = Connect(TestPipeName());
  ASSERT_TRUE(c.server && c.client);

  ASSERT_TRUE(c.client->Write(base::Context(), "hello\n").ok());
  EXPECT_EQ(ReadAll(*c.server, 6), "hello\n");

  // Longer than the 32 KiB pipe buffers: arrives whole, in several reads.
  std::string big(100000, 'x');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  std::thread writer([&] { EXPECT_TRUE(c.server->Write(base::Context(), big).ok()); });
  EXPECT_EQ(ReadAll(*c.client, big.size()), big);
  writer.join();
}

TEST(PipeTest, EndOfStreamWhenThePeerCloses) {
  Connected c = Connect(TestPipeName());
  ASSERT_TRUE(c.server && c.client);
  c.client.reset();
  char buf[16];
  base::Result<size_t> n = c.server->Read(base::Context(), buf, sizeof buf);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 0u);
  // Writing to a peer that has gone fails instead of hanging.
  EXPECT_FALSE(c.server->Write(base::Context(), "late\n").ok());
}

TEST(PipeTest, SecondServerOnTheSameNameIsRefused) {
  std::string name = TestPipeName();
  auto first = ListenPipe({.name = name});
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto second = ListenPipe({.name = name});
  if (second.ok() && UnderWine()) GTEST_SKIP() << "Wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE";
  ASSERT_FALSE(second.ok());
  // The first one still serves.
  std::thread dial([&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), milliseconds(5000));
    auto conn = DialPipe(ctx, name);
    EXPECT_TRUE(conn.ok()) << conn.error().message();
    cancel();
  });
  auto accepted = (*first)->Accept(base::Context());
  dial.join();
  EXPECT_TRUE(accepted.ok()) << accepted.error().message();
}

TEST(PipeTest, ListenerCanBeReopenedAfterClose) {
  std::string name = TestPipeName();
  {
    auto first = ListenPipe({.name = name});
    ASSERT_TRUE(first.ok()) << first.error().message();
  }
  auto again = ListenPipe({.name = name});
  EXPECT_TRUE(again.ok()) << again.error().message();
}

TEST(PipeTest, DialWithoutServerFailsAtOnce) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), milliseconds(5000));
  auto start = std::chrono::steady_clock::now();
  auto conn = DialPipe(ctx, TestPipeName());
  EXPECT_FALSE(conn.ok());
  EXPECT_FALSE(ctx.Done()) << "a missing pipe must not be retried until the deadline";
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(4000));
  cancel();
}

TEST(PipeTest, AcceptEndsWithTheContextOrClose) {
  auto l = ListenPipe({.name = TestPipeName()});
  ASSERT_TRUE(l.ok()) << l.error().message();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(50));
    cancel();
  });
  auto r = (*l)->Accept(ctx);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::Canceled())) << r.error().message();

  std::thread closer([&] {
    std::this_thread::sleep_for(milliseconds(50));
    (*l)->Close();
  });
  auto r2 = (*l)->Accept(base::Context());
  closer.join();
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().message(), "pipe listener closed");
}

TEST(PipeTest, ReadEndsWithTheContext) {
  Connected c = Connect(TestPipeName());
  ASSERT_TRUE(c.server && c.client);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), milliseconds(100));
  char buf[16];
  auto r = c.server->Read(ctx, buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::DeadlineExceeded())) << r.error().message();
  cancel();
}

// A client learns who runs the server before it sends anything.
TEST(PipeTest, ClientChecksTheServersIdentity) {
  Connected c = Connect(TestPipeName());
  ASSERT_TRUE(c.server && c.client);
  base::Result<std::string> me = ProcessIdentity();
  ASSERT_TRUE(me.ok()) << me.error().message();
  EXPECT_TRUE(c.client->CheckServer(*me).ok()) << c.client->CheckServer(*me).message();
#ifdef _WIN32
  const std::string other = "S-1-5-21-1004336348-1177238915-682003330-4242";
#else
  const std::string other = "4242";
#endif
  EXPECT_EQ(c.client->CheckServer(other).message(),
            "pipe server runs as " + *me + ", not as " + other);
  // The service's identity: this process passes only when it has it.
  EXPECT_EQ(c.client->CheckServer(kServiceIdentity).ok(), *me == kServiceIdentity)
      << *me << ": " << c.client->CheckServer(kServiceIdentity).message();
}

TEST(PipeTest, PeerTierOfThisProcess) {
  // The test runs as root natively and as an elevated administrator under
  // Wine: both are the top tier. The identity is read after the client has
  // written, as the server does for every request.
  Connected c = Connect(TestPipeName());
  ASSERT_TRUE(c.server && c.client);
  ASSERT_TRUE(c.client->Write(base::Context(), "x\n").ok());
  EXPECT_EQ(ReadAll(*c.server, 2), "x\n");
  base::Result<CallerTier> tier = c.server->PeerTier();
  ASSERT_TRUE(tier.ok()) << tier.error().message();
#ifdef _WIN32
  EXPECT_EQ(*tier, CallerTier::kElevated) << CallerTierName(*tier);
#else
  EXPECT_EQ(*tier, geteuid() == 0 ? CallerTier::kElevated : CallerTier::kUser)
      << CallerTierName(*tier);
#endif
}

#ifndef _WIN32
// The lower tiers need a peer with other credentials: a forked child drops
// to another user and group set, connects and writes one line.
TEST(PipeTest, PosixTiersFromPeerCredentials) {
  if (geteuid() != 0) GTEST_SKIP() << "connecting as other users needs root";
  const gid_t kAdminGid = 4242;
  struct Case {
    const char* name;
    gid_t primary;
    std::vector<gid_t> supplementary;
    CallerTier want;
  } cases[] = {
      {"plain user", 65534, {}, CallerTier::kUser},
      {"admin as primary group", kAdminGid, {}, CallerTier::kAdministrator},
      {"admin as supplementary group", 65534, {100, kAdminGid}, CallerTier::kAdministrator},
      {"other groups only", 65534, {100, 4243}, CallerTier::kUser},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string path = TestPipeName();
    auto l = ListenPipe({.name = path, .admin_group = std::to_string(kAdminGid)});
    ASSERT_TRUE(l.ok()) << l.error().message();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Only async-signal-safe calls from here on.
      if (setgroups(tc.supplementary.size(), tc.supplementary.data()) != 0 ||
          setgid(tc.primary) != 0 || setuid(65534) != 0) {
        _exit(2);
      }
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, path.c_str(), path.size());
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
      if (write(fd, "x\n", 2) != 2) _exit(4);
      char b;
      while (read(fd, &b, 1) > 0) {
      }
      _exit(0);
    }
    auto [ctx, cancel] = base::WithTimeout(base::Context(), milliseconds(5000));
    auto conn = (*l)->Accept(ctx);
    cancel();
    if (conn.ok()) {
      EXPECT_EQ(ReadAll(**conn, 2), "x\n");
      base::Result<CallerTier> tier = (*conn)->PeerTier();
      ASSERT_TRUE(tier.ok()) << tier.error().message();
      EXPECT_EQ(*tier, tc.want) << CallerTierName(*tier);
      conn->reset();
    } else {
      ADD_FAILURE() << conn.error().message();
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// The socket is open to every local user whatever the umask, its mode is
// never set through a name someone could have swapped (nothing is left of
// the private folder it is bound in), a link planted at the name is
// refused without touching what it points to, and closing removes exactly
// the socket the listener made.
TEST(PipeTest, PosixSocketModeAndFile) {
  char folder_template[] = "/tmp/kestrom-sock-XXXXXX";
  ASSERT_NE(mkdtemp(folder_template), nullptr);
  const std::string folder = folder_template;
  const std::string path = folder + "/brakmor.sock";
  auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const mode_t old_umask = umask(077);
  auto l = ListenPipe({.name = path});
  umask(old_umask);
  ASSERT_TRUE(l.ok()) << l.error().message();
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(entries(), std::vector<std::string>{"brakmor.sock"});
  l->reset();
  EXPECT_EQ(entries(), std::vector<std::string>{}) << "closing removes the socket";

  // A link at the name, towards a file only its owner may write.
  const std::string victim = folder + "/victim";
  { std::ofstream(victim) << "x"; }
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  auto refused = ListenPipe({.name = path});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "pipe \"" + path + "\": exists and is not a socket");
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(entries(), (std::vector<std::string>{"brakmor.sock", "victim"}));

  // A folder whose name leaves room for the socket's name but not for the
  // private folder inside it: refused, and nothing left behind.
  const std::string deep = folder + "/" + std::string(90 - folder.size() - 1, 'd');
  std::filesystem::create_directory(deep);
  auto too_long = ListenPipe({.name = deep + "/brakmor.sock"});
  ASSERT_FALSE(too_long.ok());
  EXPECT_TRUE(std::filesystem::is_empty(deep));
  std::filesystem::remove_all(folder);
}
#endif

}  // namespace
}  // namespace kestrom::platform
