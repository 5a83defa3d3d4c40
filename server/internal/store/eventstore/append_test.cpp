/*
 * Tests the event store's append calls against a real database: single server and runner events,
 * batches, and appends inside a caller's transaction. Each test builds envelopes with the fixture,
 * appends them, then compares the reported result with the rows in events and in the tables an
 * append also touches, such as runs and provider_quota. A recurring distinction is between an
 * event that is skipped, which succeeds with Stored false and cursor 0, and one that fails, which
 * gives an error and leaves no row. Rows that a test depends on, such as threads, runs or retired
 * ids, must exist before the append.
 */
#include <mutex>

#include <gmock/gmock.h>

#include "common/log/log.h"
#include "server/internal/store/eventstore/testutil_test.h"

namespace morvalix::store::eventstore {
namespace {

using testing::EventStoreTest;
using testing::kCtx;

// Captures log lines for the duration of a test.
struct LogCapture {
  // Guards lines, since the sink may be called from another thread than the one that reads them in
  // has.
  std::mutex mu;
  std::vector<std::string> lines;
  LogCapture() {
    // The sink is global and holds a pointer to this object, so the destructor takes it out before
    // lines and mu are destroyed.
    log::set_sink([this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
  }
  ~LogCapture() { log::set_sink(nullptr); }
  bool has(std::string_view s) {
    std::lock_guard lock(mu);
    for (auto& l : lines) {
      if (l.find(s) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(EventStoreTest, CurrentCursorOfEmptyStoreIsZero) {
  auto c = store_->CurrentCursor(kCtx);
  ASSERT_TRUE(c);
  // MAX over no rows is NULL, which CurrentCursor turns into 0, so a reader can start from it
  // without a special case.
  EXPECT_EQ(*c, 0);
}

TEST_F(EventStoreTest, DuplicateIsReportedNotStoredWithoutError) {
  thread("t1");
  run("r1", "t1");
  LogCapture logs;
  for (bool runner : {false, true}) {
    auto e = env(runner ? "r1:1" : "api:1", "run.started", "t1", "r1");
    auto first = runner ? store_->AppendRunnerEvent(kCtx, e) : store_->AppendEvent(kCtx, e);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->Stored);
    EXPECT_GT(first->Envelope.server_cursor, 0);
    auto second = runner ? store_->AppendRunnerEvent(kCtx, e) : store_->AppendEvent(kCtx, e);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_FALSE(second->Stored);
    EXPECT_EQ(second->Envelope.server_cursor, 0);
    // Only a skipped runner event is logged, so the line must be present in the runner pass and
    // absent in the server pass. The event id is part of the text, which keeps the two passes
    // apart.
    EXPECT_EQ(logs.has("runner event skipped (duplicate or interrupted) run=r1 event=" + e.event_id), runner);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 2);
}

TEST_F(EventStoreTest, RunnerEventsAfterInterruptionAreSkipped) {
  thread("t1");
  run("r1", "t1");
  run("r2", "t1");
  // Both runs get a terminal event, but only run.interrupted shuts out later runner events. r2
  // shows that an ended run alone does not.
  add(env("r1:9", "run.interrupted", "t1", "r1"));
  add(env("r2:9", "run.completed", "t1", "r2"));

  struct Case {
    std::string id, run;
    bool runner, want;
  };
  for (const auto& c : std::vector<Case>{
           {"r1:10", "r1", true, false},  // runner event after run.interrupted
           {"r1:11", "r1", false, true},  // the same rule never applies to server events
           {"r2:10", "r2", true, true},   // run.completed does not stop runner events
           {"ws:1", "", true, true},      // an empty run id never matches
       }) {
    auto e = env(c.id, "diagnostic", "t1", c.run);
    auto r = c.runner ? store_->AppendRunnerEvent(kCtx, e) : store_->AppendEvent(kCtx, e);
    ASSERT_TRUE(r) << c.id << ": " << r.error().message();
    EXPECT_EQ(r->Stored, c.want) << c.id;
  }
}

// The cursor an append reports is its own row's, also when the insert's
// triggers or the append's follow-up statements write rows of other tables
// (usage, message ids, the run's end, a quota), and a skipped event between
// two stored ones leaves the next one's cursor alone.
TEST_F(EventStoreTest, ReportedCursorIsTheStoredRows) {
  thread("t1");
  run("r1", "t1");
  // Cursors well past the rowids the other tables' first rows get.
  for (int i = 0; i < 7; ++i) add(env("pre:" + std::to_string(i), "x", "t1"));
  struct Case {
    contract::Envelope event;
    bool runner;
    bool stored;
  };
  const std::vector<Case> cases = {
      {env("r1:1", "run.accepted", "t1", "r1"), true, true},
      {env("r1:2", "message.completed", "t1", "r1", R"({"message_id":"m1"})"), true, true},
      {env("r1:2", "message.completed", "t1", "r1", R"({"message_id":"m1"})"), true, false},
      {env("r1:3", "usage.updated", "t1", "r1", R"({"input_tokens":3})"), true, true},
      {env("q:1", "quota.updated", "", "", R"({"provider":"claude","windows":[]})"), false, true},
      {env("r1:4", "run.completed", "t1", "r1"), true, true},
      {env("r1:5", "message.started", "t1", "r1"), true, true},
  };
  // The cases run in order and build on each other: the second r1:2 is skipped because the first
  // was stored, and r1:5 comes after the run has ended.
  for (const Case& c : cases) {
    auto r = c.runner ? store_->AppendRunnerEvent(kCtx, c.event) : store_->AppendEvent(kCtx, c.event);
    ASSERT_TRUE(r) << c.event.event_id << ": " << r.error().message();
    EXPECT_EQ(r->Stored, c.stored) << c.event.event_id;
    if (!c.stored) {
      // A skipped insert leaves the connection's last rowid at the row stored before it, here the
      // first r1:2. append therefore looks at the number of changed rows first and reports 0
      // instead of that old cursor.
      EXPECT_EQ(r->Envelope.server_cursor, 0) << c.event.event_id;
      continue;
    }
    // With seven events already stored, these cursors are above 7, while a first row in another
    // table would get a low rowid. Had append taken the rowid after closing the run or storing the
    // quota, the lookup by event id could show the difference.
    EXPECT_EQ(r->Envelope.server_cursor,
              count("SELECT cursor FROM events WHERE event_id = $1", {c.event.event_id}))
        << c.event.event_id;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_usage WHERE run_id = 'r1'"), 1) << "the triggers did write rows";
}

TEST_F(EventStoreTest, RetiredIdIsNeverStoredAgain) {
  thread("t1");
  run("r1", "t1", true);
  // The id is retired by hand, without an event ever having been stored under it, so a skip can
  // only come from the retirement and not from a duplicate event_id.
  exec("INSERT INTO run_event_retirements(run_id, event_id) VALUES ('r1', 'r1:5')");
  // Runner and server events are inserted by different statements; the
  // schema's triggers must skip the retired id for both.
  for (bool runner : {true, false}) {
    auto e = env("r1:5", "message.delta", "t1", "r1");
    auto r = runner ? store_->AppendRunnerEvent(kCtx, e) : store_->AppendEvent(kCtx, e);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->Stored) << (runner ? "runner" : "server");
    EXPECT_EQ(r->Envelope.server_cursor, 0);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 0);
}

TEST_F(EventStoreTest, StoredJsonLeavesServerCursorOutAndEmptyScopeIsNull) {
  auto e = env("api:x", "project.updated", "", "", R"({"a":1})");
  e.server_cursor = 77;  // a caller's stale value is never stored
  auto r = store_->AppendEvent(kCtx, e);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->Stored);
  EXPECT_NE(r->Envelope.server_cursor, 77);
  // The insert turns empty thread and run ids into NULL, so an event without a scope does not
  // refer to a thread or run named by an empty string.
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE thread_id IS NULL AND run_id IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE envelope LIKE '%server_cursor%'"), 0);
  auto page = store_->EventsPage(kCtx, 0, 100, 10);
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->size(), 1u);
  // The stored JSON has no cursor, so the one read back comes from the row itself and must equal
  // the one the append reported.
  EXPECT_EQ((*page)[0].server_cursor, r->Envelope.server_cursor);
  EXPECT_EQ((*page)[0].payload, R"({"a":1})");
}

TEST_F(EventStoreTest, BadEnvelopesFailWithTheirIdAndStoreNothing) {
  auto bad_payload = store_->AppendEvent(kCtx, env("api:p", "x", "", "", "{not json"));
  EXPECT_FALSE(bad_payload);
  // An unknown thread is an error and not a silent skip, because ON CONFLICT covers only a
  // repeated event_id. The error carries the event id so that a caller can tell which append
  // failed.
  auto no_thread = store_->AppendEvent(kCtx, env("api:t", "x", "missing-thread"));
  ASSERT_FALSE(no_thread);
  EXPECT_THAT(no_thread.error().message(), ::testing::StartsWith("append api:t: "));
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 0);
}

TEST_F(EventStoreTest, BatchSizeLimit) {
  std::vector<eventbatch::Request> reqs;
  // One more than kMaxBatch. The size is checked before the transaction opens, so not even the
  // first 256 are stored; dropping one request below makes the same batch pass.
  for (int i = 0; i < 257; ++i) reqs.push_back({env("api:" + std::to_string(i), "x"), false});
  auto too_many = store_->AppendEvents(kCtx, reqs);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "event batch exceeds 256");
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 0);

