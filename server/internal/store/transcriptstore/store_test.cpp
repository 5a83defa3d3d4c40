/*
 * Runs the transcript store against a test database and checks the rows it leaves behind, mostly
 * by direct SQL. A fixture seeds two live projects and a removed one, and a fake queue writes its
 * job rows through the caller's write, so that rollback can be observed on all three tables.
 * Several tests walk a table of cases over the same session row, where a case starts from what the
 * one before it left; their order matters.
 */
#include "server/internal/store/transcriptstore/store.h"

#include <functional>

#include <gtest/gtest.h>

#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::transcriptstore {
namespace {

using store::testing::kCtx;
using store::testing::TestDB;

// Dereferences the parse result unchecked, so the text has to be a valid RFC 3339 time.
timefmt::Time at(const char* text) { return *timefmt::parse_rfc3339(text); }

// Stores the job id through the caller's write, like the capture-recovery
// store, so a rolled-back capture takes the job with it; or fails on demand.
class TableQueue : public CaptureQueue {
 public:
  explicit TableQueue(db::DB& db) : db_(db) {}
  Result<void> Queue(const Context& ctx, const MemoryCapture& job) override {
    // Noted before the refusal below, so a test can read it whether or not the job was accepted.
    in_write = db_.InWrite(ctx);
    if (refuse) return fail(Error("queue refused"));
    // A job id seen before is ignored, which lets the same capture be repeated and still leave one
    // job.
    auto r = db_.Exec(ctx,
                      "INSERT INTO memory_capture_jobs(id, kind, source_id, project_id, provider, turns) "
                      "VALUES ($1, $2, $3, $4, $5, '[]') ON CONFLICT(id) DO NOTHING",
                      {job.id, job.kind, job.source_id, job.project_id, job.provider});
    if (!r) return fail(r.error());
    return {};
  }
  bool refuse = false;
  bool in_write = false;

 private:
  db::DB& db_;
};

// Nine characters long: the table turns down ids of 7 and of 65 characters.
const std::string kSession = "sess-0001";

// The fixed seen time matters beyond Track: Capture gives it to exchanges that have no time of
// their own.
TerminalTranscript transcript(const std::string& path, const std::string& cli = "claude") {
  return TerminalTranscript{.session_id = kSession, .project_id = "p1", .cli = cli, .path = path,
                            .seen_at = at("2026-03-01T10:00:00Z")};
}

class TranscriptStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // p2 has a NULL path on purpose, to show that Transcripts returns it as an empty string.
    db.exec("INSERT INTO projects(id, name, path) VALUES ('p1', 'One', '/src/one'), ('p2', 'Two', NULL)");
    db.exec("INSERT INTO projects(id, name, removed_at) VALUES ('gone', 'Gone', now())");
  }
  std::int64_t cursor() {
    return db.count("SELECT cursor FROM terminal_transcripts WHERE session_id = $1", {kSession});
  }
  // With the default empty job id Capture skips the queue, so an empty history then leaves just
  // the cursor update to test.
  TerminalCapture capture(std::vector<TerminalHistory> history, std::int64_t end, const std::string& job = "") {
    TerminalCapture c;
    c.transcript = transcript("/logs/a.jsonl");
    c.job.id = job;
    c.job.kind = "terminal";
    c.job.source_id = kSession;
    c.job.project_id = "p1";
    c.job.provider = "claude";
    c.history = std::move(history);
    c.end = end;
    return c;
  }

  // The queue and the store hold references to the database, so it is declared first: built before
  // them and destroyed after them.
  TestDB db;
  TableQueue queue{*db};
  Store store{*db, queue};
};

// The cases build on one row whose cursor was raised to 120. The first two keep the path and so
// the 120, even though the second changes the project; the third moves to another file and drops
// the cursor to 0.
TEST_F(TranscriptStore, TrackKeepsTheCursorForTheSameFileAndTheFirstTool) {
  ASSERT_TRUE(store.Track(kCtx, transcript("/logs/a.jsonl")));
  EXPECT_EQ(cursor(), 0);
  ASSERT_TRUE(store.Advance(kCtx, kSession, 120));

  struct Case {
    std::string name;
    TerminalTranscript t;
    std::int64_t want_cursor;
  };
  auto moved = transcript("/logs/a.jsonl", "codex");
  moved.project_id = "p2";
  moved.ended = true;
  moved.cursor = 999;  // never written
  std::vector<Case> cases = {
      {"same path", transcript("/logs/a.jsonl"), 120},
      {"other tool and project", moved, 120},
      {"new path", transcript("/logs/b.jsonl"), 0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store.Track(kCtx, c.t)) << c.name;
    EXPECT_EQ(cursor(), c.want_cursor) << c.name;
    // Holds in the second case too, where Track is called with "codex".
    EXPECT_EQ(db.text("SELECT cli FROM terminal_transcripts"), "claude") << c.name;
    // The flag reads as 1 or 0 in the joined text. It goes back to 0 in the third case, since
    // Track takes the flag as given and does not hold on to an earlier end.
    EXPECT_EQ(db.text("SELECT project_id || ' ' || path || ' ' || ended FROM terminal_transcripts"),
              c.t.project_id + " " + c.t.path + " " + (c.t.ended ? "1" : "0"))
        << c.name;
  }
  EXPECT_EQ(db.count("SELECT count(*) FROM terminal_transcripts"), 1);
}

