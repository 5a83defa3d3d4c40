#include "common/threads/priority.h"

#include <sched.h>

namespace morvalix::threads {

namespace {
thread_local bool lowered_here = false;
}  // namespace

bool lower_for_catch_up() {
  if (lowered_here) return true;
  // pid 0 is the calling thread: the scheduling class is per thread on Linux.
  // Threads it starts from now on (a pool growing from inside a job) begin
  // in the normal class again, not in this one.
  sched_param p{};
  p.sched_priority = 0;
  if (::sched_setscheduler(0, SCHED_IDLE | SCHED_RESET_ON_FORK, &p) != 0) return false;
  lowered_here = true;
  return true;
}

bool lowered() { return lowered_here; }

}  // namespace morvalix::threads