  reqs.pop_back();
  auto ok = store_->AppendEvents(kCtx, reqs);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->size(), 256u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 256);

  // An empty batch returns before any write transaction is opened.
  auto empty = store_->AppendEvents(kCtx, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(EventStoreTest, OneFailingRequestDoesNotBreakTheBatch) {
  thread("t1");
  run("r1", "t1");
  exec("INSERT INTO run_event_retirements(run_id, event_id) VALUES ('r1', 'r1:retired')");
  // Stored ahead of the batch so that request 3 is a duplicate; it also counts towards the four
  // rows expected at the end.
  add(env("r1:dup", "x", "t1", "r1"));
  std::vector<eventbatch::Request> reqs = {
      {env("r1:1", "run.accepted", "t1", "r1"), true},
      {env("r1:2", "message.started", "t1", "r1"), true},
      {env("r9:1", "run.accepted", "t1", "no-such-run"), true},
      {env("r1:dup", "x", "t1", "r1"), true},
      {env("r1:retired", "x", "t1", "r1"), true},
      {env("r1:3", "quota.updated", "t1", "r1", R"({"provider":"claude","windows":[]})"), true},
  };
  auto res = store_->AppendEvents(kCtx, reqs);
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(res->size(), reqs.size());
  std::int64_t last = 0;
  // Requests 0, 1 and 5 are stored. Number 5 comes after the failure and both skips, which shows
  // that the rollback to the savepoint undid request 2 alone. Cursors must grow in request order.
  for (std::size_t i : {0u, 1u, 5u}) {
    EXPECT_TRUE((*res)[i].Stored) << i;
    EXPECT_FALSE((*res)[i].Err) << i;
    EXPECT_GT((*res)[i].Envelope.server_cursor, last) << i;
    last = (*res)[i].Envelope.server_cursor;
  }
  // r9:1 names a run that does not exist, so it is the one request with an error; the call as a
  // whole still succeeds.
  ASSERT_TRUE((*res)[2].Err);
  EXPECT_THAT((*res)[2].Err->message(), ::testing::StartsWith("append r9:1: "));
  EXPECT_FALSE((*res)[2].Stored);
  // A duplicate and a retired id are skips, so Err stays empty and callers must look at Stored to
  // tell them from stored events.
  for (std::size_t i : {3u, 4u}) {
    EXPECT_FALSE((*res)[i].Stored) << i;
    EXPECT_FALSE((*res)[i].Err) << i;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM provider_quota WHERE provider = 'claude'"), 1);
}

TEST_F(EventStoreTest, BatchInsideAWriteScopeIsRefused) {
  auto w = db_->Write(kCtx, [&](const Context& wctx, db::Tx&) -> Result<void> {
    // AppendEvents opens its own write transaction, so it cannot be used inside another one,
    // unlike AppendEvent. The outer write goes on and commits, and the count shows that nothing of
    // the batch came with it.
    auto r = store_->AppendEvents(wctx, {{env("api:1", "x"), false}});
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(r.error().is(db::ErrNestedWrite)) << r.error().message();
    }
    return {};
  });
  ASSERT_TRUE(w);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 0);
}

TEST_F(EventStoreTest, AppendJoinsTheCallersWrite) {
  auto w = db_->Write(kCtx, [&](const Context& wctx, db::Tx&) -> Result<void> {
    // The append has to get wctx, the context of the open write, to take part in that transaction.
    auto r = store_->AppendEvent(wctx, env("thread:1", "thread.created"));
    EXPECT_TRUE(r && r->Stored);
    // The error makes Write roll back, and the event goes with it although the append had reported
    // it as stored.
    return fail(Error("roll back"));
  });
  ASSERT_FALSE(w);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 0);
}

// The record handed to the bus is the stored event: its cursor, its type and
// the envelope a reader of the log gets, with the cursor in it.
TEST_F(EventStoreTest, AppendChangeGivesTheStoredEventsRecord) {
  std::optional<db::ChangeRecord> first, again;
  auto w = db_->Write(kCtx, [&](const Context& wctx, db::Tx&) -> Result<void> {
    auto r = store_->AppendChange(wctx, env("api:1", "api.run_changed", "", "", R"({"id":"ar_1","n":2})"));
    if (!r) return fail(r.error());
    first = std::move(*r);
    // The payload differs from the first call, but the event id alone decides what is a duplicate.
    // The first event is not committed yet and still counts, since both appends share one
    // transaction.
    auto d = store_->AppendChange(wctx, env("api:1", "api.run_changed"));
    if (!d) return fail(d.error());
    again = std::move(*d);
    return {};
  });
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(again.has_value()) << "a duplicate is not published";
  auto stored = store_->EventsAfterAll(kCtx, 0);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(first->server_cursor, stored->at(0).server_cursor);
  EXPECT_EQ(first->type, "api.run_changed");
  ASSERT_TRUE(first->appended.has_value());
  EXPECT_EQ(first->appended->server_cursor, first->server_cursor);
  // Both envelopes are compared in encoded form, so a difference in any encoded field would show,
  // not just in the ones checked above.
  EXPECT_EQ(*contract::encode_envelope(*first->appended, contract::Side::server),
            *contract::encode_envelope(stored->at(0), contract::Side::server));

  // A failed append (here a bad time) fails the call and stores nothing.
  auto bad = db_->Write(kCtx, [&](const Context& wctx, db::Tx&) -> Result<void> {
    auto r = store_->AppendChange(wctx, env("api:2", "api.run_changed", "", "", "{}", "yesterday"));
    if (!r) return fail(r.error());
    return {};
  });
  ASSERT_FALSE(bad);
  // The time is parsed before the insert, and the error names the event.
  EXPECT_NE(bad.error().message().find("api:2"), std::string::npos) << bad.error().message();
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 1);
}

