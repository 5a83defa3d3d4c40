/*
 * Exercises the flows service end to end: a temporary project folder, a test database, locally
 * served pages and, for runs that open a device, Chrome driven through the browser service. A test
 * writes flow files, calls the service and then compares the returned record, the stored one and
 * the published events. Emit collects those events in one list guarded by mu, since a run may
 * execute on a thread of the test's own while the test waits on cv. Tests that need a shorter
 * limit or a fake driver rebuild the service with make before they start a run.
 */
#include "server/internal/flows/service/service.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "common/chromium/chrome.h"
#include "server/internal/browser/browser.h"
#include "server/internal/browser/browsertest/pages.h"
#include "server/internal/flows/web/browser_agent.h"
#include "server/internal/store/threadstore/testdb.h"
#include "tests/support/process.h"

namespace morvalix::flows::service {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
namespace model = browser::model;
using store::testing::TestDB;

// Never ends by itself, so a run started with it stops early only through the run's own limit or
// Cancel.
const Context kCtx = Context::Background();

// Makes missing parent folders first, and writes in binary so the bytes on disk are exactly those
// given; the hash and content comparisons rely on that.
void write_file(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Counts entries of the record's top-level step list only. A record without a list counts as 0, so
// wait predicates may pass it any event.
std::size_t passed_steps(const history::Run& r) {
  if (!r.steps) return 0;
  return static_cast<std::size_t>(
      std::count_if(r.steps->begin(), r.steps->end(), [](const report::Step& s) { return s.status == "passed"; }));
}

std::string read_all(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Projects P and Q exist in the database for every test. P's folder is made in SetUp but its tests
// folder is not, because the listing and creation tests start from its absence; Q's folder appears
// only when a test writes into it.
class FlowService : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(project);
    db.exec("INSERT INTO projects(id, name, path) VALUES ('P', 'one', $1), ('Q', 'two', $2)",
            {project.string(), other.string()});
    make();
  }
  // The service goes first because its driver factory reaches into browsers and pool, then the
  // browser service, and last the pool it opens from. Both pointers stay null in a test that never
  // opened a browser.
  void TearDown() override {
    svc.reset();
    if (browsers) browsers->Close();
    if (pool) pool->Close();
  }

  // The service; a driver factory of the test's own replaces the browser.
  void make(std::function<Made(const Context&, const runs::Scope&)> factory = {},
            std::chrono::nanoseconds limit = kRunTimeout) {
    Options o;
    o.DB = &*db;
    o.History = &store;
    // The factory is called once a run needs its driver, not here, so a test that makes no run
    // starts no browser.
    o.Driver = factory ? std::move(factory) : [this](const Context& ctx, const runs::Scope&) { return open(ctx); };
    o.Emit = [this](const history::Run& r) {
      {
        // Held only for the append: on_emit runs after the lock is dropped, so a callback may
        // itself call events_of. It runs on the publishing thread, which does not go on until the
        // callback returns. on_emit is read without the lock, so it has to be set before the run
        // starts.
        std::lock_guard l(mu);
        events.push_back(r);
      }
      cv.notify_all();
      if (on_emit) on_emit(r);
    };
    o.RunTimeout = limit;
    auto made = Service::New(std::move(o));
    ASSERT_TRUE(made) << made.error().message();
    // Destroys the service built before, so make may only be called while no run is executing.
    svc = std::move(*made);
  }

  Made open(const Context& ctx) {
    // Runs may ask for a driver from several threads, so the pool and browser service are started
    // by whichever comes first, and later calls reuse them.
    std::call_once(started, [this] {
      pool = std::make_unique<chromium::chrome::Pool>(Context::Background(), chromium::chrome::Installation(browser_root),
                                                       browser::ProjectProfiles(browser_root));
      browser::Options o;
      o.Open = browser::PoolOpener(*pool);
      o.Emit = [](std::string_view, const browser::Payload&) {};
      browsers = browser::Service::New(std::move(o));
    });
    // The browser's owner is fixed, whatever scope the run was called with; what a scope permits
    // is tested through the service, not through this actor.
    model::Actor actor;
    actor.Ephemeral = true;
    actor.ProjectID = "P";
    actor.RunID = "r1";
    actor.Owner = model::Owner{.kind = "thread", .thread_id = "t1"};
    auto agent = std::make_shared<web::BrowserAgent>(browsers->ForAgentUsing(actor, browser::PoolOpener(*pool)));
    return FromWeb(web::Open(ctx, web::Options{agent, {}}));
  }

  // A scope that passes every ownership check: it has a run, a thread and the browser enabled.
  // Tests spoil one field to provoke a refusal, or pass another run name to stand for a different
  // calling run.
  runs::Scope user(const std::string& run = "flow-run-1") const {
    runs::Scope s;
    s.Role = "flow_user";
    s.Access = "full";
    s.ProjectID = "P";
    s.RunID = run;
    s.ThreadID = "flow-user:" + run;
    s.Cwd = project.string();
    return s;
  }

  void flow(const std::string& name, const std::string& text) { write_file(tests / name, text); }
  // Four steps that pass, with extra appended inside the steps list, so extra must be indented by
  // two spaces and end in a newline. The first extra step is therefore the fifth, and four passed
  // steps mean that it is next.
  std::string login_flow(const std::string& extra = "") const {
    return "version: 1\nname: Login\napp:\n  web: " + site.url("/flow_login.html") +
           "\nsteps:\n"
           "  - launch: {}\n"
           "  - type: {into: {id: email}, text: user@example.com}\n"
           "  - tap: Login\n"
           "  - see: Welcome\n" +
           extra;
  }
  // The path is relative to the project, and yaml stays empty because an input naming both is
  // refused.
  source::Input input(const std::string& file) const {
    return source::Input{.path = ".halvorek/tests/" + file, .yaml = {}, .platform = "web", .env = {}, .device_id = {}};
  }
  // Waits for an event that pred accepts.
  bool wait_event(const std::function<bool(const history::Run&)>& pred, std::chrono::seconds limit = 30s) {
    std::unique_lock l(mu);
    // The predicate sees every event so far, so one published before the wait began still counts.
    // It runs with mu held and must not call events_of, which would lock mu again. False means the
    // limit passed first.
    return cv.wait_for(l, limit, [&] { return std::any_of(events.begin(), events.end(), pred); });
  }
  std::vector<history::Run> events_of(const std::string& id) {
    // Returns copies made under the lock, so the caller can inspect them while further events
    // arrive.
    std::lock_guard l(mu);
    std::vector<history::Run> out;
    for (const auto& e : events) {
      if (e.id == id) out.push_back(e);
    }
    return out;
  }

  testing::TempDir tmp;
  // Initialised in declaration order: this path needs tmp, tests needs project, and the store
  // below needs db, so the fields cannot be reordered freely.
  stdfs::path project = stdfs::path(tmp.path) / "project";
  stdfs::path other = stdfs::path(tmp.path) / "other";
  stdfs::path tests = project / ".halvorek" / "tests";
  stdfs::path browser_root = stdfs::path(tmp.path) / "browser";
  TestDB db;
  history::Store store{*db, db.dir() / "data" / "flows"};
  browser::browsertest::PageServer site{browser::browsertest::PagesFolder()};
  std::once_flag started;
  std::unique_ptr<chromium::chrome::Pool> pool;
  std::shared_ptr<browser::Service> browsers;
  std::unique_ptr<Service> svc;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<history::Run> events;
  std::function<void(const history::Run&)> on_emit;
};

TEST_F(FlowService, ListsOnlyTheTestsFolderOwnYamlFilesInNameOrderAndDescribesBrokenOnes) {
  auto none = svc->Flows(kCtx, "P");
  ASSERT_TRUE(none) << none.error().message();
  // A project without a tests folder lists successfully with folder false; an empty folder gives
  // the same list with folder true. Only an unknown project is an error.
  EXPECT_EQ(encode(*none), R"({"flows":[],"folder":false})");
  stdfs::create_directories(tests);
  EXPECT_EQ(encode(*svc->Flows(kCtx, "P")), R"({"flows":[],"folder":true})");
  EXPECT_TRUE(svc->Flows(kCtx, "nope").error().is(history::ErrNotFound));

  flow("b.yaml",
       "version: 1\nname: Secret\ntags: [smoke]\napp:\n  web: http://127.0.0.1/\nsteps:\n"
       "  - type: {into: {id: pw}, text: hunter2, secret: true}\n  - tap: Go\n");
  flow("a.yaml", "name: '  Loose  '\nversion: 1\napp:\n  web: http://127.0.0.1/\nsteps:\n  - tap: Go\n  - frobnicate: 3\n");
  // Three things the listing must pass over: another suffix, a file in a subfolder, and a
  // directory whose name ends in .yaml.
  flow("b.yml", "version: 1\n");
  flow("sub/c.yaml", "version: 1\n");
  stdfs::create_directories(tests / "d.yaml");
  auto listed = svc->Flows(kCtx, "P");
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->flows.size(), 2u) << encode(*listed);

