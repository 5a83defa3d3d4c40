/*
 * Sends requests for the project and branch routes through a real mux and checks status, error
 * code and view JSON. Tests add folders through the route itself and go on with the id it returns,
 * while refusals are tables of bodies with the expected status and code. The fixture's cache keeps
 * facts for an hour, so a view that shows a change at once proves that the route dropped them. The
 * fixture's busy set and cache_err steer the two fakes. BranchTest adds a clone of a local origin,
 * so fetches and tracking branches need no network.
 */
#include <sys/stat.h>

#include "server/internal/httpapi/projectapi/fixture_test.h"

namespace morvalix::httpapi::projectapi::testing {
namespace {

using morvalix::projects::testing::run_without_dac_override;

// Keeps the list's order, so comparing the result checks the order as well as the members.
std::vector<std::string> ids_of(const json::Value& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p["id"].get<std::string>());
  return out;
}

// Lists the two records a fresh store has, then a checkout and a plain folder. The views are built
// on several threads, yet must come out in the store's order.
TEST_F(RoutesTest, ListKeepsStoreOrderAndJoinsFolderFacts) {
  auto a_path = repo("alpha");
  // This file serves two checks: being untracked it makes the checkout dirty by one, and it is the
  // source of the detected gate command.
  write_text(std::filesystem::path(a_path) / "go.mod", "module alpha\n");
  auto a = add(a_path);
  auto b = add(folder("beta"));

  auto r = serve("GET", "/v1/projects");
  ASSERT_EQ(r.status, 200) << r.body;
  auto list = r.json()["projects"];
  // The seeded test project has no folder; it is listed as missing.
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{"drafts", "f1-test", a, b}));

  const auto& drafts = list[0];
  EXPECT_FALSE(drafts["missing"].get<bool>());
  EXPECT_TRUE(drafts["git"].is_null());
  EXPECT_EQ(drafts["gate_command_auto"], "");

  const auto& seeded = list[1];
  EXPECT_TRUE(seeded["missing"].get<bool>());
  EXPECT_TRUE(seeded["git"].is_null());

  const auto& alpha = list[2];
  EXPECT_EQ(alpha["name"], "alpha");
  EXPECT_FALSE(alpha["missing"].get<bool>());
  EXPECT_EQ(alpha["git"]["branch"], "main");
  EXPECT_EQ(alpha["git"]["dirty"], 1) << "go.mod is untracked";
  EXPECT_EQ(alpha["gate_command_auto_source"], "go.mod");
  EXPECT_FALSE(alpha["gate_command_auto"].get<std::string>().empty());
  EXPECT_TRUE(list[3]["git"].is_null()) << "not a checkout";

  // Position orders the list; other projects keep theirs.
  ASSERT_EQ(serve("PATCH", "/v1/projects/" + a, R"({"position": 100})").status, 200);
  // Position 100 moves alpha behind beta, whose own position was not touched.
  EXPECT_EQ(ids_of(serve("GET", "/v1/projects").json()["projects"]),
            (std::vector<std::string>{"drafts", "f1-test", b, a}));

  // The record's members come first, the facts after them.
  auto one = serve("GET", "/v1/projects/" + a);
  ASSERT_EQ(one.status, 200);
  // Looks at the raw text, because a parsed object need not keep the order of its members.
  EXPECT_EQ(one.body.find("{\"id\":"), 0u) << one.body;
  EXPECT_LT(one.body.find("\"brand\":"), one.body.find("\"setup_command_auto\":"));
  // The reply ends with a newline that is not part of the view.
  EXPECT_EQ(one.body.substr(one.body.size() - 2), "}\n");
  EXPECT_EQ(serve("GET", "/v1/projects/nope").code(), "project_not_found");

  // A folder deleted after it was added is still listed, as missing.
  std::filesystem::remove_all(tmp_.path() / "beta");
  // The folder was deleted without any route knowing, and the list above had cached its facts.
  // Without this call the view could go on showing it as present until the hour is over.
  cache_->Invalidate((tmp_.path() / "beta").string());
  auto again = serve("GET", "/v1/projects/" + b).json();
  EXPECT_TRUE(again["missing"].get<bool>());
}

