/*
 * Runs the native browser host end to end: Host serves the route on a loopback port, NativePeer
 * plays the desktop from a script that answers requests, and Heard collects what listeners are
 * given. Many tests replace one answer through except, open a guest and then compare the frames
 * the desktop received with the errors and events that came back. A successful Open costs five
 * frames, one open and four enables, and the frame counts in the tests build on that. Waker,
 * Allowed and JPEGSize are also called directly.
 */
#include "server/internal/browser/nativehost/nativehost.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "common/jsonread/parse.h"
#include "server/internal/browser/nativehost/peer.h"
#include "server/internal/clips/imagetest/imagetest.h"
#include "server/internal/httpapi/server/server.h"
#include "tests/support/native_peer.h"

namespace morvalix::browser::nativehost {
namespace {

using testing::NativePeer;
namespace wire = ::morvalix::nativehost;

// An empty string passes, so the callers check the length as well.
bool base32(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); });
}

// The route on a real loopback listener, with nothing in front of it.
struct Host {
  // Members are destroyed in reverse order, so the listener and the server go before the mux and
  // the network they were built on; keep this order.
  httpserver::Network net;
  http::Mux mux;
  std::shared_ptr<Service> svc = Service::New();
  std::unique_ptr<httpserver::Server> server;
  std::unique_ptr<httpserver::Listener> listener;
  std::thread serving;
  std::string addr;

  Host() {
    // Port 0 lets the system pick a free port, and addr below is the one it picked.
    auto l = httpserver::listenLoopback(net, "127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener = std::move(*l);
    addr = listener->address();
    // The handler holds its own reference to the service, so the service lives as long as the
    // route can be called.
    mux.handle("GET /v1/browser/native-host", [s = svc](http::ResponseWriter& w, http::Request& r) {
      s->ServeHTTP(w, r);
    });
    server = std::make_unique<httpserver::Server>(net, mux.handler());
    serving = std::thread([this] { (void)server->serve(*listener); });
  }
  // The service closes first to end the sockets it took over; the shutdown then lets serve return,
  // without which the join would wait forever.
  ~Host() {
    svc->Close();
    server->shutdown(1s);
    serving.join();
  }
  std::unique_ptr<NativePeer> peer(NativePeer::Script script = NativePeer::Answer) {
    auto p = std::make_unique<NativePeer>(addr, "any", std::move(script));
    EXPECT_TRUE(p->ready());
    return p;
  }
};

// What a listener heard, in order.
struct Heard {
  // Events are added on a guest's event thread and read on the test's, hence the lock. The
  // listener captures this, so a Heard has to outlive the guests: the tests declare it before the
  // Host, which is then destroyed first.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;

  Listener listener(const Context& ctx = Context::Background()) {
    return Listener{ctx, [this](const Event& e) {
                      std::lock_guard lock(mu);
                      events.push_back(e);
                      cv.notify_all();
                    }};
  }
  // Looks through everything heard so far, so an event that came before the wait counts, and a
  // second wait for the same method returns at once.
  bool wait(std::string_view method, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] {
      return std::any_of(events.begin(), events.end(), [&](const Event& e) { return e.method == method; });
    });
  }
  std::vector<std::string> methods() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.method);
    return out;
  }
};

// A script that answers like a desktop, except what `special` takes.
NativePeer::Script except(std::function<std::optional<std::vector<std::string>>(const wire::Request&)> special) {
  // What special returns has three meanings: nullopt leaves the request to the usual answer, a
  // list of frames replaces that answer, and an empty list swallows the request, which is how
  // tests keep a call waiting.
  return [special](const wire::Request& r) {
    if (auto s = special(r)) return *s;
    return NativePeer::Answer(r);
  };
}

// Empty for other actions and for unreadable params, so a comparison with a method name is then
// simply false.
std::string cdp_method(const wire::Request& r) {
  if (r.action != "cdp") return "";
  auto v = json::Value::parse(r.params, nullptr, false);
  return v.is_object() && v.contains("method") ? v["method"].get<std::string>() : "";
}

// Gives the params of the request frame itself; for a DevTools call the method's own params lie
// one level deeper, under "params". A frame that is no request, such as a cancel, gives null.
json::Value cdp_params(const std::string& frame) {
  auto in = wire::read_incoming(frame);
  if (!in || !std::holds_alternative<wire::Request>(*in)) return nullptr;
  return json::Value::parse(std::get<wire::Request>(*in).params, nullptr, false);
}

