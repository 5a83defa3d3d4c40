// The QA role: starts QA runs on a lane (phase "task") or on the plan tree
// (phases "integration" and "final"), builds their packet around the diff,
// and turns the verdict into the next step: delivery, one routed fix round
// with the developer, a retry of an unreadable answer, or a block. Under mu_;
// the diff is taken outside it under a "qa_diff" claim.
#include <algorithm>

#include "common/jsonread/parse.h"
#include "common/log/log.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/reports/qa.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/roles/roles.h"

namespace morvalix::work {

// Goes through the contract writer and back, so the packet holds the same shape the writer gives
// elsewhere, as a JSON value and not as quoted text. Should the parse fail, the packet still gets
// an object, though an empty one.
json::Ordered taskJSON(const contract::Task& t) {
  json::Writer w;
  contract::write(w, t);
  auto v = jsonread::parse(w.str());
  return v ? std::move(*v) : json::Ordered::object();
}

// Empty and unparsable text both become JSON null, so a damaged stored report shows up in the
// packet as null and does not stop the QA start.
json::Ordered rawOrNull(std::string_view text) {
  if (text.empty()) return json::Ordered();
  auto v = jsonread::parse(text);
  return v ? std::move(*v) : json::Ordered();
}

namespace {

// Categories that keep their own name when a failed verdict blocks the plan; qaFailed turns the
// others into "qa_failed", the one category that may lead to a fix round.
bool infrastructure(const std::string& category) {
  return category == "auth" || category == "permission" || category == "budget" || category == "quota" ||
         category == "interrupted";
}

}  // namespace

// Concatenates the tasks' scopes in plan order without removing repeats: two tasks that both
// resolve to "src" give "src" twice.
std::vector<std::string> Execution::planScope() const {
  std::vector<std::string> out;
  for (const auto& t : plan.tasks) {
    auto scope = gitops::TaskScope(t, workerIDOrRole(team(), t.assignee));
    out.insert(out.end(), scope.begin(), scope.end());
  }
  return out;
}

// Collects the checks the current verdict names as untested into the plan checkpoint, from where
// deliveryRecord writes them out. An empty or undecodable verdict adds nothing.
void Execution::recordUntested() {
  if (c == nullptr || c->qa.empty()) return;
  auto v = reports::decode_qa_verdict(c->qa);
  if (!v) return;
  for (const auto& u : v->Untested()) {
    QACheck check{u.exit_code, u.command, u.result, u.note};
    // Compared as whole values, so the same check reported again by a later phase is kept once,
    // while a changed note or exit code makes a second entry.
    if (std::ranges::find(pc.untested, check) == pc.untested.end()) pc.untested.push_back(std::move(check));
  }
}

// Starts a fresh QA run for the phase in x.c->qa_phase, or goes to setup first when the tree that
// QA will use is not ready. Also the re-entry point for retryQA, which leaves the reason in
// c.feedback for the packet.
Result<void> Roles::qa(const Context& ctx, Tx& x) {
  Checkpoint& c = *x.c;
  const bool merged = x.p.pipeline == 2 && c.integration == "verifying";
  // A merged lane of a pipeline-2 plan is tested on the plan tree, so the plan's setup state
  // counts there and not the lane's own.
  const bool ok = (merged || x.c == &x.pc.plan) ? (x.p.work && x.p.work->setup_ok) : c.setup_ok;
  const std::optional<std::string>& command = merged ? x.pc.plan.setup_command : c.setup_command;
  // An unset command means it has not been determined yet, so setup must run; a command known to
  // be empty means there is nothing to run, and QA starts although setup_ok is false.
  if (!ok && (!command || !command->empty())) return setup(ctx, x);

  const store::Worker* found = workerIDOrRole(x.team(), "qa");
  const store::Worker worker = found ? *found : store::Worker{};
  auto packet = qaPacket(ctx, x);
  if (!packet) return fail(packet.error());
  const contract::Task* planned = x.planTask(x.c->task_id);
  const std::string phase = x.c->qa_phase;

  runs::RoleStart s;
  s.Role = "qa";
  s.Fresh = true;
  s.Worker = worker;
  s.WorkerID = worker.id;
  s.ThreadID = x.p.thread_id;
  s.PlanID = x.p.id;
  // For task T1 of plan p1 in the task phase this gives "p1:qa:task:T1", so runs of different
  // phases get different ids.
  s.TaskID = x.p.id + ":qa:" + phase + ":" + x.c->task_id;
  s.Provider = worker.provider;
  s.Model = worker.model;
  s.Effort = worker.effort;
  // A task run may write within its own task's scope. On the plan tree, or when the plan document
  // does not know the task, the scope is that of the whole plan.
  if (phase == "task" && planned != nullptr) {
    s.WriteScope = gitops::TaskScope(*planned, workerIDOrRole(x.team(), planned->assignee));
  } else {
    s.WriteScope = x.planScope();
  }
  const std::string planTree = x.p.work ? x.p.work->worktree : std::string();
  // A lane without a worktree of its own falls back to the plan's tree.
  s.Cwd = phase == "task" && !x.c->worktree.empty() ? x.c->worktree : planTree;
  s.Instructions = reports::QAContractV5();
  s.Text = json::encode(*packet);
  return Start(ctx, x, std::move(s));
}

// Takes the diff first, because that step leaves the lock, and builds the packet from x only
// afterwards, so the members reflect the state after the claim.
Result<json::Ordered> Roles::qaPacket(const Context& ctx, Tx& x) {
  const bool taskPhase = x.c->qa_phase == "task";
  // Tree and base go together: the lane's work with the lane's base, or the plan's work with the
  // plan's base commit. Mixing them would show QA changes from other tasks or leave some out.
  const store::PlanWork tree = taskPhase ? laneWork(x) : x.p.work.value_or(store::PlanWork{});
  const std::string base = taskPhase ? x.c->base : x.p.base_commit.value_or("");
  auto taken = diffOutside(ctx, x, "qa_diff", tree, base, taskPhase);
  if (!taken) return fail(taken.error());
  const std::string diff = std::move(*taken);

  Checkpoint& c = *x.c;
  const contract::Task* planned = x.planTask(c.task_id);
  contract::Task task = planned ? *planned : contract::Task{};
  json::Ordered packet = json::Ordered::object();
  enrichPacket(x, packet, task);
  packet["acceptance"] = planned ? json::Ordered(task.acceptance) : json::Ordered();
  json::Ordered analysis = json::Ordered::object();
  for (const auto& [id, record] : x.pc.analysis.tasks) analysis[id] = rawOrNull(record);
  packet["analyst_report"] = analysis;
  packet["base_commit"] = base;
  if (const store::AgentTask* t = x.task(c.task_id)) {
    // What the developer's runs really executed is set beside what was merely claimed. This
    // applies to one lane, so the plan-wide phases go without it.
    if (taskPhase) {
      const DevEvidence evidence = devEvidence(ctx, s_.opts_.Evidence, *t);
      packet["commands_run"] = ranJSON(evidence.ran);
      packet["unverified_claims"] = evidence.unverified;
    }
    packet["developer_report"] = rawOrNull(t->dev_report);
  }
  packet["diff"] = diff;
  // Fills the gap when enrichPacket set no environment, so that QA finds the member either way.
  if (!packet.contains("environment")) packet["environment"] = json::Ordered::object();
  packet["goal"] = goalText(x.p);
  packet["phase"] = c.qa_phase;
  // Present just on the retry after an unreadable answer, where it carries that raw answer;
  // validation_error below tells what was wrong with it.
  if (c.attempts > 0) packet["previous_verdict"] = c.qa_response;
  packet["task"] = taskJSON(task);
  json::Ordered tasks = json::Ordered::array();
  for (const auto& t : x.plan.tasks) tasks.push_back(taskJSON(t));
  packet["tasks"] = tasks;
  packet["validation_error"] = c.feedback;
  packet["write_scope"] = x.planScope();
  // Members in ascending key order.
  json::Ordered sorted = json::Ordered::object();
  // Sorting here leaves the code above free to add members in whatever order suits it.
  std::vector<std::string> keys;
  for (auto& [k, _] : packet.items()) keys.push_back(k);
  std::ranges::sort(keys);
  for (const auto& k : keys) sorted[k] = packet[k];
  return sorted;
}

Result<void> Roles::qaEnded(const Context& ctx, Tx& x, const runs::RoleEnd& end) {
  Checkpoint& c = *x.c;
  // The raw text is kept before parsing, since a retry sends it back to QA as previous_verdict.
  c.qa_response = end.Text;
  auto parsed = reports::QA(end.Text);
  if (!parsed) return retryQA(ctx, x, "invalid_qa_verdict", parsed.error().message());
  reports::QAVerdict verdict = std::move(parsed->verdict);
  // Must come before the encoding below: resolving changes the verdict, and both c.qa and the
  // receipt are made from the result.
  qaScreenshots(ctx, x, verdict);
  c.qa = reports::encode(verdict);
  recordQA(x, end.RunID, c.qa);
  // A readable verdict ends the retry count, so a later run on this checkpoint gets its own second
  // try.
  c.attempts = 0;
  if (verdict.verdict == "pass") return qaPassed(ctx, x);
  if (verdict.verdict == "blocked") {
    const std::string category = verdict.BlockCategory();
    // Missing evidence does not hold up delivery: the verdict takes the same path as a pass, on
    // which recordUntested picks up its untested checks.
    if (category == "evidence_unavailable") return qaPassed(ctx, x);
    // With no route, or one to the user, nobody on the team can act, so the lead gets the block. A
    // blocked verdict routed elsewhere is handled like a failed one.
    if (!verdict.route || verdict.route->to == "user") {
      const std::string detail = verdict.route && !verdict.route->brief.empty() ? verdict.route->brief : verdict.summary;
      return s_.lead().Block(ctx, x, category, detail);
    }
  }
  return qaFailed(ctx, x, verdict);
}

Result<void> Roles::retryQA(const Context& ctx, Tx& x, const std::string& code, const std::string& detail) {
  Checkpoint& c = *x.c;
  c.feedback = code + ": " + detail;
  // One retry is allowed: the first unreadable answer finds attempts at 0, sets it to 1 and starts
  // QA again; the second finds 1 and blocks.
  if (c.attempts > 0) return s_.lead().Block(ctx, x, code, c.feedback);
  c.attempts = 1;
  return qa(ctx, x);
}

// Stamps the verdict with run, phase and time and files it: on the task if both the task records
// and the plan know it, otherwise in the plan's final_acceptance.
void Roles::recordQA(Tx& x, const std::string& run_id, const std::string& verdict_json) {
  json::Ordered v = rawOrNull(verdict_json);
  if (!v.is_object()) v = json::Ordered::object();
  // A missing or non-string verdict is recorded as an empty word, so the evidence fields below
  // receive a string in either case.
  const std::string word = v.contains("verdict") && v["verdict"].is_string() ? v["verdict"].get<std::string>() : "";
  v["run_id"] = run_id;
  v["phase"] = x.c->qa_phase;
  v["at"] = timeText(s_.now());
  v["verdict"] = word;
  json::Ordered receipt = json::Ordered::object();
  std::vector<std::string> keys;
  for (auto& [k, _] : v.items()) keys.push_back(k);
  std::ranges::sort(keys);
  for (const auto& k : keys) receipt[k] = v[k];
  store::AgentTask* t = x.task(x.c->task_id);
  if (t != nullptr && x.planTask(x.c->task_id) != nullptr) {
    t->evidence = setEvidenceValue(t->evidence, "qa", receipt);
    t->evidence = setEvidence(t->evidence, "tests", word);
    t->evidence = setEvidence(t->evidence, "review", word);
    t->review = json::encode(receipt);
    return;
  }
  if (!x.p.work) x.p.work = store::PlanWork{};
  json::Ordered fa = json::Ordered::object();
  fa["qa"] = receipt;
  x.p.work->final_acceptance = json::encode(fa);
}

Result<void> Roles::qaFailed(const Context& ctx, Tx& x, const reports::QAVerdict& v) {
  Checkpoint& c = *x.c;
  const std::string category = infrastructure(v.category) ? v.category : "qa_failed";
  const std::string brief = v.route && !v.route->brief.empty() ? v.route->brief : v.summary;
  if (category == "qa_failed" && c.qa_phase == "task") {
    c.qa_fails += 1;
    const contract::Task* planned = x.planTask(c.task_id);
    const std::string assignee = planned ? planned->assignee : std::string();
    // The route must go to the developer who owns this task; an empty worker id counts as that
    // developer, another worker's id does not.
    const bool toDeveloper =
        v.route && v.route->to == "developer" && (v.route->worker_id.empty() || v.route->worker_id == assignee);
    // The counter was raised just above, so 1 means the first failure. A second failure on the
    // same lane goes to the lead, which keeps developer and QA from looping.
    if (c.qa_fails == 1 && toDeveloper) {
      const store::Worker* q = workerIDOrRole(x.team(), "qa");
      s_.handoff(x, q ? q->id : std::string(), assignee, brief);
      return fixRouted(s_, ctx, x, brief);
    }
  }
  return s_.lead().Block(ctx, x, category, brief);
}

}  // namespace morvalix::work
