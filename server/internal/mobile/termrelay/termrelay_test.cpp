// The relay's state without a network: phone links are plain queues, the
// bridge is the current bridge's queue, so every message a phone or the
// desktop would receive is read back as bytes. Then the phone links' tasks on
// a real server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "re2/re2.h"
#include "server/internal/httpapi/server/server.h"
#include "server/internal/mobile/termrelay/core.h"
#include "server/internal/mobile/termrelay/termrelay.h"
#include "tests/support/websocket.h"

namespace morvalix::mobile::termrelay {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Lower-case version 4 form: the third group starts with 4 and the fourth with 8, 9, a or b. It
// has no anchors because it is used with RE2::FullMatch, which must match the whole string.
constexpr const char* kUUID = R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})";

// The limit is inclusive: 4 + 6 bytes fill a queue of 10. Popping a message does not give its
// bytes back, sent() does, so a writer has to report each message it has finished or the queue
// stays full.
TEST(TermRelayQueue, CountsTheMessageInFlightUntilSent) {
  Queue q(10);
  EXPECT_TRUE(q.push("aaaa"));
  EXPECT_TRUE(q.push("bbbbbb"));
  EXPECT_FALSE(q.push("c")) << "11 bytes pass the limit";
  auto m = q.pop();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, "aaaa");
  EXPECT_FALSE(q.push("c")) << "the popped message is still being written";
  q.sent(m->size());
  // After sent(4) the count is 6, so another 4 bytes fit exactly. The pops below are not followed
  // by sent(), and an empty queue still answers pop() with nothing whatever its byte count says.
  EXPECT_TRUE(q.push("cccc"));
  EXPECT_EQ(q.bytes(), 10u);
  EXPECT_EQ(*q.pop(), "bbbbbb");
  EXPECT_EQ(*q.pop(), "cccc");
  EXPECT_FALSE(q.pop());
}

// push() nudges by itself, and a successful wait uses up the single wake-up. A reader must
// therefore pop until the queue is empty after waking, since several messages can stand behind one
// wake-up.
TEST(TermRelayQueue, WakeUpHasOneSlot) {
  Queue q(100);
  const auto soon = [] { return std::chrono::steady_clock::now() + 20ms; };
  EXPECT_FALSE(q.wait_until(soon())) << "nothing nudged yet";
  q.push("a");
  q.push("b");
  q.nudge();
  EXPECT_TRUE(q.wait_until(soon()));
  EXPECT_FALSE(q.wait_until(soon())) << "three nudges before the wait count as one";
  int hooked = 0;
  // The hook runs for each nudge, not for each filled slot: the push of "c" and the bare nudge
  // give two calls although nothing waited in between.
  q.on_nudge([&] { ++hooked; });
  q.push("c");
  q.nudge();
  EXPECT_EQ(hooked, 2);
  // The hook captures a local by reference, so it is taken out once counted. The push below would
  // bring 3 + 98 = 101 bytes, one past the limit, and leaves the count at the 3 bytes of a, b and
  // c.
  q.on_nudge(nullptr);
  EXPECT_FALSE(q.push(std::string(98, 'x'))) << "a refused push queues nothing";
  EXPECT_EQ(q.bytes(), 3u);
}

