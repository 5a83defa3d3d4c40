// The plan tests' team compiled once: nineteen test files share it, and its
// JSON-building bodies cost seconds in each one that included them.
#include "tests/e2e/plan_team.h"

namespace morvalix::e2e::plan_team_detail {

// The JSON sits in a json code block after a line of prose, the way a model's chat reply would
// carry it, so the reader has to find the block and cannot parse the whole text. Plans, analyst
// confirmations and commit reports here all go through it.
std::string fenced(const json& v) { return "Here it is.\n```json\n" + v.dump() + "\n```\n"; }

// A complete small task that callers adjust field by field. Its file and write scope name
// README.md, which the Team constructor commits, and it depends on nothing; a test that needs an
// order sets depends_on itself, such as T2 after T1.
json task(const std::string& id, const std::string& assignee) {
  return {{"id", id},
          {"title", "Add the flag"},
          {"goal", "print the version"},
          {"depends_on", json::array()},
          {"files", {{{"path", "README.md"}}}},
          {"write_scope", {"README.md"}},
          {"acceptance", {"--version prints it"}},
          {"test_profile", ""},
          {"sources", json::array()},
          {"risk", "low"},
          {"assignee", assignee}};
}

json plan_doc(json tasks, json decisions) {
  return {{"summary", "Add a --version flag"}, {"kind", "feature"},           {"size", "s"},
          {"tasks", std::move(tasks)},         {"decisions_needed", decisions}, {"assumptions", json::array()},
          {"out_of_scope", json::array()}};
}

// The brief has a goal but no decisions and no open questions, so nothing in it calls for an
// answer from the user.
const std::string kBrief =
    R"({"goal":{"text":"Add a --version flag","sources":["request"]},"decisions":[],"out_of_scope":[],"open_questions":[]})";

// The identity comes from environment variables set for this one command, so commits work on a
// machine with no git user configured. The folder is put in single quotes and must not contain
// one; args is left unquoted for the shell to split.
void git(const std::string& dir, const std::string& args) {
  const std::string cmd = "cd '" + dir +
                          "' && GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@e GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@e git " +
                          args + " >/dev/null 2>&1";
  // A fatal assertion returns only from this helper. The caller goes on with the test already
  // marked failed.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Returns standard output only. The exit status is dropped and a failed popen gives an empty
// string, so an empty result can mean either no output or a command that failed.
std::string capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

testing::Env standin_path() {
  return {{"PATH", std::string(MORVALIX_STANDIN_PATH) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")}};
}

// The order matters: the repository has a commit before it becomes a project, the server runs
// before the runner that connects to it, and the project id must be known before the team, the
// relay switch and the chat can be set. Failures are recorded with EXPECT because gtest's fatal
// assertions cannot be used in a constructor.
Team::Team(bool with_runner, testing::Env server_env) : env(std::move(server_env)) {
  repo = dir.path + "/proj";
  standin = dir.path + "/standin";
  fs::create_directories(repo);
  fs::create_directories(standin);
  // Naming the branch keeps the tests independent of the machine's default branch setting.
  git(repo, "init -q -b main");
  write_file(repo + "/README.md", "# tool\n");
  git(repo, "add README.md");
  // Worktrees and agent branches need a commit to start from.
  git(repo, "commit -q -m init");
  s = testing::start_server(MORVALIX_SERVER_BIN, dir, env);
  if (with_runner) start_runner();

  auto created = s.call("POST", "/v1/projects", json{{"path", repo}, {"provider", "claude"}}.dump());
  EXPECT_EQ(created.status, 201) << created.body;
  project = json::parse(created.body).at("id").get<std::string>();
  json worker = [](const std::string& id, const std::string& role) {
    json w = {{"id", id}, {"role", role}, {"color", "green"}, {"provider", "claude"}, {"model", "m1"}};
    if (role == "developer") w["specialty"] = "general";
    return w;
  }("w1", "lead");
  // The order of the workers is relied on: change_team callers reach the developer as workers[1].
  // Put a new worker at the end.
  json team = {{"workers",
                {worker,
                 {{"id", "w2"}, {"role", "developer"}, {"color", "green"}, {"provider", "claude"}, {"model", "m1"},
                  {"specialty", "general"}},
                 {{"id", "w3"}, {"role", "analyst"}, {"color", "green"}, {"provider", "claude"}, {"model", "m1"}},
                 {{"id", "w4"}, {"role", "qa"}, {"color", "green"}, {"provider", "claude"}, {"model", "m1"}}}},
               {"settings", {{"fix_rounds", 2}, {"max_runs_per_plan", 40}}}};
  auto put = s.call("PUT", "/v1/projects/" + project + "/team", team.dump());
  EXPECT_EQ(put.status, 200) << put.body;
  // Tests decide every message the lead gets; an automatic relay must not add any.
  auto patched = s.call("PATCH", "/v1/projects/" + project, R"({"auto_relay":false})");
  EXPECT_EQ(patched.status, 200) << patched.body;
  chat("c1");
  analyst_confirms({"T1"});
}

// The runner stops while its server is still up; then the server gets SIGTERM and up to 20 seconds
// to exit.
Team::~Team() {
  stop_runner();
  s.proc->signal(SIGTERM);
  s.proc->wait(20s);
}

// Reads the team, lets the caller edit it in place and writes it back. Only workers and settings
// are sent, so an edit to any other member of the document is lost.
void Team::change_team(const std::function<void(json& team)>& edit) {
  auto got = s.call("GET", "/v1/projects/" + project + "/team");
  ASSERT_EQ(got.status, 200) << got.body;
  json team = json::parse(got.body);
  edit(team);
  auto put = s.call("PUT", "/v1/projects/" + project + "/team",
                    json{{"workers", team.at("workers")}, {"settings", team.at("settings")}}.dump());
  EXPECT_EQ(put.status, 200) << put.body;
}

// The new runner is built before the assignment destroys an old one, so call stop_runner first
// when replacing a running one, or the two overlap.
void Team::start_runner() {
  runner = std::make_unique<testing::StandinRunner>(s, dir.path, standin, MORVALIX_RUNNER_BIN, MORVALIX_STANDIN_PATH);
}

void Team::stop_runner() { runner.reset(); }

std::unique_ptr<testing::ScriptedRunner> Team::scripted_runner(const std::string& instance) {
  stop_runner();
  auto r = std::make_unique<testing::ScriptedRunner>(s.addr, s.token);
  if (!r->ok()) return nullptr;
  r->hello(instance, json::array({{{"binary_path", "/usr/bin/claude"},
                                     {"user_mcp", {{"available", json::array()}}},
                                     {"user_skills", {{"available", json::array()}}},
                                     {"id", "claude"},
                                     {"capabilities", json::object()},
                                     {"models", json::array({{{"id", "m1"}}})},
                                     {"auth", {{"logged_in", true}}}}}));
  if (!r->next("welcome")) return nullptr;
  return r;
}

std::string Team::runner_log() { return runner ? runner->stderr_text() : ""; }

void Team::chat(const std::string& id) {
  auto r = s.call("PUT", "/v1/threads/" + id,
                  json{{"project_id", project}, {"provider", "claude"}, {"title", "e2e " + id}}.dump());
  ASSERT_EQ(r.status / 100, 2) << r.body;
}

// Anything but 201 fails the test and gives an empty object, on which a caller's at("thread") then
// throws.
json Team::send(const std::string& chat_id, const std::string& request) {
  auto r = s.call("POST", "/v1/threads/" + chat_id + "/agent", json{{"request", request}}.dump());
  EXPECT_EQ(r.status, 201) << r.body << s.proc->stderr_text();
  return r.status == 201 ? json::parse(r.body) : json::object();
}

// Takes the first plan the server lists for the thread. An error or an empty list gives an empty
// object, so a polling caller reads its status as "" and tries again.
json Team::plan(const std::string& thread) {
  auto r = s.call("GET", "/v1/threads/" + thread + "/plans");
  if (r.status != 200) return json::object();
  auto plans = json::parse(r.body).at("plans");
  return plans.empty() ? json::object() : plans.at(0);
}

// Polls for an exact match, so a status the plan passes through quickly can be missed: with relay
// on, waiting for ready may fail because the plan is already queued. The last plan seen is
// returned and printed on failure.
json Team::wait_status(const std::string& thread, const std::string& status, std::chrono::milliseconds limit) {
  json p;
  eventually([&] {
    p = plan(thread);
    return p.value("status", "") == status;
  }, limit);
  EXPECT_EQ(p.value("status", ""), status) << p.dump() << "\n" << runner_log();
  return p;
}

// Takes a plan from request to ready and returns the thread id and the plan id. Call answer_brief
// first, or the plan has no brief to reach brief_ready with. The analyst's answer for the same
// task ids is put in place before the request goes out, ready for when the plan is started.
std::pair<std::string, std::string> Team::ready_plan(const std::string& chat, int lead_run, json tasks) {
  std::vector<std::string> ids;
  for (const auto& t : tasks) ids.push_back(t.value("id", ""));
  analyst_confirms(ids);
  auto sent = send(chat);
  const std::string agent = sent.at("thread").at("id");
  const std::string id = sent.at("plan").at("id");
  wait_status(agent, "brief_ready");
  EXPECT_EQ(s.call("POST", "/v1/plans/" + id + "/explore").status, 200);
  // The parameter hides the method of the same name, hence this. It is only the lowest run number
  // to look at; the run found may have a higher one.
  const int n = this->lead_run(lead_run);
  answer_role(n, fenced(plan_doc(std::move(tasks))));
  wait_status(agent, "ready");
  return {agent, id};
}

// Finds the first run from n on that carries the lead's contract and has no answer file yet. With
// run 1 an answered lead, 2 an analyst, 3 a developer and 4 a new lead, lead_run(1) skips the
// first three and gives 4. A timeout fails the test and returns 0, which is no run's number.
int Team::lead_run(int n) {
  int found = 0;
  EXPECT_TRUE(eventually([&] {
    for (int k : started_runs(n)) {
      if (role_run(k, "args").find("lead-contract.v") != std::string::npos &&
          !fs::exists(standin + "/role/" + std::to_string(k))) {
        found = k;
        return true;
      }
    }
    return false;
  })) << runner_log();
  return found;
}

std::string Team::role_run(int n, const std::string& what) {
  return read_file(standin + "/role-runs/" + std::to_string(n) + "/" + what);
}

// A run's folder can exist before its input file does. Started means the input is there to read;
// role_taken asks only for the folder.
bool Team::role_started(int n) { return fs::exists(standin + "/role-runs/" + std::to_string(n) + "/input"); }

bool Team::role_taken(int n) { return fs::exists(standin + "/role-runs/" + std::to_string(n)); }

// Walks up from n and stops at the first number without a folder, passing over runs that have no
// input yet. With folders 1 to 3 and input in 1 and 3, the result is 1 and 3.
std::vector<int> Team::started_runs(int n) {
  std::vector<int> out;
  for (int k = n; role_taken(k); ++k) {
    if (role_started(k)) out.push_back(k);
  }
  return out;
}

std::string Team::role_text(int n) {
  EXPECT_TRUE(eventually([&] { return role_started(n); })) << runner_log();
  return testing::message_text(role_run(n, "input"));
}

// The file both gives run n its answer and marks it as answered, which lead_run uses to skip it
// and role_runs shows as a plus.
void Team::answer_role(int n, const std::string& text) {
  write_file(standin + "/role/" + std::to_string(n), assistant(text));
}

void Team::answer_brief() { write_file(standin + "/brief", assistant(kBrief)); }

// Every call writes the same file for any analyst run, so ids must name all tasks of the plan
// about to run, not just the added ones.
void Team::analyst_confirms(const std::vector<std::string>& ids) {
  json tasks = json::array();
  for (const auto& id : ids) {
    tasks.push_back({{"task_id", id},
                     {"acceptance", json::array()},
                     {"edge_cases", json::array()},
                     {"patterns", json::array()},
                     {"notes", ""}});
  }
  contract("analyst.contract.v1", 0, fenced({{"tasks", tasks}}));
}

void Team::contract(const std::string& marker, int k, const std::string& text,
                    const std::map<std::string, std::string>& files) {
  contract_stream(marker, k, assistant(text), files);
}

// Run number k gets its own file under the marker, and k = 0 writes "any". Files for the run to
// leave behind go beside it: with k = 2, a/one.txt is stored as 2.files/a/one.txt.
void Team::contract_stream(const std::string& marker, int k, const std::string& stream,
                           const std::map<std::string, std::string>& files) {
  const std::string base = standin + "/contract/" + marker + "/" + (k == 0 ? "any" : std::to_string(k));
  fs::create_directories(fs::path(base).parent_path());
  for (const auto& [rel, content] : files) {
    fs::create_directories(fs::path(base + ".files/" + rel).parent_path());
    write_file(base + ".files/" + rel, content);
  }
  // Written last, so that once the answer exists its companion files are complete.
  write_file(base, stream);
}

std::string Team::sql(const std::string& query) { return testing::sql(s.db, query); }

std::string Team::diagnostics() {
  return s.proc->stderr_text() + "\n" + runner_log() + "\nrole runs: " + role_runs() + "\nruns:\n" +
         sql("SELECT id, task_id, COALESCE(outcome, 'open') FROM runs ORDER BY rowid;") + "\nplan work:\n" +
         sql("SELECT plan_id, status, substr(json(checkpoint), 1, 1500) FROM agent_plan_work;");
}

// Gives a line such as "1:lead-contract.v+ 2:analyst.contract.v ", where a plus means an answer
// was written and a question mark that no marker was found. The first match in the list wins, so
// the order decides the name when the arguments hold several markers.
std::string Team::role_runs() {
  std::string out;
  for (int k : started_runs()) {
    const std::string args = role_run(k, "args");
    std::string marker = "?";
    for (const char* m : {"lead-triage.v", "lead-routing.v", "Lead closing", "analyst.contract.v", "developer.contract.v",
                          "qa.contract.v", "reviewer.contract.v", "lead-contract.v"}) {
      if (args.find(m) != std::string::npos) {
        marker = m;
        break;
      }
    }
    out += std::to_string(k) + ":" + marker + (fs::exists(standin + "/role/" + std::to_string(k)) ? "+" : "") + " ";
  }
  return out;
}

// Looks once, without waiting. The marker is matched as a substring, so leaving off the version
// number finds every version.
std::vector<int> Team::runs_of(const std::string& marker) {
  std::vector<int> out;
  for (int k : started_runs()) {
    if (role_run(k, "args").find(marker) != std::string::npos) out.push_back(k);
  }
  return out;
}

// Unlike lead_run, this also returns runs that are already answered. To get the next run of a
// role, pass a number above the last one found; after 3, pass 4. It returns 0 on a timeout.
int Team::run_with(const std::string& marker, int n, std::chrono::milliseconds limit) {
  int found = 0;
  EXPECT_TRUE(eventually([&] {
    for (int k : started_runs(n)) {
      if (role_run(k, "args").find(marker) != std::string::npos) {
        found = k;
        return true;
      }
    }
    return false;
  }, limit)) << marker << "\n" << diagnostics();
  return found;
}

json Team::packet(int n) { return first_object(role_text(n)); }

// The search begins at the last separator, so braces in the instructions before it are not taken
// for the packet; without a separator it begins at the start of the text. No brace gives an empty
// object, while broken JSON throws.
json Team::first_object(const std::string& text) {
  const auto separator = text.rfind("\n\n---\n\n");
  const auto open = text.find('{', separator == std::string::npos ? 0 : separator);
  if (open == std::string::npos) return json::object();
  std::istringstream in(text.substr(open));
  json v;
  in >> v;  // one value; what follows it is left unread
  return v;
}

std::vector<std::string> Team::handoffs() {
  std::vector<std::string> out;
  for (const auto& h : payloads("team.handoff")) {
    out.push_back(h.value("from_worker", "") + ">" + h.value("to_worker", "") + ": " + h.value("summary", ""));
  }
  return out;
}

// The query must yield exactly one JSON text, for example by grouping rows into an array; an empty
// result throws in the parser.
json Team::column(const std::string& query) { return json::parse(sql(query)); }

// Reads the team frozen into the plan, which can differ from the project's current team. If
// several workers share the role one of them is returned, and if none has it the result is empty.
std::string Team::worker_id(const std::string& plan_id, const std::string& role) {
  std::string id = testing::sql(s.db, "SELECT json_extract(w.value, '$.id') FROM agent_plans p, "
                                      "json_each(p.team_snapshot, '$.workers') w WHERE p.id = '" + plan_id +
                                          "' AND json_extract(w.value, '$.role') = '" + role + "' LIMIT 1;");
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

// Reads one payload per output line, which works because JSON escapes line breaks inside strings.
// The order is the order of the events.
std::vector<json> Team::payloads(const std::string& type) {
  std::vector<json> out;
  std::istringstream in(testing::sql(
      s.db, "SELECT json_extract(envelope, '$.payload') FROM events WHERE type = '" + type + "' ORDER BY cursor;"));
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(json::parse(l));
  }
  return out;
}

// Only events whose id starts with "plan:" and this plan's id count. Statuses the work engine
// publishes, such as queued and working, have ids starting with "work:" and are not included.
std::vector<json> Team::plan_events(const std::string& plan_id) {
  const std::string out = testing::sql(
      s.db, "SELECT json_extract(envelope, '$.payload') FROM events WHERE type = 'plan.updated' AND event_id LIKE 'plan:" +
                plan_id + ":%' ORDER BY cursor;");
  std::vector<json> events;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) events.push_back(json::parse(line));
  }
  return events;
}

Pipeline1Team::Pipeline1Team(const testing::Env& extra) : Team(true, with(standin_path(), extra)) {
  // The second lane is cut before the first is integrated. Set on the
  // project's team: the first start freezes the team's current policies
  // into the plan's snapshot.
  change_team([](json& team) { team["workers"][1]["copies"] = 2; });
}

testing::Env Pipeline1Team::with(testing::Env env, const testing::Env& extra) {
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

// The scope is one folder, so tasks given different folders do not overlap. The file list is
// cleared because README.md would lie outside that scope, and the test command passes in any tree
// that still has the committed README.md.
json Pipeline1Team::task_in(const std::string& id, const std::string& title, const std::string& dir) {
  json t = task(id);
  t["title"] = title;
  t["write_scope"] = {dir};
  t["files"] = json::array();
  t["test_profile"] = "test -f README.md";
  return t;
}

// The snapshot is changed between ready and start, while the plan is not yet running. The path
// workers[#] appends the reviewer after the existing workers, and fix_rounds replaces the team's
// value of 2 for this plan alone.
std::pair<std::string, std::string> Pipeline1Team::start(json tasks, int fix_rounds) {
  answer_brief();
  auto [agent, id] = ready_plan("c1", 1, std::move(tasks));
  // This goes straight into the stored snapshot and not through the team route, so it is written
  // out as a full worker. Its JSON is placed inside a single-quoted SQL string and must not
  // contain a single quote.
  const json reviewer = {{"color", "green"}, {"effort", ""}, {"glyph", 0}, {"handoff_to", {"lead", "developer"}},
                         {"id", "w5"}, {"instructions", ""}, {"instructions_version", 5}, {"model", "m1"},
                         {"name", "Reviewer"}, {"permission", "read_only"}, {"provider", "claude"},
                         {"role", "reviewer"},
                         {"tools", {{"builtin", {"repo_read"}}, {"mcp", "all"}, {"skills", "all"}}}};
  // Reviewers belong to pipeline-1 teams, which no route makes any more:
  // one joins the plan's snapshot. Not being in the project's team, it
  // keeps its frozen policies at the start.
  sql("UPDATE agent_plans SET pipeline = 1, team_snapshot = json_set(json_insert(team_snapshot, "
      "'$.workers[#]', json('" + reviewer.dump() + "')), '$.settings.fix_rounds', " +
      std::to_string(fix_rounds) + ") WHERE id = '" + id + "';");
  auto started = s.call("POST", "/v1/plans/" + id + "/start");
  EXPECT_EQ(started.status, 200) << started.body;
  return {agent, id};
}

// This is only the developer's claim. The file itself has to come from elsewhere, such as the
// files argument of contract.
std::string commit_report(const std::string& file) {
  return fenced({{"commit_message", "Add " + file},
                 {"status", "done"},
                 {"summary", "wrote " + file},
                 {"changed_files", {file}},
                 {"tests_run", json::array()}});
}

const json kReviewAccept = {{"verdict", "accept"}, {"findings", json::array()}, {"checked_acceptance", json::array()}};

const json kReviewBlocker = {{"verdict", "changes_requested"},
                             {"findings",
                              {{{"severity", "blocker"},
                                {"file", "a/one.txt"},
                                {"line", 1},
                                {"message", "wrong text"},
                                {"introduced_by_diff", true}}}},
                             {"checked_acceptance", json::array()}};

}  // namespace morvalix::e2e::plan_team_detail