TEST_F(EventStoreTest, ProviderQuotaKeepsTheNewestObservation) {
  LogCapture logs;
  auto quota = [&](const std::string& id, const std::string& payload, const std::string& at) {
    auto r = store_->AppendEvent(kCtx, env(id, "quota.updated", "", "", payload, at));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->Stored);  // a bad quota never undoes the append
  };
  auto stored_payload = [&] {
    std::string p;
    EXPECT_TRUE(db_->QueryRow(kCtx, "SELECT payload FROM provider_quota WHERE provider = 'codex'").Scan(p));
    return p;
  };
  quota("q:1", R"({"provider":"codex","windows":[{"id":"5h","used_ratio":0.5}]})", "2026-12-17T06:00:00Z");
  // Observed an hour before q:1, so the upsert's WHERE leaves the stored 0.5 in place, although
  // the event itself is stored.
  quota("q:2", R"({"provider":"codex","windows":[{"id":"5h","used_ratio":0.1}]})", "2026-12-17T05:00:00Z");
  EXPECT_THAT(stored_payload(), ::testing::HasSubstr("0.5"));
  // Same time as q:1. The comparison is >=, so the later arrival replaces the payload and 0.5
  // becomes 0.7.
  quota("q:3", R"({"provider":"codex","windows":[{"id":"5h","used_ratio":0.7}]})", "2026-12-17T06:00:00Z");
  EXPECT_THAT(stored_payload(), ::testing::HasSubstr("0.7"));
  // Without a provider there is no row to update. append only logs the failure, because the event
  // is worth keeping even when its quota cannot be recorded.
  quota("q:4", R"({"provider":"","windows":[]})", "2026-12-17T07:00:00Z");
  EXPECT_TRUE(logs.has("WARN store provider quota"));
  EXPECT_TRUE(logs.has("quota provider missing"));
}

