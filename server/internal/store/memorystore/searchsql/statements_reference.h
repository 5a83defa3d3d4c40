// The search, candidate and capture statements as they stood before their
// shared scoring steps and the candidate ranking were rewritten for large
// projects (a nested scan of the matches for every record, a JSON word list
// and two lookups of the record for every hit): the comparison tests run them
// beside today's statements and want the same rows in the same order. They
// share their scoring steps as today's statements do.
#pragma once

#include <string>
#include <string_view>

namespace morvalix::store::memorystore::searchsql::testing {

namespace reference {

// The scoring steps up to the staff agent's parameter, and after it.
inline constexpr std::string_view kScoredHead = R"sql(WITH
corpus AS MATERIALIZED (SELECT count(*) AS n FROM memories m WHERE m.status IN ('auto','verified') AND (m.scope='global' OR ($1<>'' AND m.project_id=$1)) AND memory_eligible(m.kind,m.text,m.status,m.origin,m.stated_by,m.source_kind)=1),
input AS MATERIALIZED (SELECT
  CASE WHEN instr($2, char(30)) > 0 THEN substr($2, 1, instr($2, char(30)) - 1) ELSE $2 END AS primary_text,
  CASE WHEN instr($2, char(30)) > 0 THEN substr($2, instr($2, char(30)) + 1) ELSE '' END AS secondary_text),
words AS MATERIALIZED (
  SELECT w.value AS word, 1.0 AS weight FROM input, json_each(fts_words(input.primary_text)) w
  UNION ALL
  SELECT w.value, 0.25 FROM input, json_each(fts_words(input.secondary_text)) w),
filtered AS MATERIALIZED (
  SELECT min(word) AS term, max(weight) AS weight, fts_any(min(word)) AS query FROM words
  WHERE search_fold(word) IN ('ai','cd','ci','db','go','js','k8s','os','pr','qa','ts','ui','ux','vm')
     OR (length(word) >= 3 AND word GLOB '*[^0-9]*' AND search_fold(word) NOT IN ('about','above','acaba','after','again','against','ahead','all','already','also','always','ama','ancak','and','any','are','around','artik','asla','aslinda','ayni','az','bana','baska','bazen','bazi','because','been','before','being','belki','below','ben','bence','beni','benim','beri','between','bile','bir','bircok','birkac','biz','bize','bizi','bizim','both','boyle','bu','buna','bunda','bundan','bunlar','bunlari','bunlarin','bunu','bunun','burada','but','butun','can','cannot','cogu','cok','could','cunku','daha','dahi','degil','did','diger','diye','does','doing','dolayi','down','during','each','either','else','en','enough','ever','every','everyone','everything','evet','fakat','falan','few','fix','for','from','further','gene','gerek','gerekiyor','gerekli','gibi','gore','had','hafizaya','halen','hangi','hangisi','hani','has','hatta','have','having','hayir','hem','henuz','hep','hepsi','her','here','herkes','hers','herself','hic','hicbir','him','himself','his','how','icin','iken','ile','implement','instead','into','ise','iste','istedim','ister','istersen','istiyorum','istiyoruz','its','itself','just','kadar','karsi','kaydet','kendi','kendine','kendini','kendisi','kez','kim','kime','kimi','kimse','let','lets','lutfen','madem','make','makes','many','may','might','more','most','much','must','myself','nasil','neden','nedir','need','needed','needs','neither','neler','nerede','nereden','nereye','nicin','niye','nor','not','nothing','now','obur','off','okay','olabilir','olan','olarak','oldu','oldugu','oldugunu','oldukca','olmak','olmasi','olmaz','olsun','olur','olursa','once','onlar','onlara','onlari','onlarin','only','onu','onun','other','our','ours','ourselves','out','over','own','oyle','pek','perhaps','please','proceed','ragmen','rather','really','remember','sadece','same','sana','sanki','save','sen','seni','senin','sey','shall','she','should','simdi','since','siz','size','sizi','sizin','some','somebody','someone','something','sonra','soyle','still','su','such','suna','sunlar','sunu','sunun','sure','tabii','tamam','tekrar','than','thanks','that','the','their','theirs','them','themselves','then','there','these','they','this','those','through','throughout','too','tum','under','unless','until','upon','use','used','using','uzere','var','verify','very','veya','want','wanted','wants','was','were','what','whatever','when','whenever','where','wherever','whether','which','while','who','whoever','whom','whose','why','will','with','within','without','would','ya','yahut','yalniz','yani','yap','yapalim','yapilacak','yapildi','yapilmasi','yapin','yapmak','yaptik','yaptim','yes','yet','yine','yok','yoksa','you','your','yours','yourself','yourselves','zaten','zira'))
  GROUP BY search_fold(word)),
lexical_hits AS MATERIALIZED (
  SELECT f.term, m.id, -bm25(memories_fts, 0, 1, 0.35, 2, 0.4) AS score
  FROM filtered f CROSS JOIN memories_fts JOIN memories m ON m.id = memories_fts.id
  WHERE memories_fts MATCH f.query AND m.status IN ('auto','verified') AND (m.scope='global' OR ($1<>'' AND m.project_id=$1)) AND memory_eligible(m.kind,m.text,m.status,m.origin,m.stated_by,m.source_kind)=1),
frequencies AS MATERIALIZED (
  SELECT f.term, f.weight, f.query, (SELECT count(*) FROM lexical_hits h WHERE h.term = f.term) AS df
  FROM filtered f),
weighted AS MATERIALIZED (
  SELECT term, weight, query, df, weight * (1 + ln((1.0 + (SELECT n FROM corpus)) / (1.0 + df))) AS idf
  FROM frequencies),
terms AS MATERIALIZED (
  SELECT term, weight, query, df, idf FROM weighted
  ORDER BY (df > 0) DESC, weight DESC, idf DESC, term ASC LIMIT 24),
term_hits AS MATERIALIZED (
  SELECT h.term, h.id, h.score, t.idf, t.weight FROM lexical_hits h JOIN terms t ON t.term = h.term),
visible_hits AS MATERIALIZED (
  SELECT th.term, th.id, th.score, th.idf, th.weight,
    CASE WHEN EXISTS (SELECT 1 FROM json_each(fts_words(m.text)) w WHERE lower(w.value) = lower(th.term))
      THEN 1.1 ELSE 1.0 END AS exact
  FROM term_hits th JOIN memories m ON m.id = th.id
  WHERE m.status IN ('auto','verified') AND (m.scope='global' OR ($1<>'' AND m.project_id=$1)) AND (m.staff_agent_id IS NULL OR m.staff_agent_id=)sql";
// The opening brackets close the staff condition and the visible_hits step left open by
// kScoredHead. Each score is divided by the best visible score for its term, so hits hidden from
// this staff agent cannot push a visible record down, although they still count in df and the
// corpus size. Secondary terms add at most a quarter of the best primary rank of any record: with
// a best of 4.0, a record with primary 2.0 and secondary 3.0 gets 2.0 + 1.0 = 3.0. If no record
// has a primary rank, the secondary rank counts in full.
inline constexpr std::string_view kScoredTail = R"sql()),
term_best AS MATERIALIZED (SELECT term, max(score) AS best FROM visible_hits GROUP BY term),
scoped_scores AS MATERIALIZED (
  SELECT v.id, count(DISTINCT v.term) AS hits, sum(v.idf) AS evidence,
    sum(CASE WHEN v.weight = 1.0 AND b.best > 0 THEN (v.score / b.best) * v.idf * v.exact ELSE 0 END) AS primary_rank,
    sum(CASE WHEN v.weight <> 1.0 AND b.best > 0 THEN (v.score / b.best) * v.idf * v.exact ELSE 0 END) AS secondary_rank
  FROM visible_hits v JOIN term_best b ON b.term = v.term GROUP BY v.id),
primary_best AS MATERIALIZED (SELECT coalesce(max(primary_rank), 0) AS best FROM scoped_scores),
scoped AS MATERIALIZED (
  SELECT s.id, s.hits, s.evidence,
    CASE WHEN p.best > 0 THEN s.primary_rank + min(s.secondary_rank, 0.25 * p.best)
         ELSE s.primary_rank + s.secondary_rank END AS rank
  FROM scoped_scores s, primary_best p))sql";
// The matches, their terms and the recent usage, after the scoring steps.
inline constexpr std::string_view kMatches = R"sql(,
top_rank AS MATERIALIZED (SELECT max(rank) AS best FROM scoped),
matches AS MATERIALIZED (
  SELECT s.id, s.rank / t.best AS rank FROM scoped s, top_rank t
  WHERE t.best > 0 AND s.rank >= 0.3 * t.best
    AND ((SELECT count(*) FROM terms) < 4 OR (SELECT n FROM corpus) < 20 OR s.hits >= 2 OR s.evidence >= 2.5)),
hit_terms AS MATERIALIZED (
  SELECT id, json_group_array(term) AS terms
  FROM (SELECT DISTINCT id, term FROM visible_hits ORDER BY id, term) GROUP BY id),
recent_usage AS MATERIALIZED (
  SELECT memory_id, count(DISTINCT run_id) AS uses FROM memory_usage_signals
  WHERE at >= date(substr(now(), 1, 10), '-30 days') || substr(now(), 11) GROUP BY memory_id)
)sql";

// A trimmed query such as "id=abc" selects the record "abc" without a match, but still under the
// status, scope, eligibility and staff conditions. Otherwise a record needs a match, or the query
// is all digits and occurs in its text: "404" yields no search term, so only that substring test
// can find it. A record without a match shows rank 1 but sorts as 0, after the matches. The fixed
// '[]' and 0 hold the places of the conflict peers and context uses that kCandidates fills. IS NOT
// also counts a reinforcement when one of the two runs is NULL, where <> would drop it.
inline constexpr std::string_view kSearch = R"sql(SELECT m.lesson, m.helpful, m.harmful, m.search_keys, m.subject, m.file_state, m.file_checked_at, m.reviewed_at,
  coalesce(u.uses, 0), m.origin, m.stated_by, m.source_kind, m.id, m.scope, m.kind, m.text, m.pinned,
  m.status, m.created_at, m.updated_at,
  CASE WHEN mt.id IS NULL THEN 1 ELSE mt.rank END, m.revision,
  coalesce(ht.terms, '[]'),
  (SELECT json_group_array(to_ref) FROM (SELECT l.to_ref FROM memory_links l WHERE l.from_memory = m.id AND l.relation = 'applies_to' AND l.to_type = 'path' ORDER BY l.to_ref)),
  '[]',
  (SELECT count(*) FROM memory_reinforcements rf WHERE rf.memory_id = m.id
     AND rf.source_run IS NOT m.source_run_id),
  0,
  m.last_seen_at, m.last_used_at, coalesce(m.source_run_id, ''), coalesce(r.actor_role, ''),
  coalesce(r.plan_id, ''), coalesce(m.project_id, '')
FROM memories m
LEFT JOIN matches mt ON mt.id = m.id
LEFT JOIN hit_terms ht ON ht.id = m.id
LEFT JOIN runs r ON r.id = m.source_run_id
LEFT JOIN recent_usage u ON u.memory_id = m.id
WHERE m.status IN ('auto','verified') AND (m.scope='global' OR ($1<>'' AND m.project_id=$1)) AND memory_eligible(m.kind,m.text,m.status,m.origin,m.stated_by,m.source_kind)=1 AND (m.staff_agent_id IS NULL OR m.staff_agent_id=$4)
  AND CASE WHEN substr(trim($2, ' ' || char(9, 10, 13)), 1, 3) = 'id=' THEN m.id = substr(trim($2, ' ' || char(9, 10, 13)), 4)
      ELSE mt.id IS NOT NULL OR (trim($2, ' ' || char(9, 10, 13)) <> '' AND trim($2, ' ' || char(9, 10, 13)) NOT GLOB '*[^0-9]*'
                                 AND instr(m.text, trim($2, ' ' || char(9, 10, 13))) > 0) END
ORDER BY coalesce(mt.rank, 0) DESC, m.updated_at DESC, m.id
LIMIT $3)sql";
// Every visible record gets a position by rank, then newest, then id. Records without a match have
// rank 0 and so follow all matches: with $3 = 10 and 4 matches, positions 5 to 10 go to the six
// newest others. Pinned records, rules, procedures and records with an applies_to path link are
// returned whatever their position, so $3 does not limit the row count. These records use up
// positions too. The final order is by age, and the rank is only a column. Conflict links are read
// from both ends, and DISTINCT lists a peer once when both records link to each other.
inline constexpr std::string_view kCandidates = R"sql(,
eligible AS MATERIALIZED (
  SELECT m.id, coalesce(mt.rank, 0) AS rank,
    row_number() OVER (ORDER BY coalesce(mt.rank, 0) DESC, m.created_at DESC, m.id) AS pos
  FROM memories m LEFT JOIN matches mt ON mt.id = m.id
  WHERE m.status IN ('auto','verified') AND (m.scope='global' OR ($1<>'' AND m.project_id=$1)) AND memory_eligible(m.kind,m.text,m.status,m.origin,m.stated_by,m.source_kind)=1 AND (m.staff_agent_id IS NULL OR m.staff_agent_id=$5))
