/*
 * Exercises a CDP connection over a socket pair, with the test playing the browser. link() gives
 * one end to a Connection and the other to a Peer, which reads NUL-terminated JSON messages and
 * writes replies and events by hand. Call and NewPage block until they are answered, so most tests
 * run them in std::async while the test thread reads the request and replies. Tests that assert
 * exact ids read each request before issuing the next, or issue them from one thread, because ids
 * follow the order of issue.
 */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/chromium/cdp.h"
#include "tests/support/json_parse.h"

namespace morvalix::chromium::cdp {
namespace {

using morvalix::testing::parse_json;

using namespace std::chrono_literals;

// The browser's end of the link, played by the test.
class Peer {
 public:
  explicit Peer(fs::Fd fd) : fd_(std::move(fd)) {}

  // The next message the connection sent; a null value after 5 s.
  json::Value read() {
    // Buffered bytes are searched before polling, because one read may bring several messages;
    // polling first could wait for bytes that have already arrived.
    for (;;) {
      if (auto nul = buf_.find('\0'); nul != std::string::npos) {
        auto msg = parse_json(buf_.substr(0, nul));
        // The terminator goes too, or the next search would find an empty message at position 0.
        buf_.erase(0, nul + 1);
        return msg;
      }
      pollfd p{fd_.get(), POLLIN, 0};
      // The 5 s limit starts again on each pass, so a long message that keeps arriving is not cut
      // short.
      if (::poll(&p, 1, 5000) != 1) return nullptr;
      char chunk[65536];
      ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
      // Zero means the connection closed its end, a negative value an error; the caller sees the
      // same null as for a timeout.
      if (n <= 0) return nullptr;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Valid JSON text holds no raw NUL byte, so the one added here can only mark the end.
  void write(const json::Value& msg) { write_raw(msg.dump() + '\0'); }
  void write_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      // A stream socket may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
      // write to a closed link into an error, where SIGPIPE would end the whole test process.
      ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Gives up the descriptor by putting an empty one in its place; tests use this to make the
  // browser's end vanish.
  void close() { fd_ = fs::Fd(); }

 private:
  fs::Fd fd_;
  // Bytes read but not yet returned, which may hold the start of a message or several whole ones.
  std::string buf_;
};

// Members are destroyed in reverse order, so the peer goes before the connection.
struct Linked {
  std::unique_ptr<Connection> conn;
  std::unique_ptr<Peer> peer;
};

// Both pointers are null when no socket pair can be made. A stream socket keeps no message bounds,
// which is why both ends rely on the NUL.
Linked link() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {};
  return {std::make_unique<Connection>(fs::Fd(sv[0])), std::make_unique<Peer>(fs::Fd(sv[1]))};
}

Context within(std::chrono::milliseconds d) { return Context::Background().with_timeout(d); }

// A successful result gives false as well, so one check covers both that the call failed and why.
template <class T>
bool fails_with(const Result<T>& r, const Sentinel& s) {
  return !r && r.error().is(s);
}

TEST(CDPConnection, RepliesInAnyOrderReachTheirCalls) {
  auto [conn, peer] = link();
  auto first = std::async(std::launch::async, [&] { return conn->Call(within(5s), "Browser.getVersion"); });
  auto m1 = peer->read();
  // Started only after the first request has been read, which fixes the ids at 1 and 2 whatever
  // the thread scheduling.
  auto second = std::async(std::launch::async,
                           [&] { return conn->Call(within(5s), "Runtime.evaluate", {{"expression", "1"}}, "S1"); });
  auto m2 = peer->read();
  EXPECT_EQ(m1["id"], 1);
  EXPECT_EQ(m1["method"], "Browser.getVersion");
  // Without a session the key is left out, not sent as an empty string.
  EXPECT_FALSE(m1.contains("sessionId"));
  EXPECT_EQ(m2["id"], 2);
  EXPECT_EQ(m2["sessionId"], "S1");
  EXPECT_EQ(m2["params"]["expression"], "1");

  // The second call is answered first: a connection that paired replies with calls by arrival
  // would hand each caller the other's answer.
  peer->write({{"id", 2}, {"result", {{"answer", "second"}}}, {"sessionId", "S1"}});
  peer->write({{"id", 1}, {"result", {{"answer", "first"}}}});
  auto r1 = first.get();
  auto r2 = second.get();
  ASSERT_TRUE(r1) << r1.error().message();
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_EQ((*r1)["answer"], "first");
  EXPECT_EQ((*r2)["answer"], "second");
}

// A relayed message gets a fresh id on the link, and the client's id is put back in the reply, so
// clients may choose ids that are already in use here.
TEST(CDPConnection, RelayedMessagesShareTheLinkUnderItsOwnIds) {
  auto [conn, peer] = link();
  std::promise<std::string> relayed;
  // The client's id 1 clashes with this side's own first call.
  conn->Relay(json::Value{{"id", 1}, {"method", "Runtime.evaluate"}, {"params", {{"expression", "1"}}},
                          {"sessionId", "S1"}},
              [&](std::string reply) { relayed.set_value(std::move(reply)); });
  auto m1 = peer->read();
  auto own = std::async(std::launch::async, [&] { return conn->Call(within(5s), "Browser.getVersion"); });
  auto m2 = peer->read();
  EXPECT_NE(m1["id"], m2["id"]);
  EXPECT_EQ(m1["method"], "Runtime.evaluate");
  EXPECT_EQ(m1["sessionId"], "S1");
  EXPECT_EQ(m1["params"]["expression"], "1");

  // Both replies use the ids seen on the wire, again in reverse order, so only the id mapping can
  // route them.
  peer->write({{"id", m2["id"]}, {"result", {{"product", "Chrome"}}}});
  peer->write({{"id", m1["id"]}, {"result", {{"value", 1}}}, {"sessionId", "S1"}});
  auto r = own.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["product"], "Chrome");
  auto fut = relayed.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto reply = parse_json(fut.get());
  EXPECT_EQ(reply["id"], 1) << "the client's own id comes back";
  EXPECT_EQ(reply["result"]["value"], 1);
  EXPECT_EQ(reply["sessionId"], "S1");
}

// A Send's message as the caller encodes it: every member but "id".
std::string members(const std::string& method, const json::Value& params, const std::string& session) {
  // There is no opening brace, since the connection puts it in front together with the id.
  // DOM.enable with empty params on S1 gives "method":"DOM.enable","params":{},"sessionId":"S1"}
  // and goes out as an object that starts with the id.
  return "\"method\":" + json::Value(method).dump() + ",\"params\":" + params.dump() + ",\"sessionId\":" +
         json::Value(session).dump() + "}";
}

// Send and Call draw from one id counter. Unlike Relay, Send hands back the parsed reply with the
// link's own id still in it.
TEST(CDPConnection, SentMessagesTakeTheLinksIdsAndGetTheirRepliesAsRead) {
  auto [conn, peer] = link();
  std::promise<json::Value> answered, refused;
  conn->Send(members("Runtime.evaluate", {{"expression", "1"}}, "S1"),
             [&](json::Value reply) { answered.set_value(std::move(reply)); });
  auto m1 = peer->read();
  auto own = std::async(std::launch::async, [&] { return conn->Call(within(5s), "Browser.getVersion"); });
  auto m2 = peer->read();
  conn->Send(members("Page.navigateToHistoryEntry", {{"entryId", 99}}, "S1"),
             [&](json::Value reply) { refused.set_value(std::move(reply)); });
  auto m3 = peer->read();
  EXPECT_EQ(m1, (json::Value{{"id", 1}, {"method", "Runtime.evaluate"}, {"params", {{"expression", "1"}}},
                             {"sessionId", "S1"}}));
  EXPECT_EQ(m2["id"], 2);
  EXPECT_EQ(m3["id"], 3);

  // Replies come back as 3, 2, 1. An error reply reaches a Send callback as a plain message with
  // its "error" member, whereas Call turns it into a failed result.
  peer->write({{"id", 3}, {"error", {{"code", -32000}, {"message", "No entry with passed id"}}}, {"sessionId", "S1"}});
  peer->write({{"id", 2}, {"result", {{"product", "Chrome"}}}});
  peer->write({{"id", 1}, {"result", {{"result", {{"type", "number"}, {"value", 1}}}}}, {"sessionId", "S1"}});
  auto r = own.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["product"], "Chrome");
  auto a = answered.get_future();
  auto e = refused.get_future();
  ASSERT_EQ(a.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(e.wait_for(5s), std::future_status::ready);
  // The whole message is compared, because the callback gets the id and session too, not just the
  // result.
  EXPECT_EQ(a.get(), (json::Value{{"id", 1}, {"result", {{"result", {{"type", "number"}, {"value", 1}}}}},
                                  {"sessionId", "S1"}}));
  EXPECT_EQ(e.get()["error"]["code"], -32000);
}

TEST(CDPConnection, AMessageTheSocketCannotTakeAtOnceKeepsItsPlace) {
  auto [conn, peer] = link();
  // Well over a socket buffer: the rest goes on from the I/O thread while
  // later messages, sent or called, wait behind it.
  const std::string big(std::size_t{8} << 20, 'x');
  // Nothing reads the other end yet, and this same thread will do so later, so a Send that waited
  // for the socket to drain would hang the test here.
  conn->Send(members("Runtime.evaluate", {{"expression", big}}, "S1"), [](json::Value) {});
  conn->Send(members("Runtime.evaluate", {{"expression", "small"}}, "S1"), [](json::Value) {});
  // The call waits behind 8 MiB written, read and parsed by sanitized code:
  // about a second on a quiet machine, past 5 s on a busy one.
  auto own = std::async(std::launch::async, [&] { return conn->Call(within(30s), "Browser.getVersion"); });
  auto m1 = peer->read();
  auto m2 = peer->read();
  auto m3 = peer->read();
  // A read that timed out gives null, so this stops the test before the members are looked up.
  ASSERT_TRUE(m1.is_object());
  EXPECT_EQ(m1["id"], 1);
  EXPECT_EQ(m1["params"]["expression"].get<std::string>().size(), big.size());
  EXPECT_EQ(m2["id"], 2);
  EXPECT_EQ(m2["params"]["expression"], "small");
  EXPECT_EQ(m3["method"], "Browser.getVersion");
  peer->write({{"id", m3["id"]}, {"result", json::Value::object()}});
  EXPECT_TRUE(own.get());
  // And a Send once the queue is empty again goes out as the next message.
  conn->Send(members("DOM.enable", json::Value::object(), "S1"), [](json::Value) {});
  EXPECT_EQ(peer->read()["method"], "DOM.enable");
}

// Covers three sends: one on the wire when the link ends, one after the end and one after Close.
// None of their callbacks may run.
TEST(CDPConnection, SendsTheEndOvertakesOrFollowsGetNoReply) {
  auto [conn, peer] = link();
  // Atomic because callbacks may run on the connection's thread while the test goes on.
  std::atomic<int> replies{0};
  conn->Send(members("Runtime.evaluate", {{"expression", "1"}}, "S1"), [&](json::Value) { ++replies; });
  // Reading the message first makes sure it was sent and is waiting for a reply when the peer
  // closes.
  EXPECT_EQ(peer->read()["id"], 1);
  std::promise<Error> ended;
  auto tap = conn->Listen(Tap{.event = nullptr, .ended = [&](const Error& e) { ended.set_value(e); }});
  peer->close();
  auto end = ended.get_future();
  // Waiting for the end here makes sure the next Send comes after it and does not race with it.
  ASSERT_EQ(end.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(end.get().is(ErrBrowserCrashed));
  conn->Send(members("Runtime.evaluate", {{"expression", "2"}}, "S1"), [&](json::Value) { ++replies; });
  conn->Close();
  conn->Send(members("Runtime.evaluate", {{"expression", "3"}}, "S1"), [&](json::Value) { ++replies; });
  EXPECT_EQ(replies.load(), 0);
}

TEST(CDPConnection, TapHearsEveryEventAndTheEnd) {
  auto [conn, peer] = link();
  std::mutex mu;
  std::vector<std::string> heard;
  std::promise<std::string> ended;
  auto tap = conn->Listen(Tap{.event =
                                  [&](std::string_view text, const Event& ev) {
                                    // The callback runs apart from the test thread, so both take
                                    // the lock to touch the list.
                                    std::lock_guard lock(mu);
                                    // Joins the parsed event with the session found in the raw
                                    // text, to show that they agree: "Page.loadEventFired@S1 S1".
                                    // A message without a session gives an empty part after the @
                                    // and "-" at the end.
                                    heard.push_back(ev.method + "@" + ev.session + " " +
                                                    parse_json(text).value("sessionId", "-"));
                                  },
                              .ended = [&](const Error& e) { ended.set_value(e.message()); }});
  auto sub = conn->Subscribe("Page.loadEventFired", "S1");
  peer->write({{"method", "Target.targetCreated"}, {"params", json::Value::object()}});
  peer->write({{"method", "Page.loadEventFired"}, {"sessionId", "S1"}, {"params", json::Value::object()}});
  peer->write({{"method", "Page.loadEventFired"}, {"sessionId", "S2"}, {"params", json::Value::object()}});
  // The subscriber still gets its own events.
  auto ev = sub->Next(within(5s));
  ASSERT_TRUE(ev) << ev.error().message();
  // Bytes written before the close are still read first, so once the end is heard all three events
  // must be in the list.
  peer->close();
  auto fut = ended.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get(), ErrBrowserCrashed.text);
  std::lock_guard lock(mu);
  EXPECT_EQ(heard, (std::vector<std::string>{"Target.targetCreated@ -", "Page.loadEventFired@S1 S1",
                                              "Page.loadEventFired@S2 S2"}));
  // A tap that comes after the end hears it at once.
  bool late = false;
  // A plain bool is enough, as the callback must have run by the time Listen returns.
  auto after = conn->Listen(Tap{.ended = [&](const Error&) { late = true; }});
  EXPECT_TRUE(late);
}

TEST(CDPConnection, ErrorReplyCarriesCodeAndMessage) {
  auto [conn, peer] = link();
  auto call = std::async(std::launch::async, [&] { return conn->Call(within(5s), "Page.navigate"); });
  auto m = peer->read();
  peer->write({{"id", m["id"]}, {"error", {{"code", -32000}, {"message", "Cannot navigate to invalid URL"}}}});
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrProtocol));
  auto* pe = r.error().detail<ProtocolError>();
  // The detail pointer is null when the error carries none, so it is checked before use.
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->code, -32000);
  EXPECT_EQ(pe->message, "Cannot navigate to invalid URL");
  // The text names the method, so a log line tells which call was refused.
  EXPECT_NE(r.error().message().find("Page.navigate"), std::string::npos);
}