TEST_F(EventStoreTest, RunPromptAndToolOutput) {
  thread("t1");
  run("r1", "t1");
  add(env("r1:1", "run.accepted", "t1", "r1", R"({"text":42})"));
  add(env("r1:2", "run.accepted", "t1", "r1", R"({"text":"first prompt"})"));
  add(env("r1:3", "run.accepted", "t1", "r1", R"({"text":"second"})"));
  auto p = store_->RunPrompt(kCtx, "r1");
  ASSERT_TRUE(p) << p.error().message();
  // The first run.accepted has a number as its text and is passed over; of the two with a string,
  // the one with the lowest cursor wins.
  EXPECT_EQ(*p, "first prompt");
  // r2 was never created, and an unknown run gives the same ErrNoRows as a run without a prompt.
  auto none = store_->RunPrompt(kCtx, "r2");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(db::ErrNoRows));

  struct Case {
    std::string call;
    std::vector<std::string> payloads;
    std::string want;
  };
  // Ids continue from r1:11, clear of the three prompts above; a repeated id would be skipped and
  // its output lost.
  int n = 10;
  // A string output replaces what was gathered so far and output_delta adds to it. So a, +b, +c
  // gives abc, while x followed by output y gives y. A null output counts as absent and leaves x.
  // A call with events but no output gives an empty string, not an error.
  for (const auto& c : std::vector<Case>{
           {"a", {R"({"output":"a"})", R"({"output_delta":"b"})", R"({"output_delta":"c"})"}, "abc"},
           {"b", {R"({"output_delta":"x"})", R"({"output":"y"})"}, "y"},
           {"c", {R"({"output_delta":"x"})", R"({"output":null})", R"({})"}, "x"},
           {"d", {R"({})"}, ""},
       }) {
    for (const auto& body : c.payloads) {
      auto payload = nlohmann::json::parse(body);
      payload["tool_call_id"] = c.call;
      add(env("r1:" + std::to_string(++n), "tool.updated", "t1", "r1", payload.dump()));
    }
    // Another call's output never mixes in.
    add(env("r1:" + std::to_string(++n), "tool.updated", "t1", "r1",
            R"({"tool_call_id":"other","output":"zzz"})"));
    auto out = store_->ToolOutput(kCtx, "r1", c.call);
    ASSERT_TRUE(out) << c.call << ": " << out.error().message();
    EXPECT_EQ(*out, c.want) << c.call;
  }
  // No event names this call, which is ErrNoRows; that keeps an unknown call apart from case d,
  // whose output is empty.
  auto missing = store_->ToolOutput(kCtx, "r1", "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(db::ErrNoRows));
}

}  // namespace
}  // namespace morvalix::store::eventstore

