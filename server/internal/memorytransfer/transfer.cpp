#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "server/internal/memory/safety/safety.h"
#include "server/internal/memorytransfer/memorytransfer.h"
#include "server/internal/store/errors.h"
#include "server/internal/store/memory_types.h"
#include "server/internal/store/memorystore/writepolicy/writepolicy.h"

namespace morvalix::memorytransfer {

namespace {

namespace writepolicy = store::memorystore::writepolicy;

// The records an export takes ($1 the project, '' for all): those of no
// staff agent, of that project or, without one, of every project and the
// global memory.
#define MORVALIX_EXPORTED "SELECT id FROM memories WHERE staff_agent_id IS NULL AND ($1 = '' OR project_id = $1)"

struct Table {
  std::string_view name;
  std::vector<Row> Archive::*rows;
  std::string_view filter;  // $1 is the project when takes_project
  bool takes_project;
};

// The nine tables in the order export reads them and import writes them.
constexpr Table kMemories{"memories", &Archive::records,
                          "staff_agent_id IS NULL AND ($1 = '' OR project_id = $1)", true};
constexpr Table kRevisions{"memory_revisions", &Archive::revisions, "memory_id IN (" MORVALIX_EXPORTED ")", true};
constexpr Table kLinks{"memory_links", &Archive::links, "from_memory IN (" MORVALIX_EXPORTED ")", true};
constexpr Table kTombstones{"memory_tombstones", &Archive::tombstones, "$1 = '' OR scope_key = $1", true};
constexpr Table kSettings{"app_settings", &Archive::settings, R"(key LIKE 'memory\_%' ESCAPE '\')", false};
constexpr Table kReinforcements{"memory_reinforcements", &Archive::reinforcements,
                                "memory_id IN (" MORVALIX_EXPORTED ")", true};
constexpr Table kUses{"memory_uses", &Archive::uses, "memory_id IN (" MORVALIX_EXPORTED ")", true};
constexpr Table kUsageSignals{"memory_usage_signals", &Archive::usage_signals,
                              "memory_id IN (" MORVALIX_EXPORTED ")", true};
constexpr Table kFingerprints{"memory_file_fingerprints", &Archive::file_fingerprints,
                              "memory_id IN (" MORVALIX_EXPORTED ")", true};
#undef MORVALIX_EXPORTED

constexpr const Table* kTables[] = {&kMemories, &kRevisions,      &kLinks, &kTombstones,   &kSettings,
                                    &kReinforcements, &kUses, &kUsageSignals, &kFingerprints};

constexpr std::string_view kProjects = R"(
SELECT p.id, p.name FROM projects p
WHERE ($1 = '' OR p.id = $1)
  AND (EXISTS (SELECT 1 FROM memories m WHERE m.project_id = p.id)
    OR EXISTS (SELECT 1 FROM memory_tombstones t WHERE t.scope_key = p.id)
    OR EXISTS (SELECT 1 FROM memory_file_fingerprints f WHERE f.project_id = p.id))
ORDER BY p.id
)";

// An identifier as SQL text: double-quoted, inner quotes doubled.
std::string quote_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// A text as a SQL string literal.
std::string quote_text(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// The table's stored columns in column order: generated ones (hidden 2 and
// 3) are computed by the database and never travel.
Result<std::vector<std::string>> stored_columns(const Context& ctx, db::Querier& q, std::string_view table) {
  auto rows = q.Query(ctx, "SELECT name FROM pragma_table_xinfo($1) WHERE hidden = 0 ORDER BY cid",
                      {std::string(table)});
  if (!rows) return fail(rows.error());
  std::vector<std::string> out;
  while (rows->Next()) {
    std::string name;
    if (auto r = rows->Scan(name); !r) return fail(r.error());
    out.push_back(std::move(name));
  }
  if (auto r = rows->Err(); !r) return fail(r.error());
  if (out.empty()) return fail(Error("table " + std::string(table) + " has no columns"));
  return out;
}

// A column as json_object takes it. json_object prints a REAL with 15
// significant digits, which loses the last digits of a weight such as
// 0.6428571428571429; 17 always read back as the same double.
std::string column_value(const std::string& quoted) {
  return "CASE WHEN typeof(" + quoted + ") = 'real' THEN json(printf('%!.17g', " + quoted + ")) ELSE " + quoted +
         " END";
}

Result<Row> to_row(std::string_view text) {
  auto v = Parse(text);
  if (!v) return fail(v.error());
  if (!v->is_object()) return fail(Error("row is not an object"));
  Row row;
  for (auto& [name, value] : v->members) row.emplace(std::move(name), std::move(value));
  return row;
}

Result<std::vector<Row>> export_table(const Context& ctx, db::Querier& q, const Table& t,
                                      const std::string& project) {
  auto cols = stored_columns(ctx, q, t.name);
  if (!cols) return fail(cols.error());
  std::string object = "json_object(";
  for (std::size_t i = 0; i < cols->size(); ++i) {
    if (i > 0) object += ',';
    object += quote_text((*cols)[i]) + "," + column_value(quote_name((*cols)[i]));
  }
  object += ')';
  const std::string sql = "SELECT " + object + " AS row FROM " + quote_name(t.name) + " WHERE " +
                          std::string(t.filter) + " ORDER BY row";
  auto rows = t.takes_project ? q.Query(ctx, sql, {project}) : q.Query(ctx, sql);
  if (!rows) return fail(rows.error().wrap(std::string(t.name)));
  std::vector<Row> out;
  while (rows->Next()) {
    std::string text;
    if (auto r = rows->Scan(text); !r) return fail(r.error());
    auto row = to_row(text);
    if (!row) return fail(row.error().wrap(std::string(t.name)));
    RedactRow(*row);
    out.push_back(std::move(*row));
  }
  if (auto r = rows->Err(); !r) return fail(r.error().wrap(std::string(t.name)));
  return out;
}

Error invalid(std::string_view why) {
  return Error(ErrInvalid).with_message(std::string(ErrInvalid.text) + ": " + std::string(why));
}

const std::string* text_of(const Row& row, std::string_view name) {
  auto it = row.find(name);
  if (it == row.end() || !it->second.is_string()) return nullptr;
  return &it->second.text;
}

std::optional<std::string> opt_text(const Row& row, std::string_view name) {
  if (const std::string* s = text_of(row, name)) return *s;
  return std::nullopt;
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// A fingerprint path is read under the project's folder: only a relative
// path that stays inside it may come in.
bool clean_relative(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// The memory settings as the settings route takes them: a value of the
// wrong type would break every later settings read, and capture with it.
bool valid_setting(std::string_view key, const Value* value) {
  if (value == nullptr || !value->is_string()) return false;
  auto v = Parse(value->text);
  if (!v) return false;
  if (key == "memory_auto") return v->kind == Value::Kind::boolean;
  if (key == "memory_suggest_provider" || key == "memory_suggest_model") return v->is_string();
  if (key == "memory_budget_chars") {
    if (!v->is_number() || v->text.empty() || v->text.size() > 6) return false;
    for (char c : v->text) {
      if (c < '0' || c > '9') return false;
    }
    const long n = std::stol(v->text);
    return n >= 1000 && n <= 50000;
  }
  return false;
}

// A statement argument of a column value: numbers as their decimal text, so
// the column's affinity stores them without a detour through a double.
db::Arg arg_of(const Value& v) {
  switch (v.kind) {
    case Value::Kind::null:
      return db::Arg(nullptr);
    case Value::Kind::boolean:
      return db::Arg(v.flag);
    default:
      return db::Arg(v.text);
  }
}

// Rows one insert statement writes at most. Each statement flushes the
// full-text index's pending terms (the statement savepoint does), so rows
// inserted one per statement left a tiny index segment, and a merge, per row.
constexpr std::size_t kInsertBatch = 100;

// The index rows of the records in $1 (a JSON list of ids), written as the
// insert triggers of memories write them for one record. The word counts
// read the word rows just written: a new record has no others, as its word
// rows go with it.
constexpr std::string_view kIndexFullText = R"(
INSERT INTO memories_fts(rowid, id, body, stems, technical, search_keys)
SELECT m.rowid, m.id, fts_body(m.text), fts_stems(m.text), fts_technical(m.text),
       fts_body(m.search_keys) || ' ' || fts_stems(m.search_keys) || ' ' || fts_technical(m.search_keys)
FROM memories m WHERE m.id IN (SELECT value FROM json_each($1))
ORDER BY m.rowid
)";

constexpr std::string_view kIndexWords = R"(
INSERT INTO memory_tokens(memory_id, token)
SELECT m.id, w.value
FROM memories m, json_each(fts_words(fts_tokens(m.text || ' ' || m.search_keys || ' ' || m.subject))) AS w
WHERE m.id IN (SELECT value FROM json_each($1)) AND w.value <> ''
ON CONFLICT DO NOTHING
)";

constexpr std::string_view kIndexWordCounts = R"(
INSERT INTO memory_token_docs(token, docs)
SELECT t.token, count(*) FROM memory_tokens t
WHERE t.memory_id IN (SELECT value FROM json_each($1))
GROUP BY t.token
ON CONFLICT (token) DO UPDATE SET docs = docs + excluded.docs
)";

struct Selection {
  std::string target;  // the id the record is known by after the import; empty when dropped
  bool add = false;
  // The stored record this one repeats, when decided on a read snapshot: the
  // write reinforces it.
  std::optional<store::Memory> repeats;
};

// Today's change count of what a selection reads (tombstones, records and
// the save tool's writes).
Result<std::int64_t> selection_generation(const Context& ctx, db::Querier& q) {
  std::int64_t n = 0;
  auto r = q.QueryRow(ctx, "SELECT generation FROM memory_selection_generation").Scan(n);
  if (!r) return fail(r.error());
  return n;
}

// What the steps of memory_selection_generation above a snapshot's changed:
// the records (ids before and after), their source runs and the tombstones'
// scope keys. complete is false when some step left no row (trimmed, or the
// counter moved by hand): then nothing tells which records it touched.
struct Changes {
  bool complete = true;
  std::unordered_set<std::string> ids;
  std::unordered_set<std::string> runs;
  std::unordered_set<std::string> tombstone_keys;
};

Result<Changes> changes_since(const Context& ctx, db::Querier& q, std::int64_t from, std::int64_t to) {
  Changes out;
  auto rows = q.Query(ctx,
                      "SELECT generation, coalesce(memory_id, ''), coalesce(run_id, ''), scope_key "
                      "FROM memory_selection_changes WHERE generation > $1 AND generation <= $2",
                      {from, to});
  if (!rows) return fail(rows.error());
  std::unordered_set<std::int64_t> steps;
  while (rows->Next()) {
    std::int64_t generation = 0;
    std::string id, run;
    std::optional<std::string> key;
    if (auto r = rows->Scan(generation, id, run, key); !r) return fail(r.error());
    steps.insert(generation);
    if (!id.empty()) out.ids.insert(std::move(id));
    if (!run.empty()) out.runs.insert(std::move(run));
    if (key) out.tombstone_keys.insert(std::move(*key));
  }
  if (auto r = rows->Err(); !r) return fail(r.error());
  out.complete = static_cast<std::int64_t>(steps.size()) == to - from;
  return out;
}

// The import in two steps: plan reads and decides on a read snapshot,
// before the write; write then inserts what plan chose. When anything a
// selection reads changed in between, write selects again, inside the
// write and against the live rows, the records those changes can decide
// differently (every record when it cannot tell which).
class Importer {
 public:
  Importer(Archive& a, const std::map<std::string, std::string>& mapping) : a_(a), mapping_(mapping) {}

