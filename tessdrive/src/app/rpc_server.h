// Dispatch of framed request lines on the main loop. Each accepted request
// runs as a coroutine on the one io_context under two rules: at most 128 in
// flight, counted over all lanes (queued ones included), and a serial method
// waits until the serial request before it in the same lane has been
// answered. A lane is the simulator a request's "udid" names, or "control".
// Non-serial requests never wait, not even for their own lane.
//
// Everything here (the table, tails and pending) is touched only by the
// thread that runs the io_context, so it takes no lock; submit() is called
// there too, once per line, in input order.
//
// Answers are gathered in the output and written together once the loop
// has run what was queued before them, one write(2) for many answers. A
// request stays in flight, and its lane's next serial request waits, until
// its answer has been written, not merely gathered.
#pragma once

#include <unistd.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "tessdrive/src/app/output.h"
#include "tessdrive/src/core/parameters.h"
#include "tessdrive/src/core/rpc_failure.h"
#include "tessdrive/src/core/rpc_request.h"

namespace morvalix::tessdrive::app {

namespace asio = boost::asio;

// One method. A handler fails with an RPCFailure; anything it throws is an
// unexpected error, answered "operation_failed" with its text on standard
// error first.
//
// A method whose every success is one result fixed at start (hello) also
// gives `fixed`: the check run() makes of the parameters, and the result
// encoded once. The server then answers from those bytes instead of copying
// and encoding the same result for every request.
struct FixedResult {
  std::function<core::RPCResult<void>(const core::Parameters&)> accepts;
  std::string encoded;  // RPCCodec::encode_result of the result
};

struct MethodHandler {
  bool serial = false;
  std::function<asio::awaitable<core::RPCResult<nlohmann::json>>(core::Parameters)> run;
  std::shared_ptr<const FixedResult> fixed;
};

using MethodTable = std::map<std::string, MethodHandler, std::less<>>;

inline constexpr std::size_t kMaxInFlight = 128;
inline constexpr std::string_view kControlLane = "control";

class RPCServer {
 public:
  // Diagnostics (the message of every failed request) go to diagnostics_fd.
  RPCServer(asio::io_context& io, MethodTable methods, Output& output, int diagnostics_fd = STDERR_FILENO);
  RPCServer(const RPCServer&) = delete;
  RPCServer& operator=(const RPCServer&) = delete;

  // Takes one framed line. Malformed lines, unknown methods and a full
  // server are answered at once, here; an accepted request is answered by
  // its own task.
  void submit(std::string_view line);
  // The same for a line already decoded: decoding is pure, so the input
  // reader does it on its own thread and the main loop only dispatches.
  void submit(core::RPCResult<core::RPCRequest> decoded);

  // Waits for every request in flight now, one after another.
  asio::awaitable<void> drain();

  std::size_t in_flight() const { return pending_.size(); }

 private:
  struct Token {
    std::uint64_t hi = 0;
    std::uint64_t lo = 0;
    auto operator<=>(const Token&) const = default;
  };
  class Completion;
  struct Tail {
    Token token;
    std::shared_ptr<Completion> done;
  };

  // A request whose task has ended, waiting for its answer to be written.
  struct Finished {
    Token token;
    std::string lane;
    std::shared_ptr<Completion> done;
  };

  Token new_token();
  asio::awaitable<void> run_task(Token token, std::string lane, core::RPCRequest request,
                                 const MethodHandler* handler, std::shared_ptr<Completion> predecessor,
                                 std::shared_ptr<Completion> done);
  asio::awaitable<void> execute(core::RPCRequest& request, const MethodHandler& handler);
  // The response for a handler's outcome, gathered; diagnostics on failure.
  void answer(const core::RPCRequest& request, core::RPCResult<nlohmann::json> result);
  void answer_fixed(const core::RPCRequest& request, const FixedResult& fixed);
  void fail(const core::RPCRequest& request, const core::RPCFailure& failure);
  void gather_line(std::string_view line);
  void gather(const nlohmann::json& message);
  void queue_flush();
  // Writes the gathered answers, then ends the requests they belong to.
  void flush();
  void finish(Finished f);
  void diagnose(std::string_view text) const;

  asio::io_context& io_;
  const MethodTable methods_;
  Output& output_;
  int diagnostics_fd_;
  std::mt19937_64 random_;
  // The last accepted serial request of each lane that has not finished.
  std::map<std::string, Tail, std::less<>> tails_;
  // Every accepted request that has not finished, serial or not.
  std::map<Token, std::shared_ptr<Completion>> pending_;
  // A flush is queued on the loop: answers are gathered and not yet written.
  bool flush_queued_ = false;
  std::vector<Finished> finished_;
};

}  // namespace morvalix::tessdrive::app
