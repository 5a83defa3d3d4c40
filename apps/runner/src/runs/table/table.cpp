/*
 * Turns commands into tasks and keeps one RunHandle for each under a string key: the run id for
 * runs, a prefixed task id for one-off tasks. A cancelled or replaced handle moves from handles_
 * to draining_, so its key is free at once while shutdown() can still wait for the task. emitters_
 * holds entries for runs only, which is how active_runs() tells them from one-off tasks.
 * Detections run apart on a blocking thread: start_refresh() sets refresh_, refreshed() takes the
 * result, and the caller hands it to install().
 */
#include "apps/runner/src/runs/table/table.h"

#include <algorithm>
#include <mutex>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/runner/src/blocking/blocking.h"
#include "apps/runner/src/brief/brief.h"
#include "apps/runner/src/team_suggest/team_suggest.h"
#include "apps/runner/src/memory/task.h"
#include "apps/runner/src/runlog/runlog.h"
#include "apps/runner/src/transport/notify.h"
#include "apps/runner/src/transport/sender.h"
#include "apps/runner/src/transport/sleep.h"
#include "apps/runner/src/verify/verify.h"
#include "common/contract/payloads.h"

namespace morvalix::runner::runs::table {

namespace asio = boost::asio;

namespace {
// A time already past completes at once. The wait's error goes into ec, so an aborted timer does
// not throw from the wait itself.
asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point at) {
  asio::steady_timer t(co_await asio::this_coro::executor, at);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}
}  // namespace

// A detection running on a blocking thread of the runtime; the result waits
// here until the link task takes it. The runtime joins the thread (its probe
// children killed) before it goes, so the notify never reaches a runtime that
// is gone; the thread holds this state, not the table.
struct RunTable::RefreshState {
  // Guards done and result, which the detection thread writes and the link task reads.
  std::mutex mu;
  bool done = false;
  std::optional<providers::Registry> result;
  transport::Notify notify;
};

// next_check_ starts at now, so the first call of refreshed() makes its check at once instead of
// after a full interval.
RunTable::RunTable(providers::Registry registry, std::shared_ptr<transport::Outbox> outbox, asio::any_io_executor ex,
                   Detect detect, verify::sandbox::Options sandbox)
    : outbox_(std::move(outbox)),
      ex_(std::move(ex)),
      detect_(std::move(detect)),
      registry_(std::move(registry)),
      sandbox_(std::move(sandbox)),
      next_check_(std::chrono::steady_clock::now()) {
  watch_quota();
}

void RunTable::watch_quota() {
  std::vector<std::shared_ptr<const providers::ProviderAdapter>> adapters;
  for (const auto& [id, adapter] : registry_.adapters) adapters.push_back(adapter);
  // The empty ids mark these events as belonging to no run.
  Emitter emitter({}, transport::Sender::to_outbox(outbox_));
  // The old watchers end first, so one provider never has two.
  watchers_.stop();
  watchers_ = providers::quota::Watchers(adapters, ex_, emitter);
}

void RunTable::prune() {
  // Handles go first, because the next line drops each emitter whose handle is gone. The other way
  // round, the emitter of a run that just ended would stay until the next prune.
  std::erase_if(handles_, [](const auto& kv) { return kv.second.ended(); });
  std::erase_if(emitters_, [this](const auto& kv) { return !handles_.contains(kv.first); });
  std::erase_if(draining_, [](const RunHandle& h) { return h.ended(); });
}

