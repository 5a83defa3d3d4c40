// Row collectors: every store reads its records with these few generic
// operations. A record is filled by column position: the n-th column goes to
// the n-th destination of the record, so a query lists its columns in the
// record's field order.
//
// Destinations of a record T, in order:
//  - T::db_fields() when T declares it (returns std::tie of the fields; a
//    record leaves out fields that receive no column, and splices in an
//    embedded record's fields with std::tuple_cat);
//  - otherwise T's fields in declaration order (T must be an aggregate), where
//    a field whose type declares `using db_embed = void;` is replaced by that
//    record's own destinations, recursively.
// How each column converts is the pool's result adaptation (sqlite/pool.h).
#pragma once

#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/pfr/core.hpp>

#include "common/error/error.h"
#include "server/internal/store/db/sqlite/pool.h"

namespace morvalix::store::db {

using sqlite::Array;

namespace detail {

template <class T>
concept HasDbFields = requires(T& t) { t.db_fields(); };

template <class T>
concept Embedded = requires { typename T::db_embed; };

template <class T>
auto destinations(T& record);

template <class F>
auto one_destination(F& field) {
  if constexpr (Embedded<F>) {
    return destinations(field);
  } else {
    return std::tie(field);
  }
}

template <class T>
auto destinations(T& record) {
  if constexpr (HasDbFields<T>) {
    return record.db_fields();
  } else {
    static_assert(std::is_aggregate_v<T>, "a record without db_fields() must be an aggregate");
    return std::apply([](auto&... f) { return std::tuple_cat(one_destination(f)...); },
                      boost::pfr::structure_tie(record));
  }
}

}  // namespace detail

// A record filled from the current row by position; a failed scan gives the
// error alone, never a half-filled record.
template <class T>
Result<T> RowToStructByPos(sqlite::Rows& rows) {
  static_assert(std::is_class_v<T>, "RowToStructByPos requires a struct");
  T record{};
  auto dest = detail::destinations(record);
  auto r = std::apply([&](auto&... d) { return rows.Scan(d...); }, dest);
  if (!r) return fail(r.error());
  return record;
}

// The current row's single column as a T.
template <class T>
Result<T> RowTo(sqlite::Rows& rows) {
  T value{};
  if (auto r = rows.Scan(value); !r) return fail(r.error());
  return value;
}

// Every row, scanned by fn (Rows& -> Result<T>). No rows give an empty list.
// The rows are closed on every way out.
template <class Fn>
auto CollectRows(Result<sqlite::Rows> rows, Fn&& fn)
    -> Result<std::vector<typename std::invoke_result_t<Fn&, sqlite::Rows&>::value_type>> {
  using T = typename std::invoke_result_t<Fn&, sqlite::Rows&>::value_type;
  if (!rows) return fail(rows.error());
  std::vector<T> out;
  while (rows->Next()) {
    auto r = fn(*rows);
    if (!r) {
      rows->Close();
      return fail(r.error());
    }
    out.push_back(std::move(*r));
  }
  auto err = rows->Err();
  rows->Close();
  if (!err) return fail(err.error());
  return out;
}

// Exactly one row: ErrNoRows without one, ErrTooManyRows with a second.
template <class Fn>
auto CollectExactlyOneRow(Result<sqlite::Rows> rows, Fn&& fn)
    -> Result<typename std::invoke_result_t<Fn&, sqlite::Rows&>::value_type> {
  if (!rows) return fail(rows.error());
  struct Closer {
    sqlite::Rows& r;
    ~Closer() { r.Close(); }
  } closer{*rows};
  if (!rows->Next()) {
    if (auto err = rows->Err(); !err) return fail(err.error());
    return fail(sqlite::ErrNoRows);
  }
  auto r = fn(*rows);
  if (!r) return fail(r.error());
  if (rows->Next()) return fail(sqlite::ErrTooManyRows);
  if (auto err = rows->Err(); !err) return fail(err.error());
  return r;
}

// The scan functions in the form CollectRows takes: CollectRows(q, RowToStruct<T>).
template <class T>
inline constexpr auto RowToStruct = [](sqlite::Rows& rows) { return RowToStructByPos<T>(rows); };
template <class T>
inline constexpr auto RowToValue = [](sqlite::Rows& rows) { return RowTo<T>(rows); };

}  // namespace morvalix::store::db
