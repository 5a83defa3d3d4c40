// The event stream and the thread history routes of the real morvalix-server
// binary. Events are put into the server's database file with the sqlite3
// command, as stored rows the stream must hand out by cursor. The command
// lacks the server's own SQL functions, which the memory triggers on events
// reach, so each insert runs in one transaction that lifts the triggers of
// the events table and puts them back exactly as they were.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>
#include <sstream>
#include <nlohmann/json.hpp>

#include "common/fs/fs.h"
#include "tests/support/http_client.h"
#include "tests/support/patience.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"

namespace morvalix::e2e {
namespace {

using namespace std::chrono_literals;
using testing::sql;
using testing::Process;
using testing::TempDir;

using Server = testing::StartedServer;

Server start(const TempDir& dir) { return testing::start_server(MORVALIX_SERVER_BIN, dir); }


// Runs `insert` (statements that insert into events) in one transaction
// with the events table's triggers lifted; returns what it prints.
std::string insert_events(const std::string& db, const std::string& insert) {
  const std::string triggers = "FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'events'";
  const std::string drops = sql(db, "SELECT 'DROP TRIGGER ' || name || ';' " + triggers + ";");
  const std::string creates = sql(db, "SELECT sql || ';' " + triggers + ";");
  return sql(db, "BEGIN IMMEDIATE;\n" + drops + "\n" + insert + "\n" + creates + "\nCOMMIT;");
}

// A stored thread-less event; returns its cursor.
std::int64_t insert(const std::string& db, const std::string& id) {
  const std::string env = R"({"schema_version":1,"event_id":")" + id +
                          R"(","seq":0,"stream_epoch":0,"occurred_at":"2026-12-17T06:00:00Z","type":"thread.note","payload":{"n":1}})";
  return std::stoll(insert_events(db, "INSERT INTO events(event_id, seq, type, envelope, occurred_at) VALUES ('" + id +
                                          "', 0, 'thread.note', '" + env +
                                          "', '2026-12-17T06:00:00.000000Z') RETURNING cursor;"));
}

// `count` stored thread-less events "many:1" and on, which no compaction
// folds; returns their cursors in order. Written to the store directly: no
// route stores an event without a thread, and making thousands through runs
// would take minutes under the sanitizers.
std::vector<std::int64_t> insert_many(const std::string& db, int count) {
  const std::string out = insert_events(
      db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
              ") INSERT INTO events(event_id, seq, type, envelope, occurred_at) SELECT 'many:' || i, 0, 'thread.note', "
              "'{\"schema_version\":1,\"event_id\":\"many:' || i || '\",\"seq\":0,\"stream_epoch\":0,"
              "\"occurred_at\":\"2026-12-17T06:00:00Z\",\"type\":\"thread.note\",\"payload\":{\"n\":' || i || '}}', "
              "'2026-12-17T06:00:00.000000Z' FROM n;\n"
              "SELECT cursor FROM events WHERE event_id LIKE 'many:%' ORDER BY cursor;");
  std::vector<std::int64_t> cursors;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) cursors.push_back(std::stoll(line));
  }
  return cursors;
}

void open_stream(testing::Conn& c, const Server& s, const std::string& target, const std::string& extra = "") {
  ASSERT_TRUE(c.ok());
  c.send("GET " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + s.token + "\r\n" + extra + "\r\n");
}

