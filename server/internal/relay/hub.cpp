#include "server/internal/relay/hub.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/contract/payloads.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/threads/threads.h"
#include "common/time/time.h"
#include "server/internal/httpapi/server/upgrade.h"

namespace morvalix::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kWriteTimeout = 10s;
constexpr auto kRecoveryRetry = 1s;
constexpr auto kCloseTimeout = 5s;
constexpr auto kQueueFullPoll = 10ms;
constexpr auto kCloseWait = 10s;
// The error a one-off task's result carries when its command was refused by
// the runner or expired without a receipt.
constexpr std::string_view kTaskInvalid = "runner_command_invalid";
constexpr std::string_view kTaskExpired = "runner_command_expired";

// A one-shot signal that any thread may wait for.
class Signal {
 public:
  void fire() {
    {
      std::lock_guard lock(mu_);
      fired_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return fired_; });
  }
  bool wait_for(SteadyClock::duration d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return fired_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// One message of the runner: a decoded frame, or the head of one whose content
// does not decode (`refused` says why), to be counted and given up on like a
// frame its handler refuses.
struct Received {
  contract::InboundFrame frame;
  std::string refused;
  std::string event_text;  // of a refused event frame
};

// Received frames of one connection, in arrival order, bounded.
class FrameQueue {
 public:
  explicit FrameQueue(std::size_t capacity) : capacity_(capacity) {}
  // False when full; the frame is left untouched then.
  bool try_push(Received& f) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return true;  // nobody takes frames any more
      if (q_.size() >= capacity_) return false;
      q_.push_back(std::move(f));
    }
    cv_.notify_one();
    return true;
  }
  std::optional<Received> pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    auto f = std::move(q_.front());
    q_.pop_front();
    return f;
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Received> q_;
  std::size_t capacity_;
  bool closed_ = false;
};

// A worker thread for timer steps that take the life mutex and call hooks,
// which may block: never on the clock's own thread.
class Tasks {
 public:
  Tasks() : thread_([this] { loop(); }) {}
  ~Tasks() { stop(); }
  // Drops what is queued and joins the worker; later posts are dropped too.
  // Never on the worker itself: its steps hold no owning reference to the
  // hub, so the last one is never let go there.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      q_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !q_.empty(); });
      if (stop_) return;
      auto fn = std::move(q_.front());
      q_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

// One runner process as the server knows it; outlives its connections
// within the grace period. Guarded by the life mutex.
struct Instance {
  std::string id;
  contract::AppliedSequence applied;
  bool connected = false;
  bool resumable = true;
  delivery::Grace grace;
  std::shared_ptr<delivery::Commands> commands;
  // The tseq whose handling keeps failing, and how often it failed.
  std::uint64_t failing_tseq = 0;
  int failures = 0;

  Instance(std::string i, std::shared_ptr<delivery::Clock> clock, delivery::Duration grace_period)
      : id(std::move(i)), grace(std::move(clock), grace_period) {}
};

// One accepted WebSocket. Members marked "strand" are touched only on the
// connection's executor; "life" under the hub's life mutex.
struct Conn : std::enable_shared_from_this<Conn> {
  using Stream = websocket::stream<beast::tcp_stream>;

  Conn(std::shared_ptr<httpserver::HijackedConnection> h, std::size_t capacity)
      : hc(std::move(h)),
        ws(std::move(hc->stream)),
        ex(ws.get_executor()),
        frames(capacity),
        done(std::make_shared<Signal>()),
        wake_session(ex),
        heartbeat_timer(ex) {
    wake_session.expires_at(asio::steady_timer::time_point::max());
  }
  std::shared_ptr<httpserver::HijackedConnection> hc;
  Stream ws;
  asio::any_io_executor ex;
  FrameQueue frames;
  std::shared_ptr<Signal> done;      // the frame processor finished
  std::shared_ptr<Signal> previous;  // done of the connection accepted before this one

  // life
  std::shared_ptr<Instance> instance;
  std::shared_ptr<delivery::Ack> ack;
  bool writer_started = false;

  // strand
  struct Out {
    std::string text;
    std::function<void(bool)> done;
  };
  std::deque<Out> out;
  bool writing = false;
  bool dead = false;
  std::set<std::string> written;
  std::shared_ptr<delivery::Commands> writer_commands;
  bool pong_seen = false;
  // The reader waits for room in the frame queue, so it reads nothing (pongs
  // included); held_since_ping: it did at some time since the last ping.
  bool reader_held = false;
  bool held_since_ping = false;
  bool ended = false;
  bool processor_done = false;
  bool heartbeat_done = false;
  asio::steady_timer wake_session;
  asio::steady_timer heartbeat_timer;

