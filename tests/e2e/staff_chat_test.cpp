// The chat with a staff agent through the real programs: the server, the real
// runner whose claude is the stand-in (tests/support/standin), and a folder
// project. A message starts a run of the agent in its one chat thread with
// the chat's instructions and its routines; while it runs, the agent calls
// propose_routine over "/mcp" with its own token, and the card it gets is
// accepted through the card route once, however often it is pressed.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <memory>

#include <nlohmann/json.hpp>

#include "tests/e2e/helpers.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"
#include "tests/support/standin.h"

namespace morvalix::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::TempDir;
namespace fs = std::filesystem;

// Kept as text because the prompt must show the schedule with its keys in this order. Dumping the
// parsed value would sort them as at, kind, tz and no longer match.
const std::string kDaily = R"({"kind":"daily","at":"09:00","tz":"Europe/Berlin"})";
const std::string kChatInstructions =
    "You are a Staff agent in Halvorek: an agent the user defined for one job, now talking with the user about that "
    "job.";

// Every test starts with one project and one agent, "Scout", that has a single routine, "Prices".
// Nothing here starts a run, so the first message or routine started by a test is run 1.
class StaffChat : public ::testing::Test {
 protected:
  // The order is fixed by what each step needs: the runner is built from the started server, the
  // project needs its git folder, and the agent needs the project's id.
  void SetUp() override {
    s = testing::start_server(MORVALIX_SERVER_BIN, dir);
    standin = dir.path + "/standin";
    runner = std::make_unique<testing::StandinRunner>(s, dir.path, standin, MORVALIX_RUNNER_BIN,
                                                      MORVALIX_STANDIN_PATH);
    const std::string folder = dir.path + "/shop";
    fs::create_directories(folder);
    EXPECT_EQ(std::system(("git init -q -b main '" + folder + "'").c_str()), 0);
    auto r = s.call("POST", "/v1/projects", json{{"path", folder}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    project = json::parse(r.body).value("id", "");
    // The routine is created together with the agent and takes the first position, 0, which is why
    // a routine added later is expected at position 1.
    agent = ok(s.call("POST", "/v1/projects/" + project + "/staff",
                      json{{"name", "Scout"},
                           {"provider", "claude"},
                           {"enabled", true},
                           {"schedule", json::parse(kDaily)},
                           {"routines", {{{"name", "Prices"}, {"schedule", json::parse(kDaily)}, {"enabled", true}}}}}
                          .dump()),
               201)
                .value("id", "");
  }
  // The runner is stopped while its server is still up; the server then has up to 20 seconds to
  // leave after SIGTERM.
  void TearDown() override {
    runner.reset();
    s.proc->signal(SIGTERM);
    s.proc->wait(20s);
  }

  // A wrong status is recorded with the body but does not end the test, and a body that is not
  // JSON gives a discarded value instead of throwing at this point.
  json ok(const testing::Response& r, int status) {
    EXPECT_EQ(r.status, status) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // Without an id the message goes to Scout; tests pass one to reach another agent or an unknown
  // one.
  testing::Response chat(const json& body, const std::string& id = "") {
    return s.call("POST", "/v1/staff/agents/" + (id.empty() ? agent : id) + "/chat", body.dump());
  }
  std::string code(const testing::Response& r) { return json::parse(r.body, nullptr, false).value("code", ""); }
  std::string sql(const std::string& q) { return testing::sql(s.db, q); }
  std::string role_run(int n, const std::string& file) {
    return testing::read_file(standin + "/role-runs/" + std::to_string(n) + "/" + file);
  }
  // One JSON-RPC call on "/mcp" as the n-th run's agent.
  json mcp(int n, const std::string& method, const json& params) {
    // The token is what ties the call to run n, so the tests read input_text(n) before they come
    // here. A refused tool still answers with status 200 and has its error in the body.
    const std::string token = role_run(n, "mcp_token");
    EXPECT_FALSE(token.empty()) << "the stand-in saw no MCP token";
    auto r = testing::request(
        s.addr, "POST", "/mcp", {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
        json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // Returns the whole JSON-RPC answer, so the caller looks at isError itself and takes either the
  // card or the error text out of the content.
  json propose(int n, const json& args) {
    return mcp(n, "tools/call", {{"name", "propose_routine"}, {"arguments", args}});
  }
  std::vector<std::string> tools(int n) {
    std::vector<std::string> out;
    const json list = mcp(n, "tools/list", json::object());
    for (const auto& t : list.at("result").at("tools")) out.push_back(t.at("name"));
    return out;
  }
  // Reads the routines back through the agent list of the project, so it sees what the server
  // stored and not what a card answered. An agent missing from the list gives an empty vector.
  std::vector<json> routines() {
    const json list = ok(s.call("GET", "/v1/staff/agents?project_id=" + project), 200);
    for (const auto& a : list) {
      if (a["id"] == agent) return a["routines"];
    }
    return {};
  }

  // Declared first so that it is destroyed last, after the server and the runner that keep files
  // in it.
  TempDir dir;
  testing::StartedServer s;
  std::string standin;
  std::unique_ptr<testing::StandinRunner> runner;
  std::string project;
  std::string agent;
};

// Run 1 is left unanswered until the card has been added, because the busy answer and the
// proposals both need a run in progress. Only then does the second message check that the thread
// is kept.
TEST_F(StaffChat, AMessageRunsTheAgentInItsChatThreadWhereItProposesRoutines) {
  const json turn = ok(chat({{"text", "what did you find?"}}), 202);
  const std::string thread = turn.value("thread_id", "");
  const std::string run = turn.value("run_id", "");
  ASSERT_FALSE(thread.empty());
  ASSERT_FALSE(run.empty());
  // The chat route must name the thread that the first message was put in. The extra parentheses
  // keep the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ(ok(s.call("GET", "/v1/staff/agents/" + agent + "/chat"), 200), (json{{"thread_id", thread}}));

  // The run: the agent as a custom worker in its own folder, with the chat's
  // instructions and the overview of its routines and runs.
  const std::string text = runner->input_text(1);
  EXPECT_NE(text.find("what did you find?"), std::string::npos) << text;
  // The three lines are searched as one string, so they must follow each other directly: heading,
  // one line for the only routine, and the note that no run came before.
  EXPECT_NE(text.find("Your routines; each runs on its own schedule, side by side with the others:\n"
                      "- Prices: " + kDaily + "\n"
                      "You have not run yet.\n"),
            std::string::npos)
      << text;
  EXPECT_NE(role_run(1, "args").find(kChatInstructions), std::string::npos);
  EXPECT_EQ(role_run(1, "cwd"), fs::canonical(s.data_dir + "/staff/" + agent).string() + "\n");
  EXPECT_EQ(sql("SELECT task_id || ' ' || actor_role || ' ' || thread_id FROM runs WHERE id = '" + run + "'"),
            "staff:chat custom " + thread);
  // Here the worker is the agent itself, while the run's task_id, "staff:chat", marks it as a chat
  // run.
  EXPECT_EQ(sql("SELECT json_extract(envelope, '$.payload.worker_id') FROM events WHERE run_id = '" + run +
                "' AND type = 'run.accepted'"),
            agent);
  EXPECT_EQ(sql("SELECT access || ' ' || title FROM threads WHERE id = '" + thread + "'"), "full Scout");
  // A chat run is no staff run: the inbox stays empty.
  EXPECT_EQ(ok(s.call("GET", "/v1/staff/runs"), 200), json::array());

  // One answer at a time.
  auto busy = chat({{"text", "and then?"}});
  EXPECT_EQ(busy.status, 409);
  // The whole body is compared, including its final newline, so an added field would fail here.
  EXPECT_EQ(busy.body, "{\"code\":\"staff_busy\"}\n");

  // While it runs, the agent proposes a routine with its own token.
  const auto listed = tools(1);
  EXPECT_NE(std::find(listed.begin(), listed.end(), "propose_routine"), listed.end());
  // "enabled" is false and "missed" is left out on purpose: the card must come back with true and
  // "catch_up", which shows that the server completes and corrects the draft.
  const json draft = {{"name", "Weekly digest"},
                      {"schedule", {{"kind", "weekly"}, {"days", {1}}, {"at", "08:00"}, {"tz", "Europe/Berlin"}}},
                      {"enabled", false},
                      {"writes", {"reports/"}}};
  // The answer is held in a variable of its own because result below is a reference into it; a
  // reference into a temporary would be left dangling.
  const json card_answer = propose(1, draft);
  const json& result = card_answer.at("result");
  EXPECT_FALSE(result.value("isError", false)) << card_answer.dump();
  const json card = json::parse(result.at("content").at(0).at("text").get<std::string>());
  EXPECT_EQ(card.at("draft").at("enabled"), true);
  EXPECT_EQ(card.at("draft").at("name"), "Weekly digest");
  EXPECT_EQ(card.at("draft").at("missed"), "catch_up");
  // The report path comes from the routine's name, in lower case and with a hyphen for the space:
  // "Weekly digest" gives "reports/weekly-digest.md".
  EXPECT_EQ(card.at("report"), "reports/weekly-digest.md");
  EXPECT_EQ(card.at("writes"), json({"reports/"}));
  // The card names the agent's other routines, here only the one made in SetUp.
  EXPECT_EQ(card.at("others"), json({"Prices"}));

  struct Refusal {
    json args;
    std::string starts;
  };
  // The first copy adds a key that drafts do not have. The second takes the name "PRICES", which
  // differs from "Prices" only in case, so names must be compared without regard to case.
  json extra = draft;
  extra["color"] = "red";
  json clash = draft;
  clash["name"] = "PRICES";
  for (const auto& [args, starts] : {Refusal{extra, "staff_invalid: routine draft: "},
                                     Refusal{clash, "staff_invalid: routine names of one agent differ"}}) {
    // The result is copied into a value, since the answer it comes from is gone at the end of this
    // line.
    const json refused = propose(1, args).at("result");
    EXPECT_TRUE(refused.value("isError", false)) << refused.dump();
    EXPECT_TRUE(refused.at("content").at(0).at("text").get<std::string>().starts_with(starts)) << refused.dump();
  }

  // The card's Add, pressed twice, adds one routine.
  const std::string cards = "/v1/staff/agents/" + agent + "/routines/cards/call_1";
  // The draft sent is the one from the card, with the server's changes, and not the agent's own,
  // which still says enabled false.
  const json added = ok(s.call("POST", cards, card.at("draft").dump()), 201);
  EXPECT_EQ(added.at("name"), "Weekly digest");
  EXPECT_EQ(added.at("position"), 1);
  // The second press must return the same routine in full. The count after it, Prices and the new
  // one, shows that no copy was stored behind that answer.
  EXPECT_EQ(ok(s.call("POST", cards, card.at("draft").dump()), 201), added);
  EXPECT_EQ(routines().size(), 2u);

  // Once the answer is in, the next message goes to the same thread.
  runner->answer(1, "Three prices went up.");
  testing::Response next;
  // The thread stays busy until the server has taken in the answer, so the message is sent again
  // while it gets 409. Any other status ends the loop and is judged below. Refused attempts start
  // no run, so the accepted message is run 2.
  ASSERT_TRUE(testing::eventually([&] {
    next = chat({{"text", "and then?"}});
    return next.status != 409;
  }));
  EXPECT_EQ(ok(next, 202).value("thread_id", ""), thread);
  EXPECT_NE(runner->input_text(2).find("and then?"), std::string::npos);
  runner->answer(2, "Nothing else.");
}

TEST_F(StaffChat, TwoFirstMessagesAtOnceShareOneThread) {
  // A new agent is needed each round, because an agent has a first message only once, and twenty
  // rounds give the two requests more chances to overlap. Each round starts exactly one run, so
  // round i is also run i, which the answer at the end of the loop relies on.
  for (int i = 1; i <= 20; ++i) {
    const std::string id = ok(s.call("POST", "/v1/projects/" + project + "/staff",
                                     json{{"name", "Twin " + std::to_string(i)},
                                          {"provider", "claude"},
                                          {"schedule", json::parse(kDaily)}}
                                         .dump()),
                              201)
                               .value("id", "");
    auto send = [&] { return chat({{"text", "hello"}}, id); };
    // launch::async puts each request on its own thread. With the default policy both could be put
    // off until get() and then run one after the other, and nothing would race.
    auto a = std::async(std::launch::async, send);
    auto b = std::async(std::launch::async, send);
    // Both futures are waited for here, so the lambda's reference to id stays valid for as long as
    // the threads use it.
    const testing::Response answers[] = {a.get(), b.get()};
    std::string thread;
    int started = 0;
    for (const auto& r : answers) {
      if (r.status == 202) {
        const std::string t = json::parse(r.body, nullptr, false).value("thread_id", "");
        ASSERT_FALSE(t.empty()) << r.body;
        // If both messages are accepted, this tells whether they at least shared a thread, before
        // the count after the loop fails the round.
        if (!thread.empty()) {
          EXPECT_EQ(t, thread) << "round " << i;
        }
        thread = t;
        ++started;
      } else {
        EXPECT_EQ(r.status, 409) << r.body;
        EXPECT_EQ(code(r), "staff_busy") << "round " << i;
      }
    }
    // The thread takes one run at a time: exactly one message ran.
    ASSERT_EQ(started, 1) << "round " << i;
    EXPECT_EQ(ok(s.call("GET", "/v1/staff/agents/" + id + "/chat"), 200), (json{{"thread_id", thread}}));
    // The answers alone could hide a spare thread made by the message that lost, so the rows are
    // counted and the agent's stored thread is compared with the one that was answered.
    EXPECT_EQ(sql("SELECT count(*) FROM threads WHERE staff_agent_id = '" + id + "'"), "1") << "round " << i;
    EXPECT_EQ(sql("SELECT chat_thread_id FROM staff_agents WHERE id = '" + id + "'"), thread);
    // The run ends, so the next round's runs find room.
    runner->answer(i, "Hi.");
  }
}

// Everything up to the card checks must leave the runner idle, so the routine run at the end is
// still run 1.
TEST_F(StaffChat, RefusedMessagesAndCards) {
  // The text is checked before the agent is read.
  for (const std::string& text : {std::string(), std::string(20001, 'a')}) {
    // The agent does not exist, so getting 400 and not 404 proves the order of the checks. The two
    // texts lie just outside the limits: 0 and 20001 characters.
    auto r = chat({{"text", text}}, "nosuch");
    EXPECT_EQ(r.status, 400) << text.size();
    EXPECT_EQ(code(r), "invalid_request");
  }
  EXPECT_EQ(chat({{"text", "hi"}}, "nosuch").status, 404);
  EXPECT_EQ(s.call("GET", "/v1/staff/agents/nosuch/chat").status, 404);
  // An empty array is valid JSON but not an object, and is refused as well.
  EXPECT_EQ(chat(json::parse("[]")).status, 400);

  // The stand-in's claude offers m1 and m2, neither with efforts.
  auto other = chat({{"text", "hi"}, {"provider", "codex"}});
  // An engine other than the one on offer is reported as an invalid model, not with a code of its
  // own.
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(code(other), "model_invalid");
  auto effort = chat({{"text", "hi"}, {"model", "m1"}, {"effort", "high"}});
  EXPECT_EQ(effort.status, 400);
  EXPECT_EQ(code(effort), "effort_invalid");
  auto model = chat({{"text", "hi"}, {"model", "m9"}});
  EXPECT_EQ(code(model), "model_invalid");

  // A file of another thread is refused as any run's would be.
  ASSERT_EQ(s.call("PUT", "/v1/threads/elsewhere",
                   json{{"project_id", project}, {"provider", "claude"}, {"title", "x"}}.dump())
                .status / 100,
            2);
  // The upload itself succeeds. The file belongs to the thread "elsewhere", and only naming it in
  // Scout's chat is wrong.
  const json file = ok(s.call("POST", "/v1/threads/elsewhere/attachments?name=n.txt", "some notes",
                              {{"Content-Type", "text/plain"}}),
                       201);
  auto foreign = chat({{"text", "hi"}, {"attachment_ids", {file.value("id", "")}}});
  EXPECT_EQ(foreign.status, 400);
  EXPECT_EQ(code(foreign), "invalid_request");
  // Refused messages must have no effect: none of those above may have reached the runner.
  EXPECT_FALSE(runner->started(1));

  // Card ids of 1 to 200 characters of the allowed form.
  const json digest = {{"name", "Weekly digest"}, {"schedule", json::parse(kDaily)}};
  const std::string cards = "/v1/staff/agents/" + agent + "/routines/cards/";
  // "call%201" decodes to "call 1" and fails because of the space; the other id is one character
  // too long.
  for (const std::string& id : {std::string("call%201"), std::string(201, 'c')}) {
    auto r = s.call("POST", cards + id, digest.dump());
    EXPECT_EQ(r.status, 400) << id;
    EXPECT_EQ(code(r), "invalid_request");
  }
  // The card id is valid here, so the 404 can only come from the agent.
  EXPECT_EQ(s.call("POST", "/v1/staff/agents/nosuch/routines/cards/call_1", digest.dump()).status, 404);

  // A card whose routine was deleted makes a new one and remembers it.
  const json first = ok(s.call("POST", cards + "call_1", digest.dump()), 201);
  EXPECT_EQ(s.call("DELETE", "/v1/staff/routines/" + first.value("id", "")).status, 204);
  const json second = ok(s.call("POST", cards + "call_1", digest.dump()), 201);
  EXPECT_NE(second.value("id", ""), first.value("id", ""));
  // A third press returns the second routine, so the card's entry was replaced and does not still
  // point to the deleted one.
  EXPECT_EQ(ok(s.call("POST", cards + "call_1", digest.dump()), 201).value("id", ""), second.value("id", ""));
  // The links are kept in one setting for each agent, as a JSON object from card id to routine id.
  // The exact text shows that the deleted routine's id is gone from it.
  EXPECT_EQ(sql("SELECT value FROM app_settings WHERE key = 'staff_routine_cards_" + agent + "'"),
            (json{{"call_1", second.value("id", "")}}.dump()));

  // A routine run's agent has no propose_routine.
  const std::string prices = routines().at(0).value("id", "");
  ok(s.call("POST", "/v1/staff/routines/" + prices + "/run"), 202);
  // Reading the input first makes sure the run has begun and its token exists.
  ASSERT_FALSE(runner->input_text(1).empty());
  const auto listed = tools(1);
  EXPECT_EQ(std::find(listed.begin(), listed.end(), "propose_routine"), listed.end());
  // Finding search_memory shows that the list is a real one; an empty list would also pass the
  // check for the absent tool.
  EXPECT_NE(std::find(listed.begin(), listed.end(), "search_memory"), listed.end());
  // Empty arguments are enough, because the tool is expected to be refused by name before its
  // arguments matter.
  const json hidden = mcp(1, "tools/call", {{"name", "propose_routine"}, {"arguments", json::object()}});
  EXPECT_EQ(hidden.at("error").at("message"), "unknown tool") << hidden.dump();
  runner->answer(1, "Done.");
}

}  // namespace
}  // namespace morvalix::e2e
