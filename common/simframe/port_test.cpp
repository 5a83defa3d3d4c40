/*
 * Exercises the port calls over real sockets, with a forked Child as the other process where a
 * test needs a separate pid or a receiver that stalls, leaves or dies. The Port fixture points
 * XDG_RUNTIME_DIR at a fresh folder before a test body runs, and children inherit that setting
 * through fork, so both sides find the same names. Child's pipes put the steps of the two
 * processes in order: one side signals, the other awaits. Descriptor counts taken around failing
 * calls show leaks, and messages built by send_raw reach sim_receive with contents that sim_send
 * is not asked to make.
 */
#include "common/simframe/port.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace morvalix::simframe {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts the entries of /proc/self/fd, skipping "." and "..". Tests compare two counts, so only
// the difference matters.
int open_files() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n - 1;  // the listing's own
}

// Every test gets its own runtime folder, so names never meet another run's.
class Port : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/morvalix-simframe-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    if (old != nullptr) old_ = old;
    // Kept apart from old_ so that TearDown can tell an unset variable from one set to an empty
    // string.
    had_ = old != nullptr;
    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  }
  void TearDown() override {
    if (had_) {
      ::setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fsys::remove_all(root_, ec);
  }
  fsys::path root_;
  std::string old_;
  bool had_ = false;
};

