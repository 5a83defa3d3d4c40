// The real server under chat load beside many event-stream subscribers: 20
// clients each run 20 echo runs one after the other on their own thread,
// with the real runner attached, while 0, 200 or 1,000 other clients hold
// `GET /v1/events` open and read everything. Reported per case: runs per
// second, the time from POST to the run's "run.completed" on a stream (p50,
// p95, max) and to the POST's answer (accept_p50_ms), the thread-busy
// answers retried, how many of the streams got events, the server's thread
// count once the load is over and at its peak while the streams were open
// (sampled with the memory), and its resident memory when idle before, at its
// peak while the streams were open, and after the load and the streams
// ended. The replaying case fills the event log with 15,000 events first, so
// that every stream replays them from the start beside the load; its streams
// stay open after the load until each got its whole backlog, and the time
// from their opening to the last one's end is reported (feed_s).
// What counts are the ratios between the cases of one run.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using morvalix::testing::StartedServer;

constexpr int kClients = 20;
constexpr int kRunsEach = 20;
constexpr auto kRunLimit = 60s;
// RSS the server must be back under once replaying streams have left.
constexpr double kSettledRssMb = 200;
// How long the replaying streams may take to get their backlogs.
constexpr auto kFeedLimit = 300s;

// A connected loopback socket that has sent `GET /v1/events`, resuming after
// the cursor `after` when it is not 0; -1 on failure.
int open_stream(const std::string& addr, const std::string& token, std::int64_t after = 0) {
  const auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string resume = after > 0 ? "Last-Event-ID: " + std::to_string(after) + "\r\n" : "";
  const std::string req =
      "GET /v1/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n" + resume + "\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Subscribers that read and drop everything, all on one thread. A stream is
// fed once it got an event with a cursor at or past `fed_at` (the last one
// stored before it opened): its backlog is out.
class Drain {
 public:
  Drain(const StartedServer& s, int n, std::int64_t fed_at) : fed_at_(fed_at), opened_(Clock::now()) {
    for (int i = 0; i < n; ++i) {
      const int fd = open_stream(s.addr, s.token);
      if (fd >= 0) fds_.push_back(fd);
    }
    streams_ = std::vector<Stream>(fds_.size());
    thread_ = std::thread([this] { loop(); });
  }
  ~Drain() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  std::size_t open() const { return fds_.size(); }
  // Streams that got at least one event (not only the answer's head).
  std::size_t fed() const {
    std::size_t n = 0;
    for (const auto& s : streams_) n += s.any.load() ? 1 : 0;
    return n;
  }
  // Streams whose whole backlog came.
  std::size_t caught_up() const { return caught_up_.load(); }
  // From the opening of the streams to the last one caught up (so far).
  double feed_s() const {
    std::lock_guard lock(mu_);
    return std::chrono::duration<double>(last_caught_up_ - opened_).count();
  }

 private:
  struct Stream {
    std::atomic<bool> any{false};
    bool done = false;
    std::string partial;  // the start of a line cut by the end of a read
  };

  // Looks at the lines of what came for the last "id: N" at or past fed_at_.
  void scan(Stream& s, std::string_view got) {
    if (!s.any.load() && got.find("event: ") != std::string_view::npos) s.any.store(true);
    if (s.done) return;
    auto check = [&](std::string_view line) {
      if (!line.starts_with("id: ")) return;
      std::int64_t id = 0;
      std::from_chars(line.data() + 4, line.data() + line.size(), id);
      if (id < fed_at_) return;
      s.done = true;
      caught_up_.fetch_add(1);
      std::lock_guard lock(mu_);
      last_caught_up_ = Clock::now();
    };
    std::size_t from = 0;
    while (!s.done) {
      const std::size_t nl = got.find('\n', from);
      if (nl == std::string_view::npos) break;
      if (!s.partial.empty()) {
        s.partial.append(got.substr(from, std::min<std::size_t>(nl - from, 32)));
        check(s.partial);
        s.partial.clear();
      } else {
        check(got.substr(from, std::min<std::size_t>(nl - from, 32)));
      }
      from = nl + 1;
    }
    if (!s.done && from < got.size()) s.partial.append(got.substr(from, std::min<std::size_t>(got.size() - from, 32)));
    if (s.partial.size() > 64) s.partial.resize(32);
  }

  void loop() {
    std::vector<pollfd> p;
    for (int fd : fds_) p.push_back({fd, POLLIN, 0});
    std::vector<char> buf(1 << 16);
    while (!stop_) {
      if (::poll(p.data(), p.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < p.size(); ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        const ssize_t n = ::recv(p[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) scan(streams_[i], std::string_view(buf.data(), static_cast<std::size_t>(n)));
      }
    }
  }
  const std::int64_t fed_at_;
  const Clock::time_point opened_;
  std::vector<int> fds_;
  std::vector<Stream> streams_;
  std::atomic<std::size_t> caught_up_{0};
  mutable std::mutex mu_;
  Clock::time_point last_caught_up_;  // guarded by mu_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One stream read for run ends: when each run's "run.completed" arrived.
class Watcher {
 public:
  // Resumes after `after`: the runs it waits for come later.
  explicit Watcher(const StartedServer& s, std::int64_t after = 0) : fd_(open_stream(s.addr, s.token, after)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~Watcher() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  // When the run completed, waiting up to `limit`.
  std::optional<Clock::time_point> completed(const std::string& run, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return done_.contains(run); });
    auto it = done_.find(run);
    if (it == done_.end()) return std::nullopt;
    return it->second;
  }

 private:
  void loop() {
    std::string buf;
    std::vector<char> chunk(1 << 16);
    pollfd p{fd_, POLLIN, 0};
    while (!stop_ && fd_ >= 0) {
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), MSG_DONTWAIT);
      if (n <= 0) continue;
      buf.append(chunk.data(), static_cast<std::size_t>(n));
      std::size_t line_end;
      while ((line_end = buf.find('\n')) != std::string::npos) {
        const std::string line = buf.substr(0, line_end);
        buf.erase(0, line_end + 1);
        if (line.find(R"("type":"run.completed")") == std::string::npos) continue;
        const auto at = line.find(R"("run_id":")");
        if (at == std::string::npos) continue;
        const auto from = at + 10;
        const std::string run = line.substr(from, line.find('"', from) - from);
        {
          std::lock_guard lock(mu_);
          done_[run] = Clock::now();
        }
        cv_.notify_all();
      }
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Clock::time_point> done_;
};

std::size_t proc_value(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stoul(line.substr(key.size()));
  }
  return 0;
}
double rss_mb(pid_t pid) { return static_cast<double>(proc_value(pid, "VmRSS:")) / 1024.0; }
std::size_t threads(pid_t pid) { return proc_value(pid, "Threads:"); }

// The process's threads counted by name, as /proc shows them.
std::map<std::string, int> threads_by_name(pid_t pid) {
  std::map<std::string, int> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    if (std::getline(in, name)) ++names[name];
  }
  return names;
}

std::string names_text(const std::map<std::string, int>& names) {
  std::vector<std::pair<int, std::string>> by_count;
  for (const auto& [name, n] : names) by_count.emplace_back(n, name);
  std::sort(by_count.begin(), by_count.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::string out;
  for (const auto& [n, name] : by_count) out += (out.empty() ? "" : ", ") + name + " " + std::to_string(n);
  return out;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

struct Load {
  std::vector<double> latencies;
  std::vector<double> accepted;  // from POST to its 202, of the runs that completed
  int failures = 0;
  int busy_answers = 0;
  std::string failure;  // the first failure, as the server answered it
};

// kClients clients, each running `runs` echo runs one after the other;
// `tag` keeps the request ids of different rounds apart.
Load run_echo_load(const StartedServer& server, Watcher& watcher, int runs, const std::string& tag) {
  std::mutex mu;
  Load load;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const std::string thread = "load-" + std::to_string(c);
      for (int i = 0; i < runs; ++i) {
        nlohmann::json body = {{"client_request_id", thread + "-" + std::to_string(i) + "-" + tag},
                               {"thread_id", thread},
                               {"provider", "echo"},
                               {"text", "hi"}};
        const auto sent = Clock::now();
        auto r = server.call("POST", "/v1/runs", body.dump());
        // The end on the stream can come a moment before the thread is
        // free again for the next run.
        int busy = 0;
        for (; r.status == 409 && busy < 200; ++busy) {
          std::this_thread::sleep_for(5ms);
          r = server.call("POST", "/v1/runs", body.dump());
        }
        const auto answered = Clock::now();
        std::optional<Clock::time_point> done;
        if (r.status == 202) {
          done = watcher.completed(nlohmann::json::parse(r.body).at("run_id").get<std::string>(), kRunLimit);
        }
        std::lock_guard lock(mu);
        load.busy_answers += busy;
        if (!done) {
          if (load.failures++ == 0) {
            load.failure = r.status == 202 ? "no run.completed within the limit"
                                           : std::to_string(r.status) + " " + r.body.substr(0, 200);
          }
          return;
        }
        load.latencies.push_back(std::chrono::duration<double, std::milli>(*done - sent).count());
        load.accepted.push_back(std::chrono::duration<double, std::milli>(answered - sent).count());
      }
    });
  }
  for (auto& t : clients) t.join();
  return load;
}

