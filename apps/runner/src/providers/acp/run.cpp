#include "apps/runner/src/providers/acp/run.h"

#include <signal.h>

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

#include "apps/runner/src/blocking/blocking.h"
#include "apps/runner/src/providers/acp/input.h"
#include "apps/runner/src/providers/acp/login.h"
#include "apps/runner/src/providers/acp/session.h"
#include "apps/runner/src/providers/drive.h"
#include "apps/runner/src/providers/lifecycle.h"
#include "apps/runner/src/providers/system_prompt.h"

namespace morvalix::runner::providers::acp {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using contract::Event;
using contract::EventType;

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
    const auto t = co_await proc->terminate(SIGINT, kStopGrace);
    if (!session.stop_result) session.stop_result = t;
    stopping = false;
  }
};

// Fires once the link has overflowed and the run was then cancelled: the
// process is stopped and the guarded step is let run to its own end.
asio::awaitable<void> overflow_guard(Driver* d) {
  co_await d->emitter.backpressure();
  co_await d->control.cancelled();
  co_await d->stop();
  co_await drive::never();
}

asio::awaitable<void> timer_guard(Driver* d, std::chrono::steady_clock::duration limit) {
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_await d->stop();
  co_await drive::never();
}

asio::awaitable<void> deliver(Driver* d, asio::awaitable<void> step, asio::awaitable<void> guard) {
  co_await (std::move(step) || std::move(guard));
  if (d->stopping) co_await d->stop();
}

asio::awaitable<void> receive(Session* s, std::optional<process::Output> item, bool* finished) {
  *finished = co_await s->receive(std::move(item));
}

// Agent output, permission answers, the cancel signal and the deadline.
constexpr int kSources = 4;

asio::awaitable<void> drive(Driver& d) {
  auto box = std::make_shared<drive::Mailbox>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, drive::forward(d.proc, box), asio::detached);
  drive::Leave leave{box};
  std::minstd_rand rng(std::random_device{}());
  const auto& control = d.control;
  while (true) {
    const bool want_cancel = !d.session.cancel_requested() && !d.terminated;
    const bool want_deadline = d.session.deadline.has_value() && !d.terminated;
    const auto t_out = box->filled.ticket();
    const auto t_ans = control.permissions->notify.ticket();
    const auto t_cancel = control.cancel->notify.ticket();
    bool ready[kSources];
    ready[0] = box->ready();
    {
      std::lock_guard lock(control.permissions->mu);
      ready[1] = !control.permissions->items.empty();
    }
    ready[2] = want_cancel && control.cancel->fired.load();
    ready[3] = want_deadline && std::chrono::steady_clock::now() >= *d.session.deadline;
    if (std::none_of(std::begin(ready), std::end(ready), [](bool r) { return r; })) {
      auto w_out = box->filled.wait(t_out);
      auto w_ans = control.permissions->notify.wait(t_ans);
      auto w_cancel = want_cancel ? control.cancel->notify.wait(t_cancel) : drive::never();
      auto w_deadline = want_deadline ? sleep_until(*d.session.deadline) : drive::never();
      co_await (std::move(w_out) || std::move(w_ans) || std::move(w_cancel) || std::move(w_deadline));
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
    } else {
      co_await d.stop();
    }
  }
}

using Blocks = std::variant<std::vector<json::Value>, contract::Failure>;

}  // namespace

contract::EnvPairs environment(const Spec& spec, const contract::RunStart& run) {
  contract::EnvPairs env = spec.env(run.one_shot ? std::nullopt : run.access);
  for (auto& p : worker_env(run)) env.push_back(std::move(p));
  return env;
}

asio::awaitable<void> run_task(RunInputs in, runs::Control control) {
  if (auto* f = std::get_if<contract::Failure>(&in.dir)) {
    co_await fail_with(in.emitter, *f);
    co_return;
  }
  const std::filesystem::path dir = std::get<std::filesystem::path>(in.dir);
  auto caching = lifecycle::attach_cache(in.run, dir);
  if (auto f = co_await std::move(caching)) {
    co_await fail_with(in.emitter, *f);
    co_return;
  }
  // Images are read and encoded on a thread of their own.
  auto building = blocking::run<Blocks>([run = in.run, agent = in.agent] { return prompt(run, agent); });
  Blocks blocks = co_await std::move(building);
  if (auto* f = std::get_if<contract::Failure>(&blocks)) {
    co_await fail_with(in.emitter, *f);
    co_return;
  }
  std::optional<std::string> auth_method = in.spec->auth_method;
  if (in.spec->login) {
    auto checking = login::signed_in(in.program, *in.spec->login);
    const login::State st = co_await std::move(checking);
    if (st == login::State::signed_out) {
      // Named first: GCC 12 destroys temporaries inside co_await twice.
      contract::Failure signed_out{"auth_required", std::nullopt};
      co_await fail_with(in.emitter, std::move(signed_out));
      co_return;
    }
    if (st == login::State::signed_in) auth_method.reset();
  }
  process::ProcessSpec ps;
  ps.program = in.program;
  ps.args = in.spec->launch_args;
  ps.cwd = dir;
  ps.env = environment(*in.spec, in.run);
  ps.stdin_pipe = true;
  auto servers_list = servers(in.run, in.agent);
  auto starting = process::start(ps, true);
  auto started = co_await std::move(starting);
  if (!started) {
    co_await lifecycle::fail_spawn(in.emitter, started.error());
    co_return;
  }
  auto proc = std::make_shared<process::Process>(std::move(*started));
  Turn turn{in.run, std::move(std::get<0>(blocks)), std::move(servers_list), std::string(in.spec->id),
            std::move(auth_method)};
  Session session(std::move(proc->stdin_pipe), std::move(turn), in.emitter, dir.string());
  Driver d{session, proc, control, in.emitter};
  auto opening = session.start();
  auto guard = overflow_guard(&d);
  co_await deliver(&d, std::move(opening), std::move(guard));
  co_await drive(d);
}

}  // namespace morvalix::runner::providers::acp
