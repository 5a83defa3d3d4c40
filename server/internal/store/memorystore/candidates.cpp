// The candidate read for agent context and team suggestions, the file check
// of records bound to files, and the memory search with its logs.
#include <algorithm>
#include <chrono>
#include <set>

#include "common/text/text.h"
#include "server/internal/memory/conflicts/conflicts.h"
#include "server/internal/memory/pathmatch/pathmatch.h"
#include "server/internal/memory/ranking/ranking.h"
#include "server/internal/memory/safety/safety.h"
#include "server/internal/store/db/collect.h"
#include "server/internal/store/memoryfiles/memoryfiles.h"
#include "server/internal/store/memorystore/conflictread/conflictread.h"
#include "server/internal/store/memorystore/internal.h"
#include "server/internal/store/memorystore/noterecall/noterecall.h"
#include "server/internal/store/memorystore/searchsql/searchsql.h"
#include "server/internal/store/memorystore/store.h"
#include "server/internal/store/staff_context.h"

namespace morvalix::store::memorystore {

namespace {

// Rows carried from a statement into the program.
constexpr std::int64_t kRowCap = 1000;
// Context uses count over this window.
constexpr auto kContextUseWindow = std::chrono::hours(720);

// Tells whether this check will archive a record: two missing checks are already stored and the
// current one is the third. IS NOT is used for stated_by because it may be NULL, and <> would then
// drop the row.
constexpr std::string_view kWillArchive = R"(
SELECT EXISTS (SELECT 1 FROM memories WHERE id IN (SELECT value FROM json_each($1))
  AND missing_checks >= 2 AND status = 'auto' AND origin <> 'user' AND stated_by IS NOT 'user')
)";

// The newest accepted chat run's text is found by walking the thread's
// accepted events from the newest back (events_thread_type_cursor), so only
// the envelope that is kept is read: ordering all of them first read every
// run of the thread at each run start.
constexpr std::string_view kQueryContext = R"(
SELECT coalesce((SELECT e.envelope ->> '$.payload.text' FROM events e
                 WHERE e.thread_id = t.id AND e.type = 'run.accepted'
                   AND EXISTS (SELECT 1 FROM runs r WHERE r.id = e.run_id AND r.thread_id = t.id
                               AND r.actor_role IS NULL)
                 ORDER BY e.cursor DESC LIMIT 1), ''),
       t.title
FROM threads t WHERE t.id = $1 AND t.project_id = $2
)";

// Expects a trimmed query, since a leading space hides the prefix. A query shorter than three
// characters is compared whole and does not match.
bool is_id_lookup(std::string_view q) { return q.substr(0, 3) == "id="; }

// The first matching rule wins, so the order carries meaning: an external record stays "external"
// even when the user is its origin, and the user comes before terminal and automatic sources.
std::string source_word(const MemoryCandidate& c) {
  if (c.SourceKind == "external") return "external";
  if (c.Origin == "user") return "user";
  if (c.StatedBy && *c.StatedBy == "user") return "user";
  if (c.SourceKind == "terminal") return "terminal";
  if (c.Status == "auto") return "auto";
  if (c.StatedBy && !c.StatedBy->empty()) return *c.StatedBy;
  return "unknown";
}

timefmt::Time micro_now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(timefmt::now());
}

}  // namespace

// Must run inside the caller's snapshot. The arguments are bound by position, so their order has
// to follow the placeholders of the statement. The eligibility filter runs after the row cap, so
// fewer than kRowCap records can come back even when more rows exist.
static Result<std::vector<MemoryCandidate>> read_candidates(const Context& ctx, db::Querier& q, const std::string& project,
                                                     const std::string& text) {
  const auto since = timefmt::now() - kContextUseWindow;
  auto rows = db::CollectRows(q.Query(ctx, searchsql::Candidates(), {project, text, kRowCap, since, StaffAgent(ctx)}),
                              db::RowToStruct<MemoryCandidate>);
  if (!rows) return fail(rows.error().wrap("memory candidates"));
  std::erase_if(*rows, [](const MemoryCandidate& c) { return !memory::safety::RecallEligible(safety_view(c)); });
  return rows;
}