TEST(CDPConnection, EventsReachEveryMatchingSubscriber) {
  auto [conn, peer] = link();
  auto a = conn->Subscribe("Page.loadEventFired", "S1");
  // An empty method matches every event of the session, so this one sees both messages while the
  // first subscriber sees one.
  auto b = conn->Subscribe("", "S1");
  auto other = conn->Subscribe("Page.loadEventFired", "S2");
  peer->write({{"method", "Page.loadEventFired"}, {"params", {{"timestamp", 1.5}}}, {"sessionId", "S1"}});
  peer->write({{"method", "Network.requestWillBeSent"}, {"params", json::Value::object()}, {"sessionId", "S1"}});

  auto ea = a->Next(within(5s));
  ASSERT_TRUE(ea) << ea.error().message();
  EXPECT_EQ(ea->method, "Page.loadEventFired");
  EXPECT_EQ(ea->session, "S1");
  EXPECT_EQ(ea->params["timestamp"], 1.5);
  // Events come out in the order they were written.
  for (const char* want : {"Page.loadEventFired", "Network.requestWillBeSent"}) {
    auto eb = b->Next(within(5s));
    ASSERT_TRUE(eb) << eb.error().message();
    EXPECT_EQ(eb->method, want);
  }
  // Only the matching events were queued for each.
  EXPECT_TRUE(fails_with(a->Next(within(100ms)), ErrDeadlineExceeded));
  EXPECT_TRUE(fails_with(other->Next(within(100ms)), ErrDeadlineExceeded));

  // A closed subscription wakes its reader and gets nothing more.
  auto waiting = std::async(std::launch::async, [&] { return b->Next(within(5s)); });
  // Gives the reader time to block in Next, so that Close has to wake it.
  std::this_thread::sleep_for(50ms);
  b->Close();
  auto closed = waiting.get();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is(ErrClosed));
}

