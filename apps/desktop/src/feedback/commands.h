// The page's two feedback commands: feedback_submit (a report sent now or
// queued) and feedback_status (who sends, which versions the report names,
// how many reports wait, and on request their delivery). Both hold the
// feedback lock from before the outbox is read until they answer, so they
// run one after another; the lock comes before the account cache's. They
// wait on the keyring and the network: a worker's thread, never the main one.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/src/account/account.h"
#include "apps/desktop/src/feedback/outbox.h"
#include "apps/desktop/src/feedback/service.h"
#include "apps/desktop/src/guarded_mutex/guarded_mutex.h"

namespace morvalix::desktop::feedback {

// The managed state: a lock over nothing, broken by a holder that failed
// ("FEEDBACK_BUSY" from then on).
struct Feedback {
  guarded_mutex::Guarded<bool> lock;
};

// What the commands need of the application. Set up before the window's
// loop runs and not changed afterwards: any thread.
struct App {
  std::shared_ptr<const account::App> account;
  std::shared_ptr<account::Account> state;
  // The application data folder, where the outbox lies.
  std::function<Result<std::filesystem::path>()> data_folder;
  // The running application's version.
  std::string version;
  // The system's version as the report names it; by default os_version().
  std::function<std::string()> system_version;
};

// Who sends, from where, with the outbox as it is on disk.
struct Context {
  account::User user;
  Outbox outbox;
  std::unique_ptr<account::AccountProvider> provider;
};

// The answer of feedback_status.
struct Snapshot {
  bool enabled = false;
  std::string email;
  std::string app_version;
  std::string system_version;
  std::size_t pending = 0;
  std::optional<Failure> error;

  // Keys in this order: enabled, email, app_version, macos_version (the
  // service's name for the system's version), pending, error.
  std::string json() const;
};

// The signed-in user (the stored one while the account service is out of
// reach), the outbox and the provider; "UNAUTHORIZED" without a user on a
// device, "FEEDBACK_DISABLED" without the account.
Answer<Context> context(const App& app);

// The sender's key in the outbox: the service's address, "#", the device.
std::string owner_key(const Context& c);

Answer<Delivery> submit(const App& app, Feedback& f, json::Ordered report);
Answer<Snapshot> status(const App& app, Feedback& f, bool flush);

// The version a report gives for this system, in the service's form
// "N.N" or "N.N.N": the os-release VERSION_ID ("12" written "12.0"), else the
// kernel's "major.minor". Read once per process.
std::string os_version();

// The rule of os_version on given inputs: the VERSION_ID (none when the
// file has none) and the kernel's release text.
std::string os_version_of(const std::optional<std::string>& version_id, std::string_view kernel_release);

// VERSION_ID of an os-release text, unquoted; none when it has none.
std::optional<std::string> os_release_version(std::string_view text);

}  // namespace morvalix::desktop::feedback
