#include "tessdrive/src/app/rpc_server.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tessdrive/src/app/methods.h"

namespace morvalix::tessdrive::app {
namespace {

using nlohmann::json;

// A file in memory, for what the server writes to its output and its
// diagnostics.
struct MemFile {
  MemFile() : fd(::memfd_create("rpc-server-test", 0)) {}
  ~MemFile() { ::close(fd); }
  std::string text() const {
    std::string out;
    char buf[65536];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    const std::string t = text();
    for (std::size_t start = 0, lf; (lf = t.find('\n', start)) != std::string::npos; start = lf + 1) {
      out.push_back(t.substr(start, lf - start));
    }
    return out;
  }
  int fd;
};

constexpr const char* kLaneA = "11111111-2222-3333-4444-555555555555";
constexpr const char* kLaneB = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";

// The server on a loop the test steps, with methods that wait until the test
// lets them go: "hold" (serial) and "peek" (not serial) wait; "quick" answers
// at once; the others fail in their own way.
class RPCServerTest : public ::testing::Test {
 protected:
  RPCServerTest() : output_(out_.fd), server_(io_, table(), output_, err_.fd) {}

  ~RPCServerTest() override {
    release_all();
    io_.stop();
  }

  MethodTable table() {
    auto waiting = [this](core::Parameters params) -> asio::awaitable<core::RPCResult<json>> {
      const int n = params.values.value("n", 0);
      started_.push_back(n);
      answers_at_start_[n] = out_.lines().size();
      asio::steady_timer gate(io_, std::chrono::steady_clock::time_point::max());
      gates_[n] = &gate;
      co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
      gates_.erase(n);
      co_return json{{"n", n}};
    };
    MethodTable t;
    t["hold"] = {.serial = true, .run = waiting};
    t["peek"] = {.serial = false, .run = waiting};
    t["quick"] = {.serial = true, .run = [](core::Parameters) -> asio::awaitable<core::RPCResult<json>> {
                    co_return json("a/b");
                  }};
    t["throws"] = {.serial = false, .run = [](core::Parameters) -> asio::awaitable<core::RPCResult<json>> {
                     throw std::runtime_error("simulator went away");
                     co_return json();
                   }};
    t["refuses"] = {.serial = false, .run = [](core::Parameters) -> asio::awaitable<core::RPCResult<json>> {
                      co_return core::refuse(core::HelperCode::deviceNotFound);
                    }};
    t["nan"] = {.serial = false, .run = [](core::Parameters) -> asio::awaitable<core::RPCResult<json>> {
                  co_return json{{"value", std::nan("")}};
                }};
    return t;
  }

