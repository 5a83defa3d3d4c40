// The flows subsystem as the rest of the server sees it: the flows of a
// project listed and described, new flow files written, a flow validated,
// run to its end against a fresh driver with every change kept in the
// history and published, its check questions judged, a running run
// cancelled and its pictures handed out. Who may do what is decided here: a
// run needs a caller that owns a browser context, judgements and cancels
// stay within the run's project, and at most kMaxActive runs execute at
// once, one per calling run.
//
// Threads: a run executes on its caller's thread from start to end, the run
// loop and every save included. mu guards only active_ and stops_ and is
// never held across a save, a driver call or a callback; Cancel only calls
// the stored cancel function. Emit is called from running threads and from
// Judge's, so it must be safe to call concurrently.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "server/internal/flows/flowfile/flowfile.h"
#include "server/internal/flows/history/history.h"
#include "server/internal/flows/run/run.h"
#include "server/internal/flows/source/source.h"
#include "server/internal/flows/web/web.h"
#include "server/internal/runs/service.h"
#include "server/internal/store/db/db.h"

namespace morvalix::flows::service {

// Refusals are bare codes, the text of each its code.
inline constexpr Sentinel ErrExists{"flow_exists"};
inline constexpr Sentinel ErrUnsupported{"unsupported_on_platform"};
inline constexpr Sentinel ErrBusy{"flow_busy"};
inline constexpr Sentinel ErrNotRunning{"flow_not_running"};
inline constexpr Sentinel ErrStorage{"flow_storage_error"};
// The cause a cancelled run's context ends with.
inline constexpr Sentinel ErrCancelled{"flow_cancelled"};

// The limit of one whole run.
inline constexpr auto kRunTimeout = std::chrono::seconds(60);
// The final save's own limit, past the run's end.
inline constexpr auto kFinishTimeout = std::chrono::seconds(5);
inline constexpr std::size_t kMaxActive = 4;
inline constexpr std::size_t kMaxCreate = 1u << 20;

// What a run needs of its device beyond the run loop's operations.
class Driver : public run::Driver {
 public:
  // The device record, filled as far as it could be read; error says why not.
  virtual history::Device Device(const Context& ctx, std::optional<Error>* error) = 0;
  virtual std::string Tab() = 0;
};

// The web driver as a run's driver.
class WebDriver final : public Driver {
 public:
  explicit WebDriver(std::shared_ptr<web::Driver> d) : d_(std::move(d)) {}
  run::command::Capabilities Capabilities() override { return d_->Capabilities(); }
  Result<void> Button(const Context& ctx, const std::string& name) override { return d_->Button(ctx, name); }
  Result<void> Launch(const Context& ctx, const std::string& app, bool clear) override {
    return d_->Launch(ctx, app, clear);
  }
  Result<void> LongPress(const Context& ctx, flowfile::Point at) override { return d_->LongPress(ctx, at); }
  Result<void> OpenURL(const Context& ctx, const std::string& url) override { return d_->OpenURL(ctx, url); }
  Result<std::string> Screenshot(const Context& ctx) override { return d_->Screenshot(ctx); }
  Result<void> Swipe(const Context& ctx, flowfile::Point from, flowfile::Point to) override {
    return d_->Swipe(ctx, from, to);
  }
  Result<void> Tap(const Context& ctx, flowfile::Point at) override { return d_->Tap(ctx, at); }
  Result<std::shared_ptr<const match::Node>> Tree(const Context& ctx) override { return d_->Tree(ctx); }
  Result<void> Type(const Context& ctx, const std::string& text) override { return d_->Type(ctx, text); }
  history::Device Device(const Context& ctx, std::optional<Error>* error) override { return d_->Device(ctx, error); }
  std::string Tab() override { return d_->Tab(); }

