/*
 * Walks one pairing from start to revoked device through the routes, then denies a second one. A
 * real pairing service runs over a fake store, and the test starts pairings on the service
 * directly, as the phone's side would, while the desktop's side goes through the mux. The steps
 * share one fixture and build on each other, so their order matters.
 */
#include "server/internal/httpapi/mobileapi/mobileapi.h"

#include <gtest/gtest.h>

#include "tests/support/recording_writer.h"

namespace morvalix::httpapi::mobileapi {
namespace {

using testing::RecordingWriter;

// Plays both the device list and the creator behind the pairing service, so a device made by an
// allowed pairing shows up in the list route.
class FakeStore final : public DeviceList, public mobile::pairing::Creator {
 public:
  Result<std::vector<mobile::devices::Device>> List(const Context&) override { return made; }
  Result<void> Revoke(const Context&, const std::string& id) override {
    std::erase_if(made, [&](const auto& d) { return d.ID == id; });
    return {};
  }
  Result<std::tuple<mobile::devices::Device, std::string>> Create(const Context&, const std::string& name,
                                                                 const std::string& login) override {
    mobile::devices::Device d;
    // Ids follow the current size, so the first device in an empty store is DEV0, the id the test
    // looks for.
    d.ID = "DEV" + std::to_string(made.size());
    d.Name = name;
    d.TailscaleLogin = login;
    made.push_back(d);
    return std::tuple{d, std::string("tok")};
  }
  std::vector<mobile::devices::Device> made;
};

class MobileAPITest : public ::testing::Test {
 protected:
  MobileAPITest() { Routes(mux_, Options{&store_, &pairing_}); }
  RecordingWriter call(std::string method, std::string target) {
    auto r = testing::make_request(std::move(method), std::move(target));
    RecordingWriter w;
    mux_.serve(w, r);
    return w;
  }
  // Members are built in this order: pairing_ needs store_, and all three exist before the
  // constructor body registers the routes.
  FakeStore store_;
  mobile::pairing::Service pairing_{store_, {}};
  http::Mux mux_;
};

TEST_F(MobileAPITest, PairingAndDevices) {
  EXPECT_EQ(call("GET", "/v1/mobile/pairing").status, 204);
  auto p = pairing_.Start("phone", "me@example.com");
  ASSERT_TRUE(p);
  auto pending = call("GET", "/v1/mobile/pairing");
  EXPECT_EQ(pending.status, 200);
  EXPECT_EQ(pending.body, "{\"id\":\"" + p->ID + "\",\"code\":\"" + p->Code + "\",\"expires_at\":\"" +
                              timefmt::rfc3339_nano(p->ExpiresAt) +
                              "\",\"device_name\":\"phone\",\"tailscale_login\":\"me@example.com\"}\n");
  auto unknown = call("POST", "/v1/mobile/pairing/nope/allow");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "{\"code\":\"pairing_not_found\"}\n");
  EXPECT_EQ(call("POST", "/v1/mobile/pairing/" + p->ID + "/allow").status, 204);
  // The allow above settled this request, so a later deny of the same id finds none pending.
  EXPECT_EQ(call("POST", "/v1/mobile/pairing/" + p->ID + "/deny").status, 404);

  auto list = call("GET", "/v1/mobile/devices");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("\"id\":\"DEV0\""), std::string::npos) << list.body;
  EXPECT_EQ(call("DELETE", "/v1/mobile/devices/DEV0").status, 204);
  EXPECT_EQ(call("GET", "/v1/mobile/devices").body, "[]\n");

  auto q = pairing_.Start("other", "me@example.com");
  ASSERT_TRUE(q);
  EXPECT_EQ(call("POST", "/v1/mobile/pairing/" + q->ID + "/deny").status, 204);
  EXPECT_EQ(pairing_.Poll(q->ID, "me@example.com")->Status, "denied");
}

}  // namespace
}  // namespace morvalix::httpapi::mobileapi
