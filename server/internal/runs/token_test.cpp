/*
 * Checks run tokens for length, alphabet, uniqueness and digest, and checks how a Failure prints
 * and encodes to JSON with and without a detail.
 */
#include "server/internal/runs/token.h"

#include <gtest/gtest.h>

#include <set>

#include "server/internal/runs/records.h"

namespace morvalix::runs {
namespace {

TEST(RunToken, FortyThreeUrlSafeCharactersKnownByTheirDigest) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto t = NewToken();
    ASSERT_TRUE(t);
    ASSERT_EQ(t->size(), kTokenChars);
    EXPECT_EQ(t->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << *t;
    EXPECT_TRUE(seen.insert(*t).second) << "two runs never share a token";
  }
  // The well-known SHA-256 test vector for abc pins both the algorithm and the lowercase
  // hexadecimal form.
  EXPECT_EQ(TokenDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(TokenDigest("").size(), 64u);
}

TEST(RunFailure, PrintsAndEncodesWithoutAnEmptyDetail) {
  EXPECT_EQ((Failure{"runner_unavailable", ""}).String(), "runner_unavailable");
  EXPECT_EQ((Failure{"runner_unavailable", "no runner connected"}).String(), "runner_unavailable: no runner connected");
  EXPECT_EQ(EncodeFailure({"server_restarted", ""}), R"({"code":"server_restarted"})");
  EXPECT_EQ(EncodeFailure({"store_unavailable", "<db>"}), R"({"code":"store_unavailable","detail":"\u003cdb\u003e"})");
}

}  // namespace
}  // namespace morvalix::runs
