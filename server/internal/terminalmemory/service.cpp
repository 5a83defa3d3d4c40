/*
 * Follows CLI sessions and turns what was said in them into memory jobs. A session enters through
 * a hook's note or through discovery and gets a due time; a pass reads each due log from its saved
 * cursor, cuts the messages into windows, hands each window to the store with its end offset and
 * then runs the extraction. Jobs the store reports as ready are run again at the end of a pass.
 * The due times and the wake flag have a lock each, so notes may come from other threads, but
 * lastDiscovery_ has none, so passes must not overlap.
 */
#include "server/internal/terminalmemory/service.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "server/internal/memory/safety/safety.h"

namespace morvalix::terminalmemory {

namespace {

// The longest single sleep in wait(). Nothing here signals the condition variable when a context
// is cancelled, so cancellation is noticed by polling.
constexpr auto kPoll = std::chrono::milliseconds(50);

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return text::lower_hex(digest, len);
}

timefmt::Time fromSeconds(std::int64_t s) { return timefmt::Time(std::chrono::seconds(s)); }


}  // namespace

// The id joins the session, the window's byte range and a hash of the redacted turns, so reading
// the same window again gives the same id. Session abcdefgh from 0 to 46 becomes
// "terminal:abcdefgh:0:46:" and the hash. Redaction has to come before the hash, since id and
// stored turns must describe the same text.
store::MemoryCapture captureJob(const Window& w, const store::TerminalTranscript& t) {
  store::MemoryCapture job;
  job.kind = std::string(store::kCaptureTerminal);
  job.source_id = t.session_id;
  job.project_id = t.project_id;
  job.provider = t.cli;
  job.project_name = t.project_name;
  job.project_path = t.project_path;
  json::Writer jw;
  jw.begin_array();
  for (const auto& turn : w.turns) {
    store::RunText r = turn;
    r.user = memory::safety::Redact(turn.user);
    r.assistant = memory::safety::Redact(turn.assistant);
    store::write_json(jw, r);
    job.turns.push_back(std::move(r));
  }
  jw.end_array();
  job.id = "terminal:" + t.session_id + ":" + std::to_string(w.start) + ":" + std::to_string(w.end) + ":" +
           sha256Hex(jw.str());
  return job;
}

// The first match in list order wins, so the order decides between nested projects. The result
// points into the caller's vector and is valid only while that vector is unchanged; null means no
// project holds the folder.
const store::Project* projectOf(const std::vector<store::Project>& projects, const std::string& cwd) {
  for (const auto& p : projects) {
    if (p.kind == "drafts" || p.path.empty()) continue;
    if (inside(p.path, cwd)) return &p;
  }
  return nullptr;
}

Service::Service(Options o) : opts_(std::move(o)) {
  if (!opts_.now) opts_.now = timefmt::now;
  sources_ = sources(opts_.home, opts_.data_home);
}

// The service keeps plain pointers to the store and the suggester, so both must outlive it.
// Without HOME there are no sources: each note is refused and discovery finds nothing.
std::unique_ptr<Service> New(Store& store, Suggester& suggest, Periods periods) {
  Options o;
  o.store = &store;
  o.suggest = &suggest;
  o.tick = periods.tick;
  o.discovery = periods.discovery;
  o.settle = periods.settle;
  const char* home = std::getenv("HOME");
  const char* data = std::getenv("XDG_DATA_HOME");
  o.home = home ? home : "";
  o.data_home = data ? data : "";
  return std::make_unique<Service>(std::move(o));
}

Result<void> Service::Notify(const Context& ctx, const Note& n) {
  auto it = sources_.find(n.cli);
  if (it == sources_.end() || !it->second->Valid(n.path, n.session_id)) return fail(Error(ErrTranscript));
  store::TerminalTranscript t;
  t.session_id = n.session_id;
  t.project_id = n.project_id;
  t.cli = n.cli;
  // OpenCode's path may come with "." elements or a trailing separator; the
  // others are clean already.
  t.path = clean(n.path);
  // A log that is a link or a FIFO is refused here, answered at once; one
  // not written yet is followed and read once it exists.
  if (auto info = stat(t); !info && !(info.error().code() == ENOENT)) return fail(info.error());
  t.seen_at = opts_.now();
  t.ended = n.event == "SessionEnd";
  // The session is tracked before it is scheduled, because runDue reads only sessions that the
  // store lists.
  if (auto r = opts_.store->Track(ctx, t); !r) return fail(r.error());
  // These two events make the log due at once. After others it waits for the settle time: if that
  // is two minutes, a note at 10:00 is due at 10:02.
  const bool now = n.event == "SessionEnd" || n.event == "PreCompact";
  schedule(t.session_id, now ? t.seen_at : t.seen_at + opts_.settle);
  return {};
}

