#include <algorithm>
#include <array>
#include <variant>

#include "common/ids/ids.h"
#include "common/jsonread/parse.h"
#include "common/jsonread/reader.h"
#include "common/threads/threads.h"
#include "server/internal/browser/nativehost/peer.h"

namespace morvalix::browser::nativehost {

namespace {

// A cancel function has no waitable signal: a waiting call looks at its
// context at least this often.
constexpr auto kCancelPoll = 50ms;

// A fresh request id: 26 characters of the base32 alphabet from the
// kernel's random source, drawn in blocks, since a system call per call
// was a measurable part of a call's cost.
std::string request_id() {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  constexpr std::size_t kLength = 26;
  constexpr std::size_t kBlock = kLength * 64;
  thread_local std::array<unsigned char, kBlock> pool;
  thread_local std::size_t used = kBlock;
  if (used == kBlock) {
    if (!ids::random_bytes(pool)) return ids::newID();
    used = 0;
  }
  std::string id(kLength, 'A');
  for (std::size_t i = 0; i < kLength; ++i) id[i] = kAlphabet[pool[used + i] & 31];
  used += kLength;
  return id;
}

}  // namespace

Error CodeError(const std::string& code) {
  static const Sentinel* const known[] = {&ErrHostDisconnected,  &ErrProtocol,         &ErrQueueFull,
                                          &ErrAdmissionStale,    &ErrAdmissionRequired, &ErrCommandForbidden,
                                          &ErrControlStale,      &ErrScreenshotFailed,  &ErrInvalidRequest,
                                          &model::ErrNotFound,   &model::ErrNotOwner,   &model::ErrCrashed};
  for (const Sentinel* s : known) {
    if (s->text == code) return Error(*s);
  }
  return Error(code);
}

// One call's reply queue of one slot. A plain condition variable: the
// stop-aware kind takes a lock of its own to notify, which the woken caller
// then contended for with the reader, a futex round on both sides per call.
// A semaphore in its place (libstdc++'s, whose timed wait sleeps in growing
// steps) made one call some 70 us longer.
struct peerConn::Slot : Wakeable {
  void wake() override { cv.notify_one(); }

  std::mutex mu;
  std::condition_variable cv;
  std::optional<wire::Response> reply;
  bool failed = false;
  bool stopped = false;

  // Woken after the unlock, the caller does not wait for the lock again.
  template <class F>
  void end(F&& set) {
    {
      std::lock_guard lock(mu);
      set(*this);
    }
    cv.notify_one();
  }
};

Waker::Waker() : thread_([this] { run(); }) {}

bool Waker::take(std::shared_ptr<Wakeable> w, bool burst) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (stopped_ || (!awake_ && !burst)) return false;
    start = !std::exchange(awake_, true);
    queue_.push_back(std::move(w));
    queued_.store(true, std::memory_order_release);
  }
  if (start) cv_.notify_one();
  return true;
}

void Waker::run() {
  threads::name_this_thread("native-wake");
  using Clock = std::chrono::steady_clock;
  std::vector<std::shared_ptr<Wakeable>> batch;
  auto last = Clock::now();
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopped_) return;
      if (Clock::now() - last < kSpin) {
        lock.unlock();
        // Yielding: the callers just woken may want this core.
        while (!queued_.load(std::memory_order_acquire) && Clock::now() - last < kSpin) std::this_thread::yield();
        lock.lock();
        continue;
      }
      awake_ = false;
      cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      awake_ = true;
      continue;
    }
    batch.swap(queue_);
    queued_.store(false, std::memory_order_relaxed);
    lock.unlock();
    for (auto& w : batch) w->wake();
    batch.clear();
    last = Clock::now();
    lock.lock();
  }
}

void Waker::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_one();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

peerConn::peerConn(std::function<void()> shut, std::function<void()> write, std::shared_ptr<Waker> waker)
    : shut_(std::move(shut)), write_(std::move(write)), waker_(std::move(waker)) {}

peerConn::Offered peerConn::offer(Frame f) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (done()) return Offered::done;
    if (out_.size() >= kOutboundQueue) return Offered::full;
    out_.push_back(std::move(f));
    start = writable_ && !std::exchange(writing_, true);
  }
  if (start) write_();
  return Offered::accepted;
}

bool peerConn::writable() {
  std::lock_guard lock(mu_);
  writable_ = true;
  if (out_.empty() || writing_) return false;
  writing_ = true;
  return true;
}

std::optional<Frame> peerConn::next() {
  std::lock_guard lock(mu_);
  while (!out_.empty() && !done()) {
    Frame f = std::move(out_.front());
    out_.pop_front();
    if (!f.request.empty() && !pending_.contains(f.request)) continue;
    f.more = !out_.empty();
    return f;
  }
  writing_ = false;
  return std::nullopt;
}

