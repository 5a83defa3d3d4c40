// Gives the heap's free memory back to the system after bursts. glibc keeps
// what a thread frees in that thread's arena; only the arena's top is given
// back by itself, so after a load each busy thread's arena keeps megabytes
// of free pages resident (seen: half of a loaded server's memory). Once a
// second the loop looks at the free bytes the arenas hold and trims the heap
// when they rose kTrimAfterFreeBytes above the least seen since the last
// trim. A trim leaves the free chunks in place (their pages are only given
// back), so the baseline restarts from what the heap holds after it. The
// looks are ticks of a shared pool; after Stop (or the destructor) none
// begins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/threads/workers.h"

namespace morvalix::server {

// Bounds the heap's arenas and fixes its thresholds; called once at start,
// before any thread. By default glibc makes an arena for nearly each busy
// thread (a thousand event streams made dozens), and each freed large block
// (a backlog page) raises the mmap and trim thresholds for good, after which
// every arena keeps megabytes of free top that no trim gives back: after a
// thousand replays 200 MB stayed resident with 32 MB in use.
void TuneHeap();

// Free bytes gathered in the arenas since the last trim that make the next.
inline constexpr std::size_t kTrimAfterFreeBytes = std::size_t{16} << 20;

// The decision alone, fed a reading of the heap's free bytes at each look.
class TrimRule {
 public:
  explicit TrimRule(std::size_t after = kTrimAfterFreeBytes) : after_(after) {}
  // True when the heap should be trimmed now.
  bool look(std::size_t free_bytes);
  // The free bytes the heap holds right after a trim.
  void trimmed(std::size_t free_bytes) { low_ = free_bytes; }

 private:
  std::size_t after_;
  std::size_t low_ = SIZE_MAX;
};

class HeapTrimmer {
 public:
  explicit HeapTrimmer(threads::Workers& ticks);
  ~HeapTrimmer();
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;
  void Stop();

 private:
  std::function<void()> stop_;
};

}  // namespace morvalix::server
