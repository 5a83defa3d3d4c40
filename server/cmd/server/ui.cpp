/*
 * Connects the UI command service to the server. Wire builds the service over the project store
 * and the event bus, then registers the report route on that same service. Events leave the
 * service wrapped in an envelope and appended to the bus; posted reports come in through decode
 * and go to the updater, whose result becomes a 204 or a coded error.
 */
#include "server/cmd/server/ui.h"

#include "common/ids/ids.h"
#include "common/jsonread/parse.h"
#include "common/jsonread/reader.h"
#include "server/internal/httpapi/reply/reply.h"

namespace morvalix::server::ui {

namespace {

class StoreProjects final : public uicmd::ProjectList {
 public:
  // Keeps a reference, so the store must outlive the service that holds this adapter.
  explicit StoreProjects(store::projectstore::Store& s) : s_(s) {}
  Result<std::vector<store::Project>> Projects(const Context& ctx) override { return s_.Projects(ctx); }

 private:
  store::projectstore::Store& s_;
};

// The report, strictly: one object, no unknown or repeated member.
Result<uicmd::Update> decode(std::string_view body) {
  // Checked before parsing; a body of exactly 65536 bytes still passes.
  if (body.size() > kMaxReport) return fail(Error(uicmd::ErrInvalid));
  auto parsed = jsonread::parse(body, {.max_depth = httpapi::reply::kMaxBodyDepth});
  if (!parsed || !parsed->is_object()) return fail(Error(uicmd::ErrInvalid));
  jsonread::ObjectReader r(*parsed, "report", jsonread::Unknown::refuse);
  uicmd::Update u;
  if (auto v = r.opt<std::string>("project_id")) u.project_id = *v;
  if (auto v = r.opt<std::string>("status")) u.status = *v;
  // Stays optional, so a report without an exit code differs from one with code 0.
  u.exit_code = r.opt<std::int64_t>("exit_code");
  if (auto v = r.opt<std::string>("tail")) u.tail = *v;
  if (!r.finish()) return fail(Error(uicmd::ErrInvalid));
  return u;
}

}  // namespace

contract::Envelope envelope(const uicmd::Event& e) {
  contract::Envelope env;
  env.schema_version = 1;
  // Fresh on each call: wrapping one event twice gives two distinct envelopes.
  env.event_id = "ui:" + ids::newID();
  env.project_id = e.project_id;
  env.occurred_at = contract::server_time(timefmt::now());
  env.type = e.Type;
  json::Writer w;
  write_json(w, e);
  env.payload = w.take();
  return env;
}

void Routes(http::Mux& api, std::shared_ptr<uicmd::Updater> updater) {
  api.handle(
      "POST /v1/ui/terminal-runs/{id}",
      [updater](http::ResponseWriter& w, http::Request& r) {
        auto report = decode(r.body);
        Result<void> done = report ? updater->Update(r.path_value("id"), *report) : fail(report.error());
        if (done) {
          w.write_header(204);
          return;
        }
        // Every other error, a failed decode included, is answered with 400 and "ui_invalid".
        const int status = done.error().is(uicmd::ErrConflict) ? 409 : done.error().is(uicmd::ErrNotFound) ? 404 : 400;
        std::string code = done.error().is(uicmd::ErrConflict)   ? "ui_conflict"
                           : done.error().is(uicmd::ErrNotFound) ? "terminal_request_not_found"
                                                                 : "ui_invalid";
        httpapi::reply::Code(w, status, code);
      },
      // Bodies past the report limit are still read (up to the listener's
      // usual bound) so that they are answered as invalid reports.
      http::max_body(http::kDefaultMaxBody));
}

std::shared_ptr<uicmd::Service> Wire(http::Mux& api, store::projectstore::Store& projects, replay::Buffer& bus) {
  uicmd::Options o;
  o.Projects = std::make_shared<StoreProjects>(projects);
  // Captures the bus by reference, so it must outlive the returned service.
  o.Emit = [&bus](const uicmd::Event& e) -> Result<void> {
    auto r = bus.AppendOnce(envelope(e));
    if (!r) return fail(r.error());
    return {};
  };
  o.StartTimeout = uicmd::kDefaultStartTimeout;
  o.TTL = uicmd::kDefaultTTL;
  auto svc = std::make_shared<uicmd::Service>(std::move(o));
  Routes(api, svc);
  return svc;
}

}  // namespace morvalix::server::ui