// Calls View directly with a record that is in no store. The second half changes only the kind and
// keeps the path of a real checkout, so a null "git" shows that the kind alone decides.
TEST_F(RoutesTest, ViewWithoutCacheReadsTheFolder) {
  store::Project p;
  p.id = "x";
  p.kind = "folder";
  p.path = repo("alpha");
  auto v = json::Value::parse(View({}, nullptr, p));
  EXPECT_EQ(v["git"]["branch"], "main");
  EXPECT_FALSE(v["missing"].get<bool>());

  p.kind = "drafts";
  v = json::Value::parse(View({}, nullptr, p));
  EXPECT_TRUE(v["git"].is_null()) << "the drafts project never reads its folder";
  EXPECT_EQ(v["id"], "x");
}

// Follows one folder through its life: added under a trimmed name, refused when it comes again
// through a link, removed, and added once more under its old id.
TEST_F(RoutesTest, CreateNamesResolvesAndRevives) {
  auto plain = folder("plain");
  auto pkg = folder("pkg");
  write_text(std::filesystem::path(pkg) / "package.json", R"({"name": "from-package"})");
  // A second way to reach the same folder, which has to resolve to the path already stored.
  std::filesystem::create_symlink(plain, tmp_.path() / "link");

  struct Case {
    std::string path, name, want_name, want_path;
  };
  // The name sent is trimmed. One of blanks only falls back to the folder's name, which here comes
  // from package.json and not from the directory "pkg".
  const Case cases[] = {
      {plain, "  Named  ", "Named", plain},
      {pkg, "   ", "from-package", pkg},
  };
  for (const auto& c : cases) {
    auto id = add(c.path, c.name);
    auto got = serve("GET", "/v1/projects/" + id).json();
    EXPECT_EQ(got["name"], c.want_name) << c.path;
    EXPECT_EQ(got["path"], c.want_path) << c.path;
  }

  // The same folder through a link is the same folder.
  json::Value dup = {{"path", (tmp_.path() / "link").string()}};
  EXPECT_EQ(serve("POST", "/v1/projects", dup.dump()).code(), "project_exists");

  // Asks the store for the id, since the loop above kept none.
  auto id = store_.ProjectIDByPath(store::testing::kCtx, plain);
  // An unknown path gives a successful result with an empty id, so both have to be tested.
  ASSERT_TRUE(id && !id->empty());
  // Once the project is removed its path is free again: the POST below succeeds where the one
  // through the link was refused, and the record takes the hue sent with it.
  ASSERT_EQ(serve("DELETE", "/v1/projects/" + *id).status, 204);
  json::Value revive = {{"path", plain}, {"name", "Back"}, {"hue", 7}};
  auto r = serve("POST", "/v1/projects", revive.dump());
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json()["id"], *id) << "revived under its old id";
  EXPECT_EQ(r.json()["hue"], 7);
}

// Bodies that cannot be read are a 400, and paths that lead to no usable folder are a 422.
TEST_F(RoutesTest, CreateRefusals) {
  write_text(tmp_.path() / "file.txt", "x");
  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  // The hue of 1.5 is refused while the body is read, before anyone looks for "/x". A plain file
  // counts as a folder that was not found.
  const Case cases[] = {
      {"", 400, "invalid_request"},
      {"[1]", 400, "invalid_request"},
      {R"({"name": "x"})", 400, "invalid_request"},
      {R"({"path": 3})", 400, "invalid_request"},
      {R"({"path": "/x", "hue": 1.5})", 400, "invalid_request"},
      {json::Value{{"path", (tmp_.path() / "absent").string()}}.dump(), 422, "folder_not_found"},
      {json::Value{{"path", (tmp_.path() / "file.txt").string()}}.dump(), 422, "folder_not_found"},
  };
  for (const auto& c : cases) {
    auto r = serve("POST", "/v1/projects", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(r.code(), c.code) << c.body;
  }

  // Mode 0311 leaves the owner write and search but no read permission, so the folder exists and
  // cannot be listed.
  auto locked = folder("locked");
  ::chmod(locked.c_str(), 0311);
  Reply r;
  // A process that may override file permissions, as root usually can, would read the folder all
  // the same, so the request runs with that capability dropped. Where it cannot be dropped the
  // reply proves nothing and the test is skipped.
  const bool dropped = run_without_dac_override(
      [&] { r = serve("POST", "/v1/projects", json::Value{{"path", locked}}.dump()); });
  if (!dropped) GTEST_SKIP() << "cannot drop file capabilities here";
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.code(), "folder_unreadable");
}

