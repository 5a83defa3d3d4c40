// The members of the run registry's fakes (fakes_test.h), compiled once for
// all the package's test files.
#include "server/internal/runs/fakes_test.h"

#include <algorithm>

namespace morvalix::runs::fakes {

json::Ordered parse(std::string_view text) { return json::Ordered::parse(text); }

void Violations::note(std::string what) {
  std::lock_guard lock(mu);
  seen.push_back(std::move(what));
}

std::vector<std::string> Violations::all() {
  std::lock_guard lock(mu);
  return seen;
}

Bus::Bus() = default;
Bus::~Bus() = default;

Result<contract::Envelope> Bus::Append(const contract::Envelope& e) {
  // Tested before the lock and before the preset failures, so a forbidden append is noted even
  // when it would have failed anyway. The flag is thread-local: an append made by another thread
  // while a callback runs here is legal and passes.
  if (in_commit) {
    violations.note("append from the commit path: " + e.type);
    return fail("synchronous replay append from callback");
  }
  std::lock_guard lock(mu);
  if (fail_appends > 0) {
    --fail_appends;
    return fail("database is locked");
  }
  contract::Envelope stored = e;
  // The id set is shared with AppendRunner, so an id already used by a runner envelope also counts
  // as a duplicate here. The envelope returned for a duplicate keeps the caller's server_cursor,
  // the cursor does not advance and waiters are not woken.
  if (!ids.insert(e.event_id).second) return stored;  // a duplicate id stores nothing and is no error
  // Server and runner envelopes draw from one counter, so a server envelope stored after two
  // runner ones gets cursor 3 although it is first in its own list.
  stored.server_cursor = ++cursor;
  server.push_back(stored);
  cv.notify_all();
  return stored;
}

Result<std::pair<contract::Envelope, bool>> Bus::AppendRunner(
    const contract::Envelope& e, const std::function<Result<void>(const contract::Envelope&)>& applied) {
  contract::Envelope stored = e;
  {
    // The lock covers only the storing and is released before the callback runs. The mutex is not
    // recursive, so a callback that reads the bus, for instance through published(), would
    // deadlock if it were still held.
    std::lock_guard lock(mu);
    if (fail_runner) return fail("database is locked");
    // The false tells the caller that nothing new was stored; the callback is skipped, so a
    // repeated event is not applied twice.
    if (!ids.insert(e.event_id).second) return std::make_pair(e, false);
    stored.server_cursor = ++cursor;
    runner.push_back(stored);
  }
  // Marks this thread as being in the commit path for exactly the length of the callback. It has
  // to be cleared before the error return below, or later legitimate appends on this thread would
  // be noted as violations.
  in_commit = true;
  auto r = applied(stored);
  in_commit = false;
  if (!r) return fail(r.error());
  return std::make_pair(stored, true);
}

Result<contract::Envelope> Bus::AppendRecorded(const contract::Envelope& e,
                                               const std::function<Result<void>(const Context&)>& record) {
  // A failing record step ends the call here, so no envelope is appended for it.
  if (auto r = record(Context{}); !r) return fail(r.error());
  return Append(e);
}

std::vector<contract::Envelope> Bus::published() {
  std::lock_guard lock(mu);
  return server;
}

std::vector<contract::Envelope> Bus::published(const std::string& type) {
  std::vector<contract::Envelope> out;
  // Goes through the other overload, which copies the list under the lock, so filtering runs on a
  // snapshot and does not block appends.
  for (auto& e : published()) {
    if (e.type == type) out.push_back(e);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> Bus::seen() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : published()) out.emplace_back(e.type, e.payload);
  return out;
}

std::vector<std::string> Bus::summary() {
  std::vector<std::string> out;
  for (const auto& e : published()) out.push_back(e.type + " " + e.payload);
  return out;
}

std::size_t Bus::count() {
  std::lock_guard lock(mu);
  return server.size();
}

// Counts server envelopes only; runner envelopes neither count nor wake it. The n must be at least
// 1, because the result is read at index n - 1. After ten seconds without the event it records a
// test failure and returns an empty envelope, so the test goes on instead of hanging.
contract::Envelope Bus::wait(std::size_t n) {
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return server.size() >= n; })) << "no event " << n;
  return server.size() >= n ? server[n - 1] : contract::Envelope{};
}

Store::Store() = default;
Store::~Store() = default;

// Called by the store writes that belong to a run's end, before they take the store's lock. Reads
// and other writes do not call it and so are allowed in the commit path. A new end-of-run write
// needs its own call to be covered by the check.
void Store::touch(std::string_view what) {
  if (in_commit) violations.note("store " + std::string(what) + " from the commit path");
}

