/*
 * Tests the callback listener at two levels. The first tests call parse, check_head and check
 * directly with tables of input, without a socket. The AccountListener tests run receive on a
 * second thread and play the browser over real loopback connections, comparing the answer byte for
 * byte, the line logged to stderr and whether the wait goes on. Several of them measure time, with
 * margins above the limits set in the header.
 */
#include "apps/desktop/src/account/callback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "apps/desktop/src/account/provider.h"

namespace morvalix::desktop::account::callback {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 43 characters long. The mismatch cases either replace the last one, keeping the length, or drop
// the first one, so both the byte comparison and the length test get a turn.
const std::string kState = "Zk3_q-0123456789abcdefghijklmnopqrstuvwxyzA";

std::string code_of(std::size_t n) { return std::string(n, 'c'); }

// The refusals come from different steps of parse: "/account/callback/" fails the exact path
// comparison, "%zz" fails in the URL parser, the extra or doubled pairs fail the counting, and a
// bare "code" counts as a code whose value is empty. The lengths 128 and 129 sit on either side of
// kCodeLimit.
TEST(AccountCallback, TheTargetCarriesStateCodeAndAtMostOneIssuer) {
  struct Case {
    std::string target;
    const Sentinel* code;  // null: accepted
    std::string want_code;
    std::optional<std::string> want_iss;
  };
  const std::string s = "state=" + kState;
  const Case cases[] = {
      {"/account/callback?" + s + "&code=abc", nullptr, "abc", std::nullopt},
      {"/account/callback?code=a%2Bb+c&" + s + "&iss=https%3A%2F%2Fid.example%2Fapi%2Fauth", nullptr, "a+b c",
       "https://id.example/api/auth"},
      {"/account/callback?" + s + "&code=" + code_of(128), nullptr, code_of(128), std::nullopt},
      // Form reading passes over empty pieces.
      {"/account/callback?&" + s + "&&code=x", nullptr, "x", std::nullopt},
      {"/account/callback?" + s + "&code=" + code_of(129), &ErrInvalidCallback, "", {}},
      {"/account/callback?" + s + "&code=", &ErrInvalidCallback, "", {}},
      {"/account/callback?" + s + "&code", &ErrInvalidCallback, "", {}},
      {"/account/callback/?" + s + "&code=x", &ErrInvalidCallback, "", {}},
      {"/account/callback?" + s + "&code=x&extra=1", &ErrInvalidCallback, "", {}},
      {"/account/callback?" + s + "&code=x&code=y", &ErrInvalidCallback, "", {}},
      {"/account/callback?" + s + "&" + s + "&code=x", &ErrInvalidCallback, "", {}},
      {"/account/callback?" + s + "&code=x&iss=a&iss=b", &ErrInvalidCallback, "", {}},
      {"/account/callback?code=x", &ErrInvalidCallback, "", {}},
      {"/account/callback", &ErrInvalidCallback, "", {}},
      {"/other?" + s + "&code=x", &ErrInvalidCallback, "", {}},
      {"/account/callback?" + s + "&code=%zz", &ErrInvalidCallback, "", {}},
      {"/account/callback?state=" + kState.substr(0, 42) + "B&code=x", &ErrStateMismatch, "", {}},
      {"/account/callback?state=" + kState.substr(1) + "&code=x", &ErrStateMismatch, "", {}},
      {"/account/callback?" + s + "&error=account_cancelled", &ErrCancelled, "", {}},
      // The state is checked before anything the service sends back.
      {"/account/callback?state=x&error=account_cancelled", &ErrStateMismatch, "", {}},
      {"/account/callback?" + s + "&error=access_denied", &ErrInvalidCallback, "", {}},
  };
  for (const auto& c : cases) {
    auto got = parse(c.target, kState);
    if (!c.code) {
      ASSERT_TRUE(got) << c.target << ": " << got.error().message();
      EXPECT_EQ(got->code, c.want_code) << c.target;
      EXPECT_EQ(got->iss, c.want_iss) << c.target;
    } else {
      ASSERT_FALSE(got) << c.target;
      EXPECT_TRUE(got.error().is(*c.code)) << c.target << ": " << got.error().message();
    }
  }
}

// The accepted heads show where check_head is lenient: the case of the Host name, blanks around
// its value, repeated spaces or a tab in the request line, and bare line feeds. Method and version
// have to match exactly, and the address has to be the listener's own text, so "localhost" fails
// even with the right port. The \xff byte fails the UTF-8 check before a line is read.
TEST(AccountCallback, TheHeadMustBeAGetOfHttp11NamingTheListenerOnce) {
  const std::string addr = "127.0.0.1:4711";
  const std::string target = "/account/callback?state=" + kState + "&code=x";
  struct Case {
    std::string head;
    bool ok;
  };
  const Case cases[] = {
      {"GET " + target + " HTTP/1.1\r\nHost: " + addr + "\r\n\r\n", true},
      {"GET " + target + " HTTP/1.1\r\nhOsT:   " + addr + "  \r\nAccept: */*\r\n\r\n", true},
      {"GET  " + target + "\tHTTP/1.1\nHost: " + addr + "\n\r\n", true},
      {"POST " + target + " HTTP/1.1\r\nHost: " + addr + "\r\n\r\n", false},
      {"get " + target + " HTTP/1.1\r\nHost: " + addr + "\r\n\r\n", false},
      {"GET " + target + " HTTP/1.0\r\nHost: " + addr + "\r\n\r\n", false},
      {"GET " + target + " HTTP/1.1 x\r\nHost: " + addr + "\r\n\r\n", false},
      {"GET " + target + " HTTP/1.1\r\nHost: localhost:4711\r\n\r\n", false},
      {"GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:4712\r\n\r\n", false},
      {"GET " + target + " HTTP/1.1\r\nHost: " + addr + "\r\nHost: " + addr + "\r\n\r\n", false},
      {"GET " + target + " HTTP/1.1\r\nAccept: */*\r\n\r\n", false},
      {"GET " + target + " HTTP/1.1\r\nX-Name: \xff\r\nHost: " + addr + "\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    auto got = check_head(c.head, addr, kState);
    EXPECT_EQ(got.has_value(), c.ok) << c.head;
    if (!c.ok && !got) {
      EXPECT_TRUE(got.error().is(ErrInvalidCallback)) << c.head;
    }
  }
}

TEST(AccountCallback, CheckLooksAtTheFlagFirstThenTheDeadline) {
  std::atomic<bool> flag{false};
  EXPECT_TRUE(check(flag, Clock::now() + 1s));
  // This deadline is taken before check reads the clock, so it has been reached by then; reaching
  // it is enough.
  EXPECT_TRUE(check(flag, Clock::now()).error().is(ErrTimeout));
  flag = true;
  // Both conditions hold here, and the cancellation has to win.
  EXPECT_TRUE(check(flag, Clock::now() - 1s).error().is(ErrCancelled));
}

// A browser as the listener sees it: raw bytes in, the answer until the
// listener closes.
std::string send_raw(int port, const std::string& bytes, std::chrono::milliseconds trickle = 0ms) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "connect failed";
  }
  if (trickle > 0ms) {
    // A byte at a time until the listener answers.
    for (char c : bytes) {
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      // Anything but 0 means that an answer or a hang-up is waiting. Sending on to a closed
      // connection could bring a reset, and that can throw away the answer before it is read.
      if (::poll(&p, 1, static_cast<int>(trickle.count())) != 0) break;
    }
  } else {
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  std::string out;
  char buf[4096];
  // Reads until the other side closes, so a listener that answered but kept the connection open
  // would make the test hang here.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

std::string answer_of(std::string_view status) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// Runs receive in the background for one test. start binds the listener and fills address_ and
// port_, the test then connects like a browser, and the result is taken once from wait_.
class AccountListener : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds timeout = 30s) {
    auto l = Listener::bind();
    ASSERT_TRUE(l);
    auto addr = l->address();
    ASSERT_TRUE(addr);
    address_ = *addr;
    ASSERT_TRUE(address_.starts_with("127.0.0.1:")) << address_;
    port_ = std::stoi(address_.substr(10));
    // launch::async starts the wait at once; a deferred task would not run before someone asked
    // for its result. The lambda is mutable because it moves its captured listener on into
    // receive.
    wait_ = std::async(std::launch::async, [this, l = std::move(*l), timeout]() mutable {
      return receive(std::move(l), kState, flag_, timeout);
    });
  }
  // extra has to consist of whole lines, each with its own line end, since the blank line that
  // closes the head follows it directly.
  std::string request(const std::string& target, const std::string& extra = "") const {
    return "GET " + target + " HTTP/1.1\r\nHost: " + address_ + "\r\n" + extra + "\r\n";
  }
  std::string good(const std::string& code = "the-code") const {
    return request("/account/callback?state=" + kState + "&code=" + code);
  }
  bool waiting() { return wait_.wait_for(0ms) == std::future_status::timeout; }
  void TearDown() override {
    // A test that has called get() leaves wait_ invalid and needs nothing more. Otherwise the flag
    // ends receive here, so that a failed assertion does not leave the test waiting out the 30 s
    // timeout.
    if (wait_.valid()) {
      flag_ = true;
      wait_.wait();
    }
  }

