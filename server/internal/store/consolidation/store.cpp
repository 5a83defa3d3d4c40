#include "server/internal/store/consolidation/store.h"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "common/json/json.h"
#include "server/internal/memory/safety/safety.h"
#include "server/internal/store/consolidation/internal.h"
#include "server/internal/store/db/collect.h"

namespace morvalix::store::consolidation {

namespace {

using detail::kFingerprint;

std::string sql(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
  return std::string(a) + std::string(b) + std::string(c);
}

// A live lease of any project blocks every claim.
constexpr std::string_view kBusy =
    "SELECT EXISTS (SELECT 1 FROM memory_consolidation_job WHERE julianday(expires_at) > julianday($1))";

constexpr std::string_view kLeftover =
    "SELECT id, input, watermark FROM memory_consolidation_job WHERE project_id = $1";

constexpr std::string_view kResume = R"(
UPDATE memory_consolidation_job SET owner = $2, started_at = $3, heartbeat_at = $3, expires_at = $4
WHERE project_id = $1
)";

// $1 project, $2 today, $3 now: whether the day or its failure window
// holds the project back, its change generation, the generation of its
// last success and the one at which it last had no unseen active record
// (-1 for none).
constexpr std::string_view kDueState = R"(
SELECT EXISTS (SELECT 1 FROM memory_consolidation_state s WHERE s.project_id = $1
               AND (s.day = $2 OR (s.retry_day = $2 AND (s.attempts >= 3 OR
                    (s.retry_at IS NOT NULL AND julianday(s.retry_at) > julianday($3)))))),
       coalesce((SELECT version FROM memory_consolidation_dirty WHERE project_id = $1), 0),
       coalesce((SELECT watermark FROM memory_consolidation_state WHERE project_id = $1), 0),
       coalesce((SELECT version FROM memory_consolidation_checked WHERE project_id = $1), -1)
)";

// Whether project $1 holds an active record that is not a lesson and was
// not covered at its current fingerprint.
const std::string kUnseen = sql(R"(
SELECT EXISTS (SELECT 1 FROM memories m WHERE m.project_id = $1 AND m.lesson = 0
               AND m.status IN ('auto', 'verified')
               AND NOT EXISTS (SELECT 1 FROM memory_consolidation_seen s
                               WHERE s.memory_id = m.id AND s.signature = )",
                                kFingerprint, "))");

constexpr std::string_view kChecked = R"(
INSERT INTO memory_consolidation_checked(project_id, version) VALUES ($1, $2)
ON CONFLICT (project_id) DO UPDATE SET version = excluded.version
)";

constexpr std::string_view kDropOther = R"(
DELETE FROM memory_consolidation_job WHERE project_id <> $1 AND julianday(expires_at) <= julianday($2)
)";

constexpr std::string_view kInsertJob = R"(
INSERT INTO memory_consolidation_job(singleton, id, project_id, owner, started_at, heartbeat_at, expires_at, input,
                                     watermark)
VALUES (1, uuid7(), $1, $2, $3, $3, $4, $5,
        coalesce((SELECT version FROM memory_consolidation_dirty WHERE project_id = $1), 0))
RETURNING id, watermark
)";

constexpr std::string_view kEnsureState = R"(
INSERT INTO memory_consolidation_state(project_id, day) VALUES ($1, '') ON CONFLICT (project_id) DO NOTHING
)";

// The conditions every conflict peer `o` of record `m` meets: another
// record of the same place and kind, both active.
constexpr std::string_view kPeerPlace = R"(
o.id <> m.id AND o.project_id IS m.project_id AND o.scope = m.scope AND o.kind = m.kind
AND m.status IN ('auto', 'verified') AND o.status IN ('auto', 'verified'))";

