#include "server/internal/staff/integration/telegram/telegram.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <set>

#include "tests/support/http_standin.h"

namespace morvalix::staff::integration::telegram {
namespace {

using morvalix::testing::HttpStandin;
using morvalix::testing::StandinAnswer;

const Context kCtx;
// Has "_" and "-" after the colon, so the shared token also exercises the two signs a token may
// hold besides letters and digits.
const std::string kToken = "123456:AAbb-cc_DD";

// Keeps each state whole under its id. The map is public so that a test can plant a link without
// connecting, or compare the stored JSON.
class MemoryState : public State {
 public:
  Result<void> DeleteState(const Context&, std::string_view id) override {
    kept.erase(std::string(id));
    return {};
  }
  Result<bool> LoadState(const Context&, std::string_view id, json::Ordered& dest) override {
    auto it = kept.find(std::string(id));
    // A missing state is false, not an error, and dest stays as it was; this is how "nothing
    // linked" differs from a failed load.
    if (it == kept.end()) return false;
    dest = it->second;
    return true;
  }
  Result<void> SaveState(const Context&, std::string_view id, const json::Ordered& value) override {
    kept[std::string(id)] = value;
    return {};
  }
  std::map<std::string, json::Ordered> kept;
};

// A keychain with two ways to read: Get, which counts in gets, and Begin, which counts in begun
// when sends is set. The two counters tell a test how often the token was read and by which way.
class MemorySecrets : public Secrets {
 public:
  Result<void> Delete(const std::string& id) override {
    kept.erase(id);
    return {};
  }
  Result<std::string> Get(const std::string& id) override {
    // Counted before the lookup, so a read that finds nothing counts too.
    ++gets;
    auto it = kept.find(id);
    if (it == kept.end()) return fail(Error("keychain item not found"));
    return it->second;
  }
  Result<void> Put(const std::string& id, const std::string& value) override {
    // Fails before anything is stored, so kept shows no trace of the refused token.
    if (refuse) return fail(Error("keychain unavailable: no session bus"));
    kept[id] = value;
    return {};
  }
  // With `sends`, reads begun ahead are sent by the store itself.
  std::optional<std::function<Result<std::string>()>> Begin(const std::string& id) override {
    // No value means this store cannot begin a read itself, which leaves the caller to use Get.
    if (!sends) return std::nullopt;
    ++begun;
    auto it = kept.find(id);
    // The outcome is fixed here, at the start of the read: changing kept afterwards does not alter
    // what the returned function gives. A missing item is carried as a failed result, not as
    // nullopt.
    Result<std::string> r = it == kept.end() ? Result<std::string>(fail(Error("keychain item not found"))) : it->second;
    return [r] { return r; };
  }
  std::map<std::string, std::string> kept;
  bool refuse = false;
  bool sends = false;
  int gets = 0;
  int begun = 0;
};

// The result is spliced in as raw JSON, so a string result must bring its own quotes.
std::string ok(const std::string& result) { return R"({"ok":true,"result":)" + result + "}"; }

// chat_names is raw JSON placed right after the id, so it is empty or starts with a comma: chat 2
// with ,"title":"B" gives "chat":{"id":2,"title":"B"}. The text is not escaped. The update_id is 1
// in each update, so in a list of these only the position tells which is newest.
std::string update(std::int64_t chat, const std::string& text, const std::string& chat_names) {
  return R"({"update_id":1,"message":{"text":")" + text + R"(","chat":{"id":)" + std::to_string(chat) +
         chat_names + "}}}";
}

TEST(TelegramChat, TheNewestUpdateWithTheCodeNamesTheChat) {
  struct Case {
    std::string name;
    std::string updates;
    Chat want;
  };
  // The names given beside each other pin the order title, username, first name: "Shop" wins over
  // "u", and "ada" over "Ada". The text 1234567 starts with the wanted code but must not match, as
  // the whole trimmed text is compared. An empty want is a Chat with ID 0 and no name.
  const Case cases[] = {
      {"the code with blanks", "[" + update(7, "  123456 ", R"(,"first_name":"Ada")") + "]", {7, "Ada"}},
      {"through the start link", "[" + update(8, "/start 123456", R"(,"username":"ada","first_name":"Ada")") + "]",
       {8, "ada"}},
      {"a group by its title", "[" + update(-9, "123456", R"(,"title":"Shop","username":"u")") + "]", {-9, "Shop"}},
      {"the last of two wins",
       "[" + update(1, "123456", R"(,"first_name":"A")") + "," + update(2, "/start 123456", R"(,"title":"B")") + "]",
       {2, "B"}},
      {"another code", "[" + update(3, "654321", "") + "," + update(4, "/start 1234567", "") + "]", {}},
      {"updates without a message", R"([{"update_id":1},{"update_id":2,"edited_message":{}}])", {}},
      {"not a list", R"({"x":1})", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindChatIn(json::Value::parse(c.updates), "123456"), c.want) << c.name;
  }
}

TEST(TelegramToken, OnlyBotTokensAndCodesInRange) {
  for (const std::string t : {"123456:AAbb-cc_DD", "1:a"}) EXPECT_TRUE(ValidToken(t)) << t;
  // A slash, a question mark, a blank or a line break would change the request path the token is
  // put into, so one such character anywhere refuses the whole text, even at its very end as in
  // "1:a\n".
  for (const std::string t : {"", "123456", ":abc", "12a:abc", "1:a/b", "1:a?x=1", "1:a b", "1:a\n"}) {
    EXPECT_FALSE(ValidToken(t)) << t;
  }
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto code = LinkCode();
    ASSERT_TRUE(code);
    // Stops the test before std::stoi is given a text of another length.
    ASSERT_EQ(code->size(), 6u) << *code;
    const int n = std::stoi(*code);
    EXPECT_GE(n, 100000);
    EXPECT_LE(n, 999999);
    seen.insert(*code);
  }
  // 200 draws from 900000 codes give about 0.02 repeated pairs on average (200 * 199 / 2 /
  // 900000), so even the nine repeats allowed here are far from chance. A constant or very narrow
  // source fails.
  EXPECT_GT(seen.size(), 190u);
}

TEST(TelegramClient, CallsShareOneConnectionAndCarryNothingOver) {
  HttpStandin api;
  // One answer for each of the four calls below, in their order: getMe, a refused sendMessage, a
  // sendMessage that succeeds, getUpdates.
  api.script({{.body = ok(R"({"username":"standin_bot"})")},
              {.body = R"({"ok":false,"description":"Forbidden: bot was blocked"})"},
              {.body = ok(R"({"message_id":2})")},
              {.body = ok("[" + update(9, "/start 654321", R"(,"username":"ada")") + "]")}});
  Client c(api.url());
  const std::string other = "999:ZZyy-xx";
  auto bot = c.Bot(kCtx, kToken);
  ASSERT_TRUE(bot) << bot.error().message();
  EXPECT_EQ(*bot, "standin_bot");
  auto refused = c.Send(kCtx, kToken, 5, "one");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "telegram_rejected: Forbidden: bot was blocked");
  // A refusal leaves the kept handle fit for the next call, with another token.
  ASSERT_TRUE(c.Send(kCtx, other, 6, "two"));
  auto chat = c.FindChat(kCtx, other, "654321");
  ASSERT_TRUE(chat);
  EXPECT_EQ(*chat, (Chat{.ID = 9, .Name = "ada"}));