  // Closes the socket at once, without a closing handshake. Any thread.
  void close_now() {
    asio::post(ex, [self = shared_from_this()] { self->shut(); });
  }
  // strand
  void shut() {
    dead = true;
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws).socket();
    if (sock.is_open()) {
      sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      sock.close(ec);
    }
  }

  // Writes one message (a frame or an ack) after those queued before it.
  void send(std::string text, std::function<void(bool)> done_cb) {
    asio::post(ex, [self = shared_from_this(), text = std::move(text), done_cb = std::move(done_cb)]() mutable {
      self->enqueue(std::move(text), std::move(done_cb));
    });
  }
  // Writes and waits for the write (at most kWriteTimeout).
  bool send_wait(std::string text) {
    auto p = std::make_shared<std::promise<bool>>();
    auto fut = p->get_future();
    send(std::move(text), [p](bool ok) { p->set_value(ok); });
    if (fut.wait_for(kWriteTimeout + 1s) != std::future_status::ready) return false;
    return fut.get();
  }
  // strand
  void enqueue(std::string text, std::function<void(bool)> done_cb) {
    if (dead) {
      if (done_cb) done_cb(false);
      return;
    }
    out.push_back({std::move(text), std::move(done_cb)});
    if (!writing) {
      writing = true;
      asio::co_spawn(ex, drain(shared_from_this()), asio::detached);
    }
  }
  static asio::awaitable<void> drain(std::shared_ptr<Conn> self) {
    while (!self->out.empty()) {
      Out m = std::move(self->out.front());
      self->out.pop_front();
      if (self->dead) {
        if (m.done) m.done(false);
        continue;
      }
      asio::steady_timer guard(self->ex);
      guard.expires_after(kWriteTimeout);
      guard.async_wait([w = std::weak_ptr<Conn>(self)](beast::error_code ec) {
        if (auto s = w.lock(); s && !ec) s->shut();
      });
      self->ws.text(true);
      auto [ec, n] = co_await self->ws.async_write(asio::buffer(m.text), asio::as_tuple(asio::use_awaitable));
      guard.cancel();
      if (ec) self->shut();
      if (m.done) m.done(!ec);
    }
    self->writing = false;
  }

  // Command writer: writes each pending command once on this connection.
  // Any thread; the work happens on the strand.
  void wake() {
    asio::post(ex, [self = shared_from_this()] { self->write_commands(); });
  }
  // strand
  void write_commands() {
    if (!writer_commands || dead) return;
    std::set<std::string> now;
    for (auto& c : writer_commands->List()) {
      now.insert(c.cid);
      if (written.contains(c.cid)) continue;
      enqueue(c.text, [w = std::weak_ptr<Conn>(shared_from_this())](bool ok) {
        if (auto s = w.lock(); s && !ok) s->close_now();
      });
    }
    written = std::move(now);
  }

  // strand
  void notify_session() { wake_session.cancel(); }
};

struct Hub::Impl : std::enable_shared_from_this<Hub::Impl> {
  Impl(Handlers h, Options o) : h(std::move(h)), opts(std::move(o)) {
    if (!opts.Clock) opts.Clock = delivery::WallClock();
    auto dflt = [](delivery::Duration& d, delivery::Duration v) {
      if (d <= delivery::Duration::zero()) d = v;
    };
    dflt(opts.GracePeriod, 90s);
    if (opts.QueueCapacity == 0) opts.QueueCapacity = 4096;
    dflt(opts.SlowHandler, 5s);
    dflt(opts.StuckHandler, 10s);
    dflt(opts.StuckEvery, 30s);
    dflt(opts.PingEvery, 10s);
    dflt(opts.PingTimeout, 5s);
    if (opts.MaxFrameAttempts <= 0) opts.MaxFrameAttempts = 5;
    dflt(opts.CommandLifetime, delivery::kCommandLifetime);
    watchdog = std::thread([this] { watch_loop(); });
  }
  // Runs on whichever thread lets the hub go last: the owner's, or a network
  // thread ending a session; never on one of the hub's own threads, which
  // hold no owning reference to it.
  ~Impl() {
    stop_processors();
    tasks.stop();
    {
      std::lock_guard lock(watch_mu);
      watch_stop = true;
    }
    watch_cv.notify_all();
    watchdog.join();
  }

  Handlers h;
  Options opts;

