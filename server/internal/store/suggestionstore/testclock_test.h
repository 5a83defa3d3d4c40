// Test helpers of the suggestion store: a settable clock and job records.
#pragma once

#include <memory>

#include "server/internal/store/suggestionstore/store.h"

namespace morvalix::store::suggestionstore::testing {

inline timefmt::Time at(std::string_view text) {
  auto t = timefmt::parse_rfc3339(text);
  return t.value_or(timefmt::Time{});
}

// A clock the test moves by hand; the store holds a copy that reads it.
struct TestClock {
  std::shared_ptr<timefmt::Time> now = std::make_shared<timefmt::Time>(at("2026-05-01T12:00:00Z"));
  Store::Clock fn() const {
    return [t = now] { return *t; };
  }
  void set(timefmt::Time t) { *now = t; }
};

inline spec::Job job_record(const std::string& id, const std::string& project, const std::string& fingerprint,
                            const std::string& status = "running", const std::string& created = "2026-05-01T10:00:00Z") {
  spec::Job j;
  j.ID = id;
  j.ProjectID = project;
  j.Status = status;
  j.Progress = {"collected", "analyzing"};
  j.Fingerprint = fingerprint;
  j.Engine = {"claude", "opus", "high"};
  j.Cost.estimated_tokens = {100, 200};
  j.CreatedAt = at(created);
  j.UpdatedAt = j.CreatedAt;
  j.Input.evidence = json::Ordered::parse(R"({"files":["README.md"]})");
  j.Input.memories = json::Ordered::array();
  return j;
}

}  // namespace morvalix::store::suggestionstore::testing