contract::Status RunTable::handle(const contract::Command& command) {
  prune();
  return std::visit(
      [this, &command](const auto& c) -> contract::Status {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, std::unique_ptr<contract::RunStart>>) {
          // prune() has just removed ended runs, so only a live run makes its id a duplicate; the
          // id of an ended one can be started again.
          if (handles_.contains(c->run_id)) return contract::Status::invalid;
          // The command is only borrowed here, so the run gets a copy of its own that can outlive
          // this call.
          start(std::make_shared<const contract::RunStart>(*c));
          return contract::Status::ok;
        } else if constexpr (std::is_same_v<T, contract::RunCancel>) {
          return cancel(c.run_id);
        } else if constexpr (std::is_same_v<T, contract::ProvidersRefresh>) {
          // While a detection is running, or finished but not yet taken by refreshed(), a further
          // request is answered ok and shares its result.
          if (!refresh_) start_refresh();
          return contract::Status::ok;
        } else if constexpr (std::is_same_v<T, contract::PermissionRespond>) {
          return answer(c);
        } else if constexpr (std::is_same_v<T, contract::AgentBrief>) {
          brief(c);
          return contract::Status::ok;
        } else if constexpr (std::is_same_v<T, contract::MemorySuggest>) {
          // Refused before a task exists, so the receipt is the only answer to an invalid command.
          if (!c.valid()) return contract::Status::invalid;
          suggest(c);
          return contract::Status::ok;
        } else if constexpr (std::is_same_v<T, contract::VerifyRun>) {
          if (!c.valid()) return contract::Status::invalid;
          verify(c);
          return contract::Status::ok;
        } else if constexpr (std::is_same_v<T, contract::TeamSuggest>) {
          team(c);
          return contract::Status::ok;
        } else {
          // A command type without a branch above compiles into this one, so it is logged and
          // refused instead of breaking the build.
          runlog::line("command not supported by this runner: " + std::string(contract::command_kind(command)));
          return contract::Status::invalid;
        }
      },
      command);
}

void RunTable::start(std::shared_ptr<const contract::RunStart> command) {
  Emitter emitter({command->run_id, command->thread_id, command->project_id}, transport::Sender::to_outbox(outbox_));
  emitters_.insert_or_assign(command->run_id, emitter);
  // Copied because the command is moved into adapter->start() in the same expression that needs
  // the key.
  const std::string run_id = command->run_id;
  if (auto adapter = registry_.find(command->provider)) {
    handles_.insert_or_assign(run_id, adapter->start(ex_, std::move(command), emitter));
    return;
  }
  // An unknown provider is no receipt error: the run is accepted, and a small task reports
  // run_failed the way a real run would.
  auto h = RunHandle::spawn(ex_, [emitter](Control) -> asio::awaitable<void> {
    // The coroutine takes the emitter as a parameter so that its own frame holds a copy. A capture
    // would live in the lambda object, which is gone before the coroutine finishes.
    return [](Emitter em) -> asio::awaitable<void> {
      contract::Event e = contract::make_event(contract::EventType::run_failed, contract::Failure{"provider_unknown", {}});
      co_await em.emit(std::move(e));
    }(emitter);
  });
  handles_.insert_or_assign(run_id, std::move(h));
}

void RunTable::keep_task(const std::string& key, RunHandle h) {
  if (auto old = handles_.find(key); old != handles_.end()) {
    // Replacing a task ends its question; it still answers for itself.
    RunHandle prev = std::move(old->second);
    handles_.erase(old);
    prev.cancel();
    prev.close_permissions();
    draining_.push_back(std::move(prev));
  }
  handles_.insert_or_assign(key, std::move(h));
}

void RunTable::brief(contract::AgentBrief command) {
  // The key is read before the command is moved into the task's lambda below.
  const std::string key = brief::task_key(command.task_id);
  auto adapter = registry_.find(command.provider);
  auto sender = transport::Sender::to_outbox(outbox_);
  auto h = RunHandle::spawn(ex_, [sender, command = std::move(command), adapter](Control c) {
    // A one-off task takes no permission answers.
    c.permissions.reset();
    return brief::run(sender, command, adapter, std::move(c));
  });
  keep_task(key, std::move(h));
}

void RunTable::team(contract::TeamSuggest command) {
  const std::string key = team_suggest::task_key(command.task_id);
  auto adapter = registry_.find(command.provider);
  auto sender = transport::Sender::to_outbox(outbox_);
  auto h = RunHandle::spawn(ex_, [sender, command = std::move(command), adapter](Control c) {
    c.permissions.reset();
    return team_suggest::run(sender, command, adapter, std::move(c));
  });
  keep_task(key, std::move(h));
}

