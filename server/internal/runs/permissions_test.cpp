/*
 * Drives the permission side of a runs Service against fake collaborators. Requests that the
 * service asks itself block the calling thread until an answer, the end of the run or a cancelled
 * context, so the tests ask through std::async, read the generated request id out of the published
 * "permission.required" event, and answer from the test thread. Answers to other ids go straight
 * to the fake relay as runner commands. The bus's event count serves as the clock: waiting for
 * event n orders the two threads. The last tests cover file-policy answers and the parsing of
 * answer bodies, which need no second thread.
 */
#include "server/internal/runs/permissions.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "server/internal/runs/fakes_test.h"

namespace morvalix::runs {
namespace {

using namespace std::chrono_literals;

// Fails each call with the text "unused", so a test that comes to depend on stored data shows an
// error instead of an empty success.
struct NoStore : Store {
  Result<std::vector<store::Attachment>> Attachments(const Context&, const std::vector<std::string>&) override {
    return fail("unused");
  }
  Result<store::CarriedHistory> CarriedRuns(const Context&, const std::string&, const std::string&,
                                            const std::string&, bool, const store::CarriedEnough&) override {
    return fail("unused");
  }
  Result<Claim> ClaimRun(const Context&, const store::Run&) override { return fail("unused"); }
  Result<void> ClearMoveHandover(const Context&, const std::string&) override { return fail("unused"); }
  Result<void> EndRun(const Context&, const std::string&, const std::string&) override { return fail("unused"); }
  Result<void> MarkSent(const Context&, const std::vector<std::string>&, const std::string&) override {
    return fail("unused");
  }
  Result<void> MoveThread(const Context&, const std::string&, const std::string&,
                          const std::function<bool(const std::string&)>&) override {
    return fail("unused");
  }
  Result<std::vector<store::OpenRun>> OpenRuns(const Context&) override { return fail("unused"); }
  Result<Found> RunByRequest(const Context&, const std::string&) override { return fail("unused"); }
  Result<void> SaveRunRuntime(const Context&, const std::string&, const store::RawJSON&) override {
    return fail("unused");
  }
  Result<void> SaveSession(const Context&, const std::string&, const std::string&, const std::string&) override {
    return fail("unused");
  }
  Result<std::string> Session(const Context&, const std::string&, const std::string&) override {
    return fail("unused");
  }
  Result<store::ThreadTarget> Target(const Context&, const std::string&) override { return fail("unused"); }
};

// The shared bus, made to hold back a "permission.resolved" append while
// told to, and with it the asking tool, whose request stays pending until the
// event is stored.
struct HoldingBus : fakes::Bus {
  // Read by the asking thread inside Append, so it is changed under mu.
  bool hold_resolved = false;
  // Stays true once set, so wait_resolving tells of the first resolution and returns at once for
  // later ones.
  bool resolving = false;

  // The wait gives up mu while blocked, which lets release() and the tests take it. The lock ends
  // with the block, so the base Append starts without this override holding mu.
  Result<contract::Envelope> Append(const contract::Envelope& e) override {
    if (e.type == "permission.resolved") {
      std::unique_lock lock(mu);
      resolving = true;
      cv.notify_all();
      // With hold_resolved false the predicate holds at once and the event passes straight
      // through.
      cv.wait(lock, [&] { return !hold_resolved; });
    }
    return Bus::Append(e);
  }
  // Bounded to 10 seconds so a resolution that does not come fails the test instead of hanging it.
  // EXPECT records the failure but lets the test go on.
  void wait_resolving() {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return resolving; }));
  }
  void release() {
    std::lock_guard lock(mu);
    hold_resolved = false;
    cv.notify_all();
  }
};

// The two models differ on purpose: opus lists the effort "high" and haiku lists no efforts, which
// is what the tests of approval values turn on.
contract::Provider claude() {
  contract::Provider p;
  p.id = "claude";
  p.binary_path = "/usr/bin/claude";
  p.auth = R"({"logged_in":true})";
  p.models = R"([{"id":"opus","is_default":true,"efforts":[{"id":"high"}]},{"id":"haiku"}])";
  return p;
}

