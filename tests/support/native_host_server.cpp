// A server for the desktop's native browser link tests, placed beside the
// desktop as "morvalix-server" (and as "morvalix-runner", where it only
// waits to be stopped). It serves the real native host service behind the
// real route guard on a loopback listener of its own, writes the instance's
// connection file with a fresh token, answers the desktop's health probe,
// and takes a test's orders on a control listener whose address it writes to
// the file named by MORVALIX_NATIVE_HOST_CONTROL.
//
// An order is one JSON line on a connection of its own, answered by one JSON
// line (tests/support/native_host_server.h sends them):
//   {"order":"state"}                     the route's attempts and upgrades
//                                         (steady clock, ms) and the token
//   {"order":"health","answer":b}         answer the probe, or 503 it
//   {"order":"upgrades","mode":m}         "serve" (the service), "refuse"
//                                         (401), "silent" (taken, never
//                                         answered), "raw" (taken by hand)
//   {"order":"handshake","mode":m}        a raw link's answer to the hello:
//                                         "ready", "version2" or "none"
//   {"order":"raw_wait","ms":n}           waits for a raw link past its hello
//   {"order":"raw_send","kind":k,"data":s} k: "text", "binary", "ping", "close"
//   {"order":"raw_read","ms":n}           the raw link's next message, or
//                                         {"ended":true} once it has ended
//   {"order":"open","project":p}          Service::Open -> {"guest":id}
//   {"order":"prepare","guest":g,"user":b,"run_id":r,"action":a}
//   {"order":"cdp","guest":g,"method":m,"params":{},"admitted":b}
//   {"order":"control","guest":g,"action":a}
//   {"order":"close","guest":g}
//   {"order":"events","guest":g}          what the guest's listener heard
//   {"order":"exit","status":n}           ends the program at once
// A failed step answers {"error":code}. MORVALIX_NATIVE_HOST_HEALTH=withhold
// starts with the probe refused, so the services never read "ready".
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/runtime/instance.h"
#include "common/runtime/version.h"
#include "server/cmd/server/routes.h"
#include "server/internal/auth/middleware.h"
#include "server/internal/auth/proof.h"
#include "server/internal/browser/nativehost/nativehost.h"
#include "server/internal/httpapi/server/server.h"
#include "server/internal/httpapi/server/upgrade.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace nh = morvalix::browser::nativehost;
namespace http = morvalix::http;
using morvalix::Context;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A plain array, so that the signal handler can use it without allocating or locking. It stays
// empty until main() fills it, and the handler then has nothing to remove.
char connection_file[4096];

// Calls only unlink and _exit, which are allowed inside a signal handler; no destructors or exit
// handlers run.
void on_signal(int) {
  if (connection_file[0]) ::unlink(connection_file);
  ::_exit(0);
}

// On Linux the steady clock is shared by the machine's processes, so a test can compare these
// times with its own.
long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

std::string random_token() {
  std::random_device rd;
  std::string out;
  // Each digit carries four random bits, 256 in all. Since 16 divides the generator's range of
  // 2^32, the remainder favours no digit.
  for (int i = 0; i < 64; ++i) out += "0123456789abcdef"[rd() % 16];
  return out;
}

// Writes a private file whole, so a reader never sees half of it.
bool write_file(const std::filesystem::path& path, const std::string& bytes) {
  // The temporary file sits beside its target, so the rename stays within one file system and
  // replaces the target in one step.
  const auto tmp = path.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A short write counts as failure, so a truncated file is not renamed into place.
  const bool whole = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return whole && ::rename(tmp.c_str(), path.c_str()) == 0;
}

std::string code_of(const morvalix::Error& e) { return e.message(); }

// A link taken by hand: its frames come and go as the orders say, on an
// io_context of its own.
class RawLink : public std::enable_shared_from_this<RawLink> {
 public:
  // Takes over `fd`, an already connected IPv4 socket, which then closes with the stream.
  RawLink(asio::io_context& io, int fd, std::string handshake)
      : ws_(beast::tcp_stream(asio::ip::tcp::socket(io, asio::ip::tcp::v4(), fd))), handshake_(std::move(handshake)) {}

