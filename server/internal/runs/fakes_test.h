// Fakes of the run registry's dependencies, shared by its tests: a thread
// store over in-memory maps, an event bus that stores like the real one
// (cursors, duplicate ids), a relay, the provider catalogue and the optional
// services. Each keeps what the registry asked of it and gives the failures a
// test sets. The end sequence of a run may run on background tasks, so every
// fake guards its records with a mutex.
//
// They also check the commit-path rule: the bus's apply callback must neither
// append to the bus nor do the store writes of a run's end (ending the run,
// marking its screenshots sent). A Registry fails its test when either saw that.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json/json.h"
#include "server/internal/runs/service.h"
#include "server/internal/store/errors.h"
#include "server/internal/store/staff_context.h"

namespace morvalix::runs::fakes {

// Set while the fake bus runs an apply callback on this thread.
inline thread_local bool in_commit = false;

struct Violations {
  std::mutex mu;
  std::vector<std::string> seen;
  void note(std::string what) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(what));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return seen;
  }
};

struct Bus : Publisher {
  Violations violations;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<contract::Envelope> server;  // stored server-made envelopes, in order
  std::vector<contract::Envelope> runner;  // stored runner envelopes
  std::set<std::string> ids;
  std::int64_t cursor = 0;
  int fail_appends = 0;  // the next n Append calls fail
  bool fail_runner = false;

  Result<contract::Envelope> Append(const contract::Envelope& e) override {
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
    if (!ids.insert(e.event_id).second) return stored;  // a duplicate id stores nothing and is no error
    stored.server_cursor = ++cursor;
    server.push_back(stored);
    cv.notify_all();
    return stored;
  }

  Result<std::pair<contract::Envelope, bool>> AppendRunner(
      const contract::Envelope& e, const std::function<Result<void>(const contract::Envelope&)>& applied) override {
    contract::Envelope stored = e;
    {
      std::lock_guard lock(mu);
      if (fail_runner) return fail("database is locked");
      if (!ids.insert(e.event_id).second) return std::make_pair(e, false);
      stored.server_cursor = ++cursor;
      runner.push_back(stored);
    }
    in_commit = true;
    auto r = applied(stored);
    in_commit = false;
    if (!r) return fail(r.error());
    return std::make_pair(stored, true);
  }

  // The record step runs first; a fake store cannot take its writes back,
  // so a failing append here leaves them (the real bus keeps neither).
  Result<contract::Envelope> AppendRecorded(const contract::Envelope& e,
                                            const std::function<Result<void>(const Context&)>& record) override {
    if (auto r = record(Context{}); !r) return fail(r.error());
    return Append(e);
  }

  std::vector<contract::Envelope> published() {
    std::lock_guard lock(mu);
    return server;
  }
  std::vector<contract::Envelope> published(const std::string& type) {
    std::vector<contract::Envelope> out;
    for (auto& e : published()) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }
  // (type, payload) of every stored server envelope.
  std::vector<std::pair<std::string, std::string>> seen() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : published()) out.emplace_back(e.type, e.payload);
    return out;
  }
  // "type payload" of every stored server envelope.
  std::vector<std::string> summary() {
    std::vector<std::string> out;
    for (const auto& e : published()) out.push_back(e.type + " " + e.payload);
    return out;
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return server.size();
  }
  // The n-th stored server envelope (from 1), once it is there.
  contract::Envelope wait(std::size_t n) {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return server.size() >= n; })) << "no event " << n;
    return server.size() >= n ? server[n - 1] : contract::Envelope{};
  }
};

struct Store : runs::Store {
  Violations violations;
  std::mutex mu;

  // What the store holds.
  std::map<std::string, store::ThreadTarget> threads;
  std::map<std::string, std::string> by_request;  // client request id -> run id
  std::map<std::string, store::Attachment> files;
  std::string session;  // the provider session of every thread
  std::vector<store::CarriedRun> carried;
  std::vector<store::OpenRun> open;

