// Every flow run is kept: one row of flow_runs per run, holding the whole
// run record as JSON, and the run's pictures as PNG files in a folder of its
// own under Root. The newest Retain finished runs of each project, flow file
// and platform stay; older ones go with their pictures. Judges answer the
// open check questions here, and runs a crash left running are closed by
// Recover at start-up.
//
// Threads: the store keeps no state beyond the database handle and the
// folder; any thread of the blocking pool may call it. Row changes run in
// the database's single writer, and Judge reads, checks and updates in one
// write, so two judgements of a run apply one after the other. A picture
// appears under its final name only once complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "common/time/time.h"
#include "server/internal/flows/report/report.h"
#include "server/internal/store/db/db.h"

namespace morvalix::flows::history {

// Refusals are bare codes: the text of each is the code.
inline constexpr Sentinel ErrSchemaInvalid{"flow_schema_invalid"};
inline constexpr Sentinel ErrNotFound{"flow_not_found"};
inline constexpr Sentinel ErrNotOwner{"flow_not_owner"};

// Finished runs kept per project, flow file and platform.
inline constexpr std::int64_t Retain = 20;
// The largest picture written or read back.
inline constexpr std::size_t kMaxPicture = 20u << 20;
// The longest judgement reason, in bytes before trimming.
inline constexpr std::size_t kMaxReason = 2048;
inline constexpr std::int64_t kMaxLimit = 101;

// The only run ids and picture references that become file names.
bool ValidName(std::string_view name);

// JSON: "width", "height".
struct Viewport {
  int width = 0;
  int height = 0;
};

// JSON: "id", "name", then "browser", "viewport" and "os_version" when set.
struct Device {
  std::string id;
  std::string name;
  std::string browser;
  std::optional<Viewport> viewport;
  std::string os_version;
};

// Who started or judges a run. JSON: "kind", then "thread_id", "run_id",
// "plan_id", "task_id", "worker_id" when not empty.
struct Actor {
  std::string kind;  // "user", "thread", "lane" or "terminal"
  std::string thread_id;
  std::string run_id;
  std::string plan_id;
  std::string task_id;
  std::string worker_id;

  // Whether this actor may decide on a run that `initiator` started: a
  // thread over a user of its own thread, users over users, and within one
  // kind and thread a thread, a lane of the same plan, task and worker, or a
  // terminal of the same run.
  bool Owns(const Actor& initiator) const;
};

// An open check question. JSON: "step", "question", "screenshot".
struct Question {
  std::string step;  // its step path
  std::string question;
  std::string screenshot;
};

// A judgement to apply; never stored as such.
struct Decision {
  std::string run_id;
  std::string step;    // a step path
  std::string status;  // "passed" or "failed"
  std::string reason;
  Actor actor;  // who judges
};

// A listing: Project always; File and Platform when not empty.
struct Filter {
  std::string project;
  std::string file;
  std::string platform;
  std::int64_t limit = 0;   // brought into 1..kMaxLimit
  std::int64_t offset = 0;  // a negative one counts as 0
};

// The stored record of a run: the report's members at the top level, then
// "run_id", "project_id", "flow_file", "content_hash", "platform",
// "device", "initiator", "tab_id" (when set), "started_at", "finished_at"
// (when set) and "awaiting_judgement" (a list, empty when nothing waits).
// Times are RFC 3339 with nanosecond fractions.
struct Run : report::Flow {
  std::string id;
  std::string project_id;
  std::string source;  // the flow file
  std::string hash;    // of the flow text
  std::string platform;  // "web", "ios" or "android"
  Device device;
  Actor actor;
  std::string tab_id;
  timefmt::Time started_at{};
  std::optional<timefmt::Time> finished_at;
  std::vector<Question> questions;
};

void write(json::Writer& w, const Viewport& v);
void write(json::Writer& w, const Device& v);
void write(json::Writer& w, const Actor& v);
void write(json::Writer& w, const Question& v);
void write(json::Writer& w, const Run& v);
std::string encode(const Run& v);
Result<Run> read_run(std::string_view json);

// The open questions of a flow's steps: each check still awaiting its
// judgement, subflows after their run step, named by step path ("3",
// "2.1", "2.4.1").
std::vector<Question> Questions(const report::Flow& flow);

// The step at a path, or nullptr when there is none: each position is a
// decimal number from 1 to the number of steps, and a position followed by
// a dot goes on into that step's subflow.
report::Step* FindStep(report::Flow& flow, std::string_view path);

class Store {
 public:
  // `root` holds one folder of pictures per run; it is made on first use.
  Store(store::db::DB& db, std::filesystem::path root) : db_(db), root_(std::move(root)) {}

  // Writes the run's new pictures (those that hold bytes, subflows after
  // their parent), recomputes its questions, then in one write inserts the
  // row, or replaces only status and result of an existing one, and prunes
  // the finished runs of its project, file and platform past the newest
  // Retain; the pruned runs' folders go after the commit. ErrSchemaInvalid
  // for an id or reference that is no name, or a picture over kMaxPicture,
  // before anything is written.
  Result<void> Save(const Context& ctx, Run& run);
  // ErrNotFound when there is no such run.
  Result<Run> Get(const Context& ctx, const std::string& id);
  // Newest first.
  Result<std::vector<Run>> List(const Context& ctx, const Filter& filter);
  // The newest run of each platform and device of a project's flow file, in
  // no particular order.
  Result<std::vector<Run>> Latest(const Context& ctx, const std::string& project, const std::string& file);
  // Answers one open check question and settles the run: ErrSchemaInvalid
  // for a bad status or reason, a running run, or a path that names no open
  // check; ErrNotFound, ErrNotOwner. The last answer sets finished_at.
  Result<Run> Judge(const Context& ctx, const Decision& d);
  // The PNG bytes (at most kMaxPicture) of a picture the run or one of its
  // subflows holds; ErrNotFound for any other reference.
  Result<std::string> Screenshot(const Context& ctx, const std::string& id, const std::string& ref);
  // Closes every run left running: "failed", "flow_interrupted", finished
  // now. The first error stops it.
  Result<void> Recover(const Context& ctx);

 private:
  Result<Run> get(const Context& ctx, store::db::Querier& q, const std::string& id);
  Result<void> write_pictures(const Context& ctx, const std::string& id, const report::Flow& flow);
  Result<void> write_picture(const Context& ctx, const std::string& id, const report::Artifact& a);
  Result<void> remove_pictures(const Context& ctx, const std::string& id);

  store::db::DB& db_;
  std::filesystem::path root_;
};

inline Store New(store::db::DB& db, std::filesystem::path root) { return Store(db, std::move(root)); }

}  // namespace morvalix::flows::history
