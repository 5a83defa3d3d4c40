/*
 * Checks how a service delivers an agent's messages and handles integration accounts, using two
 * fake channels. A plain recorder stands for the app, and a recorder that is also a connector
 * stands for Telegram; both note what reaches them and can be told to refuse. The fixture puts
 * them in a registry and builds a second service, sender, from the base fixture's options, so
 * agents made through sender are found in the fixture's store. Tests send through sender and then
 * compare its answer with what the channels recorded.
 */
#include <gtest/gtest.h>

#include <memory>

#include "server/internal/staff/service.h"
#include "server/internal/staff/service_fixture_test.h"

namespace morvalix::staff {
namespace {

using testing::daily;
using store::staffstore::testing::kCtx;

// A channel that records what it was sent, or fails with `refuse`.
class Recorder : public integration::Channel {
 public:
  explicit Recorder(std::string id) : id_(std::move(id)) {}
  integration::Spec Spec() const override { return {.ID = id_, .Kind = std::string(integration::kChannel)}; }
  // A refused message is not recorded, so got holds successful sends only. A missing "chat"
  // setting is recorded as an empty string.
  Result<void> Send(const Context&, const integration::Target& t, const integration::Message& m) override {
    if (refuse) return fail(*refuse);
    got.push_back({t.AgentName, t.RunID, t.Settings.contains("chat") ? t.Settings.at("chat") : "", m.Title, m.Text});
    return {};
  }
  // Numbers what it begins, and keeps which one each send took (0: none).
  struct Begun : integration::Prepared {
    // Counts itself in the channel's live total until destroyed. It holds a reference to that
    // counter, so it must not outlive the channel.
    Begun(int n, int& live) : n(n), live(live) { ++live; }
    ~Begun() override { --live; }
    int n;
    int& live;
  };
  std::unique_ptr<integration::Prepared> Prepare(const Context&) override {
    // Numbers start at 1 for each channel, which leaves 0 free to mean that nothing was prepared.
    return std::make_unique<Begun>(++prepares, live);
  }
  Result<void> SendPrepared(const Context& ctx, const integration::Target& t, const integration::Message& m,
                            std::unique_ptr<integration::Prepared> p) override {
    // The cast gives null both for an empty pointer and for a foreign type, and either is noted as
    // 0. The number is noted before Send, so refused sends appear in took as well. This call owns
    // p, so the prepared object is gone once the send is over.
    auto* b = dynamic_cast<Begun*>(p.get());
    took.push_back(b ? b->n : 0);
    return Send(ctx, t, m);
  }
  std::optional<Error> refuse;
  std::vector<std::vector<std::string>> got;
  int prepares = 0, live = 0;
  std::vector<int> took;

 private:
  std::string id_;
};

// A channel with an account.
class Account : public Recorder, public integration::Connector {
 public:
  Account() : Recorder("telegram") {}
  Result<integration::Status> Check(const Context&) override {
    ++checks;
    return integration::Status{.Connected = true, .Account = "@bot"};
  }
  Result<integration::Status> Connect(const Context&, const std::map<std::string, std::string>& f) override {
    // A missing token is the one way to make this fail, which lets a test see how the service
    // wraps a connector's error.
    if (!f.contains("token")) return fail(Error("telegram_rejected: Unauthorized"));
    return integration::Status{.Account = "@bot", .Next = "/start 123456"};
  }
  Result<void> Disconnect(const Context&) override {
    ++disconnects;
    return {};
  }
  // Answers with an empty status, enough to tell an integration that has an account from one that
  // has none.
  Result<integration::Status> Status(const Context&) override { return integration::Status{}; }
  int checks = 0, disconnects = 0;
};

class StaffSendTest : public testing::StaffServiceTest {
 protected:
  StaffSendTest()
      : app(std::make_shared<Recorder>("app")),
        telegram(std::make_shared<Account>()),
        sender([this] {
          // Starts from a copy of the fixture's options and replaces only the integrations.
          Options o = service.options();
          o.Integrations = std::make_shared<const integration::Registry>(
              std::vector<std::shared_ptr<integration::Integration>>{app, telegram});
          return o;
        }()) {}

