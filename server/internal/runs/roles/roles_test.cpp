/*
 * Checks the role helpers as pure functions, mostly with tables of input and expected output.
 * Selections are read and written back, so both directions are tested together, and the presets
 * are checked through their encoded JSON, as a client would see them.
 */
#include "server/internal/runs/roles/roles.h"

#include <gtest/gtest.h>

#include <set>

#include "nlohmann/json.hpp"

namespace morvalix::runs::roles {
namespace {

TEST(Profile, TakesTheLowerOfThreadAccessAndCeiling) {
  struct Case {
    std::string access, ceiling;
    bool worker;
    std::string want;
  };
  // Besides the plain minimum, the rows cover values without a rank. "edits" is a permission level
  // but not a thread access, and an empty or unknown ceiling has no level; each of these yields
  // the empty read-only mode.
  const Case cases[] = {
      {"full", "edits", false, "edits"}, {"auto", "full", true, "worker"},  {"auto", "full", false, "auto"},
      {"ask", "read_only", true, ""},    {"edits", "full", false, ""},      {"full", "", false, ""},
      {"ask", "full", true, "ask"},      {"full", "full", true, "full"},    {"auto", "edits", true, "edits"},
      {"full", "approve", false, "auto"}, {"ask", "nonsense", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Profile(c.access, c.ceiling, c.worker), c.want) << c.access << " " << c.ceiling << " " << c.worker;
  }
}

TEST(Selection, ReadsAllOrNamesAndWritesThemBack) {
  struct Case {
    std::string raw;
    bool ok;
    // Compared only when reading succeeds; rows that must fail leave it empty.
    std::string written;
  };
  const Case cases[] = {
      {R"("all")", true, R"("all")"},   {R"(  "all" )", true, R"("all")"},
      {"[]", true, "[]"},               {R"(["a","b"])", true, R"(["a","b"])"},
      {R"("some")", false, ""},         {"null", false, ""},
      {"", false, ""},                  {R"({"all":true})", false, ""},
      {"[1]", false, ""},               {"[", false, ""},
  };
  for (const auto& c : cases) {
    auto s = ReadSelection(c.raw);
    ASSERT_EQ(s.has_value(), c.ok) << c.raw;
    if (!s) {
      // Malformed JSON and a wrong type give the same message, so callers need not tell them
      // apart.
      EXPECT_EQ(s.error().message(), "expected all or names");
      continue;
    }
    json::Writer w;
    WriteSelection(w, *s);
    EXPECT_EQ(w.str(), c.written) << c.raw;
  }
  auto all = ReadSelection(R"("all")");
  EXPECT_TRUE(Allows(*all, "anything"));
  auto none = ReadSelection("[]");
  EXPECT_FALSE(Allows(*none, "anything"));
  auto some = ReadSelection(R"(["github"])");
  EXPECT_TRUE(Allows(*some, "github"));
  EXPECT_FALSE(Allows(*some, "gitlab"));
}

TEST(Presets, SixUniquePresetsWithOpenSelections) {
  // The ordered JSON type keeps keys as they were written; the plain one would sort them and the
  // order check below would lose its meaning.
  auto list = nlohmann::ordered_json::parse(EncodePresets());
  ASSERT_EQ(list.size(), 6u);
  // Sizes in bytes of each preset's instructions. Any edit to those texts, even one character,
  // needs its number changed here, and a new key makes lengths.at throw.
  const std::map<std::string, std::size_t> lengths = {{"designer", 135},   {"analyst", 194},     {"qa", 290},
                                                      {"security_reviewer", 167}, {"docs_writer", 160},
                                                      {"db_specialist", 147}};
  std::set<std::string> keys;
  for (const auto& p : list) {
    keys.insert(p["key"].get<std::string>());
    EXPECT_EQ(p["tools"]["mcp"], "all");
    EXPECT_EQ(p["tools"]["skills"], "all");
    EXPECT_EQ(p["instructions"].get<std::string>().size(), lengths.at(p["key"].get<std::string>()));
  }
  // Six keys in a set from a list of six means that no key occurs twice.
  EXPECT_EQ(keys.size(), 6u);
  std::vector<std::string> order;
  for (const auto& [k, v] : list[0].items()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"key", "name", "description", "instructions", "permission", "tools",
                                             "glyph", "color"}));
  EXPECT_EQ(list[2]["tools"]["builtin"], nlohmann::json({"repo_read", "edit", "bash", "browser"}));
  EXPECT_EQ(Presets()[0].key, "designer");
}

}  // namespace
}  // namespace morvalix::runs::roles