// Whether row `m` has a conflict peer anywhere in its project: another
// active record of the same place and kind, linked as conflicting either
// way, or holding a token row of a folded subject word of m and judged
// conflicting. Each way to a peer (a link out, a link in, a subject word's
// token rows) is walked from m and stops at the first. The subject walk is
// pinned to words, then their token rows through the token index, then the
// records by id (CROSS JOIN keeps that order): left to the planner it walked
// the project's records and probed each one's tokens, so that asking it of
// every record was quadratic in the project's size.
const std::string kHasPeer = sql(R"(
(m.status IN ('auto', 'verified') AND (
  EXISTS (SELECT 1 FROM memory_links l JOIN memories o ON o.id = l.to_memory
          WHERE l.relation = 'conflicts_with' AND l.from_memory = m.id AND )",
                                 kPeerPlace, R"()
  OR EXISTS (SELECT 1 FROM memory_links l JOIN memories o ON o.id = l.from_memory
             WHERE l.relation = 'conflicts_with' AND l.to_memory = m.id AND )") +
                             sql(kPeerPlace, R"()
  OR (m.subject <> '' AND EXISTS (
        SELECT 1 FROM json_each(fts_words(m.subject)) w
        CROSS JOIN memory_tokens t ON t.token = search_fold(w.value)
        CROSS JOIN memories o ON o.id = t.memory_id
        WHERE )", kPeerPlace) + " AND memory_conflict(m.subject, m.text, o.subject, o.text) = 1))))";

// The records of one status group of project $1 that can be candidates,
// in the order's last keys: never used first (NULL sorts first), then
// oldest use, oldest, by id. The order is the one of the index
// memories_consolidation_order, so the rows stream and a walk that stops
// early reads no more. Whether a record is seen needs its fingerprint, and
// so its row, only when it has a seen mark.
std::string candidate_scan(std::string_view statuses) {
  return sql(sql(R"(
SELECT m.id, EXISTS (SELECT 1 FROM memory_consolidation_seen s WHERE s.memory_id = m.id AND s.signature = )",
                 kFingerprint, R"()
FROM memories m
WHERE m.project_id = $1 AND m.lesson = 0 AND m.staff_agent_id IS NULL AND m.status IN )"),
             statuses, R"(
ORDER BY m.last_used_at, m.created_at, m.id
)");
}
const std::string kActiveScan = candidate_scan("('auto', 'verified')");
const std::string kSupersededScan = candidate_scan("('superseded')");

const std::string kRecordHasPeer = sql("SELECT ", kHasPeer, " FROM memories m WHERE m.id = $1");

// The candidates' records, in the order of the id list $1.
const std::string kCandidateRecords = sql("SELECT ", kFingerprint, R"(, m.id, m.revision, m.text,
       coalesce(m.quote, ''), m.kind, m.status, m.origin, coalesce(m.stated_by, ''),
       coalesce(nullif(m.source_run_id, ''), nullif(m.source_thread_id, ''), m.source_kind),
       m.subject, m.created_at, m.updated_at,
       (SELECT count(DISTINCT u.run_id) FROM memory_usage_signals u WHERE u.memory_id = m.id),
       (SELECT count(*) FROM memory_usage_signals u WHERE u.memory_id = m.id AND u.via = 'cited')
FROM json_each($1) a CROSS JOIN memories m ON m.id = a.value
ORDER BY a.key
)");

// The conflict peers among the candidates ($1: their ids): `o` is a peer
// of `m` when linked as conflicting either way, or when it has a token row
// of a folded subject word of m and is judged conflicting. The pairs come
// from the candidates' own link and token rows, so neither the project's
// size nor every pair of candidates is walked, and each pair is judged
// once.
const std::string kCandidatePeers = sql(R"(
WITH c AS MATERIALIZED (
  SELECT m.id, m.project_id, m.scope, m.kind, m.status, m.subject, m.text
  FROM json_each($1) a CROSS JOIN memories m ON m.id = a.value
), words AS MATERIALIZED (
  SELECT DISTINCT c.id, search_fold(w.value) AS token
  FROM c CROSS JOIN json_each(fts_words(c.subject)) w WHERE c.subject <> ''
), tokens AS MATERIALIZED (
  SELECT t.memory_id, t.token FROM c CROSS JOIN memory_tokens t ON t.memory_id = c.id
), pairs(m, o, linked) AS (
  SELECT l.from_memory, l.to_memory, 1 FROM c CROSS JOIN memory_links l ON l.from_memory = c.id
  WHERE l.relation = 'conflicts_with'
  UNION
  SELECT l.to_memory, l.from_memory, 1 FROM c CROSS JOIN memory_links l ON l.from_memory = c.id
  WHERE l.relation = 'conflicts_with'
  UNION
  SELECT w.id, k.memory_id, 0 FROM words w CROSS JOIN tokens k ON k.token = w.token
)
SELECT DISTINCT m.id, o.id FROM pairs p CROSS JOIN c m ON m.id = p.m CROSS JOIN c o ON o.id = p.o
WHERE )", kPeerPlace, R"(
  AND (p.linked = 1 OR memory_conflict(m.subject, m.text, o.subject, o.text) = 1)
)");

constexpr std::string_view kStoredLinks = R"(
SELECT l.from_memory, l.to_memory, l.relation FROM json_each($1) a CROSS JOIN memory_links l ON l.from_memory = a.value
WHERE l.relation IN ('related_to', 'conflicts_with', 'supersedes') AND l.to_memory IN (SELECT value FROM json_each($1))
ORDER BY l.id
)";

