// The helper as the server sees it: the built program, its pipes and its
// exit status; and the skeleton in process for methods the program does not
// have yet.
#include "tessdrive/src/app/program.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tessdrive/testing/piped_child.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"

namespace morvalix::tessdrive::app {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using nlohmann::json;
using testing::PipedChild;

constexpr auto kLimit = 20s;
const std::string kParseError = R"({"error":{"code":-32700,"message":"parse_error"},"id":null,"jsonrpc":"2.0"})";
const std::string kInvalidRequest =
    R"({"error":{"code":-32600,"message":"invalid_request"},"id":null,"jsonrpc":"2.0"})";

std::string hello_answer(const std::string& id, pid_t pid) {
  return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{"capabilities":["accessibilityTree","attach","boot","button","describeDevice","detach","hello","install","key","launch","listDevices","openURL","paste","rotate","screenshot","setHardwareKeyboard","shutdown","startSurfaceShare","stopSurfaceShare","swipe","tap","terminate","text","touch","touchPath"],"pid":)" + std::to_string(pid) +
         R"(,"protocol":1,"surfaceTransport":"memfd_seqpacket","textEncoding":"us_hid"}})";
}

// The helper keeps its devices in the instance's folder: one of its own.
struct ConfigHome : ::testing::Environment {
  void SetUp() override {
    dir = std::make_unique<::morvalix::testing::TempDir>();
    ::setenv("XDG_CONFIG_HOME", dir->path.c_str(), 1);
  }
  void TearDown() override { dir.reset(); }
  std::unique_ptr<::morvalix::testing::TempDir> dir;
};
const auto* const kConfigHome = ::testing::AddGlobalTestEnvironment(new ConfigHome);

struct Outcome {
  std::vector<std::string> lines;
  std::optional<int> status;
  pid_t pid;
  std::string err;
};

// Runs the program over `input`, closes its input and collects everything.
Outcome run_helper(const std::string& input) {
  PipedChild child(::morvalix::testing::programs::tessdrive());
  EXPECT_TRUE(child.started());
  // The answers are small: the pipe holds them while the input is written.
  EXPECT_TRUE(child.write(input));
  child.close_input();
  Outcome r;
  r.lines = child.read_lines(kLimit);
  r.status = child.wait(kLimit);
  r.pid = child.pid();
  r.err = child.stderr_text();
  return r;
}

TEST(TessdriveProgram, AnswersHello) {
  Outcome r = run_helper(R"({"jsonrpc":"2.0","id":"x","method":"hello"})" "\n");
  // One line ended by one line feed: an unterminated rest would be a line of its own.
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_TRUE(r.lines[0].starts_with(R"({"id":"x","jsonrpc":"2.0","result":{"capabilities":[)"));
  EXPECT_EQ(r.lines[0], hello_answer(R"("x")", r.pid));
  EXPECT_EQ(r.status, 0);
}

TEST(TessdriveProgram, LinesAndTheirAnswers) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;  // "$pid" stands for the child's pid
  };
  const std::string hello = R"({"jsonrpc":"2.0","id":"c","method":"hello"})";
  const Case cases[] = {
      {"an empty line", "\n", {kParseError}},
      {"a line of spaces", "    \n", {kParseError}},
      {"crlf as lf", hello + "\r\n", {hello_answer(R"("c")", 0)}},
      {"invalid utf-8", "{\"jsonrpc\":\"2.0\",\"id\":\"\xc3\x28\",\"method\":\"hello\"}\n", {kParseError}},
      {"a zero byte", "{\"jsonrpc\":\"2.0\",\"id\":\"a\0\",\"method\":\"hello\"}\n"s, {kParseError}},
      {"a batch", "[" + hello + "]\n", {kInvalidRequest}},
      {"a boolean id", R"({"jsonrpc":"2.0","id":true,"method":"hello"})" "\n", {kInvalidRequest}},
      {"version 1.0", R"({"jsonrpc":"1.0","id":"a","method":"hello"})" "\n", {kInvalidRequest}},
      {"a fractional id", R"({"jsonrpc":"2.0","id":1.5,"method":"hello"})" "\n", {hello_answer("1.5", 0)}},
      {"a null id", R"({"jsonrpc":"2.0","id":null,"method":"hello"})" "\n", {hello_answer("null", 0)}},
      {"params not an object", R"({"jsonrpc":"2.0","id":"a","method":"hello","params":[]})" "\n",
       {R"({"error":{"code":-32602,"message":"invalid_params"},"id":"a","jsonrpc":"2.0"})"}},
      {"params not an object, no id", R"({"jsonrpc":"2.0","method":"hello","params":[]})" "\n", {}},
      {"hello takes no params", R"({"jsonrpc":"2.0","id":2,"method":"hello","params":{"a":1}})" "\n",
       {R"({"error":{"code":-32602,"message":"invalid_params"},"id":2,"jsonrpc":"2.0"})"}},
      {"an unknown method", R"({"jsonrpc":"2.0","id":"u","method":"tapp"})" "\n",
       {R"({"error":{"code":-32601,"message":"method_not_found"},"id":"u","jsonrpc":"2.0"})"}},
      {"an unknown method, no id", R"({"jsonrpc":"2.0","method":"tapp"})" "\n", {}},
      {"a last request without a line feed", hello, {kParseError}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = run_helper(c.input);
    std::vector<std::string> want = c.want;
    for (auto& w : want) {
      if (auto at = w.find("\"pid\":0,"); at != std::string::npos) w.replace(at + 6, 1, std::to_string(r.pid));
    }
    EXPECT_EQ(r.lines, want);
    EXPECT_EQ(r.status, 0);
  }
}

