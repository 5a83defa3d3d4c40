/*
 * Exercises the run half of the thread store against a test database: claiming and ending runs,
 * their runtime records and texts, carried conversations and thread attachments. The basic fixture
 * seeds one live and one removed project with a thread in each, builds run rows and writes event
 * envelopes straight into the events table. The store is then called, and results are checked both
 * through its own readers and by plain SQL on the tables. A second fixture fills a thread with 150
 * runs and compares the store's partial, newest-first reading with a full decode of the same
 * envelopes.
 */
#include <cstdio>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/internal/store/threadstore/store.h"
#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::threadstore {
namespace {

using testing::kCtx;

// Each test gets its own fixture object, so rows claimed in one test are not seen through the
// members of another. Tests may count whole tables because SetUp inserts projects and threads but
// no runs, events or attachments.
class RunStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.exec("INSERT INTO projects(id, name, path) VALUES('p1', 'One', '/tmp/one')");
    db_.exec("INSERT INTO projects(id, name, path, removed_at) VALUES('gone', 'Gone', '/tmp/gone', now())");
    db_.exec("INSERT INTO threads(id, project_id, provider) VALUES('t1', 'p1', 'claude')");
    // t2 belongs to the project with removed_at set. The attachment test relies on this: a record
    // stored on t2 can be written but is not handed out again.
    db_.exec("INSERT INTO threads(id, project_id, provider) VALUES('t2', 'gone', 'claude')");
  }
  // Builds a run on t1 without storing it. A task id also sets the developer role; without one the
  // role stays empty, which makes it a chat run unless the test sets a role itself.
  store::Run run(const std::string& id, const std::string& request, const std::string& plan = "",
          const std::string& task = "") {
    store::Run r;
    r.id = id;
    r.thread_id = "t1";
    r.client_request_id = request;
    r.provider = "claude";
    r.plan_id = plan;
    r.task_id = task;
    if (!task.empty()) r.actor_role = "developer";
    return r;
  }
  // Stored events of a run, with their own created_at order.
  void event(const std::string& run, std::int64_t seq, const std::string& type, const std::string& provider_note = "") {
    // The event id is the run and the seq joined, as in "r2:1". Tests that alter a stored envelope
    // find the row by this form.
    const std::string id = run + ":" + std::to_string(seq);
    // The envelope repeats the run, seq and type held in the row's columns, so readers of either
    // side agree. The note is pasted in unescaped and must therefore hold no quotes or
    // backslashes.
    const std::string env = R"({"schema_version":1,"event_id":")" + id + R"(","seq":)" + std::to_string(seq) +
                            R"(,"stream_epoch":0,"run_id":")" + run +
                            R"(","thread_id":"t1","project_id":"p1","occurred_at":"2026-01-01T00:00:00Z","type":")" +
                            type + R"(","payload":{"note":")" + provider_note + R"("}})";
    db_.exec("INSERT INTO events(event_id, thread_id, run_id, seq, type, envelope, occurred_at) "
             "VALUES($1, 't1', $2, $3, $4, $5, now())",
             {id, run, seq, type, env});
  }

  // Must stay declared before store_, which is built from a reference to this database; members
  // are constructed in declaration order and destroyed in reverse.
  testing::TestDB db_;
  Store store_{*db_};
};

TEST_F(RunStoreTest, ClaimIsIdempotentByClientRequest) {
  auto first = store_.ClaimRun(kCtx, run("r1", "req-1"));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->id, "r1");
  EXPECT_TRUE(first->created);
  // The repeat differs in run id and provider, yet the client request id alone decides: the caller
  // gets r1 back with created false and no second row appears.
  auto repeat = run("r2", "req-1");
  repeat.provider = "codex";
  auto second = store_.ClaimRun(kCtx, repeat);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->id, "r1");
  EXPECT_FALSE(second->created);
  EXPECT_EQ(db_.count("SELECT count(*) FROM runs"), 1);

  auto found = store_.RunByRequest(kCtx, "req-1");
  EXPECT_TRUE(found->found);
  EXPECT_EQ(found->id, "r1");
  // An unknown request is not an error. The Result succeeds and only the inner found flag is
  // false, so callers have to check both.
  found = store_.RunByRequest(kCtx, "req-x");
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->found);
  // An empty role is stored as NULL, which the test database prints as "<null>". The chat run
  // query in the long thread fixture selects on actor_role IS NULL, so an empty string here would
  // break that distinction.
  EXPECT_EQ(db_.text("SELECT actor_role FROM runs WHERE id = 'r1'"), "<null>");

  auto orphan = run("r3", "req-3");
  orphan.thread_id = "nope";
  auto bad = store_.ClaimRun(kCtx, orphan);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrThreadNotFound)) << bad.error().message();
}