TEST(TermRelayRequest, ChecksEachOperation) {
  // The most an input operation may carry. The table tries 16384 bytes, one more, and 16383 plus
  // an escaped newline, which is again 16384 once decoded although the frame text is longer.
  const std::string big(16384, 'x');
  // A refused frame still reports its request id when that id can be read as a string, so the
  // phone can match the error to what it asked. Frames that are not one JSON object, or whose id
  // is not a string, give an empty id.
  struct Case {
    std::string frame;
    std::string code;  // "" when the request is forwarded
    std::string req;
  };
  // The rows also fix the order of the checks: a fit without an id is bad_request even with sizes
  // of 0, so the id is looked at before the size. Columns and rows must be whole numbers from 1 to
  // 1000, and a missing one counts as an invalid size. Launch objects may hold just the members of
  // their own type.
  const Case cases[] = {
      {R"({"req":"1","op":"list"})", "", "1"},
      {R"({"req":"1","op":"list","project_id":"p"})", "", "1"},
      {R"({"req":"1","op":"list","project_id":""})", "bad_request", "1"},
      {R"({"req":"1","op":"list","project_id":null})", "bad_request", "1"},
      {R"({"req":"1","op":"launchers"})", "bad_request", "1"},
      {R"({"req":"1","op":"launchers","project_id":"p"})", "", "1"},
      {R"({"req":"1","op":"attach","id":"t"})", "", "1"},
      {R"({"req":"1","op":"detach","id":""})", "bad_request", "1"},
      {R"({"req":"1","op":"release","id":7})", "bad_request", "1"},
      {R"({"req":"1","op":"kill"})", "bad_request", "1"},
      {R"({"req":"2","op":"fit","id":"t","cols":0,"rows":24})", "term_size_invalid", "2"},
      {R"({"req":"2","op":"fit","id":"t","cols":1000,"rows":1})", "", "2"},
      {R"({"req":"2","op":"fit","id":"t","cols":1001,"rows":24})", "term_size_invalid", "2"},
      {R"({"req":"2","op":"fit","id":"t","cols":80,"rows":1001})", "term_size_invalid", "2"},
      {R"({"req":"2","op":"fit","id":"t","cols":80.5,"rows":24})", "term_size_invalid", "2"},
      {R"({"req":"2","op":"fit","id":"t","cols":-1,"rows":24})", "term_size_invalid", "2"},
      {R"({"req":"2","op":"fit","id":"t","cols":80})", "term_size_invalid", "2"},
      {R"({"req":"2","op":"fit","cols":0,"rows":0})", "bad_request", "2"},
      {R"({"req":"3","op":"input","id":"t","data":")" + big + R"("})", "", "3"},
      {R"({"req":"3","op":"input","id":"t","data":")" + big + R"(x"})", "bad_request", "3"},
      // An escape counts as the byte it decodes to.
      {R"({"req":"3","op":"input","id":"t","data":")" + big.substr(1) + R"(\n"})", "", "3"},
      {R"({"req":"3","op":"input","id":"t","data":""})", "", "3"},
      {R"({"req":"3","op":"input","id":"t","data":null})", "bad_request", "3"},
      {R"({"req":"3","op":"input","id":"t","data":5})", "bad_request", "3"},
      {R"({"req":"3","op":"input","id":"t"})", "bad_request", "3"},
      {R"({"req":"4","op":"spawn","project_id":"p","launch":{"type":"shell"}})", "", "4"},
      {R"({"req":"4","op":"spawn","project_id":"p","launch":{"type":"shell","cli":"claude"}})", "bad_request", "4"},
      {R"({"req":"4","op":"spawn","project_id":"p","launch":{"type":"cli","cli":"claude"}})", "", "4"},
      {R"({"req":"4","op":"spawn","project_id":"p","launch":{"type":"cli","cli":"codex","x":1}})", "bad_request", "4"},
      {R"({"req":"4","op":"spawn","project_id":"p","launch":{"type":"cli","cli":"gemini"}})", "bad_request", "4"},
      {R"({"req":"4","op":"spawn","project_id":"p","launch":{"type":"script","source":"npm","name":"dev"}})", "", "4"},
      {R"({"req":"4","op":"spawn","project_id":"p","launch":{"type":"script","source":"make","name":""}})",
       "bad_request", "4"},
      {R"({"req":"4","op":"spawn","project_id":"p","launch":{"type":"script","source":"yarn","name":"x"}})",
       "bad_request", "4"},
      {R"({"req":"4","op":"spawn","launch":{"type":"shell"}})", "bad_request", "4"},
      {R"({"req":"4","op":"spawn","project_id":"p","launch":"shell"})", "bad_request", "4"},
      // The request id itself.
      {R"({"req":")" + std::string(64, 'r') + R"(","op":"list"})", "", std::string(64, 'r')},
      {R"({"req":")" + std::string(65, 'r') + R"(","op":"list"})", "bad_request", std::string(65, 'r')},
      // 64 code points of two bytes each are still 64.
      {R"({"req":")" + [] {
         // Each round adds one two-byte UTF-8 character, giving 128 bytes but 64 code points. A
         // limit counted in bytes would refuse this id.
         std::string s;
         for (int i = 0; i < 64; ++i) s += "\xc3\xa9";
         return s;
       }() + R"(","op":"list"})",
       "", [] {
         // The same 128 bytes again, as the id expected back unchanged.
         std::string s;
         for (int i = 0; i < 64; ++i) s += "\xc3\xa9";
         return s;
       }()},
      {R"({"req":7,"op":"list"})", "bad_request", ""},
      {R"({"req":"","op":"list"})", "bad_request", ""},
      {R"({"op":"list"})", "bad_request", ""},
      {R"({"req":"5","op":"format"})", "bad_request", "5"},
      {R"({"req":"5","op":["list"]})", "bad_request", "5"},
      {R"({"req":"5"})", "bad_request", "5"},
      {R"([{"req":"5","op":"list"}])", "bad_request", ""},
      {R"({"req":"5","op":"list"} {})", "bad_request", ""},
      {"{\"req\":\"5\xff\",\"op\":\"list\"}", "bad_request", ""},
      {"not json", "bad_request", ""},
  };
  for (const auto& c : cases) {
    // Some frames hold over 16 KB of data, so the trace shows the first 120 bytes.
    SCOPED_TRACE(c.frame.substr(0, 120));
    auto r = DecodeRequest(c.frame);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.req, c.req);
  }
}