Result<std::string> peerConn::call(const Context& ctx, wire::Request req, std::stop_token also) {
  if (auto e = ctx.err()) return morvalix::fail(*e);
  if (also.stop_requested()) return morvalix::fail(ErrCanceled);
  const Context c = ctx.with_timeout(kCallTimeout);
  req.id = request_id();
  const std::string id = req.id;
  auto slot = std::make_shared<Slot>();
  std::string text = wire::encode(req);
  // One turn of the lock enters the call and queues its frame: every
  // caller contends for it at every call.
  bool start = false;
  {
    std::unique_lock lock(mu_);
    if (done()) return morvalix::fail(ErrHostDisconnected);
    if (pending_.size() >= kMaxPending || out_.size() >= kOutboundQueue) {
      lock.unlock();
      fail();
      return morvalix::fail(ErrQueueFull);
    }
    pending_.emplace(id, slot);
    out_.push_back(Frame{std::move(text), id});
    start = writable_ && !std::exchange(writing_, true);
  }
  if (start) write_();
  auto forget = [&] {
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(id); it != pending_.end() && it->second == slot) pending_.erase(it);
  };

  std::optional<wire::Response> reply;
  bool failed = false;
  bool stopped = false;
  {
    // The guest's end wakes the wait at once, and counts as the call's
    // context ending.
    std::stop_callback on_stop(also, [&slot] { slot->end([](Slot& s) { s.stopped = true; }); });
    std::unique_lock lock(slot->mu);
    for (;;) {
      if (slot->reply || slot->failed || slot->stopped || c.done()) break;
      auto until = Context::Clock::now() + kCancelPoll;
      if (auto d = c.deadline(); d && *d < until) until = *d;
      slot->cv.wait_until(lock, until);
    }
    reply = std::move(slot->reply);
    failed = slot->failed;
    stopped = slot->stopped || also.stop_requested();
  }
  const bool replied = reply.has_value();
  // A reply or the peer's end took the id out already.
  if (!replied && !failed) forget();

  Result<std::string> out = morvalix::fail(ErrHostDisconnected);
  const bool gave_up = c.done() || stopped;
  if (auto e = c.err()) {
    out = morvalix::fail(*e);
  } else if (stopped) {
    out = morvalix::fail(ErrCanceled);
  } else if (failed || done()) {
    out = morvalix::fail(ErrHostDisconnected);
  } else if (replied) {
    if (reply->error) {
      out = morvalix::fail(CodeError(reply->error->code));
    } else {
      out = std::move(reply->result).value_or("");
    }
  }
  // The desktop may stop what it started for a call nobody waits for.
  if (gave_up && !done()) {
    if (offer(Frame{wire::encode(wire::Cancel{.id = id}), {}}) == Offered::full) fail();
  }
  return out;
}

void peerConn::deliver(wire::Response r) {
  std::shared_ptr<Slot> slot;
  bool burst = false;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(r.id);
    // Late, cancelled or unknown: nobody waits for it.
    if (it == pending_.end()) return;
    slot = std::move(it->second);
    pending_.erase(it);
    // Other calls wait: their replies follow this one.
    burst = !pending_.empty();
  }
  {
    std::lock_guard lock(slot->mu);
    slot->reply = std::move(r);
  }
  if (waker_ && waker_->take(slot, burst)) return;
  slot->wake();
}

bool peerConn::receive(std::string_view text) {
  auto frame = wire::read_outgoing(text);
  if (!frame) return false;
  if (auto* ev = std::get_if<wire::Event>(&*frame)) return event(*ev);
  auto* r = std::get_if<wire::Response>(&*frame);
  if (!r || r->id.empty()) return false;
  const bool has_result = r->result && !r->result->empty();
  if (r->error) {
    if (r->error->code.empty() || has_result) return false;
  } else if (!has_result || r->result->front() != '{') {
    return false;
  }
  deliver(std::move(*r));
  return true;
}

bool peerConn::event(const wire::Event& ev) {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(mu_);
    auto it = guests_.find(ev.guest_id);
    if (it == guests_.end()) return true;
    conn = it->second;
    if (ev.method == kEventClosed) guests_.erase(it);
  }
  if (ev.method == kEventClosed) {
    conn->terminate(Event{std::string(kEventClosed), json::Value::object()});
    return true;
  }
  if (ev.method == kEventUserInput) {
    auto params = jsonread::parse(ev.params.empty() ? std::string_view("null") : std::string_view(ev.params));
    if (!params || !params->is_object()) return false;
    jsonread::ObjectReader r(*params, "user input", jsonread::Unknown::ignore);
    const auto revision = r.req<std::uint64_t>("revision");
    const auto input_type = r.req<std::string>("input_type");
    if (!r.finish() || revision == 0 || input_type.empty()) return false;
    return conn->user_input(revision, input_type);
  }
  auto known = CatalogueEvent(ev.method, ev.params);
  if (!known) return true;
  if (known->method == kEventCrashed) {
    conn->terminate(std::move(*known));
    return true;
  }
  return conn->offer(std::move(*known));
}

void peerConn::add_guest(const std::shared_ptr<Connection>& c) {
  {
    std::lock_guard lock(mu_);
    if (!done()) {
      guests_[c->NativeGuestID()] = c;
      return;
    }
  }
  c->terminate(Event{std::string(kEventCrashed), json::Value::object()});
}

void peerConn::remove_guest(const Connection& c) {
  std::lock_guard lock(mu_);
  auto it = guests_.find(c.NativeGuestID());
  if (it != guests_.end() && it->second.get() == &c) guests_.erase(it);
}

bool peerConn::holds(const std::string& project) const {
  std::vector<std::shared_ptr<Connection>> guests;
  {
    std::lock_guard lock(mu_);
    if (done()) return false;
    for (const auto& [id, c] : guests_) {
      if (c->Project() == project) guests.push_back(c);
    }
  }
  return std::any_of(guests.begin(), guests.end(), [](const auto& c) { return !c->Ended(); });
}

void peerConn::fail() {
  std::call_once(failed_, [this] {
    std::unordered_map<std::string, std::shared_ptr<Slot>> pending;
    std::map<std::string, std::shared_ptr<Connection>> guests;
    {
      std::lock_guard lock(mu_);
      done_.store(true, std::memory_order_release);
      pending.swap(pending_);
      guests.swap(guests_);
      out_.clear();
    }
    shut_();
    for (auto& [id, slot] : pending) slot->end([](Slot& s) { s.failed = true; });
    for (auto& [id, conn] : guests) conn->terminate(Event{std::string(kEventCrashed), json::Value::object()});
  });
}

}  // namespace morvalix::browser::nativehost
