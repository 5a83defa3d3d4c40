// The team lead's exploration: how every lead run of a plan starts (contract,
// environment hints, plan handover, memory), what its end means, and the
// validation of its answer with the one automatic fix run.
#include <filesystem>

#include "common/contract/payloads.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "server/internal/plans/leadtext/leadtext.h"
#include "server/internal/plans/planspec/planspec.h"
#include "server/internal/plans/service.h"
#include "server/internal/projects/projects.h"
#include "server/internal/store/errors.h"

namespace morvalix::plans {

namespace {

// Ends in a colon and a space because hints() puts a JSON object straight after it on the same
// line.
constexpr std::string_view kHintsPrefix = "Environment hints (QA runs setup and checks): ";

// Parsing runs with exceptions off, so broken text gives a discarded value that becomes an
// ordinary error. Empty text counts as broken too, which is why leadContext and leadQuery skip
// this call for a plan without a brief.
Result<contract::Brief> decodeBrief(std::string_view text) {
  auto v = json::Ordered::parse(text, nullptr, false);
  if (v.is_discarded()) return fail("brief: not JSON");
  auto b = contract::read_brief(v);
  if (!b) return fail(b.error().wrap("brief"));
  return b;
}

Result<contract::Plan> decodePlan(std::string_view text) {
  auto v = json::Ordered::parse(text, nullptr, false);
  if (v.is_discarded()) return fail("plan: not JSON");
  auto p = contract::read_plan(v);
  if (!p) return fail(p.error().wrap("plan"));
  return p;
}

// Gives one line such as the prefix followed by {"gate_command":"make test","setup_command":""}.
// The JSON writer does the quoting, so quotes or line feeds inside a command cannot break the
// line.
std::string hints(const std::string& gate, const std::string& setup) {
  json::Writer w;
  w.begin_object().member("gate_command", gate).member("setup_command", setup).end_object();
  return std::string(kHintsPrefix) + w.str() + "\n";
}

// Without reasons the result is an object with an empty "reasons" array, not an empty string, so a
// valid plan stores a readable validation as well.
std::string validationJSON(const std::vector<contract::PlanReason>& reasons) {
  json::Writer w;
  w.begin_object().key("reasons").begin_array();
  for (const auto& r : reasons) contract::write(w, r);
  w.end_array().end_object();
  return w.take();
}

// The writer must be inside an open object, as this adds a key and its array. An empty list is
// written as an empty array.
void writeStrings(json::Writer& w, std::string_view key, const std::vector<std::string>& xs) {
  w.key(key).begin_array();
  for (const auto& x : xs) w.string(x);
  w.end_array();
}

}  // namespace

// ---- texts ----

bool Talks(std::string_view text) {
  // Tells a lead that wants to talk from one that delivers a plan, by the last JSON block of its
  // answer. {"talk":true} counts as talk. {"talk":"true"} does not, as the value must be a
  // boolean, nor does {"talk":true,"tasks":[]}, because tasks make it a plan that has to be
  // validated.
  auto block = planspec::LastJSONBlock(text);
  if (!block) return false;
  auto v = json::Value::parse(*block, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return false;
  auto talk = v.find("talk");
  return talk != v.end() && talk->is_boolean() && talk->get<bool>() && !v.contains("tasks");
}

// Writes the plan's state as text for a lead run: the brief, the summary, one line per task, then
// open decisions. On a first exploration the document is empty, so the current plan part has no
// task lines.
std::string leadHandover(const store::Plan& p, const contract::Brief& brief, const contract::Plan& doc) {
  std::string out = "## Plan handover (plan " + p.id + ", revision " + std::to_string(p.revision) + ")\n" +
                    leadtext::Render(brief) + "\n## Current plan\n" + doc.summary + "\n";
  for (const auto& t : doc.tasks) {
    std::string status;
    if (p.tasks) {
      for (const auto& s : *p.tasks) {
        if (s.task_id == t.id) status = s.status;
      }
    }
    // The plan document carries no status; it comes from the stored task states. A task without a
    // state there reads as pending, for example "- T1: Add login [pending]".
    if (status.empty()) status = "pending";
    out += "- " + t.id + ": " + t.title + " [" + status + "]\n";
  }
  for (const auto& d : doc.decisions_needed) out += "- Decision " + d.id + ": " + d.question + "\n";
  if (p.work && p.work->decision) {
    out += "- Work decision (" + p.work->decision->category + "): " + p.work->decision->detail + "\n";
  }
  return out;
}

// Writes the whole start as one JSON object, which startLeadLimited keeps in the plan's
// lead_request. Absent optional parts are written as null, so their keys remain present. A field
// added to RoleStart reaches the stored request only if it is written here as well.
std::string encodeLeadRequest(const runs::RoleStart& s) {
  json::Writer w;
  w.begin_object();
  w.member("LocalFilesOnly", s.LocalFilesOnly);
  w.member("UserInstructions", s.UserInstructions);
  w.member("CaptureSummary", s.CaptureSummary);
  writeStrings(w, "UserMessages", s.UserMessages);
  w.key("Worker");
  if (s.Worker) {
    store::EncodeWorker(w, *s.Worker);
  } else {
    w.null();
  }
  writeStrings(w, "WriteScope", s.WriteScope);
  w.member("ThreadID", s.ThreadID).member("PlanID", s.PlanID).member("WorkerID", s.WorkerID);
  w.member("Role", s.Role).member("Instructions", s.Instructions).member("Provider", s.Provider);
  w.member("Model", s.Model).member("Effort", s.Effort).member("Cwd", s.Cwd).member("Access", s.Access);
  w.member("TaskID", s.TaskID);
  w.key("Limits");
  if (s.Limits) {
    w.begin_object().member("Developers", s.Limits->Developers).member("Total", s.Limits->Total).end_object();
  } else {
    w.null();
  }
  w.member("Fresh", s.Fresh).member("Text", s.Text);
  w.key("Attachments").begin_array();
  for (const auto& a : s.Attachments) contract::write(w, a);
  w.end_array();
  writeStrings(w, "AttachmentIDs", s.AttachmentIDs);
  writeStrings(w, "HistoryRefs", s.HistoryRefs);
  w.member("Context", s.Context);
  w.key("Memory").begin_object().key("records").begin_array();
  for (const auto& r : s.Memory.records) {
    w.begin_object().member("id", r.id).member("shown_at", contract::server_time(r.shown_at)).end_object();
  }
  w.end_array().member("text", s.Memory.text).key("manifest");
  contract::write(w, s.Memory.manifest);
  w.end_object();
  w.end_object();
  return w.take();
}

// ---- starting the lead ----

Result<store::Plan> Service::Explore(const Context& ctx, const std::string& plan_id) {
  return explore(ctx, plan_id, {});
}

// The memory is the one looked up earlier with PrepareLeadMemory; leadContext refuses it if the
// plan has changed since. With forWork set, the plan is read back through PlanForWork.
Result<store::Plan> Service::ExploreForWork(const Context& ctx, const std::string& plan_id,
                                            std::optional<LeadMemory> memory) {
  RevisionOptions o;
  o.forWork = true;
  o.Memory = std::move(memory);
  return explore(ctx, plan_id, o);
}

// Starts the first lead run from a finished brief. The options are taken by value because the user
// messages are replaced here, leaving the caller's copy as it was.
Result<store::Plan> Service::explore(const Context& ctx, const std::string& plan_id, RevisionOptions o) {
  std::lock_guard lock(mu_);
  store::Plan p;
  if (auto l = load(ctx, plan_id, {"brief_ready"}, p); !l) return fail(l.error());
  auto brief = decodeBrief(p.brief);
  if (!brief) return fail(brief.error());
  auto t = opts_.Store->Target(ctx, p.thread_id);
  if (!t) return fail(t.error());
  // File references are checked at the commit the exploration looked at.
  p.base_commit.reset();
  // When no head can be read, base_commit stays empty and validate() checks file references in the
  // working folder instead.
  if (auto head = projects::Head(std::stop_token{}, t->path)) p.base_commit = *head;
  // Whatever messages the options carried are dropped; an exploration passes on only the plan's
  // own request, if it has one.
  o.UserMessages.clear();
  if (p.request) o.UserMessages = {*p.request};
  return follow(ctx, leadtext::Explore(*brief), p, o);
}

// Resetting the counter gives this run its own automatic fix. The fix run itself starts through
// startLeadLimited and not through here, otherwise the counter would go back to zero each time and
// invalid answers could start fixes without end.
Result<store::Plan> Service::follow(const Context& ctx, const std::string& prompt, store::Plan& p,
                                    const RevisionOptions& o) {
  p.fix_attempts = 0;
  if (auto s = startLeadLimited(ctx, p, prompt, o); !s) return fail(s.error());
  return revisionPlan(ctx, p.id, o);
}

Result<store::Plan> Service::revisionPlan(const Context& ctx, const std::string& plan_id, const RevisionOptions& o) {
  return o.forWork ? opts_.Store->PlanForWork(ctx, plan_id) : opts_.Store->Plan(ctx, plan_id);
}

// Builds and starts a lead run from the plan's stored team snapshot. explore() and handleLeadEnd()
// reach it with mu_ held. The plan is changed only after StartRole has succeeded, so a failure
// before that leaves its status to the caller.
Result<void> Service::startLeadLimited(const Context& ctx, store::Plan& p, const std::string& prompt,
                                       const RevisionOptions& o) {
  auto snap = decodeSnapshot(p.team_snapshot);
  if (!snap) return fail(snap.error());
  auto leader = lead(*snap);
  if (!leader) return fail(store::ErrTeamNotFound);

  runs::RoleStart s;
  s.Role = "lead";
  s.Worker = *leader;
  s.WorkerID = leader->id;
  s.ThreadID = p.thread_id;
  s.PlanID = p.id;
  s.Instructions = leadtext::Instructions(snap->team.workers);
  s.Provider = leader->provider;
  s.Model = leader->model;
  s.Effort = leader->effort;
  s.Text = prompt;
  s.CaptureSummary = o.CaptureSummary;
  s.UserMessages = o.UserMessages;
  s.Limits = o.Limits;
  // Must be filled before leadContext, which builds the memory query from these attachments.
  s.Attachments = leadAttachments(p, o);
  if (p.pipeline == 2) {
    s.Instructions = leadtext::InstructionsV9(snap->team.workers);
    auto gate = opts_.Store->ProjectGate(ctx, p.project_id);
    if (!gate) return fail(gate.error());
    auto setup = opts_.Store->ProjectSetup(ctx, p.project_id);
    if (!setup) return fail(setup.error());
    // Assigned and not appended, so it has to come before leadContext, which adds the handover
    // behind the hints.
    s.Context = hints(*gate, *setup);
  }
  if (auto c = leadContext(ctx, p, s, o); !c) return fail(c.error());

  // A very quick end of this run cannot overtake the lines below: handleLeadEnd needs mu_, and by
  // the time it gets the lock lead_run_id has been set.
  auto run = opts_.Runs->StartRole(ctx, s);
  if (!run) return fail(run.error());
  // Encoded only now so that the stored request includes the handover and the memory that
  // leadContext added.
  p.lead_request = encodeLeadRequest(s);
  p.lead_run_id = *run;
  p.talking = false;
  return set(ctx, p, "exploring", "");
}

// Adds the handover to the context and, if the service has a memory, what it recalls for this
// plan. A brief or plan that is still empty is left at its default instead of being decoded, since
// empty text is not JSON.
Result<void> Service::leadContext(const Context& ctx, store::Plan& p, runs::RoleStart& s,
                                  const RevisionOptions& o) {
  contract::Brief brief;
  if (!p.brief.empty()) {
    auto b = decodeBrief(p.brief);
    if (!b) return fail(b.error());
    brief = std::move(*b);
  }
  contract::Plan doc;
  if (!p.plan.empty()) {
    auto d = decodePlan(p.plan);
    if (!d) return fail(d.error());
    doc = std::move(*d);
  }
  s.Context += leadHandover(p, brief, doc);
  if (!opts_.Memory) return {};
  // Built even when the caller brought its own memory, because comparing the two queries shows
  // whether that memory still fits. If the brief's goal was edited in between, the task text
  // differs and the start fails with ErrPlanState.
  auto q = leadQuery(p, s.Attachments);
  if (!q) return fail(q.error());
  if (o.Memory) {
    // Looked up by the caller before this start: it counts only for the plan
    // as it is now.
    if (o.Memory->query != *q) return fail(Error(ErrPlanState).wrap("lead memory stale"));
    s.Memory = o.Memory->context;
    return {};
  }
  auto memory = opts_.Memory->RoleContext(ctx, *q);
  if (!memory) return fail(memory.error());
  s.Memory = std::move(*memory);
  return {};
}

// Does the memory lookup ahead of the start without taking mu_. The later start must use the same
// attachments, since their names are part of the query and a difference would make the memory
// count as stale. Without a memory service the result is empty, which is no error.
Result<std::optional<LeadMemory>> Service::PrepareLeadMemory(const Context& ctx, const store::Plan& p,
                                                             const RevisionOptions& o) {
  if (!opts_.Memory) return std::optional<LeadMemory>();
  auto q = leadQuery(p, leadAttachments(p, o));
  if (!q) return fail(q.error());
  auto memory = opts_.Memory->RoleContext(ctx, *q);
  if (!memory) return fail(memory.error());
  return std::optional<LeadMemory>(LeadMemory{std::move(*q), std::move(*memory)});
}

// The request's files come first, then those of this run. The lookup and the start both use this
// function, so their queries list the files in the same order.
std::vector<contract::AttachmentRef> leadAttachments(const store::Plan& p, const RevisionOptions& o) {
  std::vector<contract::AttachmentRef> out = p.request_attachments;
  out.insert(out.end(), o.Attachments.begin(), o.Attachments.end());
  return out;
}

// Derives the query from the plan and the attachments alone, so an unchanged plan gives an equal
// query again. With goal "Add login", summary "Two steps" and one task "Form" with goal "Build
// it", the task text is those four texts on four lines.
Result<RoleQuery> leadQuery(const store::Plan& p, const std::vector<contract::AttachmentRef>& attachments) {
  contract::Brief brief;
  if (!p.brief.empty()) {
    auto b = decodeBrief(p.brief);
    if (!b) return fail(b.error());
    brief = std::move(*b);
  }
  contract::Plan doc;
  if (!p.plan.empty()) {
    auto d = decodePlan(p.plan);
    if (!d) return fail(d.error());
    doc = std::move(*d);
  }
  RoleQuery q;
  q.ProjectID = p.project_id;
  q.PlanID = p.id;
  q.Role = "lead";
  if (p.work) q.Branch = p.work->branch;
  q.TaskText = brief.goal.text + "\n" + doc.summary;
  for (const auto& t : doc.tasks) {
    q.TaskText += "\n" + t.title + "\n" + t.goal;
    q.Acceptance += "\n" + text::join(t.acceptance, "\n");
  }
  // An attached "shot.png" becomes "./shot.png"; write scopes and task files are added as the plan
  // spells them.
  for (const auto& a : attachments) q.Paths.push_back("./" + a.name);
  for (const auto& t : doc.tasks) {
    q.Paths.insert(q.Paths.end(), t.write_scope.begin(), t.write_scope.end());
    for (const auto& f : t.files) q.Paths.push_back(f.path);
  }
  return q;
}

// ---- the end of a lead run ----

void Service::LeadEnded(const runs::RoleEnd& end) {
  // The end is copied and handed to exec_ instead of being handled here. StartRole is called with
  // mu_ held, so an end reported from inside it must not wait for that lock. If the queue no
  // longer takes work, the end is logged and dropped.
  if (!exec_.Post([this, end] { handleLeadEnd(end); })) {
    log::warn("lead end after close", {{"plan", end.PlanID}, {"run", end.RunID}});
  }
}

// Turns the outcome into the plan's next status. Cancelled runs cancel the plan, completed ones
// either open a talk or go through validate(), and any other outcome fails the plan.
void Service::handleLeadEnd(const runs::RoleEnd& end) {
  std::lock_guard lock(mu_);
  const Context ctx = Context::Background();
  store::Plan p;
  // Only the plan's current lead run moves it; an older or cancelled run's
  // end changes nothing.
  if (!load(ctx, end.PlanID, {"exploring"}, p)) return;
  if (!p.lead_run_id || *p.lead_run_id != end.RunID) return;
  if (end.Outcome == "run.cancelled") {
    (void)set(ctx, p, store::kPlanCancelled, "");
  } else if (end.Outcome == "run.completed") {
    if (Talks(end.Text)) {
      // A talk is no plan answer: it sets needs_decision without validation and without a new
      // revision, and talking tells it apart from a plan that has open decisions.
      p.lead_request.clear();
      p.talking = true;
      (void)set(ctx, p, "needs_decision", "");
    } else {
      validate(ctx, p, end.Text);
    }
  } else {
    // The outcome becomes the error code with its dots replaced, so "run.failed" is stored as
    // "run_failed".
    std::string code = end.Outcome;
    std::ranges::replace(code, '.', '_');
    (void)set(ctx, p, store::kPlanFailed, code);
  }
}

// Fills blank test profiles with the project's gate command. With the gate "make test", a task
// with the profile "unit" keeps it and a task with " " gets "make test". The gate is read once,
// and only if some task needs it.
std::vector<contract::PlanReason> Service::resolveTestProfiles(const Context& ctx, const store::Plan& p,
                                                               contract::Plan& doc) {
  std::vector<contract::PlanReason> reasons;
  const bool any_blank =
      std::ranges::any_of(doc.tasks, [](const contract::Task& t) { return text::trim_space(t.test_profile).empty(); });
  if (!any_blank) return reasons;
  auto gate = opts_.Store->ProjectGate(ctx, p.project_id);
  for (auto& t : doc.tasks) {
    if (!text::trim_space(t.test_profile).empty()) continue;
    // A failed read is reported for each blank task and so makes the plan invalid. A gate that is
    // merely empty adds no reason here and leaves the profile empty.
    if (!gate) {
      contract::PlanReason r;
      r.code = "store_unavailable";
      r.task_id = t.id;
      reasons.push_back(std::move(r));
    } else {
      t.test_profile = std::string(text::trim_space(*gate));
    }
  }
  return reasons;
}

// Judges a lead's final answer, stores the verdict as a new revision and, after a first invalid
// answer, starts the fix run. The caller holds mu_. If the move to "validating" cannot be stored,
// nothing else happens.
void Service::validate(const Context& ctx, store::Plan& p, const std::string& final_text) {
  if (!set(ctx, p, "validating", "")) return;
  std::string folder, access;
  // If the target cannot be read, the folder stays empty and the check below reports every path as
  // missing.
  if (auto t = opts_.Store->Target(ctx, p.thread_id)) {
    folder = t->path;
    access = t->access;
  }
  const std::optional<std::string> base = p.base_commit;
  // With a base commit a path counts only if it exists in that commit, so a file added to the
  // folder later is not found. The error_code form of exists() makes an unreadable path count as
  // missing instead of throwing.
  planspec::Exists exists = [folder, base](std::string_view path) -> bool {
    if (folder.empty()) return false;
    if (base && !base->empty()) return projects::ExistsAt(std::stop_token{}, folder, *base, std::string(path));
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(folder) / std::filesystem::path(std::string(path)), ec);
  };
  std::vector<store::Worker> workers;
  if (auto snap = decodeSnapshot(p.team_snapshot)) workers = snap->team.workers;
  auto checked = planspec::ValidateForAccess(final_text, workers, exists, access);
  std::vector<contract::PlanReason> reasons = std::move(checked.reasons);
  if (checked.plan) {
    auto more = resolveTestProfiles(ctx, p, *checked.plan);
    reasons.insert(reasons.end(), more.begin(), more.end());
  }
  // Reasons outrank decisions: a plan with one reason and two open decisions is "invalid", and the
  // user is asked only about a plan that passed its checks.
  std::string verdict = "ready";
  if (!reasons.empty()) {
    verdict = "invalid";
  } else if (checked.plan && !checked.plan->decisions_needed.empty()) {
    verdict = "needs_decision";
  }
  if (checked.plan) {
    std::vector<planspec::TaskState> states;
    if (p.tasks) {
      for (const auto& t : *p.tasks) states.push_back({t.task_id, t.status});
    }
    // Needs the previous plan text together with the task states, so it must run before p.plan is
    // overwritten below.
    planspec::KeepDelivered(*checked.plan, p.plan, states);
  }
  // Invalid answers count as well: if the plan is at revision 3 and its next answer is invalid,
  // that becomes 4 and the answer of the fix run 5.
  p.revision += 1;
  p.validation = validationJSON(reasons);
  // An answer that gave no plan is stored as empty text, which leadContext and leadQuery take as
  // "no plan yet".
  p.plan = checked.plan ? contract::encode_plan(*checked.plan) : std::string();
  p.status = verdict;
  p.error.reset();
  p.lead_request.clear();
  store::PlanRevision rev;
  rev.revision = p.revision;
  rev.plan = p.plan;
  rev.validation = p.validation;
  rev.status = verdict;
  rev.created_at = opts_.Now();
  // When the revision cannot be saved, the method stops, so no fix run starts for a verdict that
  // was not stored.
  if (!save(ctx, p, rev, reasons)) return;

  // The counter is 0 for a run started by follow() and 1 for its fix run, so a second invalid
  // answer stays invalid and waits for the user.
  if (verdict != "invalid" || p.fix_attempts > 0) return;
  p.fix_attempts = 1;
  // The options are empty, so the fix run gets no user messages or limits of the earlier run; the
  // request's own attachments still go along because they come from the plan. If the start fails,
  // the plan stays invalid and carries the error's code.
  if (auto s = startLeadLimited(ctx, p, leadtext::Fix(reasons), {}); !s) {
    (void)set(ctx, p, "invalid", errorCode(s.error()));
  }
}

}  // namespace morvalix::plans
