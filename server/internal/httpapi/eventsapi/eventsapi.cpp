#include "server/internal/httpapi/eventsapi/eventsapi.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>

#include "common/log/log.h"
#include "server/internal/httpapi/reply/reply.h"
#include "server/internal/replay/history/history.h"
#include "server/internal/sse/writer.h"
#include "server/internal/store/errors.h"

namespace morvalix::httpapi::eventsapi {

namespace {

std::optional<std::int64_t> parse_int(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// A backlog page's frames, as every stream writes them.
std::string render_frames(const replay::BacklogPage& page) {
  std::string frames;
  for (std::size_t i = 0; i < page.size(); ++i) {
    const auto& data = page.server_json(i);
    if (!data) {
      log::warn("event stream encode failed", {{"err", data.error()}});
      continue;
    }
    sse::AppendFrame(frames, page.envelope(i).server_cursor, "stream", *data);
  }
  return frames;
}

// One event stream after its head: the subscription as it comes (at once,
// or once its replay turn came), the scope, the backlog a page at a time,
// the ready marker, then live events as every stream shares them, their
// encoding included. No part holds a thread while it waits: the pages are
// read and their frames made by the bus's replay workers, one job at a time
// per stream and the next only once the last page went out, so a slow
// reader holds its own page and nothing else; everything is written from
// the stream's strand. A heartbeat goes out every period whatever else went
// out meanwhile, so a client that counts heartbeats to tell a live stream
// from a stuck one sees them on a busy stream too.
//
// Threads: poll, idle, idle_after, start and stop come from the stream's
// one strand; arrive and the page jobs from any thread. `mu_` guards what
// they hand each other (the arrival, the page, the flags, the waker). The
// subscription's backlog is touched only by the job running, or on the
// strand while none runs nor is wanted.
class EventStream final : public http::StreamSource, public std::enable_shared_from_this<EventStream> {
 public:
  EventStream(replay::Buffer& bus, Context ctx, std::function<void()> cancel, std::int64_t after, bool recent,
              std::chrono::milliseconds heartbeat)
      : bus_(bus),
        ctx_(std::move(ctx)),
        cancel_(std::move(cancel)),
        after_(after),
        ready_(after),
        recent_(recent),
        heartbeat_(heartbeat),
        due_(Clock::now() + heartbeat) {}

  // The subscription, as the handler or the bus's worker hands it over. A
  // short backlog's first page is read here, on the caller's thread, at
  // once: the live events that come meanwhile wait in the subscriber's
  // queue, which a stream kept waiting behind others could overflow.
  void arrive(Result<replay::Subscription> sub) {
    std::function<void()> wake;
    bool first_page = false;
    {
      std::lock_guard lock(mu_);
      // A stream that ended meanwhile lets it go as it returns.
      if (stopped_) return;
      if (!sub) {
        arrived_ = fail(sub.error());
      } else {
        catch_up_ = sub->CatchUp;
        sub_ = std::make_shared<replay::Subscription>(std::move(*sub));
        arrived_ = Result<void>();
        first_page = !catch_up_ && !sub_->Backlog.done();
        wanted_ = first_page;
      }
      wake = wake_;
    }
    if (first_page) {
      fetch();
      return;
    }
    if (wake) wake();
  }

  void start(std::function<void()> wake) override {
    std::lock_guard lock(mu_);
    wake_ = std::move(wake);
  }

  Poll poll(http::Gather& out) override {
    for (;;) {
      switch (phase_) {
        case Phase::subscribing:
          if (!take_arrival(out)) return wait(out);
          if (phase_ == Phase::over) return Poll::end;
          continue;
        case Phase::backlog: {
          std::optional<Result<replay::BacklogPage>> page;
          bool wanted = false;
          {
            std::lock_guard lock(mu_);
            page = std::exchange(page_, std::nullopt);
            wanted = wanted_;
          }
          if (page) {
            // A read that fails part-way ends the response: the client
            // resumes after the last id it got.
            if (!*page) {
              if (!ctx_.done()) log::warn("event stream backlog read failed", {{"err", page->error()}});
              return Poll::end;
            }
            if ((*page)->empty()) continue;
            const auto& p = **page;
            ready_ = std::max(ready_, p.envelope(p.size() - 1).server_cursor);
            // Made by the job; written from where the page keeps it, which
            // lives until the write is over.
            const std::string& frames = p.rendered(render_frames);
            out.share(frames, std::make_shared<const replay::BacklogPage>(p));
            {
              std::lock_guard lock(mu_);
              ++pages_;
            }
            beat_if_due(out);
            return Poll::more;
          }
          if (wanted) return wait(out);
          if (!sub_->Backlog.done()) {
            want_page();
            return wait(out);
          }
          // A client that asked for recent history waits for this marker,
          // also when it resumed after a cursor and so got a plain backlog
          // without a scope.
          if (recent_) sse::AppendFrame(own_, ready_, "history.ready", "{}");
          // The last page is written: its share of the page budget goes
          // now, not with the stream, which may live on for hours.
          sub_->Backlog.Release();
          phase_ = Phase::live;
          sub_->Events->SetWaker(waker());
          if (!own_.empty()) {
            out.append(own_);
            own_.clear();
          }
          continue;
        }
        case Phase::live:
          return poll_live(out);
        case Phase::over:
          return Poll::end;
      }
    }
  }

  void idle(http::Gather& out) override { beat(out); }
  // The time left to the next heartbeat: the server asks after every write,
  // so events never put the heartbeat off.
  std::chrono::milliseconds idle_after() const override {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due_ - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
  }

  void stop() override {
    std::shared_ptr<replay::Subscription> sub;
    std::shared_ptr<replay::Subscription> closing;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      wake_ = nullptr;
      closing = sub_;
      // A job running has the backlog: it lets it go when it sees the end.
      if (!running_) sub = std::move(sub_);
      arrived_.reset();
      page_.reset();
    }
    cancel_();
    if (closing) {
      if (closing->Events) closing->Events->SetWaker({});
      if (closing->Close) std::exchange(closing->Close, nullptr)();
    }
    // What a backlog not yet over holds (its proofs, its turn) goes on a
    // worker: giving a turn back may trim the heap, which this loop thread
    // must not wait for.
    if (sub && phase_ != Phase::live) bus_.ReplayWorkers(catch_up_).post([sub] {});
  }

 private:
  using Clock = std::chrono::steady_clock;
  enum class Phase { subscribing, backlog, live, over };
  static constexpr int kEventsPerPoll = 64;

  // The subscription, if it came: true once the stream moved on.
  bool take_arrival(http::Gather& out) {
    std::optional<Result<void>> got;
    {
      std::lock_guard lock(mu_);
      got = std::exchange(arrived_, std::nullopt);
    }
    if (!got) return false;
    if (!*got) {
      if (!ctx_.done()) log::warn("event stream subscribe failed", {{"err", got->error()}});
      phase_ = Phase::over;
      return true;
    }
    // The scope is the strand's alone; a job may be reading the backlog.
    if (sub_->Scope) {
      // The scope event carries the stream's starting cursor as its id: a
      // client that reconnects right after it resumes exactly where it began.
      auto data = replay::history::encode(*sub_->Scope);
      if (!data) {
        log::warn("event stream encode failed", {{"err", data.error()}});
      } else {
        sse::AppendFrame(own_, after_, "history.scope", *data);
      }
      ready_ = std::max(ready_, sub_->Scope->Cursor);
    }
    if (!own_.empty()) {
      out.append(own_);
      own_.clear();
    }
    phase_ = Phase::backlog;
    return true;
  }

  Poll wait(http::Gather& out) {
    beat_if_due(out);
    return Poll::wait;
  }

  // Asks a worker for the next page. On the strand, with none wanted yet.
  void want_page() {
    {
      std::lock_guard lock(mu_);
      wanted_ = true;
    }
    // Also a long backlog the bus did not tell of (a recent-history scope
    // longer than a page) is catch-up work past its first page.
    workers().post([self = shared_from_this()] { self->fetch(); });
  }

  threads::Workers& workers() {
    std::lock_guard lock(mu_);
    return bus_.ReplayWorkers(catch_up_ || pages_ > 0);
  }

  // On a worker: the page wanted, unless the stream's replay group keeps it
  // waiting, in which case the group's next change (or the retry) asks
  // again. One runs at a time; a call meanwhile makes it look again.
  void fetch() {
    replay::Subscription* sub = nullptr;
    {
      std::lock_guard lock(mu_);
      if (running_) {
        again_ = true;
        return;
      }
      if (!wanted_ || !sub_ || stopped_) return;
      running_ = true;
      sub = sub_.get();
    }
    std::weak_ptr<EventStream> weak = weak_from_this();
    threads::Workers* pool = &workers();
    // Called with the group's lock held: it only queues the next try.
    const std::function<void()> wake = [weak, pool] {
      pool->post([weak] {
        if (auto self = weak.lock()) self->fetch();
      });
    };
    for (;;) {
      std::chrono::milliseconds retry{0};
      std::optional<Result<replay::BacklogPage>> page = sub->Backlog.TryNextPage(ctx_, wake, retry);
      if (page && *page) (void)(*page)->rendered(render_frames);
      std::shared_ptr<replay::Subscription> over;
      std::function<void()> tell;
      {
        std::lock_guard lock(mu_);
        if (stopped_) {
          running_ = false;
          over = std::move(sub_);
        } else if (page) {
          page_ = std::move(page);
          wanted_ = false;
          running_ = false;
          tell = wake_;
        } else if (std::exchange(again_, false)) {
          continue;
        } else {
          running_ = false;
        }
      }
      if (tell) tell();
      if (!page && !over && retry.count() > 0) pool->post_after(retry, [weak] {
          if (auto self = weak.lock()) self->fetch();
        });
      return;
    }
  }

  std::function<void()> waker() {
    std::lock_guard lock(mu_);
    return wake_;
  }

  Poll poll_live(http::Gather& out) {
    // A few events per write: a slow reader's backlog goes out in larger
    // writes, and a fast producer cannot keep the loop on one stream.
    // Each event's encoding is shared by every stream and written from
    // where it lies; a stream copies only its frames' heads.
    std::string head;
    for (int i = 0; i < kEventsPerPoll; ++i) {
      std::shared_ptr<const replay::SharedEvent> e;
      switch (sub_->Events->Poll(e)) {
        case replay::EventQueue::Status::event: {
          const auto& data = e->server_json();
          if (!data) {
            log::warn("event stream encode failed", {{"err", data.error()}});
            continue;
          }
          head.clear();
          sse::AppendFrameHead(head, e->envelope().server_cursor, "stream");
          out.append(head);
          out.share(*data, e);
          out.append(sse::kFrameEnd);
          continue;
        }
        case replay::EventQueue::Status::closed:
        case replay::EventQueue::Status::stopped:
          return Poll::end;
        case replay::EventQueue::Status::timeout:
          return wait(out);
      }
    }
    beat_if_due(out);
    return Poll::more;
  }

  void beat(http::Gather& out) {
    out.append(sse::kHeartbeat);
    due_ = Clock::now() + heartbeat_;
  }
  void beat_if_due(http::Gather& out) {
    if (Clock::now() >= due_) beat(out);
  }

  replay::Buffer& bus_;
  const Context ctx_;
  const std::function<void()> cancel_;
  const std::int64_t after_;

  // On the strand.
  Phase phase_ = Phase::subscribing;
  std::int64_t ready_;
  const bool recent_;
  std::string own_;  // frames of the stream's own to go out next
  std::chrono::milliseconds heartbeat_;
  Clock::time_point due_;

  std::mutex mu_;
  std::function<void()> wake_;
  std::optional<Result<void>> arrived_;  // the subscription came (into sub_) or failed
  std::shared_ptr<replay::Subscription> sub_;
  std::optional<Result<replay::BacklogPage>> page_;
  std::size_t pages_ = 0;  // written so far
  bool catch_up_ = false;
  bool wanted_ = false;   // a page is asked for and not yet handed over
  bool running_ = false;  // a job has the backlog
  bool again_ = false;    // the group changed while the job looked
  bool stopped_ = false;
};

// Places for handlers that subscribe a short backlog and read its first page
// on their own thread. A thousand streams opening at once would otherwise
// hold a handler thread each, queued on the store and the page budget, and
// the HTTP core starts a thread for every job that waits: past these, a
// stream is subscribed on the bus's quick replay workers instead.
class SubscribingHandlers {
 public:
  explicit SubscribingHandlers(std::size_t limit) : limit_(limit) {}
  class Place {
   public:
    explicit Place(SubscribingHandlers* of) : of_(of) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { leave(); }
    explicit operator bool() const { return of_ != nullptr; }
    void leave() {
      if (of_) std::exchange(of_, nullptr)->busy_.fetch_sub(1);
    }