constexpr std::string_view kHeartbeat = R"(
UPDATE memory_consolidation_job SET heartbeat_at = $2, expires_at = $3
WHERE owner = $1 AND julianday(expires_at) > julianday($2) AND julianday(started_at) > julianday($4)
)";

constexpr std::string_view kFailDelete = "DELETE FROM memory_consolidation_job WHERE id = $1 AND owner = $2";

constexpr std::string_view kFailState = R"(
INSERT INTO memory_consolidation_state(project_id, day, error, attempts, retry_day, retry_at)
VALUES ($1, '', $2, 1, substr(now(), 1, 10), strftime('%Y-%m-%dT%H:%M:%f000Z', now(), '+30 seconds'))
ON CONFLICT (project_id) DO UPDATE SET
  error = excluded.error,
  attempts = CASE WHEN retry_day = substr(now(), 1, 10) THEN attempts + 1 ELSE 1 END,
  retry_at = CASE WHEN retry_day = substr(now(), 1, 10) AND attempts > 0
                  THEN strftime('%Y-%m-%dT%H:%M:%f000Z', now(), '+120 seconds')
                  ELSE strftime('%Y-%m-%dT%H:%M:%f000Z', now(), '+30 seconds') END,
  retry_day = substr(now(), 1, 10)
)";

constexpr std::string_view kProjects = R"(
SELECT p.id FROM projects p
WHERE p.kind <> 'drafts' AND p.removed_at IS NULL
ORDER BY EXISTS (SELECT 1 FROM memory_consolidation_job j WHERE j.project_id = p.id) DESC, p.id
)";

constexpr std::string_view kLatest = R"(
SELECT id, merges, archives, supersedes, proposals, undone FROM memory_consolidations
WHERE project_id = $1 AND merges + archives + supersedes + proposals > 0
ORDER BY julianday(at) DESC, rowid DESC LIMIT 1
)";

void write_record(json::Writer& w, const ConsolidationRecord& r) {
  w.begin_object();
  w.member("signature", r.signature).member("id", r.id).member("revision", r.revision);
  w.member("text", r.text).member("quote", r.quote).member("kind", r.kind).member("status", r.status);
  w.member("origin", r.origin).member("speaker", r.speaker).member("source", r.source);
  w.member("subject", r.subject).member("created", r.created).member("updated", r.updated);
  w.member("uses", r.uses).member("citations", r.citations);
  w.end_object();
}

std::string str(const nlohmann::json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}
std::int64_t num(const nlohmann::json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

std::string day_of(timefmt::Time t) { return timefmt::utc_micro(t).substr(0, 10); }

}  // namespace