// The service makes the id itself, so a test can learn it from the event alone.
std::string request_id_of(const contract::Envelope& e) {
  return fakes::parse(e.payload).at("request_id").get<std::string>();
}

// The service gets raw pointers to the fakes and a callback on this object, so the fixture has to
// stay in place and outlive it.
struct Fixture {
  NoStore store;
  HoldingBus bus;
  fakes::Relay relay;
  fakes::Catalog catalogue;
  // Guards seen, because the callback can run on an asking thread while the test thread reads.
  std::mutex seen_mu;
  std::vector<contract::Envelope> seen;  // what PermissionEvent was told
  int next = 0;
  std::unique_ptr<Service> svc;

  Fixture() {
    catalogue.list = {claude()};
    Options o;
    o.Store = &store;
    o.Publisher = &bus;
    o.Dispatcher = &relay;
    o.Providers = &catalogue;
    // Ids count up from "run1" in the order of reservation; tests that spell out a run id rely on
    // this.
    o.NewID = [this] { return "run" + std::to_string(++next); };
    // A fixed clock: 1,800,000,000 seconds after the epoch is 2027-01-15T08:00:00Z, the
    // occurred_at the event test expects.
    o.Now = [] { return timefmt::Time{} + std::chrono::seconds(1'800'000'000); };
    o.PermissionEvent = [this](const contract::Envelope& e) {
      std::lock_guard lock(seen_mu);
      seen.push_back(e);
    };
    svc = std::move(*Service::New(o));
  }
  // The service goes first, so violations recorded by the bus up to its shutdown are included in
  // the check.
  ~Fixture() {
    svc.reset();
    EXPECT_EQ(bus.violations.all(), std::vector<std::string>{});
  }

  // Reserves a run with no role, which makes it a chat run. The request id is built from the
  // thread name, so runs on different threads get different ones.
  std::shared_ptr<Run> chat(const std::string& thread) {
    store::ThreadTarget t;
    t.project_id = "p1";
    t.path = "/work/app";
    auto r = svc->reserve(StartRequest{"c-" + thread, thread, "claude"}, t, nullptr);
    EXPECT_TRUE(r);
    return *r;
  }
};

// The proposal that the user's values amend: claude, opus, high.
json::Ordered agent_detail() {
  return fakes::parse(R"({"kind":"terminal.agent","provider":"claude","model":"opus","effort":"high"})");
}

TEST(Permissions, RunnerRequestsAreForwarded) {
  Fixture f;
  auto r = f.chat("t1");
  ASSERT_TRUE(f.svc->Respond({}, r->id, "perm-1", "allow"));
  ASSERT_EQ(f.relay.sent.size(), 1u);
  EXPECT_EQ(f.relay.sent[0],
            R"({"kind":"permission.respond","run_id":"run1","request_id":"perm-1","decision":"allow"})");

  // The sentinels are namespace constants, so holding them by reference is sound.
  struct Case {
    const char* name;
    std::string run;
    const char* decision;
    bool down;
    const Sentinel& want;
  };
  // Each row spoils one thing. "allow_origin" is a decision for the server's own requests, so it
  // is refused for "perm-2", whose id lacks the "browser:" prefix.
  const Case cases[] = {
      {"unknown run", "run9", "deny", false, ErrRunNotActive},
      {"runner gone", r->id, "deny", true, ErrRunnerUnavailable},
      {"a decision the runner does not take", r->id, "allow_origin", false, ErrInvalidDecision},
  };
  for (const auto& c : cases) {
    // Set on each pass, so the row after "runner gone" starts with the relay up again.
    f.relay.down = c.down;
    auto got = f.svc->Respond({}, c.run, "perm-2", c.decision);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().is(c.want)) << c.name << ": " << got.error().message();
  }
  EXPECT_EQ(f.relay.sent.size(), 1u) << "nothing more reached the runner";
}

TEST(Permissions, AnswerWithValuesIsCheckedBeforeTheToolGetsIt) {
  Fixture f;
  auto r = f.chat("t1");
  auto other = f.chat("t2");
  // The call returns once the request is resolved, so it needs its own thread while this one
  // answers.
  auto asked = std::async(std::launch::async, [&] {
    return f.svc->RequestActionWithValues({}, r->id, Action{"terminal", "start an agent", agent_detail()});
  });
  const std::string id = request_id_of(f.bus.wait(1));
  EXPECT_EQ(f.svc->UpdateActivity(), 3) << "two runs and one pending request";

  struct Case {
    const char* name;
    std::string run;
    std::string request;
    Response resp;
    const Sentinel& want;
  };
  const Values provider_codex{{"provider", "codex"}};
  const Values model_haiku{{"model", "haiku"}};
  // Values go with a plain "allow" on a server request and nothing else, and the run must be the
  // one that asked. All rows leave the request pending, so the same id can be used again.
  const Case cases[] = {
      {"a decision outside the three", r->id, id, {"yes", {}}, ErrInvalidDecision},
      {"values with deny", r->id, id, {"deny", model_haiku}, approval::ErrValuesInvalid},
      {"values with allow_origin", r->id, id, {"allow_origin", model_haiku}, approval::ErrValuesInvalid},
      {"values on a runner request", r->id, "perm-1", {"allow", model_haiku}, approval::ErrValuesInvalid},
      {"another run's request", other->id, id, {"allow", {}}, ErrRunNotActive},
      {"a request nobody asked", r->id, "browser:00000000-0000-4000-8000-000000000000", {"allow", {}}, ErrRunNotActive},
      {"values the rule refuses", r->id, id, {"allow", provider_codex}, approval::ErrValuesInvalid},
  };
  for (const auto& c : cases) {
    auto got = f.svc->RespondWithValues({}, c.run, c.request, c.resp);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().is(c.want)) << c.name << ": " << got.error().message();
  }
  EXPECT_TRUE(f.relay.sent.empty());
  EXPECT_EQ(f.bus.count(), 1u) << "refused answers resolve nothing";

