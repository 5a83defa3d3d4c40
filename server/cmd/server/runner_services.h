// What the runner link's frames and link events mean to the rest of the
// server: runner events go to the run registry through the bus, receipts and
// lost runners end runs, and a reconnecting runner's resume list completes
// the recovery of the runs that were open when the server stopped.
//
// The hub is built before the registry exists; its hooks capture this record
// and read `runs` when they run. `runs` is set once, by activate(), before
// anything is served, and never changes afterwards; until then (a frame
// cannot arrive before serving) an empty cell means "not mine".
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "common/context/context.h"
#include "common/contract/envelope.h"
#include "common/contract/frames.h"
#include "server/internal/memory/consolidate/consolidate.h"
#include "server/internal/memory/suggest/suggester.h"
#include "server/internal/plans/service.h"
#include "server/internal/relay/hub.h"
#include "server/internal/replay/buffer.h"
#include "server/internal/runs/service.h"
#include "server/internal/teamsuggest/service.h"
#include "server/internal/work/service.h"

namespace morvalix::server {

// Stores a runner event and applies it: stored (cursor assigned), handed to
// the work engine's observation queue, applied to the run registry, then
// fanned out. A "quota.updated" report is stored once, reaches the engine
// only when newly stored, and never reaches the registry.
Result<void> observeRunEvent(replay::Buffer& bus, work::Service* work, runs::Service* runs,
                             const contract::Envelope& e);

class runnerServices {
 public:
  runnerServices(Context ctx, std::shared_ptr<replay::Buffer> buf) : ctx_(std::move(ctx)), buf_(std::move(buf)) {}

  // The runner link over this record's handlers.
  std::unique_ptr<relay::Hub> hub(relay::Options o);

  // Fills the plan service cell; before activate().
  void bindPlans(plans::Service* plans) { plans_ = plans; }
  // Fills the work engine cell; before activate().
  void bindWork(work::Service* work) { work_ = work; }
  // Fills the capture service cell (the "memory.suggestions" frames go to it)
  // and what activate() starts with the registry: the capture loops.
  void bindCapture(memory::suggest::Suggester* suggester, std::function<void()> start_loops) {
    suggester_ = suggester;
    startCaptureLoops_ = std::move(start_loops);
  }

  // Fills the consolidation cell: every "memory.suggestions" frame is
  // offered to it first. Before activate().
  void bindConsolidation(memory::consolidate::Service* c) { consolidation_ = c; }

  // Fills the team suggestion cell ("team.suggestion.result" frames and the
  // lost runner go to it); null unbinds it.
  void bindSuggestions(teamsuggest::Service* s) { suggestions_.store(s); }

  // The plan-note check the recovery runs once; before activate().
  void bindNotes(std::function<Result<void>(const Context&)> check) { checkNotes_ = std::move(check); }

  // Fills the registry cell, reports failed captures of a run through the
  // registry, starts the capture loops and recovers the runs that were open
  // when the server stopped; with restored runs, the hub waits for the
  // runner's resume.
  Result<void> activate(runs::Service* runs, relay::Hub& hub);

  // The runner's resume list (none when the wait ran out): whether any run continues.
  Result<bool> resume(const std::optional<contract::Resume>& resume);

  void receipt(const relay::Command& cmd, std::string_view status);
  // The recovery of plans, by the work engine when there is one.
  Result<void> recoverPlans();
  void commandReceipt(const relay::Command& cmd, std::string_view status, runs::Service& runs);

 private:
  Context ctx_;
  std::shared_ptr<replay::Buffer> buf_;
  runs::Service* runs_ = nullptr;
  plans::Service* plans_ = nullptr;
  work::Service* work_ = nullptr;
  memory::suggest::Suggester* suggester_ = nullptr;
  memory::consolidate::Service* consolidation_ = nullptr;
  std::function<void()> startCaptureLoops_;
  std::function<Result<void>(const Context&)> checkNotes_;
  std::atomic<teamsuggest::Service*> suggestions_{nullptr};
  std::atomic<bool> recovered_{false};
};

}  // namespace morvalix::server
