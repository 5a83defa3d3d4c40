/*
 * Drives the relay against a scripted desktop: the Emit callback records each event and passes it
 * to the test's script, which reports back through Update on threads of its own. Expiry follows a
 * clock that the tests move by hand, while waits take real time, kept short by a start timeout of
 * 300 ms. Working folders are checked in a real temporary tree, because links have to be resolved
 * on disk. The input check and the tail cleaning are plain functions and need no fixture.
 */
#include "server/internal/uicmd/uicmd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <fstream>
#include <functional>
#include <thread>

namespace morvalix::uicmd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct FakeProjects final : ProjectList {
  std::string path;
  Result<std::vector<store::Project>> Projects(const Context&) override {
    store::Project p;
    p.id = "p1";
    p.path = path;
    return std::vector<store::Project>{p};
  }
};

// A service over a real project folder whose clock the test moves, and the
// events it emitted.
class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's folders.
    root = fs::temp_directory_path() / ("uicmd-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "proj/sub");
    fs::create_directories(root / "outside");
    std::ofstream(root / "proj/file.txt") << "x";
    // Lies inside the project by name but leads outside, which only resolving the link reveals.
    fs::create_directory_symlink(root / "outside", root / "proj/out");
    projects->path = (root / "proj").string();
    Options o;
    o.Projects = projects;
    o.Emit = [this](const Event& e) -> Result<void> {
      std::function<void(const Event&)> desktop;
      {
        std::lock_guard lock(mu);
        events.push_back(e);
        // Copied under the lock and called after it is released: scripts call later(), which takes
        // the same mutex and would deadlock.
        desktop = on_emit;
      }
      if (desktop) desktop(e);
      return {};
    };
    // Counts twice: as real time for the waits, and on the test's clock for the claim, which
    // therefore runs out only through advance().
    o.StartTimeout = 300ms;
    o.Now = [this] { return timefmt::Time(std::chrono::nanoseconds(clock.load())); };
    svc = std::make_unique<Service>(std::move(o));
  }
  void TearDown() override {
    std::vector<std::jthread> done;
    {
      std::lock_guard lock(mu);
      done.swap(desk);
    }
    // Joins the threads, which still use the service, before it is destroyed. They were swapped
    // out first so that mu is free while they finish.
    done.clear();
    fs::remove_all(root);
  }

  std::vector<Event> emitted() {
    std::lock_guard lock(mu);
    return events;
  }
  // What the desktop does with each event.
  void script(std::function<void(const Event&)> f) {
    std::lock_guard lock(mu);
    on_emit = std::move(f);
  }
  // A desktop that claims and reports "running" as soon as it sees a run.
  void desktop_starts(std::string status = "running") {
    script([this, status](const Event& e) {
      if (e.Type != "ui.terminal_run") return;
      // Captures the id by value, since the event may be gone by the time the thread runs.
      later([this, id = e.request_id, status] {
        EXPECT_TRUE(svc->Update(id, {"p1", "starting", std::nullopt, ""}));
        EXPECT_TRUE(svc->Update(id, {"p1", status, std::nullopt, "hi\n"}));
      });
    });
  }
  void advance(std::chrono::nanoseconds d) { clock += d.count(); }
  // The desktop's side runs on threads of its own, joined before the service goes.
  void later(std::function<void()> f) {
    std::lock_guard lock(mu);
    desk.emplace_back(std::move(f));
  }

  fs::path root;
  std::shared_ptr<FakeProjects> projects = std::make_shared<FakeProjects>();
  std::unique_ptr<Service> svc;
  std::mutex mu;
  std::vector<Event> events;
  std::function<void(const Event&)> on_emit;
  // Atomic because a desktop thread may move it while the service reads it on another.
  std::atomic<std::int64_t> clock{1'700'000'000'000'000'000};
  Owner owner{"p1", "c1", "r1"};
  std::vector<std::jthread> desk;
};

TEST_F(Relay, OpenEmitsOneEventWithTheScreenOnly) {
  ASSERT_TRUE(svc->Open(Context(), owner, {"settings", ""}));
  auto e = emitted();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Type, "ui.open");
  json::Writer w;
  write_json(w, e[0]);
  auto v = json::Value::parse(w.str());
  EXPECT_EQ(v.at("command"), "");
  EXPECT_EQ(v.at("screen"), "settings");
  EXPECT_FALSE(v.contains("target"));
  EXPECT_EQ(v.at("request_id").get<std::string>().size(), 26u);
  // Screen names are case-sensitive, and 257 bytes is one more than kMaxTarget allows; the 256
  // below still passes.
  for (const OpenInput& bad : {OpenInput{"Settings", ""}, OpenInput{"db", std::string(257, 'x')}}) {
    auto r = svc->Open(Context(), owner, bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrInvalid));
  }
  EXPECT_TRUE(svc->Open(Context(), owner, {"db", std::string(256, 'x')}));
}

