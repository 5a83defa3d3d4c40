#include "server/internal/staff/apitemplate/apitemplate.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/http_standin.h"

namespace morvalix::staff::apitemplate {
namespace {

namespace sst = store::staffstore;
using morvalix::testing::HttpStandin;
using morvalix::testing::StandinAnswer;

Input valid() {
  Input in;
  in.Name = "keyword_volume";
  in.Description = "Search volume of a keyword";
  in.Method = "get";
  in.URL = "https://api.example.com/v1/{{q}}?country={{country}}";
  in.Headers = {{"Accept", "application/json"}};
  in.Body = R"({"q":{{q}}})";
  in.Params = {{"q", "string", true, ""}, {"country", "string", false, ""}};
  return in;
}

TEST(APITemplateValidate, NormalisesTheMethodAndRefusesEachBrokenRuleWithItsReason) {
  struct Case {
    std::string name;
    std::function<void(Input&)> change;
    std::string want;  // "" passes
  };
  const std::string sixty = "0" + std::string(59, 'a');
  const Case cases[] = {
      {"valid", [](Input&) {}, ""},
      {"60 characters starting with a digit", [&](Input& in) { in.Name = sixty; }, ""},
      {"61 characters", [&](Input& in) { in.Name = sixty + "b"; },
       "template names are lowercase slugs, like keyword_volume"},
      {"a capital", [](Input& in) { in.Name = "Keyword"; }, "template names are lowercase slugs, like keyword_volume"},
      {"starts with a dash", [](Input& in) { in.Name = "-kw"; },
       "template names are lowercase slugs, like keyword_volume"},
      {"blank description", [](Input& in) { in.Description = " \t "; },
       "say in 1–2000 characters when an agent should use it"},
      {"2000 characters of description", [](Input& in) { in.Description = std::string(1000, 'x') + std::string(1000, 'x'); }, ""},
      {"2001 characters of description", [](Input& in) { in.Description = std::string(2001, 'x'); },
       "say in 1–2000 characters when an agent should use it"},
      {"HEAD", [](Input& in) { in.Method = "HEAD"; }, "unknown method"},
      {"secret header with a blank", [](Input& in) { in.SecretHeader = "X Key"; }, "secret header must be a header name"},
      {"http to another host", [](Input& in) { in.URL = "http://10.0.0.1/v"; },
       "url must be https (http only for localhost)"},
      {"header name with a colon", [](Input& in) { in.Headers = {{"X:A", "v"}}; },
       "header names are letters, digits and dashes"},
      {"header value with a line break", [](Input& in) { in.Headers = {{"X-A", "v\r\nX-Injected: 1"}}; },
       "header values are one line"},
      {"header value with NUL", [](Input& in) { in.Headers = {{"X-A", std::string("v\0w", 3)}}; },
       "header values are one line"},
      {"a credential in a header", [](Input& in) { in.Headers = {{"X-Api-Key", "sk-live-abcdefghijklmnopqrstuv"}}; },
       "put credentials in the secret header"},
      {"a bearer token in a header",
       [](Input& in) { in.Headers = {{"Authorization", "Bearer sk-ant-api03-abcdefghijklmnop"}}; },
       "put credentials in the secret header"},
      {"two params of one name", [](Input& in) { in.Params.push_back({"q", "number", false, ""}); },
       "parameters have unique names and a type: string, number or boolean"},
      {"type integer", [](Input& in) { in.Params[0].Type = "integer"; },
       "parameters have unique names and a type: string, number or boolean"},
      {"param name with a dash", [](Input& in) { in.Params[1].Name = "coun-try"; },
       "parameters have unique names and a type: string, number or boolean"},
      {"undeclared in the url", [](Input& in) { in.URL = "https://api.example.com/{{x}}"; }, "{{x}} is not a parameter"},
      {"undeclared in the body", [](Input& in) { in.Body = "{{q}} {{limit}}"; }, "{{limit}} is not a parameter"},
  };
  for (const auto& c : cases) {
    Input in = valid();
    c.change(in);
    auto r = Validate(in);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(ErrInvalid)) << c.name;
    EXPECT_EQ(r.error().message(), "template_invalid: " + c.want) << c.name;
  }

