// A batch of 200 requests through the real server's
// `POST /v1/projects/{id}/api/run-all` to a loopback stand-in that answers at
// once, against 200 libcurl GETs of the same stand-in from here and the
// history's own cost for the batch's 200 runs (the same results saved
// through the history store alone, in the batch's groups of 20, each run
// announced, into a migrated database of its own), all in the same run. Each
// run leaves a durable row and an event whatever the batch does around it, so
// the bound is batch <= 1.3 x (direct GETs + history): the 0.3 pays the file
// scan and parse, the expansion, the expectations and the masking. The three
// alternate, in rounds whose ratios give the median and its spread. The
// arguments: rounds (7) and batches a round (2).
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/common/bound.h"
#include "server/internal/apitool/history/history.h"
#include "server/internal/apitool/run/service.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/db/sqliteschema/codemig/codemig.h"
#include "tests/support/http_standin.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace morvalix;
constexpr int kRequests = 200;
const Context kCtx = Context::Background();

// A run as the batch records one of its GETs against a JSON answer.
apitool::history::Run run_of(int test, timefmt::Time at) {
  apitool::Result r;
  r.id = "api/requests.http#" + std::to_string(test);
  r.env = "dev";
  r.state = "pass";
  r.method = "GET";
  r.url = "http://127.0.0.1:40000/orders/" + std::to_string(test);
  r.status = 200;
  r.ms = 1;
  r.headers = {{"Content-Type", "application/json"}, {"Content-Length", "23"}};
  r.body = R"({"id":7,"name":"order"})";
  r.size = static_cast<std::int64_t>(r.body.size());
  r.expects = {{"status == 200", true, "200", "200"}};
  apitool::Summary s;
  s.id = r.id;
  s.file = "api/requests.http";
  s.index = test;
  s.title = "order " + std::to_string(test);
  s.method = "GET";
  s.url = "{{base}}/orders/" + std::to_string(test);
  s.expects = 1;
  auto run = apitool::history::NewRun(
      r, {.project_id = "p1", .request = s, .initiator = {"user", ""}, .started_at = at, .secrets = {}});
  if (!run) throw std::runtime_error(run.error().message());
  return std::move(*run);
}

// The history alone: a migrated database with the project, and the store the
// server's batch writes through.
class History {
 public:
  explicit History(const std::string& dir) {
    store::db::Config cfg;
    cfg.DatabasePath = dir + "/history.sqlite";
    cfg.CodeMigrations = store::db::sqliteschema::codemig::Routines();
    auto db = store::db::DB::Open(kCtx, cfg);
    if (!db) throw std::runtime_error(db.error().message());
    db_ = std::move(*db);
    if (auto r = db_->Exec(kCtx, "INSERT INTO projects(id, name) VALUES ('p1', 'one')"); !r) {
      throw std::runtime_error(r.error().message());
    }
    store_ = std::make_unique<apitool::history::Store>(*db_, apitool::history::Announcement);
  }
  ~History() {
    store_.reset();
    db_->Close();
  }

  // The seconds the saves of one batch's runs take (the runs are made
  // beforehand, as the batch makes them while its requests go on).
  double save_batch() {
    std::vector<apitool::history::Run> runs;
    runs.reserve(kRequests);
    for (int i = 0; i < kRequests; ++i) runs.push_back(run_of(i, at_ += std::chrono::microseconds(300)));
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < runs.size(); i += apitool::run::kRecordGroup) {
      std::vector<apitool::history::Run> group(runs.begin() + static_cast<std::ptrdiff_t>(i),
                                               runs.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                  runs.size(), i + apitool::run::kRecordGroup)));
      if (auto r = store_->SaveAll(kCtx, group); !r) throw std::runtime_error(r.error().message());
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }

 private:
  std::unique_ptr<store::db::DB> db_;
  std::unique_ptr<apitool::history::Store> store_;
  timefmt::Time at_ = timefmt::now();
};

std::size_t sink(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// One kept-alive connection.
class Getter {
 public:
  Getter() : h_(curl_easy_init()) {}
  ~Getter() { curl_easy_cleanup(h_); }
  bool get(const std::string& url) {
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    if (curl_easy_perform(h_) != CURLE_OK) return false;
    long status = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    return status == 200;
  }

 private:
  CURL* h_;
};

int run(int rounds, int batches) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  morvalix::testing::HttpStandin upstream;
  upstream.keep_requests(false);
  upstream.fallback({.status = 200, .body = R"({"id":7,"name":"order"})", .content_type = "application/json"});
  morvalix::testing::TempDir dir;
  const std::string project = dir.path + "/project";
  std::filesystem::create_directories(project + "/api");
  {
    std::ofstream f(project + "/api/requests.http");
    for (int i = 0; i < kRequests; ++i) {
      f << "### order " << i << "\nGET {{base}}/orders/" << i << "\nAccept: application/json\n"
        << "# @expect status == 200\n\n";
    }
    std::ofstream(project + "/http-client.env.json") << nlohmann::json{{"dev", {{"base", upstream.url()}}}}.dump();
  }
  auto server = morvalix::testing::start_server(MORVALIX_SERVER_BIN, dir);
  auto created = server.call("POST", "/v1/projects", nlohmann::json{{"path", project}}.dump());
  if (created.status != 201) {
    std::fprintf(stderr, "server did not come up\n");
    return 1;
  }
  const std::string id = nlohmann::json::parse(created.body).at("id");
  const std::string batch = "/v1/projects/" + id + "/api/run-all";
  History history(dir.path);

  Getter direct;
  std::vector<double> ratios, batch_ms, direct_ms, history_ms;
  std::int64_t failed = 0;
  const auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  for (int r = 0; r < rounds; ++r) {
    double batch_s = 0, direct_s = 0, history_s = 0;
    for (int b = 0; b < batches; ++b) {
      auto t0 = Clock::now();
      for (int i = 0; i < kRequests; ++i) failed += direct.get(upstream.url() + "/orders/" + std::to_string(i)) ? 0 : 1;
      auto t1 = Clock::now();
      auto res = server.call("POST", batch, "{}");
      auto t2 = Clock::now();
      if (res.status != 200 || nlohmann::json::parse(res.body, nullptr, false).value("passed", 0) != kRequests) {
        ++failed;
      }
      direct_s += secs(t1 - t0);
      batch_s += secs(t2 - t1);
      history_s += history.save_batch();
    }
    batch_ms.push_back(1000 * batch_s / batches);
    direct_ms.push_back(1000 * direct_s / batches);
    history_ms.push_back(1000 * history_s / batches);
    ratios.push_back(batch_s / (1.3 * (direct_s + history_s)));
  }
  if (failed > 0) {
    std::fprintf(stderr, "%lld requests failed\n", static_cast<long long>(failed));
    return 1;
  }
  std::printf("200 requests: batch %.1f ms, direct GETs %.1f ms, history alone %.1f ms (medians)\n",
              morvalix::bench::median(batch_ms), morvalix::bench::median(direct_ms),
              morvalix::bench::median(history_ms));
  return morvalix::bench::Bound{"batch <= 1.3 x (direct GETs + the history's own cost of the runs)", 1.0}.report(
      ratios);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const int batches = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  return run(rounds, batches);
}