  // The failures it gives.
  std::optional<std::string> claimed_by;  // another start already holds the request id
  std::optional<std::string> fail_claim, fail_session, fail_runtime, fail_mark, fail_carried, fail_move;
  std::set<std::string> unmarkable;  // MarkSent stops with "attachment not found" at these ids
  int fail_end = 0;                  // the next n EndRun calls fail
  bool fail_open = false;
  std::function<void()> during_move;

  // What the registry asked.
  int by_request_calls = 0;
  int attachment_reads = 0;
  std::vector<store::Run> claims;
  std::vector<std::pair<std::vector<std::string>, std::string>> marked;  // (attachment ids, run)
  std::vector<std::string> cleared;
  std::vector<std::pair<std::string, std::string>> ended;  // (run, outcome)
  struct CarriedAsk {
    std::string thread, provider, exclude;
    bool since_last;
  };
  std::vector<CarriedAsk> carried_asks;
  std::vector<std::pair<std::string, std::string>> runtimes;               // (run, runtime record)
  std::vector<std::tuple<std::string, std::string, std::string>> sessions;  // (thread, provider, session)

  void touch(std::string_view what) {
    if (in_commit) violations.note("store " + std::string(what) + " from the commit path");
  }

  Result<std::vector<store::Attachment>> Attachments(const Context&, const std::vector<std::string>& ids) override {
    std::lock_guard lock(mu);
    ++attachment_reads;
    std::vector<store::Attachment> out;
    for (const auto& id : ids) {
      if (auto it = files.find(id); it != files.end()) out.push_back(it->second);
    }
    return out;
  }
  // Hands `carried` back the way the store reads it: newest first until the
  // caller has had enough.
  Result<store::CarriedHistory> CarriedRuns(const Context&, const std::string& thread, const std::string& provider,
                                            const std::string& exclude, bool since_last,
                                            const store::CarriedEnough& enough) override {
    std::lock_guard lock(mu);
    carried_asks.push_back({thread, provider, exclude, since_last});
    if (fail_carried) return fail(*fail_carried);
    store::CarriedHistory h;
    for (const auto& r : carried) {
      if (std::find(h.providers.begin(), h.providers.end(), r.provider) == h.providers.end()) {
        h.providers.push_back(r.provider);
      }
    }
    auto it = carried.rbegin();
    while (it != carried.rend()) {
      const bool done = enough && enough(*it);
      ++it;
      if (done) break;
    }
    h.runs.assign(it.base(), carried.end());
    return h;
  }
  Result<Claim> ClaimRun(const Context&, const store::Run& run) override {
    std::lock_guard lock(mu);
    if (fail_claim) return fail(*fail_claim);
    if (claimed_by) return Claim{*claimed_by, false};
    claims.push_back(run);
    by_request[run.client_request_id] = run.id;
    return Claim{run.id, true};
  }
  Result<void> ClearMoveHandover(const Context&, const std::string& thread) override {
    std::lock_guard lock(mu);
    cleared.push_back(thread);
    threads[thread].move_handover = false;
    return {};
  }
  Result<void> EndRun(const Context&, const std::string& run_id, const std::string& outcome) override {
    touch("end run");
    std::lock_guard lock(mu);
    if (fail_end > 0) {
      --fail_end;
      return fail("disk I/O error");
    }
    ended.emplace_back(run_id, outcome);
    return {};
  }
  Result<void> MarkSent(const Context&, const std::vector<std::string>& ids, const std::string& run_id) override {
    touch("mark sent");
    std::lock_guard lock(mu);
    if (fail_mark) return fail(*fail_mark);
    for (const auto& id : ids) {
      if (unmarkable.contains(id)) return fail("attachment not found");
    }
    marked.emplace_back(ids, run_id);
    return {};
  }
  Result<void> MoveThread(const Context&, const std::string&, const std::string&,
                          const std::function<bool(const std::string&)>&) override {
    if (during_move) during_move();
    std::lock_guard lock(mu);
    if (fail_move) return fail(*fail_move);
    return {};
  }
  Result<std::vector<store::OpenRun>> OpenRuns(const Context&) override {
    std::lock_guard lock(mu);
    if (fail_open) return fail("no such table: runs");
    return open;
  }
  Result<Found> RunByRequest(const Context&, const std::string& id) override {
    std::lock_guard lock(mu);
    ++by_request_calls;
    if (auto it = by_request.find(id); it != by_request.end()) return Found{it->second, true};
    return Found{};
  }
  Result<void> SaveRunRuntime(const Context&, const std::string& run_id, const store::RawJSON& raw) override {
    std::lock_guard lock(mu);
    if (fail_runtime) return fail(*fail_runtime);
    runtimes.emplace_back(run_id, raw.text);
    return {};
  }
  Result<void> SaveSession(const Context&, const std::string& thread, const std::string& provider,
                           const std::string& s) override {
    std::lock_guard lock(mu);
    sessions.emplace_back(thread, provider, s);
    return {};
  }
  Result<std::string> Session(const Context&, const std::string&, const std::string&) override {
    std::lock_guard lock(mu);
    if (fail_session) return fail(*fail_session);
    return session;
  }
  Result<store::ThreadTarget> Target(const Context&, const std::string& thread) override {
    std::lock_guard lock(mu);
    auto it = threads.find(thread);
    if (it == threads.end()) return fail(store::ErrThreadNotFound);
    return it->second;
  }

