// How fast a staff agent's message goes out: "send_message" through "/mcp"
// of the real server (to the in-app channel and a linked Telegram chat on a
// loopback stand-in), against Client::Send straight to the same stand-in,
// one read of the bot token from the same Secret Service daemon, and a
// JSON-RPC ping to the server's own "/mcp" with the run's token, all in the
// same run. The token is read on every send (a cache could not see another
// program change it), so the bound is tool <= direct + one Secret Service
// read + 1.5 x the no-op "/mcp" round trip: the half on top pays the run's
// scope, the agent's outputs, the notice and the link state. The four
// alternate, in rounds whose ratios give the median and its spread. The
// arguments: rounds (7) and sends a round (100).
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/internal/staff/integration/telegram/telegram.h"
#include "bench/common/bound.h"
#include "bench/common/poster.h"
#include "common/keychain/keychain.h"
#include "common/keychain/secret_service.h"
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

int run(int rounds, int per_round) {
  Rig rig;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (!rig.keyring.ok() || rig.mcp_token.empty()) {
    std::fprintf(stderr, "keyring, server or staff run did not come up\n");
    return 1;
  }
  // The server's own item, read as the server reads it: libsecret connects
  // to the bus named here, once per process.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", rig.keyring.address().c_str(), 1);
  const morvalix::keychain::Keychain keychain{.Service = "app.halvorek.staff.stable",
                                              .Limit = 0,
                                              .Backend = std::make_shared<morvalix::keychain::SecretServiceBackend>()};
  morvalix::bench::Poster mcp("http://" + rig.s.addr + "/mcp", rig.mcp_token, "application/json");
  morvalix::bench::Poster ping("http://" + rig.s.addr + "/mcp", rig.mcp_token, "application/json");
  tg::Client direct(rig.telegram.url());
  const morvalix::Context ctx;
  using Clock = std::chrono::steady_clock;
  const auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  std::vector<double> ratios, tool_ms, direct_ms, secret_ms, ping_ms;
  for (int r = 0; r < rounds; ++r) {
    Clock::duration tool{}, client{}, secret{}, noop{};
    for (int i = 0; i < per_round; ++i) {
      auto t0 = Clock::now();
      if (!rig.send(mcp)) {
        std::fprintf(stderr, "send_message failed: %s\n", mcp.answer().c_str());
        return 1;
      }
      auto t1 = Clock::now();
      if (!direct.Send(ctx, kToken, 7, "Scout: Prices\nup 3%")) {
        std::fprintf(stderr, "the direct send failed\n");
        return 1;
      }
      auto t2 = Clock::now();
      auto token = keychain.Get("staff-telegram");
      if (!token || *token != kToken) {
        std::fprintf(stderr, "the token read failed\n");
        return 1;
      }
      auto t3 = Clock::now();
      if (ping.post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})") != 200) {
        std::fprintf(stderr, "the ping failed\n");
        return 1;
      }
      auto t4 = Clock::now();
      tool += t1 - t0;
      client += t2 - t1;
      secret += t3 - t2;
      noop += t4 - t3;
    }
    const double n = per_round;
    tool_ms.push_back(1000 * secs(tool) / n);
    direct_ms.push_back(1000 * secs(client) / n);
    secret_ms.push_back(1000 * secs(secret) / n);
    ping_ms.push_back(1000 * secs(noop) / n);
    ratios.push_back(secs(tool) / (secs(client) + secs(secret) + 1.5 * secs(noop)));
  }
  std::printf("one send: tool %.3f ms, direct %.3f ms, Secret Service read %.3f ms, no-op /mcp %.3f ms (medians)\n",
              morvalix::bench::median(tool_ms), morvalix::bench::median(direct_ms),
              morvalix::bench::median(secret_ms), morvalix::bench::median(ping_ms));
  return morvalix::bench::Bound{
      "send_message <= direct send + one Secret Service read + 1.5 x the server's no-op /mcp round trip", 1.0}
      .report(ratios);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const int per_round = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
  return run(rounds, per_round);
}
