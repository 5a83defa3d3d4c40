/*
 * Checks that runs outlive a server restart through the record kept in the store, and that the
 * texts of ended runs get saved. The restart tests put open rows into a fake store and call
 * Recover, which makes those runs active again while they await a decision. Resume then takes the
 * runner's list of runs it still holds: listed runs can continue, the others end with an interrupt
 * event. The round-trip test uses two registries as the old and the new process, joined only by
 * the stored record and the run's token. The text tests plug a fake text store in at build time
 * and drain the service before they look at what the end sequence left.
 */
#include <gtest/gtest.h>

#include <future>

#include "common/jsonread/parse.h"
#include "server/internal/runs/fakes_test.h"
#include "server/internal/runs/token.h"

namespace morvalix::runs {
namespace {

using fakes::Registry;
using fakes::role_start;

// The parse result is dereferenced unchecked, so pass only valid RFC 3339 literals.
timefmt::Time at(std::string_view text) { return *timefmt::parse_rfc3339(text); }

// Returns the keys in the order the parser lists them, so a comparison with a vector pins the
// order of the fields as well as their names.
std::vector<std::string> keys(std::string_view object_text) {
  std::vector<std::string> out;
  auto members = jsonread::object_members(object_text);
  EXPECT_TRUE(members);
  // EXPECT_TRUE does not stop the test, so this return keeps the loop from dereferencing a failed
  // parse.
  if (!members) return out;
  for (const auto& m : *members) out.push_back(m.key);
  return out;
}

// Gives the raw JSON text of a value: strings keep their quotes, and an object can be passed back
// in to reach a nested field, as in member(member(raw, "Request"), "Limits"). The two markers are
// not valid JSON, so they cannot be mistaken for a stored value.
std::string member(std::string_view object_text, std::string_view key) {
  auto members = jsonread::object_members(object_text);
  if (!members) return "<invalid>";
  for (const auto& m : *members) {
    if (m.key == key) return std::string(m.value);
  }
  return "<absent>";
}

// Builds the row of a run that was still open when the server stopped. An empty runtime leaves the
// record unset, which is a different case from a record that fails to decode. The interrupt of
// such a run takes last_seq + 1 as its sequence.
store::OpenRun open_run(std::string id, std::string thread, std::string runtime, std::int64_t last_seq = 0,
                        std::string role = "", std::string project = "p1", std::string task = "") {
  store::OpenRun o;
  o.role = std::move(role);
  o.task_id = std::move(task);
  if (!runtime.empty()) o.runtime = store::RawJSON{std::move(runtime)};
  o.id = std::move(id);
  o.thread_id = std::move(thread);
  o.project_id = std::move(project);
  o.provider = "claude";
  o.last_seq = last_seq;
  return o;
}

// Gives the start distinctive values throughout, so that a field lost while the record is written
// or read shows up as a difference after the round trip.
RoleStart rich_role() {
  auto r = role_start("t1", "w1", "T1");
  r.LocalFilesOnly = true;
  r.ProjectProfile = contract::ProfilePrompt{3, "be brief"};
  r.UserInstructions = "mind the <tests>";
  r.CaptureSummary = true;
  r.UserMessages = {"first", "second"};
  r.Env = {{"B", "2"}, {"A", "1"}};
  store::Worker w;
  w.id = "w1";
  w.role = "developer";
  w.name = "Dev";
  w.tools = store::Tools{{"repo_read", "edit"}, {false, {"github"}}, {}};
  // Runs before the worker is copied into the start, so the expected value already holds the
  // filled-in defaults.
  w.Defaults();
  r.Worker = w;
  r.WriteScope = {"src/"};
  r.Instructions = "build it";
  r.Model = "gpt-x";
  r.Effort = "high";
  r.Cwd = "/work/app/.lanes/w1";
  r.Limits = runs::Limits{2, 5};
  r.Plugins = {false, {"figma"}};
  r.Text = "do the task";
  r.Attachments = {{"a1", "spec.pdf", "application/pdf", 99, "pdf"}};
  r.AttachmentIDs = {"a1"};
  r.HistoryRefs = {"old-run"};
  r.Context = "ctx";
  r.Memory.text = "role memory";
  r.Memory.records = {{"m2", at("2026-12-16T10:00:00Z")}};
  return r;
}

// Pins the exact layout of the runtime record first, then restores the run from those same bytes
// in a second registry and ends it there.
TEST(RunRuntime, RecordBytesAndRoundTrip) {
  const auto started = at("2026-12-17T08:00:00.123456789Z");
  Registry a;
  // The clock is fixed to a time with nine fractional digits, so any loss of precision in the
  // stored StartedAt fails the exact comparisons below.
  a.build([&](Options& o) { o.Now = [&] { return started; }; });
  auto start = rich_role();
  auto r = a.role(start);
  r->marketing = true;
  r->scope = "p1";
  r->memory.text = "memory block";
  // Given as m9 then m1, while the stored text is expected with m1 first: the order used here does
  // not reach the record.
  r->memory.records = {{"m9", at("2026-12-17T07:00:00.5Z")}, {"m1", at("2026-12-17T06:00:00Z")}};
  // The labels travel too: a restored run reports them to its session.
  r->memory.manifest = {.labels = {{"M1", {"m1", 2, "rule", "2026-12-16", "user"}}},
                        .records = {"m1", "m9"},
                        .history = {"old-run"},
                        .chars = 120};
  ASSERT_TRUE(a.svc->saveRuntime({}, r));
  const std::string raw = a.store.runtime(r->id);

  // Compared as an ordered list, so a renamed, added or moved field fails here.
  EXPECT_EQ(keys(raw), (std::vector<std::string>{"Marketing", "Request", "Token", "Scope", "Access", "Cwd", "Model",
                                                 "RepoRead", "BrowserDisabled", "StartedAt", "Memory"}));
  EXPECT_EQ(keys(member(raw, "Request")),
            (std::vector<std::string>{"LocalFilesOnly", "ProjectProfile", "UserInstructions", "CaptureSummary",
                                      "UserMessages", "Env", "Worker", "WriteScope", "ThreadID", "PlanID", "WorkerID",
                                      "Role", "Instructions", "Provider", "Model", "Effort", "Cwd", "Access", "TaskID",
                                      "Limits", "Plugins", "Fresh", "Text", "Attachments", "AttachmentIDs",
                                      "HistoryRefs", "Context", "Memory"}));
  // Only the digest is on record, yet the second registry finds the run by the plain token its
  // agent presents.
  EXPECT_EQ(member(raw, "Token"), "\"" + TokenDigest(r->token) + "\"");
  EXPECT_EQ(raw.find(r->token), std::string::npos) << "the token itself is never stored";
  EXPECT_EQ(member(raw, "StartedAt"), R"("2026-12-17T08:00:00.123456789Z")");
  // Fractions are written without trailing zeros: half a second becomes ".5Z", and a whole second
  // has no fraction at all.
  EXPECT_EQ(member(raw, "Memory"),
            R"({"Records":{"m1":"2026-12-17T06:00:00Z","m9":"2026-12-17T07:00:00.5Z"},"Text":"memory block",)"
            R"("Manifest":{"labels":{"M1":{"id":"m1","revision":2,"kind":"rule","date":"2026-12-16","source":"user"}},)"
            R"("records":["m1","m9"],"history":["old-run"],"chars":120}})");
  EXPECT_EQ(member(member(raw, "Request"), "Limits"), R"({"Developers":2,"Total":5})");
  // Angle brackets are stored as unicode escapes. The comparison of UserInstructions after the
  // restore shows that they decode back to the plain characters.
  EXPECT_EQ(member(member(raw, "Request"), "UserInstructions"), R"("mind the \u003ctests\u003e")");

  // A new process restores the run from the record and the token its agent holds.
  Registry b;
  b.build();
  // Sequence 7 is the last one stored. The resume below reports the same number, and the next
  // event from the runner is 8.
  b.store.open = {open_run(r->id, "t1", raw, 7, "developer", "p1", "T1")};
  b.store.open[0].provider = "codex";
  b.store.open[0].plan_id = "plan1";
  ASSERT_TRUE(b.svc->Recover({}));
  auto [scope, found] = b.svc->RunScope(r->token);
  ASSERT_TRUE(found);
  EXPECT_TRUE(scope.Marketing);
  EXPECT_EQ(scope.Cwd, "/work/app/.lanes/w1");
  EXPECT_EQ(scope.Access, "edits");
  EXPECT_EQ(scope.MemoryProjectID, "p1");
  EXPECT_TRUE(scope.RepoRead);
  EXPECT_TRUE(scope.BrowserDisabled);
  EXPECT_EQ(scope.WorkerID, "w1");
  // The second registry has no fixed clock, so this value can only come from the record.
  EXPECT_EQ(b.svc->Active().Runs.at(0).StartedAt, started);
  EXPECT_EQ(b.svc->Active().Runs.at(0).Model, "gpt-x");

  auto kept = b.svc->Resume({}, contract::Resume{{{r->id, 7}}, 0});
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, std::vector<std::string>{r->id});
  contract::Envelope done;
  done.event_id = "e8";
  done.seq = 8;
  done.run_id = r->id;
  done.type = "run.completed";
  ASSERT_TRUE(b.svc->ObserveWith(done, nullptr));
  // The role end is reported by the end sequence, so it has to finish before ends() is read.
  b.svc->Drain();
  auto ends = b.ends();
  ASSERT_EQ(ends.size(), 1u);
  // This registry never saw the original start, so the request it reports was decoded from the
  // record.
  const RoleStart& back = ends[0].Request;
  EXPECT_EQ(back.LocalFilesOnly, start.LocalFilesOnly);
  EXPECT_EQ(back.ProjectProfile, start.ProjectProfile);
  EXPECT_EQ(back.UserInstructions, start.UserInstructions);
  EXPECT_EQ(back.UserMessages, start.UserMessages);
  EXPECT_EQ(back.Env, start.Env);
  EXPECT_EQ(back.Worker, start.Worker);
  EXPECT_EQ(back.WriteScope, start.WriteScope);
  EXPECT_EQ(back.Cwd, start.Cwd);
  EXPECT_EQ(back.Limits, start.Limits);
  EXPECT_EQ(back.Plugins, start.Plugins);
  EXPECT_EQ(back.Attachments, start.Attachments);
  EXPECT_EQ(back.AttachmentIDs, start.AttachmentIDs);
  EXPECT_EQ(back.HistoryRefs, start.HistoryRefs);
  EXPECT_EQ(back.Memory, start.Memory);
  EXPECT_EQ(back.Text, start.Text);
  EXPECT_EQ(back.Context, start.Context);
  EXPECT_EQ(ends[0].Outcome, "run.completed");
}

// Environment values that look like credentials are stored redacted; the
// rest stay as the run was given them, so a restored request can restart it.
TEST(RunRuntime, SecretEnvironmentValuesAreStoredRedacted) {
  Registry a;
  a.build();
  auto start = role_start("t1", "w1", "T1");
  // API_KEY and DB_PASSWORD are redacted whole. NOTE has an ordinary name but a credential inside
  // its text, so just the "token=xyz987" part is replaced and the words around it stay.
  start.Env = {{"PORT", "7400"},
               {"COMPOSE_PROJECT_NAME", "morvalix-p1-t1"},
               {"API_KEY", "abc123"},
               {"DB_PASSWORD", "hunter2"},
               {"NOTE", "use token=xyz987 here"}};
  auto r = a.role(start);
  ASSERT_TRUE(a.svc->saveRuntime({}, r));
  const std::string raw = a.store.runtime(r->id);
  EXPECT_EQ(member(member(raw, "Request"), "Env"),
            R"({"API_KEY":"[REDACTED]","COMPOSE_PROJECT_NAME":"morvalix-p1-t1","DB_PASSWORD":"[REDACTED]",)"
            R"("NOTE":"use [REDACTED] here","PORT":"7400"})");
  // Searches the whole record, since a value could also leak through a field other than Env.
  for (const char* secret : {"abc123", "hunter2", "xyz987"}) {
    EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
  }
  // The live run keeps what it was given.
  ASSERT_TRUE(r->request.has_value());
  EXPECT_EQ(r->request->Env.at("API_KEY"), "abc123");
}

// A chat run has no role request and no start time, so its record holds null and the zero time,
// year 1. Such a record must still restore a run that answers to its token and holds its thread.
TEST(RunRuntime, ChatRunsRecordTheZeroStartTime) {
  Registry a;
  a.build();
  auto r = a.chat("t1");
  ASSERT_TRUE(a.svc->saveRuntime({}, r));
  const std::string raw = a.store.runtime(r->id);
  EXPECT_EQ(member(raw, "Request"), "null");
  EXPECT_EQ(member(raw, "StartedAt"), R"("0001-01-01T00:00:00Z")");

  Registry b;
  b.build();
  b.store.open = {open_run(r->id, "t1", raw)};
  ASSERT_TRUE(b.svc->Recover({}));
  EXPECT_TRUE(b.svc->RunScope(r->token).second);
  EXPECT_TRUE(b.svc->ThreadBusy("t1"));
  EXPECT_TRUE(b.svc->Active().Runs.empty()) << "a chat run has no role";
}

// Both rows come without a runtime record, so the ids, threads and projects checked here are
// restored from the row alone.
TEST(RunRecovery, RecoverRestoresOpenRuns) {
  Registry f;
  f.build();
  f.store.open = {open_run("chat1", "t1", ""), open_run("role1", "t2", "", 3, "developer", "p2")};
  ASSERT_TRUE(f.svc->Recover({}));
  EXPECT_TRUE(f.svc->AwaitingResume());
  EXPECT_TRUE(f.svc->IsActive("chat1"));
  EXPECT_TRUE(f.svc->IsActive("role1"));
  EXPECT_TRUE(f.svc->ProjectBusy("p2"));
  EXPECT_TRUE(f.svc->ThreadBusy("t1"));
  EXPECT_EQ(f.svc->UpdateActivity(), 2) << "a recovering run counts once";
  // The null last argument asks for a chat run; StartRole passes its request there. Each attempt
  // must be refused while the restored run still waits for the resume.
  auto busy = f.svc->reserve(StartRequest{"c", "t1", "claude"}, Registry::target(), nullptr);
  EXPECT_TRUE(busy.error().is(ErrThreadBusy)) << "a restored chat run holds its thread";
  EXPECT_TRUE(f.svc->reserve(StartRequest{"c", "t2", "claude"}, Registry::target(), nullptr).error().is(ErrThreadBusy))
      << "a role run's thread is taken through the active table";
}

// One run whose runtime record no longer decodes neither stops the start
// nor the others: it is restored bare and the resume ends it
// "server_restarted", even when the runner still lists it.
TEST(RunRecovery, AnUndecodableRecordEndsOnlyThatRun) {
  // Three ways to fail: a known field of the wrong type, text that is not JSON, and valid JSON
  // that is not an object. The bad row sits between two good ones, so the run after it proves that
  // recovery went on.
  for (const std::string raw : {R"({"Marketing":"yes"})", "{not json", "[1]"}) {
    Registry f;
    f.build();
    f.store.open = {open_run("ok", "t1", ""), open_run("bad", "t2", raw, 6), open_run("after", "t3", "")};
    ASSERT_TRUE(f.svc->Recover({})) << raw;
    EXPECT_TRUE(f.svc->IsActive("ok")) << raw;
    EXPECT_TRUE(f.svc->IsActive("bad")) << raw;
    EXPECT_TRUE(f.svc->IsActive("after")) << raw;
    EXPECT_TRUE(f.svc->ThreadBusy("t2")) << raw << ": held until the resume decides";

    // "bad" is listed with its correct last sequence, 6, and is still ended. Its interrupt gets 6
    // + 1 = 7, and the kept ids come back sorted, not in the order of the list.
    auto kept = f.svc->Resume({}, contract::Resume{{{"ok", 1}, {"bad", 6}, {"after", 1}}, 9});
    ASSERT_TRUE(kept) << raw;
    EXPECT_EQ(*kept, (std::vector<std::string>{"after", "ok"})) << raw;
    EXPECT_FALSE(f.svc->IsActive("bad")) << raw;
    EXPECT_FALSE(f.svc->ThreadBusy("t2")) << raw;
    const auto events = f.bus.published();
    ASSERT_EQ(events.size(), 1u) << raw;
    EXPECT_EQ(events[0].event_id, "srv:bad:recovery");
    EXPECT_EQ(events[0].seq, 7u);
    EXPECT_EQ(events[0].payload, R"({"code":"server_restarted"})");
    // The runner still holds it: it is told to stop, once.
    EXPECT_EQ(f.svc->TakeEndedAtResume(), std::vector<std::string>{"bad"}) << raw;
    EXPECT_TRUE(f.svc->TakeEndedAtResume().empty()) << raw;
  }

  Registry g;
  g.build();
  // When the open runs cannot be read at all, Recover fails as a whole, unlike with a single bad
  // record.
  g.store.fail_open = true;
  auto e = g.svc->Recover({});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "open runs: no such table: runs");
}

