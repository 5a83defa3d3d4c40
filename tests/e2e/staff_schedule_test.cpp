// The schedule preview of the staff screens through the real morvalix-server
// binary: next run times of a daily Berlin schedule from the server's own
// clock, spread by a routine's offset, empty for schedules without a next
// time, and refused for schedules and bodies the service cannot read.
#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "common/time/time.h"
#include "tests/e2e/berlin_time.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"

namespace morvalix::e2e {
namespace {

using namespace std::chrono;
using nlohmann::json;
using testing::TempDir;

// The 32-bit FNV-1a hash of "r1" is 206831020; mod 300 that is 220 seconds.
constexpr seconds kR1Offset{220};

std::vector<timefmt::Time> times(const testing::Response& r) {
  std::vector<timefmt::Time> out;
  auto body = json::parse(r.body, nullptr, false);
  EXPECT_TRUE(body.is_object() && body.contains("next") && body["next"].is_array()) << r.body;
  if (!body.is_object() || !body.contains("next") || !body["next"].is_array()) return out;
  for (const auto& v : body["next"]) {
    auto t = timefmt::parse_rfc3339(v.get<std::string>());
    EXPECT_TRUE(t) << v;
    if (t) out.push_back(*t);
  }
  return out;
}

TEST(StaffSchedule, PreviewGivesTheNextRunTimesInTheScheduleZoneOrRefuses) {
  TempDir dir;
  auto s = testing::start_server(MORVALIX_SERVER_BIN, dir);
  const std::string daily = R"({"kind":"daily","at":"09:00","tz":"Europe/Berlin"})";

  const auto before = timefmt::now();
  auto plain = s.call("POST", "/v1/staff/schedule/preview", R"({"schedule":)" + daily + "}");
  ASSERT_EQ(plain.status, 200) << plain.body;
  const auto next = times(plain);
  ASSERT_EQ(next.size(), 4u) << plain.body;
  EXPECT_GT(next[0], before);
  EXPECT_LE(next[0], before + 25h);
  for (std::size_t i = 0; i < next.size(); ++i) {
    // 09:00 in Berlin: 08:00Z in winter, 07:00Z in summer, on whole seconds.
    const auto in_day = next[i] - floor<days>(next[i]);
    EXPECT_EQ(in_day, berlin_summer(next[i]) ? 7h : 8h) << timefmt::rfc3339_nano(next[i]);
    if (i > 0) {
      EXPECT_EQ(floor<days>(next[i]) - floor<days>(next[i - 1]), days(1)) << plain.body;
    }
  }

  auto routine = s.call("POST", "/v1/staff/schedule/preview",
                        R"({"schedule":)" + daily + R"(,"routine_id":"r1","agent_id":"a1"})");
  ASSERT_EQ(routine.status, 200) << routine.body;
  const auto offset = times(routine);
  ASSERT_EQ(offset.size(), 4u) << routine.body;
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(offset[i], next[i] + kR1Offset) << routine.body;

  for (const std::string schedule : {R"({"kind":"manual","at":"09:00","tz":"Europe/Berlin"})",
                                     R"({"kind":"once","once":"2020-01-01T09:00:00Z"})"}) {
    auto r = s.call("POST", "/v1/staff/schedule/preview", R"({"schedule":)" + schedule + "}");
    EXPECT_EQ(r.status, 200) << schedule;
    EXPECT_EQ(r.body, "{\"next\":[]}\n") << schedule;
  }

  // Schedules the service refuses and bodies it cannot read.
  for (const std::string body : {
           R"({"schedule":{"kind":"daily","at":"9:00","tz":"Europe/Berlin"}})",
           R"({"schedule":{"kind":"daily","at":"24:00","tz":"Europe/Berlin"}})",
           R"({"schedule":{"kind":"daily","at":"09:00"}})",
           R"({"schedule":{"kind":"daily","at":"09:00","tz":"Mars/Olympus"}})",
           R"({"schedule":{"kind":"interval","every":50,"tz":"UTC"}})",
           R"({"schedule":{"kind":"weekly","days":[7],"at":"09:00","tz":"UTC"}})",
           R"({"routine_id":"r1"})",
           "{",
       }) {
    auto r = s.call("POST", "/v1/staff/schedule/preview", body);
    EXPECT_EQ(r.status, 400) << body << " -> " << r.body;
    EXPECT_EQ(r.body, "{\"code\":\"invalid_request\"}\n") << body;
  }
}

}  // namespace
}  // namespace morvalix::e2e
