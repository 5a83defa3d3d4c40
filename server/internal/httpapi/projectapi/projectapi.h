// The project and team routes of the API:
//   GET    /v1/projects                        {"projects": [view...]}, drafts first
//   GET    /v1/projects/{id}                   one project view
//   POST   /v1/projects                        add a folder (or revive its removed project); 201
//   POST   /v1/projects/inspect                what a typed path points at
//   PATCH  /v1/projects/{id}                   change the record; the new view
//   DELETE /v1/projects/{id}                   remove it and its tool caches; 204
//   GET    /v1/recent-folders                  {"folders": [...]}, at most 8
//   GET    /v1/projects/{id}/branches          local and remote branches (?fetch=1 fetches first)
//   POST   /v1/projects/{id}/branch            switch the working copy; the new view
//   GET|POST /v1/team-templates, GET|PUT|DELETE /v1/team-templates/{id},
//   POST   /v1/team-templates/{id}/default     the reusable teams
//   GET|PUT /v1/projects/{id}/team, POST /v1/projects/{id}/team/copy
//                                              the team of one folder project
// A project view is the stored record joined with the folder's live facts
// (missing, git state, detected commands), read through the facts cache.
//
// Handlers run on the HTTP core's handler threads and block there on the
// store, the facts cache and git; this package keeps no state of its own.
// Everything Deps points at must outlive the mux's handlers.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "server/internal/httpapi/http/http.h"
#include "server/internal/projects/facts/facts.h"
#include "server/internal/store/settings_types.h"
#include "server/internal/store/team_types.h"

namespace morvalix::httpapi::projectapi {

// The longest team template name, in Unicode code points.
inline constexpr std::size_t kMaxTemplateName = 200;

// The project store operations of the project routes (projectstore::Store).
class ProjectStore {
 public:
  virtual ~ProjectStore() = default;
  virtual Result<store::Project> CreateProject(const Context& ctx, const store::Project& p) = 0;
  virtual Result<store::Project> PatchProject(const Context& ctx, const std::string& id,
                                              const store::ProjectPatch& patch) = 0;
  virtual Result<store::Project> Project(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::string> ProjectIDByPath(const Context& ctx, const std::string& path) = 0;
  virtual Result<std::vector<store::Project>> Projects(const Context& ctx) = 0;
  virtual Result<std::vector<store::RecentFolder>> RecentFolders(const Context& ctx) = 0;
  virtual Result<void> RemoveProject(const Context& ctx, const std::string& id) = 0;
};

// The team template operations of the team routes.
class TeamTemplateStore {
 public:
  virtual ~TeamTemplateStore() = default;
  virtual Result<store::TeamTemplate> CreateTeamTemplate(const Context& ctx, const std::string& name,
                                                         const store::Team& team) = 0;
  virtual Result<void> DeleteTeamTemplate(const Context& ctx, const std::string& id) = 0;
  virtual Result<void> SetDefaultTeamTemplate(const Context& ctx, const std::string& id) = 0;
  virtual Result<store::TeamTemplate> TeamTemplate(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<store::TeamTemplate>> TeamTemplates(const Context& ctx) = 0;
  virtual Result<store::TeamTemplate> UpdateTeamTemplate(const Context& ctx, const std::string& id,
                                                         const std::string& name, const store::Team& team) = 0;
};

// The project team operations of the team routes.
class ProjectTeamStore {
 public:
  virtual ~ProjectTeamStore() = default;
  virtual Result<store::ProjectTeam> CopyTeam(const Context& ctx, const std::string& project_id,
                                              const std::string& template_id) = 0;
  virtual Result<store::ProjectTeam> ProjectTeam(const Context& ctx, const std::string& project_id) = 0;
  virtual Result<store::ProjectTeam> PutProjectTeam(const Context& ctx, const std::string& project_id,
                                                    const store::Team& team) = 0;
};

// All three over one store that has every operation (projectstore::Store).
template <class T>
class StoreOf final : public ProjectStore, public TeamTemplateStore, public ProjectTeamStore {
 public:
  explicit StoreOf(T& s) : s_(s) {}

