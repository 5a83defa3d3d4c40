/*
 * Runs the memory routes through a real mux against in-memory stores that note the arguments they
 * get, so a test can check both the HTTP reply and what reached the store. A request goes from
 * make_request through mux.serve to the handler and on to the fake, and a RecordingWriter keeps
 * the status and body. Each test fills just the Deps members its routes need and leaves the others
 * null. Apart from the history test, a table's rows share one fake that is not cleared between
 * them, so the checks after the loop depend on which rows ran and in what order.
 */
#include "server/internal/httpapi/memoryapi/memoryapi.h"

#include <gtest/gtest.h>

#include <optional>

#include "server/internal/store/errors.h"
#include "tests/support/recording_writer.h"

namespace morvalix::httpapi::memoryapi {
namespace {

// Tags each call "runs" or "teams", which is how the test tells the two searches apart, since both
// give the same hits.
class FakeHistory final : public HistoryStore {
 public:
  Result<std::vector<store::HistoryHit>> SearchHistory(const Context&, const std::string& project,
                                                       const std::string& query) override {
    // Recorded before the error check, so a failing search also counts as a call that reached the
    // store.
    calls.push_back({"runs", project, query});
    if (error) return fail(*error);
    return hits;
  }
  Result<std::vector<store::HistoryHit>> SearchHistoryIncludingTeams(const Context&, const std::string& project,
                                                                     const std::string& query) override {
    calls.push_back({"teams", project, query});
    if (error) return fail(*error);
    return hits;
  }
  struct Call {
    std::string which, project, query;
  };
  std::vector<Call> calls;
  std::vector<store::HistoryHit> hits;
  // While set, both searches fail with it, whatever hits holds.
  std::optional<Error> error;
};

TEST(HistorySearch, QueryChoosesTheSearchAndTheAnswerNeverHoldsNull) {
  auto history = std::make_shared<FakeHistory>();
  http::Mux mux;
  // Aggregate initialization puts history into the first member of Deps, so this line depends on
  // History staying first. The test keeps its own pointer to the fake and changes hits and error
  // after the routes are registered.
  Routes(mux, Deps{history});
  auto call = [&](const std::string& target) {
    morvalix::testing::RecordingWriter w;
    auto r = morvalix::testing::make_request("GET", target);
    mux.serve(w, r);
    return w;
  };

  // The which, project and query fields are compared for 200 rows alone; a 400 row leaves them
  // empty.
  struct Case {
    std::string target;
    int status;
    std::string which, project, query;
  };
  // The first query decodes to " deploy script" plus a newline and must arrive trimmed. Of the
  // values tried, "true" selects the team search while "1" falls back to the plain one. A missing
  // q is an empty query and not an error, but a missing or empty project_id is refused. Quotes and
  // operators pass through unchanged, so query syntax is left to the store.
  const std::vector<Case> cases = {
      {"/v1/history/search?project_id=p1&q=%20deploy%20script%0A", 200, "runs", "p1", "deploy script"},
      {"/v1/history/search?project_id=p1&q=x&include_teams=true", 200, "teams", "p1", "x"},
      {"/v1/history/search?project_id=p1&include_teams=1", 200, "runs", "p1", ""},
      {"/v1/history/search?project_id=p1&q=%22NEAR(a%20b)%22%20*", 200, "runs", "p1", "\"NEAR(a b)\" *"},
      {"/v1/history/search?q=deploy", 400, "", "", ""},
      {"/v1/history/search?project_id=&q=deploy", 400, "", "", ""},
  };
  for (const auto& c : cases) {
    // Cleared for each row so that a size of 1 below means exactly one call for this request.
    history->calls.clear();
    auto w = call(c.target);
    EXPECT_EQ(w.status, c.status) << c.target;
    if (c.status != 200) {
      EXPECT_EQ(w.body, "{\"code\":\"invalid_request\"}\n") << c.target;
      // A refused request must stop in the handler, before either search runs.
      EXPECT_TRUE(history->calls.empty()) << c.target;
      continue;
    }
    // The fake has no hits yet, so this pins the empty result to a JSON array and not null.
    EXPECT_EQ(w.body, "{\"results\":[]}\n") << c.target;
    ASSERT_EQ(history->calls.size(), 1u) << c.target;
    EXPECT_EQ(history->calls[0].which, c.which) << c.target;
    EXPECT_EQ(history->calls[0].project, c.project) << c.target;
    EXPECT_EQ(history->calls[0].query, c.query) << c.target;
  }

  // The values fill run, thread, title, snippet and time in that order, as the expected JSON below
  // shows.
  history->hits = {{"r1", "t1", "Deploy", "the [deploy] script", timefmt::parse_rfc3339("2026-12-01T10:00:00Z").value()}};
  auto found = call("/v1/history/search?project_id=p1&q=deploy");
  EXPECT_EQ(found.body,
            R"({"results":[{"run_id":"r1","thread_id":"t1","title":"Deploy","snippet":"the [deploy] script",)"
            R"("created_at":"2026-12-01T10:00:00Z"}]})"
            "\n");

  // A plain error that matches no known store error has to end as a 500.
  history->error = Error("database disk image is malformed");
  EXPECT_EQ(call("/v1/history/search?project_id=p1&q=deploy").status, 500);
}


// A memory store that records what the routes asked for.
class FakeMemories final : public MemoryStore {
 public:
  // Keeps the parsed filter for the test to inspect; the reply is an empty list whatever was
  // asked.
  Result<std::vector<store::Memory>> ListMemories(const Context&, const store::MemoryFilter& f) override {
    filter = f;
    return std::vector<store::Memory>{};
  }
  Result<store::Memory> GetMemory(const Context&, const std::string& id) override {
    // Just this id is unknown; another id gets a record, so tests need no setup to read, patch or
    // supersede.
    if (id == "nope") return fail(store::ErrMemoryNotFound);
    return record(id);
  }
  Result<store::Memory> CreateMemory(const Context&, const store::Memory& m) override {
    // Holds the last memory created. The reply is a fresh record with id "new", so what the route
    // sent has to be checked here and not in the response.
    created = m;
    return record("new");
  }
  Result<store::Memory> PatchMemory(const Context&, const std::string& id, const store::MemoryPatch& p) override {
    patch = p;
    return record(id);
  }
  Result<void> DeleteMemory(const Context&, const std::string&) override { return {}; }
  // Fails for every id, so these tests cover the error reply of the revisions route and not its
  // success.
  Result<store::MemoryHistory> MemoryRevisions(const Context&, const std::string&) override {
    return fail(store::ErrMemoryNotFound);
  }
  Result<store::Memory> SupersedeMemory(const Context&, const std::string& id, const std::string& text) override {
    superseded = text;
    return record(id);
  }
  Result<void> UndoMemoryRun(const Context&, const std::string&, const std::string&) override {
    ++undone;
    return {};
  }
  Result<store::MemorySettings> GetMemorySettings(const Context&) override { return settings; }
  Result<void> PutMemorySettings(const Context&, const store::MemorySettings& s) override {
    // Replaces the settings as a whole. A field the client left out survives only if the route
    // fills it in before calling this.
    settings = s;
    return {};
  }

