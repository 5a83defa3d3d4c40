// The plan document a team's lead writes at the end of its exploration (its
// findings, PlanReason, travel with the event payloads). Members are declared in
// the order in which a plan is written back out; the format rules (which keys
// are required, which values are allowed) live with the plan checks, not here.
#pragma once

#include <string>
#include <vector>

#include "common/error/error.h"
#include "common/contract/payloads.h"  // PlanReason, the record of one finding
#include "common/json/json.h"

namespace morvalix::contract {

struct FileRef {
  std::string path;
  bool is_new = false;  // JSON "new": the file does not exist yet
  bool operator==(const FileRef&) const = default;
};

struct Task {
  std::vector<std::string> resources;
  std::string id;
  std::string title;
  std::string goal;
  std::vector<std::string> depends_on;
  std::vector<FileRef> files;
  std::vector<std::string> write_scope;
  std::vector<std::string> acceptance;
  std::string test_profile;
  std::vector<std::string> sources;
  std::string risk;
  std::string assignee;
  bool operator==(const Task&) const = default;
};

struct DecisionOption {
  std::string label;
  bool recommended = false;
  bool operator==(const DecisionOption&) const = default;
};

// A question the lead needs the user to answer before work starts. Named
// apart from Decision, the answer to a permission request.
struct PlanDecision {
  std::string id;
  std::string question;
  std::vector<DecisionOption> options;
  std::string reason;
  bool operator==(const PlanDecision&) const = default;
};

struct Plan {
  std::string merge_commit_message;
  std::string initial_commit_message;
  std::string summary;
  std::string kind;
  std::string size;
  std::vector<Task> tasks;
  std::vector<PlanDecision> decisions_needed;
  std::vector<std::string> assumptions;
  std::vector<std::string> out_of_scope;
  bool operator==(const Plan&) const = default;
};

// The written form: declared order; merge_commit_message,
// initial_commit_message, resources, new, options and reason left out when
// empty; required lists always written, empty ones as []; options always as
// objects.
void write(json::Writer& w, const FileRef& f);
void write(json::Writer& w, const Task& t);
void write(json::Writer& w, const DecisionOption& o);
void write(json::Writer& w, const PlanDecision& d);
void write(json::Writer& w, const Plan& p);

// The compact text of a plan as it is stored.
std::string encode_plan(const Plan& p);

// Strict readers: a member nobody knows or of the wrong JSON type refuses the
// record at any depth. A null member, or a null where a record or a string is
// expected, reads as its empty value: whether a member is required is decided
// by the plan checks, which look at the raw text.
Result<Plan> read_plan(const json::Ordered& v);
// The same into p, which keeps whatever was read when the record is refused.
Result<void> read_plan_into(const json::Ordered& v, Plan& p);
Result<Task> read_task(const json::Ordered& v);
Result<FileRef> read_file_ref(const json::Ordered& v);
Result<PlanDecision> read_decision(const json::Ordered& v);
// A bare string is the label of an option nobody recommends; otherwise an
// object with only label and recommended.
Result<DecisionOption> read_decision_option(const json::Ordered& v);

}  // namespace morvalix::contract
