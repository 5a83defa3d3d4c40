// Short credentials the programs own (plugin tokens, service keys, the
// database vault's records), kept as items of the user's secret store. One
// Keychain value stands for one service name (one area of the product and
// instance); its items are told apart by their id. The value checks every id
// and value before the back end sees it, so nothing but the narrow token
// alphabet ever reaches the store. A Keychain holds no state of its own and
// takes no lock: copy it freely and call it from any thread; the back end is
// shared and does its own locking.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error/error.h"

namespace morvalix::keychain {

// An id, a value or a service name that fails its rule; the back end is not called.
inline constexpr Sentinel ErrInvalid{"keychain value invalid"};
// Get of an item that does not exist.
inline constexpr Sentinel ErrNotFound{"keychain item not found"};
// No secret store answers (no session bus, no Secret Service on it); the
// message goes on with the cause: "keychain unavailable: ...".
inline constexpr Sentinel ErrUnavailable{"keychain unavailable"};

// Values longer than this need a larger Limit.
inline constexpr std::size_t kDefaultLimit = 512;
// Shorter values are refused whatever the limit.
inline constexpr std::size_t kMinValue = 8;
inline constexpr std::size_t kMaxID = 64;

// Every service name starts with this, then the area and the instance.
inline constexpr std::string_view kServicePrefix = "app.halvorek.";

// The store behind a Keychain. Implementations never put a value into an
// error text, a log record or a child's command line.
class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  // Stores or replaces the item.
  virtual Result<void> store(std::string_view service, std::string_view account, std::string_view value) = 0;
  // The item's value; nothing when there is no such item.
  virtual Result<std::optional<std::string>> lookup(std::string_view service, std::string_view account) = 0;
  // Removes the item; a missing item is not an error.
  virtual Result<void> clear(std::string_view service, std::string_view account) = 0;

  // A lookup sent now and taken by calling the result, so that the caller
  // does other work while the store answers; the store is still asked at
  // the time of the call. Nothing when the back end cannot send one without
  // waiting for it (the default: a caller that wants the overlap then reads
  // on a thread of its own).
  using PendingLookup = std::function<Result<std::optional<std::string>>()>;
  virtual std::optional<PendingLookup> begin_lookup(std::string_view /*service*/, std::string_view /*account*/) {
    return std::nullopt;
  }
};

struct Keychain {
  // The service name of every item this value touches.
  std::string Service;
  // The longest value Put accepts, in bytes; 0 means kDefaultLimit.
  std::size_t Limit = 0;
  std::shared_ptr<SecretBackend> Backend;

  // Validates id, value and service name (ErrInvalid), stores the item, then
  // reads it back: "keychain add: stored value differs" when another value
  // came back (a concurrent writer of the same id won).
  Result<void> Put(std::string_view id, std::string_view value) const;
  // The value without its trailing line feeds; ErrNotFound when missing.
  // Only the id is checked, so a value stored by other means comes back whole.
  Result<std::string> Get(std::string_view id) const;
  // Get begun now and ended by calling the result (see
  // SecretBackend::begin_lookup); nothing when the back end cannot, or the id
  // is invalid (Get then says why).
  std::optional<std::function<Result<std::string>()>> Begin(std::string_view id) const;
  // Removes the item; removing a missing item succeeds.
  Result<void> Delete(std::string_view id) const;
};

// "app.halvorek.<area>.<instance>".
std::string ServiceName(std::string_view area, std::string_view instance);

// The id rule: 1 to 64 letters, digits and hyphens.
bool ValidID(std::string_view id);
// The value rule: kMinValue bytes up to `limit` (kDefaultLimit when 0) of
// letters, digits and ._~+/=:-
bool ValidValue(std::string_view value, std::size_t limit);
// The value rule with the default limit: what the plugin accounts and the
// media-generation keys accept.
bool ValidToken(std::string_view token);

}  // namespace morvalix::keychain
