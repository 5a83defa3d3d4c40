// Runs that survive what goes wrong around them, with the real server and a
// real or scripted runner: a database that cannot grow (the runner keeps the
// events until they are stored), a restart over a run whose runtime record
// no longer decodes, and a server killed again and again under load.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/scripted_runner.h"
#include "tests/support/server_process.h"

namespace morvalix::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Process;
using testing::ScriptedRunner;
using testing::StartedServer;
using testing::TempDir;
using testing::sql;
using Clock = std::chrono::steady_clock;

constexpr const char* kTerminalTypes = "('run.completed','run.failed','run.cancelled','run.interrupted','run.unknown')";

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::unique_ptr<Process> start_runner(const TempDir& dir) {
  std::filesystem::create_directories(dir.path + "/ws");
  return std::make_unique<Process>(
      MORVALIX_RUNNER_BIN,
      std::map<std::string, std::string>{
          {"XDG_CONFIG_HOME", dir.path}, {"MORVALIX_ENABLE_ECHO", "1"}, {"MORVALIX_WORKSPACE", dir.path + "/ws"}});
}

bool runner_linked(const StartedServer& s) {
  return eventually(
      [&] {
        auto r = s.call("GET", "/v1/providers");
        return r.status == 200 && r.body.find("\"echo\"") != std::string::npos;
      },
      20s);
}

void create_thread(const StartedServer& s, const std::string& id, const std::string& provider) {
  json body = {{"project_id", "drafts"}, {"provider", provider}, {"title", "e2e"}};
  auto r = s.call("PUT", "/v1/threads/" + id, body.dump());
  ASSERT_EQ(r.status / 100, 2) << r.body;
}

// The run id of a started run, or empty when the server did not take it.
std::string start_run(const StartedServer& s, const std::string& thread, const std::string& request,
                      const std::string& provider = "echo") {
  json body = {{"client_request_id", request}, {"thread_id", thread}, {"provider", provider}, {"text", "hi"}};
  auto r = s.call("POST", "/v1/runs", body.dump());
  if (r.status != 202) return "";
  return json::parse(r.body).at("run_id").get<std::string>();
}

std::string outcome(const StartedServer& s, const std::string& run) {
  return sql(s.db, "SELECT COALESCE(outcome, '') FROM runs WHERE id = '" + run + "';");
}

// "seq type" of every stored event of the run, in store order.
std::string history(const StartedServer& s, const std::string& run) {
  return sql(s.db, "SELECT group_concat(seq || ' ' || type, ', ') FROM (SELECT seq, type FROM events WHERE run_id = '" +
                       run + "' ORDER BY cursor);");
}

// The server program behind a shell that hands its standard error to a
// pipe: a file size limit on the server then reaches its database, never
// its log lines.
std::string piped_server(const TempDir& dir) {
  const std::string script = dir.path + "/server.sh";
  std::ofstream(script) << "#!/bin/sh\n"
                           "fifo=\"$XDG_CONFIG_HOME/server-stderr\"\n"
                           "mkfifo \"$fifo\" || exit 1\n"
                           "cat \"$fifo\" >&2 &\n"
                           "exec '"
                        << MORVALIX_SERVER_BIN << "' 2>\"$fifo\"\n";
  ::chmod(script.c_str(), 0700);
  return script;
}

// Sets the most bytes any file of `pid` may grow to (RLIM_INFINITY: none).
void limit_file_size(pid_t pid, rlim_t bytes) {
  struct rlimit now {};
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, nullptr, &now), 0);
  now.rlim_cur = bytes;
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &now, nullptr), 0);
}

