/*
 * Plays the desktop's end of the link over a WsClient. The constructor dials, sends hello and
 * blocks until the first message is judged; later messages are stored by the link's callback and,
 * when they are requests, answered from the script. The callbacks and the test's threads share the
 * frames, the flags and the script under mu_, and cv_ wakes the waiting methods when a frame comes
 * or the link ends.
 */
#include "tests/support/native_peer.h"

#include <variant>

#include "tests/support/patience.h"

namespace morvalix::testing {

std::string NativePeer::Result(const std::string& id, const std::string& result) {
  return nativehost::encode(nativehost::Response{.id = id, .result = result});
}

std::string NativePeer::Failure(const std::string& id, const std::string& code) {
  return nativehost::encode(nativehost::Response{.id = id, .error = nativehost::Error{code}});
}

std::string NativePeer::Event(const std::string& guest, const std::string& method, const std::string& params) {
  return nativehost::encode(nativehost::Event{.guest_id = guest, .method = method, .params = params});
}

std::vector<std::string> NativePeer::Answer(const nativehost::Request& r) {
  // The guest id goes in without escaping: g1 gives {"native_guest":"g1"}, so ids must need no
  // JSON escapes.
  if (r.action == "open") return {Result(r.id, R"({"native_guest":")" + r.guest_id + "\"}")};
  if (r.action == "prepare") return {Result(r.id, R"({"admission":"1","changed":false,"generation":0})")};
  if (r.action == "control") return {Result(r.id, R"({"revision":1})")};
  // Any other action gets this empty success, even one the protocol doesn't know.
  return {Result(r.id, "{}")};
}

NativePeer::NativePeer(const std::string& addr, const std::string& token, Script script)
    : script_(std::move(script)) {
  ws_ = std::make_unique<WsClient>(addr, "/v1/browser/native-host",
                                   HeaderList{{"Authorization", "Bearer " + token}});
  // After a failed dial or hello no callback is ever installed: ready_ stays false and closed()
  // reports true.
  if (!ws_->ok() || !ws_->try_send(nativehost::encode(nativehost::Hello{}))) return;
  ws_->serve(
      [this](std::string text) {
        Script script;
        {
          std::lock_guard lock(mu_);
          // The first message must be ready; the constructor waits for it.
          if (!answered_) {
            auto in = nativehost::read_incoming(text);
            // Anything but a version 1 ready leaves ready_ false, yet answered_ is still set so
            // that the constructor stops waiting. This first message isn't stored in frames_.
            ready_ = in && std::holds_alternative<nativehost::Ready>(*in) &&
                     std::get<nativehost::Ready>(*in).version == 1;
            answered_ = true;
            cv_.notify_all();
            return;
          }
          // Stored before it is parsed, so frames() also shows messages that can't be read. A
          // waiting test may wake before the answer is sent.
          frames_.push_back(text);
          // The script is copied under the lock and run without it, so it may call frames() or
          // set_script() without a deadlock.
          script = script_;
          cv_.notify_all();
        }
        auto in = nativehost::read_incoming(text);
        // An empty script leaves every request unanswered.
        if (!in || !script) return;
        if (auto* r = std::get_if<nativehost::Request>(&*in)) {
          for (auto& f : script(*r)) ws_->send(f);
        }
      },
      [this] {
        std::lock_guard lock(mu_);
        ended_ = true;
        cv_.notify_all();
      });
  std::unique_lock lock(mu_);
  // ended_ cuts the wait short when the server closes the link without answering.
  cv_.wait_for(lock, std::chrono::seconds(5), [&] { return answered_ || ended_; });
}

NativePeer::~NativePeer() {
  // Joins the link's thread before the members its callbacks use go.
  ws_.reset();
}

void NativePeer::send(const std::string& frame) {
  // Without a ready link the frame is dropped silently.
  if (ws_ && ready_) ws_->send(frame);
}

void NativePeer::set_script(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

std::vector<std::string> NativePeer::frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

std::vector<nativehost::Request> NativePeer::requests() const {
  std::vector<nativehost::Request> out;
  for (const auto& f : frames()) {
    // Parsed again from the raw frames on each call; messages that are not requests are skipped.
    auto in = nativehost::read_incoming(f);
    if (in && std::holds_alternative<nativehost::Request>(*in)) out.push_back(std::get<nativehost::Request>(*in));
  }
  return out;
}

bool NativePeer::wait_frames(std::size_t n, std::chrono::milliseconds wait) const {
  std::unique_lock lock(mu_);
  // Counts all frames since ready, not just new ones, so it returns at once when `n` are already
  // there.
  return cv_.wait_for(lock, patient(wait), [&] { return frames_.size() >= n; });
}

std::optional<std::string> NativePeer::wait_for(const std::function<bool(const std::string&)>& match,
                                                std::chrono::milliseconds wait, std::size_t from) const {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  // `match` runs with mu_ held and must not call the peer's locking methods. Each wake scans again
  // from index `from`: with 2, the third frame is the first one tried.
  cv_.wait_for(lock, patient(wait), [&] {
    for (std::size_t i = from; i < frames_.size(); ++i) {
      if (match(frames_[i])) {
        found = frames_[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

bool NativePeer::closed() const {
  std::lock_guard lock(mu_);
  // A link that never became ready counts as closed, and wait_closed agrees without waiting.
  return ended_ || !ready_;
}

bool NativePeer::wait_closed(std::chrono::milliseconds wait) const {
  if (!ws_ || !ready_) return true;
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, patient(wait), [&] { return ended_; });
}

void NativePeer::close() {
  if (ws_) ws_->close();
}

}  // namespace morvalix::testing
