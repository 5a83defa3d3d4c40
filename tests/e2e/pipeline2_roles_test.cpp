// Pipeline-2 plans through the real server and runner, around what a task
// meets besides its developer's run: the project's setup before every
// developer and again when a delivery changes a manifest, the lead's hand-off
// of every new lane, the analyst before development and on the lead's
// request, a specialist's review, and the sign-in a failing role run asks
// for. The stand-in claude answers by contract marker or by run number, over
// a real git repository; setup commands run in the runner's sandbox. A
// developer's consult of the analyst goes through the agent's MCP tool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <sstream>

#include "tests/e2e/plan_team.h"
#include "tests/support/http_client.h"
#include "tests/support/patience.h"
#include "tests/support/scripted_runner.h"

namespace morvalix::e2e {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

// These markers serve two purposes: they select which role run a prepared answer is for, and they
// find a role's runs again. Each has to match the text at the start of the role's instructions
// exactly, as the test without a setup command checks for the developer.
constexpr const char* kDeveloper = "developer.contract.v5";
constexpr const char* kAnalyst = "analyst.contract.v1";
constexpr const char* kQA = "qa.contract.v5";
constexpr const char* kRouting = "lead-routing.v7";
constexpr const char* kSpecialist = "specialist-review.v1";

testing::Env dev_instance() {
  testing::Env env = standin_path();
  env["MORVALIX_INSTANCE"] = "dev";
  return env;
}

std::string done_report(const std::vector<std::string>& files) {
  return fenced({{"status", "done"}, {"summary", "wrote it"}, {"changed_files", files}, {"tests_run", json::array()}});
}

std::string blocked_report(const std::string& detail) {
  return fenced({{"status", "blocked"},
                 {"summary", "cannot go on"},
                 {"changed_files", json::array()},
                 {"tests_run", json::array()},
                 {"blocked_reason", "environment"},
                 {"blocked_detail", detail}});
}

json route(const std::string& name, const std::string& brief, const std::string& diagnosis) {
  return {{"route", name}, {"brief", brief}, {"diagnosis", diagnosis}};
}

// The analyst's clarification of one task.
json clarified(const std::string& id, json acceptance, json patterns = json::array()) {
  return {{"task_id", id},
          {"acceptance", std::move(acceptance)},
          {"edge_cases", {"no arguments"}},
          {"patterns", std::move(patterns)},
          {"notes", "keep it short"}};
}

// Empty lines are kept, so a stray blank line in the setup log would show up in an exact
// comparison.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Whether want appears within got in order (other items may come between).
bool in_order(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  auto at = got.begin();
  for (const auto& w : want) {
    at = std::find(at, got.end(), w);
    if (at == got.end()) return false;
    // Steps past the match, so one entry of got cannot serve two entries of want. With got a, b, a
    // the wanted a, a is found, but b, b is not. An empty want is found in anything.
    ++at;
  }
  return true;
}

// Team with what these tests share: changing the project, reading which trees were set up, and
// looking into the plan's row and its runs. The queries return text, and a missing value arrives
// as an empty string, so they can be polled before the server has written anything.
struct Roles : Team {
  // Setup commands that log where they ran append here (under /tmp, which
  // the sandbox may write).
  std::string log;

  // dir belongs to Team and differs per test object, so a log holds just the setups of its own
  // test.
  explicit Roles(testing::Env env = standin_path()) : Team(true, std::move(env)) { log = dir.path + "/setup.log"; }