// The earlier time wins: an entry due at 10:05 moves to 10:02, but not the other way round. The
// two locks are taken one after the other and not nested, so they impose no lock order.
void Service::schedule(const std::string& session_id, timefmt::Time at) {
  {
    std::lock_guard lock(mu_);
    auto [it, added] = due_.try_emplace(session_id, at);
    if (!added && at < it->second) it->second = at;
  }
  std::lock_guard lock(wake_mu_);
  woken_ = true;
  wake_cv_.notify_all();
}

bool Service::Due(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  return due_.contains(session_id);
}

bool Service::wait(const Context& ctx, std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(wake_mu_);
  while (!woken_ && !ctx.done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    wake_cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(kPoll, until - now));
  }
  // The flag is cleared only here, so a wake that arrives while a pass is running is still seen by
  // the next wait.
  woken_ = false;
  return !ctx.done();
}

void Service::Run(const Context& ctx) {
  auto next_tick = std::chrono::steady_clock::now() + opts_.tick;
  while (!ctx.done()) {
    Pass(ctx);
    if (!wait(ctx, next_tick)) return;
    // An early wake runs a pass without moving the tick. The next tick counts from now, so a long
    // pass is not followed by a burst of overdue ones. A due time does not end the wait by itself;
    // such a session is read by the first pass after it.
    if (std::chrono::steady_clock::now() >= next_tick) next_tick = std::chrono::steady_clock::now() + opts_.tick;
  }
}

void Service::Pass(const Context& ctx) {
  const auto now = opts_.now();
  // Discovery and sweep come before runDue, so a session they schedule for now is read in the same
  // pass. The zero time makes the first pass discover at once.
  if (lastDiscovery_ == timefmt::Time{} || now - lastDiscovery_ >= opts_.discovery) {
    discover(ctx);
    sweep(ctx);
    lastDiscovery_ = now;
  }
  runDue(ctx);
}

void Service::discover(const Context& ctx) {
  auto settings = opts_.store->MemorySettings(ctx);
  if (!settings || !settings->auto_) return;
  auto projects = opts_.store->Projects(ctx);
  if (!projects) return;
  auto followed = opts_.store->Transcripts(ctx);
  if (!followed) return;
  const auto now = opts_.now();
  const auto since = now - kLookBack;
  for (const auto& [cli, src] : sources_) {
    for (const auto& f : src->Sessions(since)) {
      const bool known = std::any_of(followed->begin(), followed->end(),
                                     [&](const store::TerminalTranscript& t) { return t.session_id == f.id; });
      // Sessions already followed are left to sweep, which compares their size with the cursor.
      if (known) continue;
      const store::Project* p = projectOf(*projects, f.cwd);
      if (!p) continue;
      store::TerminalTranscript t;
      t.session_id = f.id;
      t.project_id = p->id;
      t.cli = cli;
      t.path = f.path;
      t.seen_at = f.mod_time;
      if (auto r = opts_.store->Track(ctx, t); !r) {
        log::warn("terminal memory discover", {{"cli", cli}, {"err", r.error()}});
        return;
      }
      schedule(f.id, now);
    }
  }
}

void Service::sweep(const Context& ctx) {
  auto followed = opts_.store->Transcripts(ctx);
  if (!followed) {
    log::warn("terminal transcripts", {{"err", followed.error()}});
    return;
  }
  for (const auto& t : *followed) {
    auto info = stat(t);
    // Tests for any difference, not only growth: a log cut from 800 to 500 bytes must be read
    // again too. This catches changes that no hook reported.
    if (info && info->size != t.cursor) schedule(t.session_id, opts_.now());
  }
}

