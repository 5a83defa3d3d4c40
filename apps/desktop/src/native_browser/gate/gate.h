// gate: a guest's admissions. A prepare looks at the page as it is and issues
// a token; a DevTools call that changes the page goes only while `admit`
// accepts that token for the page as it is then; a control step moves the
// guest between the agent and the user and voids the token. Pure: no lock
// of its own (the guest keeps its Gate behind one) and no thread of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error/error.h"

namespace morvalix::desktop::native_browser::gate {

inline constexpr Sentinel ErrUserControl{"browser_user_control"};
inline constexpr Sentinel ErrNotReady{"browser_native_not_ready"};
inline constexpr Sentinel ErrAdmissionRequired{"browser_native_admission_required"};
inline constexpr Sentinel ErrPageChanged{"browser_page_changed"};
inline constexpr Sentinel ErrExhausted{"browser_native_admission_exhausted"};
inline constexpr Sentinel ErrInvalidAction{"invalid_request"};

// A committed top-level document: the guest's tracker and its count of
// main-frame navigations.
using Document = std::pair<std::uint64_t, std::uint64_t>;

// The page as one main-thread step saw it; only ever compared.
struct Observation {
  std::string bounds;
  std::optional<Document> document;
  std::optional<int> window;
  std::uint32_t browser = 0;
  bool attached = false;
  bool dialog = false;

  bool operator==(const Observation&) const = default;
};

struct PrepareRequest {
  std::string run;
  bool user = false;
  bool navigate = false;
  bool layout = false;
};

// The request of an action text: only "navigate" and "layout" mean anything.
PrepareRequest request(std::string run, std::string_view action, bool user);

struct Prepared {
  std::string admission;
  bool changed = false;
};

class Gate {
 public:
  // A failure changes nothing, but for a generation raised before the
  // admission counter ran out.
  Result<Prepared> prepare(Observation seen, const PrepareRequest& req);
  // "take", "hand_back" or "stop"; the new revision. A "stop" bars the run
  // of the latest agent admission even when the revision has run out.
  Result<std::uint64_t> control(std::string_view action);
  // Reads only: one admission serves any number of calls.
  Result<void> admit(const Observation& seen, std::string_view token, std::string_view method) const;

  std::uint64_t generation() const { return generation_; }
  std::uint64_t revision() const { return revision_; }
  bool user_control() const { return user_control_; }
  // An admission is held that no control step has voided yet.
  bool outstanding() const { return admission_.has_value(); }

  // No guest lives to see a counter at its maximum; tests set them there.
  void set_counters(std::uint64_t admissions, std::uint64_t revision, std::uint64_t generation);

 private:
  std::optional<std::string> admission_;
  Observation admitted_;
  bool admitted_user_ = false;
  std::optional<Observation> last_;
  std::uint64_t last_revision_ = 0;
  std::optional<std::string> run_;
  std::optional<std::string> stopped_run_;
  std::uint64_t admissions_ = 0;
  std::uint64_t revision_ = 0;
  std::uint64_t generation_ = 0;
  bool user_control_ = false;
};

}  // namespace morvalix::desktop::native_browser::gate