// The order's groups, in turn: active and unseen, active and seen,
// superseded and unseen, superseded and seen; within the active groups the
// records with a conflict peer come first, and otherwise the scan's order
// holds. Whether a record has a peer is the costly key (a walk over its
// subject words' token rows with a text comparison for each), so it is
// asked record by record along the order, and the walk stops once the
// first candidates are certain: when the records with a peer of a group
// fill the list, nothing after them can come before them.
Result<std::vector<std::string>> detail::CandidateIDs(const Context& ctx, db::Tx& tx, const std::string& project) {
  const auto limit = static_cast<std::size_t>(kMaxCandidates);
  std::vector<std::string> out;
  auto full = [&] { return out.size() >= limit; };
  auto append = [&](std::vector<std::string>& ids) {
    for (auto& id : ids) {
      if (full()) break;
      out.push_back(std::move(id));
    }
  };
  auto has_peer = [&](const std::string& id) -> Result<bool> {
    bool peer = false;
    if (auto r = tx.QueryRow(ctx, kRecordHasPeer, {id}).Scan(peer); !r) return fail(r.error());
    return peer;
  };
  // One scan of a status group: the unseen records in order, asked for a
  // peer when `peers`, the seen ones kept for their own turn.
  auto scan = [&](const std::string& statement, bool peers) -> Result<std::vector<std::string>> {
    auto rows = tx.Query(ctx, statement, {project});
    if (!rows) return fail(rows.error());
    std::vector<std::string> without_peer, seen_ids;
    while (!full() && rows->Next()) {
      std::string id;
      bool seen = false;
      if (auto r = rows->Scan(id, seen); !r) return fail(r.error());
      if (seen) {
        seen_ids.push_back(std::move(id));
        continue;
      }
      bool peer = false;
      if (peers) {
        auto p = has_peer(id);
        if (!p) return fail(p.error());
        peer = *p;
      }
      if (!peers || peer) {
        out.push_back(std::move(id));
      } else {
        without_peer.push_back(std::move(id));
      }
    }
    if (auto e = rows->Err(); !e) return fail(e.error());
    append(without_peer);
    return seen_ids;
  };

  auto seen = scan(kActiveScan, true);
  if (!seen) return fail(seen.error());
  std::vector<std::string> without_peer;
  for (auto& id : *seen) {
    if (full()) break;
    auto p = has_peer(id);
    if (!p) return fail(p.error());
    if (*p) {
      out.push_back(std::move(id));
    } else {
      without_peer.push_back(std::move(id));
    }
  }
  append(without_peer);
  if (full()) return out;
  seen = scan(kSupersededScan, false);
  if (!seen) return fail(seen.error());
  append(*seen);
  return out;
}

