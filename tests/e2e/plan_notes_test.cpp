// Plan notes becoming merged through the real server and runner: a
// pipeline-1 plan is developed, verified and integrated by the stand-in
// team, which leaves one note per task; then its branch reaches main by the
// server's merge, by hand while the server runs (the watcher), or by hand
// while it is down (the start-up check). The project's notes route shows
// what came of it.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>

#include "tests/e2e/helpers.h"
#include "tests/e2e/plan_team.h"

namespace morvalix::e2e {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::write_file;
namespace fs = std::filesystem;

// Takes a plan of one task as far as "verified" and leaves it to the test how the branch then
// reaches main. The helpers look at the outcome from three sides: git in the repository, SQL for
// the branch name, and the plan-notes route, so a test can compare what the route says with what
// git holds.
struct NoteWatch : Pipeline1Team {
  explicit NoteWatch(const testing::Env& extra = {}) : Pipeline1Team(extra) {}

  std::string out(const std::string& args) {
    // The repository path is put in single quotes, but args is pasted in as it stands, so a caller
    // must quote spaces itself, as the merge messages below do. Trailing newlines are cut
    // afterwards, since the result is compared with a commit hash taken from JSON.
    std::string s = capture("git -C '" + repo + "' " + args);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  // A verified plan of one task writing a/one.txt: its id.
  std::string verified() {
    contract("developer.contract.v3", 1, commit_report("a/one.txt"), {{"a/one.txt", "one\n"}});
    contract("reviewer.contract.v4", 0, fenced(kReviewAccept));
    // start gives two ids that are not interchangeable: waiting and reading go by the agent
    // thread, while the plan routes and the tables go by the plan id, which is what this helper
    // hands back.
    auto [agent, id] = start({task_in("T1", "First file", "a")});
    wait_status(agent, "verified", 180s);
    // An EXPECT, because ASSERT macros need a function returning void. The plan is read again here
    // so that one which ended in another status is reported with the diagnostics.
    EXPECT_EQ(plan(agent).value("status", ""), "verified") << diagnostics();
    return id;
  }
  // A test that merges by hand needs the branch's name for git, and takes it from the plan's work
  // row.
  std::string branch(const std::string& plan_id) {
    return sql("SELECT branch FROM agent_plan_work WHERE plan_id = '" + plan_id + "';");
  }

  // The query is appended unchanged, so it must bring its own "?". Any status but 200 records a
  // failure and yields an empty list, which lets a polling caller carry on instead of throwing.
  json notes(const std::string& query = "") {
    auto r = s.call("GET", "/v1/projects/" + project + "/plan-notes" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body).at("notes") : json::array();
  }
  // The one note's merge commit, "" while it is pending.
  std::string merged_at_commit() {
    const json all = notes();
    // Anything but one note comes back as the whole list in angle brackets, "<[]>" for none. That
    // text is not empty, so a wait for a merge commit ends at once, and the comparison with main
    // that follows then prints the notes.
    if (all.size() != 1) return "<" + all.dump() + ">";
    return all[0].at("merged_at_commit").is_null() ? "" : all[0].at("merged_at_commit").get<std::string>();
  }

  // The runner goes first, then the server is asked to end and waited for. The wait matters
  // because restart() opens a new server over the same directory. A failed ASSERT here leaves this
  // helper but not the calling test.
  void stop() {
    stop_runner();
    s.proc->signal(SIGTERM);
    ASSERT_TRUE(s.proc->wait(20s).has_value());
  }
  // The same directory and environment give the new server the old one's data. The runner stays
  // down, so a note marked after this was marked without it. From here on s.proc, and so the log
  // text, belongs to the new process.
  void restart() { s = testing::start_server(MORVALIX_SERVER_BIN, dir, env); }
};

TEST(PlanNotes, TheServersMergeMarksTheNoteAndTheRouteListsIt) {
  NoteWatch t;
  const std::string id = t.verified();
  // Later steps index the list and compare one commit, so the test stops here unless the plan left
  // exactly one note.
  ASSERT_EQ(t.notes().size(), 1u);
  EXPECT_EQ(t.merged_at_commit(), "") << "verified on the plan branch, not yet on main";
  EXPECT_EQ(t.notes("?merged=true"), json::array());
  // Opened before the merge is asked for, so that a reader is already there when the change event
  // is sent.
  Stream stream(t.s);

  auto merged = t.s.call("POST", "/v1/plans/" + id + "/merge");
  ASSERT_EQ(merged.status, 200) << merged.body;
  // The merge call's answer is not taken as proof that the note is marked, so the route is polled
  // for up to 15 seconds.
  ASSERT_TRUE(eventually([&] { return !t.merged_at_commit().empty(); }, 15s)) << t.s.proc->stderr_text();
  // Nothing else commits to main in this test, so its tip is the commit the merge made, and the
  // note has to name that one.
  EXPECT_EQ(t.merged_at_commit(), t.out("rev-parse main"));
  const std::string events = stream.until("\"plan_notes.changed\"");
  // until hands back what it has read even if the text it wanted did not come, so its presence is
  // tested before the event's content.
  ASSERT_NE(events.find("\"plan_notes.changed\""), std::string::npos) << events;
  EXPECT_NE(events.find("\"merged\":true"), std::string::npos) << events;

  // The filter has three values. With its one note merged, the project must list it under "true"
  // and "all" and list nothing under "false", the reverse of what "true" gave before the merge.
  const json listed = t.notes("?merged=true");
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0].at("plan_id"), id);
  EXPECT_EQ(listed[0].at("task_id"), "T1");
  EXPECT_EQ(listed[0].at("changed_files"), json::array({"a/one.txt"}));
  EXPECT_FALSE(listed[0].at("merged_at").is_null());
  EXPECT_EQ(t.notes("?merged=false"), json::array());
  EXPECT_EQ(t.notes("?merged=all").size(), 1u);

