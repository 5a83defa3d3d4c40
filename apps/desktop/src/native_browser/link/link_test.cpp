/*
 * Exercises the link at several depths: the decoders and dispatch called directly, the jobs of a
 * session on their strand, the whole link against the native host service in this process, and
 * against a hand-driven WebSocket server that breaks the rules. The last test runs the server
 * program itself. Guests supplies the engine, views and registry with scripted guest operations,
 * and Wire adds the raw server to it. Tests steer the timing with shared atomics and by holding
 * the views, and poll for effects, because the link works on threads of its own.
 */
#include "apps/desktop/src/native_browser/link/link.h"
#include "apps/desktop/src/native_browser/link/session.h"

#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/desktop/src/native_browser/policy/policy.h"
#include "apps/desktop/src/native_browser/test_support.h"
#include "common/jsonread/parse.h"
#include "server/internal/browser/nativehost/nativehost.h"
#include "server/internal/httpapi/server/server.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"
#include "tests/support/websocket.h"

namespace morvalix::desktop::native_browser::link {
namespace {

namespace wire = ::morvalix::nativehost;
using Clock = std::chrono::steady_clock;

// The token that Host and Raw expect. The refused one used later has the same length, so the two
// differ in content alone.
const std::string kToken(64, 'a');

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 6s) {
  // Looks every 10 ms. The extra look after the loop counts a condition that came true during the
  // last sleep, and means f runs at least once even with a zero limit.
  for (auto until = Clock::now() + limit; Clock::now() < until;) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// Stands in for the guest's own operations: prepare and control answer as a
// gate would, or wait until their request is given up; cdp goes to the page
// as it is.
struct Recorded {
  // Counts the prepares that got past dispatch's checks; atomic because jobs bump it on their
  // threads while the test reads it.
  std::atomic<int> prepares{0};
  // While set, a prepare hangs until its context ends, which lets a test keep requests in work for
  // as long as it needs.
  std::atomic<bool> block{false};
};

Actions test_actions(const std::shared_ptr<Recorded>& rec) {
  Actions a;
  a.prepare = [rec](const Context& ctx, const std::shared_ptr<Guest>&, const Prepare&) -> Result<json::Value> {
    ++rec->prepares;
    while (rec->block.load() && !ctx.done()) std::this_thread::sleep_for(5ms);
    // Looked at after the wait: a prepare whose context ended answers the context's error, while
    // one released by clearing block goes on to succeed.
    if (auto e = ctx.err()) return fail(*e);
    return json::Value{{"admission", "adm"}, {"changed", false}, {"generation", 1}};
  };
  a.control = [](const Context&, const std::shared_ptr<Guest>&, const Control& c) -> Result<json::Value> {
    if (c.action != "take") return fail(Error(ErrInvalidRequest));
    return json::Value{{"revision", 1}};
  };
  a.cdp = [](const Context& ctx, const std::shared_ptr<Guest>& g, const Cdp& c) -> Result<json::Value> {
    // The admission is ignored, so cdp requests through this table need no prepare before them.
    return g->page->call(ctx, c.method, c.params);
  };
  return a;
}

TEST(LinkDecode, RecordsReadStrictlyAsObjectsOrArraysInMemberOrder) {
  EXPECT_EQ(*decode_prepare(R"({"user":true,"run_id":"r","action":"click"})"), (Prepare{true, "r", "click"}));
  // An empty run_id decodes without complaint; whether it is allowed depends on user and is
  // decided in dispatch.
  EXPECT_EQ(*decode_prepare(R"([true,"","layout"])"), (Prepare{true, "", "layout"}));
  EXPECT_EQ(*decode_control(R"({"action":"take"})"), (Control{"take"}));
  EXPECT_EQ(*decode_control(R"(["stop"])"), (Control{"stop"}));
  auto cdp = decode_cdp(R"({"method":"Runtime.evaluate","params":{"expression":"1"}})");
  ASSERT_TRUE(cdp);
  EXPECT_EQ(cdp->admission, "");
  EXPECT_EQ(cdp->params, (json::Value{{"expression", "1"}}));
  EXPECT_EQ(decode_cdp(R"(["M",{},"tok"])")->admission, "tok");
  // The params member may be any JSON value, here an array, and two elements are enough because
  // admission is optional.
  EXPECT_EQ(decode_cdp(R"(["M",[1]])")->params, json::Value::array({1}));

  // The rows cover text that is no record at all, a missing member, an extra one, a wrong type,
  // arrays too short or too long, and values out of order. The null admission is there because it
  // counts as a wrong type, not as an absent member.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"prepare", ""},
      {"prepare", "null"},
      {"prepare", "\"x\""},
      {"prepare", "7"},
      {"prepare", "true"},
      {"prepare", R"({"run_id":"r","action":"a"})"},
      {"prepare", R"({"user":true,"run_id":"r","action":"a","extra":1})"},
      {"prepare", R"({"user":"yes","run_id":"r","action":"a"})"},
      {"prepare", R"([true,""])"},
      {"prepare", R"([true,"","a","b"])"},
      {"prepare", R"(["",true,"a"])"},
      {"control", "{}"},
      {"control", R"({"action":1})"},
      {"control", "[]"},
      {"cdp", R"({"method":"M"})"},
      {"cdp", R"({"method":"M","params":{},"admission":null})"},
      {"cdp", R"(["M"])"},
      {"cdp", R"(["M",{},"t",1])"},
      {"cdp", R"({"method":"M","params":{},"admission":"t","x":0})"},
  };
  for (const auto& [record, params] : bad) {
    std::optional<Error> err;
    // Generic because the decoders return different result types. A decode that succeeds leaves
    // err empty, which the assertion below reports.
    const auto note = [&](const auto& r) {
      if (!r) err = r.error();
    };
    if (record == "prepare") note(decode_prepare(params));
    if (record == "control") note(decode_control(params));
    if (record == "cdp") note(decode_cdp(params));
    ASSERT_TRUE(err) << record << " " << params;
    EXPECT_TRUE(err->is(ErrInvalidRequest)) << record << " " << params;
  }
}

class Guests : public test::GuestTest {
 protected:
  void SetUp() override {
    GuestTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so its outcome has to
    // be asked for before the engine and views are used.
    if (HasFatalFailure()) return;
    deps = Deps{engine, views, registry, test_actions(rec)};
  }
  void TearDown() override {
    // Ends the link and joins its threads before the base fixture takes down what its jobs work
    // with.
    link.reset();
    GuestTest::TearDown();
  }

