#include "apps/desktop/src/commands/build.h"

#include "common/json/json.h"

namespace morvalix::desktop::commands {

namespace lc = lifecycle::commands;

namespace {

constexpr const char* kNull = "null";

Result<std::string> nothing(const Result<void>& r) {
  if (!r) return fail(r.error());
  return std::string(kNull);
}

}  // namespace

std::vector<Row> build(std::shared_ptr<lc::App> app, lifecycle::Runtime rt) {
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
  return rows;
}

}  // namespace morvalix::desktop::commands
