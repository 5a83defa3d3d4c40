#include "server/internal/terminals/terminals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/text/text.h"
#include "server/internal/memory/safety/safety.h"
#include "server/internal/store/errors.h"
#include "server/internal/store/memorystore/store.h"
#include "server/internal/store/projectstore/store.h"
#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::terminals {
namespace {

using namespace std::chrono_literals;

const Context kCtx;

class FakeStore : public Store {
 public:
  FakeStore() {
    store::Project drafts;
    drafts.id = "drafts";
    drafts.kind = "drafts";
    drafts.path = "/drafts";
    store::Project app;
    app.id = "p1";
    app.path = "/src/app";
    store::Project empty;
    empty.id = "nofolder";
    projects = {drafts, app, empty};
  }
  Result<std::vector<store::Project>> Projects(const Context&) override {
    if (list_err) return fail(*list_err);
    return projects;
  }
  Result<store::MemorySettings> MemorySettings(const Context&) override {
    store::MemorySettings s;
    s.auto_ = auto_on;
    return s;
  }
  Result<std::int64_t> ApplyMemorySuggestion(const Context&, store::MemorySuggestion s) override {
    if (apply_err) return fail(*apply_err);
    applied.push_back(std::move(s));
    return count;
  }

  std::vector<store::Project> projects;
  std::optional<Error> list_err;
  std::optional<Error> apply_err;
  bool auto_on = false;
  std::int64_t count = 1;
  std::vector<store::MemorySuggestion> applied;
};

class FakeBrowser : public Browser {
 public:
  std::optional<BrowserGrant> StartSession(const std::string& id, const std::string& project,
                                           const std::string& thread, const std::string& label) override {
    started.push_back(id + "|" + project + "|" + thread + "|" + label);
    return BrowserGrant{"ws://127.0.0.1:1/v1/browser/cdp/" + id, "grant-" + id};
  }
  void EndSession(const std::string& id, bool failed) override { ended.push_back(id + (failed ? "|failed" : "")); }
  std::vector<std::string> started, ended;
};

class TerminalsTest : public ::testing::Test {
 protected:
  TerminalsTest() { svc = make(nullptr); }

  std::unique_ptr<Service> make(Browser* browser) {
    Options o;
    o.store = &store;
    o.browser = browser;
    o.mcp_url = "http://127.0.0.1:7777/mcp";
    o.now = [this] { return clock.load(); };
    return std::make_unique<Service>(std::move(o));
  }
  Access open(const std::string& terminal, const std::string& cli = "claude") {
    auto a = svc->Open(kCtx, Request{"p1", cli, terminal});
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : Access{};
  }
  void advance(std::chrono::nanoseconds d) { clock.store(clock.load() + d); }

  FakeStore store;
  std::atomic<timefmt::Time> clock{timefmt::Time(std::chrono::hours(24 * 365 * 50))};
  std::unique_ptr<Service> svc;
};

bool base32(std::string_view s) {
  return s.size() == 26 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
         });
}

TEST_F(TerminalsTest, OpenRefusesBadRequestsAndProjects) {
  struct Case {
    std::string name;
    Request req;
    const Sentinel* want;
  };
  const std::vector<Case> cases = {
      {"no project", {"", "claude", "t1"}, &ErrInvalid},
      {"blank terminal", {"p1", "claude", " \t "}, &ErrInvalid},
      {"empty terminal", {"p1", "claude", ""}, &ErrInvalid},
      {"terminal of 129 bytes", {"p1", "claude", std::string(129, 'x')}, &ErrInvalid},
      {"unknown cli", {"p1", "vim", "t1"}, &ErrInvalid},
      {"cli in capitals", {"p1", "Claude", "t1"}, &ErrInvalid},
      {"drafts project", {"drafts", "claude", "t1"}, &store::ErrProjectNotFound},
      {"project without folder", {"nofolder", "claude", "t1"}, &store::ErrProjectNotFound},
      {"unknown project", {"p9", "claude", "t1"}, &store::ErrProjectNotFound},
  };
  for (const auto& c : cases) {
    auto a = svc->Open(kCtx, c.req);
    ASSERT_FALSE(a) << c.name;
    EXPECT_TRUE(a.error().is(*c.want)) << c.name << ": " << a.error().message();
  }
  // A terminal id of exactly 128 bytes is the longest taken.
  EXPECT_TRUE(svc->Open(kCtx, Request{"p1", "kiro", std::string(128, 'x')}));

  store.list_err = Error("projects: disk gone");
  auto a = svc->Open(kCtx, Request{"p1", "claude", "t1"});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "projects: disk gone");
}