  const FlowInfo& broken = listed->flows[0];
  EXPECT_EQ(broken.file, ".halvorek/tests/a.yaml");
  EXPECT_EQ(broken.name, "Loose");
  EXPECT_TRUE(broken.steps.empty());
  EXPECT_EQ(broken.hash, ContentHash(read_all(tests / "a.yaml")));
  EXPECT_EQ(broken.hash.size(), 64u);
  ASSERT_EQ(broken.errors.size(), 1u);
  const FileError& e = broken.errors[0];
  EXPECT_EQ(e.error.code, "flow_schema_invalid");
  EXPECT_GE(e.error.line, 6);
  EXPECT_FALSE(e.near.empty());
  ASSERT_EQ(e.excerpt.size(), 3u);
  EXPECT_EQ(e.excerpt.back().line, e.error.line);
  const std::string json = encode(*listed);
  EXPECT_NE(json.find(R"("excerpt":[)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("steps":[])"), std::string::npos) << json;

  const FlowInfo& good = listed->flows[1];
  EXPECT_EQ(good.name, "Secret");
  EXPECT_EQ(good.tags, std::vector<std::string>{"smoke"});
  EXPECT_EQ(good.platforms, std::vector<std::string>{"web"});
  EXPECT_TRUE(good.errors.empty());
  ASSERT_EQ(good.steps.size(), 2u);
  ASSERT_TRUE(good.steps[0].input);
  EXPECT_EQ((*good.steps[0].input)["text"], "***");
  EXPECT_EQ(good.steps[0].line, 7);
  // Searches the whole encoded listing, so the secret text may not leak through any other field
  // either.
  EXPECT_EQ(json.find("hunter2"), std::string::npos) << json;
}

