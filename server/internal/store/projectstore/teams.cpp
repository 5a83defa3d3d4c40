/*
 * Keeps teams of workers in two places, as numbered versions of a template and as one row per
 * folder project, and decodes the stored JSON columns back into Team values. An edited team passes
 * through versioned() before it is written, which settles member ids, instruction counts and
 * handoff targets; CopyTeam instead moves the stored columns across in SQL. Operations of several
 * steps run inside db_.Write, and those that return a record read it again once Write is done, so
 * the caller gets what the table holds, not what it sent. TeamSnapshot builds on ProjectTeam and
 * adds the hash of the decoded team.
 */
#include <charconv>
#include <map>
#include <set>
#include <string>

#include <openssl/sha.h>

#include "server/internal/store/projectstore/store.h"

namespace morvalix::store::projectstore {
namespace {

using db::ErrNoRows;

// Handoff targets that name a role or everyone, never a member.
const std::set<std::string, std::less<>> kRoleTargets = {"*", "qa", "lead", "custom", "analyst", "reviewer",
                                                         "developer"};

// Decodes a team from the workers and settings columns.
Result<Team> team_from_columns(const std::string& workers, const std::string& settings) {
  // The false turns exceptions off: malformed text yields a discarded value, which becomes an
  // error Result below instead of a throw.
  auto w = json::Ordered::parse(workers, nullptr, false);
  auto s = json::Ordered::parse(settings, nullptr, false);
  if (w.is_discarded() || s.is_discarded()) return fail(Error("decode team: invalid JSON"));
  return DecodeTeam(w, s);
}

// The template row: id, name, is_default, current_version, the current
// version's workers and settings, created_at, updated_at.
constexpr std::string_view kTemplateQuery =
    "SELECT t.id, t.name, t.is_default, t.current_version, v.workers, v.settings, t.created_at, t.updated_at "
    "FROM team_templates t JOIN team_template_versions v ON v.template_id = t.id AND v.version = t.current_version ";

// The targets of Scan must stay in the column order of kTemplateQuery, which both the single
// lookup and the list use.
Result<store::TeamTemplate> scan_template(db::Rows& rows) {
  store::TeamTemplate t;
  std::string workers, settings;
  if (auto r = rows.Scan(t.id, t.name, t.is_default, t.current_version, workers, settings, t.created_at, t.updated_at);
      !r) {
    return fail(r.error());
  }
  auto team = team_from_columns(workers, settings);
  if (!team) return fail(team.error());
  t.team = std::move(*team);
  return t;
}

// Takes a Querier so that the same lookup runs on the plain handle and inside an open transaction.
// Just the no-rows error turns into ErrTemplateNotFound; other failures pass through. As the query
// joins on the current version, a template without that version row would read as not found too.
Result<store::TeamTemplate> template_by_id(const Context& ctx, db::Querier& q, const std::string& id) {
  auto t = db::CollectExactlyOneRow(q.Query(ctx, std::string(kTemplateQuery) + "WHERE t.id = $1", {id}), scan_template);
  if (!t && t.error().is(ErrNoRows)) return fail(ErrTemplateNotFound);
  return t;
}

// Adds the version row but leaves team_templates alone. The caller must see to it that
// current_version holds the same number by the end of the transaction, or readers will not find
// this team.
Result<void> insert_version(const Context& ctx, db::Tx& tx, const std::string& id, std::int64_t version,
                            const Team& team) {
  auto r = tx.Exec(ctx,
                   "INSERT INTO team_template_versions(template_id, version, workers, settings) VALUES($1, $2, $3, $4)",
                   {id, version, WorkersJSON(team.workers), TeamSettingsJSON(team.settings)});
  if (!r) return fail(r.error());
  return {};
}

// Only a live folder project holds a team.
Result<void> folder_project(const Context& ctx, db::Tx& tx, const std::string& project_id) {
  std::string kind;
  // A removed project is filtered out here and so reports ErrProjectNotFound like an unknown id,
  // while a live project of another kind, such as drafts, reports ErrProjectLocked. Running on the
  // caller's transaction keeps this check and the following write together.
  auto r = tx.QueryRow(ctx, "SELECT kind FROM projects WHERE id = $1 AND removed_at IS NULL", {project_id}).Scan(kind);
  if (!r) {
    if (r.error().is(ErrNoRows)) return fail(ErrProjectNotFound);
    return r;
  }
  if (kind != "folder") return fail(ErrProjectLocked);
  return {};
}

// The team as the table would give it back: stored JSON decoded again.
Result<Team> round_trip(const Team& t) { return team_from_columns(WorkersJSON(t.workers), TeamSettingsJSON(t.settings)); }

}  // namespace

// Strips at most one leading "w" and then requires from_chars to consume all the rest, so "w12"
// and "12" give 12 while "ww3" and "w3a" give 0. A number too large for 64 bits also gives 0.
std::int64_t idNumber(std::string_view id) {
  if (!id.empty() && id.front() == 'w') id.remove_prefix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  if (ec != std::errc() || end != id.data() + id.size() || id.empty()) return 0;
  return n;
}

// Works in two passes, because a handoff may point to a member further down the list: the first
// settles ids, the second rewrites targets. With w1, w2 and w7 stored, sending w2, w1, a blank id,
// w7 and w7 again gives w2, w1, w8, w7 and w9.
Team versioned(const Team& prev, const Team& next) {
  std::map<std::string, const Worker*, std::less<>> by_id;
  std::int64_t top = 0;
  for (const auto& w : prev.workers) {
    by_id.emplace(w.id, &w);
    // Counts members that next drops as well, so a number freed by this save is not given to a new
    // member in the same save.
    top = std::max(top, idNumber(w.id));
  }
  Team out;
  out.settings = next.settings;
  // Maps ids as the caller sent them to the ids assigned here, for example dev2 to w3. A member
  // sent without an id has nothing a handoff could name, so it gets no entry.
  std::map<std::string, std::string, std::less<>> renamed;
  for (const auto& in : next.workers) {
    Worker w = in;
    w.Defaults();
    // The count the caller sent is discarded. A new member starts at 1; a kept one takes its count
    // from prev below, so a stored 4 stays 4 with the same text and becomes 5 with a different
    // one.
    w.instructions_version = 1;
    // A blank id always means a new member and must not be looked up, or it could match a stored
    // member whose id is blank.
    auto it = w.id.empty() ? by_id.end() : by_id.find(w.id);
    if (it != by_id.end()) {
      // Used up: a second member with the same id gets a new number.
      w.instructions_version = it->second->instructions_version + (it->second->instructions != w.instructions ? 1 : 0);
      by_id.erase(it);
    } else {
      // Ids that prev does not hold end up here too, not just blank ones. Kept ids never number
      // above top, so counting on from it cannot collide with them.
      ++top;
      w.id = "w" + std::to_string(top);
    }
    // For these roles a missing scope becomes a present but empty one; other roles keep it
    // missing.
    if ((w.role == "developer" || w.role == "custom") && !w.write_scope) w.write_scope.emplace();
    if (!in.id.empty()) renamed.emplace(in.id, w.id);  // the first member with an old id wins
    out.workers.push_back(std::move(w));
  }
  for (auto& w : out.workers) {
    if (!w.handoff_to) continue;
    for (auto& target : *w.handoff_to) {
      // Checked before the lookup, so a member that was sent with the id "lead" does not capture
      // handoffs meant for the role.
      if (kRoleTargets.contains(target)) continue;
      // A target that matches no sent id stays as written rather than being dropped.
      if (auto r = renamed.find(target); r != renamed.end()) target = r->second;
    }
  }
  return out;
}

// Hashes the exact bytes EncodeTeam writes, so member order counts, and a change to that encoding
// gives unchanged teams a new hash.
std::string TeamHash(const Team& team) {
  json::Writer w;
  EncodeTeam(w, team);
  const std::string& bytes = w.str();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char c : digest) {
    // High half first: byte 0xAF gives "af" and 0x05 gives "05", which keeps the length at 64.
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

Result<std::vector<store::TeamTemplate>> Store::TeamTemplates(const Context& ctx) {
  // The default template leads and the others follow by age; the id settles equal creation times,
  // so the order stays stable.
  auto list = db::CollectRows(
      db_.Query(ctx, std::string(kTemplateQuery) + "ORDER BY t.is_default DESC, t.created_at, t.id"), scan_template);
  if (!list) return fail(list.error().wrap("team templates"));
  return list;
}

Result<store::TeamTemplate> Store::TeamTemplate(const Context& ctx, const std::string& id) {
  return template_by_id(ctx, db_, id);
}

// Numbers the members against an empty team, so the ids sent are replaced by w1, w2 and so on. If
// the second insert fails, the template row is already in the transaction, and the caller has to
// abandon it.
Result<std::string> Store::CreateTeamTemplateTx(const Context& wctx, db::Tx& tx, const std::string& name,
                                                const Team& team) {
  std::string id;
  // current_version is not listed, so its column default has to agree with the version 1 inserted
  // next.
  auto r = tx.QueryRow(wctx, "INSERT INTO team_templates(id, name) VALUES(uuid7(), $1) RETURNING id", {name}).Scan(id);
  if (!r) return fail(r.error());
  if (auto v = insert_version(wctx, tx, id, 1, versioned(Team{}, team)); !v) return fail(v.error());
  return id;
}

Result<store::TeamTemplate> Store::CreateTeamTemplate(const Context& ctx, const std::string& name, const Team& team) {
  std::string id;
  auto r = db_.Write(ctx, [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    auto made = CreateTeamTemplateTx(wctx, tx, name, team);
    if (!made) return fail(made.error());
    id = *made;
    return {};
  });
  if (!r) return fail(r.error());
  return TeamTemplate(ctx, id);
}

Result<store::TeamTemplate> Store::UpdateTeamTemplate(const Context& ctx, const std::string& id,
                                                      const std::string& name, const Team& team) {
  auto r = db_.Write(ctx, [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    // Read on the write transaction, so that two saves cannot both work out the same next version
    // number.
    auto current = template_by_id(wctx, tx, id);
    if (!current) return fail(current.error());
    const Team next = versioned(current->team, team);
    // The comparison uses the stored form, since any difference made by encoding and decoding
    // would otherwise count as an edit.
    auto stored = round_trip(next);
    if (!stored) return fail(stored.error());
    // An equal save writes nothing: no new version, no new updated_at.
    if (name == current->name && *stored == current->team) return {};
    // A new name alone is enough to get here: renaming a template at version 1 stores the same
    // team again as version 2.
    const std::int64_t version = current->current_version + 1;
    auto u = tx.Exec(wctx, "UPDATE team_templates SET name = $2, current_version = $3, updated_at = now() WHERE id = $1",
                     {id, name, version});
    if (!u) return fail(u.error());
    return insert_version(wctx, tx, id, version, next);
  });
  if (!r) return fail(r.error());
  return TeamTemplate(ctx, id);
}

Result<void> Store::DeleteTeamTemplate(const Context& ctx, const std::string& id) {
  // The default check is part of the DELETE itself, so a template that has just become the default
  // cannot slip through between a check and the delete.
  auto r = db_.Exec(ctx, "DELETE FROM team_templates WHERE id = $1 AND is_default = 0", {id});
  if (!r) return fail(r.error());
  if (r->RowsAffected() == 1) return {};
  // No row was deleted, so a read tells the two reasons apart: a missing template returns its own
  // error, and one that exists must be the default.
  auto t = TeamTemplate(ctx, id);
  if (!t) return fail(t.error());
  return fail(ErrTemplateLocked);
}

Result<void> Store::SetDefaultTeamTemplate(const Context& ctx, const std::string& id) {
  return db_.Write(ctx, [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    // An unknown id has to stop here. Otherwise the first update would clear the present default
    // and the second would match no row, leaving no default at all.
    if (auto t = template_by_id(wctx, tx, id); !t) return fail(t.error());
    // Clearing first keeps the one-default index satisfied.
    if (auto r = tx.Exec(wctx, "UPDATE team_templates SET is_default = 0 WHERE is_default = 1 AND id <> $1", {id}); !r) {
      return fail(r.error());
    }
    if (auto r = tx.Exec(wctx, "UPDATE team_templates SET is_default = 1 WHERE id = $1", {id}); !r) {
      return fail(r.error());
    }
    return {};
  });
}

// Starts from projects with outer joins so that one query separates three cases: no row means no
// live project, a row without has_team means a project with no team, and the rest carry a team.
// source_version is the version that was copied, template_version the one the template has now.
Result<store::ProjectTeam> Store::ProjectTeam(const Context& ctx, const std::string& project_id) {
  bool has_team = false;
  store::ProjectTeam t;
  std::string workers, settings;
  std::optional<timefmt::Time> updated;
  auto r = db_.QueryRow(ctx,
                        "SELECT pt.project_id IS NOT NULL, pt.source_template_id, pt.source_version, tt.current_version, "
                        "COALESCE(pt.workers, '[]'), COALESCE(pt.settings, '{}'), pt.updated_at "
                        "FROM projects p LEFT JOIN project_teams pt ON pt.project_id = p.id "
                        "LEFT JOIN team_templates tt ON tt.id = pt.source_template_id "
                        "WHERE p.id = $1 AND p.removed_at IS NULL",
                        {project_id})
               .Scan(has_team, t.source_template_id, t.source_version, t.template_version, workers, settings, updated);
  if (!r) {
    if (r.error().is(ErrNoRows)) return fail(ErrProjectNotFound);
    return fail(r.error());
  }
  if (!has_team) return fail(ErrTeamNotFound);
  auto team = team_from_columns(workers, settings);
  if (!team) return fail(team.error());
  t.project_id = project_id;
  t.team = std::move(*team);
  t.updated_at = updated.value_or(timefmt::Time{});
  return t;
}

Result<store::ProjectTeam> Store::CopyTeam(const Context& ctx, const std::string& project_id,
                                           const std::string& template_id) {
  auto r = db_.Write(ctx, [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    // Checked first, so when both ids are unknown the project's error is the one returned.
    if (auto f = folder_project(wctx, tx, project_id); !f) return f;
    // The template's version as stored: no renumbering.
    auto c = tx.Exec(wctx,
                     "INSERT INTO project_teams(project_id, source_template_id, source_version, workers, settings) "
                     "SELECT $1, t.id, t.current_version, v.workers, v.settings FROM team_templates t "
                     "JOIN team_template_versions v ON v.template_id = t.id AND v.version = t.current_version "
                     "WHERE t.id = $2 ON CONFLICT(project_id) DO UPDATE SET "
                     "source_template_id = excluded.source_template_id, source_version = excluded.source_version, "
                     "workers = excluded.workers, settings = excluded.settings, updated_at = now()",
                     {project_id, template_id});
    if (!c) return fail(c.error());
    // For an unknown template the SELECT yields nothing to insert, so the conflict branch does not
    // run either and the project keeps its old team.
    if (c->RowsAffected() == 0) return fail(ErrTemplateNotFound);
    return {};
  });
  if (!r) return fail(r.error());
  return ProjectTeam(ctx, project_id);
}

// A failure before numbering returns an empty team; a failure of the final write returns the
// numbered team beside the error.
std::pair<Team, Result<void>> Store::PutProjectTeamTx(const Context& wctx, db::Tx& tx, const std::string& project_id,
                                                      const Team& team) {
  if (auto f = folder_project(wctx, tx, project_id); !f) return {Team{}, f};
  // Stays "[]" when the project has no team row yet, and numbering then starts at w1.
  std::string workers = "[]";
  auto r = tx.QueryRow(wctx, "SELECT workers FROM project_teams WHERE project_id = $1", {project_id}).Scan(workers);
  if (!r && !r.error().is(ErrNoRows)) return {Team{}, fail(r.error())};
  // versioned() reads just the workers of prev and takes settings from the new team, so an empty
  // object is enough here.
  auto prev = team_from_columns(workers, "{}");
  if (!prev) return {Team{}, fail(prev.error())};
  Team next = versioned(*prev, team);
  // The conflict branch leaves the source columns out, so an edited team still names the template
  // and version it was copied from.
  auto w = tx.Exec(wctx,
                   "INSERT INTO project_teams(project_id, workers, settings) VALUES($1, $2, $3) "
                   "ON CONFLICT(project_id) DO UPDATE SET workers = excluded.workers, settings = excluded.settings, "
                   "updated_at = now()",
                   {project_id, WorkersJSON(next.workers), TeamSettingsJSON(next.settings)});
  if (!w) return {std::move(next), fail(w.error())};
  return {std::move(next), {}};
}

Result<store::ProjectTeam> Store::PutProjectTeam(const Context& ctx, const std::string& project_id, const Team& team) {
  auto r = db_.Write(ctx, [&](const Context& wctx, db::Tx& tx) { return PutProjectTeamTx(wctx, tx, project_id, team).second; });
  if (!r) return fail(r.error());
  return ProjectTeam(ctx, project_id);
}

Result<store::TeamSnapshot> Store::TeamSnapshot(const Context& ctx, const std::string& project_id) {
  auto t = ProjectTeam(ctx, project_id);
  if (!t) return fail(t.error());
  store::TeamSnapshot s;
  s.source = "project";
  s.project_id = project_id;
  s.source_template_id = t->source_template_id;
  s.source_version = t->source_version;
  // Must come before the next line, which moves the team away.
  s.hash = TeamHash(t->team);
  s.team = std::move(t->team);
  return s;
}

}  // namespace morvalix::store::projectstore