TEST_F(RunStoreTest, ConcurrentClaimsYieldOneRun) {
  constexpr int kClaims = 8;
  // Sized before the threads start, so each thread assigns its own element and the vector never
  // reallocates under them. That is why the writes need no lock.
  std::vector<Result<Store::Claim>> got(kClaims, Store::Claim{});
  std::vector<std::thread> threads;
  for (int i = 0; i < kClaims; ++i) {
    // All eight claims share the plan task as well as the request id. The losers must be
    // recognised as repeats before the open-run rule applies, or they would fail with ErrTaskBusy
    // instead of receiving the winner's id.
    threads.emplace_back([&, i] { got[i] = store_.ClaimRun(kCtx, run("r" + std::to_string(i), "same", "plan", "task")); });
  }
  // Every thread is joined before the first assertion on the results: a failed ASSERT returns from
  // the test, and destroying a joinable std::thread would terminate the process.
  for (auto& t : threads) t.join();
  int created = 0;
  for (const auto& g : got) {
    ASSERT_TRUE(g) << g.error().message();
    created += g->created ? 1 : 0;
    // Which of r0 to r7 wins depends on scheduling, so the ids are compared with each other and
    // not with a fixed name.
    EXPECT_EQ(g->id, got[0]->id);
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(db_.count("SELECT count(*) FROM runs"), 1);
}

TEST_F(RunStoreTest, OneOpenRunPerTask) {
  ASSERT_TRUE(store_.ClaimRun(kCtx, run("r1", "role:r1", "plan", "task-1")));
  // The request id differs from the first claim, so this cannot be answered as a repeat and has to
  // meet the limit of one open run for the plan task.
  auto busy = store_.ClaimRun(kCtx, run("r2", "role:r2", "plan", "task-1"));
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is(ErrTaskBusy)) << busy.error().message();
  // Another task, and role runs without a task, never collide.
  EXPECT_TRUE(store_.ClaimRun(kCtx, run("r3", "role:r3", "plan", "task-2")));
  auto lead1 = run("r4", "role:r4", "plan");
  lead1.actor_role = "lead";
  auto lead2 = run("r5", "role:r5", "plan");
  lead2.actor_role = "lead";
  EXPECT_TRUE(store_.ClaimRun(kCtx, lead1));
  EXPECT_TRUE(store_.ClaimRun(kCtx, lead2));

  // Ending r1 frees the task. The same r2 claim that was refused now reports created true, which
  // also shows that the refusal left no row holding its request id.
  ASSERT_TRUE(store_.EndRun(kCtx, "r1", "completed"));
  auto after = store_.ClaimRun(kCtx, run("r2", "role:r2", "plan", "task-1"));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_TRUE(after->created);
}

TEST_F(RunStoreTest, EndRunKeepsFirstOutcomeAndDropsRuntime) {
  ASSERT_TRUE(store_.ClaimRun(kCtx, run("r1", "req-1")));
  EXPECT_EQ(*store_.RunOutcome(kCtx, "r1"), "") << "open run";
  ASSERT_TRUE(store_.SaveRunRuntime(kCtx, "r1", RawJSON{R"({"Token":"abc"})"}));
  // Text that is not valid JSON is refused before it can become the run's runtime record.
  EXPECT_FALSE(store_.SaveRunRuntime(kCtx, "r1", RawJSON{"{broken"}));
  ASSERT_TRUE(store_.EndRun(kCtx, "r1", "completed"));
  // A second end succeeds but changes nothing: the outcome stays "completed", so a late or
  // repeated end cannot rewrite how the run finished.
  ASSERT_TRUE(store_.EndRun(kCtx, "r1", "failed"));
  EXPECT_EQ(*store_.RunOutcome(kCtx, "r1"), "completed");
  EXPECT_EQ(db_.text("SELECT runtime FROM runs WHERE id = 'r1'"), "<null>");
  // Saving a runtime after the end reports success and writes nothing. Callers cannot take success
  // as proof that a record is stored.
  ASSERT_TRUE(store_.SaveRunRuntime(kCtx, "r1", RawJSON{"{}"}));
  EXPECT_EQ(db_.text("SELECT runtime FROM runs WHERE id = 'r1'"), "<null>") << "ended runs keep no runtime";
  EXPECT_TRUE(store_.EndRun(kCtx, "nope", "completed"));
  // An unknown run gives an empty outcome, just as an open run does. The result alone does not
  // tell the two apart.
  EXPECT_EQ(*store_.RunOutcome(kCtx, "nope"), "");
}

