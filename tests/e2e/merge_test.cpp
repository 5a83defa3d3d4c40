// Merging a verified plan into the user's own checkout through the real
// server: the check, a merge that keeps what the user staged, a conflict and
// a held index lock that change nothing, and the clean-up of the plan's trees
// afterwards. Every plan is verified by its team for real: a pipeline-1 plan
// through review, to be merged by the user; a pipeline-2 plan through QA,
// merged on its own, whose conflict with the user's branch goes back to the
// team, or merged by the user's own git while it waits, which the plan-note
// watcher notices.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/e2e/helpers.h"
#include "tests/e2e/plan_team.h"
#include "tests/support/programs.h"

namespace morvalix::e2e {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::write_file;
namespace fs = std::filesystem;

std::string run(const std::string& cmd) {
  std::string out = capture(cmd);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string in(const std::string& repo, const std::string& args) { return run("git -C '" + repo + "' " + args); }

// Every file of the object store, so a check that wrote one shows.
std::size_t objects(const std::string& repo) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(repo + "/.git/objects")) n += e.is_regular_file() ? 1 : 0;
  return n;
}

const std::string kFlag = "# tool\n--version prints it\n";

std::string dev_report(const std::string& file) {
  return fenced({{"status", "done"}, {"summary", "wrote " + file}, {"changed_files", {file}}, {"tests_run", json::array()}});
}
const std::string kPass = fenced({{"verdict", "pass"}, {"summary", "prints it"}});

struct Merging : Team {
  explicit Merging(const std::string& tmp, testing::Env extra = {}) : Team(true, with_tmp(tmp, std::move(extra))) {}
  static testing::Env with_tmp(const std::string& tmp, testing::Env env) {
    env["TMPDIR"] = tmp;
    for (const auto& [k, v] : standin_path()) {
      if (!env.contains(k)) env[k] = v;
    }
    return env;
  }

  // A pipeline-2 plan of chat "c1" whose task writes `content` to `file`,
  // started and run by the team: its developer delivers, QA passes the task
  // and, in the final round, waits until before_final has run. `lead_run` is
  // the lead's run that explores it. (agent thread, plan id).
  std::pair<std::string, std::string> verified_plan(const std::function<void(const std::string& id)>& before_final,
                                                    const std::string& file = "README.md",
                                                    const std::string& content = kFlag, int lead_run = 1,
                                                    const std::string& task_id = "T1") {
    const std::string dev_marker = "developer.contract.v5", qa_marker = "qa.contract.v5";
    fs::remove_all(standin + "/contract/" + dev_marker + "/any.files");
    contract(dev_marker, 0, dev_report(file), {{file, content}});
    // QA passes each task at once; the final round is answered below.
    const int seen_qa = static_cast<int>(runs_of(qa_marker).size());
    contract(qa_marker, seen_qa + 1, kPass);
    answer_brief();
    json only = task(task_id);
    // The lead names only files the base commit has.
    only["files"] = fs::exists(repo + "/" + file) ? json{{{"path", file}}} : json::array();
    only["write_scope"] = {file};
    auto [agent, id] = ready_plan("c1", lead_run, {only});
    EXPECT_EQ(s.call("POST", "/v1/plans/" + id + "/start").status, 200);
    int final_qa = 0;
    EXPECT_TRUE(eventually([&] {
      for (int k : runs_of(qa_marker)) {
        if (!fs::exists(standin + "/role/" + std::to_string(k)) && packet(k).value("phase", "") == "final") {
          final_qa = k;
        }
      }
      return final_qa > 0;
    }, 120s)) << json(handoffs()).dump() << diagnostics();
    if (final_qa == 0) return {agent, id};
    before_final(id);
    answer_role(final_qa, kPass);
    return {agent, id};
  }

  std::string work(const std::string& plan_id, const std::string& column) {
    return testing::sql(s.db, "SELECT " + column + " FROM agent_plan_work WHERE plan_id = '" + plan_id + "';");
  }

  void restart() {
    s.proc->signal(SIGTERM);
    ASSERT_TRUE(s.proc->wait(20s).has_value());
    s = testing::start_server(MORVALIX_SERVER_BIN, dir, env);
  }
};

// A pipeline-1 team (merged by hand) with its temporary folder set.
struct ManualMerging : Pipeline1Team {
  explicit ManualMerging(const std::string& tmp) : Pipeline1Team({{"TMPDIR", tmp}}) {}
};

