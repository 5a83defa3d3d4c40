#include "apps/runner/src/providers/codex/run.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/runner/src/probe/user_mcp.h"
#include "apps/runner/src/providers/codex/input.h"
#include "apps/runner/src/providers/codex/isolation.h"
#include "apps/runner/src/providers/codex/overrides.h"
#include "apps/runner/src/providers/codex/session.h"
#include "apps/runner/src/providers/drive.h"
#include "apps/runner/src/providers/lifecycle.h"
#include "apps/runner/src/runlog/runlog.h"

namespace morvalix::runner::providers::codex {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using contract::Event;
using contract::EventType;
using process::Termination;

namespace {

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> fail_with(const runs::Emitter& emitter, contract::Failure f) {
  Event e = contract::make_event(EventType::run_failed, std::move(f));
  co_await emitter.emit(std::move(e));
}

bool executable(const std::string& program) {
  if (program.find('/') == std::string::npos) return true;  // looked up on PATH at spawn
  return ::access(program.c_str(), X_OK) == 0;
}

struct Driver {
  Session& session;
  std::shared_ptr<process::Process> proc;
  const runs::Control& control;
  const runs::Emitter& emitter;
  bool terminated = false;
  bool stopping = false;

  asio::awaitable<void> stop() {
    terminated = true;
    stopping = true;
    const Termination t = co_await proc->terminate(SIGINT, kStopGrace);
    // The first forced stop decides how the cancel ended.
    if (!session.cancel_outcome) session.cancel_outcome = t;
    stopping = false;
  }
};

// Fires once the link has overflowed and the run was then cancelled: the
// child is stopped, and the step it guards is left to run to its own end
// (writes to the stopped child fail fast, and its exit item settles the run).
asio::awaitable<void> overflow_guard(Driver* d) {
  co_await d->emitter.backpressure();
  co_await d->control.cancelled();
  co_await d->stop();
  co_await drive::never();
}

// A request_cancel that takes longer than its limit stops the child instead.
asio::awaitable<void> timer_guard(Driver* d, std::chrono::steady_clock::duration limit) {
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_await d->stop();
  co_await drive::never();
}

asio::awaitable<void> deliver(Driver* d, asio::awaitable<void> step, asio::awaitable<void> guard) {
  co_await (std::move(step) || std::move(guard));
  // The step ended while its guard was stopping the child: finish the stop.
  if (d->stopping) co_await d->stop();
}

asio::awaitable<void> receive(Session* s, std::optional<process::Output> item, bool* finished) {
  *finished = co_await s->receive_output(std::move(item));
}

// Child output, permission answers, the cancel signal, the cancel deadline
// and the sign-in question's limit.
constexpr int kSources = 5;

asio::awaitable<void> drive(Driver& d) {
  auto box = std::make_shared<drive::Mailbox>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, drive::forward(d.proc, box), asio::detached);
  drive::Leave leave{box};
  std::minstd_rand rng(std::random_device{}());
  const auto& control = d.control;
  while (true) {
    const bool has_deadline = d.session.cancel_deadline.has_value();
    const bool want_cancel = !has_deadline && !d.terminated;
    const bool want_deadline = has_deadline && !d.terminated && !d.session.mapper().done();
    // The sign-in question's limit counts only while no cancel is under way.
    const bool want_account = d.session.account_deadline.has_value() && !has_deadline && !d.terminated;
    const auto t_out = box->filled.ticket();
    const auto t_ans = control.permissions->notify.ticket();
    const auto t_cancel = control.cancel->notify.ticket();
    const auto now = std::chrono::steady_clock::now();
    bool ready[kSources];
    ready[0] = box->ready();
    {
      std::lock_guard lock(control.permissions->mu);
      ready[1] = !control.permissions->items.empty();
    }
    ready[2] = want_cancel && control.cancel->fired.load();
    ready[3] = want_deadline && now >= *d.session.cancel_deadline;
    ready[4] = want_account && now >= *d.session.account_deadline;
    if (std::none_of(std::begin(ready), std::end(ready), [](bool r) { return r; })) {
      auto w_out = box->filled.wait(t_out);
      auto w_ans = control.permissions->notify.wait(t_ans);
      auto w_cancel = want_cancel ? control.cancel->notify.wait(t_cancel) : drive::never();
      auto w_deadline = want_deadline ? sleep_until(*d.session.cancel_deadline) : drive::never();
      auto w_account = want_account ? sleep_until(*d.session.account_deadline) : drive::never();
      co_await (std::move(w_out) || std::move(w_ans) || std::move(w_cancel) || std::move(w_deadline) ||
                std::move(w_account));
      continue;
    }
    // A rotating start, so a busy source cannot starve the others.
    const int start = static_cast<int>(rng() % kSources);
    int src = start;
    for (int k = 0; k < kSources; ++k) {
      src = (start + k) % kSources;
      if (ready[src]) break;
    }
    if (src == 0) {
      auto [item, closed] = box->take();
      if (!item && !closed) continue;
      bool finished = false;
      auto step = receive(&d.session, std::move(item), &finished);
      auto guard = overflow_guard(&d);
      co_await deliver(&d, std::move(step), std::move(guard));
      if (finished) co_return;
    } else if (src == 1) {
      contract::PermissionRespond a;
      {
        std::lock_guard lock(control.permissions->mu);
        a = std::move(control.permissions->items.front());
        control.permissions->items.pop_front();
      }
      auto step = d.session.answer(std::move(a));
      auto guard = overflow_guard(&d);
      co_await deliver(&d, std::move(step), std::move(guard));
    } else if (src == 2) {
      auto step = d.session.request_cancel();
      auto guard = timer_guard(&d, kCancelStepLimit);
      co_await deliver(&d, std::move(step), std::move(guard));
    } else if (src == 3) {
      co_await d.stop();
    } else {
      auto step = d.session.account_unanswered();
      auto guard = overflow_guard(&d);
      co_await deliver(&d, std::move(step), std::move(guard));
    }
  }
}

// The isolation or, when the cancel comes first, none.
asio::awaitable<std::optional<Isolated<std::vector<std::string>>>> isolate(RunInputs& in, const runs::Control& control,
                                                                          const std::string& cwd) {
  auto isolating = with_retry(in.program, cwd, in.run, in.emitter);
  auto cancelled = control.cancelled();
  auto r = co_await (std::move(isolating) || std::move(cancelled));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(r));
}

}  // namespace