SELECT m.lesson, m.helpful, m.harmful, m.search_keys, m.subject, m.file_state, m.file_checked_at, m.reviewed_at,
  coalesce(u.uses, 0), m.origin, m.stated_by, m.source_kind, m.id, m.scope, m.kind, m.text, m.pinned,
  m.status, m.created_at, m.updated_at,
  e.rank, m.revision,
  coalesce(ht.terms, '[]'),
  (SELECT json_group_array(to_ref) FROM (SELECT l.to_ref FROM memory_links l WHERE l.from_memory = m.id AND l.relation = 'applies_to' AND l.to_type = 'path' ORDER BY l.to_ref)),
  (SELECT json_group_array(x) FROM (SELECT DISTINCT o.id AS x FROM memory_links l
     JOIN memories o ON o.id = CASE WHEN l.from_memory = m.id THEN l.to_memory ELSE l.from_memory END
     WHERE l.relation = 'conflicts_with' AND (l.from_memory = m.id OR l.to_memory = m.id)
       AND o.id <> m.id AND o.status IN ('auto','verified') ORDER BY 1)),
  (SELECT count(*) FROM memory_reinforcements rf WHERE rf.memory_id = m.id
     AND rf.source_run IS NOT m.source_run_id),
  (SELECT count(*) FROM memory_uses cu WHERE cu.memory_id = m.id AND cu.kind = 'context' AND cu.at >= $4),
  m.last_seen_at, m.last_used_at, coalesce(m.source_run_id, ''), coalesce(r.actor_role, ''),
  coalesce(r.plan_id, ''), coalesce(m.project_id, '')
