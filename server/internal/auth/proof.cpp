/*
 * Answers a caller's nonce with a proof computed from the app token, so the token itself is never
 * written to the response. Requests that carry an Origin header are refused first, then those
 * without exactly one valid nonce.
 */
#include "server/internal/auth/proof.h"

#include <memory>

#include "common/json/json.h"
#include "common/linkproof/linkproof.h"

namespace morvalix::auth {

http::Handler RunnerProof(std::string token) {
  auto key = std::make_shared<const std::string>(std::move(token));
  return [key](http::ResponseWriter& w, http::Request& r) {
    // Only the runner asks; a browser has no business here.
    if (r.headers.get("Origin")) {
      http::error_text(w, R"({"code":"origin_forbidden"})", 403);
      return;
    }
    auto query = http::parse_query(r.raw_query);
    std::string nonce;
    // Counts the nonce parameters, because the loop would otherwise silently keep the last of
    // several. A query that does not parse leaves the count at 0 and is refused in the same way.
    std::size_t seen = 0;
    if (query) {
      for (const auto& [k, v] : *query) {
        if (k == linkproof::kNonceParam) {
          nonce = v;
          ++seen;
        }
      }
    }
    if (seen != 1 || !linkproof::valid_nonce(nonce)) {
      http::error_text(w, R"({"code":"invalid_request"})", 400);
      return;
    }
    json::Writer out;
    out.begin_object().member("proof", linkproof::prove(*key, nonce)).end_object();
    w.header().set("Content-Type", "application/json");
    // The proof belongs to one nonce, so no cache should keep it.
    w.header().set("Cache-Control", "no-store");
    w.write_header(200);
    w.write(out.take());
  };
}

}  // namespace morvalix::auth
