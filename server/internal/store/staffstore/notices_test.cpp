#include <map>

#include <gtest/gtest.h>

#include "server/internal/store/staffstore/store.h"
#include "server/internal/store/staffstore/testfixture_test.h"

namespace morvalix::store::staffstore {
namespace {

using testing::kCtx;

class StaffNotices : public testing::StaffTest {
 protected:
  void SetUp() override {
    StaffTest::SetUp();
    put_agent("a1", "p1");
    put_agent("b1", "p2");
  }
  Notice notice(const std::string& id, const std::string& agent, const std::string& title = "Hello") {
    return Notice{id, agent, std::nullopt, title, "", {}, {}, "", ""};
  }
};

TEST_F(StaffNotices, NoticesListNewestFirstWithTheirAgent) {
  put_routine("r1", "a1");
  claim(run("s1", "a1", "r1", "2026-12-17T09:00:00Z"));
  Notice with_run = notice("n1", "a1", "From a run");
  with_run.RunID = "s1";
  with_run.Body = "details";
  with_run.AgentName = "ignored";
  ASSERT_TRUE(store.AddNotice(kCtx, with_run));
  ASSERT_TRUE(store.AddNotice(kCtx, notice("n2", "a1")));
  ASSERT_TRUE(store.AddNotice(kCtx, notice("n3", "b1")));
  ASSERT_TRUE(store.AddNotice(kCtx, notice("n0", "a1")));
  // n1 and n2 share a time: the larger id comes first.
  db.exec("UPDATE staff_notices SET created_at = '2026-12-17T10:00:00.000000Z' WHERE id IN ('n1', 'n2')");
  db.exec("UPDATE staff_notices SET created_at = '2026-12-17T09:00:00.000000Z' WHERE id = 'n3'");
  db.exec("UPDATE staff_notices SET created_at = '2026-12-17T11:00:00.000000Z' WHERE id = 'n0'");

  struct Case {
    std::string project;
    std::int64_t limit;
    std::vector<std::string> want;
  };
  const Case cases[] = {{"", 10, {"n0", "n2", "n1", "n3"}}, {"p1", 10, {"n0", "n2", "n1"}}, {"p1", 2, {"n0", "n2"}},
                        {"p2", 10, {"n3"}}};
  for (const auto& c : cases) {
    auto list = store.Notices(kCtx, c.project, c.limit);
    ASSERT_TRUE(list) << list.error().message();
    std::vector<std::string> got;
    for (const auto& n : *list) got.push_back(n.ID);
    EXPECT_EQ(got, c.want) << "project " << c.project << " limit " << c.limit;
  }

  auto all = store.Notices(kCtx, "p1", 10);
  ASSERT_TRUE(all);
  const Notice& n1 = (*all)[2];
  EXPECT_EQ(n1.RunID, "s1");
  EXPECT_EQ(n1.Title, "From a run");
  EXPECT_EQ(n1.Body, "details");
  EXPECT_EQ(n1.AgentName, "Agent a1");
  EXPECT_EQ(n1.ProjectID, "p1");
  EXPECT_FALSE(n1.SeenAt);
}

TEST_F(StaffNotices, AddNoticeRefusesWhatTheTableRefuses) {
  struct Case {
    std::string name;
    Notice n;
  };
  Notice long_body = notice("n2", "a1");
  long_body.Body = std::string(4001, 'b');
  Notice missing_run = notice("n4", "a1");
  missing_run.RunID = "no-run";
  const Case cases[] = {
      {"empty title", notice("n1", "a1", "")},
      {"title too long", notice("n1", "a1", std::string(201, 't'))},
      {"body too long", long_body},
      {"unknown agent", notice("n3", "zz")},
      {"unknown run", missing_run},
  };
  for (const auto& c : cases) {
    auto r = store.AddNotice(kCtx, c.n);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with("save staff notice: ")) << c.name << ": " << r.error().message();
  }
  EXPECT_EQ(db.count("SELECT count(*) FROM staff_notices"), 0);
}

TEST_F(StaffNotices, SeeNoticesKeepsTheFirstSeenTime) {
  ASSERT_TRUE(store.AddNotice(kCtx, notice("n1", "a1")));
  ASSERT_TRUE(store.AddNotice(kCtx, notice("n2", "a1")));
  const std::string first = "2026-01-01T00:00:00.000000Z";
  db.exec("UPDATE staff_notices SET seen_at = $1 WHERE id = 'n1'", {first});
  ASSERT_TRUE(store.SeeNotices(kCtx, {"n1", "n2", "unknown"}));
  EXPECT_EQ(db.text("SELECT seen_at FROM staff_notices WHERE id = 'n1'"), first);
  EXPECT_NE(db.text("SELECT seen_at FROM staff_notices WHERE id = 'n2'"), "<null>");
}

TEST_F(StaffNotices, DeletingARunKeepsItsNotices) {
  put_routine("r1", "a1");
  claim(run("s1", "a1", "r1", "2026-12-17T09:00:00Z"));
  Notice n = notice("n1", "a1");
  n.RunID = "s1";
  ASSERT_TRUE(store.AddNotice(kCtx, n));
  db.exec("DELETE FROM staff_runs WHERE id = 's1'");
  auto list = store.Notices(kCtx, "", 10);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_FALSE((*list)[0].RunID);
}

class StaffSettings : public testing::StaffTest {};

struct Cards {
  std::map<std::string, std::string> ids;
};
void from_json(const json::Ordered& j, Cards& c) { j.get_to(c.ids); }
void to_json(json::Ordered& j, const Cards& c) { j = c.ids; }

TEST_F(StaffSettings, LoadSettingTellsMissingFromUndecodable) {
  Cards cards{{{"keep", "me"}}};
  auto missing = store.LoadSetting(kCtx, "staff_routine_cards_a1", cards);
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(*missing);
  EXPECT_EQ(cards.ids, (std::map<std::string, std::string>{{"keep", "me"}}));

  ASSERT_TRUE(store.SaveSetting(kCtx, "staff_routine_cards_a1", Cards{{{"call-1", "r1"}}}));
  auto found = store.LoadSetting(kCtx, "staff_routine_cards_a1", cards);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(*found);
  EXPECT_EQ(cards.ids, (std::map<std::string, std::string>{{"call-1", "r1"}}));

  // A value of another shape is found, and its decoding fails.
  ASSERT_TRUE(store.SaveSetting(kCtx, "staff_routine_cards_a2", json::Ordered::array({1, 2})));
  auto wrong = store.LoadSetting(kCtx, "staff_routine_cards_a2", cards);
  ASSERT_FALSE(wrong);

  json::Ordered raw;
  auto any = store.LoadSetting(kCtx, "staff_routine_cards_a2", raw);
  ASSERT_TRUE(any);
  EXPECT_TRUE(*any);
  EXPECT_EQ(json::encode(raw), "[1,2]");
}

TEST_F(StaffSettings, SaveSettingReplacesTheValue) {
  json::Ordered first = {{"thread_id", "t1"}, {"created", json::Ordered::object()}};
  json::Ordered second = {{"thread_id", "t2"}, {"created", {{"call-9", "a9"}}}};
  ASSERT_TRUE(store.SaveSetting(kCtx, "staff_builder_p1", first));
  ASSERT_TRUE(store.SaveSetting(kCtx, "staff_builder_p1", second));
  EXPECT_EQ(db.count("SELECT count(*) FROM app_settings WHERE key = 'staff_builder_p1'"), 1);
  EXPECT_EQ(db.text("SELECT value FROM app_settings WHERE key = 'staff_builder_p1'"),
            R"({"thread_id":"t2","created":{"call-9":"a9"}})");
}

TEST_F(StaffSettings, IntegrationStateLivesUnderItsKey) {
  ASSERT_TRUE(store.DeleteState(kCtx, "telegram"));

  json::Ordered state = {{"offset", 41}};
  ASSERT_TRUE(store.SaveState(kCtx, "telegram", state));
  EXPECT_EQ(db.text("SELECT value FROM app_settings WHERE key = 'staff_integration_telegram'"), R"({"offset":41})");
  json::Ordered back;
  auto found = store.LoadState(kCtx, "telegram", back);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(back, state);

  ASSERT_TRUE(store.DeleteState(kCtx, "telegram"));
  auto gone = store.LoadState(kCtx, "telegram", back);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST_F(StaffSettings, PausedDefaultsToFalse) {
  auto fresh = store.Paused(kCtx);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_FALSE(*fresh);
  ASSERT_TRUE(store.SetPaused(kCtx, true));
  auto paused = store.Paused(kCtx);
  ASSERT_TRUE(paused);
  EXPECT_TRUE(*paused);
  ASSERT_TRUE(store.SetPaused(kCtx, false));
  auto resumed = store.Paused(kCtx);
  ASSERT_TRUE(resumed);
  EXPECT_FALSE(*resumed);
  EXPECT_EQ(db.count("SELECT count(*) FROM app_settings WHERE key = 'staff_paused'"), 1);
}

class StaffTemplates : public testing::StaffTest {
 protected:
  APITemplate tmpl(const std::string& id, const std::string& project, const std::string& name) {
    APITemplate t;
    t.ID = id;
    t.ProjectID = project;
    t.Name = name;
    t.Method = "GET";
    t.URL = "https://api.example.com/items";
    return t;
  }
};

TEST_F(StaffTemplates, PutTemplateStoresEmptyDefaultsAndReadsBack) {
  ASSERT_TRUE(store.PutTemplate(kCtx, tmpl("t1", "p1", "items")));
  EXPECT_EQ(db.text("SELECT headers || params FROM staff_api_templates WHERE id = 't1'"), "{}[]");

  APITemplate full = tmpl("t2", "p1", "create");
  full.Description = "When a new item appears.";
  full.Method = "POST";
  full.Headers = {{"Accept", "application/json"}};
  full.Body = R"({"name":{{name}}})";
  full.Params = {APIParam{"name", "string", true, "item name"}};
  full.SecretHeader = "X-Api-Key";
  full.HasSecret = true;
  ASSERT_TRUE(store.PutTemplate(kCtx, full));
  auto got = store.Template(kCtx, "t2");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ProjectID, "p1");
  EXPECT_EQ(got->Description, full.Description);
  EXPECT_EQ(got->Method, "POST");
  EXPECT_EQ(got->Headers, full.Headers);
  EXPECT_EQ(got->Body, full.Body);
  EXPECT_EQ(got->Params, full.Params);
  EXPECT_EQ(got->SecretHeader, "X-Api-Key");
  EXPECT_TRUE(got->HasSecret);

  auto by_name = store.TemplateByName(kCtx, "p1", "create");
  ASSERT_TRUE(by_name) << by_name.error().message();
  EXPECT_EQ(by_name->ID, "t2");

  auto list = store.Templates(kCtx, "p1");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "create");
  EXPECT_EQ((*list)[1].Name, "items");
  // An empty project id is no wildcard here.
  auto none = store.Templates(kCtx, "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(StaffTemplates, NamesAreUniqueWithinAProject) {
  ASSERT_TRUE(store.PutTemplate(kCtx, tmpl("t1", "p1", "items")));
  ASSERT_TRUE(store.PutTemplate(kCtx, tmpl("t2", "p1", "orders")));

  struct Case {
    std::string name;
    APITemplate t;
    bool ok;
  };
  APITemplate resaved = tmpl("t1", "p1", "items");
  resaved.URL = "https://api.example.com/v2/items";
  const Case cases[] = {
      {"new id, taken name", tmpl("t3", "p1", "items"), false},
      {"rename onto another template", tmpl("t2", "p1", "items"), false},
      {"saved again under its own name", resaved, true},
      {"same name in another project", tmpl("t4", "p2", "items"), true},
  };
  for (const auto& c : cases) {
    auto r = store.PutTemplate(kCtx, c.t);
    if (c.ok) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(ErrTemplateExists)) << c.name << ": " << r.error().message();
    EXPECT_EQ(r.error().message(), "staff template exists") << c.name;
  }
  EXPECT_EQ(db.text("SELECT name FROM staff_api_templates WHERE id = 't2'"), "orders");
  EXPECT_EQ(db.text("SELECT url FROM staff_api_templates WHERE id = 't1'"), "https://api.example.com/v2/items");

