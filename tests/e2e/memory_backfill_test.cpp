// The search-key backfill through the real server: a dev instance whose
// backfill passes every second, automatic memory on with claude as the
// capture provider, a scripted runner that reports claude's quota, and a
// project whose records were saved without keys and that has no runs. Each
// pass asks the model for the keys of the project's keyless records, oldest
// first; an answer's keys land on the records that did not change since.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/time/time.h"
#include "tests/e2e/helpers.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/scripted_runner.h"
#include "tests/support/server_process.h"

namespace morvalix::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::StartedServer;
using testing::TempDir;

namespace fs = std::filesystem;

// A server with one project and three keyless records, plus a runner that plays claude. A test
// switches memory on and reports a quota, then takes the request with command() and answers it
// with a memory.suggestions frame carrying the same task_id. dir is declared before s because the
// server is started in it, and so it is also removed after the server is gone.
struct Backfill {
  TempDir dir;
  StartedServer s;
  std::unique_ptr<testing::ScriptedRunner> runner;
  std::string project;
  std::vector<std::string> records;

  Backfill()
      : s(testing::start_server(MORVALIX_SERVER_BIN, dir,
                                {{"MORVALIX_INSTANCE", "dev"}, {"MORVALIX_DEV_LOOP_PERIODS", "key_backfill=1s"}})) {
    const std::string repo = dir.path + "/repo";
    fs::create_directories(repo);
    auto created = s.call("POST", "/v1/projects", json{{"path", repo}, {"name", "repo"}}.dump());
    EXPECT_EQ(created.status / 100, 2) << created.body;
    // gtest's ASSERT macros can't be used in a constructor, so failures are only recorded and the
    // ids are kept just for answers that succeeded. Tests that rely on the three records assert
    // their number first.
    if (created.status / 100 == 2) project = json::parse(created.body).at("id").get<std::string>();
    // Saved one after another, so records is in order of age, which the tests compare with the
    // order of the request.
    for (const char* text : {"We deploy with make ship", "Releases are cut from main", "Lint runs in CI"}) {
      auto r = s.call("POST", "/v1/memories",
                      json{{"scope", "project"}, {"project_id", project}, {"kind", "fact"}, {"text", text}}.dump());
      EXPECT_EQ(r.status, 201) << r.body;
      if (r.status == 201) records.push_back(json::parse(r.body).at("id").get<std::string>());
    }
    // The runner connects after the records exist, and a test reports the quota later still, so
    // the first request can already hold all three.
    runner = std::make_unique<testing::ScriptedRunner>(s.addr, s.token);
    EXPECT_TRUE(runner->ok());
    // claude is announced as logged in, with no models or capabilities.
    json claude = {{"binary_path", "/usr/bin/claude"},
                   {"user_mcp", {{"available", json::array()}}},
                   {"user_skills", {{"available", json::array()}}},
                   {"id", "claude"},
                   {"capabilities", json::object()},
                   {"models", json::array()},
                   {"auth", {{"logged_in", true}}}};
    runner->hello("runner-a", json::array({claude}));
    EXPECT_TRUE(runner->next("welcome").has_value());
  }
  // Closes the runner's connection first, then asks the server to end and waits for it, before the
  // members and the directory are destroyed.
  ~Backfill() {
    runner.reset();
    s.proc->signal(SIGTERM);
    s.proc->wait(20s);
  }

