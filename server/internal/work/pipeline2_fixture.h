// The pipeline-2 engine fixture: a plan with one task T1 whose lane has its
// own worktree cut from the plan tree in a real repository, with helpers to
// end runs and read what the engine published.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/jsonread/parse.h"
#include "server/internal/work/engine_test.h"
#include "server/internal/work/lane_trees_fixture.h"
#include "server/internal/work/gitops/test_support.h"
#include "server/internal/work/internal.h"
#include "server/internal/work/service.h"

namespace morvalix::work::testing {

namespace fs = std::filesystem;
namespace gt = gitops::testing;

inline std::string block(std::string_view body) { return "Checked.\n```json\n" + std::string(body) + "\n```\n"; }

inline const std::string kDone = R"({"status":"done","summary":"added","changed_files":["src/a.txt"],"tests_run":[]})";
inline const std::string kPass = R"({"verdict":"pass","checks":[{"command":"make test","exit_code":0,"result":"passed","note":""}],"summary":"works"})";
inline const std::string kFailToDev =
    R"({"verdict":"fail","route":{"to":"developer","brief":"a.txt is empty on Windows"},"summary":"broken"})";

inline std::string teamOf2(bool with_qa, bool optional_roles = false, std::int64_t max_runs = 40) {
  store::TeamSnapshot s;
  s.source = "project";
  s.project_id = "pa";
  s.team.workers = {worker("w1", "lead"), worker("w2", "developer")};
  if (with_qa) s.team.workers.push_back(worker("w4", "qa"));
  s.team.settings.fix_rounds = 2;
  s.team.settings.handoff_limit = 40;
  s.team.settings.max_runs_per_plan = max_runs;
  s.team.settings.experiment_optional_roles = optional_roles;
  s.hash = "h";
  return store::to_json(s);
}

// A pipeline-2 plan in work with one task T1 (scope "src") whose lane has its
// own worktree cut from the plan tree in a real repository.
class Pipeline2 : public LaneTrees {
 protected:
  void plant(const std::string& step, bool with_qa = true, const std::string& run_id = "",
             const std::string& plan_step = "tasks", bool dev = false, bool optional_roles = false) {
    json::Ordered lane = {{"task_id", "T1"},         {"step", step},          {"worktree", lane_.worktree},
                          {"git_dir", lane_.git_dir}, {"branch", lane_.branch}, {"base", base_},
                          {"run_id", run_id},         {"gate_command", ""},    {"setup_command", ""},
                          {"setup_ok", true},         {"port", 20040},
                          {"qa_phase", step == "qa" ? "task" : ""}};
    json::Ordered pc = {{"plan", {{"step", plan_step}, {"gate_command", ""}, {"setup_command", ""}}},
                        {"lanes", {{"T1", lane}}}};
    if (shape_) shape_(pc);
    seed(Seed{.pipeline = 2,
              .tasks = tasks_,
              .checkpoint = pc.dump(),
              .team = team_.empty() ? teamOf2(with_qa, optional_roles, maxRuns_) : team_});
    db_.exec("UPDATE agent_plans SET base_commit = ?", {base_});
    auto p = plans_.PlanForWork(kCtx, "p1");
    ASSERT_TRUE(p);
    onPlanTree(*p->work);
    p->work->setup_ok = planSetupOK_;
    p->work->runs_used = runsUsed_;
    if (delivered_) p->work->commits = {store::WorkCommit{base_, "T1", "T1 delivered"}};
    ASSERT_TRUE(plans_.SaveWork(kCtx, *p));
    auto o = options();
    o.Dev = dev;
    o.WorktreesDir = (root_.path() / kTrees).string();
    if (tune_) tune_(o);
    // With a ready runner the lead's slot starts its runs.
    auto& s = leadReady_ ? ready(o) : svc(o);
    if (!run_id.empty()) s.track(run_id, "p1");
  }

  void end(const std::string& run, const std::string& text) {
    runs::RoleEnd e;
    e.RunID = run;
    e.PlanID = "p1";
    e.ThreadID = "t1";
    e.Outcome = "run.completed";
    e.Text = text;
    svc_->roleEnded(e);
  }

  void write(const std::string& rel, const std::string& content) {
    fs::create_directories((treeAt("lane") / rel).parent_path());
    gt::write_text(treeAt("lane") / rel, content);
  }

  Checkpoint lane() { return storedCheckpoint().lanes.at("T1"); }
  // Role runs other than the closing summary a block starts.
  std::size_t roleRuns() {
    return std::ranges::count_if(runs_.starts, [](const runs::RoleStart& s) {
      return s.TaskID.find(":closing:") == std::string::npos;
    });
  }
  std::string lastRun() { return "run" + std::to_string(runs_.starts.size()); }
  json::Ordered packet(std::size_t i) { return json::Ordered::parse(runs_.starts.at(i).Text); }
  std::vector<std::string> handoffs() {
    std::vector<std::string> out;
    for (const auto& e : bus_.of("team.handoff")) {
      auto v = json::Ordered::parse(e.payload);
      out.push_back(v["from_worker"].get<std::string>() + ">" + v["to_worker"].get<std::string>() + ": " +
                    v["summary"].get<std::string>());
    }
    return out;
  }
  // The user's decision, or else the block the lead's slot holds.
  std::optional<store::WorkDecision> decision() {
    auto d = stored().work->decision;
    return d ? d : storedCheckpoint().triage.block;
  }

  // Writes a file into the plan tree, the way a final QA run does.
  void writePlan(const std::string& rel, const std::string& content) {
    fs::create_directories((treeAt("plan") / rel).parent_path());
    gt::write_text(treeAt("plan") / rel, content);
  }
  // A lane integrated or dropped loses its tree and branch; the next plant
  // gets them back.
  void restoreLane() {
    if (!fs::exists(treeAt("lane"))) {
      lane_ = gt::add_tree(root_.path() / "repo", treeAt("lane"), "agent/p1-T1", "agent/p1");
    }
  }
  void reset() {
    if (svc_) svc_->Close();
    db_.exec("DELETE FROM plan_notes");
    db_.exec("DELETE FROM agent_tasks");
    db_.exec("DELETE FROM agent_plan_work");
    db_.exec("DELETE FROM agent_plans");
    runs_.starts.clear();
    bus_.events.clear();
  }

  // A team other than teamOf2's, and changes to the engine's options.
  std::string team_;
  // Changes to the planted checkpoint, and the plan tree's setup flag.
  std::function<void(json::Ordered& pc)> shape_;
  bool planSetupOK_ = true;
  std::function<void(Options&)> tune_;
  bool leadReady_ = false;
  std::vector<SeedTask> tasks_ = {SeedTask{.id = "T1", .status = "developing", .scope = {"src"}}};
  // The plan's commit list ends at the plan head, as after its last integration.
  bool delivered_ = false;
  std::int64_t maxRuns_ = 40;
  std::int64_t runsUsed_ = 0;
};

}  // namespace morvalix::work::testing