namespace morvalix::store::eventstore {
namespace {

using testing::EventStoreTest;
using testing::kCtx;

// A run's terminal event and the end of its row commit together, alone or
// in a batch; the first end wins and a failed append closes nothing.
TEST_F(EventStoreTest, TerminalEventClosesItsRunInTheSameWrite) {
  thread("t1");
  for (const char* id : {"alone", "batched", "late", "undone"}) run(id, "t1");
  // Gives the row as outcome, ended and runtime-cleared in one string: |0|0 is an open run with
  // its runtime still set, run.failed|1|1 a closed one.
  auto outcome = [&](const std::string& run) {
    std::string out;
    auto r = db_->QueryRow(kCtx,
                           "SELECT COALESCE(outcome, '') || '|' || (ended_at IS NOT NULL) || '|' || "
                           "(runtime IS NULL) FROM runs WHERE id = $1",
                           {run})
                 .Scan(out);
    EXPECT_TRUE(r) << run;
    return out;
  };
  // Gives every run a runtime, so that the last digit shows whether closing the run cleared it.
  exec("UPDATE runs SET runtime = '{}'");

  add(env("alone:1", "run.started", "t1", "alone"));
  EXPECT_EQ(outcome("alone"), "|0|0") << "a non-terminal event leaves the row open";
  // A lone terminal event is not inside a write yet, so append opens a transaction of its own for
  // the insert and the update of the row. The batch below already has one, and its events join it.
  add(env("alone:2", "run.failed", "t1", "alone"));
  EXPECT_EQ(outcome("alone"), "run.failed|1|1");

  std::vector<eventbatch::Request> batch = {{env("batched:1", "run.completed", "t1", "batched"), true},
                                            {env("late:1", "run.cancelled", "t1", "late"), true},
                                            {env("late:2", "run.interrupted", "t1", "late"), false}};
  auto r = store_->AppendEvents(kCtx, batch);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(outcome("batched"), "run.completed|1|1");
  // The closing update matches only rows whose ended_at is NULL, so late:2 finds nothing to change
  // and run.cancelled stays.
  EXPECT_EQ(outcome("late"), "run.cancelled|1|1") << "a second terminal event does not rewrite the end";

  // When the row cannot be closed the event is not kept either, alone or
  // in a batch.
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON runs WHEN NEW.id = 'undone' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // ABORT undoes only the refused update, so the insert before it has to be taken back separately:
  // here by rolling back append's own transaction, in the batch by rolling back to the savepoint.
  // That is why the batch call succeeds and reports the error in its one result.
  EXPECT_FALSE(store_->AppendEvent(kCtx, env("undone:1", "run.completed", "t1", "undone")));
  auto b = store_->AppendEvents(kCtx, {{env("undone:2", "run.completed", "t1", "undone"), true}});
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_TRUE((*b)[0].Err.has_value());
  EXPECT_EQ(outcome("undone"), "|0|0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE run_id = 'undone'"), 0);
}

}  // namespace
}  // namespace morvalix::store::eventstore
