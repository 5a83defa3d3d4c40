#include "server/internal/apitool/run/client.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/http_standin.h"

namespace morvalix::apitool::run {
namespace {

using namespace std::chrono_literals;
using morvalix::testing::HttpStandin;
using morvalix::testing::StandinAnswer;

std::string code_of(const morvalix::Error& e) { return as_error(e).code; }

// A loopback port nothing listens on.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed sin_port lets bind pick a free port, which getsockname then reads back. The socket
  // never calls listen, and closing it gives the port up.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // In and out parameter: it must hold the buffer's size before getsockname is called.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The header names are written in mixed case and one is repeated, so the checks on the received
// request cover dropping, replacing and rewriting in one exchange. The written length 999 must
// lose to the body's real 7 bytes, and the written host must replace the one in the URL.
TEST(RunClient, SendsTheRequestAsWritten) {
  HttpStandin standin;
  standin.script({StandinAnswer{.status = 201, .body = R"({"ok":true})"}});
  Client client;
  Outgoing out{.method = "POST",
               .url = standin.url() + "/login?x=1",
               .headers = {{"x-api-key", "k1"}, {"content-length", "999"}, {"hOST", "api.test:8443"},
                           {"x-multi", "a"}, {"X-MULTI", "b"}, {"x-empty", ""}},
               .body = "a=1&b=2",
               .loopback_only = true};
  auto a = client.Send(Context(), out);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->status, 201);
  EXPECT_EQ(a->status_text, "Created");
  EXPECT_EQ(a->body, R"({"ok":true})");
  EXPECT_EQ(a->size, 11);
  EXPECT_EQ(a->content_type, "application/json");

  auto seen = standin.requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& r = seen[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/login?x=1");
  EXPECT_EQ(r.body, "a=1&b=2");
  EXPECT_EQ(r.header("Content-Length"), "7");
  EXPECT_EQ(r.header("Host"), "api.test:8443");
  EXPECT_FALSE(r.header("Content-Type").has_value());  // no form type the request did not give
  // libcurl adds an Accept header by itself unless told otherwise, so its absence shows that the
  // request carries no such default.
  EXPECT_FALSE(r.header("Accept").has_value());
  std::vector<std::pair<std::string, std::string>> named;
  // Both spellings are collected, so a name that went out without being made canonical shows up as
  // a mismatch below.
  for (const auto& [k, v] : r.headers) {
    if (k.starts_with("X-") || k.starts_with("x-")) named.emplace_back(k, v);
  }
  // Written order is kept, a repeated name stays two headers, and an empty value is still sent;
  // libcurl drops a header given as a bare "Name:".
  EXPECT_EQ(named, (std::vector<std::pair<std::string, std::string>>{
                       {"X-Api-Key", "k1"}, {"X-Multi", "a"}, {"X-Multi", "b"}, {"X-Empty", ""}}));
}

TEST(RunClient, MethodsAndEmptyBodies) {
  HttpStandin standin;
  Client client;
  for (const std::string method : {"GET", "PUT", "DELETE", "OPTIONS", "PATCH", "PURGE"}) {
    auto a = client.Send(Context(), Outgoing{.method = method, .url = standin.url() + "/m"});
    ASSERT_TRUE(a.has_value()) << method << ": " << a.error().message();
  }
  auto seen = standin.requests();
  ASSERT_EQ(seen.size(), 6u);
  // The second value is the Content-Length expected for an empty body: PUT and PATCH state an
  // explicit 0, while nullopt means the header must be absent.
  const std::vector<std::pair<std::string, std::optional<std::string>>> want = {
      {"GET", std::nullopt}, {"PUT", "0"}, {"DELETE", std::nullopt},
      {"OPTIONS", std::nullopt}, {"PATCH", "0"}, {"PURGE", std::nullopt}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(seen[i].method, want[i].first);
    EXPECT_EQ(seen[i].header("Content-Length"), want[i].second) << want[i].first;
  }
}

// A handle serves exchange after exchange on its kept connection: nothing one
// exchange set (method, body, headers, the loopback rule) may reach the next.
TEST(RunClient, AnExchangeLeavesNothingToTheNext) {
  HttpStandin standin;
  standin.fallback(StandinAnswer{.body = "abc"});
  // The short limit keeps the test from hanging if leftover state makes an exchange wait for bytes
  // that never come.
  Client client(2s);
  struct Step {
    Outgoing out;
    std::string method;                         // as received
    std::optional<std::string> length;          // the Content-Length sent
    bool key = false;                           // X-Key sent
    std::string body;                           // as answered
    std::string code;                           // the failure, or "" for an answer
  };
  const std::string u = standin.url();
  // The order matters: a plain GET follows each step that could leave something behind. After HEAD
  // it must read a body again, after the POST it must lose the body and X-Key, and after the
  // refused step it must connect normally.
  const std::vector<Step> steps = {
      {{.method = "HEAD", .url = u + "/1"}, "HEAD", std::nullopt, false, "", ""},
      {{.method = "GET", .url = u + "/2"}, "GET", std::nullopt, false, "abc", ""},
      {{.method = "POST", .url = u + "/3", .headers = {{"X-Key", "k-1"}}, .body = "a=1", .loopback_only = true},
       "POST", "3", true, "abc", ""},
      {{.method = "GET", .url = u + "/4"}, "GET", std::nullopt, false, "abc", ""},
      {{.method = "DELETE", .url = u + "/5", .body = "x"}, "DELETE", "1", false, "abc", ""},
      {{.method = "POST", .url = "http://10.255.255.1:9/6", .loopback_only = true}, "", std::nullopt, false, "",
       "api_write_remote"},
      {{.method = "GET", .url = u + "/7"}, "GET", std::nullopt, false, "abc", ""},
      {{.method = "PUT", .url = u + "/8"}, "PUT", "0", false, "abc", ""},
      {{.method = "GET", .url = u + "/9"}, "GET", std::nullopt, false, "abc", ""},
  };
  std::size_t sent = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.out.url);
    auto a = client.Send(Context(), step.out);
    if (!step.code.empty()) {
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(code_of(a.error()), step.code);
      continue;
    }
    ASSERT_TRUE(a.has_value()) << a.error().message();
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, step.body);
    auto seen = standin.requests();
    ASSERT_EQ(seen.size(), ++sent);
    const auto& r = seen.back();
    EXPECT_EQ(r.method, step.method);
    EXPECT_EQ(r.header("Content-Length"), step.length);
    EXPECT_EQ(r.header("X-Key").has_value(), step.key);
    EXPECT_EQ(r.body, step.out.body);
  }
}

