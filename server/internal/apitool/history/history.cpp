/*
 * Turns finished requests into runs, keeps them in the api_runs table and reads them back. NewRun
 * copies a result into a run and masks it before it leaves; SaveAll stores the run as one JSON
 * document, trims old runs and appends change events in the same write. List and Latest cut the
 * result out of the document in SQL, so their runs have none, while Get returns the document
 * whole. The writers and read_run must agree on member names, since stored documents come back
 * through them. TestList joins the requests that have expectations with the latest runs by key.
 */
#include "server/internal/apitool/history/history.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/ids/ids.h"
#include "common/jsonread/parse.h"
#include "common/jsonread/reader.h"
#include "server/internal/apitool/env/env.h"
#include "server/internal/store/db/collect.h"
#include "server/internal/store/eventstore/store.h"

namespace morvalix::apitool::history {
namespace {

using jsonread::Null;
using jsonread::ObjectReader;
using jsonread::Unknown;

// Leaves the member out when empty. On the way back text gives "" for an absent member, so the
// value survives the round trip; int_if and number pair up the same way for 0.
void text_if(json::Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.member(key, v);
}

void int_if(json::Writer& w, std::string_view key, std::int64_t v) {
  if (v != 0) w.member(key, v);
}

// The array is written even with no items, so readers get [] and not an absent member.
template <class T>
void list(json::Writer& w, std::string_view key, const std::vector<T>& items) {
  w.key(key).begin_array();
  for (const auto& item : items) write(w, item);
  w.end_array();
}

std::string text(ObjectReader& r, std::string_view key) { return r.get_or<std::string>(key, "", Null::absent); }

std::int64_t number(ObjectReader& r, std::string_view key) {
  return r.get_or<std::int64_t>(key, 0, Null::absent);
}

morvalix::Result<Initiator> read_initiator(const json::Ordered& v) {
  ObjectReader r(v, "initiator", Unknown::ignore);
  Initiator i{text(r, "kind"), text(r, "thread_id")};
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  return i;
}

morvalix::Result<Run> read_run_value(const json::Ordered& v) {
  ObjectReader r(v, "api run", Unknown::ignore);
  Run run;
  run.id = text(r, "run_id");
  run.project_id = text(r, "project_id");
  run.key = text(r, "key");
  run.request_id = text(r, "request_id");
  run.file = text(r, "file");
  run.title = text(r, "title");
  run.name = text(r, "name");
  run.method = text(r, "method");
  run.env = text(r, "env");
  run.state = text(r, "state");
  run.status = number(r, "status");
  run.ms = number(r, "ms");
  run.code = text(r, "code");
  run.passed = number(r, "passed");
  run.total = number(r, "total");
  const std::string started = text(r, "started_at");
  run.initiator = r.record("initiator", read_initiator).value_or(Initiator{});
  run.result = r.record("result", apitool::read_result);
  // text and number return plain values, so a member that could not be read shows up here and not
  // at its own line. started_at is parsed after this, so a read error is reported ahead of a time
  // error.
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  auto t = timefmt::parse_rfc3339(started);
  if (!t) return fail(t.error().wrap("api run started_at"));
  run.started_at = *t;
  return run;
}

std::string encode(const Run& run) {
  json::Writer w;
  write(w, run);
  return w.take();
}

// Runs whose stored documents had their result removed by the query.
morvalix::Result<std::vector<Run>> runs_of(morvalix::Result<store::db::Rows> rows) {
  auto docs = store::db::CollectRows(std::move(rows), store::db::RowToValue<std::string>);
  if (!docs) return fail(docs.error());
  std::vector<Run> out;
  out.reserve(docs->size());
  for (const std::string& d : *docs) {
    auto run = read_run(d);
    // One document that cannot be read fails the whole list; none is skipped.
    if (!run) return fail(run.error());
    out.push_back(std::move(*run));
  }
  return out;
}

}  // namespace

namespace {

// Every member of the run but its result, the object left open.
void write_head(json::Writer& w, const Run& v) {
  // write and SaveAll both build on this: the first may add the result before it closes the
  // object, the second closes it at once. Members added here reach the event payload as well as
  // the stored document.
  w.begin_object().member("run_id", v.id).member("project_id", v.project_id).member("key", v.key);
  w.member("request_id", v.request_id).member("file", v.file).member("title", v.title);
  text_if(w, "name", v.name);
  w.member("method", v.method).member("env", v.env).member("state", v.state);
  int_if(w, "status", v.status);
  int_if(w, "ms", v.ms);
  text_if(w, "code", v.code);
  w.member("passed", v.passed).member("total", v.total);
  w.member("started_at", timefmt::rfc3339_nano(v.started_at));
  w.key("initiator");
  apitool::write(w, v.initiator);
}

}  // namespace

void write(json::Writer& w, const Run& v) {
  write_head(w, v);
  // The result must stay the last member, because SaveAll builds the same document by putting the
  // result in before the closing brace.
  if (v.result) {
    w.key("result");
    apitool::write(w, *v.result);
  }
  w.end_object();
}

void write(json::Writer& w, const Page& v) {
  w.begin_object();
  list(w, "runs", v.runs);
  w.member("offset", v.offset).member("limit", v.limit).member("has_more", v.has_more).end_object();
}

void write(json::Writer& w, const Test& v) {
  w.begin_object().member("id", v.id).member("key", v.key).member("file", v.file).member("index", v.index);
  w.member("title", v.title);
  text_if(w, "name", v.name);
  w.member("method", v.method).member("url", v.url).member("line", v.line).member("expects", v.expects);
  list(w, "latest", v.latest);
  w.end_object();
}

void write(json::Writer& w, const Tests& v) {
  w.begin_object();
  list(w, "tests", v.tests);
  w.key("envs").begin_array();
  for (const Env& e : v.envs) apitool::write(w, e);
  w.end_array();
  w.key("failures").begin_array();
  for (const Failure& f : v.failures) apitool::write(w, f);
  w.end_array();
  w.end_object();
}

morvalix::Result<Run> read_run(std::string_view json) {
  auto v = jsonread::parse(json, {.duplicates = jsonread::Duplicates::last_wins});
  if (!v) return fail(v.error().wrap("api run"));
  return read_run_value(*v);
}

apitool::Last Run::Last() const {
  return apitool::Last{.state = state, .status = status, .ms = ms, .env = env, .at = timefmt::utc_fixed(started_at, 0)};
}

// The key ties the runs of a request together over time: a.http::login by name, else by title,
// else a.http#2 by index. A changed name starts a new history, and a request known by index
// changes its key when its index moves. Requests of one file that share a name share a key.
std::string Key(const Summary& s) {
  if (!s.name.empty()) return s.file + "::" + s.name;
  if (!s.title.empty()) return s.file + "::" + s.title;
  return fmt::format("{}#{}", s.file, s.index);
}

morvalix::Result<Run> NewRun(const apitool::Result& result, const Meta& meta) {
  Run run;
  run.id = "ar_" + ids::newID();
  run.project_id = meta.project_id;
  run.key = Key(meta.request);
  run.request_id = meta.request.id;
  run.file = meta.request.file;
  run.title = meta.request.title;
  run.name = meta.request.name;
  run.method = meta.request.method;
  run.env = result.env;
  run.state = result.state;
  run.status = result.status;
  run.ms = result.ms;
  run.code = result.code;
  run.total = static_cast<std::int64_t>(result.expects.size());
  run.passed = std::count_if(result.expects.begin(), result.expects.end(), [](const Check& c) { return c.pass; });
  run.started_at = meta.started_at;
  run.initiator = meta.initiator;
  // The mask works on text, so with secrets the run goes out as JSON and is read back, a step that
  // can fail. SaveAll fills the table columns from the returned run, so they get masked values
  // too; masking the document alone at save time would miss them.
  run.result = result;
  // With nothing to hide the mask would give the same run back, at the cost
  // of a write and a read of its whole document.
  if (meta.secrets.empty()) return run;
  // Everything stored goes through the mask: the key and the URL may hold a
  // private value as well as the body.
  return read_run(env::MaskJSON(encode(run), meta.secrets));
}

Tests TestList(const std::vector<File>& files, const std::vector<Env>& envs, const std::vector<Failure>& failures,
               const LatestRuns& latest) {
  Tests out;
  out.envs = envs;
  out.failures = failures;
  for (const File& f : files) {
    for (const Summary& s : f.requests) {
      // A request without expectations checks nothing, so it is no test. The others keep the order
      // of files and requests.
      if (s.expects < 1) continue;
      Test t;
      t.id = s.id;
      t.key = Key(s);
      t.file = s.file;
      t.index = s.index;
      t.title = s.title;
      t.name = s.name;
      t.method = s.method;
      t.url = s.url;
      t.line = s.line;
      t.expects = s.expects;
      // Latest gives one run per environment under this key, newest first; a test with no runs
      // keeps an empty list.
      if (auto it = latest.find(t.key); it != latest.end()) t.latest = it->second;
      out.tests.push_back(std::move(t));
    }
  }
  return out;
}

contract::Envelope Announcement(const Announced& a) {
  contract::Envelope e;
  e.schema_version = 1;
  e.event_id = "api:" + ids::newID();
  e.occurred_at = contract::server_time(timefmt::now());
  e.project_id = a.project_id;
  e.type = "api.run_changed";
  e.payload = a.json;
  return e;
}

morvalix::Result<void> Store::Save(const Context& ctx, const Run& run) { return SaveAll(ctx, {run}); }

morvalix::Result<void> Store::SaveAll(const Context& ctx, const std::vector<Run>& runs) {
  if (runs.empty()) return {};
  // Each run is encoded once: the announcement is the stored document without
  // its result, which comes last, so the document is the announcement with
  // the result put in before the closing brace.
  std::vector<Announced> announced;
  std::vector<std::string> docs;
  announced.reserve(runs.size());
  docs.reserve(runs.size());
  for (const Run& run : runs) {
    json::Writer w;
    write_head(w, run);
    w.end_object();
    Announced& a = announced.emplace_back(Announced{.run_id = run.id, .project_id = run.project_id, .json = w.take()});
    std::string& doc = docs.emplace_back();
    if (run.result) {
      json::Writer r;
      apitool::write(r, *run.result);
      const std::string result = r.take();
      // The text put in before the result has 10 characters, and the brace taken off comes back at
      // the end, so the reserve is exact: {"a":1} of 7 and {} of 2 make the 19 of
      // {"a":1,"result":{}}.
      doc.reserve(a.json.size() + result.size() + 10);
      doc.append(a.json, 0, a.json.size() - 1).append(R"(,"result":)").append(result).push_back('}');
    } else {
      doc = a.json;
    }
  }
  // A test's history is trimmed once per group, after all its runs of the
  // group are in: the same rows go as when each run trims after its insert.
  std::vector<const Run*> tests;
  for (const Run& run : runs) {
    const bool seen = std::any_of(tests.begin(), tests.end(), [&](const Run* t) {
      return t->project_id == run.project_id && t->key == run.key && t->env == run.env;
    });
    if (!seen) tests.push_back(&run);
  }
  // Runs and their events are one write: an announced run is always stored,
  // a stored run always announced.
  std::vector<store::db::ChangeRecord> records;
  const auto save = [&](const Context& wctx, store::db::Tx& tx) -> morvalix::Result<void> {
    // save starts from an empty list, so a second run of it would not hand out records from a
    // first try.
    records.clear();
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const Run& run = runs[i];
      // The result column holds the whole run document, not the result alone. The columns beside
      // it repeat some members, so that queries can filter by test_key and env and sort by
      // started_at.
      auto in = tx.Exec(wctx,
                        "INSERT INTO api_runs(id, project_id, test_key, env, state, started_at, result) "
                        "VALUES ($1, $2, $3, $4, $5, $6, $7)",
                        {run.id, run.project_id, run.key, run.env, run.state, timefmt::utc_micro(run.started_at),
                         docs[i]});
      if (!in) return fail(in.error());
    }
    // With kKept at 3, say, and five runs, OFFSET 2 picks the third newest, and the two older ones
    // go. The id settles runs that started at the same moment, so the order is fixed.
    for (const Run* t : tests) {
      // The test's kKept-th newest run bounds what goes: a range of the
      // history index past it, deleted in place. With fewer runs the bound
      // is NULL and the range empty, so a test that has not filled its
      // history yet costs a walk of its few entries and nothing else.
      auto trim = tx.Exec(wctx,
                          "DELETE FROM api_runs WHERE project_id = $1 AND test_key = $2 AND env = $3 "
                          "AND (started_at, id) < (SELECT started_at, id FROM api_runs "
                          "WHERE project_id = $1 AND test_key = $2 AND env = $3 "
                          "ORDER BY started_at DESC, id DESC LIMIT 1 OFFSET $4)",
                          {t->project_id, t->key, t->env, kKept - 1});
      if (!trim) return fail(trim.error());
    }
    if (!announce_) return {};
    store::eventstore::Store events(db_);
    records.reserve(announced.size());
    for (const Announced& a : announced) {
      // The event store is given wctx and not tx, so wctx is its one link to this open write; ctx
      // in its place would break that link.
      auto rec = events.AppendChange(wctx, announce_(a));
      if (!rec) return fail(rec.error());
      if (*rec) records.push_back(std::move(**rec));
    }
    return {};
  };
  morvalix::Result<void> w;
  if (auto bus = announce_ ? db_.EventWriter() : nullptr) {
    // The bus's own write lane: the events take their cursors in order with
    // every other event and reach subscribers after the commit.
    w = bus->Write([&]() -> morvalix::Result<std::vector<store::db::ChangeRecord>> {
      if (auto r = db_.Write(ctx, save); !r) return fail(r.error());
      return std::move(records);
    });
  } else {
    // No bus: the events stay in the log for later readers.
    w = db_.Write(ctx, save);
  }
  if (!w) return fail(w.error().wrap("api_run_save"));
  return {};
}