TEST(NativeHostOpen, SendsTheOpenThenTheFourEnablesAndHandsEarlyEventsToTheFirstListener) {
  Heard heard;
  Host h;
  auto p = h.peer(except([](const wire::Request& r) -> std::optional<std::vector<std::string>> {
    if (r.action != "open") return std::nullopt;
    // Between the open's answer and the enables: the page's first context.
    return std::vector<std::string>{
        NativePeer::Result(r.id, R"({"native_guest":")" + r.guest_id + "\"}"),
        NativePeer::Event(r.guest_id, "Network.requestWillBeSent", R"({"requestId":"1"})"),
        NativePeer::Event(r.guest_id, "Runtime.executionContextCreated", R"({"context":{"id":1}})")};
  }));
  auto conn = h.svc->Open(Context::Background(), "p1", heard.listener());
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(heard.wait("Runtime.executionContextCreated"));

  auto frames = p->frames();
  // The open and the four enables.
  ASSERT_EQ(frames.size(), 5u);
  auto reqs = p->requests();
  const auto& open = reqs[0];
  EXPECT_EQ(open.id.size(), 26u);
  EXPECT_TRUE(base32(open.id)) << open.id;
  EXPECT_EQ(open.guest_id, (*conn)->NativeGuestID());
  // The 3 characters of the prefix and 26 of base32 make 29.
  EXPECT_TRUE(open.guest_id.starts_with("ng_") && open.guest_id.size() == 29 && base32(open.guest_id.substr(3)));
  // Compared as text, so the order of the members is checked too. The project goes out with the
  // open only; the enables below have none.
  EXPECT_EQ(frames[0], R"({"type":"request","id":")" + open.id + R"(","action":"open","guest_id":")" + open.guest_id +
                           R"(","project_id":"p1","params":{}})");
  const char* enables[] = {"Page.enable", "DOM.enable", "Runtime.enable", "Inspector.enable"};
  // Request 0 is the open, so enable i is request i + 1.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(reqs[i + 1].guest_id, open.guest_id);
    EXPECT_NE(reqs[i + 1].id, open.id);
    EXPECT_EQ(frames[i + 1], R"({"type":"request","id":")" + reqs[i + 1].id + R"(","action":"cdp","guest_id":")" +
                                 open.guest_id + R"(","params":{"method":")" + enables[i] + R"(","params":{}}})");
  }
  EXPECT_TRUE(h.svc->Running("p1"));
  EXPECT_FALSE(h.svc->Running("p2"));

  // Events of other guests and unknown events are dropped; known ones arrive in order.
  p->send(NativePeer::Event("ng_other", "Page.loadEventFired", R"({"timestamp":1})"));
  p->send(NativePeer::Event(open.guest_id, "Page.loadEventFired", R"({"timestamp":"late"})"));
  p->send(NativePeer::Event(open.guest_id, "Page.loadEventFired", R"({"timestamp":2})"));
  ASSERT_TRUE(heard.wait("Page.loadEventFired"));
  // Three of the events sent must not show here: the Network one, which the catalogue does not
  // list, the one for ng_other, and the load whose timestamp is a string.
  EXPECT_EQ(heard.methods(), (std::vector<std::string>{"Runtime.executionContextCreated", "Page.loadEventFired"}));
  // The 2 tells that the delivered load is the last one sent.
  EXPECT_EQ(heard.events.back().params["timestamp"], 2);
  EXPECT_FALSE(p->closed());
}

TEST(NativeHostOpen, RefusesProjectsThatAreNoSinglePathElementBeforeSendingAnything) {
  Host h;
  EXPECT_TRUE(h.svc->Open(Context::Background(), "p1").error().is(ErrHostDisconnected)) << "no desktop yet";
  auto p = h.peer();
  for (const std::string project : {"a/b", "", "..", "/x", "."}) {
    auto r = h.svc->Open(Context::Background(), project);
    ASSERT_FALSE(r) << project;
    EXPECT_TRUE(r.error().is(ErrInvalidRequest)) << project << ": " << r.error().message();
  }
  // A frame sent by mistake would need a moment to cross the socket, so the count waits for it.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(p->frames().empty());
}

TEST(NativeHostOpen, AnAnswerNamingAnotherGuestClosesTheOneAskedFor) {
  Heard heard;
  Host h;
  auto p = h.peer(except([](const wire::Request& r) -> std::optional<std::vector<std::string>> {
    if (r.action != "open") return std::nullopt;
    return std::vector<std::string>{NativePeer::Result(r.id, R"({"native_guest":"ng_someone_else"})")};
  }));
  auto r = h.svc->Open(Context::Background(), "p1", heard.listener());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrProtocol)) << r.error().message();
  // The open and the close that answers the mismatch. The close names the guest id the server
  // asked for, not the one in the desktop's answer.
  ASSERT_TRUE(p->wait_frames(2));
  auto reqs = p->requests();
  EXPECT_EQ(reqs[1].action, "close");
  EXPECT_EQ(reqs[1].guest_id, reqs[0].guest_id);
  // Close leaves the params of its request unset.
  EXPECT_TRUE(reqs[1].params.empty());
  EXPECT_TRUE(heard.wait("Native.closed"));
  EXPECT_FALSE(h.svc->Running("p1"));
}

TEST(NativeHostCalls, NoAnswerWithinTenSecondsIsTheDeadlineThenACancelAndTheLateAnswerIsIgnored) {
  Host h;
  auto p = h.peer(except([](const wire::Request& r) -> std::optional<std::vector<std::string>> {
    if (cdp_method(r) == "DOM.getDocument") return std::vector<std::string>{};
    return std::nullopt;
  }));
  auto conn = h.svc->Open(Context::Background(), "p1");
  ASSERT_TRUE(conn);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = (*conn)->Do(Context::Background(), "DOM.getDocument");
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded)) << r.error().message();
  // The limit is kCallTimeout, 10 s; the bounds allow 100 ms below it and 2 s above.
  EXPECT_GE(took, 9900ms);
  EXPECT_LT(took, 12s);
  // The last request is the unanswered DOM.getDocument, and the cancel has to name the same id.
  const std::string id = p->requests().back().id;
  auto cancel = p->wait_for([&](const std::string& f) { return f == R"({"type":"cancel","id":")" + id + "\"}"; });
  EXPECT_TRUE(cancel);

  // The caller of this id has gone, so its answer must be dropped without counting as a breach.
  // The next call then gets its own empty object; a root member in doc would mean that the late
  // answer had reached it.
  p->send(NativePeer::Result(id, R"({"root":{}})"));
  p->set_script(NativePeer::Answer);
  json::Value doc;
  ASSERT_TRUE((*conn)->Do(Context::Background(), "DOM.getDocument", nullptr, &doc));
  EXPECT_EQ(doc, json::Value::object());
  EXPECT_FALSE(p->closed());
}

