#include <signal.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/runner/src/process/process.h"
#include "apps/runner/src/process/shared.h"

namespace morvalix::runner::process {

namespace asio = boost::asio;

asio::awaitable<Termination> Process::terminate(int signal, std::chrono::milliseconds grace) const {
  return terminate_group(shared_, pid_, signal, grace);
}

asio::awaitable<Termination> terminate_group(std::shared_ptr<Process::Shared> sh, std::uint32_t pid, int signal,
                                             std::chrono::milliseconds grace) {
  if (sh->exited) co_return Termination::already_gone;
  // The group, not only the child: whatever it started in its group goes too.
  ::kill(-static_cast<pid_t>(pid), signal);
  const bool stopped = co_await wait_exited(sh, grace);
  if (stopped) co_return Termination::stopped;
  ::kill(-static_cast<pid_t>(pid), SIGKILL);
  const bool killed = co_await wait_exited(sh, grace);
  co_return killed ? Termination::killed : Termination::unresponsive;
}

bool group_running(int pgid) {
  if (::kill(-pgid, 0) != 0) return false;
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec);
  if (ec) return true;  // cannot tell the dead apart: kill(2) found someone
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream f(entry.path() / "stat");
    std::string stat;
    if (!std::getline(f, stat)) continue;  // gone meanwhile
    // "pid (comm) state ppid pgrp ...": comm may hold anything, even ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (!(rest >> state >> ppid >> pgrp)) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') return true;
  }
  return false;
}

namespace {

struct LiveGroups {
  std::mutex mu;
  std::set<int> pgids;
};

LiveGroups& live_groups() {
  static LiveGroups* groups = new LiveGroups();  // never destroyed: children may end during exit
  return *groups;
}

}  // namespace

void remember_group(int pgid) {
  auto& g = live_groups();
  std::lock_guard lock(g.mu);
  // Groups nobody is left in are dropped, so their number, once free, is never signalled.
  std::erase_if(g.pgids, [](int id) { return ::kill(-id, 0) != 0; });
  g.pgids.insert(pgid);
}

void forget_group(int pgid) {
  auto& g = live_groups();
  std::lock_guard lock(g.mu);
  g.pgids.erase(pgid);
}

void end_live_groups() {
  auto& g = live_groups();
  std::lock_guard lock(g.mu);
  for (int pgid : g.pgids) {
    if (group_running(pgid)) ::kill(-pgid, SIGKILL);
  }
  g.pgids.clear();
}

asio::awaitable<void> end_leftovers(int pgid) {
  if (::kill(-pgid, SIGTERM) != 0) co_return;  // nobody left in the group
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < kLeftoverProbes; ++i) {
    timer.expires_after(kLeftoverProbeEvery);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!group_running(pgid)) co_return;
  }
  ::kill(-pgid, SIGKILL);
}

}  // namespace morvalix::runner::process