  std::mutex life_mu;
  std::shared_ptr<Instance> instance;  // life
  bool closed = false;                 // life
  bool recovery_expired = false;       // life
  bool recovering = false;             // life
  std::optional<delivery::Grace> recovery;  // life

  mutable std::mutex mu;
  std::shared_ptr<Conn> current;  // mu: published after its hello
  std::weak_ptr<Conn> last;       // mu: accepted most recently
  std::optional<contract::Version> version;    // mu
  std::vector<contract::Provider> providers;   // mu
  std::vector<std::shared_ptr<Signal>> waiters;  // mu

  Tasks tasks;

  // The frame processors, one thread per connection, and every connection
  // not yet ended, so Close can stop them before the network they post to
  // goes away.
  threads::ThreadSet processors;
  std::vector<std::weak_ptr<Conn>> conns;  // mu

  // The stuck watch: at most one frame is handled at a time (life mutex).
  std::mutex watch_mu;
  std::condition_variable watch_cv;
  bool watch_stop = false;
  bool watch_active = false;
  std::uint64_t watch_gen = 0;
  SteadyClock::time_point watch_start;
  std::string watch_kind, watch_type, watch_run;
  std::thread watchdog;

  // Ends every frame queue, so each processor finishes what it holds, and
  // joins them. A hook that hangs holds this up: it is said once, and the
  // wait goes on, since the hook still uses what the caller is about to free.
  void stop_processors() {
    std::vector<std::shared_ptr<Conn>> open;
    {
      std::lock_guard lock(mu);
      for (auto& w : conns) {
        if (auto c = w.lock()) open.push_back(std::move(c));
      }
    }
    // Frames still queued would only fail with "relay closed" now.
    for (auto& c : open) c->frames.close();
    open.clear();
    if (!processors.wait_for(kCloseWait)) {
      log::warn("runner relay closed with frame handling still running", {{"processors", processors.running()}});
    }
    processors.join();
  }

  // ---- connections ----

  void accept(std::unique_ptr<http::Hijacked> taken) {
    std::shared_ptr<httpserver::HijackedConnection> hc(static_cast<httpserver::HijackedConnection*>(taken.release()));
    auto ex = hc->stream.get_executor();
    asio::co_spawn(ex, session(shared_from_this(), std::move(hc)), asio::detached);
  }

