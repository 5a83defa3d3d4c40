/*
 * Keeps the rule of one sign-in at a time: begin puts a fresh flag into the empty slot, cancel
 * sets that flag and empties the slot, and finish empties it when the flow is over, each under the
 * slot's lock. for_settings binds the App's default functions to their own copy of the settings.
 */
#include "apps/desktop/src/account/account.h"

#include "apps/desktop/src/opener/opener.h"

namespace morvalix::desktop::account {

Result<Flag> Account::begin() {
  auto slot = attempt.lock();
  if (!slot || **slot) return fail(ErrBusy);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  **slot = Attempt{.url = std::nullopt, .cancel = flag};
  return flag;
}

Result<void> Account::cancel() {
  auto slot = attempt.lock();
  if (!slot) return fail(ErrBusy);
  if (**slot) {
    (**slot)->cancel->exchange(true);
    (*slot)->reset();
  }
  return {};
}

void Account::finish(const Flag& flag) {
  auto slot = attempt.lock();
  // Flags are compared as pointers, so two attempts whose flags both read false are still told
  // apart.
  if (slot && **slot && (**slot)->cancel == flag) (*slot)->reset();
}

App App::for_settings(Settings s) {
  App app;
  app.settings = s;
  app.provider = [s]() { return resolve(s); };
  app.vault = [s]() -> std::unique_ptr<Vault> { return std::make_unique<Keychain>(Keychain::open(s)); };
  app.open = [](const std::string& url) -> Result<void> {
    if (!opener::open_url(url)) return fail(ErrBrowserFailed);
    return {};
  };
  app.raise = [] {};
  return app;
}

}  // namespace morvalix::desktop::account