TEST_F(RunStoreTest, RuntimeEnvironmentIsRedacted) {
  ASSERT_TRUE(store_.ClaimRun(kCtx, run("r1", "req-1")));
  const std::string runtime =
      R"({"Marketing":false,"Request":{"Env":{"OPENAI_API_KEY":"sk-proj-abcdefghijklmnopqrstuvwxyz0123456789",)"
      R"("DB_PASSWORD":"hunter2hunter2","MORVALIX_PORT":"4100"}},"Token":"d1"})";
  ASSERT_TRUE(store_.SaveRunRuntime(kCtx, "r1", RawJSON{runtime}));
  const auto stored = db_.text("SELECT runtime FROM runs WHERE id = 'r1'");
  // Searches for a leading part of the key and not the whole value, so a replacement that cut off
  // only the tail would fail too.
  EXPECT_EQ(stored.find("sk-proj-abcdefghij"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("hunter2"), std::string::npos) << stored;
  // The ordinary variable and the Token outside Env must survive with their values. The search
  // text has no spaces after the colons, so it also depends on the stored JSON being compact.
  EXPECT_NE(stored.find(R"("MORVALIX_PORT":"4100")"), std::string::npos) << stored;
  EXPECT_NE(stored.find(R"("Token":"d1")"), std::string::npos) << stored;
}

TEST_F(RunStoreTest, OpenRunsReportStartAndLastSeq) {
  ASSERT_TRUE(store_.ClaimRun(kCtx, run("r1", "req-1")));
  ASSERT_TRUE(store_.ClaimRun(kCtx, run("r2", "req-2", "plan", "task")));
  ASSERT_TRUE(store_.SaveRunRuntime(kCtx, "r2", RawJSON{R"({"Cwd":"/x"})"}));
  event("r1", 1, "run.accepted");
  auto open = store_.OpenRuns(kCtx);
  ASSERT_TRUE(open) << open.error().message();
  ASSERT_EQ(open->size(), 2u);
  EXPECT_EQ((*open)[0].id, "r1");
  // run.accepted alone does not count as started, although it already sets last_seq to 1. A run
  // with no events, such as r2 below, reports 0.
  EXPECT_FALSE((*open)[0].started);
  EXPECT_EQ((*open)[0].last_seq, 1);
  EXPECT_EQ((*open)[0].project_id, "p1");
  EXPECT_FALSE((*open)[0].runtime.has_value());
  EXPECT_EQ((*open)[1].role, "developer");
  EXPECT_EQ((*open)[1].task_id, "task");
  EXPECT_EQ((*open)[1].last_seq, 0);
  EXPECT_EQ((*open)[1].runtime->text, R"({"Cwd":"/x"})");

  // The first event beyond acceptance turns started on, and last_seq follows to 2.
  event("r1", 2, "message.delta");
  open = store_.OpenRuns(kCtx);
  EXPECT_TRUE((*open)[0].started);
  EXPECT_EQ((*open)[0].last_seq, 2);
  ASSERT_TRUE(store_.EndRun(kCtx, "r1", "completed"));
  EXPECT_EQ(store_.OpenRuns(kCtx)->size(), 1u);
}

// A run whose end is stored but whose row stayed open is not open: its row
// takes the first stored end and loses its runtime record.
TEST_F(RunStoreTest, OpenRunsCloseRunsWhoseEndIsStored) {
  ASSERT_TRUE(store_.ClaimRun(kCtx, run("r1", "req-1")));
  ASSERT_TRUE(store_.ClaimRun(kCtx, run("r2", "req-2")));
  ASSERT_TRUE(store_.SaveRunRuntime(kCtx, "r1", RawJSON{R"({"Cwd":"/x"})"}));
  event("r1", 0, "run.accepted");
  event("r1", 1, "run.completed");
  // Two end events are stored for r1. The one with the lower seq decides, so the interruption that
  // follows must not replace the completion.
  event("r1", 2, "run.interrupted");
  event("r2", 0, "run.accepted");
  // This read also repairs: it closes r1's row before listing, and the outcome checks below see
  // that write.
  auto open = store_.OpenRuns(kCtx);
  ASSERT_TRUE(open) << open.error().message();
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0].id, "r2");
  auto ended = store_.RunOutcome(kCtx, "r1");
  ASSERT_TRUE(ended);
  // The outcome taken from a stored event is the full event type, "run.completed", whereas EndRun
  // keeps the word its caller passed, such as "completed".
  EXPECT_EQ(*ended, "run.completed");
  // COUNT(runtime) counts only non-NULL values, so 0 means the record was cleared. Starting from
  // -1 keeps an unfilled variable from passing as that 0.
  std::int64_t runtimes = -1;
  ASSERT_TRUE(db_->QueryRow(kCtx, "SELECT COUNT(runtime) FROM runs WHERE id = 'r1'").Scan(runtimes));
  EXPECT_EQ(runtimes, 0);
}

