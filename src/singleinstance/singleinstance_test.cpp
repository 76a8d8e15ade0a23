#include "singleinstance/singleinstance.h"

#include <gtest/gtest.h>

#include <cstring>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>
#endif
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/util.h"
#include "platform/files/paths.h"
#include "platform/process/named_objects.h"
#include "platform/sessions/sessions.h"
#include "platform/system/env_vars.h"
#include "testing/child/child.h"

namespace kestrom::singleinstance {
namespace {

using testing::Child;
namespace fs = std::filesystem;

std::string probePath() {
  return platform::JoinPath(platform::ExecutableDir(),
                            std::string("singleinstance_probe") + platform::kExeSuffix);
}

// The probes of this build meet only each other: on POSIX the objects live
// in a namespace of this build folder (Windows keeps them per Wine prefix).
class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetEnv("KESTROM_LOCAL_NAMESPACE",
                     base::Sprintf("t%x", static_cast<uint64_t>(
                                              std::hash<std::string>()(platform::ExecutableDir()))));
  }

  // A role name of this test alone.
  std::string role(const std::string& what) {
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
           what;
  }

  std::unique_ptr<Child> start(const std::vector<std::string>& args) {
    auto c = Child::Start(probePath(), args);
    EXPECT_NE(c, nullptr) << "cannot start " << probePath();
    return c;
  }

  // Starts a copy that holds the slot and waits until it says so.
  std::unique_ptr<Child> holder(const std::string& name, const std::string& version) {
    auto c = start({"ensure", name, version});
    if (c == nullptr) return c;
    EXPECT_TRUE(c->WaitForLine("running pid ")) << base::Join(c->lines(), "\n");
    return c;
  }
};

std::string alreadyRunning(const std::string& name, const std::string& holder_version,
                           uint32_t pid, const std::string& own) {
  return base::Sprintf("single-instance(%s): v%s already running (pid %d); this copy (v%s) exits",
                       name, holder_version, pid, own);
}

TEST(SlotTest, LayoutIsFixed) {
  unsigned char slot[kSlotSize];
  std::memset(slot, 0xAB, sizeof slot);
  writeSlot(slot, 0x01020304, "1.2.3");
  const unsigned char want_head[] = {0x04, 0x03, 0x02, 0x01, '1', '.', '2', '.', '3', 0};
  EXPECT_EQ(std::memcmp(slot, want_head, sizeof want_head), 0);
  for (size_t i = sizeof want_head; i < kSlotSize; ++i) ASSERT_EQ(slot[i], 0) << "byte " << i;
  SlotHolder h = readSlot(slot);
  EXPECT_EQ(h.pid, 0x01020304u);
  EXPECT_EQ(h.version, "1.2.3");
}

TEST(SlotTest, VersionTextCutAndRead) {
  struct Case {
    std::string written;
    std::string read;
  };
  const std::string v200 = "1." + std::string(198, '7');
  const Case cases[] = {
      {"", ""},
      {v200, v200.substr(0, 123)},
      {std::string(123, '5'), std::string(123, '5')},
      {std::string(124, '5'), std::string(123, '5')},
  };
  for (const auto& c : cases) {
    unsigned char slot[kSlotSize];
    std::memset(slot, 0xFF, sizeof slot);
    writeSlot(slot, 7, c.written);
    EXPECT_EQ(slot[kSlotSize - 1], 0);
    EXPECT_EQ(readSlot(slot).version, c.read) << c.written.size();
  }

  // Written by a copy that did not end the text: all 124 bytes count.
  unsigned char raw[kSlotSize];
  std::memset(raw, '9', sizeof raw);
  EXPECT_EQ(readSlot(raw).version, std::string(124, '9'));
  EXPECT_EQ(readSlot(raw).pid, 0x39393939u);
}