// A known folder and an absent path both answer 200 and differ in their flags and project_id; only
// a body without a usable path is refused.
TEST_F(RoutesTest, InspectTellsWhatAPathIs) {
  auto a = repo("alpha");
  auto id = add(a);

  auto known = serve("POST", "/v1/projects/inspect", json::Value{{"path", a}}.dump());
  ASSERT_EQ(known.status, 200) << known.body;
  auto k = known.json();
  EXPECT_EQ(k["path"], a);
  EXPECT_TRUE(k["exists"].get<bool>());
  EXPECT_TRUE(k["readable"].get<bool>());
  EXPECT_EQ(k["git"]["branch"], "main");
  EXPECT_EQ(k["project_id"], id);

  auto absent = serve("POST", "/v1/projects/inspect", json::Value{{"path", a + "/nope"}}.dump());
  ASSERT_EQ(absent.status, 200);
  EXPECT_FALSE(absent.json()["exists"].get<bool>());
  EXPECT_FALSE(absent.json()["readable"].get<bool>());
  EXPECT_TRUE(absent.json()["project_id"].is_null());

  EXPECT_EQ(serve("POST", "/v1/projects/inspect", R"({"path": ""})").code(), "invalid_request");
  EXPECT_EQ(serve("POST", "/v1/projects/inspect", "{").code(), "invalid_request");
}

