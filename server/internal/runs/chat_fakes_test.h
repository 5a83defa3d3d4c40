// Fakes of the registry's dependencies for the chat start and preparation
// tests: a thread store over in-memory maps that records what the start asked
// of it, an event bus and a relay that keep what they were given, and the
// optional services (memory, brand, video, plugins, browser, user tools).
// The end sequence of a failed run may run on background tasks, so every fake
// guards its records with a mutex.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/internal/runs/service.h"
#include "server/internal/store/errors.h"
#include "server/internal/store/staff_context.h"

namespace morvalix::runs::chatfakes {

// Tests seed threads, files, session and carried, and set a fail_ member to the error text the
// matching call should return. The remaining records are written by the calls and read back by the
// test. Fields are reached directly, so the mutex protects only the accesses made inside the
// methods.
struct ThreadStore : Store {
  std::mutex mu;
  std::map<std::string, store::ThreadTarget> threads;
  std::map<std::string, std::string> by_request;  // client request id -> run id
  std::map<std::string, store::Attachment> files;
  std::string session;
  std::vector<store::CarriedRun> carried;
  std::optional<std::string> claimed_by;  // another start already holds the request id
  std::optional<std::string> fail_claim, fail_session, fail_runtime, fail_mark, fail_carried;
  // Called from MoveThread without the mutex held, so the hook may itself call the store or start
  // a run while the move is in progress.
  std::function<void()> during_move;

  // What the registry asked.
  int by_request_calls = 0;
  int attachment_reads = 0;
  std::vector<store::Run> claims;
  std::vector<std::pair<std::vector<std::string>, std::string>> marked;
  std::vector<std::string> cleared;
  std::vector<std::pair<std::string, std::string>> ended;  // run id, outcome
  struct CarriedAsk {
    std::string thread, provider, exclude;
    bool since_last;
  };
  std::vector<CarriedAsk> carried_asks;
  std::vector<std::string> runtimes;

  // Returns the files in the order of the ids asked for and skips unknown ones, so the result can
  // be shorter than the request: asking for a, x and b with no file x gives a and b, and no error.
  Result<std::vector<store::Attachment>> Attachments(const Context&, const std::vector<std::string>& ids) override {
    std::lock_guard lock(mu);
    ++attachment_reads;
    std::vector<store::Attachment> out;
    for (const auto& id : ids) {
      if (auto it = files.find(id); it != files.end()) out.push_back(it->second);
    }
    return out;
  }
  Result<std::vector<store::CarriedRun>> CarriedRuns(const Context&, const std::string& thread,
                                                     const std::string& provider, const std::string& exclude,
                                                     bool since_last) override {
    std::lock_guard lock(mu);
    // Recorded before the failure check, so a test can inspect the ask even when the read is set
    // to fail.
    carried_asks.push_back({thread, provider, exclude, since_last});
    if (fail_carried) return fail(*fail_carried);
    return carried;
  }
  // A set failure wins over claimed_by, and neither leaves a record. Otherwise the run is kept and
  // its request id registered, so a later RunByRequest finds it. The method does not consult
  // by_request itself; a claim lost to another start has to be staged through claimed_by.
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
    // Lowers the flag on the seeded thread too, so the next Target reports the handover as done.
    threads[thread].move_handover = false;
    return {};
  }
  Result<void> EndRun(const Context&, const std::string& run, const std::string& outcome) override {
    std::lock_guard lock(mu);
    ended.emplace_back(run, outcome);
    return {};
  }
  Result<void> MarkSent(const Context&, const std::vector<std::string>& ids, const std::string& run) override {
    std::lock_guard lock(mu);
    // A failure marks nothing; a success adds one entry holding the whole id list together with
    // the run.
    if (fail_mark) return fail(*fail_mark);
    marked.emplace_back(ids, run);
    return {};
  }
  Result<void> MoveThread(const Context&, const std::string&, const std::string&,
                          const std::function<bool(const std::string&)>&) override {
    if (during_move) during_move();
    return {};
  }
  Result<std::vector<store::OpenRun>> OpenRuns(const Context&) override { return std::vector<store::OpenRun>{}; }
  Result<Found> RunByRequest(const Context&, const std::string& id) override {
    std::lock_guard lock(mu);
    // Counts misses as well as hits. A miss is a default Found and not an error, which keeps an
    // unknown request apart from a failed read.
    ++by_request_calls;
    if (auto it = by_request.find(id); it != by_request.end()) return Found{it->second, true};
    return Found{};
  }
  Result<void> SaveRunRuntime(const Context&, const std::string&, const store::RawJSON& raw) override {
    std::lock_guard lock(mu);
    if (fail_runtime) return fail(*fail_runtime);
    runtimes.push_back(raw.text);
    return {};
  }
  Result<void> SaveSession(const Context&, const std::string&, const std::string&, const std::string&) override {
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
    // An unseeded thread gives the store's own sentinel, so callers can tell it from other
    // failures.
    if (it == threads.end()) return fail(store::ErrThreadNotFound);
    return it->second;
  }
};

