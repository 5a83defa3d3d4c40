// The staff service: the user's long-lived agents, their routines on
// schedules and the runs those start. This façade owns the options every
// component shares and the operations that create, change, list, move and
// delete agents and routines; the input rules live in rules.h, schedules in
// schedule/, the integrations outputs name in integration/.
//
// Operations run on their callers' threads (HTTP handlers, tool calls)
// concurrently with each other and with the scheduler. The service holds no
// mutable state, so it takes no lock; the store's transactions keep the
// records consistent. Every operation returns the record as read back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error/error.h"
#include "common/time/time.h"
#include "server/internal/staff/clock.h"
#include "server/internal/staff/errors.h"
#include "server/internal/staff/input.h"
#include "server/internal/staff/integration/integration.h"
#include "server/internal/staff/schedule/schedule.h"
#include "server/internal/store/staffstore/store.h"

namespace morvalix::staff {

// How many staff runs may be under way at once when Options leave it open.
inline constexpr int kDefaultMaxActive = 2;
// The most next run times one preview lists.
inline constexpr int kMaxPreview = 10;
// List limits of Inbox and AgentRuns: 0 or less takes the default, more
// than the most is cut to it.
inline constexpr std::int64_t kDefaultListLimit = 50;
inline constexpr std::int64_t kMaxListLimit = 200;

namespace sst = store::staffstore;

// A routine with its next run time (null while it or its agent is disabled
// or its schedule has no further slot) and its report path in the agent
// folder.
struct RoutineView {
  sst::Routine Routine;
  std::optional<timefmt::Time> NextAt;
  std::string Report;
};

// An agent with the earliest next run time of its routines, and the
// routines in order.
struct AgentView {
  sst::Agent Agent;
  std::optional<timefmt::Time> NextAt;
  std::vector<RoutineView> Routines;
};

// An integration's spec, with its account status when it has an account.
struct IntegrationView {
  integration::Spec Spec;
  std::optional<integration::Status> Status;
};

// The record's members inline, then the view's own.
void write_json(json::Writer& w, const RoutineView& v);
void write_json(json::Writer& w, const AgentView& v);
void write_json(json::Writer& w, const IntegrationView& v);

struct Options {
  store::staffstore::Store* Store = nullptr;
  // Missing: the wall clock.
  std::shared_ptr<staff::Clock> Clock;
  std::function<std::string()> NewID;
  // The staff folder: "staff" in the instance's data folder.
  std::string Dir;
  // Concurrent staff runs; 0 or less takes kDefaultMaxActive.
  int MaxActive = 0;
  // The integrations outputs may name; missing: none.
  std::shared_ptr<const integration::Registry> Integrations;
};

class Service {
 public:
  explicit Service(Options opts);

  const Options& options() const { return opts_; }

  // Agents. Check answers the input normalised, its outputs checked and
  // completed and, when it has none, the first avatar free in the project.
  Result<AgentInput> Check(const Context& ctx, const std::string& project_id, AgentInput in);
  // Stores the agent in the project with its routines in one write: on any
  // failure nothing is stored and the error is ErrInvalid with the cause.
  Result<sst::Agent> Create(const Context& ctx, const std::string& project_id, AgentInput in);
  // Stores the agent's own fields; its project and routines stay, and so
  // does its avatar when the input's is empty.
  Result<sst::Agent> Update(const Context& ctx, const std::string& id, AgentInput in);
  // An empty project lists every project's agents, in creation order.
  Result<std::vector<AgentView>> Agents(const Context& ctx, const std::string& project_id);
  Result<void> SetEnabled(const Context& ctx, const std::string& id, bool enabled);
  Result<void> Delete(const Context& ctx, const std::string& id);
  // Moves the agent and its threads; an empty project is the drafts
  // project. A missing or removed project is ErrInvalid "unknown project".
  Result<void> SetProject(const Context& ctx, const std::string& id, const std::string& project_id);

  // Runs.
  Result<std::vector<sst::InboxRun>> Inbox(const Context& ctx, const std::string& project_id, std::int64_t limit);
  Result<std::vector<sst::Run>> AgentRuns(const Context& ctx, const std::string& agent_id, std::int64_t limit);
  Result<void> Seen(const Context& ctx, const std::vector<std::string>& ids);

  // Routines. A new routine goes last; an update keeps agent and position.
  Result<sst::Routine> CreateRoutine(const Context& ctx, const std::string& agent_id, RoutineInput in);
  Result<sst::Routine> UpdateRoutine(const Context& ctx, const std::string& id, RoutineInput in);
  // The input normalised and checked against the agent's other routines
  // (routine_id empty for a new one).
  Result<RoutineInput> CheckRoutine(const Context& ctx, const std::string& agent_id, const std::string& routine_id,
                                    RoutineInput in);
  Result<void> SetRoutineEnabled(const Context& ctx, const std::string& id, bool enabled);
  // An agent keeps at least one routine.
  Result<void> DeleteRoutine(const Context& ctx, const std::string& id);

  // Every registered integration in order, with its account status.
  Result<std::vector<IntegrationView>> Integrations(const Context& ctx);

  // An agent's outputs: an absent list becomes "App" on "app" when that is
  // registered; every output names a registered integration, has a unique
  // name (ignoring case) and settings its integration accepts.
  Result<std::vector<sst::Output>> checkOutputs(const std::optional<std::vector<sst::Output>>& outputs) const;

  // The schedule's next run times from now, each slot plus the routine's
  // start offset (none for an empty id): count of them (1 to kMaxPreview),
  // fewer when the schedule ends. An invalid schedule is ErrInvalid over
  // the schedule's own error.
  Result<std::vector<timefmt::Time>> PreviewSchedule(const std::string& routine_id, int count,
                                                     const schedule::Schedule& s) const;

 private:
  Result<void> checkSettings(integration::Integration& i, const std::map<std::string, std::string>& settings) const;
  // Normalised input checked against the agent's routines, which it answers.
  Result<std::vector<sst::Routine>> checkRoutine(const Context& ctx, const std::string& agent_id,
                                                 const std::string& routine_id, RoutineInput& in);
  // Normalises the input and checks its outputs (no avatar choice).
  Result<void> normalizeAgent(AgentInput& in) const;
  sst::Store& store() const { return *opts_.Store; }

  Options opts_;
};

}  // namespace morvalix::staff
