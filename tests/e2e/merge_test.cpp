// Merging a verified plan into the user's own checkout through the real
// server: the check, a merge that keeps what the user staged, a conflict and
// a held index lock that change nothing, and the clean-up of the plan's trees
// afterwards. The plan is started for real (its trees made by the server)
// and then recorded as verified in the database while the server is down,
// as the steps that verify a plan are not what is under test here.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/e2e/plan_team.h"
#include "tests/support/programs.h"

namespace morvalix::e2e {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::write_file;
namespace fs = std::filesystem;

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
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

struct Merging : Team {
  explicit Merging(const std::string& tmp, testing::Env extra = {}) : Team(true, with_tmp(tmp, std::move(extra))) {}
  static testing::Env with_tmp(const std::string& tmp, testing::Env env) {
    env["TMPDIR"] = tmp;
    return env;
  }

  // A started plan whose task is in work, with a lane tree of its own.
  std::pair<std::string, std::string> started_plan() {
    answer_brief();
    auto sent = send("c1");
    const std::string agent = sent.at("thread").at("id");
    const std::string id = sent.at("plan").at("id");
    wait_status(agent, "brief_ready");
    EXPECT_EQ(s.call("POST", "/v1/plans/" + id + "/explore").status, 200);
    (void)role_text(1);
    answer_role(1, fenced(plan_doc({task("T1")})));
    wait_status(agent, "ready");
    EXPECT_EQ(s.call("POST", "/v1/plans/" + id + "/start").status, 200);
    wait_status(agent, "working");
    EXPECT_TRUE(eventually([&] {
      return in(repo, "worktree list --porcelain").find("-T1-") != std::string::npos;
    })) << in(repo, "worktree list --porcelain") << s.proc->stderr_text();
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

TEST(Merge, CheckThenMergeIntoTheUsersCheckout) {
  testing::TempDir tmp;
  Merging t(tmp.path);
  auto [agent, id] = t.started_plan();

  // A plan in work cannot be merged yet; the check says so without an error.
  auto early = t.s.call("GET", "/v1/plans/" + id + "/merge-check");
  ASSERT_EQ(early.status, 200) << early.body;
  EXPECT_EQ(early.body, R"({"ok":false,"reason":"plan_not_verified"})" "\n");

  // The plan branch changes README.md; the plan is verified meanwhile.
  const std::string tree = t.work(id, "worktree");
  ASSERT_FALSE(tree.empty());
  write_file(tree + "/README.md", "# tool\n--version prints it\n");
  git(tree, "commit -q -am 'Add the flag'");
  const std::string plan_branch = t.work(id, "branch");
  t.stop_runner();
  t.s.proc->signal(SIGTERM);
  ASSERT_TRUE(t.s.proc->wait(20s).has_value());
  testing::sql(t.s.db, "UPDATE agent_plans SET status = 'verified', pipeline = 1 WHERE id = '" + id + "'; "
                       "UPDATE agent_plan_work SET status = 'verified', checkpoint = '{\"plan\":{\"step\":\"final\"}}' "
                       "WHERE plan_id = '" + id + "';");
  t.s = testing::start_server(MORVALIX_SERVER_BIN, t.dir, t.env);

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

TEST(Merge, PipelineTwoWaitsForACleanCheckout) {
  testing::TempDir tmp;
  Merging t(tmp.path);
  auto [agent, id] = t.started_plan();
  const std::string tree = t.work(id, "worktree");
  write_file(tree + "/README.md", "# tool\n--version prints it\n");
  git(tree, "commit -q -am 'Add the flag'");
  t.stop_runner();
  t.s.proc->signal(SIGTERM);
  ASSERT_TRUE(t.s.proc->wait(20s).has_value());
  testing::sql(t.s.db, "UPDATE agent_plans SET status = 'verified' WHERE id = '" + id + "'; "
                       "UPDATE agent_plan_work SET status = 'verified', checkpoint = '{\"plan\":{\"step\":\"final\"}}' "
                       "WHERE plan_id = '" + id + "';");
  t.s = testing::start_server(MORVALIX_SERVER_BIN, t.dir, t.env);

  // A dirty checkout: no error, the plan stays verified and shows why it waits.
  write_file(t.repo + "/README.md", "# tool\nmine\n");
  auto waiting = t.s.call("POST", "/v1/plans/" + id + "/merge");
  ASSERT_EQ(waiting.status, 200) << waiting.body;
  const json plan = json::parse(waiting.body).at("plan");
  EXPECT_EQ(plan.at("status"), "verified");
  EXPECT_EQ(plan.at("work").at("merge"), json::parse(R"({"status":"waiting","reason":"checkout_dirty","files":["README.md"]})"));
  EXPECT_FALSE(plan.at("work").contains("merged"));

  // Once the user cleaned up, the merge goes through.
  git(t.repo, "checkout -- README.md");
  auto merged = t.s.call("POST", "/v1/plans/" + id + "/merge");
  ASSERT_EQ(merged.status, 200) << merged.body;
  const json work = json::parse(merged.body).at("plan").at("work");
  EXPECT_EQ(work.at("merged").at("commit"), in(t.repo, "rev-parse HEAD"));
  EXPECT_FALSE(work.contains("merge"));
  EXPECT_EQ(testing::read_file(t.repo + "/README.md"), "# tool\n--version prints it\n");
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
    const std::string path = killing_git(bin.path) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    Merging t(tmp.path, {{"PATH", path}});
    auto [agent, id] = t.started_plan();
    const std::string tree = t.work(id, "worktree");
    ASSERT_FALSE(tree.empty());
    write_file(tree + "/README.md", "# tool\n--version prints it\n");
    git(tree, "commit -q -am 'Add the flag'");
    const std::string plan_tip = in(t.repo, "rev-parse refs/heads/" + t.work(id, "branch"));
    t.stop_runner();
    t.s.proc->signal(SIGTERM);
    ASSERT_TRUE(t.s.proc->wait(20s).has_value());
    // Verifying a plan is not under test: the plan is recorded as verified.
    testing::sql(t.s.db, "UPDATE agent_plans SET status = 'verified' WHERE id = '" + id + "'; "
                         "UPDATE agent_plan_work SET status = 'verified', checkpoint = '{\"plan\":{\"step\":\"final\"}}' "
                         "WHERE plan_id = '" + id + "';");
    t.s = testing::start_server(MORVALIX_SERVER_BIN, t.dir, t.env);

    write_file(t.repo + "/notes.txt", "my notes\n");
    git(t.repo, "add notes.txt");
    const std::string head = in(t.repo, "rev-parse HEAD");
    write_file(bin.path + "/kill-at", c.step);
    (void)t.s.call("POST", "/v1/plans/" + id + "/merge");
    ASSERT_TRUE(t.s.proc->wait(20s).has_value()) << "the server was not killed";
    ASSERT_FALSE(fs::exists(bin.path + "/kill-at"));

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
