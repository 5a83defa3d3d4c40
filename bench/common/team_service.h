// The team suggestion service of the benchmarks: project p1 over a
// repository folder, led by a claude worker, the one provider of the
// maximal answer signed in with a current quota, no memories, a runner link
// that takes every command, and the suggestion store over a migrated
// database of its own.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/staff_db.h"
#include "bench/common/team_repo.h"
#include "common/contract/provider.h"
#include "server/internal/store/team_types.h"
#include "server/internal/teamsuggest/service.h"

namespace morvalix::bench::team {

class BenchData final : public teamsuggest::Data {
 public:
  Result<std::vector<store::MemoryCandidate>> MemoryCandidates(const Context&, const std::string&,
                                                              const std::string&) override {
    return std::vector<store::MemoryCandidate>{};
  }
  Result<store::ProjectTeam> ProjectTeam(const Context&, const std::string& id) override {
    auto t = team;
    t.project_id = id;
    return t;
  }
  Result<std::vector<store::Project>> Projects(const Context&) override { return projects; }
  Result<std::vector<store::ProviderQuota>> Quotas(const Context&) override { return quotas; }
  Result<std::vector<store::TeamTemplate>> TeamTemplates(const Context&) override {
    return std::vector<store::TeamTemplate>{};
  }

  std::vector<store::Project> projects;
  store::ProjectTeam team;
  std::vector<store::ProviderQuota> quotas;
};

class BenchRunner final : public teamsuggest::Runner {
 public:
  Result<void> Dispatch(const Context&, const contract::Command&) override { return {}; }
  std::vector<contract::Provider> Providers() const override { return providers; }
  std::vector<contract::Provider> providers;
};

// Throws when the records cannot be built.
struct Suggestions {
  Suggestions(const std::string& name, const std::string& repo) : db(name) {
    store::Project p;
    p.id = "p1";
    p.name = "bench";
    p.path = repo;
    p.kind = "folder";
    data.projects = {p};
    auto current = store::DecodeTeam(Json::array({detail::worker("lead", "lead")}), Json{{"max_runs_per_plan", 20}});
    auto providers = contract::read_providers(kProviders);
    if (!current || !providers) throw std::runtime_error("build the team and providers");
    data.team.team = *current;
    store::ProviderQuota q;
    q.provider = "claude";
    q.windows = {{"5h", 0.1, std::nullopt, std::nullopt}};
    q.observed_at = timefmt::now();
    data.quotas = {q};
    runner.providers = *providers;
    svc = std::make_unique<teamsuggest::Service>(
        teamsuggest::Service{store::suggestionstore::Store(*db.db), &data, &runner, {}, {}});
  }

  // A new running job for the repository's current evidence: the last
  // one's live state would be answered again instead.
  Result<teamsuggest::spec::Job> running(const Context& ctx, const std::string& fingerprint) {
    if (auto r = db.db->Exec(ctx, "UPDATE team_suggestion_jobs SET status = 'failed'", {}); !r) return fail(r.error());
    return svc->Start(ctx, "p1", {true, fingerprint});
  }

  // The runner's answer of the maximal analysis for a job.
  static contract::ServerTeamSuggestionResult answer(const std::string& task_id) {
    contract::ServerTeamSuggestionResult a;
    a.tseq = 1;
    a.task_id = task_id;
    a.result = json::encode(maximal_answer());
    a.usage = {120000, 30000, 1.5};
    return a;
  }

  StaffDB db;
  BenchData data;
  BenchRunner runner;
  std::unique_ptr<teamsuggest::Service> svc;
};

}  // namespace morvalix::bench::team