  std::shared_ptr<Recorded> rec = std::make_shared<Recorded>();
  Deps deps;
  std::unique_ptr<Link> link;
};

wire::Request request(std::string id, std::string action, std::string guest, std::string params = "",
                      std::string project = "") {
  // The struct holds the project before the params; the helper swaps them because few requests
  // name a project.
  return wire::Request{std::move(id), std::move(action), std::move(guest), std::move(project), std::move(params)};
}

// Flattens a result into one word for comparison: "ok" or the error's message.
std::string code(const Result<json::Value>& r) { return r ? std::string("ok") : r.error().message(); }

TEST_F(Guests, DispatchFindsTheGuestFirstThenReadsEachActionsParams) {
  Peer peer;
  const auto run = [&](const wire::Request& r) { return dispatch(Context::Background(), r, deps, peer); };
  // Unknown guests answer before their params are looked at.
  EXPECT_EQ(code(run(request("R1", "close", "ng_x"))), "browser_not_found");
  EXPECT_EQ(code(run(request("R1", "close", "ng_x"))), "browser_not_found");
  for (const char* action : {"prepare", "control", "cdp"}) {
    EXPECT_EQ(code(run(request("R2", action, "ng_x", "\"garbage\""))), "browser_not_found") << action;
  }
  // Open does not read its params, so a bare string there changes nothing. ng_a stays registered
  // for the checks below until R8 closes it.
  EXPECT_EQ(code(run(request("R3", "open", "ng_a", "\"ignored\"", "p1"))), "ok");

  // Strings of exactly kMaxRunId and kMaxAction characters; the table adds one more to each to
  // step over the limit, to 513 and 129.
  const std::string r512(512, 'r'), a128(128, 'a');
  // The first two rows differ in user alone: an empty run_id is refused without it and accepted
  // with it.
  const std::vector<std::pair<std::string, std::string>> prepare = {
      {R"({"user":false,"run_id":"","action":"navigate"})", "invalid_request"},
      {R"({"user":true,"run_id":"","action":"navigate"})", "ok"},
      {R"({"user":false,"run_id":")" + r512 + R"(","action":"click"})", "ok"},
      {R"({"user":false,"run_id":")" + r512 + R"(r","action":"click"})", "invalid_request"},
      {R"({"user":false,"run_id":"r","action":")" + a128 + R"("})", "ok"},
      {R"({"user":false,"run_id":"r","action":")" + a128 + R"(a"})", "invalid_request"},
      {R"({"user":true,"run_id":"","action":"a","more":1})", "invalid_request"},
      {R"({"run_id":"r","action":"a"})", "invalid_request"},
      {R"([true,"","layout"])", "ok"},
  };
  for (const auto& [params, want] : prepare) {
    const int before = rec->prepares.load();
    auto r = run(request("R4", "prepare", "ng_a", params));
    EXPECT_EQ(code(r), want) << params;
    // Only a prepare that passed its checks reaches the guest.
    EXPECT_EQ(rec->prepares.load() - before, want == "ok" ? 1 : 0) << params;
    if (r) {
      EXPECT_EQ(*r, (json::Value{{"admission", "adm"}, {"changed", false}, {"generation", 1}}));
    }
  }
  EXPECT_EQ(code(run(request("R5", "cdp", "ng_a", R"({"method":"Runtime.evaluate"})"))), "invalid_request");
  EXPECT_EQ(code(run(request("R5", "cdp", "ng_a", R"({"method":"M","params":{},"admission":null})"))),
            "invalid_request");
  // The scripted cdp goes to the page itself, so the sum is evaluated there and its value comes
  // back inside the DevTools result.
  auto two = run(
      request("R5", "cdp", "ng_a",
              R"({"method":"Runtime.evaluate","params":{"expression":"1+1","returnByValue":true},"admission":"adm"})"));
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ((*two)["result"]["value"], 2);
  EXPECT_EQ(code(run(request("R6", "control", "ng_a", "{}"))), "invalid_request");
  EXPECT_EQ(*run(request("R6", "control", "ng_a", R"({"action":"take"})")), (json::Value{{"revision", 1}}));
  // A bad request, whatever its action.
  EXPECT_EQ(code(run(request("", "close", "ng_a"))), "invalid_request");

  // A prepare that does not settle within its bound.
  rec->block = true;
  const auto began = Clock::now();
  // The blocked prepare ends with the bounded context after 6 s. The context passed in has no end
  // of its own, and that difference is what makes dispatch answer not ready in place of the
  // timeout's error.
  EXPECT_EQ(code(run(request("R7", "prepare", "ng_a", R"([true,"","a"])"))), "browser_native_not_ready");
  EXPECT_GE(Clock::now() - began, kPrepareLimit);
  rec->block = false;

  // Close answers {} after the guest's "Native.closed" was queued.
  EXPECT_EQ(*run(request("R8", "close", "ng_a")), json::Value::object());
  bool reported = false;
  // Empties the queue instead of looking at its first entry, as the page may have queued other
  // events before the close.
  while (auto r = peer.take()) {
    if (auto* e = std::get_if<wire::Event>(&*r))
      reported = reported || (e->guest_id == "ng_a" && e->method == "Native.closed");
  }
  EXPECT_TRUE(reported);
  EXPECT_FALSE(registry.get("ng_a"));
  // Without the guest's operations, the actions past the lookup are refused;
  // with this build's, the guest's own hand-over answers.
  Deps bare{engine, views, registry, Actions{}};
  // Open does not go through the actions table, so it works even with all three operations empty.
  ASSERT_EQ(code(dispatch(Context::Background(), request("R9", "open", "ng_b", "", "p1"), bare, peer)), "ok");
  EXPECT_EQ(code(dispatch(Context::Background(), request("R9", "control", "ng_b", R"(["take"])"), bare, peer)),
            "invalid_request");
  Deps built{engine, views, registry, guest_actions()};
  auto taken = dispatch(Context::Background(), request("R10", "control", "ng_b", R"(["take"])"), built, peer);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_TRUE(taken->contains("revision")) << taken->dump();
}

TEST_F(Guests, ACancelledRequestsWaitEndsAtOnceAndItsStepNeverRuns) {
  Peer peer;
  Deps built{engine, views, registry, guest_actions()};
  const auto run = [&](const Context& ctx, const wire::Request& r) { return dispatch(ctx, r, built, peer); };
  // Runs r, cancels it once it has waited 500 ms, and answers what it
  // ended with, which must come well within the guest's own bounds.
  const auto cancelled = [&](const wire::Request& r) -> std::string {
    auto [ctx, cancel] = Context::Background().with_cancel();
    // The task gets its own copy of the context but takes r and run by reference. That holds on
    // the early returns too, because the destructor of a future from std::async waits for its
    // task.
    auto pending = std::async(std::launch::async, [&, ctx = ctx] { return run(ctx, r); });
    // The request must still be waiting here; one that had already answered would prove nothing
    // about the cancel.
    if (pending.wait_for(500ms) != std::future_status::timeout) return "answered before the cancel";
    const auto began = Clock::now();
    cancel();
    if (pending.wait_for(2s) != std::future_status::ready) return "still waiting";
    EXPECT_LT(Clock::now() - began, 1s) << r.action;
    return code(pending.get());
  };
  ASSERT_EQ(code(run(Context::Background(), request("O1", "open", "ng_c", "", "p1"))), "ok");

  // A main-thread step still queued: the wait ends, and the step never runs.
  views->hold(true);
  EXPECT_EQ(cancelled(request("T1", "control", "ng_c", R"(["take"])")), "context canceled");
  views->hold(false);
  // Gives the released main thread time to run the cancelled step, had it survived, before the
  // next take is checked.
  std::this_thread::sleep_for(200ms);
  // Revision 1 is read as the sign that this is the first take to have run; the cancelled one must
  // have left no trace.
  EXPECT_EQ(*run(Context::Background(), request("T2", "control", "ng_c", R"(["take"])")),
            (json::Value{{"revision", 1}}));
  ASSERT_EQ(code(run(Context::Background(), request("T3", "control", "ng_c", R"(["hand_back"])"))), "ok");

  // A DevTools call whose answer never comes.
  auto prepared = run(Context::Background(), request("P1", "prepare", "ng_c", R"([false,"r1","act"])"));
  ASSERT_TRUE(prepared) << prepared.error().message();
  // The promise never settles and awaitPromise makes the page wait for it, so nothing but the
  // cancel can end the call early. The admission is the one the prepare above answered with, since
  // this table uses the guest's own cdp.
  const json::Value never = {{"method", "Runtime.evaluate"},
                             {"params", {{"expression", "new Promise(() => {})"}, {"awaitPromise", true}}},
                             {"admission", (*prepared)["admission"]}};
  EXPECT_EQ(cancelled(request("C1", "cdp", "ng_c", never.dump())), "context canceled");
}

// ---- against a server ----

// The real native host service behind a bearer guard on a loopback listener.
struct Host {
  httpserver::Network net;
  http::Mux mux;
  std::shared_ptr<browser::nativehost::Service> svc = browser::nativehost::Service::New();
  std::unique_ptr<httpserver::Server> server;
  std::unique_ptr<httpserver::Listener> listener;
  std::thread serving;
  std::string addr;
  // Counted before the service takes the request over, so a count of 1 does not yet mean that
  // hello and ready have been exchanged.
  std::atomic<int> upgrades{0};
  std::atomic<int> refused{0};
  std::mutex mu;
  // When each dial arrived, accepted or refused, for measuring the gaps between attempts; guarded
  // by mu because handlers run on the server's threads.
  std::vector<Clock::time_point> times;

