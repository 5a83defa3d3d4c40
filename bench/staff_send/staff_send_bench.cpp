// How fast a staff agent's message goes out: "send_message" through "/mcp"
// of the real server (to the in-app channel and a linked Telegram chat on a
// loopback stand-in), against Client::Send straight to the same stand-in,
// in the same run. The tool path adds the MCP exchange, the run's scope,
// the agent's outputs, a notice, the link state and the token, read from
// the keychain for every send; it should keep at least 0.5 of the direct
// send's rate.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "server/internal/staff/integration/telegram/telegram.h"
#include "bench/common/poster.h"
#include "tests/support/http_client.h"
#include "tests/support/http_standin.h"
#include "tests/support/keyring.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"
#include "tests/support/standin.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace t = morvalix::testing;
namespace tg = morvalix::staff::integration::telegram;

const std::string kToken = "123456:AAbb-cc_DD";

struct Rig {
  t::TempDir dir;
  t::Keyring keyring;
  t::HttpStandin telegram;
  t::StartedServer s;
  std::unique_ptr<t::StandinRunner> runner;
  std::string mcp_token;
  std::string code;

  Rig() {
    telegram.keep_requests(false);
    telegram.respond([this](const t::StandinRequest& r) -> std::optional<t::StandinAnswer> {
      if (r.target.ends_with("/getMe")) return t::StandinAnswer{.body = R"({"ok":true,"result":{"username":"b"}})"};
      if (r.target.ends_with("/getUpdates")) {
        return t::StandinAnswer{.body = R"({"ok":true,"result":[{"update_id":1,"message":{"text":")" + code +
                                        R"(","chat":{"id":7,"title":"Shop"}}}]})"};
      }
      return t::StandinAnswer{.body = R"({"ok":true,"result":{"message_id":1}})"};
    });
    t::Env env = keyring.env();
    env["MORVALIX_TELEGRAM_URL"] = telegram.url();
    s = t::start_server(MORVALIX_SERVER_BIN, dir, env);
    auto linked = json::parse(
        s.call("PUT", "/v1/staff/integrations/telegram", json{{"fields", {{"token", kToken}}}}.dump()).body, nullptr,
        false);
    code = linked.value("next", "/start ").substr(7);
    s.call("POST", "/v1/staff/integrations/telegram/check");

    const std::string standin = dir.path + "/standin";
    runner = std::make_unique<t::StandinRunner>(s, dir.path, standin, MORVALIX_RUNNER_BIN, MORVALIX_STANDIN_PATH);
    const std::string folder = dir.path + "/shop";
    std::filesystem::create_directories(folder);
    const std::string project = json::parse(s.call("POST", "/v1/projects", json{{"path", folder}}.dump()).body)
                                    .value("id", "");
    s.call("POST", "/v1/projects/" + project + "/staff",
           R"({"name":"Scout","provider":"claude","schedule":{"kind":"manual"},)"
           R"("outputs":[{"name":"App","integration":"app"},{"name":"Telegram","integration":"telegram"}]})");
    auto list = json::parse(s.call("GET", "/v1/staff/agents?project_id=" + project).body);
    const std::string routine = list.at(0).at("routines").at(0).at("id");
    s.call("POST", "/v1/staff/routines/" + routine + "/run");
    // The run waits for its answer, which never comes before the end: its
    // token stays valid for every send.
    runner->input_text(1);
    mcp_token = t::read_file(standin + "/role-runs/1/mcp_token");
  }
  ~Rig() {
    runner.reset();
    s.proc->signal(SIGTERM);
    s.proc->wait(20s);
    keyring.clear("app.halvorek.staff.stable", "staff-telegram");
  }

  // An agent's MCP client keeps its connection to the server.
  bool send(morvalix::bench::Poster& mcp) {
    return mcp.post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"send_message",)"
                    R"("arguments":{"title":"Prices","text":"up 3%"}}})") == 200 &&
           mcp.answer().find("Sent to App, Telegram.") != std::string::npos;
  }
};

void BM_StaffSend(benchmark::State& state) {
  Rig rig;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  morvalix::bench::Poster mcp("http://" + rig.s.addr + "/mcp", rig.mcp_token, "application/json");
  tg::Client direct(rig.telegram.url());
  const morvalix::Context ctx;
  double tool = 0, client = 0;
  int n = 0;
  for (auto _ : state) {
    ++n;
    auto t0 = std::chrono::steady_clock::now();
    if (!rig.send(mcp)) state.SkipWithError("send_message failed");
    auto t1 = std::chrono::steady_clock::now();
    if (!direct.Send(ctx, kToken, 7, "Scout: Prices\nup 3%")) state.SkipWithError("the direct send failed");
    auto t2 = std::chrono::steady_clock::now();
    tool += std::chrono::duration<double>(t1 - t0).count();
    client += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["tool_sends_per_s"] = tool > 0 ? n / tool : 0;
  state.counters["client_sends_per_s"] = client > 0 ? n / client : 0;
  state.counters["tool_to_client"] = tool > 0 ? client / tool : 0;
}
BENCHMARK(BM_StaffSend)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
