#include "server/internal/auth/middleware.h"

#include <algorithm>
#include <memory>

namespace morvalix::auth {

bool validBearer(std::string_view header, std::string_view token) {
  constexpr std::string_view kScheme = "Bearer ";
  if (!header.starts_with(kScheme)) return false;
  std::string_view given = header.substr(kScheme.size());
  if (given.size() != token.size() || token.empty()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ token[i]);
  }
  // The loop never stops early, so the time does not tell how much matched.
  return diff == 0;
}

void setCORS(http::ResponseWriter& w, std::string_view origin) {
  w.header().set("Access-Control-Allow-Origin", origin);
  w.header().set("Access-Control-Allow-Headers", "Authorization, Content-Type, Last-Event-ID");
  w.header().set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  w.header().set("Vary", "Origin");
}

http::Handler requireBearer(std::vector<std::string> origins, std::string token, http::Handler next) {
  struct State {
    std::vector<std::string> origins;
    std::string token;
    http::Handler next;
  };
  auto st = std::make_shared<const State>(State{std::move(origins), std::move(token), std::move(next)});
  return [st](http::ResponseWriter& w, http::Request& r) {
    const std::string origin = r.headers.get("Origin").value_or("");
    if (!origin.empty()) {
      if (std::find(st->origins.begin(), st->origins.end(), origin) == st->origins.end()) {
        http::error_text(w, R"({"code":"origin_forbidden"})", 403);
        return;
      }
      setCORS(w, origin);
    }
    if (r.method == "OPTIONS") {
      w.write_header(204);
      return;
    }
    if (!validBearer(r.headers.get("Authorization").value_or(""), st->token)) {
      http::error_text(w, R"({"code":"auth_missing"})", 401);
      return;
    }
    st->next(w, r);
  };
}

http::Handler Require(std::vector<std::string> origins, std::string token, http::Handler next) {
  auto guarded = requireBearer(std::move(origins), std::move(token), next);
  return [guarded, next](http::ResponseWriter& w, http::Request& r) {
    // The X sign-in ends with a browser redirect that carries no token.
    if (r.method == "GET" && r.path == "/oauth/x/callback") {
      next(w, r);
      return;
    }
    guarded(w, r);
  };
}

}  // namespace morvalix::auth
