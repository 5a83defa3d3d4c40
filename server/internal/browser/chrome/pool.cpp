/*
 * Keeps one browser process per project and hands out counted handles to it. Pool::Open finds or
 * creates the project's slot, starts a process there if none is alive, and returns a Handle that
 * shares its connection. Handle::Close gives the use back, and the background sweep stops a
 * process that has had no users for the idle time. The pool's mu_ guards the table and closed_,
 * while a slot's own mutex guards its process and counters. Open takes mu_ while it holds a slot's
 * mutex, so no code may lock a slot while holding mu_.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/log/log.h"
#include "server/internal/browser/chrome/chrome.h"
#include "server/internal/browser/chrome/launch.h"

namespace morvalix::browser::chrome {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxProjectID = 100;

// A project id becomes a folder name: nothing that could leave the folder.
bool valid_project(const std::string& id) {
  if (id.empty() || id.size() > kMaxProjectID) return false;
  // A dot is refused too, which rules out "." and ".." as names, and so is a NUL byte, which would
  // cut the name short in c_str().
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// "profiles/<project>" under the root, 0700, never reached through a link.
Result<std::filesystem::path> profile_dir(const std::filesystem::path& root, const std::string& project) {
  const auto profiles = root / "profiles";
  if (auto r = fs::mkdir_all(profiles, 0700); !r) return fail(r.error().wrap("browser profile"));
  fs::Fd dir(::open(profiles.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!dir) return fail(errno_error("browser profile: open " + profiles.string(), errno));
  // EEXIST is the usual answer from the second start on. It says nothing about what the entry is;
  // the O_DIRECTORY open below turns down what is not a folder.
  if (::mkdirat(dir.get(), project.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(errno_error("browser profile: mkdir " + project, errno));
  }
  auto opened = fs::open_beneath(dir.get(), project, O_DIRECTORY | O_RDONLY);
  if (!opened) return fail(opened.error().wrap("browser profile"));
  // The umask can narrow the mode given to mkdirat, and an existing folder keeps its old mode, so
  // the mode is set again here.
  if (::fchmod(opened->get(), 0700) != 0) return fail(errno_error("browser profile: chmod " + project, errno));
  return profiles / project;
}

// How often the background task looks: a quarter of the idle limit, so a
// process stops within 1.25 idle periods, but at least every 30 s.
std::chrono::milliseconds sweep_interval(std::chrono::milliseconds idle) {
  // An idle limit of 1 s gives 250 ms and one of 10 min gives 30 s; the 10 ms floor keeps a tiny
  // limit from making the task spin.
  return std::clamp<std::chrono::milliseconds>(idle / 4, 10ms, 30s);
}

}  // namespace

// Shared by the pool's table and the open handles, so a handle can still be closed after the pool
// is gone. A stopped process only empties proc; the slot stays for the next start.
struct Handle::Slot {
  std::mutex mu;
  std::unique_ptr<Process> proc;
  int users = 0;
  Clock::time_point last_used{};
};

Handle::Handle(std::shared_ptr<Slot> slot, std::shared_ptr<cdp::Connection> conn, pid_t pid)
    : slot_(std::move(slot)), conn_(std::move(conn)), pid_(pid) {}

Handle& Handle::operator=(Handle&& o) noexcept {
  if (this != &o) {
    // Gives up the use held so far, or its slot would count a user that never leaves.
    Close();
    slot_ = std::move(o.slot_);
    conn_ = std::move(o.conn_);
    pid_ = o.pid_;
  }
  return *this;
}

Handle::~Handle() { Close(); }

void Handle::Close() {
  if (!slot_) return;
  {
    std::lock_guard lock(slot_->mu);
    --slot_->users;
    // The idle time runs from the last close, not from the open.
    slot_->last_used = Clock::now();
  }
  slot_.reset();
}

Pool::Pool(const Context& ctx, Installation install, PoolOptions opts)
    : ctx_(ctx), install_(std::move(install)), opts_(std::move(opts)) {
  sweeper_ = std::jthread([this](std::stop_token stop) {
    while (SleepFor(ctx_, stop, sweep_interval(opts_.idle))) sweep();
  });
}

Pool::~Pool() { Close(); }

Result<Handle> Pool::Open(const Context& ctx, const std::string& project) {
  if (!valid_project(project)) return fail(Error(ErrInvalidRequest).wrap("browser pool: project id"));
  if (auto e = ctx.err()) return fail(e->wrap("browser pool"));
  std::shared_ptr<Handle::Slot> slot;
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(Error(ErrPoolClosed));
    auto& s = slots_[project];
    if (!s) s = std::make_shared<Handle::Slot>();
    slot = s;
  }
  // Held through the launch: a second Open for the same project waits and then shares the process,
  // while other projects are not held up.
  std::lock_guard lock(slot->mu);
  if (slot->proc && !slot->proc->Alive()) {
    log::warn("browser ended unexpectedly", {{"project", project}, {"pid", slot->proc->Pid()}});
    // The user count stays, as handles to the dead process are still counted here until they
    // close.
    slot->proc.reset();
  }
  if (!slot->proc) {
    auto exe = install_.Find();
    if (exe.empty()) return fail(Error(ErrChromeMissing));
    auto dir = profile_dir(install_.Root(), project);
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
  // Taken once, so a handle closed during the loop gives a negative age and its process is kept.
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
  // Done without mu_, because sweep takes that lock and a join under it could wait forever.
  sweeper_.request_stop();
  if (sweeper_.joinable()) sweeper_.join();
  std::vector<std::shared_ptr<Handle::Slot>> slots;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, s] : slots_) slots.push_back(s);
  }
  for (auto& s : slots) {
    // Waits for a launch under way in this slot before the process is dropped.
    std::lock_guard lock(s->mu);
    s->proc.reset();
  }
}

}  // namespace morvalix::browser::chrome
