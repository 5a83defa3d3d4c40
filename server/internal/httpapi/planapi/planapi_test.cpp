/*
 * Sends requests through an http::Mux in memory and checks the status and JSON that come back,
 * with fakes standing in for the stores, the work engine and the plan service. A route test puts
 * shared fakes into a Deps, registers them with Routes and serves requests built by make_request
 * into a RecordingWriter. The test keeps its own pointer to the fakes, so it can set an error or a
 * result after registration and read back what the handlers passed on. The fakes log their calls,
 * which lets a refused request be told from one that reached the service. The query parser and the
 * two error writers are also called directly, as tables of input and expected answer.
 */
#include "server/internal/httpapi/planapi/planapi.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "server/internal/plans/errors.h"
#include "server/internal/plans/planspec/planspec.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/errors.h"
#include "server/internal/work/errors.h"
#include "server/internal/work/gitops/errors.h"
#include "server/internal/work/settings.h"
#include "tests/support/recording_writer.h"

namespace morvalix::httpapi::planapi {
namespace {

// Midnight UTC of a calendar day, the form in which the usage query holds its from and to:
// day(2026, 3, 4) is 2026-03-04T00:00:00Z.
timefmt::Time day(int y, unsigned m, unsigned d) {
  return timefmt::Time(std::chrono::sys_days(std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d})
                           .time_since_epoch());
}

// Answers with whatever the test has put into its fields. A set error makes both methods fail
// until the test replaces it.
class FakeUsage final : public UsageStore {
 public:
  Result<std::vector<store::ProviderQuota>> Quotas(const Context&) override {
    if (error) return fail(*error);
    return quotas;
  }
  Result<std::vector<store::UsageRow>> Usage(const Context&, const store::UsageQuery& q) override {
    // Logged before the error check, so queries shows what reached the store even when the answer
    // is a failure.
    queries.push_back(q);
    if (error) return fail(*error);
    return rows;
  }
  std::vector<store::ProviderQuota> quotas;
  std::vector<store::UsageRow> rows;
  std::vector<store::UsageQuery> queries;
  std::optional<Error> error;
};

// The limits as the work engine keeps them: checked, then stored.
class Slots final : public AgentSettingsService {
 public:
  Result<store::AgentSettings> AgentSettings(const Context&) override {
    if (read_error) return fail(*read_error);
    return stored;
  }
  Result<void> PutAgentSettings(const Context&, const store::AgentSettings& s) override {
    // The engine's own range check runs first, so a refused value changes neither stored nor puts.
    // The refusal loop in the AgentSettings test depends on this.
    if (auto ok = work::CheckAgentSettings(s); !ok) return ok;
    stored = s;
    ++puts;
    return {};
  }
  // In order: verifier slots, developers, agent runs. The three numbers differ, so a mix-up of the
  // fields would show in the JSON.
  store::AgentSettings stored{2, 10, 16};
  std::optional<Error> read_error;
  // Counts accepted writes only; a refused one returns before the increment.
  int puts = 0;
};

// Serves the settings and usage routes alone: the plan service, capacity and plan page
// dependencies stay empty here.
class PlanRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    Deps d;
    // The shared pointer is copied, so the fixture and the handlers use the same object and a
    // later change to slots or usage is seen by the next request.
    d.AgentSettings = slots;
    d.Usage = usage;
    Routes(mux, std::move(d));
  }
  // Serves one request on the test's own thread and returns the finished recording, so status and
  // body can be read at once.
  morvalix::testing::RecordingWriter call(const std::string& method, const std::string& target,
                                          std::string body = "") {
    morvalix::testing::RecordingWriter w;
    auto r = morvalix::testing::make_request(method, target, std::move(body));
    mux.serve(w, r);
    return w;
  }

  std::shared_ptr<Slots> slots = std::make_shared<Slots>();
  std::shared_ptr<FakeUsage> usage = std::make_shared<FakeUsage>();
  http::Mux mux;
};