  Result<void> plan(const Context& ctx, db::Querier& q) {
    ctx_ = &ctx;
    q_ = &q;
    auto generation = selection_generation(ctx, q);
    if (!generation) return fail(generation.error());
    generation_ = *generation;
    if (auto r = map_projects(); !r) return fail(r.error());
    if (auto r = map_rows(); !r) return fail(r.error());
    for (Row& row : a_.tombstones) RedactRow(row);
    if (auto r = prepare_records(); !r) return fail(r.error());
    // The archive's tombstones count as they will once inserted.
    auto tombstones = load_tombstones();
    if (!tombstones) return fail(tombstones.error());
    for (const Row& row : a_.tombstones) {
      const std::string* key = text_of(row, "scope_key");
      const std::string* hash = text_of(row, "text_hash");
      const std::string* tokens = text_of(row, "tokens");
      if (key != nullptr && hash != nullptr && tokens != nullptr) tombstones->Add(*key, *hash, *tokens);
    }
    return select(*tombstones, nullptr, nullptr);
  }

  Result<ImportResult> write(const Context& ctx, db::Tx& tx) {
    ctx_ = &ctx;
    q_ = &tx;
    tx_ = &tx;
    auto generation = selection_generation(ctx, tx);
    if (!generation) return fail(generation.error());
    const bool replan = *generation != generation_;
    // A project may have been removed since the plan.
    if (auto r = check_projects(); !r) return fail(r.error());
    if (auto r = tx.Exec(ctx, "UPDATE write_context SET applying=1"); !r) return fail(r.error());
    if (auto r = tx.Exec(ctx, "PRAGMA defer_foreign_keys=ON"); !r) return fail(r.error());
    for (const Row& row : a_.tombstones) {
      if (auto r = insert(kTombstones, row); !r) return fail(flushed(r.error()));
    }
    if (auto r = flush(); !r) return fail(r.error());
    if (replan) {
      auto changes = changes_since(ctx, tx, generation_, *generation);
      if (!changes) return fail(changes.error());
      // The tombstones are read once, after the archive's own went in:
      // nothing below adds one.
      auto tombstones = load_tombstones();
      if (!tombstones) return fail(tombstones.error());
      auto again = affected(*changes, *tombstones);
      if (!again) return fail(again.error());
      if (auto r = select(*tombstones, &tx, &*again); !r) return fail(r.error());
    } else {
      reselected_ = 0;
      for (std::size_t i = 0; i < sel_.size(); ++i) {
        if (!sel_[i].repeats) continue;
        if (auto r = writepolicy::ReinforceDuplicate(ctx, tx, *sel_[i].repeats, records_[i]); !r) {
          return fail(r.error());
        }
      }
    }
    ImportResult out;
    if (auto r = tx.Exec(ctx, "UPDATE memory_index_bulk SET active=1"); !r) return fail(r.error());
    if (auto r = write_records(out); !r) return fail(flushed(r.error()));
    if (auto r = flush(); !r) return fail(r.error());
    if (auto r = index_records(); !r) return fail(r.error());
    if (auto r = write_history(); !r) return fail(flushed(r.error()));
    if (auto r = flush(); !r) return fail(r.error());
    if (auto r = use_evidence(); !r) return fail(r.error());
    return out;
  }