  // The ASSERT leaves only this helper; the calling test goes on, already marked as failed.
  void memory_settings(bool on) {
    auto r = s.call("PUT", "/v1/settings/memory",
                    json{{"auto", on}, {"budget_chars", 12000}, {"suggest_provider", "claude"}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // claude's quota as the runner reports it, observed `age` ago.
  void quota(std::chrono::seconds age, json windows, const std::string& status = "allowed") {
    // The counter gives each report its own event id, also across fixtures, so a second report
    // can't be taken for a repeat of the first.
    static int n = 0;
    runner->event({{"schema_version", 1},
                   {"event_id", "quota:claude:" + std::to_string(++n)},
                   {"seq", 0},
                   {"stream_epoch", 0},
                   {"occurred_at", timefmt::utc_micro(timefmt::now() - age)},
                   {"type", "quota.updated"},
                   {"payload", {{"provider", "claude"}, {"status", status}, {"windows", std::move(windows)}}}});
  }
  // A single window with the given share used: at(0.5) is half spent.
  static json at(double used) { return json::array({{{"id", "five_hour"}, {"used_ratio", used}}}); }
  // The next memory.suggest command within `limit`, receipted; nullopt when none came.
  std::optional<json> command(std::chrono::milliseconds limit) {
    // The receipt only confirms that the command arrived; the keys follow in a separate frame that
    // the test sends.
    auto cmd = runner->next("memory.suggest", limit);
    if (cmd) runner->receipt(cmd->at("cid").get<std::string>(), "ok");
    return cmd;
  }
  json memory(const std::string& id) {
    auto r = s.call("GET", "/v1/memories/" + id);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body) : json::object();
  }
  // Gives "none" while the project has no row, otherwise the stored flag: "1" when the backfill is
  // done, "0" when it is open.
  std::string completed() {
    return testing::sql(s.db, "SELECT coalesce((SELECT completed FROM memory_key_backfill WHERE project_id = '" +
                                  project + "'), 'none')");
  }
};

// A valid answer for one record: five keys and the subject "deploy", by which the tests tell that
// it was stored.
json keys_for(const std::string& id) {
  return {{"id", id},
          {"keys", {"release process", "deploy command", "make ship", "shipping", "production deploy"}},
          {"subject", "deploy"}};
}

TEST(MemoryBackfill, AnIdleQuotaFillsTheKeylessRecordsOldestFirst) {
  Backfill f;
  ASSERT_EQ(f.records.size(), 3u);
  f.memory_settings(true);
  // Ten minutes old, half used and allowed: this is enough for a request. The next test changes
  // one of these at a time.
  f.quota(600s, Backfill::at(0.5));

  // Ten seconds cover several one-second passes, so the pass that comes first need not already see
  // the quota.
  auto first = f.command(10s);
  ASSERT_TRUE(first.has_value()) << f.s.proc->stderr_text();
  EXPECT_EQ(first->value("provider", ""), "claude") << first->dump();
  // The default "-" tells a missing transcript from an empty one: the field has to be there and be
  // empty. existing may be absent or empty.
  EXPECT_EQ(first->value("transcript", "-"), "") << first->dump();
  EXPECT_FALSE(first->contains("existing") && !first->at("existing").empty()) << first->dump();
  std::vector<std::string> sent;
  for (const auto& r : first->value("key_records", json::array())) sent.push_back(r.value("id", ""));
  // Compares the order as well as the ids: all three in one request, oldest first.
  EXPECT_EQ(sent, f.records) << first->dump();

  // The second record changes before the answer: it stays keyless and is
  // offered again; the others get their keys and subject.
  auto patched = f.s.call("PATCH", "/v1/memories/" + f.records[1], json{{"text", "Releases are cut from trunk"}}.dump());
  ASSERT_EQ(patched.status, 200) << patched.body;
  json items = json::array();
  // The answer names the changed record too, as a model would that saw only the old text. Dropping
  // its keys is up to the server.
  for (const auto& id : f.records) items.push_back(keys_for(id));
  // task_id ties the answer to its request. items is empty because this answer brings no new
  // records, only keys for existing ones.
  f.runner->frame({{"kind", "memory.suggestions"},
                   {"task_id", first->value("task_id", "")},
                   {"items", json::array()},
                   {"key_items", items}});
  // The frame has no reply of its own, so the test polls the first record until its subject
  // appears.
  ASSERT_TRUE(eventually([&] { return !f.memory(f.records[0]).value("subject", "").empty(); }))
      << f.memory(f.records[0]).dump() << f.s.proc->stderr_text();
  for (const std::size_t k : {0u, 2u}) {
    const json m = f.memory(f.records[k]);
    EXPECT_EQ(m.value("subject", ""), "deploy") << m.dump();
    EXPECT_FALSE(m.value("search_keys", json()).empty()) << m.dump();
  }
  EXPECT_EQ(f.memory(f.records[1]).value("subject", ""), "") << f.memory(f.records[1]).dump();

  f.quota(600s, Backfill::at(0.5));
  auto second = f.command(10s);
  ASSERT_TRUE(second.has_value()) << f.s.proc->stderr_text();
  sent.clear();
  for (const auto& r : second->value("key_records", json::array())) sent.push_back(r.value("id", ""));
  // The two records that have keys are not offered again, so only the changed one is left.
  EXPECT_EQ(sent, std::vector<std::string>{f.records[1]}) << second->dump();
  f.runner->frame({{"kind", "memory.suggestions"},
                   {"task_id", second->value("task_id", "")},
                   {"items", json::array()},
                   {"key_items", json::array({keys_for(f.records[1])})}});
  // With the last record answered none is without keys, and the project's row turns to "1".
  ASSERT_TRUE(eventually([&] { return f.completed() == "1"; })) << f.completed() << f.s.proc->stderr_text();

  // A new keyless record reopens the backfill.
  auto added = f.s.call("POST", "/v1/memories",
                        json{{"scope", "project"}, {"project_id", f.project}, {"kind", "fact"}, {"text", "Tests run with make check"}}
                            .dump());
  ASSERT_EQ(added.status, 201) << added.body;
  // Read without waiting, so the row must be back at "0" by the time the create call has answered.
  EXPECT_EQ(f.completed(), "0");
}

TEST(MemoryBackfill, NothingIsSentWithoutAnIdleQuotaOrAutomaticMemory) {
  // Each case differs in one point from the setup that gets a request in the test above: 600s old,
  // a window at 0.5, status "allowed" and automatic memory on. A request can therefore be blamed
  // on that one point.
  struct Case {
    const char* name;
    std::chrono::seconds age;
    json windows;
    const char* status;
    bool auto_memory;
  } cases[] = {
      {"a quota two hours old", 7200s, Backfill::at(0.5), "allowed", true},
      {"a quota without a window", 600s, json::array(), "allowed", true},
      {"a window at 0.8", 600s, Backfill::at(0.8), "allowed", true},
      {"a rejected quota", 600s, Backfill::at(0.5), "rejected", true},
      {"automatic memory off", 600s, Backfill::at(0.5), "allowed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so an earlier quota or setting can't let a request through.
    Backfill f;
    f.memory_settings(c.auto_memory);
    f.quota(c.age, c.windows, c.status);
    // Three passes go by.
    EXPECT_FALSE(f.command(3500ms).has_value());
  }
}

TEST(MemoryBackfill, OnePassServesTheLowerProjectAndAnOpenRunKeepsItsProjectOut) {
  Backfill f;
  ASSERT_EQ(f.records.size(), 3u);
  f.memory_settings(true);
  // A second project with a keyless record of its own.
  const std::string repo2 = f.dir.path + "/repo2";
  fs::create_directories(repo2);
  auto created = f.s.call("POST", "/v1/projects", json{{"path", repo2}, {"name", "repo2"}}.dump());
  ASSERT_EQ(created.status / 100, 2) << created.body;
  const std::string other = json::parse(created.body).at("id").get<std::string>();
  auto rec = f.s.call("POST", "/v1/memories",
                      json{{"scope", "project"}, {"project_id", other}, {"kind", "fact"}, {"text", "Docs live in docs/"}}
                          .dump());
  ASSERT_EQ(rec.status, 201) << rec.body;
  // Lower and higher mean the string order of the ids, not the order of creation. The test can't
  // know beforehand which project comes first, so it works out both and picks the expected records
  // to match.
  const std::string lower = std::min(f.project, other), higher = std::max(f.project, other);
  const std::vector<std::string> other_records = {json::parse(rec.body).at("id").get<std::string>()};
  const auto& lower_records = lower == f.project ? f.records : other_records;
  const auto& higher_records = higher == f.project ? f.records : other_records;
  const auto sent_ids = [](const json& cmd) {
    std::vector<std::string> ids;
    for (const auto& r : cmd.value("key_records", json::array())) ids.push_back(r.value("id", ""));
    return ids;
  };

  f.quota(600s, Backfill::at(0.5));
  auto served = f.command(10s);
  ASSERT_TRUE(served.has_value()) << f.s.proc->stderr_text();
  const auto ids = sent_ids(*served);
  // The request holds the lower project's records only; a pass doesn't mix the two.
  EXPECT_EQ(ids, lower_records) << served->dump();

  // Bad keys are cleaned out of their lists and a repeated id counts once;
  // nothing fails. A secret never reaches the record.
  json items = json::array();
  for (std::size_t k = 0; k < ids.size(); ++k) {
    json item = keys_for(ids[k]);
    // The bad key is added to a list of five good ones. For three ids, k = 0 and 2 add a key with
    // a line break and k = 1 one that looks like a password.
    item["keys"].push_back(k % 2 == 0 ? "deploy\ncommand" : "password=hunter2x1");
    items.push_back(item);
  }
  // The same id again with another subject, placed last: if the later entry won, the first record
  // would end up with "other".
  json repeated = keys_for(ids.front());
  repeated["subject"] = "other";
  items.push_back(repeated);
  f.runner->frame({{"kind", "memory.suggestions"},
                   {"task_id", served->value("task_id", "")},
                   {"items", json::array()},
                   {"key_items", items}});
  // Waits for the last id, so the loop below does not start while the final record is still
  // without its subject.
  ASSERT_TRUE(eventually([&] { return !f.memory(ids.back()).value("subject", "").empty(); }))
      << f.memory(ids.back()).dump() << f.s.proc->stderr_text();
  for (const auto& id : ids) {
    const json m = f.memory(id);
    // "deploy" on every record shows two things: the bad key did not cost the record its other
    // values, and the first entry for the repeated id won.
    EXPECT_EQ(m.value("subject", ""), "deploy") << m.dump();
    EXPECT_EQ(m.dump().find("hunter2"), std::string::npos) << m.dump();
  }
  // Looks for the server's log text about storing suggestions, since such a failure would not
  // reach the runner.
  EXPECT_EQ(f.s.proc->stderr_text().find("store memory suggestions"), std::string::npos) << f.s.proc->stderr_text();

  // A run of the lower project is open: the next pass serves the higher one.
  ASSERT_EQ(f.s.call("PUT", "/v1/threads/t1", json{{"project_id", lower}, {"provider", "claude"}}.dump()).status / 100,
            2);
  json body = {{"client_request_id", "req-1"}, {"thread_id", "t1"}, {"provider", "claude"}, {"text", "hello"}};
  auto started = f.s.call("POST", "/v1/runs", body.dump());
  ASSERT_EQ(started.status, 202) << started.body;
  const std::string run = json::parse(started.body).at("run_id").get<std::string>();
  // The runner confirms the command and reports the start but sends no end, so the run is still
  // open when the next passes come.
  auto start = f.runner->next("run.start");
  ASSERT_TRUE(start.has_value());
  f.runner->receipt(start->at("cid").get<std::string>(), "ok");
  f.runner->event(testing::runnerEvent(run, "t1", lower, 1, "run.started", {{"model", "claude-opus-run"}}));
  auto next = f.command(10s);
  ASSERT_TRUE(next.has_value()) << f.s.proc->stderr_text();
  // The second project is reached without a new quota report; the one from before still counts.
  EXPECT_EQ(sent_ids(*next), higher_records) << next->dump();
}

}  // namespace
}  // namespace morvalix::e2e