TEST_F(TranscriptStore, TrackWithoutASeenTimeStoresNow) {
  auto t = transcript("/logs/a.jsonl");
  // A default-constructed time is what Track takes as unset.
  t.seen_at = {};
  ASSERT_TRUE(store.Track(kCtx, t));
  // Compares text, which works because stored times begin with year, month and day, so their text
  // order is their time order.
  EXPECT_GT(db.text("SELECT seen_at FROM terminal_transcripts"), "2026-01-01");
}

// Track checks none of these fields itself; the refusal comes from the table and surfaces as the
// error of the insert. Each case spoils a single field of an otherwise accepted transcript.
TEST_F(TranscriptStore, TrackRefusesWhatTheTableRefuses) {
  struct Case {
    std::string name;
    std::function<void(TerminalTranscript&)> change;
  };
  std::vector<Case> cases = {
      {"empty path", [](TerminalTranscript& t) { t.path = ""; }},
      {"short session id", [](TerminalTranscript& t) { t.session_id = "1234567"; }},
      {"long session id", [](TerminalTranscript& t) { t.session_id = std::string(65, 's'); }},
      {"no tool", [](TerminalTranscript& t) { t.cli = ""; }},
  };
  for (const auto& c : cases) {
    auto t = transcript("/logs/a.jsonl");
    c.change(t);
    EXPECT_FALSE(store.Track(kCtx, t)) << c.name;
  }
  EXPECT_EQ(db.count("SELECT count(*) FROM terminal_transcripts"), 0);
}

// Each step starts from the cursor of the step before: 50, still 50 after a 10 and a 20, then 80,
// then 0. The last step updates a session that has no row, which succeeds and leaves this one at
// 0.
TEST_F(TranscriptStore, CursorOnlyGrowsUntilReset) {
  ASSERT_TRUE(store.Track(kCtx, transcript("/logs/a.jsonl")));
  struct Case {
    std::string name;
    std::function<Result<void>()> op;
    std::int64_t want;
  };
  std::vector<Case> cases = {
      {"advance", [&] { return store.Advance(kCtx, kSession, 50); }, 50},
      {"advance lower", [&] { return store.Advance(kCtx, kSession, 10); }, 50},
      {"capture lower", [&] { return store.Capture(kCtx, capture({}, 20)); }, 50},
      {"capture higher", [&] { return store.Capture(kCtx, capture({}, 80)); }, 80},
      {"reset", [&] { return store.Reset(kCtx, kSession); }, 0},
      {"unknown session", [&] { return store.Advance(kCtx, "other-session", 500); }, 0},
  };
  for (const auto& c : cases) {
    auto r = c.op();
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(cursor(), c.want) << c.name;
  }
}

TEST_F(TranscriptStore, TranscriptsOfLiveProjectsNewestFirst) {
  // A failed ASSERT_TRUE in here leaves only the lambda, not the test.
  auto add = [&](const std::string& id, const std::string& project, const char* seen) {
    TerminalTranscript t{.session_id = id, .project_id = project, .cli = "codex", .path = "/l/" + id,
                         .seen_at = at(seen)};
    ASSERT_TRUE(store.Track(kCtx, t));
  };
  add("session-old", "p1", "2026-03-01T10:00:00Z");
  add("session-new", "p2", "2026-03-02T10:00:00Z");
  // Both this session and the next are accepted by Track, although one project is removed and the
  // other does not exist. They carry the newest times, so they would head the list if the join let
  // them through.
  add("session-gone", "gone", "2026-03-03T10:00:00Z");
  add("session-none", "nope", "2026-03-04T10:00:00Z");
  ASSERT_TRUE(store.Advance(kCtx, "session-old", 7));

  auto r = store.Transcripts(kCtx);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  // The cursor was never advanced, and the empty last field is the NULL path of p2.
  EXPECT_EQ((*r)[0], (TerminalTranscript{"session-new", "p2", "codex", "/l/session-new", 0,
                                         at("2026-03-02T10:00:00Z"), false, "Two", ""}));
  EXPECT_EQ((*r)[1], (TerminalTranscript{"session-old", "p1", "codex", "/l/session-old", 7,
                                         at("2026-03-01T10:00:00Z"), false, "One", "/src/one"}));
}