TEST(NativeHostCalls, TheCallersCancellationEndsTheCallAndCancelsTheRequest) {
  Host h;
  auto p = h.peer(except([](const wire::Request& r) -> std::optional<std::vector<std::string>> {
    if (cdp_method(r) == "DOM.getDocument") return std::vector<std::string>{};
    return std::nullopt;
  }));
  auto conn = h.svc->Open(Context::Background(), "p1");
  ASSERT_TRUE(conn);
  auto [ctx, cancel] = Context::Background().with_cancel();
  auto call = std::async(std::launch::async, [&, c = ctx] { return (*conn)->Do(c, "DOM.getDocument"); });
  // Five frames of the open and the call's own make six, so the cancellation comes after the
  // request has gone out.
  ASSERT_TRUE(p->wait_frames(6));
  cancel();
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrCanceled)) << r.error().message();
  const std::string id = p->requests().back().id;
  EXPECT_TRUE(p->wait_for([&](const std::string& f) { return f == R"({"type":"cancel","id":")" + id + "\"}"; }));
}

TEST(NativeHostCalls, AGuestsEndEndsTheCallsWaitingForIt) {
  for (const std::string end : {"Native.closed", "Inspector.targetCrashed"}) {
    SCOPED_TRACE(end);
    Host h;
    auto p = h.peer(except([](const wire::Request& r) -> std::optional<std::vector<std::string>> {
      if (cdp_method(r) == "DOM.getDocument") return std::vector<std::string>{};
      return std::nullopt;
    }));
    auto conn = h.svc->Open(Context::Background(), "p1");
    ASSERT_TRUE(conn);
    auto call = std::async(std::launch::async, [&] { return (*conn)->Do(Context::Background(), "DOM.getDocument"); });
    ASSERT_TRUE(p->wait_frames(6));
    // Either event ends the guest, and the stop that terminate requests releases the waiting call
    // long before its 10 s are up.
    p->send(NativePeer::Event((*conn)->NativeGuestID(), end, "{}"));
    auto r = call.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrHostDisconnected)) << r.error().message();
    EXPECT_FALSE(p->closed()) << "only the guest ended";
  }
}

TEST(NativeHostCalls, ASixtyFifthCallFailsThePeerAndEveryPendingCall) {
  Heard heard;
  Host h;
  auto p = h.peer(except([](const wire::Request& r) -> std::optional<std::vector<std::string>> {
    if (cdp_method(r) == "DOM.getDocument") return std::vector<std::string>{};
    return std::nullopt;
  }));
  auto conn = h.svc->Open(Context::Background(), "p1", heard.listener());
  ASSERT_TRUE(conn);
  std::vector<std::future<Result<void>>> calls;
  for (std::size_t i = 0; i < kMaxPending; ++i) {
    calls.push_back(
        std::async(std::launch::async, [&] { return (*conn)->Do(Context::Background(), "DOM.getDocument"); }));
  }
  // With 5 + 64 = 69 frames received, all 64 calls are pending, so the next one is certain to
  // exceed the limit.
  ASSERT_TRUE(p->wait_frames(5 + kMaxPending));
  auto extra = (*conn)->Do(Context::Background(), "DOM.getDocument");
  ASSERT_FALSE(extra);
  // Connection::call hands ErrQueueFull back as it is, before it looks at whether the guest ended.
  // The 64 callers already waiting get the disconnect error instead.
  EXPECT_TRUE(extra.error().is(ErrQueueFull)) << extra.error().message();
  EXPECT_EQ(p->frames().size(), 5 + kMaxPending) << "the 65th never went out";
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrHostDisconnected)) << r.error().message();
  }
  EXPECT_TRUE(p->wait_closed());
  // A failed peer ends its guests with the crash event, not with Native.closed.
  EXPECT_TRUE(heard.wait("Inspector.targetCrashed"));
}

TEST(NativeHostCalls, AResponseBreakingTheRulesFailsThePeerAndEndsEveryGuest) {
  struct Case {
    std::string name;
    std::string frame;  // "ID" stands for the request's id
  };
  // The frames break the rules in different ways: a result that is null or no object, a result
  // together with an error, an error without its code, a missing id, broken JSON, and a hello
  // where a response is due.
  const Case cases[] = {
      {"result null", R"({"type":"response","id":"ID","result":null})"},
      {"result and error", R"({"type":"response","id":"ID","result":{},"error":{"code":"cef_failed"}})"},
      {"result no object", R"({"type":"response","id":"ID","result":[]})"},
      {"error without code", R"({"type":"response","id":"ID","error":{}})"},
      {"no id", R"({"type":"response","result":{}})"},
      {"unreadable", R"({"type":"response",)"},
      {"another kind", R"({"type":"hello","version":1})"},
  };
  for (const auto& c : cases) {
    Heard first, second;
    Host h;
    auto p = h.peer(except([&](const wire::Request& r) -> std::optional<std::vector<std::string>> {
      if (cdp_method(r) != "DOM.getDocument") return std::nullopt;
      std::string frame = c.frame;
      // The search includes the quotes and at + 1 steps over the first, so only the two characters
      // between them are replaced. A frame without the marker goes out as it stands.
      if (auto at = frame.find("\"ID\""); at != std::string::npos) frame.replace(at + 1, 2, r.id);
      return std::vector<std::string>{frame};
    }));
    // Two guests share the peer. The bad answer comes to a call of the first, yet the second, with
    // no call out, has to end as well.
    auto a = h.svc->Open(Context::Background(), "p1", first.listener());
    auto b = h.svc->Open(Context::Background(), "p2", second.listener());
    ASSERT_TRUE(a && b) << c.name;
    auto r = (*a)->Do(Context::Background(), "DOM.getDocument");
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(ErrHostDisconnected)) << c.name << ": " << r.error().message();
    EXPECT_TRUE(p->wait_closed()) << c.name;
    EXPECT_TRUE(first.wait("Inspector.targetCrashed")) << c.name;
    EXPECT_TRUE(second.wait("Inspector.targetCrashed")) << c.name;
    EXPECT_TRUE((*b)->Ended()) << c.name;
    EXPECT_TRUE((*b)->Do(Context::Background(), "DOM.getDocument").error().is(ErrHostDisconnected)) << c.name;
  }
}