TEST(FlowServiceFileErrors, NamesTheKeyOnTheLineAndQuotesUpToThreeLinesEndingThere) {
  const std::string raw = "version: 1\r\nname: x\n  - tap: y\nsteps: [\n";
  struct Case {
    int line;
    std::string near;
    std::vector<int> lines;
  };
  const std::vector<Case> cases{
      {1, "version", {1}}, {3, "tap", {1, 2, 3}}, {4, "steps", {2, 3, 4}}, {0, "", {}}, {9, "", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    flowfile::Error e;
    e.code = "flow_parse_error";
    e.line = c.line;
    auto out = FileErrors({e}, raw);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].near, c.near);
    std::vector<int> got;
    for (const auto& l : out[0].excerpt) got.push_back(l.line);
    EXPECT_EQ(got, c.lines);
  }
  flowfile::Error first;
  first.code = "x";
  first.line = 1;
  // The first line ends in CR LF, and the carriage return must not reach the excerpt.
  EXPECT_EQ(FileErrors({first}, raw)[0].excerpt[0].text, "version: 1");
  // No name comes from text that does not parse, from a name that is a mapping, or from a document
  // whose top level is a list.
  EXPECT_EQ(LooseName("name: [a\n"), "");
  EXPECT_EQ(LooseName("name: {a: b}\n"), "");
  EXPECT_EQ(LooseName("- name\n"), "");
}

