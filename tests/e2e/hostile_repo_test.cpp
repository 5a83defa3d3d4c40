// A project whose checkout names a program for every configuration key git
// starts one from (server/internal/projects/hostile_repo.h), carried through
// the real server and runner: the project routes, a plan the stand-in team
// brings to "verified" and that is merged automatically over a change the
// user staged, and the project's removal. None of the repository's programs
// ever runs; the user's own credential helper and ssh command still serve
// the fetch.
#include <gtest/gtest.h>

#include <signal.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "server/internal/projects/hostile_repo.h"
#include "tests/e2e/plan_team.h"
#include "tests/support/programs.h"

namespace morvalix::e2e {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::write_file;
namespace fs = std::filesystem;

// Plain git in the checkout, for the test's own look at it: it runs the
// repository's programs, so the markers' log is read before.
std::string plain(const std::string& repo, const std::string& args) {
  std::string out = capture("git -C '" + repo + "' " + args + " 2>/dev/null");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(HostileRepo, NothingTheRepositoryNamesRunsFromTheServer) {
  // The server's home holds an empty global configuration.
  testing::TempDir side;
  fs::create_directories(side.path + "/home");
  testing::Env env = standin_path();
  env["HOME"] = side.path + "/home";
  Team t(true, env);
  projects::testing::HostileRepo repo(side.path, t.repo);
  projects::testing::Unauthorized http;
  // Set up with plain git, which the repository's hooks and aliases follow;
  // the log starts empty once that is done. The user staged a change of
  // their own, fetches follow main's upstream (a plain repository whose
  // upload-pack the configuration names), and one remote asks for a password.
  write_file(t.repo + "/notes.md", "my notes\n");
  // The user's own staging, without the checkout's filters (its fsmonitor
  // has git read every file again) and hooks.
  git(t.repo, "-c core.fsmonitor=false -c core.hooksPath=/dev/null -c filter.xi.process= -c filter.xi.clean= "
              "-c filter.xi.required=false add notes.md");
  git(t.repo, "remote add web " + http.url());
  git(t.repo, "config branch.main.remote xl");
  const std::string head = plain(t.repo, "rev-parse HEAD");
  write_file(repo.log.string(), "");

  // The project dialog, the branch list with its fetch, a branch switch there and back.
  auto inspected = t.s.call("POST", "/v1/projects/inspect", json{{"path", t.repo}}.dump());
  ASSERT_EQ(inspected.status, 200) << inspected.body;
  auto branches = t.s.call("GET", "/v1/projects/" + t.project + "/branches?fetch=1");
  ASSERT_EQ(branches.status, 200) << branches.body;
  EXPECT_NE(branches.body.find("\"side\""), std::string::npos) << branches.body;
  for (const char* name : {"side", "main"}) {
    auto switched = t.s.call("POST", "/v1/projects/" + t.project + "/branch", json{{"name", name}}.dump());
    ASSERT_EQ(switched.status, 200) << name << ": " << switched.body;
  }

  // A plan through prepare, its trees, the developer's commit, the lane's
  // integration, QA and the review diffs to "verified", and then the
  // automatic merge into the checkout.
  t.contract("developer.contract.v5", 0,
             fenced({{"status", "done"}, {"summary", "wrote a.txt"}, {"changed_files", {"a.txt"}},
                     {"tests_run", json::array()}}),
             {{"a.txt", "one\nplan\n"}});
  t.contract("qa.contract.v5", 0, fenced({{"verdict", "pass"}, {"summary", "ok"}}));
  t.answer_brief();
  json only = task("T1");
  only["write_scope"] = {"a.txt"};
  only["files"] = {{{"path", "a.txt"}}};
  auto [agent, id] = t.ready_plan("c1", 1, {only});
  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + id + "/start").status, 200);
  t.wait_status(agent, "verified", 120s);
  json plan;
  ASSERT_TRUE(eventually([&] {
    plan = t.plan(agent);
    return plan.value("work", json::object()).contains("merged");
  }, 60s)) << plan.dump() << "\n" << t.diagnostics();
  const std::string plan_branch = plan.at("work").value("branch", "");
  auto check = t.s.call("GET", "/v1/plans/" + id + "/merge-check");
  EXPECT_EQ(check.body, R"({"ok":false,"reason":"already_merged"})" "\n");

  const std::vector<std::string> ran = repo.ran();
  EXPECT_EQ(ran, std::vector<std::string>{});