TEST(NativeHostCalls, TheDesktopsErrorCodeComesBackUnchanged) {
  Host h;
  auto p = h.peer(except([](const wire::Request& r) -> std::optional<std::vector<std::string>> {
    if (cdp_method(r) == "DOM.getDocument") return std::vector<std::string>{NativePeer::Failure(r.id, "cef_no_node")};
    return std::nullopt;
  }));
  auto conn = h.svc->Open(Context::Background(), "p1");
  ASSERT_TRUE(conn);
  auto r = (*conn)->Do(Context::Background(), "DOM.getDocument");
  ASSERT_FALSE(r);
  // The code arrives as the error's message. A refusal by the desktop is an ordinary answer, so
  // the socket stays open.
  EXPECT_EQ(r.error().message(), "cef_no_node");
  EXPECT_FALSE(p->closed());
}

// 64 callers at once keep frames queued behind the one being written, which
// then leave as bursts: each must still reach the desktop as one whole
// request, a caller's in the order it made them, and each answer its own
// caller.
TEST(NativeHostCalls, ConcurrentCallersFramesReachTheDesktopWholeAndInOrder) {
  // As many callers as calls may be pending. Each has one call out at a time, so the limit can be
  // reached but not passed, and no call should fail.
  constexpr int kCallers = static_cast<int>(kMaxPending);
  constexpr int kEach = 20;
  Host h;
  auto p = h.peer(except([](const wire::Request& r) -> std::optional<std::vector<std::string>> {
    if (cdp_method(r) != "DOM.describeNode") return std::nullopt;
    auto v = json::Value::parse(r.params, nullptr, false);
    // The answer repeats the node of its request, so one that reaches the wrong caller shows up as
    // a mismatch there.
    const std::string node = v["params"]["nodeId"].dump();
    return std::vector<std::string>{NativePeer::Result(r.id, R"({"node":{"nodeId":)" + node + "}}")};
  }));
  auto conn = h.svc->Open(Context::Background(), "p1");
  ASSERT_TRUE(conn);
  const std::size_t before = p->frames().size();

  std::atomic<int> failed{0}, wrong{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        // Unique over all callers and rising within each. The third call of caller 2 has i = 2 and
        // node 2 * 20 + 2 + 1 = 43, and (43 - 1) / 20 below leads back to caller 2.
        const int node = c * kEach + i + 1;
        const json::Value params = {{"nodeId", node}};
        json::Value got;
        if (!(*conn)->Do(Context::Background(), "DOM.describeNode", &params, &got)) {
          ++failed;
        } else if (got != json::Value{{"node", {{"nodeId", node}}}}) {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0) << "an answer reached another caller";

  const auto frames = p->frames();
  // 64 callers with 20 calls each make 1280 frames on top of those from the open.
  ASSERT_EQ(frames.size(), before + kCallers * kEach) << "frames merged, split or lost";
  std::vector<int> last(kCallers, 0);
  for (std::size_t f = before; f < frames.size(); ++f) {
    const json::Value params = cdp_params(frames[f]);
    ASSERT_TRUE(params.is_object() && params["params"]["nodeId"].is_number_integer()) << frames[f];
    const int node = params["params"]["nodeId"].get<int>();
    const int caller = (node - 1) / kEach;
    ASSERT_GE(caller, 0);
    ASSERT_LT(caller, kCallers);
    // Frames of different callers may mix freely; only the order within one caller counts. Nodes
    // start at 1 and last at 0, so a first call passes, and a frame sent twice fails because equal
    // is not greater.
    EXPECT_GT(node, last[caller]) << "caller " << caller << "'s calls arrived out of order";
    last[caller] = node;
  }
  EXPECT_FALSE(p->closed());
}

// A caller that counts its wake-ups.
struct Sleeper : Wakeable {
  std::mutex mu;
  std::condition_variable cv;
  int woken = 0;
  void wake() override {
    std::lock_guard lock(mu);
    ++woken;
    cv.notify_all();
  }
  // Satisfied by n or more wake-ups, so a surplus one goes unnoticed here; the exact count is
  // compared after the stop.
  bool wait(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return woken >= n; });
  }
};

// The waker takes a reply only when a burst starts or while it is up, wakes
// each it took exactly once, and wakes what it holds when it stops; after
// that the loop wakes its callers itself.
TEST(NativeHostWaker, ConcurrentBurstIsWokenOnceEachAndHandedBackAfterTheStop) {
  Waker waker;
  // Refused by the waker, so it has to stay at zero wake-ups to the end.
  auto lone = std::make_shared<Sleeper>();
  EXPECT_FALSE(waker.take(lone, false)) << "a lone reply when asleep is the loop's to wake";

  std::vector<std::shared_ptr<Sleeper>> burst(8);
  for (std::size_t i = 0; i < burst.size(); ++i) {
    burst[i] = std::make_shared<Sleeper>();
    // The first starts the burst; the others may find the thread up or
    // asleep again, as the loop would.
    ASSERT_TRUE(waker.take(burst[i], true));
  }
  for (auto& s : burst) EXPECT_TRUE(s->wait(1));

  waker.stop();
  EXPECT_FALSE(waker.take(std::make_shared<Sleeper>(), true)) << "a stopped waker took a reply";
  // A second stop has to do nothing, and the counts below are taken after it, so a reply woken
  // again while stopping would show as 2.
  waker.stop();
  for (auto& s : burst) EXPECT_EQ(s->woken, 1);
  EXPECT_EQ(lone->woken, 0);
}

