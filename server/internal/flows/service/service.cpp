/*
 * Lists, creates, validates and runs a project's YAML flow files and keeps a history of the runs.
 * Run checks the request, parses the file and takes a slot; execute then records the run, obtains
 * a driver and hands the flow to the run loop, while its progress callback and finish save each
 * state before publishing it. Two collections are shared between calls under mu_: active_ holds
 * the scope run ids that are busy, and stops_ maps history run ids to the function Cancel uses to
 * end them.
 */
#include "server/internal/flows/service/service.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/fs/fs.h"
#include "common/ids/ids.h"
#include "common/text/text.h"
#include <re2/re2.h>
#include "common/time/time.h"
#include "server/internal/flows/flowfile/format/format.h"
#include "server/internal/flows/flowfile/tree.h"

namespace morvalix::flows::service {
namespace {

using Clock = std::chrono::steady_clock;

// A bare file name of 1 to 61 lowercase letters, digits or hyphens, then .yaml. It cannot begin
// with a hyphen or hold a slash or a second dot, so the name stays a single element of the tests
// folder: "login-2.yaml" passes, "Login.yaml" and "a/b.yaml" do not.
const RE2& newName() {
  static const RE2 re("^[a-z0-9][a-z0-9-]{0,60}\\.yaml$");
  return re;
}
// Captures the mapping key a line starts with, past the indent and one list dash: "  - tap: Save"
// gives "tap". A line without such a key, or with a quoted one, does not match.
const RE2& keyOnLine() {
  static const RE2 re("^\\s*(?:-\\s*)?([A-Za-z_][A-Za-z0-9_]*)\\s*:");
  return re;
}

std::string tests_prefix() { return std::string(source::kTestsDir) + "/"; }

std::int64_t millis_since(const timefmt::Time& start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(timefmt::now() - start).count();
}

void text_if(json::Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.member(key, v);
}

void strings(json::Writer& w, std::string_view key, const std::vector<std::string>& v) {
  w.key(key).begin_array();
  for (const auto& s : v) w.string(s);
  w.end_array();
}

// The kind of a scope's runs, by the browser automation's owner rules.
std::string actor_kind(const runs::Scope& s) {
  // The first match decides: a flow_user is "user" even with a plan, and a terminal scope is
  // "terminal" even with one. Actor relies on this when it chooses which ids to copy.
  if (s.Role == "flow_user") return "user";
  if (s.Terminal) return "terminal";
  if (!s.PlanID.empty()) return "lane";
  return "thread";
}

// Makes .halvorek/tests beneath root, each missing element 0755, never
// following a link; the open folder.
Result<fs::Fd> make_tests_folder(int root) {
  // Works on a duplicate, so dir can be replaced at each level while the caller's root stays open.
  fs::Fd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!dir) return fail(errno_error("dup", errno));
  for (const std::string& name : {std::string(".halvorek"), std::string("tests")}) {
    // EEXIST is accepted because the folder may already be there or another call may have just
    // made it. The open below, with O_DIRECTORY, then rejects anything of that name that is not a
    // folder.
    if (::mkdirat(dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      return fail(errno_error("mkdir " + name, errno));
    }
    auto next = fs::open_beneath(dir.get(), name, O_RDONLY | O_DIRECTORY);
    if (!next) return fail(next.error());
    dir = std::move(*next);
  }
  return dir;
}

}  // namespace

Made FromWeb(web::Opened opened) {
  Made out;
  // With no driver opened the pointer stays null, which execute treats as a failure even when no
  // error came with it.
  if (opened.driver) out.driver = std::make_shared<WebDriver>(std::move(opened.driver));
  out.error = std::move(opened.error);
  return out;
}

// ---- JSON ----

void write(json::Writer& w, const FileError& v) {
  w.begin_object();
  w.member("code", v.error.code);
  text_if(w, "file", v.error.file);
  // A line or column of 0 means no position is known, so the member is left out rather than
  // written as 0.
  if (v.error.line != 0) w.member("line", v.error.line);
  if (v.error.column != 0) w.member("column", v.error.column);
  text_if(w, "near", v.near);
  if (!v.excerpt.empty()) {
    w.key("excerpt").begin_array();
    for (const auto& l : v.excerpt) w.begin_object().member("line", l.line).member("text", l.text).end_object();
    w.end_array();
  }
  w.end_object();
}

void write(json::Writer& w, const StepOutline& v) {
  w.begin_object().member("command", v.command);
  text_if(w, "label", v.label);
  // An absent argument and a JSON null look the same to the reader: neither writes an input
  // member.
  if (v.input && !v.input->is_null()) w.key("input").value(*v.input);
  if (v.line != 0) w.member("line", v.line);
  w.end_object();
}

void write(json::Writer& w, const FlowInfo& v) {
  w.begin_object().member("file", v.file).member("name", v.name);
  strings(w, "tags", v.tags);
  strings(w, "platforms", v.platforms);
  // errors, latest and steps are written even when empty, so a reader can count on the arrays;
  // content_hash and app appear only when they have a value.
  w.key("errors").begin_array();
  for (const auto& e : v.errors) write(w, e);
  w.end_array();
  w.key("latest").begin_array();
  for (const auto& r : v.latest) history::write(w, r);
  w.end_array();
  text_if(w, "content_hash", v.hash);
  w.key("steps").begin_array();
  for (const auto& s : v.steps) write(w, s);
  w.end_array();
  if (!v.app.empty()) {
    w.key("app").begin_object();
    for (const auto& [k, val] : v.app) w.member(k, val);
    w.end_object();
  }
  w.end_object();
}

void write(json::Writer& w, const Listing& v) {
  w.begin_object().key("flows").begin_array();
  for (const auto& f : v.flows) write(w, f);
  w.end_array().member("folder", v.folder).end_object();
}

std::string encode(const Listing& v) {
  json::Writer w;
  write(w, v);
  return w.take();
}

// ---- plain functions ----

history::Actor Actor(const runs::Scope& s) {
  history::Actor a;
  a.kind = actor_kind(s);
  a.thread_id = s.ThreadID;
  a.run_id = s.RunID;
  // Plan, task and worker ids go only with a lane, or with a user whose scope names a plan. A
  // terminal actor gets none of them, even if its scope has a PlanID.
  if (a.kind == "lane" || (a.kind == "user" && !s.PlanID.empty())) {
    a.plan_id = s.PlanID;
    a.task_id = s.TaskID;
    a.worker_id = s.WorkerID;
  }
  return a;
}

std::string ContentHash(std::string_view raw) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), d);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof d);
  // Each byte gives two lowercase digits, high half first: 0xAF becomes "af". The 32 bytes of
  // SHA-256 thus make 64 characters.
  for (unsigned char c : d) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Pairs each parse error with the text around it. The lines are views into raw, so raw must