struct Bus : Publisher {
  std::mutex mu;
  std::vector<contract::Envelope> events;
  // Hands the envelope back unchanged: no cursor is assigned and a repeated event id is stored
  // again.
  Result<contract::Envelope> Append(const contract::Envelope& e) override {
    std::lock_guard lock(mu);
    events.push_back(e);
    return e;
  }
  Result<std::pair<contract::Envelope, bool>> AppendRunner(
      const contract::Envelope& e, const std::function<Result<void>(const contract::Envelope&)>& applied) override {
    // Runs the callback, if there is one, without taking the mutex, and passes its error on. The
    // runner's envelope is not added to events, so seen() lists only what came through Append. The
    // result always says the envelope was new.
    if (applied) {
      if (auto r = applied(e); !r) return fail(r.error());
    }
    return std::make_pair(e, true);
  }
  // (type, payload) of every event so far.
  std::vector<std::pair<std::string, std::string>> seen() {
    std::lock_guard lock(mu);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : events) out.emplace_back(e.type, e.payload);
    return out;
  }
};

struct Relay : Dispatcher {
  std::mutex mu;
  std::vector<std::string> sent;
  bool down = false;
  Result<void> Dispatch(const Context&, std::string_view frame) override {
    std::lock_guard lock(mu);
    // A frame refused while down is not recorded, so sent holds only the frames that were
    // accepted.
    if (down) return fail("no runner connected");
    sent.emplace_back(frame);
    return {};
  }
};

// Holds no lock, so providers should be added before other threads can read the list.
struct Catalog : Providers {
  std::vector<contract::Provider> list;
  std::vector<contract::Provider> List() override { return list; }
  void add(std::string id, std::vector<std::string> kinds) {
    contract::Provider p;
    p.id = std::move(id);
    p.capabilities.attachments = std::move(kinds);
    list.push_back(std::move(p));
  }
};

// Keeps each query with the staff agent found in its context, at the same index in asked and
// staff. Both are recorded before a refusal is returned, so refused asks can be inspected too.
struct MemoryBuilder : Memory {
  MemoryContext answer;
  std::optional<std::string> refuse;
  std::vector<MemoryQuery> asked;
  std::vector<std::string> staff;  // the staff agent each ask's context carried
  // The method's name hides the type of the same name inside this struct, which is why the
  // parameter is written as morvalix::Context.
  Result<MemoryContext> Context(const morvalix::Context& ctx, const MemoryQuery& q) override {
    asked.push_back(q);
    staff.push_back(store::StaffAgent(ctx));
    if (refuse) return fail(*refuse);
    return answer;
  }
  Result<void> Sent(const morvalix::Context&, const MemorySessionKey&, const MemorySent&) override { return {}; }
};

