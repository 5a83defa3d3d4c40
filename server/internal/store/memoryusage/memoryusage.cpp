#include "server/internal/store/memoryusage/memoryusage.h"

#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/internal/memory/citation/citation.h"
#include "server/internal/memory/pathmatch/pathmatch.h"
#include "server/internal/store/db/sqlfn/fts.h"
#include "server/internal/store/memorystore/searchsql/searchsql.h"
#include "server/internal/store/memorystore/searchterms/searchterms.h"

namespace morvalix::store::memoryusage {

namespace {

// Words that name code in general; an answer's use of them says nothing
// about a record.
constexpr std::string_view kGenericWords = "file files function functions code dosya dosyası fonksiyon fonksiyonlar kod";

// The labels of the run's first acceptance, its answer and its role.
constexpr std::string_view kCitedRead = R"(
SELECT coalesce(a.labels, '{}'), t.assistant_text, coalesce(r.actor_role, '')
FROM runs r
JOIN run_texts t ON t.run_id = r.id
JOIN (SELECT envelope -> '$.payload.memory.labels' AS labels FROM events
      WHERE run_id = $1 AND type = 'run.accepted' ORDER BY cursor LIMIT 1) a
WHERE r.id = $1
)";

// $1 record, $2 cited revision, $3 run. A record edited since it was shown
// is still cited, as "changed", which does not refresh its last use.
constexpr std::string_view kCitedInsert = R"(
INSERT INTO memory_usage_signals(memory_id, run_id, via, role, revision, at, file_state)
SELECT m.id, r.id, 'cited', r.actor_role, $2, coalesce(r.ended_at, r.created_at),
       CASE WHEN m.revision <> $2 THEN 'changed' ELSE m.file_state END
FROM memories m JOIN runs r ON r.id = $3
WHERE m.id = $1 AND m.status IN ('auto', 'verified')
ON CONFLICT (memory_id, run_id, via) DO NOTHING
)";

constexpr std::string_view kAnswerRead = R"(
SELECT coalesce(t.project_id, ''), t.assistant_text, coalesce(r.actor_role, '')
FROM run_texts t JOIN runs r ON r.id = t.run_id WHERE t.run_id = $1
)";

// The usage statement ($1 project, $2 evidence, $3 run, $4 corpus size), after the term
// selection's input steps.
//
// Shown records: the run's memory block at the delivered revision, and what
// its provider session was sent earlier and has not changed since, at the
// current revision; only those still at that revision, current and in the
// corpus. A kept term counts on such a record when it is rare (df at most a
// tenth of the corpus, at least 1), matches the record's full-text row and
// shares a stem form with the record's text; two distinct terms, told apart
// by their shortest stem form, make the record used.
//
// Only what can change that outcome is counted. A record that shares stem
// forms with fewer than two distinct terms cannot be used, so the terms it
// shares are `candidates` only for the records that could be. A candidate's
// df is counted up to one past the rare bound, which is all the bound asks,
// and not at all when its full-text rows alone show it past the bound: more
// rows than the bound and every record outside the corpus together.
// Every other term can only push a rare candidate out of the 24 kept terms
// by ranking ahead of it, that is by a df of at least 1 and not above the
// candidate's, so its df is counted up to one past the largest rare
// candidate df, and not at all when no candidate is rare. Ranks below that
// cap are those of the full counts.
constexpr std::string_view kBound = R"(,
bound AS MATERIALIZED (SELECT max(1, n / 10) AS rare, (SELECT count(*) FROM memories) - n AS hidden FROM corpus),
)";

// @RUN is replaced by the run's parameter.
constexpr std::string_view kShown = R"(run AS MATERIALIZED (
  SELECT id, actor_role, thread_id, provider, coalesce(ended_at, created_at) AS at FROM runs WHERE id = @RUN),
exposed AS MATERIALIZED (
  SELECT u.memory_id AS id, u.revision AS revision FROM memory_uses u WHERE u.run_id = @RUN AND u.kind = 'context'
  UNION
  SELECT m.id, m.revision
  FROM run
  JOIN memory_session_runs sr ON sr.run_id = run.id
  JOIN memory_session_sent ss ON ss.thread_id = run.thread_id AND ss.provider = run.provider
                             AND ss.provider_session_id = sr.provider_session_id
  JOIN json_each(ss.records) j
  JOIN memories m ON m.id = j.key
  WHERE m.updated_at <= j.value),