TEST_F(TerminalsTest, OpenHandsOutTokensThatResolveToATerminalScope) {
  for (const char* cli : {"claude", "codex", "commandcode", "opencode", "kiro", "cursor"}) {
    EXPECT_TRUE(svc->Open(kCtx, Request{"p1", cli, std::string("term-") + cli})) << cli;
  }
  Access a = open("t1");
  EXPECT_EQ(a.mcp_url, "http://127.0.0.1:7777/mcp");
  EXPECT_TRUE(base32(a.token)) << a.token;
  ASSERT_TRUE(a.session_id.starts_with("ts_"));
  EXPECT_TRUE(base32(a.session_id.substr(3))) << a.session_id;
  EXPECT_NE(a.token, a.session_id.substr(3));
  EXPECT_FALSE(a.browser);

  auto [scope, found] = svc->RunScope(a.token);
  ASSERT_TRUE(found);
  EXPECT_TRUE(scope.Terminal);
  EXPECT_EQ(scope.RunID, a.session_id);
  EXPECT_EQ(scope.ThreadID, a.session_id);
  EXPECT_EQ(scope.ProjectID, "p1");
  EXPECT_EQ(scope.MemoryProjectID, "p1");
  EXPECT_EQ(scope.Access, "full");
  EXPECT_TRUE(scope.Provider.empty() && scope.Role.empty() && scope.Cwd.empty() && scope.PlanID.empty() &&
              scope.TaskID.empty() && scope.WorkerID.empty());
  EXPECT_FALSE(scope.Marketing || scope.RepoRead || scope.BrowserDisabled);
  ASSERT_TRUE(scope.Done);
  EXPECT_FALSE(scope.Done->Fired());

  for (const std::string& bad : {std::string(), a.session_id, a.token.substr(1), a.token + "A"}) {
    EXPECT_FALSE(svc->RunScope(bad).second) << bad;
  }
  auto who = svc->AgentTerminal(a.token);
  ASSERT_TRUE(who);
  EXPECT_EQ(who->project_id, "p1");
  EXPECT_EQ(who->session_id, a.session_id);
  EXPECT_EQ(who->cli, "claude");
}

TEST_F(TerminalsTest, ReopeningATerminalEndsItsOldSession) {
  Access first = open("t1");
  Access other = open("t2");
  auto old_scope = svc->RunScope(first.token).first;
  Access second = open("t1");
  EXPECT_NE(first.token, second.token);
  EXPECT_NE(first.session_id, second.session_id);
  EXPECT_FALSE(svc->RunScope(first.token).second);
  EXPECT_TRUE(old_scope.Done->Fired());
  EXPECT_TRUE(svc->RunScope(second.token).second);
  EXPECT_TRUE(svc->RunScope(other.token).second);
}

TEST_F(TerminalsTest, AtMostSixtyFourLiveSessions) {
  for (std::size_t i = 0; i < kMaxSessions; ++i) open("t" + std::to_string(i));
  auto refused = svc->Open(kCtx, Request{"p1", "claude", "one-more"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrLimit));
  EXPECT_EQ(refused.error().message(), "terminal_session_limit");
  // The old session of a terminal that reopens goes before the count.
  EXPECT_TRUE(svc->Open(kCtx, Request{"p1", "claude", "t5"}));
}

