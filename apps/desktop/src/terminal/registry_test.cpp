/*
 * Runs the registry against real shells on real terminals. A test opens a session with a Recorder
 * as its sink, types commands through write and waits until the expected output, state or exit
 * arrives. The terminal echoes what is typed, so expected words are matched as whole lines or
 * typed with quotes inside (do""ne prints done), which keeps the echo from passing as output. Idle
 * time is moved by the fixture's fake clock, while waits and timeouts run in real time.
 */
#include "apps/desktop/src/terminal/registry.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/src/terminal/test_support.h"
#include "common/text/text.h"
#include "tests/support/standin.h"

namespace morvalix::desktop::terminal {
namespace {

namespace fs = std::filesystem;
using namespace test;
using Clk = std::chrono::steady_clock;

// Whether the process is gone (a zombie waiting for its reaper counts as gone).
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // A process that has been reaped has no stat file, so the read fails.
  if (!std::getline(stat, line)) return true;
  // The command name stands in parentheses and may itself hold a ')', so the last one is sought.
  // In "42 (a) b) Z 1" the state letter is two places after it.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Polls every 20 ms and asks once more after the deadline, so a condition that came true during
// the last sleep still counts.
bool eventually(const std::function<bool()>& pred, std::chrono::seconds d = 10s) {
  const auto deadline = Clk::now() + d;
  while (Clk::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// The number the shell printed after "key=".
std::optional<long> printed(const std::string& out, const std::string& key) {
  // The leading newline skips the echoed command, where the key follows a prompt or a space. The 2
  // added below covers that newline and the '=': for "\nbg=123" the number starts at offset 4.
  const auto at = out.find("\n" + key + "=");
  if (at == std::string::npos) return std::nullopt;
  return std::strtol(out.c_str() + at + key.size() + 2, nullptr, 10);
}

// Each test holds its registry as a local, so the registry and its shells end before the folders
// and the clock here are destroyed.
class Terminals : public ::testing::Test {
 protected:
  Terminals() {
    fs::create_directories(home_.path + "/a");
    fs::create_directories(home_.path + "/b");
  }
  std::unique_ptr<Registry> registry(const std::string& shell, std::shared_ptr<Leases> leases = nullptr) {
    auto c = config(shell, home_.path, root_.path, clock_);
    c.leases = std::move(leases);
    return std::make_unique<Registry>(std::move(c));
  }
  // A session of shell in folder a, ready at its first prompt.
  Info open(Registry& r, const std::shared_ptr<Recorder>& rec, Size size = {80, 24}) {
    // cli and project_id stay empty, which selects the shell. Folder a exists because the
    // constructor made it, as spawn demands.
    auto info = r.spawn({home_.path + "/a", size}, rec);
    EXPECT_TRUE(info) << info.error().message();
    // Works only with a shell that prints the prompt mark; the /bin/sh test calls spawn directly
    // for that reason. Waiting here keeps the tests from typing before the shell reads.
    EXPECT_TRUE(rec->saw_raw(kPromptMark)) << rec->text();
    return info ? *info : Info{};
  }

  testing::TempDir home_;
  testing::TempDir root_;
  FakeClock clock_;
};

TEST_F(Terminals, SpawnEchoAndAttachReplaysThenGoesLive) {
  auto r = registry("/bin/bash");
  auto rec = std::make_shared<Recorder>();
  const Info info = open(*r, rec);
  EXPECT_TRUE(info.id.starts_with("t_")) << info.id;
  // 2 characters for "t_" and 26 for the rest.
  EXPECT_EQ(info.id.size(), 28u);
  EXPECT_GT(info.pid, 0);
  EXPECT_EQ(info.cwd, home_.path + "/a");
  EXPECT_EQ(info.cols, 80);
  EXPECT_EQ(info.rows, 24);
  EXPECT_TRUE(info.running);

  ASSERT_TRUE(r->write(info.id, "echo hi\n"));
  // The echoed command has a space before hi, so only the printed line matches.
  EXPECT_TRUE(rec->saw("\nhi\n")) << rec->text();
  // The shell's environment: the terminal type and the install folders on PATH.
  ASSERT_TRUE(r->write(info.id, "echo \"term=$TERM path=$PATH\"\n"));
  EXPECT_TRUE(rec->saw("\nterm=xterm-256color path=")) << rec->text();
  EXPECT_NE(rec->text().find(home_.path + "/.local/bin:" + home_.path + "/.claude/local"), std::string::npos);

  ASSERT_TRUE(r->write(info.id, "for i in $(seq 1 100); do echo line$i; done\n"));
  ASSERT_TRUE(rec->saw("\nline100\n")) << rec->text();

  // A reloaded page attaches again: the kept output first, in order.
  auto again = std::make_shared<Recorder>();
  auto attached = r->attach(info.id, again);
  ASSERT_TRUE(attached);
  EXPECT_EQ(attached->id, info.id);
  // Read without waiting: the replay must already have been delivered when attach returns.
  const std::string replay = again->text();
  std::size_t at = 0;
  for (int i = 1; i <= 100; ++i) {
    // Starting from the previous match enforces the order. That match's last newline may serve as
    // the next one's first, and the closing newline keeps line1 from matching line10.
    at = replay.find("\nline" + std::to_string(i) + "\n", at);
    ASSERT_NE(at, std::string::npos) << "line" << i;
  }
  // The echo shows li""ve, so a line reading live can only be output.
  ASSERT_TRUE(r->write(info.id, "echo li\"\"ve\n"));
  EXPECT_TRUE(again->saw("\nlive\n")) << again->text();
  // The replay carried the last chunk's number; live chunks follow it.
  ASSERT_GE(again->seqs.size(), 2u);
  EXPECT_GT(again->seqs[1], again->seqs[0]);
  // The earlier view was replaced.
  EXPECT_EQ(rec->text().find("\nlive\n"), std::string::npos);
}

TEST_F(Terminals, ReplayKeepsTheLastMebibyteAndAStalledViewLosesOnlyItsChannel) {
  auto r = registry("/bin/bash");
  auto rec = std::make_shared<Recorder>();
  const Info info = open(*r, rec);
  // A view that stops reading after a few events.
  auto stalled = std::make_shared<Recorder>(3);
  ASSERT_TRUE(r->view(info.id, "tray", stalled));
  // Counted beforehand, so that one more prompt mark means seq has finished.
  const std::size_t prompts = count(rec->raw(), kPromptMark);
  // About 3 MiB: the numbers 1 to 450000, one per line.
  ASSERT_TRUE(r->write(info.id, "seq 1 450000\n"));
  ASSERT_TRUE(rec->wait([&] { return count(rec->output, kPromptMark) > prompts; }, 60s)) << rec->output.size();
  // Refused once, it was asked no more.
  EXPECT_EQ(stalled->events, 3);
  // Three events accepted, a fourth offered and refused, and no fifth call.
  EXPECT_EQ(stalled->calls, 4);

  auto late = std::make_shared<Recorder>();
  ASSERT_TRUE(r->attach(info.id, late));
  // The page's view had everything up to the attach (the prompt may have
  // grown since the mark; nothing else comes).
  const std::string all = rec->raw();
  // The numbers take 2,588,895 digits and 900,000 bytes of line ends, about 3.49 million in all,
  // well past the replay limit.
  ASSERT_GT(all.size(), 3u * 1000 * 1000);
  EXPECT_NE(all.find("\r\n450000\r\n"), std::string::npos);
  ASSERT_FALSE(late->chunks.empty());
  const std::string& replay = late->chunks.front();
  EXPECT_LE(replay.size(), kReplayLimit);
  // The replay starts at a line start, so it may fall short of the limit by part of a line. A line
  // here is 6 digits plus "\r\n", 8 bytes, which the margin of 16 covers.
  EXPECT_GT(replay.size(), kReplayLimit - 16);
  // Searched from the end because the replay must be the tail of what the first view received. The
  // character before it has to be a newline, or the cut fell inside a line.
  const auto at = all.rfind(replay);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(all[at - 1], '\n');
  EXPECT_NE(replay.find("\r\n450000\r\n"), std::string::npos);
  // It begins with a whole number line.
  const long first = std::strtol(replay.c_str(), nullptr, 10);
  // At 8 bytes a line, a mebibyte holds about 131,000 lines, so the first number should be near
  // 319,000.
  EXPECT_GT(first, 300000);
  // The next number following directly shows that the first one was not cut: a number missing its
  // leading digits would not be followed by itself plus one.
  EXPECT_TRUE(replay.starts_with(std::to_string(first) + "\r\n" + std::to_string(first + 1) + "\r\n"));
}

// A view with flow control: it has room only while the test says so, and
// keeps the session's wake.
struct Held : Recorder {
  // room is atomic because the session asks from its side while the test changes it.
  bool has_room() override { return room.load(); }
  void on_room(std::function<void()> w) override {
    std::lock_guard lock(mu);
    wake = std::move(w);
  }
  // Room is granted before the wake is rung, so whoever is woken finds it. The wake is copied out
  // and called without mu, because the session may call back into this sink, which locks mu
  // itself.
  void give_room(bool ring) {
    room = true;
    std::function<void()> w;
    {
      std::lock_guard lock(mu);
      w = wake;
    }
    if (ring && w) w();
  }
  std::atomic<bool> room{true};
  std::function<void()> wake;
};

TEST_F(Terminals, AViewWithoutRoomHoldsTheProgramAndLosesNothing) {
  auto r = registry("/bin/bash");
  // The second pass gives room without ringing the wake, so output resumes only if the reader
  // looks again by itself.
  for (const bool ring : {true, false}) {
    SCOPED_TRACE(ring ? "woken" : "found on the reader's own check");
    auto held = std::make_shared<Held>();
    const Info info = open(*r, held);
    // The tray's view keeps up; the page's holds both.
    auto tray = std::make_shared<Recorder>();
    ASSERT_TRUE(r->view(info.id, "tray", tray));
    // Closed only after open has seen the prompt, otherwise the session could never become ready.
    held->room = false;
    const std::size_t before = held->raw().size();
    // About 3 MiB: far more than the terminal and one read hold.
    ASSERT_TRUE(r->write(info.id, "seq 1 450000; echo do\"\"ne\n"));
    std::this_thread::sleep_for(500ms);
    // The first half second lets the output already under way arrive. From then on both views must
    // stand still, which the second half second checks.
    const std::size_t early = held->raw().size();
    const std::size_t tray_early = tray->raw().size();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(held->raw().size(), early) << "the reader went on while held";
    // Bounds what may still slip through after the room is gone, against more than 3 million bytes
    // waiting.
    EXPECT_LT(early - before, 512u * 1024);
    EXPECT_EQ(tray->raw().size(), tray_early) << "the other view is held with it";
    // seq is stuck writing to a full terminal, so the echo after it can't have run yet.
    EXPECT_EQ(held->text().find("\ndone\n"), std::string::npos);

    held->give_room(ring);
    ASSERT_TRUE(held->saw("\ndone\n", 60s)) << held->raw().size();
    // Every line, in order, once.
    const std::string text = held->text();
    // Finds the start of the numbers behind the echoed command; first + 1 then skips the newline
    // so that reading begins at "1".
    const auto first = text.find("\n1\n2\n");
    ASSERT_NE(first, std::string::npos);
    std::istringstream lines(text.substr(first + 1));
    std::string line;
    long want = 1;
    while (std::getline(lines, line) && line != "done") {
      if (line != std::to_string(want)) {
        ADD_FAILURE() << "line " << want << " is " << line.substr(0, 40);
        break;
      }
      ++want;
    }
    EXPECT_EQ(want, 450001);
    ASSERT_TRUE(r->kill(info.id));
  }
}

TEST_F(Terminals, ResizeAndViewersFitting) {
  auto r = registry("/bin/bash");
  auto rec = std::make_shared<Recorder>();
  const Info info = open(*r, rec);
  // Readline reads the window size and writes it back as it readies each
  // prompt, so a resize in between is lost: sizes change only while the
  // shell waits at a drawn prompt.
  auto prompt_drawn = [&] {
    return rec->wait([&] { return rec->plain.ends_with("$ ") || rec->plain.ends_with("# "); });
  };
  auto stty = [&](const std::string& want) {
    const std::string key = "size" + std::to_string(count(rec->text(), "\nsize="));
    EXPECT_TRUE(r->write(info.id, "echo " + key + "=$(stty size)\n"));
    // stty prints rows before columns, so the size {120, 40} is expected as "40 120".
    EXPECT_TRUE(rec->saw("\n" + key + "=" + want + "\n")) << rec->text();
    EXPECT_TRUE(prompt_drawn()) << rec->text();
  };
  ASSERT_TRUE(prompt_drawn()) << rec->text();
  ASSERT_TRUE(r->resize(info.id, {120, 40}));
  stty("40 120");

  ASSERT_TRUE(r->view(info.id, "a", std::make_shared<Recorder>()));
  ASSERT_TRUE(r->view(info.id, "b", std::make_shared<Recorder>()));
  // Naming a viewer only stores the size for it; the terminal stays at the 120 columns the page
  // set without a name.
  ASSERT_TRUE(r->resize(info.id, {100, 30}, "a"));
  ASSERT_TRUE(r->resize(info.id, {80, 24}, "b"));
  // A viewer's size waits until it holds the terminal.
  EXPECT_EQ(r->list().at(0).cols, 120);
  ASSERT_TRUE(r->fit(info.id, "a"));
  EXPECT_EQ(r->list().at(0).cols, 100);
  // b takes the terminal over directly, without a having released it.
  ASSERT_TRUE(r->fit(info.id, "b"));
  EXPECT_EQ(r->list().at(0).cols, 80);
  EXPECT_EQ(r->list().at(0).rows, 24);
  stty("24 80");
  // Released, the page's own size comes back.
  ASSERT_TRUE(r->release(info.id, "b"));
  EXPECT_EQ(r->list().at(0).cols, 120);
  ASSERT_TRUE(r->fit(info.id, "a"));
  // Removing the viewer that holds the terminal also gives the page its size back: 40 rows instead
  // of the 30 that a had set.
  ASSERT_TRUE(r->unview(info.id, "a"));
  EXPECT_EQ(r->list().at(0).rows, 40);

  struct Case {
    const char* name;
    Result<void> got;
    const Sentinel* want;
  };
  // The calls run in order while the array is built. "removed viewer" depends on a having been
  // unviewed above, and b is still a viewer of the real terminal, so the last row fails because of
  // the terminal's id.
  const Case cases[] = {
      {"zero size", r->resize(info.id, {0, 24}), &ErrInvalid},
      {"unknown viewer", r->fit(info.id, "nobody"), &ErrInvalid},
      {"removed viewer", r->release(info.id, "a"), &ErrInvalid},
      {"unknown terminal", r->resize("t_NONE", {80, 24}), &ErrNotFound},
      {"unknown terminal write", r->write("t_NONE", "x"), &ErrNotFound},
      {"unknown terminal kill", r->kill("t_NONE"), &ErrNotFound},
      {"unknown terminal forget", r->forget("t_NONE"), &ErrNotFound},
      {"unknown terminal unview", r->unview("t_NONE", "b"), &ErrNotFound},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_TRUE(c.got.error().is(*c.want)) << c.name << ": " << c.got.error().message();
  }
  EXPECT_TRUE(r->attach("t_NONE", rec).error().is(ErrNotFound));
}

TEST_F(Terminals, SpawnRefusals) {
  auto r = registry("/bin/bash");
  struct Case {
    const char* name;
    Options options;
    const Sentinel* want;
  };
  // The first three are turned down by spawn's own folder check. The zero size passes that check
  // and is refused when the session starts.
  const Case cases[] = {
      {"missing folder", {home_.path + "/none", {80, 24}}, &ErrInvalid},
      {"relative folder", {"a", {80, 24}}, &ErrInvalid},
      {"a file", {"/etc/hostname", {80, 24}}, &ErrInvalid},
      {"zero size", {home_.path, {0, 0}}, &ErrInvalid},
  };
  for (const auto& c : cases) {
    auto got = r->spawn(c.options, nullptr);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().is(*c.want)) << c.name << ": " << got.error().message();
  }
  // The shell's path is not checked beforehand, so the failure comes from starting it. keep is
  // never reached, and the list stays empty.
  auto missing = registry(home_.path + "/no-such-shell");
  auto got = missing->spawn({home_.path, {80, 24}}, nullptr);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrSpawnFailed)) << got.error().message();
  EXPECT_TRUE(missing->list().empty());
}

TEST_F(Terminals, ListForgetRestore) {
  auto r = registry("/bin/bash");
  // A null sink is allowed: the session runs with no page view.
  auto one = r->spawn({home_.path, {80, 24}}, nullptr);
  auto two = r->spawn({home_.path, {80, 24}}, nullptr);
  ASSERT_TRUE(one && two);
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& i : r->list()) out.push_back(i.id);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{one->id, two->id}));
  ASSERT_TRUE(r->forget(one->id));
  EXPECT_EQ(ids(), (std::vector<std::string>{two->id}));
  // Forgotten, it still runs and can be reached.
  EXPECT_TRUE(r->write(one->id, "true\n"));
  ASSERT_TRUE(r->restore(one->id));
  // one is back in first place because forget only sets a flag and leaves the table's order alone.
  EXPECT_EQ(ids(), (std::vector<std::string>{one->id, two->id}));
}

