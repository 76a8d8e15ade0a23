// Black-box tests of the built executable.
#include <gtest/gtest.h>

#include "base/format.h"
#include "build_settings.h"
#include "platform/console.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace kestrom {
namespace {

std::string Kestrom() {
  return platform::JoinPath(platform::ExecutableDir(), std::string("kestrom") + platform::kExeSuffix);
}

TEST(KestromBinaryTest, VersionLine) {
  std::string want = base::Sprintf("kestrom %s (%s/%s)\n", build::kVersion, platform::kOSName,
                                   platform::kArchName);
  for (const char* arg : {"-v", "version", "--version"}) {
    platform::RunResult r = platform::RunProcess(base::Context(), Kestrom(), {arg});
    EXPECT_TRUE(r.error.ok()) << arg << ": " << r.error.message();
    EXPECT_EQ(r.output, want) << arg;
  }
  EXPECT_EQ(std::string(build::kVersion), "1.2.3");
}

}  // namespace
}  // namespace kestrom
