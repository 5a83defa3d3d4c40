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
//
// Their members are compiled once, in fakes_test.cpp, for every test file of
// the package: defined here, each of those files compiled them (the fakes'
// virtual members, their containers' code) again.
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

// A JSON text parsed with its members in order; the parser is compiled in
// fakes_test.cpp instead of in each test file.
json::Ordered parse(std::string_view text);

struct Violations {
  std::mutex mu;
  std::vector<std::string> seen;
  void note(std::string what);
  std::vector<std::string> all();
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

  Bus();
  ~Bus() override;

  Result<contract::Envelope> Append(const contract::Envelope& e) override;
  Result<std::pair<contract::Envelope, bool>> AppendRunner(
      const contract::Envelope& e, const std::function<Result<void>(const contract::Envelope&)>& applied) override;
  // The record step runs first; a fake store cannot take its writes back,
  // so a failing append here leaves them (the real bus keeps neither).
  Result<contract::Envelope> AppendRecorded(const contract::Envelope& e,
                                            const std::function<Result<void>(const Context&)>& record) override;

  std::vector<contract::Envelope> published();
  std::vector<contract::Envelope> published(const std::string& type);
  // (type, payload) of every stored server envelope.
  std::vector<std::pair<std::string, std::string>> seen();
  // "type payload" of every stored server envelope.
  std::vector<std::string> summary();
  std::size_t count();
  // The n-th stored server envelope (from 1), once it is there.
  contract::Envelope wait(std::size_t n);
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

  Store();
  ~Store() override;

  void touch(std::string_view what);

  Result<std::vector<store::Attachment>> Attachments(const Context&, const std::vector<std::string>& ids) override;
  // Hands `carried` back the way the store reads it: newest first until the
  // caller has had enough.
  Result<store::CarriedHistory> CarriedRuns(const Context&, const std::string& thread, const std::string& provider,
                                            const std::string& exclude, bool since_last,
                                            const store::CarriedEnough& enough) override;
  Result<Claim> ClaimRun(const Context&, const store::Run& run) override;
  Result<void> ClearMoveHandover(const Context&, const std::string& thread) override;
  Result<void> EndRun(const Context&, const std::string& run_id, const std::string& outcome) override;
  Result<void> MarkSent(const Context&, const std::vector<std::string>& ids, const std::string& run_id) override;
  Result<void> MoveThread(const Context&, const std::string&, const std::string&,
                          const std::function<bool(const std::string&)>&) override;
  Result<std::vector<store::OpenRun>> OpenRuns(const Context&) override;
  Result<Found> RunByRequest(const Context&, const std::string& id) override;
  Result<void> SaveRunRuntime(const Context&, const std::string& run_id, const store::RawJSON& raw) override;
  Result<void> SaveSession(const Context&, const std::string& thread, const std::string& provider,
                           const std::string& s) override;
  Result<std::string> Session(const Context&, const std::string&, const std::string&) override;
  Result<store::ThreadTarget> Target(const Context&, const std::string& thread) override;

  std::vector<std::pair<std::string, std::string>> ends();
  // The runtime record last saved for a run.
  std::string runtime(const std::string& run_id);
};

struct Relay : Dispatcher {
  std::mutex mu;
  std::vector<std::string> sent;
  bool down = false;
  Relay();
  ~Relay() override;
  Result<void> Dispatch(const Context&, std::string_view frame) override;
  // The last frame sent, parsed; null when none was.
  json::Ordered last();
};

// The provider catalogue, which also watches terminal events.
struct Catalog : Providers, ProviderObserver {
  std::mutex mu;
  std::vector<contract::Provider> list;
  std::vector<std::pair<std::string, contract::Envelope>> observed;
  Catalog();
  ~Catalog() override;
  std::vector<contract::Provider> List() override;
  void Observe(const std::string& provider, const contract::Envelope& e) override;
  void add(std::string id, std::vector<std::string> kinds);
};

struct MemoryBuilder : Memory {
  std::mutex mu;
  MemoryContext answer;
  std::optional<std::string> refuse;
  std::vector<MemoryQuery> asked;
  std::vector<std::string> staff;  // the staff agent each ask's context carried
  std::vector<std::pair<MemorySessionKey, MemorySent>> sent;
  MemoryBuilder();
  ~MemoryBuilder() override;
  Result<MemoryContext> Context(const morvalix::Context& ctx, const MemoryQuery& q) override;
  Result<void> Sent(const morvalix::Context&, const MemorySessionKey& key, const MemorySent& s) override;
};

