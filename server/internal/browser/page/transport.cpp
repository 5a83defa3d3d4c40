/*
 * Puts two ways of driving a page behind one Transport interface: a DevTools session on a shared
 * connection, which is mostly forwarding, and a guest run by the native host. For the guest, host
 * events enter through heard, which hands them to one bounded queue per subscriber, and readers
 * wait on their queue in Next. Commands go the other way: Prepare obtains an admission and Call
 * attaches it, renewing it once if the host finds it stale. The guest's mutex guards the queue
 * list, backlog, end state and admission, while each queue has a mutex of its own.
 */
#include <algorithm>

#include "server/internal/browser/page/page.h"

namespace morvalix::browser::page {

namespace {

using namespace std::chrono_literals;

class PipeEvents final : public Events {
 public:
  explicit PipeEvents(std::unique_ptr<chromium::cdp::Subscription> sub) : sub_(std::move(sub)) {}
  Result<chromium::cdp::Event> Next(const Context& ctx) override { return sub_->Next(ctx); }
  std::uint64_t Delivered() const override { return sub_->Delivered(); }
  void Close() override { sub_->Close(); }

 private:
  std::unique_ptr<chromium::cdp::Subscription> sub_;
};

class Pipe final : public Transport {
 public:
  Pipe(std::shared_ptr<chromium::cdp::Connection> conn, chromium::cdp::Page page)
      : conn_(std::move(conn)), page_(std::move(page)) {}
  Result<json::Value> Call(const Context& ctx, std::string_view method, json::Value params) override {
    return conn_->Call(ctx, method, std::move(params), page_.session);
  }
  std::unique_ptr<Events> Subscribe(std::size_t capacity) override {
    return std::make_unique<PipeEvents>(conn_->Subscribe("", page_.session, capacity));
  }
  bool Ended() const override { return conn_->Ended().has_value(); }
  void Close(const Context& ctx) override {
    // Only this page's target is closed; the connection may have other users and stays open. The
    // result is dropped, as the caller has no use for a failed close.
    if (Ended()) return;
    (void)conn_->Call(ctx, "Target.closeTarget", {{"targetId", page_.target}});
  }

 private:
  std::shared_ptr<chromium::cdp::Connection> conn_;
  chromium::cdp::Page page_;
};

// The desktop's DevTools failures keep their code; the client reads a failed
// command (a node gone, a document replaced) as the browser's own error.
Error guest_error(const Error& e) {
  // Recognised by the start of the message text, so rewording that message would lose the
  // ErrProtocol mark.
  if (e.message().starts_with("cef_protocol")) return e.also(chromium::cdp::ErrProtocol);
  if (e.is(nativehost::ErrHostDisconnected)) return e.also(model::ErrCrashed);
  return e;
}

}  // namespace

std::shared_ptr<Transport> PipeTransport(std::shared_ptr<chromium::cdp::Connection> conn, chromium::cdp::Page page) {
  return std::make_shared<Pipe>(std::move(conn), std::move(page));
}

struct Guest::Queue final : Events {
  std::size_t capacity = 0;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<chromium::cdp::Event> events;
  std::uint64_t delivered = 0;
  std::optional<Error> end;  // once the queue is empty
  bool closed = false;

  // False when the reader fell behind and was let go.
  void push(const chromium::cdp::Event& ev) {
    {
      std::lock_guard lock(mu);
      if (closed || end) return;
      // With capacity 2 and two unread events, a third is not stored but sets the end: the reader
      // still gets the two, then ErrSubscriberDropped. Later events are ignored, so none can
      // follow the gap.
      if (events.size() >= capacity) {
        end = Error(chromium::cdp::ErrSubscriberDropped);
      } else {
        events.push_back(ev);
        ++delivered;
      }
    }
    cv.notify_all();
  }
  void finish(const Error& why) {
    {
      std::lock_guard lock(mu);
      // The first reason wins: a reader already dropped for being slow is not told of a crash
      // instead.
      if (!end) end = why;
    }
    cv.notify_all();
  }
  Result<chromium::cdp::Event> Next(const Context& ctx) override {
    std::unique_lock lock(mu);
    for (;;) {
      // Tested before the events, so Close discards what is still queued, whereas an end or an
      // expired context is reported only after the queue has drained.
      if (closed) return fail(chromium::cdp::ErrClosed);
      if (!events.empty()) {
        auto ev = std::move(events.front());
        events.pop_front();
        return ev;
      }
      if (end) return fail(*end);
      if (auto e = ctx.err()) return fail(*e);
      // Cancelling the context does not notify cv, so the wait is cut into slices of at most 50
      // ms; a deadline 20 ms away shortens it to 20.
      auto until = std::chrono::steady_clock::now() + 50ms;
      if (auto d = ctx.deadline(); d && *d < until) until = *d;
      cv.wait_until(lock, until);
    }
  }
  std::uint64_t Delivered() const override {
    std::lock_guard lock(mu);
    return delivered;
  }
  void Close() override {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
  }
};

// Readers hold the queue; the guest holds it weakly, so a dropped reader
// unsubscribes.
class GuestEvents final : public Events {
 public:
  explicit GuestEvents(std::shared_ptr<Guest::Queue> q) : q_(std::move(q)) {}
  // heard may still hold a strong reference for a moment; closing makes its late push do nothing.
  ~GuestEvents() override { q_->Close(); }
  Result<chromium::cdp::Event> Next(const Context& ctx) override { return q_->Next(ctx); }
  std::uint64_t Delivered() const override { return q_->Delivered(); }
  void Close() override { q_->Close(); }

