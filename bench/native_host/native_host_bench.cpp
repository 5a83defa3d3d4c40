// Do("DOM.getDocument") through the native host to a desktop end that
// answers at once (as little work as the echo's ends do), beside a bare
// WebSocket echo on the same listener and a hand-off between two threads,
// all measured in the same run: 64 calls in flight against 64 echoes in
// flight on one socket (Do at least half the echo's rate), and one call's
// latency against one echo's plus the thread hand-offs a call adds (the
// caller's thread to the socket's and back: Do's p50 at most the echo's plus
// 1.5 hand-off round trips). Rounds give the ratios' medians; the status is 1
// when either bound breaks.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/common/bound.h"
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

// The desktop end, as lean as the echo's client end: one thread of its own
// that reads each message and writes its answer straight back, finding the
// id (and an open's guest) by position.
class Desktop {
 public:
  explicit Desktop(const std::string& addr)
      : ws_(addr, "/v1/browser/native-host", {{"Authorization", "Bearer bench"}}) {
    ws_.try_send(morvalix::nativehost::encode(morvalix::nativehost::Hello{}));
    ready_ = ws_.read(5s).has_value();
    reader_ = std::thread([this] {
      while (!stop_.load()) {
        auto text = ws_.read(100ms);
        if (!text) {
          if (ws_.closed()) return;
          continue;
        }
        if (auto a = answer(*text); !a.empty() && !ws_.try_send(a)) return;
      }
    });
  }
  ~Desktop() {
    stop_.store(true);
    reader_.join();
  }
  bool ready() const { return ready_; }

 private:
  static std::string member(const std::string& text, std::string_view key, std::size_t length) {
    auto at = text.find(key);
    return at == std::string::npos ? std::string() : text.substr(at + key.size(), length);
  }
  static std::string answer(const std::string& text) {
    if (!text.starts_with(R"({"type":"request")")) return "";
    const std::string id = member(text, R"("id":")", 26);
    std::string result = kDocument;
    if (text.find(R"("action":"open")") != std::string::npos) {
      result = R"({"native_guest":")" + member(text, R"("guest_id":")", 29) + "\"}";
    }
    return R"({"type":"response","id":")" + id + R"(","result":)" + result + "}";
  }

  morvalix::testing::WsClient ws_;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::thread reader_;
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
  // Why the rig could not open its guest; "" when it did.
  std::string error;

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
    if (!peer->ready()) {
      error = "the native host sent no ready";
      return;
    }
    auto opened = svc->Open(Context::Background(), "bench");
    if (!opened) {
      error = "open: " + opened.error().message();
      return;
    }
    guest = std::move(*opened);
  }
  ~Rig() {
    guest.reset();
    peer.reset();
    svc->Close();
    server->shutdown(1s);
    serving.join();
  }
};

// Round trips a second, kInFlight at a time on one socket.
double echo_rate(const std::string& addr, int batch) {
  morvalix::testing::WsClient ws(addr, "/echo");
  std::mutex mu;
  std::condition_variable cv;
  int received = 0;
  std::atomic<int> sent{0};
  ws.serve(
      [&](std::string) {
        std::lock_guard lock(mu);
        if (++received == batch) cv.notify_all();
        if (sent.fetch_add(1) < batch) ws.send(kDocument);
      },
      [] {});
  const auto t0 = Clock::now();
  for (int i = 0; i < kInFlight; ++i) {
    sent.fetch_add(1);
    ws.send(kDocument);
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return received >= batch; });
  return batch / std::chrono::duration<double>(Clock::now() - t0).count();
}

// Calls a second, kInFlight callers at a time; 0 when any call failed.
double do_rate(nh::Connection& guest, int batch) {
  std::atomic<int> left{batch};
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
  const double rate = batch / std::chrono::duration<double>(Clock::now() - t0).count();
  return failed.load() ? 0 : rate;
}

