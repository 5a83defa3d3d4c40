/*
 * Decides whether this installation has the account and makes the provider for it. resolve() asks
 * configured() first and calls connect() only on a yes. configured() wants an address but does not
 * judge it, so a malformed one is reported by connect().
 */
#include "apps/desktop/src/account/provider.h"

#include <cstdlib>

#include "apps/desktop/src/account/web.h"
#include "common/runtime/instance.h"
#include "common/text/text.h"

#ifndef MORVALIX_ACCOUNT_DEFAULT_URL
#define MORVALIX_ACCOUNT_DEFAULT_URL ""
#endif
#ifndef MORVALIX_ACCOUNT_CLIENT_ID
#define MORVALIX_ACCOUNT_CLIENT_ID "keflqdtl-bivldvq"
#endif

namespace morvalix::desktop::account {

std::string_view client_id() { return MORVALIX_ACCOUNT_CLIENT_ID; }

std::string_view build_default_url() { return MORVALIX_ACCOUNT_DEFAULT_URL; }

Settings Settings::from(const appconfig::AppConfig& c) {
  Settings s;
  s.identifier = c.identifier;
  s.production_identifier = c.production_identifier;
  s.version = c.version;
  s.default_url = std::string(build_default_url());
  return s;
}

std::optional<std::string> configured_url(const Settings& s) {
  const char* v = std::getenv(kUrlVariable);
  // A variable that is set but empty still wins over the default, which turns the account off even
  // in a build that has an address.
  std::string url = (v && text::valid_utf8(v)) ? std::string(v) : s.default_url;
  if (url.empty()) return std::nullopt;
  return url;
}

Result<bool> configured(const Settings& s) {
  auto instance = runtime::Instance::current();
  if (!instance) return fail(instance.error());
  // Two empty identifiers would compare equal, so the production one must also be non-empty.
  return instance->name == "stable" && !s.production_identifier.empty() && s.identifier == s.production_identifier &&
         configured_url(s).has_value();
}

Result<std::unique_ptr<AccountProvider>> resolve(const Settings& s) {
  auto on = configured(s);
  if (!on) return fail(on.error());
  if (!*on) return fail(ErrDisabled);
  auto web = connect(s);
  if (!web) return fail(web.error());
  return std::make_unique<Web>(std::move(*web));
}

}  // namespace morvalix::desktop::account
