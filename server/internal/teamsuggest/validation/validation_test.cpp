#include "server/internal/teamsuggest/validation/validation.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/jsonread/parse.h"
#include "common/text/text.h"
#include "apps/runner/src/team_suggest/schema.h"
#include "server/internal/projects/test_repo.h"
#include "server/internal/teamsuggest/evidence/evidence.h"
#include "server/internal/teamsuggest/evidence/fixture_test.h"
#include "server/internal/teamsuggest/validation/answer_test.h"

namespace morvalix::teamsuggest::validation {
namespace {

using json::Ordered;
using projects::testing::git;
using projects::testing::TempDir;
namespace fsys = std::filesystem;
using namespace validation::testing;  // NOLINT(google-build-using-namespace)

Ordered parse(std::string_view s) {
  auto v = jsonread::parse(s);
  EXPECT_TRUE(v) << s;
  return v ? *v : Ordered();
}

class Validation : public ::testing::Test {
 protected:
  void SetUp() override {
    evidence::testing::build_fixture(repo);
    auto p = evidence::Collect(Context::Background(), repo.string());
    ASSERT_TRUE(p) << p.error().message();
    package = *p;
    input.evidence = parse(evidence::PackageJSON(package));
    input.memories = Ordered::array();
    input.current = parse(R"({"workers":[{"id":"lead","role":"lead","name":"Lead","provider":"claude","model":"claude-opus-4",
                                "effort":"high","permission":"read_only"}],"settings":{"max_runs_per_plan":20}})");
    input.profiles = Ordered::array();
    input.providers = Ordered::array({provider("claude")});
    input.quotas = Ordered::array({quota("claude", now - std::chrono::hours(1))});
  }

  Result<spec::Result> validate(const Ordered& a) { return Validate(repo.string(), json::encode(a), input, now); }

  TempDir tmp;
  fsys::path repo = tmp.path() / "repo";
  evidence::Package package;
  spec::Input input;
  timefmt::Time now = timefmt::now();
};

std::string sha256_hex(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return text::lower_hex(d, sizeof d);
}

TEST(Schema, TheEmbeddedContract) {
  // The runner prompts with the schema the server checks against.
  EXPECT_EQ(sha256_hex(Schema()), sha256_hex(runner::team_suggest::Schema()));
  EXPECT_GT(Schema().size(), 10000u);
  const Ordered schema = parse(Schema());
  EXPECT_EQ(schema["$id"], "http://morvalix.localhost/contracts/team_suggestion_v1.schema.json");
  EXPECT_EQ(schema["$schema"], "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(schema["title"], "Team suggestion v1");
  std::vector<std::string> defs;
  for (const auto& [name, _] : schema["$defs"].items()) defs.push_back(name);
  EXPECT_EQ(defs, (std::vector<std::string>{"Evidence", "Line", "Sections", "Tools", "Worker", "Member", "Option", "Result",
                                            "Start", "Dismiss", "Selection", "Apply"}));
}

TEST(Shape, RefusesWhatTheSchemaRefuses) {
  using Edit = std::function<void(Ordered&)>;
  struct Case {
    std::string name;
    Edit edit;
    bool ok;
  };
  const Case cases[] = {
      {"as made", [](Ordered&) {}, true},
      {"two options", [](Ordered& a) { a["options"].erase(2); }, false},
      {"no profile", [](Ordered& a) { a["options"][0]["members"][0].erase("profile"); }, false},
      {"an extra property", [](Ordered& a) { a["options"][0]["extra"] = 1; }, false},
      {"glyph 24", [](Ordered& a) { a["options"][0]["members"][0]["worker"]["glyph"] = 24; }, false},
      {"a 601-character line", [](Ordered& a) { a["options"][0]["members"][0]["profile"]["rules"][0]["text"] = std::string(601, 'a'); }, false},
      {"600 Turkish letters", [](Ordered& a) {
         std::string t;
         for (int i = 0; i < 600; ++i) t += "ş";
         a["options"][0]["members"][0]["profile"]["rules"][0]["text"] = t;
       }, true},
      {"line 0", [](Ordered& a) { a["options"][0]["evidence"][0]["line"] = 0; }, false},
  };
  for (const auto& c : cases) {
    Ordered a = answer();
    c.edit(a);
    auto got = Shape(json::encode(a));
    EXPECT_EQ(got.has_value(), c.ok) << c.name << (got ? "" : ": " + got.error().message());
    if (!got && !c.ok) {
      EXPECT_TRUE(got.error().is(ErrSchemaInvalid)) << c.name;
    }
  }
  auto deep = Shape(std::string(100000, '[') + std::string(100000, ']'));
  EXPECT_FALSE(deep);
}

TEST(QuoteAtLine, StartsOnTheCitedLine) {
  const std::string text = "one two\nthree\nfour\nfive\nsix\nseven\n";
  struct Case {
    std::int64_t line;
    std::string quote;
    bool want;
  };
  const Case cases[] = {
      {1, "two\nthree\nfour", true},  // mid-line, over the next two lines
      {1, "three", false},            // its first line stands on the following line
      {2, "three\nfour\nfive\nsix\nseven", true},
      {1, "one two\nthree\nfour\nfive\nsix\nseven", false},  // six lines
      {1, "two\nthreex", false},
      {0, "one", false},
      {8, "one", false},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_at_line(text, c.line, c.quote), c.want) << c.line << " " << c.quote;
}

TEST_F(Validation, KeepsAnAnswerThatHolds) {
  auto got = validate(answer());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->options.size(), 3u);
  EXPECT_EQ(got->unknowns, std::vector<std::string>{"x"});
  EXPECT_EQ(got->options[0].members[1].profile.rules.size(), 20u);
  EXPECT_TRUE(got->options[0].members[1].unknowns.empty());
  EXPECT_TRUE(Recheck(repo.string(), input, got->options[0], now));
}

