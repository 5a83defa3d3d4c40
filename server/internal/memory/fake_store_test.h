// An in-memory ContextStore for the builder tests: canned answers, and the
// calls it was asked, so a test can check what the builder searched for.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/internal/memory/builder.h"

namespace morvalix::memory::testing {

// The context is a function-local static, so the returned reference stays valid for the whole test
// program and the callers share one object.
inline const morvalix::Context& bg_context() {
  static const morvalix::Context c = morvalix::Context::Background();
  return c;
}

// Canned answers go in the upper fields before the builder runs, and the lower vectors fill up as
// it calls. Answers are returned as copies, so repeated calls see the same data until the test
// changes a field.
class FakeStore : public ContextStore {
 public:
  std::vector<store::MemoryCandidate> candidates;
  std::vector<store::PlanNote> notes;
  std::pair<std::string, std::string> previous_and_title;
  store::memorystore::MemorySession session;
  store::MemorySettings settings{true, 12000, "", ""};
  std::map<std::string, store::RunText> runs;  // by run id, all of project p1
  std::vector<store::OperationHistory> operations;
  // While set, it makes each MemoryKnowledge call fail with this error; the other methods still
  // succeed.
  std::optional<Error> fail_knowledge;

  // What was asked.
  std::vector<std::string> searches;
  // Grows together with searches: entry i of both vectors belongs to the same MemoryKnowledge
  // call.
  std::vector<std::string> plan_ids;
  std::vector<std::vector<std::string>> run_text_calls;
  std::vector<std::string> operation_searches;
  std::vector<std::pair<MemorySessionKey, MemorySent>> sent;

  Result<std::pair<std::vector<store::MemoryCandidate>, std::vector<store::PlanNote>>> MemoryKnowledge(
      const morvalix::Context&, const std::string&, const std::string& plan_id, const std::string& text) override {
    // Recorded before the failure check, so a test can also see what a failed call asked for.
    searches.push_back(text);
    plan_ids.push_back(plan_id);
    if (fail_knowledge) return fail(*fail_knowledge);
    return std::pair{candidates, notes};
  }
  Result<std::pair<std::string, std::string>> MemoryQueryContext(const morvalix::Context&, const std::string& thread,
                                                                 const std::string&) override {
    // Without a thread there is no earlier message or title to give, so both strings come back
    // empty whatever the test has set.
    if (thread.empty()) return std::pair<std::string, std::string>{};
    return previous_and_title;
  }
  Result<store::memorystore::MemorySession> MemorySession(const morvalix::Context&, const MemorySessionKey&) override {
    return session;
  }
  Result<store::MemorySettings> MemorySettings(const morvalix::Context&) override { return settings; }
  Result<void> RecordMemorySent(const morvalix::Context&, const MemorySessionKey& key, const MemorySent& s) override {
    // Recording does not change session. A test that wants a later build to see these entries as
    // already sent must update session itself.
    sent.emplace_back(key, s);
    return {};
  }
  Result<std::vector<store::RunText>> RunTexts(const morvalix::Context&, const std::string& project,
                                               const std::vector<std::string>& ids) override {
    run_text_calls.push_back(ids);
    std::vector<store::RunText> out;
    if (project != "p1") return out;
    // Results follow the order of ids, unknown ids are skipped, and a repeated id yields its text
    // again.
    for (const auto& id : ids) {
      if (auto r = runs.find(id); r != runs.end()) out.push_back(r->second);
    }
    return out;
  }
  Result<std::vector<store::OperationHistory>> SearchOperationHistory(const morvalix::Context&,
                                                                      const store::MemorySearchScope&,
                                                                      const std::string& text, std::int64_t) override {
    // Scope and limit are ignored: the full operations list comes back, so a test cannot rely on
    // the fake to cut it.
    operation_searches.push_back(text);
    return operations;
  }
};

}  // namespace morvalix::memory::testing