TEST(SameImageTest, Table) {
  struct Case {
    const char* own;
    const char* other;
    bool want;
  };
  const Case cases[] = {
      {R"(C:\Program Files\Brakmor\kestrom.exe)", R"(C:\Program Files\Brakmor\kestrom.exe)", true},
      {R"(C:\Program Files\Brakmor\kestrom.exe)", R"(c:\program files\brakmor\KESTROM.EXE)", true},
      {R"(C:\Program Files\Brakmor\kestrom.exe)", R"(C:\Program Files\Brakmor\kestrom.exe.old)", true},
      {R"(C:\Program Files\Brakmor\kestrom.exe)", R"(C:\PROGRAM FILES\Brakmor\Kestrom.Exe.New)", true},
      {R"(C:\Program Files\Brakmor\kestrom.exe)", R"(C:\Program Files\Brakmor\kestrom.exe2)", false},
      {R"(C:\Program Files\Brakmor\kestrom.exe)", R"(C:\Program Files\Brakmor\kestrom.ex)", false},
      {R"(C:\Program Files\Brakmor\kestrom.exe)", R"(C:\Temp\kestrom.exe)", false},
      {R"(C:\Program Files\Brakmor\kestrom.exe)", R"(C:\Program Files\Brakmor\sub\kestrom.exe)", false},
      {R"(C:\Program Files\Brakmor\kestrom.exe)", "", false},
      {R"(C:\Program Files\Brakmor\kestrom.exe)", R"(C:\Program Files\Brakmor\notepad.exe)", false},
      // The own name counts, whatever it is.
      {R"(D:\tools\agent.exe)", R"(D:\TOOLS\agent.exe.bad)", true},
      {R"(D:\tools\agent.exe)", R"(D:\tools\kestrom.exe)", false},
      {"/opt/brakmor/kestrom", "/opt/brakmor/kestrom.old", true},
      {"/opt/brakmor/kestrom", "/opt/brakmor/kestromx", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameKestromImage(c.own, c.other), c.want) << c.own << " / " << c.other;
  }
}

TEST_F(SingleInstanceTest, SameVersionTwiceSecondExits) {
  const std::string name = role("gui");
  auto first = holder(name, "1.2.3");
  ASSERT_NE(first, nullptr);

  auto second = start({"ensure", name, "1.2.3"});
  ASSERT_NE(second, nullptr);
  std::string out = second->ReadAll();
  EXPECT_EQ(second->Wait(), 0);
  EXPECT_EQ(out, alreadyRunning(name, "1.2.3", first->pid(), "1.2.3") + "\nnot running\n");

  // The first copy was left alone and still holds the slot.
  EXPECT_TRUE(platform::ProcessAlive(first->pid()));
  first->CloseStdin();
  EXPECT_TRUE(first->WaitForLine("released"));
  EXPECT_EQ(first->Wait(), 3);
}

TEST_F(SingleInstanceTest, NewerThenOlderOlderExitsAtOnce) {
  const std::string name = role("gui");
  auto newer = holder(name, "1.3.0");
  ASSERT_NE(newer, nullptr);

  for (const char* older : {"1.2.9", "1.3", "v2.0"}) {
    auto copy = start({"ensure", name, older});
    ASSERT_NE(copy, nullptr);
    std::string out = copy->ReadAll();
    EXPECT_EQ(copy->Wait(), 0);
    EXPECT_EQ(out, alreadyRunning(name, "1.3.0", newer->pid(), older) + "\nnot running\n");
  }
  EXPECT_TRUE(platform::ProcessAlive(newer->pid()));
  newer->CloseStdin();
  EXPECT_EQ(newer->Wait(), 3);
}

TEST_F(SingleInstanceTest, OlderThenNewerOlderYields) {
  const std::string name = role("gui");
  auto older = holder(name, "1.2.3");
  ASSERT_NE(older, nullptr);

  // A long exit wait: the older copy must leave through the yield signal,
  // not be ended by force.
  auto newer = start({"ensure", name, "1.3.0", "600000"});
  ASSERT_NE(newer, nullptr);
  EXPECT_TRUE(newer->WaitForLine("running pid "));
  EXPECT_EQ(newer->lines().front(),
            base::Sprintf("single-instance(%s): replacing older v1.2.3 (pid %d) with v1.3.0", name,
                          older->pid()));

  std::string out = older->ReadAll();
  EXPECT_EQ(older->Wait(), 0);
  EXPECT_EQ(out, base::Sprintf("running pid %d\n", older->pid()) + "single-instance(" + name +
                     "): a newer instance is taking over; v1.2.3 exiting\n");

  // The newer copy holds the slot now, and its watcher runs: a third, still
  // newer copy makes it yield in turn.
  auto third = start({"ensure", name, "1.4", "600000"});
  ASSERT_NE(third, nullptr);
  EXPECT_TRUE(third->WaitForLine("running pid "));
  EXPECT_TRUE(newer->WaitForLine("a newer instance is taking over; v1.3.0 exiting"));
  EXPECT_EQ(newer->Wait(), 0);
  third->CloseStdin();
  EXPECT_EQ(third->Wait(), 3);
}