  const auto sent = api.requests();
  // Must hold before the loop, which indexes sent by the size of want.
  ASSERT_EQ(sent.size(), 4u);
  // Bodies are compared as text, so the order of the JSON keys matters. The second token appears
  // only in the later two paths, which shows that nothing of the earlier request stays on the
  // reused handle.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"/bot" + kToken + "/getMe", "{}"},
      {"/bot" + kToken + "/sendMessage", R"({"chat_id":5,"text":"one","link_preview_options":{"is_disabled":true}})"},
      {"/bot" + other + "/sendMessage", R"({"chat_id":6,"text":"two","link_preview_options":{"is_disabled":true}})"},
      {"/bot" + other + "/getUpdates", R"({"allowed_updates":["message"]})"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(sent[i].target, want[i].first) << i;
    EXPECT_EQ(sent[i].body, want[i].second) << i;
    EXPECT_EQ(sent[i].header("Content-Type"), "application/json") << i;
  }
  // One after the other, the calls went over the first call's connection.
  EXPECT_EQ(api.connections(), 1u);
}

// The member order matters: t is built from api.url(), secrets and state, so they must be declared
// before it, and it is destroyed before them. The code source always gives 123456, which makes
// start links and stored states predictable.
struct Rig {
  HttpStandin api;
  std::shared_ptr<MemoryState> state = std::make_shared<MemoryState>();
  std::shared_ptr<MemorySecrets> secrets = std::make_shared<MemorySecrets>();
  Telegram t{std::make_shared<Client>(api.url()), secrets, state, "links.test",
             [] { return Result<std::string>(std::string("123456")); }};
};

