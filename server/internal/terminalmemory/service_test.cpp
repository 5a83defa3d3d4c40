#include "server/internal/terminalmemory/service.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "server/internal/store/projectstore/store.h"
#include "server/internal/store/threadstore/testdb.h"
#include "server/internal/store/transcriptstore/store.h"

namespace morvalix::terminalmemory {
namespace {

using namespace std::chrono_literals;
using store::testing::kCtx;
using store::testing::TestDB;
namespace stdfs = std::filesystem;

// The real transcript and capture-job stores over a test database.
class Stores final : public Store {
 public:
  explicit Stores(store::db::DB& db) : jobs(db), transcripts(db, jobs), projects(db) {}
  Result<store::MemorySettings> MemorySettings(const Context&) override { return store::MemorySettings{true, 12000}; }
  Result<std::vector<store::Project>> Projects(const Context& ctx) override { return projects.Projects(ctx); }
  Result<std::vector<store::TerminalTranscript>> Transcripts(const Context& ctx) override {
    return transcripts.Transcripts(ctx);
  }
  Result<void> Track(const Context& ctx, const store::TerminalTranscript& t) override {
    return transcripts.Track(ctx, t);
  }
  Result<void> Advance(const Context& ctx, const std::string& s, std::int64_t c) override {
    return transcripts.Advance(ctx, s, c);
  }
  Result<void> Reset(const Context& ctx, const std::string& s) override { return transcripts.Reset(ctx, s); }
  Result<void> Capture(const Context& ctx, const store::TerminalCapture& c) override {
    return transcripts.Capture(ctx, c);
  }
  store::capturerecovery::Store& Recovery() override { return jobs; }

  store::capturerecovery::Store jobs;
  store::transcriptstore::Store transcripts;
  store::projectstore::Store projects;
};

class Answers final : public Suggester {
 public:
  Result<void> SuggestWindow(const Context&, memory::suggest::Window w) override {
    windows.push_back(w);
    if (w.done) w.done(memory::suggest::Task{state, 1, 0, ""});
    return {};
  }
  std::string state = "done";
  std::vector<memory::suggest::Window> windows;
};

std::string line(const std::string& type, const std::string& text, const std::string& at = "") {
  std::string ts = at.empty() ? "" : R"(,"timestamp":")" + at + "\"";
  if (type == "user") return R"({"type":"user")" + ts + R"(,"message":{"content":")" + text + "\"}}\n";
  return R"({"type":"assistant")" + ts + R"(,"message":{"content":[{"type":"text","text":")" + text + "\"}]}}\n";
}

class TerminalCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "terminal-svc-XXXXXX").string();
    home = ::mkdtemp(tmpl.data());
    repo = home + "/src/app";
    stdfs::create_directories(repo);
    db.exec("INSERT INTO projects(id, name, path, kind) VALUES ('p1', 'App', ?, 'folder')", {repo});
    db.exec("INSERT INTO app_settings(key, value) VALUES ('memory_auto', 'true') "
            "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    log = home + "/.claude/projects/-src-app/abcdefgh.jsonl";
    stdfs::create_directories(stdfs::path(log).parent_path());
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::remove_all(home, ec);
  }
  std::unique_ptr<Service> service() {
    Options o;
    o.store = &stores;
    o.suggest = &answers;
    o.home = home;
    o.now = [this] { return timefmt::now() + skew; };
    o.task_wait = 2s;
    return std::make_unique<Service>(std::move(o));
  }
  void write(const std::string& path, const std::string& text) {
    stdfs::create_directories(stdfs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  Note ended(const std::string& path = "") {
    return Note{"p1", "claude", "abcdefgh", path.empty() ? log : path, "SessionEnd"};
  }
  std::int64_t cursor(const std::string& session = "abcdefgh") {
    return db.count("SELECT cursor FROM terminal_transcripts WHERE session_id = ?", {session});
  }
  std::int64_t history() { return db.count("SELECT count(*) FROM terminal_history"); }
  std::int64_t jobs() { return db.count("SELECT count(*) FROM memory_capture_jobs"); }

  TestDB db;
  Stores stores{*db};
  Answers answers;
  std::string home, repo, log;
  std::chrono::seconds skew{0};
};

TEST_F(TerminalCapture, NotifyRefusesWhatNoCLIWrote) {
  auto svc = service();
  const std::string dir = stdfs::path(log).parent_path().string();
  write(dir + "/target00.jsonl", "{}\n");
  ASSERT_EQ(::symlink((dir + "/target00.jsonl").c_str(), (dir + "/linked00.jsonl").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir + "/fifo0000.jsonl").c_str(), 0600), 0);
  struct Case {
    Note n;
  } cases[] = {
      {{"p1", "emacs", "abcdefgh", log, "SessionEnd"}},
      {{"p1", "claude", "abcdefgh", dir + "/./abcdefgh.jsonl", "SessionEnd"}},
      {{"p1", "claude", "abcdefgh", "/tmp/projects/x/abcdefgh.jsonl", "SessionEnd"}},
      {{"p1", "claude", "linked00", dir + "/linked00.jsonl", "SessionEnd"}},
      {{"p1", "claude", "fifo0000", dir + "/fifo0000.jsonl", "SessionEnd"}},
  };
  for (const auto& c : cases) {
    auto r = svc->Notify(kCtx, c.n);
    ASSERT_FALSE(r) << c.n.path;
    EXPECT_TRUE(r.error().is(ErrTranscript)) << c.n.path << ": " << r.error().message();
    EXPECT_FALSE(svc->Due(c.n.session_id));
  }
  EXPECT_EQ(db.count("SELECT count(*) FROM terminal_transcripts"), 0);
  // Without a home folder no CLI is known.
  Options bare;
  bare.store = &stores;
  bare.suggest = &answers;
  Service none(bare);
  write(log, line("user", "hi"));
  EXPECT_TRUE(none.Notify(kCtx, ended()).error().is(ErrTranscript));
}

TEST_F(TerminalCapture, ASessionEndIsReadAtOnceIntoHistoryAndAJob) {
  auto svc = service();
  const std::string text = line("user", "Use tabs in this repo") + line("assistant", "Noted, tabs it is.") +
                           line("user", "And run make check") + line("assistant", "Will do.");
  write(log, text);
  // An ordinary event waits the read delay; the end comes at once.
  ASSERT_TRUE(svc->Notify(kCtx, {"p1", "claude", "abcdefgh", log, "Stop"}));
  ASSERT_TRUE(svc->Notify(kCtx, ended()));
  EXPECT_EQ(db.count("SELECT ended FROM terminal_transcripts WHERE session_id = 'abcdefgh'"), 1);
  svc->Pass(kCtx);
  EXPECT_EQ(history(), 2);
  EXPECT_EQ(cursor(), static_cast<std::int64_t>(text.size()));
  ASSERT_EQ(answers.windows.size(), 1u);
  const auto& w = answers.windows[0];
  EXPECT_EQ(w.source_kind, "terminal");
  EXPECT_EQ(w.provider, "claude");
  EXPECT_EQ(w.project_name, "App");
  ASSERT_EQ(w.turns.size(), 2u);
  EXPECT_EQ(w.turns[0].user, "Use tabs in this repo");
  EXPECT_EQ(w.turns[0].assistant, "Noted, tabs it is.");
  // The task ended "done": its job is gone.
  EXPECT_EQ(jobs(), 0);
  EXPECT_FALSE(svc->Due("abcdefgh"));
  // Nothing new: the next end reads nothing and sends nothing.
  ASSERT_TRUE(svc->Notify(kCtx, ended()));
  svc->Pass(kCtx);
  EXPECT_EQ(answers.windows.size(), 1u);
}

