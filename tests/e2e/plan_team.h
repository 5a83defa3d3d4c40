// The team of the plan tests: a server, the real runner whose claude is the
// stand-in (tests/support/standin), and a project over a real git repository
// whose team (lead, developer, analyst, QA) all use claude; with the plan
// document helpers the lead's answers are built from.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/scripted_runner.h"
#include "tests/support/server_process.h"
#include "tests/support/standin.h"

namespace morvalix::e2e {

using namespace std::chrono_literals;

namespace plan_team_detail {
using nlohmann::json;
using testing::Process;
using testing::StartedServer;
using testing::TempDir;
using testing::assistant;
using testing::eventually;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

std::string fenced(const json& v);
json task(const std::string& id, const std::string& assignee = "w2");
json plan_doc(json tasks, json decisions = json::array());

extern const std::string kBrief;

void git(const std::string& dir, const std::string& args);

// What a shell command prints on its standard output.
std::string capture(const std::string& cmd);

// A server environment whose PATH finds the claude stand-in first.
testing::Env standin_path();

// A server, a real runner whose claude is the stand-in, and a project over a
// git repository whose team (lead, developer, scout, QA) all use claude.
struct Team {
  TempDir dir;
  std::string repo, standin;
  StartedServer s;
  std::unique_ptr<testing::StandinRunner> runner;
  std::string project;
  testing::Env env;

  // server_env reaches the server's environment (a stand-in first on its PATH).
  explicit Team(bool with_runner = true, testing::Env server_env = {});
  ~Team();

  // Rewrites the project's team through its routes.
  void change_team(const std::function<void(json& team)>& edit);

  void start_runner();
  void stop_runner();
  // The real runner leaves the link to a scripted one that says hello as a
  // signed-in claude with one model; none when it was not welcomed. Another
  // instance than the link's last one takes over from it at once.
  std::unique_ptr<testing::ScriptedRunner> scripted_runner(const std::string& instance = "runner-b");
  std::string runner_log();

  void chat(const std::string& id);

  // POST /v1/threads/{chat}/agent; the reply's body.
  json send(const std::string& chat_id, const std::string& request = "add a --version flag");

  json plan(const std::string& thread);
  // Waits until the thread's plan has `status`; the plan as last read.
  json wait_status(const std::string& thread, const std::string& status, std::chrono::milliseconds limit = 30s);

  // A plan of the chat's new agent thread made ready by the lead's n-th run:
  // (agent thread, plan id).
  std::pair<std::string, std::string> ready_plan(const std::string& chat, int lead_run, json tasks);

  // The first role run from the n-th on that is a lead's (its instructions
  // carry the lead contract) and has no answer yet: a developer run of a plan
  // already in work may have taken a number in between.
  int lead_run(int n);

  // What the stand-in recorded of the n-th role run ("args" or "input").
  std::string role_run(int n, const std::string& what);
  bool role_started(int n);
  // A run takes its number before it writes its input, and one cancelled in
  // between keeps the number with no input: walks over the runs go by the
  // numbers taken, so such a gap does not hide the runs after it.
  bool role_taken(int n);
  // The numbers of the role runs that wrote their input, from the n-th on.
  std::vector<int> started_runs(int n = 1);
  // The text of the n-th role run's user message.
  std::string role_text(int n);
  void answer_role(int n, const std::string& text);
  void answer_brief();

  // The team's analyst clarifies a started plan's tasks before any developer
  // runs: unless a test answers it itself, every analyst run confirms the
  // tasks with these ids and adds nothing.
  void analyst_confirms(const std::vector<std::string>& ids);

  // The k-th run of a contract's role answers `text` (k 0: every run without
  // its own answer); `files` are written into its working folder first.
  void contract(const std::string& marker, int k, const std::string& text,
                const std::map<std::string, std::string>& files = {});
  // The same with the run's whole stream-json answer (tool calls and results
  // before the final message, say).
  void contract_stream(const std::string& marker, int k, const std::string& stream,
                       const std::map<std::string, std::string>& files = {});

  std::string sql(const std::string& query);
  // What a failed wait needs to tell where the work stood: the server's and
  // the runner's logs, the agents started, the runs the server recorded and
  // each plan's work state.
  std::string diagnostics();
  // Each role run so far as "n:contract" (the first contract marker of its
  // instructions; "?" for none) and "+" when it was answered by number.
  std::string role_runs();

  // The role runs whose instructions carry the contract marker, in start order.
  std::vector<int> runs_of(const std::string& marker);
  // Waits for the first role run from the n-th on whose instructions carry
  // the marker; 0 when none came.
  int run_with(const std::string& marker, int n, std::chrono::milliseconds limit = 60s);
  // The JSON packet a role run was sent: the first object of its own text,
  // which follows the runner's last section separator (after the memory
  // block and the context, when the run has them).
  json packet(int n);
  static json first_object(const std::string& text);
  // The team hand-offs as "from>to: summary", in order.
  std::vector<std::string> handoffs();
  json column(const std::string& query);
  // The id of the plan's first worker with the role, as the team check left it.
  std::string worker_id(const std::string& plan_id, const std::string& role);

  // The payloads of the stored events of one type, in order.
  std::vector<json> payloads(const std::string& type);

  // The plan.updated events stored for a plan, as payloads, in order.
  std::vector<json> plan_events(const std::string& plan_id);
};

// A pipeline-1 plan's team: the developer works two lanes at once and a
// reviewer joins the plan's snapshot.
struct Pipeline1Team : Team {
  // extra adds to the server's environment.
  explicit Pipeline1Team(const testing::Env& extra = {});

  static testing::Env with(testing::Env env, const testing::Env& extra);

  // A task writing under its own folder, checked by a command that passes.
  static json task_in(const std::string& id, const std::string& title, const std::string& dir);

  // Readies a plan of `tasks` on chat "c1", turns it into a pipeline-1 plan
  // with a reviewer and starts it: (agent thread, plan id).
  std::pair<std::string, std::string> start(json tasks, int fix_rounds = 2);
};

// A pipeline-1 developer's report of a delivered file.
std::string commit_report(const std::string& file);

extern const json kReviewAccept;
extern const json kReviewBlocker;

}  // namespace plan_team_detail

using plan_team_detail::capture;
using plan_team_detail::commit_report;
using plan_team_detail::fenced;
using plan_team_detail::kReviewAccept;
using plan_team_detail::kReviewBlocker;
using plan_team_detail::Pipeline1Team;
using plan_team_detail::standin_path;
using plan_team_detail::git;
using plan_team_detail::kBrief;
using plan_team_detail::plan_doc;
using plan_team_detail::task;
using plan_team_detail::Team;

}  // namespace morvalix::e2e