  // ASSERT leaves only the function it stands in, which must return void. On a failure the test is
  // marked as failed but goes on after this call.
  void patch_project(const json& body) {
    auto r = s.call("PATCH", "/v1/projects/" + project, body.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // The shell expands $(pwd) when the setup runs, so each line names the tree it ran in. Appending
  // keeps the earlier runs, which lets a test compare their order and number.
  std::string logging_setup() const { return "echo setup $(pwd) >> " + log; }
  // The file appears with the first setup, so a missing one means that none has run yet.
  std::vector<std::string> setups() { return fs::exists(log) ? lines(read_file(log)) : std::vector<std::string>{}; }

  // The development instance's team without QA.
  void without_qa() {
    change_team([](json& team) {
      json workers = json::array();
      for (const auto& w : team.at("workers")) {
        if (w.value("role", "") != "qa") workers.push_back(w);
      }
      team["workers"] = workers;
      // The setting goes together with the removed worker, and the callers use both on a server
      // started with dev_instance().
      team["settings"]["experiment_optional_roles"] = true;
    });
  }

  // Readies a plan of `tasks` on chat "c1" and starts it: (agent thread, plan id).
  std::pair<std::string, std::string> start(json tasks) {
    // The brief's answer has to be in place before ready_plan, which lets the planning run take
    // place.
    answer_brief();
    auto ids = ready_plan("c1", 1, std::move(tasks));
    auto started = s.call("POST", "/v1/plans/" + ids.second + "/start");
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_EQ(started.status, 200) << started.body;
    return ids;
  }

  // expr is pasted into the query unchanged, so it can be a column of agent_plan_work or a JSON
  // expression over one.
  std::string work(const std::string& id, const std::string& expr) {
    return sql("SELECT " + expr + " FROM agent_plan_work WHERE plan_id = '" + id + "';");
  }
  // Gives an empty string while the task has no lane, which the callers have to tell apart from a
  // path.
  std::string lane_tree(const std::string& id, const std::string& task) {
    return work(id, "json_extract(checkpoint, '$.lanes." + task + ".worktree')");
  }
  // The start request of the latest run with the task key.
  json request(const std::string& key) {
    // Several runs can share a task key, such as the lead's routing runs, and the newest one
    // counts. Without a run the result is an empty object: value() with a default works on it, but
    // at() would throw.
    const std::string r = sql("SELECT json_extract(runtime, '$.Request') FROM runs WHERE task_id = '" + key +
                              "' ORDER BY created_at DESC LIMIT 1;");
    return r.empty() ? json::object() : json::parse(r);
  }
  json decision(const std::string& id) {
    const std::string d = work(id, "json(decision)");
    return d.empty() ? json::object() : json::parse(d);
  }
};

// ---- setup ----

TEST(Pipeline2Roles, TheDeveloperStartsInTreesWhoseSetupRan) {
  Roles t;
  // The marker that the setup leaves behind is ignored through a committed .gitignore, so it
  // reaches both the plan tree and the lane and the marker does not count there as a new file.
  write_file(t.repo + "/.gitignore", ".setup-ran\n");
  git(t.repo, "add .gitignore");
  git(t.repo, "commit -q -m ignore");
  t.patch_project({{"setup_command", "touch .setup-ran"}});
  auto [agent, id] = t.start({task("T1")});
  // The search starts at run 2, because run 1 was the lead's planning run. The developer's number
  // is not assumed, as the analyst runs before it.
  const int dev = t.run_with(kDeveloper, 2, 90s);
  ASSERT_GT(dev, 0);
  const std::string plan_tree = t.work(id, "worktree");
  const std::string lane = t.lane_tree(id, "T1");
  ASSERT_FALSE(lane.empty());
  EXPECT_NE(lane, plan_tree);
  EXPECT_TRUE(fs::exists(plan_tree + "/.setup-ran")) << plan_tree;
  EXPECT_TRUE(fs::exists(lane + "/.setup-ran")) << lane;
  // json_extract gives a JSON true as 1. Together with the packet below this shows that the
  // setup's result is both stored on the lane and told to the developer.
  EXPECT_EQ(t.work(id, "json_extract(checkpoint, '$.lanes.T1.setup_ok')"), "1");
  EXPECT_EQ(t.packet(dev).value("setup_ok", false), true);
  EXPECT_EQ(t.request(id + ":T1").value("Cwd", ""), lane);
}

TEST(Pipeline2Roles, AFailingSetupGoesToTheLeadAndNoDeveloperRuns) {
  Roles t;
  // The exit status 3 makes the setup fail, and the echoed text is merely its output. The failure
  // must reach the lead as a block of category environment.
  t.patch_project({{"setup_command", "echo no registry; exit 3"}});
  auto [agent, id] = t.start({task("T1")});
  const int routing = t.run_with(kRouting, 2, 90s);
  ASSERT_GT(routing, 0);
  const json block = t.packet(routing).at("block");
  EXPECT_EQ(block.value("category", ""), "environment") << block.dump();
  EXPECT_TRUE(block.value("detail", "").starts_with("setup failed: ")) << block.dump();
  // Looked at after the lead's routing run was found, so the failed setup has already been dealt
  // with and no developer had been started by then.
  EXPECT_TRUE(t.runs_of(kDeveloper).empty());
}

TEST(Pipeline2Roles, AProjectWithoutSetupSendsNoVerifyJob) {
  // The development instance lets the team leave its analyst out, so the
  // developer's is the plan's first run.
  Roles t(dev_instance());
  t.change_team([](json& team) {
    json workers = json::array();
    for (const auto& w : team.at("workers")) {
      if (w.value("role", "") != "analyst") workers.push_back(w);
    }
    team["workers"] = workers;
    team["settings"]["experiment_optional_roles"] = true;
  });
  t.answer_brief();
  auto [agent, id] = t.ready_plan("c1", 1, {task("T1")});
  // A scripted runner takes over the link and shows every command the
  // server sends.
  auto runner = t.scripted_runner();
  ASSERT_TRUE(runner);
  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + id + "/start").status, 200);
  auto start = runner->next("run.start", 60s);
  ASSERT_TRUE(start.has_value()) << t.diagnostics();
  EXPECT_TRUE(start->at("role").value("instructions", "").starts_with(kDeveloper)) << start->dump();
  // A setup would have to come before the developer, so by the time of the developer's run.start a
  // verify.run for it would already be among the received frames.
  for (const auto& f : runner->received()) EXPECT_NE(f.value("kind", ""), "verify.run") << f.dump();
  // A path that is absent from the checkpoint reads as an empty string, so these lines expect that
  // no setup command was recorded for the plan or the lane.
  EXPECT_EQ(t.work(id, "json_extract(checkpoint, '$.plan.setup_command')"), "");
  EXPECT_EQ(t.work(id, "json_extract(checkpoint, '$.lanes.T1.setup_command')"), "");
  EXPECT_EQ(t.work(id, "json_extract(checkpoint, '$.setup_commands')"), "");
}

TEST(Pipeline2Roles, ADeliveryThatAddsAManifestIsSetUpAgainBeforeItIsJudged) {
  struct Case {
    std::string name;
    bool dev;
    const char* judge;  // the contract of the run that judges the delivery
  };
  // The same delivery is judged by QA in the first case and by the lead in the second, where the
  // team has no QA. Each case builds its own server, repository and log, so the three expected
  // setups are counted per case.
  for (const Case& c : {Case{"QA", false, kQA}, Case{"the lead's review on a team without QA", true, kRouting}}) {
    SCOPED_TRACE(c.name);
    Roles t(c.dev ? dev_instance() : standin_path());
    if (c.dev) t.without_qa();
    t.patch_project({{"setup_command", t.logging_setup()}});
    t.contract(kDeveloper, 1, done_report({"web/package.json"}), {{"web/package.json", "{\"name\":\"web\"}\n"}});
    json only = task("T1");
    // web is part of the write scope, so the new web/package.json is a permitted delivery and the
    // task goes on to its judge.
    only["write_scope"] = {"README.md", "web"};
    only["files"] = json::array();
    auto [agent, id] = t.start({only});
    const int judge = t.run_with(c.judge, 3, 120s);
    ASSERT_GT(judge, 0);
    const std::string plan_tree = t.work(id, "worktree");
    const std::string lane = t.lane_tree(id, "T1");
    // The plan tree, the lane before its developer, the lane again after a
    // delivery that brought a package.json.
    EXPECT_EQ(t.setups(), (std::vector<std::string>{"setup " + plan_tree, "setup " + lane, "setup " + lane}));
    EXPECT_EQ(t.work(id, "json_extract(checkpoint, '$.lanes.T1.setup_ok')"), "1");
    // The two judges get different packets: the lead's wraps the delivery in a block of category
    // task_done, while QA's carries setup_ok directly.
    if (c.dev) {
      const json block = t.packet(judge).at("block");
      EXPECT_EQ(block.value("category", ""), "task_done");
      EXPECT_FALSE(t.request(id + ":routing").empty());
    } else {
      EXPECT_EQ(t.packet(judge).value("setup_ok", false), true);
    }
  }
}

// ---- hand-offs ----

TEST(Pipeline2Roles, EveryNewLaneOpensWithTheLeadsHandOffBeforeItsDeveloper) {
  Roles t;
  // Two developer copies, so both lanes open at once.
  t.change_team([](json& team) {
    for (auto& w : team["workers"]) {
      if (w.value("role", "") == "developer") w["copies"] = 2;
    }
  });
  t.contract(kDeveloper, 0, done_report({"README.md"}));
  json second = task("T2");
  second["title"] = "Document the flag";
  // T2 writes to another folder and depends on nothing, so with two developer copies nothing holds
  // it back behind T1.
  second["write_scope"] = {"docs"};
  second["files"] = json::array();
  auto [agent, id] = t.start({task("T1"), second});

  // Both developers have answered: their runs' events are stored.
  std::map<std::string, std::string> runs;
  // A run's row can exist before its events, so the poll also waits for a stored run.started. The
  // oldest run per lane is taken, since a later run of the same task would not show what came
  // before the first.
  ASSERT_TRUE(eventually([&] {
    for (const std::string task : {"T1", "T2"}) {
      runs[task] = t.sql("SELECT id FROM runs WHERE task_id = '" + id + ":" + task + "' ORDER BY created_at LIMIT 1;");
      if (runs[task].empty() ||
          t.sql("SELECT count(*) FROM events WHERE type = 'run.started' AND json_extract(envelope, '$.run_id') = '" +
                runs[task] + "';") == "0") {
        return false;
      }
    }
    return true;
  }, 120s)) << t.diagnostics();
  // Taken after both runs have started, so the stream read up to this cursor covers the hand-offs
  // and the starts of both lanes.
  const std::string last = t.sql("SELECT max(cursor) FROM events;");

  // The event stream from its start, up to that point.
  testing::Conn stream(t.s.addr);
  ASSERT_TRUE(stream.ok());
  stream.send("GET /v1/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + t.s.token + "\r\n\r\n");
  const std::string got = stream.read_until("id: " + last + "\n", 20s);
  std::vector<json> events;
  // The marker "\ndata: " is seven characters long, so the payload begins at at + 7 and runs to
  // the next line break. If there is none, substr takes the rest of the text. Pieces that do not
  // parse as a JSON object are skipped without an exception.
  for (std::size_t at = got.find("\ndata: "); at != std::string::npos; at = got.find("\ndata: ", at + 1)) {
    const std::size_t from = at + 7;
    const std::string line = got.substr(from, got.find('\n', from) - from);
    auto e = json::parse(line, nullptr, false);
    if (!e.is_discarded() && e.is_object()) events.push_back(std::move(e));
  }
  ASSERT_FALSE(events.empty()) << got.substr(0, 400);

  const std::string lead = t.worker_id(id, "lead"), dev = t.worker_id(id, "developer");
  for (const auto& [task, title] : {std::pair<std::string, std::string>{"T1", "Add the flag"}, {"T2", "Document the flag"}}) {
    SCOPED_TRACE(task);
    std::vector<std::size_t> handoffs;
    // Starts one past the last index, and std::min then lowers it to the first event that carries
    // the run's id.
    std::size_t first_run = events.size();
    for (std::size_t i = 0; i < events.size(); ++i) {
      const json& e = events[i];
      if (e.value("run_id", "") == runs[task]) first_run = std::min(first_run, i);
      if (e.value("type", "") != "team.handoff") continue;
      const json& p = e.at("payload");
      if (p.value("task_id", "") == task && p.value("from_worker", "") == lead && p.value("to_worker", "") == dev &&
          p.value("summary", "") == title) {
        handoffs.push_back(i);
      }
    }
    // Exactly one hand-off per lane is expected, and it has to stand before the run's first event
    // in the stream. Sender, receiver, task and title all have to match for it to count.
    ASSERT_EQ(handoffs.size(), 1u);
    EXPECT_LT(handoffs[0], first_run);
  }
  // The two lanes' hand-offs plus the analyst's two.
  EXPECT_EQ(t.work(id, "json_extract(checkpoint, '$.handoff_count')"), "4");
}

// ---- the analyst ----

TEST(Pipeline2Roles, TheAnalystClarifiesTheTasksBeforeTheirDevelopers) {
  Roles t;
  // A link in the repository that leads out of it.
  ASSERT_EQ(::symlink("/etc/hostname", (t.repo + "/outside").c_str()), 0);
  git(t.repo, "add outside");
  git(t.repo, "commit -q -m link");
  // This delivery is prepared before the start, so that the developer can finish and QA's packet
  // can be examined at the end.
  t.contract(kDeveloper, 1, done_report({"README.md"}), {{"README.md", "# tool\nversion 1.2.3\n"}});
  t.answer_brief();
  auto [agent, id] = t.ready_plan("c1", 1, {task("T1")});
  // The analyst's run waits for its answer below, while its request is open.
  fs::remove(t.standin + "/contract/" + kAnalyst + "/any");
  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + id + "/start").status, 200);

