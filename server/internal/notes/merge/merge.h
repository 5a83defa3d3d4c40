// The merge checker: a plan note counts as merged once its commit is really
// contained in the branch it was meant to reach. The checker asks git about
// every pending note, marks those whose commit reached the base branch, and
// lets the project memory learn from them on the same write (the plan
// store's note procedures).
//
// Stateless between calls; synchronous (call it from the blocking pool).
// Called once at start-up, by the plan-note watcher, and by the work engine
// after a verification or merge. Concurrent calls are harmless: a note is
// marked, and learnt from, only by the write that finds it still unmerged.
#pragma once

#include <string_view>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/store/plan_note_types.h"
#include "server/internal/store/planstore/store.h"

namespace morvalix::notes::merge {

// A note whose commit is not a full object name: refused before git sees it.
inline constexpr Sentinel ErrInvalidCommit{"note commit is not an object name"};

class Checker {
 public:
  explicit Checker(store::planstore::Store& plans) : plans_(plans) {}

  // Checks every pending note in id order. A failing note does not stop the
  // others: the failures come back joined by line feeds, each as
  // "plan note <id>: <cause>". An ended scope returns at once; the notes not
  // yet checked wait for the next pass.
  Result<void> Check(const Context& ctx);

  // One note: marked merged at the branch tip once its commit is an ancestor
  // of the base branch; left pending (no error) when it is not yet, or when
  // the project has no folder or its folder is missing or a symbolic link.
  Result<void> checkNote(const Context& ctx, const store::PendingPlanNote& note);

 private:
  store::planstore::Store& plans_;
};

// Nothing when err is git's "not an ancestor" answer (exit status 1);
// otherwise err unchanged.
Result<void> ancestryError(const Error& err);

// A full object name: 40 (SHA-1) or 64 (SHA-256) hex digits.
bool objectName(std::string_view s);

}  // namespace morvalix::notes::merge
