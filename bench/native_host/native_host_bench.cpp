// Do("DOM.getDocument") through the native host to a desktop end that
// answers at once (as little work as the echo's ends do), beside a bare WebSocket echo on the same listener and a
// hand-off between two threads, all measured in the same run: 64 calls in
// flight against 64 echoes in flight on one socket, and one call's latency
// against one echo's plus the thread hand-offs a call adds (the caller's
// thread to the socket's and back).
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

#include "server/internal/browser/nativehost/nativehost.h"
#include "server/internal/httpapi/server/server.h"
#include "server/internal/httpapi/server/upgrade.h"
#include "server/internal/httpapi/server/websocket.h"
#include "common/nativehost/nativehost.h"
#include "tests/support/websocket.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace nh = morvalix::browser::nativehost;
namespace http = morvalix::http;
namespace httpserver = morvalix::httpserver;
using morvalix::Context;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kInFlight = 64;
constexpr int kBatch = 20000;
constexpr int kSamples = 3000;
// What the desktop answers DOM.getDocument with, and the echo carries.
const std::string kDocument = R"({"root":{"nodeId":1,"backendNodeId":1,"nodeType":9,"nodeName":"#document"}})";

asio::awaitable<void> echo(std::shared_ptr<httpserver::HijackedConnection> hc) {
  httpserver::WebSocket ws(std::move(hc->stream));
  if (co_await httpserver::ws_accept(ws, hc->request)) co_return;
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await httpserver::ws_read(ws, buf);
    if (ec) co_return;
    std::string text = beast::buffers_to_string(buf.data());
    buf.consume(buf.size());
    ws.text(true);
    auto [wec, m] = co_await httpserver::ws_write(ws, asio::buffer(text));
    if (wec) co_return;
  }
}

// The desktop end, as lean as the echo's ends: it finds the id (and an
// open's guest) by position and answers every request at once.
class Desktop {
 public:
  explicit Desktop(const std::string& addr)
      : ws_(addr, "/v1/browser/native-host", {{"Authorization", "Bearer bench"}}) {
    ws_.try_send(morvalix::nativehost::encode(morvalix::nativehost::Hello{}));
    ws_.serve([this](std::string text) { answer(text); }, [] {});
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return ready_; });
  }

 private:
  static std::string member(const std::string& text, std::string_view key, std::size_t length) {
    auto at = text.find(key);
    return at == std::string::npos ? std::string() : text.substr(at + key.size(), length);
  }
  void answer(const std::string& text) {
    if (!ready_) {
      std::lock_guard lock(mu_);
      ready_ = true;
      cv_.notify_all();
      return;
    }
    if (!text.starts_with(R"({"type":"request")")) return;
    const std::string id = member(text, R"("id":")", 26);
    std::string result = kDocument;
    if (text.find(R"("action":"open")") != std::string::npos) {
      result = R"({"native_guest":")" + member(text, R"("guest_id":")", 29) + "\"}";
    }
    ws_.send(R"({"type":"response","id":")" + id + R"(","result":)" + result + "}");
  }

  morvalix::testing::WsClient ws_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
};

struct Rig {
  httpserver::Network net;
  http::Mux mux;
  std::shared_ptr<nh::Service> svc = nh::Service::New();
  std::unique_ptr<httpserver::Server> server;
  std::unique_ptr<httpserver::Listener> listener;
  std::thread serving;
  std::string addr;
  std::unique_ptr<Desktop> peer;
  std::shared_ptr<nh::Connection> guest;

  Rig() {
    listener = std::move(*httpserver::listenLoopback(net, "127.0.0.1:0"));
    addr = listener->address();
    mux.handle("GET /v1/browser/native-host", [s = svc](http::ResponseWriter& w, http::Request& r) {
      s->ServeHTTP(w, r);
    });
    mux.handle("GET /echo", [](http::ResponseWriter& w, http::Request&) {
      w.hijack([](std::unique_ptr<http::Hijacked> h) {
        std::shared_ptr<httpserver::HijackedConnection> hc(static_cast<httpserver::HijackedConnection*>(h.release()));
        auto ex = hc->stream.get_executor();
        asio::co_spawn(ex, echo(std::move(hc)), asio::detached);
      });
    });
    server = std::make_unique<httpserver::Server>(net, mux.handler());
    serving = std::thread([this] { (void)server->serve(*listener); });
    peer = std::make_unique<Desktop>(addr);
    guest = std::move(*svc->Open(Context::Background(), "bench"));
  }
  ~Rig() {
    guest.reset();
    peer.reset();
    svc->Close();
    server->shutdown(1s);
    serving.join();
  }
};

