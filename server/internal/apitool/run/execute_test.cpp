#include "server/internal/apitool/run/execute.h"

#include <gtest/gtest.h>

#include "server/internal/apitool/httpfile/httpfile.h"
#include "tests/support/http_standin.h"

namespace morvalix::apitool::run {
namespace {

using namespace std::chrono_literals;
using morvalix::testing::HttpStandin;
using morvalix::testing::StandinAnswer;

// The one request of a request file's text.
apitool::Request parsed(const std::string& text) {
  // The path is only a label for the parsed text; no file is read. Failing the block count does
  // not stop the test, so an empty Request is returned rather than indexing an empty list.
  auto p = httpfile::Parse("api/requests.http", text);
  EXPECT_EQ(p.blocks.size(), 1u) << text;
  return p.blocks.empty() ? apitool::Request{} : p.blocks[0].request;
}

class Execute : public ::testing::Test {
 protected:
  // Sets the environment name itself, so callers fill in only the permissions and hooks they care
  // about. The Expansion is built per call and therefore sees whatever the test has put into named
  // by then.
  apitool::Result run(const std::string& text, RunInput in = {}) {
    in.env = "dev";
    Expansion x{environment, named, secrets};
    return execute(Context(), client, parsed(text), in, x);
  }

  // Must stay declared before environment, whose initializer calls standin.url(): members are
  // initialized in declaration order.
  HttpStandin standin;
  // ExchangeFailures depends on this limit being shorter than its scripted 3000 ms delay.
  Client client{2s};
  env::Environment environment{"dev", {{"base", standin.url()}, {"token", "s3cr3t-tok"}}};
  std::map<std::string, apitool::Result> named;
  // Has to hold the same text as the token variable above, since masking and the secret guard look
  // for the value and not for the variable's name.
  std::vector<std::string> secrets{"s3cr3t-tok"};
};

TEST_F(Execute, VariablesFromTheEnvironmentAndEarlierResults) {
  apitool::Result login;
  login.state = "pass";
  login.body = R"({"user":{"id":7,"tags":["a"]},"n":1.50})";
  login.headers = {{"X-Token", "hdr-tok"}};
  named["login"] = login;
  standin.script({StandinAnswer{.body = R"({"echo":"s3cr3t-tok","id":7})"}});
  // One request uses a variable in the URL, a header, the body and an expectation. The header name
  // is looked up without regard to case (x-token finds X-Token), and blanks inside the braces are
  // allowed.
  auto r = run("POST {{base}}/u/{{login.response.body.user.id}}?t={{login.response.body.n}}\n"
               "Authorization: Bearer {{token}}\nX-From: {{login.response.headers.x-token}}\n\n"
               "{{login.response.body}} {{ login.response.body.user.tags }}\n"
               "# @expect body.id == {{login.response.body.user.id}}\n",
               RunInput{.allow_write = true});
  EXPECT_EQ(r.state, "pass") << r.code << " " << r.detail;
  // A number picked out of a JSON body is written anew, so 1.50 becomes 1.5 here, while the whole
  // body inserted below keeps its 1.50.
  EXPECT_EQ(r.url, standin.url() + "/u/7?t=1.5");
  ASSERT_EQ(r.expects.size(), 1u);
  EXPECT_EQ(r.expects[0].expr, "body.id == 7");
  auto seen = standin.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer s3cr3t-tok");  // the real value goes out
  EXPECT_EQ(seen[0].header("X-From"), "hdr-tok");
  // The whole body goes in byte for byte; a picked array goes in as compact JSON.
  EXPECT_EQ(seen[0].body, login.body + R"( ["a"])");
  // What callers get shows the mask instead.
  EXPECT_EQ(output(r, {"s3cr3t-tok"}).body, R"({"echo":"••••••","id":7})");
}

// A missing value is a skip when it refers to a named result that exists but failed, and an error
// when nothing has that name. An environment variable does not count as a named result:
// token.response.body.x is an error although token is set.
TEST_F(Execute, VariablesThatHaveNoValue) {
  apitool::Result failed;
  failed.state = "fail";
  named["login"] = failed;
  struct Case {
    std::string text;
    std::string state, detail, method, url;
  };
  // The expected URL is empty when the URL itself could not be expanded, expanded when only the
  // body is at fault, and left as written for a skip.
  const std::vector<Case> cases = {
      {"GET {{nope}}/users\n", "error", "nope", "GET", ""},
      {"POST {{base}}/a\n\nx={{ unclosed \n", "error", "unclosed", "POST", "$B/a"},
      {"GET {{base}}/a\nX: {{login.response.body.id}}\n", "skip", "login.response.body.id", "GET", "{{base}}/a"},
      {"GET {{base}}/{{me.response.body.id}}\n", "error", "me.response.body.id", "GET", ""},
      {"GET {{base}}/a\n\n{{login.response.body}}\n", "skip", "login.response.body", "GET", "{{base}}/a"},
      {"GET {{base}}/{{token.response.body.x}}\n", "error", "token.response.body.x", "GET", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = run(c.text);
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.code, "api_var_missing");
    EXPECT_EQ(r.detail, c.detail);
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.url, c.url.starts_with("$B") ? standin.url() + c.url.substr(2) : c.url);
  }
  EXPECT_EQ(standin.count(), 0u);
}

// Permission does not open other machines to writes: POST and DELETE there are refused even with
// allow_write. Without a hook, HEAD needs no permission.
TEST_F(Execute, WriteRulesAndApproval) {
  struct Case {
    std::string text;
    bool allow;
    std::string code;  // "" when sent
  };
  const std::vector<Case> cases = {
      {"POST http://api.example.com/a\n", true, "api_write_remote"},
      {"DELETE http://10.0.0.1/a\n", true, "api_write_remote"},
      {"POST {{base}}/a\n", false, "api_write_not_allowed"},
      {"POST {{base}}/a\n", true, ""},
      {"HEAD {{base}}/a\n", false, ""},
      {"GET ftp://127.0.0.1/a\n", false, "api_invalid_url"},
      {"GET http:///a\n", false, "api_invalid_url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::size_t before = standin.count();
    auto r = run(c.text, RunInput{.allow_write = c.allow});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(standin.count(), before + (c.code.empty() ? 1 : 0));
  }
  // A GET to another machine is sent (here it cannot get there).
  auto remote = run("GET http://remote.invalid/a\n");
  // The .invalid domain is reserved and never resolves, so the request fails without reaching a
  // real host.
  EXPECT_EQ(remote.state, "error");
  EXPECT_NE(remote.code, "api_write_remote");

  std::vector<std::string> asked;
  // Each run gets a copy of guarded, but the copied hook still refers to the one asked list.
  RunInput guarded{.before_write = [&](const Context&, const Summary& s) -> morvalix::Result<void> {
                     asked.push_back(s.method);
                     if (s.method == "PUT") return fail(make_error(ErrActionDenied));
                     return {};
                   },
                   .allow_write = true};
  const std::size_t before = standin.count();
  for (const std::string method : {"GET", "HEAD", "OPTIONS", "POST", "PUT"}) {
    auto r = run(method + " {{base}}/x\n", guarded);
    EXPECT_EQ(r.code, method == "PUT" ? "action_denied" : "") << method;
  }
  // With a hook set, HEAD and OPTIONS are asked about too, and only GET passes unasked. PUT is
  // asked about but refused before sending, hence four arrivals from five runs.
  EXPECT_EQ(asked, (std::vector<std::string>{"HEAD", "OPTIONS", "POST", "PUT"}));
  EXPECT_EQ(standin.count(), before + 4);
}

TEST_F(Execute, GuardedSecretsLeaveOnlyWhenSeen) {
  std::vector<std::string> asked;
  auto hook = [&](const Context&, const Summary& s) -> morvalix::Result<void> {
    asked.push_back(s.url);
    return fail(make_error(ErrActionDenied));
  };
  // A GET to another machine with a private value is asked; one without, or
  // to this machine, is not.
  RunInput guarded{.before_write = hook, .guard_secrets = true};
  EXPECT_EQ(run("GET http://remote.invalid/a?k={{token}}\n", guarded).code, "action_denied");
  EXPECT_EQ(run("GET http://remote.invalid/a\nAuthorization: {{token}}\n", guarded).code, "action_denied");
  EXPECT_NE(run("GET http://remote.invalid/a\n", guarded).code, "action_denied");
  EXPECT_EQ(run("GET {{base}}/a?k={{token}}\n", guarded).code, "");
  // The hook receives the real URL here; Service::wrap is what masks the summary before a caller's
  // hook sees it. The second entry shows that a secret in a header alone is enough to ask.
  EXPECT_EQ(asked, (std::vector<std::string>{"http://remote.invalid/a?k=s3cr3t-tok", "http://remote.invalid/a"}));
  // Without a hook it takes the write permission.
  RunInput bare{.guard_secrets = true};
  EXPECT_EQ(run("GET http://remote.invalid/a?k={{token}}\n", bare).code, "api_secret_remote");
  RunInput allowed{.allow_write = true, .guard_secrets = true};
  EXPECT_NE(run("GET http://remote.invalid/a?k={{token}}\n", allowed).code, "api_secret_remote");
  // Unguarded (the user's own runs), nothing changes.
  EXPECT_NE(run("GET http://remote.invalid/a?k={{token}}\n").code, "api_secret_remote");
  EXPECT_EQ(Status("api_secret_remote"), 403);
}

TEST_F(Execute, StatesAndBodies) {
  std::string euros;
  for (int i = 0; i < 100000; ++i) euros += "\u20ac";  // 300,000 bytes
  // Answers are used up in order, one per run below, so adding or moving a run means changing this
  // list as well.
  standin.script({
      StandinAnswer{.status = 302, .content_type = "text/html", .headers = {{"Location", "/next"}}},
      StandinAnswer{.status = 404, .body = "missing", .content_type = "text/plain"},
      StandinAnswer{.status = 404, .body = "missing", .content_type = "text/plain"},
      StandinAnswer{.status = 200, .body = euros, .content_type = "text/plain"},
      StandinAnswer{.status = 200, .body = "\x89PNG\r\n", .content_type = "image/png"},
      StandinAnswer{.status = 200, .body = std::string("a\0b", 3), .content_type = "text/plain"},
      StandinAnswer{.status = 200, .body = "<svg/>", .content_type = "image/svg+xml"},
      StandinAnswer{.status = 500, .body = "down", .content_type = "text/plain"},
  });
  auto redirect = run("GET {{base}}/old\n");
  // The redirect is returned, not followed, and without expectations it counts as neither pass nor
  // fail.
  EXPECT_EQ(redirect.state, "none");
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.status_text, "Found");
  EXPECT_NE(std::find(redirect.headers.begin(), redirect.headers.end(), Header{"Location", "/next"}),
            redirect.headers.end());
  EXPECT_EQ(run("GET {{base}}/a\n").state, "fail");
  // Expectations replace the default judgement: the same 404 that failed above passes once it is
  // expected.
  auto expected = run("GET {{base}}/a\n# @expect status == 404\n");
  EXPECT_EQ(expected.state, "pass");
  EXPECT_GE(expected.ms, 0);

  auto big = run("GET {{base}}/big\n# @expect body contains x\n");
  // The size reports the full answer, although the body kept is shorter.
  EXPECT_EQ(big.size, 300000);
  EXPECT_TRUE(big.body_truncated);
  // 87,381 characters of 3 bytes make 262,143 bytes; one more would exceed 262,144.
  EXPECT_EQ(big.body.size(), 262143u);  // cut at the character boundary below 256 KiB
  EXPECT_EQ(big.detail, "");
  EXPECT_EQ(big.state, "fail");
  ASSERT_EQ(big.expects.size(), 1u);
  EXPECT_EQ(big.expects[0].got, big.body);
  auto shaped = output(big, {});
  EXPECT_TRUE(shaped.body_truncated);
  EXPECT_EQ(shaped.body.size(), 262143u);
  EXPECT_EQ(shaped.expects[0].got, shaped.body);

  // A zero byte makes an answer binary even when it is declared text/plain.
  for (const char* path : {"/png", "/zero"}) {
    auto r = run(std::string("GET {{base}}") + path + "\n");
    EXPECT_EQ(r.detail, "binary") << path;
    EXPECT_EQ(r.body, "") << path;
  }
  // An image type alone does not make an answer binary: SVG is text and keeps its body.
  auto svg = run("GET {{base}}/svg\n");
  EXPECT_EQ(svg.detail, "");
  EXPECT_EQ(svg.body, "<svg/>");
  // Each expectation is judged on its own: one that cannot be parsed fails in its place, and the
  // one after it is still checked.
  auto down = run("GET {{base}}/down\n# @expect status < 500\n# @expect bad\n# @expect body == down\n");
  EXPECT_EQ(down.state, "fail");
  ASSERT_EQ(down.expects.size(), 3u);
  EXPECT_FALSE(down.expects[0].pass);
  EXPECT_EQ(down.expects[1].got, "parse error");
  EXPECT_TRUE(down.expects[2].pass);
}

TEST_F(Execute, ExchangeFailures) {
  standin.script({StandinAnswer{.delay = 3000ms}});
  auto slow = run("GET {{base}}/slow\n");
  EXPECT_EQ(slow.state, "error");
  EXPECT_EQ(slow.code, "api_timeout");
  // Slightly under the client's 2 s, leaving room for timer and rounding differences.
  EXPECT_GE(slow.ms, 1900);
  auto refused = run("GET http://127.0.0.1:1/\n");
  EXPECT_EQ(refused.code, "api_unreachable");
}

}  // namespace
}  // namespace morvalix::apitool::run
