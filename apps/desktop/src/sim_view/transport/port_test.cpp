/*
 * Opens real ReceivePorts in the fixture's runtime folder and checks them from the outside: the
 * socket's file, the descriptor's number, and whether simframe's lookup finds the name. Most cases
 * compare the whole attempts list, which pins both the order of the steps and the errno of each.
 * Failures must leave no descriptor behind, so open files are counted before and after. Names from
 * service_name share one counter per process, which is why its starting value is tested in a child
 * process.
 */
#include "apps/desktop/src/sim_view/transport/port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "apps/desktop/src/sim_view/transport/test_child.h"
#include "common/simframe/port.h"
#include "tests/support/process.h"

namespace morvalix::desktop::sim_view::transport {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using Attempts = ReceivePort::Attempts;

class SimViewPort : public test::RuntimeFolder {};

// value() throws when the name has no path, so a bad name ends the test instead of yielding an
// empty path.
std::string path_of(const std::string& name) { return simframe::socket_path(name).value().native(); }

// The port a successful lookup returns is given back at once, since only the yes or no matters
// here.
bool can_look_up(const std::string& name) {
  std::uint32_t port = 0;
  if (simframe::sim_lookup(name.c_str(), &port) != simframe::KERN_SUCCESS) return false;
  simframe::sim_release_port(port);
  return true;
}

TEST_F(SimViewPort, OpensWhereTheHelperLooksTheNameUp) {
  auto port = ReceivePort::open("dev.morvalix.desktop.simview.1.1");
  ASSERT_TRUE(port);
  EXPECT_EQ((*port)->attempts(), (Attempts{{"folder", 0}, {"socket", 0}, {"bind", 0}, {"listen", 0}}));
  EXPECT_EQ((*port)->method(), "listen");
  EXPECT_EQ((*port)->name(), "dev.morvalix.desktop.simview.1.1");
  struct stat st {};
  ASSERT_EQ(::stat(path_of("dev.morvalix.desktop.simview.1.1").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_TRUE(can_look_up("dev.morvalix.desktop.simview.1.1"));
  // A neighbouring name that was never opened must not be found, or the lookup above would prove
  // nothing.
  EXPECT_FALSE(can_look_up("dev.morvalix.desktop.simview.1.2"));
}

TEST_F(SimViewPort, ClosesOnceAndKeepsItsDescriptorUntilTheLastHolder) {
  auto opened = ReceivePort::open("n.simview.1.1");
  ASSERT_TRUE(opened);
  std::shared_ptr<ReceivePort> port = *opened;
  std::shared_ptr<ReceivePort> thread_side = port;
  // Kept as a bare number so that it can be tested after port has been reset.
  const int fd = port->fd();
  const std::string path = path_of("n.simview.1.1");

  port->close();
  EXPECT_TRUE(port->closed());
  EXPECT_FALSE(fsys::exists(path));
  EXPECT_FALSE(can_look_up("n.simview.1.1"));
  // The number stays this socket's while anyone holds the port.
  EXPECT_NE(::fcntl(fd, F_GETFD), -1);

  // A name opened again after a close is a new socket; the old port's
  // second close must not remove it.
  auto again = ReceivePort::open("n.simview.1.1");
  ASSERT_TRUE(again) << (again ? "" : fmt::format("{}", again.error().back().error));
  // This object's flag is already set, so the call returns before its unlink. Without that, it
  // would remove the file at the same path, which now belongs to `again`.
  thread_side->close();
  port.reset();
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "closed before its last holder let go";
  // The destructor runs here: its own close() does nothing the second time, and only the
  // descriptor is closed. The new socket's file must survive that.
  thread_side.reset();
  EXPECT_TRUE(fsys::exists(path));
  EXPECT_TRUE(can_look_up("n.simview.1.1"));
  (*again).reset();
  // Nobody called close() on this port, so the destructor's call is the first one and does the
  // unlink.
  EXPECT_FALSE(fsys::exists(path)) << "the last holder closes a port nobody closed";
}

TEST_F(SimViewPort, TakesOverAFileLeftByAGoneReceiver) {
  const std::string path = path_of("n.simview.1.1");
  {
    // Bound but never listening, then closed. Closing a Unix socket leaves its file in place, so a
    // connect to it is refused, as after a receiver that died.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fsys::exists(path));
  auto port = ReceivePort::open("n.simview.1.1");
  ASSERT_TRUE(port);
  // The first bind finds the file, the probe in open() is refused, the file is unlinked and the
  // second bind goes through, hence two "bind" entries.
  EXPECT_EQ((*port)->attempts(),
            (Attempts{{"folder", 0}, {"socket", 0}, {"bind", EADDRINUSE}, {"bind", 0}, {"listen", 0}}));
  EXPECT_TRUE(can_look_up("n.simview.1.1"));

  // A name that a live receiver holds stays its own.
  auto second = ReceivePort::open("n.simview.1.1");
  ASSERT_FALSE(second);
  // Here the probe reaches the listening socket, so open() gives up after the first bind and
  // leaves the file alone.
  EXPECT_EQ(second.error(), (Attempts{{"folder", 0}, {"socket", 0}, {"bind", EADDRINUSE}}));
  EXPECT_TRUE(can_look_up("n.simview.1.1"));
}

TEST_F(SimViewPort, FailuresSayWhichStepFailedAndLeaveNothing) {
  // Taken before the first open, and compared at the end once every port of this test is gone.
  const int files = test::open_files();
  struct Case {
    std::string name;
    std::string service;
    Attempts want;
  };
  // These names are turned down before the first step, so the attempts stay empty. The explicit
  // length 3 keeps the NUL inside the string, where a plain literal would stop at "a".
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"128 bytes", std::string(128, 'a'), {}},
      {"a NUL byte", std::string("a\0b", 3), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto port = ReceivePort::open(c.service);
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error(), c.want);
  }
  // 127 bytes is the longest name let through. The port is a temporary, so it is closed and its
  // file removed when the statement ends.
  EXPECT_TRUE(ReceivePort::open(std::string(127, 'a')));

  // A folder others may enter (the one the last open made) is refused, not repaired.
  ASSERT_EQ(::chmod((root_ / "morvalix-sim").c_str(), 0755), 0);
  auto open = ReceivePort::open("n.simview.1.1");
  ASSERT_FALSE(open);
  // open() reports EACCES when the folder's error carries no errno of its own.
  EXPECT_EQ(open.error(), (Attempts{{"folder", EACCES}}));
  ASSERT_EQ(::chmod((root_ / "morvalix-sim").c_str(), 0700), 0);

  // A runtime folder so deep that no socket address can name a file in it.
  fsys::path deep = root_;
  while (deep.native().size() < 120) deep /= "deeper-folder";
  fsys::create_directories(deep);
  ::setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
  open = ReceivePort::open("n.simview.1.1");
  ASSERT_FALSE(open);
  // At 120 bytes or more the folder alone exceeds the 108 bytes of sun_path on Linux. The length
  // is checked after the socket is made, so "socket" succeeds and open() has to close that
  // descriptor before it returns.
  EXPECT_EQ(open.error(), (Attempts{{"folder", 0}, {"socket", 0}, {"bind", ENAMETOOLONG}}));
  EXPECT_EQ(test::open_files(), files);
}

TEST_F(SimViewPort, NoOtherUserCanConnect) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto port = ReceivePort::open("n.simview.1.1");
  ASSERT_TRUE(port);
  const std::string path = path_of("n.simview.1.1");
  // The exit code tells the outcomes apart: 0 refused with EACCES, 1 connected, 2 could not change
  // user, 3 failed for some other reason. The group is changed first, because after setuid the
  // child no longer has the right to do it.
  test::Child other([&](test::Child&) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return 1;
    return errno == EACCES ? 0 : 3;
  });
  EXPECT_EQ(other.wait(), 0);
}