void RunTable::suggest(contract::MemorySuggest command) {
  const std::string key = memory::task_key(command.task_id);
  auto adapter = registry_.find(command.provider);
  auto sender = transport::Sender::to_outbox(outbox_);
  auto h = RunHandle::spawn(ex_, [sender, command = std::move(command), adapter](Control c) {
    // With the task's reference gone, an answer sent to this key gets Offer::closed.
    c.permissions.reset();
    return memory::run(sender, command, adapter, std::move(c));
  });
  keep_task(key, std::move(h));
}

void RunTable::verify(contract::VerifyRun command) {
  const std::string key = verify::task_key(command.task_id);
  // The receipt check kept the limit within 1..4; an absent one is 2 again.
  slots_.configure(command.slots());
  auto sender = transport::Sender::to_outbox(outbox_);
  auto h = RunHandle::spawn(ex_, [sender, command = std::move(command), slots = slots_, sandbox = sandbox_](Control c) {
    c.permissions.reset();
    return verify::run(sender, command, slots, std::move(c), sandbox);
  });
  keep_task(key, std::move(h));
}

contract::Status RunTable::cancel(const std::string& run_id) {
  auto it = handles_.find(run_id);
  // Keys of one-off tasks work here too, for example "brief:<task_id>". A second cancel of the
  // same id finds no handle and gives unknown_run, even while the first task is still ending.
  if (it == handles_.end()) return contract::Status::unknown_run;
  RunHandle h = std::move(it->second);
  handles_.erase(it);
  h.cancel();
  h.close_permissions();
  draining_.push_back(std::move(h));
  // Without its emitter the run is no longer listed as active; for a one-off task this erases
  // nothing.
  emitters_.erase(run_id);
  return contract::Status::ok;
}

contract::Status RunTable::answer(const contract::PermissionRespond& answer) {
  auto it = handles_.find(answer.run_id);
  if (it == handles_.end()) return contract::Status::unknown_run;
  switch (it->second.offer(answer)) {
    case RunHandle::Offer::queued:
      return contract::Status::ok;
    case RunHandle::Offer::full:
      runlog::line("permission answer not delivered: no available capacity");
      return contract::Status::invalid;
    case RunHandle::Offer::closed:
      runlog::line("permission answer not delivered: channel closed");
      return contract::Status::invalid;
  }
  // No enumerator of Offer gets here; the line gives every path a return value.
  return contract::Status::invalid;
}

void RunTable::start_refresh() {
  auto state = std::make_shared<RefreshState>();
  refresh_ = state;
  // Sent after refresh_ is set, so a refreshed() that was waiting for its next check wakes up and
  // finds the detection.
  refresh_started_.notify_all();
  blocking::start(ex_, [state, detect = detect_] {
    // Stays empty when detect() throws. done is set all the same, since otherwise refreshed()
    // would wait on this state forever and refresh_ would block every later detection.
    std::optional<providers::Registry> r;
    try {
      r = detect();
    } catch (...) {
      // A failed detection keeps the current registry.
    }
    {
      std::lock_guard lock(state->mu);
      state->result = std::move(r);
      state->done = true;
    }
    state->notify.notify_all();
  });
}

