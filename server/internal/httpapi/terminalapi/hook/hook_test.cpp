/*
 * Calls the two handlers and their head checks directly, with no HTTP server, and compares the
 * status, the error code and the calls that reached the fakes. The transcript and recall fakes
 * record what they are given and can be told to fail. The hook tests build a new handler for each
 * request, while the quota tests keep one object per test, because its remembered event id is part
 * of what they check. Tables run their rows on one fixture, so whatever a row leaves behind is
 * visible to the next unless it is cleared.
 */
#include "server/internal/httpapi/terminalapi/hook/hook.h"

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "tests/support/recording_writer.h"

namespace morvalix::httpapi::terminalapi::hook {
namespace {

// Two tokens are enough to tell the routes apart: claude-token passes both lookups, while
// codex-token is a live terminal but no Claude session. Any other token is a stranger.
class FakeSessions final : public Sessions {
 public:
  std::optional<Terminal> AgentTerminal(std::string_view token) const override {
    if (token == "claude-token") return Terminal{"p1", "ts_1", "claude"};
    if (token == "codex-token") return Terminal{"p1", "ts_2", "codex"};
    return std::nullopt;
  }
  bool ClaudeSession(std::string_view token) const override { return token == "claude-token"; }
};

// Gives both failure kinds the hook handler distinguishes: text in fails is an ordinary store
// error, and a tool other than claude gets the transcript error. With both in play the store error
// wins.
class FakeTranscripts final : public Transcripts {
 public:
  Result<void> Notify(const Context&, const terminalmemory::Note& n) override {
    // Recorded before any failure is returned, so the size of notes counts attempted calls, not
    // successful ones.
    notes.push_back(n);
    if (!fails.empty()) return fail(Error(fails));
    if (n.cli != "claude") return fail(Error(terminalmemory::ErrTranscript));
    return {};
  }
  std::vector<terminalmemory::Note> notes;
  std::string fails;
};

// Logs each call as one string, such as "p1/ts_1/Use tabs?" or "compacted ts_1", so that a test
// can compare order and arguments together. The broken flag fails both methods, but only after the
// call is logged.
class FakeRecall final : public Recall {
 public:
  Result<std::string> Prompt(const Context&, const std::string& project, const std::string& session,
                             const std::string& prompt) override {
    calls.push_back(project + "/" + session + "/" + prompt);
    if (broken) return fail(Error("recall: database is locked"));
    return text;
  }
  Result<void> Compacted(const Context&, const std::string& session) override {
    calls.push_back("compacted " + session);
    if (broken) return fail(Error("reset: database is locked"));
    return {};
  }
  std::vector<std::string> calls;
  std::string text = "Halvorek project memory";
  bool broken = false;
};

struct Reply {
  int status = 0;
  std::string body;
};

// Parsing runs with exceptions off, so an empty or malformed body gives an empty code. Rows that
// expect 204 can therefore list "" as their code.
std::string codeOf(const std::string& body) {
  auto v = json::Value::parse(body, nullptr, false);
  return v.is_object() ? v.value("code", "") : "";
}

// Each test gets fresh fakes, but all requests within a test share them.
class HookTest : public ::testing::Test {
 protected:
  // Goes straight to the handler without its head check, so the refusals seen here are the
  // handler's own.
  Reply call(const http::Handler& h, const std::string& body, const std::string& token = "claude-token",
             bool origin = false) {
    auto r = morvalix::testing::make_request("POST", "/v1/terminal-hook", body);
    // An empty token leaves the header out altogether, rather than sending the scheme with nothing
    // after it.
    if (!token.empty()) r.headers.set("Authorization", "Bearer " + token);
    if (origin) r.headers.set("Origin", "http://localhost:5173");
    morvalix::testing::RecordingWriter w;
    h(w, r);
    return {w.status, w.body};
  }
  Reply hook(const std::string& body, const std::string& token = "claude-token", bool origin = false) {
    return call(Hook(sessions, transcripts, recall), body, token, origin);
  }
  static std::string code(const Reply& r) { return codeOf(r.body); }