  // The object must be owned by a shared_ptr: each pending handler holds one, which keeps the link
  // alive until its reads end. The HTTP server has already read the upgrade request off the
  // socket, so it is handed to async_accept instead of being read again.
  void start(beast::http::request<beast::http::string_body> request) {
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
    // 64 << 20 is 67108864 bytes (64 MiB). A larger message fails the read and so ends the link.
    ws_.read_message_max(64 << 20);
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->end();
      self->read();
    });
  }

  // Past the hello and the answer to it.
  bool wait_ready(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // An end wakes the wait early, but the result is ready_: a link that got past its hello and
    // then ended still counts as ready.
    return cv_.wait_for(lock, limit, [&] { return ready_ || ended_; }) && ready_;
  }

  // Messages already queued come out before the end is reported, so a test can read what arrived
  // just before a close. When neither comes within the limit the answer is {"timeout":true}.
  json next(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return !got_.empty() || ended_; });
    if (!got_.empty()) {
      json out = {{"message", got_.front()}};
      got_.pop_front();
      return out;
    }
    if (ended_) return {{"ended", true}};
    return {{"timeout", true}};
  }

  // Runs on an order's thread. The stream may be used only from its io thread, so the work is
  // posted there and this thread waits up to 10 s for the outcome.
  bool send(const std::string& kind, const std::string& data) {
    auto done = std::make_shared<std::promise<bool>>();
    auto answered = done->get_future();
    asio::post(ws_.get_executor(), [self = shared_from_this(), kind, data, done] {
      // The bytes must outlive the asynchronous write, so `finish` holds them too. Its defaulted
      // second parameter lets it serve ping and close, which report only an error, as well as the
      // write, which also reports a size.
      auto bytes = std::make_shared<std::string>(data);
      auto finish = [done, bytes](beast::error_code ec, std::size_t = 0) { done->set_value(!ec); };
      if (kind == "ping") {
        // Pings go out empty and closes with the normal code; `data` is not used for either.
        self->ws_.async_ping({}, finish);
      } else if (kind == "close") {
        self->ws_.async_close(websocket::close_code::normal, finish);
      } else {
        // Any kind but "binary" that gets here is sent as text.
        self->ws_.binary(kind == "binary");
        self->ws_.async_write(asio::buffer(*bytes), finish);
      }
    });
    // A late completion after the 10 s is harmless, since the handler shares ownership of the
    // promise.
    return answered.wait_for(10s) == std::future_status::ready && answered.get();
  }

 private:
  // Reads one message and then starts itself again, so one read is pending at a time until an
  // error ends the chain.
  void read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->end();
      auto text = beast::buffers_to_string(self->buf_.data());
      // async_read appends to the buffer, so without this the next message would carry this one in
      // front.
      self->buf_.consume(self->buf_.size());
      // The first message is taken as the hello whatever it says, and it is not queued: raw_read
      // starts with the second.
      if (!self->hello_) {
        self->hello_ = true;
        self->answer_hello();
      } else {
        std::lock_guard lock(self->mu_);
        self->got_.push_back(std::move(text));
        self->cv_.notify_all();
      }
      self->read();
    });
  }

  // With "none" nothing is sent and the link is ready at once. Otherwise it becomes ready when the
  // write completes, so a later raw_send follows the answer. Any mode but "none" and "version2"
  // answers version 1.
  void answer_hello() {
    if (handshake_ == "none") return mark_ready();
    auto ready = std::make_shared<std::string>(handshake_ == "version2" ? R"({"type":"ready","version":2})"
                                                                         : R"({"type":"ready","version":1})");
    ws_.text(true);
    ws_.async_write(asio::buffer(*ready), [self = shared_from_this(), ready](beast::error_code, std::size_t) {
      self->mark_ready();
    });
  }

  void mark_ready() {
    std::lock_guard lock(mu_);
    ready_ = true;
    cv_.notify_all();
  }

  void end() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  // The false argument leaves out support for permessage-deflate compression.
  websocket::stream<beast::tcp_stream, false> ws_;
  beast::flat_buffer buf_;
  const std::string handshake_;
  bool hello_ = false;  // io thread
  // Guards got_, ready_ and ended_, which the io thread writes and the orders' threads read.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> got_;
  bool ready_ = false;
  bool ended_ = false;
};

// A guest opened by an order. guest_order works on copies of this struct, so the mutex and the
// event list are shared pointers: the copies and the listener's callback all reach the same list.
struct Guest {
  std::shared_ptr<nh::Connection> conn;
  // The context the last successful prepare returned; empty until then.
  std::optional<Context> admitted;
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> heard = std::make_shared<std::vector<std::string>>();
};

// Holds the state shared by the HTTP handlers and the orders, each of which may run on a thread of
// its own. The test changes the modes by order(), and the route handlers read them on the next
// request.
class Program {
 public:
  const std::string& token() const { return token_; }

  explicit Program(std::string token) : token_(std::move(token)) {
    if (const char* h = std::getenv("MORVALIX_NATIVE_HOST_HEALTH"); h && std::string(h) == "withhold") {
      health_ = false;
    }
  }

