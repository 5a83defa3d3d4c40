/*
 * Runs the receiver against forked processes that send over real sockets, so peer pids, passed
 * files and link ends come from the kernel. A child's Sender posts one message and blocks until
 * the test signals; the test reads one outcome, then signals, which keeps both in step and the
 * outcome lists in a fixed order. Children report trouble by exit status, because a gtest failure
 * recorded in a forked child never reaches the test. The fixture opens the port before the fork,
 * and the Receiver is made after it, since it needs the helper's pid.
 */
#include "apps/desktop/src/sim_view/transport/receiver.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "apps/desktop/src/sim_view/transport/test_child.h"
#include "common/simframe/port.h"

namespace morvalix::desktop::sim_view::transport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using simframe::sim_frame;
using test::Child;

// The fixture opens this name and Sender looks it up, so both sides must share the constant.
constexpr char kName[] = "dev.morvalix.desktop.simview.1.1";

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::string describe(const Outcome& o) {
  if (const auto* f = std::get_if<Frame>(&o)) {
    return fmt::format("Frame {}{}", f->info.sequence, f->surface ? " surface" : "");
  }
  if (std::holds_alternative<Idle>(o)) return "Idle";
  if (std::holds_alternative<Lost>(o)) return "Lost";
  // The other three alternatives are ruled out by now, so this std::get finds a Rejected.
  return fmt::format("Rejected={}", protocol::name(std::get<protocol::Rejected>(o)));
}

// The next outcome that is not Idle, waiting up to 5 s for a slow child.
Outcome next(Receiver& r) {
  // Past the deadline the Idle itself is returned, so a stuck child shows as a failed comparison
  // instead of a hanging test.
  const auto deadline = Clock::now() + 5s;
  for (;;) {
    Outcome o = r.receive();
    if (!std::holds_alternative<Idle>(o) || Clock::now() > deadline) return o;
  }
}

// The child side of a helper stand-in: its link to the view, and its
// messages, each sent once the test has taken the one before.
class Sender {
 public:
  // Runs in the child, where each failing step has its own exit code: 90 lookup, 91 surface, 92
  // send, 93 raw send, 94 no signal from the test. The test sees the code in wait().
  explicit Sender(Child& c) : child_(c) {
    if (simframe::sim_lookup(kName, &port_) != simframe::KERN_SUCCESS) c.fail(90);
  }
  // Ends this link. Tests that need that at a set moment hold the Sender in a unique_ptr and reset
  // it.
  ~Sender() { simframe::sim_release_port(port_); }

  std::shared_ptr<simframe::Surface> surface(std::uint32_t width = 64, std::uint32_t height = 48) {
    auto s = simframe::Surface::create(width, height);
    if (!s) child_.fail(91);
    return *s;
  }
  // Describes `s` truthfully; tests then change single fields of the result to get a message
  // refused for that field.
  sim_frame frame_of(const simframe::Surface& s, std::uint64_t sequence) {
    sim_frame f;
    f.sequence = sequence;
    f.media_time = simframe::media_time();
    f.width = s.width();
    f.height = s.height();
    f.orientation = 1;
    f.surface_id = s.id();
    return f;
  }
  // One frame through the helper's own sending call, then a wait for the test.
  void send(const simframe::Surface* s, const sim_frame& f) {
    post(s, f);
    step();
  }
  // Does not wait, so a caller can do more before the test reads; the matching step() must still
  // follow.
  void post(const simframe::Surface* s, const sim_frame& f) {
    if (simframe::sim_send(port_, s, f) != simframe::KERN_SUCCESS) child_.fail(92);
  }
  // Any bytes and files, for messages the helper would never send.
  void raw(const void* bytes, std::size_t length, const std::vector<int>& files) {
    iovec io{const_cast<void*>(bytes), length};
    // CMSG_SPACE counts the padding after the data, CMSG_LEN below does not. On 64-bit Linux one
    // file needs 24 bytes of buffer but has a cmsg_len of 20.
    std::vector<char> control(CMSG_SPACE(sizeof(int) * files.size()));
    msghdr h{};
    h.msg_iov = &io;
    h.msg_iovlen = 1;
    // Without files the control fields stay null, so the message carries no control data at all.
    if (!files.empty()) {
      h.msg_control = control.data();
      h.msg_controllen = control.size();
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * files.size());
      std::memcpy(CMSG_DATA(c), files.data(), sizeof(int) * files.size());
    }
    // The port number is the socket's descriptor. An empty message must return 0 and so passes the
    // same comparison; MSG_NOSIGNAL turns a closed link into exit code 93 instead of a SIGPIPE.
    if (::sendmsg(static_cast<int>(port_), &h, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) child_.fail(93);
    step();
  }
  void raw(const simframe::SurfaceFrame& m, const std::vector<int>& files) { raw(&m, sizeof m, files); }
  void step() {
    if (!child_.await()) child_.fail(94);
  }
  int fd() const { return static_cast<int>(port_); }