asio::awaitable<std::optional<providers::Registry>> RunTable::refreshed() {
  while (true) {
    // The local copy keeps the state alive across the waits below, during which shutdown() may
    // clear the member.
    if (auto state = refresh_) {
      while (true) {
        const auto t = state->notify.ticket();
        {
          std::lock_guard lock(state->mu);
          if (state->done) break;
        }
        co_await state->notify.wait(t);
      }
      // The table may have dropped this detection while we waited.
      if (refresh_ != state) continue;
      // Cleared only now that the result is ready, and nothing suspends from here to the return. A
      // call cancelled during the wait above therefore leaves refresh_ in place for the next call.
      refresh_.reset();
      std::optional<providers::Registry> r;
      {
        std::lock_guard lock(state->mu);
        r = std::move(state->result);
      }
      co_return r;
    }
    // A detection started by a command ends this wait early.
    const auto started = refresh_started_.ticket();
    if (refresh_) continue;
    // With checks 60 s apart, one due at second 100 but reached at second 250 moves next_check_ to
    // max(160, 250) = 250: a single check follows at once, then the next at 310.
    auto tick = sleep_until(next_check_);
    auto request = refresh_started_.wait(started);
    const bool ticked = co_await transport::first(std::move(tick), std::move(request));
    // A request won the race: the loop goes round to wait for its detection, and next_check_ keeps
    // its time.
    if (!ticked) continue;
    // Ticks missed while busy are skipped, not made up.
    next_check_ = std::max(next_check_ + check_every_, std::chrono::steady_clock::now());
    if (refresh_) continue;
    // A changed CLI is looked at first and does not use up a probe retry.
    if (registry_.clis_changed()) {
      runlog::line("a CLI changed on disk; re-reading models");
      start_refresh();
    } else if (registry_.probe_timed_out && probe_retries_ < kProbeRetries) {
      // An agent that was slow to start (a first run fetching its packages)
      // gets another probe, a few times in a row at most.
      ++probe_retries_;
      runlog::line("an agent probe timed out; detecting again");
      start_refresh();
    }
  }
}

void RunTable::install(providers::Registry registry) {
  registry_ = std::move(registry);
  // A registry that still has a timed-out probe leaves the count alone, which is what makes the
  // retries count as a row.
  if (!registry_.probe_timed_out) probe_retries_ = 0;
  // Must follow the assignment, since the watchers are built from registry_.
  watch_quota();
}

std::vector<contract::ActiveRun> RunTable::active_runs() const {
  std::vector<contract::ActiveRun> out;
  for (const auto& [id, em] : emitters_) {
    auto h = handles_.find(id);
    // This method does not prune, so a run that ended since the last command may still have its
    // entries and is skipped here.
    if (h == handles_.end() || h->second.ended()) continue;
    out.push_back({id, em.seq()});
  }
  // std::map keeps byte order of the ids already.
  return out;
}

std::vector<RunHandle> RunTable::cancel_all() {
  std::vector<RunHandle> out;
  // Every task is signalled before anyone waits, so they all wind down side by side. The
  // moved-from handles left in the map are cleared right after.
  for (auto& [key, h] : handles_) {
    h.cancel();
    h.close_permissions();
    out.push_back(std::move(h));
  }
  handles_.clear();
  return out;
}

void RunTable::interrupt() {
  auto hs = cancel_all();
  // The tasks are still ending, so their handles stay reachable for a later shutdown().
  for (auto& h : hs) draining_.push_back(std::move(h));
  emitters_.clear();
}

asio::awaitable<void> RunTable::shutdown(std::chrono::steady_clock::time_point deadline) {
  watchers_.stop();
  // A detection in flight is awaited too: its probe children were killed by
  // the caller and it ends once they are reaped.
  const auto detecting = std::exchange(refresh_, nullptr);
  auto hs = cancel_all();
  // Tasks cancelled or replaced earlier are waited for as well.
  for (auto& h : draining_) hs.push_back(std::move(h));
  draining_.clear();
  emitters_.clear();
  for (const auto& h : hs) {
    // One deadline for all: tasks still running then are left to the
    // process's exit.
    co_await h.wait_until(deadline);
  }
  while (detecting) {
    const auto t = detecting->notify.ticket();
    {
      std::lock_guard lock(detecting->mu);
      if (detecting->done) break;
    }
    // Looked at after done, so a detection that finished right at the deadline still counts as
    // finished. When the time limit below wakes the loop, the next pass leaves here.
    if (std::chrono::steady_clock::now() >= deadline) break;
    auto woke = detecting->notify.wait(t);
    auto limit = sleep_until(deadline);
    co_await transport::first(std::move(woke), std::move(limit));
  }
}

}  // namespace morvalix::runner::runs::table