  // An update never moves a template to another project.
  ASSERT_TRUE(store.PutTemplate(kCtx, tmpl("t1", "p2", "moved")));
  EXPECT_EQ(db.text("SELECT project_id || ':' || name FROM staff_api_templates WHERE id = 't1'"), "p1:moved");
}

TEST_F(StaffTemplates, AnotherUniqueKeyIsNotATakenName) {
  // A key of the table other than the project's names, added here.
  db.exec("CREATE UNIQUE INDEX staff_api_templates_url ON staff_api_templates(url)");
  APITemplate first = tmpl("t1", "p1", "items");
  ASSERT_TRUE(store.PutTemplate(kCtx, first));
  APITemplate same_url = tmpl("t2", "p1", "orders");
  same_url.URL = first.URL;
  auto r = store.PutTemplate(kCtx, same_url);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(ErrTemplateExists)) << r.error().message();
  EXPECT_TRUE(db::DB::IsUnique(r.error())) << r.error().message();
  EXPECT_TRUE(r.error().message().starts_with("save staff template: ")) << r.error().message();
  // The taken name still reads as one.
  APITemplate same_name = tmpl("t3", "p1", "items");
  same_name.URL = "https://api.example.com/other";
  auto taken = store.PutTemplate(kCtx, same_name);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().is(ErrTemplateExists)) << taken.error().message();
}