void Service::runDue(const Context& ctx) {
  std::size_t pending = 0;
  {
    std::lock_guard lock(mu_);
    pending = due_.size();
  }
  if (pending > 0) {
    auto followed = opts_.store->Transcripts(ctx);
    if (!followed) return;
    std::vector<std::pair<std::int64_t, store::TerminalTranscript>> order;
    order.reserve(followed->size());
    for (auto& t : *followed) {
      auto info = stat(t);
      // A log that cannot be opened sorts as time 0 and so goes last; the others run from the most
      // recently changed, with ties in the store's order.
      order.emplace_back(info ? info->mod_seconds : 0, std::move(t));
    }
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [mtime, t] : order) {
      bool ready = false;
      {
        std::lock_guard lock(mu_);
        auto it = due_.find(t.session_id);
        if (it != due_.end() && it->second <= opts_.now()) {
          // The entry goes before the read, so a time set by read() or by a note meanwhile is kept
          // as a new entry. The lock must be released first, as read() calls schedule(), which
          // takes it again.
          due_.erase(it);
          ready = true;
        }
      }
      if (ready && !ctx.done()) read(ctx, t);
    }
  }
  recover(ctx);
}

Result<FileInfo> Service::stat(const store::TerminalTranscript& t) const {
  auto it = sources_.find(t.cli);
  if (it == sources_.end()) return fail(Error(ErrTranscript));
  auto opened = openConfined(it->second->Dir(), t.path);
  if (!opened) {
    // A missing log is a file-system error; a link, an escape or anything
    // but a regular file is the transcript's fault.
    if (opened.error().code() == ENOENT) return fail(opened.error());
    return fail(opened.error().also(ErrTranscript));
  }
  return opened->second;
}

Result<Service::Loaded> Service::load(const Context& ctx, Source& src, const store::TerminalTranscript& t) {
  if (auto* reader = src.Reader()) {
    auto r = reader->ReadSession(ctx, t.path, t.session_id, t.cursor);
    if (!r) return fail(r.error());
    return Loaded{std::move(r->messages), t.cursor, r->cursor, r->changed};
  }
  auto opened = openConfined(src.Dir(), t.path);
  if (!opened) return fail(opened.error());
  std::int64_t from = t.cursor;
  // A log shorter than its cursor was rewritten: with cursor 800 and size 500 the stored position
  // is reset and reading starts from 0. The size seen at the open also bounds the read, so lines
  // added meanwhile wait for the next one.
  if (opened->second.size < from) {
    if (auto r = opts_.store->Reset(ctx, t.session_id); !r) return fail(r.error());
    from = 0;
  }
  auto parser = src.NewParser();
  auto lines = readMessagesFrom(opened->first.get(), from, opened->second.size, *parser);
  return Loaded{std::move(lines.messages), from, lines.position, fromSeconds(opened->second.mod_seconds)};
}

void Service::read(const Context& ctx, const store::TerminalTranscript& t0) {
  auto settings = opts_.store->MemorySettings(ctx);
  if (!settings || !settings->auto_) return;
  auto it = sources_.find(t0.cli);
  if (it == sources_.end()) return;
  store::TerminalTranscript t = t0;
  auto loaded = load(ctx, *it->second, t);
  if (!loaded) return;
  // A log read again from its start (it shrank) goes on from 0.
  t.cursor = loaded->from;
  const auto now = opts_.now();
  // Settled means that the session has ended or that its log has not changed for the settle time.
  const bool settled = t.ended || now - loaded->changed >= opts_.settle;
  std::vector<Message> messages = std::move(loaded->messages);
  std::int64_t end = loaded->end;
  if (!settled) {
    // The turn in progress waits: its prompt's answer may still grow.
    auto last = std::find_if(messages.rbegin(), messages.rend(), [](const Message& m) { return m.user; });
    if (last != messages.rend()) {
      // A reverse iterator's base is one past its element, hence the step back. With a prompt at
      // 0, an answer at 50, a prompt at 120 and an answer at 180, the last two are cut and `end`
      // becomes 120, where the next read starts.
      auto i = std::prev(last.base());
      end = i->start;
      messages.erase(i, messages.end());
    } else {
      // Answer lines with no prompt past the cursor keep the cursor where it
      // is: a long answer is read whole once the session settles.
      messages.clear();
      end = t.cursor;
    }
    schedule(t.session_id, loaded->changed + opts_.settle);
  }
  // Must come before old messages are erased below, or they would reach no history. If archiving
  // fails, the cursor stays and the same range is read again.
  if (auto r = archiveOld(ctx, messages, t); !r) return;
  const auto cutoff = now - kLookBack;
  std::erase_if(messages, [&](const Message& m) { return m.at != timefmt::Time{} && m.at < cutoff; });
  auto windows = Windows(messages, end, kWindowLimit);
  if (!windows.empty()) {
    if (!settled) {
      std::size_t bytes = 0;
      for (const auto& w : windows) {
        for (const auto& turn : w.turns) bytes += turn.user.size() + turn.assistant.size();
      }
      // Too little text for now. The cursor is not moved, so these turns are read again together
      // with later ones; the session was already scheduled above.
      if (bytes < kLeastUnsettled) return;
    }
    send(ctx, windows, t);
    return;
  }
  // Nothing was worth sending, but the lines were read, so the cursor passes them and they are not
  // parsed again.
  if (t.cursor < end) (void)opts_.store->Advance(ctx, t.session_id, end);
}