  // The first run after the start is the analyst's, read-only in the plan tree.
  ASSERT_TRUE(eventually([&] { return t.role_started(2); }, 60s)) << t.diagnostics();
  ASSERT_TRUE(eventually([&] { return !t.request(id + ":analyst").empty(); })) << t.diagnostics();
  EXPECT_NE(t.role_run(2, "args").find(kAnalyst), std::string::npos);
  const json request = t.request(id + ":analyst");
  EXPECT_EQ(request.value("Role", ""), "analyst");
  // The default "-" keeps a missing Cwd from matching a worktree that reads as empty.
  EXPECT_EQ(request.value("Cwd", "-"), t.work(id, "worktree"));
  EXPECT_EQ(request.at("Worker").value("permission", ""), "read_only");
  EXPECT_EQ(request.at("Worker").at("tools").at("builtin"), json::array({"repo_read", "web_fetch"}));
  const json asked = t.packet(2);
  ASSERT_EQ(asked.at("tasks").size(), 1u);
  EXPECT_EQ(asked.at("tasks")[0].value("id", ""), "T1");
  // The three patterns differ in where they lead: README.md is inside the tree, ../x climbs out by
  // its path, and outside looks like a path in the tree but is the link committed above.
  t.answer_role(2, fenced({{"tasks",
                            {clarified("T1", {"prints 1.2.3"},
                                       {{{"path", "README.md"}, {"note", "the usage text"}},
                                        {{"path", "../x"}, {"note", "outside"}},
                                        {{"path", "outside"}, {"note", "a link out"}}})}}}));

