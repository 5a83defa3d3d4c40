/*
 * Each factory returns a closure that shares ownership of its reader and, on each call, loads the
 * object named by the record's Ref, maps its status through a table and fills in the title, detail
 * and update time. The object's load error or the filled state then goes through finish, which
 * turns the reader's not-found error into ErrGone and an unmapped status into ErrStatusUnknown.
 * Nothing is kept between calls, so each call reads the source again.
 */
#include "server/internal/activity/resolve/resolve.h"

#include <algorithm>
#include <cctype>
#include <map>

#include <nlohmann/json.hpp>

#include "common/text/text.h"
#include "server/internal/store/errors.h"

namespace morvalix::activity::resolve {

namespace {

using StatusTable = std::map<std::string_view, std::string_view>;

// Returns an empty string for a status the table lacks; finish relies on that to report it as
// unknown.
std::string lookup(const StatusTable& table, const std::string& status) {
  auto it = table.find(status);
  return it == table.end() ? std::string() : std::string(it->second);
}

// The common finishing step of every resolver.
Result<State> finish(State st, const std::optional<Error>& err, const Sentinel& not_found) {
  if (err) {
    // Only the not-found sentinel, wrapped or not, hides the item; other errors pass through
    // unchanged, so a failing store is not taken for a deleted object.
    if (err->is(not_found)) return fail(ErrGone);
    return fail(*err);
  }
  if (st.Status.empty()) return fail(ErrStatusUnknown);
  return st;
}

bool iequals(std::string_view a, std::string_view b) {
  // The sizes must be compared first: std::equal takes its length from a alone and would read past
  // the end of a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter because std::tolower is undefined for negative char values, which
           // bytes above 127 can be.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// This is only the starting point for a plan; plan_status can still change a run or ask, as when
// verified becomes done after a merge.
const StatusTable kPlanStatus = {
    {"briefing", "run"},   {"exploring", "run"}, {"validating", "run"},     {"queued", "run"},
    {"working", "run"},    {"brief_ready", "ask"}, {"ready", "ask"},        {"needs_decision", "ask"},
    {"blocked", "ask"},    {"verified", "ask"},  {"invalid", "err"},        {"failed", "err"},
    {"cancelled", "done"},
};
// The same word can differ by kind: blocked is err here but ask for a plan, so the tables cannot
// be merged.
const StatusTable kStaffStatus = {
    {"claimed", "run"}, {"running", "run"}, {"deferred", "run"},       {"done", "done"},
    {"skipped", "done"}, {"failed", "err"}, {"blocked", "err"}, {"needs_attention", "err"},
};
const StatusTable kFlowStatus = {
    {"running", "run"}, {"awaiting_judgement", "ask"}, {"failed", "err"}, {"passed", "done"}, {"cancelled", "done"},
};
const StatusTable kDesignStatus = {{"running", "run"}, {"error", "err"}, {"idle", "done"}};
// Jobs spell canceled with one l, while plans and flows use two; the lookup is exact, so the
// spelling must stay.
const StatusTable kJobStatus = {
    {"needs_approval", "ask"}, {"queued", "run"}, {"running", "run"},
    {"done", "done"},          {"canceled", "done"}, {"failed", "err"},
};

// Checks run from strongest to weakest: a final status, then a merged verified plan, then a
// pending decision or waiting merge, then conversation, then the table's answer. So queued with a
// waiting merge gives ask, not run.
std::string plan_status(const Plan& p) {
  auto st = lookup(kPlanStatus, p.Status);
  // Final statuses return before the rest, so a cancelled plan that still has a decision stays
  // done and does not ask the user for anything.
  if (st == "err" || st == "done") return st;
  if (p.Work) {
    if (p.Status == "verified" && p.Work->Merged) return "done";
    if (p.Work->Decision) return "ask";
    if (p.Work->Merge && p.Work->Merge->Status == "waiting") return "ask";
  }
  if (p.Talking) return "ask";
  return st;
}

}  // namespace

std::string plan_title(std::string_view document) {
  // With exceptions turned off, bad or empty text gives a discarded value instead of throwing. The
  // ordered type keeps document order, which decides the winner below.
  auto j = nlohmann::ordered_json::parse(document, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "";
  std::string summary, title;
  for (auto it = j.begin(); it != j.end(); ++it) {
    // Names differing only in case share one destination, so the later one wins: "Title":"A"
    // followed by "title":"B" gives B. A null is skipped and leaves the earlier value in place.
    std::string* dest = iequals(it.key(), "summary") ? &summary : iequals(it.key(), "title") ? &title : nullptr;
    if (!dest || it->is_null()) continue;
    // A member of the wrong type makes the whole document unreadable.
    if (!it->is_string()) return "";
    *dest = it->get<std::string>();
  }
  return summary.empty() ? title : summary;
}

activity::Resolver Team(std::shared_ptr<Plans> plans) {
  return [plans](const Context& ctx, const Record& rec) -> Result<State> {
    auto p = plans->Plan(ctx, rec.Ref);
    if (!p) return finish({}, p.error(), store::ErrPlanNotFound);
    State st;
    auto thread = plans->Thread(ctx, p->ThreadID);
    // A missing thread is tolerated, since the plan can still supply a title; any other thread
    // error fails the whole call.
    if (!thread && !thread.error().is(store::ErrThreadNotFound)) return fail(thread.error());
    // Trimming first makes a title of only spaces or tabs count as empty, so the plan document is
    // tried next.
    if (thread) st.Title = std::string(text::trim_space(thread->Title));
    if (st.Title.empty()) st.Title = plan_title(p->Document);
    st.Status = plan_status(*p);
    json::Value detail = json::Value::object();
    detail["stage"] = p->Status;
    // A plan without tasks gets no progress at all rather than 0 of 0. With tasks done, running
    // and pending it reports 1 of 3.
    if (!p->Tasks.empty()) {
      auto done = std::count_if(p->Tasks.begin(), p->Tasks.end(), [](const PlanTask& t) { return t.Status == "done"; });
      st.Progress = Progress{static_cast<std::int64_t>(done), static_cast<std::int64_t>(p->Tasks.size())};
      detail["tasks_done"] = st.Progress->Done;
      detail["tasks_total"] = st.Progress->Total;
    }
    // The category is added whatever the final status is, so a cancelled plan can still show its
    // decision.
    if (p->Work && p->Work->Decision) detail["decision"] = p->Work->Decision->Category;
    st.Detail = std::move(detail);
    st.UpdatedAt = p->UpdatedAt;
    return finish(std::move(st), std::nullopt, store::ErrPlanNotFound);
  };
}

activity::Resolver Staff(std::shared_ptr<StaffRuns> runs) {
  return [runs](const Context& ctx, const Record& rec) -> Result<State> {
    auto run = runs->Run(ctx, rec.Ref);
    if (!run) return finish({}, run.error(), ErrStaffNotFound);
    // A run whose agent was deleted is gone with it.
    auto agent = runs->Agent(ctx, run->AgentID);
    if (!agent) return finish({}, agent.error(), ErrStaffNotFound);
    State st;
    st.Title = agent->Name;
    st.Status = lookup(kStaffStatus, run->Status);
    st.Detail = json::Value{{"stage", run->Status}, {"reason", run->Reason}, {"agent_id", run->AgentID}};
    // A run that has not ended reports its creation time, so its update time stays put until it
    // ends.
    st.UpdatedAt = run->EndedAt ? *run->EndedAt : run->CreatedAt;
    return finish(std::move(st), std::nullopt, ErrStaffNotFound);
  };
}

activity::Resolver Test(std::shared_ptr<Tests> tests) {
  return [tests](const Context& ctx, const Record& rec) -> Result<State> {
    auto run = tests->Get(ctx, rec.Ref);
    if (!run) return finish({}, run.error(), ErrFlowNotFound);
    State st;
    st.Title = run->FlowName;
    st.Status = lookup(kFlowStatus, run->Status);
    json::Value detail{{"stage", run->Status}, {"device", run->DeviceID}, {"error_code", run->ErrorCode}};
    if (!run->Steps.empty()) {
      // Failed and skipped steps count as finished too: passed, failed, skipped and running give 3
      // of 4.
      auto done = std::count_if(run->Steps.begin(), run->Steps.end(), [](const FlowStep& s) {
        return s.Status == "passed" || s.Status == "failed" || s.Status == "skipped";
      });
      st.Progress = Progress{static_cast<std::int64_t>(done), static_cast<std::int64_t>(run->Steps.size())};
      detail["step"] = st.Progress->Done;
      detail["steps"] = st.Progress->Total;
    }
    st.Detail = std::move(detail);
    // Without a finish time the update time is the start plus the duration so far: 10:00:00 plus
    // 90000 ms is 10:01:30.
    st.UpdatedAt = run->FinishedAt ? *run->FinishedAt : run->StartedAt + std::chrono::milliseconds(run->DurationMs);
    return finish(std::move(st), std::nullopt, ErrFlowNotFound);
  };
}

activity::Resolver Design(std::shared_ptr<Designs> designs) {
  return [designs](const Context& ctx, const Record& rec) -> Result<State> {
    auto d = designs->Get(ctx, rec.Ref);
    if (!d) return finish({}, d.error(), ErrDesignNotFound);
    State st;
    st.Title = d->Name;
    st.Status = lookup(kDesignStatus, d->Status);
    json::Value detail{{"stage", d->Status}, {"platform", d->Platform}};
    // The last non-empty value wins for each key separately, and an empty one does not clear it,
    // so phase and error_code may come from different directions.
    for (const auto& dir : d->Directions) {
      if (!dir.Phase.empty()) detail["phase"] = dir.Phase;
      if (!dir.Error.empty()) detail["error_code"] = dir.Error;
    }
    st.Detail = std::move(detail);
    st.UpdatedAt = d->UpdatedAt;
    return finish(std::move(st), std::nullopt, ErrDesignNotFound);
  };
}

activity::Resolver Job(std::shared_ptr<Jobs> jobs) {
  return [jobs](const Context& ctx, const Record& rec) -> Result<State> {
    auto job = jobs->Job(ctx, rec.Ref);
    if (!job) return finish({}, job.error(), ErrJobMissing);
    auto updated = timefmt::parse_rfc3339(job->UpdatedAt);
    // An unreadable time is a real error with context added, not a missing job, so finish passes
    // it on.
    if (!updated) return finish({}, updated.error().wrap("job updated_at"), ErrJobMissing);
    State st;
    st.Title = job->Operation;
    st.Status = lookup(kJobStatus, job->Status);
    // A present cost wins even at 0: cost 0 with estimate 120 gives 0, while no cost with estimate
    // 120 gives 1.2 dollars.
    const auto cents = job->CostCents ? *job->CostCents : job->CostEstimateCents;
    st.Detail = json::Value{{"cost_usd", static_cast<double>(cents) / 100.0},
                            {"job_type", job->Operation},
                            {"error_code", job->ErrorCode}};
    st.UpdatedAt = *updated;
    return finish(std::move(st), std::nullopt, ErrJobMissing);
  };
}

// Builds every resolver without checking for null readers, so each reader must be set before its
// resolver is called.
std::map<std::string, activity::Resolver, std::less<>> Table(const Readers& r) {
  return {
      {"team", Team(r.Plans)},   {"staff", Staff(r.StaffRuns)}, {"test", Test(r.Tests)},
      {"design", Design(r.Designs)}, {"job", Job(r.Jobs)},
  };
}

}  // namespace morvalix::activity::resolve