TEST(Merge, CheckThenMergeIntoTheUsersCheckout) {
  testing::TempDir tmp;
  ManualMerging t(tmp.path);
  // The task changes README.md, which the reviewer accepts.
  t.contract("developer.contract.v3", 0, commit_report("README.md"), {{"README.md", kFlag}});
  t.contract("reviewer.contract.v4", 0, fenced(kReviewAccept));
  json only = task("T1");
  only["test_profile"] = "test -f README.md";
  auto [agent, id] = t.start({only});
  t.wait_status(agent, "working");

  // A plan in work cannot be merged yet; the check says so without an error.
  auto early = t.s.call("GET", "/v1/plans/" + id + "/merge-check");
  ASSERT_EQ(early.status, 200) << early.body;
  EXPECT_EQ(early.body, R"({"ok":false,"reason":"plan_not_verified"})" "\n");

  t.wait_status(agent, "verified", 120s);
  ASSERT_EQ(t.plan(agent).value("status", ""), "verified") << t.diagnostics();
  const std::string plan_branch = in(t.repo, "for-each-ref --format='%(refname:short)' 'refs/heads/agent/*'");
  ASSERT_FALSE(plan_branch.empty());

  // The user changed the file the merge changes: dirty, nothing written.
  write_file(t.repo + "/README.md", "# tool\nmine\n");
  const std::size_t before = objects(t.repo);
  auto dirty = t.s.call("GET", "/v1/plans/" + id + "/merge-check");
  ASSERT_EQ(dirty.status, 200) << dirty.body;
  EXPECT_EQ(dirty.body, R"({"ok":false,"reason":"checkout_dirty","detail":{"files":["README.md"]},"branch":"main"})"
                        "\n");
  EXPECT_EQ(objects(t.repo), before);
  for (const auto& e : fs::directory_iterator(tmp.path)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("tarnevo-merge-check-")) << e.path();
  }
  git(t.repo, "checkout -- README.md");

  // A conflicting commit of the user's: refused with the files, nothing changed.
  write_file(t.repo + "/README.md", "# tool\nother\n");
  git(t.repo, "commit -q -am 'user change'");
  const std::string user_head = in(t.repo, "rev-parse HEAD");
  auto conflict = t.s.call("POST", "/v1/plans/" + id + "/merge");
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body, R"({"code":"merge_conflict","detail":{"files":["README.md"]}})" "\n");
  EXPECT_EQ(in(t.repo, "rev-parse HEAD"), user_head);
  git(t.repo, "reset -q --hard HEAD~1");

  // A file the user staged, and another git process holding the index lock:
  // the merge fails and HEAD and the index stay as they were.
  write_file(t.repo + "/notes.txt", "my notes\n");
  git(t.repo, "add notes.txt");
  write_file(t.repo + "/.git/index.lock", "");
  const std::string head = in(t.repo, "rev-parse HEAD");
  const std::string index = testing::read_file(t.repo + "/.git/index");
  auto locked = t.s.call("POST", "/v1/plans/" + id + "/merge");
  EXPECT_EQ(locked.status, 500);
  EXPECT_EQ(json::parse(locked.body).value("code", ""), "merge_failed") << locked.body;
  EXPECT_EQ(in(t.repo, "rev-parse HEAD"), head);
  EXPECT_EQ(testing::read_file(t.repo + "/.git/index"), index);
  fs::remove(t.repo + "/.git/index.lock");

  // The merge: a merge commit with two parents, the staged file still staged
  // and not part of it, the merge recorded on the plan.
  auto merged = t.s.call("POST", "/v1/plans/" + id + "/merge");
  ASSERT_EQ(merged.status, 200) << merged.body << t.s.proc->stderr_text();
  const json body = json::parse(merged.body);
  const json record = body.at("plan").at("work").at("merged");
  EXPECT_EQ(record.at("commit"), in(t.repo, "rev-parse HEAD"));
  EXPECT_TRUE(record.contains("at"));
  EXPECT_EQ(in(t.repo, "rev-list --parents -n 1 HEAD"), in(t.repo, "rev-parse HEAD") + " " + head + " " +
                                                            in(t.repo, "rev-parse refs/heads/" + plan_branch));
  EXPECT_EQ(in(t.repo, "diff --cached --name-only HEAD"), "notes.txt");
  EXPECT_EQ(in(t.repo, "diff --name-only HEAD^1 HEAD"), "README.md");
  EXPECT_EQ(testing::read_file(t.repo + "/README.md"), "# tool\n--version prints it\n");

  // Once merged, never again; the trees and branches of the plan go.
  auto again = t.s.call("POST", "/v1/plans/" + id + "/merge");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"code":"already_merged","detail":null})" "\n");
  auto check = t.s.call("GET", "/v1/plans/" + id + "/merge-check");
  EXPECT_EQ(check.body, R"({"ok":false,"reason":"already_merged"})" "\n");
  EXPECT_TRUE(eventually([&] { return in(t.repo, "worktree list --porcelain").find(id) == std::string::npos; }))
      << in(t.repo, "worktree list --porcelain") << t.s.proc->stderr_text();
  EXPECT_TRUE(eventually([&] { return in(t.repo, "branch --list 'agent/*'").empty(); }))
      << in(t.repo, "branch --list 'agent/*'");
  EXPECT_EQ(in(t.repo, "diff --cached --name-only HEAD"), "notes.txt");
}