  void step() {
    while (io_.poll() > 0) {
    }
  }
  void submit(const json& request) {
    server_.submit(request.dump());
    step();
  }
  void call(const std::string& method, const json& id, const json& params = json::object()) {
    submit({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
  }
  void notify(const std::string& method, const json& params = json::object()) {
    submit({{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
  }
  void release(int n) {
    ASSERT_TRUE(gates_.contains(n)) << "request " << n << " is not waiting";
    gates_[n]->cancel();
    step();
  }
  void release_all() {
    step();
    while (!gates_.empty()) {
      gates_.begin()->second->cancel();
      step();
    }
  }
  std::vector<json> answers() const {
    std::vector<json> out;
    for (const auto& line : out_.lines()) out.push_back(json::parse(line));
    return out;
  }
  static json error(int code, const char* message, const json& id) {
    return {{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}};
  }
  static json result(const json& value, const json& id) { return {{"id", id}, {"jsonrpc", "2.0"}, {"result", value}}; }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  MemFile out_;
  MemFile err_;
  Output output_;
  std::vector<int> started_;
  std::map<int, std::size_t> answers_at_start_;
  std::map<int, asio::steady_timer*> gates_;
  RPCServer server_;
};

TEST_F(RPCServerTest, AFullServerRefusesAfterTheMethodLookup) {
  for (int n = 1; n <= 128; ++n) call("hold", n, {{"udid", kLaneA}, {"n", n}});
  EXPECT_EQ(server_.in_flight(), 128u);
  EXPECT_EQ(started_, std::vector<int>{1});  // the rest queue behind the first
  EXPECT_TRUE(out_.text().empty());

  call("quick", "busy");
  notify("quick");
  call("nosuch", "unknown");
  notify("nosuch");
  EXPECT_EQ(answers(), (std::vector<json>{error(-32010, "helper_busy", "busy"),
                                          error(-32601, "method_not_found", "unknown")}));
  EXPECT_EQ(server_.in_flight(), 128u);

  release_all();
  EXPECT_EQ(server_.in_flight(), 0u);
  std::vector<int> order(128);
  for (int n = 1; n <= 128; ++n) order[n - 1] = n;
  EXPECT_EQ(started_, order);
  EXPECT_EQ(answers().size(), 2u + 128u);
}

TEST_F(RPCServerTest, ALaneRunsItsSerialRequestsOneAfterAnother) {
  call("hold", 1, {{"udid", kLaneA}, {"n", 1}});
  call("hold", 2, {{"udid", std::string(kLaneA)}, {"n", 2}});
  // The same lane written in lower case.
  call("hold", 3, {{"udid", "11111111-2222-3333-4444-555555555555"}, {"n", 3}});
  call("hold", 4, {{"udid", kLaneB}, {"n", 4}});
  call("peek", 5, {{"udid", kLaneA}, {"n", 5}});
  // Other lanes and methods that are not serial are not held back.
  EXPECT_EQ(started_, (std::vector<int>{1, 4, 5}));

  release(5);
  release(4);
  EXPECT_EQ(started_, (std::vector<int>{1, 4, 5}));
  release(1);
  EXPECT_EQ(started_, (std::vector<int>{1, 4, 5, 2}));
  // Started only once its predecessor's answer was out.
  EXPECT_EQ(answers().back(), result({{"n", 1}}, 1));
  EXPECT_EQ(answers_at_start_[2], 3u);
  release(2);
  EXPECT_EQ(answers_at_start_[3], 4u);
  release(3);
  std::vector<json> ids;
  for (const auto& a : answers()) ids.push_back(a["id"]);
  EXPECT_EQ(ids, (std::vector<json>{5, 4, 1, 2, 3}));
}

TEST_F(RPCServerTest, ARequestWithoutAValidUdidJoinsTheControlLane) {
  call("hold", 1, {{"udid", "not-a-udid"}, {"n", 1}});
  call("hold", 2, {{"n", 2}});
  call("hold", 3, {{"udid", kLaneA}, {"n", 3}});
  EXPECT_EQ(started_, (std::vector<int>{1, 3}));
  release(1);
  EXPECT_EQ(started_, (std::vector<int>{1, 3, 2}));
}

TEST_F(RPCServerTest, Failures) {
  struct Case {
    const char* name;
    std::string method;
    bool with_id;
    std::vector<json> want;
    std::string diagnostics;
  };
  const Case cases[] = {
      {"a throwing handler", "throws", true, {error(-32009, "operation_failed", 7)},
       "simulator went away\noperation_failed\n"},
      {"a helper failure", "refuses", true, {error(-32000, "device_not_found", 7)}, "device_not_found\n"},
      {"a result without a JSON form", "nan", true, {error(-32603, "internal_error", 7)}, "internal_error\n"},
      {"a failure without an id", "refuses", false, {}, "device_not_found\n"},
      {"a throw without an id", "throws", false, {}, "simulator went away\noperation_failed\n"},
      {"a result without an id is dropped", "nan", false, {}, ""},
      {"a slash in a result", "quick", true, {result("a/b", 7)}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::ftruncate(out_.fd, 0), 0);
    ASSERT_EQ(::ftruncate(err_.fd, 0), 0);
    ::lseek(out_.fd, 0, SEEK_SET);
    ::lseek(err_.fd, 0, SEEK_SET);
    if (c.with_id) {
      call(c.method, 7);
    } else {
      notify(c.method);
    }
    EXPECT_EQ(answers(), c.want);
    EXPECT_EQ(err_.text(), c.diagnostics);
    EXPECT_EQ(server_.in_flight(), 0u);
  }
  ::lseek(out_.fd, 0, SEEK_SET);
  ASSERT_EQ(::ftruncate(out_.fd, 0), 0);
  call("quick", 8);
  EXPECT_EQ(out_.text(), "{\"id\":8,\"jsonrpc\":\"2.0\",\"result\":\"a\\/b\"}\n");
}

TEST_F(RPCServerTest, MalformedLinesAreAnsweredAtOnce) {
  call("hold", 1, {{"n", 1}});
  server_.submit("");
  server_.submit("{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"method\":\"hold\",\"params\":[]}");
  server_.submit("{\"jsonrpc\":\"2.0\",\"method\":\"hold\",\"params\":[]}");
  step();
  EXPECT_EQ(answers(), (std::vector<json>{error(-32700, "parse_error", nullptr),
                                          error(-32602, "invalid_params", "a")}));
  release(1);
  EXPECT_EQ(answers().back(), result({{"n", 1}}, 1));
}

TEST_F(RPCServerTest, DrainWaitsForEveryRequestInFlight) {
  call("hold", 1, {{"n", 1}});
  call("peek", 2, {{"n", 2}});
  bool drained = false;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        co_await server_.drain();
        drained = true;
      },
      asio::detached);
  step();
  release(2);
  EXPECT_FALSE(drained);
  release(1);
  EXPECT_TRUE(drained);
}

// The lines of one read reach the server together, as the input reader
// posts them. The answers of the requests they start leave in one write,
// and each request stays in flight, and holds its lane, until its answer
// has been written; an error for a bad line is written at once. The output
// is a sequenced-packet socket, so each write(2) reads back as one packet.
TEST(RPCServerWrites, AnswersOfOneTurnLeaveInOneWrite) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds), 0);
  std::vector<std::string> packets;
  auto receive = [&] {
    char buf[65536];
    for (ssize_t n; (n = ::recv(fds[0], buf, sizeof buf, 0)) > 0;) packets.emplace_back(buf, static_cast<std::size_t>(n));
  };
  struct Seen {
    std::size_t packets;
    std::size_t in_flight;
  };
  std::map<int, Seen> seen;
  asio::io_context io;
  MemFile err;
  Output output(fds[1]);
  RPCServer* server = nullptr;
  auto look = [&](core::Parameters params) -> asio::awaitable<core::RPCResult<json>> {
    const int n = params.values.value("n", 0);
    receive();
    seen[n] = {packets.size(), server->in_flight()};
    co_return json{{"n", n}};
  };
  MethodTable table;
  table["look"] = {.serial = false, .run = look};
  table["step"] = {.serial = true, .run = look};
  RPCServer rpc(io, with_hello(std::move(table)), output, err.fd);
  server = &rpc;