  // A haiku model takes no "high" effort, so the user's values must carry one.
  ASSERT_FALSE(f.svc->RespondWithValues({}, r->id, id, {"allow", model_haiku}));
  // Traced over the proposal: model haiku alone leaves haiku with "high", which is refused; adding
  // the effort member replaces "high" and the answer passes.
  const Values good{{"model", "haiku"}, {"effort", ""}};
  {
    // The hold must be in place before the answer, or the asking thread could store the event
    // first and close the window being tested.
    std::lock_guard lock(f.bus.mu);
    f.bus.hold_resolved = true;
  }
  ASSERT_TRUE(f.svc->RespondWithValues({}, r->id, id, {"allow", good}));
  // From here the asking thread has taken the first answer and is stopped inside Append, with its
  // request still in the table.
  f.bus.wait_resolving();
  EXPECT_TRUE(f.svc->Respond({}, r->id, id, "deny")) << "a second answer is accepted and ignored";
  // Has to come before asked.get(), which would otherwise wait on a thread the bus is holding.
  f.bus.release();
  auto values = asked.get();
  ASSERT_TRUE(values) << values.error().message();
  // The late "deny" changed nothing: the tool gets the values of the first answer.
  EXPECT_EQ(*values, good);
  EXPECT_EQ(f.svc->UpdateActivity(), 2) << "the request left the table";
  EXPECT_TRUE(f.svc->Respond({}, r->id, id, "allow").error().is(ErrRunNotActive)) << "answered requests are gone";
}