// The plan is verified while the user's checkout has README.md changed: it
// waits, says why once, and merges when asked after the user cleaned up; a
// held index lock fails that merge, which waits again, and changes nothing.
TEST(Merge, PipelineTwoWaitsForACleanCheckout) {
  testing::TempDir tmp;
  Merging t(tmp.path);
  auto [agent, id] = t.verified_plan([&](const std::string&) { write_file(t.repo + "/README.md", "# tool\nmine\n"); });
  const json waiting_state = json::parse(R"({"status":"waiting","reason":"checkout_dirty","files":["README.md"]})");
  json plan;
  ASSERT_TRUE(eventually([&] {
    plan = t.plan(agent);
    return plan.value("work", json::object()).value("merge", json()) == waiting_state;
  }, 60s)) << plan.dump() << t.diagnostics();
  EXPECT_EQ(plan.at("status"), "verified");
  EXPECT_FALSE(plan.at("work").contains("merged"));
  // Said once: asked again while it still waits, the plan announces
  // nothing new.
  auto updates = [&] {
    return testing::sql(t.s.db, "SELECT count(*) FROM events WHERE type = 'plan.updated' AND "
                                "json_extract(envelope, '$.payload.plan_id') = '" + id + "';");
  };
  const std::string said = updates();
  auto again = t.s.call("POST", "/v1/plans/" + id + "/merge");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(json::parse(again.body).at("plan").at("work").at("merge"), waiting_state) << again.body;
  EXPECT_EQ(updates(), said);

  // The user cleaned up and staged a file of their own, and another git
  // process holds the index lock.
  git(t.repo, "checkout -- README.md");
  write_file(t.repo + "/notes.txt", "my notes\n");
  git(t.repo, "add notes.txt");
  write_file(t.repo + "/.git/index.lock", "");
  const std::string head = in(t.repo, "rev-parse HEAD");
  const std::string index = testing::read_file(t.repo + "/.git/index");
  // A verified pipeline-2 plan's merge that fails waits and is retried:
  // the route answers with the waiting plan, and nothing changed. While the
  // plan's own work still holds its claim (its memory is being captured on a
  // loaded machine) the merge is only deferred and the plan still shows the
  // last reason, so the request is repeated until it was tried.
  const json failed = json::parse(R"({"status":"waiting","reason":"merge_failed"})");
  testing::Response locked;
  EXPECT_TRUE(eventually([&] {
    locked = t.s.call("POST", "/v1/plans/" + id + "/merge");
    return locked.status != 200 || json::parse(locked.body).at("plan").at("work").at("merge") == failed;
  }, 30s)) << locked.body;
  ASSERT_EQ(locked.status, 200) << locked.body;
  EXPECT_EQ(json::parse(locked.body).at("plan").at("work").at("merge"), failed) << locked.body;
  EXPECT_EQ(in(t.repo, "rev-parse HEAD"), head);
  EXPECT_EQ(testing::read_file(t.repo + "/.git/index"), index);
  fs::remove(t.repo + "/.git/index.lock");

  // Asked again once nothing is in its way: merged, the staged file still
  // staged and not part of it.
  auto merged = t.s.call("POST", "/v1/plans/" + id + "/merge");
  ASSERT_EQ(merged.status, 200) << merged.body;
  const json work = json::parse(merged.body).at("plan").at("work");
  ASSERT_TRUE(work.contains("merged")) << merged.body << t.diagnostics();
  EXPECT_EQ(work.at("merged").at("commit"), in(t.repo, "rev-parse HEAD"));
  EXPECT_FALSE(work.contains("merge"));
  EXPECT_EQ(testing::read_file(t.repo + "/README.md"), kFlag);
  EXPECT_EQ(in(t.repo, "diff --cached --name-only HEAD"), "notes.txt");
  EXPECT_EQ(in(t.repo, "rev-parse HEAD^1"), head);
}