TEST(Telegram, ConnectCheckSendAndDisconnect) {
  Rig r;
  r.api.script({{.body = ok(R"({"id":1,"is_bot":true,"username":"standin_bot"})")}});
  auto connected = r.t.Connect(kCtx, {{"token", kToken}});
  ASSERT_TRUE(connected) << connected.error().message();
  // Connecting only proves the token. Connected stays false until a chat has sent the code, and
  // Next and URL carry that same code in two forms: a text to send and a link to open.
  EXPECT_EQ(*connected, (integration::Status{.Connected = false,
                                             .Account = "@standin_bot",
                                             .Next = "/start 123456",
                                             .URL = "https://links.test/standin_bot?start=123456"}));
  auto sent = r.api.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/bot" + kToken + "/getMe");
  EXPECT_EQ(sent[0].body, "{}");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(r.secrets->kept, (std::map<std::string, std::string>{{"staff-telegram", kToken}}));
  // The stored form of a link that waits: the code is set and chat_id 0 means no chat yet. The
  // token is not in it, only in the keychain.
  EXPECT_EQ(json::encode(r.state->kept.at("telegram")), R"({"bot":"standin_bot","code":"123456","chat_id":0,"chat":""})");
  // Status builds the same next step from the stored link, without a request to Telegram; the
  // count of three further down leaves no room for one.
  EXPECT_EQ(r.t.Status(kCtx)->Next, "/start 123456");

  // Not linked yet: nothing goes out.
  auto early = r.t.Send(kCtx, Target{.AgentName = "Scout"}, Message{.Title = "Prices", .Text = "up 3%"});
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().is(ErrNotConnected));

  // A check before the code came stays waiting; the next one links the chat.
  r.api.script({{.body = ok("[" + update(5, "hello", "") + "]")},
                {.body = ok("[" + update(5, "123456", R"(,"first_name":"Ada")") + "," +
                            update(-77, "/start 123456", R"(,"title":"Shop")") + "]")}});
  auto waiting = r.t.Check(kCtx);
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(waiting->Connected);
  auto linked = r.t.Check(kCtx);
  ASSERT_TRUE(linked) << linked.error().message();
  // Both chats in the second answer sent the code and the later one, -77, wins. The escaped bytes
  // are a middle dot in UTF-8.
  EXPECT_EQ(*linked, (integration::Status{.Connected = true, .Account = "@standin_bot \xC2\xB7 Shop"}));
  // Index 0 is getMe from connecting and index 1 the first check; the early send left no request
  // between them.
  sent = r.api.requests();
  EXPECT_EQ(sent[1].target, "/bot" + kToken + "/getUpdates");
  EXPECT_EQ(sent[1].body, R"({"allowed_updates":["message"]})");
  EXPECT_EQ(json::encode(r.state->kept.at("telegram")), R"({"bot":"standin_bot","code":"","chat_id":-77,"chat":"Shop"})");
  // Linked: a check asks Telegram nothing.
  ASSERT_TRUE(r.t.Check(kCtx)->Connected);
  // One getMe and two getUpdates; the check on the linked chat added none.
  EXPECT_EQ(r.api.count(), 3u);

  r.api.script({{.body = ok(R"({"message_id":1})")}, {.body = ok(R"({"message_id":2})")}});
  ASSERT_TRUE(r.t.Send(kCtx, Target{.AgentName = "Scout"}, Message{.Title = "Prices", .Text = "up 3%"}));
  ASSERT_TRUE(r.t.Send(kCtx, Target{.AgentName = "Scout"}, Message{.Text = "up 3%"}));
  sent = r.api.requests();
  EXPECT_EQ(sent[3].target, "/bot" + kToken + "/sendMessage");
  // With a title the text follows on a new line; without one it comes straight after the agent's
  // name.
  EXPECT_EQ(sent[3].body, R"({"chat_id":-77,"text":"Scout: Prices\nup 3%","link_preview_options":{"is_disabled":true}})");
  EXPECT_EQ(sent[4].body, R"({"chat_id":-77,"text":"Scout: up 3%","link_preview_options":{"is_disabled":true}})");

  ASSERT_TRUE(r.t.Disconnect(kCtx));
  EXPECT_TRUE(r.secrets->kept.empty());
  EXPECT_TRUE(r.state->kept.empty());
  // With link and token gone the status is the default one, without an error, while a check fails
  // because there is no link to complete.
  EXPECT_EQ(*r.t.Status(kCtx), integration::Status{});
  EXPECT_TRUE(r.t.Check(kCtx).error().is(ErrNotConnected));
}

