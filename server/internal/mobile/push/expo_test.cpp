#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/internal/mobile/push/push.h"
#include "tests/support/http_standin.h"

namespace morvalix::mobile::push {
namespace {

using nlohmann::json;

// Clearing only records the call and leaves the phone in targets, so a test can see exactly which
// pairs were cleared. Id and token are joined with a space, so one string comparison checks that
// both belong to the same phone.
struct FakeDevices final : PushStore {
  Result<std::vector<devices::PushTarget>> PushTargets(const Context&) override {
    if (broken) return fail(Error("database closed"));
    return targets;
  }
  Result<void> ClearPush(const Context&, const std::string& id, const std::string& token) override {
    cleared.push_back(id + " " + token);
    return {};
  }
  std::vector<devices::PushTarget> targets;
  std::vector<std::string> cleared;
  bool broken = false;
};

// The second project's name is a single space, not empty, so the title fallback must treat
// whitespace as no name.
struct FakeProjects final : ProjectReader {
  Result<std::vector<store::Project>> Projects(const Context&) override {
    store::Project p;
    p.id = "p1";
    p.name = "Shop";
    store::Project blank;
    blank.id = "p2";
    blank.name = " ";
    return std::vector<store::Project>{p, blank};
  }
};

// Id and token both derive from i, so an expected value names its phone: i = 6 gives dev6 and
// ExponentPushToken[6].
devices::PushTarget phone(int i, devices::PushTexts texts = {{"approval", "Approve?"}, {"done", "Done"}}) {
  return devices::PushTarget{"dev" + std::to_string(i), "ExponentPushToken[" + std::to_string(i) + "]", std::move(texts)};
}

// Tickets for n messages, all "ok" unless named in `errors` (position → code).
std::string tickets(std::size_t n, const std::map<std::size_t, std::string>& errors = {}) {
  json data = json::array();
  for (std::size_t i = 0; i < n; ++i) {
    auto it = errors.find(i);
    if (it == errors.end()) {
      data.push_back({{"status", "ok"}, {"id", "t" + std::to_string(i)}});
    } else {
      // The code sits under details.error; the message is the same filler for every code, so it
      // cannot tell the cases apart.
      data.push_back({{"status", "error"}, {"message", "x"}, {"details", {{"error", it->second}}}});
    }
  }
  return json{{"data", data}}.dump();
}

// Answers every batch with as many "ok" tickets as it carried messages.
void answerAll(testing::HttpStandin& expo) {
  expo.respond([](const testing::StandinRequest& r) -> std::optional<testing::StandinAnswer> {
    // With exceptions off, a malformed body parses to a discarded value, which is not an array and
    // takes the nullopt branch.
    auto body = json::parse(r.body, nullptr, false);
    if (!body.is_array()) return std::nullopt;
    return testing::StandinAnswer{.status = 200, .body = tickets(body.size())};
  });
}

// The three trailing empty strings must not appear in the payload: the expected JSON below has
// only the five filled fields.
const Notice kApproval{"perm:r1:q1", "Shop", Data{"approval", "p1", "t1", "r1", "q1", "", "", ""}};

TEST(PushExpo, OneMessagePerPhoneWithItsOwnText) {
  testing::HttpStandin expo;
  answerAll(expo);
  FakeDevices devices;
  devices.targets = {phone(1), phone(2, {{"done", "Done"}}), phone(3, {{"approval", "Bitte"}})};
  // The extra slashes check that the base is trimmed: the joined URL has a single slash before the
  // path.
  Expo sender(devices, expo.url() + "//");
  EXPECT_EQ(sender.url(), expo.url() + "/--/api/v2/push/send");
  ASSERT_TRUE(sender.Send(Context(), kApproval));
  auto reqs = expo.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/--/api/v2/push/send");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  // The body is compared as raw text, so key order is pinned along with the values. Phone 2 has no
  // approval text and is absent from it.
  const std::string data = R"({"kind":"approval","project_id":"p1","thread_id":"t1","run_id":"r1","request_id":"q1"})";
  EXPECT_EQ(reqs[0].body, R"([{"to":"ExponentPushToken[1]","title":"Shop","body":"Approve?","data":)" + data +
                              R"(,"sound":"default","priority":"high"},{"to":"ExponentPushToken[3]","title":"Shop","body":"Bitte","data":)" +
                              data + R"(,"sound":"default","priority":"high"}])");
  EXPECT_EQ(Expo(devices, "").url(), "https://exp.host/--/api/v2/push/send");
}

TEST(PushExpo, BatchesOfAHundred) {
  testing::HttpStandin expo;
  answerAll(expo);
  FakeDevices devices;
  for (int i = 0; i < 250; ++i) devices.targets.push_back(phone(i));
  Expo sender(devices, expo.url());
  ASSERT_TRUE(sender.Send(Context(), kApproval));
  auto reqs = expo.requests();
  ASSERT_EQ(reqs.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const auto& r : reqs) sizes.push_back(json::parse(r.body).size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  // Batches keep the store's order: the second starts at index 100, right after phones 0 to 99.
  EXPECT_EQ(json::parse(reqs[1].body)[0]["to"], "ExponentPushToken[100]");
  EXPECT_TRUE(devices.cleared.empty());
}

TEST(PushExpo, TicketsAndFailedBatches) {
  struct Case {
    std::string name;
    std::vector<testing::StandinAnswer> answers;
    std::string want_err;  // empty: success
    std::vector<std::string> cleared;
  };
  // The 120 phones make batches of 100 and 20, so each case scripts two answers. Ticket positions
  // count within a batch: position 0 of the second is phone 100. With 99 tickets for 100 messages,
  // position 6 reports an unregistered phone, yet nothing is cleared, since a position no longer
  // reliably names a phone. Errors from both batches are joined by a newline.
  const std::vector<Case> cases = {
      {"a phone no longer registered", {{.status = 200, .body = tickets(100, {{6, "DeviceNotRegistered"}})}, {.status = 200, .body = tickets(20)}},
       "", {"dev6 ExponentPushToken[6]"}},
      {"another ticket error is only logged", {{.status = 200, .body = tickets(100, {{3, "MessageRateExceeded"}})}, {.status = 200, .body = tickets(20)}}, "", {}},
      {"fewer tickets than messages", {{.status = 200, .body = tickets(99, {{6, "DeviceNotRegistered"}})}, {.status = 200, .body = tickets(20)}},
       "expo_ticket_count_invalid", {}},
      {"a failed batch does not stop the next",
       {{.status = 500, .body = "{}"}, {.status = 200, .body = tickets(20, {{0, "DeviceNotRegistered"}})}}, "expo_status_500",
       {"dev100 ExponentPushToken[100]"}},
      {"both batches fail", {{.status = 429, .body = ""}, {.status = 200, .body = "not json"}},
       "expo_status_429\nexpo answer: invalid JSON", {}},
  };
  for (const auto& c : cases) {
    testing::HttpStandin expo;
    expo.script(c.answers);
    FakeDevices devices;
    for (int i = 0; i < 120; ++i) devices.targets.push_back(phone(i));
    Expo sender(devices, expo.url());
    auto r = sender.Send(Context(), kApproval);
    if (c.want_err.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want_err) << c.name;
    }
    // Exactly two requests, even when the first batch fails: the second still goes out and neither
    // is repeated.
    EXPECT_EQ(expo.count(), 2u) << c.name;
    EXPECT_EQ(devices.cleared, c.cleared) << c.name;
  }
  FakeDevices broken;
  broken.broken = true;
  Expo sender(broken, "http://127.0.0.1:1");
  auto r = sender.Send(Context(), kApproval);
  ASSERT_FALSE(r);
  // The prefix shows that the failure came from reading the store, not from the network.
  EXPECT_EQ(r.error().message(), "push targets: database closed");
}

TEST(PushExpo, TerminalAndPostNotices) {
  testing::HttpStandin expo;
  answerAll(expo);
  FakeDevices devices;
  devices.targets = {phone(1, {{"turn", "Your turn"}, {"approval", "Approve?"}}), phone(2, {{"approval", "Approve?"}}),
                     phone(3, {{"post", "Review"}}), phone(4, {{"turn", "Dein Zug"}})};
  FakeProjects projects;
  Expo sender(devices, expo.url());
  sender.Projects = &projects;
  bool view = false;
  // Captures view by reference, so flipping the flag later changes the answer for the same sender.
  sender.TerminalView = [&] { return view; };

  termattention::Item item;
  item.ID = "term1";
  item.ProjectID = "p1";
  item.State = "approval";
  // Viewing off (or no bridge connected): nothing goes out.
  ASSERT_TRUE(sender.Send(Context(), Terminal(item)));
  EXPECT_EQ(expo.count(), 0u);

  view = true;
  ASSERT_TRUE(sender.Send(Context(), Terminal(item)));
  ASSERT_EQ(expo.count(), 1u);
  auto msgs = json::parse(expo.requests()[0].body);
  // Only a phone with both the kind's text and the "turn" text, retitled.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["to"], "ExponentPushToken[1]");
  EXPECT_EQ(msgs[0]["title"], "Shop");
  EXPECT_EQ(msgs[0]["body"], "Approve?");
  // Parsed values are compared here, so key order does not matter.
  EXPECT_EQ(msgs[0]["data"], (json{{"kind", "approval"}, {"project_id", "p1"}, {"terminal_id", "term1"}}));

  ASSERT_TRUE(sender.Send(Context(), Post("p2", "po1")));
  ASSERT_EQ(expo.count(), 2u);
  msgs = json::parse(expo.requests()[1].body);
  ASSERT_EQ(msgs.size(), 1u);  // the phones without a "post" text get none
  EXPECT_EQ(msgs[0]["to"], "ExponentPushToken[3]");
  EXPECT_EQ(msgs[0]["title"], "p2");  // a blank project name: the id

  // Nobody registered a text for the kind: no request at all.
  ASSERT_TRUE(sender.Send(Context(), Notice{"done:r1", "x", Data{"input", "p1", "", "", "", "", "", ""}}));
  EXPECT_EQ(expo.count(), 2u);
}

}  // namespace
}  // namespace morvalix::mobile::push