TEST_F(Validation, OptionsThatFailAreDropped) {
  using Edit = std::function<void(Ordered&)>;
  auto custom = [](const std::string& id) {
    Ordered w = worker(id, "custom");
    w["description"] = "helps";
    w["instructions"] = "help";
    return w;
  };
  struct Case {
    std::string name;
    Edit edit;
    bool kept;
  };
  const Case cases[] = {
      {"six members", [&](Ordered& o) { o = option("balanced", {worker("lead", "lead"), worker("dev", "developer"), worker("qa", "qa"),
                                                               worker("an", "analyst"), custom("c1"), custom("c2")}); }, true},
      {"seven members", [&](Ordered& o) { o = option("balanced", {worker("lead", "lead"), worker("dev", "developer"), worker("qa", "qa"),
                                                                 worker("an", "analyst"), custom("c1"), custom("c2"), custom("c3")}); }, false},
      {"two developers", [](Ordered& o) { o = option("balanced", {worker("lead", "lead"), worker("dev", "developer"), worker("dev2", "developer"),
                                                                 worker("qa", "qa"), worker("an", "analyst")}); }, false},
      {"no developer", [&](Ordered& o) { o = option("balanced", {worker("lead", "lead"), custom("c1"), worker("qa", "qa"), worker("an", "analyst")}); }, false},
      {"effort ultra", [](Ordered& o) { o["members"][1]["worker"]["effort"] = "ultra"; }, false},
      {"a model outside the catalogue", [](Ordered& o) { o["members"][1]["worker"]["model"] = "claude-opus-9"; }, false},
      {"an effort the model lacks", [](Ordered& o) { o["members"][1]["worker"]["effort"] = "medium"; }, false},
      {"a known MCP server", [](Ordered& o) { o["members"][1]["worker"]["tools"]["mcp"] = Ordered::array({"db"}); }, true},
      {"an unknown MCP server", [](Ordered& o) { o["members"][1]["worker"]["tools"]["mcp"] = Ordered::array({"nope"}); }, false},
      {"an unknown skill", [](Ordered& o) { o["members"][1]["worker"]["tools"]["skills"] = Ordered::array({"x"}); }, false},
      {"19 profile lines", [](Ordered& o) { o["members"][1]["profile"] = profile(19); }, false},
      {"40 profile lines", [](Ordered& o) { o["members"][1]["profile"] = profile(40); }, true},
      {"a citation past the end", [](Ordered& o) { o["evidence"][0] = cite("README.md", 99, "# Demo"); }, false},
      {"a blank quote", [](Ordered& o) { o["evidence"][0] = cite("README.md", 1, "  "); }, false},
      {"a quote holding a token", [](Ordered& o) { o["evidence"][0] = cite("README.md", 3, "Set api_key=sk-ant-abcdefghijklmnop"); }, false},
      {"a quote mid-line over three lines", [](Ordered& o) { o["evidence"][0] = cite("Makefile", 1, "test: deps\n\tgo build ./...\nX :="); }, true},
      {"a quote whose first line is the next", [](Ordered& o) { o["evidence"][0] = cite("Makefile", 1, "\tgo build"); }, false},
      {"a credential file", [](Ordered& o) { o["evidence"][0] = cite(".env.production", 1, "SECRET=1"); }, false},
      {"scope src/*", [](Ordered& o) { o["members"][1]["worker"]["write_scope"] = Ordered::array({"src/*", "*"}); }, true},
      {"scope lib/*", [](Ordered& o) { o["members"][1]["worker"]["write_scope"] = Ordered::array({"lib/*"}); }, false},
      {"scope ../x/*", [](Ordered& o) { o["members"][1]["worker"]["write_scope"] = Ordered::array({"../x/*"}); }, false},
  };
  for (const auto& c : cases) {
    Ordered a = answer();
    c.edit(a["options"][1]);
    auto got = validate(a);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    const bool rejected = std::ranges::find(got->unknowns, "option_rejected:balanced") != got->unknowns.end();
    EXPECT_EQ(got->options.size(), c.kept ? 3u : 2u) << c.name;
    EXPECT_EQ(rejected, !c.kept) << c.name;
  }

  Ordered twice = answer();
  twice["options"][1]["size"] = "lean";
  auto dup = validate(twice);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is(ErrSchemaInvalid));
}