// One thread wakes another, which wakes the first back.
class Handoff {
 public:
  Handoff()
      : other_([this] {
          std::unique_lock lock(mu_);
          for (;;) {
            cv_.wait(lock, [&] { return turn_ == 1 || stop_; });
            if (stop_) return;
            turn_ = 2;
            cv_.notify_all();
          }
        }) {}
  ~Handoff() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    other_.join();
  }
  void round_trip() {
    std::unique_lock lock(mu_);
    turn_ = 1;
    cv_.notify_all();
    cv_.wait(lock, [&] { return turn_ == 2; });
    turn_ = 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int turn_ = 0;  // 1: the other thread's, 2: back
  bool stop_ = false;
  std::thread other_;
};

template <class F>
double us_of(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

int run(int rounds, int batch, int samples) {
  Rig rig;
  if (!rig.error.empty()) {
    std::fprintf(stderr, "%s\n", rig.error.c_str());
    return 1;
  }
  morvalix::testing::WsClient echo(rig.addr, "/echo");
  Handoff hand;
  morvalix::json::Value doc;
  std::vector<double> rate_ratios, p50_ratios, echo64s, do64s, echo1s, hand1s, do1s;
  int failed = 0;
  for (int r = 0; r < rounds; ++r) {
    const double echo64 = echo_rate(rig.addr, batch);
    const double do64 = do_rate(*rig.guest, batch);
    if (do64 == 0) ++failed;
    // One of each in turn, so a slow spell of the machine falls on all
    // three, and every other turn echo and Do change places, so neither
    // always follows the same one.
    std::vector<double> e, h, d;
    for (int i = 0; i < samples; ++i) {
      const auto one_echo = [&] {
        e.push_back(us_of([&] {
          echo.try_send(kDocument);
          if (!echo.read(5s)) ++failed;
        }));
      };
      const auto one_do = [&] {
        d.push_back(us_of([&] {
          if (!rig.guest->Do(Context::Background(), "DOM.getDocument", nullptr, &doc)) ++failed;
        }));
      };
      i % 2 == 0 ? one_echo() : one_do();
      h.push_back(us_of([&] { hand.round_trip(); }));
      i % 2 == 0 ? one_do() : one_echo();
    }
    const double e50 = morvalix::bench::median(e), h50 = morvalix::bench::median(h),
                 d50 = morvalix::bench::median(d);
    echo64s.push_back(echo64);
    do64s.push_back(do64);
    echo1s.push_back(e50);
    hand1s.push_back(h50);
    do1s.push_back(d50);
    rate_ratios.push_back(do64 / echo64);
    p50_ratios.push_back(d50 / (e50 + 1.5 * h50));
  }
  if (failed > 0) {
    std::fprintf(stderr, "%d calls or echoes failed\n", failed);
    return 1;
  }
  using morvalix::bench::median;
  std::printf("64 in flight: Do %.0f/s, echo %.0f/s (medians)\n", median(do64s), median(echo64s));
  std::printf("one in flight: Do p50 %.1f us, echo p50 %.1f us, thread hand-off round trip p50 %.1f us (medians)\n",
              median(do1s), median(echo1s), median(hand1s));
  const int rate = morvalix::bench::Bound{"Do rate, 64 in flight >= 0.5 x bare WebSocket echo rate, 64 in flight", 0.5,
                                          false}
                       .report(rate_ratios);
  const int latency =
      morvalix::bench::Bound{"Do p50, one in flight <= echo p50 + 1.5 x thread hand-off round trip", 1.0}.report(
          p50_ratios);
  return rate | latency;
}

}  // namespace

// The arguments: rounds (7), calls of a rate measurement (10000) and calls of
// each kind a round for the p50s (2000).
int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const int batch = argc > 2 ? std::max(kInFlight, std::atoi(argv[2])) : 10000;
  const int samples = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2000;
  return run(rounds, batch, samples);
}