// Members that the operation does not know are left out rather than refused. This matters most for
// "viewer": a phone cannot name another link there, because the relay adds the viewer itself when
// it forwards the operation.
TEST(TermRelayRequest, ForwardsOnlyTheOperationsOwnMembers) {
  auto r = DecodeRequest(R"({"req":"1","op":"fit","id":"t","cols": 80,"rows":24,"data":"x","viewer":"other"})");
  ASSERT_EQ(r.code, "");
  EXPECT_EQ(r.op, "fit");
  // The values are JSON text, not decoded values: strings keep their quotes and the space before
  // 80 is gone. The request id is not among them, since the relay sends the desktop an id of its
  // own.
  const std::map<std::string, std::string> want{{"op", R"("fit")"}, {"id", R"("t")"}, {"cols", "80"}, {"rows", "24"}};
  EXPECT_EQ(r.fields, want);
  EXPECT_TRUE(NeedsTyping("input"));
  EXPECT_TRUE(NeedsTyping("spawn"));
  EXPECT_TRUE(NeedsTyping("kill"));
  EXPECT_FALSE(NeedsTyping("attach"));
}

// Decoding has two levels of failure. A body that is not a batch at all gives no value; a batch
// with a bad message gives a value with valid set to false, so a caller can tell the two apart.
TEST(TermRelayBatch, RefusesShapesAndInvalidMessages) {
  // Used once for a good attention list and twice for a bad one: a list that repeats a terminal
  // makes the whole batch invalid.
  const std::string item =
      R"({"id":"t1","project_id":"p","name":"","cli":"claude","state":"idle","since":"2026-12-30T05:00:00Z"})";
  struct Case {
    std::string body;
    bool shape;  // reads as a batch at all
    bool valid;  // every message passes
  };
  // A message with "req" is judged as an answer: "ok" must be a boolean, with an object as result
  // when true and a non-empty string as code when false. Without "req" it must be a known event,
  // and output, exit and sized need a non-empty string as viewer. Unknown extra members do no
  // harm.
  const Case cases[] = {
      {R"({"bridge":"b","messages":[]})", true, true},
      {R"({"bridge":"b","messages":[{"req":"r","ok":true,"result":{}}]})", true, true},
      {R"({"bridge":"b","messages":[{"req":"r","ok":true,"result":[]}]})", true, false},
      {R"({"bridge":"b","messages":[{"req":"r","ok":true}]})", true, false},
      {R"({"bridge":"b","messages":[{"req":"r","ok":false,"code":"nope"}]})", true, true},
      {R"({"bridge":"b","messages":[{"req":"r","ok":false}]})", true, false},
      {R"({"bridge":"b","messages":[{"req":"r","ok":false,"code":""}]})", true, false},
      {R"({"bridge":"b","messages":[{"req":"r","ok":false,"code":7}]})", true, false},
      {R"({"bridge":"b","messages":[{"req":"r","result":{}}]})", true, false},
      {R"({"bridge":"b","messages":[{"req":"r","ok":"yes","result":{}}]})", true, false},
      // An answer is an answer whatever event it names.
      {R"({"bridge":"b","messages":[{"req":"r","ok":true,"result":{},"event":"bogus"}]})", true, true},
      {R"({"bridge":"b","messages":[{"req":5,"ok":true,"result":{}}]})", true, false},
      {R"({"bridge":"b","messages":[{"event":"changed","extra":[1,2]}]})", true, true},
      {R"({"bridge":"b","messages":[{"event":"bogus"}]})", true, false},
      {R"({"bridge":"b","messages":[{"event":7}]})", true, false},
      {R"({"bridge":"b","messages":[{}]})", true, false},
      {R"({"bridge":"b","messages":[{"event":"output","viewer":"d:1","data":"x"}]})", true, true},
      {R"({"bridge":"b","messages":[{"event":"output","data":"x"}]})", true, false},
      {R"({"bridge":"b","messages":[{"event":"exit","viewer":""}]})", true, false},
      {R"({"bridge":"b","messages":[{"event":"sized","viewer":5}]})", true, false},
      {R"({"bridge":"b","messages":[{"event":"overflow","viewer":"d:1"}]})", true, true},
      {R"({"bridge":"b","messages":[{"event":"attention","items":[]}]})", true, true},
      {R"({"bridge":"b","messages":[{"event":"attention","items":[)" + item + "]}]}", true, true},
      {R"({"bridge":"b","messages":[{"event":"attention","items":[)" + item + "," + item + "]}]}", true, false},
      {R"({"bridge":"b","messages":[{"event":"attention"}]})", true, false},
      {R"({"bridge":"b","messages":[{"event":"changed"},{"event":"output"}]})", true, false},
      {R"({"bridge":"b","messages":["changed"]})", true, false},
      {R"({"bridge":"b"})", false, false},
      {R"({"bridge":"b","messages":null})", false, false},
      {R"({"bridge":"b","messages":{}})", false, false},
      {R"({"bridge":7,"messages":[]})", false, false},
      {R"({"bridge":"b","messages":[]} {"bridge":"b","messages":[]})", false, false},
      {R"([])", false, false},
      {"", false, false},
      // Read in one pass: the members in any order, the last of a repeated
      // list counting, and the rest of the body still read as JSON after a
      // message has failed.
      {R"({"messages":[{"event":"changed"}],"bridge":"b"})", true, true},
      {R"({"bridge":"b","messages":[{"event":"bogus"}],"messages":[{"event":"changed"}]})", true, true},
      {R"({"bridge":"b","messages":[{"event":"changed"}],"messages":[{"event":"bogus"}]})", true, false},
      {R"({"bridge":"b","messages":[],"messages":null})", false, false},
      {R"({"bridge":"b","messages":null,"messages":[]})", true, true},
      {R"({"bridge":"b","messages":[{"event":"bogus"},{"event":"changed",}]})", false, false},
      {R"({"bridge":"b","messages":[7,{"event":"changed"]})", false, false},
      {R"({"bridge":"b","messages":[{"event":"changed"}],"x":[})", false, false},
      {"{\"bridge\":\"b\",\"messages\":[{\"event\":\"output\",\"viewer\":\"d:1\",\"data\":\"\\u001b[0m\\ud83d\\ude00\"}]}", true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto b = DecodeBatch(c.body);
    // An assertion that ends the test, because the lines below look into the value.
    ASSERT_EQ(b.has_value(), c.shape);
    if (b) {
      EXPECT_EQ(b->valid, c.valid);
    }
    // A batch is taken whole or not at all. In the row with "changed" followed by an output
    // without viewer, the good first message must not survive, or half of a refused batch could be
    // delivered.
    if (b && !b->valid) {
      EXPECT_TRUE(b->messages.empty());
    }
  }
  // With "viewer" given twice the output goes to d:2, the same rule as for a repeated message list
  // above.
  auto b = DecodeBatch(R"({"bridge":"b1","messages":[{"event":"output","viewer":"d:1","data":"hi","viewer":"d:2"}]})");
  ASSERT_TRUE(b && b->valid);
  EXPECT_EQ(b->bridge, "b1");
  EXPECT_EQ(b->messages[0].viewer, "d:2") << "a repeated member keeps its last value";
}

TEST(TermRelayBatch, UUIDsAreVersion4AndFresh) {
  const auto a = NewUUID(), b = NewUUID();
  EXPECT_TRUE(RE2::FullMatch(a, kUUID)) << a;
  EXPECT_NE(a, b);
}

// ---- the relay's state with plain links ----

class TermRelayCore : public ::testing::Test {
 protected:
  // Registers a link that has no socket behind it. addPhone gives the link its id, the device name
  // and a running number such as dev:1, and queues the bridge's present state as its first
  // message. It is called without core.mu, unlike the functions ending in Locked.
  std::shared_ptr<PhoneLink> phone(const std::string& device = "dev") {
    auto link = std::make_shared<PhoneLink>();
    core.addPhone(device, link);
    return link;
  }
  // Plays the phone's writer: each popped message is also reported as sent, otherwise its bytes
  // would keep counting towards the queue's limit. Messages come back in the order they were
  // queued.
  static std::vector<json> drain(PhoneLink& link) {
    std::vector<json> out;
    while (auto m = link.queue.pop()) {
      link.queue.sent(m->size());
      out.push_back(json::parse(*m));
    }
    return out;
  }
  // The bridge's queued events as {"event": name, "data": value}.
  static std::vector<json> events(Bridge& b) {
    std::vector<json> out;
    while (auto m = b.queue.pop()) {
      b.queue.sent(m->size());
      // A queued bridge message is the event's name, a newline and the JSON data, so the split is
      // at the first newline: "op", then the operation as an object.
      const auto nl = m->find('\n');
      out.push_back(json{{"event", m->substr(0, nl)}, {"data", json::parse(m->substr(nl + 1))}});
    }
    return out;
  }
  // Makes a new current bridge, as a connecting desktop does. The lock has to be held by the
  // caller, and the phones already registered are told "up" before this returns.
  std::shared_ptr<Bridge> connect() {
    std::lock_guard lock(core.mu);
    return core.newBridgeLocked();
  }
  // Takes the desktop's way in: the messages are written as a body and decoded again, so a test
  // cannot deliver something the decoder would refuse. A failed assertion here leaves this helper
  // but not the test that called it.
  void deliver(const std::string& bridge, const json& messages) {
    const std::string body = json{{"bridge", bridge}, {"messages", messages}}.dump();
    auto b = DecodeBatch(body);
    ASSERT_TRUE(b && b->valid);
    std::lock_guard lock(core.mu);
    core.deliverLocked(*b);
  }
  // Only frames that decode without a code reach forward(), which then decides by settings and
  // bridge. Refusals such as bridge_offline or terminals_type_off are therefore read from the
  // link's queue, not from the decoder.
  void request(const std::shared_ptr<PhoneLink>& link, const std::string& frame) {
    auto r = DecodeRequest(frame);
    ASSERT_EQ(r.code, "") << frame;
    core.forward(link, std::move(r));
  }
  static json bridge_event(const char* state, bool typing) {
    return json{{"event", "bridge"}, {"state", state}, {"typing", typing}};
  }

  // Viewing on and typing off, built anew for each test by the fixture, so link numbers start at
  // dev:1 every time.
  Core core{store::MobileSettings{.terminals_view = true, .terminals_type = false}};
};

TEST_F(TermRelayCore, OperationsRoundTripThroughTheBridge) {
  auto a = phone();
  auto b = phone();
  EXPECT_EQ(a->id, "dev:1");
  EXPECT_EQ(b->id, "dev:2");
  EXPECT_EQ(drain(*a), std::vector<json>{bridge_event("down", false)});
  drain(*b);

  // With no bridge the operation is answered at once instead of waiting for its time limit.
  request(a, R"({"req":"1","op":"list"})");
  EXPECT_EQ(drain(*a), std::vector<json>{json::parse(R"({"req":"1","ok":false,"code":"bridge_offline"})")});

  auto bridge = connect();
  EXPECT_EQ(drain(*a), std::vector<json>{bridge_event("up", false)});
  EXPECT_EQ(drain(*b), std::vector<json>{bridge_event("up", false)});
  request(a, R"({"req":"1","op":"attach","id":"t1","junk":true})");
  auto ev = events(*bridge);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["event"], "op");
  // The relay replaces the phone's id "1" with a fresh UUID towards the desktop. Two phones may
  // both use "1", and the answer has to find the right link and the right id again.
  const std::string op_id = ev[0]["data"]["req"];
  EXPECT_TRUE(RE2::FullMatch(op_id, kUUID)) << ev[0];
  EXPECT_EQ(ev[0]["data"], (json{{"op", "attach"}, {"id", "t1"}, {"req", op_id}, {"viewer", "dev:1"}}));

  deliver(bridge->id, json::array({{{"req", op_id}, {"ok", true}, {"result", {{"cols", 80}}}}}));
  EXPECT_EQ(drain(*a), std::vector<json>{json::parse(R"({"req":"1","ok":true,"result":{"cols":80}})")});
  EXPECT_TRUE(drain(*b).empty()) << "an answer goes to the asking link only";
  // The first answer removed the operation from those in flight, so a repeated id matches nothing
  // and the phone never sees two answers to one request.
  deliver(bridge->id, json::array({{{"req", op_id}, {"ok", false}, {"code", "late"}}}));
  EXPECT_TRUE(drain(*a).empty()) << "a second answer finds nothing pending";

  request(b, R"({"req":"9","op":"release","id":"t1"})");
  const std::string other = events(*bridge).at(0)["data"]["req"];
  deliver(bridge->id, json::array({{{"req", other}, {"ok", false}, {"code", "term_not_found"}}}));
  EXPECT_EQ(drain(*b), std::vector<json>{json::parse(R"({"req":"9","ok":false,"code":"term_not_found"})")});
}

