/*
 * Checks ObjectReader and enum_index on small JSON texts. Each text is parsed into a tree, read
 * through the typed getters, and judged by finish(), whose message shows which error was kept and
 * under which path. A small nested record stands in for the readers that records() calls on array
 * elements.
 */
#include "common/jsonread/reader.h"

#include <gtest/gtest.h>

#include "common/jsonread/parse.h"

namespace morvalix::jsonread {
namespace {

// Unparsable text fails the test but does not stop it: the caller goes on with a null value, which
// ObjectReader refuses as not an object.
json::Ordered J(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Ordered();
}

struct Plugin {
  std::string name;
  std::optional<std::string> token;
};

// Has the shape records() expects of its callback: a value in, a Result out. Its own "plugin"
// prefix ends up inside the path the outer reader builds.
Result<Plugin> read_plugin(const json::Ordered& v) {
  ObjectReader r(v, "plugin", Unknown::ignore);
  Plugin p;
  p.name = r.req<std::string>("name");
  p.token = r.opt<std::string>("token");
  if (auto done = r.finish(); !done) return fail(done.error());
  return p;
}

// The outer reader refuses unknown members, so finish() passes only because each member of the
// text is asked for. The nested "extra" gets by because read_plugin ignores unknown members.
TEST(ObjectReader, ReadsARecord) {
  auto v = J(R"({"id":"r1","n":-4,"u":18446744073709551615,"f":2,"ok":true,"tags":["a","b"],
                "model":null,"plugins":[{"name":"x","token":null,"extra":1}],"any":{"k":[1]}})");
  ObjectReader r(v, "rec");
  EXPECT_EQ(r.req<std::string>("id"), "r1");
  EXPECT_EQ(r.req<std::int64_t>("n"), -4);
  // The largest 64-bit value, which a signed read would refuse as out of range.
  EXPECT_EQ(r.req<std::uint64_t>("u"), 18446744073709551615ull);
  EXPECT_EQ(r.req<double>("f"), 2.0);  // an integer is a number
  EXPECT_TRUE(r.req<bool>("ok"));
  EXPECT_EQ(r.req<Strings>("tags"), (Strings{"a", "b"}));
  EXPECT_EQ(r.opt<std::string>("model"), std::nullopt);
  EXPECT_EQ(r.opt<std::string>("missing"), std::nullopt);
  EXPECT_EQ(r.get_or<Strings>("scope", {"def"}), Strings{"def"});
  auto plugins = r.records("plugins", read_plugin);
  ASSERT_TRUE(plugins);
  ASSERT_EQ(plugins->size(), 1u);
  EXPECT_EQ((*plugins)[0].name, "x");
  EXPECT_FALSE((*plugins)[0].token);
  EXPECT_EQ(r.req<json::Ordered>("any")["k"][0], 1);
  EXPECT_TRUE(r.finish()) << r.finish().error().message();
}

// Reading "b" twice is harmless, as find() only sets its flag again. The absent "c" records no
// error, so finish() still succeeds.
TEST(ObjectReader, FieldKeepsAbsentNullPresentApart) {
  auto v = J(R"({"a":null,"b":"x"})");
  ObjectReader r(v, "rec");
  EXPECT_EQ(r.field<std::string>("a").presence, Presence::null);
  EXPECT_EQ(r.field<std::string>("b").presence, Presence::present);
  EXPECT_EQ(r.field<std::string>("b").value, "x");
  EXPECT_EQ(r.field<std::string>("c").presence, Presence::absent);
  EXPECT_TRUE(r.finish());
}

// Each want is a part of the message, not all of it. The text 1.0 is refused as an integer because
// it parses as a float, whatever its value; 2147483648 fits 64 bits but is one past the int32_t
// limit that convert passes down. The last case reads nothing, so its error can only come from the
// constructor.
TEST(ObjectReader, Refusals) {
  struct Case {
    std::string text;
    std::function<void(ObjectReader&)> read;
    std::string want;
  };
  const Case cases[] = {
      {R"({})", [](ObjectReader& r) { r.req<std::string>("id"); }, "rec: id: missing"},
      {R"({"id":null})", [](ObjectReader& r) { r.req<std::string>("id"); }, "rec: id: null"},
      {R"({"id":1})", [](ObjectReader& r) { r.req<std::string>("id"); }, "rec: id: want string, got integer"},
      {R"({"n":"1"})", [](ObjectReader& r) { r.req<std::int64_t>("n"); }, "n: want integer, got string"},
      {R"({"n":1.5})", [](ObjectReader& r) { r.req<std::int64_t>("n"); }, "n: want integer, got number"},
      {R"({"n":1.0})", [](ObjectReader& r) { r.req<std::uint64_t>("n"); }, "got number"},
      {R"({"n":9223372036854775808})", [](ObjectReader& r) { r.req<std::int64_t>("n"); }, "out of range"},
      {R"({"n":-1})", [](ObjectReader& r) { r.req<std::uint64_t>("n"); }, "negative"},
      {R"({"n":2147483648})", [](ObjectReader& r) { r.req<std::int32_t>("n"); }, "out of range"},
      {R"({"b":"true"})", [](ObjectReader& r) { r.req<bool>("b"); }, "want boolean"},
      {R"({"l":["a",null]})", [](ObjectReader& r) { r.req<Strings>("l"); }, "l: [1]: want string, got null"},
      {R"({"l":null})", [](ObjectReader& r) { r.get_or<Strings>("l", {}); }, "l: null"},
      {R"({"m":null})", [](ObjectReader& r) { r.opt<std::string>("m", Null::refuse); }, "m: null"},
      {R"({"id":"x","extra":1})", [](ObjectReader& r) { r.req<std::string>("id"); }, "unknown member \"extra\""},
      {R"({"plugins":[{"name":"a"},{"token":"t"}]})", [](ObjectReader& r) { r.records("plugins", read_plugin); },
       "plugins[1]: plugin: name: missing"},
      {R"({"plugins":{}})", [](ObjectReader& r) { r.records("plugins", read_plugin); }, "want array, got object"},
      {R"([1])", [](ObjectReader&) {}, "want object, got array"},
  };
  for (const auto& c : cases) {
    auto v = J(c.text);
    ObjectReader r(v, "rec");
    c.read(r);
    auto done = r.finish();
    ASSERT_FALSE(done) << c.text;
    EXPECT_TRUE(done.error().is(ErrRecord));
    EXPECT_NE(done.error().message().find(c.want), std::string::npos) << c.text << " -> " << done.error().message();
  }
}

// Both members have the wrong type. Once "a" has failed, take() returns before converting "b", so
// the message names "a" alone.
TEST(ObjectReader, FirstErrorWins) {
  auto v = J(R"({"a":1,"b":2})");
  ObjectReader r(v, "rec");
  r.req<std::string>("a");
  r.req<std::string>("b");
  auto done = r.finish();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "rec: a: want string, got integer");
}

// The same text is refused in the table above, where the reader keeps its default for unknown
// members.
TEST(ObjectReader, UnknownIgnoredWhenAsked) {
  auto v = J(R"({"id":"x","extra":1})");
  ObjectReader r(v, "rec", Unknown::ignore);
  r.req<std::string>("id");
  EXPECT_TRUE(r.finish());
}

// Neither letter case nor a trailing space is forgiven.
TEST(EnumIndex, ExactMatchOnly) {
  EXPECT_EQ(enum_index("deny", {"allow", "deny"}).value(), 1u);
  EXPECT_FALSE(enum_index("Allow", {"allow", "deny"}));
  EXPECT_FALSE(enum_index("allow ", {"allow", "deny"}));
}

}  // namespace
}  // namespace morvalix::jsonread
