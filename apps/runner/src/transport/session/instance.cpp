/*
 * Keeps the state that outlives a single connection and decides what happens to running work when
 * a link drops, returns or goes unanswered. A session passes in its SessionState; a welcome or the
 * welcome timeout settles its mode and start mark once, then wakes the waiters on changed. Between
 * sessions the deadline carries the decision: session_ended() arms it, a welcome clears it, and
 * duties() interrupts the runs if it passes first.
 */
#include "apps/runner/src/transport/session/instance.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/runner/src/runlog/runlog.h"
#include "apps/runner/src/transport/sleep.h"
#include "apps/runner/src/transport/strand.h"
#include "common/contract/delivery.h"
#include "common/contract/envelope.h"
#include "common/runtime/version.h"

namespace morvalix::runner::transport::session {

namespace asio = boost::asio;

namespace {

// A time already past completes at once. The timer's error is dropped, so a caller has to look at
// the clock again, as expired() does.
asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point at) {
  asio::steady_timer t(co_await asio::this_coro::executor, at);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

// Members initialise in declaration order, so outbox_ must stay declared before table_ and
// receipts_, which both take it.
Instance::Instance(providers::Registry registry, const config::LinkSettings& settings, asio::any_io_executor run_ex,
                   runs::table::RunTable::Detect detect)
    : settings_(settings),
      outbox_(std::make_shared<Outbox>(settings.max_frames, settings.max_bytes)),
      table_(std::move(registry), outbox_, run_ex, std::move(detect)),
      instance_id_(contract::new_uuid_v4()),
      receipts_(outbox_, [run_ex](asio::awaitable<void> work) {
        asio::co_spawn(own_strand(run_ex), std::move(work), asio::detached);
      }) {}

std::string Instance::hello() const {
  contract::Hello h;
  h.providers = table_.registry().describe();
  const auto v = runtime::Version::current();
  h.version = contract::Version{v.version, v.commit, static_cast<std::int64_t>(v.pid), v.managed};
  h.instance_id = instance_id_;
  h.resume.active_runs = table_.active_runs();
  h.resume.last_tseq = outbox_->last();
  return contract::encode_hello(h);
}

// Every change of deadline_ goes through here, because expired() may be asleep on the old value
// and needs the wake-up.
void Instance::set_deadline(std::optional<Clock::time_point> d) {
  deadline_ = d;
  deadline_changed_.notify_all();
}

void Instance::interrupt_and_clear() {
  table_.interrupt();
  set_deadline(std::nullopt);
}

asio::awaitable<void> Instance::expired() {
  while (true) {
    // Taken before deadline_ is read, so the wait below is tied to the state this pass saw.
    const auto t = deadline_changed_.ticket();
    if (!deadline_) {
      co_await deadline_changed_.wait(t);
      continue;
    }
    const auto d = *deadline_;
    if (Clock::now() >= d) co_return;
    auto sleep = sleep_until(d);
    auto moved = deadline_changed_.wait(t);
    co_await first(std::move(sleep), std::move(moved));
    // Waking is not proof of expiry: if the deadline was moved or cleared meanwhile, the loop
    // starts over with the new value.
    if (deadline_ == d && Clock::now() >= d) co_return;
  }
}

asio::awaitable<void> Instance::duties() {
  while (true) {
    std::optional<std::optional<providers::Registry>> refreshed;
    auto exp = expired();
    auto ovf = outbox_->overflowed();
    auto ref = into(refreshed, table_.refreshed());
    const std::size_t won = co_await first_of(std::move(exp), std::move(ovf), std::move(ref));
    if (won == 0 || won == 1) {
      // Clearing the deadline matters here: left in place, expired() would complete at once on
      // each pass and the loop would spin.
      interrupt_and_clear();
      continue;
    }
    // The outer optional is filled because the refresh won; the inner one may still be empty, and
    // then the old registry stays.
    auto reg = std::move(*refreshed);
    if (reg) {
      table_.install(std::move(*reg));
      ++hello_version_;
      hello_changed_.notify_all();
    }
  }
}

void Instance::session_ended() {
  if (resumable_) {
    // A deadline already running is kept. With a 300 ms window, a drop at 0 and an unwelcomed
    // session ending at 200 still expire at 300, not 500.
    if (!deadline_) set_deadline(Clock::now() + settings_.resume_window);
    return;
  }
  interrupt_and_clear();
}

void Instance::on_welcome(const contract::Welcome& w, SessionState& s) {
  if (s.mode != SessionState::Mode::undecided) return;
  // Identity is checked before ack() runs, so a welcome for another instance cannot move the
  // acknowledged mark. A refused welcome leaves the mode undecided, and a later one can still be
  // taken.
  if (!contract::welcome_acceptable(w, instance_id_, outbox_->last()) || !outbox_->ack(w.acked_tseq)) {
    runlog::line("invalid welcome identity or acknowledgement");
    return;
  }
  // Checked here too, since the welcome may be handled before duties() has acted on the expiry.
  const bool window_closed = deadline_ && Clock::now() >= *deadline_;
  if (!w.resumed || window_closed) table_.interrupt();
  set_deadline(std::nullopt);
  resumable_ = true;
  s.mode = SessionState::Mode::resume;
  s.start = outbox_->acked();
  s.changed.notify_all();
}

void Instance::on_ack(const contract::Ack& a, const SessionState& s) {
  if (s.mode != SessionState::Mode::resume) return;
  if (!outbox_->ack(a.upto)) runlog::line("ignoring acknowledgement beyond last transport sequence");
}

void Instance::on_welcome_timeout(SessionState& s) {
  if (s.mode != SessionState::Mode::undecided) return;
  runlog::line("no welcome; using legacy delivery");
  // A deadline still set means runs are held over from a dropped session, which legacy delivery
  // cannot resume.
  if (deadline_) interrupt_and_clear();
  resumable_ = false;
  s.mode = SessionState::Mode::legacy;
  s.start = outbox_->acked();
  s.changed.notify_all();
}

void Instance::on_delivery(const contract::ServerMessage& m) {
  const auto& cid = m.receipt_id;
  if (cid) {
    if (auto seen = receipts_.find(*cid)) {
      // A repeated delivery is answered again, never carried out twice.
      receipts_.reply(cid, *seen);
      return;
    }
  }
  contract::Status status = contract::Status::invalid;
  // Once resumable, a command without a receipt id is refused as invalid and never reaches the
  // table.
  if (m.command && valid(*m.command) && !(resumable_ && !cid)) status = table_.handle(*m.command);
  if (status != contract::Status::ok) {
    runlog::line("command result: " + std::string(contract::variant_name(status)));
  }
  if (cid) receipts_.remember(*cid, status);
  receipts_.reply(cid, status);
}

}  // namespace morvalix::runner::transport::session