  // How many records the last write selected again.
  std::size_t reselected() const { return reselected_; }

 private:
  Result<bool> project_live(const std::string& id) {
    std::int64_t n = 0;
    auto r = q_->QueryRow(*ctx_, "SELECT count(*) FROM projects WHERE id = $1 AND removed_at IS NULL", {id}).Scan(n);
    if (!r) return fail(r.error());
    return n > 0;
  }

  Result<void> map_projects() {
    for (const Project& p : a_.projects) {
      if (p.id.empty()) return fail(invalid("project without id"));
      auto it = mapping_.find(p.id);
      const std::string target = it != mapping_.end() ? it->second : p.id;
      auto live = project_live(target);
      if (!live) return fail(live.error());
      if (!*live) return fail(Error(ErrProjectRequired).with_message(std::string(ErrProjectRequired.text) + ": " + p.id));
      targets_[p.id] = target;
    }
    return {};
  }

  Result<void> check_projects() {
    for (const auto& [id, target] : targets_) {
      auto live = project_live(target);
      if (!live) return fail(live.error());
      if (!*live) return fail(Error(ErrProjectRequired).with_message(std::string(ErrProjectRequired.text) + ": " + id));
    }
    return {};
  }

  // Replaces the archive project named by row's member with its target.
  Result<void> retarget(Row& row, std::string_view member) {
    const std::string* id = text_of(row, member);
    if (id == nullptr) return fail(ErrProjectRequired);
    auto it = targets_.find(*id);
    if (it == targets_.end()) return fail(ErrProjectRequired);
    row[std::string(member)] = Value::String(it->second);
    return {};
  }

