// The Agent builder through the real programs: the server, the real runner
// whose claude is the stand-in (tests/support/standin), and a folder
// project with one API template whose secret was never entered. A message
// starts a read-only builder run in the project's one builder thread; while
// it runs, the builder proposes agents over "/mcp" with its own token, and a
// card's draft is created through the drafts route once per card.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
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

class StaffBuilder : public ::testing::Test {
 protected:
  // The server comes first because the runner is built from the started server, and the project
  // must exist before a template can be stored in it. The checks here are EXPECTs, so a failed
  // step is reported but does not stop the steps after it.
  void SetUp() override {
    s = testing::start_server(MORVALIX_SERVER_BIN, dir);
    standin = dir.path + "/standin";
    runner = std::make_unique<testing::StandinRunner>(s, dir.path, standin, MORVALIX_RUNNER_BIN,
                                                      MORVALIX_STANDIN_PATH);
    const std::string folder = dir.path + "/P";
    fs::create_directories(folder);
    EXPECT_EQ(std::system(("git init -q -b main '" + folder + "'").c_str()), 0);
    auto r = s.call("POST", "/v1/projects", json{{"path", folder}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    project = json::parse(r.body).value("id", "");
    name = json::parse(r.body).value("name", "");
    // A template that needs a key, stored without one.
    kw = ok(s.call("POST", "/v1/projects/" + project + "/staff/templates",
                   json{{"name", "kw"},
                        {"description", "Search volume of a keyword"},
                        {"method", "GET"},
                        {"url", "http://127.0.0.1:9/kw"},
                        {"params", {{{"name", "q"}, {"type", "string"}, {"required", true}}}},
                        {"secret_header", "X-Key"}}
                       .dump()),
            201)
             .value("id", "");
  }
  // The runner goes before the server it is connected to. The server then gets a SIGTERM and up to
  // 20 seconds to exit, while the temporary folder still exists.
  void TearDown() override {
    runner.reset();
    s.proc->signal(SIGTERM);
    s.proc->wait(20s);
  }

  // Parsing with exceptions off turns a body that is not JSON into a discarded value, so the
  // status mismatch is reported with the raw body first. Calling value() on such a result still
  // throws and fails the test.
  json ok(const testing::Response& r, int status) {
    EXPECT_EQ(r.status, status) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  std::string code(const testing::Response& r) { return json::parse(r.body, nullptr, false).value("code", ""); }
  std::string sql(const std::string& q) { return testing::sql(s.db, q); }
  std::string builder() { return "/v1/projects/" + project + "/staff/builder"; }
  std::string role_run(int n, const std::string& file) {
    return testing::read_file(standin + "/role-runs/" + std::to_string(n) + "/" + file);
  }
  // The token belongs to run n, so the server answers as it would for that run's agent. Both tests
  // read input_text(n) before their first call here. Status 200 is expected even when the tool is
  // refused, because JSON-RPC carries the error in the body.
  json mcp(int n, const std::string& method, const json& params) {
    const std::string token = role_run(n, "mcp_token");
    EXPECT_FALSE(token.empty()) << "the stand-in saw no MCP token";
    auto r = testing::request(
        s.addr, "POST", "/mcp", {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
        json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // The tool's answer: the card, or the error text with isError.
  std::pair<json, std::string> propose(int n, const json& args) {
    // This works only for runs that have the tool: an answer with "error" in place of "result"
    // makes at() throw.
    const json answer = mcp(n, "tools/call", {{"name", "propose_agent"}, {"arguments", args}});
    const json& result = answer.at("result");
    // The card travels as JSON text inside the first content item, so it has to be parsed a second
    // time.
    const std::string text = result.at("content").at(0).at("text").get<std::string>();
    if (result.value("isError", false)) return {json(), text};
    return {json::parse(text), ""};
  }
  std::vector<std::string> tools(int n) {
    std::vector<std::string> out;
    const json list = mcp(n, "tools/list", json::object());
    for (const auto& t : list.at("result").at("tools")) out.push_back(t.at("name"));
    return out;
  }

  // Members are destroyed in reverse order, so the folder has to stay declared before the server
  // and the runner whose files live in it.
  TempDir dir;
  testing::StartedServer s;
  std::string standin;
  std::unique_ptr<testing::StandinRunner> runner;
  std::string project;
  std::string name;
  std::string kw;
};

// A draft with no tools, avatar, project or outputs, so that what the card shows for those comes
// from the server. The tests change copies of it.
const json kDraft = {{"name", "Shoe prices"},
                     {"instructions", "Check the shoe prices and tell me when one drops."},
                     {"provider", "claude"},
                     {"schedule", {{"kind", "daily"}, {"at", "09:00"}, {"tz", "Europe/Berlin"}}}};

// Run 1 stays open from the first message to the answer on the last line; the busy check and the
// proposals in between rely on that.
TEST_F(StaffBuilder, AMessageRunsTheBuilderWhichProposesCheckedDrafts) {
  const json view = ok(s.call("GET", builder()), 200);
  const std::string thread = view.value("thread_id", "");
  ASSERT_FALSE(thread.empty());
  EXPECT_EQ(view.at("created"), json::object());
  // Reading the view twice gives the same thread id, so opening the builder again does not make a
  // second thread.
  EXPECT_EQ(ok(s.call("GET", builder()), 200), view);
  EXPECT_EQ(sql("SELECT kind || ' ' || title FROM threads WHERE id = '" + thread + "'"), "agent Agent builder");

  const json turn =
      ok(s.call("POST", builder(),
                json{{"text", "Watch shoe prices daily"}, {"provider", "claude"}, {"tz", "Europe/Berlin"}}.dump()),
         202);
  EXPECT_EQ(turn.value("thread_id", ""), thread);
  const std::string run = turn.value("run_id", "");
  ASSERT_FALSE(run.empty());
  const std::string text = runner->input_text(1);
  // Each entry must occur somewhere in the prompt; their order is not checked. Entries whose end
  // varies, such as the current time or the list of plugin names, stop just before that part.
  for (const std::string& line :
       {std::string("Watch shoe prices daily"), std::string("The user's time zone is Europe/Berlin; it is now "),
        std::string("Default engine (provider): claude.\n"), std::string("- app (channel)\n"),
        std::string("- telegram (channel); account not linked (the card offers to link it)\n"),
        std::string("- xlsx (dataset); settings: file (required), sheet\n"),
        std::string("- kw (GET): Search volume of a keyword Params: q (string, required). Needs a key, not entered\n"),
        std::string("Plugins: MCP servers the app adds to this project (plugins takes these names): "),
        std::string("- " + name + ": folder "),
        std::string("Existing agents (do not duplicate them): none\n"),
        std::string("Avatars free: owl, parrot, penguin, panda, frog, hippo, giraffe, pig, rabbit, gorilla; taken: "
                    "none.\n")}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n---\n" << text;
  }
  EXPECT_NE(role_run(1, "args").find("You are the Agent builder in Halvorek."), std::string::npos);
  // canonical() resolves symbolic links in the temporary path, so that it matches the directory
  // the process reports. It also throws if the folder was never made.
  EXPECT_EQ(role_run(1, "cwd"), fs::canonical(s.data_dir + "/staff/_builder").string() + "\n");
  EXPECT_EQ(sql("SELECT task_id || ' ' || actor_role || ' ' || thread_id FROM runs WHERE id = '" + run + "'"),
            "staff:builder custom " + thread);
  // The worker id is built from the project and not from an agent, since the builder has no staff
  // agent of its own.
  EXPECT_EQ(sql("SELECT json_extract(envelope, '$.payload.worker_id') FROM events WHERE run_id = '" + run +
                "' AND type = 'run.accepted'"),
            "builder:" + project);

  // One turn at a time.
  auto busy = s.call("POST", builder(), json{{"text", "and?"}, {"provider", "claude"}}.dump());
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(code(busy), "staff_busy");

  const auto listed = tools(1);
  EXPECT_NE(std::find(listed.begin(), listed.end(), "propose_agent"), listed.end());
  // The builder's tool list is narrowed as well as extended: send_message must be absent from it.
  EXPECT_EQ(std::find(listed.begin(), listed.end(), "send_message"), listed.end());

  auto [card, none_err] = propose(1, kDraft);
  ASSERT_TRUE(none_err.empty()) << none_err;
  // kDraft names no tools, so these three are the defaults. The avatar is likewise filled in with
  // "owl", the first free name in the prompt's list, and the project is the one the thread belongs
  // to.
  EXPECT_EQ(card.at("draft").at("tools").at("builtin"), json({"repo_read", "edit", "browser"}));
  EXPECT_EQ(card.at("draft").at("avatar"), "owl");
  EXPECT_EQ(card.at("draft").at("project_id"), project);
  EXPECT_EQ(card.at("missing"), json::array());

  // An empty list is a choice and differs from a missing key: it must stay empty and not be
  // replaced by the three defaults.
  json empty = kDraft;
  empty["builtin_tools"] = json::array();
  EXPECT_EQ(propose(1, empty).first.at("draft").at("tools").at("builtin"), json::array());

  json telegram = kDraft;
  // The three brace levels matter: the outer pair makes an array, holding one object built from
  // the key and value pairs.
  telegram["outputs"] = {{{"integration", "telegram"}, {"name", "Phone"}}};
  // An output that needs an unlinked account does not refuse the draft. The card is still made and
  // names the output, "Phone", that waits for the account.
  EXPECT_EQ(propose(1, telegram).first.at("missing"),
            json({{{"kind", "account"}, {"output", "Phone"}, {"integration", "telegram"}}}));
  json secret = kDraft;
  secret["api_templates"] = {"kw"};
  EXPECT_EQ(propose(1, secret).first.at("missing"),
            json({{{"kind", "secret"}, {"template_id", kw}, {"template", "kw"}}}));

  // One changed key in a copy of kDraft and the beginning of the error it must cause. Comparing
  // only the beginning leaves the rest of a message, such as the available servers, free to vary.
  struct Refusal {
    std::string key;
    json value;
    std::string starts;
  };
  // The project error lists the known projects by name, including "F1 Test", which SetUp does not
  // add by a call of its own. A change to the projects the server starts with would therefore show
  // up here.
  for (const auto& r : {Refusal{"colour", "red", "staff_invalid: "},
                        Refusal{"project", "Nope", "staff_invalid: unknown project \"Nope\"; projects: F1 Test, " + name},
                        Refusal{"mcp_servers", {"halvorek"}, "staff_invalid: unknown MCP server \"halvorek\" for claude; available: "}}) {
    json args = kDraft;
    args[r.key] = r.value;
    const std::string err = propose(1, args).second;
    EXPECT_TRUE(err.starts_with(r.starts)) << r.key << ": " << err;
  }
  runner->answer(1, "Here is the card.");
}

TEST_F(StaffBuilder, RefusedMessagesAndOnceACard) {
  // An engine the builder does not take, an unknown time zone and a text of spaces only. None of
  // them may start a run, or input_text(1) below would not belong to the "hi" message.
  for (const json& body : {json{{"text", "hi"}, {"provider", "opencode"}},
                           json{{"text", "hi"}, {"provider", "claude"}, {"tz", "Mars/Base"}},
                           json{{"text", "   "}, {"provider", "claude"}}}) {
    auto r = s.call("POST", builder(), body.dump());
    EXPECT_EQ(r.status, 400) << body.dump();
    EXPECT_EQ(code(r), "invalid_request");
  }
  // Without a zone the context says it is unknown.
  ok(s.call("POST", builder(), json{{"text", "hi"}, {"provider", "claude"}}.dump()), 202);
  EXPECT_NE(runner->input_text(1).find("The user's time zone is unknown: ask before setting a time.\n"),
            std::string::npos);
  runner->answer(1, "Hello.");

  const json draft = {{"name", "Shoe prices"},
                      {"instructions", "Check."},
                      {"provider", "claude"},
                      {"schedule", {{"kind", "manual"}}}};
  const std::string cards = builder() + "/drafts/";
  // No run proposed "card-1": the route takes the card id from the path and the draft from the
  // body, so it can be tested without a proposal.
  const json first = ok(s.call("POST", cards + "card-1", draft.dump()), 201);
  // The second press also answers 201, with the id of the agent already made, so the status alone
  // does not tell whether something was created.
  EXPECT_EQ(ok(s.call("POST", cards + "card-1", draft.dump()), 201).value("id", ""), first.value("id", ""));
  EXPECT_EQ(ok(s.call("GET", builder()), 200).at("created"), (json{{"card-1", first.value("id", "")}}));
  EXPECT_EQ(s.call("DELETE", "/v1/staff/agents/" + first.value("id", "")).status, 204);
  // After the agent is deleted the same card works again and makes a new agent with a new id, so
  // the stored link must not block it.
  const json again = ok(s.call("POST", cards + "card-1", draft.dump()), 201);
  EXPECT_NE(again.value("id", ""), first.value("id", ""));
  // The first id is one character over the limit of 200. The second decodes to "card 1", which is
  // short enough but contains a space.
  for (const std::string& id : {std::string(201, 'c'), std::string("card%201")}) {
    auto r = s.call("POST", cards + id, draft.dump());
    EXPECT_EQ(r.status, 400) << id;
    EXPECT_EQ(code(r), "invalid_request");
  }

  // A scheduled staff run's agent has no propose_agent.
  ok(s.call("POST", "/v1/staff/agents/" + again.value("id", "") + "/run"), 202);
  ASSERT_FALSE(runner->input_text(2).empty());
  const auto listed = tools(2);
  EXPECT_EQ(std::find(listed.begin(), listed.end(), "propose_agent"), listed.end());
  // Leaving the tool out of the list is not enough, so it is also called by name with a valid
  // draft. The call goes through mcp() because propose() expects a "result", which this answer
  // does not have.
  const json hidden = mcp(2, "tools/call", {{"name", "propose_agent"}, {"arguments", kDraft}});
  EXPECT_EQ(hidden.at("error").at("message"), "unknown tool") << hidden.dump();
  runner->answer(2, "Done.");
}

}  // namespace
}  // namespace morvalix::e2e
