/*
 * Serves the listing and clearing of a thread's activity by passing each request to the feed. Both
 * routes send their failures through one mapping, so the same error gets the same answer on
 * either.
 */
#include "server/internal/httpapi/activityapi/activityapi.h"

#include "server/internal/activity/activity.h"
#include "server/internal/httpapi/reply/reply.h"
#include "server/internal/store/errors.h"

namespace morvalix::httpapi::activityapi {

namespace {

void answer_error(http::ResponseWriter& w, const Error& err) {
  if (err.is(store::ErrThreadNotFound)) return reply::Code(w, 404, "thread_not_found");
  if (err.is(activity::ErrScope)) return reply::Code(w, 400, "activity_scope_invalid");
  reply::Code(w, 500, "activity_unavailable");
}

}  // namespace

void Routes(http::Mux& mux, std::shared_ptr<Feed> feed) {
  mux.handle("GET /v1/threads/{thread_id}/activity", [feed](http::ResponseWriter& w, http::Request& r) {
    auto scope = r.query("scope");
    // A missing and an empty scope are treated alike; other values go on as they are, and the feed
    // refuses those it does not know.
    if (scope.empty()) scope = "thread";
    auto list = feed->List(Context().with_stop(r.stop), r.path_value("thread_id"), scope);
    if (!list) return answer_error(w, list.error());
    reply::JSON(w, 200, *list);
  });
  mux.handle("POST /v1/threads/{thread_id}/activity/clear", [feed](http::ResponseWriter& w, http::Request& r) {
    auto done = feed->Clear(Context().with_stop(r.stop), r.path_value("thread_id"));
    if (!done) return answer_error(w, done.error());
    w.write_header(204);
  });
}

}  // namespace morvalix::httpapi::activityapi
