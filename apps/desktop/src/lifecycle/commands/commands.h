// The lifecycle commands of the window's page: the services' status, their
// restart, the acknowledgement of an update, the quit (its count of work in
// flight and its confirmation), the backups folder and the server's
// connection record. runtime_status, restart_services, acknowledge_update,
// confirm_quit and open_backups are quick and run on the calling thread;
// quit_status and connection_info block on the server or a file and belong
// on a worker thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "apps/desktop/src/connection/connection.h"
#include "apps/desktop/src/lifecycle/supervisor/supervisor.h"
#include "common/error/error.h"

namespace morvalix::desktop::lifecycle::commands {

inline constexpr Sentinel ErrBackupsOpenFailed{"backups_open_failed"};
inline constexpr Sentinel ErrCapacityFailed{"capacity_failed"};

// The application as the quit needs it.
class App {
 public:
  virtual ~App() = default;
  // Ends the event loop with status; callable from any thread.
  virtual void exit(int status) = 0;
  // Whether the updater takes a quit over (it installs, then ends the
  // application itself). Without an updater no quit is deferred.
  virtual bool defer_quit() { return false; }
  // Starts program with arguments once this process has ended, in a
  // session of its own; the caller then exits. A failure is printed and
  // returned.
  virtual Result<void> relaunch(const std::filesystem::path& program, const std::vector<std::string>& arguments);
};

Result<Status> runtime_status(const Runtime& rt);
// Clears the notice and starts the services again (Runtime::start decides
// whether a start happens).
void restart_services(Runtime& rt);
Result<void> acknowledge_update(Runtime& rt);
// Nothing when the app defers the quit; otherwise returns at once, the
// services stop, runner first, on a thread of their own, then the
// application exits with 0. Once a quit has begun it does nothing.
void confirm_quit(std::shared_ptr<App> app, Runtime& rt);
// Creates the instance's "backups" folder (0700) and hands it to the
// desktop's default handler for folders.
Result<void> open_backups();
// Runs, work and terminals in flight on the server.
Result<std::uint64_t> quit_status();
Result<connection::Connection> connection_info();

}  // namespace morvalix::desktop::lifecycle::commands