  Host() {
    auto l = httpserver::listenLoopback(net, "127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener = std::move(*l);
    // Port 0 lets the system choose a free port, so the address to dial is known only after
    // listening.
    addr = listener->address();
    mux.handle("GET /v1/browser/native-host", [this](http::ResponseWriter& w, http::Request& r) {
      {
        std::lock_guard lock(mu);
        times.push_back(Clock::now());
      }
      // The desktop must send no Origin, so a request that has one is turned away just like one
      // with the wrong token.
      if (r.headers.has("Origin") || r.headers.get("Authorization").value_or("") != "Bearer " + kToken) {
        ++refused;
        http::error_text(w, R"({"code":"auth_missing"})", 401);
        return;
      }
      ++upgrades;
      svc->ServeHTTP(w, r);
    });
    server = std::make_unique<httpserver::Server>(net, mux.handler());
    serving = std::thread([this] { (void)server->serve(*listener); });
  }
  ~Host() {
    svc->Close();
    // Shutdown has to come before the join: the thread ends when serve() returns, and without it
    // the join would wait forever.
    server->shutdown(1s);
    serving.join();
  }
};

Options dial(const std::string& addr, const std::string& token, std::shared_ptr<std::atomic<bool>> ready) {
  Options o;
  o.ready = [ready] { return ready->load(); };
  // The record is fixed in the closure, so these links read no connection file, and ready follows
  // a flag the test can flip while the link runs.
  o.read = [addr, token]() -> Result<connection::Connection> { return connection::Connection{addr, token}; };
  return o;
}

// A job's answer goes out before the session loop takes in its end, and a
// host that has read the answer may send a request under the same id at
// once: it is a new request, not a duplicate that ends the session.
TEST_F(Guests, AnAnsweredRequestsIdMayComeAgainBeforeTheLoopTakesInItsEnd) {
  Runtime rt(2);
  const Strand strand = boost::asio::make_strand(rt.io());
  // Everything a session does with its jobs happens on its strand.
  const auto on_strand = [&](const std::function<void()>& fn) {
    // Blocks until fn has run, so what it captured by reference stays alive and the test moves in
    // step with the strand. Called from the strand itself it would wait forever.
    std::promise<void> done;
    boost::asio::post(strand, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  };
  Peer peer;
  std::atomic<int> ends{0};
  std::unique_ptr<Jobs> jobs;
  // The callback just counts ends and takes nothing in, so the test stands where the session's
  // loop would and decides when an end is handled.
  on_strand([&] { jobs = std::make_unique<Jobs>(rt, strand, deps, peer, [&] { ++ends; }); });
  // No such guest exists, so the job ends quickly with an error; the test is about its id alone.
  const wire::Incoming close = request("C1", "close", "ng_z");
  on_strand([&] { EXPECT_FALSE(jobs->receive(close)); });
  ASSERT_TRUE(eventually([&] { return ends.load() == 1; }));
  on_strand([&] {
    ASSERT_EQ(jobs->finished().size(), 1u) << "the end is not taken in yet";
    // A true from receive is a breach that would end the session, so false means the request was
    // taken on. Both sends share one turn on the strand, which keeps the second job's end from
    // being handled between them.
    EXPECT_FALSE(jobs->receive(close)) << "the id is free again once answered";
    // The id is in work once more: sent a third time now, it is a duplicate.
    EXPECT_TRUE(jobs->receive(close));
  });
  // Two ends and not three, as the refused duplicate starts no job.
  ASSERT_TRUE(eventually([&] { return ends.load() == 2; }));
  // Destroyed on the strand like its other uses, and before the peer and the counter it refers to.
  on_strand([&] { jobs.reset(); });
}

TEST_F(Guests, TheLinkWaitsForReadyThenServesTheServersGuests) {
  Host host;
  auto ready = std::make_shared<std::atomic<bool>>(false);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  link = std::make_unique<Link>(deps, dial(host.addr, kToken, ready), stop);
  // Three retry intervals of 500 ms: a link that did not heed the flag would have dialled by now.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(host.upgrades.load() + host.refused.load(), 0);
  ready->store(true);
  ASSERT_TRUE(eventually([&] { return host.upgrades.load() == 1; }));
  // The upgrade counted, the hello and ready follow.
  std::this_thread::sleep_for(300ms);

  // This is the server's side of an open: the request crosses the link and the guest is made in
  // this process, which is why its id can be looked up in the local registry below.
  auto conn = host.svc->Open(Context::Background().with_timeout(30s), "p1");
  ASSERT_TRUE(conn) << conn.error().message();
  auto guest = registry.get((*conn)->NativeGuestID());
  ASSERT_TRUE(guest);
  EXPECT_EQ((*guest)->project_id, "p1");
  auto [admitted, changed] = *(*conn)->Prepare(Context::Background(), true);
  json::Value value;
  const json::Value params = {{"expression", "1+1"}, {"returnByValue", true}};
  ASSERT_TRUE((*conn)->Do(admitted, "Runtime.evaluate", &params, &value));
  EXPECT_EQ(value["result"]["value"], 2);
  EXPECT_TRUE((*conn)->Control(Context::Background(), "take"));
  (*conn)->Close();
  // The close has to cross the link first, so the registry is polled and not read once.
  EXPECT_TRUE(eventually([&] { return registry.all().empty(); }));
  EXPECT_TRUE((*conn)->Ended());
  // Still a single upgrade, so everything above went over one session without a redial.
  EXPECT_EQ(host.upgrades.load(), 1);

  // The server turned away: a new attempt every 500 ms, no growing delay.
  link.reset();
  {
    std::lock_guard lock(host.mu);
    // Drops the arrival of the first link's dial, which would otherwise add a long gap to the ones
    // measured below.
    host.times.clear();
  }
  auto wrong = std::make_shared<std::atomic<bool>>(true);
  link = std::make_unique<Link>(deps, dial(host.addr, std::string(64, 'b'), wrong),
                                stop = std::make_shared<std::atomic<bool>>(false));
  // Room for about six dials: one at once, then one each 500 ms up to 2500 ms. Four are enough,
  // since the attempts take some time of their own.
  std::this_thread::sleep_for(2600ms);
  // Ended before the times are read, so no further attempt can add to them.
  link.reset();
  std::lock_guard lock(host.mu);
  ASSERT_GE(host.times.size(), 4u);
  ASSERT_LE(host.times.size(), 6u);
  for (std::size_t i = 1; i < host.times.size(); ++i) {
    const auto gap = host.times[i] - host.times[i - 1];
    // The lower bound leaves 50 ms for jitter in when the server notes an arrival; the upper one
    // rules out a delay that doubles to 1000 ms.
    EXPECT_GE(gap, 450ms);
    EXPECT_LT(gap, 900ms);
  }
}

// A server that speaks the wire by hand. Each accepted connection is
// checked for what the desktop sends before the session.
struct Raw {
  testing::WsListener listener;

  // The next connection, or none within `limit` (the wait is ended by a
  // connection of our own, dropped).
  std::unique_ptr<testing::WsConn> next(std::chrono::milliseconds limit) {
    // The accept waits without a limit, so it gets a thread of its own. On a timeout it must still
    // be brought to return, because the future cannot be let go while its task runs.
    auto got = std::async(std::launch::async, [this] { return listener.accept(); });
    if (got.wait_for(limit) == std::future_status::ready) return got.get();
    poke();
    (void)got.get();
    return nullptr;
  }
  void poke() {
    const auto addr = listener.addr();
    const auto colon = addr.rfind(':');
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1))));
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::close(fd);
  }
  // Upgrade, hello, ready.
  std::unique_ptr<testing::WsConn> session(std::chrono::milliseconds limit = 3s) {
    auto c = next(limit);
    if (!c) return nullptr;
    auto req = c->read_request();
    if (!req) return nullptr;
    EXPECT_EQ(req->target, "/v1/browser/native-host");
    EXPECT_EQ(req->header("Authorization"), "Bearer " + kToken);
    EXPECT_EQ(req->header("Origin"), "");
    EXPECT_EQ(req->header("User-Agent"), "");
    if (!c->accept()) return nullptr;
    // Compared as exact text, so the member order is checked as well. The desktop speaks first;
    // the ready is written once its hello has been read.
    EXPECT_EQ(c->read(), std::optional<std::string>(R"({"type":"hello","version":1})"));
    if (!c->write(R"({"type":"ready","version":1})")) return nullptr;
    return c;
  }
};