TEST_F(FlowService, CreatesNewFilesExclusivelyAndRefusesBadNames) {
  const std::string text = "version: 1\nname: New\napp:\n  web: http://127.0.0.1/\nsteps:\n  - tap: Go\n";
  // Refused for an upper-case letter, a leading dash, length, the wrong suffix and a path
  // separator. The length limit is pinned from both sides: 62 letters before .yaml fail here, 61
  // succeed below.
  for (const std::string& bad :
       std::vector<std::string>{"Login.yaml", "-a.yaml", std::string(62, 'a') + ".yaml", "a.yml", "a/b.yaml"}) {
    SCOPED_TRACE(bad);
    auto r = svc->Create(kCtx, "P", bad, text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(history::ErrSchemaInvalid));
  }
  EXPECT_TRUE(svc->Create(kCtx, "P", "empty.yaml", "").error().is(history::ErrSchemaInvalid));
  EXPECT_TRUE(svc->Create(kCtx, "P", "big.yaml", std::string(kMaxCreate + 1, ' ')).error().is(history::ErrSchemaInvalid));
  auto broken = svc->Create(kCtx, "P", "broken.yaml", "version: 1\n");
  ASSERT_FALSE(broken);
  ASSERT_NE(flowfile::as_error(broken.error()), nullptr);
  EXPECT_EQ(flowfile::as_error(broken.error())->file, ".halvorek/tests/broken.yaml");
  // All refusals so far, the parser's included, came before anything touched the disk, so not even
  // the tests folder was made.
  EXPECT_FALSE(stdfs::exists(tests));

  auto made = svc->Create(kCtx, "P", std::string(61, 'a') + ".yaml", text);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, ".halvorek/tests/" + std::string(61, 'a') + ".yaml");
  auto first = svc->Create(kCtx, "P", "new-1.yaml", text);
  ASSERT_TRUE(first);
  auto again = svc->Create(kCtx, "P", "new-1.yaml", text + "  - tap: More\n");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrExists));
  // The second call carried different text, so unchanged bytes show that the existing file was
  // neither replaced nor appended to.
  EXPECT_EQ(read_all(tests / "new-1.yaml"), text);
  struct stat st{};
  ASSERT_EQ(::stat((tests / "new-1.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~::umask(::umask(0)));

  // A planted link is never written through.
  write_file(other / "target.yaml", "theirs");
  stdfs::create_symlink(other / "target.yaml", tests / "link.yaml");
  EXPECT_TRUE(svc->Create(kCtx, "P", "link.yaml", text).error().is(ErrExists));
  EXPECT_EQ(read_all(other / "target.yaml"), "theirs");
  EXPECT_TRUE(svc->Create(kCtx, "gone", "x.yaml", text).error().is(history::ErrNotFound));
}

TEST_F(FlowService, ValidationTurnsEveryFailureIntoOneEntry) {
  flow("ok.yaml", login_flow());
  EXPECT_TRUE(svc->Validate(kCtx, user(), input("ok.yaml")).empty());
  // A chat's scope names no folder: its project's is used.
  runs::Scope chat = user();
  chat.Cwd.clear();
  EXPECT_TRUE(svc->Validate(kCtx, chat, input("ok.yaml")).empty());
  source::Input both = input("ok.yaml");
  both.yaml = login_flow();
  auto errs = svc->Validate(kCtx, user(), both);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].code, "flow_schema_invalid");
  // Text given without a path has no file to blame, so its errors carry the fixed name
  // inline.yaml.
  source::Input inline_bad{.path = {}, .yaml = "version: 1\n", .platform = "web", .env = {}, .device_id = {}};
  errs = svc->Validate(kCtx, user(), inline_bad);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].file, "inline.yaml");
}

TEST_F(FlowService, RefusesRunsItCannotServeBeforeLoadingAnything) {
  struct Case {
    const char* name;
    std::string platform, device;
    std::function<void(runs::Scope&)> scope;
    const Sentinel* want;
  };
  const std::vector<Case> cases{
      {"ios", "ios", "", [](runs::Scope&) {}, &ErrUnsupported},
      {"another device", "web", "pixel-7", [](runs::Scope&) {}, &ErrUnsupported},
      {"browser disabled", "web", "", [](runs::Scope& s) { s.BrowserDisabled = true; }, &history::ErrNotOwner},
      {"no thread", "web", "", [](runs::Scope& s) { s.ThreadID.clear(); }, &history::ErrNotOwner},
      {"no run", "web", "", [](runs::Scope& s) { s.RunID.clear(); }, &history::ErrNotOwner},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runs::Scope s = user();
    c.scope(s);
    // This file does not exist. Had the service loaded the source before checking platform, device
    // and ownership, each case would report a different error from the one wanted.
    source::Input in = input("missing.yaml");
    in.platform = c.platform;
    in.device_id = c.device;
    auto [run, err] = svc->Run(kCtx, s, in);
    ASSERT_FALSE(err);
    EXPECT_TRUE(err.error().is(*c.want)) << err.error().message();
    EXPECT_TRUE(run.id.empty());
  }
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(db.count("SELECT count(*) FROM flow_runs"), 0);
}

