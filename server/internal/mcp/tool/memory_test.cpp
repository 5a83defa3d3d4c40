#include "server/internal/mcp/tool/memory.h"

#include <gtest/gtest.h>

#include "common/time/time.h"

namespace morvalix::mcp::tool {
namespace {

timefmt::Time day(std::string_view s) { return *timefmt::parse_rfc3339(s); }

// A memory store and history that record what they were asked.
class FakeMemory : public Memories, public History {
 public:
  morvalix::Result<std::vector<store::MemoryHit>> SearchMemories(const Context&, const store::MemorySearchScope& s,
                                                                 const std::string& query, int limit) override {
    scope = s;
    this->query = query;
    this->limit = limit;
    if (fail_with) return fail(Error(*fail_with));
    return hits;
  }
  morvalix::Result<std::vector<store::OperationHistory>> SearchOperationHistory(
      const Context&, const store::MemorySearchScope&, std::string_view text, std::int64_t limit) override {
    query = std::string(text);
    this->limit = static_cast<int>(limit);
    return history;
  }
  morvalix::Result<std::optional<store::OperationHistory>> ReadOperationHistory(const Context&,
                                                                                const store::MemorySearchScope&,
                                                                                std::string_view id) override {
    query = std::string(id);
    if (history.empty()) return std::optional<store::OperationHistory>();
    return std::optional<store::OperationHistory>(history.front());
  }
  std::vector<store::MemoryHit> hits;
  std::vector<store::OperationHistory> history;
  std::optional<std::string> fail_with;
  store::MemorySearchScope scope;
  std::string query;
  int limit = -1;
};

class OnlyMemories : public Memories {
 public:
  morvalix::Result<std::vector<store::MemoryHit>> SearchMemories(const Context&, const store::MemorySearchScope&,
                                                                 const std::string&, int) override {
    return std::vector<store::MemoryHit>{};
  }
};

struct Env {
  Env() {
    memory = std::make_shared<FakeMemory>();
    call.Memory = memory;
    call.Scope.RunID = "r1";
    call.Scope.ThreadID = "t1";
    call.Scope.MemoryProjectID = "p1";
    call.Scope.PlanID = "plan";
  }
  morvalix::Result<Result> run(const Definition& d, std::string_view args) { return d.Handle(Context(), call, args); }
  std::shared_ptr<FakeMemory> memory;
  Call call;
};

std::string text_of(const morvalix::Result<Result>& r) {
  if (!r) return "error: " + r.error().message();
  return r->Content.at(0).Text;
}

store::MemoryHit hit(std::string id, std::string text) {
  store::MemoryHit h;
  h.ID = std::move(id);
  h.Kind = "rule";
  h.Status = "verified";
  h.Source = "user";
  h.Text = std::move(text);
  h.UpdatedAt = day("2026-03-04T10:00:00Z");
  return h;
}

TEST(SearchMemory, ArgumentsAndLimits) {
  struct Case {
    std::string args;
    bool invalid;
    std::string query;
    int limit;
  };
  const Case cases[] = {
      {R"({"query":"deploy"})", false, "deploy", 10},
      {R"({"query":"  deploy  ","limit":50})", false, "deploy", 20},
      {R"({"query":"deploy","limit":-3})", false, "deploy", 10},
      {R"({"id":" m1 "})", false, "id=m1", 10},
      {R"({"query":"a","id":"m1"})", true, "", 0},
      {R"({"id":"  "})", true, "", 0},
      {R"({"query":"   "})", true, "", 0},
      {"", true, "", 0},
  };
  for (const auto& c : cases) {
    Env e;
    auto r = e.run(SearchMemory(), c.args);
    if (c.invalid) {
      ASSERT_FALSE(r.has_value()) << c.args;
      EXPECT_TRUE(r.error().is(ErrInvalid)) << c.args;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.args;
    EXPECT_EQ(e.memory->query, c.query) << c.args;
    EXPECT_EQ(e.memory->limit, c.limit) << c.args;
    EXPECT_EQ(e.memory->scope.project_id, "p1");
    EXPECT_EQ(e.memory->scope.plan_id, "plan");
  }
}

TEST(SearchMemory, AnswersAndMeta) {
  Env e;
  auto none = e.run(SearchMemory(), R"({"query":"say \"hi\""})");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(text_of(none), "No memories match \"say \\\"hi\\\"\".");
  EXPECT_TRUE(none->Meta.is_null());

