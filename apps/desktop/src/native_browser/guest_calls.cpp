// The server's calls on a guest: its frame signal, the page observation, the
// gate's prepare and control steps, and DevTools calls under the gate.
#include <fmt/format.h>

#include "apps/desktop/src/native_browser/native_browser.h"
#include "apps/desktop/src/native_browser/policy/policy.h"

namespace morvalix::desktop::native_browser {

namespace {

// How often a frame wait looks at its context: the dispatch gives a prepare
// six seconds, so a tenth of a second is well within it.
constexpr auto kFramePoll = 100ms;

}  // namespace

// Shared by a Frames and its receivers, so a receiver can still wait, and learn of the end, after
// the Frames is gone. The mutex guards both members.
struct Frames::Receiver::State {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t fired = 0;
  bool ended = false;
};

Frames::Frames() : s_(std::make_shared<Receiver::State>()) {}

void Frames::fire() const {
  {
    std::lock_guard lock(s_->mu);
    ++s_->fired;
  }
  // Notified after the lock is released, so a woken waiter needn't block on it again.
  s_->cv.notify_all();
}

void Frames::end() const {
  {
    std::lock_guard lock(s_->mu);
    // Never set back: once ended, a wait returns false at once.
    s_->ended = true;
  }
  s_->cv.notify_all();
}

Frames::Receiver Frames::receiver() const {
  Receiver r;
  r.s_ = s_;
  return r;
}

// True for a frame not seen yet, false for the end or a finished context. Frames aren't queued: if
// the count went from 2 to 5 between waits, one call returns true and the next one waits for 6.
bool Frames::Receiver::wait(const Context& ctx) {
  std::unique_lock lock(s_->mu);
  for (;;) {
    // The end is checked first, so it wins over a frame that hasn't been seen.
    if (s_->ended) return false;
    if (s_->fired != seen_) {
      seen_ = s_->fired;
      return true;
    }
    if (ctx.done()) return false;
    // A finished context doesn't signal this condition variable, so the wait wakes up regularly to
    // look at it.
    s_->cv.wait_for(lock, kFramePoll);
  }
}

// Runs f with the gate locked. An exception may leave the gate half changed, so it is marked as
// poisoned and later calls get ErrBusy instead of working on it. The exception itself goes on to
// the caller.
template <class F>
auto Guest::with_gate(F f) -> decltype(f(std::declval<gate::Gate&>())) {
  std::lock_guard lock(gate_mu_);
  if (gate_poisoned_) return fail(Error(ErrBusy));
  try {
    return f(gate_);
  } catch (...) {
    gate_poisoned_ = true;
    throw;
  }
}

// Reads one snapshot, so the members belong to the same moment. Empty bounds count as not ready,
// and the document stays unset until one is committed, which lets the gate tell a blank page from
// a loaded one.
Result<gate::Observation> observe(const Guest& guest) {
  const Snapshot s = guest.snapshot();
  if (s.bounds.empty()) return fail(Error(ErrNotReady));
  gate::Observation o{.bounds = s.bounds, .window = s.window, .browser = s.browser, .attached = s.attached,
                      .dialog = s.dialog};
  if (s.committed) o.document = s.document;
  return o;
}

std::shared_ptr<webview_devtools::Session> Guest::devtools() {
  std::lock_guard lock(mu_);
  // Made on first use and then kept, under the lock so that two callers share one session. The
  // callback holds the views weakly and answers false once they are gone.
  if (!devtools_) {
    std::weak_ptr<Views> views = views_;
    devtools_ = webview_devtools::Session::make(page->connection(), page->server_session(),
                                                [views](std::function<void()> work) {
                                                  auto v = views.lock();
                                                  return v && v->post(std::move(work));
                                                });
  }
  return devtools_;
}

std::shared_ptr<webview_devtools::Session> Guest::engine_devtools() {
  std::lock_guard lock(mu_);
  if (!engine_devtools_) {
    std::weak_ptr<Views> views = views_;
    // Differs from devtools() in the session it speaks on: the engine's own, not the server's.
    engine_devtools_ = webview_devtools::Session::make(page->connection(), page->engine_session(),
                                                       [views](std::function<void()> work) {
                                                         auto v = views.lock();
                                                         return v && v->post(std::move(work));
                                                       });
  }
  return engine_devtools_;
}

Result<json::Value> Guest::prepare_once(const std::string& run, const std::string& action, bool user) {
  return prepare_once(Context::Background(), run, action, user);
}

Result<json::Value> Guest::prepare_once(const Context& ctx, const std::string& run, const std::string& action,
                                        bool user) {
  auto self = shared_from_this();
  auto req = gate::request(run, action, user);
  // The page is observed and the gate asked in one step on the views, so nothing else queued there
  // can come between. There are two layers of result: the outer tells whether the step ran, the
  // inner what it answered. The captured self keeps the guest alive until then.
  auto answer = call<Result<json::Value>>(*views_, ctx, [self, req = std::move(req)]() -> Result<json::Value> {
    if (auto l = self->live(); !l) return fail(l.error());
    auto seen = observe(*self);
    if (!seen) return fail(seen.error());
    return self->with_gate([&](gate::Gate& g) -> Result<json::Value> {
      auto p = g.prepare(std::move(*seen), req);
      if (!p) return fail(p.error());
      return json::Value{{"admission", p->admission}, {"changed", p->changed}, {"generation", g.generation()}};
    });
  });
  if (!answer) return fail(answer.error());
  return std::move(*answer);
}

Result<json::Value> Guest::prepare(const Context& ctx, const std::string& run, const std::string& action, bool user) {
  // Taken before the first try, so a frame that fires between a failed try and the wait isn't
  // missed.
  auto frames = frames_.receiver();
  for (;;) {
    auto r = prepare_once(ctx, run, action, user);
    // A step cut short by ctx ends as one that waited for the page in vain.
    if (!r && ctx.done()) return fail(Error(ErrNotReady));
    // Only a page that isn't ready is worth another try; a refusal for other reasons goes straight
    // back.
    if (r || !r.error().is(ErrNotReady)) return r;
    // The wait gives false for two reasons, and the context tells them apart.
    if (!frames.wait(ctx)) return fail(ctx.done() ? Error(ErrNotReady) : Error(ErrDisconnected));
  }
}

Result<json::Value> Guest::control(const std::string& action) { return control(Context::Background(), action); }

Result<json::Value> Guest::control(const Context& ctx, const std::string& action) {
  auto self = shared_from_this();
  auto answer = call<Result<json::Value>>(*views_, ctx, [self, action]() -> Result<json::Value> {
    if (auto l = self->live(); !l) return fail(l.error());
    return self->with_gate([&](gate::Gate& g) -> Result<json::Value> {
      auto r = g.control(action);
      if (!r) return fail(r.error());
      return json::Value{{"revision", *r}};
    });
  });
  if (!answer) return fail(answer.error());
  return std::move(*answer);
}

Result<std::optional<std::uint64_t>> Guest::hand_over() {
  return with_gate([](gate::Gate& g) -> Result<std::optional<std::uint64_t>> {
    // If the user has control and no admission is held there is nothing to void, so the empty
    // answer means that the revision hasn't moved. Otherwise a take raises it, from 3 to 4 for
    // example, and voids the token, even one of the user's own.
    if (g.user_control() && !g.outstanding()) return std::optional<std::uint64_t>();
    auto r = g.control("take");
    if (!r) return fail(r.error());
    return std::optional<std::uint64_t>(*r);
  });
}

Result<json::Value> Guest::cdp(const Cdp& c) { return cdp(Context::Background(), c); }

Result<json::Value> Guest::cdp(const Context& ctx, const Cdp& c) {
  if (auto e = ctx.err()) return fail(*e);
  if (auto l = live(); !l) return fail(l.error());
  auto kind = policy::classify(c.method, c.params);
  if (!kind) return fail(kind.error());
  // Answered here with an empty object; nothing is sent to the browser.
  if (*kind == policy::Method::front) return json::Value::object();
  // On the main thread, in the step that sends the message: nothing queued
  // there (a prepare, a hand-over, the user's input) comes between the
  // admission and the send.
  std::weak_ptr<Guest> weak = weak_from_this();
  // Methods of other kinds need a live guest but no admission.
  const bool act = *kind == policy::Method::act;
  auto guard = [weak, act, admission = c.admission, method = c.method]() -> Result<void> {
    auto self = weak.lock();
    if (!self) return fail(Error(ErrDisconnected));
    // Checked again, since the guest may have ended between the first check and this step.
    if (auto l = self->live(); !l) return fail(l.error());
    if (!act) return {};
    return self->with_gate([&](gate::Gate& g) -> Result<void> {
      auto seen = observe(*self);
      if (!seen) return fail(seen.error());
      return g.admit(*seen, admission, method);
    });
  };
  auto answer =
      webview_devtools::request_guarded(devtools(), c.method, c.params, kCallLimit, guard, [ctx] { return ctx.done(); });
  // The request only knows that it was told to give up; the context knows why, so its error is
  // returned if it has one.
  if (!answer && answer.error().is(webview_devtools::ErrGivenUp)) return fail(ctx.err().value_or(answer.error()));
  return answer;
}

}  // namespace morvalix::desktop::native_browser
