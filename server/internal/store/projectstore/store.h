// The project store: the user's projects (folders on disk and the built-in
// drafts project), recent folders, team templates with their immutable
// versions, each folder project's own team, and the hashed team snapshot a
// plan is made with.
//
// Stateless: every operation is its own SQL over the shared database handle,
// which serialises writes (adds, removals and team changes run in one write
// transaction each); any thread of the blocking pool may call it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/store/db/collect.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/errors.h"
#include "server/internal/store/settings_types.h"
#include "server/internal/store/team_types.h"

namespace morvalix::store::projectstore {

inline constexpr std::string_view kDraftsID = "drafts";
// The most recent folders RecentFolders lists.
inline constexpr int kRecentFolders = 8;

class Store {
 public:
  explicit Store(db::DB& db) : db_(db) {}

  // Projects.
  Result<std::vector<store::Project>> Projects(const Context& ctx);
  Result<store::Project> Project(const Context& ctx, const std::string& id);
  // Adds a folder project, or revives the removed project of that folder;
  // ErrProjectExists when a live project holds the folder.
  Result<store::Project> CreateProject(const Context& ctx, const store::Project& p);
  Result<store::Project> CreateBrandProject(const Context& ctx, const store::Project& p);
  Result<store::Project> PatchProject(const Context& ctx, const std::string& id, const ProjectPatch& patch);
  Result<void> RemoveProject(const Context& ctx, const std::string& id);
  // "" and no error when no live project has exactly that path.
  Result<std::string> ProjectIDByPath(const Context& ctx, const std::string& path);
  // Binds a project without a folder to one; a project with a path is left alone.
  Result<void> FillProjectPath(const Context& ctx, const std::string& id, const std::string& path);
  // These read the row whether or not the project is removed; an unknown id
  // gives the query layer's ErrNoRows.
  Result<std::int64_t> ProjectPosition(const Context& ctx, const std::string& id);
  static Result<std::int64_t> Position(const Context& ctx, db::Querier& q, const std::string& id);
  Result<std::string> ProjectGate(const Context& ctx, const std::string& id);
  Result<std::string> ProjectSetup(const Context& ctx, const std::string& id);
  Result<std::string> ProjectBaseline(const Context& ctx, const std::string& id);
  Result<std::int64_t> ProjectCheckTimeout(const Context& ctx, const std::string& id);
  Result<std::vector<RecentFolder>> RecentFolders(const Context& ctx);

  // Team templates and project teams. The *Tx operations run on the write
  // transaction the caller opened (wctx carries its scope).
  Result<std::vector<store::TeamTemplate>> TeamTemplates(const Context& ctx);
  Result<store::TeamTemplate> TeamTemplate(const Context& ctx, const std::string& id);
  Result<store::TeamTemplate> CreateTeamTemplate(const Context& ctx, const std::string& name, const Team& team);
  Result<std::string> CreateTeamTemplateTx(const Context& wctx, db::Tx& tx, const std::string& name, const Team& team);
  Result<store::TeamTemplate> UpdateTeamTemplate(const Context& ctx, const std::string& id, const std::string& name,
                                                 const Team& team);
  Result<void> DeleteTeamTemplate(const Context& ctx, const std::string& id);
  Result<void> SetDefaultTeamTemplate(const Context& ctx, const std::string& id);
  Result<store::ProjectTeam> ProjectTeam(const Context& ctx, const std::string& project_id);
  Result<store::ProjectTeam> CopyTeam(const Context& ctx, const std::string& project_id, const std::string& template_id);
  Result<store::ProjectTeam> PutProjectTeam(const Context& ctx, const std::string& project_id, const Team& team);
  // The team as stored, also beside a failed write.
  std::pair<Team, Result<void>> PutProjectTeamTx(const Context& wctx, db::Tx& tx, const std::string& project_id,
                                                 const Team& team);
  Result<store::TeamSnapshot> TeamSnapshot(const Context& ctx, const std::string& project_id);

 private:
  Result<store::Project> create_project(const Context& ctx, const store::Project& p, bool brand);
  Result<std::pair<std::string, std::string>> project_commands(const Context& ctx, const std::string& id);

  db::DB& db_;
};

// The team about to be stored: members numbered "wN" (a member keeps its id
// while it stays; new ones count on from the highest number of prev),
// instruction versions counted, handoff targets renamed to the new ids.
Team versioned(const Team& prev, const Team& next);
// The number of a member id ("w12" -> 12); text that is not a number is 0.
std::int64_t idNumber(std::string_view id);
// SHA-256 of the team's compact JSON as 64 lowercase hex digits.
std::string TeamHash(const Team& team);

}  // namespace morvalix::store::projectstore