TEST_F(SingleInstanceTest, HolderIgnoringYieldIsEnded) {
  const std::string name = role("gui");
  // A copy that wrote the slot but never watches the yield signal.
  auto stubborn = start({"raw", name, "self", base::HexEncode("1.0")});
  ASSERT_NE(stubborn, nullptr);
  ASSERT_TRUE(stubborn->WaitForLine("holding"));

  auto newer = start({"ensure", name, "2.0", "200"});
  ASSERT_NE(newer, nullptr);
  EXPECT_TRUE(newer->WaitForLine("running pid "));
  EXPECT_EQ(newer->lines().front(),
            base::Sprintf("single-instance(%s): replacing older v1.0 (pid %d) with v2.0", name,
                          stubborn->pid()));
  // Ended by force: not its own normal exit (3).
  EXPECT_NE(stubborn->Wait(), 3);
  EXPECT_FALSE(platform::ProcessAlive(stubborn->pid()));
  newer->CloseStdin();
  EXPECT_EQ(newer->Wait(), 3);
}

TEST_F(SingleInstanceTest, LongVersionIsCutTo123Bytes) {
  const std::string name = role("gui");
  // 200 bytes; only "1." and 121 zeros are stored, which reads as 1.0.
  const std::string v200 = "1." + std::string(121, '0') + std::string(77, '5');
  auto first = holder(name, v200);
  ASSERT_NE(first, nullptr);

  const std::string stored = v200.substr(0, 123);
  auto same = start({"ensure", name, "1.0.0"});
  ASSERT_NE(same, nullptr);
  std::string out = same->ReadAll();
  EXPECT_EQ(same->Wait(), 0);
  EXPECT_EQ(out, alreadyRunning(name, stored, first->pid(), "1.0.0") + "\nnot running\n");

  auto newer = start({"ensure", name, "1.0.1", "600000"});
  ASSERT_NE(newer, nullptr);
  EXPECT_TRUE(newer->WaitForLine("running pid "));
  EXPECT_EQ(first->Wait(), 0);
  newer->CloseStdin();
  EXPECT_EQ(newer->Wait(), 3);
}

// Slots as this copy may find them, written by hand while Ensure runs in
// this process.
TEST_F(SingleInstanceTest, ForeignSlotContents) {
  auto gone = start({"idle"});
  ASSERT_NE(gone, nullptr);
  const uint32_t dead_pid = gone->pid();
  gone->CloseStdin();
  EXPECT_EQ(gone->Wait(), 3);

  const uint32_t own = platform::CurrentProcessId();
  struct Case {
    const char* what;
    uint32_t pid;
    std::string version_bytes;  // from offset 4, up to 124 bytes
    bool want_run;
  };
  const Case cases[] = {
      // The pid is ours: a process that had our id before left it behind.
      {"own-pid", own, "99.0", true},
      {"dead-pid", dead_pid, "99.0", true},
      {"nobody", 0, "99.0", true},
      {"empty", 0, "", true},
  };
  for (const auto& c : cases) {
    const std::string name = role(c.what);
    const std::string base_name = "Local\\BrakmorKestrom-" + name;
    auto slot = platform::SharedMemory::Open(base_name + "-info", kSlotSize);
    ASSERT_TRUE(slot.ok()) << slot.error().message();
    std::memset(slot->data(), 0, kSlotSize);
    writeSlot(slot->data(), c.pid, c.version_bytes);

    std::vector<std::string> lines;
    base::Logf logf([&](const std::string& l) { lines.push_back(l); });
    EnsureResult r = Ensure(name, "1.0", logf);
    EXPECT_EQ(r.run, c.want_run) << c.what;
    EXPECT_TRUE(lines.empty()) << c.what << ": " << base::Join(lines, "\n");
    SlotHolder now = readSlot(slot->data());
    EXPECT_EQ(now.pid, own) << c.what;
    EXPECT_EQ(now.version, "1.0") << c.what;
    r.release();
  }
}