TEST(EventStream, CursorIdsResumptionRecentHistoryAndRunLimits) {
  TempDir dir;
  auto s = start(dir);
  const auto c1 = insert(s.db, "e2e:1");
  const auto c2 = insert(s.db, "e2e:2");
  const auto c3 = insert(s.db, "e2e:3");
  ASSERT_LT(c1, c2);
  ASSERT_LT(c2, c3);
  auto id_line = [](std::int64_t c) { return "id: " + std::to_string(c) + "\nevent: stream\ndata: "; };

  {
    testing::Conn c(s.addr);
    open_stream(c, s, "/v1/events");
    auto got = c.read_until(id_line(c3), 10s);
    EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos) << got.substr(0, 300);
    EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos);
    for (auto [cursor, id] : {std::pair{c1, "e2e:1"}, {c2, "e2e:2"}, {c3, "e2e:3"}}) {
      auto at = got.find(id_line(cursor));
      ASSERT_NE(at, std::string::npos) << got;
      EXPECT_EQ(got.find("\"event_id\":\"" + std::string(id) + "\""), got.find("\"event_id\"", at));
      EXPECT_NE(got.find("\"server_cursor\":" + std::to_string(cursor)), std::string::npos);
    }
  }
  {
    // Reconnecting with the last id seen gives only what came after it.
    testing::Conn c(s.addr);
    open_stream(c, s, "/v1/events", "Last-Event-ID: " + std::to_string(c2) + "\r\n");
    auto got = c.read_until(id_line(c3), 10s);
    EXPECT_NE(got.find("\"event_id\":\"e2e:3\""), std::string::npos) << got;
    EXPECT_EQ(got.find("\"event_id\":\"e2e:1\""), std::string::npos);
    EXPECT_EQ(got.find("\"event_id\":\"e2e:2\""), std::string::npos);
  }
  {
    testing::Conn c(s.addr);
    open_stream(c, s, "/v1/events?history=recent");
    auto got = c.read_until("event: history.ready\n", 10s);
    auto scope = got.find("event: history.scope\ndata: {\"cursor\":");
    auto first = got.find(id_line(c1));
    auto ready = got.find("id: " + std::to_string(c3) + "\nevent: history.ready\ndata: {}\n\n");
    ASSERT_NE(scope, std::string::npos) << got;
    ASSERT_NE(first, std::string::npos) << got;
    ASSERT_NE(ready, std::string::npos) << got;
    EXPECT_LT(scope, first);
    EXPECT_LT(first, ready);
  }
  auto bad = testing::request(s.addr, "GET", "/v1/threads/t1/history?runs=0",
                              {{"Authorization", "Bearer " + s.token}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"code\":\"history_runs_invalid\"}\n");
  auto missing = testing::request(s.addr, "GET", "/v1/threads/none/history", {{"Authorization", "Bearer " + s.token}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"code\":\"thread_not_found\"}\n");
}


// A stream from cursor 0 read without holding its bytes: the ids of its
// frames as they come, checked against the stored cursors in order.
struct ReplayReader {
  int fd = -1;
  std::string line;  // the part of a line read so far
  std::size_t next = 0;  // the index of the cursor expected next
  std::string fault;
};

// Hundreds of clients replaying a long backlog from the start at once: each
// gets every stored event, once and in cursor order, while the replays take
// their turns.
// A stream with an event every 5 s (a clip settings save, announced as
// "clips.changed") still gets ": hb" every 15 s.
TEST(EventStream, ABusyStreamGetsItsHeartbeatEveryFifteenSeconds) {
  TempDir dir;
  auto s = start(dir);
  testing::Conn c(s.addr);
  open_stream(c, s, "/v1/events");
  ASSERT_NE(c.read_until("\r\n\r\n", 10s).find("HTTP/1.1 200"), std::string::npos);
  using Clock = std::chrono::steady_clock;
  const auto opened = Clock::now();
  auto next_event = opened + 5s;
  std::vector<Clock::time_point> beats;
  std::size_t seen = 0;
  std::string got;
  while (Clock::now() - opened < 32s) {
    if (Clock::now() >= next_event) {
      EXPECT_EQ(s.call("PUT", "/v1/settings/clips", R"({"retention_days":7})").status, 200);
      next_event += 5s;
    }
    got = c.read_until("never sent", 100ms);
    std::size_t count = 0;
    for (auto at = got.find(": hb\n\n"); at != std::string::npos; at = got.find(": hb\n\n", at + 1)) ++count;
    for (; seen < count; ++seen) beats.push_back(Clock::now());
  }
  std::size_t events = 0;
  for (auto at = got.find("clips.changed"); at != std::string::npos; at = got.find("clips.changed", at + 1)) ++events;
  EXPECT_GE(events, 5u) << "the stream was not busy";
  ASSERT_GE(beats.size(), 2u) << got.substr(0, 2000);
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  EXPECT_NEAR(seconds(beats[0] - opened), 15.0, 1.0);
  for (std::size_t i = 1; i < beats.size(); ++i) EXPECT_NEAR(seconds(beats[i] - beats[i - 1]), 15.0, 1.0) << i;
}

TEST(EventStream, HundredsOfStreamsFromTheStartEachGetEveryEventInOrder) {
  constexpr int kStreams = 200;
  constexpr int kEvents = 12'000;  // more than two store pages
  TempDir dir;
  auto s = start(dir);
  const auto cursors = insert_many(s.db, kEvents);
  ASSERT_EQ(cursors.size(), static_cast<std::size_t>(kEvents));

  std::vector<ReplayReader> readers(kStreams);
  std::vector<std::unique_ptr<testing::Conn>> conns;
  for (auto& r : readers) {
    conns.push_back(std::make_unique<testing::Conn>(s.addr));
    open_stream(*conns.back(), s, "/v1/events");
    r.fd = conns.back()->fd();
    ASSERT_GE(r.fd, 0);
  }
  // One line of a stream: an id line checks the next stored cursor.
  auto take_line = [&](ReplayReader& r, std::string_view line) {
    if (!line.starts_with("id: ") || !r.fault.empty()) return;
    const auto id = std::stoll(std::string(line.substr(4)));
    // The server's own events, if any, come before ours: one insert gave
    // ours consecutive cursors.
    if (id < cursors.front()) return;
    if (r.next >= cursors.size() || id != cursors[r.next]) {
      r.fault = "id " + std::to_string(id) + " where the " + std::to_string(r.next) + "th stored event was due";
    }
    ++r.next;
  };
  const auto deadline = std::chrono::steady_clock::now() + testing::patient(180s);
  std::size_t done = 0;
  std::vector<char> buf(1 << 16);
  while (done < readers.size() && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> fds;
    std::vector<ReplayReader*> polled;
    for (auto& r : readers) {
      if (r.fd < 0) continue;
      fds.push_back({r.fd, POLLIN, 0});
      polled.push_back(&r);
    }
    if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      auto& r = *polled[i];
      const auto n = ::read(r.fd, buf.data(), buf.size());
      if (n <= 0) {
        r.fault = "closed after " + std::to_string(r.next) + " events";
        r.fd = -1;
        ++done;
        continue;
      }
      // Whole lines are read where they lie in the buffer; only a line cut
      // between two reads is copied. Two hundred streams of twelve thousand
      // frames, gone through a character at a time, took the sanitized test
      // over 30 CPU-s, ten times what the server spent sending them.
      std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
      for (auto nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n')) {
        if (r.line.empty()) {
          take_line(r, chunk.substr(0, nl));
        } else {
          r.line.append(chunk.substr(0, nl));
          take_line(r, r.line);
          r.line.clear();
        }
        chunk.remove_prefix(nl + 1);
      }
      r.line.append(chunk);
      if (!r.fault.empty() || r.next == cursors.size()) {
        r.fd = -1;
        ++done;
      }
    }
  }
  int complete = 0;
  for (std::size_t i = 0; i < readers.size(); ++i) {
    const auto& r = readers[i];
    EXPECT_EQ(r.fault, "") << "stream " << i;
    if (r.fault.empty() && r.next == cursors.size()) ++complete;
  }
  EXPECT_EQ(complete, kStreams);
}

}  // namespace
}  // namespace morvalix::e2e
