// The checks of a decoded plan against itself, the repository and the team.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "common/jsonread/parse.h"
#include "common/text/text.h"
#include "server/internal/plans/planspec/planspec.h"

namespace morvalix::plans::planspec {

namespace {

using contract::PlanReason;
using contract::Task;

constexpr std::string_view kNoBlock = "no ```json plan block in the final message";

// Task id to its dependencies; the lists of tasks sharing an id are joined.
using DepMap = std::map<std::string, std::vector<std::string>, std::less<>>;

DepMap dependency_map(std::span<const Task> tasks) {
  DepMap deps;
  for (const auto& t : tasks) {
    // operator[] makes an entry even for a task without dependencies, so deps.contains(id) means
    // that the plan has a task with that id. The cycle walk relies on this.
    auto& list = deps[t.id];
    list.insert(list.end(), t.depends_on.begin(), t.depends_on.end());
  }
  return deps;
}

// Whether to is reached from from by following dependencies transitively;
// unknown ids are dead ends.
bool reaches(const DepMap& deps, const std::string& from, const std::string& to) {
  // seen keeps a cyclic plan from looping forever and a shared dependency from being expanded
  // twice. The views point at from and into deps, which both outlive the search.
  std::set<std::string_view> seen;
  std::vector<std::string_view> stack{from};
  while (!stack.empty()) {
    const std::string_view id = stack.back();
    stack.pop_back();
    auto it = deps.find(id);
    if (it == deps.end()) continue;
    for (const auto& d : it->second) {
      if (d == to) return true;
      if (seen.insert(d).second) stack.push_back(d);
    }
  }
  return false;
}

using text::join;

// The working state of one validation: findings are appended as they are
// found and never reordered.
class checker {
 public:
  explicit checker(const Exists& exists) : exists_(exists) {}

  // Findings come in a fixed order: repeated ids, then the findings of the single tasks in plan
  // order, then cycles, then overlaps.
  void tasks(std::span<const Task> tasks) {
    std::set<std::string, std::less<>> seen;
    for (const auto& t : tasks) {
      if (!seen.insert(t.id).second) add("duplicate_task", t.id, fmt::format("task id {} is used twice", t.id));
    }
    std::set<std::string, std::less<>> ids;
    for (const auto& t : tasks) ids.insert(t.id);
    for (const auto& t : tasks) task(t, ids);
    cycles(tasks);
    overlaps(tasks);
  }

  std::vector<PlanReason> take() { return std::move(reasons_); }

 private:
  void add(std::string code, std::string task_id, std::string detail) {
    reasons_.push_back(PlanReason{"", std::move(code), std::move(task_id), std::move(detail)});
  }

  void task(const Task& t, const std::set<std::string, std::less<>>& ids) {
    for (const auto& d : t.depends_on) {
      if (!ids.contains(d)) add("unknown_dependency", t.id, fmt::format("depends on unknown task {}", d));
    }
    const bool blank_check =
        std::any_of(t.acceptance.begin(), t.acceptance.end(), [](const std::string& a) { return text::trim_space(a).empty(); });
    if (t.acceptance.empty() || blank_check) {
      add("missing_acceptance", t.id, "every task needs non-empty acceptance checks");
    }
    for (const auto& f : t.files) file(t, f);
    for (const auto& s : t.write_scope) pathOK(t, s);
  }

  // The path test runs first, so exists_ is not asked about a refused path, and it gets the
  // cleaned spelling: "./src//b.cpp" is looked up as "src/b.cpp". With an empty exists_ nothing
  // counts as found.
  void file(const Task& t, const contract::FileRef& f) {
    if (!pathOK(t, f.path)) return;
    const bool found = exists_ && exists_(cleanPath(f.path));
    if (!f.is_new && !found) {
      add("unknown_file", t.id, fmt::format("{} does not exist at the base commit", f.path));
    } else if (f.is_new && found) {
      add("unknown_file", t.id, fmt::format("{} is marked new but already exists", f.path));
    }
  }

  // Judges the cleaned path, so that dot segments can't hide the target: "src/../../x" cleans to
  // "../x" and is outside, "src/x/../.env" cleans to "src/.env" and is forbidden. Gives at most
  // one finding, and returns false after it.
  bool pathOK(const Task& t, const std::string& path) {
    const std::string cleaned = cleanPath(path);
    const bool local = !path.empty() && !path.starts_with('/') && cleaned != ".." && !cleaned.starts_with("../") &&
                       path.find('\\') == std::string::npos;
    if (!local) {
      add("outside_scope", t.id, fmt::format("{} is not a relative path inside the project", path));
      return false;
    }
    std::size_t start = 0;
    // The bound is <= because start becomes size + 1 after the last part: for "src/.env" it goes
    // 0, 4, 9. ".git" must match a whole part, so ".gitignore" passes, while ".env" is a prefix
    // test that also catches ".envrc".
    while (start <= cleaned.size()) {
      auto end = cleaned.find('/', start);
      if (end == std::string::npos) end = cleaned.size();
      const std::string_view part = std::string_view(cleaned).substr(start, end - start);
      if (part == ".git" || part.starts_with(".env")) {
        add("forbidden_path", t.id, fmt::format("{} is a forbidden path", path));
        return false;
      }
      start = end + 1;
    }
    return true;
  }

