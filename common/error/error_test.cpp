#include "common/error/error.h"

#include <gtest/gtest.h>

namespace morvalix {
namespace {

inline constexpr Sentinel ErrA{"a failed"};
inline constexpr Sentinel ErrB{"b failed"};

TEST(Error, WrapKeepsSentinelsAndCode) {
  Error e = Error(ErrA).with_code(5).wrap("open").wrap("start");
  EXPECT_EQ(e.message(), "start: open: a failed");
  EXPECT_TRUE(e.is(ErrA));
  EXPECT_FALSE(e.is(ErrB));
  EXPECT_EQ(e.code(), 5);
  // Identity, not text: a plain error with the same words is not the sentinel.
  EXPECT_FALSE(Error("a failed").is(ErrA));
}

TEST(Error, JoinAndAlso) {
  Error j = Error::join(ErrA, Error(ErrB).wrap("x"));
  EXPECT_EQ(j.message(), "a failed\nx: b failed");
  EXPECT_TRUE(j.is(ErrA));
  EXPECT_TRUE(j.is(ErrB));
  Error m = Error("mobile").also(ErrB).with_message("mobile listener \"x\": b failed");
  EXPECT_TRUE(m.is(ErrB));
  EXPECT_EQ(m.message(), "mobile listener \"x\": b failed");
}

TEST(Error, ResultCarriesEither) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return fail(ErrA);
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  EXPECT_TRUE(f(false).error().is(ErrA));
  EXPECT_EQ(errno_error("open x", 2).message(), "open x: No such file or directory");
}

}  // namespace
}  // namespace morvalix
