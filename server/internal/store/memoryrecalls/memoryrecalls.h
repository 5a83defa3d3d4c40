// Recent recalls of a project's memories: every delivery of a record in a
// run's memory block and every search hit an agent received, newest first,
// with a time cursor the user interface polls with.
//
// Stateless over the shared database handle; one read transaction per call,
// safe from any thread of the blocking pool.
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

namespace morvalix::store::memoryrecalls {

inline constexpr std::int64_t kDefaultLimit = 20;
inline constexpr std::int64_t kMaxLimit = 50;

struct Recall {
  std::string MemoryID;
  std::string Role;  // "chat" for a run without a role
  std::string Kind;  // "context" or "search"
  timefmt::Time At{};
};

// Latest: the newest recall's time, else the filter's After, else zero.
struct Page {
  std::vector<Recall> Recalls;
  timefmt::Time Latest{};
};

// Limit 0 means kDefaultLimit; it is then kept between 1 and kMaxLimit.
struct Filter {
  std::string Project;
  std::optional<timefmt::Time> After;
  std::int64_t Limit = 0;
};

void write_json(json::Writer& w, const Page& p);

class Store {
 public:
  explicit Store(db::DB& db) : db_(db) {}
  // ErrProjectNotFound for an unknown or removed project.
  Result<Page> MemoryRecalls(const Context& ctx, const Filter& f);

 private:
  db::DB& db_;
};

}  // namespace morvalix::store::memoryrecalls
