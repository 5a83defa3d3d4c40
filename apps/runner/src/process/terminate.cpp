#include <signal.h>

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

asio::awaitable<void> end_leftovers(int pgid) {
  if (::kill(-pgid, SIGTERM) != 0) co_return;  // nobody left in the group
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < kLeftoverProbes; ++i) {
    timer.expires_after(kLeftoverProbeEvery);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (::kill(-pgid, 0) != 0) co_return;
  }
  ::kill(-pgid, SIGKILL);
}

}  // namespace morvalix::runner::process