TEST(NativeHostAdmission, ActMethodsNeedACurrentAdmission) {
  Heard heard;
  Host h;
  // Starts at 2, above the user's revision 1, so the first hand-over is accepted; it is lowered to
  // 1 further down to produce a stale answer.
  std::atomic<int> control_revision{2};
  auto p = h.peer(except([&](const wire::Request& r) -> std::optional<std::vector<std::string>> {
    if (r.action == "control") {
      return std::vector<std::string>{
          NativePeer::Result(r.id, R"({"revision":)" + std::to_string(control_revision.load()) + "}")};
    }
    return std::nullopt;
  }));
  auto conn = h.svc->Open(Context::Background(), "p1", heard.listener());
  ASSERT_TRUE(conn);
  auto& c = **conn;
  const json::Value text = {{"text", "x"}};

  auto bare = c.Do(Context::Background(), "Input.insertText", &text);
  ASSERT_FALSE(bare);
  EXPECT_TRUE(bare.error().is(ErrAdmissionRequired));
  EXPECT_EQ(p->frames().size(), 5u) << "refused here, never sent";

  auto prepared = c.Prepare(WithOperation(Context::Background(), {.run_id = "run_1", .action = "click"}), false);
  ASSERT_TRUE(prepared) << prepared.error().message();
  // The first prepare has no earlier desktop generation to compare with, and the answer itself
  // reports no change.
  EXPECT_FALSE(prepared->second);
  EXPECT_EQ(cdp_params(p->frames().back()), json::Value::parse(R"({"user":false,"run_id":"run_1","action":"click"})"));
  const Context admitted = prepared->first;
  ASSERT_TRUE(c.Do(admitted, "Input.insertText", &text));
  // The token sits beside the method's params, not among them; the next check also makes it the
  // last member of its object.
  EXPECT_EQ(cdp_params(p->frames().back()),
            json::Value::parse(R"({"method":"Input.insertText","params":{"text":"x"},"admission":"1"})"));
  EXPECT_NE(p->frames().back().find(R"(,"admission":"1"})"), std::string::npos) << p->frames().back();

  // The user takes the guest: the admission no longer counts.
  p->send(NativePeer::Event(c.NativeGuestID(), "Native.userInput", R"({"revision":1,"input_type":"native"})"));
  // The generation is raised before the event is queued, so once the event is heard the old
  // admission is certain to be void.
  ASSERT_TRUE(heard.wait("Native.userInput"));
  EXPECT_TRUE(c.NativeInputCurrent(1));
  EXPECT_FALSE(c.NativeInputCurrent(0));
  const std::size_t sent = p->frames().size();
  // The desktop gave this admission and it was used once already; only the generation it was given
  // at no longer matches. The refusal comes before sending, so the frame count stays.
  auto stale = c.Do(admitted, "Input.insertText", &text);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().is(ErrAdmissionRequired)) << stale.error().message();
  EXPECT_EQ(p->frames().size(), sent);

  // The same revision again changes nothing.
  auto again = c.Prepare(Context::Background(), true);
  ASSERT_TRUE(again);
  // The context has no operation, so the run and the action go out as empty strings.
  EXPECT_EQ(cdp_params(p->frames().back()), json::Value::parse(R"({"user":true,"run_id":"","action":""})"));
  p->send(NativePeer::Event(c.NativeGuestID(), "Native.userInput", R"({"revision":1,"input_type":"native"})"));
  // Serves as a marker: events are handled in order, so once this one is heard the repeated
  // revision before it has been dealt with, and the admission can be shown to have survived it.
  p->send(NativePeer::Event(c.NativeGuestID(), "Page.loadEventFired", R"({"timestamp":1})"));
  ASSERT_TRUE(heard.wait("Page.loadEventFired"));
  EXPECT_TRUE(c.Do(again->first, "Input.insertText", &text));

  // Control: the same revision passes (and voids the admission), a lower one is stale.
  EXPECT_TRUE(c.Control(Context::Background(), "take"));
  // The revision in the desktop's answer to a control counts like one from the user's input.
  EXPECT_TRUE(c.NativeInputCurrent(2));
  EXPECT_TRUE(c.Control(Context::Background(), "hand_back"));
  EXPECT_TRUE(c.Do(again->first, "Input.insertText", &text).error().is(ErrAdmissionRequired));
  // Below the accepted 2, so the next answer is refused and the counters stay as they are.
  control_revision = 1;
  auto lower = c.Control(Context::Background(), "stop");
  ASSERT_FALSE(lower);
  EXPECT_TRUE(lower.error().is(ErrControlStale)) << lower.error().message();
  // An action outside the three known ones is refused before anything is sent.
  EXPECT_TRUE(c.Control(Context::Background(), "grab").error().is(ErrInvalidRequest));
  EXPECT_FALSE(p->closed());
}

TEST(NativeHostAdmission, InputDuringAnObservationCallMakesItStale) {
  Host h;
  auto p = h.peer(except([](const wire::Request& r) -> std::optional<std::vector<std::string>> {
    if (cdp_method(r) != "DOM.getDocument") return std::nullopt;
    // The input goes ahead of the result, so the generation has moved from 0 to 1 by the time Do
    // compares it again.
    return std::vector<std::string>{
        NativePeer::Event(r.guest_id, "Native.userInput", R"({"revision":3,"input_type":"dialog"})"),
        NativePeer::Result(r.id, "{}")};
  }));
  auto conn = h.svc->Open(Context::Background(), "p1");
  ASSERT_TRUE(conn);
  auto r = (*conn)->Do(Context::Background(), "DOM.getDocument");
  ASSERT_FALSE(r);
  // DOM.getDocument needs no admission, yet its result is dropped, because it may show the page
  // from before the input.
  EXPECT_TRUE(r.error().is(ErrAdmissionStale)) << r.error().message();
  // Revisions may jump, here from 0 to 3; they only have to rise.
  EXPECT_TRUE((*conn)->NativeInputCurrent(3));
}