FROM eligible e JOIN memories m ON m.id = e.id
LEFT JOIN hit_terms ht ON ht.id = m.id
LEFT JOIN runs r ON r.id = m.source_run_id
LEFT JOIN recent_usage u ON u.memory_id = m.id
WHERE m.pinned = 1 OR m.kind IN ('rule', 'procedure') OR e.pos <= $3
   OR EXISTS (SELECT 1 FROM memory_links l WHERE l.from_memory = m.id AND l.relation = 'applies_to' AND l.to_type = 'path')
ORDER BY m.created_at DESC, m.id)sql";
// Here matches is every scored record, without the cut at 0.3 of the best rank, so a weak match
// can be chosen if $3 leaves room. Pinned records and rules come on top of that cap, but use a
// place in it when they also match: with $3 = 5 and two of them among the five best, three others
// are added. Conflict peers are followed one step only: if A is selected, A conflicts with B and B
// with C, then B is added and C is not. The join with active drops peers that are procedures,
// inactive or not visible to this staff agent.
inline constexpr std::string_view kSuggestion = R"sql(,
matches AS MATERIALIZED (SELECT id, rank FROM scoped),
active AS MATERIALIZED (
  SELECT m.id, m.kind, m.pinned, m.created_at FROM memories m
  WHERE m.status IN ('auto','verified') AND m.kind <> 'procedure'
    AND (m.scope='global' OR ($1<>'' AND m.project_id=$1)) AND (m.staff_agent_id IS NULL OR m.staff_agent_id=$4)
    AND memory_eligible(m.kind,m.text,m.status,m.origin,m.stated_by,m.source_kind)=1),
