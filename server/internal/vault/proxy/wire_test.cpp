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

}  // namespace
}  // namespace morvalix::vault::proxy