// With a database that cannot grow, an echo run's events fail to store and
// stay with the runner; once writes succeed again they are stored once, in
// order, and the run ends as the runner said.
TEST(HardeningRuns, FullDiskLeavesEventsWithTheRunnerUntilStored) {
  TempDir dir;
  auto s = testing::start_server(piped_server(dir), dir);
  auto runner = start_runner(dir);
  ASSERT_TRUE(runner_linked(s)) << runner->stderr_text();
  create_thread(s, "t1", "echo");

  // The run is recorded while the runner is held, so every event it sends
  // meets the full disk.
  runner->signal(SIGSTOP);
  const auto run = start_run(s, "t1", "req-1");
  ASSERT_FALSE(run.empty()) << s.proc->stderr_text();
  limit_file_size(s.proc->pid(), 1);
  runner->signal(SIGCONT);

  // The events are offered, refused and offered again on the next links.
  ASSERT_TRUE(eventually(
      [&] {
        const auto log = s.proc->stderr_text();
        std::size_t n = 0;
        for (auto p = log.find("runner frame failed"); p != std::string::npos; p = log.find("runner frame failed", p + 1))
          ++n;
        return n >= 3;
      },
      15s))
      << s.proc->stderr_text();
  EXPECT_EQ(history(s, run), "0 run.accepted");
  EXPECT_EQ(outcome(s, run), "");

  limit_file_size(s.proc->pid(), RLIM_INFINITY);
  ASSERT_TRUE(eventually([&] { return outcome(s, run) == "run.completed"; }, 15s))
      << history(s, run) << "\n" << s.proc->stderr_text();
  EXPECT_EQ(history(s, run),
            "0 run.accepted, 1 run.started, 2 message.started, 3 message.delta, 4 message.completed, 5 run.completed");
  EXPECT_EQ(s.proc->stderr_text().find("dead letter"), std::string::npos) << s.proc->stderr_text();

  // The thread is free and the next run goes through.
  const auto next = start_run(s, "t1", "req-2");
  ASSERT_FALSE(next.empty());
  EXPECT_TRUE(eventually([&] { return outcome(s, next) == "run.completed"; }, 15s)) << history(s, next);
  runner->signal(SIGTERM);
  EXPECT_TRUE(runner->wait(10s).has_value());
}

// A restart over one open run whose runtime record is not JSON and one
// sound open run: the server starts, ends only the bad run, and the runner's
// resume keeps the other.
TEST(HardeningRuns, UndecodableRuntimeRecordEndsOnlyItsRun) {
  TempDir dir;
  std::string bad, good;
  {
    auto s = testing::start_server(MORVALIX_SERVER_BIN, dir);
    ScriptedRunner runner(s.addr, s.token);
    ASSERT_TRUE(runner.ok());
    runner.hello("runner-a");
    ASSERT_TRUE(runner.next("welcome").has_value());
    create_thread(s, "t1", "claude");
    create_thread(s, "t2", "claude");
    bad = start_run(s, "t1", "req-1", "claude");
    good = start_run(s, "t2", "req-2", "claude");
    ASSERT_FALSE(bad.empty());
    ASSERT_FALSE(good.empty());
    for (int i = 0; i < 2; ++i) {
      auto cmd = runner.next("run.start");
      ASSERT_TRUE(cmd.has_value());
      runner.receipt(cmd->at("cid"), "ok");
    }
    runner.event(testing::runnerEvent(bad, "t1", "drafts", 1, "run.started", json::object()));
    runner.event(testing::runnerEvent(good, "t2", "drafts", 1, "run.started", json::object()));
    ASSERT_TRUE(eventually([&] { return history(s, good) == "0 run.accepted, 1 run.started"; }, 10s));
    ASSERT_TRUE(eventually([&] { return history(s, bad) == "0 run.accepted, 1 run.started"; }, 10s));
    s.proc->signal(SIGKILL);
    ASSERT_TRUE(s.proc->wait(10s).has_value());
  }
  const std::string db = dir.path + "/morvalix/morvalix.db";
  sql(db, "PRAGMA ignore_check_constraints = 1; UPDATE runs SET runtime = '{\"Token\": not json' WHERE id = '" + bad +
              "';");

  auto s = testing::start_server(MORVALIX_SERVER_BIN, dir);
  ScriptedRunner runner(s.addr, s.token);
  ASSERT_TRUE(runner.ok());
  runner.hello("runner-a", json::array(), {{bad, 1}, {good, 1}});
  auto welcome = runner.next("welcome");
  ASSERT_TRUE(welcome.has_value());
  EXPECT_EQ(welcome->at("resumed"), true) << "the sound run goes on";
  EXPECT_TRUE(eventually([&] { return outcome(s, bad) == "run.interrupted"; }, 10s)) << s.proc->stderr_text();
  EXPECT_EQ(history(s, bad), "0 run.accepted, 1 run.started, 2 run.interrupted");
  EXPECT_EQ(sql(db, "SELECT json_extract(envelope, '$.payload.code') FROM events WHERE event_id = 'srv:" + bad +
                        ":recovery';"),
            "server_restarted");
  EXPECT_EQ(outcome(s, good), "");

  runner.event(testing::runnerEvent(good, "t2", "drafts", 2, "run.completed", json::object()));
  EXPECT_TRUE(eventually([&] { return outcome(s, good) == "run.completed"; }, 10s));
  EXPECT_EQ(history(s, good), "0 run.accepted, 1 run.started, 2 run.completed");
  EXPECT_FALSE(start_run(s, "t1", "req-3", "claude").empty()) << "the bad run's thread is free again";
  EXPECT_FALSE(start_run(s, "t2", "req-4", "claude").empty());
}