// The plan is verified while the user's checkout has README.md changed, so
// its merge waits; the user sets the change aside and merges the plan branch
// with git. The plan-note watcher marks the plan's note merged at that
// commit within one of its periods, while the server's own merge still
// waits for its retry.
TEST(Merge, ANoteOfAPlanWaitingOnADirtyCheckoutIsMarkedWithinOneWatcherTickOnceMergedByHand) {
  constexpr auto kTick = 3s;
  testing::TempDir tmp;
  Merging t(tmp.path, {{"MORVALIX_INSTANCE", "dev"}, {"MORVALIX_DEV_LOOP_PERIODS", "plan_notes=3s"}});
  auto [agent, id] = t.verified_plan([&](const std::string&) { write_file(t.repo + "/README.md", "# tool\nmine\n"); });
  const json waiting = json::parse(R"({"status":"waiting","reason":"checkout_dirty","files":["README.md"]})");
  ASSERT_TRUE(eventually([&] { return t.plan(agent).value("work", json::object()).value("merge", json()) == waiting; },
                         60s))
      << t.plan(agent).dump() << t.diagnostics();
  auto notes = [&] {
    auto r = t.s.call("GET", "/v1/projects/" + t.project + "/plan-notes");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body).at("notes") : json::array();
  };
  json listed = notes();
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_TRUE(listed[0].at("merged_at_commit").is_null()) << listed.dump();

  Stream stream(t.s);
  git(t.repo, "stash -q");
  git(t.repo, "merge -q --no-ff -m 'by hand' " + t.work(id, "branch"));
  const std::string tip = in(t.repo, "rev-parse main");
  ASSERT_TRUE(eventually([&] {
    listed = notes();
    return listed.size() == 1 && !listed[0].at("merged_at_commit").is_null();
  }, kTick + 5s)) << listed.dump() << t.s.proc->stderr_text();
  EXPECT_EQ(listed[0].at("merged_at_commit"), tip);
  EXPECT_EQ(listed[0].at("plan_id"), id);
  const std::string events = stream.until("\"plan_notes.changed\"");
  EXPECT_NE(events.find("\"plan_notes.changed\""), std::string::npos) << events;
  // The note was the watcher's doing: the plan's merge has not run since.
  const json work = t.plan(agent).at("work");
  EXPECT_EQ(work.value("merge", json()), waiting) << work.dump();
  EXPECT_FALSE(work.contains("merged")) << work.dump();
}

