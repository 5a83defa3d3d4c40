/*
 * Issues sessions with bearer tokens, resolves those tokens to scopes, and turns notes into memory
 * suggestions. Removal has two steps: remove takes a session out of the table under the service
 * mutex and counts its browser's end, then end makes the slow browser call with the mutex
 * released. Open, Expire and Close run the second step themselves, while RunScope and Delete queue
 * it for the reaper thread. Close waits for the count to reach zero, so each id that remove adds
 * to a list must reach end, directly or through end_later.
 */
#include "server/internal/terminals/terminals.h"

#include <algorithm>
#include <array>

#include "common/ids/ids.h"
#include "common/text/text.h"
#include "common/threads/threads.h"
#include "server/internal/memory/safety/safety.h"
#include "server/internal/store/errors.h"

namespace morvalix::terminals {

namespace {

struct CLI {
  std::string_view key;
  std::string_view name;
};
// Open refuses a CLI whose key is not listed here.
constexpr std::array<CLI, 6> kCLIs{{
    {"claude", "Claude Code"},
    {"codex", "Codex"},
    {"commandcode", "Command Code"},
    {"opencode", "OpenCode"},
    {"kiro", "Kiro"},
    {"cursor", "Cursor"},
}};

// Note kind to the kind of the stored memory; only decisions keep their own.
struct NoteKind {
  std::string_view note;
  std::string_view memory;
};
// An empty kind counts as a fact; a kind that is not listed makes shape answer ErrInvalid.
constexpr std::array<NoteKind, 6> kNoteKinds{{
    {"", "fact"},
    {"decision", "decision"},
    {"preference", "fact"},
    {"rule", "fact"},
    {"learning", "fact"},
    {"work", "fact"},
}};

// The note as the text and kind of the memory record it proposes.
struct Shaped {
  std::string text;
  std::string kind;
};
// Trims both fields before checking them, so a title or content of spaces alone is refused. The
// body limit covers title, newline and content together: a title of 200 characters leaves 4000 -
// 200 - 1 = 3799 for the content.
Result<Shaped> shape(const Note& note) {
  const std::string title(text::trim_space(note.title));
  const std::string content(text::trim_space(note.content));
  auto kind = std::find_if(kNoteKinds.begin(), kNoteKinds.end(),
                           [&](const NoteKind& k) { return k.note == note.kind; });
  if (kind == kNoteKinds.end() || title.empty() || content.empty()) return fail(ErrInvalid);
  std::string body = title + "\n" + content;
  // Lengths are only counted over valid text.
  if (!text::valid_utf8(body) || text::rune_count(title) > kMaxTitleChars || text::rune_count(body) > kMaxNoteChars) {
    return fail(ErrInvalid);
  }
  // Scans the joined body, so title and content are both covered, and passes the scan's own error
  // on to the caller.
  if (auto r = memory::safety::Scan(body); !r) return fail(r.error());
  return Shaped{std::move(body), std::string(kind->memory)};
}

}  // namespace

void write_json(json::Writer& w, const BrowserGrant& g) {
  w.begin_object().member("cdp", g.cdp).member("token", g.token).end_object();
}

void write_json(json::Writer& w, const Access& a) {
  w.begin_object().member("mcp_url", a.mcp_url).member("token", a.token).member("session_id", a.session_id);
  // Without a grant the member is left out rather than written as null.
  if (a.browser) {
    w.key("browser");
    write_json(w, *a.browser);
  }
  w.end_object();
}

void write_json(json::Writer& w, const Saved& s) {
  w.begin_object().member("count", s.count).member("status", s.status).end_object();
}

Result<Request> ReadRequest(const json::Value& body) {
  if (!body.is_object()) return fail(ErrInvalid);
  Request req;
  for (auto [key, dst] : {std::pair<const char*, std::string*>{"project_id", &req.project_id},
                          {"cli", &req.cli},
                          {"terminal_id", &req.terminal_id}}) {
    auto it = body.find(key);
    // A missing or null member leaves its field empty and is no error here; Open is what refuses
    // empty values.
    if (it == body.end() || it->is_null()) continue;
    if (!it->is_string()) return fail(ErrInvalid);
    *dst = it->get<std::string>();
  }
  return req;
}

std::optional<std::string_view> CLIName(std::string_view cli) {
  for (const auto& c : kCLIs) {
    if (c.key == cli) return c.name;
  }
  return std::nullopt;
}

// Gathers the differences of all bytes with OR instead of stopping at the first one. Only a length
// mismatch returns early. Two empty strings count as different, so an empty token matches no
// session.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

Service::Service(Options o) : opts_(std::move(o)) {
  reaper_ = std::jthread([this](std::stop_token stop) { reap(stop); });
}

Service::~Service() { Close(); }

timefmt::Time Service::now() const { return opts_.now ? opts_.now() : timefmt::now(); }

// The limit itself counts as idle: a session last used exactly 24 hours ago is gone.
bool Service::idle(const Session& s, timefmt::Time t) const { return t - s.last >= kIdleLimit; }

Service::Table::const_iterator Service::find_token(std::string_view token) const {
  // Every session is compared, so the time taken tells nothing about which
  // tokens exist or how close a guess came.
  auto found = sessions_.end();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (SameSecret(it->second->access.token, token)) found = it;
  }
  return found;
}