TEST_F(Terminals, KillEndsTheShellAndItsBackgroundJobs) {
  auto r = registry("/bin/bash");
  auto rec = std::make_shared<Recorder>();
  const Info info = open(*r, rec);
  // An interactive bash puts a background job in a process group of its own, so this job shows
  // whether kill reaches beyond the shell's group.
  ASSERT_TRUE(r->write(info.id, "sleep 1000 &\necho bg=$!\n"));
  // Waits for the newline after the number as well, so a pid that arrives in pieces is not read
  // half done.
  ASSERT_TRUE(rec->wait([&] {
    const auto at = rec->plain.find("\nbg=");
    return at != std::string::npos && rec->plain.find('\n', at + 1) != std::string::npos;
  })) << rec->text();
  const auto bg = printed(rec->text(), "bg");
  ASSERT_TRUE(bg && *bg > 0) << rec->text();
  // Makes sure the job runs before the kill; otherwise finding it gone later would prove nothing.
  ASSERT_FALSE(gone(static_cast<pid_t>(*bg)));

  ASSERT_TRUE(r->kill(info.id));
  EXPECT_TRUE(rec->wait([&] { return rec->exit.has_value(); }, 5s));
  EXPECT_TRUE(r->list().empty());
  // Given time, since the job is not the desktop's child and its end is not waited for by kill.
  // The shell is, so the next check needs no waiting.
  EXPECT_TRUE(eventually([&] { return gone(static_cast<pid_t>(*bg)); })) << *bg;
  EXPECT_TRUE(gone(static_cast<pid_t>(info.pid)));
  EXPECT_TRUE(r->write(info.id, "x").error().is(ErrNotFound));
}

