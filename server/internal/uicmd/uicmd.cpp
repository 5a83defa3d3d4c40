/*
 * Relays an agent's UI requests to the desktop as events and tracks the terminals started that
 * way. Run reserves a table entry, emits its event and blocks in awaitStart; the desktop's reports
 * arrive through Update, which first takes a claim and then replaces the snapshot and raises its
 * version. Read notes the version, emits an event and blocks in awaitRead for a newer one. Events
 * go out with the mutex released, so Emit may itself lead to a call of Update. Expiry and claims
 * follow the clock in Options, while waiting follows the steady clock, so moving one does not move
 * the other.
 */
#include "server/internal/uicmd/uicmd.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/ids/ids.h"
#include "common/text/text.h"

namespace morvalix::uicmd {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// How often a waiter looks at its caller's context: a cancelled tool call
// has no way to wake the condition variable itself.
constexpr auto kCancelPoll = 50ms;

constexpr std::string_view kStatuses[] = {"starting", "running", "exited", "closed", "failed"};

bool known(std::string_view status) { return std::ranges::find(kStatuses, status) != std::end(kStatuses); }

bool blank(std::string_view s) { return text::trim_space(s).empty(); }

// `rel` cleaned lexically inside the project folder, links resolved: the
// absolute folder, or empty when it leaves the project or is no directory.
std::string inside(const std::string& root, const std::string& rel) {
  // Climbing paths are refused before the disk is touched: "sub/../sub" becomes "sub", while
  // "../x" keeps its leading "..".
  fs::path clean = fs::path(rel.empty() ? "." : rel).lexically_normal();
  const std::string c = clean.generic_string();
  if (c == ".." || c.starts_with("../")) return "";
  std::error_code ec;
  const fs::path base = fs::canonical(root, ec);
  if (ec) return "";
  // Resolving needs the folder to exist and follows links, so a link in the project that leads
  // outside gives a path starting with "../" below. The project folder itself gives "." and
  // passes.
  const fs::path target = fs::canonical(base / clean, ec);
  if (ec) return "";
  const std::string up = target.lexically_relative(base).generic_string();
  if (up.empty() || up == ".." || up.starts_with("../")) return "";
  if (!fs::is_directory(target, ec)) return "";
  return target.string();
}

}  // namespace

// ---- records ----

void write_json(json::Writer& w, const Event& e) {
  w.begin_object();
  w.member("project_id", e.project_id);
  w.member("request_id", e.request_id);
  w.member("expires_at", timefmt::rfc3339_nano(e.expires_at));
  w.member("command", e.run.command);
  auto opt = [&](const char* key, const std::string& v) {
    if (!v.empty()) w.member(key, v);
  };
  opt("name", e.run.name);
  opt("cwd", e.run.cwd);
  opt("provider", e.run.provider);
  opt("model", e.run.model);
  opt("effort", e.run.effort);
  opt("prompt", e.run.prompt);
  w.member("screen", e.open.screen);
  opt("target", e.open.target);
  w.end_object();
}

void write_json(json::Writer& w, const Snapshot& s) {
  w.begin_object();
  w.member("status", s.status);
  if (s.exit_code) w.member("exit_code", *s.exit_code);
  w.member("tail", s.tail);
  w.end_object();
}

void write_json(json::Writer& w, const Started& s) {
  w.begin_object().member("request_id", s.request_id).member("status", s.status).end_object();
}

bool ValidRunInput(const RunInput& in) {
  if (in.command.size() > kMaxCommand || in.name.size() > kMaxName) return false;
  if (in.command.find('\0') != std::string::npos || in.prompt.find('\0') != std::string::npos) return false;
  // A provider makes the command optional. Without one this is a plain shell command, which must
  // not be blank and may not carry the members meant for an agent.
  if (!in.provider.empty()) return true;
  return !blank(in.command) && in.model.empty() && in.effort.empty() && in.prompt.empty();
}