TEST(CDPConnection, SubscriberThatFallsBehindIsDroppedWithoutStallingTheLink) {
  auto [conn, peer] = link();
  auto idle = conn->Subscribe("Tick");
  auto busy = conn->Subscribe("Tick");
  auto read_busy = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!busy->Next(within(5s))) return false;
    }
    return true;
  };
  // Fills both queues exactly to their limit, which must not drop either subscriber.
  for (std::size_t i = 0; i < kEventQueue; ++i) peer->write({{"method", "Tick"}, {"params", {{"i", i}}}});
  // Emptying the busy queue before the extra event matters: otherwise that event would overflow
  // both.
  ASSERT_TRUE(read_busy(kEventQueue));
  // One more than the idle subscriber has room for.
  peer->write({{"method", "Tick"}, {"params", {{"i", kEventQueue}}}});
  ASSERT_TRUE(read_busy(1));
  // Replies still come through.
  auto call = std::async(std::launch::async, [&] { return conn->Call(within(5s), "Browser.getVersion"); });
  // The reply is written after the extra event, so when the call returns the connection has
  // already read past that event.
  auto m = peer->read();
  peer->write({{"id", m["id"]}, {"result", json::Value::object()}});
  EXPECT_TRUE(call.get());

  // The idle one keeps what was queued before it was let go, then learns why.
  for (std::size_t i = 0; i < kEventQueue; ++i) {
    auto e = idle->Next(within(1s));
    ASSERT_TRUE(e) << i << ": " << e.error().message();
    EXPECT_EQ(e->params["i"], i);
  }
  // The event numbered kEventQueue never reaches the idle reader: after 0 to kEventQueue - 1 comes
  // the error.
  EXPECT_TRUE(fails_with(idle->Next(within(1s)), ErrSubscriberDropped));
}

