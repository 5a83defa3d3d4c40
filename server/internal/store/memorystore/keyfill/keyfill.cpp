#include "server/internal/store/memorystore/keyfill/keyfill.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/text/text.h"
#include "server/internal/memory/keys/keys.h"
#include "server/internal/store/db/collect.h"

namespace morvalix::store::memorystore::keyfill {

namespace {

constexpr std::string_view kRecords =
    "SELECT m.id,m.text,m.revision FROM memories m WHERE m.search_keys='' AND m.status IN ('auto','verified') "
    "AND (m.scope='global' OR ($1<>'' AND m.project_id=$1))";

constexpr std::string_view kUpdate =
    "UPDATE memories SET search_keys=$4,subject=$5 WHERE id=$1 AND revision=$2 AND text=$3 AND search_keys='' "
    "AND status IN ('auto','verified') AND (scope='global' OR project_id=$6)";

// kUpdate for a whole list ($1: [id, revision, text, keys, subject] each):
// one statement, so the full-text index takes all the new keys in one write
// instead of one index segment per record.
constexpr std::string_view kUpdateAll = R"(
UPDATE memories AS m SET search_keys = k.value ->> 3, subject = k.value ->> 4
FROM json_each($1) AS k
WHERE m.id = k.value ->> 0 AND m.revision = k.value ->> 1 AND m.text = k.value ->> 2 AND m.search_keys = ''
  AND m.status IN ('auto', 'verified') AND (m.scope = 'global' OR m.project_id = $2)
RETURNING id, kind
)";

// Any record of the kUpdateAll list ($1) that already has a subject.
constexpr std::string_view kAnySubject =
    "SELECT EXISTS (SELECT 1 FROM memories WHERE id IN (SELECT value ->> 0 FROM json_each($1)) AND subject <> '')";

// Keyed by the record a ($1) that just got its subject. The subject and
// status terms that the others already imply let both lookups use the
// subject index (memories_subject) instead of reading every record of the
// project.
constexpr std::string_view kDemote = R"(
UPDATE memories AS b SET status = 'proposed', updated_at = now()
FROM memories a
WHERE a.id = $1 AND a.kind <> 'fact' AND a.subject <> ''
  AND b.scope = a.scope AND b.project_id IS a.project_id AND b.staff_agent_id IS a.staff_agent_id
  AND b.kind = a.kind AND b.subject = a.subject
  AND b.status = 'auto' AND b.origin <> 'user' AND b.stated_by IS NOT 'user'
  AND b.subject <> '' AND b.status IN ('auto', 'verified')
  AND EXISTS (
    SELECT 1 FROM memories p
    WHERE p.scope = a.scope AND p.project_id IS a.project_id AND p.staff_agent_id IS a.staff_agent_id
      AND p.kind = a.kind AND p.subject = a.subject AND p.status IN ('auto', 'verified') AND p.subject <> ''
      AND (p.status = 'verified' OR p.origin = 'user' OR p.stated_by = 'user')
      AND memory_conflict(b.subject, b.text, p.subject, p.text) = 1)
)";

// Enrolled keyless active records that project $1 sees.
constexpr std::string_view kOpenRecords = R"(
SELECT 1 FROM memories m JOIN memory_key_legacy k ON k.memory_id = m.id
WHERE m.search_keys = '' AND m.status IN ('auto', 'verified')
  AND (m.scope = 'global' OR m.project_id = p.id)
)";