  // The native host route: the guard decides first; what passes is counted
  // and goes where the current mode says.
  http::HeadCheck route_guard() {
    // The returned check refers to this object, which must therefore outlive the server using it.
    auto guard = morvalix::server::nativeHostGuard(token_);
    return [this, guard](http::ResponseWriter& w, http::Request& r) -> std::optional<std::size_t> {
      {
        std::lock_guard lock(mu_);
        // Counted before any decision, so attempts_ includes refused requests while upgrades_
        // holds only those that reached upgrade().
        attempts_.push_back(now_ms());
        if (mode_ == "refuse") {
          http::error_text(w, R"({"code":"auth_missing"})", 401);
          return std::nullopt;
        }
      }
      return guard(w, r);
    };
  }

  // Copies the modes under the lock and lets go of it before acting: the hijack callback locks mu_
  // itself, and a std::mutex cannot be locked twice by one thread.
  void upgrade(http::ResponseWriter& w, http::Request& r) {
    std::string mode, handshake;
    {
      std::lock_guard lock(mu_);
      upgrades_.push_back(now_ms());
      mode = mode_;
      handshake = handshake_;
    }
    if (mode == "serve") return svc_->ServeHTTP(w, r);
    (void)w.hijack([this, mode, handshake](std::unique_ptr<http::Hijacked> taken) {
      // The cast relies on this server handing out its own HijackedConnection type; ownership
      // moves to hc.
      std::unique_ptr<morvalix::httpserver::HijackedConnection> hc(
          static_cast<morvalix::httpserver::HijackedConnection*>(taken.release()));
      std::lock_guard lock(mu_);
      if (mode == "silent") {
        // Keeping the connection object holds the socket open without an answer until the next
        // "upgrades" order lets it go.
        silent_.push_back(std::move(hc));
        return;
      }
      // Detaches the descriptor from the server's io_context, so that RawLink can adopt it on
      // raw_io_ and hc's end does not close it.
      const int fd = hc->stream.socket().release();
      // Replaces the newest link only. An earlier one lives on through its pending read, or
      // through raw_taken_ if the orders still use it.
      raw_ = std::make_shared<RawLink>(raw_io_, fd, handshake);
      raw_->start(std::move(hc->request));
    });
  }

  void health(http::ResponseWriter& w, http::Request& r) {
    // The token is checked first, so a wrong one gets 401 even while the probe is withheld.
    if (!morvalix::auth::validBearer(r.headers.get("Authorization").value_or(""), token_)) {
      return http::error_text(w, R"({"code":"auth_missing"})", 401);
    }
    if (!health_.load()) return http::error_text(w, R"({"code":"starting"})", 503);
    auto self = morvalix::runtime::Version::current();
    auto runner = self;
    // The runner is reported as the same version as the server, but with pid 0.
    runner.pid = 0;
    const auto instance = morvalix::runtime::Instance::current();
    // Doubled braces are literal ones to fmt. Dumping the name as JSON adds its quotes and
    // escapes, so without an instance the text reads "instance":"stable".
    const std::string body = fmt::format(R"({{"status":"ok","instance":{},"server":{},"runner":{}}})",
                                         json(instance ? instance->name : "stable").dump(),
                                         morvalix::runtime::to_json(self), morvalix::runtime::to_json(runner));
    w.header().set("Content-Type", "application/json");
    w.write_header(200);
    w.write(body);
  }

  // Runs one order and gives its answer. Missing fields take the defaults written here, and a
  // field of the wrong type throws, which serve_orders turns into an error answer.
  json order(const json& o) {
    const std::string what = o.value("order", "");
    if (what == "state") {
      std::lock_guard lock(mu_);
      return {{"attempts", attempts_}, {"upgrades", upgrades_}, {"token", token_}, {"pid", ::getpid()}};
    }
    if (what == "health") {
      health_ = o.value("answer", true);
      return json::object();
    }
    if (what == "upgrades") {
      std::lock_guard lock(mu_);
      mode_ = o.value("mode", "serve");
      // A change of mode also drops the connections held by "silent"; links already served or
      // taken by hand stay as they are.
      silent_.clear();
      return json::object();
    }
    if (what == "handshake") {
      std::lock_guard lock(mu_);
      // Affects later upgrades only, since each link copies the mode when it is taken.
      handshake_ = o.value("mode", "ready");
      return json::object();
    }
    if (what == "raw_wait" || what == "raw_send" || what == "raw_read") return raw_order(what, o);
    // Ends the process before an answer is written and leaves the connection file in place, unlike
    // the signal handler.
    if (what == "exit") ::_exit(o.value("status", 1));
    return guest_order(what, o);
  }