   private:
    SubscribingHandlers* of_;
  };
  Place enter() {
    if (busy_.fetch_add(1) < limit_) return Place(this);
    busy_.fetch_sub(1);
    return Place(nullptr);
  }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> busy_{0};
};

void serve_events(http::ResponseWriter& w, http::Request& r, replay::Buffer& bus, SubscribingHandlers& handlers,
                  const Options& opts) {
  const std::int64_t after = resume_cursor(r);
  const bool recent = r.query("history") == "recent";
  if (!w.can_flush()) {
    reply::StoreError(w, sse::ErrNoFlush);
    return;
  }
  auto [ctx, cancel] = Context().with_stop(r.stop).with_cancel();
  auto stream = std::make_shared<EventStream>(bus, ctx, cancel, after, recent, opts.Heartbeat);
  // A backlog longer than a page is catch-up: requests, runs and live
  // events go first, and the bus's catch-up workers replay it on the CPU
  // they leave once its turn comes, this thread long gone. A client
  // resuming after a short absence is subscribed here, its first page read
  // here too, and a failure still has its status, while places are free;
  // past them it goes as a long one does, its failure ending the stream.
  auto place = handlers.enter();
  auto now = bus.SubscribeLater(
      ctx, after, recent,
      [weak = std::weak_ptr<EventStream>(stream)](auto sub) {
        if (auto s = weak.lock()) s->arrive(std::move(sub));
      },
      static_cast<bool>(place));
  if (now) {
    if (!*now) {
      cancel();
      if (r.stop.stop_requested()) return;
      reply::StoreError(w, now->error());
      return;
    }
    stream->arrive(std::move(*now));
  }
  place.leave();
  auto sw = sse::Writer::New(w);
  if (!sw) {
    cancel();
    reply::StoreError(w, sw.error());
    return;
  }
  http::serve_stream(w, std::move(stream), r.stop);
}

void serve_history(http::ResponseWriter& w, http::Request& r, replay::Buffer& bus, const ThreadExists& exists) {
  std::optional<int> runs;
  if (r.has_query("runs")) {
    auto n = parse_int(r.query("runs"));
    if (!n || *n < 1 || *n > kMaxHistoryRuns) {
      reply::Code(w, 400, "history_runs_invalid");
      return;
    }
    runs = static_cast<int>(*n);
  }
  const auto ctx = Context().with_stop(r.stop);
  const std::string id = r.path_value("id");
  auto ok = exists(ctx, id);
  if (!ok) {
    reply::StoreError(w, ok.error());
    return;
  }
  if (!*ok) {
    reply::StoreError(w, store::ErrThreadNotFound);
    return;
  }
  auto h = runs ? bus.ThreadHistoryRuns(ctx, id, *runs) : bus.ThreadHistory(ctx, id);
  if (!h) {
    reply::StoreError(w, h.error());
    return;
  }
  auto body = replay::history::encode(*h);
  if (!body) {
    reply::StoreError(w, body.error());
    return;
  }
  reply::JSONText(w, 200, *body);
}

}  // namespace

std::int64_t resume_cursor(const http::Request& r) {
  std::optional<std::string> text = r.headers.get("Last-Event-ID");
  if (!text && r.has_query("cursor")) text = r.query("cursor");
  if (!text) return 0;
  auto v = parse_int(*text);
  return v && *v > 0 ? *v : 0;
}

void Routes(http::Mux& mux, replay::Buffer& bus, ThreadExists exists, Options opts) {
  auto handlers = std::make_shared<SubscribingHandlers>(opts.SubscribingHandlers);
  mux.handle("GET /v1/events", [&bus, handlers, opts](http::ResponseWriter& w, http::Request& r) {
    serve_events(w, r, bus, *handlers, opts);
  });
  mux.handle("GET /v1/threads/{id}/history", [&bus, exists = std::move(exists)](http::ResponseWriter& w,
                                                                                  http::Request& r) {
    serve_history(w, r, bus, exists);
  });
}

}  // namespace morvalix::httpapi::eventsapi