  const int dev = t.run_with(kDeveloper, 3);
  ASSERT_GT(dev, 0);
  const json packet = t.packet(dev);
  // The developer's task lists the plan's own criterion first and the analyst's after it, while
  // the analyst part below holds just what the analyst added.
  EXPECT_EQ(packet.at("task").at("acceptance"), json::array({"--version prints it", "prints 1.2.3"}));
  EXPECT_EQ(packet.at("analyst").at("acceptance"), json::array({"prints 1.2.3"}));
  // Only the pattern inside the tree is kept.
  EXPECT_EQ(packet.at("analyst").at("patterns"), json::array({{{"path", "README.md"}, {"note", "the usage text"}}}));
  const std::string lead = t.worker_id(id, "lead"), analyst = t.worker_id(id, "analyst");
  EXPECT_TRUE(in_order(t.handoffs(), {lead + ">" + analyst + ": Clarify acceptance and existing patterns",
                                      analyst + ">" + lead + ": Acceptance criteria and repository patterns ready"}))
      << json(t.handoffs()).dump();

  const int qa = t.run_with(kQA, dev + 1, 90s);
  ASSERT_GT(qa, 0);
  const json report = t.packet(qa).at("analyst_report");
  // QA gets the clarifications keyed by task id, unlike the developer, whose packet holds the one
  // for its own task.
  EXPECT_EQ(report.at("T1").at("acceptance"), json::array({"prints 1.2.3"})) << report.dump();
}

