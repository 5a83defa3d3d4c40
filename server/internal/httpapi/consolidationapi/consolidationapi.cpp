/*
 * Puts a project's latest consolidation summary and the undo of a batch behind two routes, whose
 * handlers co-own the Store they call.
 */
#include "server/internal/httpapi/consolidationapi/consolidationapi.h"

#include "server/internal/httpapi/reply/reply.h"
#include "server/internal/store/db/sqlite/pool.h"

namespace morvalix::httpapi::consolidationapi {

namespace sc = store::consolidation;

void Routes(http::Mux& mux, std::shared_ptr<Store> store) {
  mux.handle("GET /v1/projects/{id}/memory-consolidation", [store](http::ResponseWriter& w, http::Request& r) {
    auto latest = store->Latest(Context().with_stop(r.stop), r.path_value("id"));
    if (!latest) return reply::StoreError(w, latest.error());
    // The Result was checked above; here the optional inside it is empty, which means there is
    // nothing to report, and Done answers 204.
    if (!*latest) return reply::Done(w, {});
    reply::JSONText(w, 200, sc::encode(**latest));
  });
  mux.handle("POST /v1/projects/{id}/memory-consolidation/{batch}/undo",
             [store](http::ResponseWriter& w, http::Request& r) {
               auto done = store->Undo(Context().with_stop(r.stop), r.path_value("id"), r.path_value("batch"));
               // The two errors with codes of their own are picked out first. Done then writes the
               // success or whatever error is left.
               if (!done && done.error().is(store::db::sqlite::ErrNoRows)) return reply::Code(w, 404, "not_found");
               if (!done && done.error().is(sc::ErrStale)) {
                 return reply::Code(w, 409, "memory_consolidation_stale");
               }
               reply::Done(w, done);
             });
}

}  // namespace morvalix::httpapi::consolidationapi