  // A value outside those three is refused rather than read as one of them.
  auto bad = t.s.call("GET", "/v1/projects/" + t.project + "/plan-notes?merged=yes");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json::parse(bad.body).at("code"), "invalid_request");
  auto unknown = t.s.call("GET", "/v1/projects/no-such-project/plan-notes");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(json::parse(unknown.body).at("code"), "project_not_found");
  // A project that exists but has no notes answers 200 with an empty list, which sets it apart
  // from the unknown project's 404. The body is compared as text, so the key and the closing
  // newline are part of what is held fixed.
  const std::string other = t.dir.path + "/other";
  std::filesystem::create_directories(other);
  auto created = t.s.call("POST", "/v1/projects", json{{"path", other}, {"provider", "claude"}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  auto empty = t.s.call("GET", "/v1/projects/" + json::parse(created.body).at("id").get<std::string>() + "/plan-notes");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{\"notes\":[]}\n");
}

TEST(PlanNotes, TheWatcherMarksABranchMergedByHand) {
  // The dev instance is what makes the server accept the shortened period. With plan_notes at 1 s
  // the watcher gets several turns within the 15 s wait below; at the usual 120 s the wait would
  // run out first.
  NoteWatch t(testing::Env{{"MORVALIX_INSTANCE", "dev"}, {"MORVALIX_DEV_LOOP_PERIODS", "plan_notes=1s"}});
  const std::string id = t.verified();
  ASSERT_EQ(t.merged_at_commit(), "");
  // --no-ff makes git write a merge commit even where main could simply move forward. Main's tip
  // then differs from the branch's tip, so the comparison below shows that the note names the
  // merge and not the plan's last commit.
  git(t.repo, "merge -q --no-ff -m 'by hand' " + t.branch(id));
  ASSERT_TRUE(eventually([&] { return !t.merged_at_commit().empty(); }, 15s)) << t.s.proc->stderr_text();
  EXPECT_EQ(t.merged_at_commit(), t.out("rev-parse main"));
  // The missing warning shows that the period was taken, so the mark came from a watcher running
  // at the requested pace.
  EXPECT_EQ(t.s.proc->stderr_text().find("loop periods ignored"), std::string::npos);
}

TEST(PlanNotes, TheStartUpCheckMarksABranchMergedWhileTheServerWasDown) {
  // A stable server keeps its 120 s period whatever a test asks for.
  NoteWatch t(testing::Env{{"MORVALIX_DEV_LOOP_PERIODS", "plan_notes=1s"}});
  const std::string id = t.verified();
  ASSERT_EQ(t.merged_at_commit(), "");
  t.stop();
  // Made between stop() and restart(), so no server is running that could see the merge happen.
  git(t.repo, "merge -q --no-ff -m 'while down' " + t.branch(id));
  t.restart();
  // Read once and without polling: the mark must be there as soon as restart() returns. With the
  // period at 120 s, a turn of the watcher would come far too late to explain it.
  EXPECT_EQ(t.merged_at_commit(), t.out("rev-parse main")) << t.s.proc->stderr_text();
  const std::string log = t.s.proc->stderr_text();
  const auto warned = log.find("loop periods ignored outside the dev instance");
  // The second search starts one character past the first hit, so the pair of checks demands the
  // warning exactly once in the restarted server's log.
  ASSERT_NE(warned, std::string::npos) << log;
  EXPECT_EQ(log.find("loop periods ignored outside the dev instance", warned + 1), std::string::npos) << log;
}

// Built on Team directly and not on Pipeline1Team, so its plans go through developer and QA
// contracts instead of a reviewer's.
struct Taught : Team {
  Taught() : Team(true, standin_path()) {}
  json memories() {
    auto r = s.call("GET", "/v1/memories?project_id=" + project);
    EXPECT_EQ(r.status, 200) << r.body;
    // An empty list on failure keeps the loops over it, and the polling around them, running while
    // the failed EXPECT is on record.
    return r.status == 200 ? json::parse(r.body).at("memories") : json::array();
  }
};

TEST(PlanNotes, AMergedPipelineTwoPlanTeachesItsChecksAndItsCorrectedFailure) {
  Taught t;
  // Three passed checks, of which the learnt text further down keeps two: `git status` is left
  // out, and `CI=1 make build` comes before `npm test` although it was reported last.
  const json checks = {{{"command", "npm test"}, {"exit_code", 0}, {"result", "passed"}},
                       {{"command", "git status"}, {"exit_code", 0}, {"result", "passed"}},
                       {{"command", "CI=1 make build"}, {"exit_code", 0}, {"result", "passed"}}};
  t.contract("developer.contract.v5", 0, fenced({{"status", "done"}, {"summary", "wrote README.md"},
                                                 {"changed_files", {"README.md"}}, {"tests_run", json::array()}}),
             {{"README.md", "# tool\nversion\n"}});
  // The QA answers are numbered by run. The first fails the task and routes it back to the
  // developer, the second passes the corrected work, and the third passes the plan as a whole.
  // Without the first there would be no failure to learn from.
  t.contract("qa.contract.v5", 1,
             fenced({{"verdict", "fail"},
                     {"route", {{"to", "developer"}, {"brief", "the cache test fails"}}},
                     {"summary", "flaky test in cache layer"}}));
  t.contract("qa.contract.v5", 2, fenced({{"verdict", "pass"}, {"summary", "prints it"}, {"checks", checks}}));
  t.contract("qa.contract.v5", 3, fenced({{"verdict", "pass"}, {"summary", "the plan works"}, {"checks", checks}}));
  t.answer_brief();
  json only = task("T1");
  only["write_scope"] = {"README.md"};
  auto [agent, id] = t.ready_plan("c1", 1, {only});
  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + id + "/start").status, 200);
  t.wait_status(agent, "verified", 120s);
  ASSERT_EQ(t.plan(agent).value("status", ""), "verified") << t.diagnostics();
  // The failed QA attempt's run, as the task's history kept it.
  const std::string failed_run = testing::sql(
      t.s.db, "SELECT json_extract(snapshot, '$.evidence.qa.run_id') FROM agent_task_history WHERE plan_id = '" + id +
                  "' AND json_extract(snapshot, '$.evidence.qa.verdict') = 'fail' ORDER BY id DESC LIMIT 1;");
  // An empty id must stop the test here: the last comparison reads source_run_id with "" as its
  // default, so a lesson without a source would otherwise match it.
  ASSERT_FALSE(failed_run.empty());

  Stream stream(t.s);
  auto merged = t.s.call("POST", "/v1/plans/" + id + "/merge");
  ASSERT_EQ(merged.status, 200) << merged.body;
  // The records learnt on the merge's write announce themselves as automatic.
  const std::string events = stream.until("\"source\":\"auto\"");
  const auto at = events.find("\"memory.changed\"");
  ASSERT_NE(at, std::string::npos) << events;
  // Cuts out the one line that starts at the first memory.changed, so that "auto" has to stand in
  // that event and not in a later one. If the text read so far ends before the newline, find gives
  // npos and substr simply takes the rest.
  EXPECT_NE(events.substr(at, events.find('\n', at) - at).find("\"source\":\"auto\""), std::string::npos) << events;
  json procedure, lesson;
  ASSERT_TRUE(eventually([&] {
    for (const auto& m : t.memories()) {
      // Both records have the kind "procedure", so their text tells them apart: the one built from
      // the checks opens with "Bu projede", and whatever else is found is taken as the lesson. The
      // wait ends when both have been seen.
      if (m.value("kind", "") != "procedure") continue;
      if (m.value("text", "").starts_with("Bu projede")) procedure = m;
      else lesson = m;
    }
    return !procedure.is_null() && !lesson.is_null();
  }, 20s)) << t.memories().dump() << t.diagnostics();
  EXPECT_EQ(procedure.value("text", ""), "Bu projede doğrulama: `CI=1 make build`, `npm test`");
  EXPECT_EQ(procedure.value("status", ""), "auto");
  // The lesson's text is the failed QA run's summary, not the brief it sent to the developer, and
  // its source is that same run.
  EXPECT_EQ(lesson.value("text", ""), "flaky test in cache layer");
  EXPECT_EQ(lesson.value("stated_by", ""), "assistant");
  EXPECT_EQ(lesson.value("source_run_id", ""), failed_run);
}

