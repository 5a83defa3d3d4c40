/*
 * Checks the registry's order and lookup with a minimal channel, and compares the JSON writers'
 * output as whole strings, so member order counts too.
 */
#include "server/internal/staff/integration/integration.h"

#include <gtest/gtest.h>

namespace morvalix::staff::integration {
namespace {

struct Named final : Channel {
  Named(std::string id, std::string tag) : id(std::move(id)), tag(std::move(tag)) {}
  integration::Spec Spec() const override { return {.ID = id, .Kind = std::string(kChannel)}; }
  Result<void> Send(const Context&, const Target&, const Message&) override { return {}; }
  std::string id, tag;
};

TEST(IntegrationRegistry, KeepsRegistrationOrderAndFindsTheFirstOfAnId) {
  auto a = std::make_shared<Named>("app", "first");
  auto t = std::make_shared<Named>("telegram", "");
  auto again = std::make_shared<Named>("app", "second");
  // Four entries go in and three stay: the null is dropped, while the second "app" is kept in the
  // list though Get answers with the first.
  Registry r({a, nullptr, t, again});
  ASSERT_EQ(r.All().size(), 3u);
  EXPECT_EQ(r.All()[0], a);
  EXPECT_EQ(r.All()[1], t);
  EXPECT_EQ(r.Get("app"), a.get());
  EXPECT_EQ(r.Get("telegram"), t.get());
  EXPECT_EQ(r.Get("xlsx"), nullptr);
  // The lookup does not fold case, so "APP" finds nothing.
  EXPECT_EQ(r.Get("APP"), nullptr);
  EXPECT_EQ(Registry().Get("app"), nullptr);
}

TEST(IntegrationRegistry, SpecAndStatusJSONLeaveOutEmptyParts) {
  // "file" has no options and loses that key, "mode" keeps its two, and the unset account list
  // still appears as [].
  Spec s{.ID = "xlsx",
         .Kind = "dataset",
         .Agent = {{"file", "text", true, {}}, {"mode", "text", false, {"append", "replace"}}}};
  json::Writer w;
  write_json(w, s);
  EXPECT_EQ(w.str(),
            R"({"id":"xlsx","kind":"dataset","agent":[{"key":"file","type":"text","required":true},)"
            R"({"key":"mode","type":"text","required":false,"options":["append","replace"]}],"account":[]})");
  json::Writer st;
  // Next and URL are unset and must not appear, not even as empty texts.
  write_json(st, Status{.Connected = true, .Account = "@bot"});
  EXPECT_EQ(st.str(), R"({"connected":true,"account":"@bot"})");
}

}  // namespace
}  // namespace morvalix::staff::integration
