/*
 * Carries out the account commands and returns each answer as JSON text, or an error. start holds
 * the attempt slot through its flag while the flow runs, and cancel and reopen act on that same
 * slot from other calls. status and sign_out work on the saved session through a vault and a
 * provider made for the call. Except in cancel and reopen, the settings are checked first.
 */
#include "apps/desktop/src/account/commands.h"

#include "apps/desktop/src/account/flow.h"
#include "common/json/json.h"

namespace morvalix::desktop::account::commands {

namespace {

constexpr const char* kNull = "null";

// Not configured: "account_disabled"; the check's own error as it is.
Result<void> enabled(const App& app) {
  auto on = configured(app.settings);
  if (!on) return fail(on.error());
  if (!*on) return fail(ErrDisabled);
  return {};
}

// The attempt ends with the flow, also when the flow throws.
struct Finish {
  Account& account;
  const Flag& flag;
  ~Finish() { account.finish(flag); }
};

}  // namespace

Result<std::string> start(const App& app, Account& account, std::string_view kind, std::string_view language) {
  if (auto on = enabled(app); !on) return fail(on.error());
  if (kind != "login" && kind != "register") return fail(ErrInvalidRequest);
  auto flag = account.begin();
  if (!flag) return fail(flag.error());
  // Made only after begin has succeeded, so a start refused as busy does not empty the slot of the
  // sign-in that is running. From here on, the slot is given up on each way out.
  Finish done{account, *flag};
  auto u = flow::run(app, account, *flag, kind, language);
  if (!u) return fail(u.error());
  json::Writer w;
  write_user(w, *u);
  return w.take();
}

Result<std::string> status(const App& app, Account& account) {
  auto on = configured(app.settings);
  if (!on) return fail(on.error());
  Status answer{.enabled = *on, .user = std::nullopt, .version = app.settings.version, .error = std::nullopt};
  // Being switched off is a normal answer here, given before a vault or provider is made.
  if (!*on) return encode_status(answer);
  auto vault = app.vault();
  auto provider = app.provider();
  if (!provider) return fail(provider.error());
  auto u = account::status(*vault, *account.cache, **provider);
  if (!u && u.error().is(ErrConnectionFailed)) {
    // The service is out of reach: who was signed in last, from the item.
    auto saved = load(*vault);
    if (!saved) return fail(saved.error());
    // Replaces the failure with a success, so the next branch answers with the saved user, or with
    // no user when nothing is saved.
    u = *saved ? std::optional<User>(user(**saved)) : std::nullopt;
  }
  if (u) {
    answer.user = std::move(*u);
    return encode_status(answer);
  }
  // These two are part of the answer: the call succeeds, with the error's message and no user.
  // Other errors fail the call.
  if (u.error().is(ErrProviderChanged) || u.error().is(ErrRevoked)) {
    answer.error = u.error().message();
    return encode_status(answer);
  }
  return fail(u.error());
}

Result<std::string> sign_out(const App& app, Account& account) {
  if (auto on = enabled(app); !on) return fail(on.error());
  // Has to come before the lock below, since cancel takes the same lock itself.
  if (auto c = account.cancel(); !c) return fail(c.error());
  // Held to the end, so no sign-in stores a session while this one goes.
  auto slot = account.attempt.lock();
  if (!slot) return fail(ErrBusy);
  auto vault = app.vault();
  auto provider = app.provider();
  if (!provider) return fail(provider.error());
  if (auto out = account::sign_out(*vault, *account.cache, **provider); !out) return fail(out.error());
  return std::string(kNull);
}

Result<std::string> reopen(const App& app, Account& account) {
  auto slot = account.attempt.lock();
  if (!slot) return fail(ErrBusy);
  // Covers both an empty slot and an attempt whose address has not been stored yet.
  if (!**slot || !(**slot)->url) return fail(ErrNotReady);
  if (auto opened = app.open(*(**slot)->url); !opened) return fail(ErrBrowserFailed);
  return std::string(kNull);
}

Result<std::string> cancel(Account& account) {
  if (auto c = account.cancel(); !c) return fail(c.error());
  return std::string(kNull);
}

}  // namespace morvalix::desktop::account::commands
