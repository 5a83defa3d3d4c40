/*
 * Executes a flow step by step and gathers the outcome in a report. Runner::Run makes one
 * Execution per call; its flow loads and expands a file, then sends each step through step, which
 * checks it, and invoke, which calls the handler under a deadline. Handlers come back through the
 * callbacks wait, run and capture, and run recurses into flow for a subflow. The active files, the
 * secrets and the picture counters are shared by all nested flows. Secrets must be collected
 * before a flow's steps run, because progress copies are masked with them.
 */
#include "server/internal/flows/run/run.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "server/internal/flows/match/match.h"

namespace morvalix::flows::run {

namespace {

using std::chrono::milliseconds;

// The key of the deadline of the step being executed, so that the steps of a
// subflow see the deadline of the run step that started it.
const int kClockDeadline = 0;

struct StepDeadline {
  Clock::TimePoint at;
};

constexpr std::array<std::string_view, 3> kPlatforms{"ios", "android", "web"};
// Upper bound for the pause between two reads of the screen; invoke uses less when the limit is
// under 200 ms.
constexpr Clock::Duration kMostInterval = milliseconds(100);

Clock::TimePoint later(Clock::TimePoint t, Clock::Duration d) {
  // Comparing with the room left avoids the signed overflow that t + d would hit when span_of has
  // returned the maximum.
  if (d > Clock::TimePoint::max() - t) return Clock::TimePoint::max();
  return t + d;
}

// The seconds of a step's time limit as a span, truncated to whole
// nanoseconds; the largest limit a file may give still fits.
Clock::Duration span_of(double seconds) {
  const double ns = seconds * 1e9;
  // A double past the int64 range has no defined conversion, so values from 9.2e18 up, a little
  // under 2^63, become the maximum. A limit of 0.1 gives 1e8 ns, or 100 ms.
  if (ns >= 9.2e18) return Clock::Duration::max();
  return Clock::Duration(static_cast<std::int64_t>(ns));
}

std::int64_t whole_ms(Clock::Duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

// Gives nothing when no step encloses the context, as for the top flow. The key is the address of
// a constant private to this source, and invoke stores only a StepDeadline under it, which makes
// the unchecked cast valid.
std::optional<Clock::TimePoint> step_deadline(const morvalix::Context& ctx) {
  auto v = std::static_pointer_cast<const StepDeadline>(ctx.value(&kClockDeadline));
  if (!v) return std::nullopt;
  return v->at;
}

// A flow error's code; a passed deadline is the step's timeout; anything
// else, a cancelled run included, is the driver's.
std::string error_code(const morvalix::Error& e) {
  if (const flowfile::Error* flow = flowfile::as_error(e)) return flow->code;
  if (e.is(ErrDeadlineExceeded)) return std::string(command::ErrStepTimeout.text);
  return std::string(command::ErrDriverError.text);
}

// Unlike error_code this also takes over the position in the file. An error that is not a flow
// error leaves line and column as they were.
void set_flow_error(report::Flow& out, const morvalix::Error& e) {
  if (const flowfile::Error* flow = flowfile::as_error(e)) {
    out.code = flow->code;
    out.line = flow->line;
    out.column = flow->column;
    return;
  }
  out.code = std::string(command::ErrDriverError.text);
}

report::Step& failed(report::Step& s, std::string code) {
  s.status = std::string(report::kFailed);
  s.code = std::move(code);
  return s;
}

// The folder part of a slash-separated path ("." for a bare name).
std::string_view dir_of(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// dir joined with name and cleaned in slash form: empty and "." elements
// go, ".." takes back the element before it, and a ".." with nothing
// before it stays (so that the path then leads out and is refused).
std::string join_clean(std::string_view dir, std::string_view name) {
  // With dir "auth" and name "../top.yaml" the second element removes the first and top.yaml is
  // left. The parts are views into this string, so it must stay unchanged until the result is
  // built.
  std::string joined = std::string(dir) + "/" + std::string(name);
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    // A ".." does not cancel another one: "../../a" keeps both and still leads out.
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return ".";
  std::string out;
  for (auto part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

}  // namespace

// The state of one Run call, private to it.
class Execution {
 public:
  Execution(const Runner& runner, const Request& request) : runner_(runner), request_(request) {}

  report::Flow flow(const morvalix::Context& ctx, const std::string& file, const flowfile::Env& vars);
  const std::vector<std::string>& secrets() const { return secrets_; }

 private:
  // What travels with each step of a flow.
  struct StepOptions {
    // The pointers refer to locals of flow and are valid only while its step loop runs.
    const flowfile::Flow* flow = nullptr;  // expanded
    const flowfile::Env* env = nullptr;    // merged variables
    report::Flow* result = nullptr;    // the report of the current flow
    bool stopped = false;              // an earlier step that is not optional failed
  };

  struct WaitOptions {
    Clock::TimePoint deadline;
    Clock::Duration interval{};
    command::Expectation expect;
  };

  Result<flowfile::Flow> load(const morvalix::Context& ctx, const std::string& file);
  void remember_secrets(const flowfile::Flow& flow, const flowfile::Env& vars);
  report::Step step(const morvalix::Context& ctx, const StepOptions& options, const flowfile::Step& s);
  report::Step invoke(const morvalix::Context& ctx, const flowfile::Step& s, report::Step result,
                      const command::Entry& entry, const StepOptions& options);
  Result<match::Node> wait(const morvalix::Context& ctx, const flowfile::Selector& selector, const WaitOptions& w);
  command::Ran subflow(const morvalix::Context& ctx, const std::string& parent, const std::string& file,
                       const flowfile::Env& step_env, const flowfile::Env& merged);
  void record(const morvalix::Context& ctx, report::Step& s, report::Flow& out);
  Result<std::string> screenshot(const morvalix::Context& ctx);
  std::string capture(report::Flow& out, std::string png);
  Result<void> progress(const report::Flow& out);
  std::optional<morvalix::Error> context_error(const morvalix::Context& ctx);

  Clock& clock() { return *runner_.clock_; }

  const Runner& runner_;
  const Request& request_;
  // A size of 1 means that no subflow is running; record and progress rely on that.
  std::set<std::string, std::less<>> active_;  // the top flow and the chain of subflows below it
  std::vector<std::string> secrets_;
  int artifacts_ = 0;
  // Automatic pictures kept so far; those a command takes itself do not count.
  int shots_ = 0;
};

// The context's own end is reported before the deadline. The second test uses the injected clock,
// and a time equal to the deadline is already too late.
std::optional<morvalix::Error> Execution::context_error(const morvalix::Context& ctx) {
  if (auto err = ctx.err()) return err;
  if (auto at = step_deadline(ctx); at && !(clock().Now() < *at)) return command::FlowError(command::ErrStepTimeout.text);
  return std::nullopt;
}

// Runs one file, top flow or subflow. The report starts as failed, so the early returns only need
// to set a code; it turns to passed once the metadata has expanded.
report::Flow Execution::flow(const morvalix::Context& ctx, const std::string& file, const flowfile::Env& vars) {
  const auto start = clock().Now();
  report::Flow out;
  out.file = file;
  out.status = std::string(report::kFailed);
  auto loaded = load(ctx, file);
  if (!loaded) {
    set_flow_error(out, loaded.error());
    return out;
  }
  // Entered only after load, which refuses a file that is already in the set.
  active_.insert(file);
  // Takes the file out on every way out, exceptions included. Without it a second run of the same
  // subflow would be mistaken for a cycle.
  struct Leave {
    std::set<std::string, std::less<>>& active;
    const std::string& file;
    ~Leave() { active.erase(file); }
  } leave{active_, file};

  out.name = loaded->name;
  flowfile::Env merged = loaded->env;
  for (const auto& [name, value] : vars) merged.insert_or_assign(name, value);
  // Comes before the checks and the steps, so that every later report of this flow can be masked.
  remember_secrets(*loaded, merged);

  if (std::ranges::find(kPlatforms, request_.platform) == kPlatforms.end()) {
    out.code = std::string(flowfile::ErrSchemaInvalid.text);
    return out;
  }
  if (!loaded->app.contains(request_.platform)) {
    out.code = std::string(command::ErrUnsupportedOnPlatform.text);
    return out;
  }
  auto expanded = loaded->ExpandMetadata(request_.platform, merged);
  if (!expanded) {
    set_flow_error(out, expanded.error());
    return out;
  }
  out.name = expanded->name;
  out.status = std::string(report::kPassed);
  // From here on the list exists, even if empty; a report without one belongs to a flow that never
  // started.
  out.steps.emplace();

  StepOptions options{.flow = &*expanded, .env = &merged, .result = &out};
  for (const auto& s : expanded->steps) {
    report::Step done = step(ctx, options, s);
    // Gets the flow's context, not the step's, so a step that ran out of time can still have its
    // picture. It must come before progress, whose copy is to include the picture.
    record(ctx, done, out);
    out.steps->push_back(std::move(done));
    const report::Step& last = out.steps->back();
    // An unsupported step stops the flow like a failed one, unless it is optional. All later steps
    // are then skipped, so the code stays that of the step that stopped the flow.
    if (!s.optional && (last.status == report::kFailed || last.status == report::kUnsupported)) {
      out.status = std::string(report::kFailed);
      out.code = last.code;
      options.stopped = true;
    }
    out.duration_ms = whole_ms(clock().Now() - start);
    // A failed callback ends the flow at once: steps not reached are missing from the report, and
    // Resolve is not called.
    if (auto r = progress(out); !r) {
      out.status = std::string(report::kFailed);
      out.code = std::string(command::ErrStorage.text);
      return out;
    }
  }
  // The loop itself sets only passed and failed; a status such as awaiting_judgement is settled
  // here.
  report::Resolve(out);
  out.duration_ms = whole_ms(clock().Now() - start);
  return out;
}

Result<flowfile::Flow> Execution::load(const morvalix::Context& ctx, const std::string& file) {
  if (auto err = context_error(ctx)) return fail(command::FlowError(error_code(*err), file));
  // The path and the cycle are checked before the file system is touched.
  if (!source::valid_path(file)) return fail(command::FlowError(flowfile::ErrSchemaInvalid.text, file, 1, 1));
  if (active_.contains(file)) return fail(command::FlowError(command::ErrSubflowCycle.text, file));
  if (!request_.fs || runner_.parser_ == nullptr) return fail(command::FlowError(flowfile::ErrSchemaInvalid.text, file));
  auto bytes = request_.fs->Open(file);
  if (!bytes) return fail(command::FlowError(flowfile::ErrParse.text, file, 1, 1));
  return runner_.parser_->Parse(file, *bytes);
}

// Finds the text that each secret type step will send. The whole expanded text is kept: with OTP
// set to 7, "x${OTP}" is remembered as x7.
void Execution::remember_secrets(const flowfile::Flow& flow, const flowfile::Env& vars) {
  for (const auto& s : flow.steps) {
    if (s.command != "type") continue;
    flowfile::Type input;
    if (!s.Decode(input) || !input.secret) continue;
    // Holds the text alone, so that a missing variable elsewhere in the real step cannot keep the
    // secret from being remembered.
    flowfile::Step text_only;
    text_only.value = json::Ordered(input.text);
    auto expanded = text_only.Expand(vars);
    if (!expanded) continue;
    const auto& v = std::get<json::Ordered>(expanded->value);
    if (v.is_string() && !v.get_ref<const std::string&>().empty()) secrets_.push_back(v.get<std::string>());
  }
}

// Decides in a fixed order whether a step may run: skipped, expanded, validated, checked for time,
// looked up, compared with the capabilities. A step stopped on the way is still returned with its
// place in the file.
report::Step Execution::step(const morvalix::Context& ctx, const StepOptions& options, const flowfile::Step& s) {
  report::Step out;
  out.command = s.command;
  out.label = s.label;
  if (auto raw = s.ArgumentJSON()) out.input = std::make_shared<const json::Ordered>(std::move(*raw));
  out.optional = s.optional;
  out.file = s.file;
  out.line = s.line;
  out.column = s.column;
  out.status = std::string(report::kSkipped);
  if (options.stopped) return out;
  if (!s.platform.empty() && std::ranges::find(s.platform, request_.platform) == s.platform.end()) return out;

  auto expanded = s.Expand(*options.env);
  if (!expanded) return failed(out, error_code(expanded.error()));
  // Checked with the variables filled in, since a value can make an argument invalid. The parser
  // is set here, as load returns no flow without one.
  if (auto r = runner_.parser_->ValidateStep(*expanded); !r) return failed(out, error_code(r.error()));
  // In a subflow this also sees the deadline of the outer run step, so no further step starts
  // after it.
  if (auto err = context_error(ctx)) return failed(out, error_code(*err));
  out.input = std::make_shared<const json::Ordered>(std::get<json::Ordered>(expanded->value));
  out.label = expanded->label;

  auto entry = runner_.registry_.find(expanded->command);
  // Without a driver every step that gets this far fails, even run, which needs no device
  // operation itself.
  if (entry == runner_.registry_.end() || !runner_.driver_) return failed(out, std::string(command::ErrDriverError.text));
  command::Capabilities caps;
  try {
    caps = runner_.driver_->Capabilities();
  } catch (...) {
    return failed(out, std::string(command::ErrDriverError.text));
  }
  if (!entry->second.Supported(*expanded, caps)) {
    out.status = std::string(report::kUnsupported);
    out.code = std::string(command::ErrUnsupportedOnPlatform.text);
    return out;
  }
  return invoke(ctx, *expanded, std::move(out), entry->second, options);
}

report::Step Execution::invoke(const morvalix::Context& ctx, const flowfile::Step& s, report::Step result,
                               const command::Entry& entry, const StepOptions& options) {
  const Clock::Duration span = span_of(s.timeout > 0 ? s.timeout : options.flow->timeout);
  const auto start = clock().Now();
  auto [timed, cancel] = clock().Timeout(ctx, span);
  // Cancels the timed context on every return, so that it does not stay active after the step.
  struct Cancel {
    std::function<void()>& f;
    ~Cancel() {
      if (f) f();
    }
  } cancel_on_return{cancel};

  Clock::TimePoint deadline = later(start, span);
  // A subflow step cannot outlast the run step around it: 30 s inside a run step of 1 s ends at
  // the outer deadline.
  if (auto outer = step_deadline(ctx); outer && *outer < deadline) deadline = *outer;
  const morvalix::Context step_ctx = timed.with_value(&kClockDeadline, std::make_shared<const StepDeadline>(deadline));
  // Half the span lets two reads fit into a short limit, and a screen counts as settled only after
  // two. A limit of 5 s gives 100 ms, 0.1 s gives 50 ms. The floor keeps a tiny span from halving
  // to zero.
  const Clock::Duration interval = std::max(std::min(span / 2, kMostInterval), Clock::Duration(1));

  command::Context c;
  c.ctx = step_ctx;
  c.device = runner_.driver_.get();
  c.step = s;
  if (auto app = options.flow->app.find(request_.platform); app != options.flow->app.end()) c.app = app->second;
  // The callbacks hold this and pointers to flow's locals, so a handler must not keep them after
  // it returns.
  c.wait = [this, step_ctx, deadline, interval](const flowfile::Selector& selector, const command::Expectation& expect) {
    return wait(step_ctx, selector, WaitOptions{.deadline = deadline, .interval = interval, .expect = expect});
  };
  c.run = [this, step_ctx, parent = s.file, env = options.env](const flowfile::Subflow& sub) {
    return subflow(step_ctx, parent, sub.file, sub.env, *env);
  };
  // Pictures go to the report of the flow that owns the step, not to the top one.
  c.capture = [this, into = options.result](std::string png) { return capture(*into, std::move(png)); };

  command::Outcome outcome;
  try {
    outcome = entry.handler(c);
  } catch (...) {
    // A driver or handler that throws fails its step like any device
    // failure; the run and its report go on.
    outcome = command::Outcome::Failed(command::FlowError(command::ErrDriverError.text));
  }
  result.status = outcome.step.status.empty() ? std::string(report::kPassed) : outcome.step.status;
  result.code = outcome.step.code;
  result.screenshot = outcome.step.screenshot;
  result.judgment = outcome.step.judgment;
  result.subflow = outcome.step.subflow;

  // The handler's own error comes first, so a see that polled up to the deadline stays
  // assertion_failed. Without one the context and the clock decide: a tap that succeeds after
  // exactly 1 s of a 1 s limit is a step_timeout.
  std::optional<morvalix::Error> err = outcome.error;
  if (!err) err = step_ctx.err();
  if (!err && !(clock().Now() < deadline)) err = command::FlowError(command::ErrStepTimeout.text);
  if (err) failed(result, error_code(*err));
  result.duration_ms = whole_ms(clock().Now() - start);
  return result;
}

// Polls the tree until two reads in a row agree and the selector meets the expectation. A read
// that fails is returned at once, without another try.
Result<match::Node> Execution::wait(const morvalix::Context& ctx, const flowfile::Selector& selector,
                                    const WaitOptions& w) {
  // Comes before the first read, so a regex that does not compile costs no device call.
  if (!match::Validate(selector)) return fail(command::FlowError(flowfile::ErrSchemaInvalid.text));
  std::string_view pending = command::ErrStepTimeout.text;
  std::shared_ptr<const match::Node> previous;
  while (clock().Now() < w.deadline) {
    if (auto err = context_error(ctx)) return fail(*err);
    auto read = runner_.driver_->Tree(ctx);
    if (!read) return fail(read.error());
    std::shared_ptr<const match::Node> tree = std::move(*read);
    if (!tree) return fail(command::FlowError(command::ErrDriverError.text));
    // Settled: two reads in a row alike in every field; the first never is.
    const bool stable = previous && (previous == tree || *previous == *tree);
    const match::Node* found = match::Find(*tree, selector);
    const bool ready = w.expect.absent ? found == nullptr : found != nullptr && (!w.expect.enabled || found->enabled);
    // The node found lies inside the tree, so it is returned as a copy. For an absent element
    // there is none, and the result is a blank node.
    if (stable && ready) return w.expect.absent ? match::Node{} : *found;
    // A settled screen that does not fit gives the command's own code, such as element_not_found;
    // one that still changes gives step_timeout. The last read decides.
    pending = stable ? w.expect.code : command::ErrStepTimeout.text;
    // A tree read never changes: keeping it is keeping a deep copy.
    previous = std::move(tree);
    const Clock::Duration remaining = w.deadline - clock().Now();
    if (remaining <= Clock::Duration::zero()) break;
    // The last pause is cut to the time left. With 5 s and 100 ms the reads fall at 0, 100 and so
    // on up to 4900 ms, 50 in all if a read takes no time.
    if (auto r = clock().Wait(ctx, std::min(remaining, w.interval)); !r) return fail(r.error());
  }
  return fail(command::FlowError(pending));
}

// Runs the file through flow and turns a failed report into an error with the same code and
// position. With another status the report is returned without an error.
command::Ran Execution::subflow(const morvalix::Context& ctx, const std::string& parent, const std::string& file,
                                const flowfile::Env& step_env, const flowfile::Env& merged) {
  // join_clean drops empty elements, so /x.yaml would otherwise become x.yaml and run.
  if (file.starts_with('/')) {
    // Refused like any path that leads out of the folder: a report left
    // empty would settle as passed and take the step's failure with it.
    auto refused = std::make_shared<report::Flow>();
    refused->file = file;
    refused->status = std::string(report::kFailed);
    refused->code = std::string(flowfile::ErrSchemaInvalid.text);
    return {refused, command::FlowError(flowfile::ErrSchemaInvalid.text)};
  }
  const std::string path = join_clean(dir_of(parent), file);
  flowfile::Env vars = merged;
  // The step's env goes over the caller's variables, and flow then puts both over the subflow's
  // own defaults.
  for (const auto& [name, value] : step_env) vars.insert_or_assign(name, value);
  auto out = std::make_shared<report::Flow>(flow(ctx, path, vars));
  if (out->status == report::kFailed) {
    return {out, command::FlowError(out->code, out->file, out->line, out->column)};
  }
  return {out, std::nullopt};
}

Result<std::string> Execution::screenshot(const morvalix::Context& ctx) {
  try {
    return runner_.driver_->Screenshot(ctx);
  } catch (...) {
    return fail(command::FlowError(command::ErrDriverError.text));
  }
}

void Execution::record(const morvalix::Context& ctx, report::Step& s, report::Flow& out) {
  if (!request_.record || active_.size() != 1 || !runner_.driver_) return;
  // These steps were not executed. A failed step still gets its picture.
  if (s.status == report::kSkipped || s.status == report::kUnsupported) return;
  if (!s.screenshot.empty()) {
    s.shot = s.screenshot;
    return;
  }
  if (shots_ >= kMaxShots) return;
  auto png = screenshot(ctx);
  // The second try needs a wait that ends normally; a context that ends meanwhile gives up.
  if (!png && clock().Wait(ctx, kRetryAfter)) png = screenshot(ctx);
  // Exactly kMaxShotBytes is still kept. A dropped picture uses up neither a number nor a place in
  // the limit.
  if (!png || png->empty() || png->size() > kMaxShotBytes) return;
  ++shots_;
  s.shot = capture(out, std::move(*png));
}

// The number runs across the whole run while the artifact goes into the given flow's list, so one
// list may have gaps in its numbers.
std::string Execution::capture(report::Flow& out, std::string png) {
  ++artifacts_;
  std::string ref = fmt::format("screenshot-{}", artifacts_);
  out.artifacts.push_back(report::Artifact{ref, std::make_shared<const std::string>(std::move(png))});
  return ref;
}

Result<void> Execution::progress(const report::Flow& out) {
  if (!runner_.progress_ || active_.size() != 1) return {};
  // Masking changes the report it is given, so it works on a clone and the run goes on with the
  // real text.
  report::Flow copy = report::Clone(out);
  report::Redact(copy, secrets_);
  copy.status = std::string(report::kRunning);
  try {
    return runner_.progress_(copy);
  } catch (...) {
    return fail(command::FlowError(command::ErrStorage.text));
  }
}

report::Flow Runner::Run(const morvalix::Context& ctx, const Request& request) const {
  Execution run(*this, request);
  report::Flow out;
  try {
    out = run.flow(ctx, request.file, request.env);
  } catch (...) {
    // Whatever threw outside a step (a file system view, the parser) still
    // ends the run with a report.
    out = report::Flow{};
    out.file = request.file;
    out.status = std::string(report::kFailed);
    out.code = std::string(command::ErrDriverError.text);
  }
  // Applied after an exception too, as run still holds the secrets collected up to then.
  report::Redact(out, run.secrets());
  return out;
}

Runner New(Config config) {
  Runner r;
  r.parser_ = config.parser;
  r.driver_ = std::move(config.driver);
  r.clock_ = config.clock ? std::move(config.clock) : RealClock();
  r.registry_ = Registry();
  r.progress_ = std::move(config.progress);
  return r;
}

}  // namespace morvalix::flows::run