TEST_F(TerminalsTest, SessionsIdleForADayEnd) {
  Access a = open("a");
  Access b = open("b", "codex");
  advance(kIdleLimit - 1ns);
  // Still live, and this lookup starts a new day for a.
  EXPECT_TRUE(svc->RunScope(a.token).second);
  EXPECT_TRUE(svc->ClaudeSession(a.token));
  advance(1ns);
  // b was last used exactly a day ago: the checks that do not refresh say
  // no, the lookup removes it.
  EXPECT_FALSE(svc->AgentTerminal(b.token));
  auto b_scope_before = svc->RunScope(b.token);
  EXPECT_FALSE(b_scope_before.second);
  EXPECT_TRUE(svc->RunScope(a.token).second);

  Access c = open("c");
  auto c_scope = svc->RunScope(c.token).first;
  advance(kIdleLimit);
  EXPECT_FALSE(svc->ClaudeSession(c.token));
  svc->Expire();
  EXPECT_TRUE(c_scope.Done->Fired());
  EXPECT_FALSE(svc->RunScope(c.token).second);
}

TEST_F(TerminalsTest, ClaudeSessionIsOnlyForLiveClaudeCode) {
  Access claude = open("a");
  Access codex = open("b", "codex");
  EXPECT_TRUE(svc->ClaudeSession(claude.token));
  EXPECT_FALSE(svc->ClaudeSession(codex.token));
  EXPECT_FALSE(svc->ClaudeSession("NOPE"));
  EXPECT_FALSE(svc->AgentTerminal("NOPE"));
}

TEST_F(TerminalsTest, DeleteAndCloseEndSessions) {
  Access a = open("a");
  auto scope = svc->RunScope(a.token).first;
  svc->Delete("ts_unknown");
  EXPECT_TRUE(svc->RunScope(a.token).second);
  svc->Delete(a.session_id);
  EXPECT_TRUE(scope.Done->Fired());
  EXPECT_FALSE(svc->RunScope(a.token).second);
  auto saved = svc->SaveMemory(kCtx, a.session_id, Note{"Title", "Content", ""});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().is(ErrMissing));

  Access b = open("b");
  auto b_scope = svc->RunScope(b.token).first;
  svc->Close();
  svc->Close();
  EXPECT_TRUE(b_scope.Done->Fired());
  EXPECT_FALSE(svc->RunScope(b.token).second);
  auto reopened = svc->Open(kCtx, Request{"p1", "claude", "b"});
  ASSERT_FALSE(reopened);
  EXPECT_TRUE(reopened.error().is(ErrMissing));
}

TEST_F(TerminalsTest, BrowserSessionsFollowTerminalSessions) {
  FakeBrowser browser;
  svc = make(&browser);
  Access a = open("a", "opencode");
  ASSERT_TRUE(a.browser);
  EXPECT_EQ(a.browser->token, "grant-" + a.session_id);
  ASSERT_EQ(browser.started.size(), 1u);
  EXPECT_EQ(browser.started[0], a.session_id + "|p1|" + a.session_id + "|terminal · OpenCode");
  json::Writer w;
  write_json(w, a);
  EXPECT_EQ(w.str(), R"({"mcp_url":"http://127.0.0.1:7777/mcp","token":")" + a.token + R"(","session_id":")" +
                         a.session_id + R"(","browser":{"cdp":"ws://127.0.0.1:1/v1/browser/cdp/)" + a.session_id +
                         R"(","token":"grant-)" + a.session_id + R"("}})");
  open("a", "opencode");
  ASSERT_EQ(browser.ended.size(), 1u);
  EXPECT_EQ(browser.ended[0], a.session_id);
  svc->Close();
  EXPECT_EQ(browser.ended.size(), 2u);
}

// A browser whose end takes as long as a launching Chromium's can: each end
// waits until the test lets it go (10 s at most).
class SlowBrowser : public Browser {
 public:
  std::optional<BrowserGrant> StartSession(const std::string& id, const std::string&, const std::string&,
                                           const std::string&) override {
    return BrowserGrant{"ws://127.0.0.1:1/v1/browser/cdp/" + id, "grant-" + id};
  }
  void EndSession(const std::string& id, bool) override {
    std::unique_lock lock(mu);
    ++begun;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
    ended.push_back(id);
    cv.notify_all();
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  bool wait_begun(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return begun >= n; });
  }
  bool wait_ended(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return ended.size() >= n; });
  }
  std::size_t ended_count() {
    std::lock_guard lock(mu);
    return ended.size();
  }

  std::mutex mu;
  std::condition_variable cv;
  int begun = 0;
  bool released = false;
  std::vector<std::string> ended;
};

