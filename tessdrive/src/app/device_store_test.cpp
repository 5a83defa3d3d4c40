// Attaching against a recording layer: the paths a real display seldom
// takes on cue (a screen that never comes, an input that refuses the first
// event).
#include "tessdrive/src/app/device_store.h"

#include <chrono>

#include "tessdrive/src/app/recording_device_test_support.h"

namespace morvalix::tessdrive::app {
namespace {

using nlohmann::json;
using test::kUdid;
using test::Record;

// The two answers of one run and the time the attach alone took, which the tests hold against the
// 5 s that 100 looks 50 ms apart add up to.
struct Attached {
  core::RPCResult<json> attach;
  core::RPCResult<json> describe;
  std::chrono::steady_clock::duration took;
};

asio::awaitable<void> run_attach(MethodTable& table, Attached& out, std::chrono::steady_clock::time_point start) {
  const json params = {{"udid", kUdid}};
  out.attach = co_await table.at("attach").run(core::Parameters(params));
  // Read before describeDevice runs, so that call adds nothing to the time.
  out.took = std::chrono::steady_clock::now() - start;
  out.describe = co_await table.at("describeDevice").run(core::Parameters(params));
}

Attached attach_with(Record& r) {
  test::RecordedDevice device(r);
  // Both answers start as refusals, so a coroutine that ended early reads as a failed attach and
  // not as a success.
  Attached out{core::refuse(core::HelperCode::operationFailed), core::refuse(core::HelperCode::operationFailed), {}};
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(device.io(), run_attach(device.table(), out, start), asio::detached);
  // run() returns once no work is left, so the coroutine is done with its references to out and
  // the table before they go.
  device.io().run();
  return out;
}

TEST(DeviceStoreAttach, NoFirstScreenIn100LooksIsSurfaceUnavailable) {
  Record r;
  r.screen = false;
  Attached a = attach_with(r);
  ASSERT_FALSE(a.attach);
  EXPECT_EQ(a.attach.error().message, "surface_unavailable");
  EXPECT_TRUE(r.consumer_before_touch);
  EXPECT_GE(a.took, std::chrono::milliseconds(100 * 50));
  EXPECT_EQ(r.sessions_alive, 0);
  ASSERT_TRUE(a.describe);
  EXPECT_EQ((*a.describe)["attached"], false);
}

TEST(DeviceStoreAttach, AFailingFirstEventClosesTheSessionWithItsError) {
  Record r;
  r.touch_fails = true;
  // With no screen either, an attach that went on past the refused touch would answer
  // surface_unavailable after 5 s; hid_unavailable shows it stopped at the first event.
  r.screen = false;
  Attached a = attach_with(r);
  ASSERT_FALSE(a.attach);
  EXPECT_EQ(a.attach.error().message, "hid_unavailable");
  EXPECT_EQ(r.touches, 1);
  EXPECT_EQ(r.sessions_alive, 0);
  EXPECT_EQ((*a.describe)["attached"], false);
}

TEST(DeviceStoreAttach, AttachedOnceTheFirstScreenCame) {
  Record r;
  Attached a = attach_with(r);
  ASSERT_TRUE(a.attach);
  EXPECT_EQ((*a.attach)["attached"], true);
  EXPECT_LT(a.took, std::chrono::milliseconds(100 * 50));
  EXPECT_EQ(r.touches, 1);
  EXPECT_EQ((*a.describe)["attached"], true);
}

}  // namespace
}  // namespace morvalix::tessdrive::app