TEST(RunShape, ValidRunInput) {
  struct Case {
    RunInput in;
    bool valid;
  };
  // The sizes sit right at the limits: 16384 passes and 16385 does not. The last case gives its
  // length, because a string built from the bare literal would end at the NUL and pass as "a".
  for (const Case& c : std::vector<Case>{{{.command = std::string(16384, 'x')}, true},
                                         {{.command = std::string(16385, 'x')}, false},
                                         {{.command = "ls", .name = std::string(257, 'n')}, false},
                                         {{.command = "ls", .prompt = "go"}, false},
                                         {{.command = "   "}, false},
                                         {{.provider = "claude"}, true},
                                         {{.provider = "claude", .model = "m", .prompt = "go"}, true},
                                         {{.command = std::string("a\0b", 3)}, false}}) {
    EXPECT_EQ(ValidRunInput(c.in), c.valid) << c.in.command.size() << " " << c.in.provider;
  }
}

TEST_F(Relay, WorkingFoldersStayInsideTheProject) {
  desktop_starts();
  struct Case {
    std::string cwd;
    std::string want;  // the resolved folder below the project, or "" when refused
  };
  // The refused folders fail at different checks: "../x" climbs out by name, "/etc" is absolute,
  // "out" is a link leading outside, "file.txt" is no directory and "nope" does not exist.
  for (const Case& c : std::vector<Case>{{"", "."}, {".", "."}, {"sub", "sub"}, {"sub/../sub", "sub"},
                                         {"../x", ""}, {"/etc", ""}, {"out", ""}, {"file.txt", ""}, {"nope", ""}}) {
    auto r = svc->Run(Context(), owner, {.command = "ls", .cwd = c.cwd});
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.cwd;
      EXPECT_TRUE(r.error().is(ErrInvalid)) << c.cwd;
      continue;
    }
    ASSERT_TRUE(r) << c.cwd << ": " << r.error().message();
    // The expected path is resolved as well, since the temporary folder may itself be reached
    // through a link.
    EXPECT_EQ(emitted().back().run.cwd, fs::canonical(root / "proj" / c.want).string()) << c.cwd;
  }
}

TEST_F(Relay, ReportsFollowTheirTransitions) {
  // No desktop: the run is given up after the start timeout.
  auto lonely = svc->Run(Context(), owner, {.command = "ls"});
  ASSERT_FALSE(lonely);
  EXPECT_TRUE(lonely.error().is(ErrUnavailable));

  std::string id;
  script([&](const Event& e) {
    if (e.Type != "ui.terminal_run") return;
    // Emit runs the script on the thread that called Run, so the id is set before Run returns and
    // needs no lock.
    id = e.request_id;
    later([this, rid = e.request_id] {
      // All reports come from one thread, which fixes their order. Each refused one must leave the
      // request as it was, or the valid report at the end would fail.
      EXPECT_TRUE(svc->Update(rid, {"p1", "running", std::nullopt, ""}).error().is(ErrConflict))
          << "running before the claim";
      EXPECT_TRUE(svc->Update(rid, {"p1", "starting", std::nullopt, ""}));
      EXPECT_TRUE(svc->Update(rid, {"p1", "starting", std::nullopt, ""}).error().is(ErrConflict)) << "second claim";
      EXPECT_TRUE(svc->Update(rid, {"p1", "running", 3, ""}).error().is(ErrInvalid)) << "exit code while running";
      EXPECT_TRUE(svc->Update(rid, {"p2", "running", std::nullopt, ""}).error().is(ErrNotFound)) << "other project";
      EXPECT_TRUE(svc->Update(rid, {"p1", "running", std::nullopt, "a\r\n"}));
    });
  });
  auto started = svc->Run(Context(), owner, {.command = "ls"});
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->status, "started");
  EXPECT_EQ(started->request_id, id);

  EXPECT_TRUE(svc->Update(id, {"p1", "exited", 0, "done\n"}));
  EXPECT_TRUE(svc->Update(id, {"p1", "exited", 1, ""}).error().is(ErrConflict));
  // This script ignores read events, so the read can succeed only from the stored snapshot.
  auto read = svc->Read(Context(), owner, {id, 0});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, "exited");
  EXPECT_EQ(read->exit_code, 0);
  EXPECT_EQ(read->tail, "done\n");
  EXPECT_TRUE(svc->Update(id, {"p1", "closed", std::nullopt, ""}));
  EXPECT_TRUE(svc->Update(id, {"p1", "running", std::nullopt, ""}).error().is(ErrConflict));

  // Another thread of the project cannot read it; a bad wait is refused.
  EXPECT_TRUE(svc->Read(Context(), {"p1", "c2", "r9"}, {id, 0}).error().is(ErrNotFound));
  // One second above kMaxWaitSeconds.
  EXPECT_TRUE(svc->Read(Context(), owner, {id, 121}).error().is(ErrInvalid));
  EXPECT_TRUE(svc->Read(Context(), owner, {id, -1}).error().is(ErrInvalid));

  // A claim after its deadline finds nothing; the request expires with its TTL.
  script([&](const Event& e) {
    if (e.Type != "ui.terminal_run") return;
    later([this, rid = e.request_id] {
      // Past the 300 ms for the claim but far from the 30 minutes of the TTL, so the claim is
      // refused for being late and not because the entry has expired.
      advance(11s);
      EXPECT_TRUE(svc->Update(rid, {"p1", "starting", std::nullopt, ""}).error().is(ErrNotFound));
    });
  });
  // The refused claim leaves the request at "starting", so Run gives up after its 300 ms of real
  // time.
  EXPECT_FALSE(svc->Run(Context(), owner, {.command = "ls"}));
  // Reservations made earlier in the test are now older than the default TTL of 30 minutes.
  advance(31min);
  EXPECT_TRUE(svc->Read(Context(), owner, {id, 0}).error().is(ErrNotFound)) << "gone with its TTL";
}

