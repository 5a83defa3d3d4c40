// One client connection: reads requests, runs the handlers on the handler
// pool, writes their answers and streams, hands a connection over to another
// protocol.
#include "server/internal/httpapi/server/connection.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "common/log/log.h"
#include "server/internal/httpapi/server/upgrade.h"

namespace morvalix::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// The response writer given to handlers. A buffered answer is sent from the
// handler thread as the handler returns (the connection writes whatever the
// socket did not take); the first flush() switches to a chunked stream
// written from the handler thread through the strand.
class Writer final : public http::ResponseWriter {
 public:
  Writer(Connection& c, bool head, int version) : conn_(c), head_(head), version_(version) {}

  http::Headers& header() override { return headers_; }

  void write_header(int status) override {
    if (status_ != 0) return;
    status_ = status;
  }

  bool write(std::string_view bytes) override {
    if (status_ == 0) write_header(200);
    if (failed_) return false;
    if (!body_allowed()) return true;
    pending_.append(bytes);
    return true;
  }

  bool can_flush() const override { return !head_phase_; }

  // While a head check runs on the connection's own strand, a flush would
  // wait for that strand and never return.
  void set_head_phase(bool on) { head_phase_ = on; }
  bool answered() const { return status_ != 0 || !pending_.empty(); }

  bool flush() override {
    if (head_phase_) return false;
    if (status_ == 0) write_header(200);
    if (failed_) return false;
    std::string out;
    if (!streaming_) {
      streaming_ = true;
      out = head_bytes(true);
    }
    if (!pending_.empty() && !head_) append_chunk(out, pending_);
    pending_.clear();
    if (out.empty()) return true;
    return send(std::move(out));
  }

  void close_after() override { close_after_ = true; }

  bool set_write_timeout(std::chrono::milliseconds limit) override {
    write_timeout_ = limit;
    return true;
  }

  bool hijack(std::function<void(std::unique_ptr<http::Hijacked>)> take) override {
    if (head_phase_ || streaming_ || status_ != 0 || !pending_.empty() || take_) return false;
    take_ = std::move(take);
    return true;
  }
  bool hijacked() const { return static_cast<bool>(take_); }

  bool stream(std::shared_ptr<http::StreamSource> source) override {
    if (head_phase_ || head_ || take_ || source_ || !source) return false;
    if (!streaming_ && !flush()) return false;
    source_ = std::move(source);
    return true;
  }
  const std::shared_ptr<http::StreamSource>& source() const { return source_; }
  void mark_failed() { failed_ = true; }
  std::function<void(std::unique_ptr<http::Hijacked>)> take_over() { return std::move(take_); }

  bool streaming() const { return streaming_; }
  bool wants_close() const { return close_after_ || failed_; }
  int status() const { return status_ == 0 ? 200 : status_; }

  // Called on the handler thread once the handler has returned.
  bool finish_stream() {
    if (failed_) return false;
    std::string out;
    if (!pending_.empty() && !head_) append_chunk(out, pending_);
    pending_.clear();
    if (!head_) out += "0\r\n\r\n";
    return send(std::move(out));
  }

  // On the handler thread once a buffered handler has returned: the answer
  // goes out from here at once, so the client need not wait for the
  // network thread to wake first. What the socket did not take is left for
  // the connection to write.
  void answer_now(bool keep_alive) {
    sent_early_ = true;
    early_close_ = !keep_alive;
    std::string bytes = buffered_bytes(keep_alive);
    const ssize_t n = conn_.send_now(bytes);
    if (n < 0) {
      early_ok_ = false;
      return;
    }
    unsent_ = bytes.substr(static_cast<std::size_t>(n));
  }
  bool sent_early() const { return sent_early_; }
  // Whether that answer said the connection closes, whether the client took
  // it so far, and its rest.
  bool early_close() const { return early_close_; }
  bool early_ok() const { return early_ok_; }
  const std::string& unsent() const { return unsent_; }