  // The merge has both parents, and the user's change is still staged.
  const std::string merge = plan.at("work").at("merged").value("commit", "");
  EXPECT_EQ(plain(t.repo, "rev-parse HEAD"), merge);
  EXPECT_EQ(plain(t.repo, "rev-parse HEAD^1"), head);
  EXPECT_EQ(plain(t.repo, "rev-list --parents -n 1 HEAD").size(), 3 * 40 + 2) << "two parents";
  EXPECT_EQ(plain(t.repo, "cat-file -p HEAD:a.txt"), "one\nplan");
  EXPECT_EQ(plain(t.repo, "diff --cached --name-only HEAD"), "notes.md");
  EXPECT_FALSE(plan_branch.empty());

  // The user's own helper and ssh command do run on the fetch; the
  // repository's helpers, ssh command, ext:: commands, remote helpers and
  // URL rewrites do not, whichever remote main follows.
  write_file(repo.log.string(), "");
  write_file(repo.home.string() + "/.gitconfig",
             "[credential]\n\thelper = " + repo.marker("user:credential.helper") + "\n[core]\n\tsshCommand = " +
                 repo.marker("user:core.sshCommand") + "\n");
  for (const char* remote : {"sshl", "sshw", "sshi", "web", "gitl", "extl", "extw", "exti", "rewrittenl", "vl", "vi"}) {
    git(t.repo, std::string("config branch.main.remote ") + remote);
    EXPECT_EQ(t.s.call("GET", "/v1/projects/" + t.project + "/branches?fetch=1").status, 200);
  }
  EXPECT_EQ(repo.ran(), (std::vector<std::string>{"user:core.sshCommand", "user:credential.helper"}));

  // The lead's closing run ends (every run still waiting gets an answer),
  // and the project goes.
  ASSERT_TRUE(eventually([&] {
    for (int k : t.started_runs()) {
      if (!fs::exists(t.standin + "/role/" + std::to_string(k))) t.answer_role(k, "Done.");
    }
    const auto closing = t.payloads("work.closing");
    return !closing.empty() && closing.back().value("status", "") == "completed";
  }, 60s)) << json(t.payloads("work.closing")).dump() << t.diagnostics();
  write_file(repo.log.string(), "");
  EXPECT_TRUE(eventually([&] { return t.s.call("DELETE", "/v1/projects/" + t.project).status / 100 == 2; }));
  EXPECT_EQ(repo.ran(), std::vector<std::string>{});
}

// The repository routes over the same checkout: the status, diffs, files,
// log and commits, staging, unstaging and a commit (over the .gitattributes
// that hand *.txt to the configuration's filters), and a push and pull over
// an "origin" whose receive-pack and upload-pack the configuration names.
TEST(HostileRepo, RepositoryRoutesRunNothingTheRepositoryNames) {
  testing::TempDir side;
  const std::string home = side.path + "/home";
  fs::create_directories(home);
  write_file(home + "/.gitconfig", "");
  testing::Env env;
  env["HOME"] = home;
  testing::TempDir dir;
  auto s = testing::start_server(MORVALIX_SERVER_BIN, dir, env);
  ASSERT_FALSE(s.token.empty()) << s.proc->stderr_text();
  const fs::path work = fs::path(side.path) / "work";
  projects::testing::HostileRepo repo(side.path, work);
  git(work.string(), "init -q --bare ../origin.git");
  git(work.string(), "remote add origin ../origin.git");
  git(work.string(), "config user.name Ann");
  git(work.string(), "config user.email ann@example.com");
  git(work.string(), "config remote.origin.receivepack " + repo.marker("l:origin.receivepack"));
  git(work.string(), "config remote.origin.uploadpack " + repo.marker("l:origin.uploadpack"));
  write_file((work / "a.txt").string(), "one\nmine\n");
  write_file((work / "n.txt").string(), "new\n");
  auto created = s.call("POST", "/v1/projects", json{{"path", work.string()}, {"name", "hostile"}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string base = "/v1/projects/" + json::parse(created.body).at("id").get<std::string>();
  write_file(repo.log.string(), "");

  auto log = s.call("GET", base + "/git/log");
  ASSERT_EQ(log.status, 200) << log.body;
  const std::string sha = json::parse(log.body)["commits"][0]["sha"];
  for (const std::string& get : std::vector<std::string>{"/git/status", "/git/diff?path=a.txt", "/git/diff?path=n.txt", "/files",
                                "/file?path=a.txt", "/raw?path=a.txt", "/git/commits/" + sha}) {
    auto r = s.call("GET", base + get);
    EXPECT_EQ(r.status, 200) << get << ": " << r.body;
  }
  const std::pair<std::string, json> actions[] = {
      {"/git/stage", json{{"paths", {"a.txt", "n.txt"}}}},
      {"/git/unstage", json{{"paths", {"n.txt"}}}},
      {"/git/commit", json{{"message", "mine"}}},
      {"/git/push", nullptr},
      {"/git/pull", nullptr},
  };
  for (const auto& [route, body] : actions) {
    auto r = s.call("POST", base + route, body.is_null() ? "" : body.dump());
    EXPECT_EQ(r.status, 200) << route << ": " << r.body;
  }
  auto staged = s.call("GET", base + "/git/diff?path=a.txt&staged=1");
  EXPECT_EQ(staged.status, 200) << staged.body;
  EXPECT_EQ(repo.ran(), std::vector<std::string>{});
  EXPECT_EQ(plain(work.string(), "log -1 --format=%s"), "mine");
  s.proc->signal(SIGTERM);
  s.proc->wait(20s);
}

// SHA-256 of every file under `dir`, by path; `skip` folders left out.
std::map<std::string, std::string> digests(const fs::path& dir, const std::vector<fs::path>& skip) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (std::ranges::find(skip, it->path()) != skip.end()) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    const std::string bytes = testing::read_file(it->path().string());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    out[it->path().string()] = std::string(reinterpret_cast<const char*>(md), len);
  }
  return out;
}