Result<std::vector<store::Attachment>> Store::Attachments(const Context&, const std::vector<std::string>& ids) {
  std::lock_guard lock(mu);
  ++attachment_reads;
  std::vector<store::Attachment> out;
  for (const auto& id : ids) {
    // Unknown ids are skipped without an error, so the result can be shorter than the request;
    // what is found keeps the order asked for.
    if (auto it = files.find(id); it != files.end()) out.push_back(it->second);
  }
  return out;
}

Result<store::CarriedHistory> Store::CarriedRuns(const Context&, const std::string& thread,
                                                 const std::string& provider, const std::string& exclude,
                                                 bool since_last, const store::CarriedEnough& enough) {
  std::lock_guard lock(mu);
  // Recorded before the preset failure, so a test sees failed asks too. The arguments are only
  // recorded: they do not filter `carried`, so a test must fill it with just the runs it wants
  // considered.
  carried_asks.push_back({thread, provider, exclude, since_last});
  if (fail_carried) return fail(*fail_carried);
  store::CarriedHistory h;
  // The provider list covers the whole of `carried`, each provider once in order of first
  // appearance, including runs the loop below leaves out.
  for (const auto& r : carried) {
    if (std::find(h.providers.begin(), h.providers.end(), r.provider) == h.providers.end()) {
      h.providers.push_back(r.provider);
    }
  }
  auto it = carried.rbegin();
  while (it != carried.rend()) {
    const bool done = enough && enough(*it);
    // Stepping before the break keeps the run that satisfied `enough` in the result. With carried
    // A, B, C and `enough` true at B, the iterator ends on A, its base() points at B, and the runs
    // returned are B, C, oldest first. An empty `enough` takes them all.
    ++it;
    if (done) break;
  }
  h.runs.assign(it.base(), carried.end());
  return h;
}

Result<Store::Claim> Store::ClaimRun(const Context&, const store::Run& run) {
  std::lock_guard lock(mu);
  if (fail_claim) return fail(*fail_claim);
  // The losing side of a claim: the caller gets the other run's id with false, and neither the
  // claim nor the request id is recorded.
  if (claimed_by) return Claim{*claimed_by, false};
  claims.push_back(run);
  // Makes the claim visible to RunByRequest, so a repeated request id finds this run.
  by_request[run.client_request_id] = run.id;
  return Claim{run.id, true};
}

Result<void> Store::ClearMoveHandover(const Context&, const std::string& thread) {
  std::lock_guard lock(mu);
  cleared.push_back(thread);
  // Indexing creates a default thread when the id is unknown, after which Target finds it.
  threads[thread].move_handover = false;
  return {};
}

Result<void> Store::EndRun(const Context&, const std::string& run_id, const std::string& outcome) {
  touch("end run");
  std::lock_guard lock(mu);
  // Counts down per call: with fail_end at 2, two calls fail and leave no record, and the third is
  // recorded. This lets a test watch retries.
  if (fail_end > 0) {
    --fail_end;
    return fail("disk I/O error");
  }
  ended.emplace_back(run_id, outcome);
  return {};
}

Result<void> Store::MarkSent(const Context&, const std::vector<std::string>& ids, const std::string& run_id) {
  touch("mark sent");
  std::lock_guard lock(mu);
  if (fail_mark) return fail(*fail_mark);
  // All ids are checked before anything is recorded, so one unmarkable id leaves the whole call
  // out of `marked`.
  for (const auto& id : ids) {
    if (unmarkable.contains(id)) return fail("attachment not found");
  }
  marked.emplace_back(ids, run_id);
  return {};
}

Result<void> Store::MoveThread(const Context&, const std::string&, const std::string&,
                               const std::function<bool(const std::string&)>&) {
  // Runs before the lock is taken, so the hook may call back into this store, or start a run in
  // the middle of a move, without deadlocking. The move itself changes no thread and does not
  // consult the callback it was given.
  if (during_move) during_move();
  std::lock_guard lock(mu);
  if (fail_move) return fail(*fail_move);
  return {};
}

Result<std::vector<store::OpenRun>> Store::OpenRuns(const Context&) {
  std::lock_guard lock(mu);
  if (fail_open) return fail("no such table: runs");
  return open;
}

Result<Store::Found> Store::RunByRequest(const Context&, const std::string& id) {
  std::lock_guard lock(mu);
  ++by_request_calls;
  if (auto it = by_request.find(id); it != by_request.end()) return Found{it->second, true};
  return Found{};
}

