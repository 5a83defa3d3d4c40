#include "server/internal/mobile/tailscale/tailscale.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/support/paths.h"
#include "tests/support/process.h"

namespace morvalix::mobile::tailscale {
namespace {

using namespace std::chrono_literals;

instance::Config stable() {
  instance::Config c;
  c.Name = "stable";
  c.MobilePort = 7327;
  c.MobileHTTPSPort = 8443;
  return c;
}

std::string join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// Answers each argument list from a table; records every call.
class FakeRunner final : public Runner {
 public:
  Result<std::string> LookPath(const std::string& name) override {
    looked.push_back(name);
    if (name == found) return "/bin/" + name;
    return fail(Error("not found"));
  }
  Output Run(const Context&, const std::string& path, const std::vector<std::string>& args) override {
    calls.push_back(path + " " + join(args));
    auto it = answers.find(join(args));
    if (it == answers.end()) return Output{"", fail(Error("exit status 1"))};
    return it->second;
  }
  std::string found = "tailscale";
  std::map<std::string, Output> answers;
  std::vector<std::string> looked, calls;
};

const std::string kRunning = R"({"BackendState":"Running","Self":{"DNSName":"mac.tail1.ts.net.","UserID":7},
  "User":{"7":{"LoginName":"me@example.com"},"8":{"LoginName":"you@example.com"}},"CertDomains":["mac.tail1.ts.net"]})";

std::string serveProxy(const std::string& port, bool https, const std::string& proxy) {
  return R"({"TCP":{")" + port + R"(":{"HTTPS":)" + (https ? "true" : "false") +
         R"(}},"Web":{"mac.tail1.ts.net:)" + port + R"(":{"Handlers":{"/":{"Proxy":")" + proxy + R"("}}}}})";
}

TEST(TailscaleStatus, TailnetAndServeStates) {
  const std::string target = "http://127.0.0.1:7327";
  struct Case {
    std::string name, status, serve;
    Status want;
  };
  const Status serving{true, true, "me@example.com", "mac.tail1.ts.net", true, true, "https://mac.tail1.ts.net:8443"};
  const Status notServing{true, true, "me@example.com", "mac.tail1.ts.net", true, false, ""};
  const std::vector<Case> cases = {
      {"proxy with a trailing slash", kRunning, serveProxy("8443", true, target + "/"), serving},
      {"proxy without the slash", kRunning, serveProxy("8443", true, target), serving},
      {"member names in another case", kRunning,
       R"({"tcp":{"8443":{"https":true}},"web":{"mac.tail1.ts.net:8443":{"handlers":{"/m":{"proxy":")" + target +
           R"("}}}}})",
       serving},
      {"only inside Foreground", kRunning,
       R"({"Foreground":{"abc":{"Foreground":{"def":)" + serveProxy("8443", true, target + "/") + "}}}}", serving},
      {"another target port", kRunning, serveProxy("8443", true, "http://127.0.0.1:7328/"), notServing},
      {"HTTPS off for the port", kRunning, serveProxy("8443", false, target), notServing},
      {"another https port", kRunning, serveProxy("443", true, target), notServing},
      {"nothing served", kRunning, "{}", notServing},
      {"no entry for the user, no certificates, name without a dot",
       R"({"BackendState":"Running","Self":{"DNSName":"mac.ts.net","UserID":9},"User":{"7":{"LoginName":"x"}}})", "{}",
       Status{true, true, "", "mac.ts.net", false, false, ""}},
      {"empty certificate list",
       R"({"BackendState":"Running","Self":{"DNSName":"m.","UserID":1},"CertDomains":[]})", "{}",
       Status{true, true, "", "m", false, false, ""}},
  };
  for (const auto& c : cases) {
    FakeRunner r;
    r.answers["status --json"] = {c.status, {}};
    r.answers["serve status --json"] = {c.serve, {}};
    Service svc(r, stable());
    auto got = svc.Status(Context());
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(TailscaleStatus, WithoutTheProgramOrAStoppedBackend) {
  FakeRunner none;
  none.found = "";
  Service missing(none, stable());
  auto got = missing.Status(Context());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Status{});
  EXPECT_EQ(none.looked, Candidates());

  // A status command that fails: installed, nothing else.
  FakeRunner failing;
  Service broken(failing, stable());
  got = broken.Status(Context());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Status{true, false, "", "", false, false, ""}));

  for (const std::string state : {"Stopped", "NeedsLogin", "running"}) {
    FakeRunner r;
    r.answers["status --json"] = {R"({"BackendState":")" + state + R"(","Self":{"DNSName":"a.b."}})", {}};
    Service svc(r, stable());
    got = svc.Status(Context());
    ASSERT_TRUE(got) << state;
    EXPECT_FALSE(got->Running) << state;
    EXPECT_EQ(got->DNSName, "a.b") << state;
    // No serve status is asked for while the tailnet is down.
    EXPECT_EQ(r.calls, std::vector<std::string>{"/bin/tailscale status --json"}) << state;
  }
}

