#include "apps/desktop/src/commands/build.h"

#include "apps/desktop/src/commands/native_agent.h"
#include "apps/desktop/src/commands/native_tabs.h"

#include "apps/desktop/src/commands/provider_login.h"
#include "apps/desktop/src/commands/terminal.h"
#include "apps/desktop/src/commands/transfer.h"
#include "apps/desktop/src/commands/updater.h"
#include "apps/desktop/src/sim_view/commands/commands.h"

#include <cstdlib>

#include "apps/desktop/src/background/login/login.h"
#include "apps/desktop/src/dialogs/dialogs.h"
#include "apps/desktop/src/dock_icon/dock_icon.h"
#include "apps/desktop/src/language/language.h"
#include "apps/desktop/src/notify_open/notify_open.h"
#include "apps/desktop/src/opener/opener.h"
#include "common/json/json.h"
#include "common/runtime/instance.h"

namespace morvalix::desktop::commands {

namespace lc = lifecycle::commands;

namespace {

constexpr const char* kNull = "null";

Result<std::string> nothing(const Result<void>& r) {
  if (!r) return fail(r.error());
  return std::string(kNull);
}

// The login item's name: the instance's application identifier, which does
// not depend on where the instance keeps its files (a missing home is the
// login item's own error).
Result<std::string> identifier() {
  const char* name = std::getenv("MORVALIX_INSTANCE");
  auto instance = runtime::Instance::resolve(name ? name : "", {});
  if (!instance) return fail(instance.error());
  return instance->identifier;
}

// A record the page sends either as an object or as the array of its
// members' values in this order.
nlohmann::json as_object(const nlohmann::json& v, std::initializer_list<const char*> keys) {
  if (!v.is_array() || v.size() != keys.size()) return v;
  nlohmann::json out = nlohmann::json::object();
  std::size_t i = 0;
  for (const char* k : keys) out[k] = v[i++];
  return out;
}

// The notice of `notify_open`: every member is required; the first one
// missing or of the wrong kind is named in the error.
Result<notify_open::OsNotice> read_notice(const Args& args) {
  auto raw = args.value("notice");
  if (!raw) return fail(raw.error());
  const Args n("notify_open", as_object(*raw, {"id", "title", "subtitle", "body", "group", "sound", "actions"}));
  notify_open::OsNotice notice;
  for (auto [key, field] : {std::pair{"id", &notice.id}, {"title", &notice.title}, {"subtitle", &notice.subtitle},
                            {"body", &notice.body}, {"group", &notice.group}}) {
    auto t = n.text(key);
    if (!t) return fail(t.error());
    *field = std::move(*t);
  }
  auto sound = n.boolean("sound");
  if (!sound) return fail(sound.error());
  notice.sound = *sound;
  auto actions = n.value("actions");
  if (!actions) return fail(actions.error());
  if (!actions->is_array()) return fail(argument_error("notify_open", "actions", "an array"));
  for (const auto& item : *actions) {
    const Args a("notify_open", as_object(item, {"id", "title"}));
    auto id = a.text("id");
    if (!id) return fail(id.error());
    auto title = a.text("title");
    if (!title) return fail(title.error());
    notice.actions.push_back({std::move(*id), std::move(*title)});
  }
  return notice;
}

}  // namespace

std::vector<Row> build(std::shared_ptr<lc::App> app, lifecycle::Runtime rt,
                       std::shared_ptr<notify_open::Notifier> notices, std::shared_ptr<terminal::Registry> terminals,
                       std::shared_ptr<updater::Updater> updater,
                       std::shared_ptr<native_tabs::NativeTabs> tabs, std::shared_ptr<sim_view::SimViews> sim_views,
                       native_browser::Registry guests, std::shared_ptr<native_browser::place::Window> guest_window) {
  std::vector<Row> rows;
  rows.push_back({"runtime_status", Mode::blocking,
                  [rt](const Args&) -> Result<std::string> {
                    auto s = lc::runtime_status(rt);
                    if (!s) return fail(s.error());
                    json::Writer w;
                    lifecycle::write_json(w, *s);
                    return w.take();
                  },
                  {}, {}});
  rows.push_back({"restart_services", Mode::blocking,
                  [rt](const Args&) mutable -> Result<std::string> {
                    lc::restart_services(rt);
                    return std::string(kNull);
                  },
                  {}, {}});
  rows.push_back({"quit_status", Mode::pool,
                  [](const Args&) -> Result<std::string> {
                    auto n = lc::quit_status();
                    if (!n) return fail(n.error());
                    return std::to_string(*n);
                  },
                  {}, std::string(lc::ErrCapacityFailed.text)});
  rows.push_back({"confirm_quit", Mode::blocking,
                  [app, rt](const Args&) mutable -> Result<std::string> {
                    lc::confirm_quit(app, rt);
                    return std::string(kNull);
                  },
                  {}, {}});
  rows.push_back({"acknowledge_update", Mode::blocking,
                  [rt](const Args&) mutable { return nothing(lc::acknowledge_update(rt)); }, {}, {}});
  rows.push_back({"open_backups", Mode::blocking, [](const Args&) { return nothing(lc::open_backups()); }, {}, {}});
  rows.push_back({"connection_info", Mode::pool,
                  [](const Args&) -> Result<std::string> {
                    auto c = lc::connection_info();
                    if (!c) return fail(c.error());
                    json::Writer w;
                    connection::write_json(w, *c);
                    return w.take();
                  },
                  {}, std::string(connection::ErrServerNotRunning.text)});
  rows.push_back({"login_item", Mode::blocking,
                  [](const Args&) -> Result<std::string> {
                    auto id = identifier();
                    if (!id) return fail(id.error());
                    auto on = background::login::login_item(*id);
                    if (!on) return fail(on.error());
                    return std::string(*on ? "true" : "false");
                  },
                  {}, {}});
  rows.push_back({"set_login_item", Mode::blocking,
                  [](const Args& args) -> Result<std::string> {
                    auto enabled = args.boolean("enabled");
                    if (!enabled) return fail(enabled.error());
                    auto id = identifier();
                    if (!id) return fail(id.error());
                    return nothing(background::login::set_login_item(*id, *enabled, background::login::own_executable()));
                  },
                  {}, {}});
  // Blocking: bridge calls arrive on the main thread, where the icon is set.
  rows.push_back({"set_dock_icon", Mode::blocking,
                  [](const Args& args) -> Result<std::string> {
                    auto png = args.bytes("png");
                    if (!png) return fail(png.error());
                    return nothing(dock_icon::set_dock_icon(*png));
                  },
                  {}, {}});
  rows.push_back({"system_languages", Mode::pool,
                  [](const Args&) -> Result<std::string> {
                    json::Writer w;
                    w.begin_array();
                    for (const auto& tag : language::read()) w.string(tag);
                    w.end_array();
                    return w.take();
                  },
                  {}, std::string(language::ErrSystemLanguageUnavailable.text)});
  rows.push_back({"notify_open", Mode::blocking,
                  [notices](const Args& args) -> Result<std::string> {
                    auto notice = read_notice(args);
                    if (!notice) return fail(notice.error());
                    return nothing(notices->send(std::move(*notice)));
                  },
                  {}, {}});
  rows.push_back({"notify_remove", Mode::blocking,
                  [notices](const Args& args) -> Result<std::string> {
                    auto ids = args.texts("ids");
                    if (!ids) return fail(ids.error());
                    return nothing(notices->remove(std::move(*ids)));
                  },
                  {}, {}});
  // The opener: a web address to the system's browser, an instance file to
  // its default application.
  rows.push_back({"open_url", Mode::blocking,
                  [](const Args& args) -> Result<std::string> {
                    auto url = args.text("url");
                    if (!url) return fail(url.error());
                    return nothing(opener::open_url(*url));
                  },
                  {}, {}});
  rows.push_back({"open_path", Mode::blocking,
                  [](const Args& args) -> Result<std::string> {
                    auto path = args.text("path");
                    if (!path) return fail(path.error());
                    return nothing(opener::open_path(*path));
                  },
                  {}, {}});
  for (auto& row : terminal_rows(std::move(terminals))) rows.push_back(std::move(row));
  for (auto& row : location_rows(updater, app, rt)) rows.push_back(std::move(row));
  for (auto& row : updater_rows(std::move(updater))) rows.push_back(std::move(row));
  for (auto& row : transfer_rows(dialogs::native())) rows.push_back(std::move(row));
  for (auto& row : provider_login_rows()) rows.push_back(std::move(row));
  for (auto& row : native_tab_rows(std::move(tabs))) rows.push_back(std::move(row));
  for (auto& row : sim_view::commands::rows(std::move(sim_views))) rows.push_back(std::move(row));
  for (auto& row : native_agent_rows(std::move(guests), std::move(guest_window))) rows.push_back(std::move(row));
  return rows;
}

}  // namespace morvalix::desktop::commands
