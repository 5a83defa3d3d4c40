// The runner's check of the listener before it sends the app token: the
// answer to GET /v1/runner/proof proves that this server holds the token of
// the connection file without revealing it (common/linkproof). Served in
// front of the guard, to callers without a token; stateless, any thread.
#pragma once

#include <string>

#include "server/internal/httpapi/http/http.h"

namespace morvalix::auth {

// 200 {"proof"} for a valid nonce; 400 {"code":"invalid_request"} otherwise,
// and 403 {"code":"origin_forbidden"} for any request from a web page.
http::Handler RunnerProof(std::string token);

}  // namespace morvalix::auth
