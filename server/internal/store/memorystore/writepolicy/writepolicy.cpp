#include "server/internal/store/memorystore/writepolicy/writepolicy.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/text/text.h"
#include "server/internal/memory/safety/safety.h"
#include "server/internal/store/db/collect.h"
#include "server/internal/store/db/sqlfn/fts.h"
#include "server/internal/store/errors.h"

namespace morvalix::store::memorystore::writepolicy {

namespace {

bool is_user(const std::optional<std::string>& s) { return s && *s == "user"; }

bool trusted(const Memory& m) { return m.Status == "verified" || m.Origin == "user" || is_user(m.StatedBy); }

bool user_stated(const Memory& m) { return m.Origin == "user" || is_user(m.StatedBy); }

bool active(const Memory& m) { return m.Status == "auto" || m.Status == "verified"; }

bool has_run(const std::optional<std::string>& run) { return run && !run->empty(); }

std::string first_chars(std::string_view s, std::size_t n) { return std::string(s.substr(0, text::rune_offset(s, n))); }

// Every tombstone of the places in $1 (a JSON list of scope keys).
constexpr std::string_view kPlaceTombstones = R"(
SELECT scope_key, text_hash, tokens FROM memory_tombstones
WHERE scope_key IN (SELECT value FROM json_each($1))
)";

constexpr std::string_view kDeleted = R"(
SELECT EXISTS (
  SELECT 1 FROM memory_tombstones
  WHERE scope_key = $1
    AND (text_hash = memory_fingerprint($2) OR memory_overlap(tokens, fts_tokens($2)) >= $3))
)";

// $1 scope, $2 project, $3 staff agent, $4 text, $5 source run, $6 quote,
// $7 kind, $8 subject, $9 status, $10 origin, $11 overlap threshold.
// Rule 1: the same normalised text. Rule 2: the same run and quote said it in
// nearly the same words, and that quote produced only this one record so far.
// Rule 3: an automatic record nearly repeats an active one. A shared
// non-empty subject keeps two records apart under rules 2 and 3: they are
// distinct statements about one topic. Facts differ by a word and so are only
// ever exact duplicates.
// An exact repeat wins over every near one: it is looked up first, through
// the index of normalized texts (the unary plus keeps the planner off the
// project index, which would read every record of the project), and the
// near rules (which need a run, or an
// automatic non-fact record of the same kind) only run when there is none.
constexpr std::string_view kExactDuplicate = R"(
SELECT m.id, m.status, m.origin, m.stated_by
FROM memories m
WHERE m.text_key = memory_normalize($4)
  AND +m.scope = $1 AND +m.project_id IS $2 AND +m.staff_agent_id IS $3
ORDER BY coalesce(memory_overlap(m.tokens, fts_tokens($4)), 0) DESC, m.id
LIMIT 1
)";

// Both near rules need an overlap of at least $11, so only the records of
// the place holding one of the probe tokens ($12, a JSON list; see
// probe_tokens) are weighed. They are reached from whichever side is
// smaller: the token index, which lists the holders in every place, or the
// place's own records (memories_place), each looked up in the token table.
// CROSS JOIN keeps the planner on the chosen side. The kind is compared with
// +$7: a bare parameter there matches the shape of a partial index's
// condition (kind = 'procedure'), which makes SQLite compile the statement
// again whenever $7 is bound, that is on every call.
constexpr std::string_view kReachedByTokens = R"(
WITH reached AS MATERIALIZED (
  SELECT DISTINCT t.memory_id AS id FROM json_each($12) p CROSS JOIN memory_tokens t ON t.token = p.value
),)";

constexpr std::string_view kReachedByPlace = R"(
WITH reached AS MATERIALIZED (
  SELECT m.id FROM memories m INDEXED BY memories_place
  WHERE m.scope = $1 AND m.project_id IS $2 AND m.staff_agent_id IS $3
    AND EXISTS (SELECT 1 FROM json_each($12) p CROSS JOIN memory_tokens t ON t.memory_id = m.id AND t.token = p.value)
),)";

