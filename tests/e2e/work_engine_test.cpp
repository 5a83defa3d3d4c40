// The work engine in the real server: the capacity snapshot and its
// "capacity.updated" events, the agent slot limits applied within the request
// that sets them, a held lead run of a real runner (whose claude is the
// stand-in of tests/support/standin) in the active rows, and the update gate
// holding the engine's passes.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/e2e/plan_team.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"

namespace morvalix::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;
using testing::StartedServer;
using testing::TempDir;

// The "capacity.updated" payloads stored so far, in order.
std::vector<json> capacity_events(const StartedServer& s) {
  // Builds one JSON object per row, which SQLite prints on a single line, so the output can be
  // split by line. The inner `json()` keeps the payload a nested object instead of a quoted
  // string.
  const std::string out = testing::sql(
      s.db, "SELECT json_object('id', event_id, 'run', json_extract(envelope, '$.run_id'), 'thread', "
            "json_extract(envelope, '$.thread_id'), 'payload', json(json_extract(envelope, '$.payload'))) "
            "FROM events WHERE type = 'capacity.updated' ORDER BY cursor;");
  std::vector<json> events;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // With no events stored the output has nothing to parse and the result is an empty vector; a
    // blank line would make `json::parse` throw.
    if (!line.empty()) events.push_back(json::parse(line));
  }
  return events;
}

// A failed request is recorded as a test failure but still yields an empty object, so a polling
// caller can read it with defaults and try again.
json capacity(const StartedServer& s) {
  auto r = s.call("GET", "/v1/capacity");
  EXPECT_EQ(r.status, 200) << r.body;
  return r.status == 200 ? json::parse(r.body) : json::object();
}

