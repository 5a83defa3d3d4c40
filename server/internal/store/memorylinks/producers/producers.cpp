#include "server/internal/store/memorylinks/producers/producers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>
#include <nlohmann/json.hpp>

#include "server/internal/memory/pathmatch/pathmatch.h"
#include "server/internal/store/db/collect.h"
#include "server/internal/store/db/sqlfn/functions.h"

namespace morvalix::store::memorylinks::producers {

namespace {

using Producer = std::function<Result<std::vector<Edge>>(const Context&, db::Querier&, const std::vector<std::string>&)>;

// The pairs the candidate search kept, $1 a JSON list of [a, b], under the
// condition the scores were defined on: a active, and a text token of a
// among b's tokens. The scoring statements below check b.
constexpr std::string_view kPairs = R"(
WITH pairs AS (
  SELECT a.id AS a, b.id AS b
  FROM json_each($1) p JOIN memories a ON a.id = p.value ->> 0 JOIN memories b ON b.id = p.value ->> 1
  WHERE a.status IN ('auto', 'verified')
    AND EXISTS (SELECT 1 FROM json_each('[' || replace(json_quote(coalesce(a.tokens, '')), ' ', '","') || ']') w
                JOIN memory_tokens t ON t.memory_id = b.id AND t.token = w.value
                WHERE w.value <> ''))
)";

constexpr std::string_view kConflicts = R"(
SELECT a.id, b.id, memory_overlap(a.tokens, b.tokens)
FROM pairs p JOIN memories a ON a.id = p.a JOIN memories b ON b.id = p.b
WHERE b.status IN ('auto', 'verified') AND b.scope = a.scope AND b.project_id IS a.project_id
  AND b.kind = a.kind AND memory_overlap(a.tokens, b.tokens) >= $2
  AND lower(trim(a.text)) <> lower(trim(b.text))
)";

// The metadata weight: one shared subject, else the better of the subjects'
// and the keys' overlaps where both records have them.
constexpr std::string_view kRelated = R"(
, scored AS (
  SELECT a.id AS a, b.id AS b, memory_overlap(a.tokens, b.tokens) AS w,
    CASE WHEN a.subject <> '' AND a.subject = b.subject THEN $4
         ELSE max(CASE WHEN a.subject <> '' AND b.subject <> ''
                       THEN memory_overlap(fts_tokens(a.subject), fts_tokens(b.subject)) ELSE 0 END,
                  CASE WHEN a.search_keys <> '' AND b.search_keys <> ''
                       THEN memory_overlap(fts_tokens(a.search_keys), fts_tokens(b.search_keys)) ELSE 0 END) END AS meta
  FROM pairs p JOIN memories a ON a.id = p.a JOIN memories b ON b.id = p.b
  WHERE b.status IN ('auto', 'verified') AND b.scope = a.scope AND b.project_id IS a.project_id),
ranked AS (
  SELECT a, b, CASE WHEN meta >= $3 THEN min(max(w, meta), $4) ELSE w END AS score
  FROM scored WHERE w < $2 OR meta >= $3)
SELECT a, b, score FROM ranked WHERE score >= $3 AND score < $2
)";

constexpr std::string_view kDecidedIn = R"(
SELECT m.id, ap.id, 1.0 FROM memories m JOIN agent_plans ap ON ap.thread_id = m.source_thread_id
WHERE m.id IN (SELECT value FROM json_each($1)) AND (m.project_id IS NULL OR m.project_id = ap.project_id)
ORDER BY m.id, ap.id
)";

constexpr std::string_view kDerivedFrom = R"(
SELECT id, coalesce(source_thread_id, ''), coalesce(source_run_id, '') FROM memories
WHERE id IN (SELECT value FROM json_each($1)) ORDER BY id
)";

constexpr std::string_view kSupersedes = R"(
SELECT superseded_by, id, 1.0 FROM memories
WHERE superseded_by IS NOT NULL
  AND (id IN (SELECT value FROM json_each($1)) OR superseded_by IN (SELECT value FROM json_each($1)))