double p50(std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

// Round trips a second, kInFlight at a time on one socket.
double echo_rate(const std::string& addr) {
  morvalix::testing::WsClient ws(addr, "/echo");
  std::mutex mu;
  std::condition_variable cv;
  int received = 0;
  std::atomic<int> sent{0};
  ws.serve(
      [&](std::string) {
        std::lock_guard lock(mu);
        if (++received == kBatch) cv.notify_all();
        if (sent.fetch_add(1) < kBatch) ws.send(kDocument);
      },
      [] {});
  const auto t0 = Clock::now();
  for (int i = 0; i < kInFlight; ++i) {
    sent.fetch_add(1);
    ws.send(kDocument);
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return received >= kBatch; });
  return kBatch / std::chrono::duration<double>(Clock::now() - t0).count();
}

double do_rate(nh::Connection& guest) {
  std::atomic<int> left{kBatch};
  std::atomic<int> failed{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> callers;
  for (int i = 0; i < kInFlight; ++i) {
    callers.emplace_back([&] {
      morvalix::json::Value doc;
      while (left.fetch_sub(1) > 0) {
        if (!guest.Do(Context::Background(), "DOM.getDocument", nullptr, &doc)) failed.fetch_add(1);
      }
    });
  }
  for (auto& t : callers) t.join();
  const double rate = kBatch / std::chrono::duration<double>(Clock::now() - t0).count();
  return failed.load() ? 0 : rate;
}

double echo_p50(const std::string& addr) {
  morvalix::testing::WsClient ws(addr, "/echo");
  std::vector<double> us;
  for (int i = 0; i < kSamples; ++i) {
    const auto t0 = Clock::now();
    ws.try_send(kDocument);
    ws.read(5s);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return p50(us);
}

double do_p50(nh::Connection& guest) {
  std::vector<double> us;
  morvalix::json::Value doc;
  for (int i = 0; i < kSamples; ++i) {
    const auto t0 = Clock::now();
    (void)guest.Do(Context::Background(), "DOM.getDocument", nullptr, &doc);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return p50(us);
}

// One thread wakes another, which wakes the first back.
double handoff_p50() {
  std::mutex mu;
  std::condition_variable cv;
  int turn = 0;  // 1: the other thread's, 2: back
  bool stop = false;
  std::thread other([&] {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return turn == 1 || stop; });
      if (stop) return;
      turn = 2;
      cv.notify_all();
    }
  });
  std::vector<double> us;
  for (int i = 0; i < kSamples; ++i) {
    const auto t0 = Clock::now();
    std::unique_lock lock(mu);
    turn = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return turn == 2; });
    turn = 0;
    lock.unlock();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  {
    std::lock_guard lock(mu);
    stop = true;
    cv.notify_all();
  }
  other.join();
  return p50(us);
}

void BM_NativeHostDo(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    const double echo64 = echo_rate(rig.addr);
    const double do64 = do_rate(*rig.guest);
    const double echo1 = echo_p50(rig.addr);
    const double hand = handoff_p50();
    const double do1 = do_p50(*rig.guest);
    state.counters["echo64_per_s"] = echo64;
    state.counters["do64_per_s"] = do64;
    state.counters["rate_ratio"] = do64 / echo64;  // bound: at least 0.5
    state.counters["echo_p50_us"] = echo1;
    state.counters["handoff_p50_us"] = hand;
    state.counters["do_p50_us"] = do1;
    state.counters["p50_bound_us"] = echo1 + 1.5 * hand;  // do_p50_us at most this
  }
}
BENCHMARK(BM_NativeHostDo)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
