// How fast a staff agent's API call goes out: "api_call" of a GET template
// through "/mcp" of the real server to a loopback stand-in, against a plain
// libcurl GET of the same URL with the same secret header, in the same run.
// The tool path adds the MCP exchange, the run's scope, the agent and
// template reads, the keychain read of the secret and the request building;
// it should keep at least 0.5 of the direct GET's rate.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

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

void BM_StaffAPICall(benchmark::State& state) {
  Rig rig(state.range(0) != 0);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  morvalix::bench::Poster mcp("http://" + rig.s.addr + "/mcp", rig.mcp_token, "application/json");
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, ("X-Key: " + kSecret).c_str());
  const std::string url = rig.api.url() + "/v?q=red+shoes";
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  double tool = 0, direct = 0;
  int n = 0;
  for (auto _ : state) {
    ++n;
    auto t0 = std::chrono::steady_clock::now();
    if (!rig.call(mcp)) state.SkipWithError("api_call failed");
    auto t1 = std::chrono::steady_clock::now();
    body.clear();
    if (curl_easy_perform(h) != CURLE_OK || body != kBody) state.SkipWithError("the direct GET failed");
    auto t2 = std::chrono::steady_clock::now();
    tool += std::chrono::duration<double>(t1 - t0).count();
    direct += std::chrono::duration<double>(t2 - t1).count();
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  state.counters["tool_calls_per_s"] = tool > 0 ? n / tool : 0;
  state.counters["direct_gets_per_s"] = direct > 0 ? n / direct : 0;
  state.counters["tool_to_direct"] = tool > 0 ? direct / tool : 0;
}
// Arg 1: the template has a secret, read from the keychain on every call;
// arg 0: none.
BENCHMARK(BM_StaffAPICall)->Arg(1)->Arg(0)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