// Memory scope of a restored run: a scope kept in the record wins, even for a staff task. Without
// one, a run in "drafts" gets "drafts", but a "staff:" task there gets none, and neither does a
// run in another project.
TEST(RunRecovery, MemoryProjectOfRestoredDraftsRuns) {
  struct Case {
    std::string name;
    std::string project;
    std::string task;
    std::string scope;
    std::string want;
  };
  const Case cases[] = {
      {"drafts run", "drafts", "", "", "drafts"},
      {"drafts staff run", "drafts", "staff:daily", "", ""},
      {"other project", "p1", "", "", ""},
      {"kept scope", "drafts", "staff:daily", "p9", "p9"},
  };
  for (const auto& c : cases) {
    auto token = NewToken();
    ASSERT_TRUE(token);
    // The record is written by hand to control its Scope. It carries the digest of a fresh token,
    // because RunScope has to find the restored run by that token.
    const std::string raw = R"({"Marketing":false,"Request":null,"Token":")" + TokenDigest(*token) +
                            R"(","Scope":")" + c.scope + R"(","Access":"ask","Cwd":"","Model":"","RepoRead":false,)"
                            R"("BrowserDisabled":false,"StartedAt":"0001-01-01T00:00:00Z",)"
                            R"("Memory":{"Records":null,"Text":"","Manifest":{"records":[],"history":[],"chars":0}}})";
    Registry f;
    f.build();
    f.store.open = {open_run("r1", "t1", raw, 0, "", c.project, c.task)};
    ASSERT_TRUE(f.svc->Recover({})) << c.name;
    auto [scope, found] = f.svc->RunScope(*token);
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(scope.MemoryProjectID, c.want) << c.name;
  }
}

