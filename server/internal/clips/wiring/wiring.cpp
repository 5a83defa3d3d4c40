/*
 * Connects the clips service to the stores, the attachments service and the event buffer, then
 * registers its routes and schedules its cleanup. Routes builds the Wired, whose service is shared
 * with the repeating task; a change in the service comes back through the Changed hook as an
 * event.
 */
#include "server/internal/clips/wiring/wiring.h"

#include "common/contract/envelope.h"
#include "common/ids/ids.h"
#include "common/log/log.h"
#include "common/time/time.h"
#include "server/internal/httpapi/clipapi/clipapi.h"

namespace morvalix::clips::wiring {

inline constexpr std::string_view kChanged = "clips.changed";

// The hook keeps a reference, so the buffer must outlive it. Each call makes its own event id.
std::function<void()> Changed(replay::Buffer& events) {
  return [&events] {
    contract::Envelope e;
    e.schema_version = 1;
    e.event_id = "clips:" + ids::newID();
    e.seq = 0;
    e.occurred_at = contract::server_time(timefmt::now());
    e.type = std::string(kChanged);
    e.payload = "{}";
    if (auto r = events.AppendOnce(e); !r) log::error("store event", {{"type", kChanged}, {"err", r.error()}});
  };
}

// For /data/attachments the clips go to /data/clips. o.Attachments points at a member, so this
// Wired must live as long as Attach can be called.
Wired::Wired(const std::filesystem::path& attachments_dir, store::stores::Stores& stores, replay::Buffer& events)
    : attachment_store_(stores.ThreadStore()), attachments_(attachments_dir, attachment_store_, ids::newID) {
  Options o;
  o.Dir = attachments_dir.parent_path() / "clips";
  o.ExportDir = DefaultExportDir();
  o.Store = &stores.ClipStore();
  o.Attachments = &attachments_;
  o.NewID = ids::newID;
  o.Changed = Changed(events);
  service_ = std::make_shared<Service>(std::move(o));
}

Wired::~Wired() {
  // Empty when the Wired was built without Routes.
  if (stop_loop_) stop_loop_();
}

// Keep the returned pointer: destroying it stops the cleanup task.
std::unique_ptr<Wired> Routes(const Context& ctx, http::Mux& mux, const std::filesystem::path& attachments_dir,
                              store::stores::Stores& stores, replay::Buffer& events, threads::Workers& ticks) {
  auto w = std::make_unique<Wired>(attachments_dir, stores, events);
  httpapi::clipapi::Routes(mux, w->service_);
  // The first cleanup at once, as the server starts.
  w->stop_loop_ = ticks.every(kCleanupEvery, [s = w->service_, ctx] { return s->Step(ctx); }, threads::Workers::Duration::zero());
  return w;
}

}  // namespace morvalix::clips::wiring