  Result<store::Project> CreateProject(const Context& ctx, const store::Project& p) override {
    return s_.CreateProject(ctx, p);
  }
  Result<store::Project> PatchProject(const Context& ctx, const std::string& id,
                                      const store::ProjectPatch& patch) override {
    return s_.PatchProject(ctx, id, patch);
  }
  Result<store::Project> Project(const Context& ctx, const std::string& id) override { return s_.Project(ctx, id); }
  Result<std::string> ProjectIDByPath(const Context& ctx, const std::string& path) override {
    return s_.ProjectIDByPath(ctx, path);
  }
  Result<std::vector<store::Project>> Projects(const Context& ctx) override { return s_.Projects(ctx); }
  Result<std::vector<store::RecentFolder>> RecentFolders(const Context& ctx) override {
    return s_.RecentFolders(ctx);
  }
  Result<void> RemoveProject(const Context& ctx, const std::string& id) override { return s_.RemoveProject(ctx, id); }

  Result<store::TeamTemplate> CreateTeamTemplate(const Context& ctx, const std::string& name,
                                                 const store::Team& team) override {
    return s_.CreateTeamTemplate(ctx, name, team);
  }
  Result<void> DeleteTeamTemplate(const Context& ctx, const std::string& id) override {
    return s_.DeleteTeamTemplate(ctx, id);
  }
  Result<void> SetDefaultTeamTemplate(const Context& ctx, const std::string& id) override {
    return s_.SetDefaultTeamTemplate(ctx, id);
  }
  Result<store::TeamTemplate> TeamTemplate(const Context& ctx, const std::string& id) override {
    return s_.TeamTemplate(ctx, id);
  }
  Result<std::vector<store::TeamTemplate>> TeamTemplates(const Context& ctx) override {
    return s_.TeamTemplates(ctx);
  }
  Result<store::TeamTemplate> UpdateTeamTemplate(const Context& ctx, const std::string& id, const std::string& name,
                                                 const store::Team& team) override {
    return s_.UpdateTeamTemplate(ctx, id, name, team);
  }

  Result<store::ProjectTeam> CopyTeam(const Context& ctx, const std::string& project_id,
                                      const std::string& template_id) override {
    return s_.CopyTeam(ctx, project_id, template_id);
  }
  Result<store::ProjectTeam> ProjectTeam(const Context& ctx, const std::string& project_id) override {
    return s_.ProjectTeam(ctx, project_id);
  }
  Result<store::ProjectTeam> PutProjectTeam(const Context& ctx, const std::string& project_id,
                                            const store::Team& team) override {
    return s_.PutProjectTeam(ctx, project_id, team);
  }

 private:
  T& s_;
};

struct Deps {
  // The project facts cache of the API; when none is given the folders are
  // read directly on every view.
  std::shared_ptr<projects::facts::Cache> Facts;
  // Makes the work engine forget a removed project and deletes its tool
  // caches; may be empty.
  std::function<Result<void>(const std::string& project_id)> RemoveCache;
  // The development instance: it alone may turn on the optional-role experiment.
  bool Dev = false;
  std::shared_ptr<ProjectStore> Projects;
  // Whether an active run belongs to the project; may be empty: never busy.
  std::function<bool(const std::string& project_id)> ProjectBusy;
  std::shared_ptr<TeamTemplateStore> Templates;
  std::shared_ptr<ProjectTeamStore> Teams;
  // Whether a worker may name this provider; an empty function accepts any
  // non-empty provider.
  std::function<bool(std::string_view provider)> KnownProvider;
};

// Registers the project routes, the branch routes, the team template routes
// and the project team routes. "GET /v1/team/role-presets" is not among them:
// the composition root serves it.
void Routes(http::Mux& mux, Deps deps);

// The project view: the record's members followed by "setup_command_auto",
// "gate_command_auto", their "..._source" members, "missing" and "git". The
// drafts project carries no facts; other projects read theirs through the
// cache, or directly when `cache` is null. When `stop` is requested while
// the cache reads, the facts are empty.
std::string View(std::stop_token stop, projects::facts::Cache* cache, const store::Project& p);

// Views of a list, in the list's order, built in parallel.
std::vector<std::string> Views(std::stop_token stop, projects::facts::Cache* cache,
                               const std::vector<store::Project>& list);

// The team a write body carries, checked and completed with its role
// defaults, and its trimmed name. Any refusal is ErrInvalidTeam (the check's
// code is in the message, not in the reply). Exposed for tests.
inline constexpr Sentinel ErrInvalidTeam{"invalid team"};
struct TeamBody {
  std::string name;
  store::Team team;
};
Result<TeamBody> decodeTeam(const json::Value& body, bool name_required,
                            const std::function<bool(std::string_view)>& known, bool dev);

}  // namespace morvalix::httpapi::projectapi
