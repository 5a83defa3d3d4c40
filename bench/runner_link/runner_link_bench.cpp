// Events from the echo provider through the runner's link (run table,
// emitter, outbox, WebSocket session) to a subscriber at the server's end of
// the link, with the latency from the runner's emit (the envelope's
// occurred_at) to the subscriber; beside it, a bare loopback WebSocket echo
// measured in the same run as the floor of what the link can do.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <sys/socket.h>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "apps/runner/src/providers/echo/echo.h"
#include "apps/runner/src/runlog/runlog.h"
#include "apps/runner/src/transport/session/session.h"
#include "apps/runner/src/transport/shutdown.h"
#include "common/linkproof/linkproof.h"
#include "common/time/time.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace rt = morvalix::runner;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// The app token the runner is given; the listener proves it holds it.
const std::string kToken(64, 'a');

// Sorts the caller's samples in place and picks by index: of 200 samples, p50 is element 100 and
// p99 element 198. With no samples the counters are not set.
void percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// The runner's link loop with the echo provider, on one thread as the
// runner runs it.
class Runner {
 public:
  explicit Runner(std::string addr) : io_(1), stop_(rt::transport::Shutdown::manual()) {
    rt::runlog::set_sink([](std::string_view) {});
    rt::config::LinkSettings s;
    rt::providers::Registry reg;
    reg.adapters["echo"] = std::make_shared<rt::providers::echo::EchoAdapter>();
    inst_ = std::make_shared<rt::transport::session::Instance>(reg, s, io_.get_executor(),
                                                               [] { return rt::providers::Registry{}; });
    rt::transport::LinkDeps deps;
    // Stands in for reading the connection file. The token has to be the one prove_listener signs
    // with, or the proof would not match.
    deps.load = [addr] {
      return rt::config::ConfigResult<rt::config::Connection>(rt::config::Connection{addr, std::string(kToken)});
    };
    // The callbacks hold their own shared_ptr to the instance, so it outlives whichever of them is
    // still in use.
    deps.attempt = [inst = inst_, s](const rt::config::Connection& c) {
      return rt::transport::session::attempt(inst, c, s);
    };
    deps.outbox = inst_->outbox();
    deps.shutdown = stop_;
    deps.stop_work = [inst = inst_](std::chrono::steady_clock::time_point d) { return inst->table().shutdown(d); };
    // The handler ignores the exception, so done_ means that body ended, whether normally or by a
    // throw. The destructor polls it.
    asio::co_spawn(asio::make_strand(io_), body(inst_, s, std::move(deps)), [this](std::exception_ptr) { done_ = true; });
    // Started after co_spawn, since run() returns at once on a context with no work.
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Runner() {
    // Asks for an orderly stop first and gives it about 3 s (300 waits of 10 ms). io_.stop() then
    // ends run() even if the link is still busy, so the join can't hang on pending work.
    stop_->request();
    for (int i = 0; i < 300 && !done_; ++i) std::this_thread::sleep_for(10ms);
    io_.stop();
    thread_.join();
  }
  const std::string& id() const { return inst_->instance_id(); }

 private:
  // Static with by-value parameters: the coroutine frame owns its copies and doesn't depend on the
  // constructor's locals, which are gone by the time it runs.
  static asio::awaitable<void> body(std::shared_ptr<rt::transport::session::Instance> inst, rt::config::LinkSettings s,
                                    rt::transport::LinkDeps deps) {
    auto link = rt::transport::run(s, std::move(deps));
    auto duties = inst->duties();
    // The || operator finishes when either side does and cancels the other, so the duties don't
    // outlive the link.
    co_await (std::move(link) || std::move(duties));
  }
  asio::io_context io_;
  std::shared_ptr<rt::transport::Shutdown> stop_;
  std::shared_ptr<rt::transport::session::Instance> inst_;
  std::thread thread_;
  std::atomic<bool> done_{false};
};

// The runner asks the listener to prove it holds the connection file's token
// before it upgrades the same connection to the link.
void prove_listener(tcp::socket& socket, beast::flat_buffer& buf) {
  namespace http = beast::http;
  http::request<http::empty_body> req;
  // Bytes read past the request stay in buf, which is why the caller passes it on to the WebSocket
  // accept.
  http::read(socket, buf, req);
  const std::string target(req.target());
  const auto at = target.find("nonce=");
  // Skips the six characters of "nonce=" and takes the rest of the target, so the nonce must be
  // the last query parameter. Without one the proof is made over an empty string.
  const std::string nonce = at == std::string::npos ? std::string() : target.substr(at + 6);
  http::response<http::string_body> res{http::status::ok, 11};
  res.set(http::field::content_type, "application/json");
  res.body() = json{{"proof", morvalix::linkproof::prove(kToken, nonce)}}.dump();
  res.prepare_payload();
  // The connection must stay open, because the upgrade request follows on it.
  res.keep_alive(true);
  http::write(socket, res);
}

void BM_EchoEventsThroughLink(benchmark::State& state) {
  asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor is already listening when the Runner
  // starts, so its connect is not refused.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Runner runner("127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
  websocket::stream<tcp::socket, false> ws(acceptor.accept());
  ws.next_layer().set_option(tcp::no_delay(true));
  beast::flat_buffer buf;
  prove_listener(ws.next_layer(), buf);
  ws.accept(buf.data());
  buf.clear();
  ws.read(buf);  // hello
  buf.clear();
  // Names the runner's own instance id and starts a fresh session: nothing resumed, nothing
  // acknowledged.
  ws.write(asio::buffer(json{{"kind", "welcome"}, {"instance_id", runner.id()}, {"resumed", false}, {"acked_tseq", 0}}.dump()));
  const std::string text(200, 'x');
  std::vector<double> latency_us;
  std::int64_t events = 0;
  std::uint64_t run = 0;
  for (auto _ : state) {
    // Run ids count up (r1, r2, ...), so no two iterations share one.
    const std::string run_id = "r" + std::to_string(++run);
    ws.write(asio::buffer(json{{"cid", "c" + run_id}, {"kind", "run.start"}, {"run_id", run_id}, {"thread_id", "t"},
                               {"project_id", "p"}, {"provider", "echo"}, {"text", text}}
                              .dump()));
    std::uint64_t last_tseq = 0;
    while (true) {
      ws.read(buf);
      // Taken before parsing, so the JSON work here doesn't count as latency. It is wall-clock
      // time, to be comparable with occurred_at.
      const auto received = morvalix::timefmt::now();
      auto m = json::parse(beast::buffers_to_string(buf.data()));
      buf.clear();
      // Read before the kind check, so numbered messages that are not events are covered by the
      // ack too.
      if (m.contains("tseq")) last_tseq = std::max(last_tseq, m["tseq"].get<std::uint64_t>());
      if (m.value("kind", "") != "event") continue;
      ++events;
      if (auto at = morvalix::timefmt::parse_rfc3339(m["event"]["occurred_at"].get<std::string>())) {
        latency_us.push_back(std::chrono::duration<double, std::micro>(received - *at).count());
      }
      if (m["event"]["type"] == "run.completed") break;
    }
    // One ack after run.completed covers the whole run, up to the highest tseq seen.
    ws.write(asio::buffer(json{{"kind", "ack"}, {"upto", last_tseq}}.dump()));
  }
  state.SetItemsProcessed(events);
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  percentiles(state, latency_us);
  boost::system::error_code ec;
  ws.next_layer().close(ec);
}
BENCHMARK(BM_EchoEventsThroughLink)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The floor: one message of an event's size to a loopback WebSocket peer
// that sends it straight back.
void BM_BareLoopbackWebSocketEcho(benchmark::State& state) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The peer needs its own thread because these calls block; nothing runs the io_context, and
  // synchronous operations don't need it to.
  std::thread peer([&] {
    websocket::stream<tcp::socket, false> ws(acceptor.accept());
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.accept();
    beast::flat_buffer b;
    boost::system::error_code ec;
    while (true) {
      // The client's close arrives here as an error, which is how the thread ends.
      ws.read(b, ec);
      if (ec) return;
      // Echoes in the same frame type, text or binary, as the message came in.
      ws.text(ws.got_text());
      ws.write(b.data(), ec);
      if (ec) return;
      b.clear();
    }
  });
  websocket::stream<tcp::socket, false> ws(io);
  ws.next_layer().connect(acceptor.local_endpoint());
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.handshake("127.0.0.1", "/");
  const std::string msg(400, 'x');
  beast::flat_buffer b;
  std::vector<double> rtt_us;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ws.write(asio::buffer(msg));
    ws.read(b);
    b.clear();
    // This is a full round trip, there and back, while the link benchmark's latency covers one
    // direction.
    rtt_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations());
  percentiles(state, rtt_us);
  boost::system::error_code ec;
  // Must come before the join: it ends the peer's blocking read, and without it the join would
  // wait forever.
  ws.close(websocket::close_code::normal, ec);
  peer.join();
}
BENCHMARK(BM_BareLoopbackWebSocketEcho)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
