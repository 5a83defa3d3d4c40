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

bool ended(std::optional<process::Child>& c) {
  auto done = c->exited();
  return !done || *done;
}

std::string build_record() {
  const auto v = runtime::Version::current();
  return v.version + " " + v.commit;
}

Result<void> write_private(const std::filesystem::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(ErrSettingsWriteFailed);
  const bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (::close(fd) != 0 || !ok) return fail(ErrSettingsWriteFailed);
  return {};
}

}  // namespace

void write_json(json::Writer& w, const Status& s) {
  w.begin_object();
  w.member("phase", s.phase);
  w.key("error");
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
  if (*reused) return {};
  backend.on_phase("environment");
  auto env = process::environment::capture();
  if (!env) return fail(env.error());
  backend.env = std::move(*env);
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

void Runtime::start() {
  if (parts_->stopping->load()) return;
  if (parts_->launching.exchange(true)) return;
  phase("starting", std::nullopt);
  std::thread([self = *this]() mutable {
    auto r = self.launch();
    if (r) {
      self.phase("ready", std::nullopt);
    } else {
      self.phase("error", r.error().message());
    }
    self.parts_->launching.store(false);
  }).detach();
}

Result<void> Runtime::launch() {
  auto instance = runtime::Instance::current();
  if (!instance) return fail(instance.error());
  std::lock_guard slot(parts_->slot_mu);
  if (!parts_->slot) {
    std::string last;
    {
      std::ifstream in(instance->data_dir / "last-version", std::ios::binary);
      std::stringstream s;
      if (in) s << in.rdbuf();
      last = s.str();
    }
    {
      std::lock_guard lock(parts_->status_mu);
      parts_->status.instance = *instance;
      parts_->status.updated = last != build_record();
      std::istringstream words(last);
      std::string first;
      words >> first;
      parts_->status.updated_from = first;
    }
    Local backend(*instance, parts_->bin_dir);
    backend.stopping = parts_->stopping;
    // Weak: the slot lives in the parts, and a strong handle here would keep
    // them alive for ever.
    backend.on_phase = [weak = std::weak_ptr<Parts>(parts_)](const std::string& name) {
      if (auto parts = weak.lock()) {
        std::lock_guard lock(parts->status_mu);
        parts->status.phase = name;
        parts->status.error.reset();
      }
    };
    parts_->slot.emplace(std::move(backend));
  }
  auto& sup = *parts_->slot;
  sup.backend.update_required = parts_->update_required.load();
  if (auto r = sup.start(); !r) return r;
  std::error_code ec;
  std::filesystem::create_directories(instance->data_dir, ec);
  if (ec) return fail(ErrSettingsWriteFailed);
  return write_private(instance->data_dir / "last-version", build_record());
}

void Runtime::watch() {
  std::thread([self = *this] {
    while (true) {
      std::this_thread::sleep_for(kWatchEvery);
      if (self.parts_->stopping->load() || self.parts_->launching.load()) continue;
      std::lock_guard slot(self.parts_->slot_mu);
      if (!self.parts_->slot) continue;
      if (auto notice = self.parts_->slot->poll()) {
        std::lock_guard lock(self.parts_->status_mu);
        self.parts_->status.phase = "ready";
        self.parts_->status.notice = std::move(notice);
      }
    }
  }).detach();
}

Result<void> Runtime::stop_for_update() {
  parts_->stopping->store(true);
  std::lock_guard slot(parts_->slot_mu);
  if (!parts_->slot) return fail(ErrRuntimeBusy);
  auto r = parts_->slot->backend.stop_for_update();
  if (!r) return r;
  parts_->slot->active = false;
  return {};
}

bool Runtime::stop() {
  if (parts_->stopping->exchange(true)) return false;
  stop_active();
  return true;
}

void Runtime::stop_active() {
  std::lock_guard slot(parts_->slot_mu);
  if (parts_->slot && parts_->slot->active) {
    parts_->slot->backend.stop();
    parts_->slot->active = false;
  }
}

void Runtime::clear_notice() {
  std::lock_guard lock(parts_->status_mu);
  parts_->status.notice.reset();
}

void Runtime::acknowledge_update() {
  std::lock_guard lock(parts_->status_mu);
  parts_->status.updated = false;
}

}  // namespace morvalix::desktop::lifecycle
