// What the terminal relay adds to the desktop's output on its way to the
// phones: the bridge client posts one batch of terminal output, one message
// per phone link, and the real server fans it out to 20 WebSocket links on
// the mobile listener; the time runs from the post to the last phone's
// receipt. Beside it, in the same run: a bare Beast WebSocket server writing
// the same bytes to 20 clients, and the server's own round trip for a post
// that delivers nothing. The relay should take at most the bare fan-out
// plus 1.5 times that no-op round trip; rounds of the three kinds,
// interleaved, give the median ratio and the exit status. Two sizes of output: a line of
// echoed typing (256 bytes) and a screenful (4 KiB); the batch of the larger
// carries 80 KiB, whose mere transfer to the server costs more than a no-op
// round trip.
#include <curl/curl.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/common/bound.h"
#include "bench/common/poster.h"
#include "tests/support/http_client.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"
#include "tests/support/terminal_bridge.h"
#include "tests/support/websocket.h"

namespace {

using json = nlohmann::json;
using morvalix::bench::Poster;
using morvalix::testing::WsClient;
using namespace std::chrono_literals;

constexpr int kPhones = 20;
// Terminal output of about n bytes with its escape sequences.
std::string output(std::size_t n) {
  std::string s;
  while (s.size() < n) s += "\x1b[32mok\x1b[0m  src/server/relay.cpp:118  built in 0.42s\r\n";
  return s.substr(0, n);
}

// Counts the output messages a set of clients received.
struct Receipts {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  void add() {
    std::lock_guard lock(mu);
    ++n;
    cv.notify_all();
  }
  bool wait(int want) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return n >= want; });
  }
  void reset() {
    std::lock_guard lock(mu);
    n = 0;
  }
};

std::vector<std::unique_ptr<WsClient>> serve_all(std::vector<std::unique_ptr<WsClient>> clients, Receipts& r) {
  for (auto& c : clients) {
    if (!c->ok()) throw std::runtime_error("a link did not open: " + std::to_string(c->status()));
    c->serve(
        [&r](std::string m) {
          if (m.find("output") != std::string::npos) r.add();
        },
        [] {});
  }
  return clients;
}

// The real server with a paired phone holding 20 links and the bridge.
struct RelayRig {
  morvalix::testing::TempDir dir;
  morvalix::testing::StartedServer s;
  std::string mobile, token, device;
  std::unique_ptr<morvalix::testing::TerminalBridge> bridge;
  Receipts receipts;
  std::vector<std::unique_ptr<WsClient>> phones;
  std::unique_ptr<Poster> poster;
  std::string bridge_id, noop;
  std::map<std::size_t, std::string> batches;

  RelayRig() {
    s = morvalix::testing::start_server(MORVALIX_SERVER_BIN, dir);
    if (!RE2::PartialMatch(s.proc->stderr_text(), R"(mobile_addr=(\S+))", &mobile)) {
      throw std::runtime_error("no mobile address");
    }
    const std::map<std::string, std::string> login{{"Tailscale-User-Login", "me@example.com"}};
    auto started = morvalix::testing::request(mobile, "POST", "/m/v1/pair", login, R"({"device_name":"bench"})");
    const std::string id = json::parse(started.body).at("id");
    s.call("POST", "/v1/mobile/pairing/" + id + "/allow");
    auto paired = json::parse(morvalix::testing::request(mobile, "GET", "/m/v1/pair/" + id, login).body);
    token = paired.at("token");
    device = paired.at("device_id");
    bridge = std::make_unique<morvalix::testing::TerminalBridge>(s);
    bridge_id = bridge->id();
    if (bridge_id.empty()) throw std::runtime_error("no bridge");
    std::vector<std::unique_ptr<WsClient>> links;
    for (int i = 0; i < kPhones; ++i) {
      links.push_back(std::make_unique<WsClient>(
          mobile, "/m/v1/terminals",
          morvalix::testing::HeaderList{{"Tailscale-User-Login", "me@example.com"}, {"Authorization", "Bearer " + token}}));
    }
    phones = serve_all(std::move(links), receipts);
    noop = json{{"bridge", bridge_id}, {"messages", json::array()}}.dump();
    poster = std::make_unique<Poster>("http://" + s.addr + "/v1/terminal-bridge/messages", s.token, "application/json");
    if (poster->post(noop) != 204) throw std::runtime_error("the bridge refuses posts: " + poster->answer());
  }

  // One output message for each link.
  const std::string& batch(std::size_t n) {
    auto& b = batches[n];
    if (b.empty()) {
      json messages = json::array();
      for (int i = 1; i <= kPhones; ++i) {
        messages.push_back({{"event", "output"}, {"viewer", device + ":" + std::to_string(i)}, {"id", "t1"}, {"data", output(n)}});
      }
      b = json{{"bridge", bridge_id}, {"messages", messages}}.dump();
    }
    return b;
  }
};

