// The server's view of an HTTP exchange, free of the network library: a
// request record, a response writer and a handler. Handlers run on a thread of
// their own (never on a network thread), so they may block on the database,
// git or a queue; a streaming handler writes and flushes as it goes.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"

namespace morvalix::http {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // The first value of the field, or nothing.
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every earlier value of the field.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool iequals(std::string_view a, std::string_view b);

struct Request {
  std::string method;
  std::string target;     // as sent: path and query
  std::string path;       // percent-decoded path
  std::string raw_query;  // after "?", undecoded
  int version = 11;       // 10 or 11
  Headers headers;
  // The body, read only once the head has passed its route's head check and
  // never longer than the limit that check gave.
  std::string body;
  std::string remote_addr;
  // Ends when the client goes away or the server begins to stop.
  std::stop_token stop;
  // Values of "{name}" segments of the matched route.
  std::map<std::string, std::string, std::less<>> path_values;
  // Set by a head check that found a valid credential on the request: its
  // connection may use the slots kept for the app's own clients.
  bool authorized = false;
  // Values a handler in front sets for the handlers behind it (the mobile
  // gate's create-only mark); never taken from the wire.
  Context context;

  std::string path_value(std::string_view name) const;
  // The first value of a query parameter, decoded; empty when absent.
  std::string query(std::string_view name) const;
  bool has_query(std::string_view name) const;
};

// A connection taken over by another protocol (WebSocket). Only network-layer
// code can reach its socket (httpapi/server/upgrade.h).
class Hijacked {
 public:
  virtual ~Hijacked() = default;
};

// The bytes of one write of a stream, in order: bytes of its own, copied in,
// and bytes it shares with other streams (an event's encoding), written from
// where they lie and kept alive until the write is over.
class Gather {
 public:
  void append(std::string_view bytes);
  void share(std::string_view bytes, std::shared_ptr<const void> keep);
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::size_t pieces() const { return pieces_.size(); }
  // Calls f(std::string_view) on each piece in order.
  template <class F>
  void each(F&& f) const {
    for (const auto& p : pieces_) {
      f(p.shared ? std::string_view(p.shared, p.length) : std::string_view(own_).substr(p.offset, p.length));
    }
  }

 private:
  struct Piece {
    std::size_t offset = 0;  // into own_ when not shared
    std::size_t length = 0;
    const char* shared = nullptr;
  };
  std::string own_;
  std::vector<Piece> pieces_;
  std::vector<std::shared_ptr<const void>> keep_;
  std::size_t size_ = 0;
};

// The rest of a long-lived answer (an event stream), fed by the server on its
// own event loop after the handler returned, so that an open stream holds no
// thread. Every call but wake()'s target comes from one strand at a time.
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  enum class Poll { more, wait, end };
  // Called once before the first poll with the function that wakes the
  // server; the source calls it from any thread when poll may have more.
  virtual void start(std::function<void()> wake) = 0;
  // Appends what is ready to `out`: `more` to be called again at once, `wait`
  // to be called after a wake or once idle_after has passed, `end` to finish
  // the answer after sending `out`.
  virtual Poll poll(Gather& out) = 0;
  // Nothing was sent for idle_after: what keeps the stream alive.
  virtual void idle(Gather& out) = 0;
  virtual std::chrono::milliseconds idle_after() const = 0;
  // The stream is over (ended, client gone, server stopping); called once.
  virtual void stop() = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // Sends the status line and headers (once; later calls are ignored).
  virtual void write_header(int status) = 0;
  // Writes body bytes (status 200 first when none was written). False once
  // the client is gone.
  virtual bool write(std::string_view bytes) = 0;
  // Whether flush() reaches the client; streams refuse writers that cannot.
  virtual bool can_flush() const = 0;
  // Sends what was written so far. False once the client is gone.
  virtual bool flush() = 0;
  // Asks the server to close the connection after this answer.
  virtual void close_after() = 0;
  // Hands the connection over once the handler returns: nothing is written
  // for this request and `take` receives the connection. False when this
  // writer cannot do that or an answer was already started.
  virtual bool hijack(std::function<void(std::unique_ptr<Hijacked>)> take) {
    (void)take;
    return false;
  }
  // Hands the rest of a flushed answer to `source` once the handler returns.
  // False when this writer cannot; the handler then drives the source itself
  // (serve_stream).
  virtual bool stream(std::shared_ptr<StreamSource> source) {
    (void)source;
    return false;
  }
  // Cuts the connection when one later write or flush of this answer waits
  // longer than `limit` for a client that stopped reading, in place of the
  // server's write time-out. False when this writer cannot.
  virtual bool set_write_timeout(std::chrono::milliseconds limit) {
    (void)limit;
    return false;
  }
};