  std::vector<std::pair<std::string, std::string>> ends() {
    std::lock_guard lock(mu);
    return ended;
  }
  // The runtime record last saved for a run.
  std::string runtime(const std::string& run_id) {
    std::lock_guard lock(mu);
    for (auto it = runtimes.rbegin(); it != runtimes.rend(); ++it) {
      if (it->first == run_id) return it->second;
    }
    ADD_FAILURE() << "no runtime record saved for " << run_id;
    return "";
  }
};

struct Relay : Dispatcher {
  std::mutex mu;
  std::vector<std::string> sent;
  bool down = false;
  Result<void> Dispatch(const Context&, std::string_view frame) override {
    std::lock_guard lock(mu);
    if (down) return fail("no runner connected");
    sent.emplace_back(frame);
    return {};
  }
  // The last frame sent, parsed; null when none was.
  json::Ordered last() {
    std::lock_guard lock(mu);
    return sent.empty() ? json::Ordered() : json::Ordered::parse(sent.back());
  }
};

// The provider catalogue, which also watches terminal events.
struct Catalog : Providers, ProviderObserver {
  std::mutex mu;
  std::vector<contract::Provider> list;
  std::vector<std::pair<std::string, contract::Envelope>> observed;
  std::vector<contract::Provider> List() override {
    std::lock_guard lock(mu);
    return list;
  }
  void Observe(const std::string& provider, const contract::Envelope& e) override {
    std::lock_guard lock(mu);
    observed.emplace_back(provider, e);
  }
  void add(std::string id, std::vector<std::string> kinds) {
    contract::Provider p;
    p.id = std::move(id);
    p.capabilities.attachments = std::move(kinds);
    std::lock_guard lock(mu);
    list.push_back(std::move(p));
  }
};

struct MemoryBuilder : Memory {
  std::mutex mu;
  MemoryContext answer;
  std::optional<std::string> refuse;
  std::vector<MemoryQuery> asked;
  std::vector<std::string> staff;  // the staff agent each ask's context carried
  std::vector<std::pair<MemorySessionKey, MemorySent>> sent;
  Result<MemoryContext> Context(const morvalix::Context& ctx, const MemoryQuery& q) override {
    std::lock_guard lock(mu);
    asked.push_back(q);
    staff.push_back(store::StaffAgent(ctx));
    if (refuse) return fail(*refuse);
    return answer;
  }
  Result<void> Sent(const morvalix::Context&, const MemorySessionKey& key, const MemorySent& s) override {
    std::lock_guard lock(mu);
    sent.emplace_back(key, s);
    return {};
  }
};

// Provider sessions of role runs: a run resumes the last one saved for its key.
struct Sessions : RoleSessions {
  std::mutex mu;
  std::vector<AgentSessionKey> asked;
  std::vector<std::pair<AgentSessionKey, std::string>> saved;
  Result<std::string> AgentSession(const Context&, const AgentSessionKey& key) override {
    std::lock_guard lock(mu);
    asked.push_back(key);
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->first == key) return it->second;
    }
    return "";
  }
  Result<void> SaveAgentSession(const Context&, const AgentSessionKey& key, const std::string& session) override {
    std::lock_guard lock(mu);
    saved.emplace_back(key, session);
    return {};
  }
};

