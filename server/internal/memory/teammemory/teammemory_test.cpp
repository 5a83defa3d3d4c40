/*
 * Checks the acceptance rule, the digest text and whole passes of the service. The passes use the
 * real job store on a test database, while the notes and the suggester are scripted. A test sets
 * the pending notes and the state a task ends with, runs one Pass, then looks at the windows sent,
 * the notes marked and the rows left in the tables. Run and its sleeping are not exercised.
 */
#include "server/internal/memory/teammemory/teammemory.h"

#include <gtest/gtest.h>

#include <thread>

#include "server/internal/memory/suggesttext/suggesttext.h"
#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::memory::teammemory {
namespace {

using namespace std::chrono_literals;
using store::testing::kCtx;
using store::testing::TestDB;

// The defaults include a developer run, so the evidence alone decides whether such a note becomes
// a job.
store::TeamDigest note(std::int64_t id, std::string evidence, std::string dev_run = "dev-1") {
  store::TeamDigest d;
  d.note_id = id;
  d.project_id = "p1";
  d.project_name = "One";
  d.project_path = "";
  d.title = "Add \"CSV\" export";
  d.summary = "Added the exporter.";
  d.evidence = store::db::sqlite::RawJSON{std::move(evidence)};
  d.dev_run_id = std::move(dev_run);
  d.provider = "claude";
  return d;
}

TEST(TeamMemory, AcceptedReadsEverySignal) {
  // The cases include a "qa" member given as JSON text instead of an object, and values of the
  // wrong kind, "yes" and "not json", which must count as no signal.
  struct Case {
    std::string evidence;
    bool accepted;
  } cases[] = {
      {R"({"qa":{"verdict":"pass","summary":"ok"}})", true},
      {R"({"qa":"{\"verdict\":\"pass\"}"})", true},
      {R"({"qa":{"verdict":"fail"}})", false},
      {R"({"tests":"passed"})", true},
      {R"({"gate":"passed"})", true},
      {R"({"lead_route":{"route":"accept"}})", true},
      {R"({"manual_accepted_by_user":true})", true},
      {R"({"manual_accepted_by_user":"yes","qa":"not json"})", false},
      {"{}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Accepted(store::db::sqlite::RawJSON{c.evidence}), c.accepted) << c.evidence;
}

TEST(TeamMemory, DigestWritesTheSectionsClipped) {
  auto d = note(1, R"({"qa":{"verdict":"","summary":"Export checked by hand"},"tests":"passed","gate":"",)"
                   R"("lead_route":{"route":"accept","brief":" Ship it ","diagnosis":""}})");
  // One character over the limit of 3000, so 2999 remain before the ellipsis.
  d.summary = std::string(3001, 's');
  // A review of spaces only must leave no "Review" line.
  d.review = "  ";
  for (int i = 0; i < 25; ++i) d.changed_files.push_back("f" + std::to_string(i));
  const std::string text = Digest(d);
  std::vector<std::string> lines;
  // The bound is inclusive so that the last line, which has no newline after it, is still
  // collected; start then becomes size + 1 and the loop ends.
  for (std::size_t start = 0; start <= text.size();) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  std::string files;
  // Of the 25 files f0 to f24, only f0 to f19 are expected.
  for (int i = 0; i < 20; ++i) files += (i ? ", f" : "f") + std::to_string(i);
  // The empty verdict leaves "QA :" with its summary, and the empty gate is missing from the
  // checks.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Merged team task \"Add \\\"CSV\\\" export\".",
                       "Developer report: " + std::string(2999, 's') + "\u2026",
                       "Lead decision: Ship it",
                       "QA : Export checked by hand",
                       "Checks: tests passed",
                       "Changed files: " + files,
                   }));
  // Only the title is unbounded: the whole text is clipped.
  d.title = std::string(9000, 't');
  const std::string long_text = Digest(d);
  // Exactly the maximum, so the ellipsis is counted within the 8000 characters.
  EXPECT_EQ(suggesttext::chars(long_text), kMaxDigestChars);
  EXPECT_TRUE(long_text.ends_with("\u2026"));
}

class FakeStore final : public Store {
 public:
  explicit FakeStore(store::db::DB& db) : jobs(db) {}
  Result<store::MemorySettings> MemorySettings(const Context&) override { return settings; }
  // Ignores the time and the limit and returns the same notes on each call, so a test that runs a
  // second pass must clear pending itself.
  Result<std::vector<store::TeamDigest>> PendingDigests(const Context&, timefmt::Time, std::int64_t) override {
    return pending;
  }
  // Only notes the id and leaves the database alone, so rows in team_note_digests come from
  // completed jobs.
  Result<void> MarkDigested(const Context&, std::int64_t id) override {
    marked.push_back(id);
    return {};
  }
  store::capturerecovery::Store& Recovery() override { return jobs; }
  store::MemorySettings settings{true, 12000, "", ""};
  std::vector<store::TeamDigest> pending;
  std::vector<std::int64_t> marked;
  store::capturerecovery::Store jobs;
};

