/*
 * Speaks the runner's side of the link over a WebSocket client. The client's thread appends
 * incoming frames to a shared list and signals a condition variable; next() walks that list with a
 * cursor, while received() copies it whole. Outgoing events, receipts and other frames draw on one
 * counter, tseq_, which has no lock, so they belong on a single thread.
 */
#include "tests/support/scripted_runner.h"

#include <condition_variable>
#include <mutex>

#include "tests/support/patience.h"
#include "tests/support/websocket.h"

namespace morvalix::testing {

using nlohmann::json;

// The client's own thread reads every frame into `frames`; the test thread
// waits on them.
struct ScriptedRunner::Impl {
  std::unique_ptr<WsClient> ws;
  bool ok = false;
  // Unlike ok, this stays true after close().
  bool served = false;  // the link came up once: sends go to its thread

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<json> frames;
  std::size_t consumed = 0;  // frames before this index were handed out by next()
  bool ended = false;
};

ScriptedRunner::ScriptedRunner(const std::string& addr, const std::string& token) : impl_(std::make_unique<Impl>()) {
  // No permessage-deflate, as the runner.
  impl_->ws = std::make_unique<WsClient>(addr, "/v1/runner", HeaderList{{"Authorization", "Bearer " + token}});
  // Both flags stay false here, which turns send() and close() into no-ops.
  if (!impl_->ws->ok()) return;
  impl_->ok = true;
  impl_->ws->serve(
      [impl = impl_.get()](std::string text) {
        {
          std::lock_guard lock(impl->mu);
          // Text that is not JSON is kept as a discarded value instead of throwing on the client's
          // thread; next() passes over it.
          impl->frames.push_back(json::parse(text, nullptr, false));
        }
        impl->cv.notify_all();
      },
      [impl = impl_.get()] {
        std::lock_guard lock(impl->mu);
        impl->ended = true;
        impl->cv.notify_all();
      });
  impl_->served = true;
}

ScriptedRunner::~ScriptedRunner() {
  close();
  // The client joins its thread before the frames it writes to go away.
  impl_->ws.reset();
}

bool ScriptedRunner::ok() const { return impl_->ok; }

// A link that never came up takes nothing, as one that ended.
void ScriptedRunner::send(const std::string& text) {
  if (impl_->served) impl_->ws->send(text);
}

void ScriptedRunner::hello(const std::string& instance, const json& providers,
                           const std::vector<std::pair<std::string, std::uint64_t>>& active_runs) {
  json runs = json::array();
  for (const auto& [id, seq] : active_runs) runs.push_back({{"run_id", id}, {"last_seq", seq}});
  // The hello reports the counter without advancing it: after two events it says last_tseq 2, and
  // the next event carries 3.
  json h = {{"kind", "hello"},
            {"providers", providers},
            {"version", {{"version", "0.0.0-test"}, {"commit", "test"}, {"pid", 1}, {"managed", false}}},
            {"instance_id", instance},
            {"resume", {{"active_runs", runs}, {"last_tseq", tseq_}}}};
  send(h.dump());
}

void ScriptedRunner::event(const json& envelope) {
  // Incremented before use, so the first numbered frame carries 1.
  json f = {{"kind", "event"}, {"event", envelope}, {"tseq", ++tseq_}};
  send(f.dump());
}

void ScriptedRunner::frame(json f) {
  f["tseq"] = ++tseq_;
  send(f.dump());
}

void ScriptedRunner::receipt(const std::string& cid, const std::string& status) {
  send(json{{"kind", "cmd.ack"}, {"cid", cid}, {"status", status}, {"tseq", ++tseq_}}.dump());
}

std::optional<json> ScriptedRunner::next(const std::string& kind, std::chrono::milliseconds wait) {
  std::unique_lock lock(impl_->mu);
  // Fixed once, so frames of other kinds do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + patient(wait);
  for (;;) {
    while (impl_->consumed < impl_->frames.size()) {
      // The cursor moves past skipped frames too: after "welcome", "run.start", asking for
      // "run.start" first means a later call for "welcome" will not find that one. received()
      // still holds it.
      const json& f = impl_->frames[impl_->consumed++];
      if (f.is_object() && f.value("kind", "") == kind) return f;
    }
    // Checked after the scan, so frames that came before the link ended are still handed out.
    if (impl_->ended) return std::nullopt;
    // A frame can arrive just as the time runs out; the loop then scans once more before giving
    // up.
    if (impl_->cv.wait_until(lock, deadline) == std::cv_status::timeout &&
        impl_->consumed == impl_->frames.size()) {
      return std::nullopt;
    }
  }
}

std::vector<json> ScriptedRunner::received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}

void ScriptedRunner::close() {
  if (!impl_->ok) return;
  impl_->ws->close();
  // Makes a second call harmless, as when a test closes the link and the destructor follows.
  impl_->ok = false;
}

// The event id derives from run and sequence, "r1:7" for run r1 and seq 7, so repeating both
// repeats the id. The time is constant, leaving seq to tell events of a run apart in order.
json runnerEvent(const std::string& run_id, const std::string& thread_id, const std::string& project_id,
                 std::uint64_t seq, const std::string& type, const json& payload) {
  return json{{"schema_version", 1},
              {"event_id", run_id + ":" + std::to_string(seq)},
              {"seq", seq},
              {"stream_epoch", 0},
              {"run_id", run_id},
              {"thread_id", thread_id},
              {"project_id", project_id},
              {"occurred_at", "2026-12-17T10:00:00.000000Z"},
              {"type", type},
              {"payload", payload}};
}

}  // namespace morvalix::testing
