#include "server/internal/vault/proxy/scram.h"

#include <gtest/gtest.h>

namespace morvalix::vault::proxy {
namespace {

// RFC 7677 section 3.
constexpr std::string_view kNonce = "rOprNGfwEbeRWgbNEkqO";
constexpr std::string_view kServerFirst =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
constexpr std::string_view kClientFinal =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
constexpr std::string_view kServerFinal = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

ScramClient rfc_client() { return ScramClient("user", "pencil", std::string(kNonce)); }

TEST(Scram, Rfc7677Exchange) {
  ScramClient c = rfc_client();
  EXPECT_EQ(c.ClientFirst(), "n,,n=user,r=rOprNGfwEbeRWgbNEkqO");
  auto final_message = c.ClientFinal(kServerFirst);
  ASSERT_TRUE(final_message) << final_message.error().message();
  EXPECT_EQ(*final_message, kClientFinal);
  auto ok = c.VerifyServerFinal(kServerFinal);
  EXPECT_TRUE(ok) << ok.error().message();
}

TEST(Scram, ServerFirstRefused) {
  const std::string_view cases[] = {
      "r=XXprNGfwEbeRWgbNEkqO%hvY,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",  // another client's nonce
      "r=rOprNGfwEbeRWgbNEkqO,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",      // nothing added by the server
      "r=rOprNGfwEbeRWgbNEk,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",        // a prefix of ours
      "r=rOprNGfwEbeRWgbNEkqO\x7f,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",  // not printable
      "r=rOprNGfwEbeRWgbNEkqOab,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=0",       // zero iterations
      "r=rOprNGfwEbeRWgbNEkqOab,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=-1",
      "r=rOprNGfwEbeRWgbNEkqOab,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=",
      "r=rOprNGfwEbeRWgbNEkqOab,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096x",
      "r=rOprNGfwEbeRWgbNEkqOab,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=2147483648",  // over an int
      "r=rOprNGfwEbeRWgbNEkqOab,s=W22ZaJ0SNY7soEsUEjb6gQ=,i=4096",   // ragged base64
      "r=rOprNGfwEbeRWgbNEkqOab,s=W22ZaJ0S*Y7soEsUEjb6gQ==,i=4096",  // outside the alphabet
      "r=rOprNGfwEbeRWgbNEkqOab,s=W22Z=J0SNY7soEsUEjb6gQ==,i=4096",  // padding inside
      "r=rOprNGfwEbeRWgbNEkqOab,s=,i=4096",                          // empty salt
      "r=rOprNGfwEbeRWgbNEkqOab,i=4096",                             // no salt
      "r=rOprNGfwEbeRWgbNEkqOab,s=W22ZaJ0SNY7soEsUEjb6gQ==",         // no count
      "m=ext,r=rOprNGfwEbeRWgbNEkqOab,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",  // mandatory extension
      "e=other-error",
      "",
  };
  for (std::string_view server_first : cases) {
    ScramClient c = rfc_client();
    auto r = c.ClientFinal(server_first);
    ASSERT_FALSE(r) << server_first;
    EXPECT_TRUE(r.error().is(ErrScram)) << r.error().message();
    // A refused exchange stays refused.
    EXPECT_FALSE(c.VerifyServerFinal(kServerFinal));
  }
}

TEST(Scram, ServerFinalRefused) {
  struct Case {
    std::string_view server_final;
    std::string_view want;  // in the error message
  };
  const Case cases[] = {
      {"v=7rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=", "signature does not match"},  // one bit off
      {"v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95A==", "signature does not match"},  // too short
      {"v=", "signature does not match"},
      {"v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4", "not base64"},
      {"e=invalid-proof", "server error invalid-proof"},
      {"x=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=", "no verifier"},
  };
  for (const Case& tc : cases) {
    ScramClient c = rfc_client();
    ASSERT_TRUE(c.ClientFinal(kServerFirst));
    auto r = c.VerifyServerFinal(tc.server_final);
    ASSERT_FALSE(r) << tc.server_final;
    EXPECT_TRUE(r.error().is(ErrScram));
    EXPECT_NE(r.error().message().find(tc.want), std::string::npos) << r.error().message();
  }
}

TEST(Scram, StepsInOrder) {
  ScramClient c = rfc_client();
  EXPECT_FALSE(c.VerifyServerFinal(kServerFinal));  // before the proof was sent
  ScramClient d = rfc_client();
  ASSERT_TRUE(d.ClientFinal(kServerFirst));
  EXPECT_FALSE(d.ClientFinal(kServerFirst));  // a second server-first
  ASSERT_TRUE(d.VerifyServerFinal(kServerFinal));
  EXPECT_FALSE(d.VerifyServerFinal(kServerFinal));  // a replayed server-final
}

TEST(Scram, StartDrawsFreshNonces) {
  auto a = ScramClient::Start("pencil");
  auto b = ScramClient::Start("pencil");
  ASSERT_TRUE(a && b);
  const std::string first = a->ClientFirst();
  ASSERT_EQ(first.rfind("n,,n=,r=", 0), 0u) << first;
  const std::string nonce = first.substr(8);
  EXPECT_EQ(nonce.size(), 24u);
  for (char c : nonce) EXPECT_TRUE(c >= 0x21 && c <= 0x7e && c != ',') << first;
  EXPECT_NE(first, b->ClientFirst());
  // The server extends whatever nonce was drawn; the proof follows from it.
  auto final_message = a->ClientFinal("r=" + nonce + "srv,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096");
  ASSERT_TRUE(final_message) << final_message.error().message();
  EXPECT_EQ(final_message->rfind("c=biws,r=" + nonce + "srv,p=", 0), 0u) << *final_message;
}

TEST(Scram, UserNameEscaped) {
  ScramClient c("a=b,c", "pencil", "nonce");
  EXPECT_EQ(c.ClientFirst(), "n,,n=a=3Db=2Cc,r=nonce");
}

TEST(Scram, Base64) {
  struct Case {
    std::string_view bytes, text;
  };
  const Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                        {std::string_view("\0\xff\xfe", 3), "AP/+"}};
  for (const Case& tc : cases) {
    EXPECT_EQ(EncodeBase64(tc.bytes), tc.text);
    auto back = DecodeBase64(tc.text);
    ASSERT_TRUE(back) << tc.text;
    EXPECT_EQ(*back, tc.bytes);
  }
  for (std::string_view bad : {"Zg=", "Z===", "Zg==Zg==", "Zm 9", "Zm9v\n", "Zg=a"}) {
    EXPECT_FALSE(DecodeBase64(bad)) << bad;
  }
}

}  // namespace
}  // namespace morvalix::vault::proxy
