/*
 * Runs gnome-keyring-daemon as a child process and talks to it through command-line clients
 * (gdbus, dbus-send, secret-tool), reading their text output. A constructor makes the directories,
 * spawns the child, then polls until the service's name is owned and its default collection is
 * unlocked. address_ has to be set before the first client runs and is emptied again on failure,
 * which is how a failed start shows. pid_ names both the child to reap and the process group that
 * stop() signals, so it returns to -1 once the child has been reaped.
 */
#include "tests/support/keyring.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/fs/fs.h"

namespace morvalix::testing {

namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "morvalix-test-keyring";
constexpr auto kStartLimit = 20s;

// The address is written (under a temporary name, then renamed) before the
// daemon starts; the daemon reads the password from standard input. The
// session's own child is a sleep, not the daemon, so that a daemon replacing
// it (restart_daemon) keeps the same bus.
constexpr const char* kScript =
    "printf %s \"$DBUS_SESSION_BUS_ADDRESS\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\" && "
    "{ gnome-keyring-daemon --unlock --components=secrets --foreground <&3 & } 3<&0 && exec sleep infinity";

// Starts `args` with `env` in process group `group` (0: a group of its own),
// the password on its standard input and its output appended to `log`; the
// child's pid, or -1.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, pid_t group,
            const std::string& log) {
  // Both ends are close-on-exec, so the child keeps only the copy that adddup2 puts on descriptor
  // 0. If it inherited the write end, its standard input would not reach end of file.
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  // The child sees the given variables and PATH, and nothing else of this process's environment.
  std::vector<std::string> env_strings = env;
  if (const char* p = std::getenv("PATH")) env_strings.push_back(std::string("PATH=") + p);
  // envp points into env_strings, so that vector must be complete by now: a later push_back could
  // move the strings and leave dangling pointers.
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child leader of a new group whose id is its own pid, which is what lets
  // stop() signal -pid_. A positive value joins that existing group.
  posix_spawnattr_setpgroup(&attr, group);
  std::vector<std::string> argv_strings = args;
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  if (rc != 0) {
    ::close(in[1]);
    return -1;
  }
  // The few bytes fit in the pipe's buffer, so the write does not wait for the child to read.
  // Closing the write end then marks the end of the password.
  const std::string password = kPassword;
  [[maybe_unused]] auto n = ::write(in[1], password.data(), password.size());
  ::close(in[1]);
  return pid;
}

// Runs a shell command with the keyring's bus, `input` on its standard input
// (when given); its output, or nothing when it failed. A call the daemon
// answers with a prompt would wait for a person forever: it is cut after
// 20 s and counts as failed.
std::optional<std::string> run(const std::string& address, const std::string& command, const std::string* input) {
  // `command` is pasted in as shell text, so callers pass variable parts through quote(). Without
  // input, /dev/null keeps the client off the test's own standard input.
  const std::string line =
      "DBUS_SESSION_BUS_ADDRESS='" + address + "' timeout 20 " + command + (input ? "" : " </dev/null");
  // popen works one way: with input, the command's output is not captured and success returns "",
  // so such callers look only at has_value().
  FILE* p = ::popen(line.c_str(), input ? "w" : "r");
  if (!p) return std::nullopt;
  std::string out;
  if (input) {
    std::fwrite(input->data(), 1, input->size(), p);
  } else {
    char buf[512];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  }
  // pclose gives the command's wait status, so a nonzero exit (124 when timeout cut it) or a death
  // by signal becomes nullopt, whatever was printed before.
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

// Single-quoted for the shell.
std::string quote(const std::string& s) {
  std::string out = "'";
  // A quote inside closes the string, adds an escaped quote and opens it again: it's becomes
  // 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

Keyring::Keyring() {
  // addr_file reaches kScript as $0, the first argument after the script of sh -c.
  const std::string home = dir_.path + "/home", runtime = dir_.path + "/run", addr_file = dir_.path + "/bus";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);

  // A process group of its own: the bus, the daemon and anything the bus
  // starts go together when the fixture ends.
  pid_ = spawn({"dbus-run-session", "--", "sh", "-c", kScript, addr_file},
               {"HOME=" + home, "XDG_RUNTIME_DIR=" + runtime}, 0, log_path());
  if (pid_ < 0) {
    ADD_FAILURE() << "keyring: cannot start dbus-run-session (install dbus-bin and gnome-keyring)";
    return;
  }

  // This limit covers only the wait for the bus address. come_up() starts another 20 s of its own,
  // so a constructor can take 40 s or somewhat more before it fails.
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  std::string address;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto a = fs::read_file(addr_file)) address = *a;
    if (!address.empty()) break;
    // A child that exits early ends the wait at once. waitpid has then reaped it and its number
    // may be used again, so pid_ is reset lest stop() signal a stranger's group.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  address_ = address;
  if (pid_ > 0 && !address_.empty() && come_up()) return;
  address_.clear();
  // The log lies under dir_, so its text goes into the failure message while the directory still
  // exists.
  ADD_FAILURE() << "keyring: the daemon did not come up:\n" << fs::read_file(log_path()).value_or("");
  stop();
}

