// Starting plans through the real programs: a ready plan is queued, admitted
// into its own git worktree and gets a lane tree for its first task; a second
// plan of the project waits its turn; relay moves a new plan on without a
// click, and automatic approval answers a lead run's permission request; a
// cancel removes trees, stray processes and containers; old
// branches and leftover trees go at the next start, and nothing the server
// did not make is deleted. The server's `docker` is a stand-in that logs its
// arguments (tests/support/standin/docker).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <thread>
#include <filesystem>

#include "tests/e2e/plan_team.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"

namespace morvalix::e2e {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

std::string worktrees(const std::string& repo) { return capture("git -C '" + repo + "' worktree list --porcelain"); }
std::string branches(const std::string& repo) { return capture("git -C '" + repo + "' branch --list 'agent/*'"); }

// A `sleep` in a process group of its own with its folder at dir; with a
// port, it listens there on the loopback address (the socket outlives exec).
pid_t sleeper(const std::string& dir, const std::string& plan_id = "", int port = 0) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    if (port != 0) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) ::_exit(126);
    }
    if (plan_id.empty()) {
      ::unsetenv("MORVALIX_PLAN_ID");
    } else {
      ::setenv("MORVALIX_PLAN_ID", plan_id.c_str(), 1);
    }
    ::execlp("sleep", "sleep", "120", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// The statuses the work engine published for the plan, in order.
std::string statuses(const Team& t, const std::string& plan_id) {
  return testing::sql(t.s.db, "SELECT group_concat(status) FROM (SELECT json_extract(envelope, '$.payload.status') "
                              "AS status FROM events WHERE type = 'plan.updated' AND event_id LIKE 'work:%' AND "
                              "json_extract(envelope, '$.payload.plan_id') = '" + plan_id + "' ORDER BY cursor);");
}

bool reaped(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

struct Started : Team {
  explicit Started(const testing::TempDir& logs)
      : Team(true, {{"PATH", std::string(MORVALIX_STANDIN_PATH) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")},
                    {"MORVALIX_DOCKER_LOG", logs.path + "/docker.log"}}) {}

  json capacity() {
    auto r = s.call("GET", "/v1/capacity");
    return r.status == 200 ? json::parse(r.body) : json::object();
  }
  json queued_row(const std::string& plan_id, const std::string& task_id) {
    for (const auto& row : capacity().value("queued", json::array())) {
      if (row.value("plan_id", "") == plan_id && row.value("task_id", "") == task_id) return row;
    }
    return json::object();
  }
  std::string trees_dir() const { return s.data_dir + "/worktrees/" + project; }
};

TEST(PlanStart, QueueAdmitCancelAndCollect) {
  testing::TempDir logs;
  Started t(logs);
  t.chat("c2");
  t.answer_brief();
  json t2 = task("T2");
  t2["depends_on"] = {"T1"};
  auto [agent, id] = t.ready_plan("c1", 1, {task("T1"), t2});

  auto started = t.s.call("POST", "/v1/plans/" + id + "/start");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(json::parse(started.body).at("status"), "queued");
  t.wait_status(agent, "working");
  std::string lane;
  ASSERT_TRUE(eventually([&] {
    const auto list = worktrees(t.repo);
    auto at = list.find(t.trees_dir() + "/" + id + "-");
    if (at == std::string::npos) return false;
    auto lane_at = list.find("-T1-", at);
    if (lane_at == std::string::npos) return false;
    lane = list.substr(list.rfind("worktree ", lane_at) + 9);
    lane = lane.substr(0, lane.find('\n'));
    return true;
  })) << worktrees(t.repo) << t.s.proc->stderr_text();
  const auto list = worktrees(t.repo);
  EXPECT_NE(list.find("branch refs/heads/agent/"), std::string::npos) << list;
  EXPECT_NE(list.find("-" + id + "-"), std::string::npos) << list;
  const std::string published = statuses(t, id);
  EXPECT_LT(published.find("queued"), published.find("working")) << published;
  EXPECT_NE(published.find("working"), std::string::npos) << published;
  ASSERT_TRUE(eventually([&] { return t.queued_row(id, "T2").value("reason", "") == "dependency"; }))
      << t.capacity().dump();
  EXPECT_EQ(t.queued_row(id, "T2").value("detail", ""), "T1");
  EXPECT_EQ(testing::sql(t.s.db, "SELECT status FROM agent_tasks WHERE plan_id = '" + id + "' AND task_id = 'T2';"),
            "queued");
  auto again = t.s.call("POST", "/v1/plans/" + id + "/start");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "{\"code\":\"plan_state\"}\n");
  EXPECT_EQ(t.s.call("POST", "/v1/plans/" + id + "/dequeue").status, 409);

  // A second plan of the project waits for the first. The first plan's T1
  // worker is the stand-in's third role run, after the analyst's (it waits
  // for an answer that never comes), so the second plan's lead is the fourth.
  (void)t.role_text(3);
  auto [agent2, id2] = t.ready_plan("c2", 4, {task("T1")});
  auto second = t.s.call("POST", "/v1/plans/" + id2 + "/start");
  ASSERT_EQ(second.status, 200) << second.body;
  ASSERT_TRUE(eventually([&] { return t.queued_row(id2, "").value("reason", "") == "project"; }))
      << t.capacity().dump();
  EXPECT_EQ(t.plan(agent2).at("status"), "queued");
  auto back = t.s.call("POST", "/v1/plans/" + id2 + "/dequeue");
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(json::parse(back.body).at("status"), "ready");
  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + id2 + "/start").status, 200);
  auto revised = t.s.call("POST", "/v1/plans/" + id2 + "/revise", R"({"note":"smaller please"})");
  ASSERT_EQ(revised.status, 200) << revised.body;
  EXPECT_EQ(json::parse(revised.body).at("status"), "exploring");

  // Strays: the plan's own process goes, and so does one that listens on
  // the lane's ports; one that only sits in the lane tree, one started for
  // another plan, and one outside, are someone else's and stay.
  ASSERT_FALSE(lane.empty());
  const std::string port = testing::sql(t.s.db, "SELECT json_extract(checkpoint, '$.lanes.T1.port') FROM "
                                                "agent_plan_work WHERE plan_id = '" + id + "';");
  ASSERT_GT(std::atoi(port.c_str()), 0) << port;
  pid_t inside = sleeper(lane, id);
  pid_t bystander = sleeper(lane);
  pid_t other_plan = sleeper(lane, id2);
  pid_t listener = sleeper(lane, "", std::atoi(port.c_str()) + 3);
  pid_t outside = sleeper(logs.path);
  ASSERT_TRUE(eventually([&] {
    return capture("lsof -nP -a -p " + std::to_string(listener) + " -iTCP -sTCP:LISTEN -Fp").find('p') !=
           std::string::npos;
  })) << "the listener is not listening";
  auto cancelled = t.s.call("POST", "/v1/plans/" + id + "/cancel");
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(json::parse(cancelled.body).at("status"), "cancelled");
  EXPECT_EQ(testing::sql(t.s.db, "SELECT group_concat(status) FROM agent_tasks WHERE plan_id = '" + id + "';"),
            "cancelled,cancelled");
  EXPECT_TRUE(eventually([&] {
    return testing::sql(t.s.db, "SELECT json_extract(checkpoint, '$.cleaned_at') IS NOT NULL FROM agent_plan_work "
                                "WHERE plan_id = '" + id + "';") == "1";
  })) << t.s.proc->stderr_text();
  EXPECT_EQ(worktrees(t.repo).find(id), std::string::npos) << worktrees(t.repo);
  EXPECT_FALSE(fs::exists(lane));
  EXPECT_TRUE(eventually([&] { return reaped(inside); }, 10s));
  EXPECT_TRUE(eventually([&] { return reaped(listener); }, 10s));
  EXPECT_FALSE(reaped(outside));
  EXPECT_FALSE(reaped(bystander));
  EXPECT_FALSE(reaped(other_plan));
  for (pid_t p : {outside, bystander, other_plan}) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
  const std::string label = " --filter label=com.docker.compose.project=morvalix-" + id;
  std::string want;
  for (const char* kind : {"container ls -aq", "network ls -q", "volume ls -q"})
    for (const char* suffix : {"", "-t1", "-t2"}) want += std::string(kind) + label + suffix + "\n";
  EXPECT_EQ(read_file(logs.path + "/docker.log"), want);
  EXPECT_EQ(t.s.call("POST", "/v1/plans/" + id + "/cancel").status, 409);

  // Restarts: branches of a plan cleaned six days ago stay, eight days ago go;
  // a folder naming no plan stays.
  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + id2 + "/cancel").status, 200);
  fs::create_directories(t.trees_dir() + "/stranger");
  ASSERT_NE(branches(t.repo).find(id), std::string::npos);
  for (int days : {6, 8}) {
    t.s.proc->signal(SIGTERM);
    ASSERT_TRUE(t.s.proc->wait(20s).has_value());
    char when[32];
    const std::time_t at = std::time(nullptr) - days * 86400;
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&at));
    testing::sql(t.s.db, "UPDATE agent_plan_work SET checkpoint = json_set(checkpoint, '$.cleaned_at', '" +
                             std::string(when) + "') WHERE plan_id = '" + id + "';");
    t.s = testing::start_server(MORVALIX_SERVER_BIN, t.dir, t.env);
    if (days == 6) {
      std::this_thread::sleep_for(1s);
      EXPECT_NE(branches(t.repo).find(id), std::string::npos) << branches(t.repo);
    } else {
      EXPECT_TRUE(eventually([&] { return branches(t.repo).find(id) == std::string::npos; }))
          << branches(t.repo) << t.s.proc->stderr_text();
    }
    EXPECT_TRUE(fs::exists(t.trees_dir() + "/stranger"));
  }

  std::string lower = id;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(branches(t.repo).find(lower), std::string::npos) << branches(t.repo);
  fs::create_directories(t.trees_dir() + "/" + id + "-leftover");
  EXPECT_TRUE(eventually([&] { return t.s.call("DELETE", "/v1/projects/" + t.project).status / 100 == 2; }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(t.trees_dir() + "/" + id + "-leftover"); }));
  EXPECT_TRUE(fs::exists(t.trees_dir() + "/stranger"));
}

