/*
 * Decides whether an HTTP request may reach a handler, by origin, method and bearer token in that
 * order. The factories move the origin list and token into a shared read-only Guard and return
 * closures that run admit on each request; a refused request or a preflight is answered there and
 * goes no further. Require and RequireHead let the sign-in callback past these checks, while
 * requireBearer has no such exception.
 */
#include "server/internal/auth/middleware.h"

#include <algorithm>
#include <memory>

namespace morvalix::auth {

bool validBearer(std::string_view header, std::string_view token) {
  constexpr std::string_view kScheme = "Bearer ";
  if (!header.starts_with(kScheme)) return false;
  std::string_view given = header.substr(kScheme.size());
  // An empty token matches nothing; without that test, a header of just the scheme would pass on a
  // server with no token. Equal lengths also keep the loop below inside both strings.
  if (given.size() != token.size() || token.empty()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    // Each differing byte leaves at least one bit set in diff, and later bytes cannot clear it.
    diff |= static_cast<unsigned char>(given[i] ^ token[i]);
  }
  // The loop never stops early, so the time does not tell how much matched.
  return diff == 0;
}

void setCORS(http::ResponseWriter& w, std::string_view origin) {
  w.header().set("Access-Control-Allow-Origin", origin);
  w.header().set("Access-Control-Allow-Headers", "Authorization, Content-Type, Last-Event-ID");
  w.header().set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  // The allowed origin differs by caller, so a cache must not reuse the answer given to one origin
  // for another.
  w.header().set("Vary", "Origin");
}

namespace {

struct Guard {
  std::vector<std::string> origins;
  std::string token;
};

// The X sign-in ends with a browser redirect that carries no token.
bool exempt(const http::Request& r) { return r.method == "GET" && r.path == "/oauth/x/callback"; }

// The checks in their order; true lets the request on, false means an
// answer (refusal or preflight) was written.
bool admit(const Guard& g, http::ResponseWriter& w, const http::Request& r) {
  const std::string origin = r.headers.get("Origin").value_or("");
  if (!origin.empty()) {
    // Origins are compared as whole strings, so a different case, port or scheme is a different
    // origin.
    if (std::find(g.origins.begin(), g.origins.end(), origin) == g.origins.end()) {
      http::error_text(w, R"({"code":"origin_forbidden"})", 403);
      return false;
    }
    // Set before the token is checked, so that a page from an allowed origin can read the 401 as
    // well.
    setCORS(w, origin);
  }
  // Must come before the bearer check: browsers send preflights without the Authorization header.
  if (r.method == "OPTIONS") {
    w.write_header(204);
    return false;
  }
  if (!validBearer(r.headers.get("Authorization").value_or(""), g.token)) {
    http::error_text(w, R"({"code":"auth_missing"})", 401);
    return false;
  }
  return true;
}

}  // namespace

http::Handler requireBearer(std::vector<std::string> origins, std::string token, http::Handler next) {
  // Copies of the returned handler share this one Guard; it is const, so concurrent requests can
  // read it without a lock.
  auto g = std::make_shared<const Guard>(Guard{std::move(origins), std::move(token)});
  return [g, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (admit(*g, w, r)) next(w, r);
  };
}

http::Handler Require(std::vector<std::string> origins, std::string token, http::Handler next) {
  auto guarded = requireBearer(std::move(origins), std::move(token), next);
  return [guarded, next](http::ResponseWriter& w, http::Request& r) {
    if (exempt(r)) {
      next(w, r);
      return;
    }
    guarded(w, r);
  };
}

http::HeadCheck RequireHead(std::vector<std::string> origins, std::string token, http::HeadCheck next) {
  auto g = std::make_shared<const Guard>(Guard{std::move(origins), std::move(token)});
  return [g, next = std::move(next)](http::ResponseWriter& w, http::Request& r) -> std::optional<std::size_t> {
    if (!exempt(r)) {
      if (!admit(*g, w, r)) return std::nullopt;
      // Set only after the bearer check has passed; the exempt callback goes on without the mark.
      r.authorized = true;
    }
    return next(w, r);
  };
}

}  // namespace morvalix::auth
