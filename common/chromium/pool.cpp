/*
 * Keeps one browser process per project, started by the first Open and stopped once it has gone
 * unused for the idle limit. Open finds the project's slot under the table lock, then starts or
 * reuses the process under the slot's own lock and returns a Handle that counts as a user. Closing
 * the handle lowers the count and stamps the time that the background sweep checks. Open takes the
 * table lock while holding a slot's, so a slot must never be waited for with the table locked.
 */
#include <algorithm>

#include "common/chromium/chrome.h"
#include "common/chromium/launch.h"
#include "common/log/log.h"
#include "common/threads/threads.h"

namespace morvalix::chromium::chrome {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How often the background task looks: a quarter of the idle limit, so a
// process stops within 1.25 idle periods, but at least every 30 s.
std::chrono::milliseconds sweep_interval(std::chrono::milliseconds idle) {
  // An idle limit of 60 s gives 15 s; one of 10 minutes gives 150 s, cut to 30 s.
  return std::clamp<std::chrono::milliseconds>(idle / 4, 10ms, 30s);
}

}  // namespace

struct Handle::Slot {
  // Held through a whole process start, so a second Open for the same project waits and then
  // shares the result.
  std::mutex mu;
  std::unique_ptr<Process> proc;
  int users = 0;
  Clock::time_point last_used{};
};

Handle::Handle(std::shared_ptr<Slot> slot, std::shared_ptr<cdp::Connection> conn, pid_t pid)
    : slot_(std::move(slot)), conn_(std::move(conn)), pid_(pid) {}

Handle& Handle::operator=(Handle&& o) noexcept {
  if (this != &o) {
    // The old slot is released first, or its user count would stay up and its process would never
    // count as idle.
    Close();
    slot_ = std::move(o.slot_);
    conn_ = std::move(o.conn_);
    pid_ = o.pid_;
  }
  return *this;
}

Handle::~Handle() { Close(); }

void Handle::Close() {
  // The slot is empty after a first Close, so a second one cannot lower the count twice.
  if (!slot_) return;
  {
    std::lock_guard lock(slot_->mu);
    --slot_->users;
    slot_->last_used = Clock::now();
  }
  slot_.reset();
}

Pool::Pool(const Context& ctx, Installation install, ProfileRule profile, PoolOptions opts)
    : ctx_(ctx), install_(std::move(install)), profile_(std::move(profile)), opts_(std::move(opts)) {}

Pool::~Pool() { Close(); }

Result<Handle> Pool::Open(const Context& ctx, const std::string& project) {
  if (auto e = ctx.err()) return fail(e->wrap("browser pool"));
  std::shared_ptr<Handle::Slot> slot;
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(Error(ErrPoolClosed));
    // Most servers never open a browser: the sweeper comes with the first.
    if (!sweeper_.joinable()) {
      sweeper_ = std::jthread([this](std::stop_token stop) {
        threads::name_this_thread("browser-sweep");
        while (SleepFor(ctx_, stop, sweep_interval(opts_.idle))) sweep();
      });
    }
    auto& s = slots_[project];
    if (!s) s = std::make_shared<Handle::Slot>();
    slot = s;
  }
  // The table lock is free by now, so a slow start holds up only its own project.
  std::lock_guard lock(slot->mu);
  if (slot->proc && !slot->proc->Alive()) {
    log::warn("browser ended unexpectedly", {{"project", project}, {"pid", slot->proc->Pid()}});
    slot->proc.reset();
  }
  if (!slot->proc) {
    auto exe = install_.Find();
    if (exe.empty()) return fail(Error(ErrChromeMissing));
    auto dir = profile_(project);
    if (!dir) return fail(dir.error());
    auto started = Launch(ctx, exe, *dir, false, opts_.launch);
    if (!started) return fail(started.error().wrap("browser pool"));
    slot->proc = std::move(*started);
  }
  {
    // Close may have passed this slot while the process started.
    std::lock_guard table(mu_);
    if (closed_) {
      slot->proc.reset();
      return fail(Error(ErrPoolClosed));
    }
  }
  ++slot->users;
  slot->last_used = Clock::now();
  return Handle(slot, slot->proc->SharedConn(), slot->proc->Pid());
}

void Pool::sweep() {
  std::vector<std::pair<std::string, std::shared_ptr<Handle::Slot>>> slots;
  {
    std::lock_guard lock(mu_);
    slots.assign(slots_.begin(), slots_.end());
  }
  const auto now = Clock::now();
  for (auto& [project, slot] : slots) {
    // A slot whose process is starting is looked at next time.
    std::unique_lock lock(slot->mu, std::try_to_lock);
    if (!lock || !slot->proc) continue;
    if (!slot->proc->Alive()) {
      log::warn("browser ended unexpectedly", {{"project", project}, {"pid", slot->proc->Pid()}});
      slot->proc.reset();
    } else if (slot->users == 0 && now - slot->last_used >= opts_.idle) {
      log::info("browser idle stop", {{"project", project}, {"pid", slot->proc->Pid()}});
      slot->proc.reset();
    }
  }
}

void Pool::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  sweeper_.request_stop();
  // Joined without the table lock, because a sweep in progress may need it to finish.
  if (sweeper_.joinable()) sweeper_.join();
  std::vector<std::shared_ptr<Handle::Slot>> slots;
  {
    std::lock_guard lock(mu_);
    // Copied out so that the slots can be locked after the table is released, in keeping with the
    // order in Open.
    for (auto& [id, s] : slots_) slots.push_back(s);
  }
  for (auto& s : slots) {
    std::lock_guard lock(s->mu);
    s->proc.reset();
  }
}

}  // namespace morvalix::chromium::chrome