TEST_F(SimViewPort, NamesCountUpWithinAProcess) {
  const std::string a = service_name("dev.morvalix.desktop");
  const std::string b = service_name("dev.morvalix.desktop.dev");
  const std::string prefix = fmt::format("dev.morvalix.desktop.simview.{}.", ::getpid());
  ASSERT_TRUE(a.starts_with(prefix)) << a;
  // Other tests in the same process may already have taken numbers, so the start is read from the
  // first name. The second name has another identifier and still gets n + 1, as the counter is
  // shared.
  const std::uint64_t n = std::stoull(a.substr(prefix.size()));
  EXPECT_EQ(b, fmt::format("dev.morvalix.desktop.dev.simview.{}.{}", ::getpid(), n + 1));
}

// The first two names of a process end ".1" and ".2": the test binary runs
// itself again with only this test, which then writes them out.
TEST_F(SimViewPort, TheFirstNamesOfAProcessEndInOneAndTwo) {
  // The child's branch. It must return here, or each child would start another one.
  if (std::getenv("MORVALIX_SIM_VIEW_NAMES") != nullptr) {
    const std::string first = service_name("a");
    const std::string second = service_name("a");
    std::fprintf(stderr, "names %s %s\n", first.c_str(), second.c_str());
    return;
  }
  char self[PATH_MAX];
  // readlink writes no terminator, so one byte is held back for the NUL set below.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  // The filter keeps the child to this one test, so nothing else there has drawn from the counter
  // before it.
  morvalix::testing::Process child(self, {{"MORVALIX_SIM_VIEW_NAMES", "1"},
                                          {"GTEST_FILTER", "SimViewPort.TheFirstNamesOfAProcessEndInOneAndTwo"},
                                          {"XDG_RUNTIME_DIR", root_.native()}});
  ASSERT_EQ(child.wait(60s), 0) << child.stderr_text();
  // Searched for as a part of the text, since the child may write other lines too. The names must
  // hold the child's pid, not this process's.
  EXPECT_NE(child.stderr_text().find(fmt::format("names a.simview.{0}.1 a.simview.{0}.2\n", child.pid())),
            std::string::npos)
      << child.stderr_text();
}

}  // namespace
}  // namespace morvalix::desktop::sim_view::transport
