/*
 * Keeps paired devices and their push registration in one table, and tells whether a presented
 * token still belongs to a valid device. Create makes a random token and stores its digest;
 * Authenticate digests what it is given, looks the row up and moves its last-seen time forward.
 * That time, with revoked_at, decides validity in the other queries as well, so the idle condition
 * must stay the same in each of them. Push texts are stored as a JSON object, where '{}' stands
 * for none.
 */
#include "server/internal/mobile/devices/devices.h"

#include <openssl/evp.h>

#include <array>

#include "common/ids/ids.h"
#include "common/jsonread/parse.h"
#include "common/text/text.h"
#include "server/internal/store/db/collect.h"

namespace morvalix::mobile::devices {

namespace db = store::db;

namespace {

constexpr char kBase64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Base64url without padding.
std::string base64url(std::span<const unsigned char> bytes) {
  std::string out;
  // Rounded up to the exact length: 32 bytes give (128 + 2) / 3 = 43 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift : {18, 12, 6, 0}) out += kBase64URL[(v >> shift) & 63];
  }
  // One byte left over gives two characters and two bytes give three, the missing low bits being
  // zero. For 32 bytes, ten groups make 40 characters and the last two bytes add 3.
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    out += kBase64URL[(v >> 18) & 63];
    out += kBase64URL[(v >> 12) & 63];
    if (rest == 2) out += kBase64URL[(v >> 6) & 63];
  }
  return out;
}

// The map iterates by key, so equal texts are stored as equal strings.
std::string encode_texts(const PushTexts& texts) {
  json::Writer w;
  w.begin_object();
  for (const auto& [kind, text] : texts) w.member(kind, text);
  w.end_object();
  return w.take();
}

// One member that is not a string fails the whole object; nothing is skipped. The error names the
// member.
Result<PushTexts> decode_texts(std::string_view stored) {
  auto parsed = jsonread::parse(stored, {});
  if (!parsed) return fail(parsed.error().wrap("push texts"));
  if (!parsed->is_object()) return fail(Error("push texts: not an object"));
  PushTexts out;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (!it->is_string()) return fail(Error("push texts: " + text::quote(it.key()) + " is not a text"));
    out[it.key()] = it->get<std::string>();
  }
  return out;
}

}  // namespace

void write_json(json::Writer& w, const Device& d) {
  w.begin_object();
  w.member("id", d.ID);
  w.member("name", d.Name);
  w.member("tailscale_login", d.TailscaleLogin);
  w.member("created_at", timefmt::rfc3339_nano(d.CreatedAt));
  w.member("last_seen_at", timefmt::rfc3339_nano(d.LastSeenAt));
  w.member("push", d.Push);
  w.end_object();
}

std::string TokenDigest(std::string_view token) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int n = 0;
  // n receives the digest's real length, 32 bytes for SHA-256, as the buffer is sized for the
  // largest digest; the hex text is then 64 characters.
  EVP_Digest(token.data(), token.size(), digest.data(), &n, EVP_sha256(), nullptr);
  return text::lower_hex(digest.data(), n);
}

timefmt::Time Store::now() const {
  // The database keeps microseconds: what is compared must be what is stored.
  return std::chrono::floor<std::chrono::microseconds>(clock_ ? clock_() : timefmt::now());
}

Result<std::tuple<Device, std::string>> Store::Create(const Context& ctx, const std::string& name,
                                                      const std::string& login) {
  // 256 random bits. If the source fails, nothing has been stored yet.
  std::array<unsigned char, 32> raw{};
  if (auto r = ids::random_bytes(raw); !r) return fail(r.error());
  std::string token = base64url(raw);
  Device d;
  d.ID = ids::newID();
  d.Name = name;
  d.TailscaleLogin = login;
  d.CreatedAt = now();
  // Both times are the same instant, which is why the statement uses $5 twice.
  d.LastSeenAt = d.CreatedAt;
  auto r = db_.Exec(ctx,
                    "INSERT INTO mobile_devices(id, name, tailscale_login, token_hash, created_at, last_seen_at) "
                    "VALUES ($1, $2, $3, $4, $5, $5)",
                    {d.ID, d.Name, d.TailscaleLogin, TokenDigest(token), d.CreatedAt});
  if (!r) return fail(r.error().wrap("create mobile device"));
  // The plain token leaves here and is not stored, so a caller that loses it has to pair the
  // device again.
  return std::tuple{std::move(d), std::move(token)};
}

