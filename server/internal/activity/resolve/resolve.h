// The activity feed's resolvers: one per kind of source object, each reading
// its object through a small reader interface declared here and condensing it
// into the feed's state (title, status, detail, progress, update time). The
// records below hold only what a resolver reads; the composition root adapts
// each owning subsystem's store to its reader, mapping that store's
// not-found error to the sentinel named beside the reader. Resolvers hold no
// state and may run concurrently on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/time/time.h"
#include "server/internal/activity/activity.h"

namespace morvalix::activity::resolve {

// A source status outside a resolver's table.
inline constexpr Sentinel ErrStatusUnknown{"activity_status_unknown"};
// Not-found errors of the source stores that have no package yet; their
// readers return these (the plan and thread readers use store::ErrPlanNotFound
// and store::ErrThreadNotFound).
inline constexpr Sentinel ErrStaffNotFound{"staff not found"};
inline constexpr Sentinel ErrFlowNotFound{"flow_not_found"};
inline constexpr Sentinel ErrDesignNotFound{"design_not_found"};
inline constexpr Sentinel ErrJobMissing{"job_missing"};

// ---- team plans ----
struct PlanDecision {
  std::string Category;
};
struct PlanMerge {
  std::string Status;
};
struct PlanWork {
  bool Merged = false;  // the work's merge record is present
  std::optional<PlanDecision> Decision;
  std::optional<PlanMerge> Merge;
};
struct PlanTask {
  std::string Status;
};
struct Plan {
  std::string ID;
  std::string ThreadID;
  std::string Status;
  std::string Document;  // the lead's plan document as JSON text; may be empty
  std::vector<PlanTask> Tasks;
  std::optional<PlanWork> Work;
  bool Talking = false;  // the lead is in conversation with the user
  timefmt::Time UpdatedAt{};
};
struct PlanThread {
  std::string Title;
};
class Plans {
 public:
  virtual ~Plans() = default;
  virtual Result<resolve::Plan> Plan(const Context& ctx, const std::string& plan_id) = 0;
  virtual Result<PlanThread> Thread(const Context& ctx, const std::string& thread_id) = 0;
};

// ---- staff runs ----
struct StaffRun {
  std::string ID;
  std::string AgentID;
  std::string Status;
  std::string Reason;
  timefmt::Time CreatedAt{};
  std::optional<timefmt::Time> EndedAt;
};
struct StaffAgent {
  std::string Name;
};
class StaffRuns {
 public:
  virtual ~StaffRuns() = default;
  virtual Result<StaffRun> Run(const Context& ctx, const std::string& run_id) = 0;
  virtual Result<StaffAgent> Agent(const Context& ctx, const std::string& agent_id) = 0;
};

// ---- UI test flow runs ----
struct FlowStep {
  std::string Status;
};
struct FlowRun {
  std::string FlowName;
  std::string Status;
  std::string DeviceID;
  std::string ErrorCode;
  std::vector<FlowStep> Steps;
  timefmt::Time StartedAt{};
  std::int64_t DurationMs = 0;
  std::optional<timefmt::Time> FinishedAt;
};
class Tests {
 public:
  virtual ~Tests() = default;
  virtual Result<FlowRun> Get(const Context& ctx, const std::string& run_id) = 0;
};

// ---- screen designs ----
struct DesignDirection {
  std::string Phase;
  std::string Error;
};
struct DesignRecord {
  std::string Name;
  std::string Status;  // "running", "error" or "idle"
  std::string Platform;
  std::vector<DesignDirection> Directions;
  timefmt::Time UpdatedAt{};
};
class Designs {
 public:
  virtual ~Designs() = default;
  virtual Result<DesignRecord> Get(const Context& ctx, const std::string& design_id) = 0;
};

// ---- media jobs ----
struct JobRecord {
  std::string Operation;
  std::string Status;
  std::string ErrorCode;
  std::string UpdatedAt;  // RFC 3339 text as the job store keeps it
  std::optional<std::int64_t> CostCents;  // present in the job document, even when 0
  std::int64_t CostEstimateCents = 0;
};
class Jobs {
 public:
  virtual ~Jobs() = default;
  virtual Result<JobRecord> Job(const Context& ctx, const std::string& job_id) = 0;
};

activity::Resolver Team(std::shared_ptr<Plans> plans);
activity::Resolver Staff(std::shared_ptr<StaffRuns> runs);
activity::Resolver Test(std::shared_ptr<Tests> tests);
activity::Resolver Design(std::shared_ptr<Designs> designs);
activity::Resolver Job(std::shared_ptr<Jobs> jobs);

// The five resolvers under their kinds.
struct Readers {
  std::shared_ptr<resolve::Plans> Plans;
  std::shared_ptr<resolve::StaffRuns> StaffRuns;
  std::shared_ptr<resolve::Tests> Tests;
  std::shared_ptr<resolve::Designs> Designs;
  std::shared_ptr<resolve::Jobs> Jobs;
};
std::map<std::string, activity::Resolver, std::less<>> Table(const Readers& readers);

// The plan document's title: its "summary", else its "title" (member names
// matched without regard to case); empty when the document does not parse.
std::string plan_title(std::string_view document);

}  // namespace morvalix::activity::resolve
