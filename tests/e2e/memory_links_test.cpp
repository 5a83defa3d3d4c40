// Memory links kept by the server's background worker, through the real
// morvalix-server binary: a write costs the same with a hundred memories as
// with two thousand, the link queue drains after a burst, a new event stream
// answers while the worker runs, and a start after a kill -9 in the middle of
// the work answers at once and redoes only what was left stale.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/helpers.h"
#include "tests/support/http_client.h"
#include "tests/support/patience.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"
#include "tests/support/zipf_sentences.h"

namespace morvalix::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using testing::StartedServer;
using testing::Sentences;
using testing::TempDir;

double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Server {
  explicit Server(const TempDir& dir) : started(Clock::now()), s(testing::start_server(MORVALIX_SERVER_BIN, dir)) {}

  std::string add_project(const std::string& folder) {
    std::filesystem::create_directories(folder);
    auto r = s.call("POST", "/v1/projects", json{{"path", folder}, {"name", "links"}}.dump());
    EXPECT_EQ(r.status / 100, 2) << r.body;
    return r.status / 100 == 2 ? json::parse(r.body).at("id").get<std::string>() : "";
  }
  // The new memory's id, or "" (a failed expectation) when it was refused.
  std::string write(const std::string& project, const std::string& text) {
    auto r = s.call("POST", "/v1/memories",
                    json{{"scope", "project"}, {"project_id", project}, {"kind", "fact"}, {"text", text}}.dump());
    EXPECT_EQ(r.status, 201) << text << " -> " << r.body;
    return r.status == 201 ? json::parse(r.body).value("id", "") : "";
  }
  // `count` writes from `threads` clients at once.
  void burst(const std::string& project, Sentences& gen, int count, int threads) {
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) texts.push_back(Sentences::join(gen.words()));
    std::atomic<int> next{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&] {
        for (int i = next++; i < count; i = next++) write(project, texts[static_cast<std::size_t>(i)]);
      });
    }
    for (auto& t : ts) t.join();
  }
  std::int64_t pending() { return std::stoll(testing::sql(s.db, "SELECT count(*) FROM memory_link_pending")); }
  // Seconds until the link queue is empty, or a negative number past `limit`.
  double drain(std::chrono::seconds limit) {
    const auto from = Clock::now();
    if (!eventually([&] { return pending() == 0; }, limit)) return -1;
    return seconds_since(from);
  }

  Clock::time_point started;
  StartedServer s;
};