// The user commits a README.md change of their own while the plan's
// developer works on it: the verified plan cannot be merged, goes back to
// work blocked on the conflict with main's head as its base, the lead routes
// it to the developer, whose fix lane holds the checkout's change; once the
// conflict is resolved and QA passes, the plan is verified and merged.
TEST(Merge, AConflictWithTheUsersBranchGoesBackToTheTeam) {
  testing::TempDir tmp;
  Merging t(tmp.path);
  // QA passes everything; the developer's runs are answered here.
  t.contract("qa.contract.v5", 0, kPass);
  t.answer_brief();
  auto [agent, id] = t.ready_plan("c1", 1, {task("T1")});
  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + id + "/start").status, 200);
  const int dev = t.run_with("developer.contract.v5", 1);
  ASSERT_GT(dev, 0);
  write_file(t.repo + "/README.md", "# tool\nthe user's line\n");
  git(t.repo, "commit -q -am 'user change'");
  const std::string user_head = in(t.repo, "rev-parse HEAD");
  write_file(t.role_run(dev, "cwd").substr(0, t.role_run(dev, "cwd").size() - 1) + "/README.md", kFlag);
  t.answer_role(dev, dev_report("README.md"));

  // The conflict comes back as a block for the lead's routing run.
  const int routing = t.run_with("lead-routing.v7", dev + 1, 120s);
  ASSERT_GT(routing, 0);
  EXPECT_EQ(t.work(id, "json_extract(checkpoint, '$.merge_base')"), user_head);
  EXPECT_EQ(t.plan(agent).value("status", ""), "working");
  EXPECT_EQ(testing::sql(t.s.db, "SELECT count(*) FROM runs WHERE task_id = '" + id + ":routing';"), "1");
  const json block = t.packet(routing).at("block");
  EXPECT_EQ(block.value("category", ""), "merge_conflict") << block.dump();
  EXPECT_NE(block.dump().find(user_head), std::string::npos) << block.dump();
  EXPECT_NE(block.dump().find("README.md"), std::string::npos) << block.dump();
  EXPECT_EQ(in(t.repo, "rev-parse HEAD"), user_head);
  t.answer_role(routing, fenced({{"route", "developer"},
                                 {"worker_id", "w2"},
                                 {"task_id", "T1"},
                                 {"brief", "Keep the user's line and the flag."},
                                 {"diagnosis", "The user changed README.md on main meanwhile."}}));

  // The fix lane holds main's change, its conflict left to the developer.
  const int fix = t.run_with("developer.contract.v5", routing + 1, 120s);
  ASSERT_GT(fix, 0);
  std::string lane = t.role_run(fix, "cwd");
  lane.pop_back();
  EXPECT_EQ(in(lane, "diff --name-only --diff-filter=U"), "README.md") << in(lane, "status");
  EXPECT_EQ(t.packet(fix).value("feedback", ""), "Keep the user's line and the flag.");
  write_file(lane + "/README.md", "# tool\nthe user's line\n--version prints it\n");
  t.answer_role(fix, dev_report("README.md"));

  json merged;
  ASSERT_TRUE(eventually([&] {
    merged = t.plan(agent).value("work", json::object()).value("merged", json());
    return merged.is_object();
  }, 120s)) << t.plan(agent).dump() << json(t.handoffs()).dump() << t.diagnostics();
  EXPECT_EQ(t.plan(agent).value("status", ""), "verified");
  EXPECT_EQ(merged.value("commit", ""), in(t.repo, "rev-parse HEAD"));
  EXPECT_EQ(in(t.repo, "rev-parse HEAD^1"), user_head);
  EXPECT_EQ(testing::read_file(t.repo + "/README.md"), "# tool\nthe user's line\n--version prints it\n");
  EXPECT_EQ(in(t.repo, "status --porcelain"), "");
}

// Two plans of one project, verified one after the other, are both merged.
TEST(Merge, TwoPlansOfOneProjectAreMergedInTurn) {
  testing::TempDir tmp;
  Merging t(tmp.path);
  auto [agent1, id1] = t.verified_plan([](const std::string&) {});
  ASSERT_TRUE(eventually([&] { return t.plan(agent1).value("work", json::object()).contains("merged"); }, 60s))
      << t.plan(agent1).dump() << t.diagnostics();
  const std::string first = in(t.repo, "rev-parse HEAD");
  // The first plan's closing run is answered; the second plan's lead runs after it.
  const int closing = t.run_with("Lead closing contract v1", 1);
  ASSERT_GT(closing, 0);
  t.answer_role(closing, "The flag is there.");
  auto [agent2, id2] = t.verified_plan([](const std::string&) {}, "docs.md", "docs\n", closing + 1, "T2");
  ASSERT_TRUE(eventually([&] { return t.plan(agent2).value("work", json::object()).contains("merged"); }, 60s))
      << t.plan(agent2).dump() << t.diagnostics();
  EXPECT_EQ(in(t.repo, "rev-parse HEAD^1"), first);
  EXPECT_EQ(t.plan(agent2).at("work").at("merged").value("commit", ""), in(t.repo, "rev-parse HEAD"));
  EXPECT_EQ(testing::read_file(t.repo + "/README.md"), kFlag);
  EXPECT_EQ(testing::read_file(t.repo + "/docs.md"), "docs\n");
  for (const auto& id : {id1, id2}) {
    for (const auto& e : t.plan_events(id)) {
      EXPECT_NE(e.value("work", json::object()).value("merge", json::object()).value("reason", ""), "merge_failed")
          << e.dump();
    }
  }
}