TEST(NativeHostAdmission, APrepareThatReportsAChangeOrANewDesktopGenerationVoidsEarlierAdmissions) {
  Host h;
  std::atomic<int> step{0};
  auto p = h.peer(except([&](const wire::Request& r) -> std::optional<std::vector<std::string>> {
    if (r.action != "prepare") return std::nullopt;
    // The first three have generations 4, 5 and 5: the second counts as a change although its flag
    // is false, the third by its flag alone. The last two have an empty token and no changed
    // member. The test prepares five times, so step stays within the list.
    const char* answers[] = {R"({"admission":"a","changed":false,"generation":4})",
                             R"({"admission":"b","changed":false,"generation":5})",
                             R"({"admission":"c","changed":true,"generation":5})",
                             R"({"admission":"","changed":false,"generation":5})",
                             R"({"admission":"e","generation":5})"};
    return std::vector<std::string>{NativePeer::Result(r.id, answers[step++])};
  }));
  auto conn = h.svc->Open(Context::Background(), "p1");
  ASSERT_TRUE(conn);
  auto& c = **conn;
  const json::Value none = json::Value::object();
  auto a = c.Prepare(Context::Background(), true);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->second) << "the first answer has nothing to differ from";
  auto b = c.Prepare(Context::Background(), true);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->second) << "the desktop's generation moved";
  // The second prepare moved the local generation from 0 to 1, so the first admission, given at 0,
  // no longer matches. The third moves it to 2 and voids the second in the same way.
  EXPECT_TRUE(c.Do(a->first, "Page.reload", &none).error().is(ErrAdmissionRequired));
  EXPECT_TRUE(c.Do(b->first, "Page.reload", &none));
  auto changed = c.Prepare(Context::Background(), true);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->second);
  EXPECT_TRUE(c.Do(b->first, "Page.reload", &none).error().is(ErrAdmissionRequired));
  // The two unusable answers in turn: both are protocol errors to the caller.
  for (int i = 0; i < 2; ++i) {
    auto bad = c.Prepare(Context::Background(), true);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is(ErrProtocol)) << bad.error().message();
  }
}

TEST(NativeHostAdmission, UnreadableUserInputFailsThePeer) {
  // A revision of zero or below, an absent or empty input type, and params that are no object.
  // Each one costs the whole peer, so every round needs a new host.
  for (const std::string params : {R"({"revision":0,"input_type":"native"})", R"({"revision":1})",
                                   R"({"revision":1,"input_type":""})", R"({"revision":-1,"input_type":"native"})",
                                   R"("native")"}) {
    Heard heard;
    Host h;
    auto p = h.peer();
    auto conn = h.svc->Open(Context::Background(), "p1", heard.listener());
    ASSERT_TRUE(conn);
    p->send(NativePeer::Event((*conn)->NativeGuestID(), "Native.userInput", params));
    EXPECT_TRUE(p->wait_closed()) << params;
    EXPECT_TRUE(heard.wait("Inspector.targetCrashed")) << params;
  }
}

TEST(NativeHostGuests, ClosedAndCrashedGuestsEndForEveryListener) {
  // The first two are for guest a, one from its opening and one joining after its end; the others
  // are for guest b, quiet with a context that is cancelled before the crash.
  Heard early, late, crash, quiet;
  Host h;
  auto p = h.peer();
  auto a = h.svc->Open(Context::Background(), "p1", early.listener());
  auto b = h.svc->Open(Context::Background(), "p2");
  ASSERT_TRUE(a && b);
  p->send(NativePeer::Event((*a)->NativeGuestID(), "Native.closed", "{}"));
  ASSERT_TRUE(early.wait("Native.closed"));
  EXPECT_TRUE((*a)->Ended());
  EXPECT_FALSE(h.svc->Running("p1"));
  (*a)->Listen(Context::Background(), late.listener().fn);
  // Listen calls fn on this thread when the guest has already ended, so there is nothing to wait
  // for.
  EXPECT_EQ(late.methods(), std::vector<std::string>{"Native.closed"}) << "heard at once";
  // A repeated end for a guest that is gone must not count as a breach; the socket is checked to
  // be open further down.
  p->send(NativePeer::Event((*a)->NativeGuestID(), "Native.closed", "{}"));

  (*b)->Listen(Context::Background(), crash.listener().fn);
  auto [gone, cancel] = Context::Background().with_cancel();
  (*b)->Listen(gone, quiet.listener().fn);
  // The event loop passes over a listener whose context is done, for the terminal event too.
  cancel();
  p->send(NativePeer::Event((*b)->NativeGuestID(), "Inspector.targetCrashed", "{}"));
  ASSERT_TRUE(crash.wait("Inspector.targetCrashed"));
  EXPECT_TRUE((*b)->Do(Context::Background(), "DOM.getDocument").error().is(ErrHostDisconnected));
  EXPECT_TRUE(quiet.methods().empty());
  EXPECT_FALSE(p->closed());

  // Closing sends the close and ends the guest here at once.
  auto c = h.svc->Open(Context::Background(), "p3");
  ASSERT_TRUE(c);
  (*c)->Close();
  // The guest ends here before the close request goes out, so this does not depend on the
  // desktop's answer.
  EXPECT_TRUE((*c)->Ended());
  auto reqs = p->requests();
  EXPECT_EQ(reqs.back().action, "close");
  EXPECT_EQ(reqs.back().guest_id, (*c)->NativeGuestID());
  EXPECT_FALSE(h.svc->Running("p3"));
}