TEST_F(TerminalCapture, AJobWhoseTaskFailsStaysForRecovery) {
  answers.state = "failed";
  auto svc = service();
  write(log, line("user", "Prefer SQLite") + line("assistant", "OK."));
  ASSERT_TRUE(svc->Notify(kCtx, ended()));
  svc->Pass(kCtx);
  ASSERT_EQ(jobs(), 1);
  const std::string id = db.text("SELECT id FROM memory_capture_jobs");
  EXPECT_TRUE(id.starts_with("terminal:abcdefgh:0:")) << id;
  EXPECT_EQ(id.size(), std::string("terminal:abcdefgh:0:").size() + std::to_string(cursor()).size() + 1 + 64) << id;
  EXPECT_EQ(db.text("SELECT kind FROM memory_capture_jobs"), "terminal");
}

TEST_F(TerminalCapture, AnUnsettledSessionHoldsBackTheTurnInProgress) {
  auto svc = service();
  // Sent unsettled only with 6000 bytes of (shortened) turn text.
  std::string first = line("user", "Explain the build");
  for (int i = 0; i < 5; ++i) first += line("assistant", std::string(1600, 'b'));
  write(log, first + line("user", "Now the tests") + line("assistant", "Partly wri"));
  ASSERT_TRUE(svc->Notify(kCtx, {"p1", "claude", "abcdefgh", log, "PreCompact"}));
  svc->Pass(kCtx);
  ASSERT_EQ(answers.windows.size(), 1u);
  EXPECT_EQ(answers.windows[0].turns.size(), 1u);
  EXPECT_EQ(cursor(), static_cast<std::int64_t>(first.size()));
  EXPECT_TRUE(svc->Due("abcdefgh"));  // again 60 s after the last change
}

TEST_F(TerminalCapture, UnsettledAnswerLinesWithoutAPromptKeepTheCursor) {
  auto svc = service();
  write(log, line("assistant", std::string(7000, 'a')) + line("assistant", "still going"));
  ASSERT_TRUE(svc->Notify(kCtx, {"p1", "claude", "abcdefgh", log, "PreCompact"}));
  svc->Pass(kCtx);
  EXPECT_TRUE(answers.windows.empty());
  EXPECT_EQ(cursor(), 0);
  // Once settled the long answer is read whole.
  ASSERT_TRUE(svc->Notify(kCtx, ended()));
  svc->Pass(kCtx);
  ASSERT_EQ(answers.windows.size(), 1u);
  EXPECT_EQ(answers.windows[0].turns[0].user, "");
}

TEST_F(TerminalCapture, FewUnsettledBytesWaitForTheSessionToSettle) {
  auto svc = service();
  write(log, line("user", "Short") + line("assistant", "Reply") + line("user", "Next"));
  ASSERT_TRUE(svc->Notify(kCtx, {"p1", "claude", "abcdefgh", log, "PreCompact"}));
  svc->Pass(kCtx);
  EXPECT_TRUE(answers.windows.empty());
  EXPECT_EQ(cursor(), 0);
  EXPECT_EQ(history(), 0);
  // 61 s later the log has not changed: settled.
  skew = 61s;
  svc->Pass(kCtx);
  ASSERT_EQ(answers.windows.size(), 1u);
  EXPECT_EQ(answers.windows[0].turns.size(), 2u);
}

TEST_F(TerminalCapture, MessagesOlderThanTheLookBackBecomeHistoryOnly) {
  auto svc = service();
  const std::string old = timefmt::rfc3339_nano(timefmt::now() - 100h);
  const std::string text = line("user", "Old question", old) + line("assistant", "Old answer", old);
  write(log, text);
  ASSERT_TRUE(svc->Notify(kCtx, ended()));
  svc->Pass(kCtx);
  EXPECT_EQ(history(), 1);
  EXPECT_TRUE(answers.windows.empty());
  EXPECT_EQ(jobs(), 0);
  EXPECT_EQ(cursor(), static_cast<std::int64_t>(text.size()));
  EXPECT_EQ(db.text("SELECT user_text FROM terminal_history"), "Old question");
}