// Two notes of one merged plan whose QA ran the same check teach one
// procedure, reinforced by the second; once the user confirms it, a later
// plan whose QA ran another check proposes that one beside it. Neither plan
// had a failed QA attempt, so neither teaches a lesson.
TEST(PlanNotes, TheSameChecksReinforceOneProcedureAndOtherChecksAreProposedBesideAConfirmedOne) {
  Taught t;
  auto passed = [](const std::string& command) {
    return fenced({{"verdict", "pass"},
                   {"summary", "works"},
                   {"checks", {{{"command", command}, {"exit_code", 0}, {"result", "passed"}}}}});
  };
  int k = 0;
  for (const std::string file : {"a/one.txt", "b/two.txt", "c/three.txt"}) {
    // ++k gives developer runs 1, 2 and 3 a file each. The first plan's two tasks use up runs 1
    // and 2, and the third answer is left for the second plan.
    t.contract("developer.contract.v5", ++k,
               fenced({{"status", "done"}, {"summary", "wrote " + file}, {"changed_files", {file}},
                       {"tests_run", json::array()}}),
               {{file, file + "\n"}});
  }
  auto in = [](const std::string& id, const std::string& dir, json depends_on = json::array()) {
    // Starts from the shared task and replaces what ties it to particular files, so a task is
    // described by its directory and its dependencies.
    json t = task(id);
    t["write_scope"] = {dir};
    t["files"] = json::array();
    t["depends_on"] = std::move(depends_on);
    return t;
  };
  auto procedures = [&] {
    std::vector<json> out;
    for (const auto& m : t.memories()) {
      if (m.value("kind", "") == "procedure") out.push_back(m);
    }
    return out;
  };
  // Runs a ready plan to its merge.
  auto merged = [&](const std::string& agent, const std::string& id) {
    // The lambda returns nothing, which is what permits ASSERT inside it. A failure leaves the
    // lambda while the test goes on, and the waits that follow would then report it too.
    ASSERT_EQ(t.s.call("POST", "/v1/plans/" + id + "/start").status, 200);
    t.wait_status(agent, "verified", 180s);
    ASSERT_EQ(t.plan(agent).value("status", ""), "verified") << t.diagnostics();
    auto r = t.s.call("POST", "/v1/plans/" + id + "/merge");
    ASSERT_EQ(r.status, 200) << r.body;
  };

  t.contract("qa.contract.v5", 0, passed("npm test"));
  t.answer_brief();
  // T2 depends on T1, so the two developer runs come in a fixed order and answer 1, for a/one.txt,
  // meets the task whose scope is "a".
  const auto [agent, first] = t.ready_plan("c1", 1, {in("T1", "a"), in("T2", "b", {"T1"})});
  merged(agent, first);
  const std::string npm = "Bu projede doğrulama: `npm test`";
  json learnt;
  ASSERT_TRUE(eventually([&] {
    const auto all = procedures();
    // Set anew on each poll, so a stale record is not kept. The fallback is an empty object and
    // not null, because value() throws on a null.
    learnt = all.size() == 1 ? all[0] : json::object();
    // Two notes bring the count to 1, not 2: the first creates the procedure and the second
    // reinforces it.
    return learnt.value("reinforced_count", 0) == 1;
  }, 20s)) << json(procedures()).dump() << t.diagnostics();
  EXPECT_EQ(learnt.value("text", ""), npm);
  EXPECT_EQ(learnt.value("status", ""), "auto");
  // Confirming turns the record from "auto" into "verified", the state the second plan has to find
  // and leave as it is.
  auto confirmed = t.s.call("PATCH", "/v1/memories/" + learnt.value("id", ""), json{{"confirm", true}}.dump());
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;

  // Replaces the QA answer of the first plan, so the second plan's QA reports another command.
  t.contract("qa.contract.v5", 0, passed("make check"));
  int next = 1;
  while (t.role_started(next)) ++next;
  t.chat("c2");
  // The lead's answer is filed under a run number, so the count above steps past the runs already
  // started and next is the first free one.
  const auto [agent2, second] = t.ready_plan("c2", next, {in("T1", "c")});
  merged(agent2, second);
  std::map<std::string, std::string> by_text;
  ASSERT_TRUE(eventually([&] {
    by_text.clear();
    // Keyed by text, so the size counts different procedures, and cleared first so that it
    // reflects a single reading.
    for (const auto& m : procedures()) by_text[m.value("text", "")] = m.value("status", "");
    return by_text.size() == 2;
  }, 20s)) << json(procedures()).dump() << t.diagnostics();
  EXPECT_EQ(by_text[npm], "verified");
  EXPECT_EQ(by_text["Bu projede doğrulama: `make check`"], "proposed") << json(procedures()).dump();
}

