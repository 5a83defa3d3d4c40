// The link's inner parts, shared by its sources and its tests: the socket,
// the job bookkeeping of one session, the session loop and one connection
// attempt. Everything here runs on one strand of the runtime.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "apps/desktop/src/native_browser/link/link.h"

namespace morvalix::desktop::native_browser::link {

// The strand every part of one link runs on.
using Strand = boost::asio::any_io_executor;
// No permessage-deflate: the link never negotiates it.
using Ws = boost::beast::websocket::stream<boost::beast::tcp_stream, false>;

// A wake-up with one waiter that keeps one pending signal; notify only on
// the strand.
class Signal {
 public:
  explicit Signal(const Strand& strand) : timer_(strand) {}
  void notify() {
    flagged_ = true;
    timer_.cancel();
  }
  boost::asio::awaitable<void> wait();

 private:
  boost::asio::steady_timer timer_;
  bool flagged_ = false;
};

// How a job task ended: aborted (or failed), or with its request id and, for
// an open that succeeded, the guest id.
struct Outcome {
  bool aborted = true;
  std::string id;
  std::optional<std::string> guest_id;
};

// The session's requests. Owned by the session loop; every call on the strand.
class Jobs {
 public:
  Jobs(Runtime& rt, Strand strand, Deps deps, Peer peer, std::function<void()> notify);

  // Whether the session must end.
  bool receive(const nativehost::Incoming& record);
  void complete(const Outcome& outcome);
  void closed(const std::string& guest_id);
  // Aborts every task; the session then waits until tasks() is 0, dropping
  // each end.
  void abort_all();

  // Task ends not yet taken.
  std::deque<Outcome>& finished() { return finished_; }
  std::size_t tasks() const { return tasks_; }
  std::size_t running() const { return running_.size(); }
  std::size_t opened() const { return opened_.size(); }

 private:
  struct Running {
    std::shared_ptr<boost::asio::cancellation_signal> abort;
    std::optional<std::string> guest_id;
  };
  void start(nativehost::Request request, bool open);

  Runtime& rt_;
  Strand strand_;
  Deps deps_;
  Peer peer_;
  std::function<void()> notify_;
  std::deque<Outcome> finished_;
  std::size_t tasks_ = 0;
  std::map<std::string, Running> running_;
  std::map<std::string, std::string> opened_;
};

// Runs one session on an upgraded socket that has had its ready, until it
// ends, then ends it: the Peer closed, the jobs aborted and ended, every
// guest closed.
boost::asio::awaitable<void> run_session(Runtime& rt, std::shared_ptr<Ws> ws, Deps deps);

// One attempt: the record, the upgrade, hello and ready, then the session.
// Nothing when a session ran, else the attempt's code.
boost::asio::awaitable<std::optional<std::string>> connect(Runtime& rt, const Deps& deps, const Options& options);

// The client's loop until `stop` is seen at the top of a pass.
boost::asio::awaitable<void> run_client(Runtime& rt, Deps deps, Options options,
                                        std::shared_ptr<std::atomic<bool>> stop);

}  // namespace morvalix::desktop::native_browser::link
