// Pairing sessions, in memory only: a phone asks to pair, the desktop user
// sees the request with its six-digit code and allows or refuses it, and the
// phone collects its device token once. One mutex guards the whole map, and
// each operation holds it from start to end, the device insert of Allow
// included.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "common/time/time.h"
#include "server/internal/mobile/devices/devices.h"

namespace morvalix::mobile::pairing {

inline constexpr Sentinel ErrInvalid{"invalid_request"};
inline constexpr Sentinel ErrBusy{"pairing_busy"};
inline constexpr Sentinel ErrNotFound{"pairing_not_found"};
inline constexpr Sentinel ErrMismatch{"tailscale_mismatch"};

inline constexpr auto kLifetime = std::chrono::seconds(120);
inline constexpr std::size_t kMaxName = 64;

struct Pair {
  std::string ID;
  std::string Code;
  timefmt::Time ExpiresAt{};
};
void write_json(json::Writer& w, const Pair& p);

struct Pending {
  Pair pair;
  std::string DeviceName;
  std::string TailscaleLogin;
};
void write_json(json::Writer& w, const Pending& p);

struct Result {
  std::string Status;  // "pending", "allowed", "denied" or "expired"
  std::string DeviceID;
  std::string Token;
};
void write_json(json::Writer& w, const Result& r);

// Makes the device once the user allows it: the device store.
class Creator {
 public:
  virtual ~Creator() = default;
  virtual morvalix::Result<std::tuple<devices::Device, std::string>> Create(const Context& ctx,
                                                                           const std::string& name,
                                                                           const std::string& login) = 0;
};

template <class S>
class CreatorOf final : public Creator {
 public:
  explicit CreatorOf(S& s) : s_(s) {}
  morvalix::Result<std::tuple<devices::Device, std::string>> Create(const Context& ctx, const std::string& name,
                                                                   const std::string& login) override {
    return s_.Create(ctx, name, login);
  }

 private:
  S& s_;
};

// A code from 000000 to 999999; the secure source by default.
using CodeSource = std::function<morvalix::Result<std::uint32_t>()>;

class Service {
 public:
  Service(Creator& creator, devices::Clock clock, CodeSource codes = {});

  morvalix::Result<Pair> Start(const std::string& name, const std::string& login);
  std::optional<Pending> PendingRequest();
  morvalix::Result<Result> Poll(const std::string& id, const std::string& login);
  morvalix::Result<void> Allow(const Context& ctx, const std::string& id);
  morvalix::Result<void> Deny(const std::string& id);

 private:
  struct Session {
    Pending pending;
    Result result;
  };
  timefmt::Time now() const;
  // A pending session whose time has not run out, or null; lock held.
  Session* live_pending(const std::string& id, timefmt::Time at);

  std::mutex mu_;
  std::map<std::string, Session> sessions_;
  Creator& creator_;
  devices::Clock clock_;
  CodeSource codes_;
};

// A uniform integer in [0, 999999] from getrandom(2).
morvalix::Result<std::uint32_t> SecureCode();

}  // namespace morvalix::mobile::pairing