  auto a = hit("m1", "Deploy\n  with   helm");
  a.MatchedTerms = {"deploy", "helm"};
  a.SearchKeys = "deploy\nhelm";
  a.Subject = "deploys";
  auto b = hit("m2", "Plain");
  e.memory->hits = {a, b};
  auto r = e.run(SearchMemory(), R"({"query":"deploy"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(text_of(r),
            "- [id=m1 \xC2\xB7 rule \xC2\xB7 2026-03-04 \xC2\xB7 verified \xC2\xB7 user] Deploy with helm "
            "(matched: deploy, helm)\n"
            "- [id=m2 \xC2\xB7 rule \xC2\xB7 2026-03-04 \xC2\xB7 verified \xC2\xB7 user] Plain (matched: deploy)");
  EXPECT_EQ(r->Meta, json::Value::parse(
                         R"({"memory_matches":{"m1":{"search_keys":["deploy","helm"],"subject":"deploys"}}})"));

  e.memory->fail_with = "database is locked";
  auto failed = e.run(SearchMemory(), R"({"query":"deploy"})");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "store unavailable") << "the store's text stays in the log";
}

TEST(SearchLine, MarkersStaleAndLookups) {
  auto stale = hit("m3", "Old text");
  stale.Stale = true;
  stale.Conflicts = {"m9"};
  stale.SupersededBy = "m4";
  stale.FileState = "changed";
  EXPECT_EQ(searchLine(stale, "q"), "- [id=m3 \xC2\xB7 stale] (more: search_memory id=m3)");
  EXPECT_EQ(searchLine(stale, "id=m3"),
            "- [id=m3 \xC2\xB7 rule \xC2\xB7 2026-03-04 \xC2\xB7 verified \xC2\xB7 user \xC2\xB7 file changed since "
            "2026-03-04 \xC2\xB7 stale \xC2\xB7 conflict \xC2\xB7 superseded? m4] Old text (id lookup)");
  auto unverified = hit("m5", "x");
  unverified.FileState = "unverified";
  EXPECT_EQ(searchLine(unverified, "id=m5"),
            "- [id=m5 \xC2\xB7 rule \xC2\xB7 2026-03-04 \xC2\xB7 verified \xC2\xB7 user \xC2\xB7 file content "
            "unverified] x (id lookup)");
  // A long reason is cut to 120 characters.
  auto many = hit("m6", "y");
  many.MatchedTerms = {std::string(200, 'k')};
  const auto line = searchLine(many, "q");
  EXPECT_NE(line.find("(matched: " + std::string(110, 'k') + "\xE2\x80\xA6)"), std::string::npos) << line;
  // A long text is kept within 600 characters with its pointer.
  auto big = hit("m7", std::string(900, 'z'));
  const auto cut = searchLine(big, "q");
  EXPECT_TRUE(cut.ends_with("(matched: q) (more: search_memory id=m7)")) << cut;
  EXPECT_EQ(Chars(cut), 600u);
}

store::OperationHistory record(std::string title, std::string user, std::string assistant) {
  store::OperationHistory o;
  o.id = "h1";
  o.kind = "chat";
  o.source_id = "run-1";
  o.thread_id = "t1";
  o.plan_id = "";
  o.title = std::move(title);
  o.user = std::move(user);
  o.assistant = std::move(assistant);
  o.outcome = "completed";
  o.created_at = day("2026-03-04T10:00:00.5Z");
  return o;
}