// The frames of a session until `until` holds of one (or the link ends).
struct Frames {
  // The frames in the order they came, the matching one last when until() succeeds, so tests can
  // also check what came before it and what did not come.
  std::vector<std::string> seen;
  bool until(testing::WsConn& c, const std::function<bool(const std::string&)>& f,
             std::chrono::milliseconds limit = 8s) {
    // The limit is looked at between frames, not during a read.
    for (auto end = Clock::now() + limit; Clock::now() < end;) {
      auto m = c.read();
      if (!m) return false;
      seen.push_back(*m);
      if (f(*m)) return true;
    }
    return false;
  }
};

bool is_response(const std::string& m, const std::string& id) {
  // Relies on the desktop writing type directly before id. The closing quote keeps C1 from
  // matching C10.
  return m.find(R"("type":"response","id":")" + id + "\"") != std::string::npos;
}

std::string req(const std::string& id, const std::string& action, const std::string& guest,
                const std::string& rest = "") {
  // Joined as plain text without escaping, so rest must be valid JSON members and start with a
  // comma.
  return R"({"type":"request","id":")" + id + R"(","action":")" + action + R"(","guest_id":")" + guest + "\"" + rest +
         "}";
}

class Wire : public Guests {
 protected:
  void start_link() {
    // Ready from the start, so the link dials at once.
    auto ready = std::make_shared<std::atomic<bool>>(true);
    link = std::make_unique<Link>(deps, dial(raw.listener.addr(), kToken, ready),
                                  std::make_shared<std::atomic<bool>>(false));
  }
  // Opens ng_a of p1 under `id` and waits for its answer.
  void open_a(testing::WsConn& c, const std::string& id = "O1") {
    // A failed assertion leaves this helper and not the test that called it; callers that go on to
    // use the guest need ASSERT_NO_FATAL_FAILURE around it.
    ASSERT_TRUE(c.write(req(id, "open", "ng_a", R"(,"project_id":"p1")")));
    Frames f;
    // Opening brings up a page, hence a longer limit than for the other answers.
    ASSERT_TRUE(f.until(
        c, [&](const std::string& m) { return is_response(m, id); }, 30s));
    EXPECT_EQ(f.seen.back(), R"({"type":"response","id":")" + id + R"(","result":{"native_guest":"ng_a"}})");
  }
  Raw raw;
};