TEST_F(Validation, ProvidersAndQuotas) {
  // With both providers signed in, developer and QA must differ.
  input.providers = Ordered::array({provider("claude"), provider("codex")});
  input.quotas.push_back(quota("codex", now - std::chrono::hours(2)));
  auto same = validate(answer());
  ASSERT_FALSE(same);
  EXPECT_TRUE(same.error().is(ErrNoValidOptions));
  Ordered mixed = answer();
  for (auto& o : mixed["options"]) o["members"][2]["worker"] = worker("qa", "qa", "codex");
  auto crossed = validate(mixed);
  ASSERT_TRUE(crossed) << crossed.error().message();
  EXPECT_EQ(crossed->options.size(), 3u);

  struct Case {
    std::string name;
    Ordered quotas;
  };
  const Case stale[] = {
      {"observed 25 hours ago", Ordered::array({quota("claude", now - std::chrono::hours(25))})},
      {"a window at its limit", Ordered::array({quota("claude", now - std::chrono::hours(1), 1.0)})},
      {"no quota", Ordered::array()},
  };
  input.providers = Ordered::array({provider("claude")});
  for (const auto& c : stale) {
    input.quotas = c.quotas;
    auto got = validate(answer());
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().is(ErrNoValidOptions)) << c.name;
    EXPECT_FALSE(Available("claude", {}, now));
  }
}