// A child process running `body` with a pipe each way to the test: it
// waits for the test with await() and the test for it with the same.
class Child {
 public:
  // Both pipes exist before the fork, so each process starts with all four ends and closes the two
  // it does not use. Without that, a side would hold its own write end open and never see end of
  // file when the other one ends. The child runs `body` inside this constructor and leaves through
  // _exit, so it never returns into the test or runs gtest's exit handlers.
  explicit Child(const std::function<void(Child&)>& body) {
    if (::pipe(down_) != 0 || ::pipe(up_) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(down_[1]);
      ::close(up_[0]);
      in_ = down_[0];
      out_ = up_[1];
      body(*this);
      ::_exit(0);
    }
    ::close(down_[0]);
    ::close(up_[1]);
    in_ = up_[0];
    out_ = down_[1];
  }
  // Closing the pipes comes before waitpid: a child still blocked in await() then reads end of
  // file and can finish, even when a failed ASSERT left the test early.
  ~Child() {
    ::close(out_);
    ::close(in_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  void signal() { (void)!::write(out_, "x", 1); }
  // True when the other side signalled within 5 s; false when it ended.
  bool await() {
    pollfd p{in_, POLLIN, 0};
    char c;
    // A closed pipe also wakes poll, but read then returns 0 rather than 1, which is how an ended
    // peer gives false before the 5 s are up.
    return ::poll(&p, 1, 5000) == 1 && ::read(in_, &c, 1) == 1;
  }
  void fail() { ::_exit(1); }
  int wait() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    // Marks the child as reaped, so the destructor does not wait for the same pid again.
    pid_ = -1;
    // 128 stands for death by a signal, apart from the codes used here: 0 for success, 1 from
    // fail(), 2 from send_raw.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
  }
  pid_t pid() const { return pid_; }

 private:
  int down_[2]{};
  int up_[2]{};
  int in_ = -1;
  int out_ = -1;
  pid_t pid_ = -1;
};

// A valid frame describing `s`. It does not set has_surface, which depends on how the frame is
// sent; the same frame can go out with or without the file.
sim_frame frame_of(const Surface& s, std::uint64_t sequence) {
  sim_frame f;
  f.sequence = sequence;
  f.media_time = media_time();
  f.width = s.width();
  f.height = s.height();
  f.orientation = 1;
  f.surface_id = s.id();
  return f;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

TEST_F(Port, AReceiverThatNeverReadsMakesFramesFailWithoutWaitingOrLeaking) {
  Child receiver([](Child& c) {
    std::uint32_t port = 0;
    if (sim_checkin("com.example.app.simview.1.1", &port) != KERN_SUCCESS) c.fail();
    c.signal();
    // Blocking here keeps the socket listening while nothing is received, so the sender's queue
    // can only fill.
    c.await();  // until the test is done with it
  });
  ASSERT_TRUE(receiver.await());
  auto surface = Surface::create(64, 64);
  ASSERT_TRUE(surface);
  std::uint32_t port = 0;
  ASSERT_EQ(sim_lookup("com.example.app.simview.1.1", &port), KERN_SUCCESS);
  // Taken after the lookup so that the connection itself is counted and only files left by the
  // sends would show.
  const int files = open_files();

  const sim_frame f = frame_of(**surface, 1);
  // The limit of 10,000 ends the loop should the queue never fill; the EXPECT on `r` then fails
  // instead of the test hanging.
  int sent = 0;
  kern_return_t r = KERN_SUCCESS;
  while ((r = sim_send(port, nullptr, f)) == KERN_SUCCESS && sent < 10'000) ++sent;
  EXPECT_EQ(r, MACH_SEND_TIMED_OUT);
  EXPECT_GE(sent, 3) << "the queue holds a few frames";
  EXPECT_LE(sent, 16) << "the queue holds only a few frames";

  // The queue is still full, so this send measures the case without a surface: it has to fail at
  // once, here within 5 ms.
  auto t = Clock::now();
  EXPECT_EQ(sim_send(port, nullptr, f), MACH_SEND_TIMED_OUT);
  EXPECT_LT(ms_since(t), 5);

  // With a surface the same full queue is waited on for kSurfaceSendTimeout, 100 ms; the bounds of
  // 95 and 400 ms leave room for timer rounding and a busy machine.
  t = Clock::now();
  EXPECT_EQ(sim_send(port, surface->get(), f), MACH_SEND_TIMED_OUT);
  const double waited = ms_since(t);
  EXPECT_GE(waited, 95);
  EXPECT_LT(waited, 400);

  EXPECT_EQ(open_files(), files);
  EXPECT_EQ(sim_release_port(port), KERN_SUCCESS);
  receiver.signal();
  EXPECT_EQ(receiver.wait(), 0);
}

TEST_F(Port, AClosedReceiverIsAnInvalidDestination) {
  Child receiver([](Child& c) {
    std::uint32_t port = 0;
    if (sim_checkin("gone", &port) != KERN_SUCCESS) c.fail();
    c.signal();
    c.await();
    sim_destroy_port(port);
  });
  ASSERT_TRUE(receiver.await());
  std::uint32_t port = 0;
  // The lookup must come before the receiver is told to go, since afterwards the name is no longer
  // found. Waiting for the child's exit then makes sure that the sends meet a closed peer and not
  // a slow one.
  ASSERT_EQ(sim_lookup("gone", &port), KERN_SUCCESS);
  receiver.signal();
  ASSERT_EQ(receiver.wait(), 0);
  auto surface = Surface::create(8, 8);
  ASSERT_TRUE(surface);
  EXPECT_EQ(sim_send(port, nullptr, frame_of(**surface, 1)), MACH_SEND_INVALID_DEST);
  EXPECT_EQ(sim_send(port, surface->get(), frame_of(**surface, 2)), MACH_SEND_INVALID_DEST);
  sim_release_port(port);
  // sim_destroy_port removed the socket file, so a new lookup finds no service, whereas the old
  // port reports a dead destination.
  std::uint32_t again = 0;
  EXPECT_EQ(sim_lookup("gone", &again), BOOTSTRAP_UNKNOWN_SERVICE);
}

// One message the child writes by hand: the frame of a surface of 6 x 4,
// changed by `change`, with the surface's file when `file`.
struct Forged {
  const char* name;
  bool file;
  std::function<void(SurfaceFrame&)> change;
  // Set to true, it makes the test pass its own pid to sim_receive while the kernel reports the
  // child's.
  bool other_pid;  // the test expects a pid that is not the sender's
  kern_return_t status;
  bool surface;
};

// Sends `m` unchecked through the descriptor that the port number is. A `file` of -1 leaves out
// the control data, so the header's claims and the files really attached can disagree.
void send_raw(std::uint32_t port, const SurfaceFrame& m, int file) {
  iovec io{const_cast<SurfaceFrame*>(&m), sizeof m};
  // CMSG_FIRSTHDR treats this buffer as a cmsghdr, hence the alignment; CMSG_SPACE includes the
  // padding that CMSG_LEN below leaves out.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr h{};
  h.msg_iov = &io;
  h.msg_iovlen = 1;
  if (file >= 0) {
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &file, sizeof file);
  }
  // The queue holds only a few frames: wait for the test to read them.
  while (::sendmsg(static_cast<int>(port), &h, MSG_NOSIGNAL) != sizeof m) {
    // Only a full queue is worth another try. Any other error, or 5 s without room, ends the child
    // with 2, so this function may only be called in a child process.
    pollfd p{static_cast<int>(port), POLLOUT, 0};
    if (errno != EAGAIN || ::poll(&p, 1, 5000) != 1) ::_exit(2);
  }
}

TEST_F(Port, ReceiveChecksEveryMessageAndClosesTheFilesOfRefusedOnes) {
  auto keep = [](SurfaceFrame&) {};
  const std::vector<Forged> cases = {
      {"a plain frame", false, keep, false, KERN_SUCCESS, false},
      {"a surface frame", true, keep, false, KERN_SUCCESS, true},
      {"from another pid", true, keep, true, KERN_INVALID_ARGUMENT, false},
      {"a plain frame from another pid", false, keep, true, KERN_INVALID_ARGUMENT, false},
      {"header width differs from the metadata", true, [](SurfaceFrame& m) { m.frame.width = 7; }, false,
       KERN_INVALID_ARGUMENT, false},
      {"surface id differs", true, [](SurfaceFrame& m) { m.frame.surface_id += 1; }, false, KERN_INVALID_ARGUMENT,
       false},
      {"orientation 0", false, [](SurfaceFrame& m) { m.frame.orientation = 0; }, false, KERN_INVALID_ARGUMENT, false},
      {"orientation 5", false, [](SurfaceFrame& m) { m.frame.orientation = 5; }, false, KERN_INVALID_ARGUMENT, false},
      {"another message id", false, [](SurfaceFrame& m) { m.id = 1; }, false, KERN_INVALID_ARGUMENT, false},
      {"version 2", false, [](SurfaceFrame& m) { m.version = 2; }, false, KERN_INVALID_ARGUMENT, false},
      {"size field not 88", false, [](SurfaceFrame& m) { m.size = 80; }, false, KERN_INVALID_ARGUMENT, false},
      {"a file in a plain frame", true,
       [](SurfaceFrame& m) {
         // The file is still sent, because send_raw goes by the case's `file` flag and not by
         // these fields.
         m.bits = kBitsPlain;
         m.frame.has_surface = 0;
       },
       false, KERN_INVALID_ARGUMENT, false},
      {"complex without has_surface", true, [](SurfaceFrame& m) { m.frame.has_surface = 0; }, false,
       KERN_INVALID_ARGUMENT, false},
      {"complex claiming two descriptors", true, [](SurfaceFrame& m) { m.descriptor_count = 2; }, false,
       KERN_INVALID_ARGUMENT, false},
      {"has_surface without a file", false, [](SurfaceFrame& m) { m.frame.has_surface = 1; }, false,
       KERN_INVALID_ARGUMENT, false},
      {"complex without a file", false, [](SurfaceFrame& m) { m = make_frame(m.remote_port, true, m.frame); }, false,
       KERN_INVALID_ARGUMENT, false},
  };
  std::uint32_t port = 0;
  // Checked in before the fork, so the name already exists when the child looks it up.
  ASSERT_EQ(sim_checkin("checks", &port), KERN_SUCCESS);
  Child sender([&](Child& c) {
    auto surface = Surface::create(6, 4);
    if (!surface) c.fail();
    (*surface)->fill(0x00FF8000);
    std::uint32_t to = 0;
    if (sim_lookup("checks", &to) != KERN_SUCCESS) c.fail();
    std::uint64_t seq = 0;
    for (const auto& k : cases) {
      // make_frame builds a consistent message and `change` then spoils it. The sequence rises for
      // refused cases too, which keeps it in step with the count on the receiving side.
      auto m = make_frame(to, k.file, frame_of(**surface, ++seq));
      k.change(m);
      send_raw(to, m, k.file ? (*surface)->fd() : -1);
    }
    // The sender stays connected until the last message has been read, so a closing connection
    // cannot disturb the file counts.
    c.await();
  });
  int files = -1;
  std::uint64_t seq = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    sim_frame f;
    kern_return_t status = -1;
    auto s = sim_receive(port, k.other_pid ? ::getpid() : sender.pid(), &f, &status);
    ++seq;
    EXPECT_EQ(status, k.status);
    EXPECT_EQ(s != nullptr, k.surface);
    if (status == KERN_SUCCESS) {
      // Matching numbers show that one receive takes exactly one message: the two accepted cases
      // come first and carry 1 and 2.
      EXPECT_EQ(f.sequence, seq);
      EXPECT_EQ(f.width, 6u);
    }
    if (s) {
      EXPECT_EQ(s->width(), 6u);
      // The fill colour 0x00FF8000 lies in memory as 00 80 FF 00 (blue, green, red, unused), so
      // byte 1 is green and byte 2 is red.
      EXPECT_EQ(s->pixels()[1], 0x80);
      EXPECT_EQ(s->pixels()[2], 0xFF);
    }
    // A received surface owns a duplicate of the file, so it has to go before the descriptors are
    // counted.
    s.reset();
    // The first message brought the sender's connection; from then on a
    // refused message must leave no file behind.
    if (files < 0) files = open_files();
    EXPECT_EQ(open_files(), files);
  }
  sender.signal();
  EXPECT_EQ(sender.wait(), 0);
  EXPECT_EQ(sim_destroy_port(port), KERN_SUCCESS);
}

TEST_F(Port, AnIdlePortTimesOutAfterASecond) {
  std::uint32_t port = 0;
  ASSERT_EQ(sim_checkin("idle", &port), KERN_SUCCESS);
  sim_frame f;
  kern_return_t status = 0;
  const auto t = Clock::now();
  EXPECT_EQ(sim_receive(port, ::getpid(), &f, &status), nullptr);
  const double waited = ms_since(t);
  EXPECT_EQ(status, MACH_RCV_TIMED_OUT);
  // kReceiveTimeout is 1000 ms; the lower bound shows that the call waited it out, and the upper
  // one that it did not start over.
  EXPECT_GE(waited, 990);
  EXPECT_LT(waited, 1500);
  EXPECT_EQ(sim_destroy_port(port), KERN_SUCCESS);
}

TEST_F(Port, NamesUpTo127BytesRoundTrip) {
  // The longest name allowed. It would not fit into the 108 bytes of a Linux sun_path, but its
  // file name is the 32-digit hash whatever the name's length.
  const std::string name(127, 'n');
  std::uint32_t in = 0;
  std::uint32_t out = 0;
  ASSERT_EQ(sim_checkin(name.c_str(), &in), KERN_SUCCESS);
  ASSERT_EQ(sim_lookup(name.c_str(), &out), KERN_SUCCESS);
  auto path = socket_path(name);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->parent_path(), root_ / "morvalix-sim");
  EXPECT_EQ(path->filename().string().size(), 32u);
  EXPECT_TRUE(fsys::is_socket(*path));