TEST_F(RunStoreTest, TextsAndRunsWithoutText) {
  ASSERT_TRUE(store_.ClaimRun(kCtx, run("r1", "req-1")));
  ASSERT_TRUE(store_.ClaimRun(kCtx, run("r2", "req-2")));
  ASSERT_TRUE(store_.EndRun(kCtx, "r1", "completed"));
  ASSERT_TRUE(store_.EndRun(kCtx, "r2", "completed"));
  auto missing = store_.RunsWithoutText(kCtx);
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(*missing, (std::vector<std::string>{"r1", "r2"}));

  ASSERT_TRUE(store_.SaveRunText(kCtx, "r1", "question", "answer"));
  // Saving again replaces the earlier answer, so a run has one current text and not a history of
  // them.
  ASSERT_TRUE(store_.SaveRunText(kCtx, "r1", "question", "better answer"));
  ASSERT_TRUE(store_.SaveRunText(kCtx, "nope", "q", "a")) << "unknown runs save nothing";
  EXPECT_EQ(*store_.RunsWithoutText(kCtx), (std::vector<std::string>{"r2"}));
  // The text row takes the creation time of its run, not the time of saving. The comparison is
  // done in SQL, where true reads as 1.
  EXPECT_EQ(db_.text("SELECT created_at = (SELECT created_at FROM runs WHERE id = 'r1') FROM run_texts"), "1");

  // r2 has no text and "nope" does not exist; both are left out without an error, so the result
  // can be shorter than the list of ids and must not be matched to it by position.
  auto texts = store_.RunTexts(kCtx, "p1", {"r1", "r2", "nope"});
  ASSERT_TRUE(texts) << texts.error().message();
  ASSERT_EQ(texts->size(), 1u);
  EXPECT_EQ((*texts)[0].assistant, "better answer");
  // The project limits the result even when the run id is right, and an empty id list gives an
  // empty result.
  EXPECT_TRUE(store_.RunTexts(kCtx, "other", {"r1"})->empty());
  EXPECT_TRUE(store_.RunTexts(kCtx, "p1", {})->empty());
}