TEST_F(Validation, ProfileLinesThatDoNotHoldAreDropped) {
  Ordered a = answer();
  auto& rules = a["options"][0]["members"][1]["profile"]["rules"];
  rules.push_back({{"text", "The Go package is tiny"}, {"evidence", Ordered::array({cite("src/b.go", 1, "package src // b")})}});
  rules.push_back({{"text", "Build with make"}, {"command", "make build"}, {"evidence", Ordered::array({kReadme})}});
  a["options"][0]["members"][1]["profile"]["focus"] =
      Ordered::array({{{"text", "Ask first"}, {"boundary", "ask"}, {"evidence", Ordered::array({kReadme})}}});
  auto& commands = a["options"][0]["members"][1]["profile"]["commands"];
  commands.push_back({{"text", "Run the tests"}, {"command", "make test"}, {"cwd", "."},
                      {"evidence", Ordered::array({cite("Makefile", 1, "build test: deps")})}});
  commands.push_back({{"text", "Run the tests in web"}, {"command", "make test"}, {"cwd", "web"},
                      {"evidence", Ordered::array({cite("Makefile", 1, "build test: deps")})}});
  auto& boundaries = a["options"][0]["members"][1]["profile"]["boundaries"];
  boundaries.push_back({{"text", "Use tabs"}, {"boundary", "always"}, {"evidence", Ordered::array({cite("AGENTS.md", 1, "- Use tabs")})}});
  boundaries.push_back({{"text", "Never push"}, {"boundary", "never"}, {"evidence", Ordered::array({kReadme})}});
  fsys::remove(repo / "src" / "b.go");

  auto got = validate(a);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->options.size(), 3u);
  const auto& m = got->options[0].members[1];
  // Missing file: 1; command in rules, boundary in focus, wrong cwd, the AGENTS.md rule again: 4.
  EXPECT_EQ(m.unknowns, (std::vector<std::string>{"profile_paths_rejected:1", "profile_lines_rejected:4"}));
  ASSERT_EQ(m.profile.commands.size(), 1u);
  EXPECT_EQ(m.profile.commands[0].cwd, ".");
  ASSERT_EQ(m.profile.boundaries.size(), 1u);
  EXPECT_EQ(m.profile.boundaries[0].text, "Never push");
  EXPECT_TRUE(m.profile.focus.empty());
  EXPECT_EQ(m.profile.rules.size(), 20u);
  // Recheck keeps nothing less than every line.
  EXPECT_TRUE(Recheck(repo.string(), input, got->options[0], now));
  spec::Option as_given = *Shape(json::encode(a)).value().options.begin();
  auto stale = Recheck(repo.string(), input, as_given, now);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().is(ErrStale));

  Ordered feed = answer();
  feed["options"][0]["members"][1]["profile"]["rules"][0]["text"] = "two\nlines";
  auto split = validate(feed);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->options[0].members[1].unknowns, std::vector<std::string>{"profile_lines_rejected:1"});
}

TEST_F(Validation, RecheckSeesAChangedLine) {
  auto got = validate(answer());
  ASSERT_TRUE(got) << got.error().message();
  projects::testing::write_text(repo / "README.md", "# Renamed\n");
  auto stale = Recheck(repo.string(), input, got->options[0], now);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().is(ErrStale));
}

TEST_F(Validation, EngineAndTeam) {
  auto engine = Engine(input, now);
  ASSERT_TRUE(engine) << engine.error().message();
  EXPECT_EQ(*engine, (spec::Engine{"claude", "claude-opus-4", "high"}));

  spec::Input no_quota = input;
  no_quota.quotas = Ordered::array();
  auto q = Engine(no_quota, now);
  ASSERT_FALSE(q);
  EXPECT_TRUE(q.error().is(ErrQuotaUnavailable));

  spec::Input no_lead = input;
  no_lead.current = parse(R"({"workers":[],"settings":{"max_runs_per_plan":20}})");
  auto l = Engine(no_lead, now);
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().is(ErrModelUnavailable));

  spec::Input signed_out = input;
  signed_out.providers = Ordered::array({provider("claude", false)});
  EXPECT_TRUE(Engine(signed_out, now).error().is(ErrModelUnavailable));

  auto shaped = Shape(json::encode(answer()));
  ASSERT_TRUE(shaped);
  store::TeamSettings settings;
  settings.max_runs_per_plan = 20;
  store::Team team = OptionTeam(shaped->options[0], settings);
  EXPECT_TRUE(Team(team, input, now));
  // Four developers: no team an apply may write (with the analyst and QA
  // the roles require, it also passes six workers).
  store::Team four = team;
  for (int i = 0; i < 3; ++i) {
    store::Worker dev = team.workers[1];
    dev.id = "dev" + std::to_string(i);
    dev.name = "Dev " + std::to_string(i);
    four.workers.push_back(dev);
  }
  EXPECT_FALSE(Team(four, input, now));
  store::Team unsigned_qa = team;
  unsigned_qa.workers[2].provider = "codex";
  EXPECT_FALSE(Team(unsigned_qa, input, now));
}

}  // namespace
}  // namespace morvalix::teamsuggest::validation
