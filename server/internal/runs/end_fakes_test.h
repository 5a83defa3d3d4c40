// Fakes of the registry's dependencies for the observation, end and recovery
// tests. They record what the registry asked of them (from any thread: the
// end sequence runs on background tasks) and check the commit-path rule: the
// bus's apply callback must neither append to the bus nor reach the store.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/internal/runs/service.h"

namespace morvalix::runs::fakes {

// Set while the fake bus runs an apply callback on this thread.
inline thread_local bool in_commit = false;

// Collects breaches of the commit-path rule from the bus and the store. Registry expects the list
// to be empty on destruction, so a breach fails the test even if the registry swallowed the error
// it got back. It has its own mutex because the reports come from different fakes and threads.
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

// Both append paths share ids and cursor. An id stored by one is a duplicate for the other, and
// the cursor orders envelopes across the two lists: a runner event stored at 1 is followed by a
// server event at 2.
struct Bus : Publisher {
  Violations* violations = nullptr;
  std::mutex mu;
  std::vector<contract::Envelope> server;  // stored server-made envelopes, in order
  std::vector<contract::Envelope> runner;  // stored runner envelopes
  std::set<std::string> ids;
  std::int64_t cursor = 0;
  int fail_appends = 0;  // the next n Append calls fail
  bool fail_runner = false;

  Result<contract::Envelope> Append(const contract::Envelope& e) override {
    // Tested before the lock and the failure counter, so a breach neither stores anything nor uses
    // up a planned failure.
    if (in_commit) {
      violations->note("append from the commit path: " + e.type);
      return fail("synchronous replay append from callback");
    }
    std::lock_guard lock(mu);
    if (fail_appends > 0) {
      // Counts down to zero: with fail_appends at 2 the first two calls fail and the third is
      // stored, which lets a test see a retry succeed.
      --fail_appends;
      return fail("database is locked");
    }
    contract::Envelope stored = e;
    // The caller gets back its own envelope, without the cursor under which the first one was
    // stored.
    if (!ids.insert(e.event_id).second) return stored;  // a duplicate id stores nothing and is no error
    stored.server_cursor = ++cursor;
    server.push_back(stored);
    return stored;
  }

  // Has three outcomes: an error that stores nothing, a duplicate that returns false without
  // calling the callback, or a new envelope that is stored and then applied.
  Result<std::pair<contract::Envelope, bool>> AppendRunner(
      const contract::Envelope& e, const std::function<Result<void>(const contract::Envelope&)>& applied) override {
    contract::Envelope stored = e;
    {
      // The lock covers only this block. The callback below runs without it, so other threads can
      // go on appending while it works.
      std::lock_guard lock(mu);
      if (fail_runner) return fail("database is locked");
      if (!ids.insert(e.event_id).second) return std::make_pair(e, false);
      stored.server_cursor = ++cursor;
      runner.push_back(stored);
    }
    // The flag is local to the thread and raised only around the callback, so an append made by a
    // background task at the same moment is not taken for a breach.
    in_commit = true;
    auto r = applied(stored);
    in_commit = false;
    // The envelope stays stored and its id stays taken when the callback fails, so sending the
    // same event again counts as a duplicate and is not applied.
    if (!r) return fail(r.error());
    return std::make_pair(stored, true);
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
};

// The base is written as runs::Store because the fake bears the same name in its own namespace.
// Members starting with fail_ stage errors; the methods that merely return an empty or default
// answer keep no record.
struct Store : runs::Store {
  Violations* violations = nullptr;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> ended;  // (run, outcome)
  std::vector<std::tuple<std::string, std::string, std::string>> sessions;
  std::vector<std::pair<std::string, std::string>> marked;  // (attachment, run)
  std::map<std::string, std::string> runtimes;
  std::vector<store::OpenRun> open;
  bool fail_open = false;
  int fail_end = 0;  // the next n EndRun calls fail
  std::set<std::string> fail_mark;

  // Notes the breach and lets the call go on, so the outcome of the store operation is unchanged.
  void touch(std::string_view what) {
    if (in_commit) violations->note("store " + std::string(what) + " from the commit path");
  }