// A `git` first on the server's PATH that kills the server (its parent) at
// the named step of the merge into the user's checkout, once, while the
// file `kill-at` in its folder names that step; every other call goes to
// the real git.
std::string killing_git(const std::string& dir) {
  const std::string real = run("command -v git");
  const std::string script = dir + "/git";
  std::ofstream(script) << "#!/bin/sh\n"
                           "at=$(cat '" << dir << "/kill-at' 2>/dev/null)\n"
                           "prev=\n"
                           "for a in \"$@\"; do\n"
                           "  if { [ \"$at\" = read-tree ] && [ \"$prev\" = read-tree ] && [ \"$a\" = -i ]; } ||\n"
                           "     { [ \"$at\" = merge ] && [ \"$prev\" = merge ] && [ \"$a\" = --no-ff ]; }; then\n"
                           "    rm -f '" << dir << "/kill-at'\n"
                           "    kill -KILL $PPID\n"
                           "    exit 1\n"
                           "  fi\n"
                           "  prev=$a\n"
                           "done\n"
                           "exec '" << real << "' \"$@\"\n";
  fs::permissions(script, fs::perms::owner_all);
  return dir;
}

// The server killed inside the automatic merge of a verified plan while the
// user has a change staged: after the restart no lock is left, the user's
// change is staged as before, and the merge is either recorded (it had made
// its commit) or made again.
TEST(Merge, AServerKilledInTheMergeLeavesTheCheckoutRight) {
  struct Case {
    std::string step;
    bool committed;  // the merge commit was made before the kill
  };
  for (const Case& c : {Case{"read-tree", true}, Case{"merge", false}}) {
    SCOPED_TRACE(c.step);
    testing::TempDir tmp, bin;
    const std::string path = killing_git(bin.path) + ":" + MORVALIX_STANDIN_PATH + ":" +
                             (std::getenv("PATH") ? std::getenv("PATH") : "");
    Merging t(tmp.path, {{"PATH", path}});
    std::string head;
    // The user stages a change of their own while QA checks the plan, and
    // the merge that follows its pass is where the server is killed.
    auto [agent, id] = t.verified_plan([&](const std::string&) {
      write_file(t.repo + "/notes.txt", "my notes\n");
      git(t.repo, "add notes.txt");
      head = in(t.repo, "rev-parse HEAD");
      write_file(bin.path + "/kill-at", c.step);
    });
    ASSERT_TRUE(t.s.proc->wait(120s).has_value()) << "the server was not killed";
    ASSERT_FALSE(fs::exists(bin.path + "/kill-at"));
    const std::string plan_tip = in(t.repo, "rev-parse refs/heads/" + t.work(id, "branch"));
    t.stop_runner();

    // The plans are recovered once the runner is back (its resume settles
    // the runs it may still hold).
    t.s = testing::start_server(MORVALIX_SERVER_BIN, t.dir, t.env);
    t.start_runner();
    json plan;
    if (c.committed) {
      ASSERT_TRUE(eventually([&] {
        plan = t.plan(agent);
        // The recovery's warning comes with the clean-up after the merge.
        const json work = plan.value("work", json::object());
        return work.contains("merged") && work.at("merged").dump().find("merge_recovered") != std::string::npos;
      })) << plan.dump() << t.s.proc->stderr_text();
      EXPECT_EQ(plan.at("work").at("merged").at("commit"), in(t.repo, "rev-parse HEAD"));
    } else {
      // Recovered once the plan no longer holds the merge's claim.
      ASSERT_TRUE(eventually([&] { return t.work(id, "json_extract(checkpoint, '$.plan.claim') IS NULL") == "1"; }))
          << t.work(id, "checkpoint") << t.s.proc->stderr_text();
      EXPECT_EQ(in(t.repo, "rev-parse HEAD"), head);
    }
    EXPECT_FALSE(fs::exists(t.repo + "/.git/index.lock"));
    EXPECT_EQ(in(t.repo, "diff --cached --name-only HEAD"), "notes.txt");
    EXPECT_EQ(in(t.repo, "status --porcelain"), "A  notes.txt");

    if (!c.committed) {
      auto merged = t.s.call("POST", "/v1/plans/" + id + "/merge");
      ASSERT_EQ(merged.status, 200) << merged.body << t.s.proc->stderr_text();
      const json work = json::parse(merged.body).at("plan").at("work");
      ASSERT_TRUE(work.contains("merged")) << merged.body << t.s.proc->stderr_text();
      EXPECT_EQ(work.at("merged").at("commit"), in(t.repo, "rev-parse HEAD"));
      EXPECT_EQ(in(t.repo, "diff --cached --name-only HEAD"), "notes.txt");
    }
    EXPECT_EQ(in(t.repo, "rev-list --parents -n 1 HEAD"), in(t.repo, "rev-parse HEAD") + " " + head + " " + plan_tip);
  }
}

}  // namespace
}  // namespace morvalix::e2e
