/*
 * Tests the SCRAM client in two layers. The first feeds it fixed texts: a published exchange,
 * malformed server messages, calls out of order, names to escape and Base64 edge cases. The second
 * talks to a running PostgreSQL server over a plain socket, where open sends the startup message,
 * scram drives the exchange through next_auth, and ready waits for the session. Those tests are
 * skipped when no server can be started.
 */
#include "server/internal/vault/proxy/scram.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "server/internal/vault/proxy/wire.h"
#include "tests/support/postgres.h"

namespace morvalix::vault::proxy {
namespace {

using namespace std::string_literals;

// RFC 7677 section 3.
constexpr std::string_view kNonce = "rOprNGfwEbeRWgbNEkqO";
constexpr std::string_view kServerFirst =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
constexpr std::string_view kClientFinal =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
constexpr std::string_view kServerFinal = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

// User name, password and nonce all enter the proof, so the expected texts above hold only for
// these three values together.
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
  // Every case is refused before the key derivation starts, so the loop spends no time on rounds.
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
      "r=rOprNGfwEbeRWgbNEkqOab,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=1000001",     // over the cap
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
    // A new client for each case, since ClientFinal gets past its step check only once per object.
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
  // "v=" decodes to no bytes and the text ending in "A==" to 31, so both stop at the length check.
  // The one without its '=' has 43 characters, which is no multiple of 4, so it does not decode at
  // all.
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
    // Without this step the refusal would come from the order check, with a different message.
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
  // This refusal comes from the step check, which leaves step_ as it was, so the genuine
  // server-final below is still accepted.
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
  // The prefix "n,,n=,r=" is 8 characters long; the 18 random bytes after it take 24 in Base64.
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
  // The last case names its length because a string_view made from the literal alone would stop at
  // the leading NUL. Its text also covers '+' and '/', and the cases before it cover two, one and
  // no padding characters.
  const Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                        {std::string_view("\0\xff\xfe", 3), "AP/+"}};
  for (const Case& tc : cases) {
    EXPECT_EQ(EncodeBase64(tc.bytes), tc.text);
    auto back = DecodeBase64(tc.text);
    ASSERT_TRUE(back) << tc.text;
    EXPECT_EQ(*back, tc.bytes);
  }
  // "Zm 9" has a valid length, so only the alphabet check can refuse it; "Zg=a" fails because a
  // character follows the padding.
  for (std::string_view bad : {"Zg=", "Z===", "Zg==Zg==", "Zm 9", "Zm9v\n", "Zg=a"}) {
    EXPECT_FALSE(DecodeBase64(bad)) << bad;
  }
}

// The exchange against a real server over a raw socket, as the upstream
// session will run it: the server's own check of the proof and ours of its
// signature.
class ScramRealServer : public ::testing::Test {
 protected:
  // One server is shared by the whole suite. release() hands it to a raw static pointer, so
  // TearDownTestSuite has to delete it. If the start fails, the reason is kept for SetUp to show
  // with each skip.
  static void SetUpTestSuite() {
    std::string why;
    server = testing::Postgres::Start(&why).release();
    if (server == nullptr) skip_reason = why;
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    if (server == nullptr) GTEST_SKIP() << skip_reason;
  }
  void TearDown() override {
    // Runs after a skipped SetUp too; fd is then still -1 and there is nothing to close.
    if (fd >= 0) ::close(fd);
  }

  // Connects over loopback and sends the startup message; the server's first answer is left for
  // next_auth to read.
  void open(const std::string& user) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(server->port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The s suffix keeps the embedded NULs, which a plain literal would be cut at. Of the two at
    // the end, one closes the value "app" and the other closes the parameter list.
    const std::string params = "user\0"s + user + "\0database\0app\0\0"s;
    std::string startup;
    // The length counts itself and the protocol number, 4 bytes each. For user "m5" the parameters
    // take 22 bytes, so it is 30.
    const auto len = static_cast<std::uint32_t>(8 + params.size());
    // Both numbers go out in big-endian order. A startup message has no type byte in front, unlike
    // the messages that follow it.
    for (std::uint32_t v : {len, kProtocol3}) {
      startup += {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                  static_cast<char>(v)};
    }
    send(startup + params);
  }