// Gives a check time of at least now that is strictly later than each record's UpdatedAt and
// FileCheckedAt. The value only grows in the loop, so passing a later record cannot break the rule
// for an earlier one; <= makes an equal time move on by one microsecond too.
timefmt::Time nextFileCheckTime(const std::vector<MemoryCandidate>& records, timefmt::Time now) {
  auto t = std::chrono::time_point_cast<std::chrono::microseconds>(now);
  timefmt::Time check = t;
  for (const auto& r : records) {
    if (check <= r.UpdatedAt) check = r.UpdatedAt + std::chrono::microseconds(1);
    if (r.FileCheckedAt && check <= *r.FileCheckedAt) check = *r.FileCheckedAt + std::chrono::microseconds(1);
  }
  return check;
}

// Compares the files bound to the records with their stored state, updates FileState and
// FileCheckedAt in place, and writes only when there is something to store. It can open a write of
// its own, so callers run it after their snapshot has ended.
Result<void> Store::inspectCandidates(const Context& ctx, std::vector<MemoryCandidate>& records,
                                      const std::string& project) {
  std::vector<std::string> ids;
  for (const auto& r : records) {
    // MatchedPaths still holds the bound paths as read by the statement here. Once
    // matchCandidatePaths has narrowed them to the query, records whose paths the query does not
    // name would go unchecked.
    if (!r.MatchedPaths.empty()) ids.push_back(r.ID);
  }
  if (ids.empty()) return {};
  auto observations = memoryfiles::Inspect(ctx, db_, ids, project);
  if (!observations) return fail(observations.error());
  const timefmt::Time check = nextFileCheckTime(records, micro_now());
  bool write = false;
  std::vector<std::string> missing;
  for (const auto& o : *observations) {
    if (o.Capture) write = true;
    if (o.State == "missing") missing.push_back(o.ID);
    for (auto& r : records) {
      if (r.ID != o.ID) continue;
      // A file that is still missing forces a write although its state is unchanged, because
      // archiving depends on how many checks found it missing.
      if (o.State != r.FileState || o.State == "missing") write = true;
      // The check time moves only when the state changes, so this comparison has to come before
      // FileState is overwritten.
      if (o.State != r.FileState) r.FileCheckedAt = check;
      r.FileState = o.State;
    }
  }
  // The common case of unchanged files ends here without a write transaction.
  if (!write) return {};
  bool archives = false;
  if (!missing.empty()) {
    if (auto r = db_.QueryRow(ctx, kWillArchive, {db::Array(missing)}).Scan(archives); !r) return fail(r.error());
  }
  // Capture and Apply share one transaction, so new fingerprints and the observed states are
  // stored together or not at all. The same check time goes to Apply as was set on the records
  // above.
  auto apply = [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    if (auto r = memoryfiles::Capture(wctx, tx, ids, project); !r) return fail(r.error());
    return memoryfiles::Apply(wctx, tx, *observations, check);
  };
  // A check that archives changes a record's status, so it goes through ChangeRecords; other
  // results need just a plain write.
  auto w = archives ? db_.ChangeRecords(ctx, apply) : db_.Write(ctx, apply);
  if (!w) return fail(w.error().wrap("memory file check"));
  return {};
}

std::vector<MemoryCandidate> matchCandidatePaths(std::vector<MemoryCandidate> records, std::string_view text) {
  const auto paths = memory::pathmatch::Extract(text);
  for (auto& r : records) {
    std::vector<std::string> kept;
    for (const auto& glob : r.MatchedPaths) {
      if (std::any_of(paths.begin(), paths.end(),
                      [&](const std::string& p) { return memory::pathmatch::Intersects(glob, p); })) {
        kept.push_back(glob);
      }
    }
    r.MatchedPaths = std::move(kept);
  }
  return records;
}

// The file check comes first because it needs the full path lists and sets the FileState that the
// next step filters on. Path matching then narrows those lists for the caller.
Result<std::vector<MemoryCandidate>> Store::checkCandidates(const Context& ctx, std::vector<MemoryCandidate> records,
                                                            const std::string& text, const std::string& project) {
  if (auto r = inspectCandidates(ctx, records, project); !r) return fail(r.error());
  std::erase_if(records, [](const MemoryCandidate& c) { return c.FileState == "missing"; });
  records = memory::conflicts::InTime(records, text, timefmt::now());
  records = matchCandidatePaths(std::move(records), text);
  return memory::conflicts::ForTopic(records, text);
}

