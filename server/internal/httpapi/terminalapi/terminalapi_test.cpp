/*
 * Sends requests for the terminal session routes through an in-memory mux and checks the answers.
 * Behind the routes stands a real terminals::Service over a store that is played by a fake. Every
 * request goes through serve, which runs the mux on a recording writer and keeps the status, body
 * and content type. The tests also call the service directly, to look up a token, to fill the
 * session limit and to close the service. In the refusal test each later part builds on the state
 * the earlier ones left, so its order matters.
 */
#include "server/internal/httpapi/terminalapi/terminalapi.h"

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "tests/support/recording_writer.h"

namespace morvalix::httpapi::terminalapi {
namespace {

class OneProject : public terminals::Store {
 public:
  // The answer is made afresh on each call, so a test may flip down between two requests. The list
  // holds one project of kind "drafts" and one ordinary project, p1; an id such as p2 is in
  // neither.
  Result<std::vector<store::Project>> Projects(const Context&) override {
    if (down) return fail("projects: database is locked");
    store::Project drafts;
    drafts.id = "drafts";
    drafts.kind = "drafts";
    store::Project p;
    p.id = "p1";
    p.path = "/src/p1";
    return std::vector<store::Project>{drafts, p};
  }
  Result<store::MemorySettings> MemorySettings(const Context&) override { return store::MemorySettings{}; }
  Result<std::int64_t> ApplyMemorySuggestion(const Context&, store::MemorySuggestion) override { return 1; }
  bool down = false;
};

struct Reply {
  int status = 0;
  std::string body;
  std::string content_type;
  // The false turns exceptions off: a body that is not JSON yields a discarded value here instead
  // of throwing.
  json::Value json() const { return json::Value::parse(body, nullptr, false); }
};

class TerminalRoutesTest : public ::testing::Test {
 protected:
  TerminalRoutesTest() {
    terminals::Options o;
    o.store = &store;
    o.mcp_url = "http://127.0.0.1:9/mcp";
    sessions = std::make_unique<terminals::Service>(std::move(o));
    Routes(mux, *sessions);
  }
  Reply serve(const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = morvalix::testing::make_request(method, target, body);
    morvalix::testing::RecordingWriter w;
    mux.serve(w, r);
    return {w.status, w.body, w.headers.get("Content-Type").value_or("")};
  }

  // Members are destroyed in reverse order, so the mux goes before the service its routes use, and
  // the service before the store it points at.
  OneProject store;
  std::unique_ptr<terminals::Service> sessions;
  http::Mux mux;
};

TEST_F(TerminalRoutesTest, OpenAnswersAccessAndDeleteEndsIt) {
  // The member "extra" is unknown to the route and must not get the request refused.
  auto r = serve("POST", "/v1/terminal-sessions", R"({"project_id":"p1","cli":"claude","terminal_id":"w1","extra":1})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.content_type, "application/json");
  auto v = r.json();
  EXPECT_EQ(v.value("mcp_url", ""), "http://127.0.0.1:9/mcp");
  const std::string token = v.value("token", "");
  const std::string id = v.value("session_id", "");
  EXPECT_EQ(token.size(), 26u);
  EXPECT_TRUE(id.starts_with("ts_")) << id;
  EXPECT_FALSE(v.contains("browser"));
  EXPECT_TRUE(sessions->RunScope(token).second);

  auto d = serve("DELETE", "/v1/terminal-sessions/" + id);
  EXPECT_EQ(d.status, 204);
  EXPECT_TRUE(d.body.empty());
  EXPECT_FALSE(sessions->RunScope(token).second);
  // Gone already: still done.
  EXPECT_EQ(serve("DELETE", "/v1/terminal-sessions/" + id).status, 204);
}

TEST_F(TerminalRoutesTest, RefusalsCarryTheirCodes) {
  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  // Text that does not parse is invalid_request. JSON that parses but has the wrong shape or
  // values, even a bare list, is terminal_session_invalid. An unknown project and the drafts
  // project get the same 404.
  const std::vector<Case> cases = {
      {"not json", 400, "invalid_request"},
      {R"({"project_id":"p1","cli":"vim","terminal_id":"w1"})", 400, "terminal_session_invalid"},
      {R"({"project_id":"p1","cli":"claude","terminal_id":"  "})", 400, "terminal_session_invalid"},
      {R"({"project_id":"p1","cli":7,"terminal_id":"w1"})", 400, "terminal_session_invalid"},
      {R"([1])", 400, "terminal_session_invalid"},
      {R"({"project_id":"drafts","cli":"claude","terminal_id":"w1"})", 404, "project_not_found"},
      {R"({"project_id":"p2","cli":"claude","terminal_id":"w1"})", 404, "project_not_found"},
  };
  for (const auto& c : cases) {
    auto r = serve("POST", "/v1/terminal-sessions", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    EXPECT_EQ(r.json().value("code", ""), c.code) << c.body;
  }

  // Each round uses a new terminal id, t0, t1 and so on, so the sessions add up to the limit and
  // the next new terminal, w1, is refused.
  for (std::size_t i = 0; i < terminals::kMaxSessions; ++i) {
    ASSERT_TRUE(sessions->Open(Context(), {"p1", "codex", "t" + std::to_string(i)}));
  }
  auto full = serve("POST", "/v1/terminal-sessions", R"({"project_id":"p1","cli":"claude","terminal_id":"w1"})");
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(full.json().value("code", ""), "terminal_session_limit");

  // The service is still full here, yet the failing project list decides the answer: 500, not the
  // limit's 409.
  store.down = true;
  auto down = serve("POST", "/v1/terminal-sessions", R"({"project_id":"p1","cli":"claude","terminal_id":"t1"})");
  EXPECT_EQ(down.status, 500);
  EXPECT_EQ(down.json().value("code", ""), "store_unavailable");
  // With the store answering again, the next refusal comes from the closed service.
  store.down = false;

  sessions->Close();
  auto closed = serve("POST", "/v1/terminal-sessions", R"({"project_id":"p1","cli":"claude","terminal_id":"t1"})");
  EXPECT_EQ(closed.status, 409);
  EXPECT_EQ(closed.json().value("code", ""), "terminal_session_missing");
}

}  // namespace
}  // namespace morvalix::httpapi::terminalapi