// Each restored run is either kept by the runner's list or interrupted, and an interrupted one
// must also close its row, release what it held and free its thread.
TEST(RunRecovery, ResumeKeepsListedRunsAndInterruptsTheRest) {
  struct Case {
    std::string name;
    std::optional<contract::Resume> resume;
    std::vector<std::string> kept;
  };
  // A missing list has the same effect as one that names no restored run. An unknown id such as
  // "elsewhere" is ignored and is not an error.
  const Case cases[] = {
      {"names none", contract::Resume{{{"elsewhere", 3}}, 9}, {}},
      {"no list", std::nullopt, {}},
      {"names one", contract::Resume{{{"b", 1}}, 9}, {"b"}},
  };
  for (const auto& c : cases) {
    Registry f;
    f.build();
    // The two last sequences differ so that each interrupt can be matched to its own run: "a" must
    // get 13 and "b" must get 5.
    f.store.open = {open_run("a", "t1", "", 12), open_run("b", "t2", "", 4, "developer")};
    ASSERT_TRUE(f.svc->Recover({}));
    auto kept = f.svc->Resume({}, c.resume);
    ASSERT_TRUE(kept) << c.name;
    EXPECT_EQ(*kept, c.kept) << c.name;
    EXPECT_FALSE(f.svc->AwaitingResume()) << c.name;

    for (const auto& [id, last] : {std::pair{"a", 12}, std::pair{"b", 4}}) {
      const bool continues = std::find(c.kept.begin(), c.kept.end(), id) != c.kept.end();
      EXPECT_EQ(f.svc->IsActive(id), continues) << c.name << " " << id;
      if (continues) continue;
      auto events = f.bus.published();
      // Searched by run id because two interrupts can be published and their order is not part of
      // the check.
      auto it = std::find_if(events.begin(), events.end(), [&](const auto& e) { return e.run_id == id; });
      ASSERT_NE(it, events.end()) << c.name << " " << id;
      EXPECT_EQ(it->event_id, std::string("srv:") + id + ":recovery");
      EXPECT_EQ(it->seq, static_cast<std::uint64_t>(last + 1));
      EXPECT_EQ(it->type, "run.interrupted");
      EXPECT_EQ(it->payload, R"({"code":"server_restarted"})");
      EXPECT_EQ(it->schema_version, 1u);
    }
    // One row is closed and one release happens for each run not kept: 2 when nothing is kept, 2 -
    // 1 = 1 when "b" is.
    EXPECT_EQ(f.store.ends().size(), 2 - c.kept.size()) << c.name;
    EXPECT_EQ(f.released.load(), static_cast<int>(2 - c.kept.size())) << c.name;
    // Thread t1 belongs to "a", which is not kept in any case, so it must be free each time.
    EXPECT_FALSE(f.svc->ThreadBusy("t1")) << c.name;
    EXPECT_TRUE(f.ends().empty()) << "a recovery interrupt reports no role end";
    EXPECT_EQ(f.svc->UpdateActivity(), static_cast<std::int64_t>(c.kept.size())) << c.name;

    // The answer covers just the runs this call decided, so "b" is missing from it the second time
    // although it is still active.
    auto again = f.svc->Resume({}, c.resume);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty()) << "nothing is recovering any more";
  }
}