TEST_F(SingleInstanceTest, GarbageFromLiveHolder) {
  struct Case {
    const char* what;
    std::string bytes;  // from offset 4
    std::string own_version;
    bool want_run;
    std::string read_as;
  };
  const Case cases[] = {
      // No zero byte in 124: the reader takes them all.
      {"unended", std::string(124, '9'), "1.0", false, std::string(124, '9')},
      // Not a version at all: compares as 0.
      {"letters", "v9.9\xff\xfe", "0.0.1", true, "v9.9\xff\xfe"},
      {"binary", std::string("\x01\x02\x03", 3), "0", false, std::string("\x01\x02\x03", 3)},
  };
  for (const auto& c : cases) {
    const std::string name = role(c.what);
    auto live = start({"raw", name, "self", base::HexEncode(c.bytes)});
    ASSERT_NE(live, nullptr);
    ASSERT_TRUE(live->WaitForLine("holding"));

    auto copy = start({"ensure", name, c.own_version, "200"});
    ASSERT_NE(copy, nullptr);
    if (c.want_run) {
      EXPECT_TRUE(copy->WaitForLine("running pid ")) << c.what;
      EXPECT_EQ(copy->lines().front(),
                base::Sprintf("single-instance(%s): replacing older v%s (pid %d) with v%s", name,
                              c.read_as, live->pid(), c.own_version))
          << c.what;
      EXPECT_NE(live->Wait(), 3) << c.what;
      copy->CloseStdin();
      EXPECT_EQ(copy->Wait(), 3) << c.what;
    } else {
      std::string out = copy->ReadAll();
      EXPECT_EQ(copy->Wait(), 0) << c.what;
      EXPECT_EQ(out, alreadyRunning(name, c.read_as, live->pid(), c.own_version) +
                         "\nnot running\n")
          << c.what;
      live->CloseStdin();
      EXPECT_EQ(live->Wait(), 3) << c.what;
    }
  }
}

TEST_F(SingleInstanceTest, TraySweepsOnlyStaleTraysOfItsSession) {
  // Copies of the same image in this session: old trays that lost their
  // slot, and an app window, an installer and a console command started a
  // moment before the new tray, which must survive it.
  std::map<std::string, std::unique_ptr<Child>> copies;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--tray", "idle"}, {"tray", "idle"}, {"--gui", "idle"},
                                             {"install", "idle"}, {"idle"}}) {
    auto c = start(args);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->WaitForLine("idle"));
    copies[base::Join(args, " ")] = std::move(c);
  }
  if (platform::ProcessSessionId(platform::CurrentProcessId()).value_or(0) == 0) {
    GTEST_SKIP() << "this process runs in session 0, where nothing is swept";
  }

  auto tray = start({"ensure", "tray", "1.0"});
  ASSERT_NE(tray, nullptr);
  EXPECT_TRUE(tray->WaitForLine("running pid "));
  std::set<std::string> logged(tray->lines().begin(), tray->lines().end() - 1);
  EXPECT_EQ(logged, (std::set<std::string>{
                        base::Sprintf("single-instance: stopping stale copy pid %d",
                                      copies["--tray idle"]->pid()),
                        base::Sprintf("single-instance: stopping stale copy pid %d",
                                      copies["tray idle"]->pid()),
                    }));
  EXPECT_NE(copies["--tray idle"]->Wait(), 3);
  EXPECT_NE(copies["tray idle"]->Wait(), 3);
  for (const char* survivor : {"--gui idle", "install idle", "idle"}) {
    EXPECT_TRUE(platform::ProcessAlive(copies[survivor]->pid())) << survivor;
    copies[survivor]->CloseStdin();
    EXPECT_EQ(copies[survivor]->Wait(), 3) << survivor;
  }
  tray->CloseStdin();
  EXPECT_EQ(tray->Wait(), 3);
}