TEST_F(PlanRoutes, UsageQueries) {
  struct Case {
    std::string query;
    int status;
    store::UsageQuery want;
  };
  // The wanted query starts with group, thread id, from and to. A repeated group keeps its first
  // value: plan then worker gives plan, while worker would have been refused for want of a thread
  // id. An empty group falls back to project, unknown parameters such as other=x are ignored, and
  // from equal to to is a valid range of one day. Refused are reversed ranges, timestamps, days
  // that do not exist such as 2026-02-30, and days without full zero padding.
  const std::vector<Case> cases = {
      {"", 200, {"project", "", {}, {}, ""}},
      {"?group=thread&thread_id=t1", 200, {"thread", "t1", {}, {}, ""}},
      {"?group=worker&thread_id=t1", 200, {"worker", "t1", {}, {}, ""}},
      {"?group=plan&group=worker", 200, {"plan", "", {}, {}, ""}},
      {"?group=", 200, {"project", "", {}, {}, ""}},
      {"?from=2026-02-01&to=2026-02-28&other=x", 200, {"project", "", day(2026, 2, 1), day(2026, 2, 28), ""}},
      {"?from=2026-03-04&to=2026-03-04", 200, {"project", "", day(2026, 3, 4), day(2026, 3, 4), ""}},
      {"?group=team", 400, {}},
      {"?group=worker", 400, {}},
      {"?from=2026-03-05&to=2026-03-04", 400, {}},
      {"?from=2026-03-04T00:00:00Z", 400, {}},
      {"?to=2026-02-30", 400, {}},
      {"?to=2026-2-03", 400, {}},
      {"?from=26-02-03", 400, {}},
  };
  for (const auto& c : cases) {
    // Cleared per case, so the size checks below speak of this request alone.
    usage->queries.clear();
    auto w = call("GET", "/v1/usage" + c.query);
    ASSERT_EQ(w.status, c.status) << c.query << " " << w.body;
    if (c.status != 200) {
      EXPECT_EQ(w.body, "{\"code\":\"invalid_request\"}\n") << c.query;
      // A bad query must be refused before the store is asked, not by the store.
      EXPECT_TRUE(usage->queries.empty()) << c.query;
      continue;
    }
    EXPECT_EQ(w.body, "{\"rows\":[]}\n") << c.query;
    ASSERT_EQ(usage->queries.size(), 1u) << c.query;
    const auto& q = usage->queries[0];
    EXPECT_EQ(q.group, c.want.group) << c.query;
    EXPECT_EQ(q.thread_id, c.want.thread_id) << c.query;
    // An unset day in the table must arrive as the default time, which is how an open end of the
    // range is told from a given one.
    EXPECT_EQ(q.from, c.want.from) << c.query;
    EXPECT_EQ(q.to, c.want.to) << c.query;
    EXPECT_TRUE(q.plan_id.empty()) << c.query;
  }
}

TEST_F(PlanRoutes, UsageRowsQuotasAndStoreErrors) {
  store::UsageRow row;
  row.key = "p1";
  row.name = "Shop";
  row.runs = 2;
  row.input_tokens = 10;
  usage->rows = {row};
  auto rows = call("GET", "/v1/usage");
  EXPECT_EQ(rows.status, 200);
  // Only the start of the array and one field are compared, so the test does not depend on the
  // full set of columns in a row.
  EXPECT_EQ(rows.body.rfind(R"({"rows":[{)", 0), 0u) << rows.body;
  EXPECT_NE(rows.body.find(R"("key":"p1")"), std::string::npos) << rows.body;

  // No quotas must give an empty array rather than null, so a client can iterate over it without a
  // check.
  EXPECT_EQ(call("GET", "/v1/quota").body, "{\"providers\":[]}\n");
  // A provider with nothing observed yet still has its entry: the empty windows become [] and the
  // unset time becomes null, not a date at the epoch.
  usage->quotas = {store::ProviderQuota{"claude", {}, {}, {}, {}}};
  EXPECT_EQ(call("GET", "/v1/quota").body,
            "{\"providers\":[{\"provider\":\"claude\",\"windows\":[],\"observed_at\":null}]}\n");

  // The sentinel is wrapped to show that it is found through the added context. A refusal by the
  // store is the client's fault, 400, while the plain error below is a server failure, 500.
  usage->error = Error(store::ErrUsageQuery).wrap("usage");
  EXPECT_EQ(call("GET", "/v1/usage").status, 400);
  usage->error = Error("database is locked");
  EXPECT_EQ(call("GET", "/v1/usage").status, 500);
  // The error set above is still in place; quotas fail the same way as usage.
  EXPECT_EQ(call("GET", "/v1/quota").status, 500);
}

TEST_F(PlanRoutes, AgentSettings) {
  auto get = call("GET", "/v1/settings/agents");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "{\"verifier_slots\":2,\"max_developers\":10,\"max_agent_runs\":16}\n");

  // Fields left out keep their stored values: from 2, 10, 16 a body with only max_developers 3
  // gives 2, 3, 16.
  auto put = call("PUT", "/v1/settings/agents", R"({"max_developers":3})");
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body, "{\"verifier_slots\":2,\"max_developers\":3,\"max_agent_runs\":16}\n");
  // An explicit null counts as not given, so max_agent_runs stays 16 while the other two change.
  // The stored limits are now 1, 4, 16.
  EXPECT_EQ(call("PUT", "/v1/settings/agents", R"({"max_developers":4,"verifier_slots":1,"max_agent_runs":null})")
                .body,
            "{\"verifier_slots\":1,\"max_developers\":4,\"max_agent_runs\":16}\n");

  // The first two lack the required max_developers. The next six lie just outside a range:
  // developers 0 and 11, verifier slots 0 and 5, agent runs 0 and 21. Then come values that are
  // not whole numbers, one that is too large for a signed 64-bit integer and must be refused
  // rather than wrapped, and bodies that are no JSON object at all.
  const std::vector<std::string> refused = {
      R"({})",
      R"({"verifier_slots":3})",
      R"({"max_developers":0})",
      R"({"max_developers":11})",
      R"({"max_developers":3,"verifier_slots":0})",
      R"({"max_developers":3,"verifier_slots":5})",
      R"({"max_developers":3,"max_agent_runs":0})",
      R"({"max_developers":3,"max_agent_runs":21})",
      R"({"max_developers":3.5})",
      R"({"max_developers":"3"})",
      R"({"max_developers":18446744073709551615})",
      R"([3])",
      "null",
      "",
  };
  // Two writes have been accepted by now; the loop must add none.
  const int puts = slots->puts;
  for (const auto& body : refused) {
    auto w = call("PUT", "/v1/settings/agents", body);
    EXPECT_EQ(w.status, 400) << body;
    EXPECT_EQ(w.body, "{\"code\":\"invalid_request\"}\n") << body;
  }
  EXPECT_EQ(slots->puts, puts) << "nothing refused is stored";
  // Still the value of the second accepted write, so no refused body was stored in part.
  EXPECT_EQ(slots->stored.max_developers, 4);

  // A database without the seeded developer limit cannot answer.
  slots->read_error = Error(store::db::ErrNoRows);
  EXPECT_EQ(call("GET", "/v1/settings/agents").status, 500);
  // The fake's write path does not look at read_error, so this 500 comes from the handler reading
  // the stored limits, which it needs for the fields the body leaves out.
  EXPECT_EQ(call("PUT", "/v1/settings/agents", R"({"max_developers":3})").status, 500);
}