// A request padded with spaces (still one JSON object) to `size` bytes.
std::string padded_hello(std::size_t size) {
  std::string line = R"({"jsonrpc":"2.0","id":"big","method":"hello"})";
  line.insert(line.size() - 1, size - line.size(), ' ');
  return line;
}

TEST(TessdriveProgram, LineLimit) {
  Outcome fits = run_helper(padded_hello(1'048'576) + "\n");
  ASSERT_EQ(fits.lines.size(), 1u);
  EXPECT_EQ(fits.lines[0], hello_answer(R"("big")", fits.pid));
  EXPECT_EQ(fits.status, 0);

  // Reading stops at the over-long line: the hello after it is never run.
  Outcome over = run_helper(padded_hello(1'048'577) + "\n" R"({"jsonrpc":"2.0","id":"after","method":"hello"})" "\n");
  EXPECT_EQ(over.lines, std::vector<std::string>{kInvalidRequest});
  EXPECT_EQ(over.status, 0);
}

TEST(TessdriveProgram, AGoneReaderEndsItWithOutputFailed) {
  PipedChild child(::morvalix::testing::programs::tessdrive());
  ASSERT_TRUE(child.started());
  child.close_output();
  ASSERT_TRUE(child.write(R"({"jsonrpc":"2.0","id":1,"method":"hello"})" "\n"));
  EXPECT_EQ(child.wait(kLimit), 1);
  EXPECT_EQ(child.stderr_text(), "output_failed\n");
}

// The end of input with three slow requests still running: each is
// answered, then serve() returns 0; no error object is written.
TEST(Serve, TheEndOfInputWaitsForRequestsInFlight) {
  MethodTable methods;
  methods["slow"] = {.serial = false, .run = [](core::Parameters p) -> asio::awaitable<core::RPCResult<json>> {
                       asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
                       co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
                       co_return p.values;
                     }};
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  int status = -1;
  std::thread helper([&] { status = serve(std::move(methods), in[0], out[1], STDERR_FILENO); });
  std::string requests;
  for (int n = 1; n <= 3; ++n) {
    requests += R"({"jsonrpc":"2.0","id":)" + std::to_string(n) + R"(,"method":"slow","params":{"n":)" +
                std::to_string(n) + "}}\n";
  }
  ASSERT_EQ(::write(in[1], requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
  ::close(in[1]);
  helper.join();
  ::close(out[1]);
  std::string written;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) written.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::close(in[0]);

  EXPECT_EQ(status, 0);
  std::vector<int> answered;
  for (std::size_t start = 0, lf; (lf = written.find('\n', start)) != std::string::npos; start = lf + 1) {
    json line = json::parse(written.substr(start, lf - start));
    EXPECT_FALSE(line.contains("error")) << line.dump();
    answered.push_back(line["result"]["n"]);
  }
  std::sort(answered.begin(), answered.end());
  EXPECT_EQ(answered, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace morvalix::tessdrive::app
