// What a plan's lanes share with the host: a block of ten loopback ports and a
// container project name per lane, the environment every role run and project
// command of a lane sees, and the removal of what the lanes left behind
// (compose containers, networks and volumes; the user's own processes still
// running in the plan's trees or listening on its blocks).
//
// Ports guards its map with one mutex taken only for map reads and writes;
// probing sockets and clean-up hooks run outside it, so any thread may call
// it. Cleanup and KillStrays keep no state; they block on external programs
// (each with its own time limit) and belong on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"

namespace morvalix::work::environment {

inline constexpr Sentinel ErrPortBlocksExhausted{"port_blocks_exhausted"};
inline constexpr Sentinel ErrPortBlockConflict{"port_block_conflict"};
inline constexpr Sentinel ErrInvalidCleanupPlan{"invalid_cleanup_plan"};
inline constexpr Sentinel ErrInvalidDockerResource{"invalid_docker_resource"};
inline constexpr Sentinel ErrUnsafeStrayRoot{"unsafe_stray_root"};

// ---- port blocks ----

inline constexpr std::int64_t kFirstBase = 20000;
inline constexpr std::int64_t kPortLimit = 60000;  // no block reaches it
inline constexpr std::int64_t kBlockSize = 10;
inline constexpr std::int64_t kBlockCount = (kPortLimit - kFirstBase) / kBlockSize;

// A base between 20000 and 59990 that is a multiple of ten.
bool validBase(std::int64_t base);

// Whether all ten loopback ports of the block can be listened on at once.
bool available(std::int64_t base);

// The allocator of port blocks: key (an opaque string; the engine uses
// "<plan>:<task>:") to base. No two keys hold one base. Memory only: callers
// keep the bases that must outlive a restart and give them back.
class Ports {
 public:
  using Hook = std::function<void()>;
  using Probe = std::function<bool(std::int64_t base)>;

  // probe tells whether a block is free on the host; tests give their own.
  explicit Ports(Probe probe = available);

  // The block the key holds, else `saved` when it is valid, free for the key
  // and free on the host (after running the hooks in order when it is busy),
  // else the first free block from 20000 up. Nothing free:
  // "port_blocks_exhausted" and every key beginning with `key` is released.
  Result<std::int64_t> Allocate(const std::string& key, std::int64_t saved, const std::vector<Hook>& hooks = {});
  // Records a block a lane held before a restart, without probing;
  // "port_block_conflict" for an invalid base or one another key holds.
  Result<void> Reserve(const std::string& key, std::int64_t base);
  // Forgets every key beginning with the prefix.
  void Release(const std::string& prefix);
  // The bases of every key beginning with the prefix, in no order.
  std::vector<std::int64_t> Snapshot(const std::string& prefix) const;

 private:
  bool claim(const std::string& key, std::int64_t base);
  bool reusable(std::int64_t base, const std::vector<Hook>& hooks);
  // The first base from `from` on that no other key holds, or kPortLimit.
  std::int64_t nextFree(const std::string& key, std::int64_t from) const;
  void drop(const std::string& key);