// The text store; offers the two optional capabilities only as CapturingTexts.
struct Texts : TextStore {
  std::mutex mu;
  std::map<std::string, store::CarriedRun> conversations;
  std::set<std::string> unreadable;
  std::vector<std::string> without_text;
  bool fail_without_text = false;
  // (run, user, assistant, full): full is empty for SaveRunText.
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> saved;
  std::atomic<int> reads{0};
  std::function<void()> saving;  // called as a save begins, outside the lock

  Result<store::CarriedRun> RunConversation(const Context&, const std::string& run_id) override {
    ++reads;
    std::lock_guard lock(mu);
    if (unreadable.contains(run_id)) return fail("database disk image is malformed");
    auto it = conversations.find(run_id);
    if (it == conversations.end()) return store::CarriedRun{};
    return it->second;
  }
  Result<std::vector<std::string>> RunsWithoutText(const Context&) override {
    ++reads;
    if (fail_without_text) return fail("interrupted");
    return without_text;
  }
  Result<void> SaveRunText(const Context&, const std::string& run_id, const std::string& user,
                           const std::string& assistant) override {
    if (saving) saving();
    std::lock_guard lock(mu);
    saved.emplace_back(run_id, user, assistant, "");
    return {};
  }
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> texts() {
    std::lock_guard lock(mu);
    return saved;
  }
};

struct CapturingTexts : Texts, CapturedRunSaver, MemorySaveCheck {
  std::set<std::string> missing_save;
  std::atomic<int> checks{0};
  Result<void> SaveCapturedRun(const Context&, const std::string& run_id, const store::CapturedRun& run) override {
    std::lock_guard lock(mu);
    saved.emplace_back(run_id, run.user, run.assistant, run.full_assistant);
    return {};
  }
  Result<bool> MissingMemorySave(const Context&, const std::string& run_id) override {
    ++checks;
    std::lock_guard lock(mu);
    return missing_save.contains(run_id);
  }
};

struct Brands : Marketing {
  Brand brand;
  std::optional<std::string> broken;
  std::vector<std::pair<std::string, BrandIdentity>> asked;
  Result<Brand> RunBrand(const Context&, const std::string& project, const BrandIdentity& who) override {
    asked.emplace_back(project, who);
    if (broken) return fail(*broken);
    return brand;
  }
};

struct Clips : Video {
  std::string context;
  std::vector<VideoQuery> asked;
  Result<std::string> RunVideo(const Context&, const VideoQuery& q) override {
    asked.push_back(q);
    return context;
  }
};

struct PluginList : Plugins {
  std::vector<contract::RunPlugin> list;
  std::vector<std::pair<std::string, std::string>> asked;  // (project, role)
  std::vector<contract::RunPlugin> ForRun(const Context&, const std::string& project,
                                          const std::string& role) override {
    asked.emplace_back(project, role);
    return list;
  }
};

struct Browsers : BrowserSessions {
  std::mutex mu;
  std::optional<contract::BrowserEnv> env = contract::BrowserEnv{"ws://127.0.0.1:9/cdp", "browser-token"};
  std::vector<contract::AttachmentRef> shots;       // what an ended session leaves
  std::vector<std::vector<std::string>> started;    // (run, project, thread, label)
  std::vector<std::pair<std::string, bool>> ended;  // (run, failed)
  std::optional<contract::BrowserEnv> StartSession(const std::string& run, const std::string& project,
                                                   const std::string& thread, const std::string& label) override {
    std::lock_guard lock(mu);
    started.push_back({run, project, thread, label});
    return env;
  }
  std::vector<contract::AttachmentRef> EndSession(const std::string& run_id, bool failed) override {
    std::lock_guard lock(mu);
    ended.emplace_back(run_id, failed);
    return shots;
  }
  std::vector<std::string> labels() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& s : started) out.push_back(s[3]);
    return out;
  }
};

