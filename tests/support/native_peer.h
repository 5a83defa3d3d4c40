// A scripted desktop end of the native browser host link for tests: dials
// the route with the token, says hello, waits for ready, then answers each
// request from its script on the link's own thread. Every frame the server
// sends is kept in arrival order; a test sends any raw frame it likes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/nativehost/nativehost.h"
#include "tests/support/websocket.h"

namespace morvalix::testing {

class NativePeer {
 public:
  // The frames to send for one request, in order (a response, events around
  // it); none leaves the request unanswered.
  using Script = std::function<std::vector<std::string>(const nativehost::Request&)>;

  // What a desktop answers when all goes well: open with its guest id,
  // prepare with admission "1" (changed false, generation 0), control with
  // revision 1, cdp and close with {}.
  static std::vector<std::string> Answer(const nativehost::Request& r);
  static std::string Result(const std::string& id, const std::string& result);
  static std::string Failure(const std::string& id, const std::string& code);
  static std::string Event(const std::string& guest, const std::string& method, const std::string& params);

  NativePeer(const std::string& addr, const std::string& token, Script script = Answer);
  ~NativePeer();
  NativePeer(const NativePeer&) = delete;
  NativePeer& operator=(const NativePeer&) = delete;

  // The server answered hello with ready.
  bool ready() const {
    std::lock_guard lock(mu_);
    return ready_;
  }
  void send(const std::string& frame);
  void set_script(Script script);

  // Every frame received after ready.
  std::vector<std::string> frames() const;
  std::vector<nativehost::Request> requests() const;
  // Waits until `n` frames came; false when they did not within `wait`.
  bool wait_frames(std::size_t n, std::chrono::milliseconds wait = std::chrono::seconds(5)) const;
  // Waits for the first frame after the first `from` that passes `match`.
  std::optional<std::string> wait_for(const std::function<bool(const std::string&)>& match,
                                      std::chrono::milliseconds wait = std::chrono::seconds(5),
                                      std::size_t from = 0) const;
  // The server closed the link.
  bool closed() const;
  bool wait_closed(std::chrono::milliseconds wait = std::chrono::seconds(5)) const;
  // Drops the connection.
  void close();

 private:
  std::unique_ptr<WsClient> ws_;
  mutable std::mutex mu_;
  bool ready_ = false;
  bool answered_ = false;
  mutable std::condition_variable cv_;
  Script script_;
  std::vector<std::string> frames_;
  bool ended_ = false;
};

}  // namespace morvalix::testing
