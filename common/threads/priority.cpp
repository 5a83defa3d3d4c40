#include "common/threads/priority.h"

#include <sched.h>

namespace morvalix::threads {

namespace {
thread_local bool lowered_here = false;
}  // namespace

bool lower_for_catch_up() {
  if (lowered_here) return true;
  // pid 0 is the calling thread: the scheduling class is per thread on Linux.
  sched_param p{};
  p.sched_priority = 0;
  if (::sched_setscheduler(0, SCHED_IDLE, &p) != 0) return false;
  lowered_here = true;
  return true;
}

bool lowered() { return lowered_here; }

}  // namespace morvalix::threads