  Result<std::vector<store::Attachment>> Attachments(const Context&, const std::vector<std::string>&) override {
    return std::vector<store::Attachment>{};
  }
  Result<std::vector<store::CarriedRun>> CarriedRuns(const Context&, const std::string&, const std::string&,
                                                     const std::string&, bool) override {
    return std::vector<store::CarriedRun>{};
  }
  Result<Claim> ClaimRun(const Context&, const store::Run& run) override { return Claim{run.id, true}; }
  Result<void> ClearMoveHandover(const Context&, const std::string&) override { return {}; }
  Result<void> EndRun(const Context&, const std::string& run_id, const std::string& outcome) override {
    touch("end run");
    std::lock_guard lock(mu);
    // Failed attempts are not added to ended. With fail_end at 1 the first EndRun fails and a
    // second one leaves a single entry.
    if (fail_end > 0) {
      --fail_end;
      return fail("disk I/O error");
    }
    ended.emplace_back(run_id, outcome);
    return {};
  }
  Result<void> MarkSent(const Context&, const std::vector<std::string>& ids, const std::string& run_id) override {
    std::lock_guard lock(mu);
    // Works id by id and stops at the first that fails, keeping the earlier marks: for a, b and c
    // with b in fail_mark only a is recorded.
    for (const auto& id : ids) {
      if (fail_mark.contains(id)) return fail("attachment not found");
      marked.emplace_back(id, run_id);
    }
    return {};
  }
  Result<void> MoveThread(const Context&, const std::string&, const std::string&,
                          const std::function<bool(const std::string&)>&) override {
    return {};
  }
  Result<std::vector<store::OpenRun>> OpenRuns(const Context&) override {
    std::lock_guard lock(mu);
    if (fail_open) return fail("no such table: runs");
    return open;
  }
  Result<Found> RunByRequest(const Context&, const std::string&) override { return Found{}; }
  Result<void> SaveRunRuntime(const Context&, const std::string& run_id, const store::RawJSON& raw) override {
    std::lock_guard lock(mu);
    // A later save for the same run replaces the earlier one, unlike the sessions below, which
    // keep each save in order.
    runtimes[run_id] = raw.text;
    return {};
  }
  Result<void> SaveSession(const Context&, const std::string& thread, const std::string& provider,
                           const std::string& session) override {
    std::lock_guard lock(mu);
    sessions.emplace_back(thread, provider, session);
    return {};
  }
  Result<std::string> Session(const Context&, const std::string&, const std::string&) override { return ""; }
  Result<store::ThreadTarget> Target(const Context&, const std::string&) override { return store::ThreadTarget{}; }

  std::vector<std::pair<std::string, std::string>> ends() {
    std::lock_guard lock(mu);
    return ended;
  }
};

// The text store; offers the two optional capabilities only when told to.
struct Texts : TextStore {
  std::mutex mu;
  std::map<std::string, store::CarriedRun> conversations;
  std::set<std::string> unreadable;
  std::vector<std::string> without_text;
  bool fail_without_text = false;
  // (run, user, assistant, full): full is empty for SaveRunText.
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> saved;
  // Counts RunConversation and RunsWithoutText together, failed reads included. It is atomic
  // because both raise it before any lock is taken.
  std::atomic<int> reads{0};

  Result<store::CarriedRun> RunConversation(const Context&, const std::string& run_id) override {
    ++reads;
    std::lock_guard lock(mu);
    if (unreadable.contains(run_id)) return fail("database disk image is malformed");
    auto it = conversations.find(run_id);
    // A run without a seeded conversation reads as an empty one; only ids in unreadable give an
    // error.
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
    std::lock_guard lock(mu);
    saved.emplace_back(run_id, user, assistant, "");
    return {};
  }
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> texts() {
    std::lock_guard lock(mu);
    return saved;
  }
};

// Offers the optional captured save and memory check on top of Texts. Captured saves go into the
// same list as plain ones, so texts() shows both in the order they happened, with the full
// assistant text in the fourth place.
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

// Starts out without a remembered session for any key and records each save; saved sessions are
// not handed back by AgentSession.
struct Roles : RoleSessions {
  std::mutex mu;
  std::vector<std::pair<AgentSessionKey, std::string>> saved;
  Result<std::string> AgentSession(const Context&, const AgentSessionKey&) override { return ""; }
  Result<void> SaveAgentSession(const Context&, const AgentSessionKey& key, const std::string& session) override {
    std::lock_guard lock(mu);
    saved.emplace_back(key, session);
    return {};
  }
};

struct MemorySessions : Memory {
  std::mutex mu;
  std::vector<std::pair<MemorySessionKey, MemorySent>> sent;
  // Supplies an empty context to each query, so these tests look only at what is reported through
  // Sent.
  Result<MemoryContext> Context(const morvalix::Context&, const MemoryQuery&) override { return MemoryContext{}; }
  Result<void> Sent(const morvalix::Context&, const MemorySessionKey& key, const MemorySent& s) override {
    std::lock_guard lock(mu);
    sent.emplace_back(key, s);
    return {};
  }
};

// Opens no session when a run starts but still records each end with its failed flag. The seeded
// shots are returned for whichever run ends.
struct Browser : BrowserSessions {
  std::mutex mu;
  std::vector<contract::AttachmentRef> shots;
  std::vector<std::pair<std::string, bool>> ended;  // (run, failed)
  std::optional<contract::BrowserEnv> StartSession(const std::string&, const std::string&, const std::string&,
                                                   const std::string&) override {
    return std::nullopt;
  }
  std::vector<contract::AttachmentRef> EndSession(const std::string& run_id, bool failed) override {
    std::lock_guard lock(mu);
    ended.emplace_back(run_id, failed);
    return shots;
  }
};

// The provider catalogue, which also watches terminal events.
struct Catalog : Providers, ProviderObserver {
  // Guards observed, which keeps each event with the provider it was reported for, in order of
  // arrival. The catalogue itself lists no providers.
  std::mutex mu;
  std::vector<std::pair<std::string, contract::Envelope>> observed;
  std::vector<contract::Provider> List() override { return {}; }
  void Observe(const std::string& provider, const contract::Envelope& e) override {
    std::lock_guard lock(mu);
    observed.emplace_back(provider, e);
  }
};

// Accepts each frame and drops it; dispatching does not fail here.
struct Relay : Dispatcher {
  Result<void> Dispatch(const Context&, std::string_view) override { return {}; }
};

// A registry over the fakes; runs are made through the real reservation.
struct Registry {
  // The fakes come before svc because the service holds pointers to them. The mutex further down
  // guards role_ends and after_run, which the callbacks fill from background tasks.
  Violations violations;
  Bus bus;
  Store store;
  Relay relay;
  Catalog catalog;
  int next = 0;
  std::mutex mu;
  std::vector<RoleEnd> role_ends;
  std::vector<std::string> after_run;
  std::atomic<int> released{0};
  std::unique_ptr<Service> svc;