namespace {

Result<std::vector<ConsolidationRecord>> candidates(const Context& ctx, db::Tx& tx, const std::string& project) {
  auto ids = detail::CandidateIDs(ctx, tx, project);
  if (!ids) return fail(ids.error());
  if (ids->empty()) return std::vector<ConsolidationRecord>{};
  auto rows = tx.Query(ctx, kCandidateRecords, {db::Array(*ids)});
  if (!rows) return fail(rows.error());
  std::vector<ConsolidationRecord> out;
  while (rows->Next()) {
    ConsolidationRecord r;
    std::optional<std::string> source;
    if (auto s = rows->Scan(r.signature, r.id, r.revision, r.text, r.quote, r.kind, r.status, r.origin, r.speaker,
                            source, r.subject, r.created, r.updated, r.uses, r.citations);
        !s) {
      return fail(s.error());
    }
    r.source = source.value_or("");
    // A record the secret scan flags never leaves the database.
    if (!memory::safety::Scan(r.text) || !memory::safety::Scan(r.quote)) continue;
    out.push_back(std::move(r));
  }
  if (auto e = rows->Err(); !e) return fail(e.error());
  return out;
}

Result<std::vector<ConsolidationLink>> links(const Context& ctx, db::Tx& tx,
                                             const std::vector<ConsolidationRecord>& records) {
  std::vector<std::string> ids;
  ids.reserve(records.size());
  for (const auto& r : records) ids.push_back(r.id);
  auto stored = db::CollectRows(tx.Query(ctx, kStoredLinks, {db::Array(ids)}), db::RowToStruct<ConsolidationLink>);
  if (!stored) return fail(stored.error());
  auto peers = db::CollectRows(tx.Query(ctx, kCandidatePeers, {db::Array(ids)}),
                               [](db::Rows& rows) -> Result<std::pair<std::string, std::string>> {
                                 std::pair<std::string, std::string> p;
                                 if (auto s = rows.Scan(p.first, p.second); !s) return fail(s.error());
                                 return p;
                               });
  if (!peers) return fail(peers.error());
  std::vector<ConsolidationLink> out;
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  auto add = [&](ConsolidationLink l) {
    if (out.size() >= kMaxLinks) return;
    if (!seen.insert({l.from, l.to, l.relation}).second) return;
    out.push_back(std::move(l));
  };
  for (auto& l : *stored) add(std::move(l));
  // The computed links, in candidate order of their first end.
  std::map<std::string, std::size_t> place;
  for (std::size_t i = 0; i < records.size(); ++i) place.emplace(records[i].id, i);
  std::stable_sort(peers->begin(), peers->end(), [&](const auto& a, const auto& b) {
    return std::pair(place[a.first], place[a.second]) < std::pair(place[b.first], place[b.second]);
  });
  for (auto& [m, p] : *peers) add({m, p, "conflicts_with"});
  return out;
}

// The bounded pick: neighbours (same subject, or linked) follow the record
// that brought them in, within 30 records and 18000 bytes of record JSON.
Consolidation bounded(const std::vector<ConsolidationRecord>& records, const std::vector<ConsolidationLink>& all) {
  const std::size_t n = records.size();
  std::map<std::string, std::size_t> place;
  for (std::size_t i = 0; i < n; ++i) place.emplace(records[i].id, i);
  std::vector<std::set<std::size_t>> linked(n);
  for (const auto& l : all) {
    auto a = place.find(l.from);
    auto b = place.find(l.to);
    if (a == place.end() || b == place.end()) continue;
    linked[a->second].insert(b->second);
    linked[b->second].insert(a->second);
  }
  std::deque<std::size_t> queue;
  for (std::size_t i = 0; i < n; ++i) queue.push_back(i);
  std::vector<bool> visited(n, false);
  std::vector<std::size_t> picked;
  std::size_t bytes = 2;  // "[" and "]"
  while (!queue.empty() && picked.size() < kMaxPicked) {
    const std::size_t r = queue.front();
    queue.pop_front();
    if (visited[r]) continue;
    visited[r] = true;
    const std::size_t size = encode(records[r]).size() + (picked.empty() ? 0 : 1);
    if (bytes + size > kMaxRecordBytes) continue;
    bytes += size;
    picked.push_back(r);
    std::vector<std::size_t> next;
    for (std::size_t i = 0; i < n; ++i) {
      if (i == r || records[i].status == "superseded") continue;
      const bool same_subject = !records[r].subject.empty() && records[i].subject == records[r].subject;
      if (same_subject || linked[r].contains(i)) next.push_back(i);
    }
    queue.insert(queue.begin(), next.begin(), next.end());
  }
  Consolidation c;
  std::set<std::string> ids;
  for (std::size_t i : picked) {
    c.records.push_back(records[i]);
    ids.insert(records[i].id);
  }
  for (const auto& l : all) {
    if (ids.contains(l.from) && ids.contains(l.to)) c.links.push_back(l);
  }
  while (!c.links.empty() && encode(c).size() > kMaxInputBytes) c.links.pop_back();
  return c;
}

}  // namespace

std::string encode(const ConsolidationRecord& r) {
  json::Writer w;
  write_record(w, r);
  return w.take();
}