TEST(MemoryLinks, WritesStayCheapAndTheLinksCatchUp) {
  TempDir dir;
  Server srv(dir);
  const std::string project = srv.add_project(dir.path + "/repo");
  ASSERT_FALSE(project.empty());
  Sentences gen(7);
  // Each write meets a settled server: the link work of the one before is
  // done, so what is timed is the write itself.
  auto timed_writes = [&](int n) {
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
      EXPECT_GE(srv.drain(30s), 0);
      const auto text = Sentences::join(gen.words());
      const auto t = Clock::now();
      srv.write(project, text);
      ms.push_back(seconds_since(t) * 1000);
    }
    return ms;
  };

  srv.burst(project, gen, 100, 4);
  ASSERT_GE(srv.drain(60s), 0);
  const double small = p50(timed_writes(21));

  // To two thousand; one of them is the one the last write will resemble.
  auto resembled = gen.words();
  const std::string resembled_id = srv.write(project, Sentences::join(resembled));
  // New event streams while the writes go on and the worker has a backlog.
  std::atomic<bool> burst_done{false};
  std::thread writer([&] {
    srv.burst(project, gen, 2000 - 122, 4);
    burst_done = true;
  });
  std::vector<double> stream_answers;
  auto open_stream = [&] {
    const auto asked = Clock::now();
    testing::Conn events(srv.s.addr);
    events.send("GET /v1/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + srv.s.token + "\r\n\r\n");
    const auto head = events.read_until("\r\n\r\n", 10s);
    stream_answers.push_back(seconds_since(asked));
    EXPECT_NE(head.find(" 200 "), std::string::npos) << head;
    events.close();
  };
  while (!burst_done) {
    if (srv.pending() > 0) open_stream();
    std::this_thread::sleep_for(300ms);
  }
  writer.join();
  if (srv.pending() > 0) open_stream();
  EXPECT_EQ(testing::sql(srv.s.db, "SELECT count(*) FROM memories WHERE project_id = '" + project + "'"), "2000");
  ASSERT_FALSE(stream_answers.empty()) << "the worker never had a backlog to work off";
  // Streams opened while writes go on beside the backlog answer without
  // waiting out the link work's writes (each may hold the writer up to its
  // 20 s statement limit). How fast they answer is the benchmark's to bound
  // (bench/memory_links); here the limits leave a loaded machine room.
  std::sort(stream_answers.begin(), stream_answers.end());
  const double stream_answer = stream_answers[stream_answers.size() * 19 / 20];
  const double slowest = stream_answers.back();
  EXPECT_LT(stream_answer, 3.0) << "new event streams waited up to " << stream_answer << " s beside the link work";
  EXPECT_LT(slowest, 6.0) << "a new event stream waited " << slowest << " s beside the link work";
  const double burst_drain = srv.drain(120s);
  ASSERT_GE(burst_drain, 0);

  auto large_ms = timed_writes(20);
  // Two of every three words of an earlier memory: related, not a conflict.
  auto words = resembled;
  for (std::size_t i = 2; i < words.size(); i += 3) words[i] = "zq" + std::string(1, static_cast<char>('a' + i));
  EXPECT_GE(srv.drain(30s), 0);
  const auto t = Clock::now();
  const std::string last = srv.write(project, Sentences::join(words));
  large_ms.push_back(seconds_since(t) * 1000);
  const double large = p50(large_ms);
  const double last_drain = srv.drain(60s);
  EXPECT_GE(last_drain, 0) << "the link queue did not drain within 60 s of the last write";

  testing::Response links;
  EXPECT_TRUE(eventually([&] {
    links = srv.s.call("GET", "/v1/memories/" + last + "/links");
    if (links.status != 200) return false;
    const auto body = json::parse(links.body);
    for (const auto& m : body.at("memories")) {
      if (m.value("id", "") == resembled_id && m.value("relation", "") == "related_to") return true;
    }
    return false;
  }, 30s)) << links.body;

  std::printf("memory links e2e: write p50 %.1f ms at 100, %.1f ms at 2000 (ratio %.2f); %zu new streams beside "
              "the backlog answered within %.3f s (p95), %.3f s at most; queue drained %.1f s after the burst to 2000, %.1f s after the "
              "last write\n",
              small, large, small > 0 ? large / small : 0, stream_answers.size(), stream_answer, slowest, burst_drain,
              last_drain);
  // Link work no longer rides on the write: a write at 2000 memories costs
  // about what it does at 100 (it cost seven times as much when it did).
  EXPECT_LT(large, 3 * small + 20) << "p50 " << small << " ms at 100, " << large << " ms at 2000";
}

// The requeued count of the last "memory links rebuild" record.
std::optional<std::int64_t> logged_requeued(const std::string& log) {
  const auto at = log.rfind("memory links rebuild");
  if (at == std::string::npos) return std::nullopt;
  const auto line = log.substr(at, log.find('\n', at) - at);
  const auto key = line.find(" requeued=");
  if (key == std::string::npos) return std::nullopt;
  return std::stoll(line.substr(key + 10));
}