TEST_F(Wire, CancelsStopTheirRequestAndCloseTheGuestOfAnOpen) {
  start_link();
  auto c = raw.session();
  ASSERT_TRUE(c);
  // An open still in work: no answer, the guest closed.
  views->hold(true);
  ASSERT_TRUE(c->write(req("O1", "open", "ng_a", R"(,"project_id":"p1")")));
  // The guest is registered while its view is still held back, so finding it shows that the open
  // is under way and the cancel meets it midway.
  ASSERT_TRUE(eventually([&] { return registry.get("ng_a").has_value(); }, 30s));
  ASSERT_TRUE(c->write(R"({"type":"cancel","id":"O1"})"));
  EXPECT_TRUE(eventually([&] { return registry.all().empty(); }));
  views->hold(false);
  // An unknown id is nothing; a finished id that was no open may come again.
  ASSERT_TRUE(c->write(R"({"type":"cancel","id":"NEVER"})"));
  Frames f;
  // ng_z was never opened, so both rounds answer not found; the second shows that the id is free
  // again after its answer.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c->write(req("C1", "close", "ng_z")));
    ASSERT_TRUE(f.until(*c, [&](const std::string& m) { return is_response(m, "C1"); }));
    EXPECT_EQ(f.seen.back(), R"({"type":"response","id":"C1","error":{"code":"browser_not_found"}})");
  }
  // The frames reach from the start of the session to the second C1 answer, so a late answer to
  // the cancelled open would be among them.
  for (const auto& m : f.seen) EXPECT_FALSE(is_response(m, "O1")) << m;

  // An answered open: the cancel closes its guest.
  open_a(*c, "O2");
  // The id of an open is kept after its answer, unlike that of the close above, so a later cancel
  // still finds the guest it made.
  ASSERT_TRUE(c->write(R"({"type":"cancel","id":"O2"})"));
  Frames closed;
  EXPECT_TRUE(closed.until(*c, [](const std::string& m) {
    return m == R"({"type":"event","guest_id":"ng_a","method":"Native.closed","params":{}})";
  }));
  EXPECT_TRUE(registry.all().empty());

  // Close: the guest's "Native.closed" before the answer.
  open_a(*c, "O3");
  ASSERT_TRUE(c->write(req("C2", "close", "ng_a")));
  Frames order;
  ASSERT_TRUE(order.until(*c, [](const std::string& m) { return is_response(m, "C2"); }));
  // Asserted before the index below, which would wrap around on an unsigned size under 2.
  ASSERT_GE(order.seen.size(), 2u);
  EXPECT_EQ(order.seen[order.seen.size() - 2],
            R"({"type":"event","guest_id":"ng_a","method":"Native.closed","params":{}})");
  EXPECT_EQ(order.seen.back(), R"({"type":"response","id":"C2","result":{}})");
  // The session goes on.
  EXPECT_FALSE(raw.next(800ms));
}