TEST(TailscaleStatus, UndecodableOutputsAndAFailedServeStatus) {
  struct Case {
    std::string name, status;
    std::optional<Output> serve;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"status not JSON", "nope", {}, "tailscale status: "},
      {"state of the wrong type", R"({"BackendState":1})", {}, "tailscale status: "},
      {"user id of the wrong type", R"({"BackendState":"Running","Self":{"UserID":"7"}})", {}, "tailscale status: "},
      {"serve status not JSON", kRunning, Output{"{", {}}, "tailscale serve status: "},
      {"serve status of the wrong shape", kRunning, Output{R"({"TCP":[]})", {}}, "tailscale serve status: "},
      {"serve status fails", kRunning, std::nullopt, "tailscale serve status: exit status 1"},
  };
  for (const auto& c : cases) {
    FakeRunner r;
    r.answers["status --json"] = {c.status, {}};
    if (c.serve) r.answers["serve status --json"] = *c.serve;
    Service svc(r, stable());
    auto got = svc.Status(Context());
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().message().starts_with(c.want)) << c.name << ": " << got.error().message();
  }
}

TEST(TailscaleStatus, JSONForm) {
  json::Writer w;
  write_json(w, Status{true, true, "me", "mac", true, true, "https://mac:8443"});
  EXPECT_EQ(w.str(),
            R"({"installed":true,"running":true,"login":"me","dns_name":"mac","https":true,"serving":true,"url":"https://mac:8443"})");
  json::Writer off;
  write_json(off, Status{});
  EXPECT_EQ(off.str(),
            R"({"installed":false,"running":false,"login":"","dns_name":"","https":false,"serving":false,"url":null})");
}

TEST(TailscaleLink, OnlyTheAdminHostsLinkAfterTheMessage) {
  const std::string msg = "Serve is not enabled on your tailnet.\nTo enable, visit:\n\n  ";
  struct Case {
    std::string output, want;
  };
  const std::vector<Case> cases = {
      {msg + "https://login.tailscale.com/f/serve?node=abc.\n", "https://login.tailscale.com/f/serve?node=abc"},
      {msg + "(https://login.tailscale.com/f/serve?node=abc).,\n", "https://login.tailscale.com/f/serve?node=abc"},
      {msg + "https://login.tailscale.com/a/b\"rest\n", "https://login.tailscale.com/a/b"},
      {msg + "https://evil.example/login.tailscale.com/x https://login.tailscale.com/ok\n",
       "https://login.tailscale.com/ok"},
      {msg + "https://login.tailscale.com.evil.example/x\n", ""},
      {msg + "http://login.tailscale.com/x\n", ""},
      {msg + "https://login.tailscale.com/\n", ""},
      {"https://login.tailscale.com/f/serve?node=abc\n", ""},  // no message, no link
  };
  for (const auto& c : cases) EXPECT_EQ(DisabledLink(c.output, kDefaultAdminHost), c.want) << c.output;
  EXPECT_EQ(DisabledLink(msg + "https://admin.test:9/x.\n", "admin.test:9"), "https://admin.test:9/x");
}

TEST(TailscaleLink, CommandOutputCancelsOnceTheLinesLinkIsComplete) {
  int cancels = 0;
  CommandOutput out("login.tailscale.com", [&] { ++cancels; });
  out.write("Serve is not enabled on your tailnet.\nvisit https://login.tailscale.com/f/se");
  EXPECT_EQ(cancels, 0);  // the link's line is not complete yet
  out.write("rve?x=1");
  EXPECT_EQ(cancels, 0);
  out.write(".\nmore\n");
  EXPECT_EQ(cancels, 1);
  EXPECT_TRUE(out.link_found());
  out.write("again\n");
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(out.text(),
            "Serve is not enabled on your tailnet.\nvisit https://login.tailscale.com/f/serve?x=1.\nmore\nagain\n");
}

// The real runner over the stand-in program.
class TailscaleProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("MORVALIX_TAILSCALE_DIR", dir.path.c_str(), 1);
    script = std::string(MORVALIX_SOURCE_DIR) + "/tests/support/standin/tailscale";
  }
  void TearDown() override { ::unsetenv("MORVALIX_TAILSCALE_DIR"); }
  void put(const std::string& name, const std::string& text) { std::ofstream(dir.path + "/" + name) << text; }
  std::string log() {
    std::ifstream in(dir.path + "/log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The real runner, finding the stand-in as "tailscale" on PATH would.
  class StandinRunner final : public Runner {
   public:
    explicit StandinRunner(std::string script) : script_(std::move(script)) {}
    Result<std::string> LookPath(const std::string& name) override {
      if (name != "tailscale") return fail(Error("not found"));
      return real.LookPath(script_);
    }
    Output Run(const Context& ctx, const std::string& path, const std::vector<std::string>& args) override {
      return real.Run(ctx, path, args);
    }
    ExecRunner real;

   private:
    std::string script_;
  };

  testing::TempDir dir;
  std::string script;
};

TEST_F(TailscaleProgram, EnablingOnATailnetWithoutServeEndsAtTheLink) {
  put("disabled", "https://login.tailscale.com/f/serve?node=n1.");
  put("status.json", kRunning);
  StandinRunner runner(script);
  Service svc(runner, stable());
  const auto start = std::chrono::steady_clock::now();
  auto got = svc.Access(Context(), true);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrServeDisabled));
  EXPECT_EQ(got.error().message(), "serve_disabled");
  auto* d = got.error().detail<DisabledError>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->URL, "https://login.tailscale.com/f/serve?node=n1");
  EXPECT_LT(took, 5s);
  EXPECT_EQ(log(), "serve --bg --https=8443 http://127.0.0.1:7327\n");
}