TEST_F(RunStoreTest, CapturedRuns) {
  auto lead = run("lead", "role:lead", "plan");
  lead.actor_role = "lead";
  ASSERT_TRUE(store_.ClaimRun(kCtx, lead));
  ASSERT_TRUE(store_.ClaimRun(kCtx, run("dev", "role:dev", "plan", "task")));
  ASSERT_TRUE(store_.EndRun(kCtx, "lead", "completed"));
  ASSERT_TRUE(store_.EndRun(kCtx, "dev", "completed"));

  // A lead run with texts but no capture row still needs filling.
  ASSERT_TRUE(store_.SaveRunText(kCtx, "lead", "plan this", "full plan"));
  ASSERT_TRUE(store_.SaveRunText(kCtx, "dev", "build", "built"));
  // Both runs have texts by now, but only the lead is listed: it also needs a capture row, while
  // the developer run does not.
  EXPECT_EQ(*store_.RunsWithoutText(kCtx), (std::vector<std::string>{"lead"}));

  // Without the full answer the saved texts stay; only the capture row is written.
  ASSERT_TRUE(store_.SaveCapturedRun(kCtx, "lead", {.user = "brief", .assistant = "summary", .full_assistant = ""}));
  EXPECT_EQ(db_.text("SELECT assistant_text FROM run_texts WHERE run_id = 'lead'"), "full plan");
  EXPECT_EQ(db_.text("SELECT assistant_text FROM memory_capture_texts WHERE run_id = 'lead'"), "summary");
  EXPECT_TRUE(store_.RunsWithoutText(kCtx)->empty());
  // With a full answer given, the two tables part: run_texts takes "longer" and the capture texts
  // take "short".
  ASSERT_TRUE(store_.SaveCapturedRun(kCtx, "lead", {.user = "brief", .assistant = "short", .full_assistant = "longer"}));
  EXPECT_EQ(db_.text("SELECT assistant_text FROM run_texts WHERE run_id = 'lead'"), "longer");
  EXPECT_EQ(db_.text("SELECT assistant_text FROM memory_capture_texts WHERE run_id = 'lead'"), "short");

  // Role runs read their capture texts; blank captures and missing ones are left out.
  ASSERT_TRUE(store_.SaveCapturedRun(kCtx, "dev", {.user = " ", .assistant = "\n", .full_assistant = ""}));
  auto texts = store_.RunTexts(kCtx, "p1", {"lead", "dev"});
  ASSERT_TRUE(texts) << texts.error().message();
  ASSERT_EQ(texts->size(), 1u);
  EXPECT_EQ((*texts)[0].user, "brief");
  EXPECT_EQ((*texts)[0].assistant, "short");
}

TEST_F(RunStoreTest, ConversationsAndCarriedRuns) {
  // Three chat runs in order: claude, codex, codex; one role run; run r4 is the caller.
  auto claim = [&](const std::string& id, const std::string& provider, const std::string& created,
                   const std::string& role = "") {
    // Must stay a lambda without a return value, since ASSERT_TRUE returns from it on failure.
    // Such a failure leaves only the lambda, and the test body goes on.
    auto r = run(id, "req-" + id);
    r.provider = provider;
    r.actor_role = role;
    ASSERT_TRUE(store_.ClaimRun(kCtx, r));
    // The creation time is set by hand so that the order of runs is fixed and does not hang on how
    // fast the claims follow each other.
    db_.exec("UPDATE runs SET created_at = $2 WHERE id = $1", {id, created});
  };
  claim("r1", "claude", "2026-01-01T00:00:01.000000Z");
  claim("r2", "codex", "2026-01-01T00:00:02.000000Z");
  claim("role", "claude", "2026-01-01T00:00:03.000000Z", "developer");
  claim("r3", "codex", "2026-01-01T00:00:04.000000Z");
  claim("r4", "claude", "2026-01-01T00:00:05.000000Z");
  for (const auto* id : {"r1", "r2", "role", "r3", "r4"}) {
    event(id, 1, "run.accepted");
    event(id, 2, "tool.started");  // not part of a conversation
    event(id, 3, "message.delta");
  }

  auto conv = store_.RunConversation(kCtx, "r2");
  ASSERT_TRUE(conv) << conv.error().message();
  EXPECT_EQ(conv->provider, "codex");
  // Two of the three stored events remain: run.accepted and message.delta. The tool event in
  // between is dropped, so index 1 is the delta.
  ASSERT_EQ(conv->events.size(), 2u);
  EXPECT_EQ(conv->events[1].type, "message.delta");
  // An unknown run yields an empty conversation and no error.
  auto none = store_.RunConversation(kCtx, "nope");
  EXPECT_EQ(none->provider, "");
  EXPECT_TRUE(none->events.empty());

  auto ids = [](const std::vector<CarriedRun>& runs) {
    std::vector<std::string> out;
    // front() needs at least one event per run. This holds because runs without a conversation are
    // not carried.
    for (const auto& r : runs) out.push_back(r.events.front().run_id + "/" + r.provider);
    return out;
  };
  // Without since_last the provider argument filters nothing: the claude and the codex runs come
  // back, oldest first. The role run and the excluded caller r4 are missing.
  auto all = store_.CarriedRuns(kCtx, "t1", "claude", "r4", false);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(ids(all->runs), (std::vector<std::string>{"r1/claude", "r2/codex", "r3/codex"}));
  EXPECT_EQ(all->providers, (std::vector<std::string>{"claude", "codex"}));
  // The last claude chat run before r4 is r1, so r2 and r3 are carried. The role run is claude as
  // well and lies between r2 and r3; if it counted as the last one, r2 would be lost.
  auto since = store_.CarriedRuns(kCtx, "t1", "claude", "r4", true);
  EXPECT_EQ(ids(since->runs), (std::vector<std::string>{"r2/codex", "r3/codex"}));
  EXPECT_EQ(since->providers, (std::vector<std::string>{"codex"}));
  // A provider that has not run in this thread has no starting point, so the whole history is
  // carried.
  auto never = store_.CarriedRuns(kCtx, "t1", "acp", "r4", true);
  EXPECT_EQ(ids(never->runs), (std::vector<std::string>{"r1/claude", "r2/codex", "r3/codex"}));

  // One envelope that cannot be decoded fails both readers. A silently skipped event would hand
  // over a conversation with a gap.
  db_.exec("UPDATE events SET envelope = '{\"occurred_at\":\"yesterday\"}' WHERE event_id = 'r2:1'");
  EXPECT_FALSE(store_.CarriedRuns(kCtx, "t1", "claude", "r4", false));
  EXPECT_FALSE(store_.RunConversation(kCtx, "r2"));
}