// Three checkouts whose own configuration points git outside them: one
// keeps its cookies in a file elsewhere and saves every answer's cookies
// there, one has its work tree elsewhere, one pushes to a bare repository on
// a local path whose hooks and alternates command would run on the other
// side. Each is registered and driven through every project and repository
// route; no file outside the checkouts changes but the remote's own refs and
// objects, and no program of theirs runs. A plain bare remote still takes
// the push.
TEST(HostileRepo, CookiesOutsideTreesAndLocalRemotesStayInside) {
  namespace pt = projects::testing;
  testing::TempDir side;
  const fs::path root = side.path;
  fs::create_directories(root / "home");
  write_file((root / "home" / ".gitconfig").string(), "");
  testing::Env env;
  env["HOME"] = (root / "home").string();
  testing::TempDir dir;
  auto s = testing::start_server(MORVALIX_SERVER_BIN, dir, env);
  ASSERT_FALSE(s.token.empty()) << s.proc->stderr_text();
  pt::Unauthorized web(true);

  const fs::path ran_log = root / "ran.log";
  write_file(ran_log.string(), "");
  auto marker = [&](const std::string& name) {
    const fs::path p = root / "bin" / name;
    fs::create_directories(p.parent_path());
    write_file(p.string(), "#!/bin/sh\necho '" + name + "' >> '" + ran_log.string() + "'\nexit 1\n");
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  };
  auto checkout = [&](const std::string& name) {
    pt::git(root, {"init", "-q", name});
    write_file((root / name / "a.txt").string(), "one\n");
    pt::git(root / name, {"add", "a.txt"});
    pt::git(root / name, {"commit", "-q", "-m", "one"});
    pt::git(root / name, {"switch", "-q", "-c", "side"});
    write_file((root / name / "a.txt").string(), "side\n");
    pt::git(root / name, {"commit", "-q", "-a", "-m", "side"});
    pt::git(root / name, {"switch", "-q", "main"});
    pt::git(root / name, {"config", "user.name", "Ann"});
    pt::git(root / name, {"config", "user.email", "ann@example.com"});
    return root / name;
  };

  // Cookies: a file outside, saved into on every HTTP answer, by the plain
  // key and by the stand-in's own address; origin is that stand-in.
  const fs::path cookies = checkout("cookies");
  write_file((root / "jar").string(), "precious\n");
  write_file((root / "url-jar").string(), "precious\n");
  pt::git(cookies, {"remote", "add", "origin", web.url()});
  pt::git(cookies, {"config", "http.cookieFile", (root / "jar").string()});
  pt::git(cookies, {"config", "http.saveCookies", "true"});
  const std::string base_url = web.url().substr(0, web.url().find("/repo.git"));
  pt::git(cookies, {"config", "http." + base_url + ".cookieFile", (root / "url-jar").string()});
  pt::git(cookies, {"config", "http." + base_url + ".saveCookies", "true"});

  // A work tree outside, holding files a switch, reset or commit would use.
  const fs::path away = checkout("away");
  fs::create_directories(root / "elsewhere");
  // As the index has it: a switch would write over it.
  write_file((root / "elsewhere" / "a.txt").string(), "one\n");
  write_file((root / "elsewhere" / "secret.txt").string(), "do not commit\n");
  pt::git(away, {"config", "core.worktree", (root / "elsewhere").string()});

  // A local bare remote with hooks and an alternates command.
  const fs::path pushes = checkout("pushes");
  pt::git(root, {"init", "-q", "--bare", "remote.git"});
  pt::git(pushes, {"remote", "add", "origin", (root / "remote.git").string()});
  pt::git(pushes, {"push", "-q", "-u", "origin", "main"});
  fs::create_directories(root / "remote-hooks");
  for (const char* h : {"pre-receive", "update", "post-receive", "post-update", "reference-transaction"}) {
    fs::copy_file(marker(std::string("remote-") + h), root / "remote-hooks" / h);
  }
  pt::git(root / "remote.git", {"config", "core.hooksPath", (root / "remote-hooks").string()});
  pt::git(root / "remote.git", {"config", "core.alternateRefsCommand", marker("remote-alternates")});
  write_file((root / "remote.git" / "objects" / "info" / "alternates").string(),
             (root / "cookies" / ".git" / "objects").string() + "\n");

  const std::vector<fs::path> inside = {cookies, away, pushes, root / "remote.git"};
  const auto before = digests(root, inside);
  ASSERT_GT(before.size(), 10u);

  std::set<std::string> changed;
  auto note_changes = [&](const std::string& when) {
    const auto now = digests(root, inside);
    for (const auto& [path, digest] : now) {
      if (auto it = before.find(path); it == before.end() || it->second != digest) changed.insert(when + ": " + path);
    }
    for (const auto& [path, digest] : before) {
      if (!now.contains(path)) changed.insert(when + ": " + path);
    }
  };
  for (const fs::path& work : {cookies, away, pushes}) {
    SCOPED_TRACE(work.filename().string());
    auto inspected = s.call("POST", "/v1/projects/inspect", json{{"path", work.string()}}.dump());
    EXPECT_NE(inspected.status, 0);
    auto created = s.call("POST", "/v1/projects", json{{"path", work.string()}, {"name", work.filename()}}.dump());
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string id = json::parse(created.body).at("id").get<std::string>();
    const std::string base = "/v1/projects/" + id;
    std::string sha = "HEAD";
    if (auto log = s.call("GET", base + "/git/log"); log.status == 200) {
      const json commits = json::parse(log.body).value("commits", json::array());
      if (!commits.empty()) sha = commits[0].value("sha", "HEAD");
    }
    for (const std::string& get : std::vector<std::string>{
             "", "/branches", "/branches?fetch=1", "/git/status", "/git/diff?path=a.txt", "/git/diff?path=n.txt",
             "/git/diff?path=a.txt&staged=1", "/files", "/file?path=a.txt", "/raw?path=a.txt", "/git/commits/" + sha,
             "/team"}) {
      (void)s.call("GET", base + get);
    }
    (void)s.call("GET", "/v1/projects");
    const std::pair<std::string, json> actions[] = {
        {"/branch", json{{"name", "side"}}},
        {"/branch", json{{"name", "main"}}},
        {"/git/stage", json{{"paths", {"a.txt", "n.txt"}}}},
        {"/git/unstage", json{{"paths", {"n.txt"}}}},
        {"/git/commit", json{{"message", "mine"}}},
        {"/git/push", nullptr},
        {"/git/pull", nullptr},
    };
    for (const auto& [route, body] : actions) {
      // The user's changes, once the branch is back.
      if (route == "/git/stage") {
        write_file((work / "a.txt").string(), "one\nmine\n");
        write_file((work / "n.txt").string(), "new\n");
      }
      auto r = s.call("POST", base + route, body.is_null() ? "" : body.dump());
      if (work == pushes) {
        EXPECT_EQ(r.status, 200) << route << ": " << r.body;
      }
      // A switch there and back would leave the files as they were.
      note_changes(work.filename().string() + " " + route);
    }
    EXPECT_EQ(s.call("PATCH", base, json{{"name", "renamed"}}.dump()).status / 100, 2);
    EXPECT_EQ(s.call("DELETE", base).status / 100, 2);
  }

  EXPECT_EQ(testing::read_file(ran_log.string()), "");
  note_changes("at the end");
  EXPECT_EQ(changed, std::set<std::string>{});
  EXPECT_EQ(testing::read_file((root / "jar").string()), "precious\n");
  // The push reached the local remote, without its hooks.
  EXPECT_EQ(plain((root / "remote.git").string(), "log -1 --format=%s main"), "mine");
  s.proc->signal(SIGTERM);
  s.proc->wait(20s);
}

}  // namespace
}  // namespace morvalix::e2e