  static asio::awaitable<void> session(std::shared_ptr<Impl> self,
                                       std::shared_ptr<httpserver::HijackedConnection> hc) {
    auto c = std::make_shared<Conn>(hc, self->opts.QueueCapacity);
    {
      auto [ec] = co_await c->ws.async_accept(hc->request, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
    c->ws.read_message_max(contract::kMaxFrameBytes);
    c->ws.control_callback([w = std::weak_ptr<Conn>(c)](websocket::frame_type kind, std::string_view) {
      if (auto s = w.lock(); s && kind == websocket::frame_type::pong) s->pong_seen = true;
    });
    self->swap(c);
    std::stop_callback on_stop(hc->stop, [c] { c->close_now(); });

    // The hub joins its processors before it goes, so they need no owning
    // reference to it (one would let the hub end on a processor's thread).
    self->processors.start([hub = self.get(), c](std::stop_token) { hub->process(c); });
    asio::co_spawn(c->ex, self->heartbeat(c), asio::detached);

    co_await self->read_loop(c);

    self->clear_if(c);
    c->ended = true;
    c->heartbeat_timer.cancel();
    c->shut();
    c->frames.close();
    while (!(c->processor_done && c->heartbeat_done)) {
      co_await c->wake_session.async_wait(asio::as_tuple(asio::use_awaitable));
      c->wake_session.expires_at(asio::steady_timer::time_point::max());
    }
    // The processor has posted its last step; the hub joins its thread.
  }

  asio::awaitable<void> read_loop(std::shared_ptr<Conn> c) {
    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await c->ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto text = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      Received f;
      if (auto decoded = contract::decode_inbound(text)) {
        f.frame = std::move(*decoded);
      } else if (auto head = contract::decode_frame_head(text)) {
        // The frame reads but its content never will: no store can take it,
        // so it goes the way of a refused frame instead of ending every link.
        f.frame.kind = std::move(head->kind);
        f.frame.tseq = head->tseq;
        f.refused = decoded.error().message();
        f.event_text = std::move(head->event);
      } else {
        co_await close_invalid(c);
        co_return;
      }
      if (!c->frames.try_push(f)) {
        log::warn("runner frame queue full", {{"capacity", c->frames.capacity()}});
        asio::steady_timer t(c->ex);
        c->reader_held = true;
        c->held_since_ping = true;
        while (!c->dead && !c->frames.try_push(f)) {
          t.expires_after(kQueueFullPoll);
          co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        c->reader_held = false;
        if (c->dead) co_return;
      }
    }
  }

  // A message that is not a runner frame ends the link with 1007.
  static asio::awaitable<void> close_invalid(std::shared_ptr<Conn> c) {
    asio::steady_timer guard(c->ex);
    guard.expires_after(kCloseTimeout);
    guard.async_wait([w = std::weak_ptr<Conn>(c)](beast::error_code ec) {
      if (auto s = w.lock(); s && !ec) s->shut();
    });
    co_await c->ws.async_close(websocket::close_reason(websocket::close_code::bad_payload, "failed to unmarshal JSON"),
                               asio::as_tuple(asio::use_awaitable));
    guard.cancel();
  }

  asio::awaitable<void> heartbeat(std::shared_ptr<Conn> c) {
    for (;;) {
      c->heartbeat_timer.expires_after(opts.PingEvery);
      co_await c->heartbeat_timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (c->ended || c->dead) break;
      c->pong_seen = false;
      c->held_since_ping = c->reader_held;
      auto [ec] = co_await c->ws.async_ping({}, asio::as_tuple(asio::use_awaitable));
      if (c->ended || c->dead) break;
      if (ec) {
        log::warn("runner ping failed", {{"err", ec.message()}});
        c->shut();
        break;
      }
      c->heartbeat_timer.expires_after(opts.PingTimeout);
      co_await c->heartbeat_timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (c->ended || c->dead) break;
      // A pong behind frames the reader could not take yet is no sign of a
      // dead peer: the link is busy, not gone. The next round asks again.
      if (!c->pong_seen && (c->reader_held || c->held_since_ping)) continue;
      if (!c->pong_seen) {
        // A runner that stops answering is gone; its frames come again on
        // its next connection.
        log::warn("runner ping failed", {{"err", "no pong"}});
        c->shut();
        break;
      }
    }
    c->heartbeat_done = true;
    c->notify_session();
  }

  void swap(const std::shared_ptr<Conn>& c) {
    std::shared_ptr<Conn> prev;
    {
      std::lock_guard lock(mu);
      prev = last.lock();
      if (prev) c->previous = prev->done;
      last = c;
      std::erase_if(conns, [](const auto& w) { return w.expired(); });
      conns.push_back(c);
    }
    if (prev) prev->close_now();
  }

  void clear_if(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu);
    if (current == c) {
      current.reset();
      providers.clear();
      version.reset();
    }
  }

  // The frame processor of one connection (its own thread).
  void process(std::shared_ptr<Conn> c) {
    if (c->previous) c->previous->wait();
    bool failed = false;
    while (auto f = c->frames.pop()) {
      if (failed) continue;
      auto r = deliver(c, *f);
      if (!r) {
        log::error("runner frame failed", {{"kind", f->frame.kind}, {"err", r.error()}});
        c->close_now();
        failed = true;
      }
    }
    clear_if(c);
    disconnected(c);
    c->done->fire();
    asio::post(c->ex, [c] {
      c->processor_done = true;
      c->notify_session();
    });
  }

  // ---- delivery of one frame ----

  Result<void> deliver(const std::shared_ptr<Conn>& c, const Received& received) {
    const contract::InboundFrame& f = received.frame;
    std::lock_guard life(life_mu);
    if (closed) return fail(ErrClosed);
    if (f.kind == "hello" && received.refused.empty()) return hello(c, f);
    if (!c->instance) return fail(ErrHelloFirst);
    auto inst = c->instance;
    auto check = inst->applied.check(f.tseq);
    if (!check) return fail(check.error());
    if (*check == contract::AppliedSequence::Check::duplicate) {
      c->ack->Applied(inst->applied.highest());
      return {};
    }
    if (f.kind == "cmd.ack" && received.refused.empty()) {
      receipt(inst, f);
    } else if (auto r = received.refused.empty() ? handle(f) : fail(Error(received.refused).also(ErrFrameRefused));
               !r) {
      // Storage or bus trouble is not the frame's fault: acknowledging it
      // would lose it (a lost terminal event leaves its thread busy for
      // good), so it stays in the runner's outbox and comes again on the
      // next connection, however often that takes.
      if (!r.error().is(ErrFrameRefused)) return r;
      if (inst->failing_tseq != f.tseq) {
        inst->failing_tseq = f.tseq;
        inst->failures = 0;
      }
      if (++inst->failures < opts.MaxFrameAttempts) return r;
      // A frame no handler will ever take would come back on every
      // reconnect and hold up everything behind it: give up on it, loudly.
      log::error("runner frame dead letter",
                 {{"kind", f.kind}, {"tseq", f.tseq}, {"attempts", inst->failures}, {"err", r.error()}});
      if (f.kind == "event") keep_outcome(received);
    }
    inst->failures = 0;
    inst->applied.applied(f.tseq);
    c->ack->Applied(f.tseq);
    return {};
  }

  Result<void> hello(const std::shared_ptr<Conn>& c, const contract::InboundFrame& f) {
    std::optional<std::string> attached;
    if (c->instance) attached = c->instance->id;
    if (auto ok = contract::check_hello(f, attached); !ok) return ok;
    bool resumed = true;
    if (!c->instance) {
      auto a = attach(c, f);
      if (!a) return fail(a.error());
      resumed = *a;
    }
    if (h.RunsToCancel) {
      // Queued before the welcome, so the writer sends them first.
      for (const auto& id : h.RunsToCancel()) {
        auto text = contract::encode_command(contract::RunCancel{"", id});
        if (!text) continue;
        if (auto added = c->instance->commands->Add(*text); !added) {
          log::warn("cancel run ended at resume", {{"run", id}, {"err", added.error()}});
        }
      }
    }
    auto welcome = contract::encode_welcome({f.instance_id, resumed, c->instance->applied.highest()});
    if (!c->send_wait(std::move(welcome))) return fail("write welcome: connection closed or timed out");
    if (!c->writer_started) {
      c->writer_started = true;
      asio::post(c->ex, [c, cmds = c->instance->commands] { c->writer_commands = cmds; });
    }
    {
      std::lock_guard lock(mu);
      current = c;
    }
    c->wake();
    return handle(f);
  }

  Result<bool> attach(const std::shared_ptr<Conn>& c, const contract::InboundFrame& f) {
    bool resumed = false;
    if (instance && instance->id == f.instance_id && instance->resumable) {
      resumed = true;
    } else {
      if (instance && instance->resumable) lose(instance);
      auto r = resume_recovery(f.resume);
      if (!r) return fail(r.error());
      resumed = *r;
      auto inst = std::make_shared<Instance>(f.instance_id, opts.Clock, opts.GracePeriod);
      std::weak_ptr<Impl> self = weak_from_this();
      std::weak_ptr<Instance> wi = inst;
      inst->commands = delivery::Commands::New(
          opts.Clock,
          [self, wi](const Command& cmd) {
            if (auto s = self.lock()) {
              s->tasks.post([self, wi, cmd] {
                if (auto s2 = self.lock()) s2->command_failed(wi.lock(), cmd);
              });
            }
          },
          opts.CommandLifetime);
      instance = inst;
    }
    instance->connected = true;
    instance->grace.Stop();
    c->instance = instance;
    std::weak_ptr<Conn> wc = c;
    c->ack = delivery::Ack::New(opts.Clock, [wc](std::uint64_t upto) {
      if (auto s = wc.lock()) {
        s->send(contract::encode_ack({upto}), [wc](bool ok) {
          if (auto s2 = wc.lock(); s2 && !ok) s2->close_now();
        });
      }
    });
    return resumed;
  }

  Result<void> handle(const contract::InboundFrame& f) {
    std::string type = f.kind, run = f.task_id;
    if (f.event) {
      type = f.event->type;
      run = f.event->run_id;
    }
    const auto start = SteadyClock::now();
    watch_begin(f.kind, type, run, start);
    auto r = dispatch_frame(f);
    watch_end();
    const auto took = SteadyClock::now() - start;
    if (took > opts.SlowHandler) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
      if (f.event) {
        log::warn("slow runner frame", {{"kind", f.kind}, {"ms", ms}, {"type", type}, {"run_id", run}});
      } else {
        log::warn("slow runner frame", {{"kind", f.kind}, {"ms", ms}});
      }
    }
    return r;
  }