TEST(NativeHostPeers, ASecondDesktopReplacesTheFirst) {
  Heard heard;
  Host h;
  auto first = h.peer(except([](const wire::Request& r) -> std::optional<std::vector<std::string>> {
    if (cdp_method(r) == "DOM.getDocument") return std::vector<std::string>{};
    return std::nullopt;
  }));
  auto conn = h.svc->Open(Context::Background(), "p1", heard.listener());
  ASSERT_TRUE(conn);
  auto pending = std::async(std::launch::async, [&] { return (*conn)->Do(Context::Background(), "DOM.getDocument"); });
  // The sixth frame is the call that hangs, so the second desktop arrives while it is pending.
  ASSERT_TRUE(first->wait_frames(6));
  auto second = h.peer();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrHostDisconnected)) << r.error().message();
  EXPECT_TRUE(first->wait_closed());
  EXPECT_TRUE(heard.wait("Inspector.targetCrashed"));
  EXPECT_FALSE(second->closed());
  auto again = h.svc->Open(Context::Background(), "p1");
  ASSERT_TRUE(again) << again.error().message();
  // An open and four enables: the new desktop gets only the new guest's requests, none left over
  // from the first.
  EXPECT_EQ(second->requests().size(), 5u);
}

TEST(NativeHostPeers, ClosingTheServiceEndsTheDesktopsGuestsAndItsSocket) {
  Heard heard[3];
  Host h;
  // Both hold before a desktop has connected.
  EXPECT_EQ(h.svc->Status(), (Status{.state = "ready", .version = "CEF", .error = "", .progress = 0}));
  EXPECT_TRUE(h.svc->Install(Context::Background()));
  auto p = h.peer();
  std::vector<std::shared_ptr<Connection>> guests;
  for (int i = 0; i < 3; ++i) {
    auto c = h.svc->Open(Context::Background(), "p" + std::to_string(i), heard[i].listener());
    ASSERT_TRUE(c);
    guests.push_back(*c);
  }
  const auto t0 = std::chrono::steady_clock::now();
  h.svc->Close();
  // Shorter than the limits of a call, 10 s, and of a handshake, 5 s, so the close may wait out
  // neither.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(p->wait_closed());
  // No wait is needed, since Close joins the event threads before it returns. Comparing the whole
  // list also shows that each guest heard its end exactly once.
  for (auto& hd : heard) EXPECT_EQ(hd.methods(), std::vector<std::string>{"Inspector.targetCrashed"});
  EXPECT_FALSE(h.svc->Running("p0"));
  // A closed service gives the same error as one without a desktop.
  EXPECT_TRUE(h.svc->Open(Context::Background(), "p0").error().is(ErrHostDisconnected));
  // A desktop that comes after the close is let go at once.
  NativePeer late(h.addr, "any");
  EXPECT_TRUE(late.wait_closed());
}

TEST(NativeHostPeers, ClosingTheServiceLetsADesktopStillInItsHandshakeGo) {
  Host h;
  // Upgraded, and no hello yet: its limit is 5 s away.
  testing::WsClient quiet(h.addr, std::string(kRoute), {{"Authorization", "Bearer any"}});
  ASSERT_TRUE(quiet.ok()) << quiet.status();
  h.svc->Close();
  // The 3 s are less than the handshake's 5 s, so a socket that only its own limit closed would
  // still be open here.
  EXPECT_FALSE(quiet.read(3s));
  EXPECT_TRUE(quiet.closed()) << "closed with the service, not by its handshake's limit";
}

TEST(NativeHostPeers, TheRouteRefusesAnOriginOrAQueryString) {
  Host h;
  for (const auto& [target, headers] : std::vector<std::pair<std::string, testing::HeaderList>>{
           {"/v1/browser/native-host?a=1", {}},
           {"/v1/browser/native-host", {{"Origin", "http://x"}}},
       }) {
    testing::WsClient ws(h.addr, target, headers);
    EXPECT_FALSE(ws.ok()) << target;
    // The mux has no guard in front of the route, so the refusal comes from ServeHTTP itself, as a
    // plain HTTP answer in place of the upgrade.
    EXPECT_EQ(ws.status(), 403) << target;
    EXPECT_EQ(json::Value::parse(ws.body(), nullptr, false)["code"], "origin_forbidden") << ws.body();
  }
}