  // ASSERT macros return from the function they stand in, so this helper and open must return
  // void.
  void send(const std::string& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Loops because a stream read may return fewer bytes than asked for. The 10 second limit applies
  // to each wait, not to the whole read, and a closed connection gives false.
  bool read_exact(char* p, std::size_t n) {
    while (n > 0) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 10000) != 1) return false;
      const ssize_t got = ::read(fd, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  // The next message; type 0 when the connection ended or stalled.
  std::pair<char, std::string> next() {
    // One type byte and the four bytes of the length; the body is then read separately, once its
    // size is known.
    char head[5];
    if (!read_exact(head, 5)) return {0, ""};
    auto n = BodyLength(std::string_view(head, 5), 1 << 20);
    if (!n) return {0, ""};
    std::string body(*n, '\0');
    if (!read_exact(body.data(), *n)) return {0, ""};
    return {head[0], body};
  }

  Result<AuthRequest> next_auth() {
    auto [type, body] = next();
    // The raw body goes into the error text, which lets a test look for the server's error code in
    // the message.
    if (type == 'E') return fail(Error("server error: " + body));
    return ParseAuthentication(type, body);
  }

  // Runs SCRAM with `password` up to the server's last word: the error of
  // the first step that failed, ours or the server's.
  Result<void> scram(const std::string& password) {
    auto offer = next_auth();
    if (!offer) return fail(offer.error());
    if (offer->kind != AuthRequest::Kind::sasl) return fail(Error("no sasl request"));
    if (std::find(offer->mechanisms.begin(), offer->mechanisms.end(), kScramSha256) == offer->mechanisms.end()) {
      return fail(Error("scram not offered"));
    }
    auto client = ScramClient::Start(password);
    if (!client) return fail(client.error());
    send(SASLInitialResponse(kScramSha256, client->ClientFirst()));
    auto first = next_auth();
    if (!first) return fail(first.error());
    if (first->kind != AuthRequest::Kind::sasl_continue) return fail(Error("no sasl continue"));
    auto final_message = client->ClientFinal(first->data);
    if (!final_message) return fail(final_message.error());
    send(SASLResponse(*final_message));
    // A wrong password shows up here: the server answers the proof with an error message, not with
    // its signature.
    auto last = next_auth();
    if (!last) return fail(last.error());
    if (last->kind != AuthRequest::Kind::sasl_final) return fail(Error("no sasl final"));
    // The server's signature is checked before AuthenticationOk is read, so an ok from a server
    // that failed this check is not accepted.
    if (auto ok = client->VerifyServerFinal(last->data); !ok) return fail(ok.error());
    auto done = next_auth();
    if (!done) return fail(done.error());
    if (done->kind != AuthRequest::Kind::ok) return fail(Error("no authentication ok"));
    return {};
  }

  // After AuthenticationOk: the session is ready when ReadyForQuery comes.
  bool ready() {
    // What the server sends before ReadyForQuery, such as its parameter settings, is read and
    // dropped. An error message is passed over as well, and the loop then ends when the connection
    // closes or stalls.
    for (auto m = next(); m.first != 0; m = next()) {
      if (m.first == 'Z') return true;
    }
    return false;
  }

  static inline testing::Postgres* server = nullptr;
  static inline std::string skip_reason;
  // Belongs to one test, as gtest builds a new fixture object for each, while the server above is
  // shared.
  int fd = -1;
};

TEST_F(ScramRealServer, PasswordOpensTheSession) {
  open(testing::Postgres::kUser);
  auto r = scram(testing::Postgres::kPassword);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(ready());
}

TEST_F(ScramRealServer, WrongPasswordIsRefusedByTheServer) {
  open(testing::Postgres::kUser);
  auto r = scram("not-the-password");
  ASSERT_FALSE(r);
  // 28P01 is PostgreSQL's code for an invalid password. The client cannot notice the mistake
  // itself, because ClientFinal makes a well-formed proof from whatever password it is given.
  EXPECT_NE(r.error().message().find("28P01"), std::string::npos) << r.error().message();
}

TEST_F(ScramRealServer, Md5RoleOpensTheSession) {
  // The setting must come before CREATE ROLE, since the server hashes the password when the role
  // is created. With a SCRAM hash stored, the md5 rule below would lead to a SCRAM request
  // instead.
  server->psql("SET password_encryption = 'md5'; CREATE ROLE m5 LOGIN PASSWORD 'md5-pw'", "postgres");
  // Has to be in place before open connects, because the server chooses the authentication method
  // for each new connection.
  server->allow("host all m5 127.0.0.1/32 md5");
  open("m5");
  auto req = next_auth();
  ASSERT_TRUE(req) << req.error().message();
  ASSERT_EQ(req->kind, AuthRequest::Kind::md5);
  // The answer depends on the salt in this connection's request, so it can be computed only after
  // that request is read.
  send(PasswordMessage(Md5Password("m5", "md5-pw", req->md5_salt)));
  auto ok = next_auth();
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->kind, AuthRequest::Kind::ok);
  EXPECT_TRUE(ready());
}

}  // namespace
}  // namespace morvalix::vault::proxy
