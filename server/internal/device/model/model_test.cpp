#include "server/internal/device/model/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace morvalix::device::model {
namespace {

TEST(InputEventDecode, ShapeOfEachType) {
  struct Case {
    const char* name;
    std::string json;
    bool ok;
  };
  const Case cases[] = {
      {"zero coordinates present", R"({"type":"touch","phase":"down","x":0,"y":0})", true},
      {"y missing", R"({"type":"touch","phase":"down","x":10})", false},
      {"y null", R"({"type":"touch","phase":"down","x":10,"y":null})", false},
      {"key with repeated modifiers", R"({"type":"key","keycode":4,"modifiers":["shift","shift"]})", true},
      {"key without modifiers", R"({"type":"key","keycode":4})", true},
      {"key with null modifiers", R"({"type":"key","keycode":4,"modifiers":null})", true},
      {"text on a key event", R"({"type":"key","keycode":4,"text":"a"})", false},
      {"modifiers on a text event", R"({"type":"text","text":"a","modifiers":[]})", false},
      {"member named Type", R"({"type":"text","text":"a","Type":"text"})", false},
      {"type only as Type", R"({"Type":"text","text":"a"})", false},
      {"swipe", R"({"type":"swipe","x":1,"y":1})", false},
      {"no type", R"({"text":"a"})", false},
      {"null type", R"({"type":null,"text":"a"})", false},
      {"paste", R"({"type":"paste","text":""})", true},
      {"text null", R"({"type":"text","text":null})", false},
      {"keycode as text", R"({"type":"key","keycode":"4"})", false},
      {"keycode with a fraction", R"({"type":"key","keycode":4.5})", false},
      {"keycode past 64 bits", R"({"type":"key","keycode":18446744073709551615})", false},
      {"x as text", R"({"type":"touch","phase":"down","x":"1","y":1})", false},
      {"modifier not a string", R"({"type":"key","keycode":4,"modifiers":[1]})", false},
      {"not an object", R"([{"type":"text","text":"a"}])", false},
      {"not JSON", R"({"type":"text",)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputEvent ev;
    auto r = ev.UnmarshalJSON(c.json);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(code_of(r.error()), kInvalid);
    }
  }
}

TEST(InputEventDecode, TakesValuesOnlyOnSuccess) {
  InputEvent ev;
  ASSERT_TRUE(ev.UnmarshalJSON(R"({"type":"touch","phase":"move","x":1.5,"y":2})"));
  EXPECT_EQ(ev, (InputEvent{"touch", "move", 1.5, 2, 0, std::nullopt, ""}));
  const InputEvent before = ev;
  // The shape fails after "text" decoded: nothing of it may stick.
  EXPECT_FALSE(ev.UnmarshalJSON(R"({"type":"text","text":"typed","extra":1})"));
  EXPECT_EQ(ev, before);

  ASSERT_TRUE(ev.UnmarshalJSON(R"({"type":"key","keycode":4,"modifiers":[]})"));
  ASSERT_TRUE(ev.Modifiers.has_value());
  EXPECT_TRUE(ev.Modifiers->empty());
}

TEST(InputEventValidate, ValueRules) {
  auto key = [](std::int64_t code, std::vector<std::string> mods = {}) {
    return InputEvent{"key", "", 0, 0, code, std::move(mods), ""};
  };
  auto typed = [](const char* type, std::string text) { return InputEvent{type, "", 0, 0, 0, std::nullopt, text}; };
  auto touch = [](const char* phase, double x, double y) {
    return InputEvent{"touch", phase, x, y, 0, std::nullopt, ""};
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    InputEvent ev;
    bool ok;
  };
  const Case cases[] = {
      {"keycode 1", key(1), true},
      {"keycode 255 with every modifier", key(255, {"command", "shift", "option", "control"}), true},
      {"keycode 0", key(0), false},
      {"keycode 256", key(256), false},
      {"unknown modifier", key(4, {"alt"}), false},
      {"text of 4096 bytes", typed("text", std::string(kMaxText, 'a')), true},
      {"text of 4097 bytes", typed("text", std::string(kMaxText + 1, 'a')), false},
      {"empty text", typed("text", ""), true},
      {"text not UTF-8", typed("text", "\xff"), false},
      {"paste of 1,000,000 bytes", typed("paste", std::string(kMaxPaste, 'a')), true},
      {"paste of 1,000,001 bytes", typed("paste", std::string(kMaxPaste + 1, 'a')), false},
      {"touch at the origin", touch("down", 0, 0), true},
      {"touch far out", touch("up", 1e9, 1e9), true},
      {"x -1", touch("down", -1, 0), false},
      {"y NaN", touch("move", 0, nan), false},
      {"x NaN", touch("move", nan, 0), false},
      {"x infinite", touch("move", inf, 0), false},
      {"phase cancel", touch("cancel", 0, 0), false},
      {"unknown type", InputEvent{"swipe", "", 0, 0, 0, std::nullopt, ""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.ev.Validate();
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(code_of(r.error()), kInvalid);
    }
  }
}

TEST(InputEventParams, HelperParameters) {
  struct Case {
    const char* name;
    std::string event;
    std::string params;
  };
  const Case cases[] = {
      {"key with an empty list", R"({"type":"key","keycode":4,"modifiers":[]})",
       R"({"keycode":4,"modifiers":[],"udid":"U"})"},
      {"key without a list", R"({"type":"key","keycode":4})", R"({"keycode":4,"udid":"U"})"},
      {"key with a null list", R"({"type":"key","keycode":4,"modifiers":null})", R"({"keycode":4,"udid":"U"})"},
      {"key with modifiers", R"({"type":"key","keycode":4,"modifiers":["shift"]})",
       R"({"keycode":4,"modifiers":["shift"],"udid":"U"})"},
      {"text", R"({"type":"text","text":"hi"})", R"({"text":"hi","udid":"U"})"},
      {"paste", R"({"type":"paste","text":"hi"})", R"({"text":"hi","udid":"U"})"},
      {"touch", R"({"type":"touch","phase":"down","x":0,"y":2.5})", R"({"phase":"down","udid":"U","x":0,"y":2.5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputEvent ev;
    ASSERT_TRUE(ev.UnmarshalJSON(c.event));
    EXPECT_EQ(json::encode(ev.Params("U")), c.params);
  }
  EXPECT_EQ(json::encode(InputEvent{"swipe", "", 0, 0, 0, std::nullopt, ""}.Params("U")), R"({"udid":"U"})");
}

TEST(DeviceRecords, Encoding) {
  Description d{"0A1B", "iPhone", "booted", {1179, 2556}, {393, 852}, 3, "portrait", true};
  EXPECT_EQ(to_json(d),
            R"({"udid":"0A1B","name":"iPhone","state":"booted","pixelSize":{"width":1179,"height":2556},)"
            R"("pointSize":{"width":393,"height":852},"scale":3,"orientation":"portrait","attached":true})");
  Device dev = d.Device("iOS 17.5");
  EXPECT_EQ(to_json(Attachment{dev, 42}),
            R"({"device":{"udid":"0A1B","name":"iPhone","runtime":"iOS 17.5","state":"booted",)"
            R"("pixel_size":{"width":1179,"height":2556},"point_size":{"width":393,"height":852},"scale":3,)"
            R"("orientation":"portrait","attached":true},"helper_pid":42})");
  EXPECT_EQ(to_json(Device{}),
            R"({"udid":"","name":"","runtime":"","state":"","pixel_size":{"width":0,"height":0},)"
            R"("point_size":{"width":0,"height":0},"scale":0,"orientation":"","attached":false})");
  EXPECT_EQ(to_json(ProjectDevice{}), R"({"udid":null})");
  EXPECT_EQ(to_json(ProjectDevice{"0A1B"}), R"({"udid":"0A1B"})");
  DeviceSetup setup{{false, {{"xcode", true, ""}, {"runtime", false, "no iOS runtime"}}}};
  EXPECT_EQ(to_json(setup),
            R"({"ios":{"ready":false,"checks":[{"key":"xcode","ok":true},)"
            R"({"key":"runtime","ok":false,"detail":"no iOS runtime"}]}})");
  EXPECT_EQ(to_json(InputEvent{"touch", "down", 0, 0, 0, std::vector<std::string>{}, ""}),
            R"({"type":"touch","phase":"down"})");
}

TEST(DeviceRecords, ReadsHelperDescription) {
  auto v = json::Ordered::parse(
      R"({"udid":"0A1B","name":"iPhone","state":"Booted","pixelSize":{"width":1179,"height":2556},)"
      R"("pointSize":{"width":393,"height":852},"scale":3,"orientation":"portrait","attached":false,"extra":1})");
  auto d = read_description(v);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(*d, (Description{"0A1B", "iPhone", "Booted", {1179, 2556}, {393, 852}, 3, "portrait", false}));
  EXPECT_FALSE(read_description(json::Ordered::parse(R"({"udid":5})")));
  EXPECT_FALSE(read_description(json::Ordered::parse(R"({"pixelSize":"big"})")));
}

TEST(DeviceErrors, ComparedByCode) {
  auto e = make_error("device_not_found");
  EXPECT_EQ(e.message(), "device_not_found");
  EXPECT_TRUE(is(e, kNotFound));
  EXPECT_TRUE(is(e.wrap("describe device"), kNotFound));
  EXPECT_FALSE(is(e, kFailed));
  EXPECT_TRUE(e.is(ErrDevice));
  EXPECT_EQ(Error("device_busy"), Error(std::string(kBusy)));
  EXPECT_EQ(code_of(morvalix::Error("other")), "");

  auto in = make_input_error(3, make_error(kInvalid));
  EXPECT_EQ(in.message(), "device_invalid");
  ASSERT_NE(in.detail<InputError>(), nullptr);
  EXPECT_EQ(in.detail<InputError>()->Index, 3);
  EXPECT_TRUE(is(in, kInvalid));
  EXPECT_EQ(code_of(unwrap(in)), kInvalid);
}

}  // namespace
}  // namespace morvalix::device::model