TEST_F(TermRelayCore, PermissionsFollowTheSettings) {
  auto a = phone();
  auto bridge = connect();
  drain(*a);
  // Both frames are well formed; it is forward() that refuses them while typing is off. Nothing
  // may reach the bridge, which is checked below.
  request(a, R"({"req":"k","op":"kill","id":"t"})");
  request(a, R"({"req":"i","op":"input","id":"t","data":"ls\n"})");
  EXPECT_EQ(drain(*a), (std::vector<json>{json::parse(R"({"req":"k","ok":false,"code":"terminals_type_off"})"),
                                          json::parse(R"({"req":"i","ok":false,"code":"terminals_type_off"})")}));
  EXPECT_TRUE(events(*bridge).empty());

  core.setSettings({.terminals_view = true, .terminals_type = true});
  EXPECT_EQ(drain(*a), std::vector<json>{bridge_event("up", true)});
  request(a, R"({"req":"k","op":"kill","id":"t"})");
  EXPECT_EQ(events(*bridge).at(0)["data"]["op"], "kill");

  core.setSettings({.terminals_view = true, .terminals_type = true});
  EXPECT_TRUE(drain(*a).empty()) << "nothing changed, nothing sent";

  // Switching viewing off asks the link to close and sends no bridge event. The link is still
  // registered here, so the request below shows that forward() checks viewing by itself and does
  // not rely on the link being gone.
  core.setSettings({.terminals_view = false, .terminals_type = true});
  EXPECT_EQ(a->closing.load(), kCloseViewOff);
  EXPECT_TRUE(drain(*a).empty());
  request(a, R"({"req":"l","op":"list"})");
  EXPECT_EQ(drain(*a), std::vector<json>{json::parse(R"({"req":"l","ok":false,"code":"terminals_view_off"})")});
  auto late = phone();
  EXPECT_EQ(late->closing.load(), kCloseViewOff) << "a link registered while viewing is off closes at once";

  core.setSettings({.terminals_view = true, .terminals_type = true});
  auto fresh = phone();
  EXPECT_EQ(drain(*fresh), std::vector<json>{bridge_event("up", true)});
  EXPECT_TRUE(drain(*fresh).empty()) << "switching viewing on sends nothing";
}