  template <class Record, class ApplyHook, class ObserveHook>
  static Result<void> apply(const ApplyHook& applying, const ObserveHook& observing, const Record& rec) {
    if (applying) return applying(rec);
    if (observing) observing(rec);
    return {};
  }

  Result<void> dispatch_frame(const contract::InboundFrame& f) {
    if (f.kind == "event") {
      if (!f.event) return {};
      return handle_event(*f.event);
    }
    if (f.kind == "hello") {
      announce(f);
      return {};
    }
    if (f.kind == "verify.result") return apply(h.OnApplyVerify, h.OnVerify, contract::verify_result(f));
    if (f.kind == "agent.brief.result") return apply(h.OnApplyBrief, h.OnBrief, contract::agent_brief_result(f));
    if (f.kind == "memory.suggestions") {
      auto m = contract::memory_suggestions(f);
      if (!m) return fail(m.error().wrap("memory suggestions").also(ErrFrameRefused));
      return apply(h.OnApplySuggestions, h.OnSuggestions, *m);
    }
    if (f.kind == "team.suggestion.result") {
      // Without its service the answer stays with the runner rather than
      // being acknowledged and lost.
      if (!h.OnTeamSuggestion) return fail(ErrNoSuggestionHandler);
      return h.OnTeamSuggestion(contract::team_suggestion_result(f));
    }
    return {};
  }