constexpr std::string_view kNearRules = R"(
place AS (
  SELECT m.id, m.status, m.origin, m.stated_by, m.kind, m.subject, m.source_run_id, m.quote,
         coalesce(memory_overlap(m.tokens, fts_tokens($4)), 0) AS overlap
  FROM reached r CROSS JOIN memories m ON m.id = r.id
  WHERE m.scope = $1 AND m.project_id IS $2 AND m.staff_agent_id IS $3
)
SELECT p.id, p.status, p.origin, p.stated_by
FROM place p
WHERE (p.source_run_id = $5
       AND memory_normalize(coalesce($6, '')) <> ''
       AND memory_normalize(p.quote) = memory_normalize($6)
       AND p.status IN ('auto', 'verified')
       AND $7 <> 'fact' AND p.kind = +$7
       AND (p.subject = '' OR $8 = '' OR p.subject <> $8)
       AND p.overlap >= $11
       AND (SELECT count(*) FROM memories o
            WHERE o.scope = $1 AND o.project_id IS $2 AND o.staff_agent_id IS $3
              AND o.source_run_id = $5 AND memory_normalize(o.quote) = memory_normalize($6)
              AND o.status IN ('auto', 'verified')) = 1
       AND ($10 <> 'user' OR NOT EXISTS (SELECT 1 FROM memory_tool_writes w WHERE w.memory_id = p.id)))
   OR ($9 = 'auto' AND $7 <> 'fact' AND p.kind = +$7
       AND p.status IN ('verified', 'auto')
       AND (p.subject = '' OR $8 = '' OR p.subject <> $8)
       AND p.overlap >= $11)
ORDER BY p.overlap DESC, p.id
LIMIT 1
)";

const std::string& duplicate_statement(bool by_place) {
  static const std::string tokens = std::string(kReachedByTokens) + std::string(kNearRules);
  static const std::string place = std::string(kReachedByPlace) + std::string(kNearRules);
  return by_place ? place : tokens;
}

// The $2 rarest of the tokens in $1 (a JSON list) across every place, with
// how many records hold them. The counts only choose the probes: any $2 of
// the tokens find every record at the overlap.
constexpr std::string_view kRarestTokens = R"(
SELECT w.value, coalesce(d.docs, 0)
FROM json_each($1) w LEFT JOIN memory_token_docs d ON d.token = w.value
ORDER BY coalesce(d.docs, 0), w.value
LIMIT $2
)";

// The records of a place, counted no further than $4.
constexpr std::string_view kPlaceRecords = R"(
SELECT count(*) FROM (
  SELECT 1 FROM memories INDEXED BY memories_place
  WHERE scope = $1 AND project_id IS $2 AND staff_agent_id IS $3
  LIMIT $4)
)";

constexpr std::string_view kAddReinforcement = R"(
INSERT INTO memory_reinforcements(memory_id, source_run) VALUES ($1, $2)
ON CONFLICT (memory_id, source_run) DO NOTHING
)";

constexpr std::string_view kCountReinforcement = R"(
UPDATE memories SET reinforced_count = reinforced_count + 1, last_seen_at = now() WHERE id = $1
)";

constexpr std::string_view kRunLink = R"(
INSERT INTO memory_links(from_memory, to_type, to_ref, relation, origin, weight)
VALUES ($1, 'run', $2, 'derived_from', 'model', 1)
ON CONFLICT (from_memory, to_type, to_ref, relation) DO NOTHING
)";

constexpr std::string_view kSourceQuote = R"(
INSERT INTO memory_source_quotes(memory_id, quote, quote_hash) VALUES ($1, $2, $3)
ON CONFLICT (memory_id, quote_hash) DO NOTHING
)";

constexpr std::string_view kPromote = R"(
UPDATE memories
SET status = 'verified', origin = 'user', stated_by = 'user',
    kind = $2, quote = $3, source_thread_id = $4, source_run_id = $5,
    search_keys = CASE WHEN $6 = '' THEN search_keys ELSE $6 END,
    subject = CASE WHEN $7 = '' THEN subject ELSE $7 END