TEST_F(FlowService, ARunIsSavedAndPublishedAfterEveryTopLevelStepAndFinishesPassed) {
  flow("login.yaml", login_flow("  - screenshot: welcome\n"));
  auto [run, err] = svc->Run(kCtx, user(), input("login.yaml"));
  ASSERT_TRUE(err) << err.error().message();
  ASSERT_EQ(run.status, "passed") << history::encode(run);
  EXPECT_TRUE(run.id.starts_with("fr_"));
  EXPECT_EQ(run.id.size(), 29u);
  EXPECT_EQ(run.device.id, "chrome-1280x800");
  EXPECT_EQ(run.device.name, "Chrome");
  EXPECT_NE(run.device.browser.find("Chrome/"), std::string::npos);
  ASSERT_TRUE(run.device.viewport);
  EXPECT_EQ(run.device.viewport->width, 1280);
  EXPECT_EQ(run.actor.kind, "user");
  EXPECT_EQ(run.source, ".halvorek/tests/login.yaml");
  EXPECT_EQ(run.hash, ContentHash(read_all(tests / "login.yaml")));
  EXPECT_FALSE(run.tab_id.empty());
  EXPECT_TRUE(run.finished_at);

  const auto seen = events_of(run.id);
  // Seven events: one when the run is created with no steps, one after each of the five steps, and
  // one for the finished record. Hence event i, between first and last, must show exactly i passed
  // steps.
  ASSERT_EQ(seen.size(), 1u + 5u + 1u);
  EXPECT_EQ(seen.front().status, "running");
  ASSERT_TRUE(seen.front().steps);
  EXPECT_TRUE(seen.front().steps->empty());
  for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(seen[i].status, "running");
    ASSERT_TRUE(seen[i].steps);
    EXPECT_EQ(passed_steps(seen[i]), i);
  }
  EXPECT_EQ(seen.back().status, "passed");

  auto stored = svc->History().Get(kCtx, run.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "passed");
  ASSERT_FALSE(run.artifacts.empty());
  // Pictures live in a folder named by the run's id, one PNG per artifact ref, readable and
  // writable by their owner alone.
  const stdfs::path folder = db.dir() / "data" / "flows" / run.id;
  for (const auto& a : run.artifacts) {
    struct stat st{};
    ASSERT_EQ(::stat((folder / (a.ref + ".png")).c_str(), &st), 0) << a.ref;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto png = svc->Screenshot(kCtx, run.id, a.ref);
    ASSERT_TRUE(png) << png.error().message();
    EXPECT_TRUE(png->starts_with("\x89PNG"));
  }

  // The listing shows the run as the flow's latest.
  auto listed = svc->Flows(kCtx, "P");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->flows.size(), 1u);
  ASSERT_EQ(listed->flows[0].latest.size(), 1u);
  EXPECT_EQ(listed->flows[0].latest[0].id, run.id);
}

TEST_F(FlowService, ACheckLeavesTheRunAwaitingUntilItIsJudgedWithinItsProject) {
  flow("check.yaml", login_flow("  - check: Does the welcome screen look right?\n"));
  auto [run, err] = svc->Run(kCtx, user(), input("check.yaml"));
  ASSERT_TRUE(err) << err.error().message();
  ASSERT_EQ(run.status, "awaiting_judgement") << history::encode(run);
  // Run has returned without an error, yet the record is not finished: it gets its end time only
  // once the question is judged.
  EXPECT_FALSE(run.finished_at);
  ASSERT_EQ(run.questions.size(), 1u);
  EXPECT_TRUE(svc->Screenshot(kCtx, run.id, run.questions[0].screenshot));

  runs::Scope stranger = user("flow-run-2");
  stranger.ProjectID = "Q";
  // Steps are numbered from 1, so the check after the four login steps is "5". The judge may be a
  // different calling run, as flow-run-3 is, as long as its project is the run's.
  history::Decision d{.run_id = run.id, .step = "5", .status = "passed", .reason = "looks right", .actor = {}};
  EXPECT_TRUE(svc->Judge(kCtx, stranger, d).error().is(history::ErrNotOwner));
  auto judged = svc->Judge(kCtx, user("flow-run-3"), d);
  ASSERT_TRUE(judged) << judged.error().message();
  EXPECT_EQ(judged->status, "passed");
  EXPECT_TRUE(judged->finished_at);
  EXPECT_EQ(events_of(run.id).back().status, "passed");
}