 private:
  Child& child_;
  std::uint32_t port_ = 0;
};

// Holds the open port for each test; the receivers share ownership of it, so it outlives a reset
// here while one of them exists.
class SimViewReceiver : public test::RuntimeFolder {
 protected:
  void SetUp() override {
    // Must come first: it points XDG_RUNTIME_DIR at the test's own folder before the port is
    // opened.
    RuntimeFolder::SetUp();
    auto port = ReceivePort::open(kName);
    ASSERT_TRUE(port);
    port_ = *port;
  }
  // The outcomes of `count` messages of `helper`, which sends one each time
  // the test lets it.
  std::vector<std::string> take(Receiver& r, Child& helper, int count) {
    std::vector<std::string> got;
    for (int i = 0; i < count; ++i) {
      // The signal comes after the outcome is read, so the child's next message cannot be sent
      // before this one is taken.
      got.push_back(describe(next(r)));
      helper.signal();
    }
    return got;
  }
  std::shared_ptr<ReceivePort> port_;
};

using Names = std::vector<std::string>;

TEST_F(SimViewReceiver, TheFirstFrameMustBringASurface) {
  // Three messages: a plain frame with nothing to continue, a surface, and a plain frame that
  // continues it.
  Child helper([](Child& c) {
    Sender s(c);
    auto surface = s.surface();
    s.send(nullptr, s.frame_of(*surface, 1));
    s.send(surface.get(), s.frame_of(*surface, 2));
    s.send(nullptr, s.frame_of(*surface, 3));
    return 0;
  });
  Receiver r(port_, helper.pid());
  EXPECT_EQ(take(r, helper, 1), Names{"Rejected=Metadata"});
  EXPECT_FALSE(r.last());
  // Read with next() rather than take(), because the surface itself is checked below and not just
  // its description.
  Outcome o = next(r);
  helper.signal();
  ASSERT_EQ(describe(o), "Frame 2 surface");
  const Frame& f = std::get<Frame>(o);
  EXPECT_EQ(f.surface->width(), 64u);
  EXPECT_EQ(f.surface->height(), 48u);
  EXPECT_EQ(f.surface->id(), f.info.surface_id);
  EXPECT_EQ(f.info.has_surface, 1u);
  EXPECT_EQ(r.last(), f.info);
  EXPECT_EQ(take(r, helper, 1), Names{"Frame 3"});
  EXPECT_EQ(helper.wait(), 0);
}