// The checks run in a fixed order: unknown token, then revoked or idle, then the login. A revoked
// device therefore reports ErrRevoked even to the wrong login.
Result<Device> Store::Authenticate(const Context& ctx, const std::string& token, const std::string& login) {
  const auto at = now();
  Device d;
  // The two SQL conditions come back as integers, 0 or 1.
  std::int64_t push = 0, revoked = 0;
  auto r = db_.QueryRow(ctx,
                        "SELECT id, name, tailscale_login, created_at, last_seen_at, push_token <> '', "
                        "revoked_at IS NOT NULL FROM mobile_devices WHERE token_hash = $1",
                        {TokenDigest(token)})
               .Scan(d.ID, d.Name, d.TailscaleLogin, d.CreatedAt, d.LastSeenAt, push, revoked);
  if (!r) {
    if (r.error().is(db::ErrNoRows)) return fail(ErrUnknown);
    return fail(r.error().wrap("read mobile device"));
  }
  d.Push = push != 0;
  // The limit itself is already too long: a device last seen exactly 30 days before `at` is
  // refused.
  if (revoked != 0 || d.LastSeenAt <= at - kIdleLimit) return fail(ErrRevoked);
  if (d.TailscaleLogin != login) return fail(ErrMismatch);
  // A phone that calls often writes at most once a minute; the statement's
  // own condition settles two requests that both read an old time.
  if (d.LastSeenAt > at - kSeenEvery) return d;
  auto seen = db_.Exec(ctx,
                       "UPDATE mobile_devices SET last_seen_at = $2 "
                       "WHERE id = $1 AND revoked_at IS NULL AND last_seen_at <= $3",
                       {d.ID, at, at - kSeenEvery});
  if (!seen) return fail(seen.error());
  // last_seen_at is still the time that was read, not the one just written.
  return d;
}

// `last_seen_at > $1` is the exact opposite of the idle test in Authenticate, so a device is not
// listed at the moment it would be refused.
Result<std::vector<Device>> Store::List(const Context& ctx) {
  return db::CollectRows(
      db_.Query(ctx,
                "SELECT id, name, tailscale_login, created_at, last_seen_at, push_token <> '' FROM mobile_devices "
                "WHERE revoked_at IS NULL AND last_seen_at > $1 ORDER BY created_at, id",
                {now() - kIdleLimit}),
      [](db::Rows& rows) -> Result<Device> {
        Device d;
        std::int64_t push = 0;
        if (auto r = rows.Scan(d.ID, d.Name, d.TailscaleLogin, d.CreatedAt, d.LastSeenAt, push); !r) {
          return fail(r.error());
        }
        d.Push = push != 0;
        return d;
      });
}

// COALESCE lets a second call leave the first time in place, while the push columns are emptied
// again. The affected rows are not looked at.
Result<void> Store::Revoke(const Context& ctx, const std::string& id) {
  auto r = db_.Exec(ctx,
                    "UPDATE mobile_devices SET revoked_at = COALESCE(revoked_at, $2), push_token = '', "
                    "push_texts = '{}' WHERE id = $1",
                    {id, now()});
  if (!r) return fail(r.error());
  return {};
}

Result<void> Store::PutPush(const Context& ctx, const std::string& id, const std::string& token,
                            const PushTexts& texts) {
  // The same literal that PushTargets filters out.
  const std::string stored = token.empty() ? "{}" : encode_texts(texts);
  auto r = db_.Exec(ctx,
                    "UPDATE mobile_devices SET push_token = $2, push_texts = $3 "
                    "WHERE id = $1 AND revoked_at IS NULL AND last_seen_at > $4",
                    {id, token, stored, now() - kIdleLimit});
  if (!r) return fail(r.error());
  // No row matches for an unknown id, a revoked device or an idle one; the caller gets the same
  // error for all three.
  if (r->RowsAffected() == 0) return fail(ErrRevoked);
  return {};
}

// A single row whose texts do not decode fails the whole list, not only that device.
Result<std::vector<PushTarget>> Store::PushTargets(const Context& ctx) {
  return db::CollectRows(
      db_.Query(ctx,
                "SELECT id, push_token, push_texts FROM mobile_devices WHERE revoked_at IS NULL "
                "AND last_seen_at > $1 AND push_token <> '' AND push_texts <> '{}' ORDER BY id",
                {now() - kIdleLimit}),
      [](db::Rows& rows) -> Result<PushTarget> {
        PushTarget t;
        std::string texts;
        if (auto r = rows.Scan(t.ID, t.Token, texts); !r) return fail(r.error());
        auto decoded = decode_texts(texts);
        if (!decoded) return fail(decoded.error());
        t.Texts = std::move(*decoded);
        return t;
      });
}

// A token that no longer matches changes no row and still counts as success.
Result<void> Store::ClearPush(const Context& ctx, const std::string& id, const std::string& token) {
  auto r = db_.Exec(ctx,
                    "UPDATE mobile_devices SET push_token = '', push_texts = '{}' WHERE id = $1 AND push_token = $2",
                    {id, token});
  if (!r) return fail(r.error());
  return {};
}

}  // namespace morvalix::mobile::devices
