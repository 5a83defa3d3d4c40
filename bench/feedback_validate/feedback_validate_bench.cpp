// What the feedback check costs beside the passes it cannot do without:
// validate of a report carrying a 2 MiB screenshot against, on the same
// report and in turns, the bare passes over its bulk (libsodium decoding the
// screenshot, RE2 matching the base64 pattern, one compact dump). validate
// stays within twice the bare passes (ratio = validate time / bare time <= 2).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include <re2/re2.h>
#include <sodium.h>

#include "apps/desktop/src/feedback/model.h"
#include "apps/desktop/src/feedback/validate.h"
#include "common/jsonread/parse.h"

namespace {

namespace feedback = morvalix::desktop::feedback;
namespace json = morvalix::json;
using Clock = std::chrono::steady_clock;

constexpr int kTurns = 10;
constexpr double kMostRatio = 2.0;

json::Ordered report() {
  json::Ordered r = *morvalix::jsonread::parse(
      R"({"type":"bug","description":"  The export stops at 80 percent.  ","reply_email":"user@example.com",)"
      R"("technical":{"app_version":"1.2.3-beta.4","macos_version":"15.1","error_codes":["export_failed"]}})");
  // 2 MiB of varied bytes, as a screenshot would be.
  std::string bytes(feedback::kScreenshotLimit, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string b64(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  b64.pop_back();  // the terminating zero
  r["screenshot"] = {{"content_type", "image/png"}, {"base64", b64}};
  return r;
}

void BM_ValidateAgainstBarePasses(benchmark::State& state) {
  const json::Ordered r = report();
  const std::string& b64 = r["screenshot"]["base64"].get_ref<const std::string&>();
  const RE2 pattern("^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$");
  const auto buf = std::make_unique<unsigned char[]>(feedback::kScreenshotLimit);

  Clock::duration bare_time{}, validate_time{};
  bool failed = !pattern.ok();
  std::size_t body_bytes = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < kTurns; ++turn) {
      auto t0 = Clock::now();
      std::size_t decoded = 0;
      failed |= sodium_base642bin(buf.get(), feedback::kScreenshotLimit, b64.data(), b64.size(), nullptr, &decoded,
                                  nullptr, sodium_base64_VARIANT_ORIGINAL) != 0;
      failed |= !RE2::PartialMatch(b64, pattern);
      body_bytes = feedback::compact(r).size();
      auto t1 = Clock::now();
      auto v = feedback::validate(r);
      auto t2 = Clock::now();
      failed |= !v || decoded != feedback::kScreenshotLimit;
      bare_time += t1 - t0;
      validate_time += t2 - t1;
    }
  }
  const double bare_ms = std::chrono::duration<double, std::milli>(bare_time).count() / kTurns;
  const double validate_ms = std::chrono::duration<double, std::milli>(validate_time).count() / kTurns;
  state.counters["bare_ms"] = bare_ms;
  state.counters["validate_ms"] = validate_ms;
  state.counters["ratio"] = validate_ms / bare_ms;
  state.counters["body_bytes"] = static_cast<double>(body_bytes);
  if (failed) state.SkipWithError("a pass or validate refused the report");
  if (validate_ms > kMostRatio * bare_ms) state.SkipWithError("validate takes more than twice the bare passes");
}
BENCHMARK(BM_ValidateAgainstBarePasses)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
