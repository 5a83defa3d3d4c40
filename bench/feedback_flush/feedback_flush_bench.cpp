// What delivering the outbox costs beside the work it cannot do without:
// feedback_status flushing 20 queued reports to a TLS stand-in of the
// feedback service against, in the same run, 20 plain libcurl POSTs of the
// same bodies (a transfer each, as the sender makes them) each followed by
// one atomic write of an outbox-sized file. The flush stays within 1.5
// times the bare work (ratio = flush time / bare time <= 1.5).
#include <curl/curl.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "apps/desktop/src/account/lifecycle.h"
#include "apps/desktop/src/account/test_fakes.h"
#include "apps/desktop/src/account/web.h"
#include "apps/desktop/src/feedback/commands.h"
#include "apps/desktop/src/feedback/validate.h"
#include "common/fs/fs.h"
#include "common/jsonread/parse.h"
#include "tests/support/http_standin.h"
#include "tests/support/process.h"
#include "tests/support/test_ca.h"

namespace {

namespace account = morvalix::desktop::account;
namespace feedback = morvalix::desktop::feedback;
namespace json = morvalix::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Sets both the number of reports queued for the flush and the number of bare posts, so the two
// sides carry the same load in an iteration.
constexpr int kReports = 20;
constexpr double kMostRatio = 1.5;
// The bare posts send this as their bearer token, and the signed-in session built below holds the
// same value.
const std::string kAccess(32, 'a');

// The turn number goes into the description, so the 20 bodies differ: report(3) ends in "turn 3.".
// Calling it again with the same number gives the same report, which lets the queue and the bare
// posts be built separately.
json::Ordered report(int i) {
  json::Ordered r = *morvalix::jsonread::parse(
      R"({"type":"bug","reply_email":"user@example.com",)"
      R"("technical":{"app_version":"0.1.26","macos_version":"12.0","error_codes":["export_failed"]}})");
  r["description"] = "The export stops at 80 percent, turn " + std::to_string(i) + ".";
  return r;
}

// A vault in memory that the commands make afresh for each use.
struct SharedVault : account::Vault {
  // Shares ownership of the one MemoryVault and forwards each call to it, so what is written
  // through one short-lived wrapper can be read through the next.
  explicit SharedVault(std::shared_ptr<account::test::MemoryVault> v) : v(std::move(v)) {}
  morvalix::Result<std::optional<std::string>> read() const override { return v->read(); }
  morvalix::Result<void> write(std::string_view b) const override { return v->write(b); }
  morvalix::Result<void> remove() const override { return v->remove(); }
  std::shared_ptr<account::test::MemoryVault> v;
};

// Makes one POST on a handle of its own. Since the cleanup closes the handle's connection, the
// next call has to connect and do the TLS handshake again. True only for a completed transfer
// answered with 201.
bool post(const std::string& url, const std::string& ca, const std::string& body) {
  CURL* h = curl_easy_init();
  if (!h) return false;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  const std::string auth = "Authorization: Bearer " + kAccess;
  headers = curl_slist_append(headers, auth.c_str());
  std::string answer;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  // An empty proxy string makes libcurl ignore proxy settings from the environment, which could
  // otherwise send the local traffic elsewhere.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps this pointer without copying the bytes, so body has to live until the transfer
  // is done; its length is passed separately.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // Returning the full size tells libcurl the data was taken; a smaller number would abort the
  // transfer. Without a callback the answer would be printed to stdout. The plus turns the lambda
  // into the plain function pointer that the variadic call needs.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t s, std::size_t n, void*) { return s * n; });
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  // An HTTP error status still counts as a successful transfer for libcurl, so the status is
  // checked beside the return code. It stays 0 when no response came.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return rc == CURLE_OK && status == 201;
}

void BM_FlushAgainstBarePosts(benchmark::State& state) {
  morvalix::testing::TestCa ca;
  morvalix::testing::HttpStandin server(morvalix::testing::StandinTls{ca.cert_file(), ca.key_file()});
  server.keep_requests(false);
  server.fallback({.status = 201, .body = R"({"id":"f-1"})"});
  ::setenv(account::kUrlVariable, (server.url() + "/").c_str(), 1);
  ::setenv("MORVALIX_INSTANCE", "stable", 1);

  account::Settings settings;
  settings.identifier = settings.production_identifier = "org.morvalix.bench";
  settings.version = "0.1.26";
  settings.ca_file = ca.ca_file();
  auto memory = std::make_shared<account::test::MemoryVault>();
  auto account_app = std::make_shared<account::App>(account::App::for_settings(settings));
  // The factory holds its own reference to the memory vault, so the stored login stays available
  // across the wrappers it hands out.
  account_app->vault = [memory] { return std::make_unique<SharedVault>(memory); };
  morvalix::testing::TempDir dir;
  // data_folder captures dir by reference; dir is declared first and so outlives the app.
  feedback::App app{.account = account_app,
                    .state = std::make_shared<account::Account>(),
                    .data_folder = [&dir] { return morvalix::Result<fs::path>(fs::path(dir.path)); },
                    .version = "0.1.26",
                    .system_version = [] { return std::string("12.0"); }};
  feedback::Feedback lock;
  bool failed = false;
  {
    // Signed in as the profile endpoint's fallback answer says.
    account::Cached c{.session = {.name = "Ayşe", .access_token = kAccess, .refresh_token = std::string(40, 'r'),
                                  .lifetime = 900},
                      .user = {.name = "Ayşe", .email = "a@example.com", .device_id = "dev-1"},
                      .identity = server.url() + "/",
                      .until = Clock::now() + std::chrono::hours(1)};
    **app.state->cache->slot.lock() = c;
    // The vault gets the same refresh token, issuer and profile as the cached session, so the two
    // describe one login.
    failed |= !memory->write(account::encode_saved(
        account::Saved{.name = "Ayşe", .refresh_token = c.session.refresh_token, .issuer = c.identity,
                       .profile = c.user}));
  }
  const fs::path outbox_path = fs::path(dir.path) / feedback::kOutboxFile;
  // Made of the session's identity (the server's URL with a slash), a "#" and the device id dev-1.
  // It has to change together with those values.
  const std::string owner = server.url() + "/#dev-1";
  const std::string endpoint = server.url() + "/api/feedback";

  Clock::duration bare_time{}, flush_time{};
  for (auto _ : state) {
    // Filling the queue happens before t0 and is not timed. Each iteration needs it again, because
    // the flush is expected to leave nothing pending.
    feedback::Outbox box{outbox_path, {}, {}};
    for (int i = 0; i < kReports; ++i) failed |= !box.push(owner, *feedback::validate(report(i)));
    // Taken while all 20 reports are queued, so each bare write below has the size of the full
    // outbox.
    const std::string outbox_bytes = box.json();

    auto t0 = Clock::now();
    for (int i = 0; i < kReports; ++i) {
      // Building, validating and compacting the report fall inside the timed part and count
      // towards the bare time.
      failed |= !post(endpoint, ca.ca_file(), feedback::compact(*feedback::validate(report(i))));
      failed |= !morvalix::fs::write_file_atomic(fs::path(dir.path) / "bare.json", outbox_bytes);
    }
    auto t1 = Clock::now();
    auto s = feedback::status(app, lock, true);
    auto t2 = Clock::now();
    // A returned status is not enough: reports still pending or a reported error also mark the
    // benchmark as failed, since a flush that stopped early would look fast.
    failed |= !s || s->pending != 0 || s->error.has_value();
    bare_time += t1 - t0;
    flush_time += t2 - t1;
  }
  const double bare_ms = std::chrono::duration<double, std::milli>(bare_time).count();
  const double flush_ms = std::chrono::duration<double, std::milli>(flush_time).count();
  // These are totals over the iterations, not means; the ratio is the same either way.
  state.counters["bare_ms"] = bare_ms;
  state.counters["flush_ms"] = flush_ms;
  state.counters["ratio"] = flush_ms / bare_ms;
  if (failed) state.SkipWithError("a post, a write or the flush failed");
  // With 400 ms of bare work, a flush of 600 ms still passes and anything longer is reported as an
  // error.
  if (flush_ms > kMostRatio * bare_ms) state.SkipWithError("the flush takes more than 1.5 times the bare work");
}
// The fixed count gives 60 bare posts and 60 queued reports in total.
BENCHMARK(BM_FlushAgainstBarePosts)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