// Works in two passes: the first copies the text without escapes and controls, the second trims
// from the front, by lines and then by bytes, so the newest output survives. Cleaning comes first
// so that removed bytes do not count towards the limits.
std::string Tail(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // An ESC that is the last byte starts no sequence here; it reaches the control check below and
    // is dropped there.
    if (c == 0x1b && i + 1 < s.size()) {
      const char k = s[i + 1];
      std::size_t j = i + 2;
      // Parameter bytes, intermediate bytes, then one final byte: for ESC "[1;31mred" the skip
      // ends after the "m" and "red" is kept.
      if (k == '[') {
        while (j < s.size() && s[j] >= 0x30 && s[j] <= 0x3f) ++j;
        while (j < s.size() && s[j] >= 0x20 && s[j] <= 0x2f) ++j;
        if (j < s.size() && s[j] >= 0x40 && s[j] <= 0x7e) ++j;
        i = j;
        continue;
      }
      if (k == ']' || k == 'P' || k == 'X' || k == '^' || k == '_') {
        // A string up to ESC "\" (and, for OSC, BEL).
        while (j < s.size()) {
          if (k == ']' && s[j] == '\a') {
            ++j;
            break;
          }
          if (s[j] == 0x1b && j + 1 < s.size() && s[j + 1] == '\\') {
            j += 2;
            break;
          }
          ++j;
        }
        // When no terminator was found, j is at the end and the rest of the input goes with the
        // string.
        i = j;
        continue;
      }
      if (k >= 0x40 && k <= 0x5f) {
        i += 2;
        continue;
      }
    }
    if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      ++i;
      continue;
    }
    const auto r = text::decode_rune(s, i);
    // Bytes that do not decode become U+FFFD, so the output stays valid UTF-8 whatever the
    // terminal printed.
    const char32_t cp = r.valid ? r.cp : U'\uFFFD';
    if ((cp < 32 && cp != '\n' && cp != '\t') || (cp >= 127 && cp <= 159)) {
      i += r.len;
      continue;
    }
    text::append_utf8(out, cp);
    i += r.len;
  }
  // The last kTailLines lines (a final line feed ends the last one).
  std::size_t lines = 0, start = out.size();
  for (std::size_t i = out.size(); i > 0; --i) {
    if (out[i - 1] != '\n' || i == out.size()) continue;
    if (++lines == kTailLines) {
      start = i;
      break;
    }
  }
  if (lines == kTailLines) out.erase(0, start);
  if (out.size() > kTailBytes) {
    // Moving past continuation bytes keeps the result from starting inside a character, at the
    // price of a few bytes below the limit.
    std::size_t cut = out.size() - kTailBytes;
    while (cut < out.size() && (static_cast<unsigned char>(out[cut]) & 0xc0) == 0x80) ++cut;
    out.erase(0, cut);
  }
  return out;
}

// ---- service ----

Service::Service(Options o) : opts_(std::move(o)) {
  if (opts_.StartTimeout <= 0ms) opts_.StartTimeout = kDefaultStartTimeout;
  if (opts_.TTL <= 0ms) opts_.TTL = kDefaultTTL;
  if (!opts_.Now) opts_.Now = [] { return timefmt::now(); };
}

Result<void> Service::emit(Event e) {
  if (!opts_.Emit) return fail(Error(ErrUnavailable));
  return opts_.Emit(e);
}

Result<void> Service::Open(const Context& ctx, const Owner& owner, const OpenInput& in) {
  if (auto e = ctx.err()) return fail(*e);
  if (owner.ProjectID.empty() || owner.ThreadID.empty() || in.target.size() > kMaxTarget ||
      std::ranges::find(Screens, in.screen) == std::end(Screens)) {
    return fail(Error(ErrInvalid));
  }
  // The id is not stored in the table: Open is finished once Emit succeeds, and a report under
  // this id would find nothing.
  Event e{"ui.open", owner.ProjectID, ids::newID(), opts_.Now() + kEventLife, {}, in};
  return emit(std::move(e));
}

// Checks the whole request and resolves its folder before Run reserves an entry, so refused input
// takes no slot. A project missing from the list counts as invalid input too.
Result<std::string> Service::workingDir(const Context& ctx, const Owner& owner, const RunInput& in) {
  if (owner.ProjectID.empty() || owner.ThreadID.empty() || owner.RunID.empty() || !ValidRunInput(in) ||
      in.cwd.starts_with("/")) {
    return fail(Error(ErrInvalid));
  }
  if (!opts_.Projects) return fail(Error(ErrUnavailable));
  auto projects = opts_.Projects->Projects(ctx);
  if (!projects) return fail(projects.error());
  for (const auto& p : *projects) {
    if (p.id != owner.ProjectID) continue;
    std::string dir = inside(p.path, in.cwd);
    if (dir.empty()) return fail(Error(ErrInvalid));
    return dir;
  }
  return fail(Error(ErrInvalid));
}

