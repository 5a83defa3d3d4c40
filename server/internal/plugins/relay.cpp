/*
 * Keeps account tokens out of runs by giving them relay addresses. Wrap stores the remote target
 * and token under a random id and hands out the relay URL with the run's own token. A request to
 * that URL passes admit twice, in CheckHead and again in ServeHTTP, before Forward sends it on
 * with the stored token. Threads share paths_, which mu_ guards.
 */
#include "server/internal/plugins/relay.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "common/text/text.h"

namespace morvalix::plugins {

std::string routeID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) std::abort();  // no random source: nothing safe to hand out
  return text::lower_hex(b, sizeof b);
}

Relay::Relay(std::string base, std::function<bool(std::string_view)> alive)
    : base_(std::move(base)), alive_(std::move(alive)) {
  if (base_.ends_with('/')) base_.pop_back();
}

std::vector<contract::RunPlugin> Relay::Wrap(const std::string& run_token,
                                             const std::vector<contract::RunPlugin>& list) {
  std::lock_guard lock(mu_);
  // Routes of ended runs are dropped only here, so they can linger until the next Wrap. alive_
  // runs with mu_ held.
  std::erase_if(paths_, [&](const auto& p) { return !alive_ || !alive_(p.second.run); });
  std::vector<contract::RunPlugin> out = list;
  if (run_token.empty()) return out;
  for (auto& p : out) {
    if (!p.token || p.token->empty()) continue;
    std::string id = routeID();
    while (paths_.contains(id)) id = routeID();
    // The route must be stored before the next lines overwrite the URL and token it is built from.
    paths_.emplace(id, Route{.target = TargetURL(p.url), .token = *p.token, .run = run_token});
    p.url = base_ + std::string(kRelayPath) + id;
    p.token = run_token;
  }
  return out;
}

std::size_t Relay::routes() const {
  std::lock_guard lock(mu_);
  return paths_.size();
}

std::optional<Relay::Route> Relay::admit(http::ResponseWriter& w, const http::Request& r) const {
  // No browser page may reach a relay, and a query could reach the remote.
  if (r.headers.has("Origin") || !r.raw_query.empty() || r.target.find('?') != std::string::npos) {
    http::error_text(w, "forbidden", 403);
    return std::nullopt;
  }
  std::optional<Route> route;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock, because a concurrent Wrap may erase the entry.
    if (auto it = paths_.find(r.path_value("id")); it != paths_.end()) route = it->second;
  }
  const std::string auth = r.headers.get("Authorization").value_or("");
  const std::string_view presented =
      std::string_view(auth).starts_with("Bearer ") ? std::string_view(auth).substr(7) : std::string_view(auth);
  // Sizes are compared first, as CRYPTO_memcmp reads the same length from both sides.
  const bool same = route && presented.size() == route->run.size() &&
                    CRYPTO_memcmp(presented.data(), route->run.data(), presented.size()) == 0;
  // A finished run is refused at once, before a later Wrap prunes its route.
  if (!same || !alive_ || !alive_(presented)) {
    http::error_text(w, "unauthorized", 401);
    return std::nullopt;
  }
  return route;
}

// An empty result means the refusal has already been written; otherwise it is the body limit.
std::optional<std::size_t> Relay::CheckHead(http::ResponseWriter& w, http::Request& r) const {
  if (!admit(w, r)) return std::nullopt;
  r.authorized = true;
  return kMaxRelayBody;
}

void Relay::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // Checked again: the run may have ended while its body arrived.
  auto route = admit(w, r);
  if (!route) return;
  Forward(pool_, w, r, route->target, route->token);
}

}  // namespace morvalix::plugins
