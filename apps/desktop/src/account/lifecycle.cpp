#include "apps/desktop/src/account/lifecycle.h"

#include "common/text/text.h"

namespace morvalix::desktop::account {

namespace {

SteadyClock::time_point fresh_until(SteadyClock::time_point now, std::uint64_t lifetime) {
  const auto life = std::chrono::seconds(lifetime);
  if (life <= kFreshnessMargin) return now;
  return now + (life - kFreshnessMargin);
}

}  // namespace

bool within_limits(const Session& s, const std::string& identity) {
  if (text::trim_space(s.name).empty() || !text::valid_utf8(s.name) || text::rune_count(s.name) > kNameLimit) {
    return false;
  }
  const auto token_ok = [](const std::string& t) { return !t.empty() && t.size() <= kTokenLimit; };
  return token_ok(s.access_token) && token_ok(s.refresh_token) && !identity.empty();
}

Result<User> save(const Vault& v, Cache& cache, const AccountProvider& p, const Session& s) {
  auto locked = cache.slot.lock();
  if (!locked) return fail(ErrBusy);
  return persist(v, cache, *locked, p, s);
}

Result<User> persist(const Vault& v, Cache& cache, CacheGuard& locked, const AccountProvider& p, const Session& s) {
  const std::string identity = p.identity();
  Result<void> stored = within_limits(s, identity) ? Result<void>() : fail(ErrInvalidSession);
  if (stored) {
    stored = v.write(encode_saved(Saved{.name = s.name, .refresh_token = s.refresh_token, .issuer = identity,
                                        .profile = std::nullopt}));
  }
  if (!stored) {
    // No usable grant may outlive a session that was not kept.
    (void)p.revoke(s.refresh_token);
    locked->reset();
    return fail(stored.error());
  }
  *locked = Cached{.session = s,
                   .user = User{.name = s.name, .email = {}, .device_id = {}},
                   .identity = identity,
                   .until = fresh_until(cache.now(), s.lifetime)};
  auto profile = p.profile(s);
  if (!profile) {
    if (!profile.error().is(ErrRevoked)) return fail(profile.error());
    if (auto gone = v.remove(); !gone) return fail(gone.error());
    locked->reset();
    return fail(ErrRevoked);
  }
  if (auto kept = save_profile(v, *profile); !kept) return fail(kept.error());
  (*locked)->user = *profile;
  return std::move(*profile);
}

Result<std::optional<User>> status(const Vault& v, Cache& cache, const AccountProvider& p) {
  auto held = cache.slot.lock();
  if (!held) return fail(ErrBusy);
  CacheGuard& locked = *held;
  const std::string identity = p.identity();
  if (auto& c = *locked; c && c->identity == identity && cache.now() < c->until) {
    return std::optional<User>(c->user);
  }
  auto saved = load(v);
  if (!saved) return fail(saved.error());
  if (!*saved) {
    locked->reset();
    return std::optional<User>();
  }
  if ((*saved)->issuer != identity) {
    if (auto gone = v.remove(); !gone) return fail(gone.error());
    locked->reset();
    return fail(ErrProviderChanged);
  }
  auto renewed = p.refresh((*saved)->refresh_token);
  if (!renewed) {
    if (renewed.error().is(ErrRevoked)) return fail(clear(v, locked));
    return fail(renewed.error());
  }
  auto u = rotated(v, cache, locked, p, *renewed);
  if (!u) return fail(u.error());
  return std::optional<User>(std::move(*u));
}

Result<User> rotated(const Vault& v, Cache& cache, CacheGuard& locked, const AccountProvider& p, const Session& s) {
  auto saved = load(v);
  if (!saved) return fail(saved.error());
  std::optional<User> previous;
  if (*saved) previous = user(**saved);
  auto u = persist(v, cache, locked, p, s);
  if (!u && u.error().is(ErrConnectionFailed) && previous) {
    if (auto kept = save_profile(v, *previous); !kept) return fail(kept.error());
    if (*locked) (*locked)->user = *previous;
    return fail(ErrConnectionFailed);
  }
  return u;
}

Result<void> sign_out(const Vault& v, Cache& cache, const AccountProvider& p) {
  auto held = cache.slot.lock();
  if (!held) return fail(ErrBusy);
  CacheGuard& locked = *held;
  auto saved = load(v);
  if (!saved) return fail(saved.error());
  if (*saved) {
    if ((*saved)->issuer != p.identity()) return fail(ErrProviderChanged);
    if (auto revoked = p.revoke((*saved)->refresh_token); !revoked) return fail(revoked.error());
  }
  if (auto gone = v.remove(); !gone) return fail(gone.error());
  locked->reset();
  return {};
}

Error clear(const Vault& v, CacheGuard& locked) {
  if (auto gone = v.remove(); !gone) return gone.error();
  locked->reset();
  return Error(ErrRevoked);
}

}  // namespace morvalix::desktop::account