Result<void> Service::archiveOld(const Context& ctx, const std::vector<Message>& messages,
                                 const store::TerminalTranscript& t) {
  const auto cutoff = opts_.now() - kLookBack;
  std::vector<Message> old;
  std::copy_if(messages.begin(), messages.end(), std::back_inserter(old),
               [&](const Message& m) { return m.at != timefmt::Time{} && m.at < cutoff; });
  if (old.empty()) return {};
  store::TerminalCapture c;
  c.transcript = t;
  for (const auto& turn : turns(old)) c.history.push_back(historyOf(turn));
  // The end is the unchanged cursor, because newer messages from the same read are not captured
  // yet.
  c.end = t.cursor;
  if (auto r = opts_.store->Capture(ctx, c); !r) {
    log::warn("terminal history archive", {{"session", t.session_id}, {"err", r.error()}});
    return fail(r.error());
  }
  return {};
}

void Service::send(const Context& ctx, const std::vector<Window>& windows, store::TerminalTranscript t) {
  if (t.seen_at == timefmt::Time{}) t.seen_at = opts_.now();
  for (std::size_t i = 0; i < windows.size(); ++i) {
    // Windows over the limit are not dropped: they lie past the last captured end and are read
    // again after the settle time.
    if (i >= kWindowsPerRead || ctx.done()) {
      schedule(t.session_id, opts_.now() + opts_.settle);
      return;
    }
    const Window& w = windows[i];
    store::TerminalCapture c;
    c.transcript = t;
    c.job = captureJob(w, t);
    c.history = w.history;
    c.end = w.end;
    if (auto r = opts_.store->Capture(ctx, c); !r) {
      log::warn("terminal memory capture", {{"session", t.session_id}, {"err", r.error()}});
      schedule(t.session_id, opts_.now() + opts_.settle);
      // Stops at the first failure, since capturing a later window would carry the end past the
      // one that failed.
      return;
    }
    // The job is captured before it is extracted, so a failed extraction does not lose it.
    extract(ctx, c.job);
  }
}

void Service::recover(const Context& ctx) {
  auto settings = opts_.store->MemorySettings(ctx);
  if (!settings || !settings->auto_) return;
  auto jobs = opts_.store->Recovery().Ready(ctx, {std::string(store::kCaptureTerminal), opts_.now(), kJobsPerPass});
  if (!jobs) {
    log::warn("terminal memory recovery", {{"err", jobs.error()}});
    return;
  }
  for (const auto& job : *jobs) {
    if (ctx.done()) return;
    extract(ctx, job);
  }
}

void Service::extract(const Context& ctx, const store::MemoryCapture& job) {
  auto& jobs = opts_.store->Recovery();
  auto started = jobs.Begin(ctx, {job.id, opts_.now(), kDailyLimit});
  // A Begin that answers false is no error; the job is just not run now.
  if (!started || !*started) return;
  memory::suggest::Window w;
  w.project_id = job.project_id;
  w.project_name = job.project_name;
  w.project_path = job.project_path;
  w.provider = job.provider;
  w.source_kind = std::string(store::kCaptureTerminal);
  w.turns = job.turns;
  auto ended = memory::suggest::SendAndWait(
      ctx, std::move(w),
      [this](const Context& c, memory::suggest::Window win) { return opts_.suggest->SuggestWindow(c, std::move(win)); },
      opts_.task_wait);
  if (!ended) {
    log::warn("terminal memory", {{"session", job.source_id}, {"err", ended.error()}});
    return;
  }
  // Any state but "done" leaves the job without Complete, so it is not marked as finished.
  if (!*ended || (*ended)->state != "done") return;
  if (auto r = jobs.Complete(ctx, job.id); !r) log::warn("terminal memory complete", {{"err", r.error()}});
}

}  // namespace morvalix::terminalmemory