TEST_F(SimViewReceiver, FramesMustContinueTheirSurface) {
  Child helper([](Child& c) {
    Sender s(c);
    auto one = s.surface();
    s.send(one.get(), s.frame_of(*one, 10));
    // Refused although 11 is higher than 10: a message with a surface must bring another id.
    s.send(one.get(), s.frame_of(*one, 11));  // the same surface again
    s.send(nullptr, s.frame_of(*one, 10));    // sequence equal
    s.send(nullptr, s.frame_of(*one, 9));     // sequence lower
    sim_frame f = s.frame_of(*one, 12);
    f.width += 1;
    s.send(nullptr, f);
    // Sequence 12 is used again after each refusal. That the last one is accepted shows that
    // refused frames do not move the sequence on.
    f = s.frame_of(*one, 12);
    f.height -= 1;
    s.send(nullptr, f);
    f = s.frame_of(*one, 12);
    f.surface_id += 100;
    s.send(nullptr, f);
    f = s.frame_of(*one, 12);
    f.orientation = 3;  // a rotation is a plain frame
    s.send(nullptr, f);
    // A new surface needs no higher sequence.
    auto two = s.surface(48, 64);
    // 5 is accepted after 12, and from here 5 is the number to beat, so 6 passes below.
    s.send(two.get(), s.frame_of(*two, 5));
    s.send(nullptr, s.frame_of(*one, 13));  // the old surface is over
    s.send(nullptr, s.frame_of(*two, 6));
    return 0;
  });
  Receiver r(port_, helper.pid());
  EXPECT_EQ(take(r, helper, 11), (Names{"Frame 10 surface", "Rejected=Metadata", "Rejected=Metadata",
                                        "Rejected=Metadata", "Rejected=Metadata", "Rejected=Metadata",
                                        "Rejected=Metadata", "Frame 12", "Frame 5 surface", "Rejected=Metadata",
                                        "Frame 6"}));
  // The last accepted frame belongs to the second surface, 48 wide, not to the first, 64 wide.
  EXPECT_EQ(r.last()->width, 48u);
  EXPECT_EQ(helper.wait(), 0);
}

TEST_F(SimViewReceiver, TheSameSurfaceTwiceHasItsFileClosed) {
  Child helper([](Child& c) {
    Sender s(c);
    auto one = s.surface();
    s.send(one.get(), s.frame_of(*one, 1));
    s.send(one.get(), s.frame_of(*one, 2));
    s.send(nullptr, s.frame_of(*one, 3));
    return 0;
  });
  Receiver r(port_, helper.pid());
  Outcome first = next(r);
  ASSERT_EQ(describe(first), "Frame 1 surface");
  // Counted before the signal, while the child is still held. `first` stays alive to the end, so
  // its mapping's file is in both counts and a file left open by the refused message would show as
  // one more.
  const int files = test::open_files();
  helper.signal();
  EXPECT_EQ(take(r, helper, 2), (Names{"Rejected=Metadata", "Frame 3"}));
  EXPECT_EQ(test::open_files(), files);
  EXPECT_EQ(helper.wait(), 0);
}

TEST_F(SimViewReceiver, MediaTimesMustBeFiniteAndNotNegative) {
  Child helper([](Child& c) {
    Sender s(c);
    auto one = s.surface();
    // NaN fails every ordered comparison, so it needs a case of its own. -0.0 equals zero and is
    // accepted, with the sequence and surface the four refused messages already used.
    for (double t : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity(), -1.0, -0.0}) {
      sim_frame f = s.frame_of(*one, 1);
      f.media_time = t;
      s.send(one.get(), f);
    }
    return 0;
  });
  Receiver r(port_, helper.pid());
  EXPECT_EQ(take(r, helper, 5), (Names{"Rejected=Metadata", "Rejected=Metadata", "Rejected=Metadata",
                                       "Rejected=Metadata", "Frame 1 surface"}));
  EXPECT_EQ(helper.wait(), 0);
}