// Holds one snapshot the test can edit, or an error that takes its place.
class Snapshots final : public CapacityService {
 public:
  Result<std::shared_ptr<const contract::CapacityUpdated>> Capacity(const Context&) override {
    if (error) return fail(*error);
    // Each call hands out a fresh immutable copy, so editing snap afterwards cannot change a
    // snapshot already given to a handler.
    return std::make_shared<const contract::CapacityUpdated>(snap);
  }
  contract::CapacityUpdated snap;
  std::optional<Error> error;
};

// Registers the capacity dependency alone, which also shows that the route needs none of the
// others.
TEST(CapacityRoute, AnswersTheLastSnapshotOrThePlanError) {
  auto snaps = std::make_shared<Snapshots>();
  snaps->snap.observed_at = "2026-03-01T10:00:00Z";
  snaps->snap.developers = {1, 3};
  snaps->snap.total = {2, 16};
  http::Mux mux;
  Deps d;
  d.Capacity = snaps;
  Routes(mux, std::move(d));
  auto get = [&] {
    morvalix::testing::RecordingWriter w;
    auto r = morvalix::testing::make_request("GET", "/v1/capacity");
    mux.serve(w, r);
    return w;
  };
  auto ok = get();
  EXPECT_EQ(ok.status, 200);
  // The whole body is compared to fix the field names and their order. The active and queued
  // lists, left empty, appear as [] and are not dropped.
  EXPECT_EQ(ok.body, R"({"observed_at":"2026-03-01T10:00:00Z","developers":{"used":1,"limit":3},)"
                     R"("total":{"used":2,"limit":16},"active":[],"queued":[]})" "\n");
  // A plan sentinel is used because a generic store reply would not give 409 plan_state: the
  // answer proves that the route's errors go through writePlanError.
  snaps->error = Error(plans::ErrPlanState);
  auto refused = get();
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "{\"code\":\"plan_state\"}\n");
}

TEST(PlanRoutesWithout, UsageOrSettingsAnswerNotFound) {
  // A composition without the usage store or the engine's settings must
  // not register handlers that would reach through an empty pointer.
  http::Mux mux;
  Routes(mux, Deps{});
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/v1/quota"}, {"GET", "/v1/usage"}, {"GET", "/v1/settings/agents"}, {"PUT", "/v1/settings/agents"}}) {
    morvalix::testing::RecordingWriter w;
    // The PUT carries a valid body, so its 404 can only mean that the route is not there, not that
    // the input was refused.
    auto r = morvalix::testing::make_request(method, target, method == "PUT" ? R"({"max_developers":2})" : "");
    mux.serve(w, r);
    EXPECT_EQ(w.status, 404) << method << " " << target;
  }
}

TEST(PlanQuery, Modes) {
  const auto at = [](const char* t) { return timefmt::parse_rfc3339(t).value(); };
  struct Case {
    std::string query;
    bool ok;
    store::PlanQuery want;
  };
  // The wanted query lists open, since, before, limit and project id. Open mode leaves the limit
  // at 0, while page mode fills in 50 when none is given and takes 1 to 100. A parameter of the
  // other mode is refused, not ignored: limit and project_id with open=true, since with before. So
  // are repeated, empty and unknown parameters, a date without a time, and a broken percent
  // escape.
  const std::vector<Case> cases = {
      {"open=true", true, {true, {}, {}, 0, ""}},
      {"open=true&since=2026-12-17T10:00:00Z", true, {true, at("2026-12-17T10:00:00Z"), {}, 0, ""}},
      {"before=2026-12-17T10:00:00.5Z", true, {false, {}, at("2026-12-17T10:00:00.5Z"), 50, ""}},
      {"before=2026-12-17T10:00:00Z&limit=100&project_id=p1", true,
       {false, {}, at("2026-12-17T10:00:00Z"), 100, "p1"}},
      {"before=2026-12-17T10:00:00Z&limit=1", true, {false, {}, at("2026-12-17T10:00:00Z"), 1, ""}},
      {"", false, {}},
      {"open=false", false, {}},
      {"open=true&limit=5", false, {}},
      {"open=true&project_id=p1", false, {}},
      {"open=true&since=yesterday", false, {}},
      {"open=true&open=true", false, {}},
      {"open=", false, {}},
      {"before=2026-12-17T10:00:00Z&since=2026-12-17T10:00:00Z", false, {}},
      {"before=2026-12-17T10:00:00Z&limit=0", false, {}},
      {"before=2026-12-17T10:00:00Z&limit=101", false, {}},
      {"before=2026-12-17T10:00:00Z&limit=ten", false, {}},
      {"before=2026-12-17T10:00:00Z&project_id=", false, {}},
      {"before=2026-12-17", false, {}},
      {"before=2026-12-17T10:00:00Z&x=1", false, {}},
      {"before=%zz", false, {}},
  };
  for (const auto& c : cases) {
    auto q = parsePlanQuery(c.query);
    // ASSERT stops the test here, because the lines below read either the value or the error, and
    // reading the wrong one is not valid.
    ASSERT_EQ(q.has_value(), c.ok) << c.query;
    if (!c.ok) {
      // The table accepts either sentinel; the check after the loop pins the one for a limit out
      // of range.
      EXPECT_TRUE(q.error().is(ErrPlanQueryParameter) || q.error().is(ErrPlanQueryLimit)) << c.query;
      continue;
    }
    EXPECT_EQ(q->open, c.want.open) << c.query;
    EXPECT_EQ(q->since, c.want.since) << c.query;
    EXPECT_EQ(q->before, c.want.before) << c.query;
    EXPECT_EQ(q->limit, c.want.limit) << c.query;
    EXPECT_EQ(q->project_id, c.want.project_id) << c.query;
  }
  // A bad limit has its own sentinel, so callers can tell it from a parameter that is unknown,
  // repeated or malformed.
  EXPECT_TRUE(parsePlanQuery("before=2026-12-17T10:00:00Z&limit=0").error().is(ErrPlanQueryLimit));
}

