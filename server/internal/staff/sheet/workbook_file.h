// The files behind sheet.h's appends: the workbook's folder opened without
// following a link, a new workbook written by libxlsxwriter, and a finished
// workbook put in place through a fresh temporary file and a rename. Kept
// apart from the reader because libxlsxwriter's bundled zip header and
// libzip's must not meet in one translation unit.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/error/error.h"
#include "common/fs/fs.h"
#include "common/json/json.h"

namespace morvalix::staff::sheet {

// The folder itself, never through a link.
Result<fs::Fd> open_folder(const std::string& dir);

// Writes `bytes` to a new exclusive hidden temporary file in the folder,
// flushes it and renames it over `file`: the entry is replaced, a link
// there is never followed. The folder is flushed after.
Result<void> replace(int dir_fd, const std::string& file, mode_t mode, std::string_view bytes);

// A new workbook of one sheet holding the columns as row 1 and the values
// as row 2, written by libxlsxwriter and put in place like replace.
Result<void> write_new(int dir_fd, const std::string& file, const std::string& sheet,
                       const std::vector<std::string>& columns, const std::vector<json::Ordered>& values);

}  // namespace morvalix::staff::sheet
