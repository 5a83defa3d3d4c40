#include "server/internal/mcp/tool/tool.h"

#include <gtest/gtest.h>

namespace morvalix::mcp::tool {
namespace {

struct Teammate {
  std::string to;
  std::string question;
  std::vector<Member> members() { return {{"to", &to}, {"question", &question}}; }
};

struct Mixed {
  std::string text;
  std::int64_t limit = 0;
  bool flag = false;
  std::vector<std::string> keys;
  json::Value any;
  std::vector<Member> members() {
    return {{"text", &text}, {"limit", &limit}, {"flag", &flag}, {"keys", &keys}, {"any", &any}};
  }
};

TEST(Decode, LenientMatchingAndRefusals) {
  struct Case {
    std::string name;
    std::string raw;
    bool ok;
    std::string text;
    std::int64_t limit;
  };
  const Case cases[] = {
      {"empty reads as an empty object", "", true, "", 0},
      {"literal null", "null", false, "", 0},
      {"array", "[]", false, "", 0},
      {"number", "5", false, "", 0},
      {"case-insensitive names", R"({"TEXT":"a","Limit":3})", true, "a", 3},
      {"exact spelling wins over folded", R"({"Text":"folded","text":"exact"})", true, "exact", 0},
      {"unknown members ignored", R"({"text":"a","extra":{"x":1}})", true, "a", 0},
      {"null leaves the zero value", R"({"text":null,"limit":null})", true, "", 0},
      {"fraction for an integer", R"({"limit":1.5})", false, "", 0},
      {"string for an integer", R"({"limit":"3"})", false, "", 0},
      {"out of range integer", R"({"limit":18446744073709551615})", false, "", 0},
      {"negative integer", R"({"limit":-3})", true, "", -3},
      {"object for a text", R"({"text":{}})", false, "", 0},
      {"number for a boolean", R"({"flag":1})", false, "", 0},
      {"trailing data", R"({"text":"a"} x)", false, "", 0},
      {"malformed", R"({"text":)", false, "", 0},
      {"last duplicate wins", R"({"text":"a","text":"b"})", true, "b", 0},
  };
  for (const auto& c : cases) {
    auto r = Decode<Mixed>(c.raw);
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_TRUE(r.error().is(ErrInvalid)) << c.name;
      EXPECT_EQ(r.error().message(), "invalid arguments");
      continue;
    }
    EXPECT_EQ(r->text, c.text) << c.name;
    EXPECT_EQ(r->limit, c.limit) << c.name;
  }
}

TEST(Decode, FillsListsAnyValuesAndNamedRecords) {
  auto m = Decode<Mixed>(R"({"keys":["a",null,"c"],"any":{"b":[1,2]},"flag":true})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->keys, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(m->any, json::Value::parse(R"({"b":[1,2]})"));
  EXPECT_TRUE(m->flag);
  EXPECT_FALSE(Decode<Mixed>(R"({"keys":[1]})").has_value());

  auto t = Decode<Teammate>(R"({"TO":"lead","Question":"x"})");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->to, "lead");
  EXPECT_EQ(t->question, "x");
}

TEST(Define, SchemaParsedOrNull) {
  auto d = Define("t", "desc", R"({"type":"object","b":1,"a":2})", nullptr);
  json::Writer w;
  write_json(w, d);
  // The schema keeps its written member order.
  EXPECT_EQ(w.str(), R"({"name":"t","description":"desc","inputSchema":{"type":"object","b":1,"a":2}})");

  auto bad = Define("t", "desc", "{not json", nullptr);
  json::Writer w2;
  bad.Annotations = {{"readOnlyHint", true}};
  write_json(w2, bad);
  EXPECT_EQ(w2.str(), R"({"name":"t","description":"desc","inputSchema":null,"annotations":{"readOnlyHint":true}})");
}

TEST(Results, EncodingRules) {
  struct Case {
    std::string name;
    Result r;
    std::string want;
  };
  Result with_meta = Text("x");
  with_meta.Meta = {{"k", 1}};
  Result failed = Text("boom");
  failed.IsError = true;
  Result empty_meta = Text("y");
  empty_meta.Meta = json::Value::object();
  const Case cases[] = {
      {"no items", Result{}, R"({"content":[]})"},
      {"text", Text("a<b"), R"({"content":[{"type":"text","text":"a\u003cb"}]})"},
      {"meta first", with_meta, R"({"_meta":{"k":1},"content":[{"type":"text","text":"x"}]})"},
      {"empty meta left out", empty_meta, R"({"content":[{"type":"text","text":"y"}]})"},
      {"error", failed, R"({"content":[{"type":"text","text":"boom"}],"isError":true})"},
  };
  for (const auto& c : cases) {
    json::Writer w;
    write_json(w, c.r);
    EXPECT_EQ(w.str(), c.want) << c.name;
  }
  // Map members in ascending key order.
  EXPECT_EQ(JSON(json::Value{{"b", 1}, {"a", "&"}}).Content.at(0).Text, R"({"a":"\u0026","b":1})");
}

TEST(ProjectChat, OnlyPlainChats) {
  auto chat = [] {
    Scope s;
    s.ThreadID = "t1";
    return s;
  };
  struct Case {
    std::string name;
    Scope s;
    bool want;
  };
  std::vector<Case> cases;
  cases.push_back({"plain chat", chat(), true});
  cases.push_back({"no thread", Scope{}, false});
  auto plan = chat();
  plan.PlanID = "p";
  cases.push_back({"plan", plan, false});
  auto task = chat();
  task.TaskID = "staff:chat";
  cases.push_back({"task", task, false});
  auto term = chat();
  term.Terminal = true;
  cases.push_back({"terminal", term, false});
  auto flow = chat();
  flow.Role = "flow_user";
  cases.push_back({"flow user role", flow, false});
  auto flow_thread = chat();
  flow_thread.ThreadID = "flow-user:1";
  cases.push_back({"flow user thread", flow_thread, false});
  auto role = chat();
  role.Role = "developer";
  cases.push_back({"other role", role, true});
  for (const auto& c : cases) EXPECT_EQ(ProjectChat(c.s), c.want) << c.name;
}

TEST(HistoryScope, FromRunScope) {
  Scope s;
  s.ProjectID = "p";
  s.MemoryProjectID = "mp";
  s.RunID = "r";
  s.ThreadID = "t";
  s.Role = "qa";
  s.PlanID = "plan";
  auto m = historyScope(s);
  EXPECT_EQ(m.project_id, "mp");
  EXPECT_EQ(m.run_id, "r");
  EXPECT_EQ(m.thread_id, "t");
  EXPECT_EQ(m.role, "qa");
  EXPECT_EQ(m.plan_id, "plan");
}

}  // namespace
}  // namespace morvalix::mcp::tool