  // Scout with an App and a Telegram output, and a run of its routine.
  std::pair<sst::Agent, std::string> agent() {
    AgentInput in;
    in.Name = "Scout";
    in.Provider = "claude";
    in.Schedule = daily();
    in.Outputs = std::vector<sst::Output>{{.Name = "App", .Integration = "app"},
                                          {.Name = "Telegram", .Integration = "telegram", .Settings = {{"chat", "c"}}}};
    auto a = sender.Create(kCtx, "p1", in);
    EXPECT_TRUE(a) << a.error().message();
    // A manual start of the agent's first routine supplies a real run id for the task names.
    auto run = sender.RunRoutine(kCtx, store.Routines(kCtx, a->ID)->front().ID);
    EXPECT_TRUE(run);
    return {*a, run ? run->ID : ""};
  }

  // The declaration order matters: members are built in this order, and building sender reads both
  // channels.
  std::shared_ptr<Recorder> app;
  std::shared_ptr<Account> telegram;
  Service sender;
};

TEST_F(StaffSendTest, MessagesGoToTheAgentsChannels) {
  const auto [a, run] = agent();
  const std::string task = "staff:" + run;
  struct Case {
    std::string name;
    std::string task, channel;
    std::optional<Error> app_fails, telegram_fails;
    std::string want;  // the answer, or the error's text
    bool ok;
  };
  // An empty channel name means every output. If at least one send works the call succeeds and
  // lists the failures in brackets after the names that worked; if all fail it returns an error
  // with one line per output. A "staff:" task is accepted even when no run has that id, while
  // another prefix is refused.
  const Case cases[] = {
      {"every channel", task, "", {}, {}, "App, Telegram", true},
      {"by name, ignoring case", task, "TELEGRAM", {}, {}, "Telegram", true},
      {"the chat's run has no staff run id", "staff:chat", "app", {}, {}, "App", true},
      {"one fails", task, "", {}, Error("telegram_unreachable: Telegram did not answer; try again later"),
       "App (failed: Telegram: telegram_unreachable: Telegram did not answer; try again later)", true},
      {"all fail", task, "", Error("disk full"), Error("telegram_unreachable: x"),
       "App: disk full\nTelegram: telegram_unreachable: x", false},
      {"no such channel", task, "nosuch", {}, {},
       "channel_unknown: you have no channel called nosuch; use the names listed in your instructions", false},
      {"not a staff run", "plan:t1", "", {}, {}, "staff_tools_unavailable: only Staff runs have this tool", false},
  };
  for (const auto& c : cases) {
    app->got.clear();
    telegram->got.clear();
    // Assigned for each case, so an empty value also clears the refusal left by the case before.
    app->refuse = c.app_fails;
    telegram->refuse = c.telegram_fails;
    auto r = sender.SendMessage(kCtx, c.task, a.ID, c.channel, "Prices", "up 3%");
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    EXPECT_EQ(r ? *r : r.error().message(), c.want) << c.name;
  }
  // The last successful sends carried the agent, its run and the output's settings.
  app->refuse.reset();
  telegram->refuse.reset();
  app->got.clear();
  telegram->got.clear();
  ASSERT_TRUE(sender.SendMessage(kCtx, task, a.ID, "", "Prices", "up 3%"));
  // The App output has no settings, so its chat is empty, while Telegram's carries "c".
  EXPECT_EQ(app->got, (std::vector<std::vector<std::string>>{{"Scout", run, "", "Prices", "up 3%"}}));
  EXPECT_EQ(telegram->got, (std::vector<std::vector<std::string>>{{"Scout", run, "c", "Prices", "up 3%"}}));

  // An agent without channel outputs has none "at all".
  AgentInput quiet;
  quiet.Name = "Quiet";
  quiet.Provider = "claude";
  quiet.Schedule = daily();
  // Set to an empty list rather than left unset, so the agent is explicitly given no outputs.
  quiet.Outputs = std::vector<sst::Output>{};
  auto q = sender.Create(kCtx, "p1", quiet);
  ASSERT_TRUE(q);
  // With no channel named, the error text says "at all" where the name would stand.
  auto none = sender.SendMessage(kCtx, "staff:chat", q->ID, "", "", "hi");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "channel_unknown: you have no channel called at all; use the names listed in your instructions");
}

// Two outputs of one integration each reach it, with their own names in
// the agent's order around another channel's.
TEST_F(StaffSendTest, OutputsOfOneIntegrationEachReachIt) {
  AgentInput in;
  in.Name = "Scout";
  in.Provider = "claude";
  in.Schedule = daily();
  in.Outputs = std::vector<sst::Output>{{.Name = "Alerts", .Integration = "app"},
                                        {.Name = "Telegram", .Integration = "telegram", .Settings = {{"chat", "c"}}},
                                        {.Name = "Digest", .Integration = "app"}};
  auto created = sender.Create(kCtx, "p1", in);
  ASSERT_TRUE(created) << created.error().message();
  // Alerts and Digest share the app, so it receives two messages and Telegram one, while the
  // answer keeps the order of the outputs.
  auto r = sender.SendMessage(kCtx, "staff:chat", created->ID, "", "", "hi");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "Alerts, Telegram, Digest");
  EXPECT_EQ(app->got.size(), 2u);
  EXPECT_EQ(telegram->got.size(), 1u);
  // Each send takes what was begun for it before the first send went out.
  EXPECT_EQ(app->took, (std::vector<int>{1, 2}));
  EXPECT_EQ(telegram->took, (std::vector<int>{1}));

