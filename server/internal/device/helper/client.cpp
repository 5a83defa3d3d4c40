/*
 * Runs one helper process on behalf of many callers, starting it on the first call and replacing
 * it once it has died. A call first goes through ensure, which hands back the live process or, one
 * caller at a time behind the gate, waits out the back-off and has start launch a new one and
 * check its hello. Notifications flow the other way, from the process through State::publish into
 * each subscriber's bounded queue. State::mu guards the current process, the retry count and the
 * subscriber list, and is released before a process is closed or slept for. Close is final: later
 * calls fail.
 */
#include <algorithm>
#include <array>
#include <thread>

#include "common/jsonread/reader.h"
#include "common/log/log.h"
#include "server/internal/device/helper/helper.h"
#include "server/internal/device/helper/process.h"
#include "server/internal/device/model/model.h"
#include "server/internal/projects/exec.h"

namespace morvalix::device::helper {

namespace {

constexpr auto kCancelPoll = 50ms;
constexpr std::array<std::string_view, 3> kPassedOn{"deviceStateChanged", "surfaceChanged", "helperError"};

// Caps a wait at 50 ms or the context's deadline, whichever is sooner. Nothing notifies the
// condition variables when a context is cancelled, so waiters must wake by themselves and look
// again.
Context::Clock::time_point wait_limit(const Context& ctx) {
  auto until = Context::Clock::now() + kCancelPoll;
  if (auto d = ctx.deadline(); d && *d < until) until = *d;
  return until;
}

Error failed() { return model::make_error(model::kFailed); }

Result<void> real_sleep(const Context& ctx, Clock::time_point until) {
  for (;;) {
    if (auto e = ctx.err()) return fail(*e);
    auto now = Clock::now();
    if (now >= until) return {};
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, kCancelPoll));
  }
}

// Absent or null fields become zero or empty instead of failing here, so a hello without a pid is
// refused later, when start compares it with the child's.
Result<helper::Hello> read_hello(const json::Ordered& v) {
  jsonread::ObjectReader r(v, "hello", jsonread::Unknown::ignore);
  helper::Hello h;
  h.Protocol = r.get_or<std::int64_t>("protocol", 0, jsonread::Null::absent);
  h.PID = r.get_or<std::int64_t>("pid", 0, jsonread::Null::absent);
  h.Capabilities = r.get_or<jsonread::Strings>("capabilities", {}, jsonread::Null::absent);
  if (auto done = r.finish(); !done) return fail(done.error());
  return h;
}

}  // namespace

// Queued items are handed out before the closed flag is looked at, so a reader still gets what
// arrived before the close.
std::optional<Notification> NotificationQueue::Next(const Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!items_.empty()) {
      Notification n = std::move(items_.front());
      items_.pop_front();
      return n;
    }
    if (closed_ || ctx.done()) return std::nullopt;
    cv_.wait_until(lock, wait_limit(ctx));
  }
}

bool NotificationQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_ && items_.empty();
}

// False means closed or full, and the notification is not queued; publish answers it by closing
// the queue and dropping the subscriber.
bool NotificationQueue::offer(const Notification& n) {
  std::lock_guard lock(mu_);
  if (closed_ || items_.size() >= capacity_) return false;
  items_.push_back(n);
  cv_.notify_one();
  return true;
}

void NotificationQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

// Held by shared_ptr so that an unsubscribe function can keep a weak reference and outlive the
// client.
struct Client::State {
  Options opts;

  // The gate: one slot, held while the process is inspected, replaced or started.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool gate_held = false;

  std::mutex mu;
  std::shared_ptr<Process> current;
  bool closed = false;
  int failures = 0;
  Clock::time_point retry_at{};
  std::vector<std::shared_ptr<NotificationQueue>> subs;

  // Never waits on a subscriber: one whose queue is full is let go.
  void publish(const Notification& n) {
    if (std::find(kPassedOn.begin(), kPassedOn.end(), n.Method) == kPassedOn.end()) return;
    std::lock_guard lock(mu);
    // Queue locks are taken while mu is held, here and in Close; code holding a queue's lock must
    // therefore not reach for mu.
    std::erase_if(subs, [&](const std::shared_ptr<NotificationQueue>& q) {
      if (q->offer(n)) return false;
      q->close();
      return true;
    });
  }
};

Client::Client(Options opts) : s_(std::make_shared<State>()) {
  if (!opts.Resolve) opts.Resolve = [] { return Find(); };
  if (!opts.Command) {
    opts.Command = [](const std::string& path) {
      return helper::Command{path, {}, projects::current_environment()};
    };
  }
  if (!opts.Logger) {
    // The chunk is data: the log quotes and escapes it, never splits it.
    opts.Logger = [](std::string_view chunk) { log::info("tessdrive", {{"stderr", chunk}}); };
  }
  if (!opts.Now) opts.Now = [] { return Clock::now(); };
  if (!opts.SleepUntil) opts.SleepUntil = real_sleep;
  s_->opts = std::move(opts);
}

Client::~Client() { Close(); }

Result<void> Client::Call(const Context& ctx, std::string_view method, const json::Value& params,
                          const ResultSink& result) {
  auto p = ensure(ctx);
  if (!p) return fail(p.error());
  return (*p)->call(ctx, method, params, result);
}

Result<helper::Hello> Client::Hello(const Context& ctx) {
  auto p = ensure(ctx);
  if (!p) return fail(p.error());
  return (*p)->hello;
}