// How long a token look-up takes while browsers end.
template <class F>
std::chrono::steady_clock::duration timed(F&& f) {
  const auto from = std::chrono::steady_clock::now();
  f();
  return std::chrono::steady_clock::now() - from;
}

TEST_F(TerminalsTest, ABrowserEndingHoldsUpNoTokenLookUp) {
  using namespace std::chrono_literals;
  SlowBrowser browser;
  svc = make(&browser);
  Access a = open("a");
  Access b = open("b");

  EXPECT_LT(timed([&] { svc->Delete(a.session_id); }), 100ms);
  ASSERT_TRUE(browser.wait_begun(1));
  EXPECT_FALSE(svc->RunScope(a.token).second);
  EXPECT_LT(timed([&] { EXPECT_TRUE(svc->RunScope(b.token).second); }), 10ms);

  // An idle token answers no scope at once; its browser still ends.
  advance(kIdleLimit);
  EXPECT_LT(timed([&] { EXPECT_FALSE(svc->RunScope(b.token).second); }), 10ms);

  // Many sessions expiring at once: their ends wait on the browser, the
  // look-ups do not.
  // A full table of them.
  std::vector<Access> many;
  for (std::size_t i = 0; i < kMaxSessions; ++i) many.push_back(open("m" + std::to_string(i)));
  advance(kIdleLimit);
  std::thread expiring([&] { svc->Expire(); });
  ASSERT_TRUE(browser.wait_begun(2));
  for (const Access& m : many) {
    EXPECT_LT(timed([&] { EXPECT_FALSE(svc->RunScope(m.token).second); }), 10ms);
  }
  EXPECT_LT(timed([&] { EXPECT_FALSE(svc->RunScope("NOPE").second); }), 10ms);

  // Close answers only once every end, begun anywhere, is over.
  std::atomic<bool> closed{false};
  std::thread closing([&] {
    svc->Close();
    closed = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(closed.load());
  browser.release();
  closing.join();
  expiring.join();
  EXPECT_EQ(browser.ended_count(), kMaxSessions + 2);
  std::lock_guard lock(browser.mu);
  for (const std::string& id : {a.session_id, b.session_id, many.back().session_id}) {
    EXPECT_NE(std::find(browser.ended.begin(), browser.ended.end(), id), browser.ended.end()) << id;
  }
}

TEST_F(TerminalsTest, NotesAreCheckedAndShaped) {
  Access a = open("a", "codex");
  std::string title200;
  for (int i = 0; i < 200; ++i) title200 += "λ";
  struct Case {
    std::string name;
    Note note;
    std::string want_kind;  // empty: refused with want_err
    const Sentinel* want_err = nullptr;
  };
  const std::vector<Case> cases = {
      {"no kind is a fact", {"Build", "Run make", ""}, "fact"},
      {"decision stays", {"Build", "Use ninja", "decision"}, "decision"},
      {"preference", {"Style", "Tabs", "preference"}, "fact"},
      {"rule", {"Rule", "No force push", "rule"}, "fact"},
      {"learning", {"Pitfall", "Clear cache", "learning"}, "fact"},
      {"work", {"Env", "PORT=8080", "work"}, "fact"},
      {"title of 200 characters", {title200, "x", ""}, "fact"},
      {"text of 4000 characters", {"T", std::string(3998, 'c'), ""}, "fact"},
      {"other kind", {"Build", "Run make", "other"}, "", &ErrInvalid},
      {"kind in capitals", {"Build", "Run make", "Decision"}, "", &ErrInvalid},
      {"blank title", {"  ", "Run make", ""}, "", &ErrInvalid},
      {"blank content", {"Build", "\n\t", ""}, "", &ErrInvalid},
      {"title of 201 characters", {title200 + "λ", "x", ""}, "", &ErrInvalid},
      {"text of 4001 characters", {"T", std::string(3999, 'c'), ""}, "", &ErrInvalid},
      {"invalid UTF-8", {"Build", "bad \xff byte", ""}, "", &ErrInvalid},
      {"secret", {"Key", "token ghp_0123456789abcdefghijABCDEFGHIJ012345", ""}, "", &memory::safety::ErrSecret},
  };
  for (const auto& c : cases) {
    store.applied.clear();
    auto saved = svc->SaveMemory(kCtx, a.session_id, c.note);
    if (c.want_err) {
      ASSERT_FALSE(saved) << c.name;
      EXPECT_TRUE(saved.error().is(*c.want_err)) << c.name << ": " << saved.error().message();
      EXPECT_TRUE(store.applied.empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(saved) << c.name << ": " << saved.error().message();
    ASSERT_EQ(store.applied.size(), 1u) << c.name;
    ASSERT_EQ(store.applied[0].ops.size(), 1u);
    EXPECT_EQ(store.applied[0].ops[0].Record.Kind, c.want_kind) << c.name;
    EXPECT_EQ(store.applied[0].ops[0].Record.Text,
              std::string(text::trim_space(c.note.title)) + "\n" + std::string(text::trim_space(c.note.content)));
  }
}

TEST_F(TerminalsTest, SaveProposesOneProjectMemory) {
  Access a = open("a", "claude");
  clock.store(*timefmt::parse_rfc3339("2026-12-17T10:11:12.345Z"));
  auto saved = svc->SaveMemory(kCtx, a.session_id, Note{"  Build  ", " Use ninja -j2 ", "decision"});
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->count, 1);
  EXPECT_EQ(saved->status, "proposed");
  json::Writer w;
  write_json(w, *saved);
  EXPECT_EQ(w.str(), R"({"count":1,"status":"proposed"})");

  ASSERT_EQ(store.applied.size(), 1u);
  const store::MemorySuggestion& s = store.applied[0];
  EXPECT_EQ(s.project_id, "p1");
  EXPECT_TRUE(s.thread_id.empty() && s.run_ids.empty() && s.keys.empty() && s.backfill_project.empty());
  ASSERT_EQ(s.ops.size(), 1u);
  EXPECT_TRUE(s.ops[0].Op.empty());
  const store::Memory& m = s.ops[0].Record;
  EXPECT_EQ(m.Scope, "project");
  EXPECT_EQ(m.ProjectID, "p1");
  EXPECT_EQ(m.SourceKind, "terminal");
  EXPECT_EQ(m.Kind, "decision");
  EXPECT_EQ(m.Text, "Build\nUse ninja -j2");
  EXPECT_EQ(m.StatedBy, "assistant");
  EXPECT_EQ(m.Status, "proposed");
  EXPECT_EQ(m.Origin, "suggest");
  EXPECT_EQ(m.Quote, "terminal · Claude Code · 2026-12-17T10:11:12Z");

  store.auto_on = true;
  saved = svc->SaveMemory(kCtx, a.session_id, Note{"Build", "Use ninja", ""});
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, "auto");
  EXPECT_EQ(store.applied.back().ops[0].Record.Origin, "auto");
  store.count = 0;
  saved = svc->SaveMemory(kCtx, a.session_id, Note{"Build", "Use ninja", ""});
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->count, 0);
  EXPECT_EQ(saved->status, "duplicate");

  auto missing = svc->SaveMemory(kCtx, "ts_nope", Note{"Build", "Use ninja", ""});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrMissing));
}