TEST(WorkEngine, CapacityAndAgentSlotLimits) {
  TempDir dir;
  auto s = testing::start_server(MORVALIX_SERVER_BIN, dir);
  // The stream is opened before the first capacity request, so the event can be awaited on a
  // connection that is already listening. It needs a raw connection because the response stays
  // open.
  testing::Conn stream(s.addr);
  ASSERT_TRUE(stream.ok());
  stream.send("GET /v1/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + s.token + "\r\n\r\n");

  auto first = s.call("GET", "/v1/capacity");
  ASSERT_EQ(first.status, 200) << first.body;
  auto snap = json::parse(first.body);
  EXPECT_TRUE(snap.at("observed_at").is_string());
  // The time differs from run to run, so only its type is checked and the rest is compared
  // exactly.
  snap.erase("observed_at");
  EXPECT_EQ(snap, json::parse(R"({"developers":{"used":0,"limit":10},"total":{"used":0,"limit":16},
                                  "active":[],"queued":[]})"));
  const std::string seen = stream.read_until("capacity.updated", 10s);
  EXPECT_NE(seen.find("\"type\":\"capacity.updated\""), std::string::npos) << seen;
  // The bodies must match byte for byte, `observed_at` included: reading an unchanged capacity
  // neither renews the snapshot nor stores another event, so the count below is still one.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.call("GET", "/v1/capacity").body, first.body);
  auto events = capacity_events(s);
  ASSERT_EQ(events.size(), 1u);
  // `rfind` with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(events[0].at("id").get<std::string>().rfind("work:", 0), 0u) << events[0];
  EXPECT_TRUE(events[0].at("run").is_null() || events[0].at("run") == "") << events[0];
  EXPECT_TRUE(events[0].at("thread").is_null() || events[0].at("thread") == "") << events[0];

  auto put = s.call("PUT", "/v1/settings/agents", R"({"max_developers":3})");
  ASSERT_EQ(put.status, 200) << put.body;
  // Only one limit was sent; the other two settings keep their values.
  EXPECT_EQ(json::parse(put.body), json::parse(R"({"verifier_slots":2,"max_developers":3,"max_agent_runs":16})"));
  events = capacity_events(s);
  // Read straight after the response, without polling, so an event published later would fail
  // here.
  ASSERT_EQ(events.size(), 2u) << "the new limit is published within the request";
  EXPECT_EQ(events[1].at("payload").at("developers").at("limit"), 3);
  EXPECT_EQ(capacity(s).at("developers").at("limit"), 3);
  ASSERT_EQ(s.call("PUT", "/v1/settings/agents", R"({"max_developers":3})").status, 200);
  // Setting 3 again changes nothing, so the count stays at two.
  EXPECT_EQ(capacity_events(s).size(), 2u);

  // The first two values lie just outside the accepted range. The last two requests carry a valid
  // `max_developers`, so their refusal must come from the second field.
  for (const char* bad : {R"({"max_developers":0})", R"({"max_developers":11})",
                          R"({"max_developers":3,"verifier_slots":5})", R"({"max_developers":3,"max_agent_runs":21})"}) {
    auto r = s.call("PUT", "/v1/settings/agents", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "{\"code\":\"invalid_request\"}\n") << bad;
  }
  EXPECT_EQ(json::parse(s.call("GET", "/v1/settings/agents").body),
            json::parse(R"({"verifier_slots":2,"max_developers":3,"max_agent_runs":16})"));
  // A refused request changes no setting and publishes nothing.
  EXPECT_EQ(capacity_events(s).size(), 2u);

  // While an update is required the engine starts nothing but still
  // publishes what its slots are; the state reports the engine's count.
  auto held = s.call("PUT", "/v1/update/state", R"({"required":true})");
  ASSERT_EQ(held.status, 200) << held.body;
  auto state = json::parse(s.call("GET", "/v1/update/state").body);
  EXPECT_EQ(state.at("work"), 0) << state;
  EXPECT_EQ(state.at("busy"), false) << state;
  ASSERT_EQ(s.call("PUT", "/v1/settings/agents", R"({"max_developers":4})").status, 200);
  events = capacity_events(s);
  // Going from 3 to 4 during the hold adds exactly one event, the third.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].at("payload").at("developers").at("limit"), 4);
  ASSERT_EQ(s.call("PUT", "/v1/update/state", R"({"required":false})").status, 200);

  s.proc->signal(SIGTERM);
  // An exit code of 0 within the time limit is required; an empty optional would not compare
  // equal.
  EXPECT_EQ(s.proc->wait(20s), std::optional<int>(0)) << s.proc->stderr_text();
}

TEST(WorkEngine, AHeldLeadRunOccupiesASlot) {
  Team t;
  t.answer_brief();
  auto sent = t.send("c1");
  ASSERT_TRUE(sent.contains("plan")) << sent.dump();
  const std::string plan = sent.at("plan").at("id");
  const std::string agent = sent.at("thread").at("id");
  t.wait_status(agent, "brief_ready");
  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + plan + "/explore").status, 200);
  auto& s = t.s;

  // The lead's run waits for its answer file: it holds one agent slot.
  json snap;
  // The lambda writes to the outer `snap`, so the checks below examine the very snapshot that
  // ended the wait, not a newer one.
  ASSERT_TRUE(eventually([&] {
    snap = capacity(s);
    return snap.value("total", json::object()).value("used", -1) == 1;
  })) << snap.dump() << t.runner_log();
  ASSERT_EQ(snap.at("active").size(), 1u) << snap;
  const auto& row = snap.at("active").at(0);
  EXPECT_EQ(row.at("role"), "lead");
  EXPECT_EQ(row.at("step"), "lead");
  EXPECT_EQ(row.at("plan_id"), plan);
  EXPECT_EQ(row.at("thread_id"), agent);
  EXPECT_EQ(row.at("provider"), "claude");
  // A lead's run counts towards the total but takes no developer slot.
  EXPECT_EQ(snap.at("developers").at("used"), 0);
  // Counted while the run is still held, so the comparison after its end can show that releasing
  // the slot published something.
  const auto before = capacity_events(s).size();

  // Supplies the awaited answer, a reply without a plan, which lets the run end and give back its
  // slot.
  t.answer_role(1, "No plan yet.\n```json\n{\"talk\": true}\n```\n");
  ASSERT_TRUE(eventually([&] {
    snap = capacity(s);
    // The default of -1 matters here: a failed request gives an empty object, and a default of 0
    // would pass for a released slot.
    return snap.value("total", json::object()).value("used", -1) == 0;
  })) << snap.dump();
  EXPECT_TRUE(snap.at("active").empty()) << snap;
  auto events = capacity_events(s);
  ASSERT_GT(events.size(), before);
  // The newest event must carry the released count too, so a client following events ends with the
  // same figure as one that asks.
  EXPECT_EQ(events.back().at("payload").at("total").at("used"), 0);

  t.stop_runner();
  s.proc->signal(SIGTERM);
  EXPECT_EQ(s.proc->wait(20s), std::optional<int>(0)) << s.proc->stderr_text();
}

}  // namespace
}  // namespace morvalix::e2e