TEST_F(Terminals, ExitOfTheShellIsReportedWithItsStatus) {
  auto r = registry("/bin/bash");
  auto rec = std::make_shared<Recorder>();
  const Info info = open(*r, rec);
  ASSERT_TRUE(r->write(info.id, "exit 7\n"));
  ASSERT_TRUE(rec->wait([&] { return rec->exit.has_value(); }));
  EXPECT_EQ(*rec->exit, 7);
  // Polled, because the exit event may reach the view before the list shows the change.
  ASSERT_TRUE(eventually([&] { return !r->list().at(0).running; }));
  // ErrInvalid rather than ErrNotFound: a shell that exits by itself stays in the table until it
  // is killed.
  EXPECT_TRUE(r->write(info.id, "x").error().is(ErrInvalid));
  // A view that comes later still learns the end.
  auto late = std::make_shared<Recorder>();
  ASSERT_TRUE(r->attach(info.id, late));
  EXPECT_EQ(late->exit, 7);
}

TEST_F(Terminals, UpdateGateCountsBusySessionsAndHoldsNewOnes) {
  auto r = registry("/bin/bash");
  auto rec = std::make_shared<Recorder>();
  const Info info = open(*r, rec);
  EXPECT_EQ(r->update_gate(false), 0u);

  // Typing makes a session busy for a while.
  ASSERT_TRUE(r->write(info.id, "\n"));
  // Two seconds after typing the session still counts as busy; with the nine added below it is
  // eleven, and it no longer does.
  clock_.advance(2s);
  EXPECT_EQ(r->update_gate(false), 1u);
  clock_.advance(9s);
  EXPECT_TRUE(eventually([&] { return r->update_gate(false) == 0; }));

  // A command in the foreground does too, however long ago it was typed.
  ASSERT_TRUE(r->write(info.id, "sleep 5\n"));
  // Moves the typing out of the busy period, so a count of 1 can only come from the running sleep.
  clock_.advance(11s);
  EXPECT_TRUE(eventually([&] { return r->update_gate(false) == 1; }));
  EXPECT_TRUE(r->busy(info.id).value());
  // Ctrl-C ends the sleep but is typing too, hence the further eleven seconds before the count can
  // fall to 0.
  ASSERT_TRUE(r->write(info.id, "\x03"));
  clock_.advance(11s);
  EXPECT_TRUE(eventually([&] { return r->update_gate(false) == 0; }));

  // With the flag set no session opens; cleared, one does.
  EXPECT_EQ(r->update_gate(true), 0u);
  auto held = r->spawn({home_.path, {80, 24}}, nullptr);
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().is(ErrUpdateRequired)) << held.error().message();
  EXPECT_TRUE(r->admissible().error().is(ErrUpdateRequired));
  r->update_gate(false);
  EXPECT_TRUE(r->spawn({home_.path, {80, 24}}, nullptr));
}