TEST_F(TailscaleProgram, EnableAndDisableThenTheFreshStatus) {
  put("status.json", kRunning);
  put("serve.json", serveProxy("8444", true, "http://127.0.0.1:7328/"));
  StandinRunner runner(script);
  instance::Config dev = stable();
  dev.Name = "dev";
  dev.MobilePort = 7328;
  dev.MobileHTTPSPort = 8444;
  Service svc(runner, dev);
  auto on = svc.Access(Context(), true);
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_TRUE(on->Serving);
  EXPECT_EQ(on->URL, "https://mac.tail1.ts.net:8444");
  auto off = svc.Access(Context(), false);
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_EQ(log(),
            "serve --bg --https=8444 http://127.0.0.1:7328\nstatus --json\nserve status --json\n"
            "serve --https=8444 off\nstatus --json\nserve status --json\n");

  put("fail", "no permission");
  auto failed = svc.Access(Context(), false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "tailscale serve: exit status 1");
}

TEST_F(TailscaleProgram, WithoutTheProgramAccessRefuses) {
  FakeRunner none;
  none.found = "";
  Service svc(none, stable());
  auto got = svc.Access(Context(), true);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrNotInstalled));
  EXPECT_EQ(got.error().message(), "tailscale_not_installed");
}

TEST_F(TailscaleProgram, RunnerKillsAtTheDeadlineAndLooksUpPaths) {
  ExecRunner runner;
  const auto start = std::chrono::steady_clock::now();
  // The shell's child keeps the output open: the group kill ends both.
  auto out = runner.Run(Context().with_timeout(300ms), "/bin/sh", {"-c", "echo started; sleep 30 & wait"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(out.status.error().is(ErrDeadlineExceeded)) << out.status.error().message();
  EXPECT_EQ(out.text, "started\n");

  auto both = runner.Run(Context(), "/bin/sh", {"-c", "echo one; echo two >&2; exit 3"});
  EXPECT_EQ(both.text, "one\ntwo\n");
  ASSERT_FALSE(both.status);
  EXPECT_EQ(both.status.error().message(), "exit status 3");

  auto sh = runner.LookPath("sh");
  ASSERT_TRUE(sh);
  EXPECT_TRUE(sh->starts_with("/") && sh->ends_with("/sh")) << *sh;
  EXPECT_TRUE(runner.LookPath(script));
  EXPECT_FALSE(runner.LookPath(dir.path));  // a folder is no program
  EXPECT_FALSE(runner.LookPath("morvalix-no-such-program"));
}

}  // namespace
}  // namespace morvalix::mobile::tailscale