TEST(Pipeline2Roles, AReplanHasTheAnalystClarifyOnlyTheChangedTask) {
  Roles t;
  // The developer stops with an environment block, which goes to the lead for a route. T2 depends
  // on T1, so it has not been developed when the plan is revised.
  t.contract(kDeveloper, 0, blocked_report("the port is taken"));
  json second = task("T2");
  second["title"] = "Document the flag";
  second["write_scope"] = {"docs"};
  second["files"] = json::array();
  second["depends_on"] = {"T1"};
  auto [agent, id] = t.start({task("T1"), second});

  const int routing = t.run_with(kRouting, 2, 90s);
  ASSERT_GT(routing, 0);
  t.answer_role(routing, fenced(route("replan", "Document it in the README.", "docs/ is not the place.")));
  // The route "replan" leads to another run of the lead, which is looked for after the routing run
  // and answered with the whole plan again.
  const int revision = t.lead_run(routing + 1);
  ASSERT_GT(revision, 0);
  json changed = second;
  // Only T2's acceptance differs. T1 is sent exactly as before, so it counts as unchanged and must
  // not appear in the analyst's second packet.
  changed["acceptance"] = {"the README documents --version"};
  // Prepared for the analyst's second run before the revision is answered, so it is in place when
  // the plan is started again.
  t.contract(kAnalyst, 2, fenced({{"tasks", {clarified("T2", {"one line"})}}}));
  t.answer_role(revision, fenced(plan_doc({task("T1"), changed})));
  t.wait_status(agent, "ready", 60s);
  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + id + "/start").status, 200);

  std::vector<int> analysts;
  ASSERT_TRUE(eventually([&] {
    analysts = t.runs_of(kAnalyst);
    return analysts.size() == 2;
  }, 60s)) << t.diagnostics();
  const json asked = t.packet(analysts[1]);
  ASSERT_EQ(asked.at("tasks").size(), 1u) << asked.dump();
  EXPECT_EQ(asked.at("tasks")[0].value("id", ""), "T2");
}

