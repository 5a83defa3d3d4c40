/*
 * Checks the run history against a test database: how runs are built and masked, saved, trimmed,
 * paged, read back and announced. A case builds a run with NewRun from the fixed summary and
 * result below, stores it with Save or SaveAll, then compares what List, Latest, Get, plain SQL
 * and the recording bus give back. Expected values come from the runs the case itself made, so
 * ordering is tested through chosen start times and, where those tie, through the generated ids.
 * The key, masking and listing tests at the top level need no database.
 */
#include "server/internal/apitool/history/history.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <gtest/gtest.h>

#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::apitool::history {
namespace {

using store::testing::kCtx;
using store::testing::TestDB;
using namespace std::chrono_literals;

// The quarter second matters: a run's JSON has to keep it as .25Z, while Last() has to cut it down
// to the whole second.
const timefmt::Time kStart = *timefmt::parse_rfc3339("2026-12-19T05:00:00.250Z");

// With a name set, the history key is "api/requests.http::" plus that name, so tests that share a
// name share one history. The two expectations make the request count as a test in TestList.
Summary summary(const std::string& name, std::int64_t index = 0) {
  Summary s;
  s.id = "api/requests.http#" + std::to_string(index);
  s.file = "api/requests.http";
  s.index = index;
  s.title = "T " + name;
  s.name = name;
  s.method = "POST";
  s.url = "{{base}}/login";
  s.line = 1;
  s.end = 4;
  s.expects = 2;
  return s;
}

// One expectation holds and one fails whatever state is passed in, so a run built from this counts
// 1 passed of 2 even when its state is "pass". The same key text sits in the URL, a header, the
// body and a got value, the places where masking is checked.
apitool::Result result(const std::string& env, const std::string& state) {
  apitool::Result r;
  r.id = "api/requests.http#0";
  r.env = env;
  r.state = state;
  r.method = "POST";
  r.url = "http://127.0.0.1:9/login?key=s3cr3t-key";
  r.status = 200;
  r.ms = 12;
  r.headers = {{"Set-Cookie", "session=s3cr3t-key"}};
  r.body = R"({"token":"s3cr3t-key"})";
  r.expects = {{"status == 200", true, "200", "200"}, {"body.token == x", false, "x", "s3cr3t-key"}};
  return r;
}

// The envelope the server announces a run with.
contract::Envelope announcement(const Announced& a) {
  // The event id is derived from the run id, which lets a test find the event of a given run, or
  // refuse just that one, by its event_id.
  contract::Envelope e;
  e.schema_version = 1;
  e.event_id = "api:" + a.run_id;
  e.occurred_at = contract::server_time(kStart);
  e.project_id = a.project_id;
  e.type = "api.run_changed";
  e.payload = a.json;
  return e;
}

// Each test gets a fresh fixture, with its own database, bus and store, so counts over whole
// tables start from a known state.
class History : public ::testing::Test {
 protected:
  void SetUp() override {
    // A run is refused unless its project exists, so both projects go in before anything is saved.
    // The second one serves to show that reads stay within a project.
    db.exec("INSERT INTO projects(id, name) VALUES ('p1', 'one'), ('p2', 'two')");
    db->SetMemoryWriter(bus);
  }

  // Builds and saves one run, and returns it with its result still attached, for comparison with
  // what the store gives back. The checks are EXPECT because ASSERT can only be used in functions
  // returning void; if NewRun fails, an empty run is returned and nothing is saved.
  history::Run saved(const std::string& project, const std::string& name, const std::string& env, timefmt::Time at,
            const std::string& state = "pass") {
    Meta meta{.project_id = project, .request = summary(name), .initiator = {"user", ""}, .started_at = at,
              .secrets = {}};
    auto run = NewRun(result(env, state), meta);
    EXPECT_TRUE(run.has_value()) << run.error().message();
    if (!run) return history::Run{};
    auto ok = store.Save(kCtx, *run);
    EXPECT_TRUE(ok.has_value()) << ok.error().message();
    return *run;
  }