  std::atomic<bool> flag_{false};
  std::string address_;
  int port_ = 0;
  // Declared last and so destroyed first: a future from std::async waits for its task, which uses
  // flag_ through this.
  std::future<Result<Callback>> wait_;
};

// Sends one bad request after another to the same listener, which shows that a refusal neither
// ends the wait nor disturbs the next connection. A valid request then has to succeed.
TEST_F(AccountListener, RefusedRequestsAreAnsweredAndLoggedByReasonAndTheWaitGoesOn) {
  start();
  std::string long_head = "GET /account/callback?state=" + kState + "&code=x HTTP/1.1\r\nX: ";
  // 8193 bytes is the smallest size over the limit. It is also no more than the listener reads
  // before it gives up; closing with input still unread could reset the connection and lose the
  // answer.
  long_head.resize(kHeadLimit + 1, 'x');
  struct Case {
    std::string name;
    std::string bytes;
    std::string_view status;
    std::string reason;
  };
  const std::string target = "/account/callback?state=" + kState + "&code=x";
  // Only the wrong state is answered with 400. The other refusals get 404, and the reason is told
  // only in the log.
  const Case cases[] = {
      {"wrong state", request("/account/callback?state=nope&code=x"), "400 Bad Request", "account_state_mismatch"},
      {"access denied", request("/account/callback?state=" + kState + "&error=access_denied"), "404 Not Found",
       "account_invalid_callback"},
      {"post", "POST " + target + " HTTP/1.1\r\nHost: " + address_ + "\r\n\r\n", "404 Not Found",
       "account_invalid_callback"},
      {"http/1.0", "GET " + target + " HTTP/1.0\r\nHost: " + address_ + "\r\n\r\n", "404 Not Found",
       "account_invalid_callback"},
      {"localhost", "GET " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n\r\n",
       "404 Not Found", "account_invalid_callback"},
      {"two hosts", request(target, "Host: " + address_ + "\r\n"), "404 Not Found", "account_invalid_callback"},
      {"no host", "GET " + target + " HTTP/1.1\r\n\r\n", "404 Not Found", "account_invalid_callback"},
      {"slash", request("/account/callback/?state=" + kState + "&code=x"), "404 Not Found",
       "account_invalid_callback"},
      {"extra", request(target + "&more=1"), "404 Not Found", "account_invalid_callback"},
      {"empty code", request("/account/callback?state=" + kState + "&code="), "404 Not Found",
       "account_invalid_callback"},
      {"129-byte code", good(code_of(129)), "404 Not Found", "account_invalid_callback"},
      {"8193 bytes without an end", long_head, "404 Not Found", "account_invalid_callback"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(send_raw(port_, c.bytes), answer_of(c.status)) << c.name;
    // The log line is complete by now, because refuse writes it before it answers and send_raw
    // returns only after the connection has closed.
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Comparing the whole text also proves that nothing of the request itself was logged.
    EXPECT_EQ(err, "account: ignored callback connection (" + c.reason + ")\n") << c.name;
    EXPECT_TRUE(waiting()) << c.name;
  }
  // A head trickled past its 2 s, and a browser that hangs up.
  ::testing::internal::CaptureStderr();
  const auto began = Clock::now();
  // The head is about 120 bytes, so at 25 ms each it would take some 3 s and the 2 s limit strikes
  // first. The gaps stay below the 100 ms read timeout, so the limit has to hold while data keeps
  // coming.
  EXPECT_EQ(send_raw(port_, good(), 25ms), answer_of("404 Not Found"));
  EXPECT_LT(Clock::now() - began, 2500ms);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "account: ignored callback connection (account_timeout)\n");
  EXPECT_TRUE(waiting());

  // The right one afterwards, with the longest code there may be.
  std::promise<std::string> browser;
  // The browser needs a thread of its own: send_raw does not return before finish has closed the
  // connection, and that happens further down on this thread.
  std::thread t([&] { browser.set_value(send_raw(port_, good(code_of(128)))); });
  auto cb = wait_.get();
  ASSERT_TRUE(cb) << cb.error().message();
  EXPECT_EQ(cb->code, code_of(128));
  EXPECT_EQ(cb->iss, std::nullopt);
  cb->finish("https://id.example/en/desktop/done");
  t.join();
  EXPECT_EQ(browser.get_future().get(),
            "HTTP/1.1 303 See Other\r\nLocation: https://id.example/en/desktop/done\r\nCache-Control: no-store\r\n"
            "Referrer-Policy: no-referrer\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST_F(AccountListener, TheServicesCancelCallbackEndsTheWait) {
  start();
  // The same 400 as for a wrong state, but here receive returns instead of accepting the next
  // connection.
  EXPECT_EQ(send_raw(port_, request("/account/callback?state=" + kState + "&error=account_cancelled")),
            answer_of("400 Bad Request"));
  auto got = wait_.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrCancelled));
}