TEST(RunClient, AnswersAreReadAsTheyCame) {
  HttpStandin standin;
  Client client;
  // Longer than kReadLimit by 37852 bytes, so the kept length and the counted size must differ.
  const std::string big(300000, 'b');
  standin.script({
      StandinAnswer{.status = 302, .body = "", .content_type = "text/html", .headers = {{"Location", "/next"}}},
      StandinAnswer{.status = 200, .body = big, .content_type = "text/plain"},
      StandinAnswer{.status = 299,
                    .body = "x",
                    .content_type = "text/plain",
                    .headers = {{"x-b", "1"}, {"X-A", "2"}, {"x-b", "3"}}},
  });
  auto redirect = client.Send(Context(), Outgoing{.method = "GET", .url = standin.url() + "/old"});
  ASSERT_TRUE(redirect.has_value());
  EXPECT_EQ(redirect->status, 302);
  EXPECT_EQ(redirect->status_text, "Found");
  const auto location = std::find_if(redirect->headers.begin(), redirect->headers.end(),
                                     [](const Header& h) { return h.name == "Location"; });
  ASSERT_NE(location, redirect->headers.end());
  EXPECT_EQ(location->value, "/next");
  EXPECT_EQ(standin.count(), 1u);  // not followed

  auto large = client.Send(Context(), Outgoing{.method = "GET", .url = standin.url() + "/big"});
  ASSERT_TRUE(large.has_value());
  // The default BodyLimit drains the rest, so the size covers bytes that were not kept.
  EXPECT_EQ(large->size, 300000);
  EXPECT_EQ(large->body.size(), kReadLimit);

  auto odd = client.Send(Context(), Outgoing{.method = "GET", .url = standin.url() + "/h"});
  ASSERT_TRUE(odd.has_value());
  // 299 has no standard reason phrase.
  EXPECT_EQ(odd->status_text, "");
  std::vector<Header> got;
  for (const Header& h : odd->headers) {
    if (h.name.starts_with("X-")) got.push_back(h);
  }
  // Sorting is by canonical name, and equal names keep the order they arrived in: "1" stays before
  // "3".
  EXPECT_EQ(got, (std::vector<Header>{{"X-A", "2"}, {"X-B", "1"}, {"X-B", "3"}}));
  EXPECT_TRUE(std::is_sorted(odd->headers.begin(), odd->headers.end(),
                             [](const Header& a, const Header& b) { return a.name < b.name; }));
}