selected AS MATERIALIZED (
  SELECT a.id FROM active a WHERE a.pinned = 1 OR a.kind = 'rule'
  UNION
  SELECT id FROM (SELECT a.id FROM active a JOIN matches mt ON mt.id = a.id
                  ORDER BY mt.rank DESC, a.created_at DESC, a.id LIMIT $3)),
included AS MATERIALIZED (
  SELECT id FROM selected
  UNION
  SELECT CASE WHEN l.from_memory = s.id THEN l.to_memory ELSE l.from_memory END
  FROM memory_links l JOIN selected s ON l.from_memory = s.id OR l.to_memory = s.id
  WHERE l.relation = 'conflicts_with' AND l.to_type = 'memory')
SELECT m.id, m.kind, m.text, m.status,
  (SELECT json_group_array(x) FROM (SELECT DISTINCT o.id AS x FROM memory_links l
     JOIN active o ON o.id = CASE WHEN l.from_memory = m.id THEN l.to_memory ELSE l.from_memory END
     WHERE l.relation = 'conflicts_with' AND l.to_type = 'memory'
       AND (l.from_memory = m.id OR l.to_memory = m.id) AND o.id <> m.id ORDER BY 1))
FROM memories m JOIN active a ON a.id = m.id
WHERE m.id IN (SELECT id FROM included)
ORDER BY m.pinned DESC, m.kind = 'rule' DESC, m.created_at DESC, m.id)sql";

