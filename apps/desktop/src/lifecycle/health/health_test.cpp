#include "apps/desktop/src/lifecycle/health/health.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "apps/desktop/src/connection/connection.h"
#include "tests/support/http_standin.h"

namespace morvalix::desktop::lifecycle::health {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpStandin;
using testing::StandinAnswer;
using testing::StandinRequest;

// The connection reader accepts this lower-case form; the same length in capitals is refused in
// ConnectionFileCodes.
const std::string kToken(64, 'a');

// A stand-in server on loopback and a connection file naming it.
class Probe : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pid and test name together keep tests running side by side out of each other's files.
    dir_ = fs::temp_directory_path() / ("probe-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    file_ = dir_ / "connection.json";
    ::setenv("MORVALIX_CONNECTION_FILE", file_.c_str(), 1);
    const std::string url = server_.url();
    write_connection(url.substr(url.find("//") + 2), kToken, 0600);
    // The lambda reads wrong_proof_ when a request arrives, so a test can switch it on after SetUp
    // has run.
    server_.respond([this](const StandinRequest& r) { return testing::link_proof_answer(r, kToken, wrong_proof_); });
  }
  void TearDown() override {
    ::unsetenv("MORVALIX_CONNECTION_FILE");
    fs::remove_all(dir_);
  }
  void write_connection(const std::string& addr, const std::string& token, mode_t mode) {
    fs::remove(file_);
    // The stream is a temporary, so the text is flushed and the file closed before its mode
    // changes. The additional member shows that the reader tolerates unknown ones.
    std::ofstream(file_) << R"({"addr":")" << addr << R"(","token":")" << token << R"(","extra":1})";
    ::chmod(file_.c_str(), mode);
  }
  // One entry per request in order of arrival, with "-" for a request without the header, so a
  // single comparison checks both the order and who got the token.
  std::vector<std::string> authorizations() {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.header("Authorization").value_or("-"));
    return out;
  }

  HttpStandin server_;
  fs::path dir_;
  fs::path file_;
  bool wrong_proof_ = false;
};

// The first request must carry no token and the second must carry it. The null runner also has to
// decode as no runner.
TEST_F(Probe, ProvesTheListenerThenSendsTheToken) {
  server_.fallback({.body = R"({"status":"ok","instance":"stable","server":{"version":"1","commit":"abc","pid":42,"managed":true},"runner":null})"});
  auto h = health();
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->instance, "stable");
  EXPECT_EQ(h->server.pid, 42u);
  EXPECT_TRUE(h->server.managed);
  EXPECT_FALSE(h->runner);
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].target.starts_with("/v1/runner/proof?nonce="));
  EXPECT_EQ(reqs[1].target, "/v1/health");
  EXPECT_EQ(authorizations(), (std::vector<std::string>{"-", "Bearer " + kToken}));
}

TEST_F(Probe, WrongProofKeepsTheToken) {
  wrong_proof_ = true;
  server_.fallback({.body = "{}"});
  auto r = get("/v1/health");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrHealthFailed));
  EXPECT_EQ(authorizations(), (std::vector<std::string>{"-"}));
}

TEST_F(Probe, RedirectsErrorsAndHangsFail) {
  // The body is valid JSON, which leaves the status as the sole reason to fail.
  server_.script({{.status = 302, .body = "{}", .headers = {{"Location", "/v1/other"}}}});
  auto redirected = get("/v1/health");
  ASSERT_FALSE(redirected);
  EXPECT_TRUE(redirected.error().is(ErrHealthFailed));

  server_.script({{.status = 500, .body = "{}"}});
  EXPECT_FALSE(get("/v1/health"));
  // Here the status is a success and the body is what fails.
  server_.script({{.body = "not json"}});
  EXPECT_FALSE(get("/v1/health"));

  // The answer comes after 5 s but the limit is 2 s. The 3.5 s bound leaves room for a slow
  // machine and still proves that the call did not wait for the answer.
  server_.script({{.body = "{}", .delay = 5s}});
  const auto start = std::chrono::steady_clock::now();
  auto hung = get("/v1/health");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().is(ErrHealthFailed));
  EXPECT_LT(took, 3500ms);
}