  // The whole buffered answer (status, headers, body).
  std::string buffered_bytes(bool keep_alive) {
    if (status_ == 0) status_ = 200;
    std::string body = body_allowed() ? std::move(pending_) : std::string();
    if (body_allowed()) {
      if (!headers_.has("Content-Type") && !body.empty()) headers_.set("Content-Type", "text/plain; charset=utf-8");
      headers_.set("Content-Length", std::to_string(body.size()));
    } else {
      headers_.del("Content-Length");
    }
    if (!keep_alive) headers_.set("Connection", "close");
    std::string out = status_line() + header_lines();
    if (!head_) out += body;
    return out;
  }

 private:
  bool body_allowed() const { return !(status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200)); }

  std::string status_line() const {
    std::string reason(bhttp::obsolete_reason(static_cast<bhttp::status>(status_)));
    return fmt::format("HTTP/1.{} {} {}\r\n", version_ == 10 ? 0 : 1, status_, reason);
  }

  std::string header_lines() {
    std::string out;
    if (!headers_.has("Date")) {
      std::time_t now = std::time(nullptr);
      std::tm gmt{};
      gmtime_r(&now, &gmt);
      char buf[64];
      std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
      out += "Date: ";
      out += buf;
      out += "\r\n";
    }
    for (const auto& [k, v] : headers_.fields()) {
      // Header values come from handlers; a line break would split the answer.
      if (k.find_first_of("\r\n") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }

  std::string head_bytes(bool chunked) {
    headers_.del("Content-Length");
    if (chunked && body_allowed() && !head_) headers_.set("Transfer-Encoding", "chunked");
    return status_line() + header_lines();
  }

  // Straight into the bytes to send: a stream's body passes here once per
  // write, and a replay writes megabytes to each of a thousand streams.
  static void append_chunk(std::string& out, const std::string& data) {
    out.reserve(out.size() + data.size() + 20);
    fmt::format_to(std::back_inserter(out), "{:x}\r\n", data.size());
    out += data;
    out += "\r\n";
  }

  bool send(std::string bytes) {
    // The whole write goes from this thread, which waits for the socket
    // itself when the client reads slowly: the network threads, shared by
    // every connection, never carry a handler's bytes, so a thousand streams
    // replaying megabytes do not queue the other answers and the live
    // streams behind their writes. The handler still runs, so the
    // connection's coroutine writes nothing meanwhile. A client that stops
    // reading is cut at the write limit.
    std::string_view rest = bytes;
    const auto limit = std::chrono::steady_clock::now() + write_timeout_.value_or(conn_.server->opts.write_timeout);
    for (;;) {
      const ssize_t sent = conn_.send_now(rest);
      if (sent < 0) {
        failed_ = true;
        return false;
      }
      rest.remove_prefix(static_cast<std::size_t>(sent));
      if (rest.empty()) return true;
      if (!conn_.wait_writable(limit)) {
        conn_.close();
        failed_ = true;
        return false;
      }
    }
  }

  Connection& conn_;
  http::Headers headers_;
  std::string pending_;
  int status_ = 0;
  bool head_;
  int version_;
  bool streaming_ = false;
  bool head_phase_ = false;
  bool failed_ = false;
  bool close_after_ = false;
  std::optional<std::chrono::milliseconds> write_timeout_;
  std::function<void(std::unique_ptr<http::Hijacked>)> take_;
  std::shared_ptr<http::StreamSource> source_;
  bool sent_early_ = false;
  bool early_close_ = false;
  bool early_ok_ = true;
  std::string unsent_;
};

std::string simple_answer(int status, std::string_view text, std::string_view content_type = "text/plain; charset=utf-8") {
  std::string body(text);
  body += "\n";
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nX-Content-Type-Options: nosniff\r\n"
      "Connection: close\r\nContent-Length: {}\r\n\r\n{}",
      status, std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status))), content_type, body.size(),
      body);
}

}  // namespace

const std::string& busy_answer() {
  static const std::string answer = simple_answer(503, R"({"code":"server_busy"})", "application/json");
  return answer;
}