  enum class Visit { in_progress, done };

  void cycles(std::span<const Task> tasks) {
    const DepMap deps = dependency_map(tasks);
    std::map<std::string, Visit, std::less<>> state;
    std::set<std::string> reported;
    for (const auto& t : tasks) {
      if (!state.contains(t.id)) cycle(t.id, deps, state, reported);
    }
  }

  // Depth-first walk from start. An explicit stack instead of recursion: a
  // long dependency chain in a lead's answer must not exhaust the stack.
  void cycle(const std::string& start, const DepMap& deps, std::map<std::string, Visit, std::less<>>& state,
             std::set<std::string>& reported) {
    // The pointers lead into deps, which doesn't change during the walk; next is the index of the
    // dependency to follow when the frame is on top again.
    struct Frame {
      const std::string* id;
      const std::vector<std::string>* deps;
      std::size_t next = 0;
    };
    std::vector<Frame> stack;  // also the trail: the ids in progress, in walk order
    // id must be a key of deps, since the result of find is not checked: start is a task's id, and
    // the other call tests contains first.
    auto enter = [&](const std::string& id) {
      state[id] = Visit::in_progress;
      const auto it = deps.find(id);
      stack.push_back(Frame{&it->first, &it->second});
    };
    enter(start);
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next == f.deps->size()) {
        state[*f.id] = Visit::done;
        stack.pop_back();
        continue;
      }
      // next moves on before enter is called, as its push_back may reallocate the stack and leave
      // f dangling. d refers into deps and stays valid.
      const std::string& d = (*f.deps)[f.next++];
      const auto s = state.find(d);
      // In progress means that d is on the trail, so this dependency closes a cycle: the trail
      // from d to its end. With the trail T1, T2, T3 and T3 depending on T2, ids is T2, T3. A done
      // id is not walked again.
      if (s != state.end() && s->second == Visit::in_progress) {
        std::vector<std::string> ids;
        bool on = false;
        for (const auto& frame : stack) {
          on = on || *frame.id == d;
          if (on) ids.push_back(*frame.id);
        }
        report_cycle(std::move(ids), reported);
      } else if (s == state.end() && deps.contains(d)) {
        enter(d);
      }
    }
  }

  void report_cycle(std::vector<std::string> ids, std::set<std::string>& reported) {
    // The sorted ids are the key, so one set of tasks is reported once, for instance when T2 lists
    // T1 twice. The text keeps the walk order and repeats the first id at the end.
    std::vector<std::string> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    if (!reported.insert(join(sorted, ",")).second) return;
    const std::string first = ids.front();
    ids.push_back(first);
    add("cycle", first, join(ids, " -> "));
  }

  // Gives at most one finding per pair of writing tasks, placed on the later one. A dependency in
  // either direction, direct or through other tasks, permits the overlap.
  void overlaps(std::span<const Task> tasks) {
    const DepMap deps = dependency_map(tasks);
    // Only tasks that write can overlap; plan order is kept.
    std::vector<const Task*> writers;
    for (const auto& t : tasks) {
      if (!t.write_scope.empty()) writers.push_back(&t);
    }
    for (std::size_t i = 0; i < writers.size(); ++i) {
      for (std::size_t j = i + 1; j < writers.size(); ++j) {
        const Task& a = *writers[i];
        const Task& b = *writers[j];
        if (a.id == b.id) continue;
        // Scopes first: the dependency search is the dearer test, and only
        // an overlap needs it.
        auto pair = overlapping(a.write_scope, b.write_scope);
        if (!pair || reaches(deps, a.id, b.id) || reaches(deps, b.id, a.id)) continue;
        add("scope_overlap", b.id,
            fmt::format("{} ({}) and {} ({}) write the same paths; make one depend on the other", a.id, pair->first,
                        b.id, pair->second));
      }
    }
  }

  // A reference: the callable given to the constructor must outlive the checker.
  const Exists& exists_;
  std::vector<PlanReason> reasons_;
};

// Ordered from least to most allowed; assignmentCode takes the smaller index as the effective
// permission, so a new entry must go in at its rank.
constexpr std::string_view kLadder[] = {"read_only", "ask", "edits", "approve", "full"};

int ladder_position(std::string_view permission) {
  for (int i = 0; i < static_cast<int>(std::size(kLadder)); ++i) {
    if (kLadder[i] == permission) return i;
  }
  return -1;
}

// The thread's access mode as a permission; "" when it maps to none.
std::string_view access_permission(std::string_view access) {
  if (access == "ask") return "ask";
  if (access == "auto") return "approve";
  if (access == "full") return "full";
  return "";
}

// The checker's findings, then each assignment finding unless it is an
// "outside_scope" for a task that already has a path finding.
std::vector<PlanReason> assignmentReasons(std::vector<PlanReason> merged, const std::vector<PlanReason>& assigned) {
  for (const auto& a : assigned) {
    if (a.code == "outside_scope") {
      const bool has_path_finding = std::any_of(merged.begin(), merged.end(), [&](const PlanReason& r) {
        return r.task_id == a.task_id && (r.code == "outside_scope" || r.code == "forbidden_path");
      });
      if (has_path_finding) continue;
    }
    merged.push_back(a);
  }
  return merged;
}

}  // namespace