TEST_F(TerminalCapture, AFourthWindowWaitsForTheNextRead) {
  auto svc = service();
  std::string text;
  std::vector<std::int64_t> starts;
  for (int i = 0; i < 4; ++i) {
    starts.push_back(static_cast<std::int64_t>(text.size()));
    text += line("user", std::string(4000, static_cast<char>('a' + i))) + line("assistant", std::string(1500, 'z'));
  }
  write(log, text);
  ASSERT_TRUE(svc->Notify(kCtx, ended()));
  svc->Pass(kCtx);
  EXPECT_EQ(answers.windows.size(), 3u);
  EXPECT_EQ(cursor(), starts[3]);
  EXPECT_TRUE(svc->Due("abcdefgh"));
  skew = 61s;
  svc->Pass(kCtx);
  EXPECT_EQ(answers.windows.size(), 4u);
  EXPECT_EQ(cursor(), static_cast<std::int64_t>(text.size()));
}

TEST_F(TerminalCapture, ALogReplacedByAShorterOneIsReadFromTheStart) {
  auto svc = service();
  write(log, line("user", "A long first session prompt") + line("assistant", "A long first session answer"));
  ASSERT_TRUE(svc->Notify(kCtx, ended()));
  svc->Pass(kCtx);
  ASSERT_EQ(answers.windows.size(), 1u);
  write(log, line("user", "New") + line("assistant", "Yes"));
  ASSERT_TRUE(svc->Notify(kCtx, ended()));
  svc->Pass(kCtx);
  ASSERT_EQ(answers.windows.size(), 2u);
  EXPECT_EQ(answers.windows[1].turns[0].user, "New");
  EXPECT_EQ(cursor(), static_cast<std::int64_t>(stdfs::file_size(log)));
}

TEST_F(TerminalCapture, DiscoveryFollowsInteractiveSessionsInProjects) {
  write(log, R"({"type":"user","cwd":")" + repo + R"(/lib","entrypoint":"cli","message":{"content":"Hi there"}})" "\n" +
                 line("assistant", "Hello"));
  write(home + "/.claude/projects/-src-app/sdkrun01.jsonl",
        R"({"type":"user","cwd":")" + repo + R"(","entrypoint":"sdk-py","message":{"content":"x"}})" "\n");
  write(home + "/.claude/projects/-tmp/outside1.jsonl",
        R"({"type":"user","cwd":"/tmp/elsewhere","entrypoint":"cli","message":{"content":"x"}})" "\n");
  write(home + "/.codex/sessions/2026/03/01/rollout-x-0199abcd-0001.jsonl",
        R"({"type":"session_meta","payload":{"id":"0199abcd-0001","cwd":")" + repo +
            R"(","originator":"codex_exec"}})" "\n");
  auto svc = service();
  svc->Pass(kCtx);
  EXPECT_EQ(db.text("SELECT group_concat(session_id) FROM terminal_transcripts"), "abcdefgh");
  EXPECT_EQ(db.text("SELECT project_id || ' ' || cli FROM terminal_transcripts"), "p1 claude");
}

constexpr const char* kOpenCodeSchema = R"(
CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, time_created INTEGER, time_updated INTEGER, data TEXT);
CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT, data TEXT);
INSERT INTO message VALUES ('m1', 'ses_abcdefgh', 1000, 1001, '{"role":"user"}');
INSERT INTO part VALUES ('p1', 'm1', '{"type":"text","text":" Port it to Rust "}');
INSERT INTO part VALUES ('p2', 'm1', '{"type":"text","text":"hidden","synthetic":true}');
INSERT INTO message VALUES ('m2', 'ses_abcdefgh', 2000, 2500, '{"role":"assistant","time":{"completed":2400}}');
INSERT INTO part VALUES ('p3', 'm2', '{"type":"text","text":"Ported."}');
INSERT INTO part VALUES ('p4', 'm2', '{"type":"tool","text":"ran"}');
INSERT INTO message VALUES ('m3', 'ses_abcdefgh', 3000, 3000, '{"role":"user","summary":false}');
INSERT INTO part VALUES ('p5', 'm3', '{"type":"text","text":"Now tests"}');
INSERT INTO message VALUES ('m4', 'ses_abcdefgh', 4000, 4100, '{"role":"assistant","time":{"completed":null}}');
INSERT INTO part VALUES ('p6', 'm4', '{"type":"text","text":"Writing"}');
INSERT INTO message VALUES ('m5', 'ses_other000', 1500, 1500, '{"role":"user"}');
INSERT INTO part VALUES ('p7', 'm5', '{"type":"text","text":"not this session"}');
)";

