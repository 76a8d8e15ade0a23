// The machine facts are readable in both builds (Wine creates a machine
// GUID in its registry; Linux hosts have /etc/machine-id).
#include "platform/system/host.h"

#include <gtest/gtest.h>

#include "base/util.h"

namespace kestrom::platform {
namespace {

TEST(HostTest, NameAndMachineIdAreStableAndClean) {
  std::string name = HostName();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name, HostName());
  std::string id = MachineGUID();
  EXPECT_EQ(id, MachineGUID());
  EXPECT_EQ(base::TrimSpace(id), id);
  EXPECT_EQ(id.find('\0'), std::string::npos);
}

// The user this process runs as has a name (the cabinet's command line
// records its changes under it); it never carries a terminator or a
// trailing blank.
TEST(HostTest, UserNameIsTheProcessUsers) {
  const std::string user = UserName();
  EXPECT_FALSE(user.empty());
  EXPECT_EQ(user, UserName());
  EXPECT_EQ(user.find('\0'), std::string::npos);
  EXPECT_EQ(base::TrimSpace(user), user);
}

}  // namespace
}  // namespace kestrom::platform
