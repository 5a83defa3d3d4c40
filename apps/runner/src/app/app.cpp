#include "apps/runner/src/app/app.h"

#include <csignal>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/runner/src/blocking/blocking.h"
#include "apps/runner/src/config/config.h"
#include "apps/runner/src/probe/probe.h"
#include "apps/runner/src/process/process.h"
#include "apps/runner/src/runlog/runlog.h"
#include "apps/runner/src/transport/connection.h"
#include "apps/runner/src/transport/notify.h"
#include "apps/runner/src/transport/outbox.h"
#include "apps/runner/src/transport/shutdown.h"
#include "apps/runner/src/transport/session/session.h"
#include "apps/runner/src/providers/registry.h"
#include "apps/runner/src/transport/sleep.h"
#include "apps/runner/src/verify/sandbox.h"

namespace asio = boost::asio;
namespace morvalix::runner::app {

namespace {

using transport::sleep_for;

asio::awaitable<void> link(std::shared_ptr<transport::session::Instance> inst, config::LinkSettings settings,
                           transport::LinkDeps deps) {
  // The instance's duties (resume deadline, outbox overflow, provider
  // refreshes) are served during every attempt, session and back-off wait.
  auto loop = transport::run(settings, std::move(deps));
  auto duties = inst->duties();
  co_await transport::first(std::move(loop), std::move(duties));
}

// One detection on a blocking thread of the runtime, so the stop signal is
// heard while the agent tools are asked their questions. The runtime joins
// the thread before it goes; until then the thread only sets a flag that the
// runner looks at, so a stop need not wait for it.
struct Detection {
  std::mutex mu;
  std::optional<providers::Registry> registry;
  bool done = false;
};

// One line per native tool, before detection: they only tell the log which
// tool answered; nothing keeps them, and a missing tool stops nothing.
void log_versions() {
  for (const auto& [name, var] : {std::pair{"claude", "MORVALIX_CLAUDE_BIN"}, std::pair{"codex", "MORVALIX_CODEX_BIN"}}) {
    auto info = probe::binary(name, var);
    // A stop kills the probe; its failure is not the tool's.
    if (probe::stopped()) return;
    runlog::line(probe::binary_line(name, info));
  }
}

// How often the runner looks whether the detection has ended.
constexpr auto kDetectionPoll = std::chrono::milliseconds(20);

asio::awaitable<void> finished(std::shared_ptr<Detection> d) {
  while (true) {
    {
      std::lock_guard lock(d->mu);
      if (d->done) co_return;
    }
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    co_await sleep_for(kDetectionPoll);
  }
}

// How long a stopped detection may take to reap its killed children.
constexpr auto kDetectionReapLimit = std::chrono::milliseconds(1500);

// The registry, or none when a stop came first: then every probe child is
// killed and, within a short bound, reaped.
asio::awaitable<std::optional<providers::Registry>> detect(const transport::Shutdown& stop) {
  auto d = std::make_shared<Detection>();
  // Named, not built inside an expression that awaits: GCC 12 destroys such
  // temporaries (and their captures) twice.
  const auto ex = co_await asio::this_coro::executor;
  auto work = [d] {
    std::optional<providers::Registry> r;
    try {
      log_versions();
      r = providers::detect();
    } catch (const std::exception& e) {
      runlog::line(std::string("provider detection failed: ") + e.what());
    }
    std::lock_guard lock(d->mu);
    d->registry = std::move(r);
    d->done = true;
  };
  blocking::start(ex, std::move(work));
  auto stopping = stop.signal();
  auto detecting = finished(d);
  const bool stopped = co_await transport::first(std::move(stopping), std::move(detecting));
  if (stopped) {
    probe::stop_all();
    auto reaping = finished(d);
    co_await transport::within(kDetectionReapLimit, std::move(reaping));
    co_return std::nullopt;
  }
  std::lock_guard lock(d->mu);
  if (!d->registry) co_return providers::Registry{};
  co_return std::move(d->registry);
}

asio::awaitable<void> stop_work(std::shared_ptr<transport::session::Instance> inst,
                                std::chrono::steady_clock::time_point deadline) {
  // A detection started by a refresh ends with its children.
  probe::stop_all();
  co_await inst->table().shutdown(deadline);
  // What the runs' tools left behind in their groups (a chat run's tool
  // does not sweep its group), and runs still going at the deadline.
  process::end_live_groups();
}

asio::awaitable<void> body(asio::io_context& io) {
  const config::LinkSettings settings;
  auto stop = co_await transport::Shutdown::listen();
  auto registry = co_await detect(*stop);
  if (!registry) {
    io.stop();
    co_return;
  }
  // Verifications never run unsandboxed; say once why they will all fail.
  if (auto bwrap = verify::sandbox::program({}); !bwrap) {
    runlog::line("verification commands will fail: " + bwrap.error().message());
  }
  auto inst = std::make_shared<transport::session::Instance>(std::move(*registry), settings, io.get_executor());
  transport::LinkDeps deps;
  deps.load = [] { return config::load(); };
  deps.attempt = [inst, settings](const config::Connection& c) {
    return transport::session::attempt(inst, c, settings);
  };
  deps.outbox = inst->outbox();
  deps.shutdown = stop;
  deps.stop_work = [inst](std::chrono::steady_clock::time_point deadline) { return stop_work(inst, deadline); };
  co_await link(inst, settings, std::move(deps));
  // Detached leftovers (receipt replies refused by the closed outbox, runs
  // past the stop deadline) do not hold the process.
  io.stop();
}

}  // namespace

// The runtime only waits on sockets, pipes, timers and signals: blocking work
// (detections, probes, verification set-up) runs on threads of its own and
// posts back. One thread serves it all; more threads only hand every event
// of the link from one to another (each hand-off a wake-up and a lock), which
// cost the link more than half of its throughput.
constexpr int kIoThreads = 1;

int run() {
  // Writes to a peer that went away fail with EPIPE instead of ending the runner.
  std::signal(SIGPIPE, SIG_IGN);
  std::optional<asio::io_context> io;
  try {
    io.emplace(kIoThreads);
  } catch (...) {
    std::fputs("Failed building the Runtime\n", stderr);
    return 1;
  }
  // The link and its branches share one strand, so they never run at the same
  // time; runs and receipts have strands of their own.
  asio::co_spawn(asio::make_strand(*io), body(*io), [&](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        runlog::line(std::string("fatal: ") + ex.what());
      }
      io->stop();
    }
  });
  io->run();
  // The runtime goes first: its blocking threads (a stopped detection, a
  // probe) are stopped, their children killed, and joined; the tasks still
  // waiting (runs past their stop deadline) are dropped. Nothing runs after
  // that, so leaving skips only the static destructors.
  io.reset();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace morvalix::runner::app
