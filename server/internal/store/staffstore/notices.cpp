/*
 * Stores staff notices, JSON settings and API templates. Settings share the app_settings table:
 * the two private text helpers read and upsert a key, and the public methods add JSON parsing or
 * encoding on top, with a missing key treated as a normal state and not as an error. Templates
 * follow the same pattern as agents, with headers and params kept as JSON text that scan_template
 * decodes. Notices have no project of their own and are filtered through the agent they belong to.
 */
#include "common/jsonread/parse.h"
#include "server/internal/store/db/collect.h"
#include "server/internal/store/staffstore/store.h"

namespace morvalix::store::staffstore {
namespace {

// Appended to an INSERT into app_settings, so saving an existing key replaces its value and
// refreshes updated_at.
constexpr std::string_view kSettingUpsert =
    " ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = now()";

// The order must match the Scan call in scan_template, which binds by position.
constexpr std::string_view kTemplateColumns =
    "SELECT id, project_id, name, description, method, url, headers, body, params, secret_header, has_secret, "
    "created_at FROM staff_api_templates";

// Headers and params are scanned as text and then decoded; if either fails to decode, the whole
// row fails.
Result<APITemplate> scan_template(db::Rows& rows) {
  APITemplate t;
  std::string headers, params;
  auto r = rows.Scan(t.ID, t.ProjectID, t.Name, t.Description, t.Method, t.URL, headers, t.Body, params,
                     t.SecretHeader, t.HasSecret, t.CreatedAt);
  if (!r) return fail(r.error());
  auto h = decode_headers(headers);
  if (!h) return fail(h.error());
  t.Headers = std::move(*h);
  auto p = decode_params(params);
  if (!p) return fail(p.error());
  t.Params = std::move(*p);
  return t;
}

}  // namespace

// Builds the app_settings key for an integration's state. DeleteState uses it too, so state must
// be saved under this same key to be found for deletion.
std::string stateKey(std::string_view integration) { return std::string(kStatePrefix) + std::string(integration); }

// Notices.

Result<void> Store::AddNotice(const Context& ctx, const Notice& n) {
  // Just these five fields are stored; the times and the agent's name and project carried by a
  // Notice are ignored on insert.
  auto r = db_.Exec(ctx, "INSERT INTO staff_notices(id, agent_id, run_id, title, body) VALUES ($1, $2, $3, $4, $5)",
                    {n.ID, n.AgentID, n.RunID, n.Title, n.Body});
  if (!r) return fail(r.error().wrap("save staff notice"));
  return {};
}

// Lists the newest notices first, with id breaking ties. The project comes from the joined agent,
// so after MoveAgent an agent's old notices show under its new project.
Result<std::vector<Notice>> Store::Notices(const Context& ctx, const std::string& project_id, std::int64_t limit) {
  std::string sql =
      "SELECT n.id, n.agent_id, n.run_id, n.title, n.body, n.created_at, n.seen_at, a.name, a.project_id "
      "FROM staff_notices n JOIN staff_agents a ON a.id = n.agent_id ";
  // The limit is $1 in both forms of the query, so the project filter can be added as $2 without
  // renumbering.
  if (!project_id.empty()) sql += "WHERE a.project_id = $2 ";
  sql += "ORDER BY n.created_at DESC, n.id DESC LIMIT $1";
  auto rows = project_id.empty() ? db_.Query(ctx, sql, {limit}) : db_.Query(ctx, sql, {limit, project_id});
  auto list = db::CollectRows(std::move(rows), db::RowToStruct<Notice>);
  if (!list) return fail(list.error().wrap("staff notices"));
  return list;
}

Result<void> Store::SeeNotices(const Context& ctx, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    // The seen_at IS NULL test keeps the time of the first viewing. Ids that are unknown or
    // already seen match no row and pass without an error.
    auto r = db_.Exec(ctx, "UPDATE staff_notices SET seen_at = now() WHERE id = $1 AND seen_at IS NULL", {id});
    if (!r) return fail(r.error().wrap("mark staff notice seen"));
  }
  return {};
}

// Settings.

Result<std::optional<std::string>> Store::setting_text(const Context& ctx, std::string_view key) {
  std::string value;
  auto r = db_.QueryRow(ctx, "SELECT value FROM app_settings WHERE key = $1", {key}).Scan(value);
  if (!r) {
    // A key that was not saved gives an empty optional, which callers can tell apart from a failed
    // read.
    if (r.error().is(db::ErrNoRows)) return std::optional<std::string>{};
    return fail(r.error());
  }
  return std::optional<std::string>(std::move(value));
}

// The text must be valid JSON, because SQLite's json() rejects anything malformed; it also strips
// unneeded whitespace before the value is stored.
Result<void> Store::save_setting_text(const Context& ctx, std::string_view key, const std::string& text) {
  auto r = db_.Exec(ctx, "INSERT INTO app_settings(key, value) VALUES ($1, json($2))" + std::string(kSettingUpsert),
                    {key, text});
  if (!r) return fail(r.error());
  return {};
}