TEST_F(TerminalsTest, TwentySavesAnHour) {
  Access a = open("a");
  const Note note{"Build", "Use ninja", ""};
  // Answers that wrote nothing count as well.
  store.count = 0;
  ASSERT_TRUE(svc->SaveMemory(kCtx, a.session_id, note));
  store.count = 1;
  advance(10min);
  for (std::size_t i = 1; i < kSavesPerHour; ++i) ASSERT_TRUE(svc->SaveMemory(kCtx, a.session_id, note)) << i;
  auto refused = svc->SaveMemory(kCtx, a.session_id, note);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrRate));
  EXPECT_EQ(refused.error().message(), "memory_rate_limit");
  // A failed store write is not counted: still refused after it.
  advance(50min - 1ns);
  EXPECT_FALSE(svc->SaveMemory(kCtx, a.session_id, note));
  advance(1ns);  // the first save is an hour old now
  store.apply_err = Error("apply memory suggestion: disk I/O error");
  auto failed = svc->SaveMemory(kCtx, a.session_id, note);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "apply memory suggestion: disk I/O error");
  store.apply_err.reset();
  EXPECT_TRUE(svc->SaveMemory(kCtx, a.session_id, note));
  EXPECT_FALSE(svc->SaveMemory(kCtx, a.session_id, note));
  // Each session has its own count.
  Access b = open("b");
  EXPECT_TRUE(svc->SaveMemory(kCtx, b.session_id, note));
}