  // A run's end is never given up with its frame, or its thread stays busy
  // for good: the outcome is stored with what can be stored of it, a time
  // the server reads and, if the store refused the event itself, a payload
  // that keeps only the failure code.
  void keep_outcome(const Received& received) {
    std::optional<contract::Envelope> e = received.frame.event;
    if (!e && !received.event_text.empty()) {
      if (auto lenient = contract::read_envelope_any_time(received.event_text)) e = std::move(*lenient);
    }
    if (!e || !e->is_terminal()) return;
    if (!timefmt::is_rfc3339(e->occurred_at)) e->occurred_at = timefmt::rfc3339_nano(timefmt::now());
    auto r = handle_event(*e);
    if (!r && r.error().is(ErrFrameRefused)) {
      std::string code;
      if (auto failure = contract::read_failure(e->payload)) code = failure->code;
      json::Writer w(false);
      contract::write(w, contract::Failure{code, std::nullopt});
      e->payload = code.empty() ? std::string("{}") : w.take();
      r = handle_event(*e);
    }
    if (!r) {
      log::error("runner run end lost", {{"run_id", e->run_id}, {"type", e->type}, {"err", r.error()}});
      return;
    }
    log::warn("runner run end kept from a refused frame", {{"run_id", e->run_id}, {"type", e->type}});
  }

  Result<void> handle_event(const contract::Envelope& e) {
    if (auto ok = storable(e); !ok) return ok;
    return apply(h.OnApply, h.OnEvent, e);
  }

  // What no store could ever take from an event: a time that does not read
  // or an envelope that does not encode. Checked here so that every other
  // failure of the event hook can be taken for trouble of the store's own.
  static Result<void> storable(const contract::Envelope& e) {
    if (auto t = timefmt::parse_rfc3339(e.occurred_at); !t) {
      return fail(t.error().wrap("event " + e.event_id + ": occurred_at").also(ErrFrameRefused));
    }
    if (auto text = contract::encode_envelope(e, contract::Side::server); !text) {
      return fail(text.error().wrap("event " + e.event_id).also(ErrFrameRefused));
    }
    return {};
  }

  void announce(const contract::InboundFrame& f) {
    {
      std::lock_guard lock(mu);
      providers = f.providers;
      version = f.version;
      for (auto& w : waiters) w->fire();
      waiters.clear();
    }
    if (h.OnReady) h.OnReady();
  }

  void receipt(const std::shared_ptr<Instance>& inst, const contract::InboundFrame& f) {
    auto cmd = inst->commands->Take(f.cid);
    if (!cmd) return;
    if (f.status != "ok") {
      log::warn("runner command receipt", {{"kind", cmd->kind}, {"cid", cmd->cid}, {"status", f.status}});
    }
    if (h.OnReceipt) h.OnReceipt(*cmd, f.status);
    if (f.status != "ok") fail_task(*cmd, kTaskInvalid);
  }