// The snapshot covers just the read. The file check follows once it is closed, as it may write.
Result<std::vector<MemoryCandidate>> Store::MemoryCandidates(const Context& ctx, const std::string& project_id,
                                                             const std::string& text) {
  std::vector<MemoryCandidate> records;
  auto r = db_.Snapshot(ctx, [&](db::Querier& q) -> Result<void> {
    auto rows = read_candidates(ctx, q, project_id, text);
    if (!rows) return fail(rows.error());
    records = std::move(*rows);
    return {};
  });
  if (!r) return fail(r.error());
  return checkCandidates(ctx, std::move(records), text, project_id);
}

// Returns the previous chat message and the thread title. An empty id, an unknown thread and a
// thread of another project give two empty strings, not an error; a thread without an accepted
// chat run still gives its title.
Result<std::pair<std::string, std::string>> Store::MemoryQueryContext(const Context& ctx, const std::string& thread_id,
                                                                      const std::string& project_id) {
  if (thread_id.empty()) return std::pair<std::string, std::string>{};
  std::string previous, title;
  auto r = db_.QueryRow(ctx, kQueryContext, {thread_id, project_id}).Scan(previous, title);
  if (!r) {
    if (r.error().is(db::ErrNoRows)) return std::pair<std::string, std::string>{};
    return fail(r.error());
  }
  return std::pair{previous, title};
}

// Reads the matches in a snapshot, filters them by role, checks their files, settles conflicts,
// ranks what is left and logs the hits it returns. An id lookup skips the topic, time,
// missing-file and superseded filters, so a record asked for by id comes back with its marks.
Result<std::vector<MemoryHit>> Store::SearchMemories(const Context& ctx, const MemorySearchScope& scope,
                                                     const std::string& query, int limit) {
  std::vector<MemoryCandidate> records;
  auto r = db_.Snapshot(ctx, [&](db::Querier& q) -> Result<void> {
    auto rows = db::CollectRows(q.Query(ctx, searchsql::Search(), {scope.project_id, query, kRowCap, StaffAgent(ctx)}),
                                db::RowToStruct<MemoryCandidate>);
    if (!rows) return fail(rows.error().wrap("memory search"));
    records = std::move(*rows);
    return {};
  });
  if (!r) return fail(r.error());
  // The two groups overlap: qa gets lessons and is also held to the review filter, a reviewer gets
  // the filter without lessons, and an empty role gets neither.
  const bool lessons = scope.role == "developer" || scope.role == "qa";
  const bool review = scope.role == "qa" || scope.role == "reviewer";
  std::erase_if(records, [&](const MemoryCandidate& c) {
    auto view = safety_view(c);
    if (!memory::safety::RecallEligible(view)) return true;
    if (c.Lesson && !lessons) return true;
    return review && !memory::safety::ReviewEligible(scope.plan_id, view);
  });
  // Runs after the role filters, so files are inspected only for records this caller may see.
  if (auto i = inspectCandidates(ctx, records, scope.project_id); !i) return fail(i.error());
  // The statement trims the query before it looks for the prefix; the
  // filters here do the same, so " id=x" is one lookup throughout.
  const std::string trimmed(text::trim_space(query));
  const bool lookup = is_id_lookup(trimmed);
  if (!lookup) {
    std::erase_if(records, [](const MemoryCandidate& c) { return c.FileState == "missing"; });
    records = memory::conflicts::ForTopic(records, query);
    records = memory::conflicts::InTime(records, query, timefmt::now());
  }
  auto resolved = conflictread::Resolve(ctx, db_, records, scope.project_id);
  if (!resolved) return fail(resolved.error());
  if (!lookup) {
    // A superseded record gives way to its successor in a normal search; a lookup keeps it and
    // names the successor in SupersededBy.
    std::erase_if(records, [&](const MemoryCandidate& c) {
      auto it = resolved->find(c.ID);
      return it != resolved->end() && !it->second.SupersededBy.empty();
    });
  }
  const auto now = timefmt::now();
  // Sorts scores with indexes instead of moving whole records. The stable sort leaves equal scores
  // in the order they had before.
  std::vector<std::pair<double, std::size_t>> scored;
  for (std::size_t i = 0; i < records.size(); ++i) scored.emplace_back(memory::ranking::Score(now, records[i]), i);
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // A negative limit becomes 0 before the cast, which would otherwise turn it into a huge count.
  // Limit 10 over 3 records gives 3.
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(limit, 0)), scored.size());
  std::vector<MemoryCandidate> chosen;
  for (std::size_t i = 0; i < n; ++i) chosen.push_back(records[scored[i].second]);
  // Logs the records after the cut, so those beyond the limit do not count as used. A failed log
  // fails the whole search.
  if (auto l = logSearch(ctx, scope, chosen, lookup); !l) return fail(l.error());
  std::vector<MemoryHit> hits;
  for (const auto& c : chosen) {
    MemoryHit h;
    if (auto it = resolved->find(c.ID); it != resolved->end()) {
      h.Conflicts = it->second.Conflicts;
      h.SupersededBy = it->second.SupersededBy;
    }
    h.SearchKeys = c.SearchKeys;
    h.Subject = c.Subject;
    h.FileState = c.FileState;
    // Can be true only for an id lookup, since other searches have dropped missing files above.
    h.Stale = c.FileState == "missing";
    h.ID = c.ID;
    h.Status = c.Status;
    h.Source = source_word(c);
    h.MatchedTerms = c.MatchedTerms;
    h.Kind = c.Kind;
    h.Text = c.Text;
    h.UpdatedAt = c.UpdatedAt;
    hits.push_back(std::move(h));
  }
  return hits;
}

