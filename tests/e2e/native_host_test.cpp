// The native browser host's route on the real server: its guard, the
// handshake with a desktop and the one-desktop rule, and a stop that lets
// the desktop go.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "tests/support/http_client.h"
#include "tests/support/native_peer.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"
#include "tests/support/websocket.h"

namespace morvalix::e2e {
namespace {

using namespace std::chrono_literals;
using testing::NativePeer;
using testing::TempDir;

constexpr const char* kRoute = "/v1/browser/native-host";

// The order of the members matters: start_server uses `dir`, so it must be built first, and being
// destroyed in reverse order it outlasts `s`.
struct Server {
  Server() : s(testing::start_server(MORVALIX_SERVER_BIN, dir)) {}
  TempDir dir;
  testing::StartedServer s;
};

TEST(NativeHostRoute, TheGuardWantsTheTokenAndNoOrigin) {
  Server srv;
  const std::string bearer = "Bearer " + srv.s.token;
  // An empty `code` means that the body must be empty too, as for the accepted preflight.
  struct Case {
    std::string name, method, target;
    std::map<std::string, std::string> headers;
    int status;
    std::string code;
  };
  // The wrong token has the length of the real one, so it can't be refused for its size. A query
  // string is refused even with the right token, and a preflight needs no token but is still
  // refused when it names an origin.
  const Case cases[] = {
      {"web origin", "GET", kRoute, {{"Authorization", bearer}, {"Origin", "http://x"}}, 403, "origin_forbidden"},
      {"the app's own origin", "GET", kRoute, {{"Authorization", bearer}, {"Origin", "morvalix://localhost"}}, 403,
       "origin_forbidden"},
      {"no token", "GET", kRoute, {}, 401, "auth_missing"},
      {"wrong token", "GET", kRoute, {{"Authorization", "Bearer " + std::string(srv.s.token.size(), '0')}}, 401,
       "auth_missing"},
      {"token without scheme", "GET", kRoute, {{"Authorization", srv.s.token}}, 401, "auth_missing"},
      {"query string", "GET", std::string(kRoute) + "?a=1", {{"Authorization", bearer}}, 403, "origin_forbidden"},
      {"preflight", "OPTIONS", kRoute, {}, 204, ""},
      {"preflight from a page", "OPTIONS", kRoute, {{"Origin", "http://x"}}, 403, "origin_forbidden"},
  };
  for (const auto& c : cases) {
    auto r = testing::request(srv.s.addr, c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.code.empty()) {
      EXPECT_EQ(r.body, "") << c.name;
      continue;
    }
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    // Compares the whole object, so an extra field in the error body fails. The parentheses keep
    // the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(body, (nlohmann::json{{"code", c.code}})) << c.name << ": " << r.body;
  }
  // The token never reaches the log.
  EXPECT_EQ(srv.s.proc->stderr_text().find(srv.s.token), std::string::npos);
}

TEST(NativeHostRoute, HelloIsAnsweredWithReadyAndAnythingElseWithSilence) {
  Server srv;
  const testing::HeaderList auth = {{"Authorization", "Bearer " + srv.s.token}};
  {
    // Each block closes its connection before the next one opens, so no desktop from an earlier
    // block is still there to be replaced.
    NativePeer peer(srv.s.addr, srv.s.token);
    EXPECT_TRUE(peer.ready());
  }
  {
    testing::WsClient ws(srv.s.addr, kRoute, auth);
    ASSERT_TRUE(ws.ok()) << ws.status() << " " << ws.body();
    ASSERT_TRUE(ws.try_send(R"({"type":"hello","version":2})"));
    // read() gives nothing both on a close and when the time runs out; the closed() check tells
    // the two apart.
    EXPECT_FALSE(ws.read(6s)) << "no frame";
    EXPECT_TRUE(ws.closed());
  }
  {
    testing::WsClient ws(srv.s.addr, kRoute, auth);
    ASSERT_TRUE(ws.ok());
    // A client that says nothing is dropped by the server, not at once but within a window: no
    // sooner than 4.5 seconds after this point and before the 8-second read gives up.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(ws.read(8s)) << "no frame";
    EXPECT_TRUE(ws.closed());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 4500ms);
  }
}

TEST(NativeHostRoute, ASecondDesktopReplacesTheFirst) {
  Server srv;
  NativePeer first(srv.s.addr, srv.s.token);
  ASSERT_TRUE(first.ready());
  NativePeer second(srv.s.addr, srv.s.token);
  ASSERT_TRUE(second.ready());
  // The newcomer wins: the first connection is closed, and the second must remain open after that.
  EXPECT_TRUE(first.wait_closed());
  EXPECT_FALSE(second.closed());
}

TEST(NativeHostRoute, SigtermLetsTheDesktopGoAndTheServerExits) {
  Server srv;
  NativePeer peer(srv.s.addr, srv.s.token);
  ASSERT_TRUE(peer.ready());
  // Taken before the signal. The two waits below may last 5 seconds each, so the last check is
  // what holds the close and the exit together to under 5 seconds.
  const auto t0 = std::chrono::steady_clock::now();
  srv.s.proc->signal(SIGTERM);
  EXPECT_TRUE(peer.wait_closed(5s));
  EXPECT_EQ(srv.s.proc->wait(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

}  // namespace
}  // namespace morvalix::e2e