// Called by reserve, state and Update, so expired entries go when the table is next used and no
// timer is needed. Waiters are woken because one of them may be waiting on an entry just removed.
void Service::prune() {
  const auto now = opts_.Now();
  bool removed = false;
  for (auto it = requests_.begin(); it != requests_.end();) {
    if (it->second.expires <= now) {
      it = requests_.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  if (removed) changed_.notify_all();
}

// Drops the finished request that expires soonest, so a starting or running terminal never loses
// its entry to a new one. False means that nothing could be dropped.
bool Service::evictFinished() {
  auto pick = requests_.end();
  for (auto it = requests_.begin(); it != requests_.end(); ++it) {
    const auto& st = it->second.snapshot.status;
    if (st == "running" || st == "starting") continue;
    if (pick == requests_.end() || it->second.expires < pick->second.expires) pick = it;
  }
  if (pick == requests_.end()) return false;
  requests_.erase(pick);
  changed_.notify_all();
  return true;
}

Result<std::string> Service::reserve(const Owner& owner) {
  std::lock_guard lock(mu_);
  prune();
  if (requests_.size() >= kMaxRequests && !evictFinished()) return fail(Error(ErrBusy));
  const auto now = opts_.Now();
  std::string id = ids::newID();
  Request r;
  r.owner = owner;
  r.expires = now + opts_.TTL;
  // Two limits on the same clock: claimUntil ends the desktop's chance to take the request,
  // expires ends the entry itself. With the defaults these are 10 seconds and 30 minutes from now.
  r.claimUntil = now + opts_.StartTimeout;
  requests_.emplace(id, std::move(r));
  return id;
}

void Service::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  if (requests_.erase(id) > 0) changed_.notify_all();
}

// Hands out a copy, which stays usable after the mutex is released. A request of another project
// or thread looks just like a missing one; RunID is not compared, so a later run of the same
// thread can still read the terminal.
Result<Service::State> Service::state(const std::string& id, const Owner& owner) {
  prune();
  auto it = requests_.find(id);
  if (it == requests_.end() || it->second.owner.ProjectID != owner.ProjectID ||
      it->second.owner.ThreadID != owner.ThreadID) {
    return fail(Error(ErrNotFound));
  }
  return State{it->second.snapshot, it->second.version};
}

// Sleeps for at most kCancelPoll and returns true even if nothing changed, so callers must loop
// and look at the state and the context again. False can also mean that the context's own deadline
// came before `until`, which is why callers check the context before reporting a timeout.
bool Service::wait(std::unique_lock<std::mutex>& lock, const Context& ctx, Deadline until) {
  auto limit = until;
  if (auto d = ctx.deadline()) limit = std::min(limit, *d);
  const auto now = SteadyClock::now();
  if (now >= limit) return false;
  changed_.wait_until(lock, std::min(limit, now + kCancelPoll));
  return true;
}

Result<Started> Service::Run(const Context& ctx, const Owner& owner, const RunInput& in) {
  if (auto e = ctx.err()) return fail(*e);
  auto dir = workingDir(ctx, owner, in);
  if (!dir) return fail(dir.error());
  auto id = reserve(owner);
  if (!id) return fail(id.error());
  timefmt::Time claim_until;
  {
    std::lock_guard lock(mu_);
    claim_until = requests_.at(*id).claimUntil;
  }
  // The event expires at claimUntil, the same moment from which Update refuses the claim.
  Event e{"ui.terminal_run", owner.ProjectID, *id, claim_until, in, {}};
  e.run.cwd = *dir;
  // Looking up the project may have taken a while, so the context is checked again; a call
  // cancelled by now sends no event and gives its entry back.
  Result<void> sent = ctx.done() ? Result<void>(fail(*ctx.err())) : emit(std::move(e));
  if (!sent) {
    remove(*id);
    return fail(sent.error());
  }
  if (auto started = awaitStart(ctx, *id, owner); !started) {
    // Frees the slot at once instead of holding it for the TTL; a late report then gets
    // ErrNotFound.
    remove(*id);
    return fail(started.error());
  }
  return Started{*id, "started"};
}

// A claim leaves the status at "starting", so it does not end the wait. A report of "exited" does
// count as a start, since a short command may be over before "running" is ever reported.
Result<void> Service::awaitStart(const Context& ctx, const std::string& id, const Owner& owner) {
  const Deadline until = SteadyClock::now() + opts_.StartTimeout;
  std::unique_lock lock(mu_);
  for (;;) {
    auto st = state(id, owner);
    if (!st) return fail(st.error());
    const auto& status = st->snapshot.status;
    if (status == "failed" || status == "closed") return fail(Error(ErrStart));
    if (status != "starting") return {};
    if (auto e = ctx.err()) return fail(*e);
    if (!wait(lock, ctx, until)) {
      if (auto e = ctx.err()) return fail(*e);
      return fail(Error(ErrUnavailable));
    }
  }
}

Result<Snapshot> Service::Read(const Context& ctx, const Owner& owner, const ReadInput& in) {
  if (auto e = ctx.err()) return fail(*e);
  if (in.request_id.empty() || in.wait_seconds < 0 || in.wait_seconds > kMaxWaitSeconds) {
    return fail(Error(ErrInvalid));
  }
  std::uint64_t base = 0;
  {
    std::lock_guard lock(mu_);
    auto st = state(in.request_id, owner);
    if (!st) return fail(st.error());
    if (st->snapshot.status == "exited" || st->snapshot.status == "closed") return st->snapshot;
    // Must be taken before the event goes out. A report arriving during emit then counts as newer
    // than base; taken afterwards, base would include that report and the read would wait for
    // another.
    base = st->version;
  }
  Event e{"ui.terminal_read", owner.ProjectID, in.request_id, opts_.Now() + kEventLife, {}, {}};
  if (auto sent = emit(std::move(e)); !sent) return fail(sent.error());
  return awaitRead(ctx, in.request_id, owner, base, std::chrono::seconds(in.wait_seconds), true);
}

// Two limits run side by side: timer is the wait the caller asked for, deadline the time the
// desktop has to answer at all. A live terminal's snapshot is returned only once the timer is over
// and the version is above base, while an exit or a close returns at once. A zero wait starts with
// the timer over, so the first newer report is the answer.
Result<Snapshot> Service::awaitRead(const Context& ctx, const std::string& id, const Owner& owner,
                                    std::uint64_t base, std::chrono::seconds wait_for, bool fresh_allowed) {
  std::optional<Deadline> deadline = SteadyClock::now() + opts_.StartTimeout;
  Deadline timer = SteadyClock::now() + wait_for;
  bool timer_done = wait_for.count() == 0;
  std::unique_lock lock(mu_);
  for (;;) {
    auto st = state(id, owner);
    if (!st) return fail(st.error());
    const auto& status = st->snapshot.status;
    if (status == "closed" || status == "exited") return st->snapshot;
    if (status == "failed") return fail(Error(ErrStart));
    const bool grown = st->version > base;
    if (timer_done && grown) return st->snapshot;
    if (auto e = ctx.err()) return fail(*e);
    Deadline until = timer_done ? Deadline::max() : timer;
    if (deadline) until = std::min(until, *deadline);
    if (until == Deadline::max()) until = SteadyClock::now() + opts_.StartTimeout;
    if (wait(lock, ctx, until)) continue;
    if (auto e = ctx.err()) return fail(*e);
    const auto now = SteadyClock::now();
    if (!timer_done && now >= timer) {
      timer_done = true;
      if (grown && fresh_allowed) {
        // The wait is over: ask the desktop once more so the answer is the
        // terminal as it stands now, not as it was at the last report.
        lock.unlock();
        Event e{"ui.terminal_read", owner.ProjectID, id, opts_.Now() + kEventLife, {}, {}};
        if (auto sent = emit(std::move(e)); !sent) return fail(sent.error());
        // The new round takes the current version as its base, has no wait and may not refresh
        // again, so this recurses at most once. The version comes from the copy in st, which is
        // still valid after the unlock.
        return awaitRead(ctx, id, owner, st->version, std::chrono::seconds(0), false);
      }
      continue;
    }
    // Silence for StartTimeout fails the read even if the caller allowed a longer wait. After a
    // newer report the limit is dropped: with the default 10 seconds, a wait of 60 and a report at
    // second 2, the loop goes on to second 60.
    if (deadline && now >= *deadline) {
      if (!grown) return fail(Error(ErrUnavailable));
      deadline.reset();
    }
  }
}

// Enforces the order of reports: one claim with "starting", then any number of "running", then an
// end. After "exited" only "closed" is accepted, and after "closed" or "failed" nothing is. An
// exit code may come only with "exited".
Result<void> Service::Update(const std::string& request_id, const uicmd::Update& report) {
  if (!known(report.status) || report.project_id.empty() || (report.exit_code && report.status != "exited")) {
    return fail(Error(ErrInvalid));
  }
  std::lock_guard lock(mu_);
  prune();
  auto it = requests_.find(request_id);
  if (it == requests_.end() || it->second.owner.ProjectID != report.project_id) return fail(Error(ErrNotFound));
  Request& r = it->second;
  if (report.status == "starting") {
    if (opts_.Now() >= r.claimUntil) return fail(Error(ErrNotFound));
    if (r.claimed || r.snapshot.status != "starting") return fail(Error(ErrConflict));
    // Changes neither the snapshot nor the version, so there is nothing to wake a waiter for.
    r.claimed = true;
    return {};
  }
  const auto& now = r.snapshot.status;
  if (!r.claimed || now == "closed" || now == "failed" || (now == "exited" && report.status != "closed")) {
    return fail(Error(ErrConflict));
  }
  // The report replaces the snapshot as a whole: tails are not joined, and a close after an exit
  // leaves no exit code. The version rises even for an equal report, which is how awaitRead
  // recognises an answer.
  r.snapshot = Snapshot{report.status, report.exit_code, Tail(report.tail)};
  ++r.version;
  changed_.notify_all();
  return {};
}

}  // namespace morvalix::uicmd