TEST_F(Wire, EveryBreachEndsTheSessionClosesItsGuestsAndALinkFollows) {
  struct Case {
    std::string name;
    std::function<void(testing::WsConn&)> breach;
  };
  // Valid in themselves, so that in the rows using them the reused id or the count is the one
  // thing wrong.
  const std::string prepare_params = R"(,"params":{"user":true,"run_id":"","action":"a"})";
  const std::vector<Case> cases = {
      {"ping", [](testing::WsConn& c) { c.ping(); }},
      {"trailing text", [](testing::WsConn& c) { c.write(R"({"type":"cancel","id":"X"} x)"); }},
      {"not json", [](testing::WsConn& c) { c.write("{"); }},
      {"second ready", [](testing::WsConn& c) { c.write(R"({"type":"ready","version":1})"); }},
      {"invalid request", [](testing::WsConn& c) { c.write(req("R1", "fly", "ng_a")); }},
      {"bad guest id", [](testing::WsConn& c) { c.write(req("R1", "close", "guest")); }},
      {"reused id in work",
       [&](testing::WsConn& c) {
         // Keeps the first P1 in work; without the block it could be answered before the second
         // arrives, which would then be a new request.
         rec->block = true;
         c.write(req("P1", "prepare", "ng_a", prepare_params));
         c.write(req("P1", "prepare", "ng_a", prepare_params));
       }},
      {"65th in work",
       [&](testing::WsConn& c) {
         rec->block = true;
         for (int i = 0; i < 64; ++i) c.write(req("P" + std::to_string(i), "prepare", "ng_a", prepare_params));
         // P0 to P63 fill the 64 places of kMaxInWork. The wait makes sure they are all in work,
         // so that P64 is the one too many; the answered O1 no longer takes a place.
         ASSERT_TRUE(eventually([&] { return rec->prepares.load() == 64; }));
         c.write(req("P64", "prepare", "ng_a", prepare_params));
       }},
      {"remembered open", [](testing::WsConn& c) { c.write(req("O1", "open", "ng_a", R"(,"project_id":"p1")")); }},
      {"peer closed", [&](testing::WsConn&) { (*registry.get("ng_a"))->peer.close(); }},
  };
  start_link();
  auto c = raw.session();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(c);
    ASSERT_NO_FATAL_FAILURE(open_a(*c));
    // Reset for each row, as the one that fills the link waits for exactly 64.
    rec->prepares = 0;
    k.breach(*c);
    // No answer: the link ends at once, its guests closed.
    const auto began = Clock::now();
    Frames f;
    // The predicate never holds, so this reads until the link closes the connection, and the time
    // taken shows how soon that was.
    f.until(
        *c, [](const std::string&) { return false; }, 4s);
    EXPECT_LT(Clock::now() - began, 2s);
    // The answer to the open was read inside open_a, so a response seen here could only belong to
    // the breach.
    for (const auto& m : f.seen) EXPECT_EQ(m.find(R"("type":"response")"), std::string::npos) << m;
    EXPECT_TRUE(eventually([&] { return registry.all().empty(); }, 2s));
    // Cleared after the guests are gone, so blocked prepares had to be ended by the session and
    // were not simply let go.
    rec->block = false;
    // And a new one follows.
    c = raw.session(1500ms);
  }
  // Checks the reconnect after the last row; the earlier ones are checked at the top of the next
  // round.
  ASSERT_TRUE(c);
}

