#include "server/internal/vault/proxy/wire.h"

#include <gtest/gtest.h>

namespace morvalix::vault::proxy {
namespace {

using namespace std::string_literals;

std::string be(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string packet(std::uint32_t code, const std::string& rest) {
  return be(static_cast<std::uint32_t>(8 + rest.size())) + be(code) + rest;
}

TEST(ProxyStartup, Packets) {
  auto ssl = ParseStartup(packet(kSSLRequestCode, ""));
  ASSERT_TRUE(ssl) << ssl.error().message();
  EXPECT_EQ(ssl->kind, Startup::Kind::ssl);
  EXPECT_EQ(std::string(kSSLRequest), packet(kSSLRequestCode, ""));
  auto gss = ParseStartup(packet(kGSSENCRequestCode, ""));
  ASSERT_TRUE(gss);
  EXPECT_EQ(gss->kind, Startup::Kind::gssenc);

  auto start = ParseStartup(packet(kProtocol3, "user\0db-0123456789ab\0database\0app\0application_name\0\0\0"s));
  ASSERT_TRUE(start) << start.error().message();
  EXPECT_EQ(start->kind, Startup::Kind::startup);
  ASSERT_EQ(start->params.size(), 3u);
  EXPECT_EQ(start->param("user"), "db-0123456789ab");
  EXPECT_EQ(start->param("database"), "app");
  EXPECT_EQ(start->param("application_name"), "");
  EXPECT_EQ(start->param("replication"), "");
  auto none = ParseStartup(packet(kProtocol3, "\0"s));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->params.empty());

  auto cancel = ParseStartup(packet(kCancelRequestCode, be(0x01020304) + "\xaa\xbb\xcc\xdd"));
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->kind, Startup::Kind::cancel);
  EXPECT_EQ(cancel->pid, 0x01020304u);
  EXPECT_EQ(cancel->secret, "\xaa\xbb\xcc\xdd");
  EXPECT_EQ(CancelRequest(0x01020304, "\xaa\xbb\xcc\xdd"), packet(kCancelRequestCode, be(0x01020304) + "\xaa\xbb\xcc\xdd"));

  const std::string refused[] = {
      packet(196608 + 1, "\0"s),                       // protocol 3.1
      packet(1234, ""),                                // unknown request
      packet(kSSLRequestCode, "x"),                    // SSLRequest with a body
      packet(kCancelRequestCode, be(1)),               // no secret key
      packet(kProtocol3, "user\0x\0"s),                // no final zero byte
      packet(kProtocol3, "user\0x"s),                  // value not terminated
      packet(kProtocol3, "user\0x\0\0extra"s),         // bytes after the end
      packet(kProtocol3, ""),                          // empty parameter list without its zero
      be(7) + be(kProtocol3),                          // shorter than its header
      be(kMaxStartupPacket + 1) + be(kProtocol3),      // over the limit
  };
  for (const std::string& p : refused) {
    auto r = ParseStartup(p);
    ASSERT_FALSE(r) << testing::PrintToString(p);
    EXPECT_TRUE(r.error().is(ErrUnexpectedStartup));
  }
  EXPECT_FALSE(StartupLength(be(kMaxStartupPacket + 1)));
  EXPECT_EQ(StartupLength(be(kMaxStartupPacket)).value(), kMaxStartupPacket);
}

TEST(ProxyPassword, MessageAndKey) {
  auto p = ParsePassword('p', "s3cret\0"s);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "s3cret");
  EXPECT_EQ(ParsePassword('p', "\0"s).value(), "");
  EXPECT_FALSE(ParsePassword('Q', "s3cret\0"s));      // another message type
  EXPECT_FALSE(ParsePassword('p', "s3cret"));         // not terminated
  EXPECT_FALSE(ParsePassword('p', "a\0b\0"s));        // two texts
  EXPECT_EQ(BodyLength("p"s + be(11), kMaxPasswordMessage).value(), 7u);
  EXPECT_FALSE(BodyLength("p"s + be(3), kMaxPasswordMessage));
  EXPECT_FALSE(BodyLength("p"s + be(kMaxPasswordMessage + 5), kMaxPasswordMessage));

  struct Case {
    std::string password, key;
    bool want;
  };
  const Case cases[] = {
      {"abcdefghijklmnopqrstuvwx", "abcdefghijklmnopqrstuvwx", true},
      {"abcdefghijklmnopqrstuvwX", "abcdefghijklmnopqrstuvwx", false},
      {"abcdefghijkl", "abcdefghijklmnopqrstuvwx", false},  // a prefix of the key
      {"", "abcdefghijklmnopqrstuvwx", false},
      {"", "", false},  // an entry without a key admits nobody
  };
  for (const Case& c : cases) EXPECT_EQ(KeyMatches(c.password, c.key), c.want) << c.password;
}

