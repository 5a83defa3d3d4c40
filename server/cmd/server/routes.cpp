#include "server/cmd/server/routes.h"

#include <cstdlib>
#include <cstring>

#include "common/buildinfo/buildinfo.h"
#include "server/internal/auth/middleware.h"
#include "server/internal/activity/wire/wire.h"
#include "server/internal/httpapi/eventsapi/eventsapi.h"
#include "server/internal/httpapi/systemapi/health.h"

namespace morvalix::server {

namespace {
bool env_is_one(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, "1") == 0;
}
}  // namespace

std::unique_ptr<updateapi::Gate> updateGate(updateapi::WorkGate* runs, updateapi::WorkGate* work, const config& cfg) {
  const bool armed = cfg.Instance.Name == "stable" && env_is_one("MORVALIX_UPDATE_REQUIRED");
  return std::make_unique<updateapi::Gate>(runs, work, armed);
}

void systemRoutes(http::Mux& api, const config& cfg, std::function<std::optional<buildinfo::Info>()> runner) {
  systemapi::Routes(api, [name = cfg.Instance.Name, runner = std::move(runner)] {
    systemapi::Health h;
    h.instance = name;
    // Read at every request: the desktop sets it when it manages the server.
    h.server = buildinfo::Current(env_is_one("MORVALIX_MANAGED"));
    h.runner = runner();
    return h;
  });
}

void protectAPI(http::Mux& root, http::Handler api, const auth::Connection& conn, const config& cfg) {
  root.handle("/dev/account/",
              [](http::ResponseWriter& w, http::Request&) { http::error_text(w, "404 page not found", 404); });
  root.handle("/", auth::Require(cfg.Origins, conn.Token, std::move(api)));
}

Result<std::unique_ptr<Wiring>> Wiring::New(const Context& ctx, store::db::DB& db, const config& cfg,
                                             const std::string& bound, const std::string& token) {
  std::unique_ptr<Wiring> w(new Wiring(db));
  if (auto r = w->wire(ctx, cfg, bound, token); !r) return fail(r.error());
  return w;
}

Wiring::Wiring(store::db::DB& db)
    : db_(db), events_(db), log_(events_), bus_(std::make_shared<replay::Buffer>(log_)), threads_(db) {}

Result<void> Wiring::wire(const Context& ctx, const config& cfg, const std::string& bound, const std::string& token) {
  // Change events written by database triggers reach subscribers through the bus.
  db_.SetMemoryWriter(bus_);

  // The runner link: every runner event is stored once (by event id), then
  // fanned out; a failed store leaves the frame unacknowledged, so the
  // runner offers it again.
  relay::Handlers hooks;
  hooks.OnApply = [bus = bus_](const contract::Envelope& e) -> Result<void> {
    auto r = bus->AppendRunner(e, {});
    if (!r) return fail(r.error());
    return {};
  };
  hub_ = std::make_unique<relay::Hub>(std::move(hooks));

  gate_ = updateGate(nullptr, nullptr, cfg);
  systemRoutes(api_, cfg, [hub = hub_.get()] { return hub->RunnerInfo(); });
  gate_->Routes(api_);
  api_.handle("GET /v1/runner", hub_->Handler());
  httpapi::eventsapi::Routes(api_, *bus_, [this](const Context& c, const std::string& id) {
    return threads_.ThreadExists(c, id);
  });

  // Each thread's activity feed; the readers of plans, staff, flows, designs
  // and media jobs join as those subsystems are wired.
  activity::wire::ActivityDependencies deps;
  deps.Database = &db_;
  deps.Events = bus_.get();
  auto feed = activity::wire::Activity(ctx, api_, deps);
  if (!feed) return fail(feed.error().wrap("activity"));
  activity_ = std::move(*feed);

  protectAPI(root_, gate_->Guard(api_.handler()), auth::Connection{bound, token}, cfg);
  return {};
}

Wiring::~Wiring() { Close(); }

void Wiring::Close() {
  if (std::exchange(closed_, true)) return;
  // Reverse order of construction: the runner link, the feed, then the bus
  // stops receiving the database's change events.
  if (hub_) hub_->Close();
  if (activity_) activity_->Stop();
  db_.SetMemoryWriter(nullptr);
}

}  // namespace morvalix::server