// A project whose src/app.js a first plan rewrites and merges.
struct AppPlans : Team {
  explicit AppPlans(const testing::Env& extra = {}) : Team(true, Pipeline1Team::with(standin_path(), extra)) {}

  // Both plans of a test use this task under the same id, T1, and differ in its title, which is
  // how the prompts below can be seen to name the earlier work.
  static json app_task(const std::string& title) {
    json t = task("T1");
    t["title"] = title;
    t["goal"] = "print the app version from src/app.js";
    t["files"] = {{{"path", "src/app.js"}}};
    t["write_scope"] = {"src"};
    return t;
  }

  // The first plan, verified and merged: its id and its one note.
  std::pair<std::string, json> merged_first() {
    // The file is committed before the plan begins, so the developer's work is a change to a file
    // that main already has.
    fs::create_directories(repo + "/src");
    write_file(repo + "/src/app.js", "function version() {}\n");
    git(repo, "add src/app.js");
    git(repo, "commit -q -m app");
    contract("developer.contract.v5", 1,
             fenced({{"status", "done"}, {"summary", "the app prints its version"},
                     {"changed_files", {"src/app.js"}}, {"tests_run", json::array()}}),
             {{"src/app.js", "function version() { return '1'; }\n"}});
    contract("qa.contract.v5", 0, fenced({{"verdict", "pass"}, {"summary", "prints it"}}));
    answer_brief();
    auto [agent, id] = ready_plan("c1", 1, {app_task("Write the app")});
    EXPECT_EQ(s.call("POST", "/v1/plans/" + id + "/start").status, 200);
    wait_status(agent, "verified", 120s);
    EXPECT_EQ(plan(agent).value("status", ""), "verified") << diagnostics();
    auto merged = s.call("POST", "/v1/plans/" + id + "/merge");
    EXPECT_EQ(merged.status, 200) << merged.body;
    const std::string route = "/v1/projects/" + project + "/plan-notes?merged=true";
    json notes;
    // The route is asked for merged notes, so one entry already means that the merge was noticed.
    // Until a reading succeeds notes is null, whose size is 0.
    EXPECT_TRUE(eventually([&] {
      auto r = s.call("GET", route);
      if (r.status == 200) notes = json::parse(r.body).at("notes");
      return notes.size() == 1;
    }, 15s)) << s.proc->stderr_text();
    // Without exactly one note the second value is null, which callers must test with is_object()
    // before they use it.
    return {id, notes.size() == 1 ? notes[0] : json()};
  }
};

