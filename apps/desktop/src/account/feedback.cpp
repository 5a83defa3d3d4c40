/*
 * Sends one report with the cached session and recovers once from a refused access token. status
 * brings the cache up to date, then the cache's lock is taken and kept to the end while matching
 * checks that the entry is the calling device's. After a refusal the tokens are refreshed, rotated
 * takes over the new session and the report goes out again. A revoked refresh token or a second
 * refusal ends in clear, whose error becomes the answer.
 */
#include "apps/desktop/src/account/feedback.h"

namespace morvalix::desktop::account {

namespace {

using feedback::Failure;

std::unexpected<Failure> as_failure(const Error& e) { return std::unexpected(Failure::account(e)); }

}  // namespace

feedback::Answer<Cached*> matching(CacheGuard& locked, std::string_view device_id) {
  auto& entry = *locked;
  // The empty identifier is refused before the comparison, or an empty device_id would match it.
  // The pointer returned below leads into the locked slot, so it is good only while the lock is
  // held and the entry stays.
  if (!entry || entry->user.device_id.empty() || entry->user.device_id != device_id) {
    return feedback::refuse(feedback::kUnauthorized);
  }
  return &*entry;
}

feedback::Answer<std::string> send(const Vault& v, Cache& cache, const AccountProvider& p, std::string_view device_id,
                                   const json::Ordered& report) {
  // Renews the tokens first when the cache has run out.
  auto who = status(v, cache, p);
  if (!who) return as_failure(who.error());
  if (!*who) return feedback::refuse(feedback::kUnauthorized);

  auto held = cache.slot.lock();
  if (!held) return feedback::refuse(feedback::kBusy);
  CacheGuard& locked = *held;
  // The lock was free between status and here, so the entry is checked again instead of relying on
  // who.
  auto entry = matching(locked, device_id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto sent = p.feedback((*entry)->session, report);
  // Success and failures such as a rate limit leave here; a new token would not change them.
  if (sent || sent.error().code != feedback::kUnauthorized) return sent;

  // The service refused the token: one renewal, then one more try.
  auto renewed = p.refresh((*entry)->session.refresh_token);
  if (!renewed) {
    // Only a revoked token ends the session; after another failure, such as a lost network, it is
    // kept for a later try.
    if (renewed.error().is(ErrRevoked)) return as_failure(clear(v, locked));
    return as_failure(renewed.error());
  }
  if (auto u = rotated(v, cache, locked, p, *renewed); !u) return as_failure(u.error());
  // rotated may have changed the entry, so the earlier pointer is not used again and the device is
  // compared once more.
  entry = matching(locked, device_id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  sent = p.feedback((*entry)->session, report);
  if (!sent && sent.error().code == feedback::kUnauthorized) return as_failure(clear(v, locked));
  return sent;
}

}  // namespace morvalix::desktop::account