WHERE id = $1
)";

// $1 scope, $2 project, $3 staff agent, $4 kind, $5 subject, $6 text.
constexpr std::string_view kSubjectConflict = R"(
SELECT EXISTS (
  SELECT 1 FROM memories
  WHERE scope = $1 AND project_id IS $2 AND staff_agent_id IS $3
    AND kind = $4 AND subject = $5
    AND status IN ('auto', 'verified')
    AND (status = 'verified' OR origin = 'user' OR stated_by = 'user')
    AND memory_conflict(subject, text, $5, $6) = 1)
)";

// Below the threshold by less than this still counts as reaching it.
constexpr double kSlack = 1e-9;

// The distinct text tokens of text, and how many of them (taken in any order)
// every record at overlap kNearDuplicateOverlap must hold one of. Two sets of
// n and k tokens at overlap (shared / union) t share at least
// ceil(t * max(n, k)) tokens, so such a record misses at most
// n - ceil(t * n) of the n, and holds one of any n - ceil(t * n) + 1. A
// record's indexed tokens include all of its text tokens.
// The blank-separated words of joined, sorted and distinct.
std::vector<std::string> split_tokens(const std::string& joined) {
  std::vector<std::string> tokens;
  for (std::size_t at = 0; at < joined.size();) {
    auto end = joined.find(' ', at);
    if (end == std::string::npos) end = joined.size();
    if (end > at) tokens.emplace_back(joined.substr(at, end - at));
    at = end + 1;
  }
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  return tokens;
}

// memory_overlap of two token lists that split_tokens made: shared over all.
double overlap(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::size_t shared = 0;
  for (const auto& w : a) {
    if (std::binary_search(b.begin(), b.end(), w)) ++shared;
  }
  const std::size_t all = a.size() + b.size() - shared;
  if (all == 0) return 0;
  return static_cast<double>(shared) / static_cast<double>(all);
}

std::pair<std::vector<std::string>, std::size_t> probe_tokens(std::string_view text) {
  // Tokenised twice, as memory_overlap(m.tokens, fts_tokens(text)) sees it.
  std::vector<std::string> tokens = split_tokens(db::sqlfn::FTSTokens(db::sqlfn::FTSTokens(text)));
  const std::size_t n = tokens.size();
  const auto need = std::max<std::size_t>(
      1, static_cast<std::size_t>(std::ceil(kNearDuplicateOverlap * static_cast<double>(n) - kSlack)));
  return {std::move(tokens), n < need ? 0 : n - need + 1};
}

}  // namespace

Result<bool> Deleted(const Context& ctx, db::Tx& tx, const Memory& m) {
  bool deleted = false;
  auto r = tx.QueryRow(ctx, kDeleted, {m.ProjectID.value_or(""), m.Text, kNearDuplicateOverlap}).Scan(deleted);
  if (!r) return fail(r.error());
  return deleted;
}

Result<Tombstones> Tombstones::Load(const Context& ctx, db::Querier& q, const std::vector<std::string>& scope_keys) {
  Tombstones out;
  auto rows = q.Query(ctx, kPlaceTombstones, {db::Array(scope_keys)});
  if (!rows) return fail(rows.error());
  while (rows->Next()) {
    std::string key, hash, tokens;
    if (auto r = rows->Scan(key, hash, tokens); !r) return fail(r.error());
    out.Add(key, std::move(hash), tokens);
  }
  if (auto r = rows->Err(); !r) return fail(r.error());
  return out;
}

void Tombstones::Add(const std::string& scope_key, std::string text_hash, const std::string& tokens) {
  Place& p = places_[scope_key];
  p.hashes.insert(std::move(text_hash));
  // As memory_overlap reads the stored tokens: tokenised once more.
  auto words = split_tokens(db::sqlfn::FTSTokens(tokens));
  for (const auto& w : words) p.holding[w].push_back(p.tokens.size());
  p.tokens.push_back(std::move(words));
}

