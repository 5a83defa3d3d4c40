/*
 * Starts, checks and stops a server and a runner as child processes, each paired with a capture of
 * its output. reuse() first decides whether what already answers can serve; if it returns false,
 * spawn() starts the server, wait() blocks until that very process reports healthy, and runner()
 * starts the second child. Both children are started through sidecar(), which hands their pipes to
 * a capture. Stopping goes the other way, runner before server. Nothing here takes a lock; the
 * shared stopping flag is how another thread ends a start.
 */
#include "apps/desktop/src/lifecycle/supervisor/local.h"

#include <sys/stat.h>

#include <thread>

#include "apps/desktop/src/lifecycle/health/health.h"
#include "apps/desktop/src/lifecycle/ownership/ownership.h"
#include "apps/desktop/src/lifecycle/process/logs.h"
#include "apps/desktop/src/lifecycle/upgrade/upgrade.h"
#include "common/runtime/version.h"

namespace morvalix::desktop::lifecycle {

namespace {

constexpr auto kWaitStep = std::chrono::milliseconds(200);

// An empty slot counts as not ended, because wait() also asks about the runner before there is
// one. A failed query counts as ended.
bool ended(std::optional<process::Child>& c) {
  if (!c) return false;
  auto done = c->exited();
  return !done || *done;
}

// The process is stopped before its capture is dropped, because the capture's destructor runs
// finish(), which expects the service to have ended.
void stop_child(std::optional<process::Child>& c, std::unique_ptr<process::logs::Capture>& logs) {
  if (c) {
    process::stop(*c, process::kStopGrace);
    c->close_pipes();
    c.reset();
  }
  logs.reset();
}

}  // namespace

Local::Local(runtime::Instance inst, std::filesystem::path bin) : instance(std::move(inst)), bin_dir(std::move(bin)) {}

process::Env Local::service_environment() const {
  process::Env out = process::own_environment();
  for (const auto& [k, v] : env) out.insert_or_assign(k, v);
  // Erased after both layers are merged, so neither the desktop's own environment nor the captured
  // one can bring these variables back. The values set below come last so that they win.
  for (const char* name : kLocationVariables) out.erase(name);
  // The login shell may name another configuration folder; the services
  // must keep their data where this desktop looks for it.
  out["XDG_CONFIG_HOME"] = instance.data_dir.parent_path().string();
  out["MORVALIX_UPDATE_REQUIRED"] = update_required->load() ? "1" : "0";
  out["MORVALIX_MANAGED"] = "1";
  out["MORVALIX_INSTANCE"] = instance.name;
  return out;
}

Result<process::Child> Local::sidecar(const std::string& name, std::unique_ptr<process::logs::Capture>& capture) {
  if (stopping->load()) return fail(ErrStartupCancelled);
  const auto logs = instance.data_dir / "logs";
  std::error_code ec;
  std::filesystem::create_directories(logs, ec);
  // An existing folder keeps its old mode in create_directories, so the mode is set on every
  // start.
  if (ec || ::chmod(logs.c_str(), 0700) != 0) return fail(ErrLogsFailed);
  const auto program = bin_dir / ("morvalix-" + name);
  auto child = process::Child::spawn(program.string(), {program.string()}, service_environment(),
                                     process::Stream::pipe, process::Stream::pipe);
  if (!child) return fail(ErrSidecarMissing);
  const int out = child->take_out();
  const int err = child->take_err();
  if (out < 0 || err < 0) {
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
    process::stop(*child, process::kStopGrace);
    return fail(ErrLogsFailed);
  }
  auto started = process::logs::Capture::start(out, err, logs / (name + ".log"));
  // Capture::start() has closed both descriptors when it fails, so only the child is left to stop.
  if (!started) {
    process::stop(*child, process::kStopGrace);
    return fail(ErrLogsFailed);
  }
  capture = std::move(*started);
  return child;
}

Result<bool> Local::reuse() {
  auto h = health::health();
  // A failed health check of any kind counts as nothing to reuse.
  if (!h) return false;
  if (h->instance != instance.name) return fail(ErrInstanceMismatch);
  if (!h->server.managed) return true;
  const auto self = runtime::Version::current();
  const auto same = [&](const runtime::Version& v) { return v.version == self.version && v.commit == self.commit; };
  // A missing runner or a different commit of the same version is enough to replace the pair.
  if (same(h->server) && h->runner && same(*h->runner)) return true;
  auto busy = health::active();
  if (!busy) return fail(busy.error());
  if (*busy > 0) return fail(ErrUpdateActiveRuns);
  // Claimed before the old pair is stopped, so a desktop still watching it can find itself
  // superseded instead of restarting it as crashed.
  if (auto c = ownership::claim(instance.data_dir); !c) return fail(c.error());
  if (auto r = upgrade::stop_pair(*h, true); !r) return fail(r.error());
  return false;
}

Result<void> Local::spawn() {
  if (auto c = ownership::claim(instance.data_dir); !c) return fail(c.error());
  on_phase("server");
  auto c = sidecar("server", server_logs);
  if (!c) return fail(c.error());
  server_child = std::move(*c);
  return {};
}

Result<void> Local::wait() {
  const auto deadline = std::chrono::steady_clock::now() + start_timeout;
  while (true) {
    if (std::chrono::steady_clock::now() >= deadline) return fail(ErrServerStartTimeout);
    if (stopping->load()) return fail(ErrStartupCancelled);
    if (ended(server_child) || ended(runner_child)) return fail(ErrServerStartFailed);
    // The pid must match too: if the child is 4120 and an older server of this instance still
    // answers as 3900, the loop goes on waiting.
    if (auto h = health::health();
        h && h->instance == instance.name && server_child && h->server.pid == static_cast<std::uint32_t>(server_child->pid())) {
      return {};
    }
    std::this_thread::sleep_for(kWaitStep);
  }
}

Result<void> Local::runner() {
  on_phase("runner");
  auto c = sidecar("runner", runner_logs);
  if (!c) return fail(c.error());
  runner_child = std::move(*c);
  return {};
}

void Local::stop() {
  stop_child(runner_child, runner_logs);
  stop_child(server_child, server_logs);
}

Result<void> Local::stop_for_update() {
  if (!runner_child && !server_child) {
    // A reused pair: stopped by the pids its server reports.
    auto h = health::health();
    if (!h) return fail(h.error());
    if (h->instance != instance.name) return fail(ErrInstanceMismatch);
    return upgrade::stop_pair(*h, false);
  }
  for (auto [c, logs] : {std::pair{&runner_child, &runner_logs}, std::pair{&server_child, &server_logs}}) {
    if (!*c) continue;
    // A failure returns at once and keeps the child in its slot; if the runner fails to stop, the
    // server is not touched.
    if (auto r = process::stop_gracefully(**c, process::kStopGrace); !r) return fail(r.error());
    (*c)->close_pipes();
    c->reset();
    logs->reset();
  }
  return {};
}

}  // namespace morvalix::desktop::lifecycle