TEST(Permissions, RequestEventsSitBesideTheRunnersOwn) {
  Fixture f;
  auto r = f.chat("t1");
  contract::Envelope runner;
  runner.run_id = r->id;
  runner.seq = 7;
  runner.type = "message.delta";
  // Gives the run a last sequence number of 7, which the permission events below are expected to
  // repeat.
  ASSERT_TRUE(f.svc->ObserveWith(runner, {}));

  auto asked = std::async(std::launch::async, [&] {
    return f.svc->RequestAction({}, r->id, "http", "call <api>", fakes::parse(R"({"url":"x","a":1})"));
  });
  const auto required = f.bus.wait(1);
  const std::string id = request_id_of(required);
  ASSERT_TRUE(f.svc->Respond({}, r->id, id, "allow"));
  ASSERT_TRUE(asked.get());
  const auto resolved = f.bus.wait(2);

  // 44 is the 8 characters of the prefix plus the 36 of a UUID.
  ASSERT_EQ(id.size(), kServerRequestIDChars);
  EXPECT_TRUE(id.starts_with("browser:"));
  const std::string uuid = id.substr(8);
  // A UUID is grouped 8-4-4-4-12, which puts its dashes at 8, 13, 18 and 23. The version digit
  // opens the third group at 14 and the variant digit the fourth at 19.
  for (std::size_t i : {8u, 13u, 18u, 23u}) {
    EXPECT_EQ(uuid[i], '-') << id;
  }
  EXPECT_EQ(uuid[14], '4') << "version 4: " << id;
  EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << "RFC 4122 variant: " << id;
  EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;

  // Both event ids derive from the request id, so the pair can be matched and the two stay
  // distinct.
  EXPECT_EQ(required.event_id, id + ":required");
  EXPECT_EQ(resolved.event_id, id + ":resolved");
  for (const auto& e : {required, resolved}) {
    EXPECT_EQ(e.seq, 7u) << e.type << " takes the run's last number";
    EXPECT_EQ(e.schema_version, 1u);
    EXPECT_EQ(e.run_id, r->id);
    EXPECT_EQ(e.thread_id, "t1");
    EXPECT_EQ(e.project_id, "p1");
    EXPECT_EQ(e.occurred_at, "2027-01-15T08:00:00Z");
  }
  EXPECT_EQ(required.type, "permission.required");
  // Top-level members are in ascending key order, while detail keeps "url" before "a" as the tool
  // gave it. Angle brackets are written as escapes.
  EXPECT_EQ(required.payload, R"({"detail":{"url":"x","a":1},"request_id":")" + id +
                                  R"(","summary":"call \u003capi\u003e","supported":true,"tool":"http"})");
  EXPECT_EQ(resolved.type, "permission.resolved");
  EXPECT_EQ(resolved.payload, R"({"by":"user","decision":"allow","request_id":")" + id + R"("})");

  // Neither event advanced the run's numbering: a later request shows 7 again.
  auto again = std::async(std::launch::async, [&] { return f.svc->RequestAction({}, r->id, "http", "x", {}); });
  // Events 1 and 2 belong to the first request, so this one is the third.
  const auto third = f.bus.wait(3);
  EXPECT_EQ(third.seq, 7u);
  ASSERT_TRUE(f.svc->Respond({}, r->id, request_id_of(third), "deny"));
  EXPECT_TRUE(again.get().error().is(ErrActionDenied));

  std::lock_guard lock(f.seen_mu);
  // Two requests, each with a required and a resolved event. Both have returned by now, so the
  // count is final.
  ASSERT_EQ(f.seen.size(), 4u) << "the work engine hears every permission event";
  // The bus fills in the cursor on its stored copy; the callback got the event without it.
  auto built = required;
  built.server_cursor = 0;
  EXPECT_EQ(f.seen[0], built) << "as built, without the stored cursor";
}

TEST(Permissions, AnUnansweredRequestResolvesAsCancelled) {
  Fixture f;
  // The run ends while the user has not answered.
  auto r = f.chat("t1");
  auto asked = std::async(std::launch::async, [&] { return f.svc->RequestAction({}, r->id, "deploy", "go", {}); });
  // Wait for the event before ending the run, or the request might find no run and fail with
  // ErrRunNotActive instead.
  f.bus.wait(1);
  f.svc->unreserve(r);
  auto got = asked.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrActionDenied));
  const auto resolved = f.bus.wait(2);
  // A cancelled request is published as a denial, and "by" is what tells it from a user's "deny".
  EXPECT_EQ(fakes::parse(resolved.payload).at("by"), "cancel");
  EXPECT_EQ(fakes::parse(resolved.payload).at("decision"), "deny");

  // The asking tool gives up.
  auto r2 = f.chat("t2");
  // The lambda below takes its own copy of the context; calling cancel here reaches that copy too.
  auto [ctx, cancel] = Context{}.with_cancel();
  auto gave_up = std::async(std::launch::async, [&, ctx = ctx] {
    return f.svc->RequestBrowser(ctx, r2->id, BrowserPermission{"tab1", "open", "https://a.test", false});
  });
  f.bus.wait(3);
  cancel();
  auto browser = gave_up.get();
  ASSERT_FALSE(browser);
  // The same lack of an answer gives a browser tool a different error from the ErrActionDenied of
  // other tools.
  EXPECT_TRUE(browser.error().is(ErrBrowserUserControl));
  EXPECT_EQ(fakes::parse(f.bus.wait(4).payload).at("by"), "cancel");
  EXPECT_EQ(f.svc->UpdateActivity(), 1) << "only the second run is left";

  EXPECT_TRUE(f.svc->RequestAction({}, r->id, "deploy", "go", {}).error().is(ErrRunNotActive));
}