  // A one-off task whose command the runner refused (or never receipted)
  // gets no result frame: its result hook learns of the failure now. Life held.
  void fail_task(const Command& cmd, std::string_view code) {
    Result<void> r;
    if (cmd.kind == "verify.run") {
      contract::ServerVerifyResult v;
      v.task_id = cmd.task_id;
      v.outcome = "error";
      v.output_tail = std::string(code);
      r = apply(h.OnApplyVerify, h.OnVerify, v);
    } else if (cmd.kind == "memory.suggest") {
      contract::ServerMemorySuggestions m;
      m.kind = "memory.suggestions";
      m.task_id = cmd.task_id;
      m.error = std::string(code);
      r = apply(h.OnApplySuggestions, h.OnSuggestions, m);
    } else if (cmd.kind == "team.suggest") {
      contract::ServerTeamSuggestionResult t;
      t.task_id = cmd.task_id;
      t.result = "null";
      t.error = std::string(code);
      if (h.OnTeamSuggestion) r = h.OnTeamSuggestion(t);
    } else if (cmd.kind == "agent.brief") {
      contract::ServerAgentBriefResult b;
      b.task_id = cmd.task_id;
      b.error = std::string(code);
      r = apply(h.OnApplyBrief, h.OnBrief, b);
    } else {
      return;
    }
    if (!r) log::error("fail runner task", {{"kind", cmd.kind}, {"task_id", cmd.task_id}, {"err", r.error()}});
  }

  void command_failed(const std::shared_ptr<Instance>& inst, const Command& cmd) {
    std::lock_guard life(life_mu);
    if (closed || !inst || instance != inst || !inst->resumable) return;
    if (cmd.kind == "run.start") {
      if (h.OnCommandFailed) h.OnCommandFailed(cmd);
      return;
    }
    log::warn("runner command expired", {{"kind", cmd.kind}, {"cid", cmd.cid}});
    if (h.OnCommandExpired) h.OnCommandExpired(cmd);
    fail_task(cmd, kTaskExpired);
  }

  void disconnected(const std::shared_ptr<Conn>& c) {
    std::lock_guard life(life_mu);
    if (c->ack) c->ack->Close();
    if (closed) return;
    if (auto inst = c->instance) {
      inst->connected = false;
      std::weak_ptr<Impl> self = weak_from_this();
      std::weak_ptr<Instance> wi = inst;
      inst->grace.Start([self, wi] {
        if (auto s = self.lock()) {
          s->tasks.post([self, wi] {
            if (auto s2 = self.lock()) s2->expire(wi.lock());
          });
        }
      });
    }
    // Told once the grace period runs, so whoever hears of the disconnect
    // sees the state it leaves.
    if (h.OnDisconnected) h.OnDisconnected();
  }

  void expire(const std::shared_ptr<Instance>& inst) {
    std::lock_guard life(life_mu);
    if (closed || !inst || instance != inst || inst->connected || !inst->resumable) return;
    lose(inst);
  }

  // life held
  void lose(const std::shared_ptr<Instance>& inst) {
    inst->resumable = false;
    inst->grace.Stop();
    inst->commands->Close();
    if (h.OnLost) h.OnLost();
  }

  // ---- recovery after a restart ----

  // life held
  Result<bool> resume_recovery(const std::optional<contract::Resume>& resume) {
    if (!recovering) return false;
    auto r = h.OnResume ? h.OnResume(recovery_expired ? std::nullopt : resume) : Result<bool>(false);
    if (!r) return r;
    recovering = false;
    if (recovery) recovery->Stop();
    return r;
  }

  void wait_for_resume() {
    std::lock_guard life(life_mu);
    if (closed) return;
    recovering = true;
    recovery.emplace(opts.Clock, opts.GracePeriod);
    recovery->Start(recovery_callback());
  }

  std::function<void()> recovery_callback() {
    std::weak_ptr<Impl> self = weak_from_this();
    return [self] {
      if (auto s = self.lock()) {
        s->tasks.post([self] {
          if (auto s2 = self.lock()) s2->expire_recovery();
        });
      }
    };
  }

  void expire_recovery() {
    std::lock_guard life(life_mu);
    if (closed || !recovering) return;
    recovery_expired = true;
    auto r = h.OnResume ? h.OnResume(std::nullopt) : Result<bool>(false);
    if (!r) {
      log::error("runner recovery expired", {{"err", r.error()}});
      recovery->After(kRecoveryRetry, recovery_callback());
      return;
    }
    recovering = false;
  }

  // ---- stuck watch ----

  void watch_begin(std::string kind, std::string type, std::string run, SteadyClock::time_point start) {
    {
      std::lock_guard lock(watch_mu);
      watch_active = true;
      ++watch_gen;
      watch_start = start;
      watch_kind = std::move(kind);
      watch_type = std::move(type);
      watch_run = std::move(run);
    }
    watch_cv.notify_all();
  }
  void watch_end() {
    {
      std::lock_guard lock(watch_mu);
      watch_active = false;
    }
    watch_cv.notify_all();
  }
  void watch_loop() {
    std::unique_lock lock(watch_mu);
    while (!watch_stop) {
      if (!watch_active) {
        watch_cv.wait(lock);
        continue;
      }
      const auto gen = watch_gen;
      auto next = watch_start + opts.StuckHandler;
      while (!watch_stop && watch_active && watch_gen == gen) {
        if (watch_cv.wait_until(lock, next) == std::cv_status::timeout && watch_active && watch_gen == gen) {
          const auto ms =
              std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - watch_start).count();
          log::warn("runner frame stuck",
                    {{"kind", watch_kind}, {"type", watch_type}, {"run_id", watch_run}, {"ms", ms}});
          next += opts.StuckEvery;
        }
      }
    }
  }
};