// Fails the resume at two different steps in turn. The first attempt stops before the interrupt is
// stored, the second after it is stored but before the row is closed, and the third must finish
// the work without storing the event again.
TEST(RunRecovery, AResumeRetriedAfterAFailureStoresTheInterruptOnce) {
  Registry f;
  f.build();
  f.store.open = {open_run("a", "t1", "", 2)};
  ASSERT_TRUE(f.svc->Recover({}));

  // The event itself is refused once, so nothing is published and the next attempt starts from the
  // beginning.
  f.bus.fail_appends = 1;
  EXPECT_FALSE(f.svc->Resume({}, std::nullopt));
  EXPECT_TRUE(f.svc->AwaitingResume());
  EXPECT_TRUE(f.bus.published().empty());

  // This time the event is stored and closing the row fails once, which leaves a half-finished end
  // behind.
  f.store.fail_end = 1;
  EXPECT_FALSE(f.svc->Resume({}, std::nullopt));
  EXPECT_TRUE(f.svc->AwaitingResume()) << "a failed resume leaves the runs recovering";
  EXPECT_TRUE(f.svc->IsActive("a"));

  // The runner now lists the run, but its interrupt is already stored: it ends.
  auto kept = f.svc->Resume({}, contract::Resume{{{"a", 2}}, 0});
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->empty());
  EXPECT_EQ(f.bus.published().size(), 1u) << "the interrupt is stored once";
  EXPECT_EQ(f.store.ends(), (std::vector<std::pair<std::string, std::string>>{{"a", "run.interrupted"}}));
  EXPECT_FALSE(f.svc->IsActive("a"));
  EXPECT_FALSE(f.svc->AwaitingResume());
}

