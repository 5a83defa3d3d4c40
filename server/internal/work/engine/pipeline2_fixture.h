// The pipeline-2 engine fixture: a plan with one task T1 whose lane has its
// own worktree cut from the plan tree in a real repository, with helpers to
// end runs and read what the engine published.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/jsonread/parse.h"
#include "server/internal/work/engine/engine_test.h"
#include "server/internal/work/engine/lane_trees_fixture.h"
#include "server/internal/work/gitops/test_support.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/engine.h"

namespace morvalix::work::testing {

namespace fs = std::filesystem;
namespace gt = gitops::testing;

inline std::string block(std::string_view body) { return "Checked.\n```json\n" + std::string(body) + "\n```\n"; }

inline const std::string kDone = R"({"status":"done","summary":"added","changed_files":["src/a.txt"],"tests_run":[]})";
inline const std::string kPass = R"({"verdict":"pass","checks":[{"command":"make test","exit_code":0,"result":"passed","note":""}],"summary":"works"})";
inline const std::string kFailToDev =
    R"({"verdict":"fail","route":{"to":"developer","brief":"a.txt is empty on Windows"},"summary":"broken"})";

std::string teamOf2(bool with_qa, bool optional_roles = false, std::int64_t max_runs = 40);

// A pipeline-2 plan in work with one task T1 (scope "src") whose lane has its
// own worktree cut from the plan tree in a real repository.
// Its members are made in engine_test.cpp.
class Pipeline2 : public LaneTrees {
 protected:
  Pipeline2();
  ~Pipeline2() override;

  void plant(const std::string& step, bool with_qa = true, const std::string& run_id = "",
             const std::string& plan_step = "tasks", bool dev = false, bool optional_roles = false);

  void end(const std::string& run, const std::string& text);

  void write(const std::string& rel, const std::string& content);

  Checkpoint lane();
  // Role runs other than the closing summary a block starts.
  std::size_t roleRuns();
  std::string lastRun();
  json::Ordered packet(std::size_t i);
  std::vector<std::string> handoffs();
  // The user's decision, or else the block the lead's slot holds.
  std::optional<store::WorkDecision> decision();

  // Writes a file into the plan tree, the way a final QA run does.
  void writePlan(const std::string& rel, const std::string& content);
  // A lane integrated or dropped loses its tree and branch; the next plant
  // gets them back.
  void restoreLane();
  void reset();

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

// The runner link as the verify jobs the engine sends reach it.
class Jobs final : public Dispatcher {
 public:
  Result<void> Dispatch(const Context&, std::string_view frame) override {
    auto v = jsonread::parse(frame);
    std::lock_guard lock(mu);
    if (v && v->value("kind", "") == "verify.run") sent.push_back(*v);
    return {};
  }
  std::vector<json::Ordered> all() {
    std::lock_guard lock(mu);
    return sent;
  }
  std::mutex mu;
  std::vector<json::Ordered> sent;
};

inline VerifyResult finished(const std::string& job, const std::string& outcome, std::int64_t exit, std::string tail = "") {
  VerifyResult r;
  r.task_id = job;
  r.outcome = outcome;
  r.exit_code = exit;
  r.output_tail = std::move(tail);
  return r;
}

// The planted pipeline-2 fixture with a runner link that records verify jobs.
class SetupLanes : public Pipeline2 {
 protected:
  void SetUp() override {
    Pipeline2::SetUp();
    tune_ = [this](Options& o) { o.Runner = &jobs_; };
  }
  // The lane's setup facts as planted (an absent command: not read yet).
  void laneSetup(std::optional<std::string> command, bool ok, bool repair = false, std::string integration = "",
                 std::string plan_command = "") {
    shape_ = [=](json::Ordered& pc) {
      auto& l = pc["lanes"]["T1"];
      if (command) {
        l["setup_command"] = *command;
      } else {
        l.erase("setup_command");
      }
      l["setup_ok"] = ok;
      l["repair_setup"] = repair;
      l["integration"] = integration;
      pc["plan"]["setup_command"] = plan_command;
    };
  }
  Result<void> apply(const VerifyResult& r) { return svc_->ApplyVerify(r); }
  std::string lastJob() {
    auto sent = jobs_.all();
    return sent.empty() ? std::string() : sent.back().value("task_id", "");
  }
  Jobs jobs_;
};

}  // namespace morvalix::work::testing
