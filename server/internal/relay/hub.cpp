#include "server/internal/relay/hub.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/contract/payloads.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/threads/threads.h"
#include "common/threads/workers.h"
#include "common/time/time.h"
#include "server/internal/relay/link.h"

namespace morvalix::relay {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kRecoveryRetry = 1s;
constexpr auto kCloseWait = 10s;
// The error a one-off task's result carries when its command was refused by
// the runner or expired without a receipt.
constexpr std::string_view kTaskInvalid = "runner_command_invalid";
constexpr std::string_view kTaskExpired = "runner_command_expired";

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
    threads::name_this_thread("relay-tasks");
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
  std::shared_ptr<Conn> current;  // mu: published once its hello is taken
  std::weak_ptr<Conn> last;       // mu: accepted most recently
  std::optional<contract::Version> version;    // mu
  std::vector<contract::Provider> providers;   // mu
  std::vector<std::shared_ptr<Signal>> waiters;  // mu

  Tasks tasks;

  // The frame processors: one job per connection, run in the order the
  // connections came on a single thread, so a connection's frames are
  // handled only once the one it replaced has finished with its own, and a
  // runner that reconnects again and again while a frame is in hand parks no
  // thread per attempt. With every connection not yet ended, so Close can
  // stop them before the network they post to goes away.
  threads::Workers processors{"runner-frames", 1, false};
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
    if (!processors.wait_queued(kCloseWait)) {
      log::warn("runner relay closed with frame handling still running");
    }
    processors.wait_queued();
  }

  // ---- connections ----

  void accept(std::unique_ptr<http::Hijacked> taken) {
    // The session holds the hub until it ends. The hub joins its processors
    // before it goes, so they need no owning reference to it (one would let
    // the hub end on a processor's thread).
    auto self = shared_from_this();
    serve(std::move(taken), {opts.QueueCapacity, opts.PingEvery, opts.PingTimeout},
          {[self](const std::shared_ptr<Conn>& c) { self->swap(c); },
           [self](const std::shared_ptr<Conn>& c) { self->clear_if(c); }});
  }

  // Queues the connection's processor behind those of the connections
  // before it (under mu, so two accepts at once queue in the order they
  // took their turns) and closes the one it replaces.
  void swap(const std::shared_ptr<Conn>& c) {
    std::shared_ptr<Conn> prev;
    {
      std::lock_guard lock(mu);
      prev = last.lock();
      last = c;
      std::erase_if(conns, [](const auto& w) { return w.expired(); });
      conns.push_back(c);
      processors.post([this, c] { process(c); });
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

  // The frame processor of one connection, until its queue ends.
  void process(const std::shared_ptr<Conn>& c) {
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
    c->processor_finished();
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
    // Published before the welcome goes out: a runner that has read its
    // welcome may be sent work at once, and a request that came between the
    // two would be refused for want of a runner. What is dispatched
    // meanwhile waits in the instance's queue behind the cancellations, for
    // the writer that starts after the welcome.
    {
      std::lock_guard lock(mu);
      current = c;
    }
    auto welcome = contract::encode_welcome({f.instance_id, resumed, c->instance->applied.highest()});
    if (!c->send_wait(std::move(welcome))) return fail("write welcome: connection closed or timed out");
    if (!c->writer_started) {
      c->writer_started = true;
      c->start_writer(c->instance->commands);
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
    threads::name_this_thread("relay-watch");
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