std::vector<std::string> command_line(std::vector<std::string> isolation, const contract::RunStart& run,
                                      const std::filesystem::path& cwd) {
  std::vector<std::string> a = {"app-server"};
  for (auto& s : mcp_overrides(std::move(isolation), run)) a.push_back(std::move(s));
  for (auto& s : worker_overrides(run, cwd)) a.push_back(std::move(s));
  return a;
}

asio::awaitable<void> run_task(RunInputs in, runs::Control control) {
  if (auto* f = std::get_if<contract::Failure>(&in.dir)) {
    co_await fail_with(in.emitter, *f);
    co_return;
  }
  const std::filesystem::path dir = std::get<std::filesystem::path>(in.dir);
  // The project's tool cache is prepared off the executor (it may ask "go").
  auto caching = lifecycle::attach_cache(in.run, dir);
  if (auto f = co_await std::move(caching)) {
    co_await fail_with(in.emitter, *f);
    co_return;
  }
  auto input = items(in.run);
  if (auto* f = std::get_if<contract::Failure>(&input)) {
    co_await fail_with(in.emitter, *f);
    co_return;
  }
  // A tool removed since detection is reported as such, not as the failure
  // of the first listing the isolation would try to run with it.
  if (!executable(in.program)) {
    contract::Failure missing{"cli_not_found", std::nullopt};
    co_await fail_with(in.emitter, std::move(missing));
    co_return;
  }
  const std::string cwd = in.run.cwd.value_or(dir.string());
  auto isolating = isolate(in, control, cwd);
  auto isolated = co_await std::move(isolating);
  if (!isolated) {
    Event e = contract::make_event(EventType::run_cancelled);
    co_await in.emitter.emit(std::move(e));
    co_return;
  }
  if (!*isolated) {
    const IsolationError& err = isolated->error();
    const std::string text = err.text();
    runlog::line("codex isolation failed: " + text);
    std::string code = err.diagnostic_code();
    co_await probe::user_mcp::diagnostic(in.emitter, std::move(code), text);
    contract::Failure failed{"isolation_failed", text};
    co_await fail_with(in.emitter, std::move(failed));
    co_return;
  }

  process::ProcessSpec spec;
  spec.program = in.program;
  spec.args = command_line(std::move(**isolated), in.run, dir);
  spec.cwd = dir;
  spec.env = env(in.run);
  spec.stdin_pipe = true;
  auto starting = process::start(spec, in.run.role.has_value());
  auto started = co_await std::move(starting);
  if (!started) {
    co_await lifecycle::fail_spawn(in.emitter, started.error());
    co_return;
  }
  auto proc = std::make_shared<process::Process>(std::move(*started));
  Session session(std::move(proc->stdin_pipe), in.run, std::move(std::get<json::Value>(input)), in.emitter, cwd);
  Driver d{session, proc, control, in.emitter};
  auto opening = session.start();
  auto guard = overflow_guard(&d);
  co_await deliver(&d, std::move(opening), std::move(guard));
  co_await drive(d);
}

}  // namespace morvalix::runner::providers::codex
