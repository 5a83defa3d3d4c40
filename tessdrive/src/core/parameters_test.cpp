/*
 * Runs the Parameters accessors over one table of small JSON objects. Each accessor is wrapped in
 * a function that takes a Parameters and gives an optional JSON value, with the arguments the
 * accessor needs fixed inside the wrapper. The helper answer turns the differing result types into
 * that common form and checks on the way that every refusal carries the same number and message.
 * An empty optional therefore stands for a refusal, and a row passes when the wrapper's answer
 * equals the wanted one.
 */
#include "tessdrive/src/core/parameters.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace morvalix::tessdrive::core {
namespace {

using nlohmann::json;

// Each accessor's answer as JSON, so one table holds them all.
template <class T>
std::optional<json> answer(const RPCResult<T>& r) {
  if (!r) {
    EXPECT_EQ(r.error().number, -32602);
    EXPECT_EQ(r.error().message, "invalid_params");
    return std::nullopt;
  }
  // A void result has no value to read, so success becomes true. The branches are chosen at
  // compile time because json(*r) would not compile for void, and Point needs its members spelled
  // out.
  if constexpr (std::is_void_v<T>) {
    return json(true);
  } else if constexpr (std::is_same_v<T, Point>) {
    return json{{"x", r->x}, {"y", r->y}};
  } else {
    return json(*r);
  }
}

TEST(Parameters, Accessors) {
  using Read = std::function<std::optional<json>(const Parameters&)>;
  const Read udid = [](const Parameters& p) { return answer(p.udid()); };
  const Read number = [](const Parameters& p) { return answer(p.number("v")); };
  // Default 0.1 within [0.001, 5]: an absent "v" gives 0.1, 5 is still accepted, and 0 and 5.5 are
  // refused.
  const Read delay = [](const Parameters& p) { return answer(p.number("v", 0.1, 0.001, 5)); };
  const Read integer = [](const Parameters& p) { return answer(p.integer("v", 0, 3)); };
  const Read boolean = [](const Parameters& p) { return answer(p.boolean("v")); };
  const Read point = [](const Parameters& p) { return answer(p.point("v")); };
  const Read path = [](const Parameters& p) { return answer(p.path("v")); };
  const Read string = [](const Parameters& p) { return answer(p.string("v")); };
  const Read maybe_empty = [](const Parameters& p) { return answer(p.string("v", true)); };
  // The allowed keys are not required ones: an object with "udid" alone passes.
  const Read only = [](const Parameters& p) { return answer(p.only({"udid", "text"})); };
  const Read nothing = [](const Parameters& p) { return answer(p.only({})); };
  const std::optional<json> fails;

  struct Case {
    const char* name;
    // A reference, so the wrappers above must be named objects that outlive the table.
    const Read& read;
    json params;
    std::optional<json> want;
  };
  // A braced list made up of pairs that start with a string becomes a JSON object, so {{"v", 5}}
  // is {"v": 5}. The misplaced-dash udid still has 36 characters, so it passes the length test and
  // fails at offset 8, where a 9 stands instead of a dash; the one without dashes has 32 and fails
  // on length. Strings with a zero byte are given an explicit length, as a plain literal would end
  // at that byte.
  const Case cases[] = {
      {"udid lower case comes back upper", udid, {{"udid", "0f3c2a7e-9b1d-4c5e-8a6f-1b2c3d4e5f60"}},
       "0F3C2A7E-9B1D-4C5E-8A6F-1B2C3D4E5F60"},
      {"udid without dashes", udid, {{"udid", "0f3c2a7e9b1d4c5e8a6f1b2c3d4e5f60"}}, fails},
      {"udid empty", udid, {{"udid", ""}}, fails},
      {"udid absent", udid, json::object(), fails},
      {"udid dashes misplaced", udid, {{"udid", "0f3c2a7e9-b1d-4c5e-8a6f-1b2c3d4e5f60"}}, fails},
      {"udid not hex", udid, {{"udid", "0f3c2a7e-9b1d-4c5e-8a6f-1b2c3d4e5f6g"}}, fails},
      {"number refuses a string", number, {{"v", "5"}}, fails},
      {"number refuses a boolean", number, {{"v", true}}, fails},
      {"number 5", number, {{"v", 5}}, 5.0},
      {"number 5.25", number, {{"v", 5.25}}, 5.25},
      {"number absent", number, json::object(), fails},
      {"ranged number absent takes the default", delay, json::object(), 0.1},
      {"ranged number 0 is below", delay, {{"v", 0}}, fails},
      {"ranged number 5.5 is above", delay, {{"v", 5.5}}, fails},
      {"ranged number 5 is the end", delay, {{"v", 5}}, 5.0},
      {"ranged number of the wrong type does not fall back", delay, {{"v", "1"}}, fails},
      {"ranged number null does not fall back", delay, {{"v", nullptr}}, fails},
      {"integer 3", integer, {{"v", 3}}, 3},
      {"integer 3.0", integer, {{"v", 3.0}}, 3},
      {"integer 4", integer, {{"v", 4}}, fails},
      {"integer -1", integer, {{"v", -1}}, fails},
      {"integer 2.5", integer, {{"v", 2.5}}, fails},
      {"bool false", boolean, {{"v", false}}, false},
      {"bool refuses 0", boolean, {{"v", 0}}, fails},
      {"bool refuses the string false", boolean, {{"v", "false"}}, fails},
      {"point", point, {{"v", {{"x", 1}, {"y", 2.5}}}}, json({{"x", 1.0}, {"y", 2.5}})},
      {"point without y", point, {{"v", {{"x", 1}}}}, fails},
      {"point with a third key", point, {{"v", {{"x", 1}, {"y", 2}, {"z", 3}}}}, fails},
      {"point with a string x", point, {{"v", {{"x", "1"}, {"y", 2}}}}, fails},
      {"path relative", path, {{"v", "tmp/app"}}, fails},
      {"path empty", path, {{"v", ""}}, fails},
      {"path absolute unchanged", path, {{"v", "/tmp/My App.app"}}, "/tmp/My App.app"},
      {"string with U+0000", string, {{"v", std::string("a\0b", 3)}}, fails},
      {"string with U+0000 even allowing empty", maybe_empty, {{"v", std::string("\0", 1)}}, fails},
      {"string empty", string, {{"v", ""}}, fails},
      {"string empty allowed", maybe_empty, {{"v", ""}}, ""},
      {"string of a number", string, {{"v", 1}}, fails},
      {"only refuses one more key", only, {{"udid", "u"}, {"text", "t"}, {"more", 1}}, fails},
      {"only accepts udid alone", only, {{"udid", "u"}}, true},
      {"only nothing accepts nothing", nothing, json::object(), true},
      {"only nothing refuses a key", nothing, {{"a", 1}}, fails},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, also for the expectations inside answer, which would
    // otherwise point only at the shared helper.
    SCOPED_TRACE(c.name);
    // JSON equality compares numbers by value, so an integer 5 and a double 5.0 match, while false
    // and 0 do not.
    EXPECT_EQ(c.read(Parameters(c.params)), c.want);
  }
}

}  // namespace
}  // namespace morvalix::tessdrive::core
