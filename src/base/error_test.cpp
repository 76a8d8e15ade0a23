#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace kestrom::base {
namespace {

struct HTTPStatus {
  int code;
};

TEST(ErrorTest, WrappingKeepsTextAndInnermostCause) {
  Error root = Error::WithDetail("server status 401", HTTPStatus{401});
  Error wrapped = Error::Wrap("enroll", Error::Wrap("post", root));
  EXPECT_EQ(wrapped.message(), "enroll: post: server status 401");
  EXPECT_TRUE(wrapped.Is(root));
  EXPECT_EQ(wrapped.innermost().message(), "server status 401");
  ASSERT_NE(wrapped.Find<HTTPStatus>(), nullptr);
  EXPECT_EQ(wrapped.Find<HTTPStatus>()->code, 401);
  EXPECT_EQ(wrapped.Find<int>(), nullptr);
  EXPECT_FALSE(wrapped.Is(Error::New("server status 401")));  // same text, other error
}

TEST(ErrorTest, ErrorfWithW) {
  Error cause = Error::New("exit status 1");
  Error e = Errorf("%w: %s", cause, "The object already exists.");
  EXPECT_EQ(e.message(), "exit status 1: The object already exists.");
  EXPECT_TRUE(e.Is(cause));
  Error outer = Errorf("netsh add rule %s: %w", "Brakmor-in-rdp-3389-0", e);
  EXPECT_EQ(outer.message(),
            "netsh add rule Brakmor-in-rdp-3389-0: exit status 1: The object already exists.");
  EXPECT_TRUE(outer.Is(cause));
  EXPECT_FALSE(Errorf("plain %v", cause).Is(cause));  // %v does not wrap
}

TEST(ErrorTest, ErrnoErrorKeepsTheCode) {
  Error e = Error::Wrap("state", ErrnoError("open /x/state.json", ENOENT));
  EXPECT_EQ(e.message(), std::string("state: open /x/state.json: ") + std::strerror(ENOENT));
  ASSERT_NE(e.Find<ErrnoCode>(), nullptr);
  EXPECT_EQ(e.Find<ErrnoCode>()->code, ENOENT);
}

TEST(ErrorTest, OkValue) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.message(), "");
  EXPECT_TRUE(Error::Wrap("x", ok).ok());
  EXPECT_TRUE(ok.Is(Error()));
}

TEST(ResultTest, ValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad = Error::New("boom");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "boom");
  EXPECT_EQ(bad.value_or(3), 3);
  Result<int> empty_error = Error();  // never silently "ok"
  EXPECT_FALSE(empty_error.ok());
}

// Reading the value of a failed result is a programming fault; it must stop
// the process with the error's text, never read an empty value.
TEST(ResultDeathTest, ValueOfAnErrorAbortsWithItsText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Result<std::string> bad = Error::Wrap("load", Error::New("no such file"));
  EXPECT_DEATH((void)bad.value(), "fatal: value of a failed result: load: no such file");
  EXPECT_DEATH((void)bad->size(), "value of a failed result");
  EXPECT_DEATH((void)*std::move(bad), "value of a failed result");
}

}  // namespace
}  // namespace kestrom::base
