/*
 * Feeds parse() hand-built messages and compares each result as a single word. A Received starts
 * out as a valid message, a case's function spoils one or two things in it, view() lays it out as
 * bytes, and outcome() turns the result into text. Cases with two faults fix the order of the
 * checks, because only the first failure is reported. No socket is involved, so credentials and
 * file counts are plain values.
 */
#include "apps/desktop/src/sim_view/transport/protocol.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace morvalix::desktop::sim_view::transport::protocol {
namespace {

// Only compared with the credentials in the message, so no such process or user has to exist.
constexpr pid_t kHelper = 4242;
constexpr uid_t kUser = 1000;

// Each field passes parse()'s range checks, so a case fails only through its own change.
// has_surface is not set here; make_frame is told separately whether a surface travels.
simframe::sim_frame good_frame() {
  simframe::sim_frame f;
  f.sequence = 7;
  f.media_time = 12.5;
  f.width = 1179;
  f.height = 2556;
  f.orientation = 1;
  f.surface_id = 3;
  return f;
}

// One received message: the bytes of a frame message (with a surface when
// `surface`), as many bytes of it as `length` says, the helper's
// credentials, and one file exactly when a surface travels.
struct Received {
  simframe::SurfaceFrame message;
  // How many bytes parse() gets to see, independent of message.size. "87 bytes" changes only this
  // and "header size 80" only the header, so both size checks are exercised.
  std::size_t length = abi::kMessageSize;
  bool truncated = false;
  bool control_truncated = false;
  bool credentials = true;
  // In ucred's order: pid, uid, gid. parse() does not look at the gid.
  ucred from{kHelper, kUser, kUser};
  std::size_t files = 0;
  // Larger than the 88-byte frame, so the 89-byte case still views memory that belongs to the
  // buffer.
  std::array<std::byte, 96> buffer{};

  explicit Received(bool surface) : message(simframe::make_frame(9, surface, good_frame())), files(surface ? 1 : 0) {}

