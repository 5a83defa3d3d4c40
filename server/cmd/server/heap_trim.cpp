#include "server/cmd/server/heap_trim.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>

namespace morvalix::server {

namespace {

using namespace std::chrono_literals;

constexpr auto kLookEvery = 1s;
// Arenas the heap spreads its threads over.
constexpr int kArenas = 8;
// Blocks from this size on are mapped alone and unmapped when freed.
constexpr int kMmapThreshold = 256 << 10;
// Free top of an arena beyond this is given back when a block is freed.
constexpr int kTrimThreshold = 1 << 20;

std::size_t free_bytes() { return mallinfo2().fordblks; }

}  // namespace

void TuneHeap() {
  ::mallopt(M_ARENA_MAX, kArenas);
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

bool TrimRule::look(std::size_t free) {
  low_ = std::min(low_, free);
  return free >= low_ + after_;
}

HeapTrimmer::HeapTrimmer(threads::Workers& ticks) {
  // The rule is the ticks' alone: they run one after the other.
  stop_ = ticks.every(kLookEvery, [rule = TrimRule()]() mutable {
    if (rule.look(free_bytes())) {
      ::malloc_trim(0);
      rule.trimmed(free_bytes());
    }
    return true;
  });
}

HeapTrimmer::~HeapTrimmer() { Stop(); }

void HeapTrimmer::Stop() { stop_(); }

}  // namespace morvalix::server