TEST_F(Wire, AServerThatStopsReadingFillsThePeerAndEndsTheSession) {
  start_link();
  auto c = raw.session();
  ASSERT_TRUE(c);
  // A failed open would leave no guest to look at: stop here, not on an
  // empty lookup.
  ASSERT_NO_FATAL_FAILURE(open_a(*c));
  auto found = registry.get("ng_a");
  ASSERT_TRUE(found) << found.error().message();
  // Holding the guest here keeps its peer within reach after the session's end has taken it out of
  // the registry.
  auto guest = *found;
  // The server reads no more: the socket's buffers fill, then the queue.
  const std::string big = R"({"d":")" + std::string(1 << 20, 'x') + R"("})";
  int offered = 0;
  // The count keeps the loop finite should the peer never close.
  while (!guest->peer.closed() && offered < 1000) {
    guest->event("Page.frameNavigated", big);
    ++offered;
  }
  ASSERT_TRUE(guest->peer.closed());
  EXPECT_GT(offered, 64);
  EXPECT_TRUE(eventually([&] { return registry.all().empty(); }, 8s));
  // Later sends on that Peer go nowhere.
  guest->peer.send(wire::Event{"ng_a", "Page.loadEventFired", "{}"});
  EXPECT_FALSE(guest->peer.take());
  c->cut();
  EXPECT_TRUE(raw.session(2s));
}

