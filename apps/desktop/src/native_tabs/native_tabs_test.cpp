/*
 * Checks the parts of native_tabs that need no display: profile folder names, the page guard,
 * bounds and id checks, the registry, the still's data URL and the readers of command arguments.
 * Each test calls the functions directly and looks at the returned value or the error's code. The
 * registry test goes furthest: it runs the commands on a `NativeTabs` without a window, which
 * shows in what order they refuse. Whatever needs a real view is left to the window test beside
 * it.
 */
#include "apps/desktop/src/native_tabs/native_tabs.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "apps/desktop/src/commands/native_tabs.h"

namespace morvalix::desktop::native_tabs {
namespace {

using nlohmann::json;

TEST(NativeTabStore, ProfileFolders) {
  const std::filesystem::path cache = "/c/org.example";
  const auto uuid = directory(cache, "6F9619FF-8B86-D011-B42D-00C04FC964FF");
  EXPECT_EQ(uuid, cache / "cef" / "User-6f9619ff8b86d011b42d00c04fc964ff");
  EXPECT_EQ(directory(cache, "6f9619ff-8b86-d011-b42d-00c04fc964ff"), uuid);
  EXPECT_EQ(directory(cache, "6F9619FF8B86D011B42D00C04FC964FF"), uuid);
  EXPECT_EQ(directory(cache, ""), cache / "cef" / "User-6c62272e07bb014262b821756295c58d");
  // Zero-padded: a key with leading zero digits keeps all 32.
  EXPECT_EQ(hex(id("00000000-0000-0000-0000-00000000000a")), "0000000000000000000000000000000a");

  // 32 characters with one that is no digit: hashed, bytes and hyphens as given.
  const std::string g = "6f9619ff8b86d011b42d00c04fc964fg";
  EXPECT_NE(hex(id(g)), g);
  // FNV-1a worked out separately: start from the offset basis, then xor each byte in and multiply
  // by the prime, 2^88 + 0x13b. Unsigned 128-bit arithmetic wraps, which is the modulo 2^128 the
  // hash is defined with.
  Key fnv = (Key{0x6c62272e07bb0142ULL} << 64) | Key{0x62b821756295c58dULL};
  const Key prime = (Key{0x0000000001000000ULL} << 64) | Key{0x13bULL};
  for (unsigned char c : g) fnv = (fnv ^ c) * prime;
  EXPECT_EQ(id(g), fnv);
  // FNV-1a 128 of "a", a published vector.
  EXPECT_EQ(hex(id("a")), "d228cb696f1a8caf78912b704e4a8964");
  // Hyphens count in a hash: "a-b" is not "ab".
  EXPECT_NE(id("a-b"), id("ab"));
  // A non-ASCII text of 32 bytes is hashed.
  EXPECT_EQ(hex(id("é0123456789abcdef0123456789abcd")).size(), 32u);
}

TEST(NativeTabGuard, Pages) {
  struct Case {
    const char* text;
    const char* page;  // null: "url_invalid"
  };
  for (const Case& c : std::initializer_list<Case>{
           {"HTTP://127.0.0.1:8080/a", "http://127.0.0.1:8080/a"},
           {"HTTPS://EXAMPLE.com", "https://example.com/"},
           {"http://localhost:3000/x?y=1#z", "http://localhost:3000/x?y=1#z"},
           {"https://example.com:443/", "https://example.com/"},
           {"file:///etc/passwd", nullptr},
           {"about:blank", nullptr},
           {"data:text/html,hi", nullptr},
           {"javascript:alert(1)", nullptr},
           {"blob:https://example.com/1", nullptr},
           {"example.test/x", nullptr},
           {"http://", nullptr},
           {"", nullptr},
       }) {
    auto p = page(c.text);
    if (c.page) {
      ASSERT_TRUE(p) << c.text;
      EXPECT_EQ(*p, c.page) << c.text;
    } else {
      ASSERT_FALSE(p) << c.text;
      EXPECT_TRUE(p.error().is(ErrUrlInvalid)) << c.text;
    }
  }
  // `allowed` is wider than `page` by this one text, which `page` refuses above. The match is
  // exact, so a fragment is enough to fail it.
  EXPECT_TRUE(allowed("about:blank"));
  EXPECT_FALSE(allowed("about:blank#x"));
  EXPECT_FALSE(allowed("about:srcdoc"));
  EXPECT_TRUE(allowed("http://192.168.1.1/"));
  EXPECT_FALSE(allowed("mailto:a@example.com"));
  // The scheme decides here: the host localhost passes above under http.
  EXPECT_FALSE(allowed("morvalix://localhost/"));
}

TEST(NativeTabGuard, Bounds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // One field is wrong in each case. NaN compares false with everything, so a plain "too small or
  // too big" test would let it through, and 1e300 is finite but has no int value to convert to.
  for (const Bounds& b : std::initializer_list<Bounds>{
           {nan, 0, 10, 10}, {0, nan, 10, 10}, {0, 0, nan, 10}, {0, 0, 10, nan}, {1e300, 0, 10, 10},
           {0, -32769, 10, 10}, {0, 0, 0, 10}, {0, 0, 10, -1}, {0, 0, 16385, 10}, {inf, 0, 10, 10},
           {0, 0, 10, 1e300}}) {
    auto p = place(b);
    ASSERT_FALSE(p) << b.x << "," << b.y << "," << b.width << "," << b.height;
    EXPECT_TRUE(p.error().is(ErrInvalidRequest));
  }
  // The limits themselves are accepted. A height of 0.25 comes out as 1, since 0 would fall
  // outside (0, 16384].
  auto edge = place({-32768, 32768, 16384, 0.25});
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->x, -32768);
  EXPECT_EQ(edge->y, 32768);
  EXPECT_EQ(edge->width, 16384);
  EXPECT_EQ(edge->height, 1);
}

TEST(NativeTabGuard, Ids) {
  for (const char* bad : {"", "a b", "a/b", "é", "a.b"}) EXPECT_FALSE(valid_id(bad)) << bad;
  for (const char* good : {"t1", "A-z_09", "-", "_"}) EXPECT_TRUE(valid_id(good)) << good;
}

TEST(NativeTabRegistry, EntriesAndWindow) {
  NativeTabs tabs;
  auto missing = tabs.get("t");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrTabMissing));
  ASSERT_TRUE(tabs.insert("t", Tab{"tab-t", nullptr, nullptr, nullptr}));
  auto found = tabs.get("t");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->label, "tab-t");
  auto removed = tabs.remove("t");
  ASSERT_TRUE(removed);
  ASSERT_TRUE(removed->has_value());
  EXPECT_EQ((*removed)->label, "tab-t");
  // Removing an absent id succeeds with an empty optional, whereas `get` on an absent id is an
  // error.
  auto again = tabs.remove("t");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());

  // No window: checks that need none come first, then "window_missing".
  struct Case {
    Open open;
    Sentinel want;
  };
  const Bounds b{0, 40, 800, 600};
  // The cases pin the order of checks in `open`: the address, then the id, then the window, then
  // the bounds. So "a b" with a file address reports the address, and NaN bounds go unnoticed
  // while no window is attached.
  for (const Case& c : std::initializer_list<Case>{
           {{"t1", "p", "http://127.0.0.1:1/a", b}, ErrWindowMissing},
           {{"a b", "p", "file:///x", b}, ErrUrlInvalid},
           {{"a/b", "p", "http://127.0.0.1:1/a", b}, ErrTabInvalid},
           {{"t1", "p", "http://127.0.0.1:1/a", {std::nan(""), 0, 1, 1}}, ErrWindowMissing},
       }) {
    auto r = open(tabs, c.open);
    ASSERT_FALSE(r) << c.open.id;
    EXPECT_EQ(r.error().message(), c.want.text) << c.open.id;
  }
  EXPECT_TRUE(close(tabs, "t1"));
  // Both look the tab up before anything else: "about:blank", which `page` refuses, still ends in
  // "tab_missing".
  for (auto r : {place(tabs, "t1", std::nullopt), go(tabs, "t1", Navigate{"about:blank", {}})}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrTabMissing));
  }
  // `take` must not wait on the main thread, but here the lookup fails before there is anything to
  // wait for.
  auto still = take(tabs, "t1");
  ASSERT_FALSE(still);
  EXPECT_TRUE(still.error().is(ErrTabMissing));
}