// The server killed again and again while a few threads run echo runs: no
// run ends twice, every recorded run has its acceptance, and the database
// stays sound.
TEST(HardeningRuns, KilledUnderLoadKeepsEveryRunConsistent) {
  constexpr int kKills = 4;
  constexpr int kThreads = 4;
  constexpr auto kLoadBetweenKills = 1500ms;
  TempDir dir;
  std::mutex mu;
  auto s = std::make_unique<StartedServer>(testing::start_server(MORVALIX_SERVER_BIN, dir));
  auto runner = start_runner(dir);
  ASSERT_TRUE(runner_linked(*s)) << runner->stderr_text();
  for (int t = 0; t < kThreads; ++t) create_thread(*s, "t" + std::to_string(t), "echo");

  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> load;
  for (int t = 0; t < kThreads; ++t) {
    load.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        StartedServer target;
        {
          std::lock_guard lock(mu);
          target.addr = s->addr;
          target.token = s->token;
        }
        // A busy thread refuses and a server that is down fails the request
        // outright; either way the next try follows.
        try {
          if (!start_run(target, "t" + std::to_string(t), "load-" + std::to_string(t) + "-" + std::to_string(i))
                   .empty())
            ++started;
          ++answered;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  for (int k = 0; k < kKills; ++k) {
    std::this_thread::sleep_for(kLoadBetweenKills);
    s->proc->signal(SIGKILL);
    ASSERT_TRUE(s->proc->wait(10s).has_value());
    auto next = std::make_unique<StartedServer>(testing::start_server(MORVALIX_SERVER_BIN, dir));
    std::lock_guard lock(mu);
    s = std::move(next);
  }
  std::this_thread::sleep_for(kLoadBetweenKills);
  stop = true;
  for (auto& t : load) t.join();
  // A thread stays busy while its run waits for the runner to come back
  // after a kill, so most tries are refused: what shows the load ran between
  // the kills is the servers answering, not how many runs they started.
  EXPECT_GT(answered.load(), kKills) << "the load ran between the kills";
  EXPECT_GT(started.load(), 0);

  // Every run left open ends, by the runner or by the recovery.
  EXPECT_TRUE(eventually([&] { return sql(s->db, "SELECT COUNT(*) FROM runs WHERE ended_at IS NULL;") == "0"; }, 30s))
      << sql(s->db, "SELECT id FROM runs WHERE ended_at IS NULL;") << "\n" << s->proc->stderr_text();
  EXPECT_EQ(sql(s->db, std::string("SELECT run_id FROM events WHERE type IN ") + kTerminalTypes +
                           " GROUP BY run_id HAVING COUNT(*) > 1;"),
            "");
  EXPECT_EQ(sql(s->db, "SELECT id FROM runs r WHERE NOT EXISTS (SELECT 1 FROM events e WHERE e.run_id = r.id "
                       "AND e.seq = 0 AND e.type = 'run.accepted');"),
            "");
  EXPECT_EQ(sql(s->db, "SELECT r.id FROM runs r WHERE (SELECT e.type FROM events e WHERE e.run_id = r.id "
                       "ORDER BY e.cursor LIMIT 1) <> 'run.accepted';"),
            "")
      << "no history starts anywhere but at its acceptance";
  EXPECT_EQ(sql(s->db, std::string("SELECT r.id FROM runs r WHERE r.outcome IS NOT (SELECT e.type FROM events e "
                                   "WHERE e.run_id = r.id AND e.type IN ") +
                           kTerminalTypes + " ORDER BY e.cursor LIMIT 1);"),
            "")
      << "each run's row holds the end its history shows";
  // The file's structure; the schema's checks call functions only the
  // server defines, so the command-line shell leaves them out.
  EXPECT_EQ(sql(s->db, "PRAGMA ignore_check_constraints = 1; PRAGMA integrity_check;"), "ok");
  runner->signal(SIGTERM);
  EXPECT_TRUE(runner->wait(10s).has_value());
}

}  // namespace
}  // namespace morvalix::e2e