  auto surface = Surface::create(2, 2);
  ASSERT_TRUE(surface);
  ASSERT_EQ(sim_send(out, surface->get(), frame_of(**surface, 5)), KERN_SUCCESS);
  sim_frame f;
  kern_return_t status = -1;
  // One thread can play both ends because the sent message waits in the socket's queue.
  auto got = sim_receive(in, ::getpid(), &f, &status);
  EXPECT_EQ(status, KERN_SUCCESS);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->id(), (*surface)->id());
  EXPECT_EQ(f.sequence, 5u);
  // frame_of did not set this; sending with a surface did.
  EXPECT_EQ(f.has_surface, 1u);

  const std::string too_long(128, 'n');
  // The refused calls get the variables of the live ports, and the steps below still use those
  // ports, so a failure must leave the numbers as they were.
  EXPECT_EQ(sim_checkin(too_long.c_str(), &in), KERN_INVALID_ARGUMENT);
  EXPECT_EQ(sim_lookup("", &out), KERN_INVALID_ARGUMENT);
  EXPECT_EQ(sim_release_port(out), KERN_SUCCESS);
  // A receive port is refused here and must stay intact: its file is still there on the next line
  // and goes only with sim_destroy_port.
  EXPECT_EQ(sim_release_port(in), KERN_INVALID_RIGHT);
  EXPECT_TRUE(fsys::exists(*path));
  EXPECT_EQ(sim_destroy_port(in), KERN_SUCCESS);
  EXPECT_FALSE(fsys::exists(*path));
  EXPECT_EQ(sim_destroy_port(in), KERN_INVALID_NAME);
}

