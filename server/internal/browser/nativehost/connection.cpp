/*
 * Carries one guest's life on the server: requests go out through the shared peer, and a local
 * generation counter decides whether an answer, or an admission given earlier, still counts.
 * Prepare puts an admission into a context, and Do compares it with the counter before sending and
 * the counter with its own snapshot after the answer; Control and user_input advance the counter.
 * Events take another path: offer queues them and event_loop hands them to listeners outside the
 * lock. terminate ends both paths by storing the terminal event and then requesting the stop that
 * waiting calls watch.
 */
#include <algorithm>

#include "common/jsonread/parse.h"
#include "common/jsonread/reader.h"
#include "server/internal/browser/nativehost/peer.h"

namespace morvalix::browser::nativehost {

namespace {

// Only the addresses of these two serve as context keys, so their equal values do not matter.
const int kOperationKey = 0;
const int kAdmissionKey = 0;

// A result the server needs members of: an object, other members ignored.
Result<json::Ordered> answer_object(std::string_view raw) {
  auto v = jsonread::parse(raw, {.max_depth = wire::kMaxDepth});
  if (!v || !v->is_object()) return fail(ErrProtocol);
  return std::move(*v);
}

}  // namespace

// What a prepare answered, valid while the guest's generation stays.
struct Connection::Admission {
  // Weak, so a context that outlives the guest does not keep it alive; comparing the locked
  // pointer with this also rejects an admission that another guest gave.
  std::weak_ptr<const Connection> conn;
  std::string token;
  // The value of generation_ when the prepare was accepted; a later increment makes Do treat the
  // admission as absent.
  std::uint64_t generation = 0;
};

Context WithOperation(const Context& ctx, Operation op) {
  return ctx.with_value(&kOperationKey, std::make_shared<const Operation>(std::move(op)));
}

std::optional<Operation> OperationOf(const Context& ctx) {
  auto v = std::static_pointer_cast<const Operation>(ctx.value(&kOperationKey));
  if (!v) return std::nullopt;
  return *v;
}

// Without an admission in from, ctx comes back as it was, so one it already had survives.
Context CarryAdmission(const Context& ctx, const Context& from) {
  auto v = from.value(&kAdmissionKey);
  return v ? ctx.with_value(&kAdmissionKey, std::move(v)) : ctx;
}

Connection::Connection(std::shared_ptr<peerConn> peer, std::string guest, std::string project,
                       std::optional<Listener> first)
    : peer_(std::move(peer)), guest_(std::move(guest)), project_(std::move(project)) {
  if (first) listeners_.push_back(std::move(*first));
}

bool Connection::Ended() const {
  std::lock_guard lock(mu_);
  return done_;
}

std::uint64_t Connection::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

bool Connection::NativeInputCurrent(std::uint64_t revision) const {
  std::lock_guard lock(mu_);
  return !done_ && revision == revision_;
}

Result<std::string> Connection::call(const Context& ctx, std::string_view action, std::string params,
                                     std::string project) {
  if (Ended()) return fail(ErrHostDisconnected);
  wire::Request req{.action = std::string(action),
                          .guest_id = guest_,
                          .project_id = std::move(project),
                          .params = std::move(params)};
  // The guest's end cancels what is out for it.
  auto r = peer_->call(ctx, std::move(req), life_.get_token());
  // A full queue failed the peer, and so this guest, before anything went
  // out: that is the call's own error.
  if (!r && r.error().is(ErrQueueFull)) return r;
  // The guest may have ended while the call was out, so whatever came back, even a result, becomes
  // the disconnect error.
  if (Ended()) return fail(ErrHostDisconnected);
  return r;
}

Result<std::string> Connection::call_open(const Context& ctx) {
  return call(ctx, wire::kActionOpen, "{}", project_);
}

Result<std::pair<Context, bool>> Connection::Prepare(const Context& ctx, bool user) {
  // Read before the request goes out, so that a user input or hand-over during the round trip
  // shows as a difference below.
  const std::uint64_t g0 = generation();
  const Operation op = OperationOf(ctx).value_or(Operation{});
  json::Writer w;
  w.begin_object().member("user", user).member("run_id", op.run_id).member("action", op.action).end_object();
  auto raw = call(ctx, wire::kActionPrepare, w.take());
  if (!raw) return fail(raw.error());
  auto v = answer_object(*raw);
  if (!v) return fail(v.error());
  jsonread::ObjectReader r(*v, "prepare", jsonread::Unknown::ignore);
  const auto token = r.req<std::string>("admission");
  const bool answered_changed = r.req<bool>("changed");
  const auto answered_generation = r.req<std::uint64_t>("generation");
  if (!r.finish() || token.empty()) return fail(ErrProtocol);

  auto adm = std::make_shared<Admission>();
  bool changed = answered_changed;
  {
    std::lock_guard lock(mu_);
    if (generation_ != g0 || done_) return fail(ErrAdmissionStale);
    // The first answer has no earlier desktop generation to differ from. With answers 4 and then
    // 5, both saying changed false, the first returns false and the second true, and generation_
    // goes from 0 to 1.
    if (!changed) changed = desktop_generation_ && *desktop_generation_ != answered_generation;
    desktop_generation_ = answered_generation;
    if (changed) ++generation_;
    // Taken after the increment and under the same lock, so this admission matches the counter and
    // those from before a change do not.
    adm->generation = generation_;
  }
  adm->conn = weak_from_this();
  adm->token = token;
  return std::pair<Context, bool>(ctx.with_value(&kAdmissionKey, std::move(adm)), changed);
}

Result<void> Connection::Do(const Context& ctx, std::string_view method, const json::Value* params,
                            json::Value* result) {
  auto adm = std::static_pointer_cast<const Admission>(ctx.value(&kAdmissionKey));
  std::uint64_t g0 = 0;
  bool admitted = false;
  {
    std::lock_guard lock(mu_);
    g0 = generation_;
    admitted = adm && adm->conn.lock().get() == this && adm->generation == generation_;
  }
  if (auto ok = Allowed(method, params, admitted); !ok) return fail(ok.error());
  // The desktop's window decides what is in front.
  if (method == "Page.bringToFront") return {};

  json::Writer w;
  w.begin_object().member("method", method).key("params");
  if (params && !params->is_null()) {
    w.value(*params);
  } else {
    w.raw("{}");
  }
  // A method that needs no admission still goes out when the caller's is outdated, just without
  // the token.
  if (admitted) w.member("admission", adm->token);
  w.end_object();
  auto raw = call(ctx, wire::kActionCDP, w.take());
  if (!raw) return fail(raw.error());
  {
    std::lock_guard lock(mu_);
    // An answer that crossed a user input or hand-over may describe a page that is no longer
    // there, so it is dropped even for methods that need no admission.
    if (generation_ != g0 || done_) return fail(ErrAdmissionStale);
  }
  if (method == "Page.captureScreenshot") {
    auto scaled = ScaleScreenshot(*raw);
    if (!scaled) return fail(scaled.error());
    *raw = std::move(*scaled);
  }
  if (result) {
    auto v = json::Value::parse(*raw, nullptr, false);
    if (v.is_discarded()) return fail(ErrProtocol);
    *result = std::move(v);
  }
  return {};
}

Result<void> Connection::Control(const Context& ctx, std::string_view action) {
  if (action != "take" && action != "hand_back" && action != "stop") return fail(ErrInvalidRequest);
  json::Writer w;
  w.begin_object().member("action", action).end_object();
  auto raw = call(ctx, wire::kActionControl, w.take());
  if (!raw) return fail(raw.error());
  auto v = answer_object(*raw);
  if (!v) return fail(v.error());
  jsonread::ObjectReader r(*v, "control", jsonread::Unknown::ignore);
  const auto revision = r.req<std::uint64_t>("revision");
  if (!r.finish()) return fail(ErrProtocol);
  std::lock_guard lock(mu_);
  // An equal revision passes and still voids admissions: answers 2, 2 and 1 give success, success
  // and ErrControlStale.
  if (revision < revision_) return fail(ErrControlStale);
  revision_ = revision;
  ++generation_;
  return {};
}

// The terminal event is checked under the lock that adds the listener, so fn is either in the list
// event_loop takes at the end or called here on the caller's thread. A new listener also hears
// events that were queued before it joined but not yet handed out.
void Connection::Listen(const Context& ctx, Callback fn) {
  std::optional<Event> ended;
  {
    std::lock_guard lock(mu_);
    if (!terminal_) {
      listeners_.push_back(Listener{ctx, std::move(fn)});
      return;
    }
    ended = terminal_;
  }
  if (!ctx.done()) fn(*ended);
}

// The close request goes straight to the peer, since call refuses a guest that has ended.
void Connection::Close() {
  peer_->remove_guest(*this);
  terminate(Event{std::string(kEventClosed), json::Value::object()});
  // The guest is gone on this side whatever the desktop answers.
  (void)peer_->call(Context::Background().with_timeout(kCloseTimeout),
                    wire::Request{.action = std::string(wire::kActionClose), .guest_id = guest_});
}

void Connection::terminate(Event terminal) {
  std::call_once(terminated_, [&] {
    {
      std::lock_guard lock(mu_);
      terminal_ = std::move(terminal);
      done_ = true;
      cv_.notify_all();
    }
    // Stop callbacks run inside request_stop on this thread, so it comes after mu_ is released.
    life_.request_stop();
  });
}

bool Connection::offer(Event ev) {
  std::lock_guard lock(mu_);
  // An ended guest drops the event and still reports true, so the caller does not take it for a
  // full queue.
  if (done_) return true;
  if (events_.size() >= kEventQueue) return false;
  events_.push_back(std::move(ev));
  cv_.notify_all();
  return true;
}

bool Connection::user_input(std::uint64_t revision, const std::string& input_type) {
  {
    std::lock_guard lock(mu_);
    // Repeats and older hand-overs change nothing.
    if (revision <= revision_) return true;
    revision_ = revision;
    // Raised before the event is queued, so a listener that hears the input can rely on older
    // admissions being void.
    ++generation_;
  }
  json::Value params = json::Value::object();
  params["revision"] = revision;
  params["input_type"] = input_type;
  return offer(Event{std::string(kEventUserInput), std::move(params)});
}

void Connection::event_loop(std::stop_token stop) {
  for (;;) {
    std::optional<Event> ev;
    std::vector<Listener> to;
    bool last = false;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, stop, [&] { return !events_.empty() || done_; });
      if (!events_.empty()) {
        ev = std::move(events_.front());
        events_.pop_front();
        std::erase_if(listeners_, [](const Listener& l) { return l.ctx.done(); });
        // Copied so that listeners run without the lock and may call back into the guest.
        to = listeners_;
      } else if (done_ || stop.stop_requested()) {
        // Events queued before the end went out first, in order.
        ev = terminal_;
        to = std::move(listeners_);
        listeners_.clear();
        last = true;
      }
    }
    if (ev) {
      for (const auto& l : to) {
        if (!l.ctx.done()) l.fn(*ev);
      }
    }
    if (last) return;
  }
}

}  // namespace morvalix::browser::nativehost