TEST_F(RunStoreTest, Attachments) {
  auto att = [](const std::string& id, const std::string& thread) {
    return store::Attachment{id, id + ".png", "image/png", 10, "image", thread, "/files/" + id, false};
  };
  ASSERT_TRUE(store_.PutAttachment(kCtx, att("a1", "t1")));
  ASSERT_TRUE(store_.PutAttachment(kCtx, att("a2", "t1")));
  ASSERT_TRUE(store_.PutAttachment(kCtx, att("a3", "t1")));
  ASSERT_TRUE(store_.PutAttachment(kCtx, att("old", "t2")));
  auto orphan = store_.PutAttachment(kCtx, att("x", "nope"));
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orphan.error().is(ErrThreadNotFound));

  EXPECT_TRUE(store_.Attachments(kCtx, {})->empty());
  // The result follows the store's order and not the request's: a2 is asked for first, yet a1
  // comes first. The unknown id and the one in the removed project are dropped.
  auto list = store_.Attachments(kCtx, {"a2", "old", "a1", "zzz"});
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], att("a1", "t1"));
  auto missing = store_.Attachment(kCtx, "old");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrAttachmentNotFound));

  ASSERT_TRUE(store_.ClaimRun(kCtx, run("r1", "req-1")));
  ASSERT_TRUE(store_.MarkSent(kCtx, {"a1"}, "r1"));
  // The failed call must leave a2 unsent, because its deletion below is expected to succeed.
  EXPECT_FALSE(store_.MarkSent(kCtx, {"a2"}, "no-run")) << "foreign key";
  EXPECT_TRUE(store_.Attachment(kCtx, "a1")->sent);

  db_.exec("INSERT INTO agent_plans(id, thread_id, project_id, status, team_snapshot) VALUES('pl', 't1', 'p1', 'working', '{}')");
  // a3 is never marked sent. Being named by a plan is enough to make its deletion fail with
  // ErrAttachmentSent.
  db_.exec("INSERT INTO plan_attachments(plan_id, attachment_id) VALUES('pl', 'a3')");
  struct Case {
    std::string id;
    const Sentinel* want;
  };
  for (const auto& c : std::vector<Case>{{"a1", &ErrAttachmentSent}, {"a3", &ErrAttachmentSent},
                                          {"zzz", &ErrAttachmentNotFound}, {"a2", nullptr}}) {
    // The record comes back beside the result, so the caller still has the file path once the row
    // is gone.
    auto [rec, r] = store_.DeleteAttachment(kCtx, c.id);
    if (c.want == nullptr) {
      ASSERT_TRUE(r) << c.id << ": " << r.error().message();
      EXPECT_EQ(rec.path, "/files/a2");
    } else {
      ASSERT_FALSE(r) << c.id;
      EXPECT_TRUE(r.error().is(*c.want)) << c.id << ": " << r.error().message();
    }
  }
  EXPECT_EQ(db_.count("SELECT count(*) FROM attachments WHERE id IN ('a1', 'a3')"), 2);
  EXPECT_EQ(db_.count("SELECT count(*) FROM attachments WHERE id = 'a2'"), 0);
}