TEST(MemoryLinks, ARestartRedoesOnlyWhatIsStale) {
  // Each attempt starts from a data folder of its own: a second burst on top
  // of a first attempt would meet the scope change that attempt's restart
  // left open, so the records it recomputed would no longer count as stale.
  std::unique_ptr<TempDir> owned;
  std::string db;
  // The records of the changed scope the next start must not queue again:
  // already queued, or computed from a read that held the change.
  const std::string not_queued =
      "FROM memory_link_changes c JOIN memories m ON coalesce(m.project_id, '') = c.scope_key "
      "LEFT JOIN memory_link_stamps s ON s.memory_id = m.id "
      "WHERE m.id NOT IN (SELECT memory_id FROM memory_link_pending) AND ";
  auto count = [&](const std::string& q) { return std::stoll(testing::sql(db, q)); };
  std::int64_t left = 0, stamped_after = 0;
  // A kill that leaves work queued after some batches of the burst were
  // applied, so that the requeue has stamped records to leave out.
  for (int attempt = 0; attempt < 5 && (left == 0 || stamped_after == 0); ++attempt) {
    owned = std::make_unique<TempDir>();
    db = owned->path + "/morvalix/morvalix.db";
    Sentences gen(11);
    Server srv(*owned);
    const std::string project = srv.add_project(owned->path + "/repo");
    ASSERT_FALSE(project.empty());
    srv.burst(project, gen, 300, 4);
    ASSERT_GE(srv.drain(60s), 0);
    srv.burst(project, gen, 200, 8);
    srv.s.proc->signal(SIGKILL);
    ASSERT_TRUE(srv.s.proc->wait(10s).has_value());
    left = srv.pending();
    stamped_after = left == 0 ? 0 : count("SELECT count(*) " + not_queued + "s.epoch >= c.epoch");
  }
  ASSERT_GT(left, 0) << "every burst's links were done before the kill";
  ASSERT_GT(stamped_after, 0) << "no batch of the bursts was applied before the kill";
  const TempDir& dir = *owned;
  const std::int64_t total = count("SELECT count(*) FROM memories");
  const std::int64_t want = count("SELECT count(*) " + not_queued + "(s.epoch IS NULL OR s.epoch < c.epoch)");
  // Every record is queued already, stale, or stamped after the change.
  EXPECT_EQ(left + want + stamped_after, total);
  EXPECT_GE(want, 300) << "the records computed before the bursts are stale";

  {
    Server srv(dir);
    bool healthy = eventually([&] { return srv.s.call("GET", "/v1/health").status == 200; }, 30s);
    const double answered = seconds_since(srv.started);
    EXPECT_TRUE(healthy);
    EXPECT_LT(answered, 10.0) << "the start after the kill took " << answered << " s";
    EXPECT_EQ(logged_requeued(srv.s.proc->stderr_text()), want) << srv.s.proc->stderr_text();
    const double drained = srv.drain(120s);
    EXPECT_GE(drained, 0) << "the queue did not drain within 120 s of the start";
    std::printf("memory links restart: %lld of %lld queued at the kill, %lld requeued, %lld stamped after the change "
                "left alone; health answered %.2f s after the start, queue drained %.1f s later\n",
                static_cast<long long>(left), static_cast<long long>(total), static_cast<long long>(want),
                static_cast<long long>(stamped_after), answered, drained);
    srv.s.proc->signal(SIGTERM);
    ASSERT_TRUE(srv.s.proc->wait(30s).has_value());
  }
  Server third(dir);
  ASSERT_TRUE(third.s.proc->wait_for_stderr("memory links rebuild", 10s));
  EXPECT_EQ(logged_requeued(third.s.proc->stderr_text()), 0) << third.s.proc->stderr_text();
}

// The CPU time the process has used so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // utime and stime are the 12th and 13th fields after the ") " that ends
  // the program's name.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 0; i < 11; ++i) rest >> field;
  long long utime = 0, stime = 0;
  rest >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::uintmax_t file_size(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

TEST(MemoryLinks, AQueuedRowNoBatchCanClearIsParkedOnceAndTheServerGoesQuiet) {
  TempDir dir;
  Server srv(dir);
  ASSERT_FALSE(srv.s.token.empty()) << srv.s.proc->stderr_text();
  const std::string project = srv.add_project(dir.path + "/repo");
  ASSERT_FALSE(srv.write(project, "the api lives under src/api").empty());
  auto pending = [&] { return std::stoll(testing::sql(srv.s.db, "SELECT count(*) FROM memory_link_pending;")); };
  auto drained = [&] {
    for (auto until = Clock::now() + testing::patient(30s); Clock::now() < until; std::this_thread::sleep_for(20ms)) {
      if (pending() == 0) return true;
    }
    return false;
  };
  ASSERT_TRUE(drained());
  // Fault injection: no route stores such an id any more, so the row an
  // older archive import left behind is written straight into the queue.
  testing::sql(srv.s.db, "INSERT INTO memory_link_pending(memory_id) VALUES (CAST(X'6261640073696465' AS TEXT));");
  // A write wakes the worker.
  ASSERT_FALSE(srv.write(project, "the web client lives under src/web").empty());
  ASSERT_TRUE(drained());
  std::this_thread::sleep_for(1s);
  const pid_t pid = srv.s.proc->pid();
  const double cpu = cpu_seconds(pid);
  const std::uintmax_t wal = file_size(srv.s.db + "-wal");
  std::this_thread::sleep_for(1s);
  EXPECT_LT(cpu_seconds(pid) - cpu, 0.2) << "the server keeps working";
  EXPECT_LE(file_size(srv.s.db + "-wal"), wal);
  const std::string log = srv.s.proc->stderr_text();
  std::size_t lines = 0;
  for (std::size_t at = log.find("memory links refresh"); at != std::string::npos;
       at = log.find("memory links refresh", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_NE(log.find("bad\\x00side"), std::string::npos) << log;
  // The queue works on: a later write is linked as before.
  ASSERT_FALSE(srv.write(project, "the docs live under docs").empty());
  EXPECT_TRUE(drained());
}

}  // namespace
}  // namespace morvalix::e2e