morvalix::Result<Page> Store::List(const Context& ctx, const Query& q) {
  Page page;
  // 0 gives the default; other values are pulled into the range 1 to kMaxLimit, so -5 becomes 1.
  page.limit = q.limit == 0 ? kDefaultLimit : std::clamp<std::int64_t>(q.limit, 1, kMaxLimit);
  page.offset = std::max<std::int64_t>(q.offset, 0);
  // Asks for one row more than the page holds: at a limit of 20, 21 rows back mean that more
  // follow, and the extra one is dropped. An empty key or env switches its filter off.
  auto runs = runs_of(db_.Query(ctx,
                                "SELECT json_remove(result, '$.result') FROM api_runs WHERE project_id = $1 "
                                "AND ($2 = '' OR test_key = $2) AND ($3 = '' OR env = $3) "
                                "ORDER BY started_at DESC, id DESC LIMIT $4 OFFSET $5",
                                {q.project, q.key, q.env, page.limit + 1, page.offset}));
  if (!runs) return fail(runs.error());
  if (static_cast<std::int64_t>(runs->size()) > page.limit) {
    page.has_more = true;
    runs->resize(static_cast<std::size_t>(page.limit));
  }
  page.runs = std::move(*runs);
  return page;
}

morvalix::Result<LatestRuns> Store::Latest(const Context& ctx, const std::string& project) {
  // Numbers the runs of each key and environment pair from the newest and keeps number 1. The
  // outer order is newest first too, so a key's list starts with the environment that ran last.
  auto runs = runs_of(db_.Query(ctx,
                                "SELECT doc FROM (SELECT json_remove(result, '$.result') AS doc, started_at, id, "
                                "row_number() OVER (PARTITION BY test_key, env ORDER BY started_at DESC, id DESC) AS n "
                                "FROM api_runs WHERE project_id = $1) WHERE n = 1 ORDER BY started_at DESC, id DESC",
                                {project}));
  if (!runs) return fail(runs.error());
  LatestRuns out;
  for (Run& r : *runs) out[r.key].push_back(std::move(r));
  return out;
}

morvalix::Result<Run> Store::Get(const Context& ctx, const std::string& project, const std::string& id) {
  // The project is part of the condition, so an id from another project counts as not found.
  auto doc = store::db::CollectExactlyOneRow(
      db_.Query(ctx, "SELECT result FROM api_runs WHERE project_id = $1 AND id = $2", {project, id}),
      store::db::RowToValue<std::string>);
  if (!doc) {
    if (doc.error().is(store::db::ErrNoRows)) return fail(make_error(ErrRunNotFound));
    return fail(doc.error().wrap("api_run_get"));
  }
  return read_run(*doc);
}

}  // namespace morvalix::apitool::history