  // Copies the message when called, so changes have to be made before. The result points into this
  // object, at both buffer and from, and must not outlive it.
  Message view() {
    std::memcpy(buffer.data(), &message, sizeof message);
    Message m;
    m.bytes = std::span<const std::byte>(buffer.data(), length);
    m.truncated = truncated;
    m.control_truncated = control_truncated;
    m.credentials = credentials ? &from : nullptr;
    m.files = files;
    return m;
  }
};

// One word for either result, so that the table can hold a single expected string: the rejection's
// name, or which kind of frame was accepted.
std::string outcome(const std::expected<Parsed, Rejected>& r) {
  if (!r) return std::string(name(r.error()));
  return r->surface ? "surface" : "plain";
}

TEST(SimViewProtocol, ChecksEachMessageInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    bool surface;
    std::function<void(Received&)> change;
    std::string want;
  };
  // Grouped by the check that should refuse the message. The mixed cases show which check wins: 40
  // bytes without credentials is Size, pid 1 with version 2 is Pid, id 0 with version 0 is
  // MessageId, and width 0 with an unexpected file is Metadata. In the Descriptor group,
  // has_surface is flipped both ways while the other words stay, so each half of descriptor()
  // meets a message built for the other.
  const std::vector<Case> cases = {
      {"plain frame", false, [](Received&) {}, "plain"},
      {"surface frame", true, [](Received&) {}, "surface"},
      // Size
      {"87 bytes", false, [](Received& r) { r.length = 87; }, "Size"},
      {"89 bytes", false, [](Received& r) { r.length = 89; }, "Size"},
      {"longer than the buffer", false, [](Received& r) { r.truncated = true; }, "Size"},
      {"header size 80", false, [](Received& r) { r.message.size = 80; }, "Size"},
      {"short and without credentials", false, [](Received& r) { r.length = 40, r.credentials = false; }, "Size"},
      // Trailer
      {"no credentials", false, [](Received& r) { r.credentials = false; }, "Trailer"},
      {"control data cut", true, [](Received& r) { r.control_truncated = true; }, "Trailer"},
      // Pid
      {"another process", false, [](Received& r) { r.from.pid = kHelper + 1; }, "Pid"},
      {"a pid the kernel could not name", false, [](Received& r) { r.from.pid = 0; }, "Pid"},
      {"another user", false, [](Received& r) { r.from.uid = 0; }, "Pid"},
      {"another process and version", false, [](Received& r) { r.from.pid = 1, r.message.version = 2; }, "Pid"},
      // MessageId, Version
      {"message id", false, [](Received& r) { r.message.id = 0x544432; }, "MessageId"},
      {"id before version", false, [](Received& r) { r.message.id = 0, r.message.version = 0; }, "MessageId"},
      {"version 0", false, [](Received& r) { r.message.version = 0; }, "Version"},
      {"version 2", true, [](Received& r) { r.message.version = 2; }, "Version"},
      // Metadata
      {"width 0", false, [](Received& r) { r.message.frame.width = 0; }, "Metadata"},
      {"height 0", false, [](Received& r) { r.message.frame.height = 0; }, "Metadata"},
      {"surface id 0", true, [](Received& r) { r.message.frame.surface_id = 0; }, "Metadata"},
      {"orientation 0", false, [](Received& r) { r.message.frame.orientation = 0; }, "Metadata"},
      {"orientation 5", false, [](Received& r) { r.message.frame.orientation = 5; }, "Metadata"},
      {"orientation 4", false, [](Received& r) { r.message.frame.orientation = 4; }, "plain"},
      {"media time NaN", false, [nan](Received& r) { r.message.frame.media_time = nan; }, "Metadata"},
      {"media time infinite", false, [inf](Received& r) { r.message.frame.media_time = inf; }, "Metadata"},
      {"media time -infinite", false, [inf](Received& r) { r.message.frame.media_time = -inf; }, "Metadata"},
      {"media time -1", true, [](Received& r) { r.message.frame.media_time = -1; }, "Metadata"},
      {"media time -0", true, [](Received& r) { r.message.frame.media_time = -0.0; }, "surface"},
      {"media time 0", false, [](Received& r) { r.message.frame.media_time = 0; }, "plain"},
      {"has_surface 2", true, [](Received& r) { r.message.frame.has_surface = 2; }, "Metadata"},
      {"metadata before descriptor", false, [](Received& r) { r.message.frame.width = 0, r.files = 1; }, "Metadata"},
      // Descriptor
      {"complex with has_surface 0", true, [](Received& r) { r.message.frame.has_surface = 0; }, "Descriptor"},
      {"plain with has_surface 1", false, [](Received& r) { r.message.frame.has_surface = 1; }, "Descriptor"},
      {"surface without its file", true, [](Received& r) { r.files = 0; }, "Descriptor"},
      {"surface with two files", true, [](Received& r) { r.files = 2; }, "Descriptor"},
      {"plain with a file", false, [](Received& r) { r.files = 1; }, "Descriptor"},
      {"two descriptors", true, [](Received& r) { r.message.descriptor_count = 2; }, "Descriptor"},
      {"no port name", true, [](Received& r) { r.message.port_name = 0; }, "Descriptor"},
      {"a copied right", true, [](Received& r) { r.message.disposition = 19; }, "Descriptor"},
      {"not a port descriptor", true, [](Received& r) { r.message.type = 1; }, "Descriptor"},
      {"plain with a descriptor count", false, [](Received& r) { r.message.descriptor_count = 1; }, "Descriptor"},
      {"plain with a port name", false, [](Received& r) { r.message.port_name = 1; }, "Descriptor"},
      // A plain message's disposition and type are not read.
      {"plain with other descriptor bytes", false,
       [](Received& r) { r.message.disposition = 0, r.message.type = 7, r.message.pad1 = 9; }, "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each case, so no change carries over, and alive until parse() has read
    // through the view.
    Received r(c.surface);
    c.change(r);
    EXPECT_EQ(outcome(parse(r.view(), kHelper, kUser)), c.want);
  }
}

TEST(SimViewProtocol, AcceptedMessagesCarryTheirMetadata) {
  Received r(true);
  auto p = parse(r.view(), kHelper, kUser);
  ASSERT_TRUE(p);
  // The values of good_frame() in Info's field order: sequence, media time, width, height,
  // orientation, surface id. The last 1 is has_surface, which comes from asking for a surface.
  EXPECT_EQ(p->info, (abi::Info{7, 12.5, 1179, 2556, 1, 3, 1}));
  EXPECT_TRUE(p->surface);
}

TEST(SimViewProtocol, NoHelperAcceptsNothing) {
  for (pid_t pid : {0, -1}) {
    Received r(false);
    // The message claims the very pid that parse() is given, so comparing the two would succeed.
    // Only the separate test for a helper pid of 0 or less can refuse it.
    r.from.pid = pid;
    EXPECT_EQ(outcome(parse(r.view(), pid, kUser)), "Pid") << pid;
  }
}

}  // namespace
}  // namespace morvalix::desktop::sim_view::transport::protocol