struct Brands : Marketing {
  Brand brand;
  std::optional<std::string> broken;
  std::vector<std::pair<std::string, BrandIdentity>> asked;
  Result<Brand> RunBrand(const Context&, const std::string& project, const BrandIdentity& who) override {
    // Noted before the broken check, so a failing lookup still shows which project and identity
    // were asked for.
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
  std::vector<std::pair<std::string, std::string>> asked;  // project, role
  std::vector<contract::RunPlugin> ForRun(const Context&, const std::string& project,
                                          const std::string& role) override {
    asked.emplace_back(project, role);
    return list;
  }
};

struct Browsers : BrowserSessions {
  std::mutex mu;
  std::vector<std::vector<std::string>> started;  // run, project, thread, label
  // Opens a session for each caller with the same fixed endpoint and token, which lets a test
  // compare them literally. Ending a session yields no attachments.
  std::optional<contract::BrowserEnv> StartSession(const std::string& run, const std::string& project,
                                                   const std::string& thread, const std::string& label) override {
    std::lock_guard lock(mu);
    started.push_back({run, project, thread, label});
    return contract::BrowserEnv{"ws://127.0.0.1:9/cdp", "browser-token"};
  }
  std::vector<contract::AttachmentRef> EndSession(const std::string&, bool) override { return {}; }
};

struct Switches : UserSelection {
  std::vector<std::string> names;
  std::optional<std::string> broken;
  // Gives the same answer whoever is asked about, since the arguments are ignored.
  Result<std::vector<std::string>> Disabled(const Context&, const std::string&) override {
    if (broken) return fail(*broken);
    return names;
  }
};

// A registry over the fakes; optional services are wired by the test.
struct Registry {
  // The fakes are declared before svc, so the service is destroyed first and its pointers into
  // them stay valid to the end. The options also capture this object's address, so a Registry must
  // stay where it was built.
  ThreadStore store;
  Bus bus;
  Relay relay;
  Catalog catalog;
  int next = 0;
  Options opts;
  std::unique_ptr<Service> svc;

  Registry() {
    opts.Store = &store;
    opts.Publisher = &bus;
    opts.Dispatcher = &relay;
    opts.Providers = &catalog;
    // Ids run in order of creation, run1, then run2, so tests can name a run before it exists.
    opts.NewID = [this] { return "run" + std::to_string(++next); };
  }
  // Optional services belong in opts before this call. A second call makes a new service over the
  // same fakes, and their records carry on.
  Service& build() {
    auto s = Service::New(opts);
    EXPECT_TRUE(s);
    svc = std::move(*s);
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
    // Returns a reference to the map's own entry, so a test can adjust the thread afterwards.
    // References into a std::map survive later insertions; calling again with the same id
    // overwrites the entry.
    return store.threads[id] = t;
  }
  store::Attachment& file(const std::string& id, const std::string& thread, std::string kind, std::int64_t size,
                          std::string name = "") {
    store::Attachment a;
    a.id = id;
    a.name = name.empty() ? id + ".bin" : std::move(name);
    // Has to read kind before it is moved into the record below. A kind other than image or pdf
    // becomes text/plain: file("f1", "t1", "pdf", 10) gives the name f1.bin, the type
    // application/pdf and the path /data/attachments/t1/f1. The path is only text; no file is
    // created.
    a.mime = kind == "image" ? "image/png" : kind == "pdf" ? "application/pdf" : "text/plain";
    a.size = size;
    a.kind = std::move(kind);
    a.thread_id = thread;
    a.path = "/data/attachments/" + thread + "/" + id;
    return store.files[id] = a;
  }
};

// A request with the smallest set of fields the chat tests need. Using the same request id twice
// stands for a client repeating its request.
inline StartRequest chat(std::string request, std::string thread, std::string text = "hello") {
  StartRequest r;
  r.ClientRequestID = std::move(request);
  r.ThreadID = std::move(thread);
  r.Provider = "claude";
  r.Text = std::move(text);
  return r;
}

}  // namespace morvalix::runs::chatfakes