  Result<void> map_rows() {
    for (Row& row : a_.records) {
      const std::string* scope = text_of(row, "scope");
      if (scope != nullptr && *scope == "project") {
        if (auto r = retarget(row, "project_id"); !r) return r;
      }
    }
    for (Row& row : a_.tombstones) {
      const std::string* key = text_of(row, "scope_key");
      if (key != nullptr && !key->empty()) {
        if (auto r = retarget(row, "scope_key"); !r) return r;
      }
    }
    for (Row& row : a_.file_fingerprints) {
      if (auto r = retarget(row, "project_id"); !r) return r;
    }
    return {};
  }

  Result<bool> exists(std::string_view sql, const std::string& id) {
    std::int64_t n = 0;
    auto r = q_->QueryRow(*ctx_, sql, {id}).Scan(n);
    if (!r) return fail(r.error());
    return n > 0;
  }

  // Redacts and checks every record, and reads what a selection weighs.
  Result<void> prepare_records() {
    records_.reserve(a_.records.size());
    for (Row& row : a_.records) {
      RedactRow(row);
      const std::string* id = text_of(row, "id");
      if (id == nullptr || id->empty()) return fail(invalid("record without id"));
      if (!index_.emplace(*id, records_.size()).second) return fail(invalid("record " + *id + " repeated"));
      const std::string* text = text_of(row, "text");
      if (text == nullptr || text->empty() || code_points(*text) > kMaxTextChars) {
        return fail(invalid("record " + *id + " text"));
      }
      store::Memory m;
      m.ID = *id;
      m.Scope = opt_text(row, "scope").value_or("");
      m.ProjectID = opt_text(row, "project_id");
      m.Kind = opt_text(row, "kind").value_or("");
      m.Text = *text;
      m.Status = opt_text(row, "status").value_or("");
      m.Origin = opt_text(row, "origin").value_or("");
      m.SourceRunID = opt_text(row, "source_run_id");
      m.StatedBy = opt_text(row, "stated_by");
      records_.push_back(std::move(m));
    }
    return {};
  }