 private:
  std::shared_ptr<Guest::Queue> q_;
};

Result<std::shared_ptr<Guest>> Guest::Open(const Context& ctx, nativehost::Service& host, const std::string& project) {
  std::shared_ptr<Guest> g(new Guest());
  const Context life = Context::Background().with_stop(g->life_.get_token());
  // Weak: the connection's listeners must not keep the guest alive.
  nativehost::Listener first{life, [w = std::weak_ptr<Guest>(g)](const nativehost::Event& ev) {
                               if (auto s = w.lock()) s->heard(ev);
                             }};
  // Events may arrive before conn_ is set below. heard does not touch conn_ and keeps them in the
  // backlog.
  auto conn = host.Open(ctx, project, std::move(first));
  if (!conn) return fail(conn.error());
  std::lock_guard lock(g->mu_);
  g->conn_ = std::move(*conn);
  return g;
}

Guest::~Guest() {
  // The listener's context is stopped before the connection is closed. conn_ is null here when
  // Open failed.
  life_.request_stop();
  if (conn_ && !conn_->Ended()) conn_->Close();
}

void Guest::heard(const nativehost::Event& ev) {
  std::vector<std::shared_ptr<Queue>> to;
  const bool closed = ev.method == nativehost::kEventClosed;
  const bool terminal = closed || ev.method == nativehost::kEventCrashed;
  {
    std::lock_guard lock(mu_);
    for (auto it = queues_.begin(); it != queues_.end();) {
      if (auto q = it->lock()) {
        // Strong references are collected under the lock and used after it is released, so mu_ is
        // not held during delivery.
        to.push_back(std::move(q));
        ++it;
      } else {
        it = queues_.erase(it);
      }
    }
    if (terminal) ended_ = Error(model::ErrCrashed);
    // Heard before the client reads: its first reader gets them.
    if (!subscribed_ && !closed && backlog_.size() < kBacklog) backlog_.push_back(ev);
  }
  // A crash reaches readers as the event it is, a close as the end alone.
  chromium::cdp::Event out{ev.method, "", ev.params};
  for (const auto& q : to) {
    if (!closed) q->push(out);
    // After the push, because a queue with an end takes no more events: the reader sees the crash
    // event first, then ErrCrashed.
    if (terminal) q->finish(Error(model::ErrCrashed));
  }
}

std::unique_ptr<Events> Guest::Subscribe(std::size_t capacity) {
  auto q = std::make_shared<Queue>();
  q->capacity = capacity;
  // Held through replay and registration, so an event arriving meanwhile is neither missed nor
  // delivered twice, and comes after the backlog.
  std::lock_guard lock(mu_);
  if (!std::exchange(subscribed_, true)) {
    for (const auto& ev : backlog_) q->push(chromium::cdp::Event{ev.method, "", ev.params});
    backlog_.clear();
  }
  // Set after the replay, since push ignores events once there is an end. No queue lock is needed
  // while no other thread can see q.
  if (ended_) q->end = *ended_;
  std::erase_if(queues_, [](const std::weak_ptr<Queue>& w) { return w.expired(); });
  queues_.push_back(q);
  return std::make_unique<GuestEvents>(std::move(q));
}

bool Guest::Ended() const {
  std::lock_guard lock(mu_);
  return ended_.has_value() || (conn_ && conn_->Ended());
}

void Guest::Close(const Context&) {
  std::shared_ptr<nativehost::Connection> c;
  {
    std::lock_guard lock(mu_);
    c = conn_;
  }
  // Called without mu_, so a close event that reaches heard during the call can take the lock.
  if (c) c->Close();
}

std::string Guest::NativeGuest() const {
  std::lock_guard lock(mu_);
  return conn_ ? conn_->NativeGuestID() : std::string();
}

Result<bool> Guest::prepare(const Context& ctx, const nativehost::Operation& op) {
  auto p = conn_->Prepare(nativehost::WithOperation(ctx, op), false);
  if (!p) return fail(guest_error(p.error()));
  // Locked only once the host has answered. A failed request leaves the earlier admission in
  // place.
  std::lock_guard lock(mu_);
  admitted_ = std::move(p->first);
  return p->second;
}

Result<bool> Guest::Prepare(const Context& ctx) {
  const auto op = nativehost::OperationOf(ctx).value_or(nativehost::Operation{});
  {
    std::lock_guard lock(mu_);
    // Kept so that Call can renew the admission by itself; clearing renewed_ allows one renewal
    // per Prepare.
    op_ = op;
    renewed_ = false;
  }
  return prepare(ctx, op);
}

Result<json::Value> Guest::Call(const Context& ctx, std::string_view method, json::Value params) {
  for (;;) {
    Context c = ctx;
    {
      std::lock_guard lock(mu_);
      if (admitted_) c = nativehost::CarryAdmission(ctx, *admitted_);
    }
    json::Value out;
    // params is not moved from here, because a second round needs it again.
    auto r = conn_->Do(c, method, &params, &out);
    if (r) return out.is_null() ? json::Value::object() : out;
    std::optional<nativehost::Operation> op;
    {
      std::lock_guard lock(mu_);
      // A first stale answer sets renewed_, prepares again and repeats the command. A second one,
      // even in a later Call, finds renewed_ set and is returned as the error, so the loop cannot
      // run on.
      if (r.error().is(nativehost::ErrAdmissionStale) && op_ && !renewed_) {
        renewed_ = true;
        op = op_;
      }
    }
    if (!op) return fail(guest_error(r.error()));
    // Returned as it is: prepare has already passed the error through guest_error.
    if (auto p = prepare(ctx, *op); !p) return fail(p.error());
  }
}

Result<void> Guest::Control(const Context& ctx, std::string_view action) {
  auto r = conn_->Control(ctx, action);
  if (!r) return fail(guest_error(r.error()));
  return {};
}

}  // namespace morvalix::browser::page