ORDER BY superseded_by, id
)";

struct Pair {
  std::string A, B;
  double W = 0;
};

Result<std::vector<Edge>> both_ways(Result<std::vector<Pair>> pairs, const char* relation) {
  if (!pairs) return fail(pairs.error());
  std::vector<Edge> out;
  for (const auto& p : *pairs) {
    out.push_back({p.A, "memory", p.B, relation, p.W});
    out.push_back({p.B, "memory", p.A, relation, p.W});
  }
  return out;
}

Result<std::vector<Edge>> applies_to(const Context& ctx, db::Querier& q, const std::vector<std::string>& ids) {
  auto rows = q.Query(ctx, "SELECT id, text FROM memories WHERE id IN (SELECT value FROM json_each($1)) ORDER BY id",
                      {db::Array(ids)});
  if (!rows) return fail(rows.error());
  std::vector<Edge> out;
  while (rows->Next()) {
    std::string id, text;
    if (auto r = rows->Scan(id, text); !r) {
      rows->Close();
      return fail(r.error());
    }
    for (auto& path : memory::pathmatch::Extract(text)) out.push_back({id, "path", std::move(path), "applies_to", 1});
  }
  auto err = rows->Err();
  rows->Close();
  if (!err) return fail(err.error());
  return out;
}

// ---- The candidate search of conflicts_with and related_to ----
//
// A pair can only score when one of its token sets overlaps enough: the
// texts at kRelatedMin (a conflict needs kConflictOverlap), the subjects or
// the keys at kRelatedMin (the least metadata weight that counts), or the
// subjects are equal and not empty. Two sets of n and m distinct tokens with
// overlap (shared / union) at least t share at least ceil(t * max(n, m))
// tokens, so the other record holds one of a's first n - ceil(t * n) + 1
// tokens, in whatever order they are taken. Taken rarest first, those probes
// of the subjects and keys reach the fewest records. The texts are counted
// instead: a record sharing fewer than ceil(t * n) of a's text tokens cannot
// qualify on them. The records reached are checked against the same
// overlaps, and only the pairs that can score go to the scoring statements,
// which compute the weights and scores themselves.

// Below a threshold by less than this still counts as reaching it.
constexpr double kSlack = 1e-9;