// Returns false when the key has no row. The caller's dest is assigned only after a successful
// parse, so defaults placed there beforehand survive both a missing key and an error.
Result<bool> Store::LoadSetting(const Context& ctx, std::string_view key, json::Ordered& dest) {
  auto text = setting_text(ctx, key);
  if (!text) return fail(text.error().wrap("staff setting " + std::string(key)));
  if (!*text) return false;
  // A repeated member is accepted and the later one counts, so {"a":1,"a":2} loads with a equal to
  // 2.
  auto v = jsonread::parse(**text, {.duplicates = jsonread::Duplicates::last_wins});
  if (!v) return fail(v.error());
  dest = std::move(*v);
  return true;
}

Result<void> Store::SaveSetting(const Context& ctx, std::string_view key, const json::Ordered& value) {
  return save_setting_text(ctx, key, json::encode(value));
}

// Deleting state that was not saved succeeds as well, since the row count is not checked.
Result<void> Store::DeleteState(const Context& ctx, std::string_view integration) {
  auto r = db_.Exec(ctx, "DELETE FROM app_settings WHERE key = $1", {stateKey(integration)});
  if (!r) return fail(r.error());
  return {};
}

// No saved row means not paused. Malformed JSON is an error rather than false, so a damaged
// setting is not taken for a running state.
Result<bool> Store::Paused(const Context& ctx) {
  auto text = setting_text(ctx, kPausedKey);
  if (!text) return fail(text.error());
  if (!*text) return false;
  auto v = jsonread::parse(**text);
  if (!v) return fail(v.error());
  // Valid JSON of another type, such as 1 or "true", is refused instead of being converted.
  if (!v->is_boolean()) return fail(Error("json: cannot decode " + std::string(v->type_name()) + " into bool"));
  return v->get<bool>();
}

Result<void> Store::SetPaused(const Context& ctx, bool paused) {
  return save_setting_text(ctx, kPausedKey, paused ? "true" : "false");
}

// API templates.

Result<std::vector<APITemplate>> Store::Templates(const Context& ctx, const std::string& project_id) {
  auto list = db::CollectRows(
      db_.Query(ctx, std::string(kTemplateColumns) + " WHERE project_id = $1 ORDER BY name", {project_id}),
      scan_template);
  if (!list) return fail(list.error().wrap("staff templates"));
  return list;
}

// The where text is pasted into the SQL, so it must be a fixed condition from the code, with
// values passed through args and numbered from $1. A missing row becomes ErrNotFound; other errors
// are wrapped.
Result<APITemplate> Store::oneTemplate(const Context& ctx, std::string_view where, db::Args args) {
  auto t = db::CollectExactlyOneRow(db_.Query(ctx, std::string(kTemplateColumns) + " WHERE " + std::string(where), args),
                                    scan_template);
  if (!t) {
    if (t.error().is(db::ErrNoRows)) return fail(ErrNotFound);
    return fail(t.error().wrap("staff template"));
  }
  return t;
}

Result<APITemplate> Store::Template(const Context& ctx, const std::string& id) {
  const db::Arg args[] = {id};
  return oneTemplate(ctx, "id = $1", args);
}

// A name identifies a template only within its project, so both values are needed.
Result<APITemplate> Store::TemplateByName(const Context& ctx, const std::string& project_id, const std::string& name) {
  const db::Arg args[] = {project_id, name};
  return oneTemplate(ctx, "project_id = $1 AND name = $2", args);
}

// Inserts a template or updates the one with the same id. The update leaves project_id and
// created_at as they were, so saving does not move a template to another project.
Result<void> Store::PutTemplate(const Context& ctx, const APITemplate& t) {
  // Headers are kept exactly as given, since a template sends them byte for
  // byte. The one credential a template may carry lives in the keychain under
  // its secret header; turning away a header value that looks like a
  // credential is the template check's work, before the store is reached.
  auto r = db_.Exec(ctx,
                    "INSERT INTO staff_api_templates(id, project_id, name, description, method, url, headers, body, "
                    "params, secret_header, has_secret) "
                    "VALUES ($1, $2, $3, $4, $5, $6, json($7), $8, json($9), $10, $11) "
                    "ON CONFLICT(id) DO UPDATE SET name = excluded.name, description = excluded.description, "
                    "method = excluded.method, url = excluded.url, headers = excluded.headers, body = excluded.body, "
                    "params = excluded.params, secret_header = excluded.secret_header, "
                    "has_secret = excluded.has_secret",
                    {t.ID, t.ProjectID, t.Name, t.Description, t.Method, t.URL, encode_headers(t.Headers), t.Body,
                     encode_params(t.Params), t.SecretHeader, t.HasSecret});
  if (!r) {
    // Only the project's name key means the name is taken; any other unique
    // failure is the store's own.
    if (db::DB::IsUnique(r.error()) &&
        r.error().message().find("UNIQUE constraint failed: staff_api_templates.project_id, "
                                 "staff_api_templates.name") != std::string::npos) {
      // Reached when a different id asks for a name its project already uses; saving a template
      // again under its own id is handled as an update instead.
      return fail(ErrTemplateExists);
    }
    return fail(r.error().wrap("save staff template"));
  }
  return {};
}

// An id that matches no row gives ErrNotFound, unlike DeleteState above.
Result<void> Store::DeleteTemplate(const Context& ctx, const std::string& id) {
  return db_.Exec1(ctx, ErrNotFound, "DELETE FROM staff_api_templates WHERE id = $1", {id});
}

}  // namespace morvalix::store::staffstore
