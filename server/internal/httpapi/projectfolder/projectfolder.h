// The project folder a route's {id} names, for the route packages that work
// on a project's files: the request screen, the database screen and the
// repository view.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "server/internal/httpapi/http/http.h"
#include "server/internal/store/team_types.h"

namespace morvalix::httpapi::projectfolder {

class ProjectList {
 public:
  virtual ~ProjectList() = default;
  virtual Result<std::vector<store::Project>> Projects(const Context& ctx) = 0;
};

template <class S>
class ProjectListOf final : public ProjectList {
 public:
  explicit ProjectListOf(S& s) : s_(s) {}
  Result<std::vector<store::Project>> Projects(const Context& ctx) override { return s_.Projects(ctx); }

 private:
  S& s_;
};

using ErrorReply = void (*)(http::ResponseWriter& w, const Error& err);

// The folder of the project the route names. Otherwise nothing, with the
// refusal written: 404 "project_not_found" (the built-in drafts project has
// no folder to show either), 409 "project_missing" when the folder is gone,
// or the list's own failure through list_error.
std::optional<std::string> Find(http::ResponseWriter& w, const http::Request& r, ProjectList& projects,
                                ErrorReply list_error);

}  // namespace morvalix::httpapi::projectfolder