// Notes the id before it refuses, so a failed attempt is visible as well. open is left alone,
// since these tests start plain shells only.
struct RecordingLeases : Leases {
  Result<void> revoke(const std::string& id) override {
    std::lock_guard lock(mu);
    revoked.push_back(id);
    if (refuse) return fail(std::string("lease server down"));
    return {};
  }
  std::mutex mu;
  std::vector<std::string> revoked;
  bool refuse = false;
};

TEST_F(Terminals, ShutdownRevokesLeasesAndEndsEveryShellEvenOneIgnoringHangup) {
  auto leases = std::make_shared<RecordingLeases>();
  auto r = registry("/bin/bash", leases);
  auto stubborn = std::make_shared<Recorder>();
  auto plain = std::make_shared<Recorder>();
  const Info a = open(*r, stubborn);
  const Info b = open(*r, plain);
  // Forgetting b also shows that the table, not the visible list, decides what shutdown ends.
  ASSERT_TRUE(r->forget(b.id));  // hidden sessions end too
  // An empty trap makes the shell ignore SIGHUP. The word is awaited next, so the trap is in place
  // before the shutdown begins.
  ASSERT_TRUE(r->write(a.id, "trap '' HUP; echo trap\"\"ped\n"));
  ASSERT_TRUE(stubborn->saw("\ntrapped\n")) << stubborn->text();

  const auto t0 = Clk::now();
  ASSERT_TRUE(r->shutdown());
  const auto took = Clk::now() - t0;
  // The stubborn shell uses up the shared wait before it is killed, so a much quicker return would
  // mean the wait was cut short.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 8s);
  // A death by signal is reported as 128 plus its number: 137 for SIGKILL here and 129 for SIGHUP
  // below.
  EXPECT_EQ(stubborn->exit, 128 + SIGKILL);
  EXPECT_EQ(plain->exit, 128 + SIGHUP);
  // Revoked in the order of the table, once each, with the hidden session included.
  EXPECT_EQ(leases->revoked, (std::vector<std::string>{a.id, b.id}));
  EXPECT_TRUE(gone(static_cast<pid_t>(a.pid)));
  EXPECT_TRUE(r->list().empty());

  // Closing: nothing opens until the mark is cleared.
  auto refused = r->spawn({home_.path, {80, 24}}, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrClosing)) << refused.error().message();
  r->clear_closing();
  EXPECT_TRUE(r->spawn({home_.path, {80, 24}}, nullptr));
}

