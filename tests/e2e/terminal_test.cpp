// Terminal sessions through the real morvalix-server binary: the desktop
// opens a session for a coding-agent CLI in one of its terminals, gets the
// MCP address and a bearer token, and closes it again; the refusals.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "tests/e2e/helpers.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"

namespace morvalix::e2e {
namespace {

using nlohmann::json;
using testing::StartedServer;
using testing::TempDir;

// Starts a real server on a fresh folder and registers one project, so a test can begin by opening
// sessions. A constructor cannot use gtest's fatal assertions, so a failed registration is only
// recorded and leaves `project` empty; each test therefore asserts on `project` before using it.
struct TerminalServer {
  TerminalServer() : s(testing::start_server(MORVALIX_SERVER_BIN, dir)) {
    const auto folder = std::filesystem::path(dir.path) / "app";
    std::filesystem::create_directories(folder);
    auto r = s.call("POST", "/v1/projects", json{{"path", folder.string()}, {"name", "app"}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    if (r.status == 201) project = json::parse(r.body).at("id").get<std::string>();
  }
  // Returns the raw response without checking it, so the same call serves the accepted session and
  // the refusals.
  testing::Response open(const std::string& project_id, const std::string& cli, const std::string& terminal) {
    return s.call("POST", "/v1/terminal-sessions",
                  json{{"project_id", project_id}, {"cli", cli}, {"terminal_id", terminal}}.dump());
  }

  // Declared before `s` because members are built in this order and `s` starts inside this folder.
  // Destruction runs in reverse, so the folder outlives the server object.
  TempDir dir;
  StartedServer s;
  std::string project;
};

bool base32(const std::string& s) {
  return s.size() == 26 && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567") == std::string::npos;
}

TEST(TerminalSessions, OpenHandsOutTheMCPAddressAndAToken) {
  TerminalServer f;
  ASSERT_FALSE(f.project.empty());
  auto r = f.open(f.project, "claude", "window-1");
  ASSERT_EQ(r.status, 201) << r.body;
  auto access = json::parse(r.body);
  EXPECT_EQ(access.value("mcp_url", ""), "http://" + f.s.addr + "/mcp");
  EXPECT_TRUE(base32(access.value("token", ""))) << r.body;
  const std::string id = access.value("session_id", "");
  // The prefix test comes first because `substr(3)` throws on a string shorter than three
  // characters. A good id is 29 characters long: "ts_" and 26 more.
  EXPECT_TRUE(id.starts_with("ts_") && base32(id.substr(3))) << r.body;
  // The CLI's own browser, behind the DevTools proxy of this listener.
  EXPECT_EQ(access["browser"].value("cdp", ""), "ws://" + f.s.addr + "/v1/browser/cdp/" + id) << r.body;
  EXPECT_FALSE(access["browser"].value("token", "").empty()) << r.body;

  auto del = f.s.call("DELETE", "/v1/terminal-sessions/" + id);
  EXPECT_EQ(del.status, 204) << del.body;
  // The routes sit behind the API guard.
  auto bare = testing::request(f.s.addr, "POST", "/v1/terminal-sessions", {{"Content-Type", "application/json"}},
                               json{{"project_id", f.project}, {"cli", "claude"}, {"terminal_id", "w"}}.dump());
  // The body is a valid one and the only header passed is the content type, so the refusal comes
  // from the absent token.
  EXPECT_EQ(bare.status, 401) << bare.body;
}

TEST(TerminalSessions, RefusesDraftsUnknownCLIsAndBlankTerminals) {
  TerminalServer f;
  ASSERT_FALSE(f.project.empty());
  struct Case {
    std::string project, cli, terminal;
    int status;
    std::string code;
  };
  // Each row spoils one field and keeps the others valid, so the expected code points to that
  // field. The blank terminal is three spaces, not an empty string.
  const std::vector<Case> cases = {
      {"drafts", "claude", "w1", 404, "project_not_found"},
      {"nope", "claude", "w1", 404, "project_not_found"},
      {f.project, "emacs", "w1", 400, "terminal_session_invalid"},
      {f.project, "codex", "   ", 400, "terminal_session_invalid"},
  };
  for (const auto& c : cases) {
    auto r = f.open(c.project, c.cli, c.terminal);
    EXPECT_EQ(r.status, c.status) << c.project << "/" << c.cli << " -> " << r.body;
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("code", ""), c.code) << r.body;
  }
}

}  // namespace
}  // namespace morvalix::e2e