  auto line = [](const char* method, const json& id, int n, const char* udid = nullptr) {
    json request{{"jsonrpc", "2.0"}, {"method", method}, {"params", {{"n", n}}}};
    if (!id.is_discarded()) request["id"] = id;
    if (udid) request["params"]["udid"] = udid;
    return request.dump();
  };
  const json no_id = json::value_t::discarded;
  rpc.submit(line("look", 1, 1));
  rpc.submit(line("look", 2, 2));
  rpc.submit(line("step", 3, 3, kLaneA));
  rpc.submit(line("step", 4, 4, kLaneA));
  rpc.submit(line("nosuch", 6, 6));
  rpc.submit(line("look", no_id, 5));
  rpc.submit(R"({"jsonrpc":"2.0","id":"h/1","method":"hello"})");
  rpc.submit(R"({"jsonrpc":"2.0","id":"h2","method":"hello","params":{"x":1}})");
  EXPECT_EQ(rpc.in_flight(), 7u);
  while (io.poll() > 0) {
  }
  receive();
  ::close(fds[0]);
  ::close(fds[1]);

  auto answer = [](const json& id, int n) { return R"({"id":)" + id.dump() + R"(,"jsonrpc":"2.0","result":{"n":)" +
                                                   std::to_string(n) + "}}\n"; };
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0],
            "{\"error\":{\"code\":-32601,\"message\":\"method_not_found\"},\"id\":6,\"jsonrpc\":\"2.0\"}\n");
  // The first turn's answers, in the order their requests ran; 4 waited.
  ASSERT_TRUE(packets[1].starts_with(answer(1, 1) + answer(2, 2) + answer(3, 3) +
                                     "{\"id\":\"h\\/1\",\"jsonrpc\":\"2.0\",\"result\":{\"capabilities\":"))
      << packets[1];
  EXPECT_TRUE(packets[1].ends_with(
      "}}\n{\"error\":{\"code\":-32602,\"message\":\"invalid_params\"},\"id\":\"h2\",\"jsonrpc\":\"2.0\"}\n"))
      << packets[1];
  EXPECT_EQ(packets[2], answer(4, 4));
  // Gathered is not written: 1 was still in flight when 2 ran.
  EXPECT_EQ(seen[2].packets, 1u);
  EXPECT_EQ(seen[2].in_flight, 7u);
  // 4 started once 3's answer was out and the first turn had ended.
  EXPECT_EQ(seen[4].packets, 2u);
  EXPECT_EQ(seen[4].in_flight, 1u);
  EXPECT_EQ(rpc.in_flight(), 0u);
}

TEST(Hello, AnswersWithTheTableItWasBuiltFrom) {
  MethodTable groups;
  groups["tap"] = {};
  groups["boot"] = {};
  MethodTable table = with_hello(std::move(groups));
  ASSERT_TRUE(table.contains("hello"));
  EXPECT_FALSE(table.at("hello").serial);
  asio::io_context io;
  std::vector<core::RPCResult<json>> got;
  for (const json& params : {json::object(), json{{"udid", kLaneA}}}) {
    asio::co_spawn(
        io,
        [&, params]() -> asio::awaitable<void> { got.push_back(co_await table.at("hello").run(core::Parameters(params))); },
        asio::detached);
  }
  io.run();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(*got[0], (json{{"capabilities", {"boot", "hello", "tap"}},
                           {"pid", ::getpid()},
                           {"protocol", 1},
                           {"surfaceTransport", "memfd_seqpacket"},
                           {"textEncoding", "us_hid"}}));
  ASSERT_FALSE(got[1]);
  EXPECT_EQ(got[1].error().message, "invalid_params");
}

}  // namespace
}  // namespace morvalix::tessdrive::app