  static store::Memory record(const std::string& id) {
    store::Memory m;
    m.ID = id;
    return m;
  }
  store::MemoryFilter filter;
  std::optional<store::Memory> created;
  std::optional<store::MemoryPatch> patch;
  // Optional so that a supersede with empty text differs from no supersede at all.
  std::optional<std::string> superseded;
  int undone = 0;
  // The starting values matter: the settings test expects "opus" to survive a PUT that does not
  // mention the model.
  store::MemorySettings settings{true, 12000, "claude", "opus"};
};

// Registers the memory record and settings routes on a fresh mux. The store member is initialized
// before the constructor body runs, so it already exists when it is shared with Deps.
struct MemoryRouteFixture {
  std::shared_ptr<FakeMemories> store = std::make_shared<FakeMemories>();
  http::Mux mux;
  MemoryRouteFixture() {
    Deps d;
    d.Memories = store;
    Routes(mux, std::move(d));
  }
  morvalix::testing::RecordingWriter call(const std::string& method, const std::string& target,
                                          const std::string& body = "") {
    morvalix::testing::RecordingWriter w;
    auto r = morvalix::testing::make_request(method, target, body);
    mux.serve(w, r);
    return w;
  }
};

TEST(MemoryRoutes, BodiesAreCheckedBeforeTheStore) {
  MemoryRouteFixture f;
  struct Case {
    std::string method, target, body;
    int status;
  };
  // The last character takes two bytes in UTF-8, so this is 4000 characters but 4001 bytes. It
  // must be accepted, which shows that the limit counts characters; the row with 4001 letters is
  // one too many.
  const std::string text4000 = std::string(3999, 'a') + "\xC3\xA7";
  // A global memory may not name a project and a project memory must. Blank text is refused on
  // create and patch but accepted on supersede, where it retires the memory. A null patch field
  // counts as unsent, while a value of the wrong type is an error. Budgets 999 and 50001 lie just
  // outside 1000 to 50000, and 1.5 is refused for not being whole.
  const std::vector<Case> cases = {
      {"POST", "/v1/memories", R"({"scope":"global","project_id":"p","kind":"rule","text":"x"})", 400},
      {"POST", "/v1/memories", R"({"scope":"project","kind":"rule","text":"x"})", 400},
      {"POST", "/v1/memories", R"({"scope":"team","kind":"rule","text":"x"})", 400},
      {"POST", "/v1/memories", R"({"scope":"global","kind":"x","text":"x"})", 400},
      {"POST", "/v1/memories", R"({"scope":"global","kind":"fact","text":"x","status":"done"})", 400},
      {"POST", "/v1/memories", R"({"scope":"global","kind":"fact","text":" \n "})", 400},
      {"POST", "/v1/memories", R"({"scope":"global","kind":"fact","text":")" + std::string(4001, 'a') + R"("})", 400},
      {"POST", "/v1/memories", R"({"scope":"global","kind":"fact","text":")" + text4000 + R"("})", 201},
      {"POST", "/v1/memories", "{", 400},
      {"PATCH", "/v1/memories/m1", R"({"superseded_by":"m1"})", 400},
      {"PATCH", "/v1/memories/m1", R"({"text":"  "})", 400},
      {"PATCH", "/v1/memories/m1", R"({"kind":"x"})", 400},
      {"PATCH", "/v1/memories/m1", R"({"pinned":"yes"})", 400},
      {"PATCH", "/v1/memories/m1", R"({"text":null,"pinned":null,"confirm":true})", 200},
      {"POST", "/v1/memories/m1/supersede", "not json", 400},
      {"POST", "/v1/memories/m1/supersede", "[1]", 400},
      {"POST", "/v1/memories/m1/supersede", R"({"text":"   "})", 200},
      {"POST", "/v1/memories/undo", R"({"thread_id":"t","run_id":""})", 400},
      {"POST", "/v1/memories/undo", "", 400},
      {"POST", "/v1/memories/undo", R"({"thread_id":"t","run_id":"r"})", 204},
      {"PUT", "/v1/settings/memory", R"({"auto":true,"budget_chars":999})", 400},
      {"PUT", "/v1/settings/memory", R"({"auto":true,"budget_chars":50001})", 400},
      {"PUT", "/v1/settings/memory", R"({"auto":true,"budget_chars":1.5})", 400},
      {"PUT", "/v1/settings/memory", "null", 400},
      {"GET", "/v1/memories/nope", "", 404},
      {"GET", "/v1/memories/nope/revisions", "", 404},
  };
  for (const auto& c : cases) {
    auto w = f.call(c.method, c.target, c.body);
    // The body is cut to 80 bytes because some rows carry about 4000 characters of text.
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.target << " " << c.body.substr(0, 80) << ": " << w.body;
  }
  ASSERT_TRUE(f.store->created);
  // Comes from the one create row that succeeds. It sent no status, so "verified" is the default
  // the route supplied.
  EXPECT_EQ(f.store->created->Status, "verified");
  EXPECT_FALSE(f.store->created->ProjectID);
  ASSERT_TRUE(f.store->patch);
  // Comes from the one patch row that succeeds: confirm arrives, and the null text stays unset
  // instead of becoming an empty string.
  EXPECT_TRUE(f.store->patch->Confirm);
  EXPECT_FALSE(f.store->patch->Text);
  // The row sent three spaces, so the store must receive the trimmed, empty text.
  EXPECT_EQ(f.store->superseded, "");
  // Three undo requests were made and two had a missing or empty field, so a count of 1 shows that
  // those two never reached the store.
  EXPECT_EQ(f.store->undone, 1);
  // The fake fails both requests with the same store error, yet the revisions route answers
  // "not_found" and the single-memory route "memory_not_found". Clients may tell these codes
  // apart, so keep both.
  EXPECT_EQ(f.call("GET", "/v1/memories/nope/revisions").body, "{\"code\":\"not_found\"}\n");
  EXPECT_EQ(f.call("GET", "/v1/memories/nope").body, "{\"code\":\"memory_not_found\"}\n");
}

TEST(MemoryRoutes, SettingsKeepUnsentEnginesAndListsReadTheirFilter) {
  MemoryRouteFixture f;
  // An empty provider that is sent clears the stored "claude", while the unsent model keeps
  // "opus". The budget of 1000 is the lowest value allowed.
  auto put = f.call("PUT", "/v1/settings/memory", R"({"auto":false,"budget_chars":1000,"suggest_provider":""})");
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, R"({"auto":false,"budget_chars":1000,"suggest_provider":"","suggest_model":"opus"})" "\n");