TEST(NativeTabStill, DataURL) {
  auto ok = data_url(json{{"data", "/9j/AA=="}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "data:image/jpeg;base64,/9j/AA==");
  // An answer that is no object, or whose data is empty or not a string, has to end as an error
  // value; reading it carelessly would make nlohmann::json throw.
  for (const json& bad : {json::object(), json{{"data", ""}}, json{{"data", 1}}, json(nullptr), json{{"data", nullptr}}}) {
    auto r = data_url(bad);
    ASSERT_FALSE(r) << bad.dump();
    EXPECT_TRUE(r.error().is(ErrStillFailed));
  }
}

TEST(NativeTabArguments, Records) {
  using commands::Args;
  // A record may also come as an array, its fields by position: id, project, url, bounds. The 2.5
  // stays a fraction, because rounding is left to `place`.
  auto open = commands::read_open(Args("native_tab_open", json{{"tab", json::array({"t", "p", "http://h/", json::array({1, 2.5, 3, 4})})}}));
  ASSERT_TRUE(open) << open.error().message();
  EXPECT_EQ(open->id, "t");
  EXPECT_EQ(open->project, "p");
  EXPECT_EQ(open->bounds.y, 2.5);
  EXPECT_EQ(open->bounds.height, 4);
  // Nothing is coerced or filled in: a number as id, "1" as a coordinate and bounds with x alone
  // are all refused.
  for (const json& bad : {json::object(), json{{"tab", {{"id", "t"}, {"project", "p"}, {"url", "u"}}}},
                          json{{"tab", {{"id", 1}, {"project", "p"}, {"url", "u"}, {"bounds", {1, 2, 3, 4}}}}},
                          json{{"tab", {{"id", "t"}, {"project", "p"}, {"url", "u"}, {"bounds", {{"x", 1}}}}}},
                          json{{"tab", {{"id", "t"}, {"project", "p"}, {"url", "u"},
                                        {"bounds", {{"x", "1"}, {"y", 1}, {"width", 1}, {"height", 1}}}}}}}) {
    auto r = commands::read_open(Args("native_tab_open", bad));
    ASSERT_FALSE(r) << bad.dump();
    EXPECT_NE(r.error().message().find("invalid args"), std::string::npos) << r.error().message();
  }

  struct Case {
    json to;
    std::optional<std::string> url;
    std::string action;
    bool ok;
  };
  // A string url wins and the action is dropped. A url of another type does not fail the read but
  // falls through to the action, so url 1 with "forward" reads as forward.
  for (const Case& c : std::initializer_list<Case>{
           {{{"url", "http://h/"}, {"action", "reload"}}, "http://h/", "", true},
           {{{"action", "back"}}, std::nullopt, "back", true},
           {{{"url", 1}, {"action", "forward"}}, std::nullopt, "forward", true},
           {{{"action", "stop"}}, std::nullopt, "", false},
           {json::object(), std::nullopt, "", false},
           {json("http://h/"), std::nullopt, "", false},
       }) {
    auto r = commands::read_navigate(Args("native_tab_go", json{{"id", "t"}, {"to", c.to}}));
    ASSERT_EQ(bool(r), c.ok) << c.to.dump();
    if (!c.ok) continue;
    EXPECT_EQ(r->url, c.url);
    EXPECT_EQ(r->action, c.action);
  }
}

}  // namespace
}  // namespace morvalix::desktop::native_tabs