  // The runs the bus was handed to publish, each read back from its
  // envelope, so a test sees exactly what subscribers get. Each record is
  // the stored event of its run: same cursor, same envelope.
  std::vector<history::Run> emitted() {
    // Reads the bus's records without clearing them, so a test that wants just the later ones must
    // clear published first. A record that cannot be read fails the test and is left out of the
    // returned list.
    std::vector<history::Run> out;
    std::int64_t last = 0;
    for (const store::db::ChangeRecord& rec : bus->published) {
      EXPECT_EQ(rec.type, "api.run_changed");
      EXPECT_GT(rec.server_cursor, last) << "events are published in cursor order";
      // Cursors must rise strictly from above 0, so a record published twice or out of order fails
      // here.
      last = rec.server_cursor;
      EXPECT_TRUE(rec.appended.has_value()) << "the bus gets the envelope as appended";
      if (!rec.appended) continue;
      auto run = read_run(rec.appended->payload);
      EXPECT_TRUE(run.has_value()) << rec.appended->payload;
      if (!run) continue;
      // The -> operator of SQLite returns the payload as JSON text, which goes through the same
      // reader as the published one. Comparing the two re-encoded documents covers all the fields
      // that are written.
      auto stored = read_run(db.text("SELECT envelope -> '$.payload' FROM events WHERE cursor = $1", {rec.server_cursor}));
      EXPECT_TRUE(stored.has_value()) << "cursor " << rec.server_cursor;
      if (stored) {
        EXPECT_EQ(apitool::to_json(*stored), apitool::to_json(*run));
      }
      EXPECT_EQ(rec.appended->event_id, "api:" + run->id);
      EXPECT_EQ(rec.appended->type, "api.run_changed");
      EXPECT_EQ(rec.appended->project_id, run->project_id);
      EXPECT_EQ(rec.appended->server_cursor, rec.server_cursor);
      // The run is moved out last, because the checks above still read its id and project.
      out.push_back(std::move(*run));
    }
    return out;
  }

  // The order of these members matters: the store keeps a reference to the database, so db must be
  // constructed before it and destroyed after it.
  TestDB db;
  std::shared_ptr<store::testing::RecordingWriter> bus = std::make_shared<store::testing::RecordingWriter>();
  Store store{*db, announcement};
};

// Clears one field at a time to walk through the fallbacks: the name wins, then the title, then
// the index in the file.
TEST(HistoryKey, Table) {
  Summary s = summary("login", 3);
  EXPECT_EQ(Key(s), "api/requests.http::login");
  s.name.clear();
  EXPECT_EQ(Key(s), "api/requests.http::T login");
  s.title.clear();
  EXPECT_EQ(Key(s), "api/requests.http#3");
}

// The secret is also put in the request's name, so the key, which is built from the name, has to
// come out masked as well.
TEST(HistoryNewRun, FillsAndMasksEverything) {
  Meta meta{.project_id = "p1", .request = summary("login-s3cr3t-key"), .initiator = {"agent", "th-1"},
            .started_at = kStart, .secrets = {"s3cr3t-key"}};
  auto run = NewRun(result("dev", "fail"), meta);
  ASSERT_TRUE(run.has_value()) << run.error().message();
  // The id is the three characters of "ar_" followed by 26 from the base32 alphabet, 29 in all.
  // The search below starts at position 3 to skip the prefix, whose lowercase letters and
  // underscore are not in that alphabet.
  EXPECT_EQ(run->id.size(), 29u);
  EXPECT_TRUE(run->id.starts_with("ar_"));
  EXPECT_EQ(run->id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 3), std::string::npos);
  // The ten characters of the secret become six dots, so the mask does not show how long the
  // secret was.
  EXPECT_EQ(run->key, "api/requests.http::login-••••••");
  EXPECT_EQ(run->request_id, "api/requests.http#0");
  EXPECT_EQ(run->method, "POST");
  EXPECT_EQ(run->env, "dev");
  EXPECT_EQ(run->state, "fail");
  EXPECT_EQ(run->passed, 1);
  EXPECT_EQ(run->total, 2);
  EXPECT_EQ(run->started_at, kStart);
  EXPECT_EQ(run->initiator.thread_id, "th-1");
  ASSERT_TRUE(run->result.has_value());
  EXPECT_EQ(run->result->url, "http://127.0.0.1:9/login?key=••••••");
  EXPECT_EQ(run->result->headers.at(0).value, "session=••••••");
  EXPECT_EQ(run->result->body, R"({"token":"••••••"})");
  EXPECT_EQ(run->result->expects.at(1).got, "••••••");
  const std::string doc = apitool::to_json(*run);
  // Searches for just the start of the secret, so a value that was masked in part would be caught
  // too.
  EXPECT_EQ(doc.find("s3cr3t"), std::string::npos) << doc;
  // The trailing zero of .250 is dropped in the JSON, and Last() drops the fraction altogether.
  EXPECT_NE(doc.find(R"("started_at":"2026-12-19T05:00:00.25Z")"), std::string::npos) << doc;
  EXPECT_EQ(run->Last().at, "2026-12-19T05:00:00Z");
}

