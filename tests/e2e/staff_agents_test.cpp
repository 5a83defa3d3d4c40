// Staff agents and their routines through the real morvalix-server binary:
// created in a folder project with every default, listed with each
// routine's next run time, changed, enabled, moved and deleted over the HTTP
// routes, with the input rules answered as 400 and unknown ids as 404.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/time/time.h"
#include "tests/e2e/berlin_time.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"

namespace morvalix::e2e {
namespace {

using namespace std::chrono;
using nlohmann::json;
using testing::TempDir;

// The time zone matters to the checks below: 09:00 in Berlin is 07:00 UTC in summer and 08:00 UTC
// in winter. The text is a complete JSON object, so bodies splice it in after "schedule": without
// quotes.
const std::string kDaily = R"({"kind":"daily","at":"09:00","tz":"Europe/Berlin"})";

// The routine's start offset: 32-bit FNV-1a of its id, mod 300 seconds.
seconds offset_of(const std::string& id) {
  // Unsigned 32-bit arithmetic wraps modulo 2^32, which the hash relies on. The id "a" hashes to
  // 3826002220, and mod 300 that gives an offset of 220 seconds.
  std::uint32_t h = 2166136261u;
  // Reading the bytes as unsigned char keeps values above 127 from being sign-extended, which
  // would flip the upper bits of the hash.
  for (unsigned char c : id) {
    // The XOR has to come before the multiplication. The other order is plain FNV-1 and gives
    // different offsets.
    h ^= c;
    h *= 16777619u;
  }
  return seconds(h % 300);
}

class StaffAgents : public ::testing::Test {
 protected:
  // The server has to be up before project() runs, because registering a folder is itself an HTTP
  // call. Each test gets its own server and folder, so tests may count whole tables.
  void SetUp() override {
    s = testing::start_server(MORVALIX_SERVER_BIN, dir);
    p = project("p");
    q = project("q");
  }
  void TearDown() override {
    s.proc->signal(SIGTERM);
    s.proc->wait(20s);
  }

