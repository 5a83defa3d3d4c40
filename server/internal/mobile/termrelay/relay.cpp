#include "server/internal/mobile/termrelay/termrelay.h"

#include <charconv>
#include <stop_token>

#include "common/json/json.h"
#include "server/internal/httpapi/reply/reply.h"
#include "server/internal/mobile/termrelay/core.h"
#include "server/internal/sse/writer.h"

namespace morvalix::mobile::termrelay {

namespace {

// The desktop's end: hello, then the queued events in order, a heartbeat
// whenever 15 s pass with nothing to write, until the bridge is dropped or
// the desktop goes.
void stream(Core& core, http::ResponseWriter& w, http::Request& r) {
  // A desktop that stops reading is cut well before the server's own write
  // limit: its operations would time out behind it meanwhile.
  w.set_write_timeout(kWriteTimeout);
  auto sw = sse::Writer::New(w);
  if (!sw) return;
  std::shared_ptr<Bridge> b;
  {
    std::lock_guard lock(core.mu);
    b = core.newBridgeLocked();
  }
  std::stop_callback gone(r.stop, [b] { b->queue.nudge(); });
  json::Writer hello;
  hello.begin_object().member("bridge", b->id).end_object();
  if (!sw->Event(0, "hello", hello.str())) {
    core.dropBridge(b);
    return;
  }
  auto beat = std::chrono::steady_clock::now() + kHeartbeat;
  for (;;) {
    {
      std::lock_guard lock(core.mu);
      if (b->done) break;
    }
    if (r.stop.stop_requested()) break;
    if (auto item = b->queue.pop()) {
      const auto nl = item->find('\n');
      const std::string_view all(*item);
      auto written = sw->Event(0, all.substr(0, nl), all.substr(nl + 1));
      b->queue.sent(item->size());
      if (!written) break;
      continue;
    }
    if (b->queue.wait_until(beat)) continue;
    if (std::chrono::steady_clock::now() >= beat) {
      if (!sw->Heartbeat()) break;
      beat += kHeartbeat;
    }
  }
  core.dropBridge(b);
  // The stream is over for good: the desktop learns it by the connection's
  // end and opens a new one.
  w.close_after();
}

// A batch over the limit is refused before its body is read.
std::optional<std::size_t> batch_head(http::ResponseWriter& w, http::Request& r) {
  const auto length = r.headers.get("Content-Length");
  if (length) {
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    if (ec == std::errc() && end == length->data() + length->size() && n > kMaxBatch) {
      w.close_after();
      httpapi::reply::Code(w, 400, "bad_request");
      return std::nullopt;
    }
  }
  return kMaxBatch + 1;
}

void messages(Core& core, http::ResponseWriter& w, http::Request& r) {
  if (r.body.size() > kMaxBatch) {
    w.close_after();
    return httpapi::reply::Code(w, 400, "bad_request");
  }
  auto batch = DecodeBatch(r.body);
  if (!batch) return httpapi::reply::Code(w, 400, "bad_request");
  // A stale bridge is told so before its messages are judged.
  std::lock_guard lock(core.mu);
  if (!core.bridge || batch->bridge != core.bridge->id) return httpapi::reply::Code(w, 409, "bridge_stale");
  if (!batch->valid) return httpapi::reply::Code(w, 400, "bad_request");
  core.deliverLocked(*batch);
  w.write_header(204);
}

}  // namespace

std::unique_ptr<Relay> Relay::New(store::MobileSettings settings) {
  return std::unique_ptr<Relay>(new Relay(std::make_shared<Core>(settings)));
}

Relay::~Relay() { Close(); }

void Relay::Close() { core_->closeSessions(); }

void Relay::Routes(http::Mux& api) {
  api.handle("GET /v1/terminal-bridge",
             [core = core_](http::ResponseWriter& w, http::Request& r) { stream(*core, w, r); });
  api.handle(
      "POST /v1/terminal-bridge/messages",
      [core = core_](http::ResponseWriter& w, http::Request& r) { messages(*core, w, r); },
      batch_head);
}

void Relay::SetSettings(store::MobileSettings settings) { core_->setSettings(settings); }

store::MobileSettings Relay::Settings() {
  std::lock_guard lock(core_->mu);
  return core_->settings;
}

std::vector<termattention::Item> Relay::Attention() { return core_->attentionList(); }

bool Relay::AttentionEnabled() {
  std::lock_guard lock(core_->mu);
  return core_->settings.terminals_view && core_->bridge != nullptr;
}

void Relay::SetAttentionNotifier(std::function<void(const termattention::Item&)> notify) {
  std::lock_guard lock(core_->mu);
  core_->notify = std::move(notify);
}

}  // namespace morvalix::mobile::termrelay