// Losing the runner ends a restored run too, with its own code. The resume that follows must find
// nothing left to interrupt, so there is one event and one closed row.
TEST(RunRecovery, ARestoredRunThatEndsBeforeTheResumeIsNotInterruptedAgain) {
  Registry f;
  f.build();
  f.store.open = {open_run("a", "t1", "", 2)};
  ASSERT_TRUE(f.svc->Recover({}));
  f.svc->RunnerLost();
  f.svc->Drain();
  auto kept = f.svc->Resume({}, std::nullopt);
  ASSERT_TRUE(kept);
  EXPECT_EQ(f.bus.published().size(), 1u);
  EXPECT_EQ(f.bus.published()[0].payload, R"({"code":"runner_disconnected"})");
  EXPECT_EQ(f.store.ends().size(), 1u);
  EXPECT_EQ(f.svc->UpdateActivity(), 0);
}

// Thread and project are fixed to t1 and p1, the values the notice test expects back.
contract::Envelope conv_event(std::string run, std::string type, std::string payload) {
  contract::Envelope e;
  e.run_id = std::move(run);
  e.thread_id = "t1";
  e.project_id = "p1";
  e.type = std::move(type);
  e.payload = std::move(payload);
  return e;
}

// The user text is pasted into the JSON as it is, so it must not contain quotes or backslashes.
// The two deltas have different message ids, so they count as separate messages and are saved as
// "first\n\nsecond", joined by a blank line.
store::CarriedRun conversation(const std::string& run, const std::string& user) {
  return {"claude",
          {conv_event(run, "run.accepted", R"({"text":")" + user + R"("})"),
           conv_event(run, "message.delta", R"({"message_id":"m1","part_id":"p","text":"first"})"),
           conv_event(run, "message.delta", R"({"message_id":"m2","part_id":"p","text":"second"})")}};
}

