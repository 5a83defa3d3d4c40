// The event stream and the thread history routes of the real morvalix-server
// binary. Events are put into the server's database file with the sqlite3
// command, as stored rows the stream must hand out by cursor. The command
// lacks the server's own SQL functions, which the memory triggers on events
// reach, so each insert runs in one transaction that lifts the triggers of
// the events table and puts them back exactly as they were.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/fs/fs.h"
#include "tests/support/http_client.h"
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


// A stored thread-less event; returns its cursor.
std::int64_t insert(const std::string& db, const std::string& id) {
  const std::string triggers = "FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'events'";
  const std::string drops = sql(db, "SELECT 'DROP TRIGGER ' || name || ';' " + triggers + ";");
  const std::string creates = sql(db, "SELECT sql || ';' " + triggers + ";");
  const std::string env = R"({"schema_version":1,"event_id":")" + id +
                          R"(","seq":0,"stream_epoch":0,"occurred_at":"2026-12-17T06:00:00Z","type":"thread.note","payload":{"n":1}})";
  auto out = sql(db, "BEGIN IMMEDIATE;\n" + drops +
                         "\nINSERT INTO events(event_id, seq, type, envelope, occurred_at) VALUES ('" + id +
                         "', 0, 'thread.note', '" + env + "', '2026-12-17T06:00:00.000000Z') RETURNING cursor;\n" +
                         creates + "\nCOMMIT;");
  return std::stoll(out);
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

}  // namespace
}  // namespace morvalix::e2e
