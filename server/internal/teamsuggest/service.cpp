/*
 * Runs a team suggestion from cost estimate to stored ending. Estimate and Start gather the same
 * input, and Start hands it to the runner once the caller has confirmed the cost and returned the
 * matching fingerprint. Receive takes the runner's answer, gathers the input anew and validates
 * the answer only if the fingerprint still matches. Endings pass through finish, where the store
 * decides which one counts before it is announced; Stop, Recover and the periodic expire end jobs
 * through fail.
 */
#include "server/internal/teamsuggest/service.h"

#include <algorithm>
#include <utility>

#include "common/ids/ids.h"
#include "common/jsonread/parse.h"
#include "common/log/log.h"
#include "server/internal/memory/safety/safety.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/errors.h"
#include "server/internal/teamsuggest/evidence/evidence.h"
#include "server/internal/teamsuggest/validation/validation.h"

namespace morvalix::teamsuggest {
namespace {

using json::Ordered;
using store::suggestionstore::JobUsage;

// Words that pull a project's rules and decisions into the memory query, in
// both languages the memories are kept in.
constexpr std::string_view kMemoryWords = " rules decisions kurallar kararlar";

template <typename T>
Result<Ordered> as_json(const T& v) {
  json::Writer w;
  write_json(w, v);
  return jsonread::parse(w.str());
}

template <typename T>
Result<Ordered> array_json(const std::vector<T>& items) {
  json::Writer w;
  w.begin_array();
  for (const auto& it : items) write_json(w, it);
  w.end_array();
  return jsonread::parse(w.str());
}

// The project team's workers and settings, as the analysis sees the team.
Result<Ordered> current_json(const store::Team& team) {
  store::ProjectTeam pt;
  pt.team = team;
  auto all = as_json(pt);
  if (!all) return fail(all.error());
  Ordered out = Ordered::object();
  out["workers"] = all->contains("workers") ? (*all)["workers"] : Ordered::array();
  out["settings"] = all->contains("settings") ? (*all)["settings"] : Ordered::object();
  return out;
}

Result<Ordered> quotas_json(const std::vector<store::ProviderQuota>& quotas) {
  json::Writer w;
  w.begin_array();
  for (const auto& q : quotas) store::write_json(w, q);
  w.end_array();
  return jsonread::parse(w.str());
}

// Counters the runner did not report stay unset instead of becoming 0, because Receive overwrites
// a job's cost only with values that are set.
JobUsage usage_of(const contract::AnalysisUsage& u) {
  JobUsage out;
  if (u.input_tokens) out.input_tokens = static_cast<std::int64_t>(*u.input_tokens);
  if (u.output_tokens) out.output_tokens = static_cast<std::int64_t>(*u.output_tokens);
  out.cost_usd = u.cost_usd;
  return out;
}

// Stop and expire must build the same id: job j1 is cancelled as team-suggest:j1, while the
// analysis command itself carries the bare job id.
std::string cancel_id(const std::string& job_id) { return "team-suggest:" + job_id; }

}  // namespace

void write_json(json::Writer& w, const Preview& p) {
  w.begin_object();
  w.key("engine");
  spec::write_json(w, p.engine);
  w.key("cost");
  spec::write_json(w, p.cost);
  w.member("fingerprint", p.fingerprint);
  w.member("requires_confirmation", p.requires_confirmation);
  w.end_object();
}

// The last progress step is part of the id, so the two progress events of a job j1 stay distinct:
// team-suggestion:j1:progress:analyzing and team-suggestion:j1:progress:validating. Announcing the
// same step again gives the same id.
std::string EventID(std::string_view event, const spec::Job& job) {
  std::string id = "team-suggestion:" + job.ID + ":" + std::string(event) + ":";
  if (!job.Progress.empty()) id += job.Progress.back();
  return id;
}

Result<store::Project> Service::project(const Context& ctx, const std::string& project_id) {
  auto all = Data->Projects(ctx);
  // The member fail hides the free function of that name inside Service, so plain errors need the
  // qualified morvalix::fail.
  if (!all) return morvalix::fail(all.error());
  for (auto& p : *all) {
    if (p.id != project_id) continue;
    if (p.kind != "folder") return morvalix::fail(store::ErrProjectLocked);
    return std::move(p);
  }
  return morvalix::fail(store::ErrProjectNotFound);
}

Result<json::Ordered> Service::memories(const Context& ctx, const std::string& project_id,
                                        const std::vector<std::string>& units) {
  // Units a and b give the query "a b rules decisions kurallar kararlar". With no units the fixed
  // words still make a query.
  std::string query;
  for (const auto& u : units) {
    if (!query.empty()) query += ' ';
    query += u;
  }
  query += kMemoryWords;
  auto candidates = Data->MemoryCandidates(ctx, project_id, query);
  if (!candidates) return morvalix::fail(candidates.error());
  Ordered out = Ordered::array();
  for (const auto& c : *candidates) {
    // The limit counts accepted memories, so skipped candidates take no place, and earlier
    // candidates win.
    if (out.size() >= kMaxMemories) break;
    if (c.Kind != "rule" && c.Kind != "decision") continue;
    if (!memory::safety::FixedEligible(store::safety_view(c))) continue;
    // A memory that holds a credential stays out of the model's sight.
    if (!memory::safety::Scan(c.Text)) continue;
    Ordered conflicts = Ordered::array();
    for (const auto& id : c.Conflicts) conflicts.push_back(id);
    out.push_back(Ordered{{"id", c.ID}, {"kind", c.Kind}, {"text", c.Text}, {"conflicts", std::move(conflicts)}});
  }
  return out;
}

Result<json::Ordered> Service::providers(const Context& ctx) {
  // Without a runner the list starts empty. If Catalog fails, the call fails too and does not fall
  // back to the list it was given.
  Providers list = Runner ? Runner->Providers() : Providers{};
  if (Catalog) {
    auto narrowed = Catalog(ctx, std::move(list));
    if (!narrowed) return morvalix::fail(narrowed.error().wrap("provider catalogue"));
    list = std::move(*narrowed);
  }
  json::Writer w;
  w.begin_array();
  for (auto& p : list) {
    // No local path reaches the model.
    p.binary_path.clear();
    if (auto r = contract::write(w, p); !r) return morvalix::fail(r.error());
  }
  w.end_array();
  return jsonread::parse(w.str());
}

// The order matters: the project gives the path for the evidence, and the evidence gives the units
// for the memory query. The fingerprint is taken from the evidence package, not computed over the
// team, quotas, providers or memories read here. The first failure ends the call, so no partial
// input is returned.
Result<Service::Analysis> Service::input(const Context& ctx, const std::string& project_id) {
  Analysis a;
  auto p = project(ctx, project_id);
  if (!p) return morvalix::fail(p.error());
  a.project = std::move(*p);
  auto pkg = evidence::Collect(ctx, a.project.path);
  if (!pkg) return morvalix::fail(pkg.error());
  a.fingerprint = pkg->fingerprint;
  auto ev = jsonread::parse(evidence::PackageJSON(*pkg));
  if (!ev) return morvalix::fail(ev.error());
  a.input.evidence = std::move(*ev);
  auto team = Data->ProjectTeam(ctx, project_id);
  if (!team) return morvalix::fail(team.error());
  auto current = current_json(team->team);
  if (!current) return morvalix::fail(current.error());
  a.input.current = std::move(*current);
  auto profiles = Store.Profiles(ctx, project_id);
  if (!profiles) return morvalix::fail(profiles.error());
  auto pj = array_json(*profiles);
  if (!pj) return morvalix::fail(pj.error());
  a.input.profiles = std::move(*pj);
  auto quotas = Data->Quotas(ctx);
  if (!quotas) return morvalix::fail(quotas.error());
  auto qj = quotas_json(*quotas);
  if (!qj) return morvalix::fail(qj.error());
  a.input.quotas = std::move(*qj);
  auto prov = providers(ctx);
  if (!prov) return morvalix::fail(prov.error());
  a.input.providers = std::move(*prov);
  auto mem = memories(ctx, project_id, pkg->units);
  if (!mem) return morvalix::fail(mem.error());
  a.input.memories = std::move(*mem);
  return a;
}

// The estimate grows with the byte size n of the input and the schema, and both divisions round
// up. With n = 10000 the first figure is 12005 / 6 + 8000 = 10000 and the second is 12001 / 2 +
// 64000 = 70000.
Preview Service::preview(const spec::Engine& engine, const spec::Input& input, const std::string& fingerprint) const {
  const auto n = static_cast<std::int64_t>(spec::InputJSON(input).size() + validation::Schema().size());
  Preview p;
  p.engine = engine;
  p.cost.estimated_tokens = {(n + 2005) / 6 + 8000, (n + 2001) / 2 + 64000};
  p.fingerprint = fingerprint;
  return p;
}

Result<Preview> Service::Estimate(const Context& ctx, const std::string& project_id) {
  auto a = input(ctx, project_id);
  if (!a) return morvalix::fail(a.error());
  auto engine = validation::Engine(a->input, Now());
  if (!engine) return morvalix::fail(engine.error());
  return preview(*engine, a->input, a->fingerprint);
}

// Works from a folder path with no project id, so memories and profiles stay empty and the team
// comes from the first default template. If no template is the default, the team is an empty one.
Result<Preview> Service::EstimateFolder(const Context& ctx, const std::string& folder) {
  auto pkg = evidence::Collect(ctx, folder);
  if (!pkg) return morvalix::fail(pkg.error());
  spec::Input in;
  auto ev = jsonread::parse(evidence::PackageJSON(*pkg));
  if (!ev) return morvalix::fail(ev.error());
  in.evidence = std::move(*ev);
  auto templates = Data->TeamTemplates(ctx);
  if (!templates) return morvalix::fail(templates.error());
  store::Team team;
  for (const auto& t : *templates) {
    if (t.is_default) {
      team = t.team;
      break;
    }
  }
  auto current = current_json(team);
  if (!current) return morvalix::fail(current.error());
  in.current = std::move(*current);
  in.memories = Ordered::array();
  in.profiles = Ordered::array();
  auto quotas = Data->Quotas(ctx);
  if (!quotas) return morvalix::fail(quotas.error());
  auto qj = quotas_json(*quotas);
  if (!qj) return morvalix::fail(qj.error());
  in.quotas = std::move(*qj);
  auto prov = providers(ctx);
  if (!prov) return morvalix::fail(prov.error());
  in.providers = std::move(*prov);
  auto engine = validation::Engine(in, Now());
  if (!engine) return morvalix::fail(engine.error());
  return preview(*engine, in, pkg->fingerprint);
}

Result<void> Service::emit(std::string_view event, const spec::Job& job) {
  if (!Emit) return {};
  json::Writer w;
  w.begin_object();
  w.member("job_id", job.ID);
  w.member("project_id", job.ProjectID);
  w.member("status", job.Status);
  w.key("progress").begin_array();
  for (const auto& s : job.Progress) w.string(s);
  w.end_array();
  w.member("fingerprint", job.Fingerprint);
  w.member("error", job.Error);
  w.end_object();
  contract::Envelope e;
  e.schema_version = 1;
  e.event_id = EventID(event, job);
  e.project_id = job.ProjectID;
  e.occurred_at = contract::server_time(Now());
  e.type = "team.suggestion." + std::string(event);
  e.payload = w.take();
  return Emit(e);
}

// Store.Finish reports false when the job already had an ending. The caller then gets the stored
// job, whose status may differ from the one it asked for, for example ready when Receive ended the
// job while Stop was under way.
Result<spec::Job> Service::finish(const Context& ctx, spec::Job job) {
  auto changed = Store.Finish(ctx, job);
  if (!changed) return morvalix::fail(changed.error());
  if (!*changed) {
    // Another ending won; announce what it stored.
    auto stored = Store.Job(ctx, job.ID);
    if (!stored) return morvalix::fail(stored.error());
    job = std::move(*stored);
  }
  // The ending is already stored at this point, so an error here concerns the announcement alone.
  if (auto r = emit(job.Status, job); !r) return morvalix::fail(r.error());
  return job;
}

// Takes the job by value, and callers move theirs in, so an id needed afterwards has to be copied
// first. The result is cleared so that a failed job carries none.
Result<spec::Job> Service::fail(const Context& ctx, std::string_view code, spec::Job job) {
  job.Status = "failed";
  job.Error = std::string(code);
  job.Result.reset();
  job.Progress.push_back("failed");
  return finish(ctx, std::move(job));
}

Result<spec::Job> Service::Start(const Context& ctx, const std::string& project_id, const StartRequest& req) {
  auto a = input(ctx, project_id);
  if (!a) return morvalix::fail(a.error());
  auto cached = Store.Cached(ctx, project_id, a->fingerprint);
  if (!cached) return morvalix::fail(cached.error());
  // A stored job for this fingerprint is returned before the cost check, since it starts no new
  // analysis.
  if (cached->Status != spec::kStatusNone) return std::move(*cached);
  const auto now = Now();
  auto engine = validation::Engine(a->input, now);
  if (!engine) return morvalix::fail(engine.error());
  if (!req.confirm_cost) return morvalix::fail(ErrCostConfirmation);
  // The caller must send the fingerprint of what it confirmed; if the evidence has changed since
  // the estimate, the confirmed cost no longer applies.
  if (req.fingerprint != a->fingerprint) return morvalix::fail(ErrStale);

  spec::Job job;
  job.ID = ids::newID();
  job.ProjectID = project_id;
  job.Status = "running";
  job.Progress = {"collected", "analyzing"};
  job.Fingerprint = a->fingerprint;
  job.Engine = *engine;
  job.Cost = preview(*engine, a->input, a->fingerprint).cost;
  job.CreatedAt = now;
  job.UpdatedAt = now;
  // Moved only now because the engine choice and the cost above still read this input.
  job.Input = std::move(a->input);
  auto created = Store.Create(ctx, job);
  if (!created) return morvalix::fail(created.error());
  // The store answered with a job that was there before, so it is neither announced nor dispatched
  // a second time.
  if (!created->created) return std::move(created->job);

  // Announced before the dispatch, so a refused event ends the job before the runner has been
  // given any work.
  if (auto r = emit("progress", job); !r) {
    log::error("announce team suggestion", {{"job", job.ID}, {"err", r.error()}});
    const std::string id = job.ID;
    auto failed = fail(ctx, kEventFailed, std::move(job));
    if (failed) return failed;
    // The bus that refused the first event may refuse the failure's too;
    // the job has ended all the same and is answered as stored.
    auto stored = Store.Job(ctx, id);
    if (stored && stored->Status == "failed") return stored;
    return morvalix::fail(failed.error());
  }
  contract::TeamSuggest cmd;
  cmd.task_id = job.ID;
  cmd.provider = job.Engine.provider;
  cmd.model = job.Engine.model;
  cmd.effort = job.Engine.effort;
  cmd.input = spec::InputJSON(job.Input);
  if (auto r = Runner->Dispatch(ctx, contract::Command(std::move(cmd))); !r) {
    log::warn("dispatch team suggestion", {{"job", job.ID}, {"err", r.error()}});
    return fail(ctx, kRunnerUnavailable, std::move(job));
  }
  return job;
}

Result<void> Service::Receive(const Context& ctx, const contract::ServerTeamSuggestionResult& result) {
  auto stored = Store.Job(ctx, result.task_id);
  if (!stored) {
    if (stored.error().is(store::db::ErrNoRows)) return {};
    return morvalix::fail(stored.error());
  }
  spec::Job job = std::move(*stored);
  const JobUsage usage = usage_of(result.usage);
  if (job.Status != "running") {
    // A late or repeated answer only adds what it cost.
    if (auto r = Store.Usage(ctx, job.ID, usage); !r) return morvalix::fail(r.error());
    if (job.Status == "ready" || job.Status == "failed") {
      if (auto r = emit(job.Status, job); !r) return morvalix::fail(r.error());
    }
    return {};
  }
  // Done before any ending is chosen, so a failed job records its cost too. Values the runner left
  // out do not replace those already on the job.
  if (usage.input_tokens) job.Cost.input_tokens = usage.input_tokens;
  if (usage.output_tokens) job.Cost.output_tokens = usage.output_tokens;
  if (usage.cost_usd) job.Cost.cost_usd = usage.cost_usd;
  if (!result.error.empty()) {
    auto f = fail(ctx, kAnalysisFailed, std::move(job));
    if (!f) return morvalix::fail(f.error());
    return {};
  }
  job.Progress.push_back("validating");
  // Stored first, so the event describes a state that the store already holds.
  if (auto r = Store.Progress(ctx, job); !r) return morvalix::fail(r.error());
  if (auto r = emit("progress", job); !r) return morvalix::fail(r.error());

  auto fresh = input(ctx, job.ProjectID);
  // The analysis was made from the old evidence, so a changed fingerprint makes it stale; input
  // that cannot be gathered counts as stale as well. The test for !fresh must come first, since
  // fresh is read after it.
  if (!fresh || fresh->fingerprint != job.Fingerprint) {
    if (!fresh) log::warn("team suggestion input", {{"job", job.ID}, {"err", fresh.error()}});
    auto f = fail(ctx, kStale, std::move(job));
    if (!f) return morvalix::fail(f.error());
    return {};
  }
  // Checked against the input just gathered, so quotas, providers and team are those of now and
  // not those sent to the runner.
  auto valid = validation::Validate(fresh->project.path, result.result, fresh->input, Now());
  if (!valid) {
    // Only the two codes of a rejected answer are kept; an answer that does
    // not even parse is one of a broken shape.
    const std::string_view code =
        valid.error().is(validation::ErrNoValidOptions) ? validation::ErrNoValidOptions.text : validation::ErrSchemaInvalid.text;
    auto f = fail(ctx, code, std::move(job));
    if (!f) return morvalix::fail(f.error());
    return {};
  }
  job.Status = "ready";
  job.Result = std::move(*valid);
  job.Progress.push_back("ready");
  auto f = finish(ctx, std::move(job));
  if (!f) return morvalix::fail(f.error());
  return {};
}

// Ends whatever is marked running, without regard to age, so calling it while an analysis is under
// way interrupts that job. The first error stops the loop and leaves the remaining jobs as they
// were.
Result<void> Service::Recover(const Context& ctx) {
  auto running = Store.Running(ctx);
  if (!running) return morvalix::fail(running.error());
  for (auto& job : *running) {
    if (auto r = fail(ctx, kInterrupted, std::move(job)); !r) return morvalix::fail(r.error());
  }
  return {};
}

void Service::expire(const Context& ctx) {
  auto running = Store.Running(ctx);
  // A failed listing is skipped, as Run calls this again after the next sleep.
  if (!running) return;
  const auto cutoff = Now() - kJobLifetime;
  for (auto& job : *running) {
    if (job.CreatedAt >= cutoff) continue;
    const std::string id = job.ID;
    (void)fail(ctx, kTimeout, std::move(job));
    if (Runner) (void)Runner->Dispatch(ctx, contract::Command(contract::RunCancel{"", cancel_id(id)}));
  }
}

// Blocks until SleepFor returns false. The sleep comes first, so the first sweep happens one kTick
// after the start.
void Service::Run(const Context& ctx, std::stop_token stop) {
  while (SleepFor(ctx, stop, kTick)) expire(ctx);
}

Result<Service::Stopped> Service::Stop(const Context& ctx, const std::string& project_id, const std::string& job_id) {
  auto stored = Store.Job(ctx, job_id);
  if (!stored) {
    if (stored.error().is(store::db::ErrNoRows)) return morvalix::fail(ErrStale);
    return morvalix::fail(stored.error());
  }
  if (stored->ProjectID != project_id || stored->Status != "running") return morvalix::fail(ErrStale);
  // The ending is stored before the cancel is sent, so an answer that still arrives finds the job
  // no longer running and adds its usage instead of changing the outcome.
  auto failed = fail(ctx, kInterrupted, std::move(*stored));
  if (!failed) return morvalix::fail(failed.error());
  Stopped out{std::move(*failed), std::nullopt};
  // The job has ended either way, so a failed cancel is reported beside it in dispatch and not as
  // an error.
  if (auto r = Runner->Dispatch(ctx, contract::Command(contract::RunCancel{"", cancel_id(job_id)})); !r) {
    out.dispatch = r.error();
  }
  return out;
}

}  // namespace morvalix::teamsuggest