// Returns a process whose handshake is done, or the reason there is none. Cancellation is noticed
// at the gate and passed on to the back-off and the handshake.
Result<std::shared_ptr<Process>> Client::ensure(const Context& ctx) {
  if (auto e = ctx.err()) return fail(*e);
  auto& s = *s_;
  {
    // A live process is used at once: the gate only serialises replacing
    // one, and 128 callers passing it in turn cost more than their requests.
    // One still shaking hands is current already but not yet ready.
    std::lock_guard lock(s.mu);
    if (s.closed) return fail(failed());
    if (s.current && s.current->ready() && !s.current->dead()) return s.current;
  }
  {
    std::unique_lock gate(s.gate_mu);
    while (s.gate_held) {
      if (auto e = ctx.err()) return fail(*e);
      s.gate_cv.wait_until(gate, wait_limit(ctx));
    }
    s.gate_held = true;
  }
  // Frees the slot on every way out below, failures included; a slot left held would block each
  // later replacement.
  struct Release {
    State& s;
    ~Release() {
      std::lock_guard gate(s.gate_mu);
      s.gate_held = false;
      s.gate_cv.notify_one();
    }
  } release{s};

  std::shared_ptr<Process> cur;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return fail(failed());
    cur = s.current;
  }
  // Callers that queued at the gate usually end here, with the process the previous holder
  // started. The handshake runs with the gate held, so none is seen halfway through it.
  if (cur && !cur->dead()) return cur;
  if (cur) {
    cur->close();
    schedule_retry(cur->started());
    std::lock_guard lock(s.mu);
    // Close may have taken the process away while mu was free, hence the comparison.
    if (s.current == cur) s.current.reset();
  }
  Clock::time_point until;
  {
    std::lock_guard lock(s.mu);
    until = s.retry_at;
  }
  // The gate stays held during the wait, so others queue behind this caller. Giving up here does
  // not count as a failed start.
  if (auto slept = s.opts.SleepUntil(ctx, until); !slept) return fail(slept.error());
  auto p = start(ctx);
  if (!p) {
    schedule_retry(s.opts.Now());
    return fail(p.error());
  }
  {
    // Close may have run during the start; a process that came up too late is closed here, not
    // handed out.
    std::lock_guard lock(s.mu);
    if (!s.closed) {
      s.current = *p;
      return p;
    }
  }
  (*p)->close();
  return fail(failed());
}

// Doubles the delay with each failure in a row: a third one waits Backoff * 4. A run longer than
// kHealthyRun clears the count first, so the next delay is the base again. The cap on failures
// also bounds the shift.
void Client::schedule_retry(Clock::time_point since) {
  auto& s = *s_;
  std::lock_guard lock(s.mu);
  const auto now = s.opts.Now();
  if (now - since > kHealthyRun) s.failures = 0;
  s.failures = std::min(s.failures + 1, kMaxFailures);
  auto delay = s.opts.Backoff * (1 << (s.failures - 1));
  s.retry_at = now + std::min<Clock::duration>(delay, kBackoffMax);
}

Result<std::shared_ptr<Process>> Client::start(const Context& ctx) {
  auto& s = *s_;
  auto path = s.opts.Resolve();
  if (!path) return fail(path.error());
  // Never a path the working folder would complete.
  if (path->empty() || path->front() != '/') return fail(model::make_error(model::kHelperMissing));
  // The reader's fan-out: the client outlives every process, which it closes.
  auto started = Process::Start(
      s.opts.Command(*path), s.opts.Logger, [state = s_.get()](Notification n) { state->publish(n); }, s.opts.Now());
  if (!started) return fail(started.error());
  auto p = std::move(*started);
  bool kept = false;
  {
    // Current before the handshake, so that Close stops one still shaking hands.
    std::lock_guard lock(s.mu);
    if (!s.closed) {
      s.current = p;
      kept = true;
    }
  }
  if (!kept) {
    p->close();
    return fail(failed());
  }
  // Filled by the sink below and copied to the process only once protocol and pid have been
  // checked.
  helper::Hello hello;
  auto answered = p->call(ctx.with_timeout(s.opts.HelloLimit), "hello", json::Value(),
                          [&](const json::Ordered* result) -> Result<void> {
                            if (result == nullptr) return fail(failed());
                            auto h = read_hello(*result);
                            if (!h) return fail(h.error());
                            hello = std::move(*h);
                            return {};
                          });
  if (!answered) {
    p->close();
    return fail(answered.error());
  }
  if (hello.Protocol != kProtocol || hello.PID != p->pid()) {
    log::warn("tessdrive hello refused", {{"protocol", hello.Protocol}, {"pid", hello.PID}, {"child", p->pid()}});
    p->close();
    return fail(failed());
  }
  // Stored before mark_ready, since Client::Hello reads it without a lock as soon as the process
  // counts as ready.
  p->hello = std::move(hello);
  p->mark_ready();
  return p;
}

Subscription Client::Subscribe() {
  auto q = std::make_shared<NotificationQueue>();
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed) {
      q->close();
    } else {
      s_->subs.push_back(q);
    }
  }
  std::weak_ptr<State> weak = s_;
  return Subscription{q, [weak, q] {
                        auto s = weak.lock();
                        if (!s) return;
                        std::lock_guard lock(s->mu);
                        // Closes the queue only if it was still listed, so a second call does
                        // nothing.
                        if (std::erase(s->subs, q) > 0) q->close();
                      }};
}

void Client::Close() {
  std::shared_ptr<Process> cur;
  {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    for (auto& q : s_->subs) q->close();
    s_->subs.clear();
    cur = std::move(s_->current);
  }
  // Closed outside mu, which publish needs for any notification still on its way.
  if (cur) cur->close();
}

}  // namespace morvalix::device::helper