// The limit counts per test and environment. The 21st dev run pushes out dev[0], the oldest, while
// the prod run stays although it starts at the same moment as dev[0].
TEST_F(History, KeepsTheNewestTwentyPerTestAndEnvironment) {
  std::vector<history::Run> dev;
  for (int i = 0; i < 21; ++i) dev.push_back(saved("p1", "login", "dev", kStart + i * 1s));
  const history::Run prod = saved("p1", "login", "prod", kStart);
  EXPECT_EQ(db.count("SELECT count(*) FROM api_runs WHERE env = 'dev'"), 20);
  EXPECT_EQ(db.count("SELECT count(*) FROM api_runs WHERE id = $1", {dev[0].id}), 0);
  EXPECT_EQ(db.count("SELECT count(*) FROM api_runs WHERE id = $1", {dev[1].id}), 1);
  EXPECT_EQ(db.count("SELECT count(*) FROM api_runs WHERE env = 'prod'"), 1);
  // Every save is announced with its write, without the result.
  const std::vector<history::Run> announced = emitted();
  // 21 dev saves and one prod save give 22 events: trimming a run from the table does not take
  // back its announcement.
  ASSERT_EQ(announced.size(), 22u);
  EXPECT_EQ(announced.back().id, prod.id);
  EXPECT_FALSE(announced.back().result.has_value());
}

TEST_F(History, ListPagesNewestFirst) {
  // 108 runs over six tests, so a page can be full at its largest.
  std::vector<std::string> ids;
  // Each test gets 18 runs, under the limit of 20, so nothing is trimmed and all 108 remain. The
  // start t * 18 + i runs from 0 to 107 seconds without repeats, so ids lists the runs from oldest
  // to newest.
  for (int t = 0; t < 6; ++t) {
    for (int i = 0; i < 18; ++i) {
      ids.push_back(saved("p1", "t" + std::to_string(t), "dev", kStart + (t * 18 + i) * 1s).id);
    }
  }
  // This run is newer than all the others but belongs to p2. If the listing ignored the project,
  // it would come first on the first page.
  saved("p2", "t0", "dev", kStart + 1h);
  struct Case {
    std::int64_t limit, offset;
    std::size_t count;
    std::int64_t want_limit, want_offset;
    bool more;
  };
  // A limit of 0 means the default 20, 500 is cut to 100, and -5 is raised to 1; a negative offset
  // becomes 0. More runs follow only while offset plus count stays below 108: 98 + 10 and 8 + 100
  // reach the end exactly, 7 + 100 leaves one, and offset 99 has just 9 left.
  for (const Case& c : std::vector<Case>{{0, 0, 20, 20, 0, true},
                                         {500, 0, 100, 100, 0, true},
                                         {-5, 0, 1, 1, 0, true},
                                         {10, -3, 10, 10, 0, true},
                                         {10, 98, 10, 10, 98, false},
                                         {10, 99, 9, 10, 99, false},
                                         {100, 8, 100, 100, 8, false},
                                         {100, 7, 100, 100, 7, true}}) {
    SCOPED_TRACE(std::to_string(c.limit) + "/" + std::to_string(c.offset));
    auto page = store.List(kCtx, {.project = "p1", .limit = c.limit, .offset = c.offset});
    ASSERT_TRUE(page.has_value()) << page.error().message();
    // This must stop the case on a mismatch, since front() below needs a page with at least one
    // run.
    ASSERT_EQ(page->runs.size(), c.count);
    EXPECT_EQ(page->limit, c.want_limit);
    EXPECT_EQ(page->offset, c.want_offset);
    EXPECT_EQ(page->has_more, c.more);
    // Newest first means counting back from the end of ids: offset 0 is ids[107], and offset 98 is
    // ids[108 - 1 - 98], or ids[9].
    EXPECT_EQ(page->runs.front().id, ids[ids.size() - 1 - static_cast<std::size_t>(page->offset)]);
    for (const history::Run& r : page->runs) EXPECT_FALSE(r.result.has_value());
  }
  auto one_test = store.List(kCtx, {.project = "p1", .key = "api/requests.http::t2", .env = "dev", .limit = 100});
  ASSERT_TRUE(one_test.has_value());
  EXPECT_EQ(one_test->runs.size(), 18u);
  // A filter that matches nothing gives an empty page, not an error. Its JSON still has a runs
  // array and the limit in effect, 20, in place of the 0 that was asked for.
  auto other_env = store.List(kCtx, {.project = "p1", .env = "prod"});
  ASSERT_TRUE(other_env.has_value());
  EXPECT_TRUE(other_env->runs.empty());
  const std::string json = apitool::to_json(*other_env);
  EXPECT_EQ(json, R"({"runs":[],"offset":0,"limit":20,"has_more":false})");
}