TEST(Telegram, EverySendReadsTheTokenFromTheKeychain) {
  Rig r;
  // A link and token kept by an earlier start of the server.
  r.state->kept["telegram"] = json::Ordered::parse(R"({"bot":"standin_bot","code":"","chat_id":-77,"chat":"Shop"})");
  auto send = [&r] { return r.t.Send(kCtx, Target{.AgentName = "Scout"}, Message{.Text = "hi"}); };
  auto last_target = [&r] { return r.api.requests().back().target; };

  // No token in the keychain yet: not connected, nothing sent.
  auto missing = send();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrNotConnected));
  EXPECT_EQ(r.api.count(), 0u);

  // Items the keychain gains, changes or loses by other means count from
  // the very next send.
  r.secrets->kept["staff-telegram"] = kToken;
  r.api.script({{.body = ok("{}")}, {.body = ok("{}")}, {.body = ok("{}")}});
  ASSERT_TRUE(send());
  ASSERT_TRUE(send());
  EXPECT_EQ(last_target(), "/bot" + kToken + "/sendMessage");
  const std::string other = "999:ZZzz";
  r.secrets->kept["staff-telegram"] = other;
  ASSERT_TRUE(send());
  EXPECT_EQ(last_target(), "/bot" + other + "/sendMessage");
  // One read for the send that found no token and one for each of the three that went out: 1 + 3.
  // A token kept in memory between sends would give fewer.
  EXPECT_EQ(r.secrets->gets, 4);

  r.secrets->kept.clear();
  auto removed = send();
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().is(ErrNotConnected));
  // Still the three earlier sends: the missing token ends this one before any request.
  EXPECT_EQ(r.api.count(), 3u);
}

TEST(Telegram, APreparedSendTakesTheTokenReadAtItsStart) {
  struct Case {
    const char* name;
    bool linked;
    bool token;
    bool sent;
  };
  // Link and token are both needed, so each is left out once; either gap must give ErrNotConnected
  // and no request.
  for (const Case& c : {Case{"linked with a token", true, true, true}, Case{"no token", true, false, false},
                        Case{"no link", false, true, false}}) {
    // Read on Telegram's threads, or sent by the keychain from the caller's.
    for (bool sends : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (sends ? ", sent by the keychain" : ", on a thread"));
      Rig r;
      r.secrets->sends = sends;
      if (c.linked) {
        r.state->kept["telegram"] =
            json::Ordered::parse(R"({"bot":"standin_bot","code":"","chat_id":-77,"chat":"Shop"})");
      }
      if (c.token) r.secrets->kept["staff-telegram"] = kToken;
      r.api.script({{.body = ok("{}")}});
      auto prepared = r.t.Prepare(kCtx);
      ASSERT_NE(prepared, nullptr);
      auto got = r.t.SendPrepared(kCtx, Target{.AgentName = "Scout"}, Message{.Text = "hi"}, std::move(prepared));
      EXPECT_EQ(static_cast<bool>(got), c.sent);
      if (!c.sent) {
        EXPECT_TRUE(got.error().is(ErrNotConnected));
        EXPECT_EQ(r.api.count(), 0u);
      } else {
        ASSERT_EQ(r.api.count(), 1u);
        EXPECT_EQ(r.api.requests()[0].target, "/bot" + kToken + "/sendMessage");
      }
      // Without a link the send ends before it waits for the read, which
      // may still be under way.
      if (!c.linked) continue;
      // The prepared read is the send's only one; a send without one reads
      // the token itself.
      EXPECT_EQ(r.secrets->gets + r.secrets->begun, 1);
      EXPECT_EQ(r.secrets->begun, sends ? 1 : 0);
      (void)r.t.SendPrepared(kCtx, Target{.AgentName = "Scout"}, Message{.Text = "hi"}, nullptr);
      EXPECT_EQ(r.secrets->gets + r.secrets->begun, 2);
    }
  }
}

