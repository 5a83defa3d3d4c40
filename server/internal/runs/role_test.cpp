/*
 * Starts role runs through the service's StartRole against fakes and checks what comes out on the
 * other side. Fixture fills a registry with one thread and the optional services, and developer()
 * supplies a complete request that tests send as it is or alter in one respect. The checks then
 * read the claims in the store, the last command given to the relay, the events on the bus and the
 * count of active runs. Later runner events are fed back in through Observe. In these checks a
 * true Err means success and a false one holds the error.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "server/internal/runs/fakes_test.h"

namespace morvalix::runs {
namespace {

using fakes::Registry;

struct Profiles : ProjectProfiles {
  // Empty unless a test sets it, and then runs start without a project profile. The service holds
  // a pointer to this object, so a profile set after the Fixture is built still counts.
  std::optional<RoleProfile> profile;
  Result<std::optional<RoleProfile>> ProjectProfile(const Context&, const std::string& project,
                                                    const std::string& worker) override {
    // The answer is the same for any project and worker, so these checks are what proves the
    // service asked for the right pair.
    EXPECT_EQ(project, "p1");
    EXPECT_EQ(worker, "w1");
    return profile;
  }
};

// A registry with one agent thread in a real folder, its two small text
// files, and every optional service a role run uses.
struct Fixture : Registry {
  fakes::Sessions sessions;
  Profiles profiles;
  fakes::Browsers browser;
  fakes::PluginList plugins;
  fakes::Switches mcp, skills;
  int started = 0;

  Fixture() {
    auto& t = store.threads["agent1"];
    t.thread_kind = "agent";
    t.project_id = "p1";
    // An existing folder on the machine, which the start command later carries as its cwd.
    t.path = std::filesystem::temp_directory_path().string();
    // Thread access "auto" ranks as the approve level, so it caps even a worker whose permission
    // is full.
    t.access = "auto";
    t.kind = "folder";
    file("a1", "agent1", "text", 10);
    file("a2", "agent1", "text", 10);
    catalog.add("claude", {"text"});
    browser.env = contract::BrowserEnv{"ws://127.0.0.1:9/cdp", "btok"};
    // Two plugins, while developer() selects only github: linear must be filtered out on the way
    // to the command.
    plugins.list = {{"github", "https://gh.test/mcp", std::nullopt, {}, ""},
                    {"linear", "https://linear.test/mcp", std::nullopt, {}, ""}};
    mcp.names = {"figma"};
    skills.names = {"pdf"};
    // The options keep plain pointers to this object's members, so the Fixture has to stay alive,
    // and in place, as long as the service does.
    opts.Roles = &sessions;
    opts.Profiles = &profiles;
    opts.Browser = &browser;
    opts.Plugins = &plugins;
    opts.UserMCP = &mcp;
    opts.UserSkills = &skills;
    opts.MCPURL = "http://127.0.0.1:7317/mcp";
    // Replaces the plugin's real address with a local one that carries the first four characters
    // of the token, so a test can see that the relayed list is what the command got. The list is
    // taken by value, so the rewriting works on its own copy.
    opts.PluginRelay = [](const std::string& token, std::vector<contract::RunPlugin> list) {
      for (auto& p : list) p.url = "http://127.0.0.1:7317/plugins/" + p.name + "?t=" + token.substr(0, 4);
      return list;
    };
    opts.RoleStarted = [this] { ++started; };
    build();
  }
  // The end work of a run still uses the services above: it must be done
  // before they go, ahead of the Registry's own end.
  ~Fixture() { svc.reset(); }
  // Returns the store's own entry, not a copy, so a change made here before StartRole is what the
  // service finds.
  store::ThreadTarget& thread() { return store.threads["agent1"]; }
};

// A request with the optional parts filled in, so that a test which expects something to be absent
// from the command knows its own change removed it. The ids match what Fixture and Profiles
// expect: agent1 and w1.
RoleStart developer() {
  RoleStart r;
  r.ThreadID = "agent1";
  r.PlanID = "plan1";
  r.WorkerID = "w1";
  r.TaskID = "task1";
  r.Role = "developer";
  // Reaches the command as the role's instructions, apart from the worker's own instructions
  // below, which arrive as user_instructions.
  r.Instructions = "implement the task";
  r.Provider = "claude";
  r.Model = "opus";
  r.Text = "add the login page";
  r.CaptureSummary = true;
  r.UserMessages = {"please hurry"};
  r.Env = {{"MORVALIX_PLAN_ID", "plan1"}};
  r.WriteScope = {"src/*"};
  r.Plugins = roles::Selection{false, {"github"}};
  store::Worker w;
  w.id = "w1";
  w.role = "developer";
  // Full is the highest level, so with the Fixture's auto thread it is the thread that limits the
  // run.
  w.permission = "full";
  w.instructions = "prefer small commits";
  r.Worker = w;
  return r;
}

TEST(RoleRuns, ClaimCommandAndAcceptance) {
  Fixture f;
  // The version and text go into the command, while the JSON string in third place is what the
  // claim keeps word for word.
  f.profiles.profile = RoleProfile{"developer", {3, "commands: make test"}, R"({"worker_id":"w1","version":3})"};
  auto out = f.svc->StartRole({}, developer());
  ASSERT_TRUE(out.Err) << out.Err.error().message();
  ASSERT_EQ(out.RunID, "run1");

  ASSERT_EQ(f.store.claims.size(), 1u);
  const auto& claim = f.store.claims[0];
  // Derived from the run id, so it is as unique as the run: "role:" and "run1".
  EXPECT_EQ(claim.client_request_id, "role:run1");
  EXPECT_EQ(claim.thread_id, "agent1");
  EXPECT_EQ(claim.provider, "claude");
  EXPECT_EQ(claim.actor_role, "developer");
  EXPECT_EQ(claim.plan_id, "plan1");
  EXPECT_EQ(claim.task_id, "task1");
  EXPECT_EQ(claim.project_profile_version, 3);
  ASSERT_TRUE(claim.project_profile);
  EXPECT_EQ(claim.project_profile->text, R"({"worker_id":"w1","version":3})");
  EXPECT_EQ(f.store.runtimes.size(), 1u);

  const auto cmd = f.relay.last();
  // Looks the token up in the service instead of comparing text, which proves that it leads back
  // to this very run.
  auto [scope, found] = f.svc->RunScope(cmd["mcp"]["token"].get<std::string>());
  ASSERT_TRUE(found) << "the command carries the run's own token";
  EXPECT_EQ(scope.RunID, "run1");
  // Auto counts as approve (3) and the worker's full is 4; the lower is approve, which for a
  // worker that is not the lead is named "worker".
  EXPECT_EQ(scope.Access, "worker") << "auto thread, full developer";
  EXPECT_EQ(cmd["kind"], "run.start");
  EXPECT_EQ(cmd["project_id"], "p1");
  EXPECT_EQ(cmd["access"], "worker");
  EXPECT_EQ(cmd["cwd"], f.thread().path);
  EXPECT_EQ(cmd["env"], fakes::parse(R"({"MORVALIX_PLAN_ID":"plan1"})"));
  EXPECT_EQ(cmd["user_instructions"], "prefer small commits") << "the worker's instructions win";
  EXPECT_EQ(cmd["project_profile"], fakes::parse(R"({"version":3,"text":"commands: make test"})"));
  EXPECT_EQ(cmd["role"], fakes::parse(R"({"name":"developer","instructions":"implement the task"})"));
  EXPECT_EQ(cmd["role_tools"]["builtin"], fakes::parse(R"(["repo_read","edit","bash","browser"])"))
      << "the worker's defaults fill its tools";
  EXPECT_EQ(cmd["write_scope"], fakes::parse(R"(["src/*"])"));
  EXPECT_EQ(cmd["browser"], fakes::parse(R"({"cdp":"ws://127.0.0.1:9/cdp","token":"btok"})"));
  EXPECT_EQ(f.browser.labels(), std::vector<std::string>{"developer tests"});
  EXPECT_EQ(cmd["mcp"]["url"], "http://127.0.0.1:7317/mcp");
  ASSERT_EQ(cmd["plugins"].size(), 1u) << "only the plugins the role's selection allows";
  EXPECT_EQ(cmd["plugins"][0]["name"], "github");
  EXPECT_TRUE(cmd["plugins"][0]["url"].get<std::string>().starts_with("http://127.0.0.1:7317/plugins/github"));
  EXPECT_EQ(f.plugins.asked, (std::vector<std::pair<std::string, std::string>>{{"p1", "developer"}}));
  EXPECT_EQ(cmd["user_mcp_disabled"], fakes::parse(R"(["figma"])"));
  EXPECT_EQ(cmd["user_skills_disabled"], fakes::parse(R"(["pdf"])"));
  // Nothing is saved for this slot and no files were attached, so the keys are left out
  // altogether, not sent empty.
  EXPECT_FALSE(cmd.contains("provider_session_id"));
  EXPECT_FALSE(cmd.contains("attachments"));

  const auto events = f.bus.summary();
  ASSERT_EQ(events.size(), 1u);
  // Compared as one string, so the order of the payload's keys is fixed as well as their values.
  EXPECT_EQ(events[0],
            R"(run.accepted {"project_profile_version":3,"capture_summary":true,"user_messages":["please hurry"],)"
            R"("user_skills_disabled":["pdf"],"user_mcp_disabled":["figma"],"text":"add the login page",)"
            R"("provider":"claude","model":"opus","actor_role":"developer","worker_id":"w1","plan_id":"plan1"})");
  EXPECT_EQ(f.started, 1);
}

// A profile is attached when its version is above 0 and its role is that of the run; a consult run
// is matched by its worker's role instead. The command and the claim must agree on it in every
// case.
TEST(RoleRuns, ProfilesAttachOnlyToTheirRole) {
  struct Case {
    const char* name;
    std::string role;         // the run's role
    std::string worker_role;  // the worker's role
    RoleProfile profile;
    bool attached;
  };
  const Case cases[] = {
      {"same role", "developer", "developer", {"developer", {2, "x"}, "{}"}, true},
      {"version 0", "developer", "developer", {"developer", {0, "x"}, "{}"}, false},
      {"another role", "developer", "developer", {"qa", {2, "x"}, "{}"}, false},
      {"a consult speaks for its worker", "consult", "qa", {"qa", {2, "x"}, "{}"}, true},
      {"a consult of another worker's role", "consult", "qa", {"developer", {2, "x"}, "{}"}, false},
  };
  for (const auto& c : cases) {
    // A new Fixture for each case, so claims.at(0) is this case's own claim.
    Fixture f;
    f.profiles.profile = c.profile;
    auto req = developer();
    req.Role = c.role;
    req.Worker->role = c.worker_role;
    auto out = f.svc->StartRole({}, req);
    ASSERT_TRUE(out.Err) << c.name << ": " << out.Err.error().message();
    EXPECT_EQ(f.relay.last().contains("project_profile"), c.attached) << c.name;
    EXPECT_EQ(f.store.claims.at(0).project_profile.has_value(), c.attached) << c.name;
  }
}

TEST(RoleRuns, AttachmentsByIdAreMarkedSentWithTheRun) {
  Fixture f;
  auto req = developer();
  // The reverse of the order in which the Fixture adds them, so the check below passes only if the
  // request's order is kept.
  req.AttachmentIDs = {"a2", "a1"};
  auto out = f.svc->StartRole({}, req);
  ASSERT_TRUE(out.Err) << out.Err.error().message();
  ASSERT_EQ(f.store.marked.size(), 1u);
  EXPECT_EQ(f.store.marked[0].first, (std::vector<std::string>{"a2", "a1"}));
  EXPECT_EQ(f.store.marked[0].second, out.RunID);
  EXPECT_EQ(f.relay.last()["attachments"].size(), 2u);
}

TEST(RoleRuns, LeadLearnsTheThreadPermissionMode) {
  Fixture f;
  auto req = developer();
  req.Role = "lead";
  // The worker's role is changed along with the run's, so the two still agree.
  req.Worker->role = "lead";
  req.Worker->permission = "approve";
  ASSERT_TRUE(f.svc->StartRole({}, req).Err);
  const auto cmd = f.relay.last();
  // The mode is added on a line of its own after the request's instructions, and it names the
  // thread's access, not the worker's permission.
  EXPECT_EQ(cmd["role"]["instructions"], "implement the task\nThread permission mode: auto.");
  EXPECT_EQ(cmd["access"], "auto") << "approve for a lead is the plain auto mode";
}

TEST(RoleRuns, SessionsResumeUnlessFresh) {
  Fixture f;
  // The runner reports the first run's session and ends it.
  auto runner_event = [&](const std::string& run, std::uint64_t seq, std::string type, std::string payload) {
    contract::Envelope e;
    // Run id and sequence number together, such as "run1:1", so events of different runs do not
    // share an id.
    e.event_id = run + ":" + std::to_string(seq);
    e.seq = seq;
    e.run_id = run;
    e.thread_id = "agent1";
    e.type = std::move(type);
    e.payload = std::move(payload);
    f.svc->Observe(e);
  };
  auto first = f.svc->StartRole({}, developer());
  ASSERT_TRUE(first.Err);
  EXPECT_FALSE(f.relay.last().contains("provider_session_id"));
  // This event is how the service learns the session id that the next start in the same slot must
  // send.
  runner_event(first.RunID, 1, "run.started", R"({"provider":"claude","provider_session_id":"sess-9"})");
  runner_event(first.RunID, 2, "run.completed", "{}");
  f.svc->Drain();

  ASSERT_TRUE(f.svc->StartRole({}, developer()).Err);
  EXPECT_EQ(f.relay.last()["provider_session_id"], "sess-9") << "the same slot resumes its session";
  const AgentSessionKey slot{"agent1", "w1", "claude", "task1"};
  // Two equal entries, because the first start looked its slot up too and found nothing.
  EXPECT_EQ(f.sessions.asked, (std::vector<AgentSessionKey>{slot, slot}));

  auto fresh = developer();
  fresh.Fresh = true;
  fresh.TaskID = "task2";
  // A session is planted in the very slot of the fresh run. Without it the missing id below would
  // prove nothing, as task2 would have no session to resume.
  f.sessions.saved.emplace_back(AgentSessionKey{"agent1", "w1", "claude", "task2"}, "sess-old");
  ASSERT_TRUE(f.svc->StartRole({}, fresh).Err);
  EXPECT_FALSE(f.relay.last().contains("provider_session_id"));
  EXPECT_EQ(f.sessions.asked.size(), 2u) << "a fresh run does not look its session up";
}

// The Fixture offers a browser, plugins and an MCP address, so their absence from the command is
// due to the flag alone.
TEST(RoleRuns, LocalFilesOnlyReachesNothingOutside) {
  Fixture f;
  auto req = developer();
  req.LocalFilesOnly = true;
  ASSERT_TRUE(f.svc->StartRole({}, req).Err);
  const auto cmd = f.relay.last();
  EXPECT_FALSE(cmd.contains("browser"));
  EXPECT_FALSE(cmd.contains("mcp"));
  EXPECT_FALSE(cmd.contains("plugins"));
  EXPECT_TRUE(f.browser.labels().empty()) << "no browser session was opened";
  EXPECT_TRUE(f.plugins.asked.empty());

  // The agent's request is answered inside the server, never shown to the user.
  contract::Envelope asked;
  asked.event_id = "run1:1";
  asked.seq = 1;
  asked.run_id = "run1";
  asked.type = "permission.required";
  asked.payload = R"({"request_id":"q1","summary":"write","tool":"Write","detail":"README.md"})";
  f.svc->Observe(asked);
  EXPECT_EQ(f.relay.last(), fakes::parse(
                                R"({"kind":"permission.respond","run_id":"run1","request_id":"q1","decision":"deny"})"))
      << "README.md lies outside the write scope src/*";

  // A worker without the browser tool gets no session either.
  auto no_browser = developer();
  // The first run has not ended here; another task id gives this start a session slot of its own.
  no_browser.TaskID = "task2";
  // An explicit tool list takes the place of the defaults, which would have included the browser.
  no_browser.Worker->tools = store::Tools{{"repo_read"}, {}, {}};
  ASSERT_TRUE(f.svc->StartRole({}, no_browser).Err);
  EXPECT_FALSE(f.relay.last().contains("browser"));
  EXPECT_TRUE(f.browser.labels().empty());
}

// Covers refusals before the claim, a claim that fails, and failures of the records that go with
// it. In all of them the caller gets an error and an empty run id, and no run stays active where
// that is checked.
TEST(RoleRuns, FailuresBeforeAndAfterTheClaim) {
  {
    Fixture f;
    f.thread().thread_kind = "chat";
    auto out = f.svc->StartRole({}, developer());
    EXPECT_TRUE(out.RunID.empty());
    ASSERT_FALSE(out.Err);
    EXPECT_TRUE(out.Err.error().is(store::ErrThreadKind));
    EXPECT_EQ(f.svc->Active().Total, 0);
    EXPECT_TRUE(f.store.claims.empty());
  }
  {
    Fixture f;
    auto req = developer();
    // The entry already in the environment is accepted in the other tests, so this one alone
    // causes the refusal.
    req.Env["LD_PRELOAD"] = "/tmp/x.so";
    auto out = f.svc->StartRole({}, req);
    EXPECT_TRUE(out.RunID.empty());
    EXPECT_FALSE(out.Err) << "an environment the runner refuses is refused before anything is recorded";
    EXPECT_TRUE(f.store.claims.empty());
  }
  {
    Fixture f;
    f.store.fail_claim = "database is locked";
    auto out = f.svc->StartRole({}, developer());
    EXPECT_TRUE(out.RunID.empty());
    ASSERT_FALSE(out.Err);
    EXPECT_TRUE(out.Err.error().message().starts_with("claim role run: ")) << out.Err.error().message();
    EXPECT_EQ(f.svc->Active().Total, 0) << "the reservation was released";
    EXPECT_FALSE(f.svc->ThreadBusy("agent1"));
    EXPECT_TRUE(f.bus.summary().empty());
  }
  // The claim, its attachments, the runtime record and the acceptance are
  // recorded together: a failure of any of them leaves no run behind.
  for (const std::string which : {"mark", "runtime", "accepted"}) {
    Fixture f;
    auto req = developer();
    if (which == "mark") {
      f.store.fail_mark = "disk full";
      // Without an attachment there would be nothing to mark, and the planned failure would not be
      // reached.
      req.AttachmentIDs = {"a1"};
    } else if (which == "runtime") {
      f.store.fail_runtime = "disk full";
    } else {
      // Fails one append, and the first event of a run is its acceptance.
      f.bus.fail_appends = 1;
    }
    auto out = f.svc->StartRole({}, req);
    EXPECT_TRUE(out.RunID.empty()) << which;
    ASSERT_FALSE(out.Err) << which;
    EXPECT_TRUE(f.bus.summary().empty()) << which;
    // The command goes out only after the records are kept, so a failed record means the runner
    // hears nothing.
    EXPECT_TRUE(f.relay.sent.empty()) << which;
    EXPECT_EQ(f.svc->Active().Total, 0) << which;
    EXPECT_FALSE(f.svc->ThreadBusy("agent1")) << which;
  }
}

// Unlike the failures above, this one comes after the run was recorded. It therefore keeps its id
// and ends with an event of its own, run.failed, instead of being undone.
TEST(RoleRuns, AbsentRunnerEndsTheRunVisibly) {
  Fixture f;
  f.relay.down = true;
  auto out = f.svc->StartRole({}, developer());
  EXPECT_EQ(out.RunID, "run1");
  EXPECT_TRUE(out.Err) << "the caller gets the run id; the run's end tells the rest";
  const auto events = f.bus.summary();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].starts_with("run.accepted "));
  EXPECT_EQ(events[1], R"(run.failed {"code":"runner_unavailable","detail":"no runner connected"})");
  // The RoleStarted callback belongs to runs whose command was delivered, so it is not called
  // here.
  EXPECT_EQ(f.started, 0);
  EXPECT_EQ(f.svc->Active().Total, 0);
  f.svc->Drain();
  // The end is read after Drain and under the store's mutex, since the work that records it may
  // run on another thread.
  std::lock_guard lock(f.store.mu);
  EXPECT_EQ(f.store.ended, (std::vector<std::pair<std::string, std::string>>{{"run1", "run.failed"}}));
}

}  // namespace
}  // namespace morvalix::runs
