/*
 * Decides whether the agent or the user may act on a page, from its own counters and the
 * observations it is handed. A successful prepare stores the page and a fresh token, and admit
 * later compares against both. A control step drops the token and raises the revision, which makes
 * the next successful prepare report a change even if the page looks the same. Counters refuse at
 * their maximum instead of wrapping, so no token text is issued twice.
 */
#include "apps/desktop/src/native_browser/gate/gate.h"

#include <limits>

namespace morvalix::desktop::native_browser::gate {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The members a change of page shows in; `attached` and `dialog` are
// refused on their own before this is asked.
bool moved(const Observation& a, const Observation& b) {
  return a.bounds != b.bounds || a.document != b.document || a.window != b.window || a.browser != b.browser;
}

}  // namespace

PrepareRequest request(std::string run, std::string_view action, bool user) {
  return PrepareRequest{
      .run = std::move(run), .user = user, .navigate = action == "navigate", .layout = action == "layout"};
}

Result<Prepared> Gate::prepare(Observation seen, const PrepareRequest& req) {
  if (seen.dialog) return fail(ErrUserControl);
  if (req.user) {
    // Without control the user may still prepare a layout, and nothing else.
    if (!user_control_ && !req.layout) return fail(ErrUserControl);
  } else if (user_control_ || (stopped_run_ && *stopped_run_ == req.run)) {
    return fail(ErrUserControl);
  }
  if ((!seen.document && !req.navigate) || !seen.window || !seen.attached) return fail(ErrNotReady);
  // The very first prepare has nothing to compare with and so reports no change.
  const bool changed = last_ && (moved(seen, *last_) || last_revision_ != revision_);
  if (changed) {
    if (generation_ == kMax) return fail(ErrExhausted);
    ++generation_;
  }
  if (admissions_ == kMax) return fail(ErrExhausted);
  ++admissions_;
  std::string token = std::to_string(admissions_);
  last_ = seen;
  last_revision_ = revision_;
  admission_ = token;
  admitted_ = std::move(seen);
  admitted_user_ = req.user;
  // A user's prepare leaves run_ alone, so a later stop still bars the agent's latest run.
  if (!req.user) run_ = req.run;
  return Prepared{.admission = std::move(token), .changed = changed};
}

Result<std::uint64_t> Gate::control(std::string_view action) {
  bool user = false;
  if (action == "take") {
    user = true;
  } else if (action == "stop") {
    // Set before the revision check, so the bar holds even if that fails. With no run yet it
    // clears any bar.
    stopped_run_ = run_;
  } else if (action != "hand_back") {
    return fail(ErrInvalidAction);
  }
  if (revision_ == kMax) return fail(ErrExhausted);
  ++revision_;
  user_control_ = user;
  admission_.reset();
  return revision_;
}

Result<void> Gate::admit(const Observation& seen, std::string_view token, std::string_view method) const {
  if (seen.dialog) return fail(ErrUserControl);
  if (user_control_) {
    if (!admission_ || !admitted_user_) return fail(ErrUserControl);
  } else if (!admission_) {
    return fail(ErrAdmissionRequired);
  }
  if (token != *admission_) return fail(ErrAdmissionRequired);
  if (seen.browser != admitted_.browser || seen.attached != admitted_.attached || seen.dialog != admitted_.dialog ||
      seen.document != admitted_.document || seen.window != admitted_.window || seen.bounds != admitted_.bounds) {
    return fail(ErrPageChanged);
  }
  // The page may match its admission and still have no document, if that was prepared for a
  // navigation.
  if (!seen.document && method != "Page.navigate") return fail(ErrNotReady);
  return {};
}

void Gate::set_counters(std::uint64_t admissions, std::uint64_t revision, std::uint64_t generation) {
  admissions_ = admissions;
  revision_ = revision;
  generation_ = generation;
}

}  // namespace morvalix::desktop::native_browser::gate