TEST_F(FlowService, CancellingDuringAWaitSkipsThatStepAndOnlyTheRunsProjectMayCancel) {
  flow("wait.yaml", login_flow("  - wait_for: {id: never}\n    timeout: 40\n"));
  // Declared before the thread that fulfils it, so it is destroyed only after that thread has been
  // joined.
  std::promise<std::pair<history::Run, Result<void>>> done;
  // Joined however the case ends: a failed wait below must not end the binary.
  std::jthread t([&] { done.set_value(svc->Run(kCtx, user(), input("wait.yaml"))); });
  // Four passed steps leave only the wait for an element that never appears, so the cancel arrives
  // while the run is held there.
  ASSERT_TRUE(wait_event([](const history::Run& r) { return passed_steps(r) == 4; }));
  std::string id;
  {
    std::lock_guard l(mu);
    // Run hands out its id only when it returns, so the id of a run still executing is taken from
    // its first event.
    id = events.front().id;
  }
  EXPECT_TRUE(svc->Cancel(kCtx, "Q", id).error().is(history::ErrNotOwner));
  EXPECT_TRUE(svc->Cancel(kCtx, "P", "fr_NONE").error().is(history::ErrNotFound));
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(svc->Cancel(kCtx, "P", id));
  // Cancel only asks the run to stop; this blocks until Run has really returned. The ten-second
  // bound below then shows that the wait was cut short and not sat out.
  auto [run, err] = done.get_future().get();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  ASSERT_TRUE(err) << err.error().message();
  EXPECT_EQ(run.status, "cancelled") << history::encode(run);
  EXPECT_EQ(run.code, "flow_cancelled");
  ASSERT_TRUE(run.steps && run.steps->size() == 5u);
  // The interrupted step stays in the record as skipped, not failed, and carries the same code as
  // the run.
  EXPECT_EQ(run.steps->back().status, "skipped");
  EXPECT_EQ(run.steps->back().code, "flow_cancelled");
  EXPECT_EQ(svc->History().Get(kCtx, id)->status, "cancelled");
  // A finished run is still known, so a late cancel says it is not running instead of not found.
  EXPECT_TRUE(svc->Cancel(kCtx, "P", id).error().is(ErrNotRunning));
}

