/*
 * Reads and writes staff agents, and the projects and threads tied to them, through SQL on the
 * store's database. List-like agent fields live as JSON text in single columns: PutAgent encodes
 * them and scan_agent decodes them, so a format change must touch both sides. A missing row mostly
 * surfaces as ErrNotFound, but ProjectPath, LinkChatThread and MoveAgent treat some missing rows
 * differently. Edits to an agent's settings refresh updated_at, while changes to its chat thread
 * link leave it alone.
 */
#include "server/internal/store/db/collect.h"
#include "server/internal/store/staffstore/store.h"

namespace morvalix::store::staffstore {
namespace {

// The column order must match the Scan call in scan_agent, which binds by position. The text stops
// after the table name so that callers can append their own WHERE or ORDER BY.
constexpr std::string_view kAgentColumns =
    "SELECT id, project_id, name, avatar, instructions, provider, model, effort, permission, tools, plugins, "
    "api_templates, outputs, own_skills, schedule, missed, max_runs_per_day, max_minutes, enabled, created_at, "
    "updated_at FROM staff_agents";

// Reads the JSON columns into plain strings first and decodes them one at a time afterwards. The
// first column that fails to decode fails the whole row, so no half-filled agent is returned.
Result<Agent> scan_agent(db::Rows& rows) {
  Agent a;
  std::string tools, plugins, templates, outputs, skills, schedule;
  auto r = rows.Scan(a.ID, a.ProjectID, a.Name, a.Avatar, a.Instructions, a.Provider, a.Model, a.Effort, a.Permission,
                     tools, plugins, templates, outputs, skills, schedule, a.Missed, a.MaxRunsPerDay, a.MaxMinutes,
                     a.Enabled, a.CreatedAt, a.UpdatedAt);
  if (!r) return fail(r.error());
  auto t = decode_tools(tools);
  if (!t) return fail(t.error());
  a.Tools = std::move(*t);
  auto p = decode_selection(plugins);
  if (!p) return fail(p.error().wrap("plugins"));
  a.Plugins = std::move(*p);
  auto ids = decode_strings(templates);
  if (!ids) return fail(ids.error().wrap("api templates"));
  a.APITemplates = std::move(*ids);
  auto outs = decode_outputs(outputs);
  if (!outs) return fail(outs.error());
  a.Outputs = std::move(*outs);
  auto own = decode_skills(skills);
  if (!own) return fail(own.error());
  a.OwnSkills = std::move(*own);
  auto s = decode_schedule(schedule);
  if (!s) return fail(s.error());
  a.Schedule = std::move(*s);
  return a;
}

}  // namespace

// Runs fn inside one database write and hands it the write's context. Store calls made by fn
// should use wctx rather than the outer ctx, as MoveAgent does below.
Result<void> Store::Write(const Context& ctx, const std::function<Result<void>(const Context& wctx)>& fn) {
  return db_.Write(ctx, [&fn](const Context& wctx, db::Tx&) { return fn(wctx); });
}

// An empty project_id lists the agents of every project. Sorting by id after created_at keeps the
// order stable when two agents share a creation time.
Result<std::vector<Agent>> Store::Agents(const Context& ctx, const std::string& project_id) {
  auto rows = project_id.empty()
                  ? db_.Query(ctx, std::string(kAgentColumns) + " ORDER BY created_at, id")
                  : db_.Query(ctx, std::string(kAgentColumns) + " WHERE project_id = $1 ORDER BY created_at, id",
                              {project_id});
  auto list = db::CollectRows(std::move(rows), scan_agent);
  if (!list) return fail(list.error().wrap("staff agents"));
  return list;
}

Result<Agent> Store::Agent(const Context& ctx, const std::string& id) {
  auto a = db::CollectExactlyOneRow(db_.Query(ctx, std::string(kAgentColumns) + " WHERE id = $1", {id}), scan_agent);
  if (!a) {
    if (a.error().is(db::ErrNoRows)) return fail(ErrNotFound);
    return fail(a.error().wrap("staff agent"));
  }
  return a;
}

// Inserts a new agent or updates the one with the same id. The update list leaves out project_id,
// created_at and chat_thread_id, so saving an agent of p1 with ProjectID p2 keeps it in p1;
// MoveAgent is the way to change the project. Absent Tools or Plugins are stored as their default
// values, not as NULL.
Result<void> Store::PutAgent(const Context& ctx, const staffstore::Agent& a) {
  auto r = db_.Exec(
      ctx,
      "INSERT INTO staff_agents(id, project_id, name, instructions, provider, model, effort, permission, tools, "
      "plugins, api_templates, outputs, own_skills, schedule, missed, max_runs_per_day, max_minutes, enabled, avatar) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, json($9), json($10), json($11), json($12), json($13), json($14), $15, "
      "$16, $17, $18, $19) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, avatar = excluded.avatar, "
      "instructions = excluded.instructions, provider = excluded.provider, model = excluded.model, "
      "effort = excluded.effort, permission = excluded.permission, tools = excluded.tools, "
      "plugins = excluded.plugins, api_templates = excluded.api_templates, outputs = excluded.outputs, "
      "own_skills = excluded.own_skills, schedule = excluded.schedule, missed = excluded.missed, "
      "max_runs_per_day = excluded.max_runs_per_day, max_minutes = excluded.max_minutes, "
      "enabled = excluded.enabled, updated_at = now()",
      {a.ID, a.ProjectID, a.Name, a.Instructions, a.Provider, a.Model, a.Effort, a.Permission,
       encode(a.Tools.value_or(Tools{})), encode_selection(a.Plugins.value_or(Selection{})),
       encode_strings(a.APITemplates), encode_outputs(a.Outputs), encode_skills(a.OwnSkills), encode(a.Schedule),
       a.Missed, a.MaxRunsPerDay, a.MaxMinutes, a.Enabled, a.Avatar});
  if (!r) return fail(r.error().wrap("save staff agent"));
  return {};
}

// The update must hit a row, otherwise the caller gets ErrNotFound; setting the value it already
// has still counts as a hit.
Result<void> Store::SetEnabled(const Context& ctx, const std::string& id, bool enabled) {
  return db_.Exec1(ctx, ErrNotFound, "UPDATE staff_agents SET enabled = $2, updated_at = now() WHERE id = $1",
                   {id, enabled});
}

Result<void> Store::DeleteAgent(const Context& ctx, const std::string& id) {
  return db_.Exec1(ctx, ErrNotFound, "DELETE FROM staff_agents WHERE id = $1", {id});
}

// Moves the agent and its threads in one write, so a failure in the second update does not leave
// them in different projects. The target project must exist and not be removed.
Result<void> Store::MoveAgent(const Context& ctx, const std::string& id, const std::string& project_id) {
  return db_.Write(ctx, [&](const Context& wctx, db::Tx&) -> Result<void> {
    bool live = false;
    auto r = db_.QueryRow(wctx, "SELECT EXISTS(SELECT 1 FROM projects WHERE id = $1 AND removed_at IS NULL)",
                          {project_id})
                 .Scan(live);
    if (!r) return fail(Error::join(ErrNotFound, r.error()));
    if (!live) return fail(ErrNotFound);
    // An unknown agent id matches no row here and is not an error, since the affected row count is
    // not looked at.
    auto a = db_.Exec(wctx, "UPDATE staff_agents SET project_id = $2, updated_at = now() WHERE id = $1",
                      {id, project_id});
    if (!a) return fail(a.error());
    auto t = db_.Exec(wctx, "UPDATE threads SET project_id = $2 WHERE staff_agent_id = $1", {id, project_id});
    if (!t) return fail(t.error());
    return {};
  });
}

Result<std::vector<Project>> Store::Projects(const Context& ctx) {
  auto list = db::CollectRows(db_.Query(ctx,
                                        "SELECT id, name, coalesce(path, '') FROM projects "
                                        "WHERE removed_at IS NULL AND kind <> 'drafts' ORDER BY position, created_at"),
                              db::RowToStruct<Project>);
  if (!list) return fail(list.error().wrap("staff projects"));
  return list;
}

// Several live drafts projects may exist; the one created first wins.
Result<std::string> Store::DraftsProject(const Context& ctx) {
  std::string id;
  auto r = db_.QueryRow(ctx,
                        "SELECT id FROM projects WHERE kind = 'drafts' AND removed_at IS NULL "
                        "ORDER BY created_at LIMIT 1")
               .Scan(id);
  if (!r) {
    if (r.error().is(db::ErrNoRows)) return fail(ErrNotFound);
    return fail(r.error());
  }
  return id;
}

// Removed projects are still resolved, because there is no removed_at filter. An unknown id
// returns the raw db::ErrNoRows instead of ErrNotFound, so callers must test for that one.
Result<ProjectPlace> Store::ProjectPath(const Context& ctx, const std::string& project_id) {
  ProjectPlace p;
  auto r = db_.QueryRow(ctx, "SELECT coalesce(path, ''), kind <> 'drafts' FROM projects WHERE id = $1", {project_id})
               .Scan(p.Path, p.Linked);
  if (!r) return fail(r.error());
  return p;
}

Result<std::string> Store::ChatThread(const Context& ctx, const std::string& agent_id) {
  // The optional separates an agent without a chat, whose column is NULL and which yields "", from
  // a missing agent, which yields ErrNotFound.
  std::optional<std::string> id;
  auto r = db_.QueryRow(ctx, "SELECT chat_thread_id FROM staff_agents WHERE id = $1", {agent_id}).Scan(id);
  if (!r) {
    if (r.error().is(db::ErrNoRows)) return fail(ErrNotFound);
    return fail(r.error());
  }
  return id.value_or("");
}

// Passing an empty thread_id stores NULL, which clears the link and lets LinkChatThread succeed
// again.
Result<void> Store::SetChatThread(const Context& ctx, const std::string& agent_id, const std::string& thread_id) {
  return db_.Exec1(ctx, ErrNotFound, "UPDATE staff_agents SET chat_thread_id = NULLIF($2, '') WHERE id = $1",
                   {agent_id, thread_id});
}

// Sets the link if none exists yet, with check and update in a single statement, so of two
// competing callers one gets true. False means either that a thread was already linked or that the
// agent does not exist.
Result<bool> Store::LinkChatThread(const Context& ctx, const std::string& agent_id, const std::string& thread_id) {
  auto r = db_.Exec(ctx, "UPDATE staff_agents SET chat_thread_id = $2 WHERE id = $1 AND chat_thread_id IS NULL",
                    {agent_id, thread_id});
  if (!r) return fail(r.error().wrap("link staff chat thread"));
  return r->RowsAffected() > 0;
}

// Project, provider, model and effort are copied from the owner passed in, not read from the
// table, so later edits to the agent do not reach existing threads.
Result<void> Store::CreateThread(const Context& ctx, const std::string& thread_id, const std::string& title,
                                 const std::string& access, const staffstore::Agent& owner) {
  auto r = db_.Exec(ctx,
                    "INSERT INTO threads(id, project_id, provider, model, effort, access, title, kind, staff_agent_id) "
                    "VALUES ($1, $2, $3, $4, $5, $6, $7, 'agent', $8)",
                    {thread_id, owner.ProjectID, owner.Provider, owner.Model, owner.Effort, access, title, owner.ID});
  if (!r) return fail(r.error().wrap("create staff thread"));
  return {};
}

}  // namespace morvalix::store::staffstore