TEST_F(SimViewReceiver, MessagesTheHelperWouldNeverSendAreRefusedWithTheirFiles) {
  // Taken before the child exists, so the closing count at the end also covers the child's socket
  // pair and the receiver's link.
  const int files = test::open_files();
  {
    Child helper([](Child& c) {
      Sender s(c);
      auto one = s.surface();
      const sim_frame f = s.frame_of(*one, 1);
      const std::vector<int> file{one->fd()};
      // The header announces a surface and a file comes along, but the frame's own flag denies it.
      // `plain_with` below is the reverse case.
      simframe::SurfaceFrame complex_without = simframe::make_frame(1, true, f);
      complex_without.frame.has_surface = 0;
      s.raw(complex_without, file);
      simframe::SurfaceFrame plain_with = simframe::make_frame(1, false, f);
      plain_with.frame.has_surface = 1;
      s.raw(plain_with, {});
      s.raw(simframe::make_frame(1, false, f), file);                   // a plain frame with a file
      s.raw(simframe::make_frame(1, true, f), {one->fd(), one->fd()});  // a surface and a file more
      // Twelve copies of one descriptor: the limit is on the number of files, not on different
      // ones. This is the one refused as Trailer.
      std::vector<int> many(12, one->fd());
      s.raw(simframe::make_frame(1, true, f), many);  // more files than a message has room for
      const auto bytes = simframe::bytes(simframe::make_frame(1, true, f));
      // Too short, too long and empty all count as Size, each with a file that must still be
      // closed.
      s.raw(bytes.data(), 87, file);
      std::vector<std::byte> longer(bytes.begin(), bytes.end());
      longer.resize(200);
      s.raw(longer.data(), longer.size(), file);
      s.raw(bytes.data(), 0, file);  // an empty message is no end of the link
      simframe::SurfaceFrame version = simframe::make_frame(1, true, f);
      version.version = 2;
      s.raw(version, file);
      simframe::SurfaceFrame id = simframe::make_frame(1, true, f);
      id.id = 0x544430;
      s.raw(id, file);
      // Sent over the same link with sequence 1, so it shows that ten refusals neither closed the
      // link nor left any state.
      s.send(one.get(), f);
      return 0;
    });
    Receiver r(port_, helper.pid());
    EXPECT_EQ(take(r, helper, 11),
              (Names{"Rejected=Descriptor", "Rejected=Descriptor", "Rejected=Descriptor", "Rejected=Descriptor",
                     "Rejected=Trailer", "Rejected=Size", "Rejected=Size", "Rejected=Size", "Rejected=Version",
                     "Rejected=MessageId", "Frame 1 surface"}));
    EXPECT_EQ(helper.wait(), 0);
    // The helper has gone, and with it the view.
    EXPECT_EQ(describe(next(r)), "Lost");
  }
  // The receiver and the child are gone here, so a file kept from any refused message would raise
  // the count.
  EXPECT_EQ(test::open_files(), files);
}

TEST_F(SimViewReceiver, OnlyTheHelperIsHeard) {
  Child helper([](Child& c) {
    // Waits before connecting, so the other process's messages are the only ones until the test
    // releases it.
    c.await();  // until the other process is done
    Sender s(c);
    auto one = s.surface();
    s.send(one.get(), s.frame_of(*one, 1));
    s.send(nullptr, s.frame_of(*one, 3));
    return 0;
  });
  Child other([](Child& c) {
    Sender s(c);
    auto mine = s.surface();
    s.send(mine.get(), s.frame_of(*mine, 1));
    s.send(nullptr, s.frame_of(*mine, 2));
    return 0;
  });
  // Both children's sockets are in this count and in the last one. The receiver still exists at
  // the end, so equality also shows that Lost closed its links.
  const int files = test::open_files();
  Receiver r(port_, helper.pid());
  // The messages are as well formed as the helper's; only the sending process differs.
  EXPECT_EQ(take(r, other, 2), (Names{"Rejected=Pid", "Rejected=Pid"}));
  EXPECT_FALSE(r.last());
  EXPECT_EQ(other.wait(), 0);
  helper.signal();
  // Sequence 3 after 1 is fine: it must be higher, not the next one.
  EXPECT_EQ(take(r, helper, 2), (Names{"Frame 1 surface", "Frame 3"}));
  EXPECT_EQ(helper.wait(), 0);
  EXPECT_EQ(describe(next(r)), "Lost");
  EXPECT_EQ(test::open_files(), files);
}