// A long thread of chat runs of two providers, with a role run and runs
// without a conversation between them.
class LongThreadTest : public RunStoreTest {
 protected:
  // Of the 150 runs, 9 are lead runs and 13 have no conversation, with run73 in both groups. That
  // leaves 129 chat runs to carry, or 128 when run149 is the excluded caller.
  void SetUp() override {
    RunStoreTest::SetUp();
    for (int i = 0; i < kRuns; ++i) {
      const std::string id = "run" + std::to_string(i);
      auto r = run(id, "req-" + id);
      r.provider = i % 3 == 0 ? "codex" : "claude";
      if (i % 17 == 5) r.actor_role = "lead";
      ASSERT_TRUE(store_.ClaimRun(kCtx, r));
      // Equal timestamps for pairs of runs: the id breaks the tie.
      char at[64];
      // Runs 2k and 2k+1 share a second; run148 and run149 both get 00:01:14. Their ids differ
      // only in the last digit, so the text order of the ids matches the order of the numbers
      // within each pair.
      std::snprintf(at, sizeof at, "2026-01-01T00:%02d:%02d.000000Z", (i / 2) / 60, (i / 2) % 60);
      db_.exec("UPDATE runs SET created_at = $2 WHERE id = $1", {id, std::string(at)});
      if (i % 11 == 7) {
        put(id, 1, "run.started", R"({})");  // no conversation at all
        continue;
      }
      const std::string m = id + ":m1";
      put(id, 1, "run.accepted", R"({"text":"question )" + std::to_string(i) + R"( \u00e9\n"})");
      put(id, 2, "message.started", R"({"message_id":")" + m + R"(","role":"assistant"})");
      put(id, 3, "tool.started", R"({"tool_id":"x"})");
      put(id, 4, "message.delta", R"({"message_id":")" + m + R"(","part_id":"p1","text":"answer "})");
      put(id, 5, "message.snapshot",
          R"({"message_id":")" + m + R"(","part_id":"p1","text":"answer )" + std::to_string(i) +
              R"(","content_revision":2,"covers_seq":4})");
    }
  }
  // Unlike event(), this takes the whole payload, which must already be valid JSON because it is
  // pasted into the envelope as it is.
  void put(const std::string& run, std::int64_t seq, const std::string& type, const std::string& payload) {
    const std::string id = run + ":" + std::to_string(seq);
    const std::string env = R"({"schema_version":1,"event_id":")" + id + R"(","seq":)" + std::to_string(seq) +
                            R"(,"stream_epoch":0,"run_id":")" + run +
                            R"(","thread_id":"t1","project_id":"p1","occurred_at":"2026-01-01T00:00:00Z","type":")" +
                            type + R"(","payload":)" + payload + "}";
    db_.exec("INSERT INTO events(event_id, thread_id, run_id, seq, type, envelope, occurred_at) "
             "VALUES($1, 't1', $2, $3, $4, $5, now())",
             {id, run, seq, type, env});
  }
  // What a full decode of every stored envelope gives: the conversation
  // events of each carried run, grouped by run in run order.
  std::vector<std::pair<std::string, std::vector<contract::Envelope>>> decoded(const std::string& exclude) {
    // Ids are joined with spaces and split again by the stream below, which works only while no id
    // holds a space. The ordering by created_at, then id, is the order expected from the store.
    const std::string list = db_.text(
        "SELECT group_concat(id, ' ') FROM (SELECT id FROM runs WHERE thread_id = 't1' AND actor_role IS NULL "
        "AND id <> '" + exclude + "' ORDER BY created_at, id)");
    std::vector<std::pair<std::string, std::vector<contract::Envelope>>> out;
    std::istringstream ids(list);
    for (std::string id; ids >> id;) {
      const std::string all = db_.text(
          "SELECT json_group_array(envelope) FROM (SELECT envelope FROM events WHERE run_id = '" + id +
          "' AND type IN ('run.accepted', 'message.started', 'message.delta', 'message.snapshot') ORDER BY cursor)");
      std::vector<contract::Envelope> events;
      for (const auto& text : nlohmann::json::parse(all)) {
        auto e = contract::read_envelope(text.get<std::string>());
        // EXPECT and not ASSERT, because a function that returns a value cannot use ASSERT. An
        // unreadable envelope is reported and then left out.
        EXPECT_TRUE(e) << text;
        if (e) events.push_back(*e);
      }
      // Runs without a conversation are dropped here as the store drops them; otherwise positions
      // in the two lists would not line up.
      if (events.empty()) continue;
      out.emplace_back(db_.text("SELECT provider FROM runs WHERE id = '" + id + "'"), std::move(events));
    }
    return out;
  }
  static void expect_same(const CarriedRun& got, const std::pair<std::string, std::vector<contract::Envelope>>& want) {
    EXPECT_EQ(got.provider, want.first);
    ASSERT_EQ(got.events.size(), want.second.size());
    for (std::size_t i = 0; i < got.events.size(); ++i) {
      const auto& g = got.events[i];
      const auto& w = want.second[i];
      EXPECT_EQ(g.run_id, w.run_id);
      EXPECT_EQ(g.seq, w.seq);
      EXPECT_EQ(g.type, w.type);
      // Payloads are compared as parsed JSON, so key order, spacing and the way a character is
      // escaped do not count as differences.
      EXPECT_EQ(nlohmann::json::parse(g.payload), nlohmann::json::parse(w.payload)) << w.event_id;
    }
  }
  // The tests name run149 as the caller and run147 and run148 as its neighbours. A change here, or
  // to the modulo rules in SetUp, means working those out again.
  static constexpr int kRuns = 150;
};