// A bare Beast WebSocket server with 20 clients, writing one message each.
struct BareRig {
  morvalix::testing::WsListener listener;
  std::vector<std::unique_ptr<morvalix::testing::WsConn>> conns;
  Receipts receipts;
  std::vector<std::unique_ptr<WsClient>> clients;

  BareRig() {
    std::thread acceptor([this] {
      for (int i = 0; i < kPhones; ++i) {
        auto c = listener.accept();
        if (!c->read_request() || !c->accept()) throw std::runtime_error("bare upgrade failed");
        conns.push_back(std::move(c));
      }
    });
    std::vector<std::unique_ptr<WsClient>> links;
    for (int i = 0; i < kPhones; ++i) links.push_back(std::make_unique<WsClient>(listener.addr(), "/"));
    acceptor.join();
    clients = serve_all(std::move(links), receipts);
  }
  // What the relay writes to each link.
  static std::string message(std::size_t n) { return json{{"data", output(n)}, {"event", "output"}, {"id", "t1"}}.dump(); }
};

using Clock = std::chrono::steady_clock;

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// One relayed fan-out of the batch for `n` bytes of output.
Clock::duration relayed(RelayRig& r, std::size_t n) {
  const std::string& batch = r.batch(n);
  r.receipts.reset();
  const auto start = Clock::now();
  if (r.poster->post(batch) != 204 || !r.receipts.wait(kPhones)) {
    throw std::runtime_error("the phones did not all receive the output: " + r.poster->answer());
  }
  return Clock::now() - start;
}

// The same bytes written by the bare server to its 20 clients.
Clock::duration direct(BareRig& b, const std::string& message) {
  b.receipts.reset();
  const auto start = Clock::now();
  for (auto& c : b.conns) {
    if (!c->write(message)) throw std::runtime_error("bare write failed");
  }
  if (!b.receipts.wait(kPhones)) throw std::runtime_error("the bare clients did not all receive the output");
  return Clock::now() - start;
}

Clock::duration noop(RelayRig& r) {
  const auto start = Clock::now();
  if (r.poster->post(r.noop) != 204) throw std::runtime_error("the no-op post failed: " + r.poster->answer());
  return Clock::now() - start;
}

// Rounds of `per_round` fan-outs of each kind, interleaved one by one, so a
// slow spell of the machine falls on every kind alike; each round gives one
// ratio per size.
int run(int rounds, int per_round) {
  RelayRig relay;
  BareRig bare;
  const std::size_t sizes[] = {256, 4096};
  std::map<std::size_t, std::string> messages;
  for (auto n : sizes) messages[n] = BareRig::message(n);
  // Warm both paths before anything is measured.
  for (int i = 0; i < 50; ++i) {
    for (auto n : sizes) {
      relayed(relay, n);
      direct(bare, messages[n]);
    }
    noop(relay);
  }
  std::map<std::size_t, std::vector<double>> ratios, relay_us, bare_us;
  std::vector<double> noop_us;
  for (int round = 0; round < rounds; ++round) {
    std::map<std::size_t, Clock::duration> relay_time, bare_time;
    Clock::duration noop_time{};
    for (int i = 0; i < per_round; ++i) {
      for (auto n : sizes) {
        relay_time[n] += relayed(relay, n);
        bare_time[n] += direct(bare, messages[n]);
      }
      noop_time += noop(relay);
    }
    noop_us.push_back(us(noop_time) / per_round);
    for (auto n : sizes) {
      relay_us[n].push_back(us(relay_time[n]) / per_round);
      bare_us[n].push_back(us(bare_time[n]) / per_round);
      ratios[n].push_back(us(relay_time[n]) / (us(bare_time[n]) + 1.5 * us(noop_time)));
    }
  }
  int status = 0;
  for (auto n : sizes) {
    std::printf("%zu bytes to %d phones: relayed %.1f us, bare fan-out %.1f us, no-op post %.1f us (medians)\n", n,
                kPhones, morvalix::bench::median(relay_us[n]), morvalix::bench::median(bare_us[n]),
                morvalix::bench::median(noop_us));
    const std::string text = "relayed fan-out of " + std::to_string(n) +
                             " bytes <= bare Beast fan-out + 1.5 x the server's no-op post round trip";
    status |= morvalix::bench::Bound{text, 1.0}.report(ratios[n]);
  }
  return status;
}

}  // namespace

// The arguments: rounds (9) and fan-outs of each kind a round (200).
int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const int per_round = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  int status = 1;
  try {
    status = run(rounds, per_round);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  curl_global_cleanup();
  return status;
}