TEST(RunTexts, TheEndSavesTheRunTexts) {
  struct Case {
    std::string name;
    bool captured_store;
    std::tuple<std::string, std::string, std::string, std::string> want;
  };
  // The last value of the tuple is the captured text, which stays empty with a store that does not
  // take it.
  const Case cases[] = {
      {"plain store", false, {"run1", "remember this", "first\n\nsecond", ""}},
      {"captured store", true, {"run1", "remember this", "first\n\nsecond", "first\n\nsecond"}},
  };
  for (const auto& c : cases) {
    fakes::Texts plain;
    fakes::CapturingTexts capturing;
    // Both branches are lvalues, so this binds to the chosen store itself and not to a copy. The
    // stores are declared before the registry, so they outlive it.
    fakes::Texts& texts = c.captured_store ? capturing : plain;
    Registry f;
    f.build([&](Options& o) { o.Texts = &texts; });
    // Set up before the run exists, which relies on the registry naming its first run "run1".
    texts.conversations["run1"] = conversation("run1", "remember this");
    auto r = f.role(role_start("t1", "w1", "T1"));
    ASSERT_TRUE(f.event(r, 1, "run.completed"));
    f.svc->Drain();
    EXPECT_EQ(texts.texts(), (std::vector{c.want})) << c.name;
    ASSERT_EQ(f.ends().size(), 1u);
    EXPECT_EQ(f.ends()[0].Text, "first\n\nsecond") << c.name;
  }
}