// Writes one use row per hit and, for an id lookup within a run, a usage signal as well, in one
// transaction.
Result<void> Store::logSearch(const Context& ctx, const MemorySearchScope& scope,
                              const std::vector<MemoryCandidate>& hits, bool opened) {
  // Without hits the INSERT would end after VALUES, which is not valid SQL.
  if (hits.empty()) return {};
  return db_.Write(ctx, [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    std::string sql = "INSERT INTO memory_uses(memory_id,run_id,thread_id,role,reason,revision,kind) VALUES ";
    std::vector<db::Arg> args{scope.run_id, scope.thread_id, scope.role};
    for (std::size_t i = 0; i < hits.size(); ++i) {
      if (i > 0) sql += ",";
      // The first three parameters are shared by the rows and each hit adds two: the first hit
      // takes $4 and $5, the second $6 and $7.
      const std::size_t id_pos = args.size() + 1;
      sql += "($" + std::to_string(id_pos) + ",$1,$2,NULLIF($3,''),'search',$" + std::to_string(id_pos + 1) +
             ",'search')";
      args.emplace_back(hits[i].ID);
      args.emplace_back(hits[i].Revision);
    }
    if (auto r = tx.Exec(wctx, sql, db::Args(args.data(), args.size())); !r) return fail(r.error());
    if (!opened || scope.run_id.empty()) return {};
    // Selecting from memories makes the insert conditional: if the record was edited or left the
    // active statuses since it was read, no signal is stored. Opening a record again in the same
    // run adds nothing.
    constexpr std::string_view kOpened = R"(
INSERT INTO memory_usage_signals(memory_id, run_id, via, revision, role)
SELECT id, $2, 'search', revision, NULLIF($4, '') FROM memories
WHERE id = $1 AND revision = $3 AND status IN ('auto', 'verified')
ON CONFLICT (memory_id, run_id, via) DO NOTHING
)";
    for (const auto& h : hits) {
      // Any known file state rules the signal out, not just a missing file.
      if (!h.FileState.empty()) continue;
      if (auto r = tx.Exec(wctx, kOpened, {h.ID, scope.run_id, h.Revision, scope.role}); !r) return fail(r.error());
    }
    return {};
  });
}

}  // namespace morvalix::store::memorystore

namespace morvalix::store::memorystore {

// Reads candidates and plan notes in one snapshot, so both describe the same state of the
// database. Only the candidates go through the file check, after the snapshot has closed.
Result<std::pair<std::vector<MemoryCandidate>, std::vector<PlanNote>>> Store::MemoryKnowledge(
    const Context& ctx, const std::string& project_id, const std::string& plan_id, const std::string& text) {
  std::vector<MemoryCandidate> records;
  std::vector<PlanNote> notes;
  auto r = db_.Snapshot(ctx, [&](db::Querier& q) -> Result<void> {
    auto rows = read_candidates(ctx, q, project_id, text);
    if (!rows) return fail(rows.error());
    records = std::move(*rows);
    auto n = noterecall::Notes(ctx, q, {project_id, plan_id, text});
    if (!n) return fail(n.error());
    notes = std::move(*n);
    return {};
  });
  if (!r) return fail(r.error());
  auto checked = checkCandidates(ctx, std::move(records), text, project_id);
  if (!checked) return fail(checked.error());
  return std::pair{std::move(*checked), std::move(notes)};
}

}  // namespace morvalix::store::memorystore
