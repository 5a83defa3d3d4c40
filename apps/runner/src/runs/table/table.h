// The runner's book of work in flight: the commands the link delivers start
// runs through the provider adapters, cancel them, route permission answers
// and start provider detections; the table answers each with the receipt
// status. It also tells the link which runs are alive (for the hello),
// interrupts everything when the server can no longer follow the runs, and
// waits for its tasks when the runner stops.
//
// One owner: the link task (run on a strand). Runs and detections run as
// tasks of their own and reach the table only through their handles.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "apps/runner/src/providers/quota.h"
#include "apps/runner/src/providers/registry.h"
#include "apps/runner/src/runs/emitter.h"
#include "apps/runner/src/runs/handle.h"
#include "apps/runner/src/transport/notify.h"
#include "apps/runner/src/verify/sandbox.h"
#include "apps/runner/src/verify/slots.h"
#include "common/contract/commands.h"
#include "common/contract/frames.h"

namespace morvalix::runner::transport {
class Outbox;
}

namespace morvalix::runner::runs::table {

inline constexpr auto kCliCheckEvery = std::chrono::seconds(60);
inline constexpr auto kShutdownLimit = std::chrono::seconds(6);
// How many detections in a row the 60 s check starts because an agent probe timed out.
inline constexpr int kProbeRetries = 3;

class RunTable {
 public:
  using Detect = std::function<providers::Registry()>;

  // ex: where runs and detections run (the runtime, not the link's strand).
  // sandbox: how verification commands find bwrap.
  RunTable(providers::Registry registry, std::shared_ptr<transport::Outbox> outbox, boost::asio::any_io_executor ex,
           Detect detect = providers::detect, verify::sandbox::Options sandbox = {});

  // Prunes ended work, then carries out one command that passed the link's
  // checks; returns its receipt status.
  contract::Status handle(const contract::Command& command);

  void start(std::shared_ptr<const contract::RunStart> command);
  // Starts the brief task under "brief:<task_id>"; a task already kept under
  // that key is cancelled (it still sends its own result).
  void brief(contract::AgentBrief command);
  // Starts the memory task under "memory:<task_id>", replacing one kept
  // there the same way.
  void suggest(contract::MemorySuggest command);
  // "team.suggest": its own task under "team-suggest:<task>".
  void team(contract::TeamSuggest command);
  // Applies the command's verifier slot limit, then starts the verification
  // task under "verify:<task_id>", replacing one kept there the same way.
  void verify(contract::VerifyRun command);
  const verify::Slots& slots() const { return slots_; }
  contract::Status cancel(const std::string& run_id);
  contract::Status answer(const contract::PermissionRespond& answer);

  // Completes with a newly detected registry: a finished detection, or one
  // started because the 60 s check saw a tool change or the current
  // registry holds a timed-out agent probe (kProbeRetries in a row at most). Safe to cancel; a
  // detection in progress is kept for the next call.
  boost::asio::awaitable<std::optional<providers::Registry>> refreshed();
  void install(providers::Registry registry);
  // The interval of the tool check (kCliCheckEvery; tests shorten it).
  void check_every(std::chrono::steady_clock::duration d) { check_every_ = d; }
  const providers::Registry& registry() const { return registry_; }
  bool refreshing() const { return refresh_ != nullptr; }

  // The live runs with the seq of their last event, sorted by run id.
  std::vector<contract::ActiveRun> active_runs() const;
  // Cancels everything at once; the tasks end their runs their own way. A
  // detection in flight is kept: its registry is still the machine's.
  void interrupt();
  // Cancels everything and waits for the tasks until the deadline.
  boost::asio::awaitable<void> shutdown(std::chrono::steady_clock::time_point deadline);

  std::size_t draining() const { return draining_.size(); }

  struct RefreshState;

 private:
  void prune();
  // Keeps a one-off task's handle under key; a task already there is
  // cancelled and drained (it still sends its own result).
  void keep_task(const std::string& key, RunHandle h);
  void start_refresh();
  // The adapters' quota watchers of the current registry, reporting outside any run.
  void watch_quota();
  std::vector<RunHandle> cancel_all();

  std::shared_ptr<transport::Outbox> outbox_;
  boost::asio::any_io_executor ex_;
  Detect detect_;
  providers::Registry registry_;
  verify::sandbox::Options sandbox_;
  // The runner's one verifier limit, shared by every verification task.
  verify::Slots slots_;
  std::map<std::string, Emitter> emitters_;
  std::map<std::string, RunHandle> handles_;
  std::vector<RunHandle> draining_;
  std::shared_ptr<RefreshState> refresh_;
  transport::Notify refresh_started_;
  std::chrono::steady_clock::time_point next_check_;
  std::chrono::steady_clock::duration check_every_ = kCliCheckEvery;
  // Detections started for timed-out probes since the last one without.
  int probe_retries_ = 0;
  providers::quota::Watchers watchers_;
};

}  // namespace morvalix::runner::runs::table
