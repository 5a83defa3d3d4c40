/*
 * Table-driven checks of the start-up helpers and of the root route table. The first cases feed
 * name sources, provider lists and channel names to the helpers and compare the results. The later
 * ones build an http::Mux, let checkRootTable judge it, then run hand-made requests through
 * check_head alone, so no socket or listener is opened.
 */
#include "server/cmd/server/routes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "common/contract/provider.h"
#include "server/cmd/server/config.h"
#include "server/internal/auth/token.h"
#include "tests/support/recording_writer.h"

namespace morvalix::server {
namespace {

TEST(ComputerName, PreferredTrimmedElseHostName) {
  using Source = std::function<Result<std::string>()>;
  // Sources are callables returning a Result, so a case can hold either readable text or a failure
  // without touching the disk.
  auto text = [](std::string v) -> Source { return [v] { return Result<std::string>(v); }; };
  const Source broken = [] { return Result<std::string>(fail(Error("unreadable"))); };
  struct Case {
    const char* name;
    Source preferred, fallback;
    std::string want;
  } cases[] = {
      {"preferred, trimmed", text("  Kitchen Mac\n"), text("host"), "Kitchen Mac"},
      {"preferred blank", text(" \t"), text(" host "), " host "},
      {"preferred unreadable", broken, text("host"), "host"},
      {"both unreadable", broken, broken, ""},
  };
  // Only the preferred text is trimmed: " \t" counts as blank and gives way to the fallback, whose
  // " host " comes back with its spaces. Two failures give an empty string.
  for (const auto& c : cases) EXPECT_EQ(resolveComputerName(c.preferred, c.fallback), c.want) << c.name;

  char tmpl[] = "/tmp/machine-info-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  // After the C++ escapes the file holds PRETTY_HOSTNAME="Ann\'s \"Box\"", so the reader must drop
  // the outer quotes and the backslashes, and skip the ICON_NAME line before it.
  const std::string info = "ICON_NAME=computer\nPRETTY_HOSTNAME=\"Ann\\'s \\\"Box\\\"\"\n";
  ASSERT_EQ(::write(fd, info.data(), info.size()), static_cast<ssize_t>(info.size()));
  ::close(fd);
  EXPECT_EQ(computerName(tmpl), "Ann's \"Box\"");
  ::unlink(tmpl);
  EXPECT_FALSE(computerName("/nonexistent/machine-info").empty()) << "the host name stands in";
}

// "claude" and "codex" are known even with nothing reported, while "opencode" needs a report. The
// match is exact: "OpenCode" and an empty id stay unknown beside a reported "opencode".
TEST(KnownProvider, BuiltInToolsAlwaysOthersOnlyWhileReported) {
  contract::Provider opencode;
  opencode.id = "opencode";
  struct Case {
    std::vector<contract::Provider> reported;
    std::string id;
    bool known;
  };
  const Case cases[] = {
      {{}, "claude", true},          {{}, "codex", true},           {{}, "opencode", false},
      {{opencode}, "opencode", true}, {{opencode}, "OpenCode", false}, {{opencode}, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(knownProvider(c.reported, c.id), c.known) << c.id;
}

// The service names are where earlier runs left the user's credentials: a
// changed name loses them.
TEST(AreaKeychains, NamesAndLimitsPerArea) {
  const AreaKeychains k = areaKeychains("dev", nullptr);
  const std::pair<const keychain::Keychain*, std::pair<std::string, std::size_t>> cases[] = {
      {&k.plugins, {"app.halvorek.plugins.dev", 0}}, {&k.vault, {"app.halvorek.vault.dev", 2048}},
      {&k.social, {"app.halvorek.social.dev", 0}},   {&k.gen, {"app.halvorek.gen.dev", 0}},
      {&k.staff, {"app.halvorek.staff.dev", 0}},     {&k.store, {"app.halvorek.store.dev", 2048}},
      {&k.stt, {"app.halvorek.stt.dev", 0}},
  };
  // The limit is compared along with the name: vault and store carry 2048, the other five 0.
  for (const auto& [chain, want] : cases) {
    EXPECT_EQ(chain->Service, want.first);
    EXPECT_EQ(chain->Limit, want.second) << want.first;
  }
  EXPECT_EQ(areaKeychains("stable", nullptr).stt.Service, "app.halvorek.stt.stable");
}

// The root table as protectAPI builds it: every route declares its head
// check, and a stranger's head (a wrong bearer, a body announced) is refused
// or given no body at all on each of them.
TEST(RootTable, StrangersGetNoBodyReadOnAnyRootRoute) {
  const std::string token(64, 'a');
  config cfg;
  cfg.Origins = {"http://127.0.0.1:7317"};
  http::Mux root;
  auto ok = [](http::ResponseWriter& w, http::Request&) { w.write_header(204); };
  // The routes must be registered before checkRootTable looks at them; the same stub serves as
  // both handlers, since only heads are checked here.
  protectAPI(root, ok, http::max_body(http::kDefaultMaxBody), auth::Connection{"127.0.0.1:7317", token}, cfg, ok);
  ASSERT_TRUE(checkRootTable(root));

  struct Case {
    std::string method, target;
    // Zero and nothing differ: 0 lets the request through with no body read, nothing means
    // check_head has already written the refusal.
    std::optional<std::size_t> limit;  // nothing: refused
    int status;                        // of a refusal
  };
  const Case cases[] = {
      {"GET", "/dev/account/x", 0, 0},
      {"GET", "/v1/browser/cdp/s1", 0, 0},
      {"GET", "/v1/runner/proof?nonce=x", 0, 0},
      {"POST", "/v1/runs", std::nullopt, 401},
      {"PUT", "/v1/anything", std::nullopt, 401},
  };
  for (const auto& c : cases) {
    testing::RecordingWriter w;
    auto r = testing::make_request(c.method, c.target);
    r.headers.add("Authorization", "Bearer x");
    r.headers.add("Content-Length", "1048576");
    EXPECT_EQ(root.check_head(w, r), c.limit) << c.target;
    // Passing the head check is not authorization: the GET routes let this wrong bearer through
    // with limit 0, yet the flag stays false.
    EXPECT_FALSE(r.authorized) << c.target;
    if (!c.limit) {
      EXPECT_EQ(w.status, c.status) << c.target;
    }
  }
}

TEST(RootTable, ARouteWithoutAHeadCheckFailsTheStartNamed) {
  http::Mux root;
  auto ok = [](http::ResponseWriter& w, http::Request&) { w.write_header(204); };
  // A limit of 0 still counts as a declared head check, so the table passes until the two bare
  // routes join it.
  root.handle("/mcp", ok, http::max_body(0));
  EXPECT_TRUE(checkRootTable(root));
  root.handle("POST /v1/new-hook", ok);
  root.handle("GET /v1/other", ok);
  auto r = checkRootTable(root);
  ASSERT_FALSE(r);
  // The message names both bare routes in the order they were added and leaves out "/mcp".
  EXPECT_EQ(r.error().message(), R"(root routes without a head check: "POST /v1/new-hook", "GET /v1/other")");
}

}  // namespace
}  // namespace morvalix::server