// User MCP servers or skills switched off.
struct Switches : UserSelection {
  std::vector<std::string> names;
  std::optional<std::string> broken;
  Result<std::vector<std::string>> Disabled(const Context&, const std::string&) override {
    if (broken) return fail(*broken);
    return names;
  }
};

// A registry over the fakes. A test wires optional services into opts, then
// builds; runs can be made through the real reservation.
struct Registry {
  Bus bus;
  Store store;
  Relay relay;
  Catalog catalog;
  int next = 0;
  std::mutex mu;
  std::vector<RoleEnd> role_ends;
  std::vector<std::string> after_run;
  std::atomic<int> released{0};
  Options opts;
  std::unique_ptr<Service> svc;

  Registry() {
    opts.Store = &store;
    opts.Publisher = &bus;
    opts.Dispatcher = &relay;
    opts.Providers = &catalog;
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
  ~Registry() {
    svc.reset();  // waits for the background end work before the fakes go
    EXPECT_EQ(bus.violations.all(), std::vector<std::string>{});
    EXPECT_EQ(store.violations.all(), std::vector<std::string>{});
  }
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Service& build(const std::function<void(Options&)>& more = {}) {
    if (more) more(opts);
    auto s = Service::New(opts);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    svc = std::move(s.value());
    return *svc;
  }

  // A chat thread of an existing project folder.
  store::ThreadTarget& thread(const std::string& id, const std::string& folder) {
    store::ThreadTarget t;
    t.thread_kind = "chat";
    t.project_id = "p1";
    t.path = folder;
    t.access = "ask";
    t.kind = "folder";
    return store.threads[id] = t;
  }
  store::Attachment& file(const std::string& id, const std::string& thread, std::string kind, std::int64_t size,
                          std::string name = "") {
    store::Attachment a;
    a.id = id;
    a.name = name.empty() ? id + ".bin" : std::move(name);
    a.mime = kind == "image" ? "image/png" : kind == "pdf" ? "application/pdf" : "text/plain";
    a.size = size;
    a.kind = std::move(kind);
    a.thread_id = thread;
    a.path = "/data/attachments/" + thread + "/" + id;
    return store.files[id] = a;
  }

  static store::ThreadTarget target(std::string project = "p1") {
    store::ThreadTarget t;
    t.project_id = std::move(project);
    t.path = "/work/app";
    t.access = "ask";
    t.kind = "folder";
    return t;
  }
  // Reservations of a chat or role run, as the start makes them.
  Result<std::shared_ptr<Run>> reserve(const std::string& thread, const std::string& provider = "claude") {
    return svc->reserve(StartRequest{"c-" + thread, thread, provider}, target(), nullptr);
  }
  Result<std::shared_ptr<Run>> reserve(const RoleStart& start) {
    return svc->reserve(StartRequest{"", start.ThreadID, start.Provider}, target(), &start);
  }
  // The same, for a test whose reservation must succeed.
  std::shared_ptr<Run> chat(const std::string& thread, const std::string& provider = "claude") {
    auto r = reserve(thread, provider);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : nullptr;
  }
  std::shared_ptr<Run> role(const RoleStart& start) {
    auto r = reserve(start);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : nullptr;
  }

  // A runner event of a run, stored and applied as the relay hands it over.
  Result<void> event(const std::shared_ptr<Run>& r, std::uint64_t seq, std::string type,
                     std::string payload = "{}") {
    contract::Envelope e;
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

  std::vector<RoleEnd> ends() {
    std::lock_guard lock(mu);
    return role_ends;
  }
  std::vector<std::string> captures() {
    std::lock_guard lock(mu);
    return after_run;
  }
};

// A chat start request.
inline StartRequest chat_request(std::string request, std::string thread, std::string text = "hello") {
  StartRequest r;
  r.ClientRequestID = std::move(request);
  r.ThreadID = std::move(thread);
  r.Provider = "claude";
  r.Text = std::move(text);
  return r;
}

inline RoleStart role_start(std::string thread, std::string worker, std::string task) {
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
