/*
 * Pins the proof to a digest computed outside this code, then shows that a changed token, nonce or
 * proof is refused and that only nonces of the exact shape pass.
 */
#include "common/linkproof/linkproof.h"

#include <gtest/gtest.h>

namespace morvalix::linkproof {
namespace {

TEST(LinkProof, KnownAnswerAndChecks) {
  const std::string nonce(64, 'a');
  // openssl dgst -sha256 -hmac t0ken over the label and the nonce.
  const std::string want = "1a4b2cb52662c7bc53af3da5d0fe2818e2072014b3b6217e8219f1b57d9e4e0f";
  EXPECT_EQ(prove("t0ken", nonce), want);

  struct Case {
    std::string name;
    std::string token, nonce, proof;
    bool ok;
  };
  // Each row departs from the first in one input; the short and empty proofs end at the length
  // test, before bytes are compared.
  const std::vector<Case> cases = {
      {"the answer", "t0ken", nonce, want, true},
      {"another token", "t0ken2", nonce, want, false},
      {"another nonce", "t0ken", std::string(64, 'b'), want, false},
      {"upper-case hex", "t0ken", nonce, "F" + want.substr(1), false},
      {"cut short", "t0ken", nonce, want.substr(0, 63), false},
      {"empty", "t0ken", nonce, "", false},
      {"the token itself", "t0ken", nonce, "t0ken", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.token, c.nonce, c.proof), c.ok) << c.name;
}

TEST(LinkProof, Nonces) {
  auto a = new_nonce();
  auto b = new_nonce();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(valid_nonce(*a));
  EXPECT_NE(*a, *b);
  // One digit short, one too many, upper case, then 64 characters whose last is just past "f" or
  // would end a query parameter.
  for (std::string bad : {std::string(), std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
                          std::string(63, 'a') + "g", std::string(63, 'a') + "&"}) {
    EXPECT_FALSE(valid_nonce(bad)) << bad;
  }
}

}  // namespace
}  // namespace morvalix::linkproof
