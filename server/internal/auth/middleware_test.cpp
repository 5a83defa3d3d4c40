/*
 * Sends a table of requests through RequireHead and checks what each one gets back, what was
 * written and whether the route's own check was asked. A counter in that inner check tells a
 * request that was passed on from one that was answered by the guard.
 */
#include "server/internal/auth/middleware.h"

#include <gtest/gtest.h>

#include "tests/support/recording_writer.h"

namespace morvalix::auth {
namespace {

using testing::RecordingWriter;

// The head check refuses exactly what the guard refuses, before the route's
// own head check (which says how much body the route takes) is asked.
TEST(RequireHead, RefusesOnTheHeadAndPassesTheRouteLimitOn) {
  const std::string token(64, 'c');
  const std::vector<std::string> origins{"http://ui.local"};
  int asked = 0;
  // The inner check returns a fixed 4096, so seeing that number come back shows that the guard
  // hands on the route's limit unchanged.
  auto check = RequireHead(origins, token, [&](http::ResponseWriter&, http::Request&) -> std::optional<std::size_t> {
    ++asked;
    return 4096;
  });
  struct Case {
    std::string method, target, origin, auth;
    std::optional<std::size_t> limit;
    int status;  // 0: nothing written
    std::string body;
    bool cors;
  };
  // A row with a limit expects status 0 and an empty body, since the guard writes nothing for a
  // request it lets through. A row with nullopt expects a complete answer, either a refusal or the
  // 204 of a preflight. The callback passes with a foreign origin, but only for GET.
  const Case cases[] = {
      {"POST", "/v1/runs", "", "Bearer " + token, 4096, 0, "", false},
      {"POST", "/v1/runs", "", "", std::nullopt, 401, "{\"code\":\"auth_missing\"}\n", false},
      {"POST", "/v1/runs", "", "bearer " + token, std::nullopt, 401, "{\"code\":\"auth_missing\"}\n", false},
      {"POST", "/v1/runs", "", "Bearer " + token + "x", std::nullopt, 401, "{\"code\":\"auth_missing\"}\n", false},
      {"POST", "/v1/runs", "http://ui.local", "", std::nullopt, 401, "{\"code\":\"auth_missing\"}\n", true},
      {"POST", "/v1/runs", "http://evil.local", "Bearer " + token, std::nullopt, 403,
       "{\"code\":\"origin_forbidden\"}\n", false},
      {"OPTIONS", "/v1/runs", "http://ui.local", "", std::nullopt, 204, "", true},
      {"OPTIONS", "/v1/runs", "", "", std::nullopt, 204, "", false},
      {"GET", "/oauth/x/callback", "http://evil.local", "", 4096, 0, "", false},
      {"POST", "/oauth/x/callback", "", "", std::nullopt, 401, "{\"code\":\"auth_missing\"}\n", false},
  };
  for (const auto& c : cases) {
    RecordingWriter w;
    auto r = testing::make_request(c.method, c.target);
    if (!c.origin.empty()) r.headers.add("Origin", c.origin);
    if (!c.auth.empty()) r.headers.add("Authorization", c.auth);
    // The counter runs on across rows, so each row looks at the difference: one call if a limit is
    // expected, none otherwise.
    const int before = asked;
    auto limit = check(w, r);
    // Eight characters take in the scheme, its space and the first token character, enough to tell
    // the rows apart without printing the token.
    const std::string label = c.method + " " + c.target + " origin=" + c.origin + " auth=" + c.auth.substr(0, 8);
    EXPECT_EQ(limit, c.limit) << label;
    EXPECT_EQ(asked - before, c.limit ? 1 : 0) << label;
    EXPECT_EQ(w.status, c.status) << label;
    EXPECT_EQ(w.body, c.body) << label;
    EXPECT_EQ(w.headers.get("Access-Control-Allow-Origin").has_value(), c.cors) << label;
    // Only a valid bearer marks the request: the exempt callback carries none.
    EXPECT_EQ(r.authorized, c.limit.has_value() && c.target != "/oauth/x/callback") << label;
  }
}

}  // namespace
}  // namespace morvalix::auth