std::vector<std::string> split(std::string_view tokens) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < tokens.size()) {
    auto end = tokens.find(' ', at);
    if (end == std::string_view::npos) end = tokens.size();
    if (end > at) out.emplace_back(tokens.substr(at, end - at));
    at = end + 1;
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A search reaches thousands of records per batch memory: tokens and
// records are numbered once, and the sets compared are sorted numbers.
class Numbers {
 public:
  // Looked up by view first: most names asked for are known already, and a
  // record id is too long to be copied without an allocation.
  int of(std::string_view s) {
    if (auto it = ids_.find(s); it != ids_.end()) return it->second;
    const int n = static_cast<int>(names_.size());
    ids_.emplace(names_.emplace_back(s), n);
    return n;
  }
  // The number of a name already numbered, else -1.
  int find(std::string_view s) const {
    auto it = ids_.find(s);
    return it == ids_.end() ? -1 : it->second;
  }
  const std::string& name(int n) const { return names_[static_cast<std::size_t>(n)]; }
  std::size_t size() const { return names_.size(); }
  // The distinct space-separated tokens, numbered and sorted.
  std::vector<int> set(std::string_view tokens) {
    std::vector<int> out;
    std::size_t at = 0;
    while (at < tokens.size()) {
      auto end = tokens.find(' ', at);
      if (end == std::string_view::npos) end = tokens.size();
      if (end > at) out.push_back(of(tokens.substr(at, end - at)));
      at = end + 1;
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

 private:
  // An open-addressing table: a batch looks up about a hundred thousand
  // holder ids, and a node-based map spent most of that time on cache
  // misses. The keys view the names, which a deque never moves.
  boost::unordered_flat_map<std::string_view, int> ids_;
  std::deque<std::string> names_;
};

// memory_overlap over sets already split.
double overlap(const std::vector<int>& a, const std::vector<int>& b) {
  std::size_t shared = 0;
  for (auto x = a.begin(), y = b.begin(); x != a.end() && y != b.end();) {
    if (*x < *y) {
      ++x;
    } else if (*y < *x) {
      ++y;
    } else {
      ++shared, ++x, ++y;
    }
  }
  const std::size_t unions = a.size() + b.size() - shared;
  return unions == 0 ? 0 : static_cast<double>(shared) / static_cast<double>(unions);
}

struct Record {
  std::string id, status, scope;
  std::optional<std::string> project;
  std::string kind, tokens, subject, keys, subject_tokens, key_tokens;
};

struct Sets {
  Record rec;
  std::vector<int> text, subject, keys;
  bool active() const { return rec.status == "auto" || rec.status == "verified"; }
};

constexpr std::string_view kRecords = R"(
SELECT id, status, scope, project_id, kind, coalesce(tokens, ''), subject, search_keys,
       CASE WHEN subject <> '' THEN coalesce(fts_tokens(subject), '') ELSE '' END,
       CASE WHEN search_keys <> '' THEN coalesce(fts_tokens(search_keys), '') ELSE '' END
FROM memories WHERE id IN (SELECT value FROM json_each($1))
)";

// The records read so far, by record number (-1: not read, or gone).
struct Records {
  Numbers tokens, ids;
  std::vector<Sets> sets;
  std::vector<int> at;

  const Sets* find(int id) const {
    const auto i = static_cast<std::size_t>(id);
    return i < at.size() && at[i] >= 0 ? &sets[static_cast<std::size_t>(at[i])] : nullptr;
  }
};

Result<void> load(const Context& ctx, db::Querier& q, const std::vector<std::string>& ids, Records& out) {
  if (ids.empty()) return {};
  auto rows = db::CollectRows(q.Query(ctx, kRecords, {db::Array(ids)}), db::RowToStruct<Record>);
  if (!rows) return fail(rows.error());
  for (auto& r : *rows) {
    const auto id = static_cast<std::size_t>(out.ids.of(r.id));
    if (out.at.size() <= id) out.at.resize(id + 1, -1);
    Sets s{std::move(r), {}, {}, {}};
    s.text = out.tokens.set(s.rec.tokens);
    s.subject = out.tokens.set(s.rec.subject_tokens);
    s.keys = out.tokens.set(s.rec.key_tokens);
    if (out.at[id] >= 0) {
      out.sets[static_cast<std::size_t>(out.at[id])] = std::move(s);
    } else {
      out.at[id] = static_cast<int>(out.sets.size());
      out.sets.push_back(std::move(s));
    }
  }
  return {};
}

// How many records hold each token; a missing or stale count only orders.
Result<std::map<std::string, std::int64_t>> token_docs(const Context& ctx, db::Querier& q,
                                                       const std::vector<std::string>& tokens) {
  struct Row {
    std::string token;
    std::int64_t docs = 0;
  };
  auto rows = db::CollectRows(
      q.Query(ctx, "SELECT token, docs FROM memory_token_docs WHERE token IN (SELECT value FROM json_each($1))",
              {db::Array(tokens)}),
      db::RowToStruct<Row>);
  if (!rows) return fail(rows.error());
  std::map<std::string, std::int64_t> out;
  for (auto& r : *rows) out.emplace(std::move(r.token), r.docs);
  return out;
}

// a's tokens any set at overlap t with them must share, rarest first.
void add_prefix(std::vector<std::string> tokens, double t, const std::map<std::string, std::int64_t>& docs,
                std::set<std::string>& out) {
  if (tokens.empty()) return;
  auto docs_of = [&](const std::string& w) {
    auto it = docs.find(w);
    return it == docs.end() ? std::int64_t{0} : it->second;
  };
  std::sort(tokens.begin(), tokens.end(), [&](const std::string& x, const std::string& y) {
    const auto dx = docs_of(x), dy = docs_of(y);
    return dx != dy ? dx < dy : x < y;
  });
  const std::size_t n = tokens.size();
  const auto need = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(t * static_cast<double>(n) - kSlack)));
  for (std::size_t i = 0; i + need <= n; ++i) out.insert(tokens[i]);
}

