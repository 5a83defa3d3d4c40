// The chunks of a streamed answer, fed from the handler's stream source.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include <array>
#include <charconv>
#include <optional>

#include <sys/socket.h>
#include <sys/uio.h>

#include "common/log/log.h"
#include "server/internal/httpapi/server/connection.h"
#include "server/internal/httpapi/server/network_io.h"

namespace morvalix::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// Feeds a stream the handler handed over until it ends, the client goes or
// the server stops. It runs on a strand as plain handlers rather than as a
// coroutine, because with many open streams every event costs each of them
// a turn: a wake-up is one hop onto the strand, the bytes go out with one
// non-blocking write when the socket takes them all (the usual case) and
// only the rest waits for the socket, and the idle deadline is a timer armed
// once per idle period rather than once per wait.
//
// The strand is on the network's stream loop (streams_io_of), not the
// connection's: a burst of events costs every stream a turn, and the
// requests beside them do not queue behind those turns. The events that come
// while a stream waits for its turn go out with it in one write. The socket
// stays the connection's: a send from here holds its `socket_mu`, as a
// handler thread's does, and a write that must wait for a slow reader is
// started on the connection's strand.
class Feeder : public std::enable_shared_from_this<Feeder> {
 public:
  enum class End { ended, failed };

  Feeder(Connection& c, std::shared_ptr<http::StreamSource> source, std::function<void(End)> done)
      : c_(c),
        ex_(asio::make_strand(streams_io_of(c.server->net))),
        timer_(ex_),
        source_(std::move(source)),
        done_(std::move(done)) {}

  // Wake-ups come from any thread and are posted onto the strand. The
  // source may keep this past the stream: it holds nothing of the network.
  std::function<void()> waker() {
    return [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      asio::post(self->ex_, [weak] {
        if (auto self = weak.lock()) {
          self->woken_ = true;
          self->run();
        }
      });
    };
  }

  const asio::any_io_executor& executor() const { return ex_; }

  // On the strand.
  void start() {
    source_->start(waker());
    idle_at_ = std::chrono::steady_clock::now() + source_->idle_after();
    arm();
    run();
  }

 private:
  // Rounds of polling before the strand is given to others.
  static constexpr int kRoundsPerTurn = 4;
  static constexpr std::string_view kChunkEnd = "\r\n";

  void run() {
    if (finished_ || writing_) return;
    for (int round = 0; round < kRoundsPerTurn; ++round) {
      if (c_.request_stop.stop_requested()) return finish(End::ended);
      woken_ = false;
      http::Gather out;
      http::StreamSource::Poll poll{};
      if (!guarded([&] { poll = source_->poll(out); })) return;
      if (!write(std::move(out), poll)) return;
      if (poll == http::StreamSource::Poll::end) return finish(End::ended);
      if (poll == http::StreamSource::Poll::wait) return;
    }
    asio::post(ex_, [self = shared_from_this()] { self->run(); });
  }

  // Runs a call into the source. These are handlers, not the connection's
  // coroutine: an exception would escape into the network thread, so it
  // ends this stream instead, as it ends a connection elsewhere.
  template <class F>
  bool guarded(F&& call) {
    try {
      call();
      return true;
    } catch (const std::exception& e) {
      log::error("http stream failed", {{"err", std::string(e.what())}});
    } catch (...) {
      log::error("http stream failed", {{"err", "unknown exception"}});
    }
    finish(End::failed);
    return false;
  }

  // After a write that had to wait for the socket.
  void written(http::StreamSource::Poll poll) {
    if (finished_) return;
    if (poll == http::StreamSource::Poll::end) return finish(End::ended);
    if (poll == http::StreamSource::Poll::more || woken_ || c_.request_stop.stop_requested()) run();
  }

