// The guard in front of the API: origin allow-list, CORS headers, preflight
// answers and the constant-time bearer check. Stateless; runs on every
// request thread, and as a head check on the network threads, so a refused
// request is answered before any byte of its body is read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/internal/httpapi/http/http.h"

namespace morvalix::auth {

// Guards `next`. GET /oauth/x/callback (exactly that method and path) passes
// untouched; everything else goes through requireBearer.
http::Handler Require(std::vector<std::string> origins, std::string token, http::Handler next);
http::Handler requireBearer(std::vector<std::string> origins, std::string token, http::Handler next);

// The same checks on the request head: refuses (and answers preflights)
// exactly as Require does; a request that passes goes on to `next`, which
// says how much body its route takes.
http::HeadCheck RequireHead(std::vector<std::string> origins, std::string token, http::HeadCheck next);

// "Bearer " followed by exactly the token, compared in constant time.
bool validBearer(std::string_view header, std::string_view token);

void setCORS(http::ResponseWriter& w, std::string_view origin);

}  // namespace morvalix::auth