// A keychain whose reads wait until the test lets them go.
class HeldSecrets : public Secrets {
 public:
  Result<void> Delete(const std::string&) override { return {}; }
  Result<std::string> Get(const std::string&) override {
    // The limit turns a read on the calling thread into a failure after ten seconds; without it
    // the test would hang, since the gate opens only after both Prepare calls return.
    if (release.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return fail(Error("held"));
    return kToken;
  }
  Result<void> Put(const std::string&, const std::string&) override { return {}; }
  // Must stay above release, whose initialiser takes its future from this promise. The future is
  // shared because more than one read waits on the same gate.
  std::promise<void> gate;
  std::shared_future<void> release = gate.get_future().share();
};

TEST(Telegram, PreparingReadsTheTokenBesideTheCaller) {
  HttpStandin api;
  auto state = std::make_shared<MemoryState>();
  state->kept["telegram"] = json::Ordered::parse(R"({"bot":"standin_bot","code":"","chat_id":-77,"chat":"Shop"})");
  auto secrets = std::make_shared<HeldSecrets>();
  Telegram t{std::make_shared<Client>(api.url()), secrets, state};
  // Both return while their reads still wait: a read made on the calling
  // thread would hold the first until the reads give up, and its send fail.
  auto first = t.Prepare(kCtx);
  auto second = t.Prepare(kCtx);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Opens the gate for both reads at once, and only after both Prepare calls have returned. A
  // promise can be set just once.
  secrets->gate.set_value();
  api.script({{.body = ok("{}")}, {.body = ok("{}")}});
  EXPECT_TRUE(t.SendPrepared(kCtx, Target{.AgentName = "Scout"}, Message{.Text = "a"}, std::move(first)));
  EXPECT_TRUE(t.SendPrepared(kCtx, Target{.AgentName = "Scout"}, Message{.Text = "b"}, std::move(second)));
  EXPECT_EQ(api.count(), 2u);
}

TEST(Telegram, RefusalsKeepTheTokenOutOfEverything) {
  Rig r;
  struct Case {
    std::string name;
    std::string token;
    // Empty when the token must be refused before any request is made.
    std::optional<StandinAnswer> answer;
    std::string want;
  };
  // The first description holds the token twice and both places must become an ellipsis, so
  // masking only the first is not enough. The long answer is 2 MiB of text, twice kMaxAnswer, and
  // counts as no answer though its JSON is well formed.
  const Case cases[] = {
      {"Telegram refuses", kToken, StandinAnswer{.status = 401, .body = R"({"ok":false,"description":"Unauthorized )" +
                                                                         kToken + R"( is not a token of )" + kToken + R"("})"},
       "telegram_rejected: Unauthorized \xE2\x80\xA6 is not a token of \xE2\x80\xA6"},
      {"too long an answer", kToken, StandinAnswer{.body = ok("\"" + std::string(2u << 20, 'x') + "\"")},
       std::string(ErrUnreachable.text)},
      {"not json", kToken, StandinAnswer{.body = "<html>"}, std::string(ErrUnreachable.text)},
      {"not a bot token", "123456:AA/../x?y", std::nullopt, "telegram_rejected: this is not a bot token"},
      {"no token", "", std::nullopt, "telegram_rejected: this is not a bot token"},
  };
  for (const auto& c : cases) {
    // The cases share one Rig and its count keeps growing, so each one is measured from where it
    // starts.
    const std::size_t before = r.api.count();
    if (c.answer) r.api.script({*c.answer});
    auto got = r.t.Connect(kCtx, {{"token", c.token}});
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
    EXPECT_EQ(r.api.count(), before + (c.answer ? 1 : 0)) << c.name;
    EXPECT_TRUE(r.secrets->kept.empty()) << c.name;
    EXPECT_TRUE(r.state->kept.empty()) << c.name;
  }

  // Telegram gone: unreachable, with nothing of libcurl's text.
  Telegram down{std::make_shared<Client>("http://127.0.0.1:1"), r.secrets, r.state};
  // Nothing is expected to listen on that port, so the connection itself fails. The whole message
  // is compared, so any added transport detail, which could hold the URL and its token, would
  // show.
  auto unreachable = down.Connect(kCtx, {{"token", kToken}});
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message(), std::string(ErrUnreachable.text));

  // A keychain that cannot keep the token stores nothing.
  r.secrets->refuse = true;
  // Telegram accepts the token here, so the failure can only come from keeping it.
  r.api.script({{.body = ok(R"({"username":"standin_bot"})")}});
  auto kept = r.t.Connect(kCtx, {{"token", kToken}});
  ASSERT_FALSE(kept);
  EXPECT_TRUE(kept.error().message().starts_with("keychain unavailable: "));
  // No link may be left behind without a token to send with.
  EXPECT_TRUE(r.state->kept.empty());
}

}  // namespace
}  // namespace morvalix::staff::integration::telegram
