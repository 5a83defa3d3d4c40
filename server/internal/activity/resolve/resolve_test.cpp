/*
 * Runs each resolver against an in-memory reader and checks the title, status, detail text,
 * progress and update time it produces. The fakes hand back whatever a test has stored, so one
 * resolver can be called again after the stored record is changed. Special ids make a fake fail,
 * which separates a source that is gone, hidden as ErrGone, from one that is broken and must
 * report its own error.
 */
#include "server/internal/activity/resolve/resolve.h"

#include <gtest/gtest.h>

#include "server/internal/store/errors.h"

namespace morvalix::activity::resolve {
namespace {

const Context kCtx = Context::Background();
// Dereferences the parse result unchecked, so the text must be valid RFC 3339.
timefmt::Time at(const char* t) { return *timefmt::parse_rfc3339(t); }
// The kind is blank because the resolvers read only Ref. The 09:00 creation time differs from the
// expected update times, so a resolver that used the record's time would be caught.
Record rec(std::string ref) { return Record{"c1", "p1", "", std::move(ref), at("2026-12-17T09:00:00Z")}; }

// Serves plans and thread titles from maps that the test fills before calling the resolver.
struct FakePlans : Plans {
  Result<resolve::Plan> Plan(const Context&, const std::string& id) override {
    auto it = plans.find(id);
    // The sentinel is wrapped here so the test also proves that ErrGone is reached through added
    // context.
    if (it == plans.end()) return fail(Error(store::ErrPlanNotFound).wrap("get plan"));
    return it->second;
  }
  Result<PlanThread> Thread(const Context&, const std::string& id) override {
    // This error is not a not-found error, so the resolver must pass it on instead of falling back
    // to the document title.
    if (id == "broken") return fail("database is locked");
    auto it = threads.find(id);
    if (it == threads.end()) return fail(store::ErrThreadNotFound);
    return PlanThread{it->second};
  }
  std::map<std::string, resolve::Plan> plans;
  std::map<std::string, std::string> threads;
};

// Encodes the detail as text so that one comparison covers both its keys and its values; an absent
// detail shows as a marker that no expected text equals.
std::string detail_of(const State& st) { return st.Detail ? json::encode(*st.Detail) : "<none>"; }

TEST(ActivityTeamResolver, StatusTitleProgressAndDetail) {
  auto plans = std::make_shared<FakePlans>();
  // The blank title holds only a space run and a tab, which must trim to nothing; the named one
  // must lose its outer spaces.
  plans->threads = {{"blank", "  \t"}, {"named", "  Ship it  "}};
  // Stores a plan and returns a pointer to it for further edits. The pointer stays good while more
  // plans are added, because std::map does not move its elements.
  auto plan = [&](std::string id, std::string status, std::string thread, std::string doc = "") {
    resolve::Plan p;
    p.ID = id;
    p.Status = std::move(status);
    p.ThreadID = std::move(thread);
    p.Document = std::move(doc);
    p.UpdatedAt = at("2026-12-17T10:00:00Z");
    plans->plans[id] = p;
    return &plans->plans[id];
  };
  plan("trim", "working", "named");
  // The member is spelled Summary to check matching without regard to case, and both members are
  // present to check that the summary wins.
  plan("summary", "working", "blank", R"({"Summary":"From summary","title":"From title"})");
  // An empty summary must fall back to the title, here spelled in capitals.
  plan("title", "working", "blank", R"({"summary":"","TITLE":"From title"})");
  plan("notjson", "working", "blank", "{nope");
  plan("nothread", "working", "missing", R"({"summary":"S"})");
  // This and the next plan differ only in the merged flag, which alone decides between done and
  // ask for a verified plan.
  plan("verified-merged", "verified", "named")->Work = PlanWork{true, std::nullopt, std::nullopt};
  plan("verified-open", "verified", "named")->Work = PlanWork{};
  plan("decision", "working", "named")->Work = PlanWork{false, PlanDecision{"scope"}, std::nullopt};
  plan("waiting-merge", "queued", "named")->Work = PlanWork{false, std::nullopt, PlanMerge{"waiting"}};
  // Cancelled is final, so the decision must not turn it into ask, though its category still
  // appears in the detail.
  plan("cancelled-decision", "cancelled", "named")->Work = PlanWork{false, PlanDecision{"scope"}, std::nullopt};
  // Talking must not hide a failure: err is settled before the conversation is looked at.
  plan("failed-talking", "failed", "named")->Talking = true;
  plan("talking", "ready", "named")->Talking = true;
  plan("tasks", "working", "named")->Tasks = {{"done"}, {"running"}, {"pending"}};
  // Paused is not in the table, and with no work or conversation to make it ask, it must end as an
  // unknown status.
  plan("strange", "paused", "named");
  plan("brokenthread", "working", "broken");

  struct Case {
    std::string ref;
    std::string title, status, detail;
  };
  // Only plans that resolve are listed; the strange and brokenthread plans are checked after the
  // loop because they must fail.
  const Case cases[] = {
      {"trim", "Ship it", "run", R"({"stage":"working"})"},
      {"summary", "From summary", "run", R"({"stage":"working"})"},
      {"title", "From title", "run", R"({"stage":"working"})"},
      {"notjson", "", "run", R"({"stage":"working"})"},
      {"nothread", "S", "run", R"({"stage":"working"})"},
      {"verified-merged", "Ship it", "done", R"({"stage":"verified"})"},
      {"verified-open", "Ship it", "ask", R"({"stage":"verified"})"},
      {"decision", "Ship it", "ask", R"({"decision":"scope","stage":"working"})"},
      {"waiting-merge", "Ship it", "ask", R"({"stage":"queued"})"},
      {"cancelled-decision", "Ship it", "done", R"({"decision":"scope","stage":"cancelled"})"},
      {"failed-talking", "Ship it", "err", R"({"stage":"failed"})"},
      {"talking", "Ship it", "ask", R"({"stage":"ready"})"},
      {"tasks", "Ship it", "run", R"({"stage":"working","tasks_done":1,"tasks_total":3})"},
  };
  auto team = Team(plans);
  for (const auto& c : cases) {
    auto st = team(kCtx, rec(c.ref));
    ASSERT_TRUE(st) << c.ref << ": " << st.error().message();
    EXPECT_EQ(st->Title, c.title) << c.ref;
    EXPECT_EQ(st->Status, c.status) << c.ref;
    EXPECT_EQ(detail_of(*st), c.detail) << c.ref;
    EXPECT_EQ(st->UpdatedAt, at("2026-12-17T10:00:00Z"));
  }
  // Progress is checked apart from the detail, since it is a field of its own: one done task of
  // three, and none at all for a plan without tasks.
  EXPECT_EQ(team(kCtx, rec("tasks"))->Progress, (Progress{1, 3}));
  EXPECT_FALSE(team(kCtx, rec("trim"))->Progress);
  EXPECT_TRUE(team(kCtx, rec("gone")).error().is(ErrGone));
  EXPECT_TRUE(team(kCtx, rec("strange")).error().is(ErrStatusUnknown));
  EXPECT_EQ(team(kCtx, rec("brokenthread")).error().message(), "database is locked");
}

// Runs come from a map, while agents are made up from their id, except the one id that stands for
// a deleted agent.
struct FakeStaff : StaffRuns {
  Result<StaffRun> Run(const Context&, const std::string& id) override {
    auto it = runs.find(id);
    if (it == runs.end()) return fail(ErrStaffNotFound);
    return it->second;
  }
  Result<StaffAgent> Agent(const Context&, const std::string& id) override {
    if (id == "deleted") return fail(Error(ErrStaffNotFound).wrap("get agent"));
    return StaffAgent{"Agent " + id};
  }
  std::map<std::string, StaffRun> runs;
};

// Goes through the staff statuses with one resolver, then checks that a missing run and a missing
// agent both count as gone.
TEST(ActivityStaffResolver, StatusesAndGoneAgents) {
  auto staff = std::make_shared<FakeStaff>();
  const auto created = at("2026-12-17T08:00:00Z");
  const auto ended = at("2026-12-17T08:30:00Z");
  struct Case {
    std::string status, want;
    bool ended;
  };
  const Case cases[] = {
      {"claimed", "run", false},  {"running", "run", false}, {"deferred", "run", false},
      {"done", "done", true},     {"skipped", "done", true}, {"failed", "err", true},
      {"blocked", "err", true},   {"needs_attention", "err", true},
  };
  auto resolver = Staff(staff);
  for (const auto& c : cases) {
    // The same run is overwritten on each pass, so the resolver must read it anew to get each
    // status right.
    staff->runs["r"] = StaffRun{"r", "a1", c.status, "why", created, c.ended ? std::optional(ended) : std::nullopt};
    auto st = resolver(kCtx, rec("r"));
    ASSERT_TRUE(st) << c.status;
    EXPECT_EQ(st->Status, c.want) << c.status;
    // An ended run must report 08:30, its end, and an open one 08:00, its creation.
    EXPECT_EQ(st->UpdatedAt, c.ended ? ended : created) << c.status;
    EXPECT_EQ(st->Title, "Agent a1");
    EXPECT_EQ(detail_of(*st), R"({"agent_id":"a1","reason":"why","stage":")" + c.status + "\"}");
  }
  // The run itself exists and is running; only its agent is missing, and that alone must hide the
  // item.
  staff->runs["orphan"] = StaffRun{"orphan", "deleted", "running", "", created, std::nullopt};
  EXPECT_TRUE(resolver(kCtx, rec("orphan")).error().is(ErrGone));
  EXPECT_TRUE(resolver(kCtx, rec("none")).error().is(ErrGone));
}

// Looks runs up by id and reports an absent one with the flow sentinel, which the resolver must
// map to ErrGone.
struct FakeTests : Tests {
  Result<FlowRun> Get(const Context&, const std::string& id) override {
    auto it = runs.find(id);
    if (it == runs.end()) return fail(ErrFlowNotFound);
    return it->second;
  }
  std::map<std::string, FlowRun> runs;
};

TEST(ActivityTestResolver, StepsProgressAndUpdateTime) {
  auto tests = std::make_shared<FakeTests>();
  // Three of the four steps are finished, since failed and skipped count as well as passed. With
  // no finish time, 90000 ms after 10:00:00 must give 10:01:30.
  FlowRun stepped{"Login", "running", "dev1", "", {{"passed"}, {"failed"}, {"skipped"}, {"running"}},
                  at("2026-12-17T10:00:00Z"), 90000, std::nullopt};
  // No steps means no progress and no step keys. The finish time of 10:05 must win over start plus
  // duration, which would give 10:00.
  FlowRun bare{"Login", "awaiting_judgement", "dev1", "E1", {}, at("2026-12-17T10:00:00Z"), 0,
               at("2026-12-17T10:05:00Z")};
  tests->runs = {{"stepped", stepped}, {"bare", bare}};
  // The name must be qualified: inside a TEST body, plain Test means googletest's own base class.
  auto resolver = resolve::Test(tests);
  auto st = resolver(kCtx, rec("stepped"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Status, "run");
  EXPECT_EQ(st->Progress, (Progress{3, 4}));
  EXPECT_EQ(detail_of(*st), R"({"device":"dev1","error_code":"","stage":"running","step":3,"steps":4})");
  EXPECT_EQ(timefmt::rfc3339_nano(st->UpdatedAt), "2026-12-17T10:01:30Z");
  st = resolver(kCtx, rec("bare"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Status, "ask");
  EXPECT_FALSE(st->Progress);
  EXPECT_EQ(detail_of(*st), R"({"device":"dev1","error_code":"E1","stage":"awaiting_judgement"})");
  EXPECT_EQ(st->UpdatedAt, at("2026-12-17T10:05:00Z"));
  // Only the stored status changes between calls; the finish time and error code stay as they
  // were.
  for (auto [status, want] : {std::pair{"failed", "err"}, {"passed", "done"}, {"cancelled", "done"}}) {
    tests->runs["bare"].Status = status;
    EXPECT_EQ(resolver(kCtx, rec("bare"))->Status, want) << status;
  }
  EXPECT_TRUE(resolver(kCtx, rec("gone")).error().is(ErrGone));
}

// Returns the one stored design for any id but two: gone is a missing design, down is a failing
// source.
struct FakeDesigns : Designs {
  Result<DesignRecord> Get(const Context&, const std::string& id) override {
    if (id == "gone") return fail(ErrDesignNotFound);
    if (id == "down") return fail("renderer unavailable");
    return design;
  }
  DesignRecord design;
};

TEST(ActivityDesignResolver, DirectionsGivePhaseAndErrorCode) {
  auto designs = std::make_shared<FakeDesigns>();
  // Phase and error sit in different directions, so the empty strings beside them must not erase
  // the other's value.
  designs->design = {"Home", "error", "ios", {{"drafting", ""}, {"", "render_failed"}}, at("2026-12-17T10:00:00Z")};
  auto resolver = Design(designs);
  auto st = resolver(kCtx, rec("d"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Status, "err");
  EXPECT_EQ(detail_of(*st), R"({"error_code":"render_failed","phase":"drafting","platform":"ios","stage":"error"})");
  // With both strings empty, the phase and error_code keys must be left out, not written as empty
  // text.
  designs->design.Directions = {{"", ""}};
  designs->design.Status = "idle";
  st = resolver(kCtx, rec("d"));
  EXPECT_EQ(st->Status, "done");
  EXPECT_EQ(detail_of(*st), R"({"platform":"ios","stage":"idle"})");
  designs->design.Status = "running";
  EXPECT_EQ(resolver(kCtx, rec("d"))->Status, "run");
  EXPECT_TRUE(resolver(kCtx, rec("gone")).error().is(ErrGone));
  // A source that is down must keep its own message and not be reported as gone.
  EXPECT_EQ(resolver(kCtx, rec("down")).error().message(), "renderer unavailable");
}

// Returns the one stored job for any id but gone, so the tests vary the job and not the id.
struct FakeJobs : Jobs {
  Result<JobRecord> Job(const Context&, const std::string& id) override {
    if (id == "gone") return fail(ErrJobMissing);
    return job;
  }
  JobRecord job;
};

TEST(ActivityJobResolver, CostStatusesAndUpdateTime) {
  auto jobs = std::make_shared<FakeJobs>();
  auto resolver = Job(jobs);
  struct Case {
    std::string status;
    std::optional<std::int64_t> cents;
    std::int64_t estimate;
    std::string want_status, want_cost;
  };
  // The costs cover both choices: 250 wins over an estimate of 999 and gives 2.5, a missing cost
  // uses 120 and gives 1.2, and a present 0 beats the same 120. Whole amounts are expected without
  // a decimal part.
  const Case cases[] = {
      {"needs_approval", 250, 999, "ask", "2.5"}, {"queued", std::nullopt, 120, "run", "1.2"},
      {"running", 0, 120, "run", "0"},            {"done", 1, 0, "done", "0.01"},
      {"canceled", 100, 0, "done", "1"},          {"failed", 0, 0, "err", "0"},
  };
  for (const auto& c : cases) {
    jobs->job = {"image", c.status, "", "2026-12-17T10:00:00.25Z", c.cents, c.estimate};
    auto st = resolver(kCtx, rec("j"));
    ASSERT_TRUE(st) << c.status;
    EXPECT_EQ(st->Status, c.want_status) << c.status;
    EXPECT_EQ(detail_of(*st), R"({"cost_usd":)" + c.want_cost + R"(,"error_code":"","job_type":"image"})") << c.status;
    EXPECT_EQ(st->UpdatedAt, at("2026-12-17T10:00:00.25Z"));
  }
  // An unreadable time must fail, but not as ErrGone, or a job that exists would vanish from the
  // feed.
  jobs->job.UpdatedAt = "yesterday";
  auto bad = resolver(kCtx, rec("j"));
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().is(ErrGone));
  // The time is valid again here, because the resolver parses it before looking at the status and
  // would otherwise fail on the time.
  jobs->job = {"image", "paused", "", "2026-12-17T10:00:00Z", std::nullopt, 0};
  EXPECT_TRUE(resolver(kCtx, rec("j")).error().is(ErrStatusUnknown));
  EXPECT_TRUE(resolver(kCtx, rec("gone")).error().is(ErrGone));
}

}  // namespace
}  // namespace morvalix::activity::resolve
