/*
 * Runs the service pair on background threads and publishes its progress as a Status.
 * Runtime::start() hands launch() to a thread, which fills the slot with a Supervisor on first
 * use; Supervisor::start() then takes the backend through reuse, spawn, wait and runner. A second
 * thread calls poll() and turns a crash or another desktop's claim into a notice. Both hold
 * slot_mu for as long as they work on the pair, so a stop waits for them, while status_mu is held
 * only briefly and status() can answer during a start.
 */
#include "apps/desktop/src/lifecycle/supervisor/supervisor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "apps/desktop/src/lifecycle/ownership/ownership.h"
#include "apps/desktop/src/lifecycle/process/environment.h"

namespace morvalix::desktop::lifecycle {

namespace {

constexpr auto kWatchEvery = std::chrono::seconds(2);

// Unlike the function of the same name in local.cpp, this one needs a filled optional, so callers
// test it first.
bool ended(std::optional<process::Child>& c) {
  auto done = c->exited();
  return !done || *done;
}

// Serves both as the text of last-version and as the value compared with it. The version has to
// come first, because launch() takes the first word as updated_from.
std::string build_record() {
  const auto v = runtime::Version::current();
  return v.version + " " + v.commit;
}

Result<void> write_private(const std::filesystem::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(ErrSettingsWriteFailed);
  // The mode passed to open() applies only to a file it creates; fchmod covers one that was
  // already there. A short write counts as a failure.
  const bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close() is tested first so that the descriptor is closed even when the write failed.
  if (::close(fd) != 0 || !ok) return fail(ErrSettingsWriteFailed);
  return {};
}

}  // namespace

void write_json(json::Writer& w, const Status& s) {
  w.begin_object();
  w.member("phase", s.phase);
  w.key("error");
  // Absent values are written as null, so the object has the same keys in every state.
  s.error ? w.string(*s.error) : w.null();
  w.key("notice");
  s.notice ? w.string(*s.notice) : w.null();
  w.key("instance");
  if (s.instance) {
    runtime::write_json(w, *s.instance);
  } else {
    w.null();
  }
  w.key("app");
  runtime::write_json(w, s.app);
  w.member("updated", s.updated);
  w.member("updated_from", s.updated_from);
  w.end_object();
}

Result<void> Supervisor::start() {
  if (active) {
    backend.stop();
    active = false;
  }
  auto reused = backend.reuse();
  if (!reused) return fail(reused.error());
  // active stays false for a reused pair, which is why poll() and the stops that test it leave
  // that pair alone.
  if (*reused) return {};
  backend.on_phase("environment");
  auto env = process::environment::capture();
  if (!env) return fail(env.error());
  backend.env = std::move(*env);
  // Set before the first child exists, so a failure in any step below stops whatever had been
  // started.
  active = true;
  Result<void> r = backend.spawn();
  if (r) r = backend.wait();
  if (r) r = backend.runner();
  if (!r) {
    if (active) {
      backend.stop();
      active = false;
    }
    return fail(r.error());
  }
  return {};
}

std::optional<std::string> Supervisor::poll() {
  if (!active) return std::nullopt;
  // Asked before the crash check: a pair stopped by the desktop that took over would otherwise
  // look crashed and be started again.
  if (ownership::superseded(backend.instance.data_dir)) {
    backend.stop();
    active = false;
    return "superseded";
  }
  bool crashed = false;
  if (backend.server_child && ended(backend.server_child)) {
    crashed = true;
  } else if (backend.runner_child && ended(backend.runner_child)) {
    crashed = true;
  }
  if (!crashed) return std::nullopt;
  backend.stop();
  active = false;
  if (restarted) return "crashed";
  // Set before the attempt, so a restart that fails uses up the single try as well. start() does
  // not clear it.
  restarted = true;
  if (auto r = start(); !r) return r.error().message();
  return "restarted";
}

Runtime::Runtime(std::filesystem::path bin_dir) : parts_(std::make_shared<Parts>()) { parts_->bin_dir = std::move(bin_dir); }

void Runtime::phase(const std::string& name, std::optional<std::string> error) {
  std::lock_guard lock(parts_->status_mu);
  parts_->status.phase = name;
  parts_->status.error = std::move(error);
}

Status Runtime::status() const {
  std::lock_guard lock(parts_->status_mu);
  return parts_->status;
}

Runtime::Parts::~Parts() {
  // Every wait of a start or a restart sees the flag and gives up.
  stopping->store(true);
  // The stop request ends the watch's sleep early. No lock is held here, since the threads being
  // joined may still need the slot or the status.
  threads.request_stop();
  threads.join();
}

void Runtime::start() {
  if (parts_->stopping->load() || parts_->stopped_for_update.load()) return;
  if (parts_->launching.exchange(true)) return;
  phase("starting", std::nullopt);
  parts_->threads.start([p = parts_.get()](std::stop_token) {
    auto r = launch(*p);
    {
      std::lock_guard lock(p->status_mu);
      p->status.phase = r ? "ready" : "error";
      p->status.error = r ? std::nullopt : std::optional<std::string>(r.error().message());
    }
    // Cleared only after the result is stored, so whoever sees launching() turn false finds the
    // phase already at ready or error.
    p->launching.store(false);
  });
}

Result<void> Runtime::launch(Parts& parts) {
  auto instance = runtime::Instance::current();
  if (!instance) return fail(instance.error());
  std::lock_guard slot(parts.slot_mu);
  // Done once per runtime; later launches keep this supervisor and its restarted flag.
  if (!parts.slot) {
    std::string last;
    {
      std::ifstream in(instance->data_dir / "last-version", std::ios::binary);
      std::stringstream s;
      if (in) s << in.rdbuf();
      last = s.str();
    }
    {
      std::lock_guard lock(parts.status_mu);
      parts.status.instance = *instance;
      // With "1.4.0 ab12" on record and "1.5.0 cd34" running, updated is true and updated_from is
      // "1.4.0". Without a record, updated is true and updated_from is empty.
      parts.status.updated = last != build_record();
      std::istringstream words(last);
      std::string first;
      words >> first;
      parts.status.updated_from = first;
    }
    Local backend(*instance, parts.bin_dir);
    backend.stopping = parts.stopping;
    // A plain pointer: the backend lives in the parts' slot and is driven
    // only by the parts' own threads, which they join before they go.
    backend.on_phase = [p = &parts](const std::string& name) {
      std::lock_guard lock(p->status_mu);
      p->status.phase = name;
      p->status.error.reset();
    };
    parts.slot.emplace(std::move(backend));
  }
  auto& sup = *parts.slot;
  sup.backend.update_required = parts.update_required;
  if (auto r = sup.start(); !r) return r;
  std::error_code ec;
  std::filesystem::create_directories(instance->data_dir, ec);
  if (ec) return fail(ErrSettingsWriteFailed);
  // Reached only after a successful start, so after a failed one the old record stays and the next
  // run of the program still reports the update.
  return write_private(instance->data_dir / "last-version", build_record());
}

void Runtime::watch() {
  if (parts_->watching.exchange(true)) return;
  parts_->threads.start([p = parts_.get()](std::stop_token stop) {
    while (true) {
      {
        std::unique_lock lock(p->watch_mu);
        // The predicate is always false, so only the timeout or a stop request ends this wait.
        p->watch_cv.wait_for(lock, stop, kWatchEvery, [] { return false; });
        if (stop.stop_requested()) return;
      }
      // Skips the round during a launch instead of blocking on slot_mu until it is over.
      if (p->stopping->load() || p->stopped_for_update.load() || p->launching.load()) continue;
      std::lock_guard slot(p->slot_mu);
      if (!p->slot) continue;
      if (auto notice = p->slot->poll()) {
        std::lock_guard lock(p->status_mu);
        // A restart has moved the phase through environment, server and runner, so it is put back
        // here. The code of a failed restart appears in the notice, not in the error.
        p->status.phase = "ready";
        p->status.notice = std::move(notice);
      }
    }
  });
}

Result<void> Runtime::stop_for_update() {
  // Marked before the slot lock is requested, so no new start or watch round begins while this
  // call waits for a launch to let go of the slot.
  parts_->stopped_for_update.store(true);
  std::lock_guard slot(parts_->slot_mu);
  if (!parts_->slot) return fail(ErrRuntimeBusy);
  auto r = parts_->slot->backend.stop_for_update();
  if (!r) return r;
  parts_->slot->active = false;
  return {};
}

bool Runtime::stop() {
  // The flag is set before stop_active() asks for slot_mu: a launch holds that mutex while it
  // waits for the server, and the flag makes it give up instead of running to its time limit.
  if (parts_->stopping->exchange(true)) return false;
  stop_active();
  return true;
}

void Runtime::stop_active() { stop_active(*parts_); }

void Runtime::stop_active(Parts& parts) {
  std::lock_guard slot(parts.slot_mu);
  if (parts.slot && parts.slot->active) {
    parts.slot->backend.stop();
    parts.slot->active = false;
  }
}

void Runtime::stop_active_then(std::function<void()> done) {
  if (parts_->quitting.exchange(true)) return;
  parts_->threads.start([p = parts_.get(), done = std::move(done)](std::stop_token) {
    stop_active(*p);
    done();
  });
}

void Runtime::clear_notice() {
  std::lock_guard lock(parts_->status_mu);
  parts_->status.notice.reset();
}

void Runtime::acknowledge_update() {
  std::lock_guard lock(parts_->status_mu);
  // updated_from keeps its value, and later launches do not set the flag again once the slot is
  // filled.
  parts_->status.updated = false;
}

}  // namespace morvalix::desktop::lifecycle