TEST(CDPConnection, OversizedMessageEndsTheLink) {
  auto [conn, peer] = link();
  auto call = std::async(std::launch::async, [&] { return conn->Call(within(20s), "Page.captureScreenshot"); });
  auto m = peer->read();
  // Writes from its own thread so the test can wait on the call meanwhile. When the connection
  // gives up partway, send fails and write_raw returns, which lets the join finish.
  std::thread writer([&] {
    std::string big = R"({"id":)" + m["id"].dump() + R"(,"result":{"data":")";
    big.append(std::size_t{65} << 20, 'A');
    big += "\"}}";
    big.push_back('\0');
    peer->write_raw(big);
  });
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrMessageTooLarge)) << r.error().message();
  ASSERT_TRUE(conn->Ended());
  // The reason for the end is kept, so later calls fail with it too and not with a general closed
  // error.
  EXPECT_TRUE(fails_with(conn->Call(within(1s), "Browser.getVersion"), ErrMessageTooLarge));
  writer.join();
}

TEST(CDPConnection, DeadlineEndsTheCallAndALateReplyIsIgnored) {
  auto [conn, peer] = link();
  auto start = std::chrono::steady_clock::now();
  auto r = conn->Call(within(200ms), "Runtime.evaluate");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The request went out before the deadline and is still in the socket, so this answers a call
  // that has already returned.
  auto late = peer->read();
  peer->write({{"id", late["id"]}, {"result", json::Value::object()}});

  auto next = std::async(std::launch::async, [&] { return conn->Call(within(5s), "Browser.getVersion"); });
  auto m = peer->read();
  // An expired id is not used again, so the late reply to the first call cannot be taken for this
  // one's.
  EXPECT_EQ(m["id"], 2);
  peer->write({{"id", 2}, {"result", {{"product", "Chrome/1"}}}});
  auto ok = next.get();
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)["product"], "Chrome/1");
}