TEST(TerminalRequest, ReadsTextMembers) {
  auto r = ReadRequest(json::Value::parse(R"({"project_id":"p1","cli":"codex","terminal_id":"w1","x":5})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->project_id, "p1");
  EXPECT_EQ(r->cli, "codex");
  EXPECT_EQ(r->terminal_id, "w1");
  for (const char* bad : {R"({"cli":5})", R"([])", R"("x")", R"({"terminal_id":{}})"}) {
    auto v = ReadRequest(json::Value::parse(bad));
    ASSERT_FALSE(v) << bad;
    EXPECT_TRUE(v.error().is(ErrInvalid)) << bad;
  }
}

TEST(TerminalSecrets, CompareWholeValues) {
  EXPECT_TRUE(SameSecret("ABC", "ABC"));
  EXPECT_FALSE(SameSecret("ABC", "ABD"));
  EXPECT_FALSE(SameSecret("ABC", "ABCD"));
  EXPECT_FALSE(SameSecret("", ""));
}

// The save through the real project and memory stores on a SQLite file.
TEST(TerminalStores, SaveLandsAsAProposedTerminalMemory) {
  store::testing::TestDB db;
  auto writer = std::make_shared<store::testing::RecordingWriter>();
  db->SetMemoryWriter(writer);
  db.exec("INSERT INTO projects(id, name, path) VALUES ('p1', 'one', '/src/one')");
  store::projectstore::Store projects(*db);
  store::memorystore::Store memories(*db);
  StoresOf<store::projectstore::Store, store::memorystore::Store> stores(projects, memories);
  Options o;
  o.store = &stores;
  Service svc(std::move(o));

  auto drafts = svc.Open(kCtx, Request{"drafts", "claude", "t1"});
  ASSERT_FALSE(drafts);
  EXPECT_TRUE(drafts.error().is(store::ErrProjectNotFound));
  auto a = svc.Open(kCtx, Request{"p1", "cursor", "t1"});
  ASSERT_TRUE(a) << a.error().message();
  // Memories go in without review by default.
  auto saved = svc.SaveMemory(kCtx, a->session_id, Note{"Tests", "Run ctest with -j 2 on this machine", "rule"});
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->count, 1);
  EXPECT_EQ(saved->status, "auto");
  EXPECT_EQ(db.text("SELECT kind || '|' || status || '|' || origin || '|' || source_kind || '|' || stated_by || '|' || "
                    "scope || '|' || project_id FROM memories"),
            "fact|auto|auto|terminal|assistant|project|p1");
  EXPECT_EQ(db.text("SELECT text FROM memories"), "Tests\nRun ctest with -j 2 on this machine");
  EXPECT_TRUE(db.text("SELECT quote FROM memories").starts_with("terminal · Cursor · "));

  auto settings = memories.GetMemorySettings(kCtx);
  ASSERT_TRUE(settings);
  settings->auto_ = false;
  ASSERT_TRUE(memories.PutMemorySettings(kCtx, *settings));
  saved = svc.SaveMemory(kCtx, a->session_id, Note{"Ports", "The dev server listens on 5173", "decision"});
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->count, 1);
  EXPECT_EQ(saved->status, "proposed");
  EXPECT_EQ(db.text("SELECT kind || '|' || status || '|' || origin FROM memories WHERE text LIKE 'Ports%'"),
            "decision|proposed|suggest");
}

}  // namespace
}  // namespace morvalix::terminals