std::string projects_sql() {
  return R"(
SELECT p.id FROM projects p JOIN memory_key_backfill b ON b.project_id = p.id
WHERE p.kind <> 'drafts' AND p.removed_at IS NULL AND b.completed = 0
  AND NOT EXISTS (
    SELECT 1 FROM threads t JOIN runs r ON r.thread_id = t.id
    WHERE t.project_id = p.id
      AND (r.ended_at IS NULL OR r.ended_at > strftime('%Y-%m-%dT%H:%M:%fZ', now(), ')" +
         std::string(kQuietFor) + R"(')))
  AND EXISTS ()" + std::string(kOpenRecords) + R"()
ORDER BY p.id
)";
}

}  // namespace

Result<std::vector<contract::MemoryKeyRecord>> records(const Context& ctx, db::Querier& q,
                                                       const std::string& project_id, bool legacy) {
  std::string sql(kRecords);
  if (legacy) sql += " AND m.id IN (SELECT memory_id FROM memory_key_legacy)";
  sql += " ORDER BY m.created_at, m.id LIMIT " + std::to_string(kMaxRecords);
  return db::CollectRows(q.Query(ctx, sql, {project_id}), [](db::Rows& row) -> Result<contract::MemoryKeyRecord> {
    contract::MemoryKeyRecord r;
    std::int64_t revision = 0;
    if (auto s = row.Scan(r.id, r.text, revision); !s) return fail(s.error());
    r.revision = static_cast<std::uint64_t>(revision);
    return r;
  });
}

namespace {

struct Cleaned {
  const MemoryKeyUpdate* update;
  memory::keys::Cleaned clean;
};

// One statement per update, each followed by its demotion: the order the
// updates came in decides what a demotion sees.
Result<std::int64_t> apply_each(const Context& ctx, db::Tx& tx, const std::vector<Cleaned>& list,
                                const std::string& project_id) {
  std::int64_t count = 0;
  for (const auto& [k, cleaned] : list) {
    auto tag = tx.Exec(ctx, kUpdate, {k->id, k->revision, k->text, cleaned.Keys, cleaned.Subject, project_id});
    if (!tag) return fail(tag.error());
    if (tag->RowsAffected() == 0) continue;
    if (!cleaned.Keys.empty()) ++count;
    if (!cleaned.Subject.empty()) {
      if (auto r = Demote(ctx, tx, k->id); !r) return fail(r.error());
    }
  }
  return count;
}

// The list as one update when that ends the same as apply_each: each record
// listed once and none with a subject yet. An update then only sees its own
// record, and a demotion can only reach records that got their subject in
// this list, so none of them misses its update because an earlier demotion
// took it out of the active states. The demotions, run after all updates,
// each see the final members of their subject, as the last one of each
// subject does in apply_each, and a demotion never changes which records
// are trusted. Nothing otherwise: the caller applies the list one by one.
Result<std::optional<std::int64_t>> apply_all(const Context& ctx, db::Tx& tx, const std::vector<Cleaned>& list,
                                              const std::string& project_id) {
  std::unordered_map<std::string_view, const Cleaned*> by_id;
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& c : list) {
    const auto& k = *c.update;
    if (!by_id.emplace(k.id, &c).second) return std::nullopt;
    for (const auto* s : {&k.id, &k.text, &c.clean.Keys, &c.clean.Subject}) {
      if (!text::valid_utf8(*s)) return std::nullopt;
    }
    rows.push_back({k.id, k.revision, k.text, c.clean.Keys, c.clean.Subject});
  }
  const std::string json = rows.dump();
  bool has_subject = false;
  if (auto r = tx.QueryRow(ctx, kAnySubject, {json}).Scan(has_subject); !r) return fail(r.error());
  if (has_subject) return std::nullopt;

  struct Updated {
    std::string id;
    std::string kind;
  };
  auto updated = db::CollectRows(tx.Query(ctx, kUpdateAll, {json, project_id}), db::RowToStruct<Updated>);
  if (!updated) return fail(updated.error());
  std::int64_t count = 0;
  std::vector<std::size_t> demote;  // positions in the list, demoted in list order
  for (const auto& u : *updated) {
    const Cleaned* c = by_id.at(u.id);
    if (!c->clean.Keys.empty()) ++count;
    // A fact is never demoted, so its demotion would change nothing.
    if (!c->clean.Subject.empty() && u.kind != "fact") demote.push_back(static_cast<std::size_t>(c - list.data()));
  }
  std::sort(demote.begin(), demote.end());
  for (std::size_t i : demote) {
    if (auto r = Demote(ctx, tx, list[i].update->id); !r) return fail(r.error());
  }
  return count;
}

}  // namespace

Result<std::int64_t> Apply(const Context& ctx, db::Tx& tx, const MemorySuggestion& s) {
  if (s.keys.empty()) return 0;
  if (auto r = tx.Exec(ctx, "UPDATE write_context SET source='auto'"); !r) return fail(r.error());
  std::vector<Cleaned> list;
  list.reserve(s.keys.size());
  for (const auto& k : s.keys) {
    list.push_back({&k, memory::keys::Clean(text::split_lines(k.search_keys), k.subject)});
  }
  auto all = apply_all(ctx, tx, list, s.project_id);
  if (!all) return fail(all.error());
  if (*all) return **all;
  return apply_each(ctx, tx, list, s.project_id);
}

Result<void> Demote(const Context& ctx, db::Tx& tx, const std::string& id) {
  if (auto r = tx.Exec(ctx, kDemote, {id}); !r) return fail(r.error());
  return {};
}

Result<std::vector<std::string>> Projects(const Context& ctx, db::Querier& q) {
  static const std::string sql = projects_sql();
  return db::CollectRows(q.Query(ctx, sql), db::RowToValue<std::string>);
}

Result<void> Progress(const Context& ctx, db::Tx& tx, const std::string& project_id, std::int64_t n) {
  if (project_id.empty()) return {};
  const std::string sql = R"(
UPDATE memory_key_backfill AS b SET processed = processed + $2,
  completed = NOT EXISTS ()" + std::string(kOpenRecords) + R"()
FROM projects p WHERE p.id = b.project_id AND b.project_id = $1
)";
  if (auto r = tx.Exec(ctx, sql, {project_id, n}); !r) return fail(r.error());
  return {};
}

}  // namespace morvalix::store::memorystore::keyfill