TEST(PlanStart, RelayAndAutomationSwitches) {
  testing::TempDir logs;
  Started t(logs);
  t.chat("c2");
  // The project's relay on: a new plan goes from its brief to work without a click.
  ASSERT_EQ(t.s.call("PATCH", "/v1/projects/" + t.project, R"({"auto_relay":true})").status, 200);
  t.answer_brief();
  auto sent = t.send("c1");
  const std::string agent = sent.at("thread").at("id");
  const std::string id = sent.at("plan").at("id");
  (void)t.role_text(1);
  t.answer_role(1, fenced(plan_doc({task("T1")})));
  t.wait_status(agent, "working");
  std::string all;
  for (const auto& e : t.plan_events(id)) all += e.value("status", "") + ",";
  const std::string work = statuses(t, id);
  std::size_t at = 0;
  for (const char* status : {"brief_ready", "exploring", "ready"}) {
    at = all.find(status, at);
    EXPECT_NE(at, std::string::npos) << status << " in " << all;
  }
  EXPECT_LT(work.find("queued"), work.find("working")) << work;

  // A plan's own switch off keeps its ready plan waiting; following the
  // project again starts it (queued behind the first plan of the project).
  // The first plan's T1 worker is the stand-in's third role run, after the
  // analyst's, so the second plan's lead is the fourth.
  (void)t.role_text(3);
  auto second = t.send("c2");
  const std::string agent2 = second.at("thread").at("id");
  const std::string id2 = second.at("plan").at("id");
  (void)t.role_text(4);
  auto bad = t.s.call("PATCH", "/v1/plans/" + id2 + "/automation", R"({"auto_relay":"yes"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"code\":\"invalid_request\"}\n");
  auto off = t.s.call("PATCH", "/v1/plans/" + id2 + "/automation", R"({"auto_relay":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  t.answer_role(4, fenced(plan_doc({task("T1")})));
  t.wait_status(agent2, "ready");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(t.plan(agent2).at("status"), "ready");
  auto on = t.s.call("PATCH", "/v1/plans/" + id2 + "/automation", R"({"auto_relay":null})");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(json::parse(on.body).at("status"), "queued");
}

TEST(PlanStart, AutoApproveAnswersTheLeadsRequest) {
  testing::TempDir logs;
  Started t(logs);
  t.answer_brief();
  auto sent = t.send("c1");
  const std::string agent = sent.at("thread").at("id");
  const std::string id = sent.at("plan").at("id");
  t.wait_status(agent, "brief_ready");
  auto on = t.s.call("PATCH", "/v1/plans/" + id + "/automation", R"({"auto_approve":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  // The lead's run asks to use the browser, which a run that may only ask or
  // edit may still be allowed automatically.
  write_file(t.standin + "/ask/1",
             json{{"type", "control_request"},
                  {"request_id", "ask-1"},
                  {"request",
                   {{"subtype", "can_use_tool"},
                    {"tool_name", "browser"},
                    {"title", "Open the page"},
                    {"input", {{"url", "http://127.0.0.1:1/"}}},
                    {"tool_use_id", "tu-1"}}}}
                     .dump() +
                 "\n");
  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + id + "/explore").status, 200);

  const std::string answers = t.standin + "/role-runs/1/answers";
  ASSERT_TRUE(eventually([&] { return fs::exists(answers); })) << t.runner_log();
  const json reply = json::parse(read_file(answers));
  EXPECT_EQ(reply.at("type"), "control_response");
  EXPECT_EQ(reply.at("response").at("request_id"), "ask-1");
  EXPECT_EQ(reply.at("response").at("response").at("behavior"), "allow");

  const std::string run = testing::sql(
      t.s.db, "SELECT json_extract(envelope, '$.run_id') FROM events WHERE type = 'permission.required';");
  ASSERT_FALSE(run.empty());
  std::string approved;
  EXPECT_TRUE(eventually([&] {
    approved = testing::sql(t.s.db, "SELECT json_extract(envelope, '$.payload') FROM events WHERE type = "
                                    "'plan.auto_approved';");
    return !approved.empty();
  }));
  // Members in their declared order: the payload's bytes as stored.
  EXPECT_EQ(approved, "{\"plan_id\":\"" + id + "\",\"request_id\":\"ask-1\",\"run_id\":\"" + run +
                          "\",\"summary\":\"browser: Open the page\"}");

  // The run goes on to its plan as before.
  t.answer_role(1, fenced(plan_doc({task("T1")})));
  t.wait_status(agent, "ready");
}

