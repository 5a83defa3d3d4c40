// The record of one flow run: a Flow with one Step per step of the file,
// nested Flows for subflows, the judgement of check steps and the pictures
// taken. It is what a running flow publishes, what the API and the agents'
// tools answer and what the history keeps, so its JSON is byte-exact
// (write). Resolve settles the final status, Redact masks the run's secrets,
// Clone copies a record for publishing while the run goes on.
//
// Plain values without locks: a record belongs to its run; what copies
// share (inputs, judgements, picture bytes) is immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "common/json/json.h"

namespace morvalix::flows::report {

// Flow statuses.
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kPassed = "passed";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kAwaitingJudgement = "awaiting_judgement";
inline constexpr std::string_view kCancelled = "cancelled";
// Step statuses besides passed, failed and awaiting_judgement.
inline constexpr std::string_view kSkipped = "skipped";
inline constexpr std::string_view kUnsupported = "unsupported";

// What a secret becomes in a report.
inline constexpr std::string_view kMask = "***";

// JSON: "amount", "currency", "input_tokens", "output_tokens".
struct Cost {
  double amount = 0;
  std::string currency;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
};

// The judgement of a check step. JSON: "passed", "reason", then "cost" when
// there is one.
struct Judgment {
  bool passed = false;
  std::string reason;
  std::optional<Cost> cost;
};

// A picture taken during the run. JSON: "ref" alone; the bytes never go
// into JSON (the history writes them to a file) and never change once taken.
struct Artifact {
  std::string ref;  // "screenshot-" and its number within the run
  std::shared_ptr<const std::string> bytes;  // the PNG picture
};

struct Flow;

struct Step {
  std::string command;
  std::string label;  // expanded
  std::string status;
  std::int64_t duration_ms = 0;
  std::string code;  // JSON "error_code"
  // The argument as JSON: expanded once the step got that far, as written
  // for a skipped one; a selector always in its object form. Null: absent.
  std::shared_ptr<const json::Ordered> input;
  bool optional = false;
  std::string file;
  int line = 0, column = 0;  // where the step begins
  std::string screenshot;  // the picture of a screenshot or check step
  std::string shot;  // the picture recorded after the step
  std::shared_ptr<const Judgment> judgment;
  // A run step's subflow. Copies of a Step share it; Clone copies it.
  std::shared_ptr<Flow> subflow;
};

struct Flow {
  std::string file;  // relative to the tests folder, or "inline.yaml"
  std::string name;  // expanded
  std::string status;
  std::int64_t duration_ms = 0;
  std::string code;  // JSON "error_code"
  int line = 0, column = 0;  // of a flow-level error
  // One per step of the file, in order; absent (JSON null) when the flow
  // never reached its steps.
  std::optional<std::vector<Step>> steps;
  std::vector<Artifact> artifacts;
};

// JSON members in the order declared above. Left out: "error_code", "label",
// "file" of a step, "screenshot" and "shot" when empty; "line" and "column"
// when 0; "optional" when false; "input", "judgment", "subflow" and "cost"
// when absent; "artifacts" when empty. "steps" is null when absent.
void write(json::Writer& w, const Cost& v);
void write(json::Writer& w, const Judgment& v);
void write(json::Writer& w, const Artifact& v);
void write(json::Writer& w, const Step& v);
void write(json::Writer& w, const Flow& v);
// The members of write(Flow) without the braces around them, for records
// that carry a flow's fields at their own top level.
void write_members(json::Writer& w, const Flow& v);
std::string encode(const Flow& v);

// A flow read back from its JSON (members of other records around it are
// passed over). Artifacts come back without bytes: the pictures are kept
// elsewhere.
Result<Flow> read(const json::Ordered& v);

// Settles the status of a flow whose steps are all done, subflows first: an
// open check (optional or not) makes it awaiting_judgement, else a failed or
// unsupported step that is not optional makes it failed with the last such
// step's code, else (and unless it was failed already) it passed.
void Resolve(Flow& flow);

// Replaces every occurrence of each non-empty secret with "***", longest
// secret first, in the names, files, labels, references, inputs, judgement
// reasons and subflows; the input text of a type step marked secret becomes
// "***" whatever it holds. Statuses, codes, commands, positions, durations,
// keys and pictures stay.
void Redact(Flow& flow, const std::vector<std::string>& secrets);

// A copy with its own steps and artifacts lists and its own copy of every
// subflow; inputs, judgements and picture bytes are shared.
Flow Clone(const Flow& flow);

}  // namespace morvalix::flows::report
