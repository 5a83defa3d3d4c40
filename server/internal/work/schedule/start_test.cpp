/*
 * Drives plans into work, through it and out again against a test database, with fakes for the
 * role runs and the event bus. The tests seed plan rows, build a service and call it, then read
 * the stored plan and checkpoint back, so what they check is what was saved. Calls to the
 * schedule's inner steps sit in an inner scope with a hold; Start, Dequeue and Cancel take the
 * hold themselves and are called outside it. The Trees tests work on a real git repository in a
 * temporary folder, and wait for background clean-up before they look at folders or recorded
 * scopes. The budget test needs no service and works on an Execution in memory.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "server/internal/work/engine/engine_test.h"
#include "server/internal/work/schedule/schedule.h"
#include "server/internal/work/gitops/test_support.h"
#include "server/internal/work/engine/engine.h"

namespace morvalix::work {
namespace {

using namespace std::chrono_literals;
using testing::Engine;
using testing::Seed;
using testing::SeedTask;
using testing::kCtx;
namespace fs = std::filesystem;

// A tree hook that makes no git tree, for admission tests that only count.
Options noGit(Options o) {
  // Only the record is made up: the path joins the trees folder, the project id and the plan id,
  // and nothing is created on disk.
  o.CreateWorktree = [](const Context&, const std::string& dir, const std::string&, const store::Plan& p) {
    store::PlanWork w;
    w.worktree = dir + "/" + p.project_id + "/" + p.id;
    w.branch = "agent/x-" + p.id;
    w.status = "working";
    return Result<store::PlanWork>(w);
  };
  return o;
}

// Each case seeds plans already in work, then queues p3 in project pc with repository r3 and runs
// one admission pass. p3 enters only if at most one workspace is held and neither its project nor
// its repository is in use.
TEST_F(Engine, AdmissionKeepsTheLimits) {
  struct Case {
    const char* name;
    std::vector<Seed> others;
    bool admitted;
  };
  // t3 and t4 both belong to pc, so that a case can put another plan into p3's own project on a
  // thread of its own.
  thread("t2", "pb");
  db_.exec("INSERT INTO projects(id, name, path, position) VALUES('pc', 'Gamma', '/c', 2)");
  thread("t3", "pc");
  thread("t4", "pc");
  // A run id on any checkpoint makes a blocked plan count as holding a workspace. The idle
  // checkpoint has no claim, run, verification or verifying integration, so the same blocked plan
  // counts for none.
  const std::string inFlight = R"({"plan":{"step":"tasks","run_id":"r9"}})";
  const std::string idle = R"({"plan":{"step":"tasks"}})";
  // In the first case p1 and the blocked p2 make two workspaces, which is over the one that may be
  // held before an admission. In the second p2 drops out of the count, which leaves one, and p3
  // goes in although p2 still occupies its project and repository. The last two cases hold one
  // workspace each, so only the shared project or the shared repository can keep p3 out.
  const std::vector<Case> cases = {
      {"two plans hold a workspace",
       {Seed{.id = "p1", .thread = "t1", .worktree = "/w/1", .repo_key = "r1"},
        Seed{.id = "p2", .thread = "t2", .project = "pb", .status = "blocked", .checkpoint = inFlight,
             .worktree = "/w/2", .repo_key = "r2"}},
       false},
      {"a blocked plan with nothing in flight holds none",
       {Seed{.id = "p1", .thread = "t1", .worktree = "/w/1", .repo_key = "r1"},
        Seed{.id = "p2", .thread = "t2", .project = "pb", .status = "blocked", .checkpoint = idle,
             .worktree = "/w/2", .repo_key = "r2"}},
       true},
      {"the project has a working plan",
       {Seed{.id = "p1", .thread = "t4", .project = "pc", .worktree = "/w/1", .repo_key = "r1"}},
       false},
      {"the repository has a working plan of another project",
       {Seed{.id = "p1", .thread = "t1", .worktree = "/w/1", .repo_key = "r3"}},
       false},
  };
  // The plan ids are used again in every case, and a row left from the case before would count
  // toward the limits, so the tables are emptied first.
  for (const auto& c : cases) {
    db_.exec("DELETE FROM agent_tasks");
    db_.exec("DELETE FROM agent_plan_work");
    db_.exec("DELETE FROM agent_plans");
    for (const auto& s : c.others) seed(s);
    seed(Seed{.id = "p3", .thread = "t3", .project = "pc", .status = "queued", .tasks = {SeedTask{.id = "T1"}},
              .checkpoint = R"({"plan":{}})", .repo_key = "r3"});
    auto o = noGit(options());
    auto& s = svc(o);
    {
      Service::ForTest held(s);
      // Admission reads its usage from this list, then loads a plan again before it admits it; the
      // list has to be built under the same hold.
      auto plans = Service::ForTest::schedule(s).scheduled(kCtx, held);
      ASSERT_TRUE(plans) << c.name;
      ASSERT_TRUE(Service::ForTest::schedule(s).admitQueued(kCtx, held, *plans)) << c.name;
    }
    // A plan that is not admissible is skipped without an error, so the refused cases also return
    // success above and only the stored status tells them apart.
    auto p3 = stored("p3");
    EXPECT_EQ(p3.status, c.admitted ? "working" : "queued") << c.name;
    if (c.admitted) {
      // Without a setup command, test profiles or a gate the baseline has
      // nothing to run and the plan goes straight on to its tasks.
      EXPECT_EQ(storedCheckpoint("p3").plan.step, "tasks") << c.name;
      ASSERT_TRUE(p3.tasks && p3.tasks->size() == 1) << c.name;
      EXPECT_EQ(p3.tasks->at(0).status, "pending") << c.name;
    }
    // The next case seeds its rows directly into the database, so this service is shut down before
    // they change.
    svc_->Close();
    svc_.reset();
  }
}

// A real repository as the project folder, for tests that make trees.
class Trees : public Engine {
 protected:
  // The base set-up comes first because the row of project pa has to exist before its path can be
  // pointed at the repository.
  void SetUp() override {
    Engine::SetUp();
    repo_ = fs::path(dir_.path()) / "repo";
    root_ = fs::path(dir_.path()) / "trees";
    gitops::testing::make_repo(repo_);
    fs::create_directories(root_);
    db_.exec("UPDATE projects SET path = ? WHERE id = 'pa'", {repo_.string()});
  }
  Options treeOptions() {
    auto o = options();
    o.WorktreesDir = root_.string();
    // This command ignores its arguments and exits with 0, so a docker call made through the
    // option succeeds without a daemon.
    o.Docker = "/bin/true";
    // Records what a clean-up was asked to kill instead of killing anything. Clean-up can run in
    // the background, away from the test's thread, hence the lock.
    o.KillStrays = [this](const Context&, const CleanupScope& scope) -> Result<void> {
      std::lock_guard lock(scopesMu_);
      scopes_.push_back(scope);
      return {};
    };
    return o;
  }
  // Gives git's raw listing, with its leading marks and line ends. Tests search it for a name, or
  // trim it before they compare it with the empty string.
  std::string branches() { return gitops::testing::git(repo_, {"branch", "--list", "agent/*"}); }
  // A plan checkpoint at "tasks" with one lane at `step` over `tree`.
  static PlanCheckpoint withLane(const std::string& task, const std::string& step, const store::PlanWork& tree) {
    PlanCheckpoint pc;
    pc.plan.step = "tasks";
    // The index creates the lane inside pc, so the reference fills the checkpoint that is
    // returned. The map key and task_id have to name the same task.
    Checkpoint& l = pc.lanes[task];
    l.task_id = task;
    l.step = step;
    l.worktree = tree.worktree;
    l.git_dir = tree.git_dir;
    l.branch = tree.branch;
    return pc;
  }
  // Lists the names directly under pa's trees folder. They are sorted because a directory iterator
  // promises no order, and a folder that does not exist yet gives an empty list.
  std::vector<std::string> folders() {
    std::vector<std::string> out;
    if (!fs::exists(root_ / "pa")) return out;
    for (const auto& e : fs::directory_iterator(root_ / "pa")) out.push_back(e.path().filename().string());
    std::ranges::sort(out);
    return out;
  }

  gitops::testing::TempDir dir_;
  fs::path repo_;
  fs::path root_;
  std::mutex scopesMu_;
  std::vector<CleanupScope> scopes_;
};

// The creation hook fails after the tree and branch are already on disk, the worst moment for it.
// Admission has to return the error and also take both away again.
TEST_F(Trees, AFailedCreationLeavesNoTreeOrBranch) {
  seed(Seed{.status = "queued", .tasks = {SeedTask{.id = "T1"}}, .checkpoint = R"({"plan":{}})", .repo_key = ""});
  db_.exec("UPDATE agent_plans SET base_commit = ? WHERE id = 'p1'",
           {gitops::testing::trimmed(gitops::testing::git(repo_, {"rev-parse", "HEAD"}))});
  auto o = treeOptions();
  // A failure of the real creation is passed on as it is, so finding "disk full" in the error
  // later proves that the tree had been made first.
  o.CreateWorktree = [](const Context& ctx, const std::string& dir, const std::string& source,
                        const store::Plan& p) -> Result<store::PlanWork> {
    auto made = gitops::Create(ctx, dir, source, p);
    if (!made) return made;
    return fail(Error("disk full"));
  };
  auto& s = svc(o);
  auto x = loaded();
  {
    Service::ForTest held(s);
    auto r = Service::ForTest::schedule(s).admit(kCtx, held.tx(*x));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("disk full"), std::string::npos);
  }
  EXPECT_TRUE(folders().empty());
  EXPECT_EQ(gitops::testing::trimmed(branches()), "");
  // admit sets the step before it creates the tree and returns before it reaches "baseline", so
  // "admit" is what stays stored. The step table can take the plan up again from there, which
  // needs the claim to be gone.
  auto pc = storedCheckpoint();
  EXPECT_EQ(pc.plan.step, "admit");
  EXPECT_FALSE(pc.plan.claim);
}

// Takes one plan the whole way: start, queue, admission, a lane for T1, then cancel. On the way it
// checks the calls that have to be refused in each state.
TEST_F(Trees, StartAdmitLaneAndCancel) {
  seed(Seed{.status = "ready",
            .pipeline = 2,
            .tasks = {SeedTask{.id = "T1"}, SeedTask{.id = "T2", .depends_on = {"T1"}}},
            .checkpoint = R"({"plan":{}})",
            .repo_key = ""});
  // Without a work record Start has to save the plan for work first; with the row left in place
  // that branch would not run.
  db_.exec("DELETE FROM agent_plan_work");
  // The start checks the assignments against the project's team.
  store::Team team;
  team.workers = {testing::worker("w1", "lead"), testing::worker("w2", "developer")};
  ASSERT_TRUE(projects_.PutProjectTeam(kCtx, "pa", team));
  // A new pipeline-2 lane starts its developer at once.
  runs_.accept = true;
  auto& s = svc(treeOptions());
  // Start only queues the plan, so "queued" is the status expected here; the tree is made by the
  // admission further down.
  auto started = s.Start(kCtx, "p1");
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->status, "queued");
  // The plan is now "queued", neither ready nor held back by an invalid role, so a second start is
  // refused.
  auto again = s.Start(kCtx, "p1");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(plans::ErrPlanState));
  {
    Service::ForTest held(s);
    auto plans = Service::ForTest::schedule(s).scheduled(kCtx, held);
    ASSERT_TRUE(plans);
    ASSERT_TRUE(Service::ForTest::schedule(s).admitQueued(kCtx, held, *plans));
    // Admission changed and saved a copy it loaded itself, so the plan is loaded again before a
    // lane is made from it.
    auto x = s.load(kCtx, "p1");
    ASSERT_TRUE(x);
    auto lane = s.lanes().Create(kCtx, held.tx(**x), "T1");
    ASSERT_TRUE(lane) << lane.error().message();
  }
  auto p = stored();
  EXPECT_EQ(p.status, "working");
  ASSERT_TRUE(p.work);
  // The folder name begins with the plan id and a dash, and what follows is not fixed. The lane's
  // path below is the plan tree's whole path with its task id added.
  EXPECT_TRUE(p.work->worktree.starts_with((root_ / "pa" / "p1-").string())) << p.work->worktree;
  auto pc = storedCheckpoint();
  EXPECT_EQ(pc.plan.step, "tasks");
  ASSERT_TRUE(pc.lanes.contains("T1"));
  const auto& lane = pc.lanes.at("T1");
  EXPECT_EQ(lane.step, "developer");
  EXPECT_TRUE(lane.worktree.starts_with(p.work->worktree + "-T1-")) << lane.worktree;
  // One folder is the plan's tree and one is T1's lane. T2 depends on T1 and no lane has been made
  // for it.
  EXPECT_EQ(folders().size(), 2u);
  // Dequeue takes back only a queued plan; one that is working has to be cancelled instead.
  auto deq = s.Dequeue(kCtx, "p1");
  ASSERT_FALSE(deq);
  EXPECT_TRUE(deq.error().is(plans::ErrPlanState));

  auto cancelled = s.Cancel(kCtx, "p1");
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  EXPECT_EQ(cancelled->status, "cancelled");
  // Cancel returns before the trees are gone, so the folder and scope checks below hold only after
  // this wait.
  s.WaitBackground();
  EXPECT_TRUE(folders().empty());
  auto after = stored();
  // Neither task was done, so both are cancelled with the plan, T2 included although it never had
  // a lane.
  for (const auto& t : *after.tasks) EXPECT_EQ(t.status, "cancelled") << t.task_id;
  EXPECT_FALSE(storedCheckpoint().cleaned_at.empty());
  // The branches stay for a week after the clean-up.
  EXPECT_NE(branches().find("--t1-"), std::string::npos);
  // The plan is cleaned up under one scope that covers its lanes, not under one scope for each
  // tree.
  ASSERT_EQ(scopes_.size(), 1u);
  EXPECT_TRUE(std::ranges::find(scopes_[0].trees, lane.worktree) != scopes_[0].trees.end());
  auto twice = s.Cancel(kCtx, "p1");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().is(plans::ErrPlanState));
}

// The team.handoff events published so far, as "from>to: summary".
std::vector<std::string> handoffs(testing::FakeBus& bus) {
  // A hand-off whose sending worker is empty starts with the > sign, as in ">w1: Task T2".
  std::vector<std::string> out;
  for (const auto& e : bus.of("team.handoff")) {
    auto v = testing::parse(e.payload);
    out.push_back(v["from_worker"].get<std::string>() + ">" + v["to_worker"].get<std::string>() + ": " +
                  v["summary"].get<std::string>());
  }
  return out;
}

// Both cases admit the same pipeline 2 plan and differ only in the team. With an analyst the plan
// stops at the "analyst" step and a run starts; without one it goes straight to "tasks".
TEST_F(Trees, AdmissionHasAnAnalystClarifyTheTasksFirst) {
  struct Case {
    std::string name;
    bool analyst;
    std::string want_step;
  };
  for (const Case& c : std::vector<Case>{{"team with an analyst", true, "analyst"},
                                         {"team without one", false, "tasks"}}) {
    SCOPED_TRACE(c.name);
    // The service of the case before is closed before its rows, recorded runs and events are
    // cleared, as the checks below count from zero.
    if (svc_) svc_->Close();
    db_.exec("DELETE FROM agent_tasks");
    db_.exec("DELETE FROM agent_plan_work");
    db_.exec("DELETE FROM agent_plans");
    runs_.starts.clear();
    bus_.events.clear();
    store::Team team;
    team.workers = {testing::worker("w1", "lead"), testing::worker("w2", "developer")};
    if (c.analyst) team.workers.push_back(testing::worker("w3", "analyst"));
    // The plan's frozen team; the start checks it against the project's.
    seed(Seed{.status = "ready",
              .pipeline = 2,
              .tasks = {SeedTask{.id = "T1"}},
              .checkpoint = R"({"plan":{}})",
              .repo_key = "",
              .team = testing::snapshot(team.workers)});
    // As in the full start test, the plan goes through Start without a work record.
    db_.exec("DELETE FROM agent_plan_work");
    ASSERT_TRUE(projects_.PutProjectTeam(kCtx, "pa", team));
    runs_.accept = true;
    auto& s = svc(treeOptions());
    auto started = s.Start(kCtx, "p1");
    ASSERT_TRUE(started) << started.error().message();
    {
      Service::ForTest held(s);
      auto plans = Service::ForTest::schedule(s).scheduled(kCtx, held);
      ASSERT_TRUE(plans);
      ASSERT_TRUE(Service::ForTest::schedule(s).admitQueued(kCtx, held, *plans));
    }
    EXPECT_EQ(stored().status, "working");
    EXPECT_EQ(storedCheckpoint().plan.step, c.want_step);
    // At "tasks" admission only saves the plan. No developer starts and nothing is handed off
    // until a lane is created.
    if (!c.analyst) {
      EXPECT_TRUE(runs_.starts.empty());
      EXPECT_TRUE(handoffs(bus_).empty());
      continue;
    }
    ASSERT_EQ(runs_.starts.size(), 1u);
    const runs::RoleStart& run = runs_.starts[0];
    // The analyst works for the plan and not for one task, so the role stands where a task id
    // would: "p1:analyst" against "p1:T1" for a developer.
    EXPECT_EQ(run.TaskID, "p1:analyst");
    EXPECT_EQ(run.Role, "analyst");
    EXPECT_EQ(run.WorkerID, "w3");
    EXPECT_EQ(run.Cwd, stored().work->worktree);
    // The analyst runs in the plan's own tree, so its worker has to arrive read-only, with just
    // these two built-in tools in this order.
    ASSERT_TRUE(run.Worker && run.Worker->tools);
    EXPECT_EQ(run.Worker->permission, "read_only");
    EXPECT_EQ(run.Worker->tools->builtin, (std::vector<std::string>{"repo_read", "web_fetch"}));
    EXPECT_EQ(handoffs(bus_), std::vector<std::string>{"w1>w3: Clarify acceptance and existing patterns"});
  }
}

// T1 is assigned to a worker of the team and T2 to one it does not have. Both lanes get a tree,
// but only T1's developer may start.
TEST_F(Trees, ANewLaneOpensWithTheLeadsHandOffOrBlocksAtTheLead) {
  seed(Seed{.status = "ready",
            .pipeline = 2,
            .tasks = {SeedTask{.id = "T1"}, SeedTask{.id = "T2"}},
            .checkpoint = R"({"plan":{}})",
            .repo_key = ""});
  db_.exec("DELETE FROM agent_plan_work");
  store::Team team;
  team.workers = {testing::worker("w1", "lead"), testing::worker("w2", "developer")};
  ASSERT_TRUE(projects_.PutProjectTeam(kCtx, "pa", team));
  runs_.accept = true;
  auto& s = svc(treeOptions());
  ASSERT_TRUE(s.Start(kCtx, "p1"));
  {
    Service::ForTest held(s);
    auto plans = Service::ForTest::schedule(s).scheduled(kCtx, held);
    ASSERT_TRUE(plans);
    ASSERT_TRUE(Service::ForTest::schedule(s).admitQueued(kCtx, held, *plans));
  }
  // The start checks every assignee against the team, so no route leaves one
  // that names no worker: the plan and task record are changed here.
  db_.exec("UPDATE agent_plans SET plan = json_set(plan, '$.tasks[1].assignee', 'w9') WHERE id = 'p1'");
  db_.exec("UPDATE agent_tasks SET worker_id = 'w9' WHERE plan_id = 'p1' AND task_id = 'T2'");
  // Each lane is created under its own hold from a freshly loaded plan, so T2's creation sees what
  // T1's saved. The loop expects success for T2 too, because a block is recorded in the checkpoint
  // and not returned as an error.
  for (const std::string task : {"T1", "T2"}) {
    Service::ForTest held(s);
    auto x = s.load(kCtx, "p1");
    ASSERT_TRUE(x);
    auto lane = s.lanes().Create(kCtx, held.tx(**x), task);
    ASSERT_TRUE(lane) << task << ": " << lane.error().message();
  }
  // T1's hand-off from the lead; T2's block goes to the lead from a worker
  // the team does not have. Both count.
  EXPECT_EQ(handoffs(bus_), (std::vector<std::string>{"w1>w2: Task T1", ">w1: Task T2"}));
  auto pc = storedCheckpoint();
  EXPECT_EQ(pc.handoff_count, 2);

  // T1's developer runs; T2's lane exists but nothing runs there, and its
  // block waits for the lead's routing.
  ASSERT_EQ(runs_.starts.size(), 1u);
  EXPECT_EQ(runs_.starts[0].TaskID, "p1:T1");
  EXPECT_EQ(runs_.starts[0].Provider, "claude");
  ASSERT_TRUE(pc.lanes.contains("T2"));
  const Checkpoint& t2 = pc.lanes.at("T2");
  EXPECT_FALSE(t2.worktree.empty());
  EXPECT_TRUE(t2.run_id.empty());
  ASSERT_TRUE(t2.blocked);
  EXPECT_EQ(t2.blocked->category, "handoff_not_allowed");
  EXPECT_EQ(t2.blocked->detail, "Task T2");
  // The block is kept twice, on T2's lane and in the plan's triage, and the triage copy names the
  // task it came from.
  ASSERT_TRUE(pc.triage.block);
  EXPECT_EQ(pc.triage.block->category, "handoff_not_allowed");
  EXPECT_EQ(pc.triage.block->task_id, "T2");
  // The lead routes this block, so no decision is put on the work record for the user to answer.
  EXPECT_FALSE(stored().work->decision);
  EXPECT_EQ(stored().tasks->at(1).status, "blocked");
}

// Trees of a cancelled plan go at start-up whatever their age, while its branches go only after a
// week: 192 hours is eight days and past it, 144 hours is six days and within it.
TEST_F(Trees, StartupCollectionAndOldBranches) {
  struct Case {
    const char* name;
    std::chrono::hours age;
    bool branchesGone;
  };
  const Case cases[] = {{"cleaned eight days ago", 192h, true}, {"cleaned six days ago", 144h, false}};
  for (const auto& c : cases) {
    // The two ids share no text, so the search for one in the branch list cannot match a branch of
    // the other case.
    const std::string id = c.branchesGone ? "old1" : "new1";
    auto plan = gitops::testing::add_tree(repo_, root_ / "pa" / (id + "-A"), "agent/x-" + id + "-A");
    // The checkpoint seeded below lists no lanes, so this tree is known only from the disk and the
    // collection has to find it there.
    auto lane = gitops::testing::add_tree(repo_, root_ / "pa" / (id + "-A-T1-B"), "agent/x-" + id + "-a--t1-b");
    // Neither folder belongs to a plan, so the collection has to leave both alone.
    fs::create_directories(root_ / "pa" / "stranger");
    fs::create_directories(root_ / "pa" / ".hidden");
    PlanCheckpoint pc;
    // The age is counted back from the test clock, which keeps the distance to the one-week limit
    // the same on every run.
    pc.cleaned_at = timefmt::utc_fixed(clock_.Now() - c.age, 0);
    seed(Seed{.id = id, .status = "cancelled", .checkpoint = encode(pc), .worktree = plan.worktree,
              .repo_key = (repo_ / ".git").string()});
    db_.exec("UPDATE agent_plan_work SET branch = ? WHERE plan_id = ?", {plan.branch, id});
    auto& s = svc(treeOptions());
    ASSERT_TRUE(s.CollectAtStartup(kCtx));
    s.WaitBackground();
    EXPECT_FALSE(fs::exists(root_ / "pa" / (id + "-A"))) << c.name;
    EXPECT_FALSE(fs::exists(root_ / "pa" / (id + "-A-T1-B"))) << c.name;
    EXPECT_TRUE(fs::exists(root_ / "pa" / "stranger")) << c.name;
    EXPECT_TRUE(fs::exists(root_ / "pa" / ".hidden")) << c.name;
    const auto listed = branches();
    // The plan's and the lane's branch names both contain the id, so finding no match means that
    // both are gone.
    EXPECT_EQ(listed.find(id) == std::string::npos, c.branchesGone) << c.name << ": " << listed;
    svc_->Close();
    svc_.reset();
  }
}

// Project pa has a cancelled plan, a working plan and a folder of no plan. Only the cancelled
// plan's tree may go; taking p2-A would pull the folder away from under a plan in work.
TEST_F(Trees, ForgetProjectTakesOnlyFinishedPlans) {
  auto done = gitops::testing::add_tree(repo_, root_ / "pa" / "p1-A", "agent/x-p1-A");
  auto live = gitops::testing::add_tree(repo_, root_ / "pa" / "p2-A", "agent/x-p2-A");
  fs::create_directories(root_ / "pa" / "stranger");
  seed(Seed{.id = "p1", .status = "cancelled", .worktree = done.worktree, .repo_key = (repo_ / ".git").string()});
  thread("t2", "pa");
  seed(Seed{.id = "p2", .thread = "t2", .status = "working", .worktree = live.worktree,
            .repo_key = (repo_ / ".git").string()});
  auto& s = svc(treeOptions());
  s.ForgetProject("pa");
  s.WaitBackground();
  EXPECT_EQ(folders(), (std::vector<std::string>{"p2-A", "stranger"}));
}

// syncLane returns true while the lane has to wait for a task it depends on, and false once it can
// go on. The three calls cover an open dependency, a merge that conflicts and a plan head that has
// not moved.
TEST_F(Trees, ALaneCatchesUpWithThePlanBranch) {
  using gitops::testing::git;
  using gitops::testing::trimmed;
  auto plan = gitops::testing::add_tree(repo_, root_ / "pa" / "p1-A", "agent/x-p1-A");
  auto lane = gitops::testing::add_tree(repo_, root_ / "pa" / "p1-A-T2-B", "agent/x-p1-a--t2-b", plan.branch);
  // The lane was branched from the plan branch, so this commit is where both start and what the
  // lane records as its base.
  const std::string base = trimmed(git(plan.worktree, {"rev-parse", "HEAD"}));
  PlanCheckpoint pc = withLane("T2", "developer", lane);
  pc.lanes["T2"].base = base;
  seed(Seed{.pipeline = 2,
            .tasks = {SeedTask{.id = "T1"}, SeedTask{.id = "T2", .depends_on = {"T1"}}},
            .checkpoint = encode(pc),
            .worktree = plan.worktree});
  db_.exec("UPDATE agent_plan_work SET git_dir = ?, branch = ? WHERE plan_id = 'p1'", {plan.git_dir, plan.branch});
  auto& s = svc(treeOptions());
  // Every call loads the plan again and points the current checkpoint at T2's lane, so it depends
  // only on what the call before it saved.
  auto sync = [&]() -> Result<bool> {
    Service::ForTest held(s);
    auto x = s.load(kCtx, "p1");
    if (!x) return fail(x.error());
    (*x)->c = (*x)->lane("T2");
    return s.handOff(&StageHandoffs::syncLane, kCtx, held.tx(**x), *(*x)->planTask("T2"));
  };

  // T1 still open: the lane waits and no git command runs.
  auto waiting = sync();
  ASSERT_TRUE(waiting) << waiting.error().message();
  EXPECT_TRUE(*waiting);
  // A waiting lane shows in its task's status, and its base stays put, so the merge is still due
  // later.
  EXPECT_EQ(stored().tasks->at(1).status, "queued");
  EXPECT_EQ(storedCheckpoint().lanes.at("T2").base, base);

  // T1 done and integrated with a change the lane made too: the conflict is
  // left to the developer and the lane starts from the new plan head.
  db_.exec("UPDATE agent_tasks SET status = 'done' WHERE task_id = 'T1'");
  // Both trees commit a different text to the same file, which no merge can settle. README.md has
  // to be tracked already, because commit with -a does not add new files.
  gitops::testing::write_text(fs::path(plan.worktree) / "README.md", "plan\n");
  git(plan.worktree, {"commit", "-q", "-am", "T1"});
  gitops::testing::write_text(fs::path(lane.worktree) / "README.md", "lane\n");
  git(lane.worktree, {"commit", "-q", "-am", "T2"});
  const std::string head = trimmed(git(plan.worktree, {"rev-parse", "HEAD"}));
  auto merged = sync();
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_FALSE(*merged);
  auto after = storedCheckpoint().lanes.at("T2");
  // The base moves to the new head even though the merge conflicted. The next call compares the
  // head with it and finds nothing to merge; with the old base it would try the same merge again.
  EXPECT_EQ(after.base, head);
  EXPECT_EQ(after.feedback, "The plan branch was merged into your lane; resolve the conflicts in: README.md");

  // The plan head unchanged: nothing more is merged.
  auto again = sync();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(storedCheckpoint().lanes.at("T2").feedback, after.feedback);
}

// The checkpoint has lanes for T1 and T9 but the plan lists only T1. Admission has to drop T9's
// lane with its tree and port, and keep T1's.
TEST_F(Trees, AdmissionDropsLanesOfTasksNoLongerPlanned) {
  auto plan = gitops::testing::add_tree(repo_, root_ / "pa" / "p1-A", "agent/x-p1-A");
  auto dropped = gitops::testing::add_tree(repo_, root_ / "pa" / "p1-A-T9-B", "agent/x-p1-a--t9-b", plan.branch);
  PlanCheckpoint pc;
  Checkpoint& kept = pc.lanes["T1"];
  kept.task_id = "T1";
  kept.step = "reviewer";
  Checkpoint& gone = pc.lanes["T9"];
  gone.task_id = "T9";
  gone.worktree = dropped.worktree;
  seed(Seed{.status = "queued",
            .tasks = {SeedTask{.id = "T1", .status = "done"}},
            .checkpoint = encode(pc),
            .worktree = plan.worktree,
            .repo_key = (repo_ / ".git").string()});
  auto& s = svc(treeOptions());
  // The port is held only in the reservation, as T9's checkpoint records none. The clean-up scope
  // below still lists 20090, so it has to be read before the reservation is given back.
  ASSERT_TRUE(s.ports().Reserve("p1:T9:", 20090));
  {
    Service::ForTest held(s);
    auto x = s.load(kCtx, "p1");
    ASSERT_TRUE(x);
    auto r = Service::ForTest::schedule(s).admit(kCtx, held.tx(**x));
    ASSERT_TRUE(r) << r.error().message();
  }
  s.WaitBackground();
  auto after = storedCheckpoint();
  EXPECT_FALSE(after.lanes.contains("T9"));
  ASSERT_TRUE(after.lanes.contains("T1"));
  // Laying out the tasks sends every kept lane back to "developer", here from "reviewer". The
  // status is treated differently: only tasks not yet done return to "pending", so T1 stays done.
  EXPECT_EQ(after.lanes.at("T1").step, "developer");
  EXPECT_EQ(stored().tasks->at(0).status, "done");
  EXPECT_FALSE(fs::exists(dropped.worktree));
  EXPECT_TRUE(fs::exists(plan.worktree));
  EXPECT_NE(branches().find("agent/x-p1-a--t9-b"), std::string::npos) << "a dropped lane keeps its branch";
  EXPECT_TRUE(s.ports().Snapshot("p1:T9:").empty());
  ASSERT_EQ(scopes_.size(), 1u);
  EXPECT_EQ(scopes_[0].ports, std::vector<std::int64_t>{20090});
}

TEST_F(Trees, AnIntegratedLaneLosesItsTreeAndBranch) {
  struct Case {
    const char* name;
    fs::path folder;  // where the checkpoint says the lane's tree is
    bool removed;
  };
  // A checkpoint is stored data: a tree it names outside the project's
  // worktrees folder is never removed, and its checked-out branch stays.
  const Case cases[] = {
      {"a lane the server made", root_ / "pa", true},
      {"a lane outside the worktrees folder", fs::path(dir_.path()) / "elsewhere", false},
  };
  int n = 0;
  // Both cases run on one database and one repository, so each has its own plan id, thread and
  // branch names. The recorded scopes are cleared so that the count below is the case's own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "p" + std::to_string(++n);
    const std::string owner = "t" + std::to_string(n);
    if (owner != "t1") thread(owner, "pa");
    const std::string lane_branch = "agent/x-" + id + "-a--t1-b";
    auto plan = gitops::testing::add_tree(repo_, root_ / "pa" / (id + "-A"), "agent/x-" + id + "-A");
    auto lane = gitops::testing::add_tree(repo_, c.folder / (id + "-A-T1-B"), lane_branch, plan.branch);
    PlanCheckpoint pc = withLane("T1", "integrated", lane);
    pc.lanes["T1"].port = 20030;
    seed(Seed{.id = id, .thread = owner, .pipeline = 2,
              .tasks = {SeedTask{.id = "T1", .status = "done"}}, .checkpoint = encode(pc),
              .worktree = plan.worktree, .repo_key = (repo_ / ".git").string()});
    db_.exec("UPDATE agent_plan_work SET git_dir = ?, branch = ? WHERE plan_id = ?", {plan.git_dir, plan.branch, id});
    scopes_.clear();
    auto& s = svc(treeOptions());
    ASSERT_TRUE(s.ports().Reserve(id + ":T1:", 20030));
    {
      Service::ForTest held(s);
      auto x = s.load(kCtx, id);
      ASSERT_TRUE(x);
      (*x)->c = (*x)->lane("T1");
      auto r = s.handOff(&StageHandoffs::removeLane, kCtx, held.tx(**x));
      ASSERT_TRUE(r) << r.error().message();
      // The removal has to leave the current checkpoint on the lane it was called for, because the
      // caller goes on working with it.
      EXPECT_EQ((*x)->c, (*x)->lane("T1"));
    }
    EXPECT_EQ(fs::exists(lane.worktree), !c.removed);
    EXPECT_TRUE(fs::exists(plan.worktree));
    EXPECT_EQ(branches().find(lane_branch) == std::string::npos, c.removed) << branches();
    EXPECT_FALSE(storedCheckpoint(id).plan.claim);
    // The port and the stray processes are dealt with in both cases; only the tree and its branch
    // depend on where the folder is.
    EXPECT_TRUE(s.ports().Snapshot(id + ":").empty()) << "a pipeline-2 lane gives its block back";
    ASSERT_EQ(scopes_.size(), 1u);
    EXPECT_EQ(scopes_[0].trees, std::vector<std::string>{lane.worktree});
    EXPECT_EQ(scopes_[0].ports, std::vector<std::int64_t>{20030});
  }
}

// A lane in step "adopt" still has the tree and branch named after T1. Resuming the step has to
// rename both for T2 and then go on to the developer.
TEST_F(Trees, AnAdoptedLaneMovesToItsNewTask) {
  using gitops::testing::git;
  using gitops::testing::trimmed;
  struct Case {
    const char* name;
    bool with_tree;
    bool place_taken;  // the new task's folder exists already: the move fails
  };
  const Case cases[] = {
      {"tree and branch move to the new task", true, false},
      {"a lane without a tree only goes on", false, false},
      {"a failed move blocks the plan", true, true},
  };
  // One plan per case, each with T1's lane that T2's follow-up took over.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "p" + std::to_string(++n);
    // The fixture already has t1, so the threads start at t2: plan p1 is on t2 and p2 on t3.
    const std::string chat = "t" + std::to_string(n + 1);
    thread(chat, "pa");
    auto plan = gitops::testing::add_tree(repo_, root_ / "pa" / (id + "-A"), "agent/x-" + id + "-A");
    auto taken = gitops::testing::add_tree(repo_, root_ / "pa" / (id + "-A-T1-B"), "agent/x-" + id + "-a--t1-b",
                                           plan.branch);
    // The target is the plan's folder name with the task id added and nothing after it, so the
    // test can occupy the place beforehand.
    const fs::path target = root_ / "pa" / (id + "-A-T2");
    if (c.place_taken) fs::create_directories(target);
    PlanCheckpoint pc;
    pc.plan.step = "tasks";
    Checkpoint& l = pc.lanes["T2"];
    l.task_id = "T2";
    l.step = "adopt";
    if (c.with_tree) {
      l.worktree = taken.worktree;
      l.git_dir = taken.git_dir;
      l.branch = taken.branch;
    }
    seed(Seed{.id = id,
              .thread = chat,
              .tasks = {SeedTask{.id = "T1", .status = "done"}, SeedTask{.id = "T2"}},
              .checkpoint = encode(pc),
              .worktree = plan.worktree});
    db_.exec("UPDATE agent_plan_work SET git_dir = ?, branch = ? WHERE plan_id = ?", {plan.git_dir, plan.branch, id});
    // One service is used for all cases; each plan is seeded first and read from the database when
    // the step loads it.
    auto& s = svc_ ? *svc_ : svc(treeOptions());
    {
      Service::ForTest held(s);
      auto x = s.load(kCtx, id);
      ASSERT_TRUE(x) << x.error().message();
      (*x)->c = (*x)->lane("T2");
      auto r = s.resumeStep(kCtx, held.tx(**x));
      // A failed move is a block on the plan and not an error of the step, so this holds in all
      // three cases.
      ASSERT_TRUE(r) << r.error().message();
    }
    auto after = storedCheckpoint(id);
    const auto& lane = after.lanes.at("T2");
    EXPECT_TRUE(fs::exists(plan.worktree)) << "the plan's own tree stays";
    if (c.place_taken) {
      // The lane stays where it was; the user decides how the plan goes on.
      EXPECT_EQ(lane.step, "adopt");
      // The lane has to go on naming the folder where its tree really is, and stay at "adopt", so
      // that the move can be tried again.
      EXPECT_EQ(lane.worktree, taken.worktree);
      ASSERT_TRUE(after.plan.blocked);
      EXPECT_EQ(after.plan.blocked->category, "environment");
      EXPECT_NE(after.plan.blocked->detail.find("exists"), std::string::npos) << after.plan.blocked->detail;
      EXPECT_EQ(stored(id).status, "blocked");
      EXPECT_TRUE(fs::exists(taken.worktree));
      continue;
    }
    // The lane went on to its developer, whose run the fake registry refuses.
    EXPECT_EQ(lane.step, "developer");
    EXPECT_FALSE(after.plan.blocked);
    ASSERT_TRUE(lane.blocked);
    EXPECT_EQ(lane.blocked->detail, "no role runs in these tests");
    if (!c.with_tree) {
      // The checkpoint never named T1's tree, so the step leaves that folder alone and makes no
      // other for the lane.
      EXPECT_TRUE(lane.worktree.empty());
      EXPECT_TRUE(fs::exists(taken.worktree));
      continue;
    }
    const std::string branch = "agent/x-" + id + "-a--t2";
    EXPECT_EQ(lane.worktree, target.string());
    EXPECT_EQ(lane.branch, branch);
    // The stored git folder has to be the one git itself reports from the new place, or later git
    // commands for the lane would look elsewhere.
    EXPECT_EQ(lane.git_dir, trimmed(git(target, {"rev-parse", "--absolute-git-dir"})));
    EXPECT_FALSE(fs::exists(taken.worktree));
    EXPECT_EQ(trimmed(git(target, {"branch", "--show-current"})), branch);
    // The branch is renamed and not copied, so T1's old name is gone from the list.
    EXPECT_EQ(branches().find(taken.branch), std::string::npos) << branches();
  }
}

// The new limit is the larger of the present limit and what was used, plus half the present limit
// rounded up, with at least ten runs or one token. Only the part above the team's own setting is
// stored as extra: a new limit of 33 over a setting of 20 gives 13.
TEST(Budget, ExtensionGrowsByHalfAtLeastTen) {
  struct Case {
    std::int64_t runs, extra_runs, used_runs;
    std::optional<std::int64_t> tokens;
    std::int64_t extra_tokens, used_tokens;
    std::int64_t want_runs, want_tokens;
  };
  const Case cases[] = {
      {20, 0, 23, std::nullopt, 0, 0, 13, 0},   // 23 + 10 = 33
      {20, 13, 33, std::nullopt, 0, 0, 30, 0},  // 33 + 17 = 50
      {20, 0, 5, 1000, 0, 1500, 10, 1000},      // runs 20 + 10; tokens 1500 + 500
  };
  for (const auto& c : cases) {
    Execution x;
    x.p.team_snapshot = testing::snapshot({testing::worker("w1", "lead")}, c.tokens, c.runs);
    x.p.work = store::PlanWork{};
    x.p.work->runs_used = c.used_runs;
    x.p.work->tokens_used = c.used_tokens;
    x.pc.extra_runs = c.extra_runs;
    // extendBudget skips the current checkpoint, so it is set to the plan's; pointed at the lane,
    // it would leave that block in place.
    x.c = &x.pc.plan;
    Checkpoint& lane = x.pc.lanes["T1"];
    lane.task_id = "T1";
    lane.blocked = store::WorkDecision{};
    lane.blocked->category = "budget";
    EXPECT_EQ(extendBudget(x), std::vector<Checkpoint*>{&lane});
    EXPECT_EQ(x.pc.extra_runs, c.want_runs);
    // With no token budget in the settings the extra tokens are not touched and stay 0.
    EXPECT_EQ(x.pc.extra_tokens, c.want_tokens);
    EXPECT_FALSE(x.pc.lanes.at("T1").blocked);
  }
}

// Agreeing to one lane's budget block requeues the other budget-blocked
// lanes with a wait record, the capacity queue's order.
TEST_F(Engine, AgreeingToABudgetBlockRequeuesTheOtherBlockedLanes) {
  // This fragment goes into both lanes. T1 was queued one second before T2, so the two differ only
  // in task and time.
  const std::string blocked = R"("blocked":{"category":"budget","detail":"plan_budget_exhausted",)"
                              R"("options":["retry","stop"]})";
  seed({.status = "blocked",
        .tasks = {{.id = "T1", .status = "blocked"}, {.id = "T2", .status = "blocked"}},
        .checkpoint = R"({"plan":{"step":"tasks"},"lanes":{)"
                      R"("T1":{"task_id":"T1","step":"developer","queued_at":"2026-03-01T09:00:01Z",)" +
                      blocked + R"(},"T2":{"task_id":"T2","step":"developer","queued_at":"2026-03-01T09:00:02Z",)" +
                      blocked + "}}}"});
  Options o = options();
  // No run can start while this returns false, so T2 stays in the queue where the test can see it.
  o.Available = [] { return false; };
  Service& s = svc(o);
  {
    Service::ForTest held(s);
    auto x = s.load(kCtx, "p1");
    ASSERT_TRUE(x);
    (*x)->pc.lanes.at("T1").blocked->task_id = "T1";
    (*x)->pc.lanes.at("T2").blocked->task_id = "T2";
    (*x)->p.work->decision = (*x)->pc.lanes.at("T1").blocked;
    // The decision on the work record is T1's block, so the answer below is given for T1; T2 is
    // only released along with it.
    ASSERT_TRUE(s.save(kCtx, held.tx(**x)));
  }
  auto decided = s.Decide(kCtx, "p1", {"retry", ""});
  ASSERT_TRUE(decided) << decided.error().message();
  const PlanCheckpoint pc = storedCheckpoint();
  const Checkpoint& other = pc.lanes.at("T2");
  EXPECT_FALSE(other.blocked);
  EXPECT_EQ(other.waiting, "capacity");
  ASSERT_TRUE(pc.waits.contains("T2"));
  EXPECT_EQ(pc.waits.at("T2").reason, "capacity");
  // The wait counts from the release, 10:00:00, and not from the 09:00:02 at which T2 was first
  // queued.
  EXPECT_EQ(pc.waits.at("T2").since, "2026-03-01T10:00:00Z");
}

class FakePermissions final : public Permissions {
 public:
  // Records each answer as run/request/decision and reports success, so the number of entries
  // shows how often a request was answered.
  Result<void> Respond(const Context&, const std::string& run, const std::string& request,
                       const std::string& decision) override {
    answers.push_back(run + "/" + request + "/" + decision);
    return {};
  }
  std::vector<std::string> answers;
};

// Full access on a working plan is approved. Access to edits does not cover the browser tool, and
// a cancelled plan gets no approval even with full access.
TEST_F(Engine, AutoApproveAnswersARequestOnceAndOnlyWhereAllowed) {
  struct Case {
    const char* name;
    std::string access;
    std::string tool;
    std::string plan_status;
    bool approved;
  };
  const Case cases[] = {
      {"full access", "full", "Bash", "working", true},
      {"edits without approval", "edits", "browser", "working", false},
      {"cancelled plan", "full", "Bash", "cancelled", false},
  };
  for (const auto& c : cases) {
    db_.exec("DELETE FROM agent_tasks");
    db_.exec("DELETE FROM agent_plan_work");
    db_.exec("DELETE FROM agent_plans");
    seed(Seed{.status = c.plan_status});
    FakePermissions perms;
    auto o = options();
    o.Permissions = &perms;
    auto& s = svc(o);
    // The event carries only a run id, so this active run is what links it to plan p1 and to the
    // access it was given.
    runs_.set({runs::ActiveRole{.Access = c.access, .RunID = "r1", .PlanID = "p1", .TaskID = "p1:T1"}});
    contract::Envelope e;
    e.type = "permission.required";
    e.run_id = "r1";
    e.payload = R"({"request_id":"q1","summary":"run tests","tool":")" + c.tool + R"("})";
    {
      Service::ForTest held(s);
      EXPECT_EQ(Service::ForTest::schedule(s).autoApprove(kCtx, held, e), c.approved) << c.name;
      // The same request comes a second time. It has to report the same result, yet the counts
      // below allow one answer and one event in all.
      EXPECT_EQ(Service::ForTest::schedule(s).autoApprove(kCtx, held, e), c.approved) << c.name;
    }
    EXPECT_EQ(perms.answers.size(), c.approved ? 1u : 0u) << c.name;
    auto events = bus_.of("plan.auto_approved");
    EXPECT_EQ(events.size(), c.approved ? 1u : 0u) << c.name;
    if (c.approved && !events.empty()) {
      EXPECT_EQ(events[0].payload, R"({"plan_id":"p1","request_id":"q1","run_id":"r1","summary":"run tests"})");
    }
    // The service holds a pointer to perms, which lives only for this pass of the loop, so the
    // service has to go first.
    svc_->Close();
    svc_.reset();
    bus_.events.clear();
  }
}

}  // namespace
}  // namespace morvalix::work