TEST_F(Terminals, OnEventShutsDownOnExitAndPrintsAFailure) {
  auto leases = std::make_shared<RecordingLeases>();
  // Refusing the revoke is what makes shutdown fail, so that there is something to print.
  leases->refuse = true;
  auto r = registry("/bin/bash", leases);
  auto rec = std::make_shared<Recorder>();
  const Info info = open(*r, rec);

  std::FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  // An event of another kind must leave the session running and write nothing, or the line read
  // below would not be the first.
  on_event(*r, AppEvent::other, err);
  EXPECT_EQ(r->list().size(), 1u);
  EXPECT_FALSE(rec->exit.has_value());
  on_event(*r, AppEvent::exit, err);
  // The refused revoke does not save the shell: it is out of the table and has exited.
  EXPECT_TRUE(r->list().empty());
  EXPECT_TRUE(rec->exit.has_value());
  // The stream was written last and has to be repositioned before it can be read.
  std::rewind(err);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, err), nullptr);
  std::fclose(err);
  // Built in layers: on_event puts the first part in front, shutdown wraps the error with the id,
  // and the lease's own message ends it.
  EXPECT_EQ(std::string(line), "terminal shutdown: revoke " + info.id + ": lease server down\n");
  EXPECT_TRUE(r->admissible().error().is(ErrClosing));
}

