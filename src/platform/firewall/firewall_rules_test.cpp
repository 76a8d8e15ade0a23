// The rules facility's contract, once for both builds: natively against
// its POSIX stand-in, under Wine through the real COM calls against the
// stand-in hnetcfg.dll placed in the prefix (both over the stand-in store
// in a scratch folder).
#include "platform/firewall/firewall_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <initguid.h>
#include <netfw.h>
#endif

#include "base/format.h"
#include "platform/system/env_vars.h"
#include "testing/scratch_dir.h"
#include "testing/standins/system_standins.h"

namespace kestrom::platform {
namespace {

class FirewallRulesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
#ifdef _WIN32
    stand_ins_ = new testing::SystemStandIns();
    stand_ins_->PlaceFirewallCom();
#endif
  }
  static void TearDownTestSuite() {
    delete stand_ins_;
    stand_ins_ = nullptr;
  }
  void SetUp() override {
    store_ = testing::TestScratchDir() + "/state.tsv";
    SetEnv("KESTROM_FAKEFW_STATE", store_);
  }
  void TearDown() override { SetEnv("KESTROM_FAKEFW_STATE", ""); }

  std::unique_ptr<FirewallRules> Open() {
    auto s = OpenFirewallRules();
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(s.value()) : nullptr;
  }
  void Beside(const std::string& suffix, const std::string& text) {
    std::ofstream(testing::U8Path(store_ + suffix), std::ios::binary | std::ios::trunc) << text;
  }
  static FirewallRule Rule(const std::string& name, const std::string& remote) {
    FirewallRule r;
    r.name = name;
    r.description = "Managed by Brakmor (do not edit)";
    r.local_ports = "3389";
    r.remote_addresses = remote;
    return r;
  }

  static testing::SystemStandIns* stand_ins_;
  std::string store_;
};
testing::SystemStandIns* FirewallRulesTest::stand_ins_ = nullptr;

TEST_F(FirewallRulesTest, AddListChangeRemove) {
  auto rules = Open();
  ASSERT_TRUE(rules);
  FirewallRule allow = Rule("Brakmor-allow-rdp-3389-0", "2001:db8::/64");
  allow.block = false;
  ASSERT_TRUE(rules->Add(Rule("Brakmor-block-rdp-3389-0", "192.0.2.0/24,198.51.100.7")).ok());
  ASSERT_TRUE(rules->Add(allow).ok());
  ASSERT_TRUE(rules->Add(Rule("Other-block-rdp-3389-0", "203.0.113.1")).ok());

  auto listed = rules->List("Brakmor-block-");
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  FirewallRule got = listed->front();
  EXPECT_EQ(got.name, "Brakmor-block-rdp-3389-0");
  EXPECT_EQ(got.description, "Managed by Brakmor (do not edit)");
  EXPECT_TRUE(got.inbound);
  EXPECT_TRUE(got.block);
  EXPECT_EQ(got.protocol, 6);
  EXPECT_EQ(got.local_ports, "3389");
  EXPECT_TRUE(got.enabled);
  // As Windows shows them: dotted masks for IPv4.
  EXPECT_EQ(got.remote_addresses, "192.0.2.0/255.255.255.0,198.51.100.7/255.255.255.255");
  auto all = rules->List("Brakmor-");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 2u);
  EXPECT_EQ(rules->List("brakmor-")->size(), 0u) << "names compare exactly";

  ASSERT_TRUE(rules->SetRemoteAddresses("Brakmor-block-rdp-3389-0", "10.0.0.0/8").ok());
  EXPECT_EQ(rules->List("Brakmor-block-")->front().remote_addresses, "10.0.0.0/255.0.0.0");
  base::Error missing = rules->SetRemoteAddresses("Brakmor-block-rdp-3389-9", "10.0.0.1");
  EXPECT_EQ(FirewallComCode(missing), kComNotFound) << missing.message();

  EXPECT_TRUE(rules->Remove("Brakmor-block-rdp-3389-9").ok()) << "a missing name is no error";
  ASSERT_TRUE(rules->Remove("Brakmor-block-rdp-3389-0").ok());
  EXPECT_TRUE(rules->List("Brakmor-block-")->empty());
  EXPECT_EQ(rules->List("Other-")->size(), 1u);
}

TEST_F(FirewallRulesTest, LargeRulesRoundTrip) {
  std::string many;
  for (int i = 0; i < 10000; ++i) {
    many += base::Sprintf("%s2001:db8:%d::/48", many.empty() ? "" : ",", i);
  }
  auto rules = Open();
  ASSERT_TRUE(rules);
  ASSERT_TRUE(rules->Add(Rule("Brakmor-block-rdp-3389-0", many)).ok());
  auto listed = rules->List("Brakmor-block-rdp-3389-");
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().remote_addresses, many);
}

