// The desktop's side of the vendor's account service: whether this
// installation has the account at all and where the service is
// (configured_url, configured, resolve, connect), the records the service's
// grants and profiles become (Session, User), what the sign-in flow asks the
// authorize page for (AuthorizeRequest), and the one interface every
// exchange with the service goes through (AccountProvider, implemented by
// Web in web.h). Every failure is one of the "account_" codes below, or an
// instance code of runtime::Instance passed on as it is. The address setting
// and the instance are read again at every call: nothing is cached. Any
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/src/appconfig/appconfig.h"
#include "apps/desktop/src/feedback/error.h"
#include "common/json/json.h"
#include "common/error/error.h"

namespace morvalix::desktop::account {

// The error codes, as the user interface receives them.
inline constexpr Sentinel ErrDisabled{"account_disabled"};
inline constexpr Sentinel ErrInvalidUrl{"account_invalid_url"};
inline constexpr Sentinel ErrConnectionFailed{"account_connection_failed"};
inline constexpr Sentinel ErrExchangeFailed{"account_exchange_failed"};
inline constexpr Sentinel ErrInvalidSession{"account_invalid_session"};
inline constexpr Sentinel ErrRevoked{"account_revoked"};
inline constexpr Sentinel ErrInvalidCallback{"account_invalid_callback"};
inline constexpr Sentinel ErrStorageFailed{"account_storage_failed"};
inline constexpr Sentinel ErrBusy{"account_busy"};
inline constexpr Sentinel ErrProviderChanged{"account_provider_changed"};
inline constexpr Sentinel ErrRandomFailed{"account_random_failed"};
inline constexpr Sentinel ErrListenerFailed{"account_listener_failed"};
inline constexpr Sentinel ErrCancelled{"account_cancelled"};
inline constexpr Sentinel ErrTimeout{"account_timeout"};
inline constexpr Sentinel ErrBrowserFailed{"account_browser_failed"};
inline constexpr Sentinel ErrInvalidRequest{"account_invalid_request"};
inline constexpr Sentinel ErrNotReady{"account_not_ready"};
inline constexpr Sentinel ErrFailed{"account_failed"};
// Only a reason a callback connection is refused for; never an answer.
inline constexpr Sentinel ErrStateMismatch{"account_state_mismatch"};

// The environment variable that names the account service's base address.
inline constexpr const char* kUrlVariable = "MORVALIX_ACCOUNT_URL";

// What the account side is configured with. The shell fills it from the
// application configuration (from()); tests fill it themselves. A plain value.
struct Settings {
  // The identifier of the running application and of the shipped one: only
  // the shipped application has the account.
  std::string identifier;
  std::string production_identifier;
  std::string version;
  // The address used when MORVALIX_ACCOUNT_URL is unset or not UTF-8; empty
  // means none.
  std::string default_url;
  // Only tests set it: the service's certificate is then checked against
  // this file instead of the system's store.
  std::filesystem::path ca_file;
  // Where the device's name and identifier are read from.
  std::filesystem::path machine_info = "/etc/machine-info";
  std::filesystem::path machine_id = "/etc/machine-id";

  // The application's identifiers and version with the build's default address.
  static Settings from(const appconfig::AppConfig& c);
};

// The build's OAuth client id of the desktop.
std::string_view client_id();
// The build's default address of the account service ("" in a source build).
std::string_view build_default_url();

// A validated grant of the token endpoint. Never written to disk as such.
struct Session {
  std::string name;
  std::string access_token;
  std::string refresh_token;
  // Seconds the access token may be used, as the service gave it (1 to 900).
  std::uint64_t lifetime = 0;
};

// The signed-in user as the user interface sees it.
struct User {
  std::string name;
  std::string email;
  std::string device_id;
  bool operator==(const User&) const = default;
};

// What the sign-in flow asks the authorize page for.
struct AuthorizeRequest {
  std::string redirect_uri;
  std::string state;
  std::string code_challenge;
  std::string challenge_method;
  // "login" or "register".
  std::string kind;
  std::string language;
};

// Every exchange with the account service. Operations block their thread
// (a request for up to 15 s); none retries or logs, and no error carries a
// detail of the answer.
class AccountProvider {
 public:
  virtual ~AccountProvider() = default;
  // The base address as text, ending in "/": the issuer a session is stored with.
  virtual std::string identity() const = 0;
  virtual Result<Session> refresh(std::string_view refresh_token) const = 0;
  virtual Result<void> revoke(std::string_view refresh_token) const = 0;
  virtual Result<User> profile(const Session& session) const = 0;
  // A feedback report sent as the session's user: the service's identifier
  // for it, or the feedback failure ("UNAUTHORIZED" when the token is refused).
  virtual feedback::Answer<std::string> feedback(const Session& session, const json::Ordered& report) const = 0;
  // The callback's issuer must be the base address followed by "api/auth".
  virtual Result<void> validate_issuer(const std::optional<std::string>& issuer) const = 0;
  // The address the browser opens to sign in.
  virtual Result<std::string> authorize(const AuthorizeRequest& request) const = 0;
  virtual Result<Session> exchange(std::string_view code, std::string_view verifier,
                                   std::string_view redirect_uri) const = 0;
  // The page the browser is sent to once the callback has been handled.
  virtual std::string completion(std::string_view language, const std::optional<std::string>& error) const = 0;
};

// MORVALIX_ACCOUNT_URL as given (not trimmed); unset or not UTF-8: the
// settings' default address; empty (set so, or no default): nothing, the
// account is off.
std::optional<std::string> configured_url(const Settings& s);

// Whether the account exists here: the "stable" instance, the shipped
// application's identifier and an address setting. The address is not
// checked. An instance error is returned as it is.
Result<bool> configured(const Settings& s);

// The provider for the configured service: ErrDisabled when configured()
// says no, else what connect() gives.
Result<std::unique_ptr<AccountProvider>> resolve(const Settings& s);

}  // namespace morvalix::desktop::account