TEST(CDPConnection, PeerGoneFailsCallsAndSubscribersAsCrashed) {
  auto [conn, peer] = link();
  auto sub = conn->Subscribe("Page.loadEventFired");
  auto call = std::async(std::launch::async, [&] { return conn->Call(within(5s), "Runtime.evaluate"); });
  // Makes sure the request is out, so the call is pending when the peer goes and is not refused at
  // the start.
  peer->read();
  peer->close();
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrBrowserCrashed)) << r.error().message();
  EXPECT_TRUE(fails_with(sub->Next(within(1s)), ErrBrowserCrashed));
  EXPECT_TRUE(fails_with(conn->Call(within(1s), "Browser.getVersion"), ErrBrowserCrashed));
}

TEST(CDPConnection, CloseFailsPendingCallsAsClosed) {
  auto [conn, peer] = link();
  auto call = std::async(std::launch::async, [&] { return conn->Call(within(5s), "Runtime.evaluate"); });
  peer->read();
  // Closing from this side gives ErrClosed, which tells a deliberate stop from a browser that went
  // away.
  conn->Close();
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrClosed)) << r.error().message();
}

// NewPage takes two round trips: the target id from the first reply goes into the attach request,
// whose reply gives the session id. With flatten set, the session's messages share this link,
// marked by sessionId.
TEST(CDPConnection, NewPageAttachesFlat) {
  auto [conn, peer] = link();
  auto page = std::async(std::launch::async, [&] { return NewPage(within(5s), *conn, "about:blank"); });
  auto create = peer->read();
  EXPECT_EQ(create["method"], "Target.createTarget");
  EXPECT_EQ(create["params"]["url"], "about:blank");
  peer->write({{"id", create["id"]}, {"result", {{"targetId", "T1"}}}});
  auto attach = peer->read();
  EXPECT_EQ(attach["method"], "Target.attachToTarget");
  EXPECT_EQ(attach["params"]["targetId"], "T1");
  EXPECT_EQ(attach["params"]["flatten"], true);
  peer->write({{"id", attach["id"]}, {"result", {{"sessionId", "S9"}}}});
  auto p = page.get();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->target, "T1");
  EXPECT_EQ(p->session, "S9");
}

}  // namespace
}  // namespace morvalix::chromium::cdp