// From this many records asked for, their share of all decides between
// looking them up and reading all counts.
constexpr std::size_t kScanSizesFrom = 256;

// The distinct text tokens of each counted record, by record number; -1
// for a record without a count (gone, or not counted).
template <class Counted>
Result<std::vector<std::int64_t>> text_sizes(const Context& ctx, db::Querier& q, const std::vector<Counted>& counted,
                                             Records& recs) {
  std::vector<std::int64_t> out(recs.ids.size(), -1);
  std::vector<std::string> ask;
  std::vector<char> seen(recs.ids.size(), 0);  // 2: asked for
  for (const auto& c : counted) {
    auto& mark = seen[static_cast<std::size_t>(c.b)];
    if (mark != 0) continue;
    mark = 1;
    if (const Sets* s = recs.find(c.b)) {
      out[static_cast<std::size_t>(c.b)] = static_cast<std::int64_t>(s->text.size());
    } else {
      mark = 2;
      ask.push_back(recs.ids.name(c.b));
    }
  }
  if (ask.empty()) return out;
  // Looking each record up costs several times reading one row in turn, so
  // when the count reached a good part of all records they are all read.
  std::int64_t all = 0;
  if (ask.size() >= kScanSizesFrom) {
    if (auto r = q.QueryRow(ctx, "SELECT count(*) FROM memory_text_sizes").Scan(all); !r) return fail(r.error());
  }
  const bool scan = all > 0 && static_cast<std::int64_t>(ask.size()) * 4 >= all;
  auto rows = scan ? q.Query(ctx, "SELECT memory_id, size FROM memory_text_sizes")
                   : q.Query(ctx, "SELECT memory_id, size FROM memory_text_sizes WHERE memory_id IN (SELECT value FROM json_each($1))",
                             {db::Array(ask)});
  if (!rows) return fail(rows.error());
  std::string id;
  std::int64_t size = 0;
  while (rows->Next()) {
    if (auto r = rows->Scan(id, size); !r) {
      rows->Close();
      return fail(r.error());
    }
    const int n = recs.ids.find(id);
    if (n >= 0 && static_cast<std::size_t>(n) < seen.size() && seen[static_cast<std::size_t>(n)] == 2) {
      out[static_cast<std::size_t>(n)] = size;
    }
  }
  auto err = rows->Err();
  rows->Close();
  if (!err) return fail(err.error());
  return out;
}

// Who holds each token of `tokens`: one row per token with its holders
// joined in one text, so the tens of thousands of holders a batch reaches
// cost no row, no value and no copy each. The text starts with the number
// of holders; a holder id holding the separator shows as a number that does
// not match the pieces, and that token's holders are then read row by row.
// The separator is written into the statement as a literal: given as
// char(31) or as a bound value, group_concat took twice as long per holder.
constexpr char kHolderSeparator = '\x1f';
constexpr std::string_view kHolders =
    "SELECT w.key, (SELECT count(*) || ':' || group_concat(t.memory_id, '\x1f') FROM memory_tokens t"
    " WHERE t.token = w.value)\n"
    "FROM json_each($1) w";