TEST_F(TranscriptStore, CaptureStoresRedactedExchangesOnceAndQueuesTheJob) {
  ASSERT_TRUE(store.Track(kCtx, transcript("/logs/a.jsonl")));
  std::vector<TerminalHistory> history = {
      {0, 100, "set password=hunter2 please", "done", at("2026-03-01T09:00:00.5Z")},
      {100, 250, "and now?", "all good", std::nullopt},
  };
  ASSERT_TRUE(store.Capture(kCtx, capture(history, 250, "term:1")));
  EXPECT_TRUE(queue.in_write);
  // Ranges and hashes match the stored rows, the job id is taken and the cursor is already 250, so
  // this second call succeeds without changing a count.
  ASSERT_TRUE(store.Capture(kCtx, capture(history, 250, "term:1"))) << "the same exchanges again";

  EXPECT_EQ(db.count("SELECT count(*) FROM terminal_history"), 2);
  EXPECT_EQ(db.count("SELECT count(*) FROM memory_capture_jobs"), 1);
  EXPECT_EQ(cursor(), 250);
  EXPECT_EQ(db.text("SELECT user_text FROM terminal_history WHERE start_cursor = 0"), "set [REDACTED] please");
  // Hashing the original text instead would give another value here.
  EXPECT_EQ(db.text("SELECT content_hash FROM terminal_history WHERE start_cursor = 0"),
            ContentHash("set [REDACTED] please", "done"));
  // Half a second is stored with six fractional digits.
  EXPECT_EQ(db.text("SELECT occurred_at FROM terminal_history WHERE start_cursor = 0"),
            "2026-03-01T09:00:00.500000Z");
  EXPECT_EQ(db.text("SELECT occurred_at FROM terminal_history WHERE start_cursor = 100"),
            "2026-03-01T10:00:00.000000Z")
      << "an exchange without a time takes the transcript's seen time";
  EXPECT_EQ(db.text("SELECT project_id || ' ' || session_id || ' ' || cli FROM terminal_history LIMIT 1"),
            "p1 " + kSession + " claude");
}

// In both cases the first exchange has been inserted by the time something fails, so zero rows
// afterwards proves a rollback and not merely an early exit. The second case fails on a range that
// ends before it starts, 30 to 20, which the table refuses.
TEST_F(TranscriptStore, AFailedCaptureKeepsNothing) {
  ASSERT_TRUE(store.Track(kCtx, transcript("/logs/a.jsonl")));
  struct Case {
    std::string name;
    std::vector<TerminalHistory> history;
    bool refuse_job;
  };
  std::vector<Case> cases = {
      {"queue fails", {{0, 10, "hi", "hello", std::nullopt}}, true},
      {"second exchange refused", {{0, 10, "hi", "hello", std::nullopt}, {30, 20, "x", "y", std::nullopt}}, false},
  };
  for (const auto& c : cases) {
    // Set anew for each case, so the refusal of the first does not leak into the second.
    queue.refuse = c.refuse_job;
    EXPECT_FALSE(store.Capture(kCtx, capture(c.history, 40, "term:2"))) << c.name;
    EXPECT_EQ(db.count("SELECT count(*) FROM terminal_history"), 0) << c.name;
    EXPECT_EQ(db.count("SELECT count(*) FROM memory_capture_jobs"), 0) << c.name;
    EXPECT_EQ(cursor(), 0) << c.name;
  }
}

TEST_F(TranscriptStore, CaptureDoesNotNestInACallersWrite) {
  // Passing wctx is what makes this nested: it already carries the outer write when Capture tries
  // to open its own.
  auto r = db->Write(kCtx, [&](const Context& wctx, db::Tx&) { return store.Capture(wctx, capture({}, 5)); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(db::ErrNestedWrite)) << r.error().message();
}

TEST(ContentHash, ZeroByteBetweenTheTexts) {
  // A pinned value, because hashes are stored: if the separator, the order or the digits changed,
  // exchanges captured before would no longer match and would be stored twice.
  EXPECT_EQ(ContentHash("hello", "world"), "b206899bc103669c8e7b36de29d73f95b46795b508aa87d612b2ce84bfb29df2");
  EXPECT_NE(ContentHash("ab", "c"), ContentHash("a", "bc"));
}

}  // namespace
}  // namespace morvalix::store::transcriptstore