// A cancel while the developer's role selection still waits on the tool's
// "mcp list": the run ends cancelled at once, its listing is stopped, and
// the tool never starts for it.
TEST(PlanStart, CancelDuringTheDevelopersSelectionStartsNoTool) {
  testing::TempDir logs;
  Started t(logs);
  // A developer that may use one named server of the user's: its runs ask
  // the tool what the user has before they start it.
  t.change_team([](json& team) {
    team["workers"][1]["tools"] = {{"builtin", {"repo_read", "edit", "bash"}}, {"mcp", {"srv"}}, {"skills", "all"}};
  });
  t.answer_brief();
  auto [agent, id] = t.ready_plan("c1", 1, {task("T1")});
  write_file(t.standin + "/mcp-hold", "");
  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + id + "/start").status, 200);

  // The developer's listing runs in its lane tree.
  pid_t listing = 0;
  ASSERT_TRUE(eventually([&] {
    std::istringstream held(read_file(t.standin + "/mcp-held"));
    for (std::string line; std::getline(held, line);) {
      if (line.find("-T1-") != std::string::npos) listing = std::atoi(line.c_str());
    }
    return listing > 0;
  }, 60s)) << t.diagnostics();
  const std::string run =
      testing::sql(t.s.db, "SELECT id FROM runs WHERE task_id = '" + id + ":T1' AND ended_at IS NULL;");
  ASSERT_FALSE(run.empty());
  std::this_thread::sleep_for(1s);

  // The runs started so far (the lead's, the analyst's); the developer's
  // would be the next.
  int started = 0;
  while (t.role_started(started + 1)) ++started;
  const auto cancelled_at = std::chrono::steady_clock::now();
  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + id + "/cancel").status, 200);
  EXPECT_TRUE(eventually([&] {
    return testing::sql(t.s.db, "SELECT coalesce(outcome, '') FROM runs WHERE id = '" + run + "';") == "run.cancelled";
  }, 5s)) << testing::sql(t.s.db, "SELECT coalesce(outcome, 'open') FROM runs WHERE id = '" + run + "';")
          << t.diagnostics();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 5s);
  EXPECT_TRUE(eventually([&] { return testing::group_ended(listing); }, 5s)) << "the listing's tool was left running";
  const std::string next = std::to_string(started + 1);
  EXPECT_FALSE(t.role_started(started + 1)) << t.role_run(started + 1, "args");
  EXPECT_FALSE(fs::exists(t.standin + "/role-runs/" + next));
  fs::remove(t.standin + "/mcp-hold");
}

}  // namespace
}  // namespace morvalix::e2e