// With equal start times the id decides, largest first. The set sorts the ids upwards, so reading
// it backwards gives the expected order, and Latest must break the tie the same way and pick the
// largest.
TEST_F(History, SameStartTimeOrdersByIdDescending) {
  std::set<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.insert(saved("p1", "login", "dev", kStart).id);
  auto page = store.List(kCtx, {.project = "p1"});
  ASSERT_TRUE(page.has_value());
  std::vector<std::string> got;
  for (const history::Run& r : page->runs) got.push_back(r.id);
  EXPECT_EQ(got, std::vector<std::string>(ids.rbegin(), ids.rend()));
  auto latest = store.Latest(kCtx, "p1");
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->at("api/requests.http::login").at(0).id, *ids.rbegin());
}

// The first dev run is replaced by the one two seconds later, so login has one entry per
// environment: dev at +2 s, then prod at +1 s. Saving prod after dev shows that the start time
// sets the order, not the order of the saves.
TEST_F(History, LatestAndGet) {
  saved("p1", "login", "dev", kStart);
  const history::Run dev = saved("p1", "login", "dev", kStart + 2s, "fail");
  const history::Run prod = saved("p1", "login", "prod", kStart + 1s);
  const history::Run me = saved("p1", "me", "dev", kStart + 3s);
  auto latest = store.Latest(kCtx, "p1");
  ASSERT_TRUE(latest.has_value()) << latest.error().message();
  ASSERT_EQ(latest->size(), 2u);
  const auto& login = latest->at("api/requests.http::login");
  ASSERT_EQ(login.size(), 2u);
  EXPECT_EQ(login[0].id, dev.id);
  EXPECT_EQ(login[1].id, prod.id);
  EXPECT_FALSE(login[0].result.has_value());
  EXPECT_EQ(latest->at("api/requests.http::me").at(0).id, me.id);
  // A project without runs gives an empty map, not an error.
  EXPECT_TRUE(store.Latest(kCtx, "p2")->empty());

  auto got = store.Get(kCtx, "p1", dev.id);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->result.has_value());
  // Get returns the whole run with its result, so its JSON must equal that of the run that was
  // saved.
  EXPECT_EQ(apitool::to_json(*got), apitool::to_json(dev));
  // An id that exists in another project and an id that exists nowhere must give the same error.
  // The second id is wrapped in std::string so that both pairs have one type, which the braced
  // list needs.
  for (const auto& [project, id] : {std::pair{"p2", dev.id}, std::pair{"p1", std::string("ar_missing")}}) {
    auto none = store.Get(kCtx, project, id);
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(none.error().is(ErrRunNotFound));
    EXPECT_EQ(as_error(none.error()).code, "api_run_not_found");
  }
}

TEST_F(History, SaveFailsWithoutItsProject) {
  Meta meta{.project_id = "nope", .request = summary("login"), .initiator = {"user", ""}, .started_at = kStart,
            .secrets = {}};
  // NewRun does not look the project up, so building the run succeeds and the refusal comes from
  // Save.
  auto run = NewRun(result("dev", "pass"), meta);
  ASSERT_TRUE(run.has_value());
  auto ok = store.Save(kCtx, *run);
  ASSERT_FALSE(ok.has_value());
  EXPECT_TRUE(ok.error().message().starts_with("api_run_save: ")) << ok.error().message();
  EXPECT_TRUE(bus->published.empty());
  EXPECT_EQ(db.count("SELECT count(*) FROM events WHERE type = 'api.run_changed'"), 0);
}

