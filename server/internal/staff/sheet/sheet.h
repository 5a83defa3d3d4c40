// The workbooks of the agents' datasets: a preview of every sheet, and the
// append of one row to a sheet. Reading goes through libzip and pugixml. An
// append rewrites only the parts it changes (the sheet, and for a new sheet
// the workbook's sheet list, its relationships and the content types); every
// other part of the archive is copied as it was, so other sheets, styles and
// shared strings stay intact. A missing workbook is made by libxlsxwriter.
// The result goes to a fresh temporary file in the workbook's folder that
// then replaces the entry by rename: never through a link, never half
// written. No part is unpacked past kMaxPart (kMaxTotal for a whole
// workbook), so a crafted archive cannot exhaust memory.
//
// Stateless functions, callable from any thread; appends to one workbook
// must be serialised by the caller (the xlsx dataset's mutex).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error/error.h"
#include "common/json/json.h"

namespace morvalix::staff::sheet {

// A workbook part, or a whole workbook, that unpacks beyond the limits.
inline constexpr Sentinel ErrTooLarge{"sheet_too_large"};
// A row whose columns are not the sheet's first row.
inline constexpr Sentinel ErrColumnsDiffer{"sheet_columns_differ"};
// A file that is not a workbook this package can read.
inline constexpr Sentinel ErrDamaged{"sheet_unreadable"};

inline constexpr std::size_t kMaxPart = std::size_t{64} << 20;
inline constexpr std::size_t kMaxTotal = std::size_t{200} << 20;

// One sheet of a preview.
struct Sheet {
  std::string Name;
  std::vector<std::vector<std::string>> Rows;  // cell texts of the first rows
  std::int64_t Total = 0;                      // every row of the sheet
  bool operator==(const Sheet&) const = default;
};

void write_json(json::Writer& w, const Sheet& s);

// Every sheet of the workbook open as `fd`, in workbook order, with the
// cell texts of its first `limit` rows and the count of all of them.
Result<std::vector<Sheet>> Preview(int fd, int limit);

// Adds one row to the sheet of the workbook at `path`, whose folder is
// opened without following a link and the workbook beneath it through
// fs::open_beneath. A missing workbook is made with the sheet; a missing
// sheet is added. An empty sheet takes `columns` as row 1; otherwise its
// first row must equal them (ErrColumnsDiffer, the file untouched). Values
// are texts, numbers, booleans or null (an empty cell).
Result<void> Append(const std::string& path, const std::string& sheet, const std::vector<std::string>& columns,
                    const std::vector<json::Ordered>& values);

// Exposed for the writer and tests: the column letters of a 0-based index
// ("A", "Z", "AA"), and Go's %q of a list of texts (["a" "b"]).
std::string column_name(std::size_t index);
std::string quote_list(const std::vector<std::string>& items);

}  // namespace morvalix::staff::sheet
