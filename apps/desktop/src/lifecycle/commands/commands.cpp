/*
 * The page's commands, most of them a direct call to the runtime, the health check or the
 * connection record. confirm_quit and open_backups hold logic of their own: the first lets a
 * single quit through, the second prepares the folders before handing one to the desktop.
 */
#include "apps/desktop/src/lifecycle/commands/commands.h"

#include <errno.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstdio>

#include "apps/desktop/src/lifecycle/health/health.h"
#include "apps/desktop/src/relaunch/relaunch.h"
#include "common/runtime/instance.h"

namespace morvalix::desktop::lifecycle::commands {

namespace {

// A private folder: created 0700, an existing one must be a folder.
bool private_folder(const std::filesystem::path& p) {
  // Creating first and reading errno afterwards leaves no gap between a check and the creation.
  // EEXIST may also mean a plain file, hence the stat.
  if (::mkdir(p.c_str(), 0700) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<void> App::relaunch(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  auto r = relaunch::after_exit(::getpid(), program, arguments);
  if (!r) {
    std::fprintf(stderr, "Halvorek desktop: %s\n", r.error().message().c_str());
    return fail(r.error());
  }
  return {};
}

Result<Status> runtime_status(const Runtime& rt) { return rt.status(); }

void restart_services(Runtime& rt) {
  // Cleared before the start, so that a notice raised from then on is kept.
  rt.clear_notice();
  rt.start();
}

Result<void> acknowledge_update(Runtime& rt) {
  rt.acknowledge_update();
  return {};
}

void confirm_quit(std::shared_ptr<App> app, Runtime& rt) {
  // Asked before stopping is touched, so a deferred quit leaves the flag as it was.
  if (app->defer_quit()) return;
  // exchange sets the flag and gives its earlier value in one step, so of two calls, even from two
  // threads, only one goes on.
  if (rt.parts()->stopping->exchange(true)) return;
  // The stop takes as long as the services need (up to 8 s each); the
  // window's loop keeps running meanwhile.
  rt.stop_active_then([app = std::move(app)] { app->exit(0); });
}

Result<void> open_backups() {
  auto instance = runtime::Instance::current();
  if (!instance) return fail(instance.error());
  // The data folder too: the server refuses one that others can write.
  std::error_code ec;
  // Makes only the folders above the data folder, which private_folder then creates itself with
  // mode 0700.
  std::filesystem::create_directories(instance->data_dir.parent_path(), ec);
  if (ec || !private_folder(instance->data_dir)) return fail(ErrBackupsOpenFailed);
  const auto backups = instance->data_dir / "backups";
  if (!private_folder(backups)) return fail(ErrBackupsOpenFailed);

  GFile* file = g_file_new_for_path(backups.c_str());
  char* uri = g_file_get_uri(file);
  GError* error = nullptr;
  const bool ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  // The reason is freed and not passed on; the caller gets only backups_open_failed.
  if (error) g_error_free(error);
  g_free(uri);
  g_object_unref(file);
  if (!ok) return fail(ErrBackupsOpenFailed);
  return {};
}

Result<std::uint64_t> quit_status() { return health::active(); }

Result<connection::Connection> connection_info() { return connection::read(); }

}  // namespace morvalix::desktop::lifecycle::commands
