/*
 * Builds the SQL that ranks memories against a query text. The text is split into weighted words,
 * rare words count more, and the full-text scores of a record's words are added up to its rank.
 * The builders nest, from term_input through term_selection and scored to scoring, and each
 * appends WITH steps that later ones read by name, so step names, aliases and order must stay in
 * line. Search and Candidates start from scoring, while Suggestion branches off at scored. The
 * query text is $2 throughout; the staff agent's parameter differs between statements and is
 * passed in.
 */
#include "server/internal/store/memorystore/searchsql/searchsql.h"

#include <set>

#include "server/internal/store/db/sqlfn/fts.h"
#include "server/internal/store/memorystore/searchterms/searchterms.h"

namespace morvalix::store::memorystore::searchsql {

namespace {

// A SQL list of quoted, folded words: ('a','b',...).
std::string folded_list(std::string_view words) {
  // The set drops words that become equal when folded and sorts the rest, so the same words give
  // the same SQL text.
  std::set<std::string> folded;
  std::size_t i = 0;
  while (i < words.size()) {
    auto end = words.find(' ', i);
    // The last word has no blank after it and ends with the text. Two blanks in a row give an
    // empty word, which the next test skips.
    if (end == std::string_view::npos) end = words.size();
    if (end > i) folded.insert(db::sqlfn::Fold(words.substr(i, end - i)));
    i = end + 1;
  }
  std::string out = "(";
  for (const auto& w : folded) {
    if (out.size() > 1) out += ",";
    out += "'";
    for (char c : w) {
      out += c;
      // A quote inside a word is doubled, as SQL requires: don't becomes 'don''t'.
      if (c == '\'') out += '\'';
    }
    out += "'";
  }
  // No words give "()", which SQLite accepts after IN as a list that matches nothing.
  return out + ")";
}

// Joins the words with blanks, the form folded_list splits. The blank left at the end adds no
// empty word.
std::string short_words() {
  std::string all;
  for (auto w : searchterms::kShortWords) {
    all += w;
    all += ' ';
  }
  return folded_list(all);
}

// Every use of this condition stands in a query that reads memories under the alias m.
constexpr std::string_view kVisible = kCorpusRecord;

// Steps 1 to 4: corpus size, the two parts of the text, their words and
// the kept terms with weights and full-text queries.
// `corpus` is the step (or steps) that give the corpus size n.
std::string term_input(const std::string& corpus) {
  // char(30) splits $2 into a primary part with weight 1.0 and a secondary part with 0.25; without
  // it everything is primary. A word in both parts keeps the larger weight: "build", char(30),
  // "build cache" gives build 1.0 and cache 0.25. Listed short words pass at once. Others need
  // three characters, one of them not a digit, and must not be stop words, so "123" is dropped and
  // "v12" stays. Grouping by the folded word merges spellings into one term.
  return "WITH\n" + corpus + ",\n" +
         "input AS MATERIALIZED (SELECT\n"
         "  CASE WHEN instr($2, char(30)) > 0 THEN substr($2, 1, instr($2, char(30)) - 1) ELSE $2 END AS primary_text,\n"
         "  CASE WHEN instr($2, char(30)) > 0 THEN substr($2, instr($2, char(30)) + 1) ELSE '' END AS secondary_text),\n"
         "words AS MATERIALIZED (\n"
         "  SELECT w.value AS word, 1.0 AS weight FROM input, json_each(fts_words(input.primary_text)) w\n"
         "  UNION ALL\n"
         "  SELECT w.value, 0.25 FROM input, json_each(fts_words(input.secondary_text)) w),\n"
         "filtered AS MATERIALIZED (\n"
         "  SELECT min(word) AS term, max(weight) AS weight, fts_any(min(word)) AS query FROM words\n"
         "  WHERE search_fold(word) IN " + short_words() + "\n"
         "     OR (length(word) >= 3 AND word GLOB '*[^0-9]*' AND search_fold(word) NOT IN " +
         folded_list(searchterms::kStopWords) + ")\n"
         "  GROUP BY search_fold(word))";
}

// Steps 7 and 8: idf and the first 24 terms, after `frequencies`.
std::string term_order() {
  // The column idf already includes the term's weight. With 99 records and a term found in 9 of
  // them, ln(100 / 10) is about 2.3, so a primary term gets 3.3 and a secondary one 0.83. Adding 1
  // to both counts avoids a division by zero for a term without hits. Such terms sort last and
  // take a place only when there is room. The term itself settles ties, so the choice is
  // repeatable.
  return std::string(",\n") +
         "weighted AS MATERIALIZED (\n"
         "  SELECT term, weight, query, df, weight * (1 + ln((1.0 + (SELECT n FROM corpus)) / (1.0 + df))) AS idf\n"
         "  FROM frequencies),\n"
         "terms AS MATERIALIZED (\n"
         "  SELECT term, weight, query, df, idf FROM weighted\n"
         "  ORDER BY (df > 0) DESC, weight DESC, idf DESC, term ASC LIMIT " + std::to_string(kMaxTerms) + ")";
}

// Steps 1 to 8, with every hit of every term (steps 5 and 6).
std::string term_selection() {
  // SQLite's bm25 gives better matches smaller numbers, so the sign is turned to make larger
  // better. Its weights belong to the full-text columns in order, and the 0 makes matches in the
  // first one worth nothing. CROSS JOIN keeps SQLite from reordering the tables, so the index is
  // searched once per term. The corpus size and df are counted before scored applies the staff
  // filter.
  return term_input("corpus AS MATERIALIZED (SELECT count(*) AS n FROM memories m WHERE " + std::string(kVisible) + ")") +
         ",\n" +
         // A record's full-text row has the record's rowid. The hits carry
         // what the later steps read of their records, so no step looks a
         // record up again.
         "lexical_hits AS MATERIALIZED (\n"
         "  SELECT f.term, m.id, m.text, m.staff_agent_id, -bm25(memories_fts, 0, 1, 0.35, 2, 0.4) AS score\n"
         "  FROM filtered f CROSS JOIN memories_fts JOIN memories m ON m.rowid = memories_fts.rowid\n"
         "  WHERE memories_fts MATCH f.query AND " + std::string(kVisible) + "),\n"
         "frequencies AS MATERIALIZED (\n"
         "  SELECT f.term, f.weight, f.query, (SELECT count(*) FROM lexical_hits h WHERE h.term = f.term) AS df\n"
         "  FROM filtered f)" +
         term_order();
}

// Steps 9 to 14: the visible hits of the kept terms and each record's rank.
std::string scored(std::string_view staff) {
  // The staff filter comes before term_best, so another agent's record cannot set the best score.
  // Each score is divided by the best of its term, then multiplied by idf and by 1.1 if the text
  // holds the word itself. Secondary terms add at most a quarter of the best primary rank: with a
  // best of 4.0, a record with 2.0 primary and 3.0 secondary ranks 3.0. Without any primary rank
  // the secondary one counts in full.
  return term_selection() + ",\n" +
         "term_hits AS MATERIALIZED (\n"
         // Each hit probes the few kept terms; the other way round would
         // index every hit first.
         "  SELECT h.term, h.id, h.text, h.staff_agent_id, h.score, t.idf, t.weight\n"
         "  FROM lexical_hits h CROSS JOIN terms t WHERE t.term = h.term),\n"
         "visible_hits AS MATERIALIZED (\n"
         "  SELECT th.term, th.id, th.score, th.idf, th.weight,\n"
         "    CASE WHEN fts_has_word(th.text, th.term) THEN 1.1 ELSE 1.0 END AS exact\n"
         "  FROM term_hits th\n"
         "  WHERE th.staff_agent_id IS NULL OR th.staff_agent_id=" + std::string(staff) + "),\n" +
         "term_best AS MATERIALIZED (SELECT term, max(score) AS best FROM visible_hits GROUP BY term),\n"
         "scoped_scores AS MATERIALIZED (\n"
         "  SELECT v.id, count(DISTINCT v.term) AS hits, sum(v.idf) AS evidence,\n"
         "    sum(CASE WHEN v.weight = 1.0 AND b.best > 0 THEN (v.score / b.best) * v.idf * v.exact ELSE 0 END)"
         " AS primary_rank,\n"
         "    sum(CASE WHEN v.weight <> 1.0 AND b.best > 0 THEN (v.score / b.best) * v.idf * v.exact ELSE 0 END)"
         " AS secondary_rank\n"
         "  FROM visible_hits v JOIN term_best b ON b.term = v.term GROUP BY v.id),\n"
         "primary_best AS MATERIALIZED (SELECT coalesce(max(primary_rank), 0) AS best FROM scoped_scores),\n"
         "scoped AS MATERIALIZED (\n"
         "  SELECT s.id, s.hits, s.evidence,\n"
         "    CASE WHEN p.best > 0 THEN s.primary_rank + min(s.secondary_rank, 0.25 * p.best)\n"
         "         ELSE s.primary_rank + s.secondary_rank END AS rank\n"
         "  FROM scoped_scores s, primary_best p)";
}

// The scored block, then the matches (rank relative to the best, only broad
// enough queries or well supported records) and the recent usage.
std::string scoring(std::string_view staff) {
  // Ranks become shares of the best one, and anything under 0.3 is dropped: with a best of 5, rank
  // 2 stays as 0.4 and rank 1.4 goes. With four or more terms and at least 20 records, a match
  // also needs two different terms or evidence of 2.5, so one common word in a long query is not
  // enough. The text ends without a comma, so a SELECT can follow directly and a further step must
  // bring its own.
  return scored(staff) + ",\n" +
         "top_rank AS MATERIALIZED (SELECT max(rank) AS best FROM scoped),\n"
         "matches AS MATERIALIZED (\n"
         "  SELECT s.id, s.rank / t.best AS rank FROM scoped s, top_rank t\n"
         "  WHERE t.best > 0 AND s.rank >= 0.3 * t.best\n"
         "    AND ((SELECT count(*) FROM terms) < 4 OR (SELECT n FROM corpus) < 20 OR s.hits >= 2"
         " OR s.evidence >= 2.5)),\n"
         "hit_terms AS MATERIALIZED (\n"
         "  SELECT id, json_group_array(term) AS terms\n"
         "  FROM (SELECT DISTINCT id, term FROM visible_hits ORDER BY id, term) GROUP BY id),\n"
         "recent_usage AS MATERIALIZED (\n"
         "  SELECT memory_id, count(DISTINCT run_id) AS uses FROM memory_usage_signals\n"
         "  WHERE at >= date(substr(now(), 1, 10), '-30 days') || substr(now(), 11) GROUP BY memory_id)\n";
}

// The candidate columns after the usage count and before the rank.
constexpr std::string_view kHead =
    "m.lesson, m.helpful, m.harmful, m.search_keys, m.subject, m.file_state, m.file_checked_at, m.reviewed_at,\n"
    "  coalesce(u.uses, 0), m.origin, m.stated_by, m.source_kind, m.id, m.scope, m.kind, m.text, m.pinned,\n"
    "  m.status, m.created_at, m.updated_at,\n";

// The candidate columns after the conflicts.
constexpr std::string_view kTail =
    "  (SELECT count(*) FROM memory_reinforcements rf WHERE rf.memory_id = m.id\n"
    "     AND rf.source_run IS NOT m.source_run_id),\n";

// Needs hit_terms joined as ht. A record without hits gets an empty JSON list instead of null, and
// so does one without path links.
constexpr std::string_view kTerms =
    "  coalesce(ht.terms, '[]'),\n"
    "  (SELECT json_group_array(to_ref) FROM (SELECT l.to_ref FROM memory_links l WHERE l.from_memory = m.id"
    " AND l.relation = 'applies_to' AND l.to_type = 'path' ORDER BY l.to_ref)),\n";

// Needs runs joined as r. The join is a LEFT JOIN in both statements, so a record whose run is
// gone stays in the result with an empty role and plan.
constexpr std::string_view kSource =
    "  m.last_seen_at, m.last_used_at, coalesce(m.source_run_id, ''), coalesce(r.actor_role, ''),\n"
    "  coalesce(r.plan_id, ''), coalesce(m.project_id, '')\n";

// trim with one argument removes blanks only; the list adds tab, line feed and carriage return.
constexpr std::string_view kTrimmed = "trim($2, ' ' || char(9, 10, 13))";

}  // namespace

// Begins with AND, so it must follow another condition, and its brackets keep the OR from taking
// in that condition. `param` is pasted in unquoted and has to be a placeholder: "m." and "$4" give
// " AND (m.staff_agent_id IS NULL OR m.staff_agent_id=$4)".
std::string agentScope(std::string_view prefix, std::string_view param) {
  std::string p(prefix);
  return " AND (" + p + "staff_agent_id IS NULL OR " + p + "staff_agent_id=" + std::string(param) + ")";
}

// Built on the first call and kept, so the reference stays valid while the program runs. C++ makes
// that first call safe for several threads.
const std::string& TermSelection() {
  static const std::string sql = term_selection();
  return sql;
}

// `corpus` must define a step named corpus with a column n, because TermOrder reads it. The caller
// adds a frequencies step between the two.
std::string TermInput(std::string_view corpus) { return term_input(std::string(corpus)); }

// Starts with a comma and reads term, weight, query and df from the frequencies step, which must
// stand directly before it.
std::string TermOrder() { return term_order(); }

// $3 is the limit and $4 the staff agent. The literals '[]' and 0 stand where Candidates has the
// conflicts and the context uses, so both statements return the same columns in the same order.
const std::string& Search() {
  static const std::string sql = [] {
    const std::string trimmed(kTrimmed);
    // "id=" and an id finds that record alone, within the same visibility and staff filters. Other
    // text finds the ranked matches. A text of digits only is also searched for inside the
    // record's text, since term_input drops such words. Records found without a ranking show rank
    // 1 but sort as 0, behind the ranked ones.
    return scoring("$4") + "SELECT " + std::string(kHead) + "  CASE WHEN mt.id IS NULL THEN 1 ELSE mt.rank END, m.revision,\n" +
           std::string(kTerms) + "  '[]',\n" + std::string(kTail) + "  0,\n" + std::string(kSource) +
           "FROM memories m\n"
           "LEFT JOIN matches mt ON mt.id = m.id\n"
           "LEFT JOIN hit_terms ht ON ht.id = m.id\n"
           "LEFT JOIN runs r ON r.id = m.source_run_id\n"
           "LEFT JOIN recent_usage u ON u.memory_id = m.id\n"
           "WHERE " + std::string(kVisible) + agentScope("m.", "$4") + "\n" +
           "  AND CASE WHEN substr(" + trimmed + ", 1, 3) = 'id=' THEN m.id = substr(" + trimmed + ", 4)\n" +
           "      ELSE mt.id IS NOT NULL OR (" + trimmed + " <> '' AND " + trimmed + " NOT GLOB '*[^0-9]*'\n" +
           "                                 AND instr(m.text, " + trimmed + ") > 0) END\n" +
           "ORDER BY coalesce(mt.rank, 0) DESC, m.updated_at DESC, m.id\n"
           "LIMIT $3";
  }();
  return sql;
}

// $3 is how many top positions to take, $4 the start of the period for counting context uses, and
// $5 the staff agent.
const std::string& Candidates() {
  static const std::string sql = [] {
    // Positions follow rank and then age, newest first, so free places go to recent records that
    // did not match. Pinned records, rules, procedures and records linked to a path come on top:
    // with $3 at 20, a pinned record at position 57 is still returned, and the result can exceed
    // $3. Rows come back by creation time, so a caller that needs the best first must sort by the
    // rank column.
    return scoring("$5") +
           // The matches reach their records through the records' index and
           // every other record is ranked 0: a join from each record to the
           // matches would scan them once per record.
           ",\nranked AS MATERIALIZED (\n"
           "  SELECT m.id, m.rowid AS rid, m.created_at, coalesce(mt.rank, 0) AS rank\n"
           "  FROM matches mt JOIN memories m ON m.id = mt.id\n"
           "  WHERE " + std::string(kVisible) + agentScope("m.", "$5") + "\n" +
           "  UNION ALL\n"
           "  SELECT m.id, m.rowid, m.created_at, 0 FROM memories m\n"
           "  WHERE " + std::string(kVisible) + agentScope("m.", "$5") +
           " AND m.id NOT IN (SELECT id FROM matches)),\n" +
           "eligible AS MATERIALIZED (\n"
           "  SELECT id, rid, rank, row_number() OVER (ORDER BY rank DESC, created_at DESC, id) AS pos FROM ranked)\n" +
           "SELECT " + std::string(kHead) + "  e.rank, m.revision,\n" + std::string(kTerms) +
           "  (SELECT json_group_array(x) FROM (SELECT DISTINCT o.id AS x FROM memory_links l\n"
           "     JOIN memories o ON o.id = CASE WHEN l.from_memory = m.id THEN l.to_memory ELSE l.from_memory END\n"
           "     WHERE l.relation = 'conflicts_with' AND (l.from_memory = m.id OR l.to_memory = m.id)\n"
           "       AND o.id <> m.id AND o.status IN ('auto','verified') ORDER BY 1)),\n" +
           std::string(kTail) +
           "  (SELECT count(*) FROM memory_uses cu WHERE cu.memory_id = m.id AND cu.kind = 'context'"
           " AND cu.at >= $4),\n" +
           std::string(kSource) +
           "FROM eligible e JOIN memories m ON m.rowid = e.rid\n"
           "LEFT JOIN hit_terms ht ON ht.id = m.id\n"
           "LEFT JOIN runs r ON r.id = m.source_run_id\n"
           "LEFT JOIN recent_usage u ON u.memory_id = m.id\n"
           "WHERE m.pinned = 1 OR m.kind IN ('rule', 'procedure') OR e.pos <= $3\n"
           "   OR EXISTS (SELECT 1 FROM memory_links l WHERE l.from_memory = m.id AND l.relation = 'applies_to'"
           " AND l.to_type = 'path')\n"
           "ORDER BY m.created_at DESC, m.id";
  }();
  return sql;
}

// $1 is the project, $3 the number of matches and $4 the staff agent. An empty project leaves the
// global records.
const std::string& Suggestion() {
  static const std::string sql = [] {
    // Takes every scored record, without the cut-offs of scoring; the limit $3 alone bounds the
    // matches. Pinned records and rules are added whether they match or not. The included step
    // then brings in the records that conflict with a selected one, so both sides are shown, but
    // it goes one link far: a peer's own peers stay out. The last join with active drops peers
    // that are inactive, procedures or out of scope.
    return scored("$4") + ",\n" +
           "matches AS MATERIALIZED (SELECT id, rank FROM scoped),\n"
           "active AS MATERIALIZED (\n"
           "  SELECT m.id, m.kind, m.pinned, m.created_at FROM memories m\n"
           "  WHERE m.status IN ('auto','verified') AND m.kind <> 'procedure'\n"
           "    AND (m.scope='global' OR ($1<>'' AND m.project_id=$1))" + agentScope("m.", "$4") + "\n" +
           "    AND memory_eligible(m.kind,m.text,m.status,m.origin,m.stated_by,m.source_kind)=1),\n"
           "selected AS MATERIALIZED (\n"
           "  SELECT a.id FROM active a WHERE a.pinned = 1 OR a.kind = 'rule'\n"
           "  UNION\n"
           "  SELECT id FROM (SELECT a.id FROM active a JOIN matches mt ON mt.id = a.id\n"
           "                  ORDER BY mt.rank DESC, a.created_at DESC, a.id LIMIT $3)),\n"
           "included AS MATERIALIZED (\n"
           "  SELECT id FROM selected\n"
           "  UNION\n"
           "  SELECT CASE WHEN l.from_memory = s.id THEN l.to_memory ELSE l.from_memory END\n"
           "  FROM memory_links l JOIN selected s ON l.from_memory = s.id OR l.to_memory = s.id\n"
           "  WHERE l.relation = 'conflicts_with' AND l.to_type = 'memory')\n"
           "SELECT m.id, m.kind, m.text, m.status,\n"
           "  (SELECT json_group_array(x) FROM (SELECT DISTINCT o.id AS x FROM memory_links l\n"
           "     JOIN active o ON o.id = CASE WHEN l.from_memory = m.id THEN l.to_memory ELSE l.from_memory END\n"
           "     WHERE l.relation = 'conflicts_with' AND l.to_type = 'memory'\n"
           "       AND (l.from_memory = m.id OR l.to_memory = m.id) AND o.id <> m.id ORDER BY 1))\n"
           "FROM memories m JOIN active a ON a.id = m.id\n"
           "WHERE m.id IN (SELECT id FROM included)\n"
           "ORDER BY m.pinned DESC, m.kind = 'rule' DESC, m.created_at DESC, m.id";
  }();
  return sql;
}

}  // namespace morvalix::store::memorystore::searchsql