  // List parameters are read leniently: an unreadable limit becomes 0 instead of a 400, and
  // unused=1 is not taken as true. The escaped %3A must reach the store as a colon.
  auto list = f.call("GET", "/v1/memories?project_id=p&status=archived&limit=x&offset=5&review=true&unused=1&q=a%3Ab");
  EXPECT_EQ(list.body, "{\"memories\":[]}\n");
  EXPECT_EQ(f.store->filter.ProjectID, "p");
  EXPECT_EQ(f.store->filter.Limit, 0);
  EXPECT_EQ(f.store->filter.Offset, 5);
  EXPECT_TRUE(f.store->filter.Review);
  EXPECT_FALSE(f.store->filter.Unused);
  EXPECT_EQ(f.store->filter.Query, "a:b");
}

class FakeSuggester final : public MemorySuggester {
 public:
  Result<std::string> Suggest(const Context&, const std::string& thread) override {
    asked.push_back(thread);
    // The known error is attached to a wrapped one, so the route has to recognise it inside a
    // composed error to answer 503.
    if (thread == "lost") return fail(Error("no runner connected").wrap("runner unavailable").also(memory::suggest::ErrRunnerUnavailable));
    if (thread == "nope") return fail(store::ErrThreadNotFound);
    return std::string("task-1");
  }
  std::optional<memory::suggest::Task> Task(const std::string& id) override {
    // The values are state, count, dropped and error. An empty error is left out of the JSON, as
    // the task-1 and task-2 rows show.
    if (id == "task-1") return memory::suggest::Task{"done", 1, 2, ""};
    if (id == "task-2") return memory::suggest::Task{"failed", 0, 0, "provider_error"};
    return std::nullopt;
  }
  std::vector<std::string> asked;
};

class FakeCaptures final : public CaptureStore {
 public:
  // Honours the limit but ignores the offset, so a page at offset 3 still holds a job and its
  // next_offset can be checked with just two jobs.
  Result<std::vector<store::MemoryCapture>> ListPage(const Context&, const std::string& project, std::int64_t offset,
                                                     std::int64_t limit) override {
    asked.push_back(project + " " + std::to_string(offset) + " " + std::to_string(limit));
    std::vector<store::MemoryCapture> out;
    for (std::int64_t i = 0; i < std::min<std::int64_t>(limit, static_cast<std::int64_t>(jobs.size())); ++i) {
      out.push_back(jobs[static_cast<std::size_t>(i)]);
    }
    return out;
  }
  Result<void> Retry(const Context&, const std::string& project, const std::string& id) override {
    asked.push_back("retry " + project + " " + id);
    // One id can be retried; any other takes the not-found path.
    if (id != "team:1") return fail(store::ErrCaptureNotFound);
    return {};
  }
  std::vector<store::MemoryCapture> jobs;
  std::vector<std::string> asked;
};

TEST(CaptureRoutes, SuggestTasksQueueAndRetry) {
  auto suggester = std::make_shared<FakeSuggester>();
  auto captures = std::make_shared<FakeCaptures>();
  const auto at = timefmt::parse_rfc3339("2026-12-01T10:00:00Z").value();
  // Attempts of 8 and 7 sit on either side of kParkedAttempts, so the first job must be reported
  // as parked and the second as not.
  captures->jobs = {{"team:1", "team", "1", "p1", "claude", {}, 8, at, at, "", ""},
                    {"term:2", "terminal", "s2", "p1", "codex", {}, 7, at, at, "", ""}};
  http::Mux mux;
  Deps d;
  d.Suggester = suggester;
  d.Captures = captures;
  Routes(mux, std::move(d));
  auto call = [&](const std::string& method, const std::string& target) {
    morvalix::testing::RecordingWriter w;
    auto r = morvalix::testing::make_request(method, target);
    mux.serve(w, r);
    return w;
  };
  // Ends after the array's comma so that rows can append their own paging fields.
  const std::string both =
      R"({"captures":[{"id":"team:1","kind":"team","source_id":"1","provider":"claude","attempts":8,"parked":true,)"
      R"("next_attempt_at":"2026-12-01T10:00:00Z"},{"id":"term:2","kind":"terminal","source_id":"s2","provider":"codex",)"
      R"("attempts":7,"parked":false,"next_attempt_at":"2026-12-01T10:00:00Z"}],)";
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // A full page yields next_offset as offset plus limit: two jobs at limit 2 give 0 + 2 = 2, and
  // limit 1 at offset 3 gives 4. Two jobs under the default limit of 50 do not fill the page, so
  // the field is absent. An empty offset means 0, and limits 0 and 101 fall just outside the
  // accepted range.
  const std::vector<Case> cases = {
      {"POST", "/v1/threads/t1/memory/suggest", 202, R"({"task_id":"task-1"})"},
      {"POST", "/v1/threads/lost/memory/suggest", 503, R"({"code":"runner_unavailable"})"},
      {"POST", "/v1/threads/nope/memory/suggest", 404, R"({"code":"thread_not_found"})"},
      {"GET", "/v1/memory/tasks/task-1", 200, R"({"state":"done","count":1,"dropped":2})"},
      {"GET", "/v1/memory/tasks/task-2", 200, R"({"state":"failed","count":0,"dropped":0,"error":"provider_error"})"},
      {"GET", "/v1/memory/tasks/gone", 404, R"({"code":"memory_task_not_found"})"},
      {"GET", "/v1/memory/captures?project_id=p1", 200, both + R"("offset":0,"limit":50})"},
      {"GET", "/v1/memory/captures?project_id=%20p1%20&limit=2&offset=", 200, both + R"("offset":0,"limit":2,"next_offset":2})"},
      {"GET", "/v1/memory/captures?project_id=p1&limit=1&offset=3", 200,
       R"({"captures":[{"id":"team:1","kind":"team","source_id":"1","provider":"claude","attempts":8,"parked":true,)"
       R"("next_attempt_at":"2026-12-01T10:00:00Z"}],"offset":3,"limit":1,"next_offset":4})"},
      {"GET", "/v1/memory/captures", 400, R"({"code":"invalid_request"})"},
      {"GET", "/v1/memory/captures?project_id=p1&limit=0", 400, R"({"code":"invalid_request"})"},
      {"GET", "/v1/memory/captures?project_id=p1&limit=101", 400, R"({"code":"invalid_request"})"},
      {"GET", "/v1/memory/captures?project_id=p1&offset=-1", 400, R"({"code":"invalid_request"})"},
      {"GET", "/v1/memory/captures?project_id=p1&limit=x", 400, R"({"code":"invalid_request"})"},
      {"POST", "/v1/memory/captures/team:1/retry?project_id=p1", 204, ""},
      {"POST", "/v1/memory/captures/nope/retry?project_id=p1", 404, R"({"code":"memory_capture_not_found"})"},
      {"POST", "/v1/memory/captures/team:1/retry", 400, R"({"code":"invalid_request"})"},
  };
  for (const auto& c : cases) {
    auto w = call(c.method, c.target);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.target;
    // JSON replies end in a newline, but a 204 must have no body at all, not even that.
    EXPECT_EQ(w.body, c.body.empty() ? "" : c.body + "\n") << c.method << " " << c.target;
  }
  // Lists the store calls in row order. The refused rows add no entry, and the project id sent
  // with spaces around it arrives trimmed.
  EXPECT_EQ(captures->asked, (std::vector<std::string>{"p1 0 50", "p1 0 2", "p1 3 1", "retry p1 team:1", "retry p1 nope"}));
}

class FakePlanNotes final : public PlanNoteStore {
 public:
  Result<std::vector<store::PlanNote>> ListPlanNotes(const Context&, const std::string& project,
                                                     const std::string& merged) override {
    // Recorded before the lookup, so the unknown project appears in the list too.
    asked.push_back(project + " " + merged);
    if (project == "nope") return fail(store::ErrProjectNotFound);
    // Lets a project that exists but has no notes be told apart from an unknown one: 200 with an
    // empty array against 404.
    if (project == "empty") return std::vector<store::PlanNote>{};
    store::PlanNote n;
    n.id = 7;
    n.plan_id = "pl";
    n.project_id = project;
    n.task_id = "T1";
    n.commit_sha = "abc";
    n.thread_id = "th";
    n.changed_files = {"src/app.js"};
    return std::vector<store::PlanNote>{n};
  }
  std::vector<std::string> asked;
};

TEST(PlanNoteRoutes, MergedFilterIsCheckedAndUnknownProjectsAnswer404) {
  auto notes = std::make_shared<FakePlanNotes>();
  http::Mux mux;
  Deps d;
  d.PlanNotes = notes;
  Routes(mux, std::move(d));
  // A missing and an empty merged are both valid and reach the store as "". The accepted words are
  // case-sensitive, so TRUE is refused, as are a repeated parameter and the broken escape %zz.
  struct Case {
    std::string target;
    int status;
    std::string body;  // a prefix of the reply
  } cases[] = {
      {"/v1/projects/p1/plan-notes", 200, R"({"notes":[{"id":7,"plan_id":"pl","project_id":"p1")"},
      {"/v1/projects/p1/plan-notes?merged=", 200, R"({"notes":[{"id":7,)"},
      {"/v1/projects/p1/plan-notes?merged=all", 200, R"({"notes":[{"id":7,)"},
      {"/v1/projects/p1/plan-notes?merged=true", 200, R"({"notes":[{"id":7,)"},
      {"/v1/projects/p1/plan-notes?merged=false", 200, R"({"notes":[{"id":7,)"},
      {"/v1/projects/empty/plan-notes?merged=true", 200, "{\"notes\":[]}\n"},
      {"/v1/projects/p1/plan-notes?merged=yes", 400, "{\"code\":\"invalid_request\"}\n"},
      {"/v1/projects/p1/plan-notes?merged=TRUE", 400, "{\"code\":\"invalid_request\"}\n"},
      {"/v1/projects/p1/plan-notes?merged=true&merged=true", 400, "{\"code\":\"invalid_request\"}\n"},
      {"/v1/projects/p1/plan-notes?merged=%zz", 400, "{\"code\":\"invalid_request\"}\n"},
      {"/v1/projects/nope/plan-notes", 404, "{\"code\":\"project_not_found\"}\n"},
  };
  for (const auto& c : cases) {
    morvalix::testing::RecordingWriter w;
    auto r = morvalix::testing::make_request("GET", c.target);
    mux.serve(w, r);
    EXPECT_EQ(w.status, c.status) << c.target;
    // Compares a prefix because a note carries more fields than the rows spell out.
    EXPECT_TRUE(w.body.starts_with(c.body)) << c.target << ": " << w.body;
  }
  // The entries with a trailing space had an empty filter. The four requests answered with 400 are
  // absent, so the check runs before the store.
  EXPECT_EQ(notes->asked, (std::vector<std::string>{"p1 ", "p1 ", "p1 all", "p1 true", "p1 false", "empty true",
                                                    "nope "}));
}

}  // namespace
}  // namespace morvalix::httpapi::memoryapi