  Result<writepolicy::Tombstones> load_tombstones() {
    std::set<std::string> keys;
    for (const store::Memory& m : records_) keys.insert(m.ProjectID.value_or(""));
    return writepolicy::Tombstones::Load(*ctx_, *q_, {keys.begin(), keys.end()});
  }

  // Which records the changes since the snapshot can decide differently
  // (all of them when the changes are not all known). A record's selection
  // reads its scope's tombstones, whether its id is taken, and the records
  // of its place that repeat it: by the same normalized text or by tokens at
  // the overlap, and, for a repeat said by the same run, the other records
  // of that run. A changed record can only make itself the repeat of an
  // archive record it repeats now; a record it no longer repeats was either
  // the one chosen (its id is among the changed) or not chosen at all.
  Result<std::vector<bool>> affected(const Changes& changes, const writepolicy::Tombstones& tombstones) {
    std::vector<bool> out(records_.size(), true);
    if (!changes.complete) return out;
    // The changed records as they are now, weighed as tombstones are: equal
    // fingerprint or tokens at the overlap, within the project.
    writepolicy::Tombstones changed;
    if (!changes.ids.empty()) {
      std::vector<std::string> ids(changes.ids.begin(), changes.ids.end());
      auto rows = q_->Query(*ctx_,
                            "SELECT coalesce(project_id, ''), text, tokens FROM memories "
                            "WHERE id IN (SELECT value FROM json_each($1))",
                            {db::sqlite::Array(ids)});
      if (!rows) return fail(rows.error());
      while (rows->Next()) {
        std::string key, text, tokens;
        if (auto r = rows->Scan(key, text, tokens); !r) return fail(r.error());
        changed.Add(key, memory::safety::Fingerprint(text), tokens);
      }
      if (auto r = rows->Err(); !r) return fail(r.error());
    }
    for (std::size_t i = 0; i < records_.size(); ++i) {
      const store::Memory& m = records_[i];
      const Selection& s = sel_[i];
      bool again = false;
      if (changes.tombstone_keys.contains(m.ProjectID.value_or(""))) {
        again = tombstones.Deleted(m) != s.target.empty();
      }
      if (!again && !s.target.empty()) {
        again = changes.ids.contains(m.ID) || changes.ids.contains(s.target) ||
                (m.SourceRunID && changes.runs.contains(*m.SourceRunID)) || changed.Deleted(m);
      }
      out[i] = again;
    }
    return out;
  }

  // Every selection is decided before any record is written, so two new
  // records of one archive never count as each other's duplicates. A
  // duplicate's record is reinforced at once inside a write (tx), else
  // remembered for the write. Inside a write only the records marked in
  // again are selected anew; the others keep the plan's selection.
  Result<void> select(const writepolicy::Tombstones& tombstones, db::Tx* tx, const std::vector<bool>* again) {
    if (tx == nullptr) sel_.assign(records_.size(), Selection{});
    reselected_ = 0;
    for (std::size_t i = 0; i < records_.size(); ++i) {
      const store::Memory& m = records_[i];
      if (tx != nullptr && again != nullptr && !(*again)[i]) {
        if (!sel_[i].repeats) continue;
        if (auto r = writepolicy::ReinforceDuplicate(*ctx_, *tx, *sel_[i].repeats, m); !r) return fail(r.error());
        continue;
      }
      if (tx != nullptr) {
        sel_[i] = Selection{};
        ++reselected_;
      }
      if (tombstones.Deleted(m)) continue;  // dropped: no target, not added
      auto known = exists("SELECT count(*) FROM memories WHERE id = $1", m.ID);
      if (!known) return fail(known.error());
      if (*known) {
        sel_[i].target = m.ID;
        continue;
      }
      auto dup = writepolicy::Duplicate(*ctx_, *q_, m);
      if (dup) {
        sel_[i].target = dup->ID;
        if (tx == nullptr) {
          sel_[i].repeats = std::move(*dup);
          continue;
        }
        if (auto r = writepolicy::ReinforceDuplicate(*ctx_, *tx, *dup, m); !r) return fail(r.error());
        continue;
      }
      if (!dup.error().is(db::ErrNoRows)) return fail(dup.error());
      sel_[i].target = m.ID;
      sel_[i].add = true;
    }
    return {};
  }