TEST_F(Terminals, ZshReportsItsFolderAndRunningCommands) {
  if (!fs::exists("/usr/bin/zsh")) GTEST_SKIP() << "zsh is not installed (dev.sh installs it)";
  auto r = registry("/usr/bin/zsh");
  auto rec = std::make_shared<Recorder>();
  const Info info = open(*r, rec);
  const std::string b = home_.path + "/b";
  ASSERT_TRUE(r->write(info.id, "cd " + b + "\n"));
  // A state is a pair of the folder and whether a command is running.
  ASSERT_TRUE(rec->wait([&] { return !rec->states.empty() && rec->states.back().first == b; })) << rec->text();
  EXPECT_EQ(r->list().at(0).cwd, b);
  // States from before this point, such as the one for cd, must not count as the sleep's.
  const std::size_t before = rec->states.size();
  ASSERT_TRUE(r->write(info.id, "sleep 1\n"));
  ASSERT_TRUE(rec->wait([&] {
    // Looks through all the new states, not just the last, because the sleep may have ended by the
    // time the test wakes.
    for (std::size_t i = before; i < rec->states.size(); ++i) {
      if (rec->states[i].second) return true;
    }
    return false;
  })) << rec->text();
  EXPECT_TRUE(rec->wait([&] { return !rec->states.back().second; })) << rec->text();
  // The user's own start-up files still run, and a zsh started inside finds them.
  testing::write_file(home_.path + "/.zshrc", "export FROM_USER_RC=yes\n");
  auto rec2 = std::make_shared<Recorder>();
  // Needs a new session, because .zshrc is read only when a shell starts.
  const Info again = open(*r, rec2);
  ASSERT_TRUE(r->write(again.id, "echo \"rc=$FROM_USER_RC zd=$ZDOTDIR\"\n"));
  EXPECT_TRUE(rec2->saw("\nrc=yes zd=" + home_.path + "\n")) << rec2->text();
}