// Logs each page query before it answers, so an unchanged log proves that a request was refused
// before the store.
class Pages final : public BulkPlanStore {
 public:
  Result<store::PlanPage> BulkPlans(const Context&, const store::PlanQuery& q) override {
    asked.push_back(q);
    if (error) return fail(*error);
    return page;
  }
  std::vector<store::PlanQuery> asked;
  store::PlanPage page;
  std::optional<Error> error;
};

// Covers the way from the URL to the page store, where the test above covers the parser alone.
TEST(PlanQuery, RouteAnswersThePageOrRefuses) {
  auto pages = std::make_shared<Pages>();
  http::Mux mux;
  Deps d;
  d.AgentSettings = std::make_shared<Slots>();
  d.Usage = std::make_shared<FakeUsage>();
  d.Plans = pages;
  Routes(mux, std::move(d));
  auto call = [&](const std::string& target) {
    morvalix::testing::RecordingWriter w;
    auto r = morvalix::testing::make_request("GET", target);
    mux.serve(w, r);
    return w;
  };
  auto empty = call("/v1/plans?open=true");
  EXPECT_EQ(empty.status, 200);
  // An empty page still carries both fields, with truncated written out as false.
  EXPECT_EQ(empty.body, "{\"plans\":[],\"truncated\":false}\n");
  ASSERT_EQ(pages->asked.size(), 1u);
  EXPECT_TRUE(pages->asked[0].open);

  // With neither open nor before no mode is chosen, so the request is refused instead of listing
  // plans by some default.
  auto refused = call("/v1/plans");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"code\":\"invalid_request\"}\n");
  // The count is still 1 from the first request: the refused one did not reach the store.
  EXPECT_EQ(pages->asked.size(), 1u);

  // An error without a sentinel is no fault of the request and becomes 500, with the wrapping text
  // making no difference.
  pages->error = Error("disk I/O error").wrap("read bulk plans");
  EXPECT_EQ(call("/v1/plans?open=true").status, 500);
}

Error planspec_error(std::vector<contract::PlanReason> reasons) {
  // The result is dereferenced unchecked, so the reasons passed in must yield an error; the caller
  // below gives two.
  return *plans::planspec::assignment_error(std::move(reasons));
}

TEST(PlanErrors, MapToTheirCodes) {
  struct Case {
    std::string name;
    Error err;
    int status;
    std::string body;
  };
  // Several errors are wrapped, since handlers get them with context added and the mapping must
  // look through it. In the assignment case the top-level code equals the first reason's,
  // worker_busy, and fields left empty are dropped: no detail in the first reason, no worker_id in
  // the second. A missing template is 400 because it is named in a request body, unlike a missing
  // plan, thread or team, which is 404.
  const std::vector<Case> cases = {
      {"assignment",
       planspec_error({{"w2", "worker_busy", "T1", ""}, {"", "scope_overlap", "T2", "src/a"}}).wrap("start plan"), 409,
       R"({"code":"worker_busy","reasons":[{"worker_id":"w2","code":"worker_busy","task_id":"T1"},)"
       R"({"code":"scope_overlap","task_id":"T2","detail":"src/a"}]})"},
      {"team", plans::team_invalid("lead_required").wrap("create plan"), 400,
       R"({"code":"team_invalid","reason":"lead_required"})"},
      {"not git", Error(work::gitops::ErrNotGit).wrap("prepare"), 409, R"({"code":"not_git_repo"})"},
      {"plan missing", Error(store::ErrPlanNotFound), 404, R"({"code":"plan_not_found"})"},
      {"plan active", Error(store::ErrPlanActive), 409, R"({"code":"plan_active"})"},
      {"follow-up", Error(work::ErrFollowupRequired), 409, R"({"code":"followup_required"})"},
      {"state", Error(plans::ErrPlanState).wrap("work claim lost"), 409, R"({"code":"plan_state"})"},
      {"empty thread", Error(plans::ErrThreadEmpty), 409, R"({"code":"thread_empty"})"},
      {"invalid", Error(plans::ErrInvalid), 400, R"({"code":"invalid_request"})"},
      {"template", Error(store::ErrTemplateNotFound), 400, R"({"code":"invalid_request"})"},
      // What the table does not name falls to the run and store replies.
      {"thread kind", Error(store::ErrThreadKind), 409, R"({"code":"thread_kind"})"},
      {"thread missing", Error(store::ErrThreadNotFound), 404, R"({"code":"thread_not_found"})"},
      {"team missing", Error(store::ErrTeamNotFound), 404, R"({"code":"team_not_found"})"},
      {"other", Error("disk I/O error"), 500, R"({"code":"store_unavailable"})"},
  };
  for (const auto& c : cases) {
    morvalix::testing::RecordingWriter w;
    writePlanError(w, c.err);
    EXPECT_EQ(w.status, c.status) << c.name;
    // The table leaves out the newline that ends each JSON reply, so it is added here.
    EXPECT_EQ(w.body, c.body + "\n") << c.name;
  }
}

