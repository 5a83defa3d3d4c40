// The records of the thread activity feed, shared by the feed, its store and
// its resolvers: an origin (which chat thread started which source object),
// the state a resolver reports for it and the items of a listing. Plain
// values; no state, no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error/error.h"
#include "common/json/json.h"
#include "common/time/time.h"

namespace morvalix::activity::model {

// A resolver's report that its source object no longer exists: the item is
// hidden, never an error.
inline constexpr Sentinel ErrGone{"activity_reference_missing"};

// One origin; fields in the order the store reads its columns.
struct Record {
  std::string ThreadID;
  std::string ProjectID;
  std::string Kind;
  std::string Ref;
  timefmt::Time CreatedAt{};

  bool operator==(const Record&) const = default;
};

// The source object, independent of threads.
struct Key {
  std::string Kind;
  std::string Ref;

  bool operator==(const Key&) const = default;
};

struct Progress {
  std::int64_t Done = 0;
  std::int64_t Total = 0;

  bool operator==(const Progress&) const = default;
};

// What a resolver reports for one origin. Detail keeps its keys sorted
// (json::Value), so an item's bytes do not depend on the resolver's order.
struct State {
  std::string Title;
  std::string Status;  // "run", "ask", "err" or "done"
  std::optional<json::Value> Detail;
  std::optional<activity::model::Progress> Progress;
  timefmt::Time UpdatedAt{};  // the zero time when unknown
};

struct Item {
  std::string Kind;
  std::string Ref;
  std::string Title;
  std::string Status;
  json::Value Detail = json::Value::object();
  std::optional<model::Progress> Progress;
  std::string ThreadID;
  timefmt::Time StartedAt{};
  timefmt::Time UpdatedAt{};
};

struct List {
  std::vector<Item> Items;
  std::int64_t ProjectCount = 0;
};

void write_json(json::Writer& w, const Progress& p);
void write_json(json::Writer& w, const Item& it);
void write_json(json::Writer& w, const List& l);

}  // namespace morvalix::activity::model