// Returns the first reason against the assignment, or "" when there is none: paused, then
// permission, then scope. A paused read-only worker therefore gives "role_paused".
std::string assignmentCode(const Task& task, const store::Worker& worker_in, std::string_view thread_access) {
  store::Worker worker = worker_in;
  worker.Defaults();
  if (worker.paused) return "role_paused";
  const int own = ladder_position(worker.permission);
  const int thread = ladder_position(access_permission(thread_access));
  // The weaker of the two permissions counts: "edits" (2) under access "auto", which is "approve"
  // (3), gives "edits"; under "ask" (1) it gives "ask" and can't write. An unknown value on either
  // side falls to "read_only".
  const std::string_view effective = (own < 0 || thread < 0) ? kLadder[0] : kLadder[std::min(own, thread)];
  const bool writes = !task.files.empty() || !task.write_scope.empty();
  if (writes && (effective == "read_only" || effective == "ask")) return "role_cannot_write";
  // An absent or empty worker scope sets no limit. Only the task's write_scope is compared, not
  // its files, and each entry must be covered by a single worker entry.
  if (worker.write_scope && !worker.write_scope->empty()) {
    for (const auto& entry : task.write_scope) {
      const bool inside = std::any_of(worker.write_scope->begin(), worker.write_scope->end(),
                                      [&](const std::string& s) { return covers(s, entry); });
      if (!inside) return "outside_scope";
    }
  }
  return "";
}

// Gives at most one finding per task, in task order. by_id points into workers, and of two workers
// with the same id the later one wins.
std::vector<PlanReason> Assignments(std::span<const Task> tasks, std::span<const store::Worker> workers,
                                    std::string_view thread_access) {
  std::map<std::string, const store::Worker*, std::less<>> by_id;
  for (const auto& w : workers) by_id[w.id] = &w;
  std::vector<PlanReason> out;
  for (const auto& t : tasks) {
    auto it = by_id.find(t.assignee);
    std::string code;
    if (it == by_id.end() || (it->second->role != "developer" && it->second->role != "custom")) {
      code = "outside_scope";
    } else {
      code = assignmentCode(t, *it->second, thread_access);
    }
    if (code.empty()) continue;
    out.push_back(PlanReason{t.assignee, std::move(code), t.id, fmt::format("worker {}, task {}", t.assignee, t.id)});
  }
  return out;
}

// Without a block or a decodable plan the result is one "schema" finding and no plan. Otherwise
// the plan is returned even with findings, so callers must look at reasons as well.
Validation ValidateForAccess(std::string_view final_message, std::span<const store::Worker> workers,
                             const Exists& exists, std::string_view thread_access) {
  Validation v;
  const auto block = LastJSONBlock(final_message);
  if (!block) {
    v.reasons.push_back(PlanReason{"", "schema", "", std::string(kNoBlock)});
    return v;
  }
  contract::Plan plan;
  if (auto r = Decode(*block, plan); !r) {
    v.reasons.push_back(PlanReason{"", "schema", "", r.error().message()});
    return v;
  }
  checker c(exists);
  c.tasks(plan.tasks);
  v.reasons = assignmentReasons(c.take(), Assignments(plan.tasks, workers, thread_access));
  v.plan = std::move(plan);
  return v;
}

// Puts the stored version of delivered tasks back into next, whatever the new plan says about
// them. When the stored text can't be parsed or read as a plan, next stays unchanged.
void KeepDelivered(contract::Plan& next, std::string_view stored_plan, std::span<const TaskState> work) {
  auto raw = jsonread::parse(stored_plan, {.duplicates = jsonread::Duplicates::last_wins});
  if (!raw) return;
  auto previous = contract::read_plan(*raw);
  if (!previous) return;
  std::set<std::string, std::less<>> delivered;
  for (const auto& w : work) {
    if (w.status == "done") delivered.insert(w.task_id);
  }
  for (auto& old : previous->tasks) {
    if (!delivered.contains(old.id)) continue;
    auto same = std::find_if(next.tasks.begin(), next.tasks.end(), [&](const Task& t) { return t.id == old.id; });
    // A replaced task keeps its position in next; one that next left out goes to the end. With T1
    // and T2 done, next T4, T1, T3 becomes T4, old T1, T3, old T2.
    if (same != next.tasks.end()) {
      *same = std::move(old);
    } else {
      next.tasks.push_back(std::move(old));
    }
  }
}

std::optional<Error> assignment_error(std::vector<PlanReason> reasons) {
  if (reasons.empty()) return std::nullopt;
  // Copied before reasons is moved into the detail; the first finding's code becomes the error's
  // message.
  std::string code = reasons.front().code;
  return Error(std::move(code)).with_detail(std::make_shared<const AssignmentError>(std::move(reasons)));
}

}  // namespace morvalix::plans::planspec
