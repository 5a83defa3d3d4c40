// Damage frames of a phone-sized surface (1170 x 2532) through the frame
// layer, each sent and then received by a receiver that maps every new
// surface, against the floor: a bare 88-byte SOCK_SEQPACKET send and
// receive on a socket pair, with nothing of the layer between. Both loops
// run in one thread so neither measures a scheduler's hand-off. The frame
// layer should keep at least 0.8 of the floor's rate.
// Times are nanoseconds per frame (the default unit); the ratio line
// compares the best repetition of each.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/common/best_reporter.h"
#include "common/simframe/port.h"

namespace {

using namespace morvalix::simframe;

constexpr std::uint32_t kWidth = 1170;
constexpr std::uint32_t kHeight = 2532;

void BM_BareSeqpacket(benchmark::State& state) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  char out[kFrameSize] = {};
  char in[160];
  for (auto _ : state) {
    if (::send(sv[0], out, sizeof out, MSG_NOSIGNAL | MSG_DONTWAIT) != sizeof out ||
        ::recv(sv[1], in, sizeof in, 0) != sizeof out) {
      state.SkipWithError("send or receive");
      break;
    }
    benchmark::DoNotOptimize(in);
  }
  ::close(sv[0]);
  ::close(sv[1]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSeqpacket)->Repetitions(12)->MinTime(0.2);

void BM_DamageFrames(benchmark::State& state) {
  auto surface = Surface::create(kWidth, kHeight);
  std::uint32_t in = 0;
  std::uint32_t out = 0;
  if (!surface || sim_checkin("bench.simframe", &in) != KERN_SUCCESS ||
      sim_lookup("bench.simframe", &out) != KERN_SUCCESS) {
    state.SkipWithError("set up");
    return;
  }
  const pid_t self = ::getpid();
  sim_frame f;
  f.width = kWidth;
  f.height = kHeight;
  f.orientation = 1;
  f.surface_id = (*surface)->id();
  std::shared_ptr<Surface> mapped;
  // The receiver, as the desktop's receive loop: keeps the newest surface
  // it mapped and checks each frame against it.
  auto receive = [&]() {
    sim_frame got;
    kern_return_t status = -1;
    if (auto s = sim_receive(in, self, &got, &status)) mapped = std::move(s);
    return status == KERN_SUCCESS && mapped && mapped->id() == got.surface_id;
  };
  f.sequence = 1;
  f.media_time = media_time();
  if (sim_send(out, surface->get(), f) != KERN_SUCCESS || !receive()) {
    state.SkipWithError("first frame");
    return;
  }
  for (auto _ : state) {
    ++f.sequence;
    f.media_time = media_time();
    if (sim_send(out, nullptr, f) != KERN_SUCCESS || !receive()) {
      state.SkipWithError("damage frame");
      break;
    }
  }
  sim_release_port(out);
  sim_destroy_port(in);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DamageFrames)->Repetitions(12)->MinTime(0.2);

}  // namespace

int main(int argc, char** argv) {
  const morvalix::bench::RuntimeDir root("/tmp/morvalix-simframe-bench-XXXXXX");
  if (!root.made()) return 1;
  morvalix::bench::initialize_interleaved(argc, argv);
  morvalix::bench::BestReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double bare = reporter.best["BM_BareSeqpacket"];
  const double frames = reporter.best["BM_DamageFrames"];
  if (bare > 0 && frames > 0) {
    std::printf("damage frames of %ux%u: %.0f per second, bare 88-byte seqpacket: %.0f per second, "
                "ratio %.2f (at least 0.8)\n",
                kWidth, kHeight, 1e9 / frames, 1e9 / bare, bare / frames);
  }
  benchmark::Shutdown();
  return 0;
}