TEST_F(Terminals, BashMarksAndTheUsersRcFile) {
  // Written before the session opens, as bash reads it at start-up.
  testing::write_file(home_.path + "/.bashrc", "export FROM_USER_RC=yes\n");
  auto r = registry("/bin/bash");
  auto rec = std::make_shared<Recorder>();
  const Info info = open(*r, rec);
  ASSERT_TRUE(r->write(info.id, "echo rc=$FROM_USER_RC; cd ../b\n"));
  EXPECT_TRUE(rec->saw("\nrc=yes\n")) << rec->text();
  ASSERT_TRUE(rec->wait([&] { return !rec->states.empty() && rec->states.back().first == home_.path + "/b"; }))
      << rec->text();
  // The generated start-up files are the user's alone.
  int folders = 0;
  // root_ is the integration root given to the registry, so its entries are the folders the
  // registry generated.
  for (const auto& e : fs::directory_iterator(root_.path)) {
    ++folders;
    EXPECT_EQ(fs::status(e.path()).permissions(), fs::perms::owner_all) << e.path();
    EXPECT_EQ(fs::status(e.path() / "zsh").permissions(), fs::perms::owner_all);
    for (const char* f : {"bashrc", "zsh/.zshenv", "zsh/.zshrc"}) {
      // Read and write for the owner alone, 0600, where the folders above are 0700.
      EXPECT_EQ(fs::status(e.path() / f).permissions(), fs::perms::owner_read | fs::perms::owner_write) << f;
    }
  }
  // One registry makes one folder, at its first spawn.
  EXPECT_EQ(folders, 1);
  const std::size_t before = rec->states.size();
  ASSERT_TRUE(r->write(info.id, "sleep 0.3\n"));
  // One command adds at least two states, running and then finished. The first new one must be the
  // start and the last one the end.
  ASSERT_TRUE(rec->wait([&] { return rec->states.size() >= before + 2; })) << rec->text();
  EXPECT_TRUE(rec->states[before].second);
  EXPECT_FALSE(rec->states.back().second);
}