std::string encode(const Consolidation& c) {
  json::Writer w;
  w.begin_object().key("records").begin_array();
  for (const auto& r : c.records) write_record(w, r);
  w.end_array().key("links").begin_array();
  for (const auto& l : c.links) {
    w.begin_object().member("from", l.from).member("to", l.to).member("relation", l.relation).end_object();
  }
  w.end_array().end_object();
  return w.take();
}

Result<Consolidation> decode_consolidation(std::string_view text) {
  auto v = nlohmann::json::parse(text, nullptr, false);
  if (!v.is_object()) return fail("decode consolidation input: not a JSON object");
  Consolidation c;
  if (auto it = v.find("records"); it != v.end() && it->is_array()) {
    for (const auto& r : *it) {
      if (!r.is_object()) return fail("decode consolidation input: record is not an object");
      c.records.push_back({str(r, "signature"), str(r, "id"), num(r, "revision"), str(r, "text"), str(r, "quote"),
                           str(r, "kind"), str(r, "status"), str(r, "origin"), str(r, "speaker"), str(r, "source"),
                           str(r, "subject"), str(r, "created"), str(r, "updated"), num(r, "uses"),
                           num(r, "citations")});
    }
  }
  if (auto it = v.find("links"); it != v.end() && it->is_array()) {
    for (const auto& l : *it) {
      if (!l.is_object()) return fail("decode consolidation input: link is not an object");
      c.links.push_back({str(l, "from"), str(l, "to"), str(l, "relation")});
    }
  }
  return c;
}

std::string encode(const contract::ServerConsolidationOp& op) {
  json::Writer w;
  w.begin_object().member("op", op.op).key("ids").begin_array();
  for (const auto& id : op.ids) w.string(id);
  w.end_array();
  if (!op.target.empty()) w.member("target", op.target);
  if (!op.text.empty()) w.member("text", op.text);
  w.member("reason", op.reason).key("evidence").begin_array();
  for (const auto& e : op.evidence) w.begin_object().member("id", e.id).member("quote", e.quote).end_object();
  w.end_array().end_object();
  return w.take();
}

std::string encode(const Summary& s) {
  json::Writer w;
  w.begin_object().member("id", s.id).member("merges", s.merges).member("archives", s.archives);
  w.member("supersedes", s.supersedes).member("proposals", s.proposals).member("undone", s.undone).end_object();
  return w.take();
}

Result<Consolidation> Inputs(const Context& ctx, db::Tx& tx, const std::string& project_id) {
  auto records = candidates(ctx, tx, project_id);
  if (!records) return fail(records.error().wrap("consolidation candidates"));
  if (records->empty()) return Consolidation{};
  auto all = links(ctx, tx, *records);
  if (!all) return fail(all.error().wrap("consolidation links"));
  return bounded(*records, *all);
}

namespace {

// Not due on a done day or inside (or past the end of) the day's failure
// window; otherwise due when the project changed since the last success or
// still holds an unseen active record. Finding every record seen costs a
// fingerprint per record, so the generation it was found at is kept, and
// until that generation moves the answer is the same.
Result<bool> due_check(const Context& ctx, db::Tx& tx, const std::string& project, const std::string& today,
                       timefmt::Time now) {
  bool held = false;
  std::int64_t version = 0, watermark = 0, checked = -1;
  if (auto r = tx.QueryRow(ctx, kDueState, {project, today, now}).Scan(held, version, watermark, checked); !r) {
    return fail(r.error());
  }
  if (held) return false;
  if (version > watermark) return true;
  if (checked == version) return false;
  bool unseen = false;
  if (auto r = tx.QueryRow(ctx, kUnseen, {project}).Scan(unseen); !r) return fail(r.error());
  if (unseen) return true;
  if (auto r = tx.Exec(ctx, kChecked, {project, version}); !r) return fail(r.error());
  return false;
}

}  // namespace

