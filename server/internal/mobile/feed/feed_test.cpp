/*
 * Runs the feed handler against a real migrated database in a temporary directory and compares
 * status, body text and store calls. A test seeds rows through the fixture's helpers, which write
 * straight to the Stores object, so seeding leaves no trace in the recorded calls. A request then
 * goes through get, which builds a handler over Recording. That layer notes the call, returns the
 * chosen error if this is the operation to fail, and otherwise passes it on to StoresOf and the
 * database. Many checks compare exact bytes, because the member order of the JSON is part of what
 * is tested.
 */
#include "server/internal/mobile/feed/feed.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "server/internal/mobile/termattention/termattention.h"
#include "server/internal/store/db/template_test.h"
#include "server/internal/store/errors.h"
#include "server/internal/store/stores/stores.h"
#include "tests/support/recording_writer.h"

namespace morvalix::mobile::feed {
namespace {

using Json = nlohmann::json;
using testing::RecordingWriter;
namespace eventstore = store::eventstore;

const Context kCtx = Context::Background();

// The store with any one operation failing, and the order of the calls.
class Recording final : public Store {
 public:
  explicit Recording(Store& inner) : inner_(inner) {}
  Result<std::int64_t> CurrentCursor(const Context& ctx) override {
    // The call is noted before the failure is decided, so a failed read still stands as the last
    // entry in calls.
    if (auto e = call("CurrentCursor")) return fail(*e);
    return inner_.CurrentCursor(ctx);
  }
  Result<std::vector<store::Thread>> Threads(const Context& ctx) override {
    if (auto e = call("Threads")) return fail(*e);
    return inner_.Threads(ctx);
  }
  Result<store::PlanPage> BulkPlans(const Context& ctx, const store::PlanQuery& q) override {
    // Copied before the failure check, so the flag is known even when this read is made to fail.
    open = q.open;
    if (auto e = call("BulkPlans")) return fail(*e);
    return inner_.BulkPlans(ctx, q);
  }
  Result<std::vector<contract::Envelope>> UnfinishedEvents(const Context& ctx) override {
    if (auto e = call("UnfinishedEvents")) return fail(*e);
    return inner_.UnfinishedEvents(ctx);
  }
  Result<store::Thread> Thread(const Context& ctx, const std::string& id) override {
    if (auto e = call("Thread")) return fail(*e);
    return inner_.Thread(ctx, id);
  }
  Result<eventstore::ThreadRunEventsResult> ThreadRunEvents(const Context& ctx,
                                                            const eventstore::ThreadPageQuery& q) override {
    // Keeps the whole query as the handler built it, which lets a test check the parsed numbers
    // and not just the answer.
    page = q;
    if (auto e = call("ThreadRunEvents")) return fail(*e);
    return inner_.ThreadRunEvents(ctx, q);
  }
  Result<store::db::Rows> Query(const Context& ctx, std::string_view sql, store::db::Args args) override {
    if (auto e = call("Query")) return fail(*e);
    return inner_.Query(ctx, sql, args);
  }

  // Holds the method name of the one operation to fail, spelled as that method passes it to call.
  // It stays set for later requests until a test changes it.
  std::string fail_at;
  // The default matches none of the store's own errors, so it shows the general 500 answer. A test
  // replaces it to see how a known error is mapped.
  Error failure{"boom"};
  // Grows over all requests of a test; a test that expects an exact list clears it before each
  // request.
  std::vector<std::string> calls;
  bool open = false;
  eventstore::ThreadPageQuery page;

