/*
 * Pins down which JSON the model's readers accept and the exact text its writers produce. Inputs
 * pass through j into a reader, and records pass through encoded into a string that is compared
 * whole or searched. Reordering, renaming or dropping a written member therefore fails here, as
 * does a reader that becomes more lenient or stricter on the listed inputs.
 */
#include "apps/desktop/src/updater/model.h"

#include <gtest/gtest.h>

#include "common/buildinfo/buildinfo.h"
#include "common/jsonread/parse.h"

namespace morvalix::desktop::updater::model {
namespace {

// A text that does not parse marks the test failed but still returns a default value, because an
// ASSERT cannot be used in a function that returns something. Texts meant to fail parsing must
// call jsonread::parse directly.
json::Ordered j(std::string_view text) {
  auto v = jsonread::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Ordered();
}

// The argument's type picks the write_json overload, so one helper serves preferences, releases
// and snapshots.
template <class T>
std::string encoded(const T& v) {
  json::Writer w;
  write_json(w, v);
  return w.take();
}

TEST(UpdaterModel, PreferencesReadAsObjectOrPair) {
  struct Case {
    const char* text;
    bool ok;
    // Compared only when ok is true; refused rows leave it at the defaults.
    Preferences want;
  } cases[] = {
      {R"({"automatic":false,"channel":"beta"})", true, {false, Channel::beta}},
      {R"({"channel":"stable","automatic":true,"other":1})", true, {true, Channel::stable}},
      {R"([false,"beta"])", true, {false, Channel::beta}},
      {R"([true,"stable"])", true, {true, Channel::stable}},
      {R"(["beta",true])", false, {}},
      {R"([false])", false, {}},
      {R"([false,"beta",1])", false, {}},
      {R"([])", false, {}},
      {R"({"automatic":true})", false, {}},
      {R"({"channel":"beta"})", false, {}},
      {R"({"automatic":null,"channel":"beta"})", false, {}},
      {R"({"automatic":true,"channel":null})", false, {}},
      {R"({"automatic":true,"channel":"Beta"})", false, {}},
      {R"({"automatic":1,"channel":"beta"})", false, {}},
      {R"("stable")", false, {}},
  };
  for (const auto& c : cases) {
    auto p = read_preferences(j(c.text));
    // Has to be an ASSERT: with an EXPECT, a wrongly refused row would go on to dereference an
    // empty result.
    ASSERT_EQ(p.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*p, c.want) << c.text;
    }
  }
  // Writing uses the object form, also for preferences that were read from a pair.
  EXPECT_EQ(encoded(Preferences{false, Channel::beta}), R"({"automatic":false,"channel":"beta"})");
}

TEST(UpdaterModel, PolicyMembersMayBeMissingButMessagesNotNull) {
  // Null and missing both give no min_version, and the unknown "x" is passed over whatever its
  // type.
  auto p = read_policy(j(R"({"min_version":null,"channel":"beta","x":[1]})"));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, (Policy{std::nullopt, "", "", Channel::beta}));
  p = read_policy(j(R"({"min_version":"1.2.0","message_tr":"güncelle","message_en":"update"})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (Policy{"1.2.0", "güncelle", "update", std::nullopt}));
  // The last entry shows that a policy has no array form, unlike preferences.
  for (const char* bad : {R"({"message_tr":null})", R"({"message_en":null})", R"({"min_version":1})",
                          R"({"channel":"nightly"})", R"({"channel":"Stable"})", R"([])"}) {
    EXPECT_FALSE(read_policy(j(bad))) << bad;
  }
  // A key given twice does not even parse.
  EXPECT_FALSE(jsonread::parse(R"({"min_version":"1.0.0","min_version":"2.0.0"})"));
}

TEST(UpdaterModel, ReleaseDefaultsAndItsBytes) {
  EXPECT_EQ(encoded(Release{}),
            R"({"min_version":null,"message_tr":"","message_en":"","channel":null,"mandatory":false,)"
            R"("notes_tr":"","notes_en":"","notes":"","items":[]})");
  auto empty = read_release(j("{}"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Release{});

  // Written without spaces and in the writer's member order, so that reading it and writing it
  // again must give back identical bytes. The items mix an object, a text, a null and a fraction
  // to show that none is converted.
  const std::string full =
      R"({"min_version":"1.0.0","message_tr":"a","message_en":"b","channel":"stable","mandatory":true,)"
      R"("notes_tr":"c","notes_en":"d","notes":"e","items":[{"k":[1,"x"]},"t",null,2.5]})";
  auto r = read_release(j(full));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->mandatory);
  // The null element counts as an item of its own.
  EXPECT_EQ(r->items.size(), 4u);
  EXPECT_EQ(encoded(*r), full);
  // Unknown members are dropped; their place does not matter.
  r = read_release(j(R"({"version":"9.9.9","notes":"n","signature":"s"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->notes, "n");

  // Each of these members may be left out, yet null or another type in its place is refused.
  for (const char* bad : {R"({"mandatory":"yes"})", R"({"mandatory":null})", R"({"notes":null})", R"({"notes":1})",
                          R"({"items":{}})", R"({"items":null})", R"({"channel":"Beta"})", R"({"message_en":null})"}) {
    EXPECT_FALSE(read_release(j(bad))) << bad;
  }
}

TEST(UpdaterModel, TheDefaultSnapshotInItsOrder) {
  const Snapshot s;
  EXPECT_EQ(s.current_version, buildinfo::Version());
  // The expected text takes the version and the empty release from the code itself, so a new build
  // version does not break the comparison.
  EXPECT_EQ(encoded(s),
            R"({"enabled":false,"history":false,"current_version":")" + buildinfo::Version() +
                R"(","preferences":{"automatic":true,"channel":"stable"},"phase":"idle","version":null,)"
                R"("required":false,"busy":false,"restart_requested":false,"waiting_terminals":0,"waiting_work":0,)"
                R"("last_checked":null,"error":null,"release":)" +
                encoded(Release{}) + R"(,"notes_version":null})");

  Snapshot busy;
  busy.phase = Phase::downloading;
  busy.version = "1.2.0";
  // The largest 64-bit value, 2^64 - 1: a path through a signed integer or a double would change
  // its digits.
  busy.waiting_terminals = 18446744073709551615ull;
  busy.error = "network";
  const auto text = encoded(busy);
  EXPECT_NE(text.find(R"("phase":"downloading","version":"1.2.0")"), std::string::npos) << text;
  // The comma closes the match, so extra digits or a fraction after the number would fail it.
  EXPECT_NE(text.find(R"("waiting_terminals":18446744073709551615,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("error":"network")"), std::string::npos) << text;
}

}  // namespace
}  // namespace morvalix::desktop::updater::model