TEST_F(LongThreadTest, CarriedRunsGiveWhatAFullDecodeGives) {
  const auto want = decoded("run149");
  // Guards against an empty or small expectation, with which the comparisons below would prove
  // little. The rules in SetUp give 128 runs here.
  ASSERT_GT(want.size(), 100u);
  auto all = store_.CarriedRuns(kCtx, "t1", "claude", "run149", false);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->runs.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) expect_same(all->runs[i], want[i]);
  EXPECT_EQ(all->providers, (std::vector<std::string>{"codex", "claude"}));
}

TEST_F(LongThreadTest, ReadingStopsWhereTheCallerHasEnough) {
  const auto want = decoded("run149");
  struct Case {
    std::size_t stop_after;  // runs the caller takes; 0: never enough
  };
  for (const Case c : {Case{1}, Case{3}, Case{4}, Case{5}, Case{60}, Case{want.size()}, Case{0}}) {
    SCOPED_TRACE(c.stop_after);
    std::vector<std::string> seen;
    auto got = store_.CarriedRuns(kCtx, "t1", "claude", "run149", false, [&](const CarriedRun& r) {
      seen.push_back(r.events.front().run_id);
      // Returning true ends the reading, and the run just shown still belongs to the result. The
      // size is at least 1 after the push, so a stop_after of 0 never matches and the whole
      // history is read.
      return seen.size() == c.stop_after;
    });
    ASSERT_TRUE(got) << got.error().message();
    const std::size_t taken = c.stop_after == 0 ? want.size() : c.stop_after;
    // Newest first, each run once, and nothing older than the last taken.
    ASSERT_EQ(seen.size(), taken);
    ASSERT_EQ(got->runs.size(), taken);
    for (std::size_t i = 0; i < taken; ++i) {
      // The callback sees runs newest first, but the result lists them oldest first. With 128 runs
      // and 3 taken, seen[0] is want[127] while runs[0] is want[125].
      EXPECT_EQ(seen[i], want[want.size() - 1 - i].second.front().run_id);
      expect_same(got->runs[i], want[want.size() - taken + i]);
    }
    // The providers still name the runs left unread.
    EXPECT_EQ(got->providers, (std::vector<std::string>{"codex", "claude"}));
  }
}

TEST_F(LongThreadTest, SinceTheLastRunOfTheProvider) {
  // The newest codex run before run149 is run147: only the claude run after it is carried.
  auto got = store_.CarriedRuns(kCtx, "t1", "codex", "run149", true, [](const CarriedRun&) { return false; });
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->runs.size(), 1u);
  EXPECT_EQ(got->runs[0].events.front().run_id, "run148");
  EXPECT_EQ(got->providers, (std::vector<std::string>{"claude"}));
}

TEST_F(LongThreadTest, AnEnvelopeOfAnotherRunIsAnError) {
  // The row still belongs to run140, while its envelope now names run3, another real run of the
  // thread. The mismatch must surface as a decode error, or text could be credited to the wrong
  // run.
  db_.exec("UPDATE events SET envelope = json_set(envelope, '$.run_id', 'run3') WHERE event_id = 'run140:4'");
  // The callback never has enough, so reading goes back far enough to reach run140.
  auto got = store_.CarriedRuns(kCtx, "t1", "claude", "run149", false, [](const CarriedRun&) { return false; });
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("decode event"), std::string::npos) << got.error().message();
}

}  // namespace
}  // namespace morvalix::store::threadstore