 private:
  std::shared_ptr<web::Driver> d_;
};

// A made driver, and the error of making it: a driver may come back with an
// error (a tab that opened but could not be set up).
struct Made {
  std::shared_ptr<Driver> driver;
  std::optional<Error> error;
};
// The web driver's Open as a run's driver.
Made FromWeb(web::Opened opened);

struct Options {
  store::db::DB* DB = nullptr;  // where project folders are found
  history::Store* History = nullptr;
  std::function<Made(const Context& ctx, const runs::Scope& scope)> Driver;
  std::function<void(const history::Run&)> Emit;  // may be absent
  // The limit of one whole run; kRunTimeout unless a test shortens it.
  std::chrono::nanoseconds RunTimeout = kRunTimeout;
};

// JSON: "line", "text".
struct ExcerptLine {
  int line = 0;
  std::string text;
};

// JSON: "code", "file", "line", "column" as a flow error writes them, then
// "near" and "excerpt" when not empty.
struct FileError {
  flowfile::Error error;
  std::string near;
  std::vector<ExcerptLine> excerpt;
};

// JSON: "command", then "label", "input" and "line" when set.
struct StepOutline {
  std::string command;
  std::string label;
  std::optional<json::Ordered> input;
  int line = 0;
};

// JSON: "file", "name", "tags", "platforms", "errors", "latest", then
// "content_hash" when set, "steps", then "app" when not empty.
struct FlowInfo {
  std::string file;
  std::string name;
  std::vector<std::string> tags;
  std::vector<std::string> platforms;
  std::vector<FileError> errors;
  std::vector<history::Run> latest;
  std::string hash;
  std::vector<StepOutline> steps;
  std::map<std::string, std::string> app;
};

// JSON: "flows", "folder".
struct Listing {
  std::vector<FlowInfo> flows;
  bool folder = false;
};

void write(json::Writer& w, const FileError& v);
void write(json::Writer& w, const StepOutline& v);
void write(json::Writer& w, const FlowInfo& v);
void write(json::Writer& w, const Listing& v);
std::string encode(const Listing& v);

// The initiator of a scope's runs and judgements.
history::Actor Actor(const runs::Scope& scope);

// SHA-256 of the bytes, as 64 lower-case hex digits.
std::string ContentHash(std::string_view raw);
// The errors as listed for a file of these bytes: the key near each
// error's line and up to three lines ending at it.
std::vector<FileError> FileErrors(const std::vector<flowfile::Error>& errors, std::string_view raw);
// The top-level name: of the bytes, trimmed; empty when they do not read.
std::string LooseName(std::string_view raw);
// One outline per step; a secret typed text shows as "***".
std::vector<StepOutline> Outline(const flowfile::Flow& flow);

class Service {
 public:
  // The parser's error when the embedded schema does not compile.
  static Result<std::unique_ptr<Service>> New(Options options);

  Result<Listing> Flows(const Context& ctx, const std::string& project);
  // The new file's project-relative path.
  Result<std::string> Create(const Context& ctx, const std::string& project, const std::string& name,
                             std::string_view raw);
  // Empty when the flow is valid; every failure becomes an entry.
  std::vector<flowfile::Error> Validate(const Context& ctx, const runs::Scope& scope, const source::Input& input);
  // The finished record, even with an error once the run exists.
  std::pair<history::Run, Result<void>> Run(const Context& ctx, const runs::Scope& scope,
                                            const source::Input& input);
  Result<history::Run> Judge(const Context& ctx, const runs::Scope& scope, history::Decision decision);
  Result<void> Cancel(const Context& ctx, const std::string& project, const std::string& run_id);
  Result<std::string> Screenshot(const Context& ctx, const std::string& run_id, const std::string& ref);
  history::Store& History() { return *options_.History; }
  Result<std::string> ProjectPath(const Context& ctx, const std::string& project);

 private:
  Service(Options options, flowfile::Parser parser) : options_(std::move(options)), parser_(std::move(parser)) {}

  Result<std::vector<FlowInfo>> read(const Context& ctx, const std::string& project, const std::string& folder,
                                     int tests_fd);
  Result<FlowInfo> flowInfo(const Context& ctx, const std::string& project, const std::string& folder,
                            const std::string& name);
  // The scope's folder, or its project's when it names none.
  std::string folder(const Context& ctx, const runs::Scope& scope);
  bool reserve(const std::string& run_id);
  void release(const std::string& run_id);
  void track(const std::string& id, std::function<void(std::optional<Error>)> stop);
  void untrack(const std::string& id);
  std::pair<history::Run, Result<void>> execute(const Context& ctx, source::Source& src, const runs::Scope& scope,
                                                const source::Input& input);
  Result<void> finish(const Context& ctx, const std::optional<Error>& failure, history::Run& run);
  void publish(const history::Run& run) const;

  Options options_;
  flowfile::Parser parser_;
  std::mutex mu_;
  std::set<std::string> active_;
  std::map<std::string, std::function<void(std::optional<Error>)>> stops_;
};

// The code a failure leaves in a run record.
std::string FailureCode(const Error& e);

}  // namespace morvalix::flows::service
