/*
 * Connects the updater to the command table and to the rest of the application. Two functions
 * build rows whose closures share the updater and turn its results into JSON text, with "null" for
 * a command that only succeeds. The third fills a Links record with closures over the runtime, the
 * terminal registry and the app, through which the updater can stop, restart and leave them
 * without knowing their types. In these rows, each one in Mode::pool names a fallback error code
 * and each one in Mode::blocking leaves it empty.
 */
#include "apps/desktop/src/commands/updater.h"

#include "apps/desktop/src/updater/commands.h"
#include "apps/desktop/src/updater/config.h"
#include "apps/desktop/src/updater/install.h"
#include "apps/desktop/src/updater/location/location.h"
#include "common/json/json.h"

namespace morvalix::desktop::commands {

namespace uc = updater::commands;

std::vector<Row> updater_rows(std::shared_ptr<updater::Updater> updater) {
  std::vector<Row> rows;
  rows.push_back({"updater_status", Mode::blocking,
                  [updater](const Args&) -> Result<std::string> {
                    json::Writer w;
                    updater::model::write_json(w, uc::status(*updater));
                    return w.take();
                  },
                  {}, {}});
  rows.push_back({"updater_history", Mode::pool,
                  [updater](const Args&) { return uc::history(*updater); }, {},
                  std::string(uc::ErrHistoryUnavailable.text)});
  rows.push_back({"updater_check", Mode::pool,
                  [updater](const Args&) -> Result<std::string> {
                    json::Writer w;
                    updater::model::write_json(w, uc::check_now(*updater));
                    return w.take();
                  },
                  {}, std::string(updater::config::ErrNetwork.text)});
  rows.push_back({"updater_preferences", Mode::pool,
                  [updater](const Args& args) -> Result<std::string> {
                    auto raw = args.value("preferences");
                    if (!raw) return fail(raw.error());
                    // The argument is dumped and parsed again because read_preferences takes the
                    // json::Ordered type, not the one the arguments arrive in. A value it cannot
                    // read is answered as an argument error before set_preferences is called.
                    auto prefs = updater::model::read_preferences(json::Ordered::parse(raw->dump()));
                    if (!prefs) return fail(argument_error("updater_preferences", "preferences", "preferences"));
                    if (auto set = uc::set_preferences(*updater, *prefs); !set) return fail(set.error());
                    return std::string("null");
                  },
                  {}, std::string(uc::ErrUpdateBusy.text)});
  rows.push_back({"updater_later", Mode::pool,
                  [updater](const Args&) -> Result<std::string> {
                    if (auto r = updater::install::later(*updater); !r) return fail(r.error());
                    return std::string("null");
                  },
                  {}, std::string(updater::ErrActivityInvalid.text)});
  // Two commands share one body and differ only in `force`: false for updater_restart, true for
  // updater_restart_anyway. It is captured by value, so each row keeps its own.
  for (const auto& [name, force] : {std::pair{"updater_restart", false}, std::pair{"updater_restart_anyway", true}}) {
    rows.push_back({name, Mode::blocking,
                    [updater, force](const Args&) -> Result<std::string> {
                      if (auto r = uc::request_restart(*updater, force); !r) return fail(r.error());
                      return std::string("null");
                    },
                    {}, {}});
  }
  rows.push_back({"updater_preview", Mode::blocking,
                  [](const Args&) -> Result<std::string> { return uc::preview(); }, {}, {}});
  return rows;
}

std::vector<Row> location_rows(std::shared_ptr<updater::Updater> updater,
                               std::shared_ptr<lifecycle::commands::App> app, lifecycle::Runtime rt) {
  std::vector<Row> rows;
  rows.push_back({"relocate_status", Mode::blocking,
                  [updater](const Args&) -> Result<std::string> {
                    return std::string(updater::location::relocate_status(*updater) ? "true" : "false");
                  },
                  {}, {}});
  // The lambda is mutable so that its captured `rt` can be passed on as a non-const object.
  rows.push_back({"relocate_app", Mode::blocking,
                  [updater, app, rt](const Args&) mutable -> Result<std::string> {
                    if (auto r = updater::location::relocate_app(*updater, app, rt); !r) return fail(r.error());
                    return std::string("null");
                  },
                  {}, {}});
  return rows;
}

// Each closure holds its own `rt` or a share of the registry or app, so the links stay usable
// after this function returns. The closures that change `rt` are mutable for that reason.
updater::Links updater_links(lifecycle::Runtime rt, std::shared_ptr<terminal::Registry> terminals,
                             std::shared_ptr<lifecycle::commands::App> app) {
  updater::Links links;
  links.update_gate = [terminals](bool flag) { return static_cast<std::uint64_t>(terminals->update_gate(flag)); };
  links.set_required = [rt](bool required) mutable { rt.set_update_required(required); };
  links.stop_services = [rt]() mutable { return rt.stop_for_update(); };
  // Undoes stop_services. The mark for the update is cleared first, so that start already runs
  // without it.
  links.start_services = [rt]() mutable {
    rt.clear_stopped_for_update();
    rt.start();
  };
  // Once shut down, the registry refuses new terminals with "term_closing" until reopen_terminals
  // clears the mark, so an update that is given up needs that second link.
  links.end_terminals = [terminals] { return terminals->shutdown(); };
  links.reopen_terminals = [terminals] { terminals->clear_closing(); };
  // Both conditions must hold: a phase of "ready" does not count while a launch is still under
  // way.
  links.services_ready = [rt] { return rt.status().phase == "ready" && !rt.launching(); };
  // The link has no result to give, so the outcome of relaunch is dropped explicitly.
  links.relaunch = [app](const std::filesystem::path& program, const std::vector<std::string>& args) {
    (void)app->relaunch(program, args);
  };
  links.exit = [app](int status) { app->exit(status); };
  return links;
}

}  // namespace morvalix::desktop::commands
