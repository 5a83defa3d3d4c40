/*
 * Drives a session from its opening step to its terminal event. run() performs the session's
 * start() first, then loop() waits on five sources and turns one ready source at a time into a
 * session step. A detached forwarder fills a one-item mailbox that the loop empties, and each
 * session step races a guard that can stop the child. The flags in Driver are shared by loop and
 * guards: once the child has been stopped, only its output and permission answers still wake the
 * loop.
 */
#include "apps/runner/src/providers/drive.h"

#include <signal.h>

#include <algorithm>
#include <iterator>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/runner/src/transport/sleep.h"

namespace morvalix::runner::providers::drive {

namespace asio = boost::asio;

// The Notify is local, so nothing can signal it; the wait ends only when the race around it drops
// this branch.
asio::awaitable<void> never() {
  transport::Notify n;
  co_await n.wait(n.ticket());
}

// At most one item lies in the box and one more in this coroutine's hand; the child is not asked
// for another until the box has taken the last.
asio::awaitable<void> forward(std::shared_ptr<process::Process> proc, std::shared_ptr<Mailbox> box) {
  while (true) {
    auto next = proc->next();
    std::optional<process::Output> item = co_await std::move(next);
    const bool last = !item || std::holds_alternative<process::Exited>(*item);
    while (true) {
      // The ticket is taken before the box is checked, so an emptying between the check and the
      // wait is not missed.
      const auto t = box->emptied.ticket();
      {
        std::lock_guard lock(box->mu);
        if (box->gone) co_return;
        if (!box->item) {
          box->item = std::move(item);
          // Set under the same lock as the item, so the loop sees the exit item and the closing
          // together. At a plain end of output the item is none and closed alone makes the box
          // ready.
          box->closed = last;
          break;
        }
      }
      co_await box->emptied.wait(t);
    }
    box->filled.notify_all();
    if (last) co_return;
  }
}

asio::awaitable<void> Steps::timer_passed() { co_return; }

namespace {

asio::awaitable<void> sleep_until(TimePoint t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  boost::system::error_code ec;
  // The error goes into ec, so a broken-off wait does not throw.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// terminated stays true once a stop has begun. stopping is true only while terminate() runs, and
// remains true if the stop is dropped halfway, which is what deliver() looks for.
struct Driver {
  Steps& session;
  std::shared_ptr<process::Process> proc;
  const runs::Control& control;
  const runs::Emitter& emitter;
  bool terminated = false;
  bool stopping = false;

  asio::awaitable<void> stop() {
    terminated = true;
    stopping = true;
    const process::Termination t = co_await proc->terminate(SIGINT, kStopGrace);
    session.stopped(t);
    stopping = false;
  }
};

// Fires once the link has overflowed and the run was then cancelled: the
// child is stopped, and the step it guards is left to run to its own end
// (writes to the stopped child fail fast, and its exit item settles the run).
asio::awaitable<void> overflow_guard(Driver* d) {
  // The order matters: a cancel without an overflow does not stop the child here but reaches the
  // session through request_cancel().
  co_await d->emitter.backpressure();
  co_await d->control.cancelled();
  co_await d->stop();
  // Returning here would win the race and drop the step that is still running.
  co_await never();
}

// A request_cancel that takes longer than its limit stops the child instead.
asio::awaitable<void> timer_guard(Driver* d, std::chrono::steady_clock::duration limit) {
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_await d->stop();
  co_await never();
}

// Both guards end in never(), so it is the step's end that decides the race.
asio::awaitable<void> deliver(Driver* d, asio::awaitable<void> step, asio::awaitable<void> guard) {
  co_await transport::first(std::move(step), std::move(guard));
  // The step ended while its guard was stopping the child: finish the stop.
  if (d->stopping) co_await d->stop();
}

// The result leaves through a pointer because deliver() takes steps without a value; the flag must
// outlive the step.
asio::awaitable<void> receive(Steps* s, std::optional<process::Output> item, bool* finished) {
  *finished = co_await s->receive(std::move(item));
}

// Child output, permission answers, the cancel signal, the stop deadline and
// the session's own timer.
constexpr int kSources = 5;

asio::awaitable<void> loop(Driver& d) {
  auto box = std::make_shared<Mailbox>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, forward(d.proc, box), asio::detached);
  // Runs on return and on an exception, so the detached forwarder does not wait for a box nobody
  // empties.
  Leave leave{box};
  std::minstd_rand rng(std::random_device{}());
  const auto& control = d.control;
  while (true) {
    // Asked anew in each pass, because the step before may have changed the session's answers.
    const bool want_cancel = d.session.takes_cancel() && !d.terminated;
    const auto stop_at = d.terminated ? std::nullopt : d.session.stop_at();
    const auto timer_at = d.terminated ? std::nullopt : d.session.timer_at();
    // All tickets come before the readiness checks, so a signal in between still ends the wait
    // below.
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
    // The fired flag is not cleared here, so takes_cancel() has to turn false after
    // request_cancel(), or this source would stay ready.
    ready[2] = want_cancel && control.cancel->fired.load();
    ready[3] = stop_at && now >= *stop_at;
    ready[4] = timer_at && now >= *timer_at;
    if (std::none_of(std::begin(ready), std::end(ready), [](bool r) { return r; })) {
      auto w_out = box->filled.wait(t_out);
      auto w_ans = control.permissions->notify.wait(t_ans);
      auto w_cancel = want_cancel ? control.cancel->notify.wait(t_cancel) : never();
      auto w_stop = stop_at ? sleep_until(*stop_at) : never();
      auto w_timer = timer_at ? sleep_until(*timer_at) : never();
      // The waits carry no data, so the losers can be dropped; the next pass reads the state
      // again.
      co_await transport::first_of(std::move(w_out), std::move(w_ans), std::move(w_cancel), std::move(w_stop),
                                   std::move(w_timer));
      continue;
    }
    // A rotating start, so a busy source cannot starve the others.
    const int start = static_cast<int>(rng() % kSources);
    // With start 3 and sources 0 and 2 ready, the search tries 3, 4, 0 and takes 0.
    int src = start;
    for (int k = 0; k < kSources; ++k) {
      src = (start + k) % kSources;
      if (ready[src]) break;
    }
    if (src == 0) {
      auto [item, closed] = box->take();
      // A closed box without an item is passed on as none, which tells the session that the output
      // has ended.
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
      auto step = d.session.timer_passed();
      auto guard = overflow_guard(&d);
      co_await deliver(&d, std::move(step), std::move(guard));
    }
  }
}

}  // namespace

asio::awaitable<void> run(Steps& session, std::shared_ptr<process::Process> proc, const runs::Control& control,
                          const runs::Emitter& emitter) {
  // Driver keeps references, so session, control and emitter must live until run() ends.
  Driver d{session, std::move(proc), control, emitter};
  auto opening = session.start();
  auto guard = overflow_guard(&d);
  co_await deliver(&d, std::move(opening), std::move(guard));
  co_await loop(d);
}

}  // namespace morvalix::runner::providers::drive
