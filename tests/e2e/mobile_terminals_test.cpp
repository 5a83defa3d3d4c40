// The desktop's terminals on a phone through the real server: a paired phone
// opens WebSocket links on the mobile listener with its login header and
// device token, the bridge client holds the desktop's event stream and posts
// the desktop's messages, and the mobile settings switch both on and off.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "re2/re2.h"
#include "tests/e2e/helpers.h"
#include "tests/support/http_client.h"
#include "tests/support/patience.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"
#include "tests/support/terminal_bridge.h"
#include "tests/support/websocket.h"

namespace morvalix::e2e {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::TerminalBridge;
using testing::WsClient;
constexpr const char* kLogin = "me@example.com";
// Matches a lower-case version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a
// or b. It has no capture group, so it can be placed inside a larger pattern without shifting that
// pattern's groups.
constexpr const char* kUUID = R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})";

// A phone's link and the desktop's bridge meet in the server: link() opens the phone's side,
// TerminalBridge the desktop's, and op() and next() read what came out at each end. Call pair()
// first, as the links need its token and the viewer names need its device id.
class MobileTerminals : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // Kept apart from SetUp so that a test can start the server a second time on the same directory.
  // The mobile address is read again because it belongs to the new process, while token and device
  // stay as they were.
  void start() {
    s = testing::start_server(MORVALIX_SERVER_BIN, dir, {{"MORVALIX_UPDATE_REQUIRED", "1"}});
    ASSERT_TRUE(RE2::PartialMatch(s.proc->stderr_text(), R"(mobile_addr=(\S+))", &mobile)) << s.proc->stderr_text();
  }

  testing::Response phone_call(const std::string& method, const std::string& target) {
    return testing::request(mobile, method, target,
                            {{"Tailscale-User-Login", kLogin}, {"Authorization", "Bearer " + token}});
  }

  // The phone asks, the desktop allows, the phone collects. Besides the token this keeps the
  // device id, because the server names each link to the bridge as the device id, a colon and the
  // link's number.
  void pair() {
    auto started = testing::request(mobile, "POST", "/m/v1/pair", {{"Tailscale-User-Login", kLogin}},
                                    R"({"device_name":"phone"})");
    ASSERT_EQ(started.status, 201) << started.body;
    const auto id = json::parse(started.body).at("id").get<std::string>();
    ASSERT_EQ(s.call("POST", "/v1/mobile/pairing/" + id + "/allow").status, 204);
    auto got = testing::request(mobile, "GET", "/m/v1/pair/" + id, {{"Tailscale-User-Login", kLogin}});
    ASSERT_EQ(got.status, 200) << got.body;
    token = json::parse(got.body).at("token").get<std::string>();
    device = json::parse(got.body).at("device_id").get<std::string>();
  }

  // Opens a new WebSocket on each call. A refused handshake doesn't throw: the caller sees ok()
  // false and can read the HTTP status and body. Links of the device are numbered in the order
  // they open, so the first is ":1" and the next ":2".
  std::unique_ptr<WsClient> link() {
    return std::make_unique<WsClient>(mobile, "/m/v1/terminals",
                                      testing::HeaderList{{"Tailscale-User-Login", kLogin},
                                                          {"Authorization", "Bearer " + token}});
  }

  // Gives null when no message came in time and a discarded value when the text is not JSON.
  // Neither equals an expected object, so both fail in the caller's comparison.
  static json next(WsClient& c, std::chrono::milliseconds wait = 10s) {
    auto m = c.read(wait);
    return m ? json::parse(*m, nullptr, false) : json();
  }

  // The frame that tells a phone whether a desktop bridge is connected and whether typing is
  // allowed. The typing flag follows the terminals_type setting, even while the bridge is down.
  static json bridge_event(const char* state, bool typing) {
    return json{{"event", "bridge"}, {"state", state}, {"typing", typing}};
  }

  // The n-th "op" the bridge saw, after checking it came from `viewer`.
  json op(TerminalBridge& b, std::size_t n) {
    // n counts from 1 over all operations the bridge has received, whichever link sent them. The
    // viewer is left for the caller to compare.
    auto e = b.next("op", n);
    EXPECT_EQ(e.name, "op") << "no operation " << n << " reached the bridge";
    return e.data;
  }

  // Sends both switches each time, because a body that lacks terminals_view is answered with 400.
  testing::Response put_settings(bool view, bool type) {
    return s.call("PUT", "/v1/settings/mobile", json{{"terminals_view", view}, {"terminals_type", type}}.dump());
  }

  testing::TempDir dir;
  testing::StartedServer s;
  std::string mobile, token, device;
};