TEST(Pipeline2Roles, TwoInvalidAnalystAnswersGoToTheLead) {
  Roles t;
  t.answer_brief();
  auto [agent, id] = t.ready_plan("c1", 1, {task("T1")});
  // Both answers are plain text without the expected JSON. The first leads to a second analyst run
  // whose packet names the error, and the second goes to the lead as a block.
  t.contract(kAnalyst, 1, "The tasks look clear to me.");
  t.contract(kAnalyst, 2, "Still clear.");
  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + id + "/start").status, 200);
  const int routing = t.run_with(kRouting, 2, 90s);
  ASSERT_GT(routing, 0);
  const auto analysts = t.runs_of(kAnalyst);
  ASSERT_EQ(analysts.size(), 2u);
  EXPECT_TRUE(t.packet(analysts[1]).value("validation_error", "").starts_with("invalid_analyst_output: "));
  const json block = t.packet(routing).at("block");
  EXPECT_EQ(block.value("category", ""), "invalid_analyst_output");
  EXPECT_TRUE(block.value("detail", "").starts_with("invalid_analyst_output: ")) << block.dump();
  // The lead has been asked by now, and no developer may have started on tasks that were not
  // clarified.
  EXPECT_TRUE(t.runs_of(kDeveloper).empty());
}

// ---- task-level roles on the lead's routes ----

TEST(Pipeline2Roles, TheLeadSendsADeliveryToTheAnalystThenToASpecialist) {
  Roles t(dev_instance());
  t.without_qa();
  t.change_team([](json& team) {
    team["workers"].push_back({{"role", "custom"},
                               {"name", "Sam"},
                               {"color", "green"},
                               {"provider", "claude"},
                               {"model", "m1"},
                               {"description", "Security review"},
                               {"instructions", "Look for unsafe input handling."}});
  });
  // The second delivery's diff is longer than a specialist is sent.
  std::string big;
  // Stops at the first length of 70000 bytes or more, above the 60000 bytes of diff expected
  // further down. The running number makes each line different, so the last one can be recognised
  // in what is kept.
  for (int i = 0; big.size() < 70000; ++i) big += "line " + std::to_string(i) + "\n";
  t.contract(kDeveloper, 1, done_report({"README.md"}), {{"README.md", "# tool\nversion\n"}});
  t.contract(kDeveloper, 2, done_report({"big.txt"}), {{"big.txt", big}});
  json only = task("T1");
  only["write_scope"] = {"README.md", "big.txt"};
  auto [agent, id] = t.start({only});

  // Each search below starts after the run found before it, so the numbers also prove the order:
  // lead, analyst, developer, lead, specialist, lead.
  const int first = t.run_with(kRouting, 3, 90s);
  ASSERT_GT(first, 0);
  // The brief of the analyst route becomes the summary of the hand-off to the analyst, which is
  // checked below. The developer then runs a second time with the clarification.
  t.answer_role(first, fenced(route("analyst", "What should --version print?", "The acceptance is vague.")));
  const int analyst = t.run_with(kAnalyst, first + 1);
  ASSERT_GT(analyst, 0);
  const int again = t.run_with(kDeveloper, analyst + 1);
  ASSERT_GT(again, 0);
  const std::string lead = t.worker_id(id, "lead"), dev = t.worker_id(id, "developer"),
                    scout = t.worker_id(id, "analyst");
  EXPECT_TRUE(in_order(t.handoffs(), {lead + ">" + scout + ": What should --version print?",
                                      scout + ">" + dev + ": Analyst clarification"}))
      << json(t.handoffs()).dump();

  const int second = t.run_with(kRouting, again + 1, 90s);
  ASSERT_GT(second, 0);
  // The server gives the specialist its id.
  const std::string security = t.worker_id(id, "custom");
  ASSERT_FALSE(security.empty());
  t.answer_role(second, fenced({{"route", "review"},
                                {"worker_id", security},
                                {"brief", "Check the big file."},
                                {"diagnosis", "A large change."}}));
  const int specialist = t.run_with(kSpecialist, second + 1);
  ASSERT_GT(specialist, 0);
  const std::string diff = t.packet(specialist).value("diff", "");
  // The ellipsis takes three bytes in UTF-8, so the shortened diff has 60003 bytes: the mark that
  // something was cut, then 60000 bytes of diff.
  const std::string ellipsis = "…";
  EXPECT_TRUE(diff.starts_with(ellipsis)) << diff.substr(0, 80);
  EXPECT_EQ(diff.size(), 60000 + ellipsis.size());
  // The end is kept: the new file's last line.
  const std::size_t last_start = big.rfind('\n', big.size() - 2) + 1;
  const std::string last_line = big.substr(last_start, big.size() - 1 - last_start);
  EXPECT_NE(diff.rfind("+" + last_line), std::string::npos) << diff.substr(diff.size() - 80);
  // The line has to stand within the last 20 bytes. A failed search would give the largest value
  // and pass this comparison, which is why the line above rules that out first.
  EXPECT_GT(diff.rfind("+" + last_line), diff.size() - 20);
  const json review = {{"verdict", "pass"}, {"findings", json::array()}, {"summary", "nothing found"}};
  t.answer_role(specialist, fenced(review));

  const int third = t.run_with(kRouting, specialist + 1, 60s);
  ASSERT_GT(third, 0);
  // The packet as the engine sent it (the run's message may carry more).
  std::string sent;
  // The lead's routing runs share one task key, and the latest request may still be the previous
  // one. The poll goes on until the text mentions the specialist's review.
  ASSERT_TRUE(eventually([&] {
    sent = t.request(id + ":routing").value("Text", "");
    return sent.find("specialist_review") != std::string::npos;
  })) << sent;
  // Text is a string holding the packet as JSON. The specialist's answer has to arrive in it
  // unchanged, as the whole object.
  const json packet = json::parse(sent);
  ASSERT_TRUE(packet.contains("review")) << sent;
  EXPECT_EQ(packet.at("review").at("specialist_review"), review);
}