TEST_F(Wire, AHandshakeThatStallsOrAnswersAnotherVersionEndsTheAttempt) {
  start_link();
  // Accepted and silent: the attempt gives up within 5 s.
  auto silent = raw.next(3s);
  ASSERT_TRUE(silent);
  auto began = Clock::now();
  // Eight seconds cover the 5 s step limit and the 500 ms before the next dial.
  auto after = raw.next(8s);
  ASSERT_TRUE(after);
  // Less than the full 5 s, because the link's limit began with its dial, a little before this
  // clock was read.
  EXPECT_GE(Clock::now() - began, 4500ms);
  // No ready after the hello: 5 s after it.
  ASSERT_TRUE(after->read_request());
  ASSERT_TRUE(after->accept());
  // Takes in the hello, so the wait measured next is the one for ready.
  ASSERT_TRUE(after->read());
  began = Clock::now();
  auto third = raw.next(8s);
  ASSERT_TRUE(third);
  EXPECT_GE(Clock::now() - began, 4500ms);
  // Version 2: at once.
  ASSERT_TRUE(third->read_request());
  ASSERT_TRUE(third->accept());
  ASSERT_TRUE(third->read());
  ASSERT_TRUE(third->write(R"({"type":"ready","version":2})"));
  began = Clock::now();
  ASSERT_TRUE(raw.next(8s));
  // Sooner than a stalled step's 5 s limit would have ended it.
  EXPECT_LT(Clock::now() - began, 4500ms);
}

TEST_F(Wire, ClosingTheLinkEndsItsSessionAndJoinsItsThreads) {
  start_link();
  auto c = raw.session();
  ASSERT_TRUE(c);
  open_a(*c);
  rec->block = true;
  ASSERT_TRUE(c->write(req("P1", "prepare", "ng_a", R"(,"params":[true,"","a"])")));
  ASSERT_TRUE(eventually([&] { return rec->prepares.load() == 1; }));
  const auto began = Clock::now();
  link->close();
  // A blocked prepare may take 6 s, so ending within 2 s means close() cancelled the job and did
  // not wait for its bound.
  EXPECT_LT(Clock::now() - began, 2s);
  registry.close_all();
  // Seen from the server, the connection is gone: the read gives no frame.
  EXPECT_FALSE(c->read());
}

// This process's TCP connections to a local port that are established.
int established_to(const std::string& addr) {
  const auto port = std::stoi(addr.substr(addr.rfind(':') + 1));
  // The table writes ports as four upper-case hex digits, so 8080 is looked for as :1F90.
  const std::string rem = fmt::format(":{:04X}", port);
  std::ifstream in("/proc/self/net/tcp");
  std::string line;
  // Skips the line of column titles.
  std::getline(in, line);
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state;
    fields >> sl >> local >> remote >> state;
    // State 01 is an established connection. Matching the remote column leaves out the server's
    // own row for the same connection, where the port stands in the local column.
    n += remote.ends_with(rem) && state == "01";
  }
  return n;
}

// The real server program: the link holds its native host route with the
// record the server wrote, and follows a restarted server to its new
// address and token.
TEST(LinkServer, HoldsTheRealServersRouteAndFollowsItsRestart) {
  morvalix::testing::TempDir dir_a, dir_b;
  auto a = morvalix::testing::start_server(morvalix::testing::programs::server(), dir_a);
  // Set before the link starts, as its options keep the default connection::read and it dials
  // right away.
  ASSERT_EQ(::setenv("MORVALIX_CONNECTION_FILE", a.conn_file.c_str(), 1), 0);
  Registry registry;
  auto ready = std::make_shared<std::atomic<bool>>(true);
  Options options;
  options.ready = [ready] { return ready->load(); };
  // The test asks for no guest, so engine and views may be null; dispatch would answer an open
  // with an error.
  auto link = std::make_unique<Link>(Deps{nullptr, nullptr, registry, guest_actions()}, options,
                                     std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(eventually([&] { return established_to(a.addr) == 1; }));
  // Held, not redialled.
  std::this_thread::sleep_for(1200ms);
  // More than two retry intervals have passed, so a link that kept dialling would have shown a
  // second connection or none.
  EXPECT_EQ(established_to(a.addr), 1);

  a.proc->signal(SIGTERM);
  ASSERT_TRUE(a.proc->wait(20s).has_value());
  auto b = morvalix::testing::start_server(morvalix::testing::programs::server(), dir_b);
  ASSERT_NE(a.token, b.token);
  // The link is already retrying against the stopped server. It reads the record afresh, so a
  // later attempt finds the new address and token without a new Link.
  ASSERT_EQ(::setenv("MORVALIX_CONNECTION_FILE", b.conn_file.c_str(), 1), 0);
  EXPECT_TRUE(eventually([&] { return established_to(b.addr) == 1; }, 10s));
  link.reset();
  EXPECT_TRUE(eventually([&] { return established_to(b.addr) == 0; }, 2s));
  ::unsetenv("MORVALIX_CONNECTION_FILE");
}

}  // namespace
}  // namespace morvalix::desktop::native_browser::link