// Order matters to the phone: first the operation in flight fails, then "down", then "up". An
// operation sent to the old desktop stream cannot be answered by the new one, so none may stay
// pending.
TEST_F(TermRelayCore, ANewBridgeReplacesTheOldOne) {
  auto a = phone();
  auto first = connect();
  drain(*a);
  request(a, R"({"req":"1","op":"list"})");
  auto second = connect();
  EXPECT_TRUE(first->done);
  EXPECT_NE(first->id, second->id);
  EXPECT_EQ(drain(*a), (std::vector<json>{json::parse(R"({"req":"1","ok":false,"code":"bridge_offline"})"),
                                          bridge_event("down", false), bridge_event("up", false)}));
  EXPECT_TRUE(core.pending.empty());
  // dropBridge has to compare its argument with the current bridge. If it simply cleared the
  // bridge, the late end of a replaced stream would cut off the new one.
  core.dropBridge(first);
  EXPECT_EQ(core.bridge, second) << "dropping a replaced bridge leaves the current one";
  core.dropBridge(second);
  EXPECT_EQ(drain(*a), std::vector<json>{bridge_event("down", false)});
}

TEST_F(TermRelayCore, AnOverflowingBridgeIsDropped) {
  auto a = phone();
  auto bridge = connect();
  drain(*a);
  // 16000 bytes of data stay below the 16384 an input may carry, so it is the bridge's queue that
  // gives way and not the decoder.
  std::string big = std::string(R"({"req":"1","op":"input","id":"t","data":")") + std::string(16000, 'x') + "\"}";
  // Input needs typing; with it off the requests would be refused and the bridge's queue would
  // never fill.
  core.setSettings({.terminals_view = true, .terminals_type = true});
  drain(*a);
  // Nothing reads the bridge: after about 64 operations its queue is full.
  for (int i = 0; i < 80 && core.bridge; ++i) request(a, big);
  EXPECT_EQ(core.bridge, nullptr);
  EXPECT_TRUE(bridge->done);
  EXPECT_TRUE(core.pending.empty());
  // The loop ended with the request that dropped the bridge, so "down" is the last message. One
  // more request would have put another bridge_offline after it. The phone used the id "1" each
  // time, which the relay allows because it tracks operations by its own ids.
  auto answers = drain(*a);
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.back(), bridge_event("down", true));
  EXPECT_EQ(answers.front(), json::parse(R"({"req":"1","ok":false,"code":"bridge_offline"})"));
}

