// Reports of what agents were shown and used, for the memory screens: the
// citation details of one run (what each label it was given pointed to, and
// whether that has been withdrawn or gone stale since), and the activity
// timeline of the last 30 days, page by page, with a grid of cells for the 20
// most recent runs.
//
// Read-only and stateless over the shared database handle; one statement or
// one read snapshot per call, safe from any thread of the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "common/time/time.h"
#include "server/internal/store/db/db.h"

namespace morvalix::store::memoryactivity {

inline constexpr std::int64_t kMaxPage = 100;
// Cells cover this many runs, those with the latest activity.
inline constexpr std::int64_t kCellRuns = 20;

struct Citation {
  std::string Label;
  std::string ID;
  std::int64_t Revision = 0;
  std::string Text;
  std::string Kind;
  std::string Date;
  std::string Source;
  std::string Quote;
  std::string Reason;
  std::vector<std::string> Terms;
  std::vector<std::string> Paths;
  bool Withdrawn = false;
  bool Stale = false;
  bool Pinned = false;
};

struct Row {
  std::string ID;
  std::string Text;
  std::string Kind;
  std::string Source;
  std::string Status;
  std::int64_t Uses = 0;
};

struct Cell {
  std::string MemoryID;
  std::string RunID;
  std::string TaskID;
  std::string Role;
  timefmt::Time At{};
  bool Exposed = false;
  bool Cited = false;
  bool Used = false;
  bool Stale = false;
};

struct Page {
  std::vector<Row> Rows;
  std::vector<Cell> Cells;
  std::optional<std::int64_t> NextOffset;
};

// Empty texts match anything; Cited keeps only runs that cited the memory.
struct Filter {
  std::string Project, Role, Kind, Source;
  bool Cited = false;
  std::int64_t Offset = 0;
  std::int64_t Limit = 0;
};

void write_json(json::Writer& w, const Citation& c);
void write_json(json::Writer& w, const Page& p);

class Store {
 public:
  explicit Store(db::DB& db) : db_(db) {}
  // Ordered by label number; a run without labels gives an empty list.
  Result<std::vector<Citation>> CitationDetails(const Context& ctx, const std::string& run_id);
  Result<Page> MemoryActivity(const Context& ctx, const Filter& f);

 private:
  db::DB& db_;
};

}  // namespace morvalix::store::memoryactivity
