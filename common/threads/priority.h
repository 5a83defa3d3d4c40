// Catch-up work on a thread that also serves work that may not wait: the
// thread steps down to the idle scheduling class, so the kernel runs it only
// on CPU that nothing else wants and lets any other thread that wakes take
// its CPU at once. It still runs beside a busy load (the idle class has a
// small weight of its own, it is not starved). An unprivileged thread cannot
// step up again, so a pool that runs such work must not hand the thread
// further jobs: it asks `lowered()` after each job and lets that thread go.
// Both calls touch only the calling thread; threads it starts afterwards
// inherit the class (the kernel resets only real-time ones), so catch-up
// work starts no thread meant for anything else.
#pragma once

namespace morvalix::threads {

// Moves the calling thread to the idle class; true when it runs there now
// (also when it did before). False when the system refused: the thread runs
// on as it was and lowered() stays false.
bool lower_for_catch_up();
// Whether lower_for_catch_up moved the calling thread.
bool lowered();

}  // namespace morvalix::threads
