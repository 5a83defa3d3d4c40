/*
 * Checks the in-app channel against a Recorder that takes the staff store's place and keeps the
 * notices it is handed. The tests cover the spec, the title rules through Title itself, and Send
 * with a run, without one and with a store that fails.
 */
#include "server/internal/staff/integration/app/app.h"

#include <gtest/gtest.h>

#include <optional>

namespace morvalix::staff::integration::app {
namespace {

struct Recorder final : Notices {
  Result<void> AddNotice(const Context&, const store::staffstore::Notice& n) override {
    // Recorded before error is looked at, so a refused notice is kept as well.
    got.push_back(n);
    if (error) return fail(*error);
    return {};
  }
  std::vector<store::staffstore::Notice> got;
  std::optional<Error> error;
};

TEST(AppChannel, DescribesItselfAsAChannelWithoutFields) {
  auto rec = std::make_shared<Recorder>();
  Channel c(rec, [] { return "n1"; });
  EXPECT_EQ(c.Spec(), (integration::Spec{.ID = "app", .Kind = "channel"}));
  // The channel has no account to connect and no settings to check, so both optional roles must be
  // absent.
  EXPECT_EQ(role_of<Connector>(&c), nullptr);
  EXPECT_EQ(role_of<Validator>(&c), nullptr);
}

TEST(AppChannel, TitlesComeFromTheTitleElseTheFirstLineAndAreCut) {
  // 250 characters are cut to 199 plus the ellipsis, while the case with exactly 200 stays whole.
  const std::string long_title(250, 'x');
  struct Case {
    Message m;
    std::string title;
  } cases[] = {
      {{"  Done  ", "body"}, "Done"},
      {{"", "\n  First line \nsecond"}, "First line"},
      {{" ", "only"}, "only"},
      {{long_title, ""}, std::string(199, 'x') + "…"},
      {{std::string(200, 'y'), ""}, std::string(200, 'y')},
  };
  for (const auto& c : cases) EXPECT_EQ(Title(c.m), c.title) << c.m.Title << "|" << c.m.Text;

  // Cut by characters, never inside one.
  std::string umlauts;
  // Each ü takes two bytes in UTF-8, so 201 of them are 402 bytes; a limit counted in bytes would
  // keep too few characters or split one.
  for (int i = 0; i < 201; ++i) umlauts += "ü";
  std::string want;
  for (int i = 0; i < 199; ++i) want += "ü";
  EXPECT_EQ(Title({umlauts, ""}), want + "…");
}

TEST(AppChannel, SendStoresANoticeWithTheRunWhenThereIsOne) {
  auto rec = std::make_shared<Recorder>();
  auto& r = *rec;
  Channel c(rec, [] { return "n1"; });
  ASSERT_TRUE(c.Send(Context::Background(), {.AgentID = "a1", .RunID = "sr1"}, {"Title", " text kept \n"}));
  ASSERT_TRUE(c.Send(Context::Background(), {.AgentID = "a1"}, {"", "chat"}));
  ASSERT_EQ(r.got.size(), 2u);
  EXPECT_EQ(r.got[0].ID, "n1");
  EXPECT_EQ(r.got[0].AgentID, "a1");
  EXPECT_EQ(r.got[0].RunID, std::optional<std::string>("sr1"));
  EXPECT_EQ(r.got[0].Title, "Title");
  EXPECT_EQ(r.got[0].Body, " text kept \n");
  EXPECT_EQ(r.got[1].RunID, std::nullopt);
  EXPECT_EQ(r.got[1].Title, "chat");

  // A store failure must come back through Send with its message unchanged.
  r.error = Error("disk full");
  auto failed = c.Send(Context::Background(), {.AgentID = "a1"}, {"t", "x"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "disk full");
}

}  // namespace
}  // namespace morvalix::staff::integration::app