TEST_F(TermRelayCore, EventsReachTheirViewers) {
  auto a = phone();
  auto b = phone();
  auto bridge = connect();
  drain(*a);
  drain(*b);
  // "changed" goes to both links and loses its extra member. The others go to the link named as
  // viewer, without that member. The exit for dev:9, which is not registered, is dropped and the
  // sized event after it still arrives.
  deliver(bridge->id, json::parse(R"([{"event":"changed","terminals":[1]},
      {"event":"output","viewer":"dev:1","id":"t","data":"a<b"},
      {"event":"exit","viewer":"dev:9","id":"t"},
      {"event":"sized","viewer":"dev:2","id":"t","cols":80,"rows":24}])"));
  EXPECT_EQ(drain(*a), (std::vector<json>{json::parse(R"({"event":"changed"})"),
                                          json::parse(R"({"event":"output","id":"t","data":"a<b"})")}));
  EXPECT_EQ(drain(*b), (std::vector<json>{json::parse(R"({"event":"changed"})"),
                                          json::parse(R"({"event":"sized","id":"t","cols":80,"rows":24})")}));
  // The desktop's own overflow report is not passed on as an event: it closes the named link with
  // the overflow code and leaves the other alone.
  deliver(bridge->id, json::parse(R"([{"event":"overflow","viewer":"dev:2"}])"));
  EXPECT_EQ(b->closing.load(), kCloseOverflow);
  EXPECT_EQ(a->closing.load(), 0);

  // A phone that does not read is asked to close once its queue is full;
  // the first code asked for stays.
  const std::string chunk(60000, 'o');
  // 1 MiB is 1048576 bytes. Seventeen chunks of 60000 bytes with their JSON wrapping fit, and the
  // eighteenth would pass 1080000, so 20 rounds are enough to overflow the phone's queue.
  for (int i = 0; i < 20; ++i) {
    deliver(bridge->id, json::array({{{"event", "output"}, {"viewer", "dev:1"}, {"data", chunk}}}));
  }
  EXPECT_EQ(a->closing.load(), kCloseOverflow);
  EXPECT_LE(a->queue.bytes(), kQueueLimit);
  a->stop(kCloseViewOff);
  EXPECT_EQ(a->closing.load(), kCloseOverflow);
}

// What a phone gets is the message's own text less "viewer": members in
// name order, strings and numbers as written, white space gone; each link a
// batch reached is woken.
TEST_F(TermRelayCore, OutputKeepsItsWrittenForm) {
  auto a = phone();
  auto b = phone();
  auto bridge = connect();
  drain(*a);
  drain(*b);
  const auto soon = [] { return std::chrono::steady_clock::now() + 20ms; };
  // drain() pops messages but leaves the wake-up that their pushes set. Using it up here means the
  // waits after the delivery can succeed only through the delivery itself.
  a->queue.wait_until(soon());
  b->queue.wait_until(soon());
  // Written as text instead of going through deliver(), whose JSON library would write the numbers
  // and escapes in its own form before the relay saw them.
  const std::string body = R"({"bridge":")" + bridge->id + R"(","messages":[
      {"viewer":"dev:1", "event":"output", "id":"t", "data":"\u001b[0m a\"b\u00e9", "meta": { "k" : [1, 2.50] } },
      {"event":"output","viewer":"dev:2","data":"x"},
      {"event":"output","viewer":"dev:1","data":"y"}]})";
  auto batch = DecodeBatch(body);
  ASSERT_TRUE(batch && batch->valid);
  {
    std::lock_guard lock(core.mu);
    core.deliverLocked(*batch);
  }
  EXPECT_TRUE(a->queue.wait_until(soon()));
  EXPECT_TRUE(b->queue.wait_until(soon()));
  auto first = a->queue.pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, R"({"data":"\u001b[0m a\"b\u00e9","event":"output","id":"t","meta":{"k":[1,2.50]}})");
  auto second = a->queue.pop();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, R"({"data":"y","event":"output"})");
  auto other = b->queue.pop();
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, R"({"data":"x","event":"output"})");
}