// A second plan whose brief and task name the file the first plan merged,
// and a chat run asking about it, are shown the merged work.
TEST(PlanNotes, ALaterPlanAndAChatSeeTheMergedPlansWork) {
  AppPlans t;
  const auto [first, note] = t.merged_first();
  ASSERT_TRUE(note.is_object()) << t.diagnostics();
  const std::string note_id = note.at("id").dump();

  // A chat run asking about the file.
  t.chat("c2");
  const std::string question = "how does src/app.js print the version now?";
  auto run = t.s.call("POST", "/v1/runs",
                      json{{"client_request_id", "ask-1"}, {"thread_id", "c2"}, {"provider", "claude"},
                           {"text", question}}.dump());
  ASSERT_EQ(run.status, 202) << run.body;
  int chat_run = 0;
  ASSERT_TRUE(eventually([&] {
    // Runs of different kinds share one numbering, so the chat's run is found by the question in
    // its input. Numbers start at 1, which leaves 0 free to mean not found.
    for (int k : t.started_runs()) {
      if (t.role_run(k, "input").find("src/app.js print the version now") != std::string::npos) chat_run = k;
    }
    return chat_run != 0;
  })) << t.diagnostics();
  const std::string chat_input = t.role_run(chat_run, "input");
  t.answer_role(chat_run, "Done.");
  EXPECT_NE(chat_input.find("Implemented in main"), std::string::npos) << chat_input;
  // The semicolon ends the number, so that note 1 is not mistaken for note 12.
  EXPECT_NE(chat_input.find("[note " + note_id + ";"), std::string::npos) << chat_input;

  // The second plan: its brief and its task name the file.
  int next = 1;
  while (t.role_started(next)) ++next;
  write_file(t.standin + "/brief",
             testing::assistant(json{{"goal", {{"text", "Print the version from src/app.js"}, {"sources", {"request"}}}},
                                     {"decisions", json::array()},
                                     {"out_of_scope", json::array()},
                                     {"open_questions", json::array()}}
                                    .dump()));
  t.chat("c3");
  t.analyst_confirms({"T1"});
  auto sent = t.send("c3", "print the version from src/app.js");
  ASSERT_TRUE(sent.contains("plan")) << sent.dump();
  const std::string agent = sent.at("thread").at("id"), second = sent.at("plan").at("id");
  t.wait_status(agent, "brief_ready");
  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + second + "/explore").status, 200);
  // The search begins at the first number not in use before this plan, which keeps the earlier
  // lead's run out of it.
  const int explore = t.lead_run(next);
  const std::string lead_input = t.role_run(explore, "input");
  const auto files = lead_input.find("Recently changed files");
  ASSERT_NE(files, std::string::npos) << lead_input;
  // Searched from the heading onwards, so the line that pairs the file with the first plan's task
  // title must stand below it.
  EXPECT_NE(lead_input.find("- src/app.js → Write the app", files), std::string::npos) << lead_input;

  // Number 2, because the first plan used developer run 1. It is in place before the plan starts,
  // so the run finds its answer waiting.
  t.contract("developer.contract.v5", 2,
             fenced({{"status", "done"}, {"summary", "prints it twice"},
                     {"changed_files", {"src/app.js"}}, {"tests_run", json::array()}}),
             {{"src/app.js", "function version() { return '2'; }\n"}});
  t.answer_role(explore, fenced(plan_doc({AppPlans::app_task("Print the version")})));
  t.wait_status(agent, "ready");
  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + second + "/start").status, 200);
  // Looking past the explore run skips the first plan's developer, who ran under the same
  // contract. A result of 0 means that no such run was found.
  const int developer = t.run_with("developer.contract.v5", explore + 1);
  ASSERT_NE(developer, 0);
  const std::string dev_input = t.role_run(developer, "input");
  const auto implemented = dev_input.find("Implemented in main");
  ASSERT_NE(implemented, std::string::npos) << dev_input;
  EXPECT_NE(dev_input.find("- Write the app: ", implemented), std::string::npos) << dev_input;
  EXPECT_NE(dev_input.find("[note " + note_id + "; plan " + first + "; task T1;", implemented), std::string::npos)
      << dev_input;
  std::string dev_run;
  ASSERT_TRUE(eventually([&] {
    // A run's task_id joins plan and task, "<plan>:T1", and the lowest rowid is the task's first
    // run, the developer's.
    dev_run = t.sql("SELECT id FROM runs WHERE task_id = '" + second + ":T1' ORDER BY rowid LIMIT 1;");
    while (!dev_run.empty() && dev_run.back() == '\n') dev_run.pop_back();
    return !dev_run.empty();
  }));
  // A payload without memory gives the text "null", and the last argument makes parse return a
  // discarded value instead of throwing. Either way the is_object check below fails with a
  // readable message.
  const json manifest = json::parse(t.sql("SELECT coalesce(json_extract(envelope, '$.payload.memory'), 'null') FROM "
                                          "events WHERE run_id = '" + dev_run + "' AND type = 'run.accepted';"),
                                    nullptr, false);
  ASSERT_TRUE(manifest.is_object()) << manifest.dump();
  EXPECT_EQ(manifest.at("reasons").value("note:" + note_id, ""), "merged_note") << manifest.dump();
}

