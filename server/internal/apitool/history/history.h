// The run history of a project's API tests (requests with expectations): the
// newest 20 runs of each test in each environment, kept masked in api_runs,
// listed page by page, the latest per test for the listing and the test
// overview, one run in full, and each saved run announced. The store keeps
// no state; any thread may call it, and the database orders the writes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/contract/envelope.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "common/time/time.h"
#include "server/internal/apitool/apitool.h"
#include "server/internal/store/db/db.h"

namespace morvalix::apitool::history {

// Runs kept per project, test and environment.
inline constexpr std::int64_t kKept = 20;
inline constexpr std::int64_t kDefaultLimit = 20;
inline constexpr std::int64_t kMaxLimit = 100;

struct Run {
  std::string id;
  std::string project_id;
  std::string key;
  std::string request_id;
  std::string file;
  std::string title;
  std::string name;  // omitted when empty
  std::string method;
  std::string env;
  std::string state;
  std::int64_t status = 0;  // omitted when 0
  std::int64_t ms = 0;      // omitted when 0
  std::string code;         // omitted when empty
  std::int64_t passed = 0;
  std::int64_t total = 0;
  timefmt::Time started_at{};
  Initiator initiator;
  std::optional<apitool::Result> result;  // omitted when absent

  // The listing's view of the run: state, status, time, environment, start
  // to the second.
  apitool::Last Last() const;
};

struct Page {
  std::vector<Run> runs;
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  bool has_more = false;
};

// Not serialised. Empty key or env: every test, every environment.
struct Query {
  std::string project;
  std::string key;
  std::string env;
  std::int64_t limit = 0;
  std::int64_t offset = 0;
};

// What the service hands over with a result. Not serialised.
struct Meta {
  std::string project_id;
  Summary request;
  Initiator initiator;
  timefmt::Time started_at{};
  std::vector<std::string> secrets;
};

struct Test {
  std::string id;
  std::string key;
  std::string file;
  std::int64_t index = 0;
  std::string title;
  std::string name;  // omitted when empty
  std::string method;
  std::string url;
  std::int64_t line = 0;
  std::int64_t expects = 0;
  std::vector<Run> latest;
};

struct Tests {
  std::vector<Test> tests;
  std::vector<Env> envs;
  std::vector<Failure> failures;
};

// Newest run of each environment, newest first, by history key.
using LatestRuns = std::map<std::string, std::vector<Run>>;

void write(json::Writer& w, const Run& v);
void write(json::Writer& w, const Page& v);
void write(json::Writer& w, const Test& v);
void write(json::Writer& w, const Tests& v);
morvalix::Result<Run> read_run(std::string_view json);

// The history key: file "::" name, else file "::" title, else file "#" index.
std::string Key(const Summary& s);

// The run of a shaped result, every private value masked.
morvalix::Result<Run> NewRun(const apitool::Result& result, const Meta& meta);

// The tests of a listing (requests with expectations), each with its latest runs.
Tests TestList(const std::vector<File>& files, const std::vector<Env>& envs, const std::vector<Failure>& failures,
               const LatestRuns& latest);

// A saved run as announced: the run's JSON without its result, and the ids
// the announcement is filed under. Not serialised.
struct Announced {
  std::string run_id;
  std::string project_id;
  std::string json;
};

// The server's announcement of a saved run: one "api.run_changed" event of
// the run's project, with a new id, at the present moment.
contract::Envelope Announcement(const Announced& a);

class Store {
 public:
  // The event announcing a saved run.
  using Announce = std::function<contract::Envelope(const Announced&)>;
  // With `announce` (optional), each saved run's event is appended in the
  // write that stores the run, through the database's event writer (the
  // bus) when it has one: subscribers see the events, in the runs' order,
  // once runs and events have committed together.
  Store(store::db::DB& db, Announce announce) : db_(db), announce_(std::move(announce)) {}

  // Inserts the run and drops the test's runs in its environment beyond the
  // newest kKept, in one write with its event. "api_run_save: " (the shared
  // encoder always gives JSON; the table's check is what refuses a document
  // that is not).
  morvalix::Result<void> Save(const Context& ctx, const Run& run);
  // The same for several runs in one write: all of them and their events, or
  // none (an event the log refuses takes the runs with it). A batch of
  // requests records its runs this way, so a commit is not paid per request.
  morvalix::Result<void> SaveAll(const Context& ctx, const std::vector<Run>& runs);
  // Newest first, without results.
  morvalix::Result<Page> List(const Context& ctx, const Query& q);
  // The newest run of every test in every environment, without results.
  morvalix::Result<LatestRuns> Latest(const Context& ctx, const std::string& project);
  // One run with its result; ErrRunNotFound when the project has no such run.
  morvalix::Result<Run> Get(const Context& ctx, const std::string& project, const std::string& id);

 private:
  store::db::DB& db_;
  Announce announce_;
};

}  // namespace morvalix::apitool::history
