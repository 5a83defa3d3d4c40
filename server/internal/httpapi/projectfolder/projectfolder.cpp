/*
 * Scans the project list on each call for the route's id and hands back that project's path,
 * answering the request itself in every other case.
 */
#include "server/internal/httpapi/projectfolder/projectfolder.h"

#include "server/internal/httpapi/reply/reply.h"
#include "server/internal/projects/projects.h"

namespace morvalix::httpapi::projectfolder {

std::optional<std::string> Find(http::ResponseWriter& w, const http::Request& r, ProjectList& projects,
                                ErrorReply list_error) {
  auto list = projects.Projects(Context().with_stop(r.stop));
  if (!list) {
    list_error(w, list.error());
    return std::nullopt;
  }
  const std::string id = r.path_value("id");
  for (const store::Project& p : *list) {
    // A drafts project is passed over like a wrong id, so asking for it ends in the 404 below.
    if (p.id != id || p.kind == "drafts") continue;
    if (projects::Missing(p.path)) {
      reply::Code(w, 409, "project_missing");
      return std::nullopt;
    }
    return p.path;
  }
  reply::Code(w, 404, "project_not_found");
  return std::nullopt;
}

}  // namespace morvalix::httpapi::projectfolder
