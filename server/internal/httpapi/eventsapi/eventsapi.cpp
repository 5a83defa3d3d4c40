#include "server/internal/httpapi/eventsapi/eventsapi.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "common/log/log.h"
#include "common/threads/priority.h"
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

// Backlog frames are written once this many bytes have gathered.
constexpr std::size_t kBacklogWriteBytes = 64 << 10;

// The live part of an event stream: events as every stream shares them,
// their encoding included, and a heartbeat every period whatever else went
// out meanwhile, so a client that counts heartbeats to tell a live stream
// from a stuck one sees them on a busy stream too. Called on the stream's
// one strand (poll, idle and idle_after alike).
class LiveStream final : public http::StreamSource {
 public:
  LiveStream(replay::Subscription sub, std::chrono::milliseconds heartbeat)
      : sub_(std::move(sub)), heartbeat_(heartbeat), due_(Clock::now() + heartbeat) {}

  void start(std::function<void()> wake) override { sub_.Events->SetWaker(std::move(wake)); }

  Poll poll(http::Gather& out) override {
    // A few events per write: a slow reader's backlog goes out in larger
    // writes, and a fast producer cannot keep the loop on one stream.
    // Each event's encoding is shared by every stream and written from
    // where it lies; a stream copies only its frames' heads.
    std::string head;
    for (int i = 0; i < kEventsPerPoll; ++i) {
      std::shared_ptr<const replay::SharedEvent> e;
      switch (sub_.Events->Poll(e)) {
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
          beat_if_due(out);
          return Poll::wait;
      }
    }
    beat_if_due(out);
    return Poll::more;
  }

  void idle(http::Gather& out) override { beat(out); }
  // The time left to the next heartbeat: the server asks after every write,
  // so events never put the heartbeat off.
  std::chrono::milliseconds idle_after() const override {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due_ - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
  }

  void stop() override {
    sub_.Events->SetWaker({});
    if (sub_.Close) std::exchange(sub_.Close, nullptr)();
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr int kEventsPerPoll = 64;

  void beat(http::Gather& out) {
    out.append(sse::kHeartbeat);
    due_ = Clock::now() + heartbeat_;
  }
  void beat_if_due(http::Gather& out) {
    if (Clock::now() >= due_) beat(out);
  }

  replay::Subscription sub_;
  std::chrono::milliseconds heartbeat_;
  Clock::time_point due_;
};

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

void serve_events(http::ResponseWriter& w, http::Request& r, replay::Buffer& bus, const Options& opts) {
  const std::int64_t after = resume_cursor(r);
  const bool recent = r.query("history") == "recent";
  const auto ctx = Context().with_stop(r.stop);
  // A backlog longer than a page is catch-up: requests, runs and live
  // events go first, and this thread replays it on the CPU they leave, from
  // its wait for a turn on. A client resuming after a short absence is
  // served as before.
  const auto catch_up = [] { threads::lower_for_catch_up(); };
  auto sub = recent ? bus.SubscribeRecent(ctx, after, catch_up) : bus.Subscribe(ctx, after, catch_up);
  if (!sub) {
    if (r.stop.stop_requested()) return;
    reply::StoreError(w, sub.error());
    return;
  }
  // The subscription closes on every way out (its destructor).
  auto sw = sse::Writer::New(w);
  if (!sw) {
    reply::StoreError(w, sw.error());
    return;
  }
  auto send = [&](std::int64_t id, std::string_view name, const Result<std::string>& data) -> bool {
    if (!data) {
      log::warn("event stream encode failed", {{"err", data.error()}});
      return true;
    }
    return sw->Event(id, name, *data).has_value();
  };
  std::int64_t ready = after;
  if (sub->Scope) {
    // The scope event carries the stream's starting cursor as its id: a
    // client that reconnects right after it resumes exactly where it began.
    if (!send(after, "history.scope", replay::history::encode(*sub->Scope))) return;
    ready = std::max(ready, sub->Scope->Cursor);
  }
  // The backlog is read and sent a page at a time, so a long one never sits
  // whole in memory. A read that fails part-way ends the response: the
  // client resumes after the last id it got.
  while (!sub->Backlog.done()) {
    auto page = sub->Backlog.NextPage(ctx);
    if (!page) {
      if (!r.stop.stop_requested()) log::warn("event stream backlog read failed", {{"err", page.error()}});
      return;
    }
    // Written a batch of frames at a time: the same bytes as one by one, in
    // a few writes instead of one per envelope. The page's frames are made
    // once for every stream of its replay group, and an envelope that goes
    // out as stored is encoded once for every stream replaying it.
    if (page->empty()) continue;
    ready = std::max(ready, page->envelope(page->size() - 1).server_cursor);
    const std::string_view frames = page->rendered(render_frames);
    for (std::size_t at = 0; at < frames.size(); at += kBacklogWriteBytes) {
      if (!sw->Frames(frames.substr(at, kBacklogWriteBytes))) return;
    }
    sub->Backlog.Release();
    // Also a long backlog the bus did not tell of (a recent-history scope).
    if (!sub->Backlog.done()) threads::lower_for_catch_up();
  }
  // A client that asked for recent history waits for this marker, also when
  // it resumed after a cursor and so got a plain backlog without a scope.
  if (recent) {
    if (!send(ready, "history.ready", std::string("{}"))) return;
  }
  // Live events are fed without holding this thread.
  http::serve_stream(w, std::make_shared<LiveStream>(std::move(*sub), opts.Heartbeat), r.stop);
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
  mux.handle("GET /v1/events", [&bus, opts](http::ResponseWriter& w, http::Request& r) { serve_events(w, r, bus, opts); });
  mux.handle("GET /v1/threads/{id}/history", [&bus, exists = std::move(exists)](http::ResponseWriter& w,
                                                                                  http::Request& r) {
    serve_history(w, r, bus, exists);
  });
}

}  // namespace morvalix::httpapi::eventsapi
