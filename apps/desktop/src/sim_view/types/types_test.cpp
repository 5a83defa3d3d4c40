/*
 * Checks the JSON readers and writers of the view's records from the outside, through parse,
 * encode and the naming functions. Tables of texts pair each input with whether it must decode,
 * and accepted records are compared whole with an expected value. The writers are held to exact
 * strings, so key order and spacing count as well as content.
 */
#include "apps/desktop/src/sim_view/types/types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/jsonread/parse.h"
#include "common/jsonread/reader.h"

namespace morvalix::desktop::sim_view {
namespace {

// A negative and a fractional coordinate, both exact in a double, so decoded records can be
// compared with ==.
const std::string kBounds = R"({"x":-20,"y":40.5,"width":393,"height":852})";

// The text in members is pasted in unchecked before the closing brace, so it must begin with its
// own comma. That is what lets a case leave out, repeat or add keys.
std::string mount_with(const std::string& members) {
  return R"({"service_name":"a.simview.1.1","helper_pid":42,"bounds":)" + kBounds + members + "}";
}

TEST(SimViewTypes, MountDecodesFromEitherFormOnly) {
  // Each valid case below spells this same mount, whatever its form or key order.
  const Mount want{"a.simview.1.1", 42, {-20, 40.5, 393, 852}, 40, true};
  struct Case {
    std::string name;
    std::string text;
    bool valid;
  };
  // The valid cases mix the two forms at both levels, since a mount and its bounds choose theirs
  // independently. Each invalid one spoils a single thing: a key too many, missing or repeated, a
  // wrong type, a wrong length, or a pid out of range. 3000000000 is above the 32 bit maximum of
  // 2147483647, -2147483649 is one below the minimum, and 12.0 is refused for being written as a
  // float although its value is whole.
  const std::vector<Case> cases = {
      {"object", mount_with(R"(,"corner_radius":40,"visible":true)"), true},
      {"keys in another order", R"({"visible":true,"corner_radius":40.0,"bounds":)" + kBounds +
                                    R"(,"helper_pid":42,"service_name":"a.simview.1.1"})",
       true},
      {"array", R"(["a.simview.1.1",42,)" + kBounds + ",40,true]", true},
      {"array with bounds as array", R"(["a.simview.1.1",42,[-20,40.5,393,852],40,true])", true},
      {"object with bounds as array",
       R"({"service_name":"a.simview.1.1","helper_pid":42,"bounds":[-20,40.5,393,852],"corner_radius":40,"visible":true})",
       true},
      {"extra id", mount_with(R"(,"corner_radius":40,"visible":true,"id":1)"), false},
      {"without visible", mount_with(R"(,"corner_radius":40)"), false},
      {"visible twice", mount_with(R"(,"corner_radius":40,"visible":true,"visible":true)"), false},
      {"visible null", mount_with(R"(,"corner_radius":40,"visible":null)"), false},
      {"visible as 1", mount_with(R"(,"corner_radius":40,"visible":1)"), false},
      {"helper_pid 12.0", R"(["a.simview.1.1",12.0,)" + kBounds + ",40,true]", false},
      {"helper_pid 3000000000", R"(["a.simview.1.1",3000000000,)" + kBounds + ",40,true]", false},
      {"helper_pid -2147483649", R"(["a.simview.1.1",-2147483649,)" + kBounds + ",40,true]", false},
      {"helper_pid as text", R"(["a.simview.1.1","42",)" + kBounds + ",40,true]", false},
      {"service_name as number", R"([7,42,)" + kBounds + ",40,true]", false},
      {"corner_radius as text", R"(["a.simview.1.1",42,)" + kBounds + R"(,"40",true])", false},
      {"array too short", R"(["a.simview.1.1",42,)" + kBounds + ",40]", false},
      {"array too long", R"(["a.simview.1.1",42,)" + kBounds + ",40,true,1]", false},
      {"bounds with an extra key", R"(["a.simview.1.1",42,{"x":1,"y":2,"width":3,"height":4,"z":5},40,true])", false},
      {"bounds without height", R"(["a.simview.1.1",42,{"x":1,"y":2,"width":3},40,true])", false},
      {"bounds key twice", R"(["a.simview.1.1",42,{"x":1,"x":1,"y":2,"width":3,"height":4},40,true])", false},
      {"bounds array of three", R"(["a.simview.1.1",42,[1,2,3],40,true])", false},
      {"bounds null", R"(["a.simview.1.1",42,null,40,true])", false},
      {"a string", R"("a.simview.1.1")", false},
      {"a number", "5", false},
      {"null", "null", false},
      {"not json", "{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = parse<Mount>(c.text);
    // Stops at a wrong verdict, since the branches below read either the value or the error. The
    // message tells why a text that should decode did not.
    ASSERT_EQ(m.has_value(), c.valid) << (m ? "" : m.error().message());
    if (m) {
      EXPECT_EQ(*m, want);
    } else {
      // Callers may rely on one of these two sentinels being in the error: "{" is not JSON at all,
      // while null is good JSON but no record.
      EXPECT_TRUE(m.error().is(jsonread::ErrRecord) || m.error().is(jsonread::ErrSyntax)) << m.error().message();
    }
  }
}

TEST(SimViewTypes, NumbersWidenAndPidsStayWithin32Bits) {
  // The height is 2 to the 64th, one more than an unsigned 64 bit integer holds, so it must come
  // through as a floating value. As a power of two it is exact in a double, and so the == below is
  // fair.
  auto b = parse<Bounds>(R"({"x":10,"y":-0.5,"width":1e2,"height":18446744073709551616})");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->x, 10.0);
  EXPECT_EQ(b->y, -0.5);
  EXPECT_EQ(b->width, 100.0);
  EXPECT_EQ(b->height, 18446744073709551616.0);

  struct Case {
    std::string pid;
    bool valid;
    std::int32_t want;
  };
  // Both ends of the 32 bit range are accepted, and 2147483648, one past the upper end, is not.
  // 1e3 is refused though it equals 1000, because an exponent makes it a float. The want of a
  // refused case is not looked at.
  for (const Case& c : std::vector<Case>{{"2147483647", true, 2147483647},
                                         {"-2147483648", true, -2147483648},
                                         {"0", true, 0},
                                         {"2147483648", false, 0},
                                         {"1e3", false, 0},
                                         {"true", false, 0}}) {
    SCOPED_TRACE(c.pid);
    auto m = parse<Mount>(R"({"service_name":"n","helper_pid":)" + c.pid + R"(,"bounds":)" + kBounds +
                          R"(,"corner_radius":0,"visible":false})");
    ASSERT_EQ(m.has_value(), c.valid);
    if (m) {
      EXPECT_EQ(m->helper_pid, c.want);
    }
  }
}

TEST(SimViewTypes, PlaceVisibilityAndCloseDecode) {
  auto p = parse<Place>(R"({"service_name":"n","bounds":[1,2,3,4],"corner_radius":0.5})");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, (Place{"n", {1, 2, 3, 4}, 0.5}));
  // If the parse fails, value_or gives an empty record, which differs from the expected one, so
  // the failure shows as an unequal value instead of an access to a missing one.
  EXPECT_EQ(parse<Place>(R"(["n",[1,2,3,4],0.5])").value_or(Place{}), *p);
  // Two elements where a place has three: the corner radius cannot be left out.
  EXPECT_FALSE(parse<Place>(R"(["n",[1,2,3,4]])"));
  // A key that belongs to a mount is still an unknown key in a place.
  EXPECT_FALSE(parse<Place>(R"({"service_name":"n","bounds":[1,2,3,4],"corner_radius":0.5,"visible":true})"));