TEST_F(TermRelayCore, RemovingALinkForgetsItsOperations) {
  auto a = phone();
  auto b = phone();
  auto bridge = connect();
  request(a, R"({"req":"1","op":"list"})");
  request(b, R"({"req":"2","op":"list"})");
  // Takes the two forwarded operations off the bridge's queue, so that what is read after the
  // removal comes from the removal.
  events(*bridge);
  core.removePhone(a);
  EXPECT_EQ(core.pending.size(), 1u);
  EXPECT_EQ(core.pending.begin()->second->viewer, "dev:2");
  auto ev = events(*bridge);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], (json{{"event", "viewer_closed"}, {"data", {{"viewer", "dev:1"}}}}));
  // Output for a link that has just gone can still be on its way from the desktop. It must be
  // dropped without making an entry for dev:1 again.
  deliver(bridge->id, json::parse(R"([{"event":"output","viewer":"dev:1","data":"x"}])"));
  EXPECT_EQ(core.phones.count("dev:1"), 0u);
}

TEST_F(TermRelayCore, UnansweredOperationsTimeOut) {
  // Shortened before the request is made, so the test need not wait out the normal ten seconds.
  core.timeout = 100ms;
  auto a = phone();
  auto bridge = connect();
  drain(*a);
  request(a, R"({"req":"slow","op":"list"})");
  const std::string id = events(*bridge).at(0)["data"]["req"];
  std::vector<json> got;
  // Up to 100 looks 20 ms apart, about two seconds for a limit of 100 ms; it ends as soon as the
  // answer is there. No call from here triggers the expiry, the relay does it on its own.
  for (int i = 0; i < 100 && got.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(core.mu);
    got = drain(*a);
  }
  EXPECT_EQ(got, std::vector<json>{json::parse(R"({"req":"slow","ok":false,"code":"timeout"})")});
  deliver(bridge->id, json::array({{{"req", id}, {"ok", true}, {"result", json::object()}}}));
  EXPECT_TRUE(drain(*a).empty()) << "a late answer is ignored";
}

TEST_F(TermRelayCore, AWriteThatTakesTooLongCutsItsLink) {
  // Counts the cuts instead of closing a socket. The counter is atomic because cut() is called
  // from outside the test's thread.
  struct Watched : PhoneLink {
    std::atomic<int> cuts{0};
    void cut() override { ++cuts; }
  };
  auto stuck = std::make_shared<Watched>();
  auto busy = std::make_shared<Watched>();
  auto idle = std::make_shared<Watched>();
  core.addPhone("dev", stuck);
  core.addPhone("dev", busy);
  core.addPhone("dev", idle);
  const auto now = std::chrono::steady_clock::now();
  // write_since holds the steady clock's ticks at the start of the write. This write is one second
  // past its limit and the next has 30 s left, while the idle link keeps its initial value, which
  // must not be read as a very old write.
  stuck->write_since = (now - kWriteTimeout - 1s).time_since_epoch().count();
  busy->write_since = (now - kWriteTimeout + 30s).time_since_epoch().count();
  for (int i = 0; i < 300 && stuck->cuts == 0; ++i) std::this_thread::sleep_for(10ms);
  // At least one, not exactly one: the count may rise again while the link still looks stuck.
  EXPECT_GE(stuck->cuts.load(), 1);
  EXPECT_EQ(busy->cuts.load(), 0) << "a write still within its time";
  EXPECT_EQ(idle->cuts.load(), 0) << "no write at all";
}

// Goes through the real decoder, so "since" is read just as it is from the desktop. The function
// returns a value, which rules out an ending assertion; at(0) throws if decoding gave no item.
termattention::Item item(const std::string& id, const std::string& since) {
  auto d = termattention::Decode(json::array({{{"id", id},
                                                {"project_id", "p"},
                                                {"name", id},
                                                {"cli", "claude"},
                                                {"state", "idle"},
                                                {"since", since}}})
                                     .dump());
  EXPECT_TRUE(d.ok);
  return d.items.at(0);
}