shown AS MATERIALIZED (
  SELECT DISTINCT m.rowid AS rid, m.id, m.text
  FROM exposed e JOIN memories m ON m.id = e.id
  WHERE m.revision = e.revision AND m.file_state = '' AND )";

// $CAP is replaced by each count's cap.
constexpr std::string_view kCount = R"((SELECT count(*) FROM (
            SELECT 1 FROM memories_fts CROSS JOIN memories m ON m.rowid = memories_fts.rowid
            WHERE memories_fts MATCH f.query AND )";

constexpr std::string_view kCounts = R"(),
shown_forms AS MATERIALIZED (
  SELECT DISTINCT s.id, a.value AS form FROM shown s, json_each(fts_words(fts_stems(s.text))) a),
term_stems AS MATERIALIZED (SELECT f.term, fts_words(fts_stems(f.term)) AS forms FROM filtered f),
term_forms AS MATERIALIZED (
  SELECT t.term, b.value AS form,
         (SELECT s.value FROM json_each(t.forms) s ORDER BY length(s.value), s.value LIMIT 1) AS stem
  FROM term_stems t, json_each(t.forms) b),
shared AS MATERIALIZED (
  SELECT DISTINCT tf.term, sf.id, tf.stem FROM term_forms tf JOIN shown_forms sf ON sf.form = tf.form),
possible AS MATERIALIZED (SELECT id FROM shared GROUP BY id HAVING count(DISTINCT stem) >= 2),
candidates AS MATERIALIZED (SELECT DISTINCT sh.term FROM shared sh JOIN possible p ON p.id = sh.id),
candidate_df AS MATERIALIZED (
  SELECT f.term,
         CASE WHEN (SELECT count(*) FROM (SELECT 1 FROM memories_fts WHERE memories_fts MATCH f.query
                                          LIMIT (SELECT rare + hidden + 1 FROM bound)))
                   > (SELECT rare + hidden FROM bound)
              THEN (SELECT rare + 1 FROM bound)
              ELSE @COUNT LIMIT (SELECT rare + 1 FROM bound))) END AS df
  FROM filtered f JOIN candidates c ON c.term = f.term),
other_cap AS MATERIALIZED (
  SELECT max(df) + 1 AS cap FROM candidate_df WHERE df BETWEEN 1 AND (SELECT rare FROM bound)),
frequencies AS MATERIALIZED (
  SELECT f.term, f.weight, f.query,
         CASE WHEN d.term IS NOT NULL THEN d.df ELSE @COUNT LIMIT (SELECT cap FROM other_cap))) END AS df
  FROM other_cap o CROSS JOIN filtered f LEFT JOIN candidate_df d ON d.term = f.term
  WHERE o.cap IS NOT NULL))";

constexpr std::string_view kUsage = R"(,
rare AS MATERIALIZED (SELECT t.term, t.query FROM terms t WHERE t.df BETWEEN 1 AND (SELECT rare FROM bound)),
counting AS MATERIALIZED (
  SELECT DISTINCT sh.id, sh.stem
  FROM rare r JOIN shared sh ON sh.term = r.term JOIN shown s ON s.id = sh.id CROSS JOIN memories_fts
  WHERE memories_fts.rowid = s.rid AND memories_fts MATCH r.query),
used AS MATERIALIZED (SELECT id FROM counting GROUP BY id HAVING count(DISTINCT stem) >= 2))";

constexpr std::string_view kUsageInsert = R"(
INSERT INTO memory_usage_signals(memory_id, run_id, via, role, revision, at, file_state)
SELECT m.id, run.id, 'answer', run.actor_role, m.revision, run.at, ''
FROM used JOIN memories m ON m.id = used.id CROSS JOIN run
WHERE true -- the upsert's ON would otherwise read as the join's
ON CONFLICT (memory_id, run_id, via) DO NOTHING
)";

