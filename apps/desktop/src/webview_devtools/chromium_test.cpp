/*
 * Drives a Session over a socketpair whose other end the test plays, so no real browser is needed.
 * Messages are JSON texts, each ended by a NUL byte. A request blocks its caller, so one that
 * needs a reply or a pipe end from the test runs under std::async while the test thread works the
 * browser's end. Loop supplies the post function and decides whether a step runs, is dropped or is
 * refused, and the error code that comes back tells these cases apart.
 */
#include "apps/desktop/src/webview_devtools/chromium.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace morvalix::desktop::webview_devtools {
namespace {

using namespace std::chrono_literals;
namespace cdp = chromium::cdp;

// The browser's end of the pipe, played by the test.
class Browser {
 public:
  explicit Browser(fs::Fd fd) : fd_(std::move(fd)) {}

  // The next message the session sent; null after `limit`.
  Json read(std::chrono::milliseconds limit = 5s) {
    // One read may bring part of a message or several, so bytes gather in buf_ and a message is
    // cut at the first NUL. With {"id":1}, a NUL and then {"id" in the buffer, the first object is
    // returned and the tail stays for the next call. The limit starts anew with each poll.
    for (;;) {
      if (auto nul = buf_.find('\0'); nul != std::string::npos) {
        auto msg = Json::parse(buf_.substr(0, nul));
        buf_.erase(0, nul + 1);
        return msg;
      }
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return nullptr;
      char chunk[4096];
      ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
      // Zero bytes means the session's end is closed. Like a timeout, it gives a null Json, which
      // callers tell from a message with is_null or is_object.
      if (n <= 0) return nullptr;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void write_raw(std::string bytes) {
    bytes.push_back('\0');
    (void)::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  void close() { fd_ = fs::Fd(); }

 private:
  fs::Fd fd_;
  std::string buf_;
};

// A main thread of its own; `run` false drops each step unrun.
struct Loop {
  // With both true a step runs; run false accepts it and destroys it unrun; take false refuses it,
  // whatever run says.
  bool run = true;
  bool take = true;
  Post post() {
    return [this](std::function<void()> work) {
      if (!take) return false;
      // A fresh thread joined at once: the guard and the send are over before post returns, and
      // the caller's own thread never runs them.
      if (run) std::thread(std::move(work)).join();
      return true;
    };
  }
};

struct Fixture {
  std::shared_ptr<cdp::Connection> conn;
  std::unique_ptr<Browser> browser;
};

Fixture link() {
  int sv[2];
  // On failure both pointers stay null.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {};
  return {std::make_shared<cdp::Connection>(fs::Fd(sv[0])), std::make_unique<Browser>(fs::Fd(sv[1]))};
}

// An empty text stands for success, so a table row with an empty want expects a result.
std::string code(const Reply& r) { return r ? std::string() : r.error().message(); }

TEST(ChromiumDevTools, RepliesAreReadAsTheBrowserWroteThem) {
  // An error member decides even when it is empty and a result stands beside it, as in the third
  // row. Without one, the result must be an object: a string, null or a missing member is invalid.
  struct Case {
    std::string reply;
    std::string want;  // the code, or "" for the result below
  } cases[] = {
      {R"({"id":1,"result":{"data":"iVBO","n":[1,2.5]}})", ""},
      {R"({"id":1,"error":{"code":-32000,"message":"No history entry with given id"}})", "cef_protocol_error"},
      {R"({"id":1,"result":{"data":"iVBO"},"error":{}})", "cef_protocol_error"},
      {R"({"id":1,"result":"x"})", "cef_invalid_result"},
      {R"({"id":1,"result":null})", "cef_invalid_result"},
      {R"({"id":1})", "cef_invalid_result"},
      {R"([{"result":{}}])", "cef_invalid_result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto r = answer(Json::parse(c.reply));
    EXPECT_EQ(code(r), c.want);
    if (c.want.empty()) {
      EXPECT_EQ(*r, (Json::parse(R"({"data":"iVBO","n":[1,2.5]})")));
    }
  }
}

TEST(ChromiumDevTools, EveryMessageGoesOutOnTheSessionAndItsAnswerComesBack) {
  auto [conn, browser] = link();
  Loop loop;
  auto s = Session::make(conn, "S1", loop.post());
  // The params carry a sessionId of their own. It must stay inside params as 3, while the
  // message's own sessionId is S1.
  auto call = std::async(std::launch::async, [&] {
    return request(s, "Page.getLayoutMetrics", Json::parse(R"({"sessionId":3})"));
  });
  auto msg = browser->read();
  ASSERT_TRUE(msg.is_object());
  EXPECT_EQ(msg["sessionId"], "S1");
  EXPECT_EQ(msg["method"], "Page.getLayoutMetrics");
  EXPECT_EQ(msg["params"], Json::parse(R"({"sessionId":3})"));
  // The reply repeats the id just read, since answers are routed by id and a fixed number could
  // miss the request. Doubled braces are fmt's way of writing a literal one.
  browser->write_raw(fmt::format(R"({{"id":{},"result":{{"cssVisualViewport":{{"clientWidth":1280}}}}}})",
                                 msg["id"].get<std::int64_t>()));
  auto r = call.get();
  ASSERT_TRUE(r) << r.error().message();
  // The extra parentheses keep the macro from splitting its argument at the commas between the
  // braces.
  EXPECT_EQ(*r, (Json{{"cssVisualViewport", {{"clientWidth", 1280}}}}));
  EXPECT_EQ(s->sent(), 1u);
}

TEST(ChromiumDevTools, AGuardOrAStepThatCannotRunSendsNothing) {
  auto [conn, browser] = link();
  Loop loop;
  auto s = Session::make(conn, "S1", loop.post());
  auto refused = request_guarded(s, "Runtime.evaluate", Json::object(), 2s,
                                 [] { return Result<void>(fail(Error("browser_page_changed"))); });
  EXPECT_EQ(code(refused), "browser_page_changed");

  // Dropping the step destroys the promise it carries, which ends the wait long before the 2 s are
  // over.
  loop.run = false;
  EXPECT_EQ(code(request_guarded(s, "Runtime.evaluate", Json::object(), 2s, nullptr)), "cef_closed");
  loop.take = false;
  EXPECT_EQ(code(request_guarded(s, "Runtime.evaluate", Json::object(), 2s, nullptr)), "cef_unavailable");
  EXPECT_EQ(s->sent(), 0u);
  // The counter could miss a stray write, so the pipe itself is watched for 200 ms too.
  EXPECT_TRUE(browser->read(200ms).is_null());

  // Text the pipe could not carry as it is.
  loop.take = loop.run = true;
  // Bad bytes in a value, in a key and deep in a list: ff never occurs in UTF-8, c3 opens a pair
  // that is not finished, and ed a0 80 encodes a surrogate.
  for (const Json& params : {Json{{"text", std::string("\xff")}}, Json{{std::string("t\xc3"), "x"}},
                             Json{{"list", {"ok", {{"deep", std::string("\xed\xa0\x80")}}}}}}) {
    // The failure text replaces bad bytes, because a strict dump would throw on these very params.
    EXPECT_EQ(code(request(s, "Input.insertText", params)), "cef_invalid_request")
        << params.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  EXPECT_EQ(code(request(s, std::string("Input.\xffinsertText"), Json::object())), "cef_invalid_request");
  EXPECT_EQ(s->sent(), 0u);
  EXPECT_EQ(code(request(Session::make(conn, "", loop.post()), "DOM.enable", Json::object())),
            "cef_observer_unavailable");
}

TEST(ChromiumDevTools, UnansweredCallsTimeOutAndThePipesEndClosesThem) {
  auto [conn, browser] = link();
  Loop loop;
  auto s = Session::make(conn, "S1", loop.post());
  EXPECT_EQ(code(request_guarded(s, "Runtime.evaluate", Json::object(), 300ms, nullptr)), "cef_timeout");
  auto waiting = std::async(std::launch::async,
                            [&] { return request_guarded(s, "Runtime.evaluate", Json::object(), 5s, nullptr); });
  (void)browser->read();
  (void)browser->read();
  // Both messages have been read by now, the timed-out one and the waiting one, so the pipe ends
  // under a request that is already sent.
  browser->close();
  EXPECT_EQ(code(waiting.get()), "cef_closed");
  EXPECT_EQ(code(request(s, "Runtime.evaluate", Json::object())), "cef_closed");
}

}  // namespace
}  // namespace morvalix::desktop::webview_devtools
