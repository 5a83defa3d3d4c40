#include "tessdrive/src/app/rpc_server.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/ids/ids.h"
#include "tessdrive/src/core/rpc_codec.h"

namespace morvalix::tessdrive::app {

// The end of one request's task, for its lane's successor and for the end of
// input to wait on. A timer that never expires serves as the signal: cancel
// wakes every waiter, and `done_` answers those that come later. Most
// requests end with nobody waiting, so the timer is made by the first waiter.
class RPCServer::Completion {
 public:
  explicit Completion(asio::io_context& io) : io_(io) {}

  void signal() {
    done_ = true;
    if (timer_) timer_->cancel();
  }

  asio::awaitable<void> wait() {
    if (!done_ && !timer_) timer_.emplace(io_, std::chrono::steady_clock::time_point::max());
    while (!done_) co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable));
  }

 private:
  asio::io_context& io_;
  std::optional<asio::steady_timer> timer_;
  bool done_ = false;
};

namespace {

std::uint64_t seed() {
  std::array<unsigned char, sizeof(std::uint64_t)> bytes{};
  std::uint64_t s = 0;
  if (ids::random_bytes(bytes)) {
    for (unsigned char b : bytes) s = (s << 8) | b;
  } else {
    s = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return s;
}

bool write_line(int fd, std::string line) {
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

RPCServer::RPCServer(asio::io_context& io, MethodTable methods, Output& output, int diagnostics_fd)
    : io_(io), methods_(std::move(methods)), output_(output), diagnostics_fd_(diagnostics_fd), random_(seed()) {}

RPCServer::Token RPCServer::new_token() { return Token{random_(), random_()}; }

void RPCServer::submit(std::string_view line) { submit(core::RPCCodec::decode(line)); }

void RPCServer::submit(core::RPCResult<core::RPCRequest> decoded) {
  if (!decoded) {
    const core::RPCFailure& f = decoded.error();
    if (f.respond) output_.write(core::RPCCodec::failure(f.id, f));
    return;
  }
  core::RPCRequest& request = *decoded;
  auto it = methods_.find(request.method);
  if (it == methods_.end()) {
    if (request.has_id) output_.write(core::RPCCodec::failure(request.id, core::RPCFailure::method_not_found()));
    return;
  }
  // After the lookup, so a flood of unknown methods is told so and not "busy".
  if (pending_.size() >= kMaxInFlight) {
    if (request.has_id) output_.write(core::RPCCodec::failure(request.id, core::HelperCode::helperBusy));
    return;
  }
  const MethodHandler& handler = it->second;
  auto udid = request.params.udid();
  std::string lane = udid ? std::move(*udid) : std::string(kControlLane);

  std::shared_ptr<Completion> predecessor;
  auto tail = tails_.end();
  if (handler.serial) {
    tail = tails_.find(lane);
    if (tail != tails_.end()) predecessor = tail->second.done;
  }
  const Token token = new_token();
  auto done = std::make_shared<Completion>(io_);
  pending_.emplace(token, done);
  if (handler.serial) {
    if (tail != tails_.end()) {
      tail->second = Tail{token, done};
    } else {
      tails_.emplace(lane, Tail{token, done});
    }
  }
  // co_spawn on the io_context queues the task's start, so it runs after
  // this line has been taken, like every other posted piece of work.
  asio::co_spawn(io_, run_task(token, std::move(lane), std::move(request), &handler, std::move(predecessor), done),
                 asio::detached);
}

asio::awaitable<void> RPCServer::run_task(Token token, std::string lane, core::RPCRequest request,
                                          const MethodHandler* handler, std::shared_ptr<Completion> predecessor,
                                          std::shared_ptr<Completion> done) {
  if (predecessor) {
    co_await predecessor->wait();
    predecessor.reset();
  }
  co_await execute(request, *handler);
  Finished f{token, std::move(lane), std::move(done)};
  // With answers gathered (this one or others), the request ends after the
  // flush that writes them; one without an answer may end at once only when
  // nothing waits to be written before it.
  if (flush_queued_) {
    finished_.push_back(std::move(f));
  } else {
    finish(std::move(f));
  }
}

void RPCServer::finish(Finished f) {
  pending_.erase(f.token);
  // A later serial request may have become the tail meanwhile; it stays.
  if (auto it = tails_.find(f.lane); it != tails_.end() && it->second.token == f.token) tails_.erase(it);
  f.done->signal();
}

asio::awaitable<void> RPCServer::execute(core::RPCRequest& request, const MethodHandler& handler) {
  try {
    if (handler.fixed) {
      answer_fixed(request, *handler.fixed);
      co_return;
    }
    // The handler takes the parameters; only the id is needed after it.
    answer(request, co_await handler.run(std::move(request.params)));
    co_return;
  } catch (const std::exception& e) {
    diagnose(e.what());
  } catch (...) {
    diagnose("unknown error");
  }
  fail(request, core::HelperCode::operationFailed);
}

void RPCServer::answer(const core::RPCRequest& request, core::RPCResult<nlohmann::json> result) {
  if (!result) return fail(request, result.error());
  if (!request.has_id) return;
  auto response = core::RPCCodec::encode_success(request, *result);
  if (!response) return fail(request, response.error());
  gather_line(*response);
}

void RPCServer::answer_fixed(const core::RPCRequest& request, const FixedResult& fixed) {
  if (auto ok = fixed.accepts(request.params); !ok) return fail(request, ok.error());
  if (!request.has_id) return;
  auto response = core::RPCCodec::encode_success_encoded(request, fixed.encoded);
  if (!response) return fail(request, response.error());
  gather_line(*response);
}

void RPCServer::fail(const core::RPCRequest& request, const core::RPCFailure& failure) {
  diagnose(failure.message);
  if (request.has_id) gather(core::RPCCodec::failure(request.id, failure));
}

void RPCServer::gather_line(std::string_view line) {
  output_.gather_encoded(line);
  queue_flush();
}

void RPCServer::gather(const nlohmann::json& message) {
  output_.gather(message);
  queue_flush();
}

// Queued behind everything the loop holds now, so the answers of the
// requests started alongside this one join the same write.
void RPCServer::queue_flush() {
  if (flush_queued_) return;
  flush_queued_ = true;
  asio::post(io_, [this] { flush(); });
}

void RPCServer::flush() {
  flush_queued_ = false;
  output_.flush();
  // Requests that end here may let serial successors start, which gather
  // answers of their own for the next flush.
  std::vector<Finished> now = std::move(finished_);
  finished_.clear();
  for (Finished& f : now) finish(std::move(f));
}

asio::awaitable<void> RPCServer::drain() {
  std::vector<std::shared_ptr<Completion>> now;
  now.reserve(pending_.size());
  for (const auto& [token, done] : pending_) now.push_back(done);
  for (const auto& done : now) co_await done->wait();
}

void RPCServer::diagnose(std::string_view text) const {
  // One line each, whatever an error's text holds.
  std::string line(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  (void)write_line(diagnostics_fd_, std::move(line));
}

}  // namespace morvalix::tessdrive::app