TEST(NativeHostAllowed, TheMethodTableAndItsMembers) {
  struct Case {
    std::string method;
    std::string params;  // "" for none
    bool admitted;
    const Sentinel* want;  // nullptr: allowed
  };
  const Case cases[] = {
      {"DOM.getDocument", "", false, nullptr},
      {"Page.bringToFront", "", false, nullptr},
      {"Accessibility.getFullAXTree", "{}", false, nullptr},
      {"Page.navigate", R"({"url":"https://x"})", false, &ErrAdmissionRequired},
      {"Input.dispatchMouseEvent", "{}", false, &ErrAdmissionRequired},
      {"Runtime.evaluate", R"({"expression":"1"})", true, nullptr},
      {"Target.createTarget", "{}", true, &ErrCommandForbidden},
      {"Browser.close", "", true, &ErrCommandForbidden},
      {"page.enable", "", true, &ErrCommandForbidden},
      {"Page.navigate", R"({"url":"https://x"})", true, nullptr},
      {"Page.navigate", R"({"url":"http://x/y"})", true, nullptr},
      {"Page.navigate", R"({"url":"data:text/html,hi"})", true, nullptr},
      {"Page.navigate", R"({"url":"about:blank"})", true, nullptr},
      {"Page.navigate", R"({"url":"ftp://x"})", true, &ErrInvalidRequest},
      {"Page.navigate", R"({"url":"HTTPS://x"})", true, &ErrInvalidRequest},
      {"Page.navigate", R"({})", true, &ErrInvalidRequest},
      {"Page.navigate", R"({"url":7})", true, &ErrInvalidRequest},
      {"Page.navigate", R"({"url":"about:blank#x"})", true, &ErrInvalidRequest},
      {"Page.navigate", R"j({"url":"javascript:alert(1)"})j", true, &ErrInvalidRequest},
      {"DOM.getDocument", "[]", false, &ErrInvalidRequest},
      {"DOM.getDocument", "null", false, nullptr},
      {"DOM.describeNode", R"({"targetId":"T"})", true, &ErrCommandForbidden},
      {"Runtime.evaluate", R"({"browserContextId":"C"})", true, &ErrCommandForbidden},
      {"DOM.getDocument", R"({"sessionId":"S"})", true, &ErrCommandForbidden},
      {"Page.screencastFrameAck", R"({"sessionId":7})", false, nullptr},
      {"Page.screencastFrameAck", R"({"sessionId":0})", false, &ErrCommandForbidden},
      {"Page.screencastFrameAck", R"({"sessionId":-7})", false, &ErrCommandForbidden},
      {"Page.screencastFrameAck", R"({"sessionId":"7"})", false, &ErrCommandForbidden},
      {"Page.screencastFrameAck", R"({"sessionId":7,"targetId":"T"})", false, &ErrCommandForbidden},
  };
  for (const auto& c : cases) {
    // An empty text stands for no params and is passed as nullptr, while the text null becomes a
    // JSON null; Allowed treats both as an empty object.
    json::Value params = c.params.empty() ? json::Value() : json::Value::parse(c.params);
    auto r = Allowed(c.method, c.params.empty() ? nullptr : &params, c.admitted);
    const std::string label = c.method + " " + c.params + (c.admitted ? " admitted" : "");
    if (!c.want) {
      EXPECT_TRUE(r) << label << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << label;
      EXPECT_TRUE(r.error().is(*c.want)) << label << ": " << r.error().message();
    }
  }
  // A value built in code (a signed integer) counts as well.
  const json::Value ack = {{"sessionId", 7}};
  EXPECT_TRUE(Allowed("Page.screencastFrameAck", &ack, false));
}

TEST(NativeHostAllowed, BringToFrontIsNeverSentAndRefusedMethodsNeither) {
  Host h;
  auto p = h.peer();
  auto conn = h.svc->Open(Context::Background(), "p1");
  ASSERT_TRUE(conn);
  // Do reports success as soon as Allowed has passed the method, and sends nothing.
  EXPECT_TRUE((*conn)->Do(Context::Background(), "Page.bringToFront"));
  EXPECT_TRUE((*conn)->Do(Context::Background(), "Target.getTargets").error().is(ErrCommandForbidden));
  // Gives a frame sent by mistake time to arrive before the count, which has to stay at the open's
  // five.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(p->frames().size(), 5u);
}

TEST(NativeHostScreenshot, ACapturedScreenshotReachesTheCallerScaled) {
  const std::string jpeg = clips::imagetest::JPEG(2560, 1000, 3);
  // Base64 takes 4 characters for every 3 bytes begun, and EVP_EncodeBlock writes a closing zero
  // as well: 10 bytes need 12 / 3 * 4 + 1 = 17 places. The length it returns leaves out the zero,
  // and the resize cuts the string to it.
  std::string data((jpeg.size() + 2) / 3 * 4 + 1, '\0');
  data.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(data.data()),
                                                       reinterpret_cast<const unsigned char*>(jpeg.data()),
                                                       static_cast<int>(jpeg.size()))));
  Host h;
  auto p = h.peer(except([&](const wire::Request& r) -> std::optional<std::vector<std::string>> {
    if (cdp_method(r) == "Page.captureScreenshot") {
      return std::vector<std::string>{NativePeer::Result(r.id, R"({"data":")" + data + "\"}")};
    }
    // Has a data member that is no image, so the call would fail if results were scaled by their
    // shape and not by the method asked for.
    if (cdp_method(r) == "Page.getLayoutMetrics") {
      return std::vector<std::string>{NativePeer::Result(r.id, R"({"data":"not an image"})")};
    }
    return std::nullopt;
  }));
  auto conn = h.svc->Open(Context::Background(), "p1");
  ASSERT_TRUE(conn);
  const json::Value params = {{"format", "jpeg"}};
  json::Value shot;
  ASSERT_TRUE((*conn)->Do(Context::Background(), "Page.captureScreenshot", &params, &shot));
  ASSERT_TRUE(shot.is_object() && shot["data"].is_string()) << shot.dump();
  const std::string b64 = shot["data"].get<std::string>();
  // EVP_DecodeBlock writes 3 bytes for every 4 characters and turns padding into zero bytes, so
  // the end may hold up to two bytes beyond the image; the size is read from the header and is not
  // affected.
  std::string bytes(b64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  ASSERT_GT(n, 0);
  auto size = JPEGSize(bytes);
  ASSERT_TRUE(size);
  // The longer side goes from 2560 to kScreenshotSide, 1280, which is half, so 1000 becomes 500.
  EXPECT_EQ(*size, std::make_pair(1280, 500));
  // Other methods' results pass as the desktop gave them.
  json::Value metrics;
  ASSERT_TRUE((*conn)->Do(Context::Background(), "Page.getLayoutMetrics", nullptr, &metrics));
  EXPECT_EQ(metrics["data"], "not an image");
}

}  // namespace
}  // namespace morvalix::browser::nativehost