template <class Each>
Result<void> read_holders(const Context& ctx, db::Querier& q, const std::vector<std::string>& tokens, Each each) {
  struct Row {
    std::int64_t at = 0;
    std::optional<std::string> holders;
  };
  auto rows = db::CollectRows(q.Query(ctx, kHolders, {db::Array(tokens)}), db::RowToStruct<Row>);
  if (!rows) return fail(rows.error());
  std::vector<std::string_view> pieces;
  for (const auto& row : *rows) {
    if (row.at < 0 || static_cast<std::size_t>(row.at) >= tokens.size() || !row.holders) continue;
    const auto at = static_cast<std::size_t>(row.at);
    const std::string_view text = *row.holders;
    const auto colon = text.find(':');
    std::int64_t count = -1;
    if (colon != std::string_view::npos) {
      std::from_chars(text.data(), text.data() + colon, count);
    }
    pieces.clear();
    if (colon != std::string_view::npos) {
      for (std::size_t from = colon + 1;;) {
        const auto end = text.find(kHolderSeparator, from);
        pieces.push_back(text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
        if (end == std::string_view::npos) break;
        from = end + 1;
      }
    }
    if (count >= 0 && pieces.size() == static_cast<std::size_t>(count)) {
      for (auto memory : pieces) each(at, memory);
      continue;
    }
    auto one = db::CollectRows(q.Query(ctx, "SELECT memory_id FROM memory_tokens WHERE token = $1", {tokens[at]}),
                               db::RowToValue<std::string>);
    if (!one) return fail(one.error());
    for (const auto& memory : *one) each(at, memory);
  }
  return {};
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The pairs of batch records that may conflict, those that may relate and
// share no text token (scored by the statement), and the related edges of
// the pairs that share one.
struct Candidates {
  Pairs conflicts, related;
  std::vector<Pair> scored;
};

// The tokens the scores compare of one record, made once for all the pairs
// it is in.
struct Compared {
  std::vector<std::string> text, subject, keys;
  explicit Compared(const Record& r)
      : text(db::sqlfn::OverlapTokens(r.tokens)),
        subject(db::sqlfn::OverlapTokens(r.subject_tokens)),
        keys(db::sqlfn::OverlapTokens(r.key_tokens)) {}
};

// The related score of a pair sharing a text token, computed as the scoring
// statement computes it, with the same functions on the same values, so the
// weights are the same doubles; nothing when the pair does not relate. The
// statement's filter, a text token of a among b's tokens, holds: b's tokens
// hold the words of its text.
std::optional<double> related_score(const Record& a, const Compared& ca, const Record& b, const Compared& cb) {
  const double w = db::sqlfn::TokenOverlap(ca.text, cb.text);
  double meta = 0;
  if (!a.subject.empty() && a.subject == b.subject) {
    meta = kSharedSubject;
  } else {
    const double subjects = !a.subject.empty() && !b.subject.empty() ? db::sqlfn::TokenOverlap(ca.subject, cb.subject) : 0;
    const double keys = !a.keys.empty() && !b.keys.empty() ? db::sqlfn::TokenOverlap(ca.keys, cb.keys) : 0;
    meta = std::max(subjects, keys);
  }
  if (!(w < kConflictOverlap || meta >= kRelatedMin)) return std::nullopt;
  const double score = meta >= kRelatedMin ? std::min(std::max(w, meta), kSharedSubject) : w;
  if (score >= kRelatedMin && score < kConflictOverlap) return score;
  return std::nullopt;
}

Result<Candidates> find_candidates(const Context& ctx, db::Querier& q, const std::vector<std::string>& ids) {
  Records recs;
  if (auto r = load(ctx, q, ids, recs); !r) return fail(r.error());
  std::vector<const Sets*> batch;
  std::vector<std::string> tokens, subjects;
  for (const auto& s : recs.sets) {
    if (!s.active()) continue;
    batch.push_back(&s);
    for (const auto* list : {&s.rec.tokens, &s.rec.subject_tokens, &s.rec.key_tokens}) {
      auto words = split(*list);
      tokens.insert(tokens.end(), words.begin(), words.end());
    }
    if (!s.rec.subject.empty()) subjects.push_back(s.rec.id);
  }
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  auto docs = token_docs(ctx, q, tokens);
  if (!docs) return fail(docs.error());

  // Each batch record's probes, then every record each probe reaches. The
  // probes of the subjects and keys are their prefixes. Of the text all
  // tokens are looked up: a text prefix at these overlaps holds three of
  // every four tokens, common words among them, and so reaches most of the
  // project; counting every shared token instead leaves only the records
  // that share enough of them to qualify.
  //
  // The commonest words are counted too. Who holds a token is read once
  // for the whole batch, so a common word costs its holders once, while
  // leaving it out of the count costs a full read of every record that
  // might share it: with the common words left out, the count kept several
  // times the records that qualify, and reading those was the larger cost.
  // With every token counted, a record's count and its own token count
  // decide the text overlap's bound before any record is read in full.
  struct Probes {
    int id = 0;
    std::vector<std::string> text;  // a's distinct text tokens
    std::size_t need = 0;           // text tokens a record must share
    std::set<std::string> meta;
  };
  std::vector<Probes> probes;
  std::set<std::string> probed;
  for (const auto* a : batch) {
    Probes mine;
    mine.id = recs.ids.of(a->rec.id);
    mine.text = split(a->rec.tokens);
    const auto n = static_cast<double>(mine.text.size());
    mine.need = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(kRelatedMin * n - kSlack)));
    add_prefix(split(a->rec.subject_tokens), kRelatedMin, *docs, mine.meta);
    add_prefix(split(a->rec.key_tokens), kRelatedMin, *docs, mine.meta);
    probed.insert(mine.text.begin(), mine.text.end());
    probed.insert(mine.meta.begin(), mine.meta.end());
    probes.push_back(std::move(mine));
  }
  // The holders of each probed token, by token number.
  std::vector<std::vector<int>> holders;
  {
    const std::vector<std::string> asked(probed.begin(), probed.end());
    std::vector<int> numbers;
    for (const auto& w : asked) numbers.push_back(recs.tokens.of(w));
    holders.resize(recs.tokens.size());
    if (auto r = read_holders(ctx, q, asked, [&](std::size_t at, std::string_view memory) {
          holders[static_cast<std::size_t>(numbers[at])].push_back(recs.ids.of(memory));
        });
        !r) {
      return fail(r.error());
    }
  }
  const std::vector<int> none;
  auto holders_of = [&](const std::string& w) -> const std::vector<int>& {
    const auto n = static_cast<std::size_t>(recs.tokens.of(w));
    return n < holders.size() ? holders[n] : none;
  };
  struct Posting {
    std::string token, memory;
  };
  auto equal = db::CollectRows(q.Query(ctx, R"(
SELECT a.id, b.id FROM memories a JOIN memories b ON b.subject = a.subject AND b.subject <> '' AND b.id <> a.id
WHERE a.id IN (SELECT value FROM json_each($1)) AND a.subject <> '')",
                                       {db::Array(subjects)}),
                               db::RowToStruct<Posting>);
  if (!equal) return fail(equal.error());
  std::map<int, std::vector<int>> equal_of;
  for (const auto& e : *equal) equal_of[recs.ids.of(e.token)].push_back(recs.ids.of(e.memory));

  // The records the count leaves, each with the most text tokens it may
  // share with its batch record; then their own token counts.
  struct Counted {
    int a = 0, b = 0;
    std::size_t most = 0;
  };
  std::vector<Counted> counted;
  {
    // A batch adds up about a million holders: the record is written to
    // `touched` every time and kept only on its first count, so the loop
    // does not branch on it.
    std::vector<std::uint32_t> shared(recs.ids.size(), 0);
    std::vector<int> touched(recs.ids.size() + 1);
    for (const auto& mine : probes) {
      std::size_t reached = 0;
      // A record's text tokens are among its tokens, so it shares at most
      // this many of a's text tokens.
      for (const auto& w : mine.text) {
        for (int b : holders_of(w)) {
          touched[reached] = b;
          reached += shared[static_cast<std::size_t>(b)]++ == 0 ? 1 : 0;
        }
      }
      for (std::size_t i = 0; i < reached; ++i) {
        const int b = touched[i];
        const std::size_t c = shared[static_cast<std::size_t>(b)];
        if (c >= mine.need && b != mine.id) counted.push_back({mine.id, b, std::min(c, mine.text.size())});
        shared[static_cast<std::size_t>(b)] = 0;
      }
    }
  }
  auto sizes = text_sizes(ctx, q, counted, recs);
  if (!sizes) return fail(sizes.error());

  // Each batch record's reach, without repeats; the records not read yet.
  std::vector<std::pair<int, std::vector<int>>> reach;
  std::vector<int> seen_by(recs.ids.size(), -1);
  std::vector<std::string> unknown;
  std::size_t next = 0;
  for (const auto& mine : probes) {
    const int a = mine.id;
    std::vector<int> others;
    auto reached = [&](int b) {
      const auto i = static_cast<std::size_t>(b);
      if (b == a || seen_by[i] == a) return;
      seen_by[i] = a;
      others.push_back(b);
      if (!recs.find(b) && (i >= recs.at.size() || recs.at[i] != -2)) {
        if (recs.at.size() <= i) recs.at.resize(i + 1, -1);
        recs.at[i] = -2;  // asked for once
        unknown.push_back(recs.ids.name(b));
      }
    };
    for (; next < counted.size() && counted[next].a == a; ++next) {
      const auto& c = counted[next];
      const std::int64_t size = (*sizes)[static_cast<std::size_t>(c.b)];
      if (size < 0) {  // read in full, if it is still there
        reached(c.b);
        continue;
      }
      const auto most = std::min(c.most, static_cast<std::size_t>(size));
      const auto unions = mine.text.size() + static_cast<std::size_t>(size) - most;
      if (unions > 0 && static_cast<double>(most) / static_cast<double>(unions) >= kRelatedMin - kSlack) reached(c.b);
    }
    for (const auto& w : mine.meta) {
      for (int b : holders_of(w)) reached(b);
    }
    if (auto it = equal_of.find(a); it != equal_of.end()) {
      for (int b : it->second) reached(b);
    }
    reach.emplace_back(a, std::move(others));
  }
  for (auto& at : recs.at) {
    if (at == -2) at = -1;
  }
  if (auto r = load(ctx, q, unknown, recs); !r) return fail(r.error());

  Candidates out;
  std::vector<std::optional<Compared>> compared(recs.ids.size());
  auto compared_of = [&](int id, const Record& r) -> const Compared& {
    auto& c = compared[static_cast<std::size_t>(id)];
    if (!c) c.emplace(r);
    return *c;
  };
  for (const auto& [ai, others] : reach) {
    const Sets& a = *recs.find(ai);
    for (int bi : others) {
      const Sets* found = recs.find(bi);
      if (!found) continue;  // deleted since its token was read
      const Sets& b = *found;
      if (!b.active() || b.rec.scope != a.rec.scope || b.rec.project != a.rec.project) continue;
      const double w = overlap(a.text, b.text);
      if (b.rec.kind == a.rec.kind && w >= kConflictOverlap - kSlack) out.conflicts.emplace_back(a.rec.id, b.rec.id);
      const bool subjects = !a.rec.subject.empty() && !b.rec.subject.empty() &&
                            (a.rec.subject == b.rec.subject || overlap(a.subject, b.subject) >= kRelatedMin - kSlack);
      const bool keys = !a.rec.keys.empty() && !b.rec.keys.empty() && overlap(a.keys, b.keys) >= kRelatedMin - kSlack;
      if (w >= kRelatedMin - kSlack || subjects || keys) {
        if (w == 0) {
          out.related.emplace_back(a.rec.id, b.rec.id);
        } else if (auto score = related_score(a.rec, compared_of(ai, a.rec), b.rec, compared_of(bi, b.rec))) {
          out.scored.push_back({a.rec.id, b.rec.id, *score});
        }
      }
    }
  }
  std::sort(out.conflicts.begin(), out.conflicts.end());
  std::sort(out.related.begin(), out.related.end());
  return out;
}