TEST_F(FlowService, ARunPastItsLimitEndsWithTheStepTimedOut) {
  make({}, 3s);
  flow("wait.yaml", login_flow("  - wait_for: {id: never}\n    timeout: 40\n"));
  const auto start = std::chrono::steady_clock::now();
  auto [run, err] = svc->Run(kCtx, user(), input("wait.yaml"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  // A run that fails still returns success here: the failure is in the record's status and code,
  // and an error would mean that the record itself could not be completed.
  ASSERT_TRUE(err) << err.error().message();
  EXPECT_EQ(run.status, "failed") << history::encode(run);
  EXPECT_EQ(run.code, "step_timeout");
  EXPECT_TRUE(run.finished_at);
}

TEST_F(FlowService, AtMostFourRunsAtOnceAndOneForEachCallingRun) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open_gate = false;
  std::atomic<int> waiting{0};
  // Replaces the browser with a factory that counts its callers and holds them, so each run keeps
  // its active place until the test opens the gate.
  make([&](const Context&, const runs::Scope&) -> Made {
    ++waiting;
    std::unique_lock l(gate_mu);
    gate_cv.wait(l, [&] { return open_gate; });
    return Made{nullptr, Error("no browser here")};
  });
  flow("login.yaml", login_flow());
  const auto open_the_gate = [&] {
    {
      std::lock_guard l(gate_mu);
      open_gate = true;
    }
    gate_cv.notify_all();
  };
  // Sized before the threads start, and each writes only its own element, so no lock is needed.
  std::vector<std::string> codes(4);
  {
    // Let go and joined however the case ends, so a failed check cannot
    // leave a run held at the gate for ever.
    std::vector<std::jthread> held;
    // Must be declared after held: locals are destroyed in reverse order, so the gate opens first
    // and the threads are joined next. The other way round, the joins would wait for runs still
    // stuck at the gate.
    struct Opened {
      const decltype(open_the_gate)& open;
      ~Opened() { open(); }
    } opened{open_the_gate};
    for (int i = 0; i < 4; ++i) {
      held.emplace_back([&, i] {
        auto [run, err] = svc->Run(kCtx, user("user-" + std::to_string(i)), input("login.yaml"));
        codes[i] = run.code;
      });
    }
    // Waits at most 30 seconds, 1500 polls of 20 ms, for all four runs to hold their places.
    for (int i = 0; i < 1500 && waiting < 4; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(waiting, 4);
    // Both refusals must come before the driver is made; otherwise this thread would block at the
    // gate, which opens only when the scope ends.
    EXPECT_TRUE(svc->Run(kCtx, user("user-5"), input("login.yaml")).second.error().is(ErrBusy));
    EXPECT_TRUE(svc->Run(kCtx, user("user-0"), input("login.yaml")).second.error().is(ErrBusy));
  }
  // A driver that could not be made fails the run that already exists.
  for (const auto& c : codes) EXPECT_EQ(c, "driver_error");
  // The same calling run is accepted again, so its place was released even though its driver
  // failed. The gate stays open, so this call does not block.
  auto again = svc->Run(kCtx, user("user-0"), input("login.yaml"));
  EXPECT_TRUE(again.second) << again.second.error().message();
  EXPECT_EQ(again.first.status, "failed");
}

TEST_F(FlowService, ARefusedFinalSaveFailsTheReturnedAndPublishedRecord) {
  flow("login.yaml", login_flow());
  // A second connection to the same database file, used to take the write lock away from the
  // service.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open((db.dir() / "morvalix.db").c_str(), &holder), SQLITE_OK);
  std::atomic<bool> held{false};
  on_emit = [&](const history::Run& r) {
    // The event for the fourth and last step is published after that step's save and before the
    // final one. BEGIN IMMEDIATE takes the write lock at once, so of the run's saves only the last
    // is refused.
    if (!held && r.status == "running" && passed_steps(r) == 4) {
      held = sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
  };
  auto [run, err] = svc->Run(kCtx, user(), input("login.yaml"));
  // Released before any assertion can leave the test, so the lock never outlives a failed check.
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  ASSERT_TRUE(held);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().is(ErrStorage));
  // All four steps passed, but a result that could not be stored is not reported as passed,
  // neither to the caller nor in the last event.
  EXPECT_EQ(run.status, "failed");
  EXPECT_EQ(run.code, "flow_storage_error");
  EXPECT_EQ(events_of(run.id).back().status, "failed");
  EXPECT_EQ(events_of(run.id).back().code, "flow_storage_error");
}

TEST(FlowServiceActor, FollowsTheOwnerRulesOfTheScope) {
  struct Case {
    const char* name;
    runs::Scope scope;
    history::Actor want;
  };
  // Every scope carries task k and worker w, so the empty values wanted in the cases without a
  // plan show that the two are copied only along with a plan.
  auto scope = [](std::string role, bool terminal, std::string plan) {
    runs::Scope s;
    s.Role = std::move(role);
    s.Terminal = terminal;
    s.PlanID = std::move(plan);
    s.ThreadID = "t";
    s.RunID = "r";
    s.TaskID = "k";
    s.WorkerID = "w";
    return s;
  };
  // The flow_user role decides the kind even when the scope is a terminal or has a plan; the
  // plan's ids are still filled in then.
  const std::vector<Case> cases{
      {"thread", scope("developer", false, ""), {"thread", "t", "r", "", "", ""}},
      {"lane", scope("developer", false, "p"), {"lane", "t", "r", "p", "k", "w"}},
      {"terminal", scope("developer", true, ""), {"terminal", "t", "r", "", "", ""}},
      {"user", scope("flow_user", true, ""), {"user", "t", "r", "", "", ""}},
      {"user with a plan", scope("flow_user", false, "p"), {"user", "t", "r", "p", "k", "w"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const history::Actor a = Actor(c.scope);
    EXPECT_EQ(a.kind, c.want.kind);
    EXPECT_EQ(a.thread_id, c.want.thread_id);
    EXPECT_EQ(a.run_id, c.want.run_id);
    EXPECT_EQ(a.plan_id, c.want.plan_id);
    EXPECT_EQ(a.task_id, c.want.task_id);
    EXPECT_EQ(a.worker_id, c.want.worker_id);
  }
}

}  // namespace
}  // namespace morvalix::flows::service