  FakeSessions sessions;
  FakeTranscripts transcripts;
  FakeRecall recall;
};

// The two origin rows differ only in the token, which shows that 403 wins over 401. In the last
// row the prompt alone is 1,048,576 characters, and the JSON around it takes the body to 1,048,589
// bytes.
TEST_F(HookTest, CredentialsAndBodiesAreCheckedFirst) {
  const std::string prompt = R"({"hook_event_name":"UserPromptSubmit","prompt":"hi"})";
  struct Case {
    const char* name;
    std::string body, token;
    bool origin;
    int status;
    std::string code;
  } cases[] = {
      {"origin with a valid token", prompt, "claude-token", true, 403, "origin_forbidden"},
      {"origin without a token", prompt, "", true, 403, "origin_forbidden"},
      {"no token", prompt, "", false, 401, "auth_invalid"},
      {"unknown token", prompt, "nope", false, 401, "auth_invalid"},
      {"not json", "{", "claude-token", false, 400, "invalid_request"},
      {"a member of another type", R"({"hook_event_name":7})", "claude-token", false, 400, "invalid_request"},
      {"over 1 MiB", R"({"prompt":")" + std::string(1 << 20, 'x') + "\"}", "claude-token", false, 400,
       "invalid_request"},
  };
  for (const auto& c : cases) {
    auto r = hook(c.body, c.token, c.origin);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(code(r), c.code) << c.name << ": " << r.body;
  }
  // Checked once after all rows: no refused request may have reached recall or the transcripts.
  EXPECT_TRUE(recall.calls.empty());
  EXPECT_TRUE(transcripts.notes.empty());
}

TEST_F(HookTest, APromptGetsTheRecalledContext) {
  // The extra member is there to show that unknown names are ignored whatever their type.
  auto r = hook(R"({"session_id":"abcdefgh","transcript_path":"/x/abcdefgh.jsonl",)"
                R"("hook_event_name":"UserPromptSubmit","prompt":"Use tabs?","extra":[1]})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Compared as exact text, including member order and the newline that ends the reply.
  EXPECT_EQ(r.body, R"({"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","additionalContext":)"
                    R"("Halvorek project memory"}})" "\n");
  // Recall is keyed by the terminal's own session, ts_1, while the note below carries the CLI's
  // session id from the body. Mixing up the two would break this pair of checks.
  EXPECT_EQ(recall.calls, (std::vector<std::string>{"p1/ts_1/Use tabs?"}));
  ASSERT_EQ(transcripts.notes.size(), 1u);
  EXPECT_EQ(transcripts.notes[0].cli, "claude");
  EXPECT_EQ(transcripts.notes[0].session_id, "abcdefgh");
  EXPECT_EQ(transcripts.notes[0].event, "UserPromptSubmit");

  // Without a transcript path the transcripts are left alone; an unknown
  // tool's transcript error never fails a prompt.
  transcripts.notes.clear();
  EXPECT_EQ(hook(R"({"hook_event_name":"UserPromptSubmit","prompt":"x"})").status, 200);
  EXPECT_TRUE(transcripts.notes.empty());
  // The codex token makes the fake's Notify fail, and the reply is still 200 because the handler
  // drops that result.
  EXPECT_EQ(hook(R"({"hook_event_name":"UserPromptSubmit","transcript_path":"/x","prompt":"x"})", "codex-token").status,
            200);

  // Nothing recalled means 204 with no body, not a 200 with an empty context.
  recall.text = "";
  auto empty = hook(R"({"hook_event_name":"UserPromptSubmit","prompt":"x"})");
  EXPECT_EQ(empty.status, 204);
  EXPECT_EQ(empty.body, "");
  // A failed recall is answered like an empty one, so this status must not turn into a 500.
  recall.broken = true;
  EXPECT_EQ(hook(R"({"hook_event_name":"UserPromptSubmit","prompt":"x"})").status, 204);
}

// The notes column is the number of Notify calls expected. It is 1 even where noting fails, and 0
// only where the reset failed first and the handler never got that far.
TEST_F(HookTest, OtherEventsNoteTheTranscript) {
  struct Case {
    const char* name;
    std::string token;
    std::string event;
    std::string store_fails;
    bool recall_broken;
    int status;
    std::string code;
    std::size_t notes;
  } cases[] = {
      {"session end", "claude-token", "SessionEnd", "", false, 204, "", 1},
      {"an unknown tool", "codex-token", "SessionEnd", "", false, 400, "terminal_transcript_invalid", 1},
      {"a store failure", "claude-token", "Stop", "track: disk I/O error", false, 500, "store_unavailable", 1},
      {"compaction", "claude-token", "PreCompact", "", false, 204, "", 1},
      {"a failed reset notes nothing", "claude-token", "PreCompact", "", true, 500, "store_unavailable", 0},
  };
  for (const auto& c : cases) {
    // The fakes outlive a row, so both logs are emptied and both failure switches set anew;
    // otherwise a row would count its predecessor's calls.
    transcripts.notes.clear();
    transcripts.fails = c.store_fails;
    recall.broken = c.recall_broken;
    recall.calls.clear();
    auto r = hook(R"({"session_id":"abcdefgh","transcript_path":"/x","hook_event_name":")" + c.event + "\"}", c.token);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(code(r), c.code) << c.name;
    EXPECT_EQ(transcripts.notes.size(), c.notes) << c.name;
    // Holds for the failed reset too, since the fake logs the call before it fails.
    if (c.event == "PreCompact") {
      EXPECT_EQ(recall.calls, (std::vector<std::string>{"compacted ts_1"})) << c.name;
    }
  }
}

// One quota object serves all calls of a test, which lets a test send the same reading twice and
// see what was remembered.
class QuotaTest : public ::testing::Test {
 protected:
  Reply call(const std::string& body, const std::string& token = "claude-token", bool origin = false) {
    auto r = morvalix::testing::make_request("POST", "/v1/terminal-quota", body);
    if (!token.empty()) r.headers.set("Authorization", "Bearer " + token);
    if (origin) r.headers.set("Origin", "http://localhost");
    morvalix::testing::RecordingWriter w;
    quota.ServeHTTP(w, r);
    return {w.status, w.body};
  }
  FakeSessions sessions;
  std::vector<contract::Envelope> stored;
  std::string observerFails;
  Quota quota{sessions,
              [this](const contract::Envelope& e) -> Result<void> {
                // A failing observer keeps nothing, so stored holds just the events that were
                // accepted.
                if (!observerFails.empty()) return fail(Error(observerFails));
                stored.push_back(e);
                return {};
              },
              [] { return timefmt::Time(std::chrono::seconds(1767225600)); }};
};

// The five-hour window is valid, but 140 percent is out of range, so the seven-day window is left
// out without refusing the body.
TEST_F(QuotaTest, AChangedStatusLineIsStoredOnce) {
  const std::string line =
      R"({"rate_limits":{"five_hour":{"used_percentage":40,"resets_at":1767229200},)"
      R"("seven_day":{"used_percentage":140,"resets_at":"2026-01-08T00:00:00+01:00"}},"model":{"id":"x"}})";
  EXPECT_EQ(call(line).status, 204);
  ASSERT_EQ(stored.size(), 1u);
  const auto& e = stored[0];
  EXPECT_EQ(e.type, "quota.updated");
  EXPECT_EQ(e.schema_version, 1u);
  // The fixture's fixed clock, 1767225600 seconds, written as UTC.
  EXPECT_EQ(e.occurred_at, "2026-01-01T00:00:00Z");
  // 40 percent becomes 0.4, and the reset at 1767229200 is 3600 seconds after the clock, hence
  // 01:00. The one window listed shows that the other was dropped.
  EXPECT_EQ(e.payload, R"({"provider":"claude","windows":[{"id":"five_hour","used_ratio":0.4,)"
                       R"("resets_at":"2026-01-01T01:00:00Z"}]})");
  EXPECT_TRUE(e.event_id.starts_with("terminal-quota:")) << e.event_id;
  // 24 hex digits are the 12 digest bytes kept in the id.
  EXPECT_EQ(e.event_id.size(), std::string("terminal-quota:").size() + 24);
  // The same line again: no second event.
  EXPECT_EQ(call(line).status, 204);
  EXPECT_EQ(stored.size(), 1u);
  // A text reset time is kept in UTC.
  EXPECT_EQ(call(R"({"rate_limits":{"seven_day":{"used_percentage":5,"resets_at":"2026-01-08T00:00:00+01:00"}}})")
                .status,
            204);
  ASSERT_EQ(stored.size(), 2u);
  // Midnight at +01:00 is 23:00 UTC on the day before.
  EXPECT_NE(stored[1].payload.find(R"("resets_at":"2026-01-07T23:00:00Z")"), std::string::npos) << stored[1].payload;
}

// The last row is no refusal: a percentage of -1 has the right type but is out of range, so no
// window is left and the answer is 204. The same member given as text is a 400.
TEST_F(QuotaTest, Refusals) {
  struct Case {
    const char* name;
    std::string body, token;
    bool origin;
    int status;
    std::string code;
  } cases[] = {
      {"origin", "{}", "claude-token", true, 403, "origin_forbidden"},
      {"a Codex session", "{}", "codex-token", false, 401, "auth_invalid"},
      {"no token", "{}", "", false, 401, "auth_invalid"},
      {"not an object", "[1]", "claude-token", false, 400, "invalid_request"},
      {"a window of another type", R"({"rate_limits":{"five_hour":3}})", "claude-token", false, 400,
       "invalid_request"},
      {"a percentage as text", R"({"rate_limits":{"five_hour":{"used_percentage":"40"}}})", "claude-token", false, 400,
       "invalid_request"},
      {"no window counts", R"({"rate_limits":{"five_hour":{"used_percentage":-1}}})", "claude-token", false, 204, ""},
  };
  for (const auto& c : cases) {
    auto r = call(c.body, c.token, c.origin);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(codeOf(r.body), c.code) << c.name;
  }
  EXPECT_TRUE(stored.empty());
  // The reading sent next is valid, so it gets past every check and fails only in the observer.
  observerFails = "append: database is locked";
  auto r = call(R"({"rate_limits":{"five_hour":{"used_percentage":1}}})");
  EXPECT_EQ(r.status, 500);
  // Nothing was remembered: the next try stores it.
  observerFails.clear();
  EXPECT_EQ(call(R"({"rate_limits":{"five_hour":{"used_percentage":1}}})").status, 204);
  EXPECT_EQ(stored.size(), 1u);
}

// The head checks give the handlers' refusals before a byte of the body is
// read; a known caller is marked authorised and may send one byte over the
// decoder's limit.
TEST(HookHeads, RefuseStrangersBeforeTheBody) {
  FakeSessions sessions;
  // Both head checks keep a reference to the sessions, which are declared first and so outlive
  // them.
  const http::HeadCheck hook_head = HookHead(sessions), quota_head = QuotaHead(sessions);
  struct Case {
    const char* name;
    const http::HeadCheck* head;
    std::string authorization;
    bool origin;
    int status;  // 0: passes
    std::string code;
  } cases[] = {
      {"hook: origin with a valid token", &hook_head, "Bearer claude-token", true, 403, "origin_forbidden"},
      {"hook: a stranger's bearer", &hook_head, "Bearer x", false, 401, "auth_invalid"},
      {"hook: no bearer scheme", &hook_head, "claude-token", false, 401, "auth_invalid"},
      {"hook: no header", &hook_head, "", false, 401, "auth_invalid"},
      {"hook: a Claude session", &hook_head, "Bearer claude-token", false, 0, ""},
      {"hook: a Codex session", &hook_head, "Bearer codex-token", false, 0, ""},
      {"quota: origin with a valid token", &quota_head, "Bearer claude-token", true, 403, "origin_forbidden"},
      {"quota: a stranger's bearer", &quota_head, "Bearer x", false, 401, "auth_invalid"},
      {"quota: a Codex session", &quota_head, "Bearer codex-token", false, 401, "auth_invalid"},
      {"quota: a Claude session", &quota_head, "Bearer claude-token", false, 0, ""},
  };
  for (const auto& c : cases) {
    // The quota rows use the hook's path as well; the head checks look only at headers.
    auto r = morvalix::testing::make_request("POST", "/v1/terminal-hook");
    // Set as written, unlike in the fixtures, so that a row can leave out the scheme.
    if (!c.authorization.empty()) r.headers.set("Authorization", c.authorization);
    if (c.origin) r.headers.set("Origin", "http://localhost:5173");
    morvalix::testing::RecordingWriter w;
    const auto limit = (*c.head)(w, r);
    EXPECT_EQ(r.authorized, c.status == 0) << c.name;
    if (c.status == 0) {
      // 1,048,577 bytes: the decoder's 1 MiB and the one extra byte.
      EXPECT_EQ(limit, std::optional<std::size_t>((1u << 20) + 1)) << c.name;
      // Status 0 means that nothing was written; a pass must leave the reply to the handler.
      EXPECT_EQ(w.status, 0) << c.name;
      continue;
    }
    // A refusal gives no body limit, and its reply is already written by the head check itself.
    EXPECT_FALSE(limit) << c.name;
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(codeOf(w.body), c.code) << c.name;
  }
}

}  // namespace
}  // namespace morvalix::httpapi::terminalapi::hook