  // Wires the mandatory fakes first and runs more last, so a test can add optional services or
  // replace a default before the service is made.
  explicit Registry(const std::function<void(Options&)>& more = {}) {
    bus.violations = &violations;
    store.violations = &violations;
    Options o;
    o.Publisher = &bus;
    o.Store = &store;
    o.Dispatcher = &relay;
    o.Providers = &catalog;
    o.NewID = [this] { return "run" + std::to_string(++next); };
    o.RoleEnded = [this](const RoleEnd& e) {
      std::lock_guard lock(mu);
      role_ends.push_back(e);
    };
    o.AfterRun = [this](const std::string& thread) {
      std::lock_guard lock(mu);
      after_run.push_back(thread);
    };
    o.RunReleased = [this] { ++released; };
    if (more) more(o);
    svc = std::make_unique<Service>(std::move(o));
  }
  ~Registry() {
    svc.reset();  // waits for the background end work before the fakes go
    // Read after the service is gone, so a breach noted by the last background work is counted as
    // well.
    EXPECT_EQ(violations.all(), std::vector<std::string>{});
  }

  static store::ThreadTarget target(std::string project = "p1") {
    store::ThreadTarget t;
    t.project_id = std::move(project);
    t.path = "/work/app";
    t.access = "ask";
    t.kind = "folder";
    return t;
  }
  // The client request id is derived from the thread, c-t1 for t1, so two chats on one thread
  // carry the same id. EXPECT_TRUE does not stop the test, so a refused reservation is reported
  // and comes back as null.
  std::shared_ptr<Run> chat(const std::string& thread, const std::string& provider = "claude") {
    auto r = svc->reserve(StartRequest{"c-" + thread, thread, provider}, target(), nullptr);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : nullptr;
  }
  // Hands the role's start to the reservation, where chat passes null, and leaves the client
  // request id empty.
  std::shared_ptr<Run> role(const RoleStart& start) {
    auto r = svc->reserve(StartRequest{"", start.ThreadID, start.Provider}, target(), &start);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : nullptr;
  }

  // A runner event of a run, stored and applied as the relay hands it over.
  Result<void> event(const std::shared_ptr<Run>& r, std::uint64_t seq, std::string type,
                     std::string payload = "{}") {
    contract::Envelope e;
    // Event 3 of run1 becomes run1:3. Repeating a sequence number for the same run therefore gives
    // an id the fake bus treats as a duplicate.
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

  // Returns a copy made under the lock, as a callback may still be adding entries while the test
  // compares.
  std::vector<RoleEnd> ends() {
    std::lock_guard lock(mu);
    return role_ends;
  }
  std::vector<std::string> captures() {
    std::lock_guard lock(mu);
    return after_run;
  }
};

// Fills in a developer on plan1 with codex and edit access; only the ids that tell role runs apart
// are left to the caller.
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