Result<void> Store::SaveRunRuntime(const Context&, const std::string& run_id, const store::RawJSON& raw) {
  std::lock_guard lock(mu);
  if (fail_runtime) return fail(*fail_runtime);
  runtimes.emplace_back(run_id, raw.text);
  return {};
}

Result<void> Store::SaveSession(const Context&, const std::string& thread, const std::string& provider,
                                const std::string& s) {
  std::lock_guard lock(mu);
  sessions.emplace_back(thread, provider, s);
  return {};
}

// Answers with the one preset session whatever the thread and provider. SaveSession only adds to
// its own records and does not change this answer.
Result<std::string> Store::Session(const Context&, const std::string&, const std::string&) {
  std::lock_guard lock(mu);
  if (fail_session) return fail(*fail_session);
  return session;
}

Result<store::ThreadTarget> Store::Target(const Context&, const std::string& thread) {
  std::lock_guard lock(mu);
  auto it = threads.find(thread);
  if (it == threads.end()) return fail(store::ErrThreadNotFound);
  return it->second;
}

std::vector<std::pair<std::string, std::string>> Store::ends() {
  std::lock_guard lock(mu);
  return ended;
}

std::string Store::runtime(const std::string& run_id) {
  std::lock_guard lock(mu);
  // Searches from the back because a run may save several records and the latest one counts. A run
  // without any fails the test but still returns, so the caller's later checks run as well.
  for (auto it = runtimes.rbegin(); it != runtimes.rend(); ++it) {
    if (it->first == run_id) return it->second;
  }
  ADD_FAILURE() << "no runtime record saved for " << run_id;
  return "";
}

Relay::Relay() = default;
Relay::~Relay() = default;

Result<void> Relay::Dispatch(const Context&, std::string_view frame) {
  std::lock_guard lock(mu);
  // A refused frame is not recorded, so `sent` holds only frames that were accepted.
  if (down) return fail("no runner connected");
  sent.emplace_back(frame);
  return {};
}

json::Ordered Relay::last() {
  std::lock_guard lock(mu);
  return sent.empty() ? json::Ordered() : json::Ordered::parse(sent.back());
}

Catalog::Catalog() = default;
Catalog::~Catalog() = default;

std::vector<contract::Provider> Catalog::List() {
  std::lock_guard lock(mu);
  return list;
}

void Catalog::Observe(const std::string& provider, const contract::Envelope& e) {
  std::lock_guard lock(mu);
  observed.emplace_back(provider, e);
}

void Catalog::add(std::string id, std::vector<std::string> kinds) {
  contract::Provider p;
  p.id = std::move(id);
  p.capabilities.attachments = std::move(kinds);
  std::lock_guard lock(mu);
  list.push_back(std::move(p));
}

MemoryBuilder::MemoryBuilder() = default;
MemoryBuilder::~MemoryBuilder() = default;

Result<MemoryContext> MemoryBuilder::Context(const morvalix::Context& ctx, const MemoryQuery& q) {
  std::lock_guard lock(mu);
  // Query and staff agent are pushed together and before the refusal, so entry i of both lists
  // belongs to the same ask, including refused ones.
  asked.push_back(q);
  staff.push_back(store::StaffAgent(ctx));
  if (refuse) return fail(*refuse);
  return answer;
}

Result<void> MemoryBuilder::Sent(const morvalix::Context&, const MemorySessionKey& key, const MemorySent& s) {
  std::lock_guard lock(mu);
  sent.emplace_back(key, s);
  return {};
}

Sessions::Sessions() = default;
Sessions::~Sessions() = default;

Result<std::string> Sessions::AgentSession(const Context&, const AgentSessionKey& key) {
  std::lock_guard lock(mu);
  asked.push_back(key);
  // Saves are appended rather than replaced, which keeps the history for tests; searching
  // backwards makes the newest save for a key win. A key with no save gives an empty session, not
  // an error.
  for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
    if (it->first == key) return it->second;
  }
  return "";
}

Result<void> Sessions::SaveAgentSession(const Context&, const AgentSessionKey& key, const std::string& session) {
  std::lock_guard lock(mu);
  saved.emplace_back(key, session);
  return {};
}

Texts::Texts() = default;
Texts::~Texts() = default;

Result<store::CarriedRun> Texts::RunConversation(const Context&, const std::string& run_id) {
  // The counter is atomic and shared with RunsWithoutText, so it gives the total of both kinds of
  // read, failed ones included.
  ++reads;
  std::lock_guard lock(mu);
  if (unreadable.contains(run_id)) return fail("database disk image is malformed");
  auto it = conversations.find(run_id);
  // An unknown run is not an error: it reads as an empty conversation, unlike one listed in
  // `unreadable`.
  if (it == conversations.end()) return store::CarriedRun{};
  return it->second;
}