// ---- sign-in ----

TEST(Pipeline2Roles, AQARunThatIsSignedOutAsksForItsOwnProvider) {
  Roles t;
  // The runner's providers are reported some time after the start, so the test waits for codex to
  // be listed before it gives QA that provider.
  ASSERT_TRUE(eventually([&] {
    return t.s.call("GET", "/v1/providers").body.find("\"codex\"") != std::string::npos;
  })) << t.runner_log();
  t.change_team([](json& team) {
    for (auto& w : team["workers"]) {
      if (w.value("role", "") == "qa") {
        w["provider"] = "codex";
        w["model"] = "gpt-5";
      }
    }
  });
  // Makes a codex turn fail as unauthorized. The other roles stay on their own provider, so the
  // plan gets as far as QA before it stops.
  write_file(t.standin + "/codex/turn.json",
             json::array({{{"error", {{"message", "401 Unauthorized"}, {"codexErrorInfo", "unauthorized"}}}}}).dump());
  t.contract(kDeveloper, 0, done_report({"README.md"}), {{"README.md", "# tool\nversion\n"}});
  auto [agent, id] = t.start({task("T1")});
  const json plan = t.wait_status(agent, "blocked", 120s);
  const json decision = t.decision(id);
  EXPECT_EQ(decision.value("category", ""), "auth") << plan.dump() << t.diagnostics();
  // The decision has to name the provider of the run that failed, QA's codex, and not the one used
  // by the developer.
  EXPECT_EQ(decision.value("provider", ""), "codex") << decision.dump();
  EXPECT_EQ(decision.value("options", json()), json({"retry", "stop"})) << decision.dump();
  EXPECT_EQ(decision.value("task_id", ""), "T1");
}

// ---- consults ----

// The agent's side of "/mcp" for a role run: the stand-in kept its token.
json ask_teammate(const Team& t, const std::string& token, const json& args) {
  // One JSON-RPC tools/call request for the tool ask_teammate. The bearer token tells the server
  // which run is asking, so the same arguments can be answered differently for the developer and
  // for the consult run.
  const std::string body =
      json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", "ask_teammate"}, {"arguments", args}}}}
          .dump();
  // The call waits for the consult's answer, longer than a plain request's
  // read limit.
  testing::Conn conn(t.s.addr);
  // The request is written by hand, so Content-Length has to be the exact byte count of the body,
  // or the server would wait for more or cut it short.
  conn.send("POST /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
            body);
  auto r = conn.read_response(180s);
  EXPECT_EQ(r.status, 200) << r.body;
  return r.status == 200 ? json::parse(r.body, nullptr, false) : json::object();
}
std::string tool_text(const json& answer) {
  // Every missing level falls back to an empty value, so an answer without a result or content
  // gives an empty string and the comparison fails without an exception.
  const json content = answer.value("result", json::object()).value("content", json::array());
  return content.empty() ? std::string() : content.at(0).value("text", "");
}