TEST_F(TermRelayCore, AttentionListNotifiesNewAndChangedItems) {
  std::vector<std::string> notified;
  // Runs while core.mu is held, so it does no more than note the id; calling back into the relay
  // from here would lock the mutex twice.
  core.notify = [&](const termattention::Item& it) { notified.push_back(it.ID); };
  auto replace = [&](std::vector<termattention::Item> items) {
    std::lock_guard lock(core.mu);
    core.replaceAttentionLocked(std::move(items));
  };
  const auto t1 = item("t1", "2026-12-30T05:00:00Z"), t2 = item("t2", "2026-12-30T06:00:00Z"),
             t3 = item("t3", "2026-12-30T04:00:00Z");
  replace({t1, t2, t3});
  EXPECT_EQ(notified, (std::vector<std::string>{"t1", "t2", "t3"}));
  replace({t1, t2, t3});
  EXPECT_EQ(notified.size(), 3u) << "the same since calls nothing";
  // t2 has a later since and is announced; t1 is unchanged and stays silent; t3 is missing and is
  // forgotten.
  replace({t1, item("t2", "2026-12-30T06:30:00Z")});
  EXPECT_EQ(notified.back(), "t2");
  EXPECT_EQ(notified.size(), 4u);
  // t2 goes back to its earlier time and is announced as well, so any difference in since counts,
  // not just a later one. With t3 listed again that makes six calls.
  replace({t1, t2, t3});
  EXPECT_EQ(notified, (std::vector<std::string>{"t1", "t2", "t3", "t2", "t2", "t3"}))
      << "an item dropped and listed again counts as new";

  // Reads the list as a caller would see it. The order comes from since and not from the list as
  // sent: 06:00, 05:00, 04:00 gives t2, t1, t3.
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& it : core.attentionList()) out.push_back(it.ID);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"t2", "t1", "t3"})) << "newest since first";
  core.setSettings({.terminals_view = false, .terminals_type = false});
  EXPECT_TRUE(ids().empty());
  replace({t1});
  EXPECT_EQ(notified.size(), 6u) << "nothing is announced while viewing is off";
  core.setSettings({.terminals_view = true, .terminals_type = false});
  EXPECT_EQ(ids(), std::vector<std::string>{"t1"}) << "the list was kept meanwhile";

  auto bridge = connect();
  core.dropBridge(bridge);
  EXPECT_TRUE(ids().empty()) << "a dropped bridge empties the list";
}

// ---- phone links on a real server ----

// Closing the relay ends every link's tasks at once, a link waiting for the
// phone's answer to a close among them, and serves no link handed over
// after it.
TEST(TermRelayLinks, ClosingEndsEveryLinkAndServesNoLaterOne) {
  auto relay = Relay::New(store::MobileSettings{.terminals_view = true, .terminals_type = false});
  httpserver::Network net;
  httpserver::Server server(net, [&](http::ResponseWriter& w, http::Request& r) { relay->ServePhone(w, r, "dev"); });
  // Port 0 lets the system choose a free port; the clients take the real address from the listener
  // below.
  auto listener = httpserver::listenLoopback(net, "127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  // serve() blocks, so it has its own thread, which is joined once the shutdown has ended it.
  std::thread serving([&] { (void)server.serve(**listener); });
  const std::string addr = (*listener)->address();
  const json down = {{"event", "bridge"}, {"state", "down"}, {"typing", false}};
  // Gives a null value when no frame arrives within five seconds, so the comparison fails instead
  // of reading an empty result.
  auto first_frame = [](morvalix::testing::WsClient& c) {
    auto m = c.read(5s);
    return m ? json::parse(*m) : json();
  };

  // Two links are asked to close and never answer: their writers wait for
  // the phones, up to seconds.
  morvalix::testing::WsClient closing1(addr, "/"), closing2(addr, "/");
  ASSERT_TRUE(closing1.ok() && closing2.ok());
  // Waiting for the first frame makes sure that both links are registered before viewing is
  // switched off; a link still connecting could miss the request to close.
  EXPECT_EQ(first_frame(closing1), down);
  EXPECT_EQ(first_frame(closing2), down);
  relay->SetSettings({.terminals_view = false, .terminals_type = false});
  // Viewing goes back on because ServePhone refuses new links while it is off, and the idle link
  // below must be served.
  relay->SetSettings({.terminals_view = true, .terminals_type = false});
  // One idle link, its writer waiting for a message.
  morvalix::testing::WsClient idle(addr, "/");
  ASSERT_TRUE(idle.ok());
  EXPECT_EQ(first_frame(idle), down);

  const auto start = std::chrono::steady_clock::now();
  relay->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "closing waited out the links instead of cutting them";
  for (auto* c : {&closing1, &closing2, &idle}) {
    // Reads off whatever was still on its way. The loop also ends when nothing comes for two
    // seconds, so closed() is needed to tell a closed connection from a silent one.
    while (c->read(2s)) {
    }
    EXPECT_TRUE(c->closed());
  }
  morvalix::testing::WsClient later(addr, "/");
  EXPECT_FALSE(later.ok()) << "a link handed over after the close was served";

  // The relay goes first because ending its links needs a running network; the server is shut down
  // after it.
  relay.reset();
  server.shutdown(1s);
  serving.join();
}

}  // namespace
}  // namespace morvalix::mobile::termrelay
