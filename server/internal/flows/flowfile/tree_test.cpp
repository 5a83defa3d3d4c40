/*
 * Tests the YAML tree from its parts up to whole texts: first the tag a plain text resolves to,
 * then the value a tag and text give together, then trees read by ReadYAML. The tree tests check
 * positions by exact line and column, so changing the spacing of a YAML text in them means
 * counting again. Refusals are checked through the error's code and its detail record. The last
 * test builds its input to sit at the nesting limit, just past it and far past it.
 */
#include "server/internal/flows/flowfile/tree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "server/internal/flows/flowfile/flowfile.h"

namespace morvalix::flows::flowfile {
namespace {

TEST(FlowTree, PlainScalarsResolveAsTheCoreSchema) {
  struct Case {
    std::string text;
    Tag want;
  };
  // Accepted forms stand beside near misses: "0x" has no digits, "0o8" has a digit outside its
  // base, "-.nan" has a sign NaN may not take, and "2024-1-1" lacks the time that single-digit
  // dates need.
  const Case cases[] = {
      {"", Tag::null},          {"~", Tag::null},           {"null", Tag::null},          {"Null", Tag::null},
      {"NULL", Tag::null},      {"nULL", Tag::string},      {"true", Tag::boolean},       {"True", Tag::boolean},
      {"TRUE", Tag::boolean},   {"false", Tag::boolean},    {"False", Tag::boolean},      {"FALSE", Tag::boolean},
      {"tRUE", Tag::string},    {"yes", Tag::string},       {"on", Tag::string},          {"0", Tag::integer},
      {"-12", Tag::integer},    {"+12", Tag::integer},      {"0o17", Tag::integer},       {"0x1F", Tag::integer},
      {"0x", Tag::string},      {"0o8", Tag::string},       {"0b101", Tag::string},       {"1_000", Tag::string},
      {"1.5", Tag::floating},   {".5", Tag::floating},      {"1.", Tag::floating},        {"1e3", Tag::floating},
      {"-1.5E-3", Tag::floating}, {".inf", Tag::floating},  {"-.Inf", Tag::floating},     {"+.INF", Tag::floating},
      {".nan", Tag::floating},  {".NaN", Tag::floating},    {"-.nan", Tag::string},       {".infinity", Tag::string},
      {"1e", Tag::string},      {"1.2.3", Tag::string},     {"12:30", Tag::string},       {"2024-01-01", Tag::timestamp},
      {"2024-01-01T10:00:00Z", Tag::timestamp},             {"2024-1-1 10:00:00.5 +02:00", Tag::timestamp},
      {"2024-1-1", Tag::string}, {"2024-01-01x", Tag::string}, {"Login", Tag::string},    {"-", Tag::string},
  };
  // The text is printed in quotes so that a failure on the empty one can be seen.
  for (const auto& c : cases) EXPECT_EQ(ResolvePlain(c.text), c.want) << '"' << c.text << '"';
}

TEST(FlowTree, ScalarsDecodeIntoTheirValues) {
  // Builds the node by hand, relying on its default kind being scalar, so any tag can be paired
  // with any text, as an explicit tag in a file could do.
  auto scalar = [](std::string text, Tag tag) {
    Node n;
    n.text = std::move(text);
    n.tag = tag;
    return ScalarValue(n);
  };
  EXPECT_EQ(scalar("-12", Tag::integer), json::Ordered(-12));
  EXPECT_EQ(scalar("+7", Tag::integer), json::Ordered(7));
  EXPECT_EQ(scalar("0o17", Tag::integer), json::Ordered(15));
  EXPECT_EQ(scalar("0x1F", Tag::integer), json::Ordered(31));
  // The lowest int64 has no positive counterpart, so this passes only if the sign is read together
  // with the digits.
  EXPECT_EQ(scalar("-9223372036854775808", Tag::integer), json::Ordered(INT64_MIN));
  EXPECT_EQ(scalar("0x7fffffffffffffff", Tag::integer), json::Ordered(INT64_MAX));
  EXPECT_EQ(scalar("1.", Tag::floating), json::Ordered(1.0));
  EXPECT_EQ(scalar("-1.5E-3", Tag::floating), json::Ordered(-0.0015));
  // ResolvePlain would call this text an integer; the float tag has to win and give a double.
  EXPECT_EQ(scalar("1", Tag::floating), json::Ordered(1.0)) << "!!float 1";
  EXPECT_EQ(scalar("-.inf", Tag::floating)->get<double>(), -INFINITY);
  // NaN is not equal even to itself, so it needs isnan instead of a comparison.
  EXPECT_TRUE(std::isnan(scalar(".NaN", Tag::floating)->get<double>()));
  EXPECT_EQ(scalar("True", Tag::boolean), json::Ordered(true));
  EXPECT_EQ(scalar("", Tag::null), json::Ordered(nullptr));
  EXPECT_EQ(scalar("12", Tag::string), json::Ordered("12"));
  // Texts their tag cannot read, and tags outside the core.
  EXPECT_FALSE(scalar("9223372036854775808", Tag::integer));
  EXPECT_FALSE(scalar("1e400", Tag::floating));
  EXPECT_FALSE(scalar("abc", Tag::integer));
  EXPECT_FALSE(scalar("yes", Tag::boolean));
  EXPECT_FALSE(scalar("x", Tag::null));
  EXPECT_FALSE(scalar("2024-01-01", Tag::timestamp));
  EXPECT_FALSE(scalar("aGk=", Tag::other));
}

TEST(FlowTree, NodesKeepTagsStylesAndOneBasedPositions) {
  auto tree = ReadYAML("t.yaml",
                       "steps:\n"
                       "  - see: &w 'Welcome'\n"
                       "  - {tap: !!str 12, x: *w, y: !custom v}\n"
                       "note: |\n"
                       "  block\n");
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(tree->kind, NodeKind::mapping);
  EXPECT_EQ(tree->style, Style::block);
  EXPECT_EQ(std::pair(tree->line, tree->column), std::pair(1, 1));
  // A mapping's children alternate between keys and values: 0 is the key steps, 1 its sequence, 2
  // the key note and 3 its block text.
  const Node& steps = tree->children.at(1);
  EXPECT_EQ(steps.kind, NodeKind::sequence);
  ASSERT_EQ(steps.children.size(), 2u);
  const Node& first = steps.children[0];
  // The item starts at its first key, after the dash in column 3 and a space.
  EXPECT_EQ(std::pair(first.line, first.column), std::pair(2, 5));
  const Node& welcome = first.children.at(1);
  EXPECT_EQ(welcome.text, "Welcome");
  EXPECT_EQ(welcome.style, Style::single_quoted);
  EXPECT_EQ(welcome.tag, Tag::string);
  EXPECT_EQ(std::pair(welcome.line, welcome.column), std::pair(2, 10)) << "at its anchor";
  const Node& second = steps.children[1];
  EXPECT_EQ(second.style, Style::flow);
  EXPECT_EQ(std::pair(second.line, second.column), std::pair(3, 5));
  // Three pairs in the flow mapping make six children, so the values sit at the odd places 1, 3
  // and 5.
  ASSERT_EQ(second.children.size(), 6u);
  // Without its tag the plain 12 would be an integer; !!str makes it a string and leaves the text
  // as it was.
  EXPECT_EQ(second.children[1].tag, Tag::string);
  EXPECT_EQ(second.children[1].text, "12");
  EXPECT_EQ(second.children[1].explicit_tag, "tag:yaml.org,2002:str");
  EXPECT_EQ(second.children[3].kind, NodeKind::alias);
  EXPECT_EQ(second.children[3].text, "w");
  // Column 24 is the asterisk, though the alias text holds only the name after it.
  EXPECT_EQ(std::pair(second.children[3].line, second.children[3].column), std::pair(3, 24));
  EXPECT_EQ(second.children[5].tag, Tag::other);
  EXPECT_EQ(second.children[5].explicit_tag, "!custom");
  const Node& note = tree->children.at(3);
  EXPECT_EQ(note.style, Style::literal);
  EXPECT_EQ(note.tag, Tag::string);
  // The literal style drops the indentation and keeps the final line break.
  EXPECT_EQ(note.text, "block\n");
}

TEST(FlowTree, RefusalsCarryTheirPosition) {
  struct Case {
    std::string name, text;
    int line, column;
  };
  const Case cases[] = {
      {"empty", "", 1, 1},
      {"comments only", "# nothing\n\n", 1, 1},
      {"two documents", "a: 1\n---\nb: 2\n", 1, 1},
      {"an error in the second document", "a: 1\n---\n[b\n", 1, 1},
      {"a mapping value where none may be", "a: 1\nb: c: d\n", 2, 5},
      {"an unclosed flow sequence", "a: 1\nb: [x, y\n", 3, 1},
      {"a tab as indentation", "a:\n\tb: 1\n", 2, 1},
  };
  for (const auto& c : cases) {
    auto got = ReadYAML("f.yaml", c.text);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().is(ErrParse)) << c.name;
    // The position is not in the error itself but in its detail record, so that is fetched and
    // checked for null before use.
    const Error* e = as_error(got.error());
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->file, "f.yaml");
    EXPECT_EQ(std::pair(e->line, e->column), std::pair(c.line, c.column)) << c.name;
  }
  // Explicit start and end markers around a single document are no second document.
  EXPECT_TRUE(ReadYAML("f.yaml", "---\na: 1\n...\n"));
}

