/*
 * Checks the form and distinctness of generated secrets, and the encoding and the challenge
 * against fixed expected values.
 */
#include "apps/desktop/src/account/pkce.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>

namespace morvalix::desktop::account::pkce {
namespace {

TEST(AccountPkce, SecretsAre43Base64urlCharactersAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    auto s = secret();
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(RE2::FullMatch(*s, "[A-Za-z0-9_-]{43}")) << *s;
    seen.insert(*s);
  }
  EXPECT_EQ(seen.size(), 16u);
}

TEST(AccountPkce, TheChallengeIsTheS256OfTheVerifier) {
  // RFC 7636, appendix B.
  EXPECT_EQ(challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // These 24 bits split into 62, 63, 63 and 62, so both substituted characters appear; the two
  // bytes below leave one '=' to strip.
  const unsigned char bytes[] = {0xfb, 0xff, 0xfe};
  EXPECT_EQ(base64url(bytes), "-__-");
  const unsigned char two[] = {0x61, 0x62};
  EXPECT_EQ(base64url(two), "YWI");
}

}  // namespace
}  // namespace morvalix::desktop::account::pkce