// The shown records as the statements compare them: a JSON list of [id,
// revision], by id.
constexpr std::string_view kShownList =
    "(SELECT json_group_array(json_array(id, revision)) FROM "
    "(SELECT s.id, m.revision FROM shown s JOIN memories m ON m.rowid = s.rid ORDER BY s.id))";

std::string shown_steps(std::string_view run_param) {
  std::string out(kShown);
  for (auto at = out.find("@RUN"); at != std::string::npos; at = out.find("@RUN", at)) out.replace(at, 4, run_param);
  return out + std::string(memorystore::searchsql::kCorpusRecord);
}

// The whole test up to the used records, after the corpus step `corpus`.
std::string usage_steps(std::string_view corpus) {
  namespace searchsql = memorystore::searchsql;
  const std::string visible(searchsql::kCorpusRecord);
  // A term's hits on corpus records, counted up to the LIMIT that follows.
  const std::string count = std::string(kCount) + visible;
  std::string counts(kCounts);
  for (auto at = counts.find("@COUNT"); at != std::string::npos; at = counts.find("@COUNT", at + count.size())) {
    counts.replace(at, 6, count);
  }
  return searchsql::TermInput(corpus) + std::string(kBound) + shown_steps("$3") + counts + searchsql::TermOrder() +
         std::string(kUsage);
}

const std::string& usage_statement() {
  // The corpus size is $4, counted by CorpusSizes.
  static const std::string sql = usage_steps("corpus AS MATERIALIZED (SELECT $4 AS n)") + std::string(kUsageInsert);
  return sql;
}

// The same test on a reader, inserting nothing ($1 project, $2 evidence, $3
// run, $4 a corpus size counted under the token $5, counted again when the
// token moved since): the token it ran under, the shown records and the
// used ones ([id, revision] by id), all of one snapshot.
const std::string& ahead_statement() {
  static const std::string sql =
      usage_steps("corpus AS MATERIALIZED (SELECT CASE WHEN (SELECT token FROM memory_corpus_version) = $5 THEN $4 "
                  "ELSE (SELECT count(*) FROM memories m WHERE " +
                  std::string(memorystore::searchsql::kCorpusRecord) + ") END AS n)") +
      "\nSELECT (SELECT token FROM memory_corpus_version), " + std::string(kShownList) +
      ", (SELECT json_group_array(json_array(id, revision)) FROM (SELECT m.id, m.revision FROM used "
      "JOIN memories m ON m.id = used.id WHERE m.file_state = '' ORDER BY m.id))";
  return sql;
}

// In the write ($1 project, $2 run): the token and the shown records, which
// decide whether the reader's outcome still holds.
const std::string& check_statement() {
  static const std::string sql = "WITH " + shown_steps("$2") + ")\nSELECT (SELECT token FROM memory_corpus_version), " +
                                 std::string(kShownList);
  return sql;
}

// $1 run, $2 the used records ([id, revision]); a record no longer at that
// revision or no longer current gets nothing.
constexpr std::string_view kUsedInsert = R"(
INSERT INTO memory_usage_signals(memory_id, run_id, via, role, revision, at, file_state)
SELECT m.id, r.id, 'answer', r.actor_role, m.revision, coalesce(r.ended_at, r.created_at), ''
FROM json_each($2) u CROSS JOIN memories m ON m.id = u.value ->> 0 CROSS JOIN runs r
WHERE r.id = $1 AND m.revision = u.value ->> 1 AND m.file_state = ''
ON CONFLICT (memory_id, run_id, via) DO NOTHING
)";

constexpr std::string_view kCorpusToken = "SELECT token FROM memory_corpus_version";

const std::string& corpus_size_statement() {
  static const std::string sql = "SELECT (" + std::string(kCorpusToken) +
                                 "), (SELECT count(*) FROM memories m WHERE " +
                                 std::string(memorystore::searchsql::kCorpusRecord) + ")";
  return sql;
}

const std::set<std::string>& generic_terms() {
  static const std::set<std::string> terms = [] {
    std::set<std::string> out;
    for (auto& t : memorystore::searchterms::ContentTerms(kGenericWords)) out.insert(std::move(t));
    return out;
  }();
  return terms;
}

void remove_all(std::string& text, const std::string& part) {
  if (part.empty()) return;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
}