namespace {

// After an answer sent without reading what the client was still sending,
// the socket is not closed at once: unread bytes would make the kernel reset
// the connection, and the client could lose the answer. It is half-closed
// and drained for a little while (a bounded amount) instead.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 256u << 10;
// A body's deadline grows by one second per MiB it announces.
constexpr std::uint64_t kBodyBytesPerSecond = 1u << 20;

bool quiet_read_error(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::bad_descriptor;
}

http::Request head_request(const bhttp::request_parser<bhttp::string_body>& parser, const std::string& remote) {
  const auto& h = parser.get();
  http::Request req;
  req.method = std::string(h.method_string());
  req.target = std::string(h.target());
  auto q = req.target.find('?');
  req.path = http::percent_decode(req.target.substr(0, q), false);
  if (q != std::string::npos) req.raw_query = req.target.substr(q + 1);
  req.version = h.version();
  for (const auto& f : h) req.headers.add(std::string(f.name_string()), std::string(f.value()));
  req.remote_addr = remote;
  return req;
}

}  // namespace

bool Connection::wait_writable(std::chrono::steady_clock::time_point limit) {
  // The descriptor is read under the lock that close() takes, and polled
  // without it so a close is never held up by the wait. The number may
  // meanwhile be closed and taken by another file: the wait then only ends
  // early, and the next send_now sees the socket closed.
  int fd = -1;
  {
    std::lock_guard lock(socket_mu);
    if (socket_closed) return true;
    fd = stream.socket().native_handle();
  }
  // In slices, so a socket closed without waking the poll is seen soon.
  constexpr auto kSlice = std::chrono::milliseconds(100);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd, POLLOUT, 0};
  ::poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()));
  return true;
}

asio::awaitable<void> Connection::linger_close() {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kLingerTime);
  std::array<char, 16u << 10> scratch;
  std::size_t drained = 0;
  while (drained < kLingerBytes) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), kNothrow);
    if (ec) break;
    drained += n;
  }
  stream.expires_never();
}

void Connection::watch() {
  watching = true;
  // A plain handler on the strand rather than a coroutine of its own: a
  // request then costs no extra spawn, and its end resumes the connection
  // at once instead of being polled for.
  stream.socket().async_read_some(
      buffer.prepare(4096), [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        if (!ec) {
          self->buffer.commit(n);  // a pipelined request: keep its bytes
        } else if (ec != asio::error::operation_aborted) {
          self->request_stop.request_stop();
        }
        self->watching = false;
        if (auto waiter = std::exchange(self->watch_ended, nullptr)) waiter();
      });
}

asio::awaitable<void> Connection::unwatch() {
  if (!watching) co_return;
  // Cancelling the read is the only way to end it.
  boost::system::error_code ignored;
  stream.socket().cancel(ignored);
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto completion) {
        // std::function takes copyable callables; the completion is move-only.
        auto done = std::make_shared<decltype(completion)>(std::move(completion));
        watch_ended = [done] { asio::dispatch(std::move(*done)); };
      },
      asio::use_awaitable);
}

asio::awaitable<bool> Connection::write_answer(std::string_view bytes) {
  // Most answers fit the socket's buffer: one non-blocking send puts them
  // out with no trip through the io_context; only a rest waits for it.
  const ssize_t n = ::send(stream.socket().native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return false;
  if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
  if (bytes.empty()) co_return true;
  stream.expires_after(server->opts.write_timeout);
  auto [ec, written] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), kNothrow);
  stream.expires_never();
  co_return !ec;
}

asio::awaitable<void> Connection::run() {
  auto self = shared_from_this();
  try {
    co_await serve();
  } catch (const std::exception& e) {
    log::error("http connection failed", {{"err", std::string(e.what())}});
  } catch (...) {
    log::error("http connection failed", {{"err", "unknown exception"}});
  }
  if (handed_over) co_return;
  {
    std::lock_guard lock(server->mu);
    if (in_handler) {
      in_handler = false;
      --server->active_handlers;
      server->cv.notify_all();
    }
  }
  // The slot is given back before the client can see the close: a client
  // that reconnects at once finds it free.
  server->untrack(self);
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

namespace {

// Feeds the stream the handler handed over, then ends the chunked answer.
asio::awaitable<void> feed_stream(Connection& c, Writer& writer) {
  const bool ended = co_await feed_chunks(c, writer.source());
  writer.source()->stop();
  if (!ended) {
    writer.mark_failed();
    co_return;
  }
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(kLastChunk.data(), kLastChunk.size()), kNothrow);
  if (ec) writer.mark_failed();
}

// Feeds the parser what the buffer holds, as Beast's own read does before it
// reads from the socket; "need more" is no error here.
boost::system::error_code parse_buffered(bhttp::request_parser<bhttp::string_body>& parser,
                                         beast::flat_buffer& buffer) {
  boost::system::error_code ec;
  while (!parser.is_done() && buffer.size() > 0) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == bhttp::error::need_more) return {};
    if (ec || used == 0) break;
  }
  return ec;
}

}  // namespace

