// The signed-in session kept in step in three places: the vault's item, a
// short-lived in-memory cache of the user, and the account service. save
// stores a new sign-in, status answers who is signed in (renewing the
// tokens when the cache has run out), sign_out revokes and forgets, and a
// session the service revoked or another service issued is dropped.
// The cache's lock is held through each operation, keychain and network
// calls included, so the operations on the session run one at a time; a
// lock left broken by a failed holder answers "account_busy" and nothing is
// touched. Callers that also take the sign-in attempt's lock take it first.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "apps/desktop/src/account/provider.h"
#include "apps/desktop/src/account/vault.h"
#include "apps/desktop/src/guarded_mutex/guarded_mutex.h"

namespace morvalix::desktop::account {

using SteadyClock = std::chrono::steady_clock;

// The longest name of a session, in Unicode scalar values (untrimmed).
inline constexpr std::size_t kNameLimit = 100;
inline constexpr std::size_t kTokenLimit = 4096;
// A cache entry is trusted until this long before its access token ends.
inline constexpr auto kFreshnessMargin = std::chrono::seconds(30);

struct Cached {
  Session session;
  User user;
  std::string identity;
  // After this the entry is stale.
  SteadyClock::time_point until;
};

// The one cache of the account, shared by the sign-in, the commands and
// the feedback sender.
struct Cache {
  guarded_mutex::Guarded<std::optional<Cached>> slot;
  // Injected by tests.
  std::function<SteadyClock::time_point()> now = [] { return SteadyClock::now(); };
};

using CacheGuard = guarded_mutex::Guarded<std::optional<Cached>>::Guard;

// Whether a new session is within the limits it is stored under.
bool within_limits(const Session& s, const std::string& identity);

// persist under the cache's lock.
Result<User> save(const Vault& v, Cache& cache, const AccountProvider& p, const Session& s);
// Writes the session (without profile) and fills the cache, then asks for
// the profile. A session that breaks a limit or cannot be written has its
// refresh token revoked, and the cache is emptied.
Result<User> persist(const Vault& v, Cache& cache, CacheGuard& locked, const AccountProvider& p, const Session& s);
// The signed-in user, or nothing when signed out.
Result<std::optional<User>> status(const Vault& v, Cache& cache, const AccountProvider& p);
// persist of a refreshed session; when its profile cannot be reached the
// previous profile is written back.
Result<User> rotated(const Vault& v, Cache& cache, CacheGuard& locked, const AccountProvider& p, const Session& s);
Result<void> sign_out(const Vault& v, Cache& cache, const AccountProvider& p);
// Deletes the item: "account_revoked" once it is gone (the cache too), else
// the deletion's error.
Error clear(const Vault& v, CacheGuard& locked);

}  // namespace morvalix::desktop::account