// The load beside `subscribers` streams that read everything from the
// start; with `backlog`, echo runs first fill the event log to that many
// events, which each stream then replays before it goes live.
void echo_runs_beside(benchmark::State& state, int subscribers, std::int64_t backlog) {
  raise_descriptor_limit();
  morvalix::testing::TempDir dir;
  auto server = morvalix::testing::start_server(MORVALIX_SERVER_BIN, dir);
  std::filesystem::create_directories(dir.path + "/ws");
  morvalix::testing::Process runner(MORVALIX_RUNNER_BIN, {{"XDG_CONFIG_HOME", dir.path},
                                                          {"MORVALIX_ENABLE_ECHO", "1"},
                                                          {"MORVALIX_WORKSPACE", dir.path + "/ws"}});
  const bool linked = eventually(
      [&] {
        auto r = server.call("GET", "/v1/providers");
        return r.status == 200 && r.body.find("\"echo\"") != std::string::npos;
      },
      30s);
  if (!linked) {
    state.SkipWithError("the runner did not link");
    return;
  }
  for (int c = 0; c < kClients; ++c) {
    nlohmann::json body = {{"project_id", "drafts"}, {"provider", "echo"}, {"title", "load"}};
    if (server.call("PUT", "/v1/threads/load-" + std::to_string(c), body.dump()).status / 100 != 2) {
      state.SkipWithError("thread not created");
      return;
    }
  }
  auto events = [&] {
    const std::string n = morvalix::testing::sql(server.db, "SELECT count(*) FROM events;");
    return n.empty() ? std::int64_t{0} : std::stoll(n);
  };
  auto last_cursor = [&] {
    const std::string n = morvalix::testing::sql(server.db, "SELECT coalesce(max(cursor), 0) FROM events;");
    return n.empty() ? std::int64_t{0} : std::stoll(n);
  };
  for (int round = 0; events() < backlog; ++round) {
    Watcher filler(server, last_cursor());
    const Load fill = run_echo_load(server, filler, 20, "fill-" + std::to_string(round));
    if (fill.failures > 0) {
      state.SkipWithError(("filling runs failed: " + fill.failure).c_str());
      return;
    }
  }
  const pid_t pid = server.proc->pid();
  std::this_thread::sleep_for(500ms);
  const double idle_rss = rss_mb(pid);

  double rss_after = 0, peak_rss = 0, rss_settle_s = 0;
  std::size_t threads_loaded = 0, peak_threads = 0;
  std::map<std::string, int> peak_names;  // the threads at the peak, by name
  Load load;
  for (auto _ : state) {
    Clock::duration took{};
    {
      std::atomic<bool> sampling{true};
      std::thread sampler([&] {
        while (sampling) {
          peak_rss = std::max(peak_rss, rss_mb(pid));
          if (const std::size_t n = threads(pid); n > peak_threads) {
            peak_threads = n;
            peak_names = threads_by_name(pid);
          }
          std::this_thread::sleep_for(20ms);
        }
      });
      const std::int64_t stored = last_cursor();
      Drain drain(server, subscribers, stored);
      Watcher watcher(server, stored);
      std::this_thread::sleep_for(300ms);  // the streams are served before the load
      const auto t0 = Clock::now();
      load = run_echo_load(server, watcher, kRunsEach, std::to_string(state.iterations()));
      took = Clock::now() - t0;
      threads_loaded = threads(pid);
      state.counters["streams_open"] = static_cast<double>(drain.open());
      state.counters["streams_fed"] = static_cast<double>(drain.fed());
      // The streams stay until every backlog is out (or the limit): how long
      // the replays take to feed them all.
      if (backlog > 0 && subscribers > 0) {
        eventually([&] { return drain.caught_up() == drain.open(); }, kFeedLimit);
        state.counters["streams_caught_up"] = static_cast<double>(drain.caught_up());
        if (drain.caught_up() < drain.open()) {
          // What the server said of the streams that did not catch up.
          const std::string err = server.proc->stderr_text();
          std::size_t shown = 0;
          for (std::size_t at = err.find("event stream"); at != std::string::npos && shown < 5;
               at = err.find("event stream", at + 1), ++shown) {
            const auto from = err.rfind('\n', at);
            std::cerr << err.substr(from == std::string::npos ? 0 : from + 1, 300).substr(0, err.find('\n', at) - (from == std::string::npos ? 0 : from + 1)) << "\n";
          }
        }
        state.counters["feed_s"] = drain.feed_s();
      }
      sampling = false;
      sampler.join();
    }
    if (load.failures > 0) {
      const std::string err = server.proc->stderr_text();
      std::cerr << err.substr(err.size() > 4000 ? err.size() - 4000 : 0) << "\n";
      state.SkipWithError(("runs failed or timed out: " + load.failure).c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    // The memory the replays took must be given back within 30 s of the
    // streams leaving: read until it is under the mark or the time is up.
    const auto left = Clock::now();
    do {
      std::this_thread::sleep_for(500ms);
      rss_after = rss_mb(pid);
    } while (rss_after >= kSettledRssMb && Clock::now() - left < 30s);
    rss_settle_s = std::chrono::duration<double>(Clock::now() - left).count();
  }
  auto& latencies = load.latencies;
  std::sort(latencies.begin(), latencies.end());
  std::sort(load.accepted.begin(), load.accepted.end());
  auto pct_of = [](const std::vector<double>& v, double q) {
    return v.empty() ? 0.0 : v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
  };
  auto pct = [&](double q) { return pct_of(latencies, q); };
  state.counters["runs_per_s"] =
      benchmark::Counter(static_cast<double>(kClients * kRunsEach), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["p50_ms"] = pct(0.5);
  state.counters["p95_ms"] = pct(0.95);
  state.counters["max_ms"] = latencies.empty() ? 0.0 : latencies.back();
  // How much of a run's time its start took (the POST's answer).
  state.counters["accept_p50_ms"] = pct_of(load.accepted, 0.5);
  state.counters["busy_answers"] = load.busy_answers;
  state.counters["server_threads"] = static_cast<double>(threads_loaded);
  state.counters["server_threads_peak"] = static_cast<double>(peak_threads);
  state.counters["backlog_events"] = static_cast<double>(events());
  state.counters["rss_idle_mb"] = idle_rss;
  state.counters["rss_peak_mb"] = peak_rss;
  state.counters["rss_after_mb"] = rss_after;
  state.counters["rss_settle_s"] = rss_settle_s;
  // Runner link sessions that ended on an error (the runner reconnects
  // after each), and those that never got their welcome: churn under load.
  const std::string said = runner.stderr_text();
  auto count = [&](std::string_view what) {
    std::size_t n = 0;
    for (auto at = said.find(what); at != std::string::npos; at = said.find(what, at + 1)) ++n;
    return n;
  };
  std::printf("%d %s subscribers: peak %zu server threads: %s; runner link ends %zu, without welcome %zu\n",
              subscribers, backlog > 0 ? "replaying" : "live", peak_threads, names_text(peak_names).c_str(),
              count("runner: websocket"), count("runner: no welcome"));
  std::fflush(stdout);
  runner.signal(SIGTERM);
  runner.wait(10s);
  server.proc->signal(SIGTERM);
  server.proc->wait(10s);
}

void BM_EchoRunsBesideSubscribers(benchmark::State& state) {
  echo_runs_beside(state, static_cast<int>(state.range(0)), 0);
}

// Every stream replays a 15,000-event backlog from the start.
void BM_EchoRunsBesideReplayingSubscribers(benchmark::State& state) {
  echo_runs_beside(state, static_cast<int>(state.range(0)), 15'000);
}

BENCHMARK(BM_EchoRunsBesideSubscribers)
    ->Arg(0)
    ->Arg(200)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_EchoRunsBesideReplayingSubscribers)
    ->Arg(0)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The bounds: many streams cost the runs beside them at most this share,
// and a thousand replaying streams cost the server at most this many
// threads, every one of them caught up.
constexpr double kLeastShareBesideStreams = 0.7;
constexpr double kMostReplayThreads = 64;

// Keeps each case's figures (every repetition, in the order run) for the
// bounds.
class BoundReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto& figures = cases[r.run_name.str()];
      for (const auto& [name, c] : r.counters) figures[name].push_back(c.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The median of a counter over the case's repetitions, if it ran.
  std::optional<double> median(const std::string& name, const std::string& counter) const {
    auto it = cases.find(name);
    if (it == cases.end()) return std::nullopt;
    auto c = it->second.find(counter);
    if (c == it->second.end() || c->second.empty()) return std::nullopt;
    auto v = c->second;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  std::string spread(const std::string& name, const std::string& counter) const {
    auto it = cases.find(name);
    if (it == cases.end()) return "-";
    auto c = it->second.find(counter);
    if (c == it->second.end() || c->second.empty()) return "-";
    const auto [lo, hi] = std::minmax_element(c->second.begin(), c->second.end());
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f..%.1f", *lo, *hi);
    return buf;
  }
  std::map<std::string, std::map<std::string, std::vector<double>>> cases;
};

}  // namespace

// Each bound is printed with its figures when the cases it compares ran
// (with --benchmark_repetitions and --benchmark_enable_random_interleaving
// the cases alternate and the medians count); a bound not met fails the run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  BoundReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bool met = true;
  const std::string none = "BM_EchoRunsBesideSubscribers/0/iterations:1/manual_time";
  const std::string many = "BM_EchoRunsBesideSubscribers/1000/iterations:1/manual_time";
  if (auto a = reporter.median(none, "runs_per_s"), b = reporter.median(many, "runs_per_s"); a && b && *a > 0) {
    const double share = *b / *a;
    const bool ok = share >= kLeastShareBesideStreams;
    met = met && ok;
    std::printf("bound: runs beside 1,000 streams >= %.2f of none: %.1f runs/s (%s) against %.1f (%s): %.2f -> %s\n",
                kLeastShareBesideStreams, *b, reporter.spread(many, "runs_per_s").c_str(), *a,
                reporter.spread(none, "runs_per_s").c_str(), share, ok ? "met" : "FAILED");
  }
  const std::string replaying = "BM_EchoRunsBesideReplayingSubscribers/1000/iterations:1/manual_time";
  if (auto peak = reporter.median(replaying, "server_threads_peak")) {
    const double open = reporter.median(replaying, "streams_open").value_or(0);
    const double caught_up = reporter.median(replaying, "streams_caught_up").value_or(0);
    const bool ok = *peak <= kMostReplayThreads && open > 0 && caught_up == open;
    met = met && ok;
    std::printf("bound: 1,000 replaying streams, at most %.0f server threads, every stream caught up: peak %.0f (%s), "
                "%.0f of %.0f caught up, rss peak %.0f MB -> %s\n",
                kMostReplayThreads, *peak, reporter.spread(replaying, "server_threads_peak").c_str(), caught_up, open,
                reporter.median(replaying, "rss_peak_mb").value_or(0), ok ? "met" : "FAILED");
  }
  benchmark::Shutdown();
  return met ? 0 : 1;
}