TEST_F(Port, TheFolderIsMadePrivate) {
  std::uint32_t port = 0;
  ASSERT_EQ(sim_checkin("made", &port), KERN_SUCCESS);
  struct stat st {};
  // lstat looks at the entry itself, so a link would not pass for the folder it points to.
  ASSERT_EQ(::lstat((root_ / "morvalix-sim").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  sim_destroy_port(port);
}

TEST_F(Port, AFolderOthersCouldUseIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const fsys::path&)> make;
  };
  // Modes are set by chmod because the umask would trim those given to mkdir. The link's target is
  // itself 0700, so the link alone is the reason for that refusal.
  const Case cases[] = {
      {"mode 0755", [](const fsys::path& d) { ::mkdir(d.c_str(), 0700), ::chmod(d.c_str(), 0755); }},
      {"mode 0710", [](const fsys::path& d) { ::mkdir(d.c_str(), 0700), ::chmod(d.c_str(), 0710); }},
      {"a link to a private folder",
       [](const fsys::path& d) {
         ::mkdir((d.string() + "-real").c_str(), 0700);
         ::symlink((d.string() + "-real").c_str(), d.c_str());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fsys::path dir = root_ / "morvalix-sim";
    std::error_code ec;
    // Clears the folder of the case before, as mkdir would fail on it.
    fsys::remove_all(dir, ec);
    c.make(dir);
    std::uint32_t port = 0;
    EXPECT_EQ(sim_checkin("refused", &port), BOOTSTRAP_NOT_PRIVILEGED);
    EXPECT_EQ(sim_lookup("refused", &port), BOOTSTRAP_NOT_PRIVILEGED);
    auto folder = socket_folder();
    ASSERT_FALSE(folder);
    EXPECT_TRUE(folder.error().is(ErrUnsafeFolder));
  }
}

TEST_F(Port, AFolderOwnedByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  const fsys::path dir = root_ / "morvalix-sim";
  // The mode is 0700 as required, which leaves the owner as the only reason to refuse.
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  std::uint32_t port = 0;
  EXPECT_EQ(sim_checkin("theirs", &port), BOOTSTRAP_NOT_PRIVILEGED);
  EXPECT_EQ(sim_lookup("theirs", &port), BOOTSTRAP_NOT_PRIVILEGED);
}

TEST_F(Port, ALiveNameStaysItsOwnersAndADeadOnesFileIsReplaced) {
  std::uint32_t live = 0;
  ASSERT_EQ(sim_checkin("live", &live), KERN_SUCCESS);
  std::uint32_t second = 0;
  EXPECT_EQ(sim_checkin("live", &second), BOOTSTRAP_SERVICE_ACTIVE);
  // The first owner still receives: the refused attempt took nothing from it.
  std::uint32_t to = 0;
  ASSERT_EQ(sim_lookup("live", &to), KERN_SUCCESS);
  auto surface = Surface::create(2, 2);
  ASSERT_TRUE(surface);
  ASSERT_EQ(sim_send(to, nullptr, frame_of(**surface, 1)), KERN_SUCCESS);
  sim_frame f;
  kern_return_t status = -1;
  sim_receive(live, ::getpid(), &f, &status);
  EXPECT_EQ(status, KERN_SUCCESS);
  sim_release_port(to);
  sim_destroy_port(live);

  // A desktop that died leaves its socket file behind.
  Child dead([](Child& c) {
    // The child ends without sim_destroy_port: the kernel closes its socket, but the bound file
    // stays in the folder.
    std::uint32_t port = 0;
    if (sim_checkin("leftover", &port) != KERN_SUCCESS) c.fail();
  });
  // The child must be gone before the name is taken again; while its socket listened, the check-in
  // would give BOOTSTRAP_SERVICE_ACTIVE.
  ASSERT_EQ(dead.wait(), 0);
  auto path = socket_path("leftover");
  ASSERT_TRUE(path);
  ASSERT_TRUE(fsys::exists(*path));
  std::uint32_t reborn = 0;
  EXPECT_EQ(sim_checkin("leftover", &reborn), KERN_SUCCESS);
  EXPECT_EQ(sim_lookup("leftover", &to), KERN_SUCCESS);
  sim_release_port(to);
  sim_destroy_port(reborn);
}

}  // namespace
}  // namespace morvalix::simframe