TEST_F(Relay, ReadWaitsForTheDesktopsAnswer) {
  desktop_starts();
  auto started = svc->Run(Context(), owner, {.command = "sleep 5"});
  ASSERT_TRUE(started);
  const std::string id = started->request_id;
  // The desktop answers each read with the terminal as it stands.
  script([&](const Event& e) {
    if (e.Type != "ui.terminal_read") return;
    later([this, rid = e.request_id] { EXPECT_TRUE(svc->Update(rid, {"p1", "running", std::nullopt, "tick\n"})); });
  });
  auto now = svc->Read(Context(), owner, {id, 0});
  ASSERT_TRUE(now) << now.error().message();
  EXPECT_EQ(now->status, "running");
  // The start was reported with "hi", so "tick" shows that Read waited for the answer to its own
  // event.
  EXPECT_EQ(now->tail, "tick\n");

  // With a wait, an exit ends it early.
  later([this, id] {
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(svc->Update(id, {"p1", "exited", 0, "bye\n"}));
  });
  const auto t0 = std::chrono::steady_clock::now();
  // The script's answer arrives first and meets the 300 ms limit, but it does not end the read, as
  // the terminal is still running; the exit does.
  auto waited = svc->Read(Context(), owner, {id, 60});
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->status, "exited");
  // Far below the 60 seconds asked for, yet generous enough for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  auto reads = [this] {
    auto e = emitted();
    return std::count_if(e.begin(), e.end(), [](const Event& x) { return x.Type == "ui.terminal_read"; });
  };
  const auto before = reads();
  EXPECT_EQ(svc->Read(Context(), owner, {id, 0})->status, "exited");
  EXPECT_EQ(reads(), before) << "an exited terminal is answered without asking the desktop";
}

TEST_F(Relay, AFullTableTakesANewRequestOnlyInPlaceOfAFinishedOne) {
  desktop_starts();
  std::vector<std::string> ids;
  // Each of these is reported as running, so the full table holds nothing that may be evicted.
  for (std::size_t i = 0; i < kMaxRequests; ++i) {
    auto r = svc->Run(Context(), owner, {.command = "sleep 100"});
    ASSERT_TRUE(r) << i;
    ids.push_back(r->request_id);
  }
  auto busy = svc->Run(Context(), owner, {.command = "ls"});
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is(ErrBusy));
  // An entry from the middle, so the eviction has to go by status and not simply take the first
  // one.
  ASSERT_TRUE(svc->Update(ids[5], {"p1", "exited", 0, ""}));
  EXPECT_TRUE(svc->Run(Context(), owner, {.command = "ls"}));
  EXPECT_TRUE(svc->Read(Context(), owner, {ids[5], 0}).error().is(ErrNotFound)) << "the finished one was evicted";
}

TEST(Tail, CleansAndCuts) {
  // Both colour sequences go, and so do the title ended by BEL, the one ended by ESC "\", the
  // carriage return and the loose BEL and DEL. The tab and the line feeds stay.
  EXPECT_EQ(Tail("\x1b[1;31mred\x1b[0m\r\n\x1b]0;title\a\tok\x1b]2;t\x1b\\\n\x07\x7f"), "red\n\tok\n");
  // The literals are split because "\xffb" would be read as a single hex escape.
  EXPECT_EQ(Tail("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  std::string lines;
  for (int i = 0; i < 300; ++i) lines += "line " + std::to_string(i) + "\n";
  const std::string kept = Tail(lines);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 200);
  EXPECT_TRUE(kept.starts_with("line 100\n")) << kept.substr(0, 20);
  // A long line keeps its end, cut on a character boundary.
  std::string wide = "x";
  for (int i = 0; i < 10000; ++i) wide += "\xC3\xA9";
  // One byte and 10000 two-byte characters make 20001 bytes, so the cut falls at offset 3617.
  // Characters start at odd offsets here, so nothing more has to go; the lower bound of one byte
  // less leaves room for a cut inside a character.
  const std::string cut = Tail(wide);
  EXPECT_LE(cut.size(), kTailBytes);
  EXPECT_GE(cut.size(), kTailBytes - 1);
  EXPECT_NE(static_cast<unsigned char>(cut[0]) & 0xc0, 0x80);
  // Text without a line feed is cut by bytes alone, and with single-byte characters the limit is
  // met exactly.
  EXPECT_EQ(Tail(std::string(20000, 'a')).size(), kTailBytes);
}

}  // namespace
}  // namespace morvalix::uicmd