Keyring::Keyring(const std::string& bus) {
  const std::string home = dir_.path + "/home", runtime = dir_.path + "/run";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  // Here the child is the daemon itself, not a session around it: stop() ends the daemon and
  // leaves the bus running.
  pid_ = spawn({"gnome-keyring-daemon", "--replace", "--unlock", "--components=secrets", "--foreground"},
               {"HOME=" + home, "XDG_RUNTIME_DIR=" + runtime, "DBUS_SESSION_BUS_ADDRESS=" + bus}, 0, log_path());
  if (pid_ < 0) {
    ADD_FAILURE() << "keyring: cannot start gnome-keyring-daemon (install gnome-keyring)";
    return;
  }
  address_ = bus;
  if (come_up()) return;
  address_.clear();
  ADD_FAILURE() << "keyring: the daemon did not come up:\n" << fs::read_file(log_path()).value_or("");
  stop();
}

bool Keyring::come_up() {
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    // owned() comes first because a call to a name nobody owns can make the bus start a service
    // for it.
    if (owned() && login_open()) return true;
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

Keyring::~Keyring() { stop(); }

bool Keyring::owned() const { return !owner().empty(); }

// The daemon owns its name before its login collection is made and unlocked;
// a store into the default collection meanwhile asks for a prompt nobody
// answers.
bool Keyring::login_open() const {
  constexpr const char* kCall = "gdbus call --session --dest org.freedesktop.secrets ";
  auto alias = run(address_,
                   std::string(kCall) +
                       "--object-path /org/freedesktop/secrets --method org.freedesktop.Secret.Service.ReadAlias "
                       "default 2>/dev/null",
                   nullptr);
  // "(objectpath '/org/freedesktop/secrets/collection/login',)"; "'/'" when none
  const std::string mark = "objectpath '";
  const auto at = alias ? alias->find(mark) : std::string::npos;
  if (at == std::string::npos) return false;
  const auto from = at + mark.size(), to = alias->find('\'', from);
  // The path "/" stands for no collection. In "(objectpath '/',)" the mark is at 1, so from is 13
  // and to is 14; the length of 1 is rejected.
  if (to == std::string::npos || to - from <= 1) return false;
  auto locked = run(address_,
                    std::string(kCall) + "--object-path " + quote(alias->substr(from, to - from)) +
                        " --method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked "
                        "2>/dev/null",
                    nullptr);
  // gdbus prints the property as "(<false>,)" when the collection is unlocked. A failed call
  // counts as not open, and the callers poll again.
  return locked && locked->find("false") != std::string::npos;
}

std::string Keyring::owner() const {
  auto out = run(address_,
                 "dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
                 "org.freedesktop.DBus.GetNameOwner string:org.freedesktop.secrets 2>/dev/null",
                 nullptr);
  // `   string ":1.3"`
  const auto from = out ? out->find('"') : std::string::npos;
  const auto to = from == std::string::npos ? from : out->find('"', from + 1);
  // With the quotes at 10 and 15, substr(11, 4) gives ":1.3". A failed command or a missing quote
  // leaves npos and gives "".
  return to == std::string::npos ? "" : out->substr(from + 1, to - from - 1);
}

// Takes the change of owner as the sign of success: a bus does not hand out a unique name twice,
// so a name other than `before` belongs to a new connection. The new daemon's pid is not kept;
// stop() reaches it through the group.
bool Keyring::restart_daemon() {
  const std::string before = owner();
  if (before.empty() || pid_ <= 0) return false;
  // In the fixture's process group, so that it ends with the fixture.
  if (spawn({"gnome-keyring-daemon", "--replace", "--unlock", "--components=secrets", "--foreground"},
            {"HOME=" + dir_.path + "/home", "XDG_RUNTIME_DIR=" + dir_.path + "/run",
             "DBUS_SESSION_BUS_ADDRESS=" + address_},
            pid_, log_path()) < 0) {
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string now = owner();
    if (!now.empty() && now != before && login_open()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void Keyring::stop() {
  // Makes a second stop() harmless and protects the kill below: with pid_ at 0 it would signal the
  // test's own process group.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Polls so that SIGTERM gets 5 s to work; after that the group is killed, and the blocking
  // waitpid reaps the child.
  while (::waitpid(pid_, nullptr, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid_ = -1;
}

bool Keyring::store(const std::string& service, const std::string& account, const std::string& value) const {
  return run(address_, "secret-tool store --label=test service " + quote(service) + " account " + quote(account),
             &value)
      .has_value();
}

// A failed or timed-out lookup also gives "", so the result alone does not tell it from a missing
// item.
std::string Keyring::lookup(const std::string& service, const std::string& account) const {
  return run(address_, "secret-tool lookup service " + quote(service) + " account " + quote(account), nullptr)
      .value_or("");
}

bool Keyring::clear(const std::string& service, const std::string& account) const {
  return run(address_, "secret-tool clear service " + quote(service) + " account " + quote(account), nullptr)
      .has_value();
}

// Works in two calls: SearchItems finds the item's object path, then a property Set on that path
// replaces its attributes. The names go unescaped into quoted GVariant text, which is why their
// characters are restricted.
bool Keyring::relabel(const std::string& service, const std::string& account,
                      const std::string& new_account) const {
  constexpr const char* kCall = "gdbus call --session --dest org.freedesktop.secrets ";
  auto found = run(address_,
                   std::string(kCall) +
                       "--object-path /org/freedesktop/secrets --method org.freedesktop.Secret.Service.SearchItems " +
                       quote("{'service': '" + service + "', 'account': '" + account + "'}"),
                   nullptr);
  // "([objectpath '/org/freedesktop/secrets/collection/login/3'], @ao [])"
  const std::string mark = "objectpath '";
  // Takes the first path in the reply, even when several items match; an empty result has no mark
  // and ends here.
  const auto at = found ? found->find(mark) : std::string::npos;
  if (at == std::string::npos) return false;
  const auto from = at + mark.size(), to = found->find('\'', from);
  if (to == std::string::npos) return false;
  const std::string path = found->substr(from, to - from);
  // Properties.Set takes a variant, which the angle brackets write in GVariant text.
  return run(address_,
             std::string(kCall) + "--object-path " + quote(path) +
                 " --method org.freedesktop.DBus.Properties.Set org.freedesktop.Secret.Item Attributes " +
                 quote("<{'service': '" + service + "', 'account': '" + new_account + "'}>"),
             nullptr)
      .has_value();
}

Keyring& Keyring::process() {
  static std::unique_ptr<Keyring> k = [] {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // The first variable counts when it is set at all, even to nothing; a missing or empty bus
    // address leads to a bus of its own.
    auto made = std::getenv("MORVALIX_PRIVATE_SESSION_BUS") && bus && *bus ? std::make_unique<Keyring>(bus)
                                                                            : std::make_unique<Keyring>();
    // A failed start leaves the variable as it was.
    if (made->ok()) ::setenv("DBUS_SESSION_BUS_ADDRESS", made->address().c_str(), 1);
    return made;
  }();
  return *k;
}

}  // namespace morvalix::testing