// The developer asks the analyst in the middle of its run: a read-only
// consult run on the real runner answers, and the answer comes back as the
// tool's text, as a hand-off and on the lane. QA is not one to ask, and a
// consult run asks no one.
TEST(Pipeline2Roles, ADeveloperConsultsTheAnalystThroughTheMCPTool) {
  Roles t;
  auto [agent, id] = t.start({task("T1")});
  const int dev = t.run_with(kDeveloper, 1);
  ASSERT_GT(dev, 0);
  // The token is taken from the folder of this very run. The consult run gets a different one,
  // which the test compares further down.
  const std::string token = read_file(t.standin + "/role-runs/" + std::to_string(dev) + "/mcp_token");
  ASSERT_FALSE(token.empty());

  // The refusal comes as a tool result marked isError, with the code in its text, and not as a
  // JSON-RPC error like the one for the nested question.
  const json refused = ask_teammate(t, token, {{"to", "qa"}, {"question", "Is it tested?"}});
  EXPECT_TRUE(refused.value("result", json::object()).value("isError", false)) << refused.dump();
  EXPECT_NE(tool_text(refused).find("handoff_not_allowed"), std::string::npos) << refused.dump();

  const std::string question = "Where is the version kept?";
  // The call blocks until the consult is answered, and this thread gives that answer, so the call
  // needs a thread of its own. It captures t, token and question by reference. That holds even if
  // an ASSERT returns early, because the future waits for the thread in its destructor and is
  // destroyed before them.
  auto asked = std::async(std::launch::async,
                          [&] { return ask_teammate(t, token, {{"to", "analyst"}, {"question", question}}); });
  const int consult = t.run_with("consult.contract.v2", dev + 1);
  ASSERT_GT(consult, 0);
  // ended_at IS NULL picks the consult that is still open, so the id has to be read before the
  // answer is given. It is needed afterwards to check the run's outcome.
  const std::string run =
      t.sql("SELECT id FROM runs WHERE task_id LIKE '" + id + ":consult:%' AND ended_at IS NULL;");
  ASSERT_FALSE(run.empty()) << t.sql("SELECT id, task_id FROM runs;");
  EXPECT_EQ(t.packet(consult).value("question", ""), question);
  // The consult's own run may not consult in turn: the endpoint hides the
  // tool from it, and a hidden tool is answered as an unknown one, before
  // the engine's own refusal ("consult_not_allowed") could be reached.
  const std::string own = read_file(t.standin + "/role-runs/" + std::to_string(consult) + "/mcp_token");
  ASSERT_FALSE(own.empty());
  EXPECT_NE(own, token);
  const json nested = ask_teammate(t, own, {{"to", "lead"}, {"question", "And you?"}});
  EXPECT_EQ(nested.value("error", json()), json::parse(R"({"code":-32602,"message":"unknown tool"})")) << nested.dump();

  const std::string answer = "In README.md, on its second line.";
  t.answer_role(consult, answer);
  // Waits with a limit before get(), which would otherwise block for as long as the call does.
  ASSERT_EQ(asked.wait_for(testing::patient(120s)), std::future_status::ready) << t.diagnostics();
  const json got = asked.get();
  EXPECT_FALSE(got.value("result", json::object()).value("isError", false)) << got.dump();
  EXPECT_EQ(tool_text(got), answer) << got.dump();
  EXPECT_EQ(t.sql("SELECT outcome FROM runs WHERE id = '" + run + "';"), "run.completed");

  const std::string analyst = t.worker_id(id, "analyst"), developer = t.worker_id(id, "developer");
  // Hand-offs with a consult part are collected in order, and the last one is expected to hold the
  // answer together with the question.
  std::vector<json> consults;
  for (const auto& h : t.payloads("team.handoff")) {
    if (h.contains("consult")) consults.push_back(h);
  }
  ASSERT_FALSE(consults.empty()) << json(t.payloads("team.handoff")).dump();
  const json& answered = consults.back();
  EXPECT_EQ(answered.value("from_worker", ""), developer) << answered.dump();
  EXPECT_EQ(answered.value("to_worker", ""), analyst) << answered.dump();
  EXPECT_EQ(answered.value("task_id", ""), "T1") << answered.dump();
  EXPECT_EQ(answered.at("consult"), (json{{"question", question}, {"answer", answer}})) << answered.dump();
  EXPECT_EQ(answered.value("summary", ""), "Consult answer: " + answer);
  // The lane keeps the exchange as well, and the comparison of the whole array shows that neither
  // the refused question to QA nor the nested one was stored.
  const std::string kept = t.work(id, "json(json_extract(checkpoint, '$.lanes.T1.consults'))");
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(json::parse(kept), json::array({{{"to", analyst}, {"question", question}, {"answer", answer}}}));
  // Asking a teammate neither blocks nor ends the plan.
  EXPECT_EQ(t.plan(agent).value("status", ""), "working");
}

}  // namespace
}  // namespace morvalix::e2e