// A run's row closes with its terminal event, and its texts are saved by the
// end sequence after it: a capture waits for that save, thread by thread.
TEST(RunTexts, WaitingForTheTextsOfEndedRuns) {
  fakes::Texts texts;
  // "entered" reports that the save has begun and "release" holds it there. A promise can be set
  // once, so this hook allows a single save in the test.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  texts.saving = [&] {
    entered.set_value();
    released.wait();
  };
  Registry f;
  f.build([&](Options& o) { o.Texts = &texts; });
  texts.conversations["run1"] = conversation("run1", "remember this");
  auto r = f.chat("t1");
  // A function, so that each call gets a new 100 ms deadline instead of sharing one that may have
  // run out.
  const auto soon = [] { return Context::Background().with_timeout(std::chrono::milliseconds(100)); };
  EXPECT_TRUE(f.svc->WaitTextsSaved(soon(), "t1")) << "a running run has no end to wait for";

  ASSERT_TRUE(f.event(r, 1, "run.completed"));
  // Makes sure the save is really in progress, so the timeout below comes from the blocked save
  // and not from an end that has yet to start.
  entered.get_future().wait();
  auto waiting = f.svc->WaitTextsSaved(soon(), "t1");
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(waiting.error().is(ErrDeadlineExceeded)) << waiting.error().message();
  EXPECT_TRUE(f.svc->WaitTextsSaved(soon(), "t2")) << "another thread's save is not waited for";

  // The waiter may begin before or after the release; either way the text must be there when its
  // wait returns.
  auto waiter = std::async(std::launch::async, [&] {
    auto w = f.svc->WaitTextsSaved(Context::Background().with_timeout(std::chrono::seconds(10)), "t1");
    return w && texts.texts().size() == 1;
  });
  release.set_value();
  EXPECT_TRUE(waiter.get()) << "the wait ends once the texts are saved";
  f.svc->Drain();
}