// Puts the parameter name, not its value, between the two halves, giving "m.staff_agent_id=$4)".
// The text is spliced in as SQL, so it must be a placeholder. The result stops after the scoped
// step without a comma, so the next part must begin with one to add its steps. As an example of
// the weights, with 99 records in the corpus and a term found in 9, a primary term gets 1 + ln(100
// / 10), about 3.30, and a secondary one a quarter of that, about 0.83. Terms with hits take the
// 24 places first.
inline std::string scored(std::string_view staff) {
  return std::string(kScoredHead) + std::string(staff) + std::string(kScoredTail);
}

}  // namespace reference

// kMatches must come between the scoring and kSearch, which joins its matches, hit_terms and
// recent_usage steps. It keeps records with at least 0.3 of the best rank: with a best of 5.0, a
// rank of 1.4 is below 1.5 and drops out. Once there are 4 terms and 20 corpus records, a match
// also needs two different terms or an evidence of 2.5, so a single rare primary term with idf
// 3.30 is enough but a single common one is not. kMatches ends without a comma because kSearch
// starts directly with its SELECT.
inline std::string SearchReference() {
  return reference::scored("$4") + std::string(reference::kMatches) + std::string(reference::kSearch);
}

// The staff agent is $5 here because $4 is the start of the context-use window; the number must
// agree with the one written in kCandidates, or the scoring and the final selection would filter
// by different values. kCandidates begins with a comma since it adds the eligible step after those
// of kMatches.
inline std::string CandidatesReference() {
  return reference::scored("$5") + std::string(reference::kMatches) + std::string(reference::kCandidates);
}

// kMatches is left out on purpose: kSuggestion defines its own matches step, and SQLite refuses
// two steps of the same name in one WITH. It needs neither the matched terms nor the recent usage.
inline std::string SuggestionReference() { return reference::scored("$4") + std::string(reference::kSuggestion); }

}  // namespace morvalix::store::memorystore::searchsql::testing
