#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <vector>

#include "server/internal/work/environment/environment.h"
#include "server/internal/work/environment/internal.h"

namespace morvalix::work::environment {
namespace {

namespace fs = std::filesystem;

class TempRoot {
 public:
  TempRoot() {
    std::string tmpl = (fs::temp_directory_path() / "strays-XXXXXX").string();
    root_ = fs::canonical(::mkdtemp(tmpl.data())).string() + "/worktrees";
    fs::create_directories(tree());
  }
  ~TempRoot() { fs::remove_all(fs::path(root_).parent_path()); }
  const std::string& root() const { return root_; }
  std::string tree() const { return root_ + "/proj/plan1"; }

 private:
  std::string root_;
};

struct Proc {
  std::int64_t pid, parent, group, uid;
  std::string command;
  std::string cwd;
  std::string start = "Thu Dec 17 10:00:00 2026";
};

std::string psLine(const Proc& p) {
  return std::to_string(p.pid) + " " + std::to_string(p.parent) + " " + std::to_string(p.group) + " " +
         std::to_string(p.uid) + " " + p.start + " " + p.command + "\n";
}

// ps, lsof and the host's folder and listener listings answering from a
// table; `after` replaces the table from the second process list on, as a
// host whose processes change meanwhile.
class FakeHost : public CommandOutput {
 public:
  std::vector<Proc> procs;
  std::vector<Proc> after;
  std::vector<std::int64_t> listening;
  // Start environments; a process missing here cannot be read.
  std::map<std::int64_t, std::string> environs;
  int psCalls = 0;
  int cwdCalls = 0;
  // The port ranges the listener listing was asked about.
  std::vector<std::pair<std::int64_t, std::int64_t>> listenAsked;

  const std::vector<Proc>& table() const { return (psCalls >= 1 && !after.empty()) ? after : procs; }

  std::map<std::int64_t, std::string> folders() const {
    std::map<std::int64_t, std::string> out;
    for (const auto& p : table()) out[p.pid] = p.cwd;
    return out;
  }