// The labels of the acceptance; a label that does not read as a reference
// is left out.
memory::citation::Labels read_labels(const std::string& text) {
  memory::citation::Labels out;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return out;
  for (const auto& [label, value] : j.items()) {
    memory::citation::Ref ref;
    try {
      memory::citation::from_json(value, ref);
    } catch (const nlohmann::json::exception&) {
      continue;
    }
    out.emplace(label, std::move(ref));
  }
  return out;
}

}  // namespace

std::string AnswerEvidence(std::string_view answer, std::string_view role) {
  std::string text = memory::citation::ReportText(answer, role);
  for (const auto& path : memory::pathmatch::Extract(text)) remove_all(text, path);
  auto words = nlohmann::json::parse(db::sqlfn::FTSWords(text), nullptr, false);
  std::string out;
  if (!words.is_array()) return out;
  for (const auto& w : words) {
    if (!w.is_string()) continue;
    const auto word = w.get<std::string>();
    const auto terms = memorystore::searchterms::ContentTerms(word);
    if (terms.empty() || generic_terms().contains(terms.front())) continue;
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

Result<void> Cited(const Context& ctx, db::Tx& tx, const std::string& run_id) {
  std::string labels_text, assistant, role;
  auto r = tx.QueryRow(ctx, kCitedRead, {run_id}).Scan(labels_text, assistant, role);
  if (!r) {
    if (r.error().is(db::ErrNoRows)) return {};
    return fail(r.error().wrap("read cited labels"));
  }
  const auto labels = read_labels(labels_text);
  if (labels.empty()) return {};
  for (const auto& ref : memory::citation::Parse(memory::citation::ReportText(assistant, role), labels)) {
    if (auto w = tx.Exec(ctx, kCitedInsert, {ref.ID, ref.Revision, run_id}); !w) {
      return fail(w.error().wrap("record cited memory"));
    }
  }
  return {};
}

Result<CorpusSizes::Counted> CorpusSizes::count(const Context& ctx, db::Tx& q, const std::string& project) {
  Counted out;
  // One statement, so the token and the count are of one snapshot.
  if (auto r = q.QueryRow(ctx, corpus_size_statement(), {project}).Scan(out.token, out.n); !r) {
    return fail(r.error().wrap("count memory corpus"));
  }
  return out;
}

Result<void> CorpusSizes::Prepare(const Context& ctx, db::Tx& reader, const std::string& project) {
  std::string token;
  if (auto r = reader.QueryRow(ctx, kCorpusToken).Scan(token); !r) return fail(r.error().wrap("read memory corpus token"));
  {
    std::lock_guard lock(mu_);
    if (auto it = sizes_.find(project); it != sizes_.end() && it->second.token == token) return {};
  }
  auto c = count(ctx, reader, project);
  if (!c) return fail(c.error());
  std::lock_guard lock(mu_);
  sizes_[project] = std::move(*c);
  return {};
}

CorpusSizes::Counted CorpusSizes::Known(const std::string& project) {
  std::lock_guard lock(mu_);
  if (auto it = sizes_.find(project); it != sizes_.end()) return it->second;
  return {};
}

Result<std::int64_t> CorpusSizes::Size(const Context& ctx, db::Tx& tx, const std::string& project) {
  std::string token;
  if (auto r = tx.QueryRow(ctx, kCorpusToken).Scan(token); !r) return fail(r.error().wrap("read memory corpus token"));
  {
    std::lock_guard lock(mu_);
    if (auto it = sizes_.find(project); it != sizes_.end() && it->second.token == token) return it->second.n;
  }
  auto c = count(ctx, tx, project);
  if (!c) return fail(c.error());
  const auto n = c->n;
  std::lock_guard lock(mu_);
  sizes_[project] = std::move(*c);
  return n;
}

namespace {

// The usage statement in tx, with the corpus size from `sizes`.
Result<void> answer_in(const Context& ctx, db::Tx& tx, const std::string& run_id, const std::string& project,
                       const std::string& evidence, CorpusSizes& sizes) {
  auto n = sizes.Size(ctx, tx, project);
  if (!n) return fail(n.error());
  if (auto w = tx.Exec(ctx, usage_statement(), {project, evidence, run_id, *n}); !w) {
    return fail(w.error().wrap("record answer evidence"));
  }
  return {};
}

}  // namespace

Result<void> Answer(const Context& ctx, db::Tx& tx, const std::string& run_id, CorpusSizes* sizes) {
  std::string project, assistant, role;
  auto r = tx.QueryRow(ctx, kAnswerRead, {run_id}).Scan(project, assistant, role);
  if (!r) {
    if (r.error().is(db::ErrNoRows)) return {};
    return fail(r.error().wrap("read answer"));
  }
  if (assistant.empty()) return {};
  const auto evidence = AnswerEvidence(assistant, role);
  if (evidence.empty()) return {};
  CorpusSizes own;
  return answer_in(ctx, tx, run_id, project, evidence, sizes != nullptr ? *sizes : own);
}

Result<void> Recorder::ahead(const Context& ctx, db::Tx& reader, const std::string& run_id, const std::string& assistant,
                             Ahead& out) {
  if (auto r = reader
                   .QueryRow(ctx,
                             "SELECT coalesce(t.project_id, ''), coalesce(r.actor_role, '') FROM runs r "
                             "JOIN threads t ON t.id = r.thread_id WHERE r.id = $1",
                             {run_id})
                   .Scan(out.project, out.role);
      !r) {
    return fail(r.error());
  }
  out.assistant = assistant;
  out.evidence = AnswerEvidence(assistant, out.role);
  if (out.evidence.empty()) return {};
  if (auto r = sizes_.Prepare(ctx, reader, out.project); !r) return r;
  const auto known = sizes_.Known(out.project);
  if (auto r = reader.QueryRow(ctx, ahead_statement(), {out.project, out.evidence, run_id, known.n, known.token})
                   .Scan(out.token, out.shown, out.used);
      !r) {
    return fail(r.error().wrap("select answer evidence"));
  }
  return {};
}

void Recorder::BeforeAnswer(const Context& ctx, db::Tx& reader, const std::string& run_id, const std::string& assistant) {
  Ahead a;
  // Only a head start: the save selects in its own write without it.
  if (!ahead(ctx, reader, run_id, assistant, a)) return;
  std::lock_guard lock(mu_);
  // Saves that never reached their write leave theirs behind; a bound keeps
  // those few from adding up.
  if (ahead_.size() >= kMaxAhead) ahead_.clear();
  ahead_[run_id] = std::move(a);
}

Result<void> Recorder::RecordAnswer(const Context& ctx, db::Tx& tx, const std::string& run_id, const std::string&) {
  if (auto r = Cited(ctx, tx, run_id); !r) return r;
  std::optional<Ahead> a;
  {
    std::lock_guard lock(mu_);
    if (auto it = ahead_.find(run_id); it != ahead_.end()) {
      a = std::move(it->second);
      ahead_.erase(it);
    }
  }
  std::string project, assistant, role;
  auto r = tx.QueryRow(ctx, kAnswerRead, {run_id}).Scan(project, assistant, role);
  if (!r) {
    if (r.error().is(db::ErrNoRows)) return {};
    return fail(r.error().wrap("read answer"));
  }
  if (assistant.empty()) return {};
  // The evidence is the answer's and the role's alone.
  const bool same_answer = a && a->assistant == assistant && a->role == role;
  const auto evidence = same_answer ? a->evidence : AnswerEvidence(assistant, role);
  if (evidence.empty()) return {};
  if (same_answer && a->project == project) {
    // The reader's outcome holds while nothing it read moved: the corpus
    // (its token) and which records the run was shown, at which revision.
    std::string token, shown;
    if (auto c = tx.QueryRow(ctx, check_statement(), {project, run_id}).Scan(token, shown); !c) {
      return fail(c.error().wrap("check answer evidence"));
    }
    if (token == a->token && shown == a->shown) {
      if (a->used == "[]") return {};
      if (auto w = tx.Exec(ctx, kUsedInsert, {run_id, a->used}); !w) return fail(w.error().wrap("record answer evidence"));
      return {};
    }
  }
  return answer_in(ctx, tx, run_id, project, evidence, sizes_);
}

}  // namespace morvalix::store::memoryusage