void Service::remove(Table::const_iterator it, std::vector<std::string>& ending) {
  // This copy keeps the session alive past the erase, since its id is still read below.
  std::shared_ptr<Session> s = it->second;
  // Tells holders of this signal that the session is over: scopes given out by RunScope, and a
  // SaveMemory call that found the session before it left the table.
  s->done->fire();
  sessions_.erase(it);
  if (!opts_.browser) return;
  ending.push_back(s->access.session_id);
  ++ends_under_way_;
}

void Service::end(const std::vector<std::string>& ending) {
  if (ending.empty()) return;
  // The count drops only after every call here has returned, which is what lets Close rely on it.
  for (const std::string& id : ending) opts_.browser->EndSession(id, false);
  std::lock_guard lock(mu_);
  ends_under_way_ -= ending.size();
  ended_.notify_all();
}

// Callers hold the service mutex, so the lock order is service mutex first, then reap_mu_. The ids
// stay counted as under way until the reaper has run end on them.
void Service::end_later(std::vector<std::string> ending) {
  if (ending.empty()) return;
  std::lock_guard lock(reap_mu_);
  reaper_ends_.insert(reaper_ends_.end(), ending.begin(), ending.end());
  reap_cv_.notify_all();
}

Result<Access> Service::Open(const Context& ctx, const Request& req) {
  const auto name = CLIName(req.cli);
  // The trimmed form only serves the emptiness check; the length limit and the stored id use the
  // text as sent.
  const std::string_view terminal = text::trim_space(req.terminal_id);
  if (req.project_id.empty() || terminal.empty() || req.terminal_id.size() > kMaxTerminalID || !name) {
    return fail(ErrInvalid);
  }
  auto projects = opts_.store->Projects(ctx);
  if (!projects) return fail(projects.error());
  const bool known = std::any_of(projects->begin(), projects->end(), [&](const store::Project& p) {
    return p.id == req.project_id && p.kind != "drafts" && !p.path.empty();
  });
  if (!known) return fail(store::ErrProjectNotFound);

  // Clears idle sessions first, so they do not take up places when the session limit is checked.
  Expire();
  std::vector<std::string> ending;
  auto opened = open_locked(req, *name, ending);
  // Runs once open_locked has released the service mutex, which end takes itself.
  end(ending);
  return opened;
}