bool Tombstones::Deleted(const Memory& m) const {
  auto it = places_.find(m.ProjectID.value_or(""));
  if (it == places_.end()) return false;
  const Place& p = it->second;
  if (p.hashes.contains(memory::safety::Fingerprint(m.Text))) return true;
  // A tombstone at the overlap holds one of the probe tokens (see
  // probe_tokens); only those holding the rarest of them are weighed.
  auto [tokens, probes] = probe_tokens(m.Text);
  if (probes == 0) return false;
  std::vector<const std::vector<std::size_t>*> lists;
  for (const auto& t : tokens) {
    auto h = p.holding.find(t);
    lists.push_back(h == p.holding.end() ? nullptr : &h->second);
  }
  std::vector<std::size_t> order(tokens.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto docs = [&](std::size_t i) { return lists[i] == nullptr ? 0 : lists[i]->size(); };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return docs(a) < docs(b); });
  for (std::size_t k = 0; k < probes; ++k) {
    if (lists[order[k]] == nullptr) continue;
    for (std::size_t t : *lists[order[k]]) {
      if (overlap(p.tokens[t], tokens) >= kNearDuplicateOverlap) return true;
    }
  }
  return false;
}

Result<Memory> Duplicate(const Context& ctx, db::Querier& q, const Memory& m) {
  Memory found;
  auto exact = q.QueryRow(ctx, kExactDuplicate, {m.Scope, m.ProjectID, m.StaffAgentID, m.Text})
                   .Scan(found.ID, found.Status, found.Origin, found.StatedBy);
  if (exact) return found;
  if (!exact.error().is(db::ErrNoRows)) return fail(exact.error());
  // Both near rules need a kind other than "fact", and a run (rule 2) or an
  // automatic record (rule 3): without them no record can match, and the scan
  // of the scope is skipped.
  if (m.Kind == "fact" || (!m.SourceRunID && m.Status != "auto")) return fail(exact.error());
  // A text without tokens overlaps no record.
  auto [tokens, probes] = probe_tokens(m.Text);
  if (probes == 0) return fail(exact.error());
  std::vector<std::string> probe;
  std::int64_t holders = 0;  // in every place
  {
    auto rows = q.Query(ctx, kRarestTokens, {db::Array(tokens), static_cast<std::int64_t>(probes)});
    if (!rows) return fail(rows.error());
    while (rows->Next()) {
      std::string token;
      std::int64_t docs = 0;
      if (auto s = rows->Scan(token, docs); !s) return fail(s.error());
      probe.push_back(std::move(token));
      holders += docs;
    }
    if (auto s = rows->Err(); !s) return fail(s.error());
  }
  // A holder costs one step through the token index; a record of the place
  // one lookup per probe. A place smaller than that is read instead, so
  // records of other places with the same words cost nothing.
  const auto lookups = static_cast<std::int64_t>(probe.size());
  const std::int64_t cap = holders / lookups + 1;
  std::int64_t place = 0;
  if (auto c = q.QueryRow(ctx, kPlaceRecords, {m.Scope, m.ProjectID, m.StaffAgentID, cap}).Scan(place); !c) {
    return fail(c.error());
  }
  if (place == 0) return fail(exact.error());
  auto r = q.QueryRow(ctx, duplicate_statement(place < cap),
                       {m.Scope, m.ProjectID, m.StaffAgentID, m.Text, m.SourceRunID, m.Quote, m.Kind, m.Subject,
                        m.Status, m.Origin, kNearDuplicateOverlap, db::Array(probe)})
               .Scan(found.ID, found.Status, found.Origin, found.StatedBy);
  if (!r) return fail(r.error());
  return found;
}

Result<bool> Reinforce(const Context& ctx, db::Tx& tx, const Memory& m) {
  auto dup = Duplicate(ctx, tx, m);
  if (!dup) {
    if (dup.error().is(db::ErrNoRows)) return false;
    return fail(dup.error());
  }
  return ReinforceDuplicate(ctx, tx, *dup, m);
}

