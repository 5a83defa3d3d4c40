// The memory screens' routes through the real morvalix-server binary: a
// project added on a temporary folder, its memories created, edited,
// superseded, taken back and deleted with the change events on the event
// stream, the memory settings, the query checks of the report routes, and the
// notice after a chat run that asked for a save which never came.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/internal/store/db/db.h"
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

// A server with a project on a folder that holds src/auth/login.ts.
struct Fixture {
  Fixture() : s(testing::start_server(MORVALIX_SERVER_BIN, dir)) {
    folder = std::filesystem::path(dir.path) / "repo";
    std::filesystem::create_directories(folder / "src" / "auth");
    std::ofstream(folder / "src" / "auth" / "login.ts") << "export const login = () => true;\n";
    auto r = s.call("POST", "/v1/projects", json{{"path", folder.string()}, {"name", "repo"}}.dump());
    EXPECT_EQ(r.status / 100, 2) << r.body;
    if (r.status / 100 == 2) project = json::parse(r.body).at("id").get<std::string>();
    stream = std::make_unique<Stream>(s);
  }

  json create(const json& body, int want = 201) {
    auto r = s.call("POST", "/v1/memories", body.dump());
    EXPECT_EQ(r.status, want) << body.dump() << " -> " << r.body;
    return r.body.empty() ? json() : json::parse(r.body, nullptr, false);
  }
  json rule(const std::string& text) { return create({{"scope", "project"}, {"project_id", project}, {"kind", "rule"}, {"text", text}}); }

  TempDir dir;
  StartedServer s;
  std::filesystem::path folder;
  std::string project;
  std::unique_ptr<Stream> stream;
};

bool is_uuid7(const std::string& id) { return id.size() == 36 && id[14] == '7' && id[8] == '-'; }

TEST(MemoryRoutes, CreateListsPublishesAndRefuses) {
  Fixture f;
  ASSERT_FALSE(f.project.empty());
  auto m = f.rule("Always run the linter before pushing");
  EXPECT_EQ(m.value("status", ""), "verified");
  EXPECT_EQ(m.value("origin", ""), "user");
  EXPECT_EQ(m.value("revision", 0), 1);
  const std::string id = m.value("id", "");
  EXPECT_TRUE(is_uuid7(id)) << id;

  auto events = f.stream->until("\"memory.changed\"");
  const auto at = events.find("\"memory.changed\"");
  ASSERT_NE(at, std::string::npos) << events;
  auto line_end = events.find('\n', at);
  const std::string line = events.substr(0, line_end);
  EXPECT_NE(line.find("\"op\":\"added\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"source\":\"user\""), std::string::npos) << line;

  auto global = f.create({{"scope", "global"}, {"kind", "preference"}, {"text", "Answer in short sentences"}});
  auto list = f.s.call("GET", "/v1/memories?project_id=" + f.project);
  ASSERT_EQ(list.status, 200) << list.body;
  auto memories = json::parse(list.body).at("memories");
  ASSERT_EQ(memories.size(), 2u) << list.body;
  std::set<std::string> ids;
  for (const auto& one : memories) ids.insert(one.at("id").get<std::string>());
  EXPECT_TRUE(ids.contains(id) && ids.contains(global.value("id", "")));

  struct Case {
    std::string name;
    json body;
    int status;
    std::string code;
  };
  const std::string p = f.project;
  const std::vector<Case> cases = {
      {"global with project", {{"scope", "global"}, {"project_id", p}, {"kind", "rule"}, {"text", "x"}}, 400, "invalid_request"},
      {"project without one", {{"scope", "project"}, {"kind", "rule"}, {"text", "x"}}, 400, "invalid_request"},
      {"unknown kind", {{"scope", "project"}, {"project_id", p}, {"kind", "x"}, {"text", "x"}}, 400, "invalid_request"},
      {"blank text", {{"scope", "project"}, {"project_id", p}, {"kind", "fact"}, {"text", "  \n "}}, 400, "invalid_request"},
      {"4001 characters", {{"scope", "project"}, {"project_id", p}, {"kind", "fact"}, {"text", std::string(4001, 'a')}}, 400, "invalid_request"},
      {"4000 characters", {{"scope", "project"}, {"project_id", p}, {"kind", "fact"}, {"text", std::string(3999, 'b') + "\xC3\xA7"}}, 201, ""},
      {"unknown project", {{"scope", "project"}, {"project_id", "nope"}, {"kind", "fact"}, {"text", "x"}}, 404, "project_not_found"},
      {"access token", {{"scope", "project"}, {"project_id", p}, {"kind", "fact"}, {"text", "push with ghp_0123456789abcdefghijklmnopqrstuvwxyzAB"}}, 400, "memory_secret_detected"},
  };
  for (const auto& c : cases) {
    auto r = f.s.call("POST", "/v1/memories", c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.code.empty()) {
      EXPECT_EQ(r.body, "{\"code\":\"" + c.code + "\"}\n") << c.name;
    }
  }
  EXPECT_EQ(testing::sql(f.s.db, "SELECT count(*) FROM memories WHERE text LIKE '%ghp_%'"), "0");

  // Full-text words the search syntax would misread are only words here.
  for (const char* q : {"%22", "a%3Ab", "NEAR("}) {
    auto r = f.s.call("GET", "/v1/memories?q=" + std::string(q));
    EXPECT_EQ(r.status, 200) << q << ": " << r.body;
  }
}

