// The signed-in session kept between launches: one item of the user's
// Secret Service (service "<application identifier>.account", item
// "session") holding the standard base64 of the compact Saved JSON. Saved,
// User and Status have their readers (duplicate members refused, unknown
// ones ignored) and writers (members in the order below). The refresh token
// lives only in that item: without a Secret Service every operation answers
// ErrStorageFailed, and nothing falls back to a file. No lock is taken
// here: the account's callers hold theirs around a read-modify-write.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/src/account/provider.h"
#include "common/json/json.h"
#include "common/keychain/keychain.h"

namespace morvalix::desktop::account {

// The stored session. The access token is never among its members.
struct Saved {
  std::string name;
  std::string refresh_token;
  // The provider's identity() the session was issued by.
  std::string issuer;
  std::optional<User> profile;
  bool operator==(const Saved&) const = default;
};

// The answer of the account status.
struct Status {
  bool enabled = false;
  std::optional<User> user;
  std::string version;
  // "account_provider_changed" or "account_revoked" when the status dropped
  // the session; left out otherwise.
  std::optional<std::string> error;
  bool operator==(const Status&) const = default;
};

// {"name","email","device_id"}, all always written.
void write_user(json::Writer& w, const User& u);
// {"name","refresh_token","issuer","profile"}; profile null when none.
std::string encode_saved(const Saved& s);
// {"enabled","user","version"[,"error"]}.
std::string encode_status(const Status& s);

// "email" and "device_id" read as "" when absent; "name" is required.
Result<User> read_user(const json::Ordered& v);
Result<Saved> read_saved(std::string_view text);
Result<Status> read_status(std::string_view text);

// The store of the session's bytes.
class Vault {
 public:
  virtual ~Vault() = default;
  // The stored bytes; nothing when no session is stored.
  virtual Result<std::optional<std::string>> read() const = 0;
  virtual Result<void> write(std::string_view bytes) const = 0;
  // Removing a missing item succeeds.
  virtual Result<void> remove() const = 0;
};

// The longest stored (base64) value.
inline constexpr std::size_t kStoredLimit = 16384;
inline constexpr std::string_view kItem = "session";

class Keychain : public Vault {
 public:
  Keychain(std::string service, std::shared_ptr<keychain::SecretBackend> backend)
      : keychain_{.Service = std::move(service), .Limit = kStoredLimit, .Backend = std::move(backend)} {}

  // The application's vault over the session's Secret Service.
  static Keychain open(const Settings& s);
  // "<identifier>.account".
  static std::string service_name(std::string_view identifier);

  Result<std::optional<std::string>> read() const override;
  Result<void> write(std::string_view bytes) const override;
  Result<void> remove() const override;

  const std::string& service() const { return keychain_.Service; }

 private:
  keychain::Keychain keychain_;
};

// The stored session: nothing when none is stored, or when the record is an
// object with a top-level "access_token" (it is then deleted); a record that
// does not read as Saved, or whose name is blank or issuer empty, gives
// ErrStorageFailed and stays where it is.
Result<std::optional<Saved>> load(const Vault& v);
// Replaces the stored record's profile; ErrInvalidSession when none is stored.
Result<void> save_profile(const Vault& v, const User& u);
// The profile when there is one, else the record's name alone.
User user(const Saved& s);

}  // namespace morvalix::desktop::account