  Result<std::string> Output(const Context&, const std::string& program,
                             const std::vector<std::string>& args) override {
    const auto& table = this->table();
    std::string out;
    if (program == "ps") {
      ++psCalls;
      for (const auto& p : table) out += psLine(p);
      return out;
    }
    // "-a -p <pid>,<pid>... -d cwd -Fn": one query for several processes;
    // lsof answers status 1 when any of them is gone.
    ++cwdCalls;
    bool missing = false;
    std::stringstream list(args.at(2));
    for (std::string one; std::getline(list, one, ',');) {
      const std::int64_t pid = std::stoll(one);
      auto it = std::ranges::find_if(table, [&](const Proc& p) { return p.pid == pid; });
      if (it == table.end()) {
        missing = true;
        continue;
      }
      out += "p" + std::to_string(pid) + "\nfcwd\nn" + it->cwd + "\n";
    }
    if (!missing) return out;
    auto detail = std::make_shared<CommandFailure>();
    detail->out = out;
    return fail(Error("exit status 1").with_code(1).with_detail(detail));
  }
};

struct Signalled {
  std::vector<std::pair<std::int64_t, int>> sent;
  int waits = 0;
};

StrayCleaner cleanerFor(FakeHost& host, Signalled& s) {
  StrayCleaner c;
  c.commands = &host;
  c.signal = [&s](std::int64_t pid, int sig) -> Result<void> {
    s.sent.emplace_back(pid, sig);
    return {};
  };
  c.wait = [&s](const Context&, std::chrono::nanoseconds d) -> Result<void> {
    EXPECT_EQ(d, kStrayGrace);
    ++s.waits;
    return {};
  };
  c.environ = [&host](std::int64_t pid) -> std::optional<std::string> {
    auto it = host.environs.find(pid);
    if (it == host.environs.end()) return std::nullopt;
    return it->second;
  };
  c.folders = [&host]() -> Result<std::map<std::int64_t, std::string>> { return host.folders(); };
  c.listening = [&host](std::int64_t first, std::int64_t last) -> Result<std::set<std::int64_t>> {
    host.listenAsked.emplace_back(first, last);
    return std::set<std::int64_t>(host.listening.begin(), host.listening.end());
  };
  c.pid = 100;
  c.uid = 1000;
  return c;
}

TEST(KillStrays, SignalsOnlyOwnUnprotectedProcessesInTrees) {
  TempRoot t;
  std::string in = t.tree() + "/web";
  FakeHost host;
  host.procs = {
      {50, 1, 50, 1000, "bash", "/home"},
      {100, 50, 50, 1000, "server", t.tree()},          // the server itself
      {200, 1, 200, 1000, "sleep", in},                 // a stray
      {201, 1, 201, 1001, "sleep", in},                 // another user's
      {202, 1, 50, 1000, "sleep", in},                  // the server's group
      {203, 1, 203, 1000, "morvalix-runner", in},       // a runner
      {204, 205, 204, 1000, "node", in},                // under the container engine
      {205, 1, 205, 0, "dockerd", "/"},
      {206, 1, 206, 1000, "sleep", "/tmp"},             // outside the trees
      {207, 1, 207, 1000, "vite", "/tmp"},              // on the block, outside the trees
      {208, 1, 208, 1000, "sleep", t.root() + "/proj"}, // one level below the root
      {209, 1, 209, 1000, "sleep", in},                 // its pid is reused before the signal
  };
  host.after = host.procs;
  host.after.back().start = "Thu Dec 17 11:00:00 2026";
  host.listening = {207};
  for (std::int64_t pid = 200; pid <= 209; ++pid) host.environs[pid] = std::string("MORVALIX_PLAN_ID=p1\0", 20);
  Signalled s;
  auto c = cleanerFor(host, s);
  ASSERT_TRUE(c.kill(Context(), Scope{t.root(), {t.tree(), t.root() + "/proj"}, {20000}, "p1"}));
  EXPECT_EQ(s.sent, (std::vector<std::pair<std::int64_t, int>>{{200, SIGTERM}, {200, SIGKILL}}));
  EXPECT_EQ(s.waits, 1);
  // One process list and one folder query per signal round; the listener's
  // folder came with the full listing.
  EXPECT_EQ(host.psCalls, 3);
  EXPECT_EQ(host.cwdCalls, 2);
  EXPECT_EQ(host.listenAsked, (std::vector<std::pair<std::int64_t, std::int64_t>>{{20000, 20009}}));
}

// Only what the plan's runs started goes: a shell the user opened in a tree
// stays, unless it holds the plan's ports.
TEST(KillStrays, ThePlansOwnProcessesAndListeners) {
  TempRoot t;
  const std::string in = t.tree() + "/web";
  FakeHost host;
  host.procs = {
      {100, 1, 100, 1000, "server", "/"},
      {300, 1, 300, 1000, "sleep", in},  // started for the plan
      {301, 1, 301, 1000, "sleep", in},  // another plan's
      {302, 1, 302, 1000, "bash", in},   // the user's shell
      {303, 1, 303, 1000, "vite", in},   // no plan, on the plan's port
      {304, 1, 304, 1000, "sleep", in},  // its environment unreadable
      {305, 1, 305, 1000, "sleep", in},  // a plan id that only starts the same
  };
  host.listening = {303};
  using namespace std::string_literals;
  host.environs = {{300, "PATH=/bin\0MORVALIX_PLAN_ID=p1\0CI=1\0"s},
                   {301, "MORVALIX_PLAN_ID=p2\0"s},
                   {302, "PATH=/bin\0HOME=/home/u\0"s},
                   {303, "PATH=/bin\0"s},
                   {305, "MORVALIX_PLAN_ID=p10\0XMORVALIX_PLAN_ID=p1\0"s}};
  Signalled s;
  auto c = cleanerFor(host, s);
  ASSERT_TRUE(c.kill(Context(), Scope{t.root(), {t.tree()}, {20000}, "p1"}));
  EXPECT_EQ(s.sent, (std::vector<std::pair<std::int64_t, int>>{{300, SIGTERM}, {303, SIGTERM}, {300, SIGKILL}, {303, SIGKILL}}));
  // Without a plan id only the listener goes.
  Signalled none;
  auto garbage = cleanerFor(host, none);
  ASSERT_TRUE(garbage.kill(Context(), Scope{t.root(), {t.tree()}, {20000}, ""}));
  EXPECT_EQ(none.sent, (std::vector<std::pair<std::int64_t, int>>{{303, SIGTERM}, {303, SIGKILL}}));
}

TEST(KillStrays, NothingSelectedMeansNoWait) {
  TempRoot t;
  FakeHost host;
  host.procs = {{100, 1, 100, 1000, "server", "/"}, {206, 1, 206, 1000, "sleep", "/tmp"}};
  Signalled s;
  auto c = cleanerFor(host, s);
  ASSERT_TRUE(c.kill(Context(), Scope{t.root(), {t.tree()}, {}}));
  EXPECT_TRUE(s.sent.empty());
  EXPECT_EQ(s.waits, 0);
}

TEST(KillStrays, OwnProcessMissing) {
  TempRoot t;
  FakeHost host;
  host.procs = {{200, 1, 200, 1000, "sleep", t.tree()}};
  Signalled s;
  auto c = cleanerFor(host, s);
  auto r = c.kill(Context(), Scope{t.root(), {t.tree()}, {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stray cleanup cannot identify its own process group");
}

TEST(KillStrays, RootsAndTrees) {
  TempRoot t;
  struct Case {
    const char* name;
    Scope scope;
    bool refused;
    std::vector<std::string> trees;
  };
  const Case cases[] = {
      {"no root", Scope{"", {t.tree()}, {}}, false, {}},
      {"relative root", Scope{"worktrees", {t.tree()}, {}}, true, {}},
      {"root cleaning to /", Scope{"/tmp/..", {t.tree()}, {}}, true, {}},
      {"trees below the root", Scope{t.root(), {t.tree(), t.root() + "/proj", t.root(), "/etc/x/y"}, {}}, false,
       {t.tree()}},
      {"tree leaving the root", Scope{t.root(), {t.root() + "/proj/../../x/y"}, {}}, false, {}},
  };
  for (const auto& c : cases) {
    auto got = safeTrees(c.scope);
    if (c.refused) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().is(ErrUnsafeStrayRoot)) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.trees) << c.name;
  }
  EXPECT_TRUE(ownsCWD({t.tree()}, t.tree()));
  EXPECT_TRUE(ownsCWD({t.tree()}, t.tree() + "/a/b"));
  EXPECT_FALSE(ownsCWD({t.tree()}, t.tree() + "-T1"));
  EXPECT_FALSE(ownsCWD({t.tree()}, "relative"));
}

TEST(KillStrays, Parsers) {
  auto list = parseProcesses(
      "  1     0     1     0 Thu Dec 17 15:54:12 2026 init\n"
      " 42     1    42  1000 Thu Dec 17 15:54:13 2026 my tool\n"
      "short line\n"
      "  x     1    42  1000 Thu Dec 17 15:54:13 2026 bad\n");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.at(42).identity, "Thu Dec 17 15:54:13 2026");
  EXPECT_EQ(list.at(42).command, "my tool");
  EXPECT_EQ(cwdFields("p12\nfcwd\nn/a/b\np0\nn/zero\np13\n"),
            (std::map<std::int64_t, std::string>{{12, "/a/b"}, {13, ""}}));

  // /proc/net/tcp and tcp6 as the kernel writes them: only sockets in the
  // LISTEN state (0A) on a port of the range count; 4E20 is 20000.
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:4E20 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1 0\n"
      "   1: 0100007F:4E29 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 112 1 0\n"
      "   2: 0100007F:4E2A 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 113 1 0\n"
      "   3: 0100007F:4E21 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 114 1 0\n"
      "   4: 0100007F:4E1F 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 115 1 0\n"
      "   5: 0100007F:4E22 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 0 1 0\n"
      "   6: 00000000000000000000000001000000:4E23 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1000        0 116 1 0\n"
      "short 0A\n";
  EXPECT_EQ(listeningInodes(tcp, 20000, 20009), (std::set<std::uint64_t>{111, 112, 116}));
  EXPECT_TRUE(listeningInodes(tcp, 30000, 30009).empty());
}

// The real programs: a process started in a lane tree in its own group goes,
// one started elsewhere stays.
TEST(KillStrays, RealProcesses) {
  TempRoot t;
  // The children outlive any scan, however slow a loaded machine makes it;
  // those the test has not reaped go when it ends, early or not.
  struct Children {
    std::vector<pid_t> pids;
    ~Children() {
      for (pid_t pid : pids) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != 0) continue;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
    }
  } children;
  // Returns once the child runs sleep (its pipe's end closes on exec), so it
  // is in its folder before the scan looks.
  auto spawn = [&children](const std::string& dir, const char* plan) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return pid_t{-1};
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      const std::string entry = plan ? std::string("MORVALIX_PLAN_ID=") + plan : "";
      char* env[] = {plan ? const_cast<char*>(entry.c_str()) : nullptr, nullptr};
      ::execle("/bin/sleep", "sleep", "3600", static_cast<char*>(nullptr), env);
      ::_exit(127);
    }
    if (pid > 0) children.pids.push_back(pid);
    ::close(ready[1]);
    char none;
    while (::read(ready[0], &none, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    return pid;
  };
  // A free block, and a process with no plan id (plan null) in the tree
  // listening on one of its ports. The test binds the socket itself, so no other process
  // can take the port between the choice and the listen; the child holds it
  // across exec.
  std::int64_t base = 45000;
  int listening = -1;
  for (; base < kPortLimit; base += kBlockSize) {
    if (!available(base)) continue;
    listening = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(base + 3));
    if (listening >= 0 && ::bind(listening, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::listen(listening, 1) == 0)
      break;
    if (listening >= 0) ::close(listening);
    listening = -1;
  }
  ASSERT_LT(base, kPortLimit);
  const pid_t listener = spawn(t.tree(), nullptr);
  ::close(listening);
  pid_t inside = spawn(t.tree(), "plan1");
  pid_t mine = spawn(t.tree(), "");
  pid_t outside = spawn(fs::path(t.root()).parent_path().string(), "plan1");
  ASSERT_GT(listener, 0);
  ASSERT_GT(inside, 0);
  ASSERT_GT(mine, 0);
  ASSERT_GT(outside, 0);
  auto r = KillStrays(Context(), Scope{t.root(), {t.tree()}, {base}, "plan1"});
  EXPECT_TRUE(r) << r.error().message();
  int status = 0;
  EXPECT_EQ(::waitpid(inside, &status, WNOHANG), inside);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(::waitpid(listener, &status, WNOHANG), listener) << "the listener on the block was left running";
  EXPECT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  for (pid_t kept : {mine, outside}) EXPECT_EQ(::waitpid(kept, &status, WNOHANG), 0);
}

}  // namespace
}  // namespace morvalix::work::environment