Result<std::optional<Job>> Store::Claim(const Context& ctx, const struct Claim& c) {
  std::optional<Job> out;
  const std::string today = day_of(c.Now);
  auto w = db_.Write(ctx, [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    bool busy = false;
    if (auto r = tx.QueryRow(wctx, kBusy, {c.Now}).Scan(busy); !r) return fail(r.error());
    if (busy) return {};
    auto idle = detail::idle_since(wctx, tx, c.Project, timefmt::utc_micro(c.Now - c.Idle));
    if (!idle) return fail(idle.error());
    if (!*idle) return {};
    const auto expires = c.Now + kLease;

    // A leftover job of this project (its lease ran out): taken over as it is.
    std::string id, input;
    std::int64_t watermark = 0;
    auto left = tx.QueryRow(wctx, kLeftover, {c.Project}).Scan(id, input, watermark);
    if (left) {
      if (auto r = tx.Exec(wctx, kResume, {c.Project, c.Owner, c.Now, expires}); !r) return fail(r.error());
      auto decoded = decode_consolidation(input);
      if (!decoded) return fail(decoded.error());
      out = Job{"", id, c.Project, c.Owner, std::move(*decoded), watermark};
      return {};
    }
    if (!left.error().is(db::ErrNoRows)) return fail(left.error());

    auto due = due_check(wctx, tx, c.Project, today, c.Now);
    if (!due) return fail(due.error());
    if (!*due) return {};
    auto built = Inputs(wctx, tx, c.Project);
    if (!built) return fail(built.error());
    if (built->records.empty()) return {};
    if (auto r = tx.Exec(wctx, kDropOther, {c.Project, c.Now}); !r) return fail(r.error());
    Job job{"", "", c.Project, c.Owner, std::move(*built), 0};
    if (auto r = tx.QueryRow(wctx, kInsertJob, {c.Project, c.Owner, c.Now, expires, encode(job.Input)})
                     .Scan(job.ID, job.Watermark);
        !r) {
      return fail(r.error());
    }
    if (auto r = tx.Exec(wctx, kEnsureState, {c.Project}); !r) return fail(r.error());
    out = std::move(job);
    return {};
  });
  if (!w) return fail(w.error().wrap("claim consolidation"));
  return out;
}

Result<bool> Store::Heartbeat(const Context& ctx, const std::string& owner, timefmt::Time now) {
  auto r = db_.Exec(ctx, kHeartbeat, {owner, now, now + kLease, now - kMaxJobAge});
  if (!r) return fail(r.error().wrap("consolidation heartbeat"));
  return r->RowsAffected() > 0;
}

Result<void> Store::Fail(const Context& ctx, const Job& job) {
  auto w = db_.Write(ctx, [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    auto gone = tx.Exec(wctx, kFailDelete, {job.ID, job.Owner});
    if (!gone) return fail(gone.error());
    // Taken over or gone: the new owner's attempt is not ours to count.
    if (gone->RowsAffected() == 0) return {};
    const std::string code = job.Error.empty() ? "provider_error" : job.Error;
    if (auto r = tx.Exec(wctx, kFailState, {job.Project, code}); !r) return fail(r.error());
    return {};
  });
  if (!w) return fail(w.error().wrap("fail consolidation"));
  return {};
}

Result<std::vector<std::string>> Store::Projects(const Context& ctx) {
  auto r = db::CollectRows(db_.Query(ctx, kProjects, {}), db::RowToValue<std::string>);
  if (!r) return fail(r.error().wrap("consolidation projects"));
  return r;
}

Result<std::optional<Summary>> Store::Latest(const Context& ctx, const std::string& project_id) {
  Summary s;
  auto r = db_.QueryRow(ctx, kLatest, {project_id})
               .Scan(s.id, s.merges, s.archives, s.supersedes, s.proposals, s.undone);
  if (!r) {
    if (r.error().is(db::ErrNoRows)) return std::optional<Summary>();
    return fail(r.error().wrap("latest consolidation"));
  }
  return std::optional<Summary>(std::move(s));
}

}  // namespace morvalix::store::consolidation