// Without a text store the pass succeeds and does nothing. With one, it works through the runs in
// the order the store lists them.
TEST(RunTexts, BackfillSavesMissingTextsInOrder) {
  Registry none;
  none.build();
  EXPECT_TRUE(none.svc->BackfillTexts({})) << "no text store: nothing to do";

  fakes::Texts texts;
  Registry f;
  f.build([&](Options& o) { o.Texts = &texts; });
  texts.without_text = {"a", "b", "c"};
  texts.conversations["a"] = conversation("a", "one");
  texts.unreadable = {"b"};
  texts.conversations["c"] = conversation("c", "three");
  // A run whose texts cannot be saved is skipped (and tried again by the
  // next pass); the runs after it are saved.
  ASSERT_TRUE(f.svc->BackfillTexts({}));
  auto saved = texts.texts();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(std::get<0>(saved[0]), "a");
  EXPECT_EQ(std::get<0>(saved[1]), "c");

  // Failing to list the runs fails the whole pass, whereas one unreadable run is just skipped.
  texts.fail_without_text = true;
  auto e = f.svc->BackfillTexts({});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "runs without text: interrupted");
}

// The notice depends on two things: the run is a chat run, and the text store reports its memory
// save as missing.
TEST(RunTexts, AChatRunThatSavedNoMemoryGetsANotice) {
  struct Case {
    std::string name;
    bool role;
    bool missing;
    int notices;
  };
  const Case cases[] = {
      {"chat run without its save", false, true, 1},
      {"chat run that saved", false, false, 0},
      {"role run", true, true, 0},
  };
  for (const auto& c : cases) {
    fakes::CapturingTexts texts;
    Registry f;
    f.build([&](Options& o) { o.Texts = &texts; });
    auto r = c.role ? f.role(role_start("t1", "w1", "T1")) : f.chat("t1");
    texts.conversations[r->id] = conversation(r->id, "remember that we use SQLite");
    if (c.missing) texts.missing_save.insert(r->id);
    ASSERT_TRUE(f.event(r, 1, "run.completed"));
    f.svc->Drain();
    auto notices = f.bus.published("diagnostic");
    ASSERT_EQ(notices.size(), static_cast<std::size_t>(c.notices)) << c.name;
    // A role run is not even checked, which tells it apart from a run that was checked and found
    // to have saved.
    EXPECT_EQ(texts.checks.load(), c.role ? 0 : 1) << c.name;
    if (notices.empty()) continue;
    EXPECT_EQ(notices[0].event_id, "srv:run1:memory_not_saved");
    // The notice has sequence 0, so it takes no number in the run's own event order.
    EXPECT_EQ(notices[0].seq, 0u);
    EXPECT_EQ(notices[0].payload, R"({"code":"memory_not_saved","level":"warn"})");
    EXPECT_EQ(notices[0].thread_id, "t1");
    EXPECT_EQ(notices[0].project_id, "p1");

    // The same notice again carries the same id and is not stored twice.
    f.svc->MemoryNotice(r->id, "memory_not_saved");
    EXPECT_EQ(f.bus.published("diagnostic").size(), 1u);
  }
}

// The notice is built from the run's stored events, so a run without any, or whose events cannot
// be read, gets none.
TEST(RunTexts, MemoryNoticeNeedsARunWithEvents) {
  fakes::Texts texts;
  Registry f;
  f.build([&](Options& o) { o.Texts = &texts; });
  f.svc->MemoryNotice("", "memory_not_saved");
  f.svc->MemoryNotice("ghost", "memory_not_saved");
  texts.unreadable = {"broken"};
  f.svc->MemoryNotice("broken", "memory_not_saved");
  EXPECT_TRUE(f.bus.published().empty());
  // "ghost" and "broken" cost one read each; the empty id returns before reading.
  EXPECT_EQ(texts.reads.load(), 2) << "an empty run id reads nothing";

  Registry none;
  none.build();
  none.svc->MemoryNotice("run1", "memory_not_saved");
  EXPECT_TRUE(none.bus.published().empty());
}

}  // namespace
}  // namespace morvalix::runs