TEST(ProxyBackendMessages, Bytes) {
  EXPECT_EQ(ErrorResponse("28P01", "no"), "E"s + be(4 + 7 + 7 + 4 + 1) + "SFATAL\0C28P01\0Mno\0\0"s);
  EXPECT_EQ(AuthenticationCleartextPassword(), "R"s + be(8) + be(3));
  EXPECT_EQ(AuthenticationOk(), "R"s + be(8) + be(0));
  EXPECT_EQ(ParameterStatus("TimeZone", "UTC"), "S"s + be(17) + "TimeZone\0UTC\0"s);
  EXPECT_EQ(BackendKeyData(0x0a0b0c0d, "\x01\x02\x03\x04"), "K"s + be(12) + be(0x0a0b0c0d) + "\x01\x02\x03\x04");
  EXPECT_EQ(ReadyForQuery('I'), "Z"s + be(5) + "I");
}

TEST(ProxyAuthRequest, Parse) {
  auto ok = ParseAuthentication('R', be(0));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->kind, AuthRequest::Kind::ok);
  EXPECT_EQ(ParseAuthentication('R', be(3)).value().kind, AuthRequest::Kind::cleartext);
  auto md5 = ParseAuthentication('R', be(5) + "\x01\x02\x03\x04");
  ASSERT_TRUE(md5);
  EXPECT_EQ(md5->kind, AuthRequest::Kind::md5);
  EXPECT_EQ(md5->md5_salt, "\x01\x02\x03\x04");
  auto sasl = ParseAuthentication('R', be(10) + "SCRAM-SHA-256-PLUS\0SCRAM-SHA-256\0\0"s);
  ASSERT_TRUE(sasl) << sasl.error().message();
  EXPECT_EQ(sasl->kind, AuthRequest::Kind::sasl);
  EXPECT_EQ(sasl->mechanisms, (std::vector<std::string>{"SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"}));
  auto more = ParseAuthentication('R', be(11) + "r=abc,s=c2FsdA==,i=4096");
  ASSERT_TRUE(more);
  EXPECT_EQ(more->kind, AuthRequest::Kind::sasl_continue);
  EXPECT_EQ(more->data, "r=abc,s=c2FsdA==,i=4096");
  auto done = ParseAuthentication('R', be(12) + "v=abc=");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->kind, AuthRequest::Kind::sasl_final);
  EXPECT_EQ(done->data, "v=abc=");

  struct Case {
    char type;
    std::string body;
  };
  const Case malformed[] = {
      {'E', be(0)},                              // not an Authentication message
      {'R', "\0\0\0"s},                          // shorter than its code
      {'R', be(0) + "x"},                        // AuthenticationOk with a body
      {'R', be(3) + "x"},
      {'R', be(5) + "\x01\x02\x03"},             // short salt
      {'R', be(5) + "\x01\x02\x03\x04\x05"},
      {'R', be(10) + "\0"s},                     // no mechanism
      {'R', be(10) + "SCRAM-SHA-256\0"s},        // list not terminated
      {'R', be(10) + "SCRAM-SHA-256"},
      {'R', be(10) + "SCRAM-SHA-256\0\0x"s},     // bytes after the list
  };
  for (const Case& c : malformed) {
    auto r = ParseAuthentication(c.type, c.body);
    ASSERT_FALSE(r) << testing::PrintToString(c.body);
    EXPECT_TRUE(r.error().is(ErrBadMessage)) << r.error().message();
  }
  for (std::uint32_t code : {2u, 7u, 8u, 9u, 13u}) {  // Kerberos, GSSAPI, its continuation, SSPI, unknown
    auto r = ParseAuthentication('R', be(code));
    ASSERT_FALSE(r) << code;
    EXPECT_TRUE(r.error().is(ErrUnsupportedAuth)) << code;
  }
}

TEST(ProxyFrontendMessages, Bytes) {
  EXPECT_EQ(PasswordMessage("s3cret"), "p"s + be(11) + "s3cret\0"s);
  EXPECT_EQ(SASLInitialResponse("SCRAM-SHA-256", "n,,n=,r=abc"),
            "p"s + be(4 + 14 + 4 + 11) + "SCRAM-SHA-256\0"s + be(11) + "n,,n=,r=abc");
  EXPECT_EQ(SASLResponse("c=biws,r=abc,p=xyz"), "p"s + be(4 + 18) + "c=biws,r=abc,p=xyz");
  // python3: u, p, s = "app", "s3cret", bytes([1, 2, 3, 4])
  //   "md5" + md5(md5((p + u).encode()).hexdigest().encode() + s).hexdigest()
  EXPECT_EQ(Md5Password("app", "s3cret", "\x01\x02\x03\x04"), "md51460f94130eb931937bbd6439ee8ab57");
  EXPECT_EQ(PasswordMessage(Md5Password("app", "s3cret", "\x01\x02\x03\x04")),
            "p"s + be(4 + 36) + "md51460f94130eb931937bbd6439ee8ab57\0"s);
}

}  // namespace
}  // namespace morvalix::vault::proxy
