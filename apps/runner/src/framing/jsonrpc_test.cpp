/*
 * Drives Rpc against an in-memory pipe and feeds parsed literals to classify, comparing exact text
 * in both directions. Each coroutine runs to its end on its own event loop, so the assertions
 * after run see the final state. The Rpc owns the pipe, which is why the tests watch it through
 * pointers that outlive it.
 */
#include "apps/runner/src/framing/jsonrpc.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace morvalix::runner::framing {
namespace {

namespace asio = boost::asio;

// Records what the Rpc writes; fails every write after fail_after writes.
class RecordingPipe : public PipeWriter {
 public:
  RecordingPipe(std::vector<std::string>* lines, int fail_after) : lines_(lines), fail_after_(fail_after) {}
  asio::awaitable<bool> write_all(std::string bytes) override {
    ++*calls;
    // The budget is tested before it is lowered: with fail_after 1 the first write is stored and
    // the second returns false. Attempts are counted above this line, so failed writes show up in
    // calls too.
    if (fail_after_-- <= 0) co_return false;
    lines_->push_back(std::move(bytes));
    co_return true;
  }
  void close() override { *closed = true; }
  // Shared so that a test can copy the pointers before handing the pipe over. Closing an Rpc
  // destroys its pipe, and the copies still hold the last values.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  std::shared_ptr<bool> closed = std::make_shared<bool>(false);

 private:
  std::vector<std::string>* lines_;
  int fail_after_;
};

void run(asio::awaitable<void> aw) {
  asio::io_context io;
  asio::co_spawn(io, std::move(aw), [](std::exception_ptr e) {
    // Rethrowing from the completion handler carries a coroutine's exception out of io.run, so it
    // fails the test instead of being lost.
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

TEST(Rpc, IdsAndMemberOrder) {
  for (bool jsonrpc : {false, true}) {
    std::vector<std::string> lines;
    Rpc rpc(std::make_unique<RecordingPipe>(&lines, 100), jsonrpc);
    std::vector<std::uint64_t> ids;
    // GCC 12 mis-compiles brace-initialised values inside co_await expressions.
    const json::Value p1 = {{"z", 1}, {"a", 2}};
    const json::Value p2 = {{"x", true}};
    // The id 99 is there to be overwritten: the line sent must carry req-7.
    const json::Value answer = {{"result", {{"ok", true}}}, {"id", 99}};
    const json::Value req_id = "req-7";
    // The closure is a temporary that lives until the end of this whole statement, and run returns
    // only once the coroutine is done, so the captured references stay valid across each co_await.
    run([&]() -> asio::awaitable<void> {
      ids.push_back(co_await rpc.request("initialize", p1));
      ids.push_back(co_await rpc.request("b", nullptr));
      ids.push_back(co_await rpc.request("c", json::Value::object()));
      co_await rpc.notify("initialized");
      co_await rpc.notify_with("n", p2);
      co_await rpc.respond(req_id, answer);
    }());
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3}));
    ASSERT_EQ(lines.size(), 6u);
    if (jsonrpc) {
      // z was given before a, yet the line has them sorted, as it has the top-level members.
      EXPECT_EQ(lines[0], "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"initialize\",\"params\":{\"a\":2,\"z\":1}}\n");
      EXPECT_EQ(lines[3], "{\"jsonrpc\":\"2.0\",\"method\":\"initialized\"}\n");
      EXPECT_EQ(lines[5], "{\"id\":\"req-7\",\"jsonrpc\":\"2.0\",\"result\":{\"ok\":true}}\n");
      for (const auto& l : lines) EXPECT_NE(l.find("\"jsonrpc\":\"2.0\""), std::string::npos) << l;
    } else {
      EXPECT_EQ(lines[0], "{\"id\":1,\"method\":\"initialize\",\"params\":{\"a\":2,\"z\":1}}\n");
      EXPECT_EQ(lines[1], "{\"id\":2,\"method\":\"b\",\"params\":null}\n");
      EXPECT_EQ(lines[4], "{\"method\":\"n\",\"params\":{\"x\":true}}\n");
      EXPECT_EQ(lines[5], "{\"id\":\"req-7\",\"result\":{\"ok\":true}}\n");
      for (const auto& l : lines) EXPECT_EQ(l.find("jsonrpc"), std::string::npos) << l;
    }
  }
}

TEST(Rpc, FailedWriteClosesForGood) {
  std::vector<std::string> lines;
  auto pipe = std::make_unique<RecordingPipe>(&lines, 1);
  // Copied before the move below, after which pipe is null.
  auto calls = pipe->calls;
  auto closed = pipe->closed;
  Rpc rpc(std::move(pipe), true);
  std::uint64_t last = 0;
  run([&]() -> asio::awaitable<void> {
    co_await rpc.request("a", nullptr);
    co_await rpc.request("b", nullptr);  // fails: closes the pipe
    co_await rpc.notify("c");            // dropped without touching the pipe
    last = co_await rpc.request("d", nullptr);
  }());
  EXPECT_EQ(lines.size(), 1u);
  // Two attempts for four messages: a succeeds, b fails, and c and d return before they reach the
  // pipe.
  EXPECT_EQ(*calls, 2);
  EXPECT_TRUE(*closed);
  EXPECT_TRUE(rpc.closed());
  EXPECT_EQ(last, 3u);  // ids still count up
}

TEST(Classify, Table) {
  struct Case {
    const char* text;
    const char* want;  // variant and key fields
  };
  // A string id is refused when there is no method but kept unchanged when there is one.
  const Case cases[] = {
      {R"({"id":7,"result":{"a":1}})", "response 7 result={\"a\":1} error=none"},
      {R"({"id":7,"error":null})", "response 7 result=null error=null"},
      {R"({"id":"x","result":1})", "none"},
      {R"({"id":-1,"result":1})", "none"},
      {R"({"id":1.5,"result":1})", "none"},
      {R"({"id":"x","method":"fs/read","params":{"p":1}})", "request fs/read id=\"x\" params={\"p\":1}"},
      {R"({"id":null,"method":"m"})", "request m id=null params=null"},
      {R"({"method":"note"})", "notification note params=null"},
      {R"({"method":5})", "none"},
      {R"({})", "none"},
      {R"([1])", "none"},
  };
  for (const auto& c : cases) {
    auto got = classify(json::Value::parse(c.text));
    // Stays as it is when classify returns nothing, so refusals need no branch of their own.
    std::string desc = "none";
    if (got) {
      if (auto* r = std::get_if<Response>(&*got)) {
        desc = "response " + std::to_string(r->id) + " result=" + r->result.dump() + " error=" + (r->error ? r->error->dump() : "none");
      } else if (auto* n = std::get_if<Notification>(&*got)) {
        desc = "notification " + n->method + " params=" + n->params.dump();
      } else {
        auto& q = std::get<Request>(*got);
        desc = "request " + q.method + " id=" + q.id.dump() + " params=" + q.params.dump();
      }
    }
    EXPECT_EQ(desc, c.want) << c.text;
  }
}

}  // namespace
}  // namespace morvalix::runner::framing
