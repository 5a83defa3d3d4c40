/*
 * Carries a pairing session from request to outcome. Start files it as pending with a deadline,
 * Allow or Deny settles it, and Poll reports the status, or "expired" once the deadline has
 * passed. The deadline is set once and never extended, and a session counts as over at the exact
 * moment it is reached.
 */
#include "server/internal/mobile/pairing/pairing.h"

#include <fmt/format.h>

#include <array>

#include "common/ids/ids.h"
#include "common/text/text.h"

namespace morvalix::mobile::pairing {

namespace {

// The caller must have opened the object: both writers below put these members at its top level,
// so a pending request has no nested pair.
void write_pair_members(json::Writer& w, const Pair& p) {
  w.member("id", p.ID);
  w.member("code", p.Code);
  w.member("expires_at", timefmt::rfc3339_nano(p.ExpiresAt));
}

}  // namespace

void write_json(json::Writer& w, const Pair& p) {
  w.begin_object();
  write_pair_members(w, p);
  w.end_object();
}

void write_json(json::Writer& w, const Pending& p) {
  w.begin_object();
  write_pair_members(w, p.pair);
  w.member("device_name", p.DeviceName);
  w.member("tailscale_login", p.TailscaleLogin);
  w.end_object();
}

void write_json(json::Writer& w, const Result& r) {
  w.begin_object();
  w.member("status", r.Status);
  // Empty values are left out, so only an allowed result shows a device id and a token.
  if (!r.DeviceID.empty()) w.member("device_id", r.DeviceID);
  if (!r.Token.empty()) w.member("token", r.Token);
  w.end_object();
}

morvalix::Result<std::uint32_t> SecureCode() {
  // Rejection sampling: the largest multiple of a million below 2^32 bounds
  // the accepted draws, so every code is equally likely.
  constexpr std::uint32_t kRange = 1'000'000;
  // 4294 * 1,000,000 = 4,294,000,000. The 967,296 values above it are drawn again; kept, they
  // would favour the codes below 967,296.
  constexpr std::uint32_t kLimit = (0xFFFFFFFFu / kRange) * kRange;
  for (;;) {
    std::array<unsigned char, 4> b{};
    if (auto r = ids::random_bytes(b); !r) return fail(r.error());
    const std::uint32_t v = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    if (v < kLimit) return v % kRange;
  }
}

Service::Service(Creator& creator, devices::Clock clock, CodeSource codes)
    : creator_(creator), clock_(std::move(clock)), codes_(codes ? std::move(codes) : CodeSource(SecureCode)) {}

timefmt::Time Service::now() const { return clock_ ? clock_() : timefmt::now(); }

morvalix::Result<Pair> Service::Start(const std::string& name, const std::string& login) {
  if (text::trim_space(name).empty() || text::rune_count(name) > kMaxName || login.empty()) return fail(ErrInvalid);
  std::lock_guard lock(mu_);
  const auto at = now();
  // Has to run before the busy check, or a pairing the phone abandoned would block new ones for
  // good.
  std::erase_if(sessions_, [&](const auto& kv) { return kv.second.pending.pair.ExpiresAt <= at; });
  for (const auto& [id, s] : sessions_) {
    // Sessions already allowed or denied do not block a new one.
    if (s.result.Status == "pending") return fail(ErrBusy);
  }
  auto code = codes_();
  if (!code) return fail(code.error());
  Session s;
  // The remainder holds a custom source to six digits, and the padding keeps leading zeros: 42
  // becomes "000042".
  s.pending.pair = Pair{ids::newID(), fmt::format("{:06d}", *code % 1'000'000), at + kLifetime};
  s.pending.DeviceName = name;
  s.pending.TailscaleLogin = login;
  s.result.Status = "pending";
  // Copied first, because the session is moved into the map on the next line.
  Pair out = s.pending.pair;
  sessions_.emplace(out.ID, std::move(s));
  return out;
}

std::optional<Pending> Service::PendingRequest() {
  std::lock_guard lock(mu_);
  const auto at = now();
  for (const auto& [id, s] : sessions_) {
    if (s.result.Status == "pending" && s.pending.pair.ExpiresAt > at) return s.pending;
  }
  return std::nullopt;
}

morvalix::Result<Result> Service::Poll(const std::string& id, const std::string& login) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return fail(ErrNotFound);
  if (it->second.pending.TailscaleLogin != login) return fail(ErrMismatch);
  // Collected too late, an allowed token is lost: the phone pairs again.
  if (it->second.pending.pair.ExpiresAt <= now()) it->second.result = Result{"expired", "", ""};
  Result out = it->second.result;
  // A second Poll then finds nothing, so the token is handed out once. Other outcomes stay
  // readable until a later Start sweeps them.
  if (out.Status == "allowed") sessions_.erase(it);
  return out;
}

Service::Session* Service::live_pending(const std::string& id, timefmt::Time at) {
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second.result.Status != "pending" || it->second.pending.pair.ExpiresAt <= at) {
    return nullptr;
  }
  return &it->second;
}

morvalix::Result<void> Service::Allow(const Context& ctx, const std::string& id) {
  // mu_ is not recursive, so a Creator must not call back into this service.
  std::lock_guard lock(mu_);
  Session* s = live_pending(id, now());
  // Unknown, expired and already settled sessions all get the same answer.
  if (!s) return fail(ErrNotFound);
  // A failed insert leaves the session pending: the user may allow it again.
  auto made = creator_.Create(ctx, s->pending.DeviceName, s->pending.TailscaleLogin);
  if (!made) return fail(made.error());
  auto& [device, token] = *made;
  s->result = Result{"allowed", device.ID, std::move(token)};
  return {};
}

morvalix::Result<void> Service::Deny(const std::string& id) {
  std::lock_guard lock(mu_);
  Session* s = live_pending(id, now());
  if (!s) return fail(ErrNotFound);
  // The session is kept so that the phone's next Poll can read the refusal.
  s->result = Result{"denied", "", ""};
  return {};
}

}  // namespace morvalix::mobile::pairing
