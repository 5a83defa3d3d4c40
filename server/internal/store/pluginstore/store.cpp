/*
 * Runs the SQL behind the plugin accounts, their bindings to projects, and one switch kept in
 * app_settings, and writes the two record types as JSON. Reads build their column list from shared
 * constants and map rows onto the structs by position, so SELECT order and field order must change
 * together. Single-row reads turn an empty result into ErrNotFound, while other query errors go up
 * wrapped with a short label. Saves are upserts whose SET lists decide which fields of an existing
 * row can change.
 */
#include "server/internal/store/pluginstore/store.h"

#include "server/internal/store/db/collect.h"

namespace morvalix::store::pluginstore {

namespace {

// Columns in the records' field order.
constexpr std::string_view kAccountColumns = "id, service, name, owner, hint, resources, broken";
// The prefixes need a query that joins plugin_accounts as a to plugin_bindings as b. The service
// comes from the account row, and can_write lands in the last field, Binding::write.
constexpr std::string_view kBindingColumns =
    "b.id, b.project_id, b.account_id, a.service, b.resource_id, b.resource_name, b.label, b.can_write";

// Joins only fixed SQL fragments; values from callers travel separately as $n parameters and must
// not be added here.
std::string sql(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

}  // namespace

void write_json(json::Writer& w, const Account& a) {
  w.begin_object();
  w.member("id", a.id).member("service", a.service).member("name", a.name);
  w.member("owner", a.owner).member("hint", a.hint);
  w.member("resources", a.resources).member("broken", a.broken);
  w.end_object();
}

// The JSON key is "write", matching the struct field and not the can_write column.
void write_json(json::Writer& w, const Binding& b) {
  w.begin_object();
  w.member("id", b.id).member("project_id", b.project_id).member("account_id", b.account_id);
  w.member("service", b.service).member("resource_id", b.resource_id).member("resource_name", b.resource_name);
  w.member("label", b.label).member("write", b.write);
  w.end_object();
}

Result<std::vector<Account>> Store::Accounts(const Context& ctx) {
  // The id breaks ties between accounts of one service created at the same time, which keeps the
  // order stable.
  auto rows = db_.Query(ctx, sql({"SELECT ", kAccountColumns, " FROM plugin_accounts ORDER BY service, created_at, id"}));
  if (!rows) return fail(rows.error().wrap("plugin accounts"));
  return db::CollectRows(std::move(rows), db::RowToStruct<pluginstore::Account>);
}

// Inside Store the plain name Account means this method, so the record type has to be spelled
// pluginstore::Account; Binding below does the same.
Result<Account> Store::Account(const Context& ctx, const std::string& id) {
  auto r = db::CollectExactlyOneRow(
      db_.Query(ctx, sql({"SELECT ", kAccountColumns, " FROM plugin_accounts WHERE id = $1"}), {id}),
      db::RowToStruct<pluginstore::Account>);
  if (!r) {
    if (r.error().is(db::ErrNoRows)) return fail(ErrNotFound);
    return fail(r.error().wrap("plugin account"));
  }
  return r;
}

// Replaces all the fields in the SET list, so the caller must pass a complete record: a resources
// count left at its default overwrites a stored 3 with 0.
Result<void> Store::PutAccount(const Context& ctx, const pluginstore::Account& a) {
  // The service names the keychain entry's meaning; an account never moves
  // to another service, so a conflict keeps the stored one.
  auto r = db_.Exec(ctx,
                    "INSERT INTO plugin_accounts(id, service, name, owner, hint, resources, broken) "
                    "VALUES ($1, $2, $3, $4, $5, $6, $7) "
                    "ON CONFLICT(id) DO UPDATE SET name = excluded.name, owner = excluded.owner, "
                    "hint = excluded.hint, resources = excluded.resources, broken = excluded.broken",
                    {a.id, a.service, a.name, a.owner, a.hint, a.resources, a.broken});
  if (!r) return fail(r.error().wrap("save plugin account"));
  return {};
}

Result<void> Store::DeleteAccount(const Context& ctx, const std::string& id) {
  return db_.Exec1(ctx, ErrNotFound, "DELETE FROM plugin_accounts WHERE id = $1", {id});
}

Result<std::vector<Binding>> Store::Bindings(const Context& ctx, const std::string& project_id) {
  // $1 appears twice but is bound once. With '' the first half of the condition is true for each
  // row, so the project filter drops out.
  auto rows = db_.Query(ctx,
                        sql({"SELECT ", kBindingColumns,
                             " FROM plugin_bindings b JOIN plugin_accounts a ON a.id = b.account_id "
                             "WHERE $1 = '' OR b.project_id = $1 ORDER BY a.service, b.created_at, b.id"}),
                        {project_id});
  if (!rows) return fail(rows.error().wrap("plugin bindings"));
  return db::CollectRows(std::move(rows), db::RowToStruct<pluginstore::Binding>);
}

Result<Binding> Store::Binding(const Context& ctx, const std::string& id) {
  auto r = db::CollectExactlyOneRow(
      db_.Query(ctx,
                sql({"SELECT ", kBindingColumns,
                     " FROM plugin_bindings b JOIN plugin_accounts a ON a.id = b.account_id WHERE b.id = $1"}),
                {id}),
      db::RowToStruct<pluginstore::Binding>);
  if (!r) {
    if (r.error().is(db::ErrNoRows)) return fail(ErrNotFound);
    return fail(r.error().wrap("plugin binding"));
  }
  return r;
}

// The service field of b is not written, since reads take it from the account.
Result<void> Store::PutBinding(const Context& ctx, const pluginstore::Binding& b) {
  // The upsert handles only a clash of id; a clash on (project, account,
  // resource) or a missing project or account fails the statement as a whole.
  auto r = db_.Exec(ctx,
                    "INSERT INTO plugin_bindings(id, project_id, account_id, resource_id, resource_name, label, "
                    "can_write) VALUES ($1, $2, $3, $4, $5, $6, $7) "
                    "ON CONFLICT(id) DO UPDATE SET label = excluded.label, can_write = excluded.can_write",
                    {b.id, b.project_id, b.account_id, b.resource_id, b.resource_name, b.label, b.write});
  if (!r) {
    // Both constraint failures become ErrConflict, so a caller can't tell a duplicate resource
    // from a missing parent by the error alone.
    if (db::sqlite::IsUnique(r.error()) || db::sqlite::IsForeignKey(r.error())) return fail(ErrConflict);
    return fail(r.error().wrap("save plugin binding"));
  }
  return {};
}

Result<void> Store::DeleteBinding(const Context& ctx, const std::string& id) {
  return db_.Exec1(ctx, ErrNotFound, "DELETE FROM plugin_bindings WHERE id = $1", {id});
}

Result<bool> Store::Context7(const Context& ctx) {
  std::string value;
  auto r = db_.QueryRow(ctx, "SELECT value FROM app_settings WHERE key = $1", {kContext7Key}).Scan(value);
  if (!r) {
    // No row means the switch was never saved, which counts as on and not as an error.
    if (r.error().is(db::ErrNoRows)) return true;
    return fail(r.error().wrap("read context7 setting"));
  }
  return value != "false";
}

// Writes the exact texts that Context7 compares against; storing off as "0" would read back as on.
Result<void> Store::PutContext7(const Context& ctx, bool on) {
  auto r = db_.Exec(ctx,
                    "INSERT OR REPLACE INTO app_settings(key, value, updated_at) VALUES ($1, $2, now())",
                    {kContext7Key, on ? "true" : "false"});
  if (!r) return fail(r.error().wrap("save context7 setting"));
  return {};
}

}  // namespace morvalix::store::pluginstore