TEST(PlanErrors, MergeErrorsAnswerTheirOwnCodeAndDetail) {
  struct Case {
    std::string name;
    Error err;
    int status;
    std::string body;
  };
  // The second argument of merge_error is JSON text, not plain text. That is why the git message
  // has its own quotes inside the raw string, and why an object arrives in the reply as an object.
  // Without it the reply has no detail field at all. The last case is no merge error and takes the
  // plan error path.
  const std::vector<Case> cases = {
      {"failed", work::merge_error("merge_failed", R"("git merge: exit status 1")").wrap("merge"), 500,
       R"({"code":"merge_failed","detail":"git merge: exit status 1"})"},
      {"dirty", work::merge_error("checkout_dirty", R"({"current":"main","expected":"main","files":["a.go"]})"), 409,
       R"({"code":"checkout_dirty","detail":{"current":"main","expected":"main","files":["a.go"]}})"},
      {"not verified", work::merge_error("plan_not_verified"), 409, R"({"code":"plan_not_verified"})"},
      {"plan error", Error(store::ErrPlanNotFound), 404, R"({"code":"plan_not_found"})"},
  };
  for (const auto& c : cases) {
    morvalix::testing::RecordingWriter w;
    writeMergeError(w, c.err);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, c.body + "\n") << c.name;
  }
}

}  // namespace
}  // namespace morvalix::httpapi::planapi

namespace morvalix::httpapi::planapi {
namespace {

// Records what the routes hand over and answers with a fixed plan or error.
class FakePlans final : public PlanService {
 public:
  // Most operations fold their arguments into one line of text and pass it to answer, so a test
  // can compare a whole hand-over, method and arguments, with a single string.
  Result<store::Plan> Cancel(const Context&, const std::string& id) override { return answer("cancel " + id); }
  Result<store::Plan> ChangeLead(const Context&, const std::string& id, const plans::LeadChange& c) override {
    return answer("lead " + id + " " + c.Provider + "/" + c.Model + "/" + c.Effort);
  }
  Result<store::Plan> Create(const Context&, const std::string& thread, const plans::CreateRequest& r) override {
    // The brackets make empty text and outer spaces visible: a request without a body reads
    // "create a1 [] [] 0". Attachments are given as a count.
    return answer("create " + thread + " [" + r.Request + "] [" + r.Team + "] " + std::to_string(r.Attachments.size()));
  }
  Result<store::Plan> Decisions(const Context&, const std::string& id,
                                const std::vector<plans::Answer>& answers) override {
    std::string all;
    // Keeps the order in which the answers came, so a reordering by the route would show.
    for (const auto& a : answers) all += " " + a.ID + "=" + a.Answer;
    return answer("decisions " + id + all);
  }
  Result<store::Plan> EditBrief(const Context&, const std::string& id, std::string_view raw) override {
    // Raw is the JSON text of the "brief" member's value, without the object around it.
    return answer("brief " + id + " " + std::string(raw));
  }
  Result<store::Plan> Explore(const Context&, const std::string& id) override { return answer("explore " + id); }
  Result<std::vector<store::Plan>> List(const Context&, const std::string& thread) override {
    // Does not use answer because it returns a list and not a plan, so it logs the call and checks
    // the error itself.
    calls.push_back("list " + thread);
    if (error) return fail(*error);
    return std::vector<store::Plan>{};
  }
  Result<store::Plan> Revise(const Context&, const std::string& id, const std::string& note) override {
    return answer("revise " + id + " [" + note + "]");
  }
  Result<plans::Sent> SendToAgent(const Context&, const std::string& chat, const plans::SendRequest& r) override {
    auto p = answer("send " + chat + " [" + r.Request + "] [" + r.Title + "]");
    // The error is passed on before any thread is built, so a failed send carries nothing but the
    // error.
    if (!p) return fail(p.error());
    plans::Sent s;
    s.thread.id = "T1";
    s.thread.kind = "agent";
    s.plan = *p;
    return s;
  }