  EXPECT_EQ(parse<Visibility>(R"(["name", true])").value_or(Visibility{}), (Visibility{"name", true}));
  EXPECT_EQ(parse<Visibility>(R"({"service_name":"name","visible":true})").value_or(Visibility{}),
            (Visibility{"name", true}));
  EXPECT_FALSE(parse<Visibility>(R"(["name"])"));
  EXPECT_FALSE(parse<Visibility>(R"(["name", true, true])"));
  // The text "true" is not taken for the boolean.
  EXPECT_FALSE(parse<Visibility>(R"(["name", "true"])"));

  EXPECT_EQ(parse<Close>(R"({"service_name":"n"})").value_or(Close{}), Close{"n"});
  EXPECT_EQ(parse<Close>(R"(["n"])").value_or(Close{}), Close{"n"});
  // The object fails for its missing key, the array for its length of 0 instead of 1.
  EXPECT_FALSE(parse<Close>(R"({})"));
  EXPECT_FALSE(parse<Close>(R"([])"));
  EXPECT_FALSE(parse<Close>(R"({"service_name":null})"));
  // A repeated key is an error even though either value alone would do; neither the first nor the
  // last wins.
  EXPECT_FALSE(parse<Close>(R"({"service_name":"n","service_name":"m"})"));
}

TEST(SimViewTypes, AnswersAreWrittenCompactInFieldOrder) {
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // The two statuses without a picture must show no frame keys, not even null ones. 4294967295 is
  // the largest 32 bit unsigned value and would come out as -1 if written as signed. The escaped
  // name holds a quote and a backslash, which must each gain a backslash.
  const std::vector<Case> cases = {
      {"opened", encode(Opened{"dev.morvalix.desktop.simview.7.1"}),
       R"({"service_name":"dev.morvalix.desktop.simview.7.1"})"},
      {"waiting", encode(Status{"n", State::waiting, std::nullopt}), R"({"service_name":"n","state":"waiting"})"},
      {"lost", encode(Status{"n", State::lost, std::nullopt}), R"({"service_name":"n","state":"lost"})"},
      {"live", encode(Status{"n", State::live, picture(1179, 2556, 3)}),
       R"({"service_name":"n","state":"live","width":1179,"height":2556,"orientation":"landscape_right"})"},
      {"largest size", encode(Status{"n", State::live, picture(4294967295u, 1, 1)}),
       R"({"service_name":"n","state":"live","width":4294967295,"height":1,"orientation":"portrait"})"},
      {"escaped name", encode(Opened{"a\"b\\c"}), R"({"service_name":"a\"b\\c"})"},
      {"invalid", encode(Error::invalid()), R"({"code":"sim_view_invalid"})"},
      {"not found", encode(Error::not_found()), R"({"code":"sim_view_not_found"})"},
      {"unavailable", encode(Error::unavailable()), R"({"code":"sim_view_unavailable"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
    // A check apart from the expected strings: a mistake copied into want would still be caught if
    // it broke the JSON.
    EXPECT_TRUE(jsonread::valid(c.got));
  }
}

TEST(SimViewTypes, OrientationCodesHaveTheirNames) {
  // 0 and 5 lie just outside the known codes 1 to 4 and must fall back to portrait.
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {0, "portrait"},        {1, "portrait"},       {2, "portrait_upside_down"},
      {3, "landscape_right"}, {4, "landscape_left"}, {5, "portrait"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(orientation_name(code), name) << code;
  // The last 4 is the orientation code, not a size, and must arrive as its name.
  EXPECT_EQ(picture(3, 4, 4), (Picture{3, 4, "landscape_left"}));
}

}  // namespace
}  // namespace morvalix::desktop::sim_view