Result<std::vector<std::string>> Texts::RunsWithoutText(const Context&) {
  ++reads;
  if (fail_without_text) return fail("interrupted");
  return without_text;
}

Result<void> Texts::SaveRunText(const Context&, const std::string& run_id, const std::string& user,
                                const std::string& assistant) {
  // Called before the lock so that a test can hold a save open here while texts() stays readable
  // from another thread.
  if (saving) saving();
  std::lock_guard lock(mu);
  saved.emplace_back(run_id, user, assistant, "");
  return {};
}

std::vector<std::tuple<std::string, std::string, std::string, std::string>> Texts::texts() {
  std::lock_guard lock(mu);
  return saved;
}

CapturingTexts::CapturingTexts() = default;
CapturingTexts::~CapturingTexts() = default;

Result<void> CapturingTexts::SaveCapturedRun(const Context&, const std::string& run_id,
                                             const store::CapturedRun& run) {
  std::lock_guard lock(mu);
  // Goes into the same list as SaveRunText, so texts() shows both in order of arrival; here the
  // fourth field carries the full assistant text.
  saved.emplace_back(run_id, run.user, run.assistant, run.full_assistant);
  return {};
}

Result<bool> CapturingTexts::MissingMemorySave(const Context&, const std::string& run_id) {
  ++checks;
  std::lock_guard lock(mu);
  return missing_save.contains(run_id);
}

Brands::Brands() = default;
Brands::~Brands() = default;

Result<Brand> Brands::RunBrand(const Context&, const std::string& project, const BrandIdentity& who) {
  // Recorded first, so a test can see the ask even when the brand lookup is set to fail.
  asked.emplace_back(project, who);
  if (broken) return fail(*broken);
  return brand;
}

Clips::Clips() = default;
Clips::~Clips() = default;

Result<std::string> Clips::RunVideo(const Context&, const VideoQuery& q) {
  asked.push_back(q);
  return context;
}

PluginList::PluginList() = default;
PluginList::~PluginList() = default;

std::vector<contract::RunPlugin> PluginList::ForRun(const Context&, const std::string& project,
                                                    const std::string& role) {
  asked.emplace_back(project, role);
  return list;
}

Browsers::Browsers() = default;
Browsers::~Browsers() = default;

std::optional<contract::BrowserEnv> Browsers::StartSession(const std::string& run, const std::string& project,
                                                           const std::string& thread, const std::string& label) {
  std::lock_guard lock(mu);
  // The field order matters: labels() picks the label out by index 3.
  started.push_back({run, project, thread, label});
  return env;
}

std::vector<contract::AttachmentRef> Browsers::EndSession(const std::string& run_id, bool failed) {
  std::lock_guard lock(mu);
  ended.emplace_back(run_id, failed);
  // The same preset shots are returned for each session ended, whether or not one was started for
  // that run.
  return shots;
}

std::vector<std::string> Browsers::labels() {
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  for (const auto& s : started) out.push_back(s[3]);
  return out;
}

Switches::Switches() = default;
Switches::~Switches() = default;

Result<std::vector<std::string>> Switches::Disabled(const Context&, const std::string&) {
  if (broken) return fail(*broken);
  return names;
}

Registry::Registry() {
  // The options point at this object's own members, which is why the harness cannot be copied.
  // These four are wired by default; optional services stay out until a test adds them through
  // build().
  opts.Store = &store;
  opts.Publisher = &bus;
  opts.Dispatcher = &relay;
  opts.Providers = &catalog;
  // Ids are predictable, run1, run2 and so on, so tests can name a run before it exists.
  opts.NewID = [this] { return "run" + std::to_string(++next); };
  opts.RoleEnded = [this](const RoleEnd& e) {
    std::lock_guard lock(mu);
    role_ends.push_back(e);
  };
  opts.AfterRun = [this](const std::string& thread) {
    std::lock_guard lock(mu);
    after_run.push_back(thread);
  };
  opts.RunReleased = [this] { ++released; };
}

Registry::~Registry() {
  svc.reset();  // waits for the background end work before the fakes go
  // Must follow the reset: background end work can still note a violation until the service is
  // gone, and an earlier check would miss it.
  EXPECT_EQ(bus.violations.all(), std::vector<std::string>{});
  EXPECT_EQ(store.violations.all(), std::vector<std::string>{});
}

