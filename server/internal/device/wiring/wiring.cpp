/*
 * Builds the device stack of a server process and takes it down in order. The constructor makes
 * the client first, binds the RPC adapter to it, gives that to the service, and starts the closing
 * thread last. Changes flow from the service through Publisher into the replay buffer, and API
 * hands the routes adapters that share the service and the project store.
 */
#include "server/internal/device/wiring/wiring.h"

#include "common/contract/envelope.h"
#include "common/ids/ids.h"
#include "common/log/log.h"
#include "common/time/time.h"

namespace morvalix::device::wiring {

namespace {

using namespace std::chrono_literals;

constexpr auto kClientBackoff = 100ms;

}  // namespace

std::function<void(const std::string& udid)> Publisher(replay::Buffer& events) {
  // The hook keeps a reference, so the buffer must outlive every copy of it.
  return [&events](const std::string& udid) {
    json::Writer payload;
    payload.begin_object().member("udid", udid).end_object();
    contract::Envelope e;
    e.schema_version = 1;
    e.event_id = "device:" + ids::newID();
    e.seq = 0;
    e.occurred_at = contract::server_time(timefmt::now());
    e.type = std::string(kChanged);
    e.payload = payload.take();
    if (auto r = events.Append(e); !r) log::error("device event append failed", {{"udid", udid}, {"err", r.error()}});
  };
}

Wired::Wired(const Context& ctx, store::db::DB& db, replay::Buffer& events) {
  helper::Options h;
  h.Backoff = kClientBackoff;
  // The helper is looked up when the client calls Resolve, not while the stack is built.
  h.Resolve = [] { return helper::Find(); };
  client_ = std::make_unique<helper::Client>(std::move(h));
  rpc_ = std::make_shared<ClientRPC>(*client_);
  Options o;
  o.RPC = rpc_;
  o.Changed = Publisher(events);
  service_ = std::make_shared<Service>(std::move(o));
  service_->Observe(ctx, *rpc_);
  projects_ = std::make_shared<project::Store>(db);
  // Started last, since it uses client_ through this; the object must therefore stay at its
  // address. Both end conditions are tested again after each sleep, so the hour is no deadline.
  closer_ = std::jthread([this, ctx](std::stop_token stop) {
    while (!ctx.done() && !stop.stop_requested()) SleepFor(ctx, stop, 1h);
    client_->Close();
  });
}

Wired::~Wired() {
  closer_.request_stop();
  if (closer_.joinable()) closer_.join();
  // The thread has closed the client before it ended, so Close must tolerate a second call.
  client_->Close();
  // The observer ends with the closed client's subscription.
  service_.reset();
}

httpapi::deviceapi::Options Wired::API() const {
  // One adapter serves all four device interfaces, so they act on the same service.
  auto devices = std::make_shared<httpapi::deviceapi::DevicesOf<Service>>(service_);
  httpapi::deviceapi::Options o;
  o.Listing = devices;
  o.Lifecycle = devices;
  o.Controls = devices;
  o.Screenshots = devices;
  o.Projects = std::make_shared<httpapi::deviceapi::ProjectsOf<project::Store>>(projects_);
  return o;
}

std::unique_ptr<Wired> New(const Context& ctx, store::db::DB& db, replay::Buffer& events) {
  return std::make_unique<Wired>(ctx, db, events);
}

}  // namespace morvalix::device::wiring
