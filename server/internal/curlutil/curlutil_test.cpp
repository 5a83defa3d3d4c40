#include "server/internal/curlutil/curlutil.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/http_standin.h"

namespace morvalix::curlutil {
namespace {

using namespace std::chrono_literals;
using testing::HttpStandin;
using testing::StandinAnswer;

struct Outcome {
  CURLcode rc;
  std::string error;
};

// The answer belongs to the caller because the transfer writes into it, and the tests read it
// after the handle is gone.
Outcome get(const std::string& url, const Context& ctx, std::chrono::milliseconds limit, Capture& answer) {
  Handle handle;
  EXPECT_TRUE(handle);
  SetExchange(handle.get(), url, ctx, limit, answer);
  Outcome out{};
  out.rc = Perform(handle.get(), out.error);
  return out;
}

TEST(CurlCapture, KeepsTheAnswerUpToTheCap) {
  struct Case {
    std::size_t size;
    bool over;
  };
  // The sizes stand on both sides of the cap of 100: exactly 100 bytes fit and are not over, 101
  // is the first size that is.
  const Case cases[] = {{0, false}, {99, false}, {100, false}, {101, true}, {5000, true}};
  HttpStandin s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string text;
    // The letters cycle, so a piece lost or misplaced would show in the comparison; a run of one
    // letter would hide it.
    for (std::size_t i = 0; i < c.size; ++i) text.push_back(static_cast<char>('a' + i % 26));
    s.script({StandinAnswer{.status = 200, .body = text}});
    Capture answer{.cap = 100, .body = {}, .over = false};
    const Outcome out = get(s.url(), Context::Background(), 5s, answer);
    // A cut answer ends as a write error, yet its start stays readable: 5000 bytes leave the first
    // 100, while 99 bytes are kept whole.
    EXPECT_EQ(out.rc, c.over ? CURLE_WRITE_ERROR : CURLE_OK) << out.error;
    EXPECT_EQ(answer.over, c.over);
    EXPECT_EQ(answer.body, text.substr(0, 100));
  }
  // An answer that never ends is cut at the cap too.
  s.script({StandinAnswer{.status = 200, .body = "x", .endless = true}});
  Capture answer{.cap = 1000, .body = {}, .over = false};
  EXPECT_EQ(get(s.url(), Context::Background(), 5s, answer).rc, CURLE_WRITE_ERROR);
  EXPECT_TRUE(answer.over);
  EXPECT_EQ(answer.body.size(), 1000u);
}

TEST(CurlExchange, TheContextEndsTheTransfer) {
  HttpStandin s;
  // The delay is longer than the 3s bounds below, so a transfer that merely waited for its answer
  // would fail them.
  s.fallback(StandinAnswer{.status = 200, .body = "late", .delay = 5s});

  // The deadline is sooner than the limit: it is the one kept. curl's own
  // timer, set to what is left of it, and the progress check of the passed
  // deadline race for the same moment, so either may end the transfer.
  Capture answer{.cap = 100, .body = {}, .over = false};
  auto start = std::chrono::steady_clock::now();
  Outcome out = get(s.url(), Context::Background().with_timeout(200ms), 30s, answer);
  EXPECT_TRUE(out.rc == CURLE_OPERATION_TIMEDOUT || out.rc == CURLE_ABORTED_BY_CALLBACK) << out.rc;
  EXPECT_FALSE(out.error.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // The caller's cancel stops it through the progress callback.
  auto [ctx, cancel] = Context::Background().with_cancel();
  std::thread later([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  start = std::chrono::steady_clock::now();
  out = get(s.url(), ctx, 30s, answer);
  // Joined before the thread object goes away: destroying a std::thread that is still joinable
  // ends the program.
  later.join();
  EXPECT_EQ(out.rc, CURLE_ABORTED_BY_CALLBACK);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(CurlExchange, OnlyHttpAndNoRedirect) {
  HttpStandin s;
  s.fallback(StandinAnswer{.status = 302, .body = "", .headers = {{"Location", "/elsewhere"}}});
  Capture answer{.cap = 100, .body = {}, .over = false};
  EXPECT_EQ(get(s.url(), Context::Background(), 5s, answer).rc, CURLE_OK);
  EXPECT_EQ(s.count(), 1u);  // the 3xx is the answer

  const Outcome out = get("file:///etc/hostname", Context::Background(), 5s, answer);
  EXPECT_EQ(out.rc, CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_FALSE(out.error.empty());
}

TEST(CurlMethod, HeadAsksNoBodyAndBodiesGoWhereAMethodCarriesOne) {
  struct Case {
    std::string method;
    std::string body;
    std::optional<std::string> length;  // the Content-Length sent
  };
  // An empty body is announced as length 0 for POST and PATCH, but with no Content-Length for
  // DELETE and HEAD.
  const Case cases[] = {
      {"POST", "", "0"}, {"PUT", "abc", "3"}, {"PATCH", "", "0"}, {"DELETE", "", std::nullopt},
      {"DELETE", "xy", "2"}, {"HEAD", "", std::nullopt},
  };
  HttpStandin s;
  s.fallback(StandinAnswer{.status = 200, .body = ""});
  const Context ctx = Context::Background();  // outlives each transfer
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    Handle handle;
    ASSERT_TRUE(handle);
    Capture answer{.cap = 100, .body = {}, .over = false};
    SetExchange(handle.get(), s.url(), ctx, 5s, answer);
    SetMethod(handle.get(), c.method, c.body);
    std::string error;
    ASSERT_EQ(Perform(handle.get(), error), CURLE_OK) << error;
    const auto reqs = s.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().method, c.method);
    EXPECT_EQ(reqs.back().header("Content-Length"), c.length);
    EXPECT_EQ(reqs.back().body, c.body);
  }
}

}  // namespace
}  // namespace morvalix::curlutil