// Provider sessions of role runs: a run resumes the last one saved for its key.
struct Sessions : RoleSessions {
  std::mutex mu;
  std::vector<AgentSessionKey> asked;
  std::vector<std::pair<AgentSessionKey, std::string>> saved;
  Sessions();
  ~Sessions() override;
  Result<std::string> AgentSession(const Context&, const AgentSessionKey& key) override;
  Result<void> SaveAgentSession(const Context&, const AgentSessionKey& key, const std::string& session) override;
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

  Texts();
  ~Texts() override;
  Result<store::CarriedRun> RunConversation(const Context&, const std::string& run_id) override;
  Result<std::vector<std::string>> RunsWithoutText(const Context&) override;
  Result<void> SaveRunText(const Context&, const std::string& run_id, const std::string& user,
                           const std::string& assistant) override;
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> texts();
};

struct CapturingTexts : Texts, CapturedRunSaver, MemorySaveCheck {
  std::set<std::string> missing_save;
  std::atomic<int> checks{0};
  CapturingTexts();
  ~CapturingTexts() override;
  Result<void> SaveCapturedRun(const Context&, const std::string& run_id, const store::CapturedRun& run) override;
  Result<bool> MissingMemorySave(const Context&, const std::string& run_id) override;
};

struct Brands : Marketing {
  Brand brand;
  std::optional<std::string> broken;
  std::vector<std::pair<std::string, BrandIdentity>> asked;
  Brands();
  ~Brands() override;
  Result<Brand> RunBrand(const Context&, const std::string& project, const BrandIdentity& who) override;
};

struct Clips : Video {
  std::string context;
  std::vector<VideoQuery> asked;
  Clips();
  ~Clips() override;
  Result<std::string> RunVideo(const Context&, const VideoQuery& q) override;
};

struct PluginList : Plugins {
  std::vector<contract::RunPlugin> list;
  std::vector<std::pair<std::string, std::string>> asked;  // (project, role)
  PluginList();
  ~PluginList() override;
  std::vector<contract::RunPlugin> ForRun(const Context&, const std::string& project,
                                          const std::string& role) override;
};

struct Browsers : BrowserSessions {
  std::mutex mu;
  std::optional<contract::BrowserEnv> env = contract::BrowserEnv{"ws://127.0.0.1:9/cdp", "browser-token"};
  std::vector<contract::AttachmentRef> shots;       // what an ended session leaves
  std::vector<std::vector<std::string>> started;    // (run, project, thread, label)
  std::vector<std::pair<std::string, bool>> ended;  // (run, failed)
  Browsers();
  ~Browsers() override;
  std::optional<contract::BrowserEnv> StartSession(const std::string& run, const std::string& project,
                                                   const std::string& thread, const std::string& label) override;
  std::vector<contract::AttachmentRef> EndSession(const std::string& run_id, bool failed) override;
  std::vector<std::string> labels();
};

// User MCP servers or skills switched off.
struct Switches : UserSelection {
  std::vector<std::string> names;
  std::optional<std::string> broken;
  Switches();
  ~Switches() override;
  Result<std::vector<std::string>> Disabled(const Context&, const std::string&) override;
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

  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Service& build(const std::function<void(Options&)>& more = {});

  // A chat thread of an existing project folder.
  store::ThreadTarget& thread(const std::string& id, const std::string& folder);
  store::Attachment& file(const std::string& id, const std::string& thread, std::string kind, std::int64_t size,
                          std::string name = "");

  static store::ThreadTarget target(std::string project = "p1");
  // Reservations of a chat or role run, as the start makes them.
  Result<std::shared_ptr<Run>> reserve(const std::string& thread, const std::string& provider = "claude");
  Result<std::shared_ptr<Run>> reserve(const RoleStart& start);
  // The same, for a test whose reservation must succeed.
  std::shared_ptr<Run> chat(const std::string& thread, const std::string& provider = "claude");
  std::shared_ptr<Run> role(const RoleStart& start);

  // A runner event of a run, stored and applied as the relay hands it over.
  Result<void> event(const std::shared_ptr<Run>& r, std::uint64_t seq, std::string type,
                     std::string payload = "{}");

  std::vector<RoleEnd> ends();
  std::vector<std::string> captures();
};

// A chat start request.
StartRequest chat_request(std::string request, std::string thread, std::string text = "hello");

RoleStart role_start(std::string thread, std::string worker, std::string task);

}  // namespace morvalix::runs::fakes