TEST_F(MobileTerminals, TheBridgeStreamAndTheFirstFrame) {
  pair();
  auto early = link();
  ASSERT_TRUE(early->ok()) << early->status() << " " << early->body();
  // A link gets the bridge's state as its first frame without asking, also when no bridge has
  // connected yet.
  EXPECT_EQ(next(*early), bridge_event("down", false));

  // The stream is requested by hand here, so that the test can look at its exact bytes.
  testing::Conn raw(s.addr);
  raw.send("GET /v1/terminal-bridge HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + s.token + "\r\n\r\n");
  const std::string got = raw.read_until("\n\n", 10s) + raw.read_until("event: hello", 10s);
  EXPECT_NE(got.find("text/event-stream"), std::string::npos) << got.substr(0, 400);
  // In an event stream a line that begins with a colon is a comment, which clients skip. The
  // stream has to contain one padded with 2048 spaces.
  EXPECT_NE(got.find(":" + std::string(2048, ' ') + "\n\n"), std::string::npos);
  std::string id;
  // The backslash sequences stay unexpanded in the raw string and are read by RE2. The only group
  // encloses the UUID, so the match stores the bridge's id.
  const std::string hello = std::string(R"re(id: 0\nevent: hello\ndata: \{"bridge":"()re") + kUUID + R"re()"\}\n\n)re";
  EXPECT_TRUE(RE2::PartialMatch(got, hello, &id))
      << got.substr(got.size() > 300 ? got.size() - 300 : 0);
  EXPECT_EQ(next(*early), bridge_event("up", false)) << "a connecting bridge tells the open links";
  // A link opened while the bridge is connected starts with "up" and is not shown the earlier
  // "down".
  auto later = link();
  EXPECT_EQ(next(*later), bridge_event("up", false));

  // Only the desktop can be the bridge: its token on the API listener.
  EXPECT_EQ(testing::request(s.addr, "GET", "/v1/terminal-bridge").status, 401);
  EXPECT_EQ(testing::request(s.addr, "POST", "/v1/terminal-bridge/messages", {}, "{}").status, 401);
  // On the mobile listener the path doesn't exist: a paired phone with a valid token gets 404,
  // where the API listener answers a missing token with 401.
  EXPECT_EQ(phone_call("GET", "/v1/terminal-bridge").status, 404);
  raw.close();
  EXPECT_EQ(next(*early), bridge_event("down", false)) << "a bridge that goes is dropped";
}

TEST_F(MobileTerminals, OperationsAnswersAndTimeOuts) {
  pair();
  TerminalBridge bridge(s);
  ASSERT_FALSE(bridge.id().empty());
  auto p = link();
  EXPECT_EQ(next(*p), bridge_event("up", false));

  p->send(R"({"req":"1","op":"list","project_id":"p1","extra":"dropped"})");
  auto o = op(bridge, 1);
  const std::string id = o.value("req", "");
  EXPECT_TRUE(RE2::FullMatch(id, kUUID)) << o;
  // Three things change on the way to the bridge: the unknown field "extra" is dropped, the
  // phone's req "1" is replaced by a UUID, and the viewer is added. Two phones that both use "1"
  // therefore can't be confused.
  EXPECT_EQ(o, (json{{"op", "list"}, {"project_id", "p1"}, {"req", id}, {"viewer", device + ":1"}}));
  auto posted = bridge.post(json::array({{{"req", id}, {"ok", true}, {"result", {{"terminals", json::array()}}}}}));
  EXPECT_EQ(posted.status, 204) << posted.body;
  // The server puts the phone's own req back, so the phone sees "1" and not the UUID that the
  // bridge answered with.
  EXPECT_EQ(next(*p), json::parse(R"({"req":"1","ok":true,"result":{"terminals":[]}})"));

  p->send(R"({"req":"2","op":"attach","id":"t1"})");
  const std::string unanswered = op(bridge, 2).value("req", "");
  // Taken once the operation has reached the bridge, so the measured time is a little shorter than
  // the server's own wait. The timeout has to arrive between 9 s and 15 s after this point.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(next(*p, 15s), json::parse(R"({"req":"2","ok":false,"code":"timeout"})"));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 9s);
  // The bridge still gets 204 for an answer that nobody waits for any more, so one late answer
  // doesn't cost it the rest of a batch.
  EXPECT_EQ(bridge.post(json::array({{{"req", unanswered}, {"ok", true}, {"result", json::object()}}})).status, 204);
  EXPECT_FALSE(p->read(500ms)) << "a late answer is ignored";

  // A second link of the device gets the next number; the bridge hears
  // which one ended.
  {
    auto second = link();
    EXPECT_EQ(next(*second), bridge_event("up", false));
    second->send(R"({"req":"x","op":"list"})");
    // The index is 3 because the bridge counts the operations of both links together: two came
    // from the first link and this is the first from the second.
    EXPECT_EQ(op(bridge, 3).value("viewer", ""), device + ":2");
  }
  // The second link was closed by leaving its scope. The first one is still open, so a notice
  // naming ":1" would be wrong.
  auto closed = bridge.next("viewer_closed");
  EXPECT_EQ(closed.data, json({{"viewer", device + ":2"}}));
}

TEST_F(MobileTerminals, ASecondBridgeReplacesTheFirst) {
  pair();
  auto first = std::make_unique<TerminalBridge>(s);
  const std::string first_id = first->id();
  ASSERT_FALSE(first_id.empty());
  auto p = link();
  EXPECT_EQ(next(*p), bridge_event("up", false));
  p->send(R"({"req":"a","op":"list"})");
  // Waits until the first bridge holds the operation. Without this the second bridge could connect
  // before the request is pending, and there would be nothing to fail with bridge_offline.
  op(*first, 1);

  TerminalBridge second(s);
  ASSERT_FALSE(second.id().empty());
  EXPECT_NE(second.id(), first_id);
  // The order is checked: the pending request fails first, then the phone hears "down" for the old
  // bridge and "up" for the new one, instead of a silent exchange.
  EXPECT_EQ(next(*p), json::parse(R"({"req":"a","ok":false,"code":"bridge_offline"})"));
  EXPECT_EQ(next(*p), bridge_event("down", false));
  EXPECT_EQ(next(*p), bridge_event("up", false));
  EXPECT_TRUE(first->ended()) << "the replaced stream ends";
  // Even an empty batch from the replaced bridge is refused, while the same empty batch from the
  // current one gets 204. What decides is the bridge that posts, not the content.
  auto stale = first->post(json::array());
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(json::parse(stale.body), json({{"code", "bridge_stale"}}));
  EXPECT_EQ(second.post(json::array()).status, 204);
}

TEST_F(MobileTerminals, BatchesAreDeliveredWholeOrNotAtAll) {
  pair();
  TerminalBridge bridge(s);
  const std::string bid = bridge.id();
  auto p = link();
  EXPECT_EQ(next(*p), bridge_event("up", false));
  p->send(R"({"req":"1","op":"list"})");
  const std::string id = op(bridge, 1).value("req", "");
  // A valid answer to the pending operation. It stands first in the refused batches that have a
  // message list, so a server that delivered messages one by one would let it reach the phone
  // before meeting the bad one.
  const json answer = {{"req", id}, {"ok", true}, {"result", {{"terminals", json::array()}}}};

  struct Case {
    const char* name;
    std::string body;
  };
  // Each body is wrong in one way. The "second value" case is a well-formed object followed by "
  // {}", which must be refused too, and not read up to the end of the first value.
  const Case refused[] = {
      {"result a list", json{{"bridge", bid}, {"messages", {answer, {{"req", id}, {"ok", true}, {"result", json::array()}}}}}.dump()},
      {"failure without code", json{{"bridge", bid}, {"messages", {answer, {{"req", id}, {"ok", false}}}}}.dump()},
      {"viewer not a string", json{{"bridge", bid}, {"messages", {answer, {{"event", "output"}, {"viewer", 1}}}}}.dump()},
      {"unknown event", json{{"bridge", bid}, {"messages", {answer, {{"event", "reboot"}}}}}.dump()},
      {"second value", json{{"bridge", bid}, {"messages", {answer}}}.dump() + " {}"},
      {"no messages", json{{"bridge", bid}}.dump()},
      {"null messages", json{{"bridge", bid}, {"messages", nullptr}}.dump()},
      {"not json", "{"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // Sent exactly as written, so each case has to carry the bridge's id itself.
    auto r = bridge.post_raw(c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(json::parse(r.body, nullptr, false), json({{"code", "bad_request"}}));
  }
  EXPECT_FALSE(p->read(300ms)) << "nothing of a refused batch reached the phone";
  // The padding alone is 4 << 20 = 4194304 bytes, so the body is larger than 4 MiB although its
  // message list is present and empty.
  auto oversized = bridge.post_raw(json{{"bridge", bid}, {"messages", json::array()}, {"pad", std::string(4 << 20, ' ')}}.dump());
  EXPECT_EQ(oversized.status, 400);

  // The answer still finds its operation pending.
  ASSERT_EQ(bridge.post(json::array({answer,
                                     {{"event", "changed"}, {"terminals", {1, 2}}},
                                     {{"event", "output"}, {"viewer", device + ":1"}, {"id", "t1"}, {"data", "hi\u001b[0m"}},
                                     {{"event", "output"}, {"viewer", device + ":99"}, {"data", "nobody"}}}))
                .status,
            204);
  EXPECT_EQ(next(*p), json::parse(R"({"req":"1","ok":true,"result":{"terminals":[]}})"));
  // Compared as text: the phone is told only that something changed, and the terminals that the
  // bridge listed are not passed on.
  EXPECT_EQ(p->read(5s).value_or(""), R"({"event":"changed"})");
  // The viewer is used to find the link and is then removed. The message for ":99", which no link
  // has, is dropped without failing the batch, and the escape character in the data arrives
  // unchanged.
  EXPECT_EQ(next(*p), json({{"event", "output"}, {"id", "t1"}, {"data", "hi\u001b[0m"}}));
  EXPECT_EQ(bridge.post(json::array()).status, 204);

  // The bridge reports that this viewer can't keep up. The server closes the link with 4408 and no
  // further message, then confirms to the bridge with viewer_closed.
  EXPECT_EQ(bridge.post(json::array({{{"event", "overflow"}, {"viewer", device + ":1"}}})).status, 204);
  EXPECT_FALSE(p->read(5s));
  EXPECT_TRUE(p->closed());
  EXPECT_EQ(p->close_code(), 4408);
  EXPECT_EQ(bridge.next("viewer_closed").data, json({{"viewer", device + ":1"}}));
}

// A WebSocket opened by hand, for frames the test client does not send.
struct RawLink {
  testing::Conn conn;
  std::string got;
  // Sends the upgrade request but doesn't read the reply. The caller has to read up to the blank
  // line before it sends frames, so that the reply isn't taken for frame data.
  RawLink(const std::string& addr, const std::string& token) : conn(addr) {
    conn.send("GET /m/v1/terminals HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Tailscale-User-Login: " + std::string(kLogin) + "\r\nAuthorization: Bearer " + token + "\r\n\r\n");
  }
  // Builds one unfragmented client frame. The payload may be at most 125 bytes, because 126 and
  // 127 in the length field announce a longer length that is not written here.
  void send_frame(unsigned char opcode, const std::string& payload) {
    std::string f;
    // 0x80 marks the final fragment here and, in the next byte, that the payload is masked, which
    // the protocol demands of clients. Opcode 2 with three bytes gives 82 83, then the mask 01 02
    // 03 04.
    f += static_cast<char>(0x80 | opcode);
    f += static_cast<char>(0x80 | payload.size());  // short payloads only
    const unsigned char mask[4] = {1, 2, 3, 4};
    f.append(reinterpret_cast<const char*>(mask), 4);
    // The four mask bytes repeat over the payload. The bytes 01 02 03 used below become 00 00 00
    // on the wire and are restored by the server with the same operation.
    for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    conn.send(f);
  }
};

TEST_F(MobileTerminals, PhoneFramesAreChecked) {
  pair();
  TerminalBridge bridge(s);
  ASSERT_FALSE(bridge.id().empty());
  auto p = link();
  EXPECT_EQ(next(*p), bridge_event("up", false));
  // The req is too long to be accepted, yet the refusal repeats it in full so that the phone can
  // tell which request failed. A req that is no string comes back as "".
  const std::string long_req(65, 'r');
  struct Case {
    std::string frame;
    json answer;  // null: forwarded to the bridge
  };
  // The width is tested on its edges: 0 and 1001 columns are refused and 1000 is forwarded. Typing
  // is off here, yet the oversized input and the spawn with an unknown field get bad_request, so
  // the shape is checked before the switch. The well-formed kill is what gets terminals_type_off,
  // while attach needs no typing and passes.
  const Case cases[] = {
      {R"({"req":"f","op":"fit","id":"t","cols":0,"rows":24})", {{"req", "f"}, {"ok", false}, {"code", "term_size_invalid"}}},
      {R"({"req":"f","op":"fit","id":"t","cols":1000,"rows":24})", nullptr},
      {R"({"req":"f","op":"fit","id":"t","cols":1001,"rows":24})", {{"req", "f"}, {"ok", false}, {"code", "term_size_invalid"}}},
      {R"({"req":")" + long_req + R"(","op":"list"})", {{"req", long_req}, {"ok", false}, {"code", "bad_request"}}},
      {R"({"req":12,"op":"list"})", {{"req", ""}, {"ok", false}, {"code", "bad_request"}}},
      {R"({"req":"i","op":"input","id":"t","data":")" + std::string(16385, 'x') + "\"}",
       {{"req", "i"}, {"ok", false}, {"code", "bad_request"}}},
      {R"({"req":"s","op":"spawn","project_id":"p","launch":{"type":"cli","cli":"claude","model":"x"}})",
       {{"req", "s"}, {"ok", false}, {"code", "bad_request"}}},
      {R"({"req":"k","op":"kill","id":"t"})", {{"req", "k"}, {"ok", false}, {"code", "terminals_type_off"}}},
      {R"({"req":"a","op":"attach","id":"t"})", nullptr},
  };
  // Counts the frames that reached the bridge, to know the index of the next operation. The table
  // forwards two, so the raw link's request below is the third.
  std::size_t forwarded = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame.substr(0, 100));
    p->send(c.frame);
    if (c.answer.is_null()) {
      EXPECT_EQ(op(bridge, ++forwarded).value("viewer", ""), device + ":1");
    } else {
      EXPECT_EQ(next(*p), c.answer);
    }
  }

  RawLink raw(mobile, token);
  const std::string head = raw.conn.read_until("\r\n\r\n", 10s);
  ASSERT_NE(head.find(" 101 "), std::string::npos) << head;
  // Opcode 2 is a binary frame. It is answered with an empty req, since none can be read from it,
  // and the text frame after it shows that the link was kept.
  raw.send_frame(0x2, "\x01\x02\x03");
  const std::string after = raw.conn.read_until("bad_request", 10s);
  EXPECT_NE(after.find(R"({"req":"","ok":false,"code":"bad_request"})"), std::string::npos) << after;
  raw.send_frame(0x1, R"({"req":"b","op":"list"})");
  EXPECT_EQ(op(bridge, forwarded + 1).value("viewer", ""), device + ":2") << "the link stays open after a binary frame";
}

TEST_F(MobileTerminals, SettingsSwitchTypingAndViewing) {
  pair();
  auto got = s.call("GET", "/v1/settings/mobile");
  ASSERT_EQ(got.status, 200) << got.body;
  // The state of a server whose settings were never changed: phones may look at terminals but not
  // type.
  EXPECT_EQ(json::parse(got.body), json({{"terminals_view", true}, {"terminals_type", false}}));
  EXPECT_EQ(s.call("PUT", "/v1/settings/mobile", R"({"terminals_type":true})").status, 400);
  // A number doesn't pass for a boolean, and a refused body leaves both switches as they were, as
  // the links below still begin with typing false.
  EXPECT_EQ(s.call("PUT", "/v1/settings/mobile", R"({"terminals_view":1,"terminals_type":true})").status, 400);
  EXPECT_EQ(phone_call("GET", "/v1/settings/mobile").status, 404) << "phones cannot change their own switches";

  TerminalBridge bridge(s);
  ASSERT_FALSE(bridge.id().empty());
  auto a = link();
  auto b = link();
  EXPECT_EQ(next(*a), bridge_event("up", false));
  EXPECT_EQ(next(*b), bridge_event("up", false));

  auto put = put_settings(true, true);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(json::parse(put.body), json({{"terminals_view", true}, {"terminals_type", true}}));
  // Open links hear of the change at once, without a request or a reconnect, and each of them is
  // told.
  EXPECT_EQ(next(*a), bridge_event("up", true));
  EXPECT_EQ(next(*b), bridge_event("up", true));
  a->send(R"({"req":"k","op":"kill","id":"t"})");
  EXPECT_EQ(op(bridge, 1).value("op", ""), "kill");

  ASSERT_EQ(put_settings(false, true).status, 200);
  // Turning viewing off ends the links that are already open, with code 4403. New ones are refused
  // before the upgrade, with an HTTP 403 and a JSON code.
  EXPECT_FALSE(a->read(5s));
  EXPECT_EQ(a->close_code(), 4403);
  EXPECT_FALSE(b->read(5s));
  EXPECT_EQ(b->close_code(), 4403);
  auto refused = link();
  EXPECT_FALSE(refused->ok());
  EXPECT_EQ(refused->status(), 403);
  EXPECT_EQ(json::parse(refused->body(), nullptr, false), json({{"code", "terminals_view_off"}}));
  // Typing stays stored as true while viewing is off. The two switches are kept separately, so
  // turning viewing back on doesn't lose the other choice.
  EXPECT_EQ(json::parse(s.call("GET", "/v1/settings/mobile").body),
            json({{"terminals_view", false}, {"terminals_type", true}}));

  // The stored switches are the relay's at the next start.
  ASSERT_EQ(put_settings(true, true).status, 200);
  // The old process is released before the new one starts, since both use the same directory.
  s.proc.reset();
  start();
  auto again = link();
  // The bridge was lost with the old server, hence "down". The typing flag shows that the setting
  // was read back, and the accepted link shows that the pairing outlived the restart too.
  EXPECT_EQ(next(*again), bridge_event("down", true));
}

TEST_F(MobileTerminals, ASlowPhoneIsCutWhileTheOthersKeepReceiving) {
  pair();
  TerminalBridge bridge(s);
  ASSERT_FALSE(bridge.id().empty());
  // The order decides the names used below: the slow link is ":1" and the fast one ":2".
  auto slow = link();
  auto fast = link();
  EXPECT_EQ(next(*slow), bridge_event("up", false));

  // These are changed by the thread that reads the fast link and looked at by the test's thread,
  // so the counter and the flag are atomic and the list is guarded by the mutex.
  std::atomic<int> outputs{0};
  std::atomic<bool> ended{false};
  std::mutex mu;
  std::vector<std::string> others;
  // The reading thread must start before any read of the test thread.
  fast->serve(
      [&](std::string m) {
        // Output is only counted. Other messages are kept, to show later that the fast link got
        // nothing else but its first bridge frame.
        if (m.find(R"("event":"output")") != std::string::npos) {
          ++outputs;
          return;
        }
        std::lock_guard lock(mu);
        others.push_back(std::move(m));
      },
      [&] { ended = true; });
  // Enough output to fill both sockets' buffers and the slow link's queue.
  const std::string chunk(64 << 10, 'o');
  // Each batch has 8 messages of 64 KiB for each link, 512 KiB per link and about 1 MiB per post.
  // Over 40 batches that makes 320 messages, or 20 MiB, for each link.
  constexpr int kBatches = 40, kPerBatch = 16;
  for (int i = 0; i < kBatches; ++i) {
    json messages = json::array();
    for (int j = 0; j < kPerBatch / 2; ++j) {
      messages.push_back({{"event", "output"}, {"viewer", device + ":1"}, {"data", chunk}});
      messages.push_back({{"event", "output"}, {"viewer", device + ":2"}, {"data", chunk}});
    }
    // The post is accepted also after the slow link has fallen behind or been cut, so one bad
    // reader doesn't hold up the bridge.
    ASSERT_EQ(bridge.post(messages).status, 204);
    // The fast phone keeps up; its queue never holds a whole megabyte.
    const auto until = std::chrono::steady_clock::now() + testing::patient(20s);
    while (outputs < (i + 1) * kPerBatch / 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    // After batch 0 the fast link must have 8 messages, after batch 1 it must have 16. If it falls
    // short in time the loop stops, and the comparison below reports how many came.
    if (outputs < (i + 1) * kPerBatch / 2) break;
  }
  EXPECT_EQ(outputs.load(), kBatches * kPerBatch / 2);
  EXPECT_FALSE(ended.load());
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(json::parse(others[0]), bridge_event("up", false));
  }

  // The slow phone reads again: what was written before the cut, then the
  // close.
  int read = 0;
  while (slow->read(5s)) ++read;
  EXPECT_TRUE(slow->closed());
  // The cut's close frame waits behind the writes the phone never took; on a
  // machine slow enough that the link's 10 s write watch ends it first, the
  // socket closes without one. Which cut came is the relay's unit tests'.
  if (slow->close_code() != 0) {
    EXPECT_EQ(slow->close_code(), 4408);
  }
  // Fewer than the 320 sent: the slow link was cut with output outstanding, and did not simply
  // receive everything late.
  EXPECT_LT(read, kBatches * kPerBatch / 2);
  EXPECT_FALSE(ended.load());
}

// A connected TCP socket whose receive buffer is set small before the
// handshake, so that a reader that stops reading holds little.
int small_socket(const std::string& addr, int rcvbuf) {
  const auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the kernel holds between a writer and such a reader that reads
// nothing: both sockets' buffers on this machine, found by filling a pair.
std::size_t loopback_hold(int rcvbuf) {
  // The address starts with port 0, so the kernel picks a free one and getsockname reads it back.
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(lfd, 1);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  char host[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &sa.sin_addr, host, sizeof host);
  // The connection is made before accept is called. That works on one thread because the kernel
  // completes it into the listening socket's backlog.
  const int reader = small_socket(std::string(host) + ":" + std::to_string(ntohs(sa.sin_port)), rcvbuf);
  const int writer = ::accept(lfd, nullptr, nullptr);
  const std::string chunk(16 << 10, 'x');
  std::size_t held = 0;
  // Sends without blocking and adds up what the kernel takes. One refusal doesn't prove that the
  // buffers are full, as data may still be moving to the reader, so it takes 20 in a row, 5 ms
  // apart, and any progress starts the count again.
  for (int idle = 0; idle < 20;) {
    const ssize_t n = ::send(writer, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      held += static_cast<std::size_t>(n);
      idle = 0;
    } else {
      ++idle;
      std::this_thread::sleep_for(5ms);
    }
  }
  ::close(writer);
  ::close(reader);
  ::close(lfd);
  return held;
}

TEST_F(MobileTerminals, ABridgeThatStopsReadingIsCutAfterTenSeconds) {
  pair();
  // Typing has to be on, because input operations are what fill the stream, and with it off they
  // would not be forwarded.
  ASSERT_EQ(put_settings(true, true).status, 200);
  constexpr int kRcvBuf = 4096;
  // The same buffer size is used here and in the measurement below, so that the measured amount
  // applies to this connection.
  const int fd = small_socket(s.addr, kRcvBuf);
  ASSERT_GE(fd, 0);
  const std::string get = "GET /v1/terminal-bridge HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + s.token + "\r\n\r\n";
  ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  std::string got;
  char buf[512];
  const auto until = std::chrono::steady_clock::now() + testing::patient(10s);
  // Reads until the hello has arrived, which shows that the server has taken this connection as
  // the bridge. After this loop the socket is never read again.
  while (got.find("event: hello") == std::string::npos && std::chrono::steady_clock::now() < until) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_NE(got.find("event: hello"), std::string::npos) << got.substr(0, 300);
  auto p = link();
  ASSERT_TRUE(p->ok());
  EXPECT_EQ(next(*p), bridge_event("up", true));

  // From here the desktop reads nothing. Typed input reaches it as
  // operations until the sockets are full and a write waits; the bridge's
  // queue stays well below its limit meanwhile, so only the write's
  // deadline can end the stream.
  const std::size_t target = loopback_hold(kRcvBuf) + (384u << 10);
  const std::string data(16 << 10, 'k');
  std::size_t pushed = 0;
  for (int i = 0; pushed < target; ++i) {
    p->send(json{{"req", std::to_string(i)}, {"op", "input"}, {"id", "t"}, {"data", data}}.dump());
    // The 200 is an allowance for the JSON around the data, so each round counts 16384 + 200 =
    // 16584 bytes. The sum is an estimate of what goes to the bridge, which is why the target has
    // 384 KiB to spare.
    pushed += data.size() + 200;
    // A short pause after every 16 messages, about 256 KiB, gives the server time to pass them on
    // before more arrive.
    if (i % 16 == 15) std::this_thread::sleep_for(30ms);
  }
  const auto stalled = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::duration> down;
  while (!down && std::chrono::steady_clock::now() - stalled < 40s) {
    auto m = p->read(1s);
    if (!m) continue;
    // Other frames, such as answers to the unanswered input operations, are read and skipped until
    // the "down" event appears.
    if (json::parse(*m, nullptr, false) == bridge_event("down", true)) down = std::chrono::steady_clock::now() - stalled;
  }
  ::close(fd);
  ASSERT_TRUE(down) << "the stalled bridge was never cut";
  // The time is measured from the last push, but the write may have begun to wait before that, so
  // less than 10 s is allowed for. The upper bound leaves some seconds for the event to reach the
  // phone.
  EXPECT_GE(*down, 7s) << "the bridge was dropped before its write had waited";
  EXPECT_LE(*down, 14s) << "the bridge's write waited past its 10 s deadline";
}

TEST_F(MobileTerminals, TheAttentionList) {
  pair();
  TerminalBridge bridge(s);
  ASSERT_FALSE(bridge.id().empty());
  // Builds the list from pairs of id and start time, with the other fields filled in alike, so
  // that a test states only what it varies.
  auto items = [](std::vector<std::pair<std::string, std::string>> list) {
    json out = json::array();
    for (const auto& [id, since] : list) {
      out.push_back({{"id", id}, {"project_id", "p1"}, {"name", "term " + id}, {"cli", "claude"}, {"state", "idle"},
                     {"since", since}});
    }
    return out;
  };
  // Returns the ids in the order the server gave them, so that comparisons check the sorting along
  // with the content.
  auto read = [&] {
    auto r = phone_call("GET", "/m/v1/terminals/attention");
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> ids;
    const auto body = json::parse(r.body);
    for (const auto& t : body.at("terminals")) ids.push_back(t.at("id"));
    return ids;
  };
  EXPECT_TRUE(read().empty());
  ASSERT_EQ(bridge.post(json::array({{{"event", "attention"},
                                      {"items", items({{"a", "2026-12-30T05:00:00Z"},
                                                       {"b", "2026-12-30T07:00:00+01:00"},
                                                       {"c", "2026-12-30T06:30:00.5Z"}})}}}))
                .status,
            204);
  // Newest first, by the moment and not by the text: b's 07:00 at +01:00 is 06:00 in UTC, which
  // puts it behind c at 06:30:00.5. Sorted as strings, b would come first.
  EXPECT_EQ(read(), (std::vector<std::string>{"c", "b", "a"}));
  auto r = phone_call("GET", "/m/v1/terminals/attention");
  // Times are handed out in UTC whatever offset they came with, so b's 07:00:00+01:00 is read back
  // as 06:00:00Z.
  EXPECT_EQ(json::parse(r.body)["terminals"][1],
            json({{"id", "b"}, {"project_id", "p1"}, {"name", "term b"}, {"cli", "claude"}, {"state", "idle"},
                  {"since", "2026-12-30T06:00:00Z"}}));

  // The first entry is valid and the second has a time that can't be parsed. One bad entry refuses
  // the whole list, so d must not appear.
  json bad = items({{"d", "2026-12-30T05:00:00Z"}, {"e", "yesterday"}});
  EXPECT_EQ(bridge.post(json::array({{{"event", "attention"}, {"items", bad}}})).status, 400);
  EXPECT_EQ(read(), (std::vector<std::string>{"c", "b", "a"})) << "a refused list keeps the old one";

  ASSERT_EQ(put_settings(false, false).status, 200);
  EXPECT_TRUE(read().empty()) << "viewing off hides the list";
  ASSERT_EQ(put_settings(true, false).status, 200);
  // The three entries return without another post: switching viewing off hides the list and
  // doesn't delete it.
  EXPECT_EQ(read().size(), 3u);

  bridge.close();
  // The server notices the closed stream some time after close() returns, so the list is polled
  // until it is empty or the time is up.
  const auto until = std::chrono::steady_clock::now() + testing::patient(10s);
  while (!read().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(read().empty()) << "the list empties when the bridge drops";
}

}  // namespace
}  // namespace morvalix::e2e