  void run_raw_io() {
    // Without the guard run() would return at once while no link exists. A single thread runs this
    // context, so the links' handlers do not overlap and need no strand.
    auto work = asio::make_work_guard(raw_io_);
    raw_io_.run();
  }

 private:
  json raw_order(const std::string& what, const json& o) {
    const auto limit = std::chrono::milliseconds(o.value("ms", 5000));
    if (what == "raw_wait") {
      // Polls every 10 ms for a link other than the one the orders already use, so after a
      // reconnect it waits for the new link. One that ended before its hello fails wait_ready at
      // once, and the loop goes on looking for its successor.
      for (auto until = Clock::now() + limit; Clock::now() < until;) {
        std::shared_ptr<RawLink> raw, taken;
        {
          std::lock_guard lock(mu_);
          raw = raw_;
          taken = raw_taken_;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (raw && raw != taken && raw->wait_ready(left)) {
          std::lock_guard lock(mu_);
          raw_taken_ = raw;
          return {{"ok", true}};
        }
        std::this_thread::sleep_for(10ms);
      }
      return {{"ok", false}};
    }
    std::shared_ptr<RawLink> raw;
    {
      std::lock_guard lock(mu_);
      raw = raw_taken_;
    }
    // Sends and reads need an earlier raw_wait that succeeded; an upgrade alone does not choose
    // the link.
    if (!raw) return {{"error", "no_raw_link"}};
    if (what == "raw_read") return raw->next(limit);
    return {{"ok", raw->send(o.value("kind", "text"), o.value("data", ""))}};
  }

  json guest_order(const std::string& what, const json& o) {
    // One minute bounds the calls made with this context, so a stuck guest does not hold an order
    // for ever.
    const auto ctx = Context::Background().with_timeout(60s);
    if (what == "open") {
      Guest g;
      // The callback captures the shared pointers, not g, because g is a local that is gone when
      // later events arrive.
      auto heard = g.heard;
      auto mu = g.mu;
      nh::Listener first{Context::Background(), [heard, mu](const nh::Event& e) {
                           std::lock_guard lock(*mu);
                           heard->push_back(e.method);
                         }};
      auto conn = svc_->Open(ctx, o.value("project", "p1"), first);
      if (!conn) return {{"error", code_of(conn.error())}};
      g.conn = *conn;
      const auto id = (*conn)->NativeGuestID();
      // Locked only now, since Open may take long and other orders and requests need mu_
      // meanwhile.
      std::lock_guard lock(mu_);
      guests_[id] = g;
      return {{"guest", id}};
    }
    Guest g;
    {
      std::lock_guard lock(mu_);
      auto it = guests_.find(o.value("guest", ""));
      if (it == guests_.end()) return {{"error", "no_guest"}};
      // The copy lets the slow calls below run without mu_ held.
      g = it->second;
    }
    if (what == "prepare") {
      // A user's prepare carries the plain context; any other carries an Operation with the
      // order's run_id and action.
      auto base = o.value("user", false)
                      ? ctx
                      : nh::WithOperation(ctx, nh::Operation{o.value("run_id", ""), o.value("action", "")});
      auto r = g.conn->Prepare(base, o.value("user", false));
      if (!r) return {{"error", code_of(r.error())}};
      std::lock_guard lock(mu_);
      // Written to the map and not to g, which is a copy that the next order would not see.
      guests_[g.conn->NativeGuestID()].admitted = r->first;
      return {{"changed", r->second}};
    }
    if (what == "cdp") {
      const json params = o.value("params", json::object());
      json result;
      // Falls back to the plain context when "admitted" is asked for but no prepare has succeeded.
      auto use = o.value("admitted", false) && g.admitted ? *g.admitted : ctx;
      auto r = g.conn->Do(use, o.value("method", ""), &params, &result);
      if (!r) return {{"error", code_of(r.error())}};
      return {{"result", result}};
    }
    if (what == "control") {
      auto r = g.conn->Control(ctx, o.value("action", ""));
      if (!r) return {{"error", code_of(r.error())}};
      return json::object();
    }
    if (what == "close") {
      // The guest stays in the map, so its events and ended state can still be read after the
      // close.
      g.conn->Close();
      return json::object();
    }
    if (what == "events") {
      // Locked because the listener may be adding to the list while it is copied into the answer.
      std::lock_guard lock(*g.mu);
      return {{"events", *g.heard}, {"ended", g.conn->Ended()}};
    }
    return {{"error", "unknown_order"}};
  }

  const std::string token_;
  std::shared_ptr<nh::Service> svc_ = nh::Service::New();
  std::atomic<bool> health_{true};
  // Declared before the links so that it is destroyed after them: their sockets need a living
  // io_context.
  asio::io_context raw_io_;
  // Guards all the members below it.
  std::mutex mu_;
  std::vector<long long> attempts_;
  std::vector<long long> upgrades_;
  std::string mode_ = "serve";
  std::string handshake_ = "ready";
  std::vector<std::unique_ptr<morvalix::httpserver::HijackedConnection>> silent_;
  std::shared_ptr<RawLink> raw_;
  // The raw link the orders go to: the newest one past its hello when last
  // waited for.
  std::shared_ptr<RawLink> raw_taken_;
  std::map<std::string, Guest> guests_;
};

// One order per connection: a line in, a line out.
void serve_orders(Program& program, int listener) {
  while (true) {
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // A thread for each connection, so an order that waits (raw_read, open) does not hold up the
    // next. The threads are detached and refer to program, which must outlive them.
    std::thread([&program, c] {
      std::string line;
      char ch;
      while (::read(c, &ch, 1) == 1 && ch != '\n') line += ch;
      json answer;
      try {
        answer = program.order(json::parse(line));
      } catch (const std::exception& e) {
        answer = {{"error", std::string("bad_order: ") + e.what()}};
      }
      // dump() escapes line breaks inside strings, so the newline added here is the only one in
      // the answer.
      const auto out = answer.dump() + "\n";
      (void)!::write(c, out.data(), out.size());
      ::close(c);
    }).detach();
  }
}

}  // namespace

