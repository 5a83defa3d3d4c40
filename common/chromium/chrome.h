// chrome: finding the system's Chrome and running it headless, driven over
// a private DevTools pipe (never a debugging port: any local process could
// drive pages where the user is signed in). Temp starts a throwaway process;
// Pool keeps one process per key (a project) with a kept profile, in the
// folder its owner's rule names.
// Locks: Pool::mu_ guards the slot table; each slot's mutex guards its
// process and users (Open holds it while a process starts). Threads: Pool owns
// one background thread (idle stops, crashed processes), joined by Close.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/chromium/cdp.h"
#include "common/chromium/errors.h"
#include "common/context/context.h"
#include "common/error/error.h"
#include "common/fs/fs.h"

namespace morvalix::chromium::chrome {

// No Chrome on this machine: callers answer with this code.
inline constexpr const Sentinel& ErrChromeMissing = chromium::ErrChromeMissing;
inline constexpr Sentinel ErrPoolClosed{"browser pool closed"};

// Looked for on PATH in this order.
inline constexpr std::array<std::string_view, 4> kChromeNames{"chromium", "chromium-browser", "google-chrome-stable",
                                                              "google-chrome"};

// A browser that has not answered this long after its start is given up,
// whatever the caller's own deadline.
inline constexpr auto kStartLimit = std::chrono::seconds(30);

// How long Close waits for the browser to end by itself before the group is killed.
inline constexpr auto kCloseGrace = std::chrono::seconds(2);

// The first executable of kChromeNames in a PATH-style folder list, else "".
std::string FindOn(std::string_view path_list);

class Installation {
 public:
  explicit Installation(std::filesystem::path root) : root_(std::move(root)) {}
  // The folder its owner keeps browser state in (the server: its profiles).
  const std::filesystem::path& Root() const { return root_; }
  // The system Chrome on this program's PATH, else "". A browser fetched at
  // run time and started unchecked is never offered.
  std::string Find() const;

 private:
  std::filesystem::path root_;
};

inline Installation NewInstallation(std::filesystem::path root) { return Installation(std::move(root)); }

// The profile folder of a pool's key, made ready for the browser (created,
// private). Its error is Open's answer as it stands, so a rule that refuses
// a key answers with its owner's own code.
using ProfileRule = std::function<Result<std::filesystem::path>(const std::string& key)>;

struct LaunchOptions {
  // Further switches (tests point host names at loopback listeners).
  std::vector<std::string> args;
  // Where Temp makes its throwaway profile; empty: TMPDIR, else "/tmp". The
  // server gives its instance's private folder.
  std::string temp_root;
  // When set, Temp's profile lets file: URLs load only beneath these folders
  // (absolute), whoever asks: a client's command, a page's own script or a
  // redirect.
  std::optional<std::vector<std::string>> file_roots;
};

// One running Chrome: its own process group, its DevTools link, its profile.
class Process {
 public:
  Process(pid_t pid, fs::Fd pidfd, std::shared_ptr<cdp::Connection> conn, std::filesystem::path profile,
          bool remove_profile);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t Pid() const { return pid_; }
  cdp::Connection& Conn() { return *conn_; }
  const std::shared_ptr<cdp::Connection>& SharedConn() const { return conn_; }
  const std::filesystem::path& Profile() const { return profile_; }
  // The link is open and the process has not ended.
  bool Alive() const;
  // Browser.close, up to kCloseGrace for the process to end, SIGKILL to the
  // whole group, reap, and the throwaway profile removed. Idempotent.
  void Close();

 private:
  bool exited_within(std::chrono::milliseconds wait) const;

  pid_t pid_;
  fs::Fd pidfd_;
  std::shared_ptr<cdp::Connection> conn_;
  std::filesystem::path profile_;
  bool remove_profile_;
  bool closed_ = false;
};

// Starts Chrome from `exe` with a new throwaway profile (0700, removed by
// Close) and waits, within the context and kStartLimit, until it answers.
Result<std::unique_ptr<Process>> Temp(const Context& ctx, const std::string& exe, const LaunchOptions& opts = {});

struct PoolOptions {
  // A process no handle has used for this long is stopped (its profile kept).
  std::chrono::milliseconds idle = std::chrono::minutes(10);
  LaunchOptions launch;
};

// A user's share of a pooled process. Closing it (or dropping it) leaves
// the process running for the next Open.
class Handle {
 public:
  struct Slot;
  Handle(std::shared_ptr<Slot> slot, std::shared_ptr<cdp::Connection> conn, pid_t pid);
  Handle(Handle&& o) noexcept = default;
  Handle& operator=(Handle&& o) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle();

  cdp::Connection& Conn() { return *conn_; }
  const std::shared_ptr<cdp::Connection>& SharedConn() const { return conn_; }
  pid_t Pid() const { return pid_; }
  void Close();

 private:
  std::shared_ptr<Slot> slot_;
  std::shared_ptr<cdp::Connection> conn_;
  pid_t pid_ = -1;
};

class Pool {
 public:
  // Starts the background task, which ends with the context or Close.
  Pool(const Context& ctx, Installation install, ProfileRule profile, PoolOptions opts = {});
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // The key's process, started (or started afresh after a crash) on the
  // profile the rule names; the rule's error is the answer.
  Result<Handle> Open(const Context& ctx, const std::string& key);
  // Ends every process and the background task. Idempotent.
  void Close();

 private:
  void sweep();

  Context ctx_;
  Installation install_;
  ProfileRule profile_;
  PoolOptions opts_;
  std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<Handle::Slot>> slots_;
  std::jthread sweeper_;  // started under mu_ by the first Open
};

inline std::unique_ptr<Pool> NewPool(const Context& ctx, Installation install, ProfileRule profile,
                                     PoolOptions opts = {}) {
  return std::make_unique<Pool>(ctx, std::move(install), std::move(profile), std::move(opts));
}

}  // namespace morvalix::chromium::chrome