  Result<store::Plan> Start(const Context&, const std::string& id) override { return answer("start " + id); }
  Result<store::Plan> Dequeue(const Context&, const std::string& id) override { return answer("dequeue " + id); }
  Result<store::Plan> Automation(const Context&, const std::string& id, const store::AutomationPatch& p) override {
    // Tells a field that was not sent, shown as "-", from one sent as null. The difference
    // matters: an absent field leaves the setting alone, while null makes it follow the project.
    auto text = [](const store::RawValue& v) { return v ? v->dump() : std::string("-"); };
    return answer("automation " + id + " " + text(p.auto_relay) + " " + text(p.auto_approve));
  }

  Result<work::gitops::MergeCheck> MergeCheck(const Context&, const std::string& id) override {
    calls.push_back("merge-check " + id);
    if (error) return fail(*error);
    // A plan that cannot be merged is a successful check with ok set to false, not an error. Only
    // files is filled in the detail, so the reply shows what happens to its empty fields.
    return work::gitops::MergeCheck{.ok = false,
                                    .reason = "checkout_dirty",
                                    .detail = work::gitops::MergeDetail{.files = {"a.txt"}},
                                    .branch = "main"};
  }
  Result<std::pair<store::Plan, std::vector<std::string>>> Merge(const Context&, const std::string& id) override {
    auto p = answer("merge " + id);
    if (!p) return fail(p.error());
    // The warnings come from the cleanup field, which is empty until a test sets it.
    return std::pair{*p, cleanup};
  }

  Result<store::Plan> Decide(const Context&, const std::string& id, const std::string& option,
                             const std::string& answer_text) override {
    return answer("decide " + id + " " + option + " [" + answer_text + "]");
  }
  Result<store::Plan> Followup(const Context&, const std::string& id, const FollowupBody& r) override {
    return answer("followup " + id + " [" + r.Note + "] [" + r.To + "] [" + r.Assignee + "] " +
                  std::to_string(r.Attachments.size()));
  }
  Result<store::PlanMessage> Message(const Context&, const std::string& id, const std::string& to,
                                     const std::string& text, const std::vector<std::string>& attachments) override {
    auto p = answer("message " + id + " " + to + " [" + text + "] " + std::to_string(attachments.size()));
    if (!p) return fail(p.error());
    // The stored note differs from the plan that answer built, which here serves only to log the
    // call and carry the error. The id 7 and the status are checked in the route's reply.
    store::PlanMessage m;
    m.id = 7;
    m.plan_id = id;
    m.to = to;
    m.text = text;
    m.status = "triaging";
    return m;
  }
  // The shared end of the operations: logs the call first, then fails or returns the fixed plan.
  // Because of that order a call that fails still appears in calls.
  Result<store::Plan> answer(std::string call) {
    calls.push_back(std::move(call));
    if (error) return fail(*error);
    store::Plan p;
    p.id = "p1";
    p.status = "briefing";
    p.pipeline = 2;
    return p;
  }
  std::vector<std::string> calls;
  std::optional<Error> error;
  std::vector<std::string> cleanup;
};

// Registers the plan service fake together with the settings and usage fakes, so the plan
// operation routes are served.
class PlanOperationRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    Deps d;
    d.AgentSettings = std::make_shared<Slots>();
    d.Usage = std::make_shared<FakeUsage>();
    d.Service = plans;
    // Decides which providers the lead route accepts; "nope" in the table below is refused by this
    // and never gets to the service.
    d.KnownProvider = [](std::string_view p) { return p == "claude" || p == "codex"; };
    Routes(mux, std::move(d));
  }
  morvalix::testing::RecordingWriter call(const std::string& method, const std::string& target,
                                          std::string body = "") {
    morvalix::testing::RecordingWriter w;
    auto r = morvalix::testing::make_request(method, target, std::move(body));
    mux.serve(w, r);
    return w;
  }
  std::shared_ptr<FakePlans> plans = std::make_shared<FakePlans>();
  http::Mux mux;
};