int main(int, char** argv) {
  ::signal(SIGTERM, on_signal);
  ::signal(SIGINT, on_signal);
  ::signal(SIGPIPE, SIG_IGN);
  // Decided by the name it was started under. It then only sleeps, and the handlers set above
  // still end it on SIGTERM or SIGINT.
  if (std::string(argv[0]).ends_with("runner")) {
    while (true) ::pause();
  }
  auto instance = morvalix::runtime::Instance::current();
  if (!instance) return 1;
  const char* control_file = std::getenv("MORVALIX_NATIVE_HOST_CONTROL");
  if (!control_file || !*control_file) return 1;

  Program program(random_token());
  morvalix::httpserver::Network net;
  http::Mux mux;
  mux.handle("GET /v1/browser/native-host", [&](http::ResponseWriter& w, http::Request& r) { program.upgrade(w, r); },
             program.route_guard());
  mux.handle("GET /v1/runner/proof", morvalix::auth::RunnerProof(program.token()),
             http::max_body(0));
  mux.handle("GET /v1/update/state",
             [&](http::ResponseWriter& w, http::Request& r) {
               if (!morvalix::auth::validBearer(r.headers.get("Authorization").value_or(""), program.token())) {
                 return http::error_text(w, R"({"code":"auth_missing"})", 401);
               }
               w.header().set("Content-Type", "application/json");
               // A fixed answer: nothing required, nothing running.
               w.write(R"({"required":false,"busy":false,"runs":0,"work":0,"terminals":0})");
             },
             http::max_body(0));
  mux.handle("GET /v1/health", [&](http::ResponseWriter& w, http::Request& r) { program.health(w, r); },
             http::max_body(0));
  auto listener = morvalix::httpserver::listenLoopback(net, "127.0.0.1:0");
  if (!listener) return 1;
  morvalix::httpserver::Options opts;
  opts.head_check = mux.head_check();
  morvalix::httpserver::Server server(net, mux.handler(), opts);

  const int control = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is still 0, so the system picks a free port and getsockname reads it back into addr
  // for the control file.
  if (::bind(control, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(control, 16) != 0 ||
      ::getsockname(control, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 1;
  }

  std::filesystem::create_directories(instance->data_dir);
  const auto file = instance->connection_path();
  // Filled before the file is written, so a signal arriving in between still removes it.
  std::snprintf(connection_file, sizeof connection_file, "%s", file.c_str());
  const json record = {{"addr", (*listener)->address()}, {"token", program.token()}};
  if (!write_file(file, record.dump())) return 1;
  // Written last: once a test sees this file, the connection file is in place and both listeners
  // exist, with early control connections waiting in the backlog.
  if (!write_file(control_file, fmt::format("127.0.0.1:{}\n", ntohs(addr.sin_port)))) return 1;

  std::thread raw([&] { program.run_raw_io(); });
  raw.detach();
  // Detached because serve_orders loops for ever, while serve() below occupies the main thread.
  std::thread orders([&] { serve_orders(program, control); });
  orders.detach();
  (void)server.serve(**listener);
  return 0;
}