// The slot is writable by any process of the session: a pid it names is a
// holder only when that process runs an image of ours. A planted pid of
// another program is neither obeyed nor ended.
TEST_F(SingleInstanceTest, SlotNamingAnotherProgramIsIgnored) {
  const fs::path dir = fs::temp_directory_path() / ("kestrom-si-" + base::RandomID());
  fs::create_directories(dir);
  const fs::path other = dir / (std::string("otherprogram") + platform::kExeSuffix);
  fs::copy_file(probePath(), other);
  auto victim = Child::Start(other.string(), {"idle"});
  ASSERT_NE(victim, nullptr);
  ASSERT_TRUE(victim->WaitForLine("idle"));

  for (const char* version : {"0.1", "99.0"}) {  // older: would be ended; newer: would be obeyed
    const std::string name = role(std::string("planted-") + version);
    auto planter = start({"raw", name, std::to_string(victim->pid()), base::HexEncode(version)});
    ASSERT_NE(planter, nullptr);
    ASSERT_TRUE(planter->WaitForLine("holding"));
    planter->CloseStdin();
    EXPECT_EQ(planter->Wait(), 3);

    auto copy = start({"ensure", name, "1.0", "200"});
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->WaitForLine("running pid ")) << version;
    EXPECT_EQ(copy->lines().size(), 1u) << version << ": " << base::Join(copy->lines(), "\n");
    copy->CloseStdin();
    EXPECT_EQ(copy->Wait(), 3);
    EXPECT_TRUE(platform::ProcessAlive(victim->pid())) << version;
  }
  victim->CloseStdin();
  EXPECT_EQ(victim->Wait(), 3);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST_F(SingleInstanceTest, ManyCopiesAtOnceOneRuns) {
  const std::string name = role("gui");
  std::vector<std::unique_ptr<Child>> copies;
  for (int i = 0; i < 6; ++i) {
    copies.push_back(start({"ensure", name, "1.2.3"}));
    ASSERT_NE(copies.back(), nullptr);
  }
  int running = 0, stepped_aside = 0;
  for (auto& c : copies) {
    auto first = c->ReadLine();
    ASSERT_TRUE(first.has_value());
    if (first->starts_with("running pid ")) {
      ++running;
    } else {
      EXPECT_TRUE(c->WaitForLine("not running")) << *first;
      EXPECT_EQ(c->Wait(), 0);
      ++stepped_aside;
    }
  }
  EXPECT_EQ(running, 1);
  EXPECT_EQ(stepped_aside, 5);
}

TEST_F(SingleInstanceTest, HungLockHolderDoesNotBlockStart) {
  const std::string name = role("gui");
  auto locker = start({"lock", name});
  ASSERT_NE(locker, nullptr);
  ASSERT_TRUE(locker->WaitForLine("locked"));

  // The lock is never given up: after the wait the copy decides anyway.
  auto copy = start({"ensure", name, "1.0", "5000", "100"});
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(copy->WaitForLine("running pid ")) << base::Join(copy->lines(), "\n");
  copy->CloseStdin();
  EXPECT_EQ(copy->Wait(), 3);
  locker->CloseStdin();
  EXPECT_EQ(locker->Wait(), 3);
}

#ifndef _WIN32
// POSIX stand-in: a slot planted by another user is never read (it could
// make every tray of this user exit); the copy runs without protection.
TEST_F(SingleInstanceTest, SlotOwnedByAnotherUserIsIgnored) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant an object for another user";
  const std::string name = role("gui");
  std::string shm = base::Sprintf("/kestrom-%d-%s-Local_BrakmorKestrom-%s-info",
                                  static_cast<uint64_t>(geteuid()),
                                  *platform::GetEnv("KESTROM_LOCAL_NAMESPACE"), name);
  shm_unlink(shm.c_str());
  int fd = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, kSlotSize), 0);
  // Names a live process (this one, seen from the child) with a huge version.
  unsigned char slot[kSlotSize];
  writeSlot(slot, platform::CurrentProcessId(), "999.0");
  ASSERT_EQ(pwrite(fd, slot, sizeof slot, 0), static_cast<ssize_t>(sizeof slot));
  ASSERT_EQ(fchown(fd, 65534, 65534), 0);
  // Kept open and held, as the planting process would, so it is no stale
  // object that a new holder starts afresh.
  ASSERT_EQ(flock(fd, LOCK_SH), 0);

  auto copy = start({"ensure", name, "1.0"});
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(copy->WaitForLine("running pid ")) << base::Join(copy->lines(), "\n");
  EXPECT_EQ(copy->lines().size(), 1u) << base::Join(copy->lines(), "\n");
  copy->CloseStdin();
  EXPECT_EQ(copy->Wait(), 3);
  close(fd);
  shm_unlink(shm.c_str());
}
#endif

TEST_F(SingleInstanceTest, PulseYieldSetsAndResets) {
  const std::string name = "Local\\BrakmorKestrom-" + role("ev") + "-yield";
  auto ev = platform::NamedEvent::Open(name);
  ASSERT_TRUE(ev.ok()) << ev.error().message();
  EXPECT_EQ(ev->Wait(0), platform::WaitResult::kTimeout);
  pulseYield(name, true);
  EXPECT_EQ(ev->Wait(0), platform::WaitResult::kSignaled);
  // Manual reset: it stays set for every waiter.
  EXPECT_EQ(ev->Wait(0), platform::WaitResult::kSignaled);
  pulseYield(name, false);
  EXPECT_EQ(ev->Wait(0), platform::WaitResult::kTimeout);
}

}  // namespace
}  // namespace kestrom::singleinstance