void sqliteExec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

TEST_F(TerminalCapture, OpenCodeStopsBeforeAnUnfinishedAnswer) {
  const std::string path = home + "/.local/share/opencode/opencode.db";
  stdfs::create_directories(stdfs::path(path).parent_path());
  sqliteExec(path, kOpenCodeSchema);
  auto src = sources(home, "");
  auto* reader = src.at("opencode")->Reader();
  ASSERT_NE(reader, nullptr);
  auto r = reader->ReadSession(kCtx, path, "ses_abcdefgh", 0);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->messages.size(), 3u);
  EXPECT_EQ(r->messages[0].text, "Port it to Rust");
  EXPECT_EQ(r->messages[1].text, "Ported.");
  EXPECT_FALSE(r->messages[1].user);
  EXPECT_EQ(r->messages[2].start, 3000);
  EXPECT_EQ(r->messages[2].end, 3001);
  EXPECT_EQ(r->cursor, 3001);
  EXPECT_EQ(r->changed, timefmt::Time(std::chrono::milliseconds(3000)));
  // Once completed the answer is read in full, from the cursor.
  sqliteExec(path, R"(UPDATE message SET data = '{"role":"assistant","time":{"completed":4200}}' WHERE id = 'm4')");
  auto later = reader->ReadSession(kCtx, path, "ses_abcdefgh", r->cursor);
  ASSERT_TRUE(later);
  ASSERT_EQ(later->messages.size(), 1u);
  EXPECT_EQ(later->messages[0].text, "Writing");
  // A summary flag that is no boolean fails the read.
  sqliteExec(path, R"(UPDATE message SET data = '{"role":"user","summary":"yes"}' WHERE id = 'm3')");
  EXPECT_FALSE(reader->ReadSession(kCtx, path, "ses_abcdefgh", 0));
  // A link in the database's place is refused before the library opens it.
  const std::string other = home + "/elsewhere.db";
  stdfs::rename(path, other);
  ASSERT_EQ(::symlink(other.c_str(), path.c_str()), 0);
  EXPECT_FALSE(reader->ReadSession(kCtx, path, "ses_abcdefgh", 0));
}

TEST(CaptureJob, IdDependsOnSessionBoundsAndContent) {
  Window w;
  w.start = 10;
  w.end = 99;
  store::RunText t;
  t.user = "u";
  t.assistant = "a";
  w.turns = {t};
  store::TerminalTranscript tr;
  tr.session_id = "abcdefgh";
  tr.project_id = "p1";
  tr.cli = "codex";
  auto a = captureJob(w, tr);
  EXPECT_TRUE(a.id.starts_with("terminal:abcdefgh:10:99:")) << a.id;
  EXPECT_EQ(a.kind, "terminal");
  EXPECT_EQ(a.provider, "codex");
  EXPECT_EQ(a.source_id, "abcdefgh");
  EXPECT_EQ(captureJob(w, tr).id, a.id);
  w.turns[0].assistant = "b";
  EXPECT_NE(captureJob(w, tr).id, a.id);
}

TEST(ProjectOf, TheFirstProjectInOrderWins) {
  std::vector<store::Project> ps(4);
  ps[0].id = "drafts";
  ps[0].kind = "drafts";
  ps[0].path = "/src";
  ps[1].id = "none";
  ps[2].id = "outer";
  ps[2].path = "/src/";
  ps[3].id = "inner";
  ps[3].path = "/src/app";
  EXPECT_EQ(projectOf(ps, "/src/app/lib")->id, "outer");
  EXPECT_EQ(projectOf(ps, "/srcx"), nullptr);
}

}  // namespace
}  // namespace morvalix::terminalmemory