// Changes are made to the harness's own options and stay there, so a second call starts from the
// earlier settings. The previous service is replaced only once the new one exists.
Service& Registry::build(const std::function<void(Options&)>& more) {
  if (more) more(opts);
  auto s = Service::New(opts);
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  svc = std::move(s.value());
  return *svc;
}

// Replaces any thread already stored under the id. The reference points into the map and stays
// valid as other threads are added, so a test can adjust fields afterwards.
store::ThreadTarget& Registry::thread(const std::string& id, const std::string& folder) {
  store::ThreadTarget t;
  t.thread_kind = "chat";
  t.project_id = "p1";
  t.path = folder;
  t.access = "ask";
  t.kind = "folder";
  return store.threads[id] = t;
}

store::Attachment& Registry::file(const std::string& id, const std::string& thread, std::string kind,
                                  std::int64_t size, std::string name) {
  store::Attachment a;
  a.id = id;
  a.name = name.empty() ? id + ".bin" : std::move(name);
  // Must come before `kind` is moved from below. Kinds other than image and pdf become plain text.
  // For example, file("a1", "t1", "image", 10) gives the name a1.bin, the type image/png and the
  // path /data/attachments/t1/a1; nothing is written to disk.
  a.mime = kind == "image" ? "image/png" : kind == "pdf" ? "application/pdf" : "text/plain";
  a.size = size;
  a.kind = std::move(kind);
  a.thread_id = thread;
  a.path = "/data/attachments/" + thread + "/" + id;
  return store.files[id] = a;
}

store::ThreadTarget Registry::target(std::string project) {
  store::ThreadTarget t;
  t.project_id = std::move(project);
  t.path = "/work/app";
  t.access = "ask";
  t.kind = "folder";
  return t;
}

Result<std::shared_ptr<Run>> Registry::reserve(const std::string& thread, const std::string& provider) {
  // The request id is derived from the thread, so two chat reservations on thread t1 both carry
  // c-t1. The target is passed in directly, so the thread need not be in the fake store for this
  // lookup; the null pointer marks a chat run.
  return svc->reserve(StartRequest{"c-" + thread, thread, provider}, target(), nullptr);
}

Result<std::shared_ptr<Run>> Registry::reserve(const RoleStart& start) {
  // Role runs carry no client request id, and the thread and provider are taken from the role
  // start itself.
  return svc->reserve(StartRequest{"", start.ThreadID, start.Provider}, target(), &start);
}

// A refused reservation fails the test and returns null, so the result must be checked before use
// if the test goes on. Call reserve() instead when the refusal is what is being tested.
std::shared_ptr<Run> Registry::chat(const std::string& thread, const std::string& provider) {
  auto r = reserve(thread, provider);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : nullptr;
}

std::shared_ptr<Run> Registry::role(const RoleStart& start) {
  auto r = reserve(start);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : nullptr;
}

Result<void> Registry::event(const std::shared_ptr<Run>& r, std::uint64_t seq, std::string type,
                             std::string payload) {
  contract::Envelope e;
  // The id comes from run and sequence number alone, for example run1:3. Sending the same number
  // again, even with another type or payload, therefore looks like a duplicate to the bus; use a
  // fresh number for each new event.
  e.event_id = r->id + ":" + std::to_string(seq);
  e.seq = seq;
  e.run_id = r->id;
  e.thread_id = r->threadID;
  e.project_id = r->projectID;
  e.occurred_at = "2026-12-17T08:00:00Z";
  e.type = std::move(type);
  e.payload = std::move(payload);
  return svc->ObserveWith(e, nullptr);
}

std::vector<RoleEnd> Registry::ends() {
  std::lock_guard lock(mu);
  return role_ends;
}

std::vector<std::string> Registry::captures() {
  std::lock_guard lock(mu);
  return after_run;
}

StartRequest chat_request(std::string request, std::string thread, std::string text) {
  StartRequest r;
  r.ClientRequestID = std::move(request);
  r.ThreadID = std::move(thread);
  r.Provider = "claude";
  r.Text = std::move(text);
  return r;
}

// Fills in a provider different from the one chat_request uses, and fixed role, plan and access
// values. A test that needs others changes the returned struct before reserving.
RoleStart role_start(std::string thread, std::string worker, std::string task) {
  RoleStart r;
  r.ThreadID = std::move(thread);
  r.Role = "developer";
  r.WorkerID = std::move(worker);
  r.TaskID = std::move(task);
  r.PlanID = "plan1";
  r.Provider = "codex";
  r.Access = "edits";
  return r;
}

}  // namespace morvalix::runs::fakes