// Covers both outcomes of a group write: a full batch that goes in and is trimmed, and a batch
// with one bad run that leaves nothing behind.
TEST_F(History, SaveAllWritesEveryRunOrNone) {
  auto make = [](const std::string& project, const std::string& name, timefmt::Time at) {
    Meta meta{.project_id = project, .request = summary(name), .initiator = {"user", ""}, .started_at = at,
              .secrets = {}};
    auto run = NewRun(result("dev", "pass"), meta);
    EXPECT_TRUE(run.has_value());
    return run ? *run : history::Run{};
  };
  // 21 runs of one test in one write keep the newest 20, as 21 saves would.
  std::vector<history::Run> batch;
  for (int i = 0; i < 21; ++i) batch.push_back(make("p1", "login", kStart + i * 1s));
  batch.push_back(make("p1", "me", kStart));
  ASSERT_TRUE(store.SaveAll(kCtx, batch).has_value());
  EXPECT_EQ(db.count("SELECT count(*) FROM api_runs WHERE test_key = 'api/requests.http::login'"), 20);
  EXPECT_EQ(db.count("SELECT count(*) FROM api_runs WHERE id = $1", {batch[0].id}), 0);
  EXPECT_EQ(db.count("SELECT count(*) FROM api_runs WHERE test_key = 'api/requests.http::me'"), 1);
  const std::vector<history::Run> announced = emitted();
  // All 22 runs are announced, including batch[0], which the same write trimmed from the table.
  ASSERT_EQ(announced.size(), batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    EXPECT_EQ(announced[i].id, batch[i].id);
    EXPECT_FALSE(announced[i].result.has_value());
    // The stored document and the announcement are the run's own encodings,
    // with and without its result.
    // (The first was trimmed.)
    if (i > 0) {
      EXPECT_EQ(db.text("SELECT result FROM api_runs WHERE id = $1", {batch[i].id}), apitool::to_json(batch[i]));
    }
    // The announced run must equal the saved one in everything but the result, so the result is
    // taken off a copy before comparing.
    history::Run head = batch[i];
    head.result.reset();
    EXPECT_EQ(apitool::to_json(announced[i]), apitool::to_json(head));
  }

  // One run the database refuses takes the others of its write, and every
  // event, with it.
  bus->published.clear();
  // Counts the events left by the first batch, so the check at the end shows that the refused
  // write added none.
  const std::int64_t events = db.count("SELECT count(*) FROM events");
  // The valid run comes first, so the refusal of the second has to undo an insert that had already
  // worked.
  const std::vector<history::Run> refused{make("p2", "login", kStart), make("nope", "login", kStart)};
  auto ok = store.SaveAll(kCtx, refused);
  ASSERT_FALSE(ok.has_value());
  EXPECT_TRUE(ok.error().message().starts_with("api_run_save: ")) << ok.error().message();
  EXPECT_EQ(db.count("SELECT count(*) FROM api_runs WHERE project_id = 'p2'"), 0);
  EXPECT_TRUE(bus->published.empty());
  EXPECT_EQ(db.count("SELECT count(*) FROM events"), events);
}

