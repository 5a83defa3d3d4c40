// How fast a staff agent's API call goes out: "api_call" of a GET template
// through "/mcp" of the real server to a loopback stand-in, against a plain
// libcurl GET of the same URL with the same secret header, one read of the
// template's secret from the same Secret Service daemon, and a JSON-RPC ping
// to the server's own "/mcp" with the run's token, all in the same run. The
// secret is read on every call (a cache could not see another program change
// it), so the bound is tool <= direct + one Secret Service read + 1.5 x the
// no-op "/mcp" round trip: the half on top pays the run's scope, the agent
// and template reads and the request building. A template without a secret
// has no read to pay. The four alternate, in rounds whose ratios give the
// median and its spread; both templates must hold. The arguments: rounds (7)
// and calls a round (150).
#include <curl/curl.h>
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

const std::string kSecret = "s3cr3t-value";
const std::string kBody = R"({"volume":1200})";

struct Rig {
  t::TempDir dir;
  t::Keyring keyring;
  t::HttpStandin api;
  t::StartedServer s;
  std::unique_ptr<t::StandinRunner> runner;
  std::string mcp_token;
  std::string template_id;

  explicit Rig(bool secret) {
    api.keep_requests(false);
    api.fallback(t::StandinAnswer{.body = kBody});
    s = t::start_server(MORVALIX_SERVER_BIN, dir, keyring.env());
    const std::string standin = dir.path + "/standin";
    runner = std::make_unique<t::StandinRunner>(s, dir.path, standin, MORVALIX_RUNNER_BIN, MORVALIX_STANDIN_PATH);
    const std::string folder = dir.path + "/shop";
    std::filesystem::create_directories(folder);
    const std::string project = json::parse(s.call("POST", "/v1/projects", json{{"path", folder}}.dump()).body)
                                    .value("id", "");
    json def{{"name", "keyword_volume"},
             {"description", "Search volume of a keyword"},
             {"url", api.url() + "/v?q={{q}}"},
             {"params", {{{"name", "q"}, {"type", "string"}, {"required", true}}}}};
    if (secret) {
      def["secret_header"] = "X-Key";
      def["secret"] = kSecret;
    }
    template_id =
        json::parse(s.call("POST", "/v1/projects/" + project + "/staff/templates", def.dump()).body).value("id", "");
    s.call("POST", "/v1/projects/" + project + "/staff",
           json{{"name", "Scout"},
                {"provider", "claude"},
                {"schedule", {{"kind", "manual"}}},
                {"api_templates", {template_id}}}
               .dump());
    auto list = json::parse(s.call("GET", "/v1/staff/agents?project_id=" + project).body);
    const std::string routine = list.at(0).at("routines").at(0).at("id");
    s.call("POST", "/v1/staff/routines/" + routine + "/run");
    // The run waits for its answer, which never comes before the end: its
    // token stays valid for every call.
    runner->input_text(1);
    mcp_token = t::read_file(standin + "/role-runs/1/mcp_token");
  }
  ~Rig() {
    runner.reset();
    s.proc->signal(SIGTERM);
    s.proc->wait(20s);
    keyring.clear("app.halvorek.staff.stable", "staff-api-" + template_id);
  }

  // An agent's MCP client keeps its connection to the server, as the direct
  // side keeps its own to the API.
  bool call(morvalix::bench::Poster& mcp) {
    return mcp.post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"api_call",)"
                    R"("arguments":{"template":"keyword_volume","params":{"q":"red shoes"}}}})") == 200 &&
           mcp.answer().find("HTTP 200 (untrusted response)") != std::string::npos;
  }
};

std::size_t keep(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// The bound's status for one template: with or without a secret.
int run(bool secret, int rounds, int per_round) {
  Rig rig(secret);
  if (!rig.keyring.ok() || rig.mcp_token.empty() || rig.template_id.empty()) {
    std::fprintf(stderr, "keyring, server or staff run did not come up\n");
    return 1;
  }
  // The template's own item, read as the server reads it: libsecret connects
  // to the bus named here, once per process.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", rig.keyring.address().c_str(), 1);
  const morvalix::keychain::Keychain keychain{.Service = "app.halvorek.staff.stable",
                                              .Limit = 0,
                                              .Backend = std::make_shared<morvalix::keychain::SecretServiceBackend>()};
  const std::string item = "staff-api-" + rig.template_id;
  morvalix::bench::Poster mcp("http://" + rig.s.addr + "/mcp", rig.mcp_token, "application/json");
  morvalix::bench::Poster ping("http://" + rig.s.addr + "/mcp", rig.mcp_token, "application/json");
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, ("X-Key: " + kSecret).c_str());
  const std::string url = rig.api.url() + "/v?q=red+shoes";
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  using Clock = std::chrono::steady_clock;
  const auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  std::vector<double> ratios, tool_ms, direct_ms, secret_ms, ping_ms;
  int status = 0;
  for (int r = 0; r < rounds && status == 0; ++r) {
    Clock::duration tool{}, direct{}, read{}, noop{};
    for (int i = 0; i < per_round; ++i) {
      auto t0 = Clock::now();
      if (!rig.call(mcp)) {
        std::fprintf(stderr, "api_call failed: %s\n", mcp.answer().c_str());
        status = 1;
        break;
      }
      auto t1 = Clock::now();
      body.clear();
      if (curl_easy_perform(h) != CURLE_OK || body != kBody) {
        std::fprintf(stderr, "the direct GET failed\n");
        status = 1;
        break;
      }
      auto t2 = Clock::now();
      if (secret) {
        auto value = keychain.Get(item);
        if (!value || *value != kSecret) {
          std::fprintf(stderr, "the secret read failed\n");
          status = 1;
          break;
        }
      }
      auto t3 = Clock::now();
      if (ping.post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})") != 200) {
        std::fprintf(stderr, "the ping failed\n");
        status = 1;
        break;
      }
      auto t4 = Clock::now();
      tool += t1 - t0;
      direct += t2 - t1;
      read += t3 - t2;
      noop += t4 - t3;
    }
    const double n = per_round;
    tool_ms.push_back(1000 * secs(tool) / n);
    direct_ms.push_back(1000 * secs(direct) / n);
    secret_ms.push_back(1000 * secs(read) / n);
    ping_ms.push_back(1000 * secs(noop) / n);
    ratios.push_back(secs(tool) / (secs(direct) + secs(read) + 1.5 * secs(noop)));
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (status != 0) return status;
  std::printf("%s: tool %.3f ms, direct GET %.3f ms, Secret Service read %.3f ms, no-op /mcp %.3f ms (medians)\n",
              secret ? "with a secret" : "without a secret", morvalix::bench::median(tool_ms),
              morvalix::bench::median(direct_ms), morvalix::bench::median(secret_ms),
              morvalix::bench::median(ping_ms));
  return morvalix::bench::Bound{secret ? "api_call <= direct GET + one Secret Service read + 1.5 x the server's "
                                         "no-op /mcp round trip"
                                       : "api_call without a secret <= direct GET + 1.5 x the server's no-op /mcp "
                                         "round trip",
                                1.0}
      .report(ratios);
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const int per_round = argc > 2 ? std::max(1, std::atoi(argv[2])) : 150;
  const int with_secret = run(true, rounds, per_round);
  const int without = run(false, rounds, per_round);
  return with_secret != 0 || without != 0 ? 1 : 0;
}
