/*
 * Draws random process id and secret pairs, keeps a callback for each under its hex key, and runs
 * that callback when the same pair comes back. Registration and lookup both go through CancelKey,
 * so a change to the key's form has to serve both.
 */
#include "server/internal/vault/proxy/cancels.h"

#include <openssl/rand.h>

#include <array>

#include <fmt/format.h>

namespace morvalix::vault::proxy {

std::string CancelKey(std::uint32_t pid, std::string_view secret) {
  std::string out = fmt::format("{:08x}", pid);
  for (char c : secret) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return out;
}

Result<std::pair<CancelPair, std::function<void()>>> Cancels::add(Upstream upstream) {
  std::array<unsigned char, 8> b{};
  std::string key;
  CancelPair pair;
  // Held across the draw, the duplicate check and the insert, so two sessions cannot settle on the
  // same key.
  std::lock_guard lock(mu_);
  do {
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return fail("cancel key: no random bytes");
    pair.pid = (static_cast<std::uint32_t>(b[0]) << 24) | (static_cast<std::uint32_t>(b[1]) << 16) |
               (static_cast<std::uint32_t>(b[2]) << 8) | static_cast<std::uint32_t>(b[3]);
    pair.secret.assign(reinterpret_cast<const char*>(b.data() + 4), 4);
    key = CancelKey(pair.pid, pair.secret);
  } while (by_id_.contains(key));
  by_id_.emplace(key, std::move(upstream));
  // Captures this, so the table must outlive the returned function.
  std::function<void()> remove = [this, key] {
    std::lock_guard l(mu_);
    by_id_.erase(key);
  };
  return std::pair{pair, std::move(remove)};
}

void Cancels::forward(std::uint32_t pid, std::string_view secret) {
  Upstream up;
  {
    std::lock_guard lock(mu_);
    auto it = by_id_.find(CancelKey(pid, secret));
    if (it == by_id_.end()) return;
    // Copied so the call below still has its target if the session removes its entry meanwhile.
    up = it->second;
  }
  up();
}

}  // namespace morvalix::vault::proxy
