/*
 * Runs the /v1/mobile/access routes through a table of requests against a fake switch. Each case
 * presets the fake's result, sends one request through a fresh mux and compares the status, the
 * start of the body and the on/off values that reached the fake. Both methods of the fake return
 * the same preset result, so one outcome per case serves GET and PUT alike.
 */
#include "server/internal/httpapi/mobileapi/access.h"

#include <gtest/gtest.h>

#include "tests/support/recording_writer.h"

namespace morvalix::httpapi::mobileapi {
namespace {

namespace tailscale = mobile::tailscale;
using testing::RecordingWriter;

struct FakeAccess final : AccessSwitch {
  Result<tailscale::Status> Status(const Context&) override { return result; }
  Result<tailscale::Status> Access(const Context&, bool enabled) override {
    calls.push_back(enabled);
    return result;
  }
  Result<tailscale::Status> result = tailscale::Status{};
  // Holds the flag of each Access call in order. Status adds nothing, so an empty list shows that
  // no switch was asked for.
  std::vector<bool> calls;
};

TEST(MobileAccessRoutes, StatusSwitchAndErrors) {
  const tailscale::Status serving{true, true, "me", "mac.ts.net", true, true, "https://mac.ts.net:8443"};
  const std::string servingJSON =
      R"({"installed":true,"running":true,"login":"me","dns_name":"mac.ts.net","https":true,"serving":true,"url":"https://mac.ts.net:8443"})"
      "\n";
  struct Case {
    std::string name, method, body;
    Result<tailscale::Status> result;
    int status;
    std::string want;
    std::vector<bool> calls;
  };
  // The three 400 cases carry a good result and an empty call list, so they pass only when the
  // body is refused before the switch is reached. A failing command still lists its call.
  const std::vector<Case> cases = {
      {"status", "GET", "", serving, 200, servingJSON, {}},
      {"not installed", "GET", "", tailscale::Status{}, 200,
       R"({"installed":false,"running":false,"login":"","dns_name":"","https":false,"serving":false,"url":null})"
       "\n",
       {}},
      {"status fails", "GET", "", fail(Error("tailscale status: invalid JSON")), 502,
       "{\"code\":\"tailscale_failed\"}\n", {}},
      {"enable", "PUT", R"({"enabled":true})", serving, 200, servingJSON, {true}},
      {"disable", "PUT", R"({"enabled":false,"other":1})", serving, 200, servingJSON, {false}},
      {"no program", "PUT", R"({"enabled":true})", fail(tailscale::ErrNotInstalled), 409,
       "{\"code\":\"tailscale_not_installed\"}\n", {true}},
      {"serve off for the tailnet", "PUT", R"({"enabled":true})",
       fail(Error(tailscale::ErrServeDisabled)
                .with_detail(std::make_shared<tailscale::DisabledError>("https://login.tailscale.com/f/serve?a=1&b=2"))),
       409, "{\"code\":\"serve_disabled\",\"url\":\"https://login.tailscale.com/f/serve?a=1\\u0026b=2\"}", {true}},
      {"command fails", "PUT", R"({"enabled":false})", fail(Error("tailscale serve: exit status 1")), 502,
       "{\"code\":\"tailscale_failed\"}\n", {false}},
      {"enabled not a boolean", "PUT", R"({"enabled":"yes"})", serving, 400, "{\"code\":\"invalid_request\"}\n", {}},
      {"enabled missing", "PUT", R"({})", serving, 400, "{\"code\":\"invalid_request\"}\n", {}},
      {"not JSON", "PUT", "on", serving, 400, "{\"code\":\"invalid_request\"}\n", {}},
  };
  for (const auto& c : cases) {
    FakeAccess access;
    access.result = c.result;
    http::Mux mux;
    AccessRoutes(mux, &access);
    auto r = testing::make_request(c.method, "/v1/mobile/access", c.body);
    RecordingWriter w;
    mux.serve(w, r);
    EXPECT_EQ(w.status, c.status) << c.name;
    // A prefix match, because the serve_disabled text ends at its brace without the newline the
    // other texts carry. That case also expects the & of the URL in its JSON escape form.
    EXPECT_TRUE(w.body.starts_with(c.want)) << c.name << ": " << w.body;
    EXPECT_EQ(access.calls, c.calls) << c.name;
  }
}

}  // namespace
}  // namespace morvalix::httpapi::mobileapi
