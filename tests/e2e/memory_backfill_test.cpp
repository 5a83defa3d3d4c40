// The search-key backfill through the real server: a dev instance whose
// backfill passes every second, automatic memory on with claude as the
// capture provider, a scripted runner that reports claude's quota, and a
// project whose records were saved without keys and that has no runs. Each
// pass asks the model for the keys of the project's keyless records, oldest
// first; an answer's keys land on the records that did not change since.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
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
    if (created.status / 100 == 2) project = json::parse(created.body).at("id").get<std::string>();
    for (const char* text : {"We deploy with make ship", "Releases are cut from main", "Lint runs in CI"}) {
      auto r = s.call("POST", "/v1/memories",
                      json{{"scope", "project"}, {"project_id", project}, {"kind", "fact"}, {"text", text}}.dump());
      EXPECT_EQ(r.status, 201) << r.body;
      if (r.status == 201) records.push_back(json::parse(r.body).at("id").get<std::string>());
    }
    runner = std::make_unique<testing::ScriptedRunner>(s.addr, s.token);
    EXPECT_TRUE(runner->ok());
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
  ~Backfill() {
    runner.reset();
    s.proc->signal(SIGTERM);
    s.proc->wait(20s);
  }

  void memory_settings(bool on) {
    auto r = s.call("PUT", "/v1/settings/memory",
                    json{{"auto", on}, {"budget_chars", 12000}, {"suggest_provider", "claude"}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // claude's quota as the runner reports it, observed `age` ago.
  void quota(std::chrono::seconds age, json windows, const std::string& status = "allowed") {
    static int n = 0;
    runner->event({{"schema_version", 1},
                   {"event_id", "quota:claude:" + std::to_string(++n)},
                   {"seq", 0},
                   {"stream_epoch", 0},
                   {"occurred_at", timefmt::utc_micro(timefmt::now() - age)},
                   {"type", "quota.updated"},
                   {"payload", {{"provider", "claude"}, {"status", status}, {"windows", std::move(windows)}}}});
  }
  static json at(double used) { return json::array({{{"id", "five_hour"}, {"used_ratio", used}}}); }
  // The next memory.suggest command within `limit`, receipted; nullopt when none came.
  std::optional<json> command(std::chrono::milliseconds limit) {
    auto cmd = runner->next("memory.suggest", limit);
    if (cmd) runner->receipt(cmd->at("cid").get<std::string>(), "ok");
    return cmd;
  }
  json memory(const std::string& id) {
    auto r = s.call("GET", "/v1/memories/" + id);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body) : json::object();
  }
  std::string completed() {
    return testing::sql(s.db, "SELECT coalesce((SELECT completed FROM memory_key_backfill WHERE project_id = '" +
                                  project + "'), 'none')");
  }
};

json keys_for(const std::string& id) {
  return {{"id", id},
          {"keys", {"release process", "deploy command", "make ship", "shipping", "production deploy"}},
          {"subject", "deploy"}};
}

TEST(MemoryBackfill, AnIdleQuotaFillsTheKeylessRecordsOldestFirst) {
  Backfill f;
  ASSERT_EQ(f.records.size(), 3u);
  f.memory_settings(true);
  f.quota(600s, Backfill::at(0.5));

  auto first = f.command(10s);
  ASSERT_TRUE(first.has_value()) << f.s.proc->stderr_text();
  EXPECT_EQ(first->value("provider", ""), "claude") << first->dump();
  EXPECT_EQ(first->value("transcript", "-"), "") << first->dump();
  EXPECT_FALSE(first->contains("existing") && !first->at("existing").empty()) << first->dump();
  std::vector<std::string> sent;
  for (const auto& r : first->value("key_records", json::array())) sent.push_back(r.value("id", ""));
  EXPECT_EQ(sent, f.records) << first->dump();

  // The second record changes before the answer: it stays keyless and is
  // offered again; the others get their keys and subject.
  auto patched = f.s.call("PATCH", "/v1/memories/" + f.records[1], json{{"text", "Releases are cut from trunk"}}.dump());
  ASSERT_EQ(patched.status, 200) << patched.body;
  json items = json::array();
  for (const auto& id : f.records) items.push_back(keys_for(id));
  f.runner->frame({{"kind", "memory.suggestions"},
                   {"task_id", first->value("task_id", "")},
                   {"items", json::array()},
                   {"key_items", items}});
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
  EXPECT_EQ(sent, std::vector<std::string>{f.records[1]}) << second->dump();
  f.runner->frame({{"kind", "memory.suggestions"},
                   {"task_id", second->value("task_id", "")},
                   {"items", json::array()},
                   {"key_items", json::array({keys_for(f.records[1])})}});
  ASSERT_TRUE(eventually([&] { return f.completed() == "1"; })) << f.completed() << f.s.proc->stderr_text();

  // A new keyless record reopens the backfill.
  auto added = f.s.call("POST", "/v1/memories",
                        json{{"scope", "project"}, {"project_id", f.project}, {"kind", "fact"}, {"text", "Tests run with make check"}}
                            .dump());
  ASSERT_EQ(added.status, 201) << added.body;
  EXPECT_EQ(f.completed(), "0");
}

TEST(MemoryBackfill, NothingIsSentWithoutAnIdleQuotaOrAutomaticMemory) {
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
    Backfill f;
    f.memory_settings(c.auto_memory);
    f.quota(c.age, c.windows, c.status);
    // Three passes go by.
    EXPECT_FALSE(f.command(3500ms).has_value());
  }
}

}  // namespace
}  // namespace morvalix::e2e