  Input in = valid();
  ASSERT_TRUE(Validate(in));
  EXPECT_EQ(in.Method, "GET");
  in.Method = "";
  ASSERT_TRUE(Validate(in));
  EXPECT_EQ(in.Method, "GET");
  in.Method = "patch";
  ASSERT_TRUE(Validate(in));
  EXPECT_EQ(in.Method, "PATCH");
  // Plain headers pass untouched.
  EXPECT_EQ(in.Headers.at("Accept"), "application/json");
}

TEST(APITemplateURL, KeepsTheHostFixedAndPlainHTTPLocal) {
  struct Case {
    std::string url;
    std::string want;  // "" passes
  };
  const std::string fixed = "template_invalid: url must be a full address whose host is fixed";
  const std::string https = "template_invalid: url must be https (http only for localhost)";
  const Case cases[] = {
      {"https://api.example.com/v1/items?q={{q}}", ""},
      {"https://api.example.com/{{q}}/x", ""},
      {"http://localhost:8080/v", ""},
      {"http://127.0.0.1:9/v?q={{q}}", ""},
      {"http://[::1]:8080/v", ""},
      {"HTTPS://api.example.com/v", ""},
      {"http://10.0.0.1/v", https},
      {"http://api.example.com/v", https},
      {"http://localhost.example.com/v", https},
      {"ftp://api.example.com/v", https},
      {"https://{{q}}.example.com/v", fixed},
      {"https://api.{{q}}/v", fixed},
      {"https://{{q}}/v", fixed},
      {"https://user@api.example.com/v", fixed},
      {"https://user:pw@api.example.com/v", fixed},
      {"/relative/path", fixed},
      {"https:///no-host", fixed},
      {"not a url", fixed},
      {"https://api.example.com/" + std::string(1976, 'a'), ""},
      {"https://api.example.com/" + std::string(1977, 'a'), fixed},
  };
  for (const auto& c : cases) {
    auto r = allowedURL(c.url);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.url << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().message(), c.want) << c.url;
    }
  }
}

sst::APITemplate stored(const std::string& url) {
  sst::APITemplate t;
  t.ID = "t1";
  t.Name = "kw";
  t.Method = "POST";
  t.URL = url;
  t.Headers = {{"accept", "application/json"}, {"x-trace-id", "abc"}};
  t.Body = R"({"q":{{q}},"n":{{n}},"all":{{all}},"opt":{{opt}}})";
  t.Params = {{"q", "string", true, ""}, {"n", "number", false, ""}, {"all", "boolean", false, ""},
              {"opt", "string", false, ""}};
  return t;
}

json::Ordered obj(const char* text) { return json::Ordered::parse(text); }

TEST(APITemplateRequest, FillsTheURLEscapedAndTheBodyAsJSON) {
  const sst::APITemplate t = stored("https://api.example.com/v/{{q}}?q={{q}}&n={{n}}&opt={{opt}}");
  auto r = Request(obj(R"({"q":"red shoes & co","n":2.5,"all":true})"), nullptr, t);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Method, "POST");
  EXPECT_EQ(r->URL, "https://api.example.com/v/red+shoes+%26+co?q=red+shoes+%26+co&n=2.5&opt=");
  EXPECT_EQ(r->Host, "api.example.com");
  EXPECT_EQ(r->Path, "/v/red+shoes+&+co");
  EXPECT_EQ(r->Body, R"({"q":"red shoes & co","n":2.5,"all":true,"opt":null})");
  EXPECT_EQ(r->Headers, (std::vector<apitool::Header>{{"Accept", "application/json"}, {"X-Trace-Id", "abc"}}));
}

TEST(APITemplateRequest, RefusesParametersThatDoNotFitTheTemplate) {
  const sst::APITemplate t = stored("https://api.example.com/v?q={{q}}");
  struct Case {
    std::string params;
    const Sentinel* code;
    std::string want;
  };
  const Case cases[] = {
      {R"({"q":"a","x":"y"})", &ErrParamUnknown, "api_param_unknown: x is not a parameter of this template"},
      {R"({})", &ErrParamMissing, "api_param_missing: q is required"},
      {R"({"q":1})", &ErrParamType, "api_param_type: q must be a string"},
      {R"({"q":null})", &ErrParamType, "api_param_type: q must be a string"},
      {R"({"q":"a","n":"2"})", &ErrParamType, "api_param_type: n must be a number"},
      {R"({"q":"a","all":"yes"})", &ErrParamType, "api_param_type: all must be a boolean"},
  };
  for (const auto& c : cases) {
    auto r = Request(obj(c.params.c_str()), nullptr, t);
    ASSERT_FALSE(r) << c.params;
    EXPECT_TRUE(r.error().is(*c.code)) << c.params;
    EXPECT_EQ(r.error().message(), c.want) << c.params;
  }
}

TEST(APITemplateRequest, SetsTheSecretHeaderFromTheGetterOnly) {
  sst::APITemplate t = stored("https://api.example.com/v");
  t.SecretHeader = "x-key";
  t.Headers["X-KEY"] = "plain";
  int asked = 0;
  auto getter = [&]() -> Result<std::string> {
    ++asked;
    return std::string("s3cr3t-value");
  };
  // No secret stored: the getter is never asked.
  auto plain = Request(obj(R"({"q":"a"})"), getter, t);
  ASSERT_TRUE(plain);
  EXPECT_EQ(asked, 0);

  t.HasSecret = true;
  auto r = Request(obj(R"({"q":"a"})"), getter, t);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(r->Headers, (std::vector<apitool::Header>{{"Accept", "application/json"},
                                                      {"X-Key", "s3cr3t-value"},
                                                      {"X-Trace-Id", "abc"}}));

  auto missing = Request(obj(R"({"q":"a"})"), [] { return Result<std::string>(fail(Error("keychain item not found"))); },
                         t);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "api_secret_missing: the template's secret is not in the Keychain; tell the user to set it again");
}

