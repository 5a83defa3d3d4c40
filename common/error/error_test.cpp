/*
 * Checks that identity, code and record survive wrapping and joining, and that a Result gives back
 * either its value or its error. The sentinels and record types below exist only to be told apart.
 */
#include "common/error/error.h"

#include <gtest/gtest.h>

namespace morvalix {
namespace {

inline constexpr Sentinel ErrA{"a failed"};
inline constexpr Sentinel ErrB{"b failed"};

TEST(Error, WrapKeepsSentinelsAndCode) {
  // Each wrap puts its prefix in front, so the last one applied is read first.
  Error e = Error(ErrA).with_code(5).wrap("open").wrap("start");
  EXPECT_EQ(e.message(), "start: open: a failed");
  EXPECT_TRUE(e.is(ErrA));
  EXPECT_FALSE(e.is(ErrB));
  EXPECT_EQ(e.code(), 5);
  // Identity, not text: a plain error with the same words is not the sentinel.
  EXPECT_FALSE(Error("a failed").is(ErrA));
}

struct Reasons : ErrorDetail {
  std::vector<std::string> codes;
};
struct Other : ErrorDetail {};

TEST(Error, DetailTravelsThroughWrapAndJoin) {
  auto r = std::make_shared<Reasons>();
  r->codes = {"cycle", "scope_overlap"};
  Error e = Error("cycle").with_detail(r).wrap("validate").wrap("explore");
  ASSERT_NE(e.detail<Reasons>(), nullptr);
  EXPECT_EQ(e.detail<Reasons>()->codes, (std::vector<std::string>{"cycle", "scope_overlap"}));
  // The lookup goes by the record's dynamic type, so asking for another type gives null.
  EXPECT_EQ(e.detail<Other>(), nullptr);
  EXPECT_EQ(Error("plain").detail<Reasons>(), nullptr);
  // A join keeps the first record; without one it takes the second's.
  EXPECT_EQ(Error::join(e, Error("x").with_detail(std::make_shared<Other>())).detail<Other>(), nullptr);
  EXPECT_NE(Error::join(Error("x"), e).detail<Reasons>(), nullptr);
}

TEST(Error, JoinAndAlso) {
  // ErrA converts to an Error by itself, with its text as the message.
  Error j = Error::join(ErrA, Error(ErrB).wrap("x"));
  EXPECT_EQ(j.message(), "a failed\nx: b failed");
  EXPECT_TRUE(j.is(ErrA));
  EXPECT_TRUE(j.is(ErrB));
  Error m = Error("mobile").also(ErrB).with_message("mobile listener \"x\": b failed");
  // Replacing the message leaves the sentinel added by also() in place.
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
