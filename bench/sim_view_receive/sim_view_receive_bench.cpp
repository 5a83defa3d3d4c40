// Plain frames through the view's receiver (the receive, its checks and the
// continuity with the frame before), against the floor: a bare recvmsg of
// the same 88 bytes with the kernel's credentials on a socket pair, nothing
// checked. Both loops send each frame with the helper's own sim_send and
// receive it in the same thread, so neither measures a scheduler's hand-off
// and the sending costs the same in both. The receiver should keep at least
// 0.7 of the floor's rate.
// Times are nanoseconds per frame (the default unit); the ratio line
// compares the best repetition of each.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "apps/desktop/src/sim_view/transport/receiver.h"
#include "bench/common/best_reporter.h"
#include "common/simframe/port.h"

namespace {

using namespace morvalix::simframe;
namespace transport = morvalix::desktop::sim_view::transport;

constexpr std::uint32_t kWidth = 1170;
constexpr std::uint32_t kHeight = 2532;

sim_frame first_frame(const Surface& s) {
  sim_frame f;
  f.sequence = 1;
  f.width = s.width();
  f.height = s.height();
  f.orientation = 1;
  f.surface_id = s.id();
  return f;
}

void BM_BareRecvmsg(benchmark::State& state) {
  int sv[2];
  const int on = 1;
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0 ||
      ::setsockopt(sv[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  auto surface = Surface::create(kWidth, kHeight);
  if (!surface) {
    state.SkipWithError("surface");
    return;
  }
  sim_frame f = first_frame(**surface);
  std::array<std::byte, 96> in;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(ucred))> control;
  for (auto _ : state) {
    ++f.sequence;
    f.media_time = media_time();
    iovec io{in.data(), in.size()};
    msghdr h{};
    h.msg_iov = &io;
    h.msg_iovlen = 1;
    h.msg_control = control.data();
    h.msg_controllen = control.size();
    if (sim_send(static_cast<std::uint32_t>(sv[0]), nullptr, f) != KERN_SUCCESS ||
        ::recvmsg(sv[1], &h, MSG_DONTWAIT) != static_cast<ssize_t>(kFrameSize) || h.msg_controllen == 0) {
      state.SkipWithError("send or receive");
      break;
    }
    benchmark::DoNotOptimize(in);
    benchmark::DoNotOptimize(control);
  }
  ::close(sv[0]);
  ::close(sv[1]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareRecvmsg)->Repetitions(12)->MinTime(0.2);

void BM_Receiver(benchmark::State& state) {
  auto surface = Surface::create(kWidth, kHeight);
  auto port = transport::ReceivePort::open("bench.simview.1.1");
  std::uint32_t out = 0;
  if (!surface || !port || sim_lookup("bench.simview.1.1", &out) != KERN_SUCCESS) {
    state.SkipWithError("set up");
    return;
  }
  transport::Receiver receiver(*port, ::getpid());
  sim_frame f = first_frame(**surface);
  f.media_time = media_time();
  std::optional<transport::Surface> current;
  if (sim_send(out, surface->get(), f) == KERN_SUCCESS) {
    auto o = receiver.receive();
    if (auto* frame = std::get_if<transport::Frame>(&o)) current = std::move(frame->surface);
  }
  if (!current) {
    state.SkipWithError("first frame");
    return;
  }
  for (auto _ : state) {
    ++f.sequence;
    f.media_time = media_time();
    if (sim_send(out, nullptr, f) != KERN_SUCCESS) {
      state.SkipWithError("send");
      break;
    }
    auto o = receiver.receive();
    if (!std::holds_alternative<transport::Frame>(o)) {
      state.SkipWithError("receive");
      break;
    }
    benchmark::DoNotOptimize(o);
  }
  sim_release_port(out);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Receiver)->Repetitions(12)->MinTime(0.2);

}  // namespace

int main(int argc, char** argv) {
  const morvalix::bench::RuntimeDir root("/tmp/morvalix-sim-view-bench-XXXXXX");
  if (!root.made()) return 1;
  morvalix::bench::initialize_interleaved(argc, argv);
  morvalix::bench::BestReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double bare = reporter.best["BM_BareRecvmsg"];
  const double frames = reporter.best["BM_Receiver"];
  if (bare > 0 && frames > 0) {
    std::printf("plain frames through the receiver: %.0f per second, bare recvmsg with credentials: %.0f per "
                "second, ratio %.2f (at least 0.7)\n",
                1e9 / frames, 1e9 / bare, bare / frames);
  }
  benchmark::Shutdown();
  return 0;
}