// With automatic memory on, the merged task is digested into one memory
// question within a team-memory pass; the fact its answer proposes is kept
// and the capture job is done.
TEST(PlanNotes, ATeamPassDigestsTheMergedTask) {
  AppPlans t(testing::Env{{"MORVALIX_INSTANCE", "dev"}, {"MORVALIX_DEV_LOOP_PERIODS", "team_memory=1s"}});
  // Switched on before the first plan is merged, so the merge happens with automatic memory
  // already active.
  auto on = t.s.call("PUT", "/v1/settings/memory", json{{"auto", true}, {"budget_chars", 12000}}.dump());
  ASSERT_EQ(on.status, 200) << on.body;
  const auto [first, note] = t.merged_first();
  ASSERT_TRUE(note.is_object()) << t.diagnostics();

  // The memory questions that digest a merged task (a chat capture may ask its own).
  auto team_questions = [&] {
    std::vector<int> out;
    // Walks the numbered folders from 1 to the first one without an input, and starts over at each
    // call, so questions asked in the meantime are picked up.
    for (int k = 1; fs::exists(t.standin + "/memory-runs/" + std::to_string(k) + "/input"); ++k) {
      const std::string input = testing::read_file(t.standin + "/memory-runs/" + std::to_string(k) + "/input");
      if (testing::message_text(input).find("Merged team task") != std::string::npos) out.push_back(k);
    }
    return out;
  };
  ASSERT_TRUE(eventually([&] { return !team_questions().empty(); }, 30s)) << t.diagnostics();
  const int n = team_questions().front();
  const std::string question =
      testing::message_text(testing::read_file(t.standin + "/memory-runs/" + std::to_string(n) + "/input"));
  EXPECT_NE(question.find("Merged team task \"Write the app\"."), std::string::npos) << question;
  EXPECT_NE(question.find("the app prints its version"), std::string::npos) << question;
  const std::string fact = "The app prints its version from src/app.js";
  // The file's name is the question's own number, which ties the answer to it. The JSON follows a
  // line of prose and has to be found behind it, and the quote repeats words that the question
  // contains.
  write_file(t.standin + "/memory/" + std::to_string(n),
             testing::assistant("Here you go:\n" + json{{"items", {{{"op", "add"},
                                                                       {"kind", "fact"},
                                                                       {"text", fact},
                                                                       {"scope", "project"},
                                                                       {"from", "assistant"},
                                                                       {"quote", "the app prints its version"}}}}}
                                                      .dump()));
  json stored;
  ASSERT_TRUE(eventually([&] {
    auto r = t.s.call("GET", "/v1/memories?project_id=" + t.project);
    if (r.status != 200) return false;
    const json page = json::parse(r.body);
    for (const auto& m : page.at("memories")) {
      if (m.value("text", "") == fact) stored = m;
    }
    return stored.is_object();
  }, 20s)) << t.diagnostics();
  // A window capture keeps what it learns as automatic.
  EXPECT_EQ(stored.value("status", ""), "auto") << stored.dump();
  json captures;
  EXPECT_TRUE(eventually([&] {
    auto r = t.s.call("GET", "/v1/memory/captures?project_id=" + t.project);
    if (r.status != 200) return false;
    captures = json::parse(r.body).at("captures");
    // An empty list means that no capture is left waiting for the project.
    return captures.empty();
  }, 15s)) << captures.dump();
  // Counted after the captures are gone, with the pass set to run every second, so a repeated
  // digest has had a chance to show.
  EXPECT_EQ(team_questions().size(), 1u) << "the task is digested once";
}

}  // namespace
}  // namespace morvalix::e2e
