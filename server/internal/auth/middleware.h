// The guard in front of the API: origin allow-list, CORS headers, preflight
// answers and the constant-time bearer check. Stateless; runs on every
// request thread.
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

// "Bearer " followed by exactly the token, compared in constant time.
bool validBearer(std::string_view header, std::string_view token);

void setCORS(http::ResponseWriter& w, std::string_view origin);

}  // namespace morvalix::auth