// The scored edges of the pairs through `statement`, both ways.
Result<std::vector<Edge>> score(const Context& ctx, db::Querier& q, const Pairs& pairs, std::string_view statement,
                                const char* relation) {
  if (pairs.empty()) return std::vector<Edge>{};
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [a, b] : pairs) list.push_back({a, b});
  return both_ways(db::CollectRows(q.Query(ctx, std::string(kPairs) + std::string(statement),
                                           {list.dump(), kConflictOverlap, kRelatedMin, kSharedSubject}),
                                   db::RowToStruct<Pair>),
                   relation);
}

Result<std::vector<Edge>> conflicts_with(const Context& ctx, db::Querier& q, const Result<Candidates>& c) {
  if (!c) return fail(c.error());
  return score(ctx, q, c->conflicts, kConflicts, "conflicts_with");
}

Result<std::vector<Edge>> related_to(const Context& ctx, db::Querier& q, const Result<Candidates>& c) {
  if (!c) return fail(c.error());
  auto out = score(ctx, q, c->related, kRelated, "related_to");
  if (!out) return fail(out.error());
  auto scored = both_ways(c->scored, "related_to");
  out->insert(out->end(), scored->begin(), scored->end());
  return out;
}

Result<std::vector<Edge>> decided_in(const Context& ctx, db::Querier& q, const std::vector<std::string>& ids) {
  auto rows = db::CollectRows(q.Query(ctx, kDecidedIn, {db::Array(ids)}), db::RowToStruct<Pair>);
  if (!rows) return fail(rows.error());
  std::vector<Edge> out;
  for (const auto& p : *rows) out.push_back({p.A, "plan", p.B, "decided_in", 1});
  return out;
}