// Sends the source's answer: handed to the writer when it takes streams, else
// driven on the calling thread until the source ends, the client goes or
// `stop` ends.
void serve_stream(ResponseWriter& w, std::shared_ptr<StreamSource> source, std::stop_token stop);

using Handler = std::function<void(ResponseWriter&, Request&)>;

// A look at a request before any byte of its body is read: `body` is still
// empty. Runs on a network thread, so it must be quick and must not flush or
// hijack. It refuses the request by writing an answer and returning nothing
// (the server sends the answer without reading the body); otherwise it
// returns the most body bytes the request's route takes. A route that takes
// none (0) is served without reading the body, and the connection closes
// after its answer.
using HeadCheck = std::function<std::optional<std::size_t>(ResponseWriter&, Request&)>;

// What a JSON route takes: the reply decoder reads at most 1 MiB.
inline constexpr std::size_t kDefaultMaxBody = 1u << 20;

// A head check that lets every request on, with bodies up to `n` bytes.
HeadCheck max_body(std::size_t n);

// Writes a plain-text error the way the standard library's servers do: the
// status, Content-Type "text/plain; charset=utf-8", X-Content-Type-Options
// "nosniff", no Content-Length, body the text and a line feed.
void error_text(ResponseWriter& w, std::string_view text, int status);

std::string percent_decode(std::string_view s, bool plus_as_space);

// Every pair of a raw query string, in order and decoded ('+' reads as a
// space), for handlers that refuse what they cannot read: an empty pair is
// skipped, while a malformed escape or a ';' in a pair fails the whole query.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
Result<QueryPairs> parse_query(std::string_view raw);

// A routing table: patterns "[METHOD ]/path", where a path segment may be
// "{name}" (one segment) or "{name...}" (the rest), and a path ending in "/"
// matches everything below it. The most specific matching pattern wins:
// literal segments over wildcards, longer paths over shorter, a method over
// none. A GET pattern also answers HEAD. No match: 404 "404 page not found";
// a path that matches only under other methods: 405 with Allow.
class Mux {
 public:
  Mux();
  ~Mux();
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;
  // Throws std::invalid_argument on a malformed or duplicate pattern: routes
  // are fixed at start-up, so a bad one is a programming error.
  void handle(std::string_view pattern, Handler h);
  // A route whose requests pass `head` before their body is read.
  void handle(std::string_view pattern, Handler h, HeadCheck head);
  // The body limit of routes registered without a head check of their own
  // (kDefaultMaxBody unless set).
  void set_max_body(std::size_t n) { max_body_ = n; }
  void serve(ResponseWriter& w, Request& r) const;
  // Runs the head check of the route the request would reach; a route
  // without one (or no route: the answer needs no body) takes the table's
  // body limit.
  std::optional<std::size_t> check_head(ResponseWriter& w, Request& r) const;
  // The patterns registered without a head check of their own, in
  // registration order.
  std::vector<std::string> without_head_check() const;
  // As a handler value (the mux must outlive it).
  Handler handler() const;
  HeadCheck head_check() const;

 private:
  struct Route;
  const Route* route_for(const Request& r, std::map<std::string, std::string, std::less<>>* values) const;
  std::vector<Route> routes_;
  std::size_t max_body_ = kDefaultMaxBody;
};

}  // namespace morvalix::http