TEST(FlowTree, DeepNestingIsCutAtTheLimit) {
  for (int depth : {kMaxNesting, kMaxNesting + 1, 10000}) {
    // The outer mapping is the first level, so depth - 1 brackets bring the nesting to exactly
    // depth.
    const std::string text = "a: " + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "\n";
    auto tree = ReadYAML("deep.yaml", text);
    // Going past the limit is not a refusal: the tree is still returned, with a marker where it
    // was cut.
    ASSERT_TRUE(tree) << depth;
    // Walk down to the innermost node that was built.
    const Node* n = &*tree;
    int levels = 1;
    while (!n->children.empty()) {
      // The last child is the mapping's value at the first step and the only item of a sequence
      // after that.
      n = &n->children.back();
      ++levels;
    }
    if (depth <= kMaxNesting) {
      EXPECT_EQ(n->kind, NodeKind::sequence) << depth;
      EXPECT_EQ(levels, depth);
    } else {
      EXPECT_EQ(n->kind, NodeKind::too_deep) << depth;
      // The 256 collections that were built, plus the marker in place of the next; the count is
      // the same for 257 and for 10000.
      EXPECT_EQ(levels, kMaxNesting + 1);
      // The first bracket is in column 4. The mapping and 255 sequences fill the limit, so the
      // marker stands at the 256th bracket, in column 259.
      EXPECT_EQ(std::pair(n->line, n->column), std::pair(1, 4 + kMaxNesting - 1));
    }
  }
}

}  // namespace
}  // namespace morvalix::flows::flowfile