TEST(SearchHistory, ArgumentsAndAnswer) {
  struct Case {
    std::string args;
    bool invalid;
    int limit;
  };
  const Case cases[] = {
      {R"({"query":"deploy"})", false, 10},
      {R"({"query":"deploy","limit":0})", false, 10},
      {R"({"query":"deploy","limit":20})", false, 20},
      {R"({"query":"deploy","limit":21})", true, 0},
      {R"({"query":"deploy","limit":-1})", true, 0},
      {R"({"query":"deploy","limit":1.5})", true, 0},
      {R"({"query":"  "})", true, 0},
      {R"({"query":")" + std::string(2001, 'q') + "\"}", true, 0},
      {R"({"query":")" + std::string(2000, 'q') + "\"}", false, 10},
  };
  for (const auto& c : cases) {
    Env e;
    auto r = e.run(SearchHistory(), c.args);
    if (c.invalid) {
      ASSERT_FALSE(r.has_value()) << c.args.substr(0, 60);
      EXPECT_TRUE(r.error().is(ErrInvalid));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.args.substr(0, 60);
    EXPECT_EQ(e.memory->limit, c.limit);
  }

  Env e;
  e.memory->history = {record(std::string(130, 't'), "ask  <it>", "done\n\nwell")};
  auto r = e.run(SearchHistory(), R"({"query":"deploy"})");
  ASSERT_TRUE(r.has_value());
  auto v = json::Value::parse(text_of(r));
  const auto& h = v.at("results").at(0);
  EXPECT_EQ(h.at("title"), std::string(119, 't') + "\xE2\x80\xA6");
  EXPECT_EQ(h.at("excerpt"), "ask <it> done well");
  EXPECT_EQ(h.at("created_at"), "2026-03-04T10:00:00.5Z");
  EXPECT_EQ(h.at("detail"), "read_history id=h1");
  EXPECT_EQ(h.at("withdrawn"), false);
  EXPECT_EQ(v.at("warning"), std::string(kHistoryWarning));
  // Keys in ascending order, HTML characters escaped.
  EXPECT_TRUE(text_of(r).starts_with("{\"results\":[{\"created_at\":")) << text_of(r);
  EXPECT_NE(text_of(r).find("\\u003cit\\u003e"), std::string::npos);

  Call bare;
  bare.Memory = std::make_shared<OnlyMemories>();
  auto unavailable = SearchHistory().Handle(Context(), bare, R"({"query":"x"})");
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error().message(), "history_unavailable");
}

TEST(ReadHistory, PagingAndChecks) {
  const std::string body_user(5000, 'u');
  struct Case {
    std::string args;
    bool invalid;
    std::int64_t offset;
    std::size_t text_chars;
    std::optional<std::int64_t> next;
  };
  // The body is "User: " + 5000 + "\nAssistant report: " + "ok": 5027 characters.
  const std::int64_t total = 6 + 5000 + 1 + 18 + 2;
  const Case cases[] = {
      {R"({"id":"h1"})", false, 0, 4000, 4000},
      {R"({"id":"h1","offset":4000})", false, 4000, static_cast<std::size_t>(total - 4000), std::nullopt},
      {R"({"id":"h1","offset":99999})", false, total, 0, std::nullopt},
      {R"({"id":"h1","offset":10,"limit":5})", false, 10, 5, 15},
      {R"({"id":"h1","limit":12001})", true, 0, 0, std::nullopt},
      {R"({"id":"h1","offset":-1})", true, 0, 0, std::nullopt},
      {R"({"id":" "})", true, 0, 0, std::nullopt},
      {R"({"id":")" + std::string(201, 'a') + "\"}", true, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    Env e;
    e.memory->history = {record("T", body_user, "ok")};
    auto r = e.run(ReadHistory(), c.args);
    if (c.invalid) {
      ASSERT_FALSE(r.has_value()) << c.args.substr(0, 40);
      EXPECT_TRUE(r.error().is(ErrInvalid));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.args;
    auto v = json::Value::parse(text_of(r));
    EXPECT_EQ(v.at("offset"), c.offset) << c.args;
    EXPECT_EQ(Chars(v.at("text").get<std::string>()), c.text_chars) << c.args;
    EXPECT_EQ(v.contains("next_offset"), c.next.has_value()) << c.args;
    if (c.next) {
      EXPECT_EQ(v.at("next_offset"), *c.next) << c.args;
    }
    EXPECT_EQ(v.at("found"), true);
    EXPECT_EQ(v.at("warning"), std::string(kHistoryWarning));
  }

  // 100 two-byte characters make a 200-byte id, which is accepted.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xC3\xA9";
  Env e;
  auto missing = e.run(ReadHistory(), R"({"id":")" + wide + "\"}");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(e.memory->query, wide);
  EXPECT_EQ(json::Value::parse(text_of(missing)), (json::Value{{"found", false}, {"warning", kHistoryWarning}}));

  // The body is redacted before it is cut.
  Env secret;
  secret.memory->history = {record("T", "key AKIAIOSFODNN7EXAMPLE here", "ok")};
  auto red = secret.run(ReadHistory(), R"({"id":"h1"})");
  ASSERT_TRUE(red.has_value());
  EXPECT_EQ(text_of(red).find("AKIAIOSFODNN7EXAMPLE"), std::string::npos) << text_of(red);
}

class FakeTeammates : public Teammates {
 public:
  morvalix::Result<std::string> AskTeammate(const Context&, const Scope&, const std::string& to,
                                            const std::string& q) override {
    return to + " says " + q;
  }
};