Result<std::vector<Edge>> derived_from(const Context& ctx, db::Querier& q, const std::vector<std::string>& ids) {
  auto rows = q.Query(ctx, kDerivedFrom, {db::Array(ids)});
  if (!rows) return fail(rows.error());
  std::vector<Edge> out;
  while (rows->Next()) {
    std::string id, thread, run;
    if (auto r = rows->Scan(id, thread, run); !r) {
      rows->Close();
      return fail(r.error());
    }
    if (!thread.empty()) out.push_back({id, "thread", thread, "derived_from", 1});
    if (!run.empty()) out.push_back({id, "run", run, "derived_from", 1});
  }
  auto err = rows->Err();
  rows->Close();
  if (!err) return fail(err.error());
  return out;
}

Result<std::vector<Edge>> supersedes(const Context& ctx, db::Querier& q, const std::vector<std::string>& ids) {
  auto rows = db::CollectRows(q.Query(ctx, kSupersedes, {db::Array(ids)}), db::RowToStruct<Pair>);
  if (!rows) return fail(rows.error());
  std::vector<Edge> out;
  for (const auto& p : *rows) out.push_back({p.A, "memory", p.B, "supersedes", 1});
  return out;
}

}  // namespace

Result<std::vector<Edge>> Build(const Context& ctx, db::Querier& q, const std::vector<std::string>& ids) {
  // conflicts_with and related_to share one candidate search, made when
  // the first of them runs.
  std::optional<Result<Candidates>> found;
  auto candidates = [&](const Context& c, db::Querier& qq, const std::vector<std::string>& i) -> const Result<Candidates>& {
    if (!found) found = find_candidates(c, qq, i);
    return *found;
  };
  const std::pair<const char*, Producer> producers[] = {
      {"applies_to", applies_to},
      {"conflicts_with", [&](const Context& c, db::Querier& qq, const std::vector<std::string>& i) {
         return conflicts_with(c, qq, candidates(c, qq, i));
       }},
      {"decided_in", decided_in},
      {"derived_from", derived_from},
      {"related_to", [&](const Context& c, db::Querier& qq, const std::vector<std::string>& i) {
         return related_to(c, qq, candidates(c, qq, i));
       }},
      {"supersedes", supersedes},
  };
  std::vector<Edge> out;
  for (const auto& [name, produce] : producers) {
    auto edges = produce(ctx, q, ids);
    if (!edges) return fail(edges.error().wrap(std::string("memory links ") + name));
    for (auto& e : *edges) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace morvalix::store::memorylinks::producers
