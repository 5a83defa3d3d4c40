#include "server/internal/httpapi/memoryapi/memoryapi.h"

#include <utility>

#include "common/json/json.h"
#include "common/text/text.h"
#include "server/internal/httpapi/reply/reply.h"

namespace morvalix::httpapi::memoryapi {

namespace {

void historyRoutes(http::Mux& mux, const std::shared_ptr<HistoryStore>& history) {
  mux.handle("GET /v1/history/search", [history](http::ResponseWriter& w, http::Request& r) {
    const std::string project = r.query("project_id");
    if (project.empty()) return reply::Code(w, 400, "invalid_request");
    const std::string q(text::trim_space(r.query("q")));
    const Context ctx = Context().with_stop(r.stop);
    auto hits = r.query("include_teams") == "true" ? history->SearchHistoryIncludingTeams(ctx, project, q)
                                                   : history->SearchHistory(ctx, project, q);
    if (!hits) return reply::StoreError(w, hits.error());
    json::Writer jw;
    jw.begin_object().key("results").begin_array();
    for (const auto& hit : *hits) store::write_json(jw, hit);
    jw.end_array().end_object();
    reply::JSONText(w, 200, jw.str());
  });
}

}  // namespace

void Routes(http::Mux& mux, Deps deps) {
  if (deps.History) historyRoutes(mux, deps.History);
}

}  // namespace morvalix::httpapi::memoryapi