TEST_F(StaffTemplates, PutTemplateRefusesWhatTheTableRefuses) {
  struct Case {
    std::string name;
    std::function<void(APITemplate&)> change;
  };
  const Case cases[] = {
      {"unknown method", [](APITemplate& t) { t.Method = "HEAD"; }},
      {"empty name", [](APITemplate& t) { t.Name.clear(); }},
      {"name too long", [](APITemplate& t) { t.Name = std::string(61, 'n'); }},
      {"url too long", [](APITemplate& t) { t.URL = std::string(2001, 'u'); }},
      {"body too long", [](APITemplate& t) { t.Body = std::string(20001, 'b'); }},
      {"description too long", [](APITemplate& t) { t.Description = std::string(2001, 'd'); }},
      {"unknown project", [](APITemplate& t) { t.ProjectID = "nope"; }},
  };
  for (const auto& c : cases) {
    APITemplate t = tmpl("t1", "p1", "items");
    c.change(t);
    auto r = store.PutTemplate(kCtx, t);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with("save staff template: ")) << c.name << ": " << r.error().message();
    EXPECT_FALSE(r.error().is(ErrTemplateExists)) << c.name;
  }
  EXPECT_EQ(db.count("SELECT count(*) FROM staff_api_templates"), 0);
}

TEST_F(StaffTemplates, HeadersReadBackByteForByte) {
  // Values a redaction pass would have rewritten, next to plain ones: the
  // store keeps every one of them exactly, in the table and when read back.
  const std::map<std::string, std::string> headers = {
      {"Accept", "application/json"},
      {"Idempotency-Key", "42"},
      {"X-Request-Id", "  padded\tvalue  "},
      {"X-Quote", "\"q\" \\ <a&b> \u00e9\u2028"},
      {"X-Unicode", "caf\u00e9 \xe2\x9c\x93"},
      {"Authorization", "Bearer sk-ant-api03-abcdefghijklmnop"},
      {"X-Api-Key", "abcd1234"},
      {"X-Empty", ""},
  };
  APITemplate t = tmpl("t1", "p1", "call");
  t.Headers = headers;
  ASSERT_TRUE(store.PutTemplate(kCtx, t));
  auto got = store.Template(kCtx, "t1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Headers, headers);
  for (const auto& [name, value] : headers) {
    if (value.empty()) continue;
    EXPECT_EQ(db.count("SELECT count(*) FROM staff_api_templates, json_each(headers) "
                       "WHERE json_each.key = $1 AND json_each.value = $2",
                       {name, value}),
              1)
        << name;
  }
  // An update keeps them just as exactly.
  t.Headers["Idempotency-Key"] = "43";
  ASSERT_TRUE(store.PutTemplate(kCtx, t));
  auto again = store.Templates(kCtx, "p1");
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ(again->front().Headers, t.Headers);
}

TEST_F(StaffTemplates, MissingTemplatesAreNotFoundAndDeletingKeepsAgentLists) {
  ASSERT_TRUE(store.PutTemplate(kCtx, tmpl("t1", "p1", "items")));
  Agent a = agent("a1");
  a.APITemplates = {"t1"};
  ASSERT_TRUE(store.PutAgent(kCtx, a));
  ASSERT_TRUE(store.DeleteTemplate(kCtx, "t1"));
  auto kept = store.Agent(kCtx, "a1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->APITemplates, std::vector<std::string>{"t1"});

  struct Case {
    std::string name;
    Result<void> r;
  };
  auto drop = [](auto r) -> Result<void> {
    if (!r) return fail(r.error());
    return {};
  };
  const Case cases[] = {
      {"Template", drop(store.Template(kCtx, "t1"))},
      {"TemplateByName", drop(store.TemplateByName(kCtx, "p1", "items"))},
      {"TemplateByName other project", drop(store.TemplateByName(kCtx, "p2", "items"))},
      {"DeleteTemplate", store.DeleteTemplate(kCtx, "t1")},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.r) << c.name;
    EXPECT_TRUE(c.r.error().is(ErrNotFound)) << c.name << ": " << c.r.error().message();
  }
}

}  // namespace
}  // namespace morvalix::store::staffstore