  Probe probe_;
  mutable std::mutex mu_;
  // Locked by mu_.
  std::map<std::string, std::int64_t, std::less<>> blocks_;
  // The key holding each block, by block index; empty when none does. It
  // lets a scan pass thousands of held blocks without a search per base.
  std::vector<std::string> owner_;
};

// The container project name of a lane: "morvalix-<plan>", or
// "morvalix-<plan>-<lane lower-cased>".
std::string ComposeProject(std::string_view plan_id, std::string_view lane);

// CI, COMPOSE_PROJECT_NAME, MORVALIX_PORT, PORT, MORVALIX_PLAN_ID.
std::map<std::string, std::string> Env(std::string_view plan_id, std::string_view lane, std::int64_t base);

// ---- external programs ----

// Runs a program without a shell and returns its standard output.
class CommandOutput {
 public:
  virtual ~CommandOutput() = default;
  virtual Result<std::string> Output(const Context& ctx, const std::string& program,
                                     const std::vector<std::string>& args) = 0;
};

// The system's programs, found on the server's PATH, bounded by ctx; a
// program left running when ctx ends is killed, its pipes given 1 s more.
class ProcessCommands : public CommandOutput {
 public:
  Result<std::string> Output(const Context& ctx, const std::string& program,
                             const std::vector<std::string>& args) override;
};

// ---- docker clean-up ----

inline constexpr auto kDockerLimit = std::chrono::seconds(30);

// Removes the containers, then the networks, then the volumes of the plan's
// compose project and of each lane's ("docker" when `docker` is empty).
// Every kind and project is tried; the failures come back joined.
Result<void> Cleanup(const Context& ctx, const std::string& docker, const std::string& plan_id,
                     const std::vector<std::string>& lanes);

// ---- stray processes ----

inline constexpr auto kStrayCommandLimit = std::chrono::seconds(5);
inline constexpr auto kStrayGrace = std::chrono::seconds(3);

// What one stray clean-up may touch: the folder holding every worktree, the
// trees of the plan or lane, the bases of their port blocks, and the plan
// whose runs started the processes (MORVALIX_PLAN_ID in their environment).
struct Scope {
  std::string Root;
  std::vector<std::string> Trees;
  std::vector<std::int64_t> Ports;
  std::string PlanID = {};
};

// One process as the process list shows it.
struct StrayProcess {
  std::int64_t pid = 0;
  std::int64_t parent = 0;
  std::int64_t group = 0;
  std::int64_t uid = 0;
  std::string identity;  // the start time as ps prints it
  std::string command;
  // The same process: every field but the parent.
  bool same(const StrayProcess& o) const {
    return pid == o.pid && group == o.group && uid == o.uid && identity == o.identity && command == o.command;
  }
};
using ProcessList = std::map<std::int64_t, StrayProcess>;

// The tools of one clean-up; KillStrays fills them with the system's.
struct StrayCleaner {
  CommandOutput* commands = nullptr;
  std::function<Result<void>(std::int64_t pid, int signal)> signal;
  std::function<Result<void>(const Context&, std::chrono::nanoseconds)> wait;
  // A process's start environment, NUL-separated; nothing when unreadable.
  std::function<std::optional<std::string>(std::int64_t pid)> environ;
  // The working folder of every process the server may look into (pid ->
  // folder); one whose folder cannot be read is left out.
  std::function<Result<std::map<std::int64_t, std::string>>()> folders;
  // The processes holding a TCP socket that listens on a port in [first, last].
  std::function<Result<std::set<std::int64_t>>(std::int64_t first, std::int64_t last)> listening;
  std::int64_t pid = 0;
  std::int64_t uid = 0;

  Result<void> kill(const Context& ctx, const Scope& scope);

  // Exposed for tests.
  Result<ProcessList> processes(const Context& ctx);
  Result<std::string> run(const Context& ctx, const std::string& program, const std::vector<std::string>& args);

 private:
  Result<void> stop(const Context& ctx, const std::vector<std::string>& trees, int signal,
                    const std::vector<StrayProcess>& selected);
  // The working folders of every process and of the scope's listeners
  // (their pids into `listeners`); a listener missing from the full listing
  // is asked of lsof.
  std::pair<std::map<std::int64_t, std::string>, std::optional<Error>> discover(const Context& ctx,
                                                                                 const std::vector<std::int64_t>& ports,
                                                                                 std::set<std::int64_t>& listeners);
  // The working folders of the processes, asked of lsof in one call.
  Result<std::map<std::int64_t, std::string>> cwds(const Context& ctx, const std::vector<std::int64_t>& pids);
};

// Stops the server user's own processes whose working directory lies in a
// safe tree of the scope and that either started with the scope's plan id in
// their environment or listen on its blocks; a shell the user opened in a
// tree has neither and stays, and so does a process whose environment cannot
// be read:
// SIGTERM, 3 s, SIGKILL, each process re-identified right before its signal.
// The server, its ancestors, runners, container engines and their process
// groups are never touched.
Result<void> KillStrays(const Context& ctx, const Scope& scope);

// Waits d, or fails with the context's error as soon as it ends.
Result<void> waitStrays(const Context& ctx, std::chrono::nanoseconds d);

// Parsers and rules of the stray clean-up, exposed for tests.
ProcessList parseProcesses(std::string_view ps_output);
std::map<std::int64_t, std::string> cwdFields(std::string_view lsof_output);
// The socket inodes of /proc/net/tcp or tcp6 text that listen on a port in
// [first, last].
std::set<std::uint64_t> listeningInodes(std::string_view proc_net_tcp, std::int64_t first, std::int64_t last);
Result<std::vector<std::string>> safeTrees(const Scope& scope);
bool ownsCWD(const std::vector<std::string>& trees, const std::string& dir);
bool startedFor(std::string_view environ, std::string_view plan_id);
std::set<std::int64_t> protectedProcesses(const ProcessList& list, std::int64_t own_pid);

}  // namespace morvalix::work::environment