// Ends each window's task with the scripted state, at once or after a delay.
class FakeSuggester final : public Suggester {
 public:
  Result<void> SuggestWindow(const Context&, suggest::Window w) override {
    windows.push_back(w);
    // The callback is copied because the delayed thread runs after this call has returned and w is
    // gone. State and delay are captured by value, since a test changes them between its cases.
    auto done = w.done;
    if (late > 0ms) {
      threads.emplace_back([done, state = state, late = late] {
        std::this_thread::sleep_for(late);
        done(suggest::Task{state, 1, 0, ""});
      });
    } else {
      // The callback runs before SuggestWindow returns and on the caller's thread, so the waiting
      // side must accept a result that arrives before it starts to wait.
      done(suggest::Task{state, 1, 0, ""});
    }
    return {};
  }
  ~FakeSuggester() override {
    // Destroying a thread that is still joinable would terminate the program.
    for (auto& t : threads) t.join();
  }
  std::string state = "done";
  std::chrono::milliseconds late{0};
  std::vector<suggest::Window> windows;
  std::vector<std::thread> threads;
};

class TeamPass : public ::testing::Test {
 protected:
  void SetUp() override {
    db.exec("INSERT INTO projects(id, name) VALUES ('p1', 'One')");
    db.exec("INSERT INTO app_settings(key, value) VALUES ('memory_auto', 'true') "
            "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  }
  Service service(std::chrono::milliseconds wait = 2s) {
    // The empty sleep is replaced in the constructor. The service keeps plain pointers to the
    // fixture's store and suggester, which outlive it.
    return Service(Options{&store, &suggester, [] { return timefmt::now(); }, {}, wait});
  }
  // Order matters: store is built from db, and on teardown the suggester goes first and joins its
  // threads while both still exist.
  TestDB db;
  FakeStore store{*db};
  FakeSuggester suggester;
};

TEST_F(TeamPass, AcceptedNotesBecomeJobsTheOthersAreMarked) {
  // Note 7 is accepted, note 8 failed QA, and note 9 is accepted but has no developer run, so only
  // the first may reach the suggester.
  store.pending = {note(7, R"({"tests":"passed"})"), note(8, R"({"qa":{"verdict":"fail"}})"),
                   note(9, R"({"manual_accepted_by_user":true})", "")};
  service().Pass(kCtx);
  ASSERT_EQ(suggester.windows.size(), 1u);
  const auto& w = suggester.windows[0];
  EXPECT_EQ(w.project_id, "p1");
  EXPECT_EQ(w.provider, "claude");
  EXPECT_EQ(w.source_kind, "");
  ASSERT_EQ(w.turns.size(), 1u);
  EXPECT_EQ(w.turns[0].run_id, "dev-1");
  EXPECT_EQ(w.turns[0].user, "");
  EXPECT_EQ(w.turns[0].assistant, Digest(store.pending[0]));
  EXPECT_EQ(store.marked, (std::vector<std::int64_t>{8, 9}));
  // The job was done: gone, and its note digested.
  EXPECT_EQ(db.count("SELECT count(*) FROM memory_capture_jobs"), 0);
  // Completing the job records note 7 as digested, which is why it is not among the marked ids
  // above.
  EXPECT_EQ(db.count("SELECT count(*) FROM team_note_digests WHERE note_id = 7"), 1);
}

TEST_F(TeamPass, AutomaticMemoryOffDoesNothing) {
  store.settings.auto_ = false;
  // Note 8 would be marked in a normal pass; with the setting off even that must not happen.
  store.pending = {note(7, R"({"tests":"passed"})"), note(8, "{}")};
  service().Pass(kCtx);
  EXPECT_TRUE(suggester.windows.empty());
  EXPECT_TRUE(store.marked.empty());
  EXPECT_EQ(db.count("SELECT count(*) FROM memory_capture_jobs"), 0);
}

TEST_F(TeamPass, AFailedOrLateTaskLeavesTheJobForLater) {
  // The service below waits 100 ms, so a task that ends after 300 ms counts as unfinished although
  // its state is "done".
  struct Case {
    std::string name;
    std::string state;
    std::chrono::milliseconds late;
  } cases[] = {
      {"failed", "failed", 0ms},
      {"done after the wait", "done", 300ms},
  };
  std::int64_t id = 20;
  for (const auto& c : cases) {
    suggester.state = c.state;
    suggester.late = c.late;
    // The cases use notes 21 and 22, so each has a job of its own.
    store.pending = {note(++id, R"({"tests":"passed"})")};
    service(100ms).Pass(kCtx);
    // One attempt, although the same pass also runs the recovery: a job that was just tried is not
    // begun a second time.
    EXPECT_EQ(db.count("SELECT attempts FROM memory_capture_jobs WHERE id = $1", {"team:" + std::to_string(id)}), 1)
        << c.name;
    EXPECT_EQ(db.count("SELECT count(*) FROM team_note_digests"), 0) << c.name;
  }
  // Once due again, a recovery takes the job up and a done task completes it.
  db.exec("UPDATE memory_capture_jobs SET next_attempt_at = '2000-01-01T00:00:00.000000Z'");
  suggester.state = "done";
  suggester.late = 0ms;
  // With no pending notes, only the recovery can find the two jobs.
  store.pending.clear();
  service().Pass(kCtx);
  EXPECT_EQ(db.count("SELECT count(*) FROM memory_capture_jobs"), 0);
  EXPECT_EQ(db.count("SELECT count(*) FROM team_note_digests"), 2);
}

}  // namespace
}  // namespace morvalix::memory::teammemory