TEST_F(SimViewReceiver, WithoutAHelperEveryMessageIsRefusedAndTheFirstWaitEndsTheView) {
  Child sender([](Child& c) {
    Sender s(c);
    auto one = s.surface();
    s.send(one.get(), s.frame_of(*one, 1));
    s.send(nullptr, s.frame_of(*one, 2));
    // Keeps the process and its link alive, so the Lost below comes from having no helper and not
    // from a link that ended.
    c.await();
    return 0;
  });
  Receiver r(port_, 0);
  // With pid 0 a wait that brings nothing gives Lost instead of Idle, so both messages have to be
  // read before the first such wait.
  EXPECT_EQ(take(r, sender, 2), (Names{"Rejected=Pid", "Rejected=Pid"}));
  const auto t = Clock::now();
  EXPECT_EQ(describe(r.receive()), "Lost");
  EXPECT_LT(ms_since(t), 1000);
  EXPECT_EQ(describe(r.receive()), "Lost");
  sender.signal();
  EXPECT_EQ(sender.wait(), 0);
}

TEST_F(SimViewReceiver, ASurfaceThatDoesNotMatchItsFrameEndsTheView) {
  // Each case passes the message checks and fails only when the file is imported, which ends the
  // view instead of giving Rejected.
  struct Case {
    std::string name;
    std::function<void(Sender&)> send;
  };
  const std::vector<Case> cases = {
      {"wider than said",
       [](Sender& s) {
         auto one = s.surface(64, 48);
         sim_frame f = s.frame_of(*one, 1);
         // The file holds a surface 64 wide while the frame says 63.
         f.width = 63;
         s.send(one.get(), f);
       }},
      {"another id",
       [](Sender& s) {
         auto one = s.surface(64, 48);
         sim_frame f = s.frame_of(*one, 1);
         f.surface_id += 1;
         s.send(one.get(), f);
       }},
      {"no surface at all",
       [](Sender& s) {
         // A pipe is a valid descriptor but holds no surface to map.
         int p[2];
         if (::pipe(p) != 0) return;
         auto one = s.surface(64, 48);
         s.raw(simframe::make_frame(1, true, s.frame_of(*one, 1)), {p[0]});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh folder and port. This undoes the SetUp before it, and gtest's own
    // TearDown pairs with the last one.
    TearDown();
    SetUp();
    const int files = test::open_files();
    {
      Child helper([&](Child& ch) {
        Sender s(ch);
        c.send(s);
        return 0;
      });
      Receiver r(port_, helper.pid());
      EXPECT_EQ(take(r, helper, 1), Names{"Lost"});
      EXPECT_EQ(describe(r.receive()), "Lost");
      EXPECT_EQ(helper.wait(), 0);
    }
    // The receiver shares the port, so the socket closes here only because the block above has
    // already destroyed `r`.
    port_.reset();
    EXPECT_EQ(test::open_files(), files - 1) << "the port, opened before the count, is gone";
  }
}

TEST_F(SimViewReceiver, IdleWhileTheHelperLivesAndLostOnceItIsGone) {
  Child helper([](Child& c) {
    Sender s(c);  // connected, silent
    c.await();
    return 0;
  });
  Receiver r(port_, helper.pid());
  for (int i = 0; i < 3; ++i) {
    const auto t = Clock::now();
    EXPECT_EQ(describe(r.receive()), "Idle");
    // Slightly under the 100 ms wait to allow for timer rounding; the upper bound is wide for a
    // loaded machine.
    EXPECT_GE(ms_since(t), 95);
    EXPECT_LT(ms_since(t), 1000);
  }
  // Also reaps the child: an unreaped one would still answer kill(pid, 0) and count as existing.
  helper.kill();
  const auto t = Clock::now();
  EXPECT_EQ(describe(r.receive()), "Lost");
  // No surface came, so the link's end alone does not end the view. One idle wait of 100 ms may
  // pass before the missing process is noticed.
  EXPECT_LT(ms_since(t), 200);
}

TEST_F(SimViewReceiver, AHelperTheDesktopMayNotSignalStillExists) {
  EXPECT_FALSE(process_gone(::getpid()));
  EXPECT_FALSE(process_gone(1));
  pid_t reaped = 0;
  {
    // The pid is free only once wait() has reaped the child, so the check comes after this block.
    Child gone([](Child&) { return 0; });
    reaped = gone.pid();
    gone.wait();
  }
  EXPECT_TRUE(process_gone(reaped));

  // pid 1 is root's: a receiver of another user may not signal it (EPERM).
  auto idle_beside_init = [] {
    // Returns 0 when all is well, 1 for an outcome other than Idle, 2 without a folder, 3 without
    // a port, 4 when signalling pid 1 did not fail with EPERM. It makes its own folder because
    // mkdtemp gives access to the owner alone, and the user may have changed.
    char tmpl[] = "/tmp/morvalix-simview-user-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 2;
    ::setenv("XDG_RUNTIME_DIR", tmpl, 1);
    const bool eperm = ::kill(1, 0) != 0 && errno == EPERM;
    int code = 0;
    {
      // The block ends the receiver and the port before their folder is removed.
      auto port = ReceivePort::open(kName);
      if (!port) return 3;
      Receiver r(*port, 1);
      if (!std::holds_alternative<Idle>(r.receive())) code = 1;
    }
    std::filesystem::remove_all(tmpl);
    // A wrong outcome keeps its code 1; 4 is given only when the receiver did right but EPERM was
    // not what it met.
    if (!eperm) code = code != 0 ? code : 4;
    return code;
  };
  // Root may signal pid 1, so the check runs in a child that gives up root, leaving the test
  // process as it was.
  if (::geteuid() == 0) {
    Child user([&](Child&) {
      // The group goes first: after setuid the process would no longer be allowed to change it.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 5;
      return idle_beside_init();
    });
    EXPECT_EQ(user.wait(), 0);
  } else {
    EXPECT_EQ(idle_beside_init(), 0);
  }
}

TEST_F(SimViewReceiver, TheHelperClosingItsLinkAfterAFrameEndsTheView) {
  Child helper([](Child& c) {
    // Held by pointer so that the link can be closed while the process lives on.
    auto s = std::make_unique<Sender>(c);
    auto one = s->surface();
    s->send(nullptr, s->frame_of(*one, 1));  // before any surface: a link's end means nothing yet
    s.reset();
    s = std::make_unique<Sender>(c);
    s->send(one.get(), s->frame_of(*one, 2));
    s->send(nullptr, s->frame_of(*one, 3));
    s.reset();
    c.await();  // alive, without a link
    return 0;
  });
  Receiver r(port_, helper.pid());
  // The first link's end passes unnoticed between the first two outcomes, since no surface had
  // come yet.
  EXPECT_EQ(take(r, helper, 3), (Names{"Rejected=Metadata", "Frame 2 surface", "Frame 3"}));
  const auto t = Clock::now();
  EXPECT_EQ(describe(r.receive()), "Lost");
  // Less than an idle wait. The helper is still alive, so only its closed link can explain the
  // Lost.
  EXPECT_LT(ms_since(t), 95) << "the link's end, not an idle wait";
  helper.signal();
  EXPECT_EQ(helper.wait(), 0);
}

TEST_F(SimViewReceiver, AHelperThatSharesAgainKeepsTheView) {
  Child helper([](Child& c) {
    auto old = std::make_unique<Sender>(c);
    auto one = old->surface();
    old->send(one.get(), old->frame_of(*one, 1));
    // As the helper shares again: the new link first, then the old one goes.
    auto fresh = std::make_unique<Sender>(c);
    old.reset();
    auto two = fresh->surface();
    // post() and step() are apart so that the signal to the test goes out with the message already
    // queued.
    fresh->post(two.get(), fresh->frame_of(*two, 1));
    c.signal();  // all of it done before the test looks
    fresh->step();
    fresh->send(nullptr, fresh->frame_of(*two, 2));
    return 0;
  });
  Receiver r(port_, helper.pid());
  EXPECT_EQ(take(r, helper, 1), Names{"Frame 1 surface"});
  // From here a new connection, a closed old link and a message are all pending. The receiver must
  // not take the old link for the helper's last one.
  ASSERT_TRUE(helper.await());
  // Sequence 1 comes twice, which is allowed because the second brings a new surface.
  EXPECT_EQ(take(r, helper, 2), (Names{"Frame 1 surface", "Frame 2"}));
  EXPECT_EQ(helper.wait(), 0);
  EXPECT_EQ(describe(next(r)), "Lost");
}

// Whether a link of this child has been closed by the receiver.
bool closed_by_peer(int fd) {
  // A zero timeout only looks. An open, silent link reports nothing; POLLHUP is reported without
  // being asked for.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
}

TEST_F(SimViewReceiver, ManyLinksCloseTheOldestFirstButNotTheHelpers) {
  Child helper([](Child& c) {
    Sender s(c);
    auto one = s.surface();
    s.send(one.get(), s.frame_of(*one, 1));
    c.await();  // until the other process is done
    s.send(nullptr, s.frame_of(*one, 2));
    return 0;
  });
  Receiver r(port_, helper.pid());
  EXPECT_EQ(take(r, helper, 1), Names{"Frame 1 surface"});

  // Another process opens nine links, in two goes that the receiver
  // accepts in turn: with the helper's, ten.
  Child other([](Child& c) {
    // The first go brings five links, six with the helper's. The second brings four more, ten in
    // all, which is two over kMaxLinks, so links 0 and 1 have to go.
    std::vector<std::unique_ptr<Sender>> links;
    for (int i = 0; i < 9; ++i) {
      links.push_back(std::make_unique<Sender>(c));
      if (i == 4) {
        c.signal();
        c.await();
      }
    }
    c.signal();
    c.await();
    int code = 0;
    for (int i = 0; i < 9; ++i) {
      const bool closed = closed_by_peer(links[i]->fd());
      // Expected closed are links 0 and 1. If link 2 were closed too, bit 2 would be set and the
      // status would be 4.
      if (closed != (i < 2)) code |= 1 << i;
    }
    return code;
  });
  for (int go = 0; go < 2; ++go) {
    ASSERT_TRUE(other.await());
    // One receive() accepts everything that waits and, as no message follows, ends Idle, even when
    // it closed links on the way.
    EXPECT_EQ(describe(r.receive()), "Idle");
    other.signal();
  }
  EXPECT_EQ(other.wait(), 0) << "bit i set: link i of the other process closed when it should not be, or open";
  helper.signal();
  // The helper's link is the oldest of all, so this frame arriving shows that it was passed over.
  EXPECT_EQ(take(r, helper, 1), Names{"Frame 2"});
  EXPECT_EQ(helper.wait(), 0);
}

TEST_F(SimViewReceiver, NineLinksOfTheHelperCloseItsOldest) {
  Child helper([](Child& c) {
    std::vector<std::unique_ptr<Sender>> links;
    for (int i = 0; i < 9; ++i) {
      links.push_back(std::make_unique<Sender>(c));
      if (i == 4) {
        c.signal();
        c.await();
      }
    }
    c.signal();
    c.await();
    int code = 0;
    for (int i = 0; i < 9; ++i) {
      // Nine links are one over the limit. All belong to the helper, so the oldest, link 0, goes.
      if (closed_by_peer(links[i]->fd()) != (i == 0)) code |= 1 << i;
    }
    return code;
  });
  Receiver r(port_, helper.pid());
  for (int go = 0; go < 2; ++go) {
    ASSERT_TRUE(helper.await());
    // Idle although a helper's link was closed in the second go: others remain and no surface has
    // come.
    EXPECT_EQ(describe(r.receive()), "Idle");
    helper.signal();
  }
  EXPECT_EQ(helper.wait(), 0) << "bit i set: link i closed when it should not be, or open";
}

TEST_F(SimViewReceiver, AThousandFramesLeaveNoFileBehind) {
  constexpr int kFrames = 1000;
  Child helper([](Child& c) {
    Sender s(c);
    auto current = s.surface();
    std::uint64_t sequence = 1;
    s.send(current.get(), s.frame_of(*current, sequence));
    for (int i = 1; i < kFrames; ++i) {
      // Rises for refused messages too, so the next plain frame is still higher than the last
      // accepted one.
      ++sequence;
      if (i % 100 == 0) {
        current = s.surface();
        s.send(current.get(), s.frame_of(*current, sequence));
      } else if (i % 50 == 0) {
        s.send(current.get(), s.frame_of(*current, sequence));  // refused: the same surface again
      } else if (i % 25 == 0) {
        s.raw(simframe::make_frame(1, false, s.frame_of(*current, sequence)), {current->fd()});  // refused
      } else {
        s.send(nullptr, s.frame_of(*current, sequence));
      }
    }
    return 0;
  });
  const int before = test::open_files();
  int frames = 0;
  int surfaces = 0;
  int rejected = 0;
  int during = -1;
  {
    Receiver r(port_, helper.pid());
    // Holds one surface at a time, as a view would; assigning the next drops the one before and
    // its file.
    std::optional<Surface> current;
    for (int i = 0; i < kFrames; ++i) {
      Outcome o = next(r);
      helper.signal();
      if (auto* f = std::get_if<Frame>(&o)) {
        ++frames;
        if (f->surface) {
          ++surfaces;
          current = std::move(f->surface);
        }
      } else if (std::holds_alternative<protocol::Rejected>(o)) {
        ++rejected;
      } else {
        ADD_FAILURE() << i << ": " << describe(o);
        break;
      }
      // By now the link and the first surface are open and no other surface has come, so this is
      // the level the count must return to.
      if (i == 10) during = test::open_files();
    }
    EXPECT_EQ(test::open_files(), during) << "the link and one surface, as after the first frames";
    EXPECT_EQ(helper.wait(), 0);
    EXPECT_EQ(describe(next(r)), "Lost");
  }
  // Surfaces come at 0, 100, ... 900, which is 10. Refused are 50, 150, ... 950 (10) and 25, 75,
  // ... 975 (20), which is 30 and leaves 970 of 1000.
  EXPECT_EQ(frames, 970);
  EXPECT_EQ(surfaces, 10);
  EXPECT_EQ(rejected, 30);
  EXPECT_EQ(test::open_files(), before);
}

TEST_F(SimViewReceiver, ClosingThePortWakesAReceiveAndCutsTheHelperOff) {
  Child helper([](Child& c) {
    Sender s(c);
    auto one = s.surface();
    s.send(one.get(), s.frame_of(*one, 1));
    // The test closes the port now; the next frame cannot go through.
    c.await();
    sim_frame f = s.frame_of(*one, 2);
    return simframe::sim_send(static_cast<std::uint32_t>(s.fd()), nullptr, f) == simframe::MACH_SEND_INVALID_DEST ? 0
                                                                                                                  : 1;
  });
  Receiver r(port_, helper.pid());
  EXPECT_EQ(take(r, helper, 1), Names{"Frame 1 surface"});
  // Written by the thread and read only after join(), so neither needs a lock.
  std::optional<Outcome> o;
  Clock::time_point ended;
  std::thread receiving([&] {
    o = r.receive();
    ended = Clock::now();
  });
  // Gives the thread time to be inside its wait. An unwoken wait would then end about 70 ms after
  // the close, which the limit of 60 below tells apart.
  std::this_thread::sleep_for(30ms);
  const auto closed = Clock::now();
  port_->close();
  receiving.join();
  ASSERT_TRUE(o);
  EXPECT_EQ(describe(*o), "Lost");
  const double woken_after = std::chrono::duration<double, std::milli>(ended - closed).count();
  EXPECT_LT(woken_after, 60) << "woken, not timed out";
  helper.signal();
  EXPECT_EQ(helper.wait(), 0);
  EXPECT_EQ(describe(r.receive()), "Lost");
}

}  // namespace
}  // namespace morvalix::desktop::sim_view::transport
