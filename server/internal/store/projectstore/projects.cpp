/*
 * Stores projects and the rows that hang on them: the team copied from the default template, the
 * recent folders and the brand marks. Removal only stamps removed_at, so the row keeps its folder,
 * and creating a project on that folder again revives it. Listing and Project() hide removed rows,
 * while the reads of position, commands, baseline and timeout by id still see them. Creating and
 * removing touch several tables inside one write; a patch is a single UPDATE followed by a read.
 * The commands in force are not stored as such but worked out at each read.
 */
#include <string>

#include "server/internal/projects/commands/commands.h"
#include "server/internal/store/projectstore/store.h"

namespace morvalix::store::projectstore {
namespace {

using db::ErrNoRows;

// The project row, in the record's field order; `brand` last.
constexpr std::string_view kProjectColumns =
    "p.id, p.name, COALESCE(p.path, ''), p.hue, p.position, p.provider, p.model, p.effort, p.created_at, p.kind, "
    "p.gate_command, p.setup_command, p.baseline_mode, p.check_timeout_minutes, p.auto_relay, p.auto_approve, "
    "p.gate_command_off, p.setup_command_off, EXISTS (SELECT 1 FROM brand_projects b WHERE b.project_id = p.id)";

// The clause is pasted into the SQL as it stands, so it must be fixed text that uses the alias p,
// with values passed as numbered arguments.
std::string project_query(std::string_view where) {
  return "SELECT " + std::string(kProjectColumns) + " FROM projects p " + std::string(where);
}

// Puts the folder at the head of the recent list: a known path gets the new name and a fresh
// used_at instead of a second row. A project without a folder has nothing to record and succeeds.
Result<void> touch_recent(const Context& ctx, db::Tx& tx, const std::string& path, const std::string& name) {
  if (path.empty()) return {};
  auto r = tx.Exec(ctx,
                   "INSERT INTO recent_folders(path, name) VALUES($1, $2) "
                   "ON CONFLICT(path) DO UPDATE SET name = excluded.name, used_at = now()",
                   {path, name});
  if (!r) return fail(r.error());
  return {};
}

// Copies the workers and settings of the default template's current version, so the project holds
// its own team from then on. A project that already has a team keeps it, which is what preserves
// the team of a revived project. Without a default template the SELECT is empty, no team is
// written and the call still succeeds.
Result<void> copy_default_team(const Context& ctx, db::Tx& tx, const std::string& project_id) {
  auto r = tx.Exec(ctx,
                   "INSERT INTO project_teams(project_id, source_template_id, source_version, workers, settings) "
                   "SELECT $1, t.id, t.current_version, v.workers, v.settings FROM team_templates t "
                   "JOIN team_template_versions v ON v.template_id = t.id AND v.version = t.current_version "
                   "WHERE t.is_default = 1 ON CONFLICT(project_id) DO NOTHING",
                   {project_id});
  if (!r) return fail(r.error());
  return {};
}

}  // namespace

Result<std::vector<store::Project>> Store::Projects(const Context& ctx) {
  // The comparison with 'drafts' is false for that row alone, and false sorts before true, so
  // drafts leads the list whatever its position. The others follow by position, then by age.
  auto list = db::CollectRows(
      db_.Query(ctx, project_query("WHERE p.removed_at IS NULL "
                                   "ORDER BY p.id <> 'drafts', p.position, p.created_at")),
      db::RowToStruct<store::Project>);
  if (!list) return fail(list.error().wrap("projects"));
  return list;
}

Result<store::Project> Store::Project(const Context& ctx, const std::string& id) {
  auto p = db::CollectExactlyOneRow(db_.Query(ctx, project_query("WHERE p.id = $1 AND p.removed_at IS NULL"), {id}),
                                    db::RowToStruct<store::Project>);
  if (!p && p.error().is(ErrNoRows)) return fail(ErrProjectNotFound);
  return p;
}

// Shared path of both create calls. The brand flag decides two things: whether a brand mark is
// written, and whether a folder held by a live project is reported as ErrProjectExists or left as
// the plain ErrNoRows.
Result<store::Project> Store::create_project(const Context& ctx, const store::Project& p, bool brand) {
  store::Project out;
  auto r = db_.Write(ctx, [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    // A removed project of the same folder is revived in place: it keeps its
    // id, position, kind, commands and switches (and its team).
    std::string id;
    // Three outcomes: a new folder is inserted at the highest position plus one (1 in an empty
    // table); a removed project's folder updates the old row; a live project's folder fails the
    // WHERE, so nothing is written and RETURNING yields no row. A revived row keeps its old id,
    // which may differ from p.id, so everything below uses the id returned here.
    auto ins = tx.QueryRow(wctx,
                           "INSERT INTO projects(id, name, path, hue, provider, model, effort, position) "
                           "VALUES(CASE WHEN $1 = '' THEN uuid7() ELSE $1 END, $2, $3, $4, $5, $6, $7, "
                           "(SELECT COALESCE(max(position), 0) + 1 FROM projects)) "
                           "ON CONFLICT(path) DO UPDATE SET name = excluded.name, hue = excluded.hue, "
                           "provider = excluded.provider, model = excluded.model, effort = excluded.effort, "
                           "removed_at = NULL WHERE projects.removed_at IS NOT NULL RETURNING id",
                           {p.id, p.name, p.path, p.hue, p.provider, p.model, p.effort})
                   .Scan(id);
    if (!ins) {
      if (!brand && ins.error().is(ErrNoRows)) return fail(ErrProjectExists);
      return ins;
    }
    // Read back on the same transaction, because the row just written carries defaults and kept
    // values that the input does not have.
    auto row = db::CollectExactlyOneRow(tx.Query(wctx, project_query("WHERE p.id = $1"), {id}),
                                        db::RowToStruct<store::Project>);
    if (!row) return fail(row.error());
    out = std::move(*row);
    if (auto t = copy_default_team(wctx, tx, out.id); !t) return t;
    if (auto t = touch_recent(wctx, tx, out.path, out.name); !t) return t;
    // The mark is a plain insert without a conflict rule. It works for a revived brand because
    // RemoveProject deleted the old mark.
    if (brand) {
      auto b = tx.Exec(wctx, "INSERT INTO brand_projects(project_id) VALUES($1)", {out.id});
      if (!b) return fail(b.error());
    }
    return {};
  });
  if (!r) return fail(r.error());
  // The row was read before its mark was inserted, so the flag in it is still false.
  if (brand) out.brand = true;
  return out;
}

Result<store::Project> Store::CreateProject(const Context& ctx, const store::Project& p) {
  store::Project in = p;
  // An empty id makes the insert generate a version-7 UUID; whatever id the caller set is dropped.
  in.id.clear();
  return create_project(ctx, in, false);
}

Result<store::Project> Store::CreateBrandProject(const Context& ctx, const store::Project& p) {
  // Here the caller's id is kept for a new row.
  return create_project(ctx, p, true);
}

// Checks the whole patch first, then builds one UPDATE from the fields present, so a refused patch
// writes nothing. Drafts refuses a new name or path but accepts the other fields.
Result<store::Project> Store::PatchProject(const Context& ctx, const std::string& id, const ProjectPatch& patch) {
  if (id == kDraftsID && (patch.name || patch.path)) return fail(ErrProjectLocked);
  auto [commands, invalid] = patch.Commands();
  if (invalid) return fail(*invalid);
  auto timeout = patch.CheckTimeout();
  auto baseline = patch.Baseline();
  auto [automation, automation_err] = patch.Automation();
  // Reached only when Commands() accepted the patch; its own error is returned as it stands above.
  if (!timeout || !baseline || automation_err) return fail(Error("project patch checks disagree"));

  std::string set;
  // The id is $1, so the first added column is $2. The value is pushed before its number is taken
  // from args.size(): a patch of name and hue becomes "name = $2, hue = $3". Column names are
  // pasted in and must be literals.
  std::vector<db::Arg> args{id};
  auto add = [&](std::string_view column, db::Arg value) {
    args.push_back(std::move(value));
    if (!set.empty()) set += ", ";
    set += std::string(column) + " = $" + std::to_string(args.size());
  };
  if (patch.name) add("name", *patch.name);
  if (patch.path) add("path", *patch.path);
  if (patch.provider) add("provider", *patch.provider);
  if (patch.model) add("model", *patch.model);
  if (patch.effort) add("effort", *patch.effort);
  if (patch.position) add("position", *patch.position);
  // A negative hue clears the column: -1 is written as NULL.
  if (patch.hue) add("hue", *patch.hue < 0 ? std::optional<std::int64_t>{} : patch.hue);
  // The patch tells whether the field was sent, and the value comes from the checked commands: "
  // make check  " is stored as "make check", and a blank or null one as NULL.
  if (patch.gate_command) add("gate_command", commands.gate_command);
  if (patch.setup_command) add("setup_command", commands.setup_command);
  // Two layers: the outer one holds the check's outcome, the inner one is empty when the patch
  // does not name the field.
  if (*baseline) add("baseline_mode", **baseline);
  if (*timeout) add("check_timeout_minutes", **timeout);
  if (automation.auto_relay) add("auto_relay", *automation.auto_relay);
  if (automation.auto_approve) add("auto_approve", *automation.auto_approve);
  if (patch.gate_command_off) add("gate_command_off", *patch.gate_command_off);
  if (patch.setup_command_off) add("setup_command_off", *patch.setup_command_off);

  // An empty patch still reports a missing project.
  if (set.empty()) set = "id = id";
  // One write statement; the row is read back after it (RETURNING cannot
  // compute the brand flag).
  std::string updated;
  auto r = db_.QueryRow(ctx, "UPDATE projects SET " + set + " WHERE id = $1 AND removed_at IS NULL RETURNING id",
                        db::Args(args.data(), args.size()))
               .Scan(updated);
  if (!r) {
    if (r.error().is(ErrNoRows)) return fail(ErrProjectNotFound);
    // The path belongs to another row. Removed projects keep their path, so their folders count as
    // held too.
    if (db::DB::IsUnique(r.error())) return fail(ErrProjectExists);
    return fail(r.error());
  }
  auto p = db::CollectExactlyOneRow(db_.Query(ctx, project_query("WHERE p.id = $1"), {id}),
                                    db::RowToStruct<store::Project>);
  return p;
}

// Stamps the row instead of deleting it, and keeps its team for a later revival; only the brand
// mark goes. Removing it a second time finds no live row and gives ErrProjectNotFound.
Result<void> Store::RemoveProject(const Context& ctx, const std::string& id) {
  if (id == kDraftsID) return fail(ErrProjectLocked);
  return db_.Write(ctx, [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    std::string path, name;
    auto r = tx.QueryRow(wctx,
                         "UPDATE projects SET removed_at = now() WHERE id = $1 AND removed_at IS NULL "
                         "RETURNING COALESCE(path, ''), name",
                         {id})
                 .Scan(path, name);
    if (!r) {
      if (r.error().is(ErrNoRows)) return fail(ErrProjectNotFound);
      return r;
    }
    auto b = tx.Exec(wctx, "DELETE FROM brand_projects WHERE project_id = $1", {id});
    if (!b) return fail(b.error());
    // The removed project's folder heads the recent folders.
    return touch_recent(wctx, tx, path, name);
  });
}

// No live project on the path is a normal answer and gives an empty id, so callers must test for
// that and not only for an error.
Result<std::string> Store::ProjectIDByPath(const Context& ctx, const std::string& path) {
  std::string id;
  auto r = db_.QueryRow(ctx, "SELECT id FROM projects WHERE path = $1 AND removed_at IS NULL", {path}).Scan(id);
  if (!r) {
    if (r.error().is(ErrNoRows)) return std::string();
    return fail(r.error());
  }
  return id;
}

// Fills a path that is still NULL and never replaces one. A project that already has a path, or
// does not exist, is left as is and the call still succeeds.
Result<void> Store::FillProjectPath(const Context& ctx, const std::string& id, const std::string& path) {
  auto r = db_.Exec(ctx, "UPDATE projects SET path = $2 WHERE id = $1 AND path IS NULL", {id, path});
  if (!r) return fail(r.error());
  return {};
}

// Static, on the querier the caller hands in. A missing project is the plain ErrNoRows.
Result<std::int64_t> Store::Position(const Context& ctx, db::Querier& q, const std::string& id) {
  std::int64_t pos = 0;
  auto r = q.QueryRow(ctx, "SELECT position FROM projects WHERE id = $1", {id}).Scan(pos);
  if (!r) return fail(r.error());
  return pos;
}

Result<std::int64_t> Store::ProjectPosition(const Context& ctx, const std::string& id) {
  return Position(ctx, db_, id);
}

// Gives the gate command first and the setup command second. Detection looks at the project's
// folder on each call, so the answer can change without any write to the row.
Result<std::pair<std::string, std::string>> Store::project_commands(const Context& ctx, const std::string& id) {
  std::string path;
  std::optional<std::string> gate, setup;
  bool gate_off = false, setup_off = false;
  auto r = db_.QueryRow(ctx,
                        "SELECT COALESCE(path, ''), gate_command, setup_command, gate_command_off, setup_command_off "
                        "FROM projects WHERE id = $1",
                        {id})
               .Scan(path, gate, setup, gate_off, setup_off);
  if (!r) return fail(r.error());
  projects::commands::Defaults detected;
  if (!path.empty()) detected = projects::commands::Detect(path);
  // The project's own command wins even when the switch is off; the switch only silences
  // detection. With "make lint test" detected: a stored "npm test" gives "npm test", none stored
  // gives the detected one, and none stored with the switch off gives "".
  auto pick = [](const std::optional<std::string>& own, bool off, const std::string& found) {
    if (own && !own->empty()) return *own;
    if (off) return std::string();
    return found;
  };
  return std::pair{pick(gate, gate_off, detected.Gate.Command), pick(setup, setup_off, detected.Setup.Command)};
}

Result<std::string> Store::ProjectGate(const Context& ctx, const std::string& id) {
  auto c = project_commands(ctx, id);
  if (!c) return fail(c.error());
  return c->first;
}

Result<std::string> Store::ProjectSetup(const Context& ctx, const std::string& id) {
  auto c = project_commands(ctx, id);
  if (!c) return fail(c.error());
  return c->second;
}

Result<std::string> Store::ProjectBaseline(const Context& ctx, const std::string& id) {
  std::string mode;
  auto r = db_.QueryRow(ctx, "SELECT baseline_mode FROM projects WHERE id = $1", {id}).Scan(mode);
  if (!r) return fail(r.error());
  return mode;
}

Result<std::int64_t> Store::ProjectCheckTimeout(const Context& ctx, const std::string& id) {
  std::int64_t minutes = 0;
  auto r = db_.QueryRow(ctx, "SELECT check_timeout_minutes FROM projects WHERE id = $1", {id}).Scan(minutes);
  if (!r) return fail(r.error());
  return minutes;
}

Result<std::vector<RecentFolder>> Store::RecentFolders(const Context& ctx) {
  // The removed_at test belongs to the join: in a WHERE clause it would drop the folders whose
  // project was removed, while here they stay with a NULL project id.
  return db::CollectRows(db_.Query(ctx,
                                   "SELECT r.path, r.name, r.used_at, p.id FROM recent_folders r "
                                   "LEFT JOIN projects p ON p.path = r.path AND p.removed_at IS NULL "
                                   "ORDER BY r.used_at DESC, r.path LIMIT $1",
                                   {kRecentFolders}),
                         db::RowToStruct<RecentFolder>);
}

}  // namespace morvalix::store::projectstore
