// What follows a passing QA verdict: QA's own files committed as the
// pseudo-task "QA", a task lane committed and queued for integration, a
// plan's delivery scanned for credentials, checked clean and marked
// verified with its delivery record. Also the screenshots QA cites, the
// reopening of a finished task for a routed QA failure, the finish of a plan
// without QA and the lead's "deliver" with what is done. Under mu_; git runs
// outside it under claims.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "common/jsonread/parse.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/roles/roles.h"
#include "server/internal/work/roles/verifier.h"

namespace morvalix::work {

namespace {

// The pseudo-task QA's own files are checked and committed under.
constexpr std::string_view kQATaskID = "QA";
constexpr std::string_view kQATaskTitle = "QA regression coverage";
// Used both as the plan's result and as the "result" member of its delivery record, so the two
// agree.
constexpr std::string_view kWithoutQA = "verified_without_qa";

json::Ordered refJSON(const contract::AttachmentRef& ref) {
  json::Writer w;
  contract::write(w, ref);
  auto v = jsonread::parse(w.str());
  return v ? std::move(*v) : json::Ordered::object();
}

// Adds the references to the task's evidence "screenshots", once per id.
void attachScreenshots(store::AgentTask& t, const std::vector<contract::AttachmentRef>& refs) {
  // Starts from the screenshots already stored, so earlier runs' references survive. Evidence that
  // does not parse, or holds no array there, starts an empty list.
  json::Ordered list = json::Ordered::array();
  if (auto ev = jsonread::parse(t.evidence); ev && ev->is_object()) {
    if (auto it = ev->find("screenshots"); it != ev->end() && it->is_array()) list = *it;
  }
  bool added = false;
  for (const auto& ref : refs) {
    // The list grows inside the loop, so an id repeated within refs is caught as well as one
    // stored earlier.
    const bool have = std::ranges::any_of(list, [&](const json::Ordered& e) {
      return e.is_object() && e.contains("id") && e["id"] == ref.id;
    });
    if (have) continue;
    list.push_back(refJSON(ref));
    added = true;
  }
  // With nothing new the evidence text is left exactly as it was.
  if (added) t.evidence = setEvidenceValue(t.evidence, "screenshots", list);
}

// The delivery record: `record`'s members with the plan's branch, commits and
// untested checks set, members in ascending key order.
std::string deliveryRecord(const Execution& x, json::Ordered record) {
  // Requires a plan with a work record. A record holding just "qa" comes out as branch, commits,
  // qa, untested; members of those names already in it are replaced, except "qa", which is kept.
  const store::PlanWork& w = *x.p.work;
  record["branch"] = w.branch;
  json::Ordered commits = json::Ordered::array();
  for (const auto& c : w.commits) {
    json::Writer out;
    store::write_json(out, c);
    if (auto v = jsonread::parse(out.str())) commits.push_back(std::move(*v));
  }
  record["commits"] = commits;
  json::Ordered untested = json::Ordered::array();
  for (const auto& u : x.pc.untested) {
    json::Writer out;
    reports::write(out, reports::QACheck{u.exit_code, u.command, u.result, u.note});
    if (auto v = jsonread::parse(out.str())) untested.push_back(std::move(*v));
  }
  record["untested"] = untested;
  std::vector<std::string> keys;
  for (auto& [k, _] : record.items()) keys.push_back(k);
  std::ranges::sort(keys);
  json::Ordered sorted = json::Ordered::object();
  for (const auto& k : keys) sorted[k] = record[k];
  return json::encode(sorted);
}

}  // namespace

// Reads the acceptance list from the analyst's stored record of a task. A missing record,
// unparsable text or a wrong type gives an empty list, and items that are not strings are skipped.
std::vector<std::string> analystAcceptance(const Execution& x, const std::string& task_id) {
  std::vector<std::string> out;
  auto clarified = x.pc.analysis.tasks.find(task_id);
  if (clarified == x.pc.analysis.tasks.end()) return out;
  auto a = jsonread::parse(clarified->second);
  if (!a || !a->is_object()) return out;
  if (auto acc = a->find("acceptance"); acc != a->end() && acc->is_array()) {
    for (const auto& item : *acc) {
      if (item.is_string()) out.push_back(item.get<std::string>());
    }
  }
  return out;
}

// ---- after QA passed ----

Result<void> Roles::qaPassed(const Context& ctx, Tx& x) {
  // From here a resumed checkpoint is past the QA run: what remains is routing, committing and
  // delivering, not another verdict.
  x.c->step = "qa_commit";
  x.recordUntested();
  if (!x.c->qa_routed) {
    // Set before the hand-off is saved, so a resumed "qa_commit" never
    // hands the same delivery to the lead twice.
    Checkpoint* current = x.c;
    auto routed =
        plannedRoute(s_, ctx, x, "QA delivery", workerIDOrRole(x.team(), "qa"), workerIDOrRole(x.team(), "lead"));
    if (!routed) return fail(routed.error());
    // False ends this pass before anything is committed, and the step stays "qa_commit".
    if (!*routed) return {};
    // Puts x.c back on the checkpoint this call began with, as the phase read below must come from
    // it.
    x.c = current;
    x.c->qa_routed = true;
  }
  const std::string phase = x.c->qa_phase;
  if (phase == "task") return commitQA(ctx, x);
  if (auto r = commitQAChanges(ctx, x); !r) {
    // A stale execution no longer speaks for the plan, so its error is returned without recording
    // a block; other failures are put before the lead.
    if (x.stale) return r;
    return s_.lead().Block(ctx, x, "environment", r.error().message());
  }
  if (phase == "integration") return s_.handOff(&StageHandoffs::integrated, ctx, x, "merged_retested");
  if (phase != "final") return s_.save(ctx, x);

  // The credential scan comes before the clean check and before the plan is marked verified; a
  // leak found here ends the call with the plan not delivered.
  auto stopped = leakedSecrets(s_, ctx, x);
  if (!stopped) return fail(stopped.error());
  if (*stopped) return {};
  // A copy, because the lambda below runs outside the lock and should not read x meanwhile.
  const store::PlanWork work = *x.p.work;
  auto clean = x.outside(ctx, ExternalClaim{.kind = "delivery"}, [&] { return cleanDelivery(ctx, work); });
  if (!clean) {
    if (x.stale) return clean;
    return s_.lead().Block(ctx, x, "environment", clean.error().message());
  }
  json::Ordered record = json::Ordered::object();
  // recordQA may have stored {"qa": receipt} here, and that receipt with its run id and time is
  // preferred. Without a readable object the bare verdict is used, or null.
  if (auto v = jsonread::parse(x.p.work->final_acceptance); v && v->is_object()) {
    record = std::move(*v);
  } else {
    record["qa"] = x.c->qa.empty() ? json::Ordered() : jsonread::parse(x.c->qa).value_or(json::Ordered());
  }
  x.p.work->final_acceptance = deliveryRecord(x, std::move(record));
  // Comes last, so the plan does not become verified before its delivery record is in place.
  return s_.planStatus(ctx, x, store::kPlanVerified);
}

// Takes a passed task lane to integration: scope check, commit, evidence, queue entry, then
// Integrate. QA may have written files too, so the scope is checked again on the lane as it now
// stands.
Result<void> Roles::commitQA(const Context& ctx, Tx& x) {
  Checkpoint* lane = x.c;
  auto checked = scopeEvidence(ctx, x);
  if (!checked) return fail(checked.error());
  // Files outside the scope send the lane back for a fix, with text such as "<scope>: <detail>" as
  // the reason, before anything is committed.
  if (checked->evidence.scope != "ok") return fix(ctx, x, checked->evidence.scope + ": " + checked->evidence.detail);
  auto commit = commitTask(ctx, x);
  if (!commit) return fail(commit.error());
  store::AgentTask* t = x.task(lane->task_id);
  if (t == nullptr) return s_.lead().Block(ctx, x, "unclear", "unknown_task");
  t->commits.push_back(commit->sha);
  t->evidence = setEvidence(t->evidence, "commit", commit->sha);
  t->evidence = setEvidence(t->evidence, "integration_step", "base");
  lane->integration = "queued";
  lane->queued_at = timeText(s_.now());
  // The queue fields are set before the transition, so whoever sees the task as "integrating" also
  // finds its place in the queue.
  if (auto r = s_.transition(ctx, x, "integrating"); !r) return r;
  return s_.lanes().Integrate(ctx, x);
}

// Commits whatever QA left on the plan tree, as the pseudo-task. The three git steps share one
// claim, and they work on copies taken beforehand. A tree with no changes counts as success and
// adds no commit.
Result<void> Roles::commitQAChanges(const Context& ctx, Tx& x) {
  const store::Plan plan = x.p;
  const std::string base = x.p.base_commit.value_or("");
  contract::Task pseudo;
  pseudo.id = std::string(kQATaskID);
  pseudo.title = std::string(kQATaskTitle);
  // QA may touch files of several tasks here, so the pseudo-task is checked against the scope of
  // the whole plan.
  pseudo.write_scope = x.planScope();
  const std::string message = x.c->qa.empty() ? std::string() : evidenceText(x.c->qa, "commit_message");
  std::optional<store::WorkCommit> made;
  auto claimed = x.outside(ctx, ExternalClaim{.kind = "qa_commit"}, [&]() -> Result<void> {
    if (!plan.work) return fail("qa commit: the plan has no tree");
    auto status = gitops::WorkGit(ctx, *plan.work, {"status", "--porcelain"});
    if (!status) return fail(status.error());
    // Porcelain status prints nothing for an unchanged tree; returning here leaves `made` empty,
    // so no commit is recorded below.
    if (status->empty()) return {};
    auto scope = gitops::Check(ctx, plan, pseudo, base);
    if (!scope) return fail(scope.error());
    if (scope->evidence.scope != "ok") return fail(scope->evidence.scope + ": " + scope->evidence.detail);
    auto commit = gitops::Commit(ctx, plan, pseudo, message);
    if (!commit) return fail(commit.error());
    made = std::move(*commit);
    return {};
  });
  if (!claimed) return claimed;
  // Recorded after the claim has succeeded, so a lost claim leaves the plan's commit list alone.
  if (made) x.p.work->commits.push_back(std::move(*made));
  return {};
}

Result<void> Roles::keepIntegrationQA(const Context& ctx, Tx& x) {
  // The QA commit on the plan tree is rolled back with the integration right
  // after this; it must not stay among the plan's commits.
  const auto commits = x.p.work ? x.p.work->commits : std::vector<store::WorkCommit>{};
  if (auto r = commitQAChanges(ctx, x); !r) return r;
  // The work record exists here, since commitQAChanges fails on a plan without one.
  x.p.work->commits = commits;
  // HEAD of the plan tree includes the QA commit if one was made. Merging it into the lane keeps
  // QA's files there once the plan tree is rolled back.
  auto head = gitops::WorkGit(ctx, *x.p.work, {"rev-parse", "HEAD"});
  if (!head) return fail(head.error());
  auto args = gitops::merge_args();
  for (const char* a : {"merge", "--no-edit"}) args.emplace_back(a);
  args.push_back(*head);
  if (auto r = gitops::WorkGit(ctx, laneWork(x), args); !r) return fail(r.error());
  return {};
}

// Sends a QA failure found on the plan tree back to a developer by reopening one finished task in
// a new lane, with the brief as its feedback.
Result<void> Roles::reopenFinalTask(const Context& ctx, Tx& x, const reports::QARoute& route) {
  store::AgentTask* t = nullptr;
  if (x.p.tasks) {
    for (auto& task : *x.p.tasks) {
      // An empty worker id matches the first task in the list; otherwise the first task of that
      // worker is taken.
      if (route.worker_id.empty() || task.worker_id == route.worker_id) {
        t = &task;
        break;
      }
    }
  }
  if (t == nullptr) return s_.lead().Block(ctx, x, "qa_failed", route.brief);
  // With fix_rounds at 2, a task at round 0 or 1 is reopened, and one at round 2 goes to the lead.
  if (t->round >= x.team().team.settings.fix_rounds) {
    return s_.lead().Block(ctx, x, x.c->repair_category.empty() ? "review_dispute" : x.c->repair_category, route.brief);
  }
  t->round += 1;
  t->status = "pending";
  x.pc.plan.feedback = route.brief;
  x.pc.plan.step = "tasks";
  // The id is copied and the task looked up again after the save, so nothing relies on `t` still
  // pointing into the records.
  const std::string task_id = t->task_id;
  if (auto r = s_.save(ctx, x); !r) return r;
  if (const store::AgentTask* saved = x.task(task_id)) s_.taskEvent(x, *saved);
  return s_.lanes().Create(ctx, x, task_id);
}

// ---- screenshots ----

void Roles::qaScreenshots(const Context& ctx, Tx& x, reports::QAVerdict& v) {
  // Unknown attachments, those that are not images and those whose file is gone are refused.
  v.ResolveScreenshots([&](const std::string& id) -> std::pair<contract::AttachmentRef, bool> {
    auto a = s_.opts_.Store->Attachment(ctx, id);
    if (!a || a->kind != "image") return {{}, false};
    std::error_code ec;
    // symlink_status looks at the path itself, so a symbolic link is refused even if it points to
    // a regular file.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(a->path, ec))) return {{}, false};
    return {contract::AttachmentRef{a->id, a->name, a->mime, a->size, a->kind}, true};
  });
  store::AgentTask* t = x.task(x.c->task_id);
  if (t != nullptr && x.planTask(x.c->task_id) != nullptr) attachScreenshots(*t, v.screenshots);
  if (x.c->qa_phase == "final") finalScreenshots(x, v);
}

// Spreads the final run's screenshots over the tasks through the acceptance items that cite them.
// If an item citing "a1" has the same text as a criterion of T1, T1 gets "a1"; a criterion shared
// by two tasks gives it to both.
void finalScreenshots(Execution& x, const reports::QAVerdict& v) {
  if (!x.p.tasks || !v.acceptance) return;
  for (auto& t : *x.p.tasks) {
    std::vector<std::string> criteria;
    if (const contract::Task* planned = x.planTask(t.task_id)) criteria = planned->acceptance;
    for (auto& a : analystAcceptance(x, t.task_id)) criteria.push_back(std::move(a));
    std::vector<std::string> cited;
    for (const auto& item : *v.acceptance) {
      // The match is on exact text, so an item QA has reworded contributes no screenshots.
      if (std::ranges::find(criteria, item.item) == criteria.end()) continue;
      cited.insert(cited.end(), item.screenshots.begin(), item.screenshots.end());
    }
    std::vector<contract::AttachmentRef> refs;
    for (const auto& ref : v.screenshots) {
      // Walks the resolved references, so a cited id that was not resolved is dropped.
      if (std::ranges::find(cited, ref.id) != cited.end()) refs.push_back(ref);
    }
    attachScreenshots(t, refs);
  }
}

// ---- finishing a plan without QA, and with what is done ----

Result<void> Roles::finishWithoutQA(const Context& ctx, Tx& x) {
  auto stopped = leakedSecrets(s_, ctx, x);
  if (!stopped) return fail(stopped.error());
  if (*stopped) return {};
  // Scan and clean check are the same as in the final QA phase: leaving out QA does not leave
  // these out.
  if (auto clean = cleanDelivery(ctx, *x.p.work); !clean)
    return s_.lead().Block(ctx, x, "environment", clean.error().message());
  x.p.result = std::string(kWithoutQA);
  json::Ordered record = json::Ordered::object();
  record["result"] = std::string(kWithoutQA);
  x.p.work->final_acceptance = deliveryRecord(x, std::move(record));
  return s_.planStatus(ctx, x, store::kPlanVerified);
}

// Ends the plan with the tasks that are done: cancels running calls, removes the lanes, cancels
// unfinished tasks, then fails the plan, resumes its task stage or delivers it.
Result<void> Roles::deliverDone(const Context& ctx, Tx& x) {
  // The ids are copied first because the loop takes entries out of the map it would otherwise be
  // walking.
  std::vector<std::string> lanes;
  for (const auto& [id, _] : x.pc.lanes) lanes.push_back(id);
  for (const auto& id : lanes) {
    Checkpoint* lane = x.lane(id);
    if (lane == nullptr) continue;
    x.c = lane;
    if (auto r = cancelCalls(ctx, x); !r) return r;
    // The lane leaves the map before its removal is handed on, and x.c then points at the local
    // copy, so the handler still has its data.
    auto node = x.pc.lanes.extract(id);
    Checkpoint gone = std::move(node.mapped());
    x.c = &gone;
    if (auto r = s_.handOff(&StageHandoffs::removeLane, ctx, x); !r) return r;
  }
  // x.c must leave the last `gone`, which has ended with its loop pass.
  x.c = &x.pc.plan;
  std::int64_t done = 0;
  // value_or gives a copy of the tasks, so transitions may change the stored ones without
  // disturbing the loop.
  for (auto& t : x.p.tasks.value_or(std::vector<store::AgentTask>{})) {
    if (t.status == "done") {
      ++done;
      continue;
    }
    // transition acts on the task named by x.c. The lanes are gone by now, so a temporary
    // checkpoint holding the task id stands in for one.
    Checkpoint only;
    only.task_id = t.task_id;
    x.c = &only;
    auto r = s_.transition(ctx, x, "cancelled");
    x.c = &x.pc.plan;
    if (!r) return r;
  }
  x.pc.plan.blocked.reset();
  if (x.p.work) x.p.work->decision.reset();
  if (done == 0) return s_.planStatus(ctx, x, store::kPlanFailed);
  // A blocked plan goes back to "working" first, after its block and decision were cleared above,
  // so the steps below start from a running plan.
  if (x.p.status == "blocked") {
    if (auto r = s_.planStatus(ctx, x, "working"); !r) return r;
  }
  if (x.pc.plan.step == "tasks") return s_.handOff(&StageHandoffs::finishTasks, ctx, x);
  return finishWithoutQA(ctx, x);
}

// ---- the integration note's review line ----

Result<std::string> qaReviewLine(const std::string& review_json) {
  // A task without a review yields an empty line and no error. A passing verdict without a
  // findings list reads "pass · 0 findings".
  if (review_json.empty()) return std::string();
  auto v = reports::decode_qa_verdict(review_json);
  if (!v) return fail(v.error().wrap("integration note: review"));
  return fmt::format("{} · {} findings", v->verdict, v->review ? v->review->size() : 0);
}

}  // namespace morvalix::work