  // An id of an archive record gives its target (empty when it was dropped);
  // any other id must name a record the database holds.
  Result<std::string> resolve(const std::string& ref) {
    if (auto it = index_.find(ref); it != index_.end()) return sel_[it->second].target;
    auto known = exists("SELECT count(*) FROM memories WHERE id = $1", ref);
    if (!known) return fail(known.error());
    if (!*known) return fail(Error(ErrReference).with_message(std::string(ErrReference.text) + ": " + ref));
    return ref;
  }

  Result<void> write_records(ImportResult& out) {
    for (std::size_t i = 0; i < a_.records.size(); ++i) {
      if (!sel_[i].add) {
        ++out.skipped;
        continue;
      }
      Row& row = a_.records[i];
      if (auto it = row.find("superseded_by"); it != row.end() && it->second.is_string() && !it->second.text.empty()) {
        const std::string ref = it->second.text;
        it->second = Value::Null();
        auto target = resolve(ref);
        if (!target) return fail(target.error());
        if (!target->empty()) it->second = Value::String(*target);
      }
      // The normalized text as the database keeps it: given, the row is not
      // written a second time to set it.
      row["text_key"] = Value::String(memory::safety::Normalize(row.at("text").text));
      if (auto r = insert(kMemories, row); !r) return r;
      ++out.imported;
    }
    return {};
  }

  // The full-text and word rows of the added records, as the insert
  // triggers write them one record at a time (those are off while the
  // records go in), and the word counts in one step per word. The flag is
  // cleared at once: every later write of the import, and the reinforced
  // records' own triggers, keep the rows one at a time.
  Result<void> index_records() {
    std::vector<std::string> added;
    for (const Selection& s : sel_) {
      if (s.add) added.push_back(s.target);
    }
    const db::Arg ids = db::sqlite::Array(added);
    if (!added.empty()) {
      auto fts = tx_->Exec(*ctx_, kIndexFullText, {ids});
      if (!fts) return fail(fts.error().wrap("memories_fts"));
      auto words = tx_->Exec(*ctx_, kIndexWords, {ids});
      if (!words) return fail(words.error().wrap("memory_tokens"));
      auto docs = tx_->Exec(*ctx_, kIndexWordCounts, {ids});
      if (!docs) return fail(docs.error().wrap("memory_token_docs"));
    }
    if (auto r = tx_->Exec(*ctx_, "UPDATE memory_index_bulk SET active=0"); !r) return fail(r.error());
    return {};
  }

  // The selection of the archive record a history row belongs to.
  Result<const Selection*> owner(Row& row, std::string_view member) {
    const std::string* id = text_of(row, member);
    if (id == nullptr) return fail(invalid(std::string(member) + " missing"));
    auto it = index_.find(*id);
    if (it == index_.end()) return fail(invalid(std::string(member) + " " + *id + " is not an archive record"));
    const Selection* s = &sel_[it->second];
    if (s->add) row[std::string(member)] = Value::String(s->target);
    return s;
  }

  Result<void> write_history() {
    for (const Table* t : {&kRevisions, &kLinks, &kSettings, &kReinforcements, &kUses, &kUsageSignals, &kFingerprints}) {
      for (Row& row : a_.*(t->rows)) {
        RedactRow(row);
        if (t == &kSettings) {
          const std::string* key = text_of(row, "key");
          if (key == nullptr || !key->starts_with("memory_")) return fail(invalid("setting outside memory"));
          auto v = row.find("value");
          if (!valid_setting(*key, v == row.end() ? nullptr : &v->second)) return fail(invalid("setting " + *key));
          if (auto r = insert(*t, row); !r) return r;
          continue;
        }
        auto own = owner(row, t == &kLinks ? "from_memory" : "memory_id");
        if (!own) return fail(own.error());
        if (!(*own)->add) continue;
        if (t == &kLinks) {
          auto keep = prepare_link(row);
          if (!keep) return fail(keep.error());
          if (!*keep) continue;
        }
        if (t == &kFingerprints) {
          const std::string* path = text_of(row, "path");
          if (path == nullptr || !clean_relative(*path)) return fail(invalid("fingerprint path"));
        }
        if (auto r = insert(*t, row); !r) return r;
      }
    }
    return {};
  }