// A write trims each test's history once, after all of its runs are in: each
// test and environment of the group keeps exactly its newest kKept, ordered
// by start and then identifier, whatever the group holds of others.
TEST_F(History, AGroupTrimsEachOfItsTestsToTheNewest) {
  struct Runs {
    std::string name;
    std::string env;
    int count;
    int step_ms;  // between consecutive starts; 0: all start together
  };
  struct Case {
    std::string what;
    std::vector<Runs> before;  // saved one by one, older than the group
    std::vector<Runs> group;   // saved in one write
  };
  // In the first case 10 + 25 runs leave the last 20 of the group. In the third, 8 older runs
  // share one start and 16 newer ones another, so all 16 stay with the 4 older runs of the highest
  // ids. In the last, the two login parts make 24, of which the first 4 go, and the 3 me runs
  // between them stay.
  const std::vector<Case> cases = {
      {"one test past its history within the group", {{"login", "dev", 10, 1}}, {{"login", "dev", 25, 1}}},
      {"several tests and environments",
       {{"login", "dev", 19, 1}, {"me", "dev", 20, 1}, {"login", "prod", 2, 1}},
       {{"login", "dev", 2, 1}, {"me", "dev", 1, 1}, {"orders", "dev", 1, 1}, {"login", "prod", 3, 1}}},
      {"runs that start together cross the boundary", {{"login", "dev", 8, 0}}, {{"login", "dev", 16, 0}}},
      {"a group that starts together past the history", {}, {{"login", "dev", 24, 0}}},
      {"a test interleaved with another", {}, {{"login", "dev", 12, 1}, {"me", "dev", 3, 1}, {"login", "dev", 12, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases reuse the same test names, so runs left from one case would count towards the
    // histories of the next.
    db.exec("DELETE FROM api_runs");
    // Each (test, environment) with every run it was given, to pick the
    // newest of by the history's own order.
    std::map<std::pair<std::string, std::string>, std::vector<std::pair<std::string, std::string>>> all;
    // One clock runs through the whole case and never goes back, which makes the group newer than
    // the runs saved before it.
    timefmt::Time at = kStart;
    auto make = [&](const Runs& r, int i) {
      // With a step of 0 the clock moves once, by 1 ms, at the first run of the entry, and the
      // rest share that start. The entry is still later than the one before it.
      if (r.step_ms > 0 || i == 0) at += std::chrono::milliseconds(std::max(r.step_ms, 1));
      Meta meta{.project_id = "p1", .request = summary(r.name), .initiator = {"user", ""}, .started_at = at,
                .secrets = {}};
      auto run = NewRun(result(r.env, "pass"), meta);
      EXPECT_TRUE(run.has_value());
      if (!run) return history::Run{};
      // Records the start as text and then the id, so comparing pairs orders runs by start and
      // breaks ties by id.
      all[{run->key, r.env}].emplace_back(timefmt::utc_micro(at), run->id);
      return *run;
    };
    for (const Runs& r : c.before) {
      for (int i = 0; i < r.count; ++i) ASSERT_TRUE(store.Save(kCtx, make(r, i)).has_value());
    }
    std::vector<history::Run> group;
    for (const Runs& r : c.group) {
      for (int i = 0; i < r.count; ++i) group.push_back(make(r, i));
    }
    ASSERT_TRUE(store.SaveAll(kCtx, group).has_value());
    for (auto& [test, runs] : all) {
      // Sorts newest first, so cutting the list to kKept leaves the runs that should survive. A
      // history shorter than that is kept whole, which the min ensures: resize would otherwise pad
      // it with empty pairs.
      std::sort(runs.begin(), runs.end(), std::greater<>());
      runs.resize(std::min<std::size_t>(runs.size(), kKept));
      std::vector<std::string> want;
      for (const auto& run : runs) want.push_back(run.second);
      // Sorted again by id alone, because the query below joins the stored ids in id order.
      std::sort(want.begin(), want.end());
      EXPECT_EQ(db.text("SELECT group_concat(id, ',') FROM (SELECT id FROM api_runs WHERE test_key = $1 AND env = $2 "
                        "ORDER BY id)",
                        {test.first, test.second}),
                fmt::format("{}", fmt::join(want, ",")))
          << test.first << " in " << test.second;
    }
  }
}

// Runs and their events commit together: an event the log refuses fails the
// save and takes its runs with it, so no run is kept unannounced.
TEST_F(History, RefusedEventTakesTheRunsWithIt) {
  Meta meta{.project_id = "p1", .request = summary("login"), .initiator = {"user", ""}, .started_at = kStart,
            .secrets = {}};
  std::vector<history::Run> runs;
  // The three runs share one meta and one start, but each NewRun call makes a new id, so the
  // trigger below can single out the second by its event id.
  for (int i = 0; i < 3; ++i) {
    auto run = NewRun(result("dev", "pass"), meta);
    ASSERT_TRUE(run.has_value());
    runs.push_back(std::move(*run));
  }
  const std::int64_t events = db.count("SELECT count(*) FROM events");
  // The second event fails after the first went in.
  db.exec("CREATE TRIGGER refuse_second BEFORE INSERT ON events WHEN NEW.event_id = 'api:" + runs[1].id +
          "' BEGIN SELECT RAISE(ABORT, 'events refused'); END");
  auto ok = store.SaveAll(kCtx, runs);
  ASSERT_FALSE(ok.has_value());
  EXPECT_TRUE(ok.error().message().starts_with("api_run_save: ")) << ok.error().message();
  // The database's own message has to survive behind the prefix, so the cause of the refusal can
  // still be read.
  EXPECT_NE(ok.error().message().find("events refused"), std::string::npos) << ok.error().message();
  EXPECT_EQ(db.count("SELECT count(*) FROM api_runs"), 0);
  EXPECT_EQ(db.count("SELECT count(*) FROM events"), events);
  EXPECT_TRUE(bus->published.empty());

  // Once the log takes events again, the same runs save with their events.
  db.exec("DROP TRIGGER refuse_second");
  // The very same runs, ids included, can be saved again because the failed write left no rows
  // they could clash with.
  ASSERT_TRUE(store.SaveAll(kCtx, runs).has_value());
  EXPECT_EQ(db.count("SELECT count(*) FROM api_runs"), 3);
  const std::vector<history::Run> announced = emitted();
  ASSERT_EQ(announced.size(), 3u);
  for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(announced[i].id, runs[i].id);
}

// Without an event writer (before the bus is wired, after it is gone) the
// events still commit with the runs, for later readers of the log.
TEST_F(History, WithoutABusTheEventsStayInTheLog) {
  // Takes the bus away, so the save below has nowhere to publish but must still write its event.
  db->SetMemoryWriter(nullptr);
  const std::int64_t events = db.count("SELECT count(*) FROM events");
  const history::Run run = saved("p1", "login", "dev", kStart);
  EXPECT_TRUE(bus->published.empty());
  EXPECT_EQ(db.text("SELECT type FROM events WHERE event_id = $1", {"api:" + run.id}), "api.run_changed");
  // A path that is missing from the JSON reads as NULL, so a count of 0 means that no stored event
  // carries a result.
  EXPECT_EQ(db.count("SELECT count(*) FROM events WHERE envelope -> '$.payload.result' IS NOT NULL"), 0);

  // Nor are events written for a store that announces nothing.
  Store quiet{*db, nullptr};
  // The bus is put back before the quiet store saves, so an empty published list shows that the
  // store itself announced nothing, not that there was nobody to tell.
  db->SetMemoryWriter(bus);
  Meta meta{.project_id = "p1", .request = summary("me"), .initiator = {"user", ""}, .started_at = kStart,
            .secrets = {}};
  auto other = NewRun(result("dev", "pass"), meta);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(quiet.Save(kCtx, *other).has_value());
  EXPECT_EQ(db.count("SELECT count(*) FROM api_runs"), 2);
  // The one added event belongs to the first save; the quiet store's run is in the table without
  // one.
  EXPECT_EQ(db.count("SELECT count(*) FROM events"), events + 1);
  EXPECT_TRUE(bus->published.empty());
}

// Of three requests, the one with no expectations is left out. The login test finds its run under
// its history key, and me, which has no run, is still listed, with an empty latest array in the
// JSON.
TEST(HistoryTestList, OnlyRequestsWithExpectations) {
  Summary with = summary("login", 0), without = summary("plain", 1);
  without.expects = 0;
  history::Run r;
  r.id = "ar_X";
  r.key = Key(with);
  const Tests t = TestList({File{"api/requests.http", {with, without}}, File{"b.http", {summary("me", 0)}}},
                           {Env{"dev", "", false}}, {Failure{"c.http", 3, "api_parse_failed"}},
                           {{r.key, {r}}});
  ASSERT_EQ(t.tests.size(), 2u);
  EXPECT_EQ(t.tests[0].key, "api/requests.http::login");
  ASSERT_EQ(t.tests[0].latest.size(), 1u);
  EXPECT_EQ(t.tests[0].latest[0].id, "ar_X");
  EXPECT_TRUE(t.tests[1].latest.empty());
  const std::string json = apitool::to_json(t);
  EXPECT_NE(json.find(R"("latest":[])"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("failures":[{"file":"c.http","line":3,"code":"api_parse_failed"}])"), std::string::npos)
      << json;
}

}  // namespace
}  // namespace morvalix::apitool::history