// A loopback server that sends head, then closes the connection.
class Truncating {
 public:
  explicit Truncating(std::string head) : head_(std::move(head)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    t_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      (void)::send(c, head_.data(), head_.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~Truncating() {
    ::shutdown(fd_, SHUT_RDWR);
    t_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  std::string head_;
  int fd_ = -1;
  int port_ = 0;
  std::thread t_;
};

TEST(APITemplateSend, AnswersAnyStatusCutsTheBodyAndNamesAnUnreachableHost) {
  HttpStandin api;
  const std::string big(2u << 20, 'b');
  api.script({StandinAnswer{.status = 200, .body = big},
              StandinAnswer{.status = 302, .body = "moved", .headers = {{"Location", "https://elsewhere.test/"}}},
              StandinAnswer{.status = 500, .body = std::string("bad \xff byte")},
              StandinAnswer{.status = 200, .endless = true},
              StandinAnswer{.status = 200, .body = std::string(kMaxBody, 'x')}});
  auto send = [&](const std::string& path) {
    HTTPRequest req{.Method = "GET", .URL = api.url() + path, .Host = "h", .Path = path, .Headers = {}, .Body = {}};
    return Send(Context(), req);
  };
  auto large = send("/big");
  ASSERT_TRUE(large) << large.error().message();
  EXPECT_EQ(large->Status, 200);
  EXPECT_EQ(large->Body.size(), kMaxBody);
  EXPECT_TRUE(large->Truncated);

  auto redirect = send("/old");
  ASSERT_TRUE(redirect) << redirect.error().message();
  EXPECT_EQ(redirect->Status, 302);
  EXPECT_EQ(redirect->Body, "moved");
  EXPECT_FALSE(redirect->Truncated);

  auto failed = send("/fail");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Status, 500);
  EXPECT_EQ(failed->Body, "bad \xef\xbf\xbd byte");

  // An endless answer ends once the kept part is full, long before the time-out.
  auto endless = send("/endless");
  ASSERT_TRUE(endless) << endless.error().message();
  EXPECT_TRUE(endless->Truncated);

  auto exact = send("/exact");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->Body.size(), kMaxBody);
  EXPECT_FALSE(exact->Truncated);
  ASSERT_EQ(api.requests().size(), 5u);
  EXPECT_EQ(api.requests()[1].target, "/old");

  int port = 0;
  {
    Truncating gone("");
    port = gone.port();
  }
  HTTPRequest nobody{.Method = "GET", .URL = "http://127.0.0.1:" + std::to_string(port) + "/v",
                     .Host = "127.0.0.1:" + std::to_string(port), .Path = "/v", .Headers = {}, .Body = {}};
  auto unreachable = Send(Context(), nobody);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().is(ErrUnreachable));
  EXPECT_EQ(unreachable.error().message(), "api_unreachable: 127.0.0.1:" + std::to_string(port) + " did not answer");

  Truncating cut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
  HTTPRequest half{.Method = "GET", .URL = "http://127.0.0.1:" + std::to_string(cut.port()) + "/v",
                   .Host = "127.0.0.1:" + std::to_string(cut.port()), .Path = "/v", .Headers = {}, .Body = {}};
  auto broke = Send(Context(), half);
  ASSERT_FALSE(broke);
  EXPECT_EQ(broke.error().message(),
            "api_unreachable: 127.0.0.1:" + std::to_string(cut.port()) + " broke off the answer");

  // A value that would end its header line is never sent.
  HTTPRequest injected{.Method = "GET", .URL = api.url() + "/x", .Host = "h", .Path = "/x",
                       .Headers = {{"X-A", "v\r\nX-B: 1"}}, .Body = {}};
  auto refused = Send(Context(), injected);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "template_invalid: header values are one line");
  EXPECT_EQ(api.requests().size(), 5u);
}

TEST(APITemplateInput, ReadsTheDefinitionAndRefusesWrongTypes) {
  auto in = ReadInput(json::Ordered::parse(
      R"({"name":"kw","description":"d","method":"post","url":"https://a.test/","headers":{"Accept":"x"},)"
      R"("body":"b","params":[{"name":"q","type":"string","required":true}],"secret_header":"X-Key",)"
      R"("secret":"s3cr3t-value","extra":1})"));
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->Method, "post");
  EXPECT_EQ(in->Headers.at("Accept"), "x");
  ASSERT_EQ(in->Params.size(), 1u);
  EXPECT_TRUE(in->Params[0].Required);
  EXPECT_EQ(in->Secret, "s3cr3t-value");
  EXPECT_FALSE(ReadInput(json::Ordered::parse(R"({"headers":{"Accept":1}})")));
  EXPECT_FALSE(ReadInput(json::Ordered::parse(R"({"params":{"name":"q"}})")));
  EXPECT_FALSE(ReadInput(json::Ordered::parse(R"({"name":5})")));
}

}  // namespace
}  // namespace morvalix::staff::apitemplate