TEST_F(FirewallRulesTest, InjectedFailuresAndTheirCodes) {
  Beside(".com-fail", "add 80070005\nremove 800706BA\n");
  auto rules = Open();
  ASSERT_TRUE(rules);
  base::Error add = rules->Add(Rule("Brakmor-block-rdp-3389-0", "192.0.2.1"));
  EXPECT_EQ(FirewallComCode(add), kComAccessDenied) << add.message();
  EXPECT_EQ(add.message().rfind("firewall com: ", 0), 0u) << add.message();
  EXPECT_EQ(FirewallComCode(rules->Remove("x")), kComRpcUnavailable);
  EXPECT_TRUE(rules->List("")->empty());
  Beside(".com-fail", "open 80070422\n");
  auto refused = OpenFirewallRules();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(FirewallComCode(refused.error()), kComServiceDisabled) << refused.error().message();
}

// Writers on several threads at once, each with its own session (COM
// joined on each thread): no rule is lost, every one is complete.
TEST_F(FirewallRulesTest, ConcurrentSessionsLoseNothing) {
  const int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  std::vector<std::string> errors(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto s = OpenFirewallRules();
      if (!s.ok()) {
        errors[t] = s.error().message();
        return;
      }
      for (int i = 0; i < kEach; ++i) {
        const std::string name = base::Sprintf("Brakmor-block-t%d-3389-%d", t, i);
        base::Error err = s.value()->Add(Rule(name, base::Sprintf("10.%d.%d.0/24", t, i)));
        if (!err.ok()) errors[t] = err.message();
        if (i % 5 == 4) {
          err = s.value()->SetRemoteAddresses(name, base::Sprintf("11.%d.%d.0/24", t, i));
          if (!err.ok()) errors[t] = err.message();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  auto rules = Open();
  ASSERT_TRUE(rules);
  auto all = rules->List("Brakmor-block-t");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), static_cast<size_t>(kThreads * kEach));
  for (const auto& r : *all) {
    const int i = std::stoi(r.name.substr(r.name.rfind('-') + 1));
    EXPECT_EQ(r.remote_addresses.rfind(i % 5 == 4 ? "11." : "10.", 0), 0u) << r.name;
  }
}

#ifdef _WIN32
// The stand-in's profile answers (what the health checks read), through
// the raw interface, and no object of the stand-in outlives its caller.
TEST_F(FirewallRulesTest, StandInProfilesAndReleasedObjects) {
  Beside(".profiles", "CurrentProfileTypes 6\nFirewallEnabled 4 0\nLocalPolicyModifyState 1\n");
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  INetFwPolicy2* policy = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2,
                             reinterpret_cast<void**>(&policy)),
            S_OK);
  LONG current = 0;
  VARIANT_BOOL domain = VARIANT_FALSE, pub = VARIANT_TRUE;
  NET_FW_MODIFY_STATE modify = NET_FW_MODIFY_STATE_OK;
  EXPECT_EQ(policy->get_CurrentProfileTypes(&current), S_OK);
  EXPECT_EQ(policy->get_FirewallEnabled(NET_FW_PROFILE2_DOMAIN, &domain), S_OK);
  EXPECT_EQ(policy->get_FirewallEnabled(NET_FW_PROFILE2_PUBLIC, &pub), S_OK);
  EXPECT_EQ(policy->get_LocalPolicyModifyState(&modify), S_OK);
  EXPECT_EQ(current, 6);
  EXPECT_EQ(domain, VARIANT_TRUE);
  EXPECT_EQ(pub, VARIANT_FALSE);
  EXPECT_EQ(modify, NET_FW_MODIFY_STATE_GP_OVERRIDE);
  policy->Release();

  {
    auto rules = Open();
    ASSERT_TRUE(rules);
    ASSERT_TRUE(rules->Add(Rule("Brakmor-block-rdp-3389-0", "192.0.2.1")).ok());
    ASSERT_TRUE(rules->SetRemoteAddresses("Brakmor-block-rdp-3389-0", "192.0.2.2").ok());
    EXPECT_FALSE(rules->SetRemoteAddresses("Brakmor-block-rdp-3389-7", "192.0.2.2").ok());
    ASSERT_TRUE(rules->List("")->size() == 1);
    ASSERT_TRUE(rules->Remove("Brakmor-block-rdp-3389-0").ok());
  }
  HMODULE dll = GetModuleHandleW(L"hnetcfg.dll");
  ASSERT_NE(dll, nullptr);
  auto live = reinterpret_cast<LONG(WINAPI*)()>(
      reinterpret_cast<void*>(GetProcAddress(dll, "KestromStandInObjects")));
  ASSERT_NE(live, nullptr) << "not the stand-in hnetcfg.dll";
  EXPECT_EQ(live(), 0) << "an interface was not released";
  CoUninitialize();
}
#endif

}  // namespace
}  // namespace kestrom::platform