TEST_F(Probe, ProxiesFromTheEnvironmentAreNotUsed) {
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  // The variables name a proxy on a port where no listener is expected, so a request that went
  // through it would fail rather than return this body.
  server_.fallback({.body = R"({"ok":true})"});
  auto r = get("/v1/x");
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  // Checked after the variables are unset, because a failed ASSERT leaves the test at once and
  // would pass them on to later tests.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["ok"], true);
}

// Each fault in the connection file has its own code, and get() must hand it on unchanged instead
// of turning it into health_failed.
TEST_F(Probe, ConnectionFileCodes) {
  struct Case {
    const char* name;
    std::string addr;
    std::string token;
    mode_t mode;
    const Sentinel* want;
  };
  // A numeric address outside loopback and a host name get different codes, even for localhost. A
  // file that others may read counts as no running server.
  const Case cases[] = {
      {"not loopback", "192.168.1.5:7317", kToken, 0600, &connection::ErrConnectionNotLoopback},
      {"any address", "0.0.0.0:7317", kToken, 0600, &connection::ErrConnectionNotLoopback},
      {"host name", "localhost:7317", kToken, 0600, &connection::ErrConnectionInvalid},
      {"token not the server's form", "127.0.0.1:7317", std::string(64, 'A'), 0600, &connection::ErrConnectionInvalid},
      {"others may read it", "127.0.0.1:7317", kToken, 0644, &connection::ErrServerNotRunning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_connection(c.addr, c.token, c.mode);
    auto r = get("/v1/health");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(*c.want)) << r.error().message();
  }
  write_connection("127.0.0.2:7317", kToken, 0600);
  auto ok = connection::read();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->addr, "127.0.0.2:7317");

  fs::remove(file_);
  auto gone = health();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(connection::ErrServerNotRunning));
  // None of the refusals led to a request, not even the one for a proof.
  EXPECT_EQ(server_.count(), 0u);
}

TEST(HealthDecode, Table) {
  struct Case {
    const char* body;
    bool ok;
    bool runner;
    bool managed;
  };
  // The first row shows the defaults: no runner and managed false. The refused rows lack the
  // server, the instance and the server's commit in turn.
  const Case cases[] = {
      {R"({"instance":"dev","server":{"version":"1","commit":"c"}})", true, false, false},
      {R"({"instance":"dev","server":{"version":"1","commit":"c","managed":true},"runner":{"version":"1","commit":"c"}})", true, true, true},
      {R"({"instance":"dev","runner":null})", false, false, false},
      {R"({"server":{"version":"1","commit":"c"}})", false, false, false},
      {R"({"instance":"dev","server":{"version":"1"}})", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto h = decode_health(nlohmann::json::parse(c.body));
    ASSERT_EQ(h.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(h.error().is(ErrHealthFailed));
      // A refused answer holds no value, so the checks below must not touch it.
      continue;
    }
    EXPECT_EQ(h->runner.has_value(), c.runner);
    EXPECT_EQ(h->server.managed, c.managed);
  }
}

TEST(ActiveDecode, Table) {
  struct Case {
    const char* body;
    std::optional<std::uint64_t> want;
  };
  // In the second row 1 + 2 + 3 gives 6, and busy agrees. The refused rows have no busy, a
  // negative count, a fraction, no runs, a count of 1 with busy false, and an array in place of an
  // object.
  const Case cases[] = {
      {R"({"required":false,"terminals":0,"runs":0,"work":0,"busy":false})", 0},
      {R"({"terminals":1,"runs":2,"work":3,"busy":true})", 6},
      {R"({"terminals":0,"runs":1,"work":0})", std::nullopt},
      {R"({"terminals":0,"runs":-1,"work":0,"busy":false})", std::nullopt},
      {R"({"terminals":0,"runs":1.5,"work":0,"busy":true})", std::nullopt},
      {R"({"terminals":0,"work":0,"busy":false})", std::nullopt},
      {R"({"terminals":0,"runs":1,"work":0,"busy":false})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto n = decode_active(nlohmann::json::parse(c.body));
    if (!c.want) {
      ASSERT_FALSE(n);
      EXPECT_TRUE(n.error().is(ErrCapacityInvalid));
      continue;
    }
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, *c.want);
  }
}

}  // namespace
}  // namespace morvalix::desktop::lifecycle::health