  // A link keeps its id unless the database already uses it; a link to a
  // record follows that record's target and is left out when it was dropped.
  Result<bool> prepare_link(Row& row) {
    if (auto it = row.find("id"); it != row.end() && !it->second.is_null()) {
      // Whether the id is taken counts the links queued before this one.
      if (auto r = flush(); !r) return fail(r.error());
      auto taken = exists("SELECT count(*) FROM memory_links WHERE id = $1", it->second.text);
      if (!taken) return fail(taken.error());
      if (*taken) it->second = Value::Null();
    }
    const std::string* type = text_of(row, "to_type");
    if (type == nullptr || *type != "memory") return true;
    const std::string* ref = text_of(row, "to_ref");
    if (ref == nullptr) return true;
    auto target = resolve(*ref);
    if (!target) return fail(target.error());
    if (target->empty()) return false;
    row["to_ref"] = Value::String(*target);
    return true;
  }

  // Use evidence is the importing database's own: last use follows the
  // imported usage signals, whatever the archive said.
  Result<void> use_evidence() {
    std::vector<std::string> added;
    for (const Selection& s : sel_) {
      if (s.add) added.push_back(s.target);
    }
    if (added.empty()) return {};
    auto r = tx_->Exec(*ctx_,
                      "UPDATE memories SET last_used_at = (SELECT max(s.at) FROM memory_usage_signals s "
                      "WHERE s.memory_id = memories.id AND coalesce(s.file_state, '') = '') "
                      "WHERE id IN (SELECT value FROM json_each($1))",
                      {db::sqlite::Array(added)});
    if (!r) return fail(r.error());
    return {};
  }

  Result<const std::vector<std::string>*> columns(const Table& t) {
    auto it = columns_.find(std::string(t.name));
    if (it != columns_.end()) return &it->second;
    auto cols = stored_columns(*ctx_, *tx_, t.name);
    if (!cols) return fail(cols.error());
    return &columns_.emplace(std::string(t.name), std::move(*cols)).first->second;
  }

  // Queues one row for an insert with the row's members as double-quoted
  // column names, in ascending order, and one parameter per value. Rows of
  // one table with the same members go in together, in their order; another
  // table or other members write the queued rows first.
  Result<void> insert(const Table& t, const Row& row) {
    if (row.empty()) return fail(invalid(std::string(t.name) + " row without members"));
    auto cols = columns(t);
    if (!cols) return fail(cols.error());
    for (const auto& [name, value] : row) {
      if (std::find((*cols)->begin(), (*cols)->end(), name) == (*cols)->end()) {
        return fail(invalid(std::string(t.name) + " has no column " + name));
      }
    }
    const bool same = pending_.table == &t && pending_.rows < kInsertBatch &&
                      std::equal(row.begin(), row.end(), pending_.names.begin(), pending_.names.end(),
                                 [](const auto& member, const std::string& name) { return member.first == name; });
    if (!same) {
      if (auto r = flush(); !r) return r;
      pending_.table = &t;
      for (const auto& member : row) pending_.names.push_back(member.first);
    }
    for (const auto& member : row) pending_.args.push_back(arg_of(member.second));
    ++pending_.rows;
    return {};
  }

  // Writes the queued rows in one statement.
  Result<void> flush() {
    if (pending_.rows == 0) return {};
    const Table& t = *pending_.table;
    std::string names;
    for (const std::string& name : pending_.names) {
      if (!names.empty()) names += ',';
      names += quote_name(name);
    }
    // Bare placeholders, each taking the argument of its position: binding
    // a numbered one looks its name up among all of the statement's, which
    // for the up to a thousand values of one statement cost as much as the
    // inserts themselves.
    std::string sql = "INSERT INTO " + quote_name(t.name) + " (" + names + ") VALUES ";
    for (std::size_t i = 0; i < pending_.rows; ++i) {
      sql += i == 0 ? "(" : ",(";
      for (std::size_t j = 0; j < pending_.names.size(); ++j) {
        if (j > 0) sql += ',';
        sql += '?';
      }
      sql += ')';
    }
    if (&t == &kSettings) sql += " ON CONFLICT(key) DO UPDATE SET value=excluded.value,updated_at=excluded.updated_at";
    if (&t == &kTombstones) {
      sql += " ON CONFLICT(scope_key,text_hash) DO UPDATE SET deleted_at=max(deleted_at,excluded.deleted_at)";
    }
    const std::vector<db::Arg> args = std::move(pending_.args);
    pending_ = {};
    auto r = tx_->Exec(*ctx_, sql, db::Args(args.data(), args.size()));
    if (!r) return fail(r.error().wrap(std::string(t.name)));
    return {};
  }