Result<Access> Service::open_locked(const Request& req, std::string_view name, std::vector<std::string>& ending) {
  std::lock_guard lock(mu_);
  if (closed_) return fail(ErrMissing);
  // A terminal that opens again replaces its old session, whose token stops
  // working at once.
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const Request& old = it->second->request;
    // Taken before remove, because erasing the entry invalidates its iterator.
    auto next = std::next(it);
    if (old.project_id == req.project_id && old.terminal_id == req.terminal_id) remove(it, ending);
    it = next;
  }
  // Checked after the replacement, so a terminal can reopen with 64 sessions live: its old one
  // goes, leaving 63.
  if (sessions_.size() >= kMaxSessions) return fail(ErrLimit);

  auto s = std::make_shared<Session>();
  s->request = req;
  s->access.mcp_url = opts_.mcp_url;
  s->access.token = ids::newID();
  s->access.session_id = "ts_" + ids::newID();
  if (opts_.browser) {
    // The session id also serves as the thread id, matching the ThreadID that RunScope puts in the
    // scope.
    s->access.browser = opts_.browser->StartSession(s->access.session_id, req.project_id, s->access.session_id,
                                                    "terminal · " + std::string(name));
  }
  s->last = now();
  s->done = std::make_shared<runs::DoneSignal>();
  sessions_.emplace(s->access.session_id, s);
  return s->access;
}

std::pair<runs::Scope, bool> Service::RunScope(std::string_view token) {
  std::lock_guard lock(mu_);
  auto it = find_token(token);
  if (it == sessions_.end()) return {runs::Scope{}, false};
  const timefmt::Time t = now();
  // An idle session is refused and removed right here, without waiting for the reaper's next pass.
  if (idle(*it->second, t)) {
    // Reached from the MCP endpoint's head check, on a network thread: the
    // browser's end goes to the reaper.
    std::vector<std::string> ending;
    remove(it, ending);
    end_later(std::move(ending));
    return {runs::Scope{}, false};
  }
  Session& s = *it->second;
  // Only this look-up extends the session's life; ClaudeSession and AgentTerminal leave the time
  // as it is.
  s.last = t;
  runs::Scope scope;
  scope.Terminal = true;
  scope.RunID = s.access.session_id;
  scope.ProjectID = s.request.project_id;
  scope.MemoryProjectID = s.request.project_id;
  scope.ThreadID = s.access.session_id;
  scope.Access = "full";
  // The same signal that remove fires, so whoever holds the scope can tell when the session ends.
  scope.Done = s.done;
  return {std::move(scope), true};
}

bool Service::ClaudeSession(std::string_view token) const {
  std::lock_guard lock(mu_);
  auto it = find_token(token);
  // An idle session answers false but stays in the table, as this const look-up removes nothing.
  return it != sessions_.end() && it->second->request.cli == "claude" && !idle(*it->second, now());
}

std::optional<Service::Terminal> Service::AgentTerminal(std::string_view token) const {
  std::lock_guard lock(mu_);
  auto it = find_token(token);
  if (it == sessions_.end() || idle(*it->second, now())) return std::nullopt;
  const Session& s = *it->second;
  return Terminal{s.request.project_id, s.access.session_id, s.request.cli};
}

void Service::Delete(const std::string& session_id) {
  // The desktop closing a terminal does not wait for its browser either.
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(session_id); it != sessions_.end()) {
    std::vector<std::string> ending;
    remove(it, ending);
    end_later(std::move(ending));
  }
}