// outlive the call, while the strings put in the result are copies. Errors keep their order, and
// one whose line lies outside the text is still returned, without near or excerpt.
std::vector<FileError> FileErrors(const std::vector<flowfile::Error>& errors, std::string_view raw) {
  std::vector<std::string_view> lines;
  // Text after the last newline counts as a line even when empty: "a\nb\n" splits into "a", "b"
  // and "". An error reported just past the final newline therefore still finds its line.
  for (std::size_t start = 0;;) {
    auto nl = raw.find('\n', start);
    lines.push_back(raw.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  auto trimmed = [](std::string_view l) {
    while (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return std::string(l);
  };
  std::vector<FileError> out;
  for (const auto& e : errors) {
    FileError fe{.error = e, .near = {}, .excerpt = {}};
    if (e.line >= 1 && static_cast<std::size_t>(e.line) <= lines.size()) {
      std::string key;
      if (RE2::PartialMatch(lines[e.line - 1], keyOnLine(), &key)) fe.near = key;
      for (int n = std::max(1, e.line - 2); n <= e.line; ++n) fe.excerpt.push_back({n, trimmed(lines[n - 1])});
    }
    out.push_back(std::move(fe));
  }
  return out;
}

// Finds a display name in a file that reads as YAML but does not parse as a flow. Any doubt, such
// as a root that is not a mapping or a name that is null or a list, gives an empty string, and
// flowInfo then keeps the file name.
std::string LooseName(std::string_view raw) {
  auto root = flowfile::ReadYAML("", raw);
  if (!root || root->kind != flowfile::NodeKind::mapping) return {};
  const auto& c = root->children;
  // A mapping's children lie flat as key, value, key, value, hence the step of two. The first name
  // key decides, whatever follows it.
  for (std::size_t i = 0; i + 1 < c.size(); i += 2) {
    if (c[i].kind != flowfile::NodeKind::scalar || c[i].text != "name") continue;
    const auto& v = c[i + 1];
    if (v.kind != flowfile::NodeKind::scalar || v.tag == flowfile::Tag::null) return {};
    return std::string(text::trim_space(v.text));
  }
  return {};
}

std::vector<StepOutline> Outline(const flowfile::Flow& flow) {
  std::vector<StepOutline> out;
  for (const auto& step : flow.steps) {
    StepOutline o{.command = step.command, .label = step.label, .input = std::nullopt, .line = step.line};
    if (auto v = step.ArgumentJSON()) {
      // A type step marked secret has its text replaced with "***" on a copy, so the listing shows
      // that something is typed but not what. The flow itself is left unchanged.
      if (step.command == "type" && v->is_object() && v->value("secret", false) && v->contains("text")) {
        json::Ordered copy = *v;
        copy["text"] = "***";
        o.input = std::move(copy);
      } else {
        o.input = std::move(*v);
      }
    }
    out.push_back(std::move(o));
  }
  return out;
}

std::string FailureCode(const Error& e) {
  // A flow error that web::flowError can supply gives its own code and wins over the rest. The
  // deadline is looked for in the original e, not in the mapped error, and everything else is
  // reported as driver_error.
  const Error mapped = web::flowError(e);
  if (const auto* fe = flowfile::as_error(mapped)) return fe->code;
  if (e.is(ErrDeadlineExceeded)) return "step_timeout";
  return "driver_error";
}

// ---- the service ----

Result<std::unique_ptr<Service>> Service::New(Options options) {
  auto parser = flowfile::NewParser(flowfile::format::Schema());
  if (!parser) return fail(parser.error());
  return std::unique_ptr<Service>(new Service(std::move(options), std::move(*parser)));
}

Result<std::string> Service::ProjectPath(const Context& ctx, const std::string& project) {
  if (options_.DB == nullptr) return fail(Error(history::ErrNotFound));
  std::string path;
  auto r = options_.DB->QueryRow(ctx, "SELECT path FROM projects WHERE id=$1 AND removed_at IS NULL", {project})
               .Scan(path);
  // An unknown or removed project, an empty path and a failed query all come back as ErrNotFound,
  // so a caller cannot tell them apart.
  if (!r || path.empty()) return fail(Error(history::ErrNotFound));
  return path;
}

Result<Listing> Service::Flows(const Context& ctx, const std::string& project) {
  auto folder = ProjectPath(ctx, project);
  if (!folder) return fail(folder.error());
  fs::Fd root(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return fail(errno_error("open " + *folder, errno));
  auto tests = fs::open_beneath(root.get(), std::string(source::kTestsDir), O_RDONLY | O_DIRECTORY);
  if (!tests) {
    // A project without a tests folder is no error: it gives an empty listing with folder left at
    // its default, while an existing but empty folder gives folder true.
    if (tests.error().code() == ENOENT) return Listing{};
    return fail(tests.error());
  }
  auto infos = read(ctx, project, *folder, tests->get());
  if (!infos) return fail(infos.error());
  return Listing{.flows = std::move(*infos), .folder = true};
}

Result<std::vector<FlowInfo>> Service::read(const Context& ctx, const std::string& project,
                                            const std::string& folder, int tests_fd) {
  // fdopendir takes over the descriptor and closedir closes it, so a fresh one is opened here;
  // tests_fd remains the caller's to close.
  int fd = ::openat(tests_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errno_error("open tests folder", errno));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return fail(errno_error("read tests folder", errno));
  }
  std::vector<std::string> names;
  while (auto* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || !name.ends_with(".yaml")) continue;
    struct stat st{};
    // Skips entries that vanished since readdir and folders that merely end in .yaml.
    // AT_SYMLINK_NOFOLLOW looks at the entry itself, not at a link's target.
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    names.push_back(std::move(name));
  }
  ::closedir(dir);
  // readdir gives no fixed order; sorting keeps the listing the same from call to call.
  std::sort(names.begin(), names.end());
  std::vector<FlowInfo> out;
  for (const auto& name : names) {
    auto info = flowInfo(ctx, project, folder, name);
    // A broken flow does not end up here, since its errors are stored in its FlowInfo. Only a
    // failed history lookup does, and it fails the whole listing.
    if (!info) return fail(info.error());
    out.push_back(std::move(*info));
  }
  return out;
}

Result<FlowInfo> Service::flowInfo(const Context& ctx, const std::string& project, const std::string& folder,
                                   const std::string& name) {
  FlowInfo info;
  info.file = tests_prefix() + name;
  // The file name is the fallback: a parsed flow replaces it with its own name, and a file that
  // fails to parse with its loose name if it has one.
  info.name = name;
  source::Input in;
  in.path = info.file;
  auto src = source::Load(ctx, folder, in);
  std::string raw;
  bool described = false;
  if (src) {
    raw = src->raw;
    info.hash = ContentHash(raw);
    if (auto flow = parser_.Parse(src->file, raw)) {
      info.name = flow->name;
      info.tags = flow->tags;
      info.steps = Outline(*flow);
      info.app = flow->app;
      // The fixed list sets the order of platforms, whatever the order in the file. Other keys of
      // app still appear in info.app but do not count as platforms.
      for (const char* p : {"web", "ios", "android"}) {
        if (flow->app.contains(p)) info.platforms.emplace_back(p);
      }
      described = true;
    }
    src->Close();
  }
  if (!described) {
    runs::Scope scope;
    // A set Cwd makes folder() return at once, so Validate needs no second project lookup. It does
    // load the file again, and if the first load failed, raw is empty and the name falls back to
    // the file's.
    scope.Cwd = folder;
    info.errors = FileErrors(Validate(ctx, scope, in), raw);
    if (auto loose = LooseName(raw); !loose.empty()) info.name = loose;
  }
  auto latest = options_.History->Latest(ctx, project, info.file);
  if (!latest) return fail(latest.error());
  info.latest = std::move(*latest);
  return info;
}

// Checks the name, the size and the content before anything touches the disk, so a rejected flow
// leaves neither a file nor a new folder behind.
Result<std::string> Service::Create(const Context& ctx, const std::string& project, const std::string& name,
                                    std::string_view raw) {
  if (!RE2::FullMatch(name, newName()) || raw.empty() || raw.size() > kMaxCreate) {
    return fail(Error(history::ErrSchemaInvalid));
  }
  const std::string path = tests_prefix() + name;
  if (auto parsed = parser_.Parse(path, raw); !parsed) return fail(parsed.error());
  auto folder = ProjectPath(ctx, project);
  if (!folder) return fail(folder.error());
  fs::Fd root(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return fail(errno_error("open " + *folder, errno));
  auto dir = make_tests_folder(root.get());
  if (!dir) return fail(dir.error());
  // Exclusive and without following a link: an existing file or a planted
  // link is never written through.
  fs::Fd file(::openat(dir->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file) {
    if (errno == EEXIST) return fail(Error(ErrExists));
    return fail(errno_error("create " + path, errno));
  }
  std::optional<Error> write_err;
  // write may take only part of the data, so the loop goes on from done until all of it is
  // written. An interrupted call is simply repeated.
  for (std::size_t done = 0; done < raw.size();) {
    ssize_t n = ::write(file.get(), raw.data() + done, raw.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      write_err = errno_error("write " + path, errno);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Closed by hand rather than by the destructor because close can report a write error that write
  // itself did not, and Create must not return a path in that case.
  const int fd = file.release();
  const bool closed = ::close(fd) == 0;
  if (write_err && !closed) return fail(write_err->wrap("close failed too"));
  if (write_err) return fail(*write_err);
  if (!closed) return fail(errno_error("close " + path, errno));
  return path;
}

std::vector<flowfile::Error> Service::Validate(const Context& ctx, const runs::Scope& scope,
                                               const source::Input& input) {
  Result<void> outcome;
  auto src = source::Load(ctx, folder(ctx, scope), input);
  if (!src) {
    outcome = fail(src.error());
  } else {
    if (auto flow = parser_.Parse(src->file, src->raw); !flow) outcome = fail(flow.error());
    src->Close();
  }
  if (outcome) return {};
  if (const auto* fe = flowfile::as_error(outcome.error())) return {*fe};
  flowfile::Error e;
  e.code = std::string(flowfile::ErrParse.text);
  e.file = input.path;
  e.line = 1;
  e.column = 1;
  return {e};
}

std::string Service::folder(const Context& ctx, const runs::Scope& scope) {
  // A folder set on the scope wins over the project's. If the project cannot be resolved the
  // result is an empty path, not an error.
  if (!scope.Cwd.empty() || scope.ProjectID.empty()) return scope.Cwd;
  // A chat run carries no folder of its own: it works in its project's.
  return ProjectPath(ctx, scope.ProjectID).value_or("");
}

bool Service::reserve(const std::string& run_id) {
  std::lock_guard l(mu_);
  // Holds two limits under one lock: no more than kMaxActive runs at a time, and one per scope run
  // id. Checking and inserting together keeps two simultaneous calls from both taking the last
  // slot.
  if (active_.size() >= kMaxActive || active_.contains(run_id)) return false;
  active_.insert(run_id);
  return true;
}

void Service::release(const std::string& run_id) {
  std::lock_guard l(mu_);
  active_.erase(run_id);
}

void Service::track(const std::string& id, std::function<void(std::optional<Error>)> stop) {
  std::lock_guard l(mu_);
  // The key is the history run's id, the one a caller passes to Cancel, and not the scope's RunID
  // that reserve uses.
  stops_[id] = std::move(stop);
}

void Service::untrack(const std::string& id) {
  std::lock_guard l(mu_);
  stops_.erase(id);
}

// The refusals run from cheap to costly, and until execute is reached they return an empty
// history::Run and store nothing. The file is parsed before a slot is reserved, so an invalid flow
// never makes another run busy.
std::pair<history::Run, Result<void>> Service::Run(const Context& ctx, const runs::Scope& scope,
                                                   const source::Input& input) {
  if (input.platform != "web" || (!input.device_id.empty() && input.device_id != web::kDeviceID)) {
    return {{}, fail(Error(ErrUnsupported))};
  }
  if (scope.BrowserDisabled || scope.ProjectID.empty() || scope.RunID.empty() || scope.ThreadID.empty()) {
    return {{}, fail(Error(history::ErrNotOwner))};
  }
  auto src = source::Load(ctx, folder(ctx, scope), input);
  if (!src) return {{}, fail(src.error())};
  // Destroyed in reverse order: the slot is released first and the source closed last. Both
  // outlast execute, which reads from the source throughout, and both act on every return path.
  struct Closer {
    source::Source& s;
    ~Closer() { s.Close(); }
  } closer{*src};
  if (auto flow = parser_.Parse(src->file, src->raw); !flow) return {{}, fail(flow.error())};
  if (!reserve(scope.RunID)) return {{}, fail(Error(ErrBusy))};
  struct Releaser {
    Service& s;
    const std::string& id;
    ~Releaser() { s.release(id); }
  } releaser{*this, scope.RunID};
  return execute(ctx.with_timeout(options_.RunTimeout), *src, scope, input);
}

std::pair<history::Run, Result<void>> Service::execute(const Context& ctx, source::Source& src,
                                                       const runs::Scope& scope, const source::Input& input) {
  history::Run run;
  run.status = "running";
  run.device = history::Device{.id = std::string(web::kDeviceID),
                               .name = std::string(web::kDeviceName),
                               .browser = {},
                               .viewport = history::Viewport{web::kWidth, web::kHeight},
                               .os_version = {}};
  run.id = "fr_" + ids::newID();
  run.project_id = scope.ProjectID;
  run.source = input.path;
  run.hash = ContentHash(src.raw);
  run.platform = input.platform;
  run.actor = Actor(scope);
  run.started_at = timefmt::now();
  run.file = src.file;
  run.name = src.file;
  run.steps = std::vector<report::Step>{};

  // Saved before the driver is opened, so a run that fails at that point already has a record for
  // finish to update. If this save fails, nothing is tracked or published.
  if (auto saved = options_.History->Save(ctx, run); !saved) return {run, fail(saved.error())};

  auto [run_ctx, stop] = ctx.with_cancel_cause();
  // Registered before the first publish, so a Cancel sent in answer to that event already finds
  // its stop function.
  track(run.id, stop);
  struct Done {
    Service& s;
    const std::string id;
    std::function<void(std::optional<Error>)> stop;
    // Runs on every way out. Once untracked, the run can no longer be cancelled through Cancel,
    // which then answers ErrNotRunning; the stop without a cause then ends the context.
    ~Done() {
      s.untrack(id);
      stop(std::nullopt);
    }
  } done{*this, run.id, stop};

  publish(run);

  Made made = options_.Driver ? options_.Driver(run_ctx, scope) : Made{nullptr, Error("no flow driver")};
  if (made.error || !made.driver) {
    const Error why = made.error ? *made.error : Error("no flow driver");
    auto r = finish(run_ctx, why, run);
    return {run, r};
  }
  run.tab_id = made.driver->Tab();
  std::optional<Error> device_err;
  // Replaces the placeholder device set above, which was needed for the first save, with what the
  // driver reports. An error ends the run through finish, before any step.
  run.device = made.driver->Device(run_ctx, &device_err);
  if (device_err) {
    auto r = finish(run_ctx, *device_err, run);
    return {run, r};
  }

  run::Config config;
  config.parser = &parser_;
  config.driver = made.driver;
  config.progress = [&](const report::Flow& progress) -> Result<void> {
    // Assigns only the report::Flow part; what history::Run itself adds to it stays as it was. The
    // final result is merged the same way below.
    static_cast<report::Flow&>(run) = progress;
    run.duration_ms = millis_since(run.started_at);
    // Saved without the run's cancellation, so progress that arrives after a stop is still stored.
    // A failed save is returned to the run loop and skips the publish, so listeners do not see a
    // progress state that was not stored.
    if (auto saved = options_.History->Save(run_ctx.without_cancel(), run); !saved) return saved;
    publish(run);
    return {};
  };
  run::Request req;
  req.fs = src.fs;
  req.file = src.file;
  req.platform = input.platform;
  req.env = input.env;
  req.record = true;
  report::Flow result = run::New(std::move(config)).Run(run_ctx, req);
  static_cast<report::Flow&>(run) = std::move(result);
  auto r = finish(run_ctx, std::nullopt, run);
  return {run, r};
}

// Settles the end state, saves it and publishes it. Without a failure the status from the run loop
// stands, unless the context was cancelled.
Result<void> Service::finish(const Context& ctx, const std::optional<Error>& failure, history::Run& run) {
  if (failure) {
    run.status = "failed";
    run.code = FailureCode(*failure);
  }
  // Checked after the failure so that cancelling wins: a driver error caused by the stop is
  // reported as cancelled. Only an ErrCancelled cause counts, which is what Cancel passes; other
  // causes leave the status alone.
  if (auto cause = ctx.cause(); cause && cause->is(ErrCancelled)) {
    run.status = "cancelled";
    run.code = std::string(ErrCancelled.text);
    if (run.steps) {
      for (auto& step : *run.steps) {
        // Steps cut short by the stop are not the flow's fault. Steps passed, failed become
        // passed, skipped, while finished results are kept.
        if (step.status == "failed" || step.status == "running") {
          step.status = "skipped";
          step.code = std::string(ErrCancelled.text);
        }
      }
    }
  }
  run.duration_ms = millis_since(run.started_at);
  // A run awaiting judgement is not over yet, so it gets no finish time here.
  if (run.status != "awaiting_judgement") run.finished_at = timefmt::now();
  // ctx may already have ended, so the save drops its cancellation and gets a time limit of its
  // own. If it still fails, listeners are told the run failed with the storage code, and the
  // caller gets ErrStorage.
  if (auto saved = options_.History->Save(ctx.without_cancel().with_timeout(kFinishTimeout), run); !saved) {
    run.status = "failed";
    run.code = std::string(ErrStorage.text);
    publish(run);
    return fail(Error(ErrStorage));
  }
  publish(run);
  return {};
}

Result<history::Run> Service::Judge(const Context& ctx, const runs::Scope& scope, history::Decision decision) {
  // Overwrites any actor the caller put in the decision, so the judgement is recorded under the
  // scope that made it.
  decision.actor = Actor(scope);
  auto run = options_.History->Get(ctx, decision.run_id);
  if (!run) return fail(run.error());
  // The project is compared before History is asked to judge, so a scope from another project
  // changes nothing.
  if (run->project_id != scope.ProjectID) return fail(Error(history::ErrNotOwner));
  auto judged = options_.History->Judge(ctx, decision);
  if (!judged) return fail(judged.error());
  publish(*judged);
  return judged;
}

Result<void> Service::Cancel(const Context& ctx, const std::string& project, const std::string& run_id) {
  auto run = options_.History->Get(ctx, run_id);
  if (!run) return fail(run.error());
  if (run->project_id != project) return fail(Error(history::ErrNotOwner));
  std::function<void(std::optional<Error>)> stop;
  {
    std::lock_guard l(mu_);
    auto it = stops_.find(run_id);
    if (it == stops_.end()) return fail(Error(ErrNotRunning));
    // Copied under the lock and called after it is released, so the run's thread can take mu_ to
    // untrack itself while the stop is under way. Cancel does not wait for the end: finish sets
    // the cancelled status later.
    stop = it->second;
  }
  stop(Error(ErrCancelled));
  return {};
}

Result<std::string> Service::Screenshot(const Context& ctx, const std::string& run_id, const std::string& ref) {
  return options_.History->Screenshot(ctx, run_id, ref);
}

void Service::publish(const history::Run& run) const {
  if (options_.Emit) options_.Emit(run);
}

}  // namespace morvalix::flows::service