TEST(AskTeammate, ChecksAndService) {
  Env e;
  auto none = e.run(AskTeammate(), R"({"to":"lead","question":"why"})");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "consult_unavailable");
  e.call.Teammates = std::make_shared<FakeTeammates>();
  EXPECT_EQ(text_of(e.run(AskTeammate(), R"({"to":"lead","question":" why"})")), "lead says  why");
  for (const std::string& bad : std::vector<std::string>{R"({"to":" ","question":"x"})", R"({"to":"lead"})",
                          R"({"to":"lead","question":")" + std::string(8001, 'q') + "\"}"}) {
    auto r = e.run(AskTeammate(), bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(ErrInvalid));
  }
}

class FakeUserSaver : public UserMemorySaver {
 public:
  morvalix::Result<store::Memory> SaveUserMemory(const Context&, const store::MemorySearchScope& s,
                                                 const UserMemory& m) override {
    scope = s;
    saved = m;
    if (m.Kind != "fact") return fail(Error("invalid_request"));
    store::Memory out;
    out.ID = "mem-1";
    out.Kind = m.Kind;
    out.Text = m.Text;
    return out;
  }
  store::MemorySearchScope scope;
  UserMemory saved;
};

class FakeSaver : public MemorySaver {
 public:
  morvalix::Result<SaveStatus> SaveMemory(const Context&, const std::string& session, const TerminalNote& n) override {
    this->session = session;
    if (n.kind == "bogus") return fail(Error(ErrInvalid).wrap("save note"));
    return SaveStatus{1, "proposed"};
  }
  std::string session;
};

TEST(SaveMemory, UserForm) {
  Env e;
  auto unwired = e.run(SaveUserMemory(), R"({"text":"Use helm","quote":"use helm","kind":"fact"})");
  ASSERT_FALSE(unwired.has_value());
  EXPECT_EQ(unwired.error().message(), "memory_unavailable");

  auto saver = std::make_shared<FakeUserSaver>();
  e.call.UserSaver = saver;
  auto ok = e.run(SaveUserMemory(),
                  R"({"text":"Use helm","quote":"use helm","kind":"fact","keys":["a","b"],"subject":"s"})");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(json::Value::parse(text_of(ok)).at("id"), "mem-1");
  EXPECT_EQ(saver->saved.Keys, (std::vector<std::string>{"a", "b"}));
  // The user form saves without the plan.
  EXPECT_EQ(saver->scope.plan_id, "");
  EXPECT_EQ(saver->scope.thread_id, "t1");

  // A kind outside the schema passes the tool and is the store's to refuse.
  auto odd = e.run(SaveUserMemory(), R"({"text":"Use helm","quote":"use helm","kind":"opinion"})");
  ASSERT_FALSE(odd.has_value());
  EXPECT_FALSE(odd.error().is(ErrInvalid));
  EXPECT_EQ(odd.error().message(), "invalid_request");

  for (const std::string& bad : std::vector<std::string>{R"({"text":" ","quote":"q","kind":"fact"})", R"({"text":"t","quote":" ","kind":"fact"})",
                          R"({"text":"t","quote":"q"})",
                          R"({"text":")" + std::string(4001, 't') + R"(","quote":"q","kind":"fact"})"}) {
    auto r = e.run(SaveUserMemory(), bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(ErrInvalid)) << bad.substr(0, 50);
  }
}

TEST(SaveMemory, TerminalForm) {
  Env e;
  auto saver = std::make_shared<FakeSaver>();
  e.call.Saver = saver;
  // Only a terminal scope may save notes.
  auto not_terminal = e.run(SaveMemory(), R"({"title":"t","content":"c"})");
  ASSERT_FALSE(not_terminal.has_value());
  EXPECT_TRUE(not_terminal.error().is(ErrInvalid));

  e.call.Scope.Terminal = true;
  e.call.Scope.RunID = "ts_abc";
  EXPECT_EQ(text_of(e.run(SaveMemory(), R"({"title":"t","content":"c","kind":"rule"})")),
            R"({"count":1,"status":"proposed"})");
  EXPECT_EQ(saver->session, "ts_abc");
  auto refused = e.run(SaveMemory(), R"({"title":"t","content":"c","kind":"bogus"})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid arguments");

  e.call.Saver = nullptr;
  auto unwired = e.run(SaveMemory(), R"({"title":"t","content":"c"})");
  ASSERT_FALSE(unwired.has_value());
  EXPECT_EQ(unwired.error().message(), "memory_unavailable");
}

}  // namespace
}  // namespace morvalix::mcp::tool
