/*
 * Assembles the feed in dependency order: resolvers, store and publisher go into the options, the
 * service is built from them, then it starts watching events and is exposed over HTTP.
 */
#include "server/internal/activity/wire/wire.h"

#include "server/internal/activity/bus/bus.h"
#include "server/internal/activity/chat_origins.h"
#include "server/internal/httpapi/activityapi/activityapi.h"

namespace morvalix::activity::wire {

Result<std::unique_ptr<Service>> Activity(const Context& ctx, http::Mux& mux, const ActivityDependencies& deps) {
  // Both pointers are dereferenced below, so they are required, unlike the readers.
  if (!deps.Database || !deps.Events) return fail("activity wiring: missing database or event bus");
  const auto& r = deps.Readers;
  Options o;
  if (r.Plans) o.Resolvers["team"] = resolve::Team(r.Plans);
  if (r.StaffRuns) o.Resolvers["staff"] = resolve::Staff(r.StaffRuns);
  if (r.Tests) o.Resolvers["test"] = resolve::Test(r.Tests);
  if (r.Designs) o.Resolvers["design"] = resolve::Design(r.Designs);
  if (r.Jobs) o.Resolvers["job"] = resolve::Job(r.Jobs);
  o.Store = NewChatOrigins(*deps.Database);
  o.Publisher = bus::NewPublisher(*deps.Events);
  auto svc = Service::New(std::move(o));
  // If watching fails, the service is destroyed on return, before the mux has been touched.
  if (auto w = svc->Watch(ctx, bus::NewEventSource(*deps.Events)); !w) return fail(w.error().wrap("activity watch"));
  httpapi::activityapi::Routes(mux, *svc);
  // Returning moves only the owning pointer; the service keeps its address, so references given to
  // the routes stay valid.
  return svc;
}

}  // namespace morvalix::activity::wire