// The cases run in order on one project and build on each other, so moving or removing one can
// change what a later one finds.
TEST_F(RoutesTest, PatchRules) {
  auto id = add(folder("alpha"), "Alpha");
  // Sets the gate command that the provider case below expects to find unchanged.
  ASSERT_EQ(serve("PATCH", "/v1/projects/" + id, R"({"gate_command": "make check", "hue": 3})").status, 200);

  struct Case {
    std::string body;
    int status;
    // Checked on the reply when the patch goes through.
    std::string member;
    // A nullptr here expects the member to be JSON null in the reply.
    json::Value want;
  };
  const std::string long_command(501, 'x');
  // The member read back is not always the one patched: "auto_approve" is checked through
  // "auto_relay", which the case before set to false and which must stay so. Null clears a gate
  // command but is refused for the timeout and for "auto_relay". The timeout is tried on both
  // sides of its bounds: 0 and 181 are refused, 1 and 180 pass. A hue of -1 reads back as null.
  const Case cases[] = {
      {R"({"name": "  Renamed "})", 200, "name", "Renamed"},
      {R"({"name": "   "})", 400, "", {}},
      {R"({"provider": "codex"})", 200, "gate_command", "make check"},
      {R"({"gate_command": "  "})", 200, "gate_command", nullptr},
      {R"({"gate_command": "make ci"})", 200, "gate_command", "make ci"},
      {R"({"gate_command": null})", 200, "gate_command", nullptr},
      {json::Value{{"gate_command", long_command}}.dump(), 400, "", {}},
      {R"({"gate_command": 5})", 400, "", {}},
      {R"({"check_timeout_minutes": 0})", 400, "", {}},
      {R"({"check_timeout_minutes": 181})", 400, "", {}},
      {R"({"check_timeout_minutes": null})", 400, "", {}},
      {R"({"check_timeout_minutes": 1})", 200, "check_timeout_minutes", 1},
      {R"({"check_timeout_minutes": 180})", 200, "check_timeout_minutes", 180},
      {R"({"baseline_mode": "assume"})", 200, "baseline_mode", "assume"},
      {R"({"baseline_mode": "skip"})", 400, "", {}},
      {R"({"auto_relay": null})", 400, "", {}},
      {R"({"auto_relay": false})", 200, "auto_relay", false},
      {R"({"auto_approve": true})", 200, "auto_relay", false},
      {R"({"hue": -1})", 200, "hue", nullptr},
      {R"({"position": 42})", 200, "position", 42},
      {R"({"path": ""})", 400, "", {}},
      {"{", 400, "", {}},
  };
  for (const auto& c : cases) {
    auto r = serve("PATCH", "/v1/projects/" + id, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    // The member is compared only when the patch was expected to succeed and did; a wrong status
    // has already been reported above.
    if (c.status == 200 && r.status == 200) {
      EXPECT_EQ(r.json()[c.member], c.want) << c.body;
    } else if (c.status == 400) {
      // Compares the whole body, so a refusal may carry nothing besides its code.
      EXPECT_EQ(r.body, "{\"code\":\"invalid_request\"}\n") << c.body;
    }
  }
}

// Moves alpha to another folder first, then uses that folder as the taken path in the refusals.
TEST_F(RoutesTest, PatchPathAndLockedRecords) {
  auto a = add(folder("alpha"));
  auto b = add(folder("beta"));
  // A checkout, while alpha's first folder is not one, so a branch in the reply can only come from
  // the new folder's facts.
  auto moved = repo("gamma");

  // A moved project shows the new folder's facts at once.
  auto r = serve("PATCH", "/v1/projects/" + a, json::Value{{"path", moved}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["path"], moved);
  EXPECT_EQ(r.json()["git"]["branch"], "main");

  struct Case {
    std::string id, body;
    int status;
    std::string code;
  };
  // The folder sent for the drafts project is a real one, so the request passes the folder check
  // and it is the store that refuses it. The absent folder is already refused by that check.
  const Case cases[] = {
      {b, json::Value{{"path", moved}}.dump(), 409, "project_exists"},
      {b, json::Value{{"path", (tmp_.path() / "none").string()}}.dump(), 422, "folder_not_found"},
      {"nope", R"({"provider": "codex"})", 404, "project_not_found"},
      {"drafts", R"({"name": "Mine"})", 409, "project_locked"},
      {"drafts", json::Value{{"path", folder("d")}}.dump(), 409, "project_locked"},
  };
  for (const auto& c : cases) {
    auto got = serve("PATCH", "/v1/projects/" + c.id, c.body);
    EXPECT_EQ(got.status, c.status) << c.id << " " << c.body << " " << got.body;
    EXPECT_EQ(got.code(), c.code) << c.id << " " << c.body;
  }

  // Name and path of the drafts project were refused above, but its provider and setup command can
  // change.
  auto drafts = serve("PATCH", "/v1/projects/drafts", R"({"provider": "codex", "setup_command": "make"})");
  ASSERT_EQ(drafts.status, 200) << drafts.body;
  EXPECT_EQ(drafts.json()["provider"], "codex");
  EXPECT_EQ(drafts.json()["setup_command"], "make");
  EXPECT_TRUE(drafts.json()["git"].is_null());
}

// Takes removal through its stages in the order the handler runs them: the busy test, the lookup,
// the store, and last the tool caches.
TEST_F(RoutesTest, RemoveChecksBusyFirstAndReportsCacheFailure) {
  auto a = add(folder("alpha"));
  auto b = add(folder("beta"));

  // An id without a project is marked busy too. If the lookup came first, it would answer
  // project_not_found instead.
  busy = {a, "nope"};
  EXPECT_EQ(serve("DELETE", "/v1/projects/nope").code(), "run_busy") << "refused before the lookup";
  EXPECT_EQ(serve("DELETE", "/v1/projects/" + a).code(), "run_busy");
  busy.clear();
  // A removal refused as busy must not have reached the cache fake.
  EXPECT_TRUE(removed_caches.empty());

  EXPECT_EQ(serve("DELETE", "/v1/projects/nope").code(), "project_not_found");
  EXPECT_EQ(serve("DELETE", "/v1/projects/drafts").code(), "project_locked");

  ASSERT_EQ(serve("DELETE", "/v1/projects/" + a).status, 204);
  // Just one entry, so the refused removals of "nope" and "drafts" did not touch the tool caches
  // either.
  EXPECT_EQ(removed_caches, std::vector<std::string>{a});
  EXPECT_EQ(serve("GET", "/v1/projects/" + a).code(), "project_not_found");

  // From here on the fake still records the id but then fails, which happens after the record is
  // gone from the store.
  cache_err = Error("rm: permission denied");
  auto r = serve("DELETE", "/v1/projects/" + b);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.code(), "tool_cache_cleanup_failed");
  EXPECT_EQ(serve("GET", "/v1/projects/" + b).code(), "project_not_found") << "the record stays removed";
}

TEST_F(RoutesTest, RecentFoldersNewestFirstAtMostEight) {
  std::vector<std::string> paths;
  // Ten folders, two more than the reply may hold.
  for (int i = 0; i < 10; ++i) {
    paths.push_back(folder("f" + std::to_string(i)));
    add(paths.back());
  }
  auto r = serve("GET", "/v1/recent-folders");
  ASSERT_EQ(r.status, 200) << r.body;
  auto list = r.json()["folders"];
  ASSERT_EQ(list.size(), 8u);
  // Folders added within one time tick tie; only the set and the bound are sure.
  for (const auto& f : list) {
    EXPECT_TRUE(f.contains("project_id")) << f.dump();
    EXPECT_TRUE(f.contains("used_at"));
  }
  // This folder was added first, so leaving ties aside it is the least recent one. Removing its
  // project must move it to the top.
  auto first = store_.ProjectIDByPath(store::testing::kCtx, paths[0]);
  ASSERT_TRUE(first);
  ASSERT_EQ(serve("DELETE", "/v1/projects/" + *first).status, 204);
  auto after = serve("GET", "/v1/recent-folders").json()["folders"];
  ASSERT_EQ(after.size(), 8u);
  EXPECT_EQ(after[0]["path"], paths[0]) << "a removed project's folder heads the list";
  // The folder can still be offered, but there is no project to link it to.
  EXPECT_FALSE(after[0].contains("project_id"));
}

// An "origin" with main and feature/x, and a clone "work" of it with its
// own local branch "topic".
class BranchTest : public RoutesTest {
 protected:
  // The base SetUp has to run first, because add needs the mux. The origin goes back to main
  // before it is cloned, so the clone checks out main and knows feature/x only as a remote branch.
  void SetUp() override {
    RoutesTest::SetUp();
    origin = repo("origin");
    git(origin, {"switch", "-q", "-c", "feature/x"});
    write_text(std::filesystem::path(origin) / "a.txt", "feature\n");
    git(origin, {"commit", "-q", "-am", "feature"}, "2026-01-03T00:00:00Z");
    git(origin, {"switch", "-q", "main"});
    work = (tmp_.path() / "work").string();
    git(tmp_.path(), {"clone", "-q", origin, work});
    // This branch exists only in the clone, so asking for it as a remote branch has to fail.
    git(work, {"switch", "-q", "-c", "topic"});
    git(work, {"switch", "-q", "main"});
    id = add(work);
  }
  // The paths of the two checkouts and the id of the project over "work".
  std::string origin, work, id;
};

// The origin gains a branch between the requests, and only the request with fetch=1 may show it.
TEST_F(BranchTest, ListFetchesOnlyOnOne) {
  auto r = serve("GET", "/v1/projects/" + id + "/branches");
  ASSERT_EQ(r.status, 200) << r.body;
  auto b = r.json();
  EXPECT_EQ(b["current"], "main");
  // Collected into sets because the order of the branches is not what is tested.
  std::set<std::string> local(b["local"].begin(), b["local"].end());
  EXPECT_EQ(local, (std::set<std::string>{"main", "topic"}));
  std::set<std::string> remote(b["remote"].begin(), b["remote"].end());
  // A clone also holds origin/HEAD, a pointer to the default branch, which must not be listed as a
  // branch of its own.
  EXPECT_EQ(remote, (std::set<std::string>{"origin/main", "origin/feature/x"})) << "no origin/HEAD";

  // Created after the clone, so "work" learns of it only through a fetch: two remote branches with
  // fetch=true, three with fetch=1.
  git(origin, {"branch", "late"});
  auto not_fetched = serve("GET", "/v1/projects/" + id + "/branches?fetch=true").json();
  EXPECT_EQ(not_fetched["remote"].size(), 2u);
  auto fetched = serve("GET", "/v1/projects/" + id + "/branches?fetch=1").json();
  EXPECT_EQ(fetched["remote"].size(), 3u) << fetched.dump();
}

// These refusals come from the steps before any branch is shown: finding the project, finding its
// folder and reading the checkout.
TEST_F(BranchTest, LookupRefusals) {
  auto plain = add(folder("plain"));
  auto gone_path = folder("gone");
  auto gone = add(gone_path);
  // Deleted only after it was added, since a folder that does not exist cannot be added.
  std::filesystem::remove_all(gone_path);

  struct Case {
    std::string id;
    int status;
    std::string code;
  };
  // The drafts project is answered like an unknown id. The plain folder passes the lookup and
  // fails only when its branches are read.
  const Case cases[] = {
      {"drafts", 404, "project_not_found"},
      {"nope", 404, "project_not_found"},
      {gone, 409, "project_missing"},
      {plain, 409, "not_git_repo"},
  };
  for (const auto& c : cases) {
    auto r = serve("GET", "/v1/projects/" + c.id + "/branches");
    EXPECT_EQ(r.status, c.status) << c.id << " " << r.body;
    EXPECT_EQ(r.code(), c.code) << c.id;
  }
  // Switching uses the same lookup as listing, so one case is enough to show that it refuses too.
  auto r = serve("POST", "/v1/projects/" + gone + "/branch", R"({"name": "main"})");
  EXPECT_EQ(r.code(), "project_missing");
}

// Switches three times in a row on one checkout, each time from the branch the last switch left,
// and reads the new branch from the reply.
TEST_F(BranchTest, SwitchShowsTheNewBranch) {
  // Loads the cached facts, which must not survive the switch.
  ASSERT_EQ(serve("GET", "/v1/projects/" + id).json()["git"]["branch"], "main");

  // The id must stay the same, because a switch changes the checkout and not the record.
  auto r = serve("POST", "/v1/projects/" + id + "/branch", R"({"name": "topic"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["id"], id);
  EXPECT_EQ(r.json()["git"]["branch"], "topic");

  // A remote branch without a local one gets a tracking branch.
  r = serve("POST", "/v1/projects/" + id + "/branch", R"({"name": "origin/feature/x", "remote": true})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The new local branch is named without the "origin/" in front.
  EXPECT_EQ(r.json()["git"]["branch"], "feature/x");

  // A remote branch whose local namesake exists switches to the local one.
  r = serve("POST", "/v1/projects/" + id + "/branch", R"({"name": "origin/main", "remote": true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["git"]["branch"], "main");
}

// The refusals in the table and the busy one must leave the checkout on main, which the last part
// relies on.
TEST_F(BranchTest, SwitchRefusals) {
  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  // "-f" looks like a git option and has to be treated as the name of a branch that does not
  // exist. The last two mix up the kinds, a local branch asked for as remote and a remote one as
  // local, and neither is found.
  const Case cases[] = {
      {R"({"name": ""})", 400, "invalid_request"},
      {R"({"name": "topic", "remote": "yes"})", 400, "invalid_request"},
      {R"({"name": "-f"})", 404, "branch_unknown"},
      {R"({"name": "nope"})", 404, "branch_unknown"},
      {R"({"name": "topic", "remote": true})", 404, "branch_unknown"},
      {R"({"name": "origin/main"})", 404, "branch_unknown"},
  };
  for (const auto& c : cases) {
    auto r = serve("POST", "/v1/projects/" + id + "/branch", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(r.code(), c.code) << c.body;
  }

  // The body is one that would succeed otherwise, so only the busy mark can be the cause of the
  // refusal.
  busy = {id};
  EXPECT_EQ(serve("POST", "/v1/projects/" + id + "/branch", R"({"name": "topic"})").code(), "run_busy");
  busy.clear();

  // A local change the other branch would overwrite: git refuses.
  write_text(std::filesystem::path(work) / "a.txt", "mine\n");
  // Main has "one" in a.txt and feature/x has "feature", so switching would lose the uncommitted
  // "mine".
  auto r = serve("POST", "/v1/projects/" + id + "/branch", R"({"name": "origin/feature/x", "remote": true})");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.code(), "branch_switch_failed");
  auto detail = r.json()["detail"].get<std::string>();
  // The detail is the failed command followed by git's message, which has to name the file in the
  // way.
  EXPECT_TRUE(detail.starts_with("git switch: ")) << detail;
  EXPECT_NE(detail.find("a.txt"), std::string::npos) << detail;
}

}  // namespace
}  // namespace morvalix::httpapi::projectapi::testing