TEST(MemoryRoutes, PatchRevisionsSupersedeUndoAndDelete) {
  Fixture f;
  ASSERT_FALSE(f.project.empty());
  const std::string id = f.rule("Use tabs in Makefiles").value("id", "");
  const std::string untouched = f.rule("Keep commits small").value("id", "");

  auto patched = f.s.call("PATCH", "/v1/memories/" + id, R"({"text":"Use tabs in every Makefile"})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  auto p = json::parse(patched.body);
  EXPECT_EQ(p.value("revision", 0), 2);
  EXPECT_EQ(p.value("origin", ""), "user");
  EXPECT_EQ(p.value("stated_by", ""), "user");
  EXPECT_TRUE(p.at("quote").is_null());

  auto revs = f.s.call("GET", "/v1/memories/" + id + "/revisions");
  ASSERT_EQ(revs.status, 200) << revs.body;
  auto h = json::parse(revs.body);
  EXPECT_EQ(h.at("current").value("revision", 0), 2);
  ASSERT_EQ(h.at("revisions").size(), 1u);
  EXPECT_EQ(h.at("revisions")[0].value("revision", 0), 1);
  EXPECT_EQ(json::parse(f.s.call("GET", "/v1/memories/" + untouched + "/revisions").body).at("revisions"), json::array());

  struct Case {
    std::string method, target, body;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"GET", "/v1/memories/nope/revisions", "", 404, "not_found"},
      {"GET", "/v1/memories/nope", "", 404, "memory_not_found"},
      {"PATCH", "/v1/memories/nope", R"({"text":"x"})", 404, "memory_not_found"},
      {"PATCH", "/v1/memories/" + id, R"({"superseded_by":")" + id + R"("})", 400, "invalid_request"},
      {"PATCH", "/v1/memories/" + id, R"({"superseded_by":"no-such-memory"})", 400, "invalid_request"},
      {"PATCH", "/v1/memories/" + id, R"({"text":"   "})", 400, "invalid_request"},
      {"POST", "/v1/memories/" + id + "/supersede", "{not json", 400, "invalid_request"},
      {"POST", "/v1/memories/nope/supersede", R"({"text":"x"})", 404, "memory_not_found"},
      {"POST", "/v1/memories/undo", R"({"thread_id":"","run_id":"r"})", 400, "invalid_request"},
      {"POST", "/v1/memories/undo", "[", 400, "invalid_request"},
      {"POST", "/v1/memories/undo", R"({"thread_id":"t","run_id":"r"})", 204, ""},
      {"DELETE", "/v1/memories/nope", "", 404, "memory_not_found"},
  };
  for (const auto& c : cases) {
    auto r = f.s.call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << r.body;
    if (!c.code.empty()) {
      EXPECT_EQ(r.body, "{\"code\":\"" + c.code + "\"}\n") << c.target;
    }
  }

  auto replaced = f.s.call("POST", "/v1/memories/" + id + "/supersede", R"({"text":"Use tabs only in Makefiles"})");
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  auto old = json::parse(replaced.body);
  EXPECT_EQ(old.value("status", ""), "superseded");
  ASSERT_TRUE(old.at("superseded_by").is_string()) << replaced.body;
  auto next = json::parse(f.s.call("GET", "/v1/memories/" + old.at("superseded_by").get<std::string>()).body);
  EXPECT_EQ(next.value("status", ""), "verified");
  EXPECT_EQ(next.value("text", ""), "Use tabs only in Makefiles");

  auto retired = f.s.call("POST", "/v1/memories/" + untouched + "/supersede", R"({"text":""})");
  ASSERT_EQ(retired.status, 200) << retired.body;
  EXPECT_EQ(json::parse(retired.body).value("status", ""), "superseded");
  EXPECT_TRUE(json::parse(retired.body).at("superseded_by").is_null());

  auto gone = f.s.call("DELETE", "/v1/memories/" + untouched);
  EXPECT_EQ(gone.status, 204) << gone.body;
  auto events = f.stream->until("\"op\":\"deleted\"");
  EXPECT_NE(events.find("\"op\":\"deleted\""), std::string::npos) << events;
  EXPECT_EQ(testing::sql(f.s.db, "SELECT count(*) FROM memory_tombstones WHERE scope_key = '" + f.project + "'"), "1");
}