Result<bool> ReinforceDuplicate(const Context& ctx, db::Tx& tx, const Memory& dup, const Memory& m) {
  // The caller writes a new record beside an archived automatic one.
  if (dup.Status == "archived" && !user_stated(dup)) return false;
  if (active(dup)) {
    // The database refuses an automatic writer's change to a trusted record's
    // counters, so such a repeat is kept as provenance only.
    const bool is_protected = trusted(dup) && !user_stated(m);
    if (auto r = RepeatEvidence(ctx, tx, dup.ID, is_protected, m); !r) return fail(r.error());
    return true;
  }
  if (auto r = RecordDuplicateSource(ctx, tx, dup.ID, m); !r) return fail(r.error());
  return true;
}

Result<void> RepeatEvidence(const Context& ctx, db::Tx& tx, std::string_view id, bool is_protected, const Memory& m) {
  if (!is_protected && has_run(m.SourceRunID)) return ReinforceRun(ctx, tx, id, m.SourceRunID);
  return RecordDuplicateSource(ctx, tx, id, m);
}

Result<void> RecordDuplicateSource(const Context& ctx, db::Tx& tx, std::string_view id, const Memory& m) {
  if (has_run(m.SourceRunID)) {
    auto r = tx.Exec(ctx, kRunLink, {std::string(id), *m.SourceRunID});
    if (!r) return fail(r.error());
    return {};
  }
  if (!m.Quote || memory::safety::Normalize(*m.Quote).empty()) return {};
  // Redact before cutting so a cut never leaves part of a secret behind.
  std::string quote =
      memory::safety::Normalize(first_chars(memory::safety::Redact(*m.Quote), kMaxEvidenceQuoteChars));
  if (quote.empty()) return {};
  auto r = tx.Exec(ctx, kSourceQuote, {std::string(id), quote, memory::safety::Fingerprint(quote)});
  if (!r) return fail(r.error());
  return {};
}

Result<void> ReinforceRun(const Context& ctx, db::Tx& tx, std::string_view id, const std::optional<std::string>& run) {
  if (!has_run(run)) return {};
  auto added = tx.Exec(ctx, kAddReinforcement, {std::string(id), *run});
  if (!added) return fail(added.error());
  if (added->RowsAffected() == 0) return {};
  auto r = tx.Exec(ctx, kCountReinforcement, {std::string(id)});
  if (!r) return fail(r.error());
  return {};
}

Result<void> RecordSource(const Context& ctx, db::Tx& tx, std::string_view id, const std::optional<std::string>& run) {
  if (!has_run(run)) return {};
  auto r = tx.Exec(ctx, kAddReinforcement, {std::string(id), *run});
  if (!r) return fail(r.error());
  return {};
}

Result<std::string> ReuseUser(const Context& ctx, db::Tx& tx, const Memory& m) {
  auto dup = Duplicate(ctx, tx, m);
  if (!dup) {
    if (dup.error().is(db::ErrNoRows)) return std::string();
    return fail(dup.error());
  }
  if (!active(*dup)) return std::string();
  if (auto r = Promote(ctx, tx, dup->ID, m); !r) return fail(r.error());
  return dup->ID;
}

Result<void> Promote(const Context& ctx, db::Tx& tx, std::string_view id, const Memory& m) {
  auto r = tx.Exec(ctx, kPromote,
                   {std::string(id), m.Kind, m.Quote, m.SourceThreadID, m.SourceRunID, m.SearchKeys, m.Subject});
  if (!r) return fail(r.error());
  if (r->RowsAffected() == 0) return fail(ErrMemoryNotFound);
  return {};
}

Result<void> SubjectProposal(const Context& ctx, db::Tx& tx, Memory& m) {
  if (m.Subject.empty() || m.Status != "auto" || m.Kind == "fact") return {};
  bool conflicts = false;
  auto r = tx.QueryRow(ctx, kSubjectConflict, {m.Scope, m.ProjectID, m.StaffAgentID, m.Kind, m.Subject, m.Text})
               .Scan(conflicts);
  if (!r) return fail(r.error());
  if (conflicts) m.Status = "proposed";
  return {};
}

}  // namespace morvalix::store::memorystore::writepolicy