TEST_F(PlanOperationRoutes, BodiesReachTheService) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string call;  // empty: the service is not called
  };
  // An empty body is accepted where the fields are optional, as for a new agent thread, a new plan
  // or a start, and refused where something must be said, as for a brief, a decision or a note. A
  // field of the wrong type is refused rather than converted, and an unknown one such as "extra"
  // is ignored. The note of a revision arrives with its outer spaces, so any trimming is left to
  // the service.
  const std::vector<Case> cases = {
      {"POST", "/v1/threads/c1/agent", "", 201, "send c1 [] []"},
      {"POST", "/v1/threads/c1/agent", R"({"request":"add a flag","title":"T","extra":1})", 201,
       "send c1 [add a flag] [T]"},
      {"POST", "/v1/threads/c1/agent", R"({"request":5})", 400, ""},
      {"POST", "/v1/threads/a1/plans", "", 201, "create a1 [] [] 0"},
      {"POST", "/v1/threads/a1/plans", R"({"request":"r","team":"template:t","attachments":["x","y"]})", 201,
       "create a1 [r] [template:t] 2"},
      {"POST", "/v1/threads/a1/plans", "[1]", 400, ""},
      {"POST", "/v1/threads/a1/plans", R"({"attachments":[1]})", 400, ""},
      {"GET", "/v1/threads/a1/plans", "", 200, "list a1"},
      {"PATCH", "/v1/plans/p1/brief", "{}", 400, ""},
      {"PATCH", "/v1/plans/p1/brief", "", 400, ""},
      {"PATCH", "/v1/plans/p1/brief", R"({"brief":{"goal":{"text":"g"}}})", 200, R"(brief p1 {"goal":{"text":"g"}})"},
      {"POST", "/v1/plans/p1/explore", "", 200, "explore p1"},
      {"POST", "/v1/plans/p1/cancel", "", 200, "cancel p1"},
      {"POST", "/v1/plans/p1/start", "", 200, "start p1"},
      {"POST", "/v1/plans/p1/dequeue", "", 200, "dequeue p1"},
      {"PATCH", "/v1/plans/p1/automation", R"({"auto_relay":false})", 200, "automation p1 false -"},
      {"PATCH", "/v1/plans/p1/automation", R"({"auto_relay":null,"auto_approve":true})", 200,
       "automation p1 null true"},
      {"PATCH", "/v1/plans/p1/automation", R"({"auto_relay":"yes"})", 400, ""},
      {"PATCH", "/v1/plans/p1/automation", R"({"auto_approve":1})", 400, ""},
      {"PATCH", "/v1/plans/p1/automation", "[]", 400, ""},
      {"POST", "/v1/plans/p1/decisions", R"({"answers":[{"id":"D1","answer":"yes"},{"id":"D2","answer":"no"}]})",
       200, "decisions p1 D1=yes D2=no"},
      {"POST", "/v1/plans/p1/decisions", R"({"answers":{"id":"D1"}})", 400, ""},
      {"POST", "/v1/plans/p1/decisions", "not json", 400, ""},
      {"POST", "/v1/plans/p1/decide", R"({"option":"retry"})", 200, "decide p1 retry []"},
      {"POST", "/v1/plans/p1/decide", R"({"option":"answer","answer":"blue"})", 200, "decide p1 answer [blue]"},
      {"POST", "/v1/plans/p1/decide", R"({"answer":"blue"})", 400, ""},
      {"POST", "/v1/plans/p1/decide", R"({"option":1})", 400, ""},
      {"POST", "/v1/plans/p1/decide", R"({"option":"answer","answer":["x"]})", 400, ""},
      {"POST", "/v1/plans/p1/decide", "not json", 400, ""},
      {"POST", "/v1/plans/p1/decide", "", 400, ""},
      {"POST", "/v1/plans/p1/revise", R"({"note":" more tests "})", 200, "revise p1 [ more tests ]"},
      {"POST", "/v1/plans/p1/revise", R"({"note":1})", 400, ""},
      {"POST", "/v1/plans/p1/revise", "", 400, ""},
      {"POST", "/v1/plans/p1/followup", R"({"note":"also a README","to":"lead","attachments":["a"],"assignee":"w2"})",
       200, "followup p1 [also a README] [lead] [w2] 1"},
      {"POST", "/v1/plans/p1/followup", R"({"note":"n"})", 200, "followup p1 [n] [] [] 0"},
      {"POST", "/v1/plans/p1/followup", "", 400, ""},
      {"POST", "/v1/plans/p1/followup", "{not json", 400, ""},
      {"POST", "/v1/plans/p1/followup", R"({"note":["n"]})", 400, ""},
      {"POST", "/v1/plans/p1/followup", R"({"note":"n","attachments":"a"})", 400, ""},
      {"PATCH", "/v1/plans/p1/lead", R"({"provider":"claude","model":"m2","effort":"high"})", 200,
       "lead p1 claude/m2/high"},
      {"PATCH", "/v1/plans/p1/lead", R"({"provider":"nope","model":"m2","effort":"ultra"})", 400, ""},
      {"PATCH", "/v1/plans/p1/lead", R"({"provider":"codex","model":"m2","effort":"ultra"})", 400, ""},
      {"PATCH", "/v1/plans/p1/lead", "[]", 400, ""},
      {"POST", "/v1/plans/p1/messages", R"({"to":"lead","text":"use tabs","attachments":["a1"]})", 201,
       "message p1 lead [use tabs] 1"},
      {"POST", "/v1/plans/p1/messages", R"({"to":"lead","text":7})", 400, ""},
      {"POST", "/v1/plans/p1/messages", R"({"to":"lead","text":"x","attachments":"a1"})", 400, ""},
      {"POST", "/v1/plans/p1/messages", "[]", 400, ""},
      {"POST", "/v1/plans/p1/messages", "", 400, ""},
  };
  for (const auto& c : cases) {
    // Cleared so that the comparison below covers this request alone.
    plans->calls.clear();
    auto w = call(c.method, c.target, c.body);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << w.body;
    if (c.call.empty()) {
      EXPECT_TRUE(plans->calls.empty()) << c.target << " " << c.body;
    } else {
      // Comparing the whole list also catches a route that calls the service twice.
      EXPECT_EQ(plans->calls, std::vector<std::string>{c.call}) << c.target << " " << c.body;
    }
  }
  // Both fields are wrong here, and the provider is the one reported: it is checked before the
  // effort.
  EXPECT_EQ(call("PATCH", "/v1/plans/p1/lead", R"({"provider":"nope","effort":"ultra"})").body,
            "{\"code\":\"provider_invalid\"}\n");
  // With a known provider the same effort now gets its own code.
  EXPECT_EQ(call("PATCH", "/v1/plans/p1/lead", R"({"provider":"codex","effort":"ultra"})").body,
            "{\"code\":\"effort_unsupported\"}\n");
  EXPECT_EQ(call("PATCH", "/v1/plans/p1/brief", "{}").body, "{\"code\":\"invalid_request\"}\n");
  EXPECT_EQ(call("GET", "/v1/threads/a1/plans").body, "{\"plans\":[]}\n");
  // The plan's status and the thread's id are the fixed values of the fake, so both parts of the
  // result must have been written under their own keys.
  auto sent = json::Value::parse(call("POST", "/v1/threads/c1/agent").body);
  EXPECT_EQ(sent.at("thread").at("id"), "T1");
  EXPECT_EQ(sent.at("plan").at("status"), "briefing");
  // The stored note is nested under "message", with the id and status the service gave it rather
  // than an echo of the request.
  auto note = json::Value::parse(call("POST", "/v1/plans/p1/messages", R"({"to":"lead","text":"t"})").body);
  EXPECT_EQ(note.at("message").at("id"), 7);
  EXPECT_EQ(note.at("message").at("status"), "triaging");
}