Hub::Hub(Handlers h, Options o) : impl_(std::make_shared<Impl>(std::move(h), std::move(o))) {}

Hub::~Hub() { Close(); }

void Hub::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // The runner is a local program, never a page: a browser's request (it
  // always sends Origin on a WebSocket handshake) must not reach the link.
  if (r.headers.has("Origin")) {
    http::error_text(w, "origin not allowed", 403);
    return;
  }
  auto upgrade = r.headers.get("Upgrade");
  if (!upgrade || !http::iequals(*upgrade, "websocket")) {
    http::error_text(w, "websocket upgrade required", 400);
    return;
  }
  std::weak_ptr<Impl> self = impl_;
  w.hijack([self](std::unique_ptr<http::Hijacked> taken) {
    if (auto s = self.lock()) s->accept(std::move(taken));
  });
}

http::Handler Hub::Handler() {
  return [this](http::ResponseWriter& w, http::Request& r) { ServeHTTP(w, r); };
}

Result<void> Hub::Dispatch(const Context& ctx, std::string_view frame_json) {
  if (auto e = ctx.err()) return fail(*e);
  std::lock_guard lock(impl_->mu);
  auto c = impl_->current;
  if (!c || !c->instance) return fail(ErrNoRunner);
  auto cmd = c->instance->commands->Add(frame_json);
  if (!cmd) return fail(cmd.error());
  c->wake();
  return {};
}

Result<void> Hub::Dispatch(const Context& ctx, const contract::Command& command) {
  auto text = contract::encode_command(command);
  if (!text) return fail(text.error().wrap("dispatch"));
  return Dispatch(ctx, *text);
}

std::vector<contract::Provider> Hub::Providers() const {
  std::lock_guard lock(impl_->mu);
  return impl_->providers;
}

Result<std::vector<contract::Provider>> Hub::Refresh(const Context& ctx) {
  auto sig = std::make_shared<Signal>();
  {
    std::lock_guard lock(impl_->mu);
    impl_->waiters.push_back(sig);
  }
  // A refresh that fails or times out must not leave its waiter behind.
  struct Unwait {
    Impl& impl;
    const std::shared_ptr<Signal>& sig;
    ~Unwait() {
      std::lock_guard lock(impl.mu);
      std::erase(impl.waiters, sig);
    }
  } unwait{*impl_, sig};
  if (auto r = Dispatch(ctx, R"({"kind":"providers.refresh"})"); !r) return fail(r.error());
  while (!sig->wait_for(50ms)) {
    if (auto e = ctx.err()) return fail(*e);
  }
  return Providers();
}

std::optional<contract::Version> Hub::Version() const {
  std::lock_guard lock(impl_->mu);
  return impl_->version;
}

std::optional<buildinfo::Info> Hub::RunnerInfo() const {
  auto v = Version();
  if (!v) return std::nullopt;
  return buildinfo::Info{v->version, v->commit, v->pid, v->managed};
}

bool Hub::Available() const {
  std::lock_guard lock(impl_->mu);
  return impl_->current != nullptr;
}

void Hub::Close() {
  auto& s = *impl_;
  {
    std::lock_guard life(s.life_mu);
    s.closed = true;
    if (s.recovery) s.recovery->Stop();
    if (s.instance) {
      s.instance->grace.Stop();
      s.instance->commands->Close();
    }
  }
  std::vector<std::shared_ptr<Conn>> open;
  {
    std::lock_guard lock(s.mu);
    s.current.reset();
    for (auto& w : s.conns) {
      if (auto c = w.lock()) open.push_back(std::move(c));
    }
  }
  for (auto& c : open) c->close_now();
  open.clear();
  // The processors post their last step to the network, and the timer steps
  // call the hooks: both must be gone before the network and the services
  // behind the hooks are.
  s.stop_processors();
  s.tasks.stop();
}

void Hub::WaitForResume() { impl_->wait_for_resume(); }

}  // namespace morvalix::relay