  // Sends `out` as one chunk. True when it all went out at once; else the
  // rest is on its way (written() follows) or the client is gone.
  bool write(http::Gather out, http::StreamSource::Poll poll) {
    if (out.empty()) return true;
    idle_at_ = std::chrono::steady_clock::now() + source_->idle_after();
    std::array<char, 20> size_line{};
    // std::to_chars rather than fmt's format_to_n, which would compile all of
    // fmt's formatting code into this object.
    const char* digits_end = std::to_chars(size_line.data(), size_line.data() + size_line.size() - 2, out.size(), 16).ptr;
    const auto digits = static_cast<std::size_t>(digits_end - size_line.data());
    size_line[digits] = '\r';
    size_line[digits + 1] = '\n';
    const std::string_view head(size_line.data(), digits + 2);
    std::size_t sent = 0;
    if (out.pieces() + 2 <= kMaxDirectPieces) {
      std::array<iovec, kMaxDirectPieces> iov;
      std::size_t n_iov = 0;
      auto add = [&](std::string_view piece) { iov[n_iov++] = {const_cast<char*>(piece.data()), piece.size()}; };
      add(head);
      out.each(add);
      add(kChunkEnd);
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = n_iov;
      ssize_t n = -1;
      int err = 0;
      {
        // Not under a close on the connection's strand, nor to a number
        // the descriptor's close gave to another file.
        std::lock_guard lock(c_.socket_mu);
        if (c_.socket_closed) {
          err = EBADF;
        } else {
          n = ::sendmsg(c_.stream.socket().native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
          if (n < 0) err = errno;
        }
      }
      if (n < 0 && err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
        finish(End::failed);
        return false;
      }
      sent = n > 0 ? static_cast<std::size_t>(n) : 0;
      if (sent == head.size() + out.size() + kChunkEnd.size()) return true;
    }
    // The socket is full (a slow reader): the rest waits for it.
    auto chunk = std::make_shared<Chunk>();
    chunk->size_line = size_line;
    chunk->body = std::move(out);
    chunk->buffers.reserve(chunk->body.pieces() + 2);
    chunk->buffers.emplace_back(chunk->size_line.data(), head.size());
    chunk->body.each([&](std::string_view piece) { chunk->buffers.emplace_back(piece.data(), piece.size()); });
    chunk->buffers.emplace_back(kChunkEnd.data(), kChunkEnd.size());
    drop_front(chunk->buffers, sent);
    writing_ = true;
    write_limit_ = std::chrono::steady_clock::now() + c_.server->opts.write_timeout;
    arm();
    // The socket's operations stay on the connection's strand; the end comes
    // back to this one. The connection outlives the write: the stream is not
    // over before it ends.
    asio::post(c_.stream.get_executor(), [self = shared_from_this(), chunk, poll] {
      asio::async_write(self->c_.stream.socket(), chunk->buffers,
                        asio::bind_executor(self->ex_, [self, chunk, poll](const boost::system::error_code& ec,
                                                                           std::size_t) {
                          self->writing_ = false;
                          if (ec) return self->finish(End::failed);
                          self->arm();
                          self->written(poll);
                        }));
    });
    return false;
  }

  static void drop_front(std::vector<asio::const_buffer>& buffers, std::size_t n) {
    std::size_t whole = 0;
    while (whole < buffers.size() && n >= buffers[whole].size()) n -= buffers[whole++].size();
    buffers.erase(buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(whole));
    if (n > 0 && !buffers.empty()) buffers.front() += n;
  }

  // While a write waits for the socket the timer bounds the write, else it
  // is the idle deadline. Setting the expiry cancels the wait armed before.
  void arm() {
    timer_.expires_at(writing_ ? write_limit_ : idle_at_);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->finished_) return;
      if (self->writing_) {
        // The client stopped reading: closing the socket ends the write,
        // whose failure ends the stream.
        if (std::chrono::steady_clock::now() >= self->write_limit_) return self->c_.close();
      } else if (std::chrono::steady_clock::now() >= self->idle_at_) {
        http::Gather beat;
        if (!self->guarded([&] { self->source_->idle(beat); })) return;
        if (!self->write(std::move(beat), http::StreamSource::Poll::wait) && self->finished_) return;
      }
      self->arm();
    });
  }

  void finish(End end) {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    if (auto done = std::exchange(done_, nullptr)) done(end);
  }

  struct Chunk {
    std::array<char, 20> size_line{};
    http::Gather body;
    std::vector<asio::const_buffer> buffers;
  };
  static constexpr std::size_t kMaxDirectPieces = 512;

  Connection& c_;
  asio::any_io_executor ex_;
  asio::steady_timer timer_;
  std::shared_ptr<http::StreamSource> source_;
  std::function<void(End)> done_;
  std::chrono::steady_clock::time_point idle_at_;
  std::chrono::steady_clock::time_point write_limit_;
  bool woken_ = false;
  bool writing_ = false;
  bool finished_ = false;
};

}  // namespace

asio::awaitable<bool> feed_chunks(Connection& c, std::shared_ptr<http::StreamSource> source) {
  asio::steady_timer over(c.stream.get_executor(), std::chrono::steady_clock::time_point::max());
  std::optional<Feeder::End> end;
  // The end comes from the stream's strand and is taken on the connection's,
  // where this waits for it.
  auto feeder = std::make_shared<Feeder>(c, std::move(source), [&, home = c.stream.get_executor()](Feeder::End e) {
    asio::post(home, [&, e] {
      end = e;
      over.cancel();
    });
  });
  // Started before a stop can wake it.
  asio::post(feeder->executor(), [feeder] { feeder->start(); });
  {
    std::stop_callback on_stop(c.request_stop.get_token(), feeder->waker());
    while (!end) co_await over.async_wait(kNothrow);
  }
  co_return *end == Feeder::End::ended;
}

}  // namespace morvalix::httpserver