TEST_F(AccountListener, ACancelEndsTheWaitWithin200Ms) {
  start();
  // Gives receive time to settle into its accept loop. It sleeps 20 ms between looks at the flag,
  // so 200 ms leaves ample room.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(waiting());
  const auto began = Clock::now();
  flag_ = true;
  auto got = wait_.get();
  EXPECT_LT(Clock::now() - began, 200ms);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrCancelled));
}

TEST_F(AccountListener, ACancelWhileAConnectionIsReadAnswers400) {
  start();
  std::promise<std::string> browser;
  std::thread t([&] {
    // Half a head, then nothing more.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      (void)::send(fd, "GET /", 5, MSG_NOSIGNAL);
      char buf[1024];
      // Blocks until the listener answers and closes, which here happens only because of the
      // cancellation.
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    browser.set_value(out);
  });
  // Long enough for the half head to be accepted and read, and well short of the 2 s after which
  // the connection would be refused with 404 instead.
  std::this_thread::sleep_for(300ms);
  flag_ = true;
  auto got = wait_.get();
  t.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrCancelled));
  EXPECT_EQ(browser.get_future().get(), answer_of("400 Bad Request"));
}

TEST_F(AccountListener, NoValidCallbackByTheDeadlineIsATimeout) {
  start(1s);
  const auto began = Clock::now();
  auto got = wait_.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrTimeout));
  EXPECT_GE(Clock::now() - began, 1s);
  // With no connection to read, the deadline is noticed after one 20 ms sleep at most; the rest is
  // room for a slow machine.
  EXPECT_LT(Clock::now() - began, 1500ms);
  // The listener went with the wait.
  EXPECT_EQ(send_raw(port_, good()), "connect failed");
}

}  // namespace
}  // namespace morvalix::desktop::account::callback