TEST(Permissions, UnstoredRequestLeavesNothingPending) {
  Fixture f;
  auto r = f.chat("t1");
  // Makes the next append fail. The request then returns without waiting for an answer, so no
  // second thread is needed.
  f.bus.fail_appends = 1;
  auto got = f.svc->RequestAction({}, r->id, "deploy", "go", {});
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("database is locked"), std::string::npos);
  EXPECT_EQ(f.bus.count(), 0u);
  // The run alone counts; a request left pending would make it 2.
  EXPECT_EQ(f.svc->UpdateActivity(), 1);
}

TEST(Permissions, AllowedOriginsAreRememberedPerThread) {
  Fixture f;
  auto r = f.chat("t1");
  const BrowserPermission page{"tab1", "open", "https://a.test", false};
  // Answers the next request once it shows, and returns what the tool got.
  auto ask = [&](const std::shared_ptr<runs::Run>& run, BrowserPermission p, const char* decision) {
    // Positions are taken relative to the events so far, so the helper can be called repeatedly:
    // required is before + 1, resolved before + 2.
    const auto before = f.bus.count();
    auto got = std::async(std::launch::async, [&, p] { return f.svc->RequestBrowser({}, run->id, p); });
    const auto required = f.bus.wait(before + 1);
    EXPECT_EQ(required.payload, R"({"detail":{"tab_id":")" + p.TabID + R"(","action":")" + p.Action +
                                    R"(","origin":")" + p.Origin + R"("},"request_id":")" + request_id_of(required) +
                                    R"(","summary":")" + p.Action + " " + p.Origin +
                                    R"(","supported":true,"tool":"browser"})");
    EXPECT_TRUE(f.svc->Respond({}, run->id, request_id_of(required), decision));
    auto result = got.get();
    const auto resolved = f.bus.wait(before + 2);
    return std::make_pair(result, fakes::parse(resolved.payload).at("decision").get<std::string>());
  };

  auto [first, shown] = ask(r, page, "allow_origin");
  EXPECT_TRUE(first);
  EXPECT_EQ(shown, "allow") << "allow_origin is shown as allow";
  const auto events = f.bus.count();
  // Called on the test thread because no question is expected; if one were asked, nobody would
  // answer it.
  EXPECT_TRUE(f.svc->RequestBrowser({}, r->id, page)) << "the thread's origin passes without asking";
  EXPECT_EQ(f.bus.count(), events);

  auto always = page;
  // AlwaysAsk overrides the origin remembered just above, so the user is asked again.
  always.AlwaysAsk = true;
  auto [denied, shown_denied] = ask(r, always, "deny");
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().is(ErrBrowserUserDenied));
  EXPECT_EQ(shown_denied, "deny");

  auto r2 = f.chat("t2");
  auto [other_thread, _] = ask(r2, page, "allow");
  EXPECT_TRUE(other_thread) << "another thread is asked";
  // The helper waits for a new required event, so this passes only if the earlier "allow" left
  // nothing remembered.
  auto [once_more, __] = ask(r2, page, "allow");
  EXPECT_TRUE(once_more) << "a plain allow is not remembered";
  EXPECT_TRUE(f.svc->RequestBrowser({}, "run9", page).error().is(ErrRunNotActive));
}

