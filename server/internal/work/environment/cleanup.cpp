// Running the host's programs and removing a plan's compose resources.
#include <algorithm>
#include <sstream>

#include "server/internal/projects/exec.h"
#include "server/internal/work/environment/environment.h"
#include "server/internal/work/environment/internal.h"
#include "server/internal/work/gitops/internal.h"

namespace morvalix::work::environment {

namespace {

// A context without a deadline still needs a bound for the program.
constexpr auto kUnboundedLimit = std::chrono::hours(1);

// Splits at any run of whitespace, so blank lines and the final line feed of a listing give no
// empty identifiers: "c1\nc2\n" gives two.
std::vector<std::string> splitFields(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  for (std::string f; in >> f;) out.push_back(std::move(f));
  return out;
}

// The length 3 is needed because the set begins with a NUL; without it the view would be empty and
// nothing would be found.
bool controlFree(std::string_view s) { return s.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos; }

// Lists one kind for one project and removes the results one by one. The first failure ends this
// pair and leaves its later identifiers in place.
Result<void> cleanKind(const Context& ctx, const std::string& docker, const std::string& kind,
                       const std::string& project) {
  // Containers are listed with -a, which includes stopped ones.
  std::vector<std::string> list = {kind, "ls", kind == "container" ? "-aq" : "-q", "--filter",
                                   "label=com.docker.compose.project=" + project};
  auto listed = runProgram(ctx, docker, list);
  if (!listed.status) return fail(listed.status.error().wrap("docker " + kind + " list"));
  for (const auto& id : splitFields(listed.out)) {
    // An identifier docker would read as an option is never passed on.
    if (id.starts_with("-")) return fail(ErrInvalidDockerResource);
    std::vector<std::string> rm = {kind, "rm"};
    if (kind == "container") rm.push_back("-f");
    rm.push_back(id);
    auto removed = runProgram(ctx, docker, rm);
    if (!removed.status)
      return fail(removed.status.error().with_message("docker " + kind + " remove: " +
                                                      removed.status.error().message() + ": " + removed.out +
                                                      removed.err));
  }
  return {};
}

}  // namespace

projects::ExecResult runProgram(const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
  projects::ExecRequest req;
  req.program = program;
  req.args = args;
  req.env = projects::current_environment();
  // A context that has already ended is answered here, before a program is started.
  if (auto e = ctx.err()) return projects::ExecResult{{}, {}, fail(*e)};
  std::chrono::nanoseconds limit = kUnboundedLimit;
  // A deadline that has just passed would give a negative limit; it is raised to 1 ns to stay
  // positive.
  if (auto d = ctx.deadline())
    limit = std::max(std::chrono::nanoseconds(1),
                     std::chrono::duration_cast<std::chrono::nanoseconds>(*d - Context::Clock::now()));
  // Links the end of the context to the stop token, and must live until the program has returned.
  gitops::ContextStop stop(ctx);
  return projects::run_program(stop.token(), limit, req);
}

Result<std::string> ProcessCommands::Output(const Context& ctx, const std::string& program,
                                            const std::vector<std::string>& args) {
  auto r = runProgram(ctx, program, args);
  if (!r.status) {
    // On failure the result can hold only an error, so the output printed so far travels as its
    // detail.
    auto detail = std::make_shared<CommandFailure>();
    detail->out = r.out;
    return fail(r.status.error().wrap(program).with_detail(std::move(detail)));
  }
  return std::move(r.out);
}

Result<void> Cleanup(const Context& ctx, const std::string& docker, const std::string& plan_id,
                     const std::vector<std::string>& lanes) {
  std::vector<std::string> projects = {ComposeProject(plan_id, "")};
  for (const auto& lane : lanes) projects.push_back(ComposeProject(plan_id, lane));
  // Checked before the first docker call, so a refused request has removed nothing.
  if (plan_id.empty() || !std::ranges::all_of(projects, controlFree)) return fail(ErrInvalidCleanupPlan);

  // One time limit covers the whole clean-up, not each docker call.
  Context bounded = ctx.with_timeout(kDockerLimit);
  const std::string program = docker.empty() ? "docker" : docker;
  std::optional<Error> failures;
  // Containers go first, since docker refuses to remove a network or volume that a container still
  // uses.
  for (const char* kind : {"container", "network", "volume"}) {
    for (const auto& project : projects) {
      auto r = cleanKind(bounded, program, kind, project);
      // Failures are collected and the loop goes on, so one failing pair does not keep the others
      // from being removed.
      if (!r) failures = failures ? Error::join(*failures, r.error()) : r.error();
    }
  }
  if (failures) return fail(*failures);
  return {};
}

}  // namespace morvalix::work::environment