asio::awaitable<void> Connection::serve() {
  auto self = shared_from_this();
  const Options& opts = server->opts;
  for (;;) {
    {
      std::lock_guard lock(server->mu);
      if (server->shutting_down) break;
    }
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    // The route's limit is known only once the head is; it is set before
    // any body byte is parsed.
    parser.body_limit(boost::none);
    bool first;
    {
      std::lock_guard lock(server->mu);
      first = !got_head;
    }
    stream.expires_after(first ? std::min(opts.first_header_timeout, opts.read_header_timeout)
                               : opts.read_header_timeout);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kNothrow);
    stream.expires_never();
    if (!ec) {
      std::lock_guard lock(server->mu);
      got_head = true;
    }
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await asio::async_write(stream, asio::buffer(simple_answer(431, "431 Request Header Fields Too Large")),
                                   kNothrow);
        co_await linger_close();
      } else if (!quiet_read_error(ec)) {
        co_await asio::async_write(stream, asio::buffer(simple_answer(400, "400 Bad Request")), kNothrow);
        co_await linger_close();
      }
      break;
    }
    if (remote.empty()) {
      boost::system::error_code rec;
      auto ep = stream.socket().remote_endpoint(rec);
      if (!rec) remote = endpoint_text(ep);
    }
    http::Request req = head_request(parser, remote);
    const bool has_body = !parser.is_done();
    bool keep_alive = parser.get().keep_alive();
    Writer writer(*this, req.method == "HEAD", req.version);

    // The head check (the guard among others) answers before any body byte
    // is read; a refused request's body is never read.
    std::optional<std::size_t> limit = opts.max_body;
    if (opts.head_check) {
      writer.set_head_phase(true);
      limit = opts.head_check(writer, req);
      writer.set_head_phase(false);
    }
    bool room = true;
    {
      std::lock_guard lock(server->mu);
      if (req.authorized && !authorized) {
        authorized = true;
        if (std::exchange(unauthorized_counted, false)) --server->unauthorized_heads;
      } else if (!authorized && !unauthorized_counted) {
        room = server->room_for_unauthorized();
        if (room) {
          unauthorized_counted = true;
          ++server->unauthorized_heads;
        }
      }
    }
    if (!room) {
      co_await asio::async_write(stream, asio::buffer(busy_answer()), kNothrow);
      if (has_body) co_await linger_close();
      break;
    }
    if (!limit) {
      if (!writer.answered()) writer.write_header(403);
      std::string bytes = writer.buffered_bytes(keep_alive && !has_body);
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(bytes), kNothrow);
      if (wec) break;
      if (has_body) {
        co_await linger_close();
        break;
      }
      if (!keep_alive) break;
      continue;
    }

    // A route that takes no body (a 404, a redirect) is answered without
    // reading it; the connection cannot be reused after that.
    const bool skip_body = has_body && *limit == 0;
    std::string body;
    if (has_body && !skip_body) {
      const auto announced = parser.content_length();
      if (announced && *announced > *limit) {
        co_await asio::async_write(stream, asio::buffer(simple_answer(413, "413 Request Entity Too Large")),
                                   kNothrow);
        co_await linger_close();
        break;
      }
      parser.body_limit(*limit);
      auto expect = parser.get().find(bhttp::field::expect);
      if (expect != parser.get().end() && beast::iequals(expect->value(), "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [cec, cn] = co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()), kNothrow);
        if (cec) break;
      }
      const std::uint64_t expected = announced.value_or(*limit);
      const auto body_time = opts.body_timeout + std::chrono::seconds(expected / kBodyBytesPerSecond);
      boost::system::error_code bec;
      if (announced && !parser.chunked()) {
        // A body of known length goes straight into a string of that size:
        // what came with the head is copied once, the rest is read into its
        // place, never through the connection's buffer and the parser.
        body.resize(static_cast<std::size_t>(*announced));
        const std::size_t have = std::min(buffer.size(), body.size());
        asio::buffer_copy(asio::buffer(body), buffer.data(), have);
        buffer.consume(have);
        if (have < body.size()) {
          stream.expires_after(body_time);
          std::tie(bec, std::ignore) =
              co_await asio::async_read(stream, asio::buffer(body.data() + have, body.size() - have), kNothrow);
          stream.expires_never();
        }
      } else {
        // A small body usually came with its head: parsed from the buffer
        // at once, it costs no trip through the io_context.
        bec = parse_buffered(parser, buffer);
        if (!bec && !parser.is_done()) {
          stream.expires_after(body_time);
          std::tie(bec, std::ignore) = co_await bhttp::async_read(stream, buffer, parser, kNothrow);
          stream.expires_never();
        }
      }
      if (bec) {
        if (bec == bhttp::error::body_limit) {
          co_await asio::async_write(stream, asio::buffer(simple_answer(413, "413 Request Entity Too Large")),
                                     kNothrow);
          co_await linger_close();
        }
        break;
      }
    }
    auto msg = parser.release();
    req.body = body.empty() ? std::move(msg.body()) : std::move(body);
    keep_alive = msg.keep_alive() && !skip_body;

    {
      std::lock_guard lock(server->mu);
      if (server->shutting_down) break;
      request_stop = std::stop_source();
      in_handler = true;
      ++server->active_handlers;
    }
    req.stop = request_stop.get_token();
    // While the handler runs, a read on the socket tells when the client goes
    // away, so long-running handlers see their stop token end.
    watch();

    auto handler = server->handler;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto completion) {
          auto ex = asio::get_associated_executor(completion, stream.get_executor());
          // The pool takes copyable jobs; the completion is move-only.
          auto done = std::make_shared<decltype(completion)>(std::move(completion));
          server->pool.submit([&, done, ex]() mutable {
            try {
              handler(writer, req);
            } catch (const std::exception& e) {
              log::error("http handler failed", {{"path", req.path}, {"err", std::string(e.what())}});
              if (!writer.streaming()) writer.write_header(500);
            } catch (...) {
              log::error("http handler failed", {{"path", req.path}, {"err", "unknown exception"}});
              if (!writer.streaming()) writer.write_header(500);
            }
            // A stream handed to the connection is finished there.
            if (writer.streaming() && !writer.source()) {
              writer.finish_stream();
            } else if (!writer.streaming() && !writer.hijacked()) {
              writer.answer_now(keep_alive && !writer.wants_close() && !request_stop.stop_requested());
            }
            asio::post(ex, std::move(*done));
          });
        },
        asio::use_awaitable);

    // A handed-over stream is fed here, on the connection's strand; the
    // watcher keeps telling when the client goes meanwhile.
    if (writer.source()) co_await feed_stream(*this, writer);

    co_await unwatch();

    if (writer.hijacked()) {
      auto stop = std::make_shared<std::stop_source>();
      {
        std::lock_guard lock(server->mu);
        in_handler = false;
        --server->active_handlers;
        std::erase_if(server->hijacked, [](const auto& w) { return w.expired(); });
        server->hijacked.push_back(stop);
        if (server->shutting_down) stop->request_stop();
        server->cv.notify_all();
      }
      auto take = writer.take_over();
      handed_over = true;
      server->untrack(self);
      take(std::make_unique<HijackedConnection>(std::move(stream), std::move(buffer), std::move(msg), stop));
      co_return;
    }
    bool close_now = !keep_alive || writer.wants_close() || request_stop.stop_requested();
    bool written = true;
    if (writer.sent_early()) {
      // A client that went while the answer was on its way is not kept.
      close_now = close_now || writer.early_close();
      written = writer.early_ok() && (writer.unsent().empty() || co_await write_answer(writer.unsent()));
      if (!written) close_now = true;
    } else if (!writer.streaming()) {
      std::string bytes = writer.buffered_bytes(!close_now);
      written = co_await write_answer(bytes);
      if (!written) close_now = true;
    }
    {
      std::lock_guard lock(server->mu);
      in_handler = false;
      --server->active_handlers;
      server->cv.notify_all();
    }
    if (skip_body && written) co_await linger_close();
    if (close_now) break;
  }
}

}  // namespace morvalix::httpserver