// Tries each error on three routes with different result types, a sent thread, a plan and a list,
// since each must hand its failure to the same error reply.
TEST_F(PlanOperationRoutes, ServiceErrorsGoThroughThePlanErrorReply) {
  struct Case {
    Error err;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {Error(plans::ErrPlanState), 409, "{\"code\":\"plan_state\"}\n"},
      {Error(plans::ErrThreadEmpty), 409, "{\"code\":\"thread_empty\"}\n"},
      {Error(plans::ErrInvalid).wrap("create"), 400, "{\"code\":\"invalid_request\"}\n"},
      {Error(store::ErrPlanActive), 409, "{\"code\":\"plan_active\"}\n"},
      {Error(store::ErrThreadKind), 409, "{\"code\":\"thread_kind\"}\n"},
      {plans::team_invalid("qa_required"), 400, "{\"code\":\"team_invalid\",\"reason\":\"qa_required\"}\n"},
  };
  for (const auto& c : cases) {
    // Stays set for the three requests below and is replaced by the next case.
    plans->error = c.err;
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "/v1/threads/c1/agent"}, {"POST", "/v1/plans/p1/explore"}, {"GET", "/v1/threads/a1/plans"}}) {
      auto w = call(method, target);
      EXPECT_EQ(w.status, c.status) << c.err.message() << " " << target;
      EXPECT_EQ(w.body, c.body) << c.err.message() << " " << target;
    }
  }
}

TEST_F(PlanOperationRoutes, MergeCheckAndMerge) {
  auto check = call("GET", "/v1/plans/p1/merge-check");
  EXPECT_EQ(check.status, 200);
  // A refused check is still 200, since the question was answered. The detail shows files alone:
  // its other fields were empty and are left out.
  EXPECT_EQ(check.body, R"({"ok":false,"reason":"checkout_dirty","detail":{"files":["a.txt"]},"branch":"main"})"
                        "\n");

  auto merged = call("POST", "/v1/plans/p1/merge");
  EXPECT_EQ(merged.status, 200);
  auto body = json::Value::parse(merged.body);
  EXPECT_EQ(body.at("plan").at("id"), "p1");
  // Without warnings the key is absent, not an empty array, so a client must not expect it.
  EXPECT_FALSE(body.contains("cleanup"));
  plans->cleanup = {"delete branch agent/x: not merged"};
  merged = call("POST", "/v1/plans/p1/merge");
  // The same merge with one warning: the plan was merged, so the reply stays a success and the
  // warning travels beside it.
  EXPECT_EQ(json::Value::parse(merged.body).at("cleanup"), json::Value::array({"delete branch agent/x: not merged"}));
  // One entry per request, in order: the merge route does not run a separate check through the
  // service first.
  EXPECT_EQ(plans->calls, (std::vector<std::string>{"merge-check p1", "merge p1", "merge p1"}));

  // Refusals keep their code and detail; other errors are plan errors.
  struct Case {
    Error err;
    int status;
    std::string body;
  };
  // Both routes must give the same reply to the same error: merge_failed is 500, the conflict 409
  // with its files, and the missing plan falls through to the plan error reply.
  const std::vector<Case> cases = {
      {work::merge_error("merge_conflict", R"({"files":["a.txt"]})"), 409,
       R"({"code":"merge_conflict","detail":{"files":["a.txt"]}})"},
      {work::merge_error("merge_failed", R"("index.lock exists")"), 500,
       R"({"code":"merge_failed","detail":"index.lock exists"})"},
      {Error(store::ErrPlanNotFound), 404, R"({"code":"plan_not_found"})"},
  };
  for (const auto& c : cases) {
    plans->error = c.err;
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/v1/plans/p1/merge-check"}, {"POST", "/v1/plans/p1/merge"}}) {
      auto w = call(method, target);
      EXPECT_EQ(w.status, c.status) << c.err.message() << " " << target;
      EXPECT_EQ(w.body, c.body + "\n") << c.err.message() << " " << target;
    }
  }
}

}  // namespace
}  // namespace morvalix::httpapi::planapi