Result<Saved> Service::SaveMemory(const Context& ctx, const std::string& session_id, const Note& note) {
  auto shaped = shape(note);
  if (!shaped) return fail(shaped.error());

  // Shared ownership keeps the session valid after the service mutex is released, even if it is
  // removed meanwhile.
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(session_id); it != sessions_.end()) s = it->second;
  }
  if (!s) return fail(ErrMissing);
  // Held across both store calls, so saves of one session queue up and the
  // rate count is exact.
  std::lock_guard save(s->mu);
  // Checked once the session mutex is held, because the session may have been removed while this
  // save waited its turn.
  if (s->done->Fired()) return fail(ErrMissing);
  const timefmt::Time t = now();
  // Drops writes that have left the rolling window: a save at 10:00 stops counting at 11:00
  // exactly.
  std::erase_if(s->writes, [&](timefmt::Time w) { return t - w >= kSaveWindow; });
  if (s->writes.size() >= kSavesPerHour) return fail(ErrRate);

  auto settings = opts_.store->MemorySettings(ctx);
  if (!settings) return fail(settings.error());
  // One setting drives two fields: when on, status and origin are both "auto"; when off, they are
  // "proposed" and "suggest".
  const std::string status = settings->auto_ ? "auto" : "proposed";

  store::MemoryOp op;
  store::Memory& m = op.Record;
  m.Scope = "project";
  m.ProjectID = s->request.project_id;
  m.SourceKind = "terminal";
  m.Kind = shaped->kind;
  m.Text = std::move(shaped->text);
  m.StatedBy = "assistant";
  m.Status = status;
  m.Origin = settings->auto_ ? "auto" : "suggest";
  m.Quote = "terminal · " + std::string(CLIName(s->request.cli).value_or(s->request.cli)) + " · " +
            timefmt::utc_fixed(t, 0);
  store::MemorySuggestion suggestion;
  suggestion.project_id = s->request.project_id;
  suggestion.ops.push_back(std::move(op));
  auto count = opts_.store->ApplyMemorySuggestion(ctx, std::move(suggestion));
  // Returns before the write time is recorded, so a failed store call does not count against the
  // rate.
  if (!count) return fail(count.error());

  // A save that wrote nothing still counts against the rate.
  s->writes.push_back(t);
  return Saved{*count, *count == 0 ? "duplicate" : status};
}

void Service::Expire() {
  std::vector<std::string> ending;
  {
    std::lock_guard lock(mu_);
    // One reading of the clock judges every session in the pass.
    const timefmt::Time t = now();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      auto next = std::next(it);
      if (idle(*it->second, t)) remove(it, ending);
      it = next;
    }
  }
  end(ending);
}

void Service::Close() {
  std::vector<std::string> ending;
  {
    std::lock_guard lock(mu_);
    // The flag is set under the same lock that empties the table, so open_locked cannot add a
    // session afterwards. A second call returns at once, without waiting for the first to finish.
    if (std::exchange(closed_, true)) return;
    while (!sessions_.empty()) remove(sessions_.begin(), ending);
  }
  end(ending);
  // The reaper ends what it was handed before it leaves.
  reaper_.request_stop();
  // The join comes before the wait below because the reaper's last batch also lowers the count.
  if (reaper_.joinable()) reaper_.join();
  // Ends begun by other callers (a delete, a reopen) finish before the
  // browser service can close under them.
  std::unique_lock lock(mu_);
  // The wait releases the service mutex, which end needs in order to lower the count and notify.
  ended_.wait(lock, [&] { return ends_under_way_ == 0; });
}

void Service::reap(std::stop_token stop) {
  threads::name_this_thread("term-reaper");
  // Swaps the queue out under its mutex, so the slow browser calls work on a private list and new
  // ids can be queued meanwhile. It takes reap_mu_ itself, so the caller must not hold it.
  const auto handed = [&] {
    std::unique_lock lock(reap_mu_);
    return std::exchange(reaper_ends_, {});
  };
  std::unique_lock lock(reap_mu_);
  while (!stop.stop_requested()) {
    // Wakes early when the service closes or is handed ends.
    const bool woken = reap_cv_.wait_for(lock, stop, kReapEvery, [&] { return !reaper_ends_.empty(); });
    if (stop.stop_requested()) break;
    // Has to be released first: handed locks this mutex again, and Expire takes the service mutex,
    // which must never be taken after this one.
    lock.unlock();
    if (woken) end(handed());
    else Expire();
    lock.lock();
  }
  lock.unlock();
  // A stop can break the loop with ids still queued; ending them here lets the count that Close
  // waits on reach zero.
  end(handed());
}

}  // namespace morvalix::terminals
