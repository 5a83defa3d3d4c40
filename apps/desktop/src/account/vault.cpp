/*
 * Turns the session record and the account status into JSON and back, and keeps the session in the
 * keychain as base64 text. A read goes from the keychain through unbase64 to load(), which parses
 * the record and applies the rules on its members; a write takes encode_saved()'s text through
 * base64 into the keychain. Keychain maps its back end's errors to ErrStorageFailed, except that a
 * missing item reads as no session. save_profile() builds on load(), so a record that load()
 * refuses is never overwritten by it.
 */
#include "apps/desktop/src/account/vault.h"

#include <openssl/evp.h>

#include "common/jsonread/parse.h"
#include "common/jsonread/reader.h"
#include "common/keychain/secret_service.h"
#include "common/text/text.h"

namespace morvalix::desktop::account {

namespace {

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL,
  // hence the + 1. Four bytes need 4 * 2 + 1 = 9; the returned count, 8, then cuts the NUL off.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Standard base64 with its padding, nothing else.
std::optional<std::string> unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // Checked here because EVP_DecodeBlock itself tolerates white space around the text. This also
  // refuses a "=" anywhere but in the last two places.
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    if (!base64_char(text[i])) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding as zero bytes: "QQ==" gives n = 3 with pad = 2, so only the one
  // byte "A" is kept.
  if (n < 0 || static_cast<std::size_t>(n) < pad) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

Result<json::Ordered> parse_object(std::string_view text) {
  auto v = jsonread::parse(text);
  if (!v) return fail(v.error());
  if (!v->is_object()) return fail(jsonread::ErrRecord);
  return std::move(*v);
}

}  // namespace

void write_user(json::Writer& w, const User& u) {
  w.begin_object().member("name", u.name).member("email", u.email).member("device_id", u.device_id).end_object();
}

std::string encode_saved(const Saved& s) {
  json::Writer w;
  w.begin_object().member("name", s.name).member("refresh_token", s.refresh_token).member("issuer", s.issuer);
  w.key("profile");
  if (s.profile) {
    write_user(w, *s.profile);
  } else {
    w.null();
  }
  w.end_object();
  return w.take();
}

std::string encode_status(const Status& s) {
  json::Writer w;
  w.begin_object().member("enabled", s.enabled).key("user");
  if (s.user) {
    write_user(w, *s.user);
  } else {
    w.null();
  }
  w.member("version", s.version);
  if (s.error) w.member("error", *s.error);
  w.end_object();
  return w.take();
}

Result<User> read_user(const json::Ordered& v) {
  if (!v.is_object()) return fail(jsonread::ErrRecord);
  jsonread::ObjectReader r(v, "user", jsonread::Unknown::ignore);
  // The reader gathers missing and mistyped members until finish(), so the values must not be used
  // before that check.
  User u;
  u.name = r.req<std::string>("name");
  u.email = r.get_or<std::string>("email", "");
  u.device_id = r.get_or<std::string>("device_id", "");
  if (auto done = r.finish(); !done) return fail(done.error());
  return u;
}

Result<Saved> read_saved(std::string_view text) {
  auto v = parse_object(text);
  if (!v) return fail(v.error());
  jsonread::ObjectReader r(*v, "saved session", jsonread::Unknown::ignore);
  Saved s;
  s.name = r.req<std::string>("name");
  s.refresh_token = r.req<std::string>("refresh_token");
  s.issuer = r.req<std::string>("issuer");
  s.profile = r.record("profile", read_user, jsonread::Null::absent);
  if (auto done = r.finish(); !done) return fail(done.error());
  return s;
}

Result<Status> read_status(std::string_view text) {
  auto v = parse_object(text);
  if (!v) return fail(v.error());
  jsonread::ObjectReader r(*v, "account status", jsonread::Unknown::ignore);
  Status s;
  s.enabled = r.req<bool>("enabled");
  s.user = r.record("user", read_user, jsonread::Null::absent);
  s.version = r.req<std::string>("version");
  s.error = r.opt<std::string>("error");
  if (auto done = r.finish(); !done) return fail(done.error());
  return s;
}

std::string Keychain::service_name(std::string_view identifier) { return std::string(identifier) + ".account"; }

Keychain Keychain::open(const Settings& s) {
  // One connection to the Secret Service for the whole program.
  static const std::shared_ptr<keychain::SecretBackend> backend = std::make_shared<keychain::SecretServiceBackend>();
  return Keychain(service_name(s.identifier), backend);
}

Result<std::optional<std::string>> Keychain::read() const {
  auto got = keychain_.Get(kItem);
  if (!got) {
    // Only a missing item means signed out; a store that cannot be asked must not look like that.
    if (got.error().is(keychain::ErrNotFound)) return std::optional<std::string>();
    return fail(ErrStorageFailed);
  }
  auto bytes = unbase64(*got);
  if (!bytes) return fail(ErrStorageFailed);
  return std::optional<std::string>(std::move(*bytes));
}

Result<void> Keychain::write(std::string_view bytes) const {
  // The store's limit applies to the base64 text, which is a third longer than the record: 12288
  // bytes become 16384 characters.
  if (!keychain_.Put(kItem, base64(bytes))) return fail(ErrStorageFailed);
  return {};
}

Result<void> Keychain::remove() const {
  if (!keychain_.Delete(kItem)) return fail(ErrStorageFailed);
  return {};
}

Result<std::optional<Saved>> load(const Vault& v) {
  auto bytes = v.read();
  if (!bytes) return fail(bytes.error());
  if (!*bytes || (*bytes)->empty()) return std::optional<Saved>();
  // A record of an older form that kept the access token goes at once.
  jsonread::ParseOptions loose;
  // The strict reading refuses duplicate members, so a record naming "access_token" twice would
  // fail there and stay stored. The loose one still recognises it and lets it be deleted.
  loose.duplicates = jsonread::Duplicates::last_wins;
  if (auto any = jsonread::parse(**bytes, loose); any && any->is_object() && any->contains("access_token")) {
    if (auto gone = v.remove(); !gone) return fail(gone.error());
    return std::optional<Saved>();
  }
  auto saved = read_saved(**bytes);
  if (!saved) return fail(ErrStorageFailed);
  // The name is trimmed only for this test; a padded name comes back with its spaces.
  if (text::trim_space(saved->name).empty() || saved->issuer.empty()) return fail(ErrStorageFailed);
  return std::optional<Saved>(std::move(*saved));
}

// A record with an access token is deleted by load() on the way and then counts as none stored, so
// the caller gets ErrInvalidSession.
Result<void> save_profile(const Vault& v, const User& u) {
  auto saved = load(v);
  if (!saved) return fail(saved.error());
  if (!*saved) return fail(ErrInvalidSession);
  (*saved)->profile = u;
  return v.write(encode_saved(**saved));
}

User user(const Saved& s) {
  if (s.profile) return *s.profile;
  return User{.name = s.name, .email = {}, .device_id = {}};
}

}  // namespace morvalix::desktop::account