TEST(MemoryRoutes, SettingsKeepTheirBoundsAndUnsentModel) {
  Fixture f;
  auto seeded = f.s.call("GET", "/v1/settings/memory");
  ASSERT_EQ(seeded.status, 200);
  EXPECT_EQ(seeded.body, R"({"auto":true,"budget_chars":12000,"suggest_provider":"","suggest_model":""})" "\n");

  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {R"({"auto":true,"budget_chars":999})", 400},
      {R"({"auto":true,"budget_chars":50001})", 400},
      {R"({"budget_chars":2000})", 400},
      {R"({"auto":false})", 400},
      {"null", 400},
      {R"({"auto":true,"budget_chars":1000,"suggest_provider":"codex","suggest_model":"gpt"})", 200},
      {R"({"auto":false,"budget_chars":50000})", 200},
  };
  for (const auto& c : cases) {
    auto r = f.s.call("PUT", "/v1/settings/memory", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
  }
  EXPECT_EQ(f.s.call("GET", "/v1/settings/memory").body,
            R"({"auto":false,"budget_chars":50000,"suggest_provider":"codex","suggest_model":"gpt"})" "\n");
}

TEST(MemoryRoutes, ReportRoutesCheckTheirQueries) {
  Fixture f;
  ASSERT_FALSE(f.project.empty());
  struct Case {
    std::string target;
    int status;
  } cases[] = {
      {"/v1/memory-activity?limit=0", 400},
      {"/v1/memory-activity?limit=101", 400},
      {"/v1/memory-activity?limit=x", 400},
      {"/v1/memory-activity?limit=5&limit=6", 400},
      {"/v1/memory-activity?cited=yes", 400},
      {"/v1/memory-activity?offset=-1", 400},
      {"/v1/memory-activity?cited=false&project_id=" + f.project, 200},
      {"/v1/projects/" + f.project + "/memory-recalls?limit=51", 400},
      {"/v1/projects/" + f.project + "/memory-recalls?after=yesterday", 400},
      {"/v1/projects/" + f.project + "/memory-recalls?limit=50&after=2026-01-01T00:00:00.5Z", 200},
      {"/v1/projects/unknown/memory-recalls", 404},
  };
  for (const auto& c : cases) {
    auto r = f.s.call("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
  }
  EXPECT_EQ(f.s.call("GET", "/v1/runs/unknown/memory").body, "{\"citations\":[]}\n");
  EXPECT_EQ(f.s.call("GET", "/v1/memory-activity").body, "{\"rows\":[],\"cells\":[],\"next_offset\":null}\n");
}

TEST(MemoryRoutes, AFileBoundMemoryIsLinkedAndFingerprinted) {
  Fixture f;
  ASSERT_FALSE(f.project.empty());
  const std::string id = f.rule("Keep src/auth/login.ts free of network calls").value("id", "");
  ASSERT_FALSE(id.empty());
  // The links come from the background refresh, shortly after the write.
  testing::Response links;
  ASSERT_TRUE(eventually([&] {
    links = f.s.call("GET", "/v1/memories/" + id + "/links");
    return links.status != 200 || !json::parse(links.body).at("paths").empty();
  })) << links.body;
  ASSERT_EQ(links.status, 200) << links.body;
  auto l = json::parse(links.body);
  ASSERT_EQ(l.at("paths").size(), 1u) << links.body;
  EXPECT_EQ(l.at("paths")[0].value("id", ""), "src/auth/login.ts");
  EXPECT_EQ(l.at("paths")[0].value("relation", ""), "applies_to");
  EXPECT_FALSE(l.contains("graph"));
  // SHA-256 of the file's content.
  EXPECT_EQ(testing::sql(f.s.db, "SELECT digest FROM memory_file_fingerprints WHERE memory_id = '" + id + "'"),
            "347c5d5bba76a88726d9448cd1d2dc407ed89a30dd4b8a78ba8fedc8bb2aede8");

  auto deep = f.s.call("GET", "/v1/memories/" + id + "/links?depth=2");
  ASSERT_EQ(deep.status, 200) << deep.body;
  EXPECT_TRUE(json::parse(deep.body).contains("graph"));
  struct Case {
    std::string target;
    int status;
  } cases[] = {
      {"/v1/memories/" + id + "/links?depth=4", 400},
      {"/v1/memories/" + id + "/links?depth=0", 400},
      {"/v1/memories/nope/links", 404},
      {"/v1/projects/" + f.project + "/memory-graph?limit=401", 400},
      {"/v1/projects/" + f.project + "/memory-graph", 200},
      {"/v1/projects/unknown/memory-graph", 404},
  };
  for (const auto& c : cases) {
    auto r = f.s.call("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
  }
}

// A long run history behind the link view: 100,000 context uses over three
// records and four roles (bench/memory_graph times a million). No route
// makes uses or links between given records, so they are written through
// the database layer (its triggers need the server's functions).
TEST(MemoryRoutes, TheLinkViewCountsEveryUsePerRoleThreeStepsOut) {
  Fixture f;
  ASSERT_FALSE(f.project.empty());
  std::vector<std::string> ids;
  for (const char* text : {"Pin the compiler version in CI", "Name migrations by number",
                           "Keep screenshots out of the repository"}) {
    ids.push_back(f.rule(text).value("id", ""));
    ASSERT_FALSE(ids.back().empty());
  }
  constexpr int kUses = 100000;
  {
    store::db::Config cfg;
    cfg.DatabasePath = f.s.db;
    const auto ctx = Context::Background().with_timeout(120s);
    auto d = store::db::DB::Open(ctx, cfg);
    ASSERT_TRUE(d) << d.error().message();
    auto w = (*d)->Write(ctx, [&](const Context& c, store::db::Tx& tx) -> Result<void> {
      for (const auto& [from, to] : {std::pair{ids[0], ids[1]}, std::pair{ids[1], ids[2]}}) {
        auto r = tx.Exec(c, "INSERT INTO memory_links(from_memory, to_type, to_ref, relation, origin) "
                         "VALUES ($1, 'memory', $2, 'related_to', 'user') ON CONFLICT DO NOTHING", {from, to});
        if (!r) return fail(r.error());
      }
      auto r = tx.Exec(c,
                       "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < $4) "
                       "INSERT INTO memory_uses(memory_id, run_id, thread_id, role, reason, revision, kind, at) "
                       "SELECT CASE i % 3 WHEN 0 THEN $1 WHEN 1 THEN $2 ELSE $3 END, 'run' || i, 't', "
                       "CASE i % 4 WHEN 0 THEN NULL WHEN 1 THEN 'developer' WHEN 2 THEN 'qa' ELSE 'chat' END, "
                       "'context', 1, 'context', '2026-01-01T00:00:00.000000Z' FROM n",
                       {ids[0], ids[1], ids[2], kUses});
      if (!r) return fail(r.error());
      return {};
    });
    ASSERT_TRUE(w) << w.error().message();
    (*d)->Close();
  }
  // What each record's roles must count: runs without a role with "chat".
  std::map<std::string, std::map<std::string, std::int64_t>> want;
  for (int i = 0; i < kUses; ++i) {
    static const char* roles[] = {"chat", "developer", "qa", "chat"};
    ++want[ids[i % 3]][roles[i % 4]];
  }

  auto r = f.s.call("GET", "/v1/memories/" + ids[0] + "/links?depth=3");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto links = json::parse(r.body);
  using Counts = std::map<std::string, std::int64_t>;
  EXPECT_EQ(links.at("roles").get<Counts>(), want[ids[0]]) << r.body;
  ASSERT_EQ(links.at("memories").size(), 1u) << r.body;
  EXPECT_EQ(links.at("memories")[0].value("id", ""), ids[1]);
  // Three steps reach the last record through the second, and through the
  // roles every record's count of each.
  std::map<std::string, std::map<std::string, std::int64_t>> got;
  for (const auto& e : links.at("graph").at("edges")) {
    const std::string from = e.value("from", ""), to = e.value("to", "");
    if (to.starts_with("role:")) got[from.substr(7)][to.substr(5)] = static_cast<std::int64_t>(e.at("weight").get<double>());
  }
  EXPECT_EQ(got, want) << r.body;
  EXPECT_FALSE(links.at("graph").value("truncated", true));
}

TEST(MemoryRoutes, AChatRunThatAskedForASaveEndsWithANotice) {
  Fixture f;
  auto runner = std::make_unique<testing::ScriptedRunner>(f.s.addr, f.s.token);
  ASSERT_TRUE(runner->ok());
  runner->hello("runner-a");
  ASSERT_TRUE(runner->next("welcome").has_value());
  auto t = f.s.call("PUT", "/v1/threads/t1", R"({"project_id":"drafts","provider":"claude","title":"e2e"})");
  ASSERT_EQ(t.status / 100, 2) << t.body;
  json body = {{"client_request_id", "req-1"}, {"thread_id", "t1"}, {"provider", "claude"},
               {"text", "remember this: we use pnpm"}};
  auto started = f.s.call("POST", "/v1/runs", body.dump());
  ASSERT_EQ(started.status, 202) << started.body;
  const std::string run = json::parse(started.body).at("run_id").get<std::string>();
  auto cmd = runner->next("run.start");
  ASSERT_TRUE(cmd.has_value());
  runner->receipt(cmd->at("cid").get<std::string>(), "ok");
  runner->event(testing::runnerEvent(run, "t1", "drafts", 1, "run.started", json::object()));
  runner->event(testing::runnerEvent(run, "t1", "drafts", 2, "run.completed", json::object()));

  const std::string id = "\"event_id\":\"srv:" + run + ":memory_not_saved\"";
  auto events = f.stream->until(id, 20s);
  const auto at = events.find(id);
  ASSERT_NE(at, std::string::npos) << events;
  const auto line = events.substr(at, events.find('\n', at) - at);
  EXPECT_NE(line.find("\"type\":\"diagnostic\""), std::string::npos) << line;
  EXPECT_NE(line.find(R"("payload":{"code":"memory_not_saved","level":"warn"})"), std::string::npos) << line;
}

}  // namespace
}  // namespace morvalix::e2e