TEST(RunClient, Failures) {
  HttpStandin standin;
  Client quick(300ms);
  // An answer that never ends is cut by the one time limit, drain included.
  standin.script({StandinAnswer{.endless = true}, StandinAnswer{.delay = 1500ms}});
  auto start = std::chrono::steady_clock::now();
  auto endless = quick.Send(Context(), Outgoing{.method = "GET", .url = standin.url() + "/stream"});
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(code_of(endless.error()), "api_timeout");
  auto slow = quick.Send(Context(), Outgoing{.method = "GET", .url = standin.url() + "/slow"});
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(code_of(slow.error()), "api_timeout");
  // Two exchanges of 300 ms take about 600 ms; the bound lies below the 1500 ms delay, so waiting
  // for the slow answer would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);

  // The default limit of 30 s is far away, so only the context can end the next two exchanges
  // early.
  Client client;
  // The context's deadline is a time-out too; its cancellation is not.
  standin.script({StandinAnswer{.delay = 3000ms}, StandinAnswer{.delay = 3000ms}});
  auto deadline = client.Send(Context().with_timeout(200ms), Outgoing{.method = "GET", .url = standin.url() + "/d"});
  ASSERT_FALSE(deadline.has_value());
  EXPECT_EQ(code_of(deadline.error()), "api_timeout");
  auto [ctx, cancel] = Context().with_cancel();
  // Send blocks this thread, so the cancellation has to come from another one.
  std::thread stopper([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto cancelled = client.Send(ctx, Outgoing{.method = "GET", .url = standin.url() + "/c"});
  // Joined before the assertion: a failed ASSERT returns at once, and destroying a joinable thread
  // terminates the program.
  stopper.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(code_of(cancelled.error()), "api_unreachable");

  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  // A refused connection and a scheme other than http or https give the same code.
  for (const std::string& url : {refused, std::string("ftp://127.0.0.1/x"), std::string("file:///etc/passwd")}) {
    auto a = client.Send(Context(), Outgoing{.method = "GET", .url = url});
    ASSERT_FALSE(a.has_value()) << url;
    EXPECT_EQ(code_of(a.error()), "api_unreachable") << url;
  }
}

TEST(RunClient, LoopbackOnlyRefusesOtherAddressesBeforeConnecting) {
  HttpStandin standin;
  Client client(2s);
  // Keeps the colon, so a URL ending in ":8080" gives ":8080", ready to append to another host.
  const std::string port = standin.url().substr(standin.url().rfind(':'));
  // A name that resolves to loopback goes through.
  auto local = client.Send(Context(), Outgoing{.method = "POST", .url = "http://localhost" + port + "/w",
                                               .loopback_only = true});
  ASSERT_TRUE(local.has_value()) << local.error().message();
  // An address of another machine is refused without a connection attempt.
  for (const std::string& url : {std::string("http://10.255.255.1:9/w"), std::string("http://[fe80::1]:9/w"), "http://0.0.0.0" + port + "/w"}) {
    auto a = client.Send(Context(), Outgoing{.method = "POST", .url = url, .loopback_only = true});
    ASSERT_FALSE(a.has_value()) << url;
    EXPECT_EQ(code_of(a.error()), "api_write_remote") << url;
  }
  EXPECT_EQ(standin.count(), 1u);
}

TEST(RunClient, CanonicalNamesAndReasons) {
  // Each letter that starts a part between hyphens is raised and the rest are lowered, so "etag"
  // gives "Etag", not "ETag"; the empty part in "a--b" is kept.
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"content-type", "Content-Type"}, {"X-API-KEY", "X-Api-Key"}, {"etag", "Etag"}, {"a--b", "A--B"}}) {
    EXPECT_EQ(Canonical(in), want);
  }
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(418), "I'm a teapot");
  EXPECT_EQ(StatusText(599), "");
}

}  // namespace
}  // namespace morvalix::apitool::run