  // Makes a git repository and registers it as a project. A failure is recorded without stopping
  // the test, and the empty id returned then makes the later calls fail visibly.
  std::string project(const std::string& name) {
    const std::string folder = dir.path + "/" + name;
    std::filesystem::create_directories(folder);
    // The branch is named so that the user's git configuration cannot change it. The single quotes
    // hold for any path without a single quote in it.
    const std::string git = "cd '" + folder + "' && git init -q -b main";
    EXPECT_EQ(std::system(git.c_str()), 0);
    auto r = s.call("POST", "/v1/projects", json{{"path", folder}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? json::parse(r.body).at("id").get<std::string>() : "";
  }
  // Checks the status but parses the body either way. With exceptions off, a body that is no JSON
  // becomes a discarded value instead of a throw, so routes answering 204 are checked through
  // s.call directly.
  json ok(const testing::Response& r, int status) {
    EXPECT_EQ(r.status, status) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // An empty second argument stands for project p.
  json create(const std::string& body, const std::string& in = "") {
    return ok(s.call("POST", "/v1/projects/" + (in.empty() ? p : in) + "/staff", body), 201);
  }
  json agents(const std::string& project) {
    return ok(s.call("GET", "/v1/staff/agents?project_id=" + project), 200);
  }
  std::string sql(const std::string& statements) { return testing::sql(s.db, statements); }
  // Compares the whole body, closing newline included, so an answer that carried any text besides
  // the code would fail too.
  void refused(const std::string& method, const std::string& target, const std::string& body, int status,
               const std::string& code) {
    auto r = s.call(method, target, body);
    EXPECT_EQ(r.status, status) << method << " " << target << " " << body << " -> " << r.body;
    EXPECT_EQ(r.body, "{\"code\":\"" + code + "\"}\n") << method << " " << target << " " << body;
  }

  TempDir dir;
  testing::StartedServer s;
  std::string p, q;
};

TEST_F(StaffAgents, CreateFillsTheDefaultsAndTheListShowsTheNextRun) {
  // Taken before the agent exists, so the bounds on the next run below hold however long the
  // creation takes.
  const auto before = timefmt::now();
  auto a = create(R"({"name":"Prices","provider":"claude","enabled":true,"schedule":)" + kDaily + "}");
  EXPECT_EQ(a["project_id"], p);
  EXPECT_EQ(a["missed"], "catch_up");
  EXPECT_EQ(a["permission"], "edits");
  EXPECT_EQ(a["max_runs_per_day"], 24);
  EXPECT_EQ(a["max_minutes"], 20);
  EXPECT_EQ(a["tools"]["builtin"], json::parse(R"(["repo_read","edit","browser"])"));
  EXPECT_EQ(a["outputs"], json::parse(R"([{"name":"App","integration":"app"}])"));
  EXPECT_EQ(a["avatar"], "owl");

  auto list = agents(p);
  ASSERT_EQ(list.size(), 1u) << list;
  const json& view = list[0];
  EXPECT_EQ(view["id"], a["id"]);
  // The request listed no routines: the schedule at the top level became a single routine named
  // after the agent.
  ASSERT_EQ(view["routines"].size(), 1u);
  const json& routine = view["routines"][0];
  EXPECT_EQ(routine["name"], "Prices");
  EXPECT_EQ(routine["position"], 0);
  EXPECT_EQ(routine["report"], "reports/prices.md");
  auto next = timefmt::parse_rfc3339(routine["next_at"].get<std::string>());
  ASSERT_TRUE(next) << routine;
  // The listed time is the scheduled slot plus the routine's offset. With an offset of 220
  // seconds, 07:03:40 UTC goes back to 07:00:00, and only then can the time of day be compared
  // exactly.
  const auto slot = *next - offset_of(routine["id"].get<std::string>());
  EXPECT_EQ(slot - floor<days>(slot), berlin_summer(slot) ? 7h : 8h) << routine;
  EXPECT_GT(*next, before - 5min);
  // Two 09:00 slots in Berlin lie 25 hours apart on the night the clocks go back, so a limit of 24
  // hours would fail once a year.
  EXPECT_LE(slot, before + 25h);
  EXPECT_EQ(view["next_at"], routine["next_at"]);

  // An explicit empty output list stays empty; owl and parrot taken gives penguin.
  auto second = create(R"({"name":"Quiet","provider":"codex","outputs":[],"schedule":)" + kDaily + "}");
  EXPECT_EQ(second["outputs"], json::array());
  EXPECT_EQ(second["avatar"], "parrot");
  EXPECT_EQ(second["enabled"], false);  // an absent switch is off
  auto third = create(R"({"name":"Third","provider":"claude","schedule":)" + kDaily + "}");
  EXPECT_EQ(third["avatar"], "penguin");
  EXPECT_EQ(agents(q), json::array());

  // An update with an empty avatar keeps it and leaves routines and project alone.
  const std::string id = a["id"];
  auto updated = ok(s.call("PUT", "/v1/staff/agents/" + id,
                           R"({"name":"Costs","provider":"claude","avatar":"","project_id":")" + q +
                               R"(","routines":[{"name":"Other","schedule":)" + kDaily + "}],\"schedule\":" + kDaily +
                               "}"),
                    200);
  EXPECT_EQ(updated["name"], "Costs");
  EXPECT_EQ(updated["avatar"], "owl");
  // The project_id in the body is ignored here, because a move has its own route, /project under
  // the agent.
  EXPECT_EQ(updated["project_id"], p);
  auto after = agents(p);
  ASSERT_EQ(after[0]["routines"].size(), 1u);
  EXPECT_EQ(after[0]["routines"][0]["name"], "Prices");
  // The whole answer is compared, so a new integration, an added field or another array order
  // fails here. The order of keys inside an object does not count.
  EXPECT_EQ(ok(s.call("GET", "/v1/staff/integrations"), 200),
            json::parse(R"([{"id":"app","kind":"channel","agent":[],"account":[]},)"
                        R"({"id":"telegram","kind":"channel","agent":[],)"
                        R"("account":[{"key":"token","type":"secret","required":true}],"status":{"connected":false}},)"
                        R"({"id":"xlsx","kind":"dataset","agent":[{"key":"file","type":"text","required":true},)"
                        R"({"key":"sheet","type":"text","required":false}],"account":[]}])"));
}

TEST_F(StaffAgents, BrokenDefinitionsAndUnknownIdsAreRefused) {
  // One more than the twelve routines an agent may have. The names R0 to R12 all differ, so the
  // count is the only rule broken.
  json thirteen = json::array();
  for (int i = 0; i < 13; ++i) thirteen.push_back({{"name", "R" + std::to_string(i)}, {"schedule", json::parse(kDaily)}});
  const std::string base = R"("provider":"claude","schedule":)" + kDaily;
  // Each body breaks one rule: no time zone, too many routines, an unknown provider, an unknown
  // integration, xlsx without its required sheet, output names differing only in case, a name of
  // 81 characters, and cut-off JSON. Every element must be a std::string, or the list's type
  // cannot be deduced.
  for (const std::string& body : {
           std::string(R"({"name":"A","provider":"claude","schedule":{"kind":"daily","at":"09:00"}})"),
           R"({"name":"A",)" + base + R"(,"routines":)" + thirteen.dump() + "}",
           R"({"name":"A","provider":"opencode","schedule":)" + kDaily + "}",
           R"({"name":"A",)" + base + R"(,"outputs":[{"name":"X","integration":"nosuch"}]})",
           R"({"name":"A",)" + base + R"(,"outputs":[{"name":"X","integration":"xlsx","settings":{"file":"f"}}]})",
           R"({"name":"A",)" + base + R"(,"outputs":[{"name":"Shop","integration":"app"},{"name":"shop","integration":"app"}]})",
           R"({"name":")" + std::string(81, 'n') + R"(",)" + base + "}",
           std::string("{"),
       }) {
    refused("POST", "/v1/projects/" + p + "/staff", body, 400, "invalid_request");
  }
  EXPECT_EQ(sql("SELECT count(*) FROM staff_agents"), "0");
  // A body that passes the input rules, so the 404 below comes from the id and not from the
  // definition.
  const std::string good = R"({"name":"A",)" + base + "}";
  refused("PUT", "/v1/staff/agents/nosuch", good, 404, "staff_not_found");
  refused("DELETE", "/v1/staff/agents/nosuch", "", 404, "staff_not_found");
  refused("PUT", "/v1/staff/agents/nosuch/enabled", "{}", 404, "staff_not_found");
  refused("PUT", "/v1/staff/routines/nosuch", R"({"name":"x","schedule":)" + kDaily + "}", 404, "staff_not_found");
}

TEST_F(StaffAgents, DisableMoveAndDelete) {
  const std::string id = create(R"({"name":"Prices","provider":"claude","enabled":true,"schedule":)" + kDaily + "}")["id"];
  // An empty object switches the agent off, as an absent "enabled" counts as false.
  EXPECT_EQ(s.call("PUT", "/v1/staff/agents/" + id + "/enabled", "{}").status, 204);
  auto off = agents(p)[0];
  EXPECT_EQ(off["enabled"], false);
  EXPECT_TRUE(off["next_at"].is_null()) << off;
  EXPECT_TRUE(off["routines"][0]["next_at"].is_null()) << off;

  // No route makes an agent's thread yet: one is written as the chat would.
  sql("INSERT INTO threads(id, project_id, provider, access, title, kind, staff_agent_id, created_at, updated_at) "
      "VALUES ('t1', '" + p + "', 'claude', 'full', 'Prices', 'agent', '" + id +
      "', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  // With q gone, the move below names a project that no longer exists. That is answered as bad
  // input, 400, and neither the agent nor its thread may have moved.
  EXPECT_EQ(s.call("DELETE", "/v1/projects/" + q).status / 100, 2);
  refused("PUT", "/v1/staff/agents/" + id + "/project", json{{"project_id", q}}.dump(), 400, "invalid_request");
  EXPECT_EQ(sql("SELECT project_id FROM staff_agents"), p);
  EXPECT_EQ(sql("SELECT project_id FROM threads WHERE id = 't1'"), p);

  // An empty project id moves the agent to the drafts project, and its thread has to follow. The
  // queries on staff_agents need no WHERE, since this test has only one agent.
  EXPECT_EQ(s.call("PUT", "/v1/staff/agents/" + id + "/project", R"({"project_id":""})").status, 204);
  const std::string drafts = sql("SELECT id FROM projects WHERE kind = 'drafts'");
  EXPECT_EQ(sql("SELECT project_id FROM staff_agents"), drafts);
  EXPECT_EQ(sql("SELECT project_id FROM threads WHERE id = 't1'"), drafts);
  EXPECT_EQ(agents(drafts).size(), 1u);

  EXPECT_EQ(s.call("DELETE", "/v1/staff/agents/" + id).status, 204);
  EXPECT_EQ(agents("").size(), 0u);
  // Deleting the agent has to take its routines along, and no other agent exists to leave rows
  // here.
  EXPECT_EQ(sql("SELECT count(*) FROM staff_routines"), "0");
}

TEST_F(StaffAgents, RoutinesKeepTheirRules) {
  const std::string id = create(R"({"name":"Prices","provider":"claude","enabled":true,"schedule":)" + kDaily + "}")["id"];
  const std::string first = agents(p)[0]["routines"][0]["id"];
  auto routine = [](const std::string& name) {
    return json{{"name", name}, {"schedule", json::parse(kDaily)}, {"enabled", true}}.dump();
  };
  // The last routine of an agent cannot be deleted. The same route succeeds further down, when
  // twelve are there.
  refused("DELETE", "/v1/staff/routines/" + first, "", 400, "invalid_request");
  // The index in this list equals the routine's position: the first has 0 and the loop adds 1 to
  // 11.
  std::vector<std::string> ids{first};
  for (int i = 1; i < 12; ++i) {
    auto r = ok(s.call("POST", "/v1/staff/agents/" + id + "/routines", routine("Routine " + std::to_string(i))), 201);
    EXPECT_EQ(r["position"], i);
    ids.push_back(r["id"]);
  }
  refused("POST", "/v1/staff/agents/" + id + "/routines", routine("Thirteen"), 400, "invalid_request");
  // Only case and punctuation differ from its own old name "Routine 5", so a routine must not
  // clash with itself. The position stays.
  auto kept = ok(s.call("PUT", "/v1/staff/routines/" + ids[5], routine("routine 5!")), 200);
  EXPECT_EQ(kept["name"], "routine 5!");
  EXPECT_EQ(kept["position"], 5);
  // Clashes with "Routine 6" at position 6, since names are compared without regard to case and
  // punctuation.
  refused("PUT", "/v1/staff/routines/" + ids[5], routine("ROUTINE-6"), 400, "invalid_request");

  EXPECT_EQ(s.call("PUT", "/v1/staff/routines/" + ids[3] + "/enabled", "{}").status, 204);
  auto view = agents(p)[0];
  EXPECT_TRUE(view["routines"][3]["next_at"].is_null());
  // Switching off one routine leaves its neighbour scheduled.
  EXPECT_FALSE(view["routines"][4]["next_at"].is_null());
  EXPECT_EQ(s.call("DELETE", "/v1/staff/routines/" + ids[11]).status, 204);
  EXPECT_EQ(agents(p)[0]["routines"].size(), 11u);
}

TEST_F(StaffAgents, AFailingRoutineLeavesNoAgentBehind) {
  // ABORT undoes only the failing statement and keeps the open transaction. The agent and the
  // routine at position 0 therefore disappear only if the server rolls the whole creation back.
  sql("CREATE TRIGGER refuse_second BEFORE INSERT ON staff_routines WHEN NEW.position = 1 "
      "BEGIN SELECT RAISE(ABORT, 'second routine refused'); END;");
  refused("POST", "/v1/projects/" + p + "/staff",
          R"({"name":"Two","provider":"claude","schedule":)" + kDaily + R"(,"routines":[{"name":"One","schedule":)" +
              kDaily + R"(},{"name":"Two","schedule":)" + kDaily + "}]}",
          400, "invalid_request");
  EXPECT_EQ(sql("SELECT count(*) FROM staff_agents"), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM staff_routines"), "0");
}

TEST_F(StaffAgents, TheFolderListingShowsVisibleFilesOneLevelDownNewestFirst) {
  const std::string id = create(R"({"name":"Prices","provider":"claude","schedule":)" + kDaily + "}")["id"];
  // No run has made the folder yet.
  const json none = ok(s.call("GET", "/v1/staff/agents/" + id + "/files"), 200);
  const std::string folder = none.value("path", "");
  ASSERT_TRUE(folder.ends_with("/staff/" + id)) << none;
  EXPECT_EQ(none["files"], json::array());

  // What the agent's runs leave there, written by hand: no route writes it.
  auto put = [&](const std::string& name, const std::string& data, std::time_t mtime) {
    std::filesystem::create_directories(std::filesystem::path(folder + "/" + name).parent_path());
    std::ofstream(folder + "/" + name) << data;
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder + "/" + name).c_str(), times, 0), 0) << name;
  };
  // The hidden file and the one two levels down are newer than notes.md and app.log, and c.txt is
  // the newest of all, so one listed by mistake would show up near the front.
  put(".hidden", "h", 5000);
  put("notes.md", "# Notes", 3000);
  put("sub/data.xlsx", "PK", 4000);
  put("a/b/c.txt", "deep", 6000);
  put("app.log", std::string(3u << 20, 'l'), 1000);
  // Points to the folder of project p. The link must be neither listed nor followed.
  std::filesystem::create_symlink(dir.path + "/p", folder + "/link");
  const json listed = ok(s.call("GET", "/v1/staff/agents/" + id + "/files"), 200);
  EXPECT_EQ(listed.value("path", ""), folder);
  std::vector<std::string> names;
  for (const auto& f : listed["files"]) names.push_back(f.value("name", ""));
  EXPECT_EQ(names, (std::vector<std::string>{"sub/data.xlsx", "notes.md", "app.log"})) << listed;
  // 4000 seconds after the epoch is 01:06:40, and "PK" makes the size 2.
  EXPECT_EQ(listed["files"][0], json::parse(R"({"name":"sub/data.xlsx","size":2,"modified":"1970-01-01T01:06:40Z",)"
                                            R"("kind":"sheet"})"));
  EXPECT_EQ(listed["files"][2].value("size", 0), 3 << 20);
  EXPECT_EQ(listed["files"][2].value("kind", ""), "text");

  refused("GET", "/v1/staff/agents/nosuch/files", "", 404, "staff_not_found");
}

}  // namespace
}  // namespace morvalix::e2e