TEST_F(Terminals, OtherShellsRunAsTheyAreWithoutMarks) {
  auto r = registry("/bin/sh");
  auto rec = std::make_shared<Recorder>();
  // Not through open, which would wait for a prompt mark that this shell never prints.
  auto info = r->spawn({home_.path + "/a", {80, 24}}, rec);
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_TRUE(r->write(info->id, "echo \"z=$ZDOTDIR\"; cd ../b; echo do\"\"ne\n"));
  ASSERT_TRUE(rec->saw("\ndone\n")) << rec->text();
  // With ZDOTDIR unset the value is empty, and cd prints nothing, so done follows on the very next
  // line.
  EXPECT_NE(rec->text().find("z=\ndone\n"), std::string::npos) << rec->text();
  // This escape sequence is how shell integrations mark prompts and commands.
  EXPECT_EQ(rec->raw().find("\x1b]133;"), std::string::npos);
  // Without marks the folder stays the one it started in.
  EXPECT_EQ(r->list().at(0).cwd, home_.path + "/a");
}

TEST_F(Terminals, NoDescriptorReachesTheShellAndTheMasterClosesOnExec) {
  // A descriptor of the desktop's own without close-on-exec.
  const std::string leak = home_.path + "/leak";
  const int fd = ::open(leak.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  auto r = registry("/bin/bash");
  auto rec = std::make_shared<Recorder>();
  const Info info = open(*r, rec);
  auto second = std::make_shared<Recorder>();
  // A second live session, so that more than one master is there for the check at the end.
  open(*r, second);
  // What the shell itself holds: its terminal (bash keeps a copy at 255), nothing else.
  ASSERT_TRUE(r->write(info.id, "ls -l /proc/$$/fd > fds.txt; echo list\"\"ed\n"));
  ASSERT_TRUE(rec->saw("\nlisted\n")) << rec->text();
  // The listing went to a file in folder a, where the shell started. $$ names the shell, so the
  // redirection, which belongs to ls, is not among its descriptors.
  std::istringstream lines(testing::read_file(home_.path + "/a/fds.txt"));
  std::string line;
  int held = 0;
  while (std::getline(lines, line)) {
    const auto arrow = line.find(" -> ");
    // Skips lines that are not links, such as the total that ls prints first.
    if (arrow == std::string::npos) continue;
    ++held;
    EXPECT_TRUE(line.substr(arrow + 4).starts_with("/dev/pts/")) << line;
  }
  // Descriptors 0, 1 and 2 and bash's copy at 255. A fifth would be the leaked file or another
  // terminal.
  EXPECT_EQ(held, 4);
  ::close(fd);

  // Every terminal master the desktop holds is close-on-exec.
  int masters = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = fs::read_symlink(e.path(), ec);
    // The file name is compared because the link may read /dev/ptmx or /dev/pts/ptmx. An entry
    // that closed in the meantime gives an error and is passed over.
    if (ec || target.filename() != "ptmx") continue;
    const int n = std::stoi(e.path().filename().string());
    ++masters;
    EXPECT_TRUE(::fcntl(n, F_GETFD) & FD_CLOEXEC) << n;
  }
  // Guards the loop against passing with nothing found: both sessions are still open, each with a
  // master.
  EXPECT_GE(masters, 2);
}

TEST_F(Terminals, OutputChunksNeverSplitACharacter) {
  auto r = registry("/bin/bash");
  auto rec = std::make_shared<Recorder>();
  const Info info = open(*r, rec);
  const std::size_t prompts = count(rec->raw(), kPromptMark);
  // 200,000 three-byte characters, read in whatever pieces the terminal gives.
  ASSERT_TRUE(r->write(info.id, "printf '\\xe2\\x82\\xac%.0s' $(seq 1 200000); echo\n"));
  ASSERT_TRUE(rec->wait([&] { return count(rec->output, kPromptMark) > prompts; }, 60s));
  // Taken because the test reads the recorder's fields directly while the reader may still add to
  // them.
  std::lock_guard lock(rec->mu);
  // printf repeats its format for each number, and %.0s prints none of the number itself, which
  // gives 200,000 characters or 600,000 bytes, far more than one small read.
  EXPECT_GE(count(rec->output, "\xe2\x82\xac"), 200000u);
  // Each chunk is checked alone: one that ended after two of the three bytes would fail, though
  // the joined output would still be valid.
  for (const auto& c : rec->chunks) ASSERT_TRUE(text::valid_utf8(c)) << c.size();
}

}  // namespace
}  // namespace morvalix::desktop::terminal
