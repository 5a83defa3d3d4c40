// The account's managed state, made once by the shell and reached by every
// account command: the one sign-in that may run at a time (its attempt
// slot) and the session cache of the lifecycle. Each has its own lock; a
// caller that needs both takes the attempt's first. What the account needs
// of the application (its settings, provider, vault, browser and window)
// comes as an App.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "apps/desktop/src/account/lifecycle.h"
#include "apps/desktop/src/account/provider.h"
#include "apps/desktop/src/account/vault.h"
#include "apps/desktop/src/guarded_mutex/guarded_mutex.h"

namespace morvalix::desktop::account {

// Set once to cancel one sign-in; the flow and its attempt share it.
using Flag = std::shared_ptr<std::atomic<bool>>;

inline constexpr auto kSignInTimeout = std::chrono::seconds(600);

struct Attempt {
  // The authorize address, once the browser has been asked to open it.
  std::optional<std::string> url;
  Flag cancel;
};

class Account {
 public:
  // The new attempt's flag; "account_busy" while one runs.
  Result<Flag> begin();
  // Sets the running attempt's flag and empties the slot; nothing running
  // is success too.
  Result<void> cancel();
  // Empties the slot only while it still holds the attempt of this very
  // flag, so a cancelled flow leaves a newer attempt in place.
  void finish(const Flag& flag);

  guarded_mutex::Guarded<std::optional<Attempt>> attempt;
  std::shared_ptr<Cache> cache = std::make_shared<Cache>();
};

// The application as the account sees it. Set up before the window's loop
// runs and not changed afterwards: any thread.
struct App {
  Settings settings;
  // The service for this call; by default resolve(settings).
  std::function<Result<std::unique_ptr<AccountProvider>>()> provider;
  // A vault made afresh for each use; by default the Secret Service's.
  std::function<std::unique_ptr<Vault>()> vault;
  // Opens the address in the user's default browser.
  std::function<Result<void>(const std::string& url)> open;
  // Brings the main window forward when there is one; failures are its own.
  std::function<void()> raise;
  std::chrono::milliseconds timeout = kSignInTimeout;

  // The defaults above over the real service, keychain and opener.
  static App for_settings(Settings s);
};

}  // namespace morvalix::desktop::account