 private:
  std::optional<Error> call(const std::string& name) {
    calls.push_back(name);
    if (name == fail_at) return failure;
    return std::nullopt;
  }
  Store& inner_;
};

// Turns its items into JSON with the real termattention::to_json, so the tests see the real member
// names and order, and counts how often it was asked.
class FakeAttention final : public gate::AttentionReader {
 public:
  std::vector<json::Ordered> Attention() override {
    ++reads;
    std::vector<json::Ordered> out;
    for (const auto& i : items) out.push_back(termattention::to_json(i));
    return out;
  }
  std::vector<termattention::Item> items;
  int reads = 0;
};

class FeedTest : public ::testing::Test {
 protected:
  FeedTest() {
    // mkdtemp writes the chosen name over the X characters in place, so it needs a string it may
    // change.
    std::string tmpl = (std::filesystem::temp_directory_path() / "feed-test-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    store::db::Config cfg;
    cfg.DatabasePath = (dir_ / "morvalix.db").string();
    auto d = store::db::testing::OpenMigratedCopy(cfg);
    // A constructor cannot use the ASSERT macros, which return a value, so the failure is recorded
    // by hand. The destructor checks stores_ because of this early return.
    if (!d) {
      ADD_FAILURE() << d.error().message();
      return;
    }
    stores_ = std::make_unique<store::stores::Stores>(std::move(*d));
    real_ = std::make_unique<StoresOf>(*stores_);
    store_ = std::make_unique<Recording>(*real_);
  }
  // The database is closed before its directory is deleted. The error_code form of remove_all
  // keeps a failed deletion from throwing out of the destructor.
  ~FeedTest() override {
    if (stores_) stores_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Builds a new handler for each request, so nothing can carry over between two requests except
  // the database and what Recording has noted.
  RecordingWriter get(const std::string& target, gate::AttentionReader* attention = nullptr) {
    auto h = New(*store_, attention);
    auto r = testing::make_request("GET", target);
    RecordingWriter w;
    h(w, r);
    return w;
  }
  void exec(const std::string& sql) {
    auto r = stores_->DB().Exec(kCtx, sql, {});
    // ASSERT leaves only this helper, not the calling test, so a failed statement is reported and
    // the test goes on.
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  // Appends through the event store, not by SQL, so that the event gets a real cursor, which is
  // returned; 0 means the append failed. The envelope names project p1 whichever thread is given.
  std::int64_t event(const std::string& id, const std::string& type, const std::string& thread,
                     const std::string& run = "") {
    contract::Envelope e;
    e.event_id = id;
    e.type = type;
    e.thread_id = thread;
    e.run_id = run;
    e.project_id = "p1";
    e.occurred_at = "2026-12-17T06:00:00Z";
    auto r = stores_->EventStore().AppendEvent(kCtx, e);
    EXPECT_TRUE(r) << id << ": " << (r ? "" : r.error().message());
    return r ? r->Envelope.server_cursor : 0;
  }
  // Places the thread in p1. A thread of another project has to be inserted by the test itself.
  void thread(const std::string& id) {
    exec("INSERT INTO threads(id, project_id, provider, created_at) VALUES ('" + id + "', 'p1', 'claude', '" +
         "2026-12-17T05:00:00Z')");
  }
  // The outcome is pasted in as SQL, not as a text: the default is the keyword NULL, and a real
  // outcome must bring its own quotes, as in "'run.failed'".
  void run(const std::string& id, const std::string& thread, const std::string& outcome = "NULL") {
    exec("INSERT INTO runs(id, thread_id, client_request_id, provider, outcome) VALUES ('" + id + "', '" + thread +
         "', 'c-" + id + "', 'claude', " + outcome + ")");
  }
  // Parses without exceptions: a malformed body gives a discarded value, and the at() calls on it
  // then throw and fail the test.
  static Json body(const RecordingWriter& w) { return Json::parse(w.body, nullptr, false); }
  static std::vector<std::string> ids(const Json& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.at("event_id"));
    return out;
  }

  std::filesystem::path dir_;
  // The order of these members matters: real_ refers to *stores_ and store_ to *real_, and members
  // are destroyed last to first, so no layer outlives the one it reads through.
  std::unique_ptr<store::stores::Stores> stores_;
  std::unique_ptr<StoresOf> real_;
  std::unique_ptr<Recording> store_;
};

TEST_F(FeedTest, AnEmptyDatabaseGivesCursorZeroAndSixEmptyLists) {
  FakeAttention none;
  // A missing reader and a reader without items must give the same body, with an empty terminals
  // list and not a missing one.
  for (gate::AttentionReader* attention : {static_cast<gate::AttentionReader*>(nullptr),
                                           static_cast<gate::AttentionReader*>(&none)}) {
    auto w = get("/m/v1/inbox", attention);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, R"({"cursor":0,"threads":[],"plans":[],"events":[],"terminals":[],"posts":[])" "}\n");
  }
  // The list covers both requests, so its front is the very first call of the first one.
  EXPECT_EQ(store_->calls.front(), "CurrentCursor") << "the cursor is read before any list";
  EXPECT_TRUE(store_->open) << "only the open plans";
}

// Fails the five store reads one after another. The posts count as "Query", since they are read by
// SQL and not by a method of their own.
TEST_F(FeedTest, AnyFailedReadAnswersTheErrorAndNoPartialInbox) {
  const std::vector<std::string> order = {"CurrentCursor", "Threads", "BulkPlans", "UnfinishedEvents", "Query"};
  for (std::size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(order[i]);
    store_->calls.clear();
    store_->fail_at = order[i];
    FakeAttention attention;
    auto w = get("/m/v1/inbox", &attention);
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body, "{\"code\":\"store_unavailable\"}\n");
    // The reads must stop at the failed one: with BulkPlans failing at i = 2, the calls are
    // CurrentCursor, Threads and BulkPlans, and nothing after.
    EXPECT_EQ(store_->calls, std::vector<std::string>(order.begin(), order.begin() + static_cast<long>(i) + 1));
    // Holds even when Query, the last store read, fails, so the terminals may be asked for only
    // once all store reads have succeeded.
    EXPECT_EQ(attention.reads, 0);
  }
  store_->fail_at = "Threads";
  store_->failure = store::ErrThreadNotFound;
  EXPECT_EQ(get("/m/v1/inbox").body, "{\"code\":\"thread_not_found\"}\n") << "through the store error mapping";
}

TEST_F(FeedTest, TerminalsComeFromTheAttentionReaderInItsOrder) {
  FakeAttention attention;
  // The ids are out of order on purpose: sorting by id would put t1 first and break the text match
  // below.
  attention.items = {{"t2", "p1", "", "codex", "approval", *timefmt::parse_rfc3339("2026-12-17T06:00:00Z")},
                     {"t1", "p2", "build", "claude", "idle", *timefmt::parse_rfc3339("2026-12-17T05:00:00Z")}};
  auto w = get("/m/v1/inbox", &attention);
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_NE(w.body.find(R"("terminals":[{"id":"t2","project_id":"p1","name":"","cli":"codex","state":"approval",)"
                        R"("since":"2026-12-17T06:00:00Z"},{"id":"t1",)"),
            std::string::npos)
      << w.body;
  EXPECT_EQ(attention.reads, 1);
}

// Sets up one run for each way to be left out. "done" is inserted without an outcome and ends only
// by its event e3; "ended" has just an accepted event but carries an outcome in its row; "lost" is
// unfinished but its thread is in a removed project. Only "open" remains, with e2 and e4.
TEST_F(FeedTest, EventsOnlyOfUnfinishedRunsAndTheHighestCursor) {
  exec("INSERT INTO projects(id, name) VALUES ('p1', 'One'), ('gone', 'Gone')");
  exec("UPDATE projects SET removed_at = now() WHERE id = 'gone'");
  thread("t1");
  exec("INSERT INTO threads(id, project_id, provider) VALUES ('tg', 'gone', 'claude')");
  run("done", "t1");
  run("open", "t1");
  run("ended", "t1", "'run.failed'");
  run("lost", "tg");
  event("e1", "run.accepted", "t1", "done");
  event("e2", "run.accepted", "t1", "open");
  event("e3", "run.completed", "t1", "done");
  event("e4", "assistant.delta", "t1", "open");
  event("e5", "run.accepted", "t1", "ended");
  event("e6", "run.accepted", "tg", "lost");
  // This event belongs to no run and is not listed, so the cursor must come from the newest stored
  // event and not from the newest listed one.
  const auto last = event("e7", "thread.renamed", "t1");

  auto w = get("/m/v1/inbox");
  ASSERT_EQ(w.status, 200) << w.body;
  auto j = body(w);
  EXPECT_EQ(j.at("cursor"), last);
  EXPECT_EQ(ids(j.at("events")), (std::vector<std::string>{"e2", "e4"}));
  // The database is new and e2 is its second append, hence 2.
  EXPECT_EQ(j.at("events")[0].at("server_cursor"), 2) << "envelopes carry their cursors";
  ASSERT_EQ(j.at("threads").size(), 1u);
  EXPECT_EQ(j.at("threads")[0].at("id"), "t1");
  // nlohmann sorts keys; the written order is checked on the text.
  const auto at = [&](const char* k) { return w.body.find(std::string("\"") + k + "\":"); };
  EXPECT_LT(at("cursor"), at("threads"));
  EXPECT_LT(at("threads"), at("plans"));
  EXPECT_LT(at("plans"), w.body.find("\"events\":["));
  EXPECT_LT(w.body.find("\"events\":["), at("terminals"));
  EXPECT_LT(at("terminals"), at("posts"));
}

TEST_F(FeedTest, WaitingPostsOfLiveFolderProjectsNewestFirst) {
  exec("INSERT INTO projects(id, name, kind) VALUES ('p1', 'Shop', 'folder'), ('d', 'Drafts', 'drafts'), "
       "('gone', 'Gone', 'folder')");
  exec("UPDATE projects SET removed_at = now() WHERE id = 'gone'");
  const std::string cols =
      "INSERT INTO marketing_posts(id, project_id, title, message, variants, media, platforms, status, checks, "
      "origin, created_at, updated_at) VALUES ";
  // Post a covers the derived values. Its three media entries give media_count 3, and the last one
  // loses its duration because that is 0; paths, MIME types, sizes and posters must not appear.
  // The four findings give 1 error and 2 warnings, info counting as neither. lang is "de", from
  // the first of the two variants.
  exec(cols +
       "('a', 'p1', 'Older', '{}', '[{\"platform\":\"x\",\"lang\":\"de\",\"text\":\"Hallo\"},"
       "{\"platform\":\"instagram\",\"lang\":\"en\",\"text\":\"Hi\"}]', "
       "'[{\"kind\":\"image\",\"path\":\"a.png\",\"mime\":\"image/png\",\"width\":2,\"height\":2},"
       "{\"kind\":\"video\",\"duration_ms\":1500,\"path\":\"v.mp4\",\"poster\":\"v.jpg\"},"
       "{\"kind\":\"video\",\"duration_ms\":0}]', '[\"x\",\"instagram\"]', 'waiting', "
       "'{\"items\":[{\"level\":\"warn\"},{\"level\":\"error\"},{\"level\":\"info\"},{\"level\":\"warn\"}]}', "
       "'user', '2026-12-17T05:00:00Z', '2026-12-17T05:00:00Z')");
  exec(cols + "('b', 'p1', 'Newer', '{}', '[]', '[]', '[]', 'waiting', NULL, 'agent', '2026-12-17T06:00:00Z', "
              "'2026-12-17T06:00:00Z')");
  // Has the same creation time as b. The expected text puts c, the higher id, first, so the order
  // of equal times is fixed too.
  exec(cols + "('c', 'p1', 'Same time', '{}', '[]', '[]', '[]', 'waiting', NULL, 'agent', '2026-12-17T06:00:00Z', "
              "'2026-12-17T06:00:00Z')");
  // These four are dated 07:00, later than the posts that belong in the list, so any one that
  // slipped through would stand at the front. Each text stops after the status; the loop adds the
  // remaining columns.
  for (const std::string other : {"('x1', 'd', 'Drafts', '{}', '[]', '[]', '[]', 'waiting'",
                                   "('x2', 'gone', 'Removed', '{}', '[]', '[]', '[]', 'waiting'",
                                   "('x3', 'p1', 'Draft', '{}', '[]', '[]', '[]', 'draft'",
                                   "('x4', 'p1', 'Planned', '{}', '[]', '[]', '[]', 'scheduled'"}) {
    exec(cols + other + ", NULL, 'user', '2026-12-17T07:00:00Z', '2026-12-17T07:00:00Z')");
  }

  auto w = get("/m/v1/inbox");
  ASSERT_EQ(w.status, 200) << w.body;
  const auto from = w.body.find("\"posts\":");
  ASSERT_NE(from, std::string::npos);
  // Compares everything from "posts" to the end of the body, which also proves that it is the last
  // member.
  EXPECT_EQ(w.body.substr(from),
            R"("posts":[)"
            R"({"media":[],"id":"c","project_id":"p1","project_name":"Shop","title":"Same time","platforms":[],)"
            R"("lang":"","variants":[],"media_count":0,"checks":{"errors":0,"warnings":0},)"
            R"("created_at":"2026-12-17T06:00:00Z"},)"
            R"({"media":[],"id":"b","project_id":"p1","project_name":"Shop","title":"Newer","platforms":[],)"
            R"("lang":"","variants":[],"media_count":0,"checks":{"errors":0,"warnings":0},)"
            R"("created_at":"2026-12-17T06:00:00Z"},)"
            R"({"media":[{"kind":"image"},{"kind":"video","duration_ms":1500},{"kind":"video"}],)"
            R"("id":"a","project_id":"p1","project_name":"Shop","title":"Older","platforms":["x","instagram"],)"
            R"("lang":"de","variants":[{"platform":"x","lang":"de","text":"Hallo"},)"
            R"({"platform":"instagram","lang":"en","text":"Hi"}],"media_count":3,)"
            R"("checks":{"errors":1,"warnings":2},"created_at":"2026-12-17T05:00:00Z"}]})"
            "\n");
}

TEST_F(FeedTest, APostThatDoesNotDecodeFailsTheInbox) {
  exec("INSERT INTO projects(id, name) VALUES ('p1', 'Shop')");
  struct Case {
    const char* name;
    const char* variants;
    const char* media;
    const char* platforms;
    const char* checks;
  };
  // Each case spoils one column and leaves the others valid, so a 500 can be traced to that
  // column. The checks bring their own SQL quotes because they may also be NULL; the insert below
  // quotes the other three.
  const Case cases[] = {
      {"platforms not a list", "[]", "[]", "{\"x\":1}", "NULL"},
      {"a platform not a text", "[]", "[]", "[1]", "NULL"},
      {"a variant not an object", "[\"x\"]", "[]", "[]", "NULL"},
      {"a variant's lang not a text", "[{\"lang\":5}]", "[]", "[]", "NULL"},
      {"media not a list", "[]", "{}", "[]", "NULL"},
      {"a duration with a fraction", "[]", "[{\"kind\":\"video\",\"duration_ms\":1.5}]", "[]", "NULL"},
      {"a duration as text", "[]", "[{\"kind\":\"video\",\"duration_ms\":\"9\"}]", "[]", "NULL"},
      {"checks not an object", "[]", "[]", "[]", "'[]'"},
      {"check items not a list", "[]", "[]", "[]", "'{\"items\":{}}'"},
      {"a finding's level not a text", "[]", "[]", "[]", "'{\"items\":[{\"level\":1}]}'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves one post per case, so an earlier bad row cannot cause the failure, and id a can be
    // used again.
    exec("DELETE FROM marketing_posts");
    exec(std::string("INSERT INTO marketing_posts(id, project_id, title, message, variants, media, platforms, status, "
                     "checks, origin, created_at, updated_at) VALUES ('a', 'p1', 'T', '{}', '") +
         c.variants + "', '" + c.media + "', '" + c.platforms + "', 'waiting', " + c.checks +
         ", 'user', '2026-12-17T05:00:00Z', '2026-12-17T05:00:00Z')");
    auto w = get("/m/v1/inbox");
    EXPECT_EQ(w.status, 500) << w.body;
    EXPECT_EQ(w.body.find("\"cursor\""), std::string::npos);
  }
}

TEST_F(FeedTest, PageQueriesAreCheckedBeforeTheStore) {
  exec("INSERT INTO projects(id, name) VALUES ('p1', 'One')");
  thread("t1");
  // 0 and 21 lie just outside the allowed 1 to 20, and the twenty nines overflow 64 bits. A bare
  // "+" in a query stands for a space, so "+2" is refused, while "%2B3" in the list further down
  // decodes to "+3" and is accepted as 3.
  for (const std::string q : {"?runs=0", "?runs=21", "?runs=-1", "?runs=x", "?runs=2.0", "?runs=", "?before=0",
                               "?before=-3", "?before=", "?before=99999999999999999999", "?x=1", "?runs=2&runs=3",
                               "?before=1&before=2", "?runs", "?runs=2;before=3", "?runs=%zz", "?Runs=2",
                               "?runs=+2", "?runs=%2B", "?runs=%2B-2"}) {
    SCOPED_TRACE(q);
    store_->calls.clear();
    auto w = get("/m/v1/threads/t1/events" + q);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, "{\"code\":\"invalid_request\"}\n");
    // Not even the thread is looked up for a bad query.
    EXPECT_TRUE(store_->calls.empty());
  }
  struct Case {
    std::string query;
    std::int64_t runs, before;
  };
  // Without parameters the page has 5 runs and before is 0, which means no upper bound. The
  // largest 64-bit value is still a valid cursor, and "%32" is an escaped "2".
  for (const auto& c : {Case{"", 5, 0}, Case{"?runs=1", 1, 0}, Case{"?runs=20&before=9", 20, 9},
                        Case{"?before=9223372036854775807", 5, eventstore::kMaxCursor}, Case{"?runs=%32", 2, 0},
                        Case{"?runs=%2B3", 3, 0}}) {
    SCOPED_TRACE(c.query);
    store_->calls.clear();
    auto w = get("/m/v1/threads/t1/events" + c.query);
    EXPECT_EQ(w.status, 200) << w.body;
    // The thread is looked up first, so that an unknown one can be answered before any events are
    // read.
    EXPECT_EQ(store_->calls, (std::vector<std::string>{"Thread", "ThreadRunEvents"}));
    EXPECT_EQ(store_->page.ThreadID, "t1");
    EXPECT_EQ(store_->page.Runs, c.runs);
    EXPECT_EQ(store_->page.Before, c.before);
  }
}

TEST_F(FeedTest, PagesWalkBackRunByRun) {
  exec("INSERT INTO projects(id, name) VALUES ('p1', 'One'), ('gone', 'Gone')");
  thread("t1");
  exec("INSERT INTO threads(id, project_id, provider) VALUES ('tg', 'gone', 'claude')");
  exec("UPDATE projects SET removed_at = now() WHERE id = 'gone'");
  // Two events for each of three runs take the cursors 1 to 6, so r1 has 1 and 2, r2 has 3 and 4,
  // and r3 has 5 and 6.
  for (const std::string r : {"r1", "r2", "r3"}) {
    run(r, "t1");
    event(r + "-a", "run.accepted", "t1", r);
    event(r + "-c", "run.completed", "t1", r);
  }

  auto first = get("/m/v1/threads/t1/events?runs=2");
  ASSERT_EQ(first.status, 200) << first.body;
  auto j = body(first);
  // The page holds the newest runs, yet its events stand oldest first.
  EXPECT_EQ(ids(j.at("events")), (std::vector<std::string>{"r2-a", "r2-c", "r3-a", "r3-c"}));
  ASSERT_TRUE(j.at("next_before").is_number_integer()) << first.body;
  // next_before is the cursor of the page's first event, here 3. The next request takes only what
  // lies below it, which is r1, so no run is repeated or skipped.
  EXPECT_EQ(j.at("next_before"), j.at("events")[0].at("server_cursor"));

  auto older = get("/m/v1/threads/t1/events?runs=2&before=" + std::to_string(j.at("next_before").get<std::int64_t>()));
  ASSERT_EQ(older.status, 200) << older.body;
  auto k = body(older);
  EXPECT_EQ(ids(k.at("events")), (std::vector<std::string>{"r1-a", "r1-c"}));
  // Null tells the phone that no older run is left.
  EXPECT_TRUE(k.at("next_before").is_null());

  auto all = body(get("/m/v1/threads/t1/events"));
  EXPECT_EQ(all.at("events").size(), 6u) << "five runs by default";
  EXPECT_TRUE(all.at("next_before").is_null());

  // An unknown thread and one in a removed project must give the same answer.
  for (const std::string id : {"nope", "tg"}) {
    auto missing = get("/m/v1/threads/" + id + "/events");
    EXPECT_EQ(missing.status, 404) << id;
    EXPECT_EQ(missing.body, "{\"code\":\"thread_not_found\"}\n") << id;
  }
}

}  // namespace
}  // namespace morvalix::mobile::feed