  // A channel the message does not go to begins nothing.
  app->took.clear();
  telegram->took.clear();
  // Only Telegram is prepared again, as its number 2; the app's count stays at the 2 from the
  // first message.
  ASSERT_TRUE(sender.SendMessage(kCtx, "staff:chat", created->ID, "telegram", "", "hi"));
  EXPECT_TRUE(app->took.empty());
  EXPECT_EQ(app->prepares, 2);
  EXPECT_EQ(telegram->took, (std::vector<int>{2}));
  // Nothing prepared is left over once the sends are done.
  EXPECT_EQ(app->live + telegram->live, 0);
}

TEST_F(StaffSendTest, AccountsOfIntegrationsThatHaveThem) {
  auto connected = sender.Connect(kCtx, "telegram", {{"token", "1:a"}});
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->Next, "/start 123456");
  auto refused = sender.Connect(kCtx, "telegram", {});
  ASSERT_FALSE(refused);
  // The connector's own text is kept behind the service's prefix, and the error can be matched as
  // ErrInvalid.
  EXPECT_TRUE(refused.error().is(ErrInvalid));
  EXPECT_EQ(refused.error().message(), "staff_invalid: telegram_rejected: Unauthorized");
  EXPECT_TRUE(sender.CheckIntegration(kCtx, "telegram")->Connected);
  EXPECT_TRUE(sender.Disconnect(kCtx, "telegram"));
  // Neither Connect call ran a check; the one counted is from CheckIntegration.
  EXPECT_EQ(telegram->checks, 1);
  EXPECT_EQ(telegram->disconnects, 1);
  // The app has no account; an unknown id is no integration.
  for (const std::string id : {"app", "nosuch"}) {
    EXPECT_TRUE(sender.Connect(kCtx, id, {}).error().is(sst::ErrNotFound)) << id;
    EXPECT_TRUE(sender.CheckIntegration(kCtx, id).error().is(sst::ErrNotFound)) << id;
    EXPECT_TRUE(sender.Disconnect(kCtx, id).error().is(sst::ErrNotFound)) << id;
  }
  // The views come in the registry's order, the app first. Telegram's status is tested for being
  // there, not for being connected.
  auto views = sender.Integrations(kCtx);
  ASSERT_TRUE(views);
  ASSERT_EQ(views->size(), 2u);
  EXPECT_FALSE((*views)[0].Status);
  EXPECT_TRUE((*views)[1].Status);
}

}  // namespace
}  // namespace morvalix::staff
