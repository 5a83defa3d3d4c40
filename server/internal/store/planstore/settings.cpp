/*
 * Keeps application settings as rows of app_settings, one value per key, and turns them into typed
 * structs and back. Writers share one upsert clause, so the first save inserts a row and later
 * ones overwrite it whole. Agent limits are converted from text in SQL, the office layout passes
 * through as text, and selections and mobile switches are parsed and written as JSON here. Except
 * for the agent limits, a missing row reads as defaults rather than an error.
 */
#include <string>

#include "server/internal/store/planstore/store.h"

namespace morvalix::store::planstore {
namespace {

using db::ErrNoRows;

// Begins with a space because it is appended directly after a VALUES list. It sets updated_at
// itself, since a conflicting insert becomes an update and the column would otherwise keep its old
// time.
constexpr std::string_view kUpsert =
    " ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = now()";

}  // namespace

Result<store::AgentSettings> Store::AgentSettings(const Context& ctx) {
  store::AgentSettings s;
  // The outer row is agent_max_developers, so without it the query yields no row and the caller
  // gets ErrNoRows, even when the other two keys exist. Those two are subselects that fall back to
  // $1 and $2: with neither row stored, the result is 2 verifier slots and 16 runs.
  auto r = db_.QueryRow(ctx,
                        "SELECT COALESCE((SELECT CAST(value AS INTEGER) FROM app_settings WHERE key = 'verifier_slots'), $1), "
                        "CAST(d.value AS INTEGER), "
                        "COALESCE((SELECT CAST(value AS INTEGER) FROM app_settings WHERE key = 'agent_max_runs'), $2) "
                        "FROM app_settings d WHERE d.key = 'agent_max_developers'",
                        {kDefaultVerifierSlots, kDefaultMaxAgentRuns})
               .Scan(s.verifier_slots, s.max_developers, s.max_agent_runs);
  if (!r) return fail(r.error());
  return s;
}

// One statement writes the three rows, so they change together or not at all. The arguments follow
// the order of the keys in the SQL, which differs from the column order AgentSettings reads.
Result<void> Store::PutAgentSettings(const Context& ctx, const store::AgentSettings& s) {
  // The values are JSON numbers, so they go in as their text.
  auto r = db_.Exec(ctx,
                    "INSERT INTO app_settings(key, value) VALUES('agent_max_developers', $1), "
                    "('verifier_slots', $2), ('agent_max_runs', $3)" + std::string(kUpsert),
                    {std::to_string(s.max_developers), std::to_string(s.verifier_slots), std::to_string(s.max_agent_runs)});
  if (!r) return fail(r.error());
  return {};
}

Result<store::OfficeSettings> Store::OfficeSettings(const Context& ctx) {
  std::string value;
  timefmt::Time at;
  auto r = db_.QueryRow(ctx, "SELECT value, updated_at FROM app_settings WHERE key = 'office_layout'").Scan(value, at);
  if (!r) {
    // Nothing saved yet is a normal state: the caller gets an empty config and no update time.
    if (r.error().is(ErrNoRows)) return store::OfficeSettings{};
    return fail(r.error().wrap("read office settings"));
  }
  return store::OfficeSettings{std::move(value), at};
}

Result<store::OfficeSettings> Store::PutOfficeSettings(const Context& ctx, const std::string& config) {
  std::string value;
  timefmt::Time at;
  // RETURNING hands back the row as stored, so the caller gets the same updated_at that a later
  // OfficeSettings reads, without a second query.
  auto r = db_.QueryRow(ctx,
                        "INSERT INTO app_settings(key, value) VALUES('office_layout', $1)" + std::string(kUpsert) +
                            " RETURNING value, updated_at",
                        {config})
               .Scan(value, at);
  if (!r) return fail(r.error().wrap("save office settings"));
  return store::OfficeSettings{std::move(value), at};
}

Result<Selection> Store::selection(const Context& ctx, std::string_view key) {
  const std::string prefix = "read " + std::string(key) + " settings";
  std::string value;
  auto r = db_.QueryRow(ctx, "SELECT value FROM app_settings WHERE key = $1", {key}).Scan(value);
  if (!r) {
    if (r.error().is(ErrNoRows)) return Selection{};
    return fail(r.error().wrap(prefix));
  }
  Selection out;
  // Parsing without exceptions turns malformed text into a discarded value, which is neither null
  // nor an object and so ends in the map error below. A stored null counts as an empty selection.
  auto v = json::Ordered::parse(value, nullptr, false);
  if (v.is_null()) return out;
  if (!v.is_object()) return fail(Error("json: cannot decode into map").wrap(prefix));
  for (const auto& [provider, names] : v.items()) {
    if (names.is_null()) {
      // Indexing alone creates the entry, so {"claude":null} loads as claude with an empty list
      // instead of losing the provider.
      out[provider];
      continue;
    }
    if (!names.is_array()) return fail(Error("json: cannot decode into []string").wrap(prefix));
    auto& list = out[provider];
    for (const auto& n : names) {
      if (!n.is_string()) return fail(Error("json: cannot decode into string").wrap(prefix));
      list.push_back(n.get<std::string>());
    }
  }
  return out;
}

// Replaces the whole selection under the key. An empty selection is stored as {} and a provider
// without names as [], so both read back equal to what was saved.
Result<void> Store::put_selection(const Context& ctx, std::string_view key, const Selection& s) {
  json::Writer w;
  w.begin_object();
  for (const auto& [provider, names] : s) {
    w.key(provider).begin_array();
    for (const auto& n : names) w.string(n);
    w.end_array();
  }
  w.end_object();
  auto r = db_.Exec(ctx, "INSERT INTO app_settings(key, value) VALUES($1, $2)" + std::string(kUpsert), {key, w.str()});
  if (!r) return fail(r.error().wrap("save " + std::string(key) + " settings"));
  return {};
}

Result<Selection> Store::UserMCP(const Context& ctx) { return selection(ctx, "user_mcp_disabled"); }
Result<void> Store::PutUserMCP(const Context& ctx, const Selection& s) { return put_selection(ctx, "user_mcp_disabled", s); }
Result<Selection> Store::UserSkills(const Context& ctx) { return selection(ctx, "user_skills_disabled"); }
Result<void> Store::PutUserSkills(const Context& ctx, const Selection& s) {
  return put_selection(ctx, "user_skills_disabled", s);
}

Result<store::MobileSettings> Store::MobileSettings(const Context& ctx) {
  store::MobileSettings s{.terminals_view = true, .terminals_type = false};
  std::string value;
  auto r = db_.QueryRow(ctx, "SELECT value FROM app_settings WHERE key = 'mobile'").Scan(value);
  if (!r) {
    if (r.error().is(ErrNoRows)) return s;
    return fail(r.error().wrap("read mobile settings"));
  }
  auto v = json::Ordered::parse(value, nullptr, false);
  if (v.is_null()) return s;
  if (!v.is_object()) return fail(Error("json: cannot decode into MobileSettings").wrap("read mobile settings"));
  // Each stored boolean overwrites its default in s, while a missing or null member leaves it. For
  // example, {"terminals_type":true} gives true for both switches. Testing contains first also
  // keeps the non-const v[key] from inserting the member.
  for (auto [key, dst] : {std::pair{"terminals_view", &s.terminals_view}, std::pair{"terminals_type", &s.terminals_type}}) {
    if (!v.contains(key) || v[key].is_null()) continue;
    if (!v[key].is_boolean()) return fail(Error("json: cannot decode into bool").wrap("read mobile settings"));
    *dst = v[key].get<bool>();
  }
  return s;
}

Result<void> Store::PutMobileSettings(const Context& ctx, const store::MobileSettings& s) {
  json::Writer w;
  w.begin_object().member("terminals_view", s.terminals_view).member("terminals_type", s.terminals_type).end_object();
  auto r = db_.Exec(ctx, "INSERT INTO app_settings(key, value) VALUES('mobile', $1)" + std::string(kUpsert), {w.str()});
  if (!r) return fail(r.error().wrap("save mobile settings"));
  return {};
}

}  // namespace morvalix::store::planstore