  // err, unless the rows queued before it fail to go in: the import then
  // fails as it would have had every row been written at once.
  Error flushed(Error err) {
    if (auto r = flush(); !r) return r.error();
    return err;
  }

  const Context* ctx_ = nullptr;
  db::Querier* q_ = nullptr;  // reads: the snapshot's, then the write's
  db::Tx* tx_ = nullptr;
  Archive& a_;
  const std::map<std::string, std::string>& mapping_;
  std::int64_t generation_ = 0;  // memory_selection_generation as plan read it
  std::size_t reselected_ = 0;
  std::map<std::string, std::string> targets_;       // archive project -> local project
  std::unordered_map<std::string, std::size_t> index_;  // archive record id -> position
  std::vector<store::Memory> records_;                  // as the selection weighs them, in archive order
  std::vector<Selection> sel_;
  std::map<std::string, std::vector<std::string>> columns_;
  struct {
    const Table* table = nullptr;
    std::vector<std::string> names;
    std::vector<db::Arg> args;
    std::size_t rows = 0;
  } pending_;
};

}  // namespace

Result<Archive> ExportFrom(const Context& ctx, db::Querier& q, const std::string& project) {
  Archive a;
  for (const Table* t : kTables) {
    auto rows = export_table(ctx, q, *t, project);
    if (!rows) return fail(rows.error());
    a.*(t->rows) = std::move(*rows);
  }
  auto rows = q.Query(ctx, kProjects, {project});
  if (!rows) return fail(rows.error());
  while (rows->Next()) {
    Project p;
    if (auto r = rows->Scan(p.id, p.name); !r) return fail(r.error());
    p.name = memory::safety::Redact(p.name);
    a.projects.push_back(std::move(p));
  }
  if (auto r = rows->Err(); !r) return fail(r.error());
  a.schema_version = Value::Number(std::string(kSchemaVersion));
  return a;
}

Result<ImportResult> Import(const Context& ctx, db::DB& db, const Request& req, const std::function<void()>& between) {
  if (!req.archive.schema_version.is_number() || req.archive.schema_version.text != kSchemaVersion) {
    return fail(ErrVersion);
  }
  const Archive& a = req.archive;
  const std::size_t rows = a.records.size() + a.revisions.size() + a.links.size() + a.tombstones.size() +
                           a.settings.size() + a.reinforcements.size() + a.uses.size() + a.usage_signals.size() +
                           a.file_fingerprints.size();
  if (a.records.size() > kMaxImportRecords || rows > kMaxImportRows) return fail(ErrTooLarge);
  // The import rewrites ids and redacts in place: on a copy, so the caller's
  // archive stays as it was.
  Archive copy = req.archive;
  Importer im(copy, req.projects);
  // What the database already holds is weighed on a read snapshot, beside
  // every other write; the write itself then only inserts.
  if (auto r = db.Snapshot(ctx, [&](db::Querier& q) { return im.plan(ctx, q); }); !r) return fail(r.error());
  if (between) between();
  ImportResult out;
  // A change write: the triggers queue every imported record for the link
  // refresh, and the committed change wakes the link worker.
  auto w = db.ChangeRecords(ctx, [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    auto r = im.write(wctx, tx);
    if (!r) return fail(r.error());
    out = *r;
    return {};
  });
  if (!w) return fail(w.error());
  out.selected_again = im.reselected() > 0;
  out.records_selected_again = static_cast<std::int64_t>(im.reselected());
  return out;
}

Result<ImportResult> Import(const Context& ctx, db::DB& db, const Request& req) {
  return Import(ctx, db, req, nullptr);
}

Result<Archive> Service::Export(const Context& ctx, const std::string& project) {
  if (!project.empty()) {
    std::int64_t n = 0;
    auto r = db_.QueryRow(ctx, "SELECT count(*) FROM projects WHERE id = $1 AND removed_at IS NULL", {project}).Scan(n);
    if (!r) return fail(r.error());
    if (n == 0) return fail(store::ErrProjectNotFound);
  }
  return memorytransfer::Export(ctx, db_, project);
}

Result<ImportResult> Service::Import(const Context& ctx, const Request& req) {
  return memorytransfer::Import(ctx, db_, req);
}

}  // namespace morvalix::memorytransfer
