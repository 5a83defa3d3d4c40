// Paired phones in mobile_devices. A device token is handed out once, at
// creation, and only its SHA-256 digest is kept: a phone is found by the
// digest of what it presents, never by the token itself. A device stops
// counting once revoked or after 30 days without a successful
// authentication; rows are never deleted. Each operation is one statement
// (Authenticate: one read and at most one update) over the shared handle;
// no state of its own, so any thread may call it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "common/time/time.h"
#include "server/internal/store/db/db.h"

namespace morvalix::mobile::devices {

// The texts are the client codes: the gate sends them as they stand.
inline constexpr Sentinel ErrUnknown{"device_unknown"};
inline constexpr Sentinel ErrRevoked{"device_revoked"};
inline constexpr Sentinel ErrMismatch{"tailscale_mismatch"};

// Unseen this long, a device counts as revoked.
inline constexpr auto kIdleLimit = std::chrono::seconds(2'592'000);
// last_seen_at moves at most this often.
inline constexpr auto kSeenEvery = std::chrono::seconds(60);

struct Device {
  std::string ID;
  std::string Name;
  std::string TailscaleLogin;
  timefmt::Time CreatedAt{};
  timefmt::Time LastSeenAt{};
  bool Push = false;
};
void write_json(json::Writer& w, const Device& d);

// Notification kind → the text the phone wants shown for it.
using PushTexts = std::map<std::string, std::string>;

struct PushTarget {
  std::string ID;
  std::string Token;
  PushTexts Texts;
};

using Clock = std::function<timefmt::Time()>;

class Store {
 public:
  Store(store::db::DB& db, Clock clock) : db_(db), clock_(std::move(clock)) {}

  // The caller has checked name and login. Returns the device and its token.
  Result<std::tuple<Device, std::string>> Create(const Context& ctx, const std::string& name,
                                                 const std::string& login);
  // The device of this token, valid and paired by this login.
  Result<Device> Authenticate(const Context& ctx, const std::string& token, const std::string& login);
  // Valid devices by created_at, then id.
  Result<std::vector<Device>> List(const Context& ctx);
  // Keeps the first revocation time; forgets the push token. An unknown id
  // is no error.
  Result<void> Revoke(const Context& ctx, const std::string& id);
  // ErrRevoked when no valid device has this id; an empty token turns push
  // off and drops the texts.
  Result<void> PutPush(const Context& ctx, const std::string& id, const std::string& token, const PushTexts& texts);
  // Valid devices with a token and texts, by id.
  Result<std::vector<PushTarget>> PushTargets(const Context& ctx);
  // Only while the stored token is still `token`: one registered again since
  // survives a late failure report about the old one.
  Result<void> ClearPush(const Context& ctx, const std::string& id, const std::string& token);

 private:
  timefmt::Time now() const;
  store::db::DB& db_;
  Clock clock_;
};

// Lowercase hex SHA-256 of the token's text.
std::string TokenDigest(std::string_view token);

}  // namespace morvalix::mobile::devices