TEST(Permissions, LocalFilesOnlyRunsAreAnsweredFromTheFilePolicy) {
  Fixture f;
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(testing::TempDir()) / "runsperm-local";
  // Clears what an earlier, aborted run may have left behind.
  fs::remove_all(dir);
  fs::create_directories(dir / "src");
  std::ofstream(dir / "notes.txt") << "x";

  RoleStart role;
  role.LocalFilesOnly = true;
  role.ThreadID = "t1";
  role.Role = "developer";
  role.WorkerID = "w1";
  role.Provider = "claude";
  role.Cwd = dir.string();
  // Edits are limited to .txt files in src; notes.txt lies outside this scope but can still be
  // read.
  role.WriteScope = {"src/*.txt"};
  store::ThreadTarget target;
  target.project_id = "p1";
  // Differs from role.Cwd, where the test's files are.
  target.path = "/elsewhere";
  auto local = f.svc->reserve(StartRequest{"", "t1", "claude"}, target, &role);
  ASSERT_TRUE(local);
  auto chat = f.chat("t2");

  auto event = [](const std::shared_ptr<runs::Run>& r, std::string type, std::string payload) {
    contract::Envelope e;
    e.run_id = r->id;
    e.type = std::move(type);
    e.payload = std::move(payload);
    return e;
  };
  struct Case {
    const char* payload;
    const char* want;  // the decision sent, or "" for none
  };
  // The same notes.txt may be read (q1) but not edited (q3), and src/a.txt may be edited though it
  // does not exist (q2). Member names match in any letter case (q5). An empty or non-string id
  // gives nothing to reply to, so no command is sent.
  const Case cases[] = {
      {R"({"request_id":"q1","tool":"Read","detail":"notes.txt"})", "allow"},
      {R"({"request_id":"q2","tool":"Edit","detail":"src/a.txt"})", "allow"},
      {R"({"request_id":"q3","tool":"Edit","detail":"notes.txt"})", "deny"},
      {R"({"request_id":"q4","tool":"Bash","detail":"ls"})", "deny"},
      {R"({"Request_ID":"q5","TOOL":"Read","Detail":"notes.txt"})", "allow"},
      {R"({"request_id":"","tool":"Read","detail":"notes.txt"})", ""},
      {R"({"request_id":7,"tool":"Read","detail":"notes.txt"})", ""},
  };
  for (const auto& c : cases) {
    f.relay.sent.clear();
    f.svc->localPermission(*local, event(*local, "permission.required", c.payload));
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(f.relay.sent.empty()) << c.payload;
      continue;
    }
    ASSERT_EQ(f.relay.sent.size(), 1u) << c.payload;
    EXPECT_NE(f.relay.sent[0].find(std::string(R"("decision":")") + c.want + "\""), std::string::npos)
        << c.payload << " -> " << f.relay.sent[0];
  }

  f.relay.sent.clear();
  const std::string read = R"({"request_id":"q9","tool":"Read","detail":"notes.txt"})";
  // Three ways to be left alone: a run without the file policy, no run at all, and an event of
  // another type.
  f.svc->localPermission(chat, event(chat, "permission.required", read));
  f.svc->localPermission(nullptr, event(chat, "permission.required", read));
  f.svc->localPermission(*local, event(*local, "tool.started", read));
  EXPECT_TRUE(f.relay.sent.empty()) << "other runs' requests are the user's";
  fs::remove_all(dir);
}

TEST(Permissions, AnswerBodies) {
  // Values need not be strings: the number 2 survives the round trip, while the unknown "extra" is
  // dropped.
  auto r = ReadResponse(R"({"decision":"allow","values":{"model":"haiku","n":2},"extra":true})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Decision, "allow");
  EXPECT_EQ(r->Values.size(), 2u);
  json::Writer w;
  write(w, *r);
  EXPECT_EQ(w.str(), R"({"decision":"allow","values":{"model":"haiku","n":2}})");
  // Refused in turn: values that are an array, a decision that is not a string, and a body that is
  // not an object.
  EXPECT_FALSE(ReadResponse(R"({"decision":"allow","values":[1]})"));
  EXPECT_FALSE(ReadResponse(R"({"decision":1})"));
  EXPECT_FALSE(ReadResponse("[]"));
}

}  // namespace
}  // namespace morvalix::runs
